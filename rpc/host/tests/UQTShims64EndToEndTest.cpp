// The shim interface called by the test parent in a real Kinoport child over the link: the component
// getters, the forwarding methods over containers made through the movie interface, aliases, resources,
// preview pictures and the finishing of an ffmpeg movie, each file read back by its third-party reader.

#include "rpc/host/tests/EndToEndSupport.h"

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostSharedPool.h"
#include "rpc/host/CHostUQTShims64.h"
#include "rpc/host/CHostUQTUtils64Building.h"
#include "rpc/host/CKinoportParent.h"

#include "qtutils/metadata/CMetaItemList.h"

#include "sharedpool/CSharedRawPointer.h"

#include "rpc/MxFSSpecMarshal.h"

#include "foundation/LException.h"

#include <ByteOrder.h>
#include <CarbonCore/Aliases.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>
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

using ShimsChild = TQTAndClientChild<CHostUQTShims64>;
using Bytes = std::vector<uint8_t>;

// Each test talks to the child in two ways: Shims() makes the typed shim calls and Raw() the movie
// interface calls. Both go over one link, so a 64-bit reference made through one can be read or
// disposed through the other. Media bytes travel in shared pool chunks as marshalled pointers,
// while files are named by specs into the test's own folder. Failures come back in two forms that
// the tests keep apart: a status such as -50 from the method itself, or an exception whose text
// Outcome returns, equal to kRefused for a malformed call.
const std::string kRefused = "-10101002 MxError";

// One production child for the suite; it must end with status 0 when released.
class UQTShims64EndToEnd : public TSharedChildTest<UQTShims64EndToEnd, ShimsChild> {
protected:
    // gtest calls this once, before the suite's first test. A child that did not link is reported
    // by SetUp, not here.
    static void SetUpTestSuite() { sChild = new ShimsChild(KINOPORT_PROGRAM); }
    // A fatal failure in SetUp makes gtest skip the test body, so no test reaches Shims() with an
    // empty client.
    void SetUp() override
    {
        ASSERT_TRUE(sChild->client) << "Kinoport did not link";
        ASSERT_FALSE(mFolder.path.empty());
    }
    CHostUQTShims64& Shims() { return *sChild->client; }
    CHostQT64& Raw() { return *sChild->qt; }
    // A private copy of an ffmpeg-made H.264 + AAC movie.
    std::string Movie(const std::string& name)
    {
        // Finishing changes a movie in place, so the tests work on copies and leave the source in
        // the fixture folder as it was made.
        const std::string source = FixtureFolder() + "/shims64-finish.mp4";
        // EXPECT, because the ASSERT macros need a function returning void and this one returns
        // the path. Three seconds leave room for chapters that start at 1 and 2 seconds.
        EXPECT_TRUE(MakeFixture(source, "-f lavfi -i testsrc=duration=3:size=160x120:rate=25 -f lavfi -i "
                                        "sine=duration=3 -c:v libx264 -c:a aac"));
        const std::string path = mFolder.path + "/" + name;
        WriteFile(path, ReadFile(source));
        return path;
    }

    // gtest builds a new fixture object for each test, so each has its own folder and fixed names
    // such as "preview.jpg" cannot collide.
    CPrivateFolder mFolder{"shims64-e2e"};
};

// One chapter as ffprobe prints it, with the start in seconds.
struct ProbedChapter {
    double start;
    std::string title;
};

// A failed ffprobe run gives an empty list, which the caller's check of the chapter count then
// reports.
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

// Looks for 'c608', the QuickTime sample type of CEA-608 captions. A file that ffprobe cannot read
// counts as having none.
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

// Finishes two copies of the movie, one with empty names and one with given names, and reads the
// result with ffprobe. Two markers give three chapters, because a first chapter at time 0 is put
// before them.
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
    // A plain address in this process means nothing to the child, so the atom is copied into the
    // shared chunk. The offset of 256 makes the marshalled pointer one into the middle of the
    // chunk.
    std::memcpy(chunk + 256, meta, size_t(metaSize));

    // Empty names are built on "Chapter" and a first "Beginning"; given ones are used as they are.
    struct Case {
        // Joined to a number for a marker without a title. The count leaves out the chapter at
        // time 0, so "Teil" gives "Teil 1" for the marker at 1 second.
        const char* prefix;
        // Title of the chapter put at time 0. It also goes into the file name, which keeps the two
        // cases in separate files.
        const char* first;
        std::vector<std::string> titles;
        // Handed on as the third argument; the expectations are the same for both values.
        bool inFront;
    } cases[] = {
        {"", "", {"Beginning", "Chapter 1", "Zwei"}, true},
        {"Teil", "Anfang", {"Anfang", "Teil 1", "Zwei"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string path = Movie(std::string("finished-") + c.first + ".mp4");
        const TFSSpec spec(path.c_str());
        // Times count 90000 to the second: the caption at 45000 falls at 0.5 s and the markers at
        // 1 s and 2 s. The first marker has an empty title and takes the prefix and number, the
        // second keeps "Zwei".
        ASSERT_EQ(Shims().AddMovieConverterTracksAndMetaData(
                      spec, 4096, c.inFront, TCFString(c.prefix), TCFString(c.first),
                      {Caption(45000, {0x94, 0x20, 0x94, 0x20, 0xC8, 0x49, 0x94, 0x2F, 0x94, 0x2F})},
                      {Marker(90000, 0, ""), Marker(180000, 0, "Zwei")}, MarshalRawPointer(chunk + 256)),
                  0);
        const std::vector<ProbedChapter> chapters = ProbeChapters(path);
        // Fatal, since the loop below indexes three entries.
        ASSERT_EQ(chapters.size(), 3u);
        const double starts[] = {0, 1, 2};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(chapters[i].title, c.titles[i]);
            // The start has been through ffprobe's decimal text, so 2 ms of difference is allowed
            // instead of comparing exactly.
            EXPECT_NEAR(chapters[i].start, starts[i], 0.002);
        }
        EXPECT_TRUE(HasCaptionStream(path));
        // Without AtomicParsley the metadata goes unchecked, but chapters and captions have been
        // tested by then.
        if (HaveProgram("AtomicParsley")) {
            const std::string listing = RunCapture("AtomicParsley " + ShellQuote(path) + " -t");
            EXPECT_NE(listing.find("contains: Finished title"), std::string::npos) << listing;
            EXPECT_NE(listing.find("contains: Finished show"), std::string::npos) << listing;
        }
    }
}

// Runs the call with nothing to add, with two unusable atoms and on a missing file. After each
// call on the existing movie its bytes are compared with a copy read at the start, so even a
// rewrite of equal length would show.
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
        // An atom needs 8 bytes for its size and type, so 7 bytes of free space count as none, the
        // same as 0. Both calls succeed and write nothing.
        EXPECT_EQ(Shims().AddMovieConverterTracksAndMetaData(spec, reserve, false, TCFString(), TCFString(), {}, {},
                                                             MarshalRawPointer(nullptr)),
                  0);
        EXPECT_EQ(ReadFile(path), before);
    }
    // A 'meta' atom one byte short of the smallest is refused before anything is written.
    std::memset(chunk, 0, 64);
    // The size field says 63 although 64 bytes were cleared, so the atom lies inside the chunk and
    // just its declared size is at fault. That is answered with the status -50, not with an
    // exception.
    StoreBE32(chunk, 63);
    std::memcpy(chunk + 4, "meta", 4);
    // A caption and a marker go along so that there is something to write; the unchanged file then
    // shows that the atom is checked first.
    EXPECT_EQ(Shims().AddMovieConverterTracksAndMetaData(spec, 0, false, TCFString(), TCFString(),
                                                         {Caption(0, {0x94, 0x20})}, {Marker(0, 0, "Eins")},
                                                         MarshalRawPointer(chunk)),
              -50);
    EXPECT_EQ(ReadFile(path), before);
    // An atom whose declared size runs past the chunk is the protocol error.
    uint8_t* last = chunk + pool.Chunk().Size() - 16;
    // The atom starts 16 bytes before the chunk's end and declares 200, so 184 of its bytes would
    // lie outside.
    StoreBE32(last, 200);
    std::memcpy(last + 4, "meta", 4);
    EXPECT_EQ(Outcome([&] {
                  Shims().AddMovieConverterTracksAndMetaData(spec, 0, false, TCFString(), TCFString(), {}, {},
                                                             MarshalRawPointer(last));
              }),
              kRefused);
    EXPECT_EQ(ReadFile(path), before);
    // A file that is not there.
    EXPECT_EQ(Shims().AddMovieConverterTracksAndMetaData(TFSSpec((path + "-missing").c_str()), 0, false, TCFString(),
                                                         TCFString(), {}, {Marker(0, 0, "Eins")},
                                                         MarshalRawPointer(nullptr)),
              -43);
}

// Each getter must return the same component on a second call, and no two getters may share one.
TEST_F(UQTShims64EndToEnd, GettersAnswerStableComponents)
{
    using Getter = uint64_t (CHostUQTShims64::*)();
    // Pointers to members let one loop put the same checks to the eight getters; the name just
    // labels a failure.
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
        // The reference travels in 64 bits but must fit in 32.
        EXPECT_LE(first, 0xFFFFFFFFu);
        // A getter that registered a fresh component on each call would fail here.
        EXPECT_EQ((Shims().*g.get)(), first);
        for (uint64_t other : seen)
            EXPECT_NE(other, first);
        seen.push_back(first);
    }
    // No DivX exporter exists here.
    EXPECT_EQ(Shims().GetDivXExportOverrideExporter(), 0u);
    EXPECT_EQ(Shims().GetDivXExportOverrideExporter(), 0u);
}

// The key texts in registration order, as the server's own tests list them.
std::vector<std::string> ReadKeys()
{
    // A file that cannot be opened yields no lines, so the list stays empty and the count check in
    // the test below fails.
    std::ifstream in(UQTSHIMS64_KEYS_FILE);
    std::vector<std::string> keys;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            keys.push_back(line);
    return keys;
}
// Filled during static initialisation, before the tests run. Tests pick keys by position, such as
// kKeys[4], so the order of lines in the file matters.
const std::vector<std::string> kKeys = ReadKeys();

TEST_F(UQTShims64EndToEnd, EveryKeyIsServedAndMalformedRecordsAreRefused)
{
    // Fatal, because the calls below index into the list.
    ASSERT_EQ(kKeys.size(), 20u);
    ExpectServed(Raw(), kKeys);
    // Zeroed bytes for both malformed records, which are sent with lengths of 135 and 16.
    const uint8_t zeros[136] = {};
    EXPECT_EQ(Outcome([&] {
                  Raw().Raw(kKeys[4], {MxMakeTyped(18, uint64_t(0)), MxElement(FourCC("qAsi"), 135, zeros)});
              }),
              kRefused);
    EXPECT_EQ(Outcome([&] {
                  Raw().Raw(kKeys[1], {MxElement(FourCC("qRec"), 16, zeros), MxMakeTyped(7, 32u)});
              }),
              kRefused);
    // Surplus elements are not read.
    const std::vector<MxElement> dv =
        Raw().Raw(kKeys[2], {MxMakeTyped(7, FourCC("dvp ")), MxMakeTyped(2, uint8_t(0)), MxMakeTyped(8, 1)});
    ASSERT_EQ(dv.size(), 1u);
    EXPECT_EQ(dv[0].Tag(), MxTypedTag(7));
}

// Passes objects between the two interfaces: worlds made by the shims are disposed through the
// movie interface, and containers built there are read by the shims.
TEST_F(UQTShims64EndToEnd, ForwardersOverTheChildsObjects)
{
    // A world of the box, disposed of through the movie interface.
    const uint64_t world = Shims().CreateGWorld(CHostQT64Box{0, 0, 24, 32}, 32);
    EXPECT_NE(world, 0u);
    EXPECT_EQ(Outcome([&] { Raw().DisposeGWorld(world); }), "0");
    // An empty box gives a null world as a plain result, without an exception.
    EXPECT_EQ(Shims().CreateGWorld(CHostQT64Box{}, 32), 0u);

    EXPECT_GT(Shims().GetVideoCompressorDataRate(FourCC("raw "), 320, 240, 24, 0x200, 25.0), 0);
    // The flag picks the variant: 'dv  ' becomes 'dvc ' with it and 'dvcp' without. A code that is
    // not DV, such as 'avc1', comes back unchanged.
    const struct {
        uint32_t in;
        bool ntsc;
        uint32_t out;
    } dv[] = {{FourCC("dv  "), true, FourCC("dvc ")},
              {FourCC("dv  "), false, FourCC("dvcp")},
              {FourCC("dvp "), false, FourCC("dvpp")},
              {FourCC("dvp5"), true, FourCC("dv5n")},
              {FourCC("avc1"), true, FourCC("avc1")}};
    for (const auto& d : dv)
        EXPECT_EQ(Shims().GetDVCodecType(d.in, d.ntsc), d.out) << d.in << d.ntsc;

    // Windows Media settings of the older form, made atom by atom: 'WMV ' {'WIDT' 320, 'HEIG' 240}.
    uint64_t settings = 0;
    ASSERT_EQ(Raw().QTNewAtomContainer(settings), 0);
    int32_t wmv = 0, leaf = 0;
    // Parent 0 is the container's root. The element has length 0 because an atom that holds
    // children carries no data of its own.
    ASSERT_EQ(Raw().QTInsertChild(settings, 0, FourCC("WMV "), 1, 0, MxElement(FourCC("qRwd"), 0), wmv), 0);
    // Two-byte values with the high byte first: 0x0140 is 320 and 0x00F0 is 240.
    const uint8_t width[] = {0x01, 0x40}, height[] = {0x00, 0xF0};
    ASSERT_EQ(Raw().QTInsertChild(settings, wmv, FourCC("WIDT"), 1, 0, MxElement(FourCC("qRwd"), 2, width), leaf), 0);
    ASSERT_EQ(Raw().QTInsertChild(settings, wmv, FourCC("HEIG"), 1, 0, MxElement(FourCC("qRwd"), 2, height), leaf), 0);
    // Start values that differ from the expected ones, so an output left unwritten would be
    // noticed.
    int w = 7, h = 9;
    EXPECT_EQ(Shims().GetWMVideoDimensions(settings, w, h), 0);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    uint64_t empty = 0;
    ASSERT_EQ(Raw().QTNewAtomContainer(empty), 0);
    w = 7, h = 9;
    // Without a 'WMV ' atom the call fails, and both outputs are set to 0 instead of keeping 7 and
    // 9.
    EXPECT_EQ(Shims().GetWMVideoDimensions(empty, w, h), -50);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(Shims().ConfigureWMSettings(settings, CHostSourceInfo{}), -50);
    // Each call makes a new container that the client owns.
    for (uint64_t made : {Shims().GetWMVideoSettings(settings), Shims().GetWMAudioSettings(settings)}) {
        // The braced list is evaluated before the loop starts, so both new containers exist before
        // the first is disposed.
        EXPECT_NE(made, 0u);
        EXPECT_NE(made, settings);
        EXPECT_EQ(Raw().QTDisposeAtomContainer(made), 0);
    }
    EXPECT_EQ(Raw().QTDisposeAtomContainer(settings), 0);
    EXPECT_EQ(Raw().QTDisposeAtomContainer(empty), 0);
}

// A client's size beyond 8192 x 8192 pixels makes no world: a null world, or -108 as the preview's status,
// and the child goes on serving.
TEST_F(UQTShims64EndToEnd, WorldsPastThePictureBoundAreRefused)
{
    // The bound counts pixels, not bytes: 8192 by 8193 at depth 1 needs about 8 MB and is still
    // refused. The box from -32768 to 32767 has sides of 65535, which do not fit in 16 signed
    // bits, and the one with -20 has a negative side. The last box has negative corners but
    // measures 2048 by 8192, so it is made.
    const struct {
        CHostQT64Box box;
        unsigned depth;
        bool made;
    } worlds[] = {
        {{0, 0, 32767, 32767}, 32, false}, {{-32768, -32768, 32767, 32767}, 32, false},
        {{0, 0, 8193, 8192}, 32, false},   {{0, 0, 32767, 32767}, 8, false},
        {{0, 0, 32767, 32767}, 40, false}, {{0, 0, 8192, 8193}, 1, false},
        {{0, 0, 10, -20}, 32, false},      {{0, 0, 480, 640}, 32, true},
        {{-8, -8, 2040, 8184}, 8, true},
    };
    for (const auto& w : worlds) {
        SCOPED_TRACE(std::to_string(w.box.bottom - w.box.top) + " x " + std::to_string(w.box.right - w.box.left) +
                     " depth " + std::to_string(w.depth));
        const uint64_t world = Shims().CreateGWorld(w.box, w.depth);
        EXPECT_EQ(world != 0, w.made);
        if (world) {
            EXPECT_EQ(Outcome([&] { Raw().DisposeGWorld(world); }), "0");
        }
    }

    CHostSharedPool pool(1 << 16);
    uint8_t* chunk = pool.Chunk().Bytes();
    ASSERT_NE(chunk, nullptr);
    // 86 is the size of an image description without extensions. Its contents stay zero, since the
    // picture's size alone must decide the result.
    const Bytes description(86, 0);
    const uint64_t desc = Raw().NewHandleFromData(MxElement(FourCC("qRwd"), 86, description.data()));
    ASSERT_NE(desc, 0u);
    const std::string path = mFolder.path + "/huge.jpg";
    const TFSSpec spec(path.c_str());
    EXPECT_EQ(Shims().SavePreview(spec, 32767, 32767, 160, 120, desc, MarshalRawPointer(chunk), 16), -108);
    EXPECT_EQ(Shims().SavePreview(spec, 8193, 8192, 160, 120, desc, MarshalRawPointer(chunk), 16), -108);
    // The refusal has to come before the file is created.
    EXPECT_FALSE(spec.Exists());
    Raw().DisposeHandle(desc);

    // An ordinary world after the refusals shows that the child still works.
    const uint64_t after = Shims().CreateGWorld(CHostQT64Box{0, 0, 24, 32}, 32);
    EXPECT_NE(after, 0u);
    EXPECT_EQ(Outcome([&] { Raw().DisposeGWorld(after); }), "0");
}

// Makes an alias and a resource in the child and reads both with this process's own Carbon calls.
TEST_F(UQTShims64EndToEnd, AliasesAndResourcesOfTheParentsFiles)
{
    const std::string path = mFolder.path + "/target.dat";
    WriteFile(path, {'d', 'a', 't', 'a'});
    const TFSSpec spec(path.c_str());

    // A start value that must be overwritten; the check against 0x5678 below catches an output
    // left as it was.
    uint64_t alias = 0x5678;   // not used by the child
    ASSERT_EQ(Shims().NewAliasMinimal(alias, spec), 0);
    ASSERT_NE(alias, 0u);
    ASSERT_NE(alias, 0x5678u);
    const MxElement record = Raw().GetHandleData(alias);
    Handle local = nullptr;
    // The alias reference names memory of the child, so its bytes are copied into a local handle
    // that FSResolveAlias can take.
    ASSERT_EQ(PtrToHand(record.Bytes() + 8, &local, Size(record.Length())), noErr);   // past the element header
    FSRef resolved;
    Boolean changed = false;
    ASSERT_EQ(FSResolveAlias(nullptr, reinterpret_cast<AliasHandle>(local), &resolved, &changed), noErr);
    const FSRef expected = spec.MakeFSRef();
    EXPECT_EQ(FSCompareFSRefs(&resolved, &expected), noErr);
    DisposeHandle(local);
    Raw().DisposeHandle(alias);
    uint64_t none = 0;
    // Here a missing file raises an exception instead of returning a status. Four characters are
    // compared, so the space after -43 rules out a longer code and the rest of the text does not
    // matter.
    EXPECT_EQ(Outcome([&] { Shims().NewAliasMinimal(none, TFSSpec((path + "-missing").c_str())); }).substr(0, 4),
              "-43 ");

    // A resource from a handle the child made of the parent's bytes; it reads back here.
    const uint8_t text[] = {'h', 'e', 'l', 'l', 'o'};
    const uint64_t data = Raw().NewHandleFromData(MxElement(FourCC("qRwd"), 5, text));
    ASSERT_NE(data, 0u);
    EXPECT_EQ(Shims().AddResourceToFile(spec, data, FourCC("TEXT"), 128, true), 0);
    // -1421 is the File Manager's code for a fork that already exists: the first call gave the
    // file its resource fork. Nothing is added, as the search for 129 below confirms.
    EXPECT_EQ(Shims().AddResourceToFile(spec, data, FourCC("TEXT"), 129, true), -1421);
    // AddResource normally turns a handle into a resource of the open file; the client's handle
    // must stay usable and be disposed by the client.
    EXPECT_EQ(Raw().GetHandleSize(data), 5);   // still the client's
    const FSRef ref = spec.MakeFSRef();
    const ResFileRefNum file = FSOpenResFile(&ref, fsRdPerm);
    ASSERT_GT(file, 0);
    // Get1Resource searches just the current resource file, which FSOpenResFile has made this one.
    Handle back = Get1Resource(FourCC("TEXT"), 128);
    ASSERT_NE(back, nullptr);
    // Compared before CloseResFile, which frees the handles of the file's resources.
    EXPECT_EQ(Bytes(*back, *back + GetHandleSize(back)), Bytes(text, text + 5));
    EXPECT_EQ(Get1Resource(FourCC("TEXT"), 129), nullptr);
    CloseResFile(file);
    Raw().DisposeHandle(data);
}

// Scales one JPEG frame of 160 by 120 to a preview of 80 by 60, then repeats the call with sizes,
// byte counts and a pointer that must be refused.
TEST_F(UQTShims64EndToEnd, PreviewOfAFrameInTheParentsChunk)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("djpeg"))
        GTEST_SKIP() << "ffmpeg or djpeg is not installed";
    const std::string jpeg = FixtureFolder() + "/shims64-e2e-frame.jpg";
    ASSERT_TRUE(MakeFixture(jpeg, "-f lavfi -i testsrc=size=160x120:rate=25 -frames:v 1"));
    const Bytes frame = ReadFile(jpeg);
    // The frame's description, made in the child from the parent's bytes.
    Bytes description(86, 0);
    // These fields are copied in the machine's own byte order, unlike the big-endian sizes written
    // with StoreBE32 elsewhere.
    const auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&description[at], &v, 4); };   // the child's order
    const auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&description[at], &v, 2); };
    put32(0, 86);
    put32(4, FourCC("jpeg"));
    put16(12, 1);
    put16(32, 160);
    put16(34, 120);
    // Resolution as 16.16 fixed point: 72 dots per inch is 72 shifted left by 16 bits.
    put32(36, 72u << 16);
    put32(40, 72u << 16);
    put32(44, uint32_t(frame.size()));
    put16(48, 1);
    put16(82, 24);
    // 0xFFFF is -1 as a signed value and means that there is no colour table.
    put16(84, 0xFFFF);
    const uint64_t desc = Raw().NewHandleFromData(MxElement(FourCC("qRwd"), 86, description.data()));
    ASSERT_NE(desc, 0u);

    CHostSharedPool pool(1 << 20);
    uint8_t* chunk = pool.Chunk().Bytes();
    ASSERT_NE(chunk, nullptr);
    std::memcpy(chunk + 1024, frame.data(), frame.size());
    const std::string path = mFolder.path + "/preview.jpg";
    const TFSSpec spec(path.c_str());
    ASSERT_EQ(Shims().SavePreview(spec, 80, 60, 160, 120, desc, MarshalRawPointer(chunk + 1024), int(frame.size())), 0);
    EXPECT_EQ(spec.GetFileType(), FourCC("prvw"));
    EXPECT_EQ(spec.GetFileCreator(), FourCC("JPEG"));
    int status = -1;
    // djpeg writes a PPM header first, and its 9 bytes "P6", newline, "80 60", newline give the
    // scaled size. The picture data after them is cut off.
    const std::string header = RunCapture("djpeg -pnm " + ShellQuote(path) + " 2>/dev/null | head -c 9", &status);
    EXPECT_EQ(header, "P6\n80 60\n");

    // Sides past the largest picture are refused, not cut to 16 bits (65616 would be 80, 65696 160).
    const std::string cut = mFolder.path + "/cut.jpg";
    const TFSSpec cutSpec(cut.c_str());
    EXPECT_EQ(
        Shims().SavePreview(cutSpec, 65616, 60, 160, 120, desc, MarshalRawPointer(chunk + 1024), int(frame.size())),
        -108);
    EXPECT_EQ(
        Shims().SavePreview(cutSpec, 80, 60, 65696, 120, desc, MarshalRawPointer(chunk + 1024), int(frame.size())),
        -108);
    // -65456 is 80 - 65536, so its low 16 bits are also 80. A negative side is -50, while the
    // oversized ones above are -108.
    EXPECT_EQ(
        Shims().SavePreview(cutSpec, -65456, 60, 160, 120, desc, MarshalRawPointer(chunk + 1024), int(frame.size())),
        -50);
    EXPECT_FALSE(cutSpec.Exists());

    // Bytes past the chunk, or a negative count, are refused; no pointer is -43.
    const size_t size = pool.Chunk().Size();
    // 100 bytes remain in the chunk and 101 are asked for, so the range ends one byte too far.
    EXPECT_EQ(
        Outcome([&] { Shims().SavePreview(spec, 80, 60, 160, 120, desc, MarshalRawPointer(chunk + size - 100), 101); }),
        kRefused);
    EXPECT_EQ(Outcome([&] { Shims().SavePreview(spec, 80, 60, 160, 120, desc, MarshalRawPointer(chunk), -1); }),
              kRefused);
    EXPECT_EQ(Shims().SavePreview(spec, 80, 60, 160, 120, desc, MarshalRawPointer(nullptr), 100), -43);
    // Disposed last, because the refused calls above also pass this description.
    Raw().DisposeHandle(desc);
}

// In a child of its own, other calls register first: the override's own interface and a blank movie
// (the pattern handler); the getters then hand out those very components, registered once.
TEST(UQTShims64FirstUseEndToEnd, ComponentsOtherCallsRegisteredAreHandedOut)
{
    // The suite's shared child may have registered these components in earlier tests, so the order
    // of first use needs a fresh process.
    ShimsChild child(KINOPORT_PROGRAM);
    ASSERT_TRUE(child.client) << "Kinoport did not link";
    const std::vector<MxElement> handler = child.qt->Raw("DHOverride64::GetDataHandler$st/QT64Component", {});
    ASSERT_EQ(handler.size(), 1u);
    uint64_t viaOverride = 0;
    // The component comes back as an 8-byte value of type 18.
    MxReadTypedValue(handler[0].Bytes(), 18, &viaOverride, 8);
    EXPECT_NE(viaOverride, 0u);
    EXPECT_EQ(child.client->GetDHOverrideDataHandler(), viaOverride);

    // A second client on the same child, so the movie it builds registers its handler where the
    // getter will look.
    CHostUQTUtils64Building building(child.Module());
    const uint64_t movie = building.MakeBlankMovieWithAtoms(64, 48, 25, 2, 48000, 2, 2500, false, false);
    ASSERT_NE(movie, 0u);
    // With flags and mask both 0, the search matches on type, subtype and manufacturer alone.
    CHostQT64Description pattern{FourCC("dhlr"), FourCC("PATN"), FourCC("VrNw"), 0, 0};
    const uint64_t registered = child.qt->FindNextComponent(0, pattern);
    ASSERT_NE(registered, 0u);
    EXPECT_EQ(child.client->GetPatternDataHandler(), registered);
    // Searching on from the found component must give nothing, or the getter would have registered
    // a second one.
    EXPECT_EQ(child.qt->FindNextComponent(registered, pattern), 0u);
    child.qt->DisposeMovie(movie);
}

}   // namespace
