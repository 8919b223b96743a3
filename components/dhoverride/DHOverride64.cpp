/*
 * Forwards an override object's three callbacks to the client object it is bound to, and serves
 * the calls with which a client creates such an object, ties it to an alias and obtains the
 * override component. The base class's virtual methods each end in a call that looks up a binding
 * for the object's module and sends the bound object ID along. Written bytes pass through a
 * per-thread block on the way. Registration runs during static initialisation, so the client keys
 * are built on first use rather than as a global.
 */
#include "components/dhoverride/DHOverride64.h"

#include "sharedpool/CRawPointerArg.h"

#include <CarbonCore/MacMemory.h>

#include <cstring>

namespace {

using Self = DHOverride64;

// The client keys the proxies call, built once and kept for the process.
struct ClientCalls {
    MxStub<void(char*, int, int64_t)> write{
        kMxPeerVirtual, "DHOverride64::DHWriteCallback64", {"void", "char *", "int", "Int64"}};
    MxStub<AVFileChunkInfo()> chunkInfo{kMxPeerVirtual, "DHOverride64::DHGetFileChunkInfo64", {"AVFileChunkInfo"}};
    MxStub<int64_t()> headerSize{kMxPeerVirtual, "DHOverride64::DHGetHeaderSize64", {"Int64"}};
};
ClientCalls& Calls()
{
    // Allocated once and not deleted, so the keys remain usable by calls made while static objects
    // are destroyed at exit.
    static auto* calls = new ClientCalls;
    return *calls;
}

// The writers write from their own heap buffers, which no peer can map: each write is copied into a
// Memory Manager block of the writing thread, grown when a write is larger.
class WriteBlock {
public:
    ~WriteBlock()
    {
        if (mBlock)
            DisposePtr(mBlock);
    }
    // The block keeps ownership of the returned pointer. The next call on the same thread
    // overwrites the bytes and, if it needs more room, frees the memory.
    char* Hold(const char* data, int32_t length)
    {
        // At least one byte is requested, so an empty write with a data pointer still yields a
        // non-null block.
        const Size needed = length > 0 ? Size(length) : 1;
        if (!mBlock || mSize < needed) {
            if (mBlock)
                DisposePtr(mBlock);
            mBlock = NewPtr(needed);
            // After a failed allocation the block is null and its size 0, so a later write simply
            // tries again.
            mSize = mBlock ? needed : 0;
            if (!mBlock)
                throw std::bad_alloc();
        }
        if (length > 0 && data)
            std::memcpy(mBlock, data, size_t(length));
        return mBlock;
    }

private:
    Ptr mBlock = nullptr;
    Size mSize = 0;
};

}   // namespace

void DHOverride64::WriteCallback(char* data, int32_t length, int64_t position)
{
    // One block per thread keeps simultaneous writes on different threads from overwriting each
    // other's bytes.
    thread_local WriteBlock block;
    DHWriteCallback64(data ? block.Hold(data, length) : nullptr, length, position);
}

AVFileChunkInfo* DHOverride64::GetFileChunkInfo()
{
    // The caller receives a pointer, so the answer has to outlive this call in a member; the next
    // fetch replaces it.
    chunkInfo = DHGetFileChunkInfo64();
    return &chunkInfo;
}

void DHOverride64::DHWriteCallback64(char* data, int length, int64_t position)
{
    // Only the address of this variable is used: it gives this calling place its own key for the
    // binding lookup.
    static char site;
    Calls().write.CallOn(MxPeerBindings().Find(&site, BoundModule()), BoundObjectID(), data, length, position);
}

AVFileChunkInfo DHOverride64::DHGetFileChunkInfo64()
{
    static char site;
    return Calls().chunkInfo.CallOn(MxPeerBindings().Find(&site, BoundModule()), BoundObjectID());
}

int64_t DHOverride64::DHGetHeaderSize64()
{
    static char site;
    return Calls().headerSize.CallOn(MxPeerBindings().Find(&site, BoundModule()), BoundObjectID());
}

namespace DHOverride64Methods {

MxObjectRef New(const MxObjectSpec& client)
{
    auto* object = new DHOverride64;
    // Without an identity and a UID the object stays unbound, yet the client still receives its
    // peer ID.
    if (client.identity != 0 && !(client.uid == MxUID{}))
        object->Bind(client);
    return MxObjectRef{object->PeerID()};
}

namespace {
// A handle the client names must be a live one of this process; 0 is none.
Handle LiveHandle(QT64Handle alias)
{
    Handle h = alias.Get();
    if (h && !IsHandleValid(h))
        MxThrowProtocolError();
    return h;
}
}   // namespace

void SetAliasOverride(QT64Handle alias, DHOverride64* object)
{
    DHOverride::SetAliasOverride(LiveHandle(alias), object);
}

DHOverride64* GetAliasOverride(QT64Handle alias)
{
    // The tie may lead to an object of another class derived from DHOverride; the cast then gives
    // null.
    return dynamic_cast<DHOverride64*>(DHOverride::GetAliasOverride(LiveHandle(alias)));
}

QT64Component GetDataHandler() { return QT64Component(DHOverride::Register()); }

}   // namespace DHOverride64Methods

bool DHOverride64::RegisterMethods()
{
    static const bool done = [] {
        namespace M = DHOverride64Methods;
        MxRegisterPeerOps<Self>();
        const MxMethodRow constructor = MxServe<&M::New>(kMxConstructor, "DHOverride64::DHOverride64", {});
        const MxMethodRow write = MxServe<&Self::DHWriteCallback64>(kMxMethod, "DHOverride64::DHWriteCallback64",
                                                                    {"void", "char *", "int", "Int64"});
        const MxMethodRow info =
            MxServe<&Self::DHGetFileChunkInfo64>(kMxMethod, "DHOverride64::DHGetFileChunkInfo64", {"AVFileChunkInfo"});
        const MxMethodRow header =
            MxServe<&Self::DHGetHeaderSize64>(kMxMethod, "DHOverride64::DHGetHeaderSize64", {"Int64"});
        const MxMethodRow rows[] = {
            MxServe<&M::SetAliasOverride>(kMxStatic, "DHOverride64::SetAliasOverride",
                                          {"void", "QT64Handle", "DHOverride64 *"}),
            MxServe<&M::GetAliasOverride>(kMxStatic, "DHOverride64::GetAliasOverride",
                                          {"DHOverride64 *", "QT64Handle"}),
            MxServe<&M::GetDataHandler>(kMxStatic, "DHOverride64::GetDataHandler", {"QT64Component"}),
        };
        auto serve = [](const MxMethodRow& r) { MxRegisterMethod(r.signature, r.typed, r.message); };
        serve(constructor);
        // Each client key has the same name and argument types as the method served right after
        // it.
        MxDeclareMethod(Calls().write.Signature(), false);
        serve(write);
        MxDeclareMethod(Calls().chunkInfo.Signature(), false);
        serve(info);
        MxDeclareMethod(Calls().headerSize.Signature(), false);
        serve(header);
        for (const MxMethodRow& r : rows)
            serve(r);
        return true;
    }();
    return done;
}

bool RegisterDHOverride64Methods() { return DHOverride64::RegisterMethods(); }

namespace {
const bool kRegistered = RegisterDHOverride64Methods();
}   // namespace
