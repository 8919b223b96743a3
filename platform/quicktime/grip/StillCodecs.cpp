// The still-image codec components ('imdc' 'png ', 'jpeg', 'tiff', 'gif ', 'WRLE', 'qdrw'; 'imco' 'png ',
// 'jpeg', 'tiff'), all under 'appl', and the ICM hooks through which DecompressImage, CompressImage and
// GetMaxCompressionSize reach them.

#include "GripInternal.h"

#include "platform/quicktime/icm/StillImageHooks.h"

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace grip {
namespace {

// Connects the still-image formats to the Image Compression Manager. At static initialization
// RegisterStillCodecs is handed to QTAddModule; when run, it registers a component for each table
// entry and then installs the hooks. The pixel work happens in the hooks, while the components
// themselves answer only information and settings requests. HookDecompress first offers the image
// to an open picture recording, then draws it through DrawPictureData or through DecodeStill and
// DrawRGBA. HookMaxSize and HookCompress share Bound, so the size promised to a caller is also the
// limit applied when writing.
struct StillCodec {
    OSType type;
    const char* name;   // the description's compressor name
    bool compresses;
};

// Registration, hook decisions and codec names are driven by this table. A new format also needs
// its case in FormatOfCodec and CodecOfFormat, and one that compresses needs its own in
// HookCompress and Bound, whose defaults are meant for TIFF.
const StillCodec kStillCodecs[] = {
    {FourCC("png "), "PNG", true},   {FourCC("jpeg"), "Photo - JPEG", true}, {FourCC("tiff"), "TIFF", true},
    {FourCC("gif "), "GIF", false},  {FourCC("WRLE"), "BMP", false},         {kPictureCodec, "Picture", false},
};

const StillCodec* FindStill(OSType type)
{
    for (const StillCodec& c : kStillCodecs)
        if (c.type == type)
            return &c;
    return nullptr;
}

// Our components answer only for their own subtypes under our maker.
bool IsOurs(Component codec, OSType kind, OSType type)
{
    // No particular component was asked for, so the type alone decides.
    if (!codec)
        return true;
    ComponentDescription cd{};
    return GetComponentInfo(codec, &cd, nullptr, nullptr, nullptr) == noErr && cd.componentType == kind &&
           cd.componentSubType == type && cd.componentManufacturer == kApple;
}

// JPEG quality from the codec quality: minimum 25, normal 75, high 90, maximum 98, linear between.
int JPEGQuality(CodecQ q)
{
    struct Point {
        CodecQ q;
        int quality;
    };
    static const Point kPoints[] = {{codecMinQuality, 25}, {codecNormalQuality, 75}, {codecHighQuality, 90},
                                    {codecMaxQuality, 98}};
    if (q >= codecMaxQuality)
        return 98;
    for (size_t i = 1; i < std::size(kPoints); ++i)
        if (q <= kPoints[i].q) {
            // Adding half the divisor rounds to the nearest value. For q = 640, between normal
            // (512, 75) and high (768, 90), this gives 75 + (128 * 15 + 128) / 256 = 75 + 8 = 83.
            const Point& a = kPoints[i - 1];
            const Point& b = kPoints[i];
            return a.quality + int((long(q - a.q) * (b.quality - a.quality) + long(b.q - a.q) / 2) / long(b.q - a.q));
        }
    return 98;
}

// Finds the part of the source to compress: srcRect, or the whole image if it is null, cut down to
// the pixel map's bounds. It fails for unsupported formats, for an area with nothing left and for
// sizes the imaging code does not allow; area counts only on success.
bool CompressedArea(PixMapHandle src, const Rect* srcRect, Rect& area)
{
    if (!PixMapFormatSupported(src))
        return false;
    Rect bounds;
    GetPixBounds(src, &bounds);
    area = srcRect ? *srcRect : bounds;
    area.left = std::max(area.left, bounds.left);
    area.top = std::max(area.top, bounds.top);
    area.right = std::min(area.right, bounds.right);
    area.bottom = std::min(area.bottom, bounds.bottom);
    return area.right > area.left && area.bottom > area.top &&
           imaging::DimensionsAllowed(uint64_t(area.right - area.left), uint64_t(area.bottom - area.top));
}

// The largest output accepted for an area of w by h pixels. For 100 x 50, PNG gives 50 * 401 =
// 20050, plus 200 and 4096, so 24346; JPEG gives 112 * 64 * 6 + 8192 = 51200; TIFF gives 20000 +
// 800 + 4096 = 24896.
long Bound(OSType cType, long w, long h)
{
    switch (cType) {
    case FourCC("png "): {
        // Filtered rows, deflate's stored-block overhead and one chunk header per 8 KiB of data.
        const long raw = h * (4 * w + 1);
        return raw + raw / 100 + 4096;
    }
    case FourCC("jpeg"):
        // Six bytes per pixel of whole 16 x 16 blocks covers any 4:4:4 entropy-coded data.
        return ((w + 15) / 16 * 16) * ((h + 15) / 16 * 16) * 6 + 8192;
    default:
        // Uncompressed 8-bit RGBA strips, the directory and its strip tables.
        return w * h * 4 + h * 16 + 4096;
    }
}

OSErr HookMaxSize(PixMapHandle src, const Rect* srcRect, CodecQ, CodecType cType, CompressorComponent codec,
                  long* size)
{
    const StillCodec* c = FindStill(cType);
    // Passing the call on leaves types that can't be compressed here, and requests naming another
    // maker's component, to the manager's other handling.
    if (!c || !c->compresses || !IsOurs(codec, compressorComponentType, cType))
        return kICMHookPassed;
    Rect area;
    if (!CompressedArea(src, srcRect, area))
        return paramErr;
    *size = Bound(cType, area.right - area.left, area.bottom - area.top);
    return noErr;
}

OSErr HookCompress(PixMapHandle src, const Rect* srcRect, CodecQ quality, CodecType cType,
                   ImageDescriptionHandle desc, Ptr data)
{
    const StillCodec* c = FindStill(cType);
    if (!c || !c->compresses)
        return kICMHookPassed;
    Rect area;
    if (!data || !desc || !IsHandleValid(Handle(desc)) || !CompressedArea(src, srcRect, area))
        return paramErr;
    imaging::RGBAImage pixels;
    bool hasAlpha = false;
    if (!ReadPixMap(src, area, pixels, &hasAlpha))
        return paramErr;
    // The source only points at the pixels, so pixels must stay alive until encoding is done.
    imaging::EncodeSource source{pixels.width, pixels.height, pixels.RowBytes(), pixels.pixels.get(), hasAlpha};
    std::vector<uint8_t> out;
    bool ok = false;
    switch (cType) {
    case FourCC("png "): ok = imaging::EncodePNG(source, out); break;
    case FourCC("jpeg"):
        // JPEG has no alpha channel, so the encoder is told to ignore the one in the pixels.
        source.hasAlpha = false;
        ok = imaging::EncodeJPEG(source, JPEGQuality(quality), out);
        break;
    default: ok = imaging::EncodeTIFF(source, imaging::kTIFFCompressionNone, out); break;
    }
    if (!ok)
        return codecErr;
    // The data buffer comes without a size, and callers are expected to have sized it with
    // HookMaxSize. This check must come before the copy into data, which could otherwise run past
    // the end.
    if (out.size() > size_t(Bound(cType, pixels.width, pixels.height)))
        return codecSpoolErr;
    // The caller's handle is brought to exactly the fixed size, which also drops extensions left
    // from an earlier use.
    SetHandleSize(Handle(desc), Size(sizeof(ImageDescription)));
    if (MemError() != noErr)
        return memFullErr;
    ImageDescriptionHandle made = NewStillDescription(cType, int(pixels.width), int(pixels.height),
                                                      SInt32(out.size()), hasAlpha ? 32 : 24, quality);
    if (!made)
        return memFullErr;
    // The new description is copied into the caller's handle, since the caller keeps that handle
    // and never sees the temporary one.
    std::memcpy(*desc, *made, sizeof(ImageDescription));
    DisposeHandle(Handle(made));
    std::memcpy(data, out.data(), out.size());
    return noErr;
}

OSErr HookDecompress(Ptr data, ImageDescriptionHandle desc, PixMapHandle dst, const Rect* srcRect,
                     const Rect* dstRect)
{
    if (GetHandleSize(Handle(desc)) < Size(sizeof(ImageDescription)))
        return kICMHookPassed;
    const ImageDescription id = **desc;
    Rect bounds;
    GetPixBounds(dst, &bounds);
    const Rect whole{0, 0, id.height, id.width};
    const Rect src = srcRect ? *srcRect : whole;
    const Rect to = dstRect ? *dstRect : bounds;
    // A zero or negative dataSize means that the length of the data is unknown. Such an image is
    // not recorded, and the codecs here refuse it.
    const size_t size = id.dataSize > 0 ? size_t(id.dataSize) : 0;
    // Recording comes before the codec test so that images passed on to other codecs also enter an
    // open picture. Images drawn as part of a picture are filtered out by the drawing counter.
    if (size > 0)
        RecordDecompressImage(reinterpret_cast<const UInt8*>(data), size, desc, src, to);
    if (!FindStill(id.cType))
        return kICMHookPassed;
    if (size == 0)
        return paramErr;
    // This closes the loop for nested pictures: DrawPictureData calls DecompressImage for each
    // image, which can lead back to this hook. The nesting limit there ends it.
    if (id.cType == kPictureCodec)
        return DrawPictureData(reinterpret_cast<const UInt8*>(data), size, dst, to);
    imaging::RGBAImage image;
    if (!DecodeStill(id.cType, reinterpret_cast<const UInt8*>(data), size, image))
        return codecErr;
    return DrawRGBA(image, src, dst, to, Blend::kCopy);
}

bool HookDecodesWhole(CodecType cType) { return FindStill(cType) != nullptr; }

// The entries are matched by position, so their order must follow the members of
// ICMStillImageHooks. The object is static because its address is handed out at registration.
const ICMStillImageHooks kHooks{HookDecodesWhole, HookDecompress, HookMaxSize, HookCompress};

ComponentResult GetCodecInfo(ComponentInstance self, CodecInfo* info)
{
    ComponentDescription cd{};
    // The Component Manager accepts an open instance in place of a component here. The description
    // tells which codec and direction this instance is, since all of them share one entry point.
    if (GetComponentInfo(Component(self), &cd, nullptr, nullptr, nullptr) != noErr)
        return badComponentInstance;
    if (!info)
        return paramErr;
    const StillCodec* c = FindStill(cd.componentSubType);
    if (!c)
        return badComponentInstance;
    std::memset(info, 0, sizeof *info);
    // typeName is a Pascal string: a length byte, then at most 31 characters, with the rest left
    // zero by the memset.
    const size_t n = std::min<size_t>(std::strlen(c->name), 31);
    info->typeName[0] = UInt8(n);
    std::memcpy(info->typeName + 1, c->name, n);
    info->version = 1;
    info->vendor = SInt32(kApple);
    if (cd.componentType == compressorComponentType)
        info->compressionAccuracy = 128;
    else
        info->decompressionAccuracy = 128;
    info->minimumHeight = 1;
    info->minimumWidth = 1;
    return noErr;
}

ComponentResult GetSettings(ComponentInstance, Handle settings)
{
    if (!settings)
        return paramErr;
    // These codecs have no settings, which is reported as an empty handle. SetSettings accepts
    // whatever it is given and keeps nothing.
    SetHandleSize(settings, 0);
    return MemError();
}

ComponentResult SetSettings(ComponentInstance, Handle) { return noErr; }

// The single dispatcher for all registered components. Standard requests are answered in place;
// codec requests go on with the component instance passed as the storage argument, which is how
// GetCodecInfo receives self.
ComponentResult Entry(ComponentParameters* cp, Handle)
{
    switch (cp->what) {
    case kComponentOpenSelect:
    case kComponentCloseSelect: return noErr;
    case kComponentVersionSelect: return kComponentVersion;
    case kComponentCanDoSelect: {
        // The selector asked about is the request's first parameter. This list must match the
        // cases of the switch: a selector missing here looks unsupported to callers even if it is
        // handled.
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
    default: return badComponentSelector;
    }
}

OSErr Register(OSType kind, OSType type, const std::string& name)
{
    ComponentDescription cd{kind, type, kApple, 0, 0};
    // The component name is a Pascal string with a length byte in front, so name may have at most
    // 255 characters.
    std::string pascal(1, char(name.size()));
    pascal += name;
    Handle h = nullptr;
    if (PtrToHand(pascal.data(), &h, Size(pascal.size())) != noErr)
        return memFullErr;
    const Component c = RegisterComponent(&cd, Entry, registerComponentNoDuplicates, h, nullptr, nullptr);
    DisposeHandle(h);
    return c ? OSErr(noErr) : OSErr(memFullErr);
}

OSErr RegisterStillCodecs()
{
    for (const StillCodec& c : kStillCodecs) {
        // The first failure stops the registration, and the hooks are then not installed.
        // Components registered up to that point stay registered.
        if (OSErr err = Register(decompressorComponentType, c.type, std::string(c.name) + " Decompressor"))
            return err;
        if (c.compresses)
            if (OSErr err = Register(compressorComponentType, c.type, std::string(c.name) + " Compressor"))
                return err;
    }
    ICMSetStillImageHooks(&kHooks);
    return noErr;
}

// The comma expression calls QTAddModule while static objects are initialized and then yields
// true, merely to give the constant a value.
[[maybe_unused]] const bool kAdded =
    (QTAddModule(kQTModuleRankImageCodecs, "still-image codecs", RegisterStillCodecs), true);

}   // namespace

imaging::ImageFormat FormatOfCodec(OSType cType)
{
    switch (cType) {
    case FourCC("png "): return imaging::ImageFormat::kPNG;
    case FourCC("jpeg"): return imaging::ImageFormat::kJPEG;
    case FourCC("tiff"): return imaging::ImageFormat::kTIFF;
    case FourCC("gif "): return imaging::ImageFormat::kGIF;
    case FourCC("WRLE"): return imaging::ImageFormat::kBMP;
    // Pictures end up here as well, as they have no image format of their own; DecodeStill must
    // therefore handle them before asking.
    default: return imaging::ImageFormat::kUnknown;
    }
}

OSType CodecOfFormat(imaging::ImageFormat format)
{
    switch (format) {
    case imaging::ImageFormat::kPNG: return FourCC("png ");
    case imaging::ImageFormat::kJPEG: return FourCC("jpeg");
    case imaging::ImageFormat::kTIFF: return FourCC("tiff");
    case imaging::ImageFormat::kGIF: return FourCC("gif ");
    case imaging::ImageFormat::kBMP: return FourCC("WRLE");
    // Zero means that there is no codec for the format, so callers should test for it before using
    // the result as a type.
    default: return 0;
    }
}

const char* CodecName(OSType cType)
{
    const StillCodec* c = FindStill(cType);
    return c ? c->name : "";
}

// Makes a description without extensions in a new handle that the caller owns, or returns null if
// memory runs out. Width, height and depth are stored in 16 bits, so dimensions must not exceed
// 32767.
ImageDescriptionHandle NewStillDescription(OSType cType, int width, int height, SInt32 dataSize, int depth,
                                           CodecQ quality)
{
    auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(Size(sizeof(ImageDescription))));
    if (!desc)
        return nullptr;
    ImageDescription& id = **desc;
    id.idSize = SInt32(sizeof(ImageDescription));
    id.cType = cType;
    id.dataRefIndex = 1;
    id.version = 1;
    id.vendor = SInt32(kApple);
    id.temporalQuality = 0;
    id.spatialQuality = quality;
    id.width = SInt16(width);
    id.height = SInt16(height);
    // Resolutions are 16.16 fixed-point numbers, so 72 << 16 is 72 pixels per inch.
    id.hRes = id.vRes = 72 << 16;
    id.dataSize = dataSize;
    id.frameCount = 1;
    const char* name = CodecName(cType);
    // The name field has 32 bytes: one for the length and up to 31 for characters.
    const size_t n = std::min<size_t>(std::strlen(name), 31);
    id.name[0] = UInt8(n);
    std::memcpy(id.name + 1, name, n);
    id.depth = SInt16(depth);
    // -1 says that the image brings no colour table.
    id.clutID = -1;
    return desc;
}

// Decodes a whole image into RGBA with straight alpha, whatever its source. The content of out
// counts only when the result is true.
bool DecodeStill(OSType cType, const UInt8* data, size_t size, imaging::RGBAImage& out)
{
    if (cType == kPictureCodec) {
        Rect frame;
        if (!PictureFrame(data, size, frame))
            return false;
        const int w = frame.right - frame.left, h = frame.bottom - frame.top;
        if (!imaging::DimensionsAllowed(uint64_t(std::max(w, 0)), uint64_t(std::max(h, 0))))
            return false;
        // Drawn into a cleared 32-bit world of the frame's size.
        const Rect bounds{0, 0, SInt16(h), SInt16(w)};
        GWorldPtr world = nullptr;
        if (QTNewGWorld(&world, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0) != noErr)
            return false;
        PixMapHandle pm = GetGWorldPixMap(world);
        // The target has the size of the frame, so the images are moved to a zero origin but not
        // scaled. A picture with foreign opcodes gives an error here and so fails to decode.
        const OSErr err = DrawPictureData(data, size, pm, bounds);
        bool ok = err == noErr && ReadPixMap(pm, bounds, out, nullptr);
        // The world is disposed of on success and failure alike; ReadPixMap has already put the
        // pixels into out.
        DisposeGWorld(world);
        if (ok)
            out.alpha = imaging::Alpha::kStraight;
        return ok;
    }
    const imaging::ImageFormat format = FormatOfCodec(cType);
    if (format == imaging::ImageFormat::kUnknown || !imaging::DecodeImage(data, size, format, out))
        return false;
    // Some formats may decode to premultiplied colours. They are converted in place so that
    // callers need to handle only one form, and alpha itself stays as it is.
    if (out.alpha == imaging::Alpha::kPremultiplied) {
        for (size_t i = 0, n = size_t(out.width) * out.height; i < n; ++i) {
            UInt8* p = out.pixels.get() + i * 4;
            for (int c = 0; c < 3; ++c)
                p[c] = imaging::Unpremultiply(p[c], p[3]);
        }
        out.alpha = imaging::Alpha::kStraight;
    }
    return true;
}

}   // namespace grip
