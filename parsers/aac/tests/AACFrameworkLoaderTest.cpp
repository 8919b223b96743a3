// The framework loader and CAACDecoderMC in child processes started from copies of a small program in
// temporary bundles (T.app/Contents/MacOS/child), with or without a framework in T.app/Contents/Frameworks:
// the loader's refusals, the carry of unfed input, the rate branches and concurrent construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

enum class Framework { None, PlistOnly, NoEntry, Double };

class TempBundle {
public:
    explicit TempBundle(Framework framework)
    {
        std::string pattern = (fs::temp_directory_path() / "kinoport-bundle-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return;
        mRoot = pattern;
        const fs::path macos = mRoot / "T.app" / "Contents" / "MacOS";
        fs::create_directories(macos);
        fs::copy_file(AAC_FRAMEWORK_CHILD, macos / "child");
        fs::permissions(macos / "child", fs::perms::owner_all);
        if (framework == Framework::None)
            return;
        const fs::path target = mRoot / "T.app" / "Contents" / "Frameworks" / "mc_dec_aac.framework";
        fs::create_directories(target);
        const fs::path source = framework == Framework::NoEntry ? AAC_FRAMEWORK_NO_ENTRY : AAC_FRAMEWORK_DOUBLE;
        fs::copy_file(source / "Info.plist", target / "Info.plist");
        if (framework != Framework::PlistOnly)
            fs::copy_file(source / "mc_dec_aac.so", target / "mc_dec_aac.so");
    }
    ~TempBundle()
    {
        std::error_code ignored;
        if (!mRoot.empty())
            fs::remove_all(mRoot, ignored);
    }
    // The child's standard output for a mode, with extra environment assignments.
    std::string Run(const std::string& mode, const std::string& environment = "") const
    {
        const std::string command = environment + " '" + (mRoot / "T.app/Contents/MacOS/child").string() + "' " + mode;
        std::string output;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, pipe))
                output += buffer;
            pclose(pipe);
        }
        return output;
    }

private:
    fs::path mRoot;
};

TEST(AACFrameworkLoaderTest, MissingPiecesGiveFileNotFoundOnce)
{
    for (Framework f : {Framework::None, Framework::PlistOnly, Framework::NoEntry}) {
        SCOPED_TRACE(int(f));
        TempBundle bundle(f);
        // Both loads refuse (the second without looking again), the decoder cannot be had, units are silent.
        EXPECT_EQ(bundle.Run("load"), "load -43 -43 0 init -2003 decode 4096 silent\n");
    }
    TempBundle good(Framework::Double);
    EXPECT_EQ(good.Run("load"), "load 0 0 1 init 0 decode 4096 silent\n");
}

TEST(AACFrameworkLoaderTest, UnfedInputIsCarriedToTheNextUnit)
{
    TempBundle bundle(Framework::Double);
    struct Case {
        const char* frameBytes;
        const char* limitedFeed;
    } cases[] = {
        {"150", "40"},   // a frame mid-unit: the unit's rest is carried
        {"60", "30"},    // a frame while the carry still holds bytes: both kept, in order
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frameBytes);
        const std::string env = std::string("AAC_DOUBLE_FRAME_BYTES=") + c.frameBytes;
        const std::string whole = bundle.Run("sequence 12 100", env);
        const std::string limited = bundle.Run("sequence 12 100", env + " AAC_DOUBLE_MAX_FEED=" + c.limitedFeed);
        // Frames replay the bytes fed: the first unit's first payload byte opens the first frame.
        ASSERT_NE(whole.find(" frame 7 "), std::string::npos) << whole;
        EXPECT_GE(std::count(whole.begin(), whole.end(), 'f'), 6) << whole;
        EXPECT_EQ(limited, whole);
    }
}

TEST(AACFrameworkLoaderTest, DeliveredRateDecidesWhoUpsamples)
{
    TempBundle bundle(Framework::Double);
    // The decoder at the final rate: its 1024 frames go straight out, the rest of 2048 is zero.
    EXPECT_EQ(bundle.Run("upsample", "AAC_DOUBLE_FRAME_BYTES=50"), "upsample 8192 rate 44100 samples 51 51 51 51 51 51\nupsample silent no\n");
    // At the core rate the class doubles: the previous frame, then the average with the new one.
    EXPECT_EQ(bundle.Run("upsample", "AAC_DOUBLE_FRAME_BYTES=50 AAC_DOUBLE_RATE=22050"),
              "upsample 8192 rate 44100 samples 0 0 25 25 51 51\nupsample silent no\n");
    EXPECT_EQ(bundle.Run("upsample", "AAC_DOUBLE_FRAME_BYTES=50 AAC_DOUBLE_RATE=32000"),
              "upsample 8192 rate 44100 samples 0 0 0 0 0 0\nupsample silent yes\n");
}

TEST(AACFrameworkLoaderTest, ConcurrentDecodersShareOneLoad)
{
    TempBundle bundle(Framework::Double);
    EXPECT_EQ(bundle.Run("threads"), "threads 8 of 8 initialised\n");
}

}   // namespace
