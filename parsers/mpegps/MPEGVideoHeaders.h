#pragma once
// MPEG-1/2 video headers: the sequence header, its extensions, GOP and picture headers, read from just after
// their start codes into MPEGVideoInfo; each reader sets only its own fields.

#include "foundation/BitStream.h"

#include <cstdint>

struct MPEGVideoInfo {
    int32_t bitRate = 0;          // bits per second
    int32_t frameDuration = 0;    // 90 kHz ticks
    int32_t framePeriod = 0;      // 27 MHz ticks
    int32_t width = 0;
    int32_t height = 0;
    int32_t aspectRatioCode = 0;
    int32_t frameRateCode = 0;
    int32_t vbvBufferSize = 0;
    int32_t constrainedParameters = 0;
    int32_t gopHours = 0;
    int32_t gopMinutes = 0;
    int32_t gopSeconds = 0;
    int32_t gopPictures = 0;
    int32_t dropFrame = 0;
    int64_t privateTimestamp = 0;
    int32_t closedGOP = 0;
    int32_t brokenLink = 0;
    int32_t temporalReference = 0;
    int32_t pictureCodingType = 0;
    int32_t privateFlag = 0;
    int32_t pictureStructure = 0;
    int32_t topFieldFirst = 0;
    int32_t repeatFirstField = 0;
    int32_t progressiveSequence = 0;
    int32_t displayWidth = 0;
    int32_t displayHeight = 0;
    int32_t progressiveFrame = 0;
};

/// True when 00 00 01 B3 occurs in the buffer.
bool HasVideoSequenceHeader(const uint8_t* buffer, int32_t length);
/// Fills the sequence fields only when sizes are above 15, the aspect code 1 to 14 and the rate code 1 to 8.
void ReadVideoSequenceHeader(BitStream& stream, MPEGVideoInfo* info);
/// Sequence (1), sequence display (2) and picture coding (8) extensions; other ids read nothing more.
void ReadVideoExtension(BitStream& stream, MPEGVideoInfo* info);
void ReadGOPHeader(BitStream& stream, MPEGVideoInfo* info);
/// Returns the 3 bits that follow the picture coding type.
uint32_t ReadPictureHeader(BitStream& stream, MPEGVideoInfo* info);
/// Tagged private fields (tag, length counting both bytes): 1 the private flag, 2 a private time stamp.
void ReadMPEGPrivateFields(BitStream& stream, MPEGVideoInfo* info);
