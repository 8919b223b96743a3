#pragma once
// The client's side of the utility interface as the test parent calls it in a Kinoport child: one stub per
// key, bound to the child's module, the arguments in the interface's element forms.

#include "rpc/MxModule.h"

#include "foundation/TFSSpec.h"

#include <cstdint>

#include <memory>

class CHostUQTUtils64 {
public:
    /// Stubs bound to the child's module (they bind on first use).
    explicit CHostUQTUtils64(MxModule* child);
    ~CHostUQTUtils64();

    // A failed call throws LException.
    bool DoubleToRational(double value, int numeratorLimit, int denominatorLimit, int& numerator, int& denominator);

    int32_t EnforceMovieAtomInFront(const TFSSpec& file, bool writeFileType, int extraFreeSpace);
    int32_t PlaceMovieAtomInFront(const TFSSpec& file, bool writeFileType);
    int32_t RemoveDuplicateMovieAtom(const TFSSpec& file);
    int32_t FixupMediaDataAtom(const TFSSpec& file);
    int64_t GetMovieFileDuration(const TFSSpec& file);

private:
    struct Stubs;
    std::unique_ptr<Stubs> mStubs;
};
