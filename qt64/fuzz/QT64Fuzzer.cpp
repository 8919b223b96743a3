// Arbitrary argument lists for every registered message entry of the movie interface, through the
// dispatcher. The first byte picks the entry; the rest is a run of elements (tag, length, payload). A
// type-18 reference whose value is below 10 is replaced by a live object of this process (handles of
// several kinds, an array, a disposed handle, a component instance, an atom container, a movie), so
// that calls reach real objects; sizes are kept below 1 MiB. Handles, containers, instances and movies
// a call makes are released after it, and the live objects are made again when a call disposed of them.
// Type-13 targets and type-14 proxy references below 10 name a live data-source proxy (even) or progress
// proxy (odd), both unbound, so that the proxies' methods and generic operations run; every reference
// ('OjSp') names this process or no module, so no call leaves it. The two methods that run an export
// are left out: they would write wherever a fuzzed data reference points.

#include "qt64/QT64MoviePropertyDataSourceObject.h"
#include "qt64/QT64MoviePropertyProgressObject.h"
#include "qt64/QT64Registration.h"
#include "qt64/QT64Types.h"
#include "qt64/fuzz/QT64FuzzElements.h"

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
    uint64_t source = 0, progress = 0;   // proxies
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
    if (!QT64FindLiveProxy<QT64MoviePropertyDataSourceObject>(reinterpret_cast<void*>(uintptr_t(pool.source))))
        pool.source = QT64::NewMoviePropertyDataSourceObject(MxObjectSpec{}).id;
    if (!QT64FindLiveProxy<QT64MoviePropertyProgressObject>(reinterpret_cast<void*>(uintptr_t(pool.progress))))
        pool.progress = QT64::NewMoviePropertyProgressObject(MxObjectSpec{}).id;
}

bool IsPoolProxy(const Pool& pool, uint64_t id) { return id == pool.source || id == pool.progress; }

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

void Tame(const Pool& pool, MxElement& e)
{
    if ((e.Tag() == MxTypedTag(13) || e.Tag() == MxTypedTag(14)) && e.Length() == 8) {
        uint64_t v;
        std::memcpy(&v, e.Payload(), 8);
        if (uint32_t(v) < 10) {
            v = (v & ~uint64_t(0xFFFFFFFF)) | (v % 2 ? pool.progress : pool.source);
            std::memcpy(e.Payload(), &v, 8);
        }
    } else if (e.Tag() == FourCC("OjSp") && e.Length() == 24) {
        // This process or none: a notice never goes to another module.
        const MxUID self = MxMakeProcessUID();
        if (e.Payload()[0] & 1)
            std::memcpy(e.Payload(), self.words, 16);
        else
            std::memset(e.Payload(), 0, 16);
    } else if (e.Tag() == MxTypedTag(18) && e.Length() == 8) {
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
        if (MxTagOf(child) == MxTypedTag(13) && MxLengthOf(child) == 8) {
            uint64_t id;
            std::memcpy(&id, MxPayloadOf(child), 8);
            void* at = reinterpret_cast<void*>(uintptr_t(id));
            if (IsPoolProxy(pool, id))
                continue;
            if (auto* s = QT64FindLiveProxy<QT64MoviePropertyDataSourceObject>(at))
                delete s;
            else if (auto* p = QT64FindLiveProxy<QT64MoviePropertyProgressObject>(at))
                delete p;
            continue;
        }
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

// The message entries fuzzed: the table's rows but the two that export, then the proxies' generic
// operations.
const std::vector<MxMessageEntry>& Entries()
{
    static const auto* entries = [] {
        auto* list = new std::vector<MxMessageEntry>;
        for (const MxMethodRow& row : QT64MethodRows()) {
            const std::string key = row.signature.Text();
            if (key.rfind("QT64::MovieExportToDataRef$", 0) != 0 &&
                key.rfind("QT64::MovieExportFromProceduresToDataRef$", 0) != 0)
                list->push_back(row.message);
        }
        for (const char* name : {"QT64MoviePropertyDataSourceObject", "QT64MoviePropertyProgressObject"}) {
            for (uint32_t kind : {kMxDestructor, kMxOpGetReference, kMxOpRelease, kMxOpHoldChange, kMxOpQueryHandle}) {
                MxMethodEntries found;
                if (MxFindMethodEntries(MxSignature(kind, name).Text(), &found) && found.message)
                    list->push_back(found.message);
            }
        }
        return list;
    }();
    return *entries;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<MxMessageEntry>& entries = Entries();
    if (size < 1 || entries.empty())
        return 0;
    Pool& pool = ThePool();
    Refresh(pool);
    const MxMessageEntry entry = entries[data[0] % entries.size()];

    MxElement request(FourCC("Qcal"), 0);
    MxAppendMxUID(request, MxMakeProcessUID());
    MxAppendType9(request, uint64_t(uintptr_t(entry)));
    const uint8_t* at = data + 1;
    MxElement e;
    for (int n = 0; n < 16 && QT64FuzzNextElement(at, data + size, e); ++n) {
        Tame(pool, e);
        request.Append(e);
    }
    static NullTransport* transport = new NullTransport;
    MxElement reply;
    (void)transport->ServeRequest(reply, request);
    DisposeMade(pool, reply);
    return 0;
}
