/*
 * Runs one compiled AppleScript picked by the command line: the first argument after the program
 * path names the script file and, in lower case, the handler to call; the second is the text
 * passed to it. QSCorvalloAwake checks the arguments and resolves the file, then RunAppleScript
 * loads its bytes, wraps the text in a subroutine event and has a fresh AppleScript component
 * execute that event against the script. The application is asked to quit whatever the outcome.
 */
#include "QSCorvallo.h"

#include "NSApplication.h"

#include <AE/AEHelpers.h>
#include <CarbonCore/CFURLFSRef.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>
#include <CoreFoundation/CFURL.h>
#include <HIServices/Processes.h>
#include <OpenScripting/OSA.h>
#include <QuickTime/Components.h>

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

namespace {

// Owns one CoreFoundation reference.
template <class Ref>
class CFHeld {
public:
    explicit CFHeld(Ref ref) : mRef(ref) {}
    ~CFHeld()
    {
        if (mRef)
            CFRelease(mRef);
    }
    // A copy would release the same reference twice.
    CFHeld(const CFHeld&) = delete;
    CFHeld& operator=(const CFHeld&) = delete;
    Ref get() const { return mRef; }
    explicit operator bool() const { return mRef != nullptr; }

private:
    Ref mRef;
};

// Null when the bytes are not valid UTF-8.
CFStringRef StringFromUTF8(const std::string& bytes)
{
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size()),
                                   kCFStringEncodingUTF8, false);
}

// Leaves out untouched on failure. The buffer is sized for the worst case plus a terminator, and
// assign stops at the first zero byte, dropping the unused tail.
bool UTF8Of(CFStringRef s, std::string& out)
{
    if (!s)
        return false;
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string buffer(size_t(size), '\0');
    if (!CFStringGetCString(s, buffer.data(), size, kCFStringEncodingUTF8))
        return false;
    out.assign(buffer.c_str());
    return true;
}

// The name goes into the path unchanged, so a ".." component would reach files outside the folder.
bool ClimbsOut(std::string_view name)
{
    // Compares whole components: "a/../b" yields "a", then ".." and is refused, while "a..b" is
    // one ordinary name. A plain slash passes, so a script in a subfolder can be named.
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part == "..")
            return true;
        if (slash == std::string_view::npos)
            return false;
        start = slash + 1;
    }
}

bool FileExistsAtPath(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The first 'scpt' resource of the file's own resource fork, as a plain handle; null when there is none.
Handle ScriptResource(const FSRef* file)
{
    // Opening makes the file current, so the "1" call searches this file alone.
    const ResFileRefNum resFile = FSOpenResFile(file, fsRdPerm);
    if (resFile == -1)
        return nullptr;
    Handle script = Get1IndResource(typeOSAGenericStorage, 1);
    if (script) {
        // The handle must outlive the resource file.
        DetachResource(script);
        // Still attached, the handle would be freed with the file, so a copy is taken; HandToHand
        // replaces the handle in copy with the new one.
        if (ResError() != noErr) {
            Handle copy = script;
            script = HandToHand(&copy) == noErr ? copy : nullptr;
        }
    }
    CloseResFile(resFile);
    return script;
}

// On noErr the caller owns *script and must dispose of it; on an error *script is not written.
OSStatus ReadDataFork(const FSRef* file, Handle* script)
{
    FSCatalogInfo info;
    OSStatus status = FSGetCatalogInfo(file, kFSCatInfoDataSizes, &info, nullptr, nullptr, nullptr);
    if (status != noErr)
        return status;
    HFSUniStr255 dataFork;
    FSGetDataForkName(&dataFork);
    FSIORefNum fork;
    status = FSOpenFork(file, dataFork.length, dataFork.unicode, fsRdPerm, &fork);
    if (status != noErr)
        return status;
    // Cleared, so a short or failed read never hands uninitialised bytes to the component.
    const bool fits = info.dataLogicalSize <= UInt64(INT32_MAX);
    Handle h = fits ? NewHandleClear(Size(info.dataLogicalSize)) : nullptr;
    if (!h) {
        // Read before the fork is closed, as later calls may change it.
        const OSErr memError = fits ? MemError() : OSErr(memFullErr);
        (void)FSCloseFork(fork);   // the fork is closed on this path too
        // Must not be noErr, or the caller would go on without a handle.
        return memError != noErr ? memError : OSStatus(memFullErr);
    }
    ByteCount done = 0;
    // A short read leaves zeros; the component judges the script.
    (void)FSReadFork(fork, fsFromStart, 0, ByteCount(GetHandleSize(h)), *h, &done);
    (void)FSCloseFork(fork);
    *script = h;
    return noErr;
}

}   // namespace

void QSCorvallo::awakeFromNib()
{
    // The outcome is not reported: the application quits the same way whether or not a script ran.
    (void)QSCorvalloAwake(NSProcessInfoArguments(), kTriggeredScriptsFolder);
    if (NSApp)
        NSApp->terminate(this);
}

// The action names the check that stopped the run, with a status of noErr, so noErr alone does not
// mean success. kRanScript means that RunAppleScript was called; its status may still be an error.
QSCorvalloOutcome QSCorvalloAwake(const std::vector<std::string>& arguments, const std::string& scriptFolder)
{
    if (arguments.size() != 3)
        return {QSCorvalloAction::kWrongArguments, noErr};
    const CFHeld<CFStringRef> name(StringFromUTF8(arguments[1]));
    const CFHeld<CFStringRef> text(StringFromUTF8(arguments[2]));
    // A separate copy, because the path needs the name in its original case while the handler is
    // lowered later.
    const CFHeld<CFMutableStringRef> handler(name ? CFStringCreateMutableCopy(nullptr, 0, name.get()) : nullptr);
    if (!name || !text || !handler)
        return {QSCorvalloAction::kWrongArguments, noErr};
    if (ClimbsOut(arguments[1]))
        return {QSCorvalloAction::kRefusedName, noErr};

    const CFHeld<CFStringRef> folder(StringFromUTF8(scriptFolder));
    const CFHeld<CFStringRef> path(
        folder ? CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@/%@.scpt"), folder.get(), name.get()) : nullptr);
    std::string posixPath;
    if (!UTF8Of(path.get(), posixPath) || !FileExistsAtPath(posixPath))
        return {QSCorvalloAction::kNoScriptFile, noErr};

    const CFHeld<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, path.get(), kCFURLPOSIXPathStyle, false));
    FSRef ref;
    if (!url || !CFURLGetFSRef(url.get(), &ref))
        return {QSCorvalloAction::kNoFileReference, noErr};

    // With the argument "OpenDoor" the file is OpenDoor.scpt and the handler opendoor. The null
    // locale keeps the mapping independent of the user's language.
    CFStringLowercase(handler.get(), nullptr);
    return {QSCorvalloAction::kRanScript, RunAppleScript(&ref, handler.get(), text.get())};
}

// Prefers the resource fork and falls back to the data fork. Once a script handle is held, a
// single exit path releases it and the event, whatever failed.
OSStatus RunAppleScript(const FSRef* scriptFile, CFStringRef handlerName, CFStringRef text)
{
    if (!scriptFile)
        return paramErr;
    Handle script = ScriptResource(scriptFile);
    if (!script) {
        const OSStatus status = ReadDataFork(scriptFile, &script);
        if (status != noErr)
            return status;
    }

    AppleEvent event;
    AEInitializeDesc(&event);
    OSStatus result = CreateMessageEvent(&event, handlerName, text);
    if (result == noErr) {
        AEDesc scriptDesc;
        // *script points into a block that may move unless locked; AECreateDesc copies the bytes,
        // so the lock can end right after it.
        HLock(script);
        result = AECreateDesc(typeOSAGenericStorage, *script, GetHandleSize(script), &scriptDesc);
        HUnlock(script);
        if (result == noErr) {
            result = ExecuteCompiledAppleScriptEvent(&scriptDesc, &event, nullptr);
            (void)AEDisposeDesc(&scriptDesc);
        }
    }
    (void)AEDisposeDesc(&event);
    DisposeHandle(script);
    return result;
}

// On success the caller disposes of the event. When a string cannot be converted, the event stays
// an empty descriptor, which may still be disposed of.
OSStatus CreateMessageEvent(AppleEvent* event, CFStringRef handlerName, CFStringRef text)
{
    if (!event)
        return paramErr;
    AEInitializeDesc(event);
    std::string textUTF8, nameUTF8;
    if (!UTF8Of(text, textUTF8) || !UTF8Of(handlerName, nameUTF8))
        return paramErr;
    const ProcessSerialNumber psn{0, kCurrentProcess};
    AEBuildError buildError;   // not used: a bad build only needs its status here
    // The direct parameter is a list of one text, so the handler receives one positional argument;
    // 'snam' holds its name. Each @ takes the next C string, so the text must precede the name.
    return AEBuildAppleEvent(kASAppleScriptSuite, kASSubroutineEvent, typeProcessSerialNumber, &psn, sizeof psn,
                             kAutoGenerateReturnID, kAnyTransactionID, event, &buildError,
                             "'----':[TEXT(@)],'snam':TEXT(@)", textUTF8.c_str(), nameUTF8.c_str());
}

// result is optional; when given, it is initialised before anything can fail, and receives the
// error message or the displayed value.
OSStatus ExecuteCompiledAppleScriptEvent(const AEDesc* script, const AppleEvent* event, AEDesc* result)
{
    if (result)
        AEInitializeDesc(result);
    ComponentInstance component = OpenDefaultComponent(kOSAComponentType, typeAppleScript);
    if (!component)
        return paramErr;

    // Null IDs mark what was not created, so the cleanup skips it.
    OSAID scriptID = kOSANullScript;
    OSAID resultID = kOSANullScript;
    OSStatus status = OSALoad(component, script, kOSAModeNull, &scriptID);
    if (status == noErr) {
        status = OSAExecuteEvent(component, event, scriptID, kOSAModeNull, &resultID);
        if (result) {
            // The execution's status stays the result whether or not the text can be had.
            if (status == errOSAScriptError)
                (void)OSAScriptError(component, kOSAErrorMessage, typeChar, result);
            else if (status == noErr && resultID != kOSANullScript)
                (void)OSADisplay(component, resultID, typeChar, kOSAModeNull, result);
        }
    }
    // The IDs belong to this component instance, so they go before it is closed.
    if (scriptID != kOSANullScript)
        (void)OSADispose(component, scriptID);
    if (resultID != kOSANullScript)
        (void)OSADispose(component, resultID);
    (void)CloseComponent(component);
    return status;
}
