/*
 * Turns slider drags into per-track normalisation targets on the bound editor, and carries the
 * editor's targets back to the waveform cells and the sliders. A drag runs begin, change, end:
 * begin remembers the track and its target, the first real change hands that memory to the undo
 * manager, and end drops whatever is left of it. Changing a target only writes to the editor and
 * flags the view; updateNormalization is the step that rescales the cells. The sliders must be set
 * up before a model is shown, since showModel uses them unchecked.
 */
#include "OVLEditorViewNormalization.h"

#include "OVLAudioEditor.h"
#include "OVLDrawing.h"
#include "OVLMirroredSlider.h"
#include "LocalizedString.h"
#include "UndoManager.h"
#include "ViewGeometry.h"

#include <algorithm>
#include <cmath>

namespace {
// The drag's snapshot and the later comparison are both built here, so equal targets compare
// equal: each goes through the same float to double conversion.
QVariantMap normalizationSettings(uint32_t track, float max)
{
    return {{QStringLiteral("track"), track}, {QStringLiteral("normalizedMax"), double(max)}};
}
} // namespace

void OVLEditorViewNormalization::setupSliders()
{
    const QColor tint = OVLSharedEditorImages::pressedTint();
    auto make = [&](const QString &suffix, const char *tooltip, uint32_t alignment) {
        auto *slider = new OVLMirroredSlider(&v);
        const QImage top = editorImageNamed("editor_normalize_top" + suffix);
        const QImage bottom = editorImageNamed("editor_normalize_bottom" + suffix);
        slider->setTopSliderImage(top);
        slider->setBottomSliderImage(bottom);
        slider->setTopSliderPressedImage(colorizedImageWithColor(top, tint));
        slider->setBottomSliderPressedImage(colorizedImageWithColor(bottom, tint));
        slider->setTopSliderDisabledImage(editorImageNamed("editor_normalize_top" + suffix + "_disabled"));
        slider->setBottomSliderDisabledImage(editorImageNamed("editor_normalize_bottom" + suffix + "_disabled"));
        slider->setKnobAlignment(alignment);
        slider->setMinValue(0);
        slider->setMaxValue(1);
        slider->setSliderTooltip(plat::localizedString(QString::fromLatin1(tooltip), QStringLiteral("OVLAudioEditorView")));
        QObject::connect(slider, &OVLMirroredSlider::mirroredSliderDidBeginTracking, &v,
                         &OVLAudioEditorView::mirroredSliderDidBeginTracking);
        QObject::connect(slider, &OVLMirroredSlider::action, &v, &OVLAudioEditorView::changeNormalization);
        QObject::connect(slider, &OVLMirroredSlider::mirroredSliderDidEndTracking, &v,
                         &OVLAudioEditorView::mirroredSliderDidEndTracking);
        return slider;
    };
    mLeftNormalizationSlider = make(QString(), "trackOneNormalizationTooltip", 8);
    mRightNormalizationSlider = make(QStringLiteral("_track2"), "trackTwoNormalizationTooltip", 4);
    layoutSliders();
}

void OVLEditorViewNormalization::layoutSliders()
{
    // The sliders are made as a pair, so a missing left one means there is nothing to place yet.
    if (!mLeftNormalizationSlider)
        return;
    const QRectF w = v.waveformRect();
    const double hb = editorImageNamed(QStringLiteral("editor_normalize_bottom")).height();
    const double ht = editorImageNamed(QStringLiteral("editor_normalize_top")).height();
    // The frame overhangs the waveform by one image height at each end. With a waveform at y 20,
    // 200 high, and images 10 high, it runs from 10 to 230.
    const double h = std::max(0.0, w.height() + hb + ht);
    // Bottom-left frames, placed in the widget's top-left coordinates.
    auto place = [&](QWidget *slider, double x) {
        slider->setGeometry(plat::fromBottomLeft(QRectF(x, w.y() - hb, 30, h), v.height()).toRect());
    };
    place(mLeftNormalizationSlider, 0);
    place(mRightNormalizationSlider, v.width() - 30);
}

void OVLEditorViewNormalization::showModel(const OVLAudioEditor &model)
{
    mLeftNormalizationSlider->setDoubleValue(model.normalizedMaxForTrack(0));
    const bool two = model.trackCount() > 1;
    mRightNormalizationSlider->setVisible(two);
    if (two)
        mRightNormalizationSlider->setDoubleValue(model.normalizedMaxForTrack(1));
}

void OVLEditorViewNormalization::mirroredSliderDidBeginTracking(OVLMirroredSlider *slider)
{
    const auto &editor = v.audioEditor();
    if (!editor)
        return;
    const uint32_t track = slider == mRightNormalizationSlider ? 1 : 0;
    // Must be taken before the first change reaches the editor, or undo would return to a value
    // from mid-drag.
    mBeginNormalizationSettings = normalizationSettings(track, editor->normalizedMaxForTrack(track));
    mDrawNormalizationLines = true;
    v.updateCaching();
    v.setNeedsUpdate(true);
    v.setNeedsDisplay(true);
}

void OVLEditorViewNormalization::changeNormalization(OVLMirroredSlider *slider)
{
    const auto &editor = v.audioEditor();
    if (!editor || !slider)
        return;
    const uint32_t track = slider == mRightNormalizationSlider ? 1 : 0;
    editor->setNormalizedMax(float(slider->doubleValue()), track);
    v.setNormalizationNeedsUpdate(true);
    v.setNeedsDisplay(true);
    // The first move that changes the value registers the whole drag as one undo step.
    if (!mBeginNormalizationSettings.isEmpty()
        && mBeginNormalizationSettings != normalizationSettings(track, editor->normalizedMaxForTrack(track))) {
        if (const auto undo = editor->undoManager()) {
            // A copy, because the member is cleared below while the undo action runs much later.
            const QVariantMap before = mBeginNormalizationSettings;
            undo->registerUndo([view = &v, before] { view->setNormalizedMaxWithDict(before); }, &v);
        }
        // The empty map keeps later moves from registering again. In a drag from 0.5 through 0.6
        // to 0.9, the step is registered at 0.6 holding 0.5, so one undo goes back to 0.5.
        mBeginNormalizationSettings.clear();
    }
}

void OVLEditorViewNormalization::setNormalizedMaxWithDict(const QVariantMap &values)
{
    const auto &editor = v.audioEditor();
    if (!editor)
        return;
    const uint32_t track = values.value(QStringLiteral("track")).toUInt();
    // The current target is registered before it is overwritten, so each run leaves its own
    // inverse: going from 0.9 back to 0.5 registers 0.9.
    if (const auto undo = editor->undoManager()) {
        const QVariantMap current = normalizationSettings(track, editor->normalizedMaxForTrack(track));
        undo->registerUndo([view = &v, current] { view->setNormalizedMaxWithDict(current); }, &v);
    }
    editor->setNormalizedMaxWithDict(values);
    v.setNormalizationNeedsUpdate(true);
    v.setNeedsDisplay(true);
}

void OVLEditorViewNormalization::mirroredSliderDidEndTracking()
{
    // Still filled if the drag changed nothing; such a drag leaves no undo step.
    mBeginNormalizationSettings.clear();
    mDrawNormalizationLines = false;
    v.setCachesDrawing(false);
    v.setNeedsUpdate(true);
    v.setNeedsDisplay(true);
}

void OVLEditorViewNormalization::updateNormalization()
{
    const auto &editor = v.audioEditor();
    if (!editor)
        return;
    const auto &all = v.cells();
    // During running playback at zoom 1 or more the cells are shown unscaled; pausing brings the
    // scale back.
    const bool raw = v.zoomLevel() >= 1.0f && v.isPlaying() && !v.isPaused();
    for (size_t i = 0; i < all.size(); ++i) {
        const float scale = editor->normalizeScaleFactorForTrack(uint32_t(i));
        // A scale that is infinite or not a number falls back to the identity. Only the height is
        // scaled, never the time axis.
        all[i]->setWaveformTransform(raw || !std::isfinite(scale) ? QTransform() : QTransform::fromScale(1, scale));
        OVLMirroredSlider *slider = i == 0 ? mLeftNormalizationSlider : mRightNormalizationSlider;
        // Brings the knobs along when the target changed by other means than a drag, such as undo.
        if (slider)
            slider->setDoubleValue(editor->normalizedMaxForTrack(uint32_t(i)));
    }
    v.setNeedsUpdate(true);
    if (v.delegate())
        v.delegate()->editorViewDidUpdateNormalization(&v);
}

float OVLEditorViewNormalization::snapOffsetForTrack(uint32_t track) const
{
    const auto &editor = v.audioEditor();
    // Half the height, as the peak is measured from the centre line: 200 high with a peak of 0.5
    // gives 50.
    return editor ? float(v.waveformRect().height() / 2 * editor->samplesNativeMaxForTrack(track)) : 0.0f;
}
