#pragma once
// The client's side of the DivX exporter override in a Kinoport child: the callback object that answers
// the override's seven questions (the "$vi" keys; each call is written to the callback log, so that its
// order among the data sources' calls shows), the class entry that makes its proxy in the child, the
// 'AVeX' value that names the proxy. A duration can be sent short on purpose. The override itself comes
// from the shim interface's getter.

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostQT64Callbacks.h"

#include <cstdint>
#include <memory>

/// A duration as the client sends it: 'qTiR' {64-bit value, 32-bit scale, 32-bit base}, 16 bytes unless
/// a shorter length is asked for.
struct CHostTimeRecord {
    int64_t value = 0;
    int32_t scale = 0;
    int32_t base = 0;
    uint32_t length = 16;
};
template <> struct MxWire<CHostTimeRecord> {
    using Local = CHostTimeRecord;
    static CHostTimeRecord Read(const uint8_t* element);
    static void Write(MxElement& c, const CHostTimeRecord& v);
};

class CHostDivXCallback {
public:
    CHostDivXCallback();
    ~CHostDivXCallback();
    CHostDivXCallback(const CHostDivXCallback&) = delete;
    CHostDivXCallback& operator=(const CHostDivXCallback&) = delete;

    uint64_t ID() const { return uint64_t(uintptr_t(this)); }
    /// The reference its proxy is made from.
    MxObjectSpec Spec() const;

    // The calls of the proxy (kind-5 keys).
    int GetDstWidth();
    int GetDstHeight();
    CHostTimeRecord GetTotalDuration(bool wholeMovie);
    int GetSoundSampleRate();
    int GetSoundChannelCount();
    int32_t GetImageFrameRate();
    bool GetYUVToRGBScaling();

    int width = 0, height = 0;
    CHostTimeRecord duration;
    int sampleRate = 0, channels = 0;
    int32_t frameRate = 0;   // 16.16
    bool yuvScaling = false;
};

class CHostDivXExportOverride {
public:
    /// Stubs bound to the child's module (they bind on first use).
    explicit CHostDivXExportOverride(MxModule* child);
    ~CHostDivXExportOverride();

    /// The class entry: the proxy of the client's callback object (its type-13 value).
    uint64_t NewCallbackProxy(const MxObjectSpec& client);
    /// The proxy's remote destructor.
    void DeleteCallbackProxy(uint64_t proxy);
    /// Kinoport-test only: the exporter double registered under the DivX exporter's description.
    uint64_t InstallDivXExporter();

    /// The 'AVeX' value that names a proxy: a container whose first child is a type-14 element of 8 bytes
    /// holding its reference; the returned element's payload is the value.
    static MxElement PeerReference(uint64_t proxy);

private:
    struct Stubs;
    std::unique_ptr<Stubs> mStubs;
};
