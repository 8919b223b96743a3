#pragma once
// The client's side of the utility interface's movie-file rewriting methods as the test parent calls them in
// a Kinoport child: one stub per key, bound to the child's module. The two atoms in shared memory are the
// raw-pointer elements MarshalRawPointer makes.

#include "rpc/MxMethod.h"
#include "rpc/MxModule.h"

#include "foundation/TFSSpec.h"

#include <cstdint>
#include <memory>

class CHostUQTUtils64Rewriting {
public:
    explicit CHostUQTUtils64Rewriting(MxModule* child);
    ~CHostUQTUtils64Rewriting();

    // A failed call throws LException.
    int32_t ApplyQTDisplayAspectRatioToMovieAtom(const MxElement& movieAtom, double ratio);
    int32_t ApplyQTDisplayAspectRatio(const TFSSpec& file, double ratio);
    int32_t PatchAVCProfile(const TFSSpec& file);
    int32_t ApplyAVCPixelAspectRatio(const TFSSpec& file, double pixelAspect);
    int32_t ApplyCleanAperture(const TFSSpec& file, int cleanWidth, int cleanHeight);
    int32_t AddMetaData(const TFSSpec& file, const MxElement& meta);
    int32_t GetAndAddMetaDataIfAny(const TFSSpec& source, const TFSSpec& destination);
    int32_t ConvertFileToM4A(const TFSSpec& file);

private:
    struct Stubs;
    std::unique_ptr<Stubs> mStubs;
};
