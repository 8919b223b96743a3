/*
 * Forwards audio codec, data-rate, naming and file-probe calls to a child process, one stub to a
 * method. Inputs pass through with at most a wrapping in Ref or a cast to a fixed-width integer,
 * and answers come back as the return value or through reference parameters. The constructor binds
 * the whole set to one module, which has to happen before the first call.
 */
#include "rpc/host/CHostUQTUtils64Codecs.h"

#include "rpc/host/CHostQT64.h"

#include "rpc/MxMethod.h"

namespace {
using Ref = CHostQT64Ref;
}   // namespace

// In each type list the first string is the result and the rest are the parameters, so a stub with
// two parameters has three strings. They are plain data to the compiler: a changed signature needs
// its strings changed too.
struct CHostUQTUtils64Codecs::Stubs {
    MxStub<Ref(uint32_t)> findDecoder{
        kMxStatic, "UQTUtils64::FindDecoderForCoreAudioFormat", {"QT64Component", "QT64OSType"}};
    MxStub<uint32_t(Ref)> soundFormat{
        kMxStatic, "UQTUtils64::GetCoreAudioFormatForSoundMedia", {"QT64OSType", "QT64Movie"}};
    MxStub<bool(uint32_t, uint32_t)> supports16{
        kMxStatic, "UQTUtils64::AudioCodecSupports16BitPCM", {"bool", "QT64OSType", "QT64OSType"}};
    MxStub<void(uint32_t, uint32_t)> printCapabilities{
        kMxStatic, "UQTUtils64::PrintAudioCodecCapabilities", {"void", "QT64OSType", "QT64OSType"}};
    MxStub<int32_t(TFSSpec, bool)> play{
        kMxStatic, "UQTUtils64::PlaySoundFile", {"QT64OSStatus", "const TFSSpec &", "bool"}};
    // A handle here and an atom container in soundRate both travel as Ref. The C++ type cannot
    // tell them apart, so passing the wrong kind of reference still compiles; the type strings
    // alone record the difference.
    MxStub<int(Ref)> mpeg4Rate{kMxStatic, "UQTUtils64::GetMPEG4AudioDataRate", {"int", "QT64Handle"}};
    MxStub<int(Ref, uint32_t)> soundRate{
        kMxStatic, "UQTUtils64::GetSoundDataRate", {"int", "QT64AtomContainer", "QT64OSType"}};
    MxStub<TCFString(uint32_t)> codecName{kMxStatic, "UQTUtils64::GetAudioCodecName", {"TCFString", "QT64OSType"}};
    MxStub<TCFString(int16_t)> channels{kMxStatic, "UQTUtils64::GetNumChannelsDescription", {"TCFString", "short"}};
    MxStub<TCFString(uint8_t)> extension{
        kMxStatic, "UQTUtils64::GetLanguageExtensionString", {"TCFString", "unsigned char"}};
    MxStub<bool(TFSSpec, uint32_t&)> elementary{
        kMxStatic, "UQTUtils64::IsElementaryStream", {"bool", "const TFSSpec &", "QT64OSType &"}};
    // The two bool results are told apart by position alone, so this order has to match the
    // argument order in IsMPEGPS.
    MxStub<bool(TFSSpec, bool&, bool&)> programStream{
        kMxStatic, "UQTUtils64::IsMPEGPS", {"bool", "const TFSSpec &", "bool &", "bool &"}};
    MxStub<bool(TFSSpec, bool&)> transportStream{
        kMxStatic, "UQTUtils64::IsMPEGTS", {"bool", "const TFSSpec &", "bool &"}};

    // Stubs are bound one by one, so a new member must also be added here to get its module.
    void Bind(MxModule* child)
    {
        findDecoder.SetModule(child);
        soundFormat.SetModule(child);
        supports16.SetModule(child);
        printCapabilities.SetModule(child);
        play.SetModule(child);
        mpeg4Rate.SetModule(child);
        soundRate.SetModule(child);
        codecName.SetModule(child);
        channels.SetModule(child);
        extension.SetModule(child);
        elementary.SetModule(child);
        programStream.SetModule(child);
        transportStream.SetModule(child);
    }
};

// The stubs are created in the initializer because the body dereferences mStubs at once to bind
// them.
CHostUQTUtils64Codecs::CHostUQTUtils64Codecs(MxModule* child) : mStubs(std::make_unique<Stubs>())
{
    mStubs->Bind(child);
}

// Kept out of the header, where Stubs is an incomplete type that unique_ptr could not delete.
CHostUQTUtils64Codecs::~CHostUQTUtils64Codecs() = default;

uint64_t CHostUQTUtils64Codecs::FindDecoderForCoreAudioFormat(uint32_t format)
{
    return mStubs->findDecoder(format).value;
}

uint32_t CHostUQTUtils64Codecs::GetCoreAudioFormatForSoundMedia(uint64_t movie)
{
    return mStubs->soundFormat(Ref{movie});
}

bool CHostUQTUtils64Codecs::AudioCodecSupports16BitPCM(uint32_t componentType, uint32_t componentSubType)
{
    // Both arguments are uint32_t, so swapping type and subtype would compile without complaint;
    // keep the order of the stub's signature.
    return mStubs->supports16(componentType, componentSubType);
}

void CHostUQTUtils64Codecs::PrintAudioCodecCapabilities(uint32_t componentType, uint32_t componentSubType)
{
    mStubs->printCapabilities(componentType, componentSubType);
}

int32_t CHostUQTUtils64Codecs::PlaySoundFile(const TFSSpec& file, bool flag) { return mStubs->play(file, flag); }

int CHostUQTUtils64Codecs::GetMPEG4AudioDataRate(uint64_t parameters) { return mStubs->mpeg4Rate(Ref{parameters}); }

int CHostUQTUtils64Codecs::GetSoundDataRate(uint64_t settings, uint32_t parentType)
{
    return mStubs->soundRate(Ref{settings}, parentType);
}

TCFString CHostUQTUtils64Codecs::GetAudioCodecName(uint32_t format) { return mStubs->codecName(format); }

TCFString CHostUQTUtils64Codecs::GetNumChannelsDescription(short channels)
{
    // The cast gives the argument the exact fixed-width type of the stub's signature, which the
    // type list names as "short".
    return mStubs->channels(int16_t(channels));
}

TCFString CHostUQTUtils64Codecs::GetLanguageExtensionString(uint8_t kind) { return mStubs->extension(kind); }

bool CHostUQTUtils64Codecs::IsElementaryStream(const TFSSpec& file, uint32_t& codecType)
{
    // codecType is handed to the stub by reference, so an answer lands directly in the caller's
    // variable. The bool result is separate from it and is returned unchanged.
    return mStubs->elementary(file, codecType);
}

bool CHostUQTUtils64Codecs::IsMPEGPS(const TFSSpec& file, bool& isMPEG2, bool& isScrambled)
{
    return mStubs->programStream(file, isMPEG2, isScrambled);
}

bool CHostUQTUtils64Codecs::IsMPEGTS(const TFSSpec& file, bool& hasRecordingFile)
{
    return mStubs->transportStream(file, hasRecordingFile);
}
