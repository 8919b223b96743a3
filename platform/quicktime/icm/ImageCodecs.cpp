/*
 * Registers the built-in image codecs with the Component Manager and opens libavcodec decoders for
 * image descriptions. Each table row becomes a component, and all of them share one entry point
 * that answers only housekeeping, information and settings calls. Decoding does not pass through
 * that entry: OpenDecoder finds the component for a description, maps its type and maker back to a
 * table row, collects the codec's private data from the description's extensions and opens the
 * decoder. The set of registered components, guarded by a mutex, lets callers tell these codecs
 * from other ones.
 */
#include "ImageCodecs.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace icm {
namespace {

constexpr OSType kApple = FourCC("appl");
constexpr OSType kTele = FourCC("TELE");
constexpr OSType kOurs = FourCC("KNPT");   // codecs with no maker of their own
constexpr SInt32 kCodecVersion = 0x00010000;

// Each row is both registered as a component and used by OpenDecoder to pick the libavcodec
// decoder, so a new row is enough to add a type. The type and maker together are the lookup key
// and must stay unique, as the first match wins. Names must end in " Decompressor" for
// GetCodecInfo to shorten them, and must fit the single length byte RegisterCodec puts before
// them.
const CodecEntry kCodecs[] = {
    {FourCC("raw "), kApple, "None Decompressor", AV_CODEC_ID_RAWVIDEO},
    {FourCC("2vuy"), kApple, "Component Video - CCIR-601 uyvy Decompressor", AV_CODEC_ID_RAWVIDEO},
    {FourCC("yuvs"), kApple, "Component Y'CbCr 8-bit 4:2:2 yuvs Decompressor", AV_CODEC_ID_RAWVIDEO},
    {FourCC("yuv2"), kApple, "Component Video Decompressor", AV_CODEC_ID_RAWVIDEO},
    {FourCC("avc1"), kApple, "H.264 Decompressor", AV_CODEC_ID_H264},
    {FourCC("mp4v"), kApple, "MPEG-4 Video Decompressor", AV_CODEC_ID_MPEG4},
    {FourCC("xdhd"), kApple, "XDCAM HD Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("m2v1"), kApple, "MPEG-2 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("mp2v"), kApple, "MPEG-2 Video Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("hdv1"), kApple, "HDV 720p30 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("hdv2"), kApple, "HDV 1080i60 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("hdv3"), kApple, "HDV 1080i50 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("hdv4"), kApple, "HDV 720p24 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("hdv5"), kApple, "HDV 720p25 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("hdv6"), kApple, "HDV 1080p24 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("hdv7"), kApple, "HDV 1080p25 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("hdv8"), kApple, "HDV 1080p30 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("hdv9"), kApple, "HDV 720p60 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("hdva"), kApple, "HDV 720p50 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("xdv1"), kApple, "XDCAM EX 720p30 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("xdv2"), kApple, "XDCAM HD 1080i60 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("xdv3"), kApple, "XDCAM HD 1080i50 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("xdv4"), kApple, "XDCAM EX 720p24 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("xdv5"), kApple, "XDCAM EX 720p25 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("xdv6"), kApple, "XDCAM HD 1080p24 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("xdv7"), kApple, "XDCAM HD 1080p25 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("xdv8"), kApple, "XDCAM HD 1080p30 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("xdv9"), kApple, "XDCAM EX 720p60 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("xdva"), kApple, "XDCAM EX 720p50 Decompressor", AV_CODEC_ID_MPEG2VIDEO},
    {FourCC("dvc "), kApple, "DV/DVCPRO - NTSC Decompressor", AV_CODEC_ID_DVVIDEO},
    {FourCC("dvcp"), kApple, "DV - PAL Decompressor", AV_CODEC_ID_DVVIDEO},
    {FourCC("dvpp"), kApple, "DVCPRO - PAL Decompressor", AV_CODEC_ID_DVVIDEO},
    {FourCC("dv5n"), kApple, "DVCPRO50 - NTSC Decompressor", AV_CODEC_ID_DVVIDEO},
    {FourCC("dv5p"), kApple, "DVCPRO50 - PAL Decompressor", AV_CODEC_ID_DVVIDEO},
    {FourCC("dvh5"), kApple, "DVCPRO HD 1080i50 Decompressor", AV_CODEC_ID_DVVIDEO},
    {FourCC("dvh6"), kApple, "DVCPRO HD 1080i60 Decompressor", AV_CODEC_ID_DVVIDEO},
    {FourCC("dvh3"), kApple, "DVCPRO HD 1080p30 Decompressor", AV_CODEC_ID_DVVIDEO},
    {FourCC("dvh2"), kApple, "DVCPRO HD 1080p25 Decompressor", AV_CODEC_ID_DVVIDEO},
    {FourCC("dvhp"), kApple, "DVCPRO HD 720p Decompressor", AV_CODEC_ID_DVVIDEO},
    {FourCC("dvhq"), kApple, "DVCPRO HD 720p50 Decompressor", AV_CODEC_ID_DVVIDEO},
    {FourCC("mjpa"), kApple, "Motion JPEG A Decompressor", AV_CODEC_ID_MJPEG},
    {FourCC("mjpb"), kApple, "Motion JPEG B Decompressor", AV_CODEC_ID_MJPEGB},
    {FourCC("AVDJ"), kApple, "Avid Motion JPEG Decompressor", AV_CODEC_ID_MJPEG},
    {FourCC("WVC1"), kTele, "VC-1 Decompressor", AV_CODEC_ID_VC1},
    {FourCC("WMV3"), kTele, "WMV 9 Standard Decompressor", AV_CODEC_ID_WMV3},
    {FourCC("WMV1"), kOurs, "WMV 7 Decompressor", AV_CODEC_ID_WMV1},
    {FourCC("WMV2"), kOurs, "WMV 8 Decompressor", AV_CODEC_ID_WMV2},
    {FourCC("MP42"), kOurs, "MS-MPEG4 v2 Decompressor", AV_CODEC_ID_MSMPEG4V2},
    {FourCC("MP43"), kOurs, "MS-MPEG4 v3 Decompressor", AV_CODEC_ID_MSMPEG4V3},
    {FourCC("XVID"), kOurs, "Xvid Decompressor", AV_CODEC_ID_MPEG4},
    {FourCC("FMP4"), kOurs, "FFmpeg MPEG-4 Decompressor", AV_CODEC_ID_MPEG4},
};

// These rows carry no encoder: they make the compressors findable and describable. The maker is
// kApple for all of them, which FindCompressor relies on.
const CompressorEntry kCompressors[] = {
    {FourCC("raw "), "None Compressor"},
    {FourCC("2vuy"), "Component Video - CCIR-601 uyvy Compressor"},
    {FourCC("yuvs"), "Component Y'CbCr 8-bit 4:2:2 yuvs Compressor"},
    {FourCC("yuv2"), "Component Video Compressor"},
    {FourCC("avc1"), "H.264 Compressor"},
    {FourCC("mp4v"), "MPEG-4 Video Compressor"},
    {FourCC("dvc "), "DV/DVCPRO - NTSC Compressor"},
    {FourCC("dvcp"), "DV - PAL Compressor"},
};

// The component's name and maker, when it is one of our codecs.
bool NameOfInstance(ComponentInstance self, const char*& name, OSType& maker, bool& compressor)
{
    // One entry point serves every codec, so the instance is identified by its component's type
    // and maker, looked up in the tables. The outputs are complete only when this returns true.
    ComponentDescription cd{};
    if (GetComponentInfo(Component(self), &cd, nullptr, nullptr, nullptr) != noErr)
        return false;
    compressor = cd.componentType == compressorComponentType;
    if (compressor) {
        const CompressorEntry* entry = FindCompressor(cd.componentSubType, cd.componentManufacturer);
        if (!entry)
            return false;
        name = entry->name;
        maker = kApple;
        return true;
    }
    const CodecEntry* entry = FindDecompressor(cd.componentSubType, cd.componentManufacturer);
    if (!entry)
        return false;
    name = entry->name;
    maker = entry->maker;
    return true;
}

// The instance is checked before the pointer, so an unknown instance gives badComponentInstance
// even when info is null.
ComponentResult GetCodecInfo(ComponentInstance self, CodecInfo* info)
{
    const char* name = nullptr;
    OSType maker = 0;
    bool compressor = false;
    if (!NameOfInstance(self, name, maker, compressor))
        return badComponentInstance;
    if (!info)
        return paramErr;
    // Fields not set below, and the unused tail of typeName, read as zero.
    std::memset(info, 0, sizeof *info);
    // The short name: the component name without its suffix, within a Str31.
    std::string shortName = name;
    // "H.264 Decompressor" becomes "H.264". A name without the suffix, or consisting of nothing
    // else, is kept whole.
    const std::string suffix = compressor ? " Compressor" : " Decompressor";
    if (shortName.size() > suffix.size() && shortName.compare(shortName.size() - suffix.size(), suffix.size(), suffix) == 0)
        shortName.resize(shortName.size() - suffix.size());
    // typeName holds a length byte and 31 characters. "Component Y'CbCr 8-bit 4:2:2 yuvs" has 33
    // after the suffix is gone and loses its last two.
    shortName.resize(std::min<size_t>(shortName.size(), 31));
    info->typeName[0] = UInt8(shortName.size());
    std::memcpy(info->typeName + 1, shortName.data(), shortName.size());
    info->version = 1;
    info->vendor = SInt32(maker);
    if (compressor)
        info->compressionAccuracy = 128;
    else
        info->decompressionAccuracy = 128;
    info->minimumHeight = 1;
    info->minimumWidth = 1;
    return noErr;
}

ComponentResult GetSettings(ComponentInstance, Handle settings)
{
    // No decompressor has settings: the container is empty.
    if (!settings)
        return paramErr;
    // MemError reports the latest Memory Manager call, so nothing may come between these two
    // lines.
    SetHandleSize(settings, 0);
    return MemError();
}

// Accepts whatever container it is given and ignores it, so the empty one from GetSettings can be
// handed back.
ComponentResult SetSettings(ComponentInstance, Handle) { return noErr; }

// Allocated on first use and never freed, so the lock works during static initialisation in other
// files and is still there while static objects are destroyed.
std::mutex& BuiltInLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

// Every access must hold BuiltInLock. Like the lock, the set is never destroyed.
std::set<Component>& BuiltIns()
{
    static auto* set = new std::set<Component>;
    return *set;
}

// The shared entry point of all codecs registered here. Open and close have nothing to do, since
// no storage is attached to an instance.
ComponentResult Entry(ComponentParameters* cp, Handle)
{
    switch (cp->what) {
    case kComponentOpenSelect:
    case kComponentCloseSelect:
        return noErr;
    case kComponentVersionSelect:
        return kCodecVersion;
    // Parameter 0 is the selector being asked about. This list must match the cases of the switch:
    // a selector added to one only would be misreported.
    case kComponentCanDoSelect: {
        const SInt16 what = SInt16(ComponentParameter(cp, 0));
        return what == kComponentOpenSelect || what == kComponentCloseSelect || what == kComponentVersionSelect ||
               what == kComponentCanDoSelect || what == kImageCodecGetCodecInfoSelect ||
               what == kImageCodecGetSettingsSelect || what == kImageCodecSetSettingsSelect;
    }
    case kImageCodecGetCodecInfoSelect:
        return CallComponentFunctionWithStorage(ComponentParametersInstance(cp), cp, GetCodecInfo);
    case kImageCodecGetSettingsSelect:
        return CallComponentFunctionWithStorage(ComponentParametersInstance(cp), cp, GetSettings);
    case kImageCodecSetSettingsSelect:
        return CallComponentFunctionWithStorage(ComponentParametersInstance(cp), cp, SetSettings);
    // The decompressor selectors, such as Begin, end here too. The sequence code reads
    // badComponentSelector from a caller's instance as the sign of a built-in codec and then
    // decodes through OpenDecoder instead.
    default:
        return badComponentSelector;
    }
}

OSErr RegisterCodec(OSType kind, OSType type, OSType maker, const char* codecName)
{
    ComponentDescription cd{kind, type, maker, 0, 0};
    // Component names are Pascal strings: a length byte, then the characters. "H.264 Decompressor"
    // is stored as 18 followed by its 18 characters.
    std::string pascal(1, char(std::strlen(codecName)));
    pascal += codecName;
    Handle name = nullptr;
    if (PtrToHand(pascal.data(), &name, Size(pascal.size())) != noErr)
        return memFullErr;
    // The name handle is disposed of whether or not registration succeeds, and a null component is
    // reported as memFullErr.
    const Component c = RegisterComponent(&cd, Entry, registerComponentNoDuplicates, name, nullptr, nullptr);
    DisposeHandle(name);
    if (!c)
        return memFullErr;
    // Recording the component is what makes IsBuiltInCodec recognise it; without this, the
    // sequence code would send it Begin as an outside decompressor.
    std::lock_guard<std::mutex> hold(BuiltInLock());
    BuiltIns().insert(c);
    return noErr;
}

// Changes the log level only while it is still at libavutil's default, so a level chosen by the
// application stands. The first failed registration ends the run and is returned; codecs
// registered before it stay registered.
OSErr RegisterImageCodecs()
{
    // The codec libraries report every stream fault and encoder statistics on stderr; the layer reports
    // through its results, so only their errors are kept.
    if (av_log_get_level() == AV_LOG_INFO)
        av_log_set_level(AV_LOG_ERROR);
    for (const CodecEntry& entry : kCodecs)
        if (OSErr err = RegisterCodec(decompressorComponentType, entry.type, entry.maker, entry.name))
            return err;
    for (const CompressorEntry& entry : kCompressors)
        if (OSErr err = RegisterCodec(compressorComponentType, entry.type, kApple, entry.name))
            return err;
    return noErr;
}

// The initialiser exists for its side effect: it hands RegisterImageCodecs to QTAddModule during
// static initialisation, and the comma expression gives the constant its value.
[[maybe_unused]] const bool kAdded = (QTAddModule(kQTModuleRankImageCodecs, "image codecs", RegisterImageCodecs), true);

// One MPEG-4 descriptor header at p (within end): its tag, and its payload bounded by end.
bool Descriptor(const UInt8*& p, const UInt8* end, UInt8& tag, const UInt8*& payloadEnd)
{
    // On success p is left at the first payload byte, not past the payload; the caller moves it on
    // to payloadEnd. On failure p may already have advanced.
    if (p >= end)
        return false;
    tag = *p++;
    size_t length = 0;
    // The length comes in up to four bytes, seven bits each with the high bit meaning that more
    // follow. 0x81 0x00 gives 1 << 7 | 0 = 128, and the padded form 0x80 0x80 0x80 0x22 gives 34.
    for (int i = 0; i < 4; ++i) {
        if (p >= end)
            return false;
        const UInt8 b = *p++;
        length = length << 7 | (b & 0x7F);
        if (!(b & 0x80))
            break;
        // A fourth byte that still announces another one is malformed.
        if (i == 3)
            return false;
    }
    // A payload reaching past its container is refused, so callers can read up to payloadEnd
    // without checking against end again.
    if (length > size_t(end - p))
        return false;
    payloadEnd = p + length;
    return true;
}

// The DecoderSpecificInfo of an 'esds' payload (version and flags first); empty when there is none.
bool EsdsConfig(const UInt8* p, const UInt8* end, std::vector<UInt8>& out)
{
    if (end - p < 4)
        return false;
    // Skips the version and flags to the ES descriptor, tag 3, which must come first.
    p += 4;
    UInt8 tag;
    const UInt8* esEnd;
    if (!Descriptor(p, end, tag, esEnd) || tag != 3)
        return false;
    if (esEnd - p < 3)
        return false;
    // Two bytes of stream ID precede the flags. Each flag announces an optional field: 0x80 a
    // two-byte ID, 0x40 a URL led by its length byte, 0x20 another two-byte ID.
    const UInt8 flags = p[2];
    p += 3;
    if (flags & 0x80)
        p += 2;
    if (flags & 0x40) {
        if (p >= esEnd)
            return false;
        p += 1 + *p;
    }
    if (flags & 0x20)
        p += 2;
    // The skips above can overshoot the descriptor, so the position is checked before the loop
    // relies on it.
    if (p > esEnd)
        return false;
    while (p < esEnd) {
        const UInt8* dEnd;
        if (!Descriptor(p, esEnd, tag, dEnd))
            return false;
        if (tag == 4) {
            // A decoder configuration, tag 4, has 13 bytes of fixed fields before its nested
            // descriptors.
            if (dEnd - p < 13)
                return false;
            p += 13;
            while (p < dEnd) {
                const UInt8* sEnd;
                if (!Descriptor(p, dEnd, tag, sEnd))
                    return false;
                if (tag == 5) {
                    out.assign(p, sEnd);
                    return true;
                }
                p = sEnd;
            }
            // The first decoder configuration settles the matter: without a tag 5 inside, the
            // result is success with out unchanged.
            return true;
        }
        p = dEnd;
    }
    return true;
}

}   // namespace

// All built-in compressors have the same maker, so any other is refused before the type is looked
// at. The result points into the static table and must not be freed.
const CompressorEntry* FindCompressor(OSType type, OSType maker)
{
    if (maker != kApple)
        return nullptr;
    for (const CompressorEntry& e : kCompressors)
        if (e.type == type)
            return &e;
    return nullptr;
}

// False for null, and for a built-in codec until RegisterCodec has recorded it.
bool IsBuiltInCodec(Component c)
{
    std::lock_guard<std::mutex> hold(BuiltInLock());
    return c && BuiltIns().count(c) != 0;
}

// Both type and maker must match, so another maker's component for the same type is not taken for
// a built-in one. The result points into the static table.
const CodecEntry* FindDecompressor(OSType type, OSType maker)
{
    for (const CodecEntry& e : kCodecs)
        if (e.type == type && e.maker == maker)
            return &e;
    return nullptr;
}

// Walks the atoms after the fixed part of an image description and leaves the decoder's private
// data in extradata. True with empty extradata means there was none; false means the description
// is too short or malformed. If several atoms carry data, the last one replaces the earlier ones.
bool DecoderConfig(const UInt8* desc, size_t size, OSType type, std::vector<UInt8>& extradata)
{
    extradata.clear();
    if (size < kQTImageDescriptionSize)
        return false;
    SInt32 idSize;
    // The description's own fields are in native byte order, whereas the atoms after it are
    // big-endian.
    std::memcpy(&idSize, desc, 4);
    // The extensions end at the description's own size, never past the handle.
    const size_t end = idSize >= SInt32(kQTImageDescriptionSize) ? std::min(size, size_t(idSize)) : size;
    size_t pos = kQTImageDescriptionSize;
    // end is at least the fixed size, so the subtraction cannot wrap. Fewer than 8 bytes left
    // cannot hold an atom header and are ignored.
    while (end - pos >= 8) {
        const UInt32 atomSize = LoadBE32(desc + pos);
        const UInt32 atomType = LoadBE32(desc + pos + 4);
        if (atomSize == 0)
            break;   // the list's terminator
        // A size below 8 would not cover the atom's own header, and one above the remainder would
        // run past the description.
        if (atomSize < 8 || atomSize > end - pos)
            return false;
        const UInt8* payload = desc + pos + 8;
        const UInt8* payloadEnd = desc + pos + atomSize;
        switch (atomType) {
        case FourCC("avcC"):
            // An avcC atom in a description of another type is skipped without an error.
            if (type == FourCC("avc1"))
                extradata.assign(payload, payloadEnd);
            break;
        case FourCC("esds"):
            if (!EsdsConfig(payload, payloadEnd, extradata))
                return false;
            break;
        case FourCC("strf"): {
            // A bitmap information header (little-endian) whose size counts the private data after it.
            if (payloadEnd - payload < 40)
                return false;
            const UInt32 headerSize = LoadLE32(payload);
            // headerSize comes from the data and must lie between the 40 fixed bytes and the
            // payload's length. A value of 45 leaves 5 bytes of private data for the decoder.
            if (headerSize < 40 || headerSize > UInt32(payloadEnd - payload))
                return false;
            extradata.assign(payload + 40, payload + headerSize);
            break;
        }
        case FourCC("glbl"):
            extradata.assign(payload, payloadEnd);
            break;
        default:
            break;
        }
        pos += atomSize;
    }
    return true;
}

// Opens the decoder for a description and passes it to the caller, who frees it with
// avcodec_free_context. *out stays null on every failure. Bad handles give paramErr, failed
// allocations here give memFullErr, and anything that cannot be decoded gives noCodecErr.
OSErr OpenDecoder(ImageDescriptionHandle desc, DecompressorComponent codec, AVCodecContext** out)
{
    *out = nullptr;
    if (!desc || !IsHandleValid(Handle(desc)) || !*desc)
        return paramErr;
    const Size size = GetHandleSize(Handle(desc));
    if (size < Size(kQTImageDescriptionSize))
        return paramErr;
    const ImageDescription& id = **desc;
    ComponentDescription cd{};
    if (codec) {
        if (GetComponentInfo(codec, &cd, nullptr, nullptr, nullptr) != noErr)
            return noCodecErr;
    } else {
        // With no codec named, only the first decompressor of the type is considered. If that one
        // is not in the table, the lookup below fails and no further component is tried.
        ComponentDescription looking{decompressorComponentType, id.cType, 0, 0, 0};
        const Component found = FindNextComponent(nullptr, &looking);
        if (!found || GetComponentInfo(found, &cd, nullptr, nullptr, nullptr) != noErr)
            return noCodecErr;
    }
    const CodecEntry* entry = FindDecompressor(cd.componentSubType, cd.componentManufacturer);
    // A named codec must also fit the description: the 'avc1' decompressor given an 'mp4v'
    // description is refused.
    if (!entry || cd.componentType != decompressorComponentType || entry->type != id.cType)
        return noCodecErr;
    // Checked before anything is allocated; the drawing code's limits build on the same maximum
    // side.
    if (id.width <= 0 || id.height <= 0 || id.width > kMaxPictureSide || id.height > kMaxPictureSide)
        return noCodecErr;
    std::vector<UInt8> config;
    if (!DecoderConfig(reinterpret_cast<const UInt8*>(*desc), size_t(size), id.cType, config))
        return noCodecErr;
    const AVCodec* decoder = avcodec_find_decoder(entry->decoder);
    if (!decoder)
        return noCodecErr;
    AVCodecContext* ctx = avcodec_alloc_context3(decoder);
    if (!ctx)
        return memFullErr;
    ctx->width = id.width;
    ctx->height = id.height;
    // A stream may state a larger size than its description, so libavcodec is given the limit too.
    // The cast makes the product 64-bit.
    ctx->max_pixels = int64_t(kMaxPictureSide) * kMaxPictureSide;
    ctx->thread_count = 1;   // each frame comes out as soon as its order allows
    if (entry->decoder == AV_CODEC_ID_RAWVIDEO) {
        // The raw decoder picks its layout from the tag (little-endian) and, for 'raw ', the depth.
        ctx->codec_tag = __builtin_bswap32(id.cType);
        ctx->bits_per_coded_sample = id.depth;
    }
    if (!config.empty()) {
        // libavcodec may read past the end of extradata, so it needs zeroed padding there. It must
        // come from libavutil's allocator because avcodec_free_context frees it.
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata) {
            avcodec_free_context(&ctx);
            return memFullErr;
        }
        std::memcpy(ctx->extradata, config.data(), config.size());
        ctx->extradata_size = int(config.size());
    }
    // Size, tag and extradata must be in place by now, as decoders read them while opening.
    // Freeing the context on failure releases the extradata as well.
    if (avcodec_open2(ctx, decoder, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return noCodecErr;
    }
    *out = ctx;
    return noErr;
}

}   // namespace icm
