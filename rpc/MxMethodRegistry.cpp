/*
 * Maps signature text to the entries that implement it and keeps records of the classes and
 * methods this process knows. Registration fills two lookup tables under one lock and then
 * declares the method in the stub registry, which has a lock of its own; the table lock is taken
 * first. Lookups by signature or message entry take no lock here and rely on the name table's
 * lock-free reads. Pointers are stored in the tables as 64-bit words and cast back on the way out.
 */
#include "rpc/MxMethodRegistry.h"

#include "rpc/MxErrors.h"

#include "foundation/LXMutex.h"

#include <cstdlib>
#include <cstring>

namespace {
struct Tables {
    MxNameTable methods{MxNameTable::kTextKeys, 64};      // signature -> {typed, message}
    MxNameTable methodIds{MxNameTable::kIntegerKeys, 64}; // message entry -> signature copy
    std::vector<const char*> order;                      // signatures in registration order
    LXRecursiveMutex lock;                               // registration only; readers take none
};

Tables& GetTables()
{
    static Tables* tables = new Tables;   // lives until the process ends
    return *tables;
}

// Recursive because MxDeclareMethod calls MxDeclareClass while it holds this lock.
LXRecursiveMutex& RegistryLock()
{
    static LXRecursiveMutex* lock = new LXRecursiveMutex;
    return *lock;
}

uint64_t Word(const void* p) { return uint64_t(uintptr_t(p)); }
}   // namespace

void MxRegisterMethod(const MxSignature& signature, MxTypedEntry typed, MxMessageEntry message)
{
    Tables& t = GetTables();
    LXRecursiveMutexHolder hold(t.lock);
    MxNameTable::Value existing;
    // Done under the lock, so the check and the entry below are one step. A conflict throws before
    // either table changes.
    if (t.methods.Find(signature.Text(), &existing)) {
        if (existing.first == Word(reinterpret_cast<const void*>(typed))
            && existing.second == Word(reinterpret_cast<const void*>(message)))
            return;
        MxThrowError(kMxErrSignatureTwice);
    }
    // Id first, so that a method found by its signature always has its id registered.
    if (message) {
        // The integer table stores only the pointer, so the text must outlive the caller's
        // signature. When an id is overwritten the earlier copy stays allocated, and a reader that
        // already has its pointer can finish with it.
        char* copy = strdup(signature.Text());
        // One message entry serving two signatures: the id names the newer text.
        (void)t.methodIds.Enter(Word(reinterpret_cast<const void*>(message)), {Word(copy), 0});
    }
    // Reached once per signature, since a known one returned or threw above; a pair in this table
    // is therefore not replaced under a reader.
    t.methods.Enter(signature.Text(), {Word(reinterpret_cast<const void*>(typed)), Word(reinterpret_cast<const void*>(message))});
    t.order.push_back(strdup(signature.Text()));
    MxDeclareMethod(signature, true);
}

bool MxFindMethodEntries(const char* signature, MxMethodEntries* entries)
{
    MxNameTable::Value v;
    if (!signature || !GetTables().methods.Find(signature, &v))
        return false;
    if (entries) {
        entries->typed = reinterpret_cast<MxTypedEntry>(uintptr_t(v.first));
        entries->message = reinterpret_cast<MxMessageEntry>(uintptr_t(v.second));
    }
    return true;
}

std::string MxFindMethodSignature(uint64_t messageEntry)
{
    MxNameTable::Value v;
    if (messageEntry == 0 || !GetTables().methodIds.Find(messageEntry, &v))
        return {};
    return reinterpret_cast<const char*>(uintptr_t(v.first));
}

MxMessageEntry MxFindMessageEntry(uint64_t methodId)
{
    // The id is the entry's address itself. The lookup proves that it was registered, so an
    // arbitrary number is not turned into a function pointer.
    if (methodId == 0 || !GetTables().methodIds.Find(methodId, nullptr))
        return nullptr;
    return reinterpret_cast<MxMessageEntry>(uintptr_t(methodId));
}

std::vector<std::string> MxListRegisteredSignatures()
{
    Tables& t = GetTables();
    // order is a plain vector, so unlike the tables it cannot be read while a registration
    // appends.
    LXRecursiveMutexHolder hold(t.lock);
    return std::vector<std::string>(t.order.begin(), t.order.end());
}

MxStubClass::~MxStubClass()
{
    for (MxStubMethod* m : methods)
        delete m;
}

bool MxStubClass::AddMethod(MxStubMethod* method)
{
    // The owner's table covers the methods of its other classes too; the scan below covers a class
    // that has no owner yet. On false the caller still owns the record.
    if (owner && owner->methodTable.Find(method->signature.Text()))
        return false;
    for (MxStubMethod* m : methods)
        if (std::strcmp(m->signature.Text(), method->signature.Text()) == 0)
            return false;
    method->owner = this;
    methods.push_back(method);
    if (owner)
        owner->methodTable.Enter(method->signature.Text(), {Word(method), 0});
    return true;
}

MxStubRegistry::MxStubRegistry() : classTable(MxNameTable::kTextKeys, 64), methodTable(MxNameTable::kTextKeys, 64) {}

MxStubRegistry::~MxStubRegistry()
{
    for (MxStubClass* c : classes)
        delete c;
}

bool MxStubRegistry::AddClass(MxStubClass* cls)
{
    if (cls->owner || classTable.Find(cls->name.c_str()))
        return false;
    // Every signature is checked before the first change, so a refused class leaves the registry
    // as it was and stays the caller's to delete.
    for (MxStubMethod* m : cls->methods)
        if (methodTable.Find(m->signature.Text()))
            return false;
    cls->owner = this;
    classes.push_back(cls);
    classTable.Enter(cls->name.c_str(), {Word(cls), 0});
    for (MxStubMethod* m : cls->methods)
        methodTable.Enter(m->signature.Text(), {Word(m), 0});
    return true;
}

MxStubClass* MxStubRegistry::FindClass(const char* name) const
{
    MxNameTable::Value v;
    return classTable.Find(name, &v) ? reinterpret_cast<MxStubClass*>(uintptr_t(v.first)) : nullptr;
}

MxStubMethod* MxStubRegistry::FindMethod(const char* signature) const
{
    MxNameTable::Value v;
    return methodTable.Find(signature, &v) ? reinterpret_cast<MxStubMethod*>(uintptr_t(v.first)) : nullptr;
}

MxStubRegistry& MxGetStubRegistry()
{
    static MxStubRegistry* registry = new MxStubRegistry;   // lives until the process ends
    return *registry;
}

MxStubClass* MxDeclareClass(const char* name, bool implementedHere)
{
    LXRecursiveMutexHolder hold(RegistryLock());
    MxStubRegistry& r = MxGetStubRegistry();
    // The first declaration wins: a later call gets the same record and its implementedHere is
    // ignored.
    if (MxStubClass* c = r.FindClass(name ? name : ""))
        return c;
    MxStubClass* c = new MxStubClass;
    c->name = name ? name : "";
    c->implementedHere = implementedHere;
    if (!r.AddClass(c)) {
        delete c;
        return nullptr;
    }
    return c;
}

MxStubMethod* MxDeclareMethod(const MxSignature& signature, bool implementedHere)
{
    LXRecursiveMutexHolder hold(RegistryLock());
    MxStubRegistry& r = MxGetStubRegistry();
    if (MxStubMethod* m = r.FindMethod(signature.Text()))
        return m;
    const char* text = signature.Text();
    // "Foo::Bar(int)" gives class "Foo"; text without a colon is taken whole as the class name.
    const char* colon = std::strchr(text, ':');
    const std::string className = colon ? std::string(text, colon) : std::string(text);
    MxStubClass* c = MxDeclareClass(className.c_str(), implementedHere);
    if (!c)
        return nullptr;
    MxStubMethod* m = new MxStubMethod{signature, nullptr};
    if (!c->AddMethod(m)) {
        delete m;
        // text comes from the caller's signature, not from the record just deleted.
        return r.FindMethod(text);
    }
    return m;
}
