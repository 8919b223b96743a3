// Arbitrary bytes as a 'hndl' and as a 'url ' data reference (set, size, read) and as 'zlib' input:
// nothing may read or write outside the reference, the handle it names or the destination.
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/MacMemory.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void TryRef(OSType type, const uint8_t* data, size_t size)
{
    Handle ref = nullptr;
    if (PtrToHand(data, &ref, Size(size)) != noErr)
        return;
    DataHandler dh = nullptr;
    if (OpenADataHandler(ref, type, nullptr, 0, nullptr, 0, &dh) == noErr && dh) {
        wide size64{};
        if (DataHOpenForRead(dh) == noErr && DataHGetFileSize64(dh, &size64) == noErr) {
            const SInt64 n = (SInt64(size64.hi) << 32) | size64.lo;
            std::vector<char> buf(size_t(n > 4096 ? 4096 : (n < 0 ? 0 : n)) + 1);
            const wide at{0, 0};
            (void)DataHScheduleData64(dh, buf.data(), &at, SInt32(buf.size() - 1), nullptr, nullptr, nullptr);
            (void)DataHScheduleData64(dh, buf.data(), &at, SInt32(buf.size()), nullptr, nullptr, nullptr);   // one past
        }
        Str255 name;
        (void)DataHGetFileName(dh, name);
        (void)DataHGetMIMEType(dh, name);
        CloseComponent(dh);
    }
    DisposeHandle(ref);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool entered = EnterMovies() == noErr;
    (void)entered;
    // Live handle words would point at the fuzzer's own handles: the word is used as given.
    TryRef(FourCC("hndl"), data, size);
    if (size < 512)   // file URLs name real paths: only reads, of small files
        TryRef(FourCC("url "), data, size);
    static ComponentInstance dc = OpenDefaultComponent(DataDecompressorComponentType, FourCC("zlib"));
    if (dc && size > 0) {
        const UInt32 room = data[0] * 64u;
        std::vector<UInt8> out(room + 1, 0xA5);
        (void)DataCodecDecompress(dc, const_cast<uint8_t*>(data + 1), UInt32(size - 1), out.data(), room);
        if (out[room] != 0xA5)
            abort();
    }
    return 0;
}
