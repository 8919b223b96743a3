/*
 * Calls the handle and CFArray methods in the child through typed stubs, and adds two untyped ways
 * to reach a key. The constructor makes the stubs and gives each the child's module; the named
 * methods wrap their 64-bit references in Ref, call their stub and unwrap a returned reference.
 * Raw sends ready-made elements under a given key and keeps a binding per key for reuse, apart
 * from the typed stubs. Lookup asks for a key's entry ids without calling the method.
 */
#include "rpc/host/CHostQT64.h"

#include "rpc/MxErrors.h"

namespace {

using Ref = CHostQT64Ref;

}   // namespace

struct CHostQT64::Stubs {
    MxStub<Ref(int)> newHandle{kMxStatic, "QT64::NewHandle", {"QT64Handle", "int"}};
    MxStub<Ref(int)> newHandleClear{kMxStatic, "QT64::NewHandleClear", {"QT64Handle", "int"}};
    MxStub<Ref(MxAtom)> newHandleFromData{kMxStatic, "QT64::NewHandleFromData", {"QT64Handle", "const MxAtomRef &"}};
    MxStub<void(Ref)> disposeHandle{kMxStatic, "QT64::DisposeHandle", {"void", "QT64Handle"}};
    MxStub<MxAtom(Ref)> derefHandle{kMxStatic, "QT64::DerefHandle", {"char *", "QT64Handle"}};
    MxStub<short(Ref, int)> setHandleSize{kMxStatic, "QT64::SetHandleSize", {"OSErr", "QT64Handle", "int"}};
    MxStub<int(Ref)> getHandleSize{kMxStatic, "QT64::GetHandleSize", {"int", "QT64Handle"}};
    MxStub<short(Ref, char&)> hGetState{kMxStatic, "QT64::HGetState", {"OSErr", "QT64Handle", "char &"}};
    MxStub<short(Ref, char)> hSetState{kMxStatic, "QT64::HSetState", {"OSErr", "QT64Handle", "char"}};
    MxStub<short(Ref)> hLock{kMxStatic, "QT64::HLock", {"OSErr", "QT64Handle"}};
    MxStub<short(Ref)> hUnlock{kMxStatic, "QT64::HUnlock", {"OSErr", "QT64Handle"}};
    MxStub<short(Ref, MxAtom)> setHandleData{
        kMxStatic, "QT64::SetHandleData", {"OSErr", "QT64Handle", "const MxAtomRef &"}};
    MxStub<MxAtom(Ref)> getHandleData{kMxStatic, "QT64::GetHandleData", {"MxAtom", "QT64Handle"}};
    // Has the same method name as getHandleData; the types in the signature tell the two apart.
    MxStub<int(Ref, MxAtom, int)> getHandleDataTo{
        kMxStatic, "QT64::GetHandleData", {"int", "QT64Handle", "void *", "int"}};
    MxStub<Ref(Ref)> cfRetain{kMxStatic, "QT64::CFRetain", {"QT64CFArrayRef", "QT64CFArrayRef"}};
    MxStub<void(Ref)> cfRelease{kMxStatic, "QT64::CFRelease", {"void", "QT64CFArrayRef"}};

    // Runs once, from the constructor, before a stub can be called. A stub added above needs a
    // line here too, or it is left without the child's module.
    void Bind(MxModule* child)
    {
        newHandle.SetModule(child);
        newHandleClear.SetModule(child);
        newHandleFromData.SetModule(child);
        disposeHandle.SetModule(child);
        derefHandle.SetModule(child);
        setHandleSize.SetModule(child);
        getHandleSize.SetModule(child);
        hGetState.SetModule(child);
        hSetState.SetModule(child);
        hLock.SetModule(child);
        hUnlock.SetModule(child);
        setHandleData.SetModule(child);
        getHandleData.SetModule(child);
        getHandleDataTo.SetModule(child);
        cfRetain.SetModule(child);
        cfRelease.SetModule(child);
    }
};

CHostQT64::CHostQT64(MxModule* child) : mChild(child), mStubs(std::make_unique<Stubs>()) { mStubs->Bind(child); }

// Stubs is complete here, as its unique pointer requires. The object and export stubs have
// deleters of their own, so this file can do without their definitions.
CHostQT64::~CHostQT64() = default;

uint64_t CHostQT64::NewHandle(int size) { return mStubs->newHandle(size).value; }
uint64_t CHostQT64::NewHandleClear(int size) { return mStubs->newHandleClear(size).value; }
uint64_t CHostQT64::NewHandleFromData(const MxElement& data) { return mStubs->newHandleFromData(MxAtom(data)).value; }
void CHostQT64::DisposeHandle(uint64_t h) { mStubs->disposeHandle(Ref{h}); }
MxElement CHostQT64::DerefHandle(uint64_t h) { return mStubs->derefHandle(Ref{h}); }
int16_t CHostQT64::SetHandleSize(uint64_t h, int size) { return mStubs->setHandleSize(Ref{h}, size); }
int CHostQT64::GetHandleSize(uint64_t h) { return mStubs->getHandleSize(Ref{h}); }
int16_t CHostQT64::HGetState(uint64_t h, char& state) { return mStubs->hGetState(Ref{h}, state); }
int16_t CHostQT64::HSetState(uint64_t h, char state) { return mStubs->hSetState(Ref{h}, state); }
int16_t CHostQT64::HLock(uint64_t h) { return mStubs->hLock(Ref{h}); }
int16_t CHostQT64::HUnlock(uint64_t h) { return mStubs->hUnlock(Ref{h}); }
int16_t CHostQT64::SetHandleData(uint64_t h, const MxElement& data)
{
    return mStubs->setHandleData(Ref{h}, MxAtom(data));
}
MxElement CHostQT64::GetHandleData(uint64_t h) { return mStubs->getHandleData(Ref{h}); }
int CHostQT64::GetHandleData(uint64_t h, const MxElement& destination, int count)
{
    return mStubs->getHandleDataTo(Ref{h}, MxAtom(destination), count);
}
uint64_t CHostQT64::CFRetain(uint64_t array) { return mStubs->cfRetain(Ref{array}).value; }
void CHostQT64::CFRelease(uint64_t array) { mStubs->cfRelease(Ref{array}); }

std::vector<MxElement> CHostQT64::Raw(const std::string& key, const std::vector<MxElement>& arguments)
{
    std::unique_ptr<MxMethodBinding>& binding = mRawBindings[key];
    if (!binding) {
        binding = std::make_unique<MxMethodBinding>();
        binding->SetModule(mChild);
        binding->SetKeepModule(true);
    }
    // The entry is tested on each call and not just for a new binding: a key whose bind failed
    // stays in the map, and the next call tries again while its entry is still 0.
    if (binding->Entry() == 0) {
        const int32_t status = MxBindMethod(*binding, key.c_str(), *binding);
        if (status != 0)
            MxThrowUnresolvableStub(status);
    }
    MxCallRequest call;
    MxBuildCallRequest(*binding, call);
    // The elements go in the order given and are not compared with the key's parameter types here,
    // so a test can send too few or the wrong kinds. They must be in the request before it is
    // sent.
    for (const MxElement& a : arguments)
        call.request.Append(a);
    MxSendCallRequest(*binding, call);
    std::vector<MxElement> out;
    // Next gives null at the end, so a reply without elements returns an empty vector. Each
    // element is copied because the reader belongs to call, which is gone once this method
    // returns.
    while (const uint8_t* e = call.reader.Next())
        out.push_back(MxElement::CopyOf(e));
    return out;
}

int32_t CHostQT64::Lookup(const std::string& key, uint64_t* typedEntry, uint64_t* messageEntry)
{
    MxModuleRef module(mChild);
    bool inProcess = false;
    // A failed lookup comes back as the status and is not turned into an exception here. The key
    // gets no entry in mRawBindings, and the in-process flag is dropped.
    return MxLookupMethod(key.c_str(), typedEntry, messageEntry, module, &inProcess);
}
