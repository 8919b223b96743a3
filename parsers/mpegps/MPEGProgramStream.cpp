/*
 * Reads, measures and rewrites the headers of an MPEG program stream, in both the MPEG-1 and the
 * MPEG-2 layout. Time stamps go through ReadTimestamp33, which also stores the shifted value back
 * in place when it is given a shift; ShiftPackTimestamps relies on that to move a whole pack in
 * time. The stream readers expect a BitStream already placed behind the start code, and the PES
 * ones behind the packet length too. The other functions inspect raw bytes or convert between 90
 * kHz and other time scales, rounding up.
 */
#include "parsers/mpegps/MPEGProgramStream.h"

namespace {

// Time stamps are 33 bits wide and wrap after 2^33 ticks, about 26.5 hours at 90 kHz.
constexpr uint64_t kTimestampMask = (uint64_t(1) << 33) - 1;

bool StartsWithPack(const uint8_t* buffer, int32_t length)
{
    return buffer && length >= 4 && buffer[0] == 0 && buffer[1] == 0 && buffer[2] == 1 && buffer[3] == 0xBA;
}

// Unlike StartsWithPack this does no length check: the caller must make sure that offset is not
// negative and that four bytes can be read there.
bool IsPackAt(const uint8_t* buffer, int32_t offset)
{
    return buffer[offset] == 0 && buffer[offset + 1] == 0 && buffer[offset + 2] == 1 && buffer[offset + 3] == 0xBA;
}

// Skips n bits (any count) of the stream.
void Skip(BitStream& stream, uint32_t n)
{
    stream.SkipBytes(int32_t(n / 8));
    stream.SkipBits(n % 8);
}

// The optional fields between the time stamps and the end of an MPEG-2 PES header, passed over by their
// flags; the caller moves to the declared end of the header afterwards anyway.
void PassOptionalFields(BitStream& stream, uint32_t flags)
{
    if (flags & 0x20)
        Skip(stream, 48);   // ESCR
    if (flags & 0x10)
        Skip(stream, 24);   // elementary-stream rate
    if (flags & 0x08)
        Skip(stream, 8);    // DSM trick mode
    if (flags & 0x04)
        Skip(stream, 8);    // additional copy info
    if (flags & 0x02)
        Skip(stream, 16);   // previous PES CRC
    if (flags & 0x01) {
        // These flags announce fields in a fixed order, two of which begin with their own length,
        // so they have to be passed in turn.
        const uint32_t ext = stream.ReadBits(8);
        if (ext & 0x80)
            stream.SkipBytes(16);   // private data
        if (ext & 0x40)
            stream.SkipBytes(int32_t(stream.ReadBits(8)));   // pack header field
        if (ext & 0x20)
            Skip(stream, 16);   // sequence counter
        if (ext & 0x10)
            Skip(stream, 16);   // P-STD buffer
        if (ext & 0x01)
            stream.SkipBytes(int32_t(stream.ReadBits(8) & 0x7F));   // extension field
    }
}

}  // namespace

// Unsigned addition makes a negative shift work: 0 plus -1 wraps to 0x1FFFFFFFF, the last value
// before 0.
int64_t AddTimestamp33(int64_t a, int64_t b)
{
    return int64_t((uint64_t(a) + uint64_t(b)) & kTimestampMask);
}

// Joins 3, 15 and 15 bits, with a marker bit after each group, 36 bits in all. With a shift other
// than 0 the buffer must be writable; the stream ends up behind the field in both cases.
int64_t ReadTimestamp33(BitStream& stream, int64_t shift)
{
    // The bit offset is saved as well, since the field starts in the middle of a byte, after a
    // prefix of 2 or 4 bits.
    const int32_t position = stream.GetBytePosition(), bitOffset = stream.GetBitOffset();
    uint64_t value = uint64_t(stream.ReadBits(3)) << 30;
    stream.ReadBit();
    value |= uint64_t(stream.ReadBits(15)) << 15;
    stream.ReadBit();
    value |= stream.ReadBits(15);
    stream.ReadBit();
    int64_t timestamp = int64_t(value);
    if (shift != 0) {
        timestamp = AddTimestamp33(timestamp, shift);
        const int32_t endPosition = stream.GetBytePosition(), endBitOffset = stream.GetBitOffset();
        stream.SetBytePosition(position);
        stream.SetBitOffset(bitOffset);
        WriteTimestamp33(stream, timestamp);
        stream.SetBytePosition(endPosition);
        stream.SetBitOffset(endBitOffset);
    }
    return timestamp;
}

// Writes exactly the 36 bits that ReadTimestamp33 reads, and leaves the prefix before them alone.
// Bits above the 33rd are dropped.
void WriteTimestamp33(BitStream& stream, int64_t timestamp)
{
    const uint64_t t = uint64_t(timestamp);
    stream.WriteBits(3, uint32_t(t >> 30) & 7);
    stream.WriteBit(1);
    stream.WriteBits(15, uint32_t(t >> 15) & 0x7FFF);
    stream.WriteBit(1);
    stream.WriteBits(15, uint32_t(t) & 0x7FFF);
    stream.WriteBit(1);
}

int64_t ReadPackHeader(BitStream& stream, uint32_t* muxRate, uint32_t* scrExtension, int64_t shift)
{
    int64_t scr;
    uint32_t rate, extension = 0;
    // The prefix 0010 marks an MPEG-1 pack, which has no SCR extension, so 0 is reported for it.
    // Anything else is read as MPEG-2, whose prefix is two bits long.
    if (stream.PeekBits(4) == 0x2) {
        stream.SkipBits(4);
        scr = ReadTimestamp33(stream, shift);
        stream.ReadBit();
        rate = stream.ReadBits(22);
        stream.ReadBit();
    } else {
        stream.SkipBits(2);
        scr = ReadTimestamp33(stream, shift);
        extension = stream.ReadBits(9);
        stream.ReadBit();
        rate = stream.ReadBits(22);
        stream.ReadBits(2);
        stream.ReadBits(5);
        // The last three bits give the number of stuffing bytes, 0 to 7, that still belong to the
        // pack header.
        stream.SkipBytes(int32_t(stream.ReadBits(3)));
    }
    if (muxRate)
        *muxRate = rate;
    if (scrExtension)
        *scrExtension = extension;
    return scr;
}

void ReadSystemHeaderRateBound(BitStream& stream, uint32_t* rate)
{
    stream.SkipBytes(2);
    stream.ReadBit();
    const uint32_t bound = stream.ReadBits(22);
    if (rate)
        *rate = bound * 50;
    // The bound is in units of 50 bytes a second, so 25200 means 1260000. Reading stops after this
    // marker, with the rest of the system header still ahead.
    stream.ReadBit();
}

// Returns the byte position of the payload, or -1 if the header is cut off. The outputs are
// cleared first and filled at the end, so a failure leaves 0 in both; with a PTS alone, dts stays
// 0.
int32_t ReadPESHeader(BitStream& stream, int64_t* dts, int64_t* pts, int64_t shift)
{
    int64_t readPts = 0, readDts = 0;
    if (dts)
        *dts = 0;
    if (pts)
        *pts = 0;
    auto store = [&] {
        if (pts)
            *pts = readPts;
        if (dts)
            *dts = readDts;
    };
    // A present time stamp of 0 reads as 1, so that 0 keeps meaning "none".
    auto stamp = [&] {
        const int64_t t = ReadTimestamp33(stream, shift);
        return t == 0 ? 1 : t;
    };
    if (stream.GetBitsLeft() < 2)
        return -1;
    // The bits 10 open an MPEG-2 header; the other branch handles MPEG-1, with its 0xFF stuffing
    // and optional two-byte buffer field.
    if (stream.PeekBits(2) == 0x2) {
        if (stream.GetBitsLeft() < 24)
            return -1;
        stream.SkipBits(2);
        stream.ReadBits(2);   // scrambling control
        stream.ReadBits(4);   // priority, alignment, copyright, original
        const uint32_t ptsDts = stream.ReadBits(2);
        const uint32_t flags = stream.ReadBits(6);
        const int32_t headerLength = int32_t(stream.ReadBits(8));
        const int32_t headerStart = stream.GetBytePosition();
        if (ptsDts == 2) {
            // A time stamp takes 5 bytes: a 4-bit prefix and the 36 bits of the value. The check
            // comes first, so nothing is shifted in a field that is cut short.
            if (stream.GetBitsLeft() < 40)
                return -1;
            stream.SkipBits(4);
            readPts = stamp();
        } else if (ptsDts == 3) {
            if (stream.GetBitsLeft() < 80)
                return -1;
            stream.SkipBits(4);
            readPts = stamp();
            stream.SkipBits(4);
            readDts = stamp();
        }
        PassOptionalFields(stream, flags);
        // The declared length is counted from headerStart and also covers stuffing, which the
        // optional fields do not tell. The end is held to the stream size in case the length is
        // too large.
        const int64_t end = int64_t(headerStart) + headerLength;
        stream.SetBytePosition(int32_t(end < stream.GetSize() ? end : stream.GetSize()));
    } else {
        while (stream.GetBitsLeft() >= 8 && stream.PeekBits(8) == 0xFF)
            stream.SkipByte();
        if (stream.GetBitsLeft() >= 2 && stream.PeekBits(2) == 0x1) {
            if (stream.GetBitsLeft() < 16)
                return -1;
            stream.SkipBytes(2);
        }
        if (stream.GetBitsLeft() < 4)
            return -1;
        const uint32_t kind = stream.PeekBits(4);
        if (kind == 0x2) {
            if (stream.GetBitsLeft() < 40)
                return -1;
            stream.SkipBits(4);
            readPts = stamp();
        } else if (kind == 0x3) {
            if (stream.GetBitsLeft() < 80)
                return -1;
            stream.SkipBits(4);
            readPts = stamp();
            stream.SkipBits(4);
            readDts = stamp();
        } else {
            if (stream.GetBitsLeft() < 8)
                return -1;
            stream.SkipByte();   // 0x0F: no time stamps
        }
    }
    store();
    return stream.GetBytePosition();
}

// Replaces the PTS, the first time stamp in either layout, and leaves a DTS as it is. A header
// without a PTS is not changed, since there is no room to add one.
void RewritePESTimestamp(BitStream& stream, int64_t pts)
{
    if (stream.GetBitsLeft() < 2)
        return;
    if (stream.PeekBits(2) == 0x2) {
        if (stream.GetBitsLeft() < 24 + 40)
            return;
        stream.SkipBits(8);
        const uint32_t ptsDts = stream.ReadBits(2);
        stream.SkipBits(6);
        stream.SkipByte();   // header data length
        if (ptsDts != 2 && ptsDts != 3)
            return;
    } else {
        while (stream.GetBitsLeft() >= 8 && stream.PeekBits(8) == 0xFF)
            stream.SkipByte();
        if (stream.GetBitsLeft() >= 2 && stream.PeekBits(2) == 0x1)
            stream.SkipBytes(2);
        const uint32_t kind = stream.PeekBits(4);
        if ((kind != 0x2 && kind != 0x3) || stream.GetBitsLeft() < 40)
            return;
    }
    stream.SkipBits(4);
    WriteTimestamp33(stream, pts);
}

// Edits the buffer in place: the SCR at its start, then the stamps of the audio and video packets
// found by stepping from length to length. It returns 0 if there is no pack at the start and 1
// otherwise, even if the walk stops early.
int32_t ShiftPackTimestamps(uint8_t* buffer, int32_t length, int64_t shift)
{
    if (!StartsWithPack(buffer, length))
        return 0;
    BitStream pack(buffer, length);
    pack.SkipBytes(4);
    (void)ReadPackHeader(pack, nullptr, nullptr, shift);   // rewrites the SCR; its value is not needed
    int64_t position = pack.GetBytePosition();
    // The bound keeps the start code inside the buffer; the check on position + 6 does the same
    // for the length bytes.
    while (position < int64_t(length) - 4 && buffer[position] == 0 && buffer[position + 1] == 0 &&
           buffer[position + 2] == 1) {
        const uint32_t startCode = 0x100u | buffer[position + 3];
        if (position + 6 > length)
            break;
        const int32_t packetLength = buffer[position + 4] << 8 | buffer[position + 5];
        const int64_t body = position + 6;
        if (startCode == kMPEGFirstAudioStream || startCode == kMPEGFirstVideoStream) {
            // The header reader sees this packet only, so a bad header cannot reach the next one.
            const int64_t available = int64_t(length) - body;
            BitStream packet(buffer + body, int32_t(packetLength < available ? packetLength : available));
            int64_t dts, pts;
            (void)ReadPESHeader(packet, &dts, &pts, shift);   // the shift is the point; values unused
        }
        position = body + packetLength;
    }
    return 1;
}

int64_t ReadPackSCR(const uint8_t* buffer, int32_t length)
{
    if (!StartsWithPack(buffer, length))
        return -1;
    BitStream stream(buffer, length);
    stream.SkipBytes(4);
    // The shift of 0 matters here: it keeps the const buffer from being written.
    return ReadPackHeader(stream, nullptr, nullptr, 0);
}

int64_t Convert90kHzToTimeScale(int64_t time, int32_t timeScale)
{
    if (time == kMPEGNoTime)
        return time;
    // These two scales count hundredths of a frame, so the time is rounded up to whole frames. At
    // 2997 a frame is 3003 ticks, and 3004 ticks become 2 frames, or 200.
    if (timeScale == 2997 || timeScale == 2500) {
        const int64_t frame = 9000000 / timeScale;
        return (time + frame - 1) / frame * 100;
    }
    return (time * timeScale + 89999) / 90000;
}

int64_t ConvertTimeScaleTo90kHz(int64_t time, int32_t timeScale)
{
    if (time == kMPEGNoTime)
        return time;
    // The general formula would turn 100 units at 2997 into 3004 ticks; counting frames gives
    // 3003.
    if (timeScale == 2997 || timeScale == 2500)
        return (time + 99) / 100 * (9000000 / timeScale);
    const int64_t scaled = time * 90000 + timeScale - 1;
    return timeScale == 0 ? scaled : scaled / timeScale;
}

// For 7, 3 and 10 this is (7 + 2) / 3 = 3, times 10 = 30.
int64_t DivideRoundUpAndScale(int64_t value, int64_t divisor, int64_t multiplier)
{
    int64_t v = value + divisor - 1;
    if (divisor != 0)
        v /= divisor;
    return v * multiplier;
}

// Looks for a second pack start at one of the known distances from the start, or, with fromEnd,
// for a pack that begins that far before the end. 0 means that none was found.
int32_t DetectPackSize(const uint8_t* buffer, int32_t length, bool fromEnd)
{
    static constexpr int32_t kSizes[] = {2048, 2324, 2352, 4096};
    if (!buffer || length < 4)
        return 0;
    if (!fromEnd && !StartsWithPack(buffer, length))
        return 0;
    for (int32_t size : kSizes) {
        // Leaves four bytes to compare in both directions. The sizes rise, so once one is too
        // large the later ones are too.
        if (size > length - 4)
            return 0;
        if (IsPackAt(buffer, fromEnd ? length - size : size))
            return size;
    }
    return 0;
}

// Returns the extension id (0 to 127), -1 if the packet has none, or -2 if more bytes are needed
// to tell.
int32_t GetPESStreamIdExtension(const uint8_t* buffer, int32_t length)
{
    if (!buffer || length <= 11)
        return -2;
    if (buffer[0] != 0 || buffer[1] != 0 || buffer[2] != 1 || buffer[3] != 0xFD)
        return -1;
    if (buffer[6] < 0x80 || buffer[6] > 0xBF || (buffer[7] & 0x01) == 0)
        return -1;
    const uint8_t flags = buffer[7];
    if (length < buffer[8] + 9)
        return -2;
    // Byte 9 is the first after the header length. The flags then add up the sizes of the fields
    // before the extension: a PTS alone puts it at 14.
    int32_t p = 9;
    if ((flags >> 6) == 2)
        p += 5;
    else if ((flags >> 6) == 3)
        p += 10;
    if (flags & 0x20)
        p += 6;
    if (flags & 0x10)
        p += 3;
    if (flags & 0x08)
        p += 1;
    if (flags & 0x04)
        p += 1;
    if (flags & 0x02)
        p += 2;
    if (p >= length)
        return -2;
    const uint8_t ext = buffer[p];
    if ((ext & 0x01) == 0)
        return -1;
    ++p;
    if (ext & 0x80)
        p += 16;
    if (ext & 0x40) {
        if (p >= length)
            return -2;
        p += 1 + buffer[p];
        if (p > length)
            return -2;
    }
    if (ext & 0x20)
        p += 2;
    if (ext & 0x10)
        p += 2;
    if (p > length - 2)
        return -2;
    // The first byte holds a 7-bit length that must not be 0; a clear top bit in the second says
    // that the id is present, so 0x81 0x55 gives 0x55.
    if ((buffer[p] & 0x7F) != 0 && (buffer[p + 1] & 0x80) == 0)
        return buffer[p + 1] & 0x7F;
    return -1;
}
