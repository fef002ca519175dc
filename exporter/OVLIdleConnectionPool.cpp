/*
 * Stores idle connections in a vector and gives each one an expiry timer that lives on the main
 * thread. An entry is added at once without its timer, and a task on the main thread then looks it
 * up by id and arms it. Reuse, expiry, a failed check and flush each remove the entry under the
 * lock and hand its timer to invalidate. Ids are not reused, so a late task or timeout can't touch
 * a newer entry.
 */
#include "OVLIdleConnectionPool.h"

#include "OVLExporter.h"

#include "MainThread.h"

#include <QCoreApplication>
#include <QTimer>

OVLIdleConnectionPool &OVLIdleConnectionPool::defaultPool()
{
    // The pool is never deleted, so timers and queued main-thread tasks that hold its address stay
    // valid until the process ends.
    static OVLIdleConnectionPool *pool = new OVLIdleConnectionPool;
    return *pool;
}

OVLIdleConnectionPool::OVLIdleConnectionPool()
{
    plat::performOnMainThread([this] {
        mIdleTimer = new QTimer;
        mIdleTimer->setInterval(kConnectionTickleSeconds * 1000);
        QObject::connect(mIdleTimer, &QTimer::timeout, [this] { _tickleConnections(); });
        mIdleTimer->start();
        if (QCoreApplication *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, mIdleTimer, [this] { flush(); });
    });
}

int OVLIdleConnectionPool::keepAliveSeconds()
{
    InitializeOVLExporterFramework();
    const QVariant value = OVLExporterDefaults().value(kOVLConnectionKeepAliveSecondsKey);
    bool isInteger = false;
    qint64 seconds = 0;
    // Only integer types count; a missing value, text, a fraction or a boolean leaves the default
    // of 600.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        seconds = value.toLongLong(&isInteger);
        break;
    default:
        break;
    }
    if (!isInteger)
        return kConnectionKeepAliveDefaultSeconds;
    // The upper bound is 2147483 seconds, so the later product with 1000, at most 2147483000,
    // still fits an int.
    return int(std::clamp<qint64>(seconds, 0, INT32_MAX / 1000));
}

bool OVLIdleConnectionPool::addConnection(const OVLServerConnection::Ptr &connection)
{
    if (!connection)
        return false;
    const int seconds = keepAliveSeconds();
    std::lock_guard lock(mLock);
    for (const Entry &e : mConnections) {
        if (e.connection->isEqual(*connection))
            return false;
    }
    const uint64_t id = mNextId++;
    mConnections.push_back(Entry{id, connection, nullptr});
    // The task carries the id, not a reference, since the vector may move its entries or lose this
    // one before the task runs. If the entry is gone, no timer is made.
    plat::performOnMainThread([this, id, seconds] {
        std::lock_guard lock(mLock);
        for (Entry &e : mConnections) {
            if (e.id != id)
                continue;
            e.timer = new QTimer;
            e.timer->setSingleShot(true);
            e.timer->setInterval(seconds * 1000);
            QTimer *timer = e.timer;
            QObject::connect(timer, &QTimer::timeout, [this, id, timer] { connectionExpired(id, timer); });
            e.timer->start();
        }
    });
    return true;
}

OVLServerConnection::Ptr OVLIdleConnectionPool::removeConnectionMatching(const OVLServerConnection &connection)
{
    std::lock_guard lock(mLock);
    for (auto it = mConnections.begin(); it != mConnections.end(); ++it) {
        if (!it->connection->isEqual(connection))
            continue;
        // This shared pointer keeps the connection alive once the entry is erased.
        OVLServerConnection::Ptr found = it->connection;
        const bool alive = _tickleConnection(*found);
        invalidate(it->timer);
        mConnections.erase(it);
        return alive ? found : nullptr;
    }
    return nullptr;
}

void OVLIdleConnectionPool::flush()
{
    std::lock_guard lock(mLock);
    for (Entry &e : mConnections) {
        invalidate(e.timer);
        e.connection->disconnect();
    }
    mConnections.clear();
}

bool OVLIdleConnectionPool::_tickleConnection(OVLServerConnection &connection)
{
    bool failed = false;
    // A home directory that is absent and a check that fails both count as dead. The flag is read
    // after the call because && evaluates left to right.
    return connection.fileExistsAtPath(connection.homeDirectory(), &failed) && !failed;
}

void OVLIdleConnectionPool::_tickleConnections()
{
    std::lock_guard lock(mLock);
    // The index stays put after an erase, as the next entry moves into its place: if the second of
    // three is dropped, the third is checked at index 1.
    for (size_t i = 0; i < mConnections.size();) {
        if (_tickleConnection(*mConnections[i].connection)) {
            ++i;
            continue;
        }
        mConnections[i].connection->disconnect();
        invalidate(mConnections[i].timer);
        mConnections.erase(mConnections.begin() + std::ptrdiff_t(i));
    }
}

// Runs when a timer fires. Another thread may have taken the entry while this call waited for the
// lock; then only the timer is left to delete.
void OVLIdleConnectionPool::connectionExpired(uint64_t id, QTimer *timer)
{
    std::lock_guard lock(mLock);
    for (auto it = mConnections.begin(); it != mConnections.end(); ++it) {
        if (it->id != id)
            continue;
        it->connection->disconnect();
        invalidate(it->timer);
        mConnections.erase(it);
        return;
    }
    timer->deleteLater();
}

// A null timer belongs to an entry whose main-thread task has not run yet. Stopping is passed to
// the main thread because a QTimer must be stopped in its own thread.
void OVLIdleConnectionPool::invalidate(QTimer *timer)
{
    if (!timer)
        return;
    plat::performOnMainThread([timer] {
        timer->stop();
        timer->deleteLater();
    });
}

int OVLIdleConnectionPool::count() const
{
    std::lock_guard lock(mLock);
    return int(mConnections.size());
}

// Compares addresses, not equality: an equal but separate connection object is not held.
bool OVLIdleConnectionPool::holds(const OVLServerConnection &connection) const
{
    std::lock_guard lock(mLock);
    for (const Entry &e : mConnections) {
        if (e.connection.get() == &connection)
            return true;
    }
    return false;
}

int OVLIdleConnectionPool::armedIntervalMs(const OVLServerConnection &connection) const
{
    std::lock_guard lock(mLock);
    for (const Entry &e : mConnections) {
        if (e.connection.get() == &connection)
            return e.timer ? e.timer->interval() : -1;
    }
    return -1;
}
