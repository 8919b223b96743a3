#pragma once
// Registries of live objects of one kind. A value that arrives from another process, a file or a
// client-built record and claims to name an object is looked up here before use: an unknown or freed
// object is refused, never dereferenced.

#include <cstdint>
#include <typeinfo>
#include <shared_mutex>
#include <unordered_set>

class CLiveObjectRegistry {
public:
    explicit CLiveObjectRegistry(const char* kind) : mKind(kind) {}
    CLiveObjectRegistry(const CLiveObjectRegistry&) = delete;
    CLiveObjectRegistry& operator=(const CLiveObjectRegistry&) = delete;

    // Records a live object; registering one twice is harmless.
    void Add(const void* object);
    // Forgets an object (at destruction); true when it was registered.
    bool Remove(const void* object);
    // Whether the address (as carried by a record or the wire) names a live registered object.
    bool Contains(uint64_t address) const;
    // The object the address names, or null when it is not live.
    void* Find(uint64_t address) const { return Contains(address) ? reinterpret_cast<void*>(uintptr_t(address)) : nullptr; }
    size_t Count() const;
    const char* Kind() const { return mKind; }

private:
    const char* mKind;
    mutable std::shared_mutex mLock;
    std::unordered_set<uintptr_t> mObjects;
};

// The registry of objects of class T. Registration is the class's own business (constructor and destructor);
// the lookup is checked, typed and the only way from a foreign value to a T.
template <class T>
class TLiveObjectRegistry {
public:
    static CLiveObjectRegistry& Registry()
    {
        static CLiveObjectRegistry* registry = new CLiveObjectRegistry(typeid(T).name());   // never destroyed
        return *registry;
    }
    static void Add(const T* object) { Registry().Add(object); }
    static bool Remove(const T* object) { return Registry().Remove(object); }
    static T* Find(uint64_t address) { return static_cast<T*>(Registry().Find(address)); }
};

// Procedure words: our own functions kept in 32-bit fields (procedure words of records and settings atoms).
// A word is made only from a function of ours below 4 GiB and turned back only if it was made here.
uint32_t ProcedureToWord(const void* procedure);
const void* WordToProcedure(uint32_t word);

template <class F>
uint32_t ProcToWord(F* procedure)
{
    return ProcedureToWord(reinterpret_cast<const void*>(procedure));
}
template <class F>
F* WordToProc(uint32_t word)
{
    return reinterpret_cast<F*>(const_cast<void*>(WordToProcedure(word)));
}
