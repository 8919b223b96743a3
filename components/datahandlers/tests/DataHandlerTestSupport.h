#pragma once
// Shared by the data-handler tests: handles from bytes and back, 'PATN' references, and an instance of a
// registered handler that closes itself.

#include "qtutils/movies/PatternDataRef.h"

#include <QuickTime/Components.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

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
inline std::string TextOf(const UInt8* str255) { return std::string(reinterpret_cast<const char*>(str255 + 1), str255[0]); }

inline wide Wide(SInt64 v) { return wide{UInt32(UInt64(v)), SInt32(UInt64(v) >> 32)}; }
inline SInt64 Value(const wide& w) { return SInt64(UInt64(UInt32(w.hi)) << 32 | w.lo); }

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
