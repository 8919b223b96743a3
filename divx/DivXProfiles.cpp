/*
 * Looks up constant rows by profile index, with a fallback for each index outside the table.
 */
#include "divx/DivXProfiles.h"

namespace {

constexpr DivXProfile64 kProfiles[] = {
    {176, 144, 15.0f, 1485, 200, 800, 262144, 0},
    {352, 288, 30.0f, 9900, 768, 4000, 1048576, 1},
    {720, 576, 30.0f, 40500, 4000, 8000, 3145728, 16777217},
    {1280, 720, 30.0f, 108000, 8000, 32000, 6291456, 16777217},
    {1920, 1080, 30.0f, 216000, 16000, 64000, 6291456, 16777217},
};

struct Bitrates {
    int first, second, third;
};
constexpr Bitrates kBitrates[] = {
    {200000, 200000, 712400},     {768000, 600000, 3650400},      {4000000, 1300000, 6951200},
    {8000000, 4000000, 29902800}, {16000000, 8000000, 160000000},
};

}   // namespace

namespace DivXUtils {

void GetProfileForIndex(int index, DivXProfile64& out)
{
    // As unsigned, -1 becomes 4294967295, so one comparison sends negative and too large indices
    // to the HomeTheater row.
    out = unsigned(index) <= 4 ? kProfiles[index] : kProfiles[kDivXProfileHomeTheater];
}

void GetBitrateSettingsForProfile(int index, int& first, int& second, int& third)
{
    // Index 4 reaches the last row through the fallback, as does -1, which therefore gets
    // 16000000, 8000000 and 160000000.
    const Bitrates& b = unsigned(index) <= 3 ? kBitrates[index] : kBitrates[4];
    first = b.first;
    second = b.second;
    third = b.third;
}

float GetProfileFrameRate(int index) { return unsigned(index) <= 4 ? kProfiles[index].frameRate : 60.0f; }

}   // namespace DivXUtils
