/*
 * Checks how the view maps frames between the model's absolute timeline and the relative one
 * without removed regions, and how selection and playback location take part in undo. The fixture
 * binds one view to a silent stub model with its own undo manager; the tests change regions,
 * selection or location and read the result back. Region ends are inclusive, so 100 to 199 is 100
 * frames.
 */
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioRegion.h"
#include "UndoManager.h"

#include "CoreAudioTypes.h"

#include <gtest/gtest.h>

namespace {

// A silent source of a million frames; only its edit model matters here.
class StubSource : public OVLAudioEditor {
public:
    // The comma operator sets the frame count to 0 and then returns 0, so a read succeeds with no
    // data.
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
    OVLAudioRegion::Ptr absoluteTotalRegion() const override { return OVLAudioRegion::regionAtIndexWithLength(0, 1000000); }
    OVLAudioRegion::Ptr totalRegionVisible(bool) const override { return absoluteTotalRegion(); }
    int64_t totalLengthVisible(bool) const override { return 1000000; }
    void setReadLocation(int64_t frame) override { mCurReadLocation = frame; }
    Markers visibleMarkers() const override { return {}; }
};

using Span = std::pair<int64_t, int64_t>;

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
        // Set before the view binds, because setAudioEditor looks up the model's undo manager to
        // observe it.
        model->setUndoManager(undo);
        view.setAudioEditor(model);
    }
    Span extent(const OVLAudioRegion::Ptr &r) { return {r->index(), r->end()}; }

    std::shared_ptr<plat::UndoManager> undo = std::make_shared<plat::UndoManager>();
    std::shared_ptr<StubSource> model = std::make_shared<StubSource>();
    // Declared last and therefore destroyed first, while the fixture still holds the model and the
    // undo manager that the view's destructor uses.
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
    // With 100 frames hidden, relative 99 is the last frame before the gap and relative 100 the
    // first after it, absolute 200.
    for (auto [rel, abs] : {Index{50, 50}, {99, 99}, {100, 200}, {150, 250}}) {
        EXPECT_EQ(view.absoluteIndexWithRelativeIndex(rel, true), abs) << rel;
        EXPECT_EQ(view.absoluteIndexWithRelativeIndex(rel, false), abs) << rel;
    }
    // A hidden frame has no relative place of its own and maps to the last one before the gap, so
    // 100 and 150 both give 99.
    for (auto [abs, rel] : {Index{50, 50}, {150, 99}, {100, 99}, {250, 150}})
        EXPECT_EQ(view.relativeIndexWithAbsoluteIndex(abs), rel) << abs;
    // The 20 relative frames 90 to 109 straddle the gap and cover 120 absolute ones; the next
    // check maps them back.
    EXPECT_EQ(extent(view.absoluteRegionWithRelativeRegion(*region(90, 109))), Span(90, 209));
    EXPECT_EQ(extent(view.relativeRegionWithAbsoluteRegion(*region(90, 209))), Span(90, 109));
    EXPECT_EQ(extent(view.relativeRegionWithAbsoluteRegion(*region(300, 399))), Span(200, 299));
    // A span holding only the start of the hidden region ends where the region begins.
    EXPECT_EQ(extent(view.relativeRegionWithAbsoluteRegion(*region(50, 149))), Span(50, 99));

    // Disclosed, it takes room on the view's timeline but not on the edited one.
    hidden->setVisible(true);
    // The flag chooses the timeline: true counts the disclosed region's frames, so 100 stays 100,
    // while false passes over them and gives 200.
    EXPECT_EQ(view.absoluteIndexWithRelativeIndex(100, true), 100);
    EXPECT_EQ(view.absoluteIndexWithRelativeIndex(100, false), 200);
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
    // The step is put in by hand, since ordinary changes register none. Undoing it clears the
    // selection, and that change registers the redo step that brings the region from 1 to 2 back.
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
    // The model keeps the absolute frame 500, while the point of interest is relative: 500 less
    // the 100 removed frames before it. Frame 50 lies before the gap, so both agree there.
    EXPECT_EQ(view.pointOfInterest(), 400);
    view.setPlaybackLocation(50);
    ASSERT_TRUE(undo->undo());
    EXPECT_EQ(model->playbackLocation(), 500);
    ASSERT_TRUE(undo->redo());
    EXPECT_EQ(model->playbackLocation(), 50);
    EXPECT_EQ(view.pointOfInterest(), 50);
}

TEST_F(TimelineTest, UndoStepsGoWithTheView)
{
    // A second view shares the model and its undo manager. Its step to 700 is the only one
    // registered, so an empty undo stack afterwards shows that the destructor took it away.
    auto other = std::make_unique<OVLAudioEditorView>();
    other->setAudioEditor(model);
    other->setPlaybackLocation(700);
    other.reset();
    EXPECT_FALSE(undo->canUndo());
}

} // namespace
