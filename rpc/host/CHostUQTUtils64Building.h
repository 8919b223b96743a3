#pragma once
// The client's side of the utility interface's movie building methods as the test parent calls them in a
// Kinoport child: blank movies, copies and movies saved with their dependencies.

#include "rpc/host/CHostQT64.h"

#include "rpc/MxModule.h"

#include "foundation/TFSSpec.h"

#include <cstdint>
#include <memory>

class CHostUQTUtils64Building {
public:
    /// Stubs bound to the child's module (they bind on first use).
    explicit CHostUQTUtils64Building(MxModule* child);
    ~CHostUQTUtils64Building();

    // Movies as the child names them (0 for none); a failed call throws LException.
    uint64_t MakeBlankMovieWithAtoms(int width, int height, double frameRate, double duration, int sampleRate,
                                     short channels, int videoTimeScale, bool use2vuy, bool floatAudio);
    uint64_t MakeBlankMovieWithDataHandler(int width, int height, double frameRate, double duration, int sampleRate,
                                           short channels, int videoTimeScale, bool use2vuy, bool floatAudio,
                                           uint32_t videoDataRefType, uint64_t videoDataRef, uint32_t audioDataRefType,
                                           uint64_t audioDataRef);
    int32_t DuplicateMovie(uint64_t source, uint64_t& copy);
    int32_t SaveMovieWithDependencies(uint64_t movie, const TFSSpec& file);

private:
    struct Stubs;
    std::unique_ptr<Stubs> mStubs;
};
