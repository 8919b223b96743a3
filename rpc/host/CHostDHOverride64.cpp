/*
 * Stands in for the client of a remote override object. Static initialisation registers the
 * handlers for the owner's three callbacks and for two notices; constructing an object enters it
 * in the live-object registry and then has the child make the owner from its Spec. Calls then run
 * both ways: stubs carry this side's requests to the child, while incoming callbacks record what
 * they got and answer from the public fields a test sets. The list of writes is shared between
 * callbacks and readers, and mLock guards it.
 */
#include "rpc/host/CHostDHOverride64.h"
#include "rpc/host/CHostQT64Callbacks.h"

#include "sharedpool/CRawPointerArg.h"

#include "rpc/MxShadow.h"

#include <LiveObjectRegistry.h>

namespace {

// "::$sd" and "::$sv" of the owner's class: recorded with their target.
template <uint32_t kKind> struct Notice {
    static void Record(uint64_t target)
    {
        // For target 42 the delete notice is logged as "::$sd DHOverride64 42", the other one as
        // "::$sv DHOverride64 42".
        CHostCallbackLog::Add(std::string(kKind == kMxOpShadowDelete ? "::$sd " : "::$sv ") + "DHOverride64 " +
                              std::to_string(target));
    }
    static void Typed(uint64_t target, MxReplyBlock&) { Record(target); }
    static int32_t Message(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        // The target is read from the request at the context's offset and logged before the empty
        // reply is appended; Typed reaches the same Record with its target already decoded.
        Record(MxReadOpTarget(r));
        MxAppendNoResult(context.reply);
        return 0;
    }
};

const MxMethodRow kRows[] = {
    MxServe<&CHostDHOverride64::DHWriteCallback64>(kMxPeerVirtual, "DHOverride64::DHWriteCallback64",
                                                   {"void", "char *", "int", "Int64"}),
    MxServe<&CHostDHOverride64::DHGetFileChunkInfo64>(kMxPeerVirtual, "DHOverride64::DHGetFileChunkInfo64",
                                                      {"AVFileChunkInfo"}),
    MxServe<&CHostDHOverride64::DHGetHeaderSize64>(kMxPeerVirtual, "DHOverride64::DHGetHeaderSize64", {"Int64"}),
};
// The lambda runs once, during static initialisation, and its result serves only to give the
// registration a variable to hang on.
const bool kRegistered = [] {
    MxRegisterMethods(kRows);
    MxRegisterMethod(MxSignature(kMxOpShadowDelete, "DHOverride64"),
                     reinterpret_cast<MxTypedEntry>(&Notice<kMxOpShadowDelete>::Typed),
                     &Notice<kMxOpShadowDelete>::Message);
    MxRegisterMethod(MxSignature(kMxOpShadowRelease, "DHOverride64"),
                     reinterpret_cast<MxTypedEntry>(&Notice<kMxOpShadowRelease>::Typed),
                     &Notice<kMxOpShadowRelease>::Message);
    return true;
}();

}   // namespace

struct CHostDHOverride64::Stubs {
    explicit Stubs(MxModule* child)
    {
        // A stub gets its module only through this list, so one added below has to be added here
        // too.
        for (MxMethodBinding* b : {&make.Binding(), &destroy.Binding(), &setAlias.Binding(), &getAlias.Binding(),
                                   &getHandler.Binding(), &write.Binding()})
            b->SetModule(child);
    }
    MxStub<MxObjectRef(MxObjectSpec)> make{kMxConstructor, "DHOverride64::DHOverride64", {}};
    MxStub<void()> destroy{kMxDestructor, "DHOverride64::~DHOverride64", {}};
    MxStub<void(CHostQT64Ref, CHostQT64ProxyRef)> setAlias{
        kMxStatic, "DHOverride64::SetAliasOverride", {"void", "QT64Handle", "DHOverride64 *"}};
    MxStub<CHostQT64ProxyRef(CHostQT64Ref)> getAlias{
        kMxStatic, "DHOverride64::GetAliasOverride", {"DHOverride64 *", "QT64Handle"}};
    MxStub<CHostQT64Ref()> getHandler{kMxStatic, "DHOverride64::GetDataHandler", {"QT64Component"}};
    MxStub<void(CHostPointerElement, int, int64_t)> write{
        kMxMethod, "DHOverride64::DHWriteCallback64", {"void", "char *", "int", "Int64"}};
};

CHostDHOverride64::CHostDHOverride64(MxModule* child) : mChild(child), mStubs(new Stubs(child))
{
    (void)kRegistered;
    // Registered before Spec() hands this object's address to the child, so the ID is in the
    // registry by the time the other side can use it.
    TLiveObjectRegistry<CHostDHOverride64>::Add(this);
    try {
        mRemote = mStubs->make(Spec()).id;
    } catch (...) {
        // A constructor that throws gets no destructor call, so the registry entry and the raw
        // mStubs pointer are undone by hand.
        TLiveObjectRegistry<CHostDHOverride64>::Remove(this);
        delete mStubs;
        throw;
    }
}

CHostDHOverride64::~CHostDHOverride64()
{
    // A destructor is noexcept by default, so an exception from the remote call would end the
    // process. The registry entry and the stubs outlive that call, which still needs the stubs.
    try {
        DeleteRemote();
    } catch (...) {
    }
    TLiveObjectRegistry<CHostDHOverride64>::Remove(this);
    delete mStubs;
}

void CHostDHOverride64::DeleteRemote()
{
    if (mRemote == 0)
        return;
    const uint64_t remote = mRemote;
    // Cleared before the call, so a destroy that throws is not tried a second time by the
    // destructor.
    mRemote = 0;
    mStubs->destroy.Call(remote);
}

// The ID is the object's own address, which is why copying is deleted: a copy would have another
// identity than the one the child was given.
MxObjectSpec CHostDHOverride64::Spec() const { return MxObjectSpec{MxMakeProcessUID(), ID()}; }

void CHostDHOverride64::DHWriteCallback64(CHostPointerElement data, int length, int64_t position)
{
    const uint8_t* dataElement = data.element;
    Write w{position, length, {}};
    // A length of 0 or less, or a pointer that does not resolve, leaves bytes empty and at null,
    // but the write is still recorded with its position and length.
    if (length > 0) {
        if (const void* bytes = CRawPointerArg(dataElement).Resolve(uint64_t(length))) {
            w.at = static_cast<const char*>(bytes);
            // Copied by count, so zero bytes inside the data are kept.
            w.bytes.assign(w.at, size_t(length));
        }
    }
    {
        // The lock ends with this block, before onWrite runs; a handler can therefore call
        // Writes() without deadlocking on mLock.
        std::lock_guard<std::mutex> hold(mLock);
        mWrites.push_back(w);
    }
    if (onWrite)
        onWrite(w);
}

AVFileChunkInfo CHostDHOverride64::DHGetFileChunkInfo64()
{
    ++mInfoFetches;
    return info;
}

CHostHeaderSize CHostDHOverride64::DHGetHeaderSize64()
{
    ++mHeaderQuestions;
    return headerSize;
}

void CHostDHOverride64::SetAliasOverride(uint64_t handle, uint64_t object)
{
    mStubs->setAlias(CHostQT64Ref{handle}, CHostQT64ProxyRef{object});
}

uint64_t CHostDHOverride64::GetAliasOverride(uint64_t handle) { return mStubs->getAlias(CHostQT64Ref{handle}).value; }

uint64_t CHostDHOverride64::GetDataHandler() { return mStubs->getHandler().value; }

void CHostDHOverride64::CallWriteCallback(const MxElement& pointer, int length, int64_t position)
{
    mStubs->write.Call(mRemote, CHostPointerElement{pointer.Bytes()}, length, position);
}

std::vector<CHostDHOverride64::Write> CHostDHOverride64::Writes() const
{
    // The copy is made under the lock, so the caller gets a snapshot that later writes do not
    // alter.
    std::lock_guard<std::mutex> hold(mLock);
    return mWrites;
}
