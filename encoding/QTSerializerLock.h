#pragma once
// The one process-wide recursive lock that serialises movie sessions: the movie writer holds it
// around its session operations, the movie reader around its movie work. Any thread.
#include <mutex>

class QTSerializerLock {
public:
    // Made on first use, never destroyed.
    static QTSerializerLock &sharedSerializer();

    void lock() { mMutex.lock(); }
    void unlock() { mMutex.unlock(); }
    bool try_lock() { return mMutex.try_lock(); }

    QTSerializerLock(const QTSerializerLock &) = delete;
    QTSerializerLock &operator=(const QTSerializerLock &) = delete;

private:
    QTSerializerLock() = default;
    std::recursive_mutex mMutex;
};
