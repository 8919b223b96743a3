/*
 * Turns an exporter's C callbacks into calls on a client's proxy object. Each procedure first
 * looks its reference constant up among the live proxies and answers paramErr when none matches,
 * then makes the client call inside CQT64CallbackScope::Run and returns the status that yields.
 * The get-data path widens the native record, lets the proxy change it and narrows it back; the
 * property path carries the value in a temporary handle. The procedures' addresses sit in three
 * atomic slots that are null until QT64InstallExportProcedures runs, so that has to happen before
 * an exporter is set up with them.
 */
#include "qt64/QT64ExportBridges.h"

#include "qt64/CQT64CallbackScope.h"

#include "qtutils/support/UQTUtilsComponents.h"

#include <CarbonCore/MacMemory.h>

#include <LowArena.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

using Params64 = QT64MovieExportGetDataParams64;

// The slots are stored with release and loaded with acquire, so a thread that sees a procedure
// also sees what the installing thread wrote before it.
std::atomic<MovieExportGetPropertyProcPtr> sGetProperty{nullptr};
std::atomic<MovieExportGetDataProcPtr> sGetData{nullptr};
std::atomic<MovieProgressProcPtr> sProgress{nullptr};

uint32_t WordOf(const void* p) { return LowAddressWord(p); }

}   // namespace

QT64MovieExportGetDataParams64 QT64WidenGetDataParams(const MovieExportGetDataParams& p)
{
    Params64 w;
    // 56 is the byte length of the fourteen 32-bit words (14 * 4); the pointer kept in w.data is
    // not counted.
    w.words[Params64::kRecordSize] = 56;
    w.words[Params64::kTrackID] = uint32_t(p.trackID);
    w.words[Params64::kSourceTimeScale] = uint32_t(p.sourceTimeScale);
    w.words[Params64::kRequestedTime] = uint32_t(p.requestedTime);
    w.words[Params64::kActualTime] = uint32_t(p.actualTime);
    // This word is only a 32-bit image of the pointer. The full address travels in w.data, and
    // narrowing reads it from there.
    w.words[Params64::kDataPointerWord] = WordOf(p.dataPtr);
    w.words[Params64::kDataSize] = uint32_t(p.dataSize);
    w.words[Params64::kDescription] = WordOf(p.desc);
    w.words[Params64::kDescriptionType] = p.descType;
    w.words[Params64::kDescriptionSeed] = uint32_t(p.descSeed);
    w.words[Params64::kRequestedSampleCount] = uint32_t(p.requestedSampleCount);
    w.words[Params64::kActualSampleCount] = uint32_t(p.actualSampleCount);
    w.words[Params64::kDurationPerSample] = uint32_t(p.durationPerSample);
    w.words[Params64::kSampleFlags] = uint32_t(p.sampleFlags);
    w.data = p.dataPtr;
    return w;
}

void QT64NarrowGetDataParams(const QT64MovieExportGetDataParams64& w, MovieExportGetDataParams& p)
{
    // Signed fields survive the trip through unsigned words: a track ID of -1 travels as
    // 0xFFFFFFFF and is cast back to -1.
    p.trackID = SInt32(w.words[Params64::kTrackID]);
    p.sourceTimeScale = TimeScale(w.words[Params64::kSourceTimeScale]);
    p.requestedTime = TimeValue(w.words[Params64::kRequestedTime]);
    p.actualTime = TimeValue(w.words[Params64::kActualTime]);
    p.dataPtr = static_cast<Ptr>(w.data);
    p.dataSize = SInt32(w.words[Params64::kDataSize]);
    // A handle the client names only by its word; the exporter checks it before use.
    p.desc = reinterpret_cast<SampleDescriptionHandle>(uintptr_t(w.words[Params64::kDescription]));
    p.descType = w.words[Params64::kDescriptionType];
    p.descSeed = SInt32(w.words[Params64::kDescriptionSeed]);
    p.requestedSampleCount = SInt32(w.words[Params64::kRequestedSampleCount]);
    p.actualSampleCount = SInt32(w.words[Params64::kActualSampleCount]);
    p.durationPerSample = TimeValue(w.words[Params64::kDurationPerSample]);
    p.sampleFlags = SInt32(w.words[Params64::kSampleFlags]);
}

// Looks the address up before any use, so a constant that names no live proxy of this class gives
// null instead of being dereferenced.
QT64MoviePropertyDataSourceObject* QT64DataSourceFromRefcon(SRefCon refcon)
{
    return QT64FindLiveProxy<QT64MoviePropertyDataSourceObject>(refcon);
}

OSErr QT64MovieExportGetPropertyProc(SRefCon refcon, SInt32 trackID, OSType propertyType, void* value)
{
    QT64MoviePropertyDataSourceObject* source = QT64DataSourceFromRefcon(refcon);
    if (!source)
        return paramErr;
    return CQT64CallbackScope::Run([&]() -> short {
        // The value's size is the property's; the client never writes past it.
        const int size = UQTUtils::GetComponentPropertyDataSize(propertyType);
        // A property whose size is reported as 0 or less gets an empty handle, and no bytes are
        // copied in either direction.
        const Size inHandle = size > 0 ? size : 0;
        Handle h = NewHandleClear(inHandle);
        // The handle starts with the exporter's present value, so a client that leaves it alone
        // hands the same bytes back.
        if (h && inHandle > 0 && value)
            std::memcpy(*h, value, size_t(inHandle));
        // Frees the handle on every way out of the lambda, including an exception thrown by the
        // client call.
        struct Disposer {
            Handle h;
            ~Disposer()
            {
                if (h)
                    DisposeHandle(h);
            }
        } disposer{h};
        // No handle could be made: the client gets reference 0 and nothing comes back.
        const short status = source->GetProperty(trackID, propertyType, h ? QT64Handle(h) : QT64Handle());
        // The client may have resized the handle, so its size is read again and the smaller count
        // wins. For a 4-byte property, a handle grown to 16 bytes gives back 4, and one shrunk to
        // 2 replaces only the first 2. The copy is made whatever the status says.
        if (h && inHandle > 0 && value) {
            const Size got = GetHandleSize(h);
            const Size n = std::min(got, inHandle);
            if (n > 0)
                std::memcpy(value, *h, size_t(n));
        }
        return status;
    });
}

OSErr QT64MovieExportGetDataProc(SRefCon refcon, MovieExportGetDataParams* params)
{
    QT64MoviePropertyDataSourceObject* source = QT64DataSourceFromRefcon(refcon);
    if (!source || !params)
        return paramErr;
    return CQT64CallbackScope::Run([&]() -> short {
        // The proxy works on a copy: if the call throws, narrowing is skipped and the exporter's
        // record stays as it was. An error status that is merely returned does not skip it.
        Params64 wide = QT64WidenGetDataParams(*params);
        const short status = source->GetData(wide);
        QT64NarrowGetDataParams(wide, *params);
        return status;
    });
}

OSErr QT64MovieProgressProc(Movie movie, SInt16 message, SInt16 operation, Fixed percentDone, SRefCon refcon)
{
    auto* progress = QT64FindLiveProxy<QT64MoviePropertyProgressObject>(refcon);
    if (!progress)
        return paramErr;
    // percentDone goes on unchanged as a 16.16 fixed-point number, so 0x00008000 means one half.
    return CQT64CallbackScope::Run(
        [&]() -> short { return progress->Progress(QT64Movie(movie), message, operation, percentDone); });
}

bool QT64InstallExportProcedures()
{
    // The slots are filled one after another, not as a set, so a concurrent reader may find the
    // first one set and the last still null. Running this again stores the same addresses.
    sGetProperty.store(&QT64MovieExportGetPropertyProc, std::memory_order_release);
    sGetData.store(&QT64MovieExportGetDataProc, std::memory_order_release);
    sProgress.store(&QT64MovieProgressProc, std::memory_order_release);
    return true;
}

MovieExportGetPropertyProcPtr QT64GetPropertyProcedure() { return sGetProperty.load(std::memory_order_acquire); }
MovieExportGetDataProcPtr QT64GetDataProcedure() { return sGetData.load(std::memory_order_acquire); }
MovieProgressProcPtr QT64ProgressProcedure() { return sProgress.load(std::memory_order_acquire); }
