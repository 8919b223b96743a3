/*
 * Test helpers that install the override over a recording alias handler, at most once per process,
 * and turn lists of file names into chunk lists or joined bytes.
 */
#include "DHOverrideTestSupport.h"

#include <sys/stat.h>

#include <cstring>

namespace dhotest {

TRecordingAliasHandler& Recorder()
{
    static auto* recorder = new TRecordingAliasHandler;   // captured for the rest of the process
    return *recorder;
}

Component InstallOverride()
{
    // The initialiser runs on the first call alone, so a failed attempt is remembered too and
    // later calls get the same null.
    static const Component installed = [] {
        if (EnterMovies() != noErr || !Recorder().Installed())
            return Component(nullptr);
        return DHOverride::Register();
    }();
    return installed;
}

uint32_t FirstWord(Handle h)
{
    uint32_t w = 0;
    std::memcpy(&w, *h, 4);
    return w;
}

AVFileChunkInfo ChunkList(const std::vector<std::string>& files, int64_t step)
{
    AVFileChunkInfo info;
    std::vector<AVFileChunk> list;
    for (size_t k = 0; k < files.size(); ++k)
        list.push_back({TFSSpec(files[k].c_str()), int64_t(k) * step, int64_t(k) + 100});
    info.SetSegments(list);
    return info;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Bytes Join(const std::vector<std::string>& files)
{
    Bytes all;
    for (const std::string& f : files) {
        // Joining stops at the first gap; a file listed after a missing one adds nothing, even if
        // it exists.
        if (!Exists(f))
            break;
        const Bytes piece = ReadFile(f);
        all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
}

}   // namespace dhotest
