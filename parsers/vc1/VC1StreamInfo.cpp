/*
 * Turns raw VC-1 bytes into a VC1StreamInfo record and turns such a record back into codec private
 * data. The walk finds a start code, unescapes a bounded copy of what follows and runs a reader
 * over it. One visitor routine per header lists field widths and order for both reading and
 * writing, so the two directions share a single layout. The record carries state between calls: a
 * sequence header must come first, because its form and flags decide how entry points and frames
 * are parsed, and the frame count and B runs feed the time estimate.
 */
#include "VC1StreamInfo.h"

#include "foundation/FourCCCase.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Both windows count escaped source bytes. ParseCopy's stack buffer has kHeaderWindow bytes, so a
// window passed to it must not exceed that.
constexpr int32_t kHeaderWindow = 1024;
constexpr int32_t kFrameWindow = 128;
// Indexed by FRAMERATENR. Entry 0 would be a zero divisor, so the lookup is guarded to 1 through
// 7.
constexpr double kFrameRateNumerators[8] = {0, 24000, 25000, 30000, 50000, 60000, 48000, 72000};

// The advanced sequence header's syntax in one routine for reading and writing.
template <class Field>
void VisitAdvancedSequenceHeader(VC1StreamInfo& s, Field&& field)
{
    field(2, s.PROFILE);
    field(3, s.LEVEL);
    field(2, s.COLORDIFF_FORMAT);
    field(3, s.FRMRTQ_POSTPROC);
    field(5, s.BITRTQ_POSTPROC);
    field(1, s.POSTPROCFLAG);
    field(12, s.MAX_CODED_WIDTH);
    field(12, s.MAX_CODED_HEIGHT);
    field(1, s.PULLDOWN);
    field(1, s.INTERLACE);
    field(1, s.TFCNTRFLAG);
    field(1, s.FINTERPFLAG);
    field(1, s.RESERVED);
    field(1, s.PSF);
    field(1, s.DISPLAY_EXT);
    // The flags just visited steer the rest of the walk. When reading they come from the stream,
    // when writing from the record, so a field whose flag is 0 is neither read nor written.
    if (s.DISPLAY_EXT) {
        field(14, s.DISP_HORIZ_SIZE);
        field(14, s.DISP_VERT_SIZE);
        field(1, s.ASPECT_RATIO_FLAG);
        if (s.ASPECT_RATIO_FLAG) {
            field(4, s.ASPECT_RATIO);
            if (s.ASPECT_RATIO == 15) {
                field(8, s.ASPECT_HORIZ_SIZE);
                field(8, s.ASPECT_VERT_SIZE);
            }
        }
        field(1, s.FRAMERATE_FLAG);
        if (s.FRAMERATE_FLAG) {
            field(1, s.FRAMERATEIND);
            if (s.FRAMERATEIND) {
                field(16, s.FRAMERATEEXP);
            } else {
                field(8, s.FRAMERATENR);
                field(4, s.FRAMERATEDR);
            }
        }
        field(1, s.COLOR_FORMAT_FLAG);
        if (s.COLOR_FORMAT_FLAG) {
            field(8, s.COLOR_PRIM);
            field(8, s.TRANSFER_CHAR);
            field(8, s.MATRIX_COEF);
        }
    }
    field(1, s.HRD_PARAM_FLAG);
    if (s.HRD_PARAM_FLAG) {
        field(5, s.HRD_NUM_LEAKY_BUCKETS);
        field(4, s.BIT_RATE_EXPONENT);
        field(4, s.BUFFER_SIZE_EXPONENT);
        // The count is a 5-bit field, so a value read from a stream is at most 31 and stays inside
        // the 32 entries of hrd. A record filled by hand has to respect the same limit.
        for (int32_t i = 0; i < s.HRD_NUM_LEAKY_BUCKETS; i++) {
            field(16, s.hrd[i].HRD_RATE);
            field(16, s.hrd[i].HRD_BUFFER);
        }
    }
}

// Visits exactly 32 bits, which is why the writer needs no stuffing after this form. The coded
// width and height are not visited here; callers handle them as two 16-bit values in front.
template <class Field>
void VisitSimpleMainSequenceHeader(VC1StreamInfo::SimpleMain& s, Field&& field)
{
    field(2, s.PROFILE);
    field(2, s.RES_SM);
    field(3, s.FRMRTQ_POSTPROC);
    field(5, s.BITRTQ_POSTPROC);
    field(1, s.LOOPFILTER);
    field(1, s.RES_X8);
    field(1, s.MULTIRES);
    field(1, s.RES_FASTTX);
    field(1, s.FASTUVMC);
    field(1, s.EXTENDED_MV);
    field(2, s.DQUANT);
    field(1, s.VSTRANSFORM);
    field(1, s.RES_TRANSTAB);
    field(1, s.OVERLAP);
    field(1, s.SYNCMARKER);
    field(1, s.RANGERED);
    field(3, s.MAXBFRAMES);
    field(2, s.QUANTIZER);
    field(1, s.FINTERPFLAG);
    field(1, s.RES_RTM_FLAG);
}

template <class Field>
void VisitEntryPointHeader(const VC1StreamInfo& s, VC1StreamInfo::EntryPoint& e, Field&& field)
{
    field(1, e.BROKEN_LINK);
    field(1, e.CLOSED_ENTRY);
    field(1, e.PANSCAN_FLAG);
    field(1, e.REFDIST_FLAG);
    field(1, e.LOOPFILTER);
    field(1, e.FASTUVMC);
    field(1, e.EXTENDED_MV);
    field(2, e.DQUANT);
    field(1, e.VSTRANSFORM);
    field(1, e.OVERLAP);
    field(2, e.QUANTIZER);
    // The number of fullness bytes is not stored in the entry point itself but comes from the
    // sequence header. Parsing with another sequence header's record would shift the fields that
    // follow.
    if (s.HRD_PARAM_FLAG)
        for (int32_t i = 0; i < s.HRD_NUM_LEAKY_BUCKETS; i++)
            field(8, e.HRD_FULLNESS[i]);
    field(1, e.CODED_SIZE_FLAG);
    if (e.CODED_SIZE_FLAG) {
        field(12, e.CODED_WIDTH);
        field(12, e.CODED_HEIGHT);
    }
    if (e.EXTENDED_MV)
        field(1, e.EXTENDED_DMV);
    field(1, e.RANGE_MAPY_FLAG);
    if (e.RANGE_MAPY_FLAG)
        field(3, e.RANGE_MAPY);
    field(1, e.RANGE_MAPUV_FLAG);
    if (e.RANGE_MAPUV_FLAG)
        field(3, e.RANGE_MAPUV);
}

// Adapts a stream to the visitors' field(width, value) call. The stream is captured by reference,
// so it must outlive the returned callable and moves on with each field.
auto Reader(BitStream& r)
{
    return [&r](uint32_t n, int32_t& v) { v = int32_t(r.ReadBits(n)); };
}

auto Writer(BitStream& w)
{
    return [&w](uint32_t n, const int32_t& v) { w.WriteBits(n, uint32_t(v)); };
}

// The code q stands for 4q + 2 frames per second, except 7, which means 30. For q = 5 that is 22
// frames per second, or 90000 / 22 = 4090.9 ticks.
double DurationFromQuantizer(int32_t q) { return q == 7 ? 3000.0 : 90000.0 / (4 * q + 2); }

// Advanced: FCM, then FPTYPE (field pictures) or PTYPE. Simple/main: the picture-type code.
int32_t ReadAdvancedPictureType(BitStream& r, const VC1StreamInfo& s, int32_t* fcm)
{
    // The code is 0, 10 or 11 for values 0, 1 and 2. For a stream that is not interlaced no bit is
    // spent and *fcm keeps its old value, hence the second INTERLACE test below.
    if (s.INTERLACE)
        *fcm = r.ReadBit() == 0 ? 0 : r.ReadBit() == 0 ? 1 : 2;
    if (s.INTERLACE && *fcm == 2) {
        const uint32_t fptype = r.ReadBits(3);
        return fptype <= 2 ? kVC1PictureI : fptype == 3 ? kVC1PictureP : kVC1PictureB;
    }
    // Prefix code, one bit at a time: 0 is P, 10 is B, 110 is I, 1110 is BI and 1111 is skipped.
    if (r.ReadBit() == 0)
        return kVC1PictureP;
    if (r.ReadBit() == 0)
        return kVC1PictureB;
    if (r.ReadBit() == 0)
        return kVC1PictureI;
    return r.ReadBit() == 0 ? kVC1PictureBI : kVC1PictureSkipped;
}

int32_t ReadSimplePictureType(BitStream& r, const VC1StreamInfo& s)
{
    if (s.simple.MAXBFRAMES == 0)
        return r.ReadBit() == 0 ? kVC1PictureI : kVC1PictureP;
    if (r.ReadBit() == 1)
        return kVC1PictureP;
    return r.ReadBit() == 1 ? kVC1PictureI : kVC1PictureB;
}

// Runs a reader over an unescaped copy of what follows the caller's reader.
template <class Read>
bool ParseCopy(const BitStream& reader, int32_t window, Read&& read)
{
    // The caller's reader is const and stays in place, so the start-code search resumes directly
    // behind the start code whatever the header's length. Nothing left to read counts as failure.
    const int32_t position = reader.GetBytePosition();
    const int32_t available = reader.GetSize() - position;
    if (available <= 0)
        return false;
    uint8_t copy[kHeaderWindow];
    const int32_t n = RemoveVC1EmulationPrevention(reader.GetData() + position, copy, std::min(available, window));
    BitStream r(copy, n);
    return read(r);
}

}  // namespace

int32_t RemoveVC1EmulationPrevention(const uint8_t* source, uint8_t* destination, int32_t length)
{
    // Holds the last three source bytes. Starting with ones keeps a leading 3, or a 3 after a
    // single leading zero, from looking like an escape. Removed bytes enter the history too, so 0
    // 0 3 3 loses its first 3 and keeps the second.
    uint32_t history = 0xFFFFFF;
    int32_t written = 0;
    for (int32_t i = 0; i < length; i++) {
        history = ((history << 8) | source[i]) & 0xFFFFFF;
        if (history != 0x000003)
            destination[written++] = source[i];
    }
    return written;
}

int32_t InsertVC1EmulationPrevention(const uint8_t* source, uint8_t* destination, int32_t length)
{
    // Holds the last two output bytes. A 3 goes in front of any byte up to 3 that follows two
    // zeros, and it then breaks the zero run. At worst there is one extra byte for every two
    // source bytes, so the destination needs room for length * 3 / 2.
    uint32_t history = 0xFFFF;
    int32_t written = 0;
    for (int32_t i = 0; i < length; i++) {
        const uint8_t byte = source[i];
        if (history == 0 && byte <= 3) {
            destination[written++] = 3;
            history = 0x0300u | byte;
        } else {
            history = ((history << 8) | byte) & 0xFFFF;
        }
        destination[written++] = byte;
    }
    return written;
}

bool ReadVC1SequenceHeader(BitStream& r, VC1StreamInfo& s)
{
    s.form = 0;
    // Clear both header forms (from PROFILE through the simple/main group), nothing else.
    std::memset(&s.PROFILE, 0, size_t(reinterpret_cast<uint8_t*>(&s.entryPoint) - reinterpret_cast<uint8_t*>(&s.PROFILE)));
    // Peeks because both forms must be told apart before a bit is consumed. The advanced form
    // starts with PROFILE 3, while the other starts with a 16-bit width that is refused from 16384
    // up, so its top two bits are 0.
    const uint32_t peek = r.PeekBits(32);
    if ((peek >> 30) == 3) {
        s.form = 2;
        VisitAdvancedSequenceHeader(s, Reader(r));
        // ASPECT_RATIO 15 carries an explicit ratio stored minus one: 14 and 15 for vertical and
        // horizontal give 15 / 16 = 0.9375. Codes other than 1 and 15 leave pixelAspect as it was.
        if (s.DISPLAY_EXT && s.ASPECT_RATIO_FLAG) {
            if (s.ASPECT_RATIO == 1)
                s.pixelAspect = 1.0;
            else if (s.ASPECT_RATIO == 15)
                s.pixelAspect = double(s.ASPECT_VERT_SIZE + 1) / double(s.ASPECT_HORIZ_SIZE + 1);
        }
        // The exponent form counts 1/32 frames per second: 959 gives 2880000 / 960 = 3000 ticks.
        // The other form divides a table rate by 1 or 1.001: numerator 3 with denominator 2 gives
        // 90000 * 1001 / 30000 = 3003.
        if (s.DISPLAY_EXT && s.FRAMERATE_FLAG) {
            if (s.FRAMERATEIND)
                s.frameDuration = 2880000.0 / (s.FRAMERATEEXP + 1);
            else if (s.FRAMERATENR >= 1 && s.FRAMERATENR <= 7 && (s.FRAMERATEDR == 1 || s.FRAMERATEDR == 2))
                s.frameDuration = 90000.0 * (s.FRAMERATEDR == 1 ? 1000 : 1001) / kFrameRateNumerators[s.FRAMERATENR];
        }
        const int32_t q = s.FRMRTQ_POSTPROC, rate = s.BITRTQ_POSTPROC;
        // This combination gives neither a rate nor a bit rate, so a duration still at 0 is chosen
        // from the picture size further down. In the other branches a frame rate already known
        // takes precedence over the one derived here.
        if (q == 0 && rate == 31) {
        } else if (q == 0 && rate == 30) {
            if (s.frameDuration == 0)
                s.frameDuration = 45000;
            s.bitRate = 1952000;
        } else if (q == 1 && rate == 31) {
            if (s.frameDuration == 0)
                s.frameDuration = 15000;
            s.bitRate = 2016000;
        } else {
            if (s.frameDuration == 0)
                s.frameDuration = DurationFromQuantizer(q);
            s.bitRate = (64 * rate + 32) * 1000;
        }
        // The fields hold half the size minus one: 639 gives 1280. The result is at least 2, so
        // the divisions by height below have a non-zero divisor.
        s.width = 2 * s.MAX_CODED_WIDTH + 2;
        s.height = 2 * s.MAX_CODED_HEIGHT + 2;
    } else {
        // Refuses a width or height of 0 or of 16384 and more. The zero checks also protect the
        // divisions by height below.
        if ((peek & 0xC000C000u) != 0 || (peek >> 16) == 0 || (peek & 0xFFFF) == 0)
            return false;
        s.form = 1;
        s.simple.codedWidth = int32_t(r.ReadBits(16));
        s.simple.codedHeight = int32_t(r.ReadBits(16));
        // Two set bits after the size would be PROFILE 3, which belongs to the advanced form. The
        // form and the size already stored are taken back so that a refused header leaves no
        // half-filled result.
        if ((r.PeekBits(32) >> 30) == 3) {
            s.form = 0;
            s.simple.codedWidth = s.simple.codedHeight = 0;
            return false;
        }
        VisitSimpleMainSequenceHeader(s.simple, Reader(r));
        s.width = s.simple.codedWidth;
        s.height = s.simple.codedHeight;
        s.frameDuration = DurationFromQuantizer(s.simple.FRMRTQ_POSTPROC);
        s.bitRate = (64 * s.simple.BITRTQ_POSTPROC + 32) * 1000;
    }
    // Pixel aspects that would make the picture 4:3 (e) or 16:9 (f). With 720 x 480 they are 1.125
    // and 0.84375. An unknown aspect picks one by the shape of the frame, and a coded one within
    // 0.02 snaps to it, so 1.11 becomes 1.125 while 1.10 stays.
    const double e = s.width * 0.75 / s.height, f = s.width * 0.5625 / s.height;
    if (s.pixelAspect == 0)
        s.pixelAspect = double(s.width) / s.height > 1.5 ? f : e;
    else if (std::fabs(s.pixelAspect - e) <= 0.02)
        s.pixelAspect = e;
    else if (std::fabs(s.pixelAspect - f) <= 0.02)
        s.pixelAspect = f;
    // Last resort by size: 25 frames per second for the listed sizes, 30000/1001 otherwise. The
    // simple/main form does not get here with 0, since its quantizer code yields a duration in
    // every case.
    if (s.frameDuration == 0)
        s.frameDuration = (s.height == 144 || s.height == 288 || s.height == 576 || (s.width == 320 && s.height == 240))
                              ? 3600
                              : 3003;
    return true;
}

bool ReadVC1EntryPointHeader(BitStream& r, VC1StreamInfo& s)
{
    // Cleared before the form is checked, so even a refused call drops the previous entry point.
    s.entryPoint = VC1StreamInfo::EntryPoint{};
    if (s.form != 2)
        return false;
    VisitEntryPointHeader(s, s.entryPoint, Reader(r));
    return true;
}

bool ReadVC1FrameHeader(BitStream& r, VC1StreamInfo& s)
{
    // The frame record is not cleared between frames. A field absent from this header, such as
    // TFCNTR of a skipped picture, keeps the value of an earlier frame.
    VC1StreamInfo::Frame& f = s.frame;
    if (s.form == 2) {
        f.advancedPictureType = ReadAdvancedPictureType(r, s, &f.FCM);
        if (s.TFCNTRFLAG && f.advancedPictureType != kVC1PictureSkipped)
            f.TFCNTR = int32_t(r.ReadBits(8));
        if (s.PULLDOWN) {
            // The same two bits have two meanings: a repeat count for progressive or PSF streams,
            // otherwise the separate TFF and RFF flags.
            if (!s.INTERLACE || s.PSF) {
                f.RPTFRM = int32_t(r.ReadBits(2));
            } else {
                f.TFF = int32_t(r.ReadBit());
                f.RFF = int32_t(r.ReadBit());
            }
        }
        return true;
    }
    if (s.form == 1) {
        if (s.simple.FINTERPFLAG)
            f.INTERPFRM = int32_t(r.ReadBit());
        f.FRMCNT = int32_t(r.ReadBits(2));
        if (s.simple.RANGERED)
            f.RANGEREDFRM = int32_t(r.ReadBit());
        f.simplePictureType = ReadSimplePictureType(r, s);
        return true;
    }
    return false;
}

bool ParseVC1SequenceHeader(const BitStream& reader, VC1StreamInfo& info)
{
    return ParseCopy(reader, kHeaderWindow, [&](BitStream& r) { return ReadVC1SequenceHeader(r, info); });
}

bool ParseVC1EntryPointHeader(const BitStream& reader, VC1StreamInfo& info)
{
    return ParseCopy(reader, kHeaderWindow, [&](BitStream& r) { return ReadVC1EntryPointHeader(r, info); });
}

bool ParseVC1FrameHeader(const BitStream& reader, VC1StreamInfo& info)
{
    return ParseCopy(reader, kFrameWindow, [&](BitStream& r) { return ReadVC1FrameHeader(r, info); });
}

bool UpdateVC1FrameTiming(VC1StreamInfo& s)
{
    if ((s.found & (kVC1FoundSequenceHeader | kVC1FoundFrame)) != (kVC1FoundSequenceHeader | kVC1FoundFrame))
        return false;
    const int32_t t = s.form == 2 ? s.frame.advancedPictureType : s.form == 1 ? s.frame.simplePictureType : 0;
    const int32_t n = s.frameCount;
    const bool b = t == kVC1PictureB || t == kVC1PictureBI;
    // Frames arrive in decoding order. A B picture is shown one place before its count, and other
    // pictures wait for the longest B run seen so far. In I P B B P the last P has n = 4 and a run
    // of 2, giving place 6, and a B right after it has n = 5 and gives place 4.
    int32_t delay = 0;
    if (n != 0)
        delay = b ? -1 : s.longestBRun + ((n == 1 && t == kVC1PictureSkipped) ? 1 : 0);
    s.presentationTime = double(n + delay) * s.frameDuration;
    if (t == kVC1PictureI) {
        s.keyFrameTime = s.presentationTime;
        if (n > 0 && s.form == 2 && !s.entryPoint.CLOSED_ENTRY)
            s.keyFrameTime -= s.longestBRun * s.frameDuration;
        s.bRun = 0;
    } else if (b) {
        s.bRun++;
    } else {
        s.bRun = 0;
    }
    // Updated after the time is computed, so a frame's delay depends on the runs before it and
    // does not include itself.
    s.longestBRun = std::max(s.longestBRun, s.bRun);
    s.frameCount++;
    return true;
}

int32_t ParseVC1StreamInfo(const uint8_t* buffer, int32_t length, VC1StreamInfo& s)
{
    BitStream r(buffer, length);
    while (r.FindStartCode(length - 4)) {
        const uint32_t code = r.ReadUInt32();
        const int32_t remainder = length - r.GetBytePosition();
        if (remainder <= 0)
            break;
        if (code == 0x0000010F) {
            // Too few bytes behind the code end the walk, not just this unit, and found keeps the
            // bits set so far. The entry point below does the same with its own minimum.
            if (remainder < 32)
                break;
            if (ParseVC1SequenceHeader(r, s))
                s.found |= kVC1FoundSequenceHeader;
        } else if (code == 0x0000010E) {
            if (remainder < 40)
                break;
            if (ParseVC1EntryPointHeader(r, s))
                s.found |= kVC1FoundEntryPoint;
        } else if (code == 0x0000010D && (s.found & kVC1FoundSequenceHeader)) {
            if (ParseVC1FrameHeader(r, s)) {
                s.found |= kVC1FoundFrame;
                (void)UpdateVC1FrameTiming(s);   // cannot fail once both flags are set
            }
        }
    }
    if (s.pixelAspect == 0)
        s.pixelAspect = 1.0;
    return (s.found & kVC1FoundSequenceHeader) ? 0 : -208;
}

int32_t GetVC1FrameOffsetFromKeyFrame(const VC1StreamInfo& s)
{
    // The negated comparison also refuses a NaN duration, besides the zero that would divide
    // below. The result can be negative, for a B picture shown before its closed key frame.
    if ((s.found & (kVC1FoundSequenceHeader | kVC1FoundFrame)) != (kVC1FoundSequenceHeader | kVC1FoundFrame) ||
        !(s.frameDuration > 0))
        return 0;
    return int32_t(std::round((s.presentationTime - s.keyFrameTime) / s.frameDuration));
}

int32_t GetVC1PictureType(const uint8_t* bytes, const VC1StreamInfo& s)
{
    // Works on escaped data without a copy: the type ends within the first six bits, and an escape
    // byte can be the third byte at the earliest. The caller must supply four readable bytes.
    BitStream r(bytes, 4);
    if (s.form == 2) {
        int32_t fcm = 0;
        return ReadAdvancedPictureType(r, s, &fcm);
    }
    if (s.form == 1) {
        // Skips the fields that ReadVC1FrameHeader reads before the type: INTERPFRM, the two bits
        // of FRMCNT and RANGEREDFRM. A change to that order has to be made in both places.
        if (s.simple.FINTERPFLAG)
            r.ReadBit();
        r.ReadBits(s.simple.RANGERED ? 3 : 2);
        return ReadSimplePictureType(r, s);
    }
    return -1;
}

bool IsVC1FourCC(uint32_t code)
{
    const uint32_t upper = UpperCaseFourCC(code);
    return upper == 0x57564331 || upper == 0x574D5641 || upper == 0x574D5633;   // WVC1, WMVA, WMV3
}

bool IsVC1PALFormat(const VC1StreamInfo& s)
{
    // 1800 and 3600 ticks are 50 and 25 frames per second. The height is consulted only while the
    // duration is unknown, so a 576-line stream at another rate is not PAL here.
    if (s.frameDuration != 0)
        return s.frameDuration == 1800 || s.frameDuration == 3600;
    return s.height == 144 || s.height == 288 || s.height == 576;
}

double GetVC1PixelAspect(const VC1StreamInfo& s) { return s.pixelAspect == 0 ? 1.0 : s.pixelAspect; }

void WriteVC1Stuffing(BitStream& w)
{
    // Writes a 1 and then zeros up to the byte boundary. After 2 bits that is 100000, and on a
    // boundary it is a whole 0x80 byte, so at least one bit is added in every case.
    const int32_t k = w.GetBitOffset();
    w.WriteBits(uint32_t(8 - k), 0x80u >> k);
}

int32_t WriteVC1SequenceHeader(BitStream& w, const VC1StreamInfo& info)
{
    const int32_t start = w.GetBytePosition();
    // The visitors take a mutable record because the same code also reads, so the writer works on
    // a copy. A record with form 0 writes nothing and returns 0.
    VC1StreamInfo s = info;
    if (s.form == 1) {
        w.WriteBits(16, uint32_t(s.simple.codedWidth));
        w.WriteBits(16, uint32_t(s.simple.codedHeight));
        VisitSimpleMainSequenceHeader(s.simple, Writer(w));
    } else if (s.form == 2) {
        VisitAdvancedSequenceHeader(s, Writer(w));
        // Needed before the size is taken, since the fields may end inside a byte. The set bit
        // also keeps the last byte from being 0, so it cannot join the zeros of a following start
        // code.
        WriteVC1Stuffing(w);
    }
    return w.GetBytePosition() - start;
}

int32_t WriteVC1EntryPointHeader(BitStream& w, const VC1StreamInfo& info)
{
    if (info.form != 2)
        return 0;
    const int32_t start = w.GetBytePosition();
    VC1StreamInfo::EntryPoint e = info.entryPoint;
    VisitEntryPointHeader(info, e, Writer(w));
    WriteVC1Stuffing(w);
    return w.GetBytePosition() - start;
}

int32_t MakeVC1CodecPrivateData(const VC1StreamInfo& info, uint8_t* output, int32_t capacity)
{
    if (!(info.found & kVC1FoundSequenceHeader) || capacity < 512)
        return 0;
    uint8_t scratch[kHeaderWindow];
    uint8_t escaped[kHeaderWindow * 3 / 2 + 2];
    int32_t total = 0;
    // Once a piece does not fit, total stays at -1 and later pieces are ignored, so the caller
    // gets 0 and not a truncated header.
    auto append = [&](const uint8_t* bytes, int32_t n) {
        if (total < 0 || n > capacity - total) {
            total = -1;   // does not fit: refuse the whole
            return;
        }
        std::memcpy(output + total, bytes, size_t(n));
        total += n;
    };
    // The start codes are appended as they are and the header bodies are escaped separately.
    // Escaping the joined bytes would put a 3 inside 00 00 01 and destroy the start code.
    const uint8_t head[] = {0x25, 0x00, 0x00, 0x01, 0x0F};
    append(head, sizeof head);
    std::memset(scratch, 0, sizeof scratch);
    BitStream sequence(scratch, 0, sizeof scratch);
    const int32_t sequenceBytes = WriteVC1SequenceHeader(sequence, info);
    append(escaped, InsertVC1EmulationPrevention(scratch, escaped, sequenceBytes));
    // Depends on the form alone, not on kVC1FoundEntryPoint: a record without a parsed entry point
    // writes the values it holds, zeros in a fresh one.
    if (info.form == 2) {
        const uint8_t entry[] = {0x00, 0x00, 0x01, 0x0E};
        append(entry, sizeof entry);
        std::memset(scratch, 0, sizeof scratch);
        BitStream entryPoint(scratch, 0, sizeof scratch);
        const int32_t entryBytes = WriteVC1EntryPointHeader(entryPoint, info);
        append(escaped, InsertVC1EmulationPrevention(scratch, escaped, entryBytes));
    }
    return total < 0 ? 0 : total;
}
