#pragma once
// Undo and redo of closures, in groups (one user gesture is one group).
//
// Groups are opened and closed explicitly; nested groups fold into the outermost one. A closure
// registered outside any group forms a group of its own. Undoing a group runs its closures in
// reverse order; what they register meanwhile becomes the redo group (and the reverse on redo).
// A registration that is neither an undo nor a redo clears the redo stack.
//
// Main thread only (it posts its notifications on the caller's thread).
#include <QString>

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

namespace plat {

// Posted on the default notification centre with the manager as object.
inline const QString kUndoManagerDidUndoChangeNotification =
    QStringLiteral("NSUndoManagerDidUndoChangeNotification");
inline const QString kUndoManagerDidRedoChangeNotification =
    QStringLiteral("NSUndoManagerDidRedoChangeNotification");
// A new undo group was added (not one made by undoing or redoing): a document counts a change.
inline const QString kUndoManagerDidCloseUndoGroupNotification =
    QStringLiteral("NSUndoManagerDidCloseUndoGroupNotification");

class UndoManager {
public:
    using Action = std::function<void()>;

    void beginUndoGrouping();
    // Closes the innermost group; false (and nothing happens) when no group is open.
    bool endUndoGrouping();
    int groupingLevel() const { return mLevel; }

    // target identifies the object the closure acts on, for removeAllActionsWithTarget; never
    // dereferenced. Ignored while registration is disabled.
    void registerUndo(Action action, const void *target = nullptr);

    // While disabled (counted), registrations are dropped.
    void disableUndoRegistration() { ++mDisabled; }
    void enableUndoRegistration()
    {
        if (mDisabled > 0)
            --mDisabled;
    }
    bool isUndoRegistrationEnabled() const { return mDisabled == 0; }

    bool canUndo() const;
    bool canRedo() const { return !mRedo.empty(); }
    // Undo closes a group left open at the first level first; with deeper groups open, or
    // while undoing or redoing, it does nothing and answers false.
    bool undo();
    bool redo();
    bool isUndoing() const { return mUndoing; }
    bool isRedoing() const { return mRedoing; }

    // Names the group being built, else the last group registered.
    void setActionName(const QString &name);
    QString undoActionName() const;
    QString redoActionName() const { return mRedo.empty() ? QString() : mRedo.back().name; }

    // 0 = unlimited. Oldest groups are dropped beyond the limit.
    void setLevelsOfUndo(size_t levels);
    size_t levelsOfUndo() const { return mLevels; }

    void removeAllActions();
    void removeAllActionsWithTarget(const void *target);

private:
    struct Entry {
        Action action;
        const void *target;
    };
    struct Group {
        std::vector<Entry> entries;
        QString name;
    };

    void closeGroup();
    void pushUndo(Group g);
    void trim(std::deque<Group> &stack);
    bool run(std::deque<Group> &from, bool undoing);

    std::deque<Group> mUndo, mRedo; // back = most recent
    Group mOpen;                    // group being built while mLevel > 0
    int mLevel = 0;
    int mDisabled = 0;
    bool mUndoing = false;
    bool mRedoing = false;
    size_t mLevels = 0;
};

} // namespace plat
