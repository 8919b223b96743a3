/*
 * Wraps a region element in a request, finds the module record of the process concerned and waits
 * on a call to it; the query hands back a status and lets exceptions through, whereas the
 * withdrawal notice drops them unless this thread is being stopped.
 */
#include "rpc/link/MachRegionRequests.h"

#include "rpc/MxErrors.h"
#include "rpc/MxModule.h"
#include "rpc/MxTransport.h"

#include "foundation/LException.h"

namespace {
constexpr uint32_t kQasm = FourCC("Qasm"), kRasm = FourCC("Rasm"), kQamg = FourCC("Qamg"), kRamg = FourCC("Ramg");
}   // namespace

// The port is nulled first and set only once the answer has passed both checks, so the caller
// reads MACH_PORT_NULL after every failure.
int32_t QueryRegionPort(mach_port_t* port, const MxUID& owner, const MxElement& region)
{
    *port = MACH_PORT_NULL;
    MxModule* module = MxModule::Find(owner);
    if (!module)
        return kMxErrForeignModule;
    MxElement request(kQasm, 0);
    request.Append(region);
    MxAppendMxUID(request, MxMakeProcessUID());
    MxElement reply;
    // The Mach transport turns the exchange into 'MxCl' out, 'MxMq' back, and builds the 'Rasm' itself.
    const int32_t status = MxCallModule(module, reply, request, kRasm);
    if (status != 0)
        return status;
    if (reply.Tag() != kRasm || reply.Length() != 4)
        return kMxErrTableFull;
    const uint32_t name = MxLoad32(reply.Payload());
    if (name == MACH_PORT_NULL)
        return kMxErrRegionAnswer;
    *port = name;
    return 0;
}

void SendRegionWithdrawn(const MxUID& peer, const MxElement& region)
{
    MxModule* module = MxModule::Find(peer);
    if (!module)
        return;
    MxElement request(kQamg, 0);
    request.Append(region);
    MxElement reply;
    try {
        (void)MxCallModule(module, reply, request, kRamg);   // the peer's answer carries nothing
    } catch (const LException& e) {
        // A swallowed stop would let this thread run on.
        if (e.GetCode() == 1)
            throw;
    } catch (...) {
    }
}
