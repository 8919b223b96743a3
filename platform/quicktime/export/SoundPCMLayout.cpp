/*
 * Works out from an uncompressed sound description how one sample is laid out, along with the
 * channel count and rate. QTPCMLayoutOfDescription starts from the version 0 fields, lets version
 * 2 replace them or version 1 check them, and has KindOf turn the format code into a layout. For
 * the wider big-endian codes it then walks the extension atoms with FoundEnda, starting after the
 * fixed part of that version. Nothing is kept between calls, and the outputs are written only once
 * the checks have passed.
 */
#include "SoundPCMLayout.h"

#include <AudioUnit/AudioCodec.h>
#include <ByteOrder.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The first 'enda' of the extensions after the fixed fields, alone or in 'wave': whether it says
// little-endian.
bool FoundEnda(const UInt8* p, size_t n, bool* little, bool inWave = false)
{
    size_t at = 0;
    // Each size is checked against what is left, so `at` never passes n and the subtraction cannot
    // wrap. A tail under 8 bytes ends the walk.
    while (n - at >= 8) {
        const UInt32 size = LoadBE32(p + at);
        if (size < 8 || size > n - at)
            return false;
        const OSType type = LoadBE32(p + at + 4);
        // An 'enda' too short for its 16-bit value still ends the search, as big-endian. The bytes
        // 00 01 say little-endian.
        if (type == FourCC("enda")) {
            *little = size >= 10 && (p[at + 8] | p[at + 9]) != 0;
            return true;
        }
        // A 'wave' without 'enda' does not stop the walk, and inWave keeps the search one level
        // deep.
        if (type == FourCC("wave") && !inWave && FoundEnda(p + at + 8, size - 8, little, true))
            return true;
        at += size;
    }
    return false;
}

// The kind a data format names at a sample size; false for a size the kind does not have.
bool KindOf(OSType format, UInt32 size, QTPCMLayout* k)
{
    *k = QTPCMLayout{};
    k->format = format;
    switch (format) {
    case FourCC("twos"):
    case FourCC("sowt"):
        if (size != 8 && size != 16)
            return false;
        k->bits = int(size);
        k->little = format == FourCC("sowt");
        return true;
    case FourCC("raw "):
    case FourCC("NONE"):
        // 'NONE' of 16 bits is big-endian signed, as 'twos'.
        k->bits = size == 16 && format == FourCC("NONE") ? 16 : 8;
        k->isUnsigned = k->bits == 8;
        return true;
    // From here on the code alone fixes the width, so the size passed in is ignored: 'in24' with a
    // stated 16 is still 24 bits.
    case FourCC("in24"): k->bits = 24; return true;
    case FourCC("in32"): k->bits = 32; return true;
    case FourCC("fl32"): k->bits = 32, k->isFloat = true; return true;
    case FourCC("fl64"): k->bits = 64, k->isFloat = true; return true;
    case FourCC("42ni"): k->bits = 24, k->little = true; return true;
    case FourCC("23ni"): k->bits = 32, k->little = true; return true;
    case FourCC("23lf"): k->bits = 32, k->isFloat = true, k->little = true; return true;
    case FourCC("46lf"): k->bits = 64, k->isFloat = true, k->little = true; return true;
    default: return false;
    }
}

}   // namespace

bool QTPCMLayoutOfDescription(const std::vector<UInt8>& d, QTPCMLayout* out, UInt32* channels, Float64* rate)
{
    if (d.size() < sizeof(SoundDescription))
        return false;
    SoundDescription v0;
    std::memcpy(&v0, d.data(), sizeof v0);
    size_t base = sizeof(SoundDescription);
    UInt32 n = v0.numChannels > 0 ? UInt32(v0.numChannels) : 0;
    // The rate is 16.16 fixed point: 2890137600 / 65536 is 44100.
    Float64 r = Float64(v0.sampleRate) / 65536.0;
    QTPCMLayout k;
    if (v0.version == 2) {
        if (d.size() < sizeof(SoundDescriptionV2))
            return false;
        SoundDescriptionV2 v2;
        std::memcpy(&v2, d.data(), sizeof v2);
        base = sizeof(SoundDescriptionV2);
        n = v2.numAudioChannels;
        r = v2.audioSampleRate;
        const UInt32 flags = v2.formatSpecificFlags, bits = v2.constBitsPerChannel;
        if (v0.dataFormat == FourCC("lpcm")) {
            k.format = v0.dataFormat;
            k.bits = int(bits);
            k.isFloat = flags & kAudioFormatFlagIsFloat;
            k.little = !(flags & kAudioFormatFlagIsBigEndian);
            k.isUnsigned = !k.isFloat && !(flags & kAudioFormatFlagIsSignedInteger);
            if ((flags & kAudioFormatFlagIsNonInterleaved) || (k.isUnsigned && bits != 8) ||
                (k.isFloat ? bits != 32 && bits != 64 : bits != 8 && bits != 16 && bits != 24 && bits != 32))
                return false;
        } else if (!KindOf(v0.dataFormat, bits, &k)) {
            return false;
        }
        // A packet must be one frame of tightly packed samples: 2 channels of 24 bits need 6
        // bytes, so samples padded to 4 bytes fail here.
        if (v2.constLPCMFramesPerAudioPacket != 1 || v2.constBytesPerAudioPacket != n * UInt32(k.bits / 8))
            return false;
    } else if (v0.version == 0 || v0.version == 1) {
        if (!KindOf(v0.dataFormat, UInt32(std::max<SInt16>(v0.sampleSize, 0)), &k))
            return false;
        if (v0.version == 1) {
            if (d.size() < sizeof(SoundDescriptionV1))
                return false;
            SoundDescriptionV1 v1;
            std::memcpy(&v1, d.data(), sizeof v1);
            base = sizeof(SoundDescriptionV1);
            // A zero frame size counts as not stated and passes.
            if (v1.bytesPerFrame && v1.bytesPerFrame != n * UInt32(k.bits / 8))
                return false;
        }
    } else {
        return false;
    }
    // The big-endian codes wider than 16 bits are little-endian when the extensions say so.
    switch (k.format) {
    case FourCC("in24"):
    case FourCC("in32"):
    case FourCC("fl32"):
    case FourCC("fl64"): {
        // The extensions end at the description's own stated size when that is shorter than the
        // bytes given.
        const size_t end = v0.descSize > 0 ? std::min(d.size(), size_t(v0.descSize)) : d.size();
        bool little = false;
        k.little = end > base && FoundEnda(d.data() + base, end - base, &little) && little;
        break;
    }
    default: break;
    }
    if (n < 1 || n > 64 || !std::isfinite(r) || !(r >= 1 && r <= 4e6))
        return false;
    *out = k;
    *channels = n;
    *rate = r;
    return true;
}
