/*
 * Changes how the movie atom of an existing file describes its video, by loading the atom into
 * memory, editing it there and writing it back. Display ratio and profile edits keep every length,
 * so they take the first 'moov' and overwrite it where it lies. Pixel aspect and clean aperture
 * may resize the atom; they load it through LoadRegionMovie and leave its placement to
 * WriteBackMovieAtom. The H.264 and aperture edits visit video tracks through
 * ForEachVideoDescription and stop at the first that suits. Nothing reaches the file unless the
 * edit in memory succeeded.
 */
#include "qtutils/moviefile/MovieFilePatches.h"

#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/MovieFileWalk.h"

#include "foundation/CBigFile.h"
#include "parsers/h264/AVCFraming.h"
#include "parsers/h264/AVCParameterSetWriters.h"
#include "parsers/h264/AVCStreamInfo.h"

#include <ByteOrder.h>
#include <CarbonCore/Files.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace UQTUtils {

namespace {

constexpr SInt64 kMinMovieAtom = 256;
constexpr SInt64 kMaxMovieAtom = 0x10000000;
// Length of the fixed part of a video sample description; extension atoms such as 'avcC' and
// 'clap' start here.
constexpr SInt32 kDescriptionExtensions = 86;

using Block = std::unique_ptr<UInt8, decltype(&std::free)>;

// Allocated with calloc to match the free deleter. The result is null when memory runs out, so
// callers test it before reading into it.
Block NewBlock(SInt64 length) { return Block(static_cast<UInt8*>(std::calloc(1, size_t(length))), &std::free); }

std::unique_ptr<CBigFile> OpenFile(const TFSSpec& spec)
{
    auto file = std::make_unique<CBigFile>(spec, true);
    file->Open(fsRdWrPerm);
    return file;
}

// A file that can be named, with room for a movie, opened for reading and writing; null otherwise.
std::unique_ptr<CBigFile> OpenNamed(const TFSSpec& spec)
{
    FSRef ref;
    if (!spec.IsValid() || !spec.GetFSRef(&ref))
        return nullptr;
    auto file = OpenFile(spec);
    if (file->GetSize() < 256)
        return nullptr;
    return file;
}

OSType FirstAtomType(CBigFile& file)
{
    UInt8 header[8];
    file.ReadAt(header, 8, 0);
    return LoadBE32(header + 4);
}

// The first 'moov' atom of the file whose size lies within the movie-atom bounds; the walk stops at one
// outside them. useWideSize takes the 64-bit size, else the 32-bit field.
bool FindFirstMovieAtom(CBigFile& file, bool useWideSize, SInt64* offset, SInt64* size)
{
    *offset = -1;
    WalkTopLevelAtoms(file, 0, file.GetSize(), [&](const TopLevelAtom& atom) {
        if (atom.type != FourCC("moov"))
            return true;
        const SInt64 s = useWideSize ? atom.size : SInt64(atom.sizeField);
        if (s >= kMinMovieAtom && s <= kMaxMovieAtom && atom.size == s) {
            *offset = atom.offset;
            *size = s;
        }
        return false;
    });
    return *offset >= 0;
}

// The movie atom of a region-checked file loaded into an editor with room to grow.
struct LoadedMovie {
    // Holds offsets as they were in the file before the edit, which is what WriteBackMovieAtom
    // needs to place the new atom.
    MovieAtomRegion region;
    std::unique_ptr<CMovieAtomBuffer> editor;
};

// Loads the last 'moov' of the file, the one FindMovieAtomRegion settles on. extra is the number
// of bytes the caller means to add, on top of the editor's own spare room. The size test comes
// first so that there are eight bytes for FirstAtomType to read.
OSStatus LoadRegionMovie(CBigFile& file, SInt64 extra, LoadedMovie* loaded)
{
    if (file.GetSize() < 256 || !IsMovieFileType(FirstAtomType(file)) || !FindMovieAtomRegion(file, &loaded->region))
        return -208;
    const SInt64 size = loaded->region.moovSize;
    const SInt64 capacity = size + extra + CMovieAtomBuffer::kSpare;
    if (capacity > CMovieAtomBuffer::kMaxCapacity)
        return -208;
    Block block = NewBlock(capacity);
    if (!block)
        return -208;
    file.ReadAt(block.get(), SInt32(size), loaded->region.moovOffset);
    loaded->editor = std::make_unique<CMovieAtomBuffer>(block.release(), SInt32(size), SInt32(capacity));
    return 0;
}

// The first child of 'moov' is its 'mvhd'.
bool StartsWithMovieHeader(const CMovieAtomBuffer& editor)
{
    OSType type;
    // type is set only if a child was found, hence the order of the two tests.
    return editor.GetChild(0, 0, &type) >= 0 && type == FourCC("mvhd");
}

// An 'avc1' description of at least 106 bytes with a version-1 'avcC' of at least 20 bytes at byte 86
// that ends inside the description; its size, else 0.
SInt32 AVCConfigSize(const UInt8* description)
{
    const UInt32 size = LoadBE32(description);
    // The minimum of 106 keeps size - 86 below from wrapping around. A description of 134 bytes
    // has room for an 'avcC' of up to 48.
    if (LoadBE32(description + 4) != FourCC("avc1") || size < 106)
        return 0;
    const UInt8* avcC = description + kDescriptionExtensions;
    const UInt32 t = LoadBE32(avcC);
    if (LoadBE32(avcC + 4) != FourCC("avcC") || t < 20 || t > size - kDescriptionExtensions || avcC[8] != 1)
        return 0;
    return SInt32(t);
}

// Each 'vide' track with a first sample description, in order, until visit answers false.
template <class F> void ForEachVideoDescription(CMovieAtomBuffer& editor, F visit)
{
    // Offsets are looked up afresh for each track. The callbacks that resize the atom answer false
    // right after a replacement, so the loop does not go on over a changed layout.
    for (SInt32 i = 0;; ++i) {
        const SInt32 track = editor.GetTrack(i);
        if (track < 0)
            return;
        if (editor.GetTrackHandlerType(track) != FourCC("vide"))
            continue;
        const SInt32 description = editor.GetSampleDescription(track, 0);
        if (description < 0)
            continue;
        if (!visit(track, description))
            return;
    }
}

}   // namespace

namespace detail {

// Works on the raw bytes and handles just the fixed layouts tested here: 'mvhd' of 108 bytes as
// first child of 'moov' and 'tkhd' of 92 as first child of each 'trak'. A malformed child ends the
// walk, and widths gathered up to then are still stored.
OSStatus ApplyDisplayRatio(UInt8* atom, SInt64 length, double ratio)
{
    // Written as a negation so that NaN is caught as well.
    if (!(ratio > 0) || !std::isfinite(ratio))
        return 0;
    if (atom == nullptr || length < kMinMovieAtom)
        return -43;
    const SInt64 moovSize = LoadBE32(atom);
    if (LoadBE32(atom + 4) != FourCC("moov") || moovSize < kMinMovieAtom || moovSize > length ||
        LoadBE32(atom + 8) != 108 || LoadBE32(atom + 12) != FourCC("mvhd"))
        return -43;
    // Widths are worked out for every track first, so that a ratio too large for one changes none.
    std::vector<std::pair<SInt64, UInt32>> widths;
    for (SInt64 child = 8; child + 8 <= moovSize;) {
        const SInt64 size = LoadBE32(atom + child);
        if (size < 8 || child + size > moovSize)
            break;
        if (LoadBE32(atom + child + 4) == FourCC("trak")) {
            // A 'tkhd' that does not lie inside its 'trak' counts as none.
            if (size < 8 + 92 || LoadBE32(atom + child + 8) != 92 || LoadBE32(atom + child + 12) != FourCC("tkhd"))
                break;
            const UInt8* tkhd = atom + child + 8;
            const SInt32 width = SInt32(LoadBE32(tkhd + 84)) >> 16;
            const SInt32 height = SInt32(LoadBE32(tkhd + 88)) >> 16;
            if (width > 0 && height > 0) {
                // For a height of 480 and a ratio of 16/9 this gives 853, which the mask below
                // makes 852; it is stored as 852 << 16. Above 32767 the signed 16.16 field would
                // overflow.
                const double wanted = std::round(double(height) * ratio);
                if (!(wanted <= 32767.0))
                    return 0;
                const UInt32 even = UInt32(wanted) & ~1u;
                widths.emplace_back(child + 8 + 84, even << 16);
            }
        }
        child += size;
    }
    for (const auto& [offset, value] : widths)
        StoreBE32(atom + offset, value);
    return 0;
}

}   // namespace detail

OSStatus ApplyQTDisplayAspectRatioToMovieAtom(UInt8* movieAtom, double ratio)
{
    if (!(ratio > 0) || !std::isfinite(ratio))
        return 0;
    if (movieAtom == nullptr)
        return -43;
    // The length comes from the atom's own size field, so the caller's block must really be that
    // long.
    return detail::ApplyDisplayRatio(movieAtom, LoadBE32(movieAtom), ratio);
}

OSStatus ApplyQTDisplayAspectRatio(const TFSSpec& spec, double ratio)
{
    if (!(ratio > 0) || !std::isfinite(ratio))
        return 0;
    auto file = OpenNamed(spec);
    if (!file || !IsMovieFileType(FirstAtomType(*file)))
        return -43;
    SInt64 offset, size;
    if (!FindFirstMovieAtom(*file, true, &offset, &size))
        return -43;
    Block block = NewBlock(size);
    if (!block)
        return -43;
    file->ReadAt(block.get(), SInt32(size), offset);
    if (const OSStatus status = detail::ApplyDisplayRatio(block.get(), size, ratio); status != 0)
        return status;
    // The edit replaces width fields and nothing else, so the atom goes back over itself and no
    // chunk offset changes.
    file->WriteAt(block.get(), SInt32(size), offset);
    file->Close();
    return 0;
}

OSStatus PatchAVCProfile(const TFSSpec& spec)
{
    auto file = OpenNamed(spec);
    if (!file)
        return -43;
    SInt64 offset, size;
    if (!FindFirstMovieAtom(*file, false, &offset, &size))
        return -43;
    const SInt64 capacity = size + CMovieAtomBuffer::kSpare;
    Block block = NewBlock(capacity);
    if (!block)
        return -43;
    file->ReadAt(block.get(), SInt32(size), offset);
    CMovieAtomBuffer editor(block.release(), SInt32(size), SInt32(capacity));
    if (!StartsWithMovieHeader(editor))
        return -43;
    bool patched = false;
    ForEachVideoDescription(editor, [&](SInt32, SInt32 description) {
        UInt8* d = editor.GetBlock() + description;
        // Clears the version and revision fields of the description, ahead of the H.264 test.
        d[16] = d[17] = d[18] = d[19] = 0;
        if (AVCConfigSize(d) == 0)
            return true;
        // The configuration record starts at byte 94, behind the 'avcC' header, with profile,
        // compatibility flags and level at 95 to 97. The first SPS begins at 102 with its one-byte
        // NAL header, so the same three values sit at 103 to 105. Both places must agree. The
        // minimum size demanded by AVCConfigSize covers byte 105.
        d[95] = 66;
        d[96] = 0xE0;
        d[97] = 13;
        d[103] = 66;
        d[104] = 0xE0;
        d[105] = 13;
        patched = true;
        return false;
    });
    if (!patched)
        return -43;
    file->WriteAt(editor.GetBlock(), editor.GetLength(), offset);
    file->Close();
    return 0;
}

OSStatus ApplyAVCPixelAspectRatio(const TFSSpec& spec, double pixelAspect)
{
    if (!spec.Exists())
        return -43;
    if (!(pixelAspect > 0) || !std::isfinite(pixelAspect))
        return -50;
    auto file = OpenFile(spec);
    LoadedMovie movie;
    if (const OSStatus status = LoadRegionMovie(*file, 0, &movie); status != 0)
        return status;
    CMovieAtomBuffer& editor = *movie.editor;
    if (!StartsWithMovieHeader(editor))
        return -208;
    // Stays the answer if no track has a usable 'avcC' or none of the parameter sets carries VUI
    // data.
    OSStatus status = -208;
    bool patched = false;
    ForEachVideoDescription(editor, [&](SInt32, SInt32 description) {
        const SInt32 t = AVCConfigSize(editor.GetBlock() + description);
        if (t == 0)
            return true;
        const SInt32 payloadLength = t - 8;
        // The parser reads up to 128 bytes past a parameter set's header; the converter pads with 0xFF.
        std::vector<uint8_t> annexB(size_t(std::max<SInt32>(4096, payloadLength + 512)));
        const int32_t n = AVCConfigToAnnexB(editor.GetBlock() + description + 94, payloadLength, annexB.data(),
                                            int32_t(annexB.size()));
        auto info = std::make_unique<AVCStreamInfo>();
        std::memset(info.get(), 0, sizeof(AVCStreamInfo));
        // A configuration that cannot be parsed ends the search, whereas one without VUI data
        // merely passes it on to the next track.
        if (n <= 0 || ParseAVCStreamInfo(annexB.data(), int32_t(annexB.size()), info.get()) != 0) {
            status = -208;
            return false;
        }
        if (!info->sps.vui_parameters_present_flag)
            return true;
        AVCVUIParameters& vui = info->sps.vui;
        vui.aspect_ratio_info_present_flag = 1;
        GetAVCAspectRatioIdc(pixelAspect, &vui.aspect_ratio_idc, &vui.sar_width, &vui.sar_height);
        std::vector<uint8_t> record(4096);
        const int32_t l = MakeAVCConfigRecord(info.get(), record.data(), int32_t(record.size()));
        if (l <= 0)
            return true;
        // l leaves out the 8-byte atom header that t includes. If the length is unchanged, for
        // instance t = 48 and l = 40, the record is overwritten where it is.
        if (t == l + 8) {
            std::memcpy(editor.GetBlock() + description + 94, record.data(), size_t(l));
        } else {
            const UInt8* old = editor.GetBlock() + description;
            const SInt32 oldSize = SInt32(LoadBE32(old));
            // With oldSize 150, t = 48 and l = 44 the new size is 154: 86 fixed bytes, 52 of
            // 'avcC' and the 16 bytes of extensions that followed the old one.
            const SInt32 newSize = oldSize - t + l + 8;
            std::vector<UInt8> replaced(static_cast<size_t>(newSize));
            std::memcpy(replaced.data(), old, kDescriptionExtensions);
            StoreBE32(replaced.data(), UInt32(newSize));
            StoreBE32(&replaced[kDescriptionExtensions], UInt32(l + 8));
            StoreBE32(&replaced[kDescriptionExtensions + 4], FourCC("avcC"));
            std::memcpy(&replaced[kDescriptionExtensions + 8], record.data(), size_t(l));
            std::memcpy(&replaced[size_t(kDescriptionExtensions + 8 + l)], old + kDescriptionExtensions + t,
                        size_t(oldSize - kDescriptionExtensions - t));
            // The replacement was assembled outside the editor because its source bytes lie in the
            // very atom being replaced.
            if (const OSStatus replacedStatus = editor.ReplaceAtom(description, replaced.data()); replacedStatus != 0) {
                status = replacedStatus;
                return false;
            }
        }
        patched = true;
        return false;
    });
    if (!patched)
        return status;
    return WriteBackMovieAtom(*file, movie.region, editor.GetBlock(), editor.GetLength());
}

// Prepares both atoms up front, then looks for the first video track whose picture is at least as
// large as the clean area. The file is written only after 'clap' and 'tapt' are both in place.
OSStatus ApplyCleanAperture(const TFSSpec& spec, int cleanWidth, int cleanHeight)
{
    if (!spec.Exists())
        return -43;
    if (cleanWidth <= 0 || cleanHeight <= 0)
        return -50;
    UInt8 clap[40];
    // Behind the header come four fractions: width, height, horizontal and vertical offset.
    // Offsets of 0/1 keep the clean area centred.
    const UInt32 clapFields[10] = {40, FourCC("clap"), UInt32(cleanWidth), 1, UInt32(cleanHeight), 1, 0, 1, 0, 1};
    for (int i = 0; i < 10; ++i)
        StoreBE32(clap + 4 * i, clapFields[i]);
    // Three atoms of 20 bytes behind an 8-byte header make 68. Each holds size, type, version and
    // flags, then width and height in 16.16 form.
    UInt8 tapt[68] = {};
    StoreBE32(tapt, 68);
    StoreBE32(tapt + 4, FourCC("tapt"));
    const OSType dimensions[3] = {FourCC("clef"), FourCC("prof"), FourCC("enof")};
    for (int i = 0; i < 3; ++i) {
        UInt8* d = tapt + 8 + 20 * i;
        StoreBE32(d, 20);
        StoreBE32(d + 4, dimensions[i]);
    }
    StoreBE32(tapt + 8 + 12, UInt32(cleanWidth) << 16);
    StoreBE32(tapt + 8 + 16, UInt32(cleanHeight) << 16);

    auto file = OpenFile(spec);
    LoadedMovie movie;
    // Makes room for the case that both atoms are new.
    if (const OSStatus status = LoadRegionMovie(*file, 40 + 68, &movie); status != 0)
        return status;
    CMovieAtomBuffer& editor = *movie.editor;
    if (!StartsWithMovieHeader(editor))
        return -208;
    OSStatus status = -208;
    ForEachVideoDescription(editor, [&](SInt32 track, SInt32 description) {
        const UInt8* d = editor.GetBlock() + description;
        const SInt32 size = SInt32(LoadBE32(d));
        const int width = LoadBE16(d + 32), height = LoadBE16(d + 34);
        if (size <= 85 || width < cleanWidth || height < cleanHeight)
            return true;
        // 'clef' has the clean size already; 'prof' and 'enof' take the full picture size, known
        // only now that a track is chosen.
        for (int i = 1; i < 3; ++i) {
            StoreBE32(tapt + 8 + 20 * i + 12, UInt32(width) << 16);
            StoreBE32(tapt + 8 + 20 * i + 16, UInt32(height) << 16);
        }
        SInt32 at = kDescriptionExtensions;
        bool overwritten = false;
        while (at + 4 <= size) {
            // The clamp keeps a huge size field from turning negative in SInt32; the test below
            // then rejects it.
            const SInt32 extension = SInt32(std::min<UInt32>(LoadBE32(d + at), 0x7FFFFFFF));
            if (extension < 8 || extension > size - at)
                break;
            if (extension == 40 && at + 8 <= size && LoadBE32(d + at + 4) == FourCC("clap")) {
                std::memcpy(editor.GetBlock() + description + at, clap, 40);
                overwritten = true;
                break;
            }
            at += extension;
        }
        if (!overwritten) {
            // In front of whatever ended the walk: a terminator, a malformed extension or the end.
            std::vector<UInt8> grown(size_t(size) + 40);
            // A 138-byte description with a 48-byte 'avcC' and a 4-byte zero terminator ends the
            // walk at 134. 'clap' goes there, the terminator moves to 174 and the size becomes
            // 178.
            std::memcpy(grown.data(), d, size_t(at));
            std::memcpy(&grown[size_t(at)], clap, 40);
            std::memcpy(&grown[size_t(at) + 40], d + at, size_t(size - at));
            StoreBE32(grown.data(), UInt32(size + 40));
            if (const OSStatus replaced = editor.ReplaceAtom(description, grown.data()); replaced != 0) {
                status = replaced;
                return false;
            }
        }
        // track is still valid after the replacement, because the description lies inside the
        // track and behind its start. d must not be used any more.
        const SInt32 existing = editor.FindChild(track, FourCC("tapt"), 0);
        // status turns 0 only here, so a failure at this step keeps the new 'clap' out of the file
        // as well.
        status = existing >= 0 ? editor.ReplaceAtom(existing, tapt) : editor.InsertChild(track, 1, tapt, nullptr);
        return false;
    });
    if (status != 0)
        return status;
    return WriteBackMovieAtom(*file, movie.region, editor.GetBlock(), editor.GetLength());
}

}   // namespace UQTUtils
