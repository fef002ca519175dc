/*
 * Posts a Ping and waits in a nested event loop for a Pong, whose handler checks the version,
 * stores the verdict in _valid and ends the loop early on success.
 */
#include "KBDYPluginValidator.h"

#include <QEventLoop>
#include <QTimer>

namespace {

constexpr int kCheckTimeoutMs = 6000;

} // namespace

std::unique_ptr<KBDYPluginValidator> KBDYPluginValidator::validator()
{
    return std::make_unique<KBDYPluginValidator>();
}

bool KBDYPluginValidator::isValid()
{
    auto &center = plat::DistributedNotificationCenter::defaultCenter();
    QEventLoop loop;
    mLoop = &loop;
    plat::DistributedObserverGuard observer(
        center, center.addObserver(kKBDYPluginPong, kKBDYPluginObject,
                                   [this](const plat::DistributedNotification &n) { _pongSeen(n); }));
    // With the loop as its context the timer dies with it, so an early answer leaves no late
    // quit() behind.
    QTimer::singleShot(kCheckTimeoutMs, &loop, &QEventLoop::quit);
    center.post(kKBDYPluginPing, kKBDYPluginObject);
    // A valid answer cannot be taken back by a later one, so there is no need to wait longer.
    if (!_valid)
        loop.exec();
    mLoop = nullptr;
    return _valid;
}

void KBDYPluginValidator::_pongSeen(const plat::DistributedNotification &notification)
{
    // A missing or unreadable version counts as 1.0 and fails; 2.0 fails too, 2.1 passes.
    float version = 1.0f;
    bool ok = false;
    const QVariant value = notification.userInfo.value(QStringLiteral("version"));
    if (value.isValid()) {
        float v = value.toFloat(&ok);
        if (ok)
            version = v;
    }
    if (version > 2.01f) {
        _valid = true;
        if (mLoop)
            mLoop->quit();
    }
}
