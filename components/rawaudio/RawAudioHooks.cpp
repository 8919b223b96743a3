// Installs this library's entries of the utility library's component hooks before main runs.

#include "AudioStreamDataHandler.h"
#include "CQTAC3File.h"
#include "CQTDTSFile.h"
#include "EmbeddedPicture.h"

#include "qtutils/movies/QTUtilsComponentHooks.h"

namespace {

// The hook takes only the file, so this wrapper passes null for the stream information.
bool IsAC3Recording(const TFSSpec& file) { return IsAC3File(file, nullptr); }
bool IsDTSRecording(const TFSSpec& file) { return IsDTSFile(file, nullptr); }

// The constant exists for its initialiser, which runs the lambda during static initialisation.
const bool sInstalled = [] {
    QTUtilsComponentHooks hooks;
    hooks.registerAC3DataHandler = &AC3DataHandler::Register;
    hooks.registerDTSDataHandler = &DTSDataHandler::Register;
    hooks.isAC3File = &IsAC3Recording;
    hooks.isDTSFile = &IsDTSRecording;
    hooks.readEmbeddedPicture = &ReadEmbeddedPicture;
    // Handed over in one call, after all five entries are set.
    SetQTUtilsComponentHooks(hooks);
    return true;
}();

}   // namespace
