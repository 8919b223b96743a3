/*
 * Turns H.264 access units into pictures by driving a run-time loaded decoder through its function
 * table. H264DecoderOpen creates the decoder object, and the first H264DecoderDecode call with
 * data configures it and reads its sequence information. Later calls feed bytes held over in the
 * pool before the new unit, poll the status after each feed and stop at the first ready picture,
 * which Deliver writes out. Bytes not taken by then go back into the pool under their unit's
 * number. A context has to pass through H264DecoderInit before anything else, because closing and
 * opening read its decoder pointer and buffers.
 */
#include "H264Decoder.h"

#include "foundation/LException.h"
#include "parsers/aac/MCDecoderFrameworkLoader.h"
#include "parsers/h264/AVCFraming.h"

#include <sys/sysctl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr OSErr kParamErr = -50;
// Equals 65536 doubled twelve times, so growth by doubling lands exactly on this limit and the
// capacity still fits an int32_t.
constexpr int32_t kLargestInput = 268435456;
constexpr int32_t kSmallestCapacity = 65536;
constexpr size_t kSpare = 4096;

// One framework record serves every context in the process; it is built on first use.
MCDecoderFramework& AVCFramework()
{
    static MCDecoderFramework framework{"mc_dec_avc.framework", "open_h264in_Video_stream_ex"};
    return framework;
}

void* Allocate(size_t size) { return std::malloc(size); }
void Release(void* block)
{
    if (block)
        std::free(block);
}
int Silent(const char*, ...) { return 0; }

// The table takes the value before the command, while this helper takes the command first. Code
// that calls the table directly, as H264DecoderGetPlanes does, has to use the table's order.
int32_t Control(H264DecoderContext* c, int32_t command, int32_t value = 0, void* data = nullptr, int32_t size = 0)
{
    return c->decoder->table->control(c->decoder, value, command, data, size);
}

int32_t Feed(H264DecoderContext* c, const uint8_t* data, int32_t count)
{
    return c->decoder->table->decode(c->decoder, data, count);
}

void Tag(H264DecoderContext* c, int32_t unitId) { Control(c, kMCAVCTagUnit, 0, &unitId, 4); }

int32_t ProcessorCount()
{
    int32_t count = 1;
    size_t size = sizeof count;
    if (sysctlbyname("hw.ncpu", &count, &size, nullptr, 0) != 0 || count < 1)
        count = 1;
    return count;
}

// The bytes before position end with the start code and header of a slice that begins a picture.
bool PictureStartsAt(const uint8_t* data, int32_t position, int32_t length)
{
    // The position lies just past a 00 00 01 start code and one header byte, so four bytes must
    // precede it. With 00 00 01 65 and position 4, 0x65 & 0x1F gives type 5, a slice that can
    // begin a picture.
    if (position < 4 || data[position - 4] != 0 || data[position - 3] != 0 || data[position - 2] != 1)
        return false;
    const int type = data[position - 1] & 0x1F;
    if (type != 1 && type != 2 && type != 5)
        return false;
    // The zero fill lets the slice header be parsed from a full 32 bytes even when fewer remain in
    // the input.
    uint8_t slice[32] = {};
    std::memcpy(slice, data + position, size_t(std::min(32, length - position)));
    const AVCSliceParsingParameters parameters{};
    int32_t firstMb = -1, structure = 0;
    (void)PeekAVCSliceType(slice, &parameters, &firstMb, &structure);   // only first_mb_in_slice matters
    // firstMb starts at -1, so a parse that sets nothing does not count as a picture start.
    return firstMb == 0;
}

// An entry is pending while position is below length. Unit ids rise with arrival and a call stores
// at most one rest, so the lowest id is the oldest input, and feeding it first keeps the stream in
// order.
H264InputEntry* LowestPending(H264DecoderContext* c)
{
    H264InputEntry* best = nullptr;
    for (H264InputEntry& e : c->pool)
        if (e.position < e.length && (!best || e.unitId < best->unitId))
            best = &e;
    return best;
}

// Translates the decoder's picture description into the settings' flags. For example, structure 3,
// interlaced 1, repeat 1 and topFirst 1 give frameFlag 0, orderFlag 1 and fieldMode 4; with repeat
// 0 the result is 1, 1 and 1.
void SetPictureResults(H264DecoderContext* c)
{
    VideoCodecSettings& s = c->settings;
    if (!c->pictureInfo) {
        s.frameFlag = 0;
        s.orderFlag = 1;
        s.fieldMode = 0;
        return;
    }
    const int32_t structure = c->pictureInfo[kMCAVCPictureStructure];
    const int32_t topFirst = c->pictureInfo[kMCAVCPictureTopFieldFirst];
    const int32_t interlaced = c->pictureInfo[kMCAVCPictureInterlaced];
    const int32_t repeat = c->pictureInfo[kMCAVCPictureRepeat];
    if ((structure == 0 || structure == 3) && interlaced != 0) {
        if (repeat == 0) {
            s.frameFlag = 1;
            s.orderFlag = topFirst;
            s.fieldMode = 1;
        } else {
            s.frameFlag = 0;
            s.orderFlag = topFirst;
            s.fieldMode = topFirst ? 4 : 2;
        }
        return;
    }
    s.frameFlag = repeat == 0 ? 1 : 0;
    // For a single field the structure itself decides the order flag: 2 gives 1 and 1 gives 0.
    // Other values fall back to topFirst.
    s.orderFlag = structure == 2 ? 1 : structure == 1 ? 0 : topFirst;
    s.fieldMode = 0;
}

int32_t Deliver(H264DecoderContext* c, void* destination)
{
    // Cleared first so that a query that stores nothing leads to the defaults in
    // SetPictureResults, not to the previous picture's description.
    c->pictureInfo = nullptr;
    Control(c, kMCAVCGetSequenceInfo, 0, &c->sequenceInfo, int32_t(sizeof c->sequenceInfo));
    Control(c, kMCAVCGetPictureInfo, 0, &c->pictureInfo, int32_t(sizeof c->pictureInfo));
    int32_t width = c->sequenceInfo ? c->sequenceInfo->codedWidth : c->settings.width;
    int32_t height = c->sequenceInfo ? c->sequenceInfo->codedHeight : c->settings.height;
    // H.264 codes whole 16-line macroblock rows, so 1080 lines are carried as 68 x 16 = 1088; the
    // extra 8 are left out here.
    if (height == 1088)
        height = 1080;
    // These overwrite the size given at open, which is why destinationRows keeps the caller's
    // height separately.
    c->settings.width = width;
    c->settings.height = height;
    intptr_t* w = c->frameRecord.words;
    std::fill_n(w, kMCAVCFrameWords, 0);
    w[kMCAVCFrameWidth] = width;
    w[kMCAVCFrameHeight] = height;
    SetPictureResults(c);
    const OSType format = c->settings.pixelFormat;
    if (format == kVideoPixelFormat2vuy || format == kVideoPixelFormatYuvs) {
        // The caller's memory holds the rows it asked for at open; a larger stream is cut there.
        const int32_t rows = c->destinationRows > 0 ? std::min(height, c->destinationRows) : height;
        // With 720 rows asked for at open, a 1080-line stream is requested as 720 rows; at
        // rowBytes 2560 the return value is 1843200.
        w[kMCAVCFrameHeight] = rows;
        w[kMCAVCFrameFourCC] = intptr_t(format == kVideoPixelFormat2vuy ? MCAVCFourCC("UYVY") : MCAVCFourCC("YUY2"));
        w[kMCAVCFramePlane0] = reinterpret_cast<intptr_t>(destination);
        w[kMCAVCFrameStride0] = c->settings.rowBytes;
        // The destination and row size are tested before the request, so the decoder is never
        // asked to write packed output to a null address.
        if (!destination || c->settings.rowBytes <= 0 ||
            Control(c, kMCAVCDeliver, 0, &c->frameRecord, int32_t(sizeof c->frameRecord)) != 0)
            return 0;
        return rows * c->settings.rowBytes;
    }
    if (format != kVideoPixelFormatY420 || !destination)
        return 0;
    PlanarPicture* picture = static_cast<PlanarPicture*>(destination);
    *picture = PlanarPicture{};
    if (Control(c, kMCAVCDeliver, 0, &c->frameRecord, int32_t(sizeof c->frameRecord)) != 0)
        return 0;
    // No format or plane address was put in the record for planar output, so these are read back
    // after the request succeeds. A format that matches none of the three cases leaves the picture
    // zeroed, and the result is 0.
    const uint32_t fourCC = uint32_t(w[kMCAVCFrameFourCC]);
    auto plane = [&](int i) { return reinterpret_cast<uint8_t*>(w[kMCAVCFramePlane0 + i]); };
    auto stride = [&](int i) { return int32_t(w[kMCAVCFrameStride0 + i]); };
    if (fourCC == MCAVCFourCC("I420")) {
        *picture = {plane(0), plane(1), plane(2), stride(0), stride(1), stride(2)};
    } else if (fourCC == MCAVCFourCC("YV12")) {
        *picture = {plane(0), plane(2), plane(1), stride(0), stride(2), stride(1)};
    } else if (fourCC == MCAVCFourCC("YV16")) {
        // Every other chroma row: the 4:2:0 view of 4:2:2 data.
        *picture = {plane(0), plane(2), plane(1), stride(0), 2 * stride(2), 2 * stride(1)};
    }
    const bool complete = picture->y && picture->cb && picture->cr && picture->yStride > 0 && picture->cbStride > 0 &&
                          picture->crStride > 0;
    return complete ? int32_t(sizeof(PlanarPicture)) : 0;
}

}   // namespace

// Callback through which the decoder looks up services by name: allocation goes to the C heap, the
// four print functions are swallowed, and any other name yields null.
void* GetDecoderResource(const char* name)
{
    if (!name)
        return nullptr;
    if (std::strcmp(name, "malloc") == 0)
        return reinterpret_cast<void*>(&Allocate);
    if (std::strcmp(name, "free") == 0)
        return reinterpret_cast<void*>(&Release);
    for (const char* silent : {"err_printf", "prg_printf", "wrn_printf", "inf_printf"})
        if (std::strcmp(name, silent) == 0)
            return reinterpret_cast<void*>(&Silent);
    return nullptr;
}

OSErr LoadMCAVCDecoderFramework() { return LoadMCDecoderFramework(AVCFramework()); }

OSErr GetMCAVCDecoderFrameworkPath(char* path)
{
    return GetMCDecoderFrameworkPath(AVCFramework().frameworkName, path);
}

// Asking loads the framework if it can; this is not a passive test.
bool IsMCAVCDecoderAvailable() { return LoadMCAVCDecoderFramework() == noErr; }

OSErr H264DecoderInit(H264DecoderContext* context)
{
    if (!context)
        return kParamErr;
    // Overwrites the pool pointers without freeing them, so a context that has been in use needs
    // H264DecoderDispose first.
    std::memset(context, 0, sizeof *context);
    return LoadMCAVCDecoderFramework();
}

OSErr H264DecoderOpen(H264DecoderContext* context, const VideoCodecSettings* settings)
{
    if (!context)
        return kParamErr;
    // Closing comes before the checks, so a refused open still leaves the context closed. It also
    // clears context->settings, so the settings argument must not point there.
    H264DecoderClose(context);
    auto open = reinterpret_cast<MCOpenH264StreamFunction>(GetMCDecoderFrameworkEntry(AVCFramework()));
    if (!open || !settings || settings->magic != kVideoDecoderMagicH264)
        return kParamErr;
    const OSType f = settings->pixelFormat;
    if (f != kVideoPixelFormat2vuy && f != kVideoPixelFormatY420 && f != kVideoPixelFormatYuvs)
        return kParamErr;
    context->settings = *settings;
    context->destinationRows = settings->height;
    context->decoder = open(&GetDecoderResource, 0, 0);
    return context->decoder ? OSErr(noErr) : kParamErr;
}

void H264DecoderClose(H264DecoderContext* context)
{
    if (!context)
        return;
    if (context->decoder) {
        context->decoder->table->close(context->decoder, context->closeArgument);
        context->decoder->table->release(context->decoder);
    }
    // The pool is set aside while the context is zeroed, then only buffers and capacities return.
    // Pending input, unit numbering and counters start over, but the next stream reuses the
    // memory.
    H264InputEntry pool[kH264InputPoolSize];
    std::memcpy(pool, context->pool, sizeof pool);
    std::memset(context, 0, sizeof *context);
    for (int i = 0; i < kH264InputPoolSize; i++) {
        context->pool[i].data = pool[i].data;
        context->pool[i].capacity = pool[i].capacity;
    }
}

void H264DecoderDispose(H264DecoderContext* context)
{
    if (!context)
        return;
    H264DecoderClose(context);
    for (H264InputEntry& e : context->pool) {
        std::free(e.data);
        e = H264InputEntry{};
    }
}

void H264DecoderFlush(H264DecoderContext* context)
{
    if (!context)
        return;
    // sequenceInfo stays set, so decoding goes on after a flush without configuring the decoder
    // again.
    if (context->decoder)
        Control(context, kMCAVCFlush);
    ResetInputPool(context);
}

void ResetInputPool(H264DecoderContext* context)
{
    // Equal position and length mark an entry as free.
    for (H264InputEntry& e : context->pool)
        e.unitId = e.offset = e.position = e.length = 0;
}

H264InputEntry* GetFreeInputBuffer(H264DecoderContext* context, int32_t bytes)
{
    H264InputEntry* fitting = nullptr;
    H264InputEntry* largest = nullptr;
    for (H264InputEntry& e : context->pool) {
        if (e.position < e.length)
            continue;
        if (e.capacity >= bytes && (!fitting || e.capacity < fitting->capacity))
            fitting = &e;
        if (!largest || e.capacity > largest->capacity)
            largest = &e;
    }
    H264InputEntry* e = fitting ? fitting : largest;
    if (!e)
        return nullptr;
    e->unitId = e->offset = e->position = e->length = 0;
    if (e->capacity < bytes) {
        if (bytes > kLargestInput)
            ThrowLException(kParamErr);
        // Example: a request for 100000 bytes on an unused entry starts at 65536 and doubles once
        // to 131072.
        int64_t capacity = e->capacity > kSmallestCapacity - 1 ? e->capacity : kSmallestCapacity;
        while (capacity < bytes)
            capacity *= 2;
        auto* data = static_cast<uint8_t*>(std::calloc(size_t(capacity) + kSpare, 1));
        if (!data)
            ThrowLException(FourCC("nilP"));
        // The old block goes only after the new one exists, so a failed allocation leaves the
        // entry with its former buffer. Nothing is copied because a free entry holds no unread
        // bytes.
        std::free(e->data);
        e->data = data;
        e->capacity = int32_t(capacity);
    }
    return e;
}

bool H264DecoderGetPlanes(MCDecoderObject* decoder, PlanarPicture* planes)
{
    if (!planes)
        return false;
    *planes = PlanarPicture{};
    if (!decoder)
        return false;
    int32_t result = 0;
    decoder->table->control(decoder, 0, kMCAVCPreparePlanes, &result, 4);
    const auto* frameObject = static_cast<const MCAVCFrameObject*>(decoder->table->frameObject);
    if (frameObject && frameObject->accessor) {
        MCAVCAccessor* accessor = frameObject->accessor;
        auto lookup = accessor->table->lookup;
        lookup(accessor, kMCAVCPlaneY, &planes->y, 0);
        lookup(accessor, kMCAVCPlaneCb, &planes->cb, 0);
        lookup(accessor, kMCAVCPlaneCr, &planes->cr, 0);
        lookup(accessor, kMCAVCStrideY, &planes->yStride, 0);
        lookup(accessor, kMCAVCStrideCb, &planes->cbStride, 0);
        lookup(accessor, kMCAVCStrideCr, &planes->crStride, 0);
        const int32_t* format = nullptr;
        lookup(accessor, kMCAVCFormatRecord, &format, 0);
        // Doubling the stride steps over every second chroma row: a stride of 960 becomes 1920.
        if (format && (format[kMCAVCFormatChroma] == 2 || format[kMCAVCFormatChroma] == 3)) {
            planes->cbStride *= 2;
            planes->crStride *= 2;
        }
    }
    return planes->y && planes->cb && planes->cr && planes->yStride > 0 && planes->cbStride > 0 &&
           planes->crStride > 0;
}

int32_t H264DecoderDecode(H264DecoderContext* c, const uint8_t* unit, int32_t length, void* destination)
{
    if (!c || !c->decoder)
        return 0;
    const bool haveUnit = unit && length > 0;
    int32_t fed = 0;
    if (!c->sequenceInfo) {
        if (!haveUnit)
            return 0;
        // Until sequence information is known, each call with data starts configuration afresh
        // under a new unit number and empties the pool.
        ++c->nextUnitId;
        ResetInputPool(c);
        Control(c, kMCAVCConfigureBegin, 0);
        Control(c, kMCAVCConfigureMode, 48);
        Control(c, kMCAVCConfigureDelay, -1);
        Control(c, kMCAVCConfigureThreads, ProcessorCount());
        Control(c, kMCAVCConfigureOutput, 1);
        Control(c, kMCAVCConfigureStart, 0);
        Control(c, kMCAVCConfigureExtra, 0);
        Tag(c, c->nextUnitId);
        const int32_t consumed = Feed(c, unit, length);
        if (consumed <= 0)
            return 0;
        // These bytes are already with the decoder; the loop below resumes at fed, so they are not
        // sent twice.
        fed = std::min(consumed, length);
        Control(c, kMCAVCGetSequenceInfo, 0, &c->sequenceInfo, int32_t(sizeof c->sequenceInfo));
        if (Control(c, kMCAVCOpen, 0) != 0)
            return 0;
        Control(c, kMCAVCConfigureStart, 0);
    } else if (haveUnit) {
        ++c->nextUnitId;
    }

    int32_t result = 0;
    bool delivered = false;
    bool exhausted = false;
    int idleRounds = 0;
    for (;;) {
        int32_t consumed = 0;
        if (H264InputEntry* e = LowestPending(c)) {
            // A tag is sent at the start of a unit or where feeding resumes at a new picture. The
            // stored offset keeps the rest of a partly fed unit from looking like a unit start.
            if (e->offset + e->position == 0 || PictureStartsAt(e->data, e->position, e->length))
                Tag(c, e->unitId);
            consumed = Feed(c, e->data + e->position, e->length - e->position);
            e->position += std::clamp(consumed, 0, e->length - e->position);
        } else if (haveUnit && fed < length) {
            if (fed == 0 || PictureStartsAt(unit, fed, length))
                Tag(c, c->nextUnitId);
            consumed = Feed(c, unit + fed, length - fed);
            fed += std::clamp(consumed, 0, length - fed);
        } else if (haveUnit) {
            break;   // nothing ready, nothing left
        } else {
            // Draining supplies no bytes, so consumed is set to 1 to get past the no-progress test
            // at the end of the loop.
            consumed = 1;
            if (Feed(c, nullptr, 0) <= 0)
                exhausted = true;
        }
        const uint32_t status = uint32_t(Control(c, kMCAVCGetStatus));
        if ((status & kMCAVCStatusPicture) && (status & kMCAVCStatusReady)) {
            result = Deliver(c, destination);
            delivered = true;
            break;
        }
        // Once the empty feed returns nothing more, draining ends on a zero or drained status.
        // Otherwise it gives up on the 65th such round, which bounds the wait.
        if (exhausted && (status == 0 || (status & kMCAVCStatusDrained) || ++idleRounds > 64))
            break;
        if (consumed <= 0)
            break;   // a decoder that takes nothing and gives nothing would spin here
    }

    // Keeps what was not taken because a picture came out first or the decoder stopped accepting.
    // If 3000 of 5000 bytes were fed, the entry gets offset 3000 and length 2000; a unit not yet
    // touched is stored whole with offset 0.
    if (haveUnit && fed < length) {
        H264InputEntry* e = GetFreeInputBuffer(c, length - fed);
        if (e) {
            e->unitId = c->nextUnitId;
            e->offset = fed;
            e->position = 0;
            e->length = length - fed;
            std::memcpy(e->data, unit + fed, size_t(length - fed));
        } else {
            ++c->droppedRests;
        }
    }
    if (delivered)
        ++c->pictureCount;
    return result;
}
