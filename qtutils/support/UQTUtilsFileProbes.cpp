/*
 * Recognises MPEG and related video files by reading bytes near their start. Each of the three
 * public probes clears its outputs, opens the file through ProbeFile, reads a fixed-size block and
 * matches start codes or sync bytes in memory. A file shorter than the block is answered with
 * false before any read. The program stream probe first skips leading zeros and, for certain file
 * names, makes a second, larger read to look for scrambling. Exceptions from opening, reading or
 * an explicit close reach the caller.
 */
#include "qtutils/support/UQTUtilsFileProbes.h"

#include "foundation/CBigFile.h"
#include "foundation/CFStringUtils.h"

#include <CarbonCore/Files.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr SInt32 kElementaryBytes = 4096;
constexpr SInt32 kPackBytes = 4096;
constexpr SInt64 kScrambleBytes = 65536;
constexpr SInt32 kTransportBytes = 8192;

// Reads four bytes as one big-endian number, so a start code and its code byte compare in one
// step: 00 00 01 BA gives 0x000001BA.
uint32_t Window(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool IsStartCode(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// The caller's file object, or one of our own that goes with us whatever happens; open while we hold it.
class ProbeFile {
public:
    // If Open throws, the destructor does not run, but a file object made here is still freed by
    // mOwned.
    ProbeFile(const TFSSpec& spec, CBigFile* given) : mFile(given)
    {
        if (!mFile) {
            mOwned = std::make_unique<CBigFile>(spec, true);
            mFile = mOwned.get();
        }
        mFile->Open(fsRdPerm);
    }
    // An exception leaving a destructor ends the program, so close errors are dropped here.
    // Callers that want them reported call Close themselves first; the destructor then closes once
    // more.
    ~ProbeFile()
    {
        try {
            mFile->Close();
        } catch (...) {
            // nothing to report a failed close to while unwinding
        }
    }
    ProbeFile(const ProbeFile&) = delete;
    ProbeFile& operator=(const ProbeFile&) = delete;

    SInt64 Size() { return mFile->GetSize(); }
    void Read(uint8_t* buffer, SInt32 count, SInt64 position) { mFile->ReadAt(buffer, count, position); }
    void Close() { mFile->Close(); }

private:
    std::unique_ptr<CBigFile> mOwned;
    // Never owns: it points at the caller's object or at the one in mOwned, and stays valid as
    // long as that does.
    CBigFile* mFile;
};

// The window with nal_ref_idc cleared from its code byte.
uint32_t NalWindow(const uint8_t* p) { return Window(p) & 0xFFFFFF9Fu; }

// Needs at least 11 readable bytes: the furthest window starts at offset 7. Only a stream whose
// very first bytes are a known start code is recognised; nothing is searched for.
OSType ElementaryStreamType(const uint8_t* b)
{
    const uint32_t w0 = Window(b), w1 = Window(b + 4);
    if (w0 == 0x000001B3)
        return FourCC("mpv ");
    if (w0 == 0x000001B0 || w0 == 0x000001B5 || (w0 == 0x00000100 && w1 == 0x00000120))
        return FourCC("mp4v");
    if (w0 == 0x0000010F)
        return FourCC("WVC1");
    // A four-byte start code 00 00 00 01 has one extra leading zero. Skipping it lets both forms
    // be compared as 00 00 01 plus the code byte; 0x67 and 0x27 both reduce to 0x07, a sequence
    // parameter set.
    const int s = w0 == 0x00000001 ? 1 : 0;
    const uint32_t nal = NalWindow(b + s);
    if (nal == 0x00000107)
        return FourCC("h264");
    // An access unit delimiter may precede the parameter set. It takes five bytes: start code,
    // code byte and one payload byte. With 00 00 00 01 09 F0 00 00 00 01 67, s is 1, next moves
    // from offset 6 to 7, and the window there matches.
    if (nal == 0x00000109) {
        const uint8_t* next = b + 5 + s;
        if (Window(next) == 0x00000001)
            next = b + 6 + s;
        if (NalWindow(next) == 0x00000107)
            return FourCC("h264");
    }
    return 0;
}

bool HasScrambledExtension(const TCFString& name)
{
    for (const char* ext : {".VOB", ".AOB", ".EVO"})
        if (CFStringEndsWithNoCase(name, TCFString(ext)))
            return true;
    return false;
}

// The first audio, video or private PES packet of the buffer decides; other packets are stepped over.
bool FirstPESIsScrambled(const uint8_t* b, SInt64 n)
{
    // Starts at 1 to pass the pack start code at offset 0. The bound n - 8 keeps the length and
    // flag bytes inside the buffer.
    for (SInt64 i = 1; i <= n - 8;) {
        // Codes up to 0xBA, pack headers among them, carry no packet length at this place, so the
        // scan goes on byte by byte.
        if (!IsStartCode(b + i) || b[i + 3] <= 0xBA) {
            ++i;
            continue;
        }
        const uint8_t code = b[i + 3];
        if (code == 0xBD || (code >= 0xC0 && code <= 0xEF) || code == 0xFD) {
            // The top bits 10 mark an MPEG-2 PES header, and the next two are the scrambling
            // control: 0x90 counts as scrambled, 0x80 does not.
            const uint8_t flags = b[i + 6];
            return (flags & 0xC0) == 0x80 && (flags & 0x30) != 0;
        }
        // The length counts the bytes after the six-byte header, so 00 0C moves on by 18. Running
        // out of buffer before a deciding packet counts as not scrambled.
        const SInt64 next = i + 6 + (SInt64(b[i + 4]) << 8 | b[i + 5]);
        if (next > n - 8)
            return false;
        i = next;
    }
    return false;
}

// The first offset whose three bytes are not all zero, searched in blocks that overlap by four bytes; -1
// when a block would reach past the end first.
SInt64 FirstNonZero(ProbeFile& in, SInt64 size)
{
    std::vector<uint8_t> block(kPackBytes);
    // Each block tests offsets 0 to 4091 and the next starts at 4092, so no offset is left out and
    // a triple across the boundary is seen whole. For 00 00 00 00 01 BA the result is 2, exactly
    // where the start code begins.
    for (SInt64 start = 0; start + kPackBytes <= size; start += kPackBytes - 4) {
        in.Read(block.data(), kPackBytes, start);
        for (SInt32 i = 0; i < kPackBytes - 4; ++i)
            if (block[i] != 0 || block[i + 1] != 0 || block[i + 2] != 0)
                return start + i;
    }
    return -1;
}

bool AllSync(const uint8_t* b, int first, int step, int last)
{
    for (int at = first; at <= last; at += step)
        if (b[at] != 0x47)
            return false;
    return true;
}

}   // namespace

namespace UQTUtils {

bool IsElementaryStream(const TFSSpec& file, OSType& codecType, CBigFile* fileObject)
{
    codecType = 0;
    uint8_t head[kElementaryBytes];
    {
        ProbeFile in(file, fileObject);
        if (in.Size() < kElementaryBytes)
            return false;
        in.Read(head, kElementaryBytes, 0);
        in.Close();
    }
    codecType = ElementaryStreamType(head);
    return codecType != 0;
}

bool IsMPEGPS(const TFSSpec& file, bool& isMPEG2, bool& isScrambled, CBigFile* fileObject)
{
    isMPEG2 = false;
    isScrambled = false;
    if (!fileObject && !file.Exists())
        return false;
    ProbeFile in(file, fileObject);
    const SInt64 size = in.Size();
    if (size < kPackBytes)
        return false;
    const SInt64 o = FirstNonZero(in, size);
    if (o < 0 || size - o < kPackBytes)
        return false;
    uint8_t pack[kPackBytes];
    in.Read(pack, kPackBytes, o);
    if (Window(pack) != 0x000001BA)
        return false;
    // The next start code must begin within 31 bytes of the pack's start, which leaves room for an
    // MPEG-2 pack header of 14 bytes plus up to 7 of stuffing. Another pack directly behind is
    // refused.
    for (int i = 1;; ++i) {
        if (i > 31)
            return false;
        if (IsStartCode(pack + i)) {
            if (pack[i + 3] <= 0xBA)
                return false;
            break;
        }
    }
    // The two top bits after the start code are 01 in an MPEG-2 pack (0x44 >> 6 is 1). Other
    // values still count as a program stream, with isMPEG2 left false.
    if ((pack[4] >> 6) != 1)
        return true;
    isMPEG2 = true;
    if (HasScrambledExtension(file.GetName())) {
        // The earlier size check makes n at least 4096, and the cap of 65536 keeps it within
        // SInt32.
        const SInt64 n = std::min(kScrambleBytes, size - o);
        std::vector<uint8_t> buffer(size_t(n) + 4096, 0);
        in.Read(buffer.data(), SInt32(n), o);
        isScrambled = FirstPESIsScrambled(buffer.data(), n);
    }
    in.Close();
    return true;
}

bool IsMPEGTS(const TFSSpec& file, bool& hasRecordingFile, CBigFile* fileObject)
{
    hasRecordingFile = false;
    const TCFString name = file.GetName();
    // Decided from the name before the file is opened, so the flag can be true even when the
    // function returns false. For show.mpg it looks for show.quillonr in the same directory.
    if (CFStringEndsWithNoCase(name, TCFString(".mpg"))) {
        const TCFString sibling = ConcatCFStrings(CFStringDeleteExtension(name), TCFString(".quillonr"));
        hasRecordingFile = TFSSpec(file.GetVolume(), file.GetDirectoryID(), sibling).Exists();
    }
    std::vector<uint8_t> b(kTransportBytes);
    {
        ProbeFile in(file, fileObject);
        if (in.Size() < kTransportBytes)
            return false;
        in.Read(b.data(), kTransportBytes, 0);
        in.Close();
    }
    // The first offset with three evenly spaced sync bytes decides; later offsets are not tried.
    // The limit 8004 is 8192 - 188, so the last sync byte checked still has a whole 188-byte
    // packet in the buffer.
    for (int o = 0; o < 4096; ++o) {
        if (b[o] == 0x47 && b[o + 188] == 0x47 && b[o + 376] == 0x47)
            return AllSync(b.data(), o, 188, 8004);
        // Here packets are 192 bytes long, with four bytes ahead of each sync byte, so a file that
        // starts on a packet boundary matches at o = 0 with sync bytes at 4, 196 and 388.
        if (b[o + 4] == 0x47 && b[o + 196] == 0x47 && b[o + 388] == 0x47)
            return AllSync(b.data(), o + 4, 192, 8004);
    }
    return false;
}

}   // namespace UQTUtils
