/*
 * Turns calls made with remote types into calls on the local implementations. Most functions
 * unwrap a handle or convert a value and pass the result straight back, and the component getters
 * return what the matching registration routine answers. The work done here is on raw pointer
 * arguments: they are resolved for a stated byte count before anything is read, and a failed
 * resolve ends in a protocol error. The movie finisher gets a private copy of its atom, not the
 * resolved memory.
 */
#include "components/shims64/UQTShims64.h"

#include "components/shims64/UQTShims.h"
#include "components/shims64/UQTShims64Hooks.h"

#include "components/datahandlers/MPVDataHandler.h"
#include "components/datahandlers/MovieExportDataHandler.h"
#include "components/datahandlers/MovieExportOverride.h"
#include "components/datahandlers/PatternDataHandler.h"
#include "components/datahandlers/TSDataHandler.h"
#include "components/dhoverride/DHOverride.h"
#include "components/rawaudio/AudioStreamDataHandler.h"

#include "parsers/asf/WMSettings.h"
#include "parsers/dv/DVFrameInfo.h"

#include "qtutils/images/UQTUtilsCompression.h"
#include "qtutils/images/UQTUtilsGWorld.h"
#include "qtutils/support/AVSourceInfo.h"

#include "rpc/MxErrors.h"

#include <ByteOrder.h>

#include <cstring>
#include <vector>

namespace UQTShims64 {

namespace {

// The finisher's bounds for a 'meta' atom; an atom outside them is refused there with -50.
constexpr uint32_t kMinMetaSize = 64;
// 256 MiB, inclusive; it also caps the copy that AddMovieConverterTracksAndMetaData makes.
constexpr uint32_t kMaxMetaSize = 0x10000000;

}   // namespace

int32_t GetVideoCompressorDataRate(QT64OSType codec, int width, int height, int depth, QT64CodecQ quality,
                                   double frameRate)
{
    return UQTUtils::GetVideoCompressorDataRate(codec, width, height, depth, quality, frameRate);
}

QT64GWorldPtr CreateGWorld(const QT64Rect& bounds, unsigned depth)
{
    return UQTUtils::CreateGWorld(bounds, int(depth));
}

QT64OSType GetDVCodecType(QT64OSType codecType, bool ntsc) { return UQTShims::GetDVCodecType(codecType, ntsc); }

int32_t GetWMVideoDimensions(QT64AtomContainer settings, int& width, int& height)
{
    return UQTShims::GetWMVideoDimensions(settings.Get(), width, height);
}

int32_t ConfigureWMSettings(QT64AtomContainer settings, const QT64SourceInfo& source)
{
    // The record travels as plain bytes, so its size must equal the local struct's or the copy
    // below would read or fill the wrong amount. Copying into a real AVSourceInfo also gives it
    // proper alignment.
    static_assert(sizeof source.bytes == sizeof(AVSourceInfo));
    AVSourceInfo info;
    std::memcpy(&info, source.bytes, sizeof info);
    return UQTShims::ConfigureWMSettings(settings.Get(), info);
}

QT64AtomContainer GetWMVideoSettings(QT64AtomContainer settings)
{
    return UQTShims::GetWMVideoSettings(settings.Get());
}

QT64AtomContainer GetWMAudioSettings(QT64AtomContainer settings)
{
    return UQTShims::GetWMAudioSettings(settings.Get());
}

// Each routine decides its own retry or first-answer rule and is once-guarded where it lives.
QT64Component GetDHOverrideDataHandler() { return DHOverride::Register(); }
QT64Component GetMovieExportOverrideExporter() { return MovieExportOverride::Register(); }
QT64Component GetDivXExportOverrideExporter() { return UQTShims64Hooks::RegisterDivXExportOverride(); }
QT64Component GetPatternDataHandler() { return PatternDataHandler::Register(); }
QT64Component GetTSDataHandler() { return TSDataHandler::Register(); }
QT64Component GetMPVDataHandler() { return MPVDataHandler::Register(); }
QT64Component GetMovieExportDataHandler() { return MovieExportDataHandler::Register(); }
QT64Component GetAC3DataHandler() { return AC3DataHandler::Register(); }
QT64Component GetDTSDataHandler() { return DTSDataHandler::Register(); }

int32_t NewAliasMinimal(QT64Handle& alias, const TFSSpec& file)
{
    AliasHandle made = nullptr;
    // Cleared before the call, so the value sent in does not survive even when a missing file
    // makes the call throw.
    alias = QT64Handle();
    const OSStatus status = UQTShims::NewAliasMinimal(made, file);
    alias = QT64Handle(reinterpret_cast<Handle>(made));
    return status;
}

int32_t AddResourceToFile(const TFSSpec& file, QT64Handle data, QT64OSType type, short id, bool createFork)
{
    return UQTShims::AddResourceToFile(file, data.Get(), type, id, createFork);
}

int32_t AddMovieConverterTracksAndMetaData(const TFSSpec& file, int reserve, bool inFront,
                                           const TCFString& chapterPrefix, const TCFString& firstChapterName,
                                           const std::vector<ClosedCaptionSample>& captions,
                                           const std::vector<ChapterMarkersSample>& chapters, CRawPointerArg meta)
{
    // Stays empty for a null meta, which becomes the null pointer that means no atom. Otherwise it
    // must outlive the finisher's call below, which is given a pointer into it.
    std::vector<uint8_t> copy;
    if (!meta.IsNull()) {
        const auto* head = static_cast<const uint8_t*>(meta.Resolve(8));
        if (!head)
            MxThrowProtocolError();
        const uint32_t size = LoadBE32(head);
        // A declared size of 200 leads to a second resolve of 200 bytes, since the first vouched
        // for only 8. A size of 20 is never resolved further.
        if (size >= kMinMetaSize && size <= kMaxMetaSize) {
            const auto* atom = static_cast<const uint8_t*>(meta.Resolve(size));
            if (!atom)
                MxThrowProtocolError();
            copy.assign(atom, atom + size);
        } else {
            // The header alone is enough here: the finisher refuses the atom by its size, so the
            // caller gets that error and not a protocol error.
            copy.assign(head, head + 8);
        }
        // Taken once: a header the peer rewrites meanwhile cannot lead the finisher past what was resolved.
        if (LoadBE32(copy.data()) != size)
            MxThrowProtocolError();
    }
    return UQTShims::AddMovieConverterTracksAndMetaData(
        file, reserve, inFront, chapterPrefix, firstChapterName, captions, chapters,
        copy.empty() ? nullptr : reinterpret_cast<const QT64AtomHeader*>(copy.data()));
}

int32_t SavePreview(const TFSSpec& file, int previewWidth, int previewHeight, int frameWidth, int frameHeight,
                    QT64ImageDescriptionHandle description, CRawPointerArg data, int count)
{
    const void* bytes = nullptr;
    if (!data.IsNull()) {
        // Checked before the conversion to unsigned, where -1 would become 18446744073709551615.
        // Null data skips this check and goes on as a null pointer, which the implementation
        // answers with -43.
        if (count < 0)
            MxThrowProtocolError();
        bytes = data.Resolve(uint64_t(count));
    }
    return UQTShims::SavePreview(file, previewWidth, previewHeight, frameWidth, frameHeight, description.Get(), bytes,
                                 count);
}

}   // namespace UQTShims64
