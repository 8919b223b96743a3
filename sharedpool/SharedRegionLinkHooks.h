#pragma once
// What the Mach link asks of the region bookkeeping: answering a peer's region query and forgetting a
// region the peer withdrew. Installed in the link at static initialisation.

#include "foundation/MxUID.h"

#include <mach/mach_types.h>

#include <cstdint>

/// The answer to the asker's 'Qasm' for the 'vmRS' region: 0 and a memory-entry port, or a non-zero
/// status and port 0 (a malformed region, one not sent to that peer, or memory no entry can be made for).
int32_t AnswerLinkRegionQuery(const uint8_t* region, const MxUID& asker, mach_port_t* port);
/// The peer withdrew the 'vmRS' region: our mapping of it goes.
void WithdrawLinkRegion(const uint8_t* region);
