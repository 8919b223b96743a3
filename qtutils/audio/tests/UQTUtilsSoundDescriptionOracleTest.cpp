// Sound descriptions against ffmpeg, ffprobe and mediainfo: movies of every built description over ffmpeg's
// raw samples and AC-3 frames, exported by the layer's movie exporter; the M4A rewrite in place on copies of
// ffmpeg's movies; and the MPEG-4 audio readers on ffmpeg's files in file order and in host order.

#include "qtutils/audio/UQTUtilsMPEG4Audio.h"

#include "qtutils/support/UQTUtilsSoundDescription.h"

#include <ByteOrder.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// mediainfo is left out on purpose: the one check that uses it asks for it separately, so a
// machine without it still runs the rest.
bool HaveTools() { return HaveProgram("ffmpeg") && HaveProgram("ffprobe"); }

// Creates the folder on demand and returns its path. mkdir -p succeeds when the folder is already
// there, so each caller may ask again.
std::string Folder()
{
    const std::string dir = FixtureFolder() + "/qtutils-audio";
    std::system(("mkdir -p " + ShellQuote(dir)).c_str());
    return dir;
}

// Returns the whole file, or an empty vector when it cannot be opened or comes up short, so a
// caller never compares half a file.
Bytes ReadFile(const std::string& path)
{
    Bytes b;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        b.resize(size_t(std::ftell(f)));
        std::fseek(f, 0, SEEK_SET);
        // An empty file skips the read and comes back empty; a short read drops what did arrive.
        if (!b.empty() && std::fread(b.data(), 1, b.size(), f) != b.size())
            b.clear();
        std::fclose(f);
    }
    return b;
}

// The ASSERT returns from this helper only. The calling test is marked as failed but keeps
// running.
void WriteFile(const std::string& path, const Bytes& b)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// Makes a data reference of type 'alis' to a path, for input and output files alike. The caller
// owns the returned handle and disposes of it.
Handle AliasOf(const std::string& path)
{
    // An FSRef can only name an existing file. Append mode creates a missing one and leaves the
    // bytes of a present one alone, so the same call serves a source full of samples and an export
    // target that was just removed.
    if (FILE* f = std::fopen(path.c_str(), "ab"))
        std::fclose(f);
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    AliasHandle alias = nullptr;
    EXPECT_EQ(FSNewAlias(nullptr, &ref, &alias), noErr);
    return reinterpret_cast<Handle>(alias);
}

// md5sum prints 32 hex digits and then a file name. Only the digits are kept, so two different
// pipelines can be compared as strings.
std::string Md5(const std::string& command)
{
    const std::string out = RunCapture(command + " | md5sum");
    return out.substr(0, 32);
}

// Where the atom of the type begins among the atoms of [from, to), or npos.
size_t Child(const Bytes& b, size_t from, size_t to, const char (&type)[5], size_t headerExtra = 0)
{
    // headerExtra skips fields that stand between a container's header and its first child. The
    // loop needs 8 readable bytes for a size and a type before it looks at an atom.
    for (size_t at = from + headerExtra; at + 8 <= to;) {
        const uint32_t size = LoadBE32(&b[at]);
        // A size below 8 covers the special values 0 (up to the end) and 1 (64-bit size follows)
        // too. Stopping here also keeps the loop from standing still, and an atom that reaches
        // past its parent ends the search.
        if (size < 8 || at + size > to)
            return std::string::npos;
        if (LoadBE32(&b[at + 4]) == FourCC(type))
            return at;
        at += size;
    }
    return std::string::npos;
}

// The offset of the first sound track's 'stsd' in a movie file.
size_t SampleDescriptions(const Bytes& b)
{
    size_t at = Child(b, 0, b.size(), "moov");
    if (at == std::string::npos)
        return at;
    // The walk trusts 32-bit sizes because Child returns only atoms whose size is at least 8 and
    // fits the range it was given.
    const size_t moovEnd = at + LoadBE32(&b[at]);
    // The next search starts at the end of the current track, so a video track in front of the
    // sound track is passed over by the continue statements below.
    for (size_t trak = Child(b, at + 8, moovEnd, "trak"); trak != std::string::npos;
         trak = Child(b, trak + LoadBE32(&b[trak]), moovEnd, "trak")) {
        const size_t end = trak + LoadBE32(&b[trak]);
        size_t p = Child(b, trak + 8, end, "mdia");
        if (p == std::string::npos)
            continue;
        const size_t mdiaEnd = p + LoadBE32(&b[p]);
        const size_t hdlr = Child(b, p + 8, mdiaEnd, "hdlr");
        // The handler subtype lies 16 bytes into 'hdlr': 8 of header, 4 of version and flags, 4 of
        // component type. It tells a sound track from the others.
        if (hdlr == std::string::npos || LoadBE32(&b[hdlr + 16]) != FourCC("soun"))
            continue;
        // From here a missing level hands npos down through the conditionals instead of being used
        // as an index, so the caller has just one value to test.
        p = Child(b, p + 8, mdiaEnd, "minf");
        p = p == std::string::npos ? p : Child(b, p + 8, p + LoadBE32(&b[p]), "stbl");
        p = p == std::string::npos ? p : Child(b, p + 8, p + LoadBE32(&b[p]), "stsd");
        return p;
    }
    return std::string::npos;
}

// Turns ffprobe's hex dump of the codec's extradata back into bytes. A stream without extradata
// has no dump text and gives an empty vector.
Bytes Extradata(const TJsonValue& stream)
{
    Bytes out;
    const std::string& dump = stream["extradata"].text;
    size_t at = 0;
    while ((at = dump.find(": ", at)) != std::string::npos) {
        at += 2;
        // A dump line is an offset, a colon and a space, then eight groups of four hex digits with
        // a space after each. That is 8 x 5 = 40 columns for 16 bytes; cutting there keeps the
        // readable text at the right out of the parse.
        const std::string hex = dump.substr(at, 40);
        for (size_t i = 0; i + 1 < hex.size();) {
            // Spaces separate the groups and also pad a short last line, so they are stepped over
            // one at a time while digits are taken in pairs.
            if (hex[i] == ' ') {
                ++i;
                continue;
            }
            out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

// "size, hash" of each packet line of a framemd5 listing (side data dropped).
std::vector<std::string> SizesAndHashes(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        size_t at = 0;
        // Splits at commas. The piece after the last comma has no comma to end it and is added
        // after the loop.
        for (size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1)
            fields.push_back(line.substr(at, comma - at));
        fields.push_back(line.substr(at));
        // A packet line reads stream, dts, pts, duration, size, hash, so fields 4 and 5 are the
        // ones that do not depend on the time base. Lines with fewer than six fields, such as
        // plain header lines, drop out.
        if (fields.size() >= 6)
            out.push_back(fields[4] + "," + fields[5]);
    }
    return out;
}

// Describes the first stream as ffprobe sees it. With withData the program is run directly,
// because the extradata dump appears only under -show_data. A file without streams gives a default
// value, which then fails the caller's comparisons rather than indexing an empty list.
TJsonValue FirstStream(const std::string& path, bool withData = false)
{
    TJsonValue probe;
    if (withData) {
        ParseJson(RunCapture("ffprobe -v error -print_format json -show_streams -show_data " + ShellQuote(path)),
                  &probe);
    } else {
        EXPECT_TRUE(FFprobe(path, {}, &probe)) << path;
    }
    return probe["streams"].items.empty() ? TJsonValue() : probe["streams"].items[0];
}

// Shared ground of the tests: the tools are present, the Movie Toolbox is running and dir names
// the output folder. Each test uses file names of its own in that folder.
class SoundDescriptionOracleTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies may
        // rely on the toolbox and on dir.
        if (!HaveTools())
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        ASSERT_EQ(EnterMovies(), noErr);
        dir = Folder();
    }

    // A movie of one sound track whose samples lie in the file, in references of 'frames' media samples
    // of 'bytes' bytes each and 'duration' each, exported to out by the movie exporter.
    void Export(const std::string& source, SoundDescriptionHandle description, int timeScale, size_t unitBytes,
                TimeValue unitDuration, SInt32 unitsPerReference, size_t units, const std::string& out)
    {
        // The media refers to the source file by this alias, and the samples are not copied into
        // the movie. The source must therefore stay in place until the export is done.
        Handle alias = AliasOf(source);
        Movie movie = NewMovie(0);
        // A sound track has no width or height; 0x100 is full volume in 8.8 fixed point.
        Track track = NewMovieTrack(movie, 0, 0, 0x100);
        Media media = NewTrackMedia(track, FourCC("soun"), timeScale, alias, FourCC("alis"));
        ASSERT_NE(media, nullptr);
        // Adds the samples in runs, the last one cut to what is left. With 22050 units in runs of
        // 5512, four full runs cover 22048 and a fifth holds 2. The file offset is the unit index
        // times the unit size, so units must lie back to back from the start of the file.
        for (size_t at = 0; at < units; at += size_t(unitsPerReference)) {
            const size_t n = std::min(size_t(unitsPerReference), units - at);
            ASSERT_EQ(AddMediaSampleReference(media, SInt32(at * unitBytes), UInt32(n * unitBytes), unitDuration,
                                              reinterpret_cast<SampleDescriptionHandle>(description), SInt32(n), 0,
                                              nullptr),
                      noErr);
        }
        // The whole media goes in at track time 0; 0x10000 is a rate of 1.0 in 16.16 fixed point.
        ASSERT_EQ(InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000), noErr);
        ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        ASSERT_NE(exporter, nullptr);
        // Removing an earlier result first means AliasOf creates an empty file, and nothing from a
        // previous run can be mistaken for this export.
        std::remove(out.c_str());
        Handle outAlias = AliasOf(out);
        EXPECT_EQ(MovieExportToDataRef(exporter, outAlias, FourCC("alis"), movie, nullptr, 0, GetMovieDuration(movie)),
                  noErr);
        CloseComponent(exporter);
        DisposeHandle(outAlias);
        // The movie and both aliases end here. The description is not disposed of, so it still
        // belongs to the caller.
        DisposeMovie(movie);
        DisposeHandle(alias);
    }

    std::string dir;
};

// Every PCM row of the builder, written as a movie and read back by ffprobe and ffmpeg.
TEST_F(SoundDescriptionOracleTest, PCMDescriptionsReadRightInFFmpeg)
{
    // One row gives both sides of the comparison: the arguments for the builder and the names
    // ffmpeg uses for the same samples. Flag value 4 goes with signed little-endian rows, 6 with
    // big-endian ones and 0 with unsigned 8-bit.
    struct Case {
        const char* name;
        int rate, channels, bits;
        unsigned flags;
        const char* rawFormat;   // ffmpeg's name of the samples
        const char* codec;
    };
    // The rates lie on both sides of 65535, the largest whole number a 16.16 rate field can hold:
    // 64001 fits and 96000 does not.
    const Case kCases[] = {
        {"48k-2-16-le", 48000, 2, 16, 4, "s16le", "pcm_s16le"},
        {"48k-2-16-be", 48000, 2, 16, 6, "s16be", "pcm_s16be"},
        {"48k-2-24-le", 48000, 2, 24, 4, "s24le", "pcm_s24le"},
        {"48k-2-24-be", 48000, 2, 24, 6, "s24be", "pcm_s24be"},
        {"96k-2-24-le", 96000, 2, 24, 4, "s24le", "pcm_s24le"},
        {"48k-6-16-le", 48000, 6, 16, 4, "s16le", "pcm_s16le"},
        {"64000-2-16-le", 64000, 2, 16, 4, "s16le", "pcm_s16le"},
        {"64001-2-16-le", 64001, 2, 16, 4, "s16le", "pcm_s16le"},
        {"22k-1-8-unsigned", 22050, 1, 8, 0, "u8", "pcm_u8"},
        {"22k-2-8-signed", 22050, 2, 8, 4, "s8", "pcm_s8"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string expression;
        // Each channel gets its own tone, 300 Hz and then 110 Hz more per channel, up to 850 Hz
        // for the sixth. Swapped channels would change the decoded bytes and so the hash. The bar
        // separates channels in aevalsrc.
        for (int k = 0; k < c.channels; ++k)
            expression += (k ? "|" : "") + std::string("0.5*sin(") + std::to_string(300 + 110 * k) + "*2*PI*t)";
        const std::string raw = dir + "/" + c.name + ".raw";
        ASSERT_TRUE(MakeFixture(raw, "-f lavfi -i \"aevalsrc=" + expression + ":s=" + std::to_string(c.rate) +
                                         ":d=1\" -f " + c.rawFormat));
        // Bytes of one sample over all channels: two channels of 24 bits make 2 x 3 = 6.
        const size_t frameBytes = size_t(c.channels * (c.bits / 8));
        const size_t frames = ReadFile(raw).size() / frameBytes;
        // The fixture lasts one second, so it must hold exactly as many frames as the rate.
        ASSERT_EQ(frames, size_t(c.rate));
        const std::string out = dir + "/" + c.name + ".mov";
        // A quarter of a second per reference gives the exporter several chunks to gather. At
        // 64001 Hz the runs are 16000 frames long and one frame is left for a fifth run.
        Export(raw, UQTUtils::CreatePCMSoundDescription(c.rate, c.channels, c.bits, c.flags), c.rate, frameBytes, 1,
               c.rate / 4, frames, out);
        const TJsonValue stream = FirstStream(out);
        EXPECT_EQ(stream["codec_name"].text, c.codec);
        EXPECT_EQ(stream["sample_rate"].Int(), c.rate);
        EXPECT_EQ(stream["channels"].Int(), c.channels);
        if (c.channels == 6) {
            EXPECT_EQ(stream["channel_layout"].text, "5.1(side)");
            TJsonValue info;
            // ffprobe has already named the layout; mediainfo gives a second reading where it is
            // installed.
            if (HaveProgram("mediainfo") && MediaInfo(out, &info)) {
                std::string layout;
                for (const TJsonValue& t : info["media"]["track"].items)
                    if (t["@type"].text == "Audio")
                        layout = t["ChannelLayout"].text;
                EXPECT_EQ(layout, "C L R Ls Rs LFE");
            }
        }
        // Decoding to the format of the source must give back the source bytes. The hash catches a
        // wrong byte order, sign, width or channel order, and also lost frames.
        EXPECT_EQ(Md5("ffmpeg -v error -i " + ShellQuote(out) + " -map 0:a:0 -f " + c.rawFormat + " -"),
                  Md5("cat " + ShellQuote(raw)));
    }
}

// The 'wave' of little-endian 24-bit samples is the one ffmpeg writes for pcm_s24le in a movie.
TEST_F(SoundDescriptionOracleTest, Wave24EqualsFFmpegs)
{
    const std::string path = dir + "/ffmpeg-s24le.mov";
    ASSERT_TRUE(MakeFixture(path, "-f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 0.2 -c:a pcm_s24le"));
    const Bytes file = ReadFile(path);
    const size_t stsd = SampleDescriptions(file);
    ASSERT_NE(stsd, std::string::npos);
    // The first entry follows 8 bytes of atom header, 4 of version and flags and 4 of entry count.
    const size_t entry = stsd + 16;
    // Atoms start 52 bytes into a version 1 entry: 36 for the basic description and 16 for the
    // version 1 fields.
    const size_t wave = Child(file, entry + 52, entry + LoadBE32(&file[entry]), "wave");
    ASSERT_NE(wave, std::string::npos);
    const Bytes theirs(file.begin() + long(wave), file.begin() + long(wave + LoadBE32(&file[wave])));
    Handle h = reinterpret_cast<Handle>(UQTUtils::CreatePCMSoundDescription(48000, 2, 24, 4));
    // 90 is 52 bytes of fixed fields and a 'wave' of 38. The size is checked first because the
    // next line copies exactly that range.
    ASSERT_EQ(GetHandleSize(h), 90);
    const Bytes ours(reinterpret_cast<uint8_t*>(*h) + 52, reinterpret_cast<uint8_t*>(*h) + 90);
    DisposeHandle(h);
    EXPECT_EQ(ours, theirs);
}

// Bit rates in kbit/s, indexed by half the frame size code, since two neighbouring codes share a
// rate. Code 30 gives index 15, which is 448.
constexpr int kAC3Rates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};

// Reads the parameters out of a real AC-3 stream, builds the description from them, and compares
// both the exported movie and the 'dac3' atom with ffmpeg's.
TEST_F(SoundDescriptionOracleTest, AC3FramesReadRightInFFmpeg)
{
    const std::string ac3 = dir + "/five-one.ac3";
    ASSERT_TRUE(MakeFixture(ac3, "-f lavfi -i \"aevalsrc=sin(300*2*PI*t)|sin(410*2*PI*t)|sin(520*2*PI*t)|"
                                 "sin(630*2*PI*t)|sin(740*2*PI*t)|0.3*sin(50*2*PI*t):s=48000:d=1\" "
                                 "-c:a ac3 -b:a 448k -f ac3"));
    const Bytes stream = ReadFile(ac3);
    ASSERT_GT(stream.size(), 7u);
    ASSERT_EQ(stream[0], 0x0B);
    ASSERT_EQ(stream[1], 0x77);
    ASSERT_EQ(stream[4] >> 6, 0);   // 48 kHz
    // The low six bits of this byte are the frame size code; the two above them, checked before,
    // are the sample rate code.
    const int code = stream[4] & 0x3F;
    const size_t frameBytes = size_t(kAC3Rates[code / 2]) * 4;   // 2 x words of 16 bits at 48 kHz
    ASSERT_EQ(frameBytes, 1792u);
    // Export places frame k at k x 1792, which is right only if all frames have one size. The
    // remainder check and the sync word at each step prove that before anything is built on it.
    ASSERT_EQ(stream.size() % frameBytes, 0u);
    const size_t frames = stream.size() / frameBytes;
    for (size_t k = 0; k < frames; ++k)
        ASSERT_EQ(LoadBE32(&stream[k * frameBytes]) >> 16, 0x0B77u) << k;

    // Byte 5 carries bsid in its upper five bits and bsmod in its lower three. code / 2 is the
    // same index that picked 448 from the table.
    QTAC3Params params{48000, 0, 0, stream[5] >> 3, stream[5] & 7, 7, 1, code / 2};
    SoundDescriptionHandle description = UQTUtils::CreateAC3SoundDescription(params);
    // The 11 bytes after the 36-byte description are the 'dac3' atom. They are copied now because
    // the handle is disposed of before the comparison.
    const Bytes ours(reinterpret_cast<uint8_t*>(*description) + 36, reinterpret_cast<uint8_t*>(*description) + 47);
    const std::string out = dir + "/five-one-ours.mov";
    // An AC-3 frame decodes to 1536 samples, so each frame is one media sample of that duration,
    // added as a reference of its own.
    Export(ac3, description, 48000, frameBytes, 1536, 1, frames, out);
    DisposeHandle(reinterpret_cast<Handle>(description));

    const TJsonValue s = FirstStream(out);
    EXPECT_EQ(s["codec_name"].text, "ac3");
    EXPECT_EQ(s["sample_rate"].Int(), 48000);
    EXPECT_EQ(s["channels"].Int(), 6);
    EXPECT_EQ(s["bit_rate"].Int(), 448000);
    int status = -1;
    // Error messages are folded into the captured text, so a clean decode means empty output as
    // well as exit status 0.
    EXPECT_EQ(RunCapture("ffmpeg -v error -i " + ShellQuote(out) + " -f null - 2>&1", &status), "");
    EXPECT_EQ(status, 0);
    // The same frames: the raw stream counts time in another base, so only sizes and hashes compare.
    EXPECT_EQ(SizesAndHashes(FrameMD5(out)), SizesAndHashes(FrameMD5(ac3)));
    // Two empty listings would compare equal above; the count rules that out.
    EXPECT_EQ(SizesAndHashes(FrameMD5(out)).size(), frames);

    // Our 'dac3' is the one ffmpeg writes for the same stream.
    const std::string theirsPath = dir + "/five-one-ffmpeg.mov";
    // Stream copy keeps the encoded frames as they are, so both 'dac3' atoms describe the same
    // data.
    ASSERT_TRUE(MakeFixture(theirsPath, "-i " + ShellQuote(ac3) + " -c copy"));
    const Bytes theirsFile = ReadFile(theirsPath);
    const size_t stsd = SampleDescriptions(theirsFile);
    ASSERT_NE(stsd, std::string::npos);
    const size_t entry = stsd + 16;
    // ffmpeg puts it inside the entry's 'wave'.
    const std::string entryBytes(reinterpret_cast<const char*>(&theirsFile[entry]), LoadBE32(&theirsFile[entry]));
    const size_t found = entryBytes.find("dac3");
    ASSERT_NE(found, std::string::npos);
    // The type was found, and an atom begins with its size 4 bytes earlier. The 11 bytes compared
    // are 8 of header and 3 of content.
    const size_t box = entry + found - 4;
    EXPECT_EQ(Bytes(theirsFile.begin() + long(box), theirsFile.begin() + long(box + 11)), ours);
}

// wanted is the type of the atom that must follow the 36-byte description directly after the
// rewrite.
struct Rewrite {
    const char* name;
    const char* args;
    uint32_t wanted;
};

// Rewrites the sound description inside a copy of the file and checks that the entry shrinks in
// place. Say the entry had 200 bytes and the wanted atom 50: the new entry takes 86 and a 'free'
// atom the other 114. Nothing behind it moves, so the chunk offsets in the movie still hold.
TEST_F(SoundDescriptionOracleTest, M4AFormOfFFmpegMovies)
{
    const Rewrite kCases[] = {
        {"aac", "-f lavfi -i sine=frequency=440:sample_rate=44100 -ac 2 -t 1 -c:a aac -b:a 96k", FourCC("esds")},
        {"alac", "-f lavfi -i sine=frequency=440:sample_rate=44100 -ac 2 -t 1 -c:a alac", FourCC("alac")},
        {"alac-96k", "-f lavfi -i sine=frequency=440:sample_rate=96000 -ac 2 -t 1 -c:a alac", FourCC("alac")},
    };
    for (const Rewrite& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string source = dir + "/rewrite-" + c.name + ".mov";
        ASSERT_TRUE(MakeFixture(source, c.args));
        Bytes file = ReadFile(source);
        const size_t stsd = SampleDescriptions(file);
        ASSERT_NE(stsd, std::string::npos);
        const uint32_t stsdSize = LoadBE32(&file[stsd]);
        const size_t entry = stsd + 16;
        const uint32_t entrySize = LoadBE32(&file[entry]);
        // Byte 17 is the low byte of the version. A version 2 entry has 20 more bytes of fixed
        // fields, so its atoms begin at 72 instead of 52. The check proves that the input really
        // is in the 'wave' form.
        ASSERT_EQ(LoadBE32(&file[entry + 52 + (file[entry + 17] == 2 ? 20 : 0) + 4]), FourCC("wave"));

        ASSERT_EQ(UQTUtils::ConvertSoundDescriptionForM4A(reinterpret_cast<SoundDescription*>(&file[entry])), 0);
        // The enclosing size must not change, as the entry and the 'free' atom together fill the
        // old span.
        EXPECT_EQ(LoadBE32(&file[stsd]), stsdSize);
        EXPECT_EQ(file[entry + 16] << 8 | file[entry + 17], 0);   // version 0
        EXPECT_EQ(LoadBE32(&file[entry + 40]), c.wanted);
        const uint32_t wantedSize = LoadBE32(&file[entry + 36]);
        EXPECT_EQ(LoadBE32(&file[entry]), 36 + wantedSize);
        const size_t free = entry + 36 + wantedSize;
        EXPECT_EQ(LoadBE32(&file[free]), entrySize - 36 - wantedSize);
        EXPECT_EQ(LoadBE32(&file[free + 4]), FourCC("free"));
        const std::string copy = dir + "/rewritten-" + c.name + ".mov";
        WriteFile(copy, file);

        const TJsonValue before = FirstStream(source), after = FirstStream(copy);
        EXPECT_EQ(after["codec_name"].text, before["codec_name"].text);
        EXPECT_EQ(after["sample_rate"].Int(), before["sample_rate"].Int());
        EXPECT_EQ(after["channels"].Int(), before["channels"].Int());
        // Must not be empty, or the comparison of packets would pass without any.
        const std::vector<std::string> packets = FrameMD5(source);
        EXPECT_FALSE(packets.empty());
        EXPECT_EQ(FrameMD5(copy), packets);
        if (std::string(c.name) == "alac-96k") {
            EXPECT_EQ(LoadBE32(&file[entry + 32]), 0u);   // the 16.16 field cannot hold 96000
            EXPECT_EQ(after["sample_rate"].Int(), 96000);
        }
    }
}

// The readers on the description as the file holds it and as the Movie Toolbox hands it out.
TEST_F(SoundDescriptionOracleTest, ReadersOnFFmpegFiles)
{
    // objectType is the MPEG-4 object type indication, 0x40 for AAC and 0x6B for MP3.
    // configuration tells whether the stream carries decoder configuration bytes at all.
    struct Case {
        const char* name;
        const char* args;
        int objectType;
        bool configuration;
    };
    const Case kCases[] = {
        {"aac.mov", "-f lavfi -i sine=frequency=440:sample_rate=44100 -ac 2 -t 0.5 -c:a aac -b:a 96k", 0x40, true},
        {"aac.m4a", "-f lavfi -i sine=frequency=440:sample_rate=48000 -ac 1 -t 0.5 -c:a aac -b:a 64k", 0x40, true},
        {"mp3.mp4", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 0.5 -c:a libmp3lame", 0x6B, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/read-" + c.name;
        // A codec that this ffmpeg cannot encode is reported, and the loop goes on with the other
        // files.
        if (!MakeFixture(path, c.args)) {
            ADD_FAILURE() << "ffmpeg could not make " << c.name;
            continue;
        }
        // ffprobe's extradata is the independent answer that the reader's output is held against.
        const Bytes extradata = Extradata(FirstStream(path, true));
        EXPECT_EQ(extradata.empty(), !c.configuration);
        const Bytes file = ReadFile(path);
        const size_t stsd = SampleDescriptions(file);
        ASSERT_NE(stsd, std::string::npos);
        const Bytes entry(file.begin() + long(stsd + 16), file.begin() + long(stsd + 16 + LoadBE32(&file[stsd + 16])));

        // The same description in host order, from the layer's reader.
        Handle alias = AliasOf(path);
        Movie movie = nullptr;
        ASSERT_EQ(NewMovieFromDataRef(&movie, 0, nullptr, alias, FourCC("alis")), noErr);
        DisposeHandle(alias);
        Media media = GetTrackMedia(GetMovieIndTrackType(movie, 1, FourCC("soun"), movieTrackMediaType));
        ASSERT_NE(media, nullptr);
        // The handle starts empty and the toolbox sizes it to the description. The bytes are
        // copied out before it is disposed of.
        Handle h = NewHandle(0);
        GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(h));
        const Bytes host(reinterpret_cast<uint8_t*>(*h), reinterpret_cast<uint8_t*>(*h) + GetHandleSize(h));
        DisposeHandle(h);
        DisposeMovie(movie);
        // Changing the byte order must not change the length, so unequal sizes would mean two
        // different descriptions.
        ASSERT_EQ(host.size(), entry.size());
        EXPECT_NE(host, entry);   // the fixed fields are in the other order

        for (const Bytes* d : {&entry, &host}) {
            SCOPED_TRACE(d == &entry ? "file order" : "host order");
            const auto* description = reinterpret_cast<const SoundDescription*>(d->data());
            EXPECT_EQ(UQTUtils::GetMPEG4AudioObjectType(description), c.objectType);
            // The 0xA5 fill shows which bytes the reader wrote and which it left alone.
            Bytes out(32, 0xA5);
            const int n = UQTUtils::GetMPEG4AudioConfiguration(description, out.data(), 32);
            if (c.configuration) {
                EXPECT_EQ(n, int(extradata.size()));
                Bytes expected = extradata;
                // On success the reader fills the rest of the 32 bytes with 0xFF, so the whole
                // buffer is compared and not just the first n bytes.
                expected.resize(32, 0xFF);
                EXPECT_EQ(out, expected);
                // A buffer of 15 bytes must be refused with 0 and stay untouched.
                Bytes small(15, 0xA5);
                EXPECT_EQ(UQTUtils::GetMPEG4AudioConfiguration(description, small.data(), 15), 0);
                EXPECT_EQ(small, Bytes(15, 0xA5));
            } else {
                EXPECT_EQ(n, 0);
                EXPECT_EQ(out, Bytes(32, 0xA5));
            }
            // The ES descriptor's URL flag set: nothing found.
            Bytes url = *d;
            const size_t esds = std::string(reinterpret_cast<const char*>(url.data()), url.size()).find("esds");
            ASSERT_NE(esds, std::string::npos);
            const size_t flags = esds + 4 + 4 + 1 + 4 + 2;   // type, version, tag 3, 4-byte length, ES_ID
            // Confirms that the ES descriptor's tag stands where the offset above assumes, 8 bytes
            // after the start of the type.
            ASSERT_EQ(url[esds + 8], 3);
            // The change is made in a copy, since the entry and host bytes are still used by the
            // other pass.
            url[flags] |= 0x40;
            EXPECT_EQ(UQTUtils::GetMPEG4AudioObjectType(reinterpret_cast<const SoundDescription*>(url.data())), -1);
            Bytes none(32, 0xA5);
            EXPECT_EQ(UQTUtils::GetMPEG4AudioConfiguration(reinterpret_cast<const SoundDescription*>(url.data()),
                                                           none.data(), 32),
                      0);
            EXPECT_EQ(none, Bytes(32, 0xA5));
        }
    }
}

}   // namespace
