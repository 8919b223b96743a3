// A description (codec type, size and extensions from the input) and one frame into a decompression
// sequence over a small world: set-up, decoding and drawing must stay inside the handle and the world.
#include <CarbonCore/MacMemory.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const OSType kTypes[] = {FourCC("avc1"), FourCC("mp4v"), FourCC("m2v1"), FourCC("dvcp"), FourCC("mjpa"),
                         FourCC("mjpb"), FourCC("WVC1"), FourCC("WMV3"), FourCC("WMV2"), FourCC("raw "),
                         FourCC("2vuy"), FourCC("yuv2")};
const OSType kWorlds[] = {k32ARGBPixelFormat, k2vuyPixelFormat, k24RGBPixelFormat, k16BE555PixelFormat};

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool entered = EnterMovies() == noErr;
    if (!entered || size < 8)
        return 0;
    // Header: type, world, width, height (one byte each, scaled), extension length (16 bits).
    const OSType type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    const OSType worldFormat = kWorlds[data[1] % (sizeof kWorlds / sizeof kWorlds[0])];
    const SInt16 width = SInt16(1 + data[2] * 4), height = SInt16(1 + data[3] * 4);
    const SInt16 depth = SInt16(data[4] & 0x3F);
    const size_t extLength = std::min<size_t>(size_t(data[5]) << 8 | data[6], size - 7);
    const uint8_t* ext = data + 7;
    const uint8_t* frame = ext + extLength;
    const size_t frameLength = size - 7 - extLength;

    ImageDescription id{};
    id.idSize = SInt32(86 + extLength);
    id.cType = type;
    id.width = width;
    id.height = height;
    id.depth = depth;
    id.clutID = -1;
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(&id), reinterpret_cast<uint8_t*>(&id) + 86);
    bytes.insert(bytes.end(), ext, ext + extLength);
    Handle desc = nullptr;
    if (PtrToHand(bytes.data(), &desc, Size(bytes.size())) != noErr)
        return 0;
    GWorldPtr world = nullptr;
    const Rect bounds{0, 0, 37, 53};
    if (QTNewGWorld(&world, worldFormat, &bounds, nullptr, nullptr, 0) == noErr) {
        ImageSequence seq = nullptr;
        if (DecompressSequenceBeginS(&seq, ImageDescriptionHandle(desc), nullptr, 0, world, nullptr, nullptr, nullptr,
                                     64, nullptr, 0, 1024, nullptr) == noErr) {
            std::vector<uint8_t> copy(frame, frame + frameLength);
            (void)DecompressSequenceFrameS(seq, reinterpret_cast<Ptr>(copy.data()), long(copy.size()), 0, nullptr,
                                           nullptr);
            (void)CDSequenceEnd(seq);
        }
        DisposeGWorld(world);
    }
    DisposeHandle(desc);
    return 0;
}
