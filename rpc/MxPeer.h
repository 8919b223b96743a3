#pragma once
// The peer side of a remote object reference: an object of this process bound to a counterpart in
// another module, which keeps a record of every shadow that registered with it ("::$gr") and tells each
// of them when it is destroyed ("::$sd", best effort). It answers release ("::$vd"), hold changes and
// export claims ("::$pc") and descriptor queries ("::$qh"). A class P derives from MxPeer<P> and
// registers its operations once with MxRegisterPeerOps<P>(). P may hide the hooks OnHoldChange,
// ReleaseExportedReference and Release with its own. The object is named to other modules by the
// address of its peer part (PeerID); requests are resolved against the live peer parts of the class.

#include "rpc/MxShadow.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <vector>

template <class P>
class MxPeer {
public:
    MxPeer(const MxPeer&) = delete;
    MxPeer& operator=(const MxPeer&) = delete;

    static const char* ClassName() { return MxClassNameOf<P>::Get(); }
    uint64_t PeerID() const { return uint64_t(uintptr_t(this)); }
    /// The peer object a reference from another module names (a protocol error when there is none).
    static P* Resolve(uint64_t id) { return static_cast<P*>(MxResolveReference<MxPeer>(id)); }

    /// Binds the object to its counterpart (the 'OjSp' it was constructed from).
    void Bind(const MxObjectSpec& counterpart)
    {
        mBoundModule = counterpart.uid;
        mBoundObjectID = counterpart.identity;
    }
    const MxUID& BoundModule() const { return mBoundModule; }
    uint64_t BoundObjectID() const { return mBoundObjectID; }

    /// "::$gr": a shadow in another module registered with this object.
    void AddPeerRecord(const MxObjectSpec& shadow)
    {
        auto* record = new Record{shadow.uid, shadow.identity, mPeers.load(std::memory_order_relaxed)};
        while (!mPeers.compare_exchange_weak(record->next, record, std::memory_order_acq_rel))
            ;
    }
    /// The shadows registered with it, the last registered first.
    std::vector<MxObjectSpec> PeerRecords() const
    {
        std::vector<MxObjectSpec> out;
        for (const Record* r = mPeers.load(std::memory_order_acquire); r; r = r->next)
            out.push_back(MxObjectSpec{r->module, r->object});
        return out;
    }
    size_t PeerCount() const
    {
        size_t n = 0;
        for (const Record* r = mPeers.load(std::memory_order_acquire); r; r = r->next)
            ++n;
        return n;
    }

    /// The release operation ("::$vd"): a bound object passes it on to its counterpart ("::$sv"); when
    /// that cannot be sent, or the object is unbound, the object is deleted.
    void Release()
    {
        if (mBoundObjectID != 0) {
            static char site;
            const bool sent = MxBestEffort([&] {
                MxMethodBinding& b = MxPeerBindings().Find(&site, mBoundModule);
                MxEnsureBound(b, MxSignature(kMxOpShadowRelease, ClassName()));
                MxInvokeOp(b, mBoundObjectID, true);
            });
            if (sent)
                return;
        }
        delete static_cast<P*>(this);
    }
    /// "::$pc" codes 1 (the sender holds the object) and 2 (it dropped it): ignored by default.
    void OnHoldChange(int32_t, const MxUID&) {}
    /// "::$pc" with any other code: the export whose id is the code, made by the module, is claimed.
    void ReleaseExportedReference(const MxUID&, int32_t) {}

    /// 'MxDM' {type 9 own address, type 48 class name}.
    MxElement WriteDescriptor() const
    {
        MxObjectDescriptor d;
        d.identity = PeerID();
        d.className = ClassName();
        return d.Write();
    }

protected:
    MxPeer() { TLiveObjectRegistry<MxPeer>::Add(this); }
    /// Tells every registered shadow, the last registered first, that the object is gone.
    ~MxPeer() noexcept(false)
    {
        TLiveObjectRegistry<MxPeer>::Remove(this);   // no request reaches it from here on
        Record* r = mPeers.exchange(nullptr, std::memory_order_acq_rel);
        std::exception_ptr stopped;
        while (r) {
            Record* next = r->next;
            if (!stopped) {
                try {
                    (void)MxBestEffort([&] {
                        static char site;
                        MxMethodBinding& b = MxPeerBindings().Find(&site, r->module);
                        MxEnsureBound(b, MxSignature(kMxOpShadowDelete, ClassName()));
                        MxInvokeOp(b, r->object, true);
                    });
                } catch (...) {
                    stopped = std::current_exception();   // the thread is being stopped: no further sends
                }
            }
            delete r;
            r = next;
        }
        if (stopped && std::uncaught_exceptions() == 0)
            std::rethrow_exception(stopped);
    }

private:
    struct Record {
        MxUID module;
        uint64_t object;
        Record* next;
    };
    MxUID mBoundModule{};
    uint64_t mBoundObjectID = 0;
    std::atomic<Record*> mPeers{nullptr};
};

// ---- Handlers of the peer side ----

/// A class whose remote destructor takes a target of 0 as nothing to do declares
/// static constexpr bool kDestroyNullIsNothing = true; the others refuse it as an unknown object.
template <class P>
constexpr bool MxPeerDestroysNullAsNothing()
{
    if constexpr (requires { P::kDestroyNullIsNothing; })
        return P::kDestroyNullIsNothing;
    else
        return false;
}

template <class P>
struct MxPeerOps {
    static void Claim(P* peer, int32_t code, const MxUID& module)
    {
        if (code == 1 || code == 2)
            peer->OnHoldChange(code, module);
        else
            peer->ReleaseExportedReference(module, code);
    }

    // The remote destructor.
    static void DestroyTyped(uint64_t target, MxReplyBlock& reply)
    {
        try {
            if (target != 0 || !MxPeerDestroysNullAsNothing<P>())
                delete MxPeer<P>::Resolve(target);
        } catch (...) {
            MxStoreCurrentException(reply);
        }
    }
    static int32_t DestroyMessage(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        const uint64_t target = MxReadOpTarget(r);
        if (target != 0 || !MxPeerDestroysNullAsNothing<P>())
            delete MxPeer<P>::Resolve(target);
        MxAppendNoResult(context.reply);
        return 0;
    }
    // "::$gr"
    static void RegisterTyped(uint64_t target, uint64_t object, const MxUID& module, MxReplyBlock& reply)
    {
        try {
            MxPeer<P>::Resolve(target)->AddPeerRecord(MxObjectSpec{module, object});
        } catch (...) {
            MxStoreCurrentException(reply);
        }
    }
    static int32_t RegisterMessage(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        const uint64_t target = MxReadOpTarget(r);
        const MxObjectSpec spec = MxReadObjectSpec(r.Next());
        MxPeer<P>::Resolve(target)->AddPeerRecord(spec);
        MxAppendNoResult(context.reply);
        return 0;
    }
    // "::$vd"
    static void ReleaseTyped(uint64_t target, MxReplyBlock& reply)
    {
        try {
            MxPeer<P>::Resolve(target)->Release();
        } catch (...) {
            MxStoreCurrentException(reply);
        }
    }
    static int32_t ReleaseMessage(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        MxPeer<P>::Resolve(MxReadOpTarget(r))->Release();
        MxAppendNoResult(context.reply);
        return 0;
    }
    // "::$pc"
    static void ClaimTyped(uint64_t target, int32_t code, const MxUID& module, MxReplyBlock& reply)
    {
        try {
            Claim(MxPeer<P>::Resolve(target), code, module);
        } catch (...) {
            MxStoreCurrentException(reply);
        }
    }
    static int32_t ClaimMessage(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        const uint64_t target = MxReadOpTarget(r);
        const int32_t code = MxReadType8(r);
        const MxUID module = MxMxUIDOf(r.Next());
        Claim(MxPeer<P>::Resolve(target), code, module);
        MxAppendNoResult(context.reply);
        return 0;
    }
    // "::$qh"
    static void QueryTyped(MxReplyBlock& result, uint64_t target, MxReplyBlock& reply)
    {
        try {
            result.Store(MxPeer<P>::Resolve(target)->WriteDescriptor());
        } catch (...) {
            MxStoreCurrentException(reply);
        }
    }
    static int32_t QueryMessage(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        context.reply.Append(MxPeer<P>::Resolve(MxReadOpTarget(r))->WriteDescriptor());
        return 0;
    }
};

/// Registers the remote destructor, "::$gr", "::$vd", "::$pc" and "::$qh" for P, then declares the
/// class; once per process. Returns true.
template <class P>
bool MxRegisterPeerOps()
{
    static const bool done = [] {
        using O = MxPeerOps<P>;
        const char* name = MxPeer<P>::ClassName();
        auto typed = [](auto f) { return reinterpret_cast<MxTypedEntry>(f); };
        MxRegisterMethod(MxSignature(kMxDestructor, name), typed(&O::DestroyTyped), &O::DestroyMessage);
        MxRegisterMethod(MxSignature(kMxOpGetReference, name), typed(&O::RegisterTyped), &O::RegisterMessage);
        MxRegisterMethod(MxSignature(kMxOpRelease, name), typed(&O::ReleaseTyped), &O::ReleaseMessage);
        MxRegisterMethod(MxSignature(kMxOpHoldChange, name), typed(&O::ClaimTyped), &O::ClaimMessage);
        MxRegisterMethod(MxSignature(kMxOpQueryHandle, name), typed(&O::QueryTyped), &O::QueryMessage);
        MxDeclareClass(name, true);
        return true;
    }();
    return done;
}
