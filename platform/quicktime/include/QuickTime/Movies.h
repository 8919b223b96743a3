#pragma once
// Movie Toolbox entry. The toolbox keeps no per-thread state yet, so both calls only succeed.

#include <MacTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Makes the toolbox usable on the main thread; 0.
OSErr EnterMovies(void);
/// Makes the toolbox usable on the calling (non-main) thread; flags 0 for the default; 0.
OSErr EnterMoviesOnThread(UInt32 inFlags);

#ifdef __cplusplus
}
#endif
