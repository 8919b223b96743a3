// Sample reads against ffmpeg: an H.264 + AAC .mov that ffmpeg writes at run time becomes a reference movie
// built from ffprobe's packet list; every sample read back must have the md5 ffmpeg's framemd5 gives it.

#include <ByteOrder.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool HaveFFmpeg()
{
    static const bool have = std::system("ffmpeg -version >/dev/null 2>&1") == 0 &&
                             std::system("ffprobe -version >/dev/null 2>&1") == 0;
    return have;
}

std::string Capture(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    return pclose(p) == 0 ? out : std::string();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// One line of ffprobe's compact output ("key=value|key=value").
std::map<std::string, std::string> Fields(const std::string& line)
{
    std::map<std::string, std::string> f;
    std::istringstream in(line);
    for (std::string kv; std::getline(in, kv, '|');) {
        const size_t eq = kv.find('=');
        if (eq != std::string::npos)
            f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return f;
}

std::string Trim(std::string s)
{
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(" \r") + 1);
    return s;
}

std::string Md5(const UInt8* p, size_t n)
{
    uint8_t d[16];
    av_md5_sum(d, p, int(n));
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

Handle ToHandle(const std::vector<UInt8>& v)
{
    Handle h = nullptr;
    PtrToHand(v.data(), &h, Size(v.size()));
    return h;
}

// A 'hndl' reference: handle word, Pascal name, then the inline 'data' atom if any.
std::vector<UInt8> HandleRef(Handle named, const std::string& name, const std::vector<UInt8>* inlineData)
{
    std::vector<UInt8> r(4, 0);
    const UInt32 word = named ? Ref32<Handle>(named).Word() : 0;
    std::memcpy(r.data(), &word, 4);
    r.push_back(UInt8(name.size()));
    r.insert(r.end(), name.begin(), name.end());
    if (inlineData) {
        AppendBE32(r, UInt32(8 + inlineData->size()));
        AppendBE32(r, FourCC("data"));
        r.insert(r.end(), inlineData->begin(), inlineData->end());
    }
    return r;
}

// A handler registered at run time that serves the bytes of its data ref.
struct BufferHandler {
    static ComponentResult Entry(ComponentParameters* cp, Handle storage)
    {
        auto* bytes = reinterpret_cast<std::vector<UInt8>*>(storage);
        switch (cp->what) {
        case kComponentOpenSelect:
            SetComponentInstanceStorage(reinterpret_cast<ComponentInstance>(ComponentParameter(cp, 0)),
                                        reinterpret_cast<Handle>(new std::vector<UInt8>));
            return noErr;
        case kComponentCloseSelect:
            delete bytes;
            return noErr;
        case kDataHSetDataRefSelect: {
            Handle h = reinterpret_cast<Handle>(ComponentParameter(cp, 0));
            const UInt8* p = reinterpret_cast<const UInt8*>(*h);
            bytes->assign(p, p + GetHandleSize(h));
            return noErr;
        }
        case kDataHOpenForReadSelect:
        case kDataHCloseForReadSelect:
            return noErr;
        case kDataHGetFileSizeSelect:
            *reinterpret_cast<SInt32*>(ComponentParameter(cp, 0)) = SInt32(bytes->size());
            return noErr;
        case kDataHScheduleData64Select: {
            const wide* at = reinterpret_cast<const wide*>(ComponentParameter(cp, 1));
            const SInt64 offset = (SInt64(at->hi) << 32) | at->lo;
            const SInt32 size = SInt32(ComponentParameter(cp, 2));
            if (offset < 0 || size < 0 || offset + size > SInt64(bytes->size()))
                return eofErr;
            std::memcpy(reinterpret_cast<void*>(ComponentParameter(cp, 0)), bytes->data() + offset, size_t(size));
            return noErr;
        }
        default:
            return badComponentSelector;
        }
    }
};

struct Packet {
    SInt64 pos = 0;
    UInt32 size = 0;
    TimeValue duration = 0;
    bool key = false;
};

struct StreamInfo {
    OSType mediaType = 0;
    TimeScale scale = 0;
    std::vector<Packet> packets;             // in decode order, from ffprobe
    std::vector<std::string> md5s;           // from framemd5, same order
    std::vector<UInt32> sizes;
};

class SampleBytesOracleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!HaveFFmpeg())
            return;
        std::string tmpl = testing::TempDir() + "qt_oracleXXXXXX";
        if (!mkdtemp(tmpl.data()))
            return;
        dir = tmpl;
        path = dir + "/av sample.mov";
        // B-frames and AAC priming, so decode order, display offsets and an audio edit are all in the file.
        const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 -f lavfi -i "
                                 "sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -preset ultrafast -bf 2 "
                                 "-g 12 -pix_fmt yuv420p -c:a aac -b:a 96k -f mov '" +
                                 path + "' 2>&1";
        if (std::system(make.c_str()) != 0)
            return;
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        ok = !bytes.empty();
    }
    static void TearDownTestSuite()
    {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
    void SetUp() override
    {
        if (!HaveFFmpeg())
            GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
        ASSERT_TRUE(ok) << "ffmpeg could not make the H.264 + AAC fixture";
        ASSERT_EQ(EnterMovies(), noErr);
        ReadStreams();
    }

    void ReadStreams()
    {
        const std::string q = " '" + path + "'";
        for (const std::string& line :
             Lines(Capture("ffprobe -v error -show_entries stream=index,codec_type,codec_name,time_base -of compact=p=0" +
                       q))) {
            auto f = Fields(line);
            StreamInfo s;
            s.mediaType = f["codec_type"] == "video" ? FourCC("vide") : FourCC("soun");
            const std::string tb = f["time_base"];
            s.scale = TimeScale(std::atol(tb.substr(tb.find('/') + 1).c_str()));
            codecs.push_back(f["codec_name"]);
            streams.push_back(s);
        }
        for (const std::string& line :
             Lines(Capture("ffprobe -v error -show_entries packet=stream_index,pos,size,duration,flags -of compact=p=0" +
                       q))) {
            auto f = Fields(line);
            const size_t index = size_t(std::atol(f["stream_index"].c_str()));
            ASSERT_LT(index, streams.size());
            Packet p;
            p.pos = std::atoll(f["pos"].c_str());
            p.size = UInt32(std::atol(f["size"].c_str()));
            p.duration = TimeValue(std::atol(f["duration"].c_str()));
            p.key = f["flags"].find('K') != std::string::npos;
            streams[index].packets.push_back(p);
        }
        for (const std::string& line : Lines(Capture("ffmpeg -v error -i" + q + " -map 0 -c copy -f framemd5 -"))) {
            if (line[0] == '#')
                continue;
            std::vector<std::string> cols;
            std::istringstream in(line);
            for (std::string c; std::getline(in, c, ',');)
                cols.push_back(Trim(c));
            ASSERT_GE(cols.size(), 6u) << line;   // side data may follow the hash
            const size_t index = size_t(std::atol(cols[0].c_str()));
            ASSERT_LT(index, streams.size());
            streams[index].sizes.push_back(UInt32(std::atol(cols[4].c_str())));
            streams[index].md5s.push_back(cols[5]);
        }
    }

    // Builds one track per stream on the given data ref and checks every sample against ffmpeg's md5.
    void ExpectSamplesMatch(Handle dataRef, OSType type)
    {
        Movie movie = NewMovie(0);
        ASSERT_NE(movie, nullptr);
        std::vector<Media> medias;
        for (const StreamInfo& s : streams) {
            Track track = NewMovieTrack(movie, s.mediaType == FourCC("vide") ? Fixed(176 << 16) : 0,
                                        s.mediaType == FourCC("vide") ? Fixed(144 << 16) : 0,
                                        s.mediaType == FourCC("soun") ? 0x100 : 0);
            Media media = NewTrackMedia(track, s.mediaType, s.scale, dataRef, type);
            ASSERT_NE(media, nullptr);
            Handle desc;
            if (s.mediaType == FourCC("vide")) {
                desc = NewHandleClear(sizeof(ImageDescription));
                reinterpret_cast<ImageDescription*>(*desc)->idSize = sizeof(ImageDescription);
                reinterpret_cast<ImageDescription*>(*desc)->cType = FourCC("avc1");
            } else {
                desc = NewHandleClear(sizeof(SoundDescription));
                reinterpret_cast<SoundDescription*>(*desc)->descSize = sizeof(SoundDescription);
                reinterpret_cast<SoundDescription*>(*desc)->dataFormat = FourCC("mp4a");
            }
            for (const Packet& p : s.packets)
                ASSERT_EQ(AddMediaSampleReference(media, SInt32(p.pos), p.size, std::max<TimeValue>(p.duration, 1),
                                                  reinterpret_cast<SampleDescriptionHandle>(desc), 1,
                                                  p.key ? 0 : mediaSampleNotSync, nullptr),
                          noErr);
            DisposeHandle(desc);
            medias.push_back(media);
        }
        std::vector<UInt8> buf(1 << 20);
        for (size_t k = 0; k < streams.size(); ++k) {
            const StreamInfo& s = streams[k];
            SCOPED_TRACE(codecs[k]);
            ASSERT_EQ(GetMediaSampleCount(medias[k]), SInt32(s.packets.size()));
            TimeValue64 at = 0;
            for (size_t i = 0; i < s.packets.size(); ++i) {
                ByteCount size = 0;
                TimeValue64 sampleTime = -1;
                ItemCount count = 0;
                ASSERT_EQ(GetMediaSample2(medias[k], buf.data(), ByteCount(buf.size()), &size, at, &sampleTime,
                                          nullptr, nullptr, nullptr, nullptr, 1, &count, nullptr),
                          noErr)
                    << i;
                EXPECT_EQ(sampleTime, at) << i;
                EXPECT_EQ(count, 1u) << i;
                ASSERT_EQ(size, s.sizes[i]) << i;
                ASSERT_EQ(Md5(buf.data(), size), s.md5s[i]) << i;
                at += std::max<TimeValue>(s.packets[i].duration, 1);
            }
        }
        DisposeMovie(movie);
    }

    static inline std::string dir, path;
    static inline std::vector<UInt8> bytes;
    static inline bool ok = false;
    std::vector<StreamInfo> streams;
    std::vector<std::string> codecs;
};

TEST_F(SampleBytesOracleTest, FfprobePacketsAgreeWithFramemd5)
{
    // The fixture itself: one H.264 and one AAC stream, the same packets in both tools' lists.
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(codecs[0], "h264");
    EXPECT_EQ(codecs[1], "aac");
    for (const StreamInfo& s : streams) {
        ASSERT_GT(s.packets.size(), 10u);
        ASSERT_EQ(s.packets.size(), s.md5s.size());
        for (size_t i = 0; i < s.packets.size(); ++i)
            EXPECT_EQ(s.packets[i].size, s.sizes[i]) << i;
    }
}

TEST_F(SampleBytesOracleTest, AliasDataRef)
{
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    AliasHandle alias = nullptr;
    ASSERT_EQ(FSNewAlias(nullptr, &ref, &alias), noErr);
    ExpectSamplesMatch(reinterpret_cast<Handle>(alias), FourCC("alis"));
    DisposeHandle(reinterpret_cast<Handle>(alias));
}

TEST_F(SampleBytesOracleTest, HandleDataRefInlineAndNamed)
{
    {
        SCOPED_TRACE("inline data");
        Handle ref = ToHandle(HandleRef(nullptr, "av sample.mov", &bytes));
        ExpectSamplesMatch(ref, FourCC("hndl"));
        DisposeHandle(ref);
    }
    {
        SCOPED_TRACE("named handle");
        Handle named = ToHandle(bytes);
        Handle ref = ToHandle(HandleRef(named, "av sample.mov", nullptr));
        ExpectSamplesMatch(ref, FourCC("hndl"));
        DisposeHandle(ref);
        DisposeHandle(named);
    }
}

TEST_F(SampleBytesOracleTest, RunTimeDataHandler)
{
    ComponentDescription cd{DataHandlerType, FourCC("tbyt"), FourCC("test"), 0, 0};
    Component c = RegisterComponent(&cd, BufferHandler::Entry, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    Handle ref = ToHandle(bytes);
    ExpectSamplesMatch(ref, FourCC("tbyt"));
    DisposeHandle(ref);
    EXPECT_EQ(UnregisterComponent(c), noErr);
}

TEST_F(SampleBytesOracleTest, SampleLargerThanTheBufferGivesItsSize)
{
    // The largest video sample (a key frame), asked for with one byte too little room.
    const StreamInfo& video = streams[0];
    size_t largest = 0;
    TimeValue64 at = 0, largestAt = 0;
    for (size_t i = 0; i < video.packets.size(); ++i) {
        if (video.packets[i].size > video.packets[largest].size) {
            largest = i;
            largestAt = at;
        }
        at += video.packets[i].duration;
    }
    const UInt32 want = video.packets[largest].size;
    Handle ref = ToHandle(HandleRef(nullptr, "", &bytes));
    Movie movie = NewMovie(0);
    Media media = NewTrackMedia(NewMovieTrack(movie, 0, 0, 0), FourCC("vide"), video.scale, ref, FourCC("hndl"));
    ASSERT_NE(media, nullptr);
    Handle desc = NewHandleClear(sizeof(ImageDescription));
    reinterpret_cast<ImageDescription*>(*desc)->idSize = sizeof(ImageDescription);
    for (const Packet& p : video.packets)
        ASSERT_EQ(AddMediaSampleReference(media, SInt32(p.pos), p.size, std::max<TimeValue>(p.duration, 1),
                                          reinterpret_cast<SampleDescriptionHandle>(desc), 1,
                                          p.key ? 0 : mediaSampleNotSync, nullptr),
                  noErr);
    std::vector<UInt8> buf(want);
    ByteCount size = 0;
    EXPECT_EQ(GetMediaSample2(media, buf.data(), want - 1, &size, largestAt, nullptr, nullptr, nullptr, nullptr,
                              nullptr, 1, nullptr, nullptr),
              maxSizeToGrowTooSmall);
    EXPECT_EQ(size, want);
    EXPECT_EQ(GetMoviesError(), maxSizeToGrowTooSmall);
    ASSERT_EQ(GetMediaSample2(media, buf.data(), want, &size, largestAt, nullptr, nullptr, nullptr, nullptr, nullptr,
                              1, nullptr, nullptr),
              noErr);
    EXPECT_EQ(Md5(buf.data(), size), video.md5s[largest]);
    DisposeHandle(desc);
    DisposeMovie(movie);
    DisposeHandle(ref);
}

}   // namespace
