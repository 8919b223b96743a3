#include <QuickTime/Movies.h>

#include "private/BuiltIns.h"
#include "private/MoviesErrors.h"

#include <QuickTime/QuickDraw.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct Module {
    SInt32 rank;
    const char* name;
    QTModuleRegistrar registrar;
    bool registered;
};

struct ModuleList {
    std::recursive_mutex lock;   // a registrar may itself call EnterMovies
    std::vector<Module> modules;
};

// Never destroyed: modules are added from static initialisers of other libraries.
ModuleList& Modules()
{
    static ModuleList* list = [] {
        ModuleList* l = new ModuleList;
        l->modules.push_back({kQTModuleRankDataHandlers, "built-in data handlers", QTRegisterBuiltInDataHandlers, false});
        l->modules.push_back({kQTModuleRankMediaHandlers, "built-in media handlers", QTRegisterBuiltInMediaHandlers, false});
        l->modules.push_back({kQTModuleRankStandardCompression, "standard compression",
                              QTRegisterBuiltInStandardCompression, false});
        l->modules.push_back({kQTModuleRankDataCodecs, "built-in data codecs", QTRegisterBuiltInDataCodecs, false});
        return l;
    }();
    return *list;
}

thread_local OSErr tMoviesError = noErr;

}   // namespace

OSErr QTReportMoviesError(OSErr err)
{
    tMoviesError = err;
    return err;
}

void QTAddModule(SInt32 rank, const char* name, QTModuleRegistrar registrar)
{
    if (!registrar)
        return;
    ModuleList& list = Modules();
    std::lock_guard<std::recursive_mutex> hold(list.lock);
    list.modules.push_back({rank, name, registrar, false});
}

OSErr EnterMovies(void)
{
    ModuleList& list = Modules();
    OSErr first = noErr;
    {
        // Held while the registrars run, so that a second caller returns only once all have registered.
        std::lock_guard<std::recursive_mutex> hold(list.lock);
        std::stable_sort(list.modules.begin(), list.modules.end(),
                         [](const Module& a, const Module& b) { return a.rank < b.rank; });
        for (size_t i = 0; i < list.modules.size(); ++i) {
            if (list.modules[i].registered)
                continue;
            list.modules[i].registered = true;   // before the call: a nested EnterMovies skips it
            const QTModuleRegistrar registrar = list.modules[i].registrar;
            const OSErr err = registrar();
            if (first == noErr)
                first = err;
        }
    }
    return QTReportMoviesError(first);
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
