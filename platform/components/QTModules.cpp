#include <QuickTime/QTModules.h>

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
    static ModuleList* list = new ModuleList;
    return *list;
}

}   // namespace

void QTAddModule(SInt32 rank, const char* name, QTModuleRegistrar registrar)
{
    if (!registrar)
        return;
    ModuleList& list = Modules();
    std::lock_guard<std::recursive_mutex> hold(list.lock);
    list.modules.push_back({rank, name, registrar, false});
}

void QTAddModulesFirst(const QTModuleEntry* modules, size_t count)
{
    ModuleList& list = Modules();
    std::lock_guard<std::recursive_mutex> hold(list.lock);
    std::vector<Module> first;
    for (size_t i = 0; i < count; ++i)
        if (modules[i].registrar)
            first.push_back({modules[i].rank, modules[i].name, modules[i].registrar, false});
    list.modules.insert(list.modules.begin(), first.begin(), first.end());
}

OSErr QTRegisterModules(void)
{
    ModuleList& list = Modules();
    OSErr first = noErr;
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
    return first;
}
