/*
 * Forwards requests that alter movie files, or a movie atom in memory, to a child process and
 * returns the resulting status. Most methods name their target by file, while the atom variants
 * wrap an MxElement in MxAtom. The constructor creates the stubs and binds them together in one
 * loop, which must run before any method is called.
 */
#include "rpc/host/CHostUQTUtils64Rewriting.h"

#include "rpc/MxFSSpecMarshal.h"

// Strings list the result type and then the parameters. MxAtom appears under two different pointer
// types, "unsigned char *" and "const QT64AtomHeader *", so those strings carry information that
// the C++ signature lacks.
struct CHostUQTUtils64Rewriting::Stubs {
    MxStub<int32_t(MxAtom, double)> displayRatioInAtom{
        kMxStatic, "UQTUtils64::ApplyQTDisplayAspectRatioToMovieAtom", {"QT64OSStatus", "unsigned char *", "double"}};
    MxStub<int32_t(const TFSSpec&, double)> displayRatio{
        kMxStatic, "UQTUtils64::ApplyQTDisplayAspectRatio", {"QT64OSStatus", "const TFSSpec &", "double"}};
    MxStub<int32_t(const TFSSpec&)> avcProfile{
        kMxStatic, "UQTUtils64::PatchAVCProfile", {"QT64OSStatus", "const TFSSpec &"}};
    MxStub<int32_t(const TFSSpec&, double)> pixelAspect{
        kMxStatic, "UQTUtils64::ApplyAVCPixelAspectRatio", {"QT64OSStatus", "const TFSSpec &", "double"}};
    MxStub<int32_t(const TFSSpec&, int, int)> cleanAperture{
        kMxStatic, "UQTUtils64::ApplyCleanAperture", {"QT64OSStatus", "const TFSSpec &", "int", "int"}};
    MxStub<int32_t(const TFSSpec&, MxAtom)> addMetaData{
        kMxStatic, "UQTUtils64::AddMetaData", {"QT64OSStatus", "const TFSSpec &", "const QT64AtomHeader *"}};
    MxStub<int32_t(const TFSSpec&, const TFSSpec&)> carryMetaData{
        kMxStatic, "UQTUtils64::GetAndAddMetaDataIfAny", {"QT64OSStatus", "const TFSSpec &", "const TFSSpec &"}};
    MxStub<int32_t(const TFSSpec&)> convertM4A{
        kMxStatic, "UQTUtils64::ConvertFileToM4A", {"QT64OSStatus", "const TFSSpec &"}};

    void Bind(MxModule* child)
    {
        // The stubs have different template types and cannot share an array themselves, so the
        // loop goes through the MxMethodBinding inside each. It takes addresses so that SetModule
        // acts on the stubs' own bindings and not on copies. A new stub must be added to this
        // list.
        for (MxMethodBinding* b :
             {&displayRatioInAtom.Binding(), &displayRatio.Binding(), &avcProfile.Binding(), &pixelAspect.Binding(),
              &cleanAperture.Binding(), &addMetaData.Binding(), &carryMetaData.Binding(), &convertM4A.Binding()})
            b->SetModule(child);
    }
};

CHostUQTUtils64Rewriting::CHostUQTUtils64Rewriting(MxModule* child) : mStubs(std::make_unique<Stubs>())
{
    mStubs->Bind(child);
}

// Defaulted here, where Stubs is complete and unique_ptr can delete it.
CHostUQTUtils64Rewriting::~CHostUQTUtils64Rewriting() = default;

int32_t CHostUQTUtils64Rewriting::ApplyQTDisplayAspectRatioToMovieAtom(const MxElement& movieAtom, double ratio)
{
    return mStubs->displayRatioInAtom(MxAtom(movieAtom), ratio);
}

int32_t CHostUQTUtils64Rewriting::ApplyQTDisplayAspectRatio(const TFSSpec& file, double ratio)
{
    return mStubs->displayRatio(file, ratio);
}

int32_t CHostUQTUtils64Rewriting::PatchAVCProfile(const TFSSpec& file) { return mStubs->avcProfile(file); }

int32_t CHostUQTUtils64Rewriting::ApplyAVCPixelAspectRatio(const TFSSpec& file, double pixelAspect)
{
    return mStubs->pixelAspect(file, pixelAspect);
}

int32_t CHostUQTUtils64Rewriting::ApplyCleanAperture(const TFSSpec& file, int cleanWidth, int cleanHeight)
{
    // Width precedes height; both are ints, so the order is not checked by the compiler.
    return mStubs->cleanAperture(file, cleanWidth, cleanHeight);
}

int32_t CHostUQTUtils64Rewriting::AddMetaData(const TFSSpec& file, const MxElement& meta)
{
    return mStubs->addMetaData(file, MxAtom(meta));
}

int32_t CHostUQTUtils64Rewriting::GetAndAddMetaDataIfAny(const TFSSpec& source, const TFSSpec& destination)
{
    // Source first, destination second. Both have the same type, so a swap would compile and
    // reverse the direction of the copy.
    return mStubs->carryMetaData(source, destination);
}

int32_t CHostUQTUtils64Rewriting::ConvertFileToM4A(const TFSSpec& file) { return mStubs->convertM4A(file); }
