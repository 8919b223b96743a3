/*
 * Finds the first usable MPEG-4 Visual layer header in a payload buffer and turns it into a video
 * record. The scan walks byte by byte, remembering colour data from any visual object header it
 * passes, because that header comes before the layer it describes. When a layer header parses and
 * has a believable size, its fields, a frame rate derived from its clock and the remembered colour
 * data fill the record. Until then the record stays zeroed.
 */
#include "QSXCodecProbes.h"

#include "foundation/BitStream.h"
#include "parsers/mpeg4/MPEG4VideoStreamInfo.h"

#include <ByteOrder.h>
#include <MacTypes.h>

#include <cstring>

namespace {

// res / increment, with the NTSC rate that a 60 Hz clock stepping by 2 stands for; no rate for a zero step.
double RateFromIncrement(int32_t resolution, int32_t increment)
{
    // Taken literally, 60 / 2 would give exactly 30.
    if (resolution == 60 && increment == 2)
        return 30000.0 / 1001;
    if (increment == 0)
        return 0;
    return double(resolution) / increment;
}

double FrameRate(const MPEG4VOLHeader& vol, double pixelAspect)
{
    const int32_t resolution = vol.vop_time_increment_resolution;
    // A fixed rate is exact: resolution 30000 with increment 1001 gives 29.97.
    if (vol.fixed_vop_rate)
        return RateFromIncrement(resolution, vol.fixed_vop_time_increment);
    // Without a fixed rate, guess from the pixel shape: PAL-like pixels (or a 25 Hz clock) mean 25 Hz.
    if (pixelAspect < 1.0 || (pixelAspect == 1.0 && resolution == 25))
        return RateFromIncrement(resolution, resolution / 25);
    // 30000 gives 29.97 and 60000 gives 59.94. Other clocks take the integer step below, so 30
    // gives 30, and 60 gives step 2 and thus 29.97.
    if (resolution % 30000 == 0)
        return resolution / 1001.0;
    return RateFromIncrement(resolution, resolution / 30);
}

}  // namespace

int32_t QSXProbeMPEG4Video(const uint8_t* buffer, int32_t length, QSXVideoInfo* info)
{
    std::memset(info, 0, sizeof *info);
    MPEG4VisualObjectHeader visualObject;
    std::memset(&visualObject, 0, sizeof visualObject);
    MPEG4VOLHeader vol;
    // Keeps 36 bytes available from i, which covers both start codes; a shorter buffer is never
    // entered.
    for (int32_t i = 0; i <= length - 36; i++) {
        const uint32_t code = LoadBE32(buffer + i);
        if (code == 0x000001B5) {
            BitStream reader(buffer, length);
            reader.SetBytePosition(i + 4);
            (void)ParseMPEG4VisualObjectHeader(reader, &visualObject);   // always succeeds
            continue;
        }
        // Accepts only video object 0 with layer 0 directly behind it.
        if (code != 0x00000100 || LoadBE32(buffer + i + 4) != 0x00000120)
            continue;
        BitStream reader(buffer, length);
        reader.SetBytePosition(i + 8);
        if (!ParseMPEG4VOLHeader(reader, &vol) || vol.video_object_layer_width <= 15 ||
            vol.video_object_layer_height <= 15)
            continue;
        const double pixelAspect = GetMPEG4VOLPixelAspect(&vol);
        info->fourcc = FourCC("mp4v");
        info->width = vol.video_object_layer_width;
        // 1080 is not a multiple of 16, so such video may be coded as 1088 lines.
        info->height = vol.video_object_layer_height == 1088 ? 1080 : vol.video_object_layer_height;
        info->pixelAspect = pixelAspect;
        info->frameRate = FrameRate(vol, pixelAspect);
        info->hasSequenceExtension = 1;
        info->progressiveSequence = vol.interlaced ? 0 : 1;
        info->chromaFormat = 1;
        // Range and colour fields count only if the visual object header announced them.
        info->fullRange = visualObject.video_signal_type && visualObject.video_range;
        info->hasColourDescription = visualObject.video_signal_type && visualObject.colour_description;
        // 1 means BT.709 in all three code tables.
        info->colourPrimaries = info->transferCharacteristics = info->matrixCoefficients = 1;
        if (info->hasColourDescription) {
            info->colourPrimaries = uint8_t(visualObject.colour_primaries);
            info->transferCharacteristics = uint8_t(visualObject.transfer_characteristics);
            info->matrixCoefficients = uint8_t(visualObject.matrix_coefficients);
        }
        return i;
    }
    return -1;
}
