// The DTS header readers: ffmpeg's core frames against their bits read by hand, and headers written with
// the bit writer, with distinctive values in every field, read back field by field, cut short and with
// other syncs.

#include "components/rawaudio/DTSExtensionHeaders.h"

#include "DTSTestFrames.h"
#include "RawAudioTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

using rawtest::Bytes;

// Writes fields MSB first and returns each value, so that an expected record is built beside the bytes.
struct Writer {
    // The buffer starts as zeros, so bytes that Seek jumps over stay zero in the finished header.
    // The sizes used here stay well below 4096 bytes.
    Bytes buf = Bytes(4096, 0);
    // Points into buf, so buf has to be declared, and therefore initialised, first. A copied
    // Writer would still write into the original's buffer; pass it by reference, as WriteAsset
    // does.
    BitStream w{buf.data(), 0, 4096};
    // The returned value is cut to the n bits that were written, so w(3, 9) gives 1, just what a
    // reader can get back. Width 32 is kept apart because shifting a 32-bit value by 32 is
    // undefined. A 32-bit value with its top bit set comes back negative, which matches the signed
    // fields of the records.
    SInt32 operator()(int n, UInt32 v)
    {
        w.WriteBits(UInt32(n), v);
        return SInt32(n < 32 ? v & ((1u << n) - 1) : v);
    }
    SInt64 Bit() const { return SInt64(w.GetBytePosition()) * 8 + w.GetBitOffset(); }
    // Moves without writing. The builders use it to put a checksum at the end of a header or to
    // start a set at its declared offset, whatever the fields before it took up.
    void Seek(SInt64 bit)
    {
        w.SetBytePosition(SInt32(bit / 8));
        w.SetBitOffset(SInt32(bit % 8));
    }
    // Counts from the start of the buffer, not from the write position, so trailing bytes that
    // were never written can be included.
    Bytes Take(size_t n) const { return Bytes(buf.begin(), buf.begin() + long(n)); }
};

// A copy of exactly n bytes on the heap, so that asan sees any read past them.
std::unique_ptr<UInt8[]> Exact(const Bytes& b, size_t n)
{
    auto p = std::make_unique<UInt8[]>(std::max<size_t>(n, 1));
    if (n > 0)
        std::memcpy(p.get(), b.data(), n);
    return p;
}

// ---- Core headers ----

// Bits read by hand, MSB first.
UInt32 HandBits(const Bytes& b, int& bit, int n)
{
    // Moves the caller's bit position on by n, so successive calls walk through the header. It
    // does not go through BitStream, which keeps the expected values independent of that class.
    UInt32 v = 0;
    for (int i = 0; i < n; ++i, ++bit)
        v = v << 1 | ((b[size_t(bit / 8)] >> (7 - bit % 8)) & 1);
    return v;
}

TEST(DTSCoreHeaderTest, FFmpegFramesReadAsTheirBits)
{
    if (!rawtest::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg makes the streams";
    // The last three columns tie the readings to the stream that was asked for: going from 48000
    // to 24000 changes sfreq from 13 to 12, and stereo has lff 0 where 5.1 has 2.
    const struct {
        const char* layout;
        int rate;
        SInt32 amode, sfreq, lff;
    } cases[] = {{"5.1", 48000, 9, 13, 2}, {"stereo", 48000, 2, 13, 0}, {"stereo", 24000, 2, 12, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + std::to_string(c.rate));
        const Bytes& stream = rawtest::FFmpegStream(c.layout, c.rate, 0.5, "-c:a dca -strict -2 -f dts");
        const auto frames = rawtest::SplitDTSFrames(stream);
        // Has to be an ASSERT, as the loop below indexes the first three frames.
        ASSERT_GE(frames.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            const Bytes& f = frames[k];
            // Starts after the 32-bit sync word.
            int bit = 32;
            // Field widths in the order of the record's members, 56 bits together. The values go
            // into one flat list so that the record can be compared as an array of words.
            const int widths[] = {1, 5, 1, 7, 14, 6, 4, 5, 1, 1, 1, 1, 1, 3, 1, 1, 2, 1};
            std::vector<SInt32> want;
            for (int w : widths)
                want.push_back(SInt32(HandBits(f, bit, w)));
            // The third field, want[2], tells whether 16 more bits follow. When it is clear no
            // bits are consumed, yet the record still has the word, and it must be zero.
            want.push_back(want[2] ? SInt32(HandBits(f, bit, 16)) : 0);
            for (int w : {1, 4, 2, 3, 1, 1, 4})
                want.push_back(SInt32(HandBits(f, bit, w)));
            // The last two fields are stored in the stream as one less than the value the record
            // holds.
            want.push_back(SInt32(HandBits(f, bit, 4)) + 1);
            want.push_back(SInt32(HandBits(f, bit, 3)) + 1);
            DTSCoreHeader h;
            // Filled with a pattern first, so that a field the reader forgets to write does not
            // pass as zero.
            std::memset(&h, 0x55, sizeof h);
            const auto exact = Exact(f, f.size());
            // The result is the header's length rounded up to whole bytes: 111 bits give 14, and
            // 127 bits, with the optional 16, give 16.
            EXPECT_EQ(ParseDTSCoreHeader(&h, exact.get(), SInt32(f.size())), (bit + 7) / 8);
            // The word-by-word comparison holds only while the record is nothing but 32-bit fields
            // in stream order. A field added to the record without a width above fails here.
            ASSERT_EQ(sizeof h, want.size() * 4);
            SInt32 got[sizeof h / 4];
            std::memcpy(got, &h, sizeof h);
            for (size_t i = 0; i < want.size(); ++i)
                EXPECT_EQ(got[i], want[i]) << "field " << i;
            // frameSize keeps the stored value, one less than the frame's bytes, unlike the
            // extension headers' sizes, which are kept with the one added.
            EXPECT_EQ(h.frameSize + 1, SInt32(f.size()));
            EXPECT_EQ(h.amode, c.amode);
            EXPECT_EQ(h.sfreq, c.sfreq);
            EXPECT_EQ(h.lff, c.lff);
        }
    }
}

// With cpf set the numeric fields are at their maximum and the optional 16 bits are present;
// without it they hold mixed patterns. Neighbouring flags mostly get opposite values, so that a
// reader off by one bit or swapping two of them shows up.
Bytes CoreHeader(bool cpf, DTSCoreHeader& e)
{
    Writer w;
    // Clears hcrc too, which is not assigned when cpf is false and must then be read as zero.
    e = {};
    w(32, kDTSCoreSync);
    e.frameType = w(1, cpf ? 1 : 0);
    e.deficitSamples = w(5, cpf ? 31 : 0x15);
    e.crcPresent = w(1, cpf);
    e.blocks = w(7, cpf ? 127 : 0x2A);
    e.frameSize = w(14, cpf ? 0x3FFF : 0x2345);
    e.amode = w(6, cpf ? 63 : 0x29);
    e.sfreq = w(4, cpf ? 15 : 0xA);
    e.rate = w(5, cpf ? 31 : 0x13);
    e.mix = w(1, cpf ? 0 : 1);
    e.dynf = w(1, cpf);
    e.timef = w(1, !cpf);
    e.auxf = w(1, cpf);
    e.hdcd = w(1, !cpf);
    e.extAudioID = w(3, cpf ? 7 : 5);
    e.extAudio = w(1, cpf);
    e.aspf = w(1, !cpf);
    e.lff = w(2, cpf ? 3 : 1);
    e.hflag = w(1, cpf);
    if (cpf)
        e.hcrc = w(16, 0xBEEF);
    e.filts = w(1, !cpf);
    e.vernum = w(4, cpf ? 15 : 9);
    e.chist = w(2, cpf ? 3 : 2);
    e.pcmr = w(3, cpf ? 7 : 6);
    e.sumf = w(1, cpf);
    e.sums = w(1, !cpf);
    e.dialnorm = w(4, cpf ? 15 : 0xC);
    e.subframes = w(4, cpf ? 15 : 3) + 1;
    e.primaryChannels = w(3, cpf ? 7 : 4) + 1;
    // The header rounded up to whole bytes plus two spare ones: 16 + 2 with cpf, 14 + 2 without.
    // The spare bytes keep the length the reader returns distinct from the length it was given.
    return w.Take(size_t(w.Bit() + 7) / 8 + 2);
}

// ---- Extension headers written by hand ----

Bytes XChHeader(DTSXChHeader& e)
{
    // 32 + 10 + 4 + 3 = 49 bits, so the header ends in its seventh byte, the result the case
    // expects. Eight bytes are handed over.
    Writer w;
    w(32, kDTSXChSync);
    e.frameSize = w(10, 0x2D5) + 1;
    e.amode = w(4, 0xB);
    e.field3 = w(3, 7) + 1;
    return w.Take(8);
}

Bytes X96SubstreamHeader(UInt32 revision, DTSX96Header& e)
{
    Writer w;
    e = {};
    w(32, kDTSX96Sync);
    e.headerSize = w(12, 0xABC) + 1;
    e.revision = w(4, revision);
    e.crcFlag = w(1, 1);
    // The comma expression still writes five one bits but expects 32, so a reader that used them
    // would give 31 and fail. Revisions 7 and 8, the two used by the cases, lie on either side of
    // the limit.
    e.bits = revision < 8 ? w(5, 0x17) : (w(5, 0x1F), 32);   // from revision 8 the 5 bits are not read
    return w.Take(12);
}

Bytes X96CoreHeader(bool crcFlag, DTSX96Header& e)
{
    Writer w;
    e = {};
    w(32, kDTSX96Sync);
    e.headerSize = w(6, 23) + 1;   // 24 bytes from the sync
    // The two variants also cover both sides of the revision limit: 3 has the five bits in each
    // set, 9 does not.
    e.revision = w(4, crcFlag ? 3 : 9);
    e.crcFlag = w(1, crcFlag);
    e.channelSets = w(2, 3) + 1;
    // Sizes in bytes of the four channel sets that follow the header. The sets start at 24, 34, 41
    // and 53, and the whole ends at 58. The sizes differ so that using the wrong set's size lands
    // in the wrong place.
    const UInt32 sizes[4] = {10, 7, 12, 5};
    for (int i = 0; i < 4; ++i)
        e.setSize[i] = w(12, sizes[i] - 1) + 1;
    for (int i = 0; i < 4; ++i)
        e.setChannels[i] = w(3, UInt32(7 - i)) + 1;
    // The checksum takes the last two of the 24 header bytes. The fields before it end in the 14th
    // byte, so a reader that took the checksum straight after them would get zeros.
    w.Seek(22 * 8);
    e.crc = w(16, 0xC3A5);
    SInt64 at = 24;
    for (int i = 0; i < 4; ++i) {
        w.Seek(at * 8);
        // Each set begins at its own offset and needs at most 7 + 16 + 1 + 5 = 29 bits, which fits
        // even the smallest set of five bytes.
        e.setField[i] = w(7, UInt32(0x7F - 9 * i)) + 1;
        if (crcFlag)
            e.setCrc[i] = w(16, 0x1234u * UInt32(i + 1));
        e.setFlag[i] = w(1, UInt32(i & 1));
        e.setBits[i] = e.revision < 8 ? w(5, UInt32(0x1F - i)) : 32;
        at += sizes[i];
    }
    return w.Take(size_t(at));
}

Bytes XBRHeader(DTSXBRHeader& e)
{
    Writer w;
    e = {};
    w(32, kDTSXBRSync);
    // The 18 bytes reach to the end of the checksum at 16; the four sets follow at 18, 27, 33 and
    // 41.
    e.headerSize = w(6, 17) + 1;   // 18 bytes
    e.channelSets = w(2, 3) + 1;
    const UInt32 sizes[4] = {9, 6, 8, 7};
    for (int i = 0; i < 4; ++i)
        e.setFrameSize[i] = w(14, sizes[i] - 1) + 1;
    e.flag = w(1, 1);
    w.Seek(16 * 8);
    e.crc = w(16, 0x5AA5);
    SInt64 at = 18;
    for (int i = 0; i < 4; ++i) {
        w.Seek(at * 8);
        // The first set has the full eight channels, the others 2, 3 and 4. The channelField
        // entries beyond a set's channels stay zero in the expected record, so the reader has to
        // clear them.
        e.setChannels[i] = w(3, i == 0 ? 7 : UInt32(i)) + 1;
        // Two bits with 5 added, giving 8, 7, 6 and 5 over the four sets.
        e.setBandField[i] = w(2, UInt32(3 - i)) + 5;
        for (int c = 0; c < e.setChannels[i]; ++c)
            e.channelField[i][c] = w(3, UInt32((c + i) % 8)) + 1;
        at += sizes[i];
    }
    return w.Take(size_t(at));
}

Bytes XXCHHeader(DTSXXCHHeader& e, bool crcPresent)
{
    Writer w;
    e = {};
    w(32, kDTSXXCHSync);
    // The 32 bytes include a gap: the fields end in the 17th byte and the checksum sits at 30.
    e.headerSize = w(6, 31) + 1;   // 32 bytes
    e.crcPresent = w(1, crcPresent);
    e.maskWidth = w(5, 31) + 1;
    e.channelSets = w(2, 3) + 1;
    const UInt32 sizes[4] = {12, 11, 10, 9};
    for (int i = 0; i < 4; ++i)
        e.setFrameSize[i] = w(14, sizes[i] - 1) + 1;
    e.coreSpeakerMask = w(32, 0x8000F00Du);
    w.Seek(30 * 8);
    // The 16 bits are written in both variants, but are expected in the record only when
    // crcPresent is set. Without the flag the reader must leave zero although the bytes are there.
    const SInt32 crc = w(16, 0x0FF0);
    e.crc = crcPresent ? crc : 0;
    SInt64 at = 32;
    for (int i = 0; i < 4; ++i) {
        w.Seek(at * 8);
        e.setChannels[i] = w(7, UInt32(0x7F - i)) + 1;
        e.setField[i] = w(3, UInt32(i)) + 1;
        // With a maskWidth of 32 a set stores only 26 bits, which belong above the six lowest. For
        // the first set 0x2ABCDEF becomes 0xAAF37BC0. The shift is done unsigned because the
        // result reaches the sign bit.
        e.setSpeakerMask[i] = SInt32(UInt32(w(26, 0x2ABCDEFu >> i)) << 6);
        e.setFlag[i] = w(1, UInt32(i & 1));
        if (e.setFlag[i]) {
            e.setFlag2[i] = w(1, 1);
            e.setBits[i] = w(6, 0x2A);
        } else {
            w(7, 0x7F);   // not read: the flag is clear
        }
        at += sizes[i];
    }
    return w.Take(size_t(at));
}

Bytes XLLHeader(DTSXLLHeader& e, bool flag)
{
    Writer w;
    e = {};
    w(32, kDTSXLLSync);
    e.version = w(4, 15) + 1;
    e.headerSize = w(8, 19) + 1;   // 20 bytes
    // Gives the width of the next field, 32 or 21 bits. The 32-bit variant covers the widest read,
    // the other one moves the fields behind it off their earlier bit positions.
    e.sizeWidth = w(5, flag ? 31 : 20) + 1;
    e.frameSize = w(e.sizeWidth, flag ? 0xFEDCBA98u : 0x1ABCDEu);
    e.channelSets = w(4, 15) + 1;
    // Stored as exponents: 6 gives 64 segments and 9 gives 512 samples.
    e.segments = 1 << w(4, 6);
    e.samplesPerSegment = 1 << w(4, 9);
    e.width = w(5, 30) + 1;
    e.code = w(2, 2);
    e.flag = w(1, flag);
    e.field5 = w(5, 17) + 1;
    // Four bits are written either way, so the layout does not change with the flag; only the
    // expected bits4 does, staying zero when the flag is clear.
    if (flag)
        e.bits4 = w(4, 0xD);
    else
        w(4, 0xF);   // not read
    w.Seek(18 * 8);
    e.crc = w(16, 0x7E81);
    return w.Take(20);
}

// An asset descriptor of the coding mode at the writer's position, of `bytes` bytes.
void WriteAsset(Writer& w, const DTSSubstreamHeader& h, int mode, int variant, DTSAssetDescriptor& d, SInt32 bytes)
{
    // The shape of the descriptor depends on h, so its staticFields, mix fields and headerSizeType
    // must be set before the call. Variant 0 turns on the optional parts, variant 1 drops the drc
    // code, and variant 2 is not one-to-one and has no mix data.
    d = {};
    // A descriptor need not start on a byte boundary, so its size is counted from this bit.
    const SInt64 start = w.Bit();
    d.size = w(9, UInt32(bytes - 1)) + 1;
    d.index = w(3, UInt32(variant + 4));
    const bool full = variant == 0;
    if (h.staticFields) {
        d.typeFlag = w(1, full);
        if (full)
            d.type = w(4, 0xA);
        d.languageFlag = w(1, full);
        if (full)
            d.language = w(24, 0x656E67);   // "eng"
        d.infoTextFlag = w(1, full);
        if (full) {
            d.infoTextLength = w(10, 2) + 1;
            for (int i = 0; i < 3; ++i)
                d.infoText[i] = UInt8(w(8, UInt32('x' + i)));
        }
        d.bitResolution = w(5, 23) + 1;
        d.maxRateCode = w(4, UInt32(13 - variant));
        d.totalChannels = w(8, full ? 7 : 1) + 1;   // 8 channels, or 2
        d.oneToOne = w(1, variant != 2);
        if (d.oneToOne) {
            // The two flags exist only above 2 and 6 channels. Variant 0 with 8 channels has both;
            // variant 1 with 2 channels has neither, and the next field follows at once.
            if (d.totalChannels > 2)
                d.embeddedStereo = w(1, 1);
            if (d.totalChannels > 6)
                d.embeddedSix = w(1, 1);
            d.speakerMaskFlag = w(1, 1);
            d.maskWidth = (w(2, 3) + 1) * 4;   // 16
            d.speakerMask = w(16, 0x080F);
            d.remapSets = w(3, full ? 2 : 0);
            if (full) {
                d.remapMask[0] = w(16, 0x0009);   // 2 speakers
                d.remapMask[1] = w(16, 0x0001);   // 1 speaker
                // Each set has a channel count, then for each of its speakers a mask of that many
                // bits, then one 5-bit code for each bit set in the mask. The first set has 4
                // channels and 2 speakers: 0b1011 brings three codes and 0b0001 one.
                d.remapChannels[0] = w(5, 3) + 1;
                w(4, 0b1011), w(5, 1), w(5, 2), w(5, 3);   // three codes
                w(4, 0b0001), w(5, 4);                     // one
                d.remapChannels[1] = w(5, 1) + 1;
                w(2, 0b11), w(5, 5), w(5, 6);   // two
                // The codes are only counted in the record: 3 + 1 from the first set and 2 from
                // the second.
                d.remapCodes = 6;
            }
        } else {
            d.representationType = w(3, 5);
        }
    }
    d.drcFlag = w(1, variant != 1);
    if (d.drcFlag)
        d.drcCode = w(8, 0xA7);
    d.dialNormFlag = w(1, 1);
    d.dialNormCode = w(5, UInt32(0x1D - variant));
    // Needs both the drc code and the embedded stereo flag, which of the descriptors written here
    // only variant 0 has. It comes after the dialnorm code, not next to the first drc code.
    if (d.drcFlag && d.embeddedStereo)
        d.stereoDrcCode = w(8, 0x3C);
    if (h.staticFields && h.mixMetadataFlag) {
        d.mixFlag = w(1, variant != 2);
        if (d.mixFlag) {
            d.externalMix = w(1, 1);
            d.postMixGain = w(6, 0x2B);
            d.mixerDrcControl = w(2, full ? 3 : 1);
            // Value 3 replaces the 3-bit limit with an 8-bit code, so the choice also shifts what
            // follows by five bits.
            if (d.mixerDrcControl < 3)
                d.mixerDrcLimit = w(3, 6);
            else
                d.customDrcCode = w(8, 0xD2);
            d.perChannelScale = w(1, full);
            // With perChannelScale there is one 6-bit code per channel of each configuration, 1 +
            // 3 + 6 + 8 = 18 here; without it one per configuration, so 4. The record keeps the
            // number of codes, not their values.
            for (int c = 0; c < h.mixConfigurations; ++c) {
                const SInt32 n = full ? h.mixChannels[c] : 1;
                for (int k = 0; k < n; ++k)
                    w(6, UInt32(0x3F - k));
                d.scaleCodes += n;
            }
        }
    }
    d.codingMode = w(2, UInt32(mode));
    if (mode == 0) {
        d.componentMask = w(12, 0x813);
        // The bits set in 0x813, lowest first. A size is written only for a set bit, so the other
        // componentSize entries stay zero. The sizes differ: 16384, 16284, 15984 and 15284.
        for (int b : {0, 1, 4, 11})
            d.componentSize[b] = w(14, UInt32(0x3FFF - b * 100)) + 1;
    } else if (mode == 1) {
        // The width follows headerSizeType. 0xFFFFE needs the full 20 bits, so reading only 16
        // would give another size.
        d.xllSize = w(h.headerSizeType ? 20 : 16, 0xFFFFE) + 1;
        d.xllSyncFlag = w(1, 1);
        d.xllSyncCode = w(4, 0xE);
    } else if (mode == 2) {
        d.lbrSize = w(14, 0x2345) + 1;
        d.lbrSyncFlag = w(1, 1);
        d.lbrSyncCode = w(2, 2);
    } else {
        d.auxSize = w(14, 0x1357) + 1;
        d.auxCodec = w(8, 0x9C);
        d.auxSyncFlag = w(1, 1);
        d.auxSyncCode = w(3, 5);
    }
    // Present only for modes 0 and 1 and only when oneToOne is set, which in turn needs the static
    // fields.
    if (mode <= 1 && d.oneToOne)
        d.decodingCode = w(3, 6);
    d.finalFlag = w(1, 1);
    EXPECT_LE(w.Bit() - start, SInt64(bytes) * 8) << "the descriptor must fit its size";
    // Leaves the writer at the declared end, with zeros after the last field. The next descriptor
    // starts there, so a reader has to go by the size and not by where its last field ended.
    w.Seek(start + SInt64(bytes) * 8);
}

// Two presentations and three assets of coding modes 0, 1 and 2, with every static field.
Bytes FullSubstreamHeader(DTSSubstreamHeader& e, SInt64* firstAssetBit = nullptr)
{
    Writer w;
    e = {};
    w(32, kDTSSubstreamSync);
    e.userBits = w(8, 0xC5);
    e.substreamIndex = w(2, 3);
    e.headerSizeType = w(1, 1);
    const SInt32 headerBytes = 200;
    // headerSizeType 1 makes the sizes 12 and 20 bits wide; ShortSubstreamHeader covers the 8 and
    // 16 of type 0.
    e.headerSize = w(12, headerBytes - 1) + 1;
    e.substreamSize = w(20, 0xFFFFF) + 1;
    e.staticFields = w(1, 1);
    e.clockCode = w(2, 2);
    e.frameDuration = (w(3, 7) + 1) * 512;
    e.timeStampFlag = w(1, 1);
    e.timeStampHigh = w(4, 0xA);
    e.timeStamp = w(32, 0x87654321u);
    e.presentations = w(3, 1) + 1;
    e.assets = w(3, 2) + 1;
    // One 8-bit asset mask follows for each bit set, lowest first: 0b1001 brings masks for
    // substreams 0 and 3, 0b0110 for 1 and 2. The entries between them stay zero.
    e.activeSubstreams[0] = w(4, 0b1001);
    e.assetMasks[0][0] = w(8, 0x81);
    e.assetMasks[0][3] = w(8, 0x7E);
    e.activeSubstreams[1] = w(4, 0b0110);
    e.assetMasks[1][1] = w(8, 0x33);
    e.assetMasks[1][2] = w(8, 0xCC);
    e.mixMetadataFlag = w(1, 1);
    e.mixAdjustLevel = w(2, 3);
    e.mixMaskWidth = w(2, 3) * 4 + 4;   // 16
    e.mixConfigurations = w(2, 3) + 1;
    const UInt32 masks[4] = {0x0001, 0x0003, 0x000F, 0x080F};
    // Not the number of bits in the masks, as some bits stand for two channels: 0x0003 gives 3,
    // and 0x080F with its five bits gives 8. The counts set how many scale codes WriteAsset
    // writes.
    const SInt32 channels[4] = {1, 3, 6, 8};
    for (int c = 0; c < 4; ++c) {
        e.mixMask[c] = w(16, masks[c]);
        e.mixChannels[c] = channels[c];
    }
    // Sizes of the descriptors inside the header. They are separate from assetSize, which gets
    // large values of its own so that the two cannot be mixed up unnoticed.
    const SInt32 sizes[3] = {60, 30, 25};
    for (int a = 0; a < 3; ++a)
        e.assetSize[a] = w(20, UInt32(0xABCD0 + a)) + 1;
    if (firstAssetBit)
        *firstAssetBit = w.Bit();
    // Needs the mix fields above to be complete. The asset number serves as both coding mode and
    // variant.
    for (int a = 0; a < 3; ++a)
        WriteAsset(w, e, a, a, e.asset[a], sizes[a]);
    e.coreCompatible[0] = w(1, 1);
    e.coreSubstream[0] = w(2, 3);
    e.coreAsset[0] = w(3, 5);
    // The flag is clear for the second presentation, so neither a substream nor an asset code
    // follows; the ones written next would show up in the record if they were read.
    e.coreCompatible[1] = w(1, 0);
    w(5, 0x1F);   // not read
    w.Seek((headerBytes - 2) * 8);
    e.crc = w(16, 0xD00D);
    return w.Take(size_t(headerBytes));
}

// Without static fields: one presentation and one asset, here of coding mode 3.
Bytes ShortSubstreamHeader(DTSSubstreamHeader& e)
{
    Writer w;
    e = {};
    w(32, kDTSSubstreamSync);
    e.userBits = w(8, 0x3A);
    e.substreamIndex = w(2, 1);
    e.headerSizeType = w(1, 0);
    e.headerSize = w(8, 23) + 1;
    e.substreamSize = w(16, 0x1234) + 1;
    e.staticFields = w(1, 0);
    // No bits are written for these two counts; without static fields the reader has to supply the
    // ones itself.
    e.presentations = 1;
    e.assets = 1;
    e.assetSize[0] = w(16, 0x0FED) + 1;
    // Variant 1 in eight bytes: without static fields and the drc code the descriptor takes 48
    // bits. It starts in the middle of a byte, at bit 84.
    WriteAsset(w, e, 3, 1, e.asset[0], 8);
    e.coreCompatible[0] = w(1, 1);
    e.coreSubstream[0] = w(2, 1);
    e.coreAsset[0] = w(3, 2);
    w.Seek(22 * 8);
    e.crc = w(16, 0xFACE);
    return w.Take(24);
}

// Every reader over the same bytes: its record as bytes, and the expected record.
struct Case {
    std::string name;
    Bytes bytes;
    // Arguments are the bytes, their number and where to put the reader's result; the return value
    // is the record it filled. Hiding the record type this way lets one list hold the different
    // headers.
    std::function<Bytes(const UInt8*, SInt32, SInt32*)> read;
    Bytes want;
    SInt32 result;
};

template <class T> Bytes RecordBytes(const T& r)
{
    // Copies padding as well, so comparing the result is meaningful only for records without any.
    return Bytes(reinterpret_cast<const UInt8*>(&r), reinterpret_cast<const UInt8*>(&r) + sizeof r);
}

template <class T, class F>
Case MakeCase(const std::string& name, const Bytes& bytes, const T& want, SInt32 result, F reader)
{
    return {name, bytes,
            [reader](const UInt8* b, SInt32 n, SInt32* r) {
                auto got = std::make_unique<T>();
                std::memset(got.get(), 0x6B, sizeof(T));   // every field must be written
                *r = reader(got.get(), b, n);
                return RecordBytes(*got);
            },
            RecordBytes(want), result};
}

// Records are all 32-bit fields (the asset's text packs into whole words): compared word by word.
void ExpectSameWords(const Bytes& got, const Bytes& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i + 4 <= got.size(); i += 4) {
        SInt32 g, w;
        std::memcpy(&g, &got[i], 4);
        std::memcpy(&w, &want[i], 4);
        EXPECT_EQ(g, w) << "field word " << i / 4;
    }
}

std::vector<Case> WrittenHeaders()
{
    std::vector<Case> cases;
    for (bool cpf : {true, false}) {
        DTSCoreHeader e;
        const Bytes b = CoreHeader(cpf, e);
        cases.push_back(MakeCase("core cpf " + std::to_string(cpf), b, e, cpf ? 16 : 14, ParseDTSCoreHeader));
    }
    {
        DTSXChHeader e;
        // Passing e beside the call that fills it works in whatever order the arguments are
        // evaluated: MakeCase takes it by reference and copies it only in its body.
        cases.push_back(MakeCase("xch", XChHeader(e), e, 7, ParseDTSXChHeader));
    }
    const auto x96 = [](bool inSubstream) {
        return [inSubstream](DTSX96Header* r, const UInt8* p, SInt32 n) {
            return ParseDTSX96Header(r, inSubstream, p, n);
        };
    };
    for (UInt32 revision : {7u, 8u}) {
        DTSX96Header e;
        const Bytes b = X96SubstreamHeader(revision, e);
        // The x96 reader is expected to return 0 for good headers too, so for these cases only the
        // record tells whether the header was read.
        cases.push_back(MakeCase("x96 substream revision " + std::to_string(revision), b, e, 0, x96(true)));
    }
    for (bool crc : {true, false}) {
        DTSX96Header e;
        const Bytes b = X96CoreHeader(crc, e);
        cases.push_back(MakeCase("x96 core crc " + std::to_string(crc), b, e, 0, x96(false)));
    }
    {
        DTSXBRHeader e;
        cases.push_back(MakeCase("xbr", XBRHeader(e), e, 18, ParseDTSXBRHeader));
    }
    for (bool crc : {true, false}) {
        DTSXXCHHeader e;
        const Bytes b = XXCHHeader(e, crc);
        cases.push_back(MakeCase("xxch crc " + std::to_string(crc), b, e, 32, ParseDTSXXCHHeader));
    }
    for (bool flag : {true, false}) {
        DTSXLLHeader e;
        const Bytes b = XLLHeader(e, flag);
        cases.push_back(MakeCase("xll flag " + std::to_string(flag), b, e, 20, ParseDTSXLLHeader));
    }
    {
        auto e = std::make_unique<DTSSubstreamHeader>();
        const Bytes b = FullSubstreamHeader(*e);
        cases.push_back(MakeCase("substream, static fields", b, *e, 200, ParseDTSSubstreamHeader));
    }
    {
        auto e = std::make_unique<DTSSubstreamHeader>();
        const Bytes b = ShortSubstreamHeader(*e);
        cases.push_back(MakeCase("substream, no static fields", b, *e, 24, ParseDTSSubstreamHeader));
    }
    return cases;
}

TEST(DTSExtensionHeadersTest, WrittenHeadersReadBackFieldByField)
{
    for (const Case& c : WrittenHeaders()) {
        SCOPED_TRACE(c.name);
        const auto exact = Exact(c.bytes, c.bytes.size());
        SInt32 result = -1;
        ExpectSameWords(c.read(exact.get(), SInt32(c.bytes.size()), &result), c.want);
        EXPECT_EQ(result, c.result);
    }
}

TEST(DTSExtensionHeadersTest, CutShortReadsMissingBitsAsZero)
{
    // A header cut to n bytes reads as the whole header with its bytes from n on zero, and nothing past n
    // is read (the copy is exactly n bytes; the asan preset checks).
    for (const Case& c : WrittenHeaders()) {
        // Starts at 4 because the sync must be whole; OtherSyncsReturnZero covers three bytes.
        for (size_t n = 4; n < c.bytes.size(); ++n) {
            SCOPED_TRACE(c.name + " cut to " + std::to_string(n));
            Bytes zeroed = c.bytes;
            std::fill(zeroed.begin() + long(n), zeroed.end(), 0);
            const auto exact = Exact(c.bytes, n);
            // Two different starting values, so that results left unset would not compare equal.
            SInt32 cutResult = -1, zeroResult = -2;
            const Bytes cut = c.read(exact.get(), SInt32(n), &cutResult);
            ExpectSameWords(cut, c.read(zeroed.data(), SInt32(zeroed.size()), &zeroResult));
            EXPECT_EQ(cutResult, zeroResult);
            // One broken reader would otherwise report a failure for each remaining length.
            if (HasFailure())
                return;
        }
    }
}

TEST(DTSExtensionHeadersTest, AssetDescriptorLeavesTheReaderAtItsEnd)
{
    auto e = std::make_unique<DTSSubstreamHeader>();
    SInt64 bit = 0;
    const Bytes b = FullSubstreamHeader(*e, &bit);
    // The copy keeps the header fields that decide the descriptor's shape; only the asset to be
    // read is overwritten with a pattern.
    auto h = std::make_unique<DTSSubstreamHeader>(*e);
    std::memset(&h->asset[0], 0x6B, sizeof h->asset[0]);
    BitStream r(b.data(), SInt32(b.size()));
    r.SetBytePosition(SInt32(bit / 8));
    r.SetBitOffset(SInt32(bit % 8));
    // Returns the descriptor's declared size in bits, 480, and leaves the reader that far on from
    // its start, which lies within a byte.
    EXPECT_EQ(ParseDTSAssetDescriptor(h.get(), 0, r), 60 * 8);
    EXPECT_EQ(SInt64(r.GetBytePosition()) * 8 + r.GetBitOffset(), bit + 60 * 8);
    ExpectSameWords(RecordBytes(h->asset[0]), RecordBytes(e->asset[0]));
    EXPECT_EQ(ParseDTSAssetDescriptor(h.get(), kDTSMaxAssets, r), 0) << "beyond the record's assets";
}

TEST(DTSExtensionHeadersTest, OtherSyncsReturnZero)
{
    for (const Case& c : WrittenHeaders()) {
        SCOPED_TRACE(c.name);
        // Core, XCh and substream records are left alone; the others are cleared first.
        const bool clears = c.name.rfind("core", 0) != 0 && c.name != "xch" && c.name.rfind("substream", 0) != 0;
        // The first and the last bit of the sync: 0 changes the top bit of byte 0, 31 the lowest
        // bit of byte 3.
        for (int flip : {0, 31}) {
            Bytes other = c.bytes;
            other[size_t(flip / 8)] ^= UInt8(0x80 >> (flip % 8));
            SInt32 result = -1;
            const Bytes record = c.read(other.data(), SInt32(other.size()), &result);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(record, Bytes(record.size(), clears ? 0 : 0x6B));
        }
        SInt32 result = -1;
        EXPECT_EQ(c.read(c.bytes.data(), 3, &result), Bytes(c.want.size(), clears ? 0 : 0x6B)) << "three bytes";
        EXPECT_EQ(result, 0);
    }
}

// ---- LBR headers and chunks ----

Bytes LBRChunk(UInt8 id, const Bytes& payload, bool wide)
{
    // The top bit of the id marks a length of two bytes, high byte first: 300 becomes 0x01 0x2C.
    // Without it the length is a single byte, so the payload must not exceed 255 bytes.
    Bytes c{UInt8(id | (wide ? 0x80 : 0))};
    if (wide)
        c.push_back(UInt8(payload.size() >> 8));
    c.push_back(UInt8(payload.size()));
    c.insert(c.end(), payload.begin(), payload.end());
    return c;
}

// A frame chunk of the id around the sub-chunks; ids 2, 4 and 5 carry the checksum of its bytes.
Bytes FrameChunk(UInt8 id, const Bytes& subChunks, bool wide = true)
{
    const bool summed = id == 2 || id == 4 || id == 5;
    // The stored length includes the two checksum bytes.
    const size_t length = subChunks.size() + (summed ? 2 : 0);
    Bytes c{UInt8(id | (wide ? 0x80 : 0))};
    if (wide)
        c.push_back(UInt8(length >> 8));
    c.push_back(UInt8(length));
    if (summed) {
        // Adds up the id and length bytes and the sub-chunks but not the checksum itself, and
        // stores the low 16 bits, high byte first.
        UInt32 sum = 0;
        for (UInt8 b : c)
            sum += b;
        for (UInt8 b : subChunks)
            sum += b;
        c.push_back(UInt8(sum >> 8));
        c.push_back(UInt8(sum));
    }
    c.insert(c.end(), subChunks.begin(), subChunks.end());
    return c;
}

// 311 bytes: a short chunk of 5, a padding chunk with id 0 of 3, and a wide one of 303. The
// padding between the two others shows whether the reader steps over it properly.
const Bytes kSubChunks = [] {
    Bytes s = LBRChunk(0x0A, {1, 2, 3}, false);
    const Bytes pad = LBRChunk(0, {0xEE}, false);
    const Bytes wide = LBRChunk(0x45, Bytes(300, 0xF1), true);
    s.insert(s.end(), pad.begin(), pad.end());
    s.insert(s.end(), wide.begin(), wide.end());
    return s;
}();

TEST(DTSLBRChunksTest, FrameChunksAndTheirSubChunks)
{
    const Bytes summed = FrameChunk(2, kSubChunks);
    const struct {
        const char* name;
        Bytes bytes;
        size_t given;   // bytes handed over (the rest are not there)
        SInt32 result, id, headerBytes, length, count;
    } cases[] = {
        {"checksummed", summed, summed.size(), 0, 2, 3, SInt32(kSubChunks.size() + 2), 2},
        {"checksum id 4", FrameChunk(4, kSubChunks), summed.size(), 0, 4, 3, SInt32(kSubChunks.size() + 2), 2},
        {"checksum id 5, short length", FrameChunk(5, LBRChunk(0x0A, {1, 2, 3}, false), false), 9, 0, 5, 2, 7, 1},
        {"unsummed id", FrameChunk(3, kSubChunks), kSubChunks.size() + 3, 0, 3, 3, SInt32(kSubChunks.size()), 2},
        {"checksum mismatch",
         [&] {
             // Changes a payload byte and leaves the stored sum alone. The id and length are still
             // reported, but no sub-chunks.
             Bytes b = summed;
             b.back() ^= 1;
             return b;
         }(),
         summed.size(), -10, 2, 3, SInt32(kSubChunks.size() + 2), 0},
        {"two bytes", summed, 2, -5, 0, 0, 0, 0},
        // Claims its whole length but only the first sub-chunk is there: walked and summed that far.
        {"claims more than given", FrameChunk(3, kSubChunks), 3 + 5 + 2, 0, 3, 3, SInt32(kSubChunks.size()), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto exact = Exact(c.bytes, c.given);
        DTSLBRChunks chunks;
        std::memset(&chunks, 0x6B, sizeof chunks);
        EXPECT_EQ(ParseDTSLBRChunks(exact.get(), SInt32(c.given), &chunks), c.result);
        EXPECT_EQ(chunks.frameChunkID, c.id);
        EXPECT_EQ(chunks.frameChunkHeaderBytes, c.headerBytes);
        EXPECT_EQ(chunks.frameChunkLength, c.length);
        ASSERT_EQ(chunks.count, c.count);
        // The payload pointers refer to the bytes handed over, so these must outlive the record.
        // Each payload has to end within them, whatever length the chunk claims.
        const UInt8* end = exact.get() + c.given;
        for (int i = 0; i < chunks.count; ++i) {
            EXPECT_GE(chunks.payload[i], exact.get());
            EXPECT_LE(chunks.payload[i] + chunks.length[i], end);
        }
        if (c.count >= 1) {
            EXPECT_EQ(chunks.id[0], 0x0A);
            EXPECT_EQ(chunks.length[0], 3);
            EXPECT_EQ(chunks.payload[0][0], 1);
            EXPECT_EQ(chunks.payload[0][2], 3);
        }
        if (c.count == 2) {
            EXPECT_EQ(chunks.id[1], 0x45) << "the padding chunk is not kept";
            EXPECT_EQ(chunks.length[1], 300);
            // The first payload, the whole padding chunk and the header of the wide chunk, three
            // bytes each.
            EXPECT_EQ(chunks.payload[1] - chunks.payload[0], 3 + 3 + 3);
        }
    }
    // The sum of a frame chunk that claims more covers only the bytes there.
    Bytes claiming = FrameChunk(2, LBRChunk(0x0A, {1, 2, 3}, false));
    // Raises the low length byte from 7 to 47, so the sum has to be made again, leaving out its
    // own two bytes at 3 and 4.
    claiming[2] = UInt8(claiming[2] + 40);
    UInt32 sum = 0;
    for (size_t i = 0; i < claiming.size(); ++i)
        if (i != 3 && i != 4)
            sum += claiming[i];
    claiming[3] = UInt8(sum >> 8);
    claiming[4] = UInt8(sum);
    DTSLBRChunks chunks;
    // The temporary copy is gone after this statement, so only the length and the count may be
    // looked at below, not the payload pointers.
    EXPECT_EQ(ParseDTSLBRChunks(Exact(claiming, claiming.size()).get(), SInt32(claiming.size()), &chunks), 0);
    EXPECT_EQ(chunks.frameChunkLength, 7 + 40);
    EXPECT_EQ(chunks.count, 1);
}

TEST(DTSLBRChunksTest, AtMost88SubChunksAreKept)
{
    Bytes subs;
    for (int i = 0; i < 100; ++i) {
        // Ids run from 1 to 100, so none is the padding id 0 and none has the wide bit. The last
        // one kept, at index 87, therefore has id 88 and payload 87.
        const Bytes c = LBRChunk(UInt8(1 + i % 100), {UInt8(i)}, false);
        subs.insert(subs.end(), c.begin(), c.end());
    }
    const Bytes frame = FrameChunk(3, subs);
    DTSLBRChunks chunks;
    EXPECT_EQ(ParseDTSLBRChunks(frame.data(), SInt32(frame.size()), &chunks), 0);
    ASSERT_EQ(chunks.count, kDTSMaxLBRChunks);
    EXPECT_EQ(chunks.id[87], 88);
    EXPECT_EQ(chunks.payload[87][0], 87);
}

TEST(DTSLBRHeaderTest, HeaderTypes)
{
    dtstest::LBRInit init;
    init.rateCode = 13;
    init.speakerMask = 0x080F;
    init.version = 0x0812;
    init.flags = 0xA5;
    init.bitRate = 0xB1234;
    init.bitRate2 = 0xC5678;
    const Bytes frame = FrameChunk(2, kSubChunks);
    const auto with = [&](Bytes header) {
        header.insert(header.end(), frame.begin(), frame.end());
        return header;
    };
    // When the chunks are walked, the result covers the header and the whole frame chunk: 16 + 316
    // for type 2, 5 + 316 for types 0 and 1.
    const SInt32 walked = SInt32(frame.size());
    const struct {
        const char* name;
        Bytes bytes;
        SInt32 result, type;
        bool init, chunks;
    } cases[] = {
        {"type 2", with(dtstest::LBRHeader(2, init)), 16 + walked, 2, true, true},
        {"type 2 alone", dtstest::LBRHeader(2, init), 16, 2, true, false},
        {"type 2 with two bytes more", with(dtstest::LBRHeader(2, init)), 16, 2, true, false},
        {"type 1", with(dtstest::LBRHeader(1)), 5 + walked, 1, false, true},
        {"type 0", with(dtstest::LBRHeader(0)), 5 + walked, 0, false, true},
        {"type 0, three bytes of chunk", with(dtstest::LBRHeader(0)), 5, 0, false, false},
        {"type 3", with(Bytes{0x0A, 0x80, 0x19, 0x21, 3}), 5, 3, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t given = c.bytes.size();
        // The 16 header bytes and two more, too few for a frame chunk, so the result stays at 16.
        if (std::string(c.name) == "type 2 with two bytes more")
            given = 18;
        if (std::string(c.name) == "type 0, three bytes of chunk")
            given = 8;   // a frame chunk header with a wrong checksum: walked, not counted
        const auto exact = Exact(c.bytes, given);
        DTSLBRHeaderInfo info;
        DTSLBRChunks chunks;
        std::memset(&info, 0x6B, sizeof info);
        std::memset(&chunks, 0x6B, sizeof chunks);
        EXPECT_EQ(ParseDTSLBRHeader(&info, &chunks, exact.get(), SInt32(given)), c.result);
        EXPECT_EQ(info.headerType, c.type);
        EXPECT_EQ(info.rateCode, c.init ? 13 : 0);
        EXPECT_EQ(info.speakerMask, c.init ? 0x080F : 0);
        EXPECT_EQ(info.version, c.init ? 0x0812 : 0);
        // The flags byte is expected in the upper half of a 16-bit value: 0xA5 becomes 0xA500.
        EXPECT_EQ(info.flags, c.init ? 0xA500 : 0);
        EXPECT_EQ(info.bitRate, c.init ? 0xB1234 : 0);
        EXPECT_EQ(info.bitRate2, c.init ? 0xC5678 : 0);
        EXPECT_EQ(chunks.count, c.chunks ? 2 : 0);
        // With only three bytes of chunk the id 2 has already been read when the walk fails, so it
        // stays in the record although nothing is counted.
        EXPECT_EQ(chunks.frameChunkID, c.chunks ? 2 : c.result == 5 && c.type == 0 ? 2 : 0);
    }
    DTSLBRHeaderInfo info;
    std::memset(&info, 0x6B, sizeof info);
    const Bytes core = {0x7F, 0xFE, 0x80, 0x01, 2, 0, 0, 0};
    EXPECT_EQ(ParseDTSLBRHeader(&info, nullptr, core.data(), SInt32(core.size())), 0);
    EXPECT_EQ(info.headerType, 0) << "cleared first";
}

// ---- Core extensions ----

TEST(DTSCoreExtensionTest, FoundWhereItsRuleLooks)
{
    const SInt32 length = 1000;
    // Builds a core frame of n zero bytes with the sync at the given place and the field
    // left-aligned in the 16 bits after it: 200 in 10 bits becomes 0x3200. A negative place leaves
    // the extension out.
    const auto frame = [&](SInt32 at, UInt32 sync, UInt32 field, int bits, SInt32 n = 1000) {
        Bytes f(size_t(n), 0);
        f[0] = 0x7F, f[1] = 0xFE, f[2] = 0x80, f[3] = 0x01;
        if (at >= 0) {
            for (int i = 0; i < 4; ++i)
                f[size_t(at + i)] = UInt8(sync >> (24 - 8 * i));
            const UInt32 top = field << (16 - bits);
            f[size_t(at + 4)] = UInt8(top >> 8);
            f[size_t(at + 5)] = UInt8(top);
        }
        return f;
    };
    // The size field must fit the bytes left. For xch at 800 of 1000 both 200 and 199 are taken;
    // for x96 at 600 only 399, one less than the 400 left. The xxch cases have no size and depend
    // on position alone: multiples of four, with 904 found and 908 not.
    const struct {
        const char* name;
        Bytes bytes;
        SInt32 offset;
    } cases[] = {
        {"xch, size to the end", frame(800, kDTSXChSync, 200, 10), 800},
        {"xch, size one short", frame(800, kDTSXChSync, 199, 10), 800},
        {"xch, wrong size", frame(800, kDTSXChSync, 198, 10), -1},
        {"x96", frame(600, kDTSX96Sync, 399, 12), 600},
        {"x96, wrong size", frame(600, kDTSX96Sync, 400, 12), -1},
        {"xxch", frame(4, kDTSXXCHSync, 0, 1), 4},
        {"xxch, highest place", frame(904, kDTSXXCHSync, 0, 1), 904},
        {"xxch past the last place looked at", frame(908, kDTSXXCHSync, 0, 1), -1},
        {"xxch off the four-byte grid", frame(802, kDTSXXCHSync, 0, 1), -1},
        {"none", frame(-1, 0, 0, 1), -1},
        {"99 bytes", frame(0, kDTSCoreSync, 0, 1, 99), -1},
        {"not a core frame",
         [&] {
             Bytes f = frame(800, kDTSXXCHSync, 0, 1);
             f[0] = 0;
             return f;
         }(),
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto exact = Exact(c.bytes, c.bytes.size());
        SInt32 size = -7;
        EXPECT_EQ(FindDTSCoreExtension(exact.get(), SInt32(c.bytes.size()), &size), c.offset);
        // The size is written only when something is found; otherwise the caller's value stays as
        // it was.
        EXPECT_EQ(size, c.offset < 0 ? -7 : length - c.offset);
    }
    // The one nearest the end wins.
    Bytes two = frame(800, kDTSXChSync, 200, 10);
    const Bytes x = frame(900, kDTSXXCHSync, 0, 1);
    // Copies the sync and its field, six bytes, so that both extensions are valid on their own and
    // only their position decides.
    std::copy(x.begin() + 900, x.begin() + 906, two.begin() + 900);
    SInt32 size = 0;
    EXPECT_EQ(FindDTSCoreExtension(two.data(), SInt32(two.size()), &size), 900);
    EXPECT_EQ(size, 100);
}

}   // namespace
