/*
 * Exercises remote calls over a link whose two ends live in this process, once over queues and
 * once over a socketpair. Method rows are registered during static initialisation, and stubs with
 * the same signatures send calls over the link to the serving thread, which runs the functions of
 * this very program. The fixture makes a new link for each of its tests and checks afterwards that
 * no route or binding is left. The remaining tests need no served link and drive a transport, the
 * use count or the registry directly.
 */
#include "rpc/MxMethod.h"
#include "rpc/testing/MxTestTransports.h"

#include "foundation/LException.h"
#include "foundation/LXAtomic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

namespace {
// ---- The methods this test process serves ----

int Multiply(int a, int b, int& sum)
{
    sum = a + b;
    return a * b;
}

// Returns the old inout and replaces it with in, so one call shows that text travels both into and
// out of a reference parameter.
TCFString Echo(const TCFString& in, TCFString& inout)
{
    TCFString previous = inout;
    inout = in;
    return previous;
}

// Raises one of three sorts of exception: an LException with a code, a standard one with only a
// text, and an int with neither.
void Throw(int kind)
{
    if (kind == 0)
        ThrowLException(-43, "gone");
    if (kind == 1)
        throw std::runtime_error("boom");
    throw 42;
}

std::atomic<uint64_t> sTwiceThread{0};
int Twice(int x)
{
    // Lets the call-back test see which thread ran the nested call.
    sTwiceThread = LXCurrentThreadID();
    return 2 * x;
}

// Calls back into whoever called it: the nested call runs on the caller's waiting thread.
int CallBack(int x)
{
    static MxStub<int(int)> twice(kMxStatic, "MxCallTest::Twice", {"int", "int"});
    return twice(x) + 1;
}

// A live object's address serves as its id. The registry entry lasts exactly as long as the
// object, which is how a call on a dead or wrong address can be refused.
class Counter {
public:
    Counter() { TLiveObjectRegistry<Counter>::Add(this); }
    ~Counter() { TLiveObjectRegistry<Counter>::Remove(this); }
    int Add(int n) { return mValue += n; }
    int Get() const { return mValue; }

private:
    int mValue = 0;
};

// A message entry with a protocol of its own: its status is the call's result.
int32_t FailEntry(MxMessageContext& context)
{
    // The arguments start at the offset, after the caller's uid and the method id; a request
    // ending in -36 makes the entry return -36.
    MxElementReader r(context.request, context.offset);
    return MxReadType8(r);
}

// The type list names the result first and then the parameters; the trailing true marks a const
// method. The order of the rows is the order of registration, which the registry test compares.
const MxMethodRow kRows[] = {
    MxServe<&Multiply>(kMxStatic, "MxCallTest::Multiply", {"int", "int", "int", "int &"}),
    MxServe<&Echo>(kMxStatic, "MxCallTest::Echo", {"TCFString", "const TCFString &", "TCFString &"}),
    MxServe<&Throw>(kMxStatic, "MxCallTest::Throw", {"void", "int"}),
    MxServe<&Twice>(kMxStatic, "MxCallTest::Twice", {"int", "int"}),
    MxServe<&CallBack>(kMxStatic, "MxCallTest::CallBack", {"int", "int"}),
    MxServe<&Counter::Add>(kMxMethod, "Counter::Add", {"int", "int"}),
    MxServe<&Counter::Get>(kMxMethod, "Counter::Get", {"int"}, true),
};
// Constants in one file are initialised from top to bottom, so these rows are registered before
// 'Fail' and the class rows further down.
const bool kRegistered = MxRegisterMethods(kRows);

void Void() {}
// Fills the place of the typed entry and does nothing; a call over the link gets its status from
// FailEntry.
void TypedFail() {}
const bool kFailRegistered = [] {
    MxRegisterMethod(MxSignature(kMxStatic, "MxCallTest::Fail").AddTypes({"void", "int"}), &TypedFail, &FailEntry);
    return true;
}();

// ---- Stubs, as a caller declares them ----

MxStub<int(int, int, int&)>& MultiplyStub()
{
    static MxStub<int(int, int, int&)> stub(kMxStatic, "MxCallTest::Multiply", {"int", "int", "int", "int &"});
    return stub;
}

// Gives 0 when nothing was thrown; an exception that is not an LException passes through and fails
// the test.
int32_t CodeOf(const std::function<void()>& f, std::string* text = nullptr)
{
    try {
        f();
    } catch (const LException& e) {
        if (text)
            *text = e.what();
        return e.GetCode();
    }
    return 0;
}

// Builds the head of a call by hand, the caller's uid followed by the method id, so that tests can
// append right, wrong or no arguments.
MxElement CallRequest(uint64_t methodId)
{
    MxElement q(FourCC("Qcal"), 0);
    MxAppendMxUID(q, MxMakeProcessUID());
    MxAppendType9(q, methodId);
    return q;
}

// A method id is the address of its message entry. It can be looked up here because the serving
// end shares this process; an unregistered signature gives 0.
uint64_t MethodId(const char* signature)
{
    MxMethodEntries e;
    return MxFindMethodEntries(signature, &e) ? uint64_t(uintptr_t(e.message)) : 0;
}

class MxCallTest : public testing::TestWithParam<MxTestTransportKind> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kRegistered && kFailRegistered);
        mLink = std::make_unique<MxTestLink>(GetParam());
        ASSERT_EQ(mLink->Status(), 0);
    }
    void TearDown() override
    {
        // The link is null when SetUp stopped at its first assertion.
        if (mLink)
            mLink->Stop();
        // With the link gone, the module has no route and every binding has been reset.
        EXPECT_EQ(MxGetLocalModule()->RouteCount(), 0u);
        // The stubs are static and outlive the link, so an entry kept here would carry over into
        // the next test.
        EXPECT_EQ(MultiplyStub().Binding().Entry(), 0u);
    }
    std::unique_ptr<MxTestLink> mLink;
};
}   // namespace

TEST_P(MxCallTest, ResultAndOutParameters)
{
    int sum = 0;
    EXPECT_EQ(MultiplyStub()(6, 7, sum), 42);
    EXPECT_EQ(sum, 13);
    // Shows that the call went over the link although Multiply is in the same program.
    EXPECT_FALSE(MultiplyStub().Binding().IsLocal());

    static MxStub<TCFString(const TCFString&, TCFString&)> echo(kMxStatic, "MxCallTest::Echo",
                                                                 {"TCFString", "const TCFString &", "TCFString &"});
    TCFString inout("before");
    // The last letter takes two bytes in UTF-8, so this also checks text beyond ASCII.
    const TCFString previous = echo(TCFString("caf\xC3\xA9"), inout);
    EXPECT_EQ(CFStringCompare(previous, CFSTR("before"), 0), kCFCompareEqualTo);
    EXPECT_EQ(CFStringCompare(inout, TCFString("caf\xC3\xA9"), 0), kCFCompareEqualTo);
}

TEST_P(MxCallTest, MethodsOfObjects)
{
    Counter counter;
    const uint64_t id = uint64_t(uintptr_t(&counter));
    static MxStub<int(int)> add(kMxMethod, "Counter::Add", {"int", "int"});
    static MxStub<int()> get(kMxMethod, "Counter::Get", {"int"}, true);
    // The results 5 and then 7 show that both calls reached the same object.
    EXPECT_EQ(add.Call(id, 5), 5);
    EXPECT_EQ(add.Call(id, 2), 7);
    EXPECT_EQ(get.Call(id), 7);
    // An address that names no live Counter is refused, never dereferenced.
    EXPECT_EQ(CodeOf([&] { (void)get.Call(id + 8); }), -10101002);
}

TEST_P(MxCallTest, FailureStatusComesBackAsRerr)
{
    static MxStub<void(int)> fail(kMxStatic, "MxCallTest::Fail", {"void", "int"});
    std::string text;
    // Through a stub the status arrives as an exception, while the raw request below gets -36 back
    // as a return value along with the 'Rerr' reply.
    EXPECT_EQ(CodeOf([] { fail(-43); }, &text), -43);
    EXPECT_EQ(text, "MxError");

    MxElement request = CallRequest(MethodId("MxCallTest::Fail$st/void/int"));
    MxAppendType8(request, -36);
    MxElement reply;
    EXPECT_EQ(mLink->Client().SendAndWait(reply, request), -36);
    EXPECT_EQ(reply.Tag(), FourCC("Rerr"));
}

TEST_P(MxCallTest, ExceptionsAreRethrownOnTheCallersSide)
{
    static MxStub<void(int)> thrower(kMxStatic, "MxCallTest::Throw", {"void", "int"});
    struct Case {
        int kind;
        int32_t code;
        const char* text;
    };
    // A code and a text cross the link, not the exception's type: the runtime_error arrives as an
    // LException with -2 and its own text, the int as -1 with a text made from that code.
    const Case cases[] = {{0, -43, "gone"}, {1, -2, "boom"}, {2, -1, "(ID=-1)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::string text;
        EXPECT_EQ(CodeOf([&] { thrower(c.kind); }, &text), c.code);
        EXPECT_EQ(text, c.text);
    }
}

TEST_P(MxCallTest, CalleeCallsBackIntoTheCaller)
{
    static MxStub<int(int)> callBack(kMxStatic, "MxCallTest::CallBack", {"int", "int"});
    // Clears the id left by an earlier run, which could otherwise satisfy the check below.
    sTwiceThread = 0;
    // CallBack on the serving thread asks for Twice(20), this thread answers 40 while it waits,
    // and adding 1 gives 41.
    EXPECT_EQ(callBack(20), 41);
    EXPECT_EQ(sTwiceThread.load(), LXCurrentThreadID());   // served here, while this thread waited
}

TEST_P(MxCallTest, UnknownMethodIdAndMalformedRequests)
{
    MxElement reply;
    // An unknown method comes back as a status, whereas the malformed requests below make
    // SendAndWait throw.
    EXPECT_EQ(mLink->Client().SendAndWait(reply, CallRequest(0x12345678)), -10100991);

    // A 'Qcal' whose first child is not a 16-byte 'MuID', an argument of the wrong type, a missing one.
    MxElement noUID(FourCC("Qcal"), 0);
    MxAppendType9(noUID, 1);
    MxElement wrongType = CallRequest(MethodId("MxCallTest::Twice$st/int/int"));
    // Twice takes an int, which travels as type 8, so type 7 does not match.
    wrongType.Append(MxMakeTyped(7, uint32_t(3)));
    MxElement missing = CallRequest(MethodId("MxCallTest::Twice$st/int/int"));
    for (const MxElement* request : {&noUID, &wrongType, &missing}) {
        std::string text;
        EXPECT_EQ(CodeOf([&] { (void)mLink->Client().SendAndWait(reply, *request); }, &text), -10101002);
        EXPECT_EQ(text, "MxError");
    }
    // An unknown request tag.
    EXPECT_EQ(mLink->Client().SendAndWait(reply, MxElement(FourCC("Qxyz"), 0)), -10100998);
    // The link still serves calls.
    int sum = 0;
    EXPECT_EQ(MultiplyStub()(2, 3, sum), 6);
}

TEST_P(MxCallTest, HandshakeAndLookups)
{
    MxElement reply;
    // A 'Qhsk' on an open transport.
    MxElement hsk(FourCC("Qhsk"), 0);
    MxAppendType8(hsk, 1);
    MxAppendType8(hsk, 100);
    hsk.Append(MxWriteModuleList({}));
    // The link ran its handshake when it was made, so a second one is refused.
    EXPECT_EQ(mLink->Client().SendAndWait(reply, hsk), -10100997);

    uint64_t typed = 0, message = 0;
    MxModuleRef module(MxGetLocalModule());
    bool local = true;
    EXPECT_EQ(MxLookupMethod("MxCallTest::Nothing$st/void", &typed, &message, module, &local), -10101010);
    EXPECT_EQ(MxLookupMethod("MxCallTest::Twice$st/int/int", &typed, &message, module, &local), 0);
    // The look-up goes through the link, so local turns false, yet the address equals the one
    // found here because both ends are one process.
    EXPECT_EQ(message, MethodId("MxCallTest::Twice$st/int/int"));
    EXPECT_FALSE(local);
    EXPECT_EQ(mLink->Client().ListPeerModules().at(0).cost, 100);
    // Only the owner thread may serve a transport.
    EXPECT_EQ(mLink->Server().Serve(true), -10100997);
}

INSTANTIATE_TEST_SUITE_P(Transports, MxCallTest, testing::Values(MxTestTransportKind::kQueue, MxTestTransportKind::kSocket),
                         [](const auto& info) { return info.param == MxTestTransportKind::kQueue ? "Queue" : "Socket"; });

TEST(MxHandshakeTest, VersionsAndCosts)
{
    // Answering side, driven directly: a closed transport of this process.
    auto pair = MxMakeTestTransportPair(MxTestTransportKind::kQueue);
    MxTransport& t = *pair.first;
    struct Case {
        int32_t version;
        int32_t status;
    };
    // The accepted version comes last, because a transport that is already open refuses another
    // handshake. Unlike the smart link's login, version 0 is too low here.
    for (const Case c : {Case{0, -10101009}, Case{65536, -10101008}, Case{65535, 0}}) {
        SCOPED_TRACE(c.version);
        MxElement hsk(FourCC("Qhsk"), 0);
        MxAppendType8(hsk, c.version);
        MxAppendType8(hsk, 100);
        MxModuleDescription peer;
        peer.uid = MxUID{{1, 2, 3, 4}};
        peer.name = "peer";
        hsk.Append(MxWriteModuleList({{peer, 3}}));
        MxElement reply;
        EXPECT_EQ(t.HandleRequest(reply, hsk), c.status);
        if (c.status == 0) {
            EXPECT_EQ(reply.Tag(), FourCC("Rhsk"));
            ASSERT_EQ(t.ListPeerModules().size(), 1u);
            // The link's cost of 100 is added to the 3 the peer listed for its module.
            EXPECT_EQ(t.ListPeerModules()[0].cost, 103);
            EXPECT_EQ(t.ListPeerModules()[0].description.name, "peer");
        }
    }
    // An 'MdSc' whose 'MuID' is not 16 bytes.
    MxElement hsk(FourCC("Qhsk"), 0);
    MxAppendType8(hsk, 1);
    MxAppendType8(hsk, 100);
    MxElement list(FourCC("StVc"), 0), entry(FourCC("MmEn"), 0), desc(FourCC("MdSc"), 0);
    // One byte short of the 16 that a uid takes.
    desc.Append(MxElement(FourCC("MuID"), 15));
    MxAppendString(desc, "x");
    desc.Append(MxElement(FourCC("SSet"), 0));
    entry.Append(desc);
    MxAppendType8(entry, 0);
    list.Append(entry);
    hsk.Append(list);
    MxElement reply;
    EXPECT_EQ(CodeOf([&] { (void)t.HandleRequest(reply, hsk); }), -10101002);
    (void)Void;
}

TEST(MxUseCountTest, NotifiesWhenCrossingZero)
{
    struct Recorder : MxModuleNotifications::Notifier {
        std::string calls;
        void UseCountChanged(bool up) override { calls += up ? '+' : '-'; }
    } recorder;
    MxModuleNotifications::AddNotifier(&recorder);
    // The count runs 1, 2, 1, 0; only the steps from 0 to 1 and from 1 to 0 are reported, which
    // gives "+-".
    for (bool up : {true, true, false, false})
        MxModuleNotifications::AdjustUseCount(up);
    // The recorder is a local object, so it must be taken off the list before it goes out of
    // scope.
    MxModuleNotifications::RemoveNotifier(&recorder);
    EXPECT_EQ(recorder.calls, "+-");
    EXPECT_EQ(MxModuleNotifications::GetUseCount(), 0);
}

namespace {
// A remote class served by its constructor and destructor rows.
std::atomic<int> sLiveCounters{0};
// The proxy argument comes ahead of the declared parameters and is left out of the row's type
// list. The new object has no owner on this side: it lives until the destructor row is called with
// the returned id.
MxObjectRef MakeCounter(const MxObjectSpec& proxy, int start)
{
    EXPECT_EQ(proxy.uid, MxMakeProcessUID());
    auto* c = new Counter;
    c->Add(start);
    ++sLiveCounters;
    return MxObjectRef{uint64_t(uintptr_t(c))};
}
void DestroyCounter(MxObjectRef target)
{
    // The id is turned back into an object through the registry of live counters instead of a
    // plain cast.
    delete MxTarget<Counter>::Find(target.id);
    --sLiveCounters;
}
const MxMethodRow kClassRows[] = {
    MxServe<&MakeCounter>(kMxConstructor, "Counter::Counter", {"int"}),
    MxServe<&DestroyCounter>(kMxDestructor, "Counter::~Counter", {}),
};
const bool kClassRegistered = MxRegisterMethods(kClassRows);
}   // namespace

TEST_P(MxCallTest, ConstructorAndDestructor)
{
    ASSERT_TRUE(kClassRegistered);
    static MxStub<MxObjectRef(const MxObjectSpec&, int)> make(kMxConstructor, "Counter::Counter", {"int"});
    static MxStub<void(MxObjectRef)> destroy(kMxDestructor, "Counter::~Counter", {});
    static MxStub<int()> get(kMxMethod, "Counter::Get", {"int"}, true);
    EXPECT_STREQ(make.Signature().Text(), "Counter::Counter/int");
    // Compares with the count at the start, as the test runs once for each kind of transport.
    const int before = sLiveCounters;
    const MxObjectRef ref = make(MxObjectSpec{MxMakeProcessUID(), 0x10}, 9);
    EXPECT_EQ(sLiveCounters, before + 1);
    EXPECT_EQ(get.Call(ref.id), 9);
    destroy(ref);
    EXPECT_EQ(sLiveCounters, before);
    EXPECT_EQ(CodeOf([&] { (void)get.Call(ref.id); }), -10101002);   // gone: refused
}

TEST(MxServeDeathTest, DeclarationThatDoesNotFitItsFunctionAbortsAtStartUp)
{
    // The first list names a result but no parameter for Twice, and the second row declares a
    // member function as static. The abort happens in a child process, so the other tests go on.
    EXPECT_DEATH((void)MxServe<&Twice>(kMxStatic, "MxCallTest::Twice", {"int"}), "does not fit");
    EXPECT_DEATH((void)MxServe<&Counter::Get>(kMxStatic, "Counter::Get", {"int"}), "does not fit");
}

TEST(MxRegistryTest, RowsRegisterTheirSignaturesInOrder)
{
    // A "$st" marks a static function and "$c" a const method, followed by the result and the
    // parameters. Constructors list parameters only, so the int of "Counter::Counter/int" is the
    // start value.
    const std::vector<std::string> golden = {
        "MxCallTest::Multiply$st/int/int/int/int &",
        "MxCallTest::Echo$st/TCFString/const TCFString &/TCFString &",
        "MxCallTest::Throw$st/void/int",
        "MxCallTest::Twice$st/int/int",
        "MxCallTest::CallBack$st/int/int",
        "Counter::Add/int/int",
        "Counter::Get$c/int",
        "MxCallTest::Fail$st/void/int",
        "Counter::Counter/int",
        "Counter::~Counter",
    };
    std::vector<std::string> registered;
    // Keeps the names with this test's two prefixes, so methods registered by linked libraries do
    // not disturb the comparison.
    for (const std::string& s : MxListRegisteredSignatures())
        if (s.rfind("MxCallTest::", 0) == 0 || s.rfind("Counter::", 0) == 0)
            registered.push_back(s);
    EXPECT_EQ(registered, golden);
    const MxStubClass* counter = MxGetStubRegistry().FindClass("Counter");
    ASSERT_NE(counter, nullptr);
    // Add, Get, the constructor and the destructor, although they were registered in two separate
    // tables.
    EXPECT_EQ(counter->methods.size(), 4u);
}
