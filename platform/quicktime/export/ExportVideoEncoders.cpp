// The video recompressors of our exporters. 'avc1' and 'mp4v' run through a compression session, the
// intra codecs ('jpeg', 'png ', 'raw ', 'dvc ') through CompressImage one frame at a time. Every value of
// the settings is checked before anything opens; frames are converted (and scaled) into what the codec
// takes by our own code where that must be exact, by libswscale in its bit-exact mode otherwise.

#include "ExportEncoders.h"

#include "platform/quicktime/icm/FramePlanes.h"
#include "platform/quicktime/icm/ImageCodecs.h"
#include "platform/quicktime/icm/SlackScale.h"

#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreVideo/CVPixelBuffer.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/QTAtomContainers.h>
#include <QuickTime/QuickDraw.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

namespace {

// ---- Limits of what the codecs take.
constexpr int kMaxSide = icm::kMaxPictureSide;                  // pixels, either side
// A bound on the product, on top of the bound on either side: two sides can each pass SideAllowed
// and the frame still be refused for its 35,389,440-pixel limit. It is 64-bit, so PlanVideo
// compares w * h without overflow.
constexpr SInt64 kMaxArea = SInt64(8192) * 4320;               // pixels of one frame
constexpr int kMinTemporalSide = 16;                            // 'avc1', 'mp4v'
constexpr Fixed kMaxFrameRate = Fixed(240) << 16;               // frames per second
constexpr SInt32 kMaxKeyFrameRate = 65535;                      // frames between key frames
constexpr SInt32 kMaxDataRate = 50000000;                       // bytes per second (400 Mbit/s)
constexpr SInt32 kMinDataRate = 125;                            // 1 kbit/s: the session encoders' least rate
constexpr UInt32 kMaxBFrames = 16;
constexpr TimeValue64 kMaxTime = TimeValue64(1) << 62;         // leaves room for every sum of durations
constexpr UInt32 kH264Levels[] = {9, 10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52};

enum class Path { Session, Still };

struct VideoCodec {
    OSType type;
    Path path;
    OSType input;        // the form fed best: '2vuy' or 'raw ' (32-bit)
    bool evenSize;       // 4:2:0 at even sizes
    int maxSide;
    int fixedWidth, fixedHeight;   // DV frames have one size
};

// A fixed size of 0 by 0 means the codec takes a range of sizes. For 'mp4v' the limit is 8190 and
// not 8191, the greatest 13-bit number, because evenSize would refuse the odd one. SideAllowed and
// PlanVideo read their rules from here, so a new codec needs its limits in its row.
const VideoCodec kVideoCodecs[] = {
    {FourCC("avc1"), Path::Session, FourCC("2vuy"), true, kMaxSide, 0, 0},
    {FourCC("mp4v"), Path::Session, FourCC("2vuy"), true, 8190, 0, 0},   // 13-bit sizes
    {FourCC("jpeg"), Path::Still, FourCC("raw "), false, kMaxSide, 0, 0},
    {FourCC("png "), Path::Still, FourCC("raw "), false, kMaxSide, 0, 0},
    {FourCC("raw "), Path::Still, FourCC("raw "), false, kMaxSide, 0, 0},
    {FourCC("dvc "), Path::Still, FourCC("2vuy"), false, kMaxSide, 720, 480},
};

// The result points into the constant table, so it stays valid for the life of the program and a
// VideoPlan may be copied freely. Null means an unsupported type, which PlanVideo turns into
// noCodecErr.
const VideoCodec* FindVideoCodec(OSType type)
{
    for (const VideoCodec& c : kVideoCodecs)
        if (c.type == type)
            return &c;
    return nullptr;
}

// Each byte is widened before it is shifted, so a first byte of 0x80 or more cannot run into the
// sign bit of an int. The bytes 00 00 00 1F give 31 on a host of either byte order.
UInt32 LoadBE32(const UInt8* p) { return UInt32(p[0]) << 24 | UInt32(p[1]) << 16 | UInt32(p[2]) << 8 | p[3]; }

// Everything the encoder is made from, checked.
struct VideoPlan {
    const VideoCodec* codec = nullptr;
    int width = 0, height = 0;   // output
    int depth = 24;              // 24, or 32 with alpha
    CodecQ quality = codecNormalQuality;
    Fixed frameRate = 0;         // expected frames per second, 0 unknown
    // A value of 1 makes every frame a key frame, and CSessionVideoEncoder::Open then turns
    // temporal compression off altogether.
    SInt32 keyFrameRate = 0;     // 0: the encoder's own
    SInt32 dataRate = 0;         // bytes per second, 0: by quality
    // 'avc1' compressor settings read from 'cdec' (0: not given).
    UInt32 profile = 0, level = 0, sarWidth = 0, sarHeight = 0;
    // Optional because 0 is a real answer here: it asks for no B frames and turns reordering off,
    // while an absent value leaves reordering on where the profile allows it.
    std::optional<UInt32> bFrames;
};

// The 4-byte values of a compressor settings container in 'cdec'. Content that is no container, or keys
// of other sizes, are left alone.
void ReadCompressorSettings(const std::vector<UInt8>& cdec, std::map<OSType, UInt32>& out)
{
    // Both cases leave the map as it was, so the caller sees them as settings that were not given,
    // not as an error.
    if (cdec.empty() || cdec.size() > size_t(INT32_MAX))
        return;
    Handle h = NewHandle(Size(cdec.size()));
    if (!h)
        return;
    std::memcpy(*h, cdec.data(), cdec.size());
    QTAtomContainer probe = nullptr;
    // The trial copy only tests whether the bytes form a container. It is disposed of at once, and
    // the lookups below read the original handle.
    if (QTCopyAtom(h, kParentAtomIsContainer, &probe) == noErr) {
        QTDisposeAtomContainer(probe);
        for (const OSType key : {kH264CompressorSetting_Profile, kH264CompressorSetting_Level,
                                 kH264CompressorSetting_SampleAspectWidth, kH264CompressorSetting_SampleAspectHeight,
                                 kH264CompressorSetting_BFrames}) {
            // Settings are looked up under ID 1, the same ID that CompressorSettings writes. A
            // missing key gives atom 0 and is passed over without an error.
            const QTAtom atom = QTFindChildByID(h, kParentAtomIsContainer, QTAtomType(key), 1, nullptr);
            SInt32 size = 0;
            Ptr data = nullptr;
            if (atom && QTGetAtomDataPtr(h, atom, &size, &data) == noErr && size == 4)
                out[key] = LoadBE32(reinterpret_cast<const UInt8*>(data));
        }
    }
    DisposeHandle(h);
}

// The side arrives as 64-bit so that a computed size can be tested before it is narrowed to int.
// For 'avc1', 16 and 18 pass while 14 is too small and 17 is odd; for 'jpeg' even 1 passes.
bool SideAllowed(SInt64 side, const VideoCodec& c)
{
    const int least = c.path == Path::Session ? kMinTemporalSide : 1;
    return side >= least && side <= c.maxSide && (!c.evenSize || side % 2 == 0);
}

OSErr PlanVideo(const ExportVideoSettings& s, const ExportVideoInput& in, VideoPlan& plan)
{
    plan.codec = FindVideoCodec(s.spatial.codecType);
    if (!plan.codec)
        return noCodecErr;
    const VideoCodec& c = *plan.codec;
    // The source sides must be positive because the proportional sizes below divide by them. A
    // frame rate of 0 passes and stands for an unknown rate.
    if (in.width <= 0 || in.height <= 0 || in.width > kMaxSide || in.height > kMaxSide || in.scale <= 0 ||
        in.frameRate < 0)
        return paramErr;
    // Spatial, temporal and data-rate settings.
    const SInt16 depth = s.spatial.depth;
    if (depth != 0 && depth != 24 && depth != 32)
        return paramErr;
    // A depth of 0 counts as 24, so alpha is kept only when 32 is asked for outright.
    plan.depth = depth == 32 ? 32 : 24;
    if (s.spatial.spatialQuality > codecLosslessQuality || s.temporal.temporalQuality > codecLosslessQuality ||
        s.dataRate.minSpatialQuality > codecLosslessQuality || s.dataRate.minTemporalQuality > codecLosslessQuality)
        return paramErr;
    plan.quality = s.spatial.spatialQuality;
    if (s.temporal.frameRate < 0 || s.temporal.frameRate > kMaxFrameRate || s.temporal.keyFrameRate < 0 ||
        s.temporal.keyFrameRate > kMaxKeyFrameRate)
        return paramErr;
    // A rate in the settings beyond the limit was refused above, but a source rate beyond it is
    // only capped: a 300 fps source with no rate set is planned at 240.
    plan.frameRate = s.temporal.frameRate ? s.temporal.frameRate : std::min(in.frameRate, kMaxFrameRate);
    plan.keyFrameRate = s.temporal.keyFrameRate;
    if (s.dataRate.dataRate < 0 || s.dataRate.dataRate > kMaxDataRate || s.dataRate.frameDuration < 0)
        return paramErr;
    // Intra codecs go by quality alone; the session encoders count in whole kilobits per second.
    if (c.path == Path::Session && s.dataRate.dataRate > 0 && s.dataRate.dataRate < kMinDataRate)
        return paramErr;
    plan.dataRate = s.dataRate.dataRate;

    // The output size: 'isiz', the other side in the source's proportion when only one is given.
    const bool hasWidth = (s.sizeMask & 1) != 0, hasHeight = (s.sizeMask & 2) != 0;
    // A side whose mask bit is clear is not looked at, so whatever value it holds does no harm.
    // The sides that are given must fit the codec as they stand; they are never rounded to fit.
    if ((hasWidth && !SideAllowed(s.width, c)) || (hasHeight && !SideAllowed(s.height, c)))
        return paramErr;
    // Rounds an odd size up by one for the 4:2:0 codecs, so 563 becomes 564, and leaves sizes
    // alone for the others.
    auto even = [&](SInt64 v) { return c.evenSize ? v + (v & 1) : v; };
    SInt64 w = in.width, h = in.height;
    // Adding half the divisor rounds the derived side to nearest. A 1920x1080 source with width
    // 1000 gives (1000 * 1080 + 960) / 1920 = 563, which 'jpeg' keeps and 'avc1' takes as 564. The
    // floor of 1 keeps a very flat or narrow source from giving a side of 0.
    if (hasWidth && hasHeight)
        w = s.width, h = s.height;
    else if (hasWidth)
        w = s.width, h = even(std::max<SInt64>(1, (SInt64(s.width) * in.height + in.width / 2) / in.width));
    else if (hasHeight)
        h = s.height, w = even(std::max<SInt64>(1, (SInt64(s.height) * in.width + in.height / 2) / in.height));
    else
        w = even(w), h = even(h);
    // With no size given the frame is scaled to the fixed size whatever the source is. A given
    // size must lead to exactly that size, the derived side included: width 720 from a 1920x1080
    // source gives a height of 405, not 480, and is refused.
    if (c.fixedWidth) {
        if ((hasWidth || hasHeight) && (w != c.fixedWidth || h != c.fixedHeight))
            return paramErr;
        w = c.fixedWidth, h = c.fixedHeight;
    }
    // Checked again because a derived or source side has not been tested against the codec yet; a
    // small given width on a tall source can still lead to a height beyond the limit. Passing also
    // makes the narrowing to int below lossless.
    if (!SideAllowed(w, c) || !SideAllowed(h, c) || w * h > kMaxArea)
        return paramErr;
    plan.width = int(w), plan.height = int(h);

    // The H.264 compressor settings.
    if (c.type == FourCC("avc1")) {
        // Only 'avc1' reads these settings; for the other codecs their content has no effect on
        // the plan.
        std::map<OSType, UInt32> pairs;
        ReadCompressorSettings(s.codecSettings, pairs);
        if (const auto it = pairs.find(kH264CompressorSetting_Profile); it != pairs.end()) {
            // A stored 0 is refused and not read as "not given". Only a missing key leaves the
            // plan's field at 0, and the level below follows the same rule.
            if (it->second < 1 || it->second > 3)
                return paramErr;
            plan.profile = it->second;
        }
        if (const auto it = pairs.find(kH264CompressorSetting_Level); it != pairs.end()) {
            if (std::find(std::begin(kH264Levels), std::end(kH264Levels), it->second) == std::end(kH264Levels))
                return paramErr;
            plan.level = it->second;
        }
        if (const auto it = pairs.find(kH264CompressorSetting_BFrames); it != pairs.end()) {
            if (it->second > kMaxBFrames)
                return paramErr;
            plan.bFrames = it->second;
        }
        const auto aw = pairs.find(kH264CompressorSetting_SampleAspectWidth);
        const auto ah = pairs.find(kH264CompressorSetting_SampleAspectHeight);
        // The sample aspect counts only as a pair. If one half is missing the other is ignored
        // without an error and both fields stay 0, so CompressorSettings can test the width alone
        // to know that both are there.
        if (aw != pairs.end() && ah != pairs.end()) {
            if (aw->second < 1 || aw->second > 65535 || ah->second < 1 || ah->second > 65535)
                return paramErr;
            plan.sarWidth = aw->second, plan.sarHeight = ah->second;
        }
    }
    return noErr;
}

// ---- Frames in: the uncompressed forms taken, and their conversion.

struct FrameFormat {
    AVPixelFormat pixels = AV_PIX_FMT_NONE;
    int width = 0, height = 0;
    int bytesPerPixel = 0;
};

// The form of an input description: 'y420', '2vuy', or 'raw ' of depth 24 or 32; false for anything else.
bool InputFormatOf(const std::vector<UInt8>& d, FrameFormat& f)
{
    // The size is checked before the fixed part is copied out. Extensions behind it are allowed
    // and not read. The copy into a local structure also avoids reading fields through a byte
    // pointer that may not be aligned for them.
    if (d.size() < sizeof(ImageDescription))
        return false;
    ImageDescription id;
    std::memcpy(&id, d.data(), sizeof id);
    if (id.width <= 0 || id.height <= 0 || id.width > kMaxSide || id.height > kMaxSide)
        return false;
    // The size is stored before the type is known, so f may be partly filled when the result is
    // false. Callers may use it only after true.
    f.width = id.width, f.height = id.height;
    if (id.cType == FourCC("2vuy")) {
        f.pixels = AV_PIX_FMT_UYVY422, f.bytesPerPixel = 2;
        return true;
    }
    if (id.cType == FourCC("y420")) {
        f.pixels = AV_PIX_FMT_YUV420P, f.bytesPerPixel = 1;   // of the luma plane
        return true;
    }
    if (id.cType == FourCC("raw ") && (id.depth == 24 || id.depth == 32)) {
        // The 32-bit form has its alpha in the first byte of each pixel, an order that the
        // conversions in CFrameConverter depend on.
        f.pixels = id.depth == 24 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_ARGB;
        f.bytesPerPixel = id.depth / 8;
        return true;
    }
    return false;
}

// The input's row length: unpadded rows, or rows padded alike (the size a whole multiple of the height).
bool InputRowBytes(const FrameFormat& f, size_t size, size_t& rowBytes)
{
    // A planar frame may be longer than its planes need, and the surplus is ignored. Only the luma
    // row length is reported; the code that reads the planes takes all strides from icm::PlanesOf.
    if (f.pixels == AV_PIX_FMT_YUV420P) {
        rowBytes = size_t(f.width);   // planes come unpadded
        return size >= icm::PlanarBytes(f.width, f.height);
    }
    // '2vuy' pairs: an odd width still takes a whole pair.
    const size_t least = f.pixels == AV_PIX_FMT_UYVY422 ? size_t(f.width + (f.width & 1)) * 2
                                                        : size_t(f.width) * size_t(f.bytesPerPixel);
    // A frame too short for its rows is refused before any row is read. The height is at least 1,
    // as InputFormatOf has checked, so the division below is defined.
    if (size < least * size_t(f.height))
        return false;
    // For '2vuy' at 5x4 the least row is 12 bytes. A frame of 64 bytes divides by 4 and is read as
    // rows of 16, while one of 50 bytes does not divide and is read as rows of 12 with 2 bytes
    // left over.
    rowBytes = size % size_t(f.height) == 0 ? size / size_t(f.height) : least;
    // The row length is later handed to libswscale as an int stride, so it must fit one.
    return rowBytes <= size_t(INT_MAX);
}

// Converts frames into one target form and size, keeping its libswscale context between frames.
class CFrameConverter {
public:
    ~CFrameConverter() { sws_freeContext(mSws); }

    /// Writes the frame into dst (rows of dstRowBytes) as format at width x height; false when the
    /// conversion cannot be made. Same-size RGB conversions are exact.
    bool Convert(const FrameFormat& from, const UInt8* src, size_t srcRowBytes, AVPixelFormat format, int width,
                 int height, UInt8* dst, size_t dstRowBytes, bool opaque)
    {
        const bool sameSize = from.width == width && from.height == height;
        // The exact path is tried first and touches no libswscale context. When it has no rule for
        // the two forms it returns false with dst unwritten, and the scaler takes over.
        if (sameSize && Exact(from.pixels, src, srcRowBytes, format, width, height, dst, dstRowBytes, opaque))
            return true;
        // The context depends on both forms and both sizes, so a change in any of them rebuilds
        // it. Row lengths are not part of the key because they are passed with each frame.
        if (!mSws || mFrom.pixels != from.pixels || mFrom.width != from.width || mFrom.height != from.height ||
            mTo != format || mWidth != width || mHeight != height) {
            sws_freeContext(mSws);
            mSws = sws_getContext(from.width, from.height, from.pixels, width, height, format,
                                  SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr, nullptr);
            // The key is stored even when the context could not be made. That does not block a
            // later try, since a null mSws alone forces a rebuild on the next call.
            mFrom = from, mTo = format, mWidth = width, mHeight = height;
            if (!mSws)
                return false;
        }
        // Packed forms use the first plane only. For 4:2:0 the pointers and strides are replaced
        // by those of the separate planes.
        const uint8_t* in[4] = {src};
        int inStride[4] = {int(srcRowBytes)};
        if (from.pixels == AV_PIX_FMT_YUV420P) {
            uint8_t* planes[4];
            icm::PlanesOf(const_cast<UInt8*>(src), from.width, from.height, planes, inStride);
            std::copy(planes, planes + 4, in);
        }
        uint8_t* out[4] = {dst};
        const int outStride[4] = {int(dstRowBytes)};
        // Neither the caller's frame nor the pixel buffer or world rows have room behind their last row.
        if (icm::ScaleWithSlack(mSws, in, inStride, out, outStride) != height)
            return false;
        // Alpha is byte 0 of each ARGB pixel, so only every fourth byte is written. The exact path
        // sets alpha itself and never reaches this loop.
        if (opaque && format == AV_PIX_FMT_ARGB)
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    dst[size_t(y) * dstRowBytes + size_t(x) * 4] = 0xFF;
        return true;
    }

private:
    // Byte-exact copies and reorderings between the RGB forms and within one form.
    static bool Exact(AVPixelFormat from, const UInt8* src, size_t srcRowBytes, AVPixelFormat to, int width,
                      int height, UInt8* dst, size_t dstRowBytes, bool opaque)
    {
        // The branch taken depends on the forms alone and not on the row, so an unsupported pair
        // fails on the first row before anything is written.
        for (int y = 0; y < height; ++y) {
            const UInt8* s = src + size_t(y) * srcRowBytes;
            UInt8* d = dst + size_t(y) * dstRowBytes;
            // An opaque ARGB target is kept out of the plain copy because its alpha must be
            // overwritten; it falls to the ARGB to ARGB branch below. The row length here is that
            // of packed forms, so a planar target must not be asked for.
            if (from == to && !(opaque && to == AV_PIX_FMT_ARGB)) {
                // An odd '2vuy' width still copies its whole last pair: width 5 takes 12 bytes.
                // Padding behind the row is left untouched in dst.
                std::memcpy(d, s, to == AV_PIX_FMT_UYVY422 ? size_t(width + (width & 1)) * 2
                                  : size_t(width) * (to == AV_PIX_FMT_RGB24 ? 3 : 4));
            } else if (from == AV_PIX_FMT_RGB24 && to == AV_PIX_FMT_ARGB) {
                for (int x = 0; x < width; ++x, s += 3, d += 4)
                    d[0] = 0xFF, d[1] = s[0], d[2] = s[1], d[3] = s[2];
            } else if (from == AV_PIX_FMT_ARGB && to == AV_PIX_FMT_ARGB) {
                for (int x = 0; x < width; ++x, s += 4, d += 4)
                    d[0] = 0xFF, d[1] = s[1], d[2] = s[2], d[3] = s[3];
            } else if (from == AV_PIX_FMT_ARGB && to == AV_PIX_FMT_RGB24) {
                for (int x = 0; x < width; ++x, s += 4, d += 3)
                    d[0] = s[1], d[1] = s[2], d[2] = s[3];
            } else {
                return false;
            }
        }
        return true;
    }

    SwsContext* mSws = nullptr;
    // This and the fields below record what mSws was built for and are compared on each scaled
    // frame.
    FrameFormat mFrom;
    AVPixelFormat mTo = AV_PIX_FMT_NONE;
    int mWidth = 0, mHeight = 0;
};

std::vector<UInt8> MakeInputDescription(OSType type, int width, int height)
{
    std::vector<UInt8> d(sizeof(ImageDescription), 0);
    ImageDescription id{};
    id.idSize = sizeof(ImageDescription);
    id.cType = type;
    id.dataRefIndex = 1;
    id.width = SInt16(width);
    id.height = SInt16(height);
    id.hRes = id.vRes = 72 << 16;
    id.frameCount = 1;
    // Depth 32 makes InputFormatOf read a 'raw ' frame of this description as ARGB, so feeders
    // following it must supply four bytes per pixel. For '2vuy' and 'y420' the depth is not
    // consulted.
    id.depth = type == FourCC("raw ") ? 32 : 24;
    id.clutID = -1;
    std::memcpy(d.data(), &id, sizeof id);
    return d;
}

std::vector<UInt8> BytesOfDescription(ImageDescriptionHandle desc)
{
    // The length comes from the handle, so any extensions the codec appended are kept along with
    // the fixed part. The handle itself stays with the caller.
    const Size n = GetHandleSize(Handle(desc));
    std::vector<UInt8> d(reinterpret_cast<const UInt8*>(*desc), reinterpret_cast<const UInt8*>(*desc) + n);
    if (d.size() >= sizeof(ImageDescription)) {
        const SInt16 one = 1;
        // The data reference index is set to 1 whatever the codec left there. It is written by
        // offset, as the vector holds plain bytes.
        std::memcpy(d.data() + offsetof(ImageDescription, dataRefIndex), &one, 2);
    }
    return d;
}

// ---- The encoders.

class CVideoEncoderBase : public CExportEncoder {
public:
    CVideoEncoderBase(const VideoPlan& plan, const ExportVideoInput& in)
        : mPlan(plan), mInput(MakeInputDescription(plan.codec->input, in.width, in.height))
    {
    }
    // This description has the size of the source, not of the output; scaling happens inside Push.
    const std::vector<UInt8>& InputDescription() const override { return mInput; }
    const std::vector<UInt8>& Description() const override { return mDescription; }
    bool Next(ExportEncodedSample* sample) override
    {
        // False means nothing is ready yet, which is no error: the session encoder may hold a
        // frame back, so callers should drain after each Push and again after Finish. The sample
        // is left as it was.
        if (!sample || mReady.empty())
            return false;
        *sample = std::move(mReady.front());
        mReady.pop_front();
        return true;
    }

protected:
    // Checks one pushed frame: its form, row length and duration.
    OSErr Accept(const std::vector<UInt8>& description, const UInt8* data, size_t size, SInt32 count,
                 TimeValue64 time, TimeValue64 duration, FrameFormat& format, size_t& rowBytes) const
    {
        // A frame's duration must fit the 32-bit durations of a sample table.
        if (!data || count < 1 || duration < 0 || duration > INT32_MAX / count || time < 0 || time > kMaxTime ||
            !InputFormatOf(description, format) || !InputRowBytes(format, size, rowBytes))
            return paramErr;
        // What passes here lets both Push methods compute without overflow. With a count of 2 the
        // duration may be at most 1073741823, so duration * count stays within INT32_MAX, and
        // adding that to a time of at most 2^62 fits 64 bits.
        return noErr;
    }

    VideoPlan mPlan;
    std::vector<UInt8> mInput;
    // The session encoder fills this in Open; the still encoder has it only after its first
    // successful Push.
    std::vector<UInt8> mDescription;
    std::deque<ExportEncodedSample> mReady;
    CFrameConverter mConverter;
};

// 'avc1' and 'mp4v': a compression session whose frames come back through its callback, each held until
// the next gives its decode duration.
class CSessionVideoEncoder final : public CVideoEncoderBase {
public:
    CSessionVideoEncoder(const VideoPlan& plan, const ExportVideoInput& in) : CVideoEncoderBase(plan, in)
    {
        // 4:2:0 at the output size goes to the encoder as it stands.
        if (in.width == plan.width && in.height == plan.height)
            mPlanarInput = MakeInputDescription(FourCC("y420"), in.width, in.height);
    }
    ~CSessionVideoEncoder() override
    {
        // An encoder whose Open failed part-way is destroyed here as well, so the buffers and the
        // session may each be null.
        for (CVPixelBufferRef b : {mPacked, mPlanar})
            if (b)
                CVPixelBufferRelease(b);
        if (mSession)
            ICMCompressionSessionRelease(mSession);
    }

    const std::vector<UInt8>& PreferredInputDescription() const override
    {
        return mPlanarInput.empty() ? mInput : mPlanarInput;
    }

    // Must succeed once before Push, Finish or Scale, which use mSession without testing it. The
    // first error is kept in err and later steps are skipped, while the references made on the way
    // are still released below.
    OSErr Open(TimeScale scale)
    {
        ICMCompressionSessionOptionsRef options = nullptr;
        if (OSStatus err = ICMCompressionSessionOptionsCreate(nullptr, &options))
            return OSErr(err);
        const VideoPlan& p = mPlan;
        const bool h264 = p.codec->type == FourCC("avc1");
        // A key frame interval of 1 leaves nothing for temporal compression to do, so it is
        // switched off; 0 leaves it on with the interval up to the encoder.
        OSStatus err = ICMCompressionSessionOptionsSetAllowTemporalCompression(options, p.keyFrameRate != 1);
        // B frames unless the profile has none or the settings ask for none.
        const bool reorder = h264 && p.profile != 1 && p.bFrames.value_or(2) > 0;
        if (!err)
            err = ICMCompressionSessionOptionsSetAllowFrameReordering(options, reorder);
        if (!err)
            err = ICMCompressionSessionOptionsSetMaxKeyFrameInterval(options, p.keyFrameRate);
        // Once err is set the remaining calls do nothing, so the first failure is the one
        // reported.
        auto set = [&](OSType id, ByteCount size, const void* value) {
            if (!err)
                err = ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                              id, size, value);
        };
        const SInt32 quality = SInt32(p.quality), depth = p.depth;
        set(kICMCompressionSessionOptionsPropertyID_Quality, 4, &quality);
        set(kICMCompressionSessionOptionsPropertyID_Depth, 4, &depth);
        if (p.frameRate > 0)
            set(kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate, 4, &p.frameRate);
        if (p.dataRate > 0)
            set(kICMCompressionSessionOptionsPropertyID_AverageDataRate, 4, &p.dataRate);
        QTAtomContainer settings = nullptr;
        if (!err && h264)
            err = CompressorSettings(&settings);
        if (settings)
            set(kICMCompressionSessionOptionsPropertyID_CompressorSettings, sizeof settings, &settings);
        // Null has two causes here: an earlier error, which is kept, or a failed allocation, which
        // becomes memFullErr.
        CFDictionaryRef attributes = err ? nullptr : PoolAttributes();
        if (!err && !attributes)
            err = memFullErr;
        // The session keeps this object's address for its callback, so the encoder must not be
        // moved or copied once open. It lives behind a unique_ptr for its whole life.
        ICMEncodedFrameOutputRecord record{Collect, this, nullptr};
        if (!err)
            err = ICMCompressionSessionCreate(nullptr, p.width, p.height, p.codec->type, scale, options, attributes,
                                              &record, &mSession);
        if (attributes)
            CFRelease(attributes);
        if (settings)
            QTDisposeAtomContainer(settings);
        ICMCompressionSessionOptionsRelease(options);
        if (err)
            return OSErr(err);
        ImageDescriptionHandle desc = nullptr;
        if ((err = ICMCompressionSessionGetImageDescription(mSession, &desc)))
            return OSErr(err);
        mDescription = BytesOfDescription(desc);
        return noErr;
    }

    OSErr Push(const std::vector<UInt8>& description, const UInt8* data, size_t size, SInt32 count, TimeValue64 time,
               TimeValue64 duration) override
    {
        FrameFormat from;
        size_t rowBytes = 0;
        if (OSErr err = Accept(description, data, size, count, time, duration, from, rowBytes))
            return err;
        if (mFinished)
            return paramErr;
        // Decided for each frame from its own description, so a caller may mix forms. 4:2:0 of
        // another size goes through the converter and reaches the session as '2vuy'.
        const bool direct =
            from.pixels == AV_PIX_FMT_YUV420P && from.width == mPlan.width && from.height == mPlan.height;
        CVPixelBufferRef buffer = Reusable(direct ? mPlanar : mPacked, direct ? kCVPixelFormatType_420YpCbCr8Planar
                                                                              : kCVPixelFormatType_422YpCbCr8);
        if (!buffer)
            return memFullErr;
        // Base addresses may be used only while the buffer is locked. It is unlocked on the failed
        // path too, before the session sees it.
        CVPixelBufferLockBaseAddress(buffer, 0);
        bool converted = true;
        if (direct) {
            uint8_t* planes[4];
            int strides[4];
            icm::PlanesOf(const_cast<UInt8*>(data), from.width, from.height, planes, strides);
            // Rows are copied one at a time because the buffer may pad its rows while the source
            // does not. The row count is the buffer's own for each plane: a 1920x1080 frame has
            // 1080 luma rows and 540 in each chroma plane.
            for (size_t p = 0; p < 3; ++p) {
                auto* to = static_cast<UInt8*>(CVPixelBufferGetBaseAddressOfPlane(buffer, p));
                const size_t toRow = CVPixelBufferGetBytesPerRowOfPlane(buffer, p);
                for (size_t y = 0, rows = CVPixelBufferGetHeightOfPlane(buffer, p); y < rows; ++y)
                    std::memcpy(to + y * toRow, planes[p] + y * size_t(strides[p]), size_t(strides[p]));
            }
        } else {
            converted = mConverter.Convert(from, data, rowBytes, AV_PIX_FMT_UYVY422, mPlan.width, mPlan.height,
                                           static_cast<UInt8*>(CVPixelBufferGetBaseAddress(buffer)),
                                           CVPixelBufferGetBytesPerRow(buffer), false);
        }
        CVPixelBufferUnlockBaseAddress(buffer, 0);
        OSStatus err = converted ? OSStatus(noErr) : OSStatus(paramErr);
        // Cleared before the call because Collect may run inside it and leaves its error here.
        // Otherwise a failure from an earlier frame would be reported again for this one.
        mStatus = noErr;
        // A repeat count becomes one longer frame and not several: a duration of 100 with a count
        // of 3 is encoded once with a display duration of 300.
        if (!err)
            err = ICMCompressionSessionEncodeFrame(mSession, buffer, time, duration * count,
                                                   kICMValidTime_DisplayTimeStampIsValid |
                                                       kICMValidTime_DisplayDurationIsValid,
                                                   nullptr, nullptr, nullptr);
        // Gives back the reference that Reusable added for this call. The kept one remains, so the
        // buffer can serve the next frame.
        CVPixelBufferRelease(buffer);
        return OSErr(err ? err : mStatus);
    }

    OSErr Finish() override
    {
        if (mFinished)
            return noErr;
        // Set before the frames are completed, so even a failed Finish is final: a second call
        // returns noErr and does nothing, and any later Push is refused.
        mFinished = true;
        mStatus = noErr;
        const OSStatus err = ICMCompressionSessionCompleteFrames(mSession, true, 0, 0);
        // The last frame has no successor to give its decode duration, so it keeps the display
        // duration that Collect stored. This must follow the completion above, which can still
        // deliver frames and replace the held one.
        if (mHeld) {
            mReady.push_back(std::move(*mHeld));
            mHeld.reset();
        }
        return OSErr(err ? err : mStatus);
    }

    // Read back from the session, whose time stamps fill the samples, so decode times, offsets and
    // durations are all counted in this scale.
    TimeScale Scale() const override { return ICMCompressionSessionGetTimeScale(mSession); }

private:
    // On success the caller owns the container and must dispose of it. On failure *out is not
    // written, so the caller's null pointer stays null.
    OSErr CompressorSettings(QTAtomContainer* out) const
    {
        QTAtomContainer c = nullptr;
        if (OSErr err = QTNewAtomContainer(&c))
            return err;
        const VideoPlan& p = mPlan;
        std::vector<std::pair<OSType, UInt32>> pairs;
        if (p.profile)
            pairs.push_back({kH264CompressorSetting_Profile, p.profile});
        if (p.level)
            pairs.push_back({kH264CompressorSetting_Level, p.level});
        // A count of 0 is not written as a setting; Open expresses it by turning frame reordering
        // off.
        if (p.bFrames && *p.bFrames > 0)
            pairs.push_back({kH264CompressorSetting_BFrames, *p.bFrames});
        if (p.sarWidth)
            pairs.push_back({kH264CompressorSetting_SampleAspectWidth, p.sarWidth}),
                pairs.push_back({kH264CompressorSetting_SampleAspectHeight, p.sarHeight});
        for (const auto& [key, value] : pairs) {
            // Atom data is stored big-endian whatever the host, the form LoadBE32 reads. Level 31
            // is written as 00 00 00 1F.
            const UInt8 be[4] = {UInt8(value >> 24), UInt8(value >> 16), UInt8(value >> 8), UInt8(value)};
            if (OSErr err = QTInsertChild(c, kParentAtomIsContainer, QTAtomType(key), 1, 0, 4, be, nullptr)) {
                QTDisposeAtomContainer(c);
                return err;
            }
        }
        *out = c;
        return noErr;
    }

    CFDictionaryRef PoolAttributes() const
    {
        CFMutableDictionaryRef d =
            CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        if (!d)
            return nullptr;
        const SInt32 values[] = {mPlan.width, mPlan.height, SInt32(kCVPixelFormatType_422YpCbCr8)};
        const CFStringRef keys[] = {kCVPixelBufferWidthKey, kCVPixelBufferHeightKey, kCVPixelBufferPixelFormatTypeKey};
        for (size_t i = 0; i < 3; ++i) {
            CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &values[i]);
            if (!n) {
                CFRelease(d);
                return nullptr;
            }
            CFDictionarySetValue(d, keys[i], n);
            // The dictionary retains its values through the CFType callbacks, so the local
            // reference can go at once. The caller releases the dictionary that is returned.
            CFRelease(n);
        }
        return d;
    }

    static OSStatus Collect(void* refcon, ICMCompressionSessionRef, OSStatus error, ICMEncodedFrameRef frame, void*)
    {
        auto* self = static_cast<CSessionVideoEncoder*>(refcon);
        // The error is left in mStatus for the Push or Finish in progress to return, and noErr
        // goes back to the session. No sample is queued, and a frame already held stays held.
        if (error || !frame) {
            self->mStatus = OSErr(error ? error : codecErr);
            return noErr;
        }
        ExportEncodedSample s;
        const UInt8* p = ICMEncodedFrameGetDataPtr(frame);
        // The bytes are copied, so the sample does not depend on the encoded frame after the
        // callback returns.
        s.data.assign(p, p + ICMEncodedFrameGetDataSize(frame));
        s.decodeTime = ICMEncodedFrameGetDecodeTimeStamp(frame);
        // With B frames the decode and display orders differ, and this offset carries the
        // difference: a frame decoded at 100 and shown at 300 gets 200.
        s.displayOffset = ICMEncodedFrameGetDisplayTimeStamp(frame) - s.decodeTime;
        s.duration = ICMEncodedFrameGetDisplayDuration(frame);
        s.sync = (ICMEncodedFrameGetMediaSampleFlags(frame) & mediaSampleNotSync) == 0;
        // If the held frame decodes at 0 and this one at 100, the held one gets a duration of 100
        // and joins the queue. Samples therefore come out one frame late and in decode order.
        if (self->mHeld) {
            // A frame lasts in decode order until the next one decodes.
            self->mHeld->duration = s.decodeTime - self->mHeld->decodeTime;
            self->mReady.push_back(std::move(*self->mHeld));
        }
        self->mHeld = std::move(s);
        return noErr;
    }

    // The buffer kept for frames of one form: reused once the session has let it go (it copies every
    // frame in), so that no frame pays for a buffer cleared only to be written over whole. A retained
    // reference is returned; null when none can be made.
    CVPixelBufferRef Reusable(CVPixelBufferRef& kept, OSType format) const
    {
        // A count of 1 means that only this object holds the buffer, so overwriting it disturbs
        // nobody. Otherwise our reference is dropped, the buffer lives on until its other holders
        // release it, and a new one is made.
        if (kept && CFGetRetainCount(kept) != 1) {
            CVPixelBufferRelease(kept);
            kept = nullptr;
        }
        if (!kept && CVPixelBufferCreate(nullptr, size_t(mPlan.width), size_t(mPlan.height), format, nullptr, &kept) !=
                         kCVReturnSuccess)
            return nullptr;
        // The added reference belongs to Push, which releases it after encoding. The count then
        // falls back to 1 if the session has let go, and the next frame can reuse the buffer.
        return CVPixelBufferRetain(kept);
    }

    ICMCompressionSessionRef mSession = nullptr;
    std::vector<UInt8> mPlanarInput;   // empty: the encoder scales, so 4:2:0 is not taken as it stands
    CVPixelBufferRef mPacked = nullptr, mPlanar = nullptr;
    std::optional<ExportEncodedSample> mHeld;
    OSErr mStatus = noErr;   // what the callback saw during the current call
    bool mFinished = false;
};

// The intra codecs: each frame drawn into a graphics world of the codec's form and compressed alone.
class CStillVideoEncoder final : public CVideoEncoderBase {
public:
    CStillVideoEncoder(const VideoPlan& plan, const ExportVideoInput& in) : CVideoEncoderBase(plan, in), mScale(in.scale)
    {
    }
    ~CStillVideoEncoder() override
    {
        // The world draws on the memory of mPixelBytes, so it is disposed of first; the members
        // are destroyed only after this body has run.
        if (mWorld)
            DisposeGWorld(mWorld);
        if (mDesc)
            DisposeHandle(Handle(mDesc));
    }

    OSErr Open()
    {
        const OSType type = mPlan.codec->type;
        // 'raw ' keeps the depth asked for; DV is made from 4:2:2; the still codecs read 32-bit worlds.
        if (type == FourCC("dvc "))
            mWorldFormat = k2vuyPixelFormat, mPixels = AV_PIX_FMT_UYVY422, mBytesPerPixel = 2;
        else if (type == FourCC("raw ") && mPlan.depth == 24)
            mWorldFormat = k24RGBPixelFormat, mPixels = AV_PIX_FMT_RGB24, mBytesPerPixel = 3;
        else
            mWorldFormat = k32ARGBPixelFormat, mPixels = AV_PIX_FMT_ARGB, mBytesPerPixel = 4;
        // Rounds each row up to a multiple of 16 bytes. A 24-bit row of width 5 needs 15 bytes and
        // takes 16; a DV row of 720 pixels is 1440 bytes and stays so.
        mRowBytes = (size_t(mPlan.width) * size_t(mBytesPerPixel) + 15) & ~size_t(15);
        // The world created below points into this vector, so it must not be resized or reassigned
        // while the world exists.
        mPixelBytes.assign(mRowBytes * size_t(mPlan.height), 0);
        const Rect bounds{0, 0, SInt16(mPlan.height), SInt16(mPlan.width)};
        if (OSErr err = QTNewGWorldFromPtr(&mWorld, mWorldFormat, &bounds, nullptr, nullptr, 0, mPixelBytes.data(),
                                           SInt32(mRowBytes)))
            return err;
        long bound = 0;
        // Asks for the worst-case size of one compressed frame, so that mOut is allocated once and
        // CompressImage can write each frame into it.
        if (OSErr err = GetMaxCompressionSize(GetGWorldPixMap(mWorld), &bounds, SInt16(mPlan.depth), mPlan.quality,
                                              type, nullptr, &bound))
            return err;
        if (bound <= 0)
            return codecErr;
        mOut.resize(size_t(bound));
        mDesc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
        return mDesc ? OSErr(noErr) : OSErr(memFullErr);
    }

    OSErr Push(const std::vector<UInt8>& description, const UInt8* data, size_t size, SInt32 count, TimeValue64 time,
               TimeValue64 duration) override
    {
        FrameFormat from;
        size_t rowBytes = 0;
        if (OSErr err = Accept(description, data, size, count, time, duration, from, rowBytes))
            return err;
        // Display times increase: intra frames decode in the order they are shown.
        if (!mFirst && time < mNextTime)
            return paramErr;
        // Depth 24 asks for no alpha, and the still codecs keep an alpha that varies.
        const bool opaque = mPlan.depth != 32;
        // The conversion writes straight into the memory behind mWorld, so no drawing call is
        // needed before the compression. Scaling to the output size happens here too.
        if (!mConverter.Convert(from, data, rowBytes, mPixels, mPlan.width, mPlan.height, mPixelBytes.data(), mRowBytes,
                                opaque))
            return paramErr;
        const Rect bounds{0, 0, SInt16(mPlan.height), SInt16(mPlan.width)};
        if (OSErr err = CompressImage(GetGWorldPixMap(mWorld), &bounds, mPlan.quality, mPlan.codec->type, mDesc,
                                      reinterpret_cast<Ptr>(mOut.data())))
            return err;
        // The codec reports the length of each compressed frame in the description, which is
        // reused for every frame. It is checked against the buffer before the bytes are copied.
        const SInt32 n = (**mDesc).dataSize;
        if (n <= 0 || size_t(n) > mOut.size())
            return codecErr;
        // Only the first frame's description is kept, so Description() is empty until one frame
        // has been compressed. A failed first frame does not count, as mFirst is cleared only
        // after success.
        if (mFirst)
            mDescription = BytesOfDescription(mDesc);
        mFirst = false;
        ExportEncodedSample s;
        s.data.assign(mOut.begin(), mOut.begin() + n);
        s.decodeTime = time;
        s.duration = duration * count;
        // The next frame may not start before this one ends, though a gap is allowed. A frame at
        // 1000 with a duration of 100 and a count of 3 requires the next at 1300 or later.
        mNextTime = time + s.duration;
        mReady.push_back(std::move(s));
        return noErr;
    }

    // Nothing is held back here: each Push has already queued its own finished sample.
    OSErr Finish() override { return noErr; }
    TimeScale Scale() const override { return mScale; }

private:
    TimeScale mScale;
    OSType mWorldFormat = 0;
    AVPixelFormat mPixels = AV_PIX_FMT_NONE;
    int mBytesPerPixel = 0;
    size_t mRowBytes = 0;
    std::vector<UInt8> mPixelBytes;
    GWorldPtr mWorld = nullptr;
    std::vector<UInt8> mOut;
    ImageDescriptionHandle mDesc = nullptr;
    bool mFirst = true;
    TimeValue64 mNextTime = 0;
};

}   // namespace

// The result has three forms: noErr with an encoder, noErr with a null one when the settings ask
// for no video, or an error with a null one. Callers must test the pointer as well as the code.
OSErr ExportMakeVideoEncoder(const ExportVideoSettings& settings, const ExportVideoInput& input, ExportForm form,
                             std::unique_ptr<CExportEncoder>* encoder)
{
    (void)form;   // video entries are alike in both forms: the codec's extension follows the description
    if (!encoder)
        return paramErr;
    // Done before any check of the settings, so an encoder left from an earlier call is destroyed
    // and never mistaken for the result of this one.
    encoder->reset();
    if (!settings.present || settings.spatial.codecType == 0)
        return noErr;
    VideoPlan plan;
    if (OSErr err = PlanVideo(settings, input, plan))
        return err;
    if (plan.codec->path == Path::Session) {
        auto e = std::make_unique<CSessionVideoEncoder>(plan, input);
        // The encoder is handed over only once it is open. If Open fails, the local pointer
        // destroys it and releases what it had made.
        if (OSErr err = e->Open(input.scale))
            return err;
        *encoder = std::move(e);
    } else {
        auto e = std::make_unique<CStillVideoEncoder>(plan, input);
        if (OSErr err = e->Open())
            return err;
        *encoder = std::move(e);
    }
    return noErr;
}
