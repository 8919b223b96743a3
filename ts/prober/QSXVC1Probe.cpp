/*
 * Scans a buffer for the 0x0000010F start code and fills the video record from the first candidate
 * that parses and measures at least 16 by 16. The result is the offset of that start code, or -1
 * with the record still all zero, since nothing is stored before a candidate is accepted.
 */
#include "QSXCodecProbes.h"

#include "QSXProbeSupport.h"
#include "foundation/BitStream.h"
#include "parsers/vc1/VC1StreamInfo.h"

#include <ByteOrder.h>
#include <MacTypes.h>

#include <cstring>

int32_t QSXProbeVC1(const uint8_t* buffer, int32_t length, QSXVideoInfo* info)
{
    std::memset(info, 0, sizeof *info);
    VC1StreamInfo vc1;
    for (int32_t i = 0; i <= length - 36; i++) {
        if (LoadBE32(buffer + i) != 0x0000010F)
            continue;
        // The parser keeps derived values it finds set: each candidate starts from a clear record.
        std::memset(&vc1, 0, sizeof vc1);
        BitStream reader(buffer, length);
        reader.SetBytePosition(i + 4);
        if (!ParseVC1SequenceHeader(reader, vc1) || vc1.width <= 15 || vc1.height <= 15)
            continue;
        // INTERLACE, COLORDIFF_FORMAT and COLOR_FORMAT_FLAG count for form 2 alone; another form
        // reports progressive, chroma format 1 and no colour description.
        const bool advanced = vc1.form == 2;
        info->fourcc = FourCC("WVC1");
        info->width = vc1.width;
        info->height = vc1.height;
        info->pixelAspect = vc1.pixelAspect;
        info->frameRate = QSXFrameRateFromDuration(vc1.frameDuration);
        info->bitRate = vc1.bitRate;
        info->hasSequenceExtension = 1;
        info->progressiveSequence = advanced ? (vc1.INTERLACE ? 0 : 1) : 1;
        info->chromaFormat = advanced ? uint8_t(vc1.COLORDIFF_FORMAT) : 1;
        info->hasColourDescription = advanced && vc1.COLOR_FORMAT_FLAG;
        // Code 1 stands in all three fields unless the header brings its own.
        info->colourPrimaries = info->transferCharacteristics = info->matrixCoefficients = 1;
        if (info->hasColourDescription) {
            info->colourPrimaries = uint8_t(vc1.COLOR_PRIM);
            info->transferCharacteristics = uint8_t(vc1.TRANSFER_CHAR);
            info->matrixCoefficients = uint8_t(vc1.MATRIX_COEF);
        }
        return i;
    }
    return -1;
}
