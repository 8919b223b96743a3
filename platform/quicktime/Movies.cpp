#include <QuickTime/Movies.h>

OSErr EnterMovies(void)
{
    return 0;
}

OSErr EnterMoviesOnThread(UInt32 inFlags)
{
    (void)inFlags;
    return 0;
}
