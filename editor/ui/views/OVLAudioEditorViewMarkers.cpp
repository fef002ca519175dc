// Markers in the editor view: tags that select and drag, the in-place name field, stepping from
// marker to marker.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLEditorViewEdits.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioMarker.h"
#include "OVLValueFormatters.h"

#include "UndoManager.h"

#include <QLineEdit>

#include <algorithm>
#include <cmath>

namespace {
// Used twice over: as the formatter's limit and to cut the field's text before it reaches the
// formatter.
constexpr int kMaxMarkerNameLength = 32;

// Flips a rectangle measured from the view's bottom edge into widget coordinates, then grows it to
// whole pixels. In a view 100 high, a field at y 10 with height 20 gets its top at 100 - 10 - 20 =
// 70.
QRect toWidget(const QRectF &bl, int height)
{
    return QRectF(bl.x(), height - bl.y() - bl.height(), bl.width(), bl.height()).toAlignedRect();
}
} // namespace

void OVLEditorViewEdits::insertMarkAtCursorLocation()
{
    auto *file = v.fileEditor();
    // A mark goes in only at a bare cursor: with a selection, or while edits are refused, nothing
    // happens.
    if (!file || v.isSelected() || v.editsRefused())
        return;
    const auto marker = file->markLocation(file->playbackLocation());
    if (!marker)
        return;
    v.updateDelegateMarkers();
    v.update();
    file->clearSelectedMarkers();
    // The marker and the mode have to be set before the field opens, because textDidChange and
    // textDidEndEditing ignore input unless both are in place.
    v.setEditObject(marker);
    v.setEditMode(QStringLiteral("EditMarkerName"));
    openMarkerNameField(marker);
}

void OVLEditorViewEdits::openMarkerNameField(const std::shared_ptr<OVLAudioMarker> &marker)
{
    if (!marker || v.editsRefused())
        return;
    v.update();
    // Only one field is tracked in mFieldEditor, so an earlier one is closed before its pointer is
    // replaced.
    closeMarkerNameField();
    if (!mTextFieldCellFormatter) {
        mTextFieldCellFormatter = std::make_unique<OVLMaxLengthFormatter>();
        mTextFieldCellFormatter->setMaxLength(kMaxMarkerNameLength);
    }
    // The marker holds an absolute frame; it is turned into a frame of the visible timeline first
    // and then into a view x.
    const float x = v.viewLocationFromRelativeLocation(v.relativeIndexWithAbsoluteIndex(marker->location()));
    auto *field = new QLineEdit(&v);
    field->setObjectName(QStringLiteral("markerNameField"));
    field->setFrame(false);
    field->setGeometry(toWidget(v.markerNameFieldFrame(x), v.height()));
    field->setText(marker->name());
    field->selectAll();
    v.connect(field, &QLineEdit::textEdited, &v, &OVLAudioEditorView::textDidChange);
    v.connect(field, &QLineEdit::editingFinished, &v, &OVLAudioEditorView::textDidEndEditing);
    mFieldEditor = field;
    field->show();
    field->setFocus();
    v.update();
}

// Taking the field down can itself make it emit editingFinished, as it loses focus when hidden.
// The pointer is therefore cleared and the signals to the view are cut before hide(). Deletion is
// deferred because this also runs from inside the field's own signal, by way of textDidEndEditing.
void OVLEditorViewEdits::closeMarkerNameField()
{
    if (QLineEdit *field = mFieldEditor) {
        mFieldEditor = nullptr;
        field->disconnect(&v);
        field->hide();
        field->deleteLater();
        v.setFocus();
    }
}

void OVLEditorViewEdits::textDidChange()
{
    if (v.editMode() != QLatin1String("EditMarkerName") || !v.editMarker() || !mFieldEditor || v.editsRefused())
        return;
    // The marker is renamed with each edit of the text, so the old name survives only in the
    // pre-edit marker that textDidEndEditing compares with.
    v.editMarker()->setName(mTextFieldCellFormatter->stringForObjectValue(mFieldEditor->text().left(kMaxMarkerNameLength)));
    v.update();
}

void OVLEditorViewEdits::textDidEndEditing()
{
    if (v.editMode() != QLatin1String("EditMarkerName") || !v.editMarker() || !mFieldEditor || v.editsRefused()) {
        closeMarkerNameField();
        return;
    }
    // The stored name keeps the limit the field shows while typing.
    v.editMarker()->setName(mTextFieldCellFormatter->stringForObjectValue(mFieldEditor->text().left(kMaxMarkerNameLength)));
    if (auto *file = v.fileEditor())
        file->clearSelectedMarkers();
    // An undo step is registered only if the name really differs from the one before the edit.
    if (v.audioEditor() && v.audioEditor()->undoManager() && v.editMarkerPreEdit() && v.editMarker()->name() != v.editMarkerPreEdit()->name()) {
        OVLAudioEditor *model = v.audioEditor().get();
        // The step swaps the live marker for a copy of the pre-edit one, so later changes to the
        // pre-edit object don't reach the undo step.
        const QVariantMap dict = {{QStringLiteral("ReplaceMe"), QVariant::fromValue(v.editMarker())},
                                  {QStringLiteral("ReplaceWith"), QVariant::fromValue(v.editMarkerPreEdit()->copy())}};
        v.audioEditor()->undoManager()->registerUndo([model, dict] { model->replaceMarkerWithMarker(dict); }, model);
    }
    closeMarkerNameField();
    v.setEditObject(nullptr);
    v.setEditMode(QString());
    v.updateDelegateMarkers();
    v.update();
}

// Steps on from the last selected marker in list order and wraps round: with A, B, C, A leads to B
// and C leads to A. With nothing selected it picks the last marker. An empty list only clears the
// selection.
void OVLEditorViewEdits::selectNextMarker()
{
    auto *file = v.fileEditor();
    if (!file)
        return;
    // Read before the selection is cleared, since it is the starting point of the step.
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
    v.update();
    const int64_t r = v.relativeIndexWithAbsoluteIndex(target->location());
    if (const auto visible = v.visibleRegion(); visible && !visible->containsLocation(r))
        showLocation(r);
}

// The mirror of selectNextMarker: A wraps round to C, and with nothing selected the first marker
// is picked.
void OVLEditorViewEdits::selectPrevMarker()
{
    auto *file = v.fileEditor();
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
    v.update();
    const int64_t r = v.relativeIndexWithAbsoluteIndex(target->location());
    // The view scrolls only if the marker lies outside the visible part.
    if (const auto visible = v.visibleRegion(); visible && !visible->containsLocation(r))
        showLocation(r);
}

void OVLEditorViewEdits::showLocation(int64_t relativeFrame)
{
    const auto total = v.audioEditor() ? v.audioEditor()->totalRegionVisible(true) : nullptr;
    if (!total || total->length() <= 0)
        return;
    // The scroller takes a fraction of the whole timeline: frame 25000 of 100000 gives 0.25. The
    // knob proportion is handed back unchanged, and the check above keeps the divisor positive.
    v.horizontalScroller()->setFloatValue(float(relativeFrame) / float(total->length()), v.horizontalScroller()->knobProportion());
    v.scrollerChanged();
    v.updateWaveForm();
}
