/*
 * Moves the top-level atoms of a movie file about in place so that 'moov' comes ahead of the
 * media, and repairs duplicate 'moov' atoms and wrapped 'mdat' sizes. Three of the four entry
 * points learn the layout through WalkTopLevelAtoms; the size repair walks by itself, since it
 * corrects sizes on the way. Copying 'moov' into free space leaves the media, and with it the
 * chunk offsets, untouched. Where no free space fits, EnforceMovieAtomInFront shifts the media
 * towards the end and raises the chunk offsets by the same distance.
 */
#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/MovieFileWalk.h"
#include "qtutils/moviefile/UQTUtilsMovieFile.h"

#include "foundation/CBigFile.h"

#include <ByteOrder.h>
#include <CarbonCore/Files.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace UQTUtils {

namespace {

constexpr SInt64 kPiece = 0x1000000;
constexpr SInt64 kMinMovieAtom = 256;
constexpr SInt64 kMaxMovieAtom = 0x10000000;

bool IsFreeType(OSType type) { return type == FourCC("free") || type == FourCC("skip"); }

// Replaces the eight header bytes and leaves the payload alone, so an old 'moov' rewritten as
// 'free' with its own size disappears without moving its neighbours.
void WriteHeader(CBigFile& file, SInt64 position, UInt32 size, OSType type)
{
    UInt8 header[8];
    StoreBE32(header, size);
    StoreBE32(header + 4, type);
    file.WriteAt(header, 8, position);
}

void WriteZeros(CBigFile& file, SInt64 position, SInt64 count)
{
    // A negative count gives an empty buffer and a loop that is not entered, so callers may pass a
    // length minus 8 untested.
    std::vector<UInt8> zeros(size_t(std::min<SInt64>(std::max<SInt64>(count, 0), 1 << 20)), 0);
    for (SInt64 done = 0; done < count;) {
        const SInt32 n = SInt32(std::min<SInt64>(count - done, SInt64(zeros.size())));
        file.WriteAt(zeros.data(), n, position + done);
        done += n;
    }
}

// {32, 'ftyp', 'qt  ', 0x20050300, 'qt  ', 0, 0, 0}
void BuiltTypeAtom(UInt8* out)
{
    std::memset(out, 0, 32);
    StoreBE32(out, 32);
    StoreBE32(out + 4, FourCC("ftyp"));
    StoreBE32(out + 8, FourCC("qt  "));
    StoreBE32(out + 12, 0x20050300);
    StoreBE32(out + 16, FourCC("qt  "));
}

// The data fork opened for reading and writing, or none when the file cannot be named.
std::unique_ptr<CBigFile> OpenForRewrite(const TFSSpec& spec)
{
    FSRef ref;
    if (!spec.IsValid() || !spec.GetFSRef(&ref))
        return nullptr;
    auto file = std::make_unique<CBigFile>(spec, true);
    file->Open(fsRdWrPerm);
    return file;
}

OSType FirstAtomType(CBigFile& file)
{
    UInt8 header[8];
    file.ReadAt(header, 8, 0);
    return LoadBE32(header + 4);
}

}   // namespace

// One walk collects the layout, then 'moov' is either copied into free space ahead of the media or
// the media is shifted up to make room. extraFreeSpace matters for the shift alone, and there only
// if 'moov' ends the file, as otherwise the media would run over the atoms behind.
OSStatus EnforceMovieAtomInFront(const TFSSpec& spec, bool writeFileType, SInt32 extraFreeSpace)
{
    // No 'free' atom is shorter than its header.
    if (extraFreeSpace < 0 || (extraFreeSpace > 0 && extraFreeSpace < 8))
        return -50;
    auto file = OpenForRewrite(spec);
    if (!file)
        return -43;
    CBigFile& f = *file;
    const SInt64 length = f.GetSize();
    if (length < 256 || !IsMovieFileType(FirstAtomType(f)))
        return -43;

    UInt8 type[256];
    SInt64 n = 0;
    if (writeFileType) {
        BuiltTypeAtom(type);
        n = 32;
    }
    SInt64 freeAt = -1, m = 0, typeAt = -1;
    SInt64 mediaAt = -1, mediaLength = 0;
    SInt64 moovAt = -1, S = 0;
    TopLevelAtom previous{0, 0, -1, 0, 0};
    WalkTopLevelAtoms(f, 0, length, [&](const TopLevelAtom& atom) {
        if (IsFreeType(atom.type) && mediaAt < 0) {
            // Free atoms that touch are added up: 100 bytes at 32 and 50 at 132 make a region of
            // 150. One lying apart must be larger to replace the region.
            if (freeAt >= 0 && atom.offset == freeAt + m) {
                m += atom.size;
            } else if (atom.size > m) {
                freeAt = atom.offset;
                m = atom.size;
            }
        } else if (atom.type == FourCC("ftyp")) {
            if (atom.size < 16 || atom.size > 256)
                return false;
            if (atom.offset == 0 || (freeAt == 0 && atom.offset == m)) {
                f.ReadAt(type, SInt32(atom.size), atom.offset);
                n = atom.size;
                typeAt = atom.offset;
            }
        } else if (atom.type == FourCC("mdat")) {
            if (mediaAt < 0) {
                // An adjoining 'wide' atom travels with the media: 'wide' of 8 bytes at 32 and
                // 'mdat' of 1000 at 40 give mediaAt 32 and mediaLength 1008.
                const bool wide = previous.type == FourCC("wide") && previous.offset + previous.size == atom.offset;
                mediaAt = wide ? previous.offset : atom.offset;
                mediaLength = atom.offset + atom.size - mediaAt;
            } else {
                mediaLength = atom.offset + atom.size - mediaAt;
            }
        } else if (atom.type == FourCC("moov")) {
            // Testing the 32-bit field also refuses a 'moov' with a 64-bit size (field 1) or one
            // that runs to the end (field 0).
            if (atom.sizeField < kMinMovieAtom || atom.sizeField > kMaxMovieAtom)
                return false;
            moovAt = atom.offset;
            S = atom.size;
        }
        previous = atom;
        return true;
    });
    if (moovAt < 0 || mediaAt < 0)
        return -43;
    if (moovAt < mediaAt)
        return 0;
    const bool moovLast = moovAt + S == length;
    // A rest of 1 to 7 bytes could not hold a 'free' header. For S = 1000 a region of 1000 or 1008
    // will do, one of 1004 will not.
    const bool fitsFree = freeAt >= 0 && (m == S || m >= S + 8);
    // The shift needs 'moov' directly behind the media, because the media moves up into the space
    // that 'moov' gives up.
    if (!fitsFree && mediaAt + mediaLength != moovAt)
        return -43;

    std::unique_ptr<UInt8, decltype(&std::free)> block(static_cast<UInt8*>(std::calloc(1, size_t(S) + 4096)),
                                                       &std::free);
    if (!block)
        return -43;
    f.ReadAt(block.get(), SInt32(S), moovAt);

    // The type atom goes in front only where the free region starts the file.
    if (n > 0 && typeAt != 0 && freeAt == 0) {
        if (typeAt >= 0) {
            // Free region and type atom swap places: 1000 free bytes followed by a 32-byte 'ftyp'
            // become 'ftyp' at 0 and 'free' at 32, still ending at 1032.
            f.WriteAt(type, SInt32(n), 0);
            freeAt = n;
            WriteHeader(f, n, UInt32(m), FourCC("free"));
            WriteZeros(f, n + 8, std::min(n, m) - 8);
        } else if (m == n) {
            f.WriteAt(type, SInt32(n), 0);
            freeAt = n;
            m = 0;
        } else if (m >= n + 8) {
            f.WriteAt(type, SInt32(n), 0);
            freeAt = n;
            m -= n;
            WriteHeader(f, n, UInt32(m), FourCC("free"));
        }
    }

    // Tested again because the type atom may have taken 32 bytes of the region, so that one which
    // fitted exactly is now too small.
    if (freeAt >= 0 && m > 0 && (m == S || m >= S + 8)) {
        f.WriteAt(block.get(), SInt32(S), freeAt);
        if (m >= S + 8)
            WriteHeader(f, freeAt + S, UInt32(m - S), FourCC("free"));
        if (moovLast)
            f.SetSize(moovAt);
        else
            WriteHeader(f, moovAt, UInt32(S), FourCC("free"));
        f.Close();
        return 0;
    }
    if (mediaAt + mediaLength != moovAt)
        return -43;

    // The shift must cover the atom as the shift itself grows it (a table promoted to 64-bit offsets).
    const SInt64 extra = moovLast ? extraFreeSpace : 0;
    SInt64 grown = S;
    std::unique_ptr<CMovieAtomBuffer> edited;
    // Each round starts from an unedited copy, as the offsets must be raised once, by the final
    // distance. With S = 1000 and no extra space the first round shifts by 1000; if the atom comes
    // out 1400 long, the next one shifts by 1400 and is the last if the length stays there.
    for (;;) {
        UInt8* copy = static_cast<UInt8*>(std::calloc(1, size_t(S) + 4096));
        if (copy == nullptr)
            return -43;
        std::memcpy(copy, block.get(), size_t(S));
        edited = std::make_unique<CMovieAtomBuffer>(copy, SInt32(S), SInt32(S));
        const SInt64 shift = grown + extra;
        if (shift > 0x7FFFFFFF)
            return -50;
        if (const OSStatus status = edited->OffsetChunkOffsets(SInt32(shift)); status != 0)
            return status;
        if (edited->GetLength() == grown)
            break;
        grown = edited->GetLength();
    }
    // A grown atom behind which more atoms follow would run over them.
    if (grown != S && !moovLast)
        return -50;
    const SInt64 D = grown + extra;
    std::unique_ptr<UInt8, decltype(&std::free)> buffer(static_cast<UInt8*>(std::malloc(size_t(kPiece) + 4096)),
                                                        &std::free);
    if (!buffer)
        return -43;
    // The old and new places can overlap, so copying runs from the end backwards; forwards it
    // would overwrite media not yet read. 40 MiB move as 24 to 40, then 8 to 24, then 0 to 8.
    for (SInt64 remaining = mediaLength; remaining > 0;) {
        const SInt64 piece = std::min(kPiece, remaining);
        const SInt64 from = mediaAt + remaining - piece;
        f.ReadAt(buffer.get(), SInt32(piece), from);
        f.WriteAt(buffer.get(), SInt32(piece), from + D);
        remaining -= piece;
    }
    // Must follow the copying, as it overwrites the former start of the media. Atom and extra free
    // space together fill the D bytes gained.
    f.WriteAt(edited->GetBlock(), edited->GetLength(), mediaAt);
    if (extra > 0) {
        WriteHeader(f, mediaAt + grown, UInt32(extra), FourCC("free"));
        WriteZeros(f, mediaAt + grown + 8, extra - 8);
    }
    f.Close();
    return 0;
}

// Uses the free atom that opens the file as a reserve, so the media stays put. During the walk W
// is where the free space begins and r how much is left. A result of 0 does not prove a move: it
// also comes back when 'moov' was in front already or did not fit.
OSStatus PlaceMovieAtomInFront(const TFSSpec& spec, bool writeFileType)
{
    auto file = OpenForRewrite(spec);
    if (!file)
        return -43;
    CBigFile& f = *file;
    const SInt64 length = f.GetSize();
    if (length < 256)
        return -43;
    UInt8 header[16];
    f.ReadAt(header, 16, 0);
    const OSType first = LoadBE32(header + 4);
    if (first == FourCC("moov"))
        return 0;
    if (first == FourCC("ftyp")) {
        const UInt32 size = LoadBE32(header);
        if (size >= 16 && size <= 64 && size + 8 <= length) {
            f.ReadAt(header, 8, size);
            if (LoadBE32(header + 4) == FourCC("moov"))
                return 0;
        }
        return -43;
    }
    if (!IsFreeType(first))
        return -43;
    SInt64 r = LoadBE32(header);
    if (r < 100)
        return -43;
    if (r + 8 > length)
        return 0;
    const SInt64 reserveAt = r;
    SInt64 W = 0, freeAt = 0;
    SInt64 t = writeFileType ? 32 : 0;
    SInt64 oldAt = -1;
    int mdatBehind = 0;
    // The callback may write during the walk because the current header has been read already and
    // the next position comes from atom.size.
    WalkTopLevelAtoms(f, reserveAt, length, [&](const TopLevelAtom& atom) {
        if (atom.type == FourCC("ftyp")) {
            if (atom.offset != freeAt + r || W != 0 || oldAt >= 0 || atom.size < 16 || atom.size > 64)
                return false;
            UInt8 type[64];
            f.ReadAt(type, SInt32(atom.size), atom.offset);
            f.WriteAt(type, SInt32(atom.size), 0);
            WriteZeros(f, atom.offset, atom.size);
            WriteHeader(f, atom.size, UInt32(r), FourCC("free"));
            freeAt = W = atom.size;
            t = 0;   // the file's own type atom stands in front already
        } else if (atom.type == FourCC("moov")) {
            // Later movie atoms are retired; rewriting the size field unchanged keeps a 64-bit or
            // open-ended size valid.
            if (oldAt >= 0) {
                WriteHeader(f, atom.offset, atom.sizeField, FourCC("free"));
                return true;
            }
            // The 8 leaves room for the header of the remaining 'free' atom. With r = 5000, t = 32
            // and a 'moov' of 3000, the type atom goes to 0, 'moov' to 32 and 'free' to 3032 with
            // 1968 bytes, which ends at 5000 again.
            if (atom.sizeField < kMinMovieAtom || atom.sizeField > kMaxMovieAtom || r < atom.size + t + 8)
                return false;
            if (t == 32) {
                UInt8 type[32];
                BuiltTypeAtom(type);
                f.WriteAt(type, 32, W);
                W += 32;
                r -= 32;
            }
            std::unique_ptr<UInt8, decltype(&std::free)> block(static_cast<UInt8*>(std::malloc(size_t(atom.size))),
                                                               &std::free);
            if (!block)
                return false;
            f.ReadAt(block.get(), SInt32(atom.size), atom.offset);
            f.WriteAt(block.get(), SInt32(atom.size), W);
            WriteHeader(f, atom.offset, atom.sizeField, FourCC("free"));
            W += atom.size;
            r -= atom.size;
            WriteHeader(f, W, UInt32(r), FourCC("free"));
            oldAt = atom.offset;
        } else if (atom.type == FourCC("mdat") && oldAt >= 0) {
            ++mdatBehind;
        }
        return true;
    });
    // The file may be cut at the old 'moov' only while no media lies behind it.
    if (oldAt >= 0 && mdatBehind == 0)
        f.SetSize(oldAt);
    f.Close();
    return 0;
}

// The first 'moov' is kept and later ones become 'free'. If no 'mdat' follows the first duplicate,
// the file is cut there, which drops whatever other atoms lie behind it too.
OSStatus RemoveDuplicateMovieAtom(const TFSSpec& spec)
{
    auto file = OpenForRewrite(spec);
    if (!file)
        return -43;
    CBigFile& f = *file;
    const SInt64 length = f.GetSize();
    if (length < 256 || !IsMovieFileType(FirstAtomType(f)))
        return -43;
    bool seen = false;
    SInt64 duplicateAt = -1;
    int mdatBehind = 0;
    WalkTopLevelAtoms(f, 0, length, [&](const TopLevelAtom& atom) {
        if (atom.type == FourCC("moov")) {
            if (!seen) {
                seen = true;
                return true;
            }
            WriteHeader(f, atom.offset, atom.sizeField, FourCC("free"));
            if (duplicateAt < 0)
                duplicateAt = atom.offset;
        } else if (atom.type == FourCC("mdat") && duplicateAt >= 0) {
            ++mdatBehind;
        }
        return true;
    });
    if (duplicateAt >= 0 && mdatBehind == 0)
        f.SetSize(duplicateAt);
    f.Close();
    return 0;
}

// Gives an 'mdat' whose length overflowed the 32-bit size field a 64-bit size. The longer header
// takes its eight extra bytes from an 8-byte atom directly in front, so the payload does not move
// and chunk offsets stay valid.
OSStatus FixupMediaDataAtom(const TFSSpec& spec)
{
    auto file = OpenForRewrite(spec);
    if (!file)
        return -43;
    CBigFile& f = *file;
    const SInt64 length = f.GetSize();
    if (length < 0x7FFFFFFF)
        return 0;
    if (!IsMovieFileType(FirstAtomType(f)))
        return -43;
    SInt64 position = 0;
    SInt64 previousAt = -1;
    while (position + 8 <= length) {
        UInt8 header[16];
        f.ReadAt(header, 8, position);
        const UInt32 field = LoadBE32(header);
        const OSType type = LoadBE32(header + 4);
        SInt64 size = field;
        SInt64 headerLength = 8;
        if (field == 1 && position + 16 <= length) {
            f.ReadAt(header + 8, 8, position + 8);
            const UInt64 wide = (UInt64(LoadBE32(header + 8)) << 32) | LoadBE32(header + 12);
            size = wide > UInt64(INT64_MAX) ? INT64_MAX : SInt64(wide);
            headerLength = 16;
        } else if (field == 0) {
            size = length - position;
        }
        if (size < headerLength || size > length - position)
            break;
        // A 32-bit size field of 0 or 1 never wrapped.
        if (type == FourCC("mdat") && field > 1 && previousAt == position - 8) {
            SInt64 trueSize = -1;
            // What the field lost is a multiple of 2^32, so each candidate adds one more. An atom
            // of 5,000,000,000 bytes shows 705,032,704 and is found on the second try. A candidate
            // counts if it ends the file or a known atom type follows.
            for (SInt64 candidate = field; position + candidate <= length; candidate += 0x100000000LL) {
                if (position + candidate == length) {
                    trueSize = candidate;
                    break;
                }
                if (position + candidate + 8 > length)
                    break;
                UInt8 next[8];
                f.ReadAt(next, 8, position + candidate);
                const OSType nextType = LoadBE32(next + 4);
                if (IsMovieFileType(nextType) || nextType == FourCC("uuid")) {
                    trueSize = candidate;
                    break;
                }
            }
            if (trueSize >= 0 && trueSize != size) {
                UInt8 repaired[16];
                StoreBE32(repaired, 1);
                StoreBE32(repaired + 4, FourCC("mdat"));
                // The repaired atom starts at the one in front, eight bytes earlier, and is that
                // much longer.
                const UInt64 total = UInt64(trueSize) + 8;
                StoreBE32(repaired + 8, UInt32(total >> 32));
                StoreBE32(repaired + 12, UInt32(total));
                f.WriteAt(repaired, 16, position - 8);
                size = trueSize;
            }
        }
        previousAt = position;
        position += size;
    }
    f.Close();
    return 0;
}

}   // namespace UQTUtils
