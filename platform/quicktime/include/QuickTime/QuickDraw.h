#pragma once
// QuickDraw offscreen graphics worlds, colour tables and the two drawing calls the system makes. Worlds
// live in the low arena (32-bit fields name them) and are checked against their registry on every call.
// There is no screen: the current port and device are per thread, starting at a shared 1 x 1 32-bit world.

#include <MacTypes.h>

typedef SInt16 QDErr;
typedef UInt32 GWorldFlags;

struct RGBColor {
    UInt16 red;
    UInt16 green;
    UInt16 blue;
};
struct ColorSpec {
    SInt16 value;
    RGBColor rgb;
};
// A colour table: ctSize is the number of entries minus one.
struct ColorTable {
    SInt32 ctSeed;
    SInt16 ctFlags;
    SInt16 ctSize;
    ColorSpec ctTable[1];
};
typedef ColorTable* CTabPtr;
typedef CTabPtr* CTabHandle;
static_assert(sizeof(ColorSpec) == 8 && sizeof(ColorTable) == 16);

struct PixMap {
    Ptr baseAddr;
    SInt16 rowBytes;       // flag 0x8000 set; GetPixRowBytes gives the row length without it
    Rect bounds;
    SInt16 pmVersion;
    SInt16 packType;
    SInt32 packSize;
    Fixed hRes;
    Fixed vRes;
    SInt16 pixelType;      // 0 indexed, 16 direct
    SInt16 pixelSize;      // bits per pixel
    SInt16 cmpCount;
    SInt16 cmpSize;
    OSType pixelFormat;
    CTabHandle pmTable;    // indexed and grey formats only
    void* pmExt;
};
typedef PixMap* PixMapPtr;
typedef PixMapPtr* PixMapHandle;

struct GDevice;
typedef GDevice** GDHandle;
struct OpaqueGrafPtr;
typedef OpaqueGrafPtr* CGrafPtr;
typedef CGrafPtr GrafPtr;
typedef CGrafPtr GWorldPtr;

// Pixel formats of worlds: 1, 2, 4, 8 indexed; 33, 34, 36, 40 grey (1, 2, 4, 8 bits); 16 x555; 24 RGB
// (3 bytes); 32 ARGB; and three four-character formats.
enum : OSType {
    k1MonochromePixelFormat = 0x00000001,
    k2IndexedPixelFormat = 0x00000002,
    k4IndexedPixelFormat = 0x00000004,
    k8IndexedPixelFormat = 0x00000008,
    k16BE555PixelFormat = 0x00000010,
    k24RGBPixelFormat = 0x00000018,
    k32ARGBPixelFormat = 0x00000020,
    k1IndexedGrayPixelFormat = 0x00000021,
    k2IndexedGrayPixelFormat = 0x00000022,
    k4IndexedGrayPixelFormat = 0x00000024,
    k8IndexedGrayPixelFormat = 0x00000028,
    k2vuyPixelFormat = FourCC("2vuy"),
    kYUVSPixelFormat = FourCC("yuvs"),
    k32BGRAPixelFormat = FourCC("BGRA"),
};

/// A new world with 16-byte aligned, zero-filled rows. Indexed and grey worlds take a copy of cTable
/// (null: the standard table of the depth). paramErr for an empty rectangle or an unknown depth.
QDErr NewGWorld(GWorldPtr* offscreenGWorld, SInt16 pixelDepth, const Rect* boundsRect, CTabHandle cTable,
                GDHandle aGDevice, GWorldFlags flags);
/// The same for any pixel format above.
OSErr QTNewGWorld(GWorldPtr* offscreenGWorld, OSType pixelFormat, const Rect* boundsRect, CTabHandle cTable,
                  GDHandle aGDevice, GWorldFlags flags);
/// A world over the caller's pixels, which are never freed here; rowBytes must hold a row.
OSErr QTNewGWorldFromPtr(GWorldPtr* gw, OSType pixelFormat, const Rect* boundsRect, CTabHandle cTable,
                         GDHandle aGDevice, GWorldFlags flags, void* baseAddr, SInt32 rowBytes);
/// Ends a world; a world that is current on this thread is replaced by the initial port.
void DisposeGWorld(GWorldPtr offscreenGWorld);

void GetGWorld(CGrafPtr* port, GDHandle* gdh);
/// Makes a world current on this thread; an unknown value is ignored.
void SetGWorld(CGrafPtr port, GDHandle gdh);

PixMapHandle GetGWorldPixMap(GWorldPtr offscreenGWorld);
Boolean LockPixels(PixMapHandle pm);
void UnlockPixels(PixMapHandle pm);
Ptr GetPixBaseAddr(PixMapHandle pm);
SInt32 GetPixRowBytes(PixMapHandle pm);
Rect* GetPixBounds(PixMapHandle pm, Rect* bounds);
Rect* GetPortBounds(CGrafPtr port, Rect* rect);

/// A new handle with a standard table: 1, 2, 4, 8 (the classic palettes) and 33, 34, 36, 40 (grey ramps
/// from white at index 0 to black); null for any other id.
CTabHandle GetCTable(SInt16 ctID);
void DisposeCTable(CTabHandle cTable);

/// Fills the rectangle of the current port with white (index 0 in indexed worlds).
void EraseRect(const Rect* r);
/// Inverts the colour bits of every pixel of the rectangle of the current port (alpha kept).
void InvertRect(const Rect* r);
