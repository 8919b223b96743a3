// Fuzz target over the walker: the input becomes a file, whose EBML header, top-level elements (each with
// its own table) and Clusters are walked the way the reader walks them, then released.
#include "parsers/matroska/EBMLWalker.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void WalkElement(EBMLWalker& walker, const EBMLSchemaRow* row, int64_t start, uint64_t size)
{
    if (!row->id || row->kind != kEBMLMasterKind || !row->children)
        return;
    // One record big enough for any master, zeroed as the reader's arrays are.
    alignas(16) static uint8_t record[1024];
    std::fill(record, record + sizeof record, 0);
    walker.depth = 2;
    walker.stack[1] = {start, size};
    (void)walker.Walk(row->children, record);   // any result is fine; only memory safety matters
    EBMLFreeRecord(row->children, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = memfd_create("ebml", 0);
    if (fd < 0)
        return 0;
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    EBMLStream stream;
    if (stream.Init(fd) != 0) {
        close(fd);
        return 0;
    }
    EBMLWalker walker;
    walker.stream = &stream;
    while (stream.Remaining() > 0) {
        uint32_t id = 0;
        uint64_t elementSize = 0;
        if (stream.ReadID(&id) < 0 || stream.ReadVInt(8, &elementSize) < 0)
            break;
        const int64_t start = stream.Tell();
        if (id == 0x1A45DFA3) {
            EBMLHeader header{};
            walker.depth = 1;
            walker.stack[0] = {start, elementSize};
            (void)walker.Walk(kEBMLHeaderSchema, &header);
            EBMLFreeRecord(kEBMLHeaderSchema, &header);
            stream.Seek(start + static_cast<int64_t>(std::min<uint64_t>(elementSize, INT64_MAX / 2)));
        } else if (id == 0x18538067) {
            while (stream.Remaining() > 0) {
                uint32_t childID = 0;
                uint64_t childSize = 0;
                if (stream.ReadID(&childID) < 0 || stream.ReadVInt(8, &childSize) < 0)
                    break;
                const int64_t childStart = stream.Tell();
                walker.stack[0] = {start, elementSize};
                WalkElement(walker, EBMLWalker::FindRow(kSegmentSchema, childID), childStart, childSize);
                stream.Seek(childStart + static_cast<int64_t>(std::min<uint64_t>(childSize, INT64_MAX / 2)));
            }
        } else {
            stream.Seek(start + static_cast<int64_t>(std::min<uint64_t>(elementSize, INT64_MAX / 2)));
        }
    }
    stream.Release();
    close(fd);
    return 0;
}
