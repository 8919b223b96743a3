#pragma once
// One ASF data packet: its payload parsing information and payload table (all offsets from the packet's
// start), the per-payload queries and the in-place edits a remuxer needs. The packet does not own its bytes.

#include <cstdint>

class ASFDataPacket {
public:
    /// Parses at once; length is the bytes available, packetSize the file's fixed packet size.
    ASFDataPacket(uint8_t* bytes, uint32_t length, uint32_t packetSize);

    bool IsValid() const { return mValid; }
    /// Error-correction data with opaque data: valid, but nothing inside is parsed.
    bool IsOpaque() const { return mOpaque; }
    uint32_t GetAvailableLength() const { return mLength; }
    uint32_t GetPacketLength() const { return mPacketLength; }
    uint32_t GetSequence() const { return mSequence; }
    uint32_t GetPaddingLength() const { return mPadding; }
    uint32_t GetSendTime() const { return mSendTime; }
    uint16_t GetDuration() const { return mDuration; }
    bool HasMultiplePayloads() const { return mLengthTypeFlags & 1; }
    int GetPayloadCount() const { return Usable() ? mCount : 0; }

    // Per payload; 0 for an index out of range, or a packet that is not valid or is opaque.
    bool IsCompressedPayload(int i) const;
    /// The whole stream-number byte: the number in bits 0-6, key frame in bit 7.
    uint8_t GetStreamNumber(int i) const;
    uint32_t GetMediaObjectNumber(int i) const;
    /// 0 for a compressed payload.
    uint32_t GetOffsetIntoMediaObject(int i) const;
    uint32_t GetMediaObjectSize(int i) const;
    uint32_t GetPresentationTime(int i) const;
    uint32_t GetReplicatedDataLength(int i) const;
    uint32_t GetReplicatedDataOffset(int i) const;
    uint32_t GetPayloadLength(int i) const;
    uint32_t GetPayloadDataOffset(int i) const;
    uint32_t GetPayloadHeaderLength(int i) const;
    /// The first payload of a stream (7 bits) and media object, or -1.
    int FindPayload(uint8_t streamNumber, uint32_t mediaObjectNumber) const;
    /// The stream of the first key-frame payload that is compressed or starts its media object, or 0.
    uint8_t GetFirstKeyFrameStream() const;

    /// Adds delta to the send time and every payload's presentation time, in the record and the bytes.
    void ShiftTimes(int32_t deltaMs);
    /// Removes payloads of streams whose first media object start has not been seen (seen: one byte per
    /// stream number, set here on a start); a multi-payload packet left with one payload becomes a
    /// single-payload packet. The packet shrinks in place; a packet-length field present is kept true.
    void DropOrphanFragments(uint8_t seen[128]);
    /// Writes the packet padded to the packet size into destination (rebuilding its header without a packet
    /// length); the packet size, or 0.
    uint32_t PadToPacketSize(uint8_t* destination) const;

private:
    struct Payload {
        uint32_t headerOffset;
        uint8_t streamNumber;
        uint32_t mediaObjectNumber;
        uint32_t offsetIntoMediaObject;   // the presentation time of a compressed payload
        uint32_t offsetFieldOffset;
        uint8_t offsetFieldSize;
        uint32_t replicatedDataLength;
        uint32_t replicatedDataOffset;
        uint32_t lengthFieldOffset;   // multi-payload packets
        uint32_t payloadLength;
        uint32_t payloadDataOffset;
    };

    void Parse();
    bool Usable() const { return mValid && !mOpaque; }
    const Payload* At(int i) const { return Usable() && i >= 0 && i < mCount ? &mPayloads[i] : nullptr; }
    void DropPadding();
    void RemoveBytes(uint32_t offset, uint32_t count, int fromPayload);
    void WritePacketLength();

    uint8_t* mBytes;
    uint32_t mLength;
    uint32_t mPacketSize;
    bool mValid = false;
    bool mOpaque = false;
    uint8_t mLengthTypeFlags = 0;
    uint8_t mPropertyFlags = 0;
    uint32_t mInfoOffset = 0;   // payload parsing information
    uint32_t mInfoLength = 0;
    uint32_t mPacketLength = 0;
    uint32_t mPacketLengthOffset = 0;
    uint8_t mPacketLengthSize = 0;
    uint32_t mSequence = 0;
    uint32_t mPadding = 0;
    uint32_t mPaddingOffset = 0;
    uint8_t mPaddingSize = 0;
    uint32_t mSendTime = 0;
    uint32_t mSendTimeOffset = 0;
    uint16_t mDuration = 0;
    uint8_t mPayloadLengthType = 0;
    uint32_t mPayloadFlagsOffset = 0;
    int mCount = 0;
    Payload mPayloads[63] = {};
};

/// A single-payload packet header of 28 bytes (2-byte packet length = payload length + 28, 8 bytes of
/// replicated data: media object size and presentation time); returns 28.
uint32_t WriteASFPacketHeader(uint8_t* destination, uint32_t payloadLength, uint8_t streamNumber,
                              uint8_t mediaObjectNumber, uint32_t sendTime, uint16_t duration,
                              uint32_t presentationTime);
