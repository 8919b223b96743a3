// The FLV importer on synthetic files: probing, the tag index and its time limit, the codec
// configurations, timestamps, key frames, dumps and the reference movies it builds on the movie model.
#include "parsers/flv/FLVImporter.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>
#include <QuickTimeTesting/TRecordingAliasHandler.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Initialised with the program's statics, so the tests below can use the movie calls without
// entering Movies themselves. MovieOutlivesItsImporter checks the result.
const bool kMoviesEntered = EnterMovies() == noErr;

// Appends the low n bytes of value, most significant first, as FLV and AMF0 store numbers.
// Put(out, 0x1234, 3) appends 00 12 34. Higher bits are dropped.
void Put(Bytes& out, uint64_t value, int n)
{
    for (int i = n - 1; i >= 0; --i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// Gives 13 bytes: the 9-byte header, whose flags value 5 announces audio and video, and the zero
// size field before the first tag. The length stays the same whatever dataOffset says, so passing
// 10 changes just the field.
Bytes FLVHeader(uint32_t dataOffset = 9, uint8_t version = 1)
{
    Bytes out = {'F', 'L', 'V', version, 5};
    Put(out, dataOffset, 4);
    Put(out, 0, 4);
    return out;
}

// Builds a whole tag: an 11-byte header, the body, and the size field that follows it, which
// counts header and body.
Bytes Tag(uint8_t type, uint32_t timestamp, const Bytes& data)
{
    Bytes out = {type};
    Put(out, data.size(), 3);
    // The low 24 bits of the timestamp come first and the top byte follows them. 0x01000010 is
    // stored as 00 00 10 01.
    Put(out, timestamp & 0xFFFFFF, 3);
    out.push_back(uint8_t(timestamp >> 24));
    Put(out, 0, 3);
    out.insert(out.end(), data.begin(), data.end());
    Put(out, data.size() + 11, 4);
    return out;
}

// size counts the fill bytes that follow head, not the total. Five head bytes and a size of 20
// make a 25-byte body.
Bytes Payload(std::initializer_list<uint8_t> head, size_t size, uint8_t fill)
{
    Bytes out(head);
    out.resize(out.size() + size, fill);
    return out;
}

// AMF0 "onMetaData" with an ECMA array of numbers.
Bytes MetaData(std::initializer_list<std::pair<const char*, double>> values)
{
    // Marker 2 starts a string, followed by its 16-bit length, 10 for the name below.
    Bytes out = {2, 0, 10};
    for (char c : std::string("onMetaData"))
        out.push_back(uint8_t(c));
    // Marker 8 starts an ECMA array, followed by a 32-bit entry count. The keys have a length but
    // no type marker, and marker 0 before each value says it is a number.
    out.push_back(8);
    Put(out, values.size(), 4);
    for (auto [name, number] : values) {
        Put(out, std::strlen(name), 2);
        out.insert(out.end(), name, name + std::strlen(name));
        out.push_back(0);
        // AMF0 numbers are big-endian doubles. Copying the bits into an integer lets Put write
        // them in that order whatever the host's byte order.
        uint64_t bits;
        std::memcpy(&bits, &number, 8);
        Put(out, bits, 8);
    }
    // An empty key followed by marker 9 closes the array.
    out.insert(out.end(), {0, 0, 9});
    return out;
}

// A minimal Main-profile "avcC" record (SPS and PPS bytes are placeholders).
const Bytes kAVCC = {1, 0x4D, 0x40, 0x1E, 0xFF, 0xE1, 0, 8, 0x67, 0x4D, 0x40, 0x1E, 0, 0, 0, 0, 1, 0, 4, 0x68, 0xEE, 0x3C, 0x80};

// An AVC NAL-unit tag: one slice NAL unit (4-byte length) with the given header bits after the NAL byte.
Bytes AVCSlice(bool key, int32_t composition, uint8_t nal, uint8_t sliceBits)
{
    // The high nibble is 1 for a key frame and 2 for an inter frame, and 7 is the AVC codec. The
    // second byte, 1, marks NAL units as opposed to a sequence header.
    Bytes out = {uint8_t((key ? 0x10 : 0x20) | 7), 1};
    // A negative composition time is stored as 24-bit two's complement: -40 becomes FF FF D8.
    Put(out, uint32_t(composition) & 0xFFFFFF, 3);
    // The length covers the NAL byte, the slice byte and the 18 filler bytes appended below, 20 in
    // all.
    Put(out, 20, 4);
    out.push_back(nal);
    // The slice header starts with two Exp-Golomb numbers, the first macroblock and the slice
    // type. 0xB8 is 1 011..., giving 0 and 2 (I). 0xE0 is 1 1..., giving 0 and 0 (P). 0xA8 is 1
    // 010..., giving 0 and 1 (B).
    out.push_back(sliceBits);
    out.resize(out.size() + 18, 0x55);
    return out;
}

// Owns a fresh directory for one test and removes it with its contents at the end, so each
// importer reading from it should be declared after it.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kinoport-flv-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own buffer. If it
        // fails, mPath stays empty and the destructor removes nothing.
        if (mkdtemp(pattern.data()))
            mPath = pattern;
    }
    ~TempFolder()
    {
        // The overload taking an error code reports failures through it, so a failed removal does
        // not throw out of the destructor.
        std::error_code ignored;
        if (!mPath.empty())
            std::filesystem::remove_all(mPath, ignored);
    }
    // Writing to a name already in use replaces the file, which the table-driven tests rely on
    // when they reuse one name for each case.
    std::string Write(const std::string& name, const Bytes& bytes) const
    {
        const std::string path = mPath + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

private:
    std::string mPath;
};

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct SampleInfo {
    TimeValue64 decodeTime, duration, displayOffset;
    ByteCount size;
    MediaSampleFlags flags;
};

// Reads the sample table one sample at a time by decode time, each start being the end of the
// sample before. An error ends the list early, so callers compare its size with the count they
// expect.
std::vector<SampleInfo> SamplesOf(Media media)
{
    std::vector<SampleInfo> out;
    TimeValue64 t = 0;
    for (SInt32 i = 0; i < GetMediaSampleCount(media); ++i) {
        SampleInfo s{};
        ItemCount n = 0;
        if (GetMediaSample2(media, nullptr, 0, &s.size, t, &s.decodeTime, &s.duration, &s.displayOffset, nullptr,
                            nullptr, 1, &n, &s.flags) != noErr)
            break;
        out.push_back(s);
        t = s.decodeTime + s.duration;
    }
    return out;
}

// Takes the first track of the type. The result is null if the movie has none.
Media MediaOf(Movie movie, OSType type)
{
    Track track = GetMovieIndTrackType(movie, 1, type, movieTrackMediaType);
    return track ? GetTrackMedia(track) : nullptr;
}

// Screen video (CodecID 3): a frame header of 4-bit block size and 12-bit width, the same for height.
Bytes ScreenFrame(bool key, uint8_t fill)
{
    // The width is the low 12 bits of 10 A0, 0x0A0 = 160, and the height those of 10 78, 0x078 =
    // 120. The body is 25 bytes; the importer takes off the codec byte, which leaves the 24 the
    // tests expect. The fill tells frames apart.
    return Payload({uint8_t((key ? 0x10 : 0x20) | 3), 0x10, 0xA0, 0x10, 0x78}, 20, fill);   // 160 x 120
}

// The second byte, 0, marks a sequence header. The bits of 12 10 read 00010 0100 0010 000: object
// type 2 (AAC LC), rate index 4 (44100 Hz) and 2 channels.
Bytes AACHeader() { return {0xAF, 0, 0x12, 0x10}; }
// Packet type 1 marks raw AAC data. The codec byte and the packet type are not part of the frame,
// so 30 bytes remain.
Bytes AACFrame(uint8_t fill) { return Payload({0xAF, 1}, 30, fill); }

// ---- Probe, Open and the index.

TEST(FLVImporterTest, ProbeAndOpenRejectWhatIsNotFLV)
{
    TempFolder folder;
    // A correct header with no tag after it. Its 13 bytes are not enough for either the probe or
    // Open.
    Bytes thirteen = FLVHeader();
    // This file and the next hold a complete tag, so the header field alone causes the rejection.
    Bytes offsetTen = Concat({FLVHeader(10), Tag(9, 0, ScreenFrame(true, 1))});
    Bytes version2 = Concat({FLVHeader(9, 2), Tag(9, 0, ScreenFrame(true, 1))});
    Bytes good = Concat({FLVHeader(), Tag(9, 0, ScreenFrame(true, 1))});
    Bytes magic = good;
    magic[1] = 'X';
    struct Case {
        const char* name;
        Bytes bytes;
        bool probe;
        OSErr open;
    } cases[] = {{"13 bytes", thirteen, false, -208}, {"offset 10", offsetTen, false, -208},
                 {"version 2", version2, false, -208}, {"magic", magic, false, -208},
                 {"good", good, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.Write("f.flv", c.bytes);
        // The probe and Open must agree in each case. -208 (badFileFormat) is also what a missing
        // file gives.
        EXPECT_EQ(FLVImporter::IsFLVFile(path.c_str()), c.probe);
        FLVImporter importer;
        EXPECT_EQ(importer.Open(path.c_str(), -1), c.open);
    }
    FLVImporter importer;
    EXPECT_EQ(importer.Open("/nonexistent/x.flv", -1), -208);
    EXPECT_FALSE(FLVImporter::IsFLVFile("/nonexistent/x.flv"));
}

TEST(FLVImporterTest, TagRecordsAndLists)
{
    TempFolder folder;
    // The tags, by index: 0 metadata, 1 AVC header, 2 AAC header, 3 key slice, 4 AAC frame, 5
    // inter slice, 6 AVC end of sequence, 7 empty audio, 8 an unknown type. The lists checked
    // below hold these indices.
    const Bytes file = Concat({FLVHeader(), Tag(18, 0, MetaData({{"width", 320}, {"height", 240}})),
                               Tag(9, 0, Concat({{0x17, 0, 0, 0, 0}, kAVCC})), Tag(8, 0, AACHeader()),
                               Tag(9, 0, AVCSlice(true, 0, 0x65, 0xB8)), Tag(8, 0x01000010, AACFrame(7)),
                               Tag(9, 40, AVCSlice(false, -40, 0x41, 0xE0)), Tag(9, 80, {0x17, 2, 0, 0, 0}),
                               Tag(8, 90, {}), Tag(7, 90, {1, 2, 3})});
    const std::string path = folder.Write("f.flv", file);
    FLVImporter importer;
    ASSERT_EQ(importer.Open(path.c_str(), -1), 0);
    const auto& tags = importer.Tags();
    // Tags that belong to no list are recorded all the same, so list entries can be used as
    // indices into Tags().
    ASSERT_EQ(tags.size(), 9u);
    EXPECT_EQ(importer.ScriptTags(), std::vector<int>{0});
    EXPECT_EQ(importer.AVCSequenceHeaders(), std::vector<int>{1});
    EXPECT_EQ(importer.AACSequenceHeaders(), std::vector<int>{2});
    // Tag 6 has packet type 2, which ends the AVC sequence and carries no picture, so it is not a
    // frame. The empty audio tag 7 is likewise missing from the audio list.
    EXPECT_EQ(importer.VideoFrames(), (std::vector<int>{3, 5}));
    EXPECT_EQ(importer.AudioFrames(), std::vector<int>{4});
    // A complete index leaves no position to resume from, which is reported as 0.
    EXPECT_EQ(importer.ResumeOffset(), 0);

    // The first AVC tag starts at 13; its record skips the 11-byte header and the 5 codec bytes.
    EXPECT_EQ(tags[1].tagType, 9u);
    // Counted from the end of tag 0's data: its 4-byte size field, the next tag's 11-byte header,
    // and the codec byte, packet type and 3-byte composition time.
    EXPECT_EQ(uint64_t(tags[1].dataOffset), tags[0].dataOffset + tags[0].dataSize + 4 + 11 + 5);
    EXPECT_EQ(tags[1].dataSize, int32_t(kAVCC.size()));
    EXPECT_EQ(tags[1].codecByte, 0x17u);
    EXPECT_EQ(uint64_t(tags[4].timestamp), 0x01000010u);   // the extended byte is bits 24-31
    EXPECT_EQ(tags[4].dataSize, 30);
    EXPECT_EQ(tags[4].packetType, 1u);
    // The 24-bit field FF FF D8 must be sign-extended. Read as unsigned it would be 16777176.
    EXPECT_EQ(tags[5].compositionTime, -40);
    EXPECT_EQ(tags[5].packetType, 1u);
    EXPECT_EQ(tags[7].dataSize, 0);   // nothing consumed from an empty tag
    EXPECT_EQ(tags[8].tagType, 7u);
    EXPECT_EQ(tags[8].dataSize, 3);

    // A script tag holds two values in sequence, the event name and the array that goes with it.
    ASSERT_EQ(importer.ScriptValues().size(), 2u);
    EXPECT_EQ(importer.ScriptValues()[0]->GetString(), "onMetaData");
    FLVVideoConfiguration video{};
    ASSERT_EQ(importer.GetVideoConfiguration(&video), 0);
    EXPECT_EQ(video.format, FourCC("avc1"));
    // The size matches the script's width and height; the SPS in kAVCC holds only placeholder
    // bytes.
    EXPECT_EQ(video.width, 320);
    EXPECT_EQ(video.height, 240);
    FLVAudioConfiguration audio{};
    ASSERT_EQ(importer.GetAudioConfiguration(&audio), 0);
    EXPECT_EQ(audio.format, FourCC("mp4a"));
    EXPECT_EQ(audio.samplesPerPacket, 1024);
    EXPECT_EQ(audio.bytesPerPacket, 30);

    // ReadFLVMetaData works from the path, without an open importer, and hands over an object the
    // caller must delete.
    std::unique_ptr<CAMFObject> meta(FLVImporter::ReadFLVMetaData(path.c_str()));
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->GetKind(), kAMFECMAArray);
    ASSERT_NE(meta->GetProperty("height"), nullptr);
    EXPECT_EQ(meta->GetProperty("height")->GetNumber(), 240);
    const std::string noScript = folder.Write("n.flv", Concat({FLVHeader(), Tag(9, 0, ScreenFrame(true, 1))}));
    EXPECT_EQ(FLVImporter::ReadFLVMetaData(noScript.c_str()), nullptr);
}

TEST(FLVImporterTest, ATruncatedLastTagEndsTheIndex)
{
    TempFolder folder;
    Bytes file = Concat({FLVHeader(), Tag(9, 0, ScreenFrame(true, 1)), Tag(9, 40, ScreenFrame(false, 2)),
                         Tag(9, 80, ScreenFrame(false, 3))});
    // Ten bytes take away the last tag's 4-byte size field and the last 6 bytes of its data. The
    // tag is dropped whole and the two before it stay usable.
    file.resize(file.size() - 10);
    const std::string path = folder.Write("t.flv", file);
    FLVImporter importer;
    ASSERT_EQ(importer.Open(path.c_str(), -1), 0);
    EXPECT_EQ(importer.Tags().size(), 2u);
    Movie movie = nullptr;
    ASSERT_EQ(importer.BuildMovie(&movie), 0);
    EXPECT_EQ(GetMediaSampleCount(MediaOf(movie, FourCC("vide"))), 2);
    DisposeMovie(movie);
}

TEST(FLVImporterTest, TimeLimitStopsAndContinueIndexingCompletes)
{
    TempFolder folder;
    Bytes file = FLVHeader();
    // Gives 125 pairs of a video and an audio tag, 40 ms apart, with a key frame at each full
    // second. The fill is the low byte of the time, so a frame's bytes tell when it belongs.
    for (uint32_t t = 0; t < 5000; t += 40)
        file = Concat({file, Tag(9, t, ScreenFrame(t % 1000 == 0, uint8_t(t))), Tag(8, t, Payload({0x2F}, 100, 1))});
    const std::string path = folder.Write("l.flv", file);
    FLVImporter full;
    ASSERT_EQ(full.Open(path.c_str(), -1), 0);
    ASSERT_EQ(full.VideoFrames().size(), 125u);

    FLVImporter limited;
    ASSERT_EQ(limited.Open(path.c_str(), 1), 0);
    EXPECT_TRUE(limited.IsIndexIncomplete());
    ASSERT_GT(limited.ResumeOffset(), 13);
    EXPECT_EQ(uint64_t(limited.Tags().back().timestamp), 2000u);   // the first frame 2000 ms after the first
    // Indexing resumes at the next tag header, just past the size field of the last recorded tag.
    EXPECT_EQ(uint64_t(limited.ResumeOffset()), limited.Tags().back().dataOffset + limited.Tags().back().dataSize + 4);
    // A pair takes 40 + 116 = 156 bytes. Fifty pairs, the video tag at 2000 ms and the 13 header
    // bytes put the resume offset at 7853 of 19513 bytes, a progress of about 0.40. Stretching 2 s
    // by that share gives about 4.97 s.
    EXPECT_NEAR(limited.GetIndexingProgress(), double(limited.ResumeOffset()) / double(file.size()), 1e-12);
    EXPECT_GT(limited.GetDuration(), 4.0);   // 2 s seen, stretched by the share of the file indexed
    limited.ContinueIndexing();
    EXPECT_FALSE(limited.IsIndexIncomplete());
    EXPECT_EQ(limited.GetIndexingProgress(), 1.0);
    ASSERT_EQ(limited.Tags().size(), full.Tags().size());
    // The records are compared byte for byte, so resuming has to produce the same offsets, times
    // and codec fields as one pass over the file.
    EXPECT_EQ(std::memcmp(limited.Tags().data(), full.Tags().data(), full.Tags().size() * sizeof(FLVTagRecord)), 0);
    EXPECT_EQ(limited.VideoFrames(), full.VideoFrames());
    EXPECT_EQ(limited.AudioFrames(), full.AudioFrames());
    // The last stamp, 4960 ms, less the first. The length of the last frame is not added.
    EXPECT_NEAR(full.GetDuration(), 4.96, 1e-9);

    // A key frame past the indexed part is found by indexing on.
    FLVImporter seeking;
    ASSERT_EQ(seeking.Open(path.c_str(), 1), 0);
    // Key-frame times are in units of 1/90000 s, so milliseconds are multiplied by 90. The call
    // looks forward from the given time and writes back the time of the frame it found.
    int64_t time = 3500 * 90;
    int32_t size = 0;
    ImageDescriptionHandle description = nullptr;
    const uint8_t* bytes = seeking.GetVideoKeyFrame(&time, &size, &description);
    ASSERT_NE(bytes, nullptr);
    // Key frames lie at full seconds, so the first one at or after 3500 ms is at 4000 ms, beyond
    // the 2 s indexed by Open.
    EXPECT_EQ(time, 4000 * 90);
    EXPECT_EQ(size, 24);
    // Four bytes of block and picture size come before the fill, so index 4 is the first fill
    // byte. For 4000 its value is 4000 - 15 * 256 = 160.
    EXPECT_EQ(bytes[4], uint8_t(4000));
    ASSERT_NE(description, nullptr);
    EXPECT_EQ((*description)->cType, FourCC("FSV1"));
    time = 4001 * 90;
    // The last key frame is at 4000 ms, so one millisecond later there is nothing more to find,
    // even with the whole file indexed.
    EXPECT_EQ(seeking.GetVideoKeyFrame(&time, &size, &description), nullptr);

    FLVImporter budget;
    ASSERT_EQ(budget.Open(path.c_str(), 1), 0);
    // A limit this generous lets a single call finish the index.
    budget.IndexForMilliseconds(60000);
    EXPECT_FALSE(budget.IsIndexIncomplete());
    EXPECT_EQ(budget.Tags().size(), full.Tags().size());
}

// ---- Configurations.

TEST(FLVImporterTest, VideoConfigurationsThatGiveNoTrack)
{
    TempFolder folder;
    const Bytes vp6 = Payload({0x14, 0}, 20, 1);
    const Bytes h263v0 = Payload({0x12, 0, 0, 0x80, 2, 0x0A, 0x14}, 20, 0);   // start code of version 0
    // After the 17-bit start code, 0x84 holds version 00001. Eight bits of temporal reference
    // follow, then the size code 011, split between 0x01 and 0x80. Code 3 stands for 176 x 144.
    const Bytes h263v1 = Payload({0x12, 0, 0, 0x84, 0x01, 0x80, 0}, 20, 0);   // version 1, 176 x 144
    const Bytes mp3 = Payload({0x2E, 0xFF, 0xFB, 0x90, 0x64}, 413, 0);
    // The rows whose video must fail also carry an MP3 tag, so a movie can still be built from the
    // sound alone.
    struct Case {
        const char* name;
        Bytes file;
        int result;
        OSType format;
    } cases[] = {
        {"VP6 without size", Concat({FLVHeader(), Tag(9, 0, vp6), Tag(8, 0, mp3)}), -50, 0},
        {"VP6 too small",
         Concat({FLVHeader(), Tag(18, 0, MetaData({{"width", 15}, {"height", 240}})), Tag(9, 0, vp6),
                 Tag(8, 0, mp3)}),
         -50, 0},
        {"VP6 with size",
         Concat({FLVHeader(), Tag(18, 0, MetaData({{"width", 320.4}, {"height", 239.6}})), Tag(9, 0, vp6)}), 0,
         FourCC("VP6F")},
        {"H.263 version 0", Concat({FLVHeader(), Tag(9, 0, h263v0), Tag(8, 0, mp3)}), -50, 0},
        {"H.263 version 1", Concat({FLVHeader(), Tag(9, 0, h263v1)}), 0, FourCC("FLV1")},
        {"no video", Concat({FLVHeader(), Tag(8, 0, mp3)}), -50, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.Write("v.flv", c.file);
        FLVImporter importer;
        ASSERT_EQ(importer.Open(path.c_str(), -1), 0);
        // Zeroed beforehand, because the failing rows expect format 0 afterwards.
        FLVVideoConfiguration video{};
        EXPECT_EQ(importer.GetVideoConfiguration(&video), c.result);
        EXPECT_EQ(video.format, c.format);
        if (c.format == FourCC("VP6F")) {
            // The metadata sizes are rounded to the nearest integer, not cut: 320.4 gives 320 and
            // 239.6 gives 240.
            EXPECT_EQ(video.width, 320);
            EXPECT_EQ(video.height, 240);
        }
        Movie movie = nullptr;
        const bool hasAudio = !importer.AudioFrames().empty();
        ASSERT_EQ(importer.BuildMovie(&movie), 0);
        // A video configuration that fails leaves out the video track but does not fail the movie.
        EXPECT_EQ(GetMovieIndTrackType(movie, 1, FourCC("vide"), movieTrackMediaType) != nullptr, c.format != 0);
        EXPECT_EQ(GetMovieIndTrackType(movie, 1, FourCC("soun"), movieTrackMediaType) != nullptr, hasAudio);
        DisposeMovie(movie);
    }
}

TEST(FLVImporterTest, AudioConfigurations)
{
    TempFolder folder;
    // At 128 kbit/s and 44100 Hz an MP3 frame has 144 * 128000 / 44100 = 417 bytes, and 418 with
    // the padding bit that turns 0x90 into 0x92. The four header bytes and the fill add up to
    // these sizes.
    auto mp3 = [](bool padded) { return Payload({0x2F, 0xFF, 0xFB, uint8_t(padded ? 0x92 : 0x90), 0x64}, padded ? 414 : 413, 0); };
    // The first byte of a frame holds the codec in its high nibble, then two rate bits, the sample
    // size and the channel flag. 0x6A is codec 6 at rate 2, 22050 Hz. For 0x42, 0x52 and 0xB2 the
    // rate bits are 0, so the expected 16000, 8000 and 16000 Hz follow from the codec itself.
    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        int result;
        OSType format;
        int32_t rate, channels, samples, bytes;
    } cases[] = {
        {"MP3", {mp3(false), mp3(true)}, 0, FourCC(".mp3"), 44100, 2, 1152, 418},
        {"MP3 broken", {Payload({0x2F, 0x12, 0x34, 0x56, 0x78}, 10, 0)}, -208, 0, 0, 0, 0, 0},
        {"ADPCM", {Payload({0x16, 0x40}, 99, 0)}, 0, FourCC("FlAd"), 11025, 1, 256, 100},   // 100 * 8 / 3 = 266 -> 256
        {"Nellymoser 16k", {Payload({0x42}, 64, 0)}, 0, FourCC("NELL"), 16000, 1, 256, 64},
        {"Nellymoser 8k", {Payload({0x52}, 64, 0)}, 0, FourCC("NELL"), 8000, 1, 256, 64},
        {"Nellymoser", {Payload({0x6A}, 100, 0)}, 0, FourCC("NELL"), 22050, 1, 400, 100},
        {"Speex", {Payload({0xB2}, 40, 0)}, 0, FourCC("XiSp"), 16000, 1, 640, 40},
        {"short", {Payload({0x2F}, 3, 0)}, -50, 0, 0, 0, 0, 0},
        {"PCM", {Payload({0x3F}, 100, 0)}, -50, 0, 0, 0, 0, 0},
        {"AAC without header", {AACFrame(1)}, -50, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = FLVHeader();
        uint32_t t = 0;
        // t is advanced before it is used, so the first frame is stamped 26 ms, about the length
        // of one MP3 frame at 44.1 kHz.
        for (const Bytes& f : c.frames)
            file = Concat({file, Tag(8, t += 26, f)});
        const std::string path = folder.Write("a.flv", file);
        FLVImporter importer;
        ASSERT_EQ(importer.Open(path.c_str(), -1), 0);
        FLVAudioConfiguration a{};
        EXPECT_EQ(importer.GetAudioConfiguration(&a), c.result);
        // A failed configuration is judged by its result code alone. The zeros in those rows are
        // not compared.
        if (c.result != 0)
            continue;
        EXPECT_EQ(a.format, c.format);
        EXPECT_EQ(a.sampleRate, c.rate);
        EXPECT_EQ(a.channels, c.channels);
        EXPECT_EQ(a.samplesPerPacket, c.samples);
        // With MP3 frames of 417 and 418 bytes, the larger one is expected.
        EXPECT_EQ(a.bytesPerPacket, c.bytes);
    }
}

// ---- Timing.

TEST(FLVImporterTest, VideoFramesBecomeSamplesOfTheirSpacing)
{
    TempFolder folder;
    // Five frames, two of them stamped 80 ms. A sample lasts until the next stamp, so the earlier
    // of the two would have no length.
    const std::string path = folder.Write(
        "v.flv", Concat({FLVHeader(), Tag(9, 0, ScreenFrame(true, 1)), Tag(9, 40, ScreenFrame(false, 2)),
                         Tag(9, 80, ScreenFrame(false, 3)), Tag(9, 80, ScreenFrame(false, 4)),
                         Tag(9, 120, ScreenFrame(false, 5))}));
    FLVImporter importer;
    ASSERT_EQ(importer.Open(path.c_str(), -1), 0);
    Movie movie = nullptr;
    ASSERT_EQ(importer.BuildMovie(&movie), 0);
    Media media = MediaOf(movie, FourCC("vide"));
    // With a time scale of 1000, media times are the tag timestamps in milliseconds.
    EXPECT_EQ(GetMediaTimeScale(media), 1000);
    const auto samples = SamplesOf(media);
    ASSERT_EQ(samples.size(), 4u);   // of the two frames at 80 ms the first is left out
    // The last frame has no successor to measure against, yet it must get 40 ms like the others.
    for (const SampleInfo& s : samples)
        EXPECT_EQ(s.duration, 40);
    // The key frame must be a sync sample and the inter frame after it must not.
    EXPECT_EQ(samples[0].flags & mediaSampleNotSync, 0);
    EXPECT_NE(samples[1].flags & mediaSampleNotSync, 0);
    Handle data = NewHandle(0);
    SInt32 size = 0;
    ASSERT_EQ(GetMediaSample(media, data, 0, &size, 80, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr), 0);
    ASSERT_EQ(size, 24);
    // The last of the 24 sample bytes is fill, which tells the two frames at 80 ms apart.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(*data)[23], 4);   // the second frame at 80 ms
    DisposeHandle(data);
    DisposeMovie(movie);
}

TEST(FLVImporterTest, AudioFollowsItsOwnClockAndIsCutToTheVideo)
{
    TempFolder folder;
    // 862 AAC frames (1024 samples at 44.1 kHz: 20 s of audio) stamped over 10 s: scale 20 / 10.
    Bytes file = Concat({FLVHeader(), Tag(8, 0, AACHeader())});
    // Spreads the stamps evenly from 0 for the first frame to 10000 ms for the last.
    for (int i = 0; i < 862; ++i)
        file = Concat({file, Tag(8, uint32_t(i * 10000 / 861), AACFrame(uint8_t(i)))});
    const std::string audioOnly = folder.Write("a.flv", file);
    FLVImporter importer;
    ASSERT_EQ(importer.Open(audioOnly.c_str(), -1), 0);
    const auto scale = importer.GetTimestampScale();
    // The 861 intervals between the frames hold 861 * 1024 samples, or 19992 ms at 44100 Hz,
    // against the 10000 ms covered by the stamps. The pair is the ratio used to stretch the
    // stamps.
    EXPECT_EQ(scale.first, 861 * 1024 * 1000 / 44100);
    EXPECT_EQ(scale.second, 10000);
    EXPECT_NEAR(importer.GetDuration(), 10.0, 1e-9);   // audio spans are not scaled
    Movie movie = nullptr;
    ASSERT_EQ(importer.BuildMovie(&movie), 0);
    Media media = MediaOf(movie, FourCC("soun"));
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(GetMediaTimeScale(media), 44100);
    EXPECT_EQ(GetMediaSampleCount(media), 862);
    // Scaled stamps put 1024 samples (23.2 ms) between frames 11.6 ms apart.
    EXPECT_NEAR(double(GetMediaDuration(media)), 861 * 1024.0, 861 * 2.0);
    Track track = GetMovieIndTrackType(movie, 1, FourCC("soun"), movieTrackMediaType);
    // No video: the whole audio stays.
    EXPECT_NEAR(double(GetTrackDuration(track)), double(GetMediaDuration(media)) * GetMovieTimeScale(movie) / 44100, 1.0);
    DisposeMovie(movie);

    // Audio from 1 s to 5 s, video 0..2 s: an empty edit of 1 s and the audio cut to whole samples.
    Bytes mixed = Concat({FLVHeader(), Tag(8, 0, AACHeader())});
    for (uint32_t t = 0; t <= 2000; t += 40)
        mixed = Concat({mixed, Tag(9, t, ScreenFrame(t == 0, 1))});
    // 173 packets of 1024 samples last about 4.02 s, so sound starting at 1 s runs about 3 s past
    // the picture.
    for (uint32_t i = 0; i < 173; ++i)
        mixed = Concat({mixed, Tag(8, 1000 + i * 1024 * 1000 / 44100, AACFrame(2))});
    const std::string both = folder.Write("b.flv", mixed);
    // The same importer opens a second file. Its scale and lists must come from the new file, with
    // nothing left of the stretched stamps.
    ASSERT_EQ(importer.Open(both.c_str(), -1), 0);
    // These stamps follow the sample count, so no stretching is wanted and the ratio is 1 to 1.
    EXPECT_EQ(importer.GetTimestampScale(), (std::pair<int64_t, int64_t>{1, 1}));
    ASSERT_EQ(importer.BuildMovie(&movie), 0);
    track = GetMovieIndTrackType(movie, 1, FourCC("soun"), movieTrackMediaType);
    const TimeScale T = GetMovieTimeScale(movie);
    // The last unit of the first second is still inside the empty edit, which maps to -1. One unit
    // later the sound starts at media time 0.
    EXPECT_EQ(TrackTimeToMediaTime(T - 1, track), -1);
    EXPECT_EQ(TrackTimeToMediaTime(T, track), 0);
    // The video media counts milliseconds, so its length is multiplied by the movie scale and
    // divided by 1000.
    const int64_t videoEnd = int64_t(GetMediaDuration(MediaOf(movie, FourCC("vide")))) * T / 1000;
    EXPECT_LE(GetTrackDuration(track), videoEnd);
    // Cutting at a packet boundary may end the sound early, but by less than one packet of 1024
    // samples. The extra unit is for rounding.
    EXPECT_GT(GetTrackDuration(track), videoEnd - 1024 * T / 44100 - 1);
    DisposeMovie(movie);
}

TEST(FLVImporterTest, CompositionTimesBecomeDisplayOffsetsInWholeFrames)
{
    TempFolder folder;
    // Decode order I P B B; composition times 40, 118, 0 (left as none), 2.
    const std::string path = folder.Write(
        "c.flv", Concat({FLVHeader(), Tag(18, 0, MetaData({{"width", 320}, {"height", 240}})),
                         Tag(9, 0, Concat({{0x17, 0, 0, 0, 0}, kAVCC})), Tag(9, 0, AVCSlice(true, 40, 0x65, 0xB8)),
                         Tag(9, 40, AVCSlice(false, 118, 0x41, 0xE0)), Tag(9, 80, AVCSlice(false, 0, 0x01, 0xA8)),
                         Tag(9, 120, AVCSlice(false, 2, 0x01, 0xA8))}));
    FLVImporter importer;
    ASSERT_EQ(importer.Open(path.c_str(), -1), 0);
    Movie movie = nullptr;
    ASSERT_EQ(importer.BuildMovie(&movie), 0);
    const auto samples = SamplesOf(MediaOf(movie, FourCC("vide")));
    ASSERT_EQ(samples.size(), 4u);
    // The first frame, shown first, is shown from the start; the others at their tags' times.
    const TimeValue64 offsets[] = {0, 120, 0, 0};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(samples[i].displayOffset, offsets[i]) << i;
    Track video = GetMovieIndTrackType(movie, 1, FourCC("vide"), movieTrackMediaType);
    EXPECT_EQ(TrackTimeToMediaTime(0, video), 0);
    // Track and media times must still agree at 80 ms, so the reordering has added no delay to the
    // track.
    EXPECT_EQ(TrackTimeToMediaTime(TimeValue(GetMovieTimeScale(movie)) * 80 / 1000, video), 80);
    DisposeMovie(movie);
}

TEST(FLVImporterTest, SliceTypesGiveDisplayOffsetsWithoutCompositionTimes)
{
    TempFolder folder;
    // Decode order I P b b (b not referenced) with every composition time 0: offsets 1, 3, 0, 0 frames.
    const std::string path = folder.Write(
        "s.flv", Concat({FLVHeader(), Tag(18, 0, MetaData({{"width", 320}, {"height", 240}})),
                         Tag(9, 0, Concat({{0x17, 0, 0, 0, 0}, kAVCC})), Tag(9, 0, AVCSlice(true, 0, 0x65, 0xB8)),
                         Tag(9, 40, AVCSlice(false, 0, 0x41, 0xE0)), Tag(9, 80, AVCSlice(false, 0, 0x01, 0xA8)),
                         Tag(9, 120, AVCSlice(false, 0, 0x01, 0xA8))}));
    FLVImporter importer;
    ASSERT_EQ(importer.Open(path.c_str(), -1), 0);
    Movie movie = nullptr;
    ASSERT_EQ(importer.BuildMovie(&movie), 0);
    auto samples = SamplesOf(MediaOf(movie, FourCC("vide")));
    ASSERT_EQ(samples.size(), 4u);
    const TimeValue64 offsets[] = {40, 120, 0, 0};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(samples[i].displayOffset, offsets[i]) << i;
    DisposeMovie(movie);

    // A failing sample-table call leaves the rest out: the track keeps what the media holds.
    TFailNextMovieCall(kTMovieFailSampleTable, -108);
    // The build still reports success although a sample-table call returned -108 (memFullErr). It
    // is also a second build from the same importer, so the index must survive the first.
    ASSERT_EQ(importer.BuildMovie(&movie), 0);
    EXPECT_EQ(GetMediaSampleCount(MediaOf(movie, FourCC("vide"))), 0);
    DisposeMovie(movie);
}

// classes holds one value per sample in decode order, and offsets the expected display offsets in
// frames.
struct ClassCase {
    std::vector<int> classes;
    std::vector<int64_t> offsets;
};

TEST(FLVImporterTest, OffsetsFromClasses)
{
    // A sample's index plus its offset is its display slot. For {2, 3, 5, 4, 4} the offsets {1, 4,
    // 1, -1, 0} give slots 1, 5, 3, 2 and 4, so the order shown is I, b, B, b, P. Referenced B
    // frames are class 5 and unreferenced ones class 4.
    const ClassCase cases[] = {
        {{2, 3, 4, 4}, {1, 3, 0, 0}},                       // I P b b
        {{2, 3, 5, 4, 4}, {1, 4, 1, -1, 0}},                // I P B b b: B shown between the two b
        {{0, 2, 3, 4}, {0, 1, 2, 0}},                       // an unknown first sample stays 0
        {{1, 4, 4, 2}, {3, 0, 0, 1}},                       // a parameter set counts like a reference
        {{2, 3, 5, 5, 4, 4, 4}, {1, 6, 3, 0, -2, -1, 0}},   // two reference B in a row
        {{5}, {1}},                                         // a weight is cut to its group, itself counted
        {{3, 5, 4}, {3, 1, -1}},
        {{}, {}},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.classes));
        EXPECT_EQ(FLVOffsetsFromClasses(c.classes), c.offsets);
    }
    // Runs of 32 and more reference B: weights are cut to the members left without forming 2^q.
    std::vector<int> longRun = {2};
    longRun.insert(longRun.end(), 40, 5);
    longRun.push_back(4);
    const auto offsets = FLVOffsetsFromClasses(longRun);
    ASSERT_EQ(offsets.size(), longRun.size());
    EXPECT_EQ(offsets[0], 42);   // the I frame waits for all 41 B
    EXPECT_EQ(offsets[1], 41);   // weight min(2^40 - 1, 41) = 41
    // An oversized weight would throw display slots far out of range, so each slot is held between
    // 0 and twice the number of samples.
    for (size_t i = 1; i < offsets.size(); ++i) {
        EXPECT_GE(int64_t(i) + offsets[i], 0) << i;
        EXPECT_LE(int64_t(i) + offsets[i], 2 * int64_t(offsets.size())) << i;
    }
}

// ---- Key frames, dumps and audio files.

TEST(FLVImporterTest, KeyFramesDumpsAndAudioFiles)
{
    TempFolder folder;
    // By index: an inter frame, 8 bytes of sound, another inter frame, a key frame, and 9 bytes of
    // sound.
    const std::string path = folder.Write(
        "k.flv", Concat({FLVHeader(), Tag(9, 0, ScreenFrame(false, 1)), Tag(8, 0, Payload({0x42}, 8, 0xA1)),
                         Tag(9, 40, ScreenFrame(false, 2)), Tag(9, 80, ScreenFrame(true, 3)),
                         Tag(8, 80, Payload({0x42}, 9, 0xA2))}));
    FLVImporter importer;
    ASSERT_EQ(importer.Open(path.c_str(), -1), 0);
    struct Want {
        int64_t ask, time;
        uint8_t fill;
    } wants[] = {{0, 0, 1}, {1, 7200, 3}, {7200, 7200, 3}};   // the first frame counts as a key frame
    // Asking for 0 gives the opening frame. Asking for 1 must pass over the inter frame at 40 ms
    // and reach the key frame at 80 ms, which is 80 * 90 = 7200.
    for (const Want& w : wants) {
        int64_t time = w.ask;
        int32_t size = 0;
        ImageDescriptionHandle description = nullptr;
        const uint8_t* bytes = importer.GetVideoKeyFrame(&time, &size, &description);
        ASSERT_NE(bytes, nullptr) << w.ask;
        EXPECT_EQ(time, w.time);
        EXPECT_EQ(bytes[size - 1], w.fill);
        EXPECT_NE(description, nullptr);
    }

    const std::string out = folder.Write("out.raw", {});
    ASSERT_EQ(importer.WriteAudioFrames(out.c_str()), 0);
    // The two packets, 8 and 9 bytes, are written one after the other without their codec bytes.
    EXPECT_EQ(std::filesystem::file_size(out), 17u);
    EXPECT_EQ(importer.WriteAudioFrames("/nonexistent/dir/a.raw"), -50);

    char* text = nullptr;
    size_t length = 0;
    FILE* listing = open_memstream(&text, &length);
    importer.PrintTags(listing);
    importer.PrintVideoFrames(listing);
    importer.PrintAudioFrames(listing);
    // open_memstream promises text and length after a flush or a close, so the dump is taken after
    // fclose. The buffer then belongs to the caller and is released with free.
    std::fclose(listing);
    const std::string dump(text, length);
    std::free(text);
    // The fields are printed in hexadecimal. The first frame's data starts at 13 + 11 + 1 = 25,
    // shown as 19. Its 24 bytes are shown as 18, and its codec byte as 23.
    EXPECT_NE(dump.find("\nAll chunks:\n\n#0: 9 - 19 - 18 - 23 - 0 - 0 - 0\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\nSyncFrames:\n\n#1: 0x"), std::string::npos) << dump;
    EXPECT_NE(dump.find("#2: "), std::string::npos) << dump;
    EXPECT_NE(dump.find("\nAudio:\n\n#1: "), std::string::npos) << dump;
    EXPECT_NE(dump.find(" - 8 - 42 - 0 (7200 - 3600)\n"), std::string::npos) << dump;
}

TEST(FLVImporterTest, MovieOutlivesItsImporter)
{
    TempFolder folder;
    const std::string path = folder.Write(
        "m.flv", Concat({FLVHeader(), Tag(8, 0, AACHeader()), Tag(9, 0, ScreenFrame(true, 0x77)),
                         Tag(8, 0, AACFrame(0x66)), Tag(9, 40, ScreenFrame(false, 0x78))}));
    Movie movie = nullptr;
    {
        // The block ends the importer's life before a single sample is read, so the movie can't
        // depend on its buffers or its open file.
        FLVImporter importer;
        ASSERT_EQ(importer.Open(path.c_str(), -1), 0);
        ASSERT_EQ(importer.BuildMovie(&movie), 0);
    }
    EXPECT_TRUE(kMoviesEntered);
    // 24 and 30 are the frame sizes without their codec bytes, and the last byte of each sample is
    // the fill of the first frame of its kind.
    for (auto [type, size, last] : {std::tuple{FourCC("vide"), 24, 0x77}, std::tuple{FourCC("soun"), 30, 0x66}}) {
        Handle data = NewHandle(0);
        SInt32 got = 0;
        ASSERT_EQ(GetMediaSample(MediaOf(movie, type), data, 0, &got, 0, nullptr, nullptr, nullptr, nullptr, 1, nullptr,
                                 nullptr),
                  0);
        ASSERT_EQ(got, size);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(*data)[got - 1], last);
        DisposeHandle(data);
    }
    DisposeMovie(movie);

    FLVImporter nothing;
    const std::string empty = folder.Write("e.flv", Concat({FLVHeader(), Tag(18, 0, MetaData({{"width", 2}}))}));
    // A file with nothing but metadata still opens. The failure comes later, when there is no
    // track to build.
    ASSERT_EQ(nothing.Open(empty.c_str(), -1), 0);
    // A non-null start value shows that a failing BuildMovie sets the result to null itself. The
    // value is never used as a movie.
    movie = reinterpret_cast<Movie>(1);
    EXPECT_EQ(nothing.BuildMovie(&movie), -50);
    EXPECT_EQ(movie, nullptr);
    FLVMovieInfo info;
    EXPECT_EQ(nothing.GetMovieInfo(&info), -50);
    EXPECT_EQ(info.audioCount, 0);
}

}  // namespace
