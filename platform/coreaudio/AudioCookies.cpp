/*
 * Turns the configuration bytes that come with AAC, Apple Lossless and WMA sound into what
 * libavcodec needs, and lays out cookies for AAC, Apple Lossless and AC-3. The readers tell bare
 * data from a run of big-endian size-and-type atoms, then walk down to the one element they want,
 * checking each length against its container before stepping over it. The builders count an atom's
 * header in its size but only the payload in a descriptor's length. Nothing is kept between calls.
 */
#include "AudioCookies.h"

#include <ByteOrder.h>

#include <cstring>

namespace coreaudio {
namespace {

constexpr UInt32 Tag(const char (&s)[5]) { return FourCC(s); }

// A descriptor header inside [p, end): its tag and the payload's bounds. The expandable length takes at
// most four bytes and must fit in what remains.
bool ReadDescriptor(const UInt8*& p, const UInt8* end, UInt8& tag, const UInt8*& body, const UInt8*& bodyEnd)
{
    if (end - p < 2)
        return false;
    tag = *p++;
    size_t length = 0;
    // Each length byte gives seven bits, high ones first, and its top bit says that another
    // follows: 81 05 is 1 << 7 | 5 = 133, and the padded form 80 80 80 22 is 34. Four bytes give
    // at most 28 bits, so the shift cannot overflow.
    for (int i = 0;; ++i) {
        if (i == 4 || p == end)
            return false;
        const UInt8 b = *p++;
        length = length << 7 | (b & 0x7F);
        if (!(b & 0x80))
            break;
    }
    if (length > size_t(end - p))
        return false;
    body = p;
    bodyEnd = p + length;
    p = bodyEnd;
    return true;
}

// The AudioSpecificConfig in an ES descriptor's payload.
bool ConfigFromESDescriptor(const UInt8* p, const UInt8* end, std::vector<UInt8>& config)
{
    UInt8 tag;
    const UInt8 *body, *bodyEnd;
    if (!ReadDescriptor(p, end, tag, body, bodyEnd) || tag != 0x03)
        return false;
    if (bodyEnd - body < 3)
        return false;
    // Two bytes of stream ID come first, then the flags that say which optional fields stand
    // before the nested descriptors.
    const UInt8 flags = body[2];
    size_t skip = 3;
    if (flags & 0x80)   // depends on another stream
        skip += 2;
    if (flags & 0x40) {   // URL
        if (size_t(bodyEnd - body) <= skip)
            return false;
        // A length byte and then the text: with only this flag set and a length of 5, skip becomes
        // 3 + 1 + 5 = 9. The sum is checked against the payload once all optional fields are in.
        skip += 1 + body[skip];
    }
    if (flags & 0x20)   // OCR stream
        skip += 2;
    if (skip > size_t(bodyEnd - body))
        return false;
    body += skip;
    while (body < bodyEnd) {
        const UInt8 *sub, *subEnd;
        if (!ReadDescriptor(body, bodyEnd, tag, sub, subEnd))
            return false;
        if (tag != 0x04)
            continue;
        // The 13 fixed bytes are object type, stream type, a three-byte buffer size and two
        // four-byte bit rates, as BuildAACCookie writes them.
        if (subEnd - sub < 13)
            return false;
        sub += 13;
        while (sub < subEnd) {
            const UInt8 *dsi, *dsiEnd;
            if (!ReadDescriptor(sub, subEnd, tag, dsi, dsiEnd))
                return false;
            if (tag == 0x05) {
                if (dsi == dsiEnd)
                    return false;
                config.assign(dsi, dsiEnd);
                return true;
            }
        }
        return false;
    }
    return false;
}

// Calls f(type, payload, payloadEnd) for each atom of a run inside [p, end) until it returns true; false
// when the run is malformed (a size below 8 or past the end) before that, or ends without a match.
template <class F> bool WalkAtoms(const UInt8* p, const UInt8* end, F&& f)
{
    while (end - p >= 8) {
        const UInt32 size = LoadBE32(p);
        const UInt32 type = LoadBE32(p + 4);
        // Only the all-zero header ends the walk here. A terminator of size 8 passes the size
        // check and reaches f as an atom of type 0 without payload.
        if (size == 0 && type == 0)
            return false;   // terminator
        if (size < 8 || size > size_t(end - p))
            return false;
        if (f(type, p + 8, p + size))
            return true;
        p += size;
    }
    return false;
}

WaveFormatStatus ReadWaveFormat(const UInt8* p, size_t size, UInt16 tag, WaveFormat& format)
{
    if (size < 18)
        return WaveFormatStatus::Short;
    if (LoadLE16(p) != tag)
        return WaveFormatStatus::WrongTag;
    const size_t extra = LoadLE16(p + 16);
    // size is at least 18 here, so the subtraction cannot wrap. Of 28 bytes, 10 extra ones fit
    // exactly and 11 are refused, before format has been touched.
    if (extra > size - 18)
        return WaveFormatStatus::ExtraPastEnd;
    format.tag = tag;
    format.channels = LoadLE16(p + 2);
    format.sampleRate = LoadLE32(p + 4);
    format.bytesPerSecond = LoadLE32(p + 8);
    format.blockAlign = LoadLE16(p + 12);
    format.bitsPerSample = LoadLE16(p + 14);
    format.extra.assign(p + 18, p + 18 + extra);
    return WaveFormatStatus::OK;
}

// Whether the bytes open with an atom header (a printable type after a size) or a terminator. A bare
// WAVEFORMATEX never does: its bytes 4 to 7 are the sample rate, little-endian, whose last byte is zero.
bool StartsWithAtom(const UInt8* p, size_t size)
{
    if (size < 8)
        return false;
    if (LoadBE32(p + 4) == 0 && (LoadBE32(p) == 0 || LoadBE32(p) == 8))
        return true;
    for (int i = 4; i < 8; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E)
            return false;
    return true;
}

// The 'wfex' of a run of atoms inside [p, end), looking into 'wave'.
WaveFormatStatus WaveFormatInAtoms(const UInt8* p, const UInt8* end, UInt16 tag, WaveFormat& format, int depth)
{
    while (end - p >= 8) {
        const UInt32 size = LoadBE32(p);
        const UInt32 type = LoadBE32(p + 4);
        if (type == 0 && (size == 0 || size == 8))
            break;   // terminator
        if (size < 8 || size > size_t(end - p))
            return WaveFormatStatus::BadAtom;
        if (type == Tag("wfex"))
            return ReadWaveFormat(p + 8, size - 8, tag, format);
        // One level of nesting is followed: a 'wave' inside a 'wave' is skipped like other atoms.
        // If the inner run has no 'wfex' the search goes on behind it, while any other result,
        // failure included, is final.
        if (type == Tag("wave") && depth == 0) {
            const WaveFormatStatus s = WaveFormatInAtoms(p + 8, p + size, tag, format, depth + 1);
            if (s != WaveFormatStatus::NoWaveFormat)
                return s;
        }
        p += size;
    }
    return WaveFormatStatus::NoWaveFormat;
}

}   // namespace

WaveFormatStatus WaveFormatFromCookie(const UInt8* cookie, size_t size, UInt16 tag, WaveFormat& format)
{
    if (!cookie || size == 0)
        return WaveFormatStatus::Missing;
    if (StartsWithAtom(cookie, size))
        return WaveFormatInAtoms(cookie, cookie + size, tag, format, 0);
    return ReadWaveFormat(cookie, size, tag, format);
}

bool AACConfigFromCookie(const UInt8* cookie, size_t size, std::vector<UInt8>& config)
{
    if (!cookie || size < 2)
        return false;
    const UInt8* end = cookie + size;
    // Read as an atom size, a leading 03 would mean at least 48 MiB, so the first byte tells the
    // two forms apart.
    if (cookie[0] == 0x03)
        return ConfigFromESDescriptor(cookie, end, config);
    return WalkAtoms(cookie, end, [&](UInt32 type, const UInt8* body, const UInt8* bodyEnd) {
        if (type != Tag("esds"))
            return false;
        return bodyEnd - body >= 4 && ConfigFromESDescriptor(body + 4, bodyEnd, config);
    });
}

bool ALACAtomFromCookie(const UInt8* cookie, size_t size, std::vector<UInt8>& atom)
{
    if (!cookie)
        return false;
    if (size == 24) {
        atom.clear();
        AppendBE32(atom, 36);
        AppendBE32(atom, Tag("alac"));
        AppendBE32(atom, 0);
        atom.insert(atom.end(), cookie, cookie + 24);
        return true;
    }
    return WalkAtoms(cookie, cookie + size, [&](UInt32 type, const UInt8* body, const UInt8* bodyEnd) {
        // The 28 bytes are version and flags plus the 24-byte configuration. Going back 8 bytes
        // takes in the header, for 36 in all.
        if (type != Tag("alac") || bodyEnd - body != 28)
            return false;
        atom.assign(body - 8, bodyEnd);
        return true;
    });
}

std::vector<UInt8> BuildAACCookie(const std::vector<UInt8>& config, UInt32 avgBitRate, UInt32 maxBitRate)
{
    auto length = [](std::vector<UInt8>& v, size_t n) {
        v.insert(v.end(), {0x80, 0x80, 0x80, UInt8(n)});
    };
    // Built from the inside out, since each length needs the finished size of what it encloses. A
    // 2-byte config gives a 7-byte 0x05 descriptor, a 0x04 payload of 13 + 7 = 20 and an outer
    // payload of 3 + 25 + 6 = 34, 39 bytes in all.
    std::vector<UInt8> dsi{0x05};
    length(dsi, config.size());
    dsi.insert(dsi.end(), config.begin(), config.end());

    std::vector<UInt8> dcd{0x04};
    length(dcd, 13 + dsi.size());
    dcd.insert(dcd.end(), {0x40, 0x15, 0x00, 0x18, 0x00});   // MPEG-4 audio, audio stream, buffer 6144
    // The maximum comes first in the descriptor, the reverse of the parameter order.
    AppendBE32(dcd, maxBitRate);
    AppendBE32(dcd, avgBitRate);
    dcd.insert(dcd.end(), dsi.begin(), dsi.end());

    const std::vector<UInt8> sl{0x06, 0x80, 0x80, 0x80, 0x01, 0x02};
    std::vector<UInt8> es{0x03};
    length(es, 3 + dcd.size() + sl.size());
    es.insert(es.end(), {0, 0, 0});
    es.insert(es.end(), dcd.begin(), dcd.end());
    es.insert(es.end(), sl.begin(), sl.end());
    return es;
}

std::vector<UInt8> BuildALACCookie(const std::vector<UInt8>& alacAtom)
{
    std::vector<UInt8> v;
    AppendBE32(v, 12);
    AppendBE32(v, Tag("frma"));
    AppendBE32(v, Tag("alac"));
    v.insert(v.end(), alacAtom.begin(), alacAtom.end());
    AppendBE32(v, 8);
    AppendBE32(v, 0);
    return v;
}

std::vector<UInt8> BuildAC3Cookie(UInt32 sampleRate, UInt32 bitRate, UInt32 acmod, bool lfe)
{
    // A rate's index in this table is the code written into the atom, so the order of the entries
    // must not change.
    static const UInt32 kRates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
    UInt32 fscod;
    switch (sampleRate) {
    case 48000: fscod = 0; break;
    case 44100: fscod = 1; break;
    case 32000: fscod = 2; break;
    default: return {};
    }
    int code = -1;
    for (size_t i = 0; i < sizeof kRates / sizeof kRates[0]; ++i)
        if (kRates[i] * 1000 == bitRate)
            code = int(i);
    if (code < 0)
        return {};
    // fscod(2) bsid(5) bsmod(3) acmod(3) lfeon(1) bit_rate_code(5) reserved(5)
    const UInt32 bits = fscod << 22 | 8u << 17 | 0u << 14 | (acmod & 7) << 11 | UInt32(lfe) << 10 | UInt32(code) << 5;
    // For 48000 Hz, 448000 bit/s, acmod 7 and lfe set, code is 15 and bits is 0x103DE0, stored as
    // 10 3D E0.
    std::vector<UInt8> v;
    AppendBE32(v, 11);
    AppendBE32(v, Tag("dac3"));
    v.push_back(UInt8(bits >> 16));
    v.push_back(UInt8(bits >> 8));
    v.push_back(UInt8(bits));
    return v;
}

}   // namespace coreaudio
