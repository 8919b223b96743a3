#pragma once
// The application start-up the runner needs: one application object that runs the main run loop until it is
// asked to terminate, and the process arguments.

#include <string>
#include <vector>

class NSApplication {
public:
    /// Ends the application: its main run loop stops and NSApplicationMain returns 0.
    void terminate(const void* sender);
    bool TerminateRequested() const { return mTerminateRequested; }

private:
    bool mTerminateRequested = false;
};

/// The running application; null outside NSApplicationMain.
extern NSApplication* NSApp;

/// The process arguments as NSApplicationMain received them, the program path first.
const std::vector<std::string>& NSProcessInfoArguments();

/// Creates the application and the objects of its main interface (one QSCorvallo, awakened once), then runs
/// the main run loop until terminate: ends the application (or nothing is left to wait for); returns 0.
int NSApplicationMain(int argc, const char* argv[]);
