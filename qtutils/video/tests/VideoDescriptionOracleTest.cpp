// Descriptions against third-party readers: ffmpeg makes the sources, the layer imports or writes the
// movies, and ffprobe, mediainfo and ffmpeg's own decode say what the descriptions mean.

#include "qtutils/support/UQTUtilsVideoConfiguration.h"
#include "qtutils/video/UQTUtilsImageDescription.h"
#include "qtutils/video/UQTUtilsMPEGDescription.h"
#include "qtutils/video/UQTUtilsVideoCodecConfig.h"

#include "parsers/asf/ASFHeader.h"
#include "parsers/asf/WMSampleDescriptions.h"
#include "parsers/vc1/VC1ImageDescription.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QTAtomContainers.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Enters the movie toolbox once for the suite, before a test can open a movie. The programs are
// looked up before each test, so a machine without ffmpeg or ffprobe skips the tests instead of
// failing them; mediainfo is optional and is looked up by the test that uses it.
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
    // Append mode creates a missing file but keeps the contents of an existing one, so this serves
    // for sources and for export targets. The file has to exist before FSPathMakeRef can make a
    // reference to it. The caller disposes of the returned alias.
    if (FILE* f = std::fopen(path.c_str(), "ab"))
        std::fclose(f);
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    AliasHandle alias = nullptr;
    EXPECT_EQ(FSNewAlias(nullptr, &ref, &alias), noErr);
    return reinterpret_cast<Handle>(alias);
}

// The caller owns the movie and disposes of it; the alias is needed for the opening call and goes
// right after it. A failure is recorded without ending the test, so callers check for null.
Movie OpenMovie(const std::string& path)
{
    Handle alias = AliasOf(path);
    Movie m = nullptr;
    EXPECT_EQ(NewMovieFromDataRef(&m, 0, nullptr, alias, FourCC("alis")), noErr) << path;
    DisposeHandle(alias);
    return m;
}

// Copies the contents out, so the bytes stay valid after the handle has been disposed of or
// resized.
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
    // Starts empty because GetMediaSampleDescription resizes the handle to fit the description.
    Handle h = NewHandle(0);
    GetMediaSampleDescription(GetTrackMedia(t), 1, h);
    Bytes b = HandleBytes(h);
    DisposeHandle(h);
    return b;
}

// The leaf data of root › parent › child (parent 0: root › child) in a description's container.
Bytes Leaf(const Bytes& description, OSType parent, OSType child)
{
    // Drops the 16-byte head common to sample descriptions, which leaves a bare atom container for
    // the QT atom calls. The description must therefore be at least 16 bytes long.
    Handle c = NewHandle(Size(description.size() - 16));
    std::memcpy(*c, description.data() + 16, description.size() - 16);
    QTAtom at = kParentAtomIsContainer;
    if (parent)
        at = QTFindChildByIndex(c, kParentAtomIsContainer, QTAtomType(parent), 1, nullptr);
    // A parent that was not found gives 0, which is also the value of kParentAtomIsContainer.
    // Without the test on at, a missing parent would make the search run at the root and could
    // return a leaf from the wrong level.
    const QTAtom leaf = at || !parent ? QTFindChildByIndex(c, at, QTAtomType(child), 1, nullptr) : 0;
    SInt32 size = 0;
    Ptr p = nullptr;
    Bytes out;
    // The pointer leads into the container, so the data is copied before the handle goes. A
    // missing leaf gives an empty result, which then differs from the record it is compared with.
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
    // Whatever is not video is taken as audio, which is enough for a file made with one stream of
    // each. The pointers lead into probe, so it has to stay alive and unchanged while they are
    // used.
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

    // The readers take a handle, so the copied bytes go back into one. The movie is already
    // disposed of by now, which shows that the description stands on its own.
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
    // The timing leaf lies directly at the root of the container, hence the parent of 0; the two
    // general records lie one level down.
    EXPECT_EQ(Bytes(info.timing, info.timing + 24), Leaf(imported, 0, FourCC("time")));
    // And what they say, against ffprobe.
    EXPECT_EQ(HostWord(info.videoGeneral + 56), uint32_t((*video)["width"].Int()));
    EXPECT_EQ(HostWord(info.videoGeneral + 60), uint32_t((*video)["height"].Int()));
    EXPECT_EQ(HostWord(info.audioGeneral + 28), uint32_t((*audio)["sample_rate"].Int()));

    // Passes three records and null for the rest. Comparing the result with the import byte for
    // byte also checks the atom order and that no further atoms are present, which comparing the
    // records alone would not show.
    Handle rebuilt = UQTUtils::CreateMPEGSampleDescription(info.videoGeneral, nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, info.audioGeneral, info.timing, 0);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(HandleBytes(rebuilt), imported);
    DisposeHandle(rebuilt);
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes HandleCopy(ImageDescriptionHandle h) { return HandleBytes(reinterpret_cast<Handle>(h)); }

const ImageDescription* AsDescription(const Bytes& b) { return reinterpret_cast<const ImageDescription*>(b.data()); }

// The video description of an ffmpeg-made file as the file stores it, and as the layer gives it.
Bytes FileVideoDescription(const std::string& path)
{
    for (const TFileSampleDescription& d : FileSampleDescriptions(path))
        if (d.handlerType == FourCC("vide"))
            return d.bytes;
    return {};
}
// Opens the file through the toolbox and copies the description out before the movie is disposed
// of. An empty result means that the movie did not open or has no video track.
Bytes LayerVideoDescription(const std::string& path)
{
    Movie movie = OpenMovie(path);
    if (!movie)
        return {};
    Bytes d = MediaDescription(movie, FourCC("vide"));
    DisposeMovie(movie);
    return d;
}

// Every packet's hash of `-f framemd5` output.
std::vector<std::string> Hashes(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    // Keeps what follows the last comma, which is the hash. The timestamps and sizes before it are
    // dropped, so a movie and a raw stream with different time bases can still be compared frame
    // by frame.
    for (const std::string& line : lines)
        out.push_back(line.substr(line.rfind(',') + 1));
    return out;
}

// A movie of frames lying back to back in a file, one description for all, exported by the 'MooV'
// exporter into a movie file.
void ExportFrames(const std::string& framesPath, ImageDescriptionHandle description, int frames, uint32_t frameBytes,
                  const std::string& moviePath)
{
    // Removes an earlier export, so the exporter starts from the empty file that AliasOf creates
    // further down and nothing of a previous run can be read back.
    std::remove(moviePath.c_str());
    Handle source = AliasOf(framesPath);
    Movie movie = NewMovie(0);
    Track track = NewMovieTrack(movie, Fixed(64) << 16, Fixed(48) << 16, 0);
    // The media refers to the frames file through its alias, and no sample data is copied at this
    // point. At 600 units a second, the duration of 24 given to each sample below makes 600 / 24 =
    // 25 frames a second, the rate the sources are made with.
    Media media = NewTrackMedia(track, FourCC("vide"), 600, source, FourCC("alis"));
    DisposeHandle(source);
    // One sample reference per frame, at byte offset k * frameBytes. This relies on frames of
    // equal size without gaps; with 6144 bytes a frame, the third begins at 12288.
    for (int k = 0; k < frames; ++k)
        ASSERT_EQ(AddMediaSampleReference(media, SInt32(uint32_t(k) * frameBytes), frameBytes, 24,
                                          reinterpret_cast<SampleDescriptionHandle>(description), 1, 0, nullptr),
                  noErr);
    // Places the whole media at the start of the track at normal speed, 0x10000 being 1.0 in 16.16
    // fixed point. Until this step the track has no duration, so the export range taken from
    // GetMovieDuration would be empty.
    ASSERT_EQ(InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000), noErr);
    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    ASSERT_NE(exporter, nullptr);
    Handle target = AliasOf(moviePath);
    EXPECT_EQ(MovieExportToDataRef(exporter, target, FourCC("alis"), movie, nullptr, 0, GetMovieDuration(movie)),
              noErr);
    DisposeHandle(target);
    CloseComponent(exporter);
    DisposeMovie(movie);
}

// Returns a pointer into the parsed value, or null without a video stream. The caller must keep
// the value alive, so a temporary is no use here.
const TJsonValue* VideoStream(const TJsonValue& probe)
{
    for (const TJsonValue& s : probe["streams"].items)
        if (s["codec_type"].text == "video")
            return &s;
    return nullptr;
}

// The same search in mediainfo's layout, where the tracks lie under media and carry their kind in
// @type. The pointer again belongs to the value passed in.
const TJsonValue* MediaInfoVideoTrack(const TJsonValue& info)
{
    for (const TJsonValue& t : info["media"]["track"].items)
        if (t["@type"].text == "Video")
            return &t;
    return nullptr;
}

// Built descriptions flattened over ffmpeg's raw frames: what ffprobe and mediainfo make of them, and
// the frames unchanged. The aspect ratio is vertical over horizontal spacing, so the readers' sample
// aspect ratio (horizontal:vertical) is its inverse.
TEST_F(VideoDescriptionOracleTest, BuiltDescriptionsReadByThirdPartyReaders)
{
    // Row bytes are 64 pixels times 4 for 'raw ' and times 2 for '2vuy'. An aspect of 0.9 inverts
    // to 10:9, which mediainfo prints as 1.111, and 1.1 inverts to 10:11 or 0.909. Two fields with
    // ordering 1 must read as top field first, and with ordering 6 as bottom field first.
    const struct Case {
        const char* name;
        OSType type;
        int rowBytes;
        double aspect;
        uint8_t fields, ordering;
        const char *pixelFormat, *sar, *fieldOrder, *mediaInfoAspect, *scanOrder;
    } kCases[] = {
        {"raw", FourCC("raw "), 256, 0.9, 2, 1, "argb", "10:9", "tt", "1.111", "TFF"},
        {"2vuy", FourCC("2vuy"), 128, 1.1, 2, 6, "uyvy422", "10:11", "bb", "0.909", "BFF"},
    };
    const bool haveMediaInfo = HaveProgram("mediainfo");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const int frames = 5;
        const uint32_t frameBytes = uint32_t(c.rowBytes * 48);
        const std::string frames_ = Path(std::string(c.name) + ".frames"), movie = Path(std::string(c.name) + ".mov");
        const std::string rawInput = std::string("-f rawvideo -pix_fmt ") + c.pixelFormat + " -s 64x48 -r 25";
        ASSERT_TRUE(MakeFixture(frames_, std::string("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 5 -pix_fmt ") +
                                             c.pixelFormat + " -f rawvideo"));
        // Confirms that ffmpeg wrote the rows without padding. The sample offsets in ExportFrames
        // count on it: 5 * 12288 bytes for argb and 5 * 6144 for uyvy422.
        ASSERT_EQ(ReadFile(frames_).size(), size_t(frames) * frameBytes);
        ImageDescriptionHandle d =
            UQTUtils::CreateImageDescription(c.type, 64, 48, c.rowBytes, c.aspect, c.fields, c.ordering);
        ExportFrames(frames_, d, frames, frameBytes, movie);
        // ExportFrames leaves the description with its caller, so it is released here once the
        // movie has been written.
        DisposeHandle(reinterpret_cast<Handle>(d));

        TJsonValue probe;
        ASSERT_TRUE(FFprobe(movie, {}, &probe));
        const TJsonValue* v = VideoStream(probe);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ((*v)["codec_name"].text, "rawvideo");
        EXPECT_EQ((*v)["pix_fmt"].text, c.pixelFormat);
        EXPECT_EQ((*v)["width"].Int(), 64);
        EXPECT_EQ((*v)["height"].Int(), 48);
        EXPECT_EQ((*v)["sample_aspect_ratio"].text, c.sar);
        EXPECT_EQ((*v)["field_order"].text, c.fieldOrder);

        if (haveMediaInfo) {
            TJsonValue info;
            ASSERT_TRUE(MediaInfo(movie, &info));
            const TJsonValue* t = MediaInfoVideoTrack(info);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ((*t)["Width"].Int(), 64);
            EXPECT_EQ((*t)["Height"].Int(), 48);
            EXPECT_EQ((*t)["PixelAspectRatio"].text, c.mediaInfoAspect);
            EXPECT_EQ((*t)["ScanOrder"].text, c.scanOrder);
        }

        const std::vector<std::string> written = Hashes(FrameMD5(movie));
        // Hashes the raw frames by stream copy, without decoding or converting them. Header lines
        // starting with # are dropped, as they are not frames and would yield false entries in
        // Hashes.
        const std::vector<std::string> source = Hashes([&] {
            std::vector<std::string> lines;
            std::istringstream in(RunCapture("ffmpeg -v error " + rawInput + " -i " + ShellQuote(frames_) +
                                             " -map 0 -c copy -f framemd5 - 2>/dev/null"));
            for (std::string line; std::getline(in, line);)
                if (!line.empty() && line[0] != '#')
                    lines.push_back(line);
            return lines;
        }());
        // Checks the count first, because two empty lists would compare equal if ffmpeg had
        // produced nothing.
        ASSERT_EQ(source.size(), size_t(frames));
        EXPECT_EQ(written, source);
    }
}

// A '2vuy' picture of each colour, filled with its 4:2:2 pixel pair, decodes to that colour (ffmpeg's
// converter asked for accurate rounding: its fast path alone is 2 off).
TEST_F(VideoDescriptionOracleTest, YUV422PicturesDecodeToTheirColours)
{
    const unsigned kColours[] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0x808080,
                                 0x0000C0, 0x123456, 0xC08040, 0x40C0A0, 0xFFFF00, 0x7F007F};
    const size_t n = std::size(kColours);
    const uint32_t frameBytes = 64 * 2 * 48;
    Bytes frames;
    for (unsigned rgb : kColours) {
        // The pair holds two pixels in four bytes and is stored from the highest byte down,
        // independent of the host's byte order. A frame of 64 * 2 * 48 = 6144 bytes takes 1536
        // such pairs.
        const unsigned pair = UQTUtils::RGBToYUV422(rgb);
        for (uint32_t i = 0; i < frameBytes / 4; ++i)
            for (int s = 24; s >= 0; s -= 8)
                frames.push_back(uint8_t(pair >> s));
    }
    const std::string framesPath = Path("colours.frames"), movie = Path("colours.mov");
    WriteFile(framesPath, frames);
    ImageDescriptionHandle d = UQTUtils::CreateImageDescription(FourCC("2vuy"), 64, 48, 128, 0, 0, 0);
    ExportFrames(framesPath, d, int(n), frameBytes, movie);
    DisposeHandle(reinterpret_cast<Handle>(d));

    const std::string rgb =
        RunCapture("ffmpeg -v error -i " + ShellQuote(movie) +
                   " -vf scale=flags=accurate_rnd+full_chroma_int -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    // Twelve pictures of 64 by 48 with three bytes a pixel make 110592 bytes. The size has to be
    // right before the loops below index into the output.
    ASSERT_EQ(rgb.size(), n * 64 * 48 * 3);
    for (size_t k = 0; k < n; ++k) {
        SCOPED_TRACE(kColours[k]);
        const int want[3] = {int(kColours[k] >> 16), int((kColours[k] >> 8) & 0xFF), int(kColours[k] & 0xFF)};
        int worst = 0;
        // Keeps the largest difference over the pixels and channels of one picture, so a single
        // wrong pixel is enough to fail it. The cast to uint8_t matters because a plain char may
        // be signed and would turn 255 into -1.
        for (size_t p = 0; p < 64 * 48; ++p)
            for (int ch = 0; ch < 3; ++ch)
                worst = std::max(worst, std::abs(int(uint8_t(rgb[(k * 64 * 48 + p) * 3 + size_t(ch)])) - want[ch]));
        EXPECT_LE(worst, 3);
    }
}

// The readers on descriptions of ffmpeg's own files, from the files' bytes and from the layer.
TEST_F(VideoDescriptionOracleTest, ReadersOnFFmpegFiles)
{
    const std::string source = "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 3 ";
    const std::string colour = Path("bt709.mov"), sar = Path("sar.mov"), fields = Path("bb.mov");
    ASSERT_TRUE(MakeFixture(colour, source + "-c:v libx264 -color_primaries bt709 -color_trc bt709 -colorspace bt709"));
    ASSERT_TRUE(MakeFixture(sar, source + "-vf setsar=10/11 -c:v rawvideo -pix_fmt uyvy422"));
    ASSERT_TRUE(MakeFixture(fields, source + "-c:v rawvideo -pix_fmt uyvy422 -field_order bb"));
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(colour, {}, &probe));
    ASSERT_NE(VideoStream(probe), nullptr);
    EXPECT_EQ((*VideoStream(probe))["color_primaries"].text, "bt709");

    // Runs the same checks on the stored bytes and on the toolbox's description, since the readers
    // have to cope with both byte orders.
    for (const bool fromLayer : {false, true}) {
        SCOPED_TRACE(fromLayer ? "layer" : "file");
        auto description = [&](const std::string& path) {
            return fromLayer ? LayerVideoDescription(path) : FileVideoDescription(path);
        };
        const Bytes c = description(colour), s = description(sar), f = description(fields);
        // A size above the 86-byte head means that extensions are present. Without them the
        // readers would have nothing to find, and the checks below would not test what they are
        // meant to.
        ASSERT_GT(c.size(), 86u);
        ASSERT_GT(s.size(), 86u);
        ASSERT_GT(f.size(), 86u);
        // The file's bytes are big-endian, the layer's in host order.
        EXPECT_EQ(c[0] == 0, !fromLayer);

        QT64NCLCColorInfoImageDescriptionExtension info;
        ASSERT_TRUE(UQTUtils::GetNativeColorInfoFromImageDescriptionExtension(AsDescription(c), info));
        EXPECT_EQ(info.colorParamType, FourCC("nclc"));
        EXPECT_EQ(info.primaries, 1);
        EXPECT_EQ(info.transferFunction, 1);
        EXPECT_EQ(info.matrix, 1);
        // The file was made with a sample aspect ratio of 10/11, horizontal to vertical, so the
        // reader's vertical over horizontal value is 11/10 = 1.1.
        EXPECT_DOUBLE_EQ(UQTUtils::GetPixelAspectRatioFromImageDescriptionExtension(AsDescription(s)), 1.1);
        QT64FieldInfoImageDescriptionExtension2 field;
        ASSERT_TRUE(UQTUtils::GetFieldInfoFromImageDescriptionExtension(AsDescription(f), field));
        EXPECT_EQ(field.fields, 2);
        EXPECT_EQ(field.detail, 6);
        // ffmpeg tags the other files progressive and square.
        UQTUtils::GetFieldInfoFromImageDescriptionExtension(AsDescription(s), field);
        // The structure still held 2 and 6 from the call before, so reading 1 and 0 shows that
        // this call replaced both.
        EXPECT_EQ(field.fields, 1);
        EXPECT_EQ(field.detail, 0);
        EXPECT_DOUBLE_EQ(UQTUtils::GetPixelAspectRatioFromImageDescriptionExtension(AsDescription(f)), 1.0);
    }
}

// The buffer is followed by guard bytes that nothing may write.
struct GuardedBuffer {
    // The capacity used for the size is the parameter, not the member of the same name, which is
    // initialised later because it is declared after bytes.
    explicit GuardedBuffer(int capacity) : bytes(size_t(capacity) + 32, 0xA5), capacity(capacity) {}
    uint8_t* Data() { return bytes.data(); }
    bool GuardsIntact() const
    {
        return std::all_of(bytes.begin() + capacity, bytes.end(), [](uint8_t b) { return b == 0xA5; });
    }
    Bytes First(int n) const { return Bytes(bytes.begin(), bytes.begin() + n); }
    Bytes bytes;
    int capacity;
};

// MPEG-4 Visual, MPEG-1 and MPEG-2 in ffmpeg's files: the descriptions' bytes from the files, since the
// layer refuses 'mp4v' that holds MPEG-1 or MPEG-2.
TEST_F(VideoDescriptionOracleTest, MPEG4ConfigurationsOfFFmpegFiles)
{
    const std::string source = "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 3 ";
    // Only the MPEG-4 row expects a configuration. The MPEG-1 and MPEG-2 rows still need their
    // object type reported, so a caller can tell them from a description without a readable esds.
    const struct {
        const char* name;
        const char* args;
        int objectType;
        bool configuration;
    } kCases[] = {
        {"mpeg4.mov", "-c:v mpeg4", 0x20, true},
        {"mpeg2.mp4", "-c:v mpeg2video", 0x61, false},
        {"mpeg1.mp4", "-c:v mpeg1video", 0x6A, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(c.name);
        ASSERT_TRUE(MakeFixture(path, source + c.args));
        const Bytes d = FileVideoDescription(path);
        ASSERT_GT(d.size(), 86u);
        EXPECT_EQ(UQTUtils::GetMPEG4VideoObjectType(AsDescription(d)), c.objectType);
        const Bytes extradata = FFprobeExtradata(path);
        // Tries a nearly tight buffer and a roomy one, so the padding is checked for a short and
        // for a longer tail.
        for (const int capacity : {int(extradata.size()) + 4, 256}) {
            GuardedBuffer out(capacity);
            const int length = UQTUtils::GetMPEG4VideoConfiguration(AsDescription(d), out.Data(), capacity);
            // Checked ahead of the branch, so that refused streams are held to the capacity as
            // well.
            EXPECT_TRUE(out.GuardsIntact());
            if (!c.configuration) {
                EXPECT_EQ(length, 0);
                continue;
            }
            ASSERT_EQ(length, int(extradata.size()));
            EXPECT_EQ(out.First(length), extradata);
            // Compares the full capacity: the configuration as ffprobe reports it, followed by
            // 0xFF up to the end.
            EXPECT_EQ(out.First(capacity), [&] {
                Bytes b = extradata;
                b.resize(size_t(capacity), 0xFF);
                return b;
            }());
        }
    }
}

// WMV2 in ASF through the ASF header and the Windows Media description builder, and a VC-1 description.
TEST_F(VideoDescriptionOracleTest, WindowsMediaConfigurations)
{
    const std::string path = Path("wmv2.asf");
    ASSERT_TRUE(MakeFixture(path, "-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 3 -c:v wmv2 -f asf"));
    const Bytes file = ReadFile(path);
    ASFHeader header(file.data(), uint32_t(file.size()));
    // Parse has to run before the header can be judged valid or searched for its video stream.
    header.Parse();
    ASSERT_TRUE(header.IsValid());
    const uint8_t* bitmapInfo = nullptr;
    ASSERT_NE(header.FindVideoStream(0, nullptr, nullptr, &bitmapInfo), nullptr);
    ImageDescriptionHandle h = MakeImageDescriptionFromBitmapInfo(bitmapInfo, 0, 0, 0, nullptr);
    ASSERT_NE(h, nullptr);
    const Bytes d = HandleCopy(h);
    DisposeHandle(reinterpret_cast<Handle>(h));
    const Bytes extradata = FFprobeExtradata(path);
    // The lengths below rest on these four bytes: 4 without the prefix and 8 + 4 = 12 with it.
    ASSERT_EQ(extradata.size(), 4u);

    const int capacity = 16;
    GuardedBuffer plain(capacity), prefixed(capacity);
    ASFStreamMuxInfo mux{7, 7};
    EXPECT_EQ(UQTUtils::GetWMVVideoConfiguration(AsDescription(d), plain.Data(), capacity, false, mux), 4);
    EXPECT_EQ(plain.First(4), extradata);
    EXPECT_EQ(mux.value1, 0);
    EXPECT_EQ(mux.value2, 0);
    EXPECT_EQ(UQTUtils::GetWMVVideoConfiguration(AsDescription(d), prefixed.Data(), capacity, true, mux), 12);
    // Width and height are big-endian words. Both 176 and 144 fit into one byte, so the high bytes
    // are 0.
    const Bytes expected = {0, 0, 1, 0x0F, 0, 176, 0, 144, extradata[0], extradata[1], extradata[2], extradata[3]};
    EXPECT_EQ(prefixed.First(12), expected);
    EXPECT_TRUE(plain.GuardsIntact());
    EXPECT_TRUE(prefixed.GuardsIntact());

    // An advanced-profile VC-1 description: the private data as the configuration, its non-zero first
    // byte dropped when the sequence header is asked for.
    VC1StreamInfo s{};
    // Filled in by hand instead of being parsed from a stream. The coded maxima agree with the
    // picture size, as they count pairs of pixels less one: (639 + 1) * 2 = 1280 and (359 + 1) * 2
    // = 720.
    s.found = kVC1FoundSequenceHeader;
    s.form = 2;
    s.PROFILE = 3;
    s.LEVEL = 3;
    s.COLORDIFF_FORMAT = 1;
    s.MAX_CODED_WIDTH = 639;
    s.MAX_CODED_HEIGHT = 359;
    s.width = 1280;
    s.height = 720;
    Bytes privateData(512);
    // The buffer starts at the 512 bytes the call is allowed to fill and is then cut to the length
    // it returns, so later comparisons do not include unused zeros.
    privateData.resize(size_t(MakeVC1CodecPrivateData(s, privateData.data(), 512)));
    ASSERT_GT(privateData.size(), 8u);
    // The trimmed case depends on this: a first byte of zero would be kept, and the expected
    // length would no longer be one less.
    ASSERT_NE(privateData[0], 0);
    ImageDescriptionHandle vc1 = MakeVC1ImageDescription(s, FourCC("WVC1"), FourCC("TELE"));
    ASSERT_NE(vc1, nullptr);
    const Bytes vd = HandleCopy(vc1);
    DisposeHandle(reinterpret_cast<Handle>(vc1));
    const int vcapacity = int(privateData.size()) + 8;
    GuardedBuffer asStored(vcapacity), trimmed(vcapacity);
    EXPECT_EQ(UQTUtils::GetWMVVideoConfiguration(AsDescription(vd), asStored.Data(), vcapacity, false, mux),
              int(privateData.size()));
    EXPECT_EQ(asStored.First(int(privateData.size())), privateData);
    EXPECT_EQ(UQTUtils::GetWMVVideoConfiguration(AsDescription(vd), trimmed.Data(), vcapacity, true, mux),
              int(privateData.size()) - 1);
    EXPECT_EQ(trimmed.First(int(privateData.size()) - 1), Bytes(privateData.begin() + 1, privateData.end()));
    // The trimmed configuration is one byte shorter, so the position of the former last byte now
    // belongs to the padding. Finding 0xFF there shows that no old byte was left at the end.
    EXPECT_EQ(trimmed.bytes[privateData.size() - 1], 0xFF);
    EXPECT_TRUE(asStored.GuardsIntact());
    EXPECT_TRUE(trimmed.GuardsIntact());
}

}   // namespace
