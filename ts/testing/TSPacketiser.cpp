/*
 * Splits a section over as many packets as it needs, each prefilled with 0xFF so that the unused
 * tail is already stuffing. An empty section still yields one packet.
 */
#include "TSPacketiser.h"

#include <algorithm>

std::vector<uint8_t> TSPacketiser::Packetise(const std::vector<uint8_t>& section)
{
    std::vector<uint8_t> out;
    size_t done = 0;
    bool first = true;
    do {
        uint8_t packet[188];
        std::fill(std::begin(packet), std::end(packet), 0xFF);
        packet[0] = 0x47;
        packet[1] = uint8_t((first ? 0x40 : 0x00) | ((mPID >> 8) & 0x1F));
        packet[2] = uint8_t(mPID);
        packet[3] = uint8_t(0x10 | (mContinuity & 0x0F));   // payload only
        mContinuity = uint8_t((mContinuity + 1) & 0x0F);
        size_t at = 4;
        if (first)
            packet[at++] = 0;   // pointer_field
        // The first packet has room for 183 bytes after pointer_field and later ones for 184, so a
        // 184-byte section takes two packets.
        const size_t n = std::min(section.size() - done, sizeof packet - at);
        std::copy_n(section.begin() + std::ptrdiff_t(done), n, packet + at);
        done += n;
        first = false;
        out.insert(out.end(), std::begin(packet), std::end(packet));
    } while (done < section.size());
    return out;
}
