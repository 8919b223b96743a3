// Arbitrary bytes as an audio file through the cover-picture reader, and as an ID3v2 tag and a 'meta'
// atom held in memory. Beyond the sanitizers: a picture is of a known type and no larger than its input,
// and none comes with a zero size and type.

#include "components/rawaudio/EmbeddedPicture.h"
#include "components/rawaudio/fuzz/RawAudioFuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void CheckPicture(void* picture, UInt32 size, OSType type, size_t inputSize)
{
    if (picture == nullptr) {
        Check(size == 0 && type == 0);
        return;
    }
    Check(type == kPictureTypePNG || type == kPictureTypeJPG || type == kPictureTypeBMP);
    Check(size > 0 && size <= inputSize);
    std::free(picture);
}

const std::string& FilePath()
{
    static const std::string path = FuzzInputPath("rawaudio_pictures_fuzzer", ".bin");
    return path;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exact heap copies, so that a read past the input is caught.
    std::vector<UInt8> copy(data, data + size);
    UInt32 n = 1;
    OSType type = 1;
    void* picture = ReadID3Picture(copy.data(), SInt32(size), &n, &type);
    CheckPicture(picture, n, type, size);
    picture = ReadCoverFromMetaAtom(copy.data(), SInt32(size), &n, &type);
    CheckPicture(picture, n, type, size);
    if (size >= 4) {
        // The first four bytes as a frame id and the rest as its payload.
        std::vector<UInt8> payload(data + 4, data + size);
        const OSType id = (data[0] & 1) ? kID3FrameAPIC : kID3FramePIC;
        picture = ReadID3PictureFrame(id, payload.data(), SInt32(payload.size()), &n, &type);
        CheckPicture(picture, n, type, size);
        (void)FindAtomInBuffer(copy.data(), SInt32(size), 0x6D657461);
    }

    if (!WriteFuzzInput(FilePath(), data, size))
        return 0;
    const TFSSpec spec(FilePath().c_str());
    picture = ReadEmbeddedPicture(spec, &n, &type);
    CheckPicture(picture, n, type, size);
    UInt32 metaSize = 1;
    void* meta = ReadMetaAtomFromFile(spec, &metaSize);
    Check(meta == nullptr ? metaSize == 0 : metaSize > 12 && metaSize <= size);
    std::free(meta);
    return 0;
}
