/*
 * Parses one ASF data packet in place and edits or re-pads it for remuxing. The constructor runs
 * Parse, which moves a bounded cursor through the length fields and fills a table of payload
 * offsets; the queries answer from that table and from the packet bytes. The edits change table
 * and bytes together, because later queries and edits trust the recorded offsets without parsing
 * again. DropOrphanFragments may leave the packet shorter than the file's packet size, and
 * PadToPacketSize then writes a full-size copy elsewhere.
 */
#include "ASFDataPacket.h"

#include <cstring>

namespace {

// Maps a 2-bit length type to a field width in bytes: type 0 means the field is absent, and type 3
// means 4 bytes, not 3.
constexpr uint8_t kFieldSize[4] = {0, 1, 2, 4};

// Size 0 yields 0, so an absent field reads as zero without a special case.
uint32_t LoadLE(const uint8_t* p, uint8_t size)
{
    uint32_t v = 0;
    for (uint8_t i = 0; i < size; ++i)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}
void StoreLE(uint8_t* p, uint8_t size, uint32_t v)
{
    for (uint8_t i = 0; i < size; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// A bounded cursor over the packet: a field that would pass the end fails the cursor.
struct Cursor {
    const uint8_t* bytes;
    uint32_t end;
    uint32_t pos;
    bool failed = false;
    uint32_t Field(uint8_t size)
    {
        // A failed read leaves pos where it was, so a later, shorter field may still succeed. The
        // failed flag is never cleared, which lets callers read several fields and test once at
        // the end.
        if (size > end - pos || pos > end) {
            failed = true;
            return 0;
        }
        const uint32_t v = LoadLE(bytes + pos, size);
        pos += size;
        return v;
    }
    void Skip(uint32_t n)
    {
        if (n > end - pos)
            failed = true;
        else
            pos += n;
    }
};

}   // namespace

ASFDataPacket::ASFDataPacket(uint8_t* bytes, uint32_t length, uint32_t packetSize)
    : mBytes(bytes), mLength(length), mPacketSize(packetSize)
{
    Parse();
}

void ASFDataPacket::Parse()
{
    if (!mBytes || mLength <= 11 || mPacketSize <= 11 || mLength > mPacketSize)
        return;
    // An opaque packet is accepted without reading further, so mPacketLength and mCount stay 0 and
    // Usable() keeps the payload queries and edits away from it.
    if (mBytes[0] == 0x92) {
        mOpaque = mValid = true;
        return;
    }
    if (mBytes[0] != 0x82)
        return;
    mInfoOffset = 3;
    mLengthTypeFlags = mBytes[3];
    mPropertyFlags = mBytes[4];
    // The top two bits give the width type of the stream number. It must be 1, since readHead
    // reads the stream number as one byte.
    if (((mPropertyFlags >> 6) & 3) != 1)
        return;
    // Two error-correction bytes follow byte 0, so the two flag bytes sit at 3 and 4 and the
    // variable fields begin at 5.
    Cursor c{mBytes, mLength, 5};
    mPacketLengthOffset = c.pos;
    mPacketLengthSize = kFieldSize[(mLengthTypeFlags >> 5) & 3];
    mPacketLength = c.Field(mPacketLengthSize);
    mSequence = c.Field(kFieldSize[(mLengthTypeFlags >> 1) & 3]);
    mPaddingOffset = c.pos;
    mPaddingSize = kFieldSize[(mLengthTypeFlags >> 3) & 3];
    mPadding = c.Field(mPaddingSize);
    mSendTimeOffset = c.pos;
    mSendTime = c.Field(4);
    mDuration = uint16_t(c.Field(2));
    if (c.failed)
        return;
    mInfoLength = c.pos - mInfoOffset;
    // An absent or zero packet length means the packet fills the fixed packet size. The next check
    // then demands exactly that many available bytes, so mLength and mPacketLength are equal from
    // here on.
    if (mPacketLength == 0)
        mPacketLength = mPacketSize;
    if (mLength != mPacketLength)
        return;

    const uint8_t objectSize = kFieldSize[(mPropertyFlags >> 4) & 3];
    const uint8_t offsetSize = kFieldSize[(mPropertyFlags >> 2) & 3];
    const uint8_t replicatedSize = kFieldSize[mPropertyFlags & 3];
    // Reads the part of the header that both packet forms share. The order of the reads is the
    // order of the fields in the packet, and a failure is left for the caller to test.
    auto readHead = [&](Payload& p) {
        p.headerOffset = c.pos;
        p.streamNumber = uint8_t(c.Field(1));
        p.mediaObjectNumber = c.Field(objectSize);
        p.offsetFieldOffset = c.pos;
        p.offsetFieldSize = offsetSize;
        p.offsetIntoMediaObject = c.Field(offsetSize);
        p.replicatedDataLength = c.Field(replicatedSize);
        p.replicatedDataOffset = c.pos;
        c.Skip(p.replicatedDataLength);
    };

    if (!(mLengthTypeFlags & 1)) {
        Payload& p = mPayloads[0];
        readHead(p);
        if (c.failed)
            return;
        mCount = 1;
        p.payloadDataOffset = c.pos;
        // Added in 64 bits because the padding comes from the packet and may be near the 32-bit
        // limit. Equality is refused too, so a single payload has at least one byte.
        if (uint64_t(p.payloadDataOffset) + mPadding >= mPacketLength)
            return;
        // The single-payload form stores no payload length; it is what remains. With a packet
        // length of 3200, padding of 100 and data at 28, it is 3072.
        p.payloadLength = mPacketLength - mPadding - p.payloadDataOffset;
        mValid = true;
        return;
    }

    mPayloadFlagsOffset = c.pos;
    const uint8_t flags = uint8_t(c.Field(1));
    mPayloadLengthType = flags >> 6;
    // Six bits limit the count to 63, the size of mPayloads. Flags of 0x82 mean type 2, a 2-byte
    // payload length, and 2 payloads.
    const int count = flags & 0x3F;
    if (c.failed || mPayloadLengthType == 0 || count == 0)
        return;
    mValid = true;
    for (int i = 0; i < count; ++i) {
        Payload& p = mPayloads[i];
        readHead(p);
        p.lengthFieldOffset = c.pos;
        p.payloadLength = c.Field(kFieldSize[mPayloadLengthType]);
        p.payloadDataOffset = c.pos;
        c.Skip(p.payloadLength);
        mCount = i + 1;
        if (c.failed || uint64_t(c.pos) + mPadding > mPacketLength) {
            mValid = false;
            return;
        }
    }
    // Unexplained bytes after the last payload count as padding when none was declared. If padding
    // was declared, payloads and padding must end exactly at the packet length.
    if (mPadding == 0 && mPacketLength > c.pos)
        mPadding = mPacketLength - c.pos;
    if (uint64_t(c.pos) + mPadding != mPacketLength)
        mValid = false;
}

bool ASFDataPacket::IsCompressedPayload(int i) const
{
    const Payload* p = At(i);
    return p && p->replicatedDataLength == 1;
}

uint8_t ASFDataPacket::GetStreamNumber(int i) const
{
    const Payload* p = At(i);
    return p ? p->streamNumber : 0;
}

uint32_t ASFDataPacket::GetMediaObjectNumber(int i) const
{
    const Payload* p = At(i);
    return p ? p->mediaObjectNumber : 0;
}

uint32_t ASFDataPacket::GetOffsetIntoMediaObject(int i) const
{
    const Payload* p = At(i);
    return p && p->replicatedDataLength != 1 ? p->offsetIntoMediaObject : 0;
}

uint32_t ASFDataPacket::GetMediaObjectSize(int i) const
{
    const Payload* p = At(i);
    if (!p)
        return 0;
    return p->replicatedDataLength >= 8 ? LoadLE(mBytes + p->replicatedDataOffset, 4) : p->payloadLength;
}

uint32_t ASFDataPacket::GetPresentationTime(int i) const
{
    const Payload* p = At(i);
    if (!p)
        return 0;
    // The second four bytes of the replicated data hold the time. With fewer than 8 bytes the
    // offset field is used, where a compressed payload keeps its time.
    return p->replicatedDataLength >= 8 ? LoadLE(mBytes + p->replicatedDataOffset + 4, 4) : p->offsetIntoMediaObject;
}

uint32_t ASFDataPacket::GetReplicatedDataLength(int i) const
{
    const Payload* p = At(i);
    return p ? p->replicatedDataLength : 0;
}

uint32_t ASFDataPacket::GetReplicatedDataOffset(int i) const
{
    const Payload* p = At(i);
    return p ? p->replicatedDataOffset : 0;
}

uint32_t ASFDataPacket::GetPayloadLength(int i) const
{
    const Payload* p = At(i);
    return p ? p->payloadLength : 0;
}

uint32_t ASFDataPacket::GetPayloadDataOffset(int i) const
{
    const Payload* p = At(i);
    return p ? p->payloadDataOffset : 0;
}

uint32_t ASFDataPacket::GetPayloadHeaderLength(int i) const
{
    const Payload* p = At(i);
    return p ? p->payloadDataOffset - p->headerOffset : 0;
}

int ASFDataPacket::FindPayload(uint8_t stream, uint32_t object) const
{
    // Bit 7 marks a key frame, so it is masked off on both sides before the stream numbers are
    // compared.
    for (int i = 0; Usable() && i < mCount; ++i)
        if ((mPayloads[i].streamNumber & 0x7F) == (stream & 0x7F) && mPayloads[i].mediaObjectNumber == object)
            return i;
    return -1;
}

uint8_t ASFDataPacket::GetFirstKeyFrameStream() const
{
    for (int i = 0; Usable() && i < mCount; ++i) {
        const Payload& p = mPayloads[i];
        if ((p.streamNumber & 0x80) && (p.replicatedDataLength == 1 || p.offsetIntoMediaObject == 0))
            return p.streamNumber & 0x7F;
    }
    return 0;
}

void ASFDataPacket::ShiftTimes(int32_t delta)
{
    if (!Usable())
        return;
    // Unsigned addition wraps modulo 2^32, which makes negative deltas work: 5000 with a delta of
    // -2000 gives 3000.
    mSendTime += uint32_t(delta);
    StoreLE(mBytes + mSendTimeOffset, 4, mSendTime);
    for (int i = 0; i < mCount; ++i) {
        Payload& p = mPayloads[i];
        if (p.replicatedDataLength >= 8) {
            uint8_t* t = mBytes + p.replicatedDataOffset + 4;
            // This time is not cached in the table, so changing the bytes is enough;
            // GetPresentationTime reads them again.
            StoreLE(t, 4, LoadLE(t, 4) + uint32_t(delta));
        } else {
            p.offsetIntoMediaObject += uint32_t(delta);
            StoreLE(mBytes + p.offsetFieldOffset, p.offsetFieldSize, p.offsetIntoMediaObject);
        }
    }
}

void ASFDataPacket::WritePacketLength()
{
    if (mPacketLengthSize)
        StoreLE(mBytes + mPacketLengthOffset, mPacketLengthSize, mPacketLength);
}

void ASFDataPacket::DropPadding()
{
    if (mPadding == 0)
        return;
    // Padding lies at the end, so shortening the packet removes it without moving bytes. The
    // padding field stays in place and is set to zero; the packet-length field is left for
    // WritePacketLength.
    mLength -= mPadding;
    mPacketLength -= mPadding;
    mPadding = 0;
    if (mPaddingSize)
        StoreLE(mBytes + mPaddingOffset, mPaddingSize, 0);
}

// Removes count bytes at offset; the offsets of payloads from fromPayload on move down with them.
void ASFDataPacket::RemoveBytes(uint32_t offset, uint32_t count, int fromPayload)
{
    // The range must lie inside mLength. Header fields before the payloads keep their recorded
    // offsets, as the callers remove bytes only behind them.
    std::memmove(mBytes + offset, mBytes + offset + count, mLength - offset - count);
    mLength -= count;
    mPacketLength -= count;
    for (int j = fromPayload; j < mCount; ++j) {
        Payload& q = mPayloads[j];
        auto shift = [&](uint32_t& v) {
            // Removing 20 bytes at 40 moves an offset of 60 to 40 and leaves 39 alone.
            if (v >= offset + count)
                v -= count;
        };
        shift(q.headerOffset);
        shift(q.offsetFieldOffset);
        shift(q.replicatedDataOffset);
        shift(q.lengthFieldOffset);
        shift(q.payloadDataOffset);
    }
}

void ASFDataPacket::DropOrphanFragments(uint8_t seen[128])
{
    if (!Usable())
        return;
    const bool multiple = mLengthTypeFlags & 1;
    for (int i = 0; i < mCount;) {
        const Payload& p = mPayloads[i];
        const uint8_t stream = p.streamNumber & 0x7F;
        if (seen[stream]) {
            ++i;
            continue;
        }
        if (p.replicatedDataLength == 1 || p.offsetIntoMediaObject == 0) {
            seen[stream] = 1;
            ++i;
            continue;
        }
        DropPadding();
        // Taken before the loop below, because p refers to slot i, which that loop overwrites.
        // Afterwards i is not advanced, since the next payload has moved into it.
        const uint32_t offset = p.headerOffset, count = p.payloadDataOffset + p.payloadLength - p.headerOffset;
        for (int j = i; j + 1 < mCount; ++j)
            mPayloads[j] = mPayloads[j + 1];
        --mCount;
        RemoveBytes(offset, count, i);
        if (multiple)
            mBytes[mPayloadFlagsOffset] = uint8_t((mBytes[mPayloadFlagsOffset] & 0xC0) | mCount);
    }
    // This also converts a packet that arrived with one payload in the multiple form. If every
    // payload was dropped the packet stays valid with a count of 0.
    if (multiple && mCount == 1) {
        // One payload left: the single-payload form, without the payload flags and the payload's length.
        DropPadding();
        const uint8_t lengthSize = kFieldSize[mPayloadLengthType];
        const uint32_t lengthField = mPayloads[0].lengthFieldOffset;
        // The length field goes first because it lies behind the flags byte; removing the flags
        // first would make the saved lengthField one too high.
        RemoveBytes(lengthField, lengthSize, 0);
        RemoveBytes(mPayloadFlagsOffset, 1, 0);
        mLengthTypeFlags &= uint8_t(~1u);
        mBytes[mInfoOffset] = mLengthTypeFlags;
        mPayloads[0].lengthFieldOffset = 0;
        mPayloadLengthType = 0;
    }
    // Written last, once all removals have settled mPacketLength.
    WritePacketLength();
}

uint32_t ASFDataPacket::PadToPacketSize(uint8_t* d) const
{
    if (!mValid || mPacketLength > mPacketSize || !d)
        return 0;
    // Copied unchanged, with zeros behind. An opaque packet has no parsed packet length, so its
    // available length is used.
    if (mOpaque || mPacketLength == mPacketSize) {
        const uint32_t n = mOpaque ? mLength : mPacketLength;
        std::memcpy(d, mBytes, n);
        std::memset(d + n, 0, mPacketSize - n);
        return mPacketSize;
    }
    // What survives is the packet without its padding, padding field and packet-length field. The
    // remaining n bytes must hold both a new padding field and the padding itself.
    const int64_t kept = int64_t(mPacketLength) - mPadding - mPaddingSize - mPacketLengthSize;
    const int64_t n = int64_t(mPacketSize) - kept;
    if (n <= 0)
        return 0;
    uint8_t type, size;
    // The limits count the field too: n of 256 stores 255, which still fits one byte. A 1028-byte
    // packet with a 2-byte length and no padding, going to 1200, keeps 1026, so n is 174 and 173
    // is stored.
    if (n <= 256) {
        type = 1;
        size = 1;
    } else if (n <= 65536) {
        type = 2;
        size = 2;
    } else {
        type = 3;
        size = 4;
    }
    std::memcpy(d, mBytes, 5);
    d[3] = uint8_t((mLengthTypeFlags & ~0x78u) | (type << 3));   // no packet length, the new padding type
    uint32_t w = 5;
    const uint8_t sequenceSize = kFieldSize[(mLengthTypeFlags >> 1) & 3];
    StoreLE(d + w, sequenceSize, mSequence);
    w += sequenceSize;
    StoreLE(d + w, size, uint32_t(n - size));
    w += size;
    // Everything from the send time to the last payload byte is copied as is, so payload headers
    // need no rewriting.
    const uint32_t restStart = mSendTimeOffset, restEnd = mPacketLength - mPadding;
    std::memcpy(d + w, mBytes + restStart, restEnd - restStart);
    w += restEnd - restStart;
    std::memset(d + w, 0, size_t(n - size));
    return mPacketSize;
}

uint32_t WriteASFPacketHeader(uint8_t* d, uint32_t payloadLength, uint8_t stream, uint8_t object, uint32_t sendTime,
                              uint16_t duration, uint32_t presentationTime)
{
    d[0] = 0x82;   // error correction present, 2 bytes of data
    d[1] = d[2] = 0;
    d[3] = 0xC0;   // 2-byte packet length
    d[4] = 0x5D;   // 1-byte stream, object number and replicated length, 4-byte offset
    // The sum is stored in two bytes, so payloadLength may be at most 65507. The caller places the
    // payload directly behind the 28 bytes.
    StoreLE(d + 5, 2, payloadLength + 28);
    StoreLE(d + 7, 4, sendTime);
    StoreLE(d + 11, 2, duration);
    d[13] = stream;
    d[14] = object;
    StoreLE(d + 15, 4, 0);
    d[19] = 8;
    StoreLE(d + 20, 4, payloadLength);   // media object size
    StoreLE(d + 24, 4, presentationTime);
    return 28;
}
