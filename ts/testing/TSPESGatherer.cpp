/*
 * Walks a transport stream in fixed steps and joins the payloads of one PID into PES packets, then
 * cuts off each PES header. A test can find the PID by stream id first and pass it to the
 * gathering function. Both walks ignore a partial packet at the end.
 */
#include "TSPESGatherer.h"

#include <cstddef>

namespace {

// The payload of the transport packet at p (188 bytes), or an empty range.
bool PacketPayload(const uint8_t* p, const uint8_t** begin, const uint8_t** end)
{
    if (p[0] != 0x47 || !(p[3] & 0x10))
        return false;
    int offset = 4;
    // An adaptation field takes its length byte plus the bytes it counts. With p[4] = 183 the
    // offset reaches 188 and no payload is left.
    if (p[3] & 0x20)
        offset += 1 + p[4];
    if (offset >= 188)
        return false;
    *begin = p + offset;
    *end = p + 188;
    return true;
}

int PacketPID(const uint8_t* p) { return (p[1] & 0x1F) << 8 | p[2]; }

// Bytes of a whole PES packet after its header.
TSPESPacket StripHeader(const std::vector<uint8_t>& pes)
{
    TSPESPacket packet{};
    if (pes.size() < 9)
        return packet;
    packet.streamId = pes[3];
    const size_t headerLength = 9 + size_t(pes[8]);
    if (headerLength <= pes.size()) {
        size_t end = pes.size();
        // The declared length counts from byte 6, and 0 means it is not given. With 20 declared
        // and 5 header data bytes, the payload runs from byte 14 to byte 26; later bytes are
        // dropped.
        const size_t declared = size_t(pes[4]) << 8 | pes[5];
        if (declared != 0 && 6 + declared < end)
            end = 6 + declared;
        packet.payload.assign(pes.begin() + long(headerLength), pes.begin() + long(end));
    }
    return packet;
}

}  // namespace

int FindTSPESPID(const std::vector<uint8_t>& stream, int packetSize, uint8_t streamId)
{
    // 4 for 192-byte packets, 0 for 188; a packetSize below 188 would wrap around.
    const size_t skip = size_t(packetSize - 188);
    for (size_t at = 0; at + size_t(packetSize) <= stream.size(); at += size_t(packetSize)) {
        const uint8_t* p = stream.data() + at + skip;
        const uint8_t *begin, *end;
        if (!(p[1] & 0x40) || !PacketPayload(p, &begin, &end) || end - begin < 4)
            continue;
        if (begin[0] == 0 && begin[1] == 0 && begin[2] == 1 && begin[3] == streamId)
            return PacketPID(p);
    }
    return -1;
}

std::vector<TSPESPacket> GatherTSPESPackets(const std::vector<uint8_t>& stream, int packetSize, int pid)
{
    std::vector<TSPESPacket> packets;
    std::vector<uint8_t> current;
    bool open = false;
    const size_t skip = size_t(packetSize - 188);
    for (size_t at = 0; at + size_t(packetSize) <= stream.size(); at += size_t(packetSize)) {
        const uint8_t* p = stream.data() + at + skip;
        const uint8_t *begin, *end;
        if (PacketPID(p) != pid || !PacketPayload(p, &begin, &end))
            continue;
        if (p[1] & 0x40) {
            if (open)
                packets.push_back(StripHeader(current));
            current.clear();
            open = true;
        }
        // Payload seen before the first unit start belongs to a PES packet whose beginning is
        // absent, so it is dropped.
        if (open)
            current.insert(current.end(), begin, end);
    }
    if (open)
        packets.push_back(StripHeader(current));
    return packets;
}
