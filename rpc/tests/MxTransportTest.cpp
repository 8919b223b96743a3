#include "rpc/MxCFMarshal.h"
#include "rpc/MxDescriptors.h"
#include "rpc/MxFSSpecMarshal.h"
#include "rpc/MxLinkerTransport.h"
#include "rpc/MxMethod.h"
#include "rpc/MxPeerBinding.h"
#include "rpc/testing/MxTestTransports.h"

#include "foundation/LException.h"
#include "foundation/LXAtomic.h"
#include "foundation/LXTime.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
int32_t CodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const LException& e) {
        return e.GetCode();
    }
    return 0;
}

class FakeTransport : public MxTransport {
public:
    explicit FakeTransport(uint64_t owner) : MxTransport(false, owner) {}
    int32_t SendAndReceive(MxElement&, const MxElement&) override { return -1; }
};

// A served method that, for one argument, holds its caller until released (or a deadline passes, so
// that a broken route choice fails the test instead of hanging it).
constexpr int kHeldArgument = 7;
struct HoldGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::vector<uint64_t> servedBy;   // the thread of each call, in order
};
HoldGate& Gate()
{
    static HoldGate gate;
    return gate;
}
int Hold(int x)
{
    HoldGate& g = Gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    g.servedBy.push_back(LXCurrentThreadID());
    if (x == kHeldArgument) {
        g.entered = true;
        g.changed.notify_all();
        g.changed.wait_for(lock, std::chrono::seconds(3), [&] { return g.released; });
    }
    return 3 * x;
}
const MxMethodRow kRouteRows[] = {
    MxServe<&Hold>(kMxStatic, "MxRouteTest::Hold", {"int", "int"}),
};
const bool kRouteRegistered = MxRegisterMethods(kRouteRows);

/// A raw call of Hold on this process's module: the status, and the result when it is 0.
int32_t CallHold(int x, int* result)
{
    MxMethodEntries entries;
    if (!MxFindMethodEntries(MxSignature(kMxStatic, "MxRouteTest::Hold").AddTypes({"int", "int"}).Text(), &entries))
        return -1;
    MxElement request(FourCC("Qcal"), 0);
    MxAppendMxUID(request, MxMakeProcessUID());
    MxAppendType9(request, uint64_t(uintptr_t(entries.message)));
    MxAppendType8(request, x);
    MxElement reply;
    const int32_t status = MxCallModule(MxGetLocalModule(), reply, request, FourCC("Rcal"));
    if (status == 0) {
        MxElementReader r(reply);
        *result = MxReadType8(r);
    }
    return status;
}

/// An open transport with one route to the module of the given id.
std::unique_ptr<FakeTransport> RouteTo(const MxUID& uid, int32_t cost, uint64_t owner)
{
    auto t = std::make_unique<FakeTransport>(owner);
    MxModuleDescription d;
    d.uid = uid;
    EXPECT_TRUE(t->SetPeerRoutes({{d, cost}}, 0));
    EXPECT_TRUE(t->Open());
    return t;
}
}   // namespace

TEST(MxRouteTest, ChoosesByEffectiveCostThenNewest)
{
    const uint64_t self = LXCurrentThreadID();
    const MxUID uid{{0xA1, 1, 1, 1}};
    MxModule* module = MxModule::FindOrCreate(uid);
    {
        auto owned = RouteTo(uid, 105, self);
        auto unowned = RouteTo(uid, 10, 0);
        MxTransport* chosen = module->AcquireTransport();
        EXPECT_EQ(chosen, owned.get());   // 105 - 100 beats 10
        chosen->Unlock();
        chosen->EndCall();
    }
    {
        auto older = RouteTo(uid, 10, 0);
        auto newer = RouteTo(uid, 10, 0);
        MxTransport* chosen = module->AcquireTransport();
        EXPECT_EQ(chosen, newer.get());
        chosen->Unlock();
        chosen->EndCall();
    }
    {
        auto foreign = RouteTo(uid, 1, self + 1);
        MxTransport* taken = module->AcquireTransport();
        EXPECT_EQ(taken, nullptr);
        if (taken) {   // given back, so that closing the transport cannot wait for it forever
            taken->Unlock();
            taken->EndCall();
        }
        MxElement reply;
        EXPECT_EQ(MxCallModule(module, reply, MxElement(FourCC("Qcal"), 0), FourCC("Rcal")), -10100999);
    }
    EXPECT_EQ(module->RouteCount(), 0u);
}

// A route over a transport owned by another thread is passed over by every pass, whatever that
// transport's Lock would say: the owner may be mid-call on it, and a second sender would interleave its
// messages with the owner's and could read the owner's reply. Owner all ones is an inbound transport
// that serves on the main thread, between two requests.
TEST(MxRouteTest, TransportsOfOtherThreadsAreNeverTaken)
{
    class Probe : public MxTransport {
    public:
        Probe(uint64_t owner, bool lockable) : MxTransport(false, owner), mLockable(lockable) {}
        int32_t SendAndReceive(MxElement&, const MxElement&) override { return -1; }
        bool Lock() override
        {
            ++locks;
            return mLockable;
        }
        int locks = 0;

    private:
        const bool mLockable;
    };
    const uint64_t self = LXCurrentThreadID();
    uint64_t other = 0;
    std::thread([&] { other = LXCurrentThreadID(); }).join();
    if (other == self)
        other = self + 1;
    const uint64_t noThread = ~uint64_t(0);
    struct Route {
        int32_t cost;
        uint64_t owner;
        bool lockable;
    };
    struct Case {
        const char* what;
        std::vector<Route> routes;   // oldest first
        int chosen;                  // index into routes, -1 for none
    };
    const Case cases[] = {
        {"cheaper foreign route, unowned one taken", {{1, other, true}, {100, 0, true}}, 1},
        {"only a route served on the main thread", {{1, noThread, true}}, -1},
        {"own route refuses, falls back to the shared one", {{100, self, false}, {200, 0, true}, {0, other, true}}, 1},
        {"shared route busy, foreign ones left", {{100, 0, false}, {1, other, true}, {1, noThread, true}}, -1},
        {"own route refuses, only foreign ones left", {{100, self, false}, {1, other, true}}, -1},
    };
    const MxUID uid{{0xA2, 1, 1, 1}};
    MxModule* module = MxModule::FindOrCreate(uid);
    MxModuleDescription d;
    d.uid = uid;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<Probe>> transports;
        for (const Route& r : c.routes) {
            transports.push_back(std::make_unique<Probe>(r.owner, r.lockable));
            ASSERT_TRUE(transports.back()->SetPeerRoutes({{d, r.cost}}, 0));
            ASSERT_TRUE(transports.back()->Open());
        }
        MxTransport* chosen = module->AcquireTransport();
        EXPECT_EQ(chosen, c.chosen < 0 ? nullptr : transports[size_t(c.chosen)].get());
        for (size_t i = 0; i < transports.size(); ++i) {
            const bool foreign = c.routes[i].owner != 0 && c.routes[i].owner != self;
            if (foreign) {
                EXPECT_EQ(transports[i]->locks, 0) << "route " << i;
            }
            // Whatever was taken on a refused transport was given back.
            EXPECT_EQ(transports[i]->GetState(), transports[i].get() == chosen ? 1 : 0) << "route " << i;
        }
        if (chosen) {
            chosen->Unlock();
            chosen->EndCall();
        }
    }
    EXPECT_EQ(module->RouteCount(), 0u);
}

// While a thread is mid-call on the link it owns, a thread with no route of its own sends neither over
// that link nor over its serving end (owned by the serving thread, like an inbound thread's transport):
// it goes over a shared link that takes it, or is told that there is no route. The owner's reply stays
// its own.
TEST(MxRouteTest, ThreadWithoutARouteOfItsOwnLeavesOwnedLinksAlone)
{
    ASSERT_TRUE(kRouteRegistered);
    enum class Shared { kNone, kReady, kNotReady };
    for (const Shared shared : {Shared::kNone, Shared::kReady, Shared::kNotReady}) {
        SCOPED_TRACE(shared == Shared::kNone ? "no shared link" : shared == Shared::kReady ? "shared link" : "shared link not ready");
        HoldGate& g = Gate();
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            g.entered = g.released = false;
            g.servedBy.clear();
        }
        std::unique_ptr<MxTestLink> sharedLink;
        if (shared != Shared::kNone) {
            sharedLink = std::make_unique<MxTestLink>(MxTestTransportKind::kQueue);
            ASSERT_EQ(sharedLink->Status(), 0);
            sharedLink->Client().SetOwnerThread(0);   // any thread, one call at a time
            sharedLink->Client().SetReady(shared == Shared::kReady);
        }
        MxTestLink owned(MxTestTransportKind::kQueue);   // its calling end is this thread's
        ASSERT_EQ(owned.Status(), 0);

        int32_t otherStatus = 1;
        int otherResult = 0;
        std::thread other([&] {
            {
                std::unique_lock<std::mutex> lock(g.mutex);
                if (!g.changed.wait_for(lock, std::chrono::seconds(5), [&] { return g.entered; }))
                    return;
            }
            otherStatus = CallHold(100, &otherResult);
            std::lock_guard<std::mutex> lock(g.mutex);
            g.released = true;
            g.changed.notify_all();
        });
        int result = 0;
        EXPECT_EQ(CallHold(kHeldArgument, &result), 0);
        other.join();
        EXPECT_EQ(result, 3 * kHeldArgument);

        std::vector<uint64_t> expected{owned.Server().GetOwnerThread()};
        if (shared == Shared::kReady) {
            EXPECT_EQ(otherStatus, 0);
            EXPECT_EQ(otherResult, 300);
            expected.push_back(sharedLink->Server().GetOwnerThread());
        } else {
            EXPECT_EQ(otherStatus, -10100999);
        }
        std::lock_guard<std::mutex> lock(g.mutex);
        EXPECT_TRUE(g.released);   // the other thread's call ended while ours was held
        EXPECT_EQ(g.servedBy, expected);
    }
    EXPECT_EQ(MxGetLocalModule()->RouteCount(), 0u);
}

TEST(MxRouteTest, CloseWaitsForCallsInProgress)
{
    FakeTransport t(0);
    EXPECT_TRUE(t.Close(0));   // closed already
    ASSERT_TRUE(t.Open());
    EXPECT_FALSE(t.Open());
    ASSERT_TRUE(t.BeginCall());
    ASSERT_TRUE(t.BeginCall());
    EXPECT_EQ(t.GetState(), 2);
    const LXTime start = LXCurrentTime();
    EXPECT_FALSE(t.Close(12000000));   // gives up after three 5 ms sleeps
    EXPECT_GE(int64_t(LXCurrentTime() - start), 15000000);
    EXPECT_EQ(t.GetState(), 2);
    std::thread ender([&] {
        t.EndCall();
        t.EndCall();
    });
    EXPECT_TRUE(t.Close(0));   // no limit: returns once both calls ended
    ender.join();
    EXPECT_EQ(t.GetState(), MxTransport::kClosed);
    EXPECT_FALSE(t.BeginCall());
    FakeTransport owned(LXCurrentThreadID() + 1);
    ASSERT_TRUE(owned.Open());
    EXPECT_FALSE(owned.BeginCall());   // owned by another thread
}

TEST(MxLinkerTest, InProcessLinkCallsTheTypedEntry)
{
    // Methods registered by the call tests of this binary.
    static MxStub<int(int, int, int&)> multiply(kMxStatic, "MxCallTest::Multiply", {"int", "int", "int", "int &"});
    static MxStub<void(int)> thrower(kMxStatic, "MxCallTest::Throw", {"void", "int"});
    {
        MxLinkerTransport link(&MxLinkerTransport::LinkEntry, MxListLocalModules());
        EXPECT_EQ(link.GetState(), 0);
        EXPECT_EQ(link.ListPeerModules().at(0).cost, 5);
        int sum = 0;
        EXPECT_EQ(multiply(4, 5, sum), 20);
        EXPECT_EQ(sum, 9);
        EXPECT_TRUE(multiply.Binding().IsLocal());
        EXPECT_EQ(CodeOf([] { thrower(0); }), -43);
        EXPECT_EQ(CodeOf([] { thrower(1); }), -2);
        // Requests still travel as messages over the link.
        MxElement request(FourCC("Qcal"), 0);
        MxAppendMxUID(request, MxMakeProcessUID());
        MxAppendType9(request, 77);
        MxElement reply;
        EXPECT_EQ(link.SendAndWait(reply, request), -10100991);
    }
    EXPECT_EQ(multiply.Binding().Entry(), 0u);   // the link's routes went with it
}

TEST(MxDescriptorTest, ObjectDescriptorTree)
{
    MxObjectDescriptor root;
    root.identity = 1;
    root.className = "CSharedPool";
    auto child = std::make_unique<MxObjectDescriptor>();
    child->identity = 2;
    child->className = "CSharedBlock";
    auto grandchild = std::make_unique<MxObjectDescriptor>();
    grandchild->identity = 3;
    grandchild->className = "CSharedChunk";
    child->children.push_back(std::move(grandchild));
    root.children.push_back(std::move(child));
    const MxElement written = root.Write();

    MxObjectDescriptor back;
    back.Read(written.Bytes());
    EXPECT_EQ(back.identity, 1u);
    ASSERT_EQ(back.children.size(), 1u);
    ASSERT_EQ(back.children[0]->children.size(), 1u);
    const MxObjectDescriptor& leaf = *back.children[0]->children[0];
    EXPECT_EQ(leaf.className, "CSharedChunk");
    EXPECT_EQ(leaf.parent, back.children[0].get());
    EXPECT_EQ(leaf.parent->parent, &back);

    MxElement bad(FourCC("MxDM"), 0);
    MxAppendType9(bad, 1);
    MxAppendType9(bad, 2);   // a type-9 where the class name belongs
    EXPECT_EQ(CodeOf([&] { back.Read(bad.Bytes()); }), -10101002);
}

TEST(MxDescriptorTest, RecordsAndTheirChecks)
{
    const MxObjectSpec spec{MxUID{{1, 2, 3, 4}}, 0x1234};
    const MxElement ojsp = MxWriteObjectSpec(spec);
    EXPECT_EQ(ojsp.Length(), 24u);
    EXPECT_EQ(MxReadObjectSpec(ojsp.Bytes()).identity, 0x1234u);
    for (uint32_t length : {23u, 25u}) {
        const MxElement wrong(FourCC("OjSp"), length);
        EXPECT_EQ(CodeOf([&] { (void)MxReadObjectSpec(wrong.Bytes()); }), -10101002);
    }
    const MxCountedPointer null{0, MxMakeProcessUID(), 0};
    const MxCountedPointer back = MxReadCountedPointer(MxWriteCountedPointer(null).Bytes());
    EXPECT_EQ(back.reference, 0u);
    EXPECT_EQ(back.exporter, MxMakeProcessUID());

    // A declaration registry survives its serialised form.
    MxStubRegistry registry;
    auto cls = std::make_unique<MxStubClass>();
    cls->name = "CSharedChunk";
    cls->implementedHere = true;
    cls->AddMethod(new MxStubMethod{MxSignature(kMxMethod, "CSharedChunk::GetUID$c").AddType("MxUID"), nullptr});
    ASSERT_TRUE(registry.AddClass(cls.release()));
    const auto read = MxReadRegistryRecord(MxWriteRegistryRecord(registry).Bytes());
    ASSERT_EQ(read->classes.size(), 1u);
    EXPECT_TRUE(read->classes[0]->implementedHere);
    ASSERT_NE(read->FindMethod("CSharedChunk::GetUID$c/MxUID"), nullptr);
    // The same class twice cannot be added.
    MxElement twice(FourCC("mxMO"), 0);
    MxAppendString(twice, "");
    twice.Append(MxWriteClassRecord(*registry.classes[0]));
    twice.Append(MxWriteClassRecord(*registry.classes[0]));
    EXPECT_EQ(CodeOf([&] { (void)MxReadRegistryRecord(twice.Bytes()); }), -10101002);
}

TEST(MxDescriptorTest, DataBlocks)
{
    const UInt8 bytes[] = {1, 2, 3};
    const TCFType<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, bytes, 3));
    const MxElement e = MxWriteCFData(data);
    EXPECT_EQ(e.Tag(), FourCC("TcfD"));
    EXPECT_EQ(e.Length(), 3u);
    const TCFType<CFDataRef> back = MxReadCFData(e);
    ASSERT_TRUE(back);
    EXPECT_EQ(CFDataGetLength(back), 3);
    EXPECT_EQ(CFDataGetBytePtr(back)[2], 3);
    const MxElement wrong(FourCC("TcfX"), 0);
    EXPECT_EQ(CodeOf([&] { (void)MxReadCFData(wrong); }), -10101002);
    EXPECT_EQ(CodeOf([&] { (void)MxReadCFData(MxElement()); }), -10101002);
}

TEST(MxPeerBindingTest, OneBindingPerSiteAndPeerAcrossGrowth)
{
    MxPeerBindingTable table(800);   // 1543 slots, grows past 154 entries
    EXPECT_EQ(table.Size(), 1543u);
    static const char sites[200] = {};
    const MxUID peerA{{0xB1, 2, 3, 4}}, peerB{{0xB2, 2, 3, 4}};
    std::vector<MxMethodBinding*> first;
    for (int i = 0; i < 100; ++i) {
        first.push_back(&table.Find(sites + i, peerA));
        first.push_back(&table.Find(sites + i, peerB));
    }
    EXPECT_GT(table.Size(), 1543u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(&table.Find(sites + i, peerA), first[2 * i]);
        EXPECT_EQ(&table.Find(sites + i, peerB), first[2 * i + 1]);
    }
    MxMethodBinding& b = table.Find(sites, peerA);
    EXPECT_TRUE(b.KeepsModule());
    b.Reset();
    EXPECT_EQ(b.GetModule()->GetUID(), peerA);   // the peer's module stays through a reset
}

TEST(MxSocketTransportTest, ClaimedLengthIsReadOnlyAsFarAsBytesArrive)
{
    auto pair = MxMakeTestTransportPair(MxTestTransportKind::kSocket);
    auto& receiver = static_cast<MxSocketTransport&>(*pair.first);
    auto& sender = static_cast<MxSocketTransport&>(*pair.second);
    // A header that claims 1 GiB, three payload bytes, then the peer goes.
    const uint8_t bytes[] = {'Q', 'c', 'a', 'l', 0x00, 0x00, 0x00, 0x40, 1, 2, 3};
    ASSERT_EQ(::send(sender.GetFD(), bytes, sizeof bytes, 0), ssize_t(sizeof bytes));
    sender.Disconnect();
    MxElement received;
    EXPECT_EQ(receiver.Receive(received), kMxTestLinkGone);
    EXPECT_LE(received.Capacity(), (1 << 16) + 8);   // never sized from the claim
}

TEST(MxRouteTest, CallsForAdvertisedModulesAreForwarded)
{
    // U reaches module M and answers every request with a fixed 'Rcal'.
    class Answering : public MxTransport {
    public:
        Answering() : MxTransport(false, 0) {}
        int32_t SendAndReceive(MxElement& received, const MxElement& message) override
        {
            seen = message;
            received = MxElement(FourCC("Rcal"), 0);
            MxAppendType8(received, 77);
            return 0;
        }
        MxElement seen;
    };
    const MxUID m{{0xC1, 2, 3, 4}};
    MxModuleDescription d;
    d.uid = m;
    Answering u;
    ASSERT_TRUE(u.SetPeerRoutes({{d, 0}}, 10));
    ASSERT_TRUE(u.Open());
    FakeTransport t(0);
    ASSERT_TRUE(t.SetModuleTable({{d, 0}}));
    ASSERT_TRUE(t.Open());

    MxElement request(FourCC("Qcal"), 0);
    MxAppendMxUID(request, m);
    MxAppendType9(request, 5);
    MxElement reply;
    EXPECT_EQ(t.HandleRequest(reply, request), 0);
    EXPECT_EQ(reply.Tag(), FourCC("Rcal"));
    MxElementReader r(reply);
    EXPECT_EQ(MxReadType8(r), 77);
    EXPECT_EQ(u.seen.WholeSize(), request.WholeSize());   // forwarded whole
    EXPECT_EQ(std::memcmp(u.seen.Bytes(), request.Bytes(), request.WholeSize()), 0);

    MxElement other(FourCC("Qcal"), 0);
    MxAppendMxUID(other, MxUID{{0xC2, 2, 3, 4}});
    MxAppendType9(other, 5);
    EXPECT_EQ(t.HandleRequest(reply, other), -10100996);
}

TEST(MxStubTest, ReadsRepliesThatStartWithMTAcAndReportsUnboundMethods)
{
    // A peer module M that answers look-ups and calls itself.
    class Peer : public MxTransport {
    public:
        explicit Peer(const MxUID& uid) : MxTransport(false, 0), mUID(uid) {}
        int32_t SendAndReceive(MxElement& received, const MxElement& message) override
        {
            if (message.Tag() == FourCC("Qlkp")) {
                received = MxElement(FourCC("Rlkp"), 0);
                MxAppendMxUID(received, mUID);
                MxAppendType9(received, 1);
                MxAppendType9(received, 2);
            } else {
                received = MxElement(FourCC("Rcal"), 0);
                received.Append(MxElement(FourCC("mTAc"), 3));
                MxAppendType8(received, 5);   // result
                MxAppendType8(received, 9);   // new value of the in-and-out argument
            }
            return 0;
        }

    private:
        MxUID mUID;
    };
    const MxUID m{{0xD1, 2, 3, 4}};
    MxModuleDescription d;
    d.uid = m;
    Peer peer(m);
    ASSERT_TRUE(peer.SetPeerRoutes({{d, 0}}, 100));
    ASSERT_TRUE(peer.Open());
    MxStub<int(int&)> stub(kMxStatic, "Peer::F", {"int", "int &"});
    stub.SetModule(MxModule::Find(m));
    int value = 1;
    EXPECT_EQ(stub(value), 5);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(stub.Binding().Entry(), 2u);   // the method id, not the typed entry
    EXPECT_FALSE(stub.Binding().IsLocal());

    // No module can answer: the stub fails as unresolvable and marks its binding.
    ASSERT_TRUE(peer.Close(0));
    MxStub<void()> unbound(kMxStatic, "Nobody::Serves", {"void"});
    unbound.SetModule(MxModule::Find(m));
    std::string text;
    try {
        unbound();
        ADD_FAILURE();
    } catch (const LException& e) {
        EXPECT_EQ(e.GetCode(), -10101010);
        text = e.what();
    }
    EXPECT_EQ(text, "unresolvable stub");
    EXPECT_TRUE(unbound.Binding().Failed());
}

TEST(MxDescriptorTest, FileSpecifications)
{
    // A volume and folder that do not exist, so that the file specification keeps exactly what it was given.
    const TFSSpec spec(SInt16(-30000), SInt32(0x01020304), TCFString("abcdefghijklmnopqrst"));
    const MxElement e = MxWriteTFSSpec(spec);
    std::vector<uint8_t> expected = {
        'p', 'S', 'F', 'T',         // 'TFSp'
        51, 0, 0, 0,                // 31 + 20
        0x06, 0, 0, 0x44, 2, 0, 0, 0, 0xD0, 0x8A,               // type 6: volume -30000
        0x07, 0, 0, 0x44, 4, 0, 0, 0, 0x04, 0x03, 0x02, 0x01,   // type 7: directory id
        0x30, 0, 0, 0x44, 21, 0, 0, 0,                           // the name and its NUL
    };
    for (char c = 'a'; c <= 't'; ++c)
        expected.push_back(uint8_t(c));
    expected.push_back(0);
    EXPECT_EQ(std::vector<uint8_t>(e.Bytes(), e.Bytes() + e.WholeSize()), expected);

    const TFSSpec back = MxReadTFSSpec(e);
    EXPECT_EQ(back.GetVolume(), -30000);
    EXPECT_EQ(back.GetDirectoryID(), 0x01020304);
    EXPECT_EQ(CFStringCompare(back.GetRawName(), CFSTR("abcdefghijklmnopqrst"), 0), kCFCompareEqualTo);

    // The folder form travels with a name of length 1.
    const TFSSpec folder(SInt16(-30000), SInt32(5), TCFString(""));
    EXPECT_EQ(MxWriteTFSSpec(folder).Length(), 31u);

    // A first child of type 7 is malformed.
    MxElement bad(FourCC("TFSp"), 0);
    bad.Append(MxMakeTyped(7, uint32_t(1)));
    bad.Append(MxMakeTyped(7, uint32_t(1)));
    bad.Append(MxMakeString("x"));
    EXPECT_EQ(CodeOf([&] { (void)MxReadTFSSpec(bad); }), -10101002);
    EXPECT_EQ(CodeOf([&] { (void)MxReadTFSSpec(MxElement(FourCC("TFSq"), 0)); }), -10101002);
}
