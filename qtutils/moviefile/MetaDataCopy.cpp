/*
 * Reads the metadata atom of a movie file, puts one in, and rewrites a movie in place as an audio
 * file with one sound track. The three entry points share a path: open the file, find the movie
 * atom among the top-level atoms, load it into a CMovieAtomBuffer and search or edit it in memory.
 * The two that change the file write only after every edit has succeeded. The M4A conversion
 * leaves the media bytes where they are, so the chunk offsets stay valid, and fits the movie atom
 * around them.
 */
#include "qtutils/moviefile/MetaDataCopy.h"

#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/MovieFileWalk.h"
#include "qtutils/support/UQTUtilsSoundDescription.h"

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

constexpr SInt64 kMinMovieAtom = 256;
constexpr SInt64 kMaxAtom = 0x10000000;
constexpr SInt64 kMinMetaAtom = 64;

using Block = std::unique_ptr<UInt8, decltype(&std::free)>;

Block NewBlock(SInt64 length) { return Block(static_cast<UInt8*>(std::calloc(1, size_t(length))), &std::free); }

// Needs a file of at least 8 bytes; the callers test for 256 first.
OSType FirstAtomType(CBigFile& file)
{
    UInt8 header[8];
    file.ReadAt(header, 8, 0);
    return LoadBE32(header + 4);
}

std::unique_ptr<CBigFile> OpenFile(const TFSSpec& spec)
{
    auto file = std::make_unique<CBigFile>(spec, true);
    file->Open(fsRdWrPerm);
    return file;
}

// A movie atom read into an editor with extra bytes of room.
std::unique_ptr<CMovieAtomBuffer> LoadEditor(CBigFile& file, SInt64 offset, SInt64 size, SInt64 extra)
{
    // The extra room lets edits that fit in it go without a reallocation: 1000 bytes with 200
    // extra get 5296. The limit below also keeps the casts to SInt32 exact.
    const SInt64 capacity = size + extra + CMovieAtomBuffer::kSpare;
    if (capacity > CMovieAtomBuffer::kMaxCapacity)
        return nullptr;
    Block block = NewBlock(capacity);
    if (!block)
        return nullptr;
    file.ReadAt(block.get(), SInt32(size), offset);
    return std::make_unique<CMovieAtomBuffer>(block.release(), SInt32(size), SInt32(capacity));
}

// size must be at least 8, which the conversion ensures. The zeros go out in pieces of up to 1 MiB
// and cover the header's place too, so the header has to be written last.
void WriteZeroFreeAtom(CBigFile& file, SInt64 position, SInt64 size)
{
    std::vector<UInt8> zeros(size_t(std::min<SInt64>(size, 1 << 20)), 0);
    for (SInt64 done = 0; done < size;) {
        const SInt32 n = SInt32(std::min<SInt64>(size - done, SInt64(zeros.size())));
        file.WriteAt(zeros.data(), n, position + done);
        done += n;
    }
    UInt8 header[8];
    StoreBE32(header, UInt32(size));
    StoreBE32(header + 4, FourCC("free"));
    file.WriteAt(header, 8, position);
}

// Every chunk of the track (offset from 'stco' or 'co64', length from 'stsc' and 'stsz') lies inside
// [first, end). Tables that cannot be read count as not.
bool ChunksLieInside(const CMovieAtomBuffer& editor, SInt32 track, SInt64 first, SInt64 end)
{
    const SInt32 mdia = editor.FindChild(track, FourCC("mdia"), 0);
    const SInt32 minf = mdia < 0 ? -1 : editor.FindChild(mdia, FourCC("minf"), 0);
    const SInt32 stbl = minf < 0 ? -1 : editor.FindChild(minf, FourCC("stbl"), 0);
    if (stbl < 0)
        return false;
    const UInt8* block = editor.GetBlock();
    SInt32 stco = editor.FindChild(stbl, FourCC("stco"), 0);
    const bool wide = stco < 0;
    if (wide)
        stco = editor.FindChild(stbl, FourCC("co64"), 0);
    const SInt32 stsc = editor.FindChild(stbl, FourCC("stsc"), 0);
    const SInt32 stsz = editor.FindChild(stbl, FourCC("stsz"), 0);
    if (stco < 0 || stsc < 0 || stsz < 0)
        return false;
    const UInt32 stcoSize = LoadBE32(block + stco), stscSize = LoadBE32(block + stsc),
                 stszSize = LoadBE32(block + stsz);
    // The tables start after 16 fixed bytes, in 'stsz' after 20 because a constant sample size
    // precedes its count.
    if (stcoSize < 16 || stscSize < 16 || stszSize < 20)
        return false;
    const UInt64 chunks = LoadBE32(block + stco + 12);
    const UInt64 entrySize = wide ? 8 : 4;
    const UInt64 runs = LoadBE32(block + stsc + 12);
    const UInt32 constantSize = LoadBE32(block + stsz + 12);
    const UInt64 samples = LoadBE32(block + stsz + 16);
    // The factors come from 32-bit fields, so the 64-bit products cannot wrap. With a constant
    // sample size there is no size table to measure.
    if (chunks * entrySize > stcoSize - 16 || runs * 12 > stscSize - 16 ||
        (constantSize == 0 && samples * 4 > stszSize - 20))
        return false;
    UInt64 run = 0, sample = 0;
    for (UInt64 chunk = 1; chunk <= chunks; ++chunk) {
        // A 12-byte run holds a 1-based first chunk and a samples-per-chunk number, and is in
        // force until the next run begins: runs starting at 1 and 4 put chunks 1 to 3 in the first
        // and later ones in the second.
        while (run + 1 < runs && LoadBE32(block + stsc + 16 + 12 * (run + 1)) <= chunk)
            ++run;
        if (runs == 0 || LoadBE32(block + stsc + 16 + 12 * run) > chunk)
            return false;
        const UInt64 perChunk = LoadBE32(block + stsc + 16 + 12 * run + 4);
        // Keeps sample from passing samples, so the subtraction cannot wrap and the size look-ups
        // below stay inside the table.
        if (perChunk > samples - sample)
            return false;
        UInt64 length = 0;
        if (constantSize != 0) {
            length = perChunk * constantSize;
        } else {
            for (UInt64 s = 0; s < perChunk; ++s)
                length += LoadBE32(block + stsz + 20 + 4 * (sample + s));
        }
        sample += perChunk;
        const UInt8* entry = block + stco + 16 + entrySize * (chunk - 1);
        const UInt64 offset = wide ? LoadBE64(entry) : LoadBE32(entry);
        // offset is tested against end first, so the subtraction cannot wrap. With end at 1000, a
        // chunk at 900 may be 100 bytes long but not 101.
        if (offset < UInt64(first) || offset > UInt64(end) || length > UInt64(end) - offset)
            return false;
    }
    return true;
}

}   // namespace

UInt8* GetMetaData(const TFSSpec& spec)
{
    if (!spec.Exists())
        return nullptr;
    auto file = OpenFile(spec);
    const SInt64 length = file->GetSize();
    if (length < 256 || !IsMovieFileType(FirstAtomType(*file)))
        return nullptr;
    SInt64 moovAt = -1, moovSize = 0;
    WalkTopLevelAtoms(*file, 0, length, [&](const TopLevelAtom& atom) {
        if (atom.type != FourCC("moov"))
            return true;
        if (atom.sizeField < kMinMovieAtom || atom.sizeField > kMaxAtom)
            return false;
        moovAt = atom.offset;
        moovSize = atom.size;
        return true;
    });
    if (moovAt < 0)
        return nullptr;
    auto editor = LoadEditor(*file, moovAt, moovSize, 0);
    file->Close();
    if (!editor)
        return nullptr;
    // Tries the 'udta' atoms in turn, since the first may hold no 'meta' or one of unusable size;
    // the loop ends when FindChild runs out.
    for (SInt32 i = 0;; ++i) {
        const SInt32 udta = editor->FindChild(0, FourCC("udta"), i);
        if (udta < 0)
            return nullptr;
        const SInt32 meta = editor->FindChild(udta, FourCC("meta"), 0);
        if (meta < 0)
            continue;
        const SInt64 size = LoadBE32(editor->GetBlock() + meta);
        if (size < kMinMetaAtom || size > kMaxAtom)
            continue;
        if (UInt8* copy = static_cast<UInt8*>(std::calloc(1, size_t(size) + 4096))) {
            std::memcpy(copy, editor->GetBlock() + meta, size_t(size));
            return copy;
        }
    }
}

OSStatus AddMetaData(const TFSSpec& spec, const QT64AtomHeader* meta)
{
    if (!spec.Exists() || meta == nullptr)
        return -43;
    const auto* bytes = reinterpret_cast<const UInt8*>(meta);
    const SInt64 metaSize = LoadBE32(bytes);
    if (LoadBE32(bytes + 4) != FourCC("meta") || metaSize < kMinMetaAtom || metaSize > kMaxAtom)
        return -43;
    auto file = OpenFile(spec);
    MovieAtomRegion region;
    if (file->GetSize() < 256 || !IsMovieFileType(FirstAtomType(*file)) || !FindMovieAtomRegion(*file, &region))
        return -208;
    // Room for the new atom plus the 8-byte 'udta' that may have to be made.
    auto editor = LoadEditor(*file, region.moovOffset, region.moovSize, metaSize + 8);
    if (!editor)
        return -208;
    SInt32 udta = editor->FindChild(0, FourCC("udta"), 0);
    if (udta < 0) {
        UInt8 empty[8];
        StoreBE32(empty, 8);
        StoreBE32(empty + 4, FourCC("udta"));
        // The child count as index appends the empty 'udta' as the last child, and udta receives
        // its offset for the steps below.
        if (const OSStatus status = editor->InsertChild(0, editor->CountChildren(0), empty, &udta); status != 0)
            return status;
    }
    const SInt32 old = editor->FindChild(udta, FourCC("meta"), 0);
    // A new 'meta' goes in front of the other children. An error here returns before the movie
    // atom is written back.
    const OSStatus status = old >= 0 ? editor->ReplaceAtom(old, meta) : editor->InsertChild(udta, 0, meta, nullptr);
    if (status != 0)
        return status;
    return WriteBackMovieAtom(*file, region, editor->GetBlock(), editor->GetLength());
}

OSStatus ConvertFileToM4A(const TFSSpec& spec)
{
    FSRef ref;
    if (!spec.IsValid() || !spec.GetFSRef(&ref))
        return -43;
    auto file = OpenFile(spec);
    if (file->GetSize() < 256)
        return -43;
    SInt64 mediaAt = -1, mediaSize = 0, moovAt = -1, moovSize = 0;
    WalkTopLevelAtoms(*file, 0, file->GetSize(), [&](const TopLevelAtom& atom) {
        switch (atom.type) {
        case FourCC("mdat"):
            // An atom with a 64-bit size has 1 in its size field and fails this test, so the one
            // kept has an 8-byte header, as mediaAt + 8 below assumes. A later match replaces an
            // earlier one.
            if (atom.sizeField > 256) {
                mediaAt = atom.offset;
                mediaSize = atom.size;
            }
            return true;
        case FourCC("wide"):
        case FourCC("free"):
        case FourCC("skip"):
        case FourCC("ftyp"): return true;
        case FourCC("moov"):
            if (atom.sizeField < kMinMovieAtom || atom.sizeField > kMaxAtom)
                return false;
            moovAt = atom.offset;
            moovSize = atom.size;
            return true;
        default: return false;
        }
    });
    // The 32-byte type atom must either end exactly where the media atom begins or leave at least
    // the 8 bytes a 'free' atom needs, so 33 to 39 are refused as well as anything under 32.
    if (moovAt < 0 || mediaAt < 0 || mediaAt > kMaxAtom || (mediaAt != 32 && mediaAt < 40))
        return -43;
    auto editor = LoadEditor(*file, moovAt, moovSize, 0);
    if (!editor || editor->CountChildren(0) == 0)
        return -43;

    bool kept = false;
    // index moves on only past children that stay; after a removal the next sibling has slid into
    // the same place. From 'mvhd', video, sound, 'udta', the video track goes at index 1, the
    // sound track is then found there, and the loop ends at index 3.
    for (SInt32 index = 0;;) {
        OSType type;
        const SInt32 child = editor->GetChild(0, index, &type);
        if (child < 0)
            break;
        if (index == 0) {
            if (type != FourCC("mvhd"))
                return -43;
            ++index;
            continue;
        }
        if (type == FourCC("udta")) {
            ++index;
            continue;
        }
        // Only the first AAC or Apple Lossless track can stay; further sound tracks and those of
        // other formats fall through to RemoveAtom.
        if (type == FourCC("trak") && !kept && editor->GetTrackHandlerType(child) == FourCC("soun")) {
            const SInt32 description = editor->GetSampleDescription(child, 0);
            const OSType format = description < 0 ? 0 : LoadBE32(editor->GetBlock() + description + 4);
            if (format == FourCC("mp4a") || format == FourCC("alac")) {
                const UInt32 size = LoadBE32(editor->GetBlock() + description);
                if (size > 4096)
                    return -43;
                // Every sample kept must lie in the media atom kept: the rest of the file is overwritten.
                if (!ChunksLieInside(*editor, child, mediaAt + 8, mediaAt + mediaSize))
                    return -43;
                // Converted in a copy, because ReplaceAtom needs a source outside the editor's
                // block. ReplaceAtom takes the new length from the copy's size field.
                std::vector<UInt8> copy(4096, 0);
                std::memcpy(copy.data(), editor->GetBlock() + description, size);
                if (ConvertSoundDescriptionForM4A(reinterpret_cast<SoundDescription*>(copy.data())) != 0 ||
                    editor->ReplaceAtom(description, copy.data()) != 0)
                    return -43;
                kept = true;
                ++index;
                continue;
            }
        }
        if (editor->RemoveAtom(child) != 0)
            return -43;
    }
    if (!kept)
        return -43;
    const SInt32 mvhd = editor->GetChild(0, 0, nullptr);
    // The field written next ends at byte 108; in a shorter 'mvhd' the store would run past the
    // atom.
    if (LoadBE32(editor->GetBlock() + mvhd) < 108)
        return -43;
    StoreBE32(editor->GetBlock() + mvhd + 104, 2);

    UInt8 type[32] = {};
    const UInt32 fields[7] = {32, FourCC("ftyp"), FourCC("M4A "), 0, FourCC("M4A "), FourCC("mp42"), FourCC("isom")};
    for (int i = 0; i < 7; ++i)
        StoreBE32(type + 4 * i, fields[i]);
    const SInt64 n = editor->GetLength();
    // The first write: the refusals with -43 all lie above it. The old movie atom may be
    // overwritten from here on, since the editor holds its own copy.
    file->WriteAt(type, 32, 0);
    // With the media at 5000, a movie atom of 4968 bytes fits exactly and one of up to 4960 leaves
    // room for a 'free' atom. 4964 would leave a gap of 4 bytes, too small for a header, so the
    // movie atom goes behind the media instead.
    if (n + 32 == mediaAt || n + 40 <= mediaAt) {
        file->WriteAt(editor->GetBlock(), SInt32(n), 32);
        if (n + 40 <= mediaAt)
            WriteZeroFreeAtom(*file, n + 32, mediaAt - n - 32);
        // Cuts off what followed the media atom, such as a movie atom formerly stored there.
        file->SetSize(mediaAt + mediaSize);
    } else {
        // At 32 the type atom already touches the media; otherwise the whole gap becomes one
        // 'free' atom.
        if (mediaAt >= 40)
            WriteZeroFreeAtom(*file, 32, mediaAt - 32);
        file->WriteAt(editor->GetBlock(), SInt32(n), mediaAt + mediaSize);
        file->SetSize(mediaAt + mediaSize + n);
    }
    file->Close();
    return 0;
}

}   // namespace UQTUtils
