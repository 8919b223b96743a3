#pragma once
// The client's side of the utility interface's movie opening and inspection methods as the test parent
// calls them in a Kinoport child. The basic movie information travels as its 292 bytes.

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "rpc/MxModule.h"

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <cstdint>
#include <memory>
#include <vector>

using CHostBasicMovieInfo = TRecordBytes<FourCC("qBMI"), 292>;

class CHostUQTUtils64Inspection {
public:
    /// Stubs bound to the child's module (they bind on first use).
    explicit CHostUQTUtils64Inspection(MxModule* child);
    ~CHostUQTUtils64Inspection();

    // A failed call throws LException. References are the child's values.
    int32_t NewMovieExtended(const TFSSpec& file, short flags, uint64_t& movie);
    int32_t GetBasicMovieInfo(uint64_t movie, CHostBasicMovieInfo& info, bool videoRequired);
    double GetDefaultDimensions(const CHostBasicMovieInfo& info, double wantedAspect, int maxWidth, int maxHeight,
                                int& width, int& height);
    double GetMovieTimeCodeReference(uint64_t movie);
    int32_t SetMovieCleanApertureMode(uint64_t movie, uint32_t& previousMode);
    void DisableNonAudioTracks(uint64_t movie);
    uint64_t GetFirstEnabledSoundTrack(uint64_t movie);
    int32_t GetTrackSourceFile(uint64_t track, TFSSpec& file);
    int32_t GetMovieSourceFile(uint64_t movie, int characteristic, TFSSpec& file);
    bool MovieHasRotation(uint64_t movie);
    uint64_t GetIndMediaSampleDescription(uint64_t media, int index);
    int32_t GetMediaFrameRate(uint64_t media);
    int32_t GetMovieFrameRate(uint64_t movie);
    void GetMovieNormalSize(uint64_t movie, int& width, int& height);
    int GetMovieDataRate(uint64_t movie);
    double GetFrameDuration90000(double framesPerSecond);
    int GetDefaultLanguageCode();
    int GetLanguageCodes(std::vector<int>& codes);
    TCFString GetLanguageStringFromISO639Code(int code);
    TCFString GetMediaName(uint32_t mediaType);

private:
    struct Stubs;
    std::unique_ptr<Stubs> mStubs;
};
