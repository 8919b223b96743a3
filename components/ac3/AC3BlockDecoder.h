#pragma once
// The AC-3 block decoder: one entry point, ac3_call, over a flat context record. A caller hands it a
// sync frame as native 16-bit words and asks for one audio block (256 samples per output channel) per
// call. Pure computation: no allocation, no input or output, no locks.

#include <cstdint>

// Parameter block of ac3_call. The info and CRC functions read only the fields they need.
struct AC3DecodeParams {
    int16_t tag;                   // 16 (5 for the info call); not read
    const uint16_t* words;         // the frame's first 16-bit word
    int16_t startBit;              // starting bit position in the first word
    int16_t spare;                 // -1; not read
    uint16_t wordSizeCode;         // bits 15-14: 0/1 16-bit words, 2 8-bit, 3 none
    uint16_t wordCount;            // CRC only
    double* const* slots;          // six output slot pointers L, C, R, Ls, Rs, LFE (null when absent)
    const int16_t* strides;        // six strides in doubles
    const int16_t* channelEntries; // six entries (copied, not read)
    uint16_t modeWord;             // output mode, LFE, dual-mono, stereo and compression modes
    int16_t block;                 // 0 to 5
    double cutScale, boostScale, pcmScale;
    int16_t repeatLimit;
    const double (*matrix)[6];     // caller's 6 x 6 downmix matrix (row = output slot) or null
    const double* karaoke;         // six karaoke doubles or null
    int16_t spare2;
};

struct AC3CallResult {
    uint32_t word;           // status << 16 | 0x0701, or 0xFFFFFFFF for an unknown function
    const uint16_t* info;    // the stream-info block for function 1, else null
};

// Reader position inside the frame, in bits from the frame's first word.
struct AC3ExponentRecord {
    int16_t groupSize, groupCount, absExp;
    uint32_t position;
};

struct AC3DeltaSegments {
    int16_t count;
    uint8_t offset[8], length[8], value[8];
};

// 2^-e per bin as float for a channel's exponents in bins [from, to); ok when every one of them is
// within 0 to 24 (then the mantissa loop reads the scale without checking the exponent).
struct AC3ExpScale {
    alignas(16) float scale[256];
    int16_t from, to, ok;
};

struct AC3GroupState {
    int16_t remaining[3];  // 3-, 5- and 11-level groups
    int16_t code[3];       // the group's code, which indexes its unpacked levels
};

struct AC3BlockDecoder {
    // Call copy.
    AC3DecodeParams params;
    double* slots[6];
    int16_t strides[6];
    int16_t channelEntries[6];
    int16_t outputMode, outputLfe, dualMode, stereoMode, compMode;
    double cutScale, boostScale, pcmScale;
    const double (*matrix)[6];
    const double* karaoke;

    // Bit reader.
    const uint16_t* frame;
    uint32_t position;   // bits from the frame start
    uint32_t limitWords; // words readable; reads beyond give zero bits
    int16_t wordSize;

    // Bit-stream information.
    int16_t syncword, crc1, fscod, frmsizecod, bsid, bsmod, acmod, cmixlev, surmixlev, dsurmod, lfeon;
    int16_t dialnorm, compre, compr, langcode, langcod, audprodie, mixlevel, roomtyp;
    int16_t dialnorm2, compr2e, compr2, langcod2e, langcod2, audprodi2e, mixlevel2, roomtyp2;
    int16_t copyrightb, origbs, timecod1e, timecod1, timecod2e, timecod2;
    int16_t xbsi1e, dmixmod, ltrtcmixlev, ltrtsurmixlev, lorocmixlev, lorosurmixlev, xbsi1Read;
    int16_t xbsi2e, dsurexmod, dsurexmodRead, dheadphonmod, dheadphonmodRead, adconvtyp, xbsi2, encinfo;
    int16_t addbsie, addbsil;
    int16_t halfrate, karaokeFlag, nfchans, nchans;
    uint16_t info[10];

    // Per full-bandwidth channel.
    int16_t blksw[5], dithflag[5], chincpl[5], chexpstr[5], chbwcod[5], endmant[5], gainrng[5];
    int16_t fsnroffst[5], fgaincod[5], deltbae[5];
    AC3DeltaSegments delta[5];
    AC3ExponentRecord expRecord[5];
    int16_t exps[5][256 + 16];
    AC3ExpScale expScale[5];
    uint8_t bap[5][256];
    float coef[6][256];   // index 5: LFE; float, like everything after the dequantisation
    int16_t lastBin[6];   // bins from here on are 0

    // Coupling.
    int16_t cplinu, firstCoupled, phsflginu, cplbegf, cplendf, cplstrtmant, cplendmant, ncplsubnd;
    int16_t cplbndstrc[18];
    int16_t cplcoExp[5][18];
    double cplcoValue[5][18];
    int16_t cplexpstr, cplfsnroffst, cplfgaincod, cplfleak, cplsleak, cpldeltbae;
    AC3DeltaSegments cplDelta;
    AC3ExponentRecord cplExpRecord;
    int16_t cplExps[256 + 16];
    AC3ExpScale cplExpScale;
    uint8_t cplBap[256];
    int16_t cplNewAlloc;
    uint32_t cplMantissaPosition;
    AC3GroupState cplMantissaGroups;

    // Phase correction.
    int16_t phaseInfo, phaseRefMode, phaseBandFlag;
    int16_t phaseValue[18];

    // Rematrixing.
    int16_t nrematbd, rematflg[4], rematAny;

    // LFE.
    int16_t lfeexpstr, lfefsnroffst, lfefgaincod, lfeDeltaDummy;
    AC3ExponentRecord lfeExpRecord;
    int16_t lfeExps[16];
    AC3ExpScale lfeExpScale;
    uint8_t lfeBap[8];

    // Dynamic range.
    int16_t dynrng, dynrng2;

    // Bit allocation.
    int16_t sdcycod, fdcycod, sgaincod, dbpbcod, floorcod, csnroffst;
    int16_t sdecay, fdecay, sgain, dbknee, floorValue, allSnrZero;
    int16_t baie, snroffste, deltbaie;

    AC3GroupState groups;

    // Gains.
    int16_t gainExp[6];
    double gainMant[6];
    int16_t adjGainRange[6];
    double logGain1, logGain2;
    double mixMatrix[6][6];
    int16_t overload;
    int16_t effectiveMode;

    // Output. The transform is linear, so channels are mixed on their coefficients, per output slot and
    // transform length, and each output slot is transformed once per length in use. Mixing, transform
    // and window run in float: its rounding (about -140 dB) stays far below the decoded signal's own.
    alignas(32) float mixCoef[6][2][256];
    int16_t mixUsed[6][2];
    alignas(32) float accumulator[6][256];
    int16_t received[6];
    alignas(32) float history[6][128];
    // Set by a caller that wants single-precision output: the output goes there (with the slots'
    // strides, limited to -1 to 1 as a float) in place of the double slots. Not touched by ac3_call.
    float* floatSlots[6];

    // Control.
    int16_t blockNumber, request, status, repeatCount, initialised;
    int16_t dither;
    int16_t ditherIndex;  // the state's place in the generator's cycle from 1
    int16_t previousMode, previousLfe;
    int16_t outputChannels;
};

// Function 0 reset, 1 stream info, 2 CRC, 3 decode one block; bits 31-16 of code carry the concealment
// request (decode) or the initial CRC value.
AC3CallResult ac3_call(AC3BlockDecoder* context, uint32_t code, const AC3DecodeParams* params);

// Severity 1 abandons the call by throwing the integer 1; severity 0 does nothing. Never printed.
void ac3_error(AC3BlockDecoder* context, const char* message, int severity);

// 16-bit saturating addition.
int16_t ac3_addsat(int16_t a, int16_t b);

// Pieces of one block decode, shared by the decoder's units.
void bsi_d(AC3BlockDecoder* d);
void xdcall(AC3BlockDecoder* d);
void ac3_downmix_setup(AC3BlockDecoder* d);
void ac3_decode_channels(AC3BlockDecoder* d);
void ac3_output(AC3BlockDecoder* d);
void DecodeFullChannel(AC3BlockDecoder* d, int ch);
void DecodeLfe(AC3BlockDecoder* d);
// Expands delta segments from startBand into 50 per-band deltas.
void expand_delta(AC3BlockDecoder* d, const AC3DeltaSegments& seg, int startBand, int16_t deltas[50]);
// Output limiter: above 0.999999999 gives 0.999999999, below -1 gives -1.
double DSPlimit(AC3BlockDecoder* d, double x);

// Bit reader.
uint16_t bitunp_rj(AC3BlockDecoder* d, int n);
int16_t bitunp_lj(AC3BlockDecoder* d, int n);
void bitskip(AC3BlockDecoder* d, int n);
