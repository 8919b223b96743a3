/*
 * Locates the DTS stream in a file, works out where its frames start and decodes them one at a
 * time for the base class. ReadDTSStreamRange sets the byte range and IndexDTSFrames walks the
 * frames in it, for the probe in IsDTSFile as well as for ScanFrames. A scan leaves its
 * description in mInfo, which FixedSpacing and IndexWholeStream read later, so it has to come
 * before any decoding. DecodeFrame works on the decoder state that the constructor opens and the
 * destructor closes.
 */
#include "CQTDTSFile.h"

#include "foundation/CFStringUtils.h"
#include "foundation/LException.h"

#include <ByteOrder.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr SInt32 kRangeBytes = 8192;
constexpr SInt64 kRegularSpan = 0x100000;
constexpr SInt32 kResyncWindow = 8192;
constexpr SInt64 kProbeSpan = 0x4000;

bool IsSync(UInt32 w) { return w == kDTSCoreSync || w == kDTSSubstreamSync; }

// The index closes with the stream's end, so the entries 0, 2012 and 4024 mean two frames. Without
// an index the spacing decides: 10000 bytes at a distance of 2012 give 4 frames, and the last 1952
// bytes are not counted.
UInt32 DTSFrameCount(const std::vector<UInt32>& index, const DTSStreamInfo& info)
{
    if (index.size() > 1)
        return UInt32(index.size() - 1);
    const SInt64 span = info.end - info.start;
    return UInt32(UInt64(info.frameDistance > 0 ? span / info.frameDistance : span));
}

}   // namespace

bool IsDTSFileType(const TFSSpec& spec)
{
    const OSType type = spec.GetFileType();
    return type == FourCC("DTS ") || type == FourCC("dts ");
}

bool HasDTSFileExtension(const TFSSpec& spec)
{
    const TCFString name = spec.GetName();
    for (const char* suffix : {".dts", ".cpt", ".dtshd"})
        if (CFStringEndsWithNoCase(name, TCFString(suffix, GetSystemTextEncoding())))
            return true;
    return false;
}

bool FindDTSStreamRange(const UInt8* bytes, SInt32 count, SInt64 size, SInt64* start, SInt64* end)
{
    *start = 0;
    *end = size;
    if (count >= 4 && std::memcmp(bytes, "DTSH", 4) == 0) {
        if (count < 16 || std::memcmp(bytes + 4, "DHDR", 4) != 0)
            return false;
        UInt64 at = 0;
        for (;;) {
            // Every chunk header lies within the bytes read; sizes come from the file, so nothing may wrap.
            if (at + 16 > UInt64(count))
                return false;
            const UInt64 payload = LoadBE64(bytes + at + 8);
            // The payload size is compared with the file size while still unsigned, because the
            // cast to SInt64 could make a huge value negative. Such a size ends the range at the
            // end of the file.
            if (std::memcmp(bytes + at, "STRMDATA", 8) == 0) {
                *start = SInt64(at + 16);
                *end = payload > UInt64(size) ? size : std::min<SInt64>(*start + SInt64(payload), size);
                return true;
            }
            if (payload > UInt64(count))
                return false;
            // The payload is padded to a multiple of 4: 21 bytes take up 24, so the next chunk
            // starts 40 bytes on.
            at += 16 + ((payload + 3) & ~UInt64(3));
        }
    }
    return true;
}

bool ReadDTSStreamRange(CBigFile& file, SInt64 size, SInt64* start, SInt64* end)
{
    UInt8 bytes[kRangeBytes];
    const SInt32 n = SInt32(std::clamp<SInt64>(size, 0, kRangeBytes));
    if (n > 0)
        file.ReadAt(bytes, n, 0);
    if (!FindDTSStreamRange(bytes, n, size, start, end))
        return false;
    UInt8 first[4];
    if (*start + 4 > size)
        return false;
    if (*start + 4 <= n)
        std::memcpy(first, bytes + *start, 4);
    else
        file.ReadAt(first, 4, *start);
    return IsSync(LoadBE32(first));
}

// Steps from frame to frame by the length in each header. The scan ends after the first MiB unless
// lost sync, a header that does not parse or an uneven distance moves limit to the stream's end;
// CloseFrameIndex keeps the index only in that case or when the stream is that short. A nonzero
// result is the last header failure with no good frame after it, or the code of a caught
// LException.
SInt32 IndexDTSFrames(CBigFile& file, DTSStreamInfo& streamInfo, std::vector<UInt32>& index, bool wholeStream,
                      DTSLBRDecoderData* scanData)
{
    index.clear();
    try {
        const SInt64 end = streamInfo.end;
        // Offsets are stored as UInt32. The throw is caught below and becomes the return value.
        if (end > kDTSLargestStreamEnd)
            ThrowLException(kNotAStreamErr);
        SInt64 i = streamInfo.start;
        SInt64 limit = wholeStream ? end : std::min(streamInfo.start + kRegularSpan, end);
        SInt64 previousStart = -1;
        SInt64 lastDistance = 0;
        SInt32 result = 0;
        bool first = true;
        DTSLBRDecoderData lbr{};
        std::unique_ptr<UInt8[]> window(new UInt8[kResyncWindow]);
        std::unique_ptr<UInt8[]> header(new UInt8[4096 + 16]);
        while (i + 16 < limit) {
            UInt8 head[16];
            const FrameHeaderSearch search = FindFrameHeader(file, i, end, head, 16, window.get(), kResyncWindow,
                                                             [](const UInt8* p) { return IsSync(LoadBE32(p)); });
            if (search != FrameHeaderSearch::kInPlace) {
                limit = end;
                if (search == FrameHeaderSearch::kNone) {
                    // i stands on the last candidate tried, so one step further starts the next
                    // window at the first untested byte.
                    ++i;
                    continue;
                }
            }
            DTSFrameInfo info{};
            SInt32 rc = 0;
            if (LoadBE32(head) == kDTSCoreSync) {
                rc = ParseDTSFrameInfo(head, 12, &info, false, &lbr);
            } else {
                SInt32 h = 0, s = 0;
                DTSSubstreamSizes(head, &h, &s);
                // The read below takes h bytes after the 16 already in head, so it ends 16 bytes
                // behind the header and must still lie within the stream.
                if (i + s > end || i + h + 16 > end)
                    break;
                std::memcpy(header.get(), head, 16);
                file.ReadAt(header.get() + 16, h, i + 16);
                if (LoadBE32(header.get() + h) != kDTSLBRSync) {
                    i += s;   // an extension substream without LBR: part of the span of the frame before
                    continue;
                }
                rc = ParseDTSLBRFrameInfo(header.get(), h + 16, &info, &lbr);
            }
            if (rc != 0) {
                ++i;
                // This stands only until a later frame is indexed, which sets result back to 0.
                result = rc;
                limit = end;
                continue;
            }
            if (i + info.frameBytes > end)
                break;
            if (first) {
                streamInfo.format = info.format;
                streamInfo.channels = info.channels;
                streamInfo.sampleRate = info.sampleRate;
                streamInfo.bitRate = info.bitRate;
                streamInfo.frameBytes = info.frameBytes;
                streamInfo.samplesPerFrame = info.samplesPerFrame;
                streamInfo.arrangement = info.arrangement;
                streamInfo.lfe = info.lfe;
                streamInfo.frameDistance = info.frameBytes;
                first = false;
            } else {
                // Distances include the substreams skipped between frames. With starts at 0, 4000,
                // 8000 and 11000 the spacing becomes 4000 at the second frame; the distance of
                // 3000 is recorded at the fourth and noticed here at the fifth.
                if (lastDistance > 0 && lastDistance != streamInfo.frameDistance)
                    limit = end;
                const SInt64 distance = i - previousStart;
                lastDistance = distance;
                if (distance > streamInfo.frameDistance)
                    streamInfo.frameDistance = SInt32(distance);
            }
            index.push_back(UInt32(i));
            previousStart = i;
            i += info.frameBytes;
            result = 0;
        }
        CloseFrameIndex(index, limit, end);
        if (scanData && lbr.headerType == 2)
            *scanData = lbr;
        return result;
    } catch (const LException& e) {
        index.clear();
        return e.GetCode();
    }
}

bool IsDTSFile(const TFSSpec& spec, DTSStreamInfo* info)
{
    if (info)
        *info = DTSStreamInfo{};
    if (!IsDTSFileType(spec) && !HasDTSFileExtension(spec))
        return false;
    return ProbeRecording(spec, [&](CBigFile& file, SInt64 size) {
        DTSStreamInfo record{};
        if (!ReadDTSStreamRange(file, size, &record.start, &record.end))
            return false;
        // A plain yes or no needs just the first 16 KiB of the stream, not a scan of up to the
        // whole file.
        if (!info)
            record.end = std::min(record.end, record.start + kProbeSpan);
        std::vector<UInt32> index;
        if (IndexDTSFrames(file, record, index) != 0)
            return false;
        if (info) {
            record.frameCount = DTSFrameCount(index, record);
            *info = record;
        }
        return true;
    });
}

CQTDTSFile::CQTDTSFile() : CQTDecodedAudioFile(kDTSSlotBytes, kDTSInitialSamples)
{
    std::unique_ptr<DTSDecoderState> decoder(new (std::nothrow) DTSDecoderState{});
    if (!decoder)
        ThrowLException(kAllocationFailedCode);
    OpenDTSDecoder(decoder.get());
    // The destructor does not run for an object whose constructor throws, so the codec has to be
    // closed here. A missing codec is no error: the decoder then writes silence.
    if (!decoder->output) {
        CloseDTSDecoder(decoder.get());
        ThrowLException(kAllocationFailedCode);
    }
    mDecoder = std::move(decoder);
}

CQTDTSFile::~CQTDTSFile()
{
    if (mDecoder)
        CloseDTSDecoder(mDecoder.get());
}

void CQTDTSFile::ScanFrames()
{
    // Cleared first, so that a throw below leaves nothing of an earlier scan.
    mInfo = DTSStreamInfo{};
    BeginScan(kDTSInitialSamples);

    const SInt64 size = GetSize();
    DTSStreamInfo record{};
    if (!ReadDTSStreamRange(*this, size, &record.start, &record.end))
        ThrowLException(kNotAStreamErr);
    DTSLBRDecoderData seen{};
    std::vector<UInt32> index;
    if (IndexDTSFrames(*this, record, index, false, &seen) != 0)
        ThrowLException(kNotAStreamErr);
    record.frameCount = DTSFrameCount(index, record);
    mInfo = record;
    // LBR frames after the first need its initialisation header, even when they are read first.
    if (seen.headerType == 2 && mDecoder->lbrData.headerType != 2)
        mDecoder->lbrData = seen;
    EndScan(record.frameCount, record.sampleRate, record.samplesPerFrame, std::move(index));
}

void CQTDTSFile::FixedSpacing(UInt32 k, SInt64* offset, SInt64* length) const
{
    *offset = mInfo.start + SInt64(k) * mInfo.frameDistance;
    *length = mInfo.frameDistance;
}

bool CQTDTSFile::StartsWithSync(const UInt8* bytes, SInt32 count) const
{
    return count >= 4 && IsSync(LoadBE32(bytes));
}

bool CQTDTSFile::IndexWholeStream(std::vector<UInt32>& index)
{
    // The scan rewrites the description it is given, so it works on a copy and mInfo keeps the
    // spacing and range of the first scan.
    DTSStreamInfo whole = mInfo;
    return IndexDTSFrames(*this, whole, index, true) == 0;
}

bool CQTDTSFile::DecodeFrame(UInt32 k, UInt8* slot)
{
    const SInt32 n = ReadFrameSpan(k);
    if (n < 4)
        return false;
    UInt8* bytes = mReadBuffer.get();
    DTSFrameInfo info{};
    // TakeFrameHeader has to pass before decoding, since it checks that the samples fit the slot
    // and that the whole frame was read. The decoder gets frameBytes rather than n, as the span
    // can also hold substreams behind the frame.
    if (ParseDTSFrameInfo(bytes, n, &info, false, &mDecoder->lbrData) != 0 ||
        !TakeFrameHeader(info.samplesPerFrame, info.frameBytes, n))
        return false;
    return DecodeDTSFrame(mDecoder.get(), bytes, info.frameBytes, true, slot) > 0;
}
