/*
 * Forwards audio format calls to a child module through remote method stubs. The constructor
 * builds the whole stub table and gives it the module before a public method can run; after that,
 * each method puts its arguments into the stub's forms, calls one stub and returns the answer.
 * References given as 64-bit values are wrapped in Ref on the way out and read back through its
 * value, while elements naming memory become MxAtom. Status codes are passed on unexamined, so a
 * caller has to deal with both a returned status and the exception of a failed call.
 */
#include "rpc/host/CHostUQTUtils64Audio.h"

#include "rpc/MxMethod.h"

namespace {

using Ref = CHostQT64Ref;
using Array = TCFType<CFArrayRef>;

}   // namespace

// Pairs the client's C++ signature for a remote method with that method's name and type strings.
// The strings give the return type first and then the parameters, so createPCM with its four ints
// carries five strings. The two sides may name a type differently, as with Ref for
// QT64AtomContainer, but count and order have to agree, so change both together.
struct CHostUQTUtils64Audio::Stubs {
    MxStub<uint32_t(int, int)> classicPCM{kMxStatic, "UQTUtils64::GetClassicPCMFormat", {"QT64OSType", "int", "int"}};
    // The type strings say const reference while the stub takes the record by value: it is input
    // only, and nothing is written back to the caller. One 8-byte double and eight 4-byte fields
    // make up its 40 bytes.
    MxStub<uint32_t(CHostAudioDescription)> classicAudio{
        kMxStatic, "UQTUtils64::GetClassicAudioFormat", {"QT64OSType", "const QT64AudioStreamBasicDescription &"}};
    MxStub<unsigned(MxAtom)> bitmap{
        kMxStatic, "UQTUtils64::GetAudioChannelBitmap", {"unsigned", "const QT64AudioChannelLayout *"}};
    MxStub<unsigned(int)> defaultTag{kMxStatic, "UQTUtils64::GetDefaultAudioLayoutTag", {"unsigned", "int"}};
    MxStub<unsigned(uint32_t, bool)> channelConfiguration{
        kMxStatic, "UQTUtils64::GetM4AChannelConfiguration", {"unsigned", "QT64AudioChannelLayoutTag", "bool"}};
    MxStub<unsigned(int, bool)> rateIndex{kMxStatic, "UQTUtils64::GetM4ASampleRateIndex", {"unsigned", "int", "bool"}};
    // Source comes first and destination second, as the const in the type strings shows, and the
    // two sample converters below keep that order. Both arguments are plain MxAtom here, so the
    // compiler would accept them swapped.
    MxStub<void(MxAtom, MxAtom, int)> layoutBN{
        kMxStatic,
        "UQTUtils64::AudioChannelLayout_BN",
        {"void", "const QT64AudioChannelLayout *", "QT64AudioChannelLayout *", "int"}};
    MxStub<void(MxAtom, MxAtom, int)> shortsToFloats{
        kMxStatic, "UQTUtils64::ConvertShortSamplesToFloats", {"void", "const short *", "float *", "int"}};
    MxStub<void(MxAtom, MxAtom, int)> floatsToShorts{
        kMxStatic, "UQTUtils64::ConvertFloatSamplesToShorts", {"void", "const float *", "short *", "int"}};
    MxStub<Ref(CHostAC3Params)> createAC3{
        kMxStatic, "UQTUtils64::CreateAC3SoundDescription", {"QT64SoundDescriptionHandle", "const QTAC3Params &"}};
    MxStub<Ref(int, int, int, int)> createPCM{
        kMxStatic, "UQTUtils64::CreatePCMSoundDescription", {"QT64SoundDescriptionHandle", "int", "int", "int", "int"}};
    MxStub<int32_t(MxAtom)> convertM4A{
        kMxStatic, "UQTUtils64::ConvertSoundDescriptionForM4A", {"QT64OSStatus", "QT64SoundDescription *"}};
    MxStub<Ref(int, uint32_t, int, bool, unsigned char)> makeDescriptor{
        kMxStatic,
        "UQTUtils64::MakeM4ADescriptor",
        {"QT64Handle", "int", "QT64AudioChannelLayoutTag", "int", "bool", "unsigned char"}};
    MxStub<int(MxAtom)> objectType{
        kMxStatic, "UQTUtils64::GetMPEG4AudioObjectType", {"int", "const QT64SoundDescription *"}};
    // The non-const MxAtom reference is the output, and the type strings show the remote method
    // taking an atom as well. In atomPtr the same client type stands for char *&, so there the
    // answer is a pointer and not the bytes.
    MxStub<int(MxAtom, MxAtom&, int)> configuration{kMxStatic,
                                                    "UQTUtils64::GetMPEG4AudioConfiguration",
                                                    {"int", "const QT64SoundDescription *", "MxAtom &", "int"}};
    MxStub<int32_t(Ref, uint32_t, MxAtom&, int&)> atomPtr{
        kMxStatic,
        "UQTUtils64::GetHiResAudioAtomPtr",
        {"QT64OSStatus", "QT64AtomContainer", "QT64OSType", "char *&", "int &"}};
    // Takes the same record as classicAudio, but by non-const reference, so that the answer can
    // reach the caller's description.
    MxStub<int32_t(Ref, CHostAudioDescription&)> description{
        kMxStatic,
        "UQTUtils64::GetHiResAudioDescription",
        {"QT64OSStatus", "QT64AtomContainer", "QT64AudioStreamBasicDescription &"}};
    MxStub<int32_t(Ref, MxAtom)> layout{kMxStatic,
                                        "UQTUtils64::GetHiResAudioChannelLayout",
                                        {"QT64OSStatus", "QT64AtomContainer", "QT64AudioChannelLayout *"}};
    // Answers an array object that the client can hold and pass on to parameter or rateFromArray.
    // The native variant below answers only a reference, which neither of those two accepts.
    MxStub<Array(Ref)> settingsArray{
        kMxStatic, "UQTUtils64::GetHiResAudioSettingsArray", {"TCFType<CFArrayRef>", "QT64AtomContainer"}};
    MxStub<Ref(Ref)> settingsArrayNative{
        kMxStatic, "UQTUtils64::GetHiResAudioSettingsArrayNative", {"QT64CFArrayRef", "QT64AtomContainer"}};
    MxStub<int32_t(Ref, unsigned&)> quality{
        kMxStatic, "UQTUtils64::GetHiResAudioConverterQuality", {"QT64OSStatus", "QT64AtomContainer", "unsigned &"}};
    MxStub<TCFString(Array, TCFString, TCFString&, int&)> parameter{
        kMxStatic,
        "UQTUtils64::GetHiResAudioParameter",
        {"TCFString", "const TCFType<CFArrayRef> &", "const TCFString &", "TCFString &", "int &"}};
    MxStub<void(TCFString, int&, int&)> range{
        kMxStatic, "UQTUtils64::GetHiResAudioDataRateRange", {"void", "const TCFString &", "int &", "int &"}};
    MxStub<int(TCFString)> unit{kMxStatic, "UQTUtils64::GetHiResAudioUnit", {"int", "const TCFString &"}};
    MxStub<int(Array, int)> rateFromArray{
        kMxStatic, "UQTUtils64::GetHiResAudioDataRateFromSettingsArray", {"int", "const TCFType<CFArrayRef> &", "int"}};
    MxStub<int(Ref)> dataRate{kMxStatic, "UQTUtils64::GetHiResAudioDataRate", {"int", "QT64AtomContainer"}};

    // The stubs have different signatures and so different types; the loop can treat them alike
    // only through the MxMethodBinding that each one exposes. A stub added above must be listed
    // here too, or it is left without the child's module.
    void Bind(MxModule* child)
    {
        for (MxMethodBinding* b : {&classicPCM.Binding(),
                                   &classicAudio.Binding(),
                                   &bitmap.Binding(),
                                   &defaultTag.Binding(),
                                   &channelConfiguration.Binding(),
                                   &rateIndex.Binding(),
                                   &layoutBN.Binding(),
                                   &shortsToFloats.Binding(),
                                   &floatsToShorts.Binding(),
                                   &createAC3.Binding(),
                                   &createPCM.Binding(),
                                   &convertM4A.Binding(),
                                   &makeDescriptor.Binding(),
                                   &objectType.Binding(),
                                   &configuration.Binding(),
                                   &atomPtr.Binding(),
                                   &description.Binding(),
                                   &layout.Binding(),
                                   &settingsArray.Binding(),
                                   &settingsArrayNative.Binding(),
                                   &quality.Binding(),
                                   &parameter.Binding(),
                                   &range.Binding(),
                                   &unit.Binding(),
                                   &rateFromArray.Binding(),
                                   &dataRate.Binding()})
            b->SetModule(child);
    }
};

// The stubs have to exist before Bind can reach their bindings, so they are allocated in the
// initializer and bound in the body. The child pointer is only handed on; this class does not
// delete it.
CHostUQTUtils64Audio::CHostUQTUtils64Audio(MxModule* child) : mStubs(std::make_unique<Stubs>()) { mStubs->Bind(child); }

// Defaulted here, where Stubs is complete: unique_ptr needs the full type to delete it, and the
// header only declares it.
CHostUQTUtils64Audio::~CHostUQTUtils64Audio() = default;

uint32_t CHostUQTUtils64Audio::GetClassicPCMFormat(int bitsPerChannel, int formatFlags)
{
    return mStubs->classicPCM(bitsPerChannel, formatFlags);
}
uint32_t CHostUQTUtils64Audio::GetClassicAudioFormat(const CHostAudioDescription& description)
{
    return mStubs->classicAudio(description);
}
unsigned CHostUQTUtils64Audio::GetAudioChannelBitmap(const MxElement& layout) { return mStubs->bitmap(MxAtom(layout)); }
unsigned CHostUQTUtils64Audio::GetDefaultAudioLayoutTag(int channelCount) { return mStubs->defaultTag(channelCount); }
unsigned CHostUQTUtils64Audio::GetM4AChannelConfiguration(uint32_t tag, bool strict)
{
    return mStubs->channelConfiguration(tag, strict);
}
unsigned CHostUQTUtils64Audio::GetM4ASampleRateIndex(int sampleRate, bool escape)
{
    return mStubs->rateIndex(sampleRate, escape);
}
// There is no return value and both elements are const, so the result goes to the memory that
// native names. That memory must exist before the call.
void CHostUQTUtils64Audio::AudioChannelLayout_BN(const MxElement& bigEndian, const MxElement& native, int size)
{
    mStubs->layoutBN(MxAtom(bigEndian), MxAtom(native), size);
}
void CHostUQTUtils64Audio::ConvertShortSamplesToFloats(const MxElement& input, const MxElement& output, int count)
{
    mStubs->shortsToFloats(MxAtom(input), MxAtom(output), count);
}
void CHostUQTUtils64Audio::ConvertFloatSamplesToShorts(const MxElement& input, const MxElement& output, int count)
{
    mStubs->floatsToShorts(MxAtom(input), MxAtom(output), count);
}
// The returned number is the child's handle. It is neither recorded nor released here, so keeping
// track of it is up to the caller; the same goes for the other methods that create something.
uint64_t CHostUQTUtils64Audio::CreateAC3SoundDescription(const CHostAC3Params& params)
{
    return mStubs->createAC3(params).value;
}
uint64_t CHostUQTUtils64Audio::CreatePCMSoundDescription(int sampleRate, int channelCount, int bitsPerChannel,
                                                         int formatFlags)
{
    return mStubs->createPCM(sampleRate, channelCount, bitsPerChannel, formatFlags).value;
}
int32_t CHostUQTUtils64Audio::ConvertSoundDescriptionForM4A(const MxElement& description)
{
    return mStubs->convertM4A(MxAtom(description));
}
// sampleRate and bitRate are both int with the tag between them, so exchanging the two would still
// compile.
uint64_t CHostUQTUtils64Audio::MakeM4ADescriptor(int sampleRate, uint32_t tag, int bitRate, bool withAtom,
                                                 uint8_t audioObjectType)
{
    return mStubs->makeDescriptor(sampleRate, tag, bitRate, withAtom, audioObjectType).value;
}
int CHostUQTUtils64Audio::GetMPEG4AudioObjectType(const MxElement& description)
{
    return mStubs->objectType(MxAtom(description));
}
int CHostUQTUtils64Audio::GetMPEG4AudioConfiguration(const MxElement& description, MxAtom& configuration, int capacity)
{
    return mStubs->configuration(MxAtom(description), configuration, capacity);
}
// data goes through without the MxAtom wrapping used for input elements: the stub needs the
// caller's own object to write to, and a temporary could not carry the answer back.
int32_t CHostUQTUtils64Audio::GetHiResAudioAtomPtr(uint64_t settings, uint32_t atomType, MxAtom& data, int& size)
{
    return mStubs->atomPtr(Ref{settings}, atomType, data, size);
}
int32_t CHostUQTUtils64Audio::GetHiResAudioDescription(uint64_t settings, CHostAudioDescription& description)
{
    return mStubs->description(Ref{settings}, description);
}
// Unlike GetHiResAudioDescription, this passes the layout as a pointer element by value, so the
// caller's element itself is not updated.
int32_t CHostUQTUtils64Audio::GetHiResAudioChannelLayout(uint64_t settings, const MxElement& layout)
{
    return mStubs->layout(Ref{settings}, MxAtom(layout));
}
TCFType<CFArrayRef> CHostUQTUtils64Audio::GetHiResAudioSettingsArray(uint64_t settings)
{
    return mStubs->settingsArray(Ref{settings});
}
uint64_t CHostUQTUtils64Audio::GetHiResAudioSettingsArrayNative(uint64_t settings)
{
    return mStubs->settingsArrayNative(Ref{settings}).value;
}
int32_t CHostUQTUtils64Audio::GetHiResAudioConverterQuality(uint64_t settings, unsigned& quality)
{
    return mStubs->quality(Ref{settings}, quality);
}
// Gives three results: the returned string, plus unit and index through their references.
TCFString CHostUQTUtils64Audio::GetHiResAudioParameter(const TCFType<CFArrayRef>& settings, const TCFString& key,
                                                       TCFString& unit, int& index)
{
    return mStubs->parameter(settings, key, unit, index);
}
void CHostUQTUtils64Audio::GetHiResAudioDataRateRange(const TCFString& text, int& first, int& second)
{
    mStubs->range(text, first, second);
}
int CHostUQTUtils64Audio::GetHiResAudioUnit(const TCFString& unit) { return mStubs->unit(unit); }
// Works on an array the caller already has, together with a channel count; GetHiResAudioDataRate
// starts from the settings reference alone.
int CHostUQTUtils64Audio::GetHiResAudioDataRateFromSettingsArray(const TCFType<CFArrayRef>& settings, int channelCount)
{
    return mStubs->rateFromArray(settings, channelCount);
}
int CHostUQTUtils64Audio::GetHiResAudioDataRate(uint64_t settings) { return mStubs->dataRate(Ref{settings}); }
