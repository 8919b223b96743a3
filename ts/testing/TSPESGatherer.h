#pragma once
// Gathers the PES packets of one PID from transport-stream bytes (188-byte packets, or the 192-byte packets
// of an M2TS file, whose 4-byte time code comes first), for tests that need elementary-stream payload.

#include <cstdint>
#include <vector>

struct TSPESPacket {
    uint8_t streamId;
    std::vector<uint8_t> payload;   // after the PES header
};

// The first PID whose packet starts a PES packet (payload_unit_start_indicator and a 00 00 01 prefix) with
// the given stream id, or -1.
int FindTSPESPID(const std::vector<uint8_t>& stream, int packetSize, uint8_t streamId);

// Every complete PES packet of the PID, in order; the one still open at the end is included.
std::vector<TSPESPacket> GatherTSPESPackets(const std::vector<uint8_t>& stream, int packetSize, int pid);
