#pragma once
// The per-thread status behind GetMoviesError, for the Toolbox calls of this library.

#include <MacTypes.h>

/// Records err as this thread's last Toolbox status and returns it.
OSErr QTReportMoviesError(OSErr err);
