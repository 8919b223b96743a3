/*
 * Sends calls to objects in the child by their 64-bit ids, in two ways. Calls on a fixed class use
 * typed stubs, which get the child's module when this object is built. Generic operations take a
 * class name: OpsOf finds or makes the set for that class, Bound finds or makes the binding for
 * the operation, and the call goes out on it. Proxies and shadows of one class share a set and
 * differ in the operation asked.
 */
#include "rpc/host/CHostPeerProxies.h"

#include "rpc/MxShadow.h"

#include <initializer_list>
#include <map>

struct CHostPeerProxies::Stubs {
    explicit Stubs(MxModule* child)
    {
        // This list is where the thirteen stubs get the child's module, so a stub added below
        // needs its binding here as well.
        for (MxMethodBinding* b :
             {&timeScale.Binding(), &property.Binding(), &data.Binding(), &progress.Binding(), &width.Binding(),
              &height.Binding(), &duration.Binding(), &sampleRate.Binding(), &channels.Binding(), &frameRate.Binding(),
              &yuvScaling.Binding(), &chunkInfo.Binding(), &headerSize.Binding()})
            b->SetModule(child);
    }
    MxStub<int32_t()> timeScale{kMxMethod, "QT64MoviePropertyDataSourceObject::GetTimeScale", {"QT64TimeScale"}, true};
    // The signature names the return type first and then the parameters, so it has one entry more
    // than the stub has arguments: four entries here for three arguments.
    MxStub<CHostQT64Status(int, uint32_t, CHostQT64Ref)> property{
        kMxMethod, "QT64MoviePropertyDataSourceObject::GetProperty", {"OSErr", "int", "QT64OSType", "QT64Handle"}};
    MxStub<CHostQT64Status(CHostGetDataRecord&)> data{
        kMxMethod, "QT64MoviePropertyDataSourceObject::GetData", {"OSErr", "QT64MovieExportGetDataParams64 &"}};
    MxStub<CHostQT64Status(CHostQT64Ref, int16_t, int16_t, int32_t)> progress{
        kMxMethod, "QT64MoviePropertyProgressObject::Progress", {"OSErr", "QT64Movie", "short", "short", "QT64Fixed"}};

    MxStub<int()> width{kMxMethod, "CDivXExportOverrideCallback::GetDstWidth", {"int"}};
    MxStub<int()> height{kMxMethod, "CDivXExportOverrideCallback::GetDstHeight", {"int"}};
    MxStub<CHostTimeRecord(bool)> duration{
        kMxMethod, "CDivXExportOverrideCallback::GetTotalDuration", {"QT64TimeRecord", "bool"}};
    MxStub<int()> sampleRate{kMxMethod, "CDivXExportOverrideCallback::GetSoundSampleRate", {"int"}};
    MxStub<int()> channels{kMxMethod, "CDivXExportOverrideCallback::GetSoundChannelCount", {"int"}};
    MxStub<int32_t()> frameRate{kMxMethod, "CDivXExportOverrideCallback::GetImageFrameRate", {"QT64Fixed"}};
    MxStub<bool()> yuvScaling{kMxMethod, "CDivXExportOverrideCallback::GetYUVToRGBScaling", {"bool"}};

    MxStub<AVFileChunkInfo()> chunkInfo{kMxMethod, "DHOverride64::DHGetFileChunkInfo64", {"AVFileChunkInfo"}};
    MxStub<CHostHeaderSize()> headerSize{kMxMethod, "DHOverride64::DHGetHeaderSize64", {"Int64"}};
};

// The remote destructor of a class, and one binding per generic operation, asked of the child first.
struct CHostPeerProxies::Ops {
    Ops(MxModule* child, const std::string& className)
        : module(child), name(className), destroy(kMxDestructor, className.c_str(), {})
    {
        destroy.SetModule(child);
    }
    // Keeps one binding per operation kind. A new binding is stored before MxEnsureBound runs, so
    // if that call throws, the next call for the same kind finds the same object and tries again.
    // The key is built from the kind and the class name.
    MxMethodBinding& Bound(uint32_t kind)
    {
        std::unique_ptr<MxMethodBinding>& b = bindings[kind];
        if (!b) {
            b = std::make_unique<MxMethodBinding>();
            b->SetModule(module);
            b->SetKeepModule(true);
        }
        MxEnsureBound(*b, MxSignature(kind, name.c_str()));
        return *b;
    }
    MxModule* module;
    std::string name;
    MxStub<void()> destroy;
    std::map<uint32_t, std::unique_ptr<MxMethodBinding>> bindings;
};

namespace {
// Serves proxies and shadows alike, since the binding already carries the operation. The reply is
// a single element, and the descriptor is read from its bytes while the element is still alive.
MxObjectDescriptor Describe(MxMethodBinding& binding, uint64_t target)
{
    MxElement element;
    MxInvokeOpForElement(binding, element, target, true);
    MxObjectDescriptor descriptor;
    descriptor.Read(element.Bytes());
    return descriptor;
}
}   // namespace

// The stubs take the module now, but mChild is kept for the Ops made later, so the child must stay
// valid as long as new class names may come in.
CHostPeerProxies::CHostPeerProxies(MxModule* child) : mChild(child), mStubs(std::make_unique<Stubs>(child)) {}
// Defaulted here because the unique pointers need the full Stubs and Ops types, which the header
// only declares.
CHostPeerProxies::~CHostPeerProxies() = default;

CHostPeerProxies::Ops& CHostPeerProxies::OpsOf(const std::string& className)
{
    // A new name gets an empty slot first. The test below therefore covers both a first call and a
    // call after one whose make_unique threw.
    std::unique_ptr<Ops>& ops = mOps[className];
    if (!ops)
        ops = std::make_unique<Ops>(mChild, className);
    return *ops;
}

int32_t CHostPeerProxies::DataSourceTimeScale(uint64_t proxy) { return mStubs->timeScale.Call(proxy); }

int16_t CHostPeerProxies::DataSourceProperty(uint64_t proxy, int trackID, uint32_t property, uint64_t handle)
{
    // The wrapper sends the handle as an opaque 64-bit value, high word included. The value
    // returned is the status in the reply; a call that fails throws instead.
    return mStubs->property.Call(proxy, trackID, property, CHostQT64Ref{handle}).value;
}

int16_t CHostPeerProxies::DataSourceData(uint64_t proxy, CHostGetDataRecord& record)
{
    return mStubs->data.Call(proxy, record).value;
}

int16_t CHostPeerProxies::Progress(uint64_t proxy, uint64_t movie, int16_t message, int16_t operation, int32_t percent)
{
    return mStubs->progress.Call(proxy, CHostQT64Ref{movie}, message, operation, percent).value;
}

int CHostPeerProxies::DivXDstWidth(uint64_t proxy) { return mStubs->width.Call(proxy); }
int CHostPeerProxies::DivXDstHeight(uint64_t proxy) { return mStubs->height.Call(proxy); }
CHostTimeRecord CHostPeerProxies::DivXTotalDuration(uint64_t proxy, bool wholeMovie)
{
    return mStubs->duration.Call(proxy, wholeMovie);
}
int CHostPeerProxies::DivXSoundSampleRate(uint64_t proxy) { return mStubs->sampleRate.Call(proxy); }
int CHostPeerProxies::DivXSoundChannelCount(uint64_t proxy) { return mStubs->channels.Call(proxy); }
int32_t CHostPeerProxies::DivXImageFrameRate(uint64_t proxy) { return mStubs->frameRate.Call(proxy); }
bool CHostPeerProxies::DivXYUVToRGBScaling(uint64_t proxy) { return mStubs->yuvScaling.Call(proxy); }

AVFileChunkInfo CHostPeerProxies::OverrideChunkInfo(uint64_t object) { return mStubs->chunkInfo.Call(object); }
int64_t CHostPeerProxies::OverrideHeaderSize(uint64_t object) { return mStubs->headerSize.Call(object).value; }

void CHostPeerProxies::AddPeerRecord(const std::string& className, uint64_t proxy, const MxObjectSpec& shadow)
{
    MxInvokeOpWithSpec(OpsOf(className).Bound(kMxOpGetReference), proxy, shadow);
}

void CHostPeerProxies::Release(const std::string& className, uint64_t proxy)
{
    MxInvokeOp(OpsOf(className).Bound(kMxOpRelease), proxy, true);
}

void CHostPeerProxies::HoldChange(const std::string& className, uint64_t proxy, int32_t code, const MxUID& module)
{
    MxInvokeOpWithModule(OpsOf(className).Bound(kMxOpHoldChange), proxy, code, true, module);
}

MxObjectDescriptor CHostPeerProxies::Describe(const std::string& className, uint64_t proxy)
{
    // The leading :: is needed: inside the class the plain name finds this member, which takes a
    // class name and not a binding.
    return ::Describe(OpsOf(className).Bound(kMxOpQueryHandle), proxy);
}

// The destructor is bound as a method of its own kind with an empty signature, so it has its own
// stub and does not go through Bound.
void CHostPeerProxies::Destroy(const std::string& className, uint64_t proxy) { OpsOf(className).destroy.Call(proxy); }

MxObjectDescriptor CHostPeerProxies::DescribeShadow(const std::string& className, uint64_t shadow)
{
    return ::Describe(OpsOf(className).Bound(kMxOpShadowQuery), shadow);
}

// Sends the operation that CHostFactory::Release uses, where code 1 takes a hold, 2 gives it up
// and an export id claims that export. Code and module go out as given.
void CHostPeerProxies::CountShadow(const std::string& className, uint64_t shadow, int32_t code, const MxUID& module)
{
    MxInvokeOpWithModule(OpsOf(className).Bound(kMxOpShadowCount), shadow, code, true, module);
}

void CHostPeerProxies::ReleaseShadow(const std::string& className, uint64_t shadow)
{
    MxInvokeOp(OpsOf(className).Bound(kMxOpShadowRelease), shadow, true);
}

void CHostPeerProxies::DeleteShadow(const std::string& className, uint64_t shadow)
{
    MxInvokeOp(OpsOf(className).Bound(kMxOpShadowDelete), shadow, true);
}
