/*
 * Checks state that a movie keeps for its callers: the property atom container, the aperture mode
 * properties, the default and anchor data references, and the user data. Each test makes its own
 * movie and disposes of it, so nothing carries over between them. Where a handle is stored, the
 * test wipes or disposes of its own handle before reading back, which proves that the movie kept a
 * copy. Handles returned by the getters are disposed of by the test. Two tests end by using the
 * disposed movie, so those checks must stay after DisposeMovie.
 */
#include <QuickTime/Movies.h>

#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(MoviePropertiesTest, PropertyAtomIsKeptAndReturnedAsCopies)
{
    Movie movie = NewMovie(0);
    QTAtomContainer got = nullptr;
    ASSERT_EQ(GetMoviePropertyAtom(movie, &got), noErr);   // none set: a new empty container
    ASSERT_NE(got, nullptr);
    QTAtomContainer empty = nullptr;
    ASSERT_EQ(QTNewAtomContainer(&empty), noErr);
    // Compared with a fresh container rather than with zero, so the test does not depend on how
    // many bytes an empty container takes.
    EXPECT_EQ(GetHandleSize(got), GetHandleSize(empty));
    QTDisposeAtomContainer(got);
    QTDisposeAtomContainer(empty);

    QTAtomContainer mine = nullptr;
    ASSERT_EQ(QTNewAtomContainer(&mine), noErr);
    const UInt32 word = 0x12345678;
    // Parent 0 is the container's root, and index 0 with ID 1 adds the atom after any existing
    // children.
    ASSERT_EQ(QTInsertChild(mine, 0, FourCC("VrNw"), 1, 0, sizeof(word), const_cast<UInt32*>(&word), nullptr), noErr);
    ASSERT_EQ(SetMoviePropertyAtom(movie, mine), noErr);
    const Size size = GetHandleSize(mine);
    std::memset(*mine, 0, size_t(size));   // the movie holds its own copy
    QTAtomContainer a = nullptr, b = nullptr;
    ASSERT_EQ(GetMoviePropertyAtom(movie, &a), noErr);
    ASSERT_EQ(GetMoviePropertyAtom(movie, &b), noErr);
    // Both handles are disposed of below, so a shared one would be freed twice.
    EXPECT_NE(a, b);
    ASSERT_EQ(GetHandleSize(a), size);
    QTAtom atom = QTFindChildByID(a, 0, FourCC("VrNw"), 1, nullptr);
    ASSERT_NE(atom, 0);
    UInt32 back = 0;
    SInt32 actual = 0;
    ASSERT_EQ(QTCopyAtomDataToPtr(a, atom, false, sizeof(back), &back, &actual), noErr);
    EXPECT_EQ(back, word);
    QTDisposeAtomContainer(a);
    QTDisposeAtomContainer(b);
    QTDisposeAtomContainer(mine);
    DisposeMovie(movie);
    EXPECT_EQ(GetMoviePropertyAtom(movie, &a), invalidMovie);
}

TEST(MoviePropertiesTest, ApertureModes)
{
    Movie movie = NewMovie(0);
    // Track dimensions are 16.16 fixed point, hence the shifts.
    Track video = NewMovieTrack(movie, 720 << 16, 480 << 16, 0);
    NewTrackMedia(video, FourCC("vide"), 600, nullptr, 0);
    // Starts at 1 so that a false result proves the getter wrote it.
    Boolean has = 1;
    ByteCount used = 0;
    ASSERT_EQ(QTGetMovieProperty(movie, kQTPropertyClass_Visual, kQTVisualPropertyID_HasApertureModeDimensions,
                                 sizeof(has), &has, &used),
              noErr);
    EXPECT_FALSE(has);
    EXPECT_EQ(used, 1u);
    ASSERT_EQ(GenerateMovieApertureModeDimensions(movie), noErr);
    ASSERT_EQ(QTGetMovieProperty(movie, kQTPropertyClass_Visual, kQTVisualPropertyID_HasApertureModeDimensions,
                                 sizeof(has), &has, nullptr),
              noErr);
    EXPECT_TRUE(has);
    // Generating the dimensions does not select a mode: it stays Classic until one is set.
    OSType mode = 0;
    ASSERT_EQ(QTGetMovieProperty(movie, kQTPropertyClass_Visual, kQTVisualPropertyID_ApertureMode, sizeof(mode), &mode,
                                 nullptr),
              noErr);
    EXPECT_EQ(mode, kQTApertureMode_Classic);
    const OSType clean = kQTApertureMode_CleanAperture;
    ASSERT_EQ(QTSetMovieProperty(movie, kQTPropertyClass_Visual, kQTVisualPropertyID_ApertureMode, sizeof(clean), &clean),
              noErr);
    ASSERT_EQ(QTGetMovieProperty(movie, kQTPropertyClass_Visual, kQTVisualPropertyID_ApertureMode, sizeof(mode), &mode,
                                 nullptr),
              noErr);
    EXPECT_EQ(mode, clean);
    const OSType bogus = FourCC("what");
    // An unknown mode of the right size gives paramErr, while a known mode passed with size 2
    // instead of 4 fails on its size.
    EXPECT_EQ(QTSetMovieProperty(movie, kQTPropertyClass_Visual, kQTVisualPropertyID_ApertureMode, 4, &bogus), paramErr);
    EXPECT_EQ(QTSetMovieProperty(movie, kQTPropertyClass_Visual, kQTVisualPropertyID_ApertureMode, 2, &clean),
              kQTPropertyBadValueSizeErr);
    // An unknown ID in the right class and a known ID in the wrong class give the same error.
    EXPECT_EQ(QTGetMovieProperty(movie, kQTPropertyClass_Visual, FourCC("xxxx"), 4, &mode, nullptr),
              kQTPropertyNotSupportedErr);
    EXPECT_EQ(QTGetMovieProperty(movie, FourCC("audi"), kQTVisualPropertyID_ApertureMode, 4, &mode, nullptr),
              kQTPropertyNotSupportedErr);
    DisposeMovie(movie);
}

TEST(MoviePropertiesTest, DataRefsAndUserData)
{
    Movie movie = NewMovie(0);
    // Nonzero starting values show that the getter clears both outputs when no reference is set.
    Handle got = reinterpret_cast<Handle>(1);
    OSType type = 1;
    ASSERT_EQ(GetMovieDefaultDataRef(movie, &got, &type), noErr);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(type, 0u);
    Handle ref = nullptr;
    // 13 counts the characters alone, without the terminating zero.
    PtrToHand("file:///x.mov", &ref, 13);
    ASSERT_EQ(SetMovieDefaultDataRef(movie, ref, FourCC("url ")), noErr);
    ASSERT_EQ(SetMovieAnchorDataRef(movie, ref, FourCC("url ")), noErr);
    DisposeHandle(ref);
    ASSERT_EQ(GetMovieDefaultDataRef(movie, &got, &type), noErr);
    EXPECT_EQ(type, FourCC("url "));
    ASSERT_EQ(GetHandleSize(got), 13);
    EXPECT_EQ(std::memcmp(*got, "file:///x.mov", 13), 0);
    DisposeHandle(got);
    SInt32 flags = -1;
    ASSERT_EQ(GetMovieAnchorDataRef(movie, &got, &type, &flags), noErr);
    EXPECT_EQ(flags, 0);
    DisposeHandle(got);

    // The user data belongs to the movie, so it is not disposed of here.
    UserData ud = GetMovieUserData(movie);
    ASSERT_NE(ud, nullptr);
    Handle item = NewHandle(0);
    EXPECT_EQ(GetUserData(ud, item, FourCC("\xA9nam"), 1), userDataItemNotFound);
    // A made-up pointer must be turned down with an error, not dereferenced.
    EXPECT_EQ(GetUserData(reinterpret_cast<UserData>(uintptr_t(0x40)), item, FourCC("name"), 1), paramErr);
    DisposeHandle(item);
    DisposeMovie(movie);
    // This getter returns no error code, so failure shows as null plus GetMoviesError, read before
    // another call can change it.
    EXPECT_EQ(GetMovieUserData(movie), nullptr);
    EXPECT_EQ(GetMoviesError(), invalidMovie);
}

}  // namespace
