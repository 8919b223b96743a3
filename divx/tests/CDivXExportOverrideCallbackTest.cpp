// The callback peer's proxy: its registration rows, its class entry on well-formed and malformed
// references, its seven calls on the local path and as messages over a test link (scripted replies:
// malformed results, a leading 'mTAc', error and exception replies), and the notices its release and
// destruction send to the client.

#include "divx/CDivXExportOverrideCallback.h"

#include "DivXOverrideTestSupport.h"

#include "qt64/tests/QT64TestCalls.h"

#include "rpc/MxLinkerTransport.h"
#include "rpc/MxShadow.h"
#include "rpc/testing/MxTestTransports.h"

#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace divxoverride;

// The outcome strings in MalformedAndFailedRepliesThrow spell out the same number, so the two must
// change together.
constexpr int32_t kProtocolError = -10101002;

// "code text" of the exception a call throws, or "0".
template <class F> std::string Outcome(F call)
{
    // Only an LException is turned into text. An exception of another type leaves the helper, so
    // it cannot pass for an expected outcome.
    try {
        call();
        return "0";
    } catch (const LException& e) {
        // Code -36 with the text "client failed" gives "-36 client failed", so one comparison
        // checks both.
        return std::to_string(e.GetCode()) + " " + e.what();
    }
}

// The client's side of the notices a proxy sends: "::$sd" and "::$sv" with their targets, in order.
struct Notices {
    // The mutex guards Lines, because a notice may be recorded on a different thread from the one
    // that reads it. Both are function-local statics, built on first use and shared by all tests
    // in the process.
    static std::mutex& Lock()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    // Reading also empties the list: the swap under the lock leaves it fresh, so each expectation
    // sees only the notices since the previous Take.
    static std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> hold(Lock());
        std::vector<std::string> out;
        out.swap(Lines());
        return out;
    }
    // The prefix comes from the operation kind and the number is the target object's id, so a
    // delete notice for object 222 becomes "$sd 222".
    template <uint32_t kKind> static void Record(uint64_t target)
    {
        std::lock_guard<std::mutex> hold(Lock());
        Lines().push_back(std::string(kKind == kMxOpShadowDelete ? "$sd " : "$sv ") + std::to_string(target));
    }
    // The typed entry receives the target as an argument, while Message has to read it from the
    // request. Both end in Record, so the expected lines are the same on either route.
    template <uint32_t kKind> static void Typed(uint64_t target, MxReplyBlock&) { Record<kKind>(target); }
    // Decoding starts at the context's offset, and the reply states that there is no result.
    template <uint32_t kKind> static int32_t Message(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        Record<kKind>(MxReadOpTarget(r));
        MxAppendNoResult(context.reply);
        return 0;
    }
    // The static initialiser runs once per process, so the SetUp of each parameterised test can
    // call this without registering the entries again.
    static bool Register()
    {
        static const bool done = [] {
            // The cast erases the entry's type, so the compiler cannot check it against the
            // caller. Typed must keep the parameter list that the registry's callers use for this
            // kind of operation.
            MxRegisterMethod(MxSignature(kMxOpShadowDelete, "CDivXExportOverrideCallback"),
                             reinterpret_cast<MxTypedEntry>(&Typed<kMxOpShadowDelete>), &Message<kMxOpShadowDelete>);
            MxRegisterMethod(MxSignature(kMxOpShadowRelease, "CDivXExportOverrideCallback"),
                             reinterpret_cast<MxTypedEntry>(&Typed<kMxOpShadowRelease>), &Message<kMxOpShadowRelease>);
            return true;
        }();
        return done;
    }
};

// Creates a proxy through the public New and finds the object again by the low 32 bits of the
// returned id. The caller has to delete it, unless the test lets the proxy end itself. EXPECT is
// used because gtest's ASSERT macros cannot stand in a function that returns a value.
CDivXExportOverrideCallback* NewProxy(const MxObjectSpec& client)
{
    CDivXExportOverrideCallback* proxy =
        CDivXExportOverrideCallback::FindLive(uint32_t(CDivXExportOverrideCallback::New(client).id));
    EXPECT_NE(proxy, nullptr);
    return proxy;
}

TEST(CDivXExportOverrideCallbackTest, RowsAreRegisteredInTheirOrder)
{
    const std::vector<std::string> all = MxListRegisteredSignatures();
    const char* const kRows[] = {
        "CDivXExportOverrideCallback::CDivXExportOverrideCallback",
        "CDivXExportOverrideCallback::~CDivXExportOverrideCallback",
        "CDivXExportOverrideCallback::$gr",
        "CDivXExportOverrideCallback::$vd",
        "CDivXExportOverrideCallback::$pc",
        "CDivXExportOverrideCallback::$qh",
        "CDivXExportOverrideCallback::GetDstWidth/int",
        "CDivXExportOverrideCallback::GetDstHeight/int",
        "CDivXExportOverrideCallback::GetTotalDuration/QT64TimeRecord/bool",
        "CDivXExportOverrideCallback::GetSoundSampleRate/int",
        "CDivXExportOverrideCallback::GetSoundChannelCount/int",
        "CDivXExportOverrideCallback::GetImageFrameRate/QT64Fixed",
        "CDivXExportOverrideCallback::GetYUVToRGBScaling/bool",
    };
    // Only the relative order is checked, so rows of other classes may stand between these.
    size_t last = 0;
    for (const char* row : kRows) {
        SCOPED_TRACE(row);
        const auto at = std::find(all.begin(), all.end(), row);
        ASSERT_NE(at, all.end());
        const size_t index = size_t(at - all.begin());
        // This compares pointers and holds only on the first pass. Without that exemption a first
        // row at index 0 would fail, as 0 is not greater than the initial last.
        EXPECT_TRUE(row == kRows[0] || index > last);
        last = index;
    }
    // The keys the proxies call in the client are declared here.
    for (const char* key : {"CDivXExportOverrideCallback::GetDstWidth$vi/int",
                            "CDivXExportOverrideCallback::GetTotalDuration$vi/QT64TimeRecord/bool",
                            "CDivXExportOverrideCallback::GetYUVToRGBScaling$vi/bool"})
        EXPECT_NE(MxGetStubRegistry().FindMethod(key), nullptr) << key;
}

TEST(CDivXExportOverrideCallbackTest, ClassEntryBindsOnlyAWholeReference)
{
    const char* kEntry = "CDivXExportOverrideCallback::CDivXExportOverrideCallback";
    const MxUID module = MxMakeProcessUID();
    struct Case {
        const char* name;
        MxElement spec;
        int32_t code;
        uint64_t boundID;
    };
    uint8_t shortSpec[16] = {};
    // The null forms count as well formed: object id 0, or an absent module even with id 0x99,
    // gives a live proxy whose bound id is 0. Each malformed case has a single fault, either 16
    // bytes under the right tag or a full 24 bytes under the wrong one.
    const Case kCases[] = {
        {"module and object", MxWriteObjectSpec(MxObjectSpec{module, 0x1234}), 0, 0x1234},
        {"object id 0", MxWriteObjectSpec(MxObjectSpec{module, 0}), 0, 0},
        {"no module", MxWriteObjectSpec(MxObjectSpec{MxUID{}, 0x99}), 0, 0},
        {"16 bytes", MxElement(FourCC("OjSp"), 16, shortSpec), kProtocolError, 0},
        {"another tag", MxElement(FourCC("OjSq"), 24, MxWriteObjectSpec(MxObjectSpec{module, 1}).Payload()),
         kProtocolError, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const QT64TestReply r = QT64CallEntry(kEntry, {c.spec});
        EXPECT_EQ(r.code, c.code);
        // A refused reference yields no proxy, so there is nothing more to look up or delete.
        if (c.code != 0)
            continue;
        const auto children = r.Children();
        ASSERT_EQ(children.size(), 1u);
        const uint64_t ref = QT64TypedValue<uint64_t>(children[0], 13);
        // The reference is the proxy's own address, as the comparison below confirms. Its upper
        // half must be zero because FindLive searches by a 32-bit word.
        EXPECT_EQ(ref >> 32, 0u);
        CDivXExportOverrideCallback* proxy = CDivXExportOverrideCallback::FindLive(uint32_t(ref));
        ASSERT_NE(proxy, nullptr);
        EXPECT_EQ(uint64_t(uintptr_t(proxy)), ref);
        EXPECT_EQ(proxy->BoundObjectID(), c.boundID);
        delete proxy;
        // The lookup uses the saved word and not the deleted pointer, which shows that destruction
        // takes the proxy off the live list.
        EXPECT_EQ(CDivXExportOverrideCallback::FindLive(uint32_t(ref)), nullptr);
    }
}

// The descriptor gives the identity of the proxy itself and not of the client object it is bound
// to, so an empty reference is enough here.
TEST(CDivXExportOverrideCallbackTest, DescriptorNamesTheProxy)
{
    CDivXExportOverrideCallback* proxy = NewProxy(MxObjectSpec{});
    const QT64TestReply r = QT64CallEntry("CDivXExportOverrideCallback::$qh", {MxMakeTyped(13, proxy->PeerID())});
    ASSERT_EQ(r.code, 0);
    const auto children = r.Children();
    ASSERT_EQ(children.size(), 1u);
    MxObjectDescriptor d;
    d.Read(children[0]);
    EXPECT_EQ(d.identity, proxy->PeerID());
    EXPECT_EQ(d.className, "CDivXExportOverrideCallback");
    delete proxy;
}

// Calls over both kinds of link: in process the typed entries answer, over the test link every call and
// reply crosses as a message.
enum class Route { kInProcess, kQueue };

class CDivXExportOverrideCallbackCallTest : public testing::TestWithParam<Route> {
protected:
    // A failed ASSERT here keeps the test body from running. The final Take discards notices left
    // by an earlier test, since the list outlives the fixture.
    void SetUp() override
    {
        ASSERT_TRUE(RegisterClientKeys());
        ASSERT_TRUE(Notices::Register());
        if (GetParam() == Route::kInProcess) {
            mLinker = std::make_unique<MxLinkerTransport>(&MxLinkerTransport::LinkEntry, MxListLocalModules());
        } else {
            mLink = std::make_unique<MxTestLink>(MxTestTransportKind::kQueue);
            ASSERT_EQ(mLink->Status(), 0);
        }
        (void)Notices::Take();
    }
    void TearDown() override
    {
        // mLink is set only on the queue route, so it is tested before Stop; resetting an empty
        // mLinker does nothing.
        if (mLink)
            mLink->Stop();
        mLinker.reset();
    }
    std::unique_ptr<MxTestLink> mLink;
    std::unique_ptr<MxLinkerTransport> mLinker;
};

TEST_P(CDivXExportOverrideCallbackCallTest, AnswersComeBackInOrder)
{
    TTestCallback client;
    client.width = 720;
    client.height = 576;
    // 90000 units at 600 per second are 150 seconds. The numeric answers all differ, so a reply
    // delivered to the wrong question would show.
    client.duration = {90000, 600, {}};
    client.sampleRate = 48000;
    client.channels = 6;
    client.frameRate = 0x0018FFBE;   // 24000/1001
    client.yuvScaling = true;
    CDivXExportOverrideCallback* proxy = NewProxy(client.Spec());
    EXPECT_EQ(proxy->GetDstWidth(), 720);
    EXPECT_EQ(proxy->GetDstHeight(), 576);
    const QT64TimeRecord d = proxy->GetTotalDuration(true);
    EXPECT_EQ(d.value, 90000);
    EXPECT_EQ(d.scale, 600);
    EXPECT_EQ(proxy->GetSoundSampleRate(), 48000);
    EXPECT_EQ(proxy->GetSoundChannelCount(), 6);
    EXPECT_EQ(proxy->GetImageFrameRate(), 0x0018FFBE);
    EXPECT_TRUE(proxy->GetYUVToRGBScaling());
    (void)proxy->GetTotalDuration(false);
    // The list proves the order and also that the bool argument crosses in both states, which is
    // why the last call's result is ignored. The failing call comes after this comparison and is
    // not in the list.
    EXPECT_EQ(client.Asked(),
              (std::vector<std::string>{"GetDstWidth", "GetDstHeight", "GetTotalDuration true", "GetSoundSampleRate",
                                        "GetSoundChannelCount", "GetImageFrameRate", "GetYUVToRGBScaling",
                                        "GetTotalDuration false"}));
    // A client exception reaches the caller with its own code, on either path.
    client.throws["GetSoundSampleRate"] = -36;
    EXPECT_EQ(Outcome([&] { (void)proxy->GetSoundSampleRate(); }), "-36 client failed");
    delete proxy;
}

// Scripted replies travel only as messages: over the test link.
class CDivXExportOverrideCallbackLinkTest : public testing::Test {
protected:
    // Notices are not registered here: the proxy gets no peer records and is deleted directly,
    // which sends none.
    void SetUp() override
    {
        ASSERT_TRUE(RegisterClientKeys());
        mLink = std::make_unique<MxTestLink>(MxTestTransportKind::kQueue);
        ASSERT_EQ(mLink->Status(), 0);
    }
    void TearDown() override { mLink->Stop(); }
    std::unique_ptr<MxTestLink> mLink;
};

TEST_F(CDivXExportOverrideCallbackLinkTest, MalformedAndFailedRepliesThrow)
{
    TTestCallback client;
    CDivXExportOverrideCallback* proxy = NewProxy(client.Spec());
    const uint8_t twelve[12] = {};
    const uint32_t seventySeven = 77;
    struct Case {
        const char* name;
        const char* question;
        Scripted reply;
        std::string outcome;
    };
    // A scripted reply holds the result elements, then an error code, then an exception code, with
    // omitted parts left at their defaults. So {{}, -43, 0} ends as "-43 MxError" and {{}, 0, -39}
    // as "-39 scripted". The 'mTAc' element is skipped and the 77 behind it is the answer.
    const Case kCases[] = {
        {"'qTiR' of 12 bytes", "GetTotalDuration", {{MxElement(FourCC("qTiR"), 12, twelve)}}, "-10101002 MxError"},
        {"type 8 for a bool", "GetYUVToRGBScaling", {{MxMakeTyped(8, int32_t(1))}}, "-10101002 MxError"},
        {"type 6 for a fixed", "GetImageFrameRate", {{MxMakeTyped(6, int16_t(1))}}, "-10101002 MxError"},
        {"no result", "GetDstWidth", {}, "-10101002 MxError"},
        {"leading 'mTAc'", "GetDstHeight", {{MxElement(FourCC("mTAc"), 0), MxMakeTyped(8, seventySeven)}}, "0"},
        {"error reply", "GetSoundChannelCount", {{}, -43, 0}, "-43 MxError"},
        {"exception reply", "GetSoundSampleRate", {{}, 0, -39}, "-39 scripted"},
    };
    // One proxy serves all the cases, so this also shows that a failed reply does not spoil the
    // calls after it.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's script, leaving just one scripted question at a time.
        client.scripted.clear();
        client.scripted[c.question] = c.reply;
        const std::string q = c.question;
        // The question's name selects the call. The final else stands for GetSoundSampleRate, so a
        // case with a new question needs its own branch or it would call that one.
        EXPECT_EQ(Outcome([&] {
                      if (q == "GetTotalDuration")
                          (void)proxy->GetTotalDuration(true);
                      else if (q == "GetYUVToRGBScaling")
                          (void)proxy->GetYUVToRGBScaling();
                      else if (q == "GetImageFrameRate")
                          (void)proxy->GetImageFrameRate();
                      else if (q == "GetDstWidth")
                          (void)proxy->GetDstWidth();
                      else if (q == "GetDstHeight")
                          EXPECT_EQ(proxy->GetDstHeight(), 77);
                      else if (q == "GetSoundChannelCount")
                          (void)proxy->GetSoundChannelCount();
                      else
                          (void)proxy->GetSoundSampleRate();
                  }),
                  c.outcome);
    }
    delete proxy;
}

TEST_P(CDivXExportOverrideCallbackCallTest, ReleaseAndDestructionNoticesReachTheClient)
{
    TTestCallback client;
    // A bound proxy asks the client to release and stays until the client ends it.
    CDivXExportOverrideCallback* bound = NewProxy(client.Spec());
    // The word is saved while the proxy lives, because the pointer may not be dereferenced once
    // the proxy is destroyed.
    const uint32_t boundWord = uint32_t(bound->PeerID());
    bound->Release();
    EXPECT_EQ(Notices::Take(), std::vector<std::string>{"$sv " + std::to_string(client.Spec().identity)});
    // Release on a bound proxy only sends the request. The object is still live afterwards, so the
    // test has to end it itself.
    ASSERT_EQ(CDivXExportOverrideCallback::FindLive(boundWord), bound);

    // Its destructor tells every module that registered with it, once each, the last registered first.
    bound->AddPeerRecord(MxObjectSpec{MxMakeProcessUID(), 111});
    // Each record gets a fresh module id, so the two count as separate modules and each is due its
    // own notice.
    bound->AddPeerRecord(MxObjectSpec{MxMakeProcessUID(), 222});
    // The proxy is destroyed through its registered destructor entry, the way a client would do
    // it, with the saved word as the target. It must not be deleted again.
    const QT64TestReply destroyed = QT64CallEntry("CDivXExportOverrideCallback::~CDivXExportOverrideCallback",
                                                  {MxMakeTyped(13, uint64_t(boundWord))});
    EXPECT_EQ(destroyed.code, 0);
    EXPECT_EQ(CDivXExportOverrideCallback::FindLive(boundWord), nullptr);
    EXPECT_EQ(Notices::Take(), (std::vector<std::string>{"$sd 222", "$sd 111"}));

    // An unbound proxy deletes itself on release and sends nothing; an empty list sends nothing either.
    CDivXExportOverrideCallback* unbound = NewProxy(MxObjectSpec{MxMakeProcessUID(), 0});
    const uint32_t unboundWord = uint32_t(unbound->PeerID());
    // The spec names a module but has object id 0, which counts as unbound. Release therefore
    // deletes the proxy, and only the saved word may be used from here on.
    unbound->Release();
    EXPECT_EQ(CDivXExportOverrideCallback::FindLive(unboundWord), nullptr);
    // This proxy is bound but has no peer records, so its destructor has no one to tell. The
    // request to the client belongs to Release and not to destruction.
    delete NewProxy(client.Spec());
    EXPECT_TRUE(Notices::Take().empty());

    // Calls of an unbound proxy fail without reaching anyone.
    CDivXExportOverrideCallback* idle = NewProxy(MxObjectSpec{});
    // Any exception will do; the code is left open.
    EXPECT_NE(Outcome([&] { (void)idle->GetDstWidth(); }), "0");
    // The list covers the whole test, so it also shows that the release and destruction notices
    // above asked the client no question.
    EXPECT_TRUE(client.Asked().empty());
    delete idle;
}

// Each TEST_P of the suite runs once per route. The LinkTest suite is a plain fixture and is not
// multiplied.
INSTANTIATE_TEST_SUITE_P(Routes, CDivXExportOverrideCallbackCallTest, testing::Values(Route::kInProcess, Route::kQueue),
                         [](const testing::TestParamInfo<Route>& info) {
                             // gtest puts this at the end of the test's name, as in
                             // AnswersComeBackInOrder/Queue. A further route needs its own text,
                             // because the names must be unique.
                             return info.param == Route::kQueue ? "Queue" : "InProcess";
                         });

}   // namespace
