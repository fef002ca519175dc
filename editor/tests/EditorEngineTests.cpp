/*
 * Tests the edit model of the audio editor on frame numbers alone, with no sound behind it. A
 * small editor of fixed length takes lists of cut and silenced regions, and the tests check how
 * frames map between the source and what plays, which regions and markers belong to a span, and
 * how edits undo and redo. Many checks compare shared pointers, so they ask for the very same
 * object and not merely an equal one.
 */
#include "ModelOnlyEditor.h"
#include "UndoManager.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using R = OVLAudioRegion;

// An engine over a source of 1000 frames whose reader is not needed by the edit model.
class TestEditor : public ModelOnlyEditor {
public:
    explicit TestEditor(int64_t frames = 1000) : mFrames(frames) {}
    OVLAudioRegion::Ptr absoluteTotalRegion() const override { return R::regionAtIndexWithLength(0, mFrames); }
    int64_t totalSampleCount() const override { return mFrames; }
    // Replaces the real stop with a counter, so a test can see that an edit halts playback.
    void stop() override { ++stops; }
    int stops = 0;

private:
    int64_t mFrames;
};

// The end is inclusive: region(100, 199) covers 100 frames.
R::Ptr region(int64_t index, int64_t end, uint32_t type = R::kTypeRemoved)
{
    auto r = R::regionAtIndex(index, end);
    r->setType(type);
    return r;
}

// Gives pairs of index and length, not index and end, so region(10, 19) appears as {10, 10}.
std::vector<std::pair<int64_t, int64_t>> extents(const OVLAudioEditor::Regions &list)
{
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto &r : list)
        out.emplace_back(r->index(), r->length());
    return out;
}

QVariantMap replacing(const auto &me, const auto &with)
{
    // The variants hold copies of the shared pointers, so the engine still receives the caller's
    // own object and can tell it from an equal one.
    return {{"ReplaceMe", QVariant::fromValue(me)}, {"ReplaceWith", QVariant::fromValue(with)}};
}

} // namespace

TEST(AudioEditorEngine, MapsBothWaysAroundRemovedRegions)
{
    TestEditor e;
    // Cuts of 100 and 50 frames with a silence between them. Silenced frames still play, so only
    // the cuts shift the mapping.
    e.setSkippedRegions({region(100, 199), region(250, 259, R::kTypeSilenced), region(300, 349)});
    // Relative 200 is 100 frames on from the end of the first cut, which gives 300; that frame is
    // cut as well, so the answer moves on to 350.
    const std::pair<int64_t, int64_t> toAbsolute[] = {{99, 99}, {100, 200}, {150, 250}, {199, 299}, {200, 350}, {0, 0}};
    for (const auto &[rel, abs] : toAbsolute)
        EXPECT_EQ(e.absoluteIndexWithRelativeIndex(rel), abs) << rel;
    // A frame inside a cut maps to where the cut sits: 320 lies in the second one, which begins at
    // 300, and 300 less the 100 frames removed before it is 200.
    const std::pair<int64_t, int64_t> toRelative[] = {{150, 100}, {200, 100}, {250, 150}, {320, 200}, {400, 250}, {99, 99}, {100, 100}};
    for (const auto &[abs, rel] : toRelative)
        EXPECT_EQ(e.relativeIndexWithAbsoluteIndex(abs), rel) << abs;

    struct Span {
        int64_t index, end, relIndex, relLength;
    };
    // The first span has 350 frames, of which 150 are cut, so 200 play. The second keeps 50 to 99
    // and 200 to 299, which makes 150.
    const Span spans[] = {
        {50, 399, 50, 200},
        // Ending inside a cut: only the frames before it play.
        {50, 320, 50, 150},
        // Starting inside a cut: the span starts at the cut.
        {150, 399, 100, 150},
        {150, 199, 100, 0},
        {-20, 99, 0, 100},
        {900, 5000, 750, 100}, // clipped to the source's last frame
        {999, 999, 849, 1},
    };
    for (const Span &s : spans) {
        const auto rel = e.relativeRegionWithAbsoluteRegion(*R::regionAtIndex(s.index, s.end));
        EXPECT_EQ(rel->index(), s.relIndex) << s.index << "..." << s.end;
        EXPECT_EQ(rel->length(), s.relLength) << s.index << "..." << s.end;
        EXPECT_EQ(e.playbackLengthWithAbsoluteRegion(*R::regionAtIndex(s.index, s.end)), s.relLength);
    }
}

// Random non-overlapping cut lists: the relative span is always as long as it plays, and every
// kept frame maps back to itself.
TEST(AudioEditorEngine, RelativeSpansAreAsLongAsTheyPlay)
{
    // The fixed seed gives the same lists on every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 300; ++round) {
        TestEditor e(2000);
        OVLAudioEditor::Regions list;
        std::vector<bool> removed(2000, false);
        // Regions start below 1900 and are at most 80 frames long, so none reaches past frame 1978
        // of 2000. The step adds at least one frame, so neighbours never touch.
        for (int64_t at = int64_t(rng() % 50); at < 1900; at += 1 + int64_t(rng() % 200)) {
            const int64_t len = 1 + int64_t(rng() % 80);
            const uint32_t type = rng() % 4 == 0 ? R::kTypeSilenced : R::kTypeRemoved;
            list.push_back(region(at, at + len - 1, type));
            // The type is part of the loop condition: a silence marks nothing as removed, because
            // it still plays.
            for (int64_t f = at; f < at + len && type == R::kTypeRemoved; ++f)
                removed[size_t(f)] = true;
            at += len;
        }
        e.setSkippedRegions(list);
        int64_t a = int64_t(rng() % 2000), b = int64_t(rng() % 2000);
        if (a > b)
            std::swap(a, b);
        const auto span = R::regionAtIndex(a, b);
        // Counted frame by frame as an answer that owes nothing to the engine's own arithmetic.
        int64_t plays = 0;
        for (int64_t f = a; f <= b; ++f)
            plays += removed[size_t(f)] ? 0 : 1;
        const auto rel = e.relativeRegionWithAbsoluteRegion(*span);
        ASSERT_EQ(e.playbackLengthWithAbsoluteRegion(*span), plays) << a << "..." << b;
        ASSERT_EQ(rel->length(), plays) << a << "..." << b;
        int64_t first = a;
        while (first <= b && removed[size_t(first)])
            ++first;
        // A span that lies wholly inside a cut has no kept frame to map, so only its length of 0
        // is checked.
        if (first <= b) {
            ASSERT_EQ(e.absoluteIndexWithRelativeIndex(rel->index()), first);
            ASSERT_EQ(e.relativeIndexWithAbsoluteIndex(first), rel->index());
        }
    }
}

TEST(AudioEditorEngine, MarkersAndRegionsOfARegion)
{
    TestEditor e;
    e.setSkippedRegions({region(0, 99), region(400, 449, R::kTypeSilenced)});
    // The fade runs on past the cut, over frames 100 to 149.
    e.skippedRegions()[0]->setFadeLength(50);
    e.setMarkers({OVLAudioMarker::markerWithName("a", 150), OVLAudioMarker::markerWithName("b", 50),
                  OVLAudioMarker::markerWithName("c", 300)});
    const auto span = R::regionAtIndex(120, 300);
    // Both ends of the span belong to it, so the marker at 300 counts while the one at 50 does
    // not.
    const auto in = e.markersInRegion(*span);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0], e.markers()[0]);
    // Offsets from the region's index, as the edits beside them.
    const auto rel = e.markersInAndRelativeToRegion(*span);
    ASSERT_EQ(rel.size(), 2u);
    EXPECT_EQ(rel[0]->location(), 30);
    EXPECT_EQ(rel[1]->location(), 180);
    EXPECT_EQ(rel[1]->name(), "c");
    EXPECT_EQ(e.sortedMarkers()[0]->name(), "b");

    // A type of -1 asks for all types. Both regions are returned here although the silence starts
    // at 400 and the span ends at 300; the relative form below gives only the one that reaches
    // into the span.
    EXPECT_EQ(e.regionsOfType(-1, *span).size(), 2u);
    EXPECT_EQ(e.regionsOfType(1, *span).size(), 1u);
    // The removed region's right fade reaches 30 frames into the span.
    const auto cut = e.regionsOfTypeRelativeToRegion(-1, *span);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0]->index(), 0);
    EXPECT_EQ(cut[0]->length(), 0);
    // The fade ends at frame 149 and the span starts at 120, so 30 of its 50 frames remain, on a
    // region with no length of its own.
    EXPECT_EQ(cut[0]->fadeLength(), 30);
    TestEditor empty(0);
    EXPECT_EQ(empty.playbackLengthWithAbsoluteRegion(*span), 0);
    EXPECT_EQ(empty.relativeRegionWithAbsoluteRegion(*span)->length(), 0);
    const auto silenced = e.regionsOfTypeRelativeToRegion(1, *R::regionAtIndex(420, 999));
    ASSERT_EQ(silenced.size(), 1u);
    EXPECT_EQ(silenced[0]->index(), 0);
    // The silence runs from 400 to 449 and the span starts at 420, which leaves 30 frames at
    // offset 0.
    EXPECT_EQ(silenced[0]->length(), 30);
    EXPECT_EQ(silenced[0]->type(), R::kTypeSilenced);
}

TEST(AudioEditorEngine, EveryEditUndoesAndRedoesExactly)
{
    auto undo = std::make_shared<plat::UndoManager>();
    TestEditor e;
    e.setUndoManager(undo);
    e.setSkippedRegions({region(0, 9), region(100, 199), region(500, 599)});
    const auto before = extents(e.skippedRegions());

    // Swaps the whole list for the one given and registers the swap back, so undo returns all
    // three regions at once.
    e.undoSkippedRegions({region(10, 19)});
    EXPECT_EQ(extents(e.skippedRegions()), (decltype(before){{10, 10}}));
    ASSERT_TRUE(undo->undo());
    EXPECT_EQ(extents(e.skippedRegions()), before);
    ASSERT_TRUE(undo->redo());
    EXPECT_EQ(extents(e.skippedRegions()), (decltype(before){{10, 10}}));
    ASSERT_TRUE(undo->undo());

    // Replacement in place, not re-sorted; undo puts the old region back at its position.
    auto old = e.skippedRegions()[1];
    // The region to replace is a new object with the same extent, so it is found by equality. Undo
    // must still bring back the original object, which the pointer check below asks for.
    e.replaceRegionWithRegion(replacing(region(100, 199), region(700, 710)));
    EXPECT_EQ(extents(e.skippedRegions()), (decltype(before){{0, 10}, {700, 11}, {500, 100}}));
    ASSERT_TRUE(undo->undo());
    EXPECT_EQ(e.skippedRegions()[1], old);
    ASSERT_TRUE(undo->redo());
    EXPECT_EQ(e.skippedRegions()[1]->index(), 700);
    // Neither call that follows can replace anything: no region spans 1 to 2, and the second names
    // no replacement.
    const int stops = e.stops;
    e.replaceRegionWithRegion(replacing(region(1, 2), region(3, 4)));
    e.replaceRegionWithRegion({{"ReplaceMe", QVariant::fromValue(region(0, 9))}});
    EXPECT_EQ(e.stops, stops + 2); // playback stops even when nothing is replaced
    EXPECT_EQ(e.skippedRegions()[0]->index(), 0);

    // Markers: a second marker at an occupied frame is refused and registers nothing.
    undo->removeAllActions();
    const auto a = e.markLocation(500);
    EXPECT_EQ(a->name(), "New Marker");
    e.addMarker(OVLAudioMarker::markerWithName("B", 500));
    EXPECT_EQ(e.markers().size(), 1u);
    ASSERT_TRUE(undo->undo());
    EXPECT_TRUE(e.markers().empty());
    // One undo took back the first marker and nothing is left, which shows that the refused one
    // registered no action.
    EXPECT_FALSE(undo->canUndo());
    ASSERT_TRUE(undo->redo());
    ASSERT_EQ(e.markers().size(), 1u);

    // Two markers may share a frame (a drag can put one there): each is its own marker. Removing
    // one leaves the other, and undo puts that very marker back where it was.
    const auto first = e.markers()[0];
    const auto b = OVLAudioMarker::markerWithName("B", 500);
    // Written straight into the list, because addMarker would refuse a second marker at frame 500.
    e.markers().push_back(b);
    undo->removeAllActions();
    e.removeMarker(first);
    ASSERT_EQ(e.markers(), OVLAudioEditor::Markers{b});
    e.removeMarker(b);
    EXPECT_TRUE(e.markers().empty());
    ASSERT_TRUE(undo->undo());
    ASSERT_TRUE(undo->undo());
    EXPECT_EQ(e.markers(), (OVLAudioEditor::Markers{first, b}));
    ASSERT_TRUE(undo->redo());
    EXPECT_EQ(e.markers(), OVLAudioEditor::Markers{b});
    ASSERT_TRUE(undo->undo());
    // A copy stands for the first marker equal to it, and only for that one.
    e.removeMarker(OVLAudioMarker::markerWithName("given", 500));
    EXPECT_EQ(e.markers(), OVLAudioEditor::Markers{b});
    ASSERT_TRUE(undo->undo());
    EXPECT_EQ(e.markers(), (OVLAudioEditor::Markers{first, b}));
    e.bringMarkerToFront(first);
    // The front is the end of the list.
    EXPECT_EQ(e.markers(), (OVLAudioEditor::Markers{b, first}));

    // A move given the marker itself moves that one, whatever shares its frame; undo moves it back.
    const auto moved = OVLAudioMarker::markerWithName("moved", 42);
    // The other marker at 500 comes earlier in the list, so a search by equality alone would have
    // moved the wrong one.
    e.replaceMarkerWithMarker(replacing(first, moved));
    EXPECT_EQ(e.markers(), (OVLAudioEditor::Markers{b, moved}));
    ASSERT_TRUE(undo->undo());
    EXPECT_EQ(e.markers(), (OVLAudioEditor::Markers{b, first}));
    ASSERT_TRUE(undo->redo());
    EXPECT_EQ(e.markers(), (OVLAudioEditor::Markers{b, moved}));
    // Here the marker given is only a copy, so the first one at frame 500 is replaced.
    e.replaceMarkerWithMarker(replacing(OVLAudioMarker::markerWithName("", 500), OVLAudioMarker::markerWithName("c", 7)));
    EXPECT_EQ(e.markers()[0]->location(), 7);
    EXPECT_EQ(e.markers()[1], moved);
}

// The undo manager outlives the engine that registered actions with it. Those actions must go when
// the engine does, since running one later would reach a destroyed object.
TEST(AudioEditorEngine, UndoRunsNothingOfADestroyedEngine)
{
    auto undo = std::make_shared<plat::UndoManager>();
    {
        TestEditor e;
        e.setUndoManager(undo);
        e.undoSkippedRegions({region(1, 2)});
        e.markLocation(7);
        ASSERT_TRUE(undo->canUndo());
    }
    EXPECT_FALSE(undo->canUndo());
    EXPECT_FALSE(undo->undo());
}

// Giving the engine another region factory rebuilds the regions it already holds. Type, extent and
// fade carry over; the enabled and consolidate flags are set here to the opposite of what the new
// region must show, which proves that they are not copied and play no part in the equality check.
TEST(AudioEditorEngine, RegionClassChangeKeepsStoredFields)
{
    struct Tagged : R {
        // Lets a region of this class create others of its own class.
        Ptr newInstance() const override { return std::make_shared<Tagged>(); }
    };
    TestEditor e;
    auto r = region(10, 19, R::kTypeSilenced);
    r->setFadeType(R::kFadeSquare);
    r->setFadeLength(4);
    r->setVisible(true);
    r->setEnabled(false);
    r->setConsolidateWithNextRegion(true);
    e.setSkippedRegions({r});
    e.setAudioRegionClass([] { return std::make_shared<Tagged>(); });
    const auto n = e.skippedRegions()[0];
    EXPECT_TRUE(std::dynamic_pointer_cast<Tagged>(n));
    EXPECT_TRUE(n->isEqualtoRegion(*r));
    EXPECT_TRUE(n->enabled());
    EXPECT_FALSE(n->consolidateWithNextRegion());
}
