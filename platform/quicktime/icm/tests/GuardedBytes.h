#pragma once
// Bytes that end exactly at an inaccessible page: a read or write one byte past them faults at once,
// whether the access comes from our code or from a library built without the sanitizers.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

class GuardedBytes {
public:
    explicit GuardedBytes(size_t size, uint8_t fill = 0)
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        mSpan = (size + page - 1) / page * page + page;
        void* m = mmap(nullptr, mSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return;
        mMap = static_cast<uint8_t*>(m);
        if (mprotect(mMap + mSpan - page, page, PROT_NONE) != 0) {
            munmap(mMap, mSpan);
            mMap = nullptr;
            return;
        }
        mData = mMap + mSpan - page - size;
        std::memset(mData, fill, size);
    }
    ~GuardedBytes()
    {
        if (mMap)
            munmap(mMap, mSpan);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    uint8_t* data() const { return mData; }

private:
    uint8_t* mMap = nullptr;
    uint8_t* mData = nullptr;
    size_t mSpan = 0;
};
