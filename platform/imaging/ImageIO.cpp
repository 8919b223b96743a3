// Image sources and destinations over the still-image codecs.
#include "platform/imaging/ImagingInternal.h"

#include <CoreFoundation/CFNumber.h>

#include <algorithm>
#include <cmath>

// Reads and writes single still images behind reference-counted source and destination objects. A
// source keeps the encoded bytes and the format sniffed from them, and decodes when an image is
// asked for. A destination is created for a URL or a data object, takes one image with its
// properties, and does the encoding and writing in CGImageDestinationFinalize. The order is
// therefore create, add, finalize, and a destination can be finalized once.
CF_CONSTANT_STRING(kCGImagePropertyPixelWidth, "PixelWidth");
CF_CONSTANT_STRING(kCGImagePropertyPixelHeight, "PixelHeight");
CF_CONSTANT_STRING(kCGImageDestinationLossyCompressionQuality, "kCGImageDestinationLossyCompressionQuality");
CF_CONSTANT_STRING(kCGImagePropertyTIFFDictionary, "{TIFF}");
CF_CONSTANT_STRING(kCGImagePropertyTIFFCompression, "Compression");

// Holds one reference to data and one to type, both dropped by the destructor. type stays null
// while format is kUnknown.
struct CGImageSource : cf::CFObject {
    CGImageSource() : CFObject(imaging::kTypeImageSource) {}
    ~CGImageSource() override
    {
        if (data)
            CFRelease(data);
        if (type)
            CFRelease(type);
    }
    CFDataRef data = nullptr;
    imaging::ImageFormat format = imaging::ImageFormat::kUnknown;
    CFStringRef type = nullptr;
};

// The create functions set either url or data, and Finalize picks its output by testing data
// first. Whatever is set here is a retained reference that the destructor gives back.
struct CGImageDestination : cf::CFObject {
    CGImageDestination() : CFObject(imaging::kTypeImageDestination) {}
    ~CGImageDestination() override
    {
        if (url)
            CFRelease(url);
        if (data)
            CFRelease(data);
        CGImageRelease(image);
    }
    CFURLRef url = nullptr;
    CFMutableDataRef data = nullptr;
    imaging::ImageFormat format = imaging::ImageFormat::kUnknown;
    CGImageRef image = nullptr;
    // On a scale of 0 to 100; used when no usable quality property is given.
    int quality = 75;
    uint16_t compression = imaging::kTIFFCompressionNone;
    bool finalized = false;
};

namespace imaging {
namespace {

CGImageSource* Source(CGImageSourceRef s) { return const_cast<CGImageSource*>(cf::As<CGImageSource>(s, kTypeImageSource)); }
CGImageDestination* Destination(CGImageDestinationRef d)
{
    return const_cast<CGImageDestination*>(cf::As<CGImageDestination>(d, kTypeImageDestination));
}

std::string Utf8(CFStringRef s) { return cf::Utf16ToUtf8(cf::Text(s)); }

// Returns false for a null or non-dictionary dict, a missing key, or a value that is not a number,
// so callers may pass optional properties straight in. Use value only after a true result.
bool NumberValue(CFDictionaryRef dict, CFStringRef key, double& value)
{
    if (!dict || CFGetTypeID(dict) != CFDictionaryGetTypeID())
        return false;
    const void* v = CFDictionaryGetValue(dict, key);
    return v && CFGetTypeID(v) == CFNumberGetTypeID() &&
           CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberDoubleType, &value);
}

// Gives null for a zero count or a format with no encoder here. The new object has no output yet,
// so the caller must set url or data on it.
CGImageDestination* MakeDestination(CFStringRef type, size_t count)
{
    const ImageFormat format = FormatForTypeIdentifier(Utf8(type));
    if (count == 0 || (format != ImageFormat::kTIFF && format != ImageFormat::kPNG && format != ImageFormat::kJPEG))
        return nullptr;
    auto* d = new CGImageDestination;
    d->format = format;
    return d;
}

}   // namespace
}   // namespace imaging

using namespace imaging;

CFTypeID CGImageSourceGetTypeID(void) { return kTypeImageSource; }

CGImageSourceRef CGImageSourceCreateWithData(CFDataRef data, CFDictionaryRef)
{
    if (!data || CFGetTypeID(data) != CFDataGetTypeID())
        return nullptr;
    auto* s = new CGImageSource;
    s->data = static_cast<CFDataRef>(CFRetain(data));
    s->format = SniffFormat(CFDataGetBytePtr(data), size_t(CFDataGetLength(data)));
    // Unrecognised bytes still yield a source, but one with a null type, a count of 0 and no image
    // to create.
    if (s->format != ImageFormat::kUnknown)
        s->type = CFStringCreateWithCString(nullptr, FormatTypeIdentifier(s->format), kCFStringEncodingUTF8);
    return s;
}

CGImageSourceRef CGImageSourceCreateWithURL(CFURLRef url, CFDictionaryRef options)
{
    CGDataProviderRef provider = CGDataProviderCreateWithURL(url);
    if (!provider)
        return nullptr;
    CFDataRef data = CGDataProviderCopyData(provider);
    CGDataProviderRelease(provider);
    // data may be null here; the call then returns null, which is why only the release below needs
    // a test.
    CGImageSourceRef s = CGImageSourceCreateWithData(data, options);
    if (data)
        CFRelease(data);
    return s;
}

CFStringRef CGImageSourceGetType(CGImageSourceRef source)
{
    CGImageSource* s = Source(source);
    // The caller gets a borrowed reference that the source keeps, and must retain it to use it
    // after the source is gone.
    return s ? s->type : nullptr;
}

size_t CGImageSourceGetCount(CGImageSourceRef source)
{
    CGImageSource* s = Source(source);
    return s && s->format != ImageFormat::kUnknown ? 1 : 0;
}

CGImageRef CGImageSourceCreateImageAtIndex(CGImageSourceRef source, size_t index, CFDictionaryRef)
{
    CGImageSource* s = Source(source);
    if (!s || index != 0 || s->format == ImageFormat::kUnknown)
        return nullptr;
    RGBAImage decoded;
    // Each call decodes the bytes afresh, as the source keeps no decoded pixels.
    if (!DecodeImage(CFDataGetBytePtr(s->data), size_t(CFDataGetLength(s->data)), s->format, decoded))
        return nullptr;
    return MakeImage(std::move(decoded), true, kCGRenderingIntentDefault);
}

CFTypeID CGImageDestinationGetTypeID(void) { return kTypeImageDestination; }

CGImageDestinationRef CGImageDestinationCreateWithURL(CFURLRef url, CFStringRef type, size_t count, CFDictionaryRef)
{
    if (PathOfURL(url).empty())
        return nullptr;
    CGImageDestination* d = MakeDestination(type, count);
    if (d)
        d->url = static_cast<CFURLRef>(CFRetain(url));
    return d;
}

CGImageDestinationRef CGImageDestinationCreateWithData(CFMutableDataRef data, CFStringRef type, size_t count,
                                                       CFDictionaryRef)
{
    if (!data)
        return nullptr;
    CGImageDestination* d = MakeDestination(type, count);
    if (d)
        d->data = static_cast<CFMutableDataRef>(const_cast<void*>(CFRetain(data)));
    return d;
}

void CGImageDestinationAddImage(CGImageDestinationRef idst, CGImageRef image, CFDictionaryRef properties)
{
    CGImageDestination* d = Destination(idst);
    // The first valid image wins: a second one, or one added after finalizing, is ignored together
    // with its properties.
    if (!d || d->image || d->finalized || !cf::As<CGImage>(image, kTypeImage))
        return;
    d->image = CGImageRetain(image);
    double value;
    // A quality of 0.754 is stored as 75, and 1.8 is clamped to 1 and stored as 100. NaN and
    // infinities are rejected first, since clamping would not remove a NaN.
    if (NumberValue(properties, kCGImageDestinationLossyCompressionQuality, value) && std::isfinite(value))
        d->quality = int(std::lround(std::clamp(value, 0.0, 1.0) * 100));
    if (properties && CFGetTypeID(properties) == CFDictionaryGetTypeID()) {
        // The compression number sits one level down, in a TIFF dictionary inside the properties.
        const void* tiff = CFDictionaryGetValue(properties, kCGImagePropertyTIFFDictionary);
        if (tiff && CFGetTypeID(tiff) == CFDictionaryGetTypeID() &&
            NumberValue(static_cast<CFDictionaryRef>(tiff), kCGImagePropertyTIFFCompression, value))
            d->compression = uint16_t(value);
    }
}

bool CGImageDestinationFinalize(CGImageDestinationRef idst)
{
    CGImageDestination* d = Destination(idst);
    if (!d || !d->image || d->finalized)
        return false;
    // Set before the conversion and encoding, so a failed attempt uses up the destination as well.
    d->finalized = true;
    std::vector<uint8_t> pixels;
    bool hasAlpha = false;
    if (!ImageToStraightRGBA(d->image, pixels, &hasAlpha))
        return false;
    EncodeSource source;
    source.width = uint32_t(CGImageGetWidth(d->image));
    source.height = uint32_t(CGImageGetHeight(d->image));
    // The converted rows are packed without padding: a width of 640 gives 2560 bytes a row.
    source.rowBytes = size_t(source.width) * 4;
    source.pixels = pixels.data();
    source.hasAlpha = hasAlpha;
    std::vector<uint8_t> bytes;
    bool ok = false;
    switch (d->format) {
    case ImageFormat::kTIFF: ok = EncodeTIFF(source, d->compression, bytes); break;
    case ImageFormat::kPNG: ok = EncodePNG(source, bytes); break;
    case ImageFormat::kJPEG: ok = EncodeJPEG(source, std::max(d->quality, 1), bytes); break;
    default: break;
    }
    if (!ok)
        return false;
    if (d->data) {
        // Emptying the data first makes the result replace old contents instead of following them.
        // This happens after encoding has succeeded, so an encoding failure leaves the caller's
        // data as it was.
        CFDataSetLength(d->data, 0);
        CFDataAppendBytes(d->data, bytes.data(), CFIndex(bytes.size()));
        return true;
    }
    return WriteFileAtomically(PathOfURL(d->url), bytes.data(), bytes.size());
}
