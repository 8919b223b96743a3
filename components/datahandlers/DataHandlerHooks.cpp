// Installs this library's entries of the utility library's component hooks before main runs.

#include "PatternDataHandler.h"

#include "qtutils/movies/QTUtilsComponentHooks.h"

namespace {

const bool sInstalled = [] {
    QTUtilsComponentHooks hooks;
    hooks.registerPatternDataHandler = &PatternDataHandler::Register;
    SetQTUtilsComponentHooks(hooks);
    return true;
}();

}   // namespace
