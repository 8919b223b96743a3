/*
 * Serves a child's calls on its subprocess factory and keeps a record of them for the parent to
 * read. The table at file scope maps the child's constructor, destructor, pid query and
 * registration to functions here; three of them write one mutex-guarded record, while the answer
 * and the pid are atomics beside it. Set those two before the child asks for them, read the record
 * with GetRegistration, then pass that copy to Release to let the child end.
 */
#include "rpc/host/CHostFactory.h"

#include "rpc/MxMethod.h"
#include "rpc/MxModule.h"

#include <LiveObjectRegistry.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<int> sAnswer{0};
std::atomic<int> sChildPID{0};

struct Registration {
    std::mutex mutex;
    CHostFactoryRegistration record;
};
Registration& TheRegistration()
{
    static Registration registration;
    return registration;
}

MxObjectRef Construct(const MxObjectSpec& proxy)
{
    auto* factory = new CHostFactory;   // its address is the owner object id the child keeps
    Registration& r = TheRegistration();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.record.constructed;
    r.record.childFactory = proxy.identity;
    return MxObjectRef{reinterpret_cast<uintptr_t>(factory)};
}

void Destroy(MxObjectRef target)
{
    // The id is the address Construct returned. It is looked up among the live objects before use,
    // so an id not found there ends in a protocol error and is not counted as destroyed.
    CHostFactory* factory = TLiveObjectRegistry<CHostFactory>::Find(target.id);
    if (!factory)
        MxThrowProtocolError();
    delete factory;
    Registration& r = TheRegistration();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.record.destroyed;
}

int RegisterFactory(int pid, const MxModuleRef& module, const MxCountedPointer& factory)
{
    Registration& r = TheRegistration();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.record.registered = true;
    r.record.pid = pid;
    // A null module is recorded as a default MxUID.
    r.record.module = module.GetModule() ? module.GetModule()->GetUID() : MxUID{};
    r.record.factory = factory;
    // The record is filled whatever the answer is, so a child that gets a non-zero answer shows as
    // registered too. A second registration overwrites the first.
    return sAnswer.load();
}

const MxMethodRow kRows[] = {
    MxServe<&Construct>(kMxConstructor, "CSubprocessBaseFactory::CSubprocessBaseFactory", {}),
    MxServe<&Destroy>(kMxDestructor, "CSubprocessBaseFactory::~CSubprocessBaseFactory", {}),
    MxServe<&CHostFactory::GetSubprocessPID>(kMxMethod, "CSubprocessBaseFactory::GetSubprocessPID$c", {"int"}),
    MxServe<&RegisterFactory>(kMxStatic, "CSubprocessBaseFactory::RegisterFactory",
                              {"int", "int", "const MxModuleRef &", "const CSubprocessBaseFactoryRef &"}),
};
const bool kRegistered = MxRegisterMethods(kRows);

// The child's side: the hold and release of an exported factory reference.
MxStub<void(int, MxUID)> sShadowCount(kMxOpShadowCount, "CSubprocessBaseFactory", {});

}   // namespace

CHostFactory::CHostFactory()
{
    (void)kRegistered;
    TLiveObjectRegistry<CHostFactory>::Add(this);
}

CHostFactory::~CHostFactory() { TLiveObjectRegistry<CHostFactory>::Remove(this); }

int CHostFactory::GetSubprocessPID() const { return sChildPID.load(); }

void CHostFactory::SetAnswer(int answer) { sAnswer = answer; }
int CHostFactory::GetAnswer() { return sAnswer.load(); }
void CHostFactory::SetChildPID(int pid) { sChildPID = pid; }

CHostFactoryRegistration CHostFactory::GetRegistration()
{
    (void)kRegistered;
    Registration& r = TheRegistration();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.record;
}

void CHostFactory::ResetRegistration()
{
    Registration& r = TheRegistration();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.record = CHostFactoryRegistration{};
}

void CHostFactory::Release(const CHostFactoryRegistration& registration)
{
    // The hold under this process's UID comes first, so the factory stays held while the export is
    // claimed under the exporter's UID. Code 2 then undoes code 1 under the same UID.
    sShadowCount.Call(registration.childFactory, 1, MxMakeProcessUID());   // hold
    sShadowCount.Call(registration.childFactory, registration.factory.exportID, registration.factory.exporter);
    sShadowCount.Call(registration.childFactory, 2, MxMakeProcessUID());   // let go
}
