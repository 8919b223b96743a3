// The 'meta' atom of an M4A file that ffmpeg writes, where AtomicParsley's atom tree puts it: read from
// the file and rebuilt from the movie's user data.

#include "components/rawaudio/EmbeddedPicture.h"

#include "RawAudioTestSupport.h"

#include <QuickTime/Movies.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace {

using rawtest::Bytes;

// Takes over the block: copies size bytes out and frees it, so the pointer is dead afterwards. A
// null block gives an empty vector whatever size says, and a missing atom then shows as a plain
// mismatch.
Bytes TakeBytes(void* block, UInt32 size)
{
    Bytes b;
    if (block)
        b.assign(static_cast<UInt8*>(block), static_cast<UInt8*>(block) + size);
    std::free(block);
    return b;
}

TEST(EmbeddedPictureOracle, MetaAtomWhereAtomicParsleyShowsIt)
{
    if (!rawtest::HaveFfmpeg() || !HaveProgram("AtomicParsley"))
        GTEST_SKIP() << "ffmpeg writes the file and AtomicParsley shows its atoms";
    ASSERT_EQ(EnterMovies(), noErr);
    const std::string cover = rawtest::TempPath("cover.png");
    const std::string path = rawtest::TempPath("song.m4a");
    // The cover is made first because the second command reads it. Copying the video stream keeps
    // the PNG as it is, and the attached_pic disposition makes it the song's cover.
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=64x64 -frames:v 1 " + cover +
                           " && ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=d=0.5 -i " + cover +
                           " -map 0 -map 1 -c:a aac -c:v copy -disposition:v attached_pic " + path)
                              .c_str()),
              0);
    int status = -1;
    const std::string tree = RunCapture("AtomicParsley " + ShellQuote(path) + " -T 1", &status);
    ASSERT_EQ(status, 0) << tree;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(tree, m, std::regex("Atom udta @ (\\d+) of size: (\\d+)"))) << tree;
    const long udta = std::stol(m[1]);
    // The search stops at the first 'meta' line of the tree, and the next check ties that atom to
    // 'udta'.
    ASSERT_TRUE(std::regex_search(tree, m, std::regex("Atom meta @ (\\d+) of size: (\\d+)"))) << tree;
    const long metaAt = std::stol(m[1]), metaSize = std::stol(m[2]);
    // An atom starts with four bytes of size and four of type, so a first child lies 8 bytes after
    // its parent's start.
    EXPECT_EQ(metaAt, udta + 8) << "'meta' is the first child of 'udta'";
    const Bytes file = rawtest::ReadFile(path);
    ASSERT_LE(size_t(metaAt + metaSize), file.size());
    // The printed size counts the atom's own header, so this slice is the whole atom with size and
    // type, which is what both readers must return.
    const Bytes meta(file.begin() + metaAt, file.begin() + metaAt + metaSize);

    UInt32 size = 0;
    void* fromFile = ReadMetaAtomFromFile(TFSSpec(path.c_str()), &size);
    EXPECT_EQ(TakeBytes(fromFile, size), meta);

    Handle alias = rawtest::MinimalAlias(path);
    Movie movie = nullptr;
    ASSERT_EQ(NewMovieFromDataRef(&movie, 0, nullptr, alias, FourCC("alis")), noErr);
    DisposeHandle(alias);
    void* fromMovie = CopyMovieMetaAtom(movie, &size);
    EXPECT_EQ(TakeBytes(fromMovie, size), meta);
    DisposeMovie(movie);

    // A movie without 'meta' user data has none.
    Movie blank = NewMovie(0);
    // A value other than 0 shows that the call itself clears the size.
    size = 1;
    EXPECT_EQ(CopyMovieMetaAtom(blank, &size), nullptr);
    EXPECT_EQ(size, 0u);
    DisposeMovie(blank);
}

}   // namespace
