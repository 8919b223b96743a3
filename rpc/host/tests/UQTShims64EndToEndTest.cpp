// The shim interface called by the test parent in a real Kinoport child over the link: the component
// getters, the forwarding methods over containers made through the movie interface, aliases, resources,
// preview pictures and the finishing of an ffmpeg movie, each file read back by its third-party reader.

#include "rpc/host/tests/EndToEndSupport.h"

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostSharedPool.h"
#include "rpc/host/CHostUQTShims64.h"
#include "rpc/host/CKinoportParent.h"

#include "qtutils/metadata/CMetaItemList.h"

#include "sharedpool/CSharedRawPointer.h"

#include "rpc/MxFSSpecMarshal.h"

#include "foundation/LException.h"

#include <CoreFoundation/CFString.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kRefused = "-10101002 MxError";

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

ChapterMarkersSample Marker(int64_t start, const char* title)
{
    ChapterMarkersSample m;
    m.start = start;
    m.title = TCFString(title);
    return m;
}

ClosedCaptionSample Caption(int64_t time, Bytes bytes)
{
    ClosedCaptionSample c;
    c.time = time;
    c.bytes = std::move(bytes);
    return c;
}

class ShimsChild : public CLinkedChild {
public:
    ShimsChild() : CLinkedChild(KINOPORT_PROGRAM)
    {
        if (!Linked())
            return;
        raw = std::make_unique<CHostQT64>(Module());
        shims = std::make_unique<CHostUQTShims64>(Module());
    }
    std::unique_ptr<CHostQT64> raw;
    std::unique_ptr<CHostUQTShims64> shims;
};

// One production child for the suite; it must end with status 0 when released.
class UQTShims64EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sChild = new ShimsChild; }
    static void TearDownTestSuite()
    {
        delete sChild;
        sChild = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(sChild->shims) << "Kinoport did not link";
        char pattern[] = "/tmp/shims64-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);   // mode 0700: private to this user
        mFolder = pattern;
    }
    void TearDown() override
    {
        if (!mFolder.empty())
            std::system(("rm -rf " + ShellQuote(mFolder)).c_str());
    }
    CHostUQTShims64& Shims() { return *sChild->shims; }
    CHostQT64& Raw() { return *sChild->raw; }
    // A private copy of an ffmpeg-made H.264 + AAC movie.
    std::string Movie(const std::string& name)
    {
        const std::string source = FixtureFolder() + "/shims64-finish.mp4";
        EXPECT_TRUE(MakeFixture(source, "-f lavfi -i testsrc=duration=3:size=160x120:rate=25 -f lavfi -i "
                                        "sine=duration=3 -c:v libx264 -c:a aac"));
        const std::string path = mFolder + "/" + name;
        WriteFile(path, ReadFile(source));
        return path;
    }

    std::string mFolder;
    static ShimsChild* sChild;
};
ShimsChild* UQTShims64EndToEnd::sChild = nullptr;

struct ProbedChapter {
    double start;
    std::string title;
};

std::vector<ProbedChapter> ProbeChapters(const std::string& path)
{
    std::vector<ProbedChapter> out;
    TJsonValue probe;
    TProbeOptions options;
    options.chapters = true;
    if (FFprobe(path, options, &probe))
        for (const TJsonValue& c : probe["chapters"].items)
            out.push_back({std::atof(c["start_time"].text.c_str()), c["tags"]["title"].text});
    return out;
}

bool HasCaptionStream(const std::string& path)
{
    TJsonValue probe;
    if (!FFprobe(path, TProbeOptions{}, &probe))
        return false;
    for (const TJsonValue& s : probe["streams"].items)
        if (s["codec_tag_string"].text == "c608")
            return true;
    return false;
}

TEST_F(UQTShims64EndToEnd, FinishingAddsChaptersCaptionsAndMetadataInPlace)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg is not installed";
    CMetaItemList list;
    list.SetTitle(CFSTR("Finished title"));
    list.SetTVShow(CFSTR("Finished show"));
    long metaSize = 0;
    const UInt8* meta = list.GetMetaAtom(&metaSize);
    ASSERT_NE(meta, nullptr);
    CHostSharedPool pool(1 << 16);
    uint8_t* chunk = pool.Chunk().Bytes();
    ASSERT_NE(chunk, nullptr);
    std::memcpy(chunk + 256, meta, size_t(metaSize));

    // Empty names are built on "Chapter" and a first "Beginning"; given ones are used as they are.
    struct Case {
        const char* prefix;
        const char* first;
        std::vector<std::string> titles;
        bool inFront;
    } cases[] = {
        {"", "", {"Beginning", "Chapter 1", "Zwei"}, true},
        {"Teil", "Anfang", {"Anfang", "Teil 1", "Zwei"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string path = Movie(std::string("finished-") + c.first + ".mp4");
        const TFSSpec spec(path.c_str());
        ASSERT_EQ(Shims().AddMovieConverterTracksAndMetaData(
                      spec, 4096, c.inFront, TCFString(c.prefix), TCFString(c.first),
                      {Caption(45000, {0x94, 0x20, 0x94, 0x20, 0xC8, 0x49, 0x94, 0x2F, 0x94, 0x2F})},
                      {Marker(90000, ""), Marker(180000, "Zwei")}, MarshalRawPointer(chunk + 256)),
                  0);
        const std::vector<ProbedChapter> chapters = ProbeChapters(path);
        ASSERT_EQ(chapters.size(), 3u);
        const double starts[] = {0, 1, 2};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(chapters[i].title, c.titles[i]);
            EXPECT_NEAR(chapters[i].start, starts[i], 0.002);
        }
        EXPECT_TRUE(HasCaptionStream(path));
        if (HaveProgram("AtomicParsley")) {
            const std::string listing = RunCapture("AtomicParsley " + ShellQuote(path) + " -t");
            EXPECT_NE(listing.find("contains: Finished title"), std::string::npos) << listing;
            EXPECT_NE(listing.find("contains: Finished show"), std::string::npos) << listing;
        }
    }
}

TEST_F(UQTShims64EndToEnd, FinishingWithNothingOrABadAtomLeavesTheFile)
{
    if (!HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const std::string path = Movie("untouched.mp4");
    const TFSSpec spec(path.c_str());
    const Bytes before = ReadFile(path);
    CHostSharedPool pool(1 << 16);
    uint8_t* chunk = pool.Chunk().Bytes();
    ASSERT_NE(chunk, nullptr);

    // Nothing to add, and free space below 8.
    for (int reserve : {0, 7}) {
        EXPECT_EQ(Shims().AddMovieConverterTracksAndMetaData(spec, reserve, false, TCFString(), TCFString(), {}, {},
                                                             MarshalRawPointer(nullptr)),
                  0);
        EXPECT_EQ(ReadFile(path), before);
    }
    // A 'meta' atom one byte short of the smallest is refused before anything is written.
    std::memset(chunk, 0, 64);
    Put32(chunk, 63);
    std::memcpy(chunk + 4, "meta", 4);
    EXPECT_EQ(Shims().AddMovieConverterTracksAndMetaData(spec, 0, false, TCFString(), TCFString(),
                                                         {Caption(0, {0x94, 0x20})}, {Marker(0, "Eins")},
                                                         MarshalRawPointer(chunk)),
              -50);
    EXPECT_EQ(ReadFile(path), before);
    // An atom whose declared size runs past the chunk is the protocol error.
    uint8_t* last = chunk + pool.Chunk().Size() - 16;
    Put32(last, 200);
    std::memcpy(last + 4, "meta", 4);
    EXPECT_EQ(Outcome([&] {
                  Shims().AddMovieConverterTracksAndMetaData(spec, 0, false, TCFString(), TCFString(), {}, {},
                                                             MarshalRawPointer(last));
              }),
              kRefused);
    EXPECT_EQ(ReadFile(path), before);
    // A file that is not there.
    EXPECT_EQ(Shims().AddMovieConverterTracksAndMetaData(TFSSpec((path + "-missing").c_str()), 0, false, TCFString(),
                                                         TCFString(), {}, {Marker(0, "Eins")},
                                                         MarshalRawPointer(nullptr)),
              -43);
}

TEST_F(UQTShims64EndToEnd, GettersAnswerStableComponents)
{
    using Getter = uint64_t (CHostUQTShims64::*)();
    const struct {
        const char* name;
        Getter get;
    } getters[] = {
        {"pattern", &CHostUQTShims64::GetPatternDataHandler},
        {"ts", &CHostUQTShims64::GetTSDataHandler},
        {"mpv", &CHostUQTShims64::GetMPVDataHandler},
        {"movie export", &CHostUQTShims64::GetMovieExportDataHandler},
        {"ac3", &CHostUQTShims64::GetAC3DataHandler},
        {"dts", &CHostUQTShims64::GetDTSDataHandler},
        {"alias override", &CHostUQTShims64::GetDHOverrideDataHandler},
        {"exporter override", &CHostUQTShims64::GetMovieExportOverrideExporter},
    };
    std::vector<uint64_t> seen;
    for (const auto& g : getters) {
        SCOPED_TRACE(g.name);
        const uint64_t first = (Shims().*g.get)();
        EXPECT_NE(first, 0u);
        EXPECT_LE(first, 0xFFFFFFFFu);
        EXPECT_EQ((Shims().*g.get)(), first);
        for (uint64_t other : seen)
            EXPECT_NE(other, first);
        seen.push_back(first);
    }
    // No DivX exporter exists here.
    EXPECT_EQ(Shims().GetDivXExportOverrideExporter(), 0u);
    EXPECT_EQ(Shims().GetDivXExportOverrideExporter(), 0u);
}

}   // namespace
