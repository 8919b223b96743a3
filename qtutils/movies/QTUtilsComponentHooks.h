#pragma once
// The one way the utility library reaches the system's own components: the data-handler registrations,
// the recording-file probes and the cover-picture reader, each filled in at start-up by the library that
// holds it. An entry that nobody filled answers "no": a null component, false, no picture.

#include "foundation/TFSSpec.h"

#include <QuickTime/Components.h>

#include <MacTypes.h>

struct QTUtilsComponentHooks {
    Component (*registerPatternDataHandler)() = nullptr;   // 'PATN'
    Component (*registerAC3DataHandler)() = nullptr;       // 'AC-3'
    Component (*registerDTSDataHandler)() = nullptr;       // 'DTS '
    Component (*registerTSDataHandler)() = nullptr;        // 'MPTS'
    bool (*isAC3File)(const TFSSpec& file) = nullptr;
    bool (*isDTSFile)(const TFSSpec& file) = nullptr;
    bool (*isTSFile)(const TFSSpec& file) = nullptr;
    /// A malloc'd copy of the picture and its size and image type, or null.
    void* (*readEmbeddedPicture)(const TFSSpec& file, UInt32* size, OSType* type) = nullptr;
};

/// Fills the entries that are set in hooks and leaves the others as they are, so that each library can
/// install its own from a static initialiser.
void SetQTUtilsComponentHooks(const QTUtilsComponentHooks& hooks);
QTUtilsComponentHooks GetQTUtilsComponentHooks();

// The calls through the table.
namespace QTUtilsComponents {
Component RegisterPatternDataHandler();
Component RegisterAC3DataHandler();
Component RegisterDTSDataHandler();
Component RegisterTSDataHandler();
bool IsAC3File(const TFSSpec& file);
bool IsDTSFile(const TFSSpec& file);
bool IsTSFile(const TFSSpec& file);
/// Null with size and type 0 when there is no picture (or no reader); the caller frees the bytes.
void* ReadEmbeddedPicture(const TFSSpec& file, UInt32* size, OSType* type);
}   // namespace QTUtilsComponents
