#include "qtutils64/UQTUtils64Registration.h"

#include "qtutils64/UQTUtils64Conventions.h"
#include "qtutils64/UQTUtils64MovieFiles.h"
#include "qtutils64/UQTUtils64MovieInspection.h"
#include "qtutils64/UQTUtils64Records.h"

namespace {

// One row per method, grouped by subject; each type list is spelled as clients spell the key.
const MxMethodRow kRows[] = {
    // Building, opening and copying movies.

    // Rewriting movie files.
    MxServe<&UQTUtils64::GetMovieFileDuration>(kMxStatic, "UQTUtils64::GetMovieFileDuration",
                                               {"Int64", "const TFSSpec &"}),
    MxServe<&UQTUtils64::FixupMediaDataAtom>(kMxStatic, "UQTUtils64::FixupMediaDataAtom",
                                             {"QT64OSStatus", "const TFSSpec &"}),
    MxServe<&UQTUtils64::RemoveDuplicateMovieAtom>(kMxStatic, "UQTUtils64::RemoveDuplicateMovieAtom",
                                                   {"QT64OSStatus", "const TFSSpec &"}),
    MxServe<&UQTUtils64::PlaceMovieAtomInFront>(kMxStatic, "UQTUtils64::PlaceMovieAtomInFront",
                                                {"QT64OSStatus", "const TFSSpec &", "bool"}),
    MxServe<&UQTUtils64::EnforceMovieAtomInFront>(kMxStatic, "UQTUtils64::EnforceMovieAtomInFront",
                                                  {"QT64OSStatus", "const TFSSpec &", "bool", "int"}),

    // Chapters and captions.

    // Audio formats.

    // Atoms, components, audio codecs and file probes.

    // Video formats.

    // Movie opening and inspection.
    MxServe<&UQTUtils64::DoubleToRational>(kMxStatic, "UQTUtils64::DoubleToRational",
                                           {"bool", "double", "int", "int", "int &", "int &"}),

    // Pictures, data references and data sources.
};

}   // namespace

void RegisterUQTUtils64Methods() { MxRegisterMethods(kRows); }

namespace {
const bool kRegistered = (RegisterUQTUtils64Methods(), true);
}   // namespace

std::span<const MxMethodRow> UQTUtils64MethodRows()
{
    (void)kRegistered;
    return kRows;
}
