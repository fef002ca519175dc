#pragma once
// Notifications between processes of the user, carried on the D-Bus session bus as the signal
// com.vevozeder.DistributedNotificationCenter.Notification(name, object, userInfo) on the path
// /com/vevozeder/DistributedNotificationCenter. The object is a string (usually the poster's
// identifier); userInfo holds property-list values. Every process of the user that observes a
// name sees the posts of every other, and its own.
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

struct DistributedNotification {
    QString name;
    QString object;
    QVariantMap userInfo;
};

class DistributedNotificationCenter {
public:
    using Observer = std::function<void(const DistributedNotification &)>;
    using Token = uint64_t;

    // The centre on the session bus ($DBUS_SESSION_BUS_ADDRESS), on a connection of its own
    // (not Qt's shared one, whose delivery order it could not keep). Without that address, or
    // without a Qt application object, it posts nothing and delivers nothing (Qt DBus would
    // otherwise try to start a bus of its own, or has no thread to run its connection on).
    static DistributedNotificationCenter &defaultCenter();

    // A centre on a connection of its own to the bus at the given address (a second process's
    // view of the bus, for tests).
    explicit DistributedNotificationCenter(const QString &busAddress);
    // Main thread.
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter &) = delete;
    DistributedNotificationCenter &operator=(const DistributedNotificationCenter &) = delete;

    // An empty name matches every name; an empty object every sender. fn runs on the main
    // thread. Any thread.
    Token addObserver(const QString &name, const QString &object, Observer fn);
    // After it returns, fn is not called again. Main thread (the thread that delivers).
    void removeObserver(Token token);

    // Sends the signal and returns at once; false when there is no bus to send it on. Any thread
    // but a real-time one.
    bool post(const QString &name, const QString &object = {}, const QVariantMap &userInfo = {});

private:
    struct Impl;
    explicit DistributedNotificationCenter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

// Removes its observer when destroyed. Main thread.
class DistributedObserverGuard {
public:
    DistributedObserverGuard() = default;
    DistributedObserverGuard(DistributedNotificationCenter &c, DistributedNotificationCenter::Token t)
        : mCenter(&c), mToken(t)
    {
    }
    DistributedObserverGuard(DistributedObserverGuard &&o) noexcept { *this = std::move(o); }
    DistributedObserverGuard &operator=(DistributedObserverGuard &&o) noexcept
    {
        if (this != &o) {
            reset();
            mCenter = o.mCenter;
            mToken = o.mToken;
            o.mCenter = nullptr;
        }
        return *this;
    }
    ~DistributedObserverGuard() { reset(); }
    void reset()
    {
        if (mCenter)
            mCenter->removeObserver(mToken);
        mCenter = nullptr;
    }

private:
    DistributedNotificationCenter *mCenter = nullptr;
    DistributedNotificationCenter::Token mToken = 0;
};

} // namespace plat
