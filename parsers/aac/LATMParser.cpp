/*
 * Reads the headers around AAC frames: ADTS headers, LOAS frames with the LATM multiplex inside
 * them, and the AudioSpecificConfig. GetLOASFrameInfo checks the sync and hands over to
 * ParseLATMAudioMuxElement, which reads an optional new configuration, then the payload lengths,
 * then the payload positions. The results go into a LATMState that the caller must keep between
 * frames, since a frame may rely on the configuration of an earlier one. Payloads are not copied;
 * only their bit positions and lengths are recorded. Errors in the multiplex collect in errorFlags
 * and stop the parse, while the frame functions return negative codes.
 */
#include "LATMParser.h"

#include <array>
#include <cstring>

namespace {

// The index is the 4-bit code from the stream. Index 15 announces an explicit frequency and, like
// 13 and 14, has no rate of its own here.
constexpr int32_t kSamplingFrequencies[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                              16000, 12000, 11025, 8000,  7350,  0,     0,     0};
// Configuration 7 means eight channels. Configuration 0 leaves the layout to a program config
// element, so its count is 0 here.
constexpr int32_t kChannelCounts[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 0, 0, 0, 0, 0};

// Fixed-rate length L and second 1-of-2-rates length M of CELP rows 0 to 61.
constexpr int16_t kCelpL[62] = {154, 170, 186, 147, 156, 165, 114, 120, 126, 132, 138, 142, 146, 154, 166, 174,
                                182, 190, 198, 206, 210, 214, 110, 114, 118, 120, 122, 186, 218, 230, 242, 254,
                                266, 278, 286, 294, 318, 342, 358, 374, 390, 406, 422, 136, 142, 148, 154, 160,
                                166, 170, 174, 186, 198, 206, 214, 222, 230, 238, 216, 160, 280, 338};
constexpr int16_t kCelpM[62] = {134, 150, 166, 127, 136, 145, 94,  100, 106, 112, 118, 122, 126, 134, 146, 154,
                                162, 170, 178, 186, 190, 194, 90,  94,  98,  100, 102, 166, 174, 186, 198, 210,
                                222, 234, 242, 250, 276, 298, 314, 330, 346, 362, 378, 92,  98,  104, 110, 116,
                                122, 126, 130, 142, 154, 162, 170, 178, 186, 194, 172, 116, 238, 296};

constexpr std::array<std::array<int16_t, 6>, 64> MakeCelpTable()
{
    std::array<std::array<int16_t, 6>, 64> t{};
    // The columns follow the lookups in GetLATMPayloadLengthBits: 0 is the fixed length, 1 to 4
    // answer a two-bit slot code, and 5 is the second of two rates. Row 0 becomes 154, 156, 23, 8,
    // 2, 134; rows 62 and 63 stay zero.
    for (int i = 0; i < 62; i++)
        t[i] = {kCelpL[i], int16_t(kCelpL[i] + 2), int16_t(i < 28 ? 23 : 40), 8, 2, kCelpM[i]};
    return t;
}

constexpr std::array<std::array<int16_t, 4>, 64> MakeCelpOtherTable()
{
    constexpr int16_t first[20] = {80,  60,  40,  20,  368, 416, 464, 496, 284, 320,
                                   356, 380, 200, 224, 248, 264, 116, 128, 140, 148};
    std::array<std::array<int16_t, 4>, 64> t{};
    // Lengths for CELP streams other than stream 0. Row 0 is 80, 0, 0, 0 and row 4 is 368, 21, 0,
    // 0; rows from 20 on stay zero.
    for (int i = 0; i < 20; i++)
        t[i] = {first[i], int16_t(i < 4 ? 0 : 21), 0, 0};
    return t;
}

constexpr auto kCelp = MakeCelpTable();
constexpr auto kCelpOther = MakeCelpOtherTable();
// Pins the places where an edit to the generator would slip: the change from 23 to 40 at row 28,
// the last filled row and the first empty one.
static_assert(kCelp[0][0] == 154 && kCelp[0][1] == 156 && kCelp[27][2] == 23 && kCelp[28][2] == 40 &&
              kCelp[61][5] == 296 && kCelp[62][0] == 0);

// The guard used ahead of most groups of reads. It asks for four bytes whatever the group needs,
// so a parse can stop with a few bytes still unread.
bool Short(const BitStream& r) { return r.GetBytesLeft() < 4; }

// Counts from the start of the reader's data: byte 3, bit 2 is position 26.
int32_t BitPosition(const BitStream& r) { return r.GetBytePosition() * 8 + r.GetBitOffset(); }

// Type 31 is an escape: six more bits are added to 32, so a following 7 gives type 39.
int32_t GetAudioObjectType(BitStream& r)
{
    const int32_t type = int32_t(r.ReadBits(5));
    return type == 31 ? 32 + int32_t(r.ReadBits(6)) : type;
}

// A frequency index and, for 15, the explicit 24-bit frequency that follows it.
void ReadFrequency(BitStream& r, int32_t* index, int32_t* frequency)
{
    *index = int32_t(r.ReadBits(4));
    *frequency = *index == 15 ? int32_t(r.ReadBits(24)) : kSamplingFrequencies[*index];
}

// Skips n bits; the reader clamps at its limit.
void SkipLongBits(BitStream& r, int64_t n)
{
    if (n <= 0)
        return;
    // Split because a length in bits can be large: 21 bits are skipped as 2 bytes and 5 bits.
    r.SkipBytes(int32_t(std::min<int64_t>(n / 8, INT32_MAX)));
    r.SkipBits(uint32_t(n % 8));
}

bool IsOneOf(int32_t v, std::initializer_list<int32_t> set)
{
    for (int32_t s : set)
        if (v == s)
            return true;
    return false;
}

// Reads a slot length or code of the stream's frame-length type.
int32_t ReadSlot(BitStream& r, int32_t frameLengthType)
{
    int32_t slot = 0;
    // Type 0 sends a byte count as a run that ends with the first byte below 255: 255, 255, 40 is
    // 550 bytes. Types 3, 5 and 7 send a two-bit code; the other types send nothing and yield 0.
    if (frameLengthType == 0) {
        uint32_t byte;
        // A run of 255 bytes longer than any frame would overflow the length in bits: stop it there.
        do {
            byte = r.ReadBits(8);
            slot += int32_t(byte);
        } while (byte == 255 && slot < (1 << 24));
    } else if (frameLengthType == 3 || frameLengthType == 5 || frameLengthType == 7) {
        slot = int32_t(r.ReadBits(2));
    }
    return slot;
}

// The payload lengths of one sub-frame, by stream, and for chunked framing the chunks' streams.
struct SubFrameLayout {
    // Filled only for chunked framing; otherwise the streams are walked by program and layer.
    int32_t chunkCount;
    // Sixteen entries suffice because the chunk count is a 4-bit field plus one.
    int32_t chunkStream[16];
    // Indexed by stream number, at most 16 programs of 8 layers.
    int32_t lengthBits[128];
};

// Reads all lengths of a sub-frame before any payload, as the multiplex stores them in front.
// ReadPayloadMux has to walk the streams in the same order, because nothing in the data marks
// where one payload ends.
void ReadPayloadLengthInfo(LATMState* s, BitStream& r, SubFrameLayout* layout)
{
    if (s->allStreamsSameTimeFraming) {
        for (int32_t prog = 0; prog <= s->numProgram; prog++) {
            for (int32_t lay = 0; lay <= s->numLayer[prog]; lay++) {
                if (Short(r)) {
                    s->errorFlags |= kLATMErrorPayloadLengthInfo;
                    return;
                }
                const int32_t stream = s->streamID[prog][lay];
                const LATMStreamConfig& config = s->streams[stream];
                const int32_t slot = ReadSlot(r, config.frameLengthType);
                layout->lengthBits[stream] = GetLATMPayloadLengthBits(&config, stream, slot);
            }
        }
        return;
    }
    // The field holds the number of chunks less one, hence the inclusive loop.
    const int32_t numChunk = int32_t(r.ReadBits(4));
    layout->chunkCount = 0;
    for (int32_t chunk = 0; chunk <= numChunk; chunk++) {
        if (Short(r)) {
            s->errorFlags |= kLATMErrorPayloadLengthInfo;
            return;
        }
        const int32_t index = int32_t(r.ReadBits(4));
        // A chunk names its stream by number. The lookup goes through program and layer, and the
        // masks keep both inside the 16 by 8 streamID table.
        const int32_t stream = s->streamID[s->progSIndx[index] & 15][s->laySIndx[index] & 7];
        const LATMStreamConfig& config = s->streams[stream];
        const int32_t slot = ReadSlot(r, config.frameLengthType);
        // The flag has to be read even though its value is not used, or the fields after it would
        // be misread.
        if (config.frameLengthType == 0)
            r.ReadBit();   // AuEndFlag
        layout->chunkStream[chunk] = stream;
        layout->lengthBits[stream] = GetLATMPayloadLengthBits(&config, stream, slot);
        layout->chunkCount = chunk + 1;
    }
}

// Records where a stream's payload lies and steps over it; false when it runs past the data.
bool TakePayload(LATMState* s, BitStream& r, int32_t stream, int32_t lengthBits)
{
    // The position is absolute within the reader's data, so it can be applied to the same bytes
    // that were parsed. It is stored before SkipPayload compares the length with the data left.
    s->payloadStartBit[stream] = BitPosition(r);
    s->payloadLengthBits[stream] = lengthBits;
    return true;
}

// An empty payload is valid and moves nothing. One longer than the remaining data sets the payload
// error and leaves the reader in place.
bool SkipPayload(LATMState* s, BitStream& r, int32_t lengthBits)
{
    if (lengthBits <= 0)
        return true;
    if (lengthBits > r.GetBitsLeft()) {
        s->errorFlags |= kLATMErrorPayload;
        return false;
    }
    SkipLongBits(r, lengthBits);
    return true;
}

void ReadPayloadMux(LATMState* s, BitStream& r, const SubFrameLayout& layout)
{
    if (s->allStreamsSameTimeFraming) {
        for (int32_t prog = 0; prog <= s->numProgram; prog++) {
            for (int32_t lay = 0; lay <= s->numLayer[prog]; lay++) {
                if (Short(r)) {
                    s->errorFlags |= kLATMErrorPayload;
                    return;
                }
                const int32_t stream = s->streamID[prog][lay];
                const int32_t length = layout.lengthBits[stream];
                TakePayload(s, r, stream, length);
                // A stereo-signalled AAC LC stream whose raw data opens with a single channel element.
                AudioSpecificConfig& asc = s->streams[stream].asc;
                // Three zero bits open a single channel element. Flags of -1, meaning not
                // signalled, pass this test too; it fails only when SBR and PS are both explicitly
                // 0. Only channelCount changes, which is the value GetLOASFrameInfo reports, so
                // the decoder is set up for mono.
                if (r.PeekBits(3) == 0 && asc.audioObjectType == 2 &&
                    (asc.sbrPresentFlag != 0 || asc.psPresentFlag != 0) && asc.channelConfiguration == 2)
                    asc.channelCount = 1;
                if (!SkipPayload(s, r, length))
                    return;
            }
        }
        return;
    }
    // Payloads follow in chunk order, which need not be stream order, so both stream and length
    // come from the layout.
    for (int32_t chunk = 0; chunk < layout.chunkCount; chunk++) {
        if (r.GetBytesLeft() <= 3) {
            s->errorFlags |= kLATMErrorPayload;
            return;
        }
        const int32_t stream = layout.chunkStream[chunk];
        const int32_t length = layout.lengthBits[stream];
        TakePayload(s, r, stream, length);
        if (!SkipPayload(s, r, length))
            return;
    }
}

}  // namespace

// The tables are generated as std::array, which cannot initialise a plain two-dimensional array;
// the macros spell out each row as constants.
const int16_t kLATMCelpFrameLengths[64][6] = {
#define ROW(i) {kCelp[i][0], kCelp[i][1], kCelp[i][2], kCelp[i][3], kCelp[i][4], kCelp[i][5]}
#define ROW8(i) ROW(i), ROW(i + 1), ROW(i + 2), ROW(i + 3), ROW(i + 4), ROW(i + 5), ROW(i + 6), ROW(i + 7)
    ROW8(0), ROW8(8), ROW8(16), ROW8(24), ROW8(32), ROW8(40), ROW8(48), ROW8(56)};
#undef ROW
#undef ROW8
const int16_t kLATMCelpOtherFrameLengths[64][4] = {
#define ROW(i) {kCelpOther[i][0], kCelpOther[i][1], kCelpOther[i][2], kCelpOther[i][3]}
#define ROW8(i) ROW(i), ROW(i + 1), ROW(i + 2), ROW(i + 3), ROW(i + 4), ROW(i + 5), ROW(i + 6), ROW(i + 7)
    ROW8(0), ROW8(8), ROW8(16), ROW8(24), ROW8(32), ROW8(40), ROW8(48), ROW8(56)};
#undef ROW
#undef ROW8
// The row comes from the low bit of frameLength and the column from the slot code. Type 6 uses
// column 0 only.
const int16_t kLATMHvxcFrameLengths[2][4] = {{40, 28, 2, 0}, {80, 40, 25, 3}};

// The mask keeps any index inside the table, so 16 wraps round to 96000. Indices 13 to 15 return
// 0.
int32_t GetAACSamplingFrequency(int32_t index) { return kSamplingFrequencies[index & 15]; }

int32_t GetAACChannelCount(int32_t channelConfiguration) { return kChannelCounts[channelConfiguration & 15]; }

// Two bits give the number of bytes less one, then the value follows with its high byte first:
// bits 01 and bytes 01 2C make 300. All 32 bits can be set, so a caller storing the value as
// signed has to allow for that.
uint32_t LatmGetValue(BitStream& r)
{
    const uint32_t bytes = r.ReadBits(2) + 1;
    uint32_t value = 0;
    for (uint32_t i = 0; i < bytes; i++)
        value = (value << 8) | r.ReadBits(8);
    return value;
}

// The field widths bound the loops below: up to 15 front, side, back and coupling elements, 3 LFE
// and 7 associated data elements. Optional fields are left untouched when their flag is 0, so the
// structure should arrive zeroed, as ParseAudioSpecificConfig provides it.
void ParseProgramConfigElement(ProgramConfigElement* p, BitStream& r)
{
    p->element_instance_tag = int32_t(r.ReadBits(4));
    p->object_type = int32_t(r.ReadBits(2));
    p->sampling_frequency_index = int32_t(r.ReadBits(4));
    p->num_front_channel_elements = int32_t(r.ReadBits(4));
    p->num_side_channel_elements = int32_t(r.ReadBits(4));
    p->num_back_channel_elements = int32_t(r.ReadBits(4));
    p->num_lfe_channel_elements = int32_t(r.ReadBits(2));
    p->num_assoc_data_elements = int32_t(r.ReadBits(3));
    p->num_valid_cc_elements = int32_t(r.ReadBits(4));
    p->mono_mixdown_present = int32_t(r.ReadBit());
    if (p->mono_mixdown_present)
        p->mono_mixdown_element_number = int32_t(r.ReadBits(4));
    p->stereo_mixdown_present = int32_t(r.ReadBit());
    if (p->stereo_mixdown_present)
        p->stereo_mixdown_element_number = int32_t(r.ReadBits(4));
    p->matrix_mixdown_idx_present = int32_t(r.ReadBit());
    if (p->matrix_mixdown_idx_present) {
        p->matrix_mixdown_idx = int32_t(r.ReadBits(2));
        p->pseudo_surround_enable = int32_t(r.ReadBit());
    }
    for (int32_t i = 0; i < p->num_front_channel_elements; i++) {
        p->front_element_is_cpe[i] = int32_t(r.ReadBit());
        p->front_element_tag_select[i] = int32_t(r.ReadBits(4));
    }
    for (int32_t i = 0; i < p->num_side_channel_elements; i++) {
        p->side_element_is_cpe[i] = int32_t(r.ReadBit());
        p->side_element_tag_select[i] = int32_t(r.ReadBits(4));
    }
    for (int32_t i = 0; i < p->num_back_channel_elements; i++) {
        p->back_element_is_cpe[i] = int32_t(r.ReadBit());
        p->back_element_tag_select[i] = int32_t(r.ReadBits(4));
    }
    for (int32_t i = 0; i < p->num_lfe_channel_elements; i++)
        p->lfe_element_tag_select[i] = int32_t(r.ReadBits(4));
    for (int32_t i = 0; i < p->num_assoc_data_elements; i++)
        p->assoc_data_element_tag_select[i] = int32_t(r.ReadBits(4));
    for (int32_t i = 0; i < p->num_valid_cc_elements; i++) {
        p->cc_element_is_ind_sw[i] = int32_t(r.ReadBit());
        p->valid_cc_element_tag_select[i] = int32_t(r.ReadBits(4));
    }
    // The comment length and text start on a byte boundary. The 8-bit length limits the text to
    // 255 bytes.
    r.AlignToByte(false);
    p->comment_field_bytes = int32_t(r.ReadBits(8));
    for (int32_t i = 0; i < p->comment_field_bytes; i++)
        p->comment_field_data[i] = uint8_t(r.ReadBits(8));
}

// Reads the part shared by the AAC family and returns the bits consumed, measured as the distance
// the reader moved. The unnamed frequency index is accepted but not used.
int32_t ParseGASpecificConfig(GASpecificConfig* ga, int32_t, int32_t channelConfiguration, int32_t audioObjectType,
                              BitStream& r)
{
    const int32_t start = BitPosition(r);
    ga->frameLengthFlag = int32_t(r.ReadBit());
    ga->dependsOnCoreCoder = int32_t(r.ReadBit());
    if (ga->dependsOnCoreCoder)
        ga->coreCoderDelay = int32_t(r.ReadBits(14));
    ga->extensionFlag = int32_t(r.ReadBit());
    // Configuration 0 has no preset layout, so the stream describes its channels here.
    if (channelConfiguration == 0)
        ParseProgramConfigElement(&ga->pce, r);
    if (audioObjectType == 6 || audioObjectType == 20)
        ga->layerNr = int32_t(r.ReadBits(3));
    // These bits exist only behind the extension flag, and which ones depends on the object type.
    // Reading one too many or too few would shift everything after this record.
    if (ga->extensionFlag) {
        if (audioObjectType == 22) {
            ga->numOfSubFrame = int32_t(r.ReadBits(5));
            ga->layer_length = int32_t(r.ReadBits(11));
        }
        if (IsOneOf(audioObjectType, {17, 19, 20, 23})) {
            ga->aacSectionDataResilienceFlag = int32_t(r.ReadBit());
            ga->aacScalefactorDataResilienceFlag = int32_t(r.ReadBit());
            ga->aacSpectralDataResilienceFlag = int32_t(r.ReadBit());
        }
        ga->extensionFlag3 = int32_t(r.ReadBit());
    }
    return BitPosition(r) - start;
}

// The first bit splits base layers from enhancement layers, which share no further fields. An
// enhancement layer takes four bits in total.
int32_t ParseCelpSpecificConfig(CelpSpecificConfig* c, int32_t, int32_t audioObjectType, BitStream& r)
{
    const int32_t start = BitPosition(r);
    c->isBaseLayer = int32_t(r.ReadBit());
    if (c->isBaseLayer) {
        c->ExcitationMode = int32_t(r.ReadBit());
        c->SampleRateMode = int32_t(r.ReadBit());
        c->FineRateControl = int32_t(r.ReadBit());
        // Only object type 24 carries this bit; type 8 goes straight on to the excitation fields.
        if (audioObjectType == 24)
            c->SilenceCompression = int32_t(r.ReadBit());
        if (c->ExcitationMode == 1) {
            c->RPE_Configuration = int32_t(r.ReadBits(3));
        } else {
            c->MPE_Configuration = int32_t(r.ReadBits(5));
            c->NumEnhLayers = int32_t(r.ReadBits(2));
            c->BandwidthScalabilityMode = int32_t(r.ReadBit());
        }
    } else {
        c->isBWSLayer = int32_t(r.ReadBit());
        if (c->isBWSLayer)
            c->BWS_configuration = int32_t(r.ReadBits(2));
        else
            c->CELP_BRS_id = int32_t(r.ReadBits(2));
    }
    return BitPosition(r) - start;
}

// An enhancement layer consists of the first bit alone.
int32_t ParseHvxcSpecificConfig(HvxcSpecificConfig* h, int32_t, BitStream& r)
{
    const int32_t start = BitPosition(r);
    h->isBaseLayer = int32_t(r.ReadBit());
    if (h->isBaseLayer) {
        h->HVXCvarMode = int32_t(r.ReadBit());
        h->HVXCrateMode = int32_t(r.ReadBits(2));
        h->extensionFlag = int32_t(r.ReadBit());
        if (h->extensionFlag)
            h->var_ScalableFlag = int32_t(r.ReadBit());
    }
    return BitPosition(r) - start;
}

int32_t ParseParametricSpecificConfig(ParametricSpecificConfig* p, int32_t, BitStream& r)
{
    const int32_t start = BitPosition(r);
    p->isBaseLayer = int32_t(r.ReadBit());
    if (p->isBaseLayer) {
        p->PARAmode = int32_t(r.ReadBits(2));
        // Mode 0 carries only the HVXC fields, mode 1 only the HILN fields, and modes 2 and 3
        // both, in this order.
        if (p->PARAmode != 1) {
            p->HVXCvarMode = int32_t(r.ReadBit());
            p->HVXCrateMode = int32_t(r.ReadBits(2));
            p->extensionFlag = int32_t(r.ReadBit());
            if (p->extensionFlag)
                p->var_ScalableFlag = int32_t(r.ReadBit());
        }
        if (p->PARAmode != 0) {
            p->HILNquantMode = int32_t(r.ReadBit());
            p->HILNmaxNumLine = int32_t(r.ReadBits(8));
            p->HILNsampleRateCode = int32_t(r.ReadBits(4));
            p->HILNframeLength = int32_t(r.ReadBits(12));
            p->HILNcontMode = int32_t(r.ReadBits(2));
        }
        p->PARAextensionFlag = int32_t(r.ReadBit());
    } else {
        p->HILNenhaLayer = int32_t(r.ReadBit());
        if (p->HILNenhaLayer)
            p->HILNenhaQuantMode = int32_t(r.ReadBit());
    }
    return BitPosition(r) - start;
}

// The length in bits is 0 when the stream does not declare one, and the search for a trailing
// extension is then left out. The return value is the number of bits read, which lets the caller
// skip what remains of a declared length.
int32_t ParseAudioSpecificConfig(AudioSpecificConfig* asc, BitStream& r, int32_t ascLenBits)
{
    // Fields the stream leaves out must read as 0 and not keep values from an earlier
    // configuration.
    std::memset(asc, 0, sizeof *asc);
    const int32_t start = BitPosition(r);
    asc->audioObjectType = GetAudioObjectType(r);
    ReadFrequency(r, &asc->samplingFrequencyIndex, &asc->samplingFrequency);
    asc->channelConfiguration = int32_t(r.ReadBits(4));
    asc->channelCount = kChannelCounts[asc->channelConfiguration];
    // -1 means that the stream said nothing, as opposed to an explicit 0 or 1.
    asc->sbrPresentFlag = asc->psPresentFlag = -1;
    // In this form the extension comes first and wraps the core. After its frequency the core's
    // object type is read and replaces the outer one, so SBR over AAC LC ends up as type 2 with
    // sbrPresentFlag 1 and samplingFrequency still holds the core rate.
    if (asc->audioObjectType == 5 || asc->audioObjectType == 29) {
        asc->extensionAudioObjectType = 5;
        asc->sbrPresentFlag = 1;
        if (asc->audioObjectType == 29)
            asc->psPresentFlag = 1;
        ReadFrequency(r, &asc->extensionSamplingFrequencyIndex, &asc->extensionSamplingFrequency);
        asc->audioObjectType = GetAudioObjectType(r);
        if (asc->audioObjectType == 22)
            asc->extensionChannelConfiguration = int32_t(r.ReadBits(4));
    } else {
        asc->extensionAudioObjectType = 0;
    }
    // Taken after the replacement above, since the specific part belongs to the core type. Types
    // in none of the groups have no specific part read.
    const int32_t type = asc->audioObjectType;
    if (IsOneOf(type, {1, 2, 3, 4, 6, 7, 17, 19, 20, 21, 22, 23}))
        ParseGASpecificConfig(&asc->ga, asc->samplingFrequencyIndex, asc->channelConfiguration, type, r);
    else if (type == 8 || type == 24)
        ParseCelpSpecificConfig(&asc->celp, asc->samplingFrequencyIndex, type, r);
    else if (type == 9 || type == 25)
        ParseHvxcSpecificConfig(&asc->hvxc, type, r);
    else if (type == 26 || type == 27)
        ParseParametricSpecificConfig(&asc->parametric, type, r);
    // These types carry error protection settings after their specific part; value 3 adds one more
    // bit.
    if (IsOneOf(type, {17, 19, 20, 21, 22, 23, 24, 25, 26, 27, 39})) {
        asc->epConfig = int32_t(r.ReadBits(2));
        if (asc->epConfig == 3)
            asc->directMapping = int32_t(r.ReadBit());
    }
    asc->syncExtensionType = 0;
    auto bitsLeft = [&]() { return int64_t(ascLenBits) - (BitPosition(r) - start); };
    // The other form puts the extension after the core configuration, where older decoders ignore
    // it. Sixteen bits cover the sync value and the object type. Without a declared length, bits
    // of the next multiplex field could pass for the sync value.
    if (asc->extensionAudioObjectType != 5 && ascLenBits > 0 && bitsLeft() >= 16 && r.PeekBits(11) == 0x2B7) {
        asc->syncExtensionType = int32_t(r.ReadBits(11));
        asc->extensionAudioObjectType = GetAudioObjectType(r);
        if (asc->extensionAudioObjectType == 5) {
            asc->sbrPresentFlag = int32_t(r.ReadBit());
            if (asc->sbrPresentFlag == 1) {
                ReadFrequency(r, &asc->extensionSamplingFrequencyIndex, &asc->extensionSamplingFrequency);
                // Twelve bits cover the second sync value and the flag behind it. If the sync
                // value is absent, psPresentFlag stays at -1.
                if (bitsLeft() >= 12 && r.PeekBits(11) == 0x548) {
                    asc->syncExtensionType2 = int32_t(r.ReadBits(11));
                    asc->psPresentFlag = int32_t(r.ReadBit());
                }
            }
        } else if (asc->extensionAudioObjectType == 22) {
            asc->sbrPresentFlag = int32_t(r.ReadBit());
            if (asc->sbrPresentFlag == 1) {
                ReadFrequency(r, &asc->extensionSamplingFrequencyIndex, &asc->extensionSamplingFrequency);
                asc->extensionChannelConfiguration = int32_t(r.ReadBits(4));
            }
        }
    }
    return BitPosition(r) - start;
}

void ParseLATMStreamMuxConfig(LATMState* s, BitStream& r)
{
    // Marked valid in advance; ParseLATMAudioMuxElement takes it back when any error flag was set.
    s->configValid = 1;
    s->errorFlags = 0;
    if (Short(r)) {
        s->errorFlags |= kLATMErrorStreamMuxConfig;
        return;
    }
    s->audioMuxVersion = int32_t(r.ReadBit());
    // Version 0 does not send this field, so a value from an earlier configuration has to be
    // cleared.
    s->audioMuxVersionA = 0;
    if (s->audioMuxVersion == 1) {
        s->audioMuxVersionA = int32_t(r.ReadBit());
        s->taraBufferFullness = int32_t(LatmGetValue(r));
    }
    s->allStreamsSameTimeFraming = int32_t(r.ReadBit());
    // This count and those of programs and layers are stored less one, which is why the loops over
    // them run inclusively.
    s->numSubFrames = int32_t(r.ReadBits(6));
    s->numProgram = int32_t(r.ReadBits(4));
    // Streams are numbered in reading order across programs. Sixteen programs of eight layers give
    // at most 128.
    s->streamCount = 0;
    for (int32_t prog = 0; prog <= s->numProgram; prog++) {
        if (Short(r)) {
            s->errorFlags |= kLATMErrorStreamMuxConfig;
            return;
        }
        s->numLayer[prog] = int32_t(r.ReadBits(3));
        // Tracks the object type of the layer below within the same program, for the core offset
        // test further down.
        int32_t previousType = 0;
        for (int32_t lay = 0; lay <= s->numLayer[prog]; lay++) {
            if (Short(r)) {
                s->errorFlags |= kLATMErrorStreamMuxConfig;
                return;
            }
            const int32_t stream = s->streamCount;
            // Maps a stream number back to its program and layer; chunked framing needs that
            // direction and the others use streamID.
            s->progSIndx[stream] = prog;
            s->laySIndx[stream] = lay;
            s->streamID[prog][lay] = stream;
            LATMStreamConfig& config = s->streams[stream];
            // The first stream has nothing to copy from, so the multiplex sends no flag for it.
            config.useSameConfig = (prog == 0 && lay == 0) ? 0 : int32_t(r.ReadBit());
            if (config.useSameConfig) {
                config.asc = s->streams[stream - 1].asc;   // stream 0 never reuses
            } else if (s->audioMuxVersion == 1) {
                const uint32_t ascLen = LatmGetValue(r);
                config.ascLen = int32_t(ascLen);
                // The length is a full 32-bit value and is capped before it is used as a signed
                // count.
                const int32_t declared = ascLen > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(ascLen);
                const int32_t used = ParseAudioSpecificConfig(&config.asc, r, declared);
                // Moves to the declared end, so that unread extension data is not taken for the
                // frame length type: 40 bits declared and 35 read leave 5 to skip.
                if (used < declared)
                    SkipLongBits(r, int64_t(declared) - used);
            } else {
                // Version 0 sends no length, so 0 is passed and the configuration has to end by
                // itself.
                ParseAudioSpecificConfig(&config.asc, r, 0);
            }
            config.frameLengthType = int32_t(r.ReadBits(3));
            config.frameLength = 0;
            const int32_t type = config.asc.audioObjectType;
            // The type fixes how wide frameLength is. Its meaning, a byte count or a table row, is
            // settled in GetLATMPayloadLengthBits.
            switch (config.frameLengthType) {
            case 0:
                config.latmBufferFullness = int32_t(r.ReadBits(8));
                // The offset is sent only when scalable AAC (6 or 20) sits on a CELP layer (8 or
                // 24) and the streams are framed separately.
                if (!s->allStreamsSameTimeFraming && (type == 6 || type == 20) &&
                    (previousType == 8 || previousType == 24))
                    config.coreFrameOffset = int32_t(r.ReadBits(6));
                break;
            case 1:
                config.frameLength = int32_t(r.ReadBits(9));
                break;
            case 3:
            case 4:
            case 5:
                config.frameLength = int32_t(r.ReadBits(6));
                break;
            case 6:
            case 7:
                config.frameLength = int32_t(r.ReadBits(1));
                break;
            default:
                break;
            }
            s->streamCount++;
            previousType = type;
        }
    }
    if (Short(r)) {
        s->errorFlags |= kLATMErrorStreamMuxConfig;
        return;
    }
    s->otherDataPresent = int32_t(r.ReadBit());
    if (s->otherDataPresent) {
        if (s->audioMuxVersion == 1) {
            s->otherDataLenBits = int32_t(LatmGetValue(r));
        } else {
            // Each escape bit of 1 announces another byte after the current one, high byte first:
            // 1, 01, 0, 10 gives 0x0110, or 272 bits.
            uint32_t length = 0, escape;
            do {
                length <<= 8;
                escape = r.ReadBit();
                length += r.ReadBits(8);
            } while (escape);
            s->otherDataLenBits = int32_t(length);
        }
    }
    s->crcCheckPresent = int32_t(r.ReadBit());
    if (s->crcCheckPresent)
        s->crcCheckSum = int32_t(r.ReadBits(8));
}

// Combines the configured frameLength with the slot read for this frame and returns bits. Unknown
// types and unused table entries give 0, which SkipPayload treats as an empty payload.
int32_t GetLATMPayloadLengthBits(const LATMStreamConfig* c, int32_t streamIndex, int32_t slot)
{
    // Type 1 has a 9-bit frameLength, so the mask is needed to keep the row in range before the
    // type is known.
    const int32_t row = c->frameLength & 63;
    switch (c->frameLengthType) {
    case 0:
        // For type 0 the slot is the size in bytes.
        return slot * 8;
    case 1:
        // The stored value is 20 bytes short of the real size: 100 stands for 120 bytes, or 960
        // bits.
        return (c->frameLength + 20) * 8;
    case 3:
        // One of two rates: row 0 gives 156 bits for slot 0 and 134 for slot 1. Slots 2 and 3 give
        // 0.
        return slot == 0 ? kCelp[row][1] : slot == 1 ? kCelp[row][5] : 0;
    case 4:
        // Stream 0 uses the base table and the streams after it use the other one.
        return streamIndex == 0 ? kCelp[row][0] : kCelpOther[row][0];
    case 5:
        // One of four rates: in row 0, slots 0 to 3 give 156, 23, 8 and 2 bits.
        return streamIndex == 0 ? kCelp[row][1 + (slot & 3)] : kCelpOther[row][slot & 3];
    case 6:
        return kLATMHvxcFrameLengths[c->frameLength & 1][0];
    case 7:
        return kLATMHvxcFrameLengths[c->frameLength & 1][slot & 3];
    default:
        return 0;
    }
}

void ParseLATMAudioMuxElement(LATMState* s, bool muxConfigPresent, BitStream& r)
{
    // Positions of the previous frame must not pass for new ones if this parse stops early; a
    // start of 0 means that none was recorded. The configuration stays, since this frame may reuse
    // it.
    std::memset(s->payloadStartBit, 0, sizeof s->payloadStartBit);
    std::memset(s->payloadLengthBits, 0, sizeof s->payloadLengthBits);
    s->errorFlags = 0;
    if (Short(r)) {
        s->errorFlags |= kLATMErrorStreamMuxConfig;
        return;
    }
    // A 0 bit announces a new configuration and a 1 keeps the current one. When muxConfigPresent
    // is false the bit is not in the stream and is not read.
    if (muxConfigPresent && r.ReadBit() == 0) {
        ParseLATMStreamMuxConfig(s, r);
        if (s->errorFlags) {
            // A failed parse has already overwritten part of the old configuration, so that one is
            // unusable as well until a complete new one arrives.
            s->configValid = 0;
            return;
        }
    }
    // Returns with no error flag set; the caller notices through configValid and the zeroed
    // positions.
    if (!s->configValid)
        return;
    if (Short(r)) {
        s->errorFlags |= kLATMErrorPayloadLengthInfo;
        return;
    }
    SubFrameLayout layout{};
    // Each sub-frame has its own lengths followed by its own payloads, and the count is stored
    // less one.
    for (int32_t sub = 0; sub <= s->numSubFrames && !s->errorFlags; sub++) {
        ReadPayloadLengthInfo(s, r, &layout);
        if (s->errorFlags)
            break;
        if (Short(r)) {
            s->errorFlags |= kLATMErrorPayload;
            break;
        }
        ReadPayloadMux(s, r, layout);
    }
    // Trailing data is stepped over only when it lies wholly inside the reader's data.
    if (s->otherDataPresent && !s->errorFlags && s->otherDataLenBits > 0 && r.GetBitsLeft() >= s->otherDataLenBits)
        SkipLongBits(r, s->otherDataLenBits);
    r.AlignToByte(false);
}

// Fills info from stream 0 of the multiplex and returns 0, or -50 for anything it cannot use. The
// state must be the one used for earlier frames of the same stream.
int32_t GetLOASFrameInfo(const uint8_t* bytes, int32_t count, AACFrameInfo* info, LATMState* state)
{
    if (count <= 3)
        return -50;
    std::memset(info, 0, sizeof *info);
    // Eleven bits of sync: bytes 56 E0 give 0x2B0 | 7 = 0x2B7. The low five bits of the second
    // byte already belong to the length.
    if (((uint32_t(bytes[0]) << 3) | (bytes[1] >> 5)) != 0x2B7)
        return -50;
    // The 13-bit length leaves out the three header bytes: E1 2C after the first byte is 300, so
    // the frame takes 303.
    const int32_t frameBytes = (((bytes[1] & 0x1F) << 8) | bytes[2]) + 3;
    // Looks at the first bit of the multiplex without consuming it; ParseLATMAudioMuxElement reads
    // it again. A frame without its own configuration can be shorter, but it needs a valid one
    // from before.
    const bool useSameStreamMux = (bytes[3] & 0x80) != 0;
    const int32_t minimum = useSameStreamMux ? 8 : 16;
    if (frameBytes < minimum || count < minimum || (useSameStreamMux && !state->configValid))
        return -50;
    // The reader covers the caller's bytes, which may run on past this frame: the minimum-size checks of the
    // element count what follows the frame too.
    BitStream r(bytes, count);
    r.SkipBytes(3);
    ParseLATMAudioMuxElement(state, true, r);
    // Accepts the frame once stream 0 has a position and a length. PrepareUnit compares the
    // payload's end with the unit's size before it copies anything.
    if (!state->configValid || state->payloadStartBit[0] <= 0 || state->payloadLengthBits[0] <= 0)
        return -50;
    const AudioSpecificConfig& asc = state->streams[0].asc;
    info->format = kAACFrameFormatLOAS;
    info->channels = asc.channelCount;
    info->sampleRate = asc.samplingFrequency;
    // A fixed value, not read from the stream; it ends up in the descriptor that CAACDecoder::Init
    // builds.
    info->bitRate = 128000;
    info->frameBytes = frameBytes;
    info->samplesPerFrame = 1024;
    info->audioObjectType = asc.audioObjectType;
    info->packetCount = 1;
    // Rounded down to a whole byte. The exact start is payloadStartBit in the state, which is what
    // PrepareUnit uses for LOAS.
    info->payloadOffset = state->payloadStartBit[0] / 8;
    return 0;
}

// Returns -50 when there are too few bytes to read a header and -208 when the header is not one
// this decoder accepts. Whether the whole frame is present is not tested here; PrepareUnit
// compares frameBytes with the unit's size.
int32_t GetADTSFrameInfo(const uint8_t* bytes, int32_t count, AACFrameInfo* info)
{
    // The fields read below add up to 56 bits, the seven bytes of a header without a checksum.
    if (count < 7)
        return -50;
    std::memset(info, 0, sizeof *info);
    BitStream r(bytes, count);
    const uint32_t sync = r.ReadBits(12);
    r.ReadBit();   // ID
    const uint32_t layer = r.ReadBits(2);
    if (sync != 0xFFF || layer != 0)
        return -208;
    const uint32_t protectionAbsent = r.ReadBit();
    const int32_t profile = int32_t(r.ReadBits(2));
    const int32_t frequencyIndex = int32_t(r.ReadBits(4));
    r.ReadBit();   // private_bit
    const int32_t channelConfiguration = int32_t(r.ReadBits(3));
    r.ReadBits(4);   // original_copy, home, copyright identification bit and start
    const int32_t frameLength = int32_t(r.ReadBits(13));
    r.ReadBits(11);   // adts_buffer_fullness
    const uint32_t rawBlocks = r.ReadBits(2);
    // Indices above 12 have no rate in the table.
    if (frequencyIndex > 12)
        return -208;
    // A protection bit of 0 means that a two-byte checksum follows the header.
    const int32_t headerLength = protectionAbsent ? 7 : 9;
    // Demands at least four payload bytes and a single raw data block, since the rest of the code
    // counts on 1024 samples a frame.
    if (frameLength < headerLength + 4 || rawBlocks != 0)
        return -208;
    info->format = kAACFrameFormatADTS;
    // Configuration 0 puts the layout inside the payload, which is not parsed here, so stereo is
    // assumed.
    info->channels = channelConfiguration == 0 ? 2 : kChannelCounts[channelConfiguration];
    info->sampleRate = kSamplingFrequencies[frequencyIndex];
    info->bitRate = 128000;
    info->frameBytes = frameLength;
    info->samplesPerFrame = 1024;
    // The header stores the object type less one: profile 1 is AAC LC, type 2.
    info->audioObjectType = profile + 1;
    info->packetCount = 1;
    info->payloadOffset = headerLength;
    return 0;
}
