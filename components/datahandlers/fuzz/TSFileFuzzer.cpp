// Arbitrary packets through CTSFile: first ConvertPackets with the chosen PIDs and stream ids taken from
// the input, then the input laid out as a recording file (tiled to at least 128 packets, sync bytes forced
// on request so that qualification passes often), opened with its prober scan and read whole in reads of
// sizes and positions the input chooses. Beyond the sanitizers, every block must be written whole, every
// block of another PID must be zero, and every piecewise read must equal the whole read (but for the heads
// of continuation blocks, whose form follows the PES mode earlier reads left): a mismatch aborts.
//
// Input: a flag byte (bit 0: force sync bytes, bit 1: cut the file to a size that is no multiple of 188),
// video PID and audio PID (16 bits each, big-endian), video and audio stream ids, then packet bytes.

#include "components/datahandlers/CTSFile.h"

#include "foundation/LException.h"

#include <CarbonCore/Files.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

const std::string& FilePath()
{
    static const std::string path = "/tmp/ts_fuzzer_" + std::to_string(getpid()) + ".ts";
    return path;
}

void ConvertAlone(const TSStreamChoices& streams, const uint8_t* packets, size_t count)
{
    CTSFile file(true, true);
    file.SetStreams(streams);
    std::vector<uint8_t> blocks(count * 198, 0xEE);
    file.ConvertPackets(packets, blocks.data(), int32_t(count));
    // Every byte of every block is written: converted again over other bytes, the blocks come out the same.
    CTSFile again(true, true);
    again.SetStreams(streams);
    std::vector<uint8_t> other(count * 198, 0x11);
    again.ConvertPackets(packets, other.data(), int32_t(count));
    Check(other == blocks);
    Check(again.PESMode() == file.PESMode());
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = packets + i * 188;
        const int32_t pid = int32_t(p[1] & 0x1F) << 8 | p[2];
        if (pid == streams.video.pid || pid == streams.audio.pid)
            continue;
        for (size_t k = 0; k < 198; ++k)
            Check(blocks[i * 198 + k] == 0);
    }
}

void ReadAsRecording(const std::vector<uint8_t>& bytes, const uint8_t* choices, size_t choiceCount)
{
    const int fd = open(FilePath().c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0)
        return;
    const bool written = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(fd);
    if (!written)
        return;
    try {
        CTSFile file(TFSSpec(FilePath().c_str()), true);
        file.Open(fsRdPerm);
        if (!file.IsConverting())
            return;
        const int64_t size = file.GetSize();
        Check(size == int64_t(bytes.size() / 188 * 198));
        std::vector<uint8_t> whole(static_cast<size_t>(size));
        file.ReadAt(whole.data(), int32_t(size), 0);
        std::vector<uint8_t> piece(30000);
        for (size_t i = 0; i + 2 < choiceCount; i += 3) {
            const int64_t at = int64_t(choices[i] << 8 | choices[i + 1]) * size / 65536;
            const int32_t count = int32_t(std::min<int64_t>(int64_t(choices[i + 2]) * 117, size - at));
            const int64_t before = file.GetPosition();
            file.ReadAt(piece.data(), count, at);
            Check(file.GetPosition() == (count > 0 ? at + count : before));
            for (int32_t k = 0; k < count; ++k) {
                const int64_t v = at + k;
                const uint8_t* block = whole.data() + v / 198 * 198;
                // The head of a continuation block follows the PES mode that earlier reads left, which a
                // read from elsewhere need not share; everything else must match.
                const bool modeDependent = v % 198 < 14 && block[3] != 0xBA;
                if (!modeDependent)
                    Check(piece[size_t(k)] == whole[size_t(v)]);
            }
        }
    } catch (const LException&) {
        // a read error of the file itself; nothing converted may throw otherwise
        std::abort();
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 7)
        return 0;
    const uint8_t flags = data[0];
    const TSStreamChoices streams{{int32_t(data[1] << 8 | data[2]) & 0x1FFF, data[5]},
                                  {int32_t(data[3] << 8 | data[4]) & 0x1FFF, data[6]}};
    const uint8_t* packets = data + 7;
    const size_t packetBytes = size - 7;
    const size_t count = packetBytes / 188;
    if (count == 0)
        return 0;
    ConvertAlone(streams, packets, count);

    std::vector<uint8_t> file;
    const size_t total = std::max<size_t>(count, 128) * 188;
    file.reserve(total);
    while (file.size() < total)
        file.insert(file.end(), packets, packets + count * 188);
    file.resize(total);
    if (flags & 1)
        for (size_t at = 0; at < file.size(); at += 188)
            file[at] = 0x47;
    if (flags & 2)
        file.resize(file.size() - 1 - flags % 187);
    const size_t choicesAt = count * 188;
    ReadAsRecording(file, packets + choicesAt, packetBytes - choicesAt);
    unlink(FilePath().c_str());
    return 0;
}
