// The owner end of the region tests: it links to the test's service, hands out pointers into memory of
// its own, and reads and writes that memory when asked.
//
//   RegionTestPeer <service>
//
// Prints "linked" once its calling transport is up and exits 0 after Finish.

#include "RegionTestProtocol.h"

#include "sharedpool/CSharedRegionRef.h"

#include "rpc/MxMarshalPeer.h"
#include "rpc/link/CSmartMachConnectionManager.h"
#include "rpc/link/CSmartTransport.h"
#include "rpc/link/tests/LinkTestSupport.h"

#include "foundation/LException.h"
#include "foundation/LXThread.h"

#include <mach/mach.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

std::mutex sMutex;
std::vector<uint8_t*> sRegions;   // by index; null once freed
std::vector<uint64_t> sSizes;
std::vector<uint8_t> sHeap(1 << 16, 0x42);
std::atomic<bool> sFinished{false};

uint8_t* Region(int index)
{
    std::lock_guard lock(sMutex);
    if (index < 0 || size_t(index) >= sRegions.size() || !sRegions[size_t(index)])
        ThrowLException(-50);
    return sRegions[size_t(index)];
}

uint8_t* Allocate(unsigned long long size, int pattern)
{
    vm_address_t at = 0;
    if (vm_allocate(mach_task_self(), &at, vm_size_t(size), VM_FLAGS_ANYWHERE) != KERN_SUCCESS)
        ThrowLException(-108);
    auto* bytes = reinterpret_cast<uint8_t*>(at);
    for (uint64_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(pattern + i * 7);
    std::lock_guard lock(sMutex);
    sRegions.push_back(bytes);
    sSizes.push_back(size);
    return bytes;
}

CTestRawAddress NewFdMemory(unsigned long long size, int pattern) { return {Allocate(size, pattern)}; }
CTestRawAddress PointerInto(int index, unsigned long long offset) { return {Region(index) + offset}; }
// Its address as a number only: no reference to it is ever sent.
unsigned long long NewUnsentFdMemory(unsigned long long size) { return uintptr_t(Allocate(size, 0)); }
int Peek(int index, unsigned long long offset) { return Region(index)[offset]; }
void Poke(int index, unsigned long long offset, int value) { Region(index)[offset] = uint8_t(value); }
void Free(int index)
{
    uint8_t* bytes = Region(index);
    std::lock_guard lock(sMutex);
    (void)vm_deallocate(mach_task_self(), vm_address_t(bytes), vm_size_t(sSizes[size_t(index)]));
    sRegions[size_t(index)] = nullptr;
}
CTestRawAddress HeapPointer() { return {sHeap.data() + 10}; }
void Finish() { sFinished = true; }
// A reference granted to another process only, handed to the caller as it stands.
MxAtom NewFdMemoryOfferedElsewhere(unsigned long long size)
{
    uint8_t* bytes = Allocate(size, 0);
    const MxMarshalPeerScope to(kRegionTestStranger);
    return MxAtom(MarshalRawPointer(bytes));
}
// A withdrawal of a region that another process owns, sent to the caller.
MxUID sCaller{};   // set before the first call is served
void WithdrawForeign(unsigned long long half0, unsigned long long half1, unsigned long long base,
                     unsigned long long size)
{
    const MxUID owner{{uint32_t(half0), uint32_t(half0 >> 32), uint32_t(half1), uint32_t(half1 >> 32)}};
    MxElement request(FourCC("Qamg"), 0);
    request.Append(CSharedRegionRef::WriteRegion({owner, base, size}));
    MxElement reply;
    const int32_t status = MxCallModule(MxModule::Find(sCaller), reply, request, FourCC("Ramg"));
    if (status != 0)
        ThrowLException(status);
}

int PeekAt(CTestRawAddress at) { return at.address ? *static_cast<uint8_t*>(at.address) : -1; }
CTestRawAddress EchoPointer(CTestRawAddress at, unsigned long long offset)
{
    return {at.address ? static_cast<uint8_t*>(at.address) + offset : nullptr};
}
MxStub<int(CTestRawAddress)> sTake(kMxStatic, REGION_TEST_TAKE);
MxStub<int(MxAtom)> sTakeElement(kMxStatic, REGION_TEST_TAKE);
int CallBackWith(CTestRawAddress at)
{
    sTake.Binding().SetModule(MxModule::Find(sCaller));
    return sTake(at);
}
// A reference to the caller's own memory that the caller never sent.
int CallBackWithRegion(unsigned long long base, unsigned long long size, unsigned long long offset)
{
    sTakeElement.Binding().SetModule(MxModule::Find(sCaller));
    return sTakeElement(MxAtom(CSharedRegionRef({sCaller, base, size}, offset).Write()));
}

const MxMethodRow kRows[] = {
    MxServe<&NewFdMemory>(kMxStatic, REGION_PEER_NEW_FD),
    MxServe<&PointerInto>(kMxStatic, REGION_PEER_POINTER),
    MxServe<&NewUnsentFdMemory>(kMxStatic, REGION_PEER_PLAIN),
    MxServe<&Peek>(kMxStatic, REGION_PEER_PEEK),
    MxServe<&Poke>(kMxStatic, REGION_PEER_POKE),
    MxServe<&Free>(kMxStatic, REGION_PEER_FREE),
    MxServe<&HeapPointer>(kMxStatic, REGION_PEER_HEAP),
    MxServe<&Finish>(kMxStatic, REGION_PEER_FINISH),
    MxServe<&NewFdMemoryOfferedElsewhere>(kMxStatic, REGION_PEER_ELSEWHERE),
    MxServe<&WithdrawForeign>(kMxStatic, REGION_PEER_WITHDRAW),
    MxServe<&PeekAt>(kMxStatic, REGION_PEER_PEEK_AT),
    MxServe<&EchoPointer>(kMxStatic, REGION_PEER_ECHO),
    MxServe<&CallBackWith>(kMxStatic, REGION_PEER_CALL_BACK),
    MxServe<&CallBackWithRegion>(kMxStatic, REGION_PEER_CALL_BACK_FORGED),
};
const bool kRegistered = MxRegisterMethods(kRows);


}   // namespace

int main(int argc, char** argv)
{
    (void)kRegistered;
    if (argc != 2 || LXInitialize() != 0)
        return 2;
    char text[200];
    std::snprintf(text, sizeof text, "$Mach:[%s]", argv[1]);
    CSmartTransport* transport = nullptr;
    try {
        transport = new CSmartTransport(false, CNetworkAddress(text), false, MxListLocalModules(), 50000000,
                                        SmartLinkDeadlineSetting(45000000000LL));
    } catch (const LException& e) {
        std::printf("start failed %d\n", e.GetCode());
        return 1;
    }
    const bool linked = WaitFor([&] { return transport->GetFirstLinkTransport() != nullptr; }, 20000);
    if (linked)
        sCaller = transport->GetFirstLinkTransport()->GetDirectPeer();
    std::printf(linked ? "linked\n" : "no link\n");
    std::fflush(stdout);
    const bool finished = linked && WaitFor([] { return sFinished.load(); }, 60000);
    WaitFor([] { return false; }, 100);   // let the reply to Finish leave before the link goes
    delete transport;
    std::printf("exiting\n");
    std::fflush(stdout);
    return finished ? 0 : 1;
}
