// Graphics importers ('grip' 'PNGf', 'JPEG', 'TIFF', 'BMPf', 'GIFf', 'PICT'): every byte comes through the
// data reference's data handler, within the offset and limit the client sets.

#include "GripInternal.h"

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace grip {
namespace {

// Finds, opens and implements the importer components that turn the bytes behind a data reference
// into a decoded picture. GetGraphicsImporterForDataRef picks a kind from the leading bytes or,
// failing that, from hints in the reference, then opens the matching component and hands it the
// reference. The kinds share one entry point, Entry, which keeps a State per open instance and
// dispatches selectors to the handlers. Loading and decoding are lazy: a query or a draw goes
// through Decode, which calls Load, and both outcomes are cached until State::Reset. The reference
// must therefore be set before anything that needs data.
constexpr size_t kPictFileHeader = 512;
// 256 MiB: Load checks the range against this before allocating, so a huge file is refused with
// memFullErr.
constexpr size_t kMaxImageBytes = size_t(256) << 20;
// PictAt at offset 512 needs 512 + 14 = 526 bytes, so 528 are enough to recognise a picture behind
// its file header.
constexpr size_t kSniffBytes = kPictFileHeader + 16;

struct Importer {
    OSType kind;
    OSType codec;
};

// RegisterImporters pairs these rows with its names by index, so a row added or moved here needs
// the same change there.
const Importer kImporters[] = {
    {FourCC("PNGf"), FourCC("png ")}, {FourCC("JPEG"), FourCC("jpeg")}, {FourCC("TIFF"), FourCC("tiff")},
    {FourCC("BMPf"), FourCC("WRLE")}, {FourCC("GIFf"), FourCC("gif ")}, {FourCC("PICT"), kPictureCodec},
};

const Importer* FindImporter(OSType kind)
{
    for (const Importer& i : kImporters)
        if (i.kind == kind)
            return &i;
    return nullptr;
}

// Tests for a picture starting at the given offset. Its size word (2 bytes) and frame (8) put the
// version at byte 10: 0x0011 0x02FF for version 2, or the bytes 0x11 0x01 for version 1. The
// length test comes first and keeps the loads inside the buffer.
bool PictAt(const UInt8* p, size_t n, size_t at)
{
    return n >= at + 14 &&
           ((LoadBE16(p + at + 10) == 0x0011 && LoadBE16(p + at + 12) == 0x02FF) || LoadBE16(p + at + 10) == 0x1101);
}

// The importer kind the leading bytes announce; 0 for none.
OSType KindOfContent(const UInt8* p, size_t n)
{
    switch (imaging::SniffFormat(p, n)) {
    case imaging::ImageFormat::kPNG: return FourCC("PNGf");
    case imaging::ImageFormat::kJPEG: return FourCC("JPEG");
    case imaging::ImageFormat::kTIFF: return FourCC("TIFF");
    case imaging::ImageFormat::kBMP: return FourCC("BMPf");
    case imaging::ImageFormat::kGIF: return FourCC("GIFf");
    default: break;
    }
    // Pictures have no signature at byte 0, so they are tried last, both with the 512-byte file
    // header and without it.
    return PictAt(p, n, kPictFileHeader) || PictAt(p, n, 0) ? FourCC("PICT") : 0;
}

// File types compare as exact four-byte codes, case and trailing space included: 'PNG ' matches,
// 'png ' gives 0.
OSType KindOfFileType(OSType type)
{
    switch (type) {
    case FourCC("PNGf"):
    case FourCC("PNG "): return FourCC("PNGf");
    case FourCC("JPEG"):
    case FourCC("JPG "): return FourCC("JPEG");
    case FourCC("TIFF"): return FourCC("TIFF");
    case FourCC("BMPf"):
    case FourCC("BMP "): return FourCC("BMPf");
    case FourCC("GIFf"): return FourCC("GIFf");
    case FourCC("PICT"): return FourCC("PICT");
    default: return 0;
    }
}

std::string Lower(std::string s)
{
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 127 can be.
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

OSType KindOfMime(const std::string& mime)
{
    static const struct {
        const char* mime;
        OSType kind;
    } kTable[] = {{"image/png", FourCC("PNGf")},   {"image/jpeg", FourCC("JPEG")},  {"image/jpg", FourCC("JPEG")},
                  {"image/pjpeg", FourCC("JPEG")}, {"image/tiff", FourCC("TIFF")},  {"image/x-bmp", FourCC("BMPf")},
                  {"image/bmp", FourCC("BMPf")},   {"image/gif", FourCC("GIFf")},   {"image/pict", FourCC("PICT")},
                  {"image/x-pict", FourCC("PICT")}};
    // The comparison is on the whole string, ignoring case, so "IMAGE/PNG" matches but a type
    // followed by parameters gives 0.
    const std::string m = Lower(mime);
    for (const auto& e : kTable)
        if (m == e.mime)
            return e.kind;
    return 0;
}

OSType KindOfName(const std::string& name)
{
    static const struct {
        const char* extension;
        OSType kind;
    } kTable[] = {{".png", FourCC("PNGf")}, {".jpg", FourCC("JPEG")}, {".jpeg", FourCC("JPEG")},
                  {".jpe", FourCC("JPEG")}, {".tif", FourCC("TIFF")}, {".tiff", FourCC("TIFF")},
                  {".bmp", FourCC("BMPf")}, {".gif", FourCC("GIFf")}, {".pct", FourCC("PICT")},
                  {".pict", FourCC("PICT")}};
    const std::string n = Lower(name);
    // The last dot counts: "scan.old.JPG" yields ".jpg" and so 'JPEG'. A name without a dot gives
    // 0.
    const size_t dot = n.rfind('.');
    if (dot == std::string::npos)
        return 0;
    const std::string ext = n.substr(dot);
    for (const auto& e : kTable)
        if (ext == e.extension)
            return e.kind;
    return 0;
}

// The 'ftyp' and 'mime' parts of a 'hndl' reference (handle word, Pascal name, then atoms).
void HandleRefParts(const UInt8* b, size_t n, OSType& fileType, std::string& mime)
{
    fileType = 0;
    mime.clear();
    if (n < 5)
        return;
    // Four bytes of handle, one length byte, then the name: a 9-character name puts the first atom
    // at 14, an empty one at 5.
    size_t at = 5 + b[4];
    while (at + 8 <= n) {
        const size_t size = LoadBE32(b + at);
        const OSType type = LoadBE32(b + at + 4);
        // A size below 8 could not cover the atom's own header, and 0 would loop forever; one past
        // the end would read outside the buffer. Parsing stops there, and whatever was found
        // earlier is kept.
        if (size < 8 || size > n - at)
            return;
        const UInt8* p = b + at + 8;
        const size_t len = size - 8;
        if (type == FourCC("ftyp") && len >= 4)
            fileType = LoadBE32(p);
        else if (type == FourCC("mime") && len >= 1)
            // A length-prefixed string; bare text is taken whole.
            mime = p[0] == len - 1 ? std::string(reinterpret_cast<const char*>(p + 1), len - 1)
                                   : std::string(reinterpret_cast<const char*>(p), len);
        at += size;
    }
}

// A data handler opened for reading on the reference.
struct Reader {
    ~Reader()
    {
        if (dh) {
            DataHCloseForRead(dh);
            CloseComponent(dh);
        }
    }
    // Opens the handler and learns the file size. On an error after the handler is opened, dh
    // stays set and the destructor closes it.
    OSErr Open(const std::vector<UInt8>& ref, OSType type)
    {
        Handle h = nullptr;
        if (PtrToHand(ref.data(), &h, Size(ref.size())) != noErr)
            return memFullErr;
        OSErr err = OpenADataHandler(h, type, nullptr, 0, nullptr, 0, &dh);
        // The temporary handle belongs to this method and goes whether or not the open succeeded.
        DisposeHandle(h);
        if (err == noErr && !dh)
            err = noDataHandler;
        if (err != noErr)
            return err;
        if ((err = OSErr(DataHOpenForRead(dh))) != noErr)
            return err;
        wide size{};
        // Prefers the 64-bit size, joined from its halves (hi 1, lo 0 is 4 GiB), and falls back to
        // the 32-bit call for handlers that fail it.
        if (DataHGetFileSize64(dh, &size) == noErr) {
            fileSize = (SInt64(size.hi) << 32) | size.lo;
        } else {
            SInt32 small = 0;
            if ((err = OSErr(DataHGetFileSize(dh, &small))) != noErr)
                return err;
            fileSize = small;
        }
        return fileSize < 0 ? OSErr(ioErr) : OSErr(noErr);
    }
    // Reads exactly size bytes or returns the first error, in which case dst may be partly filled.
    // A size of 0 succeeds without a request.
    OSErr Read(SInt64 offset, UInt8* dst, size_t size)
    {
        // Requests are at most 16 MiB, so 40 MiB goes as 16, 16 and 8. No completion routine is
        // passed: the loop relies on each request being finished when the call returns.
        constexpr size_t kChunk = 1 << 24;
        while (size > 0) {
            const size_t n = std::min(size, kChunk);
            wide at{};
            at.hi = SInt32(offset >> 32);
            at.lo = UInt32(offset);
            if (OSErr err = OSErr(DataHScheduleData64(dh, reinterpret_cast<Ptr>(dst), &at, SInt32(n), 0, nullptr,
                                                      nullptr)))
                return err;
            offset += SInt64(n);
            dst += n;
            size -= n;
        }
        return noErr;
    }
    std::string FileName()
    {
        Str255 name{};
        if (DataHGetFileName(dh, name) != noErr)
            return {};
        // The name is a Pascal string: byte 0 holds the length and the characters start at byte 1.
        return std::string(reinterpret_cast<const char*>(name + 1), name[0]);
    }
    DataHandler dh = nullptr;
    SInt64 fileSize = 0;
};

// What one open importer instance remembers. Entry creates it on open and deletes it on close.
struct State {
    OSType kind = 0;
    OSType codec = 0;
    std::vector<UInt8> ref;
    OSType refType = 0;
    bool haveRef = false;
    // Both are absolute positions in the reference; limit is an end, not a length, and counts only
    // while haveLimit is set.
    UInt32 offset = 0, limit = 0;
    bool haveLimit = false;
    // Loaded on first use.
    bool loaded = false;
    OSErr loadError = noErr;
    UInt32 imageOffset = 0;   // absolute, within the reference
    std::vector<UInt8> bytes;
    bool decoded = false;
    imaging::RGBAImage image;
    Rect sourceRect{};
    bool haveSource = false;
    Rect boundsRect{};
    bool haveBounds = false;
    // Null until SetGWorld succeeds; until then the current port is looked up at each use.
    CGrafPtr port = nullptr;
    GDHandle device = nullptr;

    // Drops what was derived from the old data, including the source rectangle, which was chosen
    // for that image. The bounds rectangle and the port describe the destination and survive.
    void Reset()
    {
        loaded = decoded = haveSource = false;
        loadError = noErr;
        bytes.clear();
        image = imaging::RGBAImage();
    }
};

// Fills bytes with the client's range of the reference. The outcome, error included, is kept, so a
// failed read is not repeated until Reset.
OSErr Load(State& s)
{
    if (s.loaded)
        return s.loadError;
    if (!s.haveRef)
        return paramErr;
    s.loaded = true;
    Reader r;
    OSErr err = r.Open(s.ref, s.refType);
    SInt64 end = r.fileSize;
    // The limit may lie beyond the file, so the smaller end wins: offset 1000 and limit 9000 in a
    // 5000-byte file load 4000 bytes.
    if (err == noErr && s.haveLimit)
        end = std::min<SInt64>(end, s.limit);
    // This must precede the subtraction below, which would otherwise go negative and turn into a
    // huge size_t.
    if (err == noErr && (SInt64(s.offset) > end))
        err = eofErr;
    if (err == noErr && size_t(end - s.offset) > kMaxImageBytes)
        err = memFullErr;
    if (err == noErr) {
        try {
            s.bytes.resize(size_t(end - s.offset));
        } catch (const std::bad_alloc&) {
            err = memFullErr;
        }
    }
    if (err == noErr)
        err = r.Read(s.offset, s.bytes.data(), s.bytes.size());
    s.imageOffset = s.offset;
    // PictAt succeeds only with at least 526 bytes present, so the erase stays in range. With a
    // client offset of 1000 the reported image offset becomes 1512.
    if (err == noErr && s.kind == FourCC("PICT") && PictAt(s.bytes.data(), s.bytes.size(), kPictFileHeader)) {
        // A picture file: the picture follows its 512-byte header.
        s.bytes.erase(s.bytes.begin(), s.bytes.begin() + kPictFileHeader);
        s.imageOffset += kPictFileHeader;
    }
    // A failed read may have left partial data; nobody gets to see it.
    if (err != noErr)
        s.bytes.clear();
    s.loadError = err;
    return err;
}

OSErr Decode(State& s)
{
    if (OSErr err = Load(s))
        return err;
    // A second call never decodes again. An earlier failure left an empty image behind, and that
    // is what gives codecErr here.
    if (s.decoded)
        return s.image.pixels ? OSErr(noErr) : OSErr(codecErr);
    s.decoded = true;
    if (!DecodeStill(s.codec, s.bytes.data(), s.bytes.size(), s.image)) {
        s.image = imaging::RGBAImage();
        return codecErr;
    }
    return noErr;
}

// Rect is ordered top, left, bottom, right, so height comes before width: 640 by 480 gives {0, 0,
// 480, 640}.
Rect Natural(const State& s) { return Rect{0, 0, SInt16(s.image.height), SInt16(s.image.width)}; }

ComponentResult SetDataReference(State* s, Handle dataRef, OSType type)
{
    if (!dataRef || !IsHandleValid(dataRef))
        return paramErr;
    const UInt8* p = reinterpret_cast<const UInt8*>(*dataRef);
    // The bytes are copied, so the instance does not depend on the caller's handle afterwards.
    s->ref.assign(p, p + GetHandleSize(dataRef));
    s->refType = type;
    s->haveRef = true;
    // A new reference starts with its full extent, so an offset and limit have to be set after it,
    // not before.
    s->offset = 0;
    s->haveLimit = false;
    s->Reset();
    return noErr;
}

ComponentResult GetDataReference(State* s, Handle* dataRef, OSType* type)
{
    if (!s->haveRef)
        return paramErr;
    // The caller receives a new handle of its own, and owns it.
    if (dataRef && PtrToHand(s->ref.data(), dataRef, Size(s->ref.size())) != noErr)
        return memFullErr;
    if (type)
        *type = s->refType;
    return noErr;
}

ComponentResult SetOffsetAndLimit(State* s, UInt32 offset, UInt32 limit)
{
    if (limit < offset)
        return paramErr;
    s->offset = offset;
    s->limit = limit;
    s->haveLimit = true;
    // The cached bytes and image belong to the old range. A source rectangle set earlier is lost
    // too, so it has to be set after this call.
    s->Reset();
    return noErr;
}

ComponentResult GetDataOffsetAndSize(State* s, UInt32* offset, UInt32* size)
{
    if (OSErr err = Load(*s))
        return err;
    if (offset)
        *offset = s->imageOffset;
    if (size)
        *size = UInt32(s->bytes.size());
    return noErr;
}

ComponentResult GetImageDescription(State* s, ImageDescriptionHandle* desc)
{
    if (!desc)
        return paramErr;
    *desc = nullptr;
    if (OSErr err = Decode(*s))
        return err;
    // Depth 32 announces alpha. An image decoded as opaque reports 24, except for pictures, which
    // report 32 either way.
    const bool alpha = s->image.alpha != imaging::Alpha::kOpaque;
    *desc = NewStillDescription(s->codec, int(s->image.width), int(s->image.height), SInt32(s->bytes.size()),
                                alpha || s->codec == kPictureCodec ? 32 : 24, codecNormalQuality);
    return *desc ? OSErr(noErr) : OSErr(memFullErr);
}

ComponentResult GetNaturalBounds(State* s, Rect* bounds)
{
    if (!bounds)
        return paramErr;
    if (OSErr err = Decode(*s))
        return err;
    *bounds = Natural(*s);
    return noErr;
}

ComponentResult SetSourceRect(State* s, const Rect* r)
{
    // Only an empty or inverted rectangle is refused; it is not compared with the image, which may
    // not be loaded yet.
    if (!r || r->right <= r->left || r->bottom <= r->top)
        return paramErr;
    s->sourceRect = *r;
    s->haveSource = true;
    return noErr;
}

ComponentResult GetSourceRect(State* s, Rect* r)
{
    if (!r)
        return paramErr;
    // Without a rectangle set, the answer is the whole image, so this may load and decode, and may
    // return their errors.
    if (!s->haveSource) {
        if (OSErr err = Decode(*s))
            return err;
        *r = Natural(*s);
    } else {
        *r = s->sourceRect;
    }
    return noErr;
}

ComponentResult SetBoundsRect(State* s, const Rect* r)
{
    if (!r || r->right <= r->left || r->bottom <= r->top)
        return paramErr;
    s->boundsRect = *r;
    s->haveBounds = true;
    return noErr;
}

ComponentResult GetBoundsRect(State* s, Rect* r)
{
    if (!r)
        return paramErr;
    // The port's bounds are only a fallback and are not stored, so the answer follows the port
    // until SetBoundsRect is called.
    if (s->haveBounds) {
        *r = s->boundsRect;
        return noErr;
    }
    CGrafPtr port = s->port;
    if (!port)
        GetGWorld(&port, nullptr);
    GetPortBounds(port, r);
    return noErr;
}

ComponentResult SetGWorld(State* s, CGrafPtr port, GDHandle gd)
{
    // A null port means the current one, fixed at this moment: later changes of the current port
    // do not affect the instance. The device passed in is replaced as well.
    if (!port)
        GetGWorld(&port, &gd);
    if (!GetGWorldPixMap(port))
        return paramErr;
    s->port = port;
    s->device = gd;
    return noErr;
}

ComponentResult GetGWorld(State* s, CGrafPtr* port, GDHandle* gd)
{
    CGrafPtr p = s->port;
    GDHandle d = s->device;
    // The leading :: is needed, since this function's own name hides the Toolbox call inside the
    // namespace.
    if (!p)
        ::GetGWorld(&p, &d);
    if (port)
        *port = p;
    if (gd)
        *gd = d;
    return noErr;
}

ComponentResult Draw(State* s)
{
    // Decoding comes first, so bad data is reported before the destination is examined.
    if (OSErr err = Decode(*s))
        return err;
    CGrafPtr port = s->port;
    if (!port)
        ::GetGWorld(&port, nullptr);
    PixMapHandle pm = GetGWorldPixMap(port);
    if (!pm || !GetPixBaseAddr(pm))
        return paramErr;
    Rect to;
    GetBoundsRect(s, &to);
    return DrawRGBA(s->image, s->haveSource ? s->sourceRect : Natural(*s), pm, to, Blend::kOver);
}

// The can-do answer comes from this list while calls go through the second switch in Entry; a
// selector added to one must be added to the other.
const SInt16 kServed[] = {kGraphicsImportSetDataReferenceSelect,  kGraphicsImportGetDataReferenceSelect,
                          kGraphicsImportGetImageDescriptionSelect, kGraphicsImportGetDataOffsetAndSizeSelect,
                          kGraphicsImportSetSourceRectSelect,     kGraphicsImportGetSourceRectSelect,
                          kGraphicsImportGetNaturalBoundsSelect,  kGraphicsImportDrawSelect,
                          kGraphicsImportSetGWorldSelect,         kGraphicsImportGetGWorldSelect,
                          kGraphicsImportSetBoundsRectSelect,     kGraphicsImportGetBoundsRectSelect,
                          kGraphicsImportSetDataReferenceOffsetAndLimitSelect};

ComponentResult Entry(ComponentParameters* cp, Handle storage)
{
    State* s = reinterpret_cast<State*>(storage);
    switch (cp->what) {
    case kComponentOpenSelect: {
        ComponentInstance self = reinterpret_cast<ComponentInstance>(ComponentParameter(cp, 0));
        ComponentDescription cd{};
        // The six components share this entry point, so the subtype of the opened component tells
        // which format the instance serves.
        if (GetComponentInfo(reinterpret_cast<Component>(self), &cd, nullptr, nullptr, nullptr) != noErr)
            return invalidComponentID;
        const Importer* imp = FindImporter(cd.componentSubType);
        if (!imp)
            return invalidComponentID;
        State* state = new (std::nothrow) State;
        if (!state)
            return memFullErr;
        state->kind = imp->kind;
        state->codec = imp->codec;
        SetComponentInstanceStorage(self, reinterpret_cast<Handle>(state));
        return noErr;
    }
    case kComponentCloseSelect: delete s; return noErr;
    case kComponentVersionSelect: return kComponentVersion;
    case kComponentCanDoSelect: {
        const SInt16 what = SInt16(ComponentParameter(cp, 0));
        return std::find(std::begin(kServed), std::end(kServed), what) != std::end(kServed) ||
               what == kComponentOpenSelect || what == kComponentCloseSelect || what == kComponentVersionSelect ||
               what == kComponentCanDoSelect;
    }
    default: break;
    }
    // The selectors below work on the instance's State, so a call without storage stops here.
    if (!s)
        return badComponentInstance;
    switch (cp->what) {
    // The helper unpacks the call's parameters behind the storage pointer, so each handler's
    // signature has to match its selector's parameters.
    case kGraphicsImportSetDataReferenceSelect: return CallComponentFunctionWithStorage(s, cp, SetDataReference);
    case kGraphicsImportGetDataReferenceSelect: return CallComponentFunctionWithStorage(s, cp, GetDataReference);
    case kGraphicsImportGetImageDescriptionSelect: return CallComponentFunctionWithStorage(s, cp, GetImageDescription);
    case kGraphicsImportGetDataOffsetAndSizeSelect:
        return CallComponentFunctionWithStorage(s, cp, GetDataOffsetAndSize);
    case kGraphicsImportSetSourceRectSelect: return CallComponentFunctionWithStorage(s, cp, SetSourceRect);
    case kGraphicsImportGetSourceRectSelect: return CallComponentFunctionWithStorage(s, cp, GetSourceRect);
    case kGraphicsImportGetNaturalBoundsSelect: return CallComponentFunctionWithStorage(s, cp, GetNaturalBounds);
    case kGraphicsImportDrawSelect: return CallComponentFunctionWithStorage(s, cp, Draw);
    case kGraphicsImportSetGWorldSelect: return CallComponentFunctionWithStorage(s, cp, SetGWorld);
    case kGraphicsImportGetGWorldSelect: return CallComponentFunctionWithStorage(s, cp, GetGWorld);
    case kGraphicsImportSetBoundsRectSelect: return CallComponentFunctionWithStorage(s, cp, SetBoundsRect);
    case kGraphicsImportGetBoundsRectSelect: return CallComponentFunctionWithStorage(s, cp, GetBoundsRect);
    case kGraphicsImportSetDataReferenceOffsetAndLimitSelect:
        return CallComponentFunctionWithStorage(s, cp, SetOffsetAndLimit);
    default: return badComponentSelector;
    }
}

OSErr RegisterImporters()
{
    static const char* const kNames[] = {"PNG", "JPEG", "TIFF", "BMP", "GIF", "PICT"};
    for (size_t i = 0; i < std::size(kImporters); ++i) {
        ComponentDescription cd{GraphicsImporterComponentType, kImporters[i].kind, kApple, 0, 0};
        const std::string name = std::string(kNames[i]) + " Graphics Importer";
        // Component names are Pascal strings: "PNG Graphics Importer" becomes a length byte of 21
        // and 21 characters.
        std::string pascal(1, char(name.size()));
        pascal += name;
        Handle h = nullptr;
        if (PtrToHand(pascal.data(), &h, Size(pascal.size())) != noErr)
            return memFullErr;
        const Component c = RegisterComponent(&cd, Entry, registerComponentNoDuplicates, h, nullptr, nullptr);
        DisposeHandle(h);
        if (!c)
            return memFullErr;
    }
    return noErr;
}

// Exists for its initialiser: the comma expression passes RegisterImporters to QTAddModule during
// static initialisation and then yields true.
[[maybe_unused]] const bool kAdded =
    (QTAddModule(kQTModuleRankImporters, "graphics importers", RegisterImporters), true);

}   // namespace
}   // namespace grip

using namespace grip;

// On success the caller owns the returned instance and closes it; on failure past the first check
// it gets null.
OSErr GetGraphicsImporterForDataRef(Handle dataRef, OSType dataRefType, ComponentInstance* importer)
{
    if (!importer)
        return paramErr;
    *importer = nullptr;
    if (!dataRef || !IsHandleValid(dataRef))
        return paramErr;
    const UInt8* refBytes = reinterpret_cast<const UInt8*>(*dataRef);
    const std::vector<UInt8> ref(refBytes, refBytes + GetHandleSize(dataRef));
    Reader r;
    if (OSErr err = r.Open(ref, dataRefType))
        return err;
    // Short files give a short buffer, and the sniffing functions are told its real length.
    std::vector<UInt8> head(size_t(std::min<SInt64>(r.fileSize, SInt64(kSniffBytes))));
    if (OSErr err = r.Read(0, head.data(), head.size()))
        return err;
    // Content wins over labels: a PNG named "a.jpg" opens the PNG importer. Only when the bytes
    // are not recognised are the file type, the MIME type and finally the file name's extension
    // tried.
    OSType kind = KindOfContent(head.data(), head.size());
    if (!kind && dataRefType == FourCC("hndl")) {
        OSType fileType = 0;
        std::string mime;
        HandleRefParts(ref.data(), ref.size(), fileType, mime);
        kind = KindOfFileType(fileType);
        if (!kind)
            kind = KindOfMime(mime);
    }
    if (!kind)
        kind = KindOfName(r.FileName());
    if (!kind)
        return cantFindHandler;
    ComponentInstance gi = nullptr;
    ComponentDescription looking{GraphicsImporterComponentType, kind, kApple, 0, 0};
    const Component c = FindNextComponent(nullptr, &looking);
    if (!c)
        return cantFindHandler;
    if (OSErr err = OpenAComponent(c, &gi))
        return err;
    // The instance is already open here, so it has to be closed before the error is returned, or
    // it would leak.
    if (OSErr err = OSErr(GraphicsImportSetDataReference(gi, dataRef, dataRefType))) {
        CloseComponent(gi);
        return err;
    }
    *importer = gi;
    return noErr;
}
