/*
 * Drags region edges, fades and the playback needle with mouse events, then checks the frames the
 * model ends up with. Tests put regions into the model first and then ask the view where their
 * handles are, because the grip points depend on the current layout. Edge and fade drags are also
 * undone to show that a whole gesture is a single step. Snapping is checked directly on bare
 * regions, without a view.
 */
#include "InteractionFixture.h"

#include <QMenu>

using namespace interaction;

namespace {

class Handles : public Interaction {
protected:
    // A silenced region of the list without fades.
    OVLAudioRegion::Ptr silence(int64_t index, int64_t end, int32_t fade = 0)
    {
        auto r = OVLAudioEditorViewRegion::regionAtIndex(index, end, OVLAudioEditorViewRegion::factory());
        r->setType(OVLAudioRegion::kTypeSilenced);
        r->setVisible(true);
        r->setShowBoth(true);
        r->setFadeLength(fade);
        // ASSERT_TRUE returns void and cannot be used in a function that returns a value, so a
        // refused region is reported but the test carries on.
        EXPECT_TRUE(model->addSkippedRegion(r));
        return r;
    }
    // Drags from one point to another in the waveform's middle height, in two moves.
    void dragLine(double fromX, double toX, Qt::KeyboardModifiers mods = {})
    {
        dragFromTo(at(fromX), at(toX), mods);
    }
    double leftEdgeX(const OVLAudioRegion &r) const { return view.edgeHandleRects(r).leftLine.center().x(); }
    double rightFadeX(const OVLAudioRegion &r) const { return view.fadeHandleRects(r).rightLine.center().x(); }
};

TEST_F(Handles, LeftEdgeStopsAfterThePreviousRegionAndCommitsOneStep)
{
    const auto prev = silence(50000, 60000);
    const auto r = silence(100000, 150000);
    // Adding regions may leave undo steps behind. With the history emptied, canUndo() turning
    // false after one undo proves that the drag made one step.
    undo->removeAllActions();
    // The target lies beyond the whole previous region, 50000 to 60000, so the edge has to stop at
    // 60000 + 1 and not jump over it.
    dragLine(leftEdgeX(*r), xOf(20000));
    EXPECT_EQ(r->index(), 60001) << "one frame after the previous region";
    EXPECT_EQ(r->end(), 150000);
    ASSERT_TRUE(undo->canUndo());
    undo->undo();
    const auto &list = model->skippedRegions();
    // The model keeps a region at the head and one at the tail besides the two added here, which
    // puts the dragged one at index 2.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[2]->index(), 100000) << "undo puts the edge back";
    EXPECT_FALSE(undo->canUndo()) << "the drag was one step";

    // Past its own end the region shrinks to nothing just after it.
    const auto r2 = list[2];
    // The region is taken from the list again after the undo, so the drag works on what the model
    // now holds.
    dragLine(leftEdgeX(*r2), xOf(300000));
    EXPECT_EQ(r2->length(), 0);
    // Ends are inclusive: 150000 - 150001 + 1 gives the length of 0.
    EXPECT_EQ(r2->index(), 150001);
}

TEST_F(Handles, FadesStopAtTheNeighboursFadeAndAtFifteenSeconds)
{
    // A fade long enough that its handle stands apart from the edge's, far enough from the head
    // region's fade (the length serves both sides).
    const auto r = silence(800000, 850000, 44100);
    const auto next = silence(1100000, 1110000, 10000);
    // The next region's fade starts at 1100000 - 10000 = 1090000, which allows 240000 frames. That
    // is under the 15 s cap of 661500, so the neighbour is what stops this drag.
    dragLine(rightFadeX(*r), xOf(1500000));
    EXPECT_EQ(r->fadeLength(), 1090000 - 850000) << "cut at the next region's fade";

    next->setFadeLength(0);
    // With the neighbour gone only the cap is left: 850000 + 661500 = 1511500, short of the target
    // at 1700000. On the left side 800000 - 661500 = 138500 still leaves room after the head.
    model->removeSkippedRegion(next);
    undo->removeAllActions();
    r->setFadeLength(44100);
    dragLine(rightFadeX(*r), xOf(1700000));
    EXPECT_EQ(r->fadeLength(), 15 * kRate) << "never longer than 15 s of frames";
    undo->undo();
    EXPECT_EQ(model->skippedRegions()[1]->fadeLength(), 44100);
}

TEST(HandleSnapping, NearerMultipleAndTiesGoUp)
{
    // The interval is 0.01 s of frames: 441 at 44100 Hz and 480 at 48000 Hz. As 441 is odd, whole
    // frames cannot tie there: 1543 goes down to 1323 and 1544 up to 1764. At 48000 Hz, 1200 lies
    // midway between 960 and 1440 and goes up.
    struct Case {
        double rate;
        int64_t value, expected;
    } cases[] = {
        {44100, 441 * 3 + 220, 441 * 3},
        {44100, 441 * 3 + 221, 441 * 4},
        {44100, 441 * 5, 441 * 5},
        {48000, 480 * 2 + 240, 480 * 3}, // a tie
        {48000, 480 * 2 + 239, 480 * 2},
    };
    for (const auto &c : cases) {
        OVLAudioRegion r(c.value, c.value + 100000);
        r.setFadeLength(int32_t(c.value));
        // The middle flag is the one for the end, which is why the end keeps its unsnapped value
        // while index and fade length move.
        OVLAudioEditorView::snapRegion(r, 0.01, c.rate, true, false, true);
        EXPECT_EQ(r.index(), c.expected) << c.value;
        EXPECT_EQ(r.fadeLength(), c.expected) << c.value;
        EXPECT_EQ(r.end(), c.value + 100000) << "the end stays";
    }
    OVLAudioRegion r(1000, 2000);
    // At a rate of 50, 0.01 s is half a frame, so there is no whole-frame grid to snap to.
    OVLAudioEditorView::snapRegion(r, 0.01, 50, true, true, true);
    EXPECT_EQ(r.index(), 1000) << "an interval under one frame changes nothing";
}

TEST_F(Handles, ShiftSnapsAndAltMovesInFineSteps)
{
    const auto r = silence(100000, 150000);
    dragLine(leftEdgeX(*r), xOf(80000) + 0.3, Qt::ShiftModifier);
    EXPECT_EQ(r->index() % 441, 0) << r->index();
    // Within a snap step and the frames of one point of the waveform.
    const double framesPerPoint = double(view.visibleRegion()->length()) / view.waveformRect().width();
    EXPECT_NEAR(double(r->index()), 80000.0, 2 * 441 + framesPerPoint);

    // Brings the sample ratio up to date before the expected step is derived from it.
    view.updateSamples();
    const double step = std::max(1.0, double(view.sampleRatio()) / 10);
    // At a step of exactly 1 the lower bound would hide whether the ratio is used at all.
    ASSERT_GT(step, 1.0);
    const int64_t before = r->index();
    const double x = leftEdgeX(*r);
    press(at(x), Qt::AltModifier);
    drag(at(x + 3), Qt::AltModifier);
    release(at(x + 3), Qt::AltModifier);
    // The fraction is dropped once, after multiplying. A step of 176.4 would move the edge 529
    // frames over 3 points, not 3 * 176 = 528.
    EXPECT_EQ(r->index(), int64_t(double(before) + step * 3)) << "3 points at " << step << " frames a point";
}

TEST_F(Handles, FadeToggleCyclesAndTheMenuShowsTheCurrentType)
{
    const auto r = silence(100000, 150000, 4410);
    // The toggle is looked up in the middle of the left fade, 4410 / 2 = 2205 frames before the
    // region starts.
    const QRectF toggle = view.fadeToggleRectAtLocation(view.relativeIndexWithAbsoluteIndex(r->index()) - r->fadeLength() / 2);
    ASSERT_FALSE(toggle.isEmpty());
    const int32_t cycle[] = {OVLAudioRegion::kFadeNone, OVLAudioRegion::kFadeLinear, OVLAudioRegion::kFadeSquare,
                             OVLAudioRegion::kFadeLogarithmic};
    // Starting from the last type makes the first click wrap round to kFadeNone.
    r->setFadeType(OVLAudioRegion::kFadeLogarithmic);
    for (int32_t expected : cycle) {
        press(toggle.center());
        EXPECT_TRUE(view.pendingPopUpMenu()) << "a held press would open the menu";
        release(toggle.center());
        EXPECT_FALSE(view.pendingPopUpMenu()) << "a quick click cancels it";
        EXPECT_EQ(r->fadeType(), expected);
    }

    mouse(QEvent::MouseButtonPress, toggle.center(), {}, Qt::RightButton);
    QMenu *menu = view.shownPopUpMenu();
    ASSERT_TRUE(menu) << "a right click opens the menu at once";
    EXPECT_TRUE(menu->isVisible());
    QAction *checked = nullptr;
    for (QAction *a : menu->actions())
        if (a->isChecked())
            checked = a;
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->data().toInt(), r->fadeType());
    // Choosing an item applies it.
    menu->actions().at(1)->trigger();
    EXPECT_EQ(r->fadeType(), menu->actions().at(1)->data().toInt());
    // Hidden so that the held press below has to show a menu itself.
    menu->hide();

    // A held press opens it after the delay.
    press(toggle.center());
    // Visibility is part of the condition because the view may still return the menu hidden above.
    // Running the event loop lets the delay elapse.
    ASSERT_TRUE(plat::test::runUntil([&] { return view.shownPopUpMenu() && view.shownPopUpMenu()->isVisible() && !view.pendingPopUpMenu(); }));
    view.shownPopUpMenu()->hide();
    release(toggle.center());
}

} // namespace

namespace {

using Needle = Interaction;

TEST_F(Needle, DragNeverLandsInASkippedRegionOrOnTheTail)
{
    // Frames 500001 to 500099 stay audible between the two regions. Without that gap, the frame
    // after the silenced region would lie in the removed one.
    auto quiet = model->silenceRegion(*OVLAudioRegion::regionAtIndex(400000, 500000));
    auto shown = model->removeRegion(*OVLAudioRegion::regionAtIndex(500100, 600000));
    // Expanded, the removed region takes up room in the view, so the needle can be dragged onto
    // it.
    shown->setVisible(true);
    ASSERT_EQ(model->skippedRegions().size(), 4u);
    const auto tail = model->skippedRegions().back();
    ASSERT_FALSE(view.playbackIndicatorRect().isNull()) << "the needle image is there";

    // An expected value of -1 means the result is worked out from the pointer position, since a
    // point spans many frames and the exact target may not be hit.
    struct Case {
        const char *what;
        int64_t target, expected;
    } cases[] = {
        {"into a silenced region: the frame after it", 450000, 500001},
        {"into an expanded removed region", 550000, 600001},
        {"onto the tail: the frame before it", kFrames - 1, tail->index() - 1},
        {"plain audio", 200000, -1},
    };
    for (const auto &c : cases) {
        // Each case starts with the needle in the same plain audio, whatever the last one left.
        model->setPlaybackLocation(100000);
        const QRectF needle = view.playbackIndicatorRect();
        const QPointF grip(needle.center().x() + 1, needle.center().y());
        press(grip);
        EXPECT_EQ(view.editMode(), "EditPlaybackLocation") << c.what;
        // Off the needle's line by a point: the needle keeps that distance and does not jump.
        const double offset = view.viewLocationFromRelativeLocation(100000) + 1 - grip.x();
        // The view adds the grip's distance back to the pointer, so it is taken off here to bring
        // the needle's line onto the target.
        const double to = xOf(c.target) - offset;
        drag(QPointF(to, grip.y()));
        release(QPointF(to, grip.y()));
        const int64_t expected =
            c.expected >= 0 ? c.expected : view.absoluteIndexWithRelativeIndex(view.relativeLocationFromX(to, float(offset)), true);
        EXPECT_EQ(model->playbackLocation(), expected) << c.what;
    }
}

TEST_F(Needle, TheNeedleWinsWhereItMeetsADisclosureTriangle)
{
    const auto cut = model->removeRegion(*OVLAudioRegion::regionAtIndex(400000, 600000));
    // The last frame before the collapsed cut puts the needle right beside the triangle.
    model->setPlaybackLocation(399999);
    const QRectF needle = view.playbackIndicatorRect();
    const QRectF triangle = view.disclosureRect(*cut);
    const QRectF both = needle.intersected(triangle);
    ASSERT_FALSE(both.isEmpty()) << "the two overlap";
    press(both.center());
    EXPECT_EQ(view.editMode(), "EditPlaybackLocation");
    // -1 means no disclosure press was recorded, so the release has nothing to toggle and the cut
    // stays collapsed.
    EXPECT_EQ(view.disclosureMouseDownIndex(), -1);
    release(both.center());
    EXPECT_FALSE(cut->visible());
}

} // namespace
