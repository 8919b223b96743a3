// H264DecoderDecode through the real decoder framework on libx264 streams that ffmpeg makes at set-up,
// against ffmpeg's own decoding (raw frames read from a pipe as the pictures come) and ffprobe's frame
// fields.

#include "parsers/video/H264Decoder.h"
#include "parsers/video/PixelConversion.h"

#include "MediaFixtures.h"

#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

namespace {

// One generated stream with what the tests need to judge it: the units to feed, in stream order,
// and ffprobe's fields for the frames they should produce.
struct Fixture {
    const char* name;
    int width, height;
    bool chroma422;
    std::string path;
    std::vector<std::vector<uint8_t>> units;
    struct Frame {
        int codedPictureNumber, interlaced, topFieldFirst, repeat;
    };
    std::vector<Frame> frames;   // ffprobe's, display order
};

// Access units begin at their delimiters (00 00 00 01 09).
std::vector<std::vector<uint8_t>> SplitAtDelimiters(const std::vector<uint8_t>& s)
{
    std::vector<size_t> starts;
    // The low five bits of the byte after the start code are the NAL unit type, and 9 is the
    // access unit delimiter, so the upper bits may vary. Bytes ahead of the first delimiter end up
    // in no unit.
    for (size_t i = 0; i + 4 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9)
            starts.push_back(i);
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit reaches up to the next delimiter, the last one to the end of the stream.
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        units.emplace_back(s.begin() + long(starts[k]), s.begin() + long(end));
    }
    return units;
}

// Reads ffprobe's compact output, one frame per line with fields parted by bars. A line
// "coded_picture_number=3|interlaced_frame=1" fills two map entries; a field that is absent, or
// not a number, counts as 0.
std::vector<Fixture::Frame> ProbeFrames(const std::string& path)
{
    const std::string text = mediatest::RunCapture(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "frame=coded_picture_number,interlaced_frame,top_field_first,repeat_pict -of compact=p=0 '" + path + "'");
    std::vector<Fixture::Frame> frames;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, int> fields;
        std::istringstream parts(line);
        std::string part;
        while (std::getline(parts, part, '|')) {
            const size_t eq = part.find('=');
            if (eq != std::string::npos)
                fields[part.substr(0, eq)] = std::atoi(part.c_str() + eq + 1);
        }
        // Lines without a coded picture number are not taken for frames.
        if (fields.count("coded_picture_number"))
            frames.push_back({fields["coded_picture_number"], fields["interlaced_frame"], fields["top_field_first"],
                              fields["repeat_pict"]});
    }
    return frames;
}

// ffmpeg's decoded frames in order, read as they are needed.
class ReferenceFrames {
public:
    ReferenceFrames(const std::string& path, const char* pixFmt, size_t frameBytes) : mBytes(frameBytes)
    {
        const std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -i '" + path +
                                    "' -f rawvideo -pix_fmt " + pixFmt + " - 2>/dev/null";
        mPipe = popen(command.c_str(), "r");
    }
    // pclose shuts the reading end before it waits, so an ffmpeg that still has frames to write
    // ends instead of blocking the test.
    ~ReferenceFrames()
    {
        if (mPipe)
            pclose(mPipe);
    }
    bool Next(std::vector<uint8_t>& frame)
    {
        // False at the end of the stream, on a partial last frame and when the pipe could not be
        // opened, so a caller can use it to check that no frame is left.
        frame.resize(mBytes);
        return mPipe && fread(frame.data(), 1, mBytes, mPipe) == mBytes;
    }

private:
    FILE* mPipe = nullptr;
    size_t mBytes;
};

class H264DecoderOracleTest : public testing::Test {
protected:
    // Runs once for the suite, as encoding and probing are slow. Without the tools sFixtures stays
    // empty, which SetUp takes as the sign to skip.
    static void SetUpTestSuite()
    {
        if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe"))
            return;
        sFolder = new mediatest::FixtureFolder;
        // The option aud=1 is needed in each entry, since SplitAtDelimiters cuts at the delimiters
        // it makes x264 write. The heights 1080 and 360 and the width 648 are no multiples of 16,
        // so coded and displayed sizes differ.
        const struct {
            const char* name;
            int width, height;
            bool chroma422;
            const char* arguments;
        } kStreams[] = {
            {"hd", 1920, 1080, false,
             "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=2 -pix_fmt yuv420p -c:v libx264 -preset veryfast "
             "-bf 2 -x264-params aud=1 -f h264"},
            {"interlaced", 720, 576, false,
             "-f lavfi -i testsrc2=size=720x576:rate=25:duration=1 -vf setfield=tff -pix_fmt yuv420p -c:v libx264 "
             "-preset veryfast "
             "-x264-params aud=1:interlaced=1:tff=1 -f h264"},
            {"422", 648, 360, true,
             "-f lavfi -i testsrc2=size=648x360:rate=25:duration=1 -pix_fmt yuv422p -c:v libx264 -preset veryfast "
             "-x264-params aud=1 -f h264"},
        };
        for (const auto& s : kStreams) {
            Fixture f{s.name, s.width, s.height, s.chroma422, sFolder->Path(std::string(s.name) + ".h264"), {}, {}};
            // Make has to run before ProbeFrames, which reads the written file back through its
            // path.
            const std::vector<uint8_t> bytes = sFolder->Make(std::string(s.name) + ".h264", s.arguments);
            f.units = SplitAtDelimiters(bytes);
            f.frames = ProbeFrames(f.path);
            sFixtures.push_back(f);
        }
    }
    static void TearDownTestSuite()
    {
        delete sFolder;
        sFolder = nullptr;
        sFixtures.clear();
    }

    void SetUp() override
    {
        if (sFixtures.empty())
            GTEST_SKIP() << "ffmpeg or ffprobe missing";
        // Guards the tests' assumptions: one unit for each probed frame, and more than 10 units,
        // so that the flush test can feed its first 8.
        for (const Fixture& f : sFixtures) {
            ASSERT_GT(f.units.size(), 10u) << f.name;
            ASSERT_EQ(f.units.size(), f.frames.size()) << f.name;
        }
        ASSERT_EQ(H264DecoderInit(&mContext), noErr);
    }
    void TearDown() override { H264DecoderDispose(&mContext); }

    // The reference points into sFixtures, which does not change between set-up and tear-down of
    // the suite. An unknown name is a mistake in the test itself and aborts.
    static const Fixture& Stream(const char* name)
    {
        for (const Fixture& f : sFixtures)
            if (std::strcmp(f.name, name) == 0)
                return f;
        std::abort();
    }

    void Open(OSType format, int32_t width, int32_t height, int32_t rowBytes)
    {
        VideoCodecSettings settings{};
        settings.magic = kVideoDecoderMagicH264;
        settings.pixelFormat = format;
        settings.width = width;
        settings.height = height;
        settings.rowBytes = rowBytes;
        ASSERT_EQ(H264DecoderOpen(&mContext, &settings), noErr);
    }

    // Limits how many bytes the decoder consumes per call, so that units are left partly fed. It
    // reaches through mContext.decoder and therefore has to follow Open.
    void Cap(int32_t bytes)
    {
        ASSERT_EQ(mContext.decoder->table->control(mContext.decoder, bytes, kMCAVCCapConsumed, nullptr, 0), 0);
    }

    // Units one per call from first (0-based) to the end, then null units until 0; onPicture gets every picture.
    // The pictures delivered.
    int Run(const Fixture& f, void* destination, const std::function<void(int)>& onPicture, size_t first = 0,
            const std::function<void()>& afterCall = {})
    {
        int pictures = 0;
        // One call yields at most one picture, and early calls may yield none while the decoder
        // holds frames back for reordering; the drain below collects those.
        for (size_t u = first; u < f.units.size(); ++u) {
            if (H264DecoderDecode(&mContext, f.units[u].data(), int32_t(f.units[u].size()), destination) > 0)
                onPicture(pictures++);
            // Called after the units, whether or not a picture came, but not while draining.
            if (afterCall)
                afterCall();
        }
        // The bound keeps a decoder that goes on returning pictures from hanging the test.
        for (int guard = 0; guard < 1000; ++guard) {
            if (H264DecoderDecode(&mContext, nullptr, 0, destination) <= 0)
                break;
            onPicture(pictures++);
        }
        return pictures;
    }

    static void ExpectRows(const uint8_t* got, int32_t gotStride, const uint8_t* want, int32_t wantStride,
                           int32_t width, int32_t rows, const std::string& what)
    {
        // Compares width bytes per row, so padding up to the stride is ignored, and stops at the
        // first difference to avoid a report for each remaining row.
        for (int32_t r = 0; r < rows; ++r)
            if (std::memcmp(got + ptrdiff_t(r) * gotStride, want + ptrdiff_t(r) * wantStride, size_t(width)) != 0) {
                ADD_FAILURE() << what << ": row " << r << " differs";
                return;
            }
    }

    // The y420 picture against one ffmpeg frame (yuv420p, or yuv422p read as its 4:2:0 view).
    static void ExpectPlanar(const PlanarPicture& p, const std::vector<uint8_t>& frame, const Fixture& f, int index)
    {
        const int32_t w = f.width, h = f.height, cw = w / 2;
        const int32_t chromaRows = h / 2;
        // Full-height chroma makes the plane twice as large: 648 x 360 gives 324 x 360 = 116640
        // bytes in 4:2:2, against 324 x 180 = 58320 in 4:2:0. The offset of Cr depends on it.
        const size_t chromaPlane = f.chroma422 ? size_t(cw) * size_t(h) : size_t(cw) * size_t(chromaRows);
        // For the 648-wide stream the step is 648 over rows of 324 bytes, so rows 0, 2, 4 and so
        // on are compared.
        const int32_t viewStride = f.chroma422 ? 2 * cw : cw;   // every other row of 4:2:2 chroma
        const uint8_t* y = frame.data();
        const uint8_t* cb = y + size_t(w) * size_t(h);
        const uint8_t* cr = cb + chromaPlane;
        const std::string at = std::string(f.name) + " picture " + std::to_string(index);
        ExpectRows(p.y, p.yStride, y, w, w, h, at + " Y");
        ExpectRows(p.cb, p.cbStride, cb, viewStride, cw, chromaRows, at + " Cb");
        ExpectRows(p.cr, p.crStride, cr, viewStride, cw, chromaRows, at + " Cr");
    }

    // The frame packed as "2vuy" (or "yuvs") from its 4:2:0 view.
    static std::vector<uint8_t> Packed(const std::vector<uint8_t>& frame, const Fixture& f, bool yuvs, int32_t stride)
    {
        const int32_t w = f.width, h = f.height, cw = w / 2;
        const size_t chromaPlane = f.chroma422 ? size_t(cw) * size_t(h) : size_t(cw) * size_t(h / 2);
        const int32_t viewStride = f.chroma422 ? 2 * cw : cw;
        const uint8_t* y = frame.data();
        const uint8_t* cb = y + size_t(w) * size_t(h);
        std::vector<uint8_t> out(size_t(stride) * size_t(h));
        ConvertYUV420To2vuy(y, cb, cb + chromaPlane, out.data(), w, h, w, viewStride, viewStride, stride);
        // Swaps the padding too, which does no harm; an even stride keeps the byte pairs from
        // straddling two rows.
        if (yuvs)
            for (size_t i = 0; i + 1 < out.size(); i += 2)
                std::swap(out[i], out[i + 1]);   // Cb Y0 Cr Y1 -> Y0 Cb Y1 Cr
        return out;
    }

    static size_t FrameBytes(const Fixture& f)
    {
        // Bytes per frame in ffmpeg's raw output: 648 x 360 x 2 = 466560 for 4:2:2, and 720 x 576
        // x 3 / 2 = 622080 for 4:2:0. A wrong size here would shift the frames that follow in the
        // pipe.
        return size_t(f.width) * size_t(f.height) * (f.chroma422 ? 2 : 3) / (f.chroma422 ? 1 : 2);
    }

    // Decodes a whole stream into planes and checks pixels, unit ids, the frame record and the
    // picture count against ffmpeg and ffprobe. A cap of 0 leaves the feeding unlimited.
    void DecodePlanar(const Fixture& f, int32_t cap)
    {
        Open(kVideoPixelFormatY420, f.width, f.height, 0);
        if (cap)
            Cap(cap);
        ReferenceFrames reference(f.path, f.chroma422 ? "yuv422p" : "yuv420p", FrameBytes(f));
        std::vector<uint8_t> frame;
        PlanarPicture picture{};
        // Pictures and reference frames both come in display order, so reading one frame per
        // picture keeps the two in step.
        const int pictures = Run(f, &picture, [&](int i) {
            ASSERT_TRUE(reference.Next(frame)) << "ffmpeg gave fewer frames than " << i + 1;
            ExpectPlanar(picture, frame, f, i);
            ASSERT_LT(size_t(i), f.frames.size());
            // The decoder numbers units from 1, ffprobe coded pictures from 0. With B-frames the
            // ids do not rise steadily in display order, so this also shows that each picture kept
            // the id of its own unit.
            EXPECT_EQ(mContext.pictureInfo[kMCAVCPictureUnitId], f.frames[size_t(i)].codedPictureNumber + 1)
                << f.name << " picture " << i;
            const uint32_t fourCC = uint32_t(mContext.frameRecord.words[kMCAVCFrameFourCC]);
            EXPECT_EQ(fourCC, f.chroma422 ? MCAVCFourCC("YV16") : MCAVCFourCC("I420"));
            // A doubled stride steps over every other chroma row, which presents 4:2:2 as 4:2:0
            // without copying.
            if (f.chroma422) {
                // Cb is the record's third plane, Cr its second; both strides doubled.
                EXPECT_EQ(picture.cbStride, 2 * mContext.frameRecord.words[kMCAVCFrameStride0 + 2]);
                EXPECT_EQ(picture.crStride, 2 * mContext.frameRecord.words[kMCAVCFrameStride0 + 1]);
            }
            // Asking the decoder for the planes again must give the same addresses and strides as
            // the decode call wrote.
            PlanarPicture planes{};
            EXPECT_TRUE(H264DecoderGetPlanes(mContext.decoder, &planes));
            EXPECT_EQ(planes.y, picture.y);
            EXPECT_EQ(planes.cb, picture.cb);
            EXPECT_EQ(planes.cr, picture.cr);
            EXPECT_EQ(planes.yStride, picture.yStride);
            EXPECT_EQ(planes.cbStride, picture.cbStride);
            EXPECT_EQ(planes.crStride, picture.crStride);
        });
        EXPECT_EQ(size_t(pictures), f.frames.size()) << f.name;
        EXPECT_EQ(mContext.pictureCount, pictures);
        // One more read has to fail; otherwise the decoder lost pictures at the end.
        EXPECT_FALSE(reference.Next(frame)) << "ffmpeg gave more frames";
    }

    // As DecodePlanar, but for packed output, where the reference frame is first converted to the
    // same layout and stride.
    void DecodePacked(const Fixture& f, OSType format, int32_t cap)
    {
        // Rounds the row up to 32 bytes: 1920 pixels need 3840 and stay there, 648 pixels need
        // 1296 and get 1312, so the second case also covers rows with padding.
        const int32_t stride = (2 * f.width + 31) & ~31;
        const int32_t codedHeight = (f.height + 15) & ~15;
        Open(format, f.width, 0, stride);
        if (cap)
            Cap(cap);
        // Has room for the coded height, 1088 rows for the 1080-line stream, although only the
        // displayed rows are compared.
        std::vector<uint8_t> destination(size_t(stride) * size_t(codedHeight));
        ReferenceFrames reference(f.path, f.chroma422 ? "yuv422p" : "yuv420p", FrameBytes(f));
        std::vector<uint8_t> frame;
        const int pictures = Run(f, destination.data(), [&](int i) {
            ASSERT_TRUE(reference.Next(frame));
            const std::vector<uint8_t> want = Packed(frame, f, format == kVideoPixelFormatYuvs, stride);
            ExpectRows(destination.data(), stride, want.data(), stride, 2 * f.width, f.height,
                       std::string(f.name) + " picture " + std::to_string(i));
        });
        EXPECT_EQ(size_t(pictures), f.frames.size());
    }

    // Zeroed at construction because GoogleTest runs TearDown, and with it H264DecoderDispose,
    // even after SetUp skipped ahead of H264DecoderInit.
    H264DecoderContext mContext{};
    static inline mediatest::FixtureFolder* sFolder = nullptr;
    static inline std::vector<Fixture> sFixtures;
};

TEST_F(H264DecoderOracleTest, PlanarPicturesEqualFfmpegFramesWithUnitIds)
{
    for (const char* name : {"hd", "interlaced", "422"}) {
        SCOPED_TRACE(name);
        DecodePlanar(Stream(name), 0);
        // Closes the stream so that the next round can open the same context with another size.
        H264DecoderClose(&mContext);
    }
}

TEST_F(H264DecoderOracleTest, PackedPicturesEqualConvertedFfmpegFrames)
{
    for (const char* name : {"hd", "422"})
        for (OSType format : {kVideoPixelFormat2vuy, kVideoPixelFormatYuvs}) {
            SCOPED_TRACE(std::string(name) + (format == kVideoPixelFormatYuvs ? " yuvs" : " 2vuy"));
            DecodePacked(Stream(name), format, 0);
            H264DecoderClose(&mContext);
        }
}

TEST_F(H264DecoderOracleTest, SettingsReportDisplayLinesOf1088CodedStream)
{
    const Fixture& f = Stream("hd");
    // Opened with zero sizes, so the 1920 and 1080 expected below can only have come from the
    // decoder.
    Open(kVideoPixelFormatY420, 0, 0, 0);
    PlanarPicture picture{};
    int got = 0;
    // Stops at the first picture, the earliest moment at which the sizes must be filled in.
    for (size_t u = 0; u < f.units.size() && !got; ++u)
        got = H264DecoderDecode(&mContext, f.units[u].data(), int32_t(f.units[u].size()), &picture);
    ASSERT_EQ(got, int32_t(sizeof(PlanarPicture)));
    ASSERT_NE(mContext.sequenceInfo, nullptr);
    // 1080 lines are coded as 68 macroblock rows of 16, which makes 1088; the settings and the
    // frame record must give the displayed 1080 instead.
    EXPECT_EQ(mContext.sequenceInfo->codedHeight, 1088);
    EXPECT_EQ(mContext.settings.width, 1920);
    EXPECT_EQ(mContext.settings.height, 1080);
    EXPECT_EQ(mContext.frameRecord.words[kMCAVCFrameHeight], 1080);
}

TEST_F(H264DecoderOracleTest, PictureResultsFollowFfprobeFieldOrder)
{
    for (const char* name : {"interlaced", "hd"}) {
        SCOPED_TRACE(name);
        const Fixture& f = Stream(name);
        Open(kVideoPixelFormatY420, f.width, f.height, 0);
        PlanarPicture picture{};
        const int pictures = Run(f, &picture, [&](int i) {
            const Fixture::Frame& probe = f.frames[size_t(i)];
            // Frames only here (structure 3 or 0): interlaced ones take the field modes, the rest none.
            const int t = probe.topFieldFirst, v = probe.repeat;
            // Expected values from ffprobe's fields. An interlaced frame, top field first and
            // without repeat, gives 1, 1 and 1; with a repeat it gives 0, 1 and 4. A progressive
            // frame has field mode 0 in either case.
            const int frameFlag = v == 0 ? 1 : 0, orderFlag = t;
            const int fieldMode = probe.interlaced ? (v == 0 ? 1 : (t ? 4 : 2)) : 0;
            EXPECT_EQ(mContext.settings.frameFlag, frameFlag) << "picture " << i;
            EXPECT_EQ(mContext.settings.orderFlag, orderFlag) << "picture " << i;
            EXPECT_EQ(mContext.settings.fieldMode, fieldMode) << "picture " << i;
        });
        EXPECT_EQ(size_t(pictures), f.frames.size());
        if (std::strcmp(name, "interlaced") == 0) {
            EXPECT_EQ(f.frames[0].interlaced, 1);   // the fixture must exercise the interlaced branch
            EXPECT_EQ(f.frames[0].topFieldFirst, 1);
        }
        H264DecoderClose(&mContext);
    }
}

TEST_F(H264DecoderOracleTest, CappedFeedingKeepsRestsAndGivesTheSamePictures)
{
    for (const char* name : {"hd", "interlaced"}) {
        SCOPED_TRACE(name);
        // With 1000 bytes per feed the pictures must equal those of whole units, so the result may
        // not depend on how the input is portioned.
        DecodePlanar(Stream(name), 1000);
        H264DecoderClose(&mContext);
    }
    // The rests themselves: each pending entry is the tail of its own unit, cut where 1000-byte feeds stopped.
    const Fixture& f = Stream("hd");
    Open(kVideoPixelFormatY420, f.width, f.height, 0);
    Cap(1000);
    PlanarPicture picture{};
    int restsSeen = 0;
    // Looks into the pool after each unit, while unfinished rests are still waiting there.
    Run(f, &picture, [](int) {}, 0, [&] {
        for (const H264InputEntry& e : mContext.pool) {
            // An entry read to its end, or an empty one, holds no rest.
            if (e.position >= e.length)
                continue;
            ++restsSeen;
            // Asserted before the id is used as an index: 0 minus 1 would wrap to a huge number.
            ASSERT_GE(e.unitId, 1);
            ASSERT_LE(size_t(e.unitId), f.units.size());
            const std::vector<uint8_t>& unit = f.units[size_t(e.unitId) - 1];
            // For a unit of 2500 bytes a rest may start at 1000 with 1500 bytes or at 2000 with
            // 500; offset and length add up to the unit either way.
            EXPECT_EQ(e.offset % 1000, 0);
            EXPECT_EQ(size_t(e.offset) + size_t(e.length), unit.size());
            EXPECT_EQ(std::memcmp(e.data, unit.data() + e.offset, size_t(e.length)), 0);
        }
    });
    // Without this the checks above could pass by never having met a rest.
    EXPECT_GT(restsSeen, 0);
    EXPECT_EQ(mContext.droppedRests, 0);
}

TEST_F(H264DecoderOracleTest, FlushThenTheIDRDecodesAgain)
{
    const Fixture& f = Stream("interlaced");
    Open(kVideoPixelFormatY420, f.width, f.height, 0);
    PlanarPicture picture{};
    // Leaves the decoder in mid-stream, with input and reference pictures behind it; the pictures
    // themselves are of no interest here.
    for (size_t u = 0; u < 8; ++u)
        (void)H264DecoderDecode(&mContext, f.units[u].data(), int32_t(f.units[u].size()), &picture);
    H264DecoderFlush(&mContext);
    // A flush must empty the pool, or old bytes would be fed ahead of the restarted stream.
    for (const H264InputEntry& e : mContext.pool)
        EXPECT_EQ(e.length, 0);
    // From the stream's IDR again: every frame, equal to ffmpeg's.
    ReferenceFrames reference(f.path, "yuv420p", FrameBytes(f));
    std::vector<uint8_t> frame;
    const int pictures = Run(f, &picture, [&](int i) {
        ASSERT_TRUE(reference.Next(frame));
        ExpectPlanar(picture, frame, f, i);
    });
    // An exact count shows that no picture from before the flush slipped in and none was lost
    // after it.
    EXPECT_EQ(size_t(pictures), f.frames.size());
}

}   // namespace
