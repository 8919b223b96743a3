#pragma once
// What the Mach link asks of the region bookkeeping, and what the bookkeeping asks of the link: the
// answer to a peer's region query, the withdrawal of a region the peer had sent, the refresh of our
// exports on the link's notifier thread, and the query that maps a peer's region here. Installed at
// static initialisation.

#include "sharedpool/CSharedRegionRef.h"

#include "foundation/MxUID.h"

#include <mach/mach_types.h>

#include <cstdint>

/// The answer to the asker's 'Qasm' for the 'vmRS' region: 0 and a memory-entry port, or a non-zero
/// status and port 0 (a malformed region, one not sent to that peer, or memory no entry can be made for).
/// The export it records is withdrawn from the asker with 'Qamg' when the region changes or goes.
int32_t AnswerLinkRegionQuery(const uint8_t* region, const MxUID& asker, mach_port_t* port);
/// The peer withdrew the 'vmRS' region: our mapping of it goes.
void WithdrawLinkRegion(const uint8_t* region);
/// The notifier recorded with every export answered over the link: it sends 'Qamg' to the peer.
CSharedRegionNotifier* LinkRegionUnexporter();
/// The 'Qasm' query over the link, installed with SetSharedRegionQuery.
SharedRegionQueryProc LinkRegionQuery();
