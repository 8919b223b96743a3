#pragma once
// The client objects a movie export in a Kinoport child calls back: a data source (time scale,
// properties, sample data) and a progress receiver. They live in this process, are named to the child
// by 'OjSp' {this process's module, the object's address}, answer the proxies' calls (the
// "$vi" keys) and the proxies' release and destruction notices ("::$sv", "::$sd"), and record every call.
// What they answer is the test's: each holds a function per call. Replies can be made malformed on
// purpose (a status of another type, a leading 'mTAc', a short record).

#include "rpc/host/CHostQT64.h"

#include "rpc/MxDescriptors.h"
#include "rpc/MxShadow.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

/// A status as the client sends it: type 6 normally; type 8 or a leading 'mTAc' when asked.
struct CHostQT64Status {
    int16_t value = 0;
    uint32_t type = 6;
    bool leadingMTAc = false;
    CHostQT64Status() = default;
    CHostQT64Status(int16_t v) : value(v) {}
};
template <> struct MxWire<CHostQT64Status> {
    using Local = CHostQT64Status;
    static CHostQT64Status Read(const uint8_t* element)
    {
        return CHostQT64Status(MxWireTyped<int16_t, 6>::Read(element));
    }
    static void Write(MxElement& c, const CHostQT64Status& v)
    {
        if (v.leadingMTAc)
            c.Append(MxElement(FourCC("mTAc"), 0));
        if (v.type == 6)
            c.Append(MxMakeTyped(6, v.value));
        else
            c.Append(MxMakeTyped(v.type, int32_t(v.value)));
    }
};

/// The get-data record as it crosses: words 0-13 and the raw-pointer element of word 14 as it came
/// (or as it is to be sent). wordsLength and omit make a malformed answer.
struct CHostGetDataRecord {
    uint32_t words[14] = {};
    MxElement pointer;   // empty: the null form is sent
    uint32_t wordsLength = 56;
    bool omit = false;
};
template <> struct MxWire<CHostGetDataRecord> {
    using Local = CHostGetDataRecord;
    static CHostGetDataRecord Read(const uint8_t* element);
    static void Write(MxElement& c, const CHostGetDataRecord& v);
};

/// A proxy reference as the movie-export methods take it: type 14, the value as given.
struct CHostQT64ProxyRef {
    uint64_t value = 0;
};
template <> struct MxWire<CHostQT64ProxyRef> {
    using Local = CHostQT64ProxyRef;
    static CHostQT64ProxyRef Read(const uint8_t* element)
    {
        CHostQT64ProxyRef ref;
        MxReadTypedValue(element, 14, &ref.value, sizeof ref.value);
        return ref;
    }
    static void Write(MxElement& c, const CHostQT64ProxyRef& v) { c.Append(MxMakeTyped(14, &v.value, sizeof v.value)); }
};

/// Every call the client objects and their notices received, in arrival order ("GetProperty 'dura' 16",
/// "::$sd QT64MoviePropertyDataSourceObject 1234", ...).
class CHostCallbackLog {
public:
    static void Add(std::string line);
    static std::vector<std::string> Take();

private:
    static std::mutex& Lock();
    static std::vector<std::string>& Lines();
};

class CHostDataSource {
public:
    CHostDataSource();
    ~CHostDataSource();
    CHostDataSource(const CHostDataSource&) = delete;
    CHostDataSource& operator=(const CHostDataSource&) = delete;

    uint64_t ID() const { return uint64_t(uintptr_t(this)); }
    /// The reference a proxy is made from.
    MxObjectSpec Spec() const;

    // The calls of the proxy (kind-5 keys).
    int32_t GetTimeScale() const;
    CHostQT64Status GetProperty(int trackID, uint32_t property, CHostQT64Ref value);
    CHostQT64Status GetData(CHostGetDataRecord& record);

    int32_t timeScale = 600;
    /// Called on each GetTimeScale, to tell the sources' order apart.
    std::function<void()> onTimeScale;
    std::function<CHostQT64Status(int trackID, uint32_t property, uint64_t handle)> onProperty;
    std::function<CHostQT64Status(CHostGetDataRecord& record)> onData;
};

class CHostSharedChunk;

/// Makes the source a video source of count '2vuy' frames of the size at 25 per second over the first
/// distinct frames of the chunk, used in turn: it answers 'dura', 'wdth' and 'hegt' by filling the handle
/// with a nested SetHandleData, and each frame with a pointer into the chunk.
void CHostServeFrameCycle(CHostDataSource& source, CHostQT64& qt, CHostSharedChunk& chunk, int width, int height,
                          int distinct, int count);

class CHostProgress {
public:
    CHostProgress();
    ~CHostProgress();
    CHostProgress(const CHostProgress&) = delete;
    CHostProgress& operator=(const CHostProgress&) = delete;

    uint64_t ID() const { return uint64_t(uintptr_t(this)); }
    MxObjectSpec Spec() const;
    CHostQT64Status Progress(CHostQT64Ref movie, short message, short operation, int32_t percent);

    /// Every call as {message, operation, percent}.
    struct Call {
        short message, operation;
        int32_t percent;
    };
    std::vector<Call> Calls() const;
    std::function<CHostQT64Status(short message, short operation, int32_t percent)> onProgress;

private:
    mutable std::mutex mLock;
    std::vector<Call> mCalls;
};

/// "::$sd" and "::$sv" of a proxy class (kKind kMxOpShadowDelete or kMxOpShadowRelease): written to the
/// callback log with their target, whatever it names; Register() once per kind and class.
template <uint32_t kKind, const char* kClass> struct CHostPeerNotice {
    static void Record(uint64_t target)
    {
        CHostCallbackLog::Add(std::string(kKind == kMxOpShadowDelete ? "::$sd " : "::$sv ") + kClass + " " +
                              std::to_string(target));
    }
    static void Typed(uint64_t target, MxReplyBlock&) { Record(target); }
    static int32_t Message(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        Record(MxReadOpTarget(r));
        MxAppendNoResult(context.reply);
        return 0;
    }
    static void Register()
    {
        MxRegisterMethod(MxSignature(kKind, kClass), reinterpret_cast<MxTypedEntry>(&Typed), &Message);
    }
};
