/*
 * Forwards calls that build movies from pictures and audio, create data references, query codecs
 * and decode base64 text to a child process. Three kinds of handle cross here: object references
 * as Ref, data-source proxies as Proxy, and raw memory or element data as MxAtom. Public methods
 * take plain integers or an MxElement and convert them just before calling the stub. Returned Refs
 * are unwrapped to 64-bit numbers, which can be fed into later calls, as when a silent movie
 * becomes the audio input of a BuildMovie method.
 */
#include "rpc/host/CHostUQTUtils64Pictures.h"

#include "rpc/host/CHostQT64Callbacks.h"

#include "rpc/MxMethod.h"

namespace {
using Ref = CHostQT64Ref;
using Proxy = CHostQT64ProxyRef;
}   // namespace

// A type list holds the result followed by the parameters; withImageData has eleven parameters and
// so twelve strings. Several neighbours share a C++ type, so a shifted string or argument may go
// unnoticed by the compiler.
struct CHostUQTUtils64Pictures::Stubs {
    MxStub<Ref(MxAtom, Ref, int, int, double, double, int, short, int, bool, bool)> withImageData{
        kMxStatic,
        "UQTUtils64::MakeSilentMovieWithImageData",
        {"QT64Movie", "const MxAtomRef &", "QT64ImageDescriptionHandle", "int", "int", "double", "double", "int",
         "short", "int", "bool", "bool"}};
    // Same tail of parameters as withImageData, but a single picture handle replaces the image
    // element and its description. Change the shared part in both places.
    MxStub<Ref(Ref, int, int, double, double, int, short, int, bool, bool)> withPicHandle{
        kMxStatic,
        "UQTUtils64::MakeSilentMovieWithPicHandle",
        {"QT64Movie", "QT64PicHandle", "int", "int", "double", "double", "int", "short", "int", "bool", "bool"}};
    MxStub<Ref(Ref, MxAtom, unsigned)> audioAndImage{kMxStatic,
                                                     "UQTUtils64::BuildMovieFromAudioMovieAndImageData",
                                                     {"QT64Movie", "QT64Movie", "const MxAtomRef &", "unsigned"}};
    MxStub<Ref(Ref, TFSSpec)> audioAndFile{kMxStatic,
                                           "UQTUtils64::BuildMovieFromAudioMovieAndGraphicsFile",
                                           {"QT64Movie", "QT64Movie", "const TFSSpec &"}};
    // One MxAtom can stand for different declared types: here it is "const MxAtomRef &", while
    // b64Decode uses it for character pointers. The string, not the C++ type, says which is meant.
    MxStub<Ref(Ref, TCFString, uint32_t, TCFString, MxAtom)> handleRef{
        kMxStatic,
        "UQTUtils64::CreateHandleDataRef",
        {"QT64Handle", "QT64Handle", "const TCFString &", "QT64OSType", "const TCFString &", "const MxAtomRef &"}};
    MxStub<int32_t(TFSSpec, Ref&, uint32_t&)> urlRef{
        kMxStatic, "UQTUtils64::CreateURLDataRef", {"QT64OSStatus", "const TFSSpec &", "QT64Handle &", "QT64OSType &"}};
    MxStub<int32_t(Ref, uint32_t&, int&)> codecMaker{kMxStatic,
                                                     "UQTUtils64::GetCodecManufacturerAndVersion",
                                                     {"QT64OSStatus", "QT64Component", "QT64OSType &", "int &"}};
    // Video comes first and audio second. Both are Proxy, so swapping them would compile.
    MxStub<int32_t(Ref, Proxy, Proxy)> dataSources{
        kMxStatic,
        "UQTUtils64::SetMovieDataSourceProperties",
        {"QT64OSStatus", "QT64Movie", "QT64MoviePropertyDataSourceObject *", "QT64MoviePropertyDataSourceObject *"}};
    // Both buffers are passed as elements by value and the int is the sole direct result, so no
    // decoded bytes are copied back through this signature.
    MxStub<int(MxAtom, int, MxAtom)> b64Decode{
        kMxStatic, "UQTUtils64::B64Decode", {"int", "const char *", "int", "unsigned char *"}};

    // Every stub in the struct is listed; a new one has to be added by hand to be given the
    // module.
    void Bind(MxModule* child)
    {
        withImageData.SetModule(child);
        withPicHandle.SetModule(child);
        audioAndImage.SetModule(child);
        audioAndFile.SetModule(child);
        handleRef.SetModule(child);
        urlRef.SetModule(child);
        codecMaker.SetModule(child);
        dataSources.SetModule(child);
        b64Decode.SetModule(child);
    }
};

CHostUQTUtils64Pictures::CHostUQTUtils64Pictures(MxModule* child) : mStubs(std::make_unique<Stubs>())
{
    mStubs->Bind(child);
}

// Has to be defined after Stubs, because deleting through unique_ptr needs the complete type.
CHostUQTUtils64Pictures::~CHostUQTUtils64Pictures() = default;

uint64_t CHostUQTUtils64Pictures::MakeSilentMovieWithImageData(const MxElement& image, uint64_t description, int width,
                                                               int height, double frameRate, double duration,
                                                               int sampleRate, short channels, int videoTimeScale,
                                                               bool ignored, bool floatSamples)
{
    // The eleven arguments follow the stub's signature one for one. Width and height are adjacent
    // ints, frameRate and duration adjacent doubles, and ignored and floatSamples adjacent bools,
    // so a swap within a pair would compile and send the wrong values.
    return mStubs
        ->withImageData(MxAtom(image), Ref{description}, width, height, frameRate, duration, sampleRate, channels,
                        videoTimeScale, ignored, floatSamples)
        .value;
}

uint64_t CHostUQTUtils64Pictures::MakeSilentMovieWithPicHandle(uint64_t picture, int width, int height,
                                                               double frameRate, double duration, int sampleRate,
                                                               short channels, int videoTimeScale, bool ignored,
                                                               bool floatSamples)
{
    return mStubs
        ->withPicHandle(Ref{picture}, width, height, frameRate, duration, sampleRate, channels, videoTimeScale, ignored,
                        floatSamples)
        .value;
}

uint64_t CHostUQTUtils64Pictures::BuildMovieFromAudioMovieAndImageData(uint64_t audio, const MxElement& image,
                                                                       unsigned kind)
{
    // The audio movie goes before the image, and kind is forwarded without being checked against
    // the image data.
    return mStubs->audioAndImage(Ref{audio}, MxAtom(image), kind).value;
}

uint64_t CHostUQTUtils64Pictures::BuildMovieFromAudioMovieAndGraphicsFile(uint64_t audio, const TFSSpec& file)
{
    return mStubs->audioAndFile(Ref{audio}, file).value;
}

uint64_t CHostUQTUtils64Pictures::CreateHandleDataRef(uint64_t data, const TCFString& fileName, uint32_t fileType,
                                                      const TCFString& mimeType, const MxElement& bytes)
{
    return mStubs->handleRef(Ref{data}, fileName, fileType, mimeType, MxAtom(bytes)).value;
}

int32_t CHostUQTUtils64Pictures::CreateURLDataRef(const TFSSpec& file, uint64_t& dataRef, uint32_t& dataRefType)
{
    // The stub wants a Ref&, so the caller's number is moved into a local, seeded with its current
    // value. dataRefType already has the right type and is passed directly.
    Ref made{dataRef};
    const int32_t status = mStubs->urlRef(file, made, dataRefType);
    // Done for failing statuses as well, so the status decides whether dataRef may be used. An
    // exception skips this line and leaves dataRef as it was.
    dataRef = made.value;
    return status;
}

int32_t CHostUQTUtils64Pictures::GetCodecManufacturerAndVersion(uint64_t codec, uint32_t& manufacturer, int& version)
{
    return mStubs->codecMaker(Ref{codec}, manufacturer, version);
}

int32_t CHostUQTUtils64Pictures::SetMovieDataSourceProperties(uint64_t movie, uint64_t videoProxy, uint64_t audioProxy)
{
    // Proxies are wrapped in their own type and not in Ref, which lets the compiler reject a Ref
    // passed in their place if the two types do not convert.
    return mStubs->dataSources(Ref{movie}, Proxy{videoProxy}, Proxy{audioProxy});
}

int CHostUQTUtils64Pictures::B64Decode(const MxElement& text, int length, const MxElement& destination)
{
    // The length is sent separately and is not compared with either element here. The caller must
    // supply a length that fits the text and a destination with room for the decoded bytes.
    return mStubs->b64Decode(MxAtom(text), length, MxAtom(destination));
}
