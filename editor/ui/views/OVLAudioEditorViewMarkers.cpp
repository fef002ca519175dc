// Markers in the editor view: tags that select and drag, the in-place name field, stepping from
// marker to marker.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioMarker.h"
#include "OVLValueFormatters.h"

#include "UndoManager.h"

#include <QLineEdit>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kMaxMarkerNameLength = 32;

QRect toWidget(const QRectF &bl, int height)
{
    return QRectF(bl.x(), height - bl.y() - bl.height(), bl.width(), bl.height()).toAlignedRect();
}
} // namespace

void OVLAudioEditorView::insertMarkAtCursorLocation()
{
    auto *file = fileEditor();
    if (!file || isSelected())
        return;
    const auto marker = file->markLocation(file->playbackLocation());
    updateDelegateMarkers();
    update();
    file->clearSelectedMarkers();
    setEditObject(marker);
    setEditMode(QStringLiteral("EditMarkerName"));
    openMarkerNameField(marker);
}

bool OVLAudioEditorView::markerMouseDown(const MouseEvent &event)
{
    auto *file = fileEditor();
    if (!file)
        return false;
    const int c = event.clickCount;
    std::shared_ptr<OVLAudioMarker> hit;
    const auto markers = file->markers();
    for (auto it = markers.rbegin(); it != markers.rend(); ++it) {
        if (c == 1 && !(event.modifiers & Qt::ShiftModifier))
            file->clearSelectedMarkers();
        if (markerTagRect(**it).contains(event.point)) {
            hit = *it;
            break;
        }
    }
    if (!hit)
        return false;
    if (c == 1) {
        setSelectedRegion(nullptr);
        update();
        hit->setSelected(true);
        mMarkerDragOffset = viewLocationFromRelativeLocation(relativeIndexWithAbsoluteIndex(hit->location())) -
                            float(event.point.x());
        // Drawn last and hit first. Only the order changes, so nothing is left to undo.
        file->bringMarkerToFront(hit);
        updateDelegateMarkers();
        setEditMode(QStringLiteral("EditMarkerPosition"));
        setEditObject(hit);
        file->startScrub();
        file->scrubAtLocation(hit->location());
        mTracking = Tracking::Marker;
    } else if (c == 2 && hit->selected()) {
        setEditObject(hit);
        setEditMode(QStringLiteral("EditMarkerName"));
        openMarkerNameField(hit);
    } else {
        setEditObject(hit);
        setEditMode(QStringLiteral("EditMarkerName"));
    }
    return true;
}

void OVLAudioEditorView::markerDragStep(const MouseEvent &event)
{
    if (!mEditor || !mEditMarker)
        return;
    int64_t a = absoluteIndexWithRelativeIndex(relativeLocationFromEvent(event, mMarkerDragOffset), true);
    if ((event.modifiers & Qt::AltModifier) && event.deltaX != 0) {
        const double step = std::max(1.0, double(mSampleRatio) / 10.0);
        a = int64_t(double(mEditMarker->location()) + step * event.deltaX);
    }
    if (const auto total = mEditor->absoluteTotalRegion())
        a = std::clamp<int64_t>(a, 0, std::max<int64_t>(0, total->end()));
    mEditMarker->setLocation(a);
    mEditor->scrubAtLocation(a);
    updateDelegateMarkers();
    update();
    handleScrolling(float(event.point.x()), true);
}

void OVLAudioEditorView::openMarkerNameField(const std::shared_ptr<OVLAudioMarker> &marker)
{
    update();
    closeMarkerNameField();
    if (!mTextFieldCellFormatter) {
        mTextFieldCellFormatter = std::make_unique<OVLMaxLengthFormatter>();
        mTextFieldCellFormatter->setMaxLength(kMaxMarkerNameLength);
    }
    const float x = viewLocationFromRelativeLocation(relativeIndexWithAbsoluteIndex(marker->location()));
    auto *field = new QLineEdit(this);
    field->setObjectName(QStringLiteral("markerNameField"));
    field->setFrame(false);
    field->setGeometry(toWidget(markerNameFieldFrame(x), height()));
    field->setText(marker->name());
    field->selectAll();
    connect(field, &QLineEdit::textEdited, this, &OVLAudioEditorView::textDidChange);
    connect(field, &QLineEdit::editingFinished, this, &OVLAudioEditorView::textDidEndEditing);
    mFieldEditor = field;
    field->show();
    field->setFocus();
    update();
}

void OVLAudioEditorView::closeMarkerNameField()
{
    if (QLineEdit *field = mFieldEditor) {
        mFieldEditor = nullptr;
        field->disconnect(this);
        field->hide();
        field->deleteLater();
        setFocus();
    }
}

void OVLAudioEditorView::textDidChange()
{
    if (mEditingMode != QLatin1String("EditMarkerName") || !mEditMarker || !mFieldEditor)
        return;
    mEditMarker->setName(mTextFieldCellFormatter->stringForObjectValue(mFieldEditor->text().left(kMaxMarkerNameLength)));
    update();
}

void OVLAudioEditorView::textDidEndEditing()
{
    if (mEditingMode != QLatin1String("EditMarkerName") || !mEditMarker || !mFieldEditor) {
        closeMarkerNameField();
        return;
    }
    // The stored name keeps the limit the field shows while typing.
    mEditMarker->setName(mTextFieldCellFormatter->stringForObjectValue(mFieldEditor->text().left(kMaxMarkerNameLength)));
    if (auto *file = fileEditor())
        file->clearSelectedMarkers();
    if (mEditor && mEditor->undoManager() && mEditMarkerPreEdit && mEditMarker->name() != mEditMarkerPreEdit->name()) {
        OVLAudioEditor *model = mEditor.get();
        const QVariantMap dict = {{QStringLiteral("ReplaceMe"), QVariant::fromValue(mEditMarker)},
                                  {QStringLiteral("ReplaceWith"), QVariant::fromValue(mEditMarkerPreEdit->copy())}};
        mEditor->undoManager()->registerUndo([model, dict] { model->replaceMarkerWithMarker(dict); }, model);
    }
    closeMarkerNameField();
    setEditObject(nullptr);
    setEditMode(QString());
    updateDelegateMarkers();
    update();
}

void OVLAudioEditorView::selectNextMarker()
{
    auto *file = fileEditor();
    if (!file)
        return;
    const auto selected = file->selectedMarkers();
    const auto s = selected.empty() ? nullptr : selected.back();
    file->clearSelectedMarkers();
    const auto &markers = file->markers();
    if (markers.empty())
        return;
    std::shared_ptr<OVLAudioMarker> target = markers.back();
    if (s) {
        const auto it = std::find(markers.begin(), markers.end(), s);
        target = it == markers.end() || it + 1 == markers.end() ? markers.front() : *(it + 1);
    }
    target->setSelected(true);
    update();
    const int64_t r = relativeIndexWithAbsoluteIndex(target->location());
    if (const auto v = visibleRegion(); v && !v->containsLocation(r))
        showLocation(r);
}

void OVLAudioEditorView::selectPrevMarker()
{
    auto *file = fileEditor();
    if (!file)
        return;
    const auto selected = file->selectedMarkers();
    const auto s = selected.empty() ? nullptr : selected.back();
    file->clearSelectedMarkers();
    const auto &markers = file->markers();
    if (markers.empty())
        return;
    std::shared_ptr<OVLAudioMarker> target = markers.front();
    if (s) {
        const auto it = std::find(markers.begin(), markers.end(), s);
        target = it == markers.end() || it == markers.begin() ? markers.back() : *(it - 1);
    }
    target->setSelected(true);
    update();
    const int64_t r = relativeIndexWithAbsoluteIndex(target->location());
    if (const auto v = visibleRegion(); v && !v->containsLocation(r))
        showLocation(r);
}

void OVLAudioEditorView::showLocation(int64_t relativeFrame)
{
    const auto total = mEditor ? mEditor->totalRegionVisible(true) : nullptr;
    if (!total || total->length() <= 0)
        return;
    mScrollBar->setFloatValue(float(relativeFrame) / float(total->length()), mScrollBar->knobProportion());
    scrollerChanged();
    updateWaveForm();
}
