/*
 * Gives the importers bounded access to a data ref and builds the handles, inline refs and media
 * they need. An Open call finds a data handler, learns the size of the data and keeps both; Read
 * and ReadSome then check each request against that size before it reaches the handler. Read is
 * all or nothing, while ReadSome shortens a request that crosses the end. Open must succeed before
 * either can deliver data.
 */
#include "ImportSupport.h"

#include <CarbonCore/MacMemory.h>

#include <cmath>
#include <cstring>

namespace qtimport {

OSErr CImportSource::Open(Handle dataRef, OSType dataRefType)
{
    if (!dataRef || !IsHandleValid(dataRef))
        return nilHandleErr;
    const std::vector<UInt8> bytes(reinterpret_cast<UInt8*>(*dataRef),
                                   reinterpret_cast<UInt8*>(*dataRef) + GetHandleSize(dataRef));
    return Open(dataRefType, bytes);
}

OSErr CImportSource::Open(OSType dataRefType, const std::vector<UInt8>& dataRef)
{
    auto reader = std::make_unique<MediaDataReader>();
    if (const OSErr err = OpenDataHandlerFor(dataRefType, dataRef, &reader->handler))
        return err;
    if (const ComponentResult r = DataHOpenForRead(reader->handler)) {
        CloseComponent(reader->handler);
        reader->handler = nullptr;
        return OSErr(r);
    }
    wide size64{};
    // Stays -1 when neither size call succeeds, which the test below refuses.
    SInt64 size = -1;
    if (DataHGetFileSize64(reader->handler, &size64) == noErr) {
        size = (SInt64(size64.hi) << 32) | size64.lo;
    } else {
        SInt32 size32 = 0;
        if (DataHGetFileSize(reader->handler, &size32) == noErr)
            size = size32;
    }
    if (size < 0)
        return badFormat;   // an importer needs to know where the data ends
    reader->fileSize = size;
    mSize = size;
    // The members are set once everything has succeeded, so a failed Open leaves the object as it
    // was.
    mReader = std::move(reader);
    return noErr;
}

OSErr CImportSource::Read(SInt64 offset, void* dst, size_t n)
{
    if (!mReader)
        return dataNoDataRef;
    // Comparing with the bytes left avoids overflow in offset + n. Zero bytes exactly at the end
    // pass this test.
    if (offset < 0 || offset > mSize || SInt64(n) > mSize - offset)
        return eofErr;
    return mReader->Read(offset, static_cast<UInt8*>(dst), n);
}

size_t CImportSource::ReadSome(SInt64 offset, void* dst, size_t n)
{
    if (!mReader || offset < 0 || offset >= mSize)
        return 0;
    // With 100 bytes of data, asking for 32 at offset 90 takes 10.
    const size_t take = size_t(std::min<SInt64>(SInt64(n), mSize - offset));
    return mReader->Read(offset, static_cast<UInt8*>(dst), take) == noErr ? take : 0;
}

Handle HandleFromBytes(const std::vector<UInt8>& bytes)
{
    Handle h = nullptr;
    if (PtrToHand(bytes.data(), &h, Size(bytes.size())) != noErr)
        return nullptr;
    return h;
}

std::vector<UInt8> InlineHandleRef(const std::vector<UInt8>& data, const std::string& name)
{
    std::vector<UInt8> ref(4, 0);   // no handle: the data travel inline
    // The name is a Pascal string with a single length byte, so it is cut at 255.
    const size_t n = std::min<size_t>(name.size(), 255);
    ref.push_back(UInt8(n));
    ref.insert(ref.end(), name.begin(), name.begin() + SInt64(n));
    AppendBE32(ref, UInt32(8 + data.size()));
    AppendBE32(ref, FourCC("data"));
    ref.insert(ref.end(), data.begin(), data.end());
    return ref;
}

double FromExtended80(const UInt8* p)
{
    const int exponent = ((p[0] & 0x7F) << 8 | p[1]) - 16383;
    UInt64 mantissa = 0;
    for (int i = 0; i < 8; ++i)
        mantissa = mantissa << 8 | p[2 + i];
    if (mantissa == 0 || exponent > 1023 || exponent < -1022)
        return 0;
    // The mantissa is an integer with 63 fraction bits. For 40 0E AC 44 and zeros, the exponent is
    // 15 and the result 44100.
    const double v = std::ldexp(double(mantissa), exponent - 63);
    return (p[0] & 0x80) ? -v : v;
}

Media NewImportMedia(Movie movie, OSType mediaType, TimeScale scale, Handle dataRef, OSType dataRefType,
                     Fixed width, Fixed height, SInt16 volume, OSErr* err)
{
    Track track = NewMovieTrack(movie, width, height, volume);
    if (!track) {
        *err = GetMoviesError() ? GetMoviesError() : OSErr(memFullErr);
        return nullptr;
    }
    Media media = NewTrackMedia(track, mediaType, scale, dataRef, dataRefType);
    if (!media) {
        *err = GetMoviesError() ? GetMoviesError() : OSErr(memFullErr);
        // Without its media the new track would stay in the movie empty.
        DisposeMovieTrack(track);
        return nullptr;
    }
    *err = noErr;
    return media;
}

}   // namespace qtimport
