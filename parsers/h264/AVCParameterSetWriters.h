#pragma once
// H.264 syntax written back from an AVCStreamInfo: parameter sets, SPS extension, VUI and HRD parameters,
// scaling lists and three SEI payloads; the decoder configuration record ("avcC") and the Annex B
// parameter sets; the QuickTime image description of an H.264 stream. Writers put the syntax of the
// matching reader, element for element, and need a cleared buffer (or one whose bits they all write).

#include "AVCStreamInfo.h"

#include "foundation/BitStream.h"

#include <MacTypes.h>
#include <QuickTime/QTTypes.h>

#include <cstdint>

// Whole structures end with the trailing bits and return the bytes written from the writer's position.
int32_t WriteAVCSequenceParameterSet(BitStream& writer, const AVCStreamInfo* info);
// An index above 7 or an empty slot writes slot 0.
int32_t WriteAVCPictureParameterSet(BitStream& writer, const AVCStreamInfo* info, int32_t slot);
int32_t WriteAVCSequenceParameterSetExtension(BitStream& writer, const AVCStreamInfo* info);
// The SEI payloads alone (no type or size bytes); the first two need an SPS in the record.
int32_t WriteAVCBufferingPeriodSEI(BitStream& writer, const AVCStreamInfo* info);
int32_t WriteAVCPictureTimingSEI(BitStream& writer, const AVCStreamInfo* info);
int32_t WriteAVCRecoveryPointSEI(BitStream& writer, const AVCStreamInfo* info);
void WriteAVCVUIParameters(BitStream& writer, const AVCVUIParameters* vui);
void WriteAVCHRDParameters(BitStream& writer, const AVCHRDParameters* hrd);
// Writes a list kept in raster order in coded (zig-zag) order; size is 16 or 64.
void WriteAVCScalingList(BitStream& writer, const int32_t* list, int32_t size);
// A 1 bit and zero bits to the byte boundary (a whole 0x80 byte when aligned).
void WriteAVCTrailingBits(BitStream& writer);

// The "avcC" record: its length, 0 without an SPS and a PPS, with a capacity below 512 or when it does
// not fit.
int32_t MakeAVCConfigRecord(const AVCStreamInfo* info, uint8_t* output, int32_t capacity);
// SPS, SPS extension and PPS NAL units behind 4-byte start codes; 0 under the same conditions.
int32_t MakeAVCAnnexBParameterSets(const AVCStreamInfo* info, uint8_t* output, int32_t capacity);
// An image description with "avcC" (or for "Jvt2" "nalu", "spsn", "ppsn"), optional "uuid", "pasp",
// "colr", "gama" and "fiel" atoms; null without an SPS and a PPS. name is length-prefixed or null.
ImageDescriptionHandle MakeAVCImageDescription(const AVCStreamInfo* info, OSType codecType, OSType vendor,
                                               ConstStringPtr name, bool addUUID);
