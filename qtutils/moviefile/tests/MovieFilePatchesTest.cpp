/*
 * Checks the calls that patch a QuickTime movie's display ratio, AVC profile, pixel aspect and
 * clean aperture, on a movie atom in memory and on files on disk. The tests build atoms as byte
 * vectors, run a patch and compare the result with expected fields or with a copy edited at fixed
 * offsets. Where a call refuses its input, they also look for unchanged bytes. FindType yields the
 * offset of an atom's size field, so field offsets such as 84 count from the atom's start, and
 * positions in a file add kFtyp.
 */
#include "qtutils/moviefile/MovieFilePatches.h"
#include "qtutils/moviefile/tests/MovieBuilders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace moviefile_test;

namespace {

// Length of the leading 'ftyp' atom, and so the file offset of whatever follows it.
constexpr size_t kFtyp = 20;

// Steps from one 'tkhd' to the next and reads the 16.16 width 84 bytes into the last one. Starting
// each search 8 bytes past the previous hit keeps it from finding the same header again. A missing
// track gives 0xFFFFFFFF, which can't equal an expected width, as those have their low 16 bits
// clear.
UInt32 WidthOfTrack(const Bytes& moov, int index)
{
    size_t at = 0;
    for (int i = 0; i <= index; ++i) {
        at = FindType(moov, FourCC("tkhd"), at + 8);
        if (at == std::string::npos)
            return 0xFFFFFFFF;
    }
    return LoadBE32(moov.data() + at + 84);
}

TEST(DisplayRatioInMemory, WidthsFromHeightAndRatio)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The expected widths fit height times ratio, rounded to a whole number and then lowered to an
    // even one: 480 * 16 / 9 = 853.33 becomes 853, then 852, while 3 * 2.5 = 7.5 becomes 8. Ratios
    // of 0, -1, NaN and infinity leave 720 in place, and so does 1e6, whose width of 576000000
    // doesn't fit the field's 16 integer bits.
    const struct {
        UInt32 width, height;
        double ratio;
        UInt32 expected;   // integer part of the new width
    } cases[] = {{720, 576, 16.0 / 9, 1024}, {640, 480, 16.0 / 9, 852}, {720, 576, 4.0 / 3, 768}, {0, 0, 16.0 / 9, 0},
                 {720, 576, 0, 720},         {720, 576, -1, 720},       {720, 576, nan, 720},     {720, 576, inf, 720},
                 {720, 576, 1e6, 720},       {100, 3, 2.5, 8}};
    for (const auto& c : cases) {
        Bytes moov = Moov({VideoTrack(Tkhd(c.width, c.height), FourCC("vide"), {})});
        ASSERT_EQ(UQTUtils::ApplyQTDisplayAspectRatioToMovieAtom(moov.data(), c.ratio), 0) << c.ratio;
        EXPECT_EQ(WidthOfTrack(moov, 0), c.expected << 16) << c.width << "x" << c.height << " at " << c.ratio;
        EXPECT_EQ(LoadBE32(moov.data() + FindType(moov, FourCC("tkhd")) + 88), c.height << 16);
    }
}

TEST(DisplayRatioInMemory, EveryTrackUntilOneWithoutHeader)
{
    // With 'edts' in front of 'tkhd', the first child of this track is no header. The walk has to
    // stop here, so the 640 x 480 track behind it keeps its width.
    const Bytes stop = Atom(FourCC("trak"), {Atom(FourCC("edts")), Tkhd(720, 576)});
    Bytes moov =
        Moov({VideoTrack(Tkhd(720, 576), FourCC("vide"), {}), VideoTrack(Tkhd(0, 0), FourCC("soun"), {}),
              VideoTrack(Tkhd(640, 480), FourCC("vide"), {}), stop, VideoTrack(Tkhd(640, 480), FourCC("vide"), {})});
    Bytes expected = moov;
    StoreBE32(expected.data() + FindType(expected, FourCC("tkhd")) + 84, 1024u << 16);
    size_t third = FindType(expected, FourCC("tkhd"),
                            FindType(expected, FourCC("tkhd"), FindType(expected, FourCC("tkhd")) + 8) + 8);
    StoreBE32(expected.data() + third + 84, 852u << 16);
    ASSERT_EQ(UQTUtils::ApplyQTDisplayAspectRatioToMovieAtom(moov.data(), 16.0 / 9), 0);
    EXPECT_EQ(moov, expected);
}

TEST(DisplayRatioInMemory, HeaderOutsideItsTrackEndsTheWalk)
{
    // The 'trak' is 20 bytes long; its 'tkhd' claims 92.
    Bytes shortTrak = Cat({U32(20), U32(FourCC("trak")), U32(92), U32(FourCC("tkhd")), U32(0)});
    Bytes moov = Moov({shortTrak, VideoTrack(Tkhd(720, 576), FourCC("vide"), {})});
    const Bytes before = moov;
    // Ending the walk early is no failure: the status is 0, and the well-formed second track isn't
    // reached.
    ASSERT_EQ(UQTUtils::ApplyQTDisplayAspectRatioToMovieAtom(moov.data(), 16.0 / 9), 0);
    EXPECT_EQ(moov, before);
}

TEST(DisplayRatioInMemory, UnusableBlocks)
{
    Bytes small = Moov({}, 0);
    // The 200 extra bytes give these two blocks length, so their refusal rests on the first child:
    // a track in place of 'mvhd', then an 'mvhd' of 100 bytes instead of 108.
    Bytes noHeader = Atom(FourCC("moov"), {VideoTrack(Tkhd(720, 576), FourCC("vide"), {}), Bytes(200, 0)});
    Bytes shortHeader = Atom(FourCC("moov"), {Atom(FourCC("mvhd"), {Bytes(92, 0)}), Bytes(200, 0)});
    Bytes notMoov = Moov({});
    notMoov[4] = 'x';
    for (Bytes* b : {&small, &noHeader, &shortHeader, &notMoov}) {
        const Bytes before = *b;
        EXPECT_EQ(UQTUtils::ApplyQTDisplayAspectRatioToMovieAtom(b->data(), 16.0 / 9), -43);
        EXPECT_EQ(*b, before);
    }
    EXPECT_EQ(UQTUtils::ApplyQTDisplayAspectRatioToMovieAtom(nullptr, 16.0 / 9), -43);
    // A ratio of 0 gives 0 even for a null block, so the ratio is looked at before the pointer.
    EXPECT_EQ(UQTUtils::ApplyQTDisplayAspectRatioToMovieAtom(nullptr, 0), 0);
}

TEST(DisplayRatioFile, FirstMovieAtomRewrittenInPlace)
{
    TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    const Bytes moov = Moov({VideoTrack(Tkhd(720, 576), FourCC("vide"), {})});
    const Bytes file = Cat({FtypOf(kFtyp), moov, MdatOf(64)});
    const std::string path = folder / "movie.mov";
    WriteBytes(path, file);
    ASSERT_EQ(UQTUtils::ApplyQTDisplayAspectRatio(TFSSpec(path.c_str()), 16.0 / 9), 0);
    Bytes expected = file;
    StoreBE32(expected.data() + kFtyp + FindType(moov, FourCC("tkhd")) + 84, 1024u << 16);
    EXPECT_EQ(ReadBytes(path), expected);

    const std::string tiny = folder / "tiny.mov";
    WriteBytes(tiny, Cat({FtypOf(kFtyp), MdatOf(100)}));
    const std::string foreign = folder / "foreign.mov";
    Bytes other = file;
    other[kFtyp + 4] = 'x';   // no movie atom
    WriteBytes(foreign, Cat({Atom(FourCC("abcd"), {Bytes(300, 0)})}));
    const std::string noMovie = folder / "nomovie.mov";
    WriteBytes(noMovie, other);
    for (const std::string& p : {folder / "missing.mov", tiny, foreign, noMovie}) {
        const Bytes before = ReadBytes(p);
        EXPECT_EQ(UQTUtils::ApplyQTDisplayAspectRatio(TFSSpec(p.c_str()), 16.0 / 9), -43) << p;
        EXPECT_EQ(ReadBytes(p), before);
    }
    // As in memory, a ratio of 0 is answered first: the missing file then gives 0 instead of -43.
    EXPECT_EQ(UQTUtils::ApplyQTDisplayAspectRatio(TFSSpec((folder / "missing.mov").c_str()), 0), 0);
}

// 'avcC' {version 1, profile 77, compatibility 0x40, level 30, 0xFF, 0xE1, SPS of 8 bytes, 1 PPS of 4}
Bytes AvcC(size_t extra = 0)
{
    // Payload byte n lands at 94 + n of an 'avc1' description, behind 86 bytes of fixed fields and
    // the 8-byte atom header. That puts the profile at 95 and its copy inside the SPS at 103.
    return Atom(
        FourCC("avcC"),
        {{1, 77, 0x40, 30, 0xFF, 0xE1, 0, 8, 0x67, 77, 0x40, 30, 1, 2, 3, 4, 1, 0, 4, 0x68, 9, 9, 9}, Bytes(extra, 0)});
}

TEST(AVCProfile, SecondTrackPatchedBothVersionsZeroed)
{
    TempFolder folder;
    const Bytes mp4v = VideoDescription(FourCC("mp4v"), 320, 240);
    const Bytes avc1 = VideoDescription(FourCC("avc1"), 320, 240, AvcC());
    const Bytes moov =
        Moov({VideoTrack(Tkhd(320, 240), FourCC("vide"), {mp4v}), VideoTrack(Tkhd(320, 240), FourCC("vide"), {avc1})});
    const Bytes file = Cat({FtypOf(kFtyp), moov, MdatOf(64)});
    const std::string path = folder / "two.mov";
    WriteBytes(path, file);
    ASSERT_EQ(UQTUtils::PatchAVCProfile(TFSSpec(path.c_str())), 0);
    Bytes expected = file;
    const size_t first = kFtyp + FindType(moov, FourCC("mp4v"));
    const size_t second = kFtyp + FindType(moov, FourCC("avc1"));
    // Bytes 16 to 19 of a sample description hold its version and revision. They are expected as
    // zero in the 'mp4v' track too, although it has no 'avcC' to patch.
    for (size_t d : {first, second})
        for (size_t i = 16; i < 20; ++i)
            expected[d + i] = 0;
    // Profile, compatibility and level appear twice, in the 'avcC' fields and again behind the
    // first SPS byte. Both copies have to agree: 77, 0x40, 30 become 66, 0xE0, 13.
    for (size_t at : {95, 103}) {
        expected[second + at] = 66;
        expected[second + at + 1] = 0xE0;
        expected[second + at + 2] = 13;
    }
    EXPECT_EQ(ReadBytes(path), expected);
}

TEST(AVCProfile, NothingToPatch)
{
    TempFolder folder;
    // An 'avcC' that claims to run past its description, one of version 2, and none at all.
    Bytes pastEnd = VideoDescription(FourCC("avc1"), 320, 240, AvcC());
    StoreBE32(pastEnd.data() + 86, LoadBE32(pastEnd.data() + 86) + 1);
    Bytes version2 = VideoDescription(FourCC("avc1"), 320, 240, AvcC());
    version2[94] = 2;
    const Bytes none = VideoDescription(FourCC("avc1"), 320, 240, Atom(FourCC("pasp"), {U32(1), U32(1), Bytes(12, 0)}));
    int n = 0;
    for (const Bytes& d : {pastEnd, version2, none}) {
        const Bytes file = Cat({FtypOf(kFtyp), Moov({VideoTrack(Tkhd(320, 240), FourCC("vide"), {d})}), MdatOf(64)});
        const std::string path = folder / ("none" + std::to_string(n++) + ".mov");
        WriteBytes(path, file);
        // n has already been raised for the file name, so a failure printed as 1 concerns
        // none0.mov.
        EXPECT_EQ(UQTUtils::PatchAVCProfile(TFSSpec(path.c_str())), -43) << n;
        EXPECT_EQ(ReadBytes(path), file) << n;
        EXPECT_EQ(UQTUtils::ApplyAVCPixelAspectRatio(TFSSpec(path.c_str()), 11.0 / 12), -208) << n;
        EXPECT_EQ(ReadBytes(path), file) << n;
    }
    EXPECT_EQ(UQTUtils::PatchAVCProfile(TFSSpec((folder / "missing.mov").c_str())), -43);
}

TEST(AVCPixelAspect, ArgumentsAndFiles)
{
    TempFolder folder;
    const std::string path = folder / "one.mov";
    const Bytes file = Cat({FtypOf(kFtyp), Moov({VideoTrack(Tkhd(320, 240), FourCC("vide"), {})}), MdatOf(64)});
    WriteBytes(path, file);
    const std::string tiny = folder / "tiny.mov";
    WriteBytes(tiny, FtypOf(100));
    Bytes trailing = Cat({file, Bytes(3, 0)});
    const std::string ragged = folder / "ragged.mov";
    WriteBytes(ragged, trailing);
    // A missing file gives -43, an aspect that isn't above zero -50, and a file with nothing to
    // patch -208: tiny has no movie atom, ragged ends in three stray bytes, and the track in path
    // has no sample description.
    const struct {
        std::string path;
        double aspect;
        OSStatus status;
    } cases[] = {{folder / "missing.mov", 1, -43},
                 {path, 0, -50},
                 {path, -2, -50},
                 {path, std::nan(""), -50},
                 {tiny, 1, -208},
                 {ragged, 1, -208},
                 {path, 1, -208}};
    for (const auto& c : cases) {
        EXPECT_EQ(UQTUtils::ApplyAVCPixelAspectRatio(TFSSpec(c.path.c_str()), c.aspect), c.status) << c.path;
        // The aperture call shares the table by taking width 0 for a bad aspect, NaN included,
        // because NaN > 0 is false.
        EXPECT_EQ(UQTUtils::ApplyCleanAperture(TFSSpec(c.path.c_str()), c.aspect > 0 ? 100 : 0, 100), c.status)
            << c.path;
    }
    EXPECT_EQ(ReadBytes(path), file);
}

struct ApertureCase {
    const char* what;
    Bytes extensions;   // of the 720 x 480 description
    size_t clapAt;      // where the new 'clap' lands, from the description's start
    bool grows;         // false when a 40-byte 'clap' is overwritten
    bool hasTapt;       // the track holds a 'tapt' already
};

// Four fractions of numerator and denominator: width, height, horizontal and vertical offset. The
// atom takes 8 + 32 = 40 bytes.
Bytes Clap(UInt32 w, UInt32 h)
{
    return Atom(FourCC("clap"), {U32(w), U32(1), U32(h), U32(1), U32(0), U32(1), U32(0), U32(1)});
}

// Three 20-byte atoms and an 8-byte header make 68 bytes, the number added to track sizes below.
// 'clef' takes the clean size cw x ch, 'prof' and 'enof' the full size w x h.
Bytes Tapt(UInt32 cw, UInt32 ch, UInt32 w, UInt32 h)
{
    auto dim = [](const char* t, UInt32 a, UInt32 b) {
        return Atom(FourCC(*reinterpret_cast<const char(*)[5]>(t)), {U32(0), U32(a << 16), U32(b << 16)});
    };
    return Atom(FourCC("tapt"), {dim("clef", cw, ch), dim("prof", w, h), dim("enof", w, h)});
}

TEST(CleanAperture, ClapAndTaptPlaced)
{
    const Bytes pasp = Atom(FourCC("pasp"), {U32(1), U32(1)});
    // 'pasp' takes 16 bytes, so a new 'clap' lands at 86 + 16: before a zero terminator, at the
    // very end, or before an entry whose size of 4 is less than a header. An existing 'clap' is
    // overwritten where it stands, and the description keeps its length.
    const ApertureCase cases[] = {
        {"terminator", Cat({pasp, U32(0)}), 86 + 16, true, false},
        {"end", pasp, 86 + 16, true, false},
        {"malformed", Cat({pasp, U32(4), U32(FourCC("junk"))}), 86 + 16, true, false},
        {"existing clap", Cat({Clap(1, 1), pasp}), 86, false, true},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const Bytes desc = VideoDescription(FourCC("avc1"), 720, 480, c.extensions);
        const Bytes tkhd = Tkhd(720, 480);
        Bytes track = VideoTrack(tkhd, FourCC("vide"), {desc});
        if (c.hasTapt) {
            // An older 'tapt' behind the header, replaced whole.
            track = Cat({U32(UInt32(track.size() + 68)), U32(FourCC("trak")), tkhd, Tapt(1, 1, 1, 1),
                         Bytes(track.begin() + 8 + SInt64(tkhd.size()), track.end())});
        }
        const Bytes sound = VideoTrack(Tkhd(0, 0), FourCC("soun"), {SoundDescription(FourCC("mp4a"))});
        const Bytes file = Cat({FtypOf(kFtyp), MdatOf(64), Moov({sound, track})});
        const std::string path = folder / "clap.mov";
        WriteBytes(path, file);
        ASSERT_EQ(UQTUtils::ApplyCleanAperture(TFSSpec(path.c_str()), 704, 480), 0) << c.what;

        Bytes newDesc = desc;
        if (c.grows) {
            const Bytes clap = Clap(704, 480);
            newDesc.insert(newDesc.begin() + SInt64(c.clapAt), clap.begin(), clap.end());
            StoreBE32(newDesc.data(), UInt32(newDesc.size()));
        } else {
            const Bytes clap = Clap(704, 480);
            std::copy(clap.begin(), clap.end(), newDesc.begin() + SInt64(c.clapAt));
        }
        // Building the track anew around the edited description gives the enclosing atoms sizes
        // that match it. It holds no 'tapt', even in the case that began with an old one, so 68 is
        // added once in each case.
        const Bytes newTrack = VideoTrack(tkhd, FourCC("vide"), {newDesc});
        const Bytes expectedTrack =
            Cat({U32(UInt32(newTrack.size() + 68)), U32(FourCC("trak")), tkhd, Tapt(704, 480, 720, 480),
                 Bytes(newTrack.begin() + 8 + SInt64(tkhd.size()), newTrack.end())});
        const Bytes expected = Cat({FtypOf(kFtyp), MdatOf(64), Moov({sound, expectedTrack})});
        EXPECT_EQ(ReadBytes(path), expected) << c.what;
    }
}

TEST(CleanAperture, WiderApertureSkipsTheTrack)
{
    TempFolder folder;
    const Bytes small = VideoTrack(Tkhd(320, 240), FourCC("vide"), {VideoDescription(FourCC("avc1"), 320, 240)});
    const Bytes file = Cat({FtypOf(kFtyp), Moov({small}), MdatOf(64)});
    const std::string path = folder / "small.mov";
    WriteBytes(path, file);
    EXPECT_EQ(UQTUtils::ApplyCleanAperture(TFSSpec(path.c_str()), 704, 480), -208);
    EXPECT_EQ(ReadBytes(path), file);
    // This aperture is as wide as the track and too tall by a single line, so height alone has to
    // rule it out.
    EXPECT_EQ(UQTUtils::ApplyCleanAperture(TFSSpec(path.c_str()), 320, 241), -208);
    EXPECT_EQ(ReadBytes(path), file);
    // The second, larger track is taken.
    const Bytes large = VideoTrack(Tkhd(720, 480), FourCC("vide"), {VideoDescription(FourCC("avc1"), 720, 480)});
    WriteBytes(path, Cat({FtypOf(kFtyp), Moov({small, large}), MdatOf(64)}));
    EXPECT_EQ(UQTUtils::ApplyCleanAperture(TFSSpec(path.c_str()), 704, 480), 0);
    const Bytes out = ReadBytes(path);
    // 'tapt' has to start right behind the second 'tkhd', which is 92 bytes long. Both offsets
    // come from the rewritten file, so it doesn't matter where the movie atom ended up.
    EXPECT_EQ(FindType(out, FourCC("tapt")), FindType(out, FourCC("tkhd"), FindType(out, FourCC("tkhd")) + 8) + 92);
    EXPECT_NE(FindType(out, FourCC("clap")), std::string::npos);
}

}   // namespace
