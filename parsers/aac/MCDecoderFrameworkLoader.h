#pragma once
// Loading a decoder framework that the application bundle carries in its private frameworks folder, at
// most once per process: the framework "<name>.framework" beside our own code, its executable, and its
// entry function looked up by name.

#include <CoreFoundation/CoreFoundation.h>
#include <MacTypes.h>

#include <mutex>

struct MCDecoderFramework {
    MCDecoderFramework(const char* framework, const char* entry) : frameworkName(framework), entryName(entry) {}

    const char* const frameworkName;   // "mc_dec_aac.framework"
    const char* const entryName;       // "open_AACin_Audio_stream"
    std::mutex lock;
    bool attempted = false;
    bool loaded = false;
    void* entry = nullptr;
};

/// 0 once loaded; the path's error or -43 on the first failed attempt; -43 on every call after it.
OSErr LoadMCDecoderFramework(MCDecoderFramework& framework);
/// The framework's path (at most 1024 bytes with its terminator) inside the private frameworks folder of
/// our own bundle; -43 without a bundle or folder, else the File Manager's answer for the path.
OSErr GetMCDecoderFrameworkPath(const char* frameworkName, char* path);
/// The entry function once loaded, else null.
void* GetMCDecoderFrameworkEntry(MCDecoderFramework& framework);
/// The bundle holding our own code (three folder levels above the program); the caller releases it.
CFBundleRef CopyOwnBundle();
