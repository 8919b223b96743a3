/*
 * Checks the DV readers against DV streams that ffmpeg encodes, against copies of them with single
 * bytes patched, and against small hand-built QuickTime files and movies. A shared fixture object
 * makes the streams on first use and owns the scratch folder that tests also write their own files
 * into; without it, tests that need it skip. Patching tests find a pack's offset in a good frame,
 * change bits there and compare the reader's status and outputs. The same frame is then read
 * through three routes, a memory buffer, a file and a movie sample, which have to agree.
 */
#include "parsers/dv/DVFrameInfo.h"

#include "foundation/LException.h"
#include "foundation/LXThread.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// Starts the LX runtime before the first test, because LException needs the LX thread it is raised
// on. A fatal failure in SetUp keeps the tests from running.
class LXEnvironment : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(LXInitialize(), 0); }
};
// Registration happens while globals are initialised, so it is in place before the tests start.
// GoogleTest takes ownership of the environment and deletes it.
const testing::Environment* const kLXEnvironment = testing::AddGlobalTestEnvironment(new LXEnvironment);

using Bytes = std::vector<uint8_t>;

// Runs the tool with its output thrown away. A tool the shell can't find gives a non-zero status,
// so it counts as absent.
bool HaveTool(const char* tool) { return std::system((std::string(tool) + " -version >/dev/null 2>&1").c_str()) == 0; }

// A file that can't be opened gives an empty vector rather than an error, so callers that depend
// on the content check its size.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces an existing file. The temporary stream closes at the end of the statement, so the data
// is on file before the next line reopens it.
void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Returns what the command wrote to standard output. The exit status is dropped, and a pipe that
// can't be opened gives an empty string.
std::string Run(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[512];
        // fread adds no terminator, so exactly n bytes are appended; a count of 0 ends the loop.
        while (size_t n = fread(buffer, 1, sizeof buffer, p))
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// The DV fixtures, made once per run by ffmpeg into a private scratch folder.
class Fixtures {
public:
    // Built on the first call and destroyed at exit. A failed set-up is not tried again: ok stays
    // false for the rest of the run.
    static Fixtures& Get()
    {
        static Fixtures f;
        return f;
    }
    bool ok = false;
    std::string folder;
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    // Cuts the file to one frame, 120000 bytes for names starting with "ntsc" and 144000 for
    // others. Taking the minimum means a short file stays short and is not padded with zeros.
    Bytes FirstFrame(const std::string& name) const
    {
        Bytes b = ReadFile(Path(name));
        const size_t frame = name.find("ntsc") == 0 ? 120000 : 144000;
        b.resize(std::min(b.size(), frame));
        return b;
    }

private:
    // Each early return leaves ok false, which makes the tests skip.
    Fixtures()
    {
        std::string tmpl = std::string(KINOPORT_BINARY_DIR) + "/dv-fixtures-XXXXXX";
        // mkdtemp writes the final name over the X's in tmpl, so it needs the mutable buffer.
        if (!mkdtemp(tmpl.data()) || !HaveTool("ffmpeg"))
            return;
        // Set only after mkdtemp has succeeded, because the destructor passes any non-empty folder
        // to rm -rf.
        folder = tmpl;
        const std::string ff = "ffmpeg -hide_banner -loglevel error -y ";
        // One second at 25 frames per second, so each file holds 25 frames of 144000 bytes. The
        // aspect and the audio rate are what vary between the files.
        auto pal = [&](const std::string& aspect, int rate, const std::string& out) {
            return ff + "-f lavfi -i testsrc=size=720x576:rate=25:duration=1 -f lavfi -i sine=r=" + std::to_string(rate) +
                   ":d=1 -ac 2 -aspect " + aspect + " -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -f dv '" +
                   Path(out) + "'";
        };
        // The order matters: the last command copies the video of pal169.dv, made by the first,
        // into a movie. It maps only the video and writes no time-code track, so the movie data
        // holds nothing but DV frames. The time code given for ntsc.dv comes back in the Timecodes
        // test as 3723 seconds and 4 frames.
        const std::string commands[] = {
            pal("16:9", 48000, "pal169.dv"),
            pal("4:3", 44100, "pal43.dv"),
            pal("16:9", 32000, "pal32k.dv"),
            ff + "-f lavfi -i testsrc=size=720x480:rate=30000/1001:duration=1 -f lavfi -i sine=r=48000:d=1 -ac 2 "
                 "-aspect 4:3 -c:v dvvideo -pix_fmt yuv411p -c:a pcm_s16le -timecode 01:02:03:04 -f dv '" +
                Path("ntsc.dv") + "'",
            ff + "-i '" + Path("pal169.dv") + "' -map 0:v -c copy -write_tmcd 0 -f mov '" + Path("pal169.mov") + "'",
        };
        for (const std::string& c : commands)
            if (std::system(c.c_str()) != 0)
                return;
        ok = true;
    }
    ~Fixtures()
    {
        if (!folder.empty())
            std::system(("rm -rf '" + folder + "'").c_str());
    }
};

// Declares fx in the test body. GTEST_SKIP returns from the function it stands in, so the macro
// belongs directly in a test and not in a helper. A failed ffmpeg command ends in the same skip as
// a missing tool.
#define NEED_FIXTURES()                                       \
    Fixtures& fx = Fixtures::Get();                           \
    if (!fx.ok)                                               \
        GTEST_SKIP() << "ffmpeg is not available";

// Offsets of the first pack with this id in a frame, by the pack positions of each block kind.
std::vector<size_t> FindPacks(const Bytes& frame, uint8_t id)
{
    std::vector<size_t> at;
    // Takes the last whole block too, unlike the readers, which want more than 80 bytes left. An
    // offset found in the last block is therefore one they don't look at.
    for (size_t b = 0; b + 80 <= frame.size(); b += 80) {
        // The top three bits of a block's first byte give its section: 1 is subcode, 2 is VAUX and
        // 3 is audio. Header and video blocks match none of these and are passed over.
        const int section = frame[b] >> 5;
        if (section == 2) {
            // Fifteen packs of 5 bytes follow the 3-byte block ID; the last starts at 3 + 5 * 14 =
            // 73 and ends inside the 80-byte block.
            for (size_t i = 0; i < 15; ++i)
                if (frame[b + 3 + 5 * i] == id)
                    at.push_back(b + 3 + 5 * i);
        } else if (section == 3) {
            if (frame[b + 3] == id)
                at.push_back(b + 3);
        } else if (section == 1) {
            // Subcode comes in six groups of 8 bytes, each a 3-byte ID and then a 5-byte pack, so
            // the first pack is at 3 + 3 = 6 and the last at 46.
            for (size_t i = 0; i < 6; ++i)
                if (frame[b + 6 + 8 * i] == id)
                    at.push_back(b + 6 + 8 * i);
        }
    }
    // Offsets are in ascending order, so at(0) is the first copy in the frame. at() throws on an
    // empty list, which fails the test instead of patching a wrong byte.
    return at;
}

// Turns the parser's exception into a status, 0 or the exception's code, so that good and bad
// frames can be compared in the same way.
int32_t ParseStatus(const Bytes& frame, DVFrameInfo* info)
{
    try {
        ParseDVFrameInfo(info, frame.data(), int32_t(frame.size()));
        return 0;
    } catch (const LException& e) {
        return e.GetCode();
    }
}

// The output ends with a line break, so callers test for "16:9" at position 0 instead of comparing
// the whole string.
std::string ProbeAspect(const std::string& path)
{
    return Run("ffprobe -v error -select_streams v:0 -show_entries stream=display_aspect_ratio -of csv=p=0 '" + path +
               "'");
}

TEST(DVCodecTypeTest, GenericTypesMapBySystem)
{
    struct Case {
        const char* in;
        bool ntsc;
        OSType expected;
    };
    // The two generic types share "dvc " for NTSC but differ otherwise, "dvcp" against "dvpp". The
    // last pair shows types that pass through, even "dvcp" when NTSC is asked for.
    const Case cases[] = {
        {"dv  ", true, FourCC("dvc ")},  {"dv  ", false, FourCC("dvcp")}, {"dvp ", true, FourCC("dvc ")},
        {"dvp ", false, FourCC("dvpp")}, {"dvp5", true, FourCC("dv5n")}, {"dvp5", false, FourCC("dv5p")},
        {"avc1", true, FourCC("avc1")},  {"dvcp", true, FourCC("dvcp")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        OSType in;
        // On a little-endian host the copy puts the first character in the lowest byte. The swap
        // moves it to the highest, where FourCC has it.
        std::memcpy(&in, c.in, 4);
        in = __builtin_bswap32(in);
        EXPECT_EQ(UQTShims::GetDVCodecType(in, c.ntsc), c.expected);
    }
    for (OSType t : {FourCC("dvc "), FourCC("dvcp"), FourCC("dvpn"), FourCC("dvpp"), FourCC("dv5n"), FourCC("dv5p")})
        EXPECT_TRUE(IsDVCodecType(t));
    // Generic types are not accepted as DV here; they have to go through GetDVCodecType first.
    for (OSType t : {FourCC("dv  "), FourCC("dvp "), FourCC("dvp5"), FourCC("avc1")})
        EXPECT_FALSE(IsDVCodecType(t));
}

TEST(DVFrameInfoTest, FfmpegFramesAgreeWithFfprobe)
{
    NEED_FIXTURES();
    struct Case {
        const char* file;
        int32_t rate;
        int32_t is50Hz;
    };
    const Case cases[] = {{"pal169.dv", 48000, 1}, {"pal43.dv", 44100, 1}, {"pal32k.dv", 32000, 1}, {"ntsc.dv", 48000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        DVFrameInfo info;
        ASSERT_EQ(ParseStatus(fx.FirstFrame(c.file), &info), 0);
        EXPECT_EQ(info.audioSampleRate, c.rate);
        EXPECT_EQ(info.audioQuantization, 16);
        EXPECT_EQ(info.system50Hz, c.is50Hz);
        // displayMode is BCSYS << 3 | DISP, so 2 is BCSYS 0 with DISP 2 and 15 is BCSYS 1 with
        // DISP 7. Both mean 16:9.
        const bool wide = info.displayMode == 2 || info.displayMode == 15;
        if (HaveTool("ffprobe")) {
            EXPECT_EQ(wide, ProbeAspect(fx.Path(c.file)).find("16:9") == 0);
        }
        // ffmpeg marks its frames interlaced, frame-wise, field 1 first.
        EXPECT_EQ(info.fieldFlags, 3);
        EXPECT_EQ(info.interlace, 1);

        DVFrameInfo fromFile;
        // Each flag starts at the opposite of the expected answer, so an output that is never
        // written fails the test.
        bool interlaced = false, field1First = false, is16x9 = !wide;
        ASSERT_TRUE(GetFileDVFrameInfo(TFSSpec(fx.Path(c.file).c_str()), &fromFile, &interlaced, &field1First, &is16x9));
        // A byte comparison is valid because the struct is eight 32-bit integers, 32 bytes without
        // padding.
        EXPECT_EQ(std::memcmp(&fromFile, &info, sizeof info), 0);
        EXPECT_TRUE(interlaced);
        EXPECT_TRUE(field1First);
        EXPECT_EQ(is16x9, wide);
    }
}

TEST(DVFrameInfoTest, MovieFileGoesThroughItsDataAtom)
{
    NEED_FIXTURES();
    const TFSSpec movie(fx.Path("pal169.mov").c_str());
    CBigFile file(movie);
    file.Open(fsRdPerm);
    // An odd position away from the start, so that restoring it can't be confused with rewinding
    // to 0.
    file.SetPosition(5);
    int64_t start = 0, size = 0;
    ASSERT_TRUE(FindMovieDataStart(file, &start, &size));
    EXPECT_EQ(file.GetPosition(), 5);
    // The payload begins with the first DIF header block of the .dv file.
    const Bytes mov = ReadFile(fx.Path("pal169.mov"));
    const Bytes dv = ReadFile(fx.Path("pal169.dv"));
    ASSERT_LT(size_t(start) + 80, mov.size());
    EXPECT_EQ(std::memcmp(&mov[size_t(start)], dv.data(), 80), 0);
    EXPECT_EQ(size, 25 * 144000);   // the video frames only
    // The type sits in the four bytes before the payload only with a 32-bit atom size; the 64-bit
    // form would have the long size there.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&mov[size_t(start) - 4]), 4), "mdat");

    DVFrameInfo a, b;
    bool is16x9 = false;
    ASSERT_TRUE(GetFileDVFrameInfo(movie, &a, nullptr, nullptr, &is16x9));
    ASSERT_TRUE(GetFileDVFrameInfo(TFSSpec(fx.Path("pal169.dv").c_str()), &b, nullptr, nullptr, nullptr));
    // The movie has no audio track, yet the audio fields have to match too, because they come from
    // packs inside the DV frames.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_TRUE(is16x9);
    file.Close();

    // A raw DV file is no movie.
    CBigFile raw(TFSSpec(fx.Path("pal169.dv").c_str()));
    raw.Open(fsRdPerm);
    EXPECT_FALSE(FindMovieDataStart(raw, &start, &size));
}

TEST(DVFrameInfoTest, MovieDataAtomForms)
{
    // Only the scratch folder is used here; the files themselves are built by hand.
    NEED_FIXTURES();
    // Hand-made files: a 64-bit mdat after ftyp, and an mdat whose payload starts with wide + mdat.
    auto be32 = [](Bytes& b, uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(uint8_t(v >> s));
    };
    auto type = [](Bytes& b, const char* t) { b.insert(b.end(), t, t + 4); };
    Bytes large;
    // A 16-byte ftyp, then an mdat whose size field of 1 says that a 64-bit size follows the type.
    // That size, 116, includes the 16-byte header, so the payload is 100 bytes and starts at 16 +
    // 16 = 32.
    be32(large, 16), type(large, "ftyp"), be32(large, 0), be32(large, 0);
    be32(large, 1), type(large, "mdat"), be32(large, 0), be32(large, 16 + 100);
    large.resize(large.size() + 100, 0xAB);
    Bytes nested;
    // The outer mdat is 74 bytes: its header, an empty 8-byte wide atom, an inner mdat header and
    // 50 bytes of data. The expected start is past all three headers, 8 + 8 + 8 = 24.
    be32(nested, 8 + 8 + 8 + 50), type(nested, "mdat"), be32(nested, 8), type(nested, "wide");
    be32(nested, 8 + 50), type(nested, "mdat");
    nested.resize(nested.size() + 50, 0xCD);
    Bytes notMovie(64, 0);
    type(notMovie, "junk");
    // The helper only appends, so the line above put its text at the end. This copy puts an
    // unknown type where the first atom's type belongs.
    std::memcpy(notMovie.data() + 4, "junk", 4);
    struct Case {
        const char* name;
        Bytes bytes;
        bool found;
        int64_t start, size;
    };
    const Case cases[] = {{"large.mov", large, true, 32, 100}, {"nested.mov", nested, true, 24, 50},
                          {"junk.mov", notMovie, false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(fx.Path(c.name), c.bytes);
        CBigFile file(TFSSpec(fx.Path(c.name).c_str()));
        file.Open(fsRdPerm);
        int64_t start = -1, size = -1;
        EXPECT_EQ(FindMovieDataStart(file, &start, &size), c.found);
        // The outputs are compared only on success; what they hold after a failure is left open.
        if (c.found) {
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(size, c.size);
        }
    }
}

TEST(DVFrameInfoTest, IsDVFileByNameSizeAndHeader)
{
    NEED_FIXTURES();
    const Bytes dv = ReadFile(fx.Path("pal169.dv"));
    // Exactly two 625/50 frames, the smallest size accepted. The file short.dif is one byte less
    // and has to be refused.
    const Bytes two(dv.begin(), dv.begin() + 288000);
    WriteFile(fx.Path("upper.DV"), two);
    WriteFile(fx.Path("clip.dif"), two);
    WriteFile(fx.Path("short.dif"), Bytes(dv.begin(), dv.begin() + 287999));
    WriteFile(fx.Path("clip.bin"), two);
    WriteFile(fx.Path("typed.bin"), two);
    // Has the same bytes as clip.bin, which is refused, so the file type alone makes the
    // difference.
    TFSSpec(fx.Path("typed.bin").c_str()).SetTypeAndCreator(FourCC("????"), FourCC("dvc!"));
    Bytes broken = two;
    // Byte 161 lies in the block at 160, after the header block and the first subcode block. Name
    // and size stay valid, so only the header check can refuse the file.
    broken[161] = 0x00;   // the second subcode block header
    WriteFile(fx.Path("broken.dv"), broken);
    std::system(("mkdir -p '" + fx.Path("folder.dv") + "'").c_str());
    struct Case {
        const char* name;
        bool expected;
    };
    // A folder and a missing file have to give false, not an exception.
    const Case cases[] = {{"pal169.dv", true},  {"upper.DV", true},    {"clip.dif", true},   {"typed.bin", true},
                          {"short.dif", false}, {"clip.bin", false},   {"pal169.mov", false}, {"broken.dv", false},
                          {"folder.dv", false}, {"missing.dv", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsDVFile(TFSSpec(fx.Path(c.name).c_str())), c.expected);
    }
    // A movie named .dv is still a movie.
    WriteFile(fx.Path("movie.dv"), ReadFile(fx.Path("pal169.mov")));
    EXPECT_FALSE(IsDVFile(TFSSpec(fx.Path("movie.dv").c_str())));
}

TEST(DVFrameInfoTest, MutatedFrames)
{
    NEED_FIXTURES();
    const Bytes pal = fx.FirstFrame("pal169.dv");
    const Bytes ntsc = fx.FirstFrame("ntsc.dv");
    ASSERT_EQ(pal.size(), 144000u);
    // In a pack the ID is at the offset itself and PC1 to PC4 are at +1 to +4; the patches below
    // count from there. 0x61 is VAUX source control and 0x50 AAUX source.
    const size_t pal61 = FindPacks(pal, 0x61).at(0), ntsc61 = FindPacks(ntsc, 0x61).at(0);
    const size_t pal50 = FindPacks(pal, 0x50).at(0);

    // Every reader answers -1 for a buffer of 80 bytes.
    int32_t rate = 0, quant = 0, mode = 0, flags = 0;
    uint8_t il = 0, b2 = 0, b3 = 0;
    EXPECT_EQ(ReadDVAudioSource(pal.data(), 80, &rate, &quant), -1);
    EXPECT_EQ(ReadDVSystemFlag(pal.data(), 80), -1);
    EXPECT_EQ(ReadDVVideoControl(pal.data(), 80, &mode, &il, &b2, &flags, &b3), -1);

    // Without any 0x61 pack a complete frame is an error, a short buffer only lacks it.
    Bytes no61 = pal;
    // All copies have to go, since a reader would otherwise find a later one.
    for (size_t at : FindPacks(pal, 0x61))
        no61[at] = 0xFF;
    EXPECT_EQ(ReadDVVideoControl(no61.data(), int32_t(no61.size()), &mode, &il, &b2, &flags, &b3), -27345);
    EXPECT_EQ(ReadDVVideoControl(no61.data(), 60000, &mode, &il, &b2, &flags, &b3), -1);
    DVFrameInfo info;
    EXPECT_EQ(ParseStatus(no61, &info), -27345);

    // BCSYS 0 with DISP 7: 16:9 in 625/50, an error in 525/60.
    Bytes pal7 = pal, ntsc7 = ntsc;
    // Sets DISP, the low three bits of PC2, to 7 and clears BCSYS, the low two bits of PC3, in one
    // frame of each system.
    for (auto [frame, at] : {std::pair{&pal7, pal61}, std::pair{&ntsc7, ntsc61}}) {
        (*frame)[at + 2] = uint8_t(((*frame)[at + 2] & ~7) | 7);
        (*frame)[at + 3] &= ~3;
    }
    ASSERT_EQ(ParseStatus(pal7, &info), 0);
    // Reported as BCSYS 1: 1 << 3 | 7 = 15, although the pack holds BCSYS 0.
    EXPECT_EQ(info.displayMode, 15);
    EXPECT_EQ(ParseStatus(ntsc7, &info), -27345);
    Bytes bcsys1 = ntsc7;
    bcsys1[ntsc61 + 3] = uint8_t((bcsys1[ntsc61 + 3] & ~3) | 1);
    // With BCSYS 1 written in the pack, the same DISP 7 is accepted in 525/60 as well.
    ASSERT_EQ(ParseStatus(bcsys1, &info), 0);
    EXPECT_EQ(info.displayMode, 15);
    Bytes bcsys2 = pal;
    bcsys2[pal61 + 3] = uint8_t((bcsys2[pal61 + 3] & ~3) | 2);
    EXPECT_EQ(ParseStatus(bcsys2, &info), -27345);
    Bytes pc4 = pal;
    // Bit 7 of PC4 has to be set for the pack to count as valid.
    pc4[pal61 + 4] &= 0x7F;
    EXPECT_EQ(ParseStatus(pc4, &info), -27345);

    // AAUX sample-rate code 3 fails the audio reader, not the frame.
    Bytes rate3 = pal;
    // The rate code is bits 3 to 5 of PC4, so code 3 is 3 << 3 = 0x18.
    rate3[pal50 + 4] = uint8_t((rate3[pal50 + 4] & ~0x38) | 0x18);
    EXPECT_EQ(ReadDVAudioSource(rate3.data(), int32_t(rate3.size()), &rate, &quant), -27345);
    ASSERT_EQ(ParseStatus(rate3, &info), 0);
    EXPECT_EQ(info.audioSampleRate, -1);
    EXPECT_EQ(info.audioQuantization, -1);
    EXPECT_EQ(info.system50Hz, 1);   // from the VAUX source pack, which comes first

    // Quantisation codes and the validity bits of the AAUX source pack.
    struct AudioCase {
        const char* name;
        int offset;
        uint8_t andMask, orMask;
        int32_t status, bits;
    };
    // Each row patches one byte of the first AAUX source pack, at the given distance from its ID.
    // The quantisation code is the low three bits of PC4: 1 means 12 bits, 2 means 20, and 3 is
    // refused.
    const AudioCase audio[] = {{"12 bits", 4, 0xF8, 1, 0, 12},        {"20 bits", 4, 0xF8, 2, 0, 20},
                               {"code 3", 4, 0xF8, 3, -27345, 0},     {"PC1 bit 6 clear", 1, 0xBF, 0, -27345, 0},
                               {"PC3 bit 7 clear", 3, 0x7F, 0, -27345, 0}};
    for (const AudioCase& c : audio) {
        SCOPED_TRACE(c.name);
        Bytes f = pal;
        f[pal50 + c.offset] = uint8_t((f[pal50 + c.offset] & c.andMask) | c.orMask);
        quant = 0;
        EXPECT_EQ(ReadDVAudioSource(f.data(), int32_t(f.size()), &rate, &quant), c.status);
        if (c.status == 0) {
            EXPECT_EQ(quant, c.bits);
        }
    }

    // Field flags from PC3 bits 7 and 6, and what they mean for the file-level answer.
    for (int ff = 0; ff < 4; ++ff) {
        SCOPED_TRACE(ff);
        Bytes f = ReadFile(fx.Path("pal169.dv"));
        // Only the first frame is searched and patched, so the file-level answer has to come from
        // that frame. For ff = 2 the two bits become 0x80, FF set and FS clear, and field 1 is not
        // first.
        for (size_t at : FindPacks(Bytes(f.begin(), f.begin() + 144000), 0x61))
            f[at + 3] = uint8_t((f[at + 3] & 0x3F) | (ff << 6));
        ASSERT_EQ(ParseStatus(Bytes(f.begin(), f.begin() + 144000), &info), 0);
        EXPECT_EQ(info.fieldFlags, ff);
        WriteFile(fx.Path("fields.dv"), f);
        bool field1First = false;
        ASSERT_TRUE(GetFileDVFrameInfo(TFSSpec(fx.Path("fields.dv").c_str()), nullptr, nullptr, &field1First, nullptr));
        EXPECT_EQ(field1First, ff == 1 || ff == 3);
    }
    // No video control in any frame: false, defaults kept (field flags -1 leave field 1 first).
    {
        Bytes f = ReadFile(fx.Path("pal169.dv"));
        // Here the whole file is patched, because the frame reader goes on to later frames while a
        // pack is still wanted.
        for (size_t at : FindPacks(f, 0x61))
            f[at] = 0xFF;
        WriteFile(fx.Path("nocontrol.dv"), f);
        bool interlaced = false, field1First = false, is16x9 = true;
        EXPECT_FALSE(GetFileDVFrameInfo(TFSSpec(fx.Path("nocontrol.dv").c_str()), nullptr, &interlaced, &field1First,
                                        &is16x9));
        EXPECT_TRUE(interlaced);
        EXPECT_TRUE(field1First);
        EXPECT_FALSE(is16x9);
        // With all outputs null, a missing file still gives false rather than an exception or a
        // write.
        EXPECT_FALSE(GetFileDVFrameInfo(TFSSpec(fx.Path("missing.dv").c_str()), nullptr, nullptr, nullptr, nullptr));
    }

    // A file without audio packs: the frame reader stops at the end of the file and answers without them;
    // a file shorter than one frame is a read past its end.
    {
        Bytes f = ReadFile(fx.Path("pal169.dv"));
        f.resize(2 * 144000);
        for (size_t at : FindPacks(f, 0x50))
            f[at] = 0xFF;
        WriteFile(fx.Path("silent.dv"), f);
        DVFrameInfo silent;
        bool is16x9 = false;
        ASSERT_TRUE(GetFileDVFrameInfo(TFSSpec(fx.Path("silent.dv").c_str()), &silent, nullptr, nullptr, &is16x9));
        EXPECT_EQ(silent.audioSampleRate, -1);
        EXPECT_EQ(silent.audioQuantization, -1);
        EXPECT_EQ(silent.displayMode, 2);
        EXPECT_TRUE(is16x9);
        // One byte less than a 625/50 frame.
        f.resize(143999);
        WriteFile(fx.Path("cut.dv"), f);
        EXPECT_FALSE(GetFileDVFrameInfo(TFSSpec(fx.Path("cut.dv").c_str()), nullptr, nullptr, nullptr, nullptr));
    }

    // A pack in the last block of the buffer is never examined.
    const size_t block = pal61 / 80 * 80;
    // This length leaves exactly 80 bytes from the start of the pack's block, so the block is
    // passed over. One byte more, in the next check, and the pack is read.
    EXPECT_EQ(ReadDVVideoControl(pal.data(), int32_t(block + 80), &mode, &il, &b2, &flags, &b3), -1);
    EXPECT_EQ(ReadDVVideoControl(pal.data(), int32_t(block + 81), &mode, &il, &b2, &flags, &b3), 0);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(flags, 3);
    EXPECT_EQ(il, 1);
}

TEST(DVFrameInfoTest, Timecodes)
{
    NEED_FIXTURES();
    const Bytes ntsc = fx.FirstFrame("ntsc.dv");
    int32_t seconds = -1, frames = -1, rate = -1, quant = -1, recSeconds = -1, recFrames = -1;
    // Neither 0 nor 1, so the later check for 0 proves that the flag was written.
    uint8_t start = 0xEE;
    // ffmpeg writes the title time code with PC1 bit 6 clear.
    for (bool strict : {true, false}) {
        SCOPED_TRACE(strict);
        EXPECT_EQ(ReadDVTimecodes(ntsc.data(), int32_t(ntsc.size()), &seconds, &frames, &rate, &quant, strict, &start,
                                  nullptr, nullptr),
                  -27345);
    }
    Bytes fixed = ntsc;
    const std::vector<size_t> tc = FindPacks(fixed, 0x13);
    ASSERT_FALSE(tc.empty());
    // The pack holds frames, seconds, minutes and hours as decimal digits, with flags in the top
    // bits. Without the flags, 04 83 82 C1 reads 4, 3, 2, 1, which is 01:02:03:04, or 3600 + 120 +
    // 3 = 3723 seconds and 4 frames.
    EXPECT_EQ(Bytes(fixed.begin() + long(tc[0]) + 1, fixed.begin() + long(tc[0]) + 5), (Bytes{0x04, 0x83, 0x82, 0xC1}));
    // Each copy is corrected, since strict mode treats a single invalid pack as an error. The bit
    // is outside the frame digits, so 0x04 becomes 0x44 and still means frame 4.
    for (size_t at : tc)
        fixed[at + 1] |= 0x40;
    const size_t rec = FindPacks(fixed, 0x63).at(0);
    const uint8_t recPack[5] = {0x63, 0x05, 0x30, 0x45, 0x12};   // 12:45:30, frame 5
    std::memcpy(&fixed[rec], recPack, 5);
    for (bool strict : {true, false}) {
        SCOPED_TRACE(strict);
        // Reset on each pass, so that values from the strict pass can't satisfy the other one.
        seconds = frames = rate = quant = -1;
        start = 0xEE;
        EXPECT_EQ(ReadDVTimecodes(fixed.data(), int32_t(fixed.size()), &seconds, &frames, &rate, &quant, strict,
                                  &start, nullptr, nullptr),
                  0);
        EXPECT_EQ(seconds, 3723);
        EXPECT_EQ(frames, 4);
        EXPECT_EQ(rate, 48000);
        EXPECT_EQ(quant, 16);
        EXPECT_EQ(start, 0);   // AAUX source control PC2 bit 7 is set: not a recording start
        // The reverse choice of optional outputs: no start flag, but both recording outputs, which
        // have to be given as a pair.
        EXPECT_EQ(ReadDVTimecodes(fixed.data(), int32_t(fixed.size()), &seconds, &frames, &rate, &quant, strict,
                                  nullptr, &recSeconds, &recFrames),
                  0);
        EXPECT_EQ(recSeconds, 12 * 3600 + 45 * 60 + 30);
        EXPECT_EQ(recFrames, 5);
    }
    // An invalid audio source is skipped unless strict; then nothing gives the audio format.
    Bytes badAudio = fixed;
    // Each copy is spoiled, because outside strict mode one good pack would be enough to give the
    // format.
    for (size_t at : FindPacks(badAudio, 0x50))
        badAudio[at + 4] |= 0x07;
    EXPECT_EQ(ReadDVTimecodes(badAudio.data(), int32_t(badAudio.size()), &seconds, &frames, &rate, &quant, true,
                              nullptr, nullptr, nullptr),
              -27345);
    EXPECT_EQ(ReadDVTimecodes(badAudio.data(), int32_t(badAudio.size()), &seconds, &frames, &rate, &quant, false,
                              nullptr, nullptr, nullptr),
              -27345);
    // Buffers shorter than a block read nothing.
    EXPECT_EQ(ReadDVTimecodes(fixed.data(), 79, &seconds, &frames, &rate, &quant, false, nullptr, nullptr, nullptr),
              -27345);
}

// A movie of one track holding one sample of a file referenced through an 'alis' data ref.
struct DVMovie {
    Movie movie = nullptr;
    Media media = nullptr;
    // Disposing of the movie also frees its track and media, so the media pointer is not released
    // separately. A copied DVMovie would dispose twice, which is why the helper takes a pointer.
    ~DVMovie()
    {
        if (movie)
            DisposeMovie(movie);
    }
};

// The path has to exist when this is called, otherwise the result is null. The caller owns the
// handle and disposes of it.
Handle AliasOf(const std::string& path)
{
    FSRef ref;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr)
        return nullptr;
    AliasHandle alias = nullptr;
    FSNewAlias(nullptr, &ref, &alias);
    return reinterpret_cast<Handle>(alias);
}

// The alias stays the caller's to dispose of. An assertion here leaves only this helper, not the
// calling test.
void BuildMovie(DVMovie* m, Handle alias, OSType mediaType, OSType codec, Size descSize, SInt32 offset, UInt32 bytes)
{
    m->movie = NewMovie(0);
    ASSERT_NE(m->movie, nullptr);
    Track track = NewMovieTrack(m->movie, 720 << 16, 576 << 16, 0);
    // With 25 units per second, the sample's duration of 1 is one frame.
    m->media = NewTrackMedia(track, mediaType, 25, alias, FourCC("alis"));
    ASSERT_NE(m->media, nullptr);
    Handle desc = NewHandleClear(descSize);
    ImageDescription* d = reinterpret_cast<ImageDescription*>(*desc);
    d->idSize = SInt32(descSize);
    d->cType = codec;
    // A test passes 85 bytes, one less than the full structure, and clutID would then be written
    // past the handle. idSize and cType lie at the start and fit either way.
    if (descSize >= Size(sizeof(ImageDescription))) {
        d->width = 720;
        d->height = 576;
        d->depth = 24;
        d->clutID = -1;
    }
    // Refers to bytes in the existing file without copying them. The sample is not inserted into
    // the track, which is enough here because the reader works in media time. The error is checked
    // after the description is released, so a failure doesn't leak it.
    const OSErr err = AddMediaSampleReference(m->media, offset, bytes, 1, desc, 1, 0, nullptr);
    DisposeHandle(desc);
    ASSERT_EQ(err, noErr);
}

struct MovieOutputs {
    bool ok = true;
    DVFrameInfo info;
    bool interlaced = false, field1First = false, is16x9 = true;   // the opposite of the defaults
};

MovieOutputs Describe(Movie movie)
{
    MovieOutputs out;
    // A fill pattern, so that a field left unwritten doesn't match the expected value by luck.
    std::memset(&out.info, 0x5A, sizeof out.info);
    out.ok = GetMovieDVFrameInfo(movie, &out.info, &out.interlaced, &out.field1First, &out.is16x9);
    return out;
}

TEST(DVMovieTest, AliasReferencedDVTrackGivesTheFirstFramesInfo)
{
    NEED_FIXTURES();
    ASSERT_EQ(EnterMovies(), noErr);
    for (const std::string name : {"pal169.dv", "pal43.dv"}) {
        SCOPED_TRACE(name);
        const Bytes frame = fx.FirstFrame(name);
        ASSERT_EQ(frame.size(), 144000u);
        DVFrameInfo expected;
        ASSERT_EQ(ParseStatus(frame, &expected), 0);
        Handle alias = AliasOf(fx.Path(name));
        ASSERT_NE(alias, nullptr);
        DVMovie m;
        BuildMovie(&m, alias, FourCC("vide"), FourCC("dvcp"), sizeof(ImageDescription), 0, 144000);
        DisposeHandle(alias);
        EXPECT_TRUE(MovieHasDVVideo(m.movie));

        // Starts at one block, so the call has to grow the handle to the full 144000-byte sample.
        Handle sample = NewHandle(80);
        ASSERT_TRUE(GetFirstDVSample(m.movie, sample));
        ASSERT_EQ(GetHandleSize(sample), 144000);
        EXPECT_EQ(std::memcmp(*sample, frame.data(), frame.size()), 0);
        DisposeHandle(sample);

        const MovieOutputs out = Describe(m.movie);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(std::memcmp(&out.info, &expected, sizeof expected), 0);
        EXPECT_EQ(out.info.system50Hz, 1);
        EXPECT_EQ(out.interlaced, expected.interlace != 0);
        // Values 0 and 2 have the FS bit clear; 1 and 3 have it set and mean field 1 first.
        EXPECT_EQ(out.field1First, !(expected.fieldFlags == 0 || expected.fieldFlags == 2));
        EXPECT_EQ(out.is16x9, name == "pal169.dv");
        EXPECT_EQ(out.is16x9, ProbeAspect(fx.Path(name)).find("16:9") == 0);
        // Null outputs are allowed.
        EXPECT_TRUE(GetMovieDVFrameInfo(m.movie, nullptr, nullptr, nullptr, nullptr));
    }
}

TEST(DVMovieTest, MoviesWithoutAReadableDVSampleGiveTheDefaults)
{
    NEED_FIXTURES();
    ASSERT_EQ(EnterMovies(), noErr);
    const std::string path = fx.Path("pal169.dv");
    const std::string missing = fx.Path("gone.dv");
    // An alias can only be made for an existing file, so the file is written, aliased and then
    // removed.
    WriteFile(missing, fx.FirstFrame("pal169.dv"));
    Handle missingAlias = AliasOf(missing);
    ASSERT_NE(missingAlias, nullptr);
    std::remove(missing.c_str());
    struct Case {
        const char* name;
        OSType mediaType, codec;
        Size descSize;
        SInt32 offset;
        UInt32 bytes;
        bool missingFile;
        bool hasDV;
    };
    // hasDV separates the two stages: the first three rows fail on the track or its description,
    // the others only when the sample is read or parsed. The last sample starts at block 9, past
    // the header, two subcode and three VAUX blocks, and ends at 9 + 130 = 139. That is short of
    // the next sequence at block 150, so it holds no video control pack.
    const Case cases[] = {
        {"85-byte description", FourCC("vide"), FourCC("dvc "), 85, 0, 144000, false, false},
        {"not a DV codec", FourCC("vide"), FourCC("jpeg"), sizeof(ImageDescription), 0, 144000, false, false},
        {"DV description on a sound track", FourCC("soun"), FourCC("dvcp"), sizeof(ImageDescription), 0, 144000,
         false, false},
        {"sample shorter than a block", FourCC("vide"), FourCC("dvcp"), sizeof(ImageDescription), 0, 79, false, true},
        {"sample past the end of the file", FourCC("vide"), FourCC("dvcp"), sizeof(ImageDescription), 1 << 30,
         144000, false, true},
        {"file gone", FourCC("vide"), FourCC("dvcp"), sizeof(ImageDescription), 0, 144000, true, true},
        {"no VAUX blocks", FourCC("vide"), FourCC("dvcp"), sizeof(ImageDescription), 80 * 6 + 80 * 3, 80 * 130,
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Null for the missing file, because missingAlias is released after the loop and must not
        // be disposed of here as well.
        Handle alias = c.missingFile ? nullptr : AliasOf(path);
        DVMovie m;
        BuildMovie(&m, c.missingFile ? missingAlias : alias, c.mediaType, c.codec, c.descSize, c.offset, c.bytes);
        if (alias)
            DisposeHandle(alias);
        EXPECT_EQ(MovieHasDVVideo(m.movie), c.hasDV);
        MovieOutputs out;
        // Read and parse errors have to be caught inside the call and show up only as false with
        // the defaults.
        EXPECT_NO_THROW(out = Describe(m.movie));
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.interlaced);
        EXPECT_TRUE(out.field1First);
        EXPECT_FALSE(out.is16x9);
    }
    DisposeHandle(missingAlias);

    // An empty movie, and no movie at all.
    DVMovie empty;
    empty.movie = NewMovie(0);
    // A movie without tracks and a null movie take the same route: no DV video, and the defaults
    // in the outputs.
    EXPECT_FALSE(MovieHasDVVideo(empty.movie));
    EXPECT_FALSE(Describe(empty.movie).ok);
    EXPECT_FALSE(MovieHasDVVideo(nullptr));
    const MovieOutputs none = Describe(nullptr);
    EXPECT_FALSE(none.ok);
    EXPECT_TRUE(none.interlaced && none.field1First && !none.is16x9);
}

}  // namespace
