/*
 * Follows the chain of top-level atoms in a movie file and, building on that, finds a movie atom
 * with the free space beside it and writes an edited one back. FindMovieAtomRegion records
 * absolute offsets, so its result must reach WriteBackMovieAtom before anything else changes the
 * file's layout. The write-back ends by retiring other movie atoms and closing the file.
 */
#include "qtutils/moviefile/MovieFileWalk.h"

#include <ByteOrder.h>

#include <algorithm>
#include <vector>

namespace UQTUtils {

namespace {

constexpr SInt64 kRegionLimit = 0x7FFFFFFF;

bool IsFreeType(OSType type) { return type == FourCC("free") || type == FourCC("skip"); }

// A zero-filled 'free' atom of size bytes at position; size is at least 8 and below 2^31.
void WriteFreeAtom(CBigFile& file, SInt64 position, SInt64 size)
{
    std::vector<UInt8> zeros(size_t(std::min<SInt64>(size, 1 << 20)), 0);
    StoreBE32(zeros.data(), UInt32(size));
    StoreBE32(zeros.data() + 4, FourCC("free"));
    SInt64 done = 0;
    while (done < size) {
        const SInt32 count = SInt32(std::min<SInt64>(size - done, SInt64(zeros.size())));
        file.WriteAt(zeros.data(), count, position + done);
        // The header belongs to the first piece alone; later pieces must be plain zeros.
        if (done == 0)
            std::fill(zeros.begin(), zeros.begin() + 8, 0);
        done += count;
    }
}

}   // namespace

bool IsMovieFileType(OSType type)
{
    return type == FourCC("ftyp") || type == FourCC("moov") || type == FourCC("mdat") || type == FourCC("wide") ||
           type == FourCC("free") || type == FourCC("skip");
}

// Returns the offset at which the walk stopped. That equals end if the atoms fill the range
// exactly; otherwise it is the start of the atom that visit refused or that does not fit, or of a
// rest shorter than a header.
SInt64 WalkTopLevelAtoms(CBigFile& file, SInt64 start, SInt64 end,
                         const std::function<bool(const TopLevelAtom&)>& visit)
{
    SInt64 position = start;
    while (position + 8 <= end) {
        UInt8 header[16];
        file.ReadAt(header, 8, position);
        TopLevelAtom atom{LoadBE32(header + 4), LoadBE32(header), position, LoadBE32(header), 8};
        // With fewer than 16 bytes left the size stays 1, which is less than a header and ends the
        // walk.
        if (atom.sizeField == 1 && position + 16 <= end) {
            file.ReadAt(header + 8, 8, position + 8);
            const UInt64 wide = (UInt64(LoadBE32(header + 8)) << 32) | LoadBE32(header + 12);
            // Sizes beyond any file cannot be walked; the comparison below stops them.
            atom.size = wide > UInt64(INT64_MAX) ? INT64_MAX : SInt64(wide);
            atom.headerLength = 16;
        } else if (atom.sizeField == 0) {
            atom.size = end - position;
        }
        // Compared by subtraction, since position + INT64_MAX would overflow.
        if (atom.size < atom.headerLength || atom.size > end - position)
            return position;
        if (!visit(atom))
            return position;
        position += atom.size;
    }
    return position;
}

SInt64 FindTopLevelAtom(CBigFile& file, SInt64& start, SInt64 length, OSType type)
{
    if (start < 0 || length < 8)
        return -1;
    const SInt64 fileLength = file.GetSize();
    // Limits the range to the file without adding first, so a huge length cannot overflow. start
    // changes only on a find.
    const SInt64 end = length > fileLength - start ? fileLength : start + length;
    if (end - start < 8)
        return -1;
    SInt64 found = -1;
    WalkTopLevelAtoms(file, start, end, [&](const TopLevelAtom& atom) {
        if (atom.type != type)
            return true;
        found = atom.offset;
        return false;
    });
    if (found >= 0)
        start = found;
    return found;
}

// moovOffset ends up at the last 'moov'. The region begins as the first one and moves to a later
// one if that directly follows a free atom, which it then includes. One free atom right behind the
// region's 'moov' is added: 1000 bytes at 32 and 500 free at 1032 give 1500 at 32.
bool FindMovieAtomRegion(CBigFile& file, MovieAtomRegion* region)
{
    *region = MovieAtomRegion{};
    const SInt64 length = file.GetSize();
    SInt64 regionMoov = -1;
    bool refused = false;
    TopLevelAtom previous{0, 0, -1, 0, 0};
    const SInt64 end = WalkTopLevelAtoms(file, 0, length, [&](const TopLevelAtom& atom) {
        if (atom.type == FourCC("moov")) {
            if (atom.sizeField < 256 || atom.sizeField > 0x10000000) {
                refused = true;
                return false;
            }
            region->moovOffset = atom.offset;
            region->moovSize = atom.size;
            region->moovOffsets.push_back(atom.offset);
            if (region->regionOffset < 0) {
                region->regionOffset = atom.offset;
                region->regionSize = atom.size;
                regionMoov = atom.offset;
            } else if (IsFreeType(previous.type) && previous.offset + previous.size == atom.offset &&
                       previous.size + atom.size < kRegionLimit) {
                region->regionOffset = previous.offset;
                region->regionSize = previous.size + atom.size;
                regionMoov = atom.offset;
            }
        } else if (IsFreeType(atom.type) && previous.offset == regionMoov && regionMoov >= 0 &&
                   region->regionOffset + region->regionSize == atom.offset &&
                   region->regionSize + atom.size < kRegionLimit) {
            region->regionSize += atom.size;
        }
        if (atom.sizeField == 0)
            region->openEndOffset = atom.offset;
        previous = atom;
        return true;
    });
    // Trailing bytes that form no atom make the file unusable here.
    if (refused || end != length || region->moovOffset < 0)
        return false;
    region->moovIsLast = region->moovOffset + region->moovSize == length;
    return true;
}

OSStatus WriteBackMovieAtom(CBigFile& file, const MovieAtomRegion& region, const UInt8* atom, SInt32 length)
{
    if (atom == nullptr || length < 8 || region.moovOffset < 0)
        return -50;
    // What the edit overwrites; movie atoms outside it are stale afterwards.
    SInt64 spanStart = region.regionOffset, spanEnd = region.regionOffset + region.regionSize;
    // Nothing follows the atom, so the file simply grows or shrinks with it.
    if (region.moovIsLast) {
        file.WriteAt(atom, length, region.moovOffset);
        file.SetSize(region.moovOffset + length);
        spanStart = region.moovOffset;
        spanEnd = region.moovOffset + length;
    } else if (length == region.regionSize || region.regionSize >= SInt64(length) + 8) {
        // A region of 1500 takes an atom of 1500 or of up to 1492 bytes, but not 1496, as a 'free'
        // atom needs 8.
        file.WriteAt(atom, length, region.regionOffset);
        if (region.regionSize >= SInt64(length) + 8)
            WriteFreeAtom(file, region.regionOffset + length, region.regionSize - length);
    } else {
        // Appended before the region is freed, so that a failed append leaves the old movie atom readable.
        const SInt64 oldLength = file.GetSize();
        if (region.openEndOffset >= 0) {
            // An atom running to the end would take the appended one in, hidden from every reader.
            const SInt64 openSize = oldLength - region.openEndOffset;
            if (openSize > SInt64(0xFFFFFFFF))
                return -43;
            UInt8 field[4];
            StoreBE32(field, UInt32(openSize));
            file.WriteAt(field, 4, region.openEndOffset);
        }
        try {
            file.WriteAt(atom, length, oldLength);
        } catch (...) {
            // A failure to restore the length is swallowed so that the caller sees the original
            // exception.
            try {
                file.SetSize(oldLength);
            } catch (...) {
            }
            throw;
        }
        WriteFreeAtom(file, region.regionOffset, region.regionSize);
    }
    // A stale movie atom would otherwise be read back in place of the edit: by this library's walks when it
    // comes later, by readers that take the first one when it comes earlier.
    UInt8 type[4];
    StoreBE32(type, FourCC("free"));
    // Offsets inside the span now lie within the new atom or a 'free' one, where these four bytes
    // would damage the payload. Outside it only the type changes, so the chain of sizes stays
    // intact.
    for (const SInt64 stale : region.moovOffsets)
        if (stale < spanStart || stale >= spanEnd)
            file.WriteAt(type, 4, stale + 4);
    file.Close();
    return 0;
}

}   // namespace UQTUtils
