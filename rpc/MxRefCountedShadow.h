#pragma once
// Counted shadows: a shadow that local code holds through counted references. Its registered hub keeps
// the module in use while it exists; its relay hub tells the owner when it is first held and last
// dropped ("::$pc" 1 and 2) and lets a counted reference be exported ('SmPt') and claimed. A class T
// derives from MxRefCountedShadow<T, 1> and registers its operations with MxRegisterShadowOps<T>().

#include "rpc/MxRefRegisteredHub.h"
#include "rpc/MxRefRelayHub.h"
#include "rpc/MxShadow.h"

#include "foundation/CCountedObject.h"

template <class T, int kVariant = 1>
class MxRefCountedShadow : public MxRefRegisteredHub<T, kVariant>,
                           public MxShadow<T>,
                           public MxRefRelayHub<T>,
                           public virtual CCountedObject {
    using Shadow = MxShadow<T>;
    using Relay = MxRefRelayHub<T>;

public:
    virtual void ReleaseToOwner() { Shadow::ReleaseToOwner(); }
    virtual MxElement WriteDescriptor() const { return Shadow::WriteDescriptor(); }

    void Dispose() const override { Mutable()->ReleaseToOwner(); }
    void OnFirstRetain() const override;
    void OnLastRelease() const override;
    /// Retains the object on behalf of the receiver of an 'SmPt' and returns the export id.
    int32_t ExportReference() const override;
    /// A claim of an export: ours is released; another module's is forwarded to the owner.
    void ReleaseExportedReference(const MxUID& module, int32_t id) const override;

    /// "::$sc": 1 the peer holds the object, 2 it lets go, any other code claims that export.
    void OnShadowCount(int32_t code, const MxUID& module);
    /// The owner's "::$sd", or its "::$sv" of an owning shadow: the shadow goes at once when nothing here
    /// holds it; otherwise the peer's hold is dropped and the last local reference ends it, so that no
    /// holder is left with a deleted object.
    void EndForOwner();

    /// The 'SmPt' of a counted reference to this object (exports it).
    MxCountedPointer MakeCountedPointer() const
    {
        return MxCountedPointer{this->OwnerObjectID(), MxMakeProcessUID(), ExportReference()};
    }
    /// The receiver's side of an 'SmPt': the shadow for its object (found or built), held, and the
    /// export claimed. A null reference gives null.
    static CCountedPtr<T> FromCountedPointer(const MxCountedPointer& pointer);

protected:
    explicit MxRefCountedShadow(const MxShadowArgs& args) : Shadow(args) {}
    explicit MxRefCountedShadow(MxOwningShadow tag) : Shadow(tag) {}

private:
    MxRefCountedShadow* Mutable() const { return const_cast<MxRefCountedShadow*>(this); }
    T* Self() const { return static_cast<T*>(Mutable()); }
    /// One hold announcement; true when it reached the owner.
    bool Send(typename Relay::ClassState& c, MxMethodBinding& binding, int32_t code, const MxUID& module) const
    {
        (void)c;
        return MxBestEffort([&] {
            MxEnsureBound(binding, MxSignature(kMxOpHoldChange, Shadow::ClassName()));
            MxInvokeOpWithModule(binding, this->OwnerObjectID(), code, false, module);
        });
    }
    mutable std::atomic<bool> mEndWithLastRelease{false};

    bool Announce(int32_t code) const
    {
        auto& c = Relay::Class();
        const bool sent = Send(c, c.holdBinding, code, MxMakeProcessUID());
        if (sent) {
            this->mHoldAnnounced.store(code == 1, std::memory_order_release);
            if (code == 1)
                this->mHoldEverAnnounced.store(true, std::memory_order_release);
        }
        return sent;
    }
};

template <class T, int V>
void MxRefCountedShadow<T, V>::OnFirstRetain() const
{
    this->mHoldWanted.store(true, std::memory_order_release);
    this->mRetainedOnce.store(true, std::memory_order_release);
    if (this->mMode == 2 && this->IsFromReference() && !this->mHoldAnnounced.load(std::memory_order_acquire))
        (void)Announce(1);
}

template <class T, int V>
void MxRefCountedShadow<T, V>::OnLastRelease() const
{
    if (mEndWithLastRelease.load(std::memory_order_acquire)) {
        delete Self();
        return;
    }
    this->mHoldWanted.store(false, std::memory_order_release);
    if (!this->IsFromReference()) {
        if (this->mRetainedOnce.load(std::memory_order_acquire))
            Dispose();   // an owning shadow goes with its last reference
        return;
    }
    if (this->mMode != 2)
        return;
    if (this->mHoldAnnounced.load(std::memory_order_acquire)) {
        (void)Announce(2);
    } else if (this->mRetainedOnce.load(std::memory_order_acquire) && !this->mHoldEverAnnounced.load(std::memory_order_acquire)) {
        // The first hold never reached the owner: tell it now, so that the drop that follows matches.
        if (Announce(1))
            (void)Announce(2);
    }
}

template <class T, int V>
int32_t MxRefCountedShadow<T, V>::ExportReference() const
{
    const LXTime now = LXTime::Now();
    const LXTime timeout = GetExportTimeout();
    MxRelayTable<T>& table = Relay::RelayTable();
    uint32_t id;
    do
        id = MxExportIDFromCount(Relay::ExportCounter().fetch_add(1, std::memory_order_acq_rel) + 1);
    while (table.Find(id) != nullptr);
    Retain();   // before the id exists anywhere, so no claim can come first
    (void)table.Enter(id, new MxExportRecord<T>{LXTime(int64_t(now) + int64_t(timeout)), Self()});
    return int32_t(id);
}

template <class T, int V>
void MxRefCountedShadow<T, V>::ReleaseExportedReference(const MxUID& module, int32_t id) const
{
    if (module == MxMakeProcessUID()) {
        MxRelayTable<T>& table = Relay::RelayTable();
        MxExportRecord<T>* record = table.Find(uint32_t(id));
        // Of two claims of one export only the one that removes it releases; an unknown id is ignored.
        if (record && table.Remove(uint32_t(id))) {
            T* object = record->object;
            delete record;
            object->Release();
        }
        return;
    }
    auto& c = Relay::Class();
    (void)Send(c, c.claimBinding, id, module);   // a failed forward is dropped; the exporter keeps its record
}

template <class T, int V>
void MxRefCountedShadow<T, V>::OnShadowCount(int32_t code, const MxUID& module)
{
    if (code == 1) {
        if (!this->mHeldForPeer.exchange(true, std::memory_order_acq_rel))
            Retain();
    } else if (code == 2) {
        if (this->mHeldForPeer.exchange(false, std::memory_order_acq_rel))
            Release();
    } else {
        ReleaseExportedReference(module, code);
    }
}

template <class T, int V>
void MxRefCountedShadow<T, V>::EndForOwner()
{
    if (!this->RetainIfHeld()) {
        delete Self();
        return;
    }
    mEndWithLastRelease.store(true, std::memory_order_release);
    if (this->mHeldForPeer.exchange(false, std::memory_order_acq_rel))
        Release();
    Release();   // the last one, or the holder's later, deletes it
}

template <class T, int V>
CCountedPtr<T> MxRefCountedShadow<T, V>::FromCountedPointer(const MxCountedPointer& pointer)
{
    if (pointer.reference == 0)
        return {};
    T* shadow = Shadow::ObjectTable().Find(pointer.reference);
    if (!shadow)
        shadow = Shadow::FromReference(pointer.reference);
    CCountedPtr<T> held(shadow);
    if (pointer.exportID != 0)
        shadow->ReleaseExportedReference(pointer.exporter, pointer.exportID);
    return held;
}
