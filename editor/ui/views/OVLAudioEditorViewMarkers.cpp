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
