/*
 * Keeps one atomic function pointer per hook and calls through it. SetQTUtilsComponentHooks stores
 * the given entries in the slots, GetQTUtilsComponentHooks reads them back, and the functions in
 * QTUtilsComponents load a slot and call it, or give their negative answer while it is null. Each
 * slot is atomic by itself but the table is not, so a reader during installation may see some
 * entries set and others still null.
 */
#include "QTUtilsComponentHooks.h"

#include <atomic>

namespace {

// Constant-initialised, so that static initialisers of other libraries can fill them in any order.
constinit std::atomic<Component (*)()> sRegisterPattern{nullptr};
constinit std::atomic<Component (*)()> sRegisterAC3{nullptr};
constinit std::atomic<Component (*)()> sRegisterDTS{nullptr};
constinit std::atomic<Component (*)()> sRegisterTS{nullptr};
constinit std::atomic<bool (*)(const TFSSpec&)> sIsAC3File{nullptr};
constinit std::atomic<bool (*)(const TFSSpec&)> sIsDTSFile{nullptr};
constinit std::atomic<bool (*)(const TFSSpec&)> sIsTSFile{nullptr};
constinit std::atomic<void* (*)(const TFSSpec&, UInt32*, OSType*)> sReadEmbeddedPicture{nullptr};

// A null entry means "not given", so a slot once filled can be replaced by another function but
// not emptied again.
template <class F>
void SetIfGiven(std::atomic<F>& slot, F given)
{
    if (given)
        slot.store(given);
}

Component RegisterThrough(const std::atomic<Component (*)()>& slot)
{
    // Loaded once, so that the pointer tested is the pointer called even if another thread stores
    // a new one in between.
    const auto fn = slot.load();
    return fn ? fn() : nullptr;
}

bool ProbeThrough(const std::atomic<bool (*)(const TFSSpec&)>& slot, const TFSSpec& file)
{
    const auto fn = slot.load();
    return fn && fn(file);
}

}   // namespace

void SetQTUtilsComponentHooks(const QTUtilsComponentHooks& hooks)
{
    SetIfGiven(sRegisterPattern, hooks.registerPatternDataHandler);
    SetIfGiven(sRegisterAC3, hooks.registerAC3DataHandler);
    SetIfGiven(sRegisterDTS, hooks.registerDTSDataHandler);
    SetIfGiven(sRegisterTS, hooks.registerTSDataHandler);
    SetIfGiven(sIsAC3File, hooks.isAC3File);
    SetIfGiven(sIsDTSFile, hooks.isDTSFile);
    SetIfGiven(sIsTSFile, hooks.isTSFile);
    SetIfGiven(sReadEmbeddedPicture, hooks.readEmbeddedPicture);
}

QTUtilsComponentHooks GetQTUtilsComponentHooks()
{
    return {sRegisterPattern.load(), sRegisterAC3.load(), sRegisterDTS.load(), sRegisterTS.load(),
            sIsAC3File.load(),       sIsDTSFile.load(),   sIsTSFile.load(),   sReadEmbeddedPicture.load()};
}

namespace QTUtilsComponents {

Component RegisterPatternDataHandler() { return RegisterThrough(sRegisterPattern); }
Component RegisterAC3DataHandler() { return RegisterThrough(sRegisterAC3); }
Component RegisterDTSDataHandler() { return RegisterThrough(sRegisterDTS); }
Component RegisterTSDataHandler() { return RegisterThrough(sRegisterTS); }
bool IsAC3File(const TFSSpec& file) { return ProbeThrough(sIsAC3File, file); }
bool IsDTSFile(const TFSSpec& file) { return ProbeThrough(sIsDTSFile, file); }
bool IsTSFile(const TFSSpec& file) { return ProbeThrough(sIsTSFile, file); }

void* ReadEmbeddedPicture(const TFSSpec& file, UInt32* size, OSType* type)
{
    // Cleared before the hook runs, so that the outputs are 0 when no reader is installed.
    if (size)
        *size = 0;
    if (type)
        *type = 0;
    const auto fn = sReadEmbeddedPicture.load();
    return fn ? fn(file, size, type) : nullptr;
}

}   // namespace QTUtilsComponents
