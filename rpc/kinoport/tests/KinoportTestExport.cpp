// Remote methods of the test build of Kinoport only: a recording exporter and a codec with known
// settings to export to, and direct calls of the movie interface's bridge procedures, so that the test
// parent can see what an exporter is handed and what the bridges make of the client's answers.

#include "qt64/CQT64CallbackScope.h"
#include "qt64/QT64ExportBridges.h"
#include "qt64/QT64Types.h"

#include "sharedpool/CRawPointerArg.h"

#include "rpc/MxMethod.h"

#include "foundation/LException.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTimeTesting/TFakeComponent.h>
#include <QuickTimeTesting/TRecordingExporter.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Never destroyed: the Component Manager outlives no static here.
TRecordingExporter* sRecorder = nullptr;
TFakeComponent* sCodec = nullptr;

/// The settings the test codec gives.
const char kCodecSettings[] = "kinoport test codec settings";

/// Registers the recording exporter 'spit'/'tstx'/'test' (once).
QT64Component RegisterRecordingExporter()
{
    static std::once_flag once;
    std::call_once(once, [] { sRecorder = new TRecordingExporter(); });
    return QT64Component(sRecorder->Component());
}

/// The recording exporter's calls, one line each: the selector, then each argument in decimal; the
/// movie interface's procedures appear as "getProperty", "getData" and "progress".
std::string RecordedExportCalls()
{
    if (!sRecorder)
        return "";
    std::string out;
    for (const RecordedExportCall& call : sRecorder->Calls()) {
        out += std::to_string(call.selector);
        for (const intptr_t a : call.arguments) {
            const void* p = reinterpret_cast<const void*>(a);
            if (p && p == reinterpret_cast<const void*>(QT64GetPropertyProcedure()))
                out += " getProperty";
            else if (p && p == reinterpret_cast<const void*>(QT64GetDataProcedure()))
                out += " getData";
            else if (p && p == reinterpret_cast<const void*>(QT64ProgressProcedure()))
                out += " progress";
            else
                out += " " + std::to_string(int64_t(a));
        }
        out += "\n";
    }
    return out;
}

ComponentResult CodecGetSettings(ComponentParameters* cp, Handle)
{
    Handle h = reinterpret_cast<Handle>(ComponentParameter(cp, 0));
    if (!h || !IsHandleValid(h))
        return nilHandleErr;
    SetHandleSize(h, sizeof kCodecSettings - 1);
    if (const OSErr err = MemError())
        return err;
    std::memcpy(*h, kCodecSettings, sizeof kCodecSettings - 1);
    return noErr;
}

/// Registers the codec 'imco'/'kSet'/'kino' whose settings are kCodecSettings (once).
QT64Component RegisterTestCodec()
{
    static std::once_flag once;
    std::call_once(once, [] {
        sCodec = new TFakeComponent({{FourCC("imco"), FourCC("kSet"), FourCC("kino"), 0, 0},
                                     "Kinoport settings test",
                                     {{kImageCodecGetSettingsSelect, 0, CodecGetSettings}},
                                     badComponentSelector,
                                     {}},
                                    "Gives known settings");
    });
    return QT64Component(sCodec->Component());
}

SRefCon RefconOf(unsigned long long word) { return reinterpret_cast<SRefCon>(uintptr_t(word)); }

/// The get-property bridge on a buffer of the value's bytes (the whole element is the caller's buffer).
int CallGetPropertyBridge(unsigned long long refcon, int trackID, QT64OSType property, MxAtom& value)
{
    return QT64MovieExportGetPropertyProc(RefconOf(refcon), trackID, property, value.Payload());
}

/// The get-data bridge on a native record (72 bytes) or none, inside a callback scope as an export runs
/// it; checksum: FNV-1a of the data size's bytes at the data pointer that came back (0 for none); kept:
/// "code text" of the exception the scope kept, or "".
int CallGetDataBridge(unsigned long long refcon, bool withRecord, MxAtom& record, unsigned long long& checksum,
                      std::string& kept)
{
    MovieExportGetDataParams params{};
    if (withRecord && record.Length() == sizeof params)
        std::memcpy(&params, record.Payload(), sizeof params);
    int status = 0;
    kept.clear();
    {
        CQT64CallbackScope scope;
        status = QT64MovieExportGetDataProc(RefconOf(refcon), withRecord ? &params : nullptr);
        try {
            scope.RethrowKept();
        } catch (const LException& e) {
            kept = std::to_string(e.GetCode()) + " " + e.what();
        }
    }
    checksum = 0;
    if (withRecord) {
        if (params.dataPtr && params.dataSize > 0) {
            uint64_t hash = 0xCBF29CE484222325ull;
            for (SInt32 i = 0; i < params.dataSize; ++i)
                hash = (hash ^ uint8_t(params.dataPtr[i])) * 0x100000001B3ull;
            checksum = hash;
        }
        record = MxAtom(MxElement(FourCC("qRwd"), sizeof params, &params));
    }
    return status;
}

int CallProgressBridge(unsigned long long refcon, short message, short operation, int percent)
{
    return QT64MovieProgressProc(nullptr, message, operation, percent, RefconOf(refcon));
}

// Frames given to an in-process export: distinct frames of the size, used in turn.
struct InProcessFrames {
    const uint8_t* bytes;
    int distinct, frames, width, height;
    SInt32 FrameBytes() const { return SInt32(width) * height * 2; }
};

OSErr InProcessProperty(SRefCon refcon, SInt32, OSType type, void* value)
{
    const auto* f = static_cast<const InProcessFrames*>(refcon);
    if (type == FourCC("dura")) {
        TimeRecord t{};
        t.value = f->frames;
        t.scale = 25;
        std::memcpy(value, &t, sizeof t);
        return noErr;
    }
    if (type == FourCC("wdth") || type == FourCC("hegt")) {
        const Fixed v = Fixed(type == FourCC("wdth") ? f->width : f->height) << 16;
        std::memcpy(value, &v, 4);
        return noErr;
    }
    return paramErr;
}

OSErr InProcessData(SRefCon refcon, MovieExportGetDataParams* p)
{
    const auto* f = static_cast<const InProcessFrames*>(refcon);
    const TimeValue at = p->requestedTime;
    p->dataSize = at < f->frames ? f->FrameBytes() : 0;
    p->actualTime = at;
    p->dataPtr = reinterpret_cast<Ptr>(const_cast<uint8_t*>(f->bytes) + size_t(at % f->distinct) * f->FrameBytes());
    p->descType = FourCC("2vuy");
    p->actualSampleCount = 1;
    p->durationPerSample = 1;
    return noErr;
}

/// The same export as a client's data source makes, from procedures of this process over the bytes at
/// the pointer (distinct '2vuy' frames of the size, used in turn): the QuickTime movie exporter's result.
int ExportFramesInProcess(const CRawPointerArg& bytes, int distinct, int frames, int width, int height,
                          QT64Handle dataRef, QT64OSType type)
{
    if (distinct <= 0 || frames <= 0 || width <= 0 || height <= 0 || width > 8192 || height > 8192)
        return paramErr;
    InProcessFrames f{nullptr, distinct, frames, width, height};
    f.bytes = static_cast<const uint8_t*>(bytes.Resolve(uint64_t(distinct) * uint64_t(f.FrameBytes())));
    if (!f.bytes)
        return paramErr;
    ComponentInstance exporter = OpenDefaultComponent(FourCC("spit"), FourCC("MooV"));
    if (!exporter)
        return -1;
    SInt32 track = 0;
    ComponentResult result =
        MovieExportAddDataSource(exporter, FourCC("vide"), 25, &track, InProcessProperty, InProcessData, &f);
    if (!result)
        result = MovieExportFromProceduresToDataRef(exporter, dataRef, type);
    (void)CloseComponent(exporter);
    return int(result);
}

const MxMethodRow kRows[] = {
    MxServe<&RegisterRecordingExporter>(kMxStatic, "KinoportTest::RegisterRecordingExporter", {"QT64Component"}),
    MxServe<&RecordedExportCalls>(kMxStatic, "KinoportTest::RecordedExportCalls", {"std::string"}),
    MxServe<&RegisterTestCodec>(kMxStatic, "KinoportTest::RegisterTestCodec", {"QT64Component"}),
    MxServe<&CallGetPropertyBridge>(kMxStatic, "KinoportTest::CallGetPropertyBridge",
                                    {"int", "unsigned long long", "int", "QT64OSType", "MxAtom &"}),
    MxServe<&CallGetDataBridge>(
        kMxStatic, "KinoportTest::CallGetDataBridge",
        {"int", "unsigned long long", "bool", "MxAtom &", "unsigned long long &", "std::string &"}),
    MxServe<&CallProgressBridge>(kMxStatic, "KinoportTest::CallProgressBridge",
                                 {"int", "unsigned long long", "short", "short", "int"}),
    MxServe<&ExportFramesInProcess>(kMxStatic, "KinoportTest::ExportFramesInProcess",
                                    {"int", "void *", "int", "int", "int", "int", "QT64Handle", "QT64OSType"}),
};
const bool kRegistered = MxRegisterMethods(kRows);

}   // namespace
