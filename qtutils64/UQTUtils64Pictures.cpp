/*
 * Builds picture movies and data references through the library, decodes Base64 into the client's
 * memory and lets a movie draw on data sources that the client implements. Such a source travels
 * as a record of its time scale, two procedure words and its own address; when a bridge is called,
 * it finds the source again from that address and forwards the call inside a callback scope.
 * Several methods come in pairs, the typed form converting its arguments and then calling the raw
 * one. Nothing here keeps a source alive after it is attached.
 */
#include "qtutils64/UQTUtils64Pictures.h"

#include "qt64/CQT64CallbackScope.h"
#include "qt64/QT64ExportBridges.h"

#include "qtutils/movies/UQTUtilsPictureMovies.h"
#include "qtutils/support/UQTUtilsText.h"

#include <CarbonCore/MacMemory.h>

#include <LowArena.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace UQTUtils64 {

namespace {

// The two procedure words every record carries, taken once for the life of the process.
struct BridgeWords {
    uint32_t getProperty;
    uint32_t getData;
};

// Built on the first call and shared from then on; C++ runs the initialiser once even if several
// threads arrive together.
const BridgeWords& Bridges()
{
    static const BridgeWords kWords{ProcToWord(&DataSourceGetPropertyBridge), ProcToWord(&DataSourceGetDataBridge)};
    return kWords;
}

QTDataSourceRecord RecordOf(QT64MoviePropertyDataSourceObject* source)
{
    if (!source)
        return QTDataSourceRecord{0, 0, 0, 0};
    const BridgeWords& bridges = Bridges();
    // The last word, the source's address, is the reference constant that the bridges later turn
    // back into the object.
    return QTDataSourceRecord{uint32_t(source->GetTimeScale()), bridges.getProperty, bridges.getData,
                              LowAddressWord(source)};
}

// Owns a handle for one scope, so that it is disposed of even when a client call throws. Copying
// is disabled because two owners would dispose of the same handle twice; a null handle is accepted
// and left alone.
class CHandleDisposer {
public:
    explicit CHandleDisposer(Handle h) : mHandle(h) {}
    ~CHandleDisposer()
    {
        if (mHandle)
            DisposeHandle(mHandle);
    }
    CHandleDisposer(const CHandleDisposer&) = delete;
    CHandleDisposer& operator=(const CHandleDisposer&) = delete;

private:
    Handle mHandle;
};

}   // namespace

QT64Movie MakeSilentMovieWithImageData(const MxAtomRef& image, QT64ImageDescriptionHandle description, int width,
                                       int height, double frameRate, double duration, int sampleRate, short channels,
                                       int videoTimeScale, bool ignored, bool floatSamples)
{
    return QT64Movie(UQTUtils::MakeSilentMovieWithImageData(AtomBytes(image), AtomCount(image), description.Get(),
                                                            width, height, frameRate, duration, sampleRate, channels,
                                                            videoTimeScale, ignored, floatSamples));
}

QT64Movie MakeSilentMovieWithPicHandle(QT64PicHandle picture, int width, int height, double frameRate, double duration,
                                       int sampleRate, short channels, int videoTimeScale, bool ignored,
                                       bool floatSamples)
{
    return QT64Movie(UQTUtils::MakeSilentMovieWithPicHandle(reinterpret_cast<PicHandle>(picture.Get()), width, height,
                                                            frameRate, duration, sampleRate, channels, videoTimeScale,
                                                            ignored, floatSamples));
}

QT64Movie BuildMovieFromAudioMovieAndImageData(QT64Movie audio, const MxAtomRef& image, unsigned kind)
{
    return BuildMovieFromAudioMovieAndImageData(audio, AtomBytes(image), AtomCount(image), kind);
}

QT64Movie BuildMovieFromAudioMovieAndImageData(QT64Movie audio, const void* bytes, int count, unsigned kind)
{
    return QT64Movie(UQTUtils::BuildMovieFromAudioMovieAndImageData(audio.Get(), bytes, count, OSType(kind)));
}

QT64Movie BuildMovieFromAudioMovieAndGraphicsFile(QT64Movie audio, const TFSSpec& file)
{
    return QT64Movie(UQTUtils::BuildMovieFromAudioMovieAndGraphicsFile(audio.Get(), file));
}

QT64Handle CreateHandleDataRef(QT64Handle data, const TCFString& fileName, QT64OSType fileType,
                               const TCFString& mimeType, const MxAtomRef& bytes)
{
    // Both buffers have to last until the raw call returns, since the strings passed to it may lie
    // in them. A Str255 holds a length byte and up to 255 bytes of text.
    Str255 name, mime;
    return CreateHandleDataRef(data.Get(), PascalStringOrNull(fileName, name), fileType,
                               PascalStringOrNull(mimeType, mime), AtomBytes(bytes), AtomCount(bytes));
}

QT64Handle CreateHandleDataRef(Handle data, ConstStringPtr fileName, OSType fileType, ConstStringPtr mimeType,
                               const void* bytes, int count)
{
    return QT64Handle(UQTUtils::CreateHandleDataRef(data, fileName, fileType, mimeType, bytes, count));
}

QT64OSStatus CreateURLDataRef(const TFSSpec& file, QT64Handle& dataRef, QT64OSType& dataRefType)
{
    // Null and zero are the answers if the library writes nothing, as both locals are handed back
    // whatever the status.
    Handle made = nullptr;
    OSType type = 0;
    const OSStatus status = UQTUtils::CreateURLDataRef(file, &made, &type);
    dataRef = QT64Handle(made);
    dataRefType = type;
    return status;
}

QT64OSStatus GetCodecManufacturerAndVersion(QT64Component codec, QT64OSType& manufacturer, int& version)
{
    // The maker starts at 0 and is copied back even on an error. The version is the caller's own
    // variable, so it keeps its value when the library does not write it.
    OSType maker = 0;
    const OSErr err = UQTUtils::GetCodecManufacturerAndVersion(codec.Get(), maker, version);
    manufacturer = maker;
    return StatusOf(err);
}

QT64OSStatus SetMovieDataSourceProperties(QT64Movie movie, QT64MoviePropertyDataSourceObject* video,
                                          QT64MoviePropertyDataSourceObject* audio)
{
    // Two separate statements fix the order of the calls to the client, video before audio; within
    // one argument list C++ would leave that order open.
    const QTDataSourceRecord videoRecord = RecordOf(video);
    const QTDataSourceRecord audioRecord = RecordOf(audio);
    return SetMovieDataSourceProperties(movie, &videoRecord, &audioRecord);
}

QT64OSStatus SetMovieDataSourceProperties(QT64Movie movie, const QTDataSourceRecord* video,
                                          const QTDataSourceRecord* audio)
{
    return StatusOf(UQTUtils::SetMovieDataSourceProperties(movie.Get(), video, audio));
}

int B64Decode(const CRawPointerArg& text, int length, const CRawPointerArg& destination)
{
    if (text.IsNull() || destination.IsNull())
        return 0;
    // A negative length counts as 0, and for 0 the text is not resolved at all.
    const int n = std::max(length, 0);
    const char* in = n > 0 ? static_cast<const char*>(text.Resolve(uint64_t(n))) : "";
    // Decoded here first, so that only the bytes it gives (and the NUL) are resolved in the client's memory.
    std::vector<uint8_t> out(size_t(n) / 4 * 3 + 3);
    // The buffer has 3 bytes for each full group of 4 characters and 3 more for a partial group
    // and the NUL: 11 characters give 2 * 3 + 3 = 9, enough for 8 decoded bytes and the
    // terminator.
    const int written = UQTUtils::B64Decode(in, n, out.data());
    void* to = destination.Resolve(uint64_t(written) + 1);
    // The one byte more is the NUL. The vector starts out zeroed, so it is there even if the
    // decoder adds none.
    std::memcpy(to, out.data(), size_t(written) + 1);
    return written;
}

OSErr DataSourceGetPropertyBridge(SRefCon refcon, SInt32 trackID, OSType propertyType, void* value)
{
    // Looked up before the scope is entered, so a source that is gone is answered without opening
    // one.
    QT64MoviePropertyDataSourceObject* source = QT64DataSourceFromRefcon(refcon);
    if (!source)
        return paramErr;
    return CQT64CallbackScope::Run([&]() -> short {
        Handle h = NewHandle(0);
        CHandleDisposer disposer(h);
        // No handle could be made: the client gets reference 0 and nothing comes back.
        const short status = source->GetProperty(trackID, propertyType, h ? QT64Handle(h) : QT64Handle());
        const int size = UQTUtils::GetComponentPropertyDataSize(propertyType);
        if (h && value && size > 0) {
            // The handle's size is read after the client's call, which may have resized it. The
            // smaller size wins: for a 4-byte property a 10-byte handle gives 4 bytes and a 2-byte
            // handle 2, the rest of the value staying as it was. The status is not consulted, so
            // bytes are copied even with an error.
            const Size n = std::min<Size>(GetHandleSize(h), size);
            if (n > 0)
                std::memcpy(value, *h, size_t(n));
        }
        return status;
    });
}

OSErr DataSourceGetDataBridge(SRefCon refcon, MovieExportGetDataParams* params)
{
    QT64MoviePropertyDataSourceObject* source = QT64DataSourceFromRefcon(refcon);
    if (!source || !params)
        return paramErr;
    return CQT64CallbackScope::Run([&]() -> short {
        // The client works on a widened copy, so its changes reach QuickTime through the narrowing
        // after the call. That step runs for an error status too, but an exception from the client
        // skips it and leaves the caller's record as it was.
        QT64MovieExportGetDataParams64 wide = QT64WidenGetDataParams(*params);
        const short status = source->GetData(wide);
        QT64NarrowGetDataParams(wide, *params);
        return status;
    });
}

}   // namespace UQTUtils64
