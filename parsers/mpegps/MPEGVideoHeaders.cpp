/*
 * Bit-level readers that copy video header fields into an MPEGVideoInfo owned by the caller, plus
 * a byte scan for the sequence start code. The readers consume fields strictly in stream order, so
 * a read whose result is dropped still matters: it keeps the following fields aligned. They
 * neither search for start codes nor check the info pointer, so the caller must place the stream
 * just after the right code first.
 */
#include "parsers/mpegps/MPEGVideoHeaders.h"

namespace {

// 27 MHz ticks per frame by frame rate code 1 to 8.
constexpr int32_t kFramePeriods[9] = {0, 1126125, 1125000, 1080000, 900900, 900000, 540000, 450450, 450000};

}  // namespace

bool HasVideoSequenceHeader(const uint8_t* buffer, int32_t length)
{
    if (!buffer)
        return false;
    // The bound keeps i + 3 inside the buffer, and a length of 4 or less, negative included, runs
    // no pass.
    for (int32_t i = 0; i < length - 4; ++i)
        if (buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 1 && buffer[i + 3] == 0xB3)
            return true;
    return false;
}

void ReadVideoSequenceHeader(BitStream& stream, MPEGVideoInfo* info)
{
    const int32_t width = int32_t(stream.ReadBits(12));
    const int32_t height = int32_t(stream.ReadBits(12));
    const int32_t aspect = int32_t(stream.ReadBits(4));
    const int32_t rate = int32_t(stream.ReadBits(4));
    const int32_t bitRate = int32_t(stream.ReadBits(18));
    stream.ReadBit();
    const int32_t vbv = int32_t(stream.ReadBits(10));
    const int32_t constrained = int32_t(stream.ReadBit());
    stream.ReadBits(2);
    // All 64 bits are consumed before this test, so a rejected header leaves info untouched but
    // the stream moved on. The rate limit also keeps the index into kFramePeriods in range.
    if (width <= 15 || height <= 15 || aspect < 1 || aspect > 14 || rate < 1 || rate > 8)
        return;
    // The field counts units of 400 bits per second: 15000 gives 6,000,000. The largest 18-bit
    // value still fits int32_t.
    info->bitRate = bitRate * 400;
    info->framePeriod = kFramePeriods[rate];
    // 27 MHz is 300 times 90 kHz, and adding 299 rounds up: code 1 gives 1126125 / 300 = 3753.75,
    // stored as 3754, while code 4 gives exactly 3003.
    info->frameDuration = (kFramePeriods[rate] + 299) / 300;
    info->width = width;
    info->height = height;
    info->aspectRatioCode = aspect;
    info->frameRateCode = rate;
    info->vbvBufferSize = vbv;
    info->constrainedParameters = constrained;
}

void ReadVideoExtension(BitStream& stream, MPEGVideoInfo* info)
{
    switch (stream.ReadBits(4)) {
    case 1:   // sequence extension
        stream.ReadBits(8);   // profile and level
        info->progressiveSequence = int32_t(stream.ReadBit());
        stream.ReadBits(2);    // chroma format
        // The size and bit rate extensions are dropped, so info keeps the values taken from the
        // sequence header.
        stream.ReadBits(4);    // size extensions
        stream.ReadBits(12);   // bit rate extension
        stream.ReadBit();
        stream.ReadBits(8);    // VBV buffer size extension
        stream.ReadBit();      // low delay
        stream.ReadBits(7);    // frame rate extension n and d
        break;
    case 2:   // sequence display extension
        stream.ReadBits(3);    // video format
        // The 24 colour bits exist only when this flag is set; skipping them unconditionally would
        // shift the display sizes.
        if (stream.ReadBit())
            stream.ReadBits(24);   // colour primaries, transfer, matrix
        info->displayWidth = int32_t(stream.ReadBits(14));
        stream.ReadBit();
        info->displayHeight = int32_t(stream.ReadBits(14));
        break;
    case 8: {   // picture coding extension
        stream.ReadBits(16);   // f-codes
        stream.ReadBits(2);    // intra DC precision
        info->pictureStructure = int32_t(stream.ReadBits(2));
        info->topFieldFirst = int32_t(stream.ReadBit());
        stream.ReadBits(5);    // frame-pred-frame-DCT to alternate scan
        info->repeatFirstField = int32_t(stream.ReadBit());
        stream.ReadBit();      // chroma 420 type
        info->progressiveFrame = int32_t(stream.ReadBit());
        if (stream.ReadBit())  // composite display
            stream.ReadBits(20);
        break;
    }
    default:
        break;
    }
}

void ReadGOPHeader(BitStream& stream, MPEGVideoInfo* info)
{
    info->dropFrame = int32_t(stream.ReadBit());
    info->gopHours = int32_t(stream.ReadBits(5));
    info->gopMinutes = int32_t(stream.ReadBits(6));
    stream.ReadBit();
    info->gopSeconds = int32_t(stream.ReadBits(6));
    info->gopPictures = int32_t(stream.ReadBits(6));
    info->closedGOP = int32_t(stream.ReadBit());
    info->brokenLink = int32_t(stream.ReadBit());
    // The fields above take 27 bits; these five complete 32, so a stream that started on a byte
    // boundary ends on one.
    stream.ReadBits(5);
}

uint32_t ReadPictureHeader(BitStream& stream, MPEGVideoInfo* info)
{
    info->temporalReference = int32_t(stream.ReadBits(10));
    info->pictureCodingType = int32_t(stream.ReadBits(3));
    // With these three bits 16 have been read, which puts the stream back on a byte boundary if it
    // began on one.
    return stream.ReadBits(3);
}

void ReadMPEGPrivateFields(BitStream& stream, MPEGVideoInfo* info)
{
    // Each field takes at least its two header bytes, so the walk ends with the data.
    while (stream.GetBitsLeft() >= 16) {
        const uint32_t tag = stream.ReadBits(8);
        const int32_t length = int32_t(stream.ReadBits(8));
        // A length below 2 could not even cover the tag and length bytes, so it ends the walk, as
        // tag 0 does.
        if (tag == 0 || length < 2)
            break;
        if (tag == 1) {
            // The flag is only ever set here; a clear bit leaves an earlier 1 in place.
            if (stream.ReadBit())
                info->privateFlag = 1;
            stream.ReadBits(7);
            // Length counts the tag, the length byte and the flag byte, all three already read.
            stream.SkipBytes(length - 3);
        } else if (tag == 2) {
            // Five leading bits are dropped, then 33 bits arrive as 3, 15 and 15 with a single bit
            // discarded between the groups; the whole takes five bytes.
            stream.ReadBits(5);
            uint64_t t = uint64_t(stream.ReadBits(3)) << 30;
            stream.ReadBit();
            t |= uint64_t(stream.ReadBits(15)) << 15;
            stream.ReadBit();
            t |= stream.ReadBits(15);
            info->privateTimestamp = int64_t(t);
        } else {
            stream.SkipBytes(length - 2);
        }
    }
}
