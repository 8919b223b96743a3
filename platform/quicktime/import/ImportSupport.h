#pragma once
// What the importers share: a bounded reader over a data ref (every byte through its data handler),
// big- and little-endian loads, and the small description and container builders.

#include "platform/quicktime/private/DataHandlers.h"

#include <ByteOrder.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qtimport {

// A data ref opened for reading. Reads past the data's real size fail; nothing is trusted beyond it.
class CImportSource {
public:
    CImportSource() = default;
    CImportSource(const CImportSource&) = delete;
    CImportSource& operator=(const CImportSource&) = delete;

    OSErr Open(Handle dataRef, OSType dataRefType);
    OSErr Open(OSType dataRefType, const std::vector<UInt8>& dataRef);
    SInt64 Size() const { return mSize; }
    /// Exactly n bytes at offset, or an error (eofErr past the end).
    OSErr Read(SInt64 offset, void* dst, size_t n);
    /// Up to n bytes at offset; the count read (0 at or past the end, or on an error).
    size_t ReadSome(SInt64 offset, void* dst, size_t n);
    DataHandler Handler() const { return mReader ? mReader->handler : nullptr; }

private:
    std::unique_ptr<MediaDataReader> mReader;
    SInt64 mSize = 0;
};

/// A handle holding a copy of bytes (null when memory runs out).
Handle HandleFromBytes(const std::vector<UInt8>& bytes);
/// A 'hndl' data ref with the bytes inline, and a file name (used to validate the first bytes of data).
std::vector<UInt8> InlineHandleRef(const std::vector<UInt8>& data, const std::string& name);

/// An 80-bit IEEE extended number (AIFF sample rates) to double; 0 for an unusable value.
double FromExtended80(const UInt8* p);

/// A new track and media of the type on the data ref (null and the error in *err on failure).
Media NewImportMedia(Movie movie, OSType mediaType, TimeScale scale, Handle dataRef, OSType dataRefType,
                     Fixed width, Fixed height, SInt16 volume, OSErr* err);

// Importer kinds served by one component entry.
enum class ImporterKind { kAIFF, kMPEG, kGeneric };

/// Imports the data into the movie: new tracks at atTime; added duration in movie time.
OSErr ImportAIFF(Handle dataRef, OSType dataRefType, Movie movie, TimeValue atTime, TimeValue* added);
/// A confidence 0-255 that the first bytes are an AIFF, AIFC or WAVE file.
UInt8 ValidateAIFF(const UInt8* p, size_t n);

OSErr ImportMPEG(Handle dataRef, OSType dataRefType, Movie movie, TimeValue atTime, TimeValue* added);
UInt8 ValidateMPEG(const UInt8* p, size_t n);

OSErr ImportGeneric(Handle dataRef, OSType dataRefType, Movie movie, TimeValue atTime, TimeValue* added);
UInt8 ValidateGeneric(const UInt8* p, size_t n);

}   // namespace qtimport
