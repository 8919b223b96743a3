#include "parsers/asf/ASFDataPacket.h"

#include <ByteOrder.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void LE(Bytes& v, uint32_t x, int size)
{
    for (int i = 0; i < size; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

Bytes Data(size_t n, uint8_t seed)
{
    Bytes d(n);
    for (size_t i = 0; i < n; ++i)
        d[i] = uint8_t(seed + i * 7);
    return d;
}

// Single payload, 4-byte packet length field, 1-byte padding field, 8 bytes of replicated data.
Bytes SinglePacket(uint32_t packetLengthField, uint8_t padding, size_t dataLength, uint32_t offset = 0)
{
    Bytes p = {0x82, 0x00, 0x00,   // error correction
               0x68,               // packet length 4 bytes, padding 1 byte, no sequence, one payload
               0x5D};              // stream 1 byte, object number 1, offset 4, replicated length 1
    LE(p, packetLengthField, 4);
    p.push_back(padding);
    LE(p, 5000, 4);                // send time
    LE(p, 40, 2);                  // duration
    p.push_back(0x81);             // stream 1, key frame
    p.push_back(7);                // media object 7
    LE(p, offset, 4);              // offset into the media object
    p.push_back(8);                // replicated data length
    LE(p, 4096, 4);                // media object size
    LE(p, 5200, 4);                // presentation time
    const Bytes d = Data(dataLength, 1);
    p.insert(p.end(), d.begin(), d.end());
    p.resize(p.size() + padding, 0);
    return p;
}

// Two payloads with 2-byte lengths, 2-byte packet length 100, padding field 0, 10 bytes left over.
Bytes MultiPacket(uint32_t secondOffset)
{
    Bytes p = {0x82, 0x00, 0x00,
               0x49,               // packet length 2 bytes, padding 1 byte, several payloads
               0x5D};
    LE(p, 100, 2);                 // packet length
    p.push_back(0);                // padding length 0
    LE(p, 6000, 4);                // send time
    LE(p, 0, 2);                   // duration
    p.push_back(0x82);             // payload lengths 2 bytes, 2 payloads
    auto payload = [&](uint8_t stream, uint8_t object, uint32_t offset, size_t length, uint8_t seed) {
        p.push_back(stream);
        p.push_back(object);
        LE(p, offset, 4);
        p.push_back(8);
        LE(p, 9000, 4);            // media object size
        LE(p, 6100 + stream, 4);   // presentation time
        LE(p, uint32_t(length), 2);
        const Bytes d = Data(length, seed);
        p.insert(p.end(), d.begin(), d.end());
    };
    payload(0x81, 3, 0, 20, 10);
    payload(0x02, 4, secondOffset, 21, 20);
    p.resize(100, 0);
    return p;
}

TEST(ASFDataPacketTest, SinglePayloadTakesThePacketSizeForLengthZero)
{
    Bytes b = SinglePacket(0, 5, 100 - 31 - 5);
    ASSERT_EQ(b.size(), 100u);
    ASFDataPacket p(b.data(), 100, 100);
    ASSERT_TRUE(p.IsValid());
    EXPECT_FALSE(p.IsOpaque());
    EXPECT_EQ(p.GetPacketLength(), 100u);
    EXPECT_EQ(p.GetPaddingLength(), 5u);
    EXPECT_EQ(p.GetSendTime(), 5000u);
    EXPECT_EQ(p.GetDuration(), 40);
    ASSERT_EQ(p.GetPayloadCount(), 1);
    EXPECT_EQ(p.GetStreamNumber(0), 0x81);
    EXPECT_EQ(p.GetMediaObjectNumber(0), 7u);
    EXPECT_EQ(p.GetOffsetIntoMediaObject(0), 0u);
    EXPECT_EQ(p.GetReplicatedDataLength(0), 8u);
    EXPECT_EQ(p.GetReplicatedDataOffset(0), 23u);
    EXPECT_EQ(p.GetMediaObjectSize(0), 4096u);
    EXPECT_EQ(p.GetPresentationTime(0), 5200u);
    EXPECT_EQ(p.GetPayloadDataOffset(0), 31u);
    EXPECT_EQ(p.GetPayloadLength(0), 64u);
    EXPECT_EQ(p.GetPayloadHeaderLength(0), 15u);
    EXPECT_FALSE(p.IsCompressedPayload(0));
    EXPECT_EQ(p.FindPayload(1, 7), 0);
    EXPECT_EQ(p.FindPayload(1, 8), -1);
    EXPECT_EQ(p.GetFirstKeyFrameStream(), 1);
    EXPECT_EQ(p.GetStreamNumber(1), 0);   // out of range
    EXPECT_EQ(p.GetPayloadLength(-1), 0u);
}

TEST(ASFDataPacketTest, MultiplePayloadsTakeTheLeftOverAsPadding)
{
    Bytes b = MultiPacket(500);
    ASFDataPacket p(b.data(), 100, 100);
    ASSERT_TRUE(p.IsValid());
    EXPECT_EQ(p.GetPaddingLength(), 10u);
    ASSERT_EQ(p.GetPayloadCount(), 2);
    EXPECT_EQ(p.GetPayloadDataOffset(0), 32u);
    EXPECT_EQ(p.GetPayloadLength(0), 20u);
    EXPECT_EQ(p.GetPayloadDataOffset(1), 69u);
    EXPECT_EQ(p.GetPayloadLength(1), 21u);
    EXPECT_EQ(p.GetOffsetIntoMediaObject(1), 500u);
    EXPECT_EQ(p.FindPayload(0x82, 4), 1);   // only the 7 bits of the stream number count
    EXPECT_EQ(p.GetFirstKeyFrameStream(), 1);
}

TEST(ASFDataPacketTest, OpaqueAndMalformedPackets)
{
    Bytes opaque(64, 0x55);
    opaque[0] = 0x92;
    ASFDataPacket o(opaque.data(), 64, 80);
    EXPECT_TRUE(o.IsValid());
    EXPECT_TRUE(o.IsOpaque());
    EXPECT_EQ(o.GetPayloadCount(), 0);
    EXPECT_EQ(o.GetStreamNumber(0), 0);
    EXPECT_EQ(o.GetMediaObjectSize(0), 0u);
    EXPECT_EQ(o.FindPayload(0, 0), -1);
    Bytes padded(80, 0xEE);
    ASSERT_EQ(o.PadToPacketSize(padded.data()), 80u);
    EXPECT_EQ(Bytes(padded.begin(), padded.begin() + 64), opaque);
    EXPECT_EQ(Bytes(padded.begin() + 64, padded.end()), Bytes(16, 0));

    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t packetSize;
    };
    std::vector<Case> cases;
    {
        const Bytes whole = SinglePacket(0, 0, 30);
        cases.push_back({"11 bytes", Bytes(whole.begin(), whole.begin() + 11), 100});
    }
    cases.push_back({"longer than the packet size", SinglePacket(0, 0, 80), 100});
    {
        Bytes b = SinglePacket(0, 0, 69);
        b[0] = 0x80;
        cases.push_back({"first byte 0x80", b, 100});
    }
    {
        Bytes b = SinglePacket(0, 0, 69);
        b[4] = 0x9D;   // 2-byte stream numbers
        cases.push_back({"stream number length type 2", b, 100});
    }
    cases.push_back({"length differs from the packet length", SinglePacket(99, 0, 69), 100});
    cases.push_back({"padding reaches the data", SinglePacket(40, 9, 0), 100});
    {
        Bytes b = MultiPacket(0);
        b[14] = 0x80;   // count 0
        cases.push_back({"payload count 0", b, 100});
    }
    {
        Bytes b = MultiPacket(0);
        b[67] = 40;   // the second payload's length runs past the packet
        cases.push_back({"payload past the end", b, 100});
    }
    {
        Bytes b = MultiPacket(0);
        b[7] = 4;   // padding 4 that does not end the packet
        cases.push_back({"padding does not end the packet", b, 100});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASFDataPacket p(c.bytes.data(), uint32_t(c.bytes.size()), c.packetSize);
        EXPECT_FALSE(p.IsValid());
        EXPECT_EQ(p.GetPayloadCount(), 0);
        EXPECT_EQ(p.GetPayloadLength(0), 0u);
        Bytes out(c.packetSize);
        EXPECT_EQ(p.PadToPacketSize(out.data()), 0u);
    }
}

TEST(ASFDataPacketTest, ShiftTimesMovesEveryTime)
{
    Bytes b = MultiPacket(500);
    ASFDataPacket p(b.data(), 100, 100);
    p.ShiftTimes(1000);
    EXPECT_EQ(p.GetSendTime(), 7000u);
    EXPECT_EQ(LoadLE32(&b[8]), 7000u);
    EXPECT_EQ(p.GetPresentationTime(0), 6100u + 0x81 + 1000);
    EXPECT_EQ(p.GetPresentationTime(1), 7102u);
    ASFDataPacket again(b.data(), 100, 100);
    EXPECT_EQ(again.GetPresentationTime(1), 7102u);
    EXPECT_EQ(again.GetOffsetIntoMediaObject(1), 500u);   // replicated data of 8 bytes: the offset stays

    // A compressed payload keeps its presentation time in the offset field.
    Bytes c = {0x82, 0, 0, 0x40, 0x59};   // 2-byte packet length; object 1, offset 2 bytes, replicated 1
    LE(c, 40, 2);
    LE(c, 100, 4);
    LE(c, 0, 2);
    c.insert(c.end(), {0x03, 0x09});
    LE(c, 0xFFF0, 2);   // presentation time
    c.push_back(1);      // compressed: one byte of time delta
    c.push_back(10);
    c.push_back(12);     // one sub-payload of 12 bytes
    c.resize(40, 0xAB);
    ASFDataPacket q(c.data(), 40, 64);
    ASSERT_TRUE(q.IsValid());
    EXPECT_TRUE(q.IsCompressedPayload(0));
    EXPECT_EQ(q.GetOffsetIntoMediaObject(0), 0u);
    EXPECT_EQ(q.GetPresentationTime(0), 0xFFF0u);
    q.ShiftTimes(0x20);
    EXPECT_EQ(q.GetPresentationTime(0), 0x10010u);
    EXPECT_EQ(c[15] | c[16] << 8, 0x0010);   // written back with the field's 2-byte width
}

TEST(ASFDataPacketTest, DropOrphanFragmentsAndPadBack)
{
    Bytes b = MultiPacket(500);
    ASFDataPacket p(b.data(), 100, 100);
    uint8_t seen[128] = {};
    p.DropOrphanFragments(seen);
    EXPECT_EQ(seen[1], 1);
    EXPECT_EQ(seen[2], 0);
    ASSERT_EQ(p.GetPayloadCount(), 1);
    EXPECT_FALSE(p.HasMultiplePayloads());
    EXPECT_EQ(p.GetPaddingLength(), 0u);
    EXPECT_EQ(p.GetPacketLength(), 49u);   // 100 - 10 padding - 38 payload - flags byte - 2-byte length
    EXPECT_EQ(p.GetAvailableLength(), 49u);
    EXPECT_EQ(p.GetPayloadDataOffset(0), 29u);

    // The shortened bytes parse as a single-payload packet with the first payload's data.
    ASFDataPacket shortened(b.data(), 49, 100);
    ASSERT_TRUE(shortened.IsValid());
    EXPECT_FALSE(shortened.HasMultiplePayloads());
    ASSERT_EQ(shortened.GetPayloadCount(), 1);
    EXPECT_EQ(shortened.GetStreamNumber(0), 0x81);
    EXPECT_EQ(shortened.GetMediaObjectNumber(0), 3u);
    EXPECT_EQ(Bytes(b.begin() + 29, b.begin() + 49), Data(20, 10));

    Bytes full(100, 0xEE);
    ASSERT_EQ(shortened.PadToPacketSize(full.data()), 100u);
    ASFDataPacket padded(full.data(), 100, 100);
    ASSERT_TRUE(padded.IsValid());
    EXPECT_EQ(padded.GetPaddingLength(), 100u - (49 - 2 - 1) - 1);   // no length field; a 1-byte padding field
    EXPECT_EQ(padded.GetPayloadLength(0), 20u);
    EXPECT_EQ(Bytes(full.begin() + long(padded.GetPayloadDataOffset(0)),
                    full.begin() + long(padded.GetPayloadDataOffset(0)) + 20),
              Data(20, 10));
    EXPECT_EQ(padded.GetPresentationTime(0), 6100u + 0x81);

    // Seen streams keep their fragments; a second pass changes nothing.
    Bytes m = MultiPacket(500);
    uint8_t all[128] = {};
    all[2] = 1;
    ASFDataPacket kept(m.data(), 100, 100);
    kept.DropOrphanFragments(all);
    EXPECT_EQ(kept.GetPayloadCount(), 2);
    EXPECT_EQ(kept.GetPacketLength(), 100u);
    EXPECT_EQ(m, MultiPacket(500));
}

TEST(ASFDataPacketTest, PadTo300BytesShortUsesATwoByteField)
{
    // A packet 300 bytes short of 1000: 2-byte packet length, no padding field.
    Bytes b = {0x82, 0, 0, 0x40, 0x5D};
    LE(b, 700, 2);
    LE(b, 1234, 4);
    LE(b, 0, 2);
    b.insert(b.end(), {0x01, 0x02});
    LE(b, 0, 4);
    b.push_back(8);
    LE(b, 672, 4);
    LE(b, 1300, 4);
    const Bytes data = Data(700 - 28, 3);
    b.insert(b.end(), data.begin(), data.end());
    ASFDataPacket p(b.data(), 700, 1000);
    ASSERT_TRUE(p.IsValid());
    Bytes out(1000, 0xEE);
    ASSERT_EQ(p.PadToPacketSize(out.data()), 1000u);
    EXPECT_EQ(out[3], 0x10);   // no packet length, 2-byte padding
    EXPECT_EQ(out[5] | out[6] << 8, 300);
    ASFDataPacket q(out.data(), 1000, 1000);
    ASSERT_TRUE(q.IsValid());
    EXPECT_EQ(q.GetPacketLength(), 1000u);
    EXPECT_EQ(q.GetPaddingLength(), 300u);
    EXPECT_EQ(q.GetSendTime(), 1234u);
    EXPECT_EQ(q.GetPayloadLength(0), 672u);
    EXPECT_EQ(Bytes(out.begin() + 28, out.begin() + 700), data);
    EXPECT_EQ(Bytes(out.begin() + 700, out.end()), Bytes(300, 0));

    // A full-size packet is copied as it is.
    Bytes full = SinglePacket(0, 5, 100 - 31 - 5);
    ASFDataPacket f(full.data(), 100, 100);
    Bytes copy(100, 0xEE);
    ASSERT_EQ(f.PadToPacketSize(copy.data()), 100u);
    EXPECT_EQ(copy, full);
}

TEST(ASFDataPacketTest, WrittenHeaderParsesBack)
{
    Bytes b(28);
    ASSERT_EQ(WriteASFPacketHeader(b.data(), 50, 0x82, 9, 777, 33, 888), 28u);
    const Bytes expected = {
        0x82, 0x00, 0x00,         // error correction
        0xC0,                     // 2-byte packet length
        0x5D,                     // property flags
        0x4E, 0x00,               // packet length 78
        0x09, 0x03, 0x00, 0x00,   // send time 777
        0x21, 0x00,               // duration 33
        0x82,                     // stream 2, key frame
        0x09,                     // media object 9
        0x00, 0x00, 0x00, 0x00,   // offset 0
        0x08,                     // replicated data length
        0x32, 0x00, 0x00, 0x00,   // media object size 50
        0x78, 0x03, 0x00, 0x00,   // presentation time 888
    };
    EXPECT_EQ(b, expected);
    const Bytes payload = Data(50, 99);
    b.insert(b.end(), payload.begin(), payload.end());
    ASFDataPacket p(b.data(), 78, 3200);
    ASSERT_TRUE(p.IsValid());
    EXPECT_EQ(p.GetStreamNumber(0), 0x82);
    EXPECT_EQ(p.GetMediaObjectNumber(0), 9u);
    EXPECT_EQ(p.GetMediaObjectSize(0), 50u);
    EXPECT_EQ(p.GetPresentationTime(0), 888u);
    EXPECT_EQ(p.GetSendTime(), 777u);
    EXPECT_EQ(p.GetPayloadLength(0), 50u);
    EXPECT_EQ(p.GetPayloadDataOffset(0), 28u);
    EXPECT_EQ(p.GetFirstKeyFrameStream(), 2);
}

}   // namespace
