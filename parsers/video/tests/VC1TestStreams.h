#pragma once
// VC-1 frames built with the stream-header writers: advanced (sequence header, entry point, frame) and
// simple/main (sequence header, frame), each behind its start codes.

#include "parsers/vc1/VC1StreamInfo.h"

#include <cstdint>
#include <vector>

namespace vc1test {

inline VC1StreamInfo Advanced(int width, int height)
{
    VC1StreamInfo s{};
    s.form = 2;
    s.PROFILE = 3;
    s.LEVEL = 2;
    s.COLORDIFF_FORMAT = 1;
    s.BITRTQ_POSTPROC = 31;
    s.MAX_CODED_WIDTH = width / 2 - 1;
    s.MAX_CODED_HEIGHT = height / 2 - 1;
    s.entryPoint.CLOSED_ENTRY = 1;
    s.entryPoint.LOOPFILTER = 1;
    return s;
}

inline VC1StreamInfo SimpleMain(int width, int height)
{
    VC1StreamInfo s{};
    s.form = 1;
    s.simple.codedWidth = width;
    s.simple.codedHeight = height;
    s.simple.PROFILE = 1;
    s.simple.FRMRTQ_POSTPROC = 5;
    s.simple.BITRTQ_POSTPROC = 10;
    s.simple.LOOPFILTER = 1;
    return s;
}

inline void Append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes)
{
    out.insert(out.end(), bytes);
}

// A frame payload of 44 filler bytes ending in last: long enough for the stream-header walk, which wants
// 40 bytes after each header's start code.
inline std::vector<uint8_t> Payload(uint8_t last)
{
    std::vector<uint8_t> p(44, 0x5A);
    p.back() = last;
    return p;
}

// The sequence header (and for the advanced form the entry point) behind start codes, then a frame start
// code and payload.
inline std::vector<uint8_t> Frame(const VC1StreamInfo& s, std::vector<uint8_t> payload = Payload(0x78))
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> header(512, 0);
    Append(out, {0, 0, 1, 0x0F});
    BitStream w(header.data(), 0, int32_t(header.size()));
    const int32_t n = WriteVC1SequenceHeader(w, s);
    out.insert(out.end(), header.begin(), header.begin() + n);
    if (s.form == 2) {
        Append(out, {0, 0, 1, 0x0E});
        std::fill(header.begin(), header.end(), 0);
        BitStream e(header.data(), 0, int32_t(header.size()));
        const int32_t m = WriteVC1EntryPointHeader(e, s);
        out.insert(out.end(), header.begin(), header.begin() + m);
    }
    Append(out, {0, 0, 1, 0x0D});
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A later frame: only its start code and payload.
inline std::vector<uint8_t> NextFrame(std::vector<uint8_t> payload)
{
    std::vector<uint8_t> out = {0, 0, 1, 0x0D};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}   // namespace vc1test
