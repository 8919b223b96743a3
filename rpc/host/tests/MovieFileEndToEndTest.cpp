// The movie-file methods of the utility interface called by the test parent in the production Kinoport
// over the link, on ffmpeg-made movies in a private folder: what they answer and what the files hold after.

#include "rpc/host/tests/EndToEndSupport.h"

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostUQTUtils64.h"
#include "rpc/host/CKinoportParent.h"

#include "qtutils/moviefile/CMovieAtomBuffer.h"

#include "rpc/MxFSSpecMarshal.h"

#include "foundation/LException.h"

#include <ByteOrder.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The signatures that Lookup and Raw are called with. After the method's name come the return type
// and then the argument types in order, so a request for kEnforce carries a file, a bool and an
// int.
const char* const kEnforce = "UQTUtils64::EnforceMovieAtomInFront$st/QT64OSStatus/const TFSSpec &/bool/int";
const char* const kPlace = "UQTUtils64::PlaceMovieAtomInFront$st/QT64OSStatus/const TFSSpec &/bool";
const char* const kRemove = "UQTUtils64::RemoveDuplicateMovieAtom$st/QT64OSStatus/const TFSSpec &";
const char* const kFixup = "UQTUtils64::FixupMediaDataAtom$st/QT64OSStatus/const TFSSpec &";
const char* const kDuration = "UQTUtils64::GetMovieFileDuration$st/Int64/const TFSSpec &";
// What Outcome returns for a refused request: the exception's code, a space and its text.
const std::string kRefused = "-10101002 MxError";

// One top-level atom. Scan stores the size it has worked out, header included, and not the raw
// 32-bit field, so offset + size is where the next atom starts.
struct TopAtom {
    std::string type;
    uint64_t offset, size;
};

// The top-level atoms by their headers, read straight from the file; the walk must end at the file's end.
std::vector<TopAtom> Scan(const std::string& path)
{
    // A file that cannot be opened fails the test here and gives an empty list, so callers that
    // take back() need a readable file with at least one atom.
    std::vector<TopAtom> atoms;
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        ADD_FAILURE() << "cannot read " << path;
        return atoms;
    }
    const uint64_t end = uint64_t(st.st_size);
    for (uint64_t at = 0; at + 8 <= end;) {
        uint8_t h[16];
        // 16 bytes are asked for to cover a 64-bit size, but 8 are enough: the last atom may be a
        // bare header at the end of the file.
        if (::pread(fd, h, 16, off_t(at)) < 8)
            break;
        // The 32-bit size has two special values: 1 means that the real size is the 64-bit number
        // after the type, and 0 means that the atom runs to the end of the file.
        uint64_t size = LoadBE32(h);
        if (size == 1)
            size = LoadBE64(h + 8);
        else if (size == 0)
            size = end - at;
        // Stored before the size is checked, so an atom that runs past the end is still in the
        // list when the test fails.
        atoms.push_back({std::string(reinterpret_cast<const char*>(h + 4), 4), at, size});
        // A size below 8 would not even cover the header and could keep the walk in place.
        // Comparing with end - at avoids the overflow that at + size could have with a huge 64-bit
        // size.
        if (size < 8 || size > end - at) {
            ADD_FAILURE() << path << ": atom at " << at << " runs past the end";
            break;
        }
        at += size;
    }
    ::close(fd);
    return atoms;
}

std::vector<std::string> Types(const std::string& path)
{
    std::vector<std::string> types;
    for (const TopAtom& a : Scan(path))
        types.push_back(a.type);
    return types;
}

// The order of the redirections matters: stderr is first pointed at the captured output, and only
// then is stdout thrown away. An empty result means that ffprobe went through the packets without
// reporting an error.
std::string ProbeErrors(const std::string& path)
{
    return RunCapture("ffprobe -v error -show_packets " + ShellQuote(path) + " 2>&1 >/dev/null");
}

// The file argument as one marshalled element, for requests sent through Raw.
MxElement Spec(const std::string& path) { return MxWriteTFSSpec(TFSSpec(path.c_str())); }

// The name is the file's name in the fixture folder; the suffix goes on the files a test makes
// from it, so that they keep the container's extension.
struct Fixture {
    const char* name;
    const char* suffix;
};
const Fixture kFixtures[] = {{"movieplacement.mov", ".mov"}, {"movieplacement.mp4", ".mp4"}};
// Two seconds of picture and sound, so both a video and an audio track have chunk offsets that
// must stay right when atoms move.
const char* const kFixtureArgs =
    "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=duration=2 -c:v mpeg4 -c:a aac";

// The child is started once for the suite, while the folder is a member and so is new for each
// test: files left by one test are not seen by the next.
class MovieFileEndToEndTest : public TSharedChildTest<MovieFileEndToEndTest, CQTAndUtilsChild> {
protected:
    static void SetUpTestSuite() { sChild = new CQTAndUtilsChild(KINOPORT_PROGRAM); }
    void SetUp() override
    {
        // When the link fails, the child object exists but qt and client are both null. Stopping
        // here keeps Utils and Raw from dereferencing them.
        ASSERT_TRUE(sChild->qt) << "Kinoport did not link";
        ASSERT_FALSE(mFolder.path.empty());
    }
    // The ffmpeg fixture, or a skip when ffmpeg is missing.
    bool Source(const Fixture& f, std::string* path)
    {
        // False means only that a program is missing. A fixture that could not be made is recorded
        // as a failure and still returns true, so it is not mistaken for a reason to skip.
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            return false;
        *path = FixtureFolder() + "/" + f.name;
        EXPECT_TRUE(MakeFixture(*path, kFixtureArgs)) << *path;
        return true;
    }
    // The methods under test change files in place, so they get a copy and the source stays as the
    // reference to compare with.
    std::string Copy(const std::string& source, const std::string& name)
    {
        const std::string path = mFolder.path + "/" + name;
        WriteFile(path, ReadFile(source));
        return path;
    }
    CHostUQTUtils64& Utils() { return *sChild->client; }
    CHostQT64& Raw() { return *sChild->qt; }

    CPrivateFolder mFolder{"moviefile-e2e"};
};

// A macro because the skip and the assertion must return from the test itself, and because it
// declares the path there. The last check matters for the later comparisons: two unreadable movies
// would both give an empty FrameMD5 and seem equal.
#define SOURCE_OR_SKIP(fixture, path)                                                                                  \
    std::string path;                                                                                                  \
    if (!Source(fixture, &path))                                                                                       \
        GTEST_SKIP() << "ffmpeg is not installed";                                                                     \
    ASSERT_FALSE(FrameMD5(path).empty())

TEST_F(MovieFileEndToEndTest, EachKeyHasItsOwnEntries)
{
    std::vector<uint64_t> messages;
    for (const char* key : {kEnforce, kPlace, kRemove, kFixup, kDuration}) {
        SCOPED_TRACE(key);
        uint64_t typed = 0, message = 0;
        ASSERT_EQ(Raw().Lookup(key, &typed, &message), 0);
        EXPECT_NE(typed, 0u);
        // Compared with the entries of all earlier keys, so two methods that share a message entry
        // are found.
        for (uint64_t other : messages)
            EXPECT_NE(message, other);
        messages.push_back(message);
    }
}

TEST_F(MovieFileEndToEndTest, EnforceMovesTheMediaBehindTheMovieAtom)
{
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        SOURCE_OR_SKIP(f, source);
        const std::string path = Copy(source, std::string("enforce") + f.suffix);
        ASSERT_EQ(Utils().EnforceMovieAtomInFront(TFSSpec(path.c_str()), true, 4096), 0);
        const std::vector<std::string> types = Types(path);
        // In both containers the movie atom comes before the media with a 'free' atom right behind
        // it. In the .mov the 'wide' atom keeps its place directly before 'mdat'.
        const std::vector<std::string> expected =
            f.suffix == std::string(".mp4") ? std::vector<std::string>{"ftyp", "free", "moov", "free", "mdat"}
                                            : std::vector<std::string>{"ftyp", "moov", "free", "wide", "mdat"};
        EXPECT_EQ(types, expected);
        // The movie atom is moved and not copied, so the file grows only by the 4096 bytes of
        // padding asked for.
        EXPECT_EQ(ReadFile(path).size(), ReadFile(source).size() + 4096);
        EXPECT_EQ(ProbeErrors(path), "");
        // Chunk offsets are positions in the file. If they were not adjusted when the media moved,
        // the frames would be read from the wrong bytes and the sums would differ.
        EXPECT_EQ(FrameMD5(path), FrameMD5(source));
        // Already in front: nothing more is written.
        const Bytes once = ReadFile(path);
        EXPECT_EQ(Utils().EnforceMovieAtomInFront(TFSSpec(path.c_str()), true, 4096), 0);
        EXPECT_EQ(ReadFile(path), once);
    }
}

TEST_F(MovieFileEndToEndTest, PlaceUsesTheReservedArea)
{
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        SOURCE_OR_SKIP(f, source);
        // 64 KB reserved in front of the file, the chunk offsets moved along.
        const uint32_t reserve = 64 * 1024;
        const Bytes bytes = ReadFile(source);
        const std::vector<TopAtom> atoms = Scan(source);
        ASSERT_EQ(atoms.back().type, "moov");
        // The source ends with its movie atom, so moovAt is also the length of everything before
        // it.
        const size_t moovAt = size_t(atoms.back().offset), S = size_t(atoms.back().size);
        UInt8* block = static_cast<UInt8*>(std::calloc(1, S + 4096));
        std::memcpy(block, bytes.data() + moovAt, S);
        CMovieAtomBuffer editor(block, SInt32(S), SInt32(S + 4096));
        // Putting 65536 bytes in front moves each media byte by that much, so each chunk offset
        // has to grow by the same amount.
        ASSERT_EQ(editor.OffsetChunkOffsets(SInt32(reserve)), 0);
        Bytes layout(reserve, 0);
        // An atom's size counts its own header, so this one 'free' atom covers the whole reserve
        // and the old file starts right behind it.
        StoreBE32(layout.data(), reserve);
        std::memcpy(layout.data() + 4, "free", 4);
        layout.insert(layout.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(moovAt));
        layout.insert(layout.end(), editor.GetBlock(), editor.GetBlock() + editor.GetLength());
        const std::string path = mFolder.path + "/place" + f.suffix;
        WriteFile(path, layout);
        // The layout must itself be a sound movie, or a failure below would say nothing about the
        // method.
        ASSERT_EQ(FrameMD5(path), FrameMD5(source));

        ASSERT_EQ(Utils().PlaceMovieAtomInFront(TFSSpec(path.c_str()), true), 0);
        const std::vector<std::string> types = Types(path);
        ASSERT_GE(types.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 3),
                  (std::vector<std::string>{"ftyp", "moov", "free"}));
        // The file type atom that stood behind the reserve must not remain as a second one after
        // it is placed in front.
        EXPECT_EQ(std::count(types.begin(), types.end(), "ftyp"), 1);
        EXPECT_EQ(std::count(types.begin(), types.end(), "moov"), 1);
        EXPECT_EQ(ReadFile(path).size(), moovAt + reserve);   // cut where the movie atom was
        EXPECT_EQ(ProbeErrors(path), "");
        EXPECT_EQ(FrameMD5(path), FrameMD5(source));
    }
}

TEST_F(MovieFileEndToEndTest, RemoveDuplicateCutsTheSecondMovieAtom)
{
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        SOURCE_OR_SKIP(f, source);
        const Bytes bytes = ReadFile(source);
        const TopAtom moov = Scan(source).back();
        Bytes twice = bytes;
        // The movie atom is last, so copying from its offset to the end appends exactly one more
        // of it. Cutting that off must give the source back byte for byte.
        twice.insert(twice.end(), bytes.begin() + std::ptrdiff_t(moov.offset), bytes.end());
        const std::string path = mFolder.path + "/twice" + f.suffix;
        WriteFile(path, twice);
        ASSERT_EQ(Utils().RemoveDuplicateMovieAtom(TFSSpec(path.c_str())), 0);
        EXPECT_EQ(ReadFile(path), bytes);
        EXPECT_EQ(FrameMD5(path), FrameMD5(source));
    }
}

TEST_F(MovieFileEndToEndTest, DurationIsAnInt64InTicks)
{
    SOURCE_OR_SKIP(kFixtures[0], source);
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(source, {}, &probe));
    // ffprobe gives seconds and the method 90000 ticks a second: 2 s are 180000 ticks. The one
    // tick allowed below covers rounding.
    const double ticks = std::stod(probe["format"]["duration"].text) * 90000.0;
    const int64_t duration = Utils().GetMovieFileDuration(TFSSpec(source.c_str()));
    EXPECT_LE(std::fabs(double(duration) - ticks), 1.0) << duration;
    // More than one second, so the comparison above cannot pass with both values near zero.
    EXPECT_GT(duration, 90000);

    // The reply holds one code-10 element of 8 bytes.
    const std::vector<MxElement> reply = Raw().Raw(kDuration, {Spec(source)});
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].Tag(), MxTypedTag(10));
    ASSERT_EQ(reply[0].Length(), 8u);
    int64_t value = 0;
    MxReadTypedValue(reply[0].Bytes(), 10, &value, 8);
    EXPECT_EQ(value, duration);

    // A missing file is answered with a duration of 0, not with an exception or a negative status.
    EXPECT_EQ(Utils().GetMovieFileDuration(TFSSpec((mFolder.path + "/missing.mov").c_str())), 0);
}

// 5 GiB, sparse: 'ftyp', 'wide', an 'mdat' whose 32-bit size lost 2^32, the movie atom at the end.
TEST_F(MovieFileEndToEndTest, FixupRepairsAWrappedMediaSize)
{
    SOURCE_OR_SKIP(kFixtures[0], source);
    const Bytes bytes = ReadFile(source);
    const std::vector<TopAtom> atoms = Scan(source);
    ASSERT_EQ(Types(source), (std::vector<std::string>{"ftyp", "wide", "mdat", "moov"}));
    const TopAtom mdat = atoms[2], moov = atoms[3];
    const uint64_t length = 5ull << 30;
    // The media atom is to reach from its old offset up to the movie atom at the very end, most of
    // it a hole. The media bytes keep their positions, so the chunk offsets need no change.
    const uint64_t trueSize = length - moov.size - mdat.offset;
    const std::string path = mFolder.path + "/wrapped.mov";
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(length)), 0);
        Bytes head(bytes.begin(), bytes.begin() + std::ptrdiff_t(mdat.offset + mdat.size));
        // The true size lies between 2^32 and 5 GiB, so the field keeps only the remainder:
        // 5368709120 - 4294967296 = 1073741824, less the movie atom's size and the media atom's
        // offset.
        StoreBE32(head.data() + mdat.offset, uint32_t(trueSize - (1ull << 32)));
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
        ASSERT_EQ(::pwrite(fd, bytes.data() + moov.offset, moov.size, off_t(length - moov.size)), ssize_t(moov.size));
        ::close(fd);
    }
    // The wrapped size leads a reader to a place about 1 GiB into the file, where the hole gives
    // only zeros and no movie atom.
    EXPECT_TRUE(FrameMD5(path).empty()) << "a reader found the movie before the repair";

    ASSERT_EQ(Utils().FixupMediaDataAtom(TFSSpec(path.c_str())), 0);
    const std::vector<TopAtom> after = Scan(path);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].type, "mdat");
    EXPECT_EQ(after[1].offset, atoms[1].offset);   // the 16-byte header sits where 'wide' was
    // The longer header starts 8 bytes earlier while the end stays the same, hence 8 more than the
    // true size.
    EXPECT_EQ(after[1].size, trueSize + 8);
    EXPECT_EQ(after[2].type, "moov");
    EXPECT_EQ(FrameMD5(path), FrameMD5(source));
}

TEST_F(MovieFileEndToEndTest, RequestsWithoutTheirArgumentsAreRefused)
{
    const std::string path = mFolder.path + "/any.mov";
    WriteFile(path, Bytes(300, 0));
    // Requests with no arguments, with too few, with an element of the wrong type, and with the
    // right elements in the wrong order. They go through Raw, which takes the element list as it
    // is given.
    const struct {
        const char* key;
        std::vector<MxElement> arguments;
    } kCases[] = {
        {kEnforce, {}},
        {kEnforce, {Spec(path), MxMakeTyped(2, uint8_t(1))}},
        {kEnforce, {Spec(path), MxMakeTyped(8, int32_t(1)), MxMakeTyped(8, int32_t(0))}},
        {kPlace, {}},
        {kPlace, {MxMakeTyped(2, uint8_t(1)), Spec(path)}},
        {kRemove, {}},
        {kRemove, {MxMakeTyped(8, int32_t(0))}},
        {kFixup, {}},
        {kDuration, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(Outcome([&] { Raw().Raw(c.key, c.arguments); }), kRefused);
    }
    // A refusal has to come before any write: the file, whose path some of the requests carry, is
    // unchanged.
    EXPECT_EQ(ReadFile(path), Bytes(300, 0));
}

// Files that are no movie, or missing: -43, and the file is left as it was.
TEST_F(MovieFileEndToEndTest, NoMovieGivesFileNotFound)
{
    Bytes text(5000, 'x');
    // Read as a header, this is an atom of type 'JUNK' and size 0x4A554E4B, or 1247104587 bytes:
    // far past the end of the small file, but inside the hole of the 3 GiB one.
    std::memcpy(text.data(), "JUNKJUNK", 8);
    const std::string plain = mFolder.path + "/notes.txt";
    WriteFile(plain, text);
    // The repair looks only at files of 2 GB and more.
    const std::string large = mFolder.path + "/large.txt";
    {
        const int fd = ::open(large.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(3ull << 30)), 0);
        ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
        ::close(fd);
    }
    const std::string missing = mFolder.path + "/missing.mov";
    // The repair is left out of this loop because the small file is below the size it looks at. It
    // is called below on the missing and the large file.
    for (const std::string& path : {plain, missing}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Utils().EnforceMovieAtomInFront(TFSSpec(path.c_str()), true, 0), -43);
        EXPECT_EQ(Utils().PlaceMovieAtomInFront(TFSSpec(path.c_str()), true), -43);
        EXPECT_EQ(Utils().RemoveDuplicateMovieAtom(TFSSpec(path.c_str())), -43);
        EXPECT_EQ(Utils().GetMovieFileDuration(TFSSpec(path.c_str())), 0);
    }
    EXPECT_EQ(Utils().FixupMediaDataAtom(TFSSpec(missing.c_str())), -43);
    EXPECT_EQ(Utils().FixupMediaDataAtom(TFSSpec(large.c_str())), -43);
    EXPECT_EQ(ReadFile(plain), text);
    // Asking about a missing file must not create it.
    EXPECT_EQ(::access(missing.c_str(), F_OK), -1);
    struct stat st;
    ASSERT_EQ(::stat(large.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 3ull << 30);
    Bytes head(text.size());
    const int fd = ::open(large.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, head.data(), head.size(), 0), ssize_t(head.size()));
    EXPECT_EQ(head, text);
    // Nothing was written behind the head: the rest is still a hole.
    EXPECT_EQ(::lseek(fd, 8192, SEEK_DATA), -1);
    // ENXIO is how SEEK_DATA reports that no data follows the offset. The search starts at 8192
    // because the 5000 bytes of text take up two 4096-byte blocks.
    EXPECT_EQ(errno, ENXIO);
    ::close(fd);
}

}   // namespace
