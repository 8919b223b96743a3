/*
 * Adapts client calls about video formats and codec settings to the UQTUtils functions that do the
 * work. An image description arrives as a raw pointer argument and is first copied into private
 * memory, so the library reads bytes that the client can no longer change. Functions that return a
 * configuration then prepare the caller's atom as an output buffer and pass both to an overload
 * taking plain pointers, which forwards to UQTUtils. Settings handles are unwrapped with Get, and
 * results pass back unchanged. No state is kept between calls.
 */
#include "qtutils64/UQTUtils64VideoFormats.h"

#include "qtutils/support/UQTUtilsCompressionSettings.h"
#include "qtutils/support/UQTUtilsVideoConfiguration.h"
#include "qtutils/video/UQTUtilsCodecNames.h"
#include "qtutils/video/UQTUtilsCodecSettings.h"
#include "qtutils/video/UQTUtilsImageDescription.h"
#include "qtutils/video/UQTUtilsVideoCodecConfig.h"

#include "rpc/MxErrors.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace UQTUtils64 {

namespace {

// The least number of bytes needed before a description's size can be read, and also the smallest
// copy ever made. The cast to uint32_t gives it the type of DeclaredSize's result, which std::max
// needs to deduce a single type.
constexpr uint32_t kHead = uint32_t(UQTUtils::kImageDescriptionHeadSize);

/// A private copy of the client's description, or none for a null pointer.
class CDescriptionCopy {
public:
    // Reads in two stages, because the full length is known only from the description itself:
    // resolve the fixed head, take the declared size from it, then resolve and copy that many
    // bytes. After construction mBytes is either empty or holds at least kHead bytes and no less
    // than the size its own header declares. A mismatch throws from the constructor, so no
    // half-checked object ever reaches a caller.
    explicit CDescriptionCopy(const CRawPointerArg& argument)
    {
        // A null argument is a valid input and leaves the copy empty, so Get later returns null
        // and the library function receives a null description.
        if (argument.IsNull())
            return;
        // Only the head is requested here, since asking for more would presume a length that has
        // not been read yet.
        const auto* head = static_cast<const uint8_t*>(argument.Resolve(kHead));
        // An unresolved head is treated like a null argument: the copy stays empty and nothing is
        // thrown.
        if (!head)
            return;
        // Raises a short declared size to the head size, so every field of the head lies inside
        // the copy. A declared size of 0 gives a copy of kHead bytes, while a size of kHead + 40
        // is kept and brings 40 bytes of extensions along.
        const uint32_t size = std::max(DeclaredSize(head), kHead);
        // Resolves again with the full size, because the first call covered only kHead bytes and
        // says nothing about the bytes behind them.
        const auto* whole = static_cast<const uint8_t*>(argument.Resolve(size));
        // The size is checked after this copy and on the copy, not on the client's memory, since
        // only private bytes stay the same between the check and the later use. If the head first
        // declared 200 bytes and the copied one says 300, the library would read 100 bytes past
        // the vector, so the call is refused. A copied size smaller than the one first read is
        // harmless and passes.
        mBytes.assign(whole, whole + size);
        // The client may have changed the size field since it was read: the copy must hold what it declares.
        if (DeclaredSize(mBytes.data()) > size)
            MxThrowProtocolError();
    }
    // The pointer refers to memory owned by this object, so it is valid only while the object
    // lives. That is why the callers hold the copy in a named local until the library call has
    // returned.
    const ImageDescription* Get() const
    {
        return mBytes.empty() ? nullptr : reinterpret_cast<const ImageDescription*>(mBytes.data());
    }

private:
    // Used twice, on the client's head and then on the private copy, so both sizes are worked out
    // by the same rule. The caller must supply at least kHead readable bytes.
    static uint32_t DeclaredSize(const uint8_t* head)
    {
        // Filled in by ImageDescriptionSize and then dropped: only the size matters here, and the
        // bytes are copied in the order in which they came.
        bool bigEndian;
        return UQTUtils::ImageDescriptionSize(reinterpret_cast<const ImageDescription*>(head), bigEndian);
    }
    // Empty stands for "no description"; no separate flag is kept. The vector frees the bytes when
    // the copy goes out of scope, including when a library call throws.
    std::vector<uint8_t> mBytes;
};

}   // namespace

// Takes plain values only, so no client memory has to be copied first. The arguments go on in the
// same order and without range checks here; any limits on size, ratio or field values are left to
// the library.
QT64ImageDescriptionHandle CreateImageDescription(QT64OSType codecType, int width, int height, int rowBytes,
                                                  double pixelAspectRatio, unsigned char fieldCount,
                                                  unsigned char fieldOrdering)
{
    // The library's result is wrapped in the handle type that the method table names as the result
    // of this call.
    return QT64ImageDescriptionHandle(UQTUtils::CreateImageDescription(codecType, width, height, rowBytes,
                                                                       pixelAspectRatio, fieldCount, fieldOrdering));
}

// Shows the pattern that the other description readers follow: copy, then ask the library about
// the copy. A null client pointer is not rejected here; the library gets null and decides the
// answer.
double GetPixelAspectRatioFromImageDescriptionExtension(const CRawPointerArg& description)
{
    const CDescriptionCopy copy(description);
    return UQTUtils::GetPixelAspectRatioFromImageDescriptionExtension(copy.Get());
}

// The boolean result comes straight from the library, and info is written by nothing else here. If
// the copy throws, the library is never reached and info keeps what the caller put there.
bool GetNativeColorInfoFromImageDescriptionExtension(const CRawPointerArg& description,
                                                     QT64NCLCColorInfoImageDescriptionExtension& info)
{
    const CDescriptionCopy copy(description);
    return UQTUtils::GetNativeColorInfoFromImageDescriptionExtension(copy.Get(), info);
}

bool GetFieldInfoFromImageDescriptionExtension(const CRawPointerArg& description,
                                               QT64FieldInfoImageDescriptionExtension2& info)
{
    const CDescriptionCopy copy(description);
    return UQTUtils::GetFieldInfoFromImageDescriptionExtension(copy.Get(), info);
}

int GetRowBytesFromImageDescriptionExtension(const CRawPointerArg& description)
{
    const CDescriptionCopy copy(description);
    return UQTUtils::GetRowBytesFromImageDescriptionExtension(copy.Get());
}

// The UQTUtils qualifier matters: without it the name would find this same function and the call
// would recurse without end. The same holds for the other one-line forwarders that share a name
// with their target.
unsigned RGBToYUV422(unsigned rgb) { return UQTUtils::RGBToYUV422(rgb); }

unsigned YUV422ToRGB(unsigned yuv) { return UQTUtils::YUV422ToRGB(yuv); }

// The form that clients reach; the method table selects it with a cast because a plain-pointer
// overload has the same name. The result is the library's integer, unchanged, and nalLengthSize is
// a second output filled by the library.
int GetAVCVideoConfiguration(const CRawPointerArg& description, MxAtom& atom, int capacity, bool annexB,
                             int& nalLengthSize)
{
    // Copied before the atom is touched, so a description refused for its size leaves the caller's
    // atom as it was.
    const CDescriptionCopy copy(description);
    // The same capacity goes to the preparation and to the library, so the buffer and the limit on
    // writing to it cannot disagree. Change one and the other must follow.
    uint8_t* buffer = PrepareAtomBuffer(atom, capacity);
    // Not a recursive call: an ImageDescription pointer and a byte buffer match the plain-pointer
    // overload further down.
    return GetAVCVideoConfiguration(copy.Get(), buffer, capacity, annexB, nalLengthSize);
}

int GetMPEG4VideoConfiguration(const CRawPointerArg& description, MxAtom& atom, int capacity)
{
    const CDescriptionCopy copy(description);
    uint8_t* buffer = PrepareAtomBuffer(atom, capacity);
    return GetMPEG4VideoConfiguration(copy.Get(), buffer, capacity);
}

// Needs no private description copy, because the header arrives as a typed reference and not as a
// raw pointer argument.
int GetMPEG4VideoConfigurationFromBitMapInfo(const QT64BitMapInfoHeader& header, int length, MxAtom& atom, int capacity)
{
    uint8_t* buffer = PrepareAtomBuffer(atom, capacity);
    // The header is viewed as bytes, and only sizeof header of them exist behind the reference.
    // The length is therefore capped: a length of sizeof header + 16 is passed as sizeof header,
    // while a length of 1 stays 1. The cast to int is needed because std::min takes two values of
    // one type.
    return GetMPEG4VideoConfigurationFromBitMapInfo(reinterpret_cast<const uint8_t*>(&header),
                                                    std::min(length, int(sizeof header)), buffer, capacity);
}

int GetMPEG4VideoObjectType(const CRawPointerArg& description)
{
    const CDescriptionCopy copy(description);
    return UQTUtils::GetMPEG4VideoObjectType(copy.Get());
}

// Follows the same order as the AVC form: copy, prepare, extract. The muxInfo reference passes
// through both overloads, so the library writes directly into the caller's structure.
int GetWMVVideoConfiguration(const CRawPointerArg& description, MxAtom& atom, int capacity, bool addSequenceHeader,
                             ASFStreamMuxInfo& muxInfo)
{
    const CDescriptionCopy copy(description);
    uint8_t* buffer = PrepareAtomBuffer(atom, capacity);
    return GetWMVVideoConfiguration(copy.Get(), buffer, capacity, addSequenceHeader, muxInfo);
}

TCFString GetCodecName(QT64OSType componentType, QT64OSType componentSubType, QT64OSType componentManufacturer)
{
    return UQTUtils::GetCodecName(componentType, componentSubType, componentManufacturer);
}

TCFString GetVideoCodecName(QT64OSType codecType) { return UQTUtils::GetVideoCodecName(codecType); }

// The plain-pointer form for callers that already hold a description and a buffer. It makes no
// copy and no checks of its own, so the description must stay unchanged during the call and the
// buffer must have room for capacity bytes.
int GetAVCVideoConfiguration(const ImageDescription* description, uint8_t* buffer, int capacity, bool annexB,
                             int& nalLengthSize)
{
    return UQTUtils::GetAVCVideoConfiguration(description, buffer, capacity, annexB, nalLengthSize);
}

int GetMPEG4VideoConfiguration(const ImageDescription* description, uint8_t* buffer, int capacity)
{
    return UQTUtils::GetMPEG4VideoConfiguration(description, buffer, capacity);
}

// Here length is taken as given, unlike in the atom form, which caps it. The caller must make sure
// that length bytes are readable at bitmapInfo.
int GetMPEG4VideoConfigurationFromBitMapInfo(const uint8_t* bitmapInfo, int length, uint8_t* buffer, int capacity)
{
    return UQTUtils::GetMPEG4VideoConfigurationFromBitMapInfo(bitmapInfo, length, buffer, capacity);
}

int GetWMVVideoConfiguration(const ImageDescription* description, uint8_t* buffer, int capacity, bool addSequenceHeader,
                             ASFStreamMuxInfo& muxInfo)
{
    return UQTUtils::GetWMVVideoConfiguration(description, buffer, capacity, addSequenceHeader, muxInfo);
}

// Answers only through its four reference parameters; there is no status, so a caller cannot learn
// from the return whether the settings held a size.
void GetVideoSizeAtomInfo(QT64AtomContainer settings, int& width, int& height, QT64OSType& scalingMode, int& mask)
{
    UQTUtils::GetVideoSizeAtomInfo(settings.Get(), width, height, scalingMode, mask);
}

QT64OSStatus SetVideoSizeAtomData(QT64AtomContainer settings, int width, int height, QT64OSType scalingMode)
{
    return UQTUtils::SetVideoSizeAtomData(settings.Get(), width, height, scalingMode);
}

// The input is count pairs of unsigned values, 8 bytes a pair. A count of 3 resolves 24 bytes,
// makes room for 6 values and copies all 24. When there is nothing to copy, the library receives a
// null pointer together with the count as the client sent it.
QT64AtomContainer CreateH264CompressorSettings(const CRawPointerArg& pairs, int count)
{
    // Copied out of the shared memory once: aligned, and unchanged by the client while the container grows.
    std::vector<unsigned> values;
    // Keeps zero and negative counts away from the size arithmetic. Converted to uint64_t, -1
    // would become 18446744073709551615 and turn into a huge request.
    if (count > 0) {
        // Widened before the multiplication, because 8 * count can exceed an int: 300000000 pairs
        // need 2400000000 bytes, above the limit of 2147483647.
        const void* from = pairs.Resolve(8 * uint64_t(count));
        if (from) {
            // Sized before the copy, since memcpy writes through data() and does not make the
            // vector grow. Two values per pair match the 8 bytes per pair copied below.
            values.resize(2 * size_t(count));
            std::memcpy(values.data(), from, 8 * size_t(count));
        }
    }
    // An empty vector is turned into an explicit null, as data() on an empty vector may return
    // either null or some other pointer that must not be read. The vector lives until the library
    // returns, so the library may read the pairs throughout the call.
    return UQTUtils::CreateH264CompressorSettings(values.empty() ? nullptr : values.data(), count);
}

QT64OSType GetIntermediatePreset(QT64AtomContainer settings) { return UQTUtils::GetIntermediatePreset(settings.Get()); }

QT64OSType GetPreferredMPEG2CodecType() { return UQTUtils::GetPreferredMPEG2CodecType(); }

int GetM4VBitrateForDimensions(QT64OSType codecType, int width, int height)
{
    return UQTUtils::GetM4VBitrateForDimensions(codecType, width, height);
}

// Takes bit depth, channels and sample rate in that order, the reverse of AdjustCodecSettings
// below. The types convert silently, so swapped arguments would still compile.
void GetLosslessCookie(QT64LosslessCookie& cookie, short bitDepth, short channels, int sampleRate)
{
    UQTUtils::GetLosslessCookie(cookie, bitDepth, channels, sampleRate);
}

// Here the sample rate comes first and the bit depth last. The library gets what Get returns for
// the handle, and its status goes back to the client unchanged.
QT64OSStatus AdjustCodecSettings(QT64Handle settings, int sampleRate, int channels, int bitDepth)
{
    return UQTUtils::AdjustCodecSettings(settings.Get(), sampleRate, channels, bitDepth);
}

}   // namespace UQTUtils64
