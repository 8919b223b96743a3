// The movie-atom tree serialised byte for byte: headers, edit lists, references, handlers, media
// information headers and data references, and the refusals that leave the tree unchanged.

#include "AtomTestSupport.h"
#include "qtutils/atoms/CMovieAtom.h"

#include <QuickTimeTesting/TFakeComponent.h>

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <functional>

using namespace atoms_test;

namespace {

// Compares what the movie-atom tree writes with bytes put together by hand, and checks its
// durations and counts. The golden cases build a movie and then derive the expected bytes from it,
// since its time stamps come from the clock. The tests after them work on a whole movie or on a
// lone atom with a null parent. Where a call must be refused, several tests serialise the atom
// before and after and expect no difference; the error there is -50, the toolbox's paramErr.
class MoviesEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(EnterMovies(), noErr); }
};
// The pointer and its class are local to this file, so a program that links several such test
// files registers one environment for each.
const auto* const kMovies = ::testing::AddGlobalTestEnvironment(new MoviesEnvironment);

// Builds the expected movie header, 108 bytes with its atom header. One stamp serves for creation
// and modification, so the two must be equal in a new tree, and the time scale is 600.
Bytes Mvhd(UInt32 stamp, UInt32 duration, UInt32 nextID)
{
    return Atom("mvhd", {U32(0), U32(stamp), U32(stamp), U32(600), U32(duration), U32(0x10000), U16(0x00FF), Zeros(10),
                         Matrix(), Zeros(24), U32(nextID)});
}
// Comes to 92 bytes, a figure the last test relies on. Width and height are 16.16 fixed point, and
// the volume is 8.8, so 0x100 is full volume.
Bytes Tkhd(UInt32 stamp, UInt32 id, UInt32 duration, UInt32 volume, UInt32 width, UInt32 height)
{
    return Atom("tkhd", {U32(0xF), U32(stamp), U32(stamp), U32(id), U32(0), U32(duration), Zeros(8), U16(0), U16(0),
                         U16(volume), U16(0), Matrix(), U32(width), U32(height)});
}
// The name is a Pascal string, one length byte and then the text. With an empty name the atom
// takes 8 + 24 + 1 = 33 bytes.
Bytes Hdlr(OSType type, OSType subtype, OSType manufacturer, const std::string& name)
{
    return Atom("hdlr", {U32(0), U32(type), U32(subtype), U32(manufacturer), U32(0), U32(0), Pascal(name)});
}
// Is 24 bytes long, which the size checks on 'gmhd' below build on.
Bytes Gmin() { return Atom("gmin", {U32(0), U16(0x40), U16(0x8000), U16(0x8000), U16(0x8000), U16(0), U16(0)}); }
// An entry is three 32-bit values: duration in the movie's time scale, start time in the media,
// and rate in 16.16. The cast keeps the bits, so a start time of -1 is written as 0xFFFFFFFF.
Bytes Elst(std::initializer_list<std::array<SInt32, 3>> entries)
{
    Bytes body = Cat({U32(0), U32(UInt32(entries.size()))});
    for (const auto& e : entries)
        body = Cat({body, U32(UInt32(e[0])), U32(UInt32(e[1])), U32(UInt32(e[2]))});
    return Atom("elst", {Bytes(body.begin(), body.end())});
}

// A media with no data reference, serialised, as the writer lays it out (empty 'stbl').
Bytes EmptyMedia(UInt32 stamp, UInt32 scale, const Bytes& mediaHandler, const Bytes& header)
{
    // The second handler, inside 'minf', is the data handler. It stays zeroed and unnamed until a
    // data reference is added, and the 'mdhd' duration is zero because there are no samples.
    return Atom(
        "mdia",
        {Atom("mdhd", {U32(0), U32(stamp), U32(stamp), U32(scale), U32(0), U16(0), U16(0)}), mediaHandler,
         Atom("minf", {header, Hdlr(0, 0, 0, ""), Atom("dinf", {Atom("dref", {U32(0), U32(0)})}), Atom("stbl")})});
}

}   // namespace

// ---- golden trees

struct TreeCase {
    // Becomes part of the test's name, so googletest allows letters, digits and underscores here.
    const char* name;
    std::function<void(CMovieAtom&)> build;
    // A function and not fixed bytes, because the stamps are known only once the movie has been
    // built.
    std::function<Bytes(const CMovieAtom&)> expected;
};

class MovieTreeBytes : public ::testing::TestWithParam<TreeCase> {};

TEST_P(MovieTreeBytes, SerialisesAsLaidOut)
{
    CMovieAtom movie;
    // Must run before the expected bytes are made, as those read the stamps of the tracks and
    // media created here.
    GetParam().build(movie);
    const Bytes expected = GetParam().expected(movie);
    EXPECT_EQ(Serialise(movie), expected);
    Handle h = movie.CreateMovieHandle();
    ASSERT_NE(h, nullptr);
    // Fatal on purpose: the next comparison reads that many bytes from the handle and would run
    // past the end of a shorter one.
    ASSERT_EQ(size_t(GetHandleSize(h)), expected.size());
    EXPECT_EQ(Bytes(*h, *h + expected.size()), expected);
    DisposeHandle(h);
}

// The manufacturer code expected for handlers whose components are installed.
const UInt32 kAppl = FourCC("appl");

INSTANTIATE_TEST_SUITE_P(
    Writer, MovieTreeBytes,
    ::testing::Values(
        TreeCase{"EmptyMovieIs116Bytes", [](CMovieAtom&) {},
                 [](const CMovieAtom& m) {
                     // The 'moov' header and the movie header make 8 + 108 = 116 bytes, and the
                     // next track ID starts at 1.
                     Bytes b = Atom("moov", {Mvhd(m.creationTime, 0, 1)});
                     // A lambda that returns a value can't use a fatal assertion, so a wrong size
                     // returns no bytes and the comparison in the test fails instead.
                     return b.size() == 116 ? b : Bytes{};
                 }},
        TreeCase{"TrackWithoutMediaHasBareEdts", [](CMovieAtom& m) { m.AddTrack(320 << 16, 240 << 16, 0); },
                 [](const CMovieAtom& m) {
                     // The track has its own stamp, read separately because the clock may tick
                     // between the two constructions.
                     const UInt32 t = m.tracks[0]->creationTime;
                     // A track with no edits still gets an 'edts' of 8 bytes with nothing inside,
                     // and adding it moves the next track ID on to 2.
                     return Atom("moov", {Mvhd(m.creationTime, 0, 2),
                                          Atom("trak", {Tkhd(t, 1, 0, 0, 320 << 16, 240 << 16), Atom("edts")})});
                 }},
        TreeCase{"TwoTracksNumberedOneAndTwo",
                 [](CMovieAtom& m) {
                     m.AddTrack(0, 0, 0x100);
                     m.AddTrack(0, 0, 0);
                 },
                 [](const CMovieAtom& m) {
                     // IDs follow the order of creation, and the next ID is one past the last,
                     // here 3. The two tracks differ in volume, so a swap would show.
                     return Atom("moov",
                                 {Mvhd(m.creationTime, 0, 3),
                                  Atom("trak", {Tkhd(m.tracks[0]->creationTime, 1, 0, 0x100, 0, 0), Atom("edts")}),
                                  Atom("trak", {Tkhd(m.tracks[1]->creationTime, 2, 0, 0, 0, 0), Atom("edts")})});
                 }},
        TreeCase{"VideoMediaHasVmhdAndRegistryName",
                 [](CMovieAtom& m) { m.AddTrack(0, 0, 0)->NewMedia(FourCC("vide"), 2997, nullptr, 0); },
                 [](const CMovieAtom& m) {
                     const CTrackAtom* t = m.tracks[0];
                     // Twenty bytes. The flags word is 1 here, unlike the zero in the sound header
                     // and in 'gmin'.
                     const Bytes vmhd = Atom("vmhd", {U32(1), U16(0x40), U16(0x8000), U16(0x8000), U16(0x8000)});
                     return Atom("moov", {Mvhd(m.creationTime, 0, 2),
                                          Atom("trak", {Tkhd(t->creationTime, 1, 0, 0, 0, 0), Atom("edts"),
                                                        EmptyMedia(t->media->creationTime, 2997,
                                                                   Hdlr(MediaHandlerType, FourCC("vide"), kAppl,
                                                                        "Apple Video Media Handler"),
                                                                   vmhd)})});
                 }},
        TreeCase{"SoundMediaHasSmhd",
                 [](CMovieAtom& m) { m.AddTrack(0, 0, 0x100)->NewMedia(FourCC("soun"), 48000, nullptr, 0); },
                 [](const CMovieAtom& m) {
                     const CTrackAtom* t = m.tracks[0];
                     // The sound header is 16 bytes, and the media keeps the scale it was created
                     // with, 48,000, while the movie header stays at 600.
                     return Atom("moov", {Mvhd(m.creationTime, 0, 2),
                                          Atom("trak", {Tkhd(t->creationTime, 1, 0, 0x100, 0, 0), Atom("edts"),
                                                        EmptyMedia(t->media->creationTime, 48000,
                                                                   Hdlr(MediaHandlerType, FourCC("soun"), kAppl,
                                                                        "Apple Sound Media Handler"),
                                                                   Atom("smhd", {U32(0), U16(0), U16(0)}))})});
                 }},
        TreeCase{"TextMediaHasGminAndText",
                 [](CMovieAtom& m) { m.AddTrack(0, 0, 0)->NewMedia(FourCC("text"), 600, nullptr, 0); },
                 [](const CMovieAtom& m) {
                     const CTrackAtom* t = m.tracks[0];
                     const Bytes gmhd = Atom("gmhd", {Gmin(), Atom("text", {Matrix()})});
                     // 8 + 24 for 'gmin' + 44 for a 'text' atom holding a 36-byte matrix makes 76.
                     return gmhd.size() != 76
                                ? Bytes{}
                                : Atom("moov", {Mvhd(m.creationTime, 0, 2),
                                                Atom("trak", {Tkhd(t->creationTime, 1, 0, 0, 0, 0), Atom("edts"),
                                                              EmptyMedia(t->media->creationTime, 600,
                                                                         Hdlr(MediaHandlerType, FourCC("text"), kAppl,
                                                                              "Apple Text Media Handler"),
                                                                         gmhd)})});
                 }},
        TreeCase{"TimeCodeMediaHasGminOnly",
                 [](CMovieAtom& m) { m.AddTrack(0, 0, 0)->NewMedia(FourCC("tmcd"), 600, nullptr, 0); },
                 [](const CMovieAtom& m) {
                     const CTrackAtom* t = m.tracks[0];
                     const Bytes gmhd = Atom("gmhd", {Gmin()});
                     // Without the 'text' atom only 8 + 24 = 32 bytes remain.
                     return gmhd.size() != 32
                                ? Bytes{}
                                : Atom("moov", {Mvhd(m.creationTime, 0, 2),
                                                Atom("trak", {Tkhd(t->creationTime, 1, 0, 0, 0, 0), Atom("edts"),
                                                              EmptyMedia(t->media->creationTime, 600,
                                                                         Hdlr(MediaHandlerType, FourCC("tmcd"), kAppl,
                                                                              "Apple Time Code Media Handler"),
                                                                         gmhd)})});
                 }},
        TreeCase{"UnknownMediaTypeHasUnnamedHandler",
                 [](CMovieAtom& m) { m.AddTrack(0, 0, 0)->NewMedia(FourCC("zzzz"), 600, nullptr, 0); },
                 [](const CMovieAtom& m) {
                     const CTrackAtom* t = m.tracks[0];
                     // A type with no installed handler is still written: its subtype is kept, the
                     // manufacturer is zero and the name empty. Its media header is the generic
                     // 'gmhd', the same as for time code.
                     return Atom("moov", {Mvhd(m.creationTime, 0, 2),
                                          Atom("trak", {Tkhd(t->creationTime, 1, 0, 0, 0, 0), Atom("edts"),
                                                        EmptyMedia(t->media->creationTime, 600,
                                                                   Hdlr(MediaHandlerType, FourCC("zzzz"), 0, ""),
                                                                   Atom("gmhd", {Gmin()}))})});
                 }},
        TreeCase{"EditsReferencesAndDurations",
                 [](CMovieAtom& m) {
                     CTrackAtom* t = m.AddTrack(0, 0, 0);
                     t->NewMedia(FourCC("zzzz"), 600, nullptr, 0);
                     t->InsertMedia(0, 0, 6000, 0x10000);
                     // The second ID has four different bytes, so a slip in byte order would show.
                     // Neither ID belongs to a track of this movie, and both are stored as given.
                     const long ids[2] = {2, 0x01020304};
                     t->references->AddReference(FourCC("chap"), 2, ids);
                     // Passes the same array with a count of 1, so only the first ID may appear in
                     // 'sync'.
                     t->references->AddReference(FourCC("sync"), 1, ids);
                 },
                 [](const CMovieAtom& m) {
                     const CTrackAtom* t = m.tracks[0];
                     // The 6000 units show up in the movie header, the track header and the edit,
                     // but the media's own duration stays zero, because inserting an edit adds no
                     // samples.
                     return Atom(
                         "moov",
                         {Mvhd(m.creationTime, 6000, 2),
                          Atom("trak",
                               {Tkhd(t->creationTime, 1, 6000, 0, 0, 0), Atom("edts", {Elst({{6000, 0, 0x10000}})}),
                                Atom("tref", {Atom("chap", {U32(2), U32(0x01020304)}), Atom("sync", {U32(2)})}),
                                EmptyMedia(t->media->creationTime, 600, Hdlr(MediaHandlerType, FourCC("zzzz"), 0, ""),
                                           Atom("gmhd", {Gmin()}))})});
                 }}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

TEST(MovieAtomWriter, TimeStampsAreLocalSecondsSince1904)
{
    const char* old = std::getenv("TZ");
    // Copied because a later setenv may invalidate the text getenv returned. After that the old
    // pointer serves only to tell a variable that was unset from one that was empty.
    const std::string saved = old ? old : "";
    // Five and a half hours east of UTC: POSIX writes the offset with the opposite sign.
    setenv("TZ", "XYZ-05:30", 1);
    // Makes the C library take up the new zone before the atoms read the clock.
    tzset();
    // The times before and after the constructions bracket the stamps, so a tick of the clock in
    // between does not fail the test.
    const int64_t before = int64_t(time(nullptr));
    CMovieAtom movie;
    CTrackAtom* track = movie.AddTrack(0, 0, 0);
    CMediaAtom* media = track->NewMedia(FourCC("soun"), 600, nullptr, 0);
    const int64_t after = int64_t(time(nullptr));
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // The zone is restored before the checks, so the rest of the program runs in its own zone
    // whatever they find.
    tzset();
    for (UInt32 stamp : {movie.creationTime, track->creationTime, media->creationTime}) {
        // 19,800 is five and a half hours in seconds, and 2,082,844,800 is the span from 1904 to
        // 1970. The cast cuts the sum to 32 bits, the width of a stamp.
        const int64_t expectedLow = UInt32(before + 19800 + 2082844800LL);
        const int64_t expectedHigh = UInt32(after + 19800 + 2082844800LL);
        EXPECT_GE(int64_t(stamp), expectedLow);
        EXPECT_LE(int64_t(stamp), expectedHigh);
    }
    EXPECT_EQ(movie.modificationTime, movie.creationTime);
}

// ---- edits and durations

TEST(MovieAtomWriter, InsertMediaSetsEditTrackAndMovieDurations)
{
    struct Case {
        long movieScale, mediaScale;
        TimeValue mediaDuration;
        Fixed rate;
        SInt32 edit;
    };
    // The edit is the media duration x movie scale / media scale / rate. So 300,300 x 600 / 30,000
    // gives 6006; 96,000 units at 48,000 give 1200, halved to 600 by the double rate; and 44,099 x
    // 600 / 44,100 is 599.99, cut to 599.
    const Case cases[] = {
        {600, 600, 6000, 0x10000, 6000},       // same scales
        {600, 30000, 300300, 0x10000, 6006},   // 10.01 s of 29.97 fps
        {600, 48000, 96000, 0x20000, 600},     // twice the speed halves the edit
        {600, 44100, 44099, 0x10000, 599},     // truncated, not rounded
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mediaScale);
        CMovieAtom movie;
        // Must be set before the insertion, which converts the media's duration into this scale.
        movie.timeScale = TimeScale(c.movieScale);
        CTrackAtom* track = movie.AddTrack(0, 0, 0);
        track->NewMedia(FourCC("vide"), TimeScale(c.mediaScale), nullptr, 0);
        ASSERT_EQ(track->InsertMedia(0, 0, c.mediaDuration, c.rate), noErr);
        EXPECT_EQ(track->GetDuration(), c.edit);
        EXPECT_EQ(movie.GetDuration(), c.edit);
        // Reads the stored entry directly. It is big-endian: the duration at 0, the media time at
        // 4 and the rate at 8.
        const UInt8* e = track->edits->editList->table.data;
        EXPECT_EQ(track->edits->editList->count, 1);
        EXPECT_EQ(SInt32(LoadBE32(e)), c.edit);
        EXPECT_EQ(SInt32(LoadBE32(e + 4)), 0);
        EXPECT_EQ(SInt32(LoadBE32(e + 8)), c.rate);
    }
}

TEST(MovieAtomWriter, ShorterSecondTrackLeavesMovieDuration)
{
    CMovieAtom movie;
    CTrackAtom* a = movie.AddTrack(0, 0, 0);
    a->NewMedia(FourCC("vide"), 600, nullptr, 0);
    ASSERT_EQ(a->InsertMedia(0, 0, 6000, 0x10000), noErr);
    CTrackAtom* b = movie.AddTrack(0, 0, 0);
    b->NewMedia(FourCC("soun"), 600, nullptr, 0);
    ASSERT_EQ(b->InsertMedia(0, 0, 3000, 0x10000), noErr);
    // The movie lasts as long as its longest track and not the sum of them, which would be 9000.
    EXPECT_EQ(movie.GetDuration(), 6000);
    EXPECT_EQ(b->GetDuration(), 3000);
    EXPECT_EQ(movie.nextTrackID, 3);
    // Starting from 1 makes the zeros below proof that the call wrote them. Either pointer may be
    // null when the caller wants just one dimension.
    Fixed w = 1, h = 1;
    a->GetDimensions(&w, nullptr);
    a->GetDimensions(nullptr, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
}

TEST(MovieAtomWriter, InsertMediaRefusalsChangeNothing)
{
    // The orphan flag picks a track whose parent is not a movie, so there is no movie time scale
    // to convert with.
    struct Case {
        const char* name;
        TimeScale mediaScale;
        TimeValue duration;
        Fixed rate;
        bool orphan;
    };
    // A zero rate or media scale would mean dividing by zero. In the overflow case 0x7FFFFFFF
    // units at a scale of 1 become 600 times as many movie units, far more than a 32-bit duration
    // holds.
    const Case cases[] = {
        {"rate zero", 600, 600, 0, false},
        {"negative rate", 600, 600, -0x10000, false},
        {"media scale zero", 0, 600, 0x10000, false},
        {"negative media scale", -600, 600, 0x10000, false},
        {"edit beyond 32 bits", 1, 0x7FFFFFFF, 0x10000, false},
        {"parent not a movie", 600, 600, 0x10000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMovieAtom movie;
        CTrackAtom* track = movie.AddTrack(0, 0, 0);
        // Declared before the orphan, so the parent outlives the track that points to it.
        CEditsAtom edits(nullptr);
        CTrackAtom orphan(&edits, 1, 0, 0, 0);
        CTrackAtom* target = c.orphan ? &orphan : track;
        target->NewMedia(FourCC("vide"), c.mediaScale, nullptr, 0);
        // Taken after NewMedia, which accepts the bad scales; the refusal comes only when media is
        // inserted.
        const Bytes before = Serialise(*target);
        EXPECT_EQ(target->InsertMedia(0, 0, c.duration, c.rate), -50);
        EXPECT_EQ(Serialise(*target), before);
        // Holds for the orphan too: its failed insertion must not reach the unrelated movie.
        EXPECT_EQ(movie.GetDuration(), 0);
    }
}

TEST(MovieAtomWriter, InsertEditPlacesAndSplits)
{
    using E = std::array<SInt32, 3>;
    struct Case {
        const char* name;
        std::vector<E> existing;   // appended one after another
        E edit;
        // A position in movie time, measured from the start of the list; a negative value means
        // append.
        TimeValue at;
        std::vector<E> expected;
    };
    // Inserting at 100 into an empty list first fills the gap with an entry of length 100 whose
    // media time is -1, an empty edit. In the last case the entries cover 0 to 100 and 100 to 140,
    // so position 130 splits the second into 30 and 10 with the new edit between them.
    const Case cases[] = {
        {"into empty list past zero", {}, {50, 7, 0x10000}, 100, {{100, -1, 0x10000}, {50, 7, 0x10000}}},
        {"at the end", {{100, 0, 0x10000}}, {50, 7, 0x10000}, 100, {{100, 0, 0x10000}, {50, 7, 0x10000}}},
        {"negative time appends", {{100, 0, 0x10000}}, {50, 7, 0x10000}, -1, {{100, 0, 0x10000}, {50, 7, 0x10000}}},
        {"at an entry's start",
         {{100, 0, 0x10000}, {40, 9, 0x8000}},
         {50, 7, 0x10000},
         100,
         {{100, 0, 0x10000}, {50, 7, 0x10000}, {40, 9, 0x8000}}},
        {"at zero", {{100, 0, 0x10000}}, {50, 7, 0x10000}, 0, {{50, 7, 0x10000}, {100, 0, 0x10000}}},
        {"inside an entry",
         {{100, 0, 0x10000}, {40, 9, 0x8000}},
         {50, 7, 0x20000},
         130,
         {{100, 0, 0x10000}, {30, 9, 0x8000}, {50, 7, 0x20000}, {10, 9, 0x8000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CEditListAtom list(nullptr);
        // Inserting at the current total appends, which builds the starting list in the order
        // given.
        for (const E& e : c.existing) {
            const EditEntry entry{e[0], e[1], e[2]};
            ASSERT_EQ(list.InsertEdit(&entry, TimeValue(list.GetTotalDuration())), noErr);
        }
        const long oldTotal = list.GetTotalDuration();
        const EditEntry edit{c.edit[0], c.edit[1], c.edit[2]};
        ASSERT_EQ(list.InsertEdit(&edit, c.at), noErr);
        Bytes entries;
        for (const E& e : c.expected)
            entries = Cat({entries, U32(UInt32(e[0])), U32(UInt32(e[1])), U32(UInt32(e[2]))});
        // The 16 bytes are the atom header, the version word and the entry count.
        EXPECT_EQ(Serialise(list), Cat({U32(UInt32(16 + entries.size())), U32(FourCC("elst")), U32(0),
                                        U32(UInt32(c.expected.size())), entries}));
        // Inside the list the total grows by the new edit alone. Past the end it also grows by the
        // gap, as in the first case, where it goes from 0 to 150.
        if (c.at >= 0 && c.at <= oldTotal) {
            EXPECT_EQ(list.GetTotalDuration(), oldTotal + c.edit[0]);
        }
    }
}

TEST(MovieAtomWriter, EditListStopsBelowOneMegabyte)
{
    CEditListAtom list(nullptr);
    const EditEntry edit{1, 0, 0x10000};
    // 12 x (count + 2) may not pass 1 MB: at 87,380 entries the next edit is refused.
    for (int i = 0; i < 87380; ++i)
        ASSERT_EQ(list.InsertEdit(&edit, -1), noErr) << i;
    const Bytes before = Serialise(list);
    EXPECT_EQ(list.InsertEdit(&edit, -1), -50);
    EXPECT_EQ(list.count, 87380);
    EXPECT_EQ(Serialise(list), before);
    // A missing edit gets the same error as a full list.
    EXPECT_EQ(list.InsertEdit(nullptr, 0), -50);
}

// ---- references and data references

TEST(MovieAtomWriter, TrackReferenceRefusals)
{
    CTrackRefAtom tref(nullptr);
    const long ids[1] = {3};
    EXPECT_EQ(tref.AddReference(FourCC("chap"), 0, ids), -50);
    EXPECT_EQ(tref.AddReference(FourCC("chap"), -1, ids), -50);
    EXPECT_EQ(tref.AddReference(FourCC("chap"), 1, nullptr), -50);
    // With no references the atom has no size and writes nothing, not even a header, which is why
    // the golden trees without references show no 'tref'.
    EXPECT_EQ(tref.GetSize(), 0u);
    EXPECT_TRUE(Serialise(tref).empty());
}

TEST(MovieAtomWriter, DataReferencesAreIndexedAndCopied)
{
    CMovieAtom movie;
    CMediaAtom* media = movie.AddTrack(0, 0, 0)->NewMedia(FourCC("vide"), 600, nullptr, 0);
    CDataRefAtom* dref = media->mediaInfo->dataInfo->dataRefs;
    // Starts at a value no call here returns, so the zero below shows that a refused call resets
    // it.
    short index = 9;
    // Refused for having neither data nor type; a null handle with a type is accepted further
    // down.
    EXPECT_EQ(dref->AddDataRef(&index, nullptr, 0), -50);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(Serialise(*dref), Atom("dref", {U32(0), U32(0)}));

    Handle url = MakeHandle(Bytes{'f', 'i', 'l', 'e', 0});
    ASSERT_EQ(media->AddDataRef(&index, url, FourCC("url ")), noErr);
    EXPECT_EQ(index, 1);
    ASSERT_EQ(media->AddDataRef(&index, nullptr, FourCC("alis")), noErr);
    EXPECT_EQ(index, 2);
    // Released before the bytes are compared, so the reference data must come from the tree's own
    // copy.
    DisposeHandle(url);
    // A reference takes 12 bytes of size, type and version, plus its data: 12 + 5 = 17 for the
    // 'url ' and 12 for the empty 'alis'. The count before them is 2.
    EXPECT_EQ(Serialise(*dref), Atom("dref", {U32(0), U32(2), U32(17), U32(FourCC("url ")), U32(0),
                                              Bytes{'f', 'i', 'l', 'e', 0}, U32(12), U32(FourCC("alis")), U32(0)}));
    // The data handler follows the last reference added.
    EXPECT_EQ(media->mediaInfo->dataHandler->description.componentType, DataHandlerType);
    EXPECT_EQ(media->mediaInfo->dataHandler->description.componentSubType, FourCC("alis"));
    EXPECT_EQ(Serialise(*media->mediaInfo->dataHandler),
              Hdlr(DataHandlerType, FourCC("alis"), kAppl, "File Data Handler"));
}

TEST(MovieAtomWriter, MediaConstructorAddsItsDataReference)
{
    Handle ref = MakeHandle(Bytes{1, 2, 3});
    // The reference goes in through the constructor here, with no parent and no later AddDataRef
    // call, and must give the same layout: 12 + 3 = 15 bytes.
    CMediaAtom media(nullptr, FourCC("soun"), 44100, ref, FourCC("hndl"));
    DisposeHandle(ref);
    EXPECT_EQ(Serialise(*media.mediaInfo->dataInfo),
              Atom("dinf", {Atom("dref", {U32(0), U32(1), U32(15), U32(FourCC("hndl")), U32(0), Bytes{1, 2, 3}})}));
    EXPECT_EQ(media.GetTimeScale(), 44100);
    // A data reference alone adds no samples, so the media still lasts zero.
    EXPECT_EQ(media.GetDuration(), 0);
}

// ---- handlers

TEST(MovieAtomWriter, HandlerNamesFromInstalledComponents)
{
    const OSType fakeType = FourCC("fakT");
    struct Case {
        const char* label;
        size_t nameLength;
        bool named;
    };
    // A name of 127 characters is kept whole, while one of 130 is dropped altogether and not
    // shortened. The lengths between them are left open.
    const Case cases[] = {{"short name", 5, true}, {"127 characters", 127, true}, {"130 characters", 130, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name(c.nameLength, 'n');
        // The manufacturer and the two flag words differ from zero, so the comparison proves that
        // they are taken from the component found and not just defaulted.
        TFakeComponent fake(FakeComponentTable{
            {fakeType, FourCC("sub1"), FourCC("mfgr"), 0x11, 0x22}, name, {}, badComponentSelector, {}});
        ASSERT_NE(fake.Component(), nullptr);
        CHandlerAtom handler(nullptr);
        EXPECT_EQ(handler.SetHandler(fakeType, FourCC("sub1")), noErr);
        EXPECT_EQ(Serialise(handler), Atom("hdlr", {U32(0), U32(fakeType), U32(FourCC("sub1")), U32(FourCC("mfgr")),
                                                    U32(0x11), U32(0x22), Pascal(c.named ? name : "")}));
    }
    CHandlerAtom unset(nullptr);
    // A handler that was never set still writes a complete atom: zero fields and an empty name, 33
    // bytes.
    EXPECT_EQ(Serialise(unset), Hdlr(0, 0, 0, ""));
    EXPECT_EQ(unset.GetSize(), 33u);
    // Finding no component is not an error: the type and subtype are kept and the rest stays zero
    // and unnamed.
    EXPECT_EQ(unset.SetHandler(fakeType, FourCC("none")), noErr);
    EXPECT_EQ(Serialise(unset), Hdlr(fakeType, FourCC("none"), 0, ""));
}

TEST(MovieAtomWriter, NewMediaReplacesTheOldOne)
{
    CMovieAtom movie;
    CTrackAtom* track = movie.AddTrack(0, 0, 0);
    track->NewMedia(FourCC("vide"), 600, nullptr, 0);
    // The first media's pointer is not kept, since this call replaces that media in the track.
    CMediaAtom* second = track->NewMedia(FourCC("soun"), 8000, nullptr, 0);
    EXPECT_EQ(track->media, second);
    EXPECT_EQ(second->parent, track);
    // Sixteen bytes is the sound header; the video header of the replaced media would take 20.
    EXPECT_EQ(second->mediaInfo->header->GetSize(), 16u);
    // The 'trak' header, the 92-byte track header, a bare 'edts' and one media. A leftover of the
    // first media would make the size larger.
    EXPECT_EQ(track->GetSize(), 8 + 92 + 8 + second->GetSize());
}
