/*
 * Reads AC-3 frame headers, checksums words and decodes a frame block by block, all through
 * ac3_call, which picks the task from the low half of its code. The state lives in the caller's
 * AC3BlockDecoder, including a bit position that the bitunp and bitskip functions advance. A
 * frame's blocks are to be passed in order from 0: block 0 reads the header, and the later ones
 * continue from the position and status it left. DecodeBlock settles whether to decode, repeat or
 * mute, fills the accumulators accordingly and ends in ac3_output in all three cases.
 */
#include "AC3BlockDecoder.h"

#include "AC3Tables.h"

#include <cstring>

using namespace ac3tables;

namespace {

constexpr uint32_t kResultLow = 0x0701;

// Words past the limit read as zero, so a damaged frame that asks for more bits than it has does
// not read beyond limitWords.
inline uint32_t WordAt(const AC3BlockDecoder* d, uint32_t index) {
    return index < d->limitWords ? d->frame[index] : 0u;
}

// Next n (0-16) bits MSB first, without advancing.
inline uint32_t Peek(const AC3BlockDecoder* d, int n) {
    // The shift by 32 - n below would be undefined for n = 0.
    if (n == 0) return 0;
    const uint32_t index = d->position >> 4;
    // Two words side by side leave at least 17 unread bits after the largest shift of 15, enough
    // for n up to 16. At position 20 the index is 1 and the shift 4, so n = 5 yields bits 4 to 8
    // of word 1.
    const uint32_t pair = (WordAt(d, index) << 16 | WordAt(d, index + 1)) << (d->position & 15);
    return pair >> (32 - n);
}

// Sets the reader limit from the header the reader points at: the frame's length when it is one we
// know, else enough words for the bit-stream information.
void SetReaderLimit(AC3BlockDecoder* d, const uint16_t* words) {
    d->frame = words;
    d->limitWords = 64;
    const uint16_t w2 = words[2];
    // A third word of 0x5400 gives fscod 1 and frmsizecod 20. The check below keeps both within
    // the bounds of kFrameSizeWords.
    const int fscod = w2 >> 14, frmsizecod = (w2 >> 8) & 0x3F;
    if (fscod < 3 && frmsizecod < 38) d->limitWords = kFrameSizeWords[frmsizecod][fscod];
}

// A whole word at a time: two byte steps of the shift register fold into the word XOR a linear
// function of the register, split into its high- and low-byte parts.
const auto kCrcWordHigh = [] {
    // The register's high byte goes through the table twice, once per byte step: the first
    // result's low byte moves up by eight bits and its high byte is looked up again. The low byte
    // needs one lookup, which StepWord takes from kCrcTable directly.
    std::array<uint16_t, 256> t{};
    for (int x = 0; x < 256; ++x)
        t[x] = uint16_t((kCrcTable[x] & 0xFF) << 8 ^ kCrcTable[kCrcTable[x] >> 8]);
    return t;
}();

// One word step is crc = word ^ M(crc), M linear; four steps are d ^ M(c) ^ M^2(b) ^ M^3(a) ^ M^4(crc). The
// powers of M by byte of their argument, so that the four words' lookups do not wait on each other.
inline uint16_t StepWord(uint16_t crc) { return uint16_t(kCrcWordHigh[crc >> 8] ^ kCrcTable[crc & 0xFF]); }
// Must stay below kCrcWordHigh, since its initialiser calls StepWord and objects in one source
// file are initialised in order.
const auto kCrcPowers = [] {
    std::array<std::array<std::array<uint16_t, 256>, 2>, 5> t{};  // [power][high byte, low byte][byte]
    for (int x = 0; x < 256; ++x) {
        uint16_t high = uint16_t(x << 8), low = uint16_t(x);
        // Each pass applies M once more to the value with only x set in the high or the low byte.
        // Row 0 stays zero, so Power is meant for k from 1 to 4.
        for (int k = 1; k <= 4; ++k) {
            high = StepWord(high);
            low = StepWord(low);
            t[k][0][x] = high;
            t[k][1][x] = low;
        }
    }
    return t;
}();
inline uint16_t Power(int k, uint16_t v) { return uint16_t(kCrcPowers[k][0][v >> 8] ^ kCrcPowers[k][1][v & 0xFF]); }

// The crc argument is the starting register, so a long run can be summed in pieces by passing each
// result to the next call. Ten words take two passes of four and then two single steps, with the
// same result as ten single steps.
uint16_t Crc(const uint16_t* words, uint32_t count, uint16_t crc) {
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4)
        crc = uint16_t(words[i + 3] ^ Power(1, words[i + 2]) ^ Power(2, words[i + 1]) ^ Power(3, words[i]) ^ Power(4, crc));
    for (; i < count; ++i) crc = uint16_t(words[i] ^ StepWord(crc));
    return crc;
}

// bsi_d writes these fields only when the header carries them. Without the reset, StreamInfo would
// report values left from an earlier header.
void ResetInfoDefaults(AC3BlockDecoder* d) {
    d->cmixlev = d->surmixlev = d->dsurmod = d->langcod = d->mixlevel = d->roomtyp = 0;
    d->dialnorm2 = d->langcod2 = d->audprodi2e = d->mixlevel2 = d->roomtyp2 = 0;
    d->timecod1 = d->timecod2 = 0;
    d->xbsi1e = d->dmixmod = d->xbsi1Read = 0;
    d->xbsi2e = d->dsurexmod = d->dsurexmodRead = d->dheadphonmod = d->dheadphonmodRead = 0;
    d->adconvtyp = d->xbsi2 = d->encinfo = 0;
    d->ltrtcmixlev = d->ltrtsurmixlev = d->lorocmixlev = d->lorosurmixlev = 4;
}

// The status goes into the high half, so status 2 gives 0x00020701. The info pointer leads into
// the context, and later calls overwrite what it shows.
AC3CallResult Result(int status, const uint16_t* info = nullptr) {
    return {uint32_t(int32_t(status)) << 16 | kResultLow, info};
}

// The first failed check decides the status, but the info words are filled and returned in any
// case.
AC3CallResult StreamInfo(AC3BlockDecoder* d, const AC3DecodeParams* p) {
    ResetInfoDefaults(d);
    SetReaderLimit(d, p->words);
    d->position = uint32_t(p->startBit & 15);
    bsi_d(d);
    int status = 0;
    if (uint16_t(d->syncword) != 0x0B77) status = 1;
    else if (d->fscod == 3) status = 2;
    else if (d->frmsizecod >= 38) status = 3;
    else if (d->bsid > 10) status = 4;
    // An unknown size gives 0 words, and then info[3] wraps to 0xFFFF.
    const int words = (d->fscod < 3 && d->frmsizecod < 38) ? kFrameSizeWords[d->frmsizecod][d->fscod] : 0;
    uint16_t* info = d->info;
    info[0] = 10;
    // With fscod 0, frmsizecod 20, halfrate 0, lfeon 1 and acmod 7 this is 0x140F.
    info[1] = uint16_t(d->fscod << 14 | d->frmsizecod << 8 | d->halfrate << 4 | d->lfeon << 3 | d->acmod);
    info[2] = uint16_t(words);
    // Five eighths of the frame less one word: 768 words give 96 + 384 - 1 = 479.
    info[3] = uint16_t((words >> 3) + (words >> 1) - 1);
    info[4] = uint16_t(d->bsid << 11 | d->bsmod << 8 | d->cmixlev << 6 | d->surmixlev << 4 | d->dsurmod << 2 |
                       d->copyrightb << 1 | d->origbs);
    info[5] = uint16_t(d->dialnorm2 << 8 | d->dialnorm);
    info[6] = uint16_t(d->langcod2 << 8 | d->langcod);
    info[7] = uint16_t(d->audprodi2e << 15 | d->roomtyp2 << 13 | d->mixlevel2 << 8 | d->audprodie << 7 |
                       d->roomtyp << 5 | d->mixlevel);
    // The last two words have two layouts. A reader tells them apart by bsid, the top five bits of
    // info[4].
    if (d->bsid == 6) {
        info[8] = uint16_t(d->xbsi1e << 14 | d->dmixmod << 12 | d->ltrtcmixlev << 9 | d->ltrtsurmixlev << 6 |
                           d->lorocmixlev << 3 | d->lorosurmixlev);
        info[9] = uint16_t(d->xbsi2e << 14 | d->dsurexmod << 12 | d->dheadphonmod << 10 | d->adconvtyp << 9 |
                           d->xbsi2 << 1 | d->encinfo);
    } else {
        info[8] = uint16_t(d->timecod1e << 14 | d->timecod1);
        info[9] = uint16_t(d->timecod2e << 14 | d->timecod2);
    }
    return Result(status, info);
}

// Also the accumulators: those of slots that were not output are stale.
void ClearHistory(AC3BlockDecoder* d) {
    std::memset(d->history, 0, sizeof d->history);
    std::memset(d->accumulator, 0, sizeof d->accumulator);
}

// The status is 0 to decode, 1 to repeat, 2 to mute by request or after too many repeats, and 3 or
// 4 to mute because of the header. A positive request asks for a repeat and a negative one for
// muting.
AC3CallResult DecodeBlock(AC3BlockDecoder* d, int16_t request, const AC3DecodeParams* p) {
    d->request = request;
    d->params = *p;
    if (!d->initialised) {
        d->dither = 1;
        d->ditherIndex = 0;
        d->repeatCount = 0;
        // No mode is -1, so the first block after a restart always clears the history below.
        d->previousMode = d->previousLfe = -1;
        d->initialised = 1;
    }
    // For example 0x040A means output mode 2 with the LFE channel and stereoMode 1.
    const uint16_t mode = p->modeWord;
    d->outputMode = int16_t(mode & 7);
    d->outputLfe = int16_t((mode >> 3) & 1);
    d->dualMode = int16_t((mode >> 8) & 3);
    d->stereoMode = int16_t((mode >> 10) & 3);
    d->compMode = int16_t((mode >> 12) & 3);
    static constexpr int16_t kWordSize[4] = {16, 16, 8, 0};
    d->wordSize = kWordSize[(p->wordSizeCode >> 14) & 3];
    d->cutScale = p->cutScale;
    d->boostScale = p->boostScale;
    d->pcmScale = p->pcmScale;
    // Each of the three arrays may be null. The defaults are then no slot, a stride of 1 and a
    // channel entry of -1.
    for (int i = 0; i < 6; ++i) {
        d->slots[i] = p->slots ? p->slots[i] : nullptr;
        d->strides[i] = p->strides ? p->strides[i] : 1;
        d->channelEntries[i] = p->channelEntries ? p->channelEntries[i] : -1;
    }
    d->matrix = p->matrix;
    d->karaoke = p->karaoke;
    d->blockNumber = p->block;
    d->outputChannels = int16_t(kChannelsOfMode[d->outputMode] + d->outputLfe);
    // What was kept for one output layout must not carry over into another.
    if (d->outputMode != d->previousMode || d->outputLfe != d->previousLfe) {
        ClearHistory(d);
        d->previousMode = d->outputMode;
        d->previousLfe = d->outputLfe;
    }
    std::memset(d->received, 0, sizeof d->received);

    auto takeRequest = [&] {
        if (request > 0) {
            d->status = 1;
        } else if (request < 0) {
            d->status = 2;
            d->repeatCount = 0;
        } else {
            d->repeatCount = 0;
        }
    };
    // Block 0 starts with a fresh status. Later blocks take a request only while the frame is
    // still being decoded, so once a frame repeats or mutes it does so until the next block 0. Its
    // bit position is no longer advanced and decoding could not resume in the middle.
    if (d->blockNumber == 0) {
        d->status = 0;
        takeRequest();
    } else if (d->status == 0) {
        takeRequest();
    }
    // Counts blocks, not frames. With a limit of 2, two blocks are repeated and the third is
    // muted. A limit of 0 lets repeats go on without end.
    if (d->status == 1 && p->repeatLimit != 0) {
        if (d->repeatCount < p->repeatLimit) ++d->repeatCount;
        else d->status = 2;
    }

    if (d->status == 0 && d->blockNumber == 0) {
        SetReaderLimit(d, p->words);
        d->position = uint32_t(p->startBit & 15);
        bsi_d(d);
        // Blocks may reuse values from earlier blocks of their frame, so these are reset here to
        // keep the previous frame's out.
        d->dynrng = d->dynrng2 = 0;
        d->cplDelta.count = 0;
        for (auto& s : d->delta) s.count = 0;
        std::memset(d->phaseValue, 0, sizeof d->phaseValue);
        d->phaseRefMode = 7;
        d->phaseInfo = 0;
        if (d->fscod < 3 && d->frmsizecod < 38) {
            const int words = kFrameSizeWords[d->frmsizecod][d->fscod];
            d->info[3] = uint16_t((words >> 3) + (words >> 1) - 1);
        }
        d->nfchans = kChannelsOfMode[d->acmod & 7];
        d->nchans = int16_t(d->nfchans + d->lfeon);
        // A status set here lasts for the whole frame, as later blocks see it as non-zero and skip
        // decoding.
        if (d->bsid > 10) d->status = 3;
        else if (d->nfchans > 5 || d->nchans > 6) d->status = 4;
    }

    d->effectiveMode = d->outputMode;
    // Only two-channel output has a choice. A stereoMode of 0 follows the stream's dmixmod if one
    // was read, and 1 and 3 both give mode 0.
    if (d->outputMode == 2) {
        switch (d->stereoMode) {
        case 1: d->effectiveMode = 0; break;
        case 2: d->effectiveMode = 2; break;
        case 3: d->effectiveMode = 0; break;
        default: d->effectiveMode = (d->xbsi1Read && d->dmixmod == 2) ? 2 : 0; break;
        }
    }

    // The accumulators stay untouched here, so ac3_output below works from the previous block's
    // contents again.
    if (d->status == 1) {
        ac3_error(d, "ac3_dec: repeating previous block", 0);
    } else if (d->status != 0) {
        ac3_error(d, "ac3_dec: muting", 0);
        std::memset(d->accumulator, 0, sizeof d->accumulator);
    } else {
        xdcall(d);
        const uint32_t fiveEighths = uint32_t(d->info[3]);
        const uint32_t wordsUsed = d->position >> 4;
        if (d->blockNumber == 5 && wordsUsed < fiveEighths)
            ac3_error(d, "ac3_dec: end of block 5 exceeds 3/8 of a frame", 0);
        ac3_downmix_setup(d);
        ac3_decode_channels(d);
        // Only the output slots' accumulators are ever read.
        const int outputs = kChannelsOfMode[d->outputMode];
        for (int i = 0; i < outputs; ++i) {
            const int s = kSlotsOfMode[d->outputMode][i];
            // Slots that got nothing in this block still hold older samples, which would otherwise
            // be output.
            if (!d->received[s]) std::memset(d->accumulator[s], 0, sizeof d->accumulator[s]);
        }
        if (d->outputLfe && !d->received[5]) std::memset(d->accumulator[5], 0, sizeof d->accumulator[5]);
        // With 479 in info[3], position 7664 is exactly word 479 and passes, while 7665 is already
        // over.
        if (d->blockNumber == 1 &&
            (wordsUsed > fiveEighths || (wordsUsed == fiveEighths && (d->position & 15) != 0)))
            ac3_error(d, "ac3_dec: block 0 & 1 exceed 5/8 of a frame", 0);
    }
    ac3_output(d);
    return Result(d->status);
}

}  // namespace

// Severity 1 throws the int 1, and ac3_call does not catch it, so its callers must. With another
// severity the message is dropped and decoding goes on.
void ac3_error(AC3BlockDecoder*, const char*, int severity) {
    if (severity == 1) throw 1;
}

// The sum is taken in 32 bits so that it can be clamped before narrowing: 30000 + 10000 gives
// 32767.
int16_t ac3_addsat(int16_t a, int16_t b) {
    const int32_t s = int32_t(a) + b;
    return int16_t(s > 32767 ? 32767 : s < -32768 ? -32768 : s);
}

// The value ends up in the low bits. The position moves on even past the limit, where the bits
// read as zero.
uint16_t bitunp_rj(AC3BlockDecoder* d, int n) {
    if (n > 16) ac3_error(d, "upk_subs:bitunp_rj: cannot pack items longer than 16 bits", 1);
    const uint32_t v = Peek(d, n);
    d->position += uint32_t(n);
    return uint16_t(v);
}

// The value ends up in the high bits, so its first bit becomes the sign: eight bits 0xC0 give
// 0xC000, which is -16384.
int16_t bitunp_lj(AC3BlockDecoder* d, int n) {
    if (n > 16) ac3_error(d, "upk_subs:bitunp_lj: cannot pack items longer than 16 bits", 1);
    const uint32_t v = Peek(d, n);
    d->position += uint32_t(n);
    return int16_t(uint16_t(n == 0 ? 0 : v << (16 - n)));
}

void bitskip(AC3BlockDecoder* d, int n) {
    if (n < 0) ac3_error(d, "bitskip: numbits<0", 1);
    d->position += uint32_t(n);
    // Keep the position bounded so that arithmetic on it cannot wrap.
    const uint32_t end = (d->limitWords + 1) * 16;
    if (d->position > end) d->position = end;
}

// Every read advances the position and many fields are present only if an earlier one says so. The
// order and the widths must therefore stay exactly as they are, and a field that is not wanted
// still has to be skipped.
void bsi_d(AC3BlockDecoder* d) {
    d->syncword = int16_t(bitunp_rj(d, 16));
    d->crc1 = int16_t(bitunp_rj(d, 16));
    d->fscod = int16_t(bitunp_rj(d, 2));
    d->frmsizecod = int16_t(bitunp_rj(d, 6));
    d->bsid = int16_t(bitunp_rj(d, 5));
    if (d->bsid <= 8) d->halfrate = 0;
    else if (d->bsid == 9) d->halfrate = 1;
    else if (d->bsid == 10) d->halfrate = 2;
    d->bsmod = int16_t(bitunp_rj(d, 3));
    d->acmod = int16_t(bitunp_rj(d, 3));
    // An odd acmod other than 1 has a centre level and one with bit 2 set has a surround level. So
    // 7 reads both, 1 reads neither, and 2 reads only dsurmod.
    if ((d->acmod & 1) && d->acmod != 1) d->cmixlev = int16_t(bitunp_rj(d, 2));
    if (d->acmod & 4) d->surmixlev = int16_t(bitunp_rj(d, 2));
    if (d->acmod == 2) d->dsurmod = int16_t(bitunp_rj(d, 2));
    d->lfeon = int16_t(bitunp_rj(d, 1));
    d->karaokeFlag = int16_t(d->acmod > 1 && d->bsmod == 7);
    d->dialnorm = int16_t(bitunp_rj(d, 5));
    d->compre = int16_t(bitunp_rj(d, 1));
    if (d->compre) d->compr = bitunp_lj(d, 8);
    d->langcode = int16_t(bitunp_rj(d, 1));
    if (d->langcode) d->langcod = int16_t(bitunp_rj(d, 8));
    d->audprodie = int16_t(bitunp_rj(d, 1));
    if (d->audprodie) {
        d->mixlevel = int16_t(bitunp_rj(d, 5));
        d->roomtyp = int16_t(bitunp_rj(d, 2));
    }
    // Mode 0 carries two independent programmes, so the second has its own set of the fields
    // above.
    if (d->acmod == 0) {
        d->dialnorm2 = int16_t(bitunp_rj(d, 5));
        d->compr2e = int16_t(bitunp_rj(d, 1));
        if (d->compr2e) d->compr2 = bitunp_lj(d, 8);
        d->langcod2e = int16_t(bitunp_rj(d, 1));
        if (d->langcod2e) d->langcod2 = int16_t(bitunp_rj(d, 8));
        d->audprodi2e = int16_t(bitunp_rj(d, 1));
        if (d->audprodi2e) {
            d->mixlevel2 = int16_t(bitunp_rj(d, 5));
            d->roomtyp2 = int16_t(bitunp_rj(d, 2));
        }
    }
    d->copyrightb = int16_t(bitunp_rj(d, 1));
    d->origbs = int16_t(bitunp_rj(d, 1));
    if (d->bsid == 6) {
        d->xbsi1e = int16_t(bitunp_rj(d, 1));
        if (d->xbsi1e) {
            if (d->acmod < 3) {
                // The same 14 bits as the five fields in the other branch: 2 + 3 + 3 + 3 + 3.
                bitskip(d, 14);
            } else {
                d->dmixmod = int16_t(bitunp_rj(d, 2));
                d->ltrtcmixlev = int16_t(bitunp_rj(d, 3));
                d->ltrtsurmixlev = int16_t(bitunp_rj(d, 3));
                d->lorocmixlev = int16_t(bitunp_rj(d, 3));
                d->lorosurmixlev = int16_t(bitunp_rj(d, 3));
                d->xbsi1Read = 1;
                // Surround levels below 3 are raised to 3. The centre levels are taken as read.
                if (d->ltrtsurmixlev < 3) d->ltrtsurmixlev = 3;
                if (d->lorosurmixlev < 3) d->lorosurmixlev = 3;
            }
        }
        d->xbsi2e = int16_t(bitunp_rj(d, 1));
        if (d->xbsi2e) {
            if (d->acmod >= 6) {
                d->dsurexmod = int16_t(bitunp_rj(d, 2));
                d->dsurexmodRead = 1;
            } else {
                bitskip(d, 2);
            }
            if (d->acmod == 2) {
                d->dheadphonmod = int16_t(bitunp_rj(d, 2));
                d->dheadphonmodRead = 1;
            } else {
                bitskip(d, 2);
            }
            d->adconvtyp = int16_t(bitunp_rj(d, 1));
            d->xbsi2 = int16_t(bitunp_rj(d, 8));
            d->encinfo = int16_t(bitunp_rj(d, 1));
        }
    } else {
        // These take the place of the two bsid 6 groups and have the same size, a flag and then 14
        // bits each.
        d->timecod1e = int16_t(bitunp_rj(d, 1));
        if (d->timecod1e) d->timecod1 = int16_t(bitunp_rj(d, 14));
        d->timecod2e = int16_t(bitunp_rj(d, 1));
        if (d->timecod2e) d->timecod2 = int16_t(bitunp_rj(d, 14));
    }
    d->addbsie = int16_t(bitunp_rj(d, 1));
    if (d->addbsie) {
        d->addbsil = int16_t(bitunp_rj(d, 6));
        ac3_error(d, "bsi_d: additional bsi being skipped", 0);
        // addbsil is one less than the number of bytes: 0 skips 8 bits and 63 skips 512.
        bitskip(d, (d->addbsil + 1) * 8);
    }
}

// The upper half of the code is an argument: the starting register for code 2 and the signed
// request for code 3, so 0xFFFF0003 mutes and 0x00010003 repeats. Code 0 only clears the flag, and
// the next block decode does the actual reset. An unknown code returns all ones and no info.
AC3CallResult ac3_call(AC3BlockDecoder* context, uint32_t code, const AC3DecodeParams* params) {
    const int16_t upper = int16_t(code >> 16);
    switch (code & 0xFFFF) {
    case 0:
        context->initialised = 0;
        return Result(0);
    case 1:
        return StreamInfo(context, params);
    case 2:
        return Result(int16_t(Crc(params->words, params->wordCount, uint16_t(upper))));
    case 3:
        return DecodeBlock(context, upper, params);
    default:
        return {0xFFFFFFFFu, nullptr};
    }
}
