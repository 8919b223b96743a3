// Raw DTS files: ffmpeg's core streams and hand-built ones, in the DTS-HD container, with extension
// substreams, LBR streams; where the stream and its frames are found and which bytes reach the decoder (a
// test double that records them).

#include "components/rawaudio/CQTDTSFile.h"

#include "DTSTestFrames.h"
#include "RawAudioTestSupport.h"

#include <AudioUnit/AudioCodec.h>
#include <QuickTimeTesting/TFakeComponent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <memory>

#include <unistd.h>

namespace {

using rawtest::Bytes;
using rawtest::OpenOn;
using rawtest::ReadAllSamples;
using rawtest::WriteFile;
using namespace dtstest;

// A 'DTS1' decoder that records each packet and gives, for output channel j, (j + 1) / 64 + packet / 1024.
struct RecordingDecoder {
    // One entry for each append call. Its length also numbers the packets in the output, so the
    // first packet adds 1 / 1024 to the samples produced after it.
    std::vector<Bytes> packets;
    // The output format from the last initialise call; the produce handler takes its channel count
    // from here.
    AudioStreamBasicDescription out{};
    std::unique_ptr<TFakeComponent> component;
    // The handlers capture this, so the object must stay where it was built. The tests create it
    // before the CQTDTSFile, because the file already has its decoder chosen once constructed.
    RecordingDecoder()
    {
        FakeComponentTable table;
        table.description = {kAudioDecoderComponentType, FourCC("DTS1"), FourCC("TEST"), 0, 0};
        table.name = "Recording DTS decoder";
        table.answers.push_back({kAudioCodecInitializeSelect, 0, [this](ComponentParameters* cp, Handle) {
                                     // Parameter 1 of the initialise call is the output format. It
                                     // is copied because later calls need it.
                                     out = *reinterpret_cast<const AudioStreamBasicDescription*>(
                                         ComponentParameter(cp, 1));
                                     return ComponentResult(0);
                                 }});
        table.answers.push_back({kAudioCodecUninitializeSelect, 0, nullptr});
        table.answers.push_back({kAudioCodecAppendInputDataSelect, 0, [this](ComponentParameters* cp, Handle) {
                                     // Parameter 0 points at the data and parameter 1 at its byte
                                     // count. The bytes are copied so that the tests can compare
                                     // them after the read is over.
                                     const auto* data = reinterpret_cast<const UInt8*>(ComponentParameter(cp, 0));
                                     packets.emplace_back(data,
                                                          data + *reinterpret_cast<UInt32*>(ComponentParameter(cp, 1)));
                                     return ComponentResult(0);
                                 }});
        table.answers.push_back({kAudioCodecProduceOutputDataSelect, 0, [this](ComponentParameters* cp, Handle) {
                                     auto* data = reinterpret_cast<float*>(ComponentParameter(cp, 0));
                                     auto* bytes = reinterpret_cast<UInt32*>(ComponentParameter(cp, 1));
                                     auto* count = reinterpret_cast<UInt32*>(ComponentParameter(cp, 2));
                                     const UInt32 channels = out.mChannelsPerFrame;
                                     // Gives the smaller of the frames asked for and the frames
                                     // that fit the buffer, at 4 bytes a channel. An initialise
                                     // call must have come first, as the channel count divides
                                     // here.
                                     const UInt32 n = std::min(*count, *bytes / (4 * channels));
                                     // Within one packet a channel has a single constant value;
                                     // for the third packet, channel 1 is 2/64 + 3/1024. These are
                                     // binary fractions, so the floats hold them exactly.
                                     for (UInt32 i = 0; i < n * channels; ++i)
                                         data[i] = float(i % channels + 1) / 64 + float(packets.size()) / 1024;
                                     *bytes = n * channels * 4;
                                     *count = n;
                                     return ComponentResult(0);
                                 }});
        // Built last, since the table has to hold its handlers by then.
        component = std::make_unique<TFakeComponent>(table);
    }
};

const Bytes& FFmpegDTS(const std::string& layout, int rate, double seconds)
{
    // ffmpeg marks its DTS encoder as experimental and refuses it without -strict -2.
    return rawtest::FFmpegStream(layout, rate, seconds, "-c:a dca -strict -2 -f dts");
}

Bytes Concat(const std::vector<Bytes>& frames)
{
    // Frames are joined with nothing between them, so a frame's offset is the sum of the sizes
    // before it.
    Bytes all;
    for (const Bytes& f : frames)
        all.insert(all.end(), f.begin(), f.end());
    return all;
}

// Cases that need ffmpeg's streams use this fixture and are skipped where ffmpeg is missing. Those
// under the plain CQTDTSFile suite build their frames by hand and run regardless.
class CQTDTSFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!rawtest::HaveFfmpeg())
            GTEST_SKIP() << "ffmpeg makes the streams";
    }
};

TEST_F(CQTDTSFileTest, StreamsFramesAndWhatReachesTheDecoder)
{
    const Bytes& stereo = FFmpegDTS("stereo", 48000, 2);
    const Bytes& six = FFmpegDTS("5.1", 48000, 2);
    const Bytes& low = FFmpegDTS("stereo", 24000, 2);
    const Bytes& longer = FFmpegDTS("stereo", 48000, 12);
    // The unindexed case below depends on a file of more than 1 MiB.
    ASSERT_GT(longer.size(), 0x100000u);
    const std::vector<Bytes> stereoFrames = rawtest::SplitDTSFrames(stereo);
    ASSERT_GT(stereoFrames.size(), 20u);
    std::vector<Bytes> withSubstreams;
    // Puts a 320-byte substream without LBR data behind each core. The distance between frames
    // then grows by 320 while the frame size stays that of the core.
    for (const Bytes& f : stereoFrames) {
        withSubstreams.push_back(f);
        withSubstreams.push_back(Substream(320, 16, false, Bytes{0xA5}));
    }
    // file is what goes on disk; stream is the elementary stream inside it, from which the packets
    // the decoder should see are taken. The two differ for the container and substream cases.
    const struct {
        const char* name;
        Bytes file;
        const Bytes* stream;
        SInt64 start;
        SInt32 channels, rate, samples, arrangement, lfe;
        bool indexed;
        SInt32 distance;   // 0: the frames' own size
    } cases[] = {
        {"48 kHz stereo", stereo, &stereo, 0, 2, 48000, 512, 2, 0, true, 0},
        {"48 kHz 5.1", six, &six, 0, 6, 48000, 512, 9, 1, true, 0},
        {"24 kHz stereo, at 48000 Hz", low, &low, 0, 2, 48000, 1024, 2, 0, true, 0},
        {"regular above 1 MiB", longer, &longer, 0, 2, 48000, 512, 2, 0, false, 0},
        {"DTS-HD container", DTSHDContainer(stereo), &stereo, 72, 2, 48000, 512, 2, 0, true, 0},
        {"DTS-HD payload past the file's end", DTSHDContainer(stereo, 1ull << 40), &stereo, 72, 2, 48000, 512, 2, 0,
         true, 0},
        {"a substream without LBR behind each core", Concat(withSubstreams), &stereo, 0, 2, 48000, 512, 2, 0, true,
         SInt32(stereoFrames[0].size()) + 320},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Split from the bare stream, so container bytes and substreams do not count as frames.
        const std::vector<Bytes> frames = rawtest::SplitDTSFrames(*c.stream);
        ASSERT_FALSE(frames.empty());
        const std::string path = WriteFile("stream.dts", c.file);
        DTSStreamInfo probed{};
        // The probe is asked both with and without an information struct, since the caller may
        // pass null.
        ASSERT_TRUE(IsDTSFile(TFSSpec(path.c_str()), &probed));
        EXPECT_TRUE(IsDTSFile(TFSSpec(path.c_str()), nullptr));

        RecordingDecoder decoder;
        CQTDTSFile file;
        // The double registered just above has been found by the time the constructor returns,
        // before a file is open.
        EXPECT_EQ(file.Decoder().subtype, FourCC("DTS1"));
        ASSERT_EQ(OpenOn(file, path), 0);
        DTSStreamInfo info{};
        file.GetStreamInfo(&info);
        // Compares the structs as raw bytes, which is why both start out zeroed.
        EXPECT_EQ(std::memcmp(&info, &probed, sizeof info), 0) << "the probe reports what the open scans";
        EXPECT_EQ(info.format, kDTSFormat);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sampleRate, c.rate);
        EXPECT_EQ(info.samplesPerFrame, c.samples);
        EXPECT_EQ(info.arrangement, c.arrangement);
        EXPECT_EQ(info.lfe, c.lfe);
        // frameBytes is the core frame alone, while frameDistance is the step to the next frame.
        // They differ in the substream case, by 320.
        EXPECT_EQ(info.frameBytes, SInt32(frames[0].size()));
        EXPECT_EQ(info.frameDistance, c.distance ? c.distance : SInt32(frames[0].size()));
        // start is 72 in the container cases, the offset of the payload, and end is the file's
        // size even where the container claims a payload of 2^40 bytes.
        EXPECT_EQ(info.start, c.start);
        EXPECT_EQ(info.end, SInt64(c.file.size()));
        if (c.indexed) {
            // The index has one entry more than there are frames, so that the last frame too has
            // an end to subtract from.
            ASSERT_EQ(file.FrameIndex().size(), frames.size() + 1);
            EXPECT_EQ(info.frameCount, UInt32(frames.size()));
            EXPECT_EQ(file.FrameIndex()[1] - file.FrameIndex()[0], UInt32(info.frameDistance));
        } else {
            EXPECT_TRUE(file.FrameIndex().empty());
            // Without an index the count is the file size divided by the frame size, rounded down.
            EXPECT_EQ(info.frameCount, UInt32(c.file.size() / frames[0].size()));
        }
        // The output is stereo float whatever the stream's channels, so 5.1 also takes 8 bytes a
        // sample frame.
        EXPECT_EQ(file.GetVirtualSize(), 98 + UInt64(info.frameCount) * UInt64(c.samples) * 8);

        const Bytes samples = ReadAllSamples(file, 50000);
        ASSERT_EQ(decoder.packets.size(), frames.size()) << "one packet per frame";
        // The packets must match the core frames exactly; in the substream case this shows that
        // the 320 bytes behind each core are left out.
        for (size_t k = 0; k < frames.size(); ++k)
            ASSERT_EQ(decoder.packets[k], frames[k]) << "frame " << k << ": the core frame alone";
        // The double's channels through the mix table, frame by frame.
        const std::vector<float> f = rawtest::Floats(samples);
        const size_t perFrame = size_t(c.samples) * 2;
        ASSERT_EQ(f.size(), size_t(info.frameCount) * perFrame);
        // Compares the left channel at the start of frames 2 and 3. Their packets differ by 1/1024
        // in each channel, so a repeated or swapped frame would break the order.
        EXPECT_GT(f[perFrame * 3], f[perFrame * 2]) << "later packets carry larger values";
    }
}

TEST_F(CQTDTSFileTest, SpacingLimitLiftsForAShorterFrameButNotForLongerOnes)
{
    const Bytes& longer = FFmpegDTS("stereo", 48000, 12);
    // The test edits these frames one by one and joins them again, so the frame sizes in the file
    // are known exactly.
    const std::vector<Bytes> frames = rawtest::SplitDTSFrames(longer);
    const size_t size = frames[0].size();
    ASSERT_GT(frames.size(), 200u);
    // A frame resized, its header saying so.
    auto resized = [](Bytes s, size_t bytes) {
        // The header stores the frame size less one in 14 bits: the low 2 bits of byte 5, byte 6
        // and the high 4 bits of byte 7. A frame of 2013 bytes stores 2012 = 0x7DC, giving 0, 0x7D
        // and 0xC. The masks keep the neighbouring fields.
        const size_t fsize = bytes - 1;
        // Shortening cuts the end off and lengthening appends zeros; the header comes first and
        // survives both.
        s.resize(bytes, 0);
        s[5] = UInt8((s[5] & 0xFC) | (fsize >> 12));
        s[6] = UInt8(fsize >> 4);
        s[7] = UInt8((s[7] & 0x0F) | ((fsize & 0xF) << 4));
        return s;
    };
    // Frame 20 made 40 bytes shorter; or every frame from 20 on 40 bytes longer: distances that only grow.
    std::vector<Bytes> shorter = frames;
    // One distance falls below the ones before it, and the file is then expected to be indexed.
    shorter[20] = resized(shorter[20], size - 40);
    std::vector<Bytes> padded = frames;
    // From frame 20 on the distance is size + 40 and does not fall again, so fixed spacing is
    // expected to stay, at the larger distance.
    for (size_t k = 20; k < padded.size(); ++k)
        padded[k] = resized(padded[k], size + 40);
    const struct {
        const char* name;
        std::vector<Bytes> frames;
        bool indexed;
        SInt32 distance;
    } cases[] = {{"one shorter frame", shorter, true, SInt32(size)},
                 {"one longer gap", padded, false, SInt32(size + 40)}};
    for (const auto& c : cases) {
        const Bytes file = Concat(c.frames);
        const std::string path = WriteFile("spacing.dts", file);
        CQTDTSFile f;
        ASSERT_EQ(OpenOn(f, path), 0) << c.name;
        DTSStreamInfo info{};
        f.GetStreamInfo(&info);
        EXPECT_EQ(!f.FrameIndex().empty(), c.indexed) << c.name;
        EXPECT_EQ(info.frameDistance, c.distance) << c.name;
        if (c.indexed) {
            EXPECT_EQ(f.FrameIndex().size(), c.frames.size() + 1) << c.name;
            // Frame 20 spans its own shorter size in the index, although frameDistance still
            // reports the usual one.
            EXPECT_EQ(f.FrameIndex()[21] - f.FrameIndex()[20], UInt32(size - 40)) << c.name;
        }
        // Every frame the count covers reaches the decoder once, in order, also where the wide spacing
        // loses its place after frame 0.
        RecordingDecoder decoder;
        // A second file object is needed, because f was constructed before the double existed.
        CQTDTSFile g;
        ASSERT_EQ(OpenOn(g, path), 0) << c.name;
        ReadAllSamples(g, 20000);
        // Compared with the file's own count rather than with the number of frames written,
        // because the wider fixed spacing need not give the same number.
        ASSERT_EQ(decoder.packets.size(), size_t(g.FrameCount())) << c.name;
        for (size_t k = 0; k < decoder.packets.size(); ++k)
            ASSERT_EQ(decoder.packets[k], c.frames[k]) << c.name << " frame " << k;
    }
}

TEST_F(CQTDTSFileTest, OneLostByteAfterTheRegularStartOnlySilencesItsFrame)
{
    const Bytes& longer = FFmpegDTS("stereo", 48000, 24);
    const std::vector<Bytes> frames = rawtest::SplitDTSFrames(longer);
    const size_t size = frames[0].size();
    // Leaves at least 50 frames behind the 2 MiB mark, so the damage has regular frames on both
    // sides.
    ASSERT_GT(longer.size(), 0x200000u + 50 * size);
    // The first frame that starts past 2 MiB, plus one for margin. With frames of 2013 bytes,
    // 2097152 / 2013 is 1041, so cut is 1043 and starts at byte 2,099,559.
    const size_t cut = 0x200000 / size + 2;
    Bytes damaged = longer;
    // Removes byte 500 of the frame, behind its header, so the header still parses and the frames
    // after it start one byte early.
    damaged.erase(damaged.begin() + long(cut * size + 500));
    const std::string path = WriteFile("cut.dts", damaged);
    RecordingDecoder decoder;
    CQTDTSFile file;
    ASSERT_EQ(OpenOn(file, path), 0);
    DTSStreamInfo info{};
    file.GetStreamInfo(&info);
    const UInt32 opened = info.frameCount;
    // One byte is missing from a run of equal frames, so the rounded-down count is one less than
    // the number of frames encoded.
    EXPECT_EQ(opened, UInt32(damaged.size() / size));
    EXPECT_TRUE(file.FrameIndex().empty());
    // The virtual size is noted before reading. The index is built during the reads, and neither
    // the size nor the frame count may change under a caller who has already seen them.
    const UInt64 virtualSize = file.GetVirtualSize();
    ReadAllSamples(file, 8192);
    EXPECT_EQ(file.GetVirtualSize(), virtualSize);
    file.GetStreamInfo(&info);
    EXPECT_EQ(info.frameCount, opened);
    // Up to the damaged frame the fixed spacing; the frame after it starts a byte early, so the whole-stream
    // index takes over, where the damaged frame's span swallows it and later frames follow one place earlier.
    ASSERT_EQ(decoder.packets.size(), frames.size() - 1);
    for (size_t k = 0; k < cut; ++k)
        ASSERT_EQ(decoder.packets[k], frames[k]) << k;
    // The damaged frame has size - 1 bytes left, but its packet is still size bytes long. Its last
    // byte is therefore the first byte of the next frame.
    EXPECT_EQ(decoder.packets[cut],
              Bytes(damaged.begin() + long(cut * size), damaged.begin() + long((cut + 1) * size)));
    ASSERT_EQ(file.FrameIndex().size(), frames.size());
    // Frame cut + 2 would start at (cut + 2) x size and lies one byte earlier after the loss. It
    // directly follows the damaged frame in the index, so frame cut + 1 has no entry.
    EXPECT_EQ(file.FrameIndex()[cut + 1], UInt32((cut + 2) * size - 1));
    // From here packet k is original frame k + 1, and the loop stops before k + 1 runs past the
    // last frame.
    for (size_t k = cut + 1; k + 1 < frames.size(); ++k)
        ASSERT_EQ(decoder.packets[k], frames[k + 1]) << k;
}

TEST_F(CQTDTSFileTest, ProbeLooksAtTheFirstSixteenKiBWithoutInformation)
{
    const Bytes& stereo = FFmpegDTS("stereo", 48000, 2);
    Bytes damaged = stereo;
    // After 16 KiB: core syncs whose headers fail, and nothing good after them.
    for (size_t at = 0x4000 + 64; at + 16 < damaged.size(); at += 16) {
        // The other twelve bytes are zero. Copied at 16-byte steps, the blocks also wipe out the
        // original data between the false sync words.
        const UInt8 bad[16] = {0x7F, 0xFE, 0x80, 0x01};
        std::copy(bad, bad + 16, damaged.begin() + long(at));
    }
    const std::string path = WriteFile("damaged.dts", damaged);
    // Without an information struct the probe still accepts the file, as its first 16 KiB are
    // intact. With one it has to scan on and meets the bad headers.
    EXPECT_TRUE(IsDTSFile(TFSSpec(path.c_str()), nullptr));
    DTSStreamInfo info{};
    EXPECT_FALSE(IsDTSFile(TFSSpec(path.c_str()), &info)) << "the whole stream ends on a header that fails";
    CQTDTSFile file;
    // The open needs the stream information as well, so it refuses a file that the short probe
    // accepts.
    EXPECT_EQ(OpenOn(file, path), -208);
}

TEST(CQTDTSFile, RangesAndNamesThatAreNotDTS)
{
    const Bytes core = CoreFrame({});
    Bytes stream;
    // Eight identical frames in a row, so one matching header is followed by others at a constant
    // distance.
    for (int i = 0; i < 8; ++i)
        stream.insert(stream.end(), core.begin(), core.end());
    Bytes wrongTag = DTSHDContainer(stream);
    // Changes the last letter of the 8-byte tag DTSHDHDR, which leaves the part before it intact.
    wrongTag[7] = 'X';
    Bytes brokenChain = DTSHDContainer(stream);
    brokenChain[16 + 8 + 7 + 16] = 0xFF;   // the second chunk's size runs far past what was read
    Bytes hugeChunk = DTSHDContainer(stream);
    // Sets the eight size bytes at offsets 40 to 47. Added to an offset, 2^64 - 1 wraps to a step
    // of -1, so a chunk walk must check the size before adding it.
    for (int i = 0; i < 8; ++i)
        hugeChunk[16 + 8 + i + 16] = 0xFF;   // a size of 2^64 - 1 must not wrap to a small step
    // Drops the first byte, so the payload no longer begins with a sync word although the frames
    // behind it still hold whole ones.
    Bytes notSynced = DTSHDContainer(Bytes(stream.begin() + 1, stream.end()));
    const struct {
        const char* name;
        const char* file;
        Bytes bytes;
        bool dts;
    } cases[] = {
        {"a stream", "a.dts", stream, true},
        {"capital extension", "b.DTS", stream, true},
        {"DTS-HD extension", "c.dtshd", DTSHDContainer(stream), true},
        {"cpt extension", "d.cpt", stream, true},
        {"another extension", "e.wav", stream, false},
        {"container without DHDR", "f.dtshd", wrongTag, false},
        {"chunk sizes past the bytes read", "g.dtshd", brokenChain, false},
        {"a chunk size of 2^64 - 1", "h.dtshd", hugeChunk, false},
        {"stream without a sync word", "i.dtshd", notSynced, false},
        {"only the container tag", "j.dts", Bytes{'D', 'T', 'S', 'H', 'D', 'H', 'D', 'R'}, false},
        {"zeros", "k.dts", Bytes(4000, 0), false},
    };
    for (const auto& c : cases) {
        const std::string path = WriteFile(c.file, c.bytes);
        // The file name is part of the case: the same stream bytes are accepted under .dts and
        // refused under .wav.
        EXPECT_EQ(IsDTSFile(TFSSpec(path.c_str()), nullptr), c.dts) << c.name;
        // The open is checked for the other names; for .wav only the probe's answer is laid down.
        if (std::string(c.file).find(".wav") == std::string::npos) {
            CQTDTSFile file;
            EXPECT_EQ(OpenOn(file, path), c.dts ? 0 : -208) << c.name;
        }
        std::remove(path.c_str());
    }
    // The process id in the name keeps test runs at the same time from sharing the file and the
    // codes set on it.
    const std::string path = WriteFile("typed-" + std::to_string(getpid()) + ".bin", stream);
    TFSSpec spec(path.c_str());
    // Neither the .bin extension nor the file's codes say DTS yet, so a later yes can come only
    // from the codes set below.
    EXPECT_FALSE(IsDTSFileType(spec));
    for (OSType type : {FourCC("DTS "), FourCC("dts ")}) {
        // The DTS code goes in as the second argument and 'TVOD' as the first. Both the capital
        // and the small spelling have to be accepted.
        spec.SetTypeAndCreator(FourCC("TVOD"), type);
        EXPECT_TRUE(IsDTSFileType(spec)) << type;
        EXPECT_TRUE(IsDTSFile(spec, nullptr)) << type;
    }
}

TEST(CQTDTSFile, SixteenByteRangeHasNoFramesAndReadsAsSilence)
{
    const Bytes core = CoreFrame({});
    // Sixteen bytes hold the start of a core header but no whole frame.
    const std::string path = WriteFile("tiny.dts", Bytes(core.begin(), core.begin() + 16));
    DTSStreamInfo info{};
    ASSERT_TRUE(IsDTSFile(TFSSpec(path.c_str()), &info));
    EXPECT_EQ(info.frameCount, 16u) << "the range's length, no division";
    EXPECT_EQ(info.samplesPerFrame, 0);
    CQTDTSFile file;
    ASSERT_EQ(OpenOn(file, path), 0);
    EXPECT_EQ(file.FrameCount(), 16u);
    // 16 frames x 0 samples x 8 bytes add nothing to the 98 header bytes.
    EXPECT_EQ(file.GetVirtualSize(), 98u);
    Bytes b(64, 0xEE);
    // Position 98 is already the end of the virtual file. Frames are zero bytes long here, so a
    // read can neither divide by the frame length nor move on by it, and it still has to return.
    SInt64 at = 98;
    file.ReadVirtual(b.data(), 64, at);
    EXPECT_EQ(b, Bytes(64, 0)) << "reads past a frame of no samples are silence, and end";
}

TEST(CQTDTSFile, LBRStreamsIndexFromTheirFirstInitialisationHeader)
{
    const LBRInit init{.rateCode = 14, .speakerMask = 0x0003};   // 192 kHz: 16384 samples a frame
    // Substreams of 800 bytes that differ in the type of their LBR header; only type 2 is given
    // initialisation data.
    const Bytes type0 = Substream(800, 20, false, LBRHeader(0));
    const Bytes type2 = Substream(800, 20, false, LBRHeader(2, init));
    const Bytes type1 = Substream(800, 20, false, LBRHeader(1));
    const Bytes stream = Concat({type0, type0, type2, type1, type0, type1});
    const std::string path = WriteFile("lbr.dts", stream);
    DTSStreamInfo info{};
    ASSERT_TRUE(IsDTSFile(TFSSpec(path.c_str()), &info));
    EXPECT_EQ(info.sampleRate, 192000);
    EXPECT_EQ(info.samplesPerFrame, 16384);
    // The mask 0x0003 stands for three channels, reported as arrangement 5 without LFE.
    EXPECT_EQ(info.channels, 3);
    EXPECT_EQ(info.arrangement, 5);
    EXPECT_EQ(info.frameCount, 4u) << "the frames before the first initialisation header are skipped";

    RecordingDecoder decoder;
    CQTDTSFile file;
    ASSERT_EQ(OpenOn(file, path), 0);
    // Two substreams of type 0 come first, 2 x 800 = 1600 bytes, which leaves 4 of the 6 as
    // frames.
    EXPECT_EQ(file.FrameIndex().front(), 1600u);
    // The last frame first: its header needs the initialisation the scan saw.
    Bytes last(16384 * 8, 0xEE);
    // Frame 3 starts at 98 + 3 x 131072, since 16384 samples of 8 bytes make 131072.
    SInt64 at = 98 + 3 * SInt64(last.size());
    file.ReadVirtual(last.data(), SInt32(last.size()), at);
    // Going straight to the last frame decodes that frame alone; the three before it are not fed
    // to the decoder.
    ASSERT_EQ(decoder.packets.size(), 1u);
    EXPECT_EQ(decoder.packets[0], type1);
    EXPECT_EQ(decoder.out.mChannelsPerFrame, 3u);
    const std::vector<float> f = rawtest::Floats(last);
    // Through the channel-order row 2, 0, 1: channel 1 is the centre, channel 2 the left.
    const double ch1 = 2.0 / 64 + 1.0 / 1024, ch2 = 3.0 / 64 + 1.0 / 1024, ch0 = 1.0 / 64 + 1.0 / 1024;
    // This is the first packet, so it adds 1/1024 to each channel. The left side is 0.875 x
    // 0.0322266 + 0.0478516 = 0.0760498, and the right is 0.0447998 with channel 0 in place of
    // channel 2. Channels taken in their own order would give other sums.
    EXPECT_NEAR(f[0], 0.875 * ch1 + ch2, 1e-6);
    EXPECT_NEAR(f[1], 0.875 * ch1 + ch0, 1e-6);
    EXPECT_NE(f[2 * 16384 - 1], 0.0f) << "all 16384 samples";
}

TEST(CQTDTSFile, LongestCoreFramesOfTheMostChannelsFitTheirBuffers)
{
    // 8 kHz cores of 128 blocks: 16384 samples a frame, eight channels and the LFE through the decoder.
    Bytes stream;
    for (int i = 0; i < 4; ++i) {
        // 128 blocks of 32 samples are 4096 samples at 8 kHz; the decoder's rate is four times
        // that, so a frame gives 16384. Arrangement 15 has eight channels, and the LFE makes nine.
        const Bytes core = CoreFrame({.nblks = 127, .amode = 15, .sfreq = 1, .lff = 1}, UInt8(i));
        stream.insert(stream.end(), core.begin(), core.end());
    }
    const std::string path = WriteFile("eight-khz.dts", stream);
    RecordingDecoder decoder;
    CQTDTSFile file;
    ASSERT_EQ(OpenOn(file, path), 0);
    EXPECT_EQ(file.CurrentSamplesPerFrame(), 16384);
    const Bytes samples = ReadAllSamples(file, 1 << 20);
    ASSERT_EQ(decoder.packets.size(), 4u);
    // Nine channels of 16384 floats are 589,824 bytes for one frame, against 131,072 bytes after
    // the stereo mix.
    EXPECT_EQ(decoder.out.mChannelsPerFrame, 9u);
    const std::vector<float> f = rawtest::Floats(samples);
    ASSERT_EQ(f.size(), 4u * 16384 * 2);
    // Every sample of every frame mixed, none left over: the last sample frame of each frame is non-zero.
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_NE(f[(k + 1) * 16384 * 2 - 1], 0.0f) << k;
        // Both indices are left samples, the first and the last of the same frame. They can differ
        // only if the frame was put together from more than one packet or left partly unmixed.
        EXPECT_EQ(f[k * 16384 * 2], f[(k + 1) * 16384 * 2 - 2]) << "the double gives each packet one value";
    }
}

TEST(CQTDTSFile, NoDecoderStillOpensAndReadsSilence)
{
    Bytes stream;
    for (int i = 0; i < 8; ++i) {
        // The frame's length has to come from its header here, since there is no decoder to tell
        // it.
        const Bytes core = CoreFrame({.nblks = 127, .sfreq = 1}, UInt8(i));   // 8 kHz, 16384 samples
        stream.insert(stream.end(), core.begin(), core.end());
    }
    const std::string path = WriteFile("silent.dts", stream);
    CQTDTSFile file;
    // No double is registered in this test, so the file is left without a codec, and opening must
    // still succeed.
    EXPECT_EQ(file.Decoder().codec, nullptr);
    ASSERT_EQ(OpenOn(file, path), 0);
    EXPECT_EQ(file.CurrentSamplesPerFrame(), 16384);
    // An 8 kHz core is reported at 32000 Hz, in step with its 4096 samples becoming 16384.
    EXPECT_EQ(file.SampleRate(), 32000);
    const Bytes samples = ReadAllSamples(file, 100000);
    // The silence has the full length, 8 frames of 131072 bytes, so the duration does not depend
    // on a decoder being present.
    EXPECT_EQ(samples.size(), 8u * 16384 * 8);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](UInt8 b) { return b == 0; }));
}

}   // namespace
