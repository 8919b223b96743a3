/*
 * Answers an exporter override's questions from fields a test fills in, and holds the stubs that
 * manage the proxy through which those questions come. The order of use is to build a callback
 * object, pass its Spec to NewCallbackProxy, wrap the returned id with PeerReference, and delete
 * the proxy by that same id. The callback object and its proxy are not tied together here:
 * destroying the one does not delete the other.
 */
#include "rpc/host/CHostDivXExportOverride.h"

#include <LiveObjectRegistry.h>

#include <cstring>
#include <string>

CHostTimeRecord MxWire<CHostTimeRecord>::Read(const uint8_t* element)
{
    // Reading is strict where writing is not: a null element, another tag or a length other than
    // 16 is a protocol error, so a record shortened by Write is refused here.
    if (!element || MxTagOf(element) != FourCC("qTiR") || MxLengthOf(element) != 16)
        MxThrowProtocolError();
    CHostTimeRecord r;
    const uint8_t* p = MxPayloadOf(element);
    // The payload is laid out as value at 0, scale at 8 and base at 12; memcpy makes no demand on
    // the alignment of p.
    std::memcpy(&r.value, p, 8);
    std::memcpy(&r.scale, p + 8, 4);
    std::memcpy(&r.base, p + 12, 4);
    return r;
}

void MxWire<CHostTimeRecord>::Write(MxElement& c, const CHostTimeRecord& v)
{
    uint8_t bytes[16];
    std::memcpy(bytes, &v.value, 8);
    std::memcpy(bytes + 8, &v.scale, 4);
    std::memcpy(bytes + 12, &v.base, 4);
    // The length is capped at the 16 bytes the buffer holds. Asking for 12 sends value and scale
    // without base, while asking for 20 still sends 16.
    c.Append(MxElement(FourCC("qTiR"), v.length < 16 ? v.length : 16, bytes));
}

namespace {

// A named array because it is a template argument below, where a string literal is not allowed.
constexpr char kCallbackClass[] = "CDivXExportOverrideCallback";

const MxMethodRow kRows[] = {
    MxServe<&CHostDivXCallback::GetDstWidth>(kMxPeerVirtual, "CDivXExportOverrideCallback::GetDstWidth", {"int"}),
    MxServe<&CHostDivXCallback::GetDstHeight>(kMxPeerVirtual, "CDivXExportOverrideCallback::GetDstHeight", {"int"}),
    MxServe<&CHostDivXCallback::GetTotalDuration>(kMxPeerVirtual, "CDivXExportOverrideCallback::GetTotalDuration",
                                                  {"QT64TimeRecord", "bool"}),
    MxServe<&CHostDivXCallback::GetSoundSampleRate>(kMxPeerVirtual, "CDivXExportOverrideCallback::GetSoundSampleRate",
                                                    {"int"}),
    MxServe<&CHostDivXCallback::GetSoundChannelCount>(kMxPeerVirtual,
                                                      "CDivXExportOverrideCallback::GetSoundChannelCount", {"int"}),
    MxServe<&CHostDivXCallback::GetImageFrameRate>(kMxPeerVirtual, "CDivXExportOverrideCallback::GetImageFrameRate",
                                                   {"QT64Fixed"}),
    MxServe<&CHostDivXCallback::GetYUVToRGBScaling>(kMxPeerVirtual, "CDivXExportOverrideCallback::GetYUVToRGBScaling",
                                                    {"bool"}),
};
// Runs during static initialisation, so the rows and both notices are registered before main in a
// normally linked program.
const bool kRegistered = [] {
    MxRegisterMethods(kRows);
    CHostPeerNotice<kMxOpShadowDelete, kCallbackClass>::Register();
    CHostPeerNotice<kMxOpShadowRelease, kCallbackClass>::Register();
    return true;
}();

}   // namespace

CHostDivXCallback::CHostDivXCallback()
{
    (void)kRegistered;
    // Only the local registry is touched; no call goes to the child until a proxy is asked for.
    TLiveObjectRegistry<CHostDivXCallback>::Add(this);
}
CHostDivXCallback::~CHostDivXCallback() { TLiveObjectRegistry<CHostDivXCallback>::Remove(this); }

MxObjectSpec CHostDivXCallback::Spec() const { return MxObjectSpec{MxMakeProcessUID(), ID()}; }

// Like the other six getters, it logs its name before answering, so the log shows the order of the
// questions.
int CHostDivXCallback::GetDstWidth()
{
    CHostCallbackLog::Add("GetDstWidth");
    return width;
}
int CHostDivXCallback::GetDstHeight()
{
    CHostCallbackLog::Add("GetDstHeight");
    return height;
}
CHostTimeRecord CHostDivXCallback::GetTotalDuration(bool wholeMovie)
{
    // The argument is part of the entry, giving "GetTotalDuration true" or "GetTotalDuration
    // false".
    CHostCallbackLog::Add(std::string("GetTotalDuration ") + (wholeMovie ? "true" : "false"));
    return duration;
}
int CHostDivXCallback::GetSoundSampleRate()
{
    CHostCallbackLog::Add("GetSoundSampleRate");
    return sampleRate;
}
int CHostDivXCallback::GetSoundChannelCount()
{
    CHostCallbackLog::Add("GetSoundChannelCount");
    return channels;
}
int32_t CHostDivXCallback::GetImageFrameRate()
{
    CHostCallbackLog::Add("GetImageFrameRate");
    // Sent as raw 16.16 fixed point: 25 frames a second has to be stored as 25 * 65536 = 1638400.
    return frameRate;
}
bool CHostDivXCallback::GetYUVToRGBScaling()
{
    CHostCallbackLog::Add("GetYUVToRGBScaling");
    return yuvScaling;
}

struct CHostDivXExportOverride::Stubs {
    explicit Stubs(MxModule* child)
    {
        // These three bindings get their module here; a further stub would need its own entry in
        // the list.
        for (MxMethodBinding* b : {&newProxy.Binding(), &deleteProxy.Binding(), &install.Binding()})
            b->SetModule(child);
    }
    MxStub<MxObjectRef(MxObjectSpec)> newProxy{
        kMxConstructor, "CDivXExportOverrideCallback::CDivXExportOverrideCallback", {}};
    MxStub<void()> deleteProxy{kMxDestructor, "CDivXExportOverrideCallback::~CDivXExportOverrideCallback", {}};
    MxStub<CHostQT64Ref()> install{kMxStatic, "KinoportTest::InstallDivXExporter", {"QT64Component"}};
};

CHostDivXExportOverride::CHostDivXExportOverride(MxModule* child) : mStubs(std::make_unique<Stubs>(child)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Stubs type to delete
// it.
CHostDivXExportOverride::~CHostDivXExportOverride() = default;

uint64_t CHostDivXExportOverride::NewCallbackProxy(const MxObjectSpec& client) { return mStubs->newProxy(client).id; }
void CHostDivXExportOverride::DeleteCallbackProxy(uint64_t proxy) { mStubs->deleteProxy.Call(proxy); }
uint64_t CHostDivXExportOverride::InstallDivXExporter() { return mStubs->install().value; }

MxElement CHostDivXExportOverride::PeerReference(uint64_t proxy)
{
    // The container starts empty and grows with the append, so its length may only be read
    // afterwards. The outer element then takes the whole container as payload, its 8 header bytes
    // included: with 20 bytes of content, 28 are copied.
    MxElement container(FourCC("AVeX"), 0);
    container.Append(MxMakeTyped(14, &proxy, sizeof proxy));
    return MxElement(FourCC("qRwd"), 8 + container.Length(), container.Bytes());
}
