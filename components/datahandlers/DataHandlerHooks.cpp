// Installs this library's entries of the utility library's component hooks before main runs.

#include "CTSFile.h"
#include "PatternDataHandler.h"
#include "TSDataHandler.h"

#include "qtutils/movies/QTUtilsComponentHooks.h"

namespace {

const bool sInstalled = [] {
    QTUtilsComponentHooks hooks;
    hooks.registerPatternDataHandler = &PatternDataHandler::Register;
    hooks.registerTSDataHandler = &TSDataHandler::Register;
    hooks.isTSFile = &IsTSFile;
    SetQTUtilsComponentHooks(hooks);
    return true;
}();

}   // namespace
