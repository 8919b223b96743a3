#pragma once
// The shadow side of a remote object reference: a local object standing for an object that another
// module owns. It names its owner (module MxUID and 64-bit owner object id), registers itself with the
// owner ("::$gr"), asks the owner to let it go ("::$vd"), and obeys the owner's requests to delete
// ("::$sd"), release ("::$sv"), count ("::$sc") and describe it ("::$sq"). A class T derives from
// MxShadow<T> and registers its generic operations once with MxRegisterShadowOps<T>().
//
// Every reference that arrives from a peer is resolved against the live shadows of the class
// (TLiveObjectRegistry<T>): an unknown or destroyed shadow is a protocol error, never a dereference.

#include "rpc/MxDescriptors.h"
#include "rpc/MxElement.h"
#include "rpc/MxErrors.h"
#include "rpc/MxException.h"
#include "rpc/MxMethodRegistry.h"
#include "rpc/MxModule.h"
#include "rpc/MxObjectTable.h"
#include "rpc/MxPeerBinding.h"
#include "rpc/MxSignature.h"
#include "rpc/MxTransport.h"

#include "foundation/LException.h"

#include <LiveObjectRegistry.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

// ---- Framework functions shared by both sides ----

/// The class name from a run-time type name: its leading length digits skipped ("11CSharedPool").
std::string MxClassNameFromTypeName(const char* typeName);

/// The name under which a class's generic operations are registered; specialise to give another one.
template <class T>
struct MxClassNameOf {
    static const char* Get()
    {
        static const std::string name = MxClassNameFromTypeName(typeid(T).name());
        return name.c_str();
    }
};

/// Typed entries of the generic operations (the local path of an in-process link).
using MxOpEntry = void (*)(uint64_t target, MxReplyBlock& reply);
using MxOpValueEntry = void (*)(uint64_t target, int32_t value, const MxUID& module, MxReplyBlock& reply);
using MxOpSpecEntry = void (*)(uint64_t target, uint64_t object, const MxUID& module, MxReplyBlock& reply);
using MxOpElementEntry = void (*)(MxReplyBlock& result, uint64_t target, MxReplyBlock& reply);
/// "::$gi": the new shadow (as the class's own pointer) or null.
using MxOpInstanceEntry = void* (*)(const MxObjectDescriptor& descriptor, const char* requestedClass, uint64_t id);

/// Binds on first use; a failed binding is marked and throws LException (status, "unresolvable stub").
void MxEnsureBound(MxMethodBinding& binding, const MxSignature& signature);
/// An operation with only its target ("::$vd", "::$sd", "::$sv").
void MxInvokeOp(MxMethodBinding& binding, uint64_t target, bool throwIfUnbound);
/// An operation with a 32-bit value and a module ("::$pc", "::$sc").
void MxInvokeOpWithModule(MxMethodBinding& binding, uint64_t target, int32_t value, bool throwIfUnbound,
                          const MxUID& module);
/// "::$gr" with its 'OjSp'.
void MxInvokeOpWithSpec(MxMethodBinding& binding, uint64_t target, const MxObjectSpec& spec);
/// An operation answered by one element ("::$qh", "::$sq"); an empty answer clears out.
void MxInvokeOpForElement(MxMethodBinding& binding, MxElement& out, uint64_t target, bool throwIfUnbound);

/// Look-up, route and link failures: after these a shadow is simply not made.
bool MxIsLinkFailure(int32_t code);
/// Runs f and tells whether it returned; every failure is swallowed except LException code 1 (the stop
/// of the current thread), which passes on.
template <class F>
bool MxBestEffort(F&& f)
{
    try {
        f();
        return true;
    } catch (const LException& e) {
        if (e.GetCode() == 1)
            throw;
    } catch (...) {
    }
    return false;
}
/// Bindings of sends to one given module (peer-side sends), per call site.
MxPeerBindingTable& MxPeerBindings();

/// Message-entry helpers: the type-13 target, and the reply of an operation without result.
uint64_t MxReadOpTarget(MxElementReader& reader);
void MxAppendNoResult(MxElement& reply);

/// The object of class C that a reference from a peer names; 0 gives null when allowed, any other value
/// that names no live object of the class is a protocol error.
template <class C>
C* MxResolveReference(uint64_t id, bool allowNull = false)
{
    if (id == 0 && allowNull)
        return nullptr;
    C* object = id ? TLiveObjectRegistry<C>::Find(id) : nullptr;
    if (!object)
        MxThrowProtocolError();
    return object;
}

// ---- The shadow ----

/// Arguments of the shadow constructor.
struct MxShadowArgs {
    uint64_t ownerObjectID = 0;
    bool fromReference = false;
    bool noBind = false;
    const MxObjectDescriptor* descriptor = nullptr;
};
/// Selects the constructor of an owning shadow: the class's remote constructor fills the owner later.
struct MxOwningShadow {};

template <class T>
class MxShadow {
public:
    MxShadow(const MxShadow&) = delete;
    MxShadow& operator=(const MxShadow&) = delete;

    static const char* ClassName() { return MxClassNameOf<T>::Get(); }
    /// Owner object id -> the shadow that stands for it.
    static MxObjectTable<T>& ObjectTable() { return Class().table; }

    /// A new shadow for an object of the owner module. Callers look the id up in ObjectTable() first.
    static T* FromReference(uint64_t ownerObjectID);
    /// Builds the shadow (new T(args)), then, unless noBind, registers it with its owner ("::$gr") and
    /// enters it in the object table; when that throws, the shadow is deleted and the exception passes on.
    static T* Create(const MxShadowArgs& args);
    /// "::$gi": a shadow built from the descriptor, when it stands for the requested id and class.
    static T* CreateFromDescriptor(const MxObjectDescriptor& descriptor, const char* requestedClass, uint64_t requestedID);

    /// A shadow built from a reference asks its owner to release ("::$vd") and stays until the owner
    /// deletes it; any other shadow deletes itself (an owning shadow's destructor ends the remote object).
    void ReleaseToOwner();
    /// 'MxDM' {type 9 own address, type 48 class name}.
    MxElement WriteDescriptor() const;

    const MxUID& OwnerModule() const { return mOwnerModule; }
    uint64_t OwnerObjectID() const { return mOwnerObjectID.load(std::memory_order_acquire); }
    bool IsFromReference() const { return mFromReference; }
    bool IsNoBind() const { return mNoBind; }
    /// An owning shadow: made by the class's remote constructor; destroying it destroys the remote object.
    bool IsOwning() const { return !mFromReference && !mNoBind; }
    /// How this process names the shadow to others: its address, all 64 bits.
    uint64_t SelfID() const { return uint64_t(uintptr_t(static_cast<const T*>(this))); }

protected:
    /// Keeps the flags and the owner object id; Create makes the registration once T is built.
    explicit MxShadow(const MxShadowArgs& args);
    explicit MxShadow(MxOwningShadow) {}
    ~MxShadow();
    /// Owner module and id from a remote constructor's reply (call it from T's constructor or later): the
    /// shadow becomes reachable and the id is (re-)entered in the object table.
    void SetOwner(const MxUID& module, uint64_t ownerObjectID);
    /// For the destructor of an owning shadow: calls the owner's remote destructor ("T::~T"). A failure
    /// is dropped while another exception unwinds, and passed on otherwise. Other shadows do nothing.
    void DestroyOwnerObject();

private:
    struct ClassState {
        MxObjectTable<T> table{64};
        MxMethodBinding getReference, release, queryHandle, destructor;
        std::atomic<bool> queryHandleFailed{false};
    };
    static ClassState& Class()
    {
        static ClassState* state = new ClassState;   // lives as long as the process
        return *state;
    }
    static MxSignature Op(uint32_t kind) { return MxSignature(kind, ClassName()); }
    T* Self() { return static_cast<T*>(this); }
    /// Makes the built shadow reachable from peers (its live-object registration).
    void Publish();
    void Attach();
    void EnterID(uint64_t id);
    void LeaveTable();

    MxUID mOwnerModule{};
    std::atomic<uint64_t> mOwnerObjectID{0};
    T* mSelf = nullptr;   // set once T is built; the destructor cannot derive it any more
    const bool mFromReference = false;
    const bool mNoBind = false;
};

template <class T>
MxShadow<T>::MxShadow(const MxShadowArgs& args)
    : mOwnerObjectID(args.ownerObjectID), mFromReference(args.fromReference), mNoBind(args.noBind)
{
}

template <class T>
void MxShadow<T>::Publish()
{
    if (mSelf)
        return;
    mSelf = Self();
    TLiveObjectRegistry<T>::Add(mSelf);
}

template <class T>
T* MxShadow<T>::Create(const MxShadowArgs& args)
{
    T* shadow = new T(args);
    try {
        shadow->MxShadow<T>::Attach();
    } catch (...) {
        delete shadow;   // a counted shadow's destruction also undoes its hub registration
        throw;
    }
    return shadow;
}

template <class T>
void MxShadow<T>::Attach()
{
    Publish();
    if (mNoBind)
        return;
    ClassState& c = Class();
    MxEnsureBound(c.getReference, Op(kMxOpGetReference));
    MxModule* module = c.getReference.GetModule();
    mOwnerModule = module ? module->GetUID() : MxUID{};
    const uint64_t id = mOwnerObjectID.exchange(0, std::memory_order_acq_rel);
    EnterID(id);
    MxInvokeOpWithSpec(c.getReference, id, MxObjectSpec{MxMakeProcessUID(), SelfID()});
}

template <class T>
MxShadow<T>::~MxShadow()
{
    if (!mSelf)
        return;   // never reachable
    TLiveObjectRegistry<T>::Remove(mSelf);
    LeaveTable();
}

template <class T>
void MxShadow<T>::EnterID(uint64_t id)
{
    LeaveTable();
    mOwnerObjectID.store(id, std::memory_order_release);
    if (id != 0)
        (void)Class().table.Enter(id, mSelf);
}

template <class T>
void MxShadow<T>::LeaveTable()
{
    const uint64_t id = mOwnerObjectID.exchange(0, std::memory_order_acq_rel);
    // Another shadow may have taken the id meanwhile; its entry stays.
    if (id != 0 && mSelf && Class().table.Find(id) == mSelf)
        (void)Class().table.Remove(id);
}

template <class T>
void MxShadow<T>::SetOwner(const MxUID& module, uint64_t ownerObjectID)
{
    Publish();
    mOwnerModule = module;
    EnterID(ownerObjectID);
}

template <class T>
void MxShadow<T>::DestroyOwnerObject()
{
    const uint64_t id = OwnerObjectID();
    if (!IsOwning() || id == 0)
        return;
    const bool unwinding = std::uncaught_exceptions() > 0;
    try {
        ClassState& c = Class();
        MxEnsureBound(c.destructor, Op(kMxDestructor));
        MxInvokeOp(c.destructor, id, true);
    } catch (...) {
        if (!unwinding)
            throw;
    }
}

template <class T>
T* MxShadow<T>::FromReference(uint64_t ownerObjectID)
{
    ClassState& c = Class();
    std::unique_ptr<MxObjectDescriptor> descriptor;
    if (!c.queryHandleFailed.load(std::memory_order_acquire)) {
        if (c.queryHandle.Entry() == 0 && MxBindMethod(c.queryHandle, Op(kMxOpQueryHandle).Text(), c.queryHandle) != 0) {
            c.queryHandle.SetFailed(true);
            c.queryHandleFailed.store(true, std::memory_order_release);   // never asked again
        } else {
            MxElement answer;
            MxInvokeOpForElement(c.queryHandle, answer, ownerObjectID, true);
            if (!answer.IsEmpty()) {
                descriptor = std::make_unique<MxObjectDescriptor>();
                descriptor->Read(answer.Bytes());
            }
        }
    }
    if (descriptor) {
        MxMethodEntries entries;
        if (MxFindMethodEntries(MxSignature(kMxOpGetInstance, descriptor->className.c_str()).Text(), &entries) && entries.typed) {
            if (void* shadow = reinterpret_cast<MxOpInstanceEntry>(entries.typed)(*descriptor, ClassName(), ownerObjectID))
                return static_cast<T*>(shadow);
        }
    }
    return Create(MxShadowArgs{ownerObjectID, true, false, nullptr});
}

template <class T>
T* MxShadow<T>::CreateFromDescriptor(const MxObjectDescriptor& descriptor, const char* requestedClass, uint64_t requestedID)
{
    T* shadow = nullptr;
    try {
        shadow = Create(MxShadowArgs{descriptor.identity, true, false, &descriptor});
    } catch (const LException& e) {
        if (e.GetCode() != 1 && MxIsLinkFailure(e.GetCode()))
            return nullptr;
        throw;
    }
    if (shadow->OwnerObjectID() == requestedID && requestedClass && std::strcmp(requestedClass, ClassName()) == 0)
        return shadow;
    delete shadow;
    return nullptr;
}

template <class T>
void MxShadow<T>::ReleaseToOwner()
{
    if (mFromReference) {
        ClassState& c = Class();
        MxEnsureBound(c.release, Op(kMxOpRelease));
        MxInvokeOp(c.release, OwnerObjectID(), true);   // the owner's "::$sd" may delete this shadow meanwhile
        return;
    }
    delete Self();
}

template <class T>
MxElement MxShadow<T>::WriteDescriptor() const
{
    MxObjectDescriptor d;
    d.identity = SelfID();
    d.className = ClassName();
    return d.Write();
}

// ---- Handlers of the shadow side ----

template <class T>
struct MxShadowOps {
    static void DeleteShadow(T* shadow)
    {
        if constexpr (requires { shadow->EndForOwner(); })
            shadow->EndForOwner();   // a counted shadow is not deleted under a local holder
        else
            delete shadow;
    }
    static void ReleaseShadow(T* shadow)
    {
        if constexpr (requires { shadow->EndForOwner(); }) {
            if (!shadow->IsFromReference()) {
                shadow->EndForOwner();
                return;
            }
        }
        shadow->ReleaseToOwner();
    }
    static void Count(T* shadow, int32_t code, const MxUID& module)
    {
        if constexpr (requires { shadow->OnShadowCount(code, module); })
            shadow->OnShadowCount(code, module);
        else
            (void)shadow, (void)code, (void)module;   // a plain shadow keeps no count
    }

    // "::$sd": a null target does nothing.
    static void DeleteTyped(uint64_t target, MxReplyBlock& reply)
    {
        try {
            if (T* s = MxResolveReference<T>(target, true))
                DeleteShadow(s);
        } catch (...) {
            MxStoreCurrentException(reply);
        }
    }
    static int32_t DeleteMessage(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        if (T* s = MxResolveReference<T>(MxReadOpTarget(r), true))
            DeleteShadow(s);
        MxAppendNoResult(context.reply);
        return 0;
    }
    // "::$sv"
    static void ReleaseTyped(uint64_t target, MxReplyBlock& reply)
    {
        try {
            ReleaseShadow(MxResolveReference<T>(target));
        } catch (...) {
            MxStoreCurrentException(reply);
        }
    }
    static int32_t ReleaseMessage(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        ReleaseShadow(MxResolveReference<T>(MxReadOpTarget(r)));
        MxAppendNoResult(context.reply);
        return 0;
    }
    // "::$sc"
    static void CountTyped(uint64_t target, int32_t code, const MxUID& module, MxReplyBlock& reply)
    {
        try {
            Count(MxResolveReference<T>(target), code, module);
        } catch (...) {
            MxStoreCurrentException(reply);
        }
    }
    static int32_t CountMessage(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        const uint64_t target = MxReadOpTarget(r);
        const int32_t code = MxReadType8(r);
        const MxUID module = MxMxUIDOf(r.Next());
        Count(MxResolveReference<T>(target), code, module);
        MxAppendNoResult(context.reply);
        return 0;
    }
    // "::$sq"
    static void QueryTyped(MxReplyBlock& result, uint64_t target, MxReplyBlock& reply)
    {
        try {
            result.Store(MxResolveReference<T>(target)->WriteDescriptor());
        } catch (...) {
            MxStoreCurrentException(reply);
        }
    }
    static int32_t QueryMessage(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        context.reply.Append(MxResolveReference<T>(MxReadOpTarget(r))->WriteDescriptor());
        return 0;
    }
    // "::$gi"
    static void* Instance(const MxObjectDescriptor& descriptor, const char* requestedClass, uint64_t id)
    {
        return MxShadow<T>::CreateFromDescriptor(descriptor, requestedClass, id);
    }
};

/// Registers "::$sd", "::$sv", "::$sc", "::$gi" (typed entry only) and "::$sq" for T, then declares the
/// class; once per process, at static initialisation. Returns true.
template <class T>
bool MxRegisterShadowOps()
{
    static const bool done = [] {
        using O = MxShadowOps<T>;
        const char* name = MxShadow<T>::ClassName();
        auto typed = [](auto f) { return reinterpret_cast<MxTypedEntry>(f); };
        MxRegisterMethod(MxSignature(kMxOpShadowDelete, name), typed(&O::DeleteTyped), &O::DeleteMessage);
        MxRegisterMethod(MxSignature(kMxOpShadowRelease, name), typed(&O::ReleaseTyped), &O::ReleaseMessage);
        MxRegisterMethod(MxSignature(kMxOpShadowCount, name), typed(&O::CountTyped), &O::CountMessage);
        MxRegisterMethod(MxSignature(kMxOpGetInstance, name), typed(&O::Instance), nullptr);
        MxRegisterMethod(MxSignature(kMxOpShadowQuery, name), typed(&O::QueryTyped), &O::QueryMessage);
        MxDeclareClass(name, false);
        return true;
    }();
    return done;
}
