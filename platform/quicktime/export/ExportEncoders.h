#pragma once
// The recompressors of our exporters: one per output track, made from a settings container's video or
// sound part, fed uncompressed samples (decoded by the source cursors or delivered by a client's
// procedures) and giving compressed samples with the output's sample description.

#include "ExporterFrame.h"

#include <memory>
#include <vector>

// Which kind of file the descriptions are for: QuickTime ('wave' › 'esds' in sound entries) or the ISO
// form of the MPEG-4 exporters (v0 sound entries, 'esds'/'dac3' directly in the entry).
enum class ExportForm { QuickTime, ISO };

// What the encoder is fed: the source track as far as it is known before the first sample.
struct ExportVideoInput {
    SInt32 width = 0, height = 0;   // pixels
    TimeScale scale = 0;            // the time scale of the times pushed
    Fixed frameRate = 0;            // frames per second, 0 when not known
};
struct ExportSoundInput {
    Float64 rate = 0;     // frames per second
    UInt32 channels = 0;
};

struct ExportEncodedSample {
    std::vector<UInt8> data;
    TimeValue64 decodeTime = 0;      // in Scale()
    TimeValue64 duration = 0;        // decode duration, in Scale()
    TimeValue64 displayOffset = 0;   // display time minus decode time
    bool sync = true;
    SInt32 frames = 1;               // sound: the PCM frames the packet stands for; video: 1
};

class CExportEncoder {
public:
    virtual ~CExportEncoder() = default;
    /// The uncompressed form the encoder takes best: an ImageDescription ('2vuy', or 'raw ' of depth 32) or
    /// a SoundDescription of PCM. A source cursor is asked for this form (MovieExportSetSampleDescription).
    virtual const std::vector<UInt8>& InputDescription() const = 0;
    /// The form the encoder takes with no conversion at all where a source can give it ('y420' for the
    /// session codecs fed at their output size), else InputDescription. A source asked for it that cannot
    /// give it delivers '2vuy'.
    virtual const std::vector<UInt8>& PreferredInputDescription() const { return InputDescription(); }
    /// One video frame ('y420' planes packed one after the other, '2vuy', or 'raw ' of depth 24 or 32), or
    /// `count` frames of interleaved PCM, described by `description` (any uncompressed kind the encoder
    /// converts from; a compressed one is paramErr), at `time` with `duration` per sample
    /// in the input's scale. Compressed samples that become ready are queued for Next.
    virtual OSErr Push(const std::vector<UInt8>& description, const UInt8* data, size_t size, SInt32 count,
                       TimeValue64 time, TimeValue64 duration) = 0;
    /// The end of the input: drains the encoder into the queue.
    virtual OSErr Finish() = 0;
    /// The next compressed sample in decode order; false when none is queued.
    virtual bool Next(ExportEncodedSample* sample) = 0;
    /// The media time scale of the output.
    virtual TimeScale Scale() const = 0;
    /// The output's sample description in the form asked for; complete once the first sample came out
    /// (some cookies need the encoder's first output).
    virtual const std::vector<UInt8>& Description() const = 0;
    /// The part of the output media that holds the source, in Scale(): it starts after the codec's delay
    /// (AAC priming) and lasts as long as the input did; the track's edit shows only that. Complete after
    /// Finish. False: the whole media.
    virtual bool SignalRange(TimeValue64* mediaStart, TimeValue64* duration) const
    {
        (void)mediaStart, (void)duration;
        return false;
    }
};

/// The encoder the video settings name. noErr with a null encoder when they name no codec (samples are
/// copied); paramErr when a value lies outside what the codec takes, checked before any encoder opens;
/// the codec's error when it cannot be opened.
OSErr ExportMakeVideoEncoder(const ExportVideoSettings& settings, const ExportVideoInput& input, ExportForm form,
                             std::unique_ptr<CExportEncoder>* encoder);
/// The same for the sound settings.
OSErr ExportMakeSoundEncoder(const ExportSoundSettings& settings, const ExportSoundInput& input, ExportForm form,
                             std::unique_ptr<CExportEncoder>* encoder);
