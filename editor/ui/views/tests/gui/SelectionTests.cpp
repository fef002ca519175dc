/*
 * Drives an editor view with synthetic mouse and key events and checks what each gesture leaves
 * behind in the selection, the model's skipped regions, the playback location and the undo stack.
 * Regions are compared as pairs of first and last frame; the list starts with two entries, the
 * head and tail end regions, and an edit either inserts a region between them or widens them.
 * Expected frames are mostly mapped back from the pointer's x, so they hold at whatever scale the
 * view has. Several tests undo their edits to return to the starting list before the next step.
 */
#include "InteractionFixture.h"

#include <QCursor>
#include <QSignalSpy>

using namespace interaction;

namespace {

using Selection = Interaction;

TEST_F(Selection, DragAndBackspaceRemoveTheSpanAsOneUndoStep)
{
    // Half of 1.0 s at 44100 frames per second gives the 22050 frames expected of each fade below.
    defaults().setValue("DefaultFadeDuration", 1.0);
    const auto before = extents();
    ASSERT_EQ(before.size(), 2u);
    const QPointF from = at(xOf(100000)), to = at(xOf(200000));
    dragFromTo(from, to);
    // The frames come from the pointer positions, since a point on screen spans many frames and
    // need not hit 100000 exactly. They are taken before the delete, which shortens the timeline
    // that x is mapped onto.
    const int64_t r0 = view.relativeLocationFromX(from.x(), 0), r1 = view.relativeLocationFromX(to.x(), 0);
    ASSERT_TRUE(view.isSelected());
    EXPECT_EQ(view.selectedRegion()->index(), r0);
    EXPECT_EQ(view.selectedRegion()->end(), r1);
    EXPECT_EQ(model->playbackLocation(), r0) << "playback goes to the selection's start";
    EXPECT_FALSE(undo->canUndo()) << "a selection alone is nothing to undo";

    key(Qt::Key_Delete);
    EXPECT_EQ(extents(), before) << "forward delete does nothing";
    key(Qt::Key_Backspace);
    const auto &list = model->skippedRegions();
    ASSERT_EQ(list.size(), 3u);
    // The new region sorts between the head and the tail, hence index 1.
    EXPECT_EQ(extents()[1], Extent(r0, r1));
    EXPECT_EQ(list[1]->fadeLength(), 22050) << "each edge fade lasts half the default duration";
    EXPECT_FALSE(list[1]->visible());
    EXPECT_FALSE(view.isSelected());
    EXPECT_FALSE(view.isAnimatingRegions());
    for (const auto &r : list)
        EXPECT_FALSE(std::dynamic_pointer_cast<OVLAudioEditorViewRegion>(r)->isConsumer());

    // One undo has to restore both the region list and the selection; a second step left over
    // would show in canUndo() below.
    ASSERT_TRUE(undo->undo());
    EXPECT_EQ(extents(), before);
    EXPECT_TRUE(view.isSelected()) << "undo brings the selection back";
    EXPECT_FALSE(undo->canUndo()) << "the delete was one group";
    ASSERT_TRUE(undo->redo());
    EXPECT_EQ(extents().size(), 3u);
}

// The document binds the view while the model's undo manager is put aside and gives it back
// afterwards: undo and redo still bring the view and its delegate (the readouts) along.
TEST_F(Selection, UndoAndRedoReachTheDelegateWhenTheManagerCameAfterTheView)
{
    struct Heard : OVLAudioEditorViewDelegate {
        int regions = 0;
        void editorViewDidUpdateRegions(OVLAudioEditorView *, const std::vector<std::shared_ptr<OVLAudioRegion>> &) override
        {
            ++regions;
        }
    } heard;
    auto later = QVFileEditor::initWithPath(toneFile());
    ASSERT_TRUE(later && !later->isLoading());
    later->setAudioRegionClass(OVLAudioEditorViewRegion::factory());
    view.setAudioEditor(later);
    later->setUndoManager(undo);
    view.setDelegate(&heard);
    const auto before = later->skippedRegions().size();
    view.setSelectedRegion(OVLAudioRegion::regionAtIndex(100000, 200000));
    view.deleteSelection();
    ASSERT_EQ(later->skippedRegions().size(), before + 1);
    // Reset so that the count covers the undo alone and not the calls made while selecting and
    // deleting.
    heard.regions = 0;
    ASSERT_TRUE(undo->undo());
    EXPECT_EQ(later->skippedRegions().size(), before);
    EXPECT_GT(heard.regions, 0) << "the undo reached the delegate";
    heard.regions = 0;
    ASSERT_TRUE(undo->redo());
    EXPECT_GT(heard.regions, 0) << "the redo reached the delegate";

    // Another manager's steps are not the view's.
    plat::UndoManager other;
    // An empty step is enough: if the view listened to any undo manager at all, undoing it would
    // raise the count.
    other.registerUndo([] {}, &other);
    heard.regions = 0;
    other.undo();
    EXPECT_EQ(heard.regions, 0);
    // The delegate is a local of this test while the view belongs to the fixture and outlives it,
    // so it is detached here.
    view.setDelegate(nullptr);
    later->stopPlayback();
}

TEST_F(Selection, SpansAtTheEndsMergeWithTheEndRegionOrAreLeftAlone)
{
    const auto before = extents();
    // These are the last frame of the head region and the first frame of the tail region, so head
    // + 1 and tail - 1 are the outermost frames not yet skipped.
    const int64_t head = before.front().second, tail = before.back().first;
    // Being adjacent is enough to merge: a span from head + 1 to 50000 turns the head into {0,
    // 50000} and the list keeps two entries. A span that reaches into both end regions would leave
    // nothing to hear and changes nothing.
    struct Case {
        const char *what;
        int64_t from, to;
        std::vector<Extent> after;
    } cases[] = {
        {"touching the head merges with it", head + 1, 50000, {{0, 50000}, before.back()}},
        {"touching the tail merges with it", 400000, tail - 1, {before.front(), {400000, before.back().second}}},
        {"from head to tail is left", 0, tail, before},
    };
    for (const auto &c : cases) {
        view.setSelectedRegion(OVLAudioRegion::regionAtIndex(c.from, c.to));
        view.deleteSelection();
        EXPECT_EQ(extents(), c.after) << c.what;
        // Undoes however many steps the case registered, which is none for the span that is left
        // alone, so the next case starts from the same regions.
        while (undo->canUndo())
            undo->undo();
        EXPECT_EQ(extents(), before) << c.what;
    }
    // Inside the tail end region (a frame long) there is nothing to remove.
    view.setSelectedRegion(OVLAudioRegion::regionAtIndex(tail, tail));
    view.silenceSelection();
    EXPECT_EQ(extents(), before);
}

TEST_F(Selection, SilenceAndCropThroughTheView)
{
    // Half of 0.5 s is 0.25 s, or 11025 frames at 44100 frames per second.
    defaults().setValue("DefaultFadeDuration", 0.5);
    select(100000, 150000);
    const auto s = view.selectedRegion();
    ASSERT_TRUE(s);
    view.silenceSelection();
    ASSERT_EQ(extents().size(), 3u);
    const auto quiet = model->skippedRegions()[1];
    EXPECT_EQ(extents()[1], Extent(s->index(), s->end()));
    EXPECT_EQ(quiet->type(), OVLAudioRegion::kTypeSilenced);
    EXPECT_EQ(quiet->fadeLength(), 11025);
    // The fade parameter is the gain kept inside a silenced region; 0 means complete silence.
    EXPECT_FLOAT_EQ(quiet->fadeParameter(), 0.0f);
    // Back to two regions, so that the crop is measured against the end regions alone.
    undo->undo();
    EXPECT_EQ(extents().size(), 2u);

    select(200000, 300000);
    // Kept in a variable because the crop clears the view's selection.
    const auto c = view.selectedRegion();
    view.cropSelection();
    ASSERT_EQ(extents().size(), 2u);
    // Cropping removes what lies outside the selection by widening the end regions up to the
    // frames next to it, so the count stays at two.
    EXPECT_EQ(extents().front().second, c->index() - 1);
    EXPECT_EQ(extents().back().first, c->end() + 1);
    EXPECT_FALSE(view.isSelected());
    undo->undo();
    EXPECT_EQ(view.selectedRegion()->index(), c->index());
}

TEST_F(Selection, AReleaseWithinOnePointIsAClick)
{
    // Movements of 0 and 1 points count as a click and 2 points as a drag, which pins the limit
    // from both sides.
    for (double dx : {0.0, 1.0, 2.0}) {
        // A selection and a playback location of 0 are set up first so that a click has something
        // to clear and something to move.
        view.setSelectedRegion(OVLAudioRegion::regionAtIndex(1000, 2000));
        model->setPlaybackLocation(0);
        const QPointF down = at(300.5);
        press(down);
        drag(QPointF(down.x() + dx, down.y()));
        release(QPointF(down.x() + dx, down.y()));
        const int64_t r = view.relativeLocationFromX(down.x(), 0);
        if (dx <= 1) {
            EXPECT_EQ(model->playbackLocation(), r) << dx;
            EXPECT_FALSE(view.isSelected()) << "a plain click clears the selection";
            EXPECT_EQ(view.pointOfInterest(), r);
        } else {
            EXPECT_TRUE(view.isSelected()) << "a drag of two points selects";
            EXPECT_EQ(view.selectedRegion()->index(), r);
        }
    }
    // Shift keeps the selection and still moves playback.
    view.setSelectedRegion(OVLAudioRegion::regionAtIndex(1000, 2000));
    press(at(500), Qt::ShiftModifier);
    release(at(500), Qt::ShiftModifier);
    EXPECT_EQ(model->playbackLocation(), view.relativeLocationFromX(500, 0));
    ASSERT_TRUE(view.isSelected());
}

TEST_F(Selection, ShiftDragMovesTheNearerEdge)
{
    view.setSelectedRegion(OVLAudioRegion::regionAtIndex(100000, 200000));
    // The press only picks the edge: 190000 is 10000 frames from the end and 90000 from the start,
    // so the end moves. The edge then lands under the pointer, at about 250000, and is not shifted
    // by the length of the drag, which would give 260000.
    dragFromTo(at(xOf(190000)), at(xOf(250000)), Qt::ShiftModifier);
    EXPECT_EQ(view.selectedRegion()->index(), 100000);
    EXPECT_EQ(view.selectedRegion()->end(), view.relativeLocationFromX(xOf(250000), 0));
    // Now 110000 is nearer to the start, so that edge moves left while the button is held.
    dragFromTo(at(xOf(110000)), at(xOf(50000)), Qt::ShiftModifier);
    EXPECT_EQ(view.selectedRegion()->index(), view.relativeLocationFromX(xOf(50000), 0));
    view.setSelectedRegion(nullptr);
    dragFromTo(at(xOf(110000)), at(xOf(50000)), Qt::ShiftModifier);
    EXPECT_FALSE(view.isSelected()) << "Shift without a selection selects nothing";
}

TEST_F(Selection, PressesThatMustDoNothing)
{
    // While the peak pass runs.
    view.updateHighLevelSamplesWithDelegate(nullptr);
    ASSERT_TRUE(view.highLevelUpdateTimer());
    select(1000, 50000);
    EXPECT_FALSE(view.isSelected());
    view.cancelHighLevelSamplesUpdate();
    // Waits for the pass to wind down; otherwise the later checks could succeed merely because the
    // view still ignores input.
    ASSERT_TRUE(plat::test::runUntil([&] { return !view.highLevelUpdateTimer() || !view.isLoading(); }));

    // Without a model, and on an empty region list.
    OVLAudioEditorView bare;
    bare.resize(400, 100);
    for (auto type : {QEvent::MouseButtonPress, QEvent::MouseMove, QEvent::MouseButtonRelease}) {
        QMouseEvent e(type, QPointF(50, 50), QPointF(50, 50), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&bare, &e);
    }
    QKeyEvent backspace(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(&bare, &backspace);
    bare.cropSelection();
    bare.silenceSelection();
    bare.insertMarkAtCursorLocation();
    // Even the end regions are gone now, so a handler that takes the first or last region finds
    // none.
    model->setSkippedRegions({});
    select(1000, 50000);
    press(at(300), Qt::ShiftModifier);
    release(at(300));
    key(Qt::Key_Backspace);
    key(Qt::Key_End);
    key(Qt::Key_Home);
    mouse(QEvent::MouseButtonPress, at(300), {}, Qt::RightButton);
    EXPECT_EQ(model->playbackLocation(), 0);
    // A double click on empty waveform does nothing else.
    view.setSelectedRegion(nullptr);
    doubleClick(at(400));
    EXPECT_TRUE(view.editMode().isEmpty());
    EXPECT_FALSE(view.markerNameField());
}

TEST_F(Selection, DraggingPastTheLeftEdgeScrollsALinePerTick)
{
    // Zoom 0.9 shows a tenth of the recording, and scroll 0.5 leaves room to scroll left for
    // several ticks.
    view.setZoomLevel(0.9f);
    view.setScrollValue(0.5f);
    const QRectF w = wave();
    const QPointF inside = at(w.center().x());
    const QPointF outside(w.x() - 20, inside.y());
    press(inside);
    // A timer tick carries no pointer position, so the real cursor is put where the drag event
    // says it is. The y is flipped because the test's points count from the bottom and Qt's from
    // the top.
    QCursor::setPos(view.mapToGlobal(QPoint(int(outside.x()), int(view.height() - outside.y()))));
    const float start = view.scrollValue();
    drag(outside);
    const float afterDrag = view.scrollValue();
    // The first step is measured and then serves as the yardstick for the ticks, so the test needs
    // no formula for a line.
    const float line = start - afterDrag;
    ASSERT_GT(line, 0.0f) << "the drag itself scrolls one line";
    ASSERT_TRUE(view.dragTimer());
    // The pointer maps to the visible region's first frame.
    EXPECT_EQ(view.relativeLocationFromX(outside.x(), 0), view.visibleRegion()->index());

    std::vector<float> values;
    // Qt runs slots in the order they were connected, so the view has already scrolled for this
    // tick when the value is recorded.
    QObject::connect(const_cast<QTimer *>(view.dragTimer()), &QTimer::timeout, &view,
                     [&] { values.push_back(view.scrollValue()); });
    ASSERT_TRUE(plat::test::runUntil([&] { return values.size() >= 4; }));
    float previous = afterDrag;
    for (float v : values) {
        EXPECT_NEAR(previous - v, line, 1e-5) << "one line per tick";
        previous = v;
    }
    release(outside);
    EXPECT_FALSE(view.dragTimer());

    // Near the start the pointer never maps below 0.
    view.setScrollValue(0);
    EXPECT_EQ(view.relativeLocationFromX(outside.x(), 0), 0);
    EXPECT_EQ(view.relativeLocationFromX(w.x() - 1e9, -1e9f), 0);
}

} // namespace

namespace {

struct PlayCounter : OVLAudioEditorViewDelegate {
    int plays = 0, edits = 0, durations = 0;
    void play(OVLAudioEditorView *) override { ++plays; }
    void editorViewDidEditSamples(OVLAudioEditorView *) override { ++edits; }
    void durationChanged(OVLAudioEditorView *) override { ++durations; }
};

TEST_F(Selection, KeysPlayScrollAndJump)
{
    PlayCounter delegate;
    view.setDelegate(&delegate);
    view.setZoomLevel(0.9f);
    view.setScrollValue(0.5f);
    key(Qt::Key_Space, {}, " ");
    EXPECT_EQ(delegate.plays, 1);

    struct Step {
        int key;
        const char *what;
        int direction; // of the scroll value
    } steps[] = {{Qt::Key_Up, "up does nothing", 0},
                 {Qt::Key_Down, "down does nothing", 0},
                 {Qt::Key_Left, "left scrolls a line back", -1},
                 {Qt::Key_Right, "right scrolls a line on", +1}};
    for (const auto &s : steps) {
        const float before = view.scrollValue();
        key(s.key);
        const float after = view.scrollValue();
        // The difference of the two comparisons is the sign of the movement: 1 - 0 for a rise, 0 -
        // 1 for a fall and 0 for no change.
        EXPECT_EQ((after > before) - (after < before), s.direction) << s.what;
    }
    // Starts away from both ends so that either jump is visible.
    model->setPlaybackLocation(500000);
    key(Qt::Key_Home);
    EXPECT_EQ(model->playbackLocation(), model->skippedRegions().front()->end() + 1) << "the first frame heard";
    EXPECT_EQ(view.scrollValue(), 0.0f);
    key(Qt::Key_End);
    // End goes to the recording's last frame, even though the tail region covers it, while Home
    // steps past the head region.
    EXPECT_EQ(model->playbackLocation(), model->absoluteTotalRegion()->end());
    EXPECT_EQ(view.scrollValue(), 1.0f);

    // A delete tells the delegate of the edit and of the new duration.
    view.setSelectedRegion(OVLAudioRegion::regionAtIndex(100000, 200000));
    key(Qt::Key_Backspace);
    // A delete counts as exactly one edit, but the duration may be announced more than once on the
    // way.
    EXPECT_EQ(delegate.edits, 1);
    EXPECT_GE(delegate.durations, 1);
    view.setDelegate(nullptr);
}

} // namespace
