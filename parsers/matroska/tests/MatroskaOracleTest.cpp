// Real Matroska files made by ffmpeg and remuxed by mkvmerge, walked with the schema tables and the block
// parser and compared with what mkvinfo prints; the codec mapping is checked on their tracks.
#include "parsers/matroska/MatroskaCodecMapping.h"
#include "MediaFixtures.h"

#include <CarbonCore/MacMemory.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Computes the checksum mkvinfo prints as "adler", so the bytes found at an offset can be compared
// without holding the frames themselves. The single byte 0x61 gives a = 98 and b = 98, so
// 0x00620062; empty input gives 1.
uint32_t Adler32(const uint8_t* p, size_t n)
{
    uint32_t a = 1, b = 0;
    // The order matters: b adds up the values of a after each byte, which makes the sum depend on
    // byte order. Reducing at each step keeps both below 65521, so neither addition can overflow
    // and b fits the upper 16 bits of the result.
    for (size_t i = 0; i < n; ++i) {
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// Filled by position as size, offset, adler, both from the walked file and from mkvinfo's text.
// The defaulted comparison covers all three, so a right size at a wrong offset still fails.
struct Frame {
    int64_t size;
    int64_t offset;
    uint32_t adler;
    bool operator==(const Frame&) const = default;
};

// Top-level scan: the EBML header, then the Segment's children; Tracks and Clusters are walked at
// depth 2 under the Segment, everything else is skipped.
struct WalkedFile {
    EBMLHeader header{};
    std::vector<MatroskaTracks> tracks;
    std::vector<MatroskaCluster> clusters;
    // Zero while the walk succeeds. The first nonzero value from the walker stops both loops in
    // Walk and is left here for the test to assert.
    int result = 0;

    // Each record is freed with the schema it was walked with. Records enter the vectors before
    // they are walked, so one whose walk stopped halfway is freed as well.
    ~WalkedFile()
    {
        EBMLFreeRecord(kEBMLHeaderSchema, &header);
        for (MatroskaTracks& t : tracks)
            EBMLFreeRecord(kTracksSchema, &t);
        for (MatroskaCluster& c : clusters)
            EBMLFreeRecord(kClusterSchema, &c);
    }

    // ASSERT macros return from the enclosing function and need it to be void, so the status
    // travels in result instead of a return value. The descriptor stays open afterwards, because
    // Frames reads through it.
    void Walk(int fd)
    {
        EBMLStream stream;
        ASSERT_EQ(stream.Init(fd), 0);
        EBMLWalker walker;
        walker.stream = &stream;
        while (stream.Remaining() > 0 && result == 0) {
            uint32_t id = 0;
            uint64_t size = 0;
            ASSERT_GT(stream.ReadID(&id), 0);
            ASSERT_GT(stream.ReadVInt(8, &size), 0);
            // The ID and the size have been consumed, so this is the first payload byte; adding
            // the size gives the position of the next sibling.
            const int64_t start = stream.Tell();
            if (id == 0x1A45DFA3) {
                walker.depth = 1;
                // The walker is entered with the element's own header already read, so the
                // enclosing payload range has to be put on its stack by hand.
                walker.stack[0] = {start, size};
                result = walker.Walk(kEBMLHeaderSchema, &header);
            } else if (id == 0x18538067) {
                // The inner min keeps start plus size from overflowing when the size is huge, and
                // the outer one limits the Segment to the file. A size of 2^56 - 1 on a Segment
                // starting at 52 in a 100000-byte file gives an end of 100000.
                const int64_t end = std::min<int64_t>(stream.fileSize, start + std::min<uint64_t>(size, INT64_MAX / 2));
                while (stream.Tell() < end && result == 0) {
                    uint32_t childID = 0;
                    uint64_t childSize = 0;
                    ASSERT_GT(stream.ReadID(&childID), 0);
                    ASSERT_GT(stream.ReadVInt(8, &childSize), 0);
                    const int64_t childStart = stream.Tell();
                    // Set again for each child, because a finished walk leaves the depth at 1.
                    // Entry 0 is the Segment and entry 1 the child about to be walked.
                    walker.depth = 2;
                    walker.stack[0] = {start, size};
                    walker.stack[1] = {childStart, childSize};
                    if (childID == 0x1654AE6B) {
                        tracks.push_back({});
                        // The walker starts at the payload and does not see this element's header,
                        // so its ID, start and size are stored here.
                        tracks.back().head = {childID, childStart, childSize};
                        result = walker.Walk(kTracksSchema, &tracks.back());
                    } else if (childID == 0x1F43B675) {
                        clusters.push_back({});
                        clusters.back().head = {childID, childStart, childSize};
                        result = walker.Walk(kClusterSchema, &clusters.back());
                    } else {
                        stream.Seek(childStart + static_cast<int64_t>(childSize));
                    }
                    // Skipped children have nothing to verify. Walked ones go on to the two checks
                    // below, even when the walk failed.
                    if (result == 0 && childID != 0x1654AE6B && childID != 0x1F43B675)
                        continue;
                    // A complete walk pops exactly the child's level and stops on the byte after
                    // its payload. Ending short or beyond would make the next ReadID start in the
                    // middle of an element.
                    EXPECT_EQ(walker.depth, 1) << std::hex << childID;
                    EXPECT_EQ(stream.Tell(), childStart + static_cast<int64_t>(childSize));
                }
            } else {
                stream.Seek(start + static_cast<int64_t>(size));
            }
        }
        stream.Release();
    }

    // Every frame in file order, with the Adler-32 of the bytes read at its offset.
    std::vector<Frame> Frames(int fd) const
    {
        std::vector<Frame> frames;
        // Only BlockGroup arrays are visited, so frames stored in SimpleBlocks have to appear
        // there too, or the count falls short of mkvinfo's.
        for (const MatroskaCluster& cluster : clusters) {
            for (int i = 0; i < cluster.BlockGroup.count; ++i) {
                const MatroskaBlock& block = EBMLElementAt<MatroskaBlockGroup>(cluster.BlockGroup, i)->Block;
                int64_t offset = block.dataOffset;
                // laceCount is the number of frames after the first, hence the inclusive bound: 0
                // gives one frame and 7 gives eight.
                for (int f = 0; f <= block.laceCount; ++f) {
                    // Without a size table each frame has the size frameSize. Frames lie back to
                    // back, so with a dataOffset of 5000 and lace sizes of 100 and 120 they start
                    // at 5000 and 5100.
                    const int64_t size = block.laceSizes ? block.laceSizes[f] : block.frameSize;
                    Bytes data(size);
                    // pread takes its own offset and leaves the descriptor's position alone. A
                    // short read fails here, before a checksum mismatch has to be puzzled out.
                    EXPECT_EQ(pread(fd, data.data(), size, offset), size);
                    frames.push_back({size, offset, Adler32(data.data(), data.size())});
                    offset += size;
                }
            }
        }
        return frames;
    }
};

std::vector<Frame> MkvinfoFrames(const std::string& text)
{
    // The captures come as size, checksum, offset, while Frame wants the checksum last, so groups
    // 2 and 3 are swapped when stored. "Frame with size 417 (adler: 0x1a2b3c4d) at 5000" becomes
    // {417, 5000, 0x1a2b3c4d}.
    static const std::regex kFrame(R"(Frame with size (\d+) \(adler: 0x([0-9a-f]+)\) at (\d+))");
    std::vector<Frame> frames;
    for (std::sregex_iterator it(text.begin(), text.end(), kFrame), end; it != end; ++it)
        frames.push_back({std::stoll((*it)[1]), std::stoll((*it)[3]), static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16))});
    return frames;
}

// The fields mkvinfo prints for each track, by name.
std::vector<std::map<std::string, std::string>> MkvinfoTracks(const std::string& text)
{
    // Group 2 takes the byte count of private data and group 3 the first word of any other value:
    // "size 41" gives "41", and a duration followed by a frame rate gives just the duration. The
    // colon must follow the name directly, so longer names that begin with "Language" do not
    // match.
    static const std::regex kField(R"(^\|\s*\+ (Track number|Track type|Codec ID|Language|Default duration|Pixel width|Pixel height|Display width|Display height|Sampling frequency|Channels|Codec's private data): (?:size (\d+)|(\S+)))");
    std::vector<std::map<std::string, std::string>> tracks;
    std::istringstream lines(text);
    std::string line;
    bool inTracks = false;
    while (std::getline(lines, line)) {
        // A line starting with "|+ " opens a new element directly under the Segment, so it
        // switches the track section on or off. Comparing rfind at position 0 with 0 is a prefix
        // test.
        if (line.rfind("|+ ", 0) == 0)
            inTracks = line.rfind("|+ Tracks", 0) == 0;
        if (!inTracks)
            continue;
        // Each such line starts a new map, so the result has the tracks in the order mkvinfo lists
        // them, which the test pairs with TrackEntry by index.
        if (line.rfind("| + Track at", 0) == 0) {
            tracks.emplace_back();
            continue;
        }
        std::smatch m;
        // The emptiness check protects back(), which must not be called before the first track
        // line. A field that occurs twice in one track keeps its last value.
        if (!tracks.empty() && std::regex_search(line, m, kField))
            tracks.back()[m[1]] = m[2].matched ? std::string(m[2]) : std::string(m[3]);
    }
    return tracks;
}

// Turns "00:00:00.040000000" into 40000000. The fraction is read as a whole number, so it must
// have nine digits: ".04" would count as 4 ns. Parts that do not parse stay zero.
int64_t DurationNanoseconds(const std::string& text)
{
    int h = 0, m = 0, s = 0;
    long long ns = 0;
    std::sscanf(text.c_str(), "%d:%d:%d.%lld", &h, &m, &s, &ns);
    return ((h * 60LL + m) * 60 + s) * 1000000000LL + ns;
}

// Lists the types of the atoms lying side by side in the payload, without descending into them.
// Tests compare the list as a whole, which checks presence and order together.
std::vector<std::string> AtomTypes(const Bytes& payload)
{
    std::vector<std::string> types;
    size_t pos = 0;
    while (payload.size() - pos >= 8) {
        const uint32_t size = (payload[pos] << 24) | (payload[pos + 1] << 16) | (payload[pos + 2] << 8) | payload[pos + 3];
        // A size below 8 cannot hold its own header, and a size of 0 would never advance. With the
        // upper limit, pos never passes the end, so the unsigned subtraction in the loop condition
        // cannot wrap.
        if (size < 8 || size > payload.size() - pos)
            break;
        const char* t = reinterpret_cast<const char*>(payload.data() + pos + 4);
        // The terminator atom's type is four zero bytes; it is written as "0" so that it can be
        // compared with a plain literal.
        types.push_back(std::memcmp(t, "\0\0\0\0", 4) == 0 ? std::string("0") : std::string(t, 4));
        pos += size;
    }
    return types;
}

// Returns the atoms after the fixed part of a sample description, each as its type and its payload
// without the 8-byte header. base is the length of that fixed part and must not exceed the
// handle's size, since the subtraction below is unsigned.
std::vector<std::pair<std::string, Bytes>> Extensions(Handle h, size_t base)
{
    // The bytes are copied out, so the result stays valid after the handle is disposed of or
    // moved.
    const Bytes d(reinterpret_cast<uint8_t*>(*h), reinterpret_cast<uint8_t*>(*h) + GetHandleSize(h));
    std::vector<std::pair<std::string, Bytes>> out;
    size_t pos = base;
    while (d.size() - pos >= 8) {
        const uint32_t size = (d[pos] << 24) | (d[pos + 1] << 16) | (d[pos + 2] << 8) | d[pos + 3];
        if (size < 8 || size > d.size() - pos)
            break;
        // An atom of size 49 holds 41 payload bytes, from pos + 8 up to pos + 49, and the next
        // atom starts where it ends.
        out.emplace_back(std::string(d.begin() + pos + 4, d.begin() + pos + 8), Bytes(d.begin() + pos + 8, d.begin() + pos + size));
        pos += size;
    }
    return out;
}

// The test insists that each track's CodecID is listed, so a source with a new codec needs an
// entry here. V_MS/VFW/FOURCC and A_MS/ACM each stand for many codecs; their values hold only for
// the Windows Media files generated below.
const std::map<std::string, OSType> kExpectedFourCC = {
    {"V_MPEG4/ISO/AVC", FourCC("avc1")}, {"V_MPEG4/ISO/ASP", FourCC("mp4v")}, {"V_THEORA", FourCC("XiTh")},
    {"V_MS/VFW/FOURCC", FourCC("WMV2")}, {"A_AAC", FourCC("mp4a")},           {"A_MPEG/L3", FourCC(".mp3")},
    {"A_VORBIS", FourCC("XiVs")},        {"A_MS/ACM", 0x6D730161},            {"A_FLAC", FourCC("XiFL")},
    {"A_AC3", FourCC("ac-3")},           {"A_PCM/INT/LIT", FourCC("lpcm")},   {"A_PCM/FLOAT/IEEE", FourCC("lpcm")},
};

// A track without private data gives an empty vector, so callers can compare or measure it without
// checking for null.
Bytes PrivateData(const MatroskaTrack& t)
{
    return t.CodecPrivate.data ? Bytes(t.CodecPrivate.data, t.CodecPrivate.data + t.CodecPrivate.size) : Bytes{};
}

// Builds the description straight from the walked track, without a reader, and checks its fixed
// fields and then the atoms its codec calls for. The expected 160 by 120 comes from the test
// pattern in the sources.
void CheckVideoDescription(const MatroskaTrack& t)
{
    const std::string codec = t.CodecID;
    const MatroskaVideoSettings settings{MatroskaCodecFourCC(&t), static_cast<int32_t>(t.Video.PixelWidth),
                                         static_cast<int32_t>(t.Video.PixelHeight), 1.0, 25.0, 0};
    ImageDescriptionHandle h = nullptr;
    ASSERT_EQ(MakeMatroskaImageDescription(settings, &t, &h), 0);
    EXPECT_EQ((*h)->width, 160);
    EXPECT_EQ((*h)->height, 120);
    // idSize has to include the appended atoms, so it must equal the size of the whole handle.
    EXPECT_EQ((*h)->idSize, GetHandleSize(reinterpret_cast<Handle>(h)));
    // 86 is the length of the fixed ImageDescription, so the first extension atom starts there.
    const auto ext = Extensions(reinterpret_cast<Handle>(h), 86);
    const Bytes cp = PrivateData(t);
    if (codec == "V_MPEG4/ISO/AVC") {
        EXPECT_EQ((*h)->cType, FourCC("avc1"));
        ASSERT_EQ(ext.size(), 1u);
        EXPECT_EQ(ext[0].first, "avcC");
        EXPECT_EQ(ext[0].second, cp);
    } else if (codec == "V_MPEG4/ISO/ASP") {
        // An empty needle is found at the start of any non-empty range, so without this line the
        // search below could pass while proving nothing.
        ASSERT_FALSE(cp.empty());
        ASSERT_EQ(ext.size(), 1u);
        EXPECT_EQ(ext[0].first, "esds");
        // The esds atom wraps the private data in descriptors, so it is searched for inside the
        // payload rather than compared with all of it.
        EXPECT_NE(std::search(ext[0].second.begin(), ext[0].second.end(), cp.begin(), cp.end()), ext[0].second.end());
        // The name is a Pascal string: the first byte is its length and the characters follow.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>((*h)->name + 1), (*h)->name[0]), "MPEG-4");
    } else if (codec == "V_THEORA") {
        ASSERT_EQ(ext.size(), 1u);
        EXPECT_EQ(ext[0].first, "XdxT");
        EXPECT_EQ(AtomTypes(ext[0].second), (std::vector<std::string>{"oCtN", "tCtH", "tCt#", "tCtC"}));
    } else if (codec == "V_MS/VFW/FOURCC") {
        ASSERT_EQ(ext.size(), 1u);
        EXPECT_EQ(ext[0].first, "strf");
        EXPECT_EQ(ext[0].second, cp);
    } else {
        // A codec without a branch fails here instead of passing with only its size checked.
        ADD_FAILURE() << codec;
    }
    DisposeHandle(reinterpret_cast<Handle>(h));
}

void CheckSoundDescription(const MatroskaTrack& t)
{
    const std::string codec = t.CodecID;
    const MatroskaAudioSettings settings{MatroskaCodecFourCC(&t),
                                         static_cast<int32_t>(std::lround(t.Audio.SamplingFrequency)),
                                         static_cast<int32_t>(t.Audio.Channels),
                                         static_cast<int32_t>(t.Audio.BitDepth),
                                         0,
                                         1024,
                                         1,
                                         PackLanguageCode(t.Language)};
    SoundDescriptionHandle h = nullptr;
    ASSERT_EQ(MakeMatroskaSoundDescription(settings, &t, &h), 0);
    // The expected layout is worked out independently of the code under test. Version 1 stores the
    // rate as 16.16 fixed point, whose whole part ends at 65535, so high rates need version 2.
    // Mono AC-3 at 44100 gives version 1; six-channel AAC at 48000 gives version 2.
    const bool version2 = settings.format == FourCC("lpcm") || settings.channels > 2 || settings.sampleRate > 64000;
    // These are the lengths of the fixed version 2 and version 1 structures, where the extension
    // atoms begin.
    const int base = version2 ? 72 : 52;
    EXPECT_EQ((*h)->version, version2 ? 2 : 1);
    EXPECT_EQ((*h)->descSize, GetHandleSize(reinterpret_cast<Handle>(h)));
    if (version2) {
        EXPECT_EQ(reinterpret_cast<SoundDescriptionV2*>(*h)->numAudioChannels, t.Audio.Channels);
        EXPECT_EQ(reinterpret_cast<SoundDescriptionV2*>(*h)->audioSampleRate, settings.sampleRate);
    } else {
        EXPECT_EQ((*h)->numChannels, static_cast<SInt16>(t.Audio.Channels));
        // 44100 becomes 0xAC440000, which fits only because the type is unsigned.
        EXPECT_EQ((*h)->sampleRate, static_cast<UnsignedFixed>(settings.sampleRate) << 16);
    }
    const auto ext = Extensions(reinterpret_cast<Handle>(h), base);
    const Bytes cp = PrivateData(t);
    if (codec == "A_AAC") {
        ASSERT_EQ(ext.size(), 1u);
        EXPECT_EQ(ext[0].first, "wave");
        EXPECT_EQ(AtomTypes(ext[0].second), (std::vector<std::string>{"frma", "mp4a", "esds", "0"}));
    } else if (codec == "A_VORBIS") {
        ASSERT_EQ(ext.size(), 1u);
        EXPECT_EQ(ext[0].first, "wave");
        EXPECT_EQ(AtomTypes(ext[0].second), (std::vector<std::string>{"oCtN", "vCtH", "vCt#", "vCtC", "0"}));
    } else if (codec == "A_FLAC" && cp.size() > 8 && cp[4] == 0x80) {
        // Byte 4 follows the "fLaC" marker and begins the first metadata block header. Its top bit
        // means last block and its low seven bits give the type, 0 for STREAMINFO, hence 0x80.
        EXPECT_TRUE(ext.empty());   // a lone STREAMINFO marked last gives no atoms
    } else if (codec == "A_FLAC") {
        ASSERT_EQ(ext.size(), 1u);
        const auto types = AtomTypes(ext[0].second);
        // The list is checked for length before it is indexed. Other metadata may sit between the
        // second atom and the terminator, so only the first two and the last are fixed.
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types[0], "oCtN");
        EXPECT_EQ(types[1], "fCtS");
        EXPECT_EQ(types.back(), "0");
    } else if (codec == "A_MS/ACM") {
        ASSERT_EQ(ext.size(), 1u);
        EXPECT_EQ(ext[0].first, "strf");
        EXPECT_EQ(ext[0].second, cp);
    } else if (codec == "A_PCM/INT/LIT" || codec == "A_PCM/FLOAT/IEEE") {
        // Exactly the fixed length, so linear PCM carries no extension atoms.
        EXPECT_EQ((*h)->descSize, 72);
        EXPECT_EQ(reinterpret_cast<SoundDescriptionV2*>(*h)->constBitsPerChannel, t.Audio.BitDepth);
    } else if (codec == "A_MPEG/L3" || codec == "A_AC3") {
        EXPECT_EQ((*h)->descSize, base + static_cast<int>(cp.size()));   // private data, if any, goes raw
    } else {
        ADD_FAILURE() << codec;
    }
    DisposeHandle(reinterpret_cast<Handle>(h));
}

struct Source {
    const char* name;
    const char* arguments;
};

const char kVideo[] = "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 ";
const char kAudio[] = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 ";

class MatroskaOracleTest : public ::testing::TestWithParam<Source> {};

TEST_P(MatroskaOracleTest, WalkMatchesMkvinfo)
{
    // Missing tools skip the test rather than fail it, since nothing can be generated or compared
    // without them.
    if (!mediatest::HaveTool("ffmpeg") || std::system("mkvinfo --version >/dev/null 2>&1") != 0 ||
        std::system("mkvmerge --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg or mkvtoolnix missing";
    mediatest::FixtureFolder folder;
    const Source& source = GetParam();
    ASSERT_FALSE(folder.Make("source.mkv", source.arguments).empty());
    std::vector<std::string> files = {"source.mkv"};
    // Each option makes mkvmerge store the same frames differently: two ways of coding lace sizes,
    // and BlockGroups in place of SimpleBlocks. ffmpeg's own file stays in the list as a fourth
    // case.
    for (const char* option : {"lacing_xiph", "lacing_ebml", "no_simpleblocks"}) {
        const std::string out = std::string(option) + ".mkv";
        const int rc = std::system(("mkvmerge -q -o '" + folder.Path(out) + "' --engage " + option + " '" +
                                    folder.Path("source.mkv") + "' >/dev/null 2>&1").c_str());
        // system returns a wait status, not the exit code: an exit with 1 arrives as 256, so
        // WEXITSTATUS is needed to recognise it.
        ASSERT_TRUE(rc == 0 || WEXITSTATUS(rc) == 1) << option;   // 1: warnings only
        files.push_back(out);
    }
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        const std::string path = folder.Path(name);
        // The -c option makes mkvinfo print the checksums, which the frame pattern requires.
        const std::string info = mediatest::RunCapture("mkvinfo -v -v -v -c '" + path + "'");
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        WalkedFile walked;
        walked.Walk(fd);
        ASSERT_EQ(walked.result, 0);
        EXPECT_STREQ(walked.header.DocType, "matroska");

        const std::vector<Frame> expected = MkvinfoFrames(info);
        // If mkvinfo's wording stopped matching the pattern, two empty lists could agree; a
        // minimum count rules that out.
        ASSERT_GT(expected.size(), 10u);
        const std::vector<Frame> frames = walked.Frames(fd);
        ASSERT_EQ(frames.size(), expected.size());
        for (size_t i = 0; i < frames.size(); ++i)
            ASSERT_EQ(frames[i], expected[i]) << "frame " << i;
        if (name == "no_simpleblocks.mkv") {
            // 0xA1 is the ID of a Block inside a BlockGroup, while a SimpleBlock has 0xA3. This
            // shows that the remux really took the other storage path.
            for (const MatroskaCluster& c : walked.clusters)
                for (int i = 0; i < c.BlockGroup.count; ++i)
                    EXPECT_EQ(EBMLElementAt<MatroskaBlockGroup>(c.BlockGroup, i)->Block.id, 0xA1u);
        }

        const auto infoTracks = MkvinfoTracks(info);
        ASSERT_EQ(walked.tracks.size(), 1u);
        const EBMLArray& entries = walked.tracks[0].TrackEntry;
        ASSERT_EQ(static_cast<size_t>(entries.count), infoTracks.size());
        for (int i = 0; i < entries.count; ++i) {
            const MatroskaTrack& t = *EBMLElementAt<MatroskaTrack>(entries, i);
            // A copy, because operator[] on a map inserts missing names and so needs a non-const
            // object. A field mkvinfo did not print reads as an empty string.
            auto fields = infoTracks[i];
            SCOPED_TRACE(fields["Codec ID"]);
            EXPECT_EQ(std::to_string(t.TrackNumber), fields["Track number"]);
            EXPECT_EQ(t.TrackType, fields["Track type"] == "video" ? 1u : 2u);
            ASSERT_NE(t.CodecID, nullptr);
            EXPECT_EQ(t.CodecID, fields["Codec ID"]);
            // mkvinfo prints only elements present in the file, so for an absent one the schema's
            // default is expected: "eng" here, and one channel further down.
            EXPECT_EQ(t.Language, fields.count("Language") ? fields["Language"] : std::string("eng"));
            if (fields.count("Default duration"))
                EXPECT_EQ(static_cast<int64_t>(t.DefaultDuration), DurationNanoseconds(fields["Default duration"]));
            else
                EXPECT_EQ(t.DefaultDuration, 0u);
            EXPECT_EQ(t.CodecPrivate.size, fields.count("Codec's private data") ? std::stoi(fields["Codec's private data"]) : 0);
            if (t.TrackType == 1) {
                EXPECT_EQ(std::to_string(t.Video.PixelWidth), fields["Pixel width"]);
                EXPECT_EQ(std::to_string(t.Video.PixelHeight), fields["Pixel height"]);
                if (fields.count("Display width")) {
                    EXPECT_EQ(std::to_string(t.Video.DisplayWidth), fields["Display width"]);
                    EXPECT_EQ(std::to_string(t.Video.DisplayHeight), fields["Display height"]);
                }
            } else {
                EXPECT_EQ(t.Audio.SamplingFrequency, std::stod(fields["Sampling frequency"]));
                EXPECT_EQ(std::to_string(t.Audio.Channels), fields.count("Channels") ? fields["Channels"] : "1");
            }
            // Asserted first because at() throws for an unknown key.
            ASSERT_TRUE(kExpectedFourCC.count(t.CodecID)) << t.CodecID;
            EXPECT_EQ(MatroskaCodecFourCC(&t), kExpectedFourCC.at(t.CodecID));
            if (t.TrackType == 1)
                CheckVideoDescription(t);
            else
                CheckSoundDescription(t);
        }
        close(fd);
    }
}

// Together the sources reach each codec branch of the two description checks; the six-channel and
// PCM ones also bring in version 2 sound descriptions. The H.264 and MPEG-4 sources ask for
// B-frames, so their blocks are not in display order.
const Source kSources[] = {
    {"H264_AAC", "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
                 "-c:v libx264 -bf 2 -g 12 -c:a aac"},
    {"MPEG4_MP3", "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
                  "-c:v mpeg4 -bf 1 -c:a libmp3lame"},
    {"Theora_Vorbis", "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
                      "-c:v libtheora -c:a libvorbis"},
    {"WMV2_WMA2", "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
                  "-c:v wmv2 -c:a wmav2"},
    {"FLAC", "-f lavfi -i sine=frequency=440:duration=2 -c:a flac"},
    {"AC3", "-f lavfi -i sine=frequency=440:duration=2 -c:a ac3"},
    {"AAC_6ch", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 6 -c:a aac"},
    {"PCM16", "-f lavfi -i sine=frequency=440:duration=2 -c:a pcm_s16le"},
    {"PCMFloat", "-f lavfi -i sine=frequency=440:duration=2 -c:a pcm_f32le"},
};

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Files, MatroskaOracleTest, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

}  // namespace
