#pragma once
// A recording movie exporter: it records every call it receives, gets every source's samples the way our
// exporters do (a movie through the QuickTime movie exporter's selector 256, procedures as they were
// added), and writes what it received with a small header to the target data reference ('hndl' or
// 'alis'). It can be registered under 'spit'/'tstx' or under another maker's description with a chosen
// version, settings container and CanDo answers, to stand in for that maker's exporter. For test
// programs only.

#include <QuickTime/QuickTimeComponents.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

struct RecordedExportCall {
    SInt16 selector;
    std::vector<intptr_t> arguments;   // in call order
};

// What one get-data call delivered.
struct RecordedExportSample {
    SInt32 trackID;
    OSType trackType;
    TimeValue time;
    SInt32 count;
    TimeValue durationPerSample;
    SInt32 flags;
    OSType descType;
    std::vector<UInt8> bytes;
};

struct RecordingExporterOptions {
    ComponentDescription description{MovieExportType, FourCC("tstx"), FourCC("test"), 0, 0};
    std::string name = "Recording Exporter";
    SInt32 version = 0x00010000;
    std::vector<UInt8> settings;              // the container its settings start as (empty: a new one)
    std::map<SInt16, ComponentResult> canDo;  // CanDo answers that differ from "served"
    // A format set on the movie exporter before asking it for a source, per track type ('vide', 'soun').
    std::map<OSType, std::vector<UInt8>> sampleDescriptions;
};

/// The stand-in for the DivX exporter of another maker, which is not provided here: 'spit'/'VfW '/'DARC'
/// with flags 0x80000 (found under that mask), version 0x06800000, and CanDo for export from procedures
/// answered 0, so that the system's override installs itself in front of it.
inline RecordingExporterOptions DivXExporterOptions()
{
    RecordingExporterOptions o;
    o.description = {MovieExportType, FourCC("VfW "), FourCC("DARC"), 0x80000, 0};
    o.name = "DivX";
    o.version = 0x06800000;
    o.canDo[kMovieExportFromProceduresToDataRefSelect] = 0;
    return o;
}

// The header of the output: 'RECX', the sample count, then per sample {track ID, track type, time,
// size} as big-endian words, then the samples' bytes back to back.
inline constexpr OSType kRecordingExportTag = FourCC("RECX");

class TRecordingExporter {
public:
    explicit TRecordingExporter(RecordingExporterOptions options = {});
    /// Unregisters it (instances still open are closed first).
    ~TRecordingExporter();
    TRecordingExporter(const TRecordingExporter&) = delete;
    TRecordingExporter& operator=(const TRecordingExporter&) = delete;

    ::Component Component() const { return mComponent; }
    std::vector<RecordedExportCall> Calls() const;
    std::vector<RecordedExportCall> CallsOf(SInt16 selector) const;
    /// The samples the last export received, in arrival order.
    std::vector<RecordedExportSample> Samples() const;
    /// The status the last export's pull of each source ended with (per track type), eofErr or 0 normally.
    std::map<OSType, OSErr> PullResults() const;

private:
    static ComponentResult Entry(ComponentParameters* cp, Handle storage);
    friend struct RecordingExporterInstance;

    RecordingExporterOptions mOptions;
    ::Component mComponent = nullptr;
    mutable std::mutex mLock;
    std::vector<RecordedExportCall> mCalls;
    std::vector<RecordedExportSample> mSamples;
    std::map<OSType, OSErr> mPulls;
    std::vector<ComponentInstance> mOpen;
};
