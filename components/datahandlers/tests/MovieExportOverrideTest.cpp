// The movie-exporter override registered over the QuickTime movie exporter. It stays registered for the
// rest of the process, so this program is its own. Each answer it hands on is checked against what an
// instance of the captured exporter, opened directly, answers to the same call.

#include "components/datahandlers/MovieExportOverride.h"
#include "components/datahandlers/PatternDataHandler.h"
#include "qtutils/support/UQTUtilsComponents.h"

#include "DataHandlerTestSupport.h"

#include <QuickTime/Movies.h>

#include <LiveObjectRegistry.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dhtest;

// Puts an override in front of the 'MooV' exporter once for the whole suite, then gives each test
// two instances: ci, opened through the default search, and own, opened on the captured exporter.
// Calls made on ci through the Component Manager show what a client sees, while direct calls of
// the override's static functions with the storage of ci show whether the override itself took the
// call or refused it with paramErr. The exporter has to be looked up before the override is
// registered, because the same search finds the override afterwards.
constexpr OSType kSoun = FourCC("soun");
constexpr OSType kVide = FourCC("vide");
constexpr UInt32 kExporterFlags = 0x80000;

// The tests look only at the addresses of these two procedures. They are two different functions
// so that a swap of the property and data words would be noticed.
OSErr ClientGetProperty(SRefCon, SInt32, OSType, void*) { return noErr; }
OSErr ClientGetData(SRefCon, MovieExportGetDataParams*) { return noErr; }

// The flag stands in both the flags and the mask, so a component matches only with that bit set,
// and its other flags are not compared.
ComponentDescription ExporterSearch()
{
    return {MovieExportType, FourCC("MooV"), FourCC("appl"), kExporterFlags, kExporterFlags};
}

// One second of silent 48 kHz stereo on 'PATN' data: a movie the exporter can make a source cursor of.
Movie SoundMovie()
{
    // The pattern is zero and the size 48000 frames of 4 bytes, so the 192000 bytes read as
    // silence. The reference and description handles stay the caller's and are released once the
    // media has taken them in.
    Movie m = NewMovie(0);
    Track t = NewMovieTrack(m, 0, 0, 0x100);
    Handle ref = PatternDataRef{0, 48000 * 4}.NewHandle();
    Media media = NewTrackMedia(t, kSoun, 48000, ref, PatternDataRef::kType);
    DisposeHandle(ref);
    Handle sd = StereoTwosDescription(48000);
    // One call adds 48000 samples of duration 1, which at a media time scale of 48000 makes one
    // second.
    EXPECT_EQ(AddMediaSampleReference(media, 0, 48000 * 4, 1, sd, 48000, 0, nullptr), noErr);
    DisposeHandle(sd);
    EXPECT_EQ(InsertMediaIntoTrack(t, 0, 0, GetMediaDuration(media), 0x10000), noErr);
    return m;
}

// The scale starts at -1 and the result at 1, which no successful call gives. An output left
// unwritten therefore cannot pass for an answer, and two exporters that both fail without writing
// still compare equal.
struct Procs {
    TimeScale scale = -1;
    MovieExportGetPropertyUPP getProperty = nullptr;
    MovieExportGetDataUPP getData = nullptr;
    SRefCon refCon = nullptr;
    ComponentResult result = 1;
};

// Asks for the whole movie, from time 0 to its duration, through the Component Manager. A refusal
// by the override does not show here: the caller gets the answer of the captured exporter instead.
Procs NewProcs(ComponentInstance ci, OSType type, Movie m)
{
    Procs p;
    p.result = MovieExportNewGetDataAndPropertiesProcs(ci, type, &p.scale, m, nullptr, 0, GetMovieDuration(m),
                                                       &p.getProperty, &p.getData, &p.refCon);
    return p;
}

// A call block of the classic convention for the entry point itself: arguments last to first.
struct Call {
    explicit Call(SInt16 what, std::vector<intptr_t> arguments)
    {
        // The division may round down, and the extra element makes up for it. Building the block
        // from intptr_t elements also gives it pointer alignment and zeroes the fields that are
        // not set below.
        block.resize(sizeof(ComponentParameters) / sizeof(intptr_t) + arguments.size() + 1);
        auto* cp = reinterpret_cast<ComponentParameters*>(block.data());
        cp->what = what;
        // The size counts four bytes for each argument, however wide a slot of the block is: three
        // arguments give 12.
        cp->paramSize = UInt8(4 * arguments.size());
        // The order is reversed: of arguments a, b and c, a goes to params[2] and c to params[0].
        for (size_t i = 0; i < arguments.size(); ++i)
            cp->params[arguments.size() - 1 - i] = arguments[i];
    }
    // Lets a test write &call and get the parameter block rather than the address of the wrapper.
    // The pointer is good only as long as the Call lives.
    ComponentParameters* operator&() { return reinterpret_cast<ComponentParameters*>(block.data()); }
    std::vector<intptr_t> block;
};

class MovieExportOverrideTest : public ::testing::Test {
protected:
    // Runs once before the first test. A failed assertion leaves the function early with sOverride
    // still null, and SetUp then fails each test instead of letting it run on a missing component.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(EnterMovies(), noErr);
        ASSERT_NE(PatternDataHandler::Register(), nullptr);
        ComponentDescription looking = ExporterSearch();
        // Has to come before any call of Register, since the first test compares this component
        // with the one the override captured.
        sExporter = FindNextComponent(nullptr, &looking);
        // The first attempt made by eight threads at once.
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&start, i] {
                // No thread goes on until all eight have arrived, so the calls of Register fall as
                // close together as possible.
                start.arrive_and_wait();
                // Each thread writes a slot of its own and the slots are read only after the
                // joins, so the array needs no lock.
                sFirstCalls[i] = MovieExportOverride::Register();
            });
        for (std::thread& t : threads)
            t.join();
        sOverride = sFirstCalls[0];
    }
    void SetUp() override
    {
        ASSERT_NE(sExporter, nullptr);
        ASSERT_NE(sOverride, nullptr);
        ASSERT_NE(MovieExportOverride::CapturedExporter(), nullptr);
        // The override is registered by now, so the default search opens it and not the exporter
        // beneath it.
        ci = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        ASSERT_NE(ci, nullptr);
        own = OpenComponent(MovieExportOverride::CapturedExporter());
        ASSERT_NE(own, nullptr);
    }
    // Also runs when an assertion in SetUp has failed halfway, so either instance may still be
    // null.
    void TearDown() override
    {
        if (ci)
            CloseComponent(ci);
        if (own)
            CloseComponent(own);
    }
    // The storage value is itself the pointer to the structure, cast to a Handle and not a handle
    // to be dereferenced. The last test passes its own structure to Dispatch in the same way.
    MovieExportOverrideStorage& Storage()
    {
        return *reinterpret_cast<MovieExportOverrideStorage*>(GetComponentInstanceStorage(ci));
    }

    static constexpr int kThreads = 8;
    static inline Component sFirstCalls[kThreads] = {};
    static inline Component sExporter = nullptr;   // the exporter as found before the override came
    static inline Component sOverride = nullptr;
    ComponentInstance ci = nullptr;    // the default 'MooV' exporter: the override
    ComponentInstance own = nullptr;   // the captured exporter, opened directly
};

TEST_F(MovieExportOverrideTest, RegisteredOnceOverTheExporterItCaptures)
{
    for (Component c : sFirstCalls)
        EXPECT_EQ(c, sOverride);
    // A later call gives back the component already registered and adds no second one.
    EXPECT_EQ(MovieExportOverride::Register(), sOverride);
    // The exporter it captured is the one the search found before.
    ComponentDescription found{}, captured{};
    ASSERT_EQ(GetComponentInfo(sExporter, &found, nullptr, nullptr, nullptr), noErr);
    ASSERT_EQ(GetComponentInfo(MovieExportOverride::CapturedExporter(), &captured, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(std::memcmp(&found, &captured, sizeof found), 0);
    // The search finds the override now, under the exporter's own description, name and info.
    ComponentDescription looking = ExporterSearch();
    EXPECT_EQ(FindNextComponent(nullptr, &looking), sOverride);
    // A count of 1 means that the captured exporter no longer turns up under this search. With
    // both visible it would be 2.
    EXPECT_EQ(CountComponents(&looking), 1);
    ComponentDescription mine{}, theirs{};
    Handle myName = NewHandle(0), theirName = NewHandle(0), myInfo = NewHandle(0), theirInfo = NewHandle(0);
    ASSERT_EQ(GetComponentInfo(sOverride, &mine, myName, myInfo, nullptr), noErr);
    ASSERT_EQ(GetComponentInfo(MovieExportOverride::CapturedExporter(), &theirs, theirName, theirInfo, nullptr), noErr);
    EXPECT_EQ(mine.componentType, MovieExportType);
    EXPECT_EQ(mine.componentSubType, FourCC("MooV"));
    EXPECT_EQ(mine.componentManufacturer, FourCC("appl"));
    EXPECT_EQ(mine.componentFlags, theirs.componentFlags);
    EXPECT_EQ(mine.componentFlags & kExporterFlags, kExporterFlags);
    EXPECT_EQ(mine.componentFlagsMask, theirs.componentFlagsMask);
    EXPECT_EQ(BytesOf(myName), BytesOf(theirName));
    EXPECT_EQ(BytesOf(myInfo), BytesOf(theirInfo));
    for (Handle h : {myName, theirName, myInfo, theirInfo})
        DisposeHandle(h);

    // Each instance holds itself and an instance of its own of the captured exporter.
    EXPECT_EQ(Storage().self, ci);
    ASSERT_NE(Storage().captured, nullptr);
    // The instance inside the storage is a private one, so closing own in TearDown does not take
    // it away from ci.
    EXPECT_NE(Storage().captured, own);
    // The count already includes own and the instance held by ci. Opening a second override has to
    // add exactly one, and closing it has to take that one away again.
    const SInt32 before = CountComponentInstances(MovieExportOverride::CapturedExporter());
    ComponentInstance second = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(CountComponentInstances(MovieExportOverride::CapturedExporter()), before + 1);
    CloseComponent(second);
    EXPECT_EQ(CountComponentInstances(MovieExportOverride::CapturedExporter()), before);
}

TEST_F(MovieExportOverrideTest, TheMoviesOwnProceduresInHostOrder)
{
    Movie m = SoundMovie();
    // The fields are the scale, the property procedure, the data procedure and the reference
    // constant. The sound scale of 44100 differs from the 48000 of the media, so the scale checked
    // below can only come from this record.
    const QTDataSourceRecord sound{44100, ProcToWord(&ClientGetProperty), ProcToWord(&ClientGetData), 0xC0DE1234};
    // The two procedures are swapped here and the scale and constant differ, so an answer taken
    // from the video record by mistake would fail each of the checks below.
    const QTDataSourceRecord video{600, ProcToWord(&ClientGetData), ProcToWord(&ClientGetProperty), 7};
    ASSERT_EQ(UQTUtils::SetMovieDataSourceProperties(m, &video, &sound), noErr);

    const Procs p = NewProcs(ci, kSoun, m);
    ASSERT_EQ(p.result, noErr);
    EXPECT_EQ(p.scale, 44100);
    EXPECT_EQ(p.getProperty, &ClientGetProperty);
    EXPECT_EQ(p.getData, &ClientGetData);
    // The top bit of 0xC0DE1234 is set, so sign extension to 64 bits would give 0xFFFFFFFFC0DE1234
    // instead.
    EXPECT_EQ(p.refCon, reinterpret_cast<SRefCon>(uintptr_t(0xC0DE1234)));   // zero-extended
    EXPECT_EQ(Storage().sound.scale, 44100);
    EXPECT_EQ(Storage().sound.getData, &ClientGetData);

    // The override recognises its own procedures by what it kept in the sound slot and clears the
    // data procedure there, which marks the slot as free.
    EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(ci, p.getProperty, p.getData, p.refCon), noErr);
    EXPECT_EQ(Storage().sound.getData, nullptr);
    EXPECT_EQ(Storage().sound.scale, 44100);   // the scale stays
    // A second time they are none of the override's: the captured exporter answers.
    EXPECT_EQ(MovieExportOverride::DisposeGetDataAndPropertiesProcs(&Storage(), p.getProperty, p.getData, p.refCon),
              paramErr);
    EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(ci, p.getProperty, p.getData, p.refCon),
              MovieExportDisposeGetDataAndPropertiesProcs(own, p.getProperty, p.getData, p.refCon));
    DisposeMovie(m);
}

TEST_F(MovieExportOverrideTest, WhatTheOverrideCannotAnswerTheCapturedExporterDoes)
{
    Movie plain = SoundMovie();
    Movie named = SoundMovie();
    // Video words that were not made here; sound words that are.
    const QTDataSourceRecord foreign{600, 0x00401000, 0x00402000, 1};
    const QTDataSourceRecord sound{48000, ProcToWord(&ClientGetProperty), ProcToWord(&ClientGetData), 2};
    ASSERT_EQ(UQTUtils::SetMovieDataSourceProperties(named, &foreign, &sound), noErr);
    // Each case gives the override another reason to refuse: no record at all, a media type that
    // has none, and a record whose words it cannot turn back into procedures.
    struct Case {
        const char* name;
        Movie movie;
        OSType type;
    } cases[] = {
        {"a movie without the atom", plain, kSoun},
        {"a text track", named, FourCC("text")},
        {"procedure words that are not ours", named, kVide},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MovieExportOverrideStorage& s = Storage();
        TimeScale scale = 0;
        MovieExportGetPropertyUPP gp = nullptr;
        MovieExportGetDataUPP gd = nullptr;
        SRefCon rc = nullptr;
        // Called directly, the override has to refuse with paramErr. That shows that the answers
        // compared below come from the captured exporter.
        EXPECT_EQ(MovieExportOverride::NewGetDataAndPropertiesProcs(&s, c.type, &scale, c.movie, nullptr, 0, 600, &gp,
                                                                    &gd, &rc),
                  paramErr);
        const Procs got = NewProcs(ci, c.type, c.movie);
        const Procs expected = NewProcs(own, c.type, c.movie);
        // The reference constants are not compared, since each belongs to the instance that gave
        // it out and goes back to that one only.
        EXPECT_EQ(got.result, expected.result);
        EXPECT_EQ(got.scale, expected.scale);
        EXPECT_EQ(got.getProperty, expected.getProperty);
        EXPECT_EQ(got.getData, expected.getData);
        // The named movie does carry ClientGetData in its sound record, and it must not leak into
        // an answer for text or video.
        EXPECT_NE(got.getData, &ClientGetData);
        // Only a successful call leaves procedures to dispose of, and each set goes back to the
        // instance that made it.
        if (expected.result == noErr) {
            EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(ci, got.getProperty, got.getData, got.refCon), noErr);
            EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(own, expected.getProperty, expected.getData,
                                                                  expected.refCon),
                      noErr);
        }
    }
    // Without the atom the captured exporter's cursor serves the movie's own silence.
    const Procs cursor = NewProcs(ci, kSoun, plain);
    ASSERT_EQ(cursor.result, noErr);
    MovieExportGetDataParams params{};
    // The caller fills in the record size and the number of samples wanted, here 4800 frames or a
    // tenth of a second. The cursor may give fewer, so the test asks only for a size above zero.
    params.recordSize = sizeof params;
    params.requestedSampleCount = 4800;
    ASSERT_EQ(cursor.getData(cursor.refCon, &params), noErr);
    ASSERT_GT(params.dataSize, 0);
    ASSERT_NE(params.dataPtr, nullptr);
    EXPECT_TRUE(std::all_of(params.dataPtr, params.dataPtr + params.dataSize, [](char b) { return b == 0; }));
    EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(ci, cursor.getProperty, cursor.getData, cursor.refCon),
              noErr);
    DisposeMovie(plain);
    DisposeMovie(named);
}

TEST_F(MovieExportOverrideTest, ArgumentsTheOverrideRefuses)
{
    Movie m = SoundMovie();
    const QTDataSourceRecord sound{48000, ProcToWord(&ClientGetProperty), ProcToWord(&ClientGetData), 2};
    // The same record goes in as video and as sound, so both slots will hold equal procedures and
    // only the order of the search tells them apart.
    ASSERT_EQ(UQTUtils::SetMovieDataSourceProperties(m, &sound, &sound), noErr);
    MovieExportOverrideStorage& s = Storage();
    TimeScale scale = 0;
    MovieExportGetPropertyUPP gp = nullptr;
    MovieExportGetDataUPP gd = nullptr;
    SRefCon rc = nullptr;
    using O = MovieExportOverride;
    // Each of these calls spoils one argument and leaves the others good, so the paramErr can be
    // put down to that argument alone. In order: storage, scale, movie, property procedure, data
    // procedure and reference constant.
    EXPECT_EQ(O::NewGetDataAndPropertiesProcs(nullptr, kSoun, &scale, m, nullptr, 0, 0, &gp, &gd, &rc), paramErr);
    EXPECT_EQ(O::NewGetDataAndPropertiesProcs(&s, kSoun, nullptr, m, nullptr, 0, 0, &gp, &gd, &rc), paramErr);
    EXPECT_EQ(O::NewGetDataAndPropertiesProcs(&s, kSoun, &scale, nullptr, nullptr, 0, 0, &gp, &gd, &rc), paramErr);
    EXPECT_EQ(O::NewGetDataAndPropertiesProcs(&s, kSoun, &scale, m, nullptr, 0, 0, nullptr, &gd, &rc), paramErr);
    EXPECT_EQ(O::NewGetDataAndPropertiesProcs(&s, kSoun, &scale, m, nullptr, 0, 0, &gp, nullptr, &rc), paramErr);
    EXPECT_EQ(O::NewGetDataAndPropertiesProcs(&s, kSoun, &scale, m, nullptr, 0, 0, &gp, &gd, nullptr), paramErr);
    // Still null after six refusals: a refused call does not hand out half an answer.
    EXPECT_EQ(gp, nullptr);
    // Both slots are kept apart; the same procedures in both are disposed of video first.
    ASSERT_EQ(O::NewGetDataAndPropertiesProcs(&s, kVide, &scale, m, nullptr, 0, 0, &gp, &gd, &rc), noErr);
    ASSERT_EQ(O::NewGetDataAndPropertiesProcs(&s, kSoun, &scale, m, nullptr, 0, 0, &gp, &gd, &rc), noErr);
    // Both slots match, and the video slot is cleared first. The same call then clears the sound
    // slot, and a third finds nothing and gives paramErr.
    EXPECT_EQ(O::DisposeGetDataAndPropertiesProcs(&s, gp, gd, rc), noErr);
    EXPECT_EQ(s.video.getData, nullptr);
    EXPECT_EQ(s.sound.getData, &ClientGetData);
    EXPECT_EQ(O::DisposeGetDataAndPropertiesProcs(&s, gp, gd, rc), noErr);
    EXPECT_EQ(s.sound.getData, nullptr);
    EXPECT_EQ(O::DisposeGetDataAndPropertiesProcs(&s, gp, gd, rc), paramErr);
    // Cleared slots match nothing, not even null procedures.
    EXPECT_EQ(O::DisposeGetDataAndPropertiesProcs(&s, nullptr, nullptr, nullptr), paramErr);
    DisposeMovie(m);
}

TEST_F(MovieExportOverrideTest, CanDoAndOtherSelectorsAsTheCapturedExporterAnswers)
{
    // These three are answered with 1 whatever the captured exporter says, as the last test shows
    // for Open and CanDo without one.
    for (const SInt16 selector : {kComponentOpenSelect, kComponentCloseSelect, kComponentCanDoSelect})
        EXPECT_EQ(CallComponentCanDo(ci, selector), 1) << selector;
    for (const SInt16 selector :
         {SInt16(kMovieExportNewGetDataAndPropertiesProcsSelect),
          SInt16(kMovieExportDisposeGetDataAndPropertiesProcsSelect), SInt16(kMovieExportToDataRefSelect),
          SInt16(kComponentVersionSelect), SInt16(-9), SInt16(999)})
        EXPECT_EQ(CallComponentCanDo(ci, selector), CallComponentCanDo(own, selector)) << selector;
    // Makes sure that the comparison above was not merely between two zeros.
    EXPECT_EQ(CallComponentCanDo(ci, kMovieExportToDataRefSelect), 1);
    EXPECT_EQ(GetComponentVersion(ci), GetComponentVersion(own));
    // The two start out different, so they compare equal only if the calls have written them.
    OSType mine = 0, theirs = 1;
    EXPECT_EQ(MovieExportGetFileNameExtension(ci, &mine), MovieExportGetFileNameExtension(own, &theirs));
    EXPECT_EQ(mine, theirs);
    EXPECT_EQ(CallComponent(ci, 999), CallComponent(own, 999));
    EXPECT_EQ(CallComponent(ci, -9), CallComponent(own, -9));
}

// The entry point without a captured instance: the calls it hands on have nobody to take them.
TEST_F(MovieExportOverrideTest, WithoutACapturedInstance)
{
    // The override has a function for the selector in the third case, yet CanDo gives 0, because
    // that answer is the captured exporter's to give. Calls it would hand on end in paramErr,
    // while closing nothing succeeds.
    struct Case {
        const char* name;
        SInt16 what;
        std::vector<intptr_t> arguments;
        ComponentResult result;
    } cases[] = {
        {"CanDo of Open", kComponentCanDoSelect, {kComponentOpenSelect}, 1},
        {"CanDo of CanDo", kComponentCanDoSelect, {kComponentCanDoSelect}, 1},
        {"CanDo of 256", kComponentCanDoSelect, {kMovieExportNewGetDataAndPropertiesProcsSelect}, 0},
        {"CanDo of Version", kComponentCanDoSelect, {kComponentVersionSelect}, 0},
        {"an exporter selector", kMovieExportGetFileNameExtensionSelect, {0}, paramErr},
        {"Version", kComponentVersionSelect, {}, paramErr},
        {"257 of nothing", kMovieExportDisposeGetDataAndPropertiesProcsSelect, {0, 0, 0}, paramErr},
        {"Close of nothing", kComponentCloseSelect, {0}, noErr},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Call call(c.what, c.arguments);
        // The null storage stands for an instance that was never opened, so Dispatch must not read
        // through it.
        EXPECT_EQ(MovieExportOverride::Dispatch(&call, nullptr), c.result);
    }
    // Here the storage exists but its captured instance is null. The outcome has to be the same as
    // with no storage: 0 for CanDo and paramErr for the rest.
    MovieExportOverrideStorage alone{};
    Call can(kComponentCanDoSelect, {kMovieExportToDataRefSelect});
    EXPECT_EQ(MovieExportOverride::Dispatch(&can, reinterpret_cast<Handle>(&alone)), 0);
    Call version(kComponentVersionSelect, {});
    EXPECT_EQ(MovieExportOverride::Dispatch(&version, reinterpret_cast<Handle>(&alone)), paramErr);
}

}   // namespace
