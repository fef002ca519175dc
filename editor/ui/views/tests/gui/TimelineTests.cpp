/*
 * Tests the view's frame mapping, undo, model observation, display samples and zoom against small
 * in-memory models, so that expected values can be worked out by hand. Absolute frames count
 * through the whole recording, relative ones leave out removed regions. A test binds a model to a
 * view, sets regions, zoom or scroll position, and reads back the mapping, the samples or what a
 * recording delegate was told. Undo steps go through the manager that the model holds, and the
 * view follows whichever model is bound to it.
 */
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"
#include "UndoManager.h"

#include "CoreAudioTypes.h"

#include <QApplication>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// A silent source of a million frames; only its edit model matters here.
class StubSource : public OVLAudioEditor {
public:
    // The comma expression first sets the frame count to 0 and then returns 0: a successful read
    // that delivers nothing.
    OSStatus readPackets(uint32_t *ioFrames, AudioBufferList *) override { return *ioFrames = 0, 0; }
    OSStatus readPackets(uint32_t *ioFrames, AudioBufferList *, AudioStreamPacketDescription *, bool, bool) override
    {
        return *ioFrames = 0, 0;
    }
    OSStatus getExtractionAudioDescription(AudioStreamBasicDescription *out) override
    {
        *out = {};
        out->mSampleRate = 44100;
        out->mChannelsPerFrame = 2;
        return 0;
    }
    // This length and the two below stay at a million whatever regions a test sets, so an expected
    // value depends on the mapping alone.
    OVLAudioRegion::Ptr absoluteTotalRegion() const override { return OVLAudioRegion::regionAtIndexWithLength(0, 1000000); }
    OVLAudioRegion::Ptr totalRegionVisible(bool) const override { return absoluteTotalRegion(); }
    int64_t totalLengthVisible(bool) const override { return 1000000; }
    // Only records the frame; sources derived from this one read from it.
    void setReadLocation(int64_t frame) override { mCurReadLocation = frame; }
    Markers visibleMarkers() const override { return {}; }
    using OVLAudioEditor::notifyKey;
};

using Span = std::pair<int64_t, int64_t>;

// The end is inclusive: region(100, 199) covers 100 frames. Regions are of the removed type unless
// a test says otherwise.
OVLAudioRegion::Ptr region(int64_t index, int64_t end, uint32_t type = OVLAudioRegion::kTypeRemoved)
{
    auto r = OVLAudioRegion::regionAtIndex(index, end);
    r->setType(type);
    return r;
}

class TimelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The model has its undo manager before the view is bound to it.
        model->setUndoManager(undo);
        view.setAudioEditor(model);
    }
    Span extent(const OVLAudioRegion::Ptr &r) { return {r->index(), r->end()}; }

    std::shared_ptr<plat::UndoManager> undo = std::make_shared<plat::UndoManager>();
    std::shared_ptr<StubSource> model = std::make_shared<StubSource>();
    // Declared last and so destroyed first, while the model and the undo manager still exist.
    OVLAudioEditorView view;
};

TEST_F(TimelineTest, OneHiddenRegion)
{
    // Without removed regions every mapping is the identity; silenced regions never move frames.
    model->setSkippedRegions({region(300, 399, OVLAudioRegion::kTypeSilenced)});
    for (int64_t f : {0, 150, 350, 999})
        EXPECT_EQ(view.relativeIndexWithAbsoluteIndex(f), f);
    EXPECT_EQ(view.absoluteIndexWithRelativeIndex(350, true), 350);

    const auto hidden = region(100, 199);
    model->setSkippedRegions({hidden});
    struct Index {
        int64_t from, to;
    };
    // A relative frame before the hidden region keeps its number, and from 100 on it gains the
    // region's 100 frames: 99 stays 99, 100 becomes 200. With the region hidden, the second
    // argument makes no difference.
    for (auto [rel, abs] : {Index{50, 50}, {99, 99}, {100, 200}, {150, 250}}) {
        EXPECT_EQ(view.absoluteIndexWithRelativeIndex(rel, true), abs) << rel;
        EXPECT_EQ(view.absoluteIndexWithRelativeIndex(rel, false), abs) << rel;
    }
    // A frame inside the hidden region maps to the last one before it, 99; later ones lose 100, so
    // 250 becomes 150.
    for (auto [abs, rel] : {Index{50, 50}, {150, 99}, {100, 99}, {250, 150}})
        EXPECT_EQ(view.relativeIndexWithAbsoluteIndex(abs), rel) << abs;
    // Both ends are mapped separately, so the absolute span includes the hidden frames: 20
    // relative frames become 120 absolute ones.
    EXPECT_EQ(extent(view.absoluteRegionWithRelativeRegion(*region(90, 109))), Span(90, 209));
    EXPECT_EQ(extent(view.relativeRegionWithAbsoluteRegion(*region(90, 209))), Span(90, 109));
    EXPECT_EQ(extent(view.relativeRegionWithAbsoluteRegion(*region(300, 399))), Span(200, 299));
    // A span holding only the start of the hidden region ends where the region begins.
    EXPECT_EQ(extent(view.relativeRegionWithAbsoluteRegion(*region(50, 149))), Span(50, 99));

    // Disclosed, it takes room on the view's timeline but not on the edited one.
    hidden->setVisible(true);
    // True counts disclosed regions as part of the timeline, so 100 stays 100; false leaves them
    // out and jumps over the region to 200.
    EXPECT_EQ(view.absoluteIndexWithRelativeIndex(100, true), 100);
    EXPECT_EQ(view.absoluteIndexWithRelativeIndex(100, false), 200);
    // A frame inside the region still maps to 99 although the region now takes up room, while 250
    // behind it is no longer shifted.
    EXPECT_EQ(view.relativeIndexWithAbsoluteIndex(150), 99);
    EXPECT_EQ(view.relativeIndexWithAbsoluteIndex(250), 250);
    EXPECT_EQ(extent(view.relativeRegionWithAbsoluteRegion(*region(90, 209))), Span(90, 209));

    // A frame inside the start end region maps to 0.
    const auto start = region(0, 0);
    start->setShowBoth(true);
    start->setEndRegion(true);
    model->setSkippedRegions({start, hidden});
    EXPECT_EQ(view.relativeIndexWithAbsoluteIndex(0), 0);
}

TEST_F(TimelineTest, SelectionIsAnnouncedOnlyWhenItComesOrGoes)
{
    int announced = 0;
    QObject::connect(&view, &OVLAudioEditorView::changed, [&](const QString &key) {
        EXPECT_EQ(key, "selected");
        ++announced;
    });
    const auto first = region(10, 19);
    view.setSelectedRegion(first);
    EXPECT_EQ(announced, 1);
    EXPECT_TRUE(view.isSelected());
    // Changes the caller's region after handing it over; the view's selection must keep its 10
    // frames.
    first->setLength(100);
    EXPECT_EQ(view.selectedRegion()->length(), 10) << "a copy is kept";
    view.setSelectedRegion(region(30, 39));
    EXPECT_EQ(announced, 1) << "replaced, not come or gone";
    EXPECT_EQ(view.selectedRegion()->index(), 30);
    view.setSelectedRegion(nullptr);
    EXPECT_EQ(announced, 2);
    view.setSelectedRegion(nullptr);
    EXPECT_EQ(announced, 2);
    EXPECT_FALSE(undo->canUndo()) << "ordinary selection changes register nothing";

    // A selection change made by undoing registers its inverse for redo.
    view.setSelectedRegion(region(1, 2));
    // The step is registered by hand, since a plain selection change leaves nothing to undo. When
    // it runs inside undo(), the view has to register the way back, or the redo below would have
    // nothing to do.
    undo->registerUndo([&] { view.setSelectedRegion(nullptr); }, &view);
    ASSERT_TRUE(undo->undo());
    EXPECT_FALSE(view.isSelected());
    ASSERT_TRUE(undo->redo());
    ASSERT_TRUE(view.isSelected());
    EXPECT_EQ(view.selectedRegion()->index(), 1);
}

TEST_F(TimelineTest, PlaybackLocationIsUndoable)
{
    model->setSkippedRegions({region(100, 199)});
    view.setPlaybackLocation(500);
    EXPECT_EQ(model->playbackLocation(), 500);
    // The playback location is absolute and the point of interest relative, so the 100 removed
    // frames come off: 500 becomes 400.
    EXPECT_EQ(view.pointOfInterest(), 400);
    view.setPlaybackLocation(50);
    // The undo returns to the previous location, 500, and not to the very first one.
    ASSERT_TRUE(undo->undo());
    EXPECT_EQ(model->playbackLocation(), 500);
    ASSERT_TRUE(undo->redo());
    EXPECT_EQ(model->playbackLocation(), 50);
    EXPECT_EQ(view.pointOfInterest(), 50);
}

TEST_F(TimelineTest, UndoStepsGoWithTheView)
{
    auto other = std::make_unique<OVLAudioEditorView>();
    other->setAudioEditor(model);
    other->setPlaybackLocation(700);
    // Destroying the view has to take its steps off the shared manager; a step left behind would
    // call into a dead view.
    other.reset();
    EXPECT_FALSE(undo->canUndo());
}

struct DurationCounter : OVLAudioEditorViewDelegate {
    int changes = 0;
    void durationChanged(OVLAudioEditorView *) override { ++changes; }
};

TEST(PlaybackObservation, FollowsTheBoundModelOnly)
{
    auto first = std::make_shared<StubSource>(), second = std::make_shared<StubSource>();
    DurationCounter delegate;
    auto view = std::make_unique<OVLAudioEditorView>();
    view->setDelegate(&delegate);
    view->setAudioEditor(first);
    // Creates the update timer that the first notification is expected to remove.
    view->startPlaybackUpdates();
    ASSERT_NE(view->playbackUpdateTimer(), nullptr);
    first->notifyKey("playing"); // stopped: the updates stop and the duration is told
    EXPECT_EQ(delegate.changes, 1);
    EXPECT_EQ(view->playbackUpdateTimer(), nullptr);

    // Binding another model must also end the observation of the first one, which is still alive
    // and able to notify.
    view->setAudioEditor(second);
    first->notifyKey("playing");
    EXPECT_EQ(delegate.changes, 1) << "the first model is no longer observed";
    second->notifyKey("paused");
    EXPECT_EQ(delegate.changes, 2);
    // A key that has nothing to do with the duration, so the count stays.
    second->notifyKey("estimatedFileSize");
    EXPECT_EQ(delegate.changes, 2);

    view.reset();
    second->notifyKey("playing"); // no view left to call
}

// Edited reads give each frame's position (left positive, right negative) or, when starved,
// nothing at all with status 0.
class PositionSource : public StubSource {
public:
    OSStatus readPackets(uint32_t *ioFrames, AudioBufferList *ioData, AudioStreamPacketDescription *, bool,
                         bool) override
    {
        ++reads;
        // Noted before a starved read overwrites the count with 0.
        largestRequest = std::max(largestRequest, *ioFrames);
        if (starved)
            return *ioFrames = 0, 0;
        for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k) {
            // Each buffer holds one channel of 4-byte floats, so a request of n frames needs n * 4
            // bytes.
            EXPECT_GE(ioData->mBuffers[k].mDataByteSize, *ioFrames * 4) << "the request fits the buffer";
            auto *out = static_cast<float *>(ioData->mBuffers[k].mData);
            for (uint32_t i = 0; i < *ioFrames; ++i)
                out[i] = float(mCurReadLocation + i) / 1e6f * (k ? -1.0f : 1.0f);
        }
        // Moves on like a real reader, so that a second request continues where the first one
        // ended.
        mCurReadLocation += *ioFrames;
        return 0;
    }
    using OVLAudioEditor::readPackets;
    bool starved = false;
    int reads = 0;
    uint32_t largestRequest = 0;
};

TEST(DisplaySamples, FromPeaksWithFadesAndSilencedGain)
{
    auto model = std::make_shared<StubSource>();
    OVLAudioEditorView view;
    view.resize(100, 80);
    view.setAudioEditor(model);
    // The view decides how many peak buckets it wants for the bound model, so the cache is sized
    // by asking it.
    const uint32_t n = view.numHighLevelSamples();
    std::vector<float> buckets(n, 0.5f);
    buckets[2000] = 0.9f; // frames 512032 ... 512288
    view.setSamplesCache(QByteArray(reinterpret_cast<const char *>(buckets.data()), int(n * 4)), 0, false);
    // Covers display samples 50 to 59. The fade of 1000 frames stays within sample 50, so 51 and
    // 55 below see the full gain of 0.25.
    const auto silenced = region(500000, 599999, OVLAudioRegion::kTypeSilenced);
    silenced->setFadeLength(1000);
    silenced->setFadeParameter(0.25f);
    model->setSkippedRegions({silenced});

    view.updateSamples(); // zoom 0: 100 samples of 10000 frames, each the largest of its buckets
    ASSERT_EQ(view.numSamples(), 100u);
    EXPECT_EQ(view.numSamplesCompleted(), 100u);
    EXPECT_FLOAT_EQ(view.sampleRatio(), 10000);
    const float *d = view.displaySamples(0);
    // Sample 51 spans 510000 ... 519999 and contains the 0.9 bucket, giving 0.9 * 0.25; sample 55
    // gives 0.5 * 0.25 = 0.125. Samples 45 and 65 lie outside the region and keep 0.5.
    for (auto [i, want] : {std::pair{10, 0.5f}, {45, 0.5f}, {51, 0.9f * 0.25f}, {55, 0.125f}, {65, 0.5f}})
        EXPECT_FLOAT_EQ(d[i], want) << i;
    EXPECT_EQ(view.displaySamples(1), nullptr);

    // Peaks beyond the completed buckets stay 0.
    view.setSamplesCache(QByteArray(reinterpret_cast<const char *>(buckets.data()), int(n / 2 * 4)), 0, false);
    view.updateSamples();
    EXPECT_EQ(view.numSamplesCompleted(), 50u);
    // Sample 60 starts at frame 600000, just past the silenced region, so its 0 comes from the
    // missing peaks and not from the gain. It also must not keep the 0.5 from the earlier update.
    EXPECT_EQ(view.displaySamples(0)[60], 0.0f);

    // The overview's arrays: peaks only.
    std::vector<float> overview(10);
    // The span lies within the completed half of the peaks. The second channel's array may be
    // null.
    view.updateTrackOneSamples(overview.data(), nullptr, 10, *region(100000, 199999));
    EXPECT_FLOAT_EQ(*std::max_element(overview.begin(), overview.end()), 0.5f);
}

TEST(DisplaySamples, ReadFromTheSourceAtTheHighestZoom)
{
    auto model = std::make_shared<PositionSource>();
    OVLAudioEditorView view;
    // The waveform is 61 points narrower than the view, which leaves 40000 points and, at one
    // frame per point, 40000 frames to read.
    view.resize(40061, 80); // a waveform wider than a read buffer
    view.setAudioEditor(model);
    view.setZoomLevel(1);
    view.setScrollValue(0.5f);
    const auto visible = view.visibleRegion();
    ASSERT_EQ(visible->length(), 40000);
    view.updateSamples();
    ASSERT_EQ(view.numSamples(), 40000u);
    EXPECT_LE(model->largestRequest, 32768u);
    // 40000 frames do not fit into one request of at most 32768, so a second one fetches the
    // remaining 7232.
    EXPECT_EQ(model->reads, 2);
    // Checks the first and last frame and both sides of the seam between the reads, 32767 and
    // 32768. A frame lost or repeated there would shift the values after it.
    for (uint32_t j : {0u, 32767u, 32768u, 39999u})
        EXPECT_EQ(view.displaySamples(0)[j], float(visible->index() + j) / 1e6f) << "the larger channel, frame " << j;

    // A source that answers nothing ends the read.
    model->starved = true;
    // A status of 0 with no frames means no progress, so the view has to stop asking and report no
    // samples.
    view.updateSamples();
    EXPECT_EQ(view.numSamples(), 0u);
}

// A recording shorter than the view is wide shows from its first frame at the highest zoom,
// wherever the scroller stands.
TEST(DisplaySamples, AShortRecordingStartsAtItsFirstFrameAtTheHighestZoom)
{
    class Short : public PositionSource {
    public:
        OVLAudioRegion::Ptr absoluteTotalRegion() const override { return OVLAudioRegion::regionAtIndexWithLength(0, 300); }
        OVLAudioRegion::Ptr totalRegionVisible(bool) const override { return absoluteTotalRegion(); }
        int64_t totalLengthVisible(bool) const override { return 300; }
    };
    auto model = std::make_shared<Short>();
    OVLAudioEditorView view;
    // Far more points than the 300 frames, so there is nothing to scroll and the scroll value must
    // not move the start.
    view.resize(1000, 80);
    view.setAudioEditor(model);
    view.setZoomLevel(1);
    for (float scroll : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(scroll);
        view.setScrollValue(scroll);
        const auto visible = view.visibleRegion();
        ASSERT_TRUE(visible);
        EXPECT_EQ(visible->index(), 0);
        view.updateSamples();
        ASSERT_GT(view.numSamples(), 10u);
        // Frame 10 has the value 10 / 1e6, so a span starting anywhere but at frame 0 would show
        // here.
        EXPECT_EQ(view.displaySamples(0)[10], 10 / 1e6f);
    }
}

// Locations pile up over the calls, while markers and regions are replaced by each call and hold
// the latest list.
struct UpdateRecorder : OVLAudioEditorViewDelegate {
    std::vector<int64_t> locations;
    std::vector<int64_t> markers;
    std::vector<Span> regions;
    void editorViewDidUpdatePlaybackLocation(OVLAudioEditorView *, int64_t frame) override { locations.push_back(frame); }
    void editorViewDidUpdateMarkers(OVLAudioEditorView *, const std::vector<OVLAudioMarker::Ptr> &list) override
    {
        markers.clear();
        for (const auto &m : list)
            markers.push_back(m->location());
    }
    void editorViewDidUpdateRegions(OVLAudioEditorView *, const std::vector<OVLAudioRegion::Ptr> &list) override
    {
        regions.clear();
        for (const auto &r : list)
            regions.emplace_back(r->index(), r->end());
    }
};

TEST_F(TimelineTest, DelegateHearsRelativePositionsAfterUndoAndRedo)
{
    UpdateRecorder recorder;
    view.setDelegate(&recorder);
    // Of these three regions the first and last cover one frame each and the middle one 100.
    model->setSkippedRegions({region(0, 0), region(100, 199), region(999999, 999999)});
    model->setMarkers({OVLAudioMarker::markerWithName("a", 50), OVLAudioMarker::markerWithName("inside", 150),
                       OVLAudioMarker::markerWithName("b", 300)});
    // Registers the step whose undo and redo trigger the updates checked below.
    view.setPlaybackLocation(400);
    ASSERT_TRUE(undo->undo());
    // One frame is skipped before the marker at 50, which gives 49, and 101 before the one at 300,
    // which gives 199.
    EXPECT_EQ(recorder.markers, std::vector<int64_t>({49, 199})) << "markers inside skipped regions are left out";
    // The last frame loses 1 + 100 frames: 999999 becomes 999898.
    EXPECT_EQ(recorder.regions, std::vector<Span>({{0, 0}, {999898, 999898}}));
    EXPECT_FALSE(recorder.locations.empty());
    EXPECT_EQ(recorder.locations.back(), view.relativeIndexWithAbsoluteIndex(model->playbackLocation()));
    recorder.locations.clear();
    ASSERT_TRUE(undo->redo());
    EXPECT_FALSE(recorder.locations.empty()) << "a redo tells the delegate too";
    EXPECT_FALSE(model->isPlaying());

    // Another model's undo manager is not heard.
    auto other = std::make_shared<StubSource>();
    other->setUndoManager(std::make_shared<plat::UndoManager>());
    view.setAudioEditor(other);
    // Cleared after the new model is bound, so that a report made by the binding itself does not
    // count.
    recorder.locations.clear();
    // Goes on the first model's manager, which the view must have stopped following.
    undo->registerUndo([] {}, nullptr);
    ASSERT_TRUE(undo->undo());
    EXPECT_TRUE(recorder.locations.empty());
}

struct ScrollerCounter : OVLAudioEditorViewScrollerDelegate {
    int changes = 0;
    void scrollerChanged(OVLAudioEditorScroller *) override { ++changes; }
};

// A million frames in a 500-point waveform.
class ZoomTest : public TimelineTest {
protected:
    void SetUp() override
    {
        // The base binds the model first; size and scroller delegate are set on a view that
        // already has its length.
        TimelineTest::SetUp();
        view.resize(561, 100);
        view.setScrollerDelegate(&counter);
    }
    ScrollerCounter counter;
};

// A zoom level z shows 1 - z of the recording, and the scroll value is the share of the remaining
// frames to the left. At 0.75 and scroll 1, 250000 frames are visible from 750000 on. At 1 it is
// one frame per point: 500 frames, starting at half of 999500, which is 499750. Levels outside 0
// ... 1 are clamped, as -1 and 7 show.
TEST_F(ZoomTest, LevelsAndVisibleSpans)
{
    struct Case {
        float zoom, scroll;
        float wantZoom;
        Span visible;
        bool enabled;
    } cases[] = {
        {-1, 0, 0, {0, 999999}, false},
        {0.5f, 0.5f, 0.5f, {250000, 749999}, true},
        {0.75f, 1, 0.75f, {750000, 999999}, true},
        {1, 0.5f, 1, {499750, 500249}, true}, // one frame per point, whatever the length
        {7, 0, 1, {0, 499}, true},
    };
    for (const auto &c : cases) {
        view.setZoomLevel(c.zoom);
        view.setScrollValue(c.scroll);
        EXPECT_EQ(view.zoomLevel(), c.wantZoom) << c.zoom;
        EXPECT_EQ(extent(view.visibleRegion()), c.visible) << c.zoom;
        EXPECT_EQ(view.horizontalScroller()->isEnabled(), c.enabled) << c.zoom;
        // At zoom 1 the proportion is 0 although 500 frames are visible.
        EXPECT_FLOAT_EQ(view.horizontalScroller()->knobProportion(), 1 - c.wantZoom);
    }
    // The same level again changes nothing, not even the scroll position.
    view.setZoomLevel(0.5f);
    view.setScrollValue(0.3f);
    // Compared as a difference, since the calls before it may already have been reported.
    const int changes = counter.changes;
    view.setZoomLevel(0.5f);
    EXPECT_FLOAT_EQ(view.scrollValue(), 0.3f);
    EXPECT_EQ(counter.changes, changes);
}

TEST_F(ZoomTest, ThePointOfInterestKeepsItsPlace)
{
    // For frame 300000 the visible span starts at 250000 and is 500000 long, so the frame stands
    // at a fraction of 0.1. At zoom 0.9 the span is 100000 long and has to start at 290000 to keep
    // it there.
    struct Case {
        int64_t frame;
        float zoom;
    } cases[] = {{500000, 0.8f}, {300000, 0.9f}, {740000, 0.6f}, {260000, 0.95f}, {600000, 0.3f}};
    for (const auto &c : cases) {
        view.setPointOfInterest(-2); // zooming leaves the position alone
        view.setZoomLevel(0.5f);
        view.setScrollValue(0.5f);
        ASSERT_EQ(view.visibleRegion()->index(), 250000);
        view.setPointOfInterest(c.frame);
        const double fraction = view.pointOfInterestOffset();
        view.setZoomLevel(c.zoom);
        const auto v = view.visibleRegion();
        // The scroll position is a float: the span may start a frame off.
        EXPECT_NEAR(double(c.frame - v->index()) / double(v->length()), fraction, 2.0 / double(v->length()))
            << c.frame;
    }
    // Past the end the position stops at 1.
    view.setZoomLevel(0.5f);
    // The visible span ends with the recording, and the point of interest is its last frame. At
    // zoom 0.2 keeping that place asks for a start just beyond 200000, the furthest possible one,
    // so the scroll value is held at 1.
    view.setScrollValue(1);
    view.setPointOfInterest(999999);
    view.setZoomLevel(0.2f);
    EXPECT_EQ(view.scrollValue(), 1.0f);
}

TEST_F(ZoomTest, LineAndPageSteps)
{
    view.setZoomLevel(0.5f);
    view.setScrollValue(0.5f);
    // Set so that the next step can be seen to drop it.
    view.setPointOfInterest(400000);
    OVLAudioEditorScroller *s = view.horizontalScroller();
    // A page moves the scroll value by the visible share, 0.5 here, and a line by a fiftieth of
    // that, 0.01.
    view.scrollLineRight(s);
    EXPECT_NEAR(view.scrollValue(), 0.51, 1e-6) << "a fiftieth of the visible half";
    // Scrolling by hand gives up the point of interest, which then reads -1.
    EXPECT_EQ(view.pointOfInterest(), -1);
    view.scrollPageLeft(s);
    EXPECT_NEAR(view.scrollValue(), 0.01, 1e-6);
    // 0.01 - 0.5 would be negative and stops at 0, where a further line left changes nothing.
    view.scrollPageLeft(s);
    EXPECT_EQ(view.scrollValue(), 0.0f);
    view.scrollLineLeft(s);
    EXPECT_EQ(view.scrollValue(), 0.0f);
    // Goes from 0 to 0.5 to 1; the third page has nowhere left to go.
    for (int i = 0; i < 3; ++i)
        view.scrollPageRight(s);
    EXPECT_EQ(view.scrollValue(), 1.0f);

    // The scroller's own messages reach the view: a page press pages and ends as the action.
    view.setScrollValue(0);
    const int changes = counter.changes;
    // A known size puts x 250 to the right of the knob, which fills about half the track from the
    // left at scroll 0.
    s->resize(300, 15);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(250, 7), s->mapToGlobal(QPointF(250, 7)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(s, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(250, 7), s->mapToGlobal(QPointF(250, 7)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(s, &release);
    EXPECT_NEAR(view.scrollValue(), 0.5, 1e-6);
    EXPECT_GT(counter.changes, changes);

    // Dragging the knob shows the time range and stops caching until the release.
    const QPointF knob = s->rectForPart(OVLAudioEditorScroller::Knob).center();
    QMouseEvent grab(QEvent::MouseButtonPress, knob, s->mapToGlobal(knob), Qt::LeftButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(s, &grab);
    EXPECT_TRUE(view.showsTimeRange());
    EXPECT_FALSE(view.cachesDrawing());
    QMouseEvent drop(QEvent::MouseButtonRelease, knob, s->mapToGlobal(knob), Qt::LeftButton, Qt::NoButton,
                     Qt::NoModifier);
    // The release must undo both effects of the press; otherwise the time range would stay on
    // screen and drawing would go on uncached.
    QApplication::sendEvent(s, &drop);
    EXPECT_FALSE(view.showsTimeRange());
    EXPECT_TRUE(view.cachesDrawing());
}

} // namespace
