// A remote method of the test build of Kinoport only: a movie opened from a file, so that the test parent
// can hand the utility interface a movie the movie toolbox read.

#include "qt64/QT64Types.h"

#include "rpc/MxMethod.h"

#include "foundation/TFSSpec.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>

namespace {

/// The file's movie through an alias data reference (flags 0), or 0.
QT64Movie OpenMovieFile(const TFSSpec& file)
{
    FSRef ref;
    if (!file.GetFSRef(&ref))
        return QT64Movie();
    AliasHandle alias = nullptr;
    if (FSNewAlias(nullptr, &ref, &alias) != noErr)
        return QT64Movie();
    Movie movie = nullptr;
    const OSErr err = ::NewMovieFromDataRef(&movie, 0, nullptr, reinterpret_cast<Handle>(alias), FourCC("alis"));
    DisposeHandle(reinterpret_cast<Handle>(alias));
    return err == noErr ? QT64Movie(movie) : QT64Movie();
}

const MxMethodRow kRows[] = {
    MxServe<&OpenMovieFile>(kMxStatic, "KinoportTest::OpenMovieFile", {"QT64Movie", "const TFSSpec &"}),
};
const bool kRegistered = MxRegisterMethods(kRows);

}   // namespace
