/*
 * Keeps undo and redo as two stacks of closure groups. Registrations collect in one open group
 * while the nesting level is above zero, and closing the outermost level hands that group to a
 * stack. Running a group reopens this same collecting state, so closures executed by an undo build
 * the redo group and those executed by a redo build an undo group. The two in-progress flags
 * decide which stack receives it.
 */
#include "UndoManager.h"
#include "NotificationCenter.h"

#include <algorithm>

namespace plat {

void UndoManager::beginUndoGrouping()
{
    if (mLevel++ == 0)
        mOpen = Group{};
}

bool UndoManager::endUndoGrouping()
{
    if (mLevel == 0)
        return false;
    if (--mLevel == 0)
        closeGroup();
    return true;
}

void UndoManager::registerUndo(Action action, const void *target)
{
    if (mDisabled > 0 || !action)
        return;
    if (mLevel > 0) {
        mOpen.entries.push_back({std::move(action), target});
        // A new edit invalidates redo at once, not just when the group closes; closures running
        // inside an undo or redo must leave the remaining redo groups alone.
        if (!mUndoing && !mRedoing)
            mRedo.clear();
        return;
    }
    Group g;
    g.entries.push_back({std::move(action), target});
    pushUndo(std::move(g));
}

void UndoManager::closeGroup()
{
    Group g = std::move(mOpen);
    mOpen = Group{};
    if (g.entries.empty())
        return;
    if (mUndoing) {
        mRedo.push_back(std::move(g));
        trim(mRedo);
    } else {
        pushUndo(std::move(g));
    }
}

void UndoManager::pushUndo(Group g)
{
    const bool fresh = !mUndoing && !mRedoing;
    if (fresh)
        mRedo.clear();
    mUndo.push_back(std::move(g));
    trim(mUndo);
    if (fresh)
        NotificationCenter::defaultCenter().post(kUndoManagerDidCloseUndoGroupNotification, this);
}

void UndoManager::trim(std::deque<Group> &stack)
{
    // With a limit of 2 and three groups, the oldest at the front goes; 0 skips the loop.
    while (mLevels > 0 && stack.size() > mLevels)
        stack.pop_front();
}

bool UndoManager::canUndo() const
{
    return !mUndo.empty() || (mLevel == 1 && !mOpen.entries.empty());
}

bool UndoManager::run(std::deque<Group> &from, bool undoing)
{
    if (from.empty())
        return false;
    // Moved off the stack first, so closures that register or remove actions cannot disturb the
    // group being walked.
    Group g = std::move(from.back());
    from.pop_back();
    (undoing ? mUndoing : mRedoing) = true;
    // What the closures register is the inverse group, under the same name.
    mLevel = 1;
    mOpen = Group{{}, g.name};
    for (auto it = g.entries.rbegin(); it != g.entries.rend(); ++it)
        it->action();
    mLevel = 1; // a closure that left its own groups open does not leak them
    // Must come before the flag is reset, since closeGroup reads it to choose the stack.
    endUndoGrouping();
    (undoing ? mUndoing : mRedoing) = false;
    NotificationCenter::defaultCenter().post(
        undoing ? kUndoManagerDidUndoChangeNotification : kUndoManagerDidRedoChangeNotification, this);
    return true;
}

bool UndoManager::undo()
{
    if (mUndoing || mRedoing || mLevel > 1)
        return false;
    if (mLevel == 1)
        endUndoGrouping();
    return run(mUndo, true);
}

bool UndoManager::redo()
{
    if (mUndoing || mRedoing || mLevel > 0)
        return false;
    return run(mRedo, false);
}

void UndoManager::setActionName(const QString &name)
{
    if (mLevel > 0)
        mOpen.name = name;
    else if (!mUndo.empty())
        mUndo.back().name = name;
}

QString UndoManager::undoActionName() const
{
    if (mLevel == 1 && !mOpen.entries.empty())
        return mOpen.name;
    return mUndo.empty() ? QString() : mUndo.back().name;
}

void UndoManager::setLevelsOfUndo(size_t levels)
{
    mLevels = levels;
    trim(mUndo);
    trim(mRedo);
}

void UndoManager::removeAllActions()
{
    mUndo.clear();
    mRedo.clear();
    // The level stays, so an open group remains open and its endUndoGrouping still matches.
    mOpen.entries.clear();
}

void UndoManager::removeAllActionsWithTarget(const void *target)
{
    auto strip = [target](Group &g) {
        std::erase_if(g.entries, [target](const Entry &e) { return e.target == target; });
    };
    for (auto *stack : {&mUndo, &mRedo}) {
        for (Group &g : *stack)
            strip(g);
        std::erase_if(*stack, [](const Group &g) { return g.entries.empty(); });
    }
    strip(mOpen);
}

} // namespace plat
