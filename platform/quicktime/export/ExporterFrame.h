#pragma once
// The frame every exporter of ours is built on: the settings container, the data sources with their
// procedures, the movie-property and progress procedures, the output through a data handler, and the
// dispatch of the selectors all exporters share. A concrete exporter supplies its traits and its two
// export paths.

#include "platform/quicktime/private/DataHandlers.h"
#include "platform/quicktime/private/MovieModel.h"

#include <QuickTime/ImageCompression.h>
#include <QuickTime/QuickTimeComponents.h>

#include <memory>
#include <vector>

// Progress messages and the operation code an export reports.
enum : SInt16 {
    kExportProgressOpen = 0,        // movieProgressOpen
    kExportProgressUpdate = 1,      // movieProgressUpdatePercent
    kExportProgressClose = 2,       // movieProgressClose
    kExportProgressOperation = 12,  // progressOpExportMovie
};

// What a data source was added with.
struct ExportSource {
    OSType trackType;
    TimeScale scale;
    SInt32 trackID;
    MovieExportGetPropertyProcPtr getProperty;
    MovieExportGetDataProcPtr getData;
    SRefCon refcon;
};

// The video settings of a settings container: root › 'vide' › 'sptl', 'tprl', 'drat', 'cdec'; root › 'isiz'.
struct ExportVideoSettings {
    bool present = false;
    alignas(4) SCSpatialSettings spatial{0, {}, 0, 0};   // packed: its codec word needs the alignment
    SCTemporalSettings temporal{0, 0, 0};
    SCDataRateSettings dataRate{0, 0, 0, 0};
    std::vector<UInt8> codecSettings;
    UInt32 sizeMask = 0;   // 1 width, 2 height, 4 scaling mode
    SInt32 width = 0, height = 0;
    OSType scaling = 0;
};
// The sound settings: 'ssct', 'ssrt', 'sscc', 'ssss', 'cdec' under root › 'soun' (or the root itself).
struct ExportSoundSettings {
    bool present = false;
    OSType format = 0;
    UnsignedFixed rate = 0;
    SInt16 channels = 0;
    SInt16 sampleSize = 0;
    std::vector<UInt8> codecSettings;
};

/// Reads the video and sound settings out of a container (a malformed one: invalidAtomContainerErr).
OSErr ExportParseSettings(QTAtomContainer c, ExportVideoSettings* video, ExportSoundSettings* sound);

// Calls a client's procedure; an exception it throws becomes a status, so nothing unwinds through the
// exporter.
OSErr ExportCallGetProperty(MovieExportGetPropertyProcPtr proc, SRefCon refcon, SInt32 trackID, OSType type,
                            void* value);
OSErr ExportCallGetData(MovieExportGetDataProcPtr proc, SRefCon refcon, MovieExportGetDataParams* params);

// The progress procedure of one export: open, updates about once per percent or per second of media
// (whichever is rarer), close. A non-zero answer is the export's result.
class CExportProgress {
public:
    CExportProgress(MovieProgressProcPtr proc, SRefCon refcon, Movie movie) : mProc(proc), mRefcon(refcon), mMovie(movie) {}
    OSErr Open();
    /// fraction in [0, 1]; mediaSeconds how far the export has got in the source.
    OSErr Update(double fraction, double mediaSeconds);
    OSErr Close();

private:
    OSErr Call(SInt16 message, Fixed percent);
    MovieProgressProcPtr mProc;
    SRefCon mRefcon;
    Movie mMovie;
    bool mOpen = false;
    Fixed mLast = 0;
    double mLastSeconds = 0;
};

// The output of an export: a data handler found for the target's type, the file created with its
// contents deleted, opened for writing; S0 is its size then. Positions are relative to S0 and writes go
// forward only; one backward write (a patch) is allowed at the end.
class CExportOutput {
public:
    OSErr Open(const MediaDataRef& target, OSType creator, OSType fileType = 0);
    OSErr Write(SInt64 position, const void* data, SInt32 size);   // position >= the end so far
    OSErr Patch(SInt64 position, const void* data, SInt32 size);   // once
    OSErr Close();
    SInt64 End() const { return mEnd; }
    SInt64 Base() const { return mBase; }

private:
    CDataHandlerWriter mWriter;
    SInt64 mBase = 0;
    SInt64 mEnd = 0;
    bool mPatched = false;
};

struct ExporterTraits {
    OSType subType;
    OSType manufacturer;
    UInt32 flags;
    SInt32 version;
    OSType fileType;
    OSType creator;
    OSType extension;        // the file-name extension as a four-character code, padded with spaces
    OSType sourceMediaType;  // 0: any
    const char* name;
    const char* shortTypeString;
};

enum : UInt32 {
    movieExportMustGetSourceMediaType = 0x80000,
};

class CExporter {
public:
    explicit CExporter(ComponentInstance self) : mSelf(self) {}
    virtual ~CExporter() = default;
    CExporter(const CExporter&) = delete;
    CExporter& operator=(const CExporter&) = delete;

    typedef CExporter* (*Factory)(ComponentInstance self);
    /// The entry point body shared by our exporters.
    static ComponentResult Dispatch(ComponentParameters* cp, Handle storage, Factory make);
    /// Registers an exporter of these traits with an entry that dispatches through Dispatch.
    static Component Register(const ExporterTraits& traits, ComponentRoutineUPP entry);

    virtual const ExporterTraits& Traits() const = 0;
    virtual ComponentResult ToDataRef(const MediaDataRef& target, Movie movie, Track onlyThisTrack, TimeValue start,
                                      TimeValue duration) = 0;
    virtual ComponentResult FromProcedures(const MediaDataRef& target) = 0;
    virtual ComponentResult Validate(Movie movie, Track onlyThisTrack, Boolean* valid);
    /// Selectors beyond the shared ones; badComponentSelector when not served.
    virtual ComponentResult Other(ComponentParameters* cp);
    virtual bool CanDoOther(SInt16 selector) const;
    /// The container GetSettings gives before any was set.
    virtual OSErr DefaultSettings(QTAtomContainer* out) const;

    ComponentResult ToFile(const FSSpec* spec, Movie movie, Track onlyThisTrack, TimeValue start, TimeValue duration);
    ComponentResult AddDataSource(OSType trackType, TimeScale scale, SInt32* trackID,
                                  MovieExportGetPropertyProcPtr getProperty, MovieExportGetDataProcPtr getData,
                                  SRefCon refcon);
    ComponentResult GetSettings(QTAtomContainer* out);
    ComponentResult SetSettings(QTAtomContainer settings);

protected:
    ComponentInstance mSelf;
    std::vector<ExportSource> mSources;
    MovieExportGetPropertyProcPtr mMovieProperty = nullptr;
    SRefCon mMoviePropertyRefcon = nullptr;
    MovieProgressProcPtr mProgress = nullptr;
    SRefCon mProgressRefcon = nullptr;
    std::vector<UInt8> mSettings;   // the container as it was given (empty: the defaults)
    ExportVideoSettings mVideo;
    ExportSoundSettings mSound;
    SampleDescriptionHandle mSampleDescription = nullptr;   // set by MovieExportSetSampleDescription
    OSType mSampleDescriptionType = 0;

private:
    ComponentResult SetSampleDescription(SampleDescriptionHandle desc, OSType mediaType);
    friend struct ExporterCalls;

public:
    void DisposeSampleDescription();
};

/// A container of our default settings: root › 'vide' › 'sptl', 'tprl', 'drat' and root › 'soun' ›
/// 'ssct', 'ssrt', 'sscc', 'ssss'.
OSErr ExportDefaultSettings(QTAtomContainer* out);
