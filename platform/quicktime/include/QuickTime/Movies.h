#pragma once
// Movie Toolbox entry and errors. EnterMovies registers the built-in components once per process, module
// by module in a fixed order of ranks, so that "first found" searches are deterministic; the system's own
// components register later, on demand. GetMoviesError is per thread.

#include <QuickTime/QTAtomContainers.h>
#include <QuickTime/QTTypes.h>

#include <MacTypes.h>

/// Registers the modules not registered yet, in rank order (safe from several threads at once: each
/// module registers once per process, and every caller returns after all have). The first error of a
/// module's registration, or 0.
OSErr EnterMovies(void);
/// Sets up the calling (non-main) thread; flags 0 for the default; 0.
OSErr EnterMoviesOnThread(UInt32 inFlags);
/// The status of this thread's last Toolbox call.
OSErr GetMoviesError(void);

// Ranks of the built-in modules: data handlers first, data codecs last.
enum : SInt32 {
    kQTModuleRankDataHandlers = 100,
    kQTModuleRankMediaHandlers = 200,
    kQTModuleRankImageCodecs = 300,
    kQTModuleRankAudioCodecs = 400,
    kQTModuleRankStandardCompression = 500,
    kQTModuleRankImporters = 600,
    kQTModuleRankExporters = 700,
    kQTModuleRankDataCodecs = 800,
};

typedef OSErr (*QTModuleRegistrar)(void);
/// Adds a module's registration function (our own call; a registering library calls it from a static
/// initialiser). Modules of one rank register in the order they were added.
void QTAddModule(SInt32 rank, const char* name, QTModuleRegistrar registrar);
