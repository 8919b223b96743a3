// The audio probes over hand-built headers: what each accepts and reports, and where verification draws
// the line.
#include "ts/prober/QSXCodecProbes.h"

#include "QSXProbeTestSupport.h"
#include "parsers/aac/LATMParser.h"

#include <MacTypes.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using probetest::BitWriter;
using probetest::Concat;
using probetest::FrameRun;

// Writes the start of an AC-3 frame up to lfeon, plus 16 zero bits. The CRC field is 0, not
// computed. FrameRun takes the header together with the frame size, so a case can pair a header
// with a size that contradicts it.
std::vector<uint8_t> AC3Header(uint32_t fscod, uint32_t frmsizecod, uint32_t bsid, uint32_t acmod, uint32_t lfeon)
{
    // Bits between acmod and lfeon: two for a centre mix level (acmod 3, 5, 7), two for a surround
    // mix level (4 to 7), two for the surround mode (2). Hence acmod 7 has 4 and acmod 1 none.
    static const uint32_t kLFEPosition[8] = {0, 0, 2, 2, 2, 4, 2, 4};
    BitWriter w;
    w.Put(16, 0x0B77).Put(16, 0).Put(2, fscod).Put(6, frmsizecod).Put(5, bsid).Put(3, 0).Put(3, acmod);
    if (kLFEPosition[acmod])
        w.Put(kLFEPosition[acmod], 0);
    w.Put(1, lfeon).Put(16, 0);
    return w.Take();
}

// The frmsiz field holds 16-bit words less one: 767 stands for 768 * 2 = 1536 bytes. With fscod 3
// the numblkscod argument lands where fscod2 is read, and the frame has six blocks: fscod2 1 means
// 44100 / 2 = 22050 Hz.
std::vector<uint8_t> EAC3Header(uint32_t frmsiz, uint32_t fscod, uint32_t numblkscod, uint32_t acmod, uint32_t lfeon,
                                uint32_t bsid)
{
    BitWriter w;
    w.Put(16, 0x0B77).Put(2, 0).Put(3, 0).Put(11, frmsiz);   // strmtyp, substreamid, frmsiz
    w.Put(2, fscod).Put(2, numblkscod).Put(3, acmod).Put(1, lfeon).Put(5, bsid).Put(16, 0);
    return w.Take();
}

// Layer codes run backwards: 3 is layer I, 2 layer II, 1 layer III. Mode 0 is stereo and 3 mono.
// The length isn't in the header but follows from rate and padding: layer II at 128 kbit/s and
// 44.1 kHz gives 144 * 128000 / 44100 = 417 bytes, 418 with padding.
std::vector<uint8_t> MPEGAudioHeader(uint32_t layerCode, uint32_t bitRateIndex, uint32_t rateIndex, uint32_t padding,
                                     uint32_t mode)
{
    BitWriter w;
    w.Put(12, 0xFFF).Put(1, 1).Put(2, layerCode).Put(1, 1);   // sync, ID, layer, no CRC
    w.Put(4, bitRateIndex).Put(2, rateIndex).Put(1, padding).Put(1, 0).Put(2, mode).Put(6, 0);
    return w.Take();
}

// The frame length includes the 7 header bytes. The blocks argument is the count of raw data
// blocks less one, so the default 0 means one block and 1 means two.
std::vector<uint8_t> ADTSHeader(uint32_t rateIndex, uint32_t channelConfig, uint32_t frameLength, uint32_t blocks = 0)
{
    BitWriter w;
    w.Put(12, 0xFFF).Put(1, 0).Put(2, 0).Put(1, 1);   // sync, ID, layer, protection_absent
    w.Put(2, 1).Put(4, rateIndex).Put(1, 0).Put(3, channelConfig).Put(4, 0);
    w.Put(13, frameLength).Put(11, 0x7FF).Put(2, blocks).Put(8, 0xFF);   // and a first payload byte
    return w.Take();
}

// FTYPE 1, SHORT 31, CPF 0, NBLKS, FSIZE, AMODE, SFREQ, RATE, ten flag bits 0, LFF, rest 0.
std::vector<uint8_t> DTSCoreHeader(uint32_t blocks, uint32_t fsize, uint32_t amode, uint32_t sfreq, uint32_t rate,
                                   uint32_t lff)
{
    // NBLKS and FSIZE are stored less one: 15 is 16 blocks of 32 samples, 512 in all, and 1005 is
    // 1006 bytes. The fields add up to 128 bits, exactly the 16 bytes that VerificationBoundaries
    // copies as a header.
    BitWriter w;
    w.Put(32, 0x7FFE8001).Put(1, 1).Put(5, 31).Put(1, 0).Put(7, blocks).Put(14, fsize).Put(6, amode);
    w.Put(4, sfreq).Put(5, rate).Put(10, 0).Put(2, lff).Put(9, 0).Put(32, 0);
    return w.Take();
}

// A DTS-HD substream header with the short (8-bit header, 16-bit frame size) or long size fields.
std::vector<uint8_t> DTSSubstreamHeader(uint32_t size, bool longSizes, uint32_t headerSize = 16)
{
    // Both sizes are stored less one, so 1000 goes in as 999. The bit before them tells the reader
    // which widths follow and has to agree with the branch taken here.
    BitWriter w;
    w.Put(32, 0x64582025).Put(8, 0).Put(2, 0).Put(1, longSizes ? 1 : 0);
    if (longSizes)
        w.Put(12, headerSize - 1).Put(20, size - 1);
    else
        w.Put(8, headerSize - 1).Put(16, size - 1);
    w.Put(32, 0);
    return w.Take();
}

// Most significant byte first, so the hex digits of a case read in stream order: 0x0B403140
// becomes 0B 40 31 40.
std::vector<uint8_t> Word(uint32_t h) { return {uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)}; }

using AudioProbe = std::function<int32_t(const std::vector<uint8_t>&, QSXAudioInfo*)>;

// These adapters give the probes one signature for the table. The four frame-based ones run with
// verification on; the LPCM and 302M probes take no such argument.
AudioProbe AC3() { return [](const auto& b, auto* i) { return QSXProbeAC3(b.data(), int32_t(b.size()), i, true); }; }
AudioProbe DTS() { return [](const auto& b, auto* i) { return QSXProbeDTS(b.data(), int32_t(b.size()), i, true); }; }
AudioProbe MPA() { return [](const auto& b, auto* i) { return QSXProbeMPEGAudio(b.data(), int32_t(b.size()), i, true); }; }
AudioProbe ADTS() { return [](const auto& b, auto* i) { return QSXProbeADTS(b.data(), int32_t(b.size()), i, true); }; }
AudioProbe LPCM() { return [](const auto& b, auto* i) { return QSXProbeHDMVLPCM(b.data(), int32_t(b.size()), i); }; }
AudioProbe S302M() { return [](const auto& b, auto* i) { return QSXProbeS302M(b.data(), int32_t(b.size()), i); }; }

// The rows below are brace lists without field names, so reordering these members would silently
// change what they check.
struct Expected {
    int32_t result;
    uint32_t fourcc;
    int32_t channels, sampleRate, bitRate, frameSize, samplesPerFrame;
};

// The name goes into the trace, which is how a failure in the shared loop can be matched to its
// row.
struct RunCase {
    const char* name;
    AudioProbe probe;
    std::vector<uint8_t> bytes;
    Expected expected;
};

// A refusal is -1 with a cleared record. Two DTS rows spell out -2149 instead: there the buffer
// ends before a complete header, with 11 bytes in one and a 200-byte substream header cut off in
// the other.
const Expected kRefused = {-1, 0, 0, 0, 0, 0, 0};

// The expected numbers can be worked out from the header arguments. AC-3 frmsizecod 1 at 44.1 kHz
// means 70 words, 140 bytes, where code 0 means 138. An E-AC-3 frame of 768 bytes with 1536
// samples at 22050 Hz gives 768 * 8 * 22050 / 1536 = 88200 bit/s. ADTS differs: its rows expect
// 128000 whatever the length, though 512 bytes at 48 kHz would come to 192000.
std::vector<RunCase> HandBuiltRuns()
{
    // Three bytes ahead of the first header, so that the expected result is 3 and the scan for a
    // sync is exercised too.
    const auto junk = std::vector<uint8_t>{0x12, 0x34, 0x56};
    // 5.1 DTS core of 1006 bytes at 48 kHz (SFREQ 13), 1536 kbit/s (RATE 24), 16 blocks.
    const auto core = FrameRun(DTSCoreHeader(15, 1005, 9, 13, 24, 1), 1006, 1);
    // A substream counts into the frame of the core before it: 1006 + 1000 = 2006 bytes, and 2306
    // with the 300-byte one. The next core is expected only after them.
    const auto sub1000 = FrameRun(DTSSubstreamHeader(1000, false), 1000, 1);
    const auto sub300Long = FrameRun(DTSSubstreamHeader(300, true), 300, 1);
    std::vector<uint8_t> hdRun, hdTwoSubstreams;
    for (int n = 0; n < 3; n++) {
        hdRun = Concat(Concat(hdRun, core), sub1000);
        hdTwoSubstreams = Concat(Concat(Concat(hdTwoSubstreams, core), sub1000), sub300Long);
    }
    // The walk over substreams runs into the buffer's end: accepted.
    auto hdCutShort = Concat(core, sub1000);
    // Five bytes are too few for another header, so the walk ends at the buffer's end and the
    // frame passes.
    hdCutShort.resize(hdCutShort.size() + 5, 0);
    // Here 16 bytes follow, enough to be read as a header, and they are no DTS sync: the candidate
    // is refused. Shortening this tail below 12 bytes would turn it into the case above.
    const auto afterHD = Concat(core, Concat(sub1000, std::vector<uint8_t>(16, 0x55)));

    // HDMV and 302M sizes are the payload in the first two bytes plus a 4-byte header. 0x0B40 is
    // 2880, so 2884 bytes; six 16-bit channels take 12 bytes a sample, which makes 240 samples.
    // 0x03C03140 differs in the payload alone, 960 bytes, and is expected as stereo, again 240
    // samples. In 302M a 16-bit sample takes 20 bits: 1920 bytes at 5 per stereo pair make 384
    // samples. Eight 24-bit channels take 28 bytes, and 15360 / 28 is cut to 548. The single
    // 576-byte layer II frame passes although no header follows it.
    return {
        // AC-3: 48 kHz 5.1 at 448 kbit/s; 44.1 kHz odd frmsizecod gains a word, even does not.
        {"ac3 48k 5.1", AC3(), FrameRun(AC3Header(0, 30, 8, 7, 1), 1792, 3), {0, FourCC("ac-3"), 6, 48000, 448000, 1792, 1536}},
        {"ac3 44.1k odd code", AC3(), Concat(junk, FrameRun(AC3Header(1, 1, 8, 2, 0), 140, 3)), {3, FourCC("ac-3"), 2, 44100, 32000, 140, 1536}},
        {"ac3 44.1k even code", AC3(), FrameRun(AC3Header(1, 0, 8, 2, 0), 138, 3), {0, FourCC("ac-3"), 2, 44100, 32000, 138, 1536}},
        {"ac3 32k mono lfe", AC3(), FrameRun(AC3Header(2, 16, 8, 1, 1), 768, 3), {0, FourCC("ac-3"), 2, 32000, 128000, 768, 1536}},
        {"ac3 bsid 10 quarter rate", AC3(), FrameRun(AC3Header(0, 16, 10, 2, 0), 512, 3), {0, FourCC("ac-3"), 2, 12000, 32000, 512, 1536}},
        {"ac3 fscod 3", AC3(), FrameRun(AC3Header(3, 16, 8, 2, 0), 768, 3), kRefused},
        {"ac3 frmsizecod 38", AC3(), FrameRun(AC3Header(0, 38, 8, 2, 0), 768, 3), kRefused},
        {"ac3 next frame elsewhere", AC3(), FrameRun(AC3Header(0, 16, 8, 2, 0), 514, 3), kRefused},
        // E-AC-3: only bsid 16 of the range; 6 blocks of 256 samples; a reduced rate (fscod 3) halves fscod2's.
        {"eac3 bsid 16", AC3(), FrameRun(EAC3Header(767, 0, 3, 7, 1, 16), 1536, 3), {0, FourCC("ec-3"), 6, 48000, 384000, 1536, 1536}},
        {"eac3 bsid 11", AC3(), FrameRun(EAC3Header(767, 0, 3, 7, 1, 11), 1536, 3), kRefused},
        {"eac3 bsid 12", AC3(), FrameRun(EAC3Header(767, 0, 3, 7, 1, 12), 1536, 3), kRefused},
        {"eac3 bsid 13", AC3(), FrameRun(EAC3Header(767, 0, 3, 7, 1, 13), 1536, 3), kRefused},
        {"eac3 bsid 14", AC3(), FrameRun(EAC3Header(767, 0, 3, 7, 1, 14), 1536, 3), kRefused},
        {"eac3 bsid 15", AC3(), FrameRun(EAC3Header(767, 0, 3, 7, 1, 15), 1536, 3), kRefused},
        {"eac3 one block", AC3(), FrameRun(EAC3Header(127, 0, 0, 2, 0, 16), 256, 3), {0, FourCC("ec-3"), 2, 48000, 384000, 256, 256}},
        {"eac3 reduced rate 22.05k", AC3(), FrameRun(EAC3Header(383, 3, 1, 2, 0, 16), 768, 3), {0, FourCC("ec-3"), 2, 22050, 88200, 768, 1536}},
        {"eac3 frame below 16 per block", AC3(), FrameRun(EAC3Header(46, 0, 3, 2, 0, 16), 94, 3), kRefused},
        // DTS core runs, with DTS-HD substreams counted into the frame.
        {"dts core", DTS(), FrameRun(DTSCoreHeader(15, 1005, 9, 13, 24, 1), 1006, 3), {0, FourCC("dts "), 6, 48000, 1536000, 1006, 512}},
        {"dts core 44.1k stereo", DTS(), Concat(junk, FrameRun(DTSCoreHeader(15, 1005, 2, 8, 15, 0), 1006, 3)), {3, FourCC("dts "), 2, 44100, 768000, 1006, 512}},
        {"dts core and substream", DTS(), hdRun, {0, FourCC("dts "), 6, 48000, 1536000, 2006, 512}},
        {"dts core and two substreams", DTS(), hdTwoSubstreams, {0, FourCC("dts "), 6, 48000, 1536000, 2306, 512}},
        {"dts substream walk reaches the end", DTS(), hdCutShort, {0, FourCC("dts "), 6, 48000, 1536000, 2006, 512}},
        {"dts substream then no core", DTS(), afterHD, kRefused},
        {"dts lff 3", DTS(), FrameRun(DTSCoreHeader(15, 1005, 9, 13, 24, 3), 1006, 3), kRefused},
        {"dts nblks 4", DTS(), FrameRun(DTSCoreHeader(4, 1005, 9, 13, 24, 0), 1006, 3), kRefused},
        {"dts fsize 94", DTS(), FrameRun(DTSCoreHeader(15, 94, 9, 13, 24, 0), 95, 3), kRefused},
        {"dts sfreq 0", DTS(), FrameRun(DTSCoreHeader(15, 1005, 9, 0, 24, 0), 1006, 3), kRefused},
        {"dts below 12 bytes", DTS(), std::vector<uint8_t>(11, 0), {-2149, 0, 0, 0, 0, 0, 0}},
        {"dts substream header past the end", DTS(), Concat(DTSSubstreamHeader(1000, false, 200), std::vector<uint8_t>(100, 0)), {-2149, 0, 0, 0, 0, 0, 0}},
        // MPEG audio layers I and II; layer III is refused.
        {"layer I 48k stereo", MPA(), FrameRun(MPEGAudioHeader(3, 12, 1, 0, 0), 384, 3), {0, FourCC("mpa "), 2, 48000, 384000, 384, 384}},
        {"layer II 44.1k mono padded", MPA(), Concat(junk, Concat(FrameRun(MPEGAudioHeader(2, 8, 0, 1, 3), 418, 1), FrameRun(MPEGAudioHeader(2, 8, 0, 0, 3), 417, 2))), {3, FourCC("mpa "), 1, 44100, 128000, 418, 1152}},
        {"layer II whole buffer", MPA(), FrameRun(MPEGAudioHeader(2, 10, 1, 0, 0), 576, 1), {0, FourCC("mpa "), 2, 48000, 192000, 576, 1152}},
        {"layer III", MPA(), FrameRun(MPEGAudioHeader(1, 9, 0, 0, 0), 417, 3), kRefused},
        {"layer II free format", MPA(), FrameRun(MPEGAudioHeader(2, 0, 0, 0, 0), 417, 3), kRefused},
        // ADTS: channel configuration 0 counts as stereo.
        {"adts 48k stereo", ADTS(), FrameRun(ADTSHeader(3, 2, 512), 512, 3), {0, FourCC("aac "), 2, 48000, 128000, 512, 1024}},
        {"adts config 0", ADTS(), Concat(junk, FrameRun(ADTSHeader(4, 0, 300), 300, 3)), {3, FourCC("aac "), 2, 44100, 128000, 300, 1024}},
        {"adts 5.1", ADTS(), FrameRun(ADTSHeader(5, 6, 700), 700, 3), {0, FourCC("aac "), 6, 32000, 128000, 700, 1024}},
        {"adts rate index 13", ADTS(), FrameRun(ADTSHeader(13, 2, 512), 512, 3), kRefused},
        {"adts two raw data blocks", ADTS(), FrameRun(ADTSHeader(3, 2, 512, 1), 512, 3), kRefused},
        {"adts frame 10 bytes", ADTS(), FrameRun(ADTSHeader(3, 2, 10), 10, 30), kRefused},
        // HDMV LPCM and SMPTE 302M read only the first four bytes.
        {"hdmv 0x0B403140", LPCM(), Word(0x0B403140), {0, FourCC("lpcm"), 6, 48000, 4608000, 2884, 240}},
        {"hdmv 5.1 24-bit 96k", LPCM(), Word(0x11A09480), {0, FourCC("lpcm"), 6, 96000, 13824000, 4516, 250}},
        {"hdmv stereo 16-bit", LPCM(), Word(0x03C03140), {0, FourCC("lpcm"), 2, 48000, 1536000, 964, 240}},
        {"hdmv payload 31", LPCM(), Word(0x001F3140), kRefused},
        {"hdmv channel assignment 12", LPCM(), Word(0x0B40C140), kRefused},
        {"hdmv sample rate 2", LPCM(), Word(0x0B403240), kRefused},
        {"hdmv bits 0", LPCM(), Word(0x0B403100), kRefused},
        {"hdmv 3 bytes", LPCM(), {0x0B, 0x40, 0x31}, kRefused},
        {"s302m stereo 16-bit", S302M(), Word(0x07800000), {0, FourCC("lpcm"), 2, 48000, 1920000, 1924, 384}},
        {"s302m 8 channels 24-bit", S302M(), Word(0x3C00C020), {0, FourCC("lpcm"), 8, 48000, 10752000, 15364, 548}},
        {"s302m bits code 3", S302M(), Word(0x07800030), kRefused},
        {"s302m channel id", S302M(), Word(0x07800040), kRefused},
        {"s302m alignment", S302M(), Word(0x07800001), kRefused},
        {"s302m size 31", S302M(), Word(0x001F0000), kRefused},
    };
}

TEST(QSXAudioProbesTest, HandBuiltFrameRuns)
{
    for (const RunCase& c : HandBuiltRuns()) {
        SCOPED_TRACE(c.name);
        QSXAudioInfo info;
        std::memset(&info, 0xA5, sizeof info);   // the probe must clear every field itself
        const int32_t result = c.probe(c.bytes, &info);
        EXPECT_EQ(result, c.expected.result);
        EXPECT_EQ(info.fourcc, c.expected.fourcc);
        // A codec header carries no PID, stream id or language, so the probe has to leave these at
        // zero even on success.
        EXPECT_EQ(info.PID, 0);
        EXPECT_EQ(info.streamId, 0);
        EXPECT_EQ(info.channels, c.expected.channels);
        EXPECT_EQ(info.sampleRate, c.expected.sampleRate);
        EXPECT_EQ(info.bitRate, c.expected.bitRate);
        EXPECT_EQ(info.frameSize, c.expected.frameSize);
        EXPECT_EQ(info.samplesPerFrame, c.expected.samplesPerFrame);
        EXPECT_EQ(info.language, 0u);
    }
}

// Verification needs the following header inside the buffer with the slack each probe asks for, and
// without verification the first plausible header is enough.
TEST(QSXAudioProbesTest, VerificationBoundaries)
{
    // One signature fits the five rows, as these probes share the verify argument; AC-3 and E-AC-3
    // go through the same probe.
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;   // one frame, header first
        std::function<int32_t(const uint8_t*, int32_t, QSXAudioInfo*, bool)> probe;
        size_t slack;   // bytes needed after the frame's end
    };
    const Case kCases[] = {
        {"adts", FrameRun(ADTSHeader(3, 2, 512), 512, 1), QSXProbeADTS, 8},
        {"ac3", FrameRun(AC3Header(0, 16, 8, 2, 0), 512, 1), QSXProbeAC3, 8},
        {"eac3", FrameRun(EAC3Header(767, 0, 3, 2, 0, 16), 1536, 1), QSXProbeAC3, 8},
        {"mpeg audio", FrameRun(MPEGAudioHeader(2, 8, 1, 0, 0), 384, 1), QSXProbeMPEGAudio, 4},
        {"dts", FrameRun(DTSCoreHeader(15, 1005, 9, 13, 24, 1), 1006, 1), QSXProbeDTS, 12},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A second copy of the header stands one frame length after the first. The run is longer
        // than needed and the calls below cut it by the length they pass: for ADTS, 512 + 8 = 520
        // bytes are accepted and 519 refused.
        const auto run = FrameRun(std::vector<uint8_t>(c.frame.begin(), c.frame.begin() + 16), c.frame.size(), 2);
        QSXAudioInfo info;
        const int32_t enough = int32_t(c.frame.size() + c.slack);
        EXPECT_EQ(c.probe(run.data(), enough, &info, true), 0);
        EXPECT_EQ(info.frameSize, int32_t(c.frame.size()));
        EXPECT_EQ(c.probe(run.data(), enough - 1, &info, true), -1);
        // The record was filled by the accepted call just before, so a zero here shows that a
        // refusal clears old contents.
        EXPECT_EQ(info.fourcc, 0u);
        // A lone frame passes only without verification.
        EXPECT_EQ(c.probe(c.frame.data(), int32_t(c.frame.size()), &info, false), 0);
        EXPECT_NE(info.fourcc, 0u);
    }
}

// Two LOAS frames of a hand-built AudioMuxElement: stereo AAC LC at 48 kHz, its config in band.
std::vector<uint8_t> LOASFrame(bool useSameStreamMux, int payloadBytes)
{
    // The bits are packed without alignment: after the 45 bits of a config, the length and payload
    // start in the middle of a byte. With useSameStreamMux set, a single bit replaces the config
    // and the reader needs one from an earlier frame.
    BitWriter e;
    e.Put(1, useSameStreamMux ? 1 : 0);
    if (!useSameStreamMux) {
        e.Put(1, 0);                            // audioMuxVersion
        e.Put(1, 1).Put(6, 0).Put(4, 0).Put(3, 0);   // allStreamsSameTimeFraming, numSubFrames, numProgram, numLayer
        // Object type 2, rate index 3 and channel configuration 2; the probe's expected 48000 Hz
        // and two channels come from here.
        e.Put(5, 2).Put(4, 3).Put(4, 2);        // AudioSpecificConfig: AAC LC, 48 kHz, stereo
        e.Put(1, 0).Put(1, 0).Put(1, 0);        // frameLengthFlag, dependsOnCoreCoder, extensionFlag
        e.Put(3, 0).Put(8, 0xFF);               // frameLengthType 0, latmBufferFullness
        e.Put(1, 0).Put(1, 0);                  // otherDataPresent, crcCheckPresent
    }
    // The length is a run of 255s closed by a smaller byte, and the reader adds them up: 40 is one
    // byte, 300 is 255 and 45, and 255 needs a closing 0. Hence the closing byte is written even
    // when nothing is left.
    int left = payloadBytes;
    while (left >= 255) {
        e.Put(8, 255);
        left -= 255;
    }
    e.Put(8, uint32_t(left));
    for (int n = 0; n < payloadBytes; n++)
        e.Put(8, 0x21);
    const auto element = e.Take();
    BitWriter w;
    // Sync and length make 24 bits, three bytes. The 13-bit length counts the element without
    // them, so an element must stay below 8192 bytes.
    w.Put(11, 0x2B7).Put(13, uint32_t(element.size()));
    for (uint8_t b : element)
        w.Put(8, b);
    return w.Take();
}

// The parser state outlives a call, as it does along a stream. The assignments of a fresh state
// separate the cases, and where one is absent the case depends on the call before it.
TEST(QSXAudioProbesTest, LOASNeedsAConfigAndAPayload)
{
    auto state = std::make_unique<LATMState>();
    QSXAudioInfo info;

    const auto withConfig = LOASFrame(false, 40);
    auto stream = Concat(Concat(withConfig, LOASFrame(true, 40)), std::vector<uint8_t>(32, 0));
    *state = LATMState{};
    EXPECT_EQ(QSXProbeLOAS(stream.data(), int32_t(stream.size()), &info, true, state.get()), 0);
    EXPECT_EQ(info.fourcc, FourCC("loas"));
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sampleRate, 48000);
    EXPECT_EQ(info.bitRate, 128000);
    // The whole frame counts, sync and length bytes included: 3 + 47 = 50 bytes for a 40-byte
    // payload with config.
    EXPECT_EQ(info.frameSize, int32_t(withConfig.size()));
    EXPECT_EQ(info.samplesPerFrame, 1024);

    // A frame that uses the previous config is passed over while the state holds none, and accepted after.
    const auto same = LOASFrame(true, 40);
    // The frame without a config comes first, so a fresh state has to skip it and settle on the
    // second frame.
    const auto leading = Concat(Concat(Concat(same, withConfig), same), std::vector<uint8_t>(32, 0));
    *state = LATMState{};
    EXPECT_EQ(QSXProbeLOAS(leading.data(), int32_t(leading.size()), &info, true, state.get()), int32_t(same.size()));
    const auto sameTwice = Concat(Concat(same, same), std::vector<uint8_t>(8, 0));
    // No reset stands before this call on purpose: the config learned from the previous buffer is
    // what lets the first frame pass at offset 0. Clearing the state in between would break it.
    EXPECT_EQ(QSXProbeLOAS(sameTwice.data(), int32_t(sameTwice.size()), &info, true, state.get()), 0);

    // An element without payload bytes has no first-layer length.
    const auto empty = Concat(Concat(LOASFrame(false, 0), LOASFrame(false, 0)), std::vector<uint8_t>(40, 0));
    *state = LATMState{};
    // Any negative value will do here; the cleared record is checked separately.
    EXPECT_LT(QSXProbeLOAS(empty.data(), int32_t(empty.size()), &info, true, state.get()), 0);
    EXPECT_EQ(info.fourcc, 0u);

    // A config frame needs 32 bytes from its sync: fewer end the probe.
    const auto shortBuffer = Concat(LOASFrame(false, 4), LOASFrame(false, 4));
    // Guards the case itself: two frames of 14 bytes make 28. A longer payload would lift the
    // buffer over the limit, and the probe would no longer be tested for it.
    ASSERT_LT(shortBuffer.size(), 32u);
    *state = LATMState{};
    EXPECT_EQ(QSXProbeLOAS(shortBuffer.data(), int32_t(shortBuffer.size()), &info, true, state.get()), -1);
}

}  // namespace
