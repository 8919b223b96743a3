/*
 * Converts H.264 NAL units between Annex B start codes, length prefixes and the avcC configuration
 * record, and also filters, splits, inspects and scrambles them. Each call walks the caller's
 * buffer with a read position and, where sizes can differ, a separate write position. A 4-byte
 * start code and a 4-byte length take the same room, which lets several walks work in place. Annex
 * B input goes through LengthPrefixer, whose block loops pass on their search position and leave
 * the tail to Finish; the filtered variant then compacts that output. Only AVCConfigToAnnexB is
 * told its output capacity, so other callers must provide enough room.
 */
#include "AVCFraming.h"

#include <ByteOrder.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// Limits both the SPS entry that can be split and the total extension bytes collected while
// building a configuration record.
constexpr int32_t kScratch = 1024;

void PutStartCode(uint8_t* p) { StoreBE32(p, 1); }

bool IsStartCode4(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }

// Length of the start code at the input's start (3 or 4), or 0.
int32_t LeadingStartCode(const uint8_t* p, int32_t size)
{
    if (size >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1)
        return 3;
    if (size >= 4 && IsStartCode4(p))
        return 4;
    return 0;
}

// Looks only at the first payload-type byte, so a type of 255 or more, which starts with 0xFF,
// falls to the default and is dropped.
bool KeepSEI(uint8_t payloadType)
{
    switch (payloadType) {
    case 0: case 1: case 2: case 4: case 5: case 6: case 7: case 8: case 9:
    case 13: case 14: case 15: case 16: case 17: case 18:
        return true;
    default:
        return false;
    }
}

// SPS units (7) are dropped while PPS units (8) stay. SEI (6) is absent because Keeps decides it
// by payload type first.
bool KeepType(int32_t type)
{
    switch (type) {
    case 1: case 2: case 3: case 4: case 5: case 8: case 9: case 19:
        return true;
    default:
        return false;
    }
}

// Whether a length-prefixed NAL unit at p (length field of 4 bytes) passes the keep-set; payloadEnd bounds
// the look at an SEI's first payload-type byte.
bool Keeps(const uint8_t* nal, const uint8_t* end)
{
    const int32_t type = nal[0] & 0x1F;
    if (type == 6)
        return nal + 1 < end && KeepSEI(nal[1]);
    return KeepType(type);
}

// A length field that ends a walk: top bit set, 0, or past the bytes left.
bool BadLength(uint32_t length, int64_t left) { return (length & 0x80000000u) || length == 0 || length > left; }

}  // namespace

// Handles an SPS entry that has an SPS extension (type 13) packed behind it without a start code.
// The end of the parsed SPS syntax gives the split point. Returns 0 if the entry doesn't have that
// shape, and the caller then copies it whole.
int32_t SplitAVCPackedSPSExtension(const uint8_t* entry, int32_t size, uint8_t* output)
{
    if (size < 1 || size > kScratch || (entry[0] & 0x1F) != 7)
        return 0;
    uint8_t copy[kScratch];
    // The split point is found in unescaped bytes, so both halves must be escaped again when they
    // are written out.
    const int32_t unescaped = RemoveAVCEmulationPrevention(entry, copy, size);
    BitStream r(copy + 1, unescaped - 1);
    AVCSequenceParameterSet sps;
    if (!ReadAVCSequenceParameterSetSyntax(r, &sps))
        return 0;
    // The reader began after the NAL header byte, hence the 1: s is an offset into copy and should
    // land on the extension's own header byte.
    const int32_t s = 1 + r.GetBytePosition();
    if (unescaped - s < 4 || unescaped - s > 7 || (copy[s] & 0x1F) != 13)
        return 0;
    BitStream e(copy + s + 1, unescaped - s - 1);
    e.ReadExpGolomb();   // seq_parameter_set_id
    // The two reads are separate initialisers and so run left to right; swapping the declarators
    // would swap the fields.
    const uint32_t aux = e.ReadExpGolomb(), depth = e.ReadExpGolomb();
    if (aux < 1 || aux > 3 || depth > 4)
        return 0;
    int32_t n = 0;
    PutStartCode(output);
    n += 4;
    n += InsertAVCEmulationPrevention(copy, output + n, s);
    PutStartCode(output + n);
    n += 4;
    n += InsertAVCEmulationPrevention(copy + s, output + n, unescaped - s);
    return n;
}

// Returns the bytes of Annex B written, or 0 for a malformed record or too little room. Output
// order is SPS, SPS extensions, PPS, although the record stores the extensions last.
int32_t AVCConfigToAnnexB(const uint8_t* in, int32_t n, uint8_t* out, int32_t capacity)
{
    // Every entry trades a 2-byte length for a 4-byte start code and so grows by 2. With reading
    // at offset 6, the first entry needs n - 6 + 2 = n - 4 bytes of capacity.
    if (!in || !out || n < 24 || capacity < 24 || in[0] != 1 || (in[8] & 0x1F) != 7 || (in[5] & 0x1F) == 0 ||
        n - 6 <= 1 || capacity < n - 4)
        return 0;
    int32_t pos = 6, w = 0;
    const int32_t spsCount = in[5] & 0x1F;
    // Each NAL unit must fit: 4 bytes of start code and the entry.
    auto put = [&](const uint8_t* bytes, int32_t length) {
        if (length > capacity - w - 4)
            return false;
        PutStartCode(out + w);
        std::memcpy(out + w + 4, bytes, size_t(length));
        w += 4 + length;
        return true;
    };
    for (int32_t i = 0; i < spsCount; i++) {
        // The same room rule for later entries: all remaining input plus 2 bytes of growth. The
        // first entry was covered by the opening check.
        if (i > 0 && (n - pos < 2 || capacity - w < n - pos + 2))
            return 0;
        const int32_t length = int32_t(LoadBE16(in + pos));
        pos += 2;
        if (length < 4 || length > n - pos || (in[pos] & 0x1F) != 7)
            return 0;
        // Room for two start codes and a payload that gains at most one escape byte for every two
        // bytes.
        uint8_t split[8 + kScratch * 3 / 2 + 2];
        const int32_t k = SplitAVCPackedSPSExtension(in + pos, length, split);
        if (k > 0) {
            if (k > capacity - w)
                return 0;
            std::memcpy(out + w, split, size_t(k));
            w += k;
        } else if (!put(in + pos, length)) {
            return 0;
        }
        pos += length;
    }
    // Extensions found at the end of the record are inserted here, between the SPS and PPS units.
    const int32_t spsEnd = w;
    // A record that stops after its SPS entries is accepted, and the SPS units alone are returned.
    if (n - pos < 2 || capacity - w < n - pos + 2)
        return w;
    const int32_t ppsCount = in[pos];
    // The PPS count byte is still unread here, so n - pos + 1 equals the usual remaining input
    // plus 2 once pos has moved past it.
    if (ppsCount == 0 || n - pos == 2 || capacity - w < n - pos + 1)
        return 0;
    pos++;
    for (int32_t i = 0; i < ppsCount; i++) {
        if (i > 0 && (n - pos < 2 || capacity - w < n - pos + 2))
            return 0;
        const int32_t length = int32_t(LoadBE16(in + pos));
        pos += 2;
        if (length < 4 || length > n - pos || (in[pos] & 0x1F) != 8 || !put(in + pos, length))
            return 0;
        pos += length;
    }
    bool failed = false;
    // The optional tail is recognised by its reserved bits being all ones and a nonzero extension
    // count. Anything else after the PPS entries is ignored.
    if (n - pos > 4 && (in[pos] & 0xFC) == 0xFC && (in[pos + 1] & 0xF8) == 0xF8 && (in[pos + 2] & 0xF8) == 0xF8 &&
        in[pos + 3] != 0) {
        const int32_t count = in[pos + 3];
        pos += 4;
        int32_t insertAt = spsEnd;
        for (int32_t i = 0; i < count && !failed; i++) {
            if (n - pos < 2 || capacity - w < n - pos + 2) {
                failed = true;
                break;
            }
            const int32_t length = int32_t(LoadBE16(in + pos));
            pos += 2;
            if (length <= 0 || length > n - pos || (in[pos] & 0x1F) != 13 || length > capacity - w - 4) {
                failed = true;
                break;
            }
            // Move what follows the SPS units back and put the extension in the gap, in record order.
            std::memmove(out + insertAt + 4 + length, out + insertAt, size_t(w - insertAt));
            PutStartCode(out + insertAt);
            std::memcpy(out + insertAt + 4, in + pos, size_t(length));
            insertAt += 4 + length;
            w += 4 + length;
            pos += length;
        }
    }
    // Unused capacity is filled with 0xFF, so the whole of out up to capacity gets written, even
    // when a bad extension makes the result 0.
    std::memset(out + w, 0xFF, size_t(capacity - w));
    return failed ? 0 : w;
}

// Builds an avcC record in out from the parameter sets at the head of an Annex B stream. Units
// ahead of the first SPS are skipped; after it, the first non-empty unit that isn't an SPS, SPS
// extension or PPS ends the scan. Returns the record size, or 0 without an SPS.
int32_t MakeAVCConfigRecordFromAnnexB(const uint8_t* in, int32_t size, uint8_t* out)
{
    const int32_t lead = LeadingStartCode(in, size);
    if (lead == 0 || size <= lead)
        return 0;
    // NAL units: start and end (the zero before a 4-byte start code belongs to the start code).
    uint8_t extensions[kScratch];
    int32_t extensionLength = 0;
    // Offsets of the two count bytes in out, with -1 meaning not written yet. They also tell which
    // part of the record is being built.
    int32_t w = 0, spsCountAt = -1, ppsCountAt = -1;
    auto appendExtensions = [&]() {
        if (extensionLength > 0) {
            std::memcpy(out + w, extensions, size_t(extensionLength));
            w += extensionLength;
        }
        return w;
    };
    int32_t start = lead;
    while (start < size) {
        int32_t end = size, next = size;
        for (int32_t i = start; i + 2 < size; i++) {
            if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) {
                // In 00 00 01 09 F0 00 00 00 01 the scan matches at index 6; the zero at index 5
                // belongs to the start code, so the unit is the two bytes 09 F0.
                end = (i > start && in[i - 1] == 0) ? i - 1 : i;
                next = i + 3;
                break;
            }
        }
        const uint8_t* nal = in + start;
        const int32_t length = end - start;
        if (length > 0) {
            const int32_t type = nal[0] & 0x1F;
            auto entry = [&]() {
                out[w] = uint8_t(length >> 8);
                out[w + 1] = uint8_t(length);
                std::memcpy(out + w + 2, nal, size_t(length));
                w += 2 + length;
            };
            if (type == 7) {
                // Consecutive SPS units share one record. An SPS arriving after a PPS starts the
                // record over, discarding the earlier sets and extensions.
                if (spsCountAt >= 0 && ppsCountAt < 0) {
                    out[spsCountAt]++;
                } else {
                    w = 0;
                    extensionLength = 0;
                    ppsCountAt = -1;
                    out[w++] = 1;
                    // Profile, compatibility flags and level are copied from the three bytes
                    // behind the SPS header, with zeros standing in if the unit is shorter.
                    for (int32_t k = 1; k <= 3; k++)
                        out[w++] = k < length ? nal[k] : 0;
                    // Reserved ones plus length size minus one = 3, meaning 4-byte lengths. The
                    // 0xE1 that follows is three reserved ones and an SPS count of 1.
                    out[w++] = 0xFF;
                    spsCountAt = w;
                    out[w++] = 0xE1;
                }
                entry();
            } else if (type == 13 && spsCountAt >= 0) {
                // An extension that no longer fits its area is left out.
                const int32_t header = extensionLength == 0 ? 4 : 0;
                if (header + 2 + length <= kScratch - extensionLength) {
                    if (header) {
                        extensions[0] = 0xFD;
                        extensions[1] = 0xF8;
                        extensions[2] = 0xF8;
                        extensions[3] = 0;
                        extensionLength = 4;
                    }
                    extensions[3]++;
                    extensions[extensionLength] = uint8_t(length >> 8);
                    extensions[extensionLength + 1] = uint8_t(length);
                    std::memcpy(extensions + extensionLength + 2, nal, size_t(length));
                    extensionLength += 2 + length;
                }
            } else if (type == 8 && spsCountAt >= 0) {
                if (ppsCountAt < 0) {
                    ppsCountAt = w;
                    out[w++] = 0;
                }
                out[ppsCountAt]++;
                entry();
            } else if (spsCountAt >= 0) {
                return appendExtensions();
            }
        }
        start = next;
    }
    if (spsCountAt < 0)
        return 0;
    return appendExtensions();
}

namespace {

// Annex B to length prefixes in one pass: each block of input is stored at its place in the output
// before it is searched. Within a NAL unit the output runs a fixed distance ahead of the input, and that
// distance only grows (a 4-byte length replaces a start code of 3 or 4 bytes), so bytes stored past a
// unit's end are rewritten by the units after it and no store reaches past the final output.
struct LengthPrefixer {
    const uint8_t* in;
    uint8_t* out;
    int32_t size, lead;
    // nalStart is an output index, just past the current unit's length field; copyFrom and search
    // are input indexes. Bytes before search have been checked for an ending 01.
    int32_t nalStart = 4, copyFrom, search, ahead;   // ahead: output index - input index in this unit

    // A 3-byte start code puts the output one byte ahead at once, a 4-byte one leaves it level.
    // The first 01 that can count needs two zeros after the start code, hence l + 2.
    LengthPrefixer(const uint8_t* i, uint8_t* o, int32_t n, int32_t l)
        : in(i), out(o), size(n), lead(l), copyFrom(l), search(l + 2), ahead(4 - l) {}

    // The 01 of a start code at j: the unit ends before its zeros, and before a third zero in front.
    void EndUnit(int32_t j)
    {
        const int32_t end = (j - lead >= 3 && in[j - 3] == 0) ? j - 3 : j - 2;
        StoreBE32(out + nalStart - 4, uint32_t(end + ahead - nalStart));
        nalStart = end + ahead + 4;
        copyFrom = j + 1;
        ahead = nalStart - copyFrom;
        search = j + 3;   // the next 01 needs two zeros after this one
    }

    // Copies the input from copyFrom up to the search point, which the block loops start from.
    void CatchUp() { std::memcpy(out + copyFrom + ahead, in + copyFrom, size_t(std::min(search, size) - copyFrom)); }

#if defined(__SSE2__)
    // Blocks end before the last byte, whose 01 never counts; search >= 5, so the two bytes in front of
    // each block exist.
    void Blocks16()
    {
        const __m128i ones = _mm_set1_epi8(1), zeros = _mm_setzero_si128();
        while (search <= size - 1 - 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + search));
            const __m128i before1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + search - 1));
            const __m128i before2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + search - 2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + search + ahead), v);
            const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(v, ones),
                                              _mm_cmpeq_epi8(_mm_or_si128(before1, before2), zeros));
            const unsigned mask = unsigned(_mm_movemask_epi8(hit));
            if (mask == 0) {
                search += 16;
                continue;
            }
            // Only the lowest hit is used. Later ones in the block are found again, because ahead
            // may have changed and the bytes must be stored at their new place.
            EndUnit(search + __builtin_ctz(mask));
            CatchUp();
        }
    }

    // 64 bytes a round: masks of the zeros and ones, the zeros moved up one and two places (the bytes in
    // front of the block filling the gaps) pick the 01s that follow two zeros.
    [[gnu::target("avx2")]] void Blocks64()
    {
        const __m256i ones = _mm256_set1_epi8(1), zeros = _mm256_setzero_si256();
        // Locals, since stores through byte pointers could otherwise change the members.
        const uint8_t* const src = in;
        const int32_t last = size - 1;
        while (search <= last - 64) {
            int32_t at = search;
            uint8_t* const dst = out + ahead;
            // Bit 1 stands for the byte just before the block and bit 0 for the one before that,
            // the same layout that z >> 62 hands to the next round.
            uint64_t zerosBefore = uint64_t(src[at - 1] == 0) << 1 | uint64_t(src[at - 2] == 0);
            uint64_t hit = 0;
            for (; at <= last - 64; at += 64) {
                const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at));
                const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at + 32));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at), a);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at + 32), b);
                const uint64_t z = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zeros))) |
                                   uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, zeros)))) << 32;
                const uint64_t o = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, ones))) |
                                   uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, ones)))) << 32;
                // For a 01 at byte 1 of the block, bit 1 needs z's bit 0 (the byte before it) and
                // zerosBefore's bit 1 (the last byte of the previous block).
                hit = o & (z << 1 | zerosBefore >> 1) & (z << 2 | zerosBefore);
                if (hit != 0)
                    break;
                zerosBefore = z >> 62;
            }
            // All input before at is already stored, so Blocks16 can carry on from search without
            // copying anything again.
            search = at;
            if (hit == 0)
                return;
            EndUnit(at + __builtin_ctzll(hit));
            CatchUp();
        }
    }
#endif

    // The rest byte by byte, from a point up to which everything is in place.
    int32_t Finish(int32_t copied)
    {
        // The last byte is left out of the search: a start code with nothing behind it opens no
        // unit and stays in the current one.
        while (search < size - 1) {
            const void* found = std::memchr(in + search, 1, size_t(size - 1 - search));
            if (!found)
                break;
            const int32_t j = int32_t(static_cast<const uint8_t*>(found) - in);
            if (in[j - 1] != 0 || in[j - 2] != 0) {
                search = j + 1;
                continue;
            }
            std::memcpy(out + copied + ahead, in + copied, size_t(j - copied));
            EndUnit(j);
            copied = copyFrom;
        }
        // The final unit runs to the end of the input, trailing zeros included, and its length can
        // only be filled in now.
        std::memcpy(out + copied + ahead, in + copied, size_t(size - copied));
        StoreBE32(out + nalStart - 4, uint32_t(size + ahead - nalStart));
        return size + ahead;
    }
};

#if defined(__SSE2__)
// Blocks64 is compiled for AVX2 whatever the build flags, so it may run only after this check of
// the processor.
const bool kHaveAVX2 = __builtin_cpu_supports("avx2") != 0;
#endif

} // namespace

// Needs separate buffers: the output can run ahead of the input and would overwrite unread bytes.
// Each 3-byte start code makes the result one byte longer. Returns 0 if the input doesn't begin
// with a start code or holds nothing after it.
int32_t ConvertAVCAnnexBToLengthPrefixed(const uint8_t* in, uint8_t* out, int32_t size)
{
    const int32_t lead = LeadingStartCode(in, size);
    if (lead == 0 || size <= lead)
        return 0;
    LengthPrefixer p(in, out, size, lead);
#if defined(__SSE2__)
    p.CatchUp();
    if (kHaveAVX2)
        p.Blocks64();
    p.Blocks16();
    // After a hit near the end, search can lie past size, while CatchUp has copied only up to
    // size.
    return p.Finish(std::min(p.search, size));
#else
    return p.Finish(p.copyFrom);
#endif
}

int32_t ConvertAVCAnnexBToFilteredLengthPrefixed(const uint8_t* in, uint8_t* out, int32_t size)
{
    const int32_t framed = ConvertAVCAnnexBToLengthPrefixed(in, out, size);
    // Filtering in place works because kept units only ever move towards the front.
    return framed == 0 ? 0 : FilterAVCLengthPrefixedNALUnits(out, out, framed);
}

// Works in place when out equals in. A bad length returns the converted byte count negated, which
// is 0 if the first unit is bad; one to three leftover bytes are ignored.
int32_t ConvertAVCLengthPrefixedToAnnexB(const uint8_t* in, uint8_t* out, int32_t size)
{
    int32_t offset = 0;
    while (size - offset >= 4) {
        const uint32_t length = LoadBE32(in + offset);
        if (BadLength(length, int64_t(size) - offset - 4))
            return -offset;
        if (out != in)
            std::memcpy(out + offset + 4, in + offset + 4, length);
        PutStartCode(out + offset);
        offset += 4 + int32_t(length);
    }
    return offset;
}

// Takes length fields of 1 to 4 bytes and treats other sizes as 4. Each unit grows by 4 -
// lengthSize, so with shorter fields a call in place would overwrite the next unit's length.
int32_t ConvertAVCNALUnitsToAnnexB(const uint8_t* in, uint8_t* out, int32_t size, int32_t lengthSize)
{
    if (lengthSize < 1 || lengthSize > 4)
        lengthSize = 4;
    int32_t i = 0, o = 0;
    while (size - i >= lengthSize) {
        int64_t length = 0;
        for (int32_t k = 0; k < lengthSize; k++)
            length = length << 8 | in[i + k];
        if (lengthSize == 4)
            length = int32_t(uint32_t(length));   // a set top bit reads as negative
        if (length <= 0 || length > size - i - lengthSize)
            break;
        // The payload moves before the start code is written: in place with a 2-byte field, the
        // start code would cover the first two payload bytes.
        std::memmove(out + o + 4, in + i + lengthSize, size_t(length));
        PutStartCode(out + o);
        i += lengthSize + int32_t(length);
        o += 4 + int32_t(length);
    }
    return o;
}

// The sizes exclude the 4-byte start codes. The walk stops at the first place without a 4-byte
// start code or with a size that doesn't fit, and returns the bytes converted so far.
int32_t ReplaceAVCStartCodesWithLengths(uint8_t* buffer, int32_t size, const int32_t* nalSizes, int32_t count)
{
    if (count <= 0 || nalSizes[0] > size)
        return 0;
    int32_t offset = 0;
    for (int32_t i = 0; i < count && size - offset >= 4 && IsStartCode4(buffer + offset); i++) {
        if (nalSizes[i] < 0 || nalSizes[i] > size - offset - 4)
            break;
        StoreBE32(buffer + offset, uint32_t(nalSizes[i]));
        offset += nalSizes[i] + 4;
    }
    return offset;
}

int32_t ReplaceAVCLengthsWithStartCodes(uint8_t* buffer, int32_t size, int32_t* nalSizes, int32_t* count)
{
    int32_t offset = 0, n = 0;
    // A unit takes at least 4 + 1 bytes, so size / 5 entries in nalSizes are enough and the limit
    // cuts off no valid unit.
    while (size - offset >= 4 && n < size / 5) {
        const uint32_t length = LoadBE32(buffer + offset);
        if (BadLength(length, int64_t(size) - offset - 4))
            break;
        PutStartCode(buffer + offset);
        nalSizes[n++] = int32_t(length);
        offset += 4 + int32_t(length);
    }
    *count = n;
    return offset;
}

// Keeps whole units with their length fields and closes the gaps. A bad length ends the walk, and
// everything from there on is dropped.
int32_t FilterAVCLengthPrefixedNALUnits(const uint8_t* in, uint8_t* out, int32_t size)
{
    int32_t offset = 0, o = 0;
    while (size - offset >= 4) {
        const uint32_t length = LoadBE32(in + offset);
        if (BadLength(length, int64_t(size) - offset - 4))
            break;
        if (Keeps(in + offset + 4, in + size)) {
            std::memmove(out + o, in + offset, length + 4);
            o += int32_t(length) + 4;
        }
        offset += int32_t(length) + 4;
    }
    return o;
}

// Expects slice just past the NAL header with 32 readable bytes, whatever the slice's real length.
// Returns the slice type as 0 to 4 for coded values up to 9, or -1 on failure. pictureStructure
// becomes 0 for unknown, 1 top field, 2 bottom field, 3 frame.
int32_t PeekAVCSliceType(const uint8_t* slice, const AVCSliceParsingParameters* p, int32_t* firstMbInSlice,
                         int32_t* pictureStructure)
{
    *pictureStructure = 0;
    const uint32_t word = LoadBE32(slice);
    if (word == 0) {
        *firstMbInSlice = -1;
        return -1;
    }
    // Both codes from the first word alone.
    uint32_t zeros = uint32_t(__builtin_clz(word));
    // An Exp-Golomb code with z leading zeros is 2z + 1 bits long, so more than 15 zeros can't fit
    // in the word.
    if (2 * zeros + 1 > 32) {
        *firstMbInSlice = -1;
        return -1;
    }
    BitStream r(slice, 32);
    *firstMbInSlice = int32_t(r.ReadExpGolomb());
    const int32_t used = r.GetBytePosition() * 8 + r.GetBitOffset();
    // With a first byte of 0x9C (1 00111 00), the first code is 0 and uses 1 bit. The rest starts
    // with two zeros, so 1 + 5 bits fit, and the value 6 folds to type 1.
    const uint32_t rest = used >= 32 ? 0 : word << used;
    if (rest == 0)
        return -1;
    zeros = uint32_t(__builtin_clz(rest));
    if (used + 2 * int32_t(zeros) + 1 > 32)
        return -1;
    int32_t sliceType = int32_t(r.ReadExpGolomb());
    if (sliceType >= 5 && sliceType <= 9)
        sliceType -= 5;
    *pictureStructure = p->frameNumBits > 0 ? 3 : 0;
    // Without frameNumBits the field flags can't be located, and with frame_mbs_only_flag set they
    // aren't coded.
    if (p->frameNumBits <= 0 || p->frame_mbs_only_flag)
        return sliceType;
    r.ReadExpGolomb();   // pic_parameter_set_id
    if (p->separate_colour_plane_flag)
        r.ReadBits(2);
    r.ReadBits(uint32_t(std::min(p->frameNumBits, 32)));
    // The second bit means bottom field only if the first is set; otherwise it belongs to the next
    // syntax element and is ignored.
    const uint32_t field = r.ReadBit(), bottom = r.ReadBit();
    // The header must end inside the 32 bytes.
    if (r.GetBytePosition() >= 32)
        return -1;
    if (field)
        *pictureStructure = bottom ? 2 : 1;
    return sliceType;
}

// Returns a pointer into data at the text behind the 16-byte UUID of the first matching user data
// SEI, so it lives only as long as data. Only the first message of each SEI unit is examined.
// textLength is left alone when nothing is found.
const uint8_t* FindAVCEncoderInfoSEI(const uint8_t* data, int32_t size, int32_t lengthSize, int32_t* textLength)
{
    if (lengthSize < 1 || lengthSize > 4)
        lengthSize = 4;
    int32_t offset = 0;
    while (size - offset >= lengthSize) {
        int64_t length = 0;
        for (int32_t k = 0; k < lengthSize; k++)
            length = length << 8 | data[offset + k];
        if (lengthSize == 4)
            length = int32_t(uint32_t(length));
        if (length <= 0 || length > size - offset - lengthSize)
            return nullptr;
        const uint8_t* nal = data + offset + lengthSize;
        if ((nal[0] & 0x1F) == 6 && length > 32 && nal[1] == 5) {
            int64_t payloadSize = nal[2];
            int64_t at = 3;
            // Sizes of 255 and up continue while bytes are 0xFF: FF 2A gives 255 + 42 = 297 with
            // at = 4, so the text starts at nal + 20 and is 281 bytes long.
            if (nal[2] == 0xFF) {
                while (at < length) {
                    const uint8_t b = nal[at++];
                    payloadSize += b;
                    if (b != 0xFF)
                        break;
                }
            }
            if (payloadSize < 16 || payloadSize > length - at)
                return nullptr;
            if (payloadSize > 20 && std::memcmp(nal + at + 16, "x264", 4) == 0) {
                *textLength = int32_t(payloadSize - 16);
                return nal + at + 16;
            }
        }
        offset += lengthSize + int32_t(length);
    }
    return nullptr;
}

// Shifts the value by at most one period towards zero: 65000 with period 65536 becomes -536. On a
// tie, such as 32768, the original value stays.
int64_t NearestWrappedDifference(int64_t* value, int32_t period)
{
    int64_t best = *value;
    for (int64_t candidate : {*value + period, *value - period})
        if (std::llabs(candidate) < std::llabs(best))
            best = candidate;
    *value = best;
    return best;
}

// Reads the four bytes as mixed-radix digits, lowest first, the inverse of the divisions in
// ScrambleAVCBuffer.
uint32_t ReadScrambledAVCLength(const uint8_t* b)
{
    return b[0] + b[1] * kAVCScrambleRadix0 + b[2] * kAVCScrambleRadix0 * kAVCScrambleRadix1 +
           b[3] * kAVCScrambleRadix0 * kAVCScrambleRadix1 * kAVCScrambleRadix2;
}

namespace {

// XOR with a value that depends only on index and length, so a second pass with the same length
// restores the bytes. kAVCScrambleOffset must not be 0, or an index divisible by the modulus would
// divide by zero.
void Combine(uint8_t* buffer, int32_t from, int32_t to, uint32_t length)
{
    for (int32_t i = from; i < to; i++)
        buffer[i] ^= uint8_t(length % ((uint32_t(i) % kAVCScrambleModulus) + kAVCScrambleOffset));
}

}  // namespace

bool UnscrambleAVCBuffer(uint8_t* buffer, int32_t size)
{
    if (!buffer || size < 4)
        return false;
    // A buffer that already starts with a start code counts as unscrambled and is left unchanged.
    if (IsStartCode4(buffer))
        return true;
    const uint32_t length = ReadScrambledAVCLength(buffer);
    // The stored length may be one less than size; the extra last byte then stays untouched.
    if (length != uint32_t(size) && length != uint32_t(size) - 1)
        return false;
    Combine(buffer, 4, int32_t(length), length);
    PutStartCode(buffer);
    return true;
}

bool ScrambleAVCBuffer(uint8_t* buffer, int32_t size)
{
    if (!buffer || size < 4 || !IsStartCode4(buffer))
        return false;
    const uint32_t length = uint32_t(size);
    // The payload starts at index 4, so the header bytes take no part in the XOR and can be
    // replaced afterwards.
    Combine(buffer, 4, size, length);
    buffer[0] = uint8_t(length % kAVCScrambleRadix0);
    buffer[1] = uint8_t(length / kAVCScrambleRadix0 % kAVCScrambleRadix1);
    buffer[2] = uint8_t(length / (kAVCScrambleRadix0 * kAVCScrambleRadix1) % kAVCScrambleRadix2);
    buffer[3] = uint8_t(length / (kAVCScrambleRadix0 * kAVCScrambleRadix1 * kAVCScrambleRadix2));
    return true;
}
