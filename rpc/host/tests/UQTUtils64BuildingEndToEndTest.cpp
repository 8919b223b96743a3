// The movie building methods of the utility interface called by the test parent in a real Kinoport child
// over the link: blank movies, a copy and movies saved with their dependencies into a private folder, read
// back by ffprobe and at the atom level.

#include "rpc/host/tests/EndToEndSupport.h"

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostUQTUtils64Building.h"
#include "rpc/host/CKinoportParent.h"

#include "rpc/MxElement.h"

#include "foundation/LException.h"

#include <ByteOrder.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using BuildingChild = TQTAndClientChild<CHostUQTUtils64Building>;

// What Outcome yields when the child rejects a raw request. The whole string is compared, so both
// the code and the text after it have to match.
const std::string kRefused = "-10101002 MxError";
const char* const kWithAtoms = "UQTUtils64::MakeBlankMovieWithAtoms$st/QT64Movie/int/int/double/double/int/short/int/"
                               "bool/bool";
const char* const kDuplicate = "UQTUtils64::DuplicateMovie$st/QT64OSStatus/QT64Movie/QT64Movie &";

// Every entry of every 'dref' in the file's movie atom, with its header: a walk over the container atoms.
void CollectDataRefs(const uint8_t* p, size_t length, std::vector<Bytes>& entries)
{
    // Entries are appended in file order, so the caller can tell the tracks' references apart by
    // index.
    size_t at = 0;
    while (at + 8 <= length) {
        const uint32_t size = LoadBE32(p + at), type = LoadBE32(p + at + 4);
        // A size below 8 cannot cover its own header, and a size of 0 would keep the loop on the
        // same atom forever. Since at + 8 <= length holds here, length - at cannot wrap. The walk
        // ends at such an atom, which includes the special sizes 0 and 1.
        if (size < 8 || size > length - at)
            return;
        if (type == FourCC("dref") && size >= 16) {
            // Skips the 8-byte atom header, 4 bytes of version and flags and the 4-byte entry
            // count. The count is not read; the atom's end limits the loop instead.
            size_t e = at + 16;
            while (e + 12 <= at + size) {
                const uint32_t entry = LoadBE32(p + e);
                // Each entry needs 12 bytes for size, type and version with flags. The lower limit
                // also guarantees that e moves forward.
                if (entry < 12 || e + entry > at + size)
                    break;
                entries.emplace_back(p + e, p + e + entry);
                e += entry;
            }
        } else if (type == FourCC("moov") || type == FourCC("trak") || type == FourCC("mdia") ||
                   type == FourCC("minf") || type == FourCC("dinf")) {
            CollectDataRefs(p + at + 8, size - 8, entries);
        }
        at += size;
    }
}

// Builds the nine arguments in the order of the kWithAtoms signature. The parameter picks the type
// code of the seventh: 8 matches the declared int, while another value sends the same 2500 as an
// unsigned code 7, which the test uses to provoke a refusal.
std::vector<MxElement> BlankArguments(int videoScaleType)
{
    return {MxMakeTyped(8, 64),
            MxMakeTyped(8, 48),
            MxMakeTyped(12, 25.0),
            MxMakeTyped(12, 2.0),
            MxMakeTyped(8, 48000),
            MxMakeTyped(6, short(2)),
            videoScaleType == 8 ? MxMakeTyped(8, 2500) : MxMakeTyped(7, 2500u),
            MxMakeTyped(2, uint8_t(0)),
            MxMakeTyped(2, uint8_t(0))};
}

// Returns the first stream of the given kind, or null. The pointer refers into probe, so probe has
// to outlive it.
const TJsonValue* Stream(const TJsonValue& probe, const char* kind)
{
    for (const TJsonValue& s : probe["streams"].items)
        if (s["codec_type"].text == kind)
            return &s;
    return nullptr;
}

class BuildingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a fatal failure in SetUp also keeps the test body from running.
        if (!HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffprobe is not installed";
        ASSERT_FALSE(mFolder.path.empty());
    }
    CPrivateFolder mFolder{"building-e2e"};
};

}   // namespace

// One child serves the whole test, and its movies and handles are known here only as 64-bit
// values. The movies atoms, copy and handler stay open until all saves are done, while those made
// by raw messages are disposed of at once.
TEST_F(BuildingEndToEnd, BlankMoviesCopiedAndSavedThroughTheLink)
{
    BuildingChild child(KINOPORT_PROGRAM);
    ASSERT_TRUE(child.qt);
    CHostUQTUtils64Building& b = *child.client;

    // The first builder, through the stub and as raw messages.
    const uint64_t atoms = b.MakeBlankMovieWithAtoms(64, 48, 25, 2, 48000, 2, 2500, false, false);
    ASSERT_NE(atoms, 0u);
    // A tenth element beyond the signature is tolerated: the request still returns one movie.
    std::vector<MxElement> surplus = BlankArguments(8);
    surplus.push_back(MxMakeTyped(8, 99));
    const std::vector<MxElement> served = child.qt->Raw(kWithAtoms, surplus);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].Tag(), MxTypedTag(18));
    uint64_t extra = 0;
    ASSERT_EQ(served[0].Length(), 8u);
    // The payload starts 8 bytes into the element, after its header, and Length() counts the
    // payload alone.
    std::memcpy(&extra, served[0].Bytes() + 8, 8);
    EXPECT_NE(extra, 0u);
    EXPECT_NE(extra, atoms);
    child.qt->DisposeMovie(extra);
    EXPECT_EQ(Outcome([&] { child.qt->Raw(kWithAtoms, BlankArguments(7)); }), kRefused);
    // Refused parameters come back as a null movie, not a failure.
    EXPECT_EQ(b.MakeBlankMovieWithAtoms(64, 48, 25, 2, 0, 2, 2500, false, false), 0u);

    // A copy: the status as code 8, then the copy as code 18.
    const std::vector<MxElement> reply =
        child.qt->Raw(kDuplicate, {MxMakeTyped(18, atoms), MxMakeTyped(18, uint64_t(0))});
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0].Tag(), MxTypedTag(8));
    int32_t status = -1;
    std::memcpy(&status, reply[0].Bytes() + 8, 4);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reply[1].Tag(), MxTypedTag(18));
    uint64_t rawCopy = 0;
    std::memcpy(&rawCopy, reply[1].Bytes() + 8, 8);
    EXPECT_NE(rawCopy, 0u);
    child.qt->DisposeMovie(rawCopy);
    uint64_t copy = 12345;
    EXPECT_EQ(b.DuplicateMovie(atoms, copy), 0);
    ASSERT_NE(copy, 0u);
    EXPECT_NE(copy, atoms);
    // Starts nonzero so that the check for 0 shows the failed call cleared its output.
    uint64_t none = 7;
    EXPECT_EQ(b.DuplicateMovie(0, none), -50);
    EXPECT_EQ(none, 0u);

    // The second builder with the client's audio reference: another pattern, made by the handle method.
    uint8_t patn[16] = {'P', 'A', 'T', 'N', 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0x05, 0xDC, 0x00};   // 384,000
    const uint64_t audioRef = child.qt->NewHandleFromData(MxElement(FourCC("data"), 16, patn));
    ASSERT_NE(audioRef, 0u);
    const uint64_t handler =
        b.MakeBlankMovieWithDataHandler(32, 16, 10, 2, 48000, 2, 600, true, false, 0, 0, FourCC("PATN"), audioRef);
    ASSERT_NE(handler, 0u);
    // The client's handle is still its own.
    const MxElement kept = child.qt->GetHandleData(audioRef);
    ASSERT_EQ(kept.Length(), 16u);
    EXPECT_EQ(std::memcmp(kept.Bytes() + 8, patn, 16), 0);

    struct Saved {
        const char* name;
        uint64_t movie;
        int width, height, frames;
        const char* pixels;
        const char* codec;
    };
    // Frame counts are rate times duration: 25 * 2 = 50 for the first builder and its copy, 10 * 2
    // = 20 for the second.
    const Saved saved[] = {{"atoms.mov", atoms, 64, 48, 50, "argb", "pcm_s16be"},
                           {"copy.mov", copy, 64, 48, 50, "argb", "pcm_s16be"},
                           {"handler.mov", handler, 32, 16, 20, "uyvy422", "pcm_s16le"}};
    for (const Saved& s : saved) {
        SCOPED_TRACE(s.name);
        const std::string path = mFolder.path + "/" + s.name;
        EXPECT_EQ(b.SaveMovieWithDependencies(s.movie, TFSSpec(path.c_str())), 0);
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(path, {}, &probe));
        const TJsonValue* v = Stream(probe, "video");
        const TJsonValue* a = Stream(probe, "audio");
        ASSERT_TRUE(v && a);
        EXPECT_EQ((*v)["codec_name"].text, "rawvideo");
        EXPECT_EQ((*v)["pix_fmt"].text, s.pixels);
        EXPECT_EQ((*v)["width"].Int(), s.width);
        EXPECT_EQ((*v)["height"].Int(), s.height);
        EXPECT_EQ((*v)["nb_frames"].Int(), s.frames);
        EXPECT_EQ((*a)["codec_name"].text, s.codec);
        EXPECT_EQ((*a)["sample_rate"].Int(), 48000);
        EXPECT_EQ((*a)["channels"].Int(), 2);
        // Both builders were given two seconds at 48000 Hz, hence 96000 for every file.
        EXPECT_EQ((*a)["duration_ts"].Int(), 96000);
        const Bytes file = ReadFile(path);
        std::vector<Bytes> refs;
        CollectDataRefs(file.data(), file.size(), refs);
        // One reference for each of the two tracks; the count also guards the refs[1] access
        // below.
        ASSERT_EQ(refs.size(), 2u);
        for (const Bytes& e : refs) {
            // A 12-byte entry header plus the 16-byte pattern record.
            ASSERT_EQ(e.size(), 28u);
            EXPECT_EQ(LoadBE32(&e[4]), FourCC("PATN"));
        }
        if (std::string(s.name) == "handler.mov") {
            // Past the 12-byte header, the second reference must hold exactly the bytes the client
            // put into its handle.
            EXPECT_EQ(Bytes(refs[1].begin() + 12, refs[1].end()), Bytes(patn, patn + 16));
        }
    }

    // A save into a missing folder answers with the exception's code, never with a status.
    const std::string missing = mFolder.path + "/no/such/folder/x.mov";
    const std::string outcome = Outcome([&] { b.SaveMovieWithDependencies(atoms, TFSSpec(missing.c_str())); });
    // The trailing space belongs to the comparison, so a longer code such as -430 would not pass.
    EXPECT_EQ(outcome.substr(0, 4), "-43 ") << outcome;

    // Comes last because the failing save above still uses atoms.
    for (uint64_t m : {atoms, copy, handler})
        child.qt->DisposeMovie(m);
    child.qt->DisposeHandle(audioRef);
}
