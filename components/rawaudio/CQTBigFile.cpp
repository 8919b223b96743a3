/*
 * Presents a compressed stream as a virtual AIFC file: a generated header followed by stereo
 * 32-bit float samples decoded on demand. Opening the data fork runs the subclass's ScanFrames,
 * which sets the frame count, rate and index through BeginScan and EndScan. Reads pass from
 * ReadVirtual through ReadPCM to a small cache of decoded frames; a miss calls DecodeFrame, which
 * fetches compressed bytes with ReadFrameSpan. Cache hits and decodes can both change
 * mCurrentSamples, from which positions and the virtual size are computed.
 */
#include "CQTBigFile.h"

#include "foundation/LException.h"

#include <ByteOrder.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

void PutTag(UInt8* at, const char* tag) { std::memcpy(at, tag, 4); }

std::unique_ptr<UInt8[]> ZeroedBlock(size_t bytes)
{
    std::unique_ptr<UInt8[]> block(new (std::nothrow) UInt8[bytes]());
    if (!block)
        ThrowLException(kAllocationFailedCode);
    return block;
}

}   // namespace

void DoubleToExtended80(double value, UInt8 out[10])
{
    std::memset(out, 0, 10);
    // NaN is written as zero, all ten bytes clear.
    if (value == 0 || std::isnan(value))
        return;
    UInt32 sign = 0;
    if (value < 0) {
        sign = 0x8000;
        value = -value;
    }
    if (std::isinf(value)) {
        StoreBE16(out, sign | 0x7FFF);
        out[2] = 0x80;
        return;
    }
    int exponent = 0;
    const double fraction = std::frexp(value, &exponent);   // value = fraction x 2^exponent, 0.5 <= fraction < 1
    // The explicit integer bit sits at bit 63: the mantissa is fraction x 2^64.
    const UInt64 mantissa = UInt64(std::ldexp(fraction, 64));
    // The format's significand is 1.x where frexp gives 0.5 to 1, hence the minus one; 16383 is
    // the bias. 48000 is 0.732421875 x 2^16, so the exponent field is 16398 (0x400E) and the
    // mantissa starts with BB 80.
    StoreBE16(out, sign | UInt32(exponent - 1 + 16383));
    for (int i = 0; i < 8; ++i)
        out[2 + i] = UInt8(mantissa >> (56 - 8 * i));
}

void BuildVirtualAIFCHeader(SInt32 samplesPerFrame, UInt32 frameCount, SInt32 sampleRate,
                            UInt8 out[kVirtualAIFCHeaderBytes])
{
    // Eight bytes per sample pair, two 4-byte floats: 10 frames of 1536 samples make 122880 bytes.
    const UInt64 data = UInt64(SInt64(samplesPerFrame)) * 8 * frameCount;
    std::memset(out, 0, kVirtualAIFCHeaderBytes);
    PutTag(out + 0, "FORM");
    // A FORM size leaves out its own first 8 bytes; the header is 98 bytes long, so 90 of them
    // count.
    StoreBE32(out + 4, UInt32(data + 90));
    PutTag(out + 8, "AIFC");
    PutTag(out + 12, "COMM");
    StoreBE32(out + 16, 24);
    StoreBE16(out + 20, 2);
    StoreBE32(out + 22, UInt32(data / 8));
    StoreBE16(out + 26, 32);
    DoubleToExtended80(double(sampleRate), out + 28);
    PutTag(out + 38, "fl32");
    // 42: an empty compression name, 43: its pad byte.
    PutTag(out + 44, "wave");
    // The atoms inside add up to 30: 12 for frma, 10 for enda and 8 for the terminator. A change
    // to one of them must be carried into this size and the offsets behind it.
    StoreBE32(out + 48, 30);
    StoreBE32(out + 52, 12);
    PutTag(out + 56, "frma");
    PutTag(out + 60, "fl32");
    StoreBE32(out + 64, 10);
    PutTag(out + 68, "enda");
    // A value of 1 marks the samples as little-endian.
    StoreBE16(out + 72, 1);
    StoreBE32(out + 74, 8);
    // 78: the terminating atom's type 0.
    PutTag(out + 82, "SSND");
    StoreBE32(out + 86, UInt32(data + 8));
    // 90: offset 0, 94: block size 0.
}

CQTDecodedAudioFile::CQTDecodedAudioFile(SInt32 slotBytes, SInt32 initialSamples)
    : mCurrentSamples(initialSamples), mSlotBytes(slotBytes)
{
    ResetCache(initialSamples);
    // The spare 4096 bytes behind the last slot keep an overlong write inside the block.
    mCache = ZeroedBlock(size_t(slotBytes) * kDecodedFrameSlots + 4096);
    mReadBuffer = ZeroedBlock(kCompressedFrameBufferBytes);
}

CQTDecodedAudioFile::~CQTDecodedAudioFile() = default;

void CQTDecodedAudioFile::ResetCache(SInt32 samplesPerFrame)
{
    mCurrentSamples = samplesPerFrame;
    // 0xFFFFFFFF marks an empty slot. The decoded bytes stay in place but can no longer be matched
    // to a frame.
    std::fill(std::begin(mSlotFrame), std::end(mSlotFrame), UInt32(0xFFFFFFFF));
    std::fill(std::begin(mSlotSamples), std::end(mSlotSamples), 0);
}

UInt64 CQTDecodedAudioFile::GetVirtualSize()
{
    return UInt64(SInt64(mCurrentSamples)) * 8 * mFrameCount + kVirtualAIFCHeaderBytes;
}

SInt16 CQTDecodedAudioFile::OpenFork(SInt8 permission, bool resourceFork)
{
    const SInt16 fork = CBigFile::OpenFork(permission, resourceFork);
    // The stream lives in the data fork, so opening the resource fork leaves the scan results
    // alone.
    if (!resourceFork)
        ScanFrames();
    return fork;
}

void CQTDecodedAudioFile::ReadVirtual(void* buffer, SInt32 count, SInt64& position)
{
    if (count < 1)
        return;
    if (position >= kVirtualAIFCHeaderBytes) {
        // The caller's position comes back relative to the first sample and is not advanced by the
        // count; the header path below leaves it unchanged.
        position -= kVirtualAIFCHeaderBytes;
        SInt64 data = position;
        ReadPCM(buffer, count, data);
        return;
    }
    UInt8 header[kVirtualAIFCHeaderBytes];
    BuildVirtualAIFCHeader(mCurrentSamples, mFrameCount, mSampleRate, header);
    // A read may straddle the header's end: 20 bytes at position 90 take 8 from the header and 12
    // from the start of the samples. A negative position counts as 0.
    const SInt32 due = SInt32(kVirtualAIFCHeaderBytes - std::max<SInt64>(position, 0));
    const SInt32 from = kVirtualAIFCHeaderBytes - due;
    if (count < due) {
        std::memcpy(buffer, header + from, size_t(count));
        return;
    }
    std::memcpy(buffer, header + from, size_t(due));
    if (count > due) {
        SInt64 data = 0;
        ReadPCM(static_cast<UInt8*>(buffer) + due, count - due, data);
    }
}

void CQTDecodedAudioFile::ReadPCM(void* buffer, SInt32 count, SInt64& position)
{
    auto* out = static_cast<UInt8*>(buffer);
    int stalls = 0;
    while (count > 0) {
        UInt64 frameBytes = UInt64(SInt64(mCurrentSamples)) * 8;
        // With 1536 samples a frame holds 12288 bytes, so position 30000 falls in frame 2 at
        // offset 5424, and at most 6864 bytes are copied in this round. A frame size of 0 would
        // divide by zero, so the position itself then serves as the frame number.
        const UInt32 k = frameBytes ? UInt32(UInt64(position) / frameBytes) : UInt32(UInt64(position));
        const UInt8* slot = GetDecodedFrame(k);
        // Decoding may have changed the samples per frame.
        frameBytes = UInt64(SInt64(mCurrentSamples)) * 8;
        UInt64 n = std::min<UInt64>(UInt64(count), frameBytes);
        const UInt64 start = UInt64(k) * frameBytes;
        UInt64 offset = 0;
        if (UInt64(position) > start) {
            offset = UInt64(position) - start;
            n = offset < frameBytes ? std::min(n, frameBytes - offset) : 0;
        }
        if (n == 0) {
            // Frames of changing length can leave a position no frame covers; after a retry with the new
            // length the rest reads as silence rather than looping.
            if (++stalls < 2)
                continue;
            std::memset(out, 0, size_t(count));
            position += count;
            return;
        }
        stalls = 0;
        std::memcpy(out, slot + offset, size_t(n));
        out += n;
        position += SInt64(n);
        count -= SInt32(n);
    }
}

const UInt8* CQTDecodedAudioFile::GetDecodedFrame(UInt32 k)
{
    for (SInt32 i = 0; i < kDecodedFrameSlots; ++i)
        if (mSlotFrame[i] == k) {
            // A hit must restore this frame's own length, because ReadPCM computes its offsets
            // from it right after the call.
            mCurrentSamples = mSlotSamples[i];
            return mCache.get() + size_t(i) * size_t(mSlotBytes);
        }
    SInt32 chosen = -1;
    for (SInt32 i = 0; i < kDecodedFrameSlots && chosen < 0; ++i)
        if (mSlotFrame[i] == 0xFFFFFFFF)
            chosen = i;
    // With no empty slot, the frame farthest from k gives way, which keeps neighbours for
    // sequential reading: among 10, 11 and 12, a request for 13 replaces 10.
    if (chosen < 0) {
        SInt64 farthest = -1;
        for (SInt32 i = 0; i < kDecodedFrameSlots; ++i) {
            const SInt64 distance = std::abs(SInt64(mSlotFrame[i]) - SInt64(k));
            if (distance > farthest) {
                farthest = distance;
                chosen = i;
            }
        }
    }
    mSlotFrame[chosen] = k;
    mSlotSamples[chosen] = mCurrentSamples;
    UInt8* slot = mCache.get() + size_t(chosen) * size_t(mSlotBytes);
    try {
        if (k < mFrameCount && DecodeFrame(k, slot)) {
            mSlotSamples[chosen] = mCurrentSamples;
            return slot;
        }
    } catch (...) {
        // A read failure goes to the caller; the slot must not keep half a frame.
        std::memset(slot, 0, size_t(mSlotBytes));
        mSlotFrame[chosen] = 0xFFFFFFFF;
        throw;
    }
    // A frame past the end or one that fails to decode is served as silence. Its slot stays
    // assigned, so the decode is not tried again until the slot is reused or the cache reset.
    const SInt32 samples = std::clamp(mCurrentSamples, 0, MaxSlotSamples());
    std::memset(slot, 0, size_t(samples) * 8);
    return slot;
}

SInt32 CQTDecodedAudioFile::ReadSpan(SInt64 offset, SInt64 length)
{
    if (offset < 0 || length <= 0)
        return 0;
    const SInt64 size = GetSize();
    // Subtracting instead of adding offset and length avoids overflow. A span that runs past the
    // end of the file yields 0, not a shortened read.
    if (offset > size || length > size - offset)
        return 0;
    const SInt32 n = SInt32(std::min<SInt64>(length, kCompressedFrameBufferBytes));
    ReadAt(mReadBuffer.get(), n, offset);
    return n;
}

void CQTDecodedAudioFile::BeginScan(SInt32 initialSamples)
{
    mFrameCount = 0;
    mSampleRate = 0;
    ResetCache(initialSamples);
    SetFrameIndex({});
}

void CQTDecodedAudioFile::EndScan(UInt32 frameCount, SInt32 sampleRate, SInt32 samplesPerFrame,
                                  std::vector<UInt32> index)
{
    mFrameCount = frameCount;
    mSampleRate = sampleRate;
    // Must follow the assignment of mFrameCount, which SetFrameIndex compares with the size of the
    // index.
    SetFrameIndex(std::move(index));
    ResetCache(samplesPerFrame);
}

bool CQTDecodedAudioFile::TakeFrameHeader(SInt32 samplesPerFrame, SInt32 frameBytes, SInt32 read)
{
    if (samplesPerFrame <= 0 || samplesPerFrame > MaxSlotSamples())
        return false;
    // Set even when the frame turns out to be cut short, so the silence served in its place has
    // the length its header states.
    mCurrentSamples = samplesPerFrame;
    // Decode only a frame that lies whole within what was read.
    return frameBytes <= read;
}

void CQTDecodedAudioFile::SetFrameIndex(std::vector<UInt32> index)
{
    mIndex = std::move(index);
    // An index counts as whole only with one offset per frame plus the closing entry, 501 entries
    // for 500 frames. Otherwise LocateFrame falls back on the fixed spacing.
    mWholeIndex = !mIndex.empty() && mIndex.size() == size_t(mFrameCount) + 1;
    mReindexed = false;
}

bool CQTDecodedAudioFile::LocateFrame(UInt32 k, SInt64* offset, SInt64* length) const
{
    if (!mWholeIndex) {
        FixedSpacing(k, offset, length);
        return true;
    }
    // A length is the difference of two neighbouring entries, so entry k + 1 must exist too.
    // Widening k first keeps the addition from wrapping.
    if (size_t(k) + 1 >= mIndex.size())
        return false;
    *offset = mIndex[k];
    *length = SInt64(mIndex[k + 1]) - SInt64(mIndex[k]);
    return true;
}

// Trusts the computed place only if a sync word is found there. A miss under fixed spacing
// triggers one scan of the whole stream, after which the frame is located and read again; a miss
// with a whole index is final.
SInt32 CQTDecodedAudioFile::ReadFrameSpan(UInt32 k)
{
    SInt64 offset = 0, length = 0;
    if (!LocateFrame(k, &offset, &length))
        return 0;
    const SInt32 n = ReadSpan(offset, length);
    if (StartsWithSync(mReadBuffer.get(), n))
        return n;
    if (mWholeIndex || mReindexed)
        return 0;
    // Set before the scan, so a failed scan is not repeated for later frames.
    mReindexed = true;
    std::vector<UInt32> index;
    if (!IndexWholeStream(index) || index.size() < 2)
        return 0;
    mIndex = std::move(index);
    // Set directly, as the new index may hold a different number of frames than mFrameCount. That
    // count stays as it was, and SetFrameIndex would reject a mismatch.
    mWholeIndex = true;
    if (!LocateFrame(k, &offset, &length))
        return 0;
    const SInt32 again = ReadSpan(offset, length);
    return StartsWithSync(mReadBuffer.get(), again) ? again : 0;
}
