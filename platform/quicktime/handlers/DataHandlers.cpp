// The built-in data handlers: 'alis' (alias records), 'url ' (file URLs only) and 'hndl' (handle
// references). All serve reads at once, calling a given completion procedure once before returning;
// selectors not listed answer badComponentSelector.

#include "private/BuiltInComponents.h"
#include "private/BuiltIns.h"
#include "private/DataHandlers.h"
#include "private/MoviesErrors.h"

#include <ByteOrder.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFString.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Decoded form of a 'hndl' reference. ok becomes true only after the whole record has parsed, so a
// half-filled result from an early return can be told apart and SetRef rejects it. A zero
// handleWord means the data is inlineData, not a named handle.
struct HandleRef {
    bool ok = false;
    UInt32 handleWord = 0;
    std::string name;
    OSType fileType = 0;
    std::string mime;
    bool hasInline = false;
    std::vector<UInt8> inlineData;
};

// The 'hndl' layout: a 4-byte handle word, a Pascal name, then optional atoms, all within the real size.
HandleRef ParseHandleRef(const std::vector<UInt8>& b)
{
    HandleRef r;
    if (b.size() < 4)
        return r;
    // The handle word is copied in the machine's own byte order, as it is turned back into a
    // Handle in this process. The atom headers further down are read as big-endian instead.
    std::memcpy(&r.handleWord, b.data(), 4);
    size_t at = 4;
    // The name may be absent: a record of just 4 bytes skips this block and the atom loop and
    // still parses. With a length byte of 4, the name takes bytes 5 to 8 and the atoms start at 9.
    // A length that runs past the end fails the record.
    if (at < b.size()) {
        const size_t n = b[at];
        if (at + 1 + n > b.size())
            return r;
        r.name.assign(reinterpret_cast<const char*>(&b[at + 1]), n);
        at += 1 + n;
    }
    // Fewer than 8 bytes left cannot hold an atom header, so such a tail ends the loop and is
    // ignored rather than refused.
    while (at + 8 <= b.size()) {
        const UInt32 size = LoadBE32(&b[at]);
        const OSType type = LoadBE32(&b[at + 4]);
        // The size counts its own 8-byte header. A smaller value would make n wrap around below,
        // and a size of 0 would keep the loop on the same atom for ever. Comparing with what is
        // left, instead of adding to at, keeps a huge size from overflowing.
        if (size < 8 || size > b.size() - at)
            return r;
        const UInt8* data = &b[at + 8];
        const size_t n = size - 8;
        // Unknown atom types are stepped over, as is an 'ftyp' with under 4 bytes of content. When
        // a type occurs twice, the later atom replaces the earlier one.
        if (type == FourCC("data")) {
            r.hasInline = true;
            r.inlineData.assign(data, data + n);
        } else if (type == FourCC("ftyp") && n >= 4) {
            r.fileType = LoadBE32(data);
        } else if (type == FourCC("mime")) {
            r.mime.assign(reinterpret_cast<const char*>(data), n);
        }
        at += size;
    }
    r.ok = true;
    return r;
}

// Value of one hexadecimal digit in either case, or -1 for any other character, which FileURLPath
// uses to refuse a bad escape.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The path of a file URL (percent-decoded), or false for any other scheme or a malformed URL.
bool FileURLPath(const std::vector<UInt8>& b, std::string* path)
{
    // The reference may carry C-string terminators, so trailing NULs are dropped first. A NUL left
    // inside is refused, because the path later goes to system calls through c_str() and would be
    // cut short there.
    std::string url(b.begin(), b.end());
    while (!url.empty() && url.back() == '\0')
        url.pop_back();
    if (url.find('\0') != std::string::npos)
        return false;
    std::string rest;
    if (url.rfind("file:///", 0) == 0)
        rest = url.substr(7);
    else if (url.rfind("file://localhost/", 0) == 0)
        rest = url.substr(16);
    else
        return false;
    path->clear();
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%') {
            // Both digits must lie inside the string: for a '%' at index i the last one is at i +
            // 2. A URL ending in "%4" therefore gives -1 and is refused.
            const int hi = i + 2 < rest.size() ? HexDigit(rest[i + 1]) : -1;
            const int lo = i + 2 < rest.size() ? HexDigit(rest[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return false;
            // For "%20" hi is 2 and lo is 0, giving 32, a space. An escaped NUL is refused for the
            // same reason as a plain one.
            const char c = char(hi * 16 + lo);
            if (c == '\0')
                return false;
            path->push_back(c);
            i += 2;
        } else {
            path->push_back(rest[i]);
        }
    }
    return !path->empty();
}

// The target path of an alias record, also for a missing target.
bool AliasPath(const std::vector<UInt8>& bytes, std::string* path)
{
    // The Alias Manager takes a handle, so the bytes are copied into a temporary one. It is
    // disposed at the single exit below, whichever branch found the path.
    Handle h = nullptr;
    if (PtrToHand(bytes.data(), &h, Size(bytes.size())) != noErr)
        return false;
    AliasHandle alias = reinterpret_cast<AliasHandle>(h);
    bool ok = false;
    FSRef ref;
    Boolean changed = false;
    // A real resolution comes first, since it can follow a target that was moved or renamed. Only
    // if that gives no path is the one stored in the record used.
    if (FSResolveAlias(nullptr, alias, &ref, &changed) == noErr) {
        std::vector<UInt8> buf(4096);
        if (FSRefMakePath(&ref, buf.data(), UInt32(buf.size())) == noErr) {
            *path = reinterpret_cast<const char*>(buf.data());
            ok = true;
        }
    }
    if (!ok) {
        CFStringRef s = nullptr;
        // The stored path needs no existing target, which lets a reference to a file yet to be
        // created pass SetRef and then reach Create. The returned string is owned here and
        // released below.
        if (FSCopyAliasInfo(alias, nullptr, nullptr, &s, nullptr, nullptr) == noErr && s) {
            std::vector<char> buf(4096);
            if (CFStringGetCString(s, buf.data(), CFIndex(buf.size()), kCFStringEncodingUTF8)) {
                *path = buf.data();
                ok = !path->empty();
            }
            CFRelease(s);
        }
    }
    DisposeHandle(h);
    return ok;
}

// State of one open handler instance. kind is fixed by Open and picks the fields in use: path and
// fd for the file kinds, handleRef and target for 'hndl'. fd is -1 whenever no file is open, and
// reading and writing share that one descriptor. ref keeps the original bytes that GetDataRef
// returns.
struct DHState {
    OSType kind = 0;
    bool haveRef = false;
    std::vector<UInt8> ref;
    // File kinds.
    std::string path;
    int fd = -1;
    bool forWrite = false;
    bool forRead = false;
    OSType createType = FourCC("MooV");
    // 'hndl'.
    HandleRef handleRef;
    Handle target = nullptr;   // the named handle, when the word names one
};

// Drops the shared descriptor and both access flags. It may be called repeatedly, as fd is reset
// to -1. For 'hndl' it has only the flags to clear.
void CloseFile(DHState* s)
{
    if (s->fd >= 0)
        ::close(s->fd);
    s->fd = -1;
    s->forRead = s->forWrite = false;
}

bool IsFileKind(const DHState* s) { return s->kind == FourCC("alis") || s->kind == FourCC("url "); }

// Folds errno values into File Manager codes: a missing file or directory component, denied access
// or a read-only volume, and ioErr for everything else. Pass errno before another call can change
// it.
OSErr ErrnoStatus(int e)
{
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return fnfErr;
    case EACCES:
    case EPERM:
    case EROFS:
        return wrPermErr;
    default:
        return ioErr;
    }
}

// Installs a new reference. The record is parsed into locals and stored only once it is known to
// be good, so a rejected one leaves the earlier reference in place, though its file has already
// been closed. Resolving does not open the file or require it to exist; the open selectors do
// that.
OSErr SetRef(DHState* s, Handle dataRef)
{
    if (!dataRef || !IsHandleValid(dataRef))
        return nilHandleErr;
    const UInt8* p = reinterpret_cast<const UInt8*>(*dataRef);
    std::vector<UInt8> bytes(p, p + GetHandleSize(dataRef));
    CloseFile(s);
    if (s->kind == FourCC("hndl")) {
        HandleRef r = ParseHandleRef(bytes);
        if (!r.ok)
            return invalidDataRef;
        Handle target = nullptr;
        // A nonzero word names a live handle, whose contents then serve as the data. Zero leaves
        // target null, and the inline bytes are used.
        if (r.handleWord) {
            target = Ref32<Handle>::FromWord(r.handleWord).Get();
            if (!target)   // a word that names no live handle is never dereferenced
                return invalidDataRef;
        }
        s->handleRef = std::move(r);
        s->target = target;
    } else {
        std::string path;
        const bool ok = s->kind == FourCC("alis") ? AliasPath(bytes, &path) : FileURLPath(bytes, &path);
        if (!ok)
            return couldNotResolveDataRef;
        s->path = path;
    }
    s->ref = std::move(bytes);   // a copy: the caller may change its record right after the call
    s->haveRef = true;
    return noErr;
}

// The bytes of a 'hndl' reference's data (the named handle or the inline atom).
OSErr HandleData(DHState* s, const UInt8** data, SInt64* size)
{
    // The named handle belongs to the caller and may be disposed between calls, so it is checked
    // on each use. The pointer handed back is valid only until the handle or the inline vector is
    // resized.
    if (s->target) {
        if (!IsHandleValid(s->target))
            return nilHandleErr;
        *data = reinterpret_cast<const UInt8*>(*s->target);
        *size = GetHandleSize(s->target);
    } else {
        *data = s->handleRef.inlineData.data();
        *size = SInt64(s->handleRef.inlineData.size());
    }
    return noErr;
}

// Works with or without an open file: an open descriptor is asked directly, otherwise the path is.
// A 'hndl' reference reports the current length of its data.
OSErr FileSize(DHState* s, SInt64* size)
{
    if (!s->haveRef)
        return dataNoDataRef;
    if (s->kind == FourCC("hndl")) {
        const UInt8* d;
        return HandleData(s, &d, size);
    }
    struct stat st;
    const int rc = s->fd >= 0 ? ::fstat(s->fd, &st) : ::stat(s->path.c_str(), &st);
    if (rc != 0)
        return ErrnoStatus(errno);
    *size = SInt64(st.st_size);
    return noErr;
}

// Reads exactly size bytes or returns an error; there is no short success. A file read that meets
// the end early gives eofErr with the bytes before it already in place, while the 'hndl' branch
// checks first and copies nothing.
OSErr Read(DHState* s, Ptr place, SInt64 offset, SInt32 size)
{
    if (!place || size < 0 || offset < 0)
        return paramErr;
    if (!s->haveRef)
        return dataNoDataRef;
    if (s->kind == FourCC("hndl")) {
        const UInt8* data;
        SInt64 have;
        if (const OSErr err = HandleData(s, &data, &have))
            return err;
        // Subtracting instead of adding avoids overflow. With 100 bytes held, 20 bytes at offset
        // 90 fail because 20 > 10, while 0 bytes at offset 100 succeed.
        if (offset > have || size > have - offset)
            return eofErr;
        if (size > 0)   // an empty handle has no data pointer to copy from
            std::memcpy(place, data + offset, size_t(size));
        return noErr;
    }
    if (s->fd < 0)
        return dataNotOpenForRead;
    SInt64 done = 0;
    // pread may return fewer bytes than asked, so the rest is requested from the new offset. It
    // leaves the descriptor's file position alone, so no seek is needed. An interrupted call is
    // simply repeated.
    while (done < size) {
        const ssize_t n = ::pread(s->fd, place + done, size_t(size - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ioErr;
        if (n == 0)
            return eofErr;
        done += n;
    }
    return noErr;
}

OSErr Write(DHState* s, Ptr data, SInt64 offset, SInt32 size)
{
    if ((!data && size > 0) || size < 0 || offset < 0)
        return paramErr;
    if (!s->haveRef)
        return dataNoDataRef;
    // Writes to inline data change only this instance's decoded copy. The stored reference bytes
    // stay as they were, so GetDataRef still returns the original record.
    if (s->kind == FourCC("hndl")) {
        if (!s->forWrite)
            return dataNotOpenForWrite;
        if (s->target) {   // writes grow the named handle
            if (!IsHandleValid(s->target))
                return nilHandleErr;
            // Only a write past the end resizes: 20 bytes at offset 90 of a 100-byte handle grow
            // it to 110, and one that fits leaves the length alone. The master pointer is read
            // after this step, because growing can move the block.
            if (offset + size > GetHandleSize(s->target)) {
                SetHandleSize(s->target, Size(offset + size));
                if (MemError() != noErr)
                    return memFullErr;
            }
            if (size > 0)
                std::memcpy(*s->target + offset, data, size_t(size));
        } else {
            std::vector<UInt8>& d = s->handleRef.inlineData;
            // resize fills any gap between the old end and offset with zeros.
            if (size_t(offset + size) > d.size())
                d.resize(size_t(offset + size));
            if (size > 0)
                std::memcpy(d.data() + offset, data, size_t(size));
        }
        return noErr;
    }
    if (s->fd < 0 || !s->forWrite)
        return dataNotOpenForWrite;
    SInt64 done = 0;
    // Like the read loop, this carries on after a partial write. On failure the bytes already
    // written remain in the file.
    while (done < size) {
        const ssize_t n = ::pwrite(s->fd, data + done, size_t(size - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return ioErr;
        done += n;
    }
    return noErr;
}

// Reads the Finder information, changes type and creator only and writes the record back, so
// flags, location and the like survive. The file must already exist, as FSPathMakeRef cannot make
// a reference to a missing one.
OSErr SetFinderInfo(const std::string& path, OSType type, OSType creator)
{
    FSRef ref;
    if (const OSErr err = FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr))
        return err;
    FSCatalogInfo info;
    std::memset(&info, 0, sizeof(info));
    if (const OSErr err = FSGetCatalogInfo(&ref, kFSCatInfoFinderInfo, &info, nullptr, nullptr, nullptr))
        return err;
    FileInfo fi;
    std::memcpy(&fi, info.finderInfo, sizeof(fi));
    fi.fileType = type;
    fi.fileCreator = creator;
    std::memcpy(info.finderInfo, &fi, sizeof(fi));
    return FSSetCatalogInfo(&ref, kFSCatInfoFinderInfo, &info);
}

// Creates the target or, when deleteExisting is set, empties an existing one. It does not leave
// the file open: writing still needs OpenForWrite. For 'hndl' there is nothing to create, so the
// data is emptied whatever the flag says.
OSErr Create(DHState* s, OSType creator, Boolean deleteExisting)
{
    if (!s->haveRef)
        return dataNoDataRef;
    if (s->kind == FourCC("hndl")) {
        if (s->target) {
            SetHandleSize(s->target, 0);
        } else {
            s->handleRef.inlineData.clear();
        }
        return noErr;
    }
    CloseFile(s);
    // O_EXCL makes the open itself fail with EEXIST if the file is there, reported as dupFNErr, so
    // no separate existence test is needed.
    const int flags = O_WRONLY | O_CREAT | (deleteExisting ? O_TRUNC : O_EXCL);
    const int fd = ::open(s->path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == EEXIST ? OSErr(dupFNErr) : ErrnoStatus(errno);
    ::close(fd);
    // The type set earlier through SetMacOSFileType is applied here, so that selector must come
    // before the create call to have an effect. An error at this step is returned although the
    // file now exists.
    return SetFinderInfo(s->path, s->createType, creator);
}

std::string LastComponent(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Guesses the MIME type from the name alone, without touching the file. The last dot counts and
// case is ignored: "a.b.MOV" is looked up as ".mov". An unknown or absent extension gives an empty
// string.
std::string MimeByExtension(const std::string& name)
{
    static const struct {
        const char* ext;
        const char* mime;
    } table[] = {{".mov", "video/quicktime"}, {".mp4", "video/mp4"}, {".m4v", "video/x-m4v"},
                 {".m4a", "audio/mp4"},       {".mpg", "video/mpeg"}, {".mpeg", "video/mpeg"},
                 {".mp3", "audio/mpeg"},      {".aif", "audio/aiff"}, {".aiff", "audio/aiff"},
                 {".wav", "audio/wav"},       {".png", "image/png"}, {".jpg", "image/jpeg"},
                 {".jpeg", "image/jpeg"},     {".tif", "image/tiff"}, {".tiff", "image/tiff"},
                 {".gif", "image/gif"},       {".bmp", "image/bmp"}};
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos)
        return {};
    std::string ext = name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const auto& e : table)
        if (ext == e.ext)
            return e.mime;
    return {};
}

// Writes a length byte and then the text, cutting it at 255 bytes because the length must fit in
// one byte. The caller's buffer must have room for up to 256 bytes.
void ToPascal(const std::string& s, StringPtr out)
{
    const size_t n = std::min<size_t>(s.size(), 255);
    out[0] = UInt8(n);
    std::memcpy(out + 1, s.data(), n);
}

// Reports the result through the completion procedure, if there is one, and also returns it.
// Failures are reported too, so a caller that waits for the callback is not left hanging.
OSErr Complete(DataHCompletionUPP completion, Ptr place, SRefCon refCon, OSErr err)
{
    if (completion)
        completion(place, refCon, err);
    return err;
}

// What CanDo answers for. The list mirrors the cases of Dispatch, so a selector added to or
// removed from one must be changed in the other.
const SInt16 kServed[] = {
    kDataHGetDataSelect,         kDataHOpenForWriteSelect,     kDataHCloseForWriteSelect,
    kDataHOpenForReadSelect,     kDataHCloseForReadSelect,     kDataHSetDataRefSelect,
    kDataHGetDataRefSelect,      kDataHCompareDataRefSelect,   kDataHTaskSelect,
    kDataHScheduleDataSelect,    kDataHFinishDataSelect,       kDataHResolveDataRefSelect,
    kDataHGetFileSizeSelect,     kDataHCanUseDataRefSelect,    kDataHWriteSelect,
    kDataHCreateFileSelect,      kDataHGetScheduleAheadTimeSelect, kDataHGetFileNameSelect,
    kDataHGetAvailableFileSizeSelect, kDataHGetMacOSFileTypeSelect, kDataHGetMIMETypeSelect,
    kDataHSetMacOSFileTypeSelect, kDataHGetInfoFlagsSelect,    kDataHScheduleData64Select,
    kDataHWrite64Select,         kDataHGetFileSize64Select,    kDataHSetFileSize64Select,
    kDataHCreateFileWithFlagsSelect, kDataHGetFileNameCFStringSelect,
};

// Reads parameter slot i as type T. The slot numbers in Dispatch follow the order of the
// selector's own arguments, starting at 0, without the component instance.
template <class T>
T Arg(ComponentParameters* cp, int i)
{
    return ComponentSlots::FromSlot<T>(ComponentParameter(cp, i));
}

// Runs one selector against the instance's state. Output pointers are mostly checked before any
// work is done.
ComponentResult Dispatch(ComponentParameters* cp, DHState* s)
{
    switch (cp->what) {
    case kDataHSetDataRefSelect:
        return SetRef(s, Arg<Handle>(cp, 0));
    case kDataHGetDataRefSelect: {
        Handle* out = Arg<Handle*>(cp, 0);
        if (!out)
            return paramErr;
        if (!s->haveRef)
            return dataNoDataRef;
        *out = nullptr;
        // The caller gets a new handle and has to dispose of it.
        return PtrToHand(s->ref.data(), out, Size(s->ref.size()));
    }
    case kDataHCompareDataRefSelect: {
        Handle other = Arg<Handle>(cp, 0);
        Boolean* equal = Arg<Boolean*>(cp, 1);
        if (!equal || !other || !IsHandleValid(other))
            return paramErr;
        const UInt8* p = reinterpret_cast<const UInt8*>(*other);
        std::vector<UInt8> bytes(p, p + GetHandleSize(other));
        *equal = bytes == s->ref;
        // Different bytes can still name the same file, such as two spellings of one URL. If both
        // paths exist, their file references are compared; if either is missing, the path text
        // decides.
        if (!*equal && IsFileKind(s)) {
            std::string path;
            const bool ok = s->kind == FourCC("alis") ? AliasPath(bytes, &path) : FileURLPath(bytes, &path);
            FSRef a, b;
            if (ok && FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &a, nullptr) == noErr &&
                FSPathMakeRef(reinterpret_cast<const UInt8*>(s->path.c_str()), &b, nullptr) == noErr)
                *equal = FSCompareFSRefs(&a, &b) == noErr;
            else
                *equal = ok && path == s->path;
        }
        return noErr;
    }
    case kDataHOpenForReadSelect:
        if (!s->haveRef)
            return dataNoDataRef;
        // An open descriptor is reused, also one opened for writing, since that one is O_RDWR and
        // can serve reads.
        if (IsFileKind(s) && s->fd < 0) {
            // Without O_NONBLOCK the open of a FIFO waits for a writer; reads block as usual afterwards.
            const int fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0)
                return ErrnoStatus(errno);
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
                // close may overwrite errno, so the value is kept first.
                const int error = errno;
                ::close(fd);
                return ErrnoStatus(error);
            }
            s->fd = fd;
        }
        s->forRead = true;
        return noErr;
    case kDataHCloseForReadSelect:
        // A writer still needs the shared descriptor, so it stays open then and only the read flag
        // is cleared.
        if (!s->forWrite)
            CloseFile(s);
        s->forRead = false;
        return noErr;
    case kDataHOpenForWriteSelect:
        if (!s->haveRef)
            return dataNoDataRef;
        if (IsFileKind(s)) {
            if (s->fd >= 0 && s->forWrite)
                return dataAlreadyOpenForWrite;
            // The read-write descriptor is opened before the read-only one is closed, so a failed
            // open leaves reading as it was. Afterwards the new one serves both directions. The
            // file is not created here: without a prior create call a missing file gives fnfErr.
            const int fd = ::open(s->path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0)
                return ErrnoStatus(errno);
            if (s->fd >= 0)
                ::close(s->fd);
            s->fd = fd;
        }
        s->forWrite = true;
        return noErr;
    case kDataHCloseForWriteSelect:
        CloseFile(s);
        s->forWrite = false;
        return noErr;
    case kDataHGetDataSelect: {
        Handle h = Arg<Handle>(cp, 0);
        const SInt32 hOffset = Arg<SInt32>(cp, 1), offset = Arg<SInt32>(cp, 2), size = Arg<SInt32>(cp, 3);
        // The destination range must lie inside the handle, which is not grown. For a 100-byte
        // handle, 50 bytes at hOffset 60 fail because only 40 are left.
        if (!h || !IsHandleValid(h) || hOffset < 0 || size < 0 || hOffset > GetHandleSize(h) ||
            size > GetHandleSize(h) - hOffset)
            return paramErr;
        return Read(s, *h + hOffset, offset, size);
    }
    case kDataHScheduleDataSelect: {
        Ptr place = Arg<Ptr>(cp, 0);
        // The read is done in full before the callback runs. Slot 4 is not read, and the refcon
        // comes from slot 3.
        const OSErr err = Read(s, place, Arg<SInt32>(cp, 1), Arg<SInt32>(cp, 2));
        return Complete(Arg<DataHCompletionUPP>(cp, 5), place, Arg<SRefCon>(cp, 3), err);
    }
    case kDataHScheduleData64Select: {
        Ptr place = Arg<Ptr>(cp, 0);
        const wide* offset = Arg<const wide*>(cp, 1);
        // A wide holds a signed high and an unsigned low half: hi 1 and lo 16 make 4294967312. A
        // null offset becomes paramErr but still goes through Complete.
        const OSErr err = offset ? Read(s, place, (SInt64(offset->hi) << 32) | offset->lo, Arg<SInt32>(cp, 2))
                                 : OSErr(paramErr);
        return Complete(Arg<DataHCompletionUPP>(cp, 5), place, Arg<SRefCon>(cp, 3), err);
    }
    // Nothing is ever pending, because reads and writes finish inside their own call.
    case kDataHFinishDataSelect:
    case kDataHTaskSelect:
        return noErr;
    case kDataHWriteSelect: {
        Ptr data = Arg<Ptr>(cp, 0);
        const OSErr err = Write(s, data, Arg<SInt32>(cp, 1), Arg<SInt32>(cp, 2));
        return Complete(Arg<DataHCompletionUPP>(cp, 3), data, Arg<SRefCon>(cp, 4), err);
    }
    case kDataHWrite64Select: {
        Ptr data = Arg<Ptr>(cp, 0);
        const wide* offset = Arg<const wide*>(cp, 1);
        const OSErr err = offset ? Write(s, data, (SInt64(offset->hi) << 32) | offset->lo, Arg<SInt32>(cp, 2))
                                 : OSErr(paramErr);
        return Complete(Arg<DataHCompletionUPP>(cp, 3), data, Arg<SRefCon>(cp, 4), err);
    }
    case kDataHGetFileSizeSelect:
    case kDataHGetAvailableFileSizeSelect: {
        SInt32* out = Arg<SInt32*>(cp, 0);
        SInt64 size = 0;
        if (!out)
            return paramErr;
        // The 32-bit result below is capped at 0x7FFFFFFF, so a 3 GiB file reports 2147483647; the
        // 64-bit selector gives the true length.
        if (const OSErr err = FileSize(s, &size))
            return err;
        *out = SInt32(std::min<SInt64>(size, 0x7FFFFFFF));
        return noErr;
    }
    case kDataHGetFileSize64Select: {
        wide* out = Arg<wide*>(cp, 0);
        SInt64 size = 0;
        if (!out)
            return paramErr;
        if (const OSErr err = FileSize(s, &size))
            return err;
        // Splits the length into halves: 5 GiB, 5368709120, becomes hi 1 and lo 1073741824.
        out->lo = UInt32(size);
        out->hi = SInt32(size >> 32);
        return noErr;
    }
    case kDataHSetFileSize64Select: {
        const wide* size = Arg<const wide*>(cp, 0);
        if (!size)
            return paramErr;
        const SInt64 n = (SInt64(size->hi) << 32) | size->lo;
        if (n < 0)
            return paramErr;
        if (s->kind == FourCC("hndl")) {
            if (s->target)
                SetHandleSize(s->target, Size(n));
            else
                s->handleRef.inlineData.resize(size_t(n));
            return noErr;
        }
        if (s->fd < 0 || !s->forWrite)
            return dataNotOpenForWrite;
        // ftruncate works both ways: a smaller size cuts the file and a larger one extends it with
        // zeros.
        return ::ftruncate(s->fd, off_t(n)) == 0 ? OSErr(noErr) : ErrnoStatus(errno);
    }
    case kDataHCreateFileSelect:
        return Create(s, Arg<OSType>(cp, 0), Arg<Boolean>(cp, 1));
    case kDataHCreateFileWithFlagsSelect:
        return Create(s, Arg<OSType>(cp, 0), Arg<Boolean>(cp, 1));
    case kDataHResolveDataRefSelect: {
        Boolean* changed = Arg<Boolean*>(cp, 1);
        if (changed)
            *changed = false;
        Handle ref = Arg<Handle>(cp, 0);
        if (!ref || !IsHandleValid(ref))
            return paramErr;
        // The reference is tried on a scratch state of the same kind, so the instance keeps its
        // own reference and open file. SetRef opens nothing, so the probe has no descriptor to
        // close.
        DHState probe;
        probe.kind = s->kind;
        if (const OSErr err = SetRef(&probe, ref))
            return err;
        if (IsFileKind(&probe)) {
            struct stat st;
            return ::stat(probe.path.c_str(), &st) == 0 ? OSErr(noErr) : OSErr(fnfErr);
        }
        return noErr;
    }
    case kDataHCanUseDataRefSelect: {
        SInt32* flags = Arg<SInt32*>(cp, 1);
        if (!flags)
            return paramErr;
        DHState probe;
        probe.kind = s->kind;
        *flags = SetRef(&probe, Arg<Handle>(cp, 0)) == noErr ? (kDataHCanRead | kDataHCanWrite) : 0;
        return noErr;
    }
    case kDataHGetScheduleAheadTimeSelect: {
        SInt32* ms = Arg<SInt32*>(cp, 0);
        if (ms)
            *ms = 0;
        return noErr;
    }
    case kDataHGetMacOSFileTypeSelect: {
        OSType* type = Arg<OSType*>(cp, 0);
        if (!type)
            return paramErr;
        *type = 0;
        if (!s->haveRef)
            return dataNoDataRef;
        if (s->kind == FourCC("hndl")) {
            *type = s->handleRef.fileType;
            return noErr;
        }
        FSRef ref;
        FSCatalogInfo info;
        if (FSPathMakeRef(reinterpret_cast<const UInt8*>(s->path.c_str()), &ref, nullptr) != noErr ||
            FSGetCatalogInfo(&ref, kFSCatInfoFinderInfo, &info, nullptr, nullptr, nullptr) != noErr)
            return fnfErr;
        FileInfo fi;
        std::memcpy(&fi, info.finderInfo, sizeof(fi));
        *type = fi.fileType;
        return noErr;
    }
    case kDataHSetMacOSFileTypeSelect:
        s->createType = Arg<OSType>(cp, 0);
        return noErr;
    case kDataHGetMIMETypeSelect: {
        StringPtr out = Arg<StringPtr>(cp, 0);
        if (!out)
            return paramErr;
        // For 'hndl' the type comes from the record's 'mime' atom and is empty without one. File
        // kinds go by the extension.
        ToPascal(s->kind == FourCC("hndl") ? s->handleRef.mime : MimeByExtension(LastComponent(s->path)), out);
        return noErr;
    }
    case kDataHGetFileNameSelect: {
        StringPtr out = Arg<StringPtr>(cp, 0);
        if (!out)
            return paramErr;
        ToPascal(s->kind == FourCC("hndl") ? s->handleRef.name : LastComponent(s->path), out);
        return noErr;
    }
    case kDataHGetFileNameCFStringSelect: {
        CFStringRef* out = Arg<CFStringRef*>(cp, 0);
        if (!out)
            return paramErr;
        const std::string name = s->kind == FourCC("hndl") ? s->handleRef.name : LastComponent(s->path);
        *out = CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8);
        return *out ? OSErr(noErr) : OSErr(memFullErr);
    }
    case kDataHGetInfoFlagsSelect: {
        UInt32* flags = Arg<UInt32*>(cp, 0);
        if (flags)
            *flags = 0;
        return noErr;
    }
    default:
        return badComponentSelector;
    }
}

// Adapter that BuiltInComponentEntry is instantiated with. Open allocates the state and Close
// releases it together with any open file.
struct BuiltInDataHandler {
    using State = DHState;
    static DHState* Open(OSType subtype)
    {
        DHState* state = new DHState;
        // The registered subtype becomes the kind, which is how one implementation serves all
        // three handlers.
        state->kind = subtype;
        return state;
    }
    static void Close(DHState* s)
    {
        CloseFile(s);
        delete s;
    }
    static ComponentResult CanDo(ComponentParameters* cp)
    {
        const SInt16 what = Arg<SInt16>(cp, 0);
        // Open, close and version are accepted in addition to the list, though Dispatch has no
        // cases for them.
        return std::find(std::begin(kServed), std::end(kServed), what) != std::end(kServed) ||
               what == kComponentOpenSelect || what == kComponentCloseSelect || what == kComponentVersionSelect;
    }
    // The leading :: is needed: inside the struct a plain Dispatch would find this member and call
    // itself.
    static ComponentResult Dispatch(ComponentParameters* cp, DHState* s) { return ::Dispatch(cp, s); }
};

}   // namespace

// Gives code outside the unnamed namespace the same URL parsing, with the same refusals.
bool QTFileURLPath(const std::vector<UInt8>& url, std::string* path) { return FileURLPath(url, path); }

OSErr QTRegisterBuiltInDataHandlers()
{
    static const struct {
        OSType subtype;
        const char* name;
    } handlers[] = {{FourCC("alis"), "File Data Handler"},
                    {FourCC("url "), "URL Data Handler"},
                    {FourCC("hndl"), "Handle Data Handler"}};
    OSErr first = noErr;
    // A failed registration does not stop the loop, so the remaining handlers are still registered
    // and the failure is returned at the end.
    for (const auto& h : handlers) {
        const ComponentDescription cd{DataHandlerType, h.subtype, FourCC("appl"), 0, 0};
        if (!RegisterNamedComponent(cd, BuiltInComponentEntry<BuiltInDataHandler>, h.name) && first == noErr)
            first = -1;
    }
    return first;
}
