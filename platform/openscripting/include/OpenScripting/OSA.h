#pragma once
// Open Scripting Architecture: calls to a scripting component through the Component Manager. Each call is
// one component call to the instance with a selector of this layer's numbering (below), its arguments in
// call order; the component's result is the call's result. No scripting component comes with the layer:
// whoever registers one answers these selectors.

#include <AE/AEDataModel.h>
#include <QuickTime/Components.h>

typedef UInt32 OSAID;
typedef ComponentResult OSAError;

enum : OSAID { kOSANullScript = 0 };
enum : SInt32 { kOSAModeNull = 0 };

enum : OSType {
    kOSAComponentType = FourCC("osa "),
    typeAppleScript = FourCC("ascr"),          // the AppleScript component's subtype
    typeOSAGenericStorage = FourCC("scpt"),    // compiled script data
    kOSAErrorMessage = FourCC("errs"),         // OSAScriptError: the error's message
};

// Events that call a handler of a script by name.
enum : FourCharCode {
    kASAppleScriptSuite = FourCC("ascr"),
    kASSubroutineEvent = FourCC("psbr"),
    keyASSubroutineName = FourCC("snam"),
};

enum : OSAError {
    errOSAScriptError = -1753,   // the script ran into an error; OSAScriptError tells which
};

// Selectors and the arguments the component receives with them.
enum : SInt16 {
    kOSASelectLoad = 1,           // (const AEDesc* scriptData, SInt32 modeFlags, OSAID* resultingScriptID)
    kOSASelectExecuteEvent = 2,   // (const AppleEvent* event, OSAID contextID, SInt32 modeFlags, OSAID* resultID)
    kOSASelectScriptError = 3,    // (OSType selector, DescType desiredType, AEDesc* resultingErrorDescription)
    kOSASelectDisplay = 4,        // (OSAID scriptValueID, DescType desiredType, SInt32 modeFlags, AEDesc* text)
    kOSASelectDispose = 5,        // (OSAID scriptID)
};

/// Makes a script from its compiled data.
OSAError OSALoad(ComponentInstance scriptingComponent, const AEDesc* scriptData, SInt32 modeFlags,
                 OSAID* resultingScriptID);
/// Sends the event to the script; the script's answer becomes a new value id.
OSAError OSAExecuteEvent(ComponentInstance scriptingComponent, const AppleEvent* theAppleEvent, OSAID contextID,
                         SInt32 modeFlags, OSAID* resultingScriptValueID);
/// Describes the last script error (selector kOSAErrorMessage: its message) as a new descriptor.
OSAError OSAScriptError(ComponentInstance scriptingComponent, OSType selector, DescType desiredType,
                        AEDesc* resultingErrorDescription);
/// A script value shown as text in a new descriptor.
OSAError OSADisplay(ComponentInstance scriptingComponent, OSAID scriptValueID, DescType desiredType, SInt32 modeFlags,
                    AEDesc* resultingText);
/// Releases a script or value id.
OSAError OSADispose(ComponentInstance scriptingComponent, OSAID scriptID);
