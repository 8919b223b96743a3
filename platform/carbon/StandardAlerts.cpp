// Standard alerts, debugger messages and the end of the application on a host without a screen.

#include <CarbonCore/Debugging.h>
#include <CarbonCore/OSUtils.h>
#include <CoreFoundation/CFString.h>
#include <HIServices/ExitToShell.h>
#include <HIToolbox/Appearance.h>
#include <HIToolbox/Dialogs.h>
#include <MacErrors.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// An alert lives in this record from CreateStandardAlert, which allocates and fills it, to
// RunStandardAlert, which writes it to stderr as one line, reports the default button and deletes
// it. The texts are UTF-8 copies, so the record does not depend on the caller's strings staying
// alive. A DialogRef is therefore good for a single run.
struct OpaqueDialogPtr {
    AlertType type;
    std::string error;
    std::string explanation;
    std::string defaultText;
    SInt16 defaultButton;
};

namespace {

std::string Utf8(CFStringRef s)
{
    if (!s)
        return std::string();
    const CFIndex length = CFStringGetLength(s);
    // The size is an upper bound plus one byte for the terminator; the text is cut to its real
    // length after the conversion.
    std::string out(size_t(CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8)) + 1, '\0');
    if (!CFStringGetCString(s, out.data(), CFIndex(out.size()), kCFStringEncodingUTF8))
        return std::string();
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// One line: line breaks inside the texts become spaces.
std::string OneLine(std::string s)
{
    for (char& c : s)
        if (c == '\n' || c == '\r')
            c = ' ';
    return s;
}

const char* KindName(AlertType t)
{
    switch (t) {
    case kAlertStopAlert: return "Stop alert";
    case kAlertNoteAlert: return "Note alert";
    case kAlertCautionAlert: return "Caution alert";
    default: return "Alert";
    }
}

}   // namespace

OSStatus GetStandardAlertDefaultParams(AlertStdCFStringAlertParamRec* param, UInt32 version)
{
    if (!param || version != kStdCFStringAlertVersionOne)
        return paramErr;
    *param = AlertStdCFStringAlertParamRec{};
    // A defaultText left null here is turned into "OK" by CreateStandardAlert.
    param->version = version;
    param->movable = false;
    param->helpButton = false;
    param->defaultButton = kAlertStdAlertOKButton;
    param->cancelButton = 0;
    param->position = 0;
    return noErr;
}

OSStatus CreateStandardAlert(AlertType alertType, CFStringRef error, CFStringRef explanation,
                             const AlertStdCFStringAlertParamRec* param, DialogRef* outAlert)
{
    // The range test relies on the alert types being consecutive from stop to plain; a plain alert
    // gets the bare "Alert" label from KindName.
    if (!outAlert || alertType < kAlertStopAlert || alertType > kAlertPlainAlert)
        return paramErr;
    *outAlert = nullptr;
    AlertStdCFStringAlertParamRec defaults;
    if (!param) {
        (void)GetStandardAlertDefaultParams(&defaults, kStdCFStringAlertVersionOne);   // cannot fail for version 1
        param = &defaults;
    }
    if (param->version != kStdCFStringAlertVersionOne)
        return paramErr;
    auto* d = new OpaqueDialogPtr;
    d->type = alertType;
    d->error = Utf8(error);
    d->explanation = Utf8(explanation);
    d->defaultText = param->defaultText ? Utf8(param->defaultText) : std::string("OK");
    // Zero or a negative number names no button, so RunStandardAlert would have nothing useful to
    // report; the OK button stands in.
    d->defaultButton = param->defaultButton > 0 ? param->defaultButton : SInt16(kAlertStdAlertOKButton);
    *outAlert = d;
    return noErr;
}

// Nobody can answer, so the call returns at once as if the default button had been pressed, and
// the filter is ignored. A stop alert prints as "Stop alert: Disk full | Free some space [OK]"; an
// empty explanation drops the part after the bar.
OSStatus RunStandardAlert(DialogRef inAlert, ModalFilterUPP, DialogItemIndex* outItemHit)
{
    if (!inAlert)
        return paramErr;
    std::string line = std::string(KindName(inAlert->type)) + ": " + OneLine(inAlert->error);
    if (!inAlert->explanation.empty())
        line += " | " + OneLine(inAlert->explanation);
    line += " [" + OneLine(inAlert->defaultText) + "]\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    if (outItemHit)
        *outItemHit = inAlert->defaultButton;
    // The run consumes the alert, so the caller's DialogRef dangles from here on; the button had
    // to be read before this.
    delete inAlert;
    return noErr;
}

void DebugStr(ConstStr255Param debuggerMsg)
{
    std::string text;
    // A Pascal string carries its length in byte 0 and has no terminator, so the length must be
    // passed explicitly.
    if (debuggerMsg)
        text.assign(reinterpret_cast<const char*>(debuggerMsg + 1), debuggerMsg[0]);
    std::fprintf(stderr, "%s\n", OneLine(text).c_str());
    std::fflush(stderr);
}

void SysBeep(SInt16) {}

// Exit handlers and static destructors run, but objects on the callers' stacks are not destroyed.
void ExitToShell(void) { std::exit(EXIT_SUCCESS); }

OSStatus CopyThemeIdentifier(CFStringRef* outIdentifier)
{
    // The result is cleared even though the call fails, so a caller never sees an uninitialised
    // reference.
    if (outIdentifier)
        *outIdentifier = nullptr;
    return unimpErr;
}
