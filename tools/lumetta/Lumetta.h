#pragma once
// The thumbnail tool: for each recording of a property list whose full-size TIFF exists but whose
// thumbnail does not, writes a thumbnail 150 pixels high beside it. Nothing is ever printed.

#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace lumetta {

// The tool's view of the file system, so that the list walk can run without touching files.
class FileAccess {
public:
    virtual ~FileAccess() = default;
    // True when something (a file or a folder) exists at the path.
    virtual bool Exists(const std::string& path) = 0;
    // The whole file, or null when it cannot be read.
    virtual CFDataRef CopyContents(const std::string& path) = 0;
};

// The real file system.
class LocalFiles : public FileAccess {
public:
    bool Exists(const std::string& path) override;
    CFDataRef CopyContents(const std::string& path) override;
};

// Processes one value of the "Recordings" dictionary; every failure skips it.
void ProcessEntry(CFTypeRef entry, FileAccess& files);
// Walks a parsed list: a dictionary whose "Recordings" is a dictionary of entries; other shapes do nothing.
void ProcessList(CFPropertyListRef list, FileAccess& files);
// Reads and walks the list at the path.
void ProcessListFile(const std::string& path, FileAccess& files);
// The program: exactly one argument (the list's path) or exit status 1; otherwise 0.
int Main(int argc, const char* const argv[]);

}   // namespace lumetta
