#pragma once
// Values shared with real-time threads.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace plat {

// A small trivially copyable value written now and then by configuring threads and read on the
// render thread without locking (a sequence lock: writers never wait for readers; a reader
// retries only while a write of a few words is in progress).
template <class T>
class RTPublished {
    static_assert(std::is_trivially_copyable_v<T>);
    static constexpr size_t kWords = (sizeof(T) + 7) / 8;

public:
    RTPublished() { store(T{}); }
    void store(const T &value)
    {
        uint64_t words[kWords] = {};
        std::memcpy(words, &value, sizeof(T));
        while (mWriter.test_and_set(std::memory_order_acquire)) {
        }
        const uint32_t seq = mSeq.load(std::memory_order_relaxed);
        mSeq.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (size_t i = 0; i < kWords; ++i)
            mWords[i].store(words[i], std::memory_order_relaxed);
        mSeq.store(seq + 2, std::memory_order_release);
        mWriter.clear(std::memory_order_release);
    }
    // Real-time safe.
    T load() const
    {
        uint64_t words[kWords];
        uint32_t before, after;
        do {
            do {
                before = mSeq.load(std::memory_order_acquire);
            } while (before & 1);
            for (size_t i = 0; i < kWords; ++i)
                words[i] = mWords[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            after = mSeq.load(std::memory_order_relaxed);
        } while (before != after);
        T value;
        std::memcpy(&value, words, sizeof(T));
        return value;
    }

private:
    std::atomic<uint32_t> mSeq{0};
    std::atomic<uint64_t> mWords[kWords];
    std::atomic_flag mWriter = ATOMIC_FLAG_INIT;
};

} // namespace plat
