// The Matroska reader on synthetic files written with the test EBML writer: probing, track choice, time
// scales, the index (key frames, lace timing, presentation order), settings, key-frame fetching and the
// reference movies it builds on the movie model.
#include "parsers/matroska/MatroskaReader.h"
#include "EBMLWriter.h"
#include "TempFile.h"

#include "foundation/LException.h"
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>
#include <QuickTimeTesting/TRecordingAliasHandler.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <tuple>
#include <string>
#include <vector>

namespace {

using namespace ebmltest;

// Builds the EBML header that opens each synthetic file. Only the document type varies, so a case
// such as "webm" differs from a valid file in that one string and nothing else.
Bytes Header(const std::string& docType = "matroska")
{
    return Master(0x1A45DFA3, {Unsigned(0x4286, 1), Unsigned(0x42F7, 1), Unsigned(0x42F2, 4), Unsigned(0x42F3, 8),
                               String(0x4282, docType), Unsigned(0x4287, 4), Unsigned(0x4285, 2)});
}

// Describes one track for TrackEntry. A zero or empty optional field leaves its element out of the
// file, which is how a case makes the reader fall back on its own defaults. The rate and channels
// are exceptions: they are written for each audio track, whatever their value, and are ignored for
// the other types.
struct TrackSpec {
    uint64_t number;
    uint64_t type;   // 1 video, 2 audio, 0x11 subtitle
    std::string codec;
    // In nanoseconds, as Matroska stores it: 40000000 is 40 ms, or 25 frames a second.
    uint64_t defaultDuration = 0;
    double rate = 48000;
    uint64_t channels = 2;
    uint64_t bitDepth = 0;
    std::string language = "";
    // A four-character code. It can make a video track usable even though its codec ID is unknown;
    // see the "YUV2" case of the rejection table.
    uint64_t colourSpace = 0;
    Bytes privateData = {};
    uint64_t displayWidth = 0, displayHeight = 0;
};

// Writes the number, type and codec ID for each track, then the optional elements, then the video
// or audio master that matches the type. A subtitle track, type 0x11, gets neither master.
Bytes TrackEntry(const TrackSpec& t)
{
    Bytes payload = Concat({Unsigned(0xD7, t.number), Unsigned(0x83, t.type), String(0x86, t.codec)});
    if (t.defaultDuration)
        Append(payload, Unsigned(0x23E383, t.defaultDuration));
    if (!t.language.empty())
        Append(payload, String(0x22B59C, t.language));
    if (!t.privateData.empty())
        Append(payload, Element(0x63A2, t.privateData));
    if (t.type == 1) {
        // The coded size is the same for each video track, so the expectations of 320 by 240
        // further down rest on this line.
        Bytes video = Concat({Unsigned(0xB0, 320), Unsigned(0xBA, 240)});
        // The width alone decides whether a display size is written, so a spec that sets it has to
        // set the height as well.
        if (t.displayWidth) {
            Append(video, Concat({Unsigned(0x54B0, t.displayWidth), Unsigned(0x54BA, t.displayHeight)}));
        }
        if (t.colourSpace)
            Append(video, Unsigned(0x2EB524, t.colourSpace, 4));
        Append(payload, Element(0xE0, video));
    } else if (t.type == 2) {
        Bytes audio = Concat({Float(0xB5, t.rate), Unsigned(0x9F, t.channels)});
        if (t.bitDepth)
            Append(audio, Unsigned(0x6264, t.bitDepth));
        Append(payload, Element(0xE1, audio));
    }
    return Element(0xAE, payload);
}

// Writes one block with its own key-frame bit, 0x80. The time is relative to the cluster's
// timecode and signed, so a block can lie before its cluster; 16 bits limit it to 32767 ticks
// either way. With more than one frame a lacing has to be given.
Bytes SimpleBlock(uint64_t track, int16_t time, bool key, const std::vector<Bytes>& frames, Lacing lacing = Lacing::None)
{
    return Element(0xA3, BlockData(track, time, key ? 0x80 : 0x00, frames, lacing));
}

// Writes a block inside a group. Its flags byte is 0, so the block itself does not say whether it
// is a key frame; the reader has to work that out from the references, which are times relative to
// this block, negative for earlier frames.
Bytes BlockGroup(uint64_t track, int16_t time, std::vector<int64_t> references, const Bytes& frame,
                 uint64_t duration = 0)
{
    Bytes payload = Element(0xA1, BlockData(track, time, 0, {frame}));
    for (int64_t r : references)
        Append(payload, Signed(0xFB, r, 2));
    if (duration)
        Append(payload, Unsigned(0x9B, duration));
    return Element(0xA0, payload);
}

// Puts the timecode in front of the blocks, which are timed relative to it, and keeps the blocks
// in the given order. That order is the decode order, so presentation times may go up and down
// within a cluster.
Bytes Cluster(uint64_t timecode, std::initializer_list<Bytes> blocks)
{
    Bytes payload = Unsigned(0xE7, timecode);
    for (const Bytes& b : blocks)
        Append(payload, b);
    return Element(0x1F43B675, payload);
}

// Each cue point names track 1 and position 0. Only the times tell the points apart, so these cues
// can mark key frames but do not lead to a real cluster.
Bytes Cues(std::initializer_list<uint64_t> times)
{
    Bytes payload;
    for (uint64_t t : times)
        Append(payload, Master(0xBB, {Unsigned(0xB3, t), Master(0xB7, {Unsigned(0xF7, 1), Unsigned(0xF1, 0)})}));
    return Element(0x1C53BB6B, payload);
}

// The scale is the length of one tick in nanoseconds: with 1000000, which nearly all cases use,
// block and cluster times are milliseconds.
Bytes Info(uint64_t timecodeScale) { return Master(0x1549A966, {Unsigned(0x2AD7B1, timecodeScale)}); }

Bytes Tracks(const std::vector<TrackSpec>& tracks)
{
    Bytes payload;
    for (const TrackSpec& t : tracks)
        Append(payload, TrackEntry(t));
    return Element(0x1654AE6B, payload);
}

// Wraps the payload in a header and one segment. The segment's size is asked for at a width of 8
// whether it is known or not, so the two forms differ in the size value and not in the layout of
// what follows.
Bytes File(const Bytes& segmentPayload, bool unknownSize = false, const std::string& docType = "matroska")
{
    Bytes out = Header(docType);
    Append(out, ID(0x18538067));
    Append(out, unknownSize ? UnknownSize(8) : VInt(segmentPayload.size(), 8));
    Append(out, segmentPayload);
    return out;
}

// A frame of one repeated byte. Giving frames different sizes and fills lets a check on the bytes
// read tell which frame they came from.
Bytes Frame(size_t size, uint8_t fill) { return Bytes(size, fill); }

// The usual video track: number 1, 40 ms a frame, no display size, with private data so that an
// "avc1" description can be built.
const TrackSpec kVideo{1, 1, "V_MPEG4/ISO/AVC", 40000000, 0, 0, 0, "", 0, {1, 0x4D, 0, 0x1E, 0xFF, 0xE0, 0}};
// The usual audio track: number 2, 48 kHz stereo, with neither a default duration nor private
// data.
const TrackSpec kAudio{2, 2, "A_AAC", 0, 48000, 2};

// Sample reads go through the registered data handlers.
const bool kMoviesEntered = EnterMovies() == noErr;

// Writes the bytes to a temporary file and opens a reader on it in one step. The members are built
// in the order they are declared, so the file exists before the reader opens it, and they are
// destroyed in reverse, so the reader goes before its file.
struct Opened {
    TempFile file;
    MatroskaReader reader;
    // Has to stay the last member: its initializer calls Open on the reader with the file's path,
    // and both must have been constructed by then.
    OSErr result;
    // With -1 the reader walks all the clusters in Open; with 1 it stops after the first and
    // leaves the rest for later calls.
    explicit Opened(const Bytes& bytes, int maxClusters = -1) : file(bytes), result(reader.Open(file.Path().c_str(), maxClusters))
    {
        // An EXPECT, because the ASSERT macros return from the function they are in and cannot be
        // used in a constructor.
        EXPECT_TRUE(kMoviesEntered);
    }
};

// A movie's track of a media type, its media and what its samples look like.
Media MediaOf(Movie movie, OSType type, int index = 1)
{
    // The index counts from 1 and only among tracks of the given type, so index 2 with "soun" is
    // the second sound track wherever it stands in the movie. With no such track the result is
    // null.
    Track track = GetMovieIndTrackType(movie, index, type, movieTrackMediaType);
    return track ? GetTrackMedia(track) : nullptr;
}

// What the media reports about one sample, with times in units of the media's time scale. The
// presentation time is decodeTime plus displayOffset.
struct SampleInfo {
    TimeValue64 decodeTime, duration, displayOffset;
    ByteCount size;
    MediaSampleFlags flags;
};

// Lists a media's samples in decode order. It stops at the first lookup that fails, so the result
// can be shorter than the media's sample count; callers compare the size before they index into
// it.
std::vector<SampleInfo> SamplesOf(Media media)
{
    std::vector<SampleInfo> out;
    TimeValue64 t = 0;
    for (SInt32 i = 0; i < GetMediaSampleCount(media); ++i) {
        SampleInfo s{};
        ItemCount n = 0;
        // The null buffer of size 0 asks for the sample's description without its data, and the 1
        // limits each call to a single sample, so equal neighbours are still listed one by one.
        if (GetMediaSample2(media, nullptr, 0, &s.size, t, &s.decodeTime, &s.duration, &s.displayOffset, nullptr,
                            nullptr, 1, &n, &s.flags) != noErr)
            break;
        out.push_back(s);
        // Samples follow each other without gaps in decode time, so the end of this one is where
        // the next is found: durations 40, 40, 1 and 39 give lookups at 0, 40, 80, 81 and 120.
        t = s.decodeTime + s.duration;
    }
    return out;
}

// ---- Probe and Open.

struct RejectCase {
    const char* name;
    Bytes bytes;
    // What IsMatroskaFile should answer. It can be true where Open fails, since a file may have
    // the right header and still lack a segment or a usable codec.
    bool probe;
    // What Open should return for the same bytes, 0 when the file is accepted.
    OSErr open;
};

TEST(MatroskaReaderTest, ProbeAndOpenRejectWhatIsNotMatroska)
{
    const Bytes good = File(Concat({Info(1000000), Tracks({kVideo}), Cluster(0, {SimpleBlock(1, 0, true, {Frame(100, 1)})})}));
    // A proper header in a file of exactly 64 bytes, which the probe has to turn down on its
    // length.
    Bytes sixtyFour = Header();
    sixtyFour.resize(64, 0xEC);   // a Void-like tail: exactly 64 bytes in all
    // A copy of the accepted file with only its first byte changed, so a refusal can come from
    // nothing but the magic number.
    Bytes badMagic = good;
    badMagic[0] = 0x1B;
    // The 80 filler bytes take the file past the 64-byte limit. The probe accepts it on its
    // header, and it is Open that finds no segment.
    Bytes noSegment = Header();
    Append(noSegment, Element(0xEC, Bytes(80, 0)));
    const RejectCase cases[] = {
        {"good", good, true, 0},
        {"64 bytes", sixtyFour, false, -208},
        {"webm", File(Concat({Info(1000000), Tracks({kVideo}), Cluster(0, {SimpleBlock(1, 0, true, {Frame(100, 1)})})}),
                      false, "webm"),
         false, -208},
        {"magic", badMagic, false, -208},
        {"no segment", noSegment, true, -208},
        {"unknown codec", File(Concat({Tracks({{1, 1, "V_UNKNOWN"}}), Cluster(0, {SimpleBlock(1, 0, true, {Frame(9, 1)})})})), true, -208},
        {"unknown codec, colour space",
         File(Concat({Tracks({{1, 1, "V_UNKNOWN", 0, 0, 0, 0, "", FourCC("YUV2")}}),
                      Cluster(0, {SimpleBlock(1, 0, true, {Frame(9, 1)})})})),
         true, 0},
        {"unknown first audio", File(Concat({Tracks({{2, 2, "A_NOPE"}}), Cluster(0, {SimpleBlock(2, 0, true, {Frame(9, 1)})})})), true, -208},
    };
    // Probe and Open run separately on each file, with a new reader each time, so one case cannot
    // leave state behind for the next.
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.bytes);
        EXPECT_EQ(MatroskaReader::IsMatroskaFile(file.Path().c_str()), c.probe);
        MatroskaReader reader;
        EXPECT_EQ(reader.Open(file.Path().c_str(), -1), c.open);
    }
    // A path that cannot be opened gives the same error as a file of the wrong kind, and the probe
    // answers false.
    MatroskaReader reader;
    EXPECT_EQ(reader.Open("/nonexistent/file.mkv", -1), -208);
    EXPECT_FALSE(MatroskaReader::IsMatroskaFile("/nonexistent/file.mkv"));
}

// A scale that divides a second evenly becomes ticks per second with factor 1: 1000000000 / 100000
// = 10000. 333333 does not divide it, so the reader counts in nanoseconds and multiplies each
// timecode by 333333. A scale of 0 is treated as 1000000.
TEST(MatroskaReaderTest, TimeScalePairsAndUnknownSegmentSize)
{
    struct Case {
        uint64_t timecodeScale;
        bool unknownSize;
        uint64_t timeScale, factor;
        // The expected time scale of the movie's media. For 333333 this is 3000, the rounded
        // number of ticks in a second, and not the reader's own 1000000000.
        TimeScale media;
    } cases[] = {{1000000, false, 1000, 1, 1000}, {333333, true, 1000000000, 333333, 3000}, {0, true, 1000, 1, 1000},
                 {100000, false, 10000, 1, 10000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timecodeScale);
        // Frames at ticks 0, 3 and 6, spread over two clusters so that the cluster count and the
        // sample count differ.
        Opened o(File(Concat({Info(c.timecodeScale), Tracks({kVideo}),
                              Cluster(0, {SimpleBlock(1, 0, true, {Frame(50, 1)}), SimpleBlock(1, 3, false, {Frame(50, 2)})}),
                              Cluster(6, {SimpleBlock(1, 0, false, {Frame(50, 3)})})}),
                      c.unknownSize));
        ASSERT_EQ(o.result, 0);
        EXPECT_EQ(o.reader.TimeScale(), c.timeScale);
        EXPECT_EQ(o.reader.TimecodeFactor(), c.factor);
        // Both clusters have to be found in the unknown-size case too, where the segment does not
        // say where it ends.
        EXPECT_EQ(o.reader.ClusterCount(), 2);
        EXPECT_EQ(o.reader.VideoSamples().size(), 3u);
        Movie movie = nullptr;
        ASSERT_EQ(o.reader.BuildMovie(&movie), 0);
        EXPECT_EQ(GetMediaTimeScale(MediaOf(movie, FourCC("vide"))), c.media);
        DisposeMovie(movie);
    }
}

TEST(MatroskaReaderTest, KeepsFirstVideoAndEightAudioTracks)
{
    // Tracks 1 and 2 are video, 3 is a subtitle and 4 to 12 are nine audio tracks, one more than
    // the reader keeps.
    std::vector<TrackSpec> tracks = {kVideo, {2, 1, "V_MPEG4/ISO/AVC"}, {3, 0x11, "S_TEXT/UTF8"}};
    for (uint64_t n = 4; n < 13; ++n)
        tracks.push_back({n, 2, "A_PCM/INT/LIT", 0, 8000, 1, 16});
    Bytes cluster = Unsigned(0xE7, 0);
    // One block for each of the twelve tracks, so the index shows directly which were kept: one
    // video and eight audio samples make 9.
    for (uint64_t n = 1; n < 13; ++n)
        Append(cluster, SimpleBlock(n, 0, true, {Frame(20, uint8_t(n))}));
    Opened o(File(Concat({Info(1000000), Tracks(tracks), Element(0x1F43B675, cluster)})));
    ASSERT_EQ(o.result, 0);
    ASSERT_NE(o.reader.VideoTrack(), nullptr);
    EXPECT_EQ(o.reader.VideoTrack()->TrackNumber, 1u);
    ASSERT_EQ(o.reader.AudioTrackCount(), 8);
    // The audio tracks keep the order of the file, so index 0 is track 4 and index 7 is track 11.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(o.reader.AudioTrack(i)->TrackNumber, uint64_t(4 + i));
    // The second video, the subtitle and the ninth audio track leave nothing in the index.
    EXPECT_EQ(o.reader.Samples().size(), 9u);
    for (const MatroskaSample& s : o.reader.Samples())
        EXPECT_TRUE(s.trackNumber == 1 || (s.trackNumber >= 4 && s.trackNumber <= 11)) << s.trackNumber;
}

// ---- The index.

TEST(MatroskaReaderTest, BlockKeyFramesFollowReferencesTimeZeroAndCues)
{
    // Blocks at 0 (time 0), 40 (cue point), 80 (references back), 120 (references forward), 160 (after a
    // reference was seen), and a video track without a cue at 200 before any reference in a second file.
    Opened o(File(Concat({Info(1000000), Tracks({kVideo}), Cues({40}),
                          Cluster(0, {BlockGroup(1, 0, {}, Frame(30, 1)), BlockGroup(1, 40, {}, Frame(30, 2)),
                                      BlockGroup(1, 80, {-40}, Frame(30, 3)), BlockGroup(1, 120, {40}, Frame(30, 4)),
                                      BlockGroup(1, 160, {}, Frame(30, 5))})})));
    ASSERT_EQ(o.result, 0);
    const auto& s = o.reader.Samples();
    ASSERT_EQ(s.size(), 5u);
    // 0x80 marks a key frame. The first block gets it for time 0, the second for its cue at 40 and
    // the last because it has no references although the track has been seen to use them. A
    // reference back to 40 gives 0, and a block with only a forward reference gets 1.
    const uint32_t expected[] = {0x80, 0x80, 0x00, 0x01, 0x80};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(s[i].flags, expected[i]) << i;

    // Neither track has a cue here, and both blocks lie at 40 and not at 0, so none of the video
    // rules above can apply and the two results differ by track type alone.
    Opened early(File(Concat({Info(1000000), Tracks({kVideo, {2, 2, "A_AAC"}}),
                              Cluster(0, {BlockGroup(1, 40, {}, Frame(30, 1)), BlockGroup(2, 40, {}, Frame(10, 2))})})));
    ASSERT_EQ(early.result, 0);
    ASSERT_EQ(early.reader.Samples().size(), 2u);
    EXPECT_EQ(early.reader.Samples()[0].flags, 0u);      // video, no cue, no reference seen yet
    EXPECT_EQ(early.reader.Samples()[1].flags, 0x80u);   // audio Blocks are always key frames
}

TEST(MatroskaReaderTest, LacedAudioIsRetimedFromTheNextBlock)
{
    // Three Xiph-laced frames at 0 and two EBML-laced at 30, no durations: the first block's frames are
    // spread by 30 / 3 = 10, which the last block's frames take over.
    const TrackSpec audio{2, 2, "A_VORBIS", 0, 44100, 2};
    // The 300-byte frame needs two bytes for its size in Xiph lacing, 255 + 45, so sizes of more
    // than one byte are covered as well.
    Opened o(File(Concat({Info(1000000), Tracks({audio}),
                          Cluster(100, {SimpleBlock(2, 0, true, {Frame(7, 1), Frame(300, 2), Frame(5, 3)}, Lacing::Xiph),
                                        SimpleBlock(2, 30, true, {Frame(8, 4), Frame(9, 5)}, Lacing::EBML)})})));
    ASSERT_EQ(o.result, 0) << "Vorbis without private data still maps";
    const auto& s = o.reader.Samples();
    ASSERT_EQ(s.size(), 5u);
    // The first block is at 100 and the next at 130, so its three frames get 100, 110 and 120. The
    // second has no block after it and reuses the step of 10 for 130 and 140.
    const int64_t times[] = {100, 110, 120, 130, 140};
    const uint32_t sizes[] = {7, 300, 5, 8, 9};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(s[i].time, times[i]) << i;
        EXPECT_EQ(s[i].size, sizes[i]) << i;
        // Frames of one lace lie next to each other in the file. Sample 3 opens the second block,
        // whose header bytes come in between, so it is left out.
        if (i > 0 && i != 3) {
            EXPECT_EQ(s[i].fileOffset, s[i - 1].fileOffset + s[i - 1].size) << i;
        }
    }
}

TEST(MatroskaReaderTest, OutOfOrderVideoGetsSortedTimesAndNonNegativeOffsets)
{
    // Decode order I P B B with presentation times 0, 120, 40, 80 (ms) in a cluster at 1000: the times stay
    // absolute, as they do without reordering.
    Opened o(File(Concat({Info(1000000), Tracks({kVideo}),
                          Cluster(1000, {SimpleBlock(1, 0, true, {Frame(40, 1)}), SimpleBlock(1, 120, false, {Frame(41, 2)}),
                                         SimpleBlock(1, 40, false, {Frame(42, 3)}), SimpleBlock(1, 80, false, {Frame(43, 4)})})})));
    ASSERT_EQ(o.result, 0);
    const auto& s = o.reader.Samples();
    ASSERT_EQ(s.size(), 4u);
    // The block times 1000, 1120, 1040, 1080 are sorted to serve as decode times. Presentation
    // minus decode time is then 0, 80, -40, -40, and adding 40 to each removes the negative values
    // and gives the offsets 40, 120, 0, 0.
    const int64_t times[] = {1000, 1040, 1080, 1120};
    const int32_t offsets[] = {40, 120, 0, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s[i].time, times[i]) << i;
        EXPECT_EQ(s[i].displayOffset, offsets[i]) << i;
    }

    // Through the movie: "avc1" with display offsets that are multiples of the 40-unit frame; the first
    // sample also covers the time before it and is shown from movie time 0, the others at the file's
    // times (40 later in the media, which the track's edit takes back).
    Movie movie = nullptr;
    ASSERT_EQ(o.reader.BuildMovie(&movie), 0);
    const auto samples = SamplesOf(MediaOf(movie, FourCC("vide")));
    ASSERT_EQ(samples.size(), 4u);
    // The first sample lasts its own 40 and the 1000 before the cluster's time, so the second
    // still starts at decode time 1040.
    const TimeValue64 durations[] = {1040, 40, 40, 40};
    // Decode times 0, 1040, 1080 and 1120 plus the offsets 40, 120, 0 and 0.
    const TimeValue64 pts[] = {40, 1160, 1080, 1120};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(samples[i].duration, durations[i]) << i;
        EXPECT_EQ(samples[i].displayOffset % 40, 0) << i;
        EXPECT_EQ(samples[i].decodeTime + samples[i].displayOffset, pts[i]) << i;
    }
    Track video = GetMovieIndTrackType(movie, 1, FourCC("vide"), movieTrackMediaType);
    EXPECT_EQ(TrackTimeToMediaTime(0, video), 40);
    // 1080 ms is converted to movie time, multiplying before dividing so that the integer division
    // loses as little as possible. The edit's shift of 40 then leads to media time 1120, where the
    // last frame is presented.
    EXPECT_EQ(TrackTimeToMediaTime(TimeValue(GetMovieTimeScale(movie)) * 1080 / 1000, video), 1120);
    EXPECT_EQ(samples[0].flags & mediaSampleNotSync, 0);
    EXPECT_NE(samples[1].flags & mediaSampleNotSync, 0);
    DisposeMovie(movie);
}

TEST(MatroskaReaderTest, PartialOpenBuildsTheIndexWhenParsingFinishes)
{
    const Bytes bytes = File(Concat({Info(1000000), Tracks({kVideo}), Cluster(0, {SimpleBlock(1, 0, true, {Frame(10, 1)})}),
                                     Cluster(40, {SimpleBlock(1, 0, false, {Frame(10, 2)})}),
                                     Cluster(80, {SimpleBlock(1, 0, true, {Frame(10, 3)})})}));
    // Only the first of three clusters is walked in Open.
    Opened o(bytes, 1);
    ASSERT_EQ(o.result, 0);
    EXPECT_TRUE(o.reader.HasUnparsedClusters());
    // The three clusters are alike in size, so one of them is a third of the work.
    EXPECT_NEAR(o.reader.ParseProgress(), 1.0 / 3, 1e-9);
    // The sample list stays empty until the last cluster has been walked. Sorting times and
    // spreading laces need the blocks that follow, so code that uses the samples has to finish
    // parsing first.
    EXPECT_TRUE(o.reader.Samples().empty());
    MatroskaVideoSettings video{};
    ASSERT_EQ(o.reader.GetVideoSettings(&video), 0);   // from a scan of the walked blocks
    // An amount large enough to finish the two remaining clusters in one call.
    o.reader.ParseMore(1000000);
    EXPECT_FALSE(o.reader.HasUnparsedClusters());
    EXPECT_EQ(o.reader.ParseProgress(), 1.0);
    ASSERT_EQ(o.reader.Samples().size(), 3u);
    EXPECT_EQ(o.reader.Samples()[2].time, 80);
    EXPECT_NEAR(o.reader.EstimateDuration(), 1.0, 1e-9);   // 0.08 s raised to the floor of 1 s
}

// ---- Settings.

TEST(MatroskaReaderTest, VideoSettingsSizeAspectAndRate)
{
    TrackSpec anamorphic = kVideo;
    anamorphic.displayWidth = 640;
    anamorphic.displayHeight = 240;
    Bytes clusters;
    // 26 frames 40 ms apart, one to a cluster, put the last one at 1000 ms. That is 25 intervals
    // in a second, which agrees with the track's default duration of 40 ms.
    for (int i = 0; i < 26; ++i)
        Append(clusters, Cluster(uint64_t(i) * 40, {SimpleBlock(1, 0, i == 0, {Frame(10, uint8_t(i))})}));
    Opened o(File(Concat({Info(1000000), Tracks({anamorphic}), clusters})));
    ASSERT_EQ(o.result, 0);
    MatroskaVideoSettings v{};
    ASSERT_EQ(o.reader.GetVideoSettings(&v), 0);
    EXPECT_EQ(v.format, FourCC("avc1"));
    EXPECT_EQ(v.width, 320);
    EXPECT_EQ(v.height, 240);
    EXPECT_DOUBLE_EQ(v.pixelAspect, 0.5);   // 240 / 640 * 320 / 240
    EXPECT_DOUBLE_EQ(v.frameRate, 25.0);
    MatroskaInfoSummary info{};
    EXPECT_EQ(o.reader.GetInfo(&info), 0);
    EXPECT_EQ(info.video.format, FourCC("avc1"));
    EXPECT_EQ(info.audioCount, 0);
    // The duration runs to the start of the last frame, 25 * 40 ms; counting that frame's own 40
    // ms would give 1.04.
    EXPECT_NEAR(info.durationSeconds, 1.0, 1e-9);

    // The movie's video track is 640 wide: the width over the pixel aspect.
    Movie movie = nullptr;
    ASSERT_EQ(o.reader.BuildMovie(&movie), 0);
    // Track dimensions are 16.16 fixed-point numbers, hence the shift by 16 in the checks.
    Fixed w = 0, h = 0;
    GetTrackDimensions(GetMovieIndTrack(movie, 1), &w, &h);
    EXPECT_EQ(w, 640 << 16);
    EXPECT_EQ(h, 240 << 16);
    DisposeMovie(movie);
}

// One audio track as written to the file, followed by the settings expected from it.
struct AudioCase {
    const char* codec;
    double rate;
    uint64_t bitDepth;
    int frames;          // blocks 20 ms apart
    int32_t bits, flags, framesPerPacket;
};

// PCM reports the estimate as it is; AAC, AC-3 and MPEG audio have fixed packet sizes. The other
// codecs take a nearby usual size: Vorbis turns 960 into 1024 and 882 into 768, and FLAC at 4000
// Hz turns 80 into 64. A single block gives no spacing to estimate from, which leaves 0 for PCM, 1
// for Vorbis and still 1024 for AAC. A bit depth of 0 is reported as 16, or 32 for float.
TEST(MatroskaReaderTest, AudioSettingsByCodecID)
{
    // Blocks 20 ms apart at 48 kHz give the estimate 960; at 44.1 kHz 882.
    const AudioCase cases[] = {
        {"A_PCM/INT/BIG", 48000, 24, 5, 24, 14, 960},    {"A_PCM/INT/BIG", 48000, 20, 5, 20, 22, 960},
        {"A_PCM/INT/BIG", 48000, 0, 5, 16, 14, 960},     {"A_PCM/INT/LIT", 48000, 8, 5, 8, 8, 960},
        {"A_PCM/INT/LIT", 48000, 4, 5, 4, 16, 960},      {"A_PCM/INT/LIT", 48000, 16, 5, 16, 12, 960},
        {"A_PCM/INT/LIT", 48000, 20, 5, 20, 20, 960},    {"A_PCM/FLOAT/IEEE", 48000, 0, 5, 32, 9, 960},
        {"A_AAC", 48000, 0, 5, 16, 0, 1024},             {"A_AAC/MPEG4/LC", 48000, 0, 5, 16, 0, 1024},
        {"A_MPEG/L1", 48000, 0, 5, 16, 0, 384},          {"A_MPEG/L2", 48000, 0, 5, 16, 0, 1152},
        {"A_MPEG/L3", 44100, 0, 5, 16, 0, 1152},         {"A_MPEG/L3", 22050, 0, 5, 16, 0, 576},
        {"A_AC3", 48000, 0, 5, 16, 0, 1536},             {"A_EAC3", 48000, 0, 5, 16, 0, 768},
        {"A_EAC3", 16000, 0, 5, 16, 0, 256},             {"A_DTS", 48000, 0, 5, 16, 0, 1024},
        {"A_DTS", 96000, 0, 5, 16, 0, 2048},             {"A_DTS", 16000, 0, 5, 16, 0, 256},
        {"A_VORBIS", 48000, 0, 5, 16, 0, 1024},          {"A_VORBIS", 44100, 0, 5, 16, 0, 768},
        {"A_FLAC", 8000, 0, 5, 16, 0, 128},              {"A_FLAC", 6000, 0, 5, 16, 0, 128},
        {"A_FLAC", 4000, 0, 5, 16, 0, 64},               {"A_SPEEX", 1000, 0, 5, 16, 0, 16},
        {"A_VORBIS", 48000, 0, 1, 16, 0, 1},             {"A_AAC", 48000, 0, 1, 16, 0, 1024},
        {"A_PCM/INT/LIT", 48000, 16, 1, 16, 12, 0},
    };
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.rate) + " " + std::to_string(c.frames));
        Bytes cluster = Unsigned(0xE7, 0);
        for (int i = 0; i < c.frames; ++i)
            Append(cluster, SimpleBlock(2, int16_t(i * 20), true, {Frame(16, 1)}));
        Opened o(File(Concat({Info(1000000), Tracks({{2, 2, c.codec, 0, c.rate, 2, c.bitDepth, "ger"}}),
                              Element(0x1F43B675, cluster)})));
        ASSERT_EQ(o.result, 0);
        MatroskaAudioSettings a{};
        ASSERT_EQ(o.reader.GetAudioSettings(0, &a), 0);
        EXPECT_EQ(a.sampleRate, int32_t(c.rate));
        EXPECT_EQ(a.channels, 2);
        EXPECT_EQ(a.bitsPerChannel, c.bits);
        // In the integer PCM rows the flags are a sum: 2 for big-endian, 4 for depths above 8
        // bits, and 8 for whole-byte depths or 16 for the others. 24 bits big-endian gives 2 + 4 +
        // 8 = 14, and 20 bits gives 2 + 4 + 16 = 22.
        EXPECT_EQ(a.formatFlags, uint32_t(c.flags));
        EXPECT_EQ(a.framesPerPacket, c.framesPerPacket);
        EXPECT_EQ(a.bytesPerPacket, 1);
        // The three letters of "ger" packed into one number, first letter highest: 0x67, 0x65,
        // 0x72.
        EXPECT_EQ(a.language, 0x676572u);
        // The file has a single audio track, so index 1 is out of range.
        EXPECT_EQ(o.reader.GetAudioSettings(1, &a), -50);
        EXPECT_EQ(o.reader.GetVideoSettings(nullptr), -50);
    }
}

// The last five fields default to 0, so a rejected header lists only its bytes and the error.
struct MPEGCase {
    std::vector<uint8_t> bytes;
    int result;
    OSType format = 0;
    int32_t rate = 0, channels = 0, samples = 0, frameBytes = 0;
};

TEST(MatroskaReaderTest, MPEGAudioHeaders)
{
    // A frame holds samples / 8 * bit rate / sampling rate bytes, rounded down: 144 * 128000 /
    // 44100 gives 417, and padding adds one. The MPEG-2 row has half the samples: 72 * 32000 /
    // 24000 = 96. Layer 1 counts in slots of 4 bytes, so 12 * 288000 / 44100 is cut to 78 before
    // it becomes 312. The row with four bytes repeats the first header and fails on length alone:
    // five are needed.
    const MPEGCase cases[] = {
        {{0xFF, 0xFB, 0x90, 0x64, 0}, 0, FourCC(".mp3"), 44100, 2, 1152, 417},   // 128 kbit/s, no padding
        {{0xFF, 0xFB, 0x92, 0x64, 0}, 0, FourCC(".mp3"), 44100, 2, 1152, 418},   // padded
        {{0xFF, 0xF3, 0x44, 0xC4, 0}, 0, FourCC(".mp3"), 24000, 1, 576, 96},     // MPEG-2, 32 kbit/s, mono
        {{0xFF, 0xFD, 0x94, 0x00, 0}, 0, FourCC(".mp2"), 48000, 2, 1152, 480},   // 160 kbit/s
        {{0xFF, 0xFF, 0x90, 0x00, 0}, 0, FourCC(".mp1"), 44100, 2, 384, 312},    // 288 kbit/s, slots of 4 bytes
        {{0xFF, 0xFB, 0x90, 0x64}, -50},
        {{0xFF, 0xCB, 0x90, 0x64, 0}, -208},   // sync
        {{0xFF, 0xFB, 0x00, 0x64, 0}, -208},   // free bit rate
        {{0xFF, 0xFB, 0xF0, 0x64, 0}, -208},   // bit rate 15
        {{0xFF, 0xFB, 0x9C, 0x64, 0}, -208},   // sampling index 3
        {{0xFF, 0xF9, 0x90, 0x64, 0}, -208},   // layer bits 0
    };
    for (const MPEGCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        MPEGAudioFrameInfo info{};
        ASSERT_EQ(ParseMPEGAudioHeader(c.bytes.data(), int32_t(c.bytes.size()), &info), c.result);
        // A rejected header has no frame information to compare.
        if (c.result != 0)
            continue;
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.sampleRate, c.rate);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.samplesPerFrame, c.samples);
        EXPECT_EQ(info.frameBytes, c.frameBytes);
    }
}

// ---- Key frames and bytes.

TEST(MatroskaReaderTest, FetchKeyFrameFindsTheFirstKeyAtOrAfterATime)
{
    // Key frames lie at 0, 80 and 200 ms, the last one second in its cluster. Open walks only the
    // first cluster, so the later requests have to parse further on their own.
    Opened o(File(Concat({Info(1000000), Tracks({kVideo}),
                          Cluster(0, {SimpleBlock(1, 0, true, {Frame(11, 0xA1)}), SimpleBlock(1, 40, false, {Frame(12, 0xA2)})}),
                          Cluster(80, {SimpleBlock(1, 0, true, {Frame(13, 0xA3)}), SimpleBlock(1, 40, false, {Frame(14, 0xA4)})}),
                          Cluster(160, {SimpleBlock(1, 0, false, {Frame(15, 0xA5)}), SimpleBlock(1, 40, true, {Frame(16, 0xA6)})})}),
                  1));
    ASSERT_EQ(o.result, 0);
    // Times are in units of 1/90000 second: 80 ms is 7200 and 200 ms is 18000. Asking for 9000,
    // which is 100 ms, passes over the frames at 120 and 160 ms, as they are not key frames.
    struct Want {
        int64_t ask, time;
        int32_t size;
        uint8_t fill;
    } wants[] = {{0, 0, 11, 0xA1}, {1, 7200, 13, 0xA3}, {7200, 7200, 13, 0xA3}, {9000, 18000, 16, 0xA6}};
    for (const Want& w : wants) {
        SCOPED_TRACE(w.ask);
        // Goes in as the time asked for and comes back as the time of the key frame found.
        int64_t time = w.ask;
        int32_t size = 0;
        ImageDescriptionHandle description = nullptr;
        const uint8_t* bytes = o.reader.FetchKeyFrame(&size, &description, &time);
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(time, w.time);
        ASSERT_EQ(size, w.size);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), std::vector<uint8_t>(size, w.fill));
        ASSERT_NE(description, nullptr);
        EXPECT_EQ((*description)->cType, FourCC("avc1"));
        EXPECT_EQ((*description)->width, 320);
    }
    EXPECT_FALSE(o.reader.HasUnparsedClusters());   // fetching walked the clusters it needed
    // One unit past the last key frame. The search only goes forward, so there is nothing left to
    // return.
    int64_t late = 18001;
    int32_t size = 0;
    ImageDescriptionHandle description = nullptr;
    EXPECT_EQ(o.reader.FetchKeyFrame(&size, &description, &late), nullptr);

    const int64_t fileSize = int64_t(std::filesystem::file_size(o.file.Path()));
    // Four of the eight bytes exist, but a range is returned whole or not at all. The same start
    // with a length of 4, ending exactly at the end of the file, succeeds.
    EXPECT_EQ(o.reader.FetchBytes(fileSize - 4, 8), nullptr);
    EXPECT_EQ(o.reader.FetchBytes(fileSize + 10, 1), nullptr);
    EXPECT_NE(o.reader.FetchBytes(fileSize - 4, 4), nullptr);

    // A reader that was never opened answers null as well.
    MatroskaReader empty;
    EXPECT_EQ(empty.FetchKeyFrame(&size, &description, &late), nullptr);
}

TEST(MatroskaReaderTest, FetchBytesAfterTheFileShrinksGivesNull)
{
    Opened o(File(Concat({Info(1000000), Tracks({kVideo}), Cluster(0, {SimpleBlock(1, 0, true, {Frame(3000, 7)})})})));
    ASSERT_EQ(o.result, 0);
    // The file is cut only after the index is complete, so the index goes on describing a
    // 3000-byte frame of which 100 bytes remain.
    const MatroskaSample s = o.reader.Samples().at(0);
    ASSERT_EQ(truncate(o.file.Path().c_str(), s.fileOffset + 100), 0);
    EXPECT_EQ(o.reader.FetchBytes(s.fileOffset, int32_t(s.size)), nullptr);
    // The failed read before this one must not keep the reader from fetching bytes that are still
    // there.
    const uint8_t* head = o.reader.FetchBytes(s.fileOffset, 100);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head[99], 7);
    int64_t time = 0;
    int32_t size = 0;
    ImageDescriptionHandle description = nullptr;
    // The frame is found in the index, but its 3000 bytes can no longer be read in full.
    EXPECT_EQ(o.reader.FetchKeyFrame(&size, &description, &time), nullptr);
    // The file has only a video track, so audio index 0 is out of range.
    EXPECT_EQ(o.reader.DumpAudioTrack(0, (o.file.Folder() + "/a.raw").c_str()), -50);
}

TEST(MatroskaReaderTest, DumpAudioTrackWritesTheFramesInOrder)
{
    const TrackSpec pcm{2, 2, "A_PCM/INT/LIT", 0, 8000, 1, 16};
    Opened o(File(Concat({Info(1000000), Tracks({pcm}),
                          Cluster(0, {SimpleBlock(2, 0, true, {Frame(5, 1), Frame(6, 2)}, Lacing::Xiph),
                                      SimpleBlock(2, 20, true, {Frame(7, 3)})})})));
    ASSERT_EQ(o.result, 0);
    const std::string out = o.file.Folder() + "/a.raw";
    ASSERT_EQ(o.reader.DumpAudioTrack(0, out.c_str()), 0);
    // The frames alone, 5 + 6 + 7 = 18 bytes; the lace sizes and block headers must not reach the
    // output.
    Bytes expected = Concat({Frame(5, 1), Frame(6, 2), Frame(7, 3)});
    FILE* f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Larger than the 18 bytes expected, so surplus output would be read too and make the
    // comparison fail.
    Bytes got(64);
    got.resize(std::fread(got.data(), 1, got.size(), f));
    std::fclose(f);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(o.reader.DumpAudioTrack(1, out.c_str()), -50);
    EXPECT_EQ(o.reader.DumpAudioTrack(0, "/nonexistent/dir/a.raw"), -50);

    char* text = nullptr;
    size_t length = 0;
    // The stream writes to a buffer it allocates itself. The pointer and length are reliable only
    // after a flush or close, so the stream is closed before they are used, and the buffer is then
    // released with free.
    FILE* listing = open_memstream(&text, &length);
    o.reader.DumpSamples(listing);
    o.reader.DumpAudio(listing);
    std::fclose(listing);
    const std::string dump(text, length);
    std::free(text);
    EXPECT_NE(dump.find("\nAll chunks:\n\n#0: 2 - "), std::string::npos) << dump;
    EXPECT_NE(dump.find(" - 5 - 82 - 0 - 0\n"), std::string::npos) << dump;   // size 5, key and Xiph lacing
    EXPECT_NE(dump.find("#3: "), std::string::npos) << dump;
}

// ---- Reference movies.

TEST(MatroskaReaderTest, MovieTimingOfVideoAndAudio)
{
    // Video 0..200 ms (two frames share 80 ms); German AAC from 0; a second audio track in PCM from 0
    // running past the video's end.
    const TrackSpec german{2, 2, "A_AAC", 0, 48000, 2, 0, "ger"};
    const TrackSpec pcm{3, 2, "A_PCM/INT/LIT", 0, 8000, 1, 16};
    Bytes cluster = Unsigned(0xE7, 0);
    // Two blocks at 80 ms give two samples the same time, which a media without zero-length
    // samples cannot hold as it is.
    for (int16_t t : {0, 40, 80, 80, 120, 160})
        Append(cluster, SimpleBlock(1, t, t == 0, {Frame(20, uint8_t(t))}));
    // 1600 bytes are 800 mono samples of 16 bits, 100 ms at 8000 Hz.
    for (int16_t t = 0; t < 400; t += 100)
        Append(cluster, SimpleBlock(3, t, true, {Frame(1600, 3)}));
    // The German blocks come last in the cluster although their track is listed before the PCM
    // one; the checks below find it first, so the movie's order follows the track list.
    for (int16_t t = 0; t < 100; t += 20)
        Append(cluster, SimpleBlock(2, t, true, {Frame(30, 2)}));
    Opened o(File(Concat({Info(1000000), Tracks({kVideo, german, pcm}), Element(0x1F43B675, cluster)})));
    ASSERT_EQ(o.result, 0);
    Movie movie = nullptr;
    ASSERT_EQ(o.reader.BuildMovie(&movie), 0);
    ASSERT_EQ(GetMovieTrackCount(movie), 3);

    const auto video = SamplesOf(MediaOf(movie, FourCC("vide")));
    ASSERT_EQ(video.size(), 6u);
    // The first of the two frames at 80 gets the shortest duration, 1, and the second the
    // remaining 39, so the frame at 120 keeps its time. The last frame has none after it and takes
    // the default 40.
    const TimeValue64 durations[] = {40, 40, 1, 39, 40, 40};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(video[i].duration, durations[i]) << i;

    Track german1 = GetMovieIndTrackType(movie, 1, FourCC("soun"), movieTrackMediaType);
    Track pcm2 = GetMovieIndTrackType(movie, 2, FourCC("soun"), movieTrackMediaType);
    ASSERT_TRUE(german1 && pcm2);
    // Only the first audio track starts out enabled, so the two do not play over each other.
    EXPECT_TRUE(GetTrackEnabled(german1));
    EXPECT_FALSE(GetTrackEnabled(pcm2));
    // QuickTime's language code for German, mapped from the file's "ger".
    EXPECT_EQ(GetMediaLanguage(GetTrackMedia(german1)), 2);
    EXPECT_EQ(GetMediaTimeScale(GetTrackMedia(german1)), 48000);
    const TimeScale movieScale = GetMovieTimeScale(movie);
    // Five blocks 20 ms apart count 960 units each at 48 kHz, as the block times say, and not the
    // 1024 of a nominal AAC packet. The total of 4800 is the tenth of a second checked on the next
    // line.
    EXPECT_EQ(GetMediaDuration(GetTrackMedia(german1)), 5 * 960);
    EXPECT_EQ(GetTrackDuration(german1), movieScale / 10);
    // PCM: 4 samples of 800 (100 ms) from 0, cut a whole sample at a time to the video's 200 ms.
    EXPECT_EQ(GetMediaDuration(GetTrackMedia(pcm2)), 3200);
    // The media keeps all four samples, 400 ms, while the track shows only the first two. The cut
    // is made in the edit and not in the sample table.
    EXPECT_EQ(GetTrackDuration(pcm2), movieScale / 5);
    DisposeMovie(movie);
}

TEST(MatroskaReaderTest, LateAudioGetsAnEmptySegmentAndNegativeAudioStartsAtZero)
{
    // Video runs 0..3 s; audio A starts at 2 s; in a second file audio starts at -40 ms.
    Bytes video = Unsigned(0xE7, 0);
    for (int t = 0; t <= 3000; t += 1000)
        Append(video, SimpleBlock(1, int16_t(t), t == 0, {Frame(20, 1)}));
    // A cluster at 2000 ms with ten blocks, 200 ms of audio that ends well before the video does.
    Bytes audio = Unsigned(0xE7, 2000);
    for (int16_t t = 0; t < 200; t += 20)
        Append(audio, SimpleBlock(2, t, true, {Frame(30, 2)}));
    Opened o(File(Concat({Info(1000000), Tracks({kVideo, kAudio}), Element(0x1F43B675, video), Element(0x1F43B675, audio)})));
    ASSERT_EQ(o.result, 0);
    Movie movie = nullptr;
    ASSERT_EQ(o.reader.BuildMovie(&movie), 0);
    Track track = GetMovieIndTrackType(movie, 1, FourCC("soun"), movieTrackMediaType);
    const TimeScale scale = GetMovieTimeScale(movie);
    // Just before two seconds the track has no media, which the call reports as -1; at two seconds
    // it starts with media time 0.
    EXPECT_EQ(TrackTimeToMediaTime(2 * scale - 1, track), -1);
    EXPECT_EQ(TrackTimeToMediaTime(2 * scale, track), 0);
    // The empty two seconds count towards the track's duration, followed by ten packets of 960 at
    // 48 kHz, 0.2 s.
    EXPECT_EQ(GetTrackDuration(track), 2 * scale + 10 * 960 * scale / 48000);
    DisposeMovie(movie);

    Bytes early = Unsigned(0xE7, 0);
    // Signed block times in a cluster at 0 make the first two blocks, at -40 and -20 ms, lie
    // before the start of the file.
    for (int16_t t = -40; t < 160; t += 20)
        Append(early, SimpleBlock(2, t, true, {Frame(30, 2)}));
    Append(early, SimpleBlock(1, 0, true, {Frame(20, 1)}));
    Append(early, SimpleBlock(1, 1000, false, {Frame(20, 1)}));
    Opened n(File(Concat({Info(1000000), Tracks({kVideo, kAudio}), Element(0x1F43B675, early)})));
    ASSERT_EQ(n.result, 0);
    ASSERT_EQ(n.reader.BuildMovie(&movie), 0);
    track = GetMovieIndTrackType(movie, 1, FourCC("soun"), movieTrackMediaType);
    EXPECT_EQ(TrackTimeToMediaTime(0, track), 0);   // no empty edit in front
    DisposeMovie(movie);
}

TEST(MatroskaReaderTest, TheoraReferencesStartOneByteEarlier)
{
    Opened o(File(Concat({Info(1000000), Tracks({{1, 1, "V_THEORA", 40000000}}),
                          Cluster(0, {SimpleBlock(1, 0, true, {Frame(25, 0x11)}), SimpleBlock(1, 40, false, {Frame(26, 0x22)})})})));
    ASSERT_EQ(o.result, 0);
    Movie movie = nullptr;
    ASSERT_EQ(o.reader.BuildMovie(&movie), 0);
    Media media = MediaOf(movie, FourCC("vide"));
    // An empty handle that the call below grows to fit; its size limit of 0 means no limit.
    Handle data = NewHandle(0);
    SInt32 size = 0;
    ASSERT_EQ(GetMediaSample(media, data, 0, &size, 0, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr), 0);
    // The frame has 25 bytes, and the sample begins one byte before it.
    ASSERT_EQ(size, 26);
    const uint8_t* bytes = reinterpret_cast<uint8_t*>(*data);
    EXPECT_EQ(bytes[0], 0x80);   // the SimpleBlock's flags byte in front of the frame
    EXPECT_EQ(bytes[1], 0x11);
    DisposeHandle(data);
    DisposeMovie(movie);
}

TEST(MatroskaReaderTest, MovieOutlivesItsReader)
{
    // Declared outside the reader's scope, because the movie only refers to the sample data and
    // still reads it from this file after the reader is gone.
    TempFile file(File(Concat({Info(1000000), Tracks({kVideo, kAudio}),
                               Cluster(0, {SimpleBlock(1, 0, true, {Frame(33, 0x5A)}), SimpleBlock(2, 0, true, {Frame(17, 0x6B)}),
                                           SimpleBlock(1, 40, false, {Frame(34, 0x5B)})})})));
    Movie movie = nullptr;
    {
        // The inner scope destroys the reader before any sample is read, so a movie that leaned on
        // the reader's buffers or open file would fail below.
        MatroskaReader reader;
        ASSERT_EQ(reader.Open(file.Path().c_str(), -1), 0);
        ASSERT_EQ(reader.BuildMovie(&movie), 0);
    }
    // The first sample of each track, told apart by size and fill.
    for (auto [type, size, fill] : {std::tuple{FourCC("vide"), 33, 0x5A}, std::tuple{FourCC("soun"), 17, 0x6B}}) {
        Handle data = NewHandle(0);
        SInt32 got = 0;
        ASSERT_EQ(GetMediaSample(MediaOf(movie, type), data, 0, &got, 0, nullptr, nullptr, nullptr, nullptr, 1, nullptr,
                                 nullptr),
                  0);
        ASSERT_EQ(got, size);
        EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(*data), reinterpret_cast<uint8_t*>(*data) + got),
                  std::vector<uint8_t>(size, uint8_t(fill)));
        DisposeHandle(data);
    }
    DisposeMovie(movie);
}

TEST(MatroskaReaderTest, AFailingSampleTableStepLeavesTheTrackWithWhatTheMediaHolds)
{
    const Bytes bytes = File(Concat({Info(1000000), Tracks({kVideo, kAudio}),
                                     Cluster(0, {SimpleBlock(1, 0, true, {Frame(40, 1)}), SimpleBlock(2, 0, true, {Frame(9, 2)}),
                                                 SimpleBlock(1, 80, false, {Frame(41, 2)}), SimpleBlock(1, 40, false, {Frame(42, 3)})})}));
    Opened o(bytes);
    ASSERT_EQ(o.result, 0);
    // Arms a single failure, which the video track uses up. The build still succeeds: the video
    // stays without samples and the audio track gets its one.
    TFailNextMovieCall(kTMovieFailSampleTable, -50);
    Movie movie = nullptr;
    ASSERT_EQ(o.reader.BuildMovie(&movie), 0);
    EXPECT_EQ(GetMediaSampleCount(MediaOf(movie, FourCC("vide"))), 0);
    EXPECT_EQ(GetMediaSampleCount(MediaOf(movie, FourCC("soun"))), 1);
    DisposeMovie(movie);

    ASSERT_EQ(o.reader.BuildMovie(&movie), 0);   // and without the failure, all three
    EXPECT_EQ(GetMediaSampleCount(MediaOf(movie, FourCC("vide"))), 3);
    DisposeMovie(movie);

    // A failure while setting up the edits is not tolerated in the same way: the error comes back
    // unchanged, and the caller gets null in place of a partly built movie.
    TFailNextMovieCall(kTMovieFailEdits, -2015);
    EXPECT_EQ(o.reader.BuildMovie(&movie), -2015);
    EXPECT_EQ(movie, nullptr);
}

TEST(MatroskaReaderTest, BuildMovieWithoutDescribableTracksFails)
{
    Opened o(File(Concat({Info(1000000), Tracks({{3, 0x11, "S_TEXT/UTF8"}}), Cluster(0, {SimpleBlock(3, 0, true, {Frame(5, 1)})})})));
    // A file with only a subtitle track opens without error; it is building a movie or asking for
    // a summary that fails.
    ASSERT_EQ(o.result, 0);
    // A value that is not null, so the check below proves that BuildMovie clears the pointer on
    // failure. It is never used as a movie.
    Movie movie = reinterpret_cast<Movie>(1);
    EXPECT_EQ(o.reader.BuildMovie(&movie), -50);
    EXPECT_EQ(movie, nullptr);
    MatroskaInfoSummary info{};
    EXPECT_EQ(o.reader.GetInfo(&info), -50);
}

}  // namespace
