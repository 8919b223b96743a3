// Arbitrary argument lists for every registered message entry of the movie interface, through the
// dispatcher. The first byte picks the entry; the rest is a run of elements (tag, length, payload). A
// type-18 reference whose value is below 10 is replaced by a live object of this process (handles of
// several kinds, an array, a disposed handle, a component instance, an atom container, a movie), so
// that calls reach real objects; sizes are kept below 1 MiB. Handles, containers, instances and movies
// a call makes are released after it, and the live objects are made again when a call disposed of them.

#include "qt64/QT64Registration.h"
#include "qt64/QT64Types.h"

#include "rpc/MxElement.h"
#include "rpc/MxTransport.h"

#include <CoreFoundation/CFNumber.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QTAtomContainers.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class NullTransport : public MxTransport {
public:
    NullTransport() : MxTransport(false, 0) {}
    int32_t SendAndReceive(MxElement&, const MxElement&) override { return -1; }
};

constexpr int kHandles = 5;

struct Pool {
    Handle handles[kHandles] = {};   // empty data, 40 bytes, 64 KiB, locked 16 bytes, no master pointer
    Handle disposed = nullptr;
    CFArrayRef array = nullptr;
    ComponentInstance instance = nullptr;   // the movie exporter
    QTAtomContainer container = nullptr;    // one leaf of 4 bytes
    Movie movie = nullptr;
};

/// A live movie: the registry answers 0 for the time scale of one it does not know.
bool IsLiveMovie(Movie m) { return m && GetMovieTimeScale(m) != 0; }

Handle MakeHandle(int which)
{
    switch (which) {
    case 0: return NewHandle(0);
    case 1: return NewHandleClear(40);
    case 2: return NewHandle(65536);
    case 3: {
        Handle h = NewHandle(16);
        HLock(h);
        return h;
    }
    default: return NewEmptyHandle();
    }
}

Pool& ThePool()
{
    static Pool* pool = [] {
        auto* p = new Pool;
        p->disposed = NewHandle(8);
        DisposeHandle(p->disposed);
        return p;
    }();
    return *pool;
}

void Refresh(Pool& pool)
{
    for (int i = 0; i < kHandles; ++i) {
        if (!IsHandleValid(pool.handles[i]) || GetHandleSize(pool.handles[i]) > (1 << 20)) {
            if (IsHandleValid(pool.handles[i]))
                DisposeHandle(pool.handles[i]);
            pool.handles[i] = MakeHandle(i);
        }
    }
    if (!pool.array || !CFArrayFindLive(uint64_t(uintptr_t(pool.array)))) {
        const int one = 1;
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberIntType, &one);
        const void* values[] = {n};
        pool.array = CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks);
        CFRelease(n);
    }
    if (!IsComponentInstanceValid(pool.instance))
        pool.instance = OpenDefaultComponent(FourCC("spit"), FourCC("MooV"));
    if (!IsHandleValid(pool.container) || GetHandleSize(pool.container) > (1 << 20)) {
        if (IsHandleValid(pool.container))
            (void)QTDisposeAtomContainer(pool.container);
        pool.container = nullptr;
        if (QTNewAtomContainer(&pool.container) == noErr)
            (void)QTInsertChild(pool.container, 0, QTAtomType(FourCC("data")), 1, 0, 4, "abcd", nullptr);
    }
    if (!IsLiveMovie(pool.movie))
        pool.movie = NewMovie(0);
}

uint64_t Substitute(const Pool& pool, uint64_t value)
{
    const uint32_t low = uint32_t(value);
    if (low >= 10)
        return value;
    const uint64_t high = value & ~uint64_t(0xFFFFFFFF);
    uintptr_t object = 0;
    if (low < kHandles)
        object = uintptr_t(pool.handles[low]);
    else if (low == 5)
        object = uintptr_t(pool.array);
    else if (low == 6)
        object = uintptr_t(pool.disposed);
    else if (low == 7)
        object = uintptr_t(pool.instance);
    else if (low == 8)
        object = uintptr_t(pool.container);
    else
        object = uintptr_t(pool.movie);
    return high | uint64_t(object);
}

// The element at the cursor with its length clamped to what is left; false at the end.
bool NextElement(const uint8_t*& at, const uint8_t* end, MxElement& out)
{
    if (end - at < 8)
        return false;
    uint32_t tag, length;
    std::memcpy(&tag, at, 4);
    std::memcpy(&length, at + 4, 4);
    at += 8;
    if (length > uint32_t(end - at))
        length = uint32_t(end - at);
    out = MxElement(tag, length, at);
    at += length;
    return true;
}

void Tame(const Pool& pool, MxElement& e)
{
    if (e.Tag() == MxTypedTag(18) && e.Length() == 8) {
        uint64_t v;
        std::memcpy(&v, e.Payload(), 8);
        v = Substitute(pool, v);
        std::memcpy(e.Payload(), &v, 8);
    } else if (e.Tag() == MxTypedTag(8) && e.Length() == 4) {
        int32_t v;
        std::memcpy(&v, e.Payload(), 4);
        v %= (1 << 20);   // sizes and counts below 1 MiB, either sign
        std::memcpy(e.Payload(), &v, 4);
    }
}

bool InPool(const Pool& pool, Handle h)
{
    for (Handle p : pool.handles)
        if (p == h)
            return true;
    return h == pool.container;
}

// Handles that the reply names and the pool does not hold were made by the call: dispose of them.
void DisposeMade(const Pool& pool, const MxElement& reply)
{
    MxElementReader r(reply);
    while (const uint8_t* child = r.Next()) {
        if (MxTagOf(child) != MxTypedTag(18) || MxLengthOf(child) != 8)
            continue;
        uint64_t v;
        std::memcpy(&v, MxPayloadOf(child), 8);
        const uintptr_t object = uintptr_t(uint32_t(v));
        Handle h = reinterpret_cast<Handle>(object);
        auto ci = reinterpret_cast<ComponentInstance>(object);
        auto movie = reinterpret_cast<Movie>(object);
        if (h && IsHandleValid(h) && !InPool(pool, h))
            DisposeHandle(h);
        else if (ci && ci != pool.instance && IsComponentInstanceValid(ci))
            (void)CloseComponent(ci);
        else if (movie && movie != pool.movie && IsLiveMovie(movie))
            DisposeMovie(movie);
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const MxMethodRow> rows = QT64MethodRows();
    if (size < 1 || rows.empty())
        return 0;
    Pool& pool = ThePool();
    Refresh(pool);
    const MxMethodRow& row = rows[data[0] % rows.size()];

    MxElement request(FourCC("Qcal"), 0);
    MxAppendMxUID(request, MxMakeProcessUID());
    MxAppendType9(request, uint64_t(uintptr_t(row.message)));
    const uint8_t* at = data + 1;
    MxElement e;
    for (int n = 0; n < 16 && NextElement(at, data + size, e); ++n) {
        Tame(pool, e);
        request.Append(e);
    }
    static NullTransport* transport = new NullTransport;
    MxElement reply;
    (void)transport->ServeRequest(reply, request);
    DisposeMade(pool, reply);
    return 0;
}
