#pragma once
// The sample loop every exporter of ours writes with: data sources (a client's procedures or the movie
// exporter's cursors) pulled furthest-behind first, each track's samples copied or fed to its encoder,
// written interleaved into one 'mdat' through the output data handler, then the 'moov' in QuickTime or
// ISO form.

#include "ExportEncoders.h"

#include <functional>
#include <memory>
#include <vector>

// A source as far as it is known before its samples are written: its properties, and the description
// (host order) and flags of its first delivered sample.
struct ExportTrackInfo {
    ExportSource source;
    TimeValue64 duration = 0;    // in the source's scale
    Fixed width = 0, height = 0;
    UnsignedFixed rate = 0;      // sound, from the properties (0: not told)
    OSType format = 0;
    SInt16 channels = 0, sampleSize = 0;
    std::vector<UInt8> firstDescription;   // empty: the source delivered nothing
    TimeValue firstDuration = 0;           // the first sample's duration, in the source's scale
};

struct ExportWriterOptions {
    ExportForm form = ExportForm::QuickTime;
    OSType creator = 0;
    OSType fileType = 0;   // the output's Finder type (0: the data handler's default)
    // The 'ftyp' of the ISO form (the QuickTime form always writes 'qt  ').
    OSType majorBrand = 0;
    std::vector<OSType> compatibleBrands;
    // Chooses each track's encoder once every source's first sample is in, before the output is
    // created; a null encoder copies the samples. Its status ends the export.
    std::function<OSErr(const std::vector<ExportTrackInfo>& tracks, size_t index, std::unique_ptr<CExportEncoder>* encoder)>
        chooseEncoder;
    // The display offset of a copied sample delivered at `time` (in its source's scale); false: none. The
    // procedures carry no display offsets, so a writer that knows the source's gives them here.
    std::function<bool(size_t index, TimeValue64 time, SInt32* offset)> displayOffset;
    // What a copied source shows: from `start` for `duration` (its scale, counted from the decode time of
    // its first delivered sample), `lead` after the export's start (its scale: a track that starts late);
    // false: the samples' display span from the time its first sample was delivered at. A range that
    // starts after a sync sample, or a source's priming edit, is known only to a writer that knows the
    // source.
    std::function<bool(size_t index, TimeValue64* start, TimeValue64* duration, TimeValue64* lead)> presentation;
};

/// Writes the sources into a new movie file at the target. Each track starts where its source's first
/// sample was delivered (an empty edit ahead of a late start, the movie's time scale made fine enough to
/// place it to the sample), and a gap in the times a source delivers stays a gap. The QuickTime form: 'ftyp' 'qt  ', an 'mdat'
/// with a 16-byte header whose 64-bit size is patched at the end, then the 'moov'. The ISO form: an 'ftyp'
/// of the options' brands sized so that the 'mdat' starts at 32 or at 40 or more, 'wide', an 8-byte 'mdat'
/// header whose 32-bit size is patched at the end (past 4 GiB the two become one 16-byte header), then the
/// 'moov'. Every other write moves forward.
OSErr ExportWriteFromSources(const MediaDataRef& target, const std::vector<ExportSource>& sources,
                             const ExportWriterOptions& options, CExportProgress& progress);

/// The 'ftyp' atom of the ISO form: major brand, minor version 0, the compatible brands, padded with zero
/// brands so that 'ftyp' + 8-byte 'wide' end at 32 or at 40 or more.
std::vector<UInt8> ExportISOFileType(OSType majorBrand, const std::vector<OSType>& compatibleBrands);

/// Encoders for codecs that the library does not make itself (or stand-ins for ones it does): tried first
/// when the settings name the codec type. Test programs register theirs here; null removes one.
typedef OSErr (*ExportVideoEncoderMaker)(const ExportVideoSettings& settings, const ExportVideoInput& input,
                                         ExportForm form, std::unique_ptr<CExportEncoder>* encoder);
typedef OSErr (*ExportSoundEncoderMaker)(const ExportSoundSettings& settings, const ExportSoundInput& input,
                                         ExportForm form, std::unique_ptr<CExportEncoder>* encoder);
void ExportRegisterVideoEncoder(OSType codecType, ExportVideoEncoderMaker maker);
void ExportRegisterSoundEncoder(OSType format, ExportSoundEncoderMaker maker);

/// The registered maker for the codec the settings name, else ExportMakeVideoEncoder /
/// ExportMakeSoundEncoder.
OSErr ExportMakeVideoEncoderFor(const ExportVideoSettings& settings, const ExportVideoInput& input, ExportForm form,
                                std::unique_ptr<CExportEncoder>* encoder);
OSErr ExportMakeSoundEncoderFor(const ExportSoundSettings& settings, const ExportSoundInput& input, ExportForm form,
                                std::unique_ptr<CExportEncoder>* encoder);

/// The input an encoder is made for, from what the writer knows of a source.
ExportVideoInput ExportVideoInputOf(const ExportTrackInfo& info);
ExportSoundInput ExportSoundInputOf(const ExportTrackInfo& info);
