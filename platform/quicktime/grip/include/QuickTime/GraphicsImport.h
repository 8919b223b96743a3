#pragma once
// Graphics importers, QuickDraw pictures, Quartz contexts on graphics worlds and movie pictures: the
// still-image services above the ICM. Importers ('grip' components 'PNGf', 'JPEG', 'TIFF', 'BMPf', 'GIFf',
// 'PICT') read every byte through the data reference's data handler; their image descriptions carry the
// codec types the ICM decodes ('png ', 'jpeg', 'tiff', 'gif ', 'WRLE', and 'qdrw' for pictures).

#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CoreGraphics/CGContext.h>

// ---- Graphics importers

enum : SInt16 {
    kGraphicsImportSetSourceRectSelect = 0x000C,
    kGraphicsImportGetSourceRectSelect = 0x000D,
    kGraphicsImportSetBoundsRectSelect = 0x0014,
    kGraphicsImportGetBoundsRectSelect = 0x0015,
};

inline ComponentResult GraphicsImportSetSourceRect(GraphicsImportComponent ci, const Rect* sourceRect)
{ return CallComponent(ci, kGraphicsImportSetSourceRectSelect, sourceRect); }
inline ComponentResult GraphicsImportGetSourceRect(GraphicsImportComponent ci, Rect* sourceRect)
{ return CallComponent(ci, kGraphicsImportGetSourceRectSelect, sourceRect); }
/// Where Draw puts the source rectangle in the world; until set, the world's bounds.
inline ComponentResult GraphicsImportSetBoundsRect(GraphicsImportComponent ci, const Rect* bounds)
{ return CallComponent(ci, kGraphicsImportSetBoundsRectSelect, bounds); }
inline ComponentResult GraphicsImportGetBoundsRect(GraphicsImportComponent ci, Rect* bounds)
{ return CallComponent(ci, kGraphicsImportGetBoundsRectSelect, bounds); }

enum : OSErr {
    cantFindHandler = -2003,   // no importer takes the data
};

/// Opens the importer for the data: by its content's signature, then the 'ftyp' and 'mime' parts of a
/// 'hndl' reference, then the file name's extension. The importer has the data reference set.
OSErr GetGraphicsImporterForDataRef(Handle dataRef, OSType dataRefType, ComponentInstance* importer);

// ---- Pictures (PICT version 2, big-endian). A picture holds compressed-image opcodes (0x8200) only:
// OpenPicture/ClosePicture record the DecompressImage and DrawPicture calls made while it is open.

// The handle holds the picture exactly as a picture file does after its 512-byte header, so its
// fields are big-endian: read the frame with QDGetPictureBounds.
struct Picture {
    SInt16 picSize;   // the low 16 bits of the handle's size
    Rect picFrame;
};
typedef Picture* PicPtr;
typedef PicPtr* PicHandle;

enum : OSErr {
    noPictureContentErr = -208,   // a picture with content that is not drawn here
};

/// The status of the last picture or Quartz-port call on this thread.
OSErr QDError(void);

/// Starts recording a picture framed by picFrame on this thread; null when one is already open.
PicHandle OpenPicture(const Rect* picFrame);
/// Ends the recording of the current thread's open picture.
void ClosePicture(void);
/// Draws the picture into the current port, its frame mapped onto dstRect. A picture with an opcode of
/// another kind draws nothing and sets QDError to -208.
void DrawPicture(PicHandle myPicture, const Rect* dstRect);
void KillPicture(PicHandle myPicture);
/// The picture's frame in host order (empty for a handle too short to hold one).
Rect* QDGetPictureBounds(PicHandle picH, Rect* outRect);

// ---- Quartz on graphics worlds

/// A bitmap context over the port's pixels (32-bit worlds directly, premultiplied alpha first; 24-bit
/// without alpha; 16-bit, indexed and grey worlds through a buffer written back by QDEndCGContext, which
/// stores the nearest entry of an indexed world's colour table).
OSStatus QDBeginCGContext(CGrafPtr inPort, CGContextRef* outContext);
OSStatus QDEndCGContext(CGrafPtr inPort, CGContextRef* inoutContext);

// ---- Movie pictures

/// The frame at time of the movie's enabled visual tracks, as a picture of one compressed-image opcode
/// framed by the movie box; empty bounds when no visual sample is there. Null only for a fault.
PicHandle GetMoviePict(Movie theMovie, TimeValue time);

/// A media handler that decodes its own samples answers this selector of ours: it draws the frame at the
/// media time into the pixel map's bounds. GetMoviePict uses it when the handler can do it.
enum : SInt16 {
    kMediaDrawFrameAtTimeSelect = 0x7E01,
};
inline ComponentResult MediaDrawFrameAtTime(ComponentInstance mh, TimeValue mediaTime, PixMapHandle dst)
{ return CallComponent(mh, kMediaDrawFrameAtTimeSelect, mediaTime, dst); }
