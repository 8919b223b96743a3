// Descriptions against third-party readers: ffmpeg makes the sources, the layer imports or writes the
// movies, and ffprobe, mediainfo and ffmpeg's own decode say what the descriptions mean.

#include "qtutils/video/UQTUtilsMPEGDescription.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QTAtomContainers.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class VideoDescriptionOracleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "needs ffmpeg and ffprobe";
    }
    static std::string Path(const std::string& name) { return FixtureFolder() + "/videodescription_" + name; }
};

// An alias of a file, made empty first when it does not exist.
Handle AliasOf(const std::string& path)
{
    if (FILE* f = std::fopen(path.c_str(), "ab"))
        std::fclose(f);
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    AliasHandle alias = nullptr;
    EXPECT_EQ(FSNewAlias(nullptr, &ref, &alias), noErr);
    return reinterpret_cast<Handle>(alias);
}

Movie OpenMovie(const std::string& path)
{
    Handle alias = AliasOf(path);
    Movie m = nullptr;
    EXPECT_EQ(NewMovieFromDataRef(&m, 0, nullptr, alias, FourCC("alis")), noErr) << path;
    DisposeHandle(alias);
    return m;
}

Bytes HandleBytes(Handle h)
{
    const auto* p = reinterpret_cast<const uint8_t*>(*h);
    return Bytes(p, p + GetHandleSize(h));
}

// The first sample description of the first track of the media type.
Bytes MediaDescription(Movie movie, OSType mediaType)
{
    Track t = GetMovieIndTrackType(movie, 1, mediaType, movieTrackMediaType);
    if (!t)
        return {};
    Handle h = NewHandle(0);
    GetMediaSampleDescription(GetTrackMedia(t), 1, h);
    Bytes b = HandleBytes(h);
    DisposeHandle(h);
    return b;
}

// The leaf data of root › parent › child (parent 0: root › child) in a description's container.
Bytes Leaf(const Bytes& description, OSType parent, OSType child)
{
    Handle c = NewHandle(Size(description.size() - 16));
    std::memcpy(*c, description.data() + 16, description.size() - 16);
    QTAtom at = kParentAtomIsContainer;
    if (parent)
        at = QTFindChildByIndex(c, kParentAtomIsContainer, QTAtomType(parent), 1, nullptr);
    const QTAtom leaf = at || !parent ? QTFindChildByIndex(c, at, QTAtomType(child), 1, nullptr) : 0;
    SInt32 size = 0;
    Ptr p = nullptr;
    Bytes out;
    if (leaf && QTGetAtomDataPtr(c, leaf, &size, &p) == noErr)
        out.assign(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + size);
    DisposeHandle(c);
    return out;
}

uint32_t HostWord(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// An MPEG-2 program stream with MPEG-1 Layer II audio at 48 kHz, imported by the layer: the records the
// description holds, and the same description rebuilt from them.
TEST_F(VideoDescriptionOracleTest, ImportedProgramStreamDescription)
{
    const std::string path = Path("ps.vob");
    ASSERT_TRUE(MakeFixture(path, "-f lavfi -i testsrc2=size=176x144:rate=25:duration=1.2 "
                                  "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1.2 "
                                  "-c:v mpeg2video -b:v 800k -g 12 -bf 2 -c:a mp2 -b:a 128k -ar 48000 -f vob"));
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(path, {}, &probe));
    const TJsonValue *video = nullptr, *audio = nullptr;
    for (const TJsonValue& s : probe["streams"].items)
        (s["codec_type"].text == "video" ? video : audio) = &s;
    ASSERT_TRUE(video && audio);
    ASSERT_EQ((*video)["codec_name"].text, "mpeg2video");
    ASSERT_EQ((*audio)["codec_name"].text, "mp2");

    Movie movie = OpenMovie(path);
    ASSERT_NE(movie, nullptr);
    const Bytes imported = MediaDescription(movie, FourCC("MPEG"));
    DisposeMovie(movie);
    ASSERT_GE(imported.size(), 48u);

    Handle d = NewHandle(Size(imported.size()));
    std::memcpy(*d, imported.data(), imported.size());
    EXPECT_TRUE(UQTUtils::IsMPEGSampleDescription(d));
    MPEGDescriptionInfo info;
    ASSERT_TRUE(UQTUtils::GetMPEGDescriptionInfo(d, info));
    DisposeHandle(d);
    EXPECT_EQ(info.dataFormat, FourCC("m2s "));
    EXPECT_EQ(info.videoFormat, FourCC("m2v "));
    EXPECT_EQ(info.audioFormat, FourCC("m1a "));
    EXPECT_EQ(info.hasVideo, 1);
    EXPECT_EQ(info.hasAudio, 1);
    EXPECT_EQ(info.hasTiming, 1);
    // The importer's records, whole.
    EXPECT_EQ(Bytes(info.videoGeneral, info.videoGeneral + 80), Leaf(imported, FourCC("m12v"), FourCC("genl")));
    EXPECT_EQ(Bytes(info.audioGeneral, info.audioGeneral + 32), Leaf(imported, FourCC("m12a"), FourCC("genl")));
    EXPECT_EQ(Bytes(info.timing, info.timing + 24), Leaf(imported, 0, FourCC("time")));
    // And what they say, against ffprobe.
    EXPECT_EQ(HostWord(info.videoGeneral + 56), uint32_t((*video)["width"].Int()));
    EXPECT_EQ(HostWord(info.videoGeneral + 60), uint32_t((*video)["height"].Int()));
    EXPECT_EQ(HostWord(info.audioGeneral + 28), uint32_t((*audio)["sample_rate"].Int()));

    Handle rebuilt = UQTUtils::CreateMPEGSampleDescription(info.videoGeneral, nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, info.audioGeneral, info.timing, 0);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(HandleBytes(rebuilt), imported);
    DisposeHandle(rebuilt);
}

}   // namespace
