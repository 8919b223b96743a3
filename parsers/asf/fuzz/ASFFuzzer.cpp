// Header parsing and every packet query and edit on arbitrary bytes.
#include "parsers/asf/ASFDataPacket.h"
#include "parsers/asf/ASFHeader.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Parses the whole input as a header, then the input after its first two bytes as a packet, which
// is queried, edited in place, padded and parsed again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ASFHeader header(data, uint32_t(size));
    header.Parse();
    if (header.IsValid()) {
        (void)header.Dump();
        const uint8_t *a, *b, *c;
        // The count takes in streams of every type, so either finder may be asked for an index
        // past its own kind.
        for (int i = 0; i < header.CountStreams(nullptr); ++i) {
            (void)header.FindAudioStream(i, &a, &b, &c);
            (void)header.FindVideoStream(i, &a, &b, &c);
        }
    }
    if (size < 2)
        return 0;
    // The first two bytes choose the packet size; the rest is the packet.
    const uint32_t packetSize = uint32_t(data[0]) << 8 | data[1];
    // A writable copy, since the edits below change the packet's bytes and the input is const.
    std::vector<uint8_t> bytes(data + 2, data + size);
    ASFDataPacket p(bytes.data(), uint32_t(bytes.size()), packetSize);
    for (int i = 0; i < p.GetPayloadCount(); ++i) {
        (void)p.GetMediaObjectSize(i);
        (void)p.GetPresentationTime(i);
        (void)p.GetPayloadHeaderLength(i);
    }
    (void)p.GetFirstKeyFrameStream();
    std::vector<uint8_t> padded(packetSize);
    (void)p.PadToPacketSize(padded.data());
    p.ShiftTimes(1000);
    uint8_t seen[128] = {};
    p.DropOrphanFragments(seen);
    (void)p.PadToPacketSize(padded.data());
    // Reparses the edited bytes at their possibly reduced length.
    ASFDataPacket again(bytes.data(), p.GetAvailableLength(), packetSize);
    (void)again.GetPayloadCount();
    return 0;
}
