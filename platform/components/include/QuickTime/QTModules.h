#pragma once
// The module list: the registration functions of the libraries that bring components, run once each by
// EnterMovies in a fixed order of ranks, so that "first found" searches are deterministic.

#include <MacTypes.h>

#include <cstddef>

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

struct QTModuleEntry {
    SInt32 rank;
    const char* name;
    QTModuleRegistrar registrar;
};
/// Adds modules ahead of every module added so far: the Movie Toolbox's own, first of their ranks.
void QTAddModulesFirst(const QTModuleEntry* modules, size_t count);
/// Registers the modules not registered yet, in rank order (safe from several threads at once: each
/// module registers once per process, and every caller returns after all have). The first error of a
/// module's registration, or 0.
OSErr QTRegisterModules(void);
