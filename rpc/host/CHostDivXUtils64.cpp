/*
 * Calls a set of static codec utility methods in a child module through typed stubs. A public
 * method wraps its raw 64-bit handles in Ref, invokes the matching stub and unwraps a handle that
 * comes back; other results pass through unchanged. The stubs are the only state, built and given
 * their module in the constructor, so the methods depend on no order among themselves. Statuses
 * are returned as they arrive and are not turned into exceptions here.
 */
#include "rpc/host/CHostDivXUtils64.h"

#include "rpc/MxMethod.h"

namespace {

using Ref = CHostQT64Ref;

}   // namespace

struct CHostDivXUtils64::Stubs {
    // In these signatures the first string is the return type and the rest are the arguments in
    // order, so this one takes a QT64OSType and gives a bool. The strings are written by hand
    // beside the template type, and a change to one has to be made in the other.
    MxStub<bool(uint32_t)> isType{kMxStatic, "DivXUtils64::IsDivXCodecType", {"bool", "QT64OSType"}};
    MxStub<Ref()> codec{kMxStatic, "DivXUtils64::GetDivXCodec", {"QT64Component"}};
    MxStub<int()> codecVersion{kMxStatic, "DivXUtils64::GetCodecVersion", {"int"}};
    // The non-const reference in the template type lets the call give a second result beside the
    // returned int.
    MxStub<int(bool&)> exporterVersion{kMxStatic, "DivXUtils64::GetExporterVersion", {"int", "bool &"}};
    MxStub<int(Ref)> settingsVersion{kMxStatic, "DivXUtils64::GetSettingsVersion", {"int", "QT64AtomContainer"}};
    MxStub<TCFString(int)> versionString{kMxStatic, "DivXUtils64::GetVersionString", {"TCFString", "int"}};
    MxStub<TCFString()> codecName{kMxStatic, "DivXUtils64::GetCodecName", {"TCFString"}};
    MxStub<Ref(Ref)> video{kMxStatic, "DivXUtils64::GetVideoSettings", {"QT64AtomContainer", "QT64AtomContainer"}};
    MxStub<Ref(Ref)> audio{kMxStatic, "DivXUtils64::GetAudioSettings", {"QT64AtomContainer", "QT64AtomContainer"}};
    // This stub takes a component instance while the next takes an atom container, yet both are a
    // Ref in C++. The compiler cannot notice a swap; only the signature strings tell them apart.
    MxStub<int32_t(Ref, bool)> componentMultiPass{
        kMxStatic, "DivXUtils64::SetComponentMultiPassMode", {"QT64OSStatus", "QT64ComponentInstance", "bool"}};
    MxStub<int32_t(Ref, bool)> setMultiPass{
        kMxStatic, "DivXUtils64::SetMultiPassMode", {"QT64OSStatus", "QT64AtomContainer", "bool"}};
    MxStub<int32_t(Ref, bool&)> getMultiPass{
        kMxStatic, "DivXUtils64::GetMultiPassMode", {"QT64OSStatus", "QT64AtomContainer", "bool &"}};
    MxStub<int32_t(Ref, float&)> frameRate{
        kMxStatic, "DivXUtils64::GetVideoFrameRate", {"QT64OSStatus", "QT64AtomContainer", "float &"}};
    MxStub<int32_t(Ref, float)> bestFrameRate{
        kMxStatic, "DivXUtils64::SetBestVideoFrameRate", {"QT64OSStatus", "QT64AtomContainer", "float"}};
    MxStub<int32_t(Ref, int&, int&)> dimensions{
        kMxStatic, "DivXUtils64::GetVideoDimensions", {"QT64OSStatus", "QT64AtomContainer", "int &", "int &"}};
    // The source info is taken by value in the C++ type although the signature string names a
    // const reference.
    MxStub<int32_t(Ref, CHostSourceInfo)> configure{
        kMxStatic, "DivXUtils64::ConfigureSettings", {"QT64OSStatus", "QT64AtomContainer", "const AVSourceInfo &"}};
    MxStub<void(int, CHostDivXProfile&)> profile{
        kMxStatic, "DivXUtils64::GetProfileForIndex", {"void", "int", "DivXProfile64 &"}};
    MxStub<void(int, int&, int&, int&)> bitrates{
        kMxStatic, "DivXUtils64::GetBitrateSettingsForProfile", {"void", "int", "int &", "int &", "int &"}};
    // The "char *&" argument is received as an MxAtom, and the int that follows it is a separate
    // result.
    MxStub<int32_t(Ref, MxAtom&, int&)> xmlPointer{kMxStatic,
                                                   "DivXUtils64::GetOutputSettingsXmlAtomPtr",
                                                   {"QT64OSStatus", "QT64AtomContainer", "char *&", "int &"}};

    explicit Stubs(MxModule* child)
    {
        // The list covers the 19 stubs above, and its order does not matter. A new stub left out
        // would compile but never be given the child's module.
        for (MxMethodBinding* b :
             {&isType.Binding(), &codec.Binding(), &codecVersion.Binding(), &exporterVersion.Binding(),
              &settingsVersion.Binding(), &versionString.Binding(), &codecName.Binding(), &video.Binding(),
              &audio.Binding(), &componentMultiPass.Binding(), &setMultiPass.Binding(), &getMultiPass.Binding(),
              &frameRate.Binding(), &bestFrameRate.Binding(), &dimensions.Binding(), &configure.Binding(),
              &profile.Binding(), &bitrates.Binding(), &xmlPointer.Binding()})
            b->SetModule(child);
    }
};

CHostDivXUtils64::CHostDivXUtils64(MxModule* child) : mStubs(std::make_unique<Stubs>(child)) {}
// Defined where Stubs is complete, as deleting it through unique_ptr requires.
CHostDivXUtils64::~CHostDivXUtils64() = default;

bool CHostDivXUtils64::IsDivXCodecType(uint32_t type) { return mStubs->isType(type); }
// Only the handle's number leaves this class, so the caller must remember what kind of object it
// names.
uint64_t CHostDivXUtils64::GetDivXCodec() { return mStubs->codec().value; }
int CHostDivXUtils64::GetCodecVersion() { return mStubs->codecVersion(); }
int CHostDivXUtils64::GetExporterVersion(bool& hasSettings) { return mStubs->exporterVersion(hasSettings); }
int CHostDivXUtils64::GetSettingsVersion(uint64_t settings) { return mStubs->settingsVersion(Ref{settings}); }
TCFString CHostDivXUtils64::GetVersionString(int version) { return mStubs->versionString(version); }
TCFString CHostDivXUtils64::GetCodecName() { return mStubs->codecName(); }
// The returned handle is neither stored nor released here; this holds for GetAudioSettings as
// well.
uint64_t CHostDivXUtils64::GetVideoSettings(uint64_t settings) { return mStubs->video(Ref{settings}).value; }
uint64_t CHostDivXUtils64::GetAudioSettings(uint64_t settings) { return mStubs->audio(Ref{settings}).value; }
// Expects the handle of an exporter instance, not of a settings container as SetMultiPassMode
// does; both are plain uint64_t, so passing the wrong one compiles.
int32_t CHostDivXUtils64::SetComponentMultiPassMode(uint64_t exporter, bool multiPass)
{
    return mStubs->componentMultiPass(Ref{exporter}, multiPass);
}
int32_t CHostDivXUtils64::SetMultiPassMode(uint64_t settings, bool multiPass)
{
    return mStubs->setMultiPass(Ref{settings}, multiPass);
}
// Two results come back: the status as return value and the mode in multiPass. The status is not
// examined here, so the caller should check it before relying on multiPass.
int32_t CHostDivXUtils64::GetMultiPassMode(uint64_t settings, bool& multiPass)
{
    return mStubs->getMultiPass(Ref{settings}, multiPass);
}
int32_t CHostDivXUtils64::GetVideoFrameRate(uint64_t settings, float& rate)
{
    return mStubs->frameRate(Ref{settings}, rate);
}
int32_t CHostDivXUtils64::SetBestVideoFrameRate(uint64_t settings, float rate)
{
    return mStubs->bestFrameRate(Ref{settings}, rate);
}
// Both outputs are ints, so their order matters: width goes first, then height, matching the
// stub's two "int &" arguments.
int32_t CHostDivXUtils64::GetVideoDimensions(uint64_t settings, int& width, int& height)
{
    return mStubs->dimensions(Ref{settings}, width, height);
}
int32_t CHostDivXUtils64::ConfigureSettings(uint64_t settings, const CHostSourceInfo& source)
{
    return mStubs->configure(Ref{settings}, source);
}
// There is no status to return, and the index is sent without a range check on this side.
void CHostDivXUtils64::GetProfileForIndex(int index, CHostDivXProfile& profile) { mStubs->profile(index, profile); }
void CHostDivXUtils64::GetBitrateSettingsForProfile(int index, int& first, int& second, int& third)
{
    // The three outputs are forwarded by position only, and their order here must stay that of the
    // stub's signature.
    mStubs->bitrates(index, first, second, third);
}
int32_t CHostDivXUtils64::GetOutputSettingsXmlAtomPtr(uint64_t settings, MxAtom& bytes, int& length)
{
    // The settings handle goes in, while bytes and length are the caller's own variables, handed
    // to the stub by reference beside the returned status.
    return mStubs->xmlPointer(Ref{settings}, bytes, length);
}
