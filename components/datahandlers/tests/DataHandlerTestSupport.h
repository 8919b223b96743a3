#pragma once
// Shared by the data-handler tests: handles from bytes and back, 'PATN' references, and an instance of a
// registered handler that closes itself.

#include "qtutils/movies/PatternDataRef.h"

#include <QuickTime/Components.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace dhtest {

using Bytes = std::vector<UInt8>;

inline Handle HandleOf(const Bytes& b)
{
    Handle h = nullptr;
    EXPECT_EQ(PtrToHand(b.data(), &h, Size(b.size())), noErr);
    return h;
}

inline Bytes BytesOf(Handle h)
{
    if (!h || !*h)
        return {};
    const UInt8* p = reinterpret_cast<const UInt8*>(*h);
    return Bytes(p, p + GetHandleSize(h));
}

inline Bytes PatternRefBytes(UInt32 pattern, SInt64 size)
{
    Bytes b(16);
    PatternDataRef{pattern, size}.Write(b.data());
    return b;
}

/// A Str255 as text.
inline std::string TextOf(const UInt8* str255)
{
    return std::string(reinterpret_cast<const char*>(str255 + 1), str255[0]);
}

inline wide Wide(SInt64 v) { return wide{UInt32(UInt64(v)), SInt32(UInt64(v) >> 32)}; }
inline SInt64 Value(const wide& w) { return SInt64(UInt64(UInt32(w.hi)) << 32 | w.lo); }

/// A minimal alias of a file, made empty first when it does not exist.
inline Handle AliasOf(const std::string& path)
{
    if (FILE* f = std::fopen(path.c_str(), "ab"))
        std::fclose(f);
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    AliasHandle alias = nullptr;
    EXPECT_EQ(FSNewAliasMinimal(&ref, &alias), noErr);
    return reinterpret_cast<Handle>(alias);
}

/// A '2vuy' image description of one frame of width x height.
inline Handle TwoVuyDescription(SInt16 width, SInt16 height)
{
    Handle h = NewHandleClear(sizeof(ImageDescription));
    auto* d = reinterpret_cast<ImageDescription*>(*h);
    d->idSize = sizeof(ImageDescription);
    d->cType = FourCC("2vuy");
    d->dataRefIndex = 1;
    d->version = 1;
    d->temporalQuality = d->spatialQuality = 0x400;
    d->width = width;
    d->height = height;
    d->hRes = d->vRes = 72 << 16;
    d->dataSize = SInt32(width) * height * 2;
    d->frameCount = 1;
    d->depth = 24;
    d->clutID = -1;
    return h;
}

/// A 'twos' sound description: 16-bit big-endian stereo at the rate.
inline Handle StereoTwosDescription(UInt32 rate)
{
    Handle h = NewHandleClear(sizeof(SoundDescription));
    auto* d = reinterpret_cast<SoundDescription*>(*h);
    d->descSize = sizeof(SoundDescription);
    d->dataFormat = FourCC("twos");
    d->dataRefIndex = 1;
    d->numChannels = 2;
    d->sampleSize = 16;
    d->sampleRate = UnsignedFixed(rate) << 16;
    return h;
}

/// An open instance of a component, closed at the end of the scope.
class Instance {
public:
    explicit Instance(Component c)
    {
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(OpenAComponent(c, &mInstance), noErr);
    }
    ~Instance()
    {
        if (mInstance)
            CloseComponent(mInstance);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    operator ComponentInstance() const { return mInstance; }

private:
    ComponentInstance mInstance = nullptr;
};

/// Records the calls of a completion procedure; done is set by the test once the call returned.
struct CompletionLog {
    int calls = 0;
    Ptr destination = nullptr;
    OSErr result = 1;
    bool calledBeforeReturn = false;
    bool done = false;

    static void Proc(Ptr destination, SRefCon refCon, OSErr err)
    {
        auto* log = static_cast<CompletionLog*>(refCon);
        ++log->calls;
        log->destination = destination;
        log->result = err;
        log->calledBeforeReturn = !log->done;
    }
};

}   // namespace dhtest
