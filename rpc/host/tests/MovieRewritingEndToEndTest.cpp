// The movie-file rewriting methods of the utility interface called by the test parent in the production
// Kinoport over the link: a movie atom and a metadata list in a shared chunk, patches, metadata carried
// between ffmpeg movies and the M4A conversion, each checked in the files by ffprobe and AtomicParsley.

#include "rpc/host/tests/EndToEndSupport.h"

#include "rpc/host/CHostSharedPool.h"
#include "rpc/host/CHostUQTUtils64Rewriting.h"
#include "rpc/host/CKinoportParent.h"

#include "qtutils/metadata/CMetaItemList.h"
#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/MetaDataCopy.h"
#include "qtutils/moviefile/UQTUtilsMovieFile.h"

#include "sharedpool/CSharedRawPointer.h"

#include "foundation/LException.h"

#include <ByteOrder.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the file and movie-atom rewriting calls in one shared Kinoport child and reads the results
// back in this process. A test copies an ffmpeg fixture into its private folder or places an atom
// in a shared chunk, lets the child rewrite that copy in place, then compares tags, ratios, frame
// counts or raw bytes. Failures show in two ways that must not be confused: a request refused on
// the link throws, which Outcome turns into the text below, while a method that ran and failed
// returns a status such as -50 or -43.
const std::string kRefused = "-10101002 MxError";

// A failed probe is recorded with EXPECT, so the test goes on with whatever the value holds. Pass
// countFrames when the caller reads nb_read_frames.
TJsonValue Probe(const std::string& path, bool countFrames = false)
{
    TJsonValue probe;
    TProbeOptions options;
    options.countFrames = countFrames;
    EXPECT_TRUE(FFprobe(path, options, &probe)) << path;
    return probe;
}

// The result refers into the probe passed in, or to a static empty value when there is no video
// stream. Chaining it on a temporary probe works only because that temporary lives to the end of
// the full expression.
const TJsonValue& Video(const TJsonValue& probe)
{
    static const TJsonValue none;
    for (const TJsonValue& s : probe["streams"].items)
        if (s["codec_type"].text == "video")
            return s;
    return none;
}

// Builds one second of test picture at 25 frames per second plus a sine tone. setsar=0 leaves the
// pixel aspect unknown, so a ratio that ffprobe reports later comes from the rewrite. Extra
// options go last, where ffmpeg takes them as output options.
std::string Args(const char* size, const std::string& more = "")
{
    return std::string("-f lavfi -i testsrc=duration=1:size=") + size +
           ":rate=25 -f lavfi -i sine=duration=1 -vf setsar=0 -pix_fmt yuv420p -c:v libx264 -c:a aac " + more;
}

// One production child for the suite, released at the end, when it must end with status 0.
using RewritingChild = TClientsChild<CHostUQTUtils64Rewriting>;

class MovieRewritingEndToEndTest : public TSharedChildTest<MovieRewritingEndToEndTest, RewritingChild> {
protected:
    static void SetUpTestSuite() { sChild = new RewritingChild(KINOPORT_PROGRAM); }
    void SetUp() override
    {
        // The link is checked before ffmpeg is looked for, so a child that does not link fails the
        // test even on a machine where it would be skipped.
        ASSERT_TRUE(sChild->Linked()) << "Kinoport did not link";
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_FALSE(mFolder.path.empty());
    }
    // A copy of an ffmpeg fixture in the private folder.
    std::string Fixture(const std::string& name, const std::string& args)
    {
        // The calls under test rewrite files in place, so the test gets a copy and the source in
        // the fixture folder stays as it was made.
        const std::string source = FixtureFolder() + "/rewriting-" + name;
        EXPECT_TRUE(MakeFixture(source, args)) << name;
        const std::string path = mFolder.path + "/" + name;
        WriteFile(path, ReadFile(source));
        return path;
    }
    CHostUQTUtils64Rewriting& Utils() { return sChild->Get<CHostUQTUtils64Rewriting>(); }

    // gtest builds a new fixture object for every test, so this folder belongs to one test, unlike
    // the child.
    CPrivateFolder mFolder{"rewriting-e2e"};
};

TEST_F(MovieRewritingEndToEndTest, MovieAtomPatchedInTheChunk)
{
    const std::string path = Fixture("dar.mp4", Args("720x576"));
    SInt32 length = 0;
    UInt8* block = UQTUtils::ReadMovieAtom(TFSSpec(path.c_str()), length);
    ASSERT_NE(block, nullptr);
    // Keeps the unpatched bytes after the block is freed; they are the baseline for the byte
    // comparison at the end.
    const Bytes moov(block, block + length);
    std::free(block);

    CHostSharedPool pool(1 << 20);
    uint8_t* bytes = pool.Chunk().Bytes();
    ASSERT_NE(bytes, nullptr);
    std::memcpy(bytes + 64, moov.data(), moov.size());
    ASSERT_EQ(Utils().ApplyQTDisplayAspectRatioToMovieAtom(MarshalRawPointer(bytes + 64), 16.0 / 9), 0);
    // The atom is parsed in a separate copy, so nothing the parser does can disturb the chunk
    // bytes that are compared below.
    UInt8* copy = static_cast<UInt8*>(std::calloc(1, moov.size() + 4096));
    std::memcpy(copy, bytes + 64, moov.size());
    CMovieAtomBuffer edited(copy, SInt32(moov.size()), SInt32(moov.size() + 4096));
    int videoTracks = 0;
    for (SInt32 i = 0; edited.GetTrack(i) >= 0; ++i) {
        const SInt32 track = edited.GetTrack(i);
        // In a version 0 'tkhd' the width stands 84 bytes from the start of the atom: an 8-byte
        // header, 40 bytes of fields and a 36-byte matrix. It is a 16.16 fixed-point number.
        const UInt32 width = edited.Read32(edited.FindChild(track, FourCC("tkhd"), 0) + 84);
        if (edited.GetTrackHandlerType(track) == FourCC("vide")) {
            // 576 lines at 16:9 need 576 * 16 / 9 = 1024 columns, kept in the upper 16 bits.
            EXPECT_EQ(width, 1024u << 16);
            ++videoTracks;
        } else {
            EXPECT_EQ(width, 0u);
        }
    }
    EXPECT_EQ(videoTracks, 1);
    // Only the widths changed.
    size_t differing = 0;
    for (size_t i = 0; i < moov.size(); ++i)
        differing += moov[i] != bytes[64 + i];
    EXPECT_GT(differing, 0u);
    // Going from 720 (0x02D0) to 1024 (0x0400) changes the two upper bytes of the width and leaves
    // its fraction at zero.
    EXPECT_LE(differing, 2u);

    // A movie atom whose size runs past the chunk, and no pointer at all.
    const uint64_t near = pool.Chunk().Size() - 100;
    // Only 100 bytes are left in the chunk, but the copied header still states the size of the
    // whole movie atom. The request must be refused and the tail left as it was.
    std::memcpy(bytes + near, moov.data(), 100);
    const Bytes tail(bytes + near, bytes + near + 100);
    EXPECT_EQ(Outcome([&] { Utils().ApplyQTDisplayAspectRatioToMovieAtom(MarshalRawPointer(bytes + near), 16.0 / 9); }),
              kRefused);
    EXPECT_EQ(Bytes(bytes + near, bytes + near + 100), tail);
    // A null pointer gets through the link and the method itself answers -50, unlike the refusal
    // above.
    EXPECT_EQ(Utils().ApplyQTDisplayAspectRatioToMovieAtom(MarshalRawPointer(nullptr), 16.0 / 9), -50);
}

TEST_F(MovieRewritingEndToEndTest, MetadataFromAChunkIntoAFile)
{
    CMetaItemList list;
    list.SetTitle(CFSTR("Linked title"));
    list.SetTVShow(CFSTR("Linked show"));
    long size = 0;
    const UInt8* meta = list.GetMetaAtom(&size);
    ASSERT_NE(meta, nullptr);
    CHostSharedPool pool(1 << 16);
    uint8_t* bytes = pool.Chunk().Bytes();
    std::memcpy(bytes + 128, meta, size_t(size));

    const std::string path = Fixture("meta.mp4", Args("320x240"));
    // Hashes taken before the metadata goes in. If the rewrite moved the media without correcting
    // the offsets to it, the frames would no longer match.
    const std::vector<std::string> frames = FrameMD5(path);
    ASSERT_EQ(Utils().AddMetaData(TFSSpec(path.c_str()), MarshalRawPointer(bytes + 128)), 0);
    EXPECT_EQ(Probe(path)["format"]["tags"]["title"].text, "Linked title");
    EXPECT_EQ(Probe(path)["format"]["tags"]["show"].text, "Linked show");
    EXPECT_EQ(FrameMD5(path), frames);
    // AtomicParsley is an optional second reader; without it the ffprobe checks above stand alone.
    if (HaveProgram("AtomicParsley")) {
        const std::string listing = RunCapture("AtomicParsley " + ShellQuote(path) + " -t");
        EXPECT_NE(listing.find("contains: Linked title"), std::string::npos) << listing;
        EXPECT_NE(listing.find("\"tvsh\" contains: Linked show"), std::string::npos) << listing;
    }
    // An atom claiming more than its chunk holds fails before the library runs; no atom is -43.
    const Bytes before = ReadFile(path);
    const uint64_t near = pool.Chunk().Size() - 64;
    std::memcpy(bytes + near, meta, 64);
    // Written after the copy, which would otherwise overwrite it: the atom now claims 4096 bytes
    // where the chunk has 64 left.
    StoreBE32(bytes + near, 4096);
    EXPECT_EQ(Outcome([&] { Utils().AddMetaData(TFSSpec(path.c_str()), MarshalRawPointer(bytes + near)); }), kRefused);
    EXPECT_EQ(Utils().AddMetaData(TFSSpec(path.c_str()), MarshalRawPointer(nullptr)), -43);
    EXPECT_EQ(ReadFile(path), before);
}

TEST_F(MovieRewritingEndToEndTest, MetadataCarriedBetweenFiles)
{
    const std::string source = Fixture("tagged.mp4", Args("320x240", "-metadata title=Carried -metadata artist=Along"));
    const std::string destination = Fixture("plain.mp4", Args("320x240"));
    ASSERT_EQ(Utils().GetAndAddMetaDataIfAny(TFSSpec(source.c_str()), TFSSpec(destination.c_str())), 0);
    const TJsonValue tags = Probe(destination)["format"]["tags"];
    EXPECT_EQ(tags["title"].text, "Carried");
    EXPECT_EQ(tags["artist"].text, "Along");

    const std::string bare = Fixture("bare.mov", "-f lavfi -i testsrc=duration=1:size=160x120:rate=25 -c:v mpeg4");
    // ffmpeg writes no 'meta' atom into a QuickTime movie without tags.
    ASSERT_EQ(UQTUtils::GetMetaData(TFSSpec(bare.c_str())), nullptr);
    // Taken after the first copy, so the equality below shows that a source without tags neither
    // rewrites the destination nor removes the tags it already has.
    const Bytes before = ReadFile(destination);
    EXPECT_EQ(Utils().GetAndAddMetaDataIfAny(TFSSpec(bare.c_str()), TFSSpec(destination.c_str())), 0);
    EXPECT_EQ(ReadFile(destination), before);
    EXPECT_EQ(Utils().GetAndAddMetaDataIfAny(TFSSpec(source.c_str()), TFSSpec((mFolder.path + "/missing.mp4").c_str())),
              -43);
}

TEST_F(MovieRewritingEndToEndTest, FilePatchesAndConversion)
{
    const std::string dar = Fixture("dar576.mp4", Args("720x576"));
    ASSERT_EQ(Utils().ApplyQTDisplayAspectRatio(TFSSpec(dar.c_str()), 16.0 / 9), 0);
    EXPECT_EQ(Video(Probe(dar))["display_aspect_ratio"].text, "16:9");

    const std::string par = Fixture("par.mp4", Args("720x576"));
    const long long frames = Video(Probe(par, true))["nb_read_frames"].Int();
    // The argument is the reciprocal of ffprobe's ratio: 11/12 goes in and 12:11 is read back.
    ASSERT_EQ(Utils().ApplyAVCPixelAspectRatio(TFSSpec(par.c_str()), 11.0 / 12), 0);
    EXPECT_EQ(Video(Probe(par, true))["sample_aspect_ratio"].text, "12:11");
    EXPECT_EQ(Video(Probe(par, true))["nb_read_frames"].Int(), frames);
    EXPECT_EQ(Utils().ApplyAVCPixelAspectRatio(TFSSpec(par.c_str()), 0), -50);

    const std::string profile = Fixture("profile.mp4", Args("320x240", "-profile:v main"));
    // Makes sure the fixture starts as Main, or the profile check after the patch would prove
    // nothing.
    ASSERT_EQ(Video(Probe(profile))["profile"].text, "Main");
    ASSERT_EQ(Utils().PatchAVCProfile(TFSSpec(profile.c_str())), 0);
    EXPECT_EQ(Video(Probe(profile))["profile"].text, "Constrained Baseline");
    EXPECT_EQ(Video(Probe(profile))["level"].Int(), 13);

    const std::string clap = Fixture("clap.mp4", Args("720x480"));
    const long long clapFrames = Video(Probe(clap, true))["nb_read_frames"].Int();
    ASSERT_EQ(Utils().ApplyCleanAperture(TFSSpec(clap.c_str()), 704, 480), 0);
    // The aperture itself is not read back; the frame count shows that the file still decodes in
    // full after the patch.
    EXPECT_EQ(Video(Probe(clap, true))["nb_read_frames"].Int(), clapFrames);
    EXPECT_EQ(Utils().ApplyCleanAperture(TFSSpec(clap.c_str()), 0, 480), -50);

    const std::string m4a = Fixture("m4a.mp4", Args("320x240"));
    ASSERT_EQ(Utils().ConvertFileToM4A(TFSSpec(m4a.c_str())), 0);
    const TJsonValue converted = Probe(m4a);
    // The brand is four characters long, so the trailing blank is part of it. The conversion
    // happens at the same path and leaves the audio stream alone in the file.
    EXPECT_EQ(converted["format"]["tags"]["major_brand"].text, "M4A ");
    ASSERT_EQ(converted["streams"].items.size(), 1u);
    EXPECT_EQ(converted["streams"].items[0]["codec_name"].text, "aac");
    EXPECT_EQ(Utils().ConvertFileToM4A(TFSSpec((mFolder.path + "/missing.mp4").c_str())), -43);
}

}   // namespace
