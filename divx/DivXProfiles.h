#pragma once
// The five DivX encoding profiles, their bit rates and frame-rate caps. Constant tables; any thread.

#include <cstddef>
#include <cstdint>

/// One profile as it crosses to the client whole (32 bytes).
struct DivXProfile64 {
    int32_t width;
    int32_t height;
    float frameRate;
    int32_t limit1, limit2, limit3, limit4;
    int32_t flags;
};
static_assert(sizeof(DivXProfile64) == 32 && offsetof(DivXProfile64, frameRate) == 8 &&
              offsetof(DivXProfile64, flags) == 28);

/// "ActiveProfile" values.
enum DivXProfileIndex : int {
    kDivXProfileNone = -1,
    kDivXProfileHandheld = 0,
    kDivXProfilePortable = 1,
    kDivXProfileHomeTheater = 2,
    kDivXProfileHighDefinition = 3,
    kDivXProfile1080 = 4,
};

namespace DivXUtils {

/// The row of an index from 0 to 4; HomeTheater for every other index.
void GetProfileForIndex(int index, DivXProfile64& out);
/// The three bit rates (bit/s) of an index; indices other than 0 to 3 get the highest row.
void GetBitrateSettingsForProfile(int index, int& first, int& second, int& third);
/// The profile's frame rate for an index from 0 to 4 (as unsigned, so "None" is outside), else 60.
float GetProfileFrameRate(int index);

}   // namespace DivXUtils
