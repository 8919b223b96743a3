// Arbitrary bytes as a 'PATN' data reference through SetDataRef, GetDataRef, CompareDataRef, ResolveDataRef
// and CanUseDataRef, then arbitrary reads into destinations of exactly their size, the padding-stream
// functions with arbitrary arguments into exact sectors, and 'MPV ' references near and inside a live
// block of known bytes with reads from them. Beyond the sanitizers, every answer is checked against what
// the reference says: a mismatch aborts.
//
// Input: a length byte (mod 33) and that many reference bytes, then records: a kind byte, and for a read
// (kind bit 0 clear) a 64-bit offset and a 16-bit count; for padding (bits 0 and 1: 01) a 40-bit clock
// reference, a 16-bit sector size, a 16-bit rate, a 32-bit position and a 16-bit count; for an 'MPV '
// reference (bits 0 to 2: 011) a size byte (mod 16), a tag byte (0: 'MPV '), a 16-bit signed start
// relative to the block, a 16-bit signed length, then a 64-bit offset and a 16-bit count to read; for an
// 'MExp' source (bits 0 to 2: 111) a size byte (mod 33), a flags byte (bit 0 another tag, 1 a video track,
// 2 and 3 get-property and get-data words that are not ours, 4 deliveries of any length rather than whole
// samples, 5 no data pointer), a 32-bit time scale, a 64-bit duration and a 32-bit duration scale, a 16-bit
// status of get-property and one of get-data, a 24-bit delivery size (its low 20 bits; 0: one second), then up to four reads
// of a 24-bit offset and a 16-bit count (all big-endian; missing bytes read as 0).

#include "components/datahandlers/MPEGPaddingStream.h"
#include "components/datahandlers/MPVDataHandler.h"
#include "components/datahandlers/MovieExportDataHandler.h"
#include "components/datahandlers/PatternDataHandler.h"

#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/MacMemory.h>

#include <LiveObjectRegistry.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool More() const { return mAt < mSize; }
    uint64_t Take(int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = v << 8 | (mAt < mSize ? mData[mAt++] : 0);
        return v;
    }
    const uint8_t* Here() const { return mData + mAt; }
    size_t Skip(size_t n)
    {
        n = n < mSize - mAt ? n : mSize - mAt;
        mAt += n;
        return n;
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mAt = 0;
};

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

void FuzzReference(ComponentInstance ci, const uint8_t* ref, size_t length, PatternDataRef* set)
{
    Handle h = nullptr;
    if (PtrToHand(ref, &h, Size(length)) != noErr)
        return;
    const bool valid = PatternDataRef::Read(ref, Size(length), set);
    Check((DataHSetDataRef(ci, h) == noErr) == valid);
    SInt32 useFlags = -1;
    Check(DataHCanUseDataRef(ci, h, &useFlags) == noErr && useFlags == (valid ? 1 : 0));
    Boolean changed = true;
    Check((DataHResolveDataRef(ci, h, &changed, false) == noErr) == valid && !changed);
    Boolean equal = false;
    const ComponentResult compared = DataHCompareDataRef(ci, h, &equal);
    Check(valid ? compared == noErr && equal : compared == paramErr && !equal);
    DisposeHandle(h);
    if (!valid)
        *set = PatternDataRef{};
    Handle got = nullptr;
    Check(DataHGetDataRef(ci, &got) == noErr && got && GetHandleSize(got) == 16);
    PatternDataRef back;
    Check(PatternDataRef::FromHandle(got, &back) && back == *set);
    DisposeHandle(got);
}

void FuzzRead(ComponentInstance ci, const PatternDataRef& ref, SInt64 offset, SInt32 count)
{
    std::unique_ptr<UInt8[]> dst(new UInt8[size_t(count > 0 ? count : 1)]);
    const wide at{UInt32(UInt64(offset)), SInt32(UInt64(offset) >> 32)};
    const ComponentResult r =
        DataHScheduleData64(ci, reinterpret_cast<Ptr>(dst.get()), &at, count, nullptr, nullptr, nullptr);
    const bool inside = count <= 0 || (offset >= 0 && offset <= ref.size && count <= ref.size - offset);
    Check((r == noErr) == inside);
    if (r == noErr)
        for (SInt32 i = 0; i < count; ++i)
            Check(dst[size_t(i)] == UInt8(ref.pattern >> (8 * (3 - ((offset + i) & 3)))));
}

void FuzzPadding(UInt64 scr, UInt32 sectorSize, UInt32 packsPerSecond, UInt64 position, UInt32 count)
{
    const bool valid = sectorSize >= 2048 && sectorSize <= 2352 && packsPerSecond != 0;
    std::unique_ptr<UInt8[]> sector(new UInt8[valid ? sectorSize : 1]);
    Check((MakeMPEGPaddingPack(scr, sectorSize, packsPerSecond, sector.get()) == noErr) == valid);
    std::unique_ptr<UInt8[]> dst(new UInt8[count ? count : 1]);
    Check((ReadMPEGPaddingStream(scr, sectorSize, packsPerSecond, position, dst.get(), count) == noErr) == valid);
    if (valid && count > 0 && position % sectorSize == 0 && count >= 4)
        Check(dst[0] == 0 && dst[1] == 0 && dst[2] == 1 && dst[3] == 0xBA);
}

// A reference from the record, set and read back against the block's bytes.
void FuzzMPV(Reader& in)
{
    static const Component mpv = MPVDataHandler::Register();
    constexpr SInt32 kBlockSize = 512;
    static const Ptr block = [] {
        Ptr p = NewPtr(kBlockSize);
        for (SInt32 i = 0; p && i < kBlockSize; ++i)
            p[i] = char(i * 31 + 7);
        return p;
    }();
    const size_t size = size_t(in.Take(1) % 16);
    const bool tagged = in.Take(1) == 0;
    const SInt32 start = SInt32(SInt16(in.Take(2)));
    const SInt32 length = SInt32(SInt16(in.Take(2)));
    const SInt64 offset = SInt64(in.Take(8));
    const SInt32 count = SInt32(SInt16(in.Take(2)));
    ComponentInstance ci = nullptr;
    if (!mpv || !block || OpenAComponent(mpv, &ci) != noErr)
        return;
    const UInt32 words[3] = {tagged ? MPVDataRef::kType : FourCC("MPVx"),
                             UInt32(reinterpret_cast<uintptr_t>(block) + uintptr_t(SInt64(start))), UInt32(length)};
    UInt8 record[16] = {};
    std::memcpy(record, words, sizeof words);
    Handle h = nullptr;
    if (PtrToHand(record, &h, Size(size)) == noErr) {
        // What the handler must keep: a decodable record when its range is live or cannot be read at all.
        const bool decoded = tagged && size >= 12;
        const bool inBlock = start >= 0 && length > 0 && start + length <= kBlockSize;
        const bool live = length > 0 && IsLiveMemoryRange(reinterpret_cast<const void*>(uintptr_t(words[1])), length);
        Check(!inBlock || live);
        const bool kept = decoded && (length <= 0 || live);
        const UInt32 address = kept ? words[1] : 0;
        const SInt32 keptLength = kept ? length : 0;
        Check((DataHSetDataRef(ci, h) == noErr) == (decoded && words[1] != 0 && length > 0 && live));
        DisposeHandle(h);
        std::unique_ptr<UInt8[]> dst(new UInt8[size_t(count > 0 ? count : 1)]);
        const wide at{UInt32(UInt64(offset)), SInt32(UInt64(offset) >> 32)};
        const ComponentResult r =
            DataHScheduleData64(ci, reinterpret_cast<Ptr>(dst.get()), &at, count, nullptr, nullptr, nullptr);
        // The range may have lain in the record's own handle, released since: each read checks again.
        const bool inside =
            address != 0 && count >= 0 && offset >= 0 && offset <= keptLength && count <= keptLength - offset &&
            (count == 0 || IsLiveMemoryRange(reinterpret_cast<const UInt8*>(uintptr_t(address)) + offset, count));
        Check((r == noErr) == inside);
        for (SInt32 i = 0; inside && inBlock && i < count; ++i)
            Check(dst[size_t(i)] == UInt8(block[start + offset + i]));
    }
    CloseComponent(ci);
}

// The 'MExp' source double: a counting signal (byte p of the file is ExportByte(p) as long as every
// delivery is whole samples), or any size, status or no data at all; it stops a read that fetches too long.
UInt8 ExportByte(SInt64 p) { return UInt8((UInt64(p) * 0x9E3779B1u) >> 11); }

struct ExportDouble {
    CompTimeValue duration = 0;
    TimeScale durationScale = 0;
    OSErr propertyStatus = 0, dataStatus = 0;
    SInt32 size = 0;   // 0: what was asked for
    bool anyLength = false, noData = false;
    int calls = 0;
    std::vector<UInt8> buffer;
};
ExportDouble gExport;
constexpr int kExportCallLimit = 256;
constexpr OSErr kTooManyCalls = -12345;
constexpr OSErr kTooLarge = -12346;
constexpr SInt64 kExportLargest = 0x100000;   // what the double makes: 1 MiB

OSErr ExportGetProperty(SRefCon, SInt32, OSType property, void* value)
{
    auto* r = static_cast<TimeRecord*>(value);
    Check(property == FourCC("dura") && r->value == 0 && r->scale == 0);
    r->value = gExport.duration;
    r->scale = gExport.durationScale;
    return gExport.propertyStatus;
}

OSErr ExportGetData(SRefCon refCon, MovieExportGetDataParams* p)
{
    Check(uintptr_t(refCon) == 0xFEEDu && p->recordSize == SInt32(sizeof *p) && p->requestedTime >= 0 &&
          p->requestedSampleCount == p->sourceTimeScale);
    if (++gExport.calls > kExportCallLimit)
        return kTooManyCalls;
    if (gExport.dataStatus)
        return gExport.dataStatus;
    const SInt64 wanted = gExport.size ? gExport.size : SInt64(p->requestedSampleCount) * 4;
    // A second past the cache's limit is claimed without its bytes, which must not be read; one of up
    // to that limit but too large to make here is declined.
    if (wanted > MovieExportDataHandler::kCacheLimit) {
        p->dataPtr = reinterpret_cast<Ptr>(&gExport);
        p->dataSize = SInt32(std::min<SInt64>(wanted, std::numeric_limits<SInt32>::max()));
        return noErr;
    }
    if (wanted > kExportLargest)
        return kTooLarge;
    SInt32 n = SInt32(std::max<SInt64>(wanted, std::numeric_limits<SInt32>::min()));
    if (!gExport.anyLength)
        n &= ~3;
    gExport.buffer.resize(size_t(n > 0 ? n : 0));
    for (SInt32 i = 0; i < n; ++i)
        gExport.buffer[size_t(i)] = ExportByte(SInt64(p->requestedTime) * 4 + i);
    p->dataPtr = gExport.noData ? nullptr : reinterpret_cast<Ptr>(gExport.buffer.data());
    p->dataSize = n;
    return noErr;
}

void FuzzExport(Reader& in)
{
    static const Component handler = MovieExportDataHandler::Register();
    const Size size = Size(in.Take(1) % 33);
    const UInt32 flags = UInt32(in.Take(1));
    const TimeScale scale = TimeScale(in.Take(4));
    gExport = ExportDouble{};
    gExport.duration = CompTimeValue(in.Take(8));
    gExport.durationScale = TimeScale(in.Take(4));
    gExport.propertyStatus = OSErr(in.Take(2));
    gExport.dataStatus = OSErr(in.Take(2));
    gExport.size = SInt32(in.Take(3) & 0xFFFFF);
    gExport.anyLength = flags & 16;
    gExport.noData = flags & 32;
    ComponentInstance ci = nullptr;
    if (!handler || OpenAComponent(handler, &ci) != noErr)
        return;
    const UInt32 words[8] = {(flags & 1) ? FourCC("MExq") : MovieExportDataRef::kType,
                             (flags & 2) ? FourCC("vide") : FourCC("soun"),
                             2,
                             UInt32(scale),
                             (flags & 4) ? 0x00400000u : ProcToWord(&ExportGetProperty),
                             (flags & 8) ? 0u : ProcToWord(&ExportGetData),
                             0xFEED,
                             0};
    Handle h = NewHandleClear(size);
    if (!h) {
        CloseComponent(ci);
        return;
    }
    if (size)
        std::memcpy(*h, words, size_t(size));
    const bool decoded = size == 28 && !(flags & 1);
    Check((DataHSetDataRef(ci, h) == noErr) == decoded);
    Boolean equal = !decoded;
    Check((DataHCompareDataRef(ci, h, &equal) == noErr) == decoded && bool(equal) == decoded);
    DisposeHandle(h);
    const bool valid = decoded && scale != 0 && !(flags & 14);

    wide size64{};
    const ComponentResult sized = DataHGetFileSize64(ci, &size64);
    __int128 bytes = __int128(gExport.duration) * scale;
    if (gExport.durationScale)
        bytes /= gExport.durationScale;
    bytes *= 4;
    const bool fits = bytes >= std::numeric_limits<SInt64>::min() && bytes <= std::numeric_limits<SInt64>::max();
    const SInt64 got = SInt64(UInt64(UInt32(size64.hi)) << 32 | size64.lo);
    if (!valid)
        Check(sized == paramErr && got == 0);
    else if (gExport.propertyStatus)
        Check(sized == gExport.propertyStatus && got == 0);
    else
        Check(fits ? sized == noErr && got == SInt64(bytes) : sized == paramErr && got == 0);

    // Deliveries that a read can always use: whole samples, data, no status, a size within the limit.
    const bool sound = valid && !gExport.dataStatus && !gExport.noData && gExport.size >= 0 &&
                       (gExport.size ? gExport.size >= 4 : scale > 0 && SInt64(scale) * 4 <= kExportLargest);
    for (int reads = 0; reads < 4 && in.More(); ++reads) {
        const SInt64 offset = SInt64(in.Take(3));
        const SInt32 count = SInt32(SInt16(in.Take(2)));
        gExport.calls = 0;
        std::unique_ptr<UInt8[]> dst(new UInt8[size_t(count > 0 ? count : 1)]);
        const wide at{UInt32(offset), 0};
        const ComponentResult r =
            DataHScheduleData64(ci, reinterpret_cast<Ptr>(dst.get()), &at, count, nullptr, nullptr, nullptr);
        Check(r == noErr || r == paramErr || r == kTooManyCalls || r == kTooLarge ||
              (gExport.dataStatus && r == gExport.dataStatus));
        if (!valid || count < 0)
            Check(r == paramErr && gExport.calls == 0);
        if (sound && count >= 0 && gExport.calls <= kExportCallLimit)
            Check(r == noErr);
        if (r == noErr && !gExport.anyLength)
            for (SInt32 i = 0; i < count; ++i)
                Check(dst[size_t(i)] == ExportByte(offset + i));
    }
    CloseComponent(ci);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Component pattern = PatternDataHandler::Register();
    ComponentInstance ci = nullptr;
    if (!pattern || OpenAComponent(pattern, &ci) != noErr)
        return 0;
    Reader in(data, size);
    const size_t wanted = size_t(in.Take(1) % 33);
    const uint8_t* ref = in.Here();
    const size_t length = in.Skip(wanted);
    PatternDataRef set;
    FuzzReference(ci, ref, length, &set);
    for (int records = 0; in.More() && records < 64; ++records) {
        const UInt64 kind = in.Take(1);
        if ((kind & 1) == 0) {
            const SInt64 offset = SInt64(in.Take(8));
            const SInt32 count = SInt32(SInt16(in.Take(2)));   // negative counts too
            FuzzRead(ci, set, offset, count);
        } else if ((kind & 7) == 7) {
            FuzzExport(in);
        } else if (kind & 2) {
            FuzzMPV(in);
        } else {
            const UInt64 scr = in.Take(5);
            const UInt32 sectorSize = UInt32(in.Take(2));
            const UInt32 packsPerSecond = UInt32(in.Take(2));
            const UInt64 position = in.Take(4);
            const UInt32 count = UInt32(in.Take(2));
            FuzzPadding(scr, sectorSize, packsPerSecond, position, count);
        }
    }
    CloseComponent(ci);
    return 0;
}
