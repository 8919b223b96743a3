/*
 * Converts Windows Media compression settings held in QuickTime atom containers. They come in two
 * forms: a "WPar" atom with the fixed-size leaves "WVid" and "WAud", or an older "WMV " or "WMA "
 * atom with one child per field. The two settings getters look for "WPar" first, bring either form
 * into the same local variables and write these to a new container as standard QuickTime
 * compression settings. The older form is also read into and written from packed records, driven
 * by tables of atom type, size and offset. Frame rates and their indexes are translated through
 * one shared table.
 */
#include "WMSettings.h"

#include <ByteOrder.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace {

constexpr OSStatus kParamErr = -50;

// Single-precision entries: positive a rate, 0 the source rate, -k the source rate over k.
constexpr float kFrameRates[21] = {-1, 0, -2, -3, -4, -6, -10, 0, 3, 5, 6.25f, 7.5f, 10, 12, 12.5f, 15,
                                   24000.0f / 1001.0f, 24, 25, 30000.0f / 1001.0f, 30};

// Float to unsigned conversions saturate (NaN gives 0).
uint32_t SaturateU32(double v)
{
    // The negated test also catches NaN. Both range checks must come before the cast, since
    // converting an out-of-range double is undefined.
    if (!(v > 0))
        return 0;
    if (v >= 4294967296.0)
        return 0xFFFFFFFF;
    return uint32_t(v);
}

// Looks only for the child with ID 1; the result is 0 when there is none, which callers test.
QTAtom Find(QTAtomContainer c, QTAtom parent, const char (&type)[5])
{
    return QTFindChildByID(c, parent, QTAtomType(FourCC(type)), 1, nullptr);
}

// The leaf's data when it is exactly size bytes.
OSErr Leaf(QTAtomContainer c, QTAtom atom, int32_t size, const uint8_t*& data, bool& sized)
{
    // A leaf of another size gives noErr with sized false, so callers must test sized before they
    // read data. The pointer leads into the container's own memory and does not outlast a change
    // to it.
    SInt32 length = 0;
    Ptr p = nullptr;
    const OSErr err = QTGetAtomDataPtr(c, atom, &length, &p);
    sized = err == noErr && length == size;
    data = reinterpret_cast<const uint8_t*>(p);
    return err;
}

// One child of an older-form record: its atom type, size and place in the packed record.
struct Field {
    char type[5];
    int32_t size;
    size_t offset;
};
// Each size must equal the width of the record member at that offset, because the bytes are copied
// without regard to type.
constexpr Field kVideoFields[] = {
    {"HASV", 1, offsetof(WMVLegacySettings, hasVideo)},     {"RATE", 4, offsetof(WMVLegacySettings, dataRate)},
    {"WIDT", 2, offsetof(WMVLegacySettings, width)},        {"HEIG", 2, offsetof(WMVLegacySettings, height)},
    {"FPSI", 4, offsetof(WMVLegacySettings, frameRateIndex)}, {"FRPR", 4, offsetof(WMVLegacySettings, frpr)},
    {"PROF", 2, offsetof(WMVLegacySettings, profile)},      {"MODE", 2, offsetof(WMVLegacySettings, mode)},
    {"FRMO", 2, offsetof(WMVLegacySettings, frmo)},         {"BUFT", 4, offsetof(WMVLegacySettings, bufferTime)},
    {"PQUA", 4, offsetof(WMVLegacySettings, quality)},
};
constexpr Field kAudioFields[] = {
    {"HASA", 1, offsetof(WMALegacySettings, hasAudio)},  {"ARAT", 4, offsetof(WMALegacySettings, averageRate)},
    {"CHAN", 2, offsetof(WMALegacySettings, channels)},  {"RATE", 4, offsetof(WMALegacySettings, sampleRate)},
    {"SSIZ", 2, offsetof(WMALegacySettings, sampleSize)},
};

// Big-endian atom bytes to a host-order field of the packed record, and back.
void FromBE(uint8_t* field, const uint8_t* data, int32_t size)
{
    // Reversal suits a little-endian host: the bytes 01 40 are stored as 40 01, which reads as
    // 320.
    for (int32_t i = 0; i < size; ++i)
        field[i] = data[size - 1 - i];
}

// Fills the record from the children that exist with the expected size; the others stay 0 from the
// initial clearing. One copied field is enough for noErr. Otherwise the result is the status of
// the last child found, or kParamErr when the parent or all known children are missing.
template <size_t N>
OSStatus ReadLegacy(QTAtomContainer c, const char (&parentType)[5], const Field (&fields)[N], uint8_t* record,
                    size_t recordSize)
{
    std::memset(record, 0, recordSize);
    const QTAtom parent = Find(c, kParentAtomIsContainer, parentType);
    if (!parent)
        return kParamErr;
    OSStatus status = kParamErr;
    bool copied = false;
    for (const Field& f : fields) {
        const QTAtom atom = Find(c, parent, f.type);
        if (!atom)
            continue;
        const uint8_t* data;
        bool sized;
        status = Leaf(c, atom, f.size, data, sized);
        if (sized) {
            FromBE(record + f.offset, data, f.size);
            copied = true;
        }
    }
    return copied ? noErr : status;
}

// Replaces the data of children that are already there with the expected size and creates none, so
// a container must hold an atom before its field can be stored. One successful write is enough for
// noErr.
template <size_t N>
OSStatus WriteLegacy(QTAtomContainer c, const char (&parentType)[5], const Field (&fields)[N], const uint8_t* record)
{
    const QTAtom parent = Find(c, kParentAtomIsContainer, parentType);
    if (!parent)
        return kParamErr;
    OSStatus status = kParamErr;
    bool written = false;
    for (const Field& f : fields) {
        const QTAtom atom = Find(c, parent, f.type);
        if (!atom)
            continue;
        const uint8_t* data;
        bool sized;
        status = Leaf(c, atom, f.size, data, sized);
        if (!sized)
            continue;
        // Four bytes hold the widest field of both tables.
        uint8_t bytes[4];
        FromBE(bytes, record + f.offset, f.size);   // the same reversal turns host order into big-endian
        status = QTSetAtomData(c, atom, f.size, bytes);
        written = written || status == noErr;
    }
    return written ? noErr : status;
}

// Adds a leaf with ID 1 behind the existing children (index 0 means at the end). The data is
// copied, so callers may reuse their buffers.
void Insert(QTAtomContainer c, QTAtom parent, const char (&type)[5], const uint8_t* data, int32_t size)
{
    // Failures leave the container as far as it was built.
    (void)QTInsertChild(c, parent, QTAtomType(FourCC(type)), 1, 0, size, data, nullptr);
}

}   // namespace

namespace UQTShims {

OSStatus ConfigureWMSettings(QTAtomContainer, const AVSourceInfo&) { return kParamErr; }

// Returns null only when no container can be created. With missing or unfit settings the caller
// gets an empty container, and in each case it owns the result. An unfit "WPar" ends the search;
// the older form is not tried then.
QTAtomContainer GetWMVideoSettings(QTAtomContainer settings)
{
    QTAtomContainer out = nullptr;
    if (QTNewAtomContainer(&out) != noErr)
        return nullptr;
    float f;
    int32_t width, height;
    int64_t bitRate;
    uint32_t codec;
    if (const QTAtom wpar = Find(settings, kParentAtomIsContainer, "WPar")) {
        const QTAtom wvid = Find(settings, wpar, "WVid");
        const uint8_t* v;
        bool sized;
        if (!wvid || Leaf(settings, wvid, 40, v, sized) != noErr || !sized)
            return out;
        // The frame rate is stored as the big-endian bits of a float, so the bits are swapped as
        // an integer and then copied into the float.
        const uint32_t rateBits = LoadBE32(v + 8);
        std::memcpy(&f, &rateBits, 4);
        width = int16_t(LoadBE16(v + 4));
        height = int16_t(LoadBE16(v + 6));
        // A zero byte at offset 2 leaves the codec 0, as a cleared hasVideo does in the older
        // form.
        codec = v[2] ? LoadBE32(v + 12) : 0;
        bitRate = int32_t(LoadBE32(v + 20));
    } else if (Find(settings, kParentAtomIsContainer, "WMV ")) {
        WMVLegacySettings legacy;
        if (ReadWMVLegacySettings(settings, legacy) != noErr)
            return out;
        // No source rate is known here, so 0 is passed and entries relative to the source come out
        // as 0.
        f = GetWMFrameRateFromIndex(legacy.frameRateIndex, 0);
        width = legacy.width;
        height = legacy.height;
        codec = legacy.hasVideo ? FourCC("WMV ") : 0;
        // The older rate counts thousands of bits per second; widening before the product keeps it
        // from overflowing.
        bitRate = int64_t(legacy.dataRate) * 1000;
    } else {
        return out;
    }

    // Milliseconds per frame, with the fraction dropped: 25 gives 40, and 30000/1001 gives 33. A
    // rate of 0 is kept out of the division.
    const uint32_t frameDuration = f == 0 ? 0 : SaturateU32(double(1000.0f / f));
    QTAtom vide = 0;
    if (QTInsertChild(out, kParentAtomIsContainer, QTAtomType(FourCC("vide")), 1, 0, 0, nullptr, &vide) != noErr)
        return out;
    uint8_t tprl[12];
    StoreBE32(tprl, 0x300);   // temporal quality
    // The rate is written as 16.16 fixed point, so 12.5 becomes 0x000C8000.
    StoreBE32(tprl + 4, SaturateU32(double(f) * 65536.0));
    StoreBE32(tprl + 8, SaturateU32(double(f)));   // key frames about once a second
    Insert(out, vide, "tprl", tprl, 12);
    uint8_t sptl[14];
    // The 14 bytes are packed without padding, which puts the last 32-bit value at offset 10; a
    // plain struct could not be copied here.
    StoreBE32(sptl, codec);
    StoreBE32(sptl + 4, 0);        // any codec component
    StoreBE16(sptl + 8, 32);       // depth
    StoreBE32(sptl + 10, 0x300);   // spatial quality
    Insert(out, vide, "sptl", sptl, 14);
    uint8_t w[4], h[4];
    // Sides are 16.16 fixed point as well. The cast to unsigned comes first so that a negative
    // side can be shifted.
    StoreBE32(w, uint32_t(width) << 16);
    StoreBE32(h, uint32_t(height) << 16);
    Insert(out, vide, "wdth", w, 4);
    Insert(out, vide, "hegt", h, 4);
    uint8_t drat[16];
    // 500 in the older form has become 500000 bits and is stored as 62500 bytes.
    StoreBE32(drat, uint32_t(bitRate / 8));   // bytes per second
    StoreBE32(drat + 4, frameDuration);
    StoreBE32(drat + 8, 0x200);    // minimum spatial quality
    StoreBE32(drat + 12, 0x200);   // minimum temporal quality
    Insert(out, vide, "drat", drat, 16);
    return out;
}

// Clears both sides first, so a side that cannot be read is 0. A "WVid" leaf of the wrong size
// still returns noErr with both at 0, so callers should look at the values too.
OSStatus GetWMVideoDimensions(QTAtomContainer settings, int& width, int& height)
{
    width = height = 0;
    if (const QTAtom wpar = Find(settings, kParentAtomIsContainer, "WPar")) {
        const QTAtom wvid = Find(settings, wpar, "WVid");
        if (!wvid)
            return kParamErr;
        const uint8_t* v;
        bool sized;
        if (const OSErr err = Leaf(settings, wvid, 40, v, sized); err != noErr)
            return err;
        if (sized) {
            width = int16_t(LoadBE16(v + 4));
            height = int16_t(LoadBE16(v + 6));
        }
        return noErr;
    }
    const QTAtom wmv = Find(settings, kParentAtomIsContainer, "WMV ");
    if (!wmv)
        return kParamErr;
    // Each side that is found overwrites the status, so the height's result wins when both exist;
    // kParamErr remains when neither does.
    OSStatus status = kParamErr;
    auto side = [&](const char (&type)[5], int& value) {
        const QTAtom atom = Find(settings, wmv, type);
        if (!atom)
            return;
        const uint8_t* v;
        bool sized;
        status = Leaf(settings, atom, 2, v, sized);
        if (sized)
            value = int16_t(LoadBE16(v));
    };
    side("WIDT", width);
    side("HEIG", height);
    return status;
}

// Follows the same rules as the video getter: null only without a container, an empty one for
// unfit settings, and "WPar" before the older form.
QTAtomContainer GetWMAudioSettings(QTAtomContainer settings)
{
    QTAtomContainer out = nullptr;
    if (QTNewAtomContainer(&out) != noErr)
        return nullptr;
    uint32_t codec, sampleRate, bitRate;
    uint16_t channels, sampleSize;
    if (const QTAtom wpar = Find(settings, kParentAtomIsContainer, "WPar")) {
        const QTAtom waud = Find(settings, wpar, "WAud");
        const uint8_t* a;
        bool sized;
        if (!waud || Leaf(settings, waud, 28, a, sized) != noErr || !sized)
            return out;
        const uint16_t tag = LoadBE16(a + 4);
        codec = 0;
        // As with video, the byte at offset 2 decides whether a codec is named at all.
        if (a[2]) {
            switch (tag) {
            case 0x160: codec = FourCC("WMA1"); break;
            case 0x161: codec = FourCC("WMA2"); break;
            case 0x162: codec = FourCC("WMA3"); break;
            case 0x163: codec = FourCC("WMAL"); break;
            default: codec = 0x6D730000u + tag; break;   // "ms" and the tag
            }
        }
        // Whole hertz become 16.16 fixed point, so 44100 is stored as 0xAC440000.
        sampleRate = LoadBE32(a + 20) * 65536u;
        channels = a[8];
        sampleSize = a[9];
        bitRate = LoadBE32(a + 12);
    } else if (Find(settings, kParentAtomIsContainer, "WMA ")) {
        WMALegacySettings legacy;
        if (ReadWMALegacySettings(settings, legacy) != noErr)
            return out;
        codec = legacy.hasAudio ? FourCC("WMA ") : 0;
        // The older form already holds 16.16 fixed point; the mask drops the fraction.
        sampleRate = legacy.sampleRate & 0xFFFF0000u;
        channels = uint16_t(legacy.channels);
        sampleSize = uint16_t(legacy.sampleSize);
        // Thousands of bits per second again, so 128 becomes 128000.
        bitRate = legacy.averageRate * 1000u;
    } else {
        return out;
    }
    QTAtom soun = 0;
    if (QTInsertChild(out, kParentAtomIsContainer, QTAtomType(FourCC("soun")), 1, 0, 0, nullptr, &soun) != noErr)
        return out;
    // One buffer serves all five leaves; the 2-byte ones use its first half.
    uint8_t b[4];
    StoreBE32(b, sampleRate);
    Insert(out, soun, "ssrt", b, 4);
    StoreBE32(b, codec);
    Insert(out, soun, "ssct", b, 4);
    StoreBE16(b, channels);
    Insert(out, soun, "sscc", b, 2);
    StoreBE16(b, sampleSize);
    Insert(out, soun, "ssss", b, 2);
    StoreBE32(b, bitRate);
    Insert(out, soun, "arat", b, 4);
    return out;
}

}   // namespace UQTShims

// An index outside the table falls back to the source rate. Index 2 holds -2, so a source of 30
// gives 15, while index 18 gives 25 whatever the source.
float GetWMFrameRateFromIndex(int32_t index, float sourceRate)
{
    if (index < 0 || index > 20)
        return sourceRate;
    const float entry = kFrameRates[index];
    if (entry > 0)
        return entry;
    if (entry == 0)
        return sourceRate;
    return sourceRate / -entry;
}

// Finds the fixed rate nearest to the given one by ratio. The search relies on the positive
// entries rising with the index, and it never returns an entry that is relative to the source.
int32_t GetWMFrameRateIndex(float rate)
{
    int32_t previous = -1;
    for (int32_t i = 0; i < 21; ++i) {
        const float b = kFrameRates[i];
        if (b <= 0)
            continue;
        // The first positive entry has no lower neighbour, so rates up to 3 all get its index, 8.
        if (previous < 0) {
            if (b >= rate)
                return i;
        } else if (!(rate > b)) {
            const float a = kFrameRates[previous];
            // Compares the step up with the step down as ratios. For 27 between 25 and 29.97 these
            // are 1.11 and 1.08, so the lower entry wins; for 28 they are 1.07 and 1.12, so the
            // upper one does. A tie goes to the upper.
            return b / rate > rate / a ? previous : i;
        }
        // Rates above the last entry get the last index.
        if (i == 20)
            return 20;
        previous = i;
    }
    return 0;
}

// The record is handed over as raw bytes, so its layout must stay in step with the offsets in the
// field table.
OSStatus ReadWMVLegacySettings(QTAtomContainer c, WMVLegacySettings& record)
{
    return ReadLegacy(c, "WMV ", kVideoFields, reinterpret_cast<uint8_t*>(&record), sizeof record);
}

OSStatus ReadWMALegacySettings(QTAtomContainer c, WMALegacySettings& record)
{
    return ReadLegacy(c, "WMA ", kAudioFields, reinterpret_cast<uint8_t*>(&record), sizeof record);
}

OSStatus WriteWMVLegacySettings(QTAtomContainer c, const WMVLegacySettings& record)
{
    return WriteLegacy(c, "WMV ", kVideoFields, reinterpret_cast<const uint8_t*>(&record));
}

OSStatus WriteWMALegacySettings(QTAtomContainer c, const WMALegacySettings& record)
{
    return WriteLegacy(c, "WMA ", kAudioFields, reinterpret_cast<const uint8_t*>(&record));
}
