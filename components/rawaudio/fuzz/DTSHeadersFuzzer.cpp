// Arbitrary bytes through every DTS header reader at every length up to the input's (each length its own
// heap block). Beyond the sanitizers: counts stay within their arrays and every kept LBR chunk lies
// within the bytes given.

#include "components/rawaudio/DTSExtensionHeaders.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One header object serves the whole loop, so each parse starts from what the previous length
    // left in it.
    auto substream = std::make_unique<DTSSubstreamHeader>();
    for (size_t n = 0; n <= size && n <= 2048; ++n) {
        // At n = 0 the vector is empty and data() may be null, so the readers must cope with that
        // when the length is zero.
        std::vector<UInt8> copy(data, data + n);
        const UInt8* b = copy.data();
        const SInt32 len = SInt32(n);
        DTSCoreHeader core;
        Check(ParseDTSCoreHeader(&core, b, len) >= 0);
        DTSXChHeader xch;
        (void)ParseDTSXChHeader(&xch, b, len);
        DTSX96Header x96;
        Check(ParseDTSX96Header(&x96, (n & 1) != 0, b, len) == 0);
        Check(x96.channelSets <= kDTSMaxChannelSets);
        DTSXBRHeader xbr;
        (void)ParseDTSXBRHeader(&xbr, b, len);
        Check(xbr.channelSets <= kDTSMaxChannelSets);
        DTSXXCHHeader xxch;
        (void)ParseDTSXXCHHeader(&xxch, b, len);
        Check(xxch.channelSets <= kDTSMaxChannelSets);
        DTSXLLHeader xll;
        (void)ParseDTSXLLHeader(&xll, b, len);
        const SInt32 header = ParseDTSSubstreamHeader(substream.get(), b, len);
        // On a return of zero the counts are not looked at, since they need not describe this
        // input.
        Check(header == 0 || (substream->presentations <= kDTSMaxPresentations && substream->assets <= kDTSMaxAssets));
        DTSLBRHeaderInfo info;
        DTSLBRChunks chunks;
        (void)ParseDTSLBRHeader(&info, &chunks, b, len);
        // The second start sits one byte in, at the other alignment, and rest shrinks with it so
        // that both runs end at the same byte. At n = 0 the two starts coincide.
        for (const UInt8* start : {b, b + (n > 0 ? 1 : 0)}) {
            const SInt32 rest = len - SInt32(start - b);
            const SInt32 rc = ParseDTSLBRChunks(start, rest, &chunks);
            Check(rc == 0 || rc == kDTSLBRTooFewBytesErr || rc == kDTSLBRChecksumErr);
            Check(chunks.count >= 0 && chunks.count <= kDTSMaxLBRChunks);
            // This runs after an error return too, so chunks kept before a failure must also lie
            // within the input.
            for (int i = 0; i < chunks.count; ++i)
                Check(chunks.payload[i] >= start && chunks.payload[i] + chunks.length[i] <= start + rest);
        }
        SInt32 extension = 0;
        const SInt32 at = FindDTSCoreExtension(b, len, &extension);
        // A match must reach exactly to the end: with len 100, an extension of 40 bytes can only
        // be reported at 60.
        Check(at == -1 || (at >= 4 && at + extension == len));
    }
    return 0;
}
