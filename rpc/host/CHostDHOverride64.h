#pragma once
// The client of an override object in a Kinoport child: this object makes its owner there with its own
// 'OjSp', answers the owner's three callbacks (reading each write's bytes through the pointer it gets),
// and holds the stubs of the class's static methods. What it answers is the test's.

#include "components/dhoverride/forms/AVFileChunkInfoWire.h"

#include "rpc/MxMethod.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class MxModule;

/// A header size as the client sends it: type 10 normally, type 8 when asked (a malformed answer).
struct CHostHeaderSize {
    int64_t value = 0;
    uint32_t type = 10;
};
template <> struct MxWire<CHostHeaderSize> {
    using Local = CHostHeaderSize;
    static CHostHeaderSize Read(const uint8_t* element) { return {MxWireTyped<int64_t, 10>::Read(element)}; }
    static void Write(MxElement& c, const CHostHeaderSize& v)
    {
        if (v.type == 8)
            c.Append(MxMakeTyped(8, int32_t(v.value)));
        else
            c.Append(MxMakeTyped(10, v.value));
    }
};

/// A "char *" argument as it came: its element, read only for the byte count the call names.
struct CHostPointerElement {
    const uint8_t* element = nullptr;
};
template <> struct MxWire<CHostPointerElement> {
    using Local = CHostPointerElement;
    static CHostPointerElement Read(const uint8_t* element) { return {element}; }
    static void Write(MxElement& c, const CHostPointerElement& v)
    {
        if (v.element)
            c.Append(v.element);
    }
};

class CHostDHOverride64 {
public:
    /// Makes the owner in the child (throws LException when that fails).
    explicit CHostDHOverride64(MxModule* child);
    /// Deletes the owner in the child.
    ~CHostDHOverride64();
    CHostDHOverride64(const CHostDHOverride64&) = delete;
    CHostDHOverride64& operator=(const CHostDHOverride64&) = delete;

    uint64_t ID() const { return uint64_t(uintptr_t(this)); }
    MxObjectSpec Spec() const;
    /// The owner's reference, as its constructor answered it (type 13).
    uint64_t Remote() const { return mRemote; }
    /// Deletes the owner now (the destructor then does nothing).
    void DeleteRemote();

    // The owner's callbacks (kind-5 keys).
    void DHWriteCallback64(CHostPointerElement data, int length, int64_t position);
    AVFileChunkInfo DHGetFileChunkInfo64();
    CHostHeaderSize DHGetHeaderSize64();

    // The static methods, and the owner's method that calls its own client (kind 3).
    void SetAliasOverride(uint64_t handle, uint64_t object);
    uint64_t GetAliasOverride(uint64_t handle);
    uint64_t GetDataHandler();
    void CallWriteCallback(const MxElement& pointer, int length, int64_t position);

    struct Write {
        int64_t position;
        int length;
        std::string bytes;   // read through the pointer; empty when it could not be read
        const char* at = nullptr;   // where they were read
    };
    std::vector<Write> Writes() const;
    int InfoFetches() const { return mInfoFetches; }
    int HeaderQuestions() const { return mHeaderQuestions; }

    AVFileChunkInfo info;
    CHostHeaderSize headerSize;
    std::function<void(const Write&)> onWrite;

private:
    struct Stubs;
    MxModule* mChild;
    Stubs* mStubs;
    uint64_t mRemote = 0;
    mutable std::mutex mLock;
    std::vector<Write> mWrites;
    int mInfoFetches = 0, mHeaderQuestions = 0;
};
