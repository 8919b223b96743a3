// The DivX exporter override: its registration (each case in a child process, since it lasts for the
// process), its dispatch over a captured fake, the peer property, the export from procedures in this
// process against the recording exporter standing in for the DivX exporter (the placeholder it is handed
// and the samples it pulls), and the output-name repair of an export to an alias against a renaming fake.

#include "divx/DivXExportOverride.h"

#include "divx/CDivXExportOverrideCallback.h"

#include "components/shims64/UQTShims64Hooks.h"

#include "DivXOverrideTestSupport.h"
#include "DivXTestSupport.h"

#include "qt64/CQT64CallbackScope.h"
#include "qt64/QT64ExportBridges.h"

#include "rpc/MxLinkerTransport.h"

#include "foundation/LException.h"

#include <ByteOrder.h>
#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QTAtomContainers.h>
#include <QuickTimeTesting/TFakeComponent.h>
#include <QuickTimeTesting/TRecordingExporter.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace divxoverride;

constexpr OSType kVide = FourCC("vide"), kSoun = FourCC("soun");
constexpr SInt16 kToFile = kMovieExportToFileSelect;

// The flag stands in both the flags and the mask, so a search with this description matches only
// components that have it set.
ComponentDescription DivXDescription() { return {MovieExportType, FourCC("VfW "), FourCC("DARC"), 0x80000, 0x80000}; }

// ---- Registration ----

class DivXExportOverrideRegistrationTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The child starts the test program anew rather than as a fork, so it repeats SetUp and
        // has no registration behind it.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_EQ(EnterMovies(), noErr);
    }
};

TEST_F(DivXExportOverrideRegistrationTest, NoOverrideWithoutAnExporterThatNeedsOne)
{
    struct Case {
        const char* name;
        // The shared_ptr<void> lets fakes of different classes share one signature; it still
        // destroys the real type, and holding it keeps the fake registered while the child makes
        // its checks.
        std::function<std::shared_ptr<void>()> install;   // the exporter present before the first call
    };
    const Case kCases[] = {
        {"no exporter", [] { return std::shared_ptr<void>(); }},
        {"exports from procedures itself",
         [] {
             RecordingExporterOptions o = DivXExporterOptions();
             // An exporter that answers 1 here can do the job without help, so no override is put
             // in front of it.
             o.canDo[kMovieExportFromProceduresToDataRefSelect] = 1;
             return std::static_pointer_cast<void>(std::make_shared<TRecordingExporter>(o));
         }},
        {"does not open",
         [] {
             FakeComponentTable t;
             t.description = {MovieExportType, FourCC("VfW "), FourCC("DARC"), 0x80000, 0};
             t.name = "DivX";
             // The exporter is found by its description, but opening it fails with -108, so it
             // can't be asked what it can do.
             t.answers.push_back({kComponentOpenSelect, -108, nullptr});
             return std::static_pointer_cast<void>(std::make_shared<TFakeComponent>(t));
         }},
        {"another maker",
         [] {
             RecordingExporterOptions o = DivXExporterOptions();
             o.description.componentManufacturer = FourCC("othr");
             return std::static_pointer_cast<void>(std::make_shared<TRecordingExporter>(o));
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The exporter is installed inside the child's statement. The first call to Register
        // settles the result for a process, so one process could test only one of these rows. The
        // search at the end proves that the later exporter was there to be found.
        EXPECT_EXIT(
            {
                int failures = 0;
                auto installed = c.install();
                CHILD_CHECK(UQTShims64Hooks::RegisterDivXExportOverride() == nullptr);
                CHILD_CHECK(DivXExportOverride::Register() == nullptr);
                CHILD_CHECK(DivXExportOverride::CapturedExporter() == nullptr);
                // An exporter that would do, registered afterwards, is never searched for again.
                TRecordingExporter later(DivXExporterOptions());
                CHILD_CHECK(DivXExportOverride::Register() == nullptr);
                ComponentDescription d = DivXDescription();
                CHILD_CHECK(FindNextComponent(nullptr, &d) != nullptr);
                CHILD_CHECK(CountComponents(&d) >= 1);
                std::exit(failures);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST_F(DivXExportOverrideRegistrationTest, TheOverrideStandsInFrontOfTheExporter)
{
    // Six threads race to register, and the counts at the end show that the exporter was opened,
    // asked and closed once for all of them. FindNextComponent gives the override and then
    // nothing, so the real exporter no longer turns up in a search. The name is a Pascal string: a
    // length byte and four letters make the 5 bytes checked.
    EXPECT_EXIT(
        {
            int failures = 0;
            TRecordingExporter divx(DivXExporterOptions());
            constexpr int kThreads = 6;
            std::vector<Component> seen(kThreads, nullptr);
            std::barrier start(kThreads);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&, i] {
                    // Lines the threads up so that both ways into the registration, the hook and
                    // the direct call, run at the same moment.
                    start.arrive_and_wait();
                    // Half of them come through the getter's hook.
                    seen[size_t(i)] =
                        i % 2 ? UQTShims64Hooks::RegisterDivXExportOverride() : DivXExportOverride::Register();
                });
            for (std::thread& t : threads)
                t.join();
            const Component override = seen[0];
            CHILD_CHECK(override != nullptr);
            for (const Component c : seen)
                CHILD_CHECK(c == override);
            CHILD_CHECK(DivXExportOverride::Register() == override);
            // The search finds the override; the exporter is reached only through the captured reference.
            ComponentDescription d = DivXDescription();
            CHILD_CHECK(FindNextComponent(nullptr, &d) == override);
            CHILD_CHECK(FindNextComponent(override, &d) == nullptr);
            CHILD_CHECK(DivXExportOverride::CapturedExporter() != nullptr);
            CHILD_CHECK(DivXExportOverride::CapturedExporter() != override);
            ComponentDescription registered{};
            Handle name = NewHandle(0);
            CHILD_CHECK(GetComponentInfo(override, &registered, name, nullptr, nullptr) == noErr);
            CHILD_CHECK(registered.componentSubType == FourCC("VfW ") &&
                        registered.componentManufacturer == FourCC("DARC") && registered.componentFlags == 0x80000);
            CHILD_CHECK(GetHandleSize(name) == 5 && std::memcmp(*name + 1, "DivX", 4) == 0);
            DisposeHandle(name);
            // Asked once whether it exports from procedures, on an instance closed again.
            CHILD_CHECK(divx.CallsOf(kComponentCanDoSelect).size() == 1);
            CHILD_CHECK(divx.CallsOf(kComponentOpenSelect).size() == 1);
            CHILD_CHECK(divx.CallsOf(kComponentCloseSelect).size() == 1);
            std::exit(failures);
        },
        testing::ExitedWithCode(0), "");
}

TEST(DivXExportOverrideHookTest, TheGettersHookIsTheRegistrar)
{
    // Compares addresses only. Nothing is registered here, so this process stays usable for tests
    // that install the exporter themselves.
    EXPECT_EQ(UQTShims64Hooks::GetDivXExportRegistrar(), &DivXExportOverride::Register);
}

// ---- Dispatch over a fake captured exporter ----

// Sends a hand-built call to the dispatcher with the storage given (the instance slot is the storage's self).
template <class... Args> ComponentResult DispatchTo(ExportOverrideStorage* s, SInt16 what, Args... args)
{
    // The arguments are counted at compile time because the block below is sized by them; the
    // extra slot is for the instance.
    constexpr size_t n = sizeof...(Args);
    // Mirrors the call record the dispatcher reads: eight bytes of header, then pointer-wide
    // slots. paramSize still counts four bytes for an argument, so the six arguments of an added
    // data source give 24 although they fill 48 bytes.
    struct Block {
        UInt8 flags;
        UInt8 paramSize;
        SInt16 what;
        UInt32 padding;
        intptr_t params[n + 1];
    } block{0, UInt8(4 * n), what, 0, {}};
    // The trailing 0 keeps the array from having length zero when a call has no arguments, as with
    // the version request.
    const intptr_t inOrder[n + 1] = {ComponentSlots::ToSlot(args)..., 0};
    // Slots run backwards: with arguments a and b, params[0] is b, params[1] is a and params[2] is
    // the instance. Filling them in call order would hand the dispatcher its arguments swapped.
    for (size_t i = 0; i < n; ++i)
        block.params[n - 1 - i] = inOrder[i];
    block.params[n] = reinterpret_cast<intptr_t>(s ? s->self : nullptr);
    // The storage goes in as the handle the Component Manager would pass. A null storage gives
    // both a null handle and a null instance slot.
    return DivXExportOverride::Dispatch(reinterpret_cast<ComponentParameters*>(&block), reinterpret_cast<Handle>(s));
}

// Two unusual values that no dispatcher path returns by itself in these tests, so a result shows
// whether the captured exporter answered and through which kind of call.
constexpr ComponentResult kFakePropertyAnswer = 1234, kFakeOtherAnswer = 4321;

// A captured exporter that answers what the dispatcher passes on with values of its own.
struct FakeCaptured {
    // The two parameters are what single tests vary: whether the exporter takes a progress
    // procedure, and the version it claims.
    explicit FakeCaptured(ComponentResult progressAnswer = noErr, SInt32 version = 0x06800000)
    {
        FakeComponentTable t;
        t.description = {MovieExportType, FourCC("fkDX"), FourCC("test"), 0, 0};
        t.name = "fake DivX";
        t.answers.push_back({kComponentVersionSelect, version, nullptr});
        // Answers 7 for the version selector, 0 for selector 133 and 1 for the rest. The 7 can't
        // be confused with the plain 1 the override gives for its own selectors.
        t.answers.push_back({kComponentCanDoSelect, 0, [](ComponentParameters* cp, Handle) -> ComponentResult {
                                 const SInt16 asked = SInt16(ComponentParameter(cp, 0));
                                 return asked == kComponentVersionSelect ? 7 : asked == 133 ? 0 : 1;
                             }});
        t.answers.push_back({kMovieExportSetProgressProcSelect, progressAnswer, nullptr});
        t.answers.push_back({kQTSetComponentPropertySelect, kFakePropertyAnswer, nullptr});
        t.otherwise = kFakeOtherAnswer;
        fake = std::make_unique<TFakeComponent>(t);
        instance = OpenComponent(fake->Component());
    }
    // The body runs before the members are destroyed, so the instance is closed while its
    // component still exists.
    ~FakeCaptured()
    {
        if (instance)
            CloseComponent(instance);
    }
    std::unique_ptr<TFakeComponent> fake;
    ComponentInstance instance = nullptr;
};

// These three serve as non-null procedure addresses to be stored or handed on; the dispatch tests
// need no data from them.
OSErr NoProperty(SRefCon, SInt32, OSType, void*) { return -50; }
OSErr NoData(SRefCon, MovieExportGetDataParams*) { return -50; }
OSErr NoProgress(Movie, SInt16, SInt16, Fixed, SRefCon) { return noErr; }

class DivXExportOverrideDispatchTest : public testing::Test {
protected:
    // No child process is needed here: the tests call the dispatcher directly with storage of
    // their own and register no override.
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
};

TEST_F(DivXExportOverrideDispatchTest, CanDoAndVersion)
{
    // Two storages, one with a captured exporter and one without, are asked the same questions, so
    // a row shows which answers are the override's own and which are borrowed.
    FakeCaptured captured;
    ExportOverrideStorage s{};
    s.captured = captured.instance;
    ExportOverrideStorage none{};
    struct Case {
        SInt16 asked;
        ComponentResult withCaptured, without;
    };
    // The first eight selectors are handled by the override and give 1 in both columns. The last
    // four depend on the exporter: they show its answer when there is one and 0 when there is
    // none.
    const Case kCases[] = {
        {kComponentOpenSelect, 1, 1},
        {kComponentCloseSelect, 1, 1},
        {kComponentCanDoSelect, 1, 1},
        {kQTSetComponentPropertySelect, 1, 1},
        {kMovieExportSetProgressProcSelect, 1, 1},
        {kMovieExportToDataRefSelect, 1, 1},
        {kMovieExportFromProceduresToDataRefSelect, 1, 1},
        {kMovieExportAddDataSourceSelect, 1, 1},
        {kComponentVersionSelect, 7, 0},   // the captured exporter's answers
        {kMovieExportSetSampleDescriptionSelect, 0, 0},
        {kMovieExportValidateSelect, 1, 0},
        {kMovieExportToFileSelect, 1, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(DispatchTo(&s, kComponentCanDoSelect, c.asked), c.withCaptured);
        EXPECT_EQ(DispatchTo(&none, kComponentCanDoSelect, c.asked), c.without);
    }
    // The low 16 bits of the argument are the selector.
    EXPECT_EQ(DispatchTo(&s, kComponentCanDoSelect, SInt32(0x70000089)), 1);
    EXPECT_EQ(DispatchTo(&s, kComponentVersionSelect), 0x06800000);
    // Everything else is the captured exporter's; without one, or without storage, -50.
    Boolean valid = false;
    // Validation is not handled by the override, so the call reaches the exporter once and its
    // 4321 comes back untouched.
    EXPECT_EQ(DispatchTo(&s, kMovieExportValidateSelect, Movie(nullptr), Track(nullptr), &valid), kFakeOtherAnswer);
    EXPECT_EQ(captured.fake->CallsOf(kMovieExportValidateSelect).size(), 1u);
    // Without an exporter the version call itself fails, though asking whether it can be done
    // gives a plain 0.
    EXPECT_EQ(DispatchTo(&none, kComponentVersionSelect), paramErr);
    EXPECT_EQ(DispatchTo(nullptr, kMovieExportValidateSelect, Movie(nullptr), Track(nullptr), &valid), paramErr);
    EXPECT_EQ(DivXExportOverride::Dispatch(nullptr, nullptr), paramErr);
}

TEST_F(DivXExportOverrideDispatchTest, ProgressProcedureIsAcceptedWhateverTheExporterSays)
{
    const MovieProgressProcPtr proc = &NoProgress;
    const SRefCon refCon = reinterpret_cast<SRefCon>(uintptr_t(0x5150));
    // recordedHere tells whether the override must remember the procedure itself, which it does
    // just when no exporter took it.
    struct Case {
        const char* name;
        bool withCaptured;
        ComponentResult exporterAnswer;
        bool recordedHere;
    };
    const Case kCases[] = {
        {"the exporter accepts", true, noErr, false},
        {"the exporter refuses", true, paramErr, true},
        {"no captured exporter", false, noErr, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeCaptured captured(c.exporterAnswer);
        ExportOverrideStorage s{};
        // In the last row the fake exists but is not attached, so its call count of 0 shows that
        // nothing reached it by another way.
        s.captured = c.withCaptured ? captured.instance : nullptr;
        // The caller sees noErr in all three rows. The refusal shows only in the storage, where
        // the procedure and its reference constant are then kept together.
        EXPECT_EQ(DispatchTo(&s, kMovieExportSetProgressProcSelect, proc, refCon), noErr);
        EXPECT_EQ(s.progressProc, c.recordedHere ? proc : nullptr);
        EXPECT_EQ(s.progressRefCon, c.recordedHere ? refCon : nullptr);
        EXPECT_EQ(captured.fake->CallsOf(kMovieExportSetProgressProcSelect).size(), c.withCaptured ? 1u : 0u);
    }
    EXPECT_EQ(DivXExportOverride::SetProgressProc(nullptr, proc, refCon), paramErr);
}

TEST_F(DivXExportOverrideDispatchTest, DataSourcesOfVideoAndSoundOnly)
{
    ExportOverrideStorage s{};
    const SRefCon one = reinterpret_cast<SRefCon>(uintptr_t(1)), two = reinterpret_cast<SRefCon>(uintptr_t(2));
    // Any value but a likely track number will do: it must still be 17 after three successful
    // calls, since the override does not hand out an ID.
    SInt32 id = 17;
    EXPECT_EQ(DispatchTo(&s, kMovieExportAddDataSourceSelect, kVide, TimeScale(25), &id, &NoProperty, &NoData, one),
              noErr);
    EXPECT_EQ(DispatchTo(&s, kMovieExportAddDataSourceSelect, kSoun, TimeScale(8000), &id, &NoProperty, &NoData, one),
              noErr);
    // There is one slot for video and one for sound, so the second sound source overwrites scale
    // and reference constant: 8000 and one become 48000 and two, and the video slot is untouched.
    EXPECT_EQ(DispatchTo(&s, kMovieExportAddDataSourceSelect, kSoun, TimeScale(48000), &id, &NoProperty, &NoData, two),
              noErr);   // replaces the earlier one
    EXPECT_EQ(id, 17);
    EXPECT_EQ(s.video.timeScale, 25);
    EXPECT_EQ(s.video.refCon, one);
    EXPECT_EQ(s.sound.timeScale, 48000);
    EXPECT_EQ(s.sound.refCon, two);
    EXPECT_TRUE(s.video.Present() && s.sound.Present());
    const ExportOverrideStorage before = s;
    // A refused media type must leave the storage as it was, including the sources already added.
    EXPECT_EQ(
        DispatchTo(&s, kMovieExportAddDataSourceSelect, FourCC("text"), TimeScale(600), &id, &NoProperty, &NoData, two),
        paramErr);
    EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
    EXPECT_EQ(DivXExportOverride::AddDataSource(nullptr, kVide, 25, &id, &NoProperty, &NoData, one), paramErr);
    // A source with any word missing does not count.
    for (ExportDataSource partial :
         {ExportDataSource{0, &NoProperty, &NoData, one}, ExportDataSource{25, nullptr, &NoData, one},
          ExportDataSource{25, &NoProperty, nullptr, one}, ExportDataSource{25, &NoProperty, &NoData, nullptr}})
        EXPECT_FALSE(partial.Present());
}

TEST_F(DivXExportOverrideDispatchTest, PeerPropertyTakesOnlyALiveProxyInItsForm)
{
    FakeCaptured captured;
    ExportOverrideStorage s{};
    s.captured = captured.instance;
    // New enters a proxy among the live ones and returns its specification; FindLive turns the low
    // 32 bits of the ID back into the object. The storage accepts only words that this lookup
    // knows.
    CDivXExportOverrideCallback* first =
        CDivXExportOverrideCallback::FindLive(uint32_t(CDivXExportOverrideCallback::New(MxObjectSpec{}).id));
    CDivXExportOverrideCallback* second =
        CDivXExportOverrideCallback::FindLive(uint32_t(CDivXExportOverrideCallback::New(MxObjectSpec{}).id));
    ASSERT_TRUE(first && second);
    // The value is 24 bytes: container tag, container length, child tag, child length, then the
    // eight-byte proxy word. The cases below edit it at offsets 0, 4, 8 and 12.
    const Bytes good = PeerReference(WordOf(first));
    ASSERT_EQ(DispatchTo(&s, kQTSetComponentPropertySelect, kDivXExportOverridePropertyClass,
                         kDivXExportOverridePeerProperty, ByteCount(good.size()), good.data()),
              noErr);
    EXPECT_EQ(s.peer, first);
    // The high word of the value is not used.
    const Bytes high = PeerReference(WordOf(second) | (uint64_t(0xFFFF) << 32));
    ASSERT_EQ(DivXExportOverride::SetComponentProperty(&s, kDivXExportOverridePropertyClass,
                                                       kDivXExportOverridePeerProperty, ByteCount(high.size()),
                                                       high.data()),
              noErr);
    EXPECT_EQ(s.peer, second);
    // Both peers were accepted by the override, so the exporter must not have heard of the
    // property.
    EXPECT_TRUE(captured.fake->CallsOf(kQTSetComponentPropertySelect).empty());

    auto edited = [&](size_t at, uint32_t v) {
        Bytes b = good;
        std::memcpy(&b[at], &v, 4);
        return b;
    };
    CDivXExportOverrideCallback* gone =
        CDivXExportOverrideCallback::FindLive(uint32_t(CDivXExportOverrideCallback::New(MxObjectSpec{}).id));
    // The word has to be taken while the proxy is alive. After the delete it has the right form
    // but names nothing that is live.
    const uint64_t goneWord = WordOf(gone);
    delete gone;
    Bytes padded = good;
    padded.insert(padded.end(), 8, 0xEE);   // bytes past the container are not looked at
    struct Case {
        const char* name;
        Bytes value;
        ComponentResult own;
    };
    // The container of the good value is 16 bytes long, 8 of child header and 8 of word. A length
    // of 17 therefore runs past the 24 bytes given, and 7 can't hold even a child header. The last
    // row is the only one accepted: its extra eight bytes lie behind the container.
    const Case kCases[] = {
        {"7 bytes", Bytes(good.begin(), good.begin() + 7), paramErr},
        {"type-13 first child", edited(8, 0x4400000D), paramErr},
        {"type-14 child of 4 bytes", edited(12, 4), paramErr},
        {"type-14 child of 12 bytes", edited(12, 12), paramErr},
        {"container tag 0", edited(0, 0), paramErr},
        {"container past the value", edited(4, 17), paramErr},
        {"container shorter than a child", edited(4, 7), paramErr},
        {"first child tag 0", edited(8, 0), paramErr},
        {"no live proxy", PeerReference(goneWord), paramErr},
        {"proxy word 0", PeerReference(0), paramErr},
        {"an address that is no proxy", PeerReference(uint64_t(uintptr_t(&s))), paramErr},
        {"longer value", padded, noErr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The peer is set to a known one first, because a refusal must keep the earlier peer
        // rather than clear it. The accepted row names the same proxy, so one expectation fits all
        // rows.
        s.peer = first;
        // The exporter's calls are counted for one row at a time. The direct call that follows
        // never reaches the exporter; only the dispatched one may.
        captured.fake->ClearCalls();
        EXPECT_EQ(DivXExportOverride::SetComponentProperty(&s, kDivXExportOverridePropertyClass,
                                                           kDivXExportOverridePeerProperty, ByteCount(c.value.size()),
                                                           c.value.data()),
                  c.own);
        EXPECT_EQ(s.peer, first);
        // Through the dispatcher a refusal is offered to the captured exporter, whose answer comes back.
        const ComponentResult dispatched =
            DispatchTo(&s, kQTSetComponentPropertySelect, kDivXExportOverridePropertyClass,
                       kDivXExportOverridePeerProperty, ByteCount(c.value.size()), c.value.data());
        // SetComponentProperty itself reports paramErr, but the dispatcher replaces a refusal with
        // the exporter's answer, here 1234. An accepted value stops at the override and gives
        // noErr.
        EXPECT_EQ(dispatched, c.own == noErr ? noErr : kFakePropertyAnswer);
        EXPECT_EQ(captured.fake->CallsOf(kQTSetComponentPropertySelect).size(), c.own == noErr ? 0u : 1u);
        EXPECT_EQ(s.peer, first);
    }
    // A null pointer with a believable length, a foreign property class and a null storage are
    // each refused.
    EXPECT_EQ(DivXExportOverride::SetComponentProperty(&s, kDivXExportOverridePropertyClass,
                                                       kDivXExportOverridePeerProperty, 24, nullptr),
              paramErr);
    EXPECT_EQ(DivXExportOverride::SetComponentProperty(&s, FourCC("dhlr"), kDivXExportOverridePeerProperty,
                                                       ByteCount(good.size()), good.data()),
              paramErr);
    EXPECT_EQ(DivXExportOverride::SetComponentProperty(nullptr, kDivXExportOverridePropertyClass,
                                                       kDivXExportOverridePeerProperty, ByteCount(good.size()),
                                                       good.data()),
              paramErr);

    // 'NPrg' is accepted with a captured exporter, unread; without one the dispatcher answers -50.
    EXPECT_EQ(DispatchTo(&s, kQTSetComponentPropertySelect, kDivXExportOverridePropertyClass,
                         kDivXExportOverrideProgressProperty, ByteCount(0), static_cast<const void*>(nullptr)),
              noErr);
    ExportOverrideStorage alone{};
    EXPECT_EQ(DispatchTo(&alone, kQTSetComponentPropertySelect, kDivXExportOverridePropertyClass,
                         kDivXExportOverrideProgressProperty, ByteCount(4), good.data()),
              paramErr);
    // Another id goes to the captured exporter.
    EXPECT_EQ(DispatchTo(&s, kQTSetComponentPropertySelect, kDivXExportOverridePropertyClass, FourCC("zzzz"),
                         ByteCount(4), good.data()),
              kFakePropertyAnswer);
    // The proxies stay live until they are deleted, so they are removed here and can't be found by
    // a later test.
    delete first;
    delete second;
}

// ---- Export from procedures, in this process ----

// The recording exporter standing in for the DivX exporter, with the override in front of it, for the
// rest of the process.
TRecordingExporter* sDivX = nullptr;

// Puts the recording exporter in place before the first call to Register, because the override
// captures what it finds then and doesn't search again. Tests of the export fixture share this one
// pair.
void InstallOverride()
{
    // The static runs this once in a process; later calls only look at the stored result.
    static const bool installed = [] {
        if (EnterMovies() != noErr)
            return false;
        RecordingExporterOptions o = DivXExporterOptions();
        // Answers that differ from the override's own, so the test of open and close can tell that
        // they came from the captured exporter.
        o.canDo[kComponentVersionSelect] = 5;
        o.canDo[kMovieExportSetSampleDescriptionSelect] = 0;
        // Not deleted: the override keeps a reference to this exporter for the rest of the
        // process.
        sDivX = new TRecordingExporter(o);
        return DivXExportOverride::Register() != nullptr;
    }();
    // Checked on each call, so a failed installation is reported by every test that asks for the
    // override and not just by the first.
    ASSERT_TRUE(installed);
}

// What the placeholder movie looked like while the exporter had it.
struct Placeholder {
    // Set by Inspect and tested by SourceData, so the movie is looked at once, at the first
    // request for data. If it is still false after an export call, no source was asked for data.
    bool seen = false;
    Fixed width = 0, height = 0;
    TimeScale videoScale = 0;
    SInt32 frames = 0;
    OSType codec = 0;
    SInt16 depth = 0;
    TimeScale soundScale = 0;
    SInt16 channels = 0, sampleSize = 0;
    UnsignedFixed sampleRate = 0;
    OSType soundRefType = 0;
    Bytes soundRef;
    Bytes vrnwVideo, vrnwSound;
    double seconds = 0;
};

// Reads the child with ID 1 and copies its bytes, since the pointer leads into the container,
// which the caller disposes of. A missing atom gives empty bytes and so differs from an atom of
// sixteen zeros, which one test expects.
Bytes AtomBytes(QTAtomContainer atoms, QTAtom parent, OSType type)
{
    const QTAtom a = QTFindChildByID(atoms, parent, type, 1, nullptr);
    SInt32 size = 0;
    Ptr data = nullptr;
    if (!a || QTGetAtomDataPtr(atoms, a, &size, &data) != noErr || !data)
        return {};
    return Bytes(data, data + size);
}

Placeholder Inspect(Movie m)
{
    Placeholder p;
    p.seen = true;
    // Ticks divided by ticks per second; the cast to double keeps the fraction, as 0.16 s would
    // otherwise become 0.
    p.seconds = double(GetMovieDuration(m)) / GetMovieTimeScale(m);
    // Movie Toolbox track indexes start at 1 and include the count itself.
    for (SInt32 i = 1; i <= GetMovieTrackCount(m); ++i) {
        Track t = GetMovieIndTrack(m, i);
        Media media = GetTrackMedia(t);
        OSType type = 0, maker = 0;
        Str255 creator = {};
        GetMediaHandlerDescription(media, &type, creator, &maker);
        // Starts empty and is resized by the call below. The size checks that follow keep a
        // missing or short description from being read as a full one; the fields then stay 0.
        Handle desc = NewHandle(0);
        GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(desc));
        if (type == kVide) {
            GetTrackDimensions(t, &p.width, &p.height);
            p.videoScale = GetMediaTimeScale(media);
            p.frames = GetMediaSampleCount(media);
            if (GetHandleSize(desc) >= Size(sizeof(ImageDescription))) {
                const auto* d = reinterpret_cast<const ImageDescription*>(*desc);
                p.codec = d->cType;
                p.depth = d->depth;
            }
        } else if (type == kSoun) {
            p.soundScale = GetMediaTimeScale(media);
            if (GetHandleSize(desc) >= Size(sizeof(SoundDescription))) {
                const auto* d = reinterpret_cast<const SoundDescription*>(*desc);
                p.channels = d->numChannels;
                p.sampleSize = d->sampleSize;
                p.sampleRate = d->sampleRate;
            }
            Handle ref = nullptr;
            SInt32 attributes = 0;
            // The call hands back a copy of the data reference, which is why it is disposed of
            // once its bytes are saved.
            if (GetMediaDataRef(media, 1, &ref, &p.soundRefType, &attributes) == noErr && ref) {
                p.soundRef = Bytes(*ref, *ref + GetHandleSize(ref));
                DisposeHandle(ref);
            }
        }
        DisposeHandle(desc);
    }
    QTAtomContainer atoms = nullptr;
    // The container is likewise ours to dispose of, so the atoms are copied out before that.
    if (GetMoviePropertyAtom(m, &atoms) == noErr && atoms) {
        const QTAtom parent = QTFindChildByID(atoms, kParentAtomIsContainer, FourCC("VrNw"), 1, nullptr);
        if (parent) {
            p.vrnwVideo = AtomBytes(atoms, parent, kVide);
            p.vrnwSound = AtomBytes(atoms, parent, kSoun);
        }
        QTDisposeAtomContainer(atoms);
    }
    return p;
}

// The client's procedures in this process: distinct video frames and sound blocks, one per call.
struct TSource {
    OSType type;
    TimeScale scale;
    std::vector<Bytes> chunks;
    // The unit in which time is mapped to chunks: 1 for video, where a chunk is one frame, and 441
    // for sound.
    SInt32 samplesPerChunk;
    OSType format;
    int propertyCalls = 0;
    std::vector<Bytes> delivered;
    Placeholder* inspect = nullptr;   // filled on the first call, while the exporter holds the movie
};

// Counts the call and refuses it. The export tests expect the count to stay 0, because the
// override learns the shape from its peer and not from plain procedures.
OSErr SourceProperty(SRefCon refCon, SInt32, OSType, void*)
{
    ++static_cast<TSource*>(refCon)->propertyCalls;
    return -50;
}

OSErr SourceData(SRefCon refCon, MovieExportGetDataParams* p)
{
    auto* s = static_cast<TSource*>(refCon);
    // The exporter is in the middle of its call when it asks for data, so the last recorded file
    // export is the running one, and its second argument is the placeholder movie. After the
    // export that movie may no longer be looked at.
    if (s->inspect && !s->inspect->seen) {
        const std::vector<RecordedExportCall> calls = sDivX->CallsOf(kToFile);
        if (!calls.empty())
            *s->inspect = Inspect(reinterpret_cast<Movie>(calls.back().arguments.at(1)));
    }
    // Sound at time 882 is 882 / 441 = chunk 2; for video the frame number is the time itself.
    const SInt32 index = p->requestedTime / s->samplesPerChunk;
    p->actualTime = p->requestedTime;
    p->durationPerSample = 1;
    p->actualSampleCount = s->samplesPerChunk;
    p->descType = s->format;
    p->desc = nullptr;
    p->sampleFlags = 0;
    // The end is told by a size of 0 with noErr, not by an error. Negative times need their own
    // test, because -1 / 441 is 0 in C++ and would otherwise deliver the first chunk.
    if (p->requestedTime < 0 || size_t(index) >= s->chunks.size()) {
        p->dataSize = 0;
        return noErr;
    }
    // Hands out the chunk's own memory without a copy, so the list of chunks must not change while
    // an export runs.
    p->dataPtr = reinterpret_cast<Ptr>(s->chunks[size_t(index)].data());
    p->dataSize = SInt32(s->chunks[size_t(index)].size());
    s->delivered.push_back(s->chunks[size_t(index)]);
    return noErr;
}

// Makes bytes that tell chunks and positions apart. Neighbouring seeds start 31 apart, and the i
// >> 5 term breaks the 256-byte cycle of i * 7: byte 256 differs from byte 0 by 8. A swapped or
// shifted block therefore fails the comparison.
Bytes Chunk(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed * 31 + i * 7 + (i >> 5));
    return b;
}

// The same words come in two byte orders because the placeholder uses both: big-endian in its
// atoms and little-endian in the sound's data reference. 25 is 00 00 00 19 here and 19 00 00 00 in
// the function below.
Bytes BE(std::initializer_list<uint32_t> words)
{
    Bytes b;
    for (uint32_t w : words)
        AppendBE32(b, w);
    return b;
}

Bytes LE(std::initializer_list<uint32_t> words)
{
    Bytes b;
    for (uint32_t w : words)
        AppendLE32(b, w);
    return b;
}

// A temporary folder and an alias to an empty file in it.
class TempFolder {
public:
    TempFolder()
    {
        std::string t = testing::TempDir() + "divx-override.XXXXXX";
        // mkdtemp writes the final name into the string's own buffer. On failure path stays empty,
        // which the fixtures test for.
        if (mkdtemp(t.data()))
            path = t;
    }
    ~TempFolder()
    {
        // Runs only with a path that was really created; an empty one would name no folder of
        // ours.
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

// A child process ends without running destructors: its own copy of the folder goes first.
[[noreturn]] void ExitChild(int failures, const std::string& folder)
{
    if (!folder.empty())
        std::system(("rm -rf '" + folder + "'").c_str());
    std::exit(failures);
}

// Creates or truncates the file. The stream is a temporary, so the file is closed at the end of
// the statement and can be aliased or read at once.
void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
// Also true for a directory, since only the success of stat counts.
bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}
std::string ReadFile(const std::string& path)
{
    // A missing file reads as an empty string just like an empty one; where the difference matters
    // the tests call Exists.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The file must exist already, because an FSRef can only be made for an item that is there;
// otherwise the result is null. The caller disposes of the handle.
Handle AliasTo(const std::string& path)
{
    FSRef ref{};
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr)
        return nullptr;
    AliasHandle alias = nullptr;
    if (FSNewAliasMinimal(&ref, &alias) != noErr)
        return nullptr;
    return reinterpret_cast<Handle>(alias);
}

// A frame is 8 * 4 pixels of two bytes, 64 bytes. A sound block of 441 samples at 22050 Hz lasts
// 0.02 s, so eight blocks last as long as four frames at 25 per second, 0.16 s.
constexpr int kWidth = 8, kHeight = 4, kFrames = 4, kRate = 22050, kBlock = 441;

SInt32 CountMExpHandlers()
{
    // Zeros in the maker, flags and mask match anything, so handlers of this type and subtype are
    // counted whoever registered them.
    ComponentDescription mexp{FourCC("dhlr"), FourCC("MExp"), 0, 0, 0};
    return CountComponents(&mexp);
}

TSource sVideo, sSound;

class DivXExportOverrideExportTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The two sources are statics that outlive a test, so chunks, counters and the inspect
        // pointer are reset here before anything uses them.
        sVideo = {kVide, 25, {}, 1, FourCC("2vuy"), 0, {}, nullptr};
        sSound = {kSoun, kRate, {}, kBlock, FourCC("twos"), 0, {}, nullptr};
        InstallOverride();
        ASSERT_TRUE(RegisterClientKeys());
        ASSERT_FALSE(folder.path.empty());
        mLinker = std::make_unique<MxLinkerTransport>(&MxLinkerTransport::LinkEntry, MxListLocalModules());
        target = folder.path + "/Show.avi";
        // The empty file has to be there before the alias is made.
        WriteFile(target, "");
        alias = AliasTo(target);
        ASSERT_NE(alias, nullptr);
        // Register gives back the component that InstallOverride registered; opening it runs the
        // override's own open call.
        instance = OpenComponent(DivXExportOverride::Register());
        ASSERT_NE(instance, nullptr);
        peer = CDivXExportOverrideCallback::FindLive(uint32_t(CDivXExportOverrideCallback::New(client.Spec()).id));
        ASSERT_NE(peer, nullptr);
        // The seeds 0 to 3 for frames and 100 to 107 for sound keep the two kinds of chunk
        // distinct. A sound block has 441 * 4 bytes, for two channels of 16 bits.
        for (int k = 0; k < kFrames; ++k)
            video.chunks.push_back(Chunk(kWidth * kHeight * 2, uint8_t(k)));
        for (int k = 0; k < 8; ++k)   // 0.16 s at 22050 Hz
            sound.chunks.push_back(Chunk(kBlock * 4, uint8_t(100 + k)));
        video.inspect = &seen;
    }
    void TearDown() override
    {
        // The instance is closed first, as its storage may still point to the peer; then the peer
        // goes, and the linker last.
        if (instance)
            CloseComponent(instance);
        delete CDivXExportOverrideCallback::FindLive(peerWord());
        if (alias)
            DisposeHandle(alias);
        mLinker.reset();
    }
    uint32_t peerWord() const { return peer ? uint32_t(peer->PeerID()) : 0; }
    // The handle the Component Manager keeps for the instance is really a pointer to the
    // override's storage, so a test can look at it or change it between calls.
    ExportOverrideStorage& Storage()
    {
        return *reinterpret_cast<ExportOverrideStorage*>(GetComponentInstanceStorage(instance));
    }
    ComponentResult AddSources(bool withSound)
    {
        SInt32 id = 0;
        ComponentResult r = MovieExportAddDataSource(instance, kVide, 25, &id, &SourceProperty, &SourceData, &video);
        // Sound is added only once video has been accepted, so the first failure is the result
        // returned. Calling this again replaces the sources of an earlier round.
        if (r == noErr && withSound)
            r = MovieExportAddDataSource(instance, kSoun, kRate, &id, &SourceProperty, &SourceData, &sound);
        return r;
    }
    ComponentResult SetPeer(uint64_t word)
    {
        const Bytes value = PeerReference(word);
        return QTSetComponentProperty(instance, kDivXExportOverridePropertyClass, kDivXExportOverridePeerProperty,
                                      ByteCount(value.size()), value.data());
    }
    ComponentResult Export() { return MovieExportFromProceduresToDataRef(instance, alias, FourCC("alis")); }
    // Counts from the start of the process, because the recording exporter is shared by the tests.
    // Callers compare it with an earlier count and don't expect a fixed number.
    size_t Exports() const { return sDivX->CallsOf(kToFile).size(); }

    TempFolder folder;
    std::string target;
    Handle alias = nullptr;
    ComponentInstance instance = nullptr;
    TTestCallback client;
    CDivXExportOverrideCallback* peer = nullptr;
    // Reference constants travel in 32-bit words: the sources are statics, below 4 GiB in this program.
    TSource& video = sVideo;
    TSource& sound = sSound;
    Placeholder seen;
    std::unique_ptr<MxLinkerTransport> mLinker;
};

// The order is the one in which the peer is asked. An export that stops early leaves a shorter
// beginning of this list, and the text includes the argument given to GetTotalDuration.
const std::vector<std::string> kAllQuestions = {"GetDstWidth",        "GetDstHeight",         "GetTotalDuration true",
                                                "GetSoundSampleRate", "GetSoundChannelCount", "GetImageFrameRate",
                                                "GetYUVToRGBScaling"};

TEST_F(DivXExportOverrideExportTest, PlaceholderCarriesTheClientsShapeAndSources)
{
    // Four units at 25 a second, or 0.16 s, which matches the four frames and eight sound blocks
    // prepared in SetUp.
    client.duration = {4, 25, {}};
    client.sampleRate = kRate;
    client.channels = 2;
    ASSERT_EQ(AddSources(true), noErr);
    ASSERT_EQ(SetPeer(peerWord()), noErr);
    ASSERT_EQ(Export(), noErr);
    EXPECT_EQ(client.Asked(), kAllQuestions);
    EXPECT_EQ(video.propertyCalls + sound.propertyCalls, 0);

    ASSERT_TRUE(seen.seen);
    // Track dimensions are 16.16 fixed-point numbers, so a width of 8 is 8 << 16.
    EXPECT_EQ(seen.width, Fixed(kWidth) << 16);
    EXPECT_EQ(seen.height, Fixed(kHeight) << 16);
    // The placeholder's media has its own scale of 30000. The client's 25 is found in the 'VrNw'
    // words instead.
    EXPECT_EQ(seen.videoScale, 30000);
    EXPECT_EQ(seen.frames, kFrames);
    EXPECT_EQ(seen.codec, FourCC("2vuy"));
    // The tolerance allows for rounding to the movie's time scale.
    EXPECT_NEAR(seen.seconds, 0.16, 0.01);
    EXPECT_EQ(seen.soundScale, kRate);
    EXPECT_EQ(seen.channels, 2);
    EXPECT_EQ(seen.sampleSize, 16);
    EXPECT_EQ(seen.sampleRate, UnsignedFixed(kRate) << 16);
    // The sound refers to the client's sound source through 'MExp': seven host-order words.
    EXPECT_EQ(seen.soundRefType, FourCC("MExp"));
    EXPECT_EQ(seen.soundRef, LE({FourCC("MExp"), kSoun, 2, kRate, ProcToWord(&SourceProperty), ProcToWord(&SourceData),
                                 LowAddressWord(&sound)}));
    // Both quadruples under 'VrNw', big-endian.
    EXPECT_EQ(seen.vrnwVideo, BE({25, ProcToWord(&SourceProperty), ProcToWord(&SourceData), LowAddressWord(&video)}));
    EXPECT_EQ(seen.vrnwSound,
              BE({kRate, ProcToWord(&SourceProperty), ProcToWord(&SourceData), LowAddressWord(&sound)}));

    // What the exporter pulled through the movie exporter is what the procedures delivered, byte for byte.
    std::vector<Bytes> pulledVideo, pulledSound;
    // Sorts the exporter's samples by track, so that each kind can be compared with its source in
    // order.
    for (const RecordedExportSample& s : sDivX->Samples())
        (s.trackType == kVide ? pulledVideo : pulledSound).push_back(s.bytes);
    EXPECT_EQ(pulledVideo, video.chunks);
    EXPECT_EQ(pulledSound, sound.chunks);
    // Equality also rules out a frame that was fetched twice or out of turn.
    EXPECT_EQ(video.delivered, video.chunks);
    // It wrote them to the alias's target.
    const std::string out = ReadFile(target);
    ASSERT_GE(out.size(), 8u);
    EXPECT_EQ(out.substr(0, 4), "RECX");
    // The storage is as it was.
    EXPECT_EQ(Storage().peer, peer);
    // The export works from the stored source and leaves it in place, so the instance could export
    // again.
    EXPECT_EQ(Storage().video.refCon, &video);
}

TEST_F(DivXExportOverrideExportTest, YUVScalingAsksForRawFrames)
{
    client.yuvScaling = true;
    ASSERT_EQ(AddSources(true), noErr);
    ASSERT_EQ(SetPeer(peerWord()), noErr);
    ASSERT_EQ(Export(), noErr);
    ASSERT_TRUE(seen.seen);
    // The peer's answer about YUV scaling alone decides the placeholder's video format: 32-bit
    // 'raw ' here, '2vuy' in the test above. The number of frames stays the same.
    EXPECT_EQ(seen.codec, FourCC("raw "));
    EXPECT_EQ(seen.depth, 32);
    EXPECT_EQ(seen.frames, kFrames);
}

TEST_F(DivXExportOverrideExportTest, WithoutSoundTheSoundIsPatternSilence)
{
    // The child repeats the fixture's SetUp and has its own folder, which ExitChild removes.
    // Without a sound source the sound words under 'VrNw' are still written, as four zeros of four
    // bytes, and no 'MExp' handler is registered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A process of its own: nothing else may have registered the 'MExp' handler.
    EXPECT_EXIT(
        {
            int failures = 0;
            CHILD_CHECK(AddSources(false) == noErr);
            CHILD_CHECK(SetPeer(peerWord()) == noErr);
            CHILD_CHECK(Export() == noErr);
            CHILD_CHECK(seen.seen);
            CHILD_CHECK(seen.soundRefType == FourCC("PATN"));
            CHILD_CHECK(seen.vrnwSound == Bytes(16, 0));
            CHILD_CHECK(CountMExpHandlers() == 0);
            std::vector<Bytes> pulled;
            for (const RecordedExportSample& s : sDivX->Samples())
                if (s.trackType == kVide)
                    pulled.push_back(s.bytes);
            CHILD_CHECK(pulled == video.chunks);
            ExitChild(failures, folder.path);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(DivXExportOverrideExportTest, RefusalsComeBeforeAnyMovie)
{
    // Used by a single row, which stores it as the peer while it is live and then deletes it.
    CDivXExportOverrideCallback* stale =
        CDivXExportOverrideCallback::FindLive(uint32_t(CDivXExportOverrideCallback::New(client.Spec()).id));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> asked;
    };
    const std::vector<std::string> sizeOnly = {"GetDstWidth", "GetDstHeight"};
    // The asked column shows where the export stops. A bad size ends it after two questions, while
    // a time scale of 0 is noticed only when all seven have been answered. Rows without a usable
    // peer or video source ask nothing.
    const Case kCases[] = {
        {"width 0", [&] { client.width = 0; }, sizeOnly},
        {"height -1", [&] { client.height = -1; }, sizeOnly},
        {"time scale 0",
         [&] {
             client.duration = {4, 0, {}};
         },
         kAllQuestions},
        {"no peer, procedures of its own", [&] { Storage().peer = nullptr; }, {}},
        {"a stale stored peer",
         [&] {
             // The reference is valid when it is set, so the property call succeeds. The export
             // has to look the peer up once more and find it gone.
             ASSERT_EQ(SetPeer(WordOf(stale)), noErr);
             delete stale;
         },
         {}},
        {"no video source", [&] { Storage().video = {}; }, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Sources, peer and the client's answers are restored for each row, since the row before
        // may have cleared them or made them bad.
        ASSERT_EQ(AddSources(true), noErr);
        ASSERT_EQ(SetPeer(peerWord()), noErr);
        client.width = kWidth;
        client.height = kHeight;
        client.duration = {4, 25, {}};
        c.arrange();
        const size_t before = Exports();
        const int asked = int(client.Asked().size());
        EXPECT_EQ(Export(), paramErr);
        EXPECT_EQ(Exports(), before);
        const std::vector<std::string> all = client.Asked();
        // Cuts off the questions of the earlier rows and leaves those of this export.
        EXPECT_EQ(std::vector<std::string>(all.begin() + asked, all.end()), c.asked);
        // Even the row without a peer doesn't ask these procedures for one; that is done only for
        // a source behind the movie interface's forwarders, as tested further down.
        EXPECT_EQ(video.propertyCalls, 0);
        EXPECT_FALSE(seen.seen);
    }
    // Only an alias, and only with a data reference.
    ASSERT_EQ(AddSources(true), noErr);
    ASSERT_EQ(SetPeer(peerWord()), noErr);
    EXPECT_EQ(MovieExportFromProceduresToDataRef(instance, alias, FourCC("url ")), paramErr);
    EXPECT_EQ(MovieExportFromProceduresToDataRef(instance, nullptr, FourCC("alis")), paramErr);
    EXPECT_EQ(client.Asked().size(), 11u);   // nothing asked beyond the cases' 2 + 2 + 7
}

TEST_F(DivXExportOverrideExportTest, AnExporterAtVersion519IsNotAsked)
{
    // 519 and 520 are plain version numbers on either side of the limit. The older exporter is
    // refused before the peer is asked or a file is touched.
    FakeCaptured old(noErr, 519);
    ExportOverrideStorage s{};
    s.captured = old.instance;
    s.video = {25, &SourceProperty, &SourceData, &video};
    s.peer = peer;
    EXPECT_EQ(DivXExportOverride::FromProceduresToDataRef(&s, alias, FourCC("alis")), paramErr);
    EXPECT_TRUE(old.fake->CallsOf(kToFile).empty());
    EXPECT_TRUE(client.Asked().empty());
    FakeCaptured newer(noErr, 520);
    s.captured = newer.instance;
    // The newer exporter is really called, and its unusual 4321 passes through the placeholder
    // export and the name repair to the caller.
    EXPECT_EQ(DivXExportOverride::FromProceduresToDataRef(&s, alias, FourCC("alis")), kFakeOtherAnswer);
    EXPECT_EQ(newer.fake->CallsOf(kToFile).size(), 1u);
    // Seven questions in total prove that the refused export above added none.
    EXPECT_EQ(client.Asked(), kAllQuestions);
    s.captured = nullptr;
    EXPECT_EQ(DivXExportOverride::FromProceduresToDataRef(&s, alias, FourCC("alis")), paramErr);
    EXPECT_EQ(DivXExportOverride::FromProceduresToDataRef(nullptr, alias, FourCC("alis")), paramErr);
}

TEST_F(DivXExportOverrideExportTest, AFailedQuestionIsKeptForTheExportCall)
{
    ASSERT_EQ(AddSources(true), noErr);
    ASSERT_EQ(SetPeer(peerWord()), noErr);
    client.throws["GetTotalDuration"] = -36;
    const size_t before = Exports();
    {
        // While a callback scope is open, a client's exception is stored in it and the export
        // answers -128. The caller gets the original code and text back by rethrowing what was
        // kept.
        CQT64CallbackScope scope;
        EXPECT_EQ(Export(), -128);
        EXPECT_TRUE(scope.HasKept());
        std::string kept;
        try {
            scope.RethrowKept();
        } catch (const LException& e) {
            kept = std::to_string(e.GetCode()) + " " + e.what();
        }
        EXPECT_EQ(kept, "-36 client failed");
    }
    // The export ends at the question that threw; the four after it are not asked.
    EXPECT_EQ(client.Asked(), (std::vector<std::string>{"GetDstWidth", "GetDstHeight", "GetTotalDuration true"}));
    EXPECT_EQ(Exports(), before);
    // Outside a scope the entry answers with the exception's code; no export either way.
    EXPECT_EQ(Export(), -36);
    EXPECT_EQ(Exports(), before);
    EXPECT_FALSE(seen.seen);
}

// The video source is a client's object behind the movie interface's forwarders.
class DivXExportOverrideClientSourceTest : public DivXExportOverrideExportTest {
protected:
    void SetUp() override
    {
        DivXExportOverrideExportTest::SetUp();
        ASSERT_TRUE(QT64InstallExportProcedures());
        // The new object's ID travels as a reference constant and is turned back into a pointer,
        // which is then given to the override together with the forwarders' procedures.
        proxy = QT64DataSourceFromRefcon(
            reinterpret_cast<SRefCon>(uintptr_t(QT64::NewMoviePropertyDataSourceObject(source.Spec()).id)));
        ASSERT_NE(proxy, nullptr);
        for (int k = 0; k < kFrames; ++k)
            source.frames.push_back(Chunk(kWidth * kHeight * 2, uint8_t(50 + k)));
        SInt32 id = 0;
        // Replaces nothing, as the base SetUp adds no source. There is no sound here, so these
        // tests compare video only.
        ASSERT_EQ(MovieExportAddDataSource(instance, kVide, 25, &id, QT64GetPropertyProcedure(), QT64GetDataProcedure(),
                                           proxy),
                  noErr);
    }
    void TearDown() override
    {
        // The proxy goes before the base class closes the instance and takes down the linker.
        delete proxy;
        DivXExportOverrideExportTest::TearDown();
    }
    std::vector<Bytes> Pulled() const
    {
        std::vector<Bytes> out;
        for (const RecordedExportSample& s : sDivX->Samples())
            if (s.trackType == kVide)
                out.push_back(s.bytes);
        return out;
    }
    TTestDataSource source;
    QT64MoviePropertyDataSourceObject* proxy = nullptr;
};

TEST_F(DivXExportOverrideClientSourceTest, AStoredPeerNeverAsksTheSource)
{
    // The peer stored in the instance comes first; with one there, the video source is not asked
    // for its property even though it could answer.
    ASSERT_EQ(SetPeer(peerWord()), noErr);
    ASSERT_EQ(Export(), noErr);
    EXPECT_TRUE(source.propertyCalls.empty());
    EXPECT_EQ(client.Asked(), kAllQuestions);
    EXPECT_EQ(Pulled(), source.frames);
}

TEST_F(DivXExportOverrideClientSourceTest, ThePeerCanComeFromTheVideoSource)
{
    // No peer is stored this time. The override asks the video source once, for 'AVeX' on track 0,
    // and reads the answer in the same form as the peer property.
    source.answer = PeerReference(peerWord());
    ASSERT_EQ(Export(), noErr);
    ASSERT_EQ(source.propertyCalls.size(), 1u);
    EXPECT_EQ(source.propertyCalls[0].trackID, 0);
    EXPECT_EQ(source.propertyCalls[0].property, FourCC("AVeX"));
    EXPECT_EQ(client.Asked(), kAllQuestions);
    EXPECT_EQ(Pulled(), source.frames);
    EXPECT_EQ(Storage().peer, nullptr);   // used for that export only

    CDivXExportOverrideCallback* gone =
        CDivXExportOverrideCallback::FindLive(uint32_t(CDivXExportOverrideCallback::New(client.Spec()).id));
    const uint64_t goneWord = WordOf(gone);
    delete gone;
    struct Case {
        const char* name;
        Bytes answer;
        OSErr status;
        int32_t throws;
    };
    Bytes short7 = PeerReference(peerWord());
    short7.resize(7);
    Bytes typed13 = PeerReference(peerWord());
    // Changes the low byte of the child's type word to 13, where 14 is wanted; the rest of the
    // value stays correct.
    typed13[8] = 0x0D;
    const Case kCases[] = {
        {"an error status", PeerReference(peerWord()), -2, 0},
        {"7 bytes", short7, 0, 0},
        {"a type-13 child", typed13, 0, 0},
        {"no live proxy", PeerReference(goneWord), 0, 0},
        {"nothing", {}, 0, 0},
        {"a client exception", PeerReference(peerWord()), 0, -39},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        source.answer = c.answer;
        source.propertyStatus = c.status;
        source.propertyThrows = c.throws;
        const size_t asked = client.Asked().size(), before = Exports();
        // An exception thrown while the peer is being looked for is dropped: the result is
        // paramErr and the scope holds nothing. This differs from an exception thrown by the peer
        // itself, which is kept.
        CQT64CallbackScope scope;
        EXPECT_EQ(Export(), paramErr);
        EXPECT_FALSE(scope.HasKept());
        EXPECT_EQ(client.Asked().size(), asked);
        EXPECT_EQ(Exports(), before);
    }
}

// ---- The name of the output of an export to an alias ----

// An exporter that leaves its output where the case says: in place, under a sibling name, nowhere.
struct RenamingFake {
    // kInPlace rewrites the target; the other three remove it first and then leave a file under
    // the sibling name, nothing at all, or a directory under that name.
    enum class Output { kInPlace, kSibling, kNothing, kDirectory };
    Output output = Output::kInPlace;
    std::string folder, sibling;
    ComponentResult result = noErr;

    /// asDivX: registered under the DivX exporter's description, unable to export from procedures.
    explicit RenamingFake(bool asDivX = false)
    {
        FakeComponentTable t;
        t.description = asDivX ? ComponentDescription{MovieExportType, FourCC("VfW "), FourCC("DARC"), 0x80000, 0}
                               : ComponentDescription{MovieExportType, FourCC("rnDX"), FourCC("test"), 0, 0};
        t.name = "renaming DivX";
        // Answers 0 to every question. As the DivX exporter it thus gets an override put in front
        // of it, and as a captured exporter it is given a file specification, not a data
        // reference.
        t.answers.push_back({kComponentCanDoSelect, 0, nullptr});
        // The answer captures this and reads output, folder, sibling and result when it is called.
        // They may be set after construction, but the object has to stay where it was built; its
        // unique_ptr member already prevents copying.
        t.answers.push_back({kToFile, 0, [this](ComponentParameters* cp, Handle) -> ComponentResult {
                                 // The first argument is the target's file specification, turned
                                 // back into a path so that the fake acts on the file it was
                                 // really given.
                                 const auto* spec = reinterpret_cast<const FSSpec*>(ComponentParameter(cp, 0));
                                 FSRef ref{};
                                 UInt8 path[4096] = {};
                                 if (!spec || FSpMakeFSRef(spec, &ref) != noErr ||
                                     FSRefMakePath(&ref, path, sizeof path) != noErr)
                                     return -1;
                                 const std::string target = reinterpret_cast<const char*>(path);
                                 if (output == Output::kInPlace) {
                                     WriteFile(target, "replaced");
                                     return result;
                                 }
                                 ::unlink(target.c_str());
                                 if (output == Output::kSibling)
                                     WriteFile(folder + "/" + sibling, "exported");
                                 else if (output == Output::kDirectory)
                                     ::mkdir((folder + "/" + sibling).c_str(), 0700);
                                 // The result is returned whatever was written, so a case can pair
                                 // a failure with a finished file or success with no file.
                                 return result;
                             }});
        fake = std::make_unique<TFakeComponent>(t);
        instance = OpenComponent(fake->Component());
    }
    // Runs before the fake is destroyed, so the instance never outlives its component.
    ~RenamingFake() { CloseComponent(instance); }
    std::unique_ptr<TFakeComponent> fake;
    ComponentInstance instance = nullptr;
};

class DivXExportOverrideRenameTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
};

TEST_F(DivXExportOverrideRenameTest, TheSiblingTakesTheTargetsName)
{
    using Output = RenamingFake::Output;
    struct Case {
        const char* name;
        const char* file;
        Output output;
        const char* sibling;
        ComponentResult exported, expected;
        const char* content;   // of the target afterwards, null: missing
    };
    // The sibling of "Show.avi" is "Show(1).avi": a lower-case ".avi" is taken off first.
    // "Show.AVI" keeps its ending and becomes "Show.AVI(1).avi". A sibling is moved to the target
    // even after a failed export, but the export's error is the one returned; fnfErr appears only
    // if the export succeeded and left no file.
    const Case kCases[] = {
        {"replaced in place", "Show.avi", Output::kInPlace, "Show(1).avi", noErr, noErr, "replaced"},
        {"replaced in place, failed", "Show.avi", Output::kInPlace, "Show(1).avi", -36, -36, "replaced"},
        {"only the sibling written", "Show.avi", Output::kSibling, "Show(1).avi", noErr, noErr, "exported"},
        {"upper-case extension", "Show.AVI", Output::kSibling, "Show.AVI(1).avi", noErr, noErr, "exported"},
        {"no extension", "Show", Output::kSibling, "Show(1).avi", noErr, noErr, "exported"},
        {"a directory at the sibling path", "Show.avi", Output::kDirectory, "Show(1).avi", noErr, fnfErr, nullptr},
        {"nothing written", "Show.avi", Output::kNothing, "Show(1).avi", noErr, fnfErr, nullptr},
        {"a failed export wins", "Show.avi", Output::kSibling, "Show(1).avi", -36, -36, "exported"},
        {"a failed export wins over -43", "Show.avi", Output::kNothing, "Show(1).avi", -34, -34, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string target = folder.path + "/" + c.file;
        WriteFile(target, "");
        Handle alias = AliasTo(target);
        ASSERT_NE(alias, nullptr);
        RenamingFake exporter;
        exporter.output = c.output;
        exporter.folder = folder.path;
        exporter.sibling = c.sibling;
        exporter.result = c.exported;
        ExportOverrideStorage s{};
        s.captured = exporter.instance;
        Movie movie = NewMovie(0);
        // The 3 and 40 are there to be recognised: they must arrive as arguments 3 and 4 of the
        // file call, next to the same movie as argument 1.
        EXPECT_EQ(DivXExportOverride::ToDataRef(&s, alias, FourCC("alis"), movie, nullptr, 3, 40), c.expected);
        const std::vector<FakeCall> calls = exporter.fake->CallsOf(kToFile);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(reinterpret_cast<Movie>(calls[0].arguments.at(1)), movie);
        EXPECT_EQ(calls[0].arguments.at(3), 3);
        EXPECT_EQ(calls[0].arguments.at(4), 40);
        if (c.content) {
            EXPECT_EQ(ReadFile(target), c.content);
            // The sibling must have been moved, not copied, so its old name is free again.
            EXPECT_FALSE(c.output == Output::kSibling && Exists(folder.path + "/" + c.sibling));
        } else {
            EXPECT_FALSE(Exists(target));
        }
        DisposeMovie(movie);
        DisposeHandle(alias);
    }
}

TEST_F(DivXExportOverrideRenameTest, TheOverrideRepairsTheOutputOfTheExporterItCaptured)
{
    // In this style the child runs the test from its start, so the folder above is made in both
    // processes and the child removes its own before it exits.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string target = folder.path + "/Show.avi";
    // A process of its own: the override captures the renaming exporter for good.
    EXPECT_EXIT(
        {
            int failures = 0;
            RenamingFake exporter(true);
            exporter.output = RenamingFake::Output::kSibling;
            exporter.folder = folder.path;
            exporter.sibling = "Show(1).avi";
            WriteFile(target, "");
            Handle alias = AliasTo(target);
            ComponentInstance instance = OpenComponent(DivXExportOverride::Register());
            CHILD_CHECK(instance != nullptr);
            Movie movie = NewMovie(0);
            CHILD_CHECK(MovieExportToDataRef(instance, alias, FourCC("alis"), movie, nullptr, 0, 10) == noErr);
            CHILD_CHECK(ReadFile(target) == "exported");
            CHILD_CHECK(!Exists(folder.path + "/Show(1).avi"));
            // The exporter was handed the target's file specification, not the alias.
            CHILD_CHECK(exporter.fake->CallsOf(kToFile).size() == 1);
            CHILD_CHECK(exporter.fake->CallsOf(kMovieExportToDataRefSelect).empty());
            DisposeMovie(movie);
            CloseComponent(instance);
            DisposeHandle(alias);
            ExitChild(failures, folder.path);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(DivXExportOverrideRenameTest, ALongTargetPathGetsItsSibling)
{
    TempFolder root;
    ASSERT_FALSE(root.path.empty());
    // Folders deep enough that the target's path is 1020 bytes: its sibling's is 1023.
    std::string folder = root.path;
    const std::string leaf = "Show.avi";
    // Adds folders until the path with "/Show.avi" has 1020 bytes. With 500 bytes to go, two steps
    // add a slash and 200 letters each, which leaves 98, and the last step adds a slash and 97
    // letters. Names of 200 stay below the file system's limit for one name, so only the whole
    // path is long.
    while (folder.size() + 1 + leaf.size() < 1020) {
        const size_t room = 1020 - (folder.size() + 1 + leaf.size());
        const size_t n = room > 201 ? 200 : room - 1;
        folder += "/" + std::string(n == 0 ? 1 : n, 'd');
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder.size();
    }
    const std::string target = folder + "/" + leaf;
    // The test means something only at this exact length: the sibling's 1023 bytes and a closing
    // zero just fill 1024.
    ASSERT_EQ(target.size(), 1020u);
    WriteFile(target, "");
    Handle alias = AliasTo(target);
    ASSERT_NE(alias, nullptr);
    RenamingFake exporter;
    exporter.output = RenamingFake::Output::kSibling;
    exporter.folder = folder;
    exporter.sibling = "Show(1).avi";
    ExportOverrideStorage s{};
    s.captured = exporter.instance;
    EXPECT_EQ(DivXExportOverride::ToDataRef(&s, alias, FourCC("alis"), nullptr, nullptr, 0, 0), noErr);
    EXPECT_EQ(ReadFile(target), "exported");
    EXPECT_FALSE(Exists(folder + "/Show(1).avi"));
    DisposeHandle(alias);
}

TEST_F(DivXExportOverrideRenameTest, OnlyAnAliasWithACapturedExporter)
{
    TempFolder folder;
    const std::string target = folder.path + "/Show.avi";
    WriteFile(target, "");
    Handle alias = AliasTo(target);
    RenamingFake exporter;
    ExportOverrideStorage s{};
    s.captured = exporter.instance;
    // A type other than 'alis', a null reference and a storage without an exporter are each
    // refused, and the count below shows that the fake was not called for them.
    EXPECT_EQ(DivXExportOverride::ToDataRef(&s, alias, FourCC("url "), nullptr, nullptr, 0, 0), paramErr);
    EXPECT_EQ(DivXExportOverride::ToDataRef(&s, nullptr, FourCC("alis"), nullptr, nullptr, 0, 0), paramErr);
    ExportOverrideStorage alone{};
    EXPECT_EQ(DivXExportOverride::ToDataRef(&alone, alias, FourCC("alis"), nullptr, nullptr, 0, 0), paramErr);
    EXPECT_TRUE(exporter.fake->CallsOf(kToFile).empty());
    // A target that has gone is the File Manager's answer, before any export.
    ::unlink(target.c_str());
    EXPECT_EQ(DivXExportOverride::ToDataRef(&s, alias, FourCC("alis"), nullptr, nullptr, 0, 0), fnfErr);
    EXPECT_TRUE(exporter.fake->CallsOf(kToFile).empty());
    DisposeHandle(alias);
}

// ---- Targets whose names a file specification cannot hold ----

struct TargetName {
    const char* label;
    std::string name;
    bool inSpec;   // a file specification holds it unchanged
};

// std::string's own repeating constructor takes a single char, while a letter such as \xC3\xA9 has
// two bytes.
std::string Repeat(const std::string& part, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += part;
    return out;
}

const std::vector<TargetName>& TargetNames()
{
    // A file specification holds 63 bytes of MacRoman. 59 accented letters and ".avi" are 122
    // bytes of UTF-8 but only 63 of MacRoman, so they fit, while 60 plain letters and ".avi" are
    // one too many. The Japanese, emoji and decomposed names can't be written in MacRoman. The
    // name with a real question mark guards against taking that character for a failed conversion.
    static const std::vector<TargetName> names = {
        {"ASCII", "Show.avi", true},
        {"MacRoman accents", "Caf\xC3\xA9.avi", true},
        {"a question mark of its own", "What?.avi", true},
        {"63 bytes", std::string(59, 'n') + ".avi", true},
        {"63 MacRoman letters in 122 bytes", Repeat("\xC3\xA9", 59) + ".avi", true},
        {"64 bytes", std::string(60, 'n') + ".avi", false},
        {"200 characters", std::string(196, 'n') + ".avi", false},
        {"Japanese", "\xE6\x97\xA5\xE6\x9C\xAC.avi", false},
        {"an emoji", "\xF0\x9F\x8E\xAC Show.avi", false},
        {"a decomposed accent", "Cafe\xCC\x81.avi", false},
    };
    return names;
}

// Everything in the folder, hidden items included, but for the "._" Finder-information sidecar of an item
// that is there too (it belongs to its file).
std::vector<std::string> Listing(const std::string& folder)
{
    // The names are collected before they are filtered, because the folder is read in no fixed
    // order and a sidecar may come before its file. "._Show.avi" is dropped only if "Show.avi" is
    // listed too; alone it stays and fails the comparison.
    std::vector<std::string> all;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        all.push_back(entry.path().filename().string());
    std::vector<std::string> names;
    for (const std::string& n : all)
        if (n.rfind("._", 0) != 0 || std::find(all.begin(), all.end(), n.substr(2)) == all.end())
            names.push_back(n);
    std::sort(names.begin(), names.end());
    return names;
}

// An empty file of the given name in a folder of its own, and an alias to it.
struct NamedTarget {
    // path is built from folder, which works because members are initialised in the order they are
    // declared; folder has to stay above path.
    explicit NamedTarget(const std::string& name) : path(folder.path + "/" + name)
    {
        WriteFile(path, "");
        alias = AliasTo(path);
    }
    ~NamedTarget()
    {
        if (alias)
            DisposeHandle(alias);
    }
    // A copy would dispose of the same alias and remove the same folder a second time.
    NamedTarget(const NamedTarget&) = delete;
    NamedTarget& operator=(const NamedTarget&) = delete;
    TempFolder folder;
    std::string path;
    Handle alias = nullptr;
};

TEST_F(DivXExportOverrideRenameTest, TheOutputIsTheTargetWhateverItsName)
{
    // An exporter that also takes data references, and one that takes only a file specification.
    for (const bool takesDataRefs : {true, false}) {
        RecordingExporterOptions o;
        // With data references refused, the exporter can be reached only through a file
        // specification, which decides what happens to names that don't fit one.
        if (!takesDataRefs)
            o.canDo[kMovieExportToDataRefSelect] = 0;
        TRecordingExporter recorder(o);
        ComponentInstance exporter = OpenComponent(recorder.Component());
        ASSERT_NE(exporter, nullptr);
        for (const TargetName& n : TargetNames()) {
            SCOPED_TRACE(std::string(n.label) + (takesDataRefs ? ", data references" : ", file specifications"));
            NamedTarget t(n.name);
            ASSERT_NE(t.alias, nullptr);
            ExportOverrideStorage s{};
            s.captured = exporter;
            // The recorder is shared by all names in this round, so calls are counted as a
            // difference from here.
            const size_t bySpec = recorder.CallsOf(kToFile).size();
            const size_t byRef = recorder.CallsOf(kMovieExportToDataRefSelect).size();
            const ComponentResult r =
                DivXExportOverride::ToDataRef(&s, t.alias, FourCC("alis"), nullptr, nullptr, 0, 0);
            // Only the target, never a file of a cut or '?' name beside it.
            EXPECT_EQ(Listing(t.folder.path), std::vector<std::string>{n.name});
            // There are three outcomes. A name that fits goes as a file specification whatever
            // else the exporter takes. One that doesn't fit goes as a data reference if the
            // exporter accepts that. Otherwise the export is refused with bdNamErr, no call is
            // made and the file stays empty.
            if (n.inSpec || takesDataRefs) {
                EXPECT_EQ(r, noErr);
                EXPECT_EQ(ReadFile(t.path).substr(0, 4), "RECX");
                // A name the FSSpec holds still goes to the exporter as one.
                EXPECT_EQ(recorder.CallsOf(kToFile).size() - bySpec, n.inSpec ? 1u : 0u);
                EXPECT_EQ(recorder.CallsOf(kMovieExportToDataRefSelect).size() - byRef, n.inSpec ? 0u : 1u);
            } else {
                EXPECT_EQ(r, bdNamErr);
                EXPECT_EQ(ReadFile(t.path), "");
                EXPECT_EQ(recorder.CallsOf(kToFile).size(), bySpec);
                EXPECT_EQ(recorder.CallsOf(kMovieExportToDataRefSelect).size(), byRef);
            }
        }
        CloseComponent(exporter);
    }
}

TEST_F(DivXExportOverrideRenameTest, ASiblingOfALongNameTakesTheTargetsName)
{
    // An exporter that takes the alias and still leaves its output under the sibling name.
    const std::string stem = std::string(120, 'n'), name = stem + ".avi";
    TempFolder folder;
    const std::string target = folder.path + "/" + name;
    FakeComponentTable t;
    t.description = {MovieExportType, FourCC("rnDR"), FourCC("test"), 0, 0};
    t.name = "renaming by reference";
    t.answers.push_back({kComponentCanDoSelect, 1, nullptr});
    // Captures the paths by reference; they are declared before the fake and so outlive it.
    t.answers.push_back({kMovieExportToDataRefSelect, 0, [&](ComponentParameters*, Handle) -> ComponentResult {
                             ::unlink(target.c_str());
                             WriteFile(folder.path + "/" + stem + "(1).avi", "exported");
                             return noErr;
                         }});
    TFakeComponent fake(t);
    ComponentInstance exporter = OpenComponent(fake.Component());
    ASSERT_NE(exporter, nullptr);
    WriteFile(target, "");
    Handle alias = AliasTo(target);
    ASSERT_NE(alias, nullptr);
    ExportOverrideStorage s{};
    s.captured = exporter;
    EXPECT_EQ(DivXExportOverride::ToDataRef(&s, alias, FourCC("alis"), nullptr, nullptr, 0, 0), noErr);
    EXPECT_EQ(Listing(folder.path), std::vector<std::string>{name});
    EXPECT_EQ(ReadFile(target), "exported");
    EXPECT_TRUE(fake.CallsOf(kToFile).empty());
    EXPECT_EQ(fake.CallsOf(kMovieExportToDataRefSelect).size(), 1u);
    DisposeHandle(alias);
    CloseComponent(exporter);
}

TEST_F(DivXExportOverrideExportTest, TheClientsExportReachesTheTargetWhateverItsName)
{
    for (const TargetName& n : TargetNames()) {
        SCOPED_TRACE(n.label);
        NamedTarget t(n.name);
        ASSERT_NE(t.alias, nullptr);
        ASSERT_EQ(AddSources(true), noErr);
        // Sources and peer are set again for each name, so every round starts as a client's export
        // would.
        ASSERT_EQ(SetPeer(peerWord()), noErr);
        EXPECT_EQ(MovieExportFromProceduresToDataRef(instance, t.alias, FourCC("alis")), noErr);
        EXPECT_EQ(Listing(t.folder.path), std::vector<std::string>{n.name});
        std::vector<Bytes> pulledVideo, pulledSound;
        // The comparison below holds in each round only if Samples() gives the samples of the
        // latest export and not a running total.
        for (const RecordedExportSample& r : sDivX->Samples())
            (r.trackType == kVide ? pulledVideo : pulledSound).push_back(r.bytes);
        EXPECT_EQ(pulledVideo, video.chunks);
        EXPECT_EQ(pulledSound, sound.chunks);
        EXPECT_EQ(ReadFile(t.path).substr(0, 4), "RECX");
    }
}

TEST_F(DivXExportOverrideExportTest, ANameNoExporterCallCanHoldIsRefusedBeforeAnything)
{
    // This exporter is used through the storage built below. The override registered for the
    // process keeps the exporter it captured earlier.
    RecordingExporterOptions o = DivXExporterOptions();
    o.canDo[kMovieExportToDataRefSelect] = 0;
    TRecordingExporter specOnly(o);
    ComponentInstance exporter = OpenComponent(specOnly.Component());
    ASSERT_NE(exporter, nullptr);
    ExportOverrideStorage s{};
    s.captured = exporter;
    s.video = {25, &SourceProperty, &SourceData, &video};
    s.peer = peer;
    for (const TargetName& n : TargetNames()) {
        SCOPED_TRACE(n.label);
        NamedTarget t(n.name);
        ASSERT_NE(t.alias, nullptr);
        // Both counts grow over the rounds that succeed, so a refused name is judged by the change
        // alone.
        const size_t asked = client.AskedCount(), exports = specOnly.CallsOf(kToFile).size();
        const ComponentResult r = DivXExportOverride::FromProceduresToDataRef(&s, t.alias, FourCC("alis"));
        EXPECT_EQ(Listing(t.folder.path), std::vector<std::string>{n.name});
        EXPECT_TRUE(specOnly.CallsOf(kMovieExportToDataRefSelect).empty());
        if (n.inSpec) {
            EXPECT_EQ(r, noErr);
            EXPECT_EQ(specOnly.CallsOf(kToFile).size(), exports + 1);
            EXPECT_EQ(ReadFile(t.path).substr(0, 4), "RECX");
        } else {
            // The peer is not asked and no placeholder is made for an export that cannot land.
            EXPECT_EQ(r, bdNamErr);
            EXPECT_EQ(client.AskedCount(), asked);
            EXPECT_EQ(specOnly.CallsOf(kToFile).size(), exports);
            EXPECT_EQ(ReadFile(t.path), "");
        }
    }
    CloseComponent(exporter);
}

// ---- Open and close ----

TEST_F(DivXExportOverrideExportTest, EachInstanceOwnsAnInstanceOfTheCapturedExporter)
{
    // The fixture's own instance is already in this count, so the test looks for one more after
    // opening and the same number after closing.
    const SInt32 open = CountComponentInstances(DivXExportOverride::CapturedExporter());
    ComponentInstance second = OpenComponent(DivXExportOverride::Register());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(CountComponentInstances(DivXExportOverride::CapturedExporter()), open + 1);
    const ExportOverrideStorage& s = *reinterpret_cast<ExportOverrideStorage*>(GetComponentInstanceStorage(second));
    // The storage must know its own instance, which is what the dispatcher's calls carry in their
    // last slot.
    EXPECT_EQ(s.self, second);
    EXPECT_NE(s.captured, nullptr);
    EXPECT_EQ(GetComponentVersion(second), 0x06800000);
    EXPECT_EQ(CallComponentCanDo(second, kMovieExportFromProceduresToDataRefSelect), 1);
    // 5 and 0 are the answers InstallOverride gave the recording exporter, so these two questions
    // passed through the new instance to its own exporter.
    EXPECT_EQ(CallComponentCanDo(second, kComponentVersionSelect), 5);
    EXPECT_EQ(CallComponentCanDo(second, kMovieExportSetSampleDescriptionSelect), 0);
    EXPECT_EQ(CloseComponent(second), noErr);
    EXPECT_EQ(CountComponentInstances(DivXExportOverride::CapturedExporter()), open);
    // An instance that is not one gives the Component Manager's error and keeps nothing.
    EXPECT_NE(DivXExportOverride::Open(nullptr, reinterpret_cast<ComponentInstance>(uintptr_t(0x10))), noErr);
    EXPECT_EQ(DivXExportOverride::Close(nullptr, nullptr), noErr);
}

}   // namespace
