/*
 * Finds a cover picture in an audio file and returns it as a heap copy. ReadEmbeddedPicture picks
 * a container reader from the file's first bytes. ID3 tags, whether leading the file or inside
 * AIFF and RIFF chunks, all end in ReadID3Picture and ReadID3PictureFrame; MPEG-4 files go through
 * LocateMetaAtom and ReadCoverFromMetaAtom. Sizes taken from the file are checked against their
 * container and a 16 MiB limit before a block is allocated. The container readers let exceptions
 * pass, and the functions that take a TFSSpec turn them into null.
 */
#include "EmbeddedPicture.h"

#include "qtutils/metadata/CMetaItemList.h"

#include "foundation/CAutoHandle.h"
#include "foundation/LException.h"

#include <ByteOrder.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <MacErrors.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr OSType kMetaAtom = 0x6D657461;   // 'meta'

// The image type of an ID3 MIME type (terminator included) or PIC format, or 0.
struct MimeType {
    const char* text;
    SInt32 bytes;   // with the terminating zero
    OSType type;
};
// Comparing the terminator too makes the match exact: "image/png" is 9 characters plus the zero,
// so a longer string with that prefix fails.
constexpr MimeType kMimeTypes[] = {
    {"image/png", 10, kPictureTypePNG}, {"image/jpeg", 11, kPictureTypeJPG}, {"image/bmp", 10, kPictureTypeBMP}};

UInt32 Syncsafe28(const UInt8* p)
{
    // Each byte carries seven bits, so 00 00 02 01 is 2 * 128 + 1 = 257, and the result stays
    // below 2^28.
    return UInt32(p[0] & 0x7F) << 21 | UInt32(p[1] & 0x7F) << 14 | UInt32(p[2] & 0x7F) << 7 | (p[3] & 0x7F);
}

void ClearOutputs(UInt32* size, OSType* type)
{
    // Either output pointer may be null.
    if (size)
        *size = 0;
    if (type)
        *type = 0;
}

// A calloc'd copy of n bytes with the outputs set, or null (outputs 0) when calloc fails.
void* CopyPicture(const UInt8* bytes, size_t n, OSType kind, UInt32* size, OSType* type)
{
    // The caller releases the block with free, so it must not come from new.
    void* block = std::calloc(n, 1);
    if (block == nullptr) {
        ClearOutputs(size, type);
        return nullptr;
    }
    std::memcpy(block, bytes, n);
    if (size)
        *size = UInt32(n);
    if (type)
        *type = kind;
    return block;
}

// A buffer for a tag, chunk or atom read whole; one that cannot be had throws -108.
std::unique_ptr<UInt8[]> NewBlock(SInt64 n)
{
    // The bytes start uninitialised; callers fill the whole block with ReadAt before parsing it.
    std::unique_ptr<UInt8[]> block(new (std::nothrow) UInt8[size_t(n)]);
    if (!block)
        ThrowLException(memFullErr);
    return block;
}

// The n bytes at position, when they all lie within the file.
bool ReadWithin(CBigFile& file, SInt64 fileSize, void* buffer, SInt32 n, SInt64 position)
{
    if (position < 0 || n < 0 || position + n > fileSize)
        return false;
    file.ReadAt(buffer, n, position);
    return true;
}

// The "ID3 " chunk walk of AIFF (big-endian sizes) and RIFF (little-endian) files from offset 12.
void* ReadPictureFromChunks(CBigFile& file, bool bigEndian, UInt32* size, OSType* type)
{
    const SInt64 fileSize = file.GetSize();
    SInt64 offset = 12;
    UInt8 header[8];
    while (offset + 8 <= fileSize && ReadWithin(file, fileSize, header, 8, offset)) {
        const UInt32 id = LoadBE32(header);
        const SInt64 chunkSize = bigEndian ? LoadBE32(header + 4) : LoadLE32(header + 4);
        // A zero id or a chunk reaching past the file ends the walk, since no later offset could
        // be relied on.
        if (id == 0 || offset + 8 + chunkSize > fileSize)
            break;
        // An "ID3 " chunk above the size limit is stepped over like a foreign chunk, and so is one
        // that yields no picture.
        if (id == 0x49443320 && chunkSize <= kPictureMaxBlockBytes) {   // "ID3 "
            auto tag = NewBlock(chunkSize);
            file.ReadAt(tag.get(), SInt32(chunkSize), offset + 8);
            if (void* picture = ReadID3Picture(tag.get(), SInt32(chunkSize), size, type))
                return picture;
        }
        // Odd-sized chunks are followed by a pad byte: a 5-byte chunk at offset 12 puts the next
        // one at 12 + 8 + 5 + 1 = 26.
        offset += 8 + chunkSize + (chunkSize & 1);
    }
    return nullptr;
}

// The 'meta' atom that is the first child of moov/udta: its offset and size, or false.
bool LocateMetaAtom(CBigFile& file, SInt64* metaOffset, SInt64* metaSize)
{
    const SInt64 fileSize = file.GetSize();
    SInt64 offset = 0, length = fileSize;
    const SInt64 moov = FindAtom(file, &offset, &length, FourCC("moov"));
    if (moov < 0)
        return false;
    // FindAtom left moov's size in length, so stepping over the 8 header bytes shortens the range
    // by 8 as well.
    offset = moov + 8;
    length -= 8;
    const SInt64 udta = FindAtom(file, &offset, &length, FourCC("udta"));
    if (udta <= 0)
        return false;
    UInt8 header[8];
    // Only the first child of udta is looked at; a 'meta' atom behind another child is not found.
    if (!ReadWithin(file, fileSize, header, 8, udta + 8) || LoadBE32(header + 4) != kMetaAtom)
        return false;
    const SInt64 size = LoadBE32(header);
    // Here length is the size of udta, so the atom must fit in its parent as well as in the file
    // and the size limit.
    if (size <= 12 || size > kPictureMaxBlockBytes || size > length - 8 || udta + 8 + size > fileSize)
        return false;
    *metaOffset = udta + 8;
    *metaSize = size;
    return true;
}

// Files of at least 128 bytes that exist, opened read-only with alias resolution.
bool OpenPictureFile(const TFSSpec& spec, CBigFile& file)
{
    // The size test lets ReadEmbeddedPicture read its 128-byte head without checking again.
    if (!spec.Exists() || spec.GetForkSize(false) < kPictureMinFileBytes)
        return false;
    file.SetResolveAliases(true);
    file.SetSpec(spec);
    file.Open(fsRdPerm);
    return true;
}

void* ReadPictureFromID3Tags(CBigFile& file, UInt32* size, OSType* type)
{
    const SInt64 fileSize = file.GetSize();
    // Tags may follow one another directly; a tag without a picture leads on to the next.
    // GetID3TagSize returns 0 or at least 10, so the loop always advances or stops.
    for (SInt64 offset = 0; offset + 16 <= fileSize;) {
        const SInt64 n = GetID3TagSize(file, offset);
        if (n == 0 || n > kPictureMaxBlockBytes)
            return nullptr;
        auto tag = NewBlock(n);
        file.ReadAt(tag.get(), SInt32(n), offset);
        if (void* picture = ReadID3Picture(tag.get(), SInt32(n), size, type))
            return picture;
        offset += n;
    }
    return nullptr;
}

}   // namespace

void* ReadEmbeddedPicture(const TFSSpec& spec, UInt32* size, OSType* type)
{
    // The caller's outputs are zeroed first and set only once a picture is in hand; the readers
    // work on the locals, so a failure midway leaves zeros.
    ClearOutputs(size, type);
    UInt32 n = 0;
    OSType kind = 0;
    void* picture = nullptr;
    try {
        CBigFile file;
        if (!OpenPictureFile(spec, file))
            return nullptr;
        UInt8 head[128];
        file.ReadAt(head, sizeof head, 0);
        // An MPEG-4 or QuickTime file has no leading signature; it is recognised by the type of
        // its first atom, which follows the 4-byte size.
        const UInt32 tag4 = LoadBE32(head + 4);
        if (std::memcmp(head, "ID3", 3) == 0)
            picture = ReadPictureFromID3Tags(file, &n, &kind);
        else if (std::memcmp(head, "FORM", 4) == 0)
            picture = ReadPictureFromAIFF(file, &n, &kind);
        else if (std::memcmp(head, "RIFF", 4) == 0)
            picture = ReadPictureFromRIFF(file, &n, &kind);
        else if (tag4 == FourCC("wide") || tag4 == FourCC("free") || tag4 == FourCC("skip") || tag4 == FourCC("ftyp") ||
                 tag4 == FourCC("mdat") || tag4 == FourCC("moov"))
            picture = ReadPictureFromMPEG4(file, &n, &kind);
    } catch (...) {
        std::free(picture);
        return nullptr;
    }
    if (picture == nullptr)
        return nullptr;
    if (size)
        *size = n;
    if (type)
        *type = kind;
    return picture;
}

SInt64 GetID3TagSize(CBigFile& file, SInt64 offset)
{
    const SInt64 fileSize = file.GetSize();
    UInt8 header[10];
    if (!ReadWithin(file, fileSize, header, 10, offset) || std::memcmp(header, "ID3", 3) != 0)
        return 0;
    // The stored size leaves out the header and the optional footer: 257 stored bytes make a tag
    // of 267, or 277 with flag 0x10.
    const SInt64 n = 10 + SInt64(Syncsafe28(header + 6)) + ((header[5] & 0x10) ? 10 : 0);
    return offset + n > fileSize ? 0 : n;
}

void* ReadID3Picture(const UInt8* tag, SInt32 length, UInt32* size, OSType* type)
{
    ClearOutputs(size, type);
    if (tag == nullptr || length < 10 || std::memcmp(tag, "ID3", 3) != 0)
        return nullptr;
    const int major = tag[3];
    const UInt8 flags = tag[5];
    if (flags & 0x80)   // unsynchronised: the frames' bytes are not as stored
        return nullptr;
    // The footer is not included, as it holds no frames. A tag that claims more than the buffer is
    // cut to length.
    const SInt64 tagLength = std::min<SInt64>(SInt64(Syncsafe28(tag + 6)) + 10, length);
    SInt64 at = 10, end = tagLength;
    if ((flags & 0x40) && major == 4) {
        // A v2.4 extended header counts itself in a syncsafe size and has no padding size.
        if (tagLength < 14)
            return nullptr;
        // The size starts at byte 10 and includes its own four bytes; a result below 16 would mean
        // an extended header shorter than 6 bytes.
        at = 10 + SInt64(Syncsafe28(tag + 10));
        if (at < 16 || at > end)
            return nullptr;
    } else if (flags & 0x40) {
        // The extended header's own size and the padding size must lie within the tag, and leave room.
        if (tagLength < 20)
            return nullptr;
        const SInt64 extended = LoadBE32(tag + 10);
        const SInt64 padding = LoadBE32(tag + 16);
        // Here the size does not count its own four bytes, hence 14. In a 1000-byte tag, an
        // extended size of 6 and padding of 100 leave frames from 20 to 900.
        at = 14 + extended;
        end = tagLength - padding;
        if (at > end)
            return nullptr;
    }
    const SInt64 headerBytes = major >= 3 ? 10 : 6;
    // At least 10 bytes must remain, enough to read the header of either version.
    while (end - at > 9) {
        const UInt8* frame = tag + at;
        SInt64 frameSize;
        OSType id;
        bool formatFlags;
        if (major >= 3) {
            id = LoadBE32(frame);
            // Version 4 frame sizes are syncsafe; read plain, every frame of 128 bytes or more is missized.
            frameSize = major == 4 ? Syncsafe28(frame + 4) : LoadBE32(frame + 4);
            formatFlags = frame[9] != 0;
        } else {
            // Version 2.2 ids have three characters; the zero low byte makes them comparable with
            // kID3FramePIC.
            id = UInt32(frame[0]) << 24 | UInt32(frame[1]) << 16 | UInt32(frame[2]) << 8;
            frameSize = SInt64(frame[3]) << 16 | SInt64(frame[4]) << 8 | frame[5];
            formatFlags = false;
        }
        // A frame that overruns the tag ends the walk, which also keeps at from passing end.
        if (frameSize > end - at - headerBytes)
            break;
        const OSType pictureID = major >= 3 ? kID3FrameAPIC : kID3FramePIC;
        // Frames with any format flag set are passed over, because their payload may be compressed
        // or encrypted. A picture frame that is refused does not stop the search.
        if (!formatFlags && id == pictureID)
            if (void* picture = ReadID3PictureFrame(id, frame + headerBytes, SInt32(frameSize), size, type))
                return picture;   // the first picture frame wins
        at += headerBytes + frameSize;
    }
    return nullptr;
}

void* ReadID3PictureFrame(OSType frameID, const UInt8* payload, SInt32 length, UInt32* size, OSType* type)
{
    ClearOutputs(size, type);
    if (payload == nullptr || length < 1)
        return nullptr;
    const UInt8 encoding = payload[0];
    OSType kind = 0;
    SInt32 at = 0;   // the picture-type byte
    if (frameID == kID3FrameAPIC) {
        // The length is tested before the comparison so that it stays inside the payload. For
        // "image/png" the text fills bytes 1 to 10 and at becomes 11.
        for (const MimeType& m : kMimeTypes)
            if (length >= 1 + m.bytes && std::memcmp(payload + 1, m.text, size_t(m.bytes)) == 0) {
                kind = m.type;
                at = 1 + m.bytes;
            }
        if (kind == 0)
            return nullptr;
    } else if (frameID == kID3FramePIC) {
        // Encoding byte, three format characters and picture-type byte make the minimum of 5.
        if (length < 5)
            return nullptr;
        kind = UInt32(payload[1]) << 24 | UInt32(payload[2]) << 16 | UInt32(payload[3]) << 8;
        at = 4;
    } else {
        return nullptr;
    }
    if (kind != kPictureTypePNG && kind != kPictureTypeJPG && kind != kPictureTypeBMP)
        return nullptr;
    // The description after the picture-type byte ends at a zero unit (UTF-16) or byte, inside the frame.
    SInt32 p = at + 1;
    // UTF-16 text is scanned in steps of two so that a zero pair counts only on a unit boundary;
    // the low byte of one unit and the high byte of the next may both be zero inside the text.
    if (encoding == 1 || encoding == 2) {
        while (p + 1 < length && (payload[p] != 0 || payload[p + 1] != 0))
            p += 2;
        if (p + 1 >= length)
            return nullptr;
        p += 2;
    } else {
        while (p < length && payload[p] != 0)
            ++p;
        if (p >= length)
            return nullptr;
        p += 1;
    }
    const SInt32 imageBytes = length - p;
    if (imageBytes <= kID3MinPictureBytes)
        return nullptr;
    return CopyPicture(payload + p, size_t(imageBytes), kind, size, type);
}

void* ReadPictureFromAIFF(CBigFile& file, UInt32* size, OSType* type)
{
    ClearOutputs(size, type);
    const SInt64 fileSize = file.GetSize();
    UInt8 head[12];
    if (fileSize < kPictureMinFileBytes || !ReadWithin(file, fileSize, head, 12, 0) ||
        std::memcmp(head, "FORM", 4) != 0 ||
        (std::memcmp(head + 8, "AIFF", 4) != 0 && std::memcmp(head + 8, "AIFC", 4) != 0))
        return nullptr;
    return ReadPictureFromChunks(file, true, size, type);
}

void* ReadPictureFromRIFF(CBigFile& file, UInt32* size, OSType* type)
{
    ClearOutputs(size, type);
    const SInt64 fileSize = file.GetSize();
    UInt8 head[12];
    // The form type at byte 8 is not tested, so any RIFF file is searched, unlike AIFF.
    if (fileSize < kPictureMinFileBytes || !ReadWithin(file, fileSize, head, 12, 0) ||
        std::memcmp(head, "RIFF", 4) != 0)
        return nullptr;
    return ReadPictureFromChunks(file, false, size, type);
}

void* ReadPictureFromMPEG4(CBigFile& file, UInt32* size, OSType* type)
{
    ClearOutputs(size, type);
    SInt64 offset, metaSize;
    if (!LocateMetaAtom(file, &offset, &metaSize))
        return nullptr;
    auto atom = NewBlock(metaSize);
    file.ReadAt(atom.get(), SInt32(metaSize), offset);
    // The result is a copy of its own, so the atom buffer can go when this returns.
    return ReadCoverFromMetaAtom(atom.get(), SInt32(metaSize), size, type);
}

void* ReadCoverFromMetaAtom(const UInt8* atom, SInt32 length, UInt32* size, OSType* type)
{
    ClearOutputs(size, type);
    if (atom == nullptr || length < 12 || LoadBE32(atom + 4) != kMetaAtom)
        return nullptr;
    // The atom's own size may be smaller than length; only that many bytes are handed to the list.
    const SInt64 atomSize = LoadBE32(atom);
    if (atomSize <= 11 || atomSize > length)
        return nullptr;
    const CMetaItemList list(atom, long(atomSize), false);
    if (!list.IsValid())
        return nullptr;
    long n = 0;
    OSType kind = 0;
    const UInt8* cover = list.GetCoverArt(&n, &kind);   // more than 16 bytes, typed by its first bytes
    if (cover == nullptr)
        return nullptr;
    // Copied while the list and the atom buffer still exist.
    return CopyPicture(cover, size_t(n), kind, size, type);
}

SInt64 FindAtom(CBigFile& file, SInt64* offset, SInt64* length, OSType type)
{
    const SInt64 fileSize = file.GetSize();
    // A negative length makes the range empty, and the end is clipped to the file.
    const SInt64 end = *length < 0 ? *offset : std::min(*offset + *length, fileSize);
    UInt8 header[16];
    while (*offset + 8 <= end) {
        file.ReadAt(header, 8, *offset);
        SInt64 size = LoadBE32(header);
        SInt64 headerBytes = 8;
        // Size 1 announces a 64-bit size after the type. Without room for it, size stays 1 and is
        // refused below as smaller than a header.
        if (size == 1 && *offset + 16 <= end) {
            file.ReadAt(header + 8, 8, *offset + 8);
            const UInt64 wide = UInt64(LoadBE32(header + 8)) << 32 | LoadBE32(header + 12);
            size = wide > UInt64(end) ? end + 1 : SInt64(wide);   // past any end: refused below
            headerBytes = 16;
        } else if (size == 0) {
            size = end - *offset;
        }
        // Requiring at least the header's size guarantees progress; an atom that overruns the
        // range ends the search, even if it has the wanted type.
        if (size < headerBytes || size > end - *offset)
            return -1;
        // On a match *offset stays at the atom's header, so callers step inside it themselves.
        if (LoadBE32(header + 4) == type) {
            *length = size;
            return *offset;
        }
        *offset += size;
    }
    return -1;
}

// Applies the size rules of FindAtom to memory. The result points into the caller's buffer, so it
// lives only as long as that buffer.
const UInt8* FindAtomInBuffer(const UInt8* buffer, SInt32 length, OSType type)
{
    if (buffer == nullptr)
        return nullptr;
    SInt64 at = 0;
    while (at + 8 <= length) {
        SInt64 size = LoadBE32(buffer + at);
        SInt64 headerBytes = 8;
        if (size == 1 && at + 16 <= length) {
            const UInt64 wide = UInt64(LoadBE32(buffer + at + 8)) << 32 | LoadBE32(buffer + at + 12);
            size = wide > UInt64(length) ? SInt64(length) + 1 : SInt64(wide);
            headerBytes = 16;
        } else if (size == 0) {
            size = length - at;
        }
        if (size < headerBytes || size > length - at)
            return nullptr;
        if (LoadBE32(buffer + at + 4) == type)
            return buffer + at;
        at += size;
    }
    return nullptr;
}

void* CopyMovieMetaAtom(Movie movie, UInt32* size)
{
    if (size)
        *size = 0;
    UserData userData = GetMovieUserData(movie);
    if (userData == nullptr)
        return nullptr;
    // CAutoHandle owns the handle, so the early returns need no disposal of their own.
    CAutoHandle data(NewHandle(0));
    if (data.Get() == nullptr || GetUserData(userData, data.Get(), kMetaAtom, 1) != noErr)
        return nullptr;
    const SInt64 n = GetHandleSize(data.Get());
    if (n < 5 || n > kPictureMaxBlockBytes)
        return nullptr;
    // The user data comes without an atom header, so 8 bytes are added and written here: 100 bytes
    // of data become an atom of 108. The result can then be passed to ReadCoverFromMetaAtom.
    auto* block = static_cast<UInt8*>(std::calloc(size_t(n) + 8, 1));
    if (block == nullptr)
        return nullptr;
    StoreBE32(block, UInt32(n + 8));
    StoreBE32(block + 4, kMetaAtom);
    std::memcpy(block + 8, *data.Get(), size_t(n));
    if (size)
        *size = UInt32(n + 8);
    return block;
}

void* ReadMetaAtomFromFile(const TFSSpec& spec, UInt32* size)
{
    if (size)
        *size = 0;
    try {
        CBigFile file;
        if (!OpenPictureFile(spec, file))
            return nullptr;
        SInt64 offset, metaSize;
        if (!LocateMetaAtom(file, &offset, &metaSize))
            return nullptr;
        auto* block = static_cast<UInt8*>(std::calloc(size_t(metaSize), 1));
        if (block == nullptr)
            return nullptr;
        // The block has no owner object, so a failed read must free it before the outer handler
        // turns the exception into null.
        try {
            file.ReadAt(block, SInt32(metaSize), offset);
        } catch (...) {
            std::free(block);
            throw;
        }
        // Set only after the read succeeded, so *size stays 0 on each failure.
        if (size)
            *size = UInt32(metaSize);
        return block;
    } catch (...) {
        return nullptr;
    }
}
