/*
 * Takes MPEG sample descriptions apart into fixed-size records and builds them from such records.
 * Reading checks the description, copies the bytes after its header into a temporary atom
 * container and looks the records up there; building fills a new container and wraps a copy of it
 * behind a header. The temporary container is disposed of on both paths, while handles that are
 * returned belong to the caller. Header fields are in host order, but the 'sean' root type is
 * compared big-endian.
 */
#include "UQTUtilsMPEGDescription.h"

#include "UQTUtilsCodecNames.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>

#include <cstring>

namespace {

constexpr Size kHeader = 16;
constexpr Size kMinimum = 48;
constexpr Size kVideoGeneral = 80, kAudioGeneral = 32, kTiming = 24, kMatrix = 64;

// Byte 32 is the 16-byte header plus 16 bytes into the container, where the root atom's type lies;
// 36 bytes are needed to read all four of its bytes.
bool HasRootAtBytes32(Handle h, Size size)
{
    return size >= 36 && LoadBE32(reinterpret_cast<const uint8_t*>(*h) + 32) == FourCC("sean");
}

uint32_t HostWord(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The data of the first child of that type under the first parent of its type, when it has exactly size
// bytes.
bool CopyRecord(QTAtomContainer c, OSType parentType, OSType childType, Size size, uint8_t* out)
{
    QTAtom parent = kParentAtomIsContainer;
    if (parentType != 0) {
        parent = QTFindChildByIndex(c, kParentAtomIsContainer, QTAtomType(parentType), 1, nullptr);
        // This early return matters because kParentAtomIsContainer is 0 as well: going on with a
        // parent that was not found would search the root instead.
        if (parent == 0)
            return false;
    }
    const QTAtom child = QTFindChildByIndex(c, parent, QTAtomType(childType), 1, nullptr);
    if (child == 0)
        return false;
    SInt32 dataSize = 0;
    Ptr data = nullptr;
    // The exact size match protects the fixed-size array behind out. The data pointer leads into
    // the container, so the bytes are copied before the caller disposes of it.
    if (QTGetAtomDataPtr(c, child, &dataSize, &data) != noErr || !data || dataSize != size)
        return false;
    std::memcpy(out, data, size_t(size));
    return true;
}

// On a little-endian host the byte at this offset is the low byte of the flags word that
// GetMPEGDescriptionInfo tests, so writer and reader agree on the MPEG version.
bool MPEG2Flag(const void* record, size_t at) { return record && (static_cast<const uint8_t*>(record)[at] & 4) != 0; }

OSErr InsertLeaf(QTAtomContainer c, QTAtom parent, OSType type, Size size, const void* data)
{
    return QTInsertChild(c, parent, QTAtomType(type), 1, 1, SInt32(size), data, nullptr);
}

OSErr BuildContainer(QTAtomContainer c, const void* videoGeneral, const void* const (&matrices)[4], Handle ttfoData,
                     const void* audioGeneral, const void* timing, OSType audioAtomType)
{
    // Video and audio atoms get the same ID, 1024 when both are present and 1023 when there is
    // only one.
    const QTAtomID streamID = videoGeneral && audioGeneral ? 1024 : 1023;
    if (videoGeneral) {
        QTAtom video = 0;
        if (OSErr err =
                QTInsertChild(c, kParentAtomIsContainer, QTAtomType(FourCC("m12v")), streamID, 1, 0, nullptr, &video))
            return err;
        if (OSErr err = InsertLeaf(c, video, FourCC("genl"), kVideoGeneral, videoGeneral))
            return err;
        // The order matches matrix1 to matrix4 of CreateMPEGSampleDescription; a null matrix is
        // skipped without shifting the types of the others.
        const OSType kMatrixTypes[4] = {FourCC("nqm "), FourCC("iqm "), FourCC("nqmc"), FourCC("iqmc")};
        for (int i = 0; i < 4; ++i)
            if (matrices[i])
                if (OSErr err = InsertLeaf(c, video, kMatrixTypes[i], kMatrix, matrices[i]))
                    return err;
        if (ttfoData && *ttfoData && GetHandleSize(ttfoData) > 0) {
            const SInt8 state = HGetState(ttfoData);
            // The insertion gets a raw pointer into this handle and may allocate, so the block
            // must not move meanwhile. The caller's lock state is restored before the error is
            // looked at, so a failure does not leave the handle locked.
            HLock(ttfoData);
            const OSErr err = InsertLeaf(c, video, FourCC("ttfo"), GetHandleSize(ttfoData), *ttfoData);
            HSetState(ttfoData, state);
            if (err)
                return err;
        }
    }
    if (audioGeneral) {
        QTAtom audio = 0;
        // GetMPEGDescriptionInfo looks for 'm12a' only, so audio stored under another type is not
        // reported by it.
        const OSType type = audioAtomType ? audioAtomType : FourCC("m12a");
        if (OSErr err = QTInsertChild(c, kParentAtomIsContainer, QTAtomType(type), streamID, 1, 0, nullptr, &audio))
            return err;
        if (OSErr err = InsertLeaf(c, audio, FourCC("genl"), kAudioGeneral, audioGeneral))
            return err;
    }
    if (timing)
        if (OSErr err = InsertLeaf(c, kParentAtomIsContainer, FourCC("time"), kTiming, timing))
            return err;
    return noErr;
}

}   // namespace

namespace UQTUtils {

bool IsMPEGSampleDescription(SampleDescriptionHandle description)
{
    if (!description || !*description)
        return false;
    const Size size = GetHandleSize(description);
    if (size < 36)
        return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(*description);
    // The size field must be at least 48, yet the handle itself need only hold 36 bytes. A 40-byte
    // handle can therefore pass here and still be refused by CopyMPEGDescriptionContainer.
    return IsMPEGMediaType(HostWord(bytes + 4)) && HostWord(bytes) >= uint32_t(kMinimum) &&
           LoadBE32(bytes + 32) == FourCC("sean");
}

QTAtomContainer CopyMPEGDescriptionContainer(SampleDescriptionHandle description)
{
    if (!description || !*description)
        return nullptr;
    const Size size = GetHandleSize(description);
    if (size < kMinimum || !HasRootAtBytes32(description, size))
        return nullptr;
    // The length comes from the handle, not from the size field: a 48-byte description gives a
    // 32-byte container.
    Handle c = NewHandleClear(size - kHeader);
    if (!c || !*c) {
        if (c)
            DisposeHandle(c);
        return nullptr;
    }
    std::memcpy(*c, *description + kHeader, size_t(size - kHeader));
    return c;
}

bool GetMPEGDescriptionInfo(SampleDescriptionHandle description, MPEGDescriptionInfo& info)
{
    std::memset(&info, 0, sizeof info);
    if (!IsMPEGSampleDescription(description))
        return false;
    // Set before the container is read, so it stays filled in even when the result is false
    // because no record was found.
    info.dataFormat = HostWord(reinterpret_cast<const uint8_t*>(*description) + 4);
    QTAtomContainer c = CopyMPEGDescriptionContainer(description);
    if (!c)
        return false;
    if (CopyRecord(c, FourCC("m12v"), FourCC("genl"), kVideoGeneral, info.videoGeneral)) {
        // Bit 2 of the flags word at byte 24 selects MPEG-2: flags of 5 give 'm2v ', flags of 3
        // give 'm1v '. The audio record keeps its flags at byte 16.
        info.videoFormat = (HostWord(info.videoGeneral + 24) & 4) ? FourCC("m2v ") : FourCC("m1v ");
        info.hasVideo = 1;
    }
    if (CopyRecord(c, FourCC("m12a"), FourCC("genl"), kAudioGeneral, info.audioGeneral)) {
        info.audioFormat = (HostWord(info.audioGeneral + 16) & 4) ? FourCC("m2a ") : FourCC("m1a ");
        info.hasAudio = 1;
    }
    // Parent type 0 makes CopyRecord search the root, where BuildContainer puts 'time'. Timing
    // alone does not make the result true.
    if (CopyRecord(c, 0, FourCC("time"), kTiming, info.timing))
        info.hasTiming = 1;
    QTDisposeAtomContainer(c);
    return info.hasVideo || info.hasAudio;
}

SampleDescriptionHandle MakeMPEGSampleDescription(QTAtomContainer container, OSType dataFormat)
{
    if (!container || !*container)
        return nullptr;
    const Size size = GetHandleSize(container);
    Handle d = NewHandleClear(size + kHeader);
    if (!d || !*d) {
        if (d)
            DisposeHandle(d);
        return nullptr;
    }
    // Size goes to byte 0, format to 4 and data reference index to 14; bytes 8 to 13 keep the
    // zeros of the cleared handle. A 32-byte container gives a total of 48.
    const SInt32 total = SInt32(size + kHeader);
    const SInt16 dataRefIndex = 1;
    std::memcpy(*d, &total, 4);
    std::memcpy(*d + 4, &dataFormat, 4);
    std::memcpy(*d + 14, &dataRefIndex, 2);
    std::memcpy(*d + kHeader, *container, size_t(size));
    return d;
}

SampleDescriptionHandle CreateMPEGSampleDescription(const void* videoGeneral, const void* matrix1, const void* matrix2,
                                                    const void* matrix3, const void* matrix4, Handle ttfoData,
                                                    const void* audioGeneral, const void* timing, OSType audioAtomType)
{
    if (!videoGeneral && !audioGeneral)
        return nullptr;
    // One MPEG-2 record is enough to mark the whole description: MPEG-1 video with MPEG-2 audio
    // becomes 'm2s '.
    const bool two = MPEG2Flag(videoGeneral, 24) || MPEG2Flag(audioGeneral, 16);
    const OSType format = videoGeneral && audioGeneral ? (two ? FourCC("m2s ") : FourCC("m1s "))
                          : videoGeneral               ? (two ? FourCC("m2v ") : FourCC("m1v "))
                                                       : (two ? FourCC("m2a ") : FourCC("m1a "));
    QTAtomContainer c = nullptr;
    if (QTNewAtomContainer(&c) != noErr || !c)
        return nullptr;
    const void* const matrices[4] = {matrix1, matrix2, matrix3, matrix4};
    SampleDescriptionHandle d = nullptr;
    if (BuildContainer(c, videoGeneral, matrices, ttfoData, audioGeneral, timing, audioAtomType) == noErr)
        d = MakeMPEGSampleDescription(c, format);
    // MakeMPEGSampleDescription has copied the container by now, so it is released whether or not
    // building succeeded.
    QTDisposeAtomContainer(c);
    return d;
}

}   // namespace UQTUtils
