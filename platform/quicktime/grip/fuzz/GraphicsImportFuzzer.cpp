// Graphics importers over 'hndl' references with inline data: the first byte picks the importer (or the
// choice by content), the rest is the data.

#include <QuickTime/GraphicsImport.h>

#include <CarbonCore/MacMemory.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The first byte modulo 7 indexes this table, with 6 meaning the choice by content, so bytes 0 and
// 7 both open 'PNGf'. Changing the order or length changes what an existing input exercises.
const OSType kKinds[] = {FourCC("PNGf"), FourCC("JPEG"), FourCC("TIFF"), FourCC("BMPf"), FourCC("GIFf"), FourCC("PICT")};

void Exercise(ComponentInstance gi)
{
    ImageDescriptionHandle desc = nullptr;
    if (GraphicsImportGetImageDescription(gi, &desc) == noErr)
        DisposeHandle(Handle(desc));
    UInt32 offset = 0, size = 0;
    GraphicsImportGetDataOffsetAndSize(gi, &offset, &size);
    Rect natural;
    if (GraphicsImportGetNaturalBounds(gi, &natural) != noErr)
        return;
    // The world stays 16 x 16 whatever size the image claims. No bounds rectangle is set, so Draw
    // scales the image to this world.
    const Rect bounds{0, 0, 16, 16};
    GWorldPtr world = nullptr;
    if (QTNewGWorld(&world, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0) != noErr)
        return;
    GraphicsImportSetGWorld(gi, world, nullptr);
    GraphicsImportDraw(gi);
    DisposeGWorld(world);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static runs EnterMovies once, on the first input, and later inputs reuse its result.
    static const bool entered = EnterMovies() == noErr;
    if (!entered || size < 1)
        return 0;
    // A 'hndl' reference: null handle word, empty name, the inline 'data' extension.
    std::vector<UInt8> ref(4, 0);
    ref.push_back(0);
    const size_t n = size - 1;
    // The atom's size counts its own 8 header bytes: a 5-byte input has n = 4 and an atom of 12. A
    // 1-byte input gives an empty atom of 8.
    const uint32_t atom = uint32_t(8 + n);
    for (int s = 24; s >= 0; s -= 8)
        ref.push_back(UInt8(atom >> s));
    ref.insert(ref.end(), {'d', 'a', 't', 'a'});
    ref.insert(ref.end(), data + 1, data + size);
    Handle h = nullptr;
    if (PtrToHand(ref.data(), &h, Size(ref.size())) != noErr)
        return 0;
    ComponentInstance gi = nullptr;
    const size_t pick = data[0] % (std::size(kKinds) + 1);
    if (pick == std::size(kKinds)) {
        if (GetGraphicsImporterForDataRef(h, FourCC("hndl"), &gi) != noErr)
            gi = nullptr;
    } else if (OpenADefaultComponent(GraphicsImporterComponentType, kKinds[pick], &gi) == noErr &&
               GraphicsImportSetDataReference(gi, h, FourCC("hndl")) != noErr) {
        // The component opened but refused the reference, so it is closed here and the null
        // instance skips Exercise.
        CloseComponent(gi);
        gi = nullptr;
    }
    if (gi) {
        Exercise(gi);
        CloseComponent(gi);
    }
    DisposeHandle(h);
    return 0;
}
