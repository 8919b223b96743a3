// Arbitrary bytes as a movie file (loaded, its movie atom edited, its duration read, searched,
// rewritten in place by every placement and repair operation and by the write-back rule on fresh copies)
// and as a raw editor block. Every edit that succeeds must leave the root's size equal to the used length.

#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/MetaDataCopy.h"
#include "qtutils/moviefile/MovieFilePatches.h"
#include "qtutils/moviefile/MovieFileWalk.h"
#include "qtutils/moviefile/UQTUtilsMovieFile.h"

#include "foundation/CBigFile.h"
#include "foundation/LException.h"

#include <CarbonCore/Files.h>
#include <QuickTime/Movies.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Aborting makes the fuzzer keep the input as a crash, whereas an LException is caught by the
// callers and counts as a permitted refusal.
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void CheckRoot(const CMovieAtomBuffer& e)
{
    // An emptied editor has no size field left to read, so length 0 passes.
    Check(e.GetLength() == 0 || SInt32(e.Read32(0)) == e.GetLength());
    Check(e.GetLength() <= e.GetCapacity());
}

void Exercise(CMovieAtomBuffer& e, SInt32 delta)
{
    SInt32 parents[16];
    SInt32 first = 0;
    // Every byte offset is tried, not just atom starts, up to 4096 to bound the time. A located
    // atom has at least a full header, and its first child, if there is one, lies behind its
    // start.
    for (SInt32 at = 0; at < e.GetLength() && at < 4096; ++at)
        if (e.Locate(at, parents, &first))
            Check(e.Read32(at) >= 8 && (first < 0 || first > at));
    // Counted before the edits and capped at 64 in the loop, since a damaged input can hold very
    // many tracks. The look-ups below only have to return; their results are dropped.
    const SInt32 tracks = e.CountTracks();
    for (SInt32 i = 0; i < tracks && i < 64; ++i) {
        const SInt32 t = e.GetTrack(i);
        e.GetTrackHandlerType(t);
        const SInt32 count = e.GetSampleDescriptionCount(t);
        for (SInt32 d = 0; d < 4 && d < count; ++d)
            e.GetSampleDescription(t, d);
        e.GetParent(t);
        e.CountChildren(t);
    }
    try {
        // The shift may be refused with an error code, yet the root must still be consistent
        // afterwards, so the code is ignored and the root checked.
        e.OffsetChunkOffsets(delta);
        CheckRoot(e);
        const UInt8 free[12] = {0, 0, 0, 12, 'f', 'r', 'e', 'e', 1, 2, 3, 4};
        SInt32 at = -1;
        // The child count is the highest valid index, so this appends. The block is fetched again
        // for the comparison because growing may have moved it.
        if (e.InsertChild(0, e.CountChildren(0), free, &at) == 0)
            Check(at >= 8 && std::memcmp(e.GetBlock() + at, free, 12) == 0);
        CheckRoot(e);
        const UInt8 small[8] = {0, 0, 0, 8, 'e', 'd', 't', 's'};
        const SInt32 child = e.GetChild(0, 0, nullptr);
        if (child >= 0)
            e.ReplaceAtom(child, small);
        CheckRoot(e);
        // The replacement above may have removed the sole track, so GetTrack can come back with -1
        // here, which RemoveAtom has to cope with.
        if (tracks > 0)
            e.RemoveAtom(e.GetTrack(0));
        CheckRoot(e);
    } catch (const LException&) {
    }
}

void Editor(UInt8* block, SInt32 length, SInt32 delta)
{
    try {
        // Capacity is given as the bare length, so the first growing edit has to enlarge the
        // block. If the constructor throws, the block is still ours and the handler frees it;
        // Exercise catches what its edits throw, so that handler does not free a block the editor
        // owns.
        CMovieAtomBuffer e(block, length, length);
        Exercise(e, delta);
    } catch (const LException&) {
        std::free(block);
    }
}

const std::string& Folder()
{
    static const std::string folder = [] {
        // mkdtemp writes the final name into this array, so it cannot be a string constant. The
        // lambda runs once per process, which also limits EnterMovies to one call.
        char pattern[] = "/tmp/moviefile-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        EnterMovies();
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return folder;
}

// The chosen movie atom grown by a 'free' child and written back: the file then holds exactly one movie
// atom, the edit, where the walk chooses it.
void WriteBack(const TFSSpec& spec, SInt32 delta)
{
    CBigFile file(spec, true);
    file.Open(fsRdWrPerm);
    UQTUtils::MovieAtomRegion region;
    if (!UQTUtils::FindMovieAtomRegion(file, &region))
        return;
    // Between 0 and 255 bytes of payload. For a 1000-byte atom and a grow of 16 the edit is 1024
    // bytes, with a 24-byte 'free' child starting at 1000.
    const SInt32 grow = delta & 0xFF;
    std::vector<UInt8> edit(size_t(region.moovSize) + 8 + size_t(grow), 0);
    file.ReadAt(edit.data(), SInt32(region.moovSize), region.moovOffset);
    auto put32 = [&](size_t at, UInt32 v) {
        edit[at] = UInt8(v >> 24), edit[at + 1] = UInt8(v >> 16), edit[at + 2] = UInt8(v >> 8), edit[at + 3] = UInt8(v);
    };
    put32(0, UInt32(edit.size()));
    put32(size_t(region.moovSize), UInt32(8 + grow));
    std::memcpy(&edit[size_t(region.moovSize) + 4], "free", 4);
    Check(UQTUtils::WriteBackMovieAtom(file, region, edit.data(), SInt32(edit.size())) == 0);

    // A second file object reads the result back, so the checks see what reached the file and not
    // what the first object remembers.
    CBigFile again(spec, true);
    again.Open(fsRdPerm);
    Check(UQTUtils::FindMovieAtomRegion(again, &region));
    Check(region.moovOffsets.size() == 1 && region.moovSize == SInt64(edit.size()));
    std::vector<UInt8> chosen(edit.size());
    again.ReadAt(chosen.data(), SInt32(chosen.size()), region.moovOffset);
    Check(chosen == edit);
}

std::string WriteCopy(const uint8_t* data, size_t size)
{
    // All copies share one path and each call truncates it, so an operation must be finished
    // before the next copy is made. The temporary stream closes at the end of its statement,
    // before the path is used.
    const std::string path = Folder() + "/movie.mov";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), SInt64(size));
    return path;
}

// The patches, the metadata copy and the M4A conversion, each on a fresh copy; each may refuse or throw.
void Patches(const uint8_t* data, size_t size, SInt32 delta)
{
    // Each call has its own try, so a refusal by one operation does not skip those after it.
    auto each = [&](auto call) {
        try {
            call(TFSSpec(WriteCopy(data, size).c_str()));
        } catch (const LException&) {
        }
    };
    // From 0 up to just under 16, zero included: 0x180 gives 1.5.
    const double ratio = double(delta & 0xFFF) / 256.0;
    each([&](const TFSSpec& s) { UQTUtils::ApplyQTDisplayAspectRatio(s, ratio); });
    each([&](const TFSSpec& s) { UQTUtils::PatchAVCProfile(s); });
    each([&](const TFSSpec& s) { UQTUtils::ApplyAVCPixelAspectRatio(s, ratio); });
    each([&](const TFSSpec& s) { UQTUtils::ApplyCleanAperture(s, (delta >> 4) & 0x7FF, (delta >> 16) & 0x7FF); });
    each([&](const TFSSpec& s) {
        if (UInt8* meta = UQTUtils::GetMetaData(s)) {
            const UInt32 length = (UInt32(meta[0]) << 24) | (meta[1] << 16) | (meta[2] << 8) | meta[3];
            Check(length >= 64 && length <= 0x10000000 && std::memcmp(meta + 4, "meta", 4) == 0);
            try {
                // The file's own metadata is written back to it. If that throws, the block is
                // freed before the exception travels on to the handler in each, so no leak is
                // reported.
                UQTUtils::AddMetaData(s, reinterpret_cast<const QT64AtomHeader*>(meta));
            } catch (...) {
                std::free(meta);
                throw;
            }
            std::free(meta);
        }
    });
    each([&](const TFSSpec& s) {
        // A minimal 'meta' of zeros behind its header, so that AddMetaData also runs for inputs
        // that yield no metadata of their own.
        UInt8 meta[64] = {0, 0, 0, 64, 'm', 'e', 't', 'a'};
        UQTUtils::AddMetaData(s, reinterpret_cast<const QT64AtomHeader*>(meta));
    });
    each([&](const TFSSpec& s) {
        if (UQTUtils::ConvertFileToM4A(s) == 0) {
            CBigFile file(s, true);
            file.Open(fsRdPerm);
            UInt8 type[12];
            file.ReadAt(type, 12, 0);
            Check(std::memcmp(type + 4, "ftypM4A ", 8) == 0);
        }
    });
    // The input as a movie atom in memory, bounded by its length.
    std::vector<UInt8> block(data, data + size);
    // An empty input still gets a block with room for a header, while the length passed on stays
    // the true one.
    block.resize(std::max<size_t>(block.size(), 8));
    UQTUtils::detail::ApplyDisplayRatio(block.data(), SInt64(size), ratio);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    // The bytes that form the first atom's size also steer the edits, so one input fixes both the
    // data and the parameters.
    const SInt32 delta = size >= 4 ? SInt32((UInt32(data[0]) << 24) | (data[1] << 16) | (data[2] << 8) | data[3]) : 0;

    // The input as a raw block, as given and with its root size made to fit.
    if (size >= 8) {
        // As given, the root size seldom equals the input length and the constructor refuses; the
        // second pass writes the length into the first four bytes so that the edits are reached.
        for (int fit = 0; fit < 2; ++fit) {
            auto* block = static_cast<UInt8*>(std::calloc(1, size + 4096));
            std::memcpy(block, data, size);
            if (fit) {
                block[0] = UInt8(size >> 24);
                block[1] = UInt8(size >> 16);
                block[2] = UInt8(size >> 8);
                block[3] = UInt8(size);
            }
            Editor(block, SInt32(size), delta);
        }
    }

    // The input as a movie file.
    try {
        const TFSSpec spec(WriteCopy(data, size).c_str());
        SInt32 length = 0;
        if (UInt8* block = UQTUtils::ReadMovieAtom(spec, length))
            Editor(block, length, delta);
        UQTUtils::GetMovieFileDuration(spec);
        {
            CBigFile file(spec, true);
            file.Open(fsRdPerm);
            SInt64 start = 0;
            const SInt64 at = UQTUtils::FindTopLevelAtom(file, start, file.GetSize(), FourCC("moov"));
            Check(at == -1 || at == start);
            UQTUtils::MovieAtomRegion region;
            UQTUtils::FindMovieAtomRegion(file, &region);
        }
        // Bit 0 chooses the file type flag and bits 1 to 13 the extra space, 0 to 8191, which
        // includes the refused values 1 to 7. A throw here skips the remaining calls of this
        // block, but Patches still runs.
        UQTUtils::EnforceMovieAtomInFront(TFSSpec(WriteCopy(data, size).c_str()), (delta & 1) != 0,
                                          (delta >> 1) & 0x1FFF);
        UQTUtils::PlaceMovieAtomInFront(TFSSpec(WriteCopy(data, size).c_str()), (delta & 2) != 0);
        UQTUtils::RemoveDuplicateMovieAtom(TFSSpec(WriteCopy(data, size).c_str()));
        UQTUtils::FixupMediaDataAtom(TFSSpec(WriteCopy(data, size).c_str()));
        WriteBack(TFSSpec(WriteCopy(data, size).c_str()), delta);
    } catch (const LException&) {
    }
    Patches(data, size, delta);
    return 0;
}
