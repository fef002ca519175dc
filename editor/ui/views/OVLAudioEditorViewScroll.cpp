// The editor view's zoom and scroll model.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioRegion.h"

#include <algorithm>
#include <cmath>

namespace {
// NaN needs its own test because std::clamp would hand it back unchanged.
float unit(float v)
{
    return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}
} // namespace

// Must run before scrollValue or visibleRegion, which use the scroller without a null check. The
// view owns the scroller, so the callbacks that capture this go away with it.
void OVLAudioEditorView::setupScroller()
{
    mScrollBar = std::make_unique<OVLAudioEditorScroller>();
    mScrollBar->resize(width(), 15);
    mScrollBar->setFloatValue(0, 0);
    connect(mScrollBar.get(), &OVLAudioEditorScroller::action, this, &OVLAudioEditorView::updateScroll);
    mScrollBar->setTrackingChangedSelector([this](OVLAudioEditorScroller *s) { trackingChanged(s); });
    mScrollBar->setScrollLineLeftSelector([this](OVLAudioEditorScroller *s) { scrollLineLeft(s); });
    mScrollBar->setScrollLineRightSelector([this](OVLAudioEditorScroller *s) { scrollLineRight(s); });
    mScrollBar->setScrollPageLeftSelector([this](OVLAudioEditorScroller *s) { scrollPageLeft(s); });
    mScrollBar->setScrollPageRightSelector([this](OVLAudioEditorScroller *s) { scrollPageRight(s); });
}

void OVLAudioEditorView::scrollerChanged()
{
    // The delegate gets a borrowed pointer; ownership stays with the view.
    if (mScrollerDelegate)
        mScrollerDelegate->scrollerChanged(mScrollBar.get());
}

float OVLAudioEditorView::scrollValue() const
{
    return mScrollBar->floatValue();
}

// Records a frame together with its place in the current view, for setZoomLevel to restore. Frame
// 1,500 in a view that starts at 1,000 and is 2,000 long gets 0.25.
void OVLAudioEditorView::setPointOfInterest(int64_t frame)
{
    mPointOfInterest = frame;
    const auto v = visibleRegion();
    mPointOfInterestOffset = v && v->length() > 0 ? double(frame - v->index()) / double(v->length()) : 0.0;
}

// Derives the visible span from zoom and scroll value on each call, as a copy, so changing the
// result does not touch the editor's region. Null without an editor or a total region.
std::shared_ptr<OVLAudioRegion> OVLAudioEditorView::visibleRegion() const
{
    const auto t = mEditor ? mEditor->totalRegionVisible(true) : nullptr;
    if (!t)
        return nullptr;
    // Zoom 0 shows everything and 0.75 shows a quarter: 250,000 of 1,000,000 frames. Scrolled to
    // 0.5, that view starts at 375,000. Zoom 1 would leave a length of 0, so there the width sets
    // it, one frame a point.
    const double v = mZoomLevel != 1.0f ? (1.0 - mZoomLevel) * double(t->length()) : waveformRect().width();
    auto out = t->copy();
    const int64_t length = int64_t(v);
    // A recording shorter than the view at one frame a point starts at its first frame, with
    // room after its end.
    out->setIndex(std::max<int64_t>(0, int64_t((double(t->length()) - v) * scrollValue())));
    out->setLength(length);
    // Moves a view that runs past the end back, keeping its length.
    if (out->end() > t->end()) {
        out->setIndex(std::max<int64_t>(0, t->end() - length));
        out->setLength(length);
    }
    return out;
}

void OVLAudioEditorView::setZoomLevel(float level)
{
    if ((mEditor && mEditor->isLoading()) || level == mZoomLevel)
        return;
    // During playback the play position is the anchor. It has to be recorded before mZoomLevel
    // changes, since its offset is measured in the old view.
    if (mEditor && mEditor->isPlaying() && !mEditor->isPaused())
        setPointOfInterest(relativeIndexWithAbsoluteIndex(mEditor->playbackLocation()));
    const auto t = mEditor ? mEditor->totalRegionVisible(true) : nullptr;
    mZoomLevel = unit(level);
    float position = scrollValue();
    if (t && mPointOfInterest >= -1) {
        // The point of interest stays at its recorded fraction of the visible span.
        mScrollBar->setFloatValue(0, 1 - mZoomLevel);
        const auto v = visibleRegion();
        const double span = double(t->length() - v->length());
        // Solves for the scroll value that puts the anchor back at its offset. With 10,000 frames,
        // a new view of 2,000 and frame 4,000 at 0.25, the view starts at 3,500, and 3,500 / 8,000
        // gives 0.4375.
        const double p = (double(mPointOfInterest) - mPointOfInterestOffset * double(v->length())) / span;
        // Anything not above 0 becomes 0, including the NaN of 0 / 0 when the whole timeline is
        // visible.
        position = p > 0 ? float(std::min(p, 1.0)) : 0.0f;
    }
    mScrollBar->setFloatValue(position, 1 - mZoomLevel);
    scrollerChanged();
    // The same condition under which updateSamples leaves the arrays to the real-time display, so
    // the two must change together.
    if (mZoomLevel == 1.0f && mEditor && mEditor->isPlaying() && !mEditor->isPaused())
        startRealTimeDisplay();
    else
        stopRealTimeDisplay();
    // At zoom 0 the whole timeline is in view and there is nowhere to scroll.
    mScrollBar->setEnabled(mZoomLevel > 0);
    setNeedsTrackingRectsUpdate(true);
    updateWaveForm();
}

void OVLAudioEditorView::setScrollValue(float value)
{
    mScrollBar->setFloatValue(value, 1 - mZoomLevel);
    // Takes the same path as the scroller's own action signal, so a move made in code redraws just
    // as a drag does.
    updateScroll(mScrollBar.get());
    scrollerChanged();
}

void OVLAudioEditorView::updateScroll(OVLAudioEditorScroller *)
{
    setNeedsTrackingRectsUpdate(true);
    scrollerChanged();
    updateWaveForm();
}

void OVLAudioEditorView::scrollToLocation(int64_t relativeFrame)
{
    const auto t = mEditor ? mEditor->totalRegionVisible(true) : nullptr;
    const auto v = visibleRegion();
    if (!t || !v)
        return;
    // Puts the frame at the left edge: frame 3,500 with 8,000 frames of scroll room gives 0.4375.
    // Frames past the last possible start stop at 1.
    const float position = std::min(float(relativeFrame) / float(t->length() - v->length()), 1.0f);
    mScrollBar->setFloatValue(position, mScrollBar->knobProportion());
    scrollerChanged();
    updateWaveForm();
    setNeedsTrackingRectsUpdate(true);
}

namespace {
enum class Step { LineLeft, LineRight, PageLeft, PageRight };
}

// Shared by the four line and page handlers; only the direction and the size of the step differ.
static void scrollStep(OVLAudioEditorView &view, OVLAudioEditorScroller *s, Step step)
{
    const auto t = view.audioEditor() ? view.audioEditor()->totalRegionVisible(true) : nullptr;
    const auto v = view.visibleRegion();
    if (!t || !v || !s || t->length() <= 0)
        return;
    // A width of 1 replaces an empty one, because the share below divides by it.
    const double w = view.width() > 0 ? view.width() : 1;
    // A line is a fiftieth of the visible length, a page all of it, as shares of the timeline.
    const double share = (double(v->length()) / w) / double(t->length());
    // With 2,000 of 10,000 frames visible, a page changes the scroll value by 0.2 and a line by
    // 0.004, whatever the width.
    const double d = share * (step == Step::LineLeft || step == Step::LineRight ? w / 50 : w);
    const double value = s->floatValue();
    const double position =
        step == Step::LineLeft || step == Step::PageLeft ? std::max(0.0, value - d) : std::min(1.0, value + d);
    s->setFloatValue(float(position), s->knobProportion());
    view.scrollerChanged();
    view.updateWaveForm();
    view.setNeedsTrackingRectsUpdate(true);
    // Replaces the old anchor, so the next zoom does not return to a frame the user has scrolled
    // away from. It comes after the move because the offset is taken from the current view.
    view.setPointOfInterest(-1);
}

void OVLAudioEditorView::scrollLineLeft(OVLAudioEditorScroller *s) { scrollStep(*this, s, Step::LineLeft); }
void OVLAudioEditorView::scrollLineRight(OVLAudioEditorScroller *s) { scrollStep(*this, s, Step::LineRight); }
void OVLAudioEditorView::scrollPageLeft(OVLAudioEditorScroller *s) { scrollStep(*this, s, Step::PageLeft); }
void OVLAudioEditorView::scrollPageRight(OVLAudioEditorScroller *s) { scrollStep(*this, s, Step::PageRight); }

// Runs when a drag starts and when it ends. During the drag cached drawing is off and the time
// range is shown; release reverses both. Other scrollers are ignored.
void OVLAudioEditorView::trackingChanged(OVLAudioEditorScroller *s)
{
    if (s != mScrollBar.get())
        return;
    setNeedsTrackingRectsUpdate(true);
    setPointOfInterest(-1);
    setCachesDrawing(!s->isTracking());
    setShowsTimeRange(s->isTracking());
    setNeedsDisplay(true);
}
