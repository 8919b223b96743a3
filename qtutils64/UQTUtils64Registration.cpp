#include "qtutils64/UQTUtils64Registration.h"

#include "qtutils64/UQTUtils64Conventions.h"
#include "qtutils64/UQTUtils64MovieInspection.h"
#include "qtutils64/UQTUtils64Records.h"

namespace {

// One row per method, grouped by subject; each type list is spelled as clients spell the key.
const MxMethodRow kRows[] = {
    // Building, opening and copying movies.

    // Rewriting movie files.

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
