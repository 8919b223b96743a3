#pragma once
// Files of the movie benches: an alias record for a path, and a temporary folder for one run.

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

/// An alias record naming the path, or null; with `create` the file is made first when it is missing (an
/// export's target must exist to be named).
inline Handle BenchAliasOf(const std::string& path, bool create = false)
{
    if (create)
        if (FILE* f = std::fopen(path.c_str(), "ab"))
            std::fclose(f);
    FSRef ref;
    AliasHandle alias = nullptr;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr ||
        FSNewAlias(nullptr, &ref, &alias) != noErr)
        return nullptr;
    return reinterpret_cast<Handle>(alias);
}

/// Runs body(folder) in a new folder "<prefix>.XXXXXX" under $TMPDIR (or /tmp) and removes the folder
/// afterwards (the body removes what it put there); 1 when the folder cannot be made.
template <class Body>
int BenchInTemporaryFolder(const char* prefix, Body body)
{
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const int rc = body(dir);
    rmdir(dir.c_str());
    return rc;
}
