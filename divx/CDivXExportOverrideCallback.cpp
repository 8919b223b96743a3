/*
 * Makes the client's answers to seven questions about a DivX export available in this process as
 * ordinary method calls. New creates a proxy and binds it to the client object it is given. A
 * getter then takes its stub from the one table Calls holds, finds the binding for its call site
 * and client module, and calls with the bound object's id. Register enters the class entry, the
 * peer operations and both sets of keys, and the initializer at the end of the file runs it at
 * load time.
 */
#include "divx/CDivXExportOverrideCallback.h"

#include <LiveObjectRegistry.h>

#include <iterator>

namespace {

using Self = CDivXExportOverrideCallback;

// The keys the proxy calls in the client, built once.
struct ClientCalls {
    MxStub<int()> width{kMxPeerVirtual, "CDivXExportOverrideCallback::GetDstWidth", {"int"}};
    MxStub<int()> height{kMxPeerVirtual, "CDivXExportOverrideCallback::GetDstHeight", {"int"}};
    MxStub<QT64TimeRecord(bool)> duration{
        kMxPeerVirtual, "CDivXExportOverrideCallback::GetTotalDuration", {"QT64TimeRecord", "bool"}};
    MxStub<int()> sampleRate{kMxPeerVirtual, "CDivXExportOverrideCallback::GetSoundSampleRate", {"int"}};
    MxStub<int()> channels{kMxPeerVirtual, "CDivXExportOverrideCallback::GetSoundChannelCount", {"int"}};
    MxStub<QT64Fixed()> frameRate{kMxPeerVirtual, "CDivXExportOverrideCallback::GetImageFrameRate", {"QT64Fixed"}};
    MxStub<bool()> yuvScaling{kMxPeerVirtual, "CDivXExportOverrideCallback::GetYUVToRGBScaling", {"bool"}};
};
// Building the table on first use lets Register reach it during static initialization, and the
// language guarantees one construction even when threads race for it.
ClientCalls& Calls()
{
    static ClientCalls* calls = new ClientCalls;   // lives as long as the process
    return *calls;
}

// One binding per client module and call site, shared by every proxy of that module.
MxMethodBinding& ClientBinding(const void* site, const MxUID& module) { return MxPeerBindings().Find(site, module); }

const MxMethodRow kClassEntry =
    MxServe<&Self::New>(kMxConstructor, "CDivXExportOverrideCallback::CDivXExportOverrideCallback", {});

}   // namespace

int CDivXExportOverrideCallback::GetDstWidth()
{
    // Only the address of this variable counts: it differs from method to method, so two getters
    // never share a binding, while all proxies of one module calling this getter do.
    static char site;
    return Calls().width.CallOn(ClientBinding(&site, BoundModule()), BoundObjectID());
}

int CDivXExportOverrideCallback::GetDstHeight()
{
    static char site;
    return Calls().height.CallOn(ClientBinding(&site, BoundModule()), BoundObjectID());
}

QT64TimeRecord CDivXExportOverrideCallback::GetTotalDuration(bool wholeMovie)
{
    static char site;
    return Calls().duration.CallOn(ClientBinding(&site, BoundModule()), BoundObjectID(), wholeMovie);
}

int CDivXExportOverrideCallback::GetSoundSampleRate()
{
    static char site;
    return Calls().sampleRate.CallOn(ClientBinding(&site, BoundModule()), BoundObjectID());
}

int CDivXExportOverrideCallback::GetSoundChannelCount()
{
    static char site;
    return Calls().channels.CallOn(ClientBinding(&site, BoundModule()), BoundObjectID());
}

QT64Fixed CDivXExportOverrideCallback::GetImageFrameRate()
{
    static char site;
    return Calls().frameRate.CallOn(ClientBinding(&site, BoundModule()), BoundObjectID());
}

bool CDivXExportOverrideCallback::GetYUVToRGBScaling()
{
    static char site;
    return Calls().yuvScaling.CallOn(ClientBinding(&site, BoundModule()), BoundObjectID());
}

CDivXExportOverrideCallback* CDivXExportOverrideCallback::FindLive(uint32_t word)
{
    // Zero is answered without asking the registry, since no live proxy has a null address.
    if (word == 0)
        return nullptr;
    return static_cast<Self*>(TLiveObjectRegistry<MxPeer<Self>>::Find(word));
}

MxObjectRef CDivXExportOverrideCallback::New(const MxObjectSpec& client)
{
    auto* proxy = new Self;
    // Both halves are needed: an id without a module, or a module without an id, leaves the proxy
    // unbound, and its reference is returned all the same.
    if (client.identity != 0 && !(client.uid == MxUID{}))
        proxy->Bind(client);
    // The step through uint32_t keeps the upper 32 bits zero, so the reference fits the word that
    // FindLive takes.
    return MxObjectRef{uint64_t(uint32_t(proxy->PeerID()))};
}

bool CDivXExportOverrideCallback::Register()
{
    // The initializer of a local static runs once, so a later call returns the stored result and
    // registers nothing twice.
    static const bool done = [] {
        MxRegisterMethod(kClassEntry.signature, kClassEntry.typed, kClassEntry.message);
        MxRegisterPeerOps<Self>();
        ClientCalls& c = Calls();
        // Per method, in the interface's order: the client's key, then the one served here, whose body on a
        // proxy is the forwarding call itself.
        const MxMethodRow local[] = {
            MxServe<&Self::GetDstWidth>(kMxMethod, "CDivXExportOverrideCallback::GetDstWidth", {"int"}),
            MxServe<&Self::GetDstHeight>(kMxMethod, "CDivXExportOverrideCallback::GetDstHeight", {"int"}),
            MxServe<&Self::GetTotalDuration>(kMxMethod, "CDivXExportOverrideCallback::GetTotalDuration",
                                             {"QT64TimeRecord", "bool"}),
            MxServe<&Self::GetSoundSampleRate>(kMxMethod, "CDivXExportOverrideCallback::GetSoundSampleRate", {"int"}),
            MxServe<&Self::GetSoundChannelCount>(kMxMethod, "CDivXExportOverrideCallback::GetSoundChannelCount",
                                                 {"int"}),
            MxServe<&Self::GetImageFrameRate>(kMxMethod, "CDivXExportOverrideCallback::GetImageFrameRate",
                                              {"QT64Fixed"}),
            MxServe<&Self::GetYUVToRGBScaling>(kMxMethod, "CDivXExportOverrideCallback::GetYUVToRGBScaling", {"bool"}),
        };
        // Must list the keys in the same order as local, because the loop pairs them by index. The
        // assertion below catches a missing entry, but not two swapped ones.
        const MxSignature* client[] = {&c.width.Signature(),      &c.height.Signature(),   &c.duration.Signature(),
                                       &c.sampleRate.Signature(), &c.channels.Signature(), &c.frameRate.Signature(),
                                       &c.yuvScaling.Signature()};
        static_assert(std::size(local) == std::size(client));
        for (size_t i = 0; i < std::size(local); ++i) {
            MxDeclareMethod(*client[i], false);
            MxRegisterMethod(local[i].signature, local[i].typed, local[i].message);
        }
        return true;
    }();
    return done;
}

namespace {
// Has to stay below kClassEntry: initializers in one source file run from top to bottom, and
// Register reads that row.
const bool kRegistered = CDivXExportOverrideCallback::Register();
}   // namespace
