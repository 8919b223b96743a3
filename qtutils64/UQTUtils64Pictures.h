#pragma once
// Adapters of the utility interface's picture, data-reference and data-source methods: picture movies,
// handle and URL data references, a codec's maker and version, Base64 into shared memory, and the
// client's data sources attached to a movie through two bridge procedures that call the client back.

#include "qtutils64/UQTUtils64Conventions.h"

#include "qt64/QT64MoviePropertyDataSourceObject.h"
#include "qt64/QT64Types.h"

#include "qtutils/support/UQTUtilsComponents.h"

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <QuickTime/QuickTimeComponents.h>

namespace UQTUtils64 {

/// The atom's bytes are the image (none: no picture track). The ignored flag is still a required argument.
QT64Movie MakeSilentMovieWithImageData(const MxAtomRef& image, QT64ImageDescriptionHandle description, int width,
                                       int height, double frameRate, double duration, int sampleRate, short channels,
                                       int videoTimeScale, bool ignored, bool floatSamples);
QT64Movie MakeSilentMovieWithPicHandle(QT64PicHandle picture, int width, int height, double frameRate, double duration,
                                       int sampleRate, short channels, int videoTimeScale, bool ignored,
                                       bool floatSamples);
QT64Movie BuildMovieFromAudioMovieAndImageData(QT64Movie audio, const MxAtomRef& image, unsigned kind);
/// The raw form: the library's own arguments, passed on unchanged.
QT64Movie BuildMovieFromAudioMovieAndImageData(QT64Movie audio, const void* bytes, int count, unsigned kind);
QT64Movie BuildMovieFromAudioMovieAndGraphicsFile(QT64Movie audio, const TFSSpec& file);
/// Name and MIME type become Pascal strings of at most 255 bytes, or none when empty.
QT64Handle CreateHandleDataRef(QT64Handle data, const TCFString& fileName, QT64OSType fileType,
                               const TCFString& mimeType, const MxAtomRef& bytes);
/// The raw form.
QT64Handle CreateHandleDataRef(Handle data, ConstStringPtr fileName, OSType fileType, ConstStringPtr mimeType,
                               const void* bytes, int count);
QT64OSStatus CreateURLDataRef(const TFSSpec& file, QT64Handle& dataRef, QT64OSType& dataRefType);
QT64OSStatus GetCodecManufacturerAndVersion(QT64Component codec, QT64OSType& manufacturer, int& version);
/// Each proxy becomes a data-source record over the bridges, its time scale asked of the client (video
/// first). A null proxy gives an all-zero record and is not called.
QT64OSStatus SetMovieDataSourceProperties(QT64Movie movie, QT64MoviePropertyDataSourceObject* video,
                                          QT64MoviePropertyDataSourceObject* audio);
/// The raw form: the two records as they are.
QT64OSStatus SetMovieDataSourceProperties(QT64Movie movie, const QTDataSourceRecord* video,
                                          const QTDataSourceRecord* audio);
/// Decodes into the destination and NUL-terminates; 0 for a null text or destination. Text and destination
/// are resolved for exactly the bytes read and written, so a destination too near its chunk's end is the
/// protocol error.
int B64Decode(const CRawPointerArg& text, int length, const CRawPointerArg& destination);

/// The bridges, as QuickTime calls them with a data-source proxy as the reference constant. Get-property
/// asks the client to fill an empty handle and copies at most the property's size (nothing for a type of
/// unknown size); get-data passes the record widened and back. A null or destroyed proxy: -50, nothing
/// called. A client's exception goes into the current callback scope.
OSErr DataSourceGetPropertyBridge(SRefCon refcon, SInt32 trackID, OSType propertyType, void* value);
OSErr DataSourceGetDataBridge(SRefCon refcon, MovieExportGetDataParams* params);

}   // namespace UQTUtils64
