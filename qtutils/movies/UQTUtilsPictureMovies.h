#pragma once
// Movies made from still pictures: picture movies with a silent sound track, an audio movie joined with a
// picture, and the data references they rest on (handle references with name, type, MIME and inline-data
// parts; URL references, also for files not yet made); and the atoms of reference movies.

#include "foundation/TFSSpec.h"

#include <QuickTime/GraphicsImport.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>

#include <MacTypes.h>

#include <cstddef>
#include <cstdint>

/// One alternate of a reference movie: its URL (a C string; null or empty adds nothing), data rate and
/// whether it is meant for mobile players.
struct ReferenceMovieEntry {
    const char* url = nullptr;
    int32_t dataRate = 0;
    bool mobile = false;
};

namespace UQTUtils {

/// A 'hndl' data reference: the handle's word, then the name, 'ftyp', 'mime' and (with no handle) 'data'
/// parts that are given. An empty name is written when only parts follow. Null when it cannot be allocated.
Handle CreateHandleDataRef(Handle data, ConstStringPtr fileName, OSType fileType, ConstStringPtr mimeType,
                           const void* bytes, int count);

/// The file's URL as ASCII text without a NUL, type 'url '. A file that does not exist yet is named by its
/// folder's URL and its name ('/' written as ':'); -50 when the folder is missing too or no URL can be made.
OSStatus CreateURLDataRef(const TFSSpec& file, Handle* dataRef, OSType* dataRefType);

/// A picture movie of frameRate x duration frames that all show the image bytes (described by the caller's
/// description, which is copied), and a silent sound track of the duration. Either track is left out when
/// its inputs are zero; null when neither is built or any step of either fails. The ignored flag is kept
/// for the callers' signature.
Movie MakeSilentMovieWithImageData(const void* bytes, int count, ImageDescriptionHandle description, int width,
                                   int height, double frameRate, double duration, int sampleRate, short channels,
                                   int videoTimeScale, bool ignored, bool floatSamples);
/// The same with the whole picture as the frame's data, under a new 86-byte 'qdrw' description.
Movie MakeSilentMovieWithPicHandle(PicHandle picture, int width, int height, double frameRate, double duration,
                                   int sampleRate, short channels, int videoTimeScale, bool ignored, bool floatSamples);

/// A new movie with the audio movie's content and a picture track showing the image for its whole duration.
/// The kind names the image format ('PNG' 0, 'JPG' 0, 'GIF' 0, 'BMP' 0, 'TIF' 0, 'PIC' 0). Null for fewer
/// than 100 bytes or any failure.
Movie BuildMovieFromAudioMovieAndImageData(Movie audio, const void* bytes, int count, OSType kind);
/// The same with the picture read in place from a file.
Movie BuildMovieFromAudioMovieAndGraphicsFile(Movie audio, const TFSSpec& file);

/// Writes one 'rmda' atom (45 + n bytes, 71 + n with 'rmvc'); 0 for a null or empty URL. No bound is
/// checked: the caller sizes the buffer.
size_t MakeReferenceMovieDescriptor(uint8_t* destination, const char* url, int32_t dataRate, bool mobile);
/// Writes 'moov' › 'rmra' › one 'rmda' per entry; the total size (16 bytes plus 71 + URL length per entry
/// suffice).
size_t MakeReferenceMovieAtom(uint8_t* destination, int count, const ReferenceMovieEntry* entries);

}   // namespace UQTUtils
