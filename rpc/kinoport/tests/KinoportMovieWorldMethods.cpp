// A remote method of the test build of Kinoport only: the graphics world a movie holds, so that the test
// parent can see what the movie interface's world setter left there.

#include "qt64/QT64Types.h"

#include "rpc/MxMethod.h"

#include <QuickTime/Movies.h>

namespace {

/// The port the movie holds, or 0 (also for a movie the model does not know).
QT64GWorldPtr MovieGWorld(QT64Movie movie)
{
    CGrafPtr port = nullptr;
    ::GetMovieGWorld(movie, &port, nullptr);
    return QT64GWorldPtr(port);
}

const MxMethodRow kRows[] = {
    MxServe<&MovieGWorld>(kMxStatic, "KinoportTest::MovieGWorld", {"QT64GWorldPtr", "QT64Movie"}),
};
const bool kRegistered = MxRegisterMethods(kRows);

}   // namespace
