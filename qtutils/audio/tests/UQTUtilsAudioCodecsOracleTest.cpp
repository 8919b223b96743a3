// The audio codec functions on ffmpeg's files: the Core Audio format of their sound, playing a WAVE file to
// its end on the layer's clock, and the MPEG-4 data rate of an AAC movie's 'wave' payload against the
// bit rate ffprobe reports.

#include "qtutils/audio/UQTUtilsAudioCodecs.h"

#include "qtutils/movies/UQTUtilsMovieInspection.h"
#include "qtutils/movies/UQTUtilsOpenMovie.h"

#include <CarbonCore/MacMemory.h>
#include <CoreAudio/CoreAudioTypes.h>
#include <QuickTime/Movies.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Each call makes the folder if needed; -p lets the call succeed when it exists already, so tests
// may run in any order or again over old files.
std::string Folder()
{
    const std::string dir = FixtureFolder() + "/qtutils-audio-codecs";
    std::system(("mkdir -p " + ShellQuote(dir)).c_str());
    return dir;
}

// The input half of an ffmpeg command. It ends in a space because the tests append their length
// and codec options directly.
const std::string kTone = "-f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 ";

class UQTUtilsAudioCodecsOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so a machine without the
        // programs reports a skip and not a failure.
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        ASSERT_EQ(EnterMovies(), noErr);
    }
    // A file that could not be made is recorded as a failure with its arguments, but the path is
    // returned all the same and the test goes on to fail at its first use.
    std::string Make(const std::string& name, const std::string& args)
    {
        const std::string path = Folder() + "/" + name;
        EXPECT_TRUE(MakeFixture(path, args)) << args;
        return path;
    }
};

TEST_F(UQTUtilsAudioCodecsOracleTest, CoreAudioFormatOfTheFirstEnabledSoundTrack)
{
    // The 24-bit movie is here because its sound is still linear PCM to Core Audio, whatever its
    // sample size.
    const struct {
        const char* name;
        std::string args;
        OSType format;
    } kCases[] = {
        {"tone.wav", kTone + "-t 0.5 -c:a pcm_s16le", kAudioFormatLinearPCM},
        {"tone.m4a", kTone + "-t 0.5 -c:a aac", kAudioFormatMPEG4AAC},
        {"tone-ac3.mov", kTone + "-t 0.5 -c:a ac3", kAudioFormatAC3},
        {"tone-s24.mov", kTone + "-t 0.5 -c:a pcm_s24le", kAudioFormatLinearPCM},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = Make(c.name, c.args);
        Movie movie = nullptr;
        ASSERT_EQ(UQTUtils::NewMovieExtended(TFSSpec(path.c_str()), 0, &movie), noErr);
        EXPECT_EQ(UQTUtils::GetCoreAudioFormatForSoundMedia(movie), c.format);
        // With its only sound track disabled nothing is left to ask.
        Track track = UQTUtils::GetFirstEnabledSoundTrack(movie);
        // Checked first, since the next line needs a real track to switch off.
        ASSERT_NE(track, nullptr);
        SetTrackEnabled(track, false);
        EXPECT_EQ(UQTUtils::GetCoreAudioFormatForSoundMedia(movie), 0u);
        DisposeMovie(movie);
    }
    EXPECT_EQ(UQTUtils::GetCoreAudioFormatForSoundMedia(nullptr), 0u);
}

// Uses the steady clock, so a change of the system time during playback cannot shift the measured
// span.
double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST_F(UQTUtilsAudioCodecsOracleTest, PlaySoundFileRunsToTheEndOnTheLayersClock)
{
    const std::string short_ = Make("play-0.3.wav", kTone + "-t 0.3 -c:a pcm_s16le");
    const std::string long_ = Make("play-20.wav", kTone + "-t 20 -c:a pcm_s16le");

    // A value inherited from the environment would change the clock and spoil the lower bound
    // measured next.
    unsetenv("QT_PLAYBACK_CLOCK");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UQTUtils::PlaySoundFile(TFSSpec(short_.c_str())), noErr);
    // Only a lower bound: returning early would mean the sound was cut off, while a slow machine
    // may take longer.
    EXPECT_GE(Seconds(start), 0.3);

    // The instant clock jumps to the end: twenty seconds of sound return long before they would play.
    setenv("QT_PLAYBACK_CLOCK", "instant", 1);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(UQTUtils::PlaySoundFile(TFSSpec(long_.c_str())), noErr);
    // Half the length of the sound, which leaves ample room for loading the file but cannot be met
    // by playing it in real time.
    EXPECT_LT(Seconds(start), 10.0);
    unsetenv("QT_PLAYBACK_CLOCK");

    EXPECT_EQ(UQTUtils::PlaySoundFile(TFSSpec((Folder() + "/no-such-sound.wav").c_str())), fnfErr);
}

// The payload of the 'wave' atom inside a sound description entry; empty without one.
std::vector<uint8_t> WavePayload(const std::vector<uint8_t>& entry)
{
    // The search starts after the 36 bytes of the basic sound description and goes byte by byte,
    // since the place of the atom depends on the version of the entry. The bound keeps all eight
    // header bytes inside the entry.
    for (size_t at = 36; at + 8 <= entry.size(); ++at) {
        if (entry[at + 4] != 'w' || entry[at + 5] != 'a' || entry[at + 6] != 'v' || entry[at + 7] != 'e')
            continue;
        // The size is big-endian, stands before the type and counts its own 8-byte header.
        const size_t size =
            size_t(entry[at]) << 24 | size_t(entry[at + 1]) << 16 | size_t(entry[at + 2]) << 8 | entry[at + 3];
        // A size under 8 would put the end of the payload before its start, and a larger one than
        // the rest of the entry would run past its end.
        if (size < 8 || at + size > entry.size())
            return {};
        // An atom of 20 bytes at offset 52 gives the 12 bytes from 60 up to 72.
        return std::vector<uint8_t>(entry.begin() + ptrdiff_t(at + 8), entry.begin() + ptrdiff_t(at + size));
    }
    return {};
}

TEST_F(UQTUtilsAudioCodecsOracleTest, MPEG4DataRateOfAnAACMoviesWavePayload)
{
    for (const char* rate : {"96k", "192k"}) {
        SCOPED_TRACE(rate);
        const std::string path =
            Make(std::string("aac-") + rate + ".mov", kTone + "-t 1 -c:a aac -b:a " + rate + " -f mov");
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(path, {}, &probe));
        // The expected value comes from ffprobe's own reading of the file, so the test does not
        // depend on this program's parser being right.
        const long long bitRate = probe["streams"].items.at(0)["bit_rate"].Int();
        ASSERT_GT(bitRate, 0);

        const auto entries = FileSampleDescriptions(path);
        ASSERT_EQ(entries.size(), 1u);
        const std::vector<uint8_t> payload = WavePayload(entries[0].bytes);
        ASSERT_FALSE(payload.empty());
        Handle h = nullptr;
        // The function takes a handle, so the payload is copied into one that the test has to
        // dispose of.
        ASSERT_EQ(PtrToHand(payload.data(), &h, Size(payload.size())), noErr);
        EXPECT_EQ(UQTUtils::GetMPEG4AudioDataRate(h), bitRate);
        DisposeHandle(h);
    }
}

}   // namespace
