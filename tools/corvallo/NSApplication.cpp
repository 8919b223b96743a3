#include "NSApplication.h"

#include "QSCorvallo.h"

#include <CoreFoundation/CFRunLoop.h>

NSApplication* NSApp = nullptr;

namespace {
std::vector<std::string>& Arguments()
{
    static std::vector<std::string> arguments;
    return arguments;
}
}   // namespace

void NSApplication::terminate(const void*)
{
    mTerminateRequested = true;
    // A loop that is not running yet returns at once from its next run.
    CFRunLoopStop(CFRunLoopGetMain());
}

const std::vector<std::string>& NSProcessInfoArguments() { return Arguments(); }

int NSApplicationMain(int argc, const char* argv[])
{
    Arguments().assign(argv, argv + argc);
    NSApplication application;
    NSApp = &application;
    {
        // What the main interface file holds: one runner object, awakened as the file loads.
        QSCorvallo corvallo;
        corvallo.awakeFromNib();
    }
    // Runs until terminate: stops the loop (at once when it already has), or until nothing is left to wait for.
    CFRunLoopRun();
    NSApp = nullptr;
    return 0;
}
