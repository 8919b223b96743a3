/*
 * Decodes E-AC-3 and AC-3 frames to interleaved PCM through the DCV kit, and converts E-AC-3
 * frames to AC-3. Both paths parse the header first and then use RunKit to feed, process and
 * release the frame. For PCM the kit fills a six-channel buffer, Downmix reduces it to the
 * configured channels, and ConvertAC3Pcm writes the caller's format. For conversion the kit writes
 * into the caller's buffer, and silent frames stand in for frames it fails on. Calls on one
 * decoder share its buffers and must not overlap.
 */
#include "EAC3Decoder.h"

#include "AC3BlockDecoder.h"
#include "AC3DecoderState.h"
#include "AC3FrameInfo.h"
#include "AC3Tables.h"
#include "components/datahandlers/SampleSwapping.h"

#include <DCV/DCV.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace ac3tables;

// Owns its buffers and kit objects through raw pointers and has no destructor, so release it with
// DestroyEAC3Decoder; a plain delete would leak them.
class EAC3Decoder {
public:
    uint16_t* frameWords = nullptr;  // 69632 bytes
    double* pcm = nullptr;           // 102400 bytes, six channels interleaved (stride 6)
    double* mixed = nullptr;         // the output channels, interleaved
    struct Control {
        int16_t outputMode = 2, lfe = 0;
        double cutScale = 1, boostScale = 1, pcmScale = 1;
        void* frameInput = nullptr;
        void* instanceMemory = nullptr;
        DCVInstance* instance = nullptr;
        DCVFrameDescriptor input{};
        DCVBitstreamDescriptor converted{};
        DCVChannelDescriptor channels[6]{};
        void* outputs[kDCVOutputSlots]{};
        int16_t completeField = 0;
    } control;
    int32_t convertedSamples = 0;
    // Scratch block-decoder context for the downmix rules.
    AC3BlockDecoder mixer{};
};

namespace {

int16_t SetParam16(DCVInstance* in, int16_t number, int16_t value) { return DCVSetParam(in, number, &value); }
int16_t SetParamD(DCVInstance* in, int16_t number, double value) { return DCVSetParam(in, number, &value); }

// The kit always decodes every channel into its own slot of the six-wide buffer.
int16_t RouteEAC3Channels(EAC3Decoder* d) {
    // Channel i starts at pcm + i and steps by 6, so sample 10 of channel 2 lands in pcm[62],
    // where Downmix looks for it.
    for (int i = 0; i < 6; ++i) {
        d->control.channels[i] = {d->pcm + i, 1536, 0, 6};
        d->control.outputs[i] = &d->control.channels[i];
    }
    d->control.outputs[6] = d->control.outputs[7] = nullptr;
    d->control.outputs[kDCVOutputConverted] = nullptr;
    const int16_t r1 = SetParam16(d->control.instance, kDCVParamOutputMode, 7);
    const int16_t r2 = SetParam16(d->control.instance, kDCVParamLfe, 1);
    return int16_t(r1 | r2);
}

int Nearest(const double* table, int count, double level) {
    int best = 0;
    for (int i = 1; i < count; ++i)
        if (std::fabs(table[i] - level) < std::fabs(table[best] - level)) best = i;
    return best;
}

// Reads up to 32 bits, most significant first, from a bit position counted from the start of the
// frame. There is no bounds check, so the caller must know that the bytes exist.
uint32_t BitsAt(const uint8_t* bytes, int position, int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i, ++position) v = v << 1 | ((bytes[position >> 3] >> (7 - (position & 7))) & 1);
    return v;
}

// Dialnorm: right behind bsid in an E-AC-3 header, behind lfeon in an AC-3 one.
int Dialnorm(const uint8_t* frame) {
    if ((frame[5] >> 3) > 10) return int(BitsAt(frame, 45, 5));
    const int acmod = int(BitsAt(frame, 51, 3));
    return int(BitsAt(frame, 54 + kOptionalBsiBits[acmod] + 1, 5));
}

int32_t RunKit(EAC3Decoder* d, const uint8_t* frame, const AC3FrameInfo& info, void* converted) {
    auto& c = d->control;
    const int words = info.frameBytes / 2;
    // The kit takes 16-bit words rather than bytes. This reads frameBytes bytes, so callers check
    // first that the whole frame is present.
    SwapInt16SamplesCopy(frame, d->frameWords, info.frameBytes);
    c.input = {d->frameWords, uint16_t(words), uint16_t(words)};
    if (DCVAddFrameWords(c.frameInput, &c.input) != 0) return 1;
    int16_t incomplete = 1;
    if (DCVCompleteFrame(c.frameInput, &c.input, 0, &c.completeField, &incomplete) != 0 || incomplete) {
        (void)DCVReleaseFrame(c.frameInput);  // drop what was handed in
        return 1;
    }
    c.outputs[kDCVOutputConverted] = converted;
    const int16_t processed = DCVProcessFrame(c.instance, c.frameInput, c.outputs);
    c.outputs[kDCVOutputConverted] = nullptr;
    // Released even when processing failed, so this frame is not left behind for the next one.
    const int16_t released = DCVReleaseFrame(c.frameInput);
    return processed != 0 || released != 0 ? 1 : 0;
}

// Mixes the six decoded slots into the configured output channels with the block decoder's rules.
void Downmix(EAC3Decoder* d, const uint8_t* frame, int samples) {
    DCVStreamInfo si{};
    (void)DCVGetStreamInfo(d->control.instance, &si);  // cannot fail on an open instance
    AC3BlockDecoder& m = d->mixer;
    m.acmod = si.acmod;
    m.lfeon = si.lfeon;
    m.bsmod = 0;
    m.karaokeFlag = 0;
    m.cmixlev = int16_t(Nearest(kCenterMixLevel, 3, si.centerMixLevel));
    m.surmixlev = int16_t(Nearest(kSurroundMixLevel, 3, si.surroundMixLevel));
    m.xbsi1Read = 1;
    m.dmixmod = si.preferredDownmix == 1 ? 2 : si.preferredDownmix == 2 ? 1 : 0;
    m.ltrtcmixlev = int16_t(Nearest(kExtendedMixLevel, 8, si.centerMixLevelLtRt));
    m.lorocmixlev = int16_t(Nearest(kExtendedMixLevel, 8, si.centerMixLevel));
    // Surround codes below 3 are raised to 3, so a level of 1 (code 2) becomes 0.840896.
    m.ltrtsurmixlev = int16_t(std::max(3, Nearest(kExtendedMixLevel, 8, si.surroundMixLevelLtRt)));
    m.lorosurmixlev = int16_t(std::max(3, Nearest(kExtendedMixLevel, 8, si.surroundMixLevel)));
    m.outputMode = d->control.outputMode;
    m.outputLfe = d->control.lfe;
    m.dualMode = 0;
    m.matrix = nullptr;
    m.karaoke = nullptr;
    m.effectiveMode = m.outputMode;
    // For stereo, preferredDownmix 1 has become dmixmod 2 and gives mode 2; any other value gives
    // mode 0.
    if (m.outputMode == 2) m.effectiveMode = m.dmixmod == 2 ? 2 : 0;
    // The fields above must be set before this call, and the mixMatrix rows are read only after
    // it.
    ac3_downmix_setup(&m);
    const int mode = m.outputMode;
    const int count = kChannelsOfMode[mode];
    const int n = count + (m.outputLfe ? 1 : 0);
    int slots[6];
    for (int i = 0; i < count; ++i) slots[i] = kSlotsOfMode[mode][i];
    if (m.outputLfe) slots[count] = 5;
    // Every 6 steps below 31 halve the signal, so a dialnorm of 25 gives 2^-1 = 0.5. A value of 0
    // is treated like 31 and changes nothing.
    const double gain = std::exp2((Dialnorm(frame) == 0 ? 0 : Dialnorm(frame) - 31) / 6.0) * d->control.pcmScale;
    for (int s = 0; s < samples; ++s) {
        const double* in = d->pcm + 6 * s;
        for (int i = 0; i < n; ++i) {
            const double* row = m.mixMatrix[slots[i]];
            double v = 0;
            for (int k = 0; k < 6; ++k) v += row[k] * in[k];
            d->mixed[n * s + i] = DSPlimit(&m, v * gain);
        }
    }
}

}  // namespace

// Returns 0 with *out set, -108 when an allocation fails or -50 when a kit call does; *out stays
// null on failure.
int32_t CreateEAC3Decoder(EAC3Decoder** out) {
    *out = nullptr;
    auto d = std::make_unique<EAC3Decoder>();
    d->frameWords = static_cast<uint16_t*>(std::calloc(1, kAC3FrameBufferBytes));
    d->pcm = static_cast<double*>(std::calloc(1, kAC3PcmBufferBytes));
    d->mixed = static_cast<double*>(std::calloc(1, kAC3PcmBufferBytes));
    // Hands the half-built object to DestroyEAC3Decoder, which skips members that are still null;
    // letting unique_ptr delete it would leak the buffers.
    auto fail = [&](int32_t status) {
        DestroyEAC3Decoder(d.release());
        return status;
    };
    if (!d->frameWords || !d->pcm || !d->mixed) return fail(-108);
    uint32_t inputSize = 0;
    if (DCVFrameInputSize(&inputSize) != 0) return fail(-50);
    d->control.frameInput = std::calloc(1, inputSize);
    if (!d->control.frameInput) return fail(-108);
    if (DCVFrameInputOpen(d->control.frameInput) != 0) return fail(-50);
    DCVMemoryRequirement req{};
    if (DCVQueryMemory(&req) != 0) return fail(-50);
    // aligned_alloc wants a size that is a multiple of the alignment, so 1000 is rounded up to
    // 1024.
    d->control.instanceMemory = std::aligned_alloc(64, (req.size + 63) / 64 * 64);
    if (!d->control.instanceMemory) return fail(-108);
    if (DCVOpen(d->control.instanceMemory, &d->control.instance) != 0) return fail(-50);
    DCVInstance* in = d->control.instance;
    int16_t r = SetParam16(in, 2, 2);
    r |= SetParamD(in, kDCVParamPcmScale, 1.0);
    r |= SetParam16(in, 3, 0);
    r |= SetParam16(in, 4, 0);
    r |= SetParamD(in, kDCVParamCutScale, 1.0);
    r |= SetParamD(in, kDCVParamBoostScale, 1.0);
    r |= SetParam16(in, 10, 1);
    r |= SetParam16(in, 11, 1);
    r |= SetParam16(in, 12, 1);
    r |= RouteEAC3Channels(d.get());
    if (r != 0) return fail(-50);
    *out = d.release();
    return 0;
}

void DestroyEAC3Decoder(EAC3Decoder* d) {
    if (!d) return;
    // The instance was opened on instanceMemory, so it is closed before that block is freed; the
    // frame input follows the same order.
    if (d->control.instance) (void)DCVClose(d->control.instance);  // nothing to do on failure
    std::free(d->control.instanceMemory);
    if (d->control.frameInput) (void)DCVFrameInputClose(d->control.frameInput);
    std::free(d->control.frameInput);
    std::free(d->frameWords);
    std::free(d->pcm);
    std::free(d->mixed);
    delete d;
}

int32_t DecodeEAC3Frame(EAC3Decoder* d, const uint8_t* frame, size_t length, bool floatOutput, void* out) {
    const int n = kChannelsOfMode[d->control.outputMode & 7] + (d->control.lfe ? 1 : 0);
    AC3FrameInfo info;
    if (ParseAC3FrameHeader(frame, length, &info) != 0) return 0;
    if ((info.streamType != 0 && info.streamType != 2) || info.substreamId != 0) return 0;
    const int32_t total = n * (floatOutput ? 4 : 2) * info.samplesPerFrame;
    // The length test comes first because RunKit copies the whole frame. A truncated or refused
    // frame yields silence of the normal length, which keeps the timing: 1536 samples of 16-bit
    // stereo are 6144 bytes.
    if (length < size_t(info.frameBytes) || RunKit(d, frame, info, nullptr) != 0) {
        std::memset(out, 0, size_t(total));
        return total;
    }
    Downmix(d, frame, info.samplesPerFrame);
    ConvertAC3Pcm(d->mixed, size_t(info.samplesPerFrame), size_t(n), n, floatOutput, out);
    return total;
}

// mode must be 0 to 7, since Downmix indexes the mode tables with it directly.
void ConfigureEAC3Output(EAC3Decoder* d, int mode, bool lfe, double cut, double boost, double pcm) {
    d->control.outputMode = int16_t(mode);
    d->control.lfe = lfe ? 1 : 0;
    d->control.cutScale = cut;
    d->control.boostScale = boost;
    d->control.pcmScale = pcm;
    DCVInstance* in = d->control.instance;
    (void)SetParamD(in, kDCVParamPcmScale, 1.0);  // the scale is applied after the downmix
    (void)SetParamD(in, kDCVParamCutScale, cut);
    (void)SetParamD(in, kDCVParamBoostScale, boost);
    (void)RouteEAC3Channels(d);  // always all channels: the downmix is ours
}

// Returns the number of AC-3 bytes written to out, or 0 when this frame yields none. For E-AC-3
// input out must hold 4096 bytes, the 2048 words offered to the kit.
int32_t ConvertEAC3Frame(EAC3Decoder* d, const uint8_t* frame, size_t length, uint8_t* out) {
    AC3FrameInfo info;
    if (ParseAC3FrameHeader(frame, length, &info) != 0) return 0;
    if (info.format == kAC3FormatEAC3) {
        if ((info.streamType != 0 && info.streamType != 2) || info.substreamId != 0) return 0;
        if (length >= size_t(info.frameBytes)) {
            // The converted frames match the filler frames below in rate and layout, and in bit rate for
            // the stream's nominal rate: a frame may carry one word more than that (the 44.1 kHz sizes),
            // which must not move the whole stream to the next rate. The stream's dialnorm goes along.
            AC3FrameInfo nominal = info, target;
            // Takes off one word per frame: 418 words at 44100 Hz are 192018 bit/s, which would
            // select 224 kbit/s, but less 459 it selects 192.
            nominal.bitRate -= int32_t(int64_t(16) * info.sampleRate / info.samplesPerFrame);
            const int32_t fillerBytes = BuildSilentAC3Frame(nominal, out);
            // The filler is parsed back to learn its nominal rate; a converted frame then
            // overwrites it in out.
            if (ParseAC3FrameHeader(out, size_t(fillerBytes), &target) != 0) return 0;
            (void)SetParam16(d->control.instance, kDCVParamConvertedBitRate, int16_t(target.bitRate / 1000));
            (void)SetParam16(d->control.instance, kDCVParamConvertedDialnorm, int16_t(Dialnorm(frame)));
            d->control.converted = {out, 2048, 0};
            const int32_t failed = RunKit(d, frame, info, &d->control.converted);
            if (!failed && d->control.converted.wordsWritten > 0) {
                const int32_t bytes = d->control.converted.wordsWritten * 2;
                // A swapped sync word shows that the words are in little-endian order, while AC-3
                // is a big-endian byte stream.
                if (out[0] == 0x77 && out[1] == 0x0B) SwapInt16SamplesInPlace(out, bytes);
                return bytes;
            }
            // A frame can succeed without producing an AC-3 frame yet, and then no filler is due;
            // RouteEAC3Channels leaves slot 6 null.
            if (!failed && d->control.outputs[6] == nullptr) return 0;
        }
    }
    if (info.samplesPerFrame <= 0) return 0;
    if (info.format == kAC3FormatEAC3) {
        // Truncated and failed frames end up here. Three-block frames add 768 samples each, so
        // every second one yields a silent frame, and a remainder carries over to later calls.
        d->convertedSamples += info.samplesPerFrame;
        if (d->convertedSamples >= 1536) {
            d->convertedSamples -= 1536;
            return BuildSilentAC3Frame(info, out);
        }
        return 0;
    }
    // AC-3 input passes through unchanged; a truncated frame is copied as far as it goes.
    const size_t bytes = std::min(size_t(info.frameBytes), length);
    std::memcpy(out, frame, bytes);
    return int32_t(bytes);
}
