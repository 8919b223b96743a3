/*
 * Feeds raw pictures to a QuickTime compression session and rebuilds the frames it returns as
 * H.264 output units. The session's callback only retains frames and parks them under slotLock;
 * H264EncoderEncode then collects them, replaces or adds delimiters, parameter sets and SEI
 * messages, and queues the finished units under listLock. A call copies out at most one unit, so
 * the output can lag behind the input. The expected order is H264EncoderInit, H264EncoderOpen, one
 * H264EncoderEncode per picture, further calls with a null picture until they return 0, then
 * H264EncoderDispose. Timestamps are 90 kHz towards the session and 27 MHz inside the units.
 */
#include "H264Encoder.h"
#include "PixelConversion.h"

#include "foundation/BitStream.h"
#include "parsers/h264/AVCFraming.h"
#include "parsers/h264/AVCParameterSetWriters.h"
#include "qtutils/support/UQTUtilsCompressionSettings.h"
#include "qtutils/support/UQTUtilsTiming.h"
#include "qtutils/support/UQTUtilsVideoConfiguration.h"

#include <ByteOrder.h>
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreVideo/CVPixelBuffer.h>
#include <QuickTime/QTAtomContainers.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int32_t kUnitSpare = 4096;          // zero bytes behind every unit buffer
constexpr int32_t kUnitExtra = 4352;          // delimiter, parameter sets and SEI messages of one unit
// Converts the session's 90 kHz timestamps to 27 MHz: a frame duration of 3003 ticks becomes
// 900900.
constexpr int32_t kTicks27MHzPer90kHz = 300;

// The compressor's own user-data SEI that the output does not want.
constexpr uint8_t kCompressorSEIIdentifier[16] = {0x03, 0x87, 0xF4, 0x4E, 0xCD, 0x0A, 0x4B, 0xDC,
                                                  0xA1, 0x94, 0x3A, 0xC3, 0xD4, 0x9B, 0x17, 0x1F};

// Holds a spin lock for the length of a scope, so early returns such as those in
// EncodedFrameOutput still unlock it. Copying is deleted because a second copy would unlock the
// same lock twice.
class SpinHold {
public:
    explicit SpinHold(volatile OSSpinLock* lock) : mLock(lock) { OSSpinLockLock(mLock); }
    ~SpinHold() { OSSpinLockUnlock(mLock); }
    SpinHold(const SpinHold&) = delete;
    SpinHold& operator=(const SpinHold&) = delete;

private:
    volatile OSSpinLock* mLock;
};

// Rounds up to whole 16-pixel macroblocks: 1080 gives 1095 & ~15 = 1088, while 1920 stays 1920.
int32_t RoundUp16(int32_t v) { return (v + 15) & ~15; }

// A rate below 1, which includes an unset 0, counts as 30, so the duration and timecode arithmetic
// has a usable rate to work with.
double EffectiveFrameRate(const VideoCodecSettings& s) { return s.frameRate < 1 ? 30.0 : double(s.frameRate); }

// The dictionary retains the number, so the local reference is released here. If the number cannot
// be created, the key is simply left out.
void SetNumber(CFMutableDictionaryRef d, CFStringRef key, CFNumberType type, const void* value)
{
    CFNumberRef n = CFNumberCreate(nullptr, type, value);
    if (n) {
        CFDictionarySetValue(d, key, n);
        CFRelease(n);
    }
}

// Describes the pixel buffers the session's pool should make. The caller owns the returned
// dictionary and must release it; null means it could not be created.
CFMutableDictionaryRef MakeSourceAttributes(int32_t w, int32_t h)
{
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    if (!d)
        return nullptr;
    // The session is asked for 2vuy buffers only, because H264EncoderEncode writes that layout for
    // both of its input kinds.
    const SInt32 format = SInt32(kCVPixelFormatType_422YpCbCr8);
    CFNumberRef formatNumber = CFNumberCreate(nullptr, kCFNumberSInt32Type, &format);
    if (formatNumber) {
        const void* values[] = {formatNumber};
        CFArrayRef formats = CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks);
        if (formats) {
            CFDictionarySetValue(d, kCVPixelBufferPixelFormatTypeKey, formats);
            CFRelease(formats);
        }
        CFRelease(formatNumber);
    }
    // The extended pixels pad the picture to whole macroblocks: 1920x1080 gets 0 extra columns and
    // 8 extra rows.
    const SInt32 right = RoundUp16(w) - w, bottom = RoundUp16(h) - h, alignment = 16;
    SetNumber(d, kCVPixelBufferWidthKey, kCFNumberSInt32Type, &w);
    SetNumber(d, kCVPixelBufferHeightKey, kCFNumberSInt32Type, &h);
    SetNumber(d, kCVPixelBufferExtendedPixelsRightKey, kCFNumberSInt32Type, &right);
    SetNumber(d, kCVPixelBufferExtendedPixelsBottomKey, kCFNumberSInt32Type, &bottom);
    SetNumber(d, kCVPixelBufferBytesPerRowAlignmentKey, kCFNumberSInt32Type, &alignment);
    const double gamma = 2.2;
    SetNumber(d, kCVImageBufferGammaLevelKey, kCFNumberFloat64Type, &gamma);
    CFDictionarySetValue(d, kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_601_4);
    return d;
}

void SetProperty(ICMCompressionSessionOptionsRef options, OSType id, ByteCount size, const void* value)
{
    // A refused option leaves the compressor's default, as an unknown option would.
    (void)ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions, id, size,
                                                  value);
}

// The NAL units of a length-prefixed buffer, one at a time; stops at a length that runs past the end.
struct NALCursor {
    const uint8_t* data;
    int32_t size;
    int32_t offset = 0;
    bool Next(const uint8_t** nal, int32_t* length)
    {
        if (size - offset < 4)
            return false;
        const uint32_t n = LoadBE32(data + offset);
        // The comparison is unsigned, so a length with its top bit set is refused instead of
        // turning negative. With 10 bytes left, a length of 6 fits and 7 stops the walk. Refusing
        // 0 also means that a returned unit has at least its header byte.
        if (n == 0 || n > uint32_t(size - offset - 4))
            return false;
        *nal = data + offset + 4;
        *length = int32_t(n);
        offset += 4 + int32_t(n);
        return true;
    }
};

// The type of the first slice NAL unit (1 to 5), 0 when there is none.
int FirstSliceType(const uint8_t* data, int32_t size)
{
    NALCursor c{data, size};
    const uint8_t* nal;
    int32_t length;
    while (c.Next(&nal, &length)) {
        // The low five bits of the header byte are the NAL unit type; type 5 is a slice of an IDR
        // picture.
        const int type = nal[0] & 0x1F;
        if (type >= 1 && type <= 5)
            return type;
    }
    return 0;
}

// One SEI NAL unit, length-prefixed: {length, 0x06, type, size, escaped payload, 0x80}; its byte count.
int32_t FrameSEI(const uint8_t* payload, int32_t payloadLength, int payloadType, uint8_t* out)
{
    // Callers keep the payload below 255 bytes. Emulation prevention adds at most one byte for
    // every two, so 254 bytes grow to no more than 381.
    uint8_t escaped[400];
    const int32_t n = InsertAVCEmulationPrevention(payload, escaped, payloadLength);
    // The prefix counts the header, type, size and trailing bytes besides the payload: 10 escaped
    // bytes give a prefix of 14 and a return value of 18.
    StoreBE32(out, uint32_t(n + 4));
    out[4] = 0x06;
    out[5] = uint8_t(payloadType);
    // The size is that of the unescaped payload, since a decoder removes the emulation prevention
    // bytes before it parses the message. One byte is enough only below 255, as 255 would announce
    // a further size byte.
    out[6] = uint8_t(payloadLength);
    std::memcpy(out + 7, escaped, size_t(n));
    out[7 + n] = 0x80;
    return n + 8;
}

// Writes the message that goes in front of an IDR picture. It returns 0 when there is nothing
// usable, and Append then adds nothing.
int32_t MakeBufferingPeriodSEI(H264EncoderContext* c, uint8_t* out)
{
    AVCBufferingPeriod& bp = c->stream->bufferingPeriod;
    bp.seq_parameter_set_id = 0;
    // The delay is in 90 kHz units, so 90000 is one second. That is half of the two seconds of
    // data that the HRD made in PrepareParameterSets can hold.
    bp.nal_initial_cpb_removal_delay[0] = 90000;
    bp.nal_initial_cpb_removal_delay_offset[0] = 0;
    bp.vcl_initial_cpb_removal_delay[0] = 90000;
    bp.vcl_initial_cpb_removal_delay_offset[0] = 0;
    uint8_t payload[256] = {};
    BitStream w(payload, 0, sizeof payload);
    const int32_t n = WriteAVCBufferingPeriodSEI(w, c->stream.get());
    return n > 0 && n < 255 ? FrameSEI(payload, n, 0, out) : 0;
}

// Builds the timing message from the current frame's times in the context, so CollectFrames has to
// set those first. It also moves the IDR reference time that later delays are measured from.
int32_t MakePictureTimingSEI(H264EncoderContext* c, bool idr, uint8_t* out)
{
    AVCPictureTiming& pt = c->stream->pictureTiming;
    const bool oddField = c->pairFields && (c->outputCount & 1);
    // 0 is a whole frame, 1 a top field and 2 a bottom field. Even output counts are top fields;
    // this relies on outputCount being raised only after the frame has been processed.
    pt.pic_struct = c->pairFields ? (oddField ? 2 : 1) : 0;
    // -1 means that no reference time exists yet. The first frame then becomes its own reference
    // and gets a removal delay of 0.
    if (c->lastIDRDecodeTime == -1)
        c->lastIDRDecodeTime = c->frameDecodeTime;
    const double f = EffectiveFrameRate(c->settings);
    const double t = UQTUtils::GetFrameDuration90000(f);
    // Delays count clock ticks, two to a frame. With a frame duration of 3000, a frame decoded
    // 2700000 units of 27 MHz after the IDR is 9000 ticks of 90 kHz later, which gives 2 * 9000 /
    // 3000 = 6. The second field of a pair comes one tick later.
    pt.cpb_removal_delay =
        int32_t(std::lround(2.0 * double(c->frameDecodeTime - c->lastIDRDecodeTime) / kTicks27MHzPer90kHz / t)) +
        (oddField ? 1 : 0);
    // Reordering adds two ticks, one frame, to the distance between decoding and output.
    pt.dpb_output_delay =
        int32_t(std::lround(2.0 * double(c->frameDisplayTime - c->frameDecodeTime) / kTicks27MHzPer90kHz / t)) +
        (c->reordering ? 2 : 0);
    const int64_t display = c->frameDisplayTime;
    int64_t s = display / 27000000;
    // Rounding can reach a full second. At 30 frames per second a remainder of 26999999 rounds to
    // frame 30, which the check below turns into frame 0 of the next second.
    int64_t n = std::lround(double(display % 27000000) / kTicks27MHzPer90kHz / t);
    const int64_t perSecond = std::lround(f);
    if (n >= perSecond) {
        n -= perSecond;
        s++;
    }
    AVCClockTimestamp& ct = pt.clock[0];
    ct = AVCClockTimestamp{};
    ct.clock_timestamp_flag = 1;
    ct.ct_type = 0;
    ct.nuit_field_based_flag = 1;
    ct.counting_type = 0;
    ct.full_timestamp_flag = 1;
    ct.discontinuity_flag = 0;
    ct.cnt_dropped_flag = 0;
    ct.n_frames = int32_t(n);
    ct.seconds_flag = ct.minutes_flag = ct.hours_flag = 1;
    ct.seconds_value = int32_t(s % 60);
    ct.minutes_value = int32_t((s / 60) % 60);
    ct.hours_value = int32_t(s / 3600);
    ct.time_offset = 0;
    pt.clock[1] = AVCClockTimestamp{};
    pt.clock[2] = AVCClockTimestamp{};
    uint8_t payload[256] = {};
    BitStream w(payload, 0, sizeof payload);
    const int32_t bytes = WriteAVCPictureTimingSEI(w, c->stream.get());
    // This comes after the message is written because an IDR picture's own removal delay still
    // counts from the previous IDR; only the pictures after it count from this one.
    if (idr)
        c->lastIDRDecodeTime = c->frameDecodeTime;
    return bytes > 0 && bytes < 255 ? FrameSEI(payload, bytes, 1, out) : 0;
}

// Makes room for at least the given number of bytes and keeps the unit's present content. A buffer
// never shrinks here, and a failed allocation leaves the unit as it was. The zeroed spare bytes
// behind the buffer are not counted in capacity.
bool Reserve(EncodedUnitBuffer* unit, int32_t bytes)
{
    if (unit->capacity >= bytes)
        return true;
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size_t(bytes) + 256 + kUnitSpare]());
    if (!data)
        return false;
    if (unit->length > 0)
        std::memcpy(data.get(), unit->data.get(), size_t(unit->length));
    unit->data = std::move(data);
    unit->capacity = bytes + 256;
    return true;
}

// Does not check for room: the caller must have reserved enough beforehand. A length of 0 or less
// adds nothing, which is how absent SEI messages are passed over.
void Append(EncodedUnitBuffer* unit, const uint8_t* bytes, int32_t n)
{
    if (n <= 0)
        return;
    std::memcpy(unit->data.get() + unit->length, bytes, size_t(n));
    unit->length += n;
}

// Gives back the reference taken in EncodedFrameOutput. Clearing the slot afterwards keeps the
// same reference from being released twice.
void ReleaseSlot(EncoderFrameSlot& slot)
{
    if (slot.inUse && slot.frame)
        ICMEncodedFrameRelease(slot.frame);
    slot = EncoderFrameSlot{};
}

// Steps through one encoded frame into an output unit (or into the pending first field).
void PostProcessFrame(H264EncoderContext* c, const uint8_t* data, int32_t size)
{
    // Counts the leading bytes of data that are replaced or dropped; everything behind it is
    // copied unchanged. The last byte of our own delimiter holds the picture type in its top three
    // bits, followed by the stop bit: 0x10 is type 0 for I, 0x30 type 1 for P and 0x50 type 2 for
    // B.
    int32_t offset = 0;
    // Delimiter: the frame's own when it starts with one, else ours.
    uint8_t delimiter[6] = {0, 0, 0, 2, 0x09, uint8_t(c->frameType == 1 ? 0x10 : c->frameType == 3 ? 0x50 : 0x30)};
    if (size >= 6 && LoadBE32(data) == 2 && (data[4] & 0x1F) == 9) {
        std::memcpy(delimiter, data, 6);
        offset = 6;
    }
    const bool idr = FirstSliceType(data, size) == 5;
    uint8_t bufferingSEI[300];
    uint8_t timingSEI[300];
    int32_t bufferingLength = 0, timingLength = 0;
    if (c->addBufferingPeriodSEI && idr)
        bufferingLength = MakeBufferingPeriodSEI(c, bufferingSEI);
    if (c->addPictureTimingSEI)
        timingLength = MakePictureTimingSEI(c, idr, timingSEI);
    // The compressor's buffering period, and its own user-data SEI when unwanted.
    if (size - offset > 4) {
        const uint32_t n = LoadBE32(data + offset);
        // An SEI unit whose first message has type 0 is skipped as a whole, and only if more data
        // follows it.
        if (n > 2 && n < uint32_t(size - offset - 4) && (data[offset + 4] & 0x1F) == 6 && data[offset + 5] == 0)
            offset += 4 + int32_t(n);
    }
    // 21 is one header byte, one type byte, one size byte, 17 payload bytes and one trailing byte.
    // With the 4-byte prefix that makes the 25 bytes to skip.
    if (c->stripCompressorSEI && size - offset > 25 && LoadBE32(data + offset) == 21) {
        const uint8_t* nal = data + offset + 4;
        if ((nal[0] & 0x1F) == 6 && nal[1] == 5 && nal[2] == 17 &&
            std::memcmp(nal + 3, kCompressorSEIIdentifier, 16) == 0)
            offset += 25;
    }
    const uint8_t* rest = data + offset;
    const int32_t restLength = size - offset;
    const bool withParameterSets = c->frameType == 1;
    EncodedUnitBuffer* pending = c->pendingField.get();
    bool secondField = false;
    if (c->pairFields && pending) {
        // State 0 means the pending buffer is free, so this is the first field of a pair. It is
        // stored complete with its headers, and no unit is produced until the second field
        // arrives.
        if (pending->state == 0) {
            pending->length = 0;
            const int32_t need = 6 + c->parameterSetsLength + bufferingLength + timingLength + restLength;
            if (!Reserve(pending, need))
                return;
            Append(pending, delimiter, 6);
            if (withParameterSets)
                Append(pending, c->parameterSets, c->parameterSetsLength);
            Append(pending, bufferingSEI, bufferingLength);
            Append(pending, timingSEI, timingLength);
            Append(pending, rest, restLength);
            pending->state = 1;
            pending->frameNumber = 0;
            pending->frameType = c->frameType;
            pending->displayTime = c->frameDisplayTime;
            pending->decodeTime = c->frameDecodeTime;
            return;
        }
        secondField = true;
    }
    const int32_t pendingBytes = secondField ? pending->length : 0;
    EncodedUnitBuffer* unit = GetUnitBuffer(c, size + kUnitExtra + pendingBytes);
    if (!unit)
        return;
    // A pair takes its type and both times from its first field.
    const int32_t type = secondField ? pending->frameType : c->frameType;
    const int64_t display = secondField ? pending->displayTime : c->frameDisplayTime;
    const int64_t decode = secondField ? pending->decodeTime : c->frameDecodeTime;
    // Two fields make one unit, so output counts 0 and 1 both belong to unit 0.
    const int32_t count = c->pairFields ? c->outputCount / 2 : c->outputCount;
    int32_t number;
    // The first unit's display time becomes the zero point for the display times of all units;
    // decode times are not shifted.
    if (count == 0) {
        c->baseDisplayTime = display;
        number = 1;
    } else {
        const int64_t step = decode - c->previousDecodeTime;
        // A decode step of 0 adds nothing rather than dividing by zero.
        number = count + (step == 0 ? 0 : int32_t(std::lround(double(display - decode) / double(step))));
    }
    c->previousDecodeTime = decode;
    unit->frameNumber = number;
    unit->frameType = type;
    unit->displayTime = display - c->baseDisplayTime;
    unit->decodeTime = decode;
    // The first field goes in front with the parameter sets it may carry, which is why they are
    // not repeated for the second field.
    if (secondField)
        Append(unit, pending->data.get(), pending->length);
    Append(unit, delimiter, 6);
    if (withParameterSets && !secondField)
        Append(unit, c->parameterSets, c->parameterSetsLength);
    Append(unit, bufferingSEI, bufferingLength);
    Append(unit, timingSEI, timingLength);
    Append(unit, rest, restLength);
    if (secondField)
        pending->state = 0;
    // A 4-byte length and a 4-byte start code take the same room, so the conversion can run in
    // place and must return the same length. Output kind 1 keeps the length prefixes.
    if (c->outputKind == 2 && ConvertAVCLengthPrefixedToAnnexB(unit->data.get(), unit->data.get(), unit->length) !=
                                  unit->length) {
        // A malformed frame is not handed out.
        SpinHold hold(&c->listLock);
        unit->state = 0;
        c->freeUnits.push_back(unit);
        return;
    }
    SpinHold hold(&c->listLock);
    c->readyUnits.push_back(unit);
}

// Empties the slots under the lock but processes the frames after releasing it, so the callback
// does not spin while frames are being copied.
void CollectFrames(H264EncoderContext* c)
{
    std::vector<EncoderFrameSlot> waiting;
    {
        SpinHold hold(&c->slotLock);
        // Slot order is arrival order: the callback fills the first free slot, and the slots are
        // emptied all together. Overflow frames arrived after the slots were full, so they go
        // last. Each frame reference moves along with its copy, and the original slot is cleared
        // without a release.
        for (EncoderFrameSlot& slot : c->slots) {
            if (slot.inUse)
                waiting.push_back(slot);
            slot = EncoderFrameSlot{};
        }
        waiting.insert(waiting.end(), c->overflowFrames.begin(), c->overflowFrames.end());
        c->overflowFrames.clear();
    }
    for (EncoderFrameSlot& slot : waiting) {
        ICMEncodedFrameRef frame = slot.frame;
        const uint8_t* data = ICMEncodedFrameGetDataPtr(frame);
        const ByteCount size = ICMEncodedFrameGetDataSize(frame);
        // The limit leaves room to add header and first-field sizes within 32 bits.
        if (data && size > 0 && size < ByteCount(INT32_MAX / 2)) {
            const ICMFrameType type = ICMEncodedFrameGetFrameType(frame);
            c->frameType = type == kICMFrameType_I ? 1 : type == kICMFrameType_B ? 3 : 2;
            c->frameDisplayTime = ICMEncodedFrameGetDisplayTimeStamp(frame) * kTicks27MHzPer90kHz;
            c->frameDecodeTime = ICMEncodedFrameGetDecodeTimeStamp(frame) * kTicks27MHzPer90kHz;
            PostProcessFrame(c, data, int32_t(size));
            // Raised only now because PostProcessFrame uses the count as the zero-based index of
            // the current frame. Frames without usable data are released uncounted.
            c->outputCount++;
        }
        ReleaseSlot(slot);
    }
}

}   // namespace

H264SessionConfiguration::~H264SessionConfiguration()
{
    if (attributes)
        CFRelease(attributes);
}

// Turns the codec settings into session options and compressor key/value pairs. The old attributes
// are released first, so out must be initialised before the first call and can be reused
// afterwards.
void MakeH264SessionConfiguration(const VideoCodecSettings& s, H264SessionConfiguration* out)
{
    if (out->attributes)
        CFRelease(out->attributes);
    out->attributes = nullptr;
    const int32_t w = s.width, h = s.height, rate = s.bitRate;
    const double f = s.frameRate;
    // 640x480 at 30 frames and 2500000 bits per second is class A; 1280x720 at 25 frames and
    // 5000000 is class C; 1920x1080 fits no class, so its size class is 0 and the "susg" pair is
    // left out.
    const bool classA = w <= 640 && h <= 480 && f <= 30 && rate <= 2500000;
    const bool classB = w <= 480 && h <= 360 && f <= 30 && rate <= 1500000;
    const bool classC = w <= 1280 && rate <= 5000000 && ((h <= 720 && f <= 25) || (w <= 960 && h <= 540 && f <= 30));
    out->sizeClass = classA ? 1 : classB ? 2 : classC ? 3 : 0;

    double frameRate = f;
    // Replaces rounded NTSC rates with the exact fractions: 29.97 becomes 30000/1001.
    switch (std::lround(f * 1000)) {
    case 23976: frameRate = 24000.0 / 1001; break;
    case 29970: frameRate = 30000.0 / 1001; break;
    case 59940: frameRate = 60000.0 / 1001; break;
    default: break;
    }
    out->frameRate = frameRate;
    const int32_t roundedRate = int32_t(std::lround(frameRate));
    // An interval below 1 means about one key frame per second, so a rate of 29.97 gives 30.
    const int32_t interval = s.keyFrameInterval < 1 ? roundedRate : s.keyFrameInterval;
    out->keyFrameInterval = interval;
    out->maxKeyFrameInterval = interval;
    out->preferredSyncInterval = 0;
    // With an interval of 1 every frame is a key frame, so nothing may refer to another frame.
    out->temporalCompression = interval != 1;
    out->bFrameCount = 0;
    out->reordering = false;
    if (classA) {
        out->profile = 1;
        out->level = rate <= 1500000 ? 22 : 30;
    } else {
        out->profile = 2;
        out->level = 31;
        // Reordering needs a key frame interval of at least 3. A negative B-frame count selects
        // the default of 2, and 0 turns reordering off.
        if (interval >= 3) {
            out->bFrameCount = s.bFrameCount < 0 ? 2 : s.bFrameCount;
            out->reordering = out->bFrameCount > 0;
            // In this mode the interval becomes a preferred sync distance, and the hard key frame
            // limit is lifted out of the way.
            if (s.keyFrameMode == 0 && out->reordering) {
                out->maxKeyFrameInterval = INT_MAX;
                out->preferredSyncInterval = interval;
            }
        }
    }
    // Both take the pixel aspect as height over width.
    GetAVCAspectRatioIdc(s.pixelAspect > 0 ? double(s.pixelAspect) : 1.0, &out->aspectRatioIdc, &out->sarWidth,
                         &out->sarHeight);

    // Keys and values alternate in the array, so pair n sits at 2n and 2n + 1. At most 13 pairs
    // are written below, which takes 26 entries.
    int32_t n = 0;
    auto pair = [&](OSType key, unsigned value) {
        out->pairs[2 * n] = key;
        out->pairs[2 * n + 1] = value;
        n++;
    };
    if (out->sizeClass)
        pair(FourCC("susg"), classA ? 6 : classB ? 8 : 7);
    pair(FourCC("sprf"), unsigned(out->profile));
    pair(FourCC("slev"), unsigned(out->level));
    pair(FourCC("scrt"), 1);
    pair(FourCC("spar"), unsigned(out->aspectRatioIdc));
    pair(FourCC("arwd"), unsigned(out->sarWidth));
    pair(FourCC("arht"), unsigned(out->sarHeight));
    // The rounded rate is compared, so 29.97 is treated like 30 and gives 2; a rate such as 15
    // falls through to 5.
    pair(FourCC("svft"), roundedRate == 24 || roundedRate == 30 || roundedRate == 60 ? 2
                 : roundedRate == 25 || roundedRate == 50                    ? 1
                                                                             : 5);
    pair(FourCC("svfr"), 0);
    // Both dimensions must fit: 720x576 gives 6, while 1280x720 gives 1. The same value goes out
    // under two keys.
    const unsigned matrix = w <= 720 && h <= 576 ? 6 : 1;
    pair(FourCC("scpm"), matrix);
    pair(FourCC("stfc"), 1);
    pair(FourCC("smtc"), matrix);
    if (out->bFrameCount != 0)
        pair(FourCC("snrn"), unsigned(out->bFrameCount));
    out->pairCount = n;
    out->attributes = MakeSourceAttributes(w, h);
}

bool H264EncoderInit(H264EncoderContext* c)
{
    // Stops an earlier session before its fields are overwritten. This reads the lock, the slots
    // and the session pointer, so the context must already hold valid values when it gets here.
    StopCompressionSession(c);
    c->settings = VideoCodecSettings{};
    c->session = nullptr;
    for (EncoderFrameSlot& slot : c->slots)
        slot = EncoderFrameSlot{};
    c->slotHighWater = 0;
    c->overflowFrames.clear();
    c->displayTime = 0;
    c->inputKind = 1;
    c->outputKind = 2;
    std::memset(c->decoderConfig, 0, sizeof c->decoderConfig);
    c->decoderConfigLength = 0;
    std::memset(c->parameterSets, 0, sizeof c->parameterSets);
    c->parameterSetsLength = 0;
    c->stream.reset(new (std::nothrow) AVCStreamInfo{});
    c->lastIDRDecodeTime = -1;
    c->reordering = 0;
    c->addBufferingPeriodSEI = 1;
    c->addPictureTimingSEI = 0;
    c->stripCompressorSEI = 1;
    c->inputCount = c->outputCount = 0;
    c->frameType = 0;
    c->frameDisplayTime = c->frameDecodeTime = 0;
    c->baseDisplayTime = c->previousDecodeTime = 0;
    c->listLock = OS_SPINLOCK_INIT;
    // The ready and free lists hold plain pointers to units that allUnits owns, so they are
    // emptied before their owner.
    c->readyUnits.clear();
    c->freeUnits.clear();
    c->allUnits.clear();
    c->pairFields = 0;
    c->pendingField.reset(new (std::nothrow) EncodedUnitBuffer{});
    // Reserve adds 256 bytes itself, so this gives a capacity of exactly 4096.
    if (c->pendingField && !Reserve(c->pendingField.get(), 4096 - 256))
        c->pendingField.reset();
    c->slotLock = OS_SPINLOCK_INIT;
    c->sessionActive = 0;
    // False means that the stream information or the pending field buffer could not be allocated.
    return c->stream && c->pendingField;
}

OSStatus ValidateEncoderKinds(const H264EncoderContext* c)
{
    return (c->inputKind == 1 || c->inputKind == 2) && (c->outputKind == 1 || c->outputKind == 2) ? OSStatus(noErr)
                                                                                                   : OSStatus(paramErr);
}

// Needs H264EncoderInit first: without the stream information made there, session creation returns
// memFullErr.
OSStatus H264EncoderOpen(H264EncoderContext* c, const VideoCodecSettings* settings)
{
    if (!c || !settings)
        return paramErr;
    c->settings = *settings;
    // 2vuy input is copied row by row; every other pixel format is taken as planar 4:2:0.
    c->inputKind = settings->pixelFormat == kVideoPixelFormat2vuy ? 2 : 1;
    // "avc1" output keeps length-prefixed NAL units; other codec types get Annex B start codes.
    c->outputKind = settings->codecType == FourCC("avc1") ? 1 : 2;
    if (OSStatus err = ValidateEncoderKinds(c))
        return err;
    return CreateCompressionSession(c);
}

OSStatus CreateCompressionSession(H264EncoderContext* c)
{
    if (!c->stream)
        return memFullErr;
    const VideoCodecSettings& s = c->settings;
    H264SessionConfiguration config{};
    MakeH264SessionConfiguration(s, &config);
    ICMCompressionSessionOptionsRef options = nullptr;
    OSStatus err = ICMCompressionSessionOptionsCreate(nullptr, &options);
    if (err)
        return err;
    QTAtomContainer compressorSettings = UQTUtils::CreateH264CompressorSettings(config.pairs, config.pairCount);
    (void)ICMCompressionSessionOptionsSetAllowTemporalCompression(options, config.temporalCompression);
    (void)ICMCompressionSessionOptionsSetAllowFrameReordering(options, config.reordering);
    (void)ICMCompressionSessionOptionsSetDurationsNeeded(options, false);
    (void)ICMCompressionSessionOptionsSetMaxKeyFrameInterval(options, config.maxKeyFrameInterval);
    // The data rate option is in bytes: 2500000 bits per second becomes 312500.
    const SInt32 psfr = config.preferredSyncInterval, depth = 24, bytesPerSecond = s.bitRate / 8,
                 window = config.bFrameCount;
    const Boolean frameTimeChanges = false;
    const CodecQ quality = codecHighQuality;
    const Fixed rate = X2Fix(config.frameRate);
    const uint8_t ends[2] = {}, frameCounts[8] = {};
    SetProperty(options, kICMCompressionSessionOptionsPropertyID_PreferredSyncFrameInterval, 4, &psfr);
    SetProperty(options, kICMCompressionSessionOptionsPropertyID_AllowFrameTimeChanges, 1, &frameTimeChanges);
    SetProperty(options, kICMCompressionSessionOptionsPropertyID_Depth, 4, &depth);
    SetProperty(options, kICMCompressionSessionOptionsPropertyID_Quality, 4, &quality);
    SetProperty(options, kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate, 4, &rate);
    SetProperty(options, kICMCompressionSessionOptionsPropertyID_AverageDataRate, 4, &bytesPerSecond);
    SetProperty(options, kICMCompressionSessionOptionsPropertyID_Ends, sizeof ends, ends);
    SetProperty(options, kICMCompressionSessionOptionsPropertyID_FrameCounts, sizeof frameCounts, frameCounts);
    SetProperty(options, kICMCompressionSessionOptionsPropertyID_ReorderWindow, 4, &window);
    if (compressorSettings)
        SetProperty(options, kICMCompressionSessionOptionsPropertyID_CompressorSettings, sizeof compressorSettings,
                    &compressorSettings);
    const Component compressor = FindH264Compressor();
    SetProperty(options, kICMCompressionSessionOptionsPropertyID_CompressorComponent, sizeof compressor, &compressor);

    // The context itself goes to the callback, so it has to outlive the session.
    ICMEncodedFrameOutputRecord record{EncodedFrameOutput, c, nullptr};
    ICMCompressionSessionRef session = nullptr;
    // The time scale of 90000 fixes the unit of the display times and durations that
    // H264EncoderEncode passes in.
    err = ICMCompressionSessionCreate(nullptr, s.width, s.height, FourCC("avc1"), 90000, options, config.attributes,
                                      &record, &session);
    // The callback discards frames while sessionActive is 0, so it must be set before the first
    // picture is submitted.
    if (session) {
        c->session = session;
        SpinHold hold(&c->slotLock);
        c->sessionActive = 1;
    }
    ICMCompressionSessionOptionsRelease(options);
    if (compressorSettings)
        QTDisposeAtomContainer(compressorSettings);
    // Kept for MakePictureTimingSEI, which adds a frame of output delay when frames are reordered.
    c->reordering = config.reordering;
    return err;
}

// Called by the session with each encoded frame. It only stores the frame, leaving the rewriting
// to CollectFrames, and reports noErr even when it ignores a call.
OSStatus EncodedFrameOutput(void* refCon, ICMCompressionSessionRef, OSStatus error, ICMEncodedFrameRef frame, void*)
{
    auto* c = static_cast<H264EncoderContext*>(refCon);
    if (!c || !frame)
        return noErr;
    // The lock covers both the test and the store. StopCompressionSession therefore cannot clear
    // the flag in between and leave a frame behind in an emptied slot.
    SpinHold hold(&c->slotLock);
    if (!c->sessionActive)
        return noErr;
    // The extra reference keeps the frame alive after the callback returns; ReleaseSlot gives it
    // back.
    const EncoderFrameSlot stored{true, error, ICMEncodedFrameRetain(frame)};
    int32_t inUse = 0;
    bool placed = false;
    for (EncoderFrameSlot& slot : c->slots) {
        if (!slot.inUse && !placed) {
            slot = stored;
            placed = true;
        }
        inUse += slot.inUse ? 1 : 0;
    }
    // The slots are full: the frame waits behind them rather than being lost.
    if (!placed)
        c->overflowFrames.push_back(stored);
    c->slotHighWater = std::max(c->slotHighWater, inUse + int32_t(c->overflowFrames.size()));
    return noErr;
}

// Takes the parameter sets the compressor produced, adds timing and HRD details, and stores them
// both as a decoder configuration and as bytes ready to insert. An early return leaves
// decoderConfigLength at 0, so the next successful encode tries again.
void PrepareParameterSets(H264EncoderContext* c)
{
    ImageDescriptionHandle description = nullptr;
    if (!c->session || ICMCompressionSessionGetImageDescription(c->session, &description) != noErr || !description)
        return;
    int nalLengthSize = 4;
    const int length = UQTUtils::GetAVCVideoConfiguration(*description, c->decoderConfig, sizeof c->decoderConfig,
                                                          false, nalLengthSize);
    if (length <= 0)
        return;
    AVCStreamInfo* info = c->stream.get();
    *info = AVCStreamInfo{};
    if (AVCConfigToAnnexB(c->decoderConfig, length, c->parameterSets, sizeof c->parameterSets) <= 0 ||
        ParseAVCStreamInfo(c->parameterSets, sizeof c->parameterSets, info) != 0)
        return;

    int num = 0, den = 0;
    UQTUtils::DoubleToRational(EffectiveFrameRate(c->settings), 60000, 1001, num, den);
    // Scales whole rates up without changing their value: 25/1 becomes 2500/100, which ends as a
    // time scale of 5000 with 100 units per tick.
    if (den == 1) {
        den = 100;
        num *= 100;
    }
    AVCSequenceParameterSet& sps = info->sps;
    AVCVUIParameters& vui = sps.vui;
    sps.vui_parameters_present_flag = 1;
    vui.timing_info_present_flag = 1;
    vui.num_units_in_tick = uint32_t(den);
    // Doubled because a tick lasts one field, which matches the two ticks per frame in
    // MakePictureTimingSEI.
    vui.time_scale = uint32_t(2 * num);
    vui.fixed_frame_rate_flag = 1;
    // Once this flag is set, each picture needs a timing message. If the compressor did not set
    // it, we set it and write the messages ourselves.
    if (!vui.pic_struct_present_flag) {
        vui.pic_struct_present_flag = 1;
        c->addPictureTimingSEI = 1;
    }
    if (c->addBufferingPeriodSEI && !vui.nal_hrd_parameters_present_flag) {
        // The compressor gave no HRD: describe one cpb at the stream's bit rate, with 24-bit delays, so that
        // the delays of the SEI messages fit their fields.
        AVCHRDParameters& hrd = vui.nal_hrd;
        hrd = AVCHRDParameters{};
        // 64-bit arithmetic keeps the doubling below from overflowing, and the floor of 64 keeps
        // the "minus1" values from going negative. For 2500000, units of 64 bits per second give
        // 39063 - 1 = 39062, and two seconds of data in units of 16 bits give 312500 - 1 = 312499.
        const int64_t bitRate = std::max<int64_t>(c->settings.bitRate, 64);
        hrd.cpb_cnt_minus1 = 0;
        hrd.bit_rate_scale = 0;
        hrd.cpb_size_scale = 0;
        hrd.bit_rate_value_minus1[0] = int32_t(std::min<int64_t>((bitRate + 63) / 64 - 1, INT32_MAX / 2));
        hrd.cpb_size_value_minus1[0] = int32_t(std::min<int64_t>((bitRate * 2 + 15) / 16 - 1, INT32_MAX / 2));
        hrd.cbr_flag[0] = 0;
        hrd.initial_cpb_removal_delay_length_minus1 = 23;
        hrd.cpb_removal_delay_length_minus1 = 23;
        hrd.dpb_output_delay_length_minus1 = 23;
        hrd.time_offset_length = 24;
    }
    // The HRD description is kept only together with the buffering period messages, which rely on
    // its field lengths.
    vui.nal_hrd_parameters_present_flag = c->addBufferingPeriodSEI;
    if (vui.nal_hrd_parameters_present_flag)
        vui.low_delay_hrd_flag = 0;
    vui.vcl_hrd_parameters_present_flag = 0;
    vui.chroma_loc_info_present_flag = 0;

    const int32_t record = MakeAVCConfigRecord(info, c->decoderConfig, sizeof c->decoderConfig);
    if (record <= 0)
        return;
    uint8_t annexB[sizeof c->parameterSets];
    const int32_t n = AVCConfigToAnnexB(c->decoderConfig, record, annexB, sizeof annexB);
    // The sets are stored length-prefixed like the compressor's frames, because PostProcessFrame
    // converts a whole unit at once when start codes are wanted.
    const int32_t framed = n > 0 ? ConvertAVCAnnexBToLengthPrefixed(annexB, c->parameterSets, n) : 0;
    if (framed <= 0)
        return;
    // Set only when everything has succeeded; a nonzero decoderConfigLength is what stops
    // H264EncoderEncode from calling this again.
    c->parameterSetsLength = framed;
    c->decoderConfigLength = record;
}

// Returns an empty unit with room for the given bytes, or null. The unit is in neither list at
// that point, so the caller must put it on the ready or the free list, or it will not be reused.
EncodedUnitBuffer* GetUnitBuffer(H264EncoderContext* c, int32_t bytes)
{
    // The upper limit leaves room for the extra bytes that Reserve adds to the capacity.
    if (bytes < 0 || bytes > INT32_MAX / 2)
        return nullptr;
    EncodedUnitBuffer* unit = nullptr;
    {
        SpinHold hold(&c->listLock);
        if (!c->freeUnits.empty()) {
            unit = c->freeUnits.front();
            c->freeUnits.pop_front();
        }
    }
    if (!unit) {
        std::unique_ptr<EncodedUnitBuffer> made(new (std::nothrow) EncodedUnitBuffer{});
        if (!made || !Reserve(made.get(), bytes))
            return nullptr;
        // The plain pointer is taken before ownership moves into allUnits; it stays valid because
        // the unit itself does not move.
        unit = made.get();
        SpinHold hold(&c->listLock);
        c->allUnits.push_back(std::move(made));
    }
    // Cleared before Reserve so that growing a reused buffer does not copy its old content.
    unit->length = 0;
    if (!Reserve(unit, bytes)) {
        SpinHold hold(&c->listLock);
        c->freeUnits.push_back(unit);
        return nullptr;
    }
    unit->state = 1;
    return unit;
}

// Submits a picture, or drains the session when picture is null, then copies the oldest ready unit
// to output and returns its length. 0 can mean that no unit is ready yet, as happens with
// reordering, or that something failed or the unit exceeds capacity.
int32_t H264EncoderEncode(H264EncoderContext* c, const void* picture, uint8_t* output, int32_t capacity)
{
    if (!c || !c->session)
        return 0;
    {
        SpinHold hold(&c->listLock);
        // A ready unit has state 1, and being picked for output raises it to 2. It is retired
        // here, at the start of the following call, so the queue moves on by one unit per call.
        if (!c->readyUnits.empty() && c->readyUnits.front()->state >= 2) {
            EncodedUnitBuffer* done = c->readyUnits.front();
            c->readyUnits.pop_front();
            done->state = 0;
            c->freeUnits.push_back(done);
        }
    }
    const VideoCodecSettings& s = c->settings;
    if (picture) {
        CVPixelBufferRef buffer = nullptr;
        CVPixelBufferPoolRef pool = ICMCompressionSessionGetPixelBufferPool(c->session);
        if (!pool || CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &buffer) != kCVReturnSuccess || !buffer)
            return 0;
        // The base address may be used only between this lock and the unlock below.
        CVPixelBufferLockBaseAddress(buffer, 0);
        auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
        const int32_t bytesPerRow = int32_t(CVPixelBufferGetBytesPerRow(buffer));
        if (c->inputKind == 1) {
            const auto* planes = static_cast<const PlanarPicture*>(picture);
            // Only the y pointer and its stride are read. The chroma planes must follow directly
            // in the layout of AllocateSourcePicture: for a stride of 1920 and a height of 1080,
            // Cb starts at 1920 * 1088 = 2088960 and Cr at 2611200.
            const int32_t stride = planes->yStride;
            const size_t luma = size_t(stride) * size_t(RoundUp16(s.height));
            const uint8_t* y = planes->y;
            ConvertYUV420To2vuy(y, y + luma, y + luma * 5 / 4, base, s.width, s.height, stride, stride / 2, stride / 2,
                                bytesPerRow);
        } else {
            // Without a given row size the rows are taken as tightly packed, at two bytes per
            // pixel.
            const int32_t rowBytes = s.rowBytes > 0 ? s.rowBytes : s.width * 2;
            CopyPlaneRows(static_cast<const uint8_t*>(picture), base, s.width, s.height, rowBytes, bytesPerRow);
        }
        CVPixelBufferUnlockBaseAddress(buffer, 0);
        c->inputCount++;
        const int64_t duration = int64_t(UQTUtils::GetFrameDuration90000(EffectiveFrameRate(s)));
        const OSStatus err = ICMCompressionSessionEncodeFrame(
            c->session, buffer, c->displayTime, duration,
            kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DisplayDurationIsValid, nullptr, nullptr, nullptr);
        CVPixelBufferRelease(buffer);
        // Time advances even when the frame was refused, so later frames keep their place in time.
        c->displayTime += duration;
        // Runs before CollectFrames so that the parameter sets can already go in front of the
        // first key frame.
        if (err == noErr && c->decoderConfigLength == 0)
            PrepareParameterSets(c);
    } else {
        (void)ICMCompressionSessionCompleteFrames(c->session, true, 0, 0);   // what it had comes out below
    }
    CollectFrames(c);
    EncodedUnitBuffer* unit = nullptr;
    {
        SpinHold hold(&c->listLock);
        if (!c->readyUnits.empty()) {
            unit = c->readyUnits.front();
            unit->state++;
        }
    }
    if (!unit || !unit->data || unit->length <= 0 || !output || unit->length > capacity)
        return 0;
    std::memcpy(output, unit->data.get(), size_t(unit->length));
    return unit->length;
}

// Ends the session and drops the frames not yet collected; finished units stay queued. Without a
// session it only empties the slots, so repeated calls do no harm.
void StopCompressionSession(H264EncoderContext* c)
{
    std::vector<EncoderFrameSlot> waiting;
    {
        SpinHold hold(&c->slotLock);
        // Cleared in the same locked section that empties the slots, so the callback cannot refill
        // them afterwards.
        c->sessionActive = 0;
        for (EncoderFrameSlot& slot : c->slots) {
            if (slot.inUse)
                waiting.push_back(slot);
            slot = EncoderFrameSlot{};
        }
        waiting.insert(waiting.end(), c->overflowFrames.begin(), c->overflowFrames.end());
        c->overflowFrames.clear();
    }
    for (EncoderFrameSlot& slot : waiting)
        ReleaseSlot(slot);
    if (c->session) {
        // Frames the drain hands over now find the session inactive and are not kept.
        (void)ICMCompressionSessionCompleteFrames(c->session, true, 0, 0);
        ICMCompressionSessionRelease(c->session);
        c->session = nullptr;
    }
}

// Frees what the context owns but not the context itself. The session is stopped first, because
// its callback writes into the context.
void H264EncoderDispose(H264EncoderContext* c)
{
    if (!c)
        return;
    StopCompressionSession(c);
    {
        SpinHold hold(&c->listLock);
        c->readyUnits.clear();
        c->freeUnits.clear();
        c->allUnits.clear();
    }
    c->pendingField.reset();
    c->stream.reset();
}

// The search runs once and its result is kept for the life of the process, including a null
// result. The zero flags and mask put no further condition on the component.
Component FindH264Compressor()
{
    static const Component found = [] {
        ComponentDescription looking{compressorComponentType, FourCC("avc1"), FourCC("appl"), 0, 0};
        return FindNextComponent(nullptr, &looking);
    }();
    return found;
}

bool IsH264CompressorAvailable() { return FindH264Compressor() != nullptr; }

// Fills in the geometry for every kind but allocates memory only for kind 1; for the others it
// leaves the plane pointers unset.
bool AllocateSourcePicture(EncoderSourcePicture* p, int32_t kind, int32_t width, int32_t height)
{
    *p = EncoderSourcePicture{};
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        return false;
    // For a width of 1000 the stride is 1008 bytes for kind 1, 2016 for kind 2 and 4032 for other
    // kinds.
    int32_t stride = RoundUp16(width);
    if (kind == 2)
        stride *= 2;
    else if (kind != 1)
        stride *= 4;
    p->kind = kind;
    p->width = width;
    p->height = height;
    p->stride = stride;
    if (kind == 1) {
        const size_t luma = size_t(stride) * size_t(RoundUp16(height));
        // 4:2:0 needs half as much again as luma for its two chroma planes. Each of them takes a
        // quarter of luma, which puts Cr at five quarters.
        auto* block = static_cast<uint8_t*>(std::calloc(luma * 3 / 2 + 4096, 1));
        if (!block)
            return false;
        p->plane = block;
        p->cbPlane = block + luma;
        p->crPlane = block + luma * 5 / 4;
    }
    return true;
}

// Only kind 1 owns its memory. The reset clears the pointer, so a second call has nothing left to
// free.
void ReleaseSourcePicture(EncoderSourcePicture* p)
{
    if (p->kind == 1)
        std::free(p->plane);
    *p = EncoderSourcePicture{};
}
