/*
 * Keeps offscreen pixel worlds and their colour tables, and erases or inverts rectangles in the
 * current world. The three creation calls all end in MakeWorld, which checks the format and
 * bounds, borrows or allocates the pixels and fills in the PixMap. Worlds and their PixMap holders
 * enter a registry when built, and calls given a port or PixMapHandle look it up there before
 * touching the world behind it. The current port and device belong to each thread; a thread whose
 * port is unset or gone draws into a shared 1 x 1 world.
 */
#include <QuickTime/QuickDraw.h>

#include <CarbonCore/MacMemory.h>
#include <LiveObjectRegistry.h>
#include <LowArena.h>
#include <MacErrors.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

// What a PixMapHandle points at: the master pointer and the world it belongs to.
struct PixMapHolder {
    // Must stay the first member: GetGWorldPixMap hands out the address of master, and
    // WorldOfPixMap looks that same address up as a holder's.
    PixMapPtr master;
    OpaqueGrafPtr* world;
};

// Pixel buffers of the worlds, kept where leak checkers look: the worlds themselves live in the low arena,
// which they do not scan.
class PixelBuffers {
public:
    // Zero-filled; null when there is no memory. calloc leaves large blocks untouched until drawn into.
    static UInt8* Allocate(size_t bytes)
    {
        UInt8* p = static_cast<UInt8*>(std::calloc(bytes, 1));
        if (!p)
            return nullptr;
        std::lock_guard<std::mutex> hold(Lock());
        try {
            Set().insert(p);
        } catch (...) {
            // The insertion can run out of memory itself; the buffer is released here because the
            // caller never gets to see it.
            std::free(p);
            throw;
        }
        return p;
    }
    static void Free(UInt8* p)
    {
        {
            std::lock_guard<std::mutex> hold(Lock());
            // Erased before the free: once freed, the address may be given to another thread,
            // whose new entry a late erase would remove.
            Set().erase(p);
        }
        std::free(p);
    }

private:
    static std::mutex& Lock()
    {
        // Never deleted, so buffers can still be released while static objects are being
        // destroyed. The set below is kept the same way.
        static std::mutex* lock = new std::mutex;
        return *lock;
    }
    static std::unordered_set<UInt8*>& Set()
    {
        static auto* set = new std::unordered_set<UInt8*>;
        return *set;
    }
};

// A world with its PixMap, the holder that a PixMapHandle leads to, and its pixels. The pixels are
// freed only when ownsPixels is set, since a caller's buffer is merely borrowed. The colour table
// belongs to the world in either case, being a copy or freshly made.
struct OpaqueGrafPtr : CLowArenaObject {
    PixMap pixMap{};
    PixMapHolder holder{&pixMap, this};
    UInt8* pixels = nullptr;
    bool ownsPixels = false;
    // The full row length; the field in the PixMap has room for 14 bits only.
    SInt32 rowBytes = 0;

    OpaqueGrafPtr()
    {
        TLiveObjectRegistry<OpaqueGrafPtr>::Add(this);
        TLiveObjectRegistry<PixMapHolder>::Add(&holder);
    }
    ~OpaqueGrafPtr()
    {
        // Both entries go before anything is released, so a later lookup of either address no
        // longer leads to this world.
        TLiveObjectRegistry<PixMapHolder>::Remove(&holder);
        TLiveObjectRegistry<OpaqueGrafPtr>::Remove(this);
        if (ownsPixels)
            PixelBuffers::Free(pixels);
        if (pixMap.pmTable)
            DisposeHandle(reinterpret_cast<Handle>(pixMap.pmTable));
    }
};

namespace {

// What a PixMap has to say about a pixel format. A non-zero tableID marks an indexed format and is
// also the id that StandardTable takes; for grey formats it is 32 plus the depth.
struct FormatInfo {
    OSType format;
    SInt16 bits;
    SInt16 pixelType;
    SInt16 cmpCount;
    SInt16 cmpSize;
    SInt16 tableID;   // 0: direct
};
constexpr FormatInfo kFormats[] = {
    {k1MonochromePixelFormat, 1, 0, 1, 1, 1},
    {k2IndexedPixelFormat, 2, 0, 1, 2, 2},
    {k4IndexedPixelFormat, 4, 0, 1, 4, 4},
    {k8IndexedPixelFormat, 8, 0, 1, 8, 8},
    {k16BE555PixelFormat, 16, 16, 3, 5, 0},
    {k24RGBPixelFormat, 24, 16, 3, 8, 0},
    {k32ARGBPixelFormat, 32, 16, 4, 8, 0},   // alpha, red, green, blue
    {k1IndexedGrayPixelFormat, 1, 0, 1, 1, 33},
    {k2IndexedGrayPixelFormat, 2, 0, 1, 2, 34},
    {k4IndexedGrayPixelFormat, 4, 0, 1, 4, 36},
    {k8IndexedGrayPixelFormat, 8, 0, 1, 8, 40},
    {k2vuyPixelFormat, 16, 16, 3, 8, 0},
    {kYUVSPixelFormat, 16, 16, 3, 8, 0},
    {k32BGRAPixelFormat, 32, 16, 4, 8, 0},
};

const FormatInfo* Format(OSType format)
{
    for (const FormatInfo& f : kFormats)
        if (f.format == format)
            return &f;
    return nullptr;
}

OpaqueGrafPtr* FindWorld(const void* value)
{
    return TLiveObjectRegistry<OpaqueGrafPtr>::Find(reinterpret_cast<uintptr_t>(value));
}

OpaqueGrafPtr* WorldOfPixMap(PixMapHandle pm)
{
    PixMapHolder* holder = TLiveObjectRegistry<PixMapHolder>::Find(reinterpret_cast<uintptr_t>(pm));
    return holder ? holder->world : nullptr;
}

// A table is 8 bytes of header and 8 per entry, so 256 colours take 2056 bytes. ctSize holds the
// last index, not the count. The caller owns the handle.
CTabHandle NewTable(int count, SInt32 seed)
{
    Handle h = NewHandleClear(Size(8 + 8 * count));
    if (!h)
        return nullptr;
    CTabHandle t = reinterpret_cast<CTabHandle>(h);
    (*t)->ctSeed = seed;
    (*t)->ctFlags = 0;
    (*t)->ctSize = SInt16(count - 1);
    return t;
}

void SetEntry(CTabHandle t, int i, UInt16 r, UInt16 g, UInt16 b)
{
    ColorSpec& c = (*t)->ctTable[i];
    c.value = SInt16(i);
    c.rgb = {r, g, b};
}

// Repeats the byte in both halves, so 0xFF becomes 0xFFFF and full intensity stays full: 0xDD
// gives 0xDDDD.
constexpr UInt16 Wide8(UInt8 v) { return UInt16(v * 0x101); }

// The classic 16-colour palette.
constexpr UInt8 kPalette4[16][3] = {
    {0xFF, 0xFF, 0xFF}, {0xFC, 0xF3, 0x05}, {0xFF, 0x64, 0x02}, {0xDD, 0x08, 0x06}, {0xF2, 0x08, 0x84},
    {0x46, 0x00, 0xA5}, {0x00, 0x00, 0xD4}, {0x02, 0xAB, 0xEA}, {0x1F, 0xB7, 0x14}, {0x00, 0x64, 0x11},
    {0x56, 0x2C, 0x05}, {0x90, 0x71, 0x3A}, {0xC0, 0xC0, 0xC0}, {0x80, 0x80, 0x80}, {0x40, 0x40, 0x40},
    {0x00, 0x00, 0x00},
};

// Builds a new table on each call, with the id as its seed and entries running from white at index
// 0 to black at the last. Null means an id not handled here or no memory.
CTabHandle StandardTable(SInt16 id)
{
    CTabHandle t = nullptr;
    switch (id) {
    case 1:
        if ((t = NewTable(2, id))) {
            SetEntry(t, 0, 0xFFFF, 0xFFFF, 0xFFFF);
            SetEntry(t, 1, 0, 0, 0);
        }
        break;
    case 2:   // white, two greys, black
        if ((t = NewTable(4, id)))
            for (int i = 0; i < 4; ++i) {
                // The steps are 0xFFFF, 0xAAAA, 0x5555 and 0.
                const UInt16 v = UInt16(0xFFFF - i * 0x5555);
                SetEntry(t, i, v, v, v);
            }
        break;
    case 4:
        if ((t = NewTable(16, id)))
            for (int i = 0; i < 16; ++i)
                SetEntry(t, i, Wide8(kPalette4[i][0]), Wide8(kPalette4[i][1]), Wide8(kPalette4[i][2]));
        break;
    case 8:   // the 6 x 6 x 6 cube without black, ramps of red, green, blue and grey, then black
        if ((t = NewTable(256, id))) {
            int i = 0;
            for (int r = 5; r >= 0; --r)
                for (int g = 5; g >= 0; --g)
                    for (int b = 5; b >= 0; --b)
                        if (r || g || b) {
                            SetEntry(t, i++, Wide8(UInt8(r * 0x33)), Wide8(UInt8(g * 0x33)), Wide8(UInt8(b * 0x33)));
                        }
            // The cube already holds the multiples of 0x33, so the ramps list only the values
            // between them. 215 cube colours and 4 ramps of 10 bring i to 255, the place of the
            // final black.
            static constexpr UInt8 kRamp[10] = {0xEE, 0xDD, 0xBB, 0xAA, 0x88, 0x77, 0x55, 0x44, 0x22, 0x11};
            for (int ch = 0; ch < 4; ++ch)
                for (UInt8 v : kRamp) {
                    const UInt16 w = Wide8(v);
                    // Passes 0 to 2 fill a single channel; pass 3 fills all three, which makes the
                    // greys.
                    SetEntry(t, i++, ch == 0 || ch == 3 ? w : 0, ch == 1 || ch == 3 ? w : 0, ch == 2 || ch == 3 ? w : 0);
                }
            SetEntry(t, i, 0, 0, 0);
        }
        break;
    case 33:
    case 34:
    case 36:
    case 40: {
        // Id 36 stands for 4 bits and so 16 entries, each 0x1111 darker than the one before.
        const int count = 1 << (id - 32);
        if ((t = NewTable(count, id)))
            for (int i = 0; i < count; ++i) {
                const UInt16 v = UInt16(0xFFFF - (0xFFFF * i) / (count - 1));
                SetEntry(t, i, v, v, v);
            }
        break;
    }
    default:
        break;
    }
    return t;
}

// Copies a caller's table after checking that the handle is large enough for the count it claims.
// Null covers a bad handle, a bad size and a failed copy alike.
CTabHandle CopyTable(CTabHandle table)
{
    Handle h = reinterpret_cast<Handle>(table);
    // Until this has passed, ctSize may not be read, as the block could be shorter than the
    // header.
    if (!IsHandleValid(h) || GetHandleSize(h) < Size(sizeof(ColorTable)))
        return nullptr;
    const Size needed = 8 + 8 * (Size((*table)->ctSize) + 1);
    if ((*table)->ctSize < 0 || GetHandleSize(h) < needed)
        return nullptr;
    // HandToHand overwrites the handle it is given with the copy's, so it works on a local and the
    // caller's table stays the caller's.
    Handle copy = h;
    return HandToHand(&copy) == noErr ? reinterpret_cast<CTabHandle>(copy) : nullptr;
}

// A world of our own memory holds at most as many pixels as the largest picture the decoders and still
// readers accept (8192 x 8192); anything larger is a size asked for, not a picture, and fails as memory
// that cannot be had rather than being zero-filled.
constexpr size_t kMaxWorldPixels = size_t(8192) * 8192;

// Rows x row bytes; false beyond the bound or when the product does not fit (height is never 0 here).
bool PixelBytes(size_t width, size_t height, size_t row, size_t* bytes)
{
    // Dividing the bound avoids a product that could overflow. A height of 8192 allows a width of
    // up to 8192, and a height of 1024 one of up to 65536.
    return width <= kMaxWorldPixels / height && !__builtin_mul_overflow(row, height, bytes);
}

// Creates a world over baseAddr, or over zeroed memory of its own when that is null. Borrowed
// memory has to outlive the world. On failure *out is null, provided out itself is not.
OSErr MakeWorld(GWorldPtr* out, OSType pixelFormat, const Rect* bounds, CTabHandle cTable, void* baseAddr,
                SInt32 rowBytes)
{
    if (!out)
        return paramErr;
    *out = nullptr;
    const FormatInfo* f = Format(pixelFormat);
    // Refusing empty bounds here keeps height above 0 for the division in PixelBytes.
    if (!f || !bounds || bounds->right <= bounds->left || bounds->bottom <= bounds->top)
        return paramErr;
    const size_t width = size_t(bounds->right - bounds->left), height = size_t(bounds->bottom - bounds->top);
    // Rounded up to whole bytes: 10 pixels of 1 bit need 2. Rows of our own are then padded to a
    // multiple of 16, so 5 pixels of 32 bits take 32 bytes rather than 20.
    const size_t minimum = (width * size_t(f->bits) + 7) / 8;
    if (baseAddr && (rowBytes < 0 || size_t(rowBytes) < minimum))
        return paramErr;
    const size_t row = baseAddr ? size_t(rowBytes) : (minimum + 15) & ~size_t(15);
    size_t bytes = 0;
    if (!baseAddr && !PixelBytes(width, height, row, &bytes))
        return memFullErr;
    OpaqueGrafPtr* w = nullptr;
    try {
        w = new OpaqueGrafPtr;
        if (baseAddr) {
            w->pixels = static_cast<UInt8*>(baseAddr);
        } else {
            w->pixels = PixelBuffers::Allocate(bytes);
            if (!w->pixels)
                throw std::bad_alloc();
            // Set only once there is a buffer, so the delete below frees no pixels after a failed
            // allocation.
            w->ownsPixels = true;
        }
    } catch (const std::bad_alloc&) {
        delete w;
        return memFullErr;
    }
    w->rowBytes = SInt32(row);
    PixMap& pm = w->pixMap;
    pm.baseAddr = reinterpret_cast<Ptr>(w->pixels);
    // The top bit marks a PixMap as opposed to a BitMap. A row of 20000 bytes reads as 3616 in the
    // lower 14 bits.
    pm.rowBytes = SInt16(0x8000 | (row & 0x3FFF));   // longer rows are known by GetPixRowBytes only
    pm.bounds = *bounds;
    pm.pixelType = f->pixelType;
    pm.pixelSize = f->bits;
    pm.cmpCount = f->cmpCount;
    pm.cmpSize = f->cmpSize;
    pm.pixelFormat = pixelFormat;
    pm.hRes = pm.vRes = IntToFixed(72);
    if (f->tableID) {
        // Only indexed formats come here; for direct ones a cTable passed in is ignored.
        pm.pmTable = cTable ? CopyTable(cTable) : StandardTable(f->tableID);
        if (!pm.pmTable) {
            delete w;
            return cTable ? OSErr(paramErr) : OSErr(memFullErr);
        }
    }
    *out = w;
    return noErr;
}

// The shared initial port: never disposed.
OpaqueGrafPtr* InitialPort()
{
    // Runs once, at first use. A null result is kept as well, which is why Paint tests what
    // CurrentWorld returns.
    static OpaqueGrafPtr* port = [] {
        GWorldPtr w = nullptr;
        const Rect one{0, 0, 1, 1};
        (void)MakeWorld(&w, k32ARGBPixelFormat, &one, nullptr, nullptr, 0);   // null only without memory
        return w;
    }();
    return port;
}

// May name a world that another thread has disposed of, since DisposeGWorld resets only its own
// thread's value. CurrentWorld therefore looks it up on each use.
thread_local CGrafPtr tCurrentPort = nullptr;
thread_local GDHandle tCurrentDevice = nullptr;

OpaqueGrafPtr* CurrentWorld()
{
    OpaqueGrafPtr* w = FindWorld(tCurrentPort);
    return w ? w : InitialPort();
}

// Visits every pixel of the rectangle (clipped to the world) with its bit position.
template <class Visit>
void ForEachPixel(OpaqueGrafPtr* w, const Rect* r, Visit visit)
{
    if (!w || !r)
        return;
    const Rect& b = w->pixMap.bounds;
    // Bounds need not start at 0, so the offsets below are taken from b.top and b.left. Where the
    // rectangles do not meet, the loops do not run.
    const int top = std::max(r->top, b.top), bottom = std::min(r->bottom, b.bottom);
    const int left = std::max(r->left, b.left), right = std::min(r->right, b.right);
    const int bits = w->pixMap.pixelSize;
    for (int y = top; y < bottom; ++y) {
        // Steps by the world's own rowBytes, because the PixMap's field carries a flag bit and may
        // be cut short.
        UInt8* row = w->pixels + size_t(y - b.top) * size_t(w->rowBytes);
        for (int x = left; x < right; ++x)
            visit(row, size_t(x - b.left) * size_t(bits), bits);
    }
}

// Writes (or with invert, flips) a sub-byte pixel.
void PutBits(UInt8* row, size_t bitOffset, int bits, UInt8 value, bool invert)
{
    UInt8& byte = row[bitOffset / 8];
    // The leftmost pixel lies in the highest bits. A 2-bit pixel at bit offset 10 is in byte 1
    // with shift 4 and mask 0x30.
    const int shift = 8 - bits - int(bitOffset % 8);
    const UInt8 mask = UInt8(((1 << bits) - 1) << shift);
    byte = invert ? UInt8(byte ^ mask) : UInt8((byte & ~mask) | ((value << shift) & mask));
}

// Fills the rectangle with white, or flips each pixel, in the current world. Alpha becomes opaque
// when erasing and is left alone when inverting.
void Paint(const Rect* r, bool invert)
{
    OpaqueGrafPtr* w = CurrentWorld();
    if (!w)
        return;
    const OSType format = w->pixMap.pixelFormat;
    ForEachPixel(w, r, [&](UInt8* row, size_t bit, int bits) {
        UInt8* p = row + bit / 8;
        if (bits < 8) {
            PutBits(row, bit, bits, 0, invert);   // index 0 is white in the standard tables
            return;
        }
        switch (format) {
        case k8IndexedPixelFormat:
        case k8IndexedGrayPixelFormat:
            *p = invert ? UInt8(~*p) : 0;
            break;
        case k16BE555PixelFormat:   // big-endian x555
            // White is 0x7FFF; the mask 0x7F leaves the unused top bit as it was when inverting.
            p[0] = invert ? UInt8(p[0] ^ 0x7F) : 0x7F;
            p[1] = invert ? UInt8(p[1] ^ 0xFF) : 0xFF;
            break;
        case k24RGBPixelFormat:
            for (int i = 0; i < 3; ++i)
                p[i] = invert ? UInt8(~p[i]) : 0xFF;
            break;
        case k32ARGBPixelFormat:   // alpha first
            p[0] = invert ? p[0] : 0xFF;
            for (int i = 1; i < 4; ++i)
                p[i] = invert ? UInt8(~p[i]) : 0xFF;
            break;
        case k32BGRAPixelFormat:   // alpha last
            for (int i = 0; i < 3; ++i)
                p[i] = invert ? UInt8(~p[i]) : 0xFF;
            p[3] = invert ? p[3] : 0xFF;
            break;
        case k2vuyPixelFormat:     // Cb Y Cr Y per pixel pair: each pixel holds one chroma and one luma byte
        case kYUVSPixelFormat: {   // Y Cb Y Cr
            const bool lumaFirst = format == kYUVSPixelFormat;
            UInt8& luma = p[lumaFirst ? 0 : 1];
            UInt8& chroma = p[lumaFirst ? 1 : 0];
            // Mirrors luma within the video range 16 to 235, so 100 becomes 151 and black and
            // white change places. Clamping first keeps the result in that range.
            luma = invert ? UInt8(235 + 16 - std::clamp<int>(luma, 16, 235)) : 235;
            // Mirrors chroma about the neutral 128: 90 becomes 166 and 128 stays.
            chroma = invert ? UInt8(256 - std::clamp<int>(chroma, 16, 240)) : 128;
            break;
        }
        default:
            break;
        }
    });
}

}   // namespace

QDErr NewGWorld(GWorldPtr* offscreenGWorld, SInt16 pixelDepth, const Rect* boundsRect, CTabHandle cTable,
                GDHandle aGDevice, GWorldFlags flags)
{
    (void)aGDevice;
    (void)flags;
    if (pixelDepth <= 0)
        return paramErr;
    // The depth doubles as the format code, so 32 gives alpha-first ARGB. A depth missing from
    // kFormats, such as 12, comes back as paramErr.
    return MakeWorld(offscreenGWorld, OSType(pixelDepth), boundsRect, cTable, nullptr, 0);
}

OSErr QTNewGWorld(GWorldPtr* offscreenGWorld, OSType pixelFormat, const Rect* boundsRect, CTabHandle cTable,
                  GDHandle aGDevice, GWorldFlags flags)
{
    (void)aGDevice;
    (void)flags;
    return MakeWorld(offscreenGWorld, pixelFormat, boundsRect, cTable, nullptr, 0);
}

OSErr QTNewGWorldFromPtr(GWorldPtr* gw, OSType pixelFormat, const Rect* boundsRect, CTabHandle cTable,
                         GDHandle aGDevice, GWorldFlags flags, void* baseAddr, SInt32 rowBytes)
{
    (void)aGDevice;
    (void)flags;
    // MakeWorld takes a null address as a request to allocate, so it has to be stopped here.
    if (!baseAddr)
        return paramErr;
    return MakeWorld(gw, pixelFormat, boundsRect, cTable, baseAddr, rowBytes);
}

void DisposeGWorld(GWorldPtr offscreenGWorld)
{
    OpaqueGrafPtr* w = FindWorld(offscreenGWorld);
    if (!w || w == InitialPort())
        return;
    // Otherwise a new world built at the same address would silently become this thread's current
    // one.
    if (tCurrentPort == w)
        tCurrentPort = nullptr;
    delete w;
}

void GetGWorld(CGrafPtr* port, GDHandle* gdh)
{
    if (port)
        *port = CurrentWorld();
    if (gdh)
        *gdh = tCurrentDevice;
}

void SetGWorld(CGrafPtr port, GDHandle gdh)
{
    // An unknown port leaves both the port and the device as they were.
    if (!FindWorld(port))
        return;
    tCurrentPort = port;
    tCurrentDevice = gdh;
}

PixMapHandle GetGWorldPixMap(GWorldPtr offscreenGWorld)
{
    OpaqueGrafPtr* w = FindWorld(offscreenGWorld);
    return w ? &w->holder.master : nullptr;
}

Boolean LockPixels(PixMapHandle pm)
{
    // No lock count is kept, so UnlockPixels has nothing to undo.
    return WorldOfPixMap(pm) ? kTrue : kFalse;   // pixels never move
}

void UnlockPixels(PixMapHandle pm)
{
    (void)pm;
}

Ptr GetPixBaseAddr(PixMapHandle pm)
{
    OpaqueGrafPtr* w = WorldOfPixMap(pm);
    return w ? w->pixMap.baseAddr : nullptr;
}

SInt32 GetPixRowBytes(PixMapHandle pm)
{
    OpaqueGrafPtr* w = WorldOfPixMap(pm);
    return w ? w->rowBytes : 0;
}

// An unknown handle yields an empty rectangle. The return value is the caller's own pointer, null
// included.
Rect* GetPixBounds(PixMapHandle pm, Rect* bounds)
{
    OpaqueGrafPtr* w = WorldOfPixMap(pm);
    if (bounds)
        *bounds = w ? w->pixMap.bounds : Rect{0, 0, 0, 0};
    return bounds;
}

Rect* GetPortBounds(CGrafPtr port, Rect* rect)
{
    OpaqueGrafPtr* w = FindWorld(port);
    if (rect)
        *rect = w ? w->pixMap.bounds : Rect{0, 0, 0, 0};
    return rect;
}

// Each call makes a table that the caller owns and gives back with DisposeCTable. Since worlds
// copy the table they are given, that may be done straight after creating one.
CTabHandle GetCTable(SInt16 ctID)
{
    return StandardTable(ctID);
}

void DisposeCTable(CTabHandle cTable)
{
    Handle h = reinterpret_cast<Handle>(cTable);
    if (IsHandleValid(h))
        DisposeHandle(h);
}

void EraseRect(const Rect* r)
{
    Paint(r, false);
}

void InvertRect(const Rect* r)
{
    Paint(r, true);
}
