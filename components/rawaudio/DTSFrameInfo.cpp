/*
 * Turns the first bytes of a DTS frame into a DTSFrameInfo without decoding audio.
 * ParseDTSFrameInfo branches on the first word: a core sync is decoded from three big-endian words
 * and the tables, while a substream sync leads to ParseDTSLBRFrameInfo if an LBR asset follows the
 * substream header. DTSSubstreamSizes serves both paths, since a core frame may also be followed
 * by substreams. LBR headers can depend on an earlier one, so a caller walking a stream passes the
 * same DTSLBRDecoderData for its frames in order.
 */
#include "DTSFrameInfo.h"

#include <ByteOrder.h>

#include <algorithm>

namespace DTSTables {
// A zero marks a rate code that ParseDTSFrameInfo refuses.
const SInt32 kCoreSampleRate[16] = {0, 8000, 16000, 32000, 0, 0, 11025, 22050, 44100, 0, 0, 12000, 24000, 48000, 0, 0};
// Multiplied with the core rate of the same index, this brings each usable code to 32000, 44100 or
// 48000: code 1 gives 8000 * 4 = 32000, code 12 gives 24000 * 2 = 48000.
const SInt32 kDecoderRateFactor[16] = {1, 4, 2, 1, 1, 1, 4, 2, 1, 1, 1, 4, 2, 1, 1, 1};
const SInt32 kCoreBitRate[29] = {32000,   56000,   64000,   96000,   112000,  128000,  192000,  224000,
                                 256000,  320000,  384000,  448000,  512000,  576000,  640000,  768000,
                                 960000,  1024000, 1152000, 1280000, 1344000, 1408000, 1411200, 1472000,
                                 1536000, 1920000, 2048000, 3072000, 3840000};
const SInt32 kChannelsPerArrangement[16] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8};
const SInt32 kChannelsPerSpeakerBit[16] = {1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 2, 1, 2, 1, 2};
const SInt32 kLBRSampleRate[15] = {8000,   16000,  32000, 64000, 128000, 22050, 44100, 88200,
                                   176400, 352800, 12000, 24000, 48000,  96000, 192000};
}   // namespace DTSTables

void DTSSubstreamSizes(const UInt8* bytes, SInt32* headerBytes, SInt32* substreamBytes)
{
    const UInt32 w1 = LoadBE32(bytes + 4), w2 = LoadBE32(bytes + 8);
    // Bit 21 selects the wide layout: a 12-bit header size and a 20-bit substream size, against 8
    // and 16 bits in the narrow one. The substream size straddles both words. Sizes are stored
    // less one, so neither result is ever 0.
    if (w1 & (1u << 21)) {
        *headerBytes = SInt32((w1 >> 9) & 0xFFF) + 1;
        *substreamBytes = SInt32(((w1 & 0x1FF) << 11) | (w2 >> 21)) + 1;
    } else {
        *headerBytes = SInt32((w1 >> 13) & 0xFF) + 1;
        *substreamBytes = SInt32(((w1 & 0x1FFF) << 3) | (w2 >> 29)) + 1;
    }
}

SInt32 CountSpeakerMaskChannels(UInt32 mask)
{
    SInt32 n = 0;
    for (int bit = 0; bit < 16; ++bit)
        if (mask & (1u << bit))
            n += DTSTables::kChannelsPerSpeakerBit[bit];
    return n;
}

SInt32 SpeakerMaskToArrangement(UInt32 mask)
{
    const UInt32 front = mask & 3;
    SInt32 surround = 0;
    // Bit 0x800 counts only when neither 0x4 nor 0x10 is set.
    if (mask & 0x14)
        surround = ((mask & 0x4) ? 2 : 0) + ((mask & 0x10) ? 1 : 0);
    else
        surround = (mask & 0x800) ? 2 : 0;
    // Mask 0x7 has front 3 and surround 2, giving 2 * 2 + 5 = 9; kChannelsPerArrangement[9] is 5,
    // the same as CountSpeakerMaskChannels(0x7).
    switch (front) {
    case 1: return 2 * surround;
    case 3: return 2 * surround + 5;
    case 2: return surround == 0 ? 2 : 2 * surround + 4;
    default: return surround == 0 ? 0 : 2 * surround + 4;
    }
}

SInt32 ParseDTSLBRFrameInfo(const UInt8* bytes, SInt32 length, DTSFrameInfo* info, DTSLBRDecoderData* lbrData)
{
    if (length < 12)
        return kDTSTooFewBytesErr;
    *info = DTSFrameInfo{};
    if (LoadBE32(bytes) != kDTSSubstreamSync)
        return kDTSNotAFrameErr;
    SInt32 h = 0, s = 0;
    DTSSubstreamSizes(bytes, &h, &s);
    // The fields below reach up to byte 15 of the LBR header, hence 16 bytes past the substream
    // header.
    if (length < h + 16)
        return kDTSTooFewBytesErr;
    const UInt8* lbr = bytes + h;
    if (LoadBE32(lbr) != kDTSLBRSync)
        return kDTSNotAFrameErr;
    DTSLBRDecoderData none{};
    // Without caller storage a zeroed local stands in, so only a type 2 header can then be
    // described.
    DTSLBRDecoderData& d = lbrData ? *lbrData : none;
    const UInt8 type = lbr[4];
    // A type 2 header replaces the kept fields; a lower type reuses them and is refused until a
    // type 2 header has been seen.
    if (type == 2) {
        d.headerType = 2;
        d.rateCode = lbr[5];
        d.speakerMask = LoadLE16(lbr + 6);
        d.version = LoadLE16(lbr + 8);
        d.flags = UInt32(lbr[10]) << 8;
        // Byte 11 is shared: its low nibble becomes bits 16 to 19 of bitRate and its high nibble
        // the same bits of bitRate2. A value of 0x21 adds 0x10000 to the first and 0x20000 to the
        // second.
        d.bitRate = UInt32(lbr[11] & 0x0F) << 16 | LoadLE16(lbr + 12);
        d.bitRate2 = UInt32(lbr[11] & 0xF0) << 12 | LoadLE16(lbr + 14);
    } else if (type > 2 || d.headerType != 2) {
        return kDTSNotAFrameErr;
    }
    // Checked for kept fields as well as new ones; the rate code must stay within the 15 entries
    // of kLBRSampleRate.
    if (d.rateCode < 0 || d.rateCode > 14 || (d.speakerMask & 0x817) == 0 || (d.version >> 8) != 8)
        return kDTSNotAFrameErr;
    const SInt32 rate = DTSTables::kLBRSampleRate[d.rateCode];
    // The LFE needs both its mask bit and the flag. Mask 0x817 leaves bit 0x8 out, so it is not
    // counted twice in channels.
    const SInt32 lfe = ((d.speakerMask & 0x8) && (d.flags & 0x200)) ? 1 : 0;
    const SInt32 samples = rate < 14000    ? 1024
                           : rate < 28000  ? 2048
                           : rate < 50000  ? 4096
                           : rate < 100000 ? 8192
                                           : 16384;
    info->format = kDTSFormat;
    info->coding = kDTSCodingLBR;
    info->channels = CountSpeakerMaskChannels(d.speakerMask & 0x817) + lfe;
    info->sampleRate = rate;
    info->bitRate = SInt32(d.bitRate);
    info->frameBytes = s;
    info->samplesPerFrame = samples;
    info->arrangement = SInt32(UInt16(SpeakerMaskToArrangement(d.speakerMask & 0x817)));
    info->lfe = lfe;
    return 0;
}

SInt32 ParseDTSFrameInfo(const UInt8* bytes, SInt32 length, DTSFrameInfo* info, bool includeSubstreams,
                         DTSLBRDecoderData* lbrData)
{
    if (length < 12)
        return kDTSTooFewBytesErr;
    *info = DTSFrameInfo{};
    const UInt32 w0 = LoadBE32(bytes), w1 = LoadBE32(bytes + 4), w2 = LoadBE32(bytes + 8);
    if (w0 == kDTSSubstreamSync) {
        SInt32 h = 0, s = 0;
        DTSSubstreamSizes(bytes, &h, &s);
        if (length < h + 16)
            return kDTSTooFewBytesErr;
        if (LoadBE32(bytes + h) == kDTSLBRSync)
            return ParseDTSLBRFrameInfo(bytes, length, info, lbrData);
        return kDTSNotAFrameErr;
    }
    if (w0 != kDTSCoreSync)
        return kDTSNotAFrameErr;
    // Both nblks and fsize are stored less one, so the test below demands at least 6 blocks and 96
    // bytes.
    const UInt32 nblks = (w1 >> 18) & 0x7F;
    const UInt32 fsize = (w1 >> 4) & 0x3FFF;
    const UInt32 sfreq = (w2 >> 26) & 0xF;
    const UInt32 lff = (w2 >> 9) & 3;
    const UInt32 rate = (w2 >> 21) & 0x1F;
    // The six bits of amode straddle two words: four from the end of w1, two from the top of w2.
    const UInt32 amode = (w1 & 0xF) << 2 | w2 >> 30;
    if (nblks <= 4 || fsize <= 94 || DTSTables::kCoreSampleRate[sfreq] == 0 || lff == 3)
        return kDTSNotAFrameErr;
    SInt64 frameBytes = SInt64(fsize) + 1;
    if (includeSubstreams) {
        // Each size is at least 1, so the loop advances. Only a substream's 12 header bytes have
        // to be in the buffer, so frameBytes may exceed length.
        while (frameBytes + 12 <= length && LoadBE32(bytes + frameBytes) == kDTSSubstreamSync) {
            SInt32 h = 0, s = 0;
            DTSSubstreamSizes(bytes + frameBytes, &h, &s);
            frameBytes += s;
        }
    }
    const SInt32 factor = DTSTables::kDecoderRateFactor[sfreq];
    info->format = kDTSFormat;
    info->coding = 0;
    info->channels = DTSTables::kChannelsPerArrangement[amode & 15] + (lff != 0 ? 1 : 0);
    info->sampleRate = DTSTables::kCoreSampleRate[sfreq] * factor;
    // Codes 29 to 31 lie past the table and take its last entry.
    info->bitRate = DTSTables::kCoreBitRate[std::min<UInt32>(rate, 28)];
    info->frameBytes = SInt32(frameBytes);
    // Samples grow by the same factor as the rate: nblks 15 at 8000 Hz gives 16 * 32 * 4 = 2048
    // samples at 32000 Hz, which keeps the frame's duration.
    info->samplesPerFrame = SInt32(nblks + 1) * 32 * factor;
    info->arrangement = SInt32(amode);
    info->lfe = lff != 0 ? 1 : 0;
    return 0;
}
