// Fuzz targets over the program-stream readers: the first input byte picks the reader among those of the
// target's group, the rest is its input, copied to a buffer of exactly its size so that any read or write
// past it shows. Groups: 0 pack and PES headers, 1 video headers, 2 audio headers, 3 text.
#include "parsers/mpegps/MPEGProgramStream.h"
#include "parsers/mpegps/MPEGTextUtils.h"
#include "parsers/mpegps/MPEGVideoHeaders.h"
#include "parsers/mpegps/PSAudioHeaders.h"

#include <cstdint>
#include <vector>

#ifndef MPEGPS_FUZZ_GROUP
#define MPEGPS_FUZZ_GROUP 0
#endif

namespace {

// The readers of each group, by the case numbers below.
constexpr int kGroups[4][4] = {{0, 1, 2, 7}, {3, 3, 3, 3}, {4, 5, 4, 5}, {6, 8, 6, 8}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t selector = data[0];
    std::vector<uint8_t> bytes(data + 1, data + size);
    const int32_t length = int32_t(bytes.size());
    uint8_t* p = bytes.data();
    const int64_t shift = (selector & 0x80) ? 90000 : -12345;
    switch (kGroups[MPEGPS_FUZZ_GROUP][selector & 3]) {
    case 0:
        (void)ShiftPackTimestamps(p, length, shift);
        (void)ReadPackSCR(p, length);
        break;
    case 1: {
        BitStream s(p, length);
        int64_t dts, pts;
        (void)ReadPESHeader(s, &dts, &pts, shift);
        BitStream r(p, length);
        RewritePESTimestamp(r, 123456);
        break;
    }
    case 2:
        (void)GetPESStreamIdExtension(p, length);
        break;
    case 3: {
        MPEGVideoInfo info;
        BitStream a(p, length), b(p, length), c(p, length), d(p, length), e(p, length);
        ReadVideoSequenceHeader(a, &info);
        ReadVideoExtension(b, &info);
        ReadGOPHeader(c, &info);
        (void)ReadPictureHeader(d, &info);
        ReadMPEGPrivateFields(e, &info);
        (void)HasVideoSequenceHeader(p, length);
        break;
    }
    case 4: {
        PSAudioStreamInfo info;
        BitStream a(p, length), b(p, length);
        (void)ReadMPEGAudioHeader(a, &info, selector & 0x40);
        (void)ReadAC3Header(b, &info, selector & 0x40);
        break;
    }
    case 5: {
        PSAudioStreamInfo info;
        BitStream a(p, length), b(p, length), c(p, length), d(p, length);
        (void)ReadLPCMHeaderPCMV(a, &info);
        (void)ReadLPCMHeaderPCMS(b, &info);
        (void)ReadLPCMHeaderPCMH(c, &info);
        (void)ReadLPCMHeaderPCMD(d, &info);
        break;
    }
    case 6: {
        // Zero-terminated text; the capacity comes from the selector.
        std::vector<char> text(bytes.begin(), bytes.end());
        text.push_back(0);
        std::vector<uint16_t> out(selector >> 3);
        int32_t count;
        (void)DecodeUTF8ToUTF16(text.data(), int32_t(out.size() * 2), out.data(), &count);
        break;
    }
    case 7: {
        BitStream s(p, length);
        uint32_t mux, ext, rate;
        (void)ReadPackHeader(s, &mux, &ext, shift);
        ReadSystemHeaderRateBound(s, &rate);
        (void)DetectPackSize(p, length, selector & 0x40);
        break;
    }
    default: {
        std::vector<char> text(bytes.begin(), bytes.end());
        text.push_back(0);
        (void)ParseVersionString(text.data());
        std::vector<char> escaped(text.size() + 1);
        (void)EscapeQuotes(escaped.data(), text.data(), escaped.size());
        break;
    }
    }
    return 0;
}
