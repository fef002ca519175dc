/*
 * Drives an undo manager through a small text model whose setter registers its own inverse.
 * Undoing a step calls that same setter, which registers the opposite change, and so redo gets its
 * contents without separate code. The tests check the text, the order of the writes and the
 * manager's answers as steps are grouped, limited, switched off or removed by target.
 */
#include "NotificationCenter.h"
#include "UndoManager.h"

#include <gtest/gtest.h>

using namespace plat;

namespace {

// A value whose setter registers its own inverse, as edit models do.
struct Model {
    // Closures keep a bare pointer to the model, so it must stay at its address for as long as its
    // steps can run.
    UndoManager &undo;
    QString text;
    std::vector<QString> log;

    void set(const QString &v)
    {
        // Copied before the assignment below; the closure holds this copy, so later edits don't
        // alter what it restores.
        const QString old = text;
        undo.registerUndo([this, old] { set(old); }, this);
        text = v;
        log.push_back(v);
    }
};

} // namespace

TEST(UndoManager, GroupsUndoAndRedoAsOneStepWithTheirName)
{
    UndoManager um;
    Model m{um, "a", {}};
    m.set("b"); // outside any group: a step of its own
    um.beginUndoGrouping();
    m.set("c");
    um.beginUndoGrouping(); // nested groups fold into the outer one
    m.set("d");
    EXPECT_TRUE(um.endUndoGrouping());
    EXPECT_EQ(um.groupingLevel(), 1);
    m.set("e");
    um.setActionName("Typing");
    EXPECT_TRUE(um.endUndoGrouping());
    EXPECT_FALSE(um.endUndoGrouping());

    EXPECT_EQ(um.undoActionName(), "Typing");
    // Drops the forward edits, so the log compared below holds just what the undo writes.
    m.log.clear();
    ASSERT_TRUE(um.undo());
    EXPECT_EQ(m.text, "b");
    EXPECT_EQ(m.log, (std::vector<QString>{"d", "c", "b"})); // closures ran in reverse order
    EXPECT_EQ(um.redoActionName(), "Typing");
    EXPECT_TRUE(um.canUndo());
    ASSERT_TRUE(um.redo());
    EXPECT_EQ(m.text, "e");
    EXPECT_EQ(um.undoActionName(), "Typing");
    // Two steps are left: the group takes "e" back to "b", the lone edit "b" to "a".
    ASSERT_TRUE(um.undo());
    ASSERT_TRUE(um.undo());
    EXPECT_EQ(m.text, "a");
    EXPECT_FALSE(um.canUndo());
    EXPECT_FALSE(um.undo());
    ASSERT_TRUE(um.redo());
    ASSERT_TRUE(um.redo());
    EXPECT_EQ(m.text, "e");
    EXPECT_FALSE(um.canRedo());
}

TEST(UndoManager, OpenGroupsNewRegistrationsAndLimits)
{
    UndoManager um;
    Model m{um, "0", {}};
    um.beginUndoGrouping();
    m.set("1");
    EXPECT_TRUE(um.canUndo());
    ASSERT_TRUE(um.undo()); // a first-level group is closed, then undone
    EXPECT_EQ(m.text, "0");
    EXPECT_EQ(um.groupingLevel(), 0);

    um.beginUndoGrouping();
    um.beginUndoGrouping();
    m.set("2");
    EXPECT_FALSE(um.undo()); // not with a nested group open
    um.endUndoGrouping();
    um.endUndoGrouping();

    EXPECT_FALSE(um.canRedo()); // the new registration cleared the redo stack
    um.setLevelsOfUndo(2);
    // With the group that set "2" this makes three steps against a limit of two, so undo goes from
    // "4" to "3" to "2" and never reaches "0".
    m.set("3");
    m.set("4");
    EXPECT_TRUE(um.undo());
    EXPECT_TRUE(um.undo());
    EXPECT_FALSE(um.undo()); // the oldest step was dropped
    EXPECT_EQ(m.text, "2");

    um.disableUndoRegistration();
    m.set("5");
    um.enableUndoRegistration();
    EXPECT_FALSE(um.canUndo());
    um.beginUndoGrouping(); // an empty group leaves no step
    um.endUndoGrouping();
    EXPECT_FALSE(um.canUndo());
}

TEST(UndoManager, RemovesActionsByTargetAndPostsNotifications)
{
    UndoManager um;
    Model a{um, "a", {}}, b{um, "b", {}};
    // One group mixes both targets: removing b's actions must leave a's in place, and b's separate
    // step must vanish whole, so that a single undo reaches "a".
    um.beginUndoGrouping();
    a.set("a1");
    b.set("b1");
    um.endUndoGrouping();
    b.set("b2");
    um.removeAllActionsWithTarget(&b);
    // Observers are added after the edits, so the counts cover just the one undo and one redo
    // below.
    int undos = 0, redos = 0;
    auto &center = NotificationCenter::defaultCenter();
    ObserverGuard g1(center, center.addObserver(kUndoManagerDidUndoChangeNotification, &um,
                                                [&](const Notification &) { ++undos; }));
    ObserverGuard g2(center, center.addObserver(kUndoManagerDidRedoChangeNotification, &um,
                                                [&](const Notification &) { ++redos; }));
    ASSERT_TRUE(um.undo());
    EXPECT_EQ(a.text, "a");
    EXPECT_EQ(b.text, "b2");
    EXPECT_FALSE(um.canUndo());
    ASSERT_TRUE(um.redo());
    EXPECT_EQ(undos, 1);
    EXPECT_EQ(redos, 1);
    um.removeAllActions();
    EXPECT_FALSE(um.canUndo());
    EXPECT_FALSE(um.canRedo());
}
