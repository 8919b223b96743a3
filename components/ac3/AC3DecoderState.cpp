/*
 * Drives the block decoder through numbered calls and routes E-AC-3 frames to a separate decoder
 * held in the same state. For AC-3, DecodeAC3Frame swaps the frame into native words, has its
 * length and CRC checked before the first block, then decodes six blocks in order, since each
 * continues where the last one stopped writing. The state must go through CreateAC3Decoder first,
 * and its word and sample buffers are reused from frame to frame. One process-wide flag can send
 * all frames to the E-AC-3 decoder instead.
 */
#include "AC3DecoderState.h"

#include "AC3FrameInfo.h"
#include "AC3Tables.h"
#include "EAC3Decoder.h"
#include "components/datahandlers/SampleSwapping.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace ac3tables;

namespace {

std::atomic<bool> sUseEAC3DecoderForAll{false};

constexpr int16_t kChannelEntries[6] = {-1, -1, -1, -1, -1, -1};

// Interleaved position of each slot for a mode, -1 when the mode lacks it.
void Positions(int mode, bool lfe, int pos[6]) {
    for (int i = 0; i < 6; ++i) pos[i] = -1;
    const int count = kChannelsOfMode[mode];
    for (int i = 0; i < count; ++i) pos[kSlotsOfMode[mode][i]] = i;
    // The LFE channel follows the main ones: in a two-channel mode it lands at position 2 and each
    // sample group is three wide.
    if (lfe) pos[5] = count;
}

// The high half of a result word is a signed status, so the shift must keep the sign: 0xFF300701
// gives -208.
int32_t Failure(uint32_t word) { return int32_t(word) >> 16; }

}  // namespace


AC3CallResult CallAC3Decoder(AC3BlockDecoder* decoder, uint32_t code, const AC3DecodeParams* params) {
    try {
        return ac3_call(decoder, code, params);
    } catch (int value) {
        // A thrown integer takes the place of the result word with no info pointer, so callers
        // need only one failure path, the test of the low half against 0x0701.
        return {uint32_t(value), nullptr};
    }
}

int32_t GetAC3OutputChannels(const AC3DecoderState* state) {
    // The mask keeps the table index within 0 to 7.
    return kChannelsOfMode[state->outputMode & 7] + (state->outputLfe ? 1 : 0);
}

int32_t CreateAC3Decoder(AC3DecoderState* state) {
    // Cleared before anything can fail, because DestroyAC3Decoder tests this pointer on the early
    // exits below.
    state->eac3 = nullptr;
    state->frameWords = static_cast<uint16_t*>(std::calloc(1, kAC3FrameBufferBytes));
    // Room for 12800 doubles; six channels of 1536 samples need 9216.
    state->pcm = static_cast<double*>(std::calloc(1, kAC3PcmBufferBytes));
    if (!state->frameWords || !state->pcm) {
        DestroyAC3Decoder(state);
        return -108;
    }
    const int32_t status = CreateEAC3Decoder(&state->eac3);
    if (status != 0) {
        DestroyAC3Decoder(state);
        return status;
    }
    state->outputMode = 2;
    state->outputLfe = false;
    state->cutScale = state->boostScale = state->pcmScale = 1.0;
    std::memset(static_cast<void*>(&state->decoder), 0, sizeof state->decoder);
    (void)CallAC3Decoder(&state->decoder, 0, nullptr);  // a reset always succeeds
    return 0;
}

void DestroyAC3Decoder(AC3DecoderState* state) {
    if (state->eac3) {
        DestroyEAC3Decoder(state->eac3);
        state->eac3 = nullptr;
    }
    std::free(state->frameWords);
    state->frameWords = nullptr;
    std::free(state->pcm);
    state->pcm = nullptr;
}

int32_t GetAC3FrameWords(AC3BlockDecoder* decoder, const uint16_t* words) {
    AC3DecodeParams p{};
    p.tag = 5;
    p.words = words;
    p.startBit = 0;
    p.spare = -1;
    p.wordSizeCode = 0x4000;
    const AC3CallResult r = CallAC3Decoder(decoder, 1, &p);
    if ((r.word & 0xFFFF) != 0x0701 || (r.word >> 16) != 0 || r.info == nullptr) return 0;
    // The top two bits select the sample rate and the next six the frame size; the lowest of those
    // six only matters for rounding.
    const int fscod = r.info[1] >> 14, frmsizecod = (r.info[1] >> 8) & 0x3F;
    const int32_t rate = kSampleRate[fscod];
    const int32_t product = int32_t(kBitRateKbps[frmsizecod >> 1]) * 96000;
    int32_t frameWords = product / rate;
    // A rate that does not divide evenly has two frame lengths. At 128 kbps and 44100 Hz the
    // quotient is 278.6, so an even code gives 278 words and an odd one 279.
    if ((frmsizecod & 1) && product % rate != 0) ++frameWords;
    return frameWords;
}

int32_t CheckAC3FrameCRC(AC3BlockDecoder* decoder, const uint16_t* words, int32_t frameWords) {
    // The first word is left out of the check, so at least one more must remain to be counted.
    if (frameWords < 2) return -208;
    AC3DecodeParams p{};
    p.tag = 16;
    p.words = words + 1;
    p.spare = -1;
    p.wordSizeCode = 0x4000;
    p.wordCount = uint16_t(frameWords - 1);
    const AC3CallResult r = CallAC3Decoder(decoder, 2, &p);
    if ((r.word & 0xFFFF) != 0x0701) return int32_t(r.word);
    return (r.word >> 16) != 0 ? -208 : 0;
}

int32_t DecodeAC3Block(AC3DecoderState* state, double* const slots[6], const int16_t strides[6], int block) {
    AC3DecodeParams p{};
    p.tag = 16;
    p.words = state->frameWords;
    p.spare = -1;
    p.wordSizeCode = 0x4000;
    p.slots = slots;
    p.strides = strides;
    p.channelEntries = kChannelEntries;
    // Mode in bits 0 to 2, LFE in bit 3: mode 2 with LFE gives 0x200A.
    p.modeWord = uint16_t((state->outputMode & 7) | (state->outputLfe ? 8 : 0) | 0x2000);
    p.block = int16_t(block);
    p.cutScale = state->cutScale;
    p.boostScale = state->boostScale;
    p.pcmScale = state->pcmScale;
    const AC3CallResult r = CallAC3Decoder(&state->decoder, 3, &p);
    if ((r.word & 0xFFFF) != 0x0701) return int32_t(r.word);
    return Failure(r.word);
}

namespace {

// x 32767 truncated toward zero; a NaN (which the limiter passes) gives 0.
inline int16_t ToInt16(double x) { return x == x ? int16_t(x * 32767.0) : int16_t(0); }

}  // namespace

void ConvertAC3Pcm(const double* pcm, size_t count, size_t stride, int channels, bool floatOutput, void* out) {
    // DecodeAC3Frame passes the same number for stride and channels, so its 16-bit output takes
    // this path.
    if (stride == size_t(channels)) {
        // Interleaved already: one flat run the compiler can vectorise.
        const size_t total = count * stride;
        if (floatOutput) {
            float* f = static_cast<float*>(out);
            for (size_t i = 0; i < total; ++i) f[i] = float(pcm[i]);
        } else {
            int16_t* s = static_cast<int16_t*>(out);
            for (size_t i = 0; i < total; ++i) s[i] = ToInt16(pcm[i]);
        }
        return;
    }
    if (floatOutput) {
        float* f = static_cast<float*>(out);
        for (size_t i = 0; i < count; ++i)
            for (int c = 0; c < channels; ++c) *f++ = float(pcm[i * stride + size_t(c)]);
    } else {
        int16_t* s = static_cast<int16_t*>(out);
        for (size_t i = 0; i < count; ++i)
            for (int c = 0; c < channels; ++c) *s++ = ToInt16(pcm[i * stride + size_t(c)]);
    }
}

int32_t DecodeAC3Frame(AC3DecoderState* state, const uint8_t* frame, size_t length, bool floatOutput, void* out) {
    const int32_t bytesPerSample = floatOutput ? 4 : 2;
    const int n = GetAC3OutputChannels(state);
    // Tested before the header is parsed, so with the flag set even plain AC-3 frames go to the
    // other decoder.
    if (UseEAC3DecoderForAll()) return DecodeEAC3Frame(state->eac3, frame, length, floatOutput, out);
    AC3FrameInfo info;
    if (ParseAC3FrameHeader(frame, length, &info) != 0) return 0;
    if (info.format == kAC3FormatEAC3) return DecodeEAC3Frame(state->eac3, frame, length, floatOutput, out);
    // Stereo float at 1536 samples gives 2 * 4 * 1536 = 12288 bytes. From here on failures also
    // return this size, with silence in the buffer, so the output keeps its timing.
    const int32_t total = n * bytesPerSample * info.samplesPerFrame;
    if (length < size_t(info.frameBytes)) {
        std::memset(out, 0, size_t(total));
        return total;
    }
    SwapInt16SamplesCopy(frame, state->frameWords, info.frameBytes);
    int pos[6];
    Positions(state->outputMode & 7, state->outputLfe, pos);
    double* slots[6];
    int16_t strides[6];
    // Float output goes straight into the caller's buffer; 16-bit output through the double buffer.
    float* const floatOut = floatOutput ? static_cast<float*>(out) : nullptr;
    // A channel the mode has gets a pointer in just one of the two slot sets; an absent channel is
    // null in both.
    for (int i = 0; i < 6; ++i) {
        slots[i] = pos[i] >= 0 && !floatOut ? state->pcm + pos[i] : nullptr;
        state->decoder.floatSlots[i] = pos[i] >= 0 && floatOut ? floatOut + pos[i] : nullptr;
        strides[i] = int16_t(n);
    }
    // Runs on every return below, including the failure exit inside the loop, so the decoder keeps
    // no pointers into the caller's buffer after the call.
    struct ClearFloatSlots {
        AC3BlockDecoder* d;
        ~ClearFloatSlots() {
            for (float*& s : d->floatSlots) s = nullptr;
        }
    } clear{&state->decoder};
    for (int block = 0; block < 6; ++block) {
        int32_t status = 0;
        // The CRC spans the whole frame, so one check before the first block is enough.
        if (block == 0) {
            const int32_t words = GetAC3FrameWords(&state->decoder, state->frameWords);
            status = words > 0 ? CheckAC3FrameCRC(&state->decoder, state->frameWords, words) : -208;
        }
        if (status == 0) status = DecodeAC3Block(state, slots, strides, block);
        if (status != 0) {
            // Float blocks decoded earlier are already in the caller's buffer, so the whole frame
            // is wiped, not just the failed block.
            std::memset(out, 0, size_t(total));
            return total;
        }
        // Moves on by one block of 256 samples per channel: in stereo, channel 1 starts at index 1
        // and continues at 513.
        for (double*& s : slots)
            if (s) s += n * 256;
        for (float*& s : state->decoder.floatSlots)
            if (s) s += n * 256;
    }
    if (!floatOut) ConvertAC3Pcm(state->pcm, size_t(info.samplesPerFrame), size_t(n), n, false, out);
    return total;
}

void SetAC3OutputConfig(AC3DecoderState* state, int mode, bool lfe, double cut, double boost, double pcm) {
    // Out-of-range values are replaced, not clamped: -0.5 and 1.5 both become 1.0, as does NaN,
    // which fails both comparisons.
    auto unit = [](double v) { return (v >= 0 && v <= 1) ? v : 1.0; };
    state->outputMode = int16_t(mode >= 8 || mode < 0 ? 2 : mode);
    state->outputLfe = lfe;
    state->cutScale = unit(cut);
    state->boostScale = unit(boost);
    state->pcmScale = unit(pcm);
    // Passes on the corrected values rather than the arguments, so both decoders work with the
    // same mode and scales.
    if (state->eac3)
        ConfigureEAC3Output(state->eac3, state->outputMode, lfe, state->cutScale, state->boostScale, state->pcmScale);
}

int32_t ConvertEAC3FrameToAC3(AC3DecoderState* state, const uint8_t* frame, size_t length, uint8_t* out) {
    return ConvertEAC3Frame(state->eac3, frame, length, out);
}

bool IsEAC3DecoderAvailable() { return true; }

// Relaxed order is enough because the flag publishes no other data; DecodeAC3Frame reads it once
// per call, so a change cannot split a frame.
bool UseEAC3DecoderForAll() { return sUseEAC3DecoderForAll.load(std::memory_order_relaxed); }
void SetUseEAC3DecoderForAll(bool flag) { sUseEAC3DecoderForAll.store(flag, std::memory_order_relaxed); }
