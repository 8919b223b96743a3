#pragma once
// Offscreen graphics worlds: saving and restoring the current port, the shared scratch world, new worlds
// of a depth, their geometry and inversion, and the file-name tests of the image operations.

#include "foundation/TFSSpec.h"

#include <QuickTime/QuickDraw.h>

/// The current graphics port and device of this thread.
struct SavedGWorld {
    CGrafPtr port = nullptr;
    GDHandle device = nullptr;
};

namespace UQTUtils {

void SaveGWorld(SavedGWorld& saved);
void RestoreGWorld(SavedGWorld& saved);

/// The process's one 128 x 96 32-bit world, made on first use (guarded: serving threads may all ask at
/// once). A creation error is thrown as LException with the QuickDraw code, and tried again next time.
GWorldPtr GetScratchGWorld();

/// A new world of the bounds: depths up to 32 as they are, larger ones modulo 32 (34, 36, 40: grey tables
/// of 2, 4, 8 bits). Depth 32 is cleared to 0, alpha included; any other is erased. Pixels stay locked.
/// Null on any failure. The current port is left as it was.
GWorldPtr CreateGWorld(const Rect& bounds, int depth);

int GetGWorldWidth(GWorldPtr world);
int GetGWorldHeight(GWorldPtr world);
Rect GetGWorldBounds(GWorldPtr world);
/// Inverts every pixel's colour (InvertRect over the bounds); the current port is left as it was.
void InvertGWorld(GWorldPtr world);

/// Whether the file's name ends in one of the extensions of audio, MPEG or image files (any case).
bool IsAudioFileName(const TFSSpec& file);
bool IsMPEGFileName(const TFSSpec& file);
bool IsImageFileName(const TFSSpec& file);
/// The same tests on a name.
bool HasExtensionNoCase(CFStringRef name, const char* const* extensions, size_t count);

}   // namespace UQTUtils

/// Saves the current port when made and restores it when it goes, on every path out.
class CGWorldSaver {
public:
    CGWorldSaver() { UQTUtils::SaveGWorld(mSaved); }
    ~CGWorldSaver() { UQTUtils::RestoreGWorld(mSaved); }
    CGWorldSaver(const CGWorldSaver&) = delete;
    CGWorldSaver& operator=(const CGWorldSaver&) = delete;

private:
    SavedGWorld mSaved;
};

/// Owns a world made here and disposes of it on every path out, unless it is released to the caller.
class CGWorldOwner {
public:
    explicit CGWorldOwner(GWorldPtr world) : mWorld(world) {}
    ~CGWorldOwner()
    {
        if (mWorld)
            DisposeGWorld(mWorld);
    }
    CGWorldOwner(const CGWorldOwner&) = delete;
    CGWorldOwner& operator=(const CGWorldOwner&) = delete;
    GWorldPtr Get() const { return mWorld; }
    GWorldPtr Release()
    {
        GWorldPtr w = mWorld;
        mWorld = nullptr;
        return w;
    }

private:
    GWorldPtr mWorld;
};
