#pragma once
// A zero-filled array whose pages are first touched when written. Render and encode buffers are
// sized for the largest request a unit may see, far beyond what one callback uses; filling them
// at set-up faulted in every page (hundreds per recorder on a machine where a page costs ~15 us).
// Large blocks are mapped from the kernel, which hands out zeroed pages on first touch; calloc
// would clear a block reused from the heap itself, touching every page.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace plat {

template <typename T>
class ZeroedBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "zero bytes must be a valid T");
    static constexpr std::size_t kMapFrom = 64 * 1024;

public:
    // Replaces the contents with `count` zeroed elements.
    void assign(std::size_t count)
    {
        mData.reset();
        mSize = 0;
        if (count == 0)
            return;
        if (count > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T);
        void *p = bytes >= kMapFrom ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                    : std::calloc(count, sizeof(T));
        if (p == MAP_FAILED || !p)
            throw std::bad_alloc();
        mData = std::unique_ptr<T, Release>(static_cast<T *>(p), Release{bytes});
        mSize = count;
    }

    T *data() { return mData.get(); }
    const T *data() const { return mData.get(); }
    std::size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    T &operator[](std::size_t i) { return mData.get()[i]; }
    const T &operator[](std::size_t i) const { return mData.get()[i]; }

private:
    struct Release {
        std::size_t bytes = 0;
        void operator()(T *p) const
        {
            if (bytes >= kMapFrom)
                munmap(p, bytes);
            else
                std::free(p);
        }
    };
    std::unique_ptr<T, Release> mData;
    std::size_t mSize = 0;
};

} // namespace plat
