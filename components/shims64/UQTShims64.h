#pragma once
// Adapters of the client's shim interface: each takes the remote types as the message entry decodes them
// and calls the implementation. The getters hand out the system's components; the others forward to the
// stream parsers, the utility library and the file operations of this folder.

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "qt64/QT64Types.h"

#include "sharedpool/CRawPointerArg.h"

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <cstdint>
#include <span>
#include <vector>

/// The client's export source description as it travels ('qAsi', 136 bytes); this interface reads none
/// of its fields and hands it on whole.
using QT64SourceInfo = TRecordBytes<FourCC("qAsi"), 136>;
using QT64CodecQ = uint32_t;

namespace UQTShims64 {

int32_t GetVideoCompressorDataRate(QT64OSType codec, int width, int height, int depth, QT64CodecQ quality,
                                   double frameRate);
QT64GWorldPtr CreateGWorld(const QT64Rect& bounds, unsigned depth);
QT64OSType GetDVCodecType(QT64OSType codecType, bool ntsc);
int32_t GetWMVideoDimensions(QT64AtomContainer settings, int& width, int& height);
int32_t ConfigureWMSettings(QT64AtomContainer settings, const QT64SourceInfo& source);
QT64AtomContainer GetWMVideoSettings(QT64AtomContainer settings);
QT64AtomContainer GetWMAudioSettings(QT64AtomContainer settings);

// The component getters: the registered component, or 0 when it is not available.
QT64Component GetDHOverrideDataHandler();
QT64Component GetMovieExportOverrideExporter();
QT64Component GetDivXExportOverrideExporter();
QT64Component GetPatternDataHandler();
QT64Component GetTSDataHandler();
QT64Component GetMPVDataHandler();
QT64Component GetMovieExportDataHandler();
QT64Component GetAC3DataHandler();
QT64Component GetDTSDataHandler();

/// The handle value sent in is not used: the reply carries the new alias or 0.
int32_t NewAliasMinimal(QT64Handle& alias, const TFSSpec& file);
int32_t AddResourceToFile(const TFSSpec& file, QT64Handle data, QT64OSType type, short id, bool createFork);
/// The 'meta' atom is resolved for its 8-byte header, then for the size it declares when the finisher
/// would take that size; bytes past their chunk or region are the protocol error.
int32_t AddMovieConverterTracksAndMetaData(const TFSSpec& file, int reserve, bool inFront,
                                           const TCFString& chapterPrefix, const TCFString& firstChapterName,
                                           const std::vector<ClosedCaptionSample>& captions,
                                           const std::vector<ChapterMarkersSample>& chapters, CRawPointerArg meta);
/// The frame is resolved for count bytes; a negative count or bytes past the chunk are the protocol error.
int32_t SavePreview(const TFSSpec& file, int previewWidth, int previewHeight, int frameWidth, int frameHeight,
                    QT64ImageDescriptionHandle description, CRawPointerArg data, int count);

}   // namespace UQTShims64

/// The interface's rows in registration order (for listings and tests).
std::span<const MxMethodRow> UQTShims64MethodRows();
/// Registers every row; done at static initialisation, so a later call changes nothing.
void RegisterUQTShims64Methods();
