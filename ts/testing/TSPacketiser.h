#pragma once
// Cuts sections into 188-byte transport packets on one PID.

#include <cstdint>
#include <vector>

class TSPacketiser {
public:
    explicit TSPacketiser(uint16_t pid) : mPID(pid) {}

    // Each section starts a packet (payload_unit_start_indicator, pointer_field 0); the last packet of a
    // section is filled with 0xFF. Returns the packets, 188 bytes each; the continuity counter carries on.
    std::vector<uint8_t> Packetise(const std::vector<uint8_t>& section);

private:
    uint16_t mPID;
    uint8_t mContinuity = 0;
};
