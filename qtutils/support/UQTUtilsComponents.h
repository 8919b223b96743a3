#pragma once
// Codec makers and versions, movie-export property sizes, the movie's data-source property atom and
// component bundles. Stateless; any thread.

#include <CarbonCore/Files.h>
#include <QuickTime/Components.h>
#include <QuickTime/Movies.h>

#include <cstdint>

/// What an export needs to pull one track from the client: four 32-bit words, in this order. The two
/// procedures are words made with ProcToWord; the reference constant names the data-source object.
struct QTDataSourceRecord {
    uint32_t timeScale;
    uint32_t getPropertyProc;
    uint32_t getDataProc;
    uint32_t refCon;
};
static_assert(sizeof(QTDataSourceRecord) == 16);

namespace UQTUtils {

/// The vendor of an image codec ('imdc' or 'imco') and its component version. Both start at 0; -8961 for a
/// null component, another kind, or one that does not open; else ImageCodecGetCodecInfo's result (the
/// version is set even when that fails).
OSErr GetCodecManufacturerAndVersion(Component codec, OSType& manufacturer, int& version);

/// The byte size of a movie-export property value of that type; -1 for a type not in the table.
int GetComponentPropertyDataSize(OSType propertyType);

/// Stores both records, big-endian, as 'VrNw' 1 › 'vide' 1 and 'soun' 1 in the movie's property atom.
/// -50 for a null movie or record; else the first atom or movie error.
OSErr SetMovieDataSourceProperties(Movie movie, const QTDataSourceRecord* video, const QTDataSourceRecord* audio);

/// The bundle that holds a component. Components have no resource files here, so this gives the Component
/// Manager's answer to opening one (-193), or -50 without an output.
OSErr GetComponentBundleRef(Component component, FSRef* bundle);

}   // namespace UQTUtils
