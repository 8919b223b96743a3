#pragma once
// The client's side of the movie interface as the test parent calls it in a Kinoport child: one stub
// per key, bound to the child's module. References are opaque 64-bit values, sent as they are given
// (type 18), so a test can also send one with a high word. Raw calls send hand-built elements under a
// key, for requests that no typed stub would build.

#include "rpc/MxMethod.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

/// A reference of the interface as the client holds it: the value as it came.
struct CHostQT64Ref {
    uint64_t value = 0;
};
template <> struct MxWire<CHostQT64Ref> {
    using Local = CHostQT64Ref;
    static CHostQT64Ref Read(const uint8_t* element)
    {
        CHostQT64Ref ref;
        MxReadTypedValue(element, 18, &ref.value, sizeof ref.value);
        return ref;
    }
    static void Write(MxElement& c, const CHostQT64Ref& v) { c.Append(MxMakeTyped(18, &v.value, sizeof v.value)); }
};

class CHostQT64 {
public:
    /// Stubs bound to the child's module (they bind on first use).
    explicit CHostQT64(MxModule* child);
    ~CHostQT64();

    // The handle, memory and CoreFoundation methods; a failed call throws LException.
    uint64_t NewHandle(int size);
    uint64_t NewHandleClear(int size);
    uint64_t NewHandleFromData(const MxElement& data);
    void DisposeHandle(uint64_t h);
    /// The raw-pointer element the child answered.
    MxElement DerefHandle(uint64_t h);
    int16_t SetHandleSize(uint64_t h, int size);
    int GetHandleSize(uint64_t h);
    int16_t HGetState(uint64_t h, char& state);
    int16_t HSetState(uint64_t h, char state);
    int16_t HLock(uint64_t h);
    int16_t HUnlock(uint64_t h);
    int16_t SetHandleData(uint64_t h, const MxElement& data);
    MxElement GetHandleData(uint64_t h);
    /// destination: a raw-pointer element (MarshalRawPointer of memory the child can reach, or any other).
    int GetHandleData(uint64_t h, const MxElement& destination, int count);
    uint64_t CFRetain(uint64_t array);
    void CFRelease(uint64_t array);

    /// Sends the elements as the arguments of the method under the key; the reply's elements. Throws the
    /// child's exception or failure status as LException.
    std::vector<MxElement> Raw(const std::string& key, const std::vector<MxElement>& arguments);
    /// 'Qlkp' of the key in the child: 0 with both ids, or the status.
    int32_t Lookup(const std::string& key, uint64_t* typedEntry, uint64_t* messageEntry);

private:
    struct Stubs;
    MxModule* mChild;
    std::unique_ptr<Stubs> mStubs;
    std::map<std::string, std::unique_ptr<MxMethodBinding>> mRawBindings;
};
