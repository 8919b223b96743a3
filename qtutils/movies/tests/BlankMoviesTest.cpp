// Blank movies from both builders read back at the atom level, the refusals, copies of open movies and
// movies saved with their dependencies.

#include "BlankMovieTestSupport.h"
#include "qtutils/movies/UQTUtilsBlankMovies.h"

#include "qtutils/chapters/UQTUtilsChapterImport.h"
#include "qtutils/movies/PatternDataRef.h"

#include "foundation/LException.h"
#include "foundation/TFSSpec.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sys/stat.h>

using namespace blank_test;

namespace {

// Opens the toolbox once before the first test runs, so the tests below call Movie Toolbox
// functions without entering it themselves.
class MoviesEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(EnterMovies(), noErr); }
};
// The initialiser registers the environment before main starts the tests. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kMovies = ::testing::AddGlobalTestEnvironment(new MoviesEnvironment);

// The fields stand in the order of the builders' arguments, and the tests fill them by position,
// so reordering them would silently change the cases wherever the types still convert.
struct Params {
    int width, height;
    double frameRate, duration;
    int sampleRate;
    short channels;
    int videoScale;
    bool use2vuy, floatAudio;
};

// The three wrappers hand the same parameters to the three entry points, so one case can be run
// through each and the results compared.
Handle AtomOf(const Params& p)
{
    return UQTUtils::MakeBlankMovieAtom(p.width, p.height, p.frameRate, p.duration, p.sampleRate, p.channels,
                                        p.videoScale, p.use2vuy, p.floatAudio);
}
Movie WithAtoms(const Params& p)
{
    return UQTUtils::MakeBlankMovieWithAtoms(p.width, p.height, p.frameRate, p.duration, p.sampleRate, p.channels,
                                             p.videoScale, p.use2vuy, p.floatAudio);
}
// With the defaults no data reference is passed for either track, and the builder supplies its own
// blue picture and silence.
Movie WithHandler(const Params& p, OSType vt = 0, Handle vr = nullptr, OSType at = 0, Handle ar = nullptr)
{
    return UQTUtils::MakeBlankMovieWithDataHandler(p.width, p.height, p.frameRate, p.duration, p.sampleRate, p.channels,
                                                   p.videoScale, p.use2vuy, p.floatAudio, vt, vr, at, ar);
}

// Serialises an open movie so that the atom walkers can read it. The caller disposes the handle,
// which comes back even when the toolbox reports an error, since the check is not fatal.
Handle Flatten(Movie m)
{
    Handle h = NewHandle(0);
    EXPECT_EQ(PutMovieIntoHandle(m, h), noErr);
    return h;
}

// The subtype follows 4 bytes of version and flags and 4 of component type, hence offset 8 in the
// body. A track without a handler atom gives 0, which matches no handler the tests look for.
OSType HandlerOf(const AtomView& trak)
{
    const AtomView hdlr = Path(trak, "mdia/hdlr");
    return hdlr ? LoadBE32(hdlr.Body() + 8) : 0;
}

// mkdtemp replaces the X characters in the string's own buffer, so the template becomes the
// folder's name. An empty result means failure and must be checked before paths are built on it.
std::string TempFolder()
{
    std::string tmpl = testing::TempDir() + "blankmovies.XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

}   // namespace

// ---- chunk layout of the written atom

struct ChunkCase {
    // Also the suffix of the generated test name, so it may hold only letters, digits and
    // underscores and must be unique.
    const char* name;
    Params params;
    // Picks the track under test, as one atom can carry both a picture and a sound track.
    OSType handler;
    // One row is expected for each chunk, even where neighbouring chunks hold equally many samples
    // and the format would allow a single row.
    std::vector<std::vector<UInt32>> stsc;   // {first chunk, samples per chunk, description}
    std::vector<UInt64> offsets;
    // Durations are in the media's own time scale: the video scale for pictures and the sample
    // rate for sound.
    UInt32 sampleSize, sampleCount, sampleDuration, mediaDuration;
    // The pattern and the total byte length that the track's single data reference must describe.
    PatternDataRef pattern;
    bool co64;
};

class BlankMovieChunks : public ::testing::TestWithParam<ChunkCase> {};

// Checks the written tables field by field, then reads the same track through ReadTrackSamples, so
// that tables which agree with the expected rows must also resolve to the right sample positions.
TEST_P(BlankMovieChunks, TablesAndPatternAsWritten)
{
    const ChunkCase& c = GetParam();
    Handle h = AtomOf(c.params);
    ASSERT_NE(h, nullptr);
    const AtomView moov = Moov(h);
    AtomView trak;
    for (const AtomView& t : Tracks(moov))
        if (HandlerOf(t) == c.handler)
            trak = t;
    ASSERT_TRUE(trak);
    const AtomView stbl = Path(trak, "mdia/minf/stbl");
    ASSERT_TRUE(stbl);
    EXPECT_EQ(Rows(Child(stbl, FourCC("stsc")), 3), c.stsc);
    EXPECT_EQ(ChunkOffsets(stbl), c.offsets);
    EXPECT_EQ(bool(Child(stbl, FourCC("co64"))), c.co64);
    const AtomView stsz = Child(stbl, FourCC("stsz"));
    ASSERT_TRUE(stsz);
    // After version and flags, 'stsz' holds the size shared by the samples at offset 4 and the
    // sample count at offset 8.
    EXPECT_EQ(LoadBE32(stsz.Body() + 4), c.sampleSize);
    EXPECT_EQ(LoadBE32(stsz.Body() + 8), c.sampleCount);
    // A row is {sample count, duration}; only the duration is compared, as the count is already
    // covered by 'stsz'.
    for (const auto& row : Rows(Child(stbl, FourCC("stts")), 2))
        EXPECT_EQ(row[1], c.sampleDuration);
    // In a version 0 'mdhd' the time scale is at body offset 12 and the duration at 16.
    EXPECT_EQ(LoadBE32(Path(trak, "mdia/mdhd").Body() + 16), c.mediaDuration);
    const std::vector<DataRefEntry> refs = DataRefs(Path(trak, "mdia/minf/dinf/dref"));
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].type, FourCC("PATN"));
    Bytes expected(16);
    // Write produces the 16 bytes as stored in the reference, so the comparison covers both
    // pattern and length.
    c.pattern.Write(expected.data());
    EXPECT_EQ(refs[0].bytes, expected);

    // The chapter layer's sample-table reader finds the same samples, back to back.
    std::vector<UQTUtils::TrackSampleRecord> samples;
    ASSERT_NE(UQTUtils::ReadTrackSamples(trak.start, c.handler, samples), nullptr);
    ASSERT_EQ(samples.size(), size_t(c.sampleCount));
    for (size_t i = 0; i < samples.size(); ++i) {
        // Offsets run on across chunk borders without a gap: in the first case sample 29 opens the
        // second chunk at 29 x 192 = 5568.
        ASSERT_EQ(samples[i].offset, SInt64(i) * c.sampleSize) << i;
        ASSERT_EQ(samples[i].size, SInt64(c.sampleSize)) << i;
    }
    DisposeHandle(h);
}

// In NtscAt30000 a frame is 8 x 6 x 4 = 192 bytes, one second gives 30 frames of 30000 / 29.97 =
// 1001 units, and the media lasts 30030; a chunk holds the 29 whole frames of a second, leaving
// one over. Stereo sound takes 4 bytes a frame, so 2.5 seconds split into chunks of 48000, 48000
// and 24000 samples. Float sound doubles that to 8 bytes. At half a frame a second a chunk still
// holds one frame, lasting 600 / 0.5 = 1200 units.
INSTANTIATE_TEST_SUITE_P(Writer, BlankMovieChunks,
                         ::testing::Values(ChunkCase{"NtscAt30000",
                                                     {8, 6, 29.97, 1.0, 8000, 1, 30000, false, false},
                                                     FourCC("vide"),
                                                     {{1, 29, 1}, {2, 1, 1}},
                                                     {0, 29 * 192},
                                                     192,
                                                     30,
                                                     1001,
                                                     30030,
                                                     {0x000000C0, 30 * 192},
                                                     false},
                                           ChunkCase{"StereoSixteenBitTwoAndAHalfSeconds",
                                                     {0, 0, 0, 2.5, 48000, 2, 600, false, false},
                                                     FourCC("soun"),
                                                     {{1, 48000, 1}, {2, 48000, 1}, {3, 24000, 1}},
                                                     {0, 192000, 384000},
                                                     4,
                                                     120000,
                                                     1,
                                                     120000,
                                                     {0, 480000},
                                                     false},
                                           ChunkCase{"FloatAudio",
                                                     {0, 0, 0, 1.0, 8000, 2, 600, false, true},
                                                     FourCC("soun"),
                                                     {{1, 8000, 1}},
                                                     {0},
                                                     8,
                                                     8000,
                                                     1,
                                                     8000,
                                                     {0, 64000},
                                                     false},
                                           ChunkCase{"HalfFramePerSecondGivesOneFrameChunks",
                                                     {4, 2, 0.5, 6.0, 8000, 1, 600, false, false},
                                                     FourCC("vide"),
                                                     {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}},
                                                     {0, 32, 64},
                                                     32,
                                                     3,
                                                     1200,
                                                     3600,
                                                     {0x000000C0, 96},
                                                     false}),
                         [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

// A '2vuy' frame takes 2 bytes a pixel, 1920 x 1080 x 2 = 4147200, and 250 frames come to
// 1036800000 bytes. That is below 2^32, so 32-bit chunk offsets suffice.
TEST(BlankMovies, HighDefinition2vuyStaysInStco)
{
    Handle h = AtomOf({1920, 1080, 25, 10, 48000, 2, 2500, true, false});
    ASSERT_NE(h, nullptr);
    const std::vector<AtomView> tracks = Tracks(Moov(h));
    ASSERT_EQ(tracks.size(), 2u);
    const AtomView stbl = Path(tracks[0], "mdia/minf/stbl");
    const std::vector<DataRefEntry> refs = DataRefs(Path(tracks[0], "mdia/minf/dinf/dref"));
    ASSERT_EQ(refs.size(), 1u);
    PatternDataRef ref;
    ASSERT_TRUE(PatternDataRef::Read(refs[0].bytes.data(), Size(refs[0].bytes.size()), &ref));
    EXPECT_EQ(ref.pattern, 0xD4227222u);
    EXPECT_EQ(ref.size, 1036800000);
    EXPECT_TRUE(Child(stbl, FourCC("stco")));
    EXPECT_FALSE(Child(stbl, FourCC("co64")));
    const std::vector<UInt64> offsets = ChunkOffsets(stbl);
    ASSERT_EQ(offsets.size(), 10u);
    // Ten chunks of one second each hold 25 frames, so the last starts after 9 x 25 frames, at
    // 933120000.
    EXPECT_EQ(offsets[9], UInt64(9) * 25 * 4147200);
    EXPECT_EQ(LoadBE32(Child(stbl, FourCC("stsz")).Body() + 4), 4147200u);
    // The image description: '2vuy', depth 24, data size of one frame.
    const AtomView stsd = Child(stbl, FourCC("stsd"));
    // Skips version, flags and the entry count to reach the image description. Within it the
    // offsets are 0 for its size, 4 for the codec type, 24 for temporal quality (0x400 is
    // lossless), 44 for the data size and 82 for the 16-bit depth.
    const UInt8* d = stsd.Body() + 8;
    EXPECT_EQ(LoadBE32(d), 86u);
    EXPECT_EQ(LoadBE32(d + 4), FourCC("2vuy"));
    EXPECT_EQ(LoadBE32(d + 44), 4147200u);
    EXPECT_EQ(d[82] << 8 | d[83], 24);
    EXPECT_EQ(LoadBE32(d + 24), 0x400u);
    DisposeHandle(h);
}

// A zero width, a zero height, and a frame rate of zero or below each drop the picture but not the
// movie: both builders must still return one sound track of the full length.
TEST(BlankMovies, NoVideoTrackWithoutSizeOrRate)
{
    const Params cases[] = {{0, 480, 25, 1, 48000, 2, 600, false, false},
                            {720, 0, 25, 1, 48000, 2, 600, false, false},
                            {720, 480, 0, 1, 48000, 2, 600, false, false},
                            {720, 480, -25, 1, 48000, 2, 600, false, false}};
    for (const Params& p : cases) {
        SCOPED_TRACE(testing::Message() << p.width << "x" << p.height << "@" << p.frameRate);
        for (Movie m : {WithAtoms(p), WithHandler(p)}) {
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(GetMovieTrackCount(m), 1);
            Media media = GetTrackMedia(GetMovieIndTrack(m, 1));
            OSType type = 0;
            GetMediaHandlerDescription(media, &type, nullptr, nullptr);
            EXPECT_EQ(type, FourCC("soun"));
            // One second at 48000 Hz; sound media counts each sample frame as a sample.
            EXPECT_EQ(GetMediaSampleCount(media), 48000);
            DisposeMovie(m);
        }
    }
}

// These parameters must yield null from the atom writer and from both builders alike, unlike a
// zero size or rate, which merely leaves out the video track.
TEST(BlankMovies, RefusedParametersGiveNoMovie)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Two cases turn on size: 1e9 seconds at 25 frames a second is 2.5e10 frames, past a 32-bit
    // count. A 30000 x 30000 frame at 4 bytes a pixel is 3.6e9 bytes and still fits in 32 bits,
    // but a one-second chunk of 25 does not.
    const Params cases[] = {
        {720, 480, 25, 1, 0, 2, 600, false, false},           // no sample rate
        {720, 480, 25, 1, -48000, 2, 600, false, false},      // negative sample rate
        {720, 480, nan, 1, 48000, 2, 600, false, false},      // frame rate not a number
        {720, 480, inf, 1, 48000, 2, 600, false, false},      // infinite frame rate
        {720, 480, 25, nan, 48000, 2, 600, false, false},     // duration not a number
        {0, 0, 0, inf, 48000, 2, 600, false, false},          // infinite duration
        {720, 480, 25, 1e9, 48000, 2, 600, false, false},     // more frames than the records count
        {0, 0, 0, 1, 48000, 0, 600, false, false},            // no channels
        {720, 480, 25, 1, 48000, 2, 0, false, false},         // video without a time scale
        {-720, 480, 25, 1, 48000, 2, 600, false, false},      // negative width
        {30000, 30000, 25, 1, 48000, 2, 600, false, false},   // a chunk beyond 32 bits of bytes
    };
    for (const Params& p : cases) {
        SCOPED_TRACE(testing::Message() << p.width << " " << p.frameRate << " " << p.duration << " " << p.sampleRate
                                        << " " << p.channels << " " << p.videoScale);
        EXPECT_EQ(AtomOf(p), nullptr);
        EXPECT_EQ(WithAtoms(p), nullptr);
        EXPECT_EQ(WithHandler(p), nullptr);
    }
}

// ---- the two builders

TEST(BlankMovies, BothBuildersMakeTheSameTracks)
{
    // Between them the cases cover a fractional frame rate, the '2vuy' layout with mono sound, and
    // float sound without a picture.
    const Params cases[] = {{64, 48, 29.97, 2.0, 48000, 2, 30000, false, false},
                            {64, 48, 25, 1.0, 44100, 1, 600, true, false},
                            {0, 0, 0, 1.5, 32000, 2, 600, false, true}};
    for (const Params& p : cases) {
        SCOPED_TRACE(testing::Message() << p.frameRate << " " << p.sampleRate << (p.floatAudio ? " float" : ""));
        Movie a = WithAtoms(p), b = WithHandler(p);
        ASSERT_TRUE(a && b);
        Handle ha = Flatten(a), hb = Flatten(b);
        const std::vector<AtomView> ta = Tracks(Moov(ha)), tb = Tracks(Moov(hb));
        ASSERT_EQ(ta.size(), tb.size());
        // A case with a width has a picture and a sound track, the last one sound only.
        ASSERT_EQ(ta.size(), p.width ? 2u : 1u);
        for (size_t i = 0; i < ta.size(); ++i) {
            SCOPED_TRACE(i);
            const OSType handler = HandlerOf(ta[i]);
            EXPECT_EQ(handler, HandlerOf(tb[i]));
            const AtomView mdhdA = Path(ta[i], "mdia/mdhd"), mdhdB = Path(tb[i], "mdia/mdhd");
            EXPECT_EQ(LoadBE32(mdhdA.Body() + 12), LoadBE32(mdhdB.Body() + 12));   // time scale
            EXPECT_EQ(LoadBE32(mdhdA.Body() + 16), LoadBE32(mdhdB.Body() + 16));   // duration
            // The references can be equal although the sound formats differ in byte order, because
            // silence is the same bytes either way round.
            EXPECT_EQ(DataRefs(Path(ta[i], "mdia/minf/dinf/dref")), DataRefs(Path(tb[i], "mdia/minf/dinf/dref")));
            const AtomView sa = Path(ta[i], "mdia/minf/stbl/stsd"), sb = Path(tb[i], "mdia/minf/stbl/stsd");
            ASSERT_TRUE(sa && sb);
            // Copies the sample descriptions without the 8 bytes of version, flags and count, so a
            // description's format code lies at offset 4.
            Bytes da(sa.Body() + 8, sa.start + sa.size), db(sb.Body() + 8, sb.start + sb.size);
            if (handler == FourCC("soun") && !p.floatAudio) {
                // Format flags 14 (big-endian) against 12 (little-endian): only the format differs.
                ASSERT_GE(da.size(), 8u);
                EXPECT_EQ(LoadBE32(&da[4]), FourCC("twos"));
                EXPECT_EQ(LoadBE32(&db[4]), FourCC("sowt"));
                // Blanks the one field allowed to differ, so the comparison below still covers
                // everything else in the description.
                std::fill(da.begin() + 4, da.begin() + 8, 0);
                std::fill(db.begin() + 4, db.begin() + 8, 0);
            }
            EXPECT_EQ(da, db);
            std::vector<UQTUtils::TrackSampleRecord> ra, rb;
            ASSERT_NE(UQTUtils::ReadTrackSamples(ta[i].start, handler, ra), nullptr);
            ASSERT_NE(UQTUtils::ReadTrackSamples(tb[i].start, handler, rb), nullptr);
            ASSERT_EQ(ra.size(), rb.size());
            ASSERT_FALSE(ra.empty());
            // Samples are compared by resolved position, size and time rather than by raw tables,
            // which is what a reader of the movie depends on.
            for (size_t k = 0; k < ra.size(); ++k) {
                ASSERT_EQ(ra[k].offset, rb[k].offset) << k;
                ASSERT_EQ(ra[k].size, rb[k].size) << k;
                ASSERT_EQ(ra[k].decodeTime, rb[k].decodeTime) << k;
            }
        }
        EXPECT_EQ(GetMovieDuration(a), GetMovieDuration(b));
        // The movie's own scale stays 600 even in the first case, whose video media runs at 30000.
        EXPECT_EQ(GetMovieTimeScale(a), 600);
        DisposeHandle(ha);
        DisposeHandle(hb);
        DisposeMovie(a);
        DisposeMovie(b);
    }
}

// A caller's reference is used only when its type and handle come together; either one alone gives
// the built-in blue or silence.
TEST(BlankMovies, DataHandlerBuilderTakesTheCallersReferences)
{
    const Params p{16, 8, 10, 1.0, 8000, 1, 600, false, false};
    Handle audio = PatternDataRef{0x01020304, 16000}.NewHandle();
    // Ten 16 x 8 frames at 4 bytes a pixel are 5120 bytes; the mono 16-bit sound above needs 8000
    // x 2 = 16000.
    Handle video = PatternDataRef{0x00FF0000, 16 * 8 * 4 * 10}.NewHandle();
    // Copied before any builder sees the handles, so that the check after the loop can tell
    // whether the audio one was altered.
    const Bytes audioBytes(reinterpret_cast<UInt8*>(*audio), reinterpret_cast<UInt8*>(*audio) + 16);
    const Bytes videoBytes(reinterpret_cast<UInt8*>(*video), reinterpret_cast<UInt8*>(*video) + 16);
    struct Case {
        const char* name;
        OSType vt;
        Handle vr;
        OSType at;
        Handle ar;
        Bytes videoRef, audioRef;
    };
    // The references expected when the builder falls back: the same lengths, but with the default
    // patterns.
    Bytes silent(16), blue(16);
    PatternDataRef{0, 16000}.Write(silent.data());
    PatternDataRef{0x000000C0, 16 * 8 * 4 * 10}.Write(blue.data());
    const Case cases[] = {
        {"both the caller's", FourCC("PATN"), video, FourCC("PATN"), audio, videoBytes, audioBytes},
        {"audio type without a handle", 0, nullptr, FourCC("PATN"), nullptr, blue, silent},
        {"handle without a type", 0, video, 0, audio, blue, silent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Movie m = WithHandler(p, c.vt, c.vr, c.at, c.ar);
        ASSERT_NE(m, nullptr);
        Handle flat = Flatten(m);
        const std::vector<AtomView> tracks = Tracks(Moov(flat));
        ASSERT_EQ(tracks.size(), 2u);
        const std::vector<DataRefEntry> v = DataRefs(Path(tracks[0], "mdia/minf/dinf/dref"));
        const std::vector<DataRefEntry> a = DataRefs(Path(tracks[1], "mdia/minf/dinf/dref"));
        ASSERT_FALSE(v.empty());
        ASSERT_FALSE(a.empty());
        // The picture track comes first and the sound track second. The last reference is read, so
        // the check also holds for a list with more than one entry.
        EXPECT_EQ(v.back().bytes, c.videoRef);
        EXPECT_EQ(a.back().bytes, c.audioRef);
        DisposeHandle(flat);
        DisposeMovie(m);
    }
    // The caller's handles are left as they were.
    EXPECT_EQ(Bytes(reinterpret_cast<UInt8*>(*audio), reinterpret_cast<UInt8*>(*audio) + 16), audioBytes);
    // The size is checked as well, since a resized handle could still begin with the same 16
    // bytes.
    EXPECT_EQ(GetHandleSize(audio), 16);
    DisposeHandle(audio);
    DisposeHandle(video);
}

// ---- copies

namespace {

// A movie with an 'mp4v' track whose 'esds' names MPEG-2 video (object type 0x61), which the reader
// refuses to reopen.
Movie MakeUnreopenableMovie(TimeScale scale, Handle defaultRef)
{
    // The scale and the default data reference are set so that a test can see whether a copy
    // carries them over.
    Movie m = NewMovie(0);
    SetMovieTimeScale(m, scale);
    if (defaultRef)
        SetMovieDefaultDataRef(m, defaultRef, FourCC("PATN"));
    // Track dimensions are 16.16 fixed-point numbers, hence the shifts.
    Track t = NewMovieTrack(m, 64 << 16, 48 << 16, 0);
    Handle ref = PatternDataRef{0, 1000}.NewHandle();
    Media media = NewTrackMedia(t, FourCC("vide"), 600, ref, FourCC("PATN"));
    DisposeHandle(ref);
    const UInt8 esds[] = {0, 0, 0, 0x1B, 'e',  's',  'd',  's', 0, 0, 0, 0, 0x03, 0x0D,
                          0, 1, 0, 0x04, 0x08, 0x61, 0x10, 0,   0, 0, 0, 0, 0,    0};
    // The 'esds' atom follows the fixed part of the image description directly, so both the
    // allocation and idSize must cover the two together.
    Handle desc = NewHandleClear(Size(sizeof(ImageDescription) + sizeof esds));
    auto* d = reinterpret_cast<ImageDescription*>(*desc);
    d->idSize = SInt32(sizeof(ImageDescription) + sizeof esds);
    d->cType = FourCC("mp4v");
    d->dataRefIndex = 1;
    d->width = 64;
    d->height = 48;
    d->depth = 24;
    d->clutID = -1;
    std::memcpy(*desc + sizeof(ImageDescription), esds, sizeof esds);
    // Ten samples of 100 bytes fill the 1000-byte reference, and 10 x 60 units make one second at
    // the media's scale of 600.
    EXPECT_EQ(
        AddMediaSampleReference(media, 0, 100, 60, reinterpret_cast<SampleDescriptionHandle>(desc), 10, 0, nullptr),
        noErr);
    DisposeHandle(desc);
    // Adding samples changes only the media. Without this edit the track would stay empty and the
    // movie would have no duration for a segment copy to take.
    EXPECT_EQ(InsertMediaIntoTrack(t, 0, 0, GetMediaDuration(media), 0x10000), noErr);
    return m;
}

}   // namespace

// Status -50 is the toolbox's parameter error.
TEST(DuplicateMovie, NullArgumentsAreRefused)
{
    Movie m = WithAtoms({0, 0, 0, 1, 8000, 1, 600, false, false});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(UQTUtils::DuplicateMovie(m, nullptr), -50);
    // Starts as a non-null value, so that finding null afterwards proves the call cleared the
    // output even though it refused the source.
    Movie copy = reinterpret_cast<Movie>(1);
    EXPECT_EQ(UQTUtils::DuplicateMovie(nullptr, &copy), -50);
    EXPECT_EQ(copy, nullptr);
    DisposeMovie(m);
}

// This movie can be reopened from its flattened form, so the status must be noErr and the copy
// must match in tracks, duration, active state, graphics port and flattened size.
TEST(DuplicateMovie, FlattenedCopyIsIndependent)
{
    Movie source = WithAtoms({32, 16, 25, 2, 8000, 2, 600, false, false});
    ASSERT_NE(source, nullptr);
    SetMovieActive(source, true);
    Movie copy = nullptr;
    ASSERT_EQ(UQTUtils::DuplicateMovie(source, &copy), noErr);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, source);
    EXPECT_EQ(GetMovieTrackCount(copy), 2);
    EXPECT_EQ(GetMovieDuration(copy), GetMovieDuration(source));
    EXPECT_TRUE(GetMovieActive(copy));
    CGrafPtr portA = nullptr, portB = nullptr;
    GetMovieGWorld(source, &portA, nullptr);
    GetMovieGWorld(copy, &portB, nullptr);
    EXPECT_EQ(portA, portB);
    Handle a = Flatten(source), b = Flatten(copy);
    EXPECT_EQ(GetHandleSize(a), GetHandleSize(b));
    DisposeHandle(a);
    DisposeHandle(b);
    DisposeMovie(source);
    // The copy outlives its source.
    EXPECT_EQ(GetMediaSampleCount(GetTrackMedia(GetMovieIndTrack(copy, 1))), 50);
    DisposeMovie(copy);
}

// When the flattened movie cannot be reopened, DuplicateMovie must still return a movie built by
// inserting the source's segment, with the time scale and default data reference carried over.
TEST(DuplicateMovie, UnreopenableMovieIsCopiedBySegments)
{
    Handle defaultRef = PatternDataRef{0xABCDEF01, 77}.NewHandle();
    // A scale of 2997 differs from the 600 that the builders' movies have, so a copy that did not
    // take the source's scale would show.
    Movie source = MakeUnreopenableMovie(2997, defaultRef);
    ASSERT_NE(source, nullptr);
    {
        // The first way's reopen is what fails.
        Handle flat = Flatten(source);
        Movie reopened = nullptr;
        EXPECT_NE(NewMovieFromHandle(&reopened, flat, 0x0804, nullptr), noErr);
        DisposeHandle(flat);
    }
    // The status that comes with the copy is the segment insertion's.
    Movie probe = NewMovie(0);
    // Repeats the insertion on an empty movie to learn which status this toolbox gives, instead of
    // assuming that it succeeds.
    const OSStatus inserted = InsertMovieSegment(source, probe, 0, GetMovieDuration(source), 0);
    DisposeMovie(probe);
    Movie copy = nullptr;
    const OSStatus status = UQTUtils::DuplicateMovie(source, &copy);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(status, inserted);
    EXPECT_EQ(GetMovieTimeScale(copy), 2997);
    Handle ref = nullptr;
    OSType type = 0;
    ASSERT_EQ(GetMovieDefaultDataRef(copy, &ref, &type), noErr);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(type, FourCC("PATN"));
    EXPECT_EQ(GetHandleSize(ref), 16);
    EXPECT_EQ(std::memcmp(*ref, *defaultRef, 16), 0);
    // The handle received from the getter belongs to the test and is separate from defaultRef,
    // which is disposed below.
    DisposeHandle(ref);
    // A copy is returned even if the insertion reports an error, but its contents can be held to
    // the source only when it succeeded.
    if (status == noErr) {
        EXPECT_EQ(GetMovieTrackCount(copy), 1);
        EXPECT_EQ(GetMovieDuration(copy), GetMovieDuration(source));
    }
    DisposeHandle(defaultRef);
    DisposeMovie(copy);
    DisposeMovie(source);
}

// ---- saving

TEST(SaveMovieWithDependencies, ReplacesOrCreatesTheFile)
{
    const std::string dir = TempFolder();
    ASSERT_FALSE(dir.empty());
    Movie m = WithAtoms({16, 8, 10, 1, 8000, 1, 600, false, false});
    ASSERT_NE(m, nullptr);
    const std::string existing = dir + "/existing.mov", missing = dir + "/missing.mov";
    {
        std::ofstream out(existing, std::ios::binary);
        // Much longer than the movie to be saved, so old bytes left behind would show in the size
        // checks below.
        out << std::string(100000, 'x');
    }
    for (const std::string& path : {existing, missing}) {
        SCOPED_TRACE(path);
        const TFSSpec file(path.c_str());
        EXPECT_EQ(UQTUtils::SaveMovieWithDependencies(m, file), noErr);
        std::ifstream in(path, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
        ASSERT_GE(bytes.size(), 8u);
        EXPECT_LT(bytes.size(), 100000u);
        EXPECT_EQ(LoadBE32(&bytes[4]), FourCC("moov"));
        // The movie atom must span the file exactly, which rules out both a media atom beside it
        // and a leftover tail of the old contents.
        EXPECT_EQ(LoadBE32(&bytes[0]), bytes.size());
        Movie back = nullptr;
        const FSRef ref = file.MakeFSRef();
        AliasHandle alias = nullptr;
        ASSERT_EQ(FSNewAliasMinimal(&ref, &alias), noErr);
        // Reopens the saved file through an alias, as another program would, and compares it with
        // the movie still open.
        ASSERT_EQ(NewMovieFromDataRef(&back, 0, nullptr, reinterpret_cast<Handle>(alias), FourCC("alis")), noErr);
        DisposeHandle(reinterpret_cast<Handle>(alias));
        EXPECT_EQ(GetMovieTrackCount(back), 2);
        EXPECT_EQ(GetMovieDuration(back), GetMovieDuration(m));
        DisposeMovie(back);
    }
    // Type and creator are checked on the file the save had to create, not on the one that already
    // existed.
    const TFSSpec created(missing.c_str());
    EXPECT_EQ(created.GetFileType(), FourCC("MooV"));
    EXPECT_EQ(created.GetFileCreator(), FourCC("TVOD"));

    // Code -43 is the file-not-found error. A missing folder must arrive as an exception, not as a
    // returned status, so a call that returns normally is recorded as a failure.
    try {
        UQTUtils::SaveMovieWithDependencies(m, TFSSpec((dir + "/no/such/folder/x.mov").c_str()));
        ADD_FAILURE() << "a file in a missing folder was saved";
    } catch (const LException& e) {
        EXPECT_EQ(e.GetCode(), -43);
    }
    DisposeMovie(m);
    std::system(("rm -rf '" + dir + "'").c_str());
}
