#pragma once
// VC-1 stream headers: start codes, emulation prevention, the sequence header of both forms
// (simple/main and advanced), the advanced entry-point header and the leading fields of frame headers,
// gathered into one record with the derived picture size, pixel aspect, frame duration and bit rate; the
// presentation-time estimate; and the writers of sequence and entry-point headers as codec private data.
// The caller zero-fills the record before its first use.

#include "foundation/BitStream.h"

#include <cstdint>

// VC1StreamInfo::found bits.
enum : uint32_t {
    kVC1FoundSequenceHeader = 1,
    kVC1FoundEntryPoint = 2,
    kVC1FoundFrame = 4,   // after a sequence header
};

// Picture types.
enum : int32_t { kVC1PictureI = 0, kVC1PictureP = 1, kVC1PictureB = 2, kVC1PictureBI = 3, kVC1PictureSkipped = 4 };

struct VC1HRDBucket {
    int32_t HRD_RATE;
    int32_t HRD_BUFFER;
};

struct VC1StreamInfo {
    uint32_t found;
    int32_t form;   // 0 none, 1 simple/main, 2 advanced
    // Advanced-profile sequence header.
    int32_t PROFILE;
    int32_t LEVEL;
    int32_t COLORDIFF_FORMAT;
    int32_t FRMRTQ_POSTPROC;
    int32_t BITRTQ_POSTPROC;
    int32_t POSTPROCFLAG;
    int32_t MAX_CODED_WIDTH;
    int32_t MAX_CODED_HEIGHT;
    int32_t PULLDOWN;
    int32_t INTERLACE;
    int32_t TFCNTRFLAG;
    int32_t FINTERPFLAG;
    int32_t RESERVED;
    int32_t PSF;
    int32_t DISPLAY_EXT;
    int32_t DISP_HORIZ_SIZE;
    int32_t DISP_VERT_SIZE;
    int32_t ASPECT_RATIO_FLAG;
    int32_t ASPECT_RATIO;
    int32_t ASPECT_HORIZ_SIZE;
    int32_t ASPECT_VERT_SIZE;
    int32_t FRAMERATE_FLAG;
    int32_t FRAMERATEIND;
    int32_t FRAMERATENR;
    int32_t FRAMERATEDR;
    int32_t FRAMERATEEXP;
    int32_t COLOR_FORMAT_FLAG;
    int32_t COLOR_PRIM;
    int32_t TRANSFER_CHAR;
    int32_t MATRIX_COEF;
    int32_t HRD_PARAM_FLAG;
    int32_t HRD_NUM_LEAKY_BUCKETS;
    int32_t BIT_RATE_EXPONENT;
    int32_t BUFFER_SIZE_EXPONENT;
    VC1HRDBucket hrd[32];
    // Simple/main-profile sequence header.
    struct SimpleMain {
        int32_t codedWidth;
        int32_t codedHeight;
        int32_t PROFILE;
        int32_t RES_SM;
        int32_t FRMRTQ_POSTPROC;
        int32_t BITRTQ_POSTPROC;
        int32_t LOOPFILTER;
        int32_t RES_X8;
        int32_t MULTIRES;
        int32_t RES_FASTTX;
        int32_t FASTUVMC;
        int32_t EXTENDED_MV;
        int32_t DQUANT;
        int32_t VSTRANSFORM;
        int32_t RES_TRANSTAB;
        int32_t OVERLAP;
        int32_t SYNCMARKER;
        int32_t RANGERED;
        int32_t MAXBFRAMES;
        int32_t QUANTIZER;
        int32_t FINTERPFLAG;
        int32_t RES_RTM_FLAG;
    } simple;
    // Entry-point header.
    struct EntryPoint {
        int32_t BROKEN_LINK;
        int32_t CLOSED_ENTRY;
        int32_t PANSCAN_FLAG;
        int32_t REFDIST_FLAG;
        int32_t LOOPFILTER;
        int32_t FASTUVMC;
        int32_t EXTENDED_MV;
        int32_t DQUANT;
        int32_t VSTRANSFORM;
        int32_t OVERLAP;
        int32_t QUANTIZER;
        int32_t HRD_FULLNESS[32];
        int32_t CODED_SIZE_FLAG;
        int32_t CODED_WIDTH;
        int32_t CODED_HEIGHT;
        int32_t EXTENDED_DMV;
        int32_t RANGE_MAPY_FLAG;
        int32_t RANGE_MAPY;
        int32_t RANGE_MAPUV_FLAG;
        int32_t RANGE_MAPUV;
    } entryPoint;
    // Frame header, the last one parsed.
    struct Frame {
        int32_t FCM;   // 0 progressive, 1 frame interlace, 2 field interlace
        int32_t advancedPictureType;
        int32_t TFCNTR;
        int32_t RPTFRM;
        int32_t TFF;
        int32_t RFF;
        int32_t INTERPFRM;
        int32_t FRMCNT;
        int32_t RANGEREDFRM;
        int32_t simplePictureType;
    } frame;
    // Derived values.
    int32_t width;
    int32_t height;
    double pixelAspect;   // vertical over horizontal size of a pixel; 0 while unknown
    double frameDuration;   // 90 kHz ticks; 0 while unknown
    int32_t bitRate;   // bits per second
    // Timing state.
    double presentationTime;   // of the last frame, 90 kHz ticks
    int32_t frameCount;
    double keyFrameTime;   // 90 kHz ticks
    int32_t bRun;   // current run of B and BI pictures
    int32_t longestBRun;
};

int32_t RemoveVC1EmulationPrevention(const uint8_t* source, uint8_t* destination, int32_t length);
int32_t InsertVC1EmulationPrevention(const uint8_t* source, uint8_t* destination, int32_t length);

// The Read… forms take an unescaped reader at the first bit after the start code; the Parse… forms take
// the reader after the start code, unescape a copy of what follows and leave the reader where it was.
bool ReadVC1SequenceHeader(BitStream& reader, VC1StreamInfo& info);
bool ParseVC1SequenceHeader(const BitStream& reader, VC1StreamInfo& info);
bool ReadVC1EntryPointHeader(BitStream& reader, VC1StreamInfo& info);
bool ParseVC1EntryPointHeader(const BitStream& reader, VC1StreamInfo& info);
bool ReadVC1FrameHeader(BitStream& reader, VC1StreamInfo& info);
bool ParseVC1FrameHeader(const BitStream& reader, VC1StreamInfo& info);
// Counts a frame into the presentation-time estimate; false unless a sequence and a frame header were read.
bool UpdateVC1FrameTiming(VC1StreamInfo& info);
// Walks the start codes of a buffer: 0 when a sequence header was found, else -208.
[[nodiscard]] int32_t ParseVC1StreamInfo(const uint8_t* buffer, int32_t length, VC1StreamInfo& info);
// Whole frames between the last frame and the last key frame.
int32_t GetVC1FrameOffsetFromKeyFrame(const VC1StreamInfo& info);
// The picture type from the first four bytes of a frame's data, or -1 without a sequence header.
int32_t GetVC1PictureType(const uint8_t* bytes, const VC1StreamInfo& info);
bool IsVC1FourCC(uint32_t fourCC);
bool IsVC1PALFormat(const VC1StreamInfo& info);
double GetVC1PixelAspect(const VC1StreamInfo& info);
// Writers of the record's headers, in reading order; they return the bytes written.
int32_t WriteVC1SequenceHeader(BitStream& writer, const VC1StreamInfo& info);
int32_t WriteVC1EntryPointHeader(BitStream& writer, const VC1StreamInfo& info);
void WriteVC1Stuffing(BitStream& writer);
// Codec private data: 0x25, the escaped sequence header behind its start code and, for the advanced form,
// the escaped entry-point header behind its own. Bytes written; 0 without a sequence header or when the
// capacity is below 512.
int32_t MakeVC1CodecPrivateData(const VC1StreamInfo& info, uint8_t* output, int32_t capacity);
