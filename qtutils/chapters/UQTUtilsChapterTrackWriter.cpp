/*
 * Builds a caption or chapter track as a tree of atom objects and serialises it into one calloc'ed
 * block. Both public functions go through MakeTrack and differ only in the media type, which picks
 * the sample description and the track flags. The order matters: samples need a data reference and
 * a description, the edit needs the media's duration, and the size is taken once the tree is
 * complete. A refusal or an exception gives null with a length of 0.
 */
#include "UQTUtilsChapterTrackWriter.h"

#include "foundation/CAutoHandle.h"
#include "qtutils/atoms/CMovieAtom.h"

#include <CarbonCore/MacMemory.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The captions' 16-byte description, fixed fields in host order.
Handle CaptionDescription()
{
    Handle h = NewHandleClear(16);
    if (h == nullptr)
        return nullptr;
    // The size stands at byte 0, the format at 4 and the data reference index at 14; the bytes
    // between stay zero from NewHandleClear.
    const UInt32 size = 16, format = FourCC("c608");
    const UInt16 index = 1;
    std::memcpy(*h, &size, 4);
    std::memcpy(*h + 4, &format, 4);
    std::memcpy(*h + 14, &index, 2);
    return h;
}

UInt8* MakeTrack(OSType mediaType, const std::vector<UQTUtils::SampleReference>& sampleRefs, int width, int height,
                 TimeScale movieTimeScale, TimeScale mediaTimeScale, SInt32 trackID, SInt32& atomLength)
{
    atomLength = 0;
    if (sampleRefs.empty() || movieTimeScale <= 0 || mediaTimeScale <= 0)
        return nullptr;
    try {
        CMovieAtom movie;
        movie.timeScale = movieTimeScale;
        // Track dimensions are 16.16 fixed point, so a width of 320 becomes 0x01400000.
        CTrackAtom track(&movie, trackID, Fixed(UInt32(width) << 16), Fixed(UInt32(height) << 16), 0);
        CMediaAtom* media = track.NewMedia(mediaType, mediaTimeScale, nullptr, 0);
        // An empty 'url ' reference names the file that holds the movie.
        if (media->AddDataRef(nullptr, nullptr, FourCC("url ")) != noErr)
            return nullptr;
        CAutoHandle description(
            mediaType == FourCC("clcp")
                ? CaptionDescription()
                : reinterpret_cast<Handle>(UQTUtils::CreateTextSampleDescription(FourCC("text"), width, height)));
        if (description.Get() == nullptr)
            return nullptr;
        if (media->AddSampleReferences64(description, long(sampleRefs.size()), sampleRefs.data(), nullptr) != noErr)
            return nullptr;
        // The edit is rounded up, not down: a last sample cut off by the edit is dropped by readers.
        const int64_t mediaDuration = media->GetDuration();
        // With 1001 media ticks at scale 30000 and a movie scale of 600, the exact value 20.02
        // becomes 21.
        const int64_t editDuration = (mediaDuration * movieTimeScale + mediaTimeScale - 1) / mediaTimeScale;
        if (editDuration > 0x7FFFFFFF)
            return nullptr;
        // The edit starts at media time 0 and plays at rate 1.0, which is 0x10000 in 16.16.
        const EditEntry edit{SInt32(editDuration), 0, 0x10000};
        if (track.edits->editList->InsertEdit(&edit, 0) != noErr)
            return nullptr;
        // The track's duration is read back from the edit list, so the two agree.
        track.duration = UInt32(track.edits->editList->GetTotalDuration());
        if (mediaType == FourCC("text"))
            track.versionFlags = 0xE;   // in movie, in preview, in poster; not enabled
        const UInt32 length = track.GetSize();
        if (length > 0x7FFFFFFF - 4096)
            return nullptr;
        auto* block = static_cast<UInt8*>(std::calloc(1, size_t(length) + 4096));
        if (block == nullptr)
            return nullptr;
        TQTAtomCursor cursor{block, SInt32(length), 0};
        track.Write(&cursor);
        // The writer's entries carry flags 0; this one is marked self-contained.
        const SInt32 dref = media->mediaInfo->dataInfo->dataRefs->position;
        // A 'dref' has 16 bytes before its first entry (header, version and flags, count), and the
        // entry's own flags follow 8 bytes of size and type.
        StoreBE32(block + dref + 16 + 8, 1);
        atomLength = SInt32(length);
        return block;
    } catch (...) {
        return nullptr;
    }
}

}   // namespace

namespace UQTUtils {

UInt8* MakeCaptionTrackAtomWithWriter(const std::vector<SampleReference>& sampleRefs, int width, int height,
                                      TimeScale movieTimeScale, TimeScale mediaTimeScale, SInt32 trackID,
                                      SInt32& atomLength)
{
    return MakeTrack(FourCC("clcp"), sampleRefs, width, height, movieTimeScale, mediaTimeScale, trackID, atomLength);
}

UInt8* MakeChapterTrackAtomWithWriter(const std::vector<SampleReference>& sampleRefs, int width, int height,
                                      TimeScale movieTimeScale, TimeScale mediaTimeScale, SInt32 trackID,
                                      SInt32& atomLength)
{
    return MakeTrack(FourCC("text"), sampleRefs, width, height, movieTimeScale, mediaTimeScale, trackID, atomLength);
}

}   // namespace UQTUtils
