/*
 * Keeps a locked set of object addresses, so an address can be checked for membership without
 * being dereferenced. Changes take the lock exclusively and queries share it. A second registry
 * does the same for functions: ProcedureToWord records one and hands out its address as 32 bits,
 * and WordToProcedure looks that word up again.
 */
#include <LiveObjectRegistry.h>

#include <mutex>

void CLiveObjectRegistry::Add(const void* object)
{
    if (!object)
        return;
    std::unique_lock lock(mLock);
    mObjects.insert(reinterpret_cast<uintptr_t>(object));
}

bool CLiveObjectRegistry::Remove(const void* object)
{
    std::unique_lock lock(mLock);
    return mObjects.erase(reinterpret_cast<uintptr_t>(object)) != 0;
}

bool CLiveObjectRegistry::Contains(uint64_t address) const
{
    // Refuses an address too wide for a pointer, which the cast below would cut to a different
    // one.
    if (address == 0 || address > UINTPTR_MAX)
        return false;
    std::shared_lock lock(mLock);
    return mObjects.count(uintptr_t(address)) != 0;
}

size_t CLiveObjectRegistry::Count() const
{
    std::shared_lock lock(mLock);
    return mObjects.size();
}

// The executable's own code, from the linker's symbols: non-PIE, so it lies below 4 GiB.
extern "C" char __executable_start;
extern "C" char etext;

namespace {

CLiveObjectRegistry& Procedures()
{
    static CLiveObjectRegistry* registry = new CLiveObjectRegistry("procedure");
    return *registry;
}

bool IsOurCode(const void* p)
{
    const char* c = static_cast<const char*>(p);
    return c >= &__executable_start && c < &etext;
}

}   // namespace

uint32_t ProcedureToWord(const void* procedure)
{
    // Zero stands for no procedure; code in shared libraries gets it too.
    if (!procedure || !IsOurCode(procedure) || reinterpret_cast<uintptr_t>(procedure) > 0xFFFFFFFFu)
        return 0;
    Procedures().Add(procedure);
    return uint32_t(reinterpret_cast<uintptr_t>(procedure));
}

const void* WordToProcedure(uint32_t word)
{
    return Procedures().Find(word);
}
