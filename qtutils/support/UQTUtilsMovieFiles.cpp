/*
 * Serialises the movie into a memory handle before it opens the path, so a failed serialisation
 * leaves an existing file untouched.
 */
#include "UQTUtilsMovieFiles.h"

#include <CarbonCore/MacMemory.h>

#include <fcntl.h>
#include <unistd.h>

namespace UQTUtils {

OSErr WriteMovieToPath(Movie movie, const char* path)
{
    if (!movie || !path)
        return -50;
    Handle h = NewHandle(0);
    if (!h)
        return -108;
    if (const OSErr err = PutMovieIntoHandle(movie, h)) {
        DisposeHandle(h);
        return err;
    }
    // Stands unless open succeeds and pwrite reports the full size; a short write counts as
    // failure.
    OSErr result = -36;
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out >= 0) {
        const ssize_t size = GetHandleSize(h);
        if (pwrite(out, *h, static_cast<size_t>(size), 0) == size)
            result = 0;
        close(out);
    }
    DisposeHandle(h);
    return result;
}

}   // namespace UQTUtils
