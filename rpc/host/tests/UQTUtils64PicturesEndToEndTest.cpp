// The picture, data-reference and data-source methods of the utility interface called by the test parent
// in a real Kinoport child over the link: data references read back through QT64, movies from pictures
// exported into a URL reference to a file not yet there and read by ffprobe and ffmpeg, a codec's maker,
// the client's data sources named in a movie and reached through the movie-exporter override, and Base64
// decoded into a shared chunk.

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostQT64Callbacks.h"
#include "rpc/host/CHostSharedChunk.h"
#include "rpc/host/CHostUQTUtils64Inspection.h"
#include "rpc/host/CHostUQTUtils64Pictures.h"
#include "rpc/host/tests/EndToEndSupport.h"

#include "sharedpool/CSharedRawPointer.h"

#include "rpc/MxElement.h"

#include "foundation/LException.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/GraphicsImport.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The text Outcome is expected to give for a refused call: here a chunk range that runs past the
// end, and an argument list that is one short.
const std::string kRefused = "-10101002 MxError";
// Called by name through QT().Raw, with the number from NewDataSourceProxy as a type 13 element.
// Both tests that make proxies do this last, after disposing of the movie that names them.
constexpr char kSourceDtor[] = "QT64MoviePropertyDataSourceObject::~QT64MoviePropertyDataSourceObject";
// The part after $st lists the result, then the parameters in the order the elements must have.
// The five non-const references come back after the int, which is why the reply has six elements.
constexpr char kThroughOverride[] = "KinoportTest::CallDataSourceThroughOverride$st/int/QT64Movie/QT64OSType/int/"
                                    "QT64OSType/MxAtom &/MxAtom &/int &/int &/std::string &";
// Eleven parameters, ending in two bools. The silent-movie test sends ten to see the call refused,
// then all eleven to see it served.
constexpr char kWithImageData[] = "UQTUtils64::MakeSilentMovieWithImageData$st/QT64Movie/const MxAtomRef &/"
                                  "QT64ImageDescriptionHandle/int/int/double/double/int/short/int/bool/bool";

// T has to match the type code in width: the tests pair int32_t with 8 and uint64_t with 18.
template <class T> T ValueOf(const MxElement& e, uint32_t type)
{
    T v{};
    MxReadTypedValue(e.Bytes(), type, &v, sizeof v);
    return v;
}

// Wraps plain bytes in an element whose length field is 32 bits wide. A null pointer with length 0
// gives an empty element, which the override test uses to say that there is no record. BytesOf is
// the way back and takes the payload alone.
MxElement Raw(const void* bytes, size_t n) { return MxElement(FourCC("qRwd"), uint32_t(n), bytes); }
MxElement Raw(const Bytes& b) { return Raw(b.data(), b.size()); }
MxElement Raw(const std::string& s) { return Raw(s.data(), s.size()); }
Bytes BytesOf(const MxElement& e) { return Bytes(e.Payload(), e.Payload() + e.Length()); }

// md5sum prints the digest, blanks and then the path, so the text before the first blank is the
// digest.
std::string MD5Of(const std::string& path)
{
    const std::string line = RunCapture("md5sum " + ShellQuote(path));
    return line.substr(0, line.find(' '));
}

// The packets of the file's video stream: their MD5s as ffmpeg's framemd5 gives them.
std::vector<std::string> VideoPacketMD5s(const std::string& path)
{
    std::vector<std::string> out;
    // With -c copy the packets are hashed as stored, not decoded. A picture put into the movie
    // unchanged therefore has the same MD5 as its own file, which is what the callers compare with
    // MD5Of.
    std::istringstream in(RunCapture("ffmpeg -v error -i " + ShellQuote(path) + " -map 0:v -c copy -f framemd5 -"));
    for (std::string line; std::getline(in, line);) {
        // The lines framemd5 starts with # are its header, not packets.
        if (line.empty() || line[0] == '#')
            continue;
        // The digest is the last column, so it follows the last blank in the line.
        out.push_back(line.substr(line.rfind(' ') + 1));
    }
    return out;
}

// The names come in the file's stream order. Callers that expect more than one sort them first, so
// the order in which the exporter writes tracks does not matter.
std::vector<std::string> CodecNames(const std::string& path)
{
    TJsonValue probe;
    // EXPECT and not ASSERT: a googletest ASSERT returns without a value and would not compile in
    // a function that returns one.
    EXPECT_TRUE(FFprobe(path, {}, &probe)) << path;
    std::vector<std::string> names;
    for (const TJsonValue& s : probe["streams"].items)
        names.push_back(s["codec_name"].text);
    return names;
}

using PicturesChild = TClientsChild<CHostQT64, CHostUQTUtils64Pictures, CHostUQTUtils64Inspection>;

// One child process serves the whole suite, so handles and movies made in it outlast a test unless
// that test disposes of them.
class UQTUtils64PicturesEndToEnd : public TSharedChildTest<UQTUtils64PicturesEndToEnd, PicturesChild> {
protected:
    static void SetUpTestSuite() { sChild = new PicturesChild(KINOPORT_TEST_PROGRAM); }
    void SetUp() override
    {
        // Without a link no later call can work, so the test stops here. The Take after it drops
        // callback lines left by an earlier test, so that each test compares its own calls alone.
        ASSERT_TRUE(sChild->Linked()) << "Kinoport-test did not link";
        (void)CHostCallbackLog::Take();
    }
    CHostQT64& QT() { return sChild->Get<CHostQT64>(); }
    CHostUQTUtils64Pictures& Pictures() { return sChild->Get<CHostUQTUtils64Pictures>(); }

    // A URL reference made by the child for a file not yet there.
    uint64_t TargetRef(const std::string& path)
    {
        // A file from an earlier run would otherwise still be there, and the reference has to be
        // made for a path with no file. The caller owns the handle that comes back and disposes of
        // it.
        std::remove(path.c_str());
        uint64_t ref = 77;
        uint32_t type = 0;
        EXPECT_EQ(Pictures().CreateURLDataRef(TFSSpec(path.c_str()), ref, type), 0);
        EXPECT_EQ(type, Code("url "));
        EXPECT_NE(ref, 0u);
        return ref;
    }
    // The movie exported by the QuickTime movie exporter into a URL reference to a new file.
    void Export(uint64_t movie, const std::string& path)
    {
        // The reference must exist before the export and is disposed of after the exporter is
        // closed. The ASSERT below only leaves this function, so callers wrap Export in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        const uint64_t ref = TargetRef(path);
        const uint64_t exporter = QT().OpenDefaultComponent(Code("spit"), Code("MooV"));
        ASSERT_NE(exporter, 0u);
        // The zeros stand for no single track and a start at time 0. With the full duration, the
        // whole movie is written.
        EXPECT_EQ(QT().MovieExportToDataRef(exporter, ref, Code("url "), movie, 0, 0, QT().GetMovieDuration(movie)), 0);
        EXPECT_EQ(QT().CloseComponent(exporter), 0);
        QT().DisposeHandle(ref);
    }
    // Opens two seconds of AAC sound as a movie in the child. The caller owns the movie and must
    // check for 0, since the checks in here do not end the test.
    uint64_t OpenAudio()
    {
        const std::string m4a = FixtureFolder() + "/uqtutils64-pictures-audio.m4a";
        EXPECT_TRUE(MakeFixture(m4a, "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:a aac -b:a 64k"));
        uint64_t movie = 0;
        EXPECT_EQ(sChild->Get<CHostUQTUtils64Inspection>().NewMovieExtended(TFSSpec(m4a.c_str()), 0, movie), 0);
        return movie;
    }
};

// Adds the tests that need ffmpeg and ffprobe, both to make the pictures and to read the results.
// Where a program is missing they are skipped, not failed; the tests on the base fixture still
// run.
class UQTUtils64PicturesOracle : public UQTUtils64PicturesEndToEnd {
protected:
    void SetUp() override
    {
        UQTUtils64PicturesEndToEnd::SetUp();
        // Has to come before the pictures are made, since ffmpeg makes them.
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg or ffprobe missing";
        png = FixtureFolder() + "/uqtutils64-pictures-cover.png";
        jpeg = FixtureFolder() + "/uqtutils64-pictures-cover.jpg";
        // The PNG and the JPEG both hold one 64 by 48 frame, the size that the silent-movie test
        // writes into its image description and asks for as the movie's box.
        ASSERT_TRUE(MakeFixture(png, "-f lavfi -i testsrc2=size=64x48 -frames:v 1"));
        ASSERT_TRUE(MakeFixture(jpeg, "-f lavfi -i testsrc2=size=64x48 -frames:v 1"));
    }
    std::string png, jpeg;
};

}   // namespace

TEST_F(UQTUtils64PicturesEndToEnd, HandleDataRefsComeBackThroughTheMovieInterface)
{
    const Bytes atom = {1, 2, 3, 4, 5, 6, 7};
    // With no handle, name or types, the result is the shortest form: four zero bytes, an empty
    // Pascal string and the data atom. The atom's size is 4 for the size itself, 4 for the type
    // and 7 bytes of data, 15 in all.
    const uint64_t h = Pictures().CreateHandleDataRef(0, TCFString(""), 0, TCFString(""), Raw(atom));
    ASSERT_NE(h, 0u);
    const Bytes expected = {0, 0, 0, 0,   // no handle
                            0,            // empty name
                            0, 0, 0, 15, 'd', 'a', 't', 'a', 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(BytesOf(QT().GetHandleData(h)), expected);
    QT().DisposeHandle(h);

    // Name, type and MIME type as Pascal strings; a client handle leaves out the data.
    const uint64_t data = QT().NewHandleClear(4);
    const uint64_t named =
        Pictures().CreateHandleDataRef(data, TCFString("a.png"), Code("PNGf"), TCFString("image/png"), Raw(atom));
    const Bytes got = BytesOf(QT().GetHandleData(named));
    uint32_t word = 0;
    // The sum is the handle word (4), the name with its length byte (1 + 5), the file type atom (4
    // + 4 + 4), and the MIME atom, whose 18 bytes are an 8-byte header, a length byte and nine
    // characters.
    ASSERT_EQ(got.size(), 4u + 6 + 12 + 9 + 9);
    std::memcpy(&word, got.data(), 4);
    // Copied out in the machine's own byte order and compared with the low 32 bits of the handle
    // number, unlike the atom sizes after it, which are big-endian.
    EXPECT_EQ(word, uint32_t(data));
    EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 10), (Bytes{5, 'a', '.', 'p', 'n', 'g'}));
    EXPECT_EQ(Bytes(got.begin() + 10, got.begin() + 22), (Bytes{0, 0, 0, 12, 'f', 't', 'y', 'p', 'P', 'N', 'G', 'f'}));
    EXPECT_EQ(Bytes(got.begin() + 22, got.end()),
              (Bytes{0, 0, 0, 18, 'm', 'i', 'm', 'e', 9, 'i', 'm', 'a', 'g', 'e', '/', 'p', 'n', 'g'}));
    QT().DisposeHandle(named);
    QT().DisposeHandle(data);

    // A missing folder: -50 and the outputs cleared.
    const std::string folder = testing::TempDir() + "uqtutils64-pictures-gone";
    // The folder has to exist while the TFSSpec is made and be gone when the reference is asked
    // for, hence mkdir, TFSSpec, rmdir in this order. EEXIST is accepted in case a broken-off run
    // left the folder behind.
    ASSERT_EQ(mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST, true);
    const TFSSpec orphan((folder + "/x.mov").c_str());
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    // Both start at 5, so the zeros checked below can only have been written by the call.
    uint64_t ref = 5;
    uint32_t type = 5;
    EXPECT_EQ(Pictures().CreateURLDataRef(orphan, ref, type), -50);
    EXPECT_EQ(ref, 0u);
    EXPECT_EQ(type, 0u);
}

TEST_F(UQTUtils64PicturesEndToEnd, CodecMakersAndVersions)
{
    // This starts QuickTime in the test process itself, which the local component calls below use.
    // The child has its own.
    ASSERT_EQ(EnterMovies(), noErr);
    CHostQT64Description png{Code("imdc"), Code("png "), 0, 0, 0};
    const uint64_t codec = QT().FindNextComponent(0, png);
    ASSERT_NE(codec, 0u);
    // The same build registers the same codec here: its version is the one to expect.
    ComponentDescription local{FourCC("imdc"), FourCC("png "), 0, 0, 0};
    ComponentInstance ci = OpenComponent(FindNextComponent(nullptr, &local));
    ASSERT_NE(ci, nullptr);
    const int localVersion = int(GetComponentVersion(ci));
    CloseComponent(ci);
    uint32_t maker = 0;
    int version = 0;
    EXPECT_EQ(Pictures().GetCodecManufacturerAndVersion(codec, maker, version), 0);
    EXPECT_EQ(maker, Code("appl"));
    EXPECT_EQ(version, localVersion);

    // An audio decoder is a real component but not an image codec, so the call has to fail and
    // clear both outputs. They start at 9 to make the clearing visible.
    CHostQT64Description adec{Code("adec"), 0, 0, 0, 0};
    const uint64_t decoder = QT().FindNextComponent(0, adec);
    ASSERT_NE(decoder, 0u);
    maker = 9;
    version = 9;
    EXPECT_EQ(Pictures().GetCodecManufacturerAndVersion(decoder, maker, version), -8961);
    EXPECT_EQ(maker, 0u);
    EXPECT_EQ(version, 0);
}

TEST_F(UQTUtils64PicturesEndToEnd, Base64DecodesIntoTheChunkWithinItsBounds)
{
    constexpr uint64_t kSize = 4096;
    CHostSharedChunk chunk(kSize);
    ASSERT_TRUE(chunk.IsMapped());
    uint8_t* bytes = chunk.Bytes();
    // The filler shows which bytes the decoder wrote: an 0xEE that is still there was not touched.
    std::memset(bytes, 0xEE, kSize);
    // Thirteen characters without the closing NUL. Each TWFu gives Man, the line break is skipped
    // and TQ== gives M, so 3 + 3 + 1 = 7 bytes come out.
    const char text[] = "TWFu\nTWFuTQ==";
    std::memcpy(bytes, text, sizeof text - 1);
    // The child gets addresses as marshalled pointers into the shared chunk, so what it decodes
    // shows up directly in bytes.
    auto at = [&](uint64_t offset) { return MarshalRawPointer(bytes + offset); };
    EXPECT_EQ(Pictures().B64Decode(at(0), int(sizeof text - 1), at(100)), 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 100), 7), "ManManM");
    // A NUL follows the seven bytes but is not counted in the result. The byte after it must still
    // be filler.
    EXPECT_EQ(bytes[107], 0);
    EXPECT_EQ(bytes[108], 0xEE);
    // Null text or destination: 0, nothing written.
    EXPECT_EQ(Pictures().B64Decode(at(0), 8, MarshalRawPointer(nullptr)), 0);
    EXPECT_EQ(Pictures().B64Decode(MarshalRawPointer(nullptr), 8, at(200)), 0);
    EXPECT_EQ(bytes[200], 0xEE);
    // The bytes and their NUL end exactly at the chunk's end; one further is refused, and so is text past it.
    EXPECT_EQ(Pictures().B64Decode(at(0), int(sizeof text - 1), at(kSize - 8)), 7);
    EXPECT_EQ(bytes[kSize - 1], 0);
    EXPECT_EQ(Outcome([&] { Pictures().B64Decode(at(0), int(sizeof text - 1), at(kSize - 7)); }), kRefused);
    // The text would run from 4092 to 4100, four bytes past the end.
    EXPECT_EQ(Outcome([&] { Pictures().B64Decode(at(kSize - 4), 8, at(100)); }), kRefused);
}

TEST_F(UQTUtils64PicturesEndToEnd, DataSourcesReachTheClientThroughTheOverride)
{
    CHostDataSource video, audio;
    // Two different scales, so that the scale that comes back tells which of the two sources was
    // asked.
    video.timeScale = 25;
    audio.timeScale = 48000;
    std::vector<std::string> order;
    video.onTimeScale = [&] { order.push_back("video"); };
    audio.onTimeScale = [&] { order.push_back("audio"); };
    const uint64_t v = QT().NewDataSourceProxy(video.Spec());
    const uint64_t a = QT().NewDataSourceProxy(audio.Spec());
    const uint64_t movie = QT().NewMovie(0);
    ASSERT_NE(movie, 0u);
    // Setting the properties asks each source for its time scale once, video first. The handlers
    // give the order and the log gives the number of calls.
    EXPECT_EQ(Pictures().SetMovieDataSourceProperties(movie, v, a), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"video", "audio"}));
    EXPECT_EQ(CHostCallbackLog::Take(), (std::vector<std::string>{"GetTimeScale", "GetTimeScale"}));

    // What one call through the override brings back. The record stays zero unless one was sent
    // and came back at its full size; kept is the text of an exception held on the client's side.
    struct Through {
        int status = 0, scale = 0, dataStatus = 0;
        std::string kept;
        Bytes value;
        MovieExportGetDataParams record{};
    };
    // Asks for one property and, if a record is given, for data too. The value buffer goes out
    // filled with 0xAA and comes back in r[1], so bytes the client did not supply can be told from
    // those it did.
    auto call = [&](const char* track, uint32_t property, size_t valueBytes, const MovieExportGetDataParams* record) {
        Through t;
        const Bytes value(valueBytes, 0xAA);
        const std::vector<MxElement> r =
            QT().Raw(kThroughOverride,
                     {MxMakeTyped(18, movie), MxMakeTyped(7, Code(track)), MxMakeTyped(8, int32_t(3)),
                      MxMakeTyped(7, property), Raw(value), record ? Raw(record, sizeof *record) : Raw(nullptr, 0),
                      MxMakeTyped(8, 0), MxMakeTyped(8, 0), MxMakeString("")});
        EXPECT_EQ(r.size(), 6u);
        // A lambda that returns a value cannot use ASSERT, so a short reply is reported above and
        // left here before r is indexed.
        if (r.size() != 6)
            return t;
        t.status = ValueOf<int32_t>(r[0], 8);
        t.value = BytesOf(r[1]);
        if (r[2].Length() == sizeof t.record)
            std::memcpy(&t.record, r[2].Payload(), sizeof t.record);
        t.scale = ValueOf<int32_t>(r[3], 8);
        t.dataStatus = ValueOf<int32_t>(r[4], 8);
        t.kept = MxStringOf(r[5].Bytes());
        return t;
    };

    // Properties: the client fills an empty handle; at most the property's size comes back, its status widened.
    struct Case {
        // copied is how many leading bytes of the answer must arrive. For wdth the client gives
        // six bytes and four come back; for dura it gives twenty and sixteen come back.
        const char* track;
        const char* property;
        std::string answer;
        size_t copied;
    } kCases[] = {
        {"vide", "wdth", "\x01\x02\x03\x04\x05\x06", 4},
        {"soun", "dura", std::string(20, '\x11'), 16},
        {"soun", "ucfg", "", 0},
        {"vide", "zzzz", "\x01\x02\x03\x04", 0},   // a size nobody knows: nothing
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.track) + " " + c.property);
        // Neither starting value can pass the checks below, so they also show that the callback
        // ran.
        uint64_t seen = 1;
        int seenSize = -1;
        (std::string(c.track) == "vide" ? video : audio).onProperty = [&](int, uint32_t, uint64_t h) {
            seen = h;
            // The callback calls back into the child while the child still waits for its answer.
            // The handle has to be empty at this point, and the callback sizes it by setting its
            // data.
            seenSize = QT().GetHandleSize(h);
            EXPECT_EQ(QT().SetHandleData(h, Raw(c.answer)), 0);
            return CHostQT64Status(-3);
        };
        const Through t = call(c.track, Code(c.property), 24, nullptr);
        EXPECT_EQ(t.status, -3);
        EXPECT_EQ(t.scale, std::string(c.track) == "vide" ? 25 : 48000);
        EXPECT_NE(seen, 0u);
        EXPECT_EQ(seenSize, 0);
        // For wdth this is 01 02 03 04 followed by twenty bytes of 0xAA; for ucfg and zzzz all 24
        // stay 0xAA.
        Bytes expected(24, 0xAA);
        std::memcpy(expected.data(), c.answer.data(), c.copied);
        EXPECT_EQ(t.value, expected);
        EXPECT_EQ(t.kept, "");
        (void)CHostCallbackLog::Take();
    }

    // Data: the record's words reach the client and its answer comes back into the native record.
    audio.onProperty = [](int, uint32_t, uint64_t) { return CHostQT64Status(0); };
    std::vector<uint32_t> words;
    // words is the record as fourteen 32-bit fields. It is copied before the answer is written, so
    // the check below sees what was sent and not what was returned.
    audio.onData = [&](CHostGetDataRecord& r) {
        words.assign(r.words, r.words + 14);
        r.words[4] = 4800;   // actual time
        r.words[6] = 0;      // no data
        r.words[11] = 2;     // actual samples
        r.words[12] = 1;
        return CHostQT64Status(-5);
    };
    MovieExportGetDataParams params{};
    params.trackID = 3;
    params.sourceTimeScale = 48000;
    params.requestedTime = 4800;
    params.descType = Code("soun");
    params.requestedSampleCount = 2;
    const Through d = call("soun", Code("dura"), 16, &params);
    // The data callback's status has its own output, apart from the property status in d.status.
    EXPECT_EQ(d.dataStatus, -5);
    // Fourteen words of four bytes make the leading 56, which arrives although params leaves its
    // size field at zero. The four fields the client fills in are still 0 here.
    EXPECT_EQ(words, (std::vector<uint32_t>{56, 3, 48000, 4800, 0, 0, 0, 0, Code("soun"), 0, 2, 0, 0, 0}));
    EXPECT_EQ(d.record.actualTime, 4800);
    EXPECT_EQ(d.record.actualSampleCount, 2);
    EXPECT_EQ(d.record.durationPerSample, 1);
    // A field the client left alone keeps the value it was sent with.
    EXPECT_EQ(d.record.requestedTime, 4800);

    // A client's exception ends the callback with -128; the scope keeps it and nothing else is asked.
    video.onProperty = [](int, uint32_t, uint64_t) -> CHostQT64Status { ThrowLException(-43); };
    const Through failed = call("vide", Code("wdth"), 4, nullptr);
    EXPECT_EQ(failed.status, -128);
    // rfind from position 0 is a prefix test: the kept text has to start with the error number,
    // whatever follows it.
    EXPECT_EQ(failed.kept.rfind("-43", 0), 0u) << failed.kept;
    EXPECT_EQ(failed.value, Bytes(4, 0xAA));

    // A null proxy gives an all-zero record: the override takes no procedure from it (the captured exporter
    // answers for a track it does not have) and no client is called.
    (void)CHostCallbackLog::Take();
    // Only the sound source is left to be asked for its time scale, hence a single line in the
    // log.
    EXPECT_EQ(Pictures().SetMovieDataSourceProperties(movie, 0, a), 0);
    EXPECT_EQ(CHostCallbackLog::Take(), std::vector<std::string>{"GetTimeScale"});
    const Through none = call("vide", Code("wdth"), 4, nullptr);
    EXPECT_NE(none.status, 0);
    EXPECT_EQ(none.value, Bytes(4, 0xAA));
    EXPECT_TRUE(CHostCallbackLog::Take().empty());
    EXPECT_EQ(Pictures().SetMovieDataSourceProperties(0, v, a), -50);

    // The movie goes first because its properties name the two proxies; their destructors are
    // called after that.
    QT().DisposeMovie(movie);
    (void)QT().Raw(kSourceDtor, {MxMakeTyped(13, v)});
    (void)QT().Raw(kSourceDtor, {MxMakeTyped(13, a)});
}

TEST_F(UQTUtils64PicturesOracle, AudioAndPictureMoviesExportedIntoANewFile)
{
    const uint64_t audio = OpenAudio();
    ASSERT_NE(audio, 0u);
    const Bytes pngBytes = ReadFile(png);
    ASSERT_GT(pngBytes.size(), 100u);

    const uint64_t joined = Pictures().BuildMovieFromAudioMovieAndImageData(audio, Raw(pngBytes), Code("PNG\0"));
    ASSERT_NE(joined, 0u);
    // Both durations are turned into milliseconds, since the two movies need not share a time
    // scale.
    EXPECT_EQ(QT().GetMovieDuration(joined) * 1000 / QT().GetMovieTimeScale(joined),
              QT().GetMovieDuration(audio) * 1000 / QT().GetMovieTimeScale(audio));
    const std::string out = FixtureFolder() + "/uqtutils64-pictures-joined.mov";
    ASSERT_NO_FATAL_FAILURE(Export(joined, out));
    std::vector<std::string> names = CodecNames(out);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"aac", "png"}));
    // Exactly one video packet, byte for byte the PNG file: the picture lasts for the whole sound
    // as one sample and is not encoded again.
    EXPECT_EQ(VideoPacketMD5s(out), std::vector<std::string>{MD5Of(png)});
    QT().DisposeMovie(joined);
    // The same PNG cut to its first 99 bytes gives no movie. The size check above makes sure that
    // this really is a cut.
    EXPECT_EQ(Pictures().BuildMovieFromAudioMovieAndImageData(audio, Raw(pngBytes.data(), 99), Code("PNG\0")), 0u);

    // The sound movie is used a second time after the first result was disposed of, so it must not
    // have been used up. It is disposed of last.
    const uint64_t fromFile = Pictures().BuildMovieFromAudioMovieAndGraphicsFile(audio, TFSSpec(jpeg.c_str()));
    ASSERT_NE(fromFile, 0u);
    const std::string outJpeg = FixtureFolder() + "/uqtutils64-pictures-jpeg.mov";
    ASSERT_NO_FATAL_FAILURE(Export(fromFile, outJpeg));
    names = CodecNames(outJpeg);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"aac", "mjpeg"}));
    EXPECT_EQ(VideoPacketMD5s(outJpeg), std::vector<std::string>{MD5Of(jpeg)});
    QT().DisposeMovie(fromFile);
    QT().DisposeMovie(audio);
}

TEST_F(UQTUtils64PicturesOracle, SilentPictureMoviesOfTheAskedSize)
{
    const Bytes pngBytes = ReadFile(png);
    // Describes the PNG as one compressed frame: 72 dpi in 16.16 fixed point, 24 bits deep and,
    // with clutID -1, no colour table. dataSize has to be the real length of the file's bytes.
    ImageDescription d{};
    d.idSize = sizeof d;
    d.cType = Code("png ");
    d.dataRefIndex = 1;
    d.width = 64;
    d.height = 48;
    d.hRes = d.vRes = 72 << 16;
    d.dataSize = SInt32(pngBytes.size());
    d.frameCount = 1;
    d.depth = 24;
    d.clutID = -1;
    const uint64_t desc = QT().NewHandleFromData(Raw(&d, sizeof d));
    ASSERT_NE(desc, 0u);
    const uint64_t movie =
        Pictures().MakeSilentMovieWithImageData(Raw(pngBytes), desc, 64, 48, 25, 2, 0, 0, 600, false, false);
    ASSERT_NE(movie, 0u);
    const std::string out = FixtureFolder() + "/uqtutils64-pictures-silent.mov";
    ASSERT_NO_FATAL_FAILURE(Export(movie, out));
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(out, {}, &probe));
    // One stream in all: the movie has the picture track and no sound track.
    ASSERT_EQ(probe["streams"].items.size(), 1u);
    EXPECT_EQ(probe["streams"].items[0]["codec_name"].text, "png");
    EXPECT_EQ(probe["streams"].items[0]["r_frame_rate"].text, "25/1");
    // 25 frames a second for 2 seconds make 50 packets, each of them the unchanged PNG.
    EXPECT_EQ(VideoPacketMD5s(out), std::vector<std::string>(50, MD5Of(png)));
    QT().DisposeMovie(movie);

    // The ignored flag is still required.
    const std::vector<MxElement> args = {
        Raw(pngBytes),         MxMakeTyped(18, desc),     MxMakeTyped(8, 64), MxMakeTyped(8, 48),
        MxMakeTyped(12, 25.0), MxMakeTyped(12, 2.0),      MxMakeTyped(8, 0),  MxMakeTyped(6, short(0)),
        MxMakeTyped(8, 600),   MxMakeTyped(2, uint8_t(0))};
    // Ten elements where the signature has eleven parameters. The same list with one more bool is
    // served below.
    EXPECT_EQ(Outcome([&] { QT().Raw(kWithImageData, args); }), kRefused);
    std::vector<MxElement> whole = args;
    whole.push_back(MxMakeTyped(2, uint8_t(0)));
    const std::vector<MxElement> served = QT().Raw(kWithImageData, whole);
    ASSERT_EQ(served.size(), 1u);
    const uint64_t again = ValueOf<uint64_t>(served[0], 18);
    EXPECT_NE(again, 0u);
    QT().DisposeMovie(again);
    // Both movies were made from this description, so it is kept until here.
    QT().DisposeHandle(desc);

    // A recorded picture in a client handle: a movie of the asked duration and box.
    ASSERT_EQ(EnterMovies(), noErr);
    GraphicsImportComponent gi = nullptr;
    Handle ref = NewHandleClear(0);
    const std::string url = "file://" + png;
    // The URL goes into the handle without a closing NUL; the handle's size gives its length.
    ASSERT_EQ(PtrAndHand(url.data(), ref, Size(url.size())), noErr);
    ASSERT_EQ(GetGraphicsImporterForDataRef(ref, FourCC("url "), &gi), noErr);
    // Rect is top, left, bottom, right, so this is 64 wide and 48 high.
    const Rect frame{0, 0, 48, 64};
    GWorldPtr world = nullptr;
    ASSERT_EQ(NewGWorld(&world, 32, &frame, nullptr, nullptr, 0), noErr);
    ImageDescriptionHandle pngDesc = nullptr;
    ASSERT_EQ(GraphicsImportGetImageDescription(gi, &pngDesc), noErr);
    CloseComponent(gi);
    (**pngDesc).dataSize = SInt32(pngBytes.size());
    // Drawing between OpenPicture and ClosePicture is recorded. The decompression in between is
    // checked with EXPECT, so that a failure still reaches ClosePicture and the clean-up.
    PicHandle pic = OpenPicture(&frame);
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(DecompressImage(reinterpret_cast<Ptr>(const_cast<uint8_t*>(pngBytes.data())), pngDesc,
                              GetGWorldPixMap(world), nullptr, nullptr, 0, nullptr),
              noErr);
    ClosePicture();
    DisposeHandle(Handle(pngDesc));
    DisposeGWorld(world);
    DisposeHandle(ref);
    // The bytes are copied out before KillPicture frees them. They then go to the child in a
    // handle of its own, since a local handle means nothing there.
    const Bytes picture(reinterpret_cast<uint8_t*>(*pic),
                        reinterpret_cast<uint8_t*>(*pic) + GetHandleSize(Handle(pic)));
    KillPicture(pic);
    ASSERT_GT(picture.size(), 54u) << "the picture holds the drawn image";
    const uint64_t picHandle = QT().NewHandleFromData(Raw(picture));
    const uint64_t pictured = Pictures().MakeSilentMovieWithPicHandle(picHandle, 64, 48, 10, 3, 0, 0, 600, true, false);
    ASSERT_NE(pictured, 0u);
    // Scaled to 600 units a second, so that the check holds for whatever time scale the movie has:
    // 3 seconds are 1800.
    EXPECT_EQ(QT().GetMovieDuration(pictured) * 600 / QT().GetMovieTimeScale(pictured), 1800);
    CHostQT64Box box;
    QT().GetMovieBox(pictured, box);
    EXPECT_EQ(box.right - box.left, 64);
    EXPECT_EQ(box.bottom - box.top, 48);
    QT().DisposeMovie(pictured);
    // A handle the child does not know gives no movie.
    QT().DisposeHandle(picHandle);
    EXPECT_EQ(Pictures().MakeSilentMovieWithPicHandle(picHandle, 64, 48, 10, 3, 0, 0, 600, true, false), 0u);
}

TEST_F(UQTUtils64PicturesOracle, AnExportThroughTheOverridePullsTheClientsSound)
{
    // Two seconds of stereo 16-bit big-endian sound at 48 kHz in the client's chunk.
    constexpr int kRate = 48000, kSeconds = 2, kTotal = kRate * kSeconds;
    // Four bytes a frame, two channels of two bytes: 96000 frames take 384000 bytes.
    CHostSharedChunk chunk(uint64_t(kTotal) * 4);
    ASSERT_TRUE(chunk.IsMapped());
    for (uint64_t i = 0; i < chunk.Size(); ++i)
        chunk.Bytes()[i] = uint8_t((i * 131) >> 3);
    CHostDataSource video, audio;
    audio.timeScale = kRate;
    // The sound source answers every property with an error status, so the export has to work from
    // the data records alone.
    audio.onProperty = [](int, uint32_t, uint64_t) { return CHostQT64Status(-2); };
    audio.onData = [&](CHostGetDataRecord& r) {
        // The source's time scale is its sample rate, so the requested time is also the index of
        // the first frame wanted.
        const int32_t at = int32_t(r.words[3]);
        const int32_t wanted = int32_t(r.words[10]) > 0 ? int32_t(r.words[10]) : 4800;
        // Never more than what is left, and nothing outside the sound. With 4800 wanted at frame
        // 93600, 2400 remain, so 2400 frames and 9600 bytes are reported; at 96000 the answer is 0
        // frames, which ends the sound.
        const int32_t n = at >= 0 && at < kTotal ? std::min(wanted, kTotal - at) : 0;
        r.words[4] = uint32_t(at);
        r.words[6] = uint32_t(n) * 4;
        r.words[8] = Code("twos");
        r.words[11] = uint32_t(n);
        r.words[12] = 1;
        // Points into the shared chunk, so the samples themselves are not sent over the link. With
        // no frames left it falls back to the start of the chunk and does not point past the end.
        r.pointer = MarshalRawPointer(chunk.Bytes() + uint64_t(n > 0 ? at : 0) * 4);
        return CHostQT64Status(0);
    };
    const uint64_t v = QT().NewDataSourceProxy(video.Spec());
    const uint64_t a = QT().NewDataSourceProxy(audio.Spec());
    const uint64_t movie = QT().NewMovie(0);
    ASSERT_EQ(Pictures().SetMovieDataSourceProperties(movie, v, a), 0);
    (void)CHostCallbackLog::Take();

    const std::string out = FixtureFolder() + "/uqtutils64-pictures-through-override.mov";
    const uint64_t ref = TargetRef(out);
    const std::vector<MxElement> r =
        QT().Raw("KinoportTest::ExportSoundThroughOverride$st/int/QT64Movie/int/QT64Handle/QT64OSType/std::string &",
                 {MxMakeTyped(18, movie), MxMakeTyped(8, int32_t(kSeconds)), MxMakeTyped(18, ref),
                  MxMakeTyped(7, Code("url ")), MxMakeString("")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(ValueOf<int32_t>(r[0], 8), 0);
    EXPECT_EQ(MxStringOf(r[1].Bytes()), "");
    int data = 0, properties = 0;
    // Take empties the log, so both kinds of line are counted in one pass, by their prefix.
    for (const std::string& line : CHostCallbackLog::Take()) {
        data += line.rfind("GetData", 0) == 0;
        properties += line.rfind("GetProperty", 0) == 0;
    }
    // At least one data call for each second of sound, which shows that the exporter pulled it
    // through the callback.
    EXPECT_GE(data, kSeconds);
    EXPECT_GT(properties, 0);
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(out, {}, &probe));
    ASSERT_EQ(probe["streams"].items.size(), 1u);
    EXPECT_EQ(probe["streams"].items[0]["channels"].Int(), 2);
    EXPECT_EQ(probe["streams"].items[0]["sample_rate"].Int(), kRate);
    // The sound in the file is the client's bytes.
    const std::string pcm = RunCapture("ffmpeg -v error -i " + ShellQuote(out) + " -f s16be -");
    // The length is checked first and ends the test on a mismatch, so memcmp cannot read past the
    // shorter buffer.
    ASSERT_EQ(pcm.size(), chunk.Size());
    EXPECT_EQ(std::memcmp(pcm.data(), chunk.Bytes(), pcm.size()), 0);
    QT().DisposeHandle(ref);
    QT().DisposeMovie(movie);
    (void)QT().Raw(kSourceDtor, {MxMakeTyped(13, v)});
    (void)QT().Raw(kSourceDtor, {MxMakeTyped(13, a)});
}
