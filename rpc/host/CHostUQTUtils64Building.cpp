/*
 * Forwards movie building calls to a child module through four stubs, which the constructor
 * creates and binds before use. Movies and data references are plain 64-bit values to the caller
 * and Ref to the stubs, so the methods convert at that border and keep no record of the movies
 * they return.
 */
#include "rpc/host/CHostUQTUtils64Building.h"

#include "rpc/MxMethod.h"

namespace {
using Ref = CHostQT64Ref;
}   // namespace

struct CHostUQTUtils64Building::Stubs {
    MxStub<Ref(int, int, double, double, int, short, int, bool, bool)> withAtoms{
        kMxStatic,
        "UQTUtils64::MakeBlankMovieWithAtoms",
        {"QT64Movie", "int", "int", "double", "double", "int", "short", "int", "bool", "bool"}};
    // Repeats the nine parameters of withAtoms and adds a type and handle pair for video, then one
    // for audio, which makes 13 arguments and 14 type strings. The pairs have identical types, so
    // swapping them would compile.
    MxStub<Ref(int, int, double, double, int, short, int, bool, bool, uint32_t, Ref, uint32_t, Ref)> withHandler{
        kMxStatic,
        "UQTUtils64::MakeBlankMovieWithDataHandler",
        {"QT64Movie", "int", "int", "double", "double", "int", "short", "int", "bool", "bool", "QT64OSType",
         "QT64Handle", "QT64OSType", "QT64Handle"}};
    MxStub<int32_t(Ref, Ref&)> duplicate{
        kMxStatic, "UQTUtils64::DuplicateMovie", {"QT64OSStatus", "QT64Movie", "QT64Movie &"}};
    MxStub<int32_t(Ref, TFSSpec)> save{
        kMxStatic, "UQTUtils64::SaveMovieWithDependencies", {"QT64OSStatus", "QT64Movie", "const TFSSpec &"}};

    // Each stub is named by hand, so a new one needs its own line here to get the module.
    void Bind(MxModule* child)
    {
        withAtoms.SetModule(child);
        withHandler.SetModule(child);
        duplicate.SetModule(child);
        save.SetModule(child);
    }
};

CHostUQTUtils64Building::CHostUQTUtils64Building(MxModule* child) : mStubs(std::make_unique<Stubs>())
{
    mStubs->Bind(child);
}

// Must stay in this file, since deleting the stubs needs their complete type.
CHostUQTUtils64Building::~CHostUQTUtils64Building() = default;

uint64_t CHostUQTUtils64Building::MakeBlankMovieWithAtoms(int width, int height, double frameRate, double duration,
                                                          int sampleRate, short channels, int videoTimeScale,
                                                          bool use2vuy, bool floatAudio)
{
    return mStubs
        ->withAtoms(width, height, frameRate, duration, sampleRate, channels, videoTimeScale, use2vuy, floatAudio)
        .value;
}

uint64_t CHostUQTUtils64Building::MakeBlankMovieWithDataHandler(int width, int height, double frameRate,
                                                                double duration, int sampleRate, short channels,
                                                                int videoTimeScale, bool use2vuy, bool floatAudio,
                                                                uint32_t videoDataRefType, uint64_t videoDataRef,
                                                                uint32_t audioDataRefType, uint64_t audioDataRef)
{
    return mStubs
        ->withHandler(width, height, frameRate, duration, sampleRate, channels, videoTimeScale, use2vuy, floatAudio,
                      videoDataRefType, Ref{videoDataRef}, audioDataRefType, Ref{audioDataRef})
        .value;
}

int32_t CHostUQTUtils64Building::DuplicateMovie(uint64_t source, uint64_t& copy)
{
    // The stub writes to a Ref and not to a uint64_t, so a local one stands in, starting from the
    // caller's value.
    Ref made{copy};
    const int32_t status = mStubs->duplicate(Ref{source}, made);
    // Copied back whatever the status is: if the child answers 7, copy becomes 7 even with an
    // error status. If the call throws, this line is not reached and copy keeps its old value.
    copy = made.value;
    return status;
}

int32_t CHostUQTUtils64Building::SaveMovieWithDependencies(uint64_t movie, const TFSSpec& file)
{
    return mStubs->save(Ref{movie}, file);
}
