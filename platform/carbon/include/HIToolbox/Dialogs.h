#pragma once
// Standard alerts on a host without a screen: running one writes a single line to the standard error
// stream (its kind, texts and the button taken) and answers the default button at once.

#include <CoreFoundation/CFString.h>
#include <MacTypes.h>

typedef struct OpaqueDialogPtr* DialogRef;
typedef SInt16 DialogItemIndex;
typedef void* ModalFilterUPP;

typedef SInt16 AlertType;
enum : AlertType { kAlertStopAlert = 0, kAlertNoteAlert = 1, kAlertCautionAlert = 2, kAlertPlainAlert = 3 };
enum : SInt16 {
    kAlertStdAlertOKButton = 1,
    kAlertStdAlertCancelButton = 2,
    kAlertStdAlertOtherButton = 3,
    kAlertStdAlertHelpButton = 4,
};
enum : UInt32 { kStdCFStringAlertVersionOne = 1 };
enum : OSStatus { kAlertBadParamErr = -50 };

struct AlertStdCFStringAlertParamRec {
    UInt32 version;
    Boolean movable;
    Boolean helpButton;
    CFStringRef defaultText;   // null: "OK"
    CFStringRef cancelText;    // null: no cancel button
    CFStringRef otherText;     // null: no other button
    SInt16 defaultButton;
    SInt16 cancelButton;
    UInt16 position;
    OptionBits flags;
};

// Fills the record with the defaults of that version (only version 1 is known: -50 otherwise).
OSStatus GetStandardAlertDefaultParams(AlertStdCFStringAlertParamRec* param, UInt32 version);
// A null param takes the defaults. The alert keeps its own copies of the texts.
OSStatus CreateStandardAlert(AlertType alertType, CFStringRef error, CFStringRef explanation,
                             const AlertStdCFStringAlertParamRec* param, DialogRef* outAlert);
// Reports the alert, disposes of it and answers its default button (1 when it has none).
OSStatus RunStandardAlert(DialogRef inAlert, ModalFilterUPP filterProc, DialogItemIndex* outItemHit);
