/*
 * Puts a recording data handler in front of the alias data handler, so that tests can see the
 * calls made to it. The constructor registers a component with the alias handler's description and
 * captures the alias handler with it. Entry then receives the calls, passes them on to an instance
 * of the captured handler and notes them with their results. It reaches the recorder through
 * sRecorder and the real handler through sCaptured, so one recorder can be active at a time.
 */
#include <QuickTimeTesting/TRecordingAliasHandler.h>

#include "../private/MovieTesting.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFString.h>

#include <atomic>

namespace {

std::atomic<TRecordingAliasHandler*> sRecorder{nullptr};
Component sCaptured = nullptr;

RecordedDataCall Call(SInt16 what, ComponentInstance ci)
{
    RecordedDataCall c;
    c.selector = what;
    c.instance = ci;
    return c;
}

// A null pointer is recorded as -1. With hi 1 and lo 5 the offset is 4294967301.
SInt64 Offset64(const wide* w) { return w ? (SInt64(w->hi) << 32) | w->lo : -1; }

// Gives an empty string when the handle is no usable alias or the path does not fit the buffer.
std::string AliasPath(Handle h)
{
    CFStringRef s = nullptr;
    std::string path;
    if (h && IsHandleValid(h) &&
        FSCopyAliasInfo(reinterpret_cast<AliasHandle>(h), nullptr, nullptr, &s, nullptr, nullptr) == noErr && s) {
        char buf[2048];
        if (CFStringGetCString(s, buf, sizeof(buf), kCFStringEncodingUTF8))
            path = buf;
        CFRelease(s);
    }
    return path;
}

}   // namespace

void TFailNextMovieCall(TMovieFailKind kind, OSErr err)
{
    QTMovieFailNext(QTMovieFailKind(kind), err);
}

TRecordingAliasHandler::TRecordingAliasHandler()
{
    EnterMovies();
    ComponentDescription looking{DataHandlerType, FourCC("alis"), 0, 0, 0};
    Component alis = FindNextComponent(nullptr, &looking);
    ComponentDescription cd{};
    if (!alis || GetComponentInfo(alis, &cd, nullptr, nullptr, nullptr) != noErr)
        return;
    TRecordingAliasHandler* expected = nullptr;
    // Claims the single slot; a recorder that finds it taken registers nothing and its list stays
    // empty.
    if (!sRecorder.compare_exchange_strong(expected, this))
        return;   // one at a time
    mComponent = RegisterComponent(&cd, Entry, 0, nullptr, nullptr, nullptr);
    if (mComponent)
        mCaptured = CaptureComponent(alis, mComponent);
    sCaptured = mCaptured;
}

TRecordingAliasHandler::~TRecordingAliasHandler()
{
    // Undone in reverse order: the alias handler is released before the component standing in for
    // it goes.
    if (mCaptured)
        UncaptureComponent(mCaptured);
    if (mComponent)
        UnregisterComponent(mComponent);
    sCaptured = nullptr;
    TRecordingAliasHandler* self = this;
    // Clears the slot only if this recorder holds it, so one that was refused leaves the holder in
    // place.
    sRecorder.compare_exchange_strong(self, nullptr);
}

std::vector<RecordedDataCall> TRecordingAliasHandler::Calls() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mCalls;
}

std::vector<RecordedDataCall> TRecordingAliasHandler::Calls(SInt16 selector) const
{
    std::vector<RecordedDataCall> out;
    // Calls() takes mLock itself and returns a copy; holding the lock here too would lock a
    // non-recursive mutex twice.
    for (const RecordedDataCall& c : Calls())
        if (c.selector == selector)
            out.push_back(c);
    return out;
}

void TRecordingAliasHandler::Clear()
{
    std::lock_guard<std::mutex> hold(mLock);
    mCalls.clear();
}

void TRecordingAliasHandler::Record(const RecordedDataCall& call)
{
    std::lock_guard<std::mutex> hold(mLock);
    mCalls.push_back(call);
}

ComponentResult TRecordingAliasHandler::Entry(ComponentParameters* cp, Handle storage)
{
    TRecordingAliasHandler* self = sRecorder.load();
    // The storage of each instance is its delegate, put there when it was opened.
    ComponentInstance inner = reinterpret_cast<ComponentInstance>(storage);
    switch (cp->what) {
    case kComponentOpenSelect: {
        ComponentInstance me = reinterpret_cast<ComponentInstance>(ComponentParameter(cp, 0));
        ComponentInstance delegate = nullptr;
        // Opens by the captured identifier, because the ordinary one now leads back to this entry.
        const OSErr err = OpenAComponent(sCaptured, &delegate);
        if (err != noErr)
            return err;
        SetComponentInstanceStorage(me, reinterpret_cast<Handle>(delegate));
        if (self)
            self->Record(Call(cp->what, me));
        return noErr;
    }
    case kComponentCloseSelect:
        if (inner)
            CloseComponent(inner);
        if (self)
            self->Record(Call(cp->what, ComponentParametersInstance(cp)));
        return noErr;
    default:
        break;
    }
    if (!inner)
        return badComponentInstance;
    RecordedDataCall call = Call(cp->what, ComponentParametersInstance(cp));
    switch (cp->what) {
    case kDataHScheduleDataSelect:
    case kDataHWriteSelect:
        call.offset = SInt32(ComponentParameter(cp, 1));
        call.size = SInt32(ComponentParameter(cp, 2));
        break;
    case kDataHScheduleData64Select:
    case kDataHWrite64Select:
        // The offset is passed by pointer, so its value is copied out while the call is in
        // progress.
        call.offset = Offset64(reinterpret_cast<const wide*>(ComponentParameter(cp, 1)));
        call.size = SInt32(ComponentParameter(cp, 2));
        break;
    case kDataHSetDataRefSelect:
        call.path = AliasPath(reinterpret_cast<Handle>(ComponentParameter(cp, 0)));
        break;
    default:
        break;
    }
    // Recording follows the delegate's return, as the result is part of the entry; the list is
    // thus in order of completion.
    call.result = DelegateComponentCall(cp, inner);
    if (self)
        self->Record(call);
    return call.result;
}
