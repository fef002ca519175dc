#pragma once
// Keeps connections that finished an export open for a while and hands one to the next export
// whose new connection is equal to it. One pool per process; every kept connection expires after
// the keep-alive time ("OVLConnectionKeepAliveSeconds" in the shared domain, 600 s when absent,
// negative counts as 0), the pool checks its connections every 180 s, and all are closed when the
// application quits. Timers live on the main thread, whatever thread asks; the lists are guarded
// by one recursive lock, held also while a connection is checked.
#include "OVLServerConnection.h"

#include <QList>

#include <cstdint>
#include <mutex>
#include <vector>

class QTimer;

inline constexpr int kConnectionTickleSeconds = 180;
inline constexpr int kConnectionKeepAliveDefaultSeconds = 600;

class OVLIdleConnectionPool {
public:
    static OVLIdleConnectionPool &defaultPool();

    // False when an equal connection is held already: the offered one is not kept.
    bool addConnection(const OVLServerConnection::Ptr &connection);
    // A held connection equal to the argument that is still alive, else null. The one found
    // leaves the pool either way; a dead one is dropped without a disconnect.
    OVLServerConnection::Ptr removeConnectionMatching(const OVLServerConnection &connection);
    // Disconnects every held connection and empties the pool. The periodic check goes on.
    void flush();

    // The seconds a connection offered now would be kept.
    static int keepAliveSeconds();
    static bool _tickleConnection(OVLServerConnection &connection);
    // The periodic check: connections that fail it are disconnected and dropped. Main thread.
    void _tickleConnections();

    int count() const;
    bool holds(const OVLServerConnection &connection) const;
    // The interval armed for a held connection's expiry, in milliseconds; -1 while its timer is
    // not made yet or when the connection is not held.
    int armedIntervalMs(const OVLServerConnection &connection) const;

private:
    OVLIdleConnectionPool();
    struct Entry {
        uint64_t id;
        OVLServerConnection::Ptr connection;
        QTimer *timer = nullptr; // made on the main thread
    };
    void connectionExpired(uint64_t id, QTimer *timer);
    static void invalidate(QTimer *timer);

    mutable std::recursive_mutex mLock;
    std::vector<Entry> mConnections;
    QTimer *mIdleTimer = nullptr;
    uint64_t mNextId = 1;
};
