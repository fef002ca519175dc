/*
 * Drives audio markers in a live view with key and mouse events, then checks the model, the
 * selection and the undo stack. The fixture finds a marker's tag on screen, lists marker frames in
 * model order and picks frames that survive the trip to pixels and back. Several tests clear the
 * undo stack after adding their markers, so that a step found later must come from the gesture
 * under test. Undoing that step must then bring back the earlier names, frames or markers.
 */
#include "InteractionFixture.h"

#include <QLineEdit>
#include <QTest>

using namespace interaction;

namespace {

class Markers : public Interaction {
protected:
    // The middle of a marker's tag.
    QPointF tagOf(const OVLAudioMarker &m) const { return view.markerTagRect(m).center(); }
    // Keeps the model's own order, not the order of the frames; comparisons with a whole list
    // depend on that.
    std::vector<int64_t> locations() const
    {
        std::vector<int64_t> out;
        for (const auto &m : model->markers())
            out.push_back(m->location());
        return out;
    }
    // A frame near the given one that a pointer at its x maps back to exactly.
    int64_t settled(int64_t frame) const
    {
        // Feeds each round trip's result back in until it stops changing. A pixel can stand for
        // many frames, so a raw 200000 might come back as another frame, and a drag that returns
        // to its start would seem to move the marker. After eight rounds the last result is used
        // as it is.
        for (int i = 0; i < 8; ++i) {
            const int64_t back = view.relativeLocationFromX(view.viewLocationFromRelativeLocation(frame), 0);
            if (back == frame)
                break;
            frame = back;
        }
        return frame;
    }
    OVLAudioMarker::Ptr selected() const
    {
        // With several markers selected this gives the last in the model's list; with none, null.
        const auto s = model->selectedMarkers();
        return s.empty() ? nullptr : s.back();
    }
};

TEST_F(Markers, InsertRenameInPlaceKeepsThirtyTwoCharacters)
{
    view.setSelectedRegion(OVLAudioRegion::regionAtIndex(10, 20));
    view.insertMarkAtCursorLocation();
    EXPECT_TRUE(model->markers().empty()) << "no insert while a selection exists";

    view.setSelectedRegion(nullptr);
    model->setPlaybackLocation(100000);
    view.insertMarkAtCursorLocation();
    ASSERT_EQ(locations(), std::vector<int64_t>{100000});
    const auto marker = model->markers().front();
    QLineEdit *field = view.markerNameField();
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text(), marker->name());
    EXPECT_EQ(view.editMode(), "EditMarkerName");

    const QString forty = QString(40, QLatin1Char('x'));
    // The expected name holds nothing but x's, so typing has to replace the name the field opened
    // with, not add to it.
    QTest::keyClicks(field, forty);
    EXPECT_EQ(marker->name(), forty.left(32)) << "the tag shows 32 characters while typing";
    // Drops the step left by the insert. The undo after Return can then only be the rename, and it
    // must lead back to "New Marker" although the name already changed while typing.
    undo->removeAllActions();
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(marker->name(), forty.left(32)) << "and the stored name keeps the limit";
    EXPECT_FALSE(view.markerNameField());
    EXPECT_TRUE(view.editMode().isEmpty());
    ASSERT_TRUE(undo->canUndo());
    undo->undo();
    EXPECT_EQ(model->markers().front()->name(), "New Marker");
}

TEST_F(Markers, RenamingToTheSameNameOrDraggingBackLeavesNoUndoStep)
{
    // A settled frame lets the drag back to the start give exactly this frame again, which the
    // equality below needs.
    const int64_t home = settled(200000);
    auto m = OVLAudioMarker::markerWithName("Intro", home);
    model->addMarker(m);
    undo->removeAllActions();

    // The first click selects, the second opens the field.
    doubleClick(tagOf(*m));
    ASSERT_TRUE(view.markerNameField());
    QTest::keyClick(view.markerNameField(), Qt::Key_Return);
    EXPECT_EQ(m->name(), "Intro");
    EXPECT_FALSE(undo->canUndo());

    const QPointF start = tagOf(*m);
    press(start);
    drag(QPointF(start.x() + 80, start.y()));
    EXPECT_NE(m->location(), home);
    drag(start);
    release(start);
    EXPECT_EQ(m->location(), home);
    EXPECT_FALSE(undo->canUndo()) << "a drag back to the start changes nothing";

    press(start);
    drag(QPointF(start.x() + 80, start.y()));
    release(QPointF(start.x() + 80, start.y()));
    const int64_t moved = m->location();
    // The second argument is the distance from the pointer to the marker's own x at the press. It
    // keeps the grab point fixed, so the marker moves by 80 pixels instead of jumping to the
    // pointer.
    EXPECT_EQ(moved, view.relativeLocationFromX(start.x() + 80, view.viewLocationFromRelativeLocation(home) - float(start.x())));
    ASSERT_TRUE(undo->canUndo());
    undo->undo();
    EXPECT_EQ(locations(), std::vector<int64_t>{home}) << "one step undoes the move";
    EXPECT_FALSE(undo->canUndo());
}

TEST_F(Markers, NamesWithControlCharactersAreStoredAndDrawn)
{
    auto m = OVLAudioMarker::markerWithName("a", 300000);
    model->addMarker(m);
    doubleClick(tagOf(*m));
    ASSERT_TRUE(view.markerNameField());
    view.markerNameField()->setText(QStringLiteral("line\nbreak\x01\tend"));
    QTest::keyClick(view.markerNameField(), Qt::Key_Return);
    // The stored text is left open: the name only has to stay non-empty and the view has to draw
    // with it.
    EXPECT_FALSE(m->name().isEmpty());
    EXPECT_FALSE(view.grab().isNull());
}

TEST_F(Markers, CommandArrowsStepAndWrap)
{
    // Added out of frame order on purpose for the steps below: they follow the list 100000,
    // 300000, 200000, so "last" means the marker added last and not the one furthest right.
    for (int64_t at : {100000, 300000, 200000})
        model->addMarker(OVLAudioMarker::markerWithName("m", at));
    struct Step {
        int key;
        int64_t expected;
    } steps[] = {
        {Qt::Key_Right, 200000}, // none selected: the last
        {Qt::Key_Right, 100000}, // wraps to the first
        {Qt::Key_Right, 300000},
        {Qt::Key_Left, 100000},
        {Qt::Key_Left, 200000},  // wraps to the last
    };
    for (const auto &s : steps) {
        key(s.key, Qt::ControlModifier);
        ASSERT_TRUE(selected());
        EXPECT_EQ(selected()->location(), s.expected);
        EXPECT_EQ(model->selectedMarkers().size(), 1u);
    }
    model->clearSelectedMarkers();
    key(Qt::Key_Left, Qt::ControlModifier);
    EXPECT_EQ(selected()->location(), 100000) << "none selected: the first";

    // Zoomed in, a step to a marker out of sight brings it into view, and the arrow scrolls too.
    view.setZoomLevel(0.95f);
    view.setScrollValue(0);
    model->clearSelectedMarkers();
    key(Qt::Key_Right, Qt::ControlModifier);
    EXPECT_TRUE(view.visibleRegion()->containsLocation(200000)) << view.visibleRegion()->index();

    // Backspace without a selection deletes the selected markers as one step.
    undo->removeAllActions();
    // The arrow has already selected the marker at 200000. With this one added, Backspace removes
    // two of three, and a single undo must return both.
    model->markers()[0]->setSelected(true);
    key(Qt::Key_Backspace);
    EXPECT_EQ(locations().size(), 1u);
    undo->undo();
    EXPECT_EQ(locations().size(), 3u);
}

TEST_F(Markers, ClicksSelectAndShiftAdds)
{
    auto a = OVLAudioMarker::markerWithName("a", 100000), b = OVLAudioMarker::markerWithName("b", 600000);
    model->addMarker(a);
    model->addMarker(b);
    view.setSelectedRegion(OVLAudioRegion::regionAtIndex(10, 20));
    press(tagOf(*a));
    release(tagOf(*a));
    EXPECT_TRUE(a->selected());
    EXPECT_FALSE(view.isSelected()) << "a tag click clears the selection";
    press(tagOf(*b), Qt::ShiftModifier);
    release(tagOf(*b), Qt::ShiftModifier);
    EXPECT_TRUE(a->selected() && b->selected());
    press(at(xOf(900000)));
    release(at(xOf(900000)));
    EXPECT_TRUE(model->selectedMarkers().empty()) << "a plain click elsewhere clears them";

    // Near the right edge the name field is cut at the waveform.
    auto c = OVLAudioMarker::markerWithName("c", kFrames - 1000);
    model->addMarker(c);
    doubleClick(tagOf(*c));
    ASSERT_TRUE(view.markerNameField());
    EXPECT_LE(view.markerNameField()->geometry().right(), int(wave().right()));
}

// A drag may leave a marker on another one's frame: clicks, moves, deletes and undo still treat
// each marker as itself.
TEST_F(Markers, MarkersSharingAFrameStayApart)
{
    const int64_t home = settled(300000);
    auto a = OVLAudioMarker::markerWithName("a", home), b = OVLAudioMarker::markerWithName("b", settled(500000));
    model->addMarker(a);
    model->addMarker(b);
    undo->removeAllActions();
    // Aims at the x of the other tag but keeps the dragged tag's y, so the drag is purely
    // horizontal.
    const QPointF from = tagOf(*b), to(tagOf(*a).x(), from.y());
    press(from);
    drag(to);
    release(to);
    ASSERT_EQ(b->location(), home);
    ASSERT_EQ(model->markers().size(), 2u);

    // A click on the tag on top selects it and leaves the one beneath.
    press(to);
    release(to);
    ASSERT_EQ(model->markers().size(), 2u);
    EXPECT_EQ(model->markers().back(), b);
    EXPECT_EQ(model->selectedMarkers(), OVLAudioEditor::Markers{b});
    press(to);
    release(to);
    EXPECT_EQ(model->markers().size(), 2u);

    // Both markers have the same frame here, so a delete that looked them up by location could
    // take the wrong one.
    view.deleteSelectedMarkers();
    EXPECT_EQ(model->markers(), OVLAudioEditor::Markers{a});
    ASSERT_TRUE(undo->undo());
    EXPECT_EQ(model->markers().size(), 2u);
    // The drag's own undo moves the dragged marker back, not the one it landed on.
    ASSERT_TRUE(undo->undo());
    EXPECT_EQ(a->location(), home);
    // The undo steps come off in reverse: first the delete, then the drag. The list order is back
    // as well, with the marker that never moved in front.
    EXPECT_EQ(locations(), (std::vector<int64_t>{home, settled(500000)}));
}

} // namespace
