#pragma once
// Picture files as QuickTime sees them: the image inside an iTunes artwork-cache (".itc") file, a graphics
// importer for a picture file, and a one-frame movie that refers to a picture file in place.

#include "foundation/TFSSpec.h"

#include <QuickTime/GraphicsImport.h>

#include <cstdint>

namespace UQTUtils {

/// Where the embedded image of an ".itc" file lies and its kind ('PNGf', 'JPEG', 'BMPf'). The outputs are
/// zeroed first; -43 for a missing file; -208 for another name, a size outside 4096 bytes to 16 MiB, a
/// header that breaks a rule or data of another kind. Every rule is evaluated in 64 bits.
OSErr GetArtworkCacheImageInfo(const TFSSpec& file, uint32_t& offset, uint32_t& size, OSType& imageType);

/// A graphics importer for the file through a minimal alias; an ".itc" file's importer reads only its
/// embedded image. -43 when the file has no FSRef; the importer search's error; -208 when no importer
/// takes the file.
OSErr OpenGraphicsImporter(const TFSSpec& file, GraphicsImportComponent& importer);

/// A movie of one 'vide' track whose one sample is the file's image, referred to in place through an
/// alias. The duration is in 90 kHz ticks (0: a third of a second). Null on any failure.
Movie NewMovieFromGraphicsFile(const TFSSpec& file, int64_t duration90k);

}   // namespace UQTUtils
