/*
 * Turns MPEG audio, AC-3, E-AC-3 and four LPCM header layouts into one PSAudioStreamInfo with
 * rates, channels, frame size and duration in 90 kHz ticks. The MPEG and AC-3 readers can step
 * byte by byte until a header passes the matching field test, then consume header bytes and finish
 * through SetDuration. The LPCM readers only peek, so the stream stays at the header, and they
 * share FillPCM. Bit rates are stored in kbit/s, and a false return leaves no codec type set.
 */
#include "parsers/mpegps/PSAudioHeaders.h"

#include <cmath>
#include <cstring>

namespace {

constexpr int32_t kMPEGRates[3] = {44100, 48000, 32000};
// kbit/s by bit-rate index, Layer I and Layer II.
constexpr int32_t kMPEGBitRates[2][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0}};
constexpr int32_t kAC3Rates[3] = {48000, 44100, 32000};
// Indexed by frmsizecod / 2, since two neighbouring codes share a bit rate.
constexpr int32_t kAC3BitRates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160,
                                      192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr int32_t kAC3Channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
// Number of mix-level and surround bits lying between acmod and lfeon, by acmod; they must be
// skipped to reach lfeon.
constexpr int32_t kAC3MixBits[8] = {0, 0, 2, 2, 2, 4, 2, 4};
// Audio blocks per frame, 256 samples each.
constexpr int32_t kEAC3Blocks[4] = {1, 2, 3, 6};

void Clear(PSAudioStreamInfo* info) { std::memset(info, 0, sizeof(*info)); }

// Needs samplesPerFrame and a non-zero sampleRate set beforehand. The exact value is kept because
// frames seldom last whole ticks: 1152 samples at 44100 Hz last about 2351.02, rounded to 2351.
void SetDuration(PSAudioStreamInfo* info)
{
    info->frameDurationExact = double(info->samplesPerFrame) * 90000.0 / info->sampleRate;
    info->frameDuration = int32_t(std::lround(info->frameDurationExact));
}

bool FillPCM(PSAudioStreamInfo* info, OSType subtype, int32_t bits, int32_t containerBits, int32_t rate,
             int32_t channels, int32_t samplesPerFrame, int32_t frameSize, int32_t headerLength)
{
    info->codecType = FourCC("lpcm");
    info->pcmSubtype = subtype;
    info->bitsPerSample = bits;
    info->sampleRate = info->sampleRate2 = rate;
    info->channels = info->channels2 = channels;
    info->samplesPerFrame = samplesPerFrame;
    info->frameSize = frameSize;
    // Truncates, unlike SetDuration, and the exact field below receives this same whole number.
    // The rate divides, so callers must reject unknown rates first. 64-bit arithmetic keeps large
    // sample counts from overflowing.
    info->frameDuration = int32_t(int64_t(samplesPerFrame) * 90000 / rate);
    info->frameDurationExact = info->frameDuration;
    // Counts the stored container rather than the significant bits: 20-bit stereo in 24-bit
    // containers at 48000 Hz gives 2304 kbit/s.
    info->bitRate = int32_t(int64_t(containerBits) * channels * rate / 1000);
    info->pcmHeaderLength = headerLength;
    return true;
}

uint32_t Load32(const BitStream& stream) { return stream.PeekBits(32); }

}  // namespace

// Accepts only MPEG-1 Layer I (layer bits 3) and Layer II (bits 2). Bit-rate index 0 is free
// format, which gives no frame size, and index 15 and rate 3 have no table value, so this test
// guards the lookups in ReadMPEGAudioHeader.
bool IsMPEGAudioHeader(uint32_t h)
{
    const uint32_t layer = (h >> 17) & 3, bitRate = (h >> 12) & 0xF, rate = (h >> 10) & 3;
    return (h & 0xFFF00000) == 0xFFF00000 && (h & 0x00080000) && layer >= 2 && bitRate != 0 && bitRate != 15 &&
           rate != 3;
}

// Takes the first eight header bytes as two big-endian words, high holding the first four. The
// bsid sits in the same place in AC-3 and E-AC-3, so it can choose which remaining fields to
// check.
bool IsAC3Header(uint32_t low, uint32_t high)
{
    if ((high >> 16) != 0x0B77)
        return false;
    const uint32_t bsid = (low >> 19) & 0x1F, fscod = low >> 30, fscod2 = (low >> 28) & 3;
    if (bsid > 10)
        return bsid == 16 && !(fscod == 3 && fscod2 == 3);
    return fscod != 3 && ((low >> 25) & 0x1F) <= 18;
}

bool ReadMPEGAudioHeader(BitStream& stream, PSAudioStreamInfo* info, bool search)
{
    // Only these two fields are reset up front; on success, fields not assigned below keep their
    // previous values, while failure clears the whole structure.
    info->codecType = 0;
    info->pcmSubtype = 0;
    stream.AlignToByte(false);
    const int32_t start = stream.GetBytePosition();
    bool found = false;
    while (stream.GetBytesLeft() >= 4) {
        // A quick filter on the 12 sync bits and the upper layer bit, which is set for both
        // accepted layers, before the full test.
        if ((stream.PeekBits(16) & 0xFFF4) == 0xFFF4 && IsMPEGAudioHeader(Load32(stream))) {
            found = true;
            break;
        }
        if (!search)
            break;
        stream.SkipByte();
    }
    if (!found) {
        Clear(info);
        return false;
    }
    const int32_t offset = stream.GetBytePosition() - start;
    const uint32_t h = stream.ReadUInt32();
    const int32_t layer = 4 - int32_t((h >> 17) & 3);
    const int32_t samples = layer == 1 ? 384 : 1152;
    const int32_t rate = kMPEGRates[(h >> 10) & 3];
    const int32_t bitRate = 1000 * kMPEGBitRates[layer - 1][(h >> 12) & 0xF];
    const int32_t slot = layer == 1 ? 32 : 8;
    const int32_t padding = int32_t((h >> 9) & 1);
    info->headerOffset = offset;
    info->codecType = FourCC("m1a ");
    info->mpeg2 = 0;
    info->layer = layer;
    info->bitRate = bitRate / 1000;
    info->sampleRate = info->sampleRate2 = rate;
    info->samplesPerFrame = samples;
    info->channels = info->channels2 = ((h >> 6) & 3) == 3 ? 1 : 2;
    SetDuration(info);
    info->frameSize = int32_t(slot * (int64_t(samples / slot) * bitRate / rate + padding) / 8);
    return true;
}

bool ReadAC3Header(BitStream& stream, PSAudioStreamInfo* info, bool search)
{
    Clear(info);
    stream.AlignToByte(false);
    if (search) {
        const int32_t start = stream.GetBytePosition();
        bool found = false;
        while (stream.GetBytesLeft() >= 8) {
            const uint32_t sync = stream.PeekBits(16);
            const uint64_t word = stream.PeekBits64(64);
            if ((sync == 0x0B77 || sync == 0x770B) && IsAC3Header(uint32_t(word), uint32_t(word >> 32))) {
                found = true;
                break;
            }
            stream.SkipByte();
        }
        if (!found)
            return false;
        info->headerOffset = stream.GetBytePosition() - start;
    }
    const int32_t offset = info->headerOffset;
    // Keeps headerOffset through the clearing, so a caller can still tell where the rejected
    // header was.
    auto fail = [&] {
        Clear(info);
        info->headerOffset = offset;
        return false;
    };
    if (stream.GetBytesLeft() < 2)
        return fail();
    const uint32_t sync = stream.ReadUInt16();
    if (sync != 0x0B77 && sync != 0x770B)
        return fail();
    if (stream.GetBytesLeft() < 6)
        return fail();
    // Peeked, not read: on success the stream stands just after the sync word.
    uint64_t bits = stream.PeekBits64(48);
    const bool swapped = sync == 0x770B;
    if (swapped) {
        uint64_t fixed = 0;
        for (int word = 0; word < 3; ++word) {
            // Swaps the two bytes inside each 16-bit word but keeps the word order, so 0x3412
            // becomes 0x1234.
            const uint64_t w = (bits >> (16 * word)) & 0xFFFF;
            fixed |= (((w & 0xFF) << 8) | (w >> 8)) << (16 * word);
        }
        bits = fixed;
    }
    // The 48 bits after the sync word, MSB first.
    int used = 0;
    // Returns the next n bits from the top of the 48; n of 0 yields 0 and consumes nothing, which
    // the mix-bit skip relies on.
    auto take = [&](int n) {
        used += n;
        return uint32_t((bits >> (48 - used)) & ((uint64_t(1) << n) - 1));
    };
    // In both layouts 24 bits precede bsid, so it can be read ahead without moving the take
    // cursor.
    const uint32_t bsid = uint32_t(bits >> (48 - 29)) & 0x1F;
    int32_t samples, rate, bitRate, frameSize, channels;
    if (bsid <= 10) {
        take(16);   // crc1
        const uint32_t fscod = take(2), frmsizecod = take(6);
        take(5);
        const uint32_t bsmod = take(3), acmod = take(3);
        take(kAC3MixBits[acmod]);
        const uint32_t lfeon = take(1);
        // Must come before the lookups: fscod 3 and size codes above 37 lie outside the tables.
        if (fscod == 3 || frmsizecod / 2 > 18)
            return fail();
        rate = kAC3Rates[fscod];
        bitRate = 1000 * kAC3BitRates[frmsizecod / 2];
        if (bsid == 9 || bsid == 10) {
            // A bsid of 9 halves and 10 quarters both rates, so 48000 becomes 24000 or 12000;
            // their ratio, and with it the frame size, stays the same.
            rate >>= bsid - 8;
            bitRate >>= bsid - 8;
        }
        // 1536 samples divided by 16 bits per word gives the 96. At 192 kbit/s and 44100 Hz the
        // result is 417, and an odd size code makes it 418 words, 836 bytes; at 48000 Hz it is
        // exactly 384 and the odd code adds nothing.
        int32_t words = int32_t(int64_t(bitRate) * 96 / rate);
        if ((frmsizecod & 1) && int64_t(bitRate) * 96 % rate != 0)
            ++words;
        frameSize = 2 * words;
        channels = kAC3Channels[acmod] + int32_t(lfeon);
        samples = 1536;
        info->codecType = FourCC("ac-3");
        info->fscod = int32_t(fscod);
        info->frmsizecod = int32_t(frmsizecod);
        info->bsmod = int32_t(bsmod);
        info->acmod = int32_t(acmod);
    } else {
        if (bsid != 16)
            return fail();
        take(5);   // stream type, substream id
        const uint32_t frmsiz = take(11), fscod = take(2), fscod2 = take(2), acmod = take(3), lfeon = take(1);
        int32_t blocks;
        // With fscod 3 the next two bits select a halved sample rate instead of a block count, and
        // the frame is fixed at six blocks.
        if (fscod == 3) {
            if (fscod2 == 3)
                return fail();
            rate = kAC3Rates[fscod2] / 2;
            blocks = 6;
        } else {
            rate = kAC3Rates[fscod];
            blocks = kEAC3Blocks[fscod2];
        }
        samples = blocks * 256;
        frameSize = 2 * int32_t(frmsiz + 1);
        if (frameSize < samples / 16)
            return fail();
        // Frame bits over frame duration: 768 words at 48000 Hz with 1536 samples give 384000 bits
        // per second.
        bitRate = int32_t(int64_t(frmsiz + 1) * 16 * rate / samples);
        channels = kAC3Channels[acmod] + int32_t(lfeon);
        info->codecType = FourCC("ec-3");
        // For halved rates this holds fscod2, so sampleRate is what tells 24000 from 48000.
        info->fscod = int32_t(fscod == 3 ? fscod2 : fscod);
        info->frmsizecod = int32_t(frmsiz);
        info->bsmod = 0;
        info->acmod = int32_t(acmod);
    }
    info->bsid = int32_t(bsid);
    info->byteSwapped = swapped ? 1 : 0;
    info->sampleRate = info->sampleRate2 = rate;
    info->channels = info->channels2 = channels;
    info->samplesPerFrame = samples;
    info->frameSize = frameSize;
    info->bitRate = bitRate / 1000;
    SetDuration(info);
    return true;
}

bool ReadLPCMHeaderPCMV(BitStream& stream, PSAudioStreamInfo* info)
{
    Clear(info);
    if (stream.GetBytesLeft() < 8)
        return false;
    const uint32_t h = Load32(stream);
    const int32_t payload = int32_t(h >> 16), channelCode = int32_t((h >> 12) & 0xF), rateCode = int32_t((h >> 8) & 0xF),
                  bitsCode = int32_t((h >> 6) & 3);
    static constexpr int32_t kChannels[16] = {0, 2, 2, 2, 4, 4, 4, 4, 6, 6, 8, 8, 0, 0, 0, 0};
    const int32_t rate = rateCode == 1 ? 48000 : rateCode == 4 ? 96000 : rateCode == 5 ? 192000 : 0;
    int32_t channels = kChannels[channelCode];
    if (bitsCode == 0 || rate == 0 || channels == 0)
        return false;
    // For this exact header the table yields 2 channels but 6 are used; its 2880 payload bytes
    // then make 240 samples at 16 bits, not 720.
    if (h == 0x0B403140)
        channels = 6;
    // Codes 1, 2 and 3 mean 16, 20 and 24 bits; the container rounds up to whole bytes, so 20-bit
    // samples occupy 24.
    const int32_t bits = 4 * bitsCode + 12, container = (bits + 7) / 8 * 8;
    return FillPCM(info, FourCC("pcmv"), bits, container, rate, channels, payload * 8 / (container * channels),
                   payload + 4, 4);
}

bool ReadLPCMHeaderPCMS(BitStream& stream, PSAudioStreamInfo* info)
{
    Clear(info);
    if (stream.GetBytesLeft() < 14)
        return false;
    const uint32_t h = Load32(stream);
    const int32_t payload = int32_t(h >> 16), channelCode = int32_t((h >> 14) & 3), bitsCode = int32_t((h >> 4) & 3);
    if (bitsCode > 2 || (h & 0xF) != 0)
        return false;
    // Every sample carries four extra bits, so a 16-bit stereo pair takes 40 bits, five bytes.
    // Channel codes 0 to 3 give 2, 4, 6 and 8.
    const int32_t bits = 4 * bitsCode + 16, container = bits + 4, channels = 2 * channelCode + 2;
    return FillPCM(info, FourCC("pcms"), bits, container, 48000, channels, payload * 8 / (container * channels),
                   payload + 4, 4);
}

bool ReadLPCMHeaderPCMH(BitStream& stream, PSAudioStreamInfo* info)
{
    Clear(info);
    // This layout's frame size comes from the bytes left, not from a length field, so the stream
    // must end where the frame does.
    const int32_t left = stream.GetBytesLeft();
    if (left < 9)
        return false;
    const uint32_t h = stream.PeekBits(16);
    const int32_t bitsCode = int32_t((h >> 7) & 3), rateCode = int32_t((h >> 4) & 7), channelCode = int32_t(h & 0xF);
    if (bitsCode > 2 || rateCode > 3 || channelCode > 7)
        return false;
    static constexpr int32_t kRates[4] = {48000, 96000, 192000, 44100};
    const int32_t bits = 4 * bitsCode + 16, channels = channelCode + 1;
    // The 40 bits are the five-byte header: 965 bytes left with 16-bit stereo give 7680 / 32 = 240
    // samples.
    return FillPCM(info, FourCC("pcmh"), bits, bits, kRates[rateCode], channels, (left * 8 - 40) / (bits * channels),
                   left, 5);
}

bool ReadLPCMHeaderPCMD(BitStream& stream, PSAudioStreamInfo* info)
{
    Clear(info);
    const int32_t left = stream.GetBytesLeft();
    if (left < 7)
        return false;
    // The format fields sit in the second header byte; the first is ignored.
    const uint32_t b = stream.PeekBits(16) & 0xFF;
    const int32_t bitsCode = int32_t(b >> 6), rateCode = int32_t((b >> 4) & 3), channelCode = int32_t(b & 7);
    if (bitsCode > 2 || rateCode > 1)
        return false;
    const int32_t bits = 4 * bitsCode + 16, channels = channelCode + 1;
    // As with pcmh, the remaining bytes define the frame, here less a three-byte header: 1923
    // bytes of 16-bit stereo make 480 samples.
    return FillPCM(info, FourCC("pcmd"), bits, bits, rateCode ? 96000 : 48000, channels,
                   (left * 8 - 24) / (bits * channels), left, 3);
}
