#pragma once
// The override's tests: an object whose callbacks the test sets and records, the override installed once
// over a recording handler that sits on the built-in 'alis' handler, and small file helpers.

#include "components/dhoverride/DHOverride.h"

#include "ExportTestSupport.h"

#include <QuickTimeTesting/TRecordingAliasHandler.h>

#include <functional>
#include <string>
#include <vector>

namespace dhotest {

using exporttest::AliasOf;
using exporttest::Bytes;
using exporttest::ReadFile;
using exporttest::TempDir;
using exporttest::WriteFile;

struct SeenWrite {
    int64_t position;
    int32_t length;
    Bytes head;   // the first bytes of the write (at most 16)
};

class TTestOverride : public DHOverride {
public:
    void WriteCallback(char* data, int32_t length, int64_t position) override
    {
        writes.push_back({position, length, Bytes(data, data + std::min<int32_t>(length, 16))});
        if (onWrite)
            onWrite();
    }
    AVFileChunkInfo* GetFileChunkInfo() override
    {
        ++infoFetches;
        if (onInfo)
            onInfo();
        return haveInfo ? &info : nullptr;
    }
    int64_t GetHeaderSize() override
    {
        ++headerQuestions;
        if (onHeader)
            onHeader();
        return headerSize;
    }

    std::vector<SeenWrite> writes;
    int infoFetches = 0, headerQuestions = 0;
    bool haveInfo = false;
    AVFileChunkInfo info;
    int64_t headerSize = 0;
    std::function<void()> onWrite, onInfo, onHeader;
};

/// Enters the Movie Toolbox, puts the recording handler over the built-in 'alis' handler and registers
/// the override over it; once per process. The override, or null.
Component InstallOverride();
TRecordingAliasHandler& Recorder();

/// The override's instance storage of an open instance.
inline DHOverrideStorage* StorageOf(ComponentInstance ci)
{
    return reinterpret_cast<DHOverrideStorage*>(GetComponentInstanceStorage(ci));
}

/// The first word of a handle's record.
uint32_t FirstWord(Handle h);
/// A chunk list of files in a folder, with starts 0, step, 2 step, ...
AVFileChunkInfo ChunkList(const std::vector<std::string>& files, int64_t step);
bool Exists(const std::string& path);
Bytes Join(const std::vector<std::string>& files);

}   // namespace dhotest
