// Fuzz target over the framing conversions: any bytes, with outputs sized as each function states, must
// never read or write out of bounds.
#include "parsers/h264/AVCFraming.h"
#include "parsers/h264/AVCParameterSetWriters.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// Feeds one input to each framing conversion in turn, giving most calls an output buffer sized
// from the input length. Results are discarded, since the target looks for memory errors; the
// exception is the scramble round trip, which traps on a mismatch. Blocks are independent, but
// inside one, a later call may consume what an earlier one wrote.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The cap keeps the int32_t casts and the size * 4 buffer below in range.
    if (size > (1 << 16))
        return 0;
    const int32_t n = int32_t(size);
    const std::vector<uint8_t> in(data, data + size);   // a copy, so that a read past it shows
    {
        std::vector<uint8_t> out(std::max<size_t>(size, 24) + 64);
        (void)AVCConfigToAnnexB(in.data(), n, out.data(), int32_t(out.size()));
        // A parameter-set buffer from a record walks without reading past it.
        auto info = std::make_unique<AVCStreamInfo>();
        (void)ParseAVCStreamInfo(out.data(), int32_t(out.size()), info.get());
        std::vector<uint8_t> record(1024);
        (void)MakeAVCConfigRecord(info.get(), record.data(), int32_t(record.size()));
    }
    if (size <= 1024) {
        std::vector<uint8_t> out(8 + size * 3 / 2 + 2);
        (void)SplitAVCPackedSPSExtension(in.data(), n, out.data());
    }
    {
        std::vector<uint8_t> out(size + 11);
        (void)MakeAVCConfigRecordFromAnnexB(in.data(), n, out.data());
    }
    {
        // One spare byte per three input bytes covers a three-byte start code growing into a
        // four-byte length: 9 bytes get 9 + 3 + 8 = 20.
        std::vector<uint8_t> out(size + size / 3 + 8);
        (void)ConvertAVCAnnexBToLengthPrefixed(in.data(), out.data(), n);
        (void)ConvertAVCAnnexBToFilteredLengthPrefixed(in.data(), out.data(), n);
    }
    {
        // Source and destination are the same buffer here, so work is refilled from the input
        // before the next conversion.
        std::vector<uint8_t> work = in;
        (void)ConvertAVCLengthPrefixedToAnnexB(work.data(), work.data(), n);
        work = in;
        (void)FilterAVCLengthPrefixedNALUnits(work.data(), work.data(), n);
        work = in;
        // One entry per five bytes, a four-byte length plus one payload byte: 12 bytes give 3
        // entries. The second call reads the sizes and count left by the first.
        std::vector<int32_t> sizes(size / 5 + 1);
        int32_t count = 0;
        (void)ReplaceAVCLengthsWithStartCodes(work.data(), n, sizes.data(), &count);
        (void)ReplaceAVCStartCodesWithLengths(work.data(), n, sizes.data(), count);
        for (int32_t lengthSize = 1; lengthSize <= 4; lengthSize++) {
            // With one-byte lengths, each input byte could become a four-byte start code, hence
            // size * 4.
            std::vector<uint8_t> out(size * 4 + 8);
            (void)ConvertAVCNALUnitsToAnnexB(in.data(), out.data(), n, lengthSize);
            int32_t textLength = 0;
            (void)FindAVCEncoderInfoSEI(in.data(), n, lengthSize, &textLength);
        }
        work = in;
        // A refused scramble is fine; after a successful one, unscrambling must succeed and
        // restore every byte.
        if (ScrambleAVCBuffer(work.data(), n) && (!UnscrambleAVCBuffer(work.data(), n) || work != in))
            __builtin_trap();
    }
    if (size >= 35) {
        uint8_t slice[32];
        std::memcpy(slice, in.data(), 32);
        // The width runs from -2 to 17, past both ends of the valid 4 to 16: byte 39 gives 19 - 2
        // = 17.
        AVCSliceParsingParameters p{int32_t(in[32] % 20) - 2, in[33] & 1, in[34] & 1};
        int32_t first = 0, structure = 0;
        (void)PeekAVCSliceType(slice, &p, &first, &structure);
    }
    return 0;
}
