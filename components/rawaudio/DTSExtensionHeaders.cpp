/*
 * Turns the bytes of DTS core, extension, substream and LBR headers into records of plain fields,
 * and finds an extension inside a core frame. A header with a sync word is checked for it first,
 * and a BitStream placed just past it then reads the fields in order. Per-set fields that lie
 * beyond the header are reached by seeking from the header's end over the sizes of the earlier
 * sets. The substream parser runs the asset descriptor parser on its own reader, which relies on
 * header fields already stored; the LBR header parser hands the bytes after its header to the
 * chunk parser. Nothing is kept between calls, but the LBR chunk list points into the caller's
 * bytes.
 */
#include "DTSExtensionHeaders.h"

#include "DTSFrameInfo.h"

#include <algorithm>
#include <cstring>

namespace {

// The null and length tests come first, so the parsers that call this accept a null or very short
// buffer and report it as another sync.
bool HasSync(const UInt8* bytes, SInt32 length, UInt32 sync)
{
    return bytes != nullptr && length >= 4 &&
           (UInt32(bytes[0]) << 24 | UInt32(bytes[1]) << 16 | UInt32(bytes[2]) << 8 | bytes[3]) == sync;
}

// A width of 0 or less consumes nothing and gives 0, which callers rely on when a width comes from
// the header itself. A full 32-bit read can come back negative, so masks and time stamps need a
// cast to UInt32 before arithmetic.
SInt32 Bits(BitStream& r, SInt32 n) { return n <= 0 ? 0 : SInt32(r.ReadBits(UInt32(std::min(n, 32)))); }

// Counted in bits because asset descriptors need not start on a byte boundary.
SInt64 BitPosition(const BitStream& r) { return SInt64(r.GetBytePosition()) * 8 + r.GetBitOffset(); }

void SeekBit(BitStream& r, SInt64 bit)
{
    // Positions are derived from sizes in the stream, so they are clamped to the buffer here
    // rather than at each caller.
    if (bit < 0)
        bit = 0;
    if (bit >= SInt64(r.GetLimit()) * 8) {
        r.SetBytePosition(r.GetLimit());   // reads there give 0
        return;
    }
    r.SetBytePosition(SInt32(bit / 8));
    r.SetBitOffset(SInt32(bit % 8));
}

// The 16-bit word at offset: a header's stored CRC word; bytes outside the buffer read as 0.
SInt32 WordAt(const UInt8* bytes, SInt32 length, SInt64 offset)
{
    // The offset can be negative: a header size of 1 puts its last word at -1, where the first
    // byte reads as 0 and the second is byte 0.
    const auto byteAt = [&](SInt64 at) { return at >= 0 && at < length ? bytes[at] : 0; };
    return SInt32(byteAt(offset) << 8 | byteAt(offset + 1));
}

// A reader past the sync word.
BitStream AfterSync(const UInt8* bytes, SInt32 length)
{
    BitStream r(bytes, length);
    r.SkipBits(32);
    return r;
}

}   // namespace

// With another sync the record is left untouched, not cleared. Sizes and counts without a plus one
// here, such as frameSize and blocks, hold the coded value as it stands.
SInt32 ParseDTSCoreHeader(DTSCoreHeader* h, const UInt8* bytes, SInt32 length)
{
    if (!HasSync(bytes, length, kDTSCoreSync))
        return 0;
    BitStream r = AfterSync(bytes, length);
    h->frameType = Bits(r, 1);
    h->deficitSamples = Bits(r, 5);
    h->crcPresent = Bits(r, 1);
    h->blocks = Bits(r, 7);
    h->frameSize = Bits(r, 14);
    h->amode = Bits(r, 6);
    h->sfreq = Bits(r, 4);
    h->rate = Bits(r, 5);
    h->mix = Bits(r, 1);
    h->dynf = Bits(r, 1);
    h->timef = Bits(r, 1);
    h->auxf = Bits(r, 1);
    h->hdcd = Bits(r, 1);
    h->extAudioID = Bits(r, 3);
    h->extAudio = Bits(r, 1);
    h->aspf = Bits(r, 1);
    h->lff = Bits(r, 2);
    h->hflag = Bits(r, 1);
    // The 16-bit word is in the stream only when the flag is set; reading it regardless would
    // shift every later field.
    h->hcrc = h->crcPresent ? Bits(r, 16) : 0;
    h->filts = Bits(r, 1);
    h->vernum = Bits(r, 4);
    h->chist = Bits(r, 2);
    h->pcmr = Bits(r, 3);
    h->sumf = Bits(r, 1);
    h->sums = Bits(r, 1);
    h->dialnorm = Bits(r, 4);
    h->subframes = Bits(r, 4) + 1;
    h->primaryChannels = Bits(r, 3) + 1;
    // 56 bits run from frameType to hflag, 16 from filts to dialnorm, and 7 cover the two counts.
    // Without the CRC that is 111 bits, so 14 bytes; with it 127 bits, so 16 bytes.
    const SInt32 bits = 32 + 56 + (h->crcPresent ? 16 : 0) + 16 + 7;
    return (bits + 7) / 8;
}

// A different sync leaves the record as it was. The 32 sync bits and 17 field bits make 49, which
// round up to 7 bytes.
SInt32 ParseDTSXChHeader(DTSXChHeader* h, const UInt8* bytes, SInt32 length)
{
    if (!HasSync(bytes, length, kDTSXChSync))
        return 0;
    BitStream r = AfterSync(bytes, length);
    h->frameSize = Bits(r, 10) + 1;
    h->amode = Bits(r, 4);
    h->field3 = Bits(r, 3) + 1;
    return (32 + 17 + 7) / 8;
}

// The result is 0 on success too, so tell the outcomes apart by headerSize: at least 1 after a
// header was read, 0 after another sync.
SInt32 ParseDTSX96Header(DTSX96Header* h, bool inSubstream, const UInt8* bytes, SInt32 length)
{
    std::memset(h, 0, sizeof *h);
    if (!HasSync(bytes, length, kDTSX96Sync))
        return 0;
    BitStream r = AfterSync(bytes, length);
    if (inSubstream) {
        h->headerSize = Bits(r, 12) + 1;
        h->revision = Bits(r, 4);
        h->crcFlag = Bits(r, 1);
        h->bits = h->revision < 8 ? Bits(r, 5) : 32;
        return 0;
    }
    h->headerSize = Bits(r, 6) + 1;
    h->crc = WordAt(bytes, length, SInt64(h->headerSize) - 2);
    h->revision = Bits(r, 4);
    h->crcFlag = Bits(r, 1);
    h->channelSets = Bits(r, 2) + 1;
    for (int i = 0; i < h->channelSets; ++i)
        h->setSize[i] = Bits(r, 12) + 1;
    for (int i = 0; i < h->channelSets; ++i)
        h->setChannels[i] = Bits(r, 3) + 1;
    // Sets lie one after another behind the header: with a headerSize of 10 and a first setSize of
    // 100, set 0 is read at byte 10 and set 1 at byte 110. The sizes must therefore all be read
    // before this loop.
    SInt64 at = h->headerSize;
    for (int i = 0; i < h->channelSets; ++i) {
        SeekBit(r, at * 8);
        h->setField[i] = Bits(r, 7) + 1;
        h->setCrc[i] = h->crcFlag ? Bits(r, 16) : 0;
        h->setFlag[i] = Bits(r, 1);
        h->setBits[i] = h->revision < 8 ? Bits(r, 5) : 32;
        at += h->setSize[i];
    }
    return 0;
}

SInt32 ParseDTSXBRHeader(DTSXBRHeader* h, const UInt8* bytes, SInt32 length)
{
    std::memset(h, 0, sizeof *h);
    if (!HasSync(bytes, length, kDTSXBRSync))
        return 0;
    BitStream r = AfterSync(bytes, length);
    h->headerSize = Bits(r, 6) + 1;
    h->channelSets = Bits(r, 2) + 1;
    for (int i = 0; i < h->channelSets; ++i)
        h->setFrameSize[i] = Bits(r, 14) + 1;
    h->flag = Bits(r, 1);
    h->crc = WordAt(bytes, length, SInt64(h->headerSize) - 2);
    SInt64 at = h->headerSize;
    for (int i = 0; i < h->channelSets; ++i) {
        SeekBit(r, at * 8);
        h->setChannels[i] = Bits(r, 3) + 1;
        h->setBandField[i] = Bits(r, 2) + 5;
        // The 3-bit count plus one is at most 8, which is the width of a channelField row.
        for (int c = 0; c < h->setChannels[i]; ++c)
            h->channelField[i][c] = Bits(r, 3) + 1;
        at += h->setFrameSize[i];
    }
    return h->headerSize;
}

SInt32 ParseDTSXXCHHeader(DTSXXCHHeader* h, const UInt8* bytes, SInt32 length)
{
    std::memset(h, 0, sizeof *h);
    if (!HasSync(bytes, length, kDTSXXCHSync))
        return 0;
    BitStream r = AfterSync(bytes, length);
    h->headerSize = Bits(r, 6) + 1;
    h->crcPresent = Bits(r, 1);
    h->maskWidth = Bits(r, 5) + 1;
    h->channelSets = Bits(r, 2) + 1;
    for (int i = 0; i < h->channelSets; ++i)
        h->setFrameSize[i] = Bits(r, 14) + 1;
    h->coreSpeakerMask = Bits(r, h->maskWidth);
    h->crc = h->crcPresent ? WordAt(bytes, length, SInt64(h->headerSize) - 2) : 0;
    SInt64 at = h->headerSize;
    for (int i = 0; i < h->channelSets; ++i) {
        SeekBit(r, at * 8);
        h->setChannels[i] = Bits(r, 7) + 1;
        h->setField[i] = Bits(r, 3) + 1;
        // Only the bits from 6 upward are coded per set. With a maskWidth of 10, four bits are
        // read, and 0101 becomes 0x140. A width of 6 or less reads nothing and gives 0. The shift
        // is done unsigned because a 32-bit mask can reach the sign bit.
        h->setSpeakerMask[i] = SInt32(UInt32(Bits(r, h->maskWidth - 6)) << 6);
        h->setFlag[i] = Bits(r, 1);
        if (h->setFlag[i]) {
            h->setFlag2[i] = Bits(r, 1);
            h->setBits[i] = Bits(r, 6);
        }
        at += h->setFrameSize[i];
    }
    return h->headerSize;
}

SInt32 ParseDTSXLLHeader(DTSXLLHeader* h, const UInt8* bytes, SInt32 length)
{
    std::memset(h, 0, sizeof *h);
    if (!HasSync(bytes, length, kDTSXLLSync))
        return 0;
    BitStream r = AfterSync(bytes, length);
    h->version = Bits(r, 4) + 1;
    h->headerSize = Bits(r, 8) + 1;
    // Has to be read before frameSize, whose own width it gives, from 1 to 32 bits.
    h->sizeWidth = Bits(r, 5) + 1;
    h->frameSize = Bits(r, h->sizeWidth);
    h->channelSets = Bits(r, 4) + 1;
    h->segments = 1 << Bits(r, 4);
    h->samplesPerSegment = 1 << Bits(r, 4);
    h->width = Bits(r, 5) + 1;
    h->code = Bits(r, 2);
    h->flag = Bits(r, 1);
    h->field5 = Bits(r, 5) + 1;
    h->bits4 = h->flag ? Bits(r, 4) : 0;
    h->crc = WordAt(bytes, length, SInt64(h->headerSize) - 2);
    return h->headerSize;
}

// The record is cleared only after the sync matches, so another sync leaves its earlier contents
// in place, unlike the XBR, XXCH and XLL parsers.
SInt32 ParseDTSSubstreamHeader(DTSSubstreamHeader* h, const UInt8* bytes, SInt32 length)
{
    if (!HasSync(bytes, length, kDTSSubstreamSync))
        return 0;
    std::memset(h, 0, sizeof *h);   // fields behind clear flags read as 0
    BitStream r = AfterSync(bytes, length);
    h->userBits = Bits(r, 8);
    h->substreamIndex = Bits(r, 2);
    h->headerSizeType = Bits(r, 1);
    // The one flag selects both widths: 12 and 20 bits, or 8 and 16. The asset sizes below use
    // sizeWidth again, and the descriptors consult the flag for their XLL size.
    const SInt32 sizeWidth = h->headerSizeType ? 20 : 16;
    h->headerSize = Bits(r, h->headerSizeType ? 12 : 8) + 1;
    h->substreamSize = Bits(r, sizeWidth) + 1;
    h->crc = WordAt(bytes, length, SInt64(h->headerSize) - 2);
    h->staticFields = Bits(r, 1);
    if (h->staticFields) {
        h->clockCode = Bits(r, 2);
        // A code of 1 gives 1024 samples; the range is 512 to 4096.
        h->frameDuration = (Bits(r, 3) + 1) * 512;
        h->timeStampFlag = Bits(r, 1);
        if (h->timeStampFlag) {
            h->timeStampHigh = Bits(r, 4);
            h->timeStamp = Bits(r, 32);
        }
        h->presentations = Bits(r, 3) + 1;
        h->assets = Bits(r, 3) + 1;
        for (int p = 0; p < h->presentations; ++p) {
            // One bit per substream up to this one: an index of 2 reads three bits, and an asset
            // mask follows for each bit that is set.
            h->activeSubstreams[p] = Bits(r, h->substreamIndex + 1);
            for (int s = 0; s <= h->substreamIndex; ++s)
                if (h->activeSubstreams[p] & (1 << s))
                    h->assetMasks[p][s] = Bits(r, 8);
        }
        h->mixMetadataFlag = Bits(r, 1);
        if (h->mixMetadataFlag) {
            h->mixAdjustLevel = Bits(r, 2);
            h->mixMaskWidth = Bits(r, 2) * 4 + 4;
            h->mixConfigurations = Bits(r, 2) + 1;
            for (int c = 0; c < h->mixConfigurations; ++c) {
                h->mixMask[c] = Bits(r, h->mixMaskWidth);
                // Kept for the asset descriptors, which need these channel counts to know how many
                // scaling codes to step over.
                h->mixChannels[c] = CountSpeakerMaskChannels(UInt32(h->mixMask[c]));
            }
        }
    } else {
        // Without static fields the header carries no counts, so the loops below run for one
        // presentation and one asset.
        h->presentations = 1;
        h->assets = 1;
    }
    // All sizes come before the first descriptor, so the two loops cannot be merged.
    for (int a = 0; a < h->assets; ++a)
        h->assetSize[a] = Bits(r, sizeWidth) + 1;
    // Each call leaves the reader at the descriptor's declared end, where the next descriptor or
    // the core flags below begin.
    for (int a = 0; a < h->assets; ++a)
        ParseDTSAssetDescriptor(h, a, r);
    for (int p = 0; p < h->presentations; ++p) {
        h->coreCompatible[p] = Bits(r, 1);
        if (h->coreCompatible[p]) {
            h->coreSubstream[p] = Bits(r, 2);
            h->coreAsset[p] = Bits(r, 3);
        }
    }
    return h->headerSize;
}

// Needs staticFields, headerSizeType and the mix metadata of the header already filled in, since
// they decide which fields are present and how wide some are. An asset number out of range returns
// 0 without moving the reader.
SInt32 ParseDTSAssetDescriptor(DTSSubstreamHeader* h, int assetNumber, BitStream& r)
{
    if (assetNumber < 0 || assetNumber >= kDTSMaxAssets)
        return 0;
    DTSAssetDescriptor& d = h->asset[assetNumber];
    std::memset(&d, 0, sizeof d);
    // The descriptor's size counts from here, its own size field included.
    const SInt64 start = BitPosition(r);
    d.size = Bits(r, 9) + 1;
    d.index = Bits(r, 3);
    if (h->staticFields) {
        d.typeFlag = Bits(r, 1);
        if (d.typeFlag)
            d.type = Bits(r, 4);
        d.languageFlag = Bits(r, 1);
        if (d.languageFlag)
            d.language = Bits(r, 24);
        d.infoTextFlag = Bits(r, 1);
        if (d.infoTextFlag) {
            d.infoTextLength = Bits(r, 10) + 1;
            // Up to 1024 bytes are read though only the first 256 are stored; stopping early would
            // leave the reader inside the text.
            for (int i = 0; i < d.infoTextLength; ++i) {
                const UInt8 c = UInt8(Bits(r, 8));
                if (i < kDTSMaxInfoText)
                    d.infoText[i] = c;
            }
        }
        d.bitResolution = Bits(r, 5) + 1;
        d.maxRateCode = Bits(r, 4);
        d.totalChannels = Bits(r, 8) + 1;
        d.oneToOne = Bits(r, 1);
        if (d.oneToOne) {
            if (d.totalChannels > 2)
                d.embeddedStereo = Bits(r, 1);
            if (d.totalChannels > 6)
                d.embeddedSix = Bits(r, 1);
            d.speakerMaskFlag = Bits(r, 1);
            if (d.speakerMaskFlag) {
                d.maskWidth = (Bits(r, 2) + 1) * 4;
                d.speakerMask = Bits(r, d.maskWidth);
            }
            d.remapSets = Bits(r, 3);
            // With no speaker mask, maskWidth is still 0, so these masks read no bits, come out 0
            // and have no speakers in the loop below.
            for (int s = 0; s < d.remapSets; ++s)
                d.remapMask[s] = Bits(r, d.maskWidth);
            for (int s = 0; s < d.remapSets; ++s) {
                d.remapChannels[s] = Bits(r, 5) + 1;
                const SInt32 speakers = CountSpeakerMaskChannels(UInt32(d.remapMask[s]));
                for (int k = 0; k < speakers; ++k) {
                    // Each speaker has one bit per decoded channel, and each set bit brings a
                    // 5-bit code: a mask of 101 is followed by two codes, 10 bits.
                    const UInt32 decoded = UInt32(Bits(r, d.remapChannels[s]));
                    const int codes = __builtin_popcount(decoded);
                    for (int c = 0; c < codes; ++c)
                        (void)Bits(r, 5);   // the coefficient codes are passed over; their count is kept
                    d.remapCodes += codes;
                }
            }
        } else {
            d.representationType = Bits(r, 3);
        }
    }
    d.drcFlag = Bits(r, 1);
    if (d.drcFlag)
        d.drcCode = Bits(r, 8);
    d.dialNormFlag = Bits(r, 1);
    if (d.dialNormFlag)
        d.dialNormCode = Bits(r, 5);
    // embeddedStereo stays 0 from the clearing above unless static fields and one-to-one mapping
    // were read, so this code is skipped in those cases.
    if (d.drcFlag && d.embeddedStereo)
        d.stereoDrcCode = Bits(r, 8);
    if (h->staticFields && h->mixMetadataFlag) {
        d.mixFlag = Bits(r, 1);
        if (d.mixFlag) {
            d.externalMix = Bits(r, 1);
            d.postMixGain = Bits(r, 6);
            d.mixerDrcControl = Bits(r, 2);
            if (d.mixerDrcControl < 3)
                d.mixerDrcLimit = Bits(r, 3);
            else
                d.customDrcCode = Bits(r, 8);
            d.perChannelScale = Bits(r, 1);
            for (int c = 0; c < h->mixConfigurations && c < 4; ++c) {
                // For configurations of 2 and 6 channels, per-channel scaling passes over 8 codes
                // and shared scaling 2.
                const SInt32 n = d.perChannelScale ? h->mixChannels[c] : 1;
                for (int k = 0; k < n; ++k)
                    (void)Bits(r, 6);   // the scaling codes are passed over; their count is kept
                d.scaleCodes += n;
            }
        }
    }
    d.codingMode = Bits(r, 2);
    switch (d.codingMode) {
    case 0:
        d.componentMask = Bits(r, 12);
        // A mask of 0x005 is followed by two sizes, stored at indexes 0 and 2; the other entries
        // stay 0.
        for (int b = 0; b < 12; ++b)
            if (d.componentMask & (1 << b))
                d.componentSize[b] = Bits(r, 14) + 1;
        break;
    case 1:
        d.xllSize = Bits(r, h->headerSizeType ? 20 : 16) + 1;
        d.xllSyncFlag = Bits(r, 1);
        if (d.xllSyncFlag)
            d.xllSyncCode = Bits(r, 4);
        break;
    case 2:
        d.lbrSize = Bits(r, 14) + 1;
        d.lbrSyncFlag = Bits(r, 1);
        if (d.lbrSyncFlag)
            d.lbrSyncCode = Bits(r, 2);
        break;
    default:
        d.auxSize = Bits(r, 14) + 1;
        d.auxCodec = Bits(r, 8);
        d.auxSyncFlag = Bits(r, 1);
        if (d.auxSyncFlag)
            d.auxSyncCode = Bits(r, 3);
        break;
    }
    if (d.codingMode <= 1 && d.oneToOne)
        d.decodingCode = Bits(r, 3);
    d.finalFlag = Bits(r, 1);
    // Goes to the declared end whatever was read, passing over any trailing bits. A size of 40
    // that started at bit 203 puts the reader at bit 523.
    SeekBit(r, start + SInt64(d.size) * 8);
    return d.size * 8;
}

SInt32 ParseDTSLBRHeader(DTSLBRHeaderInfo* info, DTSLBRChunks* chunks, const UInt8* bytes, SInt32 length)
{
    std::memset(info, 0, sizeof *info);
    DTSLBRChunks local;
    // The chunks are parsed even when the caller does not want them, because the returned size
    // depends on them.
    if (chunks == nullptr)
        chunks = &local;
    std::memset(chunks, 0, sizeof *chunks);
    if (!HasSync(bytes, length, kDTSLBRSync))
        return 0;
    BitStream r = AfterSync(bytes, length);
    info->headerType = Bits(r, 8);
    if (info->headerType > 2)
        return 5;
    // Low byte first, so 0x34 0x12 gives 0x1234. The first byte is held in a variable because the
    // operands of | have no fixed order of evaluation.
    const auto le16 = [&] {
        const SInt32 low = Bits(r, 8);
        return low | Bits(r, 8) << 8;
    };
    SInt32 headerBytes = 5;
    if (info->headerType == 2) {
        info->rateCode = Bits(r, 8);
        info->speakerMask = le16();
        info->version = le16();
        info->flags = Bits(r, 8) << 8;
        // One byte holds the top four bits of both 20-bit rates: 0x21 puts 0x10000 into bitRate
        // and 0x20000 into bitRate2. It precedes the two low words, so it is read first.
        const SInt32 rates = Bits(r, 8);
        info->bitRate = (rates & 0x0F) << 16 | le16();
        info->bitRate2 = (rates & 0xF0) << 12 | le16();
        headerBytes = 16;
    }
    // The chunk parser needs 3 bytes. The size returned uses the length the frame chunk claims,
    // which can exceed the bytes given, so compare it with length before using it as an offset.
    if (length >= headerBytes + 3 && ParseDTSLBRChunks(bytes + headerBytes, length - headerBytes, chunks) == 0)
        return headerBytes + chunks->frameChunkHeaderBytes + chunks->frameChunkLength;
    return headerBytes;
}

// The payload pointers refer into bytes, so the list is usable only as long as that buffer is.
// After a checksum mismatch the frame chunk fields are filled but count is 0.
SInt32 ParseDTSLBRChunks(const UInt8* bytes, SInt32 length, DTSLBRChunks* chunks)
{
    std::memset(chunks, 0, sizeof *chunks);
    if (bytes == nullptr || length < 3)
        return kDTSLBRTooFewBytesErr;
    // The top bit of the ID byte selects a two-byte length, high byte first: 0x84 0x01 0x20 is ID
    // 4 with length 288, while 0x04 0x20 is ID 4 with length 32.
    const bool wide = bytes[0] & 0x80;
    chunks->frameChunkID = bytes[0] & 0x7F;
    chunks->frameChunkHeaderBytes = wide ? 3 : 2;
    chunks->frameChunkLength = wide ? (bytes[1] << 8 | bytes[2]) : bytes[1];
    // The walk and the sum go only as far as the bytes given, whatever the chunk claims.
    const SInt32 end = std::min<SInt32>(chunks->frameChunkHeaderBytes + chunks->frameChunkLength, length);
    SInt32 at = chunks->frameChunkHeaderBytes;
    const SInt32 id = chunks->frameChunkID;
    // For these IDs the payload opens with a 16-bit checksum, high byte first. It is the sum of
    // the header bytes and of the payload after the checksum word, modulo 65536.
    if (id == 2 || id == 4 || id == 5) {
        chunks->checksum = WordAt(bytes, end, at);
        UInt32 sum = 0;
        for (SInt32 i = 0; i < chunks->frameChunkHeaderBytes; ++i)
            sum += bytes[i];
        for (SInt32 i = at + 2; i < end; ++i)
            sum += bytes[i];
        if ((sum & 0xFFFF) != UInt32(chunks->checksum))
            return kDTSLBRChecksumErr;
        at += 2;
    }
    // Each step moves at least 2 bytes, so the walk ends. A sub-chunk that would cross the end, or
    // a full list, stops it without an error, and the entries found so far stand.
    while (at + 2 <= end && chunks->count < kDTSMaxLBRChunks) {
        const bool subWide = bytes[at] & 0x80;
        const SInt32 subID = bytes[at] & 0x7F;
        const SInt32 header = subWide ? 3 : 2;
        if (at + header > end)
            break;
        const SInt32 subLength = subWide ? (bytes[at + 1] << 8 | bytes[at + 2]) : bytes[at + 1];
        if (subLength > end - at - header)
            break;
        // ID 0 is stepped over by its length but not listed.
        if (subID != 0) {
            chunks->id[chunks->count] = subID;
            chunks->length[chunks->count] = subLength;
            chunks->payload[chunks->count] = bytes + at + header;
            ++chunks->count;
        }
        at += header + subLength;
    }
    return 0;
}

// When nothing is found, size is left unwritten.
SInt32 FindDTSCoreExtension(const UInt8* frame, SInt32 length, SInt32* size)
{
    if (length < 100 || !HasSync(frame, length, kDTSCoreSync))
        return -1;
    // Searches backwards at multiples of 4 from the frame start, so the match nearest the end
    // wins; offset 0, the core sync itself, is never tried. At least 96 bytes remain after each n,
    // which keeps p[4] and p[5] in range. A length of 1006 starts at 908.
    for (SInt32 n = (length - 96) / 4 * 4; n >= 4; n -= 4) {
        const UInt8* p = frame + n;
        const UInt32 word = UInt32(p[0]) << 24 | UInt32(p[1]) << 16 | UInt32(p[2]) << 8 | p[3];
        bool found = false;
        if (word == kDTSXChSync) {
            // The same four bytes can occur by chance in audio data, so the size behind the sync
            // must also reach the frame's end. Both readings of the field are accepted: with
            // length 1000 and n 800, either 200 or 199, the size less one.
            const SInt32 field = p[4] << 2 | p[5] >> 6;
            found = field + n == length || field + n == length - 1;
        } else if (word == kDTSX96Sync) {
            // Here only the size less one matches: 199 for the same 200 bytes.
            const SInt32 field = p[4] << 4 | p[5] >> 4;
            found = field + n + 1 == length;
        } else {
            // This sync is accepted by itself, with no size comparison.
            found = word == kDTSXXCHSync;
        }
        if (found) {
            if (size)
                *size = length - n;
            return n;
        }
    }
    return -1;
}
