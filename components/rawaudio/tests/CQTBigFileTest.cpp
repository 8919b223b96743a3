// The virtual AIFC file both raw-audio kinds share: the header byte for byte, the 80-bit rate, the mapping
// of virtual positions to frames and the 16-slot cache, over a kind whose frame k holds k x 10000 + i.

#include "components/rawaudio/CQTBigFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

using Bytes = std::vector<UInt8>;

// Stands in for a real decoded file so that the base class's header, position and cache code can
// be checked alone. Frame count and rate come from the constructor, reads enter through the base
// class, and DecodeFrame fills a slot with values that reveal both the frame and the sample. The
// base is given 0x3000 bytes for 1536 samples, which is 1536 x 2 channels x 4 bytes.
class TTaggedFramesFile : public CQTDecodedAudioFile {
public:
    TTaggedFramesFile(UInt32 frames, SInt32 samples, SInt32 rate) : CQTDecodedAudioFile(0x3000, 1536)
    {
        // ScanFrames is empty here, so the values a scan would otherwise have to find are set
        // directly.
        mFrameCount = frames;
        mSampleRate = rate;
        ResetCache(samples);
    }
    void ScanFrames() override {}
    // Frames are made up, not read.
    void FixedSpacing(UInt32, SInt64* offset, SInt64* length) const override { *offset = *length = 0; }
    bool StartsWithSync(const UInt8*, SInt32) const override { return false; }
    bool IndexWholeStream(std::vector<UInt32>&) override { return false; }

    // Holds the frame number of each DecodeFrame call in call order, failed ones included. A frame
    // missing from it after a read was served from the cache or lies past the frame count.
    std::vector<UInt32> decoded;
    std::set<UInt32> bad;

    // i counts interleaved floats, not sample frames. With at most 3072 floats a frame, i stays
    // below 10000, so two frames never share a value. The largest value used, 999 x 10000 + 3071,
    // is below 2^24 and therefore exact in a float.
    static float Sample(UInt32 k, SInt32 i) { return float(k * 10000 + UInt32(i)); }

protected:
    bool DecodeFrame(UInt32 k, UInt8* slot) override
    {
        // Recorded before the failure check, so a failed attempt shows up in the list as well.
        decoded.push_back(k);
        // The slot is left untouched on failure, so the silence the tests expect has to come from
        // the base class.
        if (bad.count(k))
            return false;
        auto* f = reinterpret_cast<float*>(slot);
        // Two interleaved channels: 1536 samples give 3072 floats, 12288 bytes.
        for (SInt32 i = 0; i < 2 * mCurrentSamples; ++i)
            f[i] = Sample(k, i);
        return true;
    }
};

Bytes Read(CQTBigFile& file, SInt64 position, SInt32 count, SInt64* after = nullptr)
{
    // Sixteen guard bytes of 0xEE follow the requested count and reveal a write past it. A
    // negative count is clamped for the buffer size alone; ReadVirtual still receives it as given.
    Bytes b(size_t(std::max(count, 0)) + 16, 0xEE);
    // ReadVirtual takes the position by reference and may change it, so it works on a copy that is
    // handed back through after.
    SInt64 p = position;
    file.ReadVirtual(b.data(), count, p);
    if (after)
        *after = p;
    return b;
}

// The little-endian bytes of frame k's samples from byte `from`, count bytes.
Bytes FrameBytes(UInt32 k, SInt32 samples, SInt32 from, SInt32 count)
{
    // Eight bytes a sample frame, for two channels of 4-byte floats.
    Bytes all(size_t(samples) * 8);
    for (SInt32 i = 0; i < 2 * samples; ++i) {
        const float f = TTaggedFramesFile::Sample(k, i);
        std::memcpy(&all[size_t(i) * 4], &f, 4);
    }
    // from + count must not exceed samples x 8, because the iterators are not checked.
    return Bytes(all.begin() + from, all.begin() + from + count);
}

TEST(VirtualAIFCHeader, ThousandFramesAt48kHzByteForByte)
{
    UInt8 h[kVirtualAIFCHeaderBytes];
    BuildVirtualAIFCHeader(1536, 1000, 48000, h);
    // D is the sample data: 1000 x 1536 x 8 = 12,288,000 = 0xBB8000. The FORM size is the whole 98
    // + D less the 8 bytes of its own id and size, hence D + 90 = 0xBB805A. The SSND size adds the
    // 8 bytes of offset and block size to D.
    const Bytes expected = {'F',  'O',  'R',  'M',  0x00, 0xBB, 0x80, 0x5A, 'A', 'I', 'F',  'C',   // D + 90
                            'C',  'O',  'M',  'M',  0,    0,    0,    24,   0,   2,   0x00, 0x17, 0x70,
                            0x00, 0,    32,   // 1,536,000 frames
                            0x40, 0x0E, 0xBB, 0x80, 0,    0,    0,    0,    0,   0,   'f',  'l',  '3',
                            '2',  0,    0,   // 48000, fl32, ""
                            'w',  'a',  'v',  'e',  0,    0,    0,    30,   0,   0,   0,    12,   'f',
                            'r',  'm',  'a',  'f',  'l',  '3',  '2',  0,    0,   0,   10,   'e',  'n',
                            'd',  'a',  0,    1,    0,    0,    0,    8,    0,   0,   0,    0,   // enda 1, end atom
                            'S',  'S',  'N',  'D',  0x00, 0xBB, 0x80, 0x08, 0,   0,   0,    0,    0,
                            0,    0,    0};   // D + 8
    ASSERT_EQ(expected.size(), size_t(kVirtualAIFCHeaderBytes));
    EXPECT_EQ(Bytes(h, h + kVirtualAIFCHeaderBytes), expected);

    TTaggedFramesFile file(1000, 1536, 48000);
    // 98 header bytes plus 12,288,000 bytes of samples.
    EXPECT_EQ(file.GetVirtualSize(), 12288098u);
    EXPECT_EQ(Read(file, 0, kVirtualAIFCHeaderBytes), [&] {
        Bytes b = expected;
        // Read returns its 16 guard bytes too, so the expected bytes are extended to match.
        b.resize(b.size() + 16, 0xEE);
        return b;
    }());
    EXPECT_TRUE(file.decoded.empty()) << "the header alone decodes nothing";
}

TEST(VirtualAIFCHeader, SampleRatesAsExtendedPrecision)
{
    // The first two bytes are the sign and the exponent plus 16383; the mantissa keeps its leading
    // 1 bit. 32000 is 0x7D00 with bit 14 on top, so the exponent is 16383 + 14 = 0x400D and the
    // mantissa shifts up by one to 0xFA00. Zero has no leading bit and is ten zero bytes.
    const struct {
        double rate;
        Bytes bytes;
    } cases[] = {
        {48000, {0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}},  {44100, {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},
        {32000, {0x40, 0x0D, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}},  {8000, {0x40, 0x0B, 0xFA, 0x00, 0, 0, 0, 0, 0, 0}},
        {192000, {0x40, 0x10, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}}, {1, {0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {22050, {0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}},  {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {-2, {0xC0, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}},        {0.75, {0x3F, 0xFE, 0xC0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        UInt8 out[10];
        DoubleToExtended80(c.rate, out);
        EXPECT_EQ(Bytes(out, out + 10), c.bytes) << c.rate;
    }
    // The header takes the stream's integer rate.
    UInt8 h[kVirtualAIFCHeaderBytes];
    BuildVirtualAIFCHeader(512, 3, 44100, h);
    // In the COMM chunk the rate takes bytes 28 to 37 and the sample frame count bytes 22 to 25,
    // so 3 x 512 = 1536 appears as 0x0600.
    EXPECT_EQ(Bytes(h + 28, h + 38), cases[1].bytes);
    EXPECT_EQ(Bytes(h + 22, h + 26), (Bytes{0, 0, 0x06, 0x00})) << "3 x 512 sample frames";
}

TEST(VirtualAIFCFile, ReadAcrossTheHeaderEndContinuesWithFrameZero)
{
    TTaggedFramesFile file(1000, 1536, 48000);
    SInt64 after = 0;
    // Bytes 95 to 97 end the header, which leaves 7 of the 10 bytes for frame 0.
    const Bytes b = Read(file, 95, 10, &after);
    Bytes expected = {0, 0, 0};   // the last header bytes: the block size's low bytes
    const Bytes f0 = FrameBytes(0, 1536, 0, 7);
    expected.insert(expected.end(), f0.begin(), f0.end());
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 10), expected);
    EXPECT_EQ(b[10], 0xEE) << "nothing past the count";
    EXPECT_EQ(after, 95) << "a read that starts in the header leaves the position alone";
    EXPECT_EQ(file.decoded, std::vector<UInt32>{0});

    // A read inside the header only copies header bytes.
    const Bytes head = Read(file, 2, 6);
    // The seventh byte is a guard byte and shows that the read stopped after six.
    EXPECT_EQ(Bytes(head.begin(), head.begin() + 7), (Bytes{'R', 'M', 0x00, 0xBB, 0x80, 0x5A, 0xEE}));
}

TEST(VirtualAIFCFile, ReadAtFrameOneStartsThereAndDecodesOnlyIt)
{
    TTaggedFramesFile file(1000, 1536, 48000);
    SInt64 after = 0;
    // Frame k starts at 98 + k x 12288, as 1536 samples of 8 bytes make 12288.
    const Bytes b = Read(file, 98 + 12288, 12288, &after);
    EXPECT_EQ(file.decoded, std::vector<UInt32>{1});
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 12288), FrameBytes(1, 1536, 0, 12288));
    EXPECT_EQ(after, 12288) << "the caller's position is lowered by the header";

    // Starting 4 bytes before frame 2 and ending 4 bytes into frame 4 touches frames 1 to 4 in order.
    file.decoded.clear();
    // The count is 4 bytes of frame 1, frames 2 and 3 whole, and 4 bytes of frame 4. A decoded
    // frame is thus copied from its end, in full and from its start within one read.
    const Bytes span = Read(file, 98 + 2 * 12288 - 4, 12288 * 2 + 8);
    EXPECT_EQ(file.decoded, (std::vector<UInt32>{2, 3, 4})) << "frame 1 is cached";
    Bytes expected = FrameBytes(1, 1536, 12288 - 4, 4);
    for (UInt32 k : {2u, 3u}) {
        const Bytes f = FrameBytes(k, 1536, 0, 12288);
        expected.insert(expected.end(), f.begin(), f.end());
    }
    const Bytes tail = FrameBytes(4, 1536, 0, 4);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(Bytes(span.begin(), span.begin() + long(expected.size())), expected);
}

TEST(VirtualAIFCFile, SlotsFillInOrderAndTheFarthestFrameIsEvicted)
{
    TTaggedFramesFile file(1000, 256, 48000);
    // 2048 bytes a frame.
    const SInt32 frame = 256 * 8;
    auto readFrame = [&](UInt32 k) { return Read(file, 98 + SInt64(k) * frame, frame); };
    // Sixteen different frames fill the sixteen slots without an eviction, which fixes the
    // starting layout: slot s holds frame s.
    for (UInt32 k = 0; k < 16; ++k)
        readFrame(k);
    for (SInt32 s = 0; s < kDecodedFrameSlots; ++s)
        EXPECT_EQ(file.SlotFrame(s), UInt32(s));
    // Distance from the wanted frame decides the eviction: slot 0 is 16 frames away and slot 15 is
    // one.
    readFrame(16);
    EXPECT_EQ(file.SlotFrame(0), 16u) << "frame 0 is the farthest from 16";
    file.decoded.clear();
    const Bytes hit = readFrame(3);
    EXPECT_TRUE(file.decoded.empty()) << "frame 3 is a hit";
    EXPECT_EQ(Bytes(hit.begin(), hit.begin() + frame), FrameBytes(3, 256, 0, frame));

    // On a tie the first such slot goes: slots hold 0, 2, ..., 30 and frame 15 is 15 from both 0 and 30.
    TTaggedFramesFile even(1000, 256, 48000);
    // Sixteen even frames fill the slots, so slot s holds frame 2 x s.
    for (UInt32 k = 0; k < 32; k += 2)
        Read(even, 98 + SInt64(k) * frame, frame);
    Read(even, 98 + 15 * frame, frame);
    // Slot 0 loses the tie against slot 15, which still holds frame 30.
    EXPECT_EQ(even.SlotFrame(0), 15u);
    EXPECT_EQ(even.SlotFrame(15), 30u);
}

TEST(VirtualAIFCFile, FramesPastTheCountAndFailedFramesReadAsSilence)
{
    TTaggedFramesFile file(4, 256, 48000);
    const SInt32 frame = 256 * 8;
    file.bad = {1};
    // Six frames are asked of a file of four, with frame 1 failing, so one read covers good,
    // failed and nonexistent frames.
    const Bytes b = Read(file, 98, 6 * frame);
    EXPECT_EQ(file.decoded, (std::vector<UInt32>{0, 1, 2, 3})) << "frames 4 and 5 are past the count";
    const Bytes zeros(size_t(frame), 0);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + frame), FrameBytes(0, 256, 0, frame));
    EXPECT_EQ(Bytes(b.begin() + frame, b.begin() + 2 * frame), zeros) << "a failed frame is silence";
    EXPECT_EQ(Bytes(b.begin() + 2 * frame, b.begin() + 3 * frame), FrameBytes(2, 256, 0, frame))
        << "and the read goes on";
    EXPECT_EQ(Bytes(b.begin() + 4 * frame, b.begin() + 6 * frame), Bytes(size_t(2 * frame), 0));

    // A failed frame keeps its slot and is not tried again while it stays cached.
    file.decoded.clear();
    // The list was just cleared, so a second attempt at frame 1 would show.
    Read(file, 98 + frame, frame);
    EXPECT_TRUE(file.decoded.empty());
}

TEST(VirtualAIFCFile, CountsOfZeroOrLessReadNothing)
{
    TTaggedFramesFile file(4, 256, 48000);
    // The start of the header, a place inside it, the first sample byte and a place inside frame
    // 0.
    for (SInt64 position : {SInt64(0), SInt64(50), SInt64(98), SInt64(1000)})
        for (SInt32 count : {0, -1, -4096}) {
            SInt64 after = 0;
            const Bytes b = Read(file, position, count, &after);
            // Read allocates only the 16 guard bytes for these counts, so the whole buffer must
            // stay 0xEE.
            EXPECT_EQ(b, Bytes(16, 0xEE)) << position << " " << count;
            EXPECT_EQ(after, position);
        }
    EXPECT_TRUE(file.decoded.empty());
}

TEST(VirtualAIFCFile, ReadPCMAdvancesByWhatItCopied)
{
    TTaggedFramesFile file(4, 256, 48000);
    Bytes b(100);
    // ReadPCM positions do not count the header: 2040 is 8 bytes before the end of frame 0's 2048.
    // The 100 bytes are those 8 and the first 92 of frame 1.
    SInt64 position = 2040;
    file.ReadPCM(b.data(), 100, position);
    EXPECT_EQ(position, 2140);
    Bytes expected = FrameBytes(0, 256, 2040, 8);
    const Bytes next = FrameBytes(1, 256, 0, 92);
    expected.insert(expected.end(), next.begin(), next.end());
    EXPECT_EQ(b, expected);
}

}   // namespace
