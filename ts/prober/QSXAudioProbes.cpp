/*
 * Finds audio frames in raw bytes and reports format, channels, rates and frame size in a
 * QSXAudioInfo. The HDMV LPCM and S302M probes judge a four-byte header at the start of the buffer
 * and return 0 when it fits. The others try one byte offset after another and return the first
 * that passes, or -1 if none does. With verify set, they also look at what follows the frame. The
 * probes clear the info first, so a rejected buffer leaves zeros there. The LOAS probe also needs
 * the caller's LATMState, which carries a configuration between calls.
 */
#include "QSXCodecProbes.h"

#include "foundation/BitStream.h"
#include "parsers/aac/LATMParser.h"

#include <ByteOrder.h>
#include <MacTypes.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kHDMVLPCMChannels[16] = {0, 2, 2, 2, 4, 4, 4, 4, 6, 6, 8, 8, 0, 0, 0, 0};
constexpr int32_t kHDMVLPCMSampleRates[16] = {0, 48000, 0, 0, 96000, 192000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// A header some recorders write for 5.1 with the stereo channel_assignment.
constexpr uint32_t kHDMVLPCMSixChannelHeader = 0x0B403140;

constexpr int32_t kADTSSampleRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                          16000, 12000, 11025, 8000,  7350,  0,     0,     0};
constexpr int32_t kADTSChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};

constexpr int32_t kDTSBaseSampleRates[16] = {0,     8000, 16000, 32000, 0, 0, 11025, 22050,
                                             44100, 0,    0,     12000, 24000, 48000, 0, 0};
// Applied to the sample rate and to the samples per frame alike, so a frame's duration does not
// change: code 6 reports 11025 * 4 = 44100.
constexpr int32_t kDTSRateMultipliers[16] = {1, 4, 2, 1, 1, 1, 4, 2, 1, 1, 1, 4, 2, 1, 1, 1};
constexpr int32_t kDTSChannels[16] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8};
constexpr int32_t kDTSBitRates[29] = {32000,   56000,   64000,   96000,   112000,  128000,  192000,  224000,
                                      256000,  320000,  384000,  448000,  512000,  576000,  640000,  768000,
                                      960000,  1024000, 1152000, 1280000, 1344000, 1408000, 1411200, 1472000,
                                      1536000, 1920000, 2048000, 3072000, 3840000};
constexpr uint32_t kDTSCoreSync = 0x7FFE8001;
constexpr uint32_t kDTSSubstreamSync = 0x64582025;

constexpr int32_t kAC3SampleRates[3] = {48000, 44100, 32000};
constexpr int32_t kEAC3BlocksPerFrame[4] = {1, 2, 3, 6};
constexpr int32_t kAC3Channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
// Bits of cmixlev, surmixlev and dsurmod between acmod and lfeon.
constexpr int32_t kAC3LFEPosition[8] = {0, 0, 2, 2, 2, 4, 2, 4};
constexpr int32_t kAC3BitRates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                      192, 224, 256, 320, 384, 448, 512, 576, 640};

constexpr int32_t kMPEGAudioSamples[2] = {384, 1152};   // layer I, II
constexpr int32_t kMPEGAudioSlotBits[2] = {32, 8};
constexpr int32_t kMPEGAudioBitRates[2][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0}};
constexpr int32_t kMPEGAudioSampleRates[3] = {44100, 48000, 32000};

// Bits [first, first + count) of a 64-bit word, counted from its most significant bit.
uint32_t Bits(uint64_t word, int first, int count) { return uint32_t((word << first) >> (64 - count)); }

// At least n bytes from offset at: phrased so that no sum can overflow.
bool Holds(int32_t length, int64_t at, int64_t n) { return at >= 0 && n >= 0 && n <= int64_t(length) - at; }

void Clear(QSXAudioInfo* info) { std::memset(info, 0, sizeof *info); }

// Size of the DTS-HD substream at p (its sync word first): the nuExtSSFsize field plus one.
int32_t DTSSubstreamSize(const uint8_t* p)
{
    // Reads p + 4 to p + 11, so the caller must have 12 bytes at p. The size type is bit 10. The
    // header size starts at bit 11 and pushes the frame size to bit 23 when it is 12 bits wide, or
    // to bit 19 when it is 8.
    const uint64_t word = LoadBE64(p + 4);   // UserDefinedBits 8, nExtSSIndex 2, bHeaderSizeType 1, ...
    if (Bits(word, 10, 1))
        return int32_t(Bits(word, 23, 20)) + 1;   // 12-bit header size, 20-bit frame size
    return int32_t(Bits(word, 19, 16)) + 1;       // 8-bit header size, 16-bit frame size
}

// The core frame at p and any substreams after it: the total size, or 0 when what follows does not agree.
int32_t DTSVerifiedFrameSize(const uint8_t* buffer, int32_t length, int32_t p, int32_t frame)
{
    // A frame with fewer than 12 bytes after it cannot be confirmed and counts as no match, so the
    // last frame of a buffer fails here.
    if (!Holds(length, int64_t(p) + frame, 12))
        return 0;
    int64_t q = int64_t(p) + frame;
    if (LoadBE32(buffer + q) == kDTSCoreSync)
        return frame;
    if (LoadBE32(buffer + q) != kDTSSubstreamSync)
        return 0;
    int64_t total = frame;
    // A substream size is at least 1, so q moves on in each round. A core of 2012 bytes followed
    // by a substream of 1000 and another core sync gives 3012.
    while (Holds(length, q, 12)) {
        const uint32_t word = LoadBE32(buffer + q);
        if (word == kDTSCoreSync)
            break;
        if (word != kDTSSubstreamSync)
            return 0;
        const int32_t size = DTSSubstreamSize(buffer + q);
        total += size;
        q += size;
    }
    // Running into the buffer's end while walking substreams counts as agreement.
    return total > INT32_MAX ? 0 : int32_t(total);
}

}  // namespace

int32_t QSXProbeHDMVLPCM(const uint8_t* buffer, int32_t length, QSXAudioInfo* info)
{
    Clear(info);
    if (length <= 3)
        return -1;
    const uint32_t h = LoadBE32(buffer);
    const int32_t payloadSize = int32_t(h >> 16);
    int32_t channels = kHDMVLPCMChannels[(h >> 12) & 15];
    const int32_t sampleRate = kHDMVLPCMSampleRates[(h >> 8) & 15];
    const uint32_t bitsCode = (h >> 6) & 3;
    if (payloadSize <= 31 || channels == 0 || sampleRate == 0 || bitsCode == 0)
        return -1;
    // By the table, this header has channel code 3 and would give 2 channels. With 6, its payload
    // of 0x0B40 = 2880 bytes holds 2880 * 8 / (16 * 6) = 240 samples instead of 720.
    if (h == kHDMVLPCMSixChannelHeader)
        channels = 6;
    const int32_t width = bitsCode == 1 ? 16 : 24;   // 20-bit samples travel in 24 bits
    info->fourcc = FourCC("lpcm");
    info->channels = channels;
    info->sampleRate = sampleRate;
    info->bitRate = sampleRate * width * channels;
    info->frameSize = payloadSize + 4;
    info->samplesPerFrame = payloadSize * 8 / (width * channels);
    return 0;
}

int32_t QSXProbeS302M(const uint8_t* buffer, int32_t length, QSXAudioInfo* info)
{
    Clear(info);
    if (length <= 3)
        return -1;
    const uint32_t h = LoadBE32(buffer);
    const int32_t packetSize = int32_t(h >> 16);
    const uint32_t bitsCode = (h >> 4) & 3;
    // The header has no sync word, so the bits that must be zero and the minimum size are what
    // tells it from other data.
    if (packetSize <= 31 || ((h >> 6) & 0xFF) != 0 || bitsCode > 2 || (h & 15) != 0)
        return -1;
    const int32_t channels = 2 * int32_t((h >> 14) & 3) + 2;
    // Codes 0, 1 and 2 give 20, 24 and 28 bits, for samples of 16, 20 and 24. With code 0 and 2
    // channels, a packet of 960 bytes holds 960 * 8 / 40 = 192 samples.
    const int32_t word = 20 + 4 * int32_t(bitsCode);   // the sample and its four AES3 bits
    info->fourcc = FourCC("lpcm");
    info->channels = channels;
    info->sampleRate = 48000;
    info->bitRate = 48000 * word * channels;
    info->frameSize = packetSize + 4;
    info->samplesPerFrame = packetSize * 8 / (word * channels);
    return 0;
}

int32_t QSXProbeADTS(const uint8_t* buffer, int32_t length, QSXAudioInfo* info, bool verify)
{
    Clear(info);
    for (int32_t i = 0; Holds(length, i, 8); i++) {
        const uint32_t h = LoadBE32(buffer + i);
        const uint32_t l = LoadBE32(buffer + i + 4);
        // The mask ignores the ID and protection bits and requires both layer bits to be 0.
        // QSXProbeMPEGAudio requires the upper one to be 1, so no header passes both.
        if (((h >> 16) & 0xFFF6) != 0xFFF0)
            continue;
        const uint32_t rateIndex = (h >> 10) & 15;
        const int32_t frameLength = int32_t((h & 3) << 11 | l >> 21);
        const bool withCRC = ((h >> 16) & 1) == 0;
        // l reaches one byte past the 7-byte header: number_of_raw_data_blocks_in_frame is its bits 9 and 8.
        if (rateIndex > 12 || frameLength < (withCRC ? 13 : 11) || ((l >> 8) & 3) != 0)
            continue;
        if (verify &&
            (!Holds(length, int64_t(i) + frameLength, 8) || (LoadBE32(buffer + i + frameLength) ^ h) & ~uint32_t(15)))
            continue;
        const int32_t channels = kADTSChannels[(h >> 6) & 7];
        info->fourcc = FourCC("aac ");
        info->channels = channels == 0 ? 2 : channels;
        info->sampleRate = kADTSSampleRates[rateIndex];
        info->bitRate = 128000;
        info->frameSize = frameLength;
        info->samplesPerFrame = 1024;
        return i;
    }
    return -1;
}

int32_t QSXProbeDTS(const uint8_t* buffer, int32_t length, QSXAudioInfo* info, bool verify)
{
    Clear(info);
    if (length < 12)
        return kQSXProbeDTSShortBuffer;
    for (int32_t p = 0; Holds(length, p, 12); p++) {
        const uint32_t sync = LoadBE32(buffer + p);
        // A substream ahead of a core is no hit by itself. The scan moves on byte by byte, but a
        // substream header that runs past the buffer ends it with the short-buffer code.
        if (sync == kDTSSubstreamSync) {
            const uint32_t word = LoadBE32(buffer + p + 4);
            const int32_t headerSize =
                (word & 0x200000) ? int32_t((word >> 9) & 0xFFF) + 1 : int32_t((word >> 13) & 0xFF) + 1;
            if (!Holds(length, int64_t(p) + 12 + headerSize, 4))
                return kQSXProbeDTSShortBuffer;
            continue;
        }
        if (sync != kDTSCoreSync)
            continue;
        // FTYPE 1, SHORT 5, CPF 1, NBLKS 7, FSIZE 14, AMODE 6, SFREQ 4, RATE 5, then ten flag bits, LFF 2.
        const uint64_t header = LoadBE64(buffer + p + 4);
        const int32_t blocks = int32_t(Bits(header, 7, 7));
        const int32_t frameSize = int32_t(Bits(header, 14, 14));
        const uint32_t amode = Bits(header, 28, 6);
        const uint32_t sfreq = Bits(header, 34, 4);
        const uint32_t rate = Bits(header, 38, 5);
        const uint32_t lff = Bits(header, 53, 2);
        if (blocks <= 4 || frameSize <= 94 || kDTSBaseSampleRates[sfreq] == 0 || lff == 3)
            continue;
        int32_t frame = frameSize + 1;
        if (verify) {
            // The verified size includes the substreams behind the core. Without verify it is the
            // core alone, so frameSize can differ between the two modes for the same data.
            frame = DTSVerifiedFrameSize(buffer, length, p, frame);
            if (frame == 0)
                continue;
        }
        const int32_t multiplier = kDTSRateMultipliers[sfreq];
        info->fourcc = FourCC("dts ");
        info->channels = kDTSChannels[amode & 15] + (lff != 0 ? 1 : 0);
        info->sampleRate = kDTSBaseSampleRates[sfreq] * multiplier;
        info->bitRate = kDTSBitRates[std::min<uint32_t>(rate, 28)];
        info->frameSize = frame;
        // blocks is stored minus one, like the frame size: 15 with a multiplier of 1 gives 32 * 16
        // = 512 samples.
        info->samplesPerFrame = 32 * (blocks + 1) * multiplier;
        return p;
    }
    return -1;
}

int32_t QSXProbeAC3(const uint8_t* buffer, int32_t length, QSXAudioInfo* info, bool verify)
{
    Clear(info);
    for (int32_t i = 0; Holds(length, i, 8); i++) {
        const uint32_t h = LoadBE32(buffer + i);
        const uint32_t l = LoadBE32(buffer + i + 4);
        if ((h >> 16) != 0x0B77)
            continue;
        // bsid sits at the same place in both layouts, so it can be read before the layout is
        // known: values up to 10 are taken as AC-3, 16 as E-AC-3.
        const uint32_t bsid = (l >> 19) & 31;
        const uint32_t fscod = l >> 30;
        int32_t sampleRate, bitRate, frameSize, samplesPerFrame, channels;
        if (bsid > 10) {
            int32_t blocks;
            // Rate code 3 switches to a second code for the half rates and implies 6 blocks. It
            // must be caught before kAC3SampleRates is indexed, which has three entries.
            if (fscod == 3) {
                const uint32_t fscod2 = (l >> 28) & 3;
                if (fscod2 == 3)
                    continue;
                sampleRate = kAC3SampleRates[fscod2] / 2;
                blocks = 6;
            } else {
                sampleRate = kAC3SampleRates[fscod];
                blocks = kEAC3BlocksPerFrame[(l >> 28) & 3];
            }
            if (bsid != 16)
                continue;
            const int32_t words = int32_t(h & 0x7FF) + 1;
            frameSize = 2 * words;
            if (frameSize < 16 * blocks)
                continue;
            samplesPerFrame = 256 * blocks;
            channels = kAC3Channels[(l >> 25) & 7] + int32_t((l >> 24) & 1);
            // A word is 16 bits: 768 words with 1536 samples at 48000 Hz give 768 * 16 * 48000 /
            // 1536 = 384000.
            bitRate = int32_t(int64_t(words) * 16 * sampleRate / samplesPerFrame);
        } else {
            if (fscod == 3)
                continue;
            const uint32_t frmsizecod = (l >> 24) & 63;
            if ((frmsizecod >> 1) > 18)
                continue;
            sampleRate = kAC3SampleRates[fscod];
            bitRate = kAC3BitRates[frmsizecod >> 1] * 1000;
            if (bsid > 8) {   // the half- and quarter-rate forms
                sampleRate >>= bsid - 8;
                bitRate >>= bsid - 8;
            }
            // 44.1 kHz frames alternate between two sizes; the odd code takes the larger one.
            int32_t words = int32_t(int64_t(bitRate) * 96 / sampleRate);
            if ((frmsizecod & 1) && int64_t(bitRate) * 96 % sampleRate != 0)
                words++;
            frameSize = 2 * words;
            samplesPerFrame = 1536;
            const uint32_t acmod = (l >> 13) & 7;
            // lfeon follows fields whose presence depends on acmod. With acmod 7 there are 4 bits
            // in between, which puts it at bit 12 - 4 = 8.
            channels = kAC3Channels[acmod] + int32_t((l >> (12 - kAC3LFEPosition[acmod])) & 1);
        }
        // Compares the second words, since the first holds a CRC in AC-3. The mask drops the
        // lowest bit of frmsizecod, which alternates at 44.1 kHz, and the low byte.
        if (verify && (!Holds(length, int64_t(i) + frameSize, 8) ||
                       ((LoadBE32(buffer + i + frameSize + 4) ^ l) & 0xFEFFFF00) != 0))
            continue;
        info->fourcc = bsid <= 10 ? FourCC("ac-3") : FourCC("ec-3");
        info->channels = channels;
        info->sampleRate = sampleRate;
        info->bitRate = bitRate;
        info->frameSize = frameSize;
        info->samplesPerFrame = samplesPerFrame;
        return i;
    }
    return -1;
}

int32_t QSXProbeMPEGAudio(const uint8_t* buffer, int32_t length, QSXAudioInfo* info, bool verify)
{
    Clear(info);
    for (int32_t i = 0; Holds(length, i, 4); i++) {
        const uint32_t h = LoadBE32(buffer + i);
        if (((h >> 16) & 0xFFF4) != 0xFFF4)
            continue;
        const int layer = ((h >> 17) & 3) == 3 ? 0 : 1;   // I, II
        const uint32_t bitRateIndex = (h >> 12) & 15;
        const uint32_t rateIndex = (h >> 10) & 3;
        if (bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3)
            continue;
        const int32_t bitRate = kMPEGAudioBitRates[layer][bitRateIndex] * 1000;
        const int32_t sampleRate = kMPEGAudioSampleRates[rateIndex];
        const int32_t slotBits = kMPEGAudioSlotBits[layer];
        const int32_t slots = kMPEGAudioSamples[layer] / slotBits * bitRate / sampleRate + int32_t((h >> 9) & 1);
        const int32_t frameSize = slots * slotBits / 8;
        if (verify) {
            // A lone frame that fills the buffer has no successor to compare with and is accepted
            // at offset 0. Otherwise the next header must agree down to the sample rate, while
            // padding and channel mode may differ.
            const bool wholeBuffer = i == 0 && frameSize == length;
            const bool nextAgrees =
                Holds(length, int64_t(i) + frameSize, 4) && ((LoadBE32(buffer + i + frameSize) ^ h) & 0xFFFFFC00) == 0;
            if (!wholeBuffer && !nextAgrees)
                continue;
        }
        info->fourcc = FourCC("mpa ");
        info->channels = ((h >> 6) & 3) == 3 ? 1 : 2;
        info->sampleRate = sampleRate;
        info->bitRate = bitRate;
        info->frameSize = frameSize;
        info->samplesPerFrame = kMPEGAudioSamples[layer];
        return i;
    }
    return -1;
}

int32_t QSXProbeLOAS(const uint8_t* buffer, int32_t length, QSXAudioInfo* info, bool verify, LATMState* state)
{
    Clear(info);
    if (length <= 3)
        return -1;
    for (int32_t i = 0; Holds(length, i, 4); i++) {
        const uint32_t word = LoadBE32(buffer + i);
        if ((word >> 21) != 0x2B7)
            continue;
        const int32_t frameLength = int32_t((word >> 8) & 0x1FFF);
        const bool useSameStreamMux = (word >> 7) & 1;
        // A frame that reuses the previous configuration cannot be read until an earlier one has
        // left a valid configuration in state, so state must not be null.
        if (useSameStreamMux && !state->configValid)
            continue;
        if (verify) {
            const int64_t next = int64_t(i) + 3 + frameLength;
            // Covers the 3 header bytes, the payload and 3 bytes of the next frame, whose first 11
            // bits must be the sync word again.
            if (!Holds(length, i, int64_t(frameLength) + 6) || (uint32_t(buffer[next]) << 3 | buffer[next + 1] >> 5) != 0x2B7)
                continue;
        }
        if (!Holds(length, i, useSameStreamMux ? 8 : 32))
            return -1;
        BitStream reader(buffer, length);
        // frameLength counts the bytes after the three-byte header, so the element starts at i + 3
        // and frameSize adds 3 below.
        reader.SetBytePosition(i + 3);
        ParseLATMAudioMuxElement(state, true, reader);
        if (!state->configValid || state->payloadStartBit[0] <= 0 || state->payloadLengthBits[0] <= 0)
            continue;
        const AudioSpecificConfig& asc = state->streams[0].asc;
        info->fourcc = FourCC("loas");
        info->channels = asc.channelCount;
        info->sampleRate = asc.samplingFrequency;
        info->bitRate = 128000;
        info->frameSize = frameLength + 3;
        info->samplesPerFrame = 1024;
        return i;
    }
    return -1;
}
