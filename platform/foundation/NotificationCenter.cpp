/*
 * Keeps a list of observers under a mutex and delivers each post to those whose name and sender
 * filters match. Entries are shared, so a post can work on its own copy of the list while
 * observers come and go.
 */
#include "NotificationCenter.h"
#include "MainThread.h"

#include <algorithm>

namespace plat {

NotificationCenter &NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString &name, const void *object,
                                                          Observer fn)
{
    std::lock_guard lock(mMutex);
    auto e = std::make_shared<Entry>();
    e->token = mNextToken++;
    e->name = name;
    e->object = object;
    e->fn = std::move(fn);
    mEntries.push_back(e);
    return e->token;
}

void NotificationCenter::removeObserver(Token token)
{
    std::lock_guard lock(mMutex);
    auto it = std::find_if(mEntries.begin(), mEntries.end(),
                           [token](const auto &e) { return e->token == token; });
    if (it != mEntries.end()) {
        (*it)->removed = true;
        // A post under way may still hold this entry; the flag set above tells it to skip the
        // call.
        mEntries.erase(it);
    }
}

void NotificationCenter::post(const QString &name, const void *object, const QVariantMap &userInfo)
{
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard lock(mMutex);
        for (const auto &e : mEntries)
            if ((e->name.isEmpty() || e->name == name) && (!e->object || e->object == object))
                targets.push_back(e);
    }
    // The mutex is free from here on, so an observer may add, remove or post without deadlock. One
    // added during this post is not in its list.
    const Notification n{name, object, userInfo};
    for (const auto &e : targets)
        if (!e->removed) // an earlier observer of this post may have removed it
            e->fn(n);
}

void NotificationCenter::postOnMainThread(const QString &name, const void *object,
                                          const QVariantMap &userInfo)
{
    performOnMainThread([this, name, object, userInfo] { post(name, object, userInfo); }, false);
}

} // namespace plat
