/*
 * Recognises raw AC-3 and E-AC-3 recordings, finds where their frames start and decodes single
 * frames into the base class's cache. A probe of the first 8192 bytes settles the byte order and
 * the gap in front of frames, and both steer the index scan, which yields frame offsets or an
 * empty list for evenly spaced frames. ScanFrames keeps the outcome in mInfo; the spacing, sync
 * and decode overrides read it, so it must run before them.
 */
#include "CQTAC3File.h"

#include "components/ac3/AC3DecoderState.h"
#include "components/ac3/AC3FrameInfo.h"
#include "components/datahandlers/SampleSwapping.h"

#include "foundation/CFStringUtils.h"
#include "foundation/LException.h"

#include <ByteOrder.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr SInt32 kProbeBytes = 8192;
constexpr SInt32 kProbePositions = 20;
constexpr SInt64 kRegularSpan = 0x100000;
constexpr SInt32 kResyncWindow = 1024;

// The frame count of the stream information: the index when it has frames, else the size over the spacing.
UInt32 AC3FrameCount(const std::vector<UInt32>& index, SInt64 size, const AC3StreamInfo& info)
{
    // The last entry is the closing one, not a frame: 0, 1792, 3584 describes two frames.
    if (index.size() > 1)
        return UInt32(index.size() - 1);
    const double spacing = info.averageFrameBytes + double(info.gap);
    if (!(spacing > 0))
        return 0;
    // Clamped before the cast, because converting an out-of-range double to an integer is
    // undefined. A file of 1000000 bytes at a spacing of 1792 gives 558.03, so 558 frames.
    const double count = std::clamp(double(size) / spacing, 0.0, 4294967295.0);
    return UInt32(count);
}

bool EndsWith(const TFSSpec& spec, const char* const* suffixes)
{
    const TCFString name = spec.GetName();
    for (; *suffixes; ++suffixes)
        if (CFStringEndsWithNoCase(name, TCFString(*suffixes, GetSystemTextEncoding())))
            return true;
    return false;
}

}   // namespace

bool IsAC3FileType(const TFSSpec& spec)
{
    const OSType type = spec.GetFileType();
    return type == FourCC("AC-3") || type == FourCC("ac-3") || type == FourCC("EC-3") || type == FourCC("ec-3");
}

bool HasAC3FileExtension(const TFSSpec& spec)
{
    static const char* const kSuffixes[] = {".ac3", ".ec3", nullptr};
    return EndsWith(spec, kSuffixes);
}

SInt32 ReadAC3StreamInfo(const UInt8* bytes, SInt32 length, AC3StreamInfo* info)
{
    *info = AC3StreamInfo{};
    AC3FrameInfo frame{};
    // A negative length is passed as 0; cast directly it would become a huge size_t.
    const SInt32 result = ParseAC3FrameHeader(bytes, length > 0 ? size_t(length) : 0, &frame);
    if (result != 0)
        return result;
    info->format = UInt32(frame.format);
    info->channels = UInt16(frame.channels);
    info->sampleRate = frame.sampleRate;
    info->bitRate = frame.bitRate;
    info->frameBytes = frame.frameBytes;
    info->samplesPerFrame = frame.samplesPerFrame;
    info->channelLayout = frame.channelLayout;
    info->frameCount = 1;
    // At 448000 bit/s, 1536 samples and 48000 Hz this is 448000 x 192 / 48000 = 1792 bytes. At
    // 44100 Hz it is about 1950.48, which is why it is kept as a double.
    info->averageFrameBytes =
        frame.sampleRate > 0 ? double(frame.bitRate) * double(frame.samplesPerFrame / 8) / double(frame.sampleRate) : 0;
    return 0;
}

// One readable frame is enough for true; finding a second ends the probe and replaces the first
// frame's information. The gap reported is then the distance between the two frames rather than
// the bytes in front of the first.
bool ProbeAC3Stream(UInt8* buffer, SInt32 length, AC3StreamInfo* info)
{
    UInt32 expected = 0;
    int found = 0;
    bool result = false;
    bool swapped = false;
    SInt64 p = 0;
    SInt64 remaining = length;
    for (;;) {
        SInt32 steps = 0;
        for (;;) {
            // Never past what was read: a short buffer finds no frame.
            if (steps >= kProbePositions || remaining < 2)
                return result;
            const UInt32 v = LoadBE16(buffer + p);
            bool frame = false;
            if (expected == 0) {
                if (v == 0x0B77) {
                    expected = 0x0B77;
                    frame = true;
                } else if (v == 0x770B) {
                    // Swaps the whole buffer, not just this word, so the header parser and the
                    // search for the next frame see normal order from here on.
                    SwapInt16SamplesInPlace(buffer, length);
                    swapped = true;
                    expected = 0x0B77;
                    frame = true;
                }
            } else {
                frame = v == expected;
            }
            if (frame)
                break;
            p += 2;
            remaining -= 2;
            ++steps;
        }
        // A scratch record: a second header that fails keeps the first frame's information.
        AC3StreamInfo scratch;
        if (ReadAC3StreamInfo(buffer + p, SInt32(remaining), &scratch) != 0)
            return found > 0;
        scratch.gap = UInt32(2 * steps);
        scratch.byteSwapped = swapped;
        *info = scratch;
        if (++found == 2)
            return true;
        // Rounding down to even keeps p on 16-bit word positions. A frame longer than the buffer
        // makes remaining negative, and the next search then returns true before reading at p.
        p += scratch.frameBytes & ~1;
        remaining -= scratch.frameBytes;
        result = true;
    }
}

// Scans optimistically: while frames follow one another at a constant length, only the first MiB
// is read. Any irregularity raises the limit to the file size, and the scan carries on from where
// it stands.
SInt32 IndexAC3Frames(CBigFile& file, UInt32 gap, std::vector<UInt32>& index, bool byteSwapped, bool wholeFile)
{
    index.clear();
    const UInt8 s0 = byteSwapped ? 0x77 : 0x0B;
    const UInt8 s1 = byteSwapped ? 0x0B : 0x77;
    try {
        const SInt64 size = file.GetSize();
        if (size > kAC3LargestFile)
            ThrowLException(kNotAStreamErr);
        SInt64 i = gap;
        SInt64 limit = wholeFile ? size : std::min(kRegularSpan, size);
        SInt32 previous = 0;
        SInt32 result = 0;
        UInt8 window[kResyncWindow];
        auto isSync = [&](const UInt8* p) { return p[0] == s0 && p[1] == s1; };
        while (i + 8 < limit) {
            UInt8 header[8];
            const FrameHeaderSearch search = FindFrameHeader(file, i, size, header, 8, window, kResyncWindow, isSync);
            if (search != FrameHeaderSearch::kInPlace) {
                limit = size;
                if (search == FrameHeaderSearch::kNone) {
                    ++i;
                    continue;
                }
            }
            if (byteSwapped)
                SwapInt16SamplesInPlace(header, 8);
            AC3FrameInfo frame{};
            const SInt32 rc = ParseAC3FrameHeader(header, 8, &frame);
            if (rc != 0) {
                // Moves on one byte and remembers the failure. A later good frame resets the code
                // to 0, so it is returned only when no usable frame follows.
                ++i;
                result = rc;
                limit = size;
                continue;
            }
            if (i + frame.frameBytes > size) {
                result = 0;   // a truncated last frame is not indexed
                break;
            }
            // Two different lengths, such as 1536 and then 1792 bytes, rule out one fixed spacing.
            if (previous && previous != frame.frameBytes)
                limit = size;
            if ((frame.streamType != 0 && frame.streamType != 2) || frame.substreamId != 0)
                limit = size;   // dependent and secondary substreams stay in the span of the frame before
            else
                index.push_back(UInt32(i));
            i += SInt64(gap) + frame.frameBytes;
            previous = frame.frameBytes;
            result = 0;
        }
        CloseFrameIndex(index, limit, size);
        return result;
    } catch (const LException& e) {
        // A read failure must not leave the caller a partial index.
        index.clear();
        return e.GetCode();
    }
}

bool IsAC3File(const TFSSpec& spec, AC3StreamInfo* info)
{
    if (info)
        *info = AC3StreamInfo{};
    // Contents are looked at only when the file type or the extension matches, so a valid stream
    // with neither is refused.
    if (!IsAC3FileType(spec) && !HasAC3FileExtension(spec))
        return false;
    return ProbeRecording(spec, [&](CBigFile& file, SInt64 size) {
        const SInt32 n = SInt32(std::clamp<SInt64>(size, 0, kProbeBytes));
        UInt8 buffer[kProbeBytes];
        if (n > 0)
            file.ReadAt(buffer, n, 0);
        AC3StreamInfo record{};
        if (!ProbeAC3Stream(buffer, n, &record))
            return false;
        // Without info the probe alone decides. With info the index scan must succeed as well, so
        // the answer can be false where a call with null says true.
        if (info) {
            std::vector<UInt32> index;
            if (IndexAC3Frames(file, record.gap, index, record.byteSwapped) != 0)
                return false;
            record.frameCount = AC3FrameCount(index, size, record);
            *info = record;
        }
        return true;
    });
}

CQTAC3File::CQTAC3File() : CQTDecodedAudioFile(kAC3SlotBytes, kAC3InitialSamples)
{
    std::unique_ptr<AC3DecoderState> decoder(new (std::nothrow) AC3DecoderState{});
    if (!decoder)
        ThrowLException(kAllocationFailedCode);
    (void)CreateAC3Decoder(decoder.get());
    mDecoder = std::move(decoder);
}

CQTAC3File::~CQTAC3File()
{
    // Runs while the state block still exists; the unique_ptr member frees it after this body.
    if (mDecoder)
        DestroyAC3Decoder(mDecoder.get());
}

void CQTAC3File::ScanFrames()
{
    mInfo = AC3StreamInfo{};
    // Clearing first means a scan that throws below leaves no frames, rather than those of an
    // earlier scan.
    BeginScan(kAC3InitialSamples);

    const SInt64 size = GetSize();
    const SInt32 n = SInt32(std::clamp<SInt64>(size, 0, kProbeBytes));
    UInt8 buffer[kProbeBytes];
    if (n > 0)
        ReadAt(buffer, n, 0);
    AC3StreamInfo record{};
    if (!ProbeAC3Stream(buffer, n, &record))
        ThrowLException(kNotAStreamErr);
    std::vector<UInt32> index;
    if (IndexAC3Frames(*this, record.gap, index, record.byteSwapped) != 0)
        ThrowLException(kNotAStreamErr);
    record.frameCount = AC3FrameCount(index, size, record);
    mInfo = record;
    EndScan(record.frameCount, record.sampleRate, record.samplesPerFrame, std::move(index));
}

// With a gap of 16 and an average of 1792 bytes, frame 3 starts at 16 + 3 x 1808 = 5440. The
// average is cut to whole bytes, so an average of 1950.48 drifts from the real frames as k grows;
// ReadFrameSpan notices the missing sync word and builds a full index.
void CQTAC3File::FixedSpacing(UInt32 k, SInt64* offset, SInt64* length) const
{
    const SInt64 frameBytes = SInt64(mInfo.averageFrameBytes);
    *offset = SInt64(mInfo.gap) + SInt64(k) * (frameBytes + mInfo.gap);
    *length = frameBytes;
}

// Compares in the order stored in the file, because the read buffer is not swapped until
// DecodeFrame does it.
bool CQTAC3File::StartsWithSync(const UInt8* bytes, SInt32 count) const
{
    return count >= 2 && bytes[0] == (mInfo.byteSwapped ? 0x77 : 0x0B) && bytes[1] == (mInfo.byteSwapped ? 0x0B : 0x77);
}

bool CQTAC3File::IndexWholeStream(std::vector<UInt32>& index)
{
    return IndexAC3Frames(*this, mInfo.gap, index, mInfo.byteSwapped, true) == 0;
}

bool CQTAC3File::DecodeFrame(UInt32 k, UInt8* slot)
{
    const SInt32 n = ReadFrameSpan(k);
    if (n < 8)
        return false;
    UInt8 header[8];
    // The header is parsed from a copy, since the frame length must be known before the body can
    // be swapped in place.
    std::memcpy(header, mReadBuffer.get(), 8);
    if (header[0] == 0x77 && header[1] == 0x0B)
        SwapInt16SamplesInPlace(header, 8);
    AC3FrameInfo frame{};
    if (ParseAC3FrameHeader(header, 8, &frame) != 0 || !TakeFrameHeader(frame.samplesPerFrame, frame.frameBytes, n))
        return false;
    // TakeFrameHeader has confirmed that frameBytes lies within what was read. The span may go on
    // with dependent substreams, which are neither swapped nor decoded.
    if (mInfo.byteSwapped)
        SwapInt16SamplesInPlace(mReadBuffer.get(), frame.frameBytes);
    return DecodeAC3Frame(mDecoder.get(), mReadBuffer.get(), size_t(frame.frameBytes), true, slot) > 0;
}
