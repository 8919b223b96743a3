/*
 * Connects the Mach link's region messages to the shared-region bookkeeping in both directions.
 * Incoming region elements are decoded by ReadRegion and passed to AnswerRegionQuery or
 * UnimportRegion; outgoing queries and withdrawals are encoded with CSharedRegionRef::WriteRegion.
 * A static initialiser installs the hooks and the query procedure.
 */
#include "sharedpool/SharedRegionLinkHooks.h"

#include "sharedpool/CSharedRegionRef.h"

#include "rpc/MxErrors.h"
#include "rpc/link/CSmartMachConnectionManager.h"
#include "rpc/link/MachRegionRequests.h"

namespace {

bool ReadRegion(const uint8_t* element, CSharedRegionID& region)
{
    if (!element || MxTagOf(element) != kSharedRegionIDTag)
        return false;
    // Anything thrown while decoding becomes false. The region may then be partly filled, so
    // callers use it only after true.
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

/// Tells the peer that an export of ours to it was withdrawn ('Qamg'), so that it unmaps the region.
class RegionUnexporter : public CSharedRegionNotifier {
public:
    void ExportWithdrawn(const CSharedRegionID& region, const MxUID& peer) override
    {
        SendRegionWithdrawn(peer, CSharedRegionRef::WriteRegion(region));
    }
};
// Never destroyed: the notifier thread withdraws exports until the process has gone.
RegionUnexporter& TheUnexporter()
{
    static RegionUnexporter* unexporter = new RegionUnexporter;
    return *unexporter;
}

int32_t QueryLinkRegion(const CSharedRegionID& region, mach_port_t* port)
{
    return QueryRegionPort(port, region.owner, CSharedRegionRef::WriteRegion(region));
}

// The bool exists to run the lambda during static initialisation; its value carries no result.
const bool kInstalled = [] {
    SetSmartMachRegionHooks({&AnswerLinkRegionQuery, &WithdrawLinkRegion, &RefreshExportedRegions});
    (void)SetSharedRegionQuery(&QueryLinkRegion);
    return true;
}();

} // namespace

CSharedRegionNotifier* LinkRegionUnexporter()
{
    (void)kInstalled;
    return &TheUnexporter();
}

SharedRegionQueryProc LinkRegionQuery() { return &QueryLinkRegion; }

int32_t AnswerLinkRegionQuery(const uint8_t* region, const MxUID& asker, mach_port_t* port)
{
    (void)kInstalled;
    *port = MACH_PORT_NULL;
    CSharedRegionID id;
    // A malformed region gets the protocol error and the null port set above, and no export is
    // recorded.
    if (!ReadRegion(region, id))
        return kMxErrProtocol;
    return AnswerRegionQuery(asker, id, &TheUnexporter(), port);
}

void WithdrawLinkRegion(const uint8_t* region)
{
    CSharedRegionID id;
    // A withdrawal has no status to return, so a malformed one is dropped.
    if (ReadRegion(region, id))
        UnimportRegion(id);
}
