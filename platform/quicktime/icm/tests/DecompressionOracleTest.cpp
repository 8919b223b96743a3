// Decompression sequences against ffmpeg: fixtures ffmpeg writes at run time are demuxed with libavformat,
// decoded through the sequence calls and compared with ffmpeg's own rawvideo output of the same file.

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>

#include "platform/quicktime/icm/FramePlanes.h"
#include "platform/quicktime/icm/SequenceTimes.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <filesystem>

namespace {

// Packs four characters into a code with the first one in the top byte, so "avc1" becomes
// 0x61766331. The UInt8 casts keep a negative char from spreading its sign into the higher bytes.
// Exactly four characters are read, so shorter codes need their padding written out, as in "raw ".
OSType Tag(const char* s)
{
    return OSType(UInt8(s[0])) << 24 | OSType(UInt8(s[1])) << 16 | OSType(UInt8(s[2])) << 8 | UInt8(s[3]);
}

bool HaveFFmpeg()
{
    // A function-local static, so the process is spawned on the first call and later tests reuse
    // the answer.
    static const bool have = std::system("ffmpeg -version >/dev/null 2>&1") == 0;
    return have;
}

// The process's own temporary folder, removed with everything in it when the process ends.
struct TemporaryFolder {
    explicit TemporaryFolder(const std::string& prefix)
    {
        // mkdtemp overwrites the six X characters in place, which is why it gets a mutable copy.
        // If it fails, path stays empty, and that is how WorkDir and the destructor recognise the
        // failure.
        std::string t = testing::TempDir() + prefix + "XXXXXX";
        if (mkdtemp(t.data()))
            path = t;
    }
    ~TemporaryFolder()
    {
        // The error_code overload reports a failed removal through this variable instead of
        // throwing out of the destructor.
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

std::string WorkDir()
{
    // Built on the first call and destroyed at process exit, so all tests share one folder and
    // each fixture needs its own file name. Without a private folder the files go straight into
    // gtest's temporary directory and are not removed.
    static const TemporaryFolder folder("icm_oracle");
    return folder.path.empty() ? testing::TempDir() : folder.path;
}

bool Shell(const std::string& command)
{
    // True only for a zero exit status; callers assert on it so that a failed encode stops the
    // test before a stale or absent file is read.
    return std::system((command + " 2>&1").c_str()) == 0;
}

std::vector<UInt8> ReadFile(const std::string& path)
{
    // A file that cannot be opened yields an empty vector rather than an error, so callers check
    // the size before they index into the result.
    std::ifstream in(path, std::ios::binary);
    return std::vector<UInt8>(std::istreambuf_iterator<char>(in), {});
}

// The video stream of one fixture, copied out of libavformat so that it outlives the demuxer.
// packets and pts run in parallel: pts[k] belongs to packets[k]. The depth of 24 stands unless the
// container gives another or a test overrides it.
struct Stream {
    int width = 0, height = 0, depth = 24;
    std::vector<UInt8> extradata;
    std::vector<std::vector<UInt8>> packets;   // in decode order
    std::vector<int64_t> pts;                  // of each packet
};

// Fills out from the best video stream and succeeds only if at least one packet was read, so
// packets[0] may be used after a true result.
bool Demux(const std::string& path, Stream& out)
{
    AVFormatContext* fmt = nullptr;
    // On failure avformat_open_input frees the context itself, so this early return has nothing to
    // close.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return false;
    bool ok = avformat_find_stream_info(fmt, nullptr) >= 0;
    // A negative index covers both a failed probe and a file without video; both skip the copying
    // below but still reach the close.
    const int index = ok ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
    if (index >= 0) {
        const AVCodecParameters* par = fmt->streams[index]->codecpar;
        out.width = par->width;
        out.height = par->height;
        if (par->bits_per_coded_sample > 0)
            out.depth = par->bits_per_coded_sample;
        out.extradata.assign(par->extradata, par->extradata + par->extradata_size);
        AVPacket* pkt = av_packet_alloc();
        // Packets arrive in the order the file stores them, which is decode order. The bytes are
        // copied out before the unref, because the packet's buffer may be released there.
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == index) {
                out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
                // Kept in the stream's own time base. The tests only compare these values with
                // each other, so no conversion is needed.
                out.pts.push_back(pkt->pts);
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return ok && index >= 0 && !out.packets.empty();
}

// The length field counts its own four bytes and the four of the type: a payload of 10 bytes gives
// an atom whose size field says 18.
std::vector<UInt8> Atom(const char* type, const std::vector<UInt8>& payload)
{
    std::vector<UInt8> v;
    AppendBE32(v, UInt32(8 + payload.size()));
    AppendBE32(v, Tag(type));
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

// How the description carries the stream's configuration.
enum class Carrier { None, AvcC, Esds, Strf };

// Builds the atom that follows the fixed part of the image description, or nothing for
// Carrier::None. The type matters only to the strf form, which repeats it inside the header.
std::vector<UInt8> Extension(Carrier carrier, const Stream& s, const char* type)
{
    switch (carrier) {
    case Carrier::None: return {};
    case Carrier::AvcC: return Atom("avcC", s.extradata);
    case Carrier::Esds: {
        // The descriptors nest, so they are built from the inside out and each length counts
        // everything inside it. With 30 bytes of extradata: dsi is 32 bytes, dcd says 13 + 32 = 45
        // and is 47 bytes long, and es says 3 + 47 = 50. Each length is written as a single byte,
        // which in this format holds at most 127, so the extradata may be at most 107 bytes.
        std::vector<UInt8> dsi{5, UInt8(s.extradata.size())};
        dsi.insert(dsi.end(), s.extradata.begin(), s.extradata.end());
        std::vector<UInt8> dcd{4, UInt8(13 + dsi.size()), 0x20, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        dcd.insert(dcd.end(), dsi.begin(), dsi.end());
        std::vector<UInt8> es{3, UInt8(3 + dcd.size()), 0, 1, 0};
        es.insert(es.end(), dcd.begin(), dcd.end());
        // Four zero bytes of version and flags come before the descriptors in the atom.
        std::vector<UInt8> payload{0, 0, 0, 0};
        payload.insert(payload.end(), es.begin(), es.end());
        return Atom("esds", payload);
    }
    case Carrier::Strf: {
        std::vector<UInt8> bih;
        // The size field covers the 40-byte header and the codec data behind it, so a reader can
        // find how much extradata follows.
        AppendLE32(bih, UInt32(40 + s.extradata.size()));
        AppendLE32(bih, UInt32(s.width));
        AppendLE32(bih, UInt32(s.height));
        bih.insert(bih.end(), {1, 0, 24, 0});
        // Tag has the first character in its top byte, while a little-endian write puts the lowest
        // byte first. Swapping beforehand leaves the characters in reading order: "WMV2" is stored
        // as the bytes W, M, V, 2.
        AppendLE32(bih, __builtin_bswap32(Tag(type)));
        // 20 bytes are written so far; the remaining header fields become zero, so that the
        // extradata starts at offset 40.
        bih.resize(40, 0);
        bih.insert(bih.end(), s.extradata.begin(), s.extradata.end());
        return Atom("strf", bih);
    }
    }
    return {};
}

// Returns a new handle that the caller must release with DisposeHandle. It holds the 86-byte fixed
// description followed directly by the extension atom, and idSize is the sum of the two.
ImageDescriptionHandle MakeDescription(const char* type, const Stream& s, Carrier carrier)
{
    const std::vector<UInt8> ext = Extension(carrier, s, type);
    ImageDescription id{};
    id.idSize = SInt32(86 + ext.size());
    id.cType = Tag(type);
    id.dataRefIndex = 1;
    id.width = SInt16(s.width);
    id.height = SInt16(s.height);
    // Resolutions are 16.16 fixed-point numbers, so the shift makes this 72 dots per inch.
    id.hRes = id.vRes = 72 << 16;
    id.frameCount = 1;
    id.depth = SInt16(s.depth);
    id.clutID = -1;
    // Copies 86 bytes rather than sizeof, so that padding at the end of the structure cannot push
    // the extension away from its place.
    std::vector<UInt8> bytes(reinterpret_cast<UInt8*>(&id), reinterpret_cast<UInt8*>(&id) + 86);
    bytes.insert(bytes.end(), ext.begin(), ext.end());
    Handle h = nullptr;
    // PtrToHand copies the bytes, so the local vector may go out of scope. The check is an EXPECT
    // because gtest's fatal assertions cannot be used in a function that returns a value.
    EXPECT_EQ(PtrToHand(bytes.data(), &h, Size(bytes.size())), noErr);
    return reinterpret_cast<ImageDescriptionHandle>(h);
}

// The world's visible pixels, row after row without padding.
std::vector<UInt8> Pixels(GWorldPtr world, int width, int height, int bpp)
{
    // rowBytes may be larger than width * bpp. Dropping the surplus of each row gives the same
    // layout as ffmpeg's rawvideo output, so the two can be compared as flat arrays.
    PixMapHandle pm = GetGWorldPixMap(world);
    const UInt8* base = reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm));
    const SInt32 rowBytes = GetPixRowBytes(pm);
    std::vector<UInt8> out;
    for (int y = 0; y < height; ++y)
        out.insert(out.end(), base + ptrdiff_t(y) * rowBytes, base + ptrdiff_t(y) * rowBytes + width * bpp);
    return out;
}

// Peak signal-to-noise ratio in decibels over 8-bit samples, with all channels weighted alike. If
// every sample is off by one the mean square error is 1 and the result is about 48.1; a limit of
// 45 allows a mean square error of about 2, and 40 about 6.5.
double Psnr(const UInt8* a, const UInt8* b, size_t n)
{
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - b[i];
        sum += d * d;
    }
    // Identical buffers would divide by zero below; 99 stands above every limit used here.
    if (sum == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// One row of the table. name also names the fixture files and the test, so it must be unique, and
// file is the extension from which ffmpeg picks the container. The trailing members have defaults,
// so a row gives only as many as it needs.
struct DecodeCase {
    const char* name;
    const char* type;
    const char* file;
    const char* encode;   // ffmpeg output options
    Carrier carrier;
    OSType world;         // the world's pixel format
    double minPsnr;       // 0: bytes equal
    int width = 160, height = 120, frames = 8;
    int outWidth = 0, outHeight = 0;   // a scaling sequence
};

// gtest finds this overload by argument lookup and prints the case's name in its messages instead
// of a dump of the structure's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTable : public testing::TestWithParam<DecodeCase> {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
};

// Packets go in by decode order, while drawn pictures come out in display order, the order of
// ffmpeg's reference file. The comparison therefore goes by position and needs no timestamps.
TEST_P(DecodeTable, SequenceMatchesFFmpeg)
{
    const DecodeCase c = GetParam();
    if (!HaveFFmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string dir = WorkDir();
    const std::string file = dir + "/" + c.name + "." + c.file;
    ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(c.width) + "x" +
                    std::to_string(c.height) + ":rate=25 -frames:v " + std::to_string(c.frames) + " " + c.encode +
                    " " + file));
    Stream stream;
    ASSERT_TRUE(Demux(file, stream));
    // The frame loop counts on one packet per picture; a container that split or merged them would
    // shift every comparison.
    ASSERT_EQ(int(stream.packets.size()), c.frames);
    if (Tag(c.type) == Tag("raw "))
        stream.depth = 32;   // the container does not say; the frames are 32-bit A R G B

    // The world is either 2vuy, at two bytes a pixel, or taken as 32-bit ARGB. The same choice
    // selects ffmpeg's reference format below, so both sides have the same byte order.
    const bool yuv = c.world == k2vuyPixelFormat;
    const int bpp = yuv ? 2 : 4;
    const int ow = c.outWidth ? c.outWidth : c.width, oh = c.outHeight ? c.outHeight : c.height;
    const std::string ref = dir + "/" + c.name + ".ref";
    std::string filter = c.outWidth ? " -vf scale=" + std::to_string(ow) + ":" + std::to_string(oh) : "";
    // Passthrough keeps ffmpeg from repeating or dropping frames to even out the timestamps, so
    // the reference holds exactly c.frames pictures.
    ASSERT_TRUE(Shell("ffmpeg -v error -y -i " + file + " -fps_mode passthrough" + filter + " -f rawvideo -pix_fmt " +
                    (yuv ? "uyvy422" : "argb") + " " + ref));
    const std::vector<UInt8> expected = ReadFile(ref);
    const size_t frameBytes = size_t(ow) * oh * bpp;
    ASSERT_EQ(expected.size(), frameBytes * c.frames);

    GWorldPtr world = nullptr;
    // A Rect lists top, left, bottom, right, so the height comes before the width.
    const Rect bounds{0, 0, SInt16(oh), SInt16(ow)};
    ASSERT_EQ(QTNewGWorld(&world, c.world, &bounds, nullptr, nullptr, 0), noErr);
    ImageDescriptionHandle desc = MakeDescription(c.type, stream, c.carrier);
    MatrixRecord matrix;
    SetIdentityMatrix(&matrix);
    // The matrix maps the picture's rectangle onto the whole world, for example 160x120 onto
    // 240x180, a factor of 1.5 each way. Other cases keep the identity.
    if (c.outWidth) {
        const Rect src{0, 0, SInt16(c.height), SInt16(c.width)};
        RectMatrix(&matrix, &src, &bounds);
    }
    ImageSequence seq = nullptr;
    ASSERT_EQ(DecompressSequenceBeginS(&seq, desc, nullptr, 0, world, nullptr, nullptr, &matrix, 64, nullptr, 0,
                                       1024, nullptr),
              noErr);
    ASSERT_EQ(SetDSequenceFlags(seq, 0x300, 0x300), noErr);
    std::vector<std::vector<UInt8>> drawn;
    for (auto& packet : stream.packets) {
        CodecFlags out = 0;
        ASSERT_EQ(DecompressSequenceFrameS(seq, reinterpret_cast<Ptr>(packet.data()), long(packet.size()), 0, &out,
                                           nullptr),
                  noErr);
        // A call may succeed without drawing, while the decoder waits for later packets. The flag
        // marks the calls that changed the world, and the pixels are copied at once because the
        // next picture overwrites them.
        if (out & codecFlagUsedNewImageBuffer)
            drawn.push_back(Pixels(world, ow, oh, bpp));
    }
    // Must come before the final copy of the world: ending the sequence drains the decoder, and
    // several held pictures may be drawn over one another, leaving just the last.
    ASSERT_EQ(CDSequenceEnd(seq), noErr);
    ASSERT_LE(drawn.size(), size_t(c.frames));
    if (drawn.size() < size_t(c.frames))
        drawn.push_back(Pixels(world, ow, oh, bpp));   // the last frame, drawn when the decoder was drained
    for (size_t i = 0; i < drawn.size(); ++i) {
        // The last entry is always compared with the final reference frame. If 6 of 8 frames were
        // drawn by the calls, drawn has 7 entries: 0 to 5 match frames 0 to 5, entry 6 matches
        // frame 7, and frame 6 was overwritten during the drain and is not compared.
        const size_t refIndex = i + 1 == drawn.size() ? size_t(c.frames - 1) : i;
        SCOPED_TRACE("frame " + std::to_string(refIndex));
        const UInt8* want = expected.data() + refIndex * frameBytes;
        if (c.minPsnr == 0)
            EXPECT_EQ(0, std::memcmp(drawn[i].data(), want, frameBytes));
        else
            EXPECT_GE(Psnr(drawn[i].data(), want, frameBytes), c.minPsnr);
    }
    DisposeHandle(Handle(desc));
    DisposeGWorld(world);
}

// One frame of a B-frame stream, then the end of the sequence: the end drains the decoder and draws it.
// DecompressImage does the same in one call.
TEST(OneFrame, EndLeavesTheIFrameInTheWorld)
{
    ASSERT_EQ(EnterMovies(), noErr);
    if (!HaveFFmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* name;
        const char* type;
        const char* encode;
        Carrier carrier;
    } cases[] = {{"one_avc1", "avc1", "-c:v libx264 -bf 3 -g 8 -pix_fmt yuv420p", Carrier::AvcC},
                 {"one_m2v1", "m2v1", "-c:v mpeg2video -bf 2 -q:v 2", Carrier::None}};
    for (const Case& c : cases) {
        const std::string file = WorkDir() + "/" + c.name + ".mkv";
        ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 8 " +
                          std::string(c.encode) + " " + file));
        const std::string ref = WorkDir() + "/" + c.name + ".ref";
        // The reference is the first picture in display order. That is also the key frame in
        // packets[0], which can be decoded without any other packet.
        ASSERT_TRUE(Shell("ffmpeg -v error -y -i " + file + " -frames:v 1 -f rawvideo -pix_fmt argb " + ref));
        const std::vector<UInt8> expected = ReadFile(ref);
        ASSERT_EQ(expected.size(), size_t(160 * 120 * 4));
        Stream stream;
        ASSERT_TRUE(Demux(file, stream));
        // Both routes start from a fresh world and description, so neither can pass on pixels left
        // by the other.
        for (bool image : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (image ? " DecompressImage" : " sequence"));
            GWorldPtr world = nullptr;
            const Rect bounds{0, 0, 120, 160};
            ASSERT_EQ(QTNewGWorld(&world, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0), noErr);
            ImageDescriptionHandle desc = MakeDescription(c.type, stream, c.carrier);
            Ptr data = reinterpret_cast<Ptr>(stream.packets[0].data());
            // DecompressImage has no length argument, so the size of the data has to travel in the
            // description.
            if (image) {
                (**desc).dataSize = SInt32(stream.packets[0].size());
                ASSERT_EQ(DecompressImage(data, desc, GetGWorldPixMap(world), nullptr, nullptr, 64, nullptr), noErr);
            } else {
                ImageSequence seq = nullptr;
                ASSERT_EQ(DecompressSequenceBeginS(&seq, desc, nullptr, 0, world, nullptr, nullptr, nullptr, 64,
                                                   nullptr, 0, 1024, nullptr),
                          noErr);
                ASSERT_EQ(DecompressSequenceFrameS(seq, data, long(stream.packets[0].size()), 0, nullptr, nullptr),
                          noErr);
                // The frame call above may have drawn nothing yet, so the world is examined only
                // after the sequence has ended.
                ASSERT_EQ(CDSequenceEnd(seq), noErr);
            }
            EXPECT_GE(Psnr(Pixels(world, 160, 120, 4).data(), expected.data(), expected.size()), 45);
            DisposeHandle(Handle(desc));
            DisposeGWorld(world);
        }
    }
}

// Frame calls without data after the last packet: the frames a reordering decoder still holds come
// out one per call, in display order, then nothing; data after that starts the decoder over.
TEST(Drain, HeldFramesComeOutOneByOne)
{
    ASSERT_EQ(EnterMovies(), noErr);
    if (!HaveFFmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* name;
        const char* type;
        const char* encode;
        Carrier carrier;
    } cases[] = {{"drain_avc1", "avc1", "-c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p", Carrier::AvcC},
                 {"drain_m2v1", "m2v1", "-c:v mpeg2video -bf 2 -g 12 -q:v 2", Carrier::None}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = WorkDir() + "/" + c.name + ".mkv";
        ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 12 " +
                          std::string(c.encode) + " " + file));
        const std::string ref = WorkDir() + "/" + c.name + ".ref";
        ASSERT_TRUE(Shell("ffmpeg -v error -y -i " + file + " -fps_mode passthrough -f rawvideo -pix_fmt argb " + ref));
        const std::vector<UInt8> expected = ReadFile(ref);
        const size_t frameBytes = 160 * 120 * 4;
        ASSERT_EQ(expected.size(), frameBytes * 12);
        Stream stream;
        ASSERT_TRUE(Demux(file, stream));
        GWorldPtr world = nullptr;
        const Rect bounds{0, 0, 120, 160};
        ASSERT_EQ(QTNewGWorld(&world, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0), noErr);
        ImageDescriptionHandle desc = MakeDescription(c.type, stream, c.carrier);
        ImageSequence seq = nullptr;
        ASSERT_EQ(DecompressSequenceBeginS(&seq, desc, nullptr, 0, world, nullptr, nullptr, nullptr, 64, nullptr, 0,
                                           1024, nullptr),
                  noErr);
        // Each packet goes in with its presentation time; the frames drawn carry theirs out.
        std::vector<std::vector<UInt8>> drawn;
        // Parallel to drawn: times[i] is the presentation time reported for drawn[i], read right
        // after the call that drew it.
        std::vector<TimeValue64> times;
        for (size_t k = 0; k < stream.packets.size(); ++k) {
            CodecFlags out = 0;
            ASSERT_EQ(ICMSequenceFrameAt(seq, reinterpret_cast<Ptr>(stream.packets[k].data()),
                                         long(stream.packets[k].size()), stream.pts[k], &out),
                      noErr);
            if (out & codecFlagUsedNewImageBuffer) {
                drawn.push_back(Pixels(world, 160, 120, 4));
                times.push_back(ICMSequenceDrawnTime(seq));
            }
        }
        // The number of pictures still inside the decoder once all packets are in: with 10 drawn
        // out of 12, held is 2. The replay further down must hold back the same number.
        const size_t held = 12 - drawn.size();
        EXPECT_GE(held, 1u);   // the decoder reorders: some frames wait for the end
        // Ends at the first call that draws nothing. The bound of 20 exceeds the 12 frames, so a
        // sequence that kept reporting pictures would fail the count below instead of looping
        // forever.
        for (int guard = 0; guard < 20; ++guard) {
            CodecFlags out = 0;
            // Null data with a length of zero asks for the next held picture without feeding the
            // decoder.
            ASSERT_EQ(DecompressSequenceFrameS(seq, nullptr, 0, 0, &out, nullptr), noErr);
            if (!(out & codecFlagUsedNewImageBuffer))
                break;
            drawn.push_back(Pixels(world, 160, 120, 4));
            times.push_back(ICMSequenceDrawnTime(seq));
        }
        ASSERT_EQ(drawn.size(), 12u);
        for (size_t i = 0; i < drawn.size(); ++i)
            EXPECT_GE(Psnr(drawn[i].data(), expected.data() + i * frameBytes, frameBytes), 40) << "frame " << i;
        std::vector<int64_t> inOrder = stream.pts;
        std::sort(inOrder.begin(), inOrder.end());
        // The drawn times must be the packets' own times in ascending order, with none lost or
        // repeated. The copy converts TimeValue64 to int64_t so that both vectors have the same
        // type.
        EXPECT_TRUE(std::vector<int64_t>(times.begin(), times.end()) == inOrder);
        EXPECT_NE(stream.pts, inOrder);   // decode order differs from display order
        // The stream again from its key frame: the first frame comes out once the decoder's order allows.
        size_t again = 0;
        // Nothing is drained this time, so only the pictures released by the packets themselves
        // are counted. The first must again match frame 0, which shows that no picture from the
        // first run is left over.
        for (auto& packet : stream.packets) {
            CodecFlags out = 0;
            ASSERT_EQ(DecompressSequenceFrameS(seq, reinterpret_cast<Ptr>(packet.data()), long(packet.size()), 0, &out,
                                               nullptr),
                      noErr);
            if (!(out & codecFlagUsedNewImageBuffer))
                continue;
            if (again++ == 0) {
                EXPECT_GE(Psnr(Pixels(world, 160, 120, 4).data(), expected.data(), frameBytes), 40);
            }
        }
        EXPECT_EQ(again, 12 - held);
        ASSERT_EQ(CDSequenceEnd(seq), noErr);
        DisposeHandle(Handle(desc));
        DisposeGWorld(world);
    }
}

// A destination larger than the world, placed off its origin: drawing stays inside the world's rows.
TEST(Clipping, DrawingStaysInsideTheWorld)
{
    ASSERT_EQ(EnterMovies(), noErr);
    if (!HaveFFmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string file = WorkDir() + "/clip.nut";
    ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 1 -c:v rawvideo "
                      "-pix_fmt argb " + file));
    Stream stream;
    ASSERT_TRUE(Demux(file, stream));
    stream.depth = 32;
    // The world sits inside a larger block whose guard bytes must stay untouched.
    const int rowBytes = 40 * 4;
    // 256 guard bytes on each side of the 40x30 world: 160 * 30 + 512 = 5312 bytes. The filler
    // value makes a stray write visible in the check below.
    std::vector<UInt8> block(size_t(rowBytes) * 30 + 2 * 256, 0x5A);
    GWorldPtr world = nullptr;
    const Rect bounds{0, 0, 30, 40};
    // The world draws directly into block without a buffer of its own, so block must outlive it.
    ASSERT_EQ(QTNewGWorldFromPtr(&world, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0, block.data() + 256,
                                 rowBytes),
              noErr);
    ImageDescriptionHandle desc = MakeDescription("raw ", stream, Carrier::None);
    MatrixRecord matrix;
    SetIdentityMatrix(&matrix);
    // The third row of the matrix holds the translation, x and y in 16.16 fixed point. The 64x48
    // picture then spans x from -10 to 54 and y from -5 to 43, so it sticks out of the 40x30 world
    // on all four sides.
    matrix.matrix[2][0] = -10 << 16;   // ten pixels left of and five above the world's origin
    matrix.matrix[2][1] = -5 << 16;
    ImageSequence seq = nullptr;
    ASSERT_EQ(DecompressSequenceBeginS(&seq, desc, nullptr, 0, world, nullptr, nullptr, &matrix, 64, nullptr, 0, 1024,
                                       nullptr),
              noErr);
    ASSERT_EQ(DecompressSequenceFrameS(seq, reinterpret_cast<Ptr>(stream.packets[0].data()),
                                       long(stream.packets[0].size()), 0, nullptr, nullptr),
              noErr);
    ASSERT_EQ(CDSequenceEnd(seq), noErr);
    for (size_t i = 0; i < 256; ++i) {
        // Walks both guards at once, the leading one from the start of the block and the trailing
        // one backwards from its end.
        ASSERT_EQ(block[i], 0x5A) << i;
        ASSERT_EQ(block[block.size() - 1 - i], 0x5A) << i;
    }
    // World pixel (x, y) shows source pixel (x + 10, y + 5).
    const UInt8* src = stream.packets[0].data();
    // Source rows are 64 pixels wide and world rows 40. For y = 0 the comparison starts at source
    // byte (5 * 64 + 10) * 4 = 1320 and covers 160 bytes.
    for (int y = 0; y < 30; ++y)
        ASSERT_EQ(0, std::memcmp(block.data() + 256 + y * rowBytes, src + ((y + 5) * 64 + 10) * 4, 40 * 4)) << y;
    DisposeHandle(Handle(desc));
    DisposeGWorld(world);
}

// Up to two B-frames in a row make the stored order differ from the display order, so the cases
// using this also exercise reordering.
const char* kX264 = "-c:v libx264 -bf 2 -g 8 -pix_fmt yuv420p";

// A limit of 0 is used where raw pixels go into a world of the same format, so nothing may change.
// The dvcp case has its own size because DV allows only fixed frame sizes. Test names come from
// name rather than type, since gtest accepts only letters, digits and underscores and "raw " ends
// in a space.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, DecodeTable,
    testing::Values(DecodeCase{"avc1", "avc1", "mkv", kX264, Carrier::AvcC, k32ARGBPixelFormat, 45},
                    DecodeCase{"avc1_2vuy", "avc1", "mkv", kX264, Carrier::AvcC, k2vuyPixelFormat, 45},
                    DecodeCase{"mp4v", "mp4v", "mkv", "-c:v mpeg4 -bf 1 -q:v 2", Carrier::Esds, k32ARGBPixelFormat, 45},
                    DecodeCase{"m2v1", "m2v1", "mkv", "-c:v mpeg2video -bf 2 -q:v 2", Carrier::None,
                               k32ARGBPixelFormat, 45},
                    DecodeCase{"dvcp", "dvcp", "dv", "-c:v dvvideo -pix_fmt yuv420p", Carrier::None,
                               k32ARGBPixelFormat, 45, 720, 576, 3},
                    DecodeCase{"mjpa", "mjpa", "avi", "-c:v mjpeg -q:v 2", Carrier::None, k32ARGBPixelFormat, 45},
                    DecodeCase{"WMV2", "WMV2", "avi", "-c:v wmv2 -q:v 2", Carrier::Strf, k32ARGBPixelFormat, 45},
                    DecodeCase{"raw", "raw ", "nut", "-c:v rawvideo -pix_fmt argb", Carrier::None, k32ARGBPixelFormat,
                               0},
                    DecodeCase{"2vuy", "2vuy", "nut", "-c:v rawvideo -pix_fmt uyvy422", Carrier::None,
                               k2vuyPixelFormat, 0},
                    DecodeCase{"avc1_scaled", "avc1", "mkv", kX264, Carrier::AvcC, k32ARGBPixelFormat, 40, 160, 120,
                               8, 240, 180}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// A sequence told to give its pictures as 4:2:0 planes: at the picture's size they are the decoder's
// own, byte for byte as ffmpeg decodes them; at another size scaled as ffmpeg scales them; the world is
// never drawn into. Only a live sequence with a decoder of ours takes it.
TEST(PlanarOutput, PicturesAreTheDecodersPlanes)
{
    ASSERT_EQ(EnterMovies(), noErr);
    if (!HaveFFmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    const struct {
        const char* name;
        const char* type;
        const char* encode;
        Carrier carrier;
        int width, height;
        // Exact equality is asked for where the planes need neither scaling nor chroma conversion.
        // The 80x60 case is resampled and the 4:4:4 case must lose chroma resolution, so these are
        // held to a limit of 35 dB.
        double leastPsnr;   // 0: byte for byte
    } cases[] = {{"planar_avc1", "avc1", "-c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p", Carrier::AvcC, 160, 120, 0},
                 {"planar_m2v1", "m2v1", "-c:v mpeg2video -bf 2 -g 12 -q:v 2", Carrier::None, 160, 120, 0},
                 {"planar_scaled", "m2v1", "-c:v mpeg2video -bf 2 -g 12 -q:v 2", Carrier::None, 80, 60, 35},
                 {"planar_444", "avc1", "-c:v libx264 -bf 0 -g 12 -pix_fmt yuv444p", Carrier::AvcC, 160, 120, 35}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = WorkDir() + "/" + c.name + ".mkv";
        ASSERT_TRUE(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 12 " +
                          std::string(c.encode) + " " + file));
        const std::string ref = WorkDir() + "/" + c.name + ".ref";
        ASSERT_TRUE(Shell("ffmpeg -v error -y -i " + file + " -fps_mode passthrough -s " + std::to_string(c.width) +
                          "x" + std::to_string(c.height) + " -f rawvideo -pix_fmt yuv420p " + ref));
        const std::vector<UInt8> expected = ReadFile(ref);
        const size_t frameBytes = icm::PlanarBytes(c.width, c.height);
        // A full-size luma plane and two chroma planes of a quarter each: 160x120 gives 19200 + 2
        // * 4800 = 28800 bytes, and 80x60 gives 7200.
        ASSERT_EQ(frameBytes, size_t(c.width * c.height * 3 / 2));
        ASSERT_EQ(expected.size(), frameBytes * 12);
        Stream stream;
        ASSERT_TRUE(Demux(file, stream));
        GWorldPtr world = nullptr;
        const Rect bounds{0, 0, 120, 160};
        ASSERT_EQ(QTNewGWorld(&world, k2vuyPixelFormat, &bounds, nullptr, nullptr, 0), noErr);
        // Taken before any frame call, to show at the end that the world's pixels have not
        // changed.
        const std::vector<UInt8> blank = Pixels(world, 160, 120, 2);
        ImageDescriptionHandle desc = MakeDescription(c.type, stream, c.carrier);
        ImageSequence seq = nullptr;
        ASSERT_EQ(DecompressSequenceBeginS(&seq, desc, nullptr, 0, world, nullptr, nullptr, nullptr, 64, nullptr, 0,
                                           1024, nullptr),
                  noErr);
        std::vector<UInt8> planes;
        // A missing destination and a zero width are refused, and the sequence stays usable: the
        // valid call that follows must succeed.
        EXPECT_EQ(ICMSequenceSetPlanarOutput(seq, nullptr, c.width, c.height), paramErr);
        EXPECT_EQ(ICMSequenceSetPlanarOutput(seq, &planes, 0, c.height), paramErr);
        // The sequence writes each picture into planes during later frame calls, so the vector
        // must stay alive as long as pictures are delivered.
        ASSERT_EQ(ICMSequenceSetPlanarOutput(seq, &planes, c.width, c.height), noErr);
        std::vector<std::vector<UInt8>> got;
        // Feeds the packets and then makes five calls without data; with 12 packets those are k =
        // 12 to 16. Calls made after the last held picture leave the flag clear and add nothing.
        for (size_t k = 0; k <= stream.packets.size() + 4; ++k) {
            CodecFlags out = 0;
            const bool fed = k < stream.packets.size();
            ASSERT_EQ(fed ? DecompressSequenceFrameS(seq, reinterpret_cast<Ptr>(stream.packets[k].data()),
                                                     long(stream.packets[k].size()), 0, &out, nullptr)
                          : DecompressSequenceFrameS(seq, nullptr, 0, 0, &out, nullptr),
                      noErr);
            // Here the flag means that planes was refilled, although the world was not touched.
            // The vector is copied because the next picture replaces its contents.
            if (out & codecFlagUsedNewImageBuffer)
                got.push_back(planes);
        }
        ASSERT_EQ(got.size(), 12u);
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].size(), frameBytes);
            const UInt8* want = expected.data() + i * frameBytes;
            if (c.leastPsnr == 0) {
                EXPECT_EQ(std::memcmp(got[i].data(), want, frameBytes), 0) << "frame " << i;
            } else {
                EXPECT_GE(Psnr(got[i].data(), want, frameBytes), c.leastPsnr) << "frame " << i;
            }
        }
        EXPECT_EQ(Pixels(world, 160, 120, 2), blank) << "nothing drawn into the world";
        EXPECT_EQ(CDSequenceEnd(seq), noErr);
        // The identifier of an ended sequence must be refused with an error, even though the other
        // arguments are still valid.
        EXPECT_EQ(ICMSequenceSetPlanarOutput(seq, &planes, c.width, c.height), paramErr);   // gone
        DisposeHandle(Handle(desc));
        DisposeGWorld(world);
    }
}

}   // namespace
