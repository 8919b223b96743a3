/*
 * Checks component helpers against QuickTime: property sizes looked up by four-character code,
 * data source records written into a movie's property atom, and calls that must fail. The fixture
 * enters the movie toolbox before each test, since the later ones create movies and walk the
 * component list. Records are written through the helper but read back with plain atom calls in
 * DataSourceBytes, so the test sees the stored bytes and not the helper's own view of them.
 */
#include "qtutils/support/UQTUtilsComponents.h"

#include <QuickTime/ImageCompression.h>
#include <QuickTime/QTAtomContainers.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Packs four characters with the first in the top byte: "tprl" gives 0x7470726C. The UInt8 casts
// stop a negative char from smearing sign bits over the other bytes. It reads exactly four bytes
// and ignores terminators, which lets the row of four NULs through.
OSType Code(const char* s)
{
    return OSType(UInt8(s[0])) << 24 | OSType(UInt8(s[1])) << 16 | OSType(UInt8(s[2])) << 8 | UInt8(s[3]);
}

class UQTUtilsComponentsTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without the
    // toolbox.
    void SetUp() override { ASSERT_EQ(EnterMovies(), noErr); }
};

TEST_F(UQTUtilsComponentsTest, PropertyDataSizesFollowTheTable)
{
    struct Row {
        int size;
        std::vector<const char*> types;
    };
    const Row rows[] = {
        {1, {"!vbr", "16x9", "cvbr", "fexf", "hrau", "opn?", "prog", "rcok", "reco", "ucfg"}},
        {2, {"cflg", "sscc", "ssss"}},
        {4, {"avai", "brat", "cdec", "cdst", "clsz", "clut", "clyn", "cmfr", "cnm#", "ctyl", "hegt",
             "icln", "iflt", "isdh", "ksim", "mcsz", "osdh", "pln#", "pref", "prmv", "prtk", "qlty",
             "sequ", "srap", "ssct", "ssir", "ssrt", "ssta", "tmsc", "vln#", "wdth", "wndw", "xops"}},
        {12, {"tprl"}},
        {14, {"sptl"}},
        {16, {"drat", "dura"}},
        {40, {"isbd", "osbd"}},
        {-1, {"abcd", "    ", "SSSS", "sptk", "\0\0\0\0"}},
    };
    size_t known = 0;
    for (const Row& row : rows)
        for (const char* type : row.types) {
            SCOPED_TRACE(type);
            EXPECT_EQ(UQTUtils::GetComponentPropertyDataSize(Code(type)), row.size);
            // Rows expecting -1 add nothing here, so only codes with a real size are counted.
            known += row.size > 0;
        }
    // 10 + 3 + 33 + 1 + 1 + 2 + 2 codes. The sum guards the table above against a code dropped
    // while editing.
    EXPECT_EQ(known, 52u);
    EXPECT_EQ(UQTUtils::GetComponentPropertyDataSize(0), -1);
}

// The leaf data of 'VrNw' 1 › type 1 in the movie's property atom.
std::vector<UInt8> DataSourceBytes(Movie movie, OSType type)
{
    QTAtomContainer atoms = nullptr;
    if (GetMoviePropertyAtom(movie, &atoms) != noErr || !atoms)
        return {};
    std::vector<UInt8> out;
    const QTAtom parent = QTFindChildByID(atoms, kParentAtomIsContainer, FourCC("VrNw"), 1, nullptr);
    // The parent must be tested first: a failed search yields 0, which is also the value of
    // kParentAtomIsContainer, so searching on would look among the root atoms.
    const QTAtom leaf = parent ? QTFindChildByID(atoms, parent, type, 1, nullptr) : 0;
    SInt32 size = 0;
    Ptr data = nullptr;
    // The pointer leads into the container, so the bytes are copied out before the container is
    // disposed. A missing leaf leaves the result empty.
    if (leaf && QTGetAtomDataPtr(atoms, leaf, &size, &data) == noErr)
        out.assign(reinterpret_cast<UInt8*>(data), reinterpret_cast<UInt8*>(data) + size);
    QTDisposeAtomContainer(atoms);
    return out;
}

TEST_F(UQTUtilsComponentsTest, DataSourceRecordsAreStoredBigEndian)
{
    Movie movie = NewMovie(0);
    ASSERT_NE(movie, nullptr);
    // Nearly all bytes differ within a record, so a swapped field or a reversed byte order changes
    // the comparison.
    const QTDataSourceRecord video{600, 0x01020304, 0x0A0B0C0D, 0xCAFEBABE};
    const QTDataSourceRecord audio{44100, 0x11223344, 0x55667788, 0x00000001};
    ASSERT_EQ(UQTUtils::SetMovieDataSourceProperties(movie, &video, &audio), noErr);
    const std::vector<UInt8> videoBytes{
        0x00, 0x00, 0x02, 0x58,   // time scale 600
        0x01, 0x02, 0x03, 0x04,   // get-property procedure
        0x0A, 0x0B, 0x0C, 0x0D,   // get-data procedure
        0xCA, 0xFE, 0xBA, 0xBE,   // reference constant
    };
    const std::vector<UInt8> audioBytes{
        0x00, 0x00, 0xAC, 0x44,   // time scale 44100
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x00, 0x00, 0x01,
    };
    EXPECT_EQ(DataSourceBytes(movie, FourCC("vide")), videoBytes);
    EXPECT_EQ(DataSourceBytes(movie, FourCC("soun")), audioBytes);
    DisposeMovie(movie);
}

TEST_F(UQTUtilsComponentsTest, DataSourceRefusals)
{
    const QTDataSourceRecord r{1, 2, 3, 4};
    EXPECT_EQ(UQTUtils::SetMovieDataSourceProperties(nullptr, &r, &r), -50);
    Movie movie = NewMovie(0);
    ASSERT_NE(movie, nullptr);
    EXPECT_EQ(UQTUtils::SetMovieDataSourceProperties(movie, nullptr, &r), -50);
    // The refusal for the missing video record must leave no video leaf behind.
    EXPECT_TRUE(DataSourceBytes(movie, FourCC("vide")).empty());
    DisposeMovie(movie);
}

TEST_F(UQTUtilsComponentsTest, NullCodecHasNoMakerOrVersion)
{
    // Both start nonzero, so the zeros expected below must have been written by the call even
    // though it fails.
    OSType maker = 1;
    int version = 1;
    EXPECT_EQ(UQTUtils::GetCodecManufacturerAndVersion(nullptr, maker, version), noCodecErr);
    EXPECT_EQ(maker, 0u);
    EXPECT_EQ(version, 0);
}

TEST_F(UQTUtilsComponentsTest, ComponentsHaveNoBundleHere)
{
    // Zero fields act as wildcards in a component search, so this finds the first registered
    // component whatever its type.
    ComponentDescription any{};
    Component c = FindNextComponent(nullptr, &any);
    ASSERT_NE(c, nullptr);
    FSRef ref{};
    EXPECT_EQ(UQTUtils::GetComponentBundleRef(c, &ref), -193);
    EXPECT_EQ(UQTUtils::GetComponentBundleRef(c, nullptr), -50);
}

}   // namespace
