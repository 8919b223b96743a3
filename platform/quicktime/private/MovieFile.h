#pragma once
// The movie-atom reader and writer behind the Toolbox's file, handle and storage calls. Every byte of a
// movie file comes through a data handler, so a movie can live behind any data reference.

#include "MovieModel.h"

#include <ByteOrder.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// A 'moov', inflated or not, above this size is refused.
inline constexpr size_t kQTMaxMovieAtomSize = size_t(256) << 20;
// 'rmra' hops followed before giving up.
inline constexpr int kQTMaxReferenceDepth = 4;

// ---- Sample descriptions: host order in memory, big-endian in 'stsd'. The fixed fields of 'vide', 'soun'
// (versions 0-2), 'text', 'tmcd' and 'tx3g' are swapped; everything else (extensions) is copied.
void QTDescriptionFromBigEndian(std::vector<UInt8>& d, OSType mediaType);
void QTDescriptionToBigEndian(std::vector<UInt8>& d, OSType mediaType);

// ---- Languages: the 16-bit 'mdhd' field and Mac language codes.
/// Packed ISO 639-2/T (three 5-bit letters) or a Mac code below 0x400, to a Mac code (unknown: 0x7FFF).
SInt16 QTMacLanguageFromMediaField(UInt16 field);
/// A Mac code to the packed ISO 639-2/T field ("und" when it has no code).
UInt16 QTISOLanguageFieldFromMac(SInt16 macCode);

// ---- Reader.
/// Parses one 'moov' atom (header included) into a new movie; self references resolve to source (type 0:
/// left unresolved). 'cmov' is inflated through the 'ddec' component; 'rmra' opens its first local file
/// target. Malformed or disagreeing tables refuse with invalidMovie.
OSErr QTReadMovieAtom(const UInt8* p, size_t n, const MediaDataRef& source, int depth, MovieRecord** out);
/// Opens the movie held by a data ref: the top-level atom walk through the type's data handler, then the
/// first 'moov' resource of an 'alis' file whose data fork has none. noMovieFound when the content is
/// not a movie file.
OSErr QTReadMovieFile(const MediaDataRef& ref, int depth, MovieRecord** out);

// ---- Writer.
struct QTWriteOptions {
    const MediaDataRef* target = nullptr;   // data refs equal to it are written self-contained
    bool iso = false;                        // ISO sample entries and handlers (MPEG-4 files)
    // Flatten: every media reads from the target, chunk offsets replaced.
    const std::vector<ChunkTable>* flatChunks = nullptr;   // per track, model order
};
/// The 'moov' of a movie, header included.
OSErr QTWriteMovieAtom(const MovieRecord& m, const QTWriteOptions& options, std::vector<UInt8>* out);
/// Wraps a 'moov' in 'moov' › 'cmov' {'dcom' 'zlib', 'cmvd'}.
OSErr QTCompressMovieAtom(const std::vector<UInt8>& moov, std::vector<UInt8>* out);

struct QTFlattenOptions {
    bool iso = false;
    OSType majorBrand = FourCC("qt  ");
    std::vector<OSType> compatibleBrands{FourCC("qt  ")};
    bool compressMovieAtom = false;
    // Called after each piece of samples with the fraction of bytes written and the media time reached
    // (seconds); a non-zero answer ends the flatten with it.
    std::function<OSErr(double fraction, double seconds)> progress;
};
/// Writes a self-contained movie file through a data handler: 'ftyp', 'wide', 'mdat' with every sample
/// copied through the media's data handlers in about half-second chunks interleaved by time, then the
/// 'moov'. The file is created (its contents deleted) first.
OSErr QTFlattenMovieToDataRef(MovieRecord& m, const MediaDataRef& target, OSType creator,
                              const QTFlattenOptions& options);

// ---- Importers: the importer choice for content that is no movie file (none: noMovieFound).
typedef OSErr (*QTMovieImportHook)(const MediaDataRef& ref, SInt16 flags, Movie* out);
/// Filled by the library that brings the importers.
void QTSetMovieImportHook(QTMovieImportHook hook);
