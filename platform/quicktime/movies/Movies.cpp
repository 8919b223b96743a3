/*
 * Starts the Toolbox for the process or a thread and keeps one error per thread: both start-up
 * calls pass their result through QTReportMoviesError, and GetMoviesError reads it back on the
 * same thread.
 */
#include <QuickTime/Movies.h>

#include "private/BuiltIns.h"
#include "private/MoviesErrors.h"

#include <QuickTime/QuickDraw.h>

namespace {

thread_local OSErr tMoviesError = noErr;

}   // namespace

// A noErr replaces an earlier error too, so the last report counts, not the last failure.
OSErr QTReportMoviesError(OSErr err)
{
    tMoviesError = err;
    return err;
}

OSErr EnterMovies(void)
{
    // The Toolbox's own components, ahead of the modules other libraries added at start-up.
    static const bool kBuiltIns = [] {
        static const QTModuleEntry kModules[] = {
            {kQTModuleRankDataHandlers, "built-in data handlers", QTRegisterBuiltInDataHandlers},
            {kQTModuleRankMediaHandlers, "built-in media handlers", QTRegisterBuiltInMediaHandlers},
            {kQTModuleRankStandardCompression, "standard compression", QTRegisterBuiltInStandardCompression},
            {kQTModuleRankDataCodecs, "built-in data codecs", QTRegisterBuiltInDataCodecs},
        };
        // The static initializer runs once, so repeated EnterMovies calls add this table a single
        // time, before the registration below.
        QTAddModulesFirst(kModules, sizeof kModules / sizeof kModules[0]);
        return true;
    }();
    (void)kBuiltIns;
    return QTReportMoviesError(QTRegisterModules());
}

OSErr EnterMoviesOnThread(UInt32 inFlags)
{
    (void)inFlags;
    CGrafPtr port;
    GetGWorld(&port, nullptr);   // the thread starts on the initial port
    return QTReportMoviesError(noErr);
}

OSErr GetMoviesError(void)
{
    return tMoviesError;
}
