// Movie files against third-party readers: ffmpeg-made fixtures opened here and compared with ffprobe
// sample by sample, handles and flattened files read back by ffprobe, ffmpeg, mediainfo and AtomicParsley,
// and reference movies that ffmpeg follows to their source.

#include "../private/MovieFile.h"
#include "../private/MovieTesting.h"

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<UInt8>;

// Only the two programs that no file test can do without; AtomicParsley and mediainfo are looked
// up where they are used, and their checks drop out when absent.
bool HaveTools() { return HaveProgram("ffmpeg") && HaveProgram("ffprobe"); }

// Copies the bytes, so the result outlives the handle, which stays the caller's to dispose.
Bytes FromHandle(Handle h)
{
    const UInt8* p = reinterpret_cast<const UInt8*>(*h);
    return Bytes(p, p + GetHandleSize(h));
}

// Empty input still creates or truncates the file, which the tests use to give AliasOf something
// to point at. A failed ASSERT leaves only this helper, not the calling test.
void WriteFile(const std::string& path, const Bytes& b)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!b.empty())
        std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// The file must already exist, because an FSRef can only be made for an existing item. The caller
// owns the returned handle.
Handle AliasOf(const std::string& path)
{
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    AliasHandle alias = nullptr;
    EXPECT_EQ(FSNewAlias(nullptr, &ref, &alias), noErr);
    return reinterpret_cast<Handle>(alias);
}

// The alias is needed only for the call and goes right after it. On failure the result may be
// null, which the callers assert against before using the movie.
Movie Open(const std::string& path)
{
    Handle alias = AliasOf(path);
    Movie m = nullptr;
    EXPECT_EQ(NewMovieFromDataRef(&m, 0, nullptr, alias, FourCC("alis")), noErr) << path;
    DisposeHandle(alias);
    return m;
}

// Gives the movie atom alone: the samples are not in it, only references to the files that hold
// them. The tests use it both to compare two movies and to write reference files.
Bytes Handled(Movie m)
{
    Handle h = NewHandle(0);
    EXPECT_EQ(PutMovieIntoHandle(m, h), noErr);
    Bytes b = FromHandle(h);
    DisposeHandle(h);
    return b;
}

// Takes the high byte first, so the text comes out in reading order on any host, as ffprobe prints
// its tags.
std::string FourCCText(OSType t)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(char(t >> shift));
    return s;
}

// The fields mirror what ffprobe reports for a packet: size, pos, dts and the key flag. The time
// is therefore a decode time in the media's scale, not a display time.
struct OurSample {
    UInt32 size;
    SInt64 offset;
    TimeValue64 time;
    bool sync;
};

// Every sample of a media in decode order with its file offset.
std::vector<OurSample> SamplesOf(Media md)
{
    std::vector<OurSample> out;
    // Two sources are walked in step: the chunk table supplies file offsets, GetMediaSample2
    // supplies sizes, times and flags. They match up only because both run in decode order.
    const auto chunks = QTMediaChunks(md);
    // Carried across chunk borders and never reset, since decode time runs through the whole
    // media.
    TimeValue64 t = 0;
    for (const ChunkRecord& c : chunks) {
        // Samples in a chunk lie end to end, so each offset is the chunk's start plus the sizes
        // before it: a chunk at 1000 with samples of 300 and 200 bytes gives 1000 and 1300.
        SInt64 at = c.dataOffset;
        for (SInt64 k = 0; k < c.sampleCount; ++k) {
            ByteCount size = 0;
            TimeValue64 time = 0, duration = 0;
            MediaSampleFlags flags = 0;
            // A null buffer of size 0 asks for the sample's facts without its data, and the limit
            // of 1 keeps the call from returning several samples as one.
            EXPECT_EQ(GetMediaSample2(md, nullptr, 0, &size, t, &time, &duration, nullptr, nullptr, nullptr, 1, nullptr,
                                      &flags),
                      noErr);
            out.push_back({UInt32(size), at, time, !(flags & mediaSampleNotSync)});
            at += SInt64(size);
            // The end of this sample is the decode time of the next, which is where the following
            // lookup starts.
            t = time + duration;
        }
    }
    return out;
}

// The table entry for chapters.mov has empty arguments, because FixturePath builds that command
// itself.
struct Fixture {
    const char* name;   // file name in the fixture folder
    const char* args;   // ffmpeg input and codec arguments
};

// Ends in a space, since more arguments are appended straight behind it.
const char* kVideo = "-f lavfi -i testsrc2=size=160x120:rate=25 ";

// Returns an empty string when ffmpeg could not make the file, so callers must check the path
// before opening it.
std::string FixturePath(const Fixture& f)
{
    const std::string path = FixtureFolder() + "/" + f.name;
    // Chapters need a second ffmpeg input, a metadata text, that the plain argument string cannot
    // carry. Input 0 is the picture and input 1 the metadata, which is why -map_chapters names 1.
    // The two chapters, 0 to 800 ms and 800 to 2000 ms, fill the 2 seconds and are the two entries
    // the parse test expects.
    if (std::string(f.name) == "chapters.mov") {
        const std::string meta = FixtureFolder() + "/chapters.txt";
        FILE* m = std::fopen(meta.c_str(), "w");
        std::fputs(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=800\ntitle=Intro\n"
                   "[CHAPTER]\nTIMEBASE=1/1000\nSTART=800\nEND=2000\ntitle=Main\n",
                   m);
        std::fclose(m);
        return MakeFixture(path, std::string(kVideo) + "-i " + ShellQuote(meta) +
                                     " -t 2 -map 0 -map_chapters 1 -c:v mjpeg -q:v 8")
                   ? path
                   : std::string();
    }
    return MakeFixture(path, f.args) ? path : std::string();
}

// Other tests pick entries by index (0, 1, 2, 6, 7 and 8), so new fixtures belong at the end;
// inserting one earlier would silently change what those tests cover. In the H.264 entries, -bf 2
// asks for B-frames, so decode and display order can differ, and -g 12 limits the distance between
// key frames, so a clip of 50 frames has both sync and non-sync samples.
const Fixture kFixtures[] = {
    {"h264-aac.mov", "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                     "-t 2 -c:v libx264 -preset ultrafast -bf 2 -g 12 -pix_fmt yuv420p -c:a aac -b:a 64k"},
    {"h264-aac.mp4", "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                     "-t 2 -c:v libx264 -preset ultrafast -bf 2 -g 12 -pix_fmt yuv420p -c:a aac -b:a 64k"},
    {"mpeg4-mp3.mov", "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                      "-t 2 -c:v mpeg4 -q:v 5 -c:a libmp3lame -b:a 64k"},
    {"timecode.mov", "-f lavfi -i testsrc2=size=160x120:rate=25 -t 1 -c:v mjpeg -timecode 01:00:00:00"},
    {"pcm16.mov", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:a pcm_s16be"},
    {"pcm24.mov", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:a pcm_s24be"},
    {"mjpeg.mov", "-f lavfi -i testsrc2=size=160x120:rate=25 -t 1 -c:v mjpeg -q:v 8"},
    {"alac.mov", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 -c:a alac"},
    {"two-audio.mov", "-f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i sine=frequency=880:sample_rate=32000 "
                      "-t 1 -map 0 -map 1 -c:a aac -b:a 48k"},
    {"chapters.mov", ""},
};

// 0 means there is no expectation from the codec type; CompareTrack then looks at the codec tag to
// recognise a time code track.
OSType MediaTypeOf(const std::string& codecType)
{
    if (codecType == "video")
        return FourCC("vide");
    if (codecType == "audio")
        return FourCC("soun");
    return 0;
}

// One track against ffprobe's stream and its packets (decode order, edit list ignored).
void CompareTrack(Track track, const TJsonValue& stream, const std::vector<const TJsonValue*>& packets,
                  bool comparePackets = true)
{
    // The ASSERTs below end only this comparison; the caller goes on with the next track.
    Media md = GetTrackMedia(track);
    ASSERT_NE(md, nullptr);
    OSType mediaType = 0;
    GetMediaHandlerDescription(md, &mediaType, nullptr, nullptr);
    const std::string codecType = stream["codec_type"].text;
    if (const OSType expected = MediaTypeOf(codecType)) {
        EXPECT_EQ(mediaType, expected) << codecType;
    } else if (stream["codec_tag_string"].text == "tmcd") {
        EXPECT_EQ(mediaType, FourCC("tmcd"));
    }
    // ffprobe gives the time base as a fraction. The scale is the part behind "1/", so "1/48000"
    // must match a media time scale of 48000, and any other numerator fails first.
    const std::string timeBase = stream["time_base"].text;
    ASSERT_EQ(timeBase.rfind("1/", 0), 0u) << timeBase;
    EXPECT_EQ(GetMediaTimeScale(md), std::atol(timeBase.c_str() + 2));

    Handle desc = NewHandle(0);
    GetMediaSampleDescription(md, 1, desc);
    // 16 bytes is the header common to all sample descriptions. The format code sits behind the
    // 4-byte size, hence the offset of 4 in the copy.
    ASSERT_GE(GetHandleSize(desc), 16);
    OSType format;
    std::memcpy(&format, *desc + 4, 4);
    const std::string tag = stream["codec_tag_string"].text;
    // ffprobe spells unprintable tag bytes as bracketed numbers, which makes the text longer than
    // four characters; such tags are not compared.
    if (tag.size() == 4) {
        EXPECT_EQ(FourCCText(format), tag);
    }
    if (mediaType == FourCC("vide")) {
        const auto* image = reinterpret_cast<const ImageDescription*>(*desc);
        EXPECT_EQ(image->width, stream["width"].Int());
        EXPECT_EQ(image->height, stream["height"].Int());
    } else if (mediaType == FourCC("soun")) {
        const auto* sound = reinterpret_cast<const SoundDescription*>(*desc);
        // A version 2 description keeps the real channel count and rate in fields of its own, so
        // the older fields are not consulted for it.
        if (sound->version == 2) {
            const auto* v2 = reinterpret_cast<const SoundDescriptionV2*>(*desc);
            EXPECT_EQ(SInt64(v2->numAudioChannels), stream["channels"].Int());
            EXPECT_EQ(SInt64(v2->audioSampleRate), stream["sample_rate"].Int());
        } else if (format != FourCC("mp4a") || sound->version != 0) {
            // (A version-0 'mp4a' entry of an MPEG-4 file carries a nominal 2; its 'esds' has the count.)
            EXPECT_EQ(sound->numChannels, stream["channels"].Int());
            // The rate is 16.16 fixed point: 48000 Hz is stored as 0xBB800000, and the shift drops
            // the fraction.
            EXPECT_EQ(SInt64(sound->sampleRate >> 16), stream["sample_rate"].Int());
        }
    }
    DisposeHandle(desc);

    if (!comparePackets)
        return;
    const std::vector<OurSample> ours = SamplesOf(md);
    // Equal counts mean that one packet is one sample, so both lists can be compared index by
    // index. The edit list must have been ignored when probing, otherwise dts would be shifted
    // against the media times.
    if (ours.size() == packets.size()) {
        for (size_t i = 0; i < ours.size(); ++i) {
            SCOPED_TRACE(i);
            const TJsonValue& p = *packets[i];
            EXPECT_EQ(SInt64(ours[i].size), p["size"].Int());
            EXPECT_EQ(ours[i].offset, p["pos"].Int());
            EXPECT_EQ(ours[i].time, p["dts"].Int());
            EXPECT_EQ(ours[i].sync, p["flags"].text.find('K') != std::string::npos);
        }
    } else {
        // Uncompressed sound: ffmpeg cuts its own packets from our chunks; every one lies inside one.
        ASSERT_GT(ours.size(), packets.size());
        // Packets cannot be paired with samples here, so two weaker facts stand in: each packet
        // lies within one chunk, and the byte totals agree, which rules out sound that is missing
        // on either side.
        UInt64 total = 0, theirs = 0;
        for (const OurSample& s : ours)
            total += s.size;
        const auto chunks = QTMediaChunks(md);
        for (const TJsonValue* p : packets) {
            theirs += UInt64((*p)["size"].Int());
            const SInt64 pos = (*p)["pos"].Int(), size = (*p)["size"].Int();
            // The chunk length is count times size, which holds because the samples of
            // uncompressed sound are all equally large. A packet may end exactly where its chunk
            // ends.
            const bool inside = std::any_of(chunks.begin(), chunks.end(), [&](const ChunkRecord& c) {
                return pos >= c.dataOffset && pos + size <= c.dataOffset + SInt64(c.sampleCount * c.sampleSize);
            });
            EXPECT_TRUE(inside) << "packet at " << pos;
        }
        EXPECT_EQ(total, theirs);
    }
}

// Gives each test an entered Movie Toolbox and a scratch folder of its own for the files it
// writes. The fixtures live elsewhere, in FixtureFolder().
class MovieFileOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so machines without the tools report
        // a skip, not a failure.
        if (!HaveTools())
            GTEST_SKIP() << "ffmpeg/ffprobe not installed";
        ASSERT_EQ(EnterMovies(), noErr);
        // mkdtemp replaces the six X characters in place, so it needs writable text, and dir is
        // set only once the folder exists.
        std::string tmpl = testing::TempDir() + "qtfo.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // TearDown also runs after a skip or a failed SetUp. dir is still empty then, and nothing
        // may be removed.
        if (!dir.empty())
            std::system(("rm -rf " + ShellQuote(dir)).c_str());
    }
    std::string dir;
};

// Probes each fixture twice. The first run ignores the edit list and is held against the sample
// tables; the second applies it, and the difference between the two runs is held against our
// edits.
TEST_F(MovieFileOracleTest, ParseTableAgainstFFprobe)
{
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        const std::string path = FixturePath(f);
        ASSERT_FALSE(path.empty()) << "ffmpeg could not make the fixture";
        TJsonValue probe;
        TProbeOptions options;
        // Makes dts the media's own decode time, the same clock that SamplesOf reports.
        options.ignoreEditList = true;
        options.chapters = true;
        ASSERT_TRUE(FFprobe(path, options, &probe));
        Movie m = Open(path);
        ASSERT_NE(m, nullptr);
        const auto& streams = probe["streams"].items;
        const bool chapters = std::string(f.name) == "chapters.mov";
        ASSERT_EQ(size_t(GetMovieTrackCount(m)), streams.size());
        for (size_t i = 0; i < streams.size(); ++i) {
            SCOPED_TRACE(i);
            // Holds pointers into probe, which must stay unchanged while they are in use.
            std::vector<const TJsonValue*> packets;
            for (const TJsonValue& p : probe["packets"].items)
                if (p["stream_index"].Int() == SInt64(i))
                    packets.push_back(&p);
            // ffmpeg turns a chapter track into chapters and shows none of its packets.
            const bool chapterTrack = chapters && i + 1 == streams.size();
            // Our track indexes start at 1, ffprobe's stream indexes at 0.
            CompareTrack(GetMovieIndTrack(m, SInt32(i + 1)), streams[i], packets, !chapterTrack);
        }
        if (chapters) {
            // The chapter text track that ffmpeg hides as chapters: one sample per chapter, at its start.
            Track text = GetMovieIndTrack(m, GetMovieTrackCount(m));
            Media md = GetTrackMedia(text);
            OSType type = 0;
            GetMediaHandlerDescription(md, &type, nullptr, nullptr);
            EXPECT_EQ(type, FourCC("text"));
            // Starts are compared in seconds, because the text media and ffprobe's chapters need
            // not share a time scale. The expected starts are 0 and 0.8, with 2 ms allowed for
            // rounding.
            const auto& list = probe["chapters"].items;
            ASSERT_EQ(list.size(), 2u);
            const auto samples = SamplesOf(md);
            ASSERT_EQ(samples.size(), list.size());
            for (size_t k = 0; k < list.size(); ++k)
                EXPECT_NEAR(double(samples[k].time) / GetMediaTimeScale(md), std::atof(list[k]["start_time"].text.c_str()),
                            0.002);
            // The video track has to name the text track through a 'chap' reference; that link is
            // what turns an ordinary text track into chapters.
            EXPECT_EQ(GetTrackReferenceCount(GetMovieIndTrack(m, 1), FourCC("chap")), 1);
        }
        // Edits against the edit list ffmpeg applies: the first packet's time moves by the edit's media time.
        TJsonValue edited;
        TProbeOptions plain;
        ASSERT_TRUE(FFprobe(path, plain, &edited));
        for (size_t i = 0; i < streams.size(); ++i) {
            Track t = GetMovieIndTrack(m, SInt32(i + 1));
            const auto edits = QTTrackEdits(t);
            // First packet of this stream in each run; later ones are passed over once the pointer
            // is set.
            const TJsonValue* raw = nullptr;
            const TJsonValue* applied = nullptr;
            for (const TJsonValue& p : probe["packets"].items)
                if (!raw && p["stream_index"].Int() == SInt64(i))
                    raw = &p;
            for (const TJsonValue& p : edited["packets"].items)
                if (!applied && p["stream_index"].Int() == SInt64(i))
                    applied = &p;
            // A stream without packets, such as the hidden chapter track, or a track without edits
            // offers nothing to compare.
            if (!raw || !applied || edits.empty())
                continue;
            ASSERT_EQ(edits.size(), 1u);
            // An edit that starts at media time 1024 moves a first dts of 0 to -1024, and 0 -
            // (-1024) gives 1024 back.
            EXPECT_EQ(raw->operator[]("dts").Int() - applied->operator[]("dts").Int(), edits[0].mediaTime) << "stream " << i;
        }
        DisposeMovie(m);
    }
}

// Writes a movie, reads it back and writes it again: the two handles must be identical byte for
// byte, so whatever the writer emits has to survive parsing. Afterwards an outside reader checks
// the order of the atoms.
TEST_F(MovieFileOracleTest, HandlesRoundTripAndKeepTheAtomOrder)
{
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        const std::string path = FixturePath(f);
        ASSERT_FALSE(path.empty());
        Movie m = Open(path);
        ASSERT_NE(m, nullptr);
        const Bytes first = Handled(m);
        Handle h = NewHandle(0);
        PtrToXHand(first.data(), h, Size(first.size()));
        Movie again = nullptr;
        ASSERT_EQ(NewMovieFromHandle(&again, h, 0, nullptr), noErr);
        // Disposed before the second movie is written out, so that movie has to manage without the
        // handle it came from.
        DisposeHandle(h);
        EXPECT_EQ(Handled(again), first);
        DisposeMovie(again);
        DisposeMovie(m);

        // The byte comparison above has already run, so only the atom order goes unchecked without
        // the tool.
        if (!HaveProgram("AtomicParsley"))
            continue;
        // AtomicParsley reads MPEG-4 files only: the handle behind an 'mp42' file type.
        Bytes file = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0, 0, 0, 0, 'm', 'p', '4', '2'};
        // The prefix is a single 20-byte atom: size, type, major brand, a minor version of 0 and
        // one compatible brand, four bytes each.
        file.insert(file.end(), first.begin(), first.end());
        const std::string out = dir + "/" + f.name + ".mp4";
        WriteFile(out, file);
        // The tree comes as a flat list in file order, each entry with its depth. A container's
        // first child is thus the next entry, provided it is deeper.
        const auto atoms = AtomicParsleyTree(out);
        ASSERT_GT(atoms.size(), 4u);
        // The first child of each container, and the order of a sample table's children.
        auto firstChild = [&](size_t i) { return i + 1 < atoms.size() && atoms[i + 1].depth > atoms[i].depth ? atoms[i + 1].type : ""; };
        // Atoms may be missing but must appear in this order. Their positions here are compared,
        // so stsd, stts, stsc, stsz, stco reads 0, 1, 4, 5, 6 and passes.
        const std::vector<std::string> tableOrder = {"stsd", "stts", "ctts", "stss", "stsc", "stsz", "stco", "co64"};
        for (size_t i = 0; i < atoms.size(); ++i) {
            const std::string& t = atoms[i].type;
            if (t == "moov") {
                EXPECT_EQ(firstChild(i), "mvhd");
            }
            if (t == "trak") {
                EXPECT_EQ(firstChild(i), "tkhd");
            }
            if (t == "mdia") {
                EXPECT_EQ(firstChild(i), "mdhd");
                // 'mdhd' has no children, so the entry after it is the second child of 'mdia'.
                EXPECT_EQ(atoms[i + 2].type, "hdlr");
            }
            if (t == "minf") {
                EXPECT_TRUE(firstChild(i) == "vmhd" || firstChild(i) == "smhd" || firstChild(i) == "gmhd") << firstChild(i);
            }
            if (t == "stbl") {
                // Starts below 0 so that 'stsd' at position 0 passes. Because each position must
                // exceed the last, a repeated atom fails as well as a misplaced one.
                int last = -1;
                // Everything deeper than the 'stbl' belongs to it; the first entry at its own
                // depth or above ends the table.
                for (size_t k = i + 1; k < atoms.size() && atoms[k].depth > atoms[i].depth; ++k) {
                    // Skips grandchildren, such as the sample entries within 'stsd'; only direct
                    // children have an order to keep.
                    if (atoms[k].depth != atoms[i + 1].depth)
                        continue;
                    // A type not in the list gets position 8, the list's size, and fails the next
                    // check, so a new table atom has to be added to the order first.
                    const int at = int(std::find(tableOrder.begin(), tableOrder.end(), atoms[k].type) - tableOrder.begin());
                    ASSERT_LT(at, int(tableOrder.size())) << atoms[k].type;
                    EXPECT_GT(at, last) << atoms[k].type;
                    last = at;
                }
            }
        }
    }
}

TEST_F(MovieFileOracleTest, FlattenedFilesCarryTheSourcePackets)
{
    // The pairs cover both file kinds from both sources. The QuickTime source written as ISO
    // matters most for sound, since its description has to be rewritten to the MPEG-4 form, not
    // just copied.
    struct Case {
        const Fixture& source;
        bool iso, compressed;
    } cases[] = {{kFixtures[0], false, false}, {kFixtures[1], true, false}, {kFixtures[0], true, false},
                 {kFixtures[0], false, true},
                 {kFixtures[2], false, false}, {kFixtures[7], false, false}, {kFixtures[8], false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source.name) + (c.iso ? " iso" : "") + (c.compressed ? " compressed" : ""));
        const std::string path = FixturePath(c.source);
        ASSERT_FALSE(path.empty());
        Movie m = Open(path);
        ASSERT_NE(m, nullptr);
        const std::string out = dir + "/flat" + (c.iso ? std::string(".mp4") : std::string(".mov"));
        // The empty file has to exist before AliasOf can refer to it; flattening then fills it.
        WriteFile(out, {});
        Handle alias = AliasOf(out);
        QTFlattenOptions options;
        options.iso = c.iso;
        options.compressMovieAtom = c.compressed;
        if (c.iso) {
            options.majorBrand = FourCC("mp42");
            options.compatibleBrands = {FourCC("mp42"), FourCC("isom")};
        }
        ASSERT_EQ(QTFlattenMovieToDataRef(*m, {FourCC("alis"), FromHandle(alias), 0}, FourCC("TVOD"), options), noErr);
        // Hashes are taken per packet, so the copy may place its media data at other offsets and
        // still match.
        const auto expected = FrameMD5(path);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(FrameMD5(out), expected);   // sizes, bytes, and dts and pts with the display offsets
        if (c.iso) {
            // MPEG-4 sound entries are version 0 with their 'esds' in the entry, never inside 'wave'.
            const auto atoms = AtomicParsleyTree(out);
            // Without AtomicParsley this list is not relied on: each check of it sits under the
            // HaveProgram test.
            const auto entry = std::find_if(atoms.begin(), atoms.end(), [](const TAtomLine& a) { return a.type == "mp4a"; });
            if (HaveProgram("AtomicParsley")) {
                ASSERT_NE(entry, atoms.end());
                ASSERT_NE(entry + 1, atoms.end());
                EXPECT_EQ((entry + 1)->type, "esds");
                EXPECT_GT((entry + 1)->depth, entry->depth);
                EXPECT_TRUE(std::none_of(atoms.begin(), atoms.end(), [](const TAtomLine& a) { return a.type == "wave"; }));
            }
        }
        if (c.iso && HaveProgram("mediainfo")) {
            TJsonValue info;
            ASSERT_TRUE(MediaInfo(out, &info));
            // The first track mediainfo lists is its general entry about the file as a whole,
            // which is where the container format and brand appear.
            const auto& tracks = info["media"]["track"].items;
            ASSERT_FALSE(tracks.empty());
            EXPECT_EQ(tracks[0]["Format"].text, "MPEG-4");
            EXPECT_EQ(tracks[0]["CodecID"].text.substr(0, 4), "mp42");
        }
        // The copy opens here too, every sample in a chunk of its own file.
        Movie back = Open(out);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(GetMovieTrackCount(back), GetMovieTrackCount(m));
        if (c.iso) {
            Handle desc = NewHandle(0);
            GetMediaSampleDescription(GetTrackMedia(GetMovieIndTrackType(back, 1, FourCC("soun"), movieTrackMediaType)), 1,
                                      desc);
            // 36 bytes is the size of a version 0 sound description, so the version field and the
            // rest of the structure are there to be read.
            ASSERT_GE(GetHandleSize(desc), 36);
            EXPECT_EQ(reinterpret_cast<const SoundDescription*>(*desc)->version, 0);
            DisposeHandle(desc);
        }
        DisposeMovie(back);
        DisposeHandle(alias);
        DisposeMovie(m);
    }
}

// Saves the same movie as references in two ways and lets ffmpeg read the frames through them.
// Neither way copies media data, so equal hashes prove that the stored references lead to the
// right bytes of the source.
TEST_F(MovieFileOracleTest, ReferenceMoviesLeadFFmpegToTheSource)
{
    const std::string source = FixturePath(kFixtures[0]);
    ASSERT_FALSE(source.empty());
    const auto expected = FrameMD5(source);
    ASSERT_FALSE(expected.empty());
    Movie m = Open(source);
    ASSERT_NE(m, nullptr);

    // As blank movies are saved: storage created with 0xD0000000, opened with 9, the movie added.
    const std::string stored = dir + "/stored ref.mov";
    // The file name contains a space on purpose of neither side's parser: alias, file reference
    // and ffmpeg command line all have to carry it through unchanged.
    WriteFile(stored, {});
    Handle alias = AliasOf(stored);
    ComponentInstance dh = nullptr;
    ASSERT_EQ(CreateMovieStorage(alias, FourCC("alis"), FourCC("TVOD"), -1, SInt32(0xD0000000), nullptr, nullptr), noErr);
    ASSERT_EQ(OpenMovieStorage(alias, FourCC("alis"), 9, &dh), noErr);
    // Storage must be created, opened, filled and then closed in this order. ffmpeg reads the file
    // only after the close, when no handler has it open any more.
    ASSERT_EQ(AddMovieToStorage(m, dh), noErr);
    ASSERT_EQ(CloseMovieStorage(dh), noErr);
    DisposeHandle(alias);
    EXPECT_EQ(FrameMD5(stored, true), expected);

    // As the Matroska and FLV readers save: the handle written as the file.
    const std::string handled = dir + "/handle-ref.mov";
    // The file is just the movie atom, with no file type atom before it and no media data behind
    // it.
    WriteFile(handled, Handled(m));
    EXPECT_EQ(FrameMD5(handled, true), expected);
    DisposeMovie(m);
}

TEST_F(MovieFileOracleTest, ReferencesPast4GiBUse64BitOffsets)
{
    const std::string source = FixturePath(kFixtures[6]);   // Motion JPEG: every frame a sync sample
    ASSERT_FALSE(source.empty());
    Movie src = Open(source);
    ASSERT_NE(src, nullptr);
    Media sm = GetTrackMedia(GetMovieIndTrack(src, 1));
    const auto samples = SamplesOf(sm);
    ASSERT_FALSE(samples.empty());

    // A sparse data file with the frames at 5 GiB.
    const SInt64 base = SInt64(5) << 30;
    // Writing at 5 GiB leaves a hole before the frames, so the file is long but takes little disk
    // space on file systems with sparse files.
    const std::string data = dir + "/sparse.dat";
    const int fd = ::open(data.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    SInt64 at = base;
    std::vector<SampleReference64Record> refs;
    for (size_t i = 0; i < samples.size(); ++i) {
        // The buffer size comes from the earlier walk over the samples, so each frame fits exactly
        // and is read by its decode time.
        Bytes frame(samples[i].size);
        ByteCount size = 0;
        ASSERT_EQ(GetMediaSample2(sm, frame.data(), frame.size(), &size, samples[i].time, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, 1, nullptr, nullptr),
                  noErr);
        ASSERT_EQ(::pwrite(fd, frame.data(), frame.size(), at), SInt64(frame.size()));
        // Zeroed flags leave mediaSampleNotSync unset, which marks each frame as a sync sample.
        SampleReference64Record r{};
        // The offset is split into halves: 5 GiB is 5368709120, that is hi = 1 and lo =
        // 1073741824. Kept in 32 bits alone, it would point to 1 GiB.
        r.dataOffset.lo = UInt32(at);
        r.dataOffset.hi = SInt32(at >> 32);
        r.dataSize = UInt32(frame.size());
        // One unit in the media scale of 25 set below, hence one frame at 25 frames a second.
        r.durationPerSample = 1;
        r.numberOfSamples = 1;
        refs.push_back(r);
        at += SInt64(frame.size());
    }
    ::close(fd);
    Movie m = NewMovie(0);
    SetMovieTimeScale(m, 25);
    Track t = NewMovieTrack(m, 160 << 16, 120 << 16, 0);
    // Made after the data file has been written and closed, since the alias needs an existing
    // file.
    Handle alias = AliasOf(data);
    Media md = NewTrackMedia(t, FourCC("vide"), 25, alias, FourCC("alis"));
    Handle desc = NewHandle(0);
    GetMediaSampleDescription(sm, 1, desc);
    ASSERT_EQ(AddMediaSampleReferences64(md, desc, SInt32(refs.size()), refs.data(), nullptr), noErr);
    // Adding references fills only the media; this edit is what puts them on the track's timeline.
    // 0x10000 is a rate of 1.0 in fixed point.
    ASSERT_EQ(InsertMediaIntoTrack(t, 0, 0, GetMediaDuration(md), 0x10000), noErr);
    const Bytes moov = Handled(m);
    const std::string ref = dir + "/far.mov";
    WriteFile(ref, moov);
    EXPECT_NE(std::search(moov.begin(), moov.end(), std::begin("co64"), std::end("co64") - 1), moov.end());

    TJsonValue probe;
    TProbeOptions options;
    // The packets lie in another file than the one probed, so ffprobe has to be told to follow the
    // reference. The positions it prints are then offsets in the data file.
    options.followReferences = true;
    ASSERT_TRUE(FFprobe(ref, options, &probe));
    const auto& packets = probe["packets"].items;
    ASSERT_EQ(packets.size(), refs.size());
    for (size_t i = 0; i < refs.size(); ++i) {
        // Joins the halves again. lo is unsigned, so it widens without sign bits that would spoil
        // hi.
        const SInt64 offset = (SInt64(refs[i].dataOffset.hi) << 32) | refs[i].dataOffset.lo;
        EXPECT_EQ(packets[i]["pos"].Int(), offset);
        EXPECT_EQ(packets[i]["size"].Int(), SInt64(refs[i].dataSize));
    }
    // The same frames as the source, byte for byte.
    const auto theirs = FrameMD5(ref, true);
    const auto original = FrameMD5(source);
    ASSERT_EQ(theirs.size(), original.size());
    // Compares only the text from the last comma on, which is the hash. The fields before it
    // include times, and this movie counts in a scale of 25 that the source need not share.
    for (size_t i = 0; i < theirs.size(); ++i)
        EXPECT_EQ(theirs[i].substr(theirs[i].rfind(',')), original[i].substr(original[i].rfind(',')));
    DisposeHandle(desc);
    DisposeHandle(alias);
    DisposeMovie(m);
    DisposeMovie(src);
}

// Checks the JSON reader on its own, without the external programs, because the file tests above
// trust what it returns.
TEST(ThirdPartyReadersTest, JsonParsesWhatTheReadersPrint)
{
    TJsonValue v;
    // One text covers an escaped quote in a key, an escaped line break in a value, a negative
    // number, true, null and an exponent.
    ASSERT_TRUE(ParseJson(R"({"streams": [{"index": 0, "codec_tag_string": "avc1", "tags": {"a\"b": "x\ny"}},
                                           {"index": -12, "ok": true, "none": null}], "n": 1.5e3})",
                          &v));
    ASSERT_EQ(v["streams"].items.size(), 2u);
    EXPECT_EQ(v["streams"].items[0]["codec_tag_string"].text, "avc1");
    EXPECT_EQ(v["streams"].items[0]["tags"]["a\"b"].text, "x\ny");
    EXPECT_EQ(v["streams"].items[1]["index"].Int(), -12);
    EXPECT_EQ(v["streams"].items[1]["ok"].kind, TJsonValue::kBool);
    EXPECT_EQ(v["streams"].items[1]["none"].kind, TJsonValue::kNull);
    // Numbers keep their source spelling, so callers can convert them as they need.
    EXPECT_EQ(v["n"].text, "1.5e3");
    // Looking up an absent key is no error: the result answers Int with the default passed in.
    EXPECT_EQ(v["missing"].Int(7), 7);
    // In order: nothing at all, an unclosed object, a trailing comma, a missing colon, a cut-off
    // literal, an unclosed string, and text after a complete value.
    for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "tru", "\"open", "[1] 2"})
        EXPECT_FALSE(ParseJson(bad, &v)) << bad;
}

}   // namespace
