#pragma once
// Process-wide notifications by name, with an optional sender object as a filter.
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace plat {

struct Notification {
    QString name;
    const void *object = nullptr; // identity only; never dereferenced by the centre
    QVariantMap userInfo;
};

class NotificationCenter {
public:
    using Observer = std::function<void(const Notification &)>;
    using Token = uint64_t;

    static NotificationCenter &defaultCenter();

    // An empty name matches every name; a null object matches every sender. Any thread.
    Token addObserver(const QString &name, const void *object, Observer fn);
    // After it returns, fn is not called again by a later post. Any thread; remove an observer
    // from the thread that delivers to it to be sure that no delivery is still running.
    void removeObserver(Token token);

    // Delivers on the caller's thread before returning.
    void post(const QString &name, const void *object = nullptr, const QVariantMap &userInfo = {});
    // Queues delivery on the main thread and returns at once; any thread but a real-time one.
    void postOnMainThread(const QString &name, const void *object = nullptr,
                          const QVariantMap &userInfo = {});

    void postNotificationNameOnMainThread(const QString &name) { postOnMainThread(name); }
    void postNotificationNameOnMainThread(const QString &name, const void *object)
    {
        postOnMainThread(name, object);
    }

private:
    struct Entry {
        Token token;
        QString name;
        const void *object;
        Observer fn;
        std::atomic<bool> removed{false};
    };
    std::mutex mMutex;
    std::vector<std::shared_ptr<Entry>> mEntries;
    Token mNextToken = 1;
};

// Removes its observer when destroyed.
class ObserverGuard {
public:
    ObserverGuard() = default;
    ObserverGuard(NotificationCenter &c, NotificationCenter::Token t) : mCenter(&c), mToken(t) {}
    ObserverGuard(ObserverGuard &&o) noexcept { *this = std::move(o); }
    ObserverGuard &operator=(ObserverGuard &&o) noexcept
    {
        if (this != &o) {
            reset();
            mCenter = o.mCenter;
            mToken = o.mToken;
            o.mCenter = nullptr;
        }
        return *this;
    }
    ~ObserverGuard() { reset(); }
    void reset()
    {
        if (mCenter)
            mCenter->removeObserver(mToken);
        mCenter = nullptr;
    }

private:
    NotificationCenter *mCenter = nullptr;
    NotificationCenter::Token mToken = 0;
};

} // namespace plat
