// The built-in media handlers: one named 'mhlr' component per media type and a generic one. An
// instance knows its media once GetMediaHandler has opened it; opened by subtype alone it still
// answers for its type.

#include "private/BuiltInComponents.h"
#include "private/BuiltIns.h"
#include "private/MovieModel.h"
#include "private/MoviesErrors.h"

#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// CanDo leaves this selector out although Dispatch answers it. GetMediaHandler sends it once,
// right after opening an instance.
constexpr SInt16 kMediaSetOwnerSelect = 0x7F01;   // ours: GetMediaHandler tells the instance its media

// One per open instance: Open allocates it, Close deletes it. The media stays null until
// kMediaSetOwnerSelect arrives; only the time code selectors need it, the others work from the
// type or the stored graphics settings.
struct MHState {
    OSType type = 0;
    Media media = nullptr;
    SInt32 graphicsMode = 0;
    RGBColor opColor{};
};

// The index counts the call's own parameters from 0, and T has to be the type the caller passed in
// that slot.
template <class T>
T Arg(ComponentParameters* cp, int i)
{
    return ComponentSlots::FromSlot<T>(ComponentParameter(cp, i));
}

// The sample of a time-code media at t: its counter bytes, start and the description's definition. The
// clock runs before the media too: a time before the first sample counts back from it.
OSErr TimeCodeSample(MHState* s, TimeValue64 t, size_t counterBytes, UInt64* counter, TimeValue64* start,
                     TimeCodeDef* def)
{
    // An instance opened by subtype alone has no media, and a media LookUpMedia does not find is
    // refused the same way.
    if (!s->media || !LookUpMedia(s->media))
        return invalidMedia;
    // Eight bytes hold the larger of the two counters, that of 'tc64'; 'tmcd' asks for four.
    UInt8 bytes[8] = {};
    ByteCount size = 0;
    Handle desc = NewHandle(0);
    // A negative t reads the sample at 0. The callers keep the unclamped t for FramesSince, which
    // is what makes the count run backwards from there.
    const OSErr err = GetMediaSample2(s->media, bytes, sizeof(bytes), &size, std::max<TimeValue64>(t, 0), start,
                                      nullptr, nullptr, desc, nullptr, 1, nullptr, nullptr);
    // The description must reach as far as srcRef, so that the whole definition lies inside the
    // handle before it is copied. A sample shorter than the counter would otherwise pass off
    // untouched zero bytes as digits.
    if (err == noErr && (size < counterBytes || GetHandleSize(desc) < Size(offsetof(TimeCodeDescription, srcRef)))) {
        DisposeHandle(desc);
        return invalidSampleDescription;
    }
    if (err == noErr) {
        std::memcpy(def, *desc + offsetof(TimeCodeDescription, timeCodeDef), sizeof(TimeCodeDef));
        *counter = 0;
        // The counter is big-endian: bytes 00 00 01 2C give 300.
        for (size_t i = 0; i < counterBytes; ++i)
            *counter = (*counter << 8) | bytes[i];
    }
    DisposeHandle(desc);
    return err;
}

SInt64 FramesSince(const MHState* s, const TimeCodeDef& def, TimeValue64 t, TimeValue64 start)
{
    // Media units to the definition's scale, then whole frames.
    const MediaRecord* md = LookUpMedia(s->media);
    // Two of these are factors of the divisor below. With an unusable scale the distance is 0, so
    // the caller reports the sample's own counter.
    if (!md || def.frameDuration <= 0 || def.fTimeScale <= 0 || md->timeScale <= 0)
        return 0;
    // Whole frames rounded down, also before the sample's start.
    const __int128 num = __int128(t - start) * def.fTimeScale, den = __int128(md->timeScale) * def.frameDuration;
    // Division truncates toward zero, so negative distances are rounded by hand. With a media
    // scale of 600 and a definition of 2500/100, den is 60000: 25 units give 62500 / 60000 = 1
    // frame, and -1 unit gives -((2500 + 59999) / 60000) = -1, not 0. The 128-bit products keep a
    // long time multiplied by a scale from overflowing.
    return SInt64(num >= 0 ? num / den : -((-num + den - 1) / den));
}

// Splits the magnitude of the frame number into clock fields; the sign travels in the top bit of
// the minutes.
void FrameToTime(SInt64 frame, const TimeCodeDef& def, TimeCodeRecord* out)
{
    SInt64 f = frame < 0 ? -frame : frame;
    // A definition without a frame count is read as 30, which also keeps the divisions below from
    // dividing by zero.
    const SInt64 n = def.numFrames ? def.numFrames : 30;
    if (def.flags & tcDropFrame) {   // frame numbers 0 and 1 (0-3 at 60) are skipped each minute but every tenth
        // Gives 2 for 30 frames a second (44 / 15) and 4 for 60 (74 / 15).
        const SInt64 drop = (n + 14) / 15;
        const SInt64 perTen = n * 600 - drop * 9, perMinute = n * 60 - drop;
        const SInt64 tens = f / perTen, rest = f % perTen;
        // Puts the skipped numbers back so that plain division works afterwards. At 30, perTen is
        // 17982 and perMinute 1798: frame 1799 stays and shows 0:59 frame 29, frame 1800 becomes
        // 1802 and shows 1:00 frame 2, and frame 17982 becomes 18000, exactly ten minutes.
        f += drop * 9 * tens + (rest >= drop ? drop * ((rest - drop) / perMinute) : 0);
    }
    out->t.frames = UInt8(f % n);
    out->t.seconds = UInt8((f / n) % 60);
    // Minutes stay below 60 and so leave bit 7 free for the sign.
    out->t.minutes = UInt8(((f / n / 60) % 60) | (frame < 0 ? 0x80 : 0));
    // Hour 25 shows as 1 with tc24HourMax and as 25 without it, where only the byte's range wraps
    // it.
    out->t.hours = UInt8((f / n / 3600) % ((def.flags & tc24HourMax) ? 24 : 256));
}

ComponentResult Dispatch(ComponentParameters* cp, MHState* s)
{
    switch (cp->what) {
    case kMediaSetOwnerSelect:
        s->media = Arg<Media>(cp, 0);
        return noErr;
    case kMediaHasCharacteristicSelect: {
        Boolean* has = Arg<Boolean*>(cp, 1);
        if (!has)
            return paramErr;
        *has = MediaTypeHasCharacteristic(s->type, Arg<OSType>(cp, 0));
        return noErr;
    }
    case kMediaGetPublicInfoSelect:
        return paramErr;   // 'orat' is the MPEG handler's; we answer no other info
    case kMediaGetNameSelect: {
        StringPtr name = Arg<StringPtr>(cp, 0);
        SInt32* actual = Arg<SInt32*>(cp, 2);
        if (!name)
            return paramErr;
        // Writes a Pascal string: a length byte, then the characters without a terminator. The
        // caller's buffer must hold one byte more than the text.
        const char* text = MediaTypeName(s->type);
        name[0] = UInt8(std::strlen(text));
        std::memcpy(name + 1, text, name[0]);
        if (actual)
            *actual = 0;   // English
        return noErr;
    }
    case kMediaSetGraphicsModeSelect: {
        s->graphicsMode = Arg<SInt32>(cp, 0);
        // A null colour changes the mode alone and keeps the earlier colour.
        if (const RGBColor* c = Arg<const RGBColor*>(cp, 1))
            s->opColor = *c;
        return noErr;
    }
    case kMediaGetGraphicsModeSelect: {
        if (SInt32* mode = Arg<SInt32*>(cp, 0))
            *mode = s->graphicsMode;
        if (RGBColor* c = Arg<RGBColor*>(cp, 1))
            *c = s->opColor;
        return noErr;
    }
    case kTCGetTimeCodeAtTimeSelect: {
        // The 32-bit call serves 'tmcd' only; 'tc64' has the selector below with 64-bit time and
        // frame number.
        if (s->type != FourCC("tmcd"))
            return badComponentSelector;
        const TimeValue t = Arg<TimeValue>(cp, 0);
        SInt32* frameNum = Arg<SInt32*>(cp, 1);
        TimeCodeDef* defOut = Arg<TimeCodeDef*>(cp, 2);
        TimeCodeRecord* record = Arg<TimeCodeRecord*>(cp, 3);
        UserData* src = Arg<UserData*>(cp, 4);
        UInt64 counter = 0;
        TimeValue64 start = 0;
        TimeCodeDef def{};
        if (const OSErr err = TimeCodeSample(s, t, 4, &counter, &start, &def))
            return err;
        // The stored four bytes are signed: FFFFFFFF means -1, not 4294967295. Going through
        // SInt32 extends that sign before the elapsed frames are added.
        const SInt64 frame = SInt64(SInt32(UInt32(counter))) + FramesSince(s, def, t, start);
        if (frameNum)
            *frameNum = SInt32(frame);
        if (defOut)
            *defOut = def;
        // The record is a union, so the definition's tcCounter flag decides which member is
        // written: the plain number or the clock fields.
        if (record) {
            if (def.flags & tcCounter)
                record->counter = SInt32(frame);
            else
                FrameToTime(frame, def, record);
        }
        if (src)
            *src = nullptr;
        return noErr;
    }
    case kTCGetFrameAndTimeCodeDefAtTimeSelect: {
        if (s->type != FourCC("tc64"))
            return badComponentSelector;
        const TimeValue64 t = Arg<TimeValue64>(cp, 0);
        SInt64* frameNum = Arg<SInt64*>(cp, 1);
        TimeCodeDef* defOut = Arg<TimeCodeDef*>(cp, 2);
        UInt64 counter = 0;
        TimeValue64 start = 0;
        TimeCodeDef def{};
        if (const OSErr err = TimeCodeSample(s, t, 8, &counter, &start, &def))
            return err;
        if (frameNum)
            *frameNum = SInt64(counter) + FramesSince(s, def, t, start);
        if (defOut)
            *defOut = def;
        return noErr;
    }
    default:
        return badComponentSelector;
    }
}

struct BuiltInMediaHandler {
    using State = MHState;
    static MHState* Open(OSType subtype)
    {
        MHState* state = new MHState;
        state->type = subtype;
        return state;
    }
    static void Close(MHState* s) { delete s; }
    // No instance state is passed in, so the answer is the same for every media type; Dispatch
    // still turns the time code selectors down by type.
    static ComponentResult CanDo(ComponentParameters* cp)
    {
        const SInt16 what = Arg<SInt16>(cp, 0);
        return what == kMediaHasCharacteristicSelect || what == kMediaGetNameSelect ||
               what == kMediaSetGraphicsModeSelect || what == kMediaGetGraphicsModeSelect ||
               what == kMediaGetPublicInfoSelect || what == kTCGetTimeCodeAtTimeSelect ||
               what == kTCGetFrameAndTimeCodeDefAtTimeSelect;
    }
    static ComponentResult Dispatch(ComponentParameters* cp, MHState* s) { return ::Dispatch(cp, s); }
};

}   // namespace

OSErr QTRegisterBuiltInMediaHandlers()
{
    static const struct {
        OSType type;
        const char* name;
    } handlers[] = {
        {FourCC("vide"), "Apple Video Media Handler"},        {FourCC("soun"), "Apple Sound Media Handler"},
        {FourCC("text"), "Apple Text Media Handler"},         {FourCC("tx3g"), "Apple 3GPP Text Media Handler"},
        {FourCC("clcp"), "Apple Closed Caption Media Handler"}, {FourCC("tmcd"), "Apple Time Code Media Handler"},
        {FourCC("tc64"), "Apple Time Code Media Handler"},    {FourCC("sbtl"), "Apple Subtitle Media Handler"},
        {FourCC("meta"), "Apple Metadata Media Handler"},     {FourCC("gnrc"), "Apple Generic Media Handler"},
        {FourCC("musi"), "Apple Music Media Handler"},
    };
    // A failed registration does not stop the loop: the remaining handlers are still registered
    // and the caller gets -1 at the end.
    OSErr first = noErr;
    for (const auto& h : handlers) {
        // All types share one entry point; the subtype registered here is what sets them apart,
        // and Open keeps it in the state.
        const ComponentDescription cd{MediaHandlerType, h.type, FourCC("appl"), 0, 0};
        if (!RegisterNamedComponent(cd, BuiltInComponentEntry<BuiltInMediaHandler>, h.name) && first == noErr)
            first = -1;
    }
    return first;
}

// Opens the handler on first use and caches it in the media's record, so later calls return the
// same instance with its graphics mode and colour intact.
ComponentInstance GetMediaHandler(Media theMedia)
{
    MediaRecord* md = LookUpMedia(theMedia);
    if (!md)
        return nullptr;
    // A cached instance may have been closed elsewhere, so it is tested and replaced when no
    // longer valid.
    if (!md->handler || !IsComponentInstanceValid(md->handler)) {
        ComponentInstance mh = OpenDefaultComponent(MediaHandlerType, md->handlerType);
        if (!mh)
            mh = OpenDefaultComponent(MediaHandlerType, FourCC("gnrc"));
        if (!mh) {
            QTReportMoviesError(noMediaHandler);
            return nullptr;
        }
        CallComponent(mh, kMediaSetOwnerSelect, theMedia);   // a foreign handler may not know it: ignored
        md->handler = mh;
    }
    QTReportMoviesError(noErr);
    return md->handler;
}
