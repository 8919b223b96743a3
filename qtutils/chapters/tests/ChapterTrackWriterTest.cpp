// The writer-built caption and chapter tracks against the scratch-movie builders: the same samples, media
// and header fields, and a self-contained 'url ' entry.

#include "qtutils/chapters/UQTUtilsChapterTrackWriter.h"

#include "qtutils/chapters/UQTUtilsChapterImport.h"
#include "qtutils/chapters/UQTUtilsChapterTracks.h"
#include "qtutils/chapters/tests/ChapterTestMovies.h"

#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

using namespace chapters_test;

namespace {

using Block = std::unique_ptr<UInt8, decltype(&std::free)>;
using Builder = UInt8* (*)(const std::vector<UQTUtils::SampleReference>&, int, int, TimeScale, TimeScale, SInt32,
                           SInt32&);

// Starts QuickTime once for the whole program, before the first test runs.
class MoviesEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(EnterMovies(), noErr); }
};
// The initializer registers the environment during static initialization, ahead of the test run.
// GoogleTest owns the object from then on, so it must not be deleted here.
const auto* const kMovies = ::testing::AddGlobalTestEnvironment(new MoviesEnvironment);

// The offset of a descendant of the 'trak' by a path of types; -1 when missing.
SInt32 Find(const Bytes& trak, std::initializer_list<OSType> path)
{
    // The search starts behind the 8-byte header of the 'trak' itself, so the path names its
    // children first and leaves 'trak' out.
    SInt32 at = 8, end = SInt32(trak.size()), found = -1;
    for (OSType type : path) {
        found = -1;
        while (at + 8 <= end) {
            const SInt32 size = SInt32(LoadBE32(&trak[size_t(at)]));
            // A size below 8 can't cover its own header, and 0 would keep the loop in place for
            // good. An atom that runs past its parent also ends the search as missing.
            if (size < 8 || at + size > end)
                return -1;
            if (LoadBE32(&trak[size_t(at) + 4]) == type) {
                found = at;
                break;
            }
            at += size;
        }
        if (found < 0)
            return -1;
        // The next type is looked for only inside the atom just found, so an atom of the same type
        // elsewhere in the track can't match.
        end = found + SInt32(LoadBE32(&trak[size_t(found)]));
        // 'stsd' and 'dref' hold version and flags and an entry count, 4 bytes each, before their
        // entries, so those start at 8 + 8 = 16. In the other atoms on these paths children follow
        // the 8-byte header.
        at = found + (type == FourCC("stsd") || type == FourCC("dref") ? 16 : 8);
    }
    return found;
}

// The atom is empty when the builder returned null, which the test checks before it reads any
// offset.
struct BuiltTrack {
    Bytes trak;
    std::vector<UQTUtils::TrackSampleRecord> samples;
};

BuiltTrack Build(Builder builder, OSType handler, const std::vector<UQTUtils::SampleReference>& refs, int width,
                 int height)
{
    SInt32 length = -1;
    // Movie scale 600, media scale 2997 and track ID 7 are the same for both builders; the test
    // looks for 2997 and 7 in the result.
    Block block(builder(refs, width, height, 600, 2997, 7, length), &std::free);
    BuiltTrack t;
    if (!block)
        return t;
    t.trak.assign(block.get(), block.get() + length);
    // The spare bytes behind the atom are zero.
    for (int i = 0; i < 4096; ++i)
        EXPECT_EQ(block.get()[length + i], 0) << i;
    // The result is not looked at here; a track that can't be read shows up in the caller's sample
    // counts.
    UQTUtils::ReadTrackSamples(t.trak.data(), handler, t.samples);
    return t;
}

}   // namespace

TEST(ChapterTrackWriter, SameTracksAsTheScratchMovieBuilders)
{
    std::vector<UQTUtils::SampleReference> captionRefs, chapterRefs;
    SInt32 length = 0;
    ClosedCaptionSample first, second;
    first.time = 0;
    first.bytes = {0x94, 0x20, 0x94, 0x20};
    second.time = 180000;
    second.duration = 90000;
    second.bytes = {0x94, 0x2C};
    // No file stands behind the base offsets 5000 and 1 << 20. The builders only record them, and
    // the comparison reads them back from the sample tables.
    Block captions(UQTUtils::MakeCaptionSampleData({first, second}, 5000, 2997, captionRefs, length), &std::free);
    ASSERT_NE(captions, nullptr);
    ChapterMarkersSample a, b, c;
    a.start = 0;
    a.title = TCFString("One");
    b.start = 90000;
    b.title = TCFString("Two");
    c.start = 225000;
    c.duration = 45000;
    c.title = TCFString("Three");
    Block chapters(UQTUtils::MakeChapterSampleData({a, b, c}, 1 << 20, 2997, chapterRefs, length), &std::free);
    ASSERT_NE(chapters, nullptr);

    // Both builders of a pair share one signature, so a single loop can feed them the same
    // references and compare the results.
    struct Case {
        const char* name;
        Builder writer, scratch;
        OSType handler, format;
        const std::vector<UQTUtils::SampleReference>* refs;
        int width, height;
        UInt32 flags;
    };
    // The chapter flags 0xE are 0xF without the lowest bit, which marks a track as enabled. The
    // caption track stays enabled.
    const Case cases[] = {
        {"captions", UQTUtils::MakeCaptionTrackAtomWithWriter, UQTUtils::MakeCaptionTrackAtom, FourCC("clcp"),
         FourCC("c608"), &captionRefs, 720, 480, 0xF},
        {"chapters", UQTUtils::MakeChapterTrackAtomWithWriter, UQTUtils::MakeChapterTrackAtom, FourCC("text"),
         FourCC("text"), &chapterRefs, 0, 0, 0xE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const BuiltTrack w = Build(k.writer, k.handler, *k.refs, k.width, k.height);
        const BuiltTrack s = Build(k.scratch, k.handler, *k.refs, k.width, k.height);
        ASSERT_FALSE(w.trak.empty());
        ASSERT_FALSE(s.trak.empty());
        // Each reference made above stands for one sample, so the track must list as many samples
        // as there are references.
        ASSERT_EQ(w.samples.size(), k.refs->size());
        ASSERT_EQ(w.samples.size(), s.samples.size());
        for (size_t i = 0; i < w.samples.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(w.samples[i].offset, s.samples[i].offset);
            EXPECT_EQ(w.samples[i].size, s.samples[i].size);
            EXPECT_EQ(w.samples[i].format, k.format);
            EXPECT_EQ(w.samples[i].format, s.samples[i].format);
            EXPECT_EQ(w.samples[i].decodeTime, s.samples[i].decodeTime);
            EXPECT_EQ(w.samples[i].displayTime, s.samples[i].displayTime);
        }
        // Header fields: flags, track ID, duration in the movie scale, size; media time scale and duration.
        const SInt32 wt = Find(w.trak, {FourCC("tkhd")}), st = Find(s.trak, {FourCC("tkhd")});
        // Offsets count from the start of a version 0 'tkhd', header included: 8 version and
        // flags, 20 track ID, 28 duration, 84 width, 88 height. The dates at 12 and 16 are not
        // compared.
        for (int field : {8, 20, 28, 84, 88}) {
            SCOPED_TRACE(field);
            EXPECT_EQ(LoadBE32(&w.trak[size_t(wt + field)]), LoadBE32(&s.trak[size_t(st + field)]));
        }
        // Agreement between the builders would also hold if both were wrong, so flags and ID are
        // checked against fixed values too.
        EXPECT_EQ(LoadBE32(&w.trak[size_t(wt + 8)]), k.flags);
        EXPECT_EQ(LoadBE32(&w.trak[size_t(wt + 20)]), 7u);
        const SInt32 wm = Find(w.trak, {FourCC("mdia"), FourCC("mdhd")}),
                     sm = Find(s.trak, {FourCC("mdia"), FourCC("mdhd")});
        EXPECT_EQ(LoadBE32(&w.trak[size_t(wm + 20)]), 2997u);
        // In 'mdhd' the duration follows the time scale: 20 holds the scale, 24 the length in that
        // scale.
        EXPECT_EQ(LoadBE32(&w.trak[size_t(wm + 24)]), LoadBE32(&s.trak[size_t(sm + 24)]));
        const SInt32 wh = Find(w.trak, {FourCC("mdia"), FourCC("hdlr")});
        // The handler subtype comes after the 8-byte header, version and flags, and the component
        // type: 8 + 4 + 4 = 16.
        EXPECT_EQ(LoadBE32(&w.trak[size_t(wh + 16)]), k.handler);
        // The description bytes are the same.
        const SInt32 wd = Find(w.trak, {FourCC("mdia"), FourCC("minf"), FourCC("stbl"), FourCC("stsd"), k.format});
        const SInt32 sd = Find(s.trak, {FourCC("mdia"), FourCC("minf"), FourCC("stbl"), FourCC("stsd"), k.format});
        // Find gives -1 for a missing entry, which must not be used as an index below.
        ASSERT_GT(wd, 0);
        ASSERT_GT(sd, 0);
        const UInt32 size = LoadBE32(&w.trak[size_t(wd)]);
        // Each range takes its length from its own entry, so descriptions of different sizes come
        // out unequal.
        EXPECT_EQ(Bytes(&w.trak[size_t(wd)], &w.trak[size_t(wd)] + size),
                  Bytes(&s.trak[size_t(sd)], &s.trak[size_t(sd)] + LoadBE32(&s.trak[size_t(sd)])));
        // One self-contained 'url ' entry with no bytes: the file that holds the movie.
        const SInt32 dref = Find(w.trak, {FourCC("mdia"), FourCC("minf"), FourCC("dinf"), FourCC("dref")});
        ASSERT_GT(dref, 0);
        // The 28 bytes are the 8-byte header, version and flags, the entry count and one 12-byte
        // entry: 8 + 4 + 4 + 12. The final 1 is the entry's self-contained flag.
        EXPECT_EQ(Bytes(&w.trak[size_t(dref)], &w.trak[size_t(dref)] + 28),
                  Cat({U32(28), U32(FourCC("dref")), U32(0), U32(1), U32(12), U32(FourCC("url ")), U32(1)}));
    }
}

TEST(ChapterTrackWriter, RefusalsGiveNoAtom)
{
    // A reference with plausible values, so that each case below is refused for the one thing it
    // spoils.
    UQTUtils::SampleReference ref{};
    ref.dataSize = 10;
    ref.durationPerSample = 100;
    ref.numberOfSamples = 1;
    const std::vector<UQTUtils::SampleReference> one{ref};
    UQTUtils::SampleReference empty = ref;
    empty.numberOfSamples = 0;
    struct Case {
        const char* name;
        std::vector<UQTUtils::SampleReference> refs;
        TimeScale movieScale, mediaScale;
    };
    // In the last case the bad reference follows a good one, so a check of the first reference
    // alone would not be enough.
    const Case cases[] = {{"no references", {}, 600, 2997},
                          {"movie scale 0", one, 0, 2997},
                          {"media scale 0", one, 600, 0},
                          {"a reference of no samples", {ref, empty}, 600, 2997}};
    for (Builder builder : {UQTUtils::MakeCaptionTrackAtomWithWriter, UQTUtils::MakeChapterTrackAtomWithWriter})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Starts at 5 so that the 0 expected below shows the builder clearing the length
            // itself on refusal.
            SInt32 length = 5;
            EXPECT_EQ(builder(c.refs, 0, 0, c.movieScale, c.mediaScale, 3, length), nullptr);
            EXPECT_EQ(length, 0);
        }
}
