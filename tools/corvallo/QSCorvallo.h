#pragma once
// The triggered-script runner: loads the compiled script that the arguments name from the triggered-scripts
// folder and calls its handler of the same name, in lower case, with one text.

#include <AE/AEDataModel.h>
#include <CarbonCore/Files.h>
#include <CoreFoundation/CFString.h>

#include <string>
#include <vector>

/// Where the scripts are; a script named N is the file "N.scpt" in it.
inline constexpr char kTriggeredScriptsFolder[] = "/Library/Application Support/Quillon/Scripts/TriggeredScripts";

/// The one object of the application's main interface.
class QSCorvallo {
public:
    /// Runs the script that the process arguments name, if any, then asks the application to terminate.
    void awakeFromNib();
};

/// What a start-up did.
enum class QSCorvalloAction {
    kWrongArguments,    // not exactly a script name and a text, or one of them is not UTF-8
    kRefusedName,       // the name has a ".." component, so its path would leave the folder
    kNoScriptFile,      // nothing exists at the script's path
    kNoFileReference,   // no file reference could be made to it
    kRanScript,         // RunAppleScript was called; status is its result
};
struct QSCorvalloOutcome {
    QSCorvalloAction action;
    OSStatus status;   // noErr unless the script was run
};

/// The work of awakeFromNib, given the process arguments (program path, script name, text; bytes as the
/// process received them) and the scripts folder.
[[nodiscard]] QSCorvalloOutcome QSCorvalloAwake(const std::vector<std::string>& arguments,
                                                const std::string& scriptFolder);

/// Loads the compiled script of the file (its first 'scpt' resource, else its whole data fork) and sends it
/// the subroutine event for handlerName with text.
[[nodiscard]] OSStatus RunAppleScript(const FSRef* scriptFile, CFStringRef handlerName, CFStringRef text);
/// Builds the event that calls handlerName with a list of one text item, addressed to this process.
[[nodiscard]] OSStatus CreateMessageEvent(AppleEvent* event, CFStringRef handlerName, CFStringRef text);
/// Runs the event against the compiled script in the default AppleScript component (paramErr when there is
/// none). When result is not null it becomes the script's error message (errOSAScriptError) or its result
/// shown as text (noErr), else a null descriptor; what it held before is not disposed.
[[nodiscard]] OSStatus ExecuteCompiledAppleScriptEvent(const AEDesc* script, const AppleEvent* event, AEDesc* result);
