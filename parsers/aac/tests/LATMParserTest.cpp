/*
 * Builds LOAS frames, AudioSpecificConfigs and ADTS headers bit by bit and checks what the parser
 * reports for them: the status, the described format, and where the payload lies. ASCSpec and
 * MuxSpec say what a frame should contain, WriteASC and LOAS write it through Bits, and Info
 * passes the bytes to GetLOASFrameInfo. LATMState keeps the configuration between calls, so a
 * frame with useSame set parses only after a full one went through the same state. Expected
 * positions are sums of the widths the builders write, so changing a builder shifts them.
 */
#include "parsers/aac/LATMParser.h"

#include "foundation/BitStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A small MSB-first bit writer over a growing buffer.
class Bits {
public:
    // Writes the low n bits of v, highest first, and ignores bits above them. Put(3, 5) on an
    // empty writer leaves the byte 0xA0.
    void Put(uint32_t n, uint64_t v)
    {
        for (int i = int(n) - 1; i >= 0; i--) {
            // A zero byte is appended exactly when a bit is about to start one, so back() is the
            // byte being filled and its unused low bits stay 0.
            if (mBit % 8 == 0)
                mBytes.push_back(0);
            if ((v >> i) & 1)
                mBytes.back() |= uint8_t(0x80 >> (mBit % 8));
            mBit++;
        }
    }
    // A 2-bit byte count less one, then that many bytes. 0xFF takes 10 bits, 0x100 takes 18.
    void LatmValue(uint32_t v)
    {
        const int bytes = v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x1000000 ? 3 : 4;
        Put(2, uint32_t(bytes - 1));
        Put(8 * uint32_t(bytes), v);
    }
    void Align()
    {
        while (mBit % 8)
            Put(1, 0);
    }
    size_t BitCount() const { return mBit; }
    std::vector<uint8_t>& Bytes() { return mBytes; }

private:
    std::vector<uint8_t> mBytes;
    size_t mBit = 0;
};

// The defaults write 16 bits: 5 + 4 + 4, then 3 for the GA part. explicitPS matters only with
// explicitSBR set.
struct ASCSpec {
    int objectType = 2;
    int frequencyIndex = 3;   // 48000
    int channels = 2;
    bool explicitSBR = false;   // backward-compatible 0x2B7 signal after the GA configuration
    bool explicitPS = false;
};

// Writes an AudioSpecificConfig; returns its length in bits.
size_t WriteASC(Bits& b, const ASCSpec& s)
{
    const size_t start = b.BitCount();
    b.Put(5, uint32_t(s.objectType));
    b.Put(4, uint32_t(s.frequencyIndex));
    b.Put(4, uint32_t(s.channels));
    if (s.objectType == 8) {
        b.Put(1, 1);   // isBaseLayer
        b.Put(3, 0);   // ExcitationMode (MPE), SampleRateMode, FineRateControl
        b.Put(5, 9);   // MPE_Configuration
        b.Put(2, 0);
        b.Put(1, 0);
    } else if (s.objectType == 9) {
        b.Put(1, 1);
        b.Put(1, 1);   // HVXCvarMode
        b.Put(2, 1);
        b.Put(1, 0);
    } else {
        b.Put(3, 0);   // frameLengthFlag, dependsOnCoreCoder, extensionFlag
    }
    // The SBR signal adds 21 bits and the PS signal 12 more, so a default configuration grows from
    // 16 to 37 or 49.
    if (s.explicitSBR) {
        b.Put(11, 0x2B7);
        b.Put(5, 5);
        b.Put(1, 1);   // sbrPresentFlag
        b.Put(4, 6);   // 24000
        if (s.explicitPS) {
            b.Put(11, 0x548);
            b.Put(1, 1);
        }
    }
    return b.BitCount() - start;
}

// The defaults describe a version 0 frame with one sub-frame and its own configuration. With
// useSame set the configuration is not written, but frameLengthType and sameTimeFraming still
// shape the slot lengths, so they have to match the frame that set the state.
struct MuxSpec {
    bool useSame = false;
    int version = 0;
    int extraAscBits = 0;   // declared ascLen beyond the configuration (version 1), filled with ones
    int sameTimeFraming = 1;
    int subFrames = 1;
    ASCSpec asc = {};
    int frameLengthType = 0;
    int frameLength = 0;   // table index for CELP and HVXC types
    std::vector<std::vector<uint8_t>> payloads;   // one per sub-frame (frameLengthType 0)
    int slotCode = 0;   // for CELP and HVXC types
    int declaredExtra = 0;   // slot length beyond the payload, for an over-long payload
};

// A whole LOAS frame: syncword, length, AudioMuxElement.
std::vector<uint8_t> LOAS(const MuxSpec& m)
{
    Bits b;
    b.Put(11, 0x2B7);
    b.Put(13, 0);
    b.Put(1, m.useSame);
    if (!m.useSame) {
        b.Put(1, uint32_t(m.version));
        if (m.version == 1) {
            b.Put(1, 0);
            b.LatmValue(0xFF);
        }
        b.Put(1, uint32_t(m.sameTimeFraming));
        b.Put(6, uint32_t(m.subFrames - 1));
        b.Put(4, 0);   // numProgram
        b.Put(3, 0);   // numLayer
        if (m.version == 1) {
            // The length precedes the configuration, so a scratch writer measures it first. With 9
            // extra bits, 16 + 9 = 25 is declared.
            Bits probe;
            const size_t ascBits = WriteASC(probe, m.asc);
            b.LatmValue(uint32_t(ascBits + size_t(m.extraAscBits)));
            WriteASC(b, m.asc);
            for (int i = 0; i < m.extraAscBits; i++)
                b.Put(1, 1);
        } else {
            WriteASC(b, m.asc);
        }
        b.Put(3, uint32_t(m.frameLengthType));
        // The field depends on the type: 8 bits of buffer fullness for 0, a 6-bit table index for
        // 3 to 5, a 1-bit index for 6 and 7. Nothing is written for 1 and 2, which are tested
        // through GetLATMPayloadLengthBits instead.
        if (m.frameLengthType == 0)
            b.Put(8, 0xFF);
        else if (m.frameLengthType >= 3 && m.frameLengthType <= 5)
            b.Put(6, uint32_t(m.frameLength));
        else if (m.frameLengthType >= 6)
            b.Put(1, uint32_t(m.frameLength));
        b.Put(1, 0);   // otherDataPresent
        b.Put(1, 0);   // crcCheckPresent
    }
    for (int sub = 0; sub < m.subFrames; sub++) {
        const std::vector<uint8_t> payload =
            sub < int(m.payloads.size()) ? m.payloads[size_t(sub)] : std::vector<uint8_t>{};
        if (!m.sameTimeFraming) {
            b.Put(4, 0);   // numChunk
            b.Put(4, 0);   // streamIndx
        }
        if (m.frameLengthType == 0) {
            size_t n = payload.size() + size_t(m.declaredExtra);
            // The length is a run of bytes that ends at the first one below 255: 300 is 255, 45,
            // and exactly 255 is 255, 0. Without the closing 0 the reader would take payload for
            // length.
            while (n >= 255) {
                b.Put(8, 255);
                n -= 255;
            }
            b.Put(8, n);
            if (!m.sameTimeFraming)
                b.Put(1, 1);   // AuEndFlag
        } else if (m.frameLengthType == 3 || m.frameLengthType == 5 || m.frameLengthType == 7) {
            // Two bits choose among the lengths of the configured table row; types 4 and 6 have a
            // fixed length and write nothing.
            b.Put(2, uint32_t(m.slotCode));
        }
        for (uint8_t byte : payload)
            b.Put(8, byte);
    }
    b.Align();
    std::vector<uint8_t>& bytes = b.Bytes();
    while (bytes.size() < 8)
        bytes.push_back(0);
    // The length leaves out the 3 header bytes. A 40-byte payload with the default configuration
    // makes 397 bits, so 50 bytes and a length of 47. The mask on byte 1 saves the last three
    // syncword bits.
    const size_t length = bytes.size() - 3;
    bytes[1] = uint8_t((bytes[1] & 0xE0) | (length >> 8));
    bytes[2] = uint8_t(length);
    return bytes;
}

std::vector<uint8_t> Payload(size_t n, uint8_t first = 0x20)
{
    // n must be at least 1, since the first byte is overwritten.
    std::vector<uint8_t> p(n, 0x5A);
    p[0] = first;   // 0x20: a channel pair element first; 0x00: a single channel element
    return p;
}

std::unique_ptr<LATMState> NewState() { return std::make_unique<LATMState>(); }

int32_t Info(const std::vector<uint8_t>& frame, AACFrameInfo* info, LATMState* state)
{
    return GetLOASFrameInfo(frame.data(), int32_t(frame.size()), info, state);
}

TEST(LATMParserTest, FirstFrameCarriesItsConfiguration)
{
    auto state = NewState();
    AACFrameInfo info{};
    // Nothing to reuse yet, so -50; the same bytes are accepted at the end, once the second frame
    // has left a configuration in the state.
    const std::vector<uint8_t> same = LOAS({.useSame = true, .payloads = {Payload(12)}});
    EXPECT_EQ(Info(same, &info, state.get()), -50);
    const std::vector<uint8_t> first = LOAS({.payloads = {Payload(40)}});
    ASSERT_EQ(Info(first, &info, state.get()), 0);
    EXPECT_EQ(info.format, kAACFrameFormatLOAS);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sampleRate, 48000);
    EXPECT_EQ(info.audioObjectType, 2);
    EXPECT_EQ(info.bitRate, 128000);
    EXPECT_EQ(info.samplesPerFrame, 1024);
    EXPECT_EQ(info.packetCount, 1);
    EXPECT_EQ(info.frameBytes, int32_t(first.size()));
    EXPECT_EQ(state->payloadLengthBits[0], 40 * 8);
    // 24 header bits, 45 bits of mux configuration, 8 bits of slot length.
    EXPECT_EQ(state->payloadStartBit[0], 24 + 45 + 8);
    // 77 / 8 = 9: the offset rounds down to the byte the payload starts in, while the exact
    // position stays in the state.
    EXPECT_EQ(info.payloadOffset, state->payloadStartBit[0] / 8);
    EXPECT_EQ(Info(same, &info, state.get()), 0);
    EXPECT_EQ(state->payloadLengthBits[0], 12 * 8);
    EXPECT_EQ(state->payloadStartBit[0], 24 + 1 + 8);
}

TEST(LATMParserTest, FrameSizeLimits)
{
    auto state = NewState();
    AACFrameInfo info{};
    // A new configuration needs 16 bytes; one that reuses it needs 8.
    const std::vector<uint8_t> tinyConfig = LOAS({.payloads = {Payload(4)}});
    ASSERT_LT(tinyConfig.size(), 16u);
    EXPECT_EQ(Info(tinyConfig, &info, state.get()), -50);
    ASSERT_EQ(Info(LOAS({.payloads = {Payload(20)}}), &info, state.get()), 0);
    const std::vector<uint8_t> eight = LOAS({.useSame = true, .payloads = {Payload(3)}});
    ASSERT_EQ(eight.size(), 8u);
    // The element wants 4 bytes left after the slot length, so the frame is read with its successor.
    std::vector<uint8_t> two = eight;
    // Alone, 64 - 33 = 31 bits follow the slot length, one short of 4 bytes. The reported
    // frameBytes must still be 8, the first frame without its successor.
    two.insert(two.end(), eight.begin(), eight.end());
    EXPECT_EQ(Info(two, &info, state.get()), 0);
    EXPECT_EQ(info.frameBytes, 8);
    EXPECT_EQ(state->payloadLengthBits[0], 24);
    EXPECT_EQ(GetLOASFrameInfo(eight.data(), 7, &info, state.get()), -50);
    EXPECT_EQ(GetLOASFrameInfo(eight.data(), 3, &info, state.get()), -50);
    std::vector<uint8_t> badSync = eight;
    badSync[1] ^= 0x20;
    EXPECT_EQ(Info(badSync, &info, state.get()), -50);
}

TEST(LATMParserTest, DeclaredConfigurationLengthIsSkippedTo)
{
    // 9 bits of ones after the configuration: read as fields they would make frameLengthType 7.
    auto state = NewState();
    AACFrameInfo info{};
    ASSERT_EQ(Info(LOAS({.version = 1, .extraAscBits = 9, .payloads = {Payload(30)}}), &info, state.get()), 0);
    EXPECT_EQ(state->audioMuxVersion, 1);
    EXPECT_EQ(state->taraBufferFullness, 0xFF);
    EXPECT_EQ(state->streams[0].ascLen, 16 + 9);
    // Shows that the reader moved on by ascLen rather than by the 16 bits it parsed.
    EXPECT_EQ(state->streams[0].frameLengthType, 0);
    EXPECT_EQ(state->streams[0].latmBufferFullness, 0xFF);
    EXPECT_EQ(state->payloadLengthBits[0], 30 * 8);
}

TEST(LATMParserTest, ExplicitSBRAndPSNeedADeclaredLength)
{
    Bits b;
    const int32_t bits = int32_t(WriteASC(b, {.explicitSBR = true, .explicitPS = true}));
    ASSERT_EQ(bits, 16 + 21 + 12);
    b.Put(16, 0);
    struct Case {
        int32_t declared;
        int32_t sbr, ps, consumed;
    };
    const Case cases[] = {
        {0, -1, -1, 16},             // no declared length: never read
        {16 + 15, -1, -1, 16},       // 15 bits left after the GA part: not read
        {16 + 21 + 11, 1, -1, 37},   // SBR read, too few bits left for PS
        {bits, 1, 1, bits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared);
        AudioSpecificConfig asc{};
        BitStream r(b.Bytes().data(), int32_t(b.Bytes().size()));
        // The result is the number of bits read, not the declared length: 16 of 31 and 37 of 48
        // here, so skipping the rest is left to the caller. A flag of -1 means the extension was
        // not read, as opposed to read and 0.
        EXPECT_EQ(ParseAudioSpecificConfig(&asc, r, c.declared), c.consumed);
        EXPECT_EQ(asc.sbrPresentFlag, c.sbr);
        EXPECT_EQ(asc.psPresentFlag, c.ps);
        if (c.sbr == 1) {
            EXPECT_EQ(asc.extensionAudioObjectType, 5);
            EXPECT_EQ(asc.syncExtensionType, 0x2B7);
            EXPECT_EQ(asc.extensionSamplingFrequency, 24000);
        }
        EXPECT_EQ(asc.audioObjectType, 2);
        EXPECT_EQ(asc.samplingFrequency, 48000);
    }
    // Implicit HE-AAC v2 (object type 29): both flags, then the core type.
    Bits he;
    he.Put(5, 29);
    he.Put(4, 6);
    he.Put(4, 1);
    he.Put(4, 3);
    he.Put(5, 2);
    he.Put(3, 0);
    AudioSpecificConfig asc{};
    // A declared length of 0 suffices here, as the extension sits in front: index 6 is the core's
    // 24000, index 3 the extended 48000. The bits are 5 + 4 + 4 + 4 + 5 + 3 = 25.
    BitStream r(he.Bytes().data(), int32_t(he.Bytes().size()));
    EXPECT_EQ(ParseAudioSpecificConfig(&asc, r, 0), 25);
    EXPECT_EQ(asc.audioObjectType, 2);
    EXPECT_EQ(asc.sbrPresentFlag, 1);
    EXPECT_EQ(asc.psPresentFlag, 1);
    EXPECT_EQ(asc.extensionSamplingFrequency, 48000);
    EXPECT_EQ(asc.samplingFrequency, 24000);
    EXPECT_EQ(asc.channelCount, 1);
}

TEST(LATMParserTest, SingleChannelElementRuleNeedsSharedTimeFraming)
{
    // The configuration signals two channels in both rounds. A first payload byte of 0x00 opens
    // with the 3-bit id 0, a single channel element, and lowers the count to 1, but only under
    // shared time framing.
    for (int shared : {1, 0}) {
        SCOPED_TRACE(shared);
        auto state = NewState();
        AACFrameInfo info{};
        ASSERT_EQ(Info(LOAS({.sameTimeFraming = shared, .payloads = {Payload(30, 0x00)}}), &info, state.get()), 0);
        EXPECT_EQ(info.channels, shared ? 1 : 2);
        EXPECT_EQ(state->payloadLengthBits[0], 30 * 8);
    }
    // A channel pair first keeps the signalled count.
    auto state = NewState();
    AACFrameInfo info{};
    ASSERT_EQ(Info(LOAS({.payloads = {Payload(30, 0x20)}}), &info, state.get()), 0);
    EXPECT_EQ(info.channels, 2);
}

TEST(LATMParserTest, LastSubFrameIsRecorded)
{
    auto state = NewState();
    AACFrameInfo info{};
    const std::vector<uint8_t> frame = LOAS({.subFrames = 2, .payloads = {Payload(20), Payload(33)}});
    ASSERT_EQ(Info(frame, &info, state.get()), 0);
    // The field holds the count less one. Both sub-frames are recorded in the same entry of the
    // payload arrays, so the values of the first are gone afterwards.
    EXPECT_EQ(state->numSubFrames, 1);
    EXPECT_EQ(state->payloadLengthBits[0], 33 * 8);
    // The second payload follows the first and its own one-byte slot length.
    EXPECT_EQ(state->payloadStartBit[0], 24 + 45 + 8 + 20 * 8 + 8);
}

TEST(LATMParserTest, OverLongPayloadIsRecordedAndFlagged)
{
    auto state = NewState();
    const std::vector<uint8_t> frame = LOAS({.payloads = {Payload(30)}, .declaredExtra = 10});
    BitStream r(frame.data(), int32_t(frame.size()));
    // The element parser expects the reader just past the 3-byte LOAS header. Positions still
    // count from the frame start, since the reader was opened on the whole frame.
    r.SkipBytes(3);
    ParseLATMAudioMuxElement(state.get(), true, r);
    // The slot announces 40 bytes and the frame holds 30. That is a payload error alone: the
    // declared length is recorded and the configuration stays usable.
    EXPECT_EQ(state->errorFlags, kLATMErrorPayload);
    EXPECT_EQ(state->configValid, 1);
    EXPECT_EQ(state->payloadLengthBits[0], 40 * 8);
    EXPECT_EQ(state->payloadStartBit[0], 24 + 45 + 8);
}

TEST(LATMParserTest, CelpAndHvxcFrameLengths)
{
    struct Case {
        const char* name;
        int objectType, frameLengthType, index, slotCode;
        int32_t bits;   // expected payload length; 0: refused
    };
    const Case cases[] = {
        {"CELP fixed row 5", 8, 4, 5, 0, 165},
        {"CELP 1-of-4 code 0", 8, 5, 5, 0, 167},
        {"CELP 1-of-4 code 1 row 28", 8, 5, 28, 1, 40},
        {"CELP 1-of-4 code 3", 8, 5, 5, 3, 2},
        {"CELP 1-of-2 code 0", 8, 3, 36, 0, 320},
        {"CELP 1-of-2 code 1", 8, 3, 36, 1, 276},
        {"CELP 1-of-2 code 2 selects none", 8, 3, 36, 2, 0},
        {"CELP row 62 is empty", 8, 4, 62, 0, 0},
        {"HVXC fixed 4 kbit/s", 9, 6, 1, 0, 80},
        {"HVXC variable code 2", 9, 7, 1, 2, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MuxSpec spec;
        spec.asc = {.objectType = c.objectType, .frequencyIndex = 11, .channels = 1};
        spec.frameLengthType = c.frameLengthType;
        spec.frameLength = c.index;
        spec.slotCode = c.slotCode;
        std::vector<uint8_t> frame = LOAS(spec);
        frame.resize(frame.size() + 64, 0x11);   // room for the payload
        // LOAS wrote the length before the frame grew, so it is patched again; without this the
        // added 64 bytes would lie outside the frame. Their 512 bits cover the longest case, 320.
        const size_t length = frame.size() - 3;
        frame[1] = uint8_t((frame[1] & 0xE0) | (length >> 8));
        frame[2] = uint8_t(length);
        auto state = NewState();
        AACFrameInfo info{};
        // A length of 0 means the row and code select nothing, and the frame is refused.
        // frameLength holds the raw index even then.
        EXPECT_EQ(Info(frame, &info, state.get()), c.bits ? 0 : -50);
        EXPECT_EQ(state->payloadLengthBits[0], c.bits);
        EXPECT_EQ(state->streams[0].frameLength, c.index);
        if (c.bits) {
            EXPECT_EQ(info.sampleRate, 8000);
            EXPECT_EQ(info.audioObjectType, c.objectType);
        }
    }
    // Streams other than 0 use the second CELP table.
    LATMStreamConfig config{};
    config.frameLengthType = 4;
    config.frameLength = 4;
    EXPECT_EQ(GetLATMPayloadLengthBits(&config, 0, 0), 156);
    EXPECT_EQ(GetLATMPayloadLengthBits(&config, 1, 0), 368);
    config.frameLengthType = 5;
    EXPECT_EQ(GetLATMPayloadLengthBits(&config, 1, 1), 21);
    config.frameLengthType = 1;
    config.frameLength = 100;
    // Type 1 counts bytes from 20 up: (100 + 20) * 8 = 960.
    EXPECT_EQ(GetLATMPayloadLengthBits(&config, 0, 0), 960);
    config.frameLengthType = 2;
    EXPECT_EQ(GetLATMPayloadLengthBits(&config, 0, 9), 0);
}

TEST(LATMParserTest, ShortConfigurationInvalidatesTheState)
{
    auto state = NewState();
    AACFrameInfo info{};
    ASSERT_EQ(Info(LOAS({.payloads = {Payload(30)}}), &info, state.get()), 0);
    const std::vector<uint8_t> frame = LOAS({.payloads = {Payload(30)}});
    // Of 56 bits, 24 are header, leaving 32 for a 45-bit configuration. The state was valid
    // before, so this shows that a failed configuration also drops the old one and the next
    // reusing frame gets -50.
    BitStream r(frame.data(), 7);   // the configuration runs short
    r.SkipBytes(3);
    ParseLATMAudioMuxElement(state.get(), true, r);
    EXPECT_EQ(state->configValid, 0);
    EXPECT_NE(state->errorFlags & kLATMErrorStreamMuxConfig, 0);
    EXPECT_EQ(Info(LOAS({.useSame = true, .payloads = {Payload(12)}}), &info, state.get()), -50);
}

// An ADTS header: 7 bytes, or 9 with protection_absent 0.
std::vector<uint8_t> ADTS(int frequencyIndex, int channels, int frameLength, int rawBlocks = 0, int layer = 0,
                          bool crc = false)
{
    // The fields add up to 56 bits. Only the header is built; frameLength is written as given, so
    // a case can declare 300 bytes without supplying them.
    Bits b;
    b.Put(12, 0xFFF);
    b.Put(1, 0);
    b.Put(2, uint32_t(layer));
    b.Put(1, crc ? 0 : 1);
    b.Put(2, 1);   // profile: LC
    b.Put(4, uint32_t(frequencyIndex));
    b.Put(1, 0);
    b.Put(3, uint32_t(channels));
    b.Put(4, 0);
    b.Put(13, uint32_t(frameLength));
    b.Put(11, 0x7FF);
    b.Put(2, uint32_t(rawBlocks));
    if (crc)
        b.Put(16, 0xBEEF);
    return b.Bytes();
}

TEST(LATMParserTest, ADTSHeadersAndRefusals)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t status, channels, rate, headerLength;
    };
    // Too few bytes to hold a header give -50; a header that is there but unusable gives -208. The
    // no-syncword row begins 0xFFE, one bit off from 0xFFF.
    const Case cases[] = {
        {"stereo 44.1", ADTS(4, 2, 300), 0, 2, 44100, 7},
        {"configuration 0 counts as 2", ADTS(3, 0, 300), 0, 2, 48000, 7},
        {"7.1", ADTS(3, 7, 300), 0, 8, 48000, 7},
        {"with CRC", ADTS(5, 1, 300, 0, 0, true), 0, 1, 32000, 9},
        {"index 13", ADTS(13, 2, 300), -208, 0, 0, 0},
        {"index 15", ADTS(15, 2, 300), -208, 0, 0, 0},
        {"two raw data blocks", ADTS(3, 2, 300, 1), -208, 0, 0, 0},
        {"layer 1", ADTS(3, 2, 300, 0, 1), -208, 0, 0, 0},
        {"shorter than its header", ADTS(3, 2, 10), -208, 0, 0, 0},
        {"CRC header needs 13", ADTS(3, 2, 12, 0, 0, true), -208, 0, 0, 0},
        {"six bytes", std::vector<uint8_t>(6, 0xFF), -50, 0, 0, 0},
        {"no syncword", std::vector<uint8_t>{0xFF, 0xE1, 0x50, 0x80, 0x20, 0x1F, 0xFC}, -208, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AACFrameInfo info{};
        ASSERT_EQ(GetADTSFrameInfo(c.bytes.data(), int32_t(c.bytes.size()), &info), c.status);
        if (c.status != 0)
            continue;
        EXPECT_EQ(info.format, kAACFrameFormatADTS);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sampleRate, c.rate);
        EXPECT_EQ(info.payloadOffset, c.headerLength);
        EXPECT_EQ(info.frameBytes, 300);
        EXPECT_EQ(info.audioObjectType, 2);
    }
}

TEST(LATMParserTest, Tables)
{
    EXPECT_EQ(GetAACSamplingFrequency(0), 96000);
    EXPECT_EQ(GetAACSamplingFrequency(12), 7350);
    // Index 13 and channel configuration 8 lie past the usable values and answer 0; an ADTS header
    // with index 13 is refused above.
    EXPECT_EQ(GetAACSamplingFrequency(13), 0);
    EXPECT_EQ(GetAACChannelCount(7), 8);
    EXPECT_EQ(GetAACChannelCount(8), 0);
    EXPECT_EQ(kLATMCelpFrameLengths[13][0], 154);
    EXPECT_EQ(kLATMCelpFrameLengths[13][5], 134);
    EXPECT_EQ(kLATMCelpFrameLengths[42][0], 422);
    EXPECT_EQ(kLATMCelpFrameLengths[43][2], 40);
    EXPECT_EQ(kLATMCelpFrameLengths[58][5], 172);
    EXPECT_EQ(kLATMCelpOtherFrameLengths[3][0], 20);
    EXPECT_EQ(kLATMCelpOtherFrameLengths[19][0], 148);
    EXPECT_EQ(kLATMCelpOtherFrameLengths[20][0], 0);
    EXPECT_EQ(kLATMHvxcFrameLengths[1][3], 3);
}

}  // namespace
