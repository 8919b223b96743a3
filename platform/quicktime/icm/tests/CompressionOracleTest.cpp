// Compression against ffmpeg: single compressed images and compression-session streams are written as
// elementary streams and read back by ffmpeg and ffprobe.

#include "platform/quicktime/icm/ImageCodecs.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreVideo/CVPixelBuffer.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QTAtomContainers.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool HaveFFmpeg()
{
    static const bool have = std::system("ffmpeg -version >/dev/null 2>&1 && ffprobe -version >/dev/null 2>&1") == 0;
    return have;
}

// The process's own temporary folder, removed with everything in it when the process ends.
struct TemporaryFolder {
    explicit TemporaryFolder(const std::string& prefix)
    {
        std::string t = testing::TempDir() + prefix + "XXXXXX";
        if (mkdtemp(t.data()))
            path = t;
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

std::string TempPath(const std::string& name)
{
    static const TemporaryFolder folder("icm_compress");
    return (folder.path.empty() ? testing::TempDir() : folder.path) + "/" + name;
}

// The command's standard output and error, and whether it exited with 0.
bool Shell(const std::string& command, std::string& output)
{
    output.clear();
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output.append(buf, n);
    return pclose(p) == 0;
}

void WriteFile(const std::string& path, const std::vector<UInt8>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

const std::vector<UInt8> kStartCode{0, 0, 0, 1};

// The parameter sets of an 'avcC' payload behind start codes.
std::vector<UInt8> AvcCToAnnexB(const std::vector<UInt8>& avcc)
{
    std::vector<UInt8> out;
    if (avcc.size() < 7)
        return out;
    size_t pos = 5;
    for (int list = 0; list < 2; ++list) {
        if (pos >= avcc.size())
            return {};
        const int count = list == 0 ? avcc[pos] & 0x1F : avcc[pos];
        ++pos;
        for (int i = 0; i < count; ++i) {
            if (pos + 2 > avcc.size())
                return {};
            const size_t n = size_t(avcc[pos]) << 8 | avcc[pos + 1];
            pos += 2;
            if (pos + n > avcc.size())
                return {};
            out.insert(out.end(), kStartCode.begin(), kStartCode.end());
            out.insert(out.end(), avcc.begin() + long(pos), avcc.begin() + long(pos + n));
            pos += n;
        }
    }
    return out;
}

// Length-prefixed NAL units behind start codes; false when a length runs past the data.
bool LengthPrefixedToAnnexB(const UInt8* p, size_t n, std::vector<UInt8>& out)
{
    size_t pos = 0;
    while (pos + 4 <= n) {
        const size_t len = LoadBE32(p + pos);
        pos += 4;
        if (len == 0 || len > n - pos)
            return false;
        out.insert(out.end(), kStartCode.begin(), kStartCode.end());
        out.insert(out.end(), p + pos, p + pos + len);
        pos += len;
    }
    return pos == n;
}

// The payload of the description's extension of that type, empty when there is none.
std::vector<UInt8> Extension(ImageDescriptionHandle desc, const char* type)
{
    const auto* p = reinterpret_cast<const UInt8*>(*desc);
    const size_t end = std::min<size_t>(size_t(GetHandleSize(Handle(desc))), size_t((**desc).idSize));
    for (size_t pos = 86; pos + 8 <= end;) {
        const size_t size = LoadBE32(p + pos);
        if (size < 8 || size > end - pos)
            break;
        if (std::memcmp(p + pos + 4, type, 4) == 0)
            return std::vector<UInt8>(p + pos + 8, p + pos + size);
        pos += size;
    }
    return {};
}

// One DV frame in a QuickTime movie, muxed by libavformat (a bare DV frame has no subcode timecode, which
// ffmpeg's DV file reader complains about).
bool WriteDVMovie(const std::string& path, const std::vector<UInt8>& frame, int width, int height)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, "mov", path.c_str()) < 0)
        return false;
    AVStream* st = avformat_new_stream(fmt, nullptr);
    bool ok = st != nullptr;
    if (ok) {
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = AV_CODEC_ID_DVVIDEO;
        st->codecpar->width = width;
        st->codecpar->height = height;
        st->codecpar->format = height == 480 ? AV_PIX_FMT_YUV411P : AV_PIX_FMT_YUV420P;
        st->time_base = height == 480 ? AVRational{1001, 30000} : AVRational{1, 25};
        ok = avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(fmt, nullptr) >= 0;
    }
    if (ok) {
        AVPacket* pkt = av_packet_alloc();
        av_new_packet(pkt, int(frame.size()));
        std::memcpy(pkt->data, frame.data(), frame.size());
        pkt->stream_index = 0;
        pkt->pts = pkt->dts = 0;
        pkt->duration = 1;
        pkt->flags = AV_PKT_FLAG_KEY;
        ok = av_interleaved_write_frame(fmt, pkt) >= 0 && av_write_trailer(fmt) >= 0;
        av_packet_free(&pkt);
    }
    if (fmt->pb)
        avio_closep(&fmt->pb);
    avformat_free_context(fmt);
    return ok;
}

TEST(CompressedImagesDecodeWithFFmpeg, SilentlyAsElementaryStreams)
{
    if (!HaveFFmpeg())
        GTEST_SKIP() << "no ffmpeg";
    ASSERT_EQ(EnterMovies(), noErr);
    struct Case {
        const char* type;
        const char* format;   // ffmpeg's demuxer of the elementary stream
        int width, height;
    } cases[] = {{"avc1", "h264", 176, 144}, {"mp4v", "m4v", 176, 144}, {"dvc ", "mov", 176, 144},
                 {"dvcp", "mov", 320, 240}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        GWorldPtr world = nullptr;
        const Rect bounds{0, 0, SInt16(c.height), SInt16(c.width)};
        ASSERT_EQ(QTNewGWorld(&world, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0), noErr);
        PixMapHandle pm = GetGWorldPixMap(world);
        auto* base = reinterpret_cast<UInt8*>(GetPixBaseAddr(pm));
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width * 4; ++x)
                base[y * GetPixRowBytes(pm) + x] = UInt8(x % 4 == 0 ? 255 : (x * 5 + y * 3) & 0xFF);
        const OSType type = OSType(UInt8(c.type[0])) << 24 | OSType(UInt8(c.type[1])) << 16 |
                            OSType(UInt8(c.type[2])) << 8 | UInt8(c.type[3]);
        long bound = 0;
        ASSERT_EQ(GetMaxCompressionSize(pm, nullptr, 0, codecNormalQuality, type, nullptr, &bound), noErr);
        std::vector<UInt8> data(static_cast<size_t>(bound));
        auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
        ASSERT_EQ(CompressImage(pm, nullptr, codecNormalQuality, type, desc, reinterpret_cast<Ptr>(data.data())), noErr);
        data.resize(size_t((**desc).dataSize));
        std::vector<UInt8> stream;
        if (type == FourCC("avc1")) {
            stream = AvcCToAnnexB(Extension(desc, "avcC"));
            ASSERT_FALSE(stream.empty());
            ASSERT_TRUE(LengthPrefixedToAnnexB(data.data(), data.size(), stream));
        } else if (type == FourCC("mp4v")) {
            std::vector<UInt8> vol;
            ASSERT_TRUE(icm::DecoderConfig(reinterpret_cast<const UInt8*>(*desc), size_t(GetHandleSize(Handle(desc))),
                                           type, vol));
            ASSERT_FALSE(vol.empty());
            stream = vol;
            stream.insert(stream.end(), data.begin(), data.end());
        }
        const std::string path = TempPath(std::string("still_") + c.format + std::to_string(c.width));
        if (stream.empty())
            ASSERT_TRUE(WriteDVMovie(path, data, (**desc).width, (**desc).height));
        else
            WriteFile(path, stream);
        std::string out;
        EXPECT_TRUE(Shell("ffmpeg -nostdin -v error -f " + std::string(c.format) + " -i " + path + " -f null -", out))
            << out;
        EXPECT_EQ(out, "");
        ASSERT_TRUE(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                        "stream=width,height,nb_read_frames -of csv=p=0 -f " + std::string(c.format) + " " + path,
                        out));
        EXPECT_EQ(out, std::to_string((**desc).width) + "," + std::to_string((**desc).height) + ",1\n");
        DisposeHandle(Handle(desc));
        DisposeGWorld(world);
    }
}

// What the H.264 encoder of the system hands a session: settings by picture size, rate and bit rate.
struct SessionSetup {
    const char* what;
    int width, height;
    double frameRate;
    SInt32 bitRate;
    UInt32 profile, level;
    bool reordering;     // B frames, with the key-frame interval in 'psfr'
    int interval;        // the key-frame interval
    int bFrames;
    UInt32 sizeClass;    // 'susg', 0 when left out
    const char* ffprobeProfile;
    TimeValue64 duration;   // of a frame at 90 kHz
};

void PrintTo(const SessionSetup& s, std::ostream* os) { *os << s.what; }

struct Collected {
    std::vector<ICMEncodedFrameRef> frames;
    int inCall = 0;   // frames delivered during the current call
    int mostInOneCall = 0;
};

OSStatus Collect(void* refCon, ICMCompressionSessionRef, OSStatus error, ICMEncodedFrameRef frame, void*)
{
    auto* c = static_cast<Collected*>(refCon);
    EXPECT_EQ(error, noErr);
    c->frames.push_back(ICMEncodedFrameRetain(frame));
    c->mostInOneCall = std::max(c->mostInOneCall, ++c->inCall);
    return noErr;
}

CFNumberRef Int32(SInt32 v) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v); }

CFDictionaryRef SourceAttributes(int w, int h)
{
    SInt32 format = SInt32(kCVPixelFormatType_422YpCbCr8);
    CFNumberRef formatNumber = Int32(format);
    const void* formats[] = {formatNumber};
    CFArrayRef formatArray = CFArrayCreate(nullptr, formats, 1, &kCFTypeArrayCallBacks);
    const double gamma = 2.2;
    CFNumberRef gammaNumber = CFNumberCreate(nullptr, kCFNumberFloat64Type, &gamma);
    CFNumberRef width = Int32(w), height = Int32(h), right = Int32(((w + 15) & ~15) - w),
                bottom = Int32(((h + 15) & ~15) - h), alignment = Int32(16);
    const void* keys[] = {kCVPixelBufferPixelFormatTypeKey,   kCVPixelBufferWidthKey,
                          kCVPixelBufferHeightKey,            kCVPixelBufferExtendedPixelsRightKey,
                          kCVPixelBufferExtendedPixelsBottomKey, kCVPixelBufferBytesPerRowAlignmentKey,
                          kCVImageBufferGammaLevelKey,        kCVImageBufferYCbCrMatrixKey};
    const void* values[] = {formatArray, width, height, right, bottom, alignment, gammaNumber,
                            kCVImageBufferYCbCrMatrix_ITU_R_601_4};
    CFDictionaryRef d = CFDictionaryCreate(nullptr, keys, values, 8, &kCFTypeDictionaryKeyCallBacks,
                                           &kCFTypeDictionaryValueCallBacks);
    for (CFTypeRef r : {CFTypeRef(formatNumber), CFTypeRef(formatArray), CFTypeRef(gammaNumber), CFTypeRef(width),
                        CFTypeRef(height), CFTypeRef(right), CFTypeRef(bottom), CFTypeRef(alignment)})
        CFRelease(r);
    return d;
}

QTAtomContainer CompressorSettings(const SessionSetup& s, UInt32 sarWidth, UInt32 sarHeight)
{
    std::vector<std::pair<OSType, UInt32>> pairs;
    if (s.sizeClass)
        pairs.push_back({FourCC("susg"), s.sizeClass});
    const int rounded = int(s.frameRate + 0.5);
    const bool small = s.width <= 720 && s.height <= 576;
    pairs.insert(pairs.end(), {{FourCC("sprf"), s.profile},
                               {FourCC("slev"), s.level},
                               {FourCC("scrt"), 1},
                               {FourCC("spar"), sarWidth == sarHeight ? 1u : 255u},
                               {FourCC("arwd"), sarWidth},
                               {FourCC("arht"), sarHeight},
                               {FourCC("svft"), rounded == 24 || rounded == 30 || rounded == 60 ? 2u
                                                : rounded == 25 || rounded == 50            ? 1u
                                                                                            : 5u},
                               {FourCC("svfr"), 0},
                               {FourCC("scpm"), small ? 6u : 1u},
                               {FourCC("stfc"), 1},
                               {FourCC("smtc"), small ? 6u : 1u}});
    if (s.bFrames)
        pairs.push_back({FourCC("snrn"), UInt32(s.bFrames)});
    QTAtomContainer c = nullptr;
    if (QTNewAtomContainer(&c) != noErr)
        return nullptr;
    for (const auto& [key, value] : pairs) {
        const UInt8 be[4] = {UInt8(value >> 24), UInt8(value >> 16), UInt8(value >> 8), UInt8(value)};
        QTInsertChild(c, kParentAtomIsContainer, QTAtomType(key), 1, 0, 4, be, nullptr);
    }
    return c;
}

// A session configured as the system's encoder configures it.
ICMCompressionSessionRef OpenSession(const SessionSetup& s, Collected& collected, UInt32 sarWidth = 1,
                                     UInt32 sarHeight = 1)
{
    ICMCompressionSessionOptionsRef options = nullptr;
    EXPECT_EQ(ICMCompressionSessionOptionsCreate(nullptr, &options), noErr);
    EXPECT_EQ(ICMCompressionSessionOptionsSetAllowTemporalCompression(options, s.interval != 1), noErr);
    if (s.reordering) {
        EXPECT_EQ(ICMCompressionSessionOptionsSetAllowFrameReordering(options, true), noErr);
    }
    EXPECT_EQ(ICMCompressionSessionOptionsSetDurationsNeeded(options, false), noErr);
    EXPECT_EQ(ICMCompressionSessionOptionsSetMaxKeyFrameInterval(options, s.reordering ? INT_MAX : s.interval), noErr);
    auto set = [&](OSType id, ByteCount size, const void* value) {
        EXPECT_EQ(ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions, id,
                                                          size, value),
                  noErr)
            << id;
    };
    const SInt32 psfr = s.reordering ? s.interval : 0, depth = 24, bytesPerSecond = s.bitRate / 8, window = s.bFrames;
    const CodecQ quality = codecHighQuality;
    const Boolean no = false;
    const Fixed rate = X2Fix(s.frameRate);
    const UInt8 zeros[8] = {};
    set(FourCC("psfr"), 4, &psfr);
    set(kICMCompressionSessionOptionsPropertyID_AllowFrameTimeChanges, 1, &no);
    set(FourCC("deep"), 4, &depth);
    set(FourCC("qual"), 4, &quality);
    set(FourCC("fran"), 4, &rate);
    set(FourCC("aver"), 4, &bytesPerSecond);
    set(FourCC("ends"), 2, zeros);
    set(FourCC("frco"), 8, zeros);
    set(FourCC("cwin"), 4, &window);
    QTAtomContainer settings = CompressorSettings(s, sarWidth, sarHeight);
    EXPECT_NE(settings, nullptr);
    set(FourCC("cost"), sizeof settings, &settings);
    ComponentDescription cd{compressorComponentType, FourCC("avc1"), FourCC("appl"), 0, 0};
    Component avc1 = FindNextComponent(nullptr, &cd);
    EXPECT_NE(avc1, nullptr);
    set(FourCC("imco"), sizeof avc1, &avc1);
    CFDictionaryRef attributes = SourceAttributes(s.width, s.height);
    ICMEncodedFrameOutputRecord record{Collect, &collected, nullptr};
    ICMCompressionSessionRef session = nullptr;
    EXPECT_EQ(ICMCompressionSessionCreate(nullptr, s.width, s.height, FourCC("avc1"), 90000, options, attributes,
                                          &record, &session),
              noErr);
    CFRelease(attributes);
    ICMCompressionSessionOptionsRelease(options);
    QTDisposeAtomContainer(settings);
    return session;
}

// A moving '2vuy' picture.
void Draw(CVPixelBufferRef buffer, int frame)
{
    ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
    auto* base = static_cast<UInt8*>(CVPixelBufferGetBaseAddress(buffer));
    const size_t rowBytes = CVPixelBufferGetBytesPerRow(buffer);
    const size_t w = CVPixelBufferGetWidth(buffer), h = CVPixelBufferGetHeight(buffer);
    for (size_t y = 0; y < h; ++y) {
        UInt8* row = base + y * rowBytes;
        for (size_t x = 0; x < w; x += 2) {
            const int X = int(x) + frame * 4, Y = int(y) + frame * 2;
            row[x * 2 + 0] = UInt8(128 + ((X / 32 + Y / 32) % 2 ? 60 : -60));
            row[x * 2 + 1] = UInt8(16 + ((X * X + Y * 3) / 64) % 219);
            row[x * 2 + 2] = UInt8(128 + (Y / 16 % 2 ? 40 : -40));
            row[x * 2 + 3] = UInt8(16 + ((X * X + 2 * Y) / 64) % 219);
        }
    }
    CVPixelBufferUnlockBaseAddress(buffer, 0);
}

// Encodes the frames; false when a call failed.
void Encode(ICMCompressionSessionRef session, Collected& collected, int count, TimeValue64 duration)
{
    CVPixelBufferPoolRef pool = ICMCompressionSessionGetPixelBufferPool(session);
    ASSERT_NE(pool, nullptr);
    for (int i = 0; i < count; ++i) {
        CVPixelBufferRef buffer = nullptr;
        ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &buffer), kCVReturnSuccess);
        Draw(buffer, i);
        collected.inCall = 0;
        ASSERT_EQ(ICMCompressionSessionEncodeFrame(session, buffer, TimeValue64(i) * duration, duration,
                                                   kICMValidTime_DisplayTimeStampIsValid |
                                                       kICMValidTime_DisplayDurationIsValid,
                                                   nullptr, nullptr, nullptr),
                  noErr);
        CVPixelBufferRelease(buffer);
    }
    collected.inCall = 0;
    ASSERT_EQ(ICMCompressionSessionCompleteFrames(session, true, 0, 0), noErr);
}

std::map<std::string, std::string> KeyValues(const std::string& text)
{
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

class SessionStreams : public testing::TestWithParam<SessionSetup> {};

TEST_P(SessionStreams, ReadBackByFFprobe)
{
    if (!HaveFFmpeg())
        GTEST_SKIP() << "no ffmpeg";
    ASSERT_EQ(EnterMovies(), noErr);
    const SessionSetup& s = GetParam();
    Collected collected;
    ICMCompressionSessionRef session = OpenSession(s, collected);
    ASSERT_NE(session, nullptr);

    // The pool makes what the attributes ask for.
    CVPixelBufferRef probe = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, ICMCompressionSessionGetPixelBufferPool(session), &probe),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(probe), kCVPixelFormatType_422YpCbCr8);
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(probe) % 16, 0u);
    size_t l, r, t, b;
    CVPixelBufferGetExtendedPixels(probe, &l, &r, &t, &b);
    EXPECT_EQ(r, size_t(((s.width + 15) & ~15) - s.width));
    EXPECT_EQ(b, size_t(((s.height + 15) & ~15) - s.height));
    CVPixelBufferRelease(probe);

    const int kFrames = 60;
    Encode(session, collected, kFrames, s.duration);
    ASSERT_EQ(collected.frames.size(), size_t(kFrames));
    // The system's encoder holds four frames between its calls.
    EXPECT_LE(collected.mostInOneCall, 4);

    ImageDescriptionHandle desc = nullptr;
    ASSERT_EQ(ICMCompressionSessionGetImageDescription(session, &desc), noErr);
    EXPECT_EQ((**desc).cType, FourCC("avc1"));
    EXPECT_EQ((**desc).width, s.width);
    EXPECT_EQ((**desc).height, s.height);
    const std::vector<UInt8> avcc = Extension(desc, "avcC");
    ASSERT_GE(avcc.size(), 7u);
    EXPECT_EQ(avcc[1], s.profile == 1 ? 66 : 77);
    EXPECT_EQ(avcc[3], s.level);

    std::vector<UInt8> stream = AvcCToAnnexB(avcc);
    std::vector<std::pair<TimeValue64, char>> byDisplay;
    TimeValue64 lastDecode = LLONG_MIN;
    for (ICMEncodedFrameRef f : collected.frames) {
        ASSERT_TRUE(LengthPrefixedToAnnexB(ICMEncodedFrameGetDataPtr(f), ICMEncodedFrameGetDataSize(f), stream));
        const TimeValue64 display = ICMEncodedFrameGetDisplayTimeStamp(f), decode = ICMEncodedFrameGetDecodeTimeStamp(f);
        EXPECT_GT(decode, lastDecode);
        EXPECT_GE(display, decode);
        lastDecode = decode;
        EXPECT_EQ(ICMEncodedFrameGetDisplayDuration(f), s.duration);
        EXPECT_EQ(ICMEncodedFrameGetTimeScale(f), 90000);
        const ICMFrameType type = ICMEncodedFrameGetFrameType(f);
        EXPECT_EQ((ICMEncodedFrameGetMediaSampleFlags(f) & mediaSampleNotSync) != 0, type != kICMFrameType_I);
        byDisplay.push_back({display, char(type)});
    }
    std::sort(byDisplay.begin(), byDisplay.end());
    std::string types;
    for (size_t i = 0; i < byDisplay.size(); ++i) {
        EXPECT_EQ(byDisplay[i].first, TimeValue64(i) * s.duration);   // every picture once
        types += byDisplay[i].second;
        // Key frames exactly at the interval.
        EXPECT_EQ(byDisplay[i].second == 'I', i % size_t(s.interval) == 0) << i;
    }
    EXPECT_EQ(types.find('B') != std::string::npos, s.reordering) << types;

    const std::string path = TempPath(std::string("session_") + std::to_string(s.width) + ".h264");
    WriteFile(path, stream);
    std::string out;
    ASSERT_TRUE(Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                    "stream=profile,level,nb_read_frames,width,height -of default=nw=1 -f h264 " + path,
                    out))
        << out;
    const auto info = KeyValues(out);
    EXPECT_EQ(info.at("nb_read_frames"), std::to_string(kFrames));
    EXPECT_EQ(info.at("profile"), s.ffprobeProfile);
    EXPECT_EQ(info.at("level"), std::to_string(s.level));
    EXPECT_EQ(info.at("width"), std::to_string(s.width));
    ASSERT_TRUE(Shell("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 -f h264 " + path,
                    out))
        << out;
    std::string probed;
    for (char ch : out)
        if (ch == 'I' || ch == 'P' || ch == 'B')
            probed += ch;
    EXPECT_EQ(probed, types);
    EXPECT_TRUE(Shell("ffmpeg -nostdin -v error -f h264 -i " + path + " -f null -", out));
    EXPECT_EQ(out, "");

    for (ICMEncodedFrameRef f : collected.frames)
        ICMEncodedFrameRelease(f);
    ICMCompressionSessionRelease(session);
}

INSTANTIATE_TEST_SUITE_P(
    AsTheEncoderSetsThemUp, SessionStreams,
    testing::Values(SessionSetup{"vga", 640, 480, 30000.0 / 1001, 2500000, 1, 30, false, 30, 0, 6,
                                 "Constrained Baseline", 3003},
                    SessionSetup{"hd", 1280, 720, 25.0, 4000000, 2, 31, true, 25, 2, 7, "Main", 3600}),
    [](const testing::TestParamInfo<SessionSetup>& info) { return std::string(info.param.what); });

TEST(SessionDetails, ExtendedPixelsAspectAndRestartAfterDraining)
{
    if (!HaveFFmpeg())
        GTEST_SKIP() << "no ffmpeg";
    ASSERT_EQ(EnterMovies(), noErr);
    // A size off the 16-pixel grid with a 4:3 sample aspect.
    const SessionSetup s{"small", 200, 90, 25.0, 400000, 2, 30, false, 5, 0, 0, "Main", 3600};
    Collected collected;
    ICMCompressionSessionRef session = OpenSession(s, collected, 4, 3);
    ASSERT_NE(session, nullptr);
    CVPixelBufferRef probe = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, ICMCompressionSessionGetPixelBufferPool(session), &probe),
              kCVReturnSuccess);
    size_t l, r, t, b;
    CVPixelBufferGetExtendedPixels(probe, &l, &r, &t, &b);
    EXPECT_EQ(r, 8u);
    EXPECT_EQ(b, 6u);
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(probe), 416u);   // (200 + 8) x 2
    CVPixelBufferRelease(probe);

    Encode(session, collected, 7, s.duration);
    // Encoding on after the drain starts again with a key frame.
    Encode(session, collected, 3, s.duration);
    ASSERT_EQ(collected.frames.size(), 10u);
    EXPECT_EQ(ICMEncodedFrameGetFrameType(collected.frames[7]), kICMFrameType_I);
    ImageDescriptionHandle desc = nullptr;
    ASSERT_EQ(ICMEncodedFrameGetImageDescription(collected.frames[0], &desc), noErr);
    EXPECT_EQ(Extension(desc, "pasp"), (std::vector<UInt8>{0, 0, 0, 4, 0, 0, 0, 3}));
    std::vector<UInt8> stream = AvcCToAnnexB(Extension(desc, "avcC"));
    for (size_t i = 0; i < 7; ++i)
        ASSERT_TRUE(LengthPrefixedToAnnexB(ICMEncodedFrameGetDataPtr(collected.frames[i]),
                                           ICMEncodedFrameGetDataSize(collected.frames[i]), stream));
    const std::string path = TempPath("session_small.h264");
    WriteFile(path, stream);
    std::string out;
    ASSERT_TRUE(Shell("ffprobe -v error -select_streams v:0 -show_entries stream=sample_aspect_ratio -of csv=p=0 -f h264 " +
                        path,
                    out));
    EXPECT_EQ(out, "4:3\n");
    // A frame outlives the session's last release by the client.
    ICMEncodedFrameRef kept = collected.frames[9];
    for (size_t i = 0; i < 9; ++i)
        ICMEncodedFrameRelease(collected.frames[i]);
    ICMCompressionSessionRelease(session);
    EXPECT_GT(ICMEncodedFrameGetDataSize(kept), 0u);
    EXPECT_EQ(ICMEncodedFrameGetImageDescription(kept, &desc), noErr);
    EXPECT_EQ((**desc).width, 200);
    ICMEncodedFrameRelease(kept);
}

// 4:2:0 planar buffers go to the encoder as they stand: each plane of what ffmpeg decodes is the plane
// drawn (Cb and Cr apart, so a swap or a wrong stride shows), rows padded and extended as the pool makes
// them; a buffer of another size is refused.
TEST(SessionDetails, PlanarBuffersAreEncodedAsTheyStand)
{
    if (!HaveFFmpeg())
        GTEST_SKIP() << "no ffmpeg";
    ASSERT_EQ(EnterMovies(), noErr);
    const int w = 176, h = 144, frames = 12;
    const SessionSetup s{"planar", w, h, 25.0, 2000000, 2, 30, false, 1, 0, 0, "Main", 3600};
    Collected collected;
    ICMCompressionSessionRef session = OpenSession(s, collected);
    ASSERT_NE(session, nullptr);
    CFNumberRef fmt = Int32(SInt32(kCVPixelFormatType_420YpCbCr8Planar)), width = Int32(w), height = Int32(h),
                right = Int32(7), bottom = Int32(3), alignment = Int32(64);
    const void* keys[] = {kCVPixelBufferPixelFormatTypeKey,
                          kCVPixelBufferWidthKey,
                          kCVPixelBufferHeightKey,
                          kCVPixelBufferExtendedPixelsRightKey,
                          kCVPixelBufferExtendedPixelsBottomKey,
                          kCVPixelBufferBytesPerRowAlignmentKey};
    const void* values[] = {fmt, width, height, right, bottom, alignment};
    CFDictionaryRef attributes =
        CFDictionaryCreate(nullptr, keys, values, 6, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (CFTypeRef r : {CFTypeRef(fmt), CFTypeRef(width), CFTypeRef(height), CFTypeRef(right), CFTypeRef(bottom),
                        CFTypeRef(alignment)})
        CFRelease(r);
    CVPixelBufferPoolRef pool = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, attributes, &pool), kCVReturnSuccess);
    CFRelease(attributes);

    const size_t planeBytes[3] = {size_t(w) * h, size_t(w / 2) * (h / 2), size_t(w / 2) * (h / 2)};
    std::vector<UInt8> drawn;   // packed yuv420p, as ffmpeg writes raw frames
    for (int f = 0; f < frames; ++f) {
        CVPixelBufferRef buffer = nullptr;
        ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &buffer), kCVReturnSuccess);
        ASSERT_TRUE(CVPixelBufferIsPlanar(buffer));
        for (size_t p = 0; p < 3; ++p) {
            auto* base = static_cast<UInt8*>(CVPixelBufferGetBaseAddressOfPlane(buffer, p));
            const size_t rowBytes = CVPixelBufferGetBytesPerRowOfPlane(buffer, p);
            const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x) {
                    // Smooth ramps, differently placed in each plane, moving with the frame.
                    const int v = p == 0   ? 16 + ((x + 2 * f) * 219) / pw
                                  : p == 1 ? 64 + ((y + f) * 128) / ph
                                           : 192 - ((x + y) * 128) / (pw + ph);
                    base[size_t(y) * rowBytes + size_t(x)] = UInt8(v);
                    drawn.push_back(UInt8(v));
                }
        }
        collected.inCall = 0;
        ASSERT_EQ(ICMCompressionSessionEncodeFrame(session, buffer, TimeValue64(f) * s.duration, s.duration,
                                                   kICMValidTime_DisplayTimeStampIsValid |
                                                       kICMValidTime_DisplayDurationIsValid,
                                                   nullptr, nullptr, nullptr),
                  noErr);
        CVPixelBufferRelease(buffer);
    }
    CVPixelBufferRef wrong = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, w / 2, h, kCVPixelFormatType_420YpCbCr8Planar, nullptr, &wrong),
              kCVReturnSuccess);
    EXPECT_EQ(ICMCompressionSessionEncodeFrame(session, wrong, TimeValue64(frames) * s.duration, s.duration,
                                               kICMValidTime_DisplayTimeStampIsValid, nullptr, nullptr, nullptr),
              paramErr);
    CVPixelBufferRelease(wrong);
    ASSERT_EQ(ICMCompressionSessionCompleteFrames(session, true, 0, 0), noErr);
    ASSERT_EQ(collected.frames.size(), size_t(frames));

    ImageDescriptionHandle desc = nullptr;
    ASSERT_EQ(ICMEncodedFrameGetImageDescription(collected.frames[0], &desc), noErr);
    std::vector<UInt8> stream = AvcCToAnnexB(Extension(desc, "avcC"));
    for (ICMEncodedFrameRef frame : collected.frames) {
        ASSERT_TRUE(
            LengthPrefixedToAnnexB(ICMEncodedFrameGetDataPtr(frame), ICMEncodedFrameGetDataSize(frame), stream));
        ICMEncodedFrameRelease(frame);
    }
    ICMCompressionSessionRelease(session);
    CVPixelBufferPoolRelease(pool);
    const std::string path = TempPath("session_planar.h264");
    WriteFile(path, stream);
    std::string decoded;
    ASSERT_TRUE(Shell("ffmpeg -v error -f h264 -i " + path + " -vsync 0 -f rawvideo -pix_fmt yuv420p -", decoded));
    ASSERT_EQ(decoded.size(), drawn.size());
    const size_t frameBytes = planeBytes[0] + planeBytes[1] + planeBytes[2];
    for (size_t p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        double sum = 0;
        size_t n = 0;
        for (int f = 0; f < frames; ++f) {
            const size_t at = size_t(f) * frameBytes + (p ? planeBytes[0] : 0) + (p == 2 ? planeBytes[1] : 0);
            for (size_t i = 0; i < planeBytes[p]; ++i, ++n) {
                const double d = double(UInt8(decoded[at + i])) - double(drawn[at + i]);
                sum += d * d;
            }
        }
        const double psnr = sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
        EXPECT_GE(psnr, 40.0);
    }
}

}   // namespace
