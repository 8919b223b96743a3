#pragma once
// The client's side of the shim interface as the test parent calls it in a Kinoport child: one stub per
// key, bound to the child's module. References are opaque 64-bit values; the frame and the 'meta' atom
// travel as the raw-pointer elements MarshalRawPointer makes (or any other element a test builds).

#include "rpc/host/CHostDivXUtils64.h"
#include "rpc/host/CHostQT64.h"

#include "qtutils/chapters/ChapterSamples.h"

#include "rpc/MxMethod.h"
#include "rpc/MxModule.h"

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <cstdint>
#include <memory>
#include <vector>

class CHostUQTShims64 {
public:
    explicit CHostUQTShims64(MxModule* child);
    ~CHostUQTShims64();

    // A failed call throws LException.
    int32_t GetVideoCompressorDataRate(uint32_t codec, int width, int height, int depth, uint32_t quality,
                                       double frameRate);
    uint64_t CreateGWorld(const CHostQT64Box& bounds, unsigned depth);
    uint32_t GetDVCodecType(uint32_t codecType, bool ntsc);
    int32_t GetWMVideoDimensions(uint64_t settings, int& width, int& height);
    int32_t ConfigureWMSettings(uint64_t settings, const CHostSourceInfo& source);
    uint64_t GetWMVideoSettings(uint64_t settings);
    uint64_t GetWMAudioSettings(uint64_t settings);

    uint64_t GetDHOverrideDataHandler();
    uint64_t GetMovieExportOverrideExporter();
    uint64_t GetDivXExportOverrideExporter();
    uint64_t GetPatternDataHandler();
    uint64_t GetTSDataHandler();
    uint64_t GetMPVDataHandler();
    uint64_t GetMovieExportDataHandler();
    uint64_t GetAC3DataHandler();
    uint64_t GetDTSDataHandler();

    /// alias is sent as it is and comes back with the new alias (0 on failure).
    int32_t NewAliasMinimal(uint64_t& alias, const TFSSpec& file);
    int32_t AddResourceToFile(const TFSSpec& file, uint64_t data, uint32_t type, int16_t id, bool createFork);
    int32_t AddMovieConverterTracksAndMetaData(const TFSSpec& file, int reserve, bool inFront,
                                               const TCFString& chapterPrefix, const TCFString& firstChapterName,
                                               const std::vector<ClosedCaptionSample>& captions,
                                               const std::vector<ChapterMarkersSample>& chapters,
                                               const MxElement& meta);
    int32_t SavePreview(const TFSSpec& file, int previewWidth, int previewHeight, int frameWidth, int frameHeight,
                        uint64_t description, const MxElement& data, int count);

private:
    struct Stubs;
    std::unique_ptr<Stubs> mStubs;
};
