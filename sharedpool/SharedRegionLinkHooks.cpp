#include "sharedpool/SharedRegionLinkHooks.h"

#include "sharedpool/CSharedRegionRef.h"

#include "rpc/MxErrors.h"
#include "rpc/link/CSmartMachConnectionManager.h"

namespace {

bool ReadRegion(const uint8_t* element, CSharedRegionID& region)
{
    if (!element || MxTagOf(element) != kSharedRegionIDTag)
        return false;
    try {
        MxElementReader r(element);
        region.owner = MxReadMxUID(r);
        region.base = MxReadType9(r);
        region.size = MxReadType9(r);
        return true;
    } catch (...) {
        return false;
    }
}

const bool kInstalled = [] {
    SetSmartMachRegionHooks({&AnswerLinkRegionQuery, &WithdrawLinkRegion});
    return true;
}();

} // namespace

int32_t AnswerLinkRegionQuery(const uint8_t* region, const MxUID& asker, mach_port_t* port)
{
    (void)kInstalled;
    *port = MACH_PORT_NULL;
    CSharedRegionID id;
    if (!ReadRegion(region, id))
        return kMxErrProtocol;
    return AnswerRegionQuery(asker, id, nullptr, port);
}

void WithdrawLinkRegion(const uint8_t* region)
{
    CSharedRegionID id;
    if (ReadRegion(region, id))
        UnimportRegion(id);
}
