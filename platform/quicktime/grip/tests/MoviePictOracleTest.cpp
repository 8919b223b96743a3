// GetMoviePict against ffmpeg: an H.264 movie ffmpeg writes at run time, opened as a movie file; the
// pictures of three times drawn back and compared with ffmpeg's own decode of those frames.

#include "GripTestSupport.h"

#include <QuickTime/Movies.h>

using namespace grip_test;

namespace {

constexpr int kWidth = 160, kHeight = 120, kRate = 25, kFrames = 50;

TEST(MoviePictOracleTest, FramesOfAnH264MovieMatchFFmpeg)
{
    if (!HaveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_EQ(EnterMovies(), noErr);
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    const std::string movieFile = dir + "/clip.mov", rawFile = dir + "/clip.rgba";
    // B frames on (libx264's default), so the frame shown at a time is not the last one decoded.
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 50 -c:v libx264 "
                           "-pix_fmt yuv420p -g 25 '" + movieFile + "' && ffmpeg -v error -y -i '" + movieFile +
                           "' -f rawvideo -pix_fmt rgba '" + rawFile + "'")
                              .c_str()),
              0);
    const Bytes raw = ReadFile(rawFile);
    const size_t frameBytes = size_t(kWidth) * kHeight * 4;
    ASSERT_EQ(raw.size(), frameBytes * kFrames);

    Handle ref = ToHandle(URLRef(movieFile));
    Movie movie = nullptr;
    ASSERT_EQ(NewMovieFromDataRef(&movie, newMovieActive, nullptr, ref, FourCC("url ")), noErr);
    const TimeScale scale = GetMovieTimeScale(movie);
    // The last frames come out of the decoder only when it is drained.
    for (int frame : {0, 13, 31, 47, 48, 49}) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        // Inside the frame's interval, away from its edges.
        const TimeValue t = TimeValue((SInt64(frame) * scale + scale / (2 * kRate)) / kRate);
        PicHandle pic = GetMoviePict(movie, t);
        ASSERT_NE(pic, nullptr);
        Rect bounds;
        QDGetPictureBounds(pic, &bounds);
        ASSERT_EQ(bounds.right - bounds.left, kWidth);
        ASSERT_EQ(bounds.bottom - bounds.top, kHeight);
        World w(kWidth, kHeight);
        SetGWorld(w.gw, nullptr);
        const Rect all{0, 0, kHeight, kWidth};
        DrawPicture(pic, &all);
        EXPECT_EQ(QDError(), noErr);
        SetGWorld(nullptr, nullptr);
        const Bytes expected(raw.begin() + ptrdiff_t(frameBytes * frame), raw.begin() + ptrdiff_t(frameBytes * (frame + 1)));
        const Bytes drawn = w.RGBA();
        EXPECT_GE(PSNR(drawn, expected, true), 40.0);
        // The neighbouring frame must not match as well: the right frame was picked.
        if (frame > 0) {
            const Bytes before(raw.begin() + ptrdiff_t(frameBytes * (frame - 1)), raw.begin() + ptrdiff_t(frameBytes * frame));
            EXPECT_GT(PSNR(drawn, expected, true), PSNR(drawn, before, true));
        }
        KillPicture(pic);
    }
    // The movie's end shows its last frame.
    {
        PicHandle pic = GetMoviePict(movie, GetMovieDuration(movie));
        ASSERT_NE(pic, nullptr);
        World w(kWidth, kHeight);
        SetGWorld(w.gw, nullptr);
        const Rect all{0, 0, kHeight, kWidth};
        DrawPicture(pic, &all);
        EXPECT_EQ(QDError(), noErr);
        SetGWorld(nullptr, nullptr);
        const Bytes last(raw.end() - ptrdiff_t(frameBytes), raw.end());
        const Bytes before(raw.end() - ptrdiff_t(2 * frameBytes), raw.end() - ptrdiff_t(frameBytes));
        EXPECT_GE(PSNR(w.RGBA(), last, true), 40.0);
        EXPECT_GT(PSNR(w.RGBA(), last, true), PSNR(w.RGBA(), before, true));
        KillPicture(pic);
    }
    PicHandle none = GetMoviePict(movie, GetMovieDuration(movie) + scale);
    ASSERT_NE(none, nullptr);
    Rect bounds;
    QDGetPictureBounds(none, &bounds);
    EXPECT_TRUE(bounds.right <= bounds.left || bounds.bottom <= bounds.top);
    KillPicture(none);
    DisposeMovie(movie);
    DisposeHandle(ref);
    std::system(("rm -rf '" + dir + "'").c_str());
}

}   // namespace
