// QuickDraw pictures: PICT version 2, big-endian, made of a header, a frame, a clip region and
// compressed-image opcodes (0x8200: matrix, source rectangle, image description, image data).

#include "GripInternal.h"

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace grip {
namespace {

// Builds and reads pictures whose drawing content is compressed images. OpenPicture starts a
// recording for the calling thread; RecordDecompressImage and DrawPicture append opcodes to it,
// and ClosePicture wraps them with MakePicture and puts the result in the handle given out
// earlier. For playback, Parse turns the bytes into ImageOp entries, and DrawPictureData maps each
// image from the picture frame onto the target and calls DecompressImage. The drawing counter
// keeps those calls out of an open recording and limits nesting. The writer's byte layout and the
// offsets in Parse must change together.
enum : UInt16 {
    kOpNop = 0x0000,
    kOpClip = 0x0001,
    kOpVersion = 0x0011,
    kOpDefHilite = 0x001E,
    kOpEnd = 0x00FF,
    kOpHeader = 0x0C00,
    kOpCompressedImage = 0x8200,
};

// The sum is 68, with the fields in PutImageOp's order: version at 0, matrix at 2, matte size at
// 38, matte rectangle at 42, mode at 50, source rectangle at 52, accuracy at 60 and mask size at
// 64. Parse reads at these offsets and expects the description at 68.
constexpr size_t kImageOpFixed = 2 + 36 + 4 + 8 + 2 + 8 + 4 + 4;   // before the description
constexpr int kMaxNesting = 4;   // pictures drawn inside pictures

// Status of the latest picture call on this thread, as returned by QDError. Reading it does not
// clear it.
thread_local OSErr tQDError = noErr;
thread_local int tDrawing = 0;   // pictures being drawn on this thread: their calls are not recorded again

// A picture being recorded. The opcodes gather in ops without header or end marker, which
// MakePicture adds when the picture closes.
struct Recording {
    Rect frame;
    std::vector<UInt8> ops;
    // The handle OpenPicture returned. The caller holds it too and may have disposed of it, so
    // ClosePicture checks it before writing.
    PicHandle picture;
};
// At most one recording is open per thread; null means that nothing is being recorded.
thread_local std::unique_ptr<Recording> tRecording;

void PutRect(std::vector<UInt8>& v, const Rect& r)
{
    AppendBE16(v, UInt16(r.top));
    AppendBE16(v, UInt16(r.left));
    AppendBE16(v, UInt16(r.bottom));
    AppendBE16(v, UInt16(r.right));
}

Rect GetRect(const UInt8* p)
{
    return Rect{SInt16(LoadBE16(p)), SInt16(LoadBE16(p + 2)), SInt16(LoadBE16(p + 4)), SInt16(LoadBE16(p + 6))};
}

// The description's fixed fields in big-endian order (extensions follow unchanged).
void PutDescription(std::vector<UInt8>& v, const UInt8* desc, size_t size)
{
    // The caller must pass at least sizeof id bytes. They are copied into a local structure
    // because desc is a plain byte pointer with no promised alignment.
    ImageDescription id;
    std::memcpy(&id, desc, sizeof id);
    AppendBE32(v, UInt32(id.idSize));
    AppendBE32(v, id.cType);
    AppendBE32(v, UInt32(id.resvd1));
    AppendBE16(v, UInt16(id.resvd2));
    AppendBE16(v, UInt16(id.dataRefIndex));
    AppendBE16(v, UInt16(id.version));
    AppendBE16(v, UInt16(id.revisionLevel));
    AppendBE32(v, UInt32(id.vendor));
    AppendBE32(v, id.temporalQuality);
    AppendBE32(v, id.spatialQuality);
    AppendBE16(v, UInt16(id.width));
    AppendBE16(v, UInt16(id.height));
    AppendBE32(v, UInt32(id.hRes));
    AppendBE32(v, UInt32(id.vRes));
    AppendBE32(v, UInt32(id.dataSize));
    AppendBE16(v, UInt16(id.frameCount));
    v.insert(v.end(), id.name, id.name + 32);
    AppendBE16(v, UInt16(id.depth));
    AppendBE16(v, UInt16(id.clutID));
    // Extension bytes have no layout known here, so they keep their order; HostDescription copies
    // them back the same way.
    v.insert(v.end(), desc + sizeof id, desc + size);
}

// The inverse of PutDescription for the fixed fields. It checks only that they fit in size; idSize
// and dataSize come straight from the data, and Parse checks them before using them.
bool GetDescription(const UInt8* p, size_t size, ImageDescription& id)
{
    if (size < sizeof id)
        return false;
    id.idSize = SInt32(LoadBE32(p));
    id.cType = LoadBE32(p + 4);
    id.resvd1 = SInt32(LoadBE32(p + 8));
    id.resvd2 = SInt16(LoadBE16(p + 12));
    id.dataRefIndex = SInt16(LoadBE16(p + 14));
    id.version = SInt16(LoadBE16(p + 16));
    id.revisionLevel = SInt16(LoadBE16(p + 18));
    id.vendor = SInt32(LoadBE32(p + 20));
    id.temporalQuality = LoadBE32(p + 24);
    id.spatialQuality = LoadBE32(p + 28);
    id.width = SInt16(LoadBE16(p + 32));
    id.height = SInt16(LoadBE16(p + 34));
    id.hRes = Fixed(LoadBE32(p + 36));
    id.vRes = Fixed(LoadBE32(p + 40));
    id.dataSize = SInt32(LoadBE32(p + 44));
    id.frameCount = SInt16(LoadBE16(p + 48));
    std::memcpy(id.name, p + 50, 32);
    id.depth = SInt16(LoadBE16(p + 82));
    id.clutID = SInt16(LoadBE16(p + 84));
    return true;
}

// One compressed-image opcode: the image's srcRect shown on dst (picture coordinates).
void PutImageOp(std::vector<UInt8>& v, const UInt8* desc, size_t descSize, const UInt8* data, size_t size,
                const Rect& src, const Rect& dst)
{
    AppendBE16(v, kOpCompressedImage);
    // The length is known only after the data is appended, so four zero bytes hold its place. An
    // index is kept rather than a pointer because growing the vector can move its storage.
    const size_t lengthAt = v.size();
    AppendBE32(v, 0);
    const size_t start = v.size();
    AppendBE16(v, 0);   // version
    MatrixRecord m;
    // The matrix carries the whole placement: it takes src to dst, and OpPlace later applies it to
    // the stored source rectangle to get dst back. The destination itself is not written.
    RectMatrix(&m, &src, &dst);
    for (const auto& row : m.matrix)
        for (Fixed x : row)
            AppendBE32(v, UInt32(x));
    AppendBE32(v, 0);   // no matte
    PutRect(v, Rect{});
    AppendBE16(v, 0);   // source copy
    PutRect(v, src);
    AppendBE32(v, 0);   // accuracy
    AppendBE32(v, 0);   // no mask
    PutDescription(v, desc, descSize);
    v.insert(v.end(), data, data + size);
    // The length counts from the version word, so it leaves out the opcode, the length field and
    // any padding. With a description of 86 bytes and 1001 bytes of data it is 68 + 86 + 1001 =
    // 1155, stored as 00 00 04 83.
    const size_t length = v.size() - start;
    for (int i = 0; i < 4; ++i)
        v[lengthAt + i] = UInt8(length >> (24 - 8 * i));
    // Opcodes start on even offsets. The test looks at the size of v, which matches the parity of
    // length only if v was even on entry; each call leaves it even for the next one.
    if (v.size() & 1)
        v.push_back(0);
}

// Wraps finished opcodes into a complete picture in a new handle that the caller owns, or returns
// null if the handle can't be allocated. What comes before ops takes 52 bytes, an even count, so
// the even alignment kept inside ops also holds in the whole picture.
PicHandle MakePicture(const Rect& frame, const std::vector<UInt8>& ops)
{
    std::vector<UInt8> v;
    AppendBE16(v, 0);   // size, below
    PutRect(v, frame);
    AppendBE16(v, kOpVersion);
    AppendBE16(v, 0x02FF);
    AppendBE16(v, kOpHeader);
    AppendBE16(v, 0xFFFE);   // extended version 2 header
    AppendBE16(v, 0);
    AppendBE32(v, 72 << 16);
    AppendBE32(v, 72 << 16);
    PutRect(v, frame);
    AppendBE32(v, 0);
    AppendBE16(v, kOpClip);
    // The clip region's size includes its own two bytes: 2 + 8 for the rectangle makes 10, the
    // smallest size Parse accepts.
    AppendBE16(v, 10);
    PutRect(v, frame);
    v.insert(v.end(), ops.begin(), ops.end());
    AppendBE16(v, kOpEnd);
    // Only the low 16 bits of the size fit here: a picture of 0x12345 bytes stores 0x2345. Parse
    // ignores this field and goes by the size of the buffer it is given.
    v[0] = UInt8(v.size() >> 8);
    v[1] = UInt8(v.size());
    Handle h = nullptr;
    if (PtrToHand(v.data(), &h, Size(v.size())) != noErr)
        return nullptr;
    return reinterpret_cast<PicHandle>(h);
}

// One image found by Parse. The desc and data pointers lead into the parsed buffer, so an ImageOp
// is usable only while that buffer stays in place.
struct ImageOp {
    const UInt8* desc;   // big-endian
    size_t descSize;
    // The fixed fields of desc in host byte order. Extensions are not in here and are still read
    // through desc.
    ImageDescription id;
    const UInt8* data;
    size_t size;
    MatrixRecord matrix;
    Rect src;
};

// Walks the opcodes after the header; false for malformed data, foreign set for other content.
bool Parse(const UInt8* p, size_t n, Rect& frame, std::vector<ImageOp>& ops, bool& foreign)
{
    foreign = false;
    // 14 bytes cover the size word, the frame and the version opcode with its operand, which are
    // read without further checks.
    if (n < 14)
        return false;
    frame = GetRect(p + 2);
    if (LoadBE16(p + 10) != kOpVersion || LoadBE16(p + 12) != 0x02FF) {
        foreign = true;   // version 1 or something else
        return true;
    }
    size_t at = 14;
    for (;;) {
        // Running out of data before the end opcode counts as malformed, so a truncated picture is
        // rejected even if its images were whole.
        if (at + 2 > n)
            return false;
        const UInt16 op = LoadBE16(p + at);
        at += 2;
        switch (op) {
        case kOpEnd: return true;
        case kOpNop:
        case kOpDefHilite: break;
        case kOpHeader:
            // Comparing with n - at, which can't go below zero here, avoids the overflow that
            // adding an unchecked length to at could cause.
            if (n - at < 24)
                return false;
            at += 24;
            break;
        case kOpClip: {
            if (n - at < 2)
                return false;
            const size_t size = LoadBE16(p + at);
            if (size < 10 || n - at < size)
                return false;
            // The size word counts itself, so the step starts at the size word and not after it.
            // The region's content is skipped, and drawing does not clip to it.
            at += size;
            break;
        }
        case kOpCompressedImage: {
            if (n - at < 4)
                return false;
            const size_t length = LoadBE32(p + at);
            at += 4;
            if (length > n - at || length < kImageOpFixed + sizeof(ImageDescription))
                return false;
            const UInt8* q = p + at;
            ImageOp image;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    image.matrix.matrix[r][c] = Fixed(LoadBE32(q + 2 + 12 * r + 4 * c));
            const UInt32 matteSize = LoadBE32(q + 38);
            image.src = GetRect(q + 52);
            const UInt32 maskSize = LoadBE32(q + 64);
            // Mattes and masks would put more data before the description and shift the offsets
            // used below. Such pictures are reported as foreign, not as malformed.
            if (matteSize != 0 || maskSize != 0) {
                foreign = true;
                return true;
            }
            image.desc = q + kImageOpFixed;
            const size_t rest = length - kImageOpFixed;
            // The checks run in order: the description must fit, then idSize must lie within the
            // opcode, then dataSize within what is left. Only after that does rest - idSize not
            // wrap, and desc + idSize stays inside the buffer.
            if (!GetDescription(image.desc, rest, image.id) || image.id.idSize < SInt32(sizeof(ImageDescription)) ||
                size_t(image.id.idSize) > rest || image.id.dataSize < 0 ||
                size_t(image.id.dataSize) > rest - size_t(image.id.idSize))
                return false;
            image.descSize = size_t(image.id.idSize);
            image.data = image.desc + image.descSize;
            image.size = size_t(image.id.dataSize);
            ops.push_back(image);
            // An odd length is followed by a padding byte, so 1155 moves on by 1156. The padding
            // must be present too, hence the check after the step.
            at += length + (length & 1);
            if (at > n)
                return false;
            break;
        }
        // The length of an unknown opcode is not known, so the walk can't step over it. Images
        // found before it remain in ops, but the callers drop them once foreign is set.
        default: foreign = true; return true;
        }
    }
}

// A host-order description handle of an opcode's image.
ImageDescriptionHandle HostDescription(const ImageOp& op)
{
    // The caller owns the handle and must dispose of it. Parse has ensured that descSize is at
    // least sizeof op.id, so the size of the second copy can't wrap below zero.
    Handle h = NewHandle(Size(op.descSize));
    if (!h)
        return nullptr;
    std::memcpy(*h, &op.id, sizeof op.id);
    std::memcpy(*h + sizeof op.id, op.desc + sizeof op.id, op.descSize - sizeof op.id);
    return reinterpret_cast<ImageDescriptionHandle>(h);
}

// Maps r from the frame onto dst (scale and offset, rounded).
Rect MapRect(const Rect& r, const Rect& frame, const Rect& dst)
{
    // An empty or inverted frame side gets a scale of 1, which avoids dividing by zero. For a
    // frame from 0 to 100 and a target from 10 to 210 the scale is 2, and x = 25 lands on 10 + 25
    // * 2 = 60.
    const double sx = frame.right > frame.left ? double(dst.right - dst.left) / (frame.right - frame.left) : 1;
    const double sy = frame.bottom > frame.top ? double(dst.bottom - dst.top) / (frame.bottom - frame.top) : 1;
    auto mx = [&](int x) { return SInt16(std::lround(dst.left + (x - frame.left) * sx)); };
    auto my = [&](int y) { return SInt16(std::lround(dst.top + (y - frame.top) * sy)); };
    return Rect{my(r.top), mx(r.left), my(r.bottom), mx(r.right)};
}

// Where an opcode's image lands in picture coordinates.
Rect OpPlace(const ImageOp& op)
{
    Rect r = op.src;
    TransformRect(&op.matrix, &r, nullptr);
    return r;
}

// Counts a picture as being drawn for the length of a scope, so that early returns on errors lower
// the counter as well.
struct DrawingScope {
    DrawingScope() { ++tDrawing; }
    ~DrawingScope() { --tDrawing; }
};

}   // namespace

void SetQDError(OSErr err) { tQDError = err; }

// While one of these exists, RecordDecompressImage ignores the images drawn on this thread. It
// raises the same counter as drawing does, so it also counts toward kMaxNesting.
RecordingPause::RecordingPause() { ++tDrawing; }
RecordingPause::~RecordingPause() { --tDrawing; }

// Appends one drawn image to the thread's open recording, and does nothing without one. The data
// is copied, so the caller's buffers need not outlive the call.
void RecordDecompressImage(const UInt8* data, size_t size, ImageDescriptionHandle desc, const Rect& srcRect,
                           const Rect& dstRect)
{
    if (!tRecording || tDrawing > 0)
        return;
    // An idSize that is too small or larger than the handle is not used; only the fixed part is
    // then recorded. The handle must hold at least that fixed part.
    const Size descSize = GetHandleSize(Handle(desc));
    const SInt32 idSize = (**desc).idSize;
    const size_t n = idSize >= SInt32(sizeof(ImageDescription)) && idSize <= descSize ? size_t(idSize)
                                                                                       : sizeof(ImageDescription);
    // The description as recorded carries the bytes it describes.
    std::vector<UInt8> copy(reinterpret_cast<const UInt8*>(*desc), reinterpret_cast<const UInt8*>(*desc) + n);
    ImageDescription id;
    std::memcpy(&id, copy.data(), sizeof id);
    // Parse finds the image data through idSize and its end through dataSize, so both must state
    // what is really written, whatever the caller's description said.
    id.idSize = SInt32(n);
    id.dataSize = SInt32(size);
    std::memcpy(copy.data(), &id, sizeof id);
    PutImageOp(tRecording->ops, copy.data(), copy.size(), data, size, srcRect, dstRect);
}

// Reads the frame without walking the opcodes, so success does not mean that the picture can be
// drawn. Unlike Parse it also refuses an empty frame.
bool PictureFrame(const UInt8* data, size_t size, Rect& frame)
{
    if (!data || size < 14 || LoadBE16(data + 10) != kOpVersion || LoadBE16(data + 12) != 0x02FF)
        return false;
    frame = GetRect(data + 2);
    return frame.right > frame.left && frame.bottom > frame.top;
}

OSErr DrawPictureData(const UInt8* data, size_t size, PixMapHandle dst, const Rect& dstRect)
{
    if (!data)
        return paramErr;
    Rect frame;
    std::vector<ImageOp> ops;
    bool foreign = false;
    if (!Parse(data, size, frame, ops, foreign))
        return paramErr;
    if (foreign)
        return noPictureContentErr;
    // An image inside a picture can itself be a picture, which leads back here through
    // DecompressImage. Without this limit, deeply nested data could exhaust the stack.
    if (tDrawing >= kMaxNesting)
        return paramErr;
    DrawingScope scope;
    for (const ImageOp& op : ops) {
        ImageDescriptionHandle desc = HostDescription(op);
        if (!desc)
            return memFullErr;
        Rect to = MapRect(OpPlace(op), frame, dstRect);
        Rect src = op.src;
        const OSErr err = DecompressImage(reinterpret_cast<Ptr>(const_cast<UInt8*>(op.data)), desc, dst, &src, &to, 0,
                                          nullptr);
        DisposeHandle(Handle(desc));
        // The first failing image ends the drawing; images drawn before it stay in the
        // destination.
        if (err != noErr)
            return err;
    }
    return noErr;
}

// Makes a picture of one image, scaled from its full size to frame. Only the fixed part of the
// description is written, so its idSize must be sizeof(ImageDescription) and its dataSize must
// equal size, or Parse would look for the data in the wrong place.
PicHandle NewPictureOfImage(const Rect& frame, ImageDescriptionHandle desc, const UInt8* data, size_t size)
{
    std::vector<UInt8> ops;
    const ImageDescription& id = **desc;
    PutImageOp(ops, reinterpret_cast<const UInt8*>(*desc), sizeof(ImageDescription), data, size,
               Rect{0, 0, id.height, id.width}, frame);
    return MakePicture(frame, ops);
}

PicHandle NewEmptyPicture(const Rect& frame) { return MakePicture(frame, {}); }

}   // namespace grip

using namespace grip;

OSErr QDError(void) { return tQDError; }

PicHandle OpenPicture(const Rect* picFrame)
{
    // Recordings don't nest: a second call before ClosePicture fails and leaves the first
    // recording running.
    if (!picFrame || tRecording) {
        SetQDError(paramErr);
        return nullptr;
    }
    auto r = std::make_unique<Recording>();
    r->frame = *picFrame;
    // The placeholder is as long as the size word plus the frame. Until the picture is closed,
    // QDGetPictureBounds reads an empty rectangle from it, and DrawPicture rejects it as shorter
    // than 14 bytes.
    r->picture = reinterpret_cast<PicHandle>(NewHandleClear(10));
    if (!r->picture) {
        SetQDError(memFullErr);
        return nullptr;
    }
    PicHandle picture = r->picture;
    tRecording = std::move(r);
    SetQDError(noErr);
    return picture;
}

void ClosePicture(void)
{
    if (!tRecording) {
        SetQDError(paramErr);
        return;
    }
    // Moving the recording out ends it at once, so a failure below does not leave the thread
    // recording.
    std::unique_ptr<Recording> r = std::move(tRecording);
    PicHandle made = MakePicture(r->frame, r->ops);
    if (!made || !IsHandleValid(Handle(r->picture))) {
        KillPicture(made);
        SetQDError(memFullErr);
        return;
    }
    // The handle OpenPicture gave out receives the recording.
    const Size size = GetHandleSize(Handle(made));
    // The recording goes into the existing handle because the caller already holds it; returning
    // the new one would leave the caller with the placeholder.
    SetHandleSize(Handle(r->picture), size);
    if (MemError() == noErr)
        std::memcpy(*r->picture, *made, size_t(size));
    SetQDError(MemError());
    DisposeHandle(Handle(made));
}

void DrawPicture(PicHandle myPicture, const Rect* dstRect)
{
    if (!myPicture || !IsHandleValid(Handle(myPicture)) || !*myPicture || !dstRect) {
        SetQDError(paramErr);
        return;
    }
    const UInt8* data = reinterpret_cast<const UInt8*>(*myPicture);
    const size_t size = size_t(GetHandleSize(Handle(myPicture)));
    Rect frame;
    std::vector<ImageOp> ops;
    bool foreign = false;
    if (!Parse(data, size, frame, ops, foreign)) {
        SetQDError(paramErr);
        return;
    }
    if (foreign) {
        SetQDError(noPictureContentErr);
        return;
    }
    // Inside a recording the images are added one by one, already mapped to dstRect, so the
    // recorded picture contains no nested copy of this one. With tDrawing above zero, an outer
    // picture is already being drawn and nothing is added.
    if (tRecording && tDrawing == 0)
        for (const ImageOp& op : ops) {
            ImageDescriptionHandle desc = HostDescription(op);
            if (!desc) {
                SetQDError(memFullErr);
                return;
            }
            PutImageOp(tRecording->ops, reinterpret_cast<const UInt8*>(*desc), op.descSize, op.data, op.size, op.src,
                       MapRect(OpPlace(op), frame, *dstRect));
            DisposeHandle(Handle(desc));
        }
    CGrafPtr port = nullptr;
    GetGWorld(&port, nullptr);
    // DrawPictureData raises tDrawing around its DecompressImage calls, which keeps the images
    // added above from being recorded a second time.
    SetQDError(DrawPictureData(data, size, GetGWorldPixMap(port), *dstRect));
}

Rect* QDGetPictureBounds(PicHandle picH, Rect* outRect)
{
    if (!outRect)
        return nullptr;
    *outRect = Rect{};
    // Ten bytes are enough for the size word and the frame. Anything shorter, or an invalid
    // handle, leaves the empty rectangle set above.
    if (picH && IsHandleValid(Handle(picH)) && *picH && GetHandleSize(Handle(picH)) >= 10)
        *outRect = GetRect(reinterpret_cast<const UInt8*>(*picH) + 2);
    return outRect;
}

void KillPicture(PicHandle myPicture)
{
    if (myPicture && IsHandleValid(Handle(myPicture)))
        DisposeHandle(Handle(myPicture));
}
