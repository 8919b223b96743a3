#pragma once
// The asking side of the region requests: a process asks a region's owner for a memory entry ('Qasm',
// answered below the RPC layer in an 'MxMq' message), and an owner tells a peer that a region it mapped
// has been withdrawn ('Qamg'). The regions travel as their 'vmRS' elements.

#include "rpc/MxElement.h"

#include "foundation/MxUID.h"

#include <mach/mach_types.h>

#include <cstdint>

/// Asks the owner for a memory entry of the 'vmRS' region: 0 and a send right on success; -10100996 when
/// no module record of the owner exists, -10100990 when the owner refused (port 0), -10100995 for an
/// answer of another form, or the status of the call (-10100999 without a route).
int32_t QueryRegionPort(mach_port_t* port, const MxUID& owner, const MxElement& region);

/// Tells the peer that the 'vmRS' region is withdrawn and waits for its 'Ramg'. Nothing is reported: a
/// peer without a module record is skipped, and every failure is dropped except the stop of this thread
/// (LException code 1).
void SendRegionWithdrawn(const MxUID& peer, const MxElement& region);
