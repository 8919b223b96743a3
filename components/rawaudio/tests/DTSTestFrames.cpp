/*
 * Builds DTS byte streams for the tests from plain field values. Core frames and substreams go
 * through a bit writer that fills an empty vector from the top bit down, and are then resized to
 * the length their header states. An LBR header is made separately and handed to the substream
 * builder as payload, which places it right behind the substream header. The container builder
 * wraps a finished stream in named chunks.
 */
#include "DTSTestFrames.h"
#include "RawAudioTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace dtstest {
namespace {

struct BitWriter {
    // The vector must be empty at the start, since bit positions count from its first byte.
    Bytes& out;
    size_t bit = 0;
    void Put(int n, UInt64 v)
    {
        for (int i = n - 1; i >= 0; --i, ++bit) {
            if (out.size() * 8 <= bit)
                out.push_back(0);
            // Bits are only ever set, which relies on new bytes being zero. After the sync word,
            // FTYPE 1 and SHORT 31 make 0x80 | 0x7C = 0xFC.
            if ((v >> i) & 1)
                out[bit / 8] |= UInt8(0x80 >> (bit % 8));
        }
    }
};

void PutBE(Bytes& b, UInt64 v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        b.push_back(UInt8(v >> (8 * i)));
}

}   // namespace

Bytes CoreFrame(const CoreHeader& h, UInt8 fill)
{
    Bytes b;
    BitWriter w{b};
    w.Put(32, 0x7FFE8001);
    w.Put(1, 1);    // FTYPE normal
    w.Put(5, 31);   // SHORT
    w.Put(1, h.cpf);
    w.Put(7, h.nblks);
    w.Put(14, h.fsize);
    w.Put(6, h.amode);
    w.Put(4, h.sfreq);
    w.Put(5, h.rate);
    w.Put(5, 0);   // MIX, DYNF, TIMEF, AUXF, HDCD
    w.Put(3, h.extAudioId);
    w.Put(1, h.extAudio);
    w.Put(1, 0);   // ASPF
    w.Put(2, h.lff);
    w.Put(1, 0);   // HFLAG
    // The CRC field exists only when CPF is set, and then moves all later fields by 16 bits.
    if (h.cpf)
        w.Put(16, h.hcrc);
    w.Put(1, 0);   // FILTS
    w.Put(4, 7);   // VERNUM
    w.Put(2, 0);   // CHIST
    w.Put(3, h.pcmr);
    w.Put(2, 0);   // SUMF, SUMS
    w.Put(4, 0);   // DIALNORM
    b.resize(size_t(h.fsize) + 1, fill);
    return b;
}

Bytes Substream(SInt32 size, SInt32 headerBytes, bool longSizes, const Bytes& payload)
{
    Bytes b;
    BitWriter w{b};
    w.Put(32, 0x64582025);
    w.Put(8, 0);   // user bits
    w.Put(2, 0);   // substream index
    w.Put(1, longSizes);
    w.Put(longSizes ? 12 : 8, UInt32(headerBytes - 1));
    w.Put(longSizes ? 20 : 16, UInt32(size - 1));
    // Pads the header with zeros so that the payload starts exactly at headerBytes, where the LBR
    // sync is looked for.
    b.resize(size_t(headerBytes), 0);
    for (size_t i = 0; b.size() < size_t(size); ++i)
        b.push_back(payload.empty() ? 0 : payload[i % payload.size()]);
    return b;
}

Bytes LBRHeader(UInt8 type, const LBRInit& init)
{
    Bytes b = {0x0A, 0x80, 0x19, 0x21, type};
    // Only type 2 carries the initialisation fields, which bring the header to 16 bytes.
    if (type != 2)
        return b;
    b.push_back(init.rateCode);
    b.push_back(UInt8(init.speakerMask));
    b.push_back(UInt8(init.speakerMask >> 8));
    b.push_back(UInt8(init.version));
    b.push_back(UInt8(init.version >> 8));
    b.push_back(init.flags);
    // The top four bits of both rates share this byte: 0xA1234 and 0x5BCDE give 0x5A.
    b.push_back(UInt8(((init.bitRate >> 16) & 0x0F) | ((init.bitRate2 >> 12) & 0xF0)));
    b.push_back(UInt8(init.bitRate));
    b.push_back(UInt8(init.bitRate >> 8));
    b.push_back(UInt8(init.bitRate2));
    b.push_back(UInt8(init.bitRate2 >> 8));
    return b;
}

Bytes DTSHDContainer(const Bytes& stream, UInt64 payloadSize)
{
    Bytes b;
    auto chunk = [&](const char* name, UInt64 size) {
        for (int i = 0; i < 8; ++i)
            b.push_back(UInt8(name[i]));
        PutBE(b, size, 8);
    };
    chunk("DTSHDHDR", 14);
    b.resize(b.size() + 16, 0x11);   // 14 bytes, padded to 16
    chunk("FILEINFO", 5);
    b.resize(b.size() + 8, 0x22);
    // All ones means the true stream size; another value is written as given, even if it disagrees
    // with the data.
    chunk("STRMDATA", payloadSize == ~UInt64(0) ? stream.size() : payloadSize);
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

std::string WriteTemp(const std::string& name, const Bytes& bytes) { return rawtest::WriteFile(name, bytes); }

}   // namespace dtstest
