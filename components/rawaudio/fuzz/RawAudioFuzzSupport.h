#pragma once
// What the rawaudio fuzz targets share: the abort that marks a broken promise, the input written as a
// file of the process's own, and reads of a virtual file checked against its contract.

#include "components/rawaudio/CQTBigFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

inline void Check(bool ok)
{
    if (!ok)
        std::abort();
}

/// The input as the file at path (one per process); false when it cannot be written.
inline bool WriteFuzzInput(const std::string& path, const uint8_t* data, size_t size)
{
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0)
        return false;
    const bool written = size == 0 || write(fd, data, size) == ssize_t(size);
    close(fd);
    return written;
}

/// "/tmp/<name>_<pid><suffix>".
inline std::string FuzzInputPath(const char* name, const char* suffix)
{
    return std::string("/tmp/") + name + "_" + std::to_string(getpid()) + suffix;
}

/// count bytes of the virtual file from from: the position moves back by the header when the read
/// starts in the data.
inline void CheckVirtualRead(CQTBigFile& file, SInt32 from, SInt32 count)
{
    std::vector<UInt8> piece(size_t(count), 0xEE);
    SInt64 position = from;
    file.ReadVirtual(piece.data(), count, position);
    Check(position == (from < kVirtualAIFCHeaderBytes ? from : from - kVirtualAIFCHeaderBytes));
}
