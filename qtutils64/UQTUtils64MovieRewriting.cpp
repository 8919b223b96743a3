#include "qtutils64/UQTUtils64MovieRewriting.h"

#include "qtutils/moviefile/MetaDataCopy.h"
#include "qtutils/moviefile/MovieFilePatches.h"

#include "rpc/MxMethod.h"

#include <ByteOrder.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace UQTUtils64 {

namespace {

// The atom the pointer names, first its 8-byte header, then as long as that header says; anything that
// runs past its chunk or region is a protocol error.
uint8_t* ResolveAtom(const CRawPointerArg& pointer, uint32_t* size)
{
    auto* head = static_cast<uint8_t*>(pointer.Resolve(8));
    if (head == nullptr)
        MxThrowProtocolError();
    *size = LoadBE32(head);
    if (*size <= 8)
        return head;
    auto* atom = static_cast<uint8_t*>(pointer.Resolve(*size));
    if (atom == nullptr)
        MxThrowProtocolError();
    return atom;
}

}   // namespace

int32_t ApplyQTDisplayAspectRatioToMovieAtom(CRawPointerArg movieAtom, double ratio)
{
    if (movieAtom.IsNull())
        return -50;
    uint32_t size = 0;
    uint8_t* atom = ResolveAtom(movieAtom, &size);
    // Bounded by the length resolved, whatever the peer writes into the header meanwhile.
    return UQTUtils::detail::ApplyDisplayRatio(atom, size < 8 ? 8 : size, ratio);
}

int32_t ApplyQTDisplayAspectRatio(const TFSSpec& file, double ratio)
{
    return UQTUtils::ApplyQTDisplayAspectRatio(file, ratio);
}

int32_t PatchAVCProfile(const TFSSpec& file) { return UQTUtils::PatchAVCProfile(file); }

int32_t ApplyAVCPixelAspectRatio(const TFSSpec& file, double pixelAspect)
{
    return UQTUtils::ApplyAVCPixelAspectRatio(file, pixelAspect);
}

int32_t ApplyCleanAperture(const TFSSpec& file, int cleanWidth, int cleanHeight)
{
    return UQTUtils::ApplyCleanAperture(file, cleanWidth, cleanHeight);
}

int32_t AddMetaData(const TFSSpec& file, CRawPointerArg meta)
{
    if (meta.IsNull())
        return UQTUtils::AddMetaData(file, nullptr);
    uint32_t size = 0;
    const uint8_t* atom = ResolveAtom(meta, &size);
    // Taken once, so that a header the peer changes meanwhile cannot lead the editor past what was resolved.
    std::vector<uint8_t> copy(atom, atom + (size < 8 ? 8 : size));
    if (LoadBE32(copy.data()) != size)
        MxThrowProtocolError();
    return UQTUtils::AddMetaData(file, reinterpret_cast<const QT64AtomHeader*>(copy.data()));
}

int32_t GetAndAddMetaDataIfAny(const TFSSpec& source, const TFSSpec& destination)
{
    std::unique_ptr<UInt8, decltype(&std::free)> meta(UQTUtils::GetMetaData(source), &std::free);
    if (!meta)
        return 0;
    const OSStatus status = UQTUtils::AddMetaData(destination, reinterpret_cast<const QT64AtomHeader*>(meta.get()));
    return int32_t(int16_t(status));
}

int32_t ConvertFileToM4A(const TFSSpec& file) { return UQTUtils::ConvertFileToM4A(file); }

}   // namespace UQTUtils64
