/*
 * Finds MPEG-1/2 sequence headers and H.264 parameter sets in a raw buffer and turns the first
 * plausible one into a video record. Both probes clear the record, step through the buffer byte by
 * byte, and store nothing until a candidate has passed its checks, so a result of -1 comes with an
 * all-zero record. The MPEG probe first stores values from the sequence header and then lets the
 * extensions behind it overwrite them, so that order matters.
 */
#include "QSXCodecProbes.h"

#include "QSXProbeSupport.h"
#include "foundation/BitStream.h"
#include "parsers/h264/AVCStreamInfo.h"

#include <ByteOrder.h>
#include <MacTypes.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Indexed by the 4-bit rate code. Entry 0 is a filler: the probe refuses codes outside 1 to 8
// before it looks here.
constexpr double kMPEGFrameRates[9] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
// MPEG-1 pel aspect ratios by aspect_ratio_information 1 to 14.
constexpr double kMPEG1PelAspect[15] = {0,      1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                                        0.9157, 0.9815, 1.0255, 1.0695, 1.095,  1.1575, 1.2015};

bool IsStartCodePrefix(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Refines the pixel aspect, height over width, from the display size. A 720x576 header with factor
// 0.75 gives 720 * 0.75 / 576 = 0.9375; a display width of 704 changes that to 0.9167. The aspect
// stays as it was when factor is 0, or when the display size is below 16 or exceeds the coded one.
void ReadSequenceDisplayExtension(const uint8_t* buffer, int32_t length, int32_t at, double factor,
                                  int32_t codedWidth, int32_t codedHeight, QSXVideoInfo* info)
{
    BitStream r(buffer, length);
    r.SetBytePosition(at);
    r.SkipBits(4);   // extension_start_code_identifier
    r.SkipBits(3);   // video_format
    const uint32_t colourDescription = r.ReadBits(1);
    info->hasColourDescription = uint8_t(colourDescription);
    // The three colour bytes are in the stream only when the flag is set; otherwise the display
    // width follows at once and the defaults of the caller stay.
    if (colourDescription) {
        info->colourPrimaries = uint8_t(r.ReadBits(8));
        info->transferCharacteristics = uint8_t(r.ReadBits(8));
        info->matrixCoefficients = uint8_t(r.ReadBits(8));
    }
    const int32_t displayWidth = int32_t(r.ReadBits(14));
    r.SkipBits(1);   // marker
    const int32_t displayHeight = int32_t(r.ReadBits(14));
    if (displayWidth > 15 && displayHeight > 15 && factor > 0 && displayWidth <= codedWidth &&
        displayHeight <= codedHeight)
        info->pixelAspect = displayWidth * factor / displayHeight;
}

// The position must be that of the identifier nibble, just past the start code. The skips have to
// add up: 22 bits lie before the picture structure.
void ReadPictureCodingExtension(const uint8_t* buffer, int32_t length, int32_t at, QSXVideoInfo* info)
{
    BitStream r(buffer, length);
    r.SetBytePosition(at);
    r.SkipBits(4);    // extension_start_code_identifier
    r.SkipBits(16);   // f_code[2][2]
    r.SkipBits(2);    // intra_dc_precision
    info->hasPictureCodingExtension = 1;
    info->pictureStructure = uint8_t(r.ReadBits(2));
    info->topFieldFirst = uint8_t(r.ReadBits(1));
    r.SkipBits(5);   // frame_pred_frame_dct, concealment_motion_vectors, q_scale_type, intra_vlc_format, alternate_scan
    info->repeatFirstField = uint8_t(r.ReadBits(1));
    r.SkipBits(1);   // chroma_420_type
    info->progressiveFrame = uint8_t(r.ReadBits(1));
}

}  // namespace

double QSXFrameRateFromDuration(double duration90k)
{
    // NaN fails every comparison, so the test against 0 alone would let it through. A result of 0
    // means no known rate; a duration of 3003 gives 29.97.
    if (!std::isfinite(duration90k) || duration90k <= 0)
        return 0;
    return 90000.0 / duration90k;
}

int32_t QSXProbeMPEGVideo(const uint8_t* buffer, int32_t length, QSXVideoInfo* info)
{
    std::memset(info, 0, sizeof *info);
    if (length <= 11)
        return -1;
    for (int32_t i = 0; i <= length - 12; i++) {
        if (LoadBE32(buffer + i) != 0x000001B3)
            continue;
        // Width and height take 12 bits each, aspect and rate 4 each: 0x2D024023 is 720 by 576,
        // aspect 2, rate code 3, which is 25 frames a second.
        const uint32_t sizes = LoadBE32(buffer + i + 4);
        const int32_t width = int32_t(sizes >> 20);
        const int32_t codedHeight = int32_t((sizes >> 8) & 0xFFF);
        const uint32_t aspect = (sizes >> 4) & 15;
        const uint32_t rateCode = sizes & 15;
        // A start code can turn up by chance, so implausible fields move the scan on instead of
        // ending it.
        if (width <= 15 || codedHeight <= 15 || aspect == 0 || aspect == 15 || rateCode < 1 || rateCode > 8)
            continue;
        // A height of 1088 is 1080 rounded up to whole macroblocks. With 1080, a 1920 wide picture
        // of aspect 3 gets 1920 * 0.5625 / 1080 = 1.0; with 1088 it would get 0.993.
        const int32_t height = codedHeight == 1088 ? 1080 : codedHeight;
        double factor = 0;   // display aspect, height over width, of the whole picture
        // Codes 2 to 4 are display aspects and set factor for the display extension. Codes 8 and
        // 12 are computed as 4:3 but leave factor at 0, so a display extension can't change them.
        switch (aspect) {
        case 1: info->pixelAspect = 1.0; break;
        case 2: factor = 0.75; info->pixelAspect = width * 0.75 / height; break;
        case 3: factor = 0.5625; info->pixelAspect = width * 0.5625 / height; break;
        case 4: factor = 1 / 2.21; info->pixelAspect = width / 2.21 / height; break;
        case 8:
        case 12: info->pixelAspect = width * 0.75 / height; break;
        default: info->pixelAspect = kMPEG1PelAspect[aspect]; break;
        }
        info->fourcc = FourCC("mpv ");
        info->width = width;
        info->height = height;
        info->frameRate = kMPEGFrameRates[rateCode];
        // The upper 18 bits count units of 400 bit/s: 37500 means 15 Mbit/s. The largest value,
        // 262143 * 400, still fits in 32 bits.
        info->bitRate = int32_t(LoadBE32(buffer + i + 8) >> 14) * 400;
        // These defaults describe a stream without extensions: progressive 4:2:0 frame pictures.
        info->progressiveSequence = 1;
        info->chromaFormat = 1;
        info->colourPrimaries = info->transferCharacteristics = info->matrixCoefficients = 1;
        info->pictureStructure = 3;
        info->topFieldFirst = 1;
        info->progressiveFrame = 1;

        int32_t sequenceExtensionAt = -1;
        // The display extension takes at most 61 bits from j + 4, which the 16 bytes kept by this
        // limit cover. A picture start code ends the search, as the sequence's extensions stand
        // before it.
        for (int32_t j = i + 4; j <= length - 16; j++) {
            if (!IsStartCodePrefix(buffer + j))
                continue;
            const uint8_t code = buffer[j + 3];
            if (code == 0x00)
                break;
            if (code != 0xB5)
                continue;
            const uint8_t identifier = buffer[j + 4] >> 4;
            if (identifier == 1) {
                BitStream r(buffer, length);
                r.SetBytePosition(j + 4);
                r.SkipBits(4);   // extension_start_code_identifier
                r.SkipBits(8);   // profile_and_level_indication
                info->hasSequenceExtension = 1;
                info->progressiveSequence = uint8_t(r.ReadBits(1));
                info->chromaFormat = uint8_t(r.ReadBits(2));
                sequenceExtensionAt = j;
            } else if (identifier == 2) {
                ReadSequenceDisplayExtension(buffer, length, j + 4, factor, width, codedHeight, info);
            }
        }
        // The picture coding extension lies behind the picture start code that stopped the first
        // loop, hence a second walk. It is looked for only after a sequence extension, and the
        // first slice (codes 0x01 to 0xAF) ends it.
        if (sequenceExtensionAt >= 0) {
            for (int32_t j = sequenceExtensionAt + 4; j <= length - 5; j++) {
                if (!IsStartCodePrefix(buffer + j))
                    continue;
                const uint8_t code = buffer[j + 3];
                if (code >= 0x01 && code <= 0xAF)
                    break;
                if (code == 0xB5 && (buffer[j + 4] >> 4) == 8) {
                    ReadPictureCodingExtension(buffer, length, j + 4, info);
                    break;
                }
            }
        }
        return i;
    }
    return -1;
}

int32_t QSXProbeH264(const uint8_t* buffer, int32_t length, QSXVideoInfo* info)
{
    std::memset(info, 0, sizeof *info);
    std::unique_ptr<AVCStreamInfo> avc;   // tens of kilobytes: only once a candidate shows
    for (int32_t i = 0; i <= length - 36; i++) {
        // The mask drops the two nal_ref_idc bits and keeps the forbidden bit and the type: 0x67
        // and 0x27 both match, 0xE7 does not.
        if (!IsStartCodePrefix(buffer + i) || (buffer[i + 3] & 0x9F) != 0x07)
            continue;
        if (!avc)
            avc = std::make_unique<AVCStreamInfo>();
        // The parser leaves derived values of an earlier candidate in place.
        std::memset(avc.get(), 0, sizeof *avc);
        BitStream reader(buffer, length);
        reader.SetBytePosition(i + 4);
        if (!ParseAVCSequenceParameterSet(reader, avc.get()) || avc->width <= 15 || avc->height <= 15)
            continue;
        const AVCSequenceParameterSet& sps = avc->sps;
        info->fourcc = FourCC("h264");
        info->width = avc->width;
        info->height = avc->height;
        info->pixelAspect = avc->pixelAspect;
        info->frameRate = QSXFrameRateFromDuration(avc->frameDuration);
        info->hasSequenceExtension = 1;
        info->progressiveSequence = uint8_t(sps.frame_mbs_only_flag);
        info->chromaFormat = uint8_t(sps.chroma_format_idc);
        info->colourPrimaries = info->transferCharacteristics = info->matrixCoefficients = 1;
        if (sps.vui_parameters_present_flag) {
            const AVCVUIParameters& vui = sps.vui;
            // The VUI flags nest: a value counts only if the flag announcing its group is set too.
            info->overscanInappropriate = vui.overscan_info_present_flag && !vui.overscan_appropriate_flag;
            info->fullRange = vui.video_signal_type_present_flag && vui.video_full_range_flag;
            info->hasColourDescription = vui.video_signal_type_present_flag && vui.colour_description_present_flag;
            if (info->hasColourDescription) {
                info->colourPrimaries = uint8_t(vui.colour_primaries);
                info->transferCharacteristics = uint8_t(vui.transfer_characteristics);
                info->matrixCoefficients = uint8_t(vui.matrix_coefficients);
            }
        }
        // A zero before the prefix makes it a four-byte start code, so the offset moves back to
        // include it: 00 00 00 01 at offset 10 matches at 11 and returns 10.
        return i > 0 && buffer[i - 1] == 0 ? i - 1 : i;
    }
    return -1;
}
