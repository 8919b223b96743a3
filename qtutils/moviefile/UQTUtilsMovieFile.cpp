/*
 * Gets a movie file's movie atom into memory, reads its duration, and tells MPEG files by type
 * code. ReadMovieAtom searches the data fork first, turns to the resource fork when that gave no
 * block, and sends the result through Inflate, which returns its input unchanged unless it is a
 * well-formed compressed atom that unpacks properly. Blocks travel as owning pointers, so an early
 * return frees them, until the final release hands the memory to the caller. GetMovieFileDuration
 * reads the header straight from the file and loads no atom.
 */
#include "qtutils/moviefile/UQTUtilsMovieFile.h"

#include "qtutils/moviefile/MovieFileWalk.h"

#include "foundation/CBigFile.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>
#include <QuickTime/Components.h>
#include <QuickTime/QuickTimeComponents.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace UQTUtils {

namespace {

using Block = std::unique_ptr<UInt8, decltype(&std::free)>;

// The 4096 spare bytes give an editor room to grow the atom, and the zero fill stands in for bytes
// a short read does not deliver. Null when the allocation fails, so callers test it.
Block NewBlock(SInt64 length) { return Block(static_cast<UInt8*>(std::calloc(1, size_t(length) + 4096)), &std::free); }

// The first 'moov' resource of the file's resource fork, when it is longer than 100 bytes.
Block ReadMovieResource(const TFSSpec& file, SInt32& length)
{
    Block block(nullptr, &std::free);
    FSRef ref;
    if (!file.GetFSRef(&ref))
        return block;
    // Opening a resource file makes it the current one, so the caller's choice is kept and put
    // back at the end.
    const ResFileRefNum saved = CurResFile();
    const ResFileRefNum refNum = FSOpenResFile(&ref, fsRdPerm);
    if (refNum == -1)
        return block;
    UseResFile(refNum);
    if (Handle resource = Get1IndResource(FourCC("moov"), 1)) {
        const Size size = GetHandleSize(resource);
        if (size > 100 && size <= 0x10000000) {
            block = NewBlock(size);
            if (block) {
                // Copied because the handle belongs to the resource file and goes away when that
                // file is closed.
                std::memcpy(block.get(), *resource, size_t(size));
                length = SInt32(size);
            }
        }
    }
    CloseResFile(refNum);
    if (saved != refNum)
        UseResFile(saved);
    return block;
}

// 'moov' { 'cmov' { 'dcom' type, 'cmvd' U data } } inflated through the type's data decompressor.
Block Inflate(Block block, SInt32& length)
{
    const UInt8* p = block.get();
    // For a length of 1000 the sizes must be 1000 for 'moov', 992 for 'cmov', 12 for 'dcom' and
    // 972 for 'cmvd', each atom filling its parent. The length test comes first because the later
    // ones read up to byte 35.
    if (length <= 40 || LoadBE32(p) != UInt32(length) || LoadBE32(p + 4) != FourCC("moov") ||
        LoadBE32(p + 8) != UInt32(length - 8) || LoadBE32(p + 12) != FourCC("cmov") || LoadBE32(p + 16) != 12 ||
        LoadBE32(p + 20) != FourCC("dcom") || LoadBE32(p + 24) == 0 || LoadBE32(p + 28) != UInt32(length - 28) ||
        LoadBE32(p + 32) != FourCC("cmvd"))
        return block;
    const UInt32 unpacked = LoadBE32(p + 36);
    if (unpacked <= 8 || unpacked > 0xFFFFFF)
        return block;
    ComponentInstance codec = OpenDefaultComponent(DataDecompressorComponentType, LoadBE32(p + 24));
    if (codec == nullptr)
        return block;
    Block result = NewBlock(unpacked);
    // The output counts only if its own header repeats the announced size and says 'moov'.
    // Otherwise the compressed block is returned and length still describes it.
    const bool inflated =
        result && DataCodecDecompress(codec, block.get() + 40, UInt32(length - 40), result.get(), unpacked) == noErr &&
        LoadBE32(result.get()) == unpacked && LoadBE32(result.get() + 4) == FourCC("moov");
    CloseComponent(codec);
    if (!inflated)
        return block;
    length = SInt32(unpacked);
    return result;
}

}   // namespace

UInt8* ReadMovieAtom(const TFSSpec& file, SInt32& length)
{
    if (!file.IsValid() || !file.Exists())
        return nullptr;
    Block block(nullptr, &std::free);
    {
        CBigFile f(file, true);
        f.Open(fsRdPerm);
        const SInt64 size = f.GetSize();
        if (size < 2048)
            return nullptr;
        UInt8 header[8];
        f.ReadAt(header, 8, 0);
        if (IsMovieFileType(LoadBE32(header + 4))) {
            SInt64 start = 0;
            const SInt64 position = FindTopLevelAtom(f, start, size, FourCC("moov"));
            if (position >= 0) {
                f.ReadAt(header, 8, position);
                // The stored 32-bit size is the length, even the 0 or 1 of a long atom, which the editor
                // then refuses; atoms past the movie-atom limit are not loaded.
                const UInt32 stored = LoadBE32(header);
                if (stored <= 0x10000000) {
                    block = NewBlock(stored);
                    if (block) {
                        // An atom claiming more than the file holds is read as far as the file
                        // goes: at 3000 in a 5000-byte file, a stored size of 4000 gives 2000
                        // bytes read and 2000 zeros.
                        f.ReadAt(block.get(), SInt32(std::min<SInt64>(stored, size - position)), position);
                        length = SInt32(stored);
                    }
                }
            }
        }
    }
    if (!block)
        block = ReadMovieResource(file, length);
    if (!block)
        return nullptr;
    return Inflate(std::move(block), length).release();
}

SInt64 GetMovieFileDuration(const TFSSpec& file)
{
    if (!file.IsValid() || !file.Exists())
        return 0;
    CBigFile f(file, true);
    f.Open(fsRdPerm);
    const SInt64 size = f.GetSize();
    if (size < 4096)
        return 0;
    UInt8 header[8];
    f.ReadAt(header, 8, 0);
    if (!IsMovieFileType(LoadBE32(header + 4)))
        return 0;
    SInt64 result = 0;
    WalkTopLevelAtoms(f, 0, size, [&](const TopLevelAtom& atom) {
        if (atom.type == FourCC("moov")) {
            UInt8 mvhd[108] = {};
            SInt64 got = 0;
            // The read starts right behind the 'moov' header, so 'mvhd' has to be the first child.
            // It is clamped because the atom may lie near the end of the file; 28 bytes reach
            // through the duration field.
            f.ReadAtClamped(mvhd, sizeof mvhd, atom.offset + 8, &got);
            const UInt32 mvhdSize = LoadBE32(mvhd);
            if (got < 28 || LoadBE32(mvhd + 4) != FourCC("mvhd") || mvhdSize < 100 || mvhd[8] != 0)
                return false;
            // A scale of 600 with a duration of 3000 is 5 seconds, which gives 450000 ticks.
            const UInt32 scale = LoadBE32(mvhd + 20);
            // A time scale of 0 is never divided by.
            if (scale != 0)
                result = SInt64(std::llround(double(LoadBE32(mvhd + 24)) * 90000.0 / scale));
            return false;
        }
        // The walk goes on only while more than 124 bytes follow this atom.
        return atom.offset + atom.size + 124 < size;
    });
    return result;
}

bool IsMPEGFileType(const TFSSpec& file)
{
    static constexpr OSType kTypes[] = {FourCC("DAT "), FourCC("M15 "), FourCC("M1A "), FourCC("M1S "), FourCC("M1V "),
                                        FourCC("M2A "), FourCC("M3U "), FourCC("M75 "), FourCC("MP2 "), FourCC("MP3 "),
                                        FourCC("MPA "), FourCC("MPEG"), FourCC("MPG "), FourCC("MPG2"), FourCC("MPG3"),
                                        FourCC("MPGA"), FourCC("MPGV"), FourCC("MPGa"), FourCC("MPGv"), FourCC("MPGx"),
                                        FourCC("MPM "), FourCC("MPV "), FourCC("Mp3 "), FourCC("MooV")};
    // The comparison is exact, so case and trailing spaces count, and 'MooV' is accepted too.
    const OSType type = file.GetFileType();
    for (OSType t : kTypes)
        if (t == type)
            return true;
    return false;
}

}   // namespace UQTUtils
