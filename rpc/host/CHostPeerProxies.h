#pragma once
// The client's direct calls on the proxies a Kinoport child holds for the client's own objects (data
// source, progress receiver, override object, DivX callback object): each proxy method forwards to the
// client object it is bound to and answers what that object answered; and the generic peer operations
// of a proxy class ("::$gr", "::$vd", "::$pc", "::$qh" and its remote destructor), sent the way the
// framework's shadows send them; and the operations an owner sends to the child's shadows of the
// client's objects ("::$sq", "::$sc", "::$sv", "::$sd").

#include "rpc/host/CHostDHOverride64.h"
#include "rpc/host/CHostDivXExportOverride.h"
#include "rpc/host/CHostQT64Callbacks.h"

#include "rpc/MxDescriptors.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class MxModule;

class CHostPeerProxies {
public:
    /// Stubs bound to the child's module (they bind on first use).
    explicit CHostPeerProxies(MxModule* child);
    ~CHostPeerProxies();
    CHostPeerProxies(const CHostPeerProxies&) = delete;
    CHostPeerProxies& operator=(const CHostPeerProxies&) = delete;

    // A failed call throws LException.
    int32_t DataSourceTimeScale(uint64_t proxy);
    int16_t DataSourceProperty(uint64_t proxy, int trackID, uint32_t property, uint64_t handle);
    int16_t DataSourceData(uint64_t proxy, CHostGetDataRecord& record);
    int16_t Progress(uint64_t proxy, uint64_t movie, int16_t message, int16_t operation, int32_t percent);

    int DivXDstWidth(uint64_t proxy);
    int DivXDstHeight(uint64_t proxy);
    CHostTimeRecord DivXTotalDuration(uint64_t proxy, bool wholeMovie);
    int DivXSoundSampleRate(uint64_t proxy);
    int DivXSoundChannelCount(uint64_t proxy);
    int32_t DivXImageFrameRate(uint64_t proxy);
    bool DivXYUVToRGBScaling(uint64_t proxy);

    AVFileChunkInfo OverrideChunkInfo(uint64_t object);
    int64_t OverrideHeaderSize(uint64_t object);

    // The generic operations of the named proxy class.
    void AddPeerRecord(const std::string& className, uint64_t proxy, const MxObjectSpec& shadow);
    void Release(const std::string& className, uint64_t proxy);
    void HoldChange(const std::string& className, uint64_t proxy, int32_t code, const MxUID& module);
    MxObjectDescriptor Describe(const std::string& className, uint64_t proxy);
    void Destroy(const std::string& className, uint64_t proxy);

    // The generic operations an owner sends to the child's shadows of its objects (the shadow's id is
    // the one it registered with).
    MxObjectDescriptor DescribeShadow(const std::string& className, uint64_t shadow);
    void CountShadow(const std::string& className, uint64_t shadow, int32_t code, const MxUID& module);
    void ReleaseShadow(const std::string& className, uint64_t shadow);
    void DeleteShadow(const std::string& className, uint64_t shadow);

private:
    struct Stubs;
    struct Ops;
    Ops& OpsOf(const std::string& className);
    MxModule* mChild;
    std::unique_ptr<Stubs> mStubs;
    std::map<std::string, std::unique_ptr<Ops>> mOps;
};
