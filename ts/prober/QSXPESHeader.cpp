// PES packet headers and the video PES search over raw packets.
#include "QSXFileInfo.h"

namespace {

// Needs four readable bytes; accepts audio, video, private stream 1 and extended ids.
bool IsPESStart(const uint8_t* b)
{
    if (b[0] != 0 || b[1] != 0 || b[2] != 1)
        return false;
    return b[3] == 0xBD || (b[3] >= 0xC0 && b[3] <= 0xEF) || b[3] == 0xFD;
}

int64_t TimeStamp(const uint8_t* b)
{
    // Joins 3 + 15 + 15 bits, shifting out the marker bits. Bytes 21 00 05 BF 21 give 2 << 15 plus
    // 24464, which is 90000, or one second.
    return int64_t((b[0] >> 1) & 7) << 30 | int64_t(((b[1] << 8) | b[2]) >> 1) << 15 | int64_t(((b[3] << 8) | b[4]) >> 1);
}

}   // namespace

int QSXParsePESHeader(const uint8_t* bytes, int32_t length, int64_t& PTS, int64_t& DTS)
{
    PTS = DTS = 0;
    if (!bytes || length <= 6 || !IsPESStart(bytes))
        return -1;
    // The top bits 10 mark the MPEG-2 form, where byte 8 gives the length of the optional fields.
    if ((bytes[6] & 0xC0) == 0x80) {
        if (length <= 9)
            return -1;
        const int offset = 9 + bytes[8];
        if (offset >= length)
            return -1;
        const int flags = bytes[7] >> 6;
        // A stamp the header claims but whose bytes lie past length stays 0.
        if (flags >= 2 && length >= 14)
            PTS = TimeStamp(bytes + 9);
        if (flags == 3 && length >= 19)
            DTS = TimeStamp(bytes + 14);
        return offset;
    }
    // MPEG-1 form: stuffing bytes, an optional two-byte buffer size, then the stamps.
    int i = 6;
    while (i < length && bytes[i] == 0xFF)
        i++;
    if (i >= length)
        return -1;
    if ((bytes[i] & 0xC0) == 0x40) {
        i += 2;
        if (i >= length)
            return -1;
    }
    // Marker 2 is a PTS alone, 3 a PTS and DTS, anything else a single byte. With 0x21 at byte 6
    // the payload starts at 11.
    const int marker = bytes[i] >> 4;
    const int offset = i + (marker == 2 ? 5 : marker == 3 ? 10 : 1);
    // The payload must start inside the buffer, so the stamps before it are inside too.
    if (offset >= length)
        return -1;
    if (marker == 2 || marker == 3)
        PTS = TimeStamp(bytes + i);
    if (marker == 3)
        DTS = TimeStamp(bytes + i + 5);
    return offset;
}

int QSXFindVideoPESPID(const uint8_t* packets, int32_t byteCount)
{
    // The second sync byte confirms packet alignment.
    if (!packets || byteCount <= 188 || packets[0] != 0x47 || packets[188] != 0x47)
        return -1;
    for (int32_t at = 0; byteCount - at >= 188 && packets[at] == 0x47; at += 188) {
        const uint8_t* p = packets + at;
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        // Skips the reserved low PIDs, the private table's 0x1FFE and null packets.
        if (!(p[1] & 0x40) || pid < 0x10 || pid > 0x1FFD || !(p[3] & 0x10))
            continue;
        int header = 4;
        if (p[3] & 0x20) {
            // At most 179 + 5 = 184, leaving four bytes for the start code.
            if (p[4] >= 180)
                continue;
            header = p[4] + 5;
        }
        const uint8_t* s = p + header;
        if (s[0] == 0 && s[1] == 0 && s[2] == 1 && ((s[3] >= 0xE0 && s[3] <= 0xEF) || s[3] == 0xFD))
            return pid;
    }
    return -1;
}
