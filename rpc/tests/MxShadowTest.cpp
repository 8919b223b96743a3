// Remote object references over the test links: the owner objects (peers) and their shadows live in
// this one process, on the two ends of a link, so every operation crosses the wire.

#include "rpc/MxLinkerTransport.h"
#include "rpc/MxMethod.h"
#include "rpc/MxPeer.h"
#include "rpc/MxRefCountedShadow.h"
#include "rpc/testing/MxTestTransports.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// ---- Owner side ----

class CWidget : public MxPeer<CWidget> {
public:
    explicit CWidget(int value) : mValue(value) { TLiveObjectRegistry<CWidget>::Add(this); }
    ~CWidget()
    {
        TLiveObjectRegistry<CWidget>::Remove(this);
        ++sDestroyed;
    }
    int GetValue() const { return mValue; }

    // Stands in front of the base method so that a test can refuse a registration. The throw comes
    // before anything is stored, so a refused shadow changes neither lastShadow nor the base's
    // records.
    void AddPeerRecord(const MxObjectSpec& shadow)
    {
        if (failRegistration)
            ThrowLException(failRegistration, "refused");
        lastShadow = shadow;
        MxPeer::AddPeerRecord(shadow);
    }
    // Counts the request, then hands it to the base unless keepOnRelease is set. The base deletes
    // an unbound object, so an owner on the stack must set the flag before it is released.
    void Release()
    {
        ++releases;
        if (!keepOnRelease)
            MxPeer::Release();
    }

    // Not reset between tests, so a test saves the value first and compares against that.
    static inline int sDestroyed = 0;
    int failRegistration = 0;
    bool keepOnRelease = false;
    int releases = 0;
    MxObjectSpec lastShadow{};

private:
    int mValue;
};

/// Owner of counted shadows: records hold announcements and claims.
class CGadget : public MxPeer<CGadget> {
public:
    // The code is noted before either throw, so refused announcements show up in holds as well.
    // With failHolds at 1, a refused 1 followed by an accepted 1 and 2 reads "112". stopOnHold is
    // tested first and leaves failHolds as it is.
    void OnHoldChange(int32_t code, const MxUID&)
    {
        holds += char('0' + code);
        if (stopOnHold)
            ThrowLException(1, "stopped");
        if (failHolds > 0) {
            --failHolds;
            ThrowLException(-50, "busy");
        }
    }
    void ReleaseExportedReference(const MxUID& module, int32_t id) { claims.push_back({module, id}); }

    std::string holds;
    int failHolds = 0;
    bool stopOnHold = false;
    struct Claim {
        MxUID module;
        int32_t id;
    };
    std::vector<Claim> claims;
};

// Kept to one test: the hub list is reached through the shadow class, so shadows of other tests
// cannot disturb the exact counts expected there.
class CSwitch : public MxPeer<CSwitch> {};
/// An owner that answers registration only (no descriptor queries).
class CMute : public MxPeer<CMute> {};
// Has its own class because switching off the use count lasts for the rest of the process and
// would spoil the counts of another test sharing it.
class CLatch : public MxPeer<CLatch> {};

// ---- Shadow side: the same class names as the owners ----

class CWidgetProxy;
class CGadgetRef;
class CSwitchRef;
class CLatchRef;
class CMuteRef;
// The name enters the signatures of the generic operations, so it must be the owner's:
// "CWidget::$sd" then means the same operation on both ends. The specialisations stand before the
// shadow classes because one must be declared before the first use that would instantiate the
// general template.
template <> struct MxClassNameOf<CWidgetProxy> { static const char* Get() { return "CWidget"; } };
template <> struct MxClassNameOf<CGadgetRef> { static const char* Get() { return "CGadget"; } };
template <> struct MxClassNameOf<CSwitchRef> { static const char* Get() { return "CSwitch"; } };
template <> struct MxClassNameOf<CLatchRef> { static const char* Get() { return "CLatch"; } };
template <> struct MxClassNameOf<CMuteRef> { static const char* Get() { return "CMute"; } };

class CWidgetProxy : public MxShadow<CWidgetProxy> {
public:
    explicit CWidgetProxy(const MxShadowArgs& args) : MxShadow(args) {}
    // Leaves the shadow without an owner; a test then names one through SetOwner, which also
    // enters the shadow in ObjectTable.
    explicit CWidgetProxy(MxOwningShadow tag) : MxShadow(tag) {}
    // The id is noted before the owner is touched, so it is on the list even if DestroyOwnerObject
    // throws. noexcept(false) lets such an exception out; leaving a noexcept destructor it would
    // end the process through std::terminate.
    ~CWidgetProxy() noexcept(false)
    {
        sDeleted.push_back(SelfID());
        DestroyOwnerObject();
    }
    int GetValue() const
    {
        // One static stub serves every CWidgetProxy, with the target passed per call. Name, type
        // list and constant flag must match the row in kRows, since they form the signature, here
        // "CWidget::GetValue$c/int".
        static MxStub<int()> get(kMxMethod, "CWidget::GetValue", {"int"}, true);
        return get.Call(OwnerObjectID());
    }
    using MxShadow::SetOwner;
    // In order of destruction. SetUp empties it, because tests compare the whole list.
    static inline std::vector<uint64_t> sDeleted;
};

class CGadgetRef : public MxRefCountedShadow<CGadgetRef, 1>, public virtual CCountedObject {
public:
    explicit CGadgetRef(const MxShadowArgs& args) : MxRefCountedShadow(args) {}
    explicit CGadgetRef(MxOwningShadow tag) : MxRefCountedShadow(tag) {}
    using MxShadow::SetOwner;
};

class CSwitchRef : public MxRefCountedShadow<CSwitchRef, 1>, public virtual CCountedObject {
public:
    explicit CSwitchRef(const MxShadowArgs& args) : MxRefCountedShadow(args) {}
};

class CLatchRef : public MxRefCountedShadow<CLatchRef, 1>, public virtual CCountedObject {
public:
    explicit CLatchRef(const MxShadowArgs& args) : MxRefCountedShadow(args) {}
};

class CMuteRef : public MxShadow<CMuteRef> {
public:
    explicit CMuteRef(const MxShadowArgs& args) : MxShadow(args) {}
};

namespace {
// Registers just two of the owner operations by hand, in place of MxRegisterPeerOps, so a query
// for a CMute's descriptor finds no entry. Each gets a typed entry for the in-process link and a
// message entry for the queue and socket links.
const bool kMuteRegistered = [] {
    using O = MxPeerOps<CMute>;
    MxRegisterMethod(MxSignature(kMxOpGetReference, "CMute"), reinterpret_cast<MxTypedEntry>(&O::RegisterTyped), &O::RegisterMessage);
    MxRegisterMethod(MxSignature(kMxDestructor, "CMute"), reinterpret_cast<MxTypedEntry>(&O::DestroyTyped), &O::DestroyMessage);
    return MxRegisterShadowOps<CMuteRef>();
}();
const MxMethodRow kRows[] = {
    MxServe<&CWidget::GetValue>(kMxMethod, "CWidget::GetValue", {"int"}, true),
};
// Runs during static initialisation, before the tests. The && chain stops at the first failure and
// leaves the flag false, which SetUp reports. Shadow operations come before owner operations and
// those before kRows; the list expected in RegisteredSignaturesAndNames has the same order.
const bool kRegistered = MxRegisterShadowOps<CWidgetProxy>() && MxRegisterPeerOps<CWidget>()
    && MxRegisterShadowOps<CGadgetRef>() && MxRegisterPeerOps<CGadget>() && MxRegisterShadowOps<CSwitchRef>()
    && MxRegisterPeerOps<CSwitch>() && MxRegisterShadowOps<CLatchRef>() && MxRegisterPeerOps<CLatch>() && MxRegisterMethods(kRows);

uint64_t IdOf(const void* p) { return uint64_t(uintptr_t(p)); }

// Gives 0 when nothing is thrown, so an exception with code 0 would look like success. Exceptions
// of other types pass through.
int32_t CodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const LException& e) {
        return e.GetCode();
    }
    return 0;
}

/// A binding of one generic operation, as the other side would make it.
class Op {
public:
    // Binds on construction, so the link has to be up by then; SetUp sees to that for the tests
    // below.
    Op(uint32_t kind, const char* cls) : mSignature(kind, cls) { MxEnsureBound(mBinding, mSignature); }
    MxMethodBinding& operator*() { return mBinding; }

private:
    MxSignature mSignature;
    MxMethodBinding mBinding;
};

struct UseCountRecorder : MxModuleNotifications::Notifier {
    std::string calls;
    void UseCountChanged(bool up) override { calls += up ? '+' : '-'; }
};

/// Over a queue or socket pair the operations travel as messages; over the in-process link the
/// bindings are local and call the typed entries.
enum class Route { kQueue, kSocket, kInProcess };

class MxShadowTest : public testing::TestWithParam<Route> {
protected:
    void SetUp() override
    {
        // If this fails, the framework skips the test body, so no test runs against
        // half-registered classes.
        ASSERT_TRUE(kRegistered);
        CWidgetProxy::sDeleted.clear();
        // The in-process route has no test link: the transport is joined to this module's own
        // LinkEntry, and mLink stays null.
        if (GetParam() == Route::kInProcess) {
            mLinker = std::make_unique<MxLinkerTransport>(&MxLinkerTransport::LinkEntry, MxListLocalModules());
            return;
        }
        mLink = std::make_unique<MxTestLink>(GetParam() == Route::kQueue ? MxTestTransportKind::kQueue : MxTestTransportKind::kSocket);
        ASSERT_EQ(mLink->Status(), 0);
    }
    void TearDown() override
    {
        // Runs after the test body's locals are gone, so owners on the stack could still tell
        // their shadows over the link. mLink is null on the in-process route.
        if (mLink)
            mLink->Stop();
        mLinker.reset();
    }
    std::unique_ptr<MxTestLink> mLink;
    std::unique_ptr<MxLinkerTransport> mLinker;
};
}   // namespace

TEST_P(MxShadowTest, ShadowCallsThroughAndLearnsWhenTheOwnerGoes)
{
    auto* owner = new CWidget(42);
    const uint64_t id = IdOf(owner);
    CWidgetProxy* first = CWidgetProxy::FromReference(id);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->IsFromReference());
    EXPECT_EQ(first->OwnerObjectID(), id);
    EXPECT_EQ(first->OwnerModule(), MxMakeProcessUID());
    EXPECT_EQ(CWidgetProxy::ObjectTable().Find(id), first);
    EXPECT_EQ(first->GetValue(), 42);
    // The owner recorded the shadow by this process's identifier and the shadow's whole address.
    EXPECT_EQ(owner->lastShadow.uid, MxMakeProcessUID());
    EXPECT_EQ(owner->lastShadow.identity, first->SelfID());

    // A second reference to the same owner makes another shadow instead of returning the first,
    // and the owner records both.
    CWidgetProxy* second = CWidgetProxy::FromReference(id);
    EXPECT_EQ(owner->PeerCount(), 2u);
    const uint64_t firstID = first->SelfID(), secondID = second->SelfID();

    const int destroyed = CWidget::sDestroyed;
    delete owner;   // tells both shadows, the last registered first
    EXPECT_EQ(CWidget::sDestroyed, destroyed + 1);
    EXPECT_EQ(CWidgetProxy::sDeleted, (std::vector<uint64_t>{secondID, firstID}));
    EXPECT_EQ(CWidgetProxy::ObjectTable().Find(id), nullptr);
    EXPECT_EQ(TLiveObjectRegistry<CWidgetProxy>::Find(firstID), nullptr);
}

TEST_P(MxShadowTest, ReleaseToOwnerAndTheOwnersRelease)
{
    // The owner's release of an unbound object deletes it, and its shadow learns it.
    auto* owner = new CWidget(1);
    CWidgetProxy* shadow = CWidgetProxy::FromReference(IdOf(owner));
    const uint64_t shadowID = shadow->SelfID();
    const int destroyed = CWidget::sDestroyed;
    shadow->ReleaseToOwner();
    EXPECT_EQ(CWidget::sDestroyed, destroyed + 1);
    EXPECT_EQ(CWidgetProxy::sDeleted, std::vector<uint64_t>{shadowID});

    // "::$sv" on a shadow built from a reference asks the owner ("::$vd") and keeps the shadow.
    CWidget keeper(2);
    // keeper is on the stack, so its release must not reach the base, which would delete it.
    keeper.keepOnRelease = true;
    CWidgetProxy* kept = CWidgetProxy::FromReference(IdOf(&keeper));
    Op release(kMxOpShadowRelease, "CWidget");
    MxInvokeOp(*release, kept->SelfID(), true);
    EXPECT_EQ(keeper.releases, 1);
    EXPECT_EQ(CWidgetProxy::ObjectTable().Find(IdOf(&keeper)), kept);

    // On an owning shadow it deletes the shadow, whose destructor destroys the owner's object.
    auto* made = new CWidget(3);
    auto* owning = new CWidgetProxy(MxOwningShadow{});
    owning->SetOwner(MxMakeProcessUID(), IdOf(made));
    EXPECT_TRUE(owning->IsOwning());
    EXPECT_EQ(CWidgetProxy::ObjectTable().Find(IdOf(made)), owning);
    const uint64_t owningID = owning->SelfID();
    MxInvokeOp(*release, owningID, true);
    EXPECT_EQ(CWidgetProxy::sDeleted.back(), owningID);
    // Two since the saved value: the first owner and made. keeper is still alive.
    EXPECT_EQ(CWidget::sDestroyed, destroyed + 2);
    EXPECT_EQ(CWidgetProxy::ObjectTable().Find(IdOf(made)), nullptr);
}   // keeper's destruction deletes kept

TEST_P(MxShadowTest, BoundOwnerPassesItsReleaseToItsCounterpart)
{
    // Bound to an owning shadow: "::$sv" deletes that shadow, whose destructor destroys the owner.
    const int destroyed = CWidget::sDestroyed;
    auto* owner = new CWidget(9);
    auto* counterpart = new CWidgetProxy(MxOwningShadow{});
    counterpart->SetOwner(MxMakeProcessUID(), IdOf(owner));
    const uint64_t counterpartID = counterpart->SelfID();
    owner->Bind(MxObjectSpec{MxMakeProcessUID(), counterpartID});
    owner->MxPeer::Release();
    EXPECT_EQ(CWidgetProxy::sDeleted, std::vector<uint64_t>{counterpartID});
    EXPECT_EQ(CWidget::sDestroyed, destroyed + 1);

    // A counterpart that is not there: the release cannot be passed on, so the object goes at once.
    auto* orphan = new CWidget(10);
    orphan->Bind(MxObjectSpec{MxMakeProcessUID(), 0x1230});
    orphan->MxPeer::Release();
    EXPECT_EQ(CWidget::sDestroyed, destroyed + 2);
}

TEST_P(MxShadowTest, DescriptorsOnTheWire)
{
    CWidget owner(3);
    CWidgetProxy* shadow = CWidgetProxy::FromReference(IdOf(&owner));
    const uint64_t self = shadow->SelfID();
    // 'MxDM' {type 9 own address, type 48 "CWidget"}, whatever the owner object is.
    std::vector<uint8_t> expected = {'M', 'D', 'x', 'M', 32, 0, 0, 0, 9, 0, 0, 0x44, 8, 0, 0, 0};
    for (int i = 0; i < 8; ++i)
        expected.push_back(uint8_t(self >> (8 * i)));
    // The length of 8 covers seven letters and the closing NUL. With its 8-byte head the name
    // takes 16 bytes, as does the address before it, which gives the 32 in the outer head.
    for (uint8_t b : {0x30, 0, 0, 0x44, 8, 0, 0, 0})
        expected.push_back(b);
    for (char c : std::string("CWidget"))
        expected.push_back(uint8_t(c));
    expected.push_back(0);
    const MxElement written = shadow->WriteDescriptor();
    EXPECT_EQ(std::vector<uint8_t>(written.Bytes(), written.Bytes() + written.WholeSize()), expected);

    Op query(kMxOpShadowQuery, "CWidget");
    MxElement answer;
    MxInvokeOpForElement(*query, answer, self, true);
    EXPECT_EQ(std::vector<uint8_t>(answer.Bytes(), answer.Bytes() + answer.WholeSize()), expected);
}

TEST_P(MxShadowTest, CreateFromDescriptor)
{
    CWidget owner(4);
    MxObjectDescriptor d;
    d.identity = IdOf(&owner);
    d.className = "CWidget";
    // Another class or another id: none, and nothing left in the table.
    EXPECT_EQ(CWidgetProxy::CreateFromDescriptor(d, "CGadget", d.identity), nullptr);
    EXPECT_EQ(CWidgetProxy::CreateFromDescriptor(d, "CWidget", d.identity + 16), nullptr);
    EXPECT_EQ(CWidgetProxy::ObjectTable().Find(d.identity), nullptr);
    // A link failure gives none; the stop of the thread passes on; other failures too.
    struct Case {
        int code;
        bool thrown;
    };
    // The first two codes count as link failures: the call returns null and CodeOf gives 0. Codes
    // 1 and -50 come through. In all four cases AddPeerRecord throws before its base records the
    // shadow, so they add nothing to the three counted at the end.
    for (const Case c : {Case{-30396, false}, Case{-10101010, false}, Case{1, true}, Case{-50, true}}) {
        SCOPED_TRACE(c.code);
        owner.failRegistration = c.code;
        CWidgetProxy* made = nullptr;
        EXPECT_EQ(CodeOf([&] { made = CWidgetProxy::CreateFromDescriptor(d, "CWidget", d.identity); }), c.thrown ? c.code : 0);
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(CWidgetProxy::ObjectTable().Find(d.identity), nullptr);
    }
    owner.failRegistration = 0;
    CWidgetProxy* made = CWidgetProxy::CreateFromDescriptor(d, "CWidget", d.identity);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(CWidgetProxy::ObjectTable().Find(d.identity), made);
    // The owner also recorded the two shadows deleted at once; its broadcast to them is refused there.
    EXPECT_EQ(owner.PeerCount(), 3u);
}

TEST_P(MxShadowTest, FromReferenceWithoutDescriptorQuery)
{
    ASSERT_TRUE(kMuteRegistered);
    auto* owner = new CMute;
    // FromReference must work though CMute has no entry for the descriptor query. Each round makes
    // a new shadow, hence two records below.
    for (int i = 0; i < 2; ++i) {
        CMuteRef* shadow = CMuteRef::FromReference(IdOf(owner));
        ASSERT_NE(shadow, nullptr);
        EXPECT_TRUE(shadow->IsFromReference());
        EXPECT_EQ(shadow->OwnerObjectID(), IdOf(owner));
    }
    EXPECT_EQ(owner->PeerCount(), 2u);
    Op destroy(kMxDestructor, "CMute");
    MxInvokeOp(*destroy, IdOf(owner), true);   // the remote destructor; both shadows are told
    EXPECT_EQ(CMuteRef::ObjectTable().Find(IdOf(owner)), nullptr);
}

TEST_P(MxShadowTest, HoldsAndDropsReachTheOwnerOnceEach)
{
    CGadget owner;
    CGadgetRef* shadow = CGadgetRef::FromReference(IdOf(&owner));
    // In each round a raises the count from 0 to 1 and sends 1; b raises it to 2 and sends
    // nothing. Only the drop back to 0 sends 2. Two rounds thus give "1212".
    for (int round = 0; round < 2; ++round) {
        CCountedPtr<CGadgetRef> a(shadow);
        CCountedPtr<CGadgetRef> b = a;
        EXPECT_TRUE(shadow->HoldAnnounced());
    }
    EXPECT_EQ(owner.holds, "1212");
    EXPECT_EQ(shadow->GetRetainCount(), 0);
    EXPECT_EQ(CGadgetRef::ObjectTable().Find(IdOf(&owner)), shadow);   // not deleted by its count

    // A first hold that failed to arrive is sent again, followed by the drop, at the last release.
    CGadget second;
    // The 1 is noted and refused, while the local count still rises to 1. The end of held's scope
    // releases it and sends 1, then 2, which makes "112".
    second.failHolds = 1;
    CGadgetRef* other = CGadgetRef::FromReference(IdOf(&second));
    {
        CCountedPtr<CGadgetRef> held(other);
        EXPECT_FALSE(other->HoldAnnounced());
    }
    EXPECT_EQ(second.holds, "112");
    EXPECT_FALSE(other->HoldAnnounced());

    // The stop of the thread is never swallowed.
    CGadget third;
    third.stopOnHold = true;
    CGadgetRef* stopped = CGadgetRef::FromReference(IdOf(&third));
    EXPECT_EQ(CodeOf([&] { stopped->Retain(); }), 1);
    // Must be off before the release, which sends the hold again. The Retain above counted
    // although it threw, so a matching Release is due: "1" from the first try, then "12".
    third.stopOnHold = false;
    stopped->Release();
    EXPECT_EQ(third.holds, "112");
}

TEST_P(MxShadowTest, OwningCountedShadowGoesWithItsLastRelease)
{
    const int before = CGadgetRef::HubList().Count();
    auto* owning = new CGadgetRef(MxOwningShadow{});
    owning->SetOwner(MxMakeProcessUID(), 0x6000);
    EXPECT_EQ(TLiveObjectRegistry<CGadgetRef>::Find(owning->SelfID()), owning);
    EXPECT_EQ(CGadgetRef::HubList().Count(), before + 1);
    {
        // The count goes 0, 1, 0. For an owning shadow that last step deletes it, while the
        // shadows built from a reference in the test before survived the same.
        CCountedPtr<CGadgetRef> held(owning);
    }
    EXPECT_EQ(CGadgetRef::HubList().Count(), before);
    EXPECT_EQ(CGadgetRef::ObjectTable().Find(0x6000), nullptr);
}

TEST_P(MxShadowTest, CountedShadowsKeepTheModuleInUse)
{
    UseCountRecorder recorder;
    MxModuleNotifications::AddNotifier(&recorder);
    const int32_t base = MxModuleNotifications::GetUseCount();
    auto* owner = new CSwitch;
    CSwitchRef* a = CSwitchRef::FromReference(IdOf(owner));
    CSwitchRef* b = CSwitchRef::FromReference(IdOf(owner));
    // Two shadows but one rise: the module's use count goes up with the first hub of the class and
    // not with the second.
    EXPECT_EQ(MxModuleNotifications::GetUseCount(), base + 1);
    EXPECT_EQ(CSwitchRef::HubList().Count(), 2);
    (void)a, (void)b;
    delete owner;   // "::$sd" runs the full destruction of both
    EXPECT_EQ(CSwitchRef::HubList().Count(), 0);
    EXPECT_EQ(MxModuleNotifications::GetUseCount(), base);
    EXPECT_EQ(recorder.calls, "+-");

    // recorder is on the stack, so it has to be taken off the list before the test returns.
    MxModuleNotifications::RemoveNotifier(&recorder);
}

TEST_P(MxShadowTest, ExportsAndClaims)
{
    CGadget owner;
    CGadgetRef* shadow = CGadgetRef::FromReference(IdOf(&owner));
    // This hold makes the count 1, the base for the numbers that follow.
    CCountedPtr<CGadgetRef> local(shadow);
    const MxUID self = MxMakeProcessUID();

    const uint32_t id = uint32_t(shadow->ExportReference());
    EXPECT_GE(id, 0x04000000u);
    EXPECT_LE(id, 0x07FFFF00u);
    EXPECT_EQ(id % 256, 0u);
    ASSERT_NE(CGadgetRef::RelayTable().Find(id), nullptr);
    EXPECT_EQ(CGadgetRef::RelayTable().Find(id)->object, shadow);
    EXPECT_EQ(shadow->GetRetainCount(), 2);

    // The owner takes its hold and claims the export: the export's retain becomes the owner's hold.
    Op count(kMxOpShadowCount, "CGadget");
    struct Step {
        int32_t code;
        int32_t count;
    };
    // Each step is sent twice to show that a repeat changes nothing. From 2, code 1 adds the
    // owner's hold (3); the id drops the export's retain and its table entry (2); code 2 drops the
    // owner's hold (1), leaving local.
    for (const Step s : {Step{1, 3}, Step{1, 3}, Step{int32_t(id), 2}, Step{int32_t(id), 2}, Step{2, 1}, Step{2, 1}}) {
        SCOPED_TRACE(s.code);
        MxInvokeOpWithModule(*count, shadow->SelfID(), s.code, true, self);
        EXPECT_EQ(shadow->GetRetainCount(), s.count);
    }
    EXPECT_EQ(CGadgetRef::RelayTable().Find(id), nullptr);
    // A claim of an id never exported is ignored.
    MxInvokeOpWithModule(*count, shadow->SelfID(), 0x04000300, true, self);
    EXPECT_EQ(shadow->GetRetainCount(), 1);

    // Another process's export is forwarded to the owner with its module and id.
    const MxUID foreign{{1, 2, 3, 4}};
    // The module is not this process, so the claim goes on to the owner instead of RelayTable, and
    // the shadow's own count is left alone.
    shadow->ReleaseExportedReference(foreign, 0x05000100);
    ASSERT_EQ(owner.claims.size(), 1u);
    EXPECT_EQ(owner.claims[0].module, foreign);
    EXPECT_EQ(owner.claims[0].id, 0x05000100);

    // The receiver of an 'SmPt' finds the shadow, holds it and claims the export.
    const MxCountedPointer pointer = shadow->MakeCountedPointer();
    EXPECT_EQ(pointer.reference, IdOf(&owner));
    EXPECT_EQ(shadow->GetRetainCount(), 2);
    CCountedPtr<CGadgetRef> received = CGadgetRef::FromCountedPointer(pointer);
    EXPECT_EQ(received.Get(), shadow);
    // received adds one hold and the claim takes away the export's, so the count stays at 2.
    EXPECT_EQ(shadow->GetRetainCount(), 2);
    EXPECT_EQ(CGadgetRef::RelayTable().Find(uint32_t(pointer.exportID)), nullptr);
    EXPECT_EQ(CGadgetRef::FromCountedPointer(MxCountedPointer{}).Get(), nullptr);

    // Past the counter's wrap, ids already exported are skipped.
    std::atomic<uint32_t>& counter = CGadgetRef::ExportCounter();
    const uint32_t saved = counter.load();
    // The next count is 0x40000, which wraps to the id 0x04000000. That id is occupied by taken,
    // so the counter moves one further, to 0x04000100.
    counter = 0x3FFFF;
    MxExportRecord<CGadgetRef> taken{LXTime(0), shadow};
    CGadgetRef::RelayTable().Enter(0x04000000, &taken);
    const uint32_t next = uint32_t(shadow->ExportReference());
    EXPECT_EQ(next, 0x04000100u);
    // taken lives on the stack, so its entry must leave the table before the test ends.
    CGadgetRef::RelayTable().Remove(0x04000000);
    shadow->ReleaseExportedReference(self, int32_t(next));
    counter = saved;
    EXPECT_EQ(shadow->GetRetainCount(), 2);
}

TEST_P(MxShadowTest, ReferencesToUnknownOrDestroyedObjectsAreRefused)
{
    // A destroyed shadow and owner, an object of another class, a plain stack address, a wild value.
    auto* gone = new CWidget(5);
    CWidgetProxy* shadow = CWidgetProxy::FromReference(IdOf(gone));
    const uint64_t goneShadow = shadow->SelfID(), goneOwner = IdOf(gone);
    delete gone;
    CGadget gadget;
    int local = 0;
    const uint64_t targets[] = {goneShadow, goneOwner, IdOf(&gadget), IdOf(&local), 0xDEADBEEF00000010ull};

    // All are bound once, before the loop; the loop then sends each of the nine operations to each
    // of the five targets, and each must fail with the same code.
    Op shadowDelete(kMxOpShadowDelete, "CWidget"), shadowRelease(kMxOpShadowRelease, "CWidget"),
        shadowCount(kMxOpShadowCount, "CWidget"), shadowQuery(kMxOpShadowQuery, "CWidget"),
        peerRegister(kMxOpGetReference, "CWidget"), peerRelease(kMxOpRelease, "CWidget"),
        peerClaim(kMxOpHoldChange, "CWidget"), peerQuery(kMxOpQueryHandle, "CWidget"),
        peerDestroy(kMxDestructor, "CWidget");
    for (const uint64_t target : targets) {
        SCOPED_TRACE(target);
        MxElement out;
        EXPECT_EQ(CodeOf([&] { MxInvokeOp(*shadowDelete, target, true); }), -10101002);
        EXPECT_EQ(CodeOf([&] { MxInvokeOp(*shadowRelease, target, true); }), -10101002);
        EXPECT_EQ(CodeOf([&] { MxInvokeOpWithModule(*shadowCount, target, 1, true, MxMakeProcessUID()); }), -10101002);
        EXPECT_EQ(CodeOf([&] { MxInvokeOpForElement(*shadowQuery, out, target, true); }), -10101002);
        EXPECT_EQ(CodeOf([&] { MxInvokeOpWithSpec(*peerRegister, target, MxObjectSpec{MxMakeProcessUID(), 8}); }), -10101002);
        EXPECT_EQ(CodeOf([&] { MxInvokeOp(*peerRelease, target, true); }), -10101002);
        EXPECT_EQ(CodeOf([&] { MxInvokeOpWithModule(*peerClaim, target, 2, true, MxMakeProcessUID()); }), -10101002);
        EXPECT_EQ(CodeOf([&] { MxInvokeOpForElement(*peerQuery, out, target, true); }), -10101002);
        EXPECT_EQ(CodeOf([&] { MxInvokeOp(*peerDestroy, target, true); }), -10101002);
    }
    // The local path of the same entries refuses alike.
    MxMethodEntries entries;
    ASSERT_TRUE(MxFindMethodEntries("CWidget::$sd", &entries));
    MxReplyBlock block;
    // When the typed entry is called directly, a failure does not come out as an exception but is
    // stored in the reply block; MxRethrowReplyException turns it back into one.
    reinterpret_cast<MxOpEntry>(entries.typed)(goneShadow, block);
    EXPECT_EQ(CodeOf([&] { MxRethrowReplyException(false, block); }), -10101002);
    // "::$sd" with a null target does nothing; a malformed "::$sc" is a protocol error.
    EXPECT_EQ(CodeOf([&] { MxInvokeOp(*shadowDelete, 0, true); }), 0);
    EXPECT_EQ((*shadowDelete).IsLocal(), GetParam() == Route::kInProcess);
    // A hand-made request only makes sense where the binding sends messages, so the in-process
    // route skips this.
    if (!(*shadowCount).IsLocal()) {
        MxCallRequest call;
        MxBuildCallRequest(*shadowCount, call);
        const uint64_t zero = 0;
        call.request.Append(MxMakeTyped(13, &zero, 8));
        MxAppendType8(call.request, 1);
        call.request.Append(MxElement(FourCC("MuID"), 15));
        // The last element has 15 bytes, one short of an MxUID, so the request is refused.
        EXPECT_EQ(CodeOf([&] { MxSendCallRequest(*shadowCount, call); }), -10101002);
    }
    // An unbound binding with throw-if-unbound.
    MxMethodBinding unbound;
    EXPECT_EQ(CodeOf([&] { MxInvokeOp(unbound, 1, true); }), -10100994);
    EXPECT_EQ(CodeOf([&] { MxInvokeOp(unbound, 1, false); }), 0);
}

// Once per process: a class switched off never counts again.
TEST(MxUseCountSwitchTest, SwitchingOffWithLiveHubsLowersOnce)
{
    ASSERT_TRUE(kRegistered);
    MxTestLink link(MxTestTransportKind::kQueue);
    ASSERT_EQ(link.Status(), 0);
    UseCountRecorder recorder;
    MxModuleNotifications::AddNotifier(&recorder);
    const int32_t base = MxModuleNotifications::GetUseCount();
    auto* owner = new CLatch;
    (void)CLatchRef::FromReference(IdOf(owner));
    EXPECT_EQ(MxModuleNotifications::GetUseCount(), base + 1);
    // The second call must change nothing: the use count falls once, so the recorder sees a single
    // "-".
    CLatchRef::SwitchOffUseCount();
    CLatchRef::SwitchOffUseCount();
    EXPECT_FALSE(CLatchRef::HubList().IsCounting());
    EXPECT_EQ(MxModuleNotifications::GetUseCount(), base);
    (void)CLatchRef::FromReference(IdOf(owner));
    // The list keeps tracking hubs after the switch-off; only their effect on the module's use
    // count ends.
    EXPECT_EQ(CLatchRef::HubList().Count(), 2);
    delete owner;
    EXPECT_EQ(CLatchRef::HubList().Count(), 0);
    EXPECT_EQ(MxModuleNotifications::GetUseCount(), base);
    EXPECT_EQ(recorder.calls, "+-");
    MxModuleNotifications::RemoveNotifier(&recorder);
    // Stopped only after the owner is deleted, which still needs the link to tell the shadows.
    link.Stop();
}

INSTANTIATE_TEST_SUITE_P(Routes, MxShadowTest, testing::Values(Route::kQueue, Route::kSocket, Route::kInProcess),
                         [](const auto& info) {
                             return info.param == Route::kQueue ? "Queue" : info.param == Route::kSocket ? "Socket" : "InProcess";
                         });

TEST(MxObjectOpsTest, RegisteredSignaturesAndNames)
{
    ASSERT_TRUE(kRegistered);
    // The type name starts with the length of the name, 11 here, which is cut off.
    EXPECT_EQ(MxClassNameFromTypeName("11CSharedPool"), "CSharedPool");
    EXPECT_STREQ(MxShadow<CWidgetProxy>::ClassName(), "CWidget");
    std::vector<std::string> widget;
    for (const std::string& s : MxListRegisteredSignatures())
        if (s.rfind("CWidget::", 0) == 0)
            widget.push_back(s);
    const std::vector<std::string> golden = {"CWidget::$sd", "CWidget::$sv", "CWidget::$sc",     "CWidget::$gi",
                                             "CWidget::$sq", "CWidget::~CWidget", "CWidget::$gr", "CWidget::$vd",
                                             "CWidget::$pc", "CWidget::$qh", "CWidget::GetValue$c/int"};
    EXPECT_EQ(widget, golden);
    MxMethodEntries entries;
    ASSERT_TRUE(MxFindMethodEntries("CWidget::$gi", &entries));
    EXPECT_EQ(entries.message, nullptr);   // typed entry only
    // The count keeps its low 18 bits and is multiplied by 256, then added to 0x04000000. So
    // 0x3FFFF gives the last id, 0x07FFFF00, and 0x40000 starts over at 0x04000000.
    EXPECT_EQ(MxExportIDFromCount(1), 0x04000100u);
    EXPECT_EQ(MxExportIDFromCount(0x3FFFF), 0x07FFFF00u);
    EXPECT_EQ(MxExportIDFromCount(0x40000), 0x04000000u);
}
