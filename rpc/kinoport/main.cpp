/*
 * Starts the process, runs its one main object on the main thread's CoreFoundation loop, and
 * destroys that object before returning its result as the exit status.
 */
#include "KinoportMain.h"

#include "foundation/LXThread.h"

#include <CoreFoundation/CFRunLoop.h>
#include <QuickTime/Movies.h>

int main(int argc, char** argv)
{
    (void)KeepStandardDescriptorsOpen();
    (void)LXInitialize();   // failures are not reported; the run goes on
    (void)EnterMovies();
    int result;
    {
        KinoportMain kinoportMain(new CSubprocessCFRunLoop(CFRunLoopGetCurrent()));
        result = kinoportMain.Run(argc, argv);
    }
    return result;
}
