// The audio codec components against ffmpeg: fixtures ffmpeg writes at run time are demuxed with
// libavformat, decoded through the AudioCodec calls the way the system's readers make them, and compared
// with ffmpeg's own decode of the same streams; encodes are muxed here and read back by ffmpeg.

#include <AudioUnit/AudioCodec.h>
#include <QuickTime/Movies.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>
#include <filesystem>

namespace {

using Bytes = std::vector<UInt8>;

// The static makes the shell run once per process, however many tests ask. Both tools must start,
// because Probe uses ffprobe; their output is thrown away and just the exit status counts.
bool HaveFFmpeg()
{
    static const bool have = std::system("ffmpeg -version >/dev/null 2>&1 && ffprobe -version >/dev/null 2>&1") == 0;
    return have;
}

// The process's own temporary folder, removed with everything in it when the process ends.
struct TemporaryFolder {
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own
    // writable buffer. If it fails, path stays empty, and WorkDir takes that as the signal to fall
    // back.
    explicit TemporaryFolder(const std::string& prefix)
    {
        std::string t = testing::TempDir() + prefix + "XXXXXX";
        if (mkdtemp(t.data()))
            path = t;
    }
    ~TemporaryFolder()
    {
        // The overload with an error code reports failure without throwing, which matters in a
        // destructor that runs while the process is ending.
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// The folder is a function static: it is made at the first call and removed at normal exit. The
// fallback, the shared test directory, is not removed.
std::string WorkDir()
{
    static const TemporaryFolder folder("coreaudio_oracle");
    return folder.path.empty() ? testing::TempDir() : folder.path;
}

// Runs a command, its standard output into a string; false when it fails.
bool Shell(const std::string& command, std::string* out = nullptr)
{
    // The command goes through the shell, so callers quote paths and filter graphs themselves, and
    // redirect standard error if they want it in the result.
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return false;
    std::string s;
    char buf[65536];
    size_t n;
    // Reads to the end of the output before pclose, so that a command with a lot to write is not
    // cut off by a closed pipe. Bytes are appended by count, because raw audio contains zeros.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        s.append(buf, n);
    // The output is handed over before the exit status is known, so a caller gets whatever a
    // failed command wrote.
    if (out)
        *out = std::move(s);
    return pclose(p) == 0;
}

// One tone per channel, each channel named by its label: the frequency tells where a channel went.
const std::map<std::string, double> kToneOf = {{"FL", 500}, {"FR", 700}, {"FC", 300}, {"LFE", 60},
                                               {"SL", 900}, {"SR", 1100}, {"BL", 900}, {"BR", 1100}};

// An ffmpeg graph of six tones joined into a 5.1 layout ("5.1" with back, "5.1(side)" with side surrounds).
std::string SixTones(bool side, double seconds)
{
    // ffmpeg calls the surrounds of "5.1" BL and BR and those of "5.1(side)" SL and SR. The map
    // below has to use the names of the chosen layout, or the join has no such channel.
    const char* ls = side ? "SL" : "BL";
    const char* rs = side ? "SR" : "BR";
    char g[1024];
    // Each sine is a mono input, and "4.0-SL" sends channel 0 of input 4, the 900 Hz tone, to side
    // left. The frequencies have to agree with kToneOf, by which the tests recognise the channels
    // later.
    std::snprintf(g, sizeof g,
                  "sine=f=500:d=%g[a];sine=f=700:d=%g[b];sine=f=300:d=%g[c];sine=f=60:d=%g[d];sine=f=900:d=%g[e];"
                  "sine=f=1100:d=%g[f];[a][b][c][d][e][f]join=inputs=6:channel_layout=%s:"
                  "map=0.0-FL|1.0-FR|2.0-FC|3.0-LFE|4.0-%s|5.0-%s",
                  seconds, seconds, seconds, seconds, seconds, seconds, side ? "5.1(side)" : "5.1", ls, rs);
    // The quotes keep the shell from reading the brackets, bars and semicolons of the graph.
    return std::string("-filter_complex \"") + g + "\"";
}
// Stereo fixture with the same meaning of frequencies as in kToneOf: 500 Hz goes left and 700 Hz
// right.
std::string TwoTones(double seconds)
{
    char g[512];
    std::snprintf(g, sizeof g, "sine=f=500:d=%g[a];sine=f=700:d=%g[b];[a][b]join=inputs=2:channel_layout=stereo",
                  seconds, seconds);
    return std::string("-filter_complex \"") + g + "\"";
}

// What Demux takes from a file: the parameters, the codec's extra data and copies of the
// compressed packets. The index of a label is also the position of that channel in the interleaved
// samples ffmpeg decodes. blockAlign, bitsPerSample and bitRate go into the WMA cookie.
struct Stream {
    int rate = 0, channels = 0;
    int blockAlign = 0, bitsPerSample = 0;
    int64_t bitRate = 0;
    std::vector<std::string> labels;   // ffmpeg's channel order
    Bytes extradata;
    std::vector<Bytes> packets;
};

// Opens the file, picks the best audio stream and copies its parameters and packets into out. True
// means that at least one packet was found, which OpenDecoder relies on when it reads the first
// one.
bool Demux(const std::string& path, Stream& out)
{
    AVFormatContext* fmt = nullptr;
    // A failed open frees the context itself, so there is nothing to close on this path.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return false;
    bool ok = avformat_find_stream_info(fmt, nullptr) >= 0;
    // Without stream information the search is skipped, and -1 leads straight to the close.
    const int index = ok ? av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
    if (index >= 0) {
        const AVCodecParameters* par = fmt->streams[index]->codecpar;
        out.rate = par->sample_rate;
        out.channels = par->ch_layout.nb_channels;
        // Asks the layout for the channel at each index, so the labels come out in stream order
        // whatever the layout is.
        for (int i = 0; i < out.channels; ++i) {
            char name[32];
            av_channel_name(name, sizeof name, av_channel_layout_channel_from_index(&par->ch_layout, unsigned(i)));
            out.labels.push_back(name);
        }
        out.extradata.assign(par->extradata, par->extradata + par->extradata_size);
        out.blockAlign = par->block_align;
        out.bitRate = par->bit_rate;
        out.bitsPerSample = par->bits_per_coded_sample;
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            // Packets of other streams are read too and passed over. The bytes are copied, because
            // the unref that follows releases the packet's data.
            if (pkt->stream_index == index)
                out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return ok && index >= 0 && !out.packets.empty();
}

// Gives ffmpeg's own decode as interleaved samples. T and format have to agree: float with
// "f32le", SInt16 with "s16le". The skip_manual flag stops ffmpeg from cutting the encoder's delay
// off the start, so that its output has the frames of every packet, as the codec's output does.
template <class T> std::vector<T> FFmpegDecode(const std::string& path, const char* format)
{
    std::string raw;
    EXPECT_TRUE(Shell("ffmpeg -v error -flags2 +skip_manual -i '" + path + "' -f " + format + " - 2>/dev/null", &raw));
    // The division drops a last incomplete sample, and the copy below uses the rounded size, so it
    // stays within both buffers.
    std::vector<T> v(raw.size() / sizeof(T));
    std::memcpy(v.data(), raw.data(), v.size() * sizeof(T));
    return v;
}

// Packed, interleaved PCM in host order, as 32-bit float or signed 16-bit. Six float channels give
// 4 * 6 = 24 bytes per frame, and for PCM a packet is one frame.
AudioStreamBasicDescription LPCM(double rate, UInt32 channels, bool isFloat)
{
    AudioStreamBasicDescription a{};
    a.mSampleRate = rate;
    a.mFormatID = kAudioFormatLinearPCM;
    a.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) | kAudioFormatFlagIsPacked;
    a.mBitsPerChannel = isFloat ? 32 : 16;
    a.mChannelsPerFrame = channels;
    a.mFramesPerPacket = 1;
    a.mBytesPerFrame = a.mBytesPerPacket = a.mBitsPerChannel / 8 * channels;
    return a;
}

// The result counts frames, so callers multiply it by the channel count before they use it as an
// index into samples. The record starts zeroed, so a codec that fills in nothing reads as having
// no priming.
UInt32 PrimingOf(AudioCodec ci)
{
    AudioCodecPrimeInfo p{};
    UInt32 size = sizeof p;
    EXPECT_EQ(AudioCodecGetProperty(ci, kAudioCodecPropertyPrimeInfo, &size, &p), noErr);
    return p.leadingFrames;
}

// ---- the AAC path: ADTS access units to raw payloads and the descriptor the AAC reader builds

struct ADTS {
    // The first three are the raw fields of the header, codes and not rates or counts; header is
    // the number of bytes to cut before the payload.
    int objectType, rateIndex, channelConfig;
    size_t header;
};
// For the bytes FF F1 50 80: 0x50 starts with the bits 01, so the object type is 1 + 1 = 2 (AAC
// LC); the next four bits give rate index 4 (44100 Hz); the channel configuration joins the last
// bit of 0x50 with the top two bits of 0x80 and gives 2.
bool ParseADTS(const Bytes& f, ADTS& h)
{
    if (f.size() < 7 || f[0] != 0xFF || (f[1] & 0xF0) != 0xF0)
        return false;
    h.objectType = ((f[2] >> 6) & 3) + 1;
    h.rateIndex = (f[2] >> 2) & 15;
    h.channelConfig = ((f[2] & 1) << 2) | (f[3] >> 6);
    // The lowest bit of the second byte is set when there is no checksum; otherwise two checksum
    // bytes make the header 9 bytes long.
    h.header = (f[1] & 1) ? 7 : 9;
    return true;
}
Bytes ESDescriptorFor(const ADTS& h)
{
    // The two-byte AudioSpecificConfig: 5 bits of object type, 4 of rate index, 4 of channel
    // configuration. Type 2, index 4 and 2 channels give 0x12 0x10; the rate index straddles the
    // two bytes.
    const UInt8 asc0 = UInt8(h.objectType << 3 | h.rateIndex >> 1);
    const UInt8 asc1 = UInt8((h.rateIndex & 1) << 7 | h.channelConfig << 3);
    // Nested descriptors with four-byte lengths. The inner one holds 13 fixed bytes, a 5-byte head
    // and the 2 config bytes, which makes 20; the outer one holds 3 + 5 + 20 + 6 = 34. A change in
    // the size of any part has to be carried into both numbers.
    return {0x03, 0x80, 0x80, 0x80, 34, 0, 0, 0, 0x04, 0x80, 0x80, 0x80, 20, 0x40, 0x15, 0x00, 0x18, 0x00,
            0, 1, 0xF4, 0, 0, 1, 0xF4, 0, 0x05, 0x80, 0x80, 0x80, 2, asc0, asc1, 0x06, 0x80, 0x80, 0x80, 1, 0x02};
}

// WMA: the 'wave' body the generic importer gives, 'frma' and 'wfex' (the stream's WAVEFORMATEX,
// little-endian, with its extra data) and the terminator.
constexpr OSType kWMA1 = 0x6D730160, kWMA2 = 0x6D730161;
// Builds three atoms in a row: 'frma' with the format, 'wfex' with the WAVEFORMATEX, and the
// terminator. Atom sizes and types are big-endian while the fields inside 'wfex' are
// little-endian, hence the two ways of writing numbers here.
Bytes WMACookie(UInt16 tag, int channels, int rate, int64_t bitRate, int blockAlign, int bits, const Bytes& extra)
{
    Bytes wf;
    // Writes the low n bytes, lowest first: 44100 is 0xAC44, so with n = 4 it becomes 44 AC 00 00.
    auto le = [&](uint64_t x, int n) {
        for (int i = 0; i < n; ++i)
            wf.push_back(UInt8(x >> (8 * i)));
    };
    // The fields in the order of WAVEFORMATEX, 18 bytes in all. The fourth is an average in bytes
    // per second, so 64000 bits per second are stored as 8000; the last is the length of the extra
    // data that follows.
    le(tag, 2), le(UInt64(channels), 2), le(UInt64(rate), 4), le(UInt64(bitRate / 8), 4), le(UInt64(blockAlign), 2);
    le(UInt64(bits), 2), le(extra.size(), 2);
    wf.insert(wf.end(), extra.begin(), extra.end());
    // The format in 'frma' is the letters 'ms' and the 16-bit tag. Its high byte is written as
    // 0x01, so the function fits tags 0x0100 to 0x01FF, which include the 0x0160 and 0x0161 used
    // here.
    Bytes v{0, 0, 0, 12, 'f', 'r', 'm', 'a', 'm', 's', 0x01, UInt8(tag)};
    // An atom's size includes its own 8-byte head: with 10 bytes of extra data it is 8 + 18 + 10 =
    // 36.
    const UInt32 size = UInt32(8 + wf.size());
    v.insert(v.end(), {UInt8(size >> 24), UInt8(size >> 16), UInt8(size >> 8), UInt8(size), 'w', 'f', 'e', 'x'});
    v.insert(v.end(), wf.begin(), wf.end());
    v.insert(v.end(), {0, 0, 0, 8, 0, 0, 0, 0});
    return v;
}

// The 56-byte lossless cookie around the 'alac' atom libavformat hands out.
Bytes LosslessCookie(const Bytes& alacAtom)
{
    // A 12-byte 'frma', the 36-byte 'alac' atom and an 8-byte terminator make up the 56 bytes. The
    // encoder test takes the middle part out again at offsets 12 to 48.
    Bytes v{0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c'};
    v.insert(v.end(), alacAtom.begin(), alacAtom.end());
    v.insert(v.end(), {0, 0, 0, 8, 0, 0, 0, 0});
    return v;
}

// Decodes every packet as its own append and produce, as the readers do; each produce asks for the
// packet's frames. Returns the interleaved samples; frames per packet are checked against what was asked.
template <class T>
std::vector<T> DecodePackets(AudioCodec ci, const std::vector<Bytes>& payloads, UInt32 framesPerPacket, UInt32 channels,
                             const char* what)
{
    // The output buffer has room for exactly one packet's frames, so the codec has to give the
    // frames of a packet in the produce call that follows its append. Nothing is drained at the
    // end.
    std::vector<T> all;
    std::vector<T> buffer(size_t(framesPerPacket) * channels);
    size_t index = 0;
    for (const Bytes& p : payloads) {
        UInt32 bytes = UInt32(p.size()), packets = 1;
        // The offset is 0, because each packet is passed in a buffer of its own.
        AudioStreamPacketDescription d{0, framesPerPacket, UInt32(p.size())};
        EXPECT_EQ(AudioCodecAppendInputData(ci, p.data(), &bytes, &packets, &d), noErr) << what << " packet " << index;
        UInt32 size = UInt32(buffer.size() * sizeof(T)), n = framesPerPacket, status = 0;
        EXPECT_EQ(AudioCodecProduceOutputPackets(ci, buffer.data(), &size, &n, nullptr, &status), noErr) << what;
        // Just the last packet may be short. One second of lossless audio at 44100 Hz fills ten
        // packets of 4096 frames and leaves 3140 for the eleventh.
        if (index + 1 < payloads.size())
            EXPECT_EQ(n, framesPerPacket) << what << " packet " << index;
        else
            EXPECT_TRUE(n > 0 && n <= framesPerPacket) << what << " last packet";   // may be short
        // The codec writes back both the bytes and the frames it produced, and they have to
        // describe the same amount.
        EXPECT_EQ(size, n * channels * sizeof(T)) << what;
        // Copies what was produced and not the whole buffer, which still holds samples of the
        // packet before.
        all.insert(all.end(), buffer.begin(), buffer.begin() + size / sizeof(T));
        ++index;
    }
    return all;
}

// One fixture and what the decoder should make of it. Entry i of order names the channel the codec
// puts at position i; cases whose test does not map channels leave it empty.
struct DecodeCase {
    const char* name;
    std::string make;          // ffmpeg arguments before the output file
    const char* file;
    OSType format;
    UInt32 framesPerPacket;
    std::vector<std::string> order;   // the codec's channel order by ffmpeg's labels (alternatives with '|')
};

// Looks for the first alternative that the stream has. With "BL|SL" and a stream that has just SL,
// "BL" finds nothing, the search goes on behind the bar and returns the index of SL. The result is
// -1 if no alternative is present.
int FindLabel(const std::vector<std::string>& labels, const std::string& wanted)
{
    size_t start = 0;
    while (start <= wanted.size()) {
        const size_t bar = wanted.find('|', start);
        const std::string one = wanted.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        for (size_t i = 0; i < labels.size(); ++i)
            if (labels[i] == one)
                return int(i);
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return -1;
}

// The order expected of both AC-3 decoders. It is the order ffmpeg uses for "5.1(side)" as well,
// so their samples can also be compared without a mapping.
const std::vector<std::string> kWave51 = {"FL", "FR", "FC", "LFE", "SL", "SR"};

std::vector<DecodeCase> DecodeCases()
{
    // The frame counts are those of one packet of each format: 1024 for AAC, 1536 for AC-3, 1152
    // for MPEG layers 2 and 3. The MP3 is written without a Xing frame and an ID3v2 tag, so that
    // the file starts with real audio; that matters where its bytes are fed to the parser as they
    // are.
    return {
        {"AAC LC stereo", TwoTones(1) + " -ar 44100 -c:a aac -b:a 128k", "aac2.aac", kAudioFormatMPEG4AAC, 1024, {"FL", "FR"}},
        {"AAC LC 5.1", SixTones(false, 1) + " -ar 48000 -c:a aac -b:a 384k", "aac6.aac", kAudioFormatMPEG4AAC, 1024,
         {"FC", "FL", "FR", "BL|SL", "BR|SR", "LFE"}},
        {"AC-3 5.1", SixTones(true, 1) + " -ar 48000 -c:a ac3 -b:a 448k", "t.ac3", kAudioFormatAC3, 1536, kWave51},
        {"E-AC-3 5.1", SixTones(true, 1) + " -ar 48000 -c:a eac3 -b:a 384k", "t.eac3", kAudioFormatEnhancedAC3, 1536, kWave51},
        {"MP3 stereo", TwoTones(1) + " -ar 44100 -c:a libmp3lame -b:a 192k -write_xing 0 -id3v2_version 0", "t.mp3",
         kAudioFormatMPEGLayer3, 1152, {"FL", "FR"}},
        {"MP2 stereo", TwoTones(1) + " -ar 48000 -c:a mp2 -b:a 256k", "t.mp2", kAudioFormatMPEGLayer2, 1152, {"FL", "FR"}},
        {"ALAC stereo", TwoTones(1) + " -ar 44100 -c:a alac -sample_fmt s16p", "t.m4a", kAudioFormatAppleLossless, 4096,
         {"FL", "FR"}},
    };
}

// Common ground of the tests: the suite prepares the component system once, each test is skipped
// where ffmpeg is not installed, and Make writes the fixtures.
class AudioOracle : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        av_log_set_level(AV_LOG_ERROR);
        // EnterMovies comes before any component is opened; if it fails, the tests have nothing to
        // run against.
        ASSERT_EQ(EnterMovies(), noErr);
    }
    void SetUp() override
    {
        if (!HaveFFmpeg())
            GTEST_SKIP() << "ffmpeg not installed";
    }
    // Two tests build the same fixtures under the same names, and -y lets the second overwrite the
    // first. A failed command is recorded, but the path is still returned; the Demux that follows
    // then ends the test.
    static std::string Make(const std::string& args, const char* file)
    {
        const std::string path = WorkDir() + "/" + file;
        EXPECT_TRUE(Shell("ffmpeg -v error -y " + args + " '" + path + "' 2>&1")) << args;
        return path;
    }
};

// Opens and initialises the decoder for the stream as the system's readers do; payloads are what it feeds.
AudioCodec OpenDecoder(const DecodeCase& c, const Stream& s, bool isFloat, std::vector<Bytes>& payloads)
{
    AudioCodec ci = nullptr;
    // A null result stands for a codec that would not open or initialise. Otherwise the caller
    // owns the instance and has to close it.
    if (OpenADefaultComponent(kAudioDecoderComponentType, c.format, &ci) != noErr)
        return nullptr;
    // The byte counts stay zero, because the size of compressed packets varies.
    AudioStreamBasicDescription in{};
    in.mSampleRate = s.rate;
    in.mFormatID = c.format;
    in.mFramesPerPacket = c.framesPerPacket;
    in.mChannelsPerFrame = UInt32(s.channels);
    // Rate and channel count are those of the stream, so the decoder has nothing to resample or
    // mix, and the samples can be compared directly.
    const AudioStreamBasicDescription out = LPCM(s.rate, UInt32(s.channels), isFloat);
    Bytes cookie;
    payloads = s.packets;
    if (c.format == kAudioFormatMPEG4AAC) {
        // Without the ADTS header, with the descriptor of its fields.
        ADTS h{};
        // The header of the first packet stands for all: its fields make the cookie, and its
        // length is cut from the front of each packet. The codec then gets raw access units, as it
        // would from a movie file.
        EXPECT_TRUE(ParseADTS(s.packets.front(), h));
        cookie = ESDescriptorFor(h);
        for (Bytes& p : payloads)
            p.erase(p.begin(), p.begin() + std::ptrdiff_t(h.header));
    } else if (c.format == kAudioFormatAppleLossless) {
        cookie = LosslessCookie(s.extradata);
    } else if (c.format == kWMA1 || c.format == kWMA2) {
        // The cast keeps the low 16 bits, the wave format tag: 0x6D730160 becomes 0x0160.
        cookie = WMACookie(UInt16(c.format), s.channels, s.rate, s.bitRate, s.blockAlign, s.bitsPerSample, s.extradata);
    }
    // Formats whose packets describe themselves, such as MP3 and AC-3, come here with an empty
    // cookie and pass null with length 0.
    if (AudioCodecInitialize(ci, &in, &out, cookie.empty() ? nullptr : cookie.data(), UInt32(cookie.size())) != noErr) {
        CloseComponent(ci);
        return nullptr;
    }
    return ci;
}

// Decodes each fixture with the codec and with ffmpeg, once as float and once as 16-bit, and
// compares sample by sample after mapping the channels.
TEST_F(AudioOracle, DecodesEqualFFmpeg)
{
    for (const DecodeCase& c : DecodeCases()) {
        const std::string path = Make(c.make, c.file);
        Stream s;
        ASSERT_TRUE(Demux(path, s)) << c.name;
        // The mapping below is built from order, so it must have exactly one entry per channel.
        ASSERT_EQ(size_t(s.channels), c.order.size()) << c.name;
        std::vector<int> from;   // our channel i is ffmpeg's channel from[i]
        for (const std::string& label : c.order) {
            // With ffmpeg's FL, FR, FC, LFE, BL, BR, the AAC order FC, FL, FR, BL, BR, LFE gives
            // from = 2, 0, 1, 4, 5, 3.
            from.push_back(FindLabel(s.labels, label));
            ASSERT_GE(from.back(), 0) << c.name << " has no " << label;
        }
        for (const bool isFloat : {true, false}) {
            std::vector<Bytes> payloads;
            // A fresh instance for each output form, so that the second decode starts without any
            // state of the first.
            AudioCodec ci = OpenDecoder(c, s, isFloat, payloads);
            ASSERT_NE(ci, nullptr) << c.name;
            const size_t ch = size_t(s.channels);
            if (isFloat) {
                const std::vector<float> ours = DecodePackets<float>(ci, payloads, c.framesPerPacket, UInt32(ch), c.name);
                const std::vector<float> ref = FFmpegDecode<float>(path, "f32le");
                // The codec reports its leading frames, and ffmpeg's output does not have them;
                // they are skipped on our side. The count is in samples, hence the factor ch.
                const size_t lead = PrimingOf(ci) * ch;
                // This has to end the test and not just record a failure, because the loops below
                // index ours by the length of ref.
                ASSERT_EQ(ours.size(), ref.size() + lead) << c.name << ": frames differ from ffmpeg's";
                double worst = 0;
                for (size_t f = 0; f < ref.size() / ch; ++f)
                    for (size_t i = 0; i < ch; ++i)
                        worst = std::max(worst, double(std::fabs(ours[lead + f * ch + i] - ref[f * ch + size_t(from[i])])));
                // Full scale is 1.0 in float, so this allows for rounding and for nothing that
                // could be heard.
                EXPECT_LE(worst, 1e-6) << c.name;
            } else {
                const std::vector<SInt16> ours = DecodePackets<SInt16>(ci, payloads, c.framesPerPacket, UInt32(ch), c.name);
                const std::vector<SInt16> ref = FFmpegDecode<SInt16>(path, "s16le");
                const size_t lead = PrimingOf(ci) * ch;
                ASSERT_EQ(ours.size(), ref.size() + lead) << c.name;
                int worst = 0;
                for (size_t f = 0; f < ref.size() / ch; ++f)
                    for (size_t i = 0; i < ch; ++i)
                        worst = std::max(worst, std::abs(ours[lead + f * ch + i] - ref[f * ch + size_t(from[i])]));
                // Two correct conversions to 16 bits may round differently, so one step of
                // difference is accepted.
                EXPECT_LE(worst, 1) << c.name << " (16-bit)";
            }
            CloseComponent(ci);
        }
    }
}

// WMA as libavcodec decodes it for ffmpeg: the codec's first two frames dropped, its last given once the
// input has ended; the cookie is the 'wave' body of the generic importer's descriptions.
TEST_F(AudioOracle, WMADecodesEqualFFmpeg)
{
    // A WMA frame is 2048 samples long at 44100 Hz and 1024 at 22050 Hz; the test checks that the
    // codec gives whole frames of that size. The stereo and mono orders are the same on both
    // sides, so no order is listed.
    const DecodeCase cases[] = {
        {"WMA 2 mono", "-f lavfi -i sine=f=500:d=1 -ar 44100 -ac 1 -c:a wmav2 -b:a 64k", "t2.wma", kWMA2, 2048, {}},
        {"WMA 1 stereo", TwoTones(1) + " -ar 44100 -c:a wmav1 -b:a 128k", "t1.asf", kWMA1, 2048, {}},
        {"WMA 2 stereo 22050 Hz", TwoTones(1) + " -ar 22050 -c:a wmav2 -b:a 48k", "t22.wma", kWMA2, 1024, {}},
    };
    for (const DecodeCase& c : cases) {
        const std::string path = Make(c.make, c.file);
        Stream s;
        ASSERT_TRUE(Demux(path, s)) << c.name;
        // The block align is passed on in the cookie, and the decoder depends on it to take the
        // packets apart.
        ASSERT_GT(s.blockAlign, 0) << c.name;
        const size_t ch = size_t(s.channels);
        std::vector<Bytes> payloads;
        AudioCodec ci = OpenDecoder(c, s, true, payloads);
        ASSERT_NE(ci, nullptr) << c.name;
        // Room for 8192 frames, which is a multiple of both frame lengths, so a full buffer never
        // has to cut a frame.
        std::vector<float> ours, buffer(8192 * ch);
        UInt32 status = 0;
        // A WMA packet may hold several frames or complete none, so the output is fetched until
        // the codec no longer reports more, and not by a fixed count per packet. An ASSERT in here
        // leaves the lambda, not the test.
        auto drain = [&] {
            for (;;) {
                UInt32 size = UInt32(buffer.size() * 4), n = 8192;
                ASSERT_EQ(AudioCodecProduceOutputPackets(ci, buffer.data(), &size, &n, nullptr, &status), noErr);
                ASSERT_EQ(size, n * ch * 4);
                ASSERT_EQ(n % c.framesPerPacket, 0u) << c.name << ": whole frames only";
                ours.insert(ours.end(), buffer.begin(), buffer.begin() + size / 4);
                if (status != kAudioCodecProduceOutputPacketSuccessHasMore)
                    break;
            }
        };
        for (const Bytes& p : payloads) {
            UInt32 bytes = UInt32(p.size()), packets = 1;
            // The frame count is given as 0, since it is not known before the packet is decoded.
            AudioStreamPacketDescription d{0, 0, UInt32(p.size())};
            ASSERT_EQ(AudioCodecAppendInputData(ci, p.data(), &bytes, &packets, &d), noErr) << c.name;
            drain();
        }
        const size_t beforeEnd = ours.size();
        UInt32 zero = 0, none = 0;
        // An append of zero bytes ends the input. The codec can then give the frame it held back,
        // which the check below expects to be exactly one.
        ASSERT_EQ(AudioCodecAppendInputData(ci, nullptr, &zero, &none, nullptr), noErr);
        drain();
        EXPECT_EQ(ours.size() - beforeEnd, c.framesPerPacket * ch) << c.name << ": the held-back frame";
        UInt32 size = UInt32(buffer.size() * 4), n = 8192;
        // Asking once more after the end has to succeed with no frames and the end-of-file status,
        // so that a caller who loops on the status stops.
        EXPECT_EQ(AudioCodecProduceOutputPackets(ci, buffer.data(), &size, &n, nullptr, &status), noErr);
        EXPECT_EQ(n, 0u) << c.name << ": the last frame comes once";
        EXPECT_EQ(status, UInt32(kAudioCodecProduceOutputPacketAtEOF)) << c.name;
        EXPECT_EQ(PrimingOf(ci), 0u) << c.name;
        CloseComponent(ci);

        std::string raw;
        // Unlike FFmpegDecode this does not pass skip_manual: here ffmpeg's usual trimming at the
        // start is wanted, since the codec drops the same frames and reports no priming for them.
        ASSERT_TRUE(Shell("ffmpeg -v error -i '" + path + "' -f f32le - 2>/dev/null", &raw));
        std::vector<float> ref(raw.size() / 4);
        std::memcpy(ref.data(), raw.data(), ref.size() * 4);
        ASSERT_EQ(ours.size(), ref.size()) << c.name;
        double worst = 0;
        for (size_t i = 0; i < ref.size(); ++i)
            worst = std::max(worst, double(std::fabs(ours[i] - ref[i])));
        EXPECT_LE(worst, 1e-6) << c.name;
    }
}

TEST_F(AudioOracle, BytesWithoutDescriptionsAreSplitByTheParser)
{
    // Whole files in odd-sized appends, then the end of input: the same samples as ffmpeg's, none lost.
    for (const DecodeCase& c : DecodeCases()) {
        // The three formats fed here as raw files have a sync word at the start of each frame,
        // which lets a parser find the packets by itself.
        if (c.format != kAudioFormatMPEGLayer3 && c.format != kAudioFormatAC3 && c.format != kAudioFormatMPEGLayer2)
            continue;
        const std::string path = Make(c.make, c.file);
        std::ifstream file(path, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(file)), {});
        Stream s;
        ASSERT_TRUE(Demux(path, s)) << c.name;
        AudioCodec ci = nullptr;
        ASSERT_EQ(OpenADefaultComponent(kAudioDecoderComponentType, c.format, &ci), noErr);
        AudioStreamBasicDescription in{};
        in.mSampleRate = s.rate;
        in.mFormatID = c.format;
        in.mChannelsPerFrame = UInt32(s.channels);
        const AudioStreamBasicDescription out = LPCM(s.rate, UInt32(s.channels), true);
        // Neither a cookie nor a frame count is given, so what the decoder needs has to come from
        // the stream itself.
        ASSERT_EQ(AudioCodecInitialize(ci, &in, &out, nullptr, 0), noErr);
        std::vector<float> ours, buffer(8192 * size_t(s.channels));
        // One append can complete several packets or none, so the output is drained after each.
        auto drain = [&] {
            for (;;) {
                UInt32 size = UInt32(buffer.size() * 4), n = 8192, status = 0;
                ASSERT_EQ(AudioCodecProduceOutputPackets(ci, buffer.data(), &size, &n, nullptr, &status), noErr);
                ours.insert(ours.end(), buffer.begin(), buffer.begin() + size / 4);
                if (status != kAudioCodecProduceOutputPacketSuccessHasMore)
                    break;
            }
        };
        for (size_t at = 0; at < bytes.size();) {
            // 777 bytes fall out of step with the frames: a 256 kbit/s MP2 frame at 48 kHz has 768
            // bytes, so the first append ends 9 bytes into the second frame, and the parser must
            // keep that piece.
            UInt32 n = UInt32(std::min<size_t>(777, bytes.size() - at)), packets = 0;
            ASSERT_EQ(AudioCodecAppendInputData(ci, bytes.data() + at, &n, &packets, nullptr), noErr);
            // The codec writes back how many bytes it took, and the loop moves on by that number.
            // Zero would repeat the same append for ever, so it ends the test.
            ASSERT_GT(n, 0u);
            at += n;
            drain();
        }
        UInt32 zero = 0, none = 0;
        // A parser knows that a frame is complete when the next one begins; the end of input is
        // what releases the last.
        ASSERT_EQ(AudioCodecAppendInputData(ci, nullptr, &zero, &none, nullptr), noErr);
        drain();
        CloseComponent(ci);
        const std::vector<float> ref = FFmpegDecode<float>(path, "f32le");
        // Equal lengths without any allowance for priming: nothing may be lost or added at the
        // ends or where appends meet.
        ASSERT_EQ(ours.size(), ref.size()) << c.name;
        double worst = 0;
        for (size_t i = 0; i < ref.size(); ++i)
            worst = std::max(worst, double(std::fabs(ours[i] - ref[i])));
        EXPECT_LE(worst, 1e-6) << c.name;
    }
}

// Power of one frequency in a channel (Goertzel), over the given frames.
double ToneLevel(const std::vector<float>& s, size_t channels, size_t channel, double rate, double freq, size_t from)
{
    // k is the coefficient of the recurrence s0 = x + k * s1 - s2, which builds up energy at freq
    // and stays small for other frequencies.
    const double w = 2 * M_PI * freq / rate, k = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    size_t n = 0;
    // Starts at frame from, to leave out the codec's start-up, and counts the frames used in n.
    for (size_t f = from; f < s.size() / channels; ++f, ++n) {
        const double x = s[f * channels + channel] - 0.0;
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Dividing by n squared makes the level independent of the length: a sine of amplitude A at
    // freq gives about A * A / 4, so 0.5 gives about 0.0625. With no frames after from the level
    // is 0.
    return n ? (s1 * s1 + s2 * s2 - k * s1 * s2) / double(n * n) : 0;
}

// Which of the six tones dominates a channel.
std::string DominantLabel(const std::vector<float>& s, size_t channels, size_t channel, double rate)
{
    // Measures the channel at each tone's frequency and keeps the strongest. level starts below
    // zero, so that the first label is taken in any case.
    std::string best;
    double level = -1;
    // BL and BR are not tried, because they share their tones with SL and SR; callers translate
    // back surrounds to side names.
    for (const char* label : {"FL", "FR", "FC", "LFE", "SL", "SR"}) {
        // Leaves out the first 4096 frames, about 85 ms at 48 kHz, where the encoder's delay and
        // the onset of the tones would blur the result.
        const double l = ToneLevel(s, channels, channel, rate, kToneOf.at(label), 4096);
        if (l > level) {
            level = l;
            best = label;
        }
    }
    return best;
}

TEST_F(AudioOracle, OneTonePerChannelLandsInTheCodecsOrder)
{
    // Unlike the comparison with ffmpeg, this does not depend on its labels: the frequency found
    // in each output channel shows directly where the codec put it.
    const struct {
        const char* name;
        std::string make;
        const char* file;
        OSType format;
        UInt32 frames;
        std::vector<std::string> expected;   // by tone, SL/SR standing for either surround pair
    } cases[] = {
        {"AAC", SixTones(false, 1) + " -ar 48000 -c:a aac -b:a 384k", "order.aac", kAudioFormatMPEG4AAC, 1024,
         {"FC", "FL", "FR", "SL", "SR", "LFE"}},
        {"AC-3", SixTones(true, 1) + " -ar 48000 -c:a ac3 -b:a 448k", "order.ac3", kAudioFormatAC3, 1536,
         {"FL", "FR", "FC", "LFE", "SL", "SR"}},
    };
    for (const auto& c : cases) {
        const std::string path = Make(c.make, c.file);
        Stream s;
        ASSERT_TRUE(Demux(path, s)) << c.name;
        // OpenDecoder reads just the format and the frame count from the case, so the order can
        // stay empty.
        DecodeCase dc{c.name, c.make, c.file, c.format, c.frames, {}};
        std::vector<Bytes> payloads;
        AudioCodec ci = OpenDecoder(dc, s, true, payloads);
        ASSERT_NE(ci, nullptr);
        const std::vector<float> out = DecodePackets<float>(ci, payloads, c.frames, 6, c.name);
        CloseComponent(ci);
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(DominantLabel(out, 6, i, s.rate), c.expected[i]) << c.name << " channel " << i;
    }
}

// ---- DTS, driven as the DTS reader drives its decoder

struct DTSFrame {
    // channels includes the LFE, while rate and samples are those of the decoder's output, after a
    // low core rate has been raised. bytes is the length of the whole frame.
    UInt32 channels, rate, samples, arrangement, bytes;
    bool lfe;
};
// Reads n bits, highest first, and moves pos on. It has no check of its own for the end of the
// data, so the caller has to make sure that the bits are there.
UInt32 Bits(const Bytes& b, size_t& pos, int n)
{
    UInt32 v = 0;
    for (int i = 0; i < n; ++i, ++pos)
        v = v << 1 | ((b[pos / 8] >> (7 - pos % 8)) & 1);
    return v;
}
bool ParseDTS(const Bytes& f, DTSFrame& d)
{
    // The sync word of a DTS core in 16-bit big-endian form. The fields below end at bit 87, so
    // the 16 bytes asked for here, 128 bits, cover all the reads.
    if (f.size() < 16 || f[0] != 0x7F || f[1] != 0xFE || f[2] != 0x80 || f[3] != 0x01)
        return false;
    size_t pos = 32;
    Bits(f, pos, 1 + 5 + 1);   // FTYPE, SHORT, CPF
    // Stored as one less than the number of blocks, as is fsize below for the bytes; both get
    // their 1 back when the results are filled in.
    const UInt32 nblks = Bits(f, pos, 7);
    const UInt32 fsize = Bits(f, pos, 14);
    const UInt32 amode = Bits(f, pos, 6);
    const UInt32 sfreq = Bits(f, pos, 4);
    // Passes over 15 bits to reach the LFE field. The reads depend on each other's position, so
    // none can be left out or moved.
    Bits(f, pos, 5 + 1 + 1 + 1 + 1 + 1 + 3 + 1 + 1);   // RATE .. ASPF
    const UInt32 lff = Bits(f, pos, 2);
    // Zero marks codes without a rate; they make the function return false at the end.
    static const UInt32 kRates[16] = {0, 8000, 16000, 32000, 0, 0, 11025, 22050, 44100, 0, 0, 12000, 24000, 48000, 0, 0};
    // Brings low core rates up to 32, 44.1 or 48 kHz: 24000 * 2 = 48000, 11025 * 4 = 44100, 8000 *
    // 4 = 32000.
    static const UInt32 kFactor[16] = {1, 4, 2, 1, 1, 1, 4, 2, 1, 1, 1, 4, 2, 1, 1, 1};
    static const UInt32 kChannels[16] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8};
    d.arrangement = amode;
    d.lfe = lff != 0;
    // The table counts the main channels, and the LFE is added to it: arrangement 9 has 5, with
    // LFE 6.
    d.channels = kChannels[amode & 15] + (d.lfe ? 1 : 0);
    d.rate = kRates[sfreq] * kFactor[sfreq];
    // A block is 32 samples per channel. 16 blocks are 512 samples, and at a core rate of 24 kHz
    // the factor 2 makes them 1024.
    d.samples = (nblks + 1) * 32 * kFactor[sfreq];
    d.bytes = fsize + 1;
    return d.rate != 0;
}

// Owns the codec and closes it in the destructor, so a test that an ASSERT ends early does not
// leave it open. It is passed by reference, since a copy would close the same instance again.
struct DTSDecoder {
    AudioCodec codec = nullptr;
    OSType subtype = 0, manufacturer = 0;
    SInt32 version = 0;
    ~DTSDecoder()
    {
        if (codec)
            CloseComponent(codec);
    }
};

// The subtypes in the reader's order; it keeps the first that opens.
void OpenDTS(DTSDecoder& d)
{
    for (OSType subtype : {FourCC("DTS1"), FourCC("dtsl"), FourCC("DTS "), OSType(0x6D732001), FourCC("dts ")}) {
        // Set before the attempt, so that after the break it names the subtype that opened;
        // DecodeDTS puts it into the input format.
        d.subtype = subtype;
        if (OpenADefaultComponent(kAudioDecoderComponentType, subtype, &d.codec) == noErr)
            break;
        // Makes sure that a failed attempt leaves null, which both the destructor and the tests
        // look at.
        d.codec = nullptr;
    }
    ComponentDescription cd{};
    // An instance can stand in for its component in this call, so the description is that of the
    // codec actually opened.
    if (d.codec && GetComponentInfo(Component(d.codec), &cd, nullptr, nullptr, nullptr) == noErr) {
        d.manufacturer = cd.componentManufacturer;
        d.version = SInt32(CallComponentVersion(d.codec));
    }
}

// One frame: initialise on the first (16-bit output, no cookie), append one packet, produce its samples.
std::vector<SInt16> DecodeDTS(DTSDecoder& d, const std::vector<Bytes>& frames, DTSFrame& first)
{
    // The header of each frame says how much to append and how much to expect. first receives the
    // header of the first frame, from which the tests take rate, channels and arrangement.
    std::vector<SInt16> all;
    bool configured = false;
    for (const Bytes& f : frames) {
        DTSFrame info{};
        EXPECT_TRUE(ParseDTS(f, info));
        // The codec is initialised once, so the frames that follow have to keep the format of the
        // first.
        if (!configured) {
            first = info;
            AudioStreamBasicDescription in{};
            in.mSampleRate = info.rate;
            in.mFormatID = d.subtype;
            in.mFramesPerPacket = info.samples;
            in.mChannelsPerFrame = info.channels;
            const AudioStreamBasicDescription out = LPCM(info.rate, info.channels, false);
            EXPECT_EQ(AudioCodecInitialize(d.codec, &in, &out, nullptr, 0), noErr);
            configured = true;
        }
        UInt32 bytes = info.bytes, packets = 1;
        AudioStreamPacketDescription pd{0, info.samples, info.bytes};
        EXPECT_EQ(AudioCodecAppendInputData(d.codec, f.data(), &bytes, &packets, &pd), noErr);
        // Sized for exactly the frames the header announces, which the codec must then deliver in
        // a single call.
        std::vector<SInt16> buffer(size_t(info.samples) * info.channels);
        UInt32 size = UInt32(buffer.size() * 2), n = info.samples, status = 0;
        EXPECT_EQ(AudioCodecProduceOutputPackets(d.codec, buffer.data(), &size, &n, nullptr, &status), noErr);
        EXPECT_GT(size, 0u);
        EXPECT_EQ(n, info.samples) << "every packet gives the frames its header announces";
        all.insert(all.end(), buffer.begin(), buffer.begin() + size / 2);
    }
    return all;
}

TEST_F(AudioOracle, DTSFiveOneInTheDocumentedOrderMixesEachSurroundToItsSide)
{
    // The -strict -2 is there because ffmpeg counts its DTS encoder as experimental and refuses it
    // otherwise.
    const std::string path = Make(SixTones(true, 1) + " -ar 48000 -c:a dca -strict -2", "six.dts");
    Stream s;
    ASSERT_TRUE(Demux(path, s));
    DTSDecoder d;
    OpenDTS(d);
    ASSERT_NE(d.codec, nullptr);
    // This is the last subtype in OpenDTS's list, so the test also expects that none of the
    // earlier ones opens.
    EXPECT_EQ(d.subtype, FourCC("dts "));
    EXPECT_EQ(d.manufacturer, FourCC("KNPT"));
    EXPECT_EQ(d.version, 0x00010000);
    DTSFrame info{};
    const std::vector<SInt16> ours = DecodeDTS(d, s.packets, info);
    // The order and the mix below hold for this arrangement with an LFE, so a fixture of another
    // shape has to stop the test here.
    ASSERT_EQ(info.arrangement, 9u);
    ASSERT_TRUE(info.lfe);
    ASSERT_EQ(info.channels, 6u);

    // The documented order for arrangement 9 with LFE: C, L, R, Rs, Ls, LFE.
    const std::vector<std::string> order = {"FC", "FL", "FR", "SR", "SL", "LFE"};
    const std::vector<SInt16> ref = FFmpegDecode<SInt16>(path, "s16le");
    ASSERT_EQ(ours.size(), ref.size());
    int worst = 0;
    // Our channel i is compared with the ffmpeg channel of the same label. Both surrounds carry
    // different tones, so a swap of Rs and Ls shows as a large difference.
    for (size_t i = 0; i < 6; ++i) {
        const int from = FindLabel(s.labels, order[i]);
        ASSERT_GE(from, 0) << order[i];
        for (size_t f = 0; f < ref.size() / 6; ++f)
            worst = std::max(worst, std::abs(ours[f * 6 + i] - ref[f * 6 + size_t(from)]));
    }
    EXPECT_LE(worst, 1);

    // The reader's stereo mix for this arrangement, taken in the decoder's own order.
    std::vector<float> mixed;
    for (size_t f = 0; f < ours.size() / 6; ++f) {
        const SInt16* ch = &ours[f * 6];
        auto x = [&](int i) { return ch[i] / 32768.0; };
        // Left takes x(4), the left surround, and right takes x(3), because this order has Rs
        // before Ls. The weights add up to 2.75, so the sum can go beyond full scale and is
        // clamped.
        const double left = 0.875 * x(0) + x(1) + 0.625 * x(4) + 0.25 * x(5);
        const double right = 0.875 * x(0) + x(2) + 0.625 * x(3) + 0.25 * x(5);
        mixed.push_back(float(std::clamp(left, -1.0, 1.0)));
        mixed.push_back(float(std::clamp(right, -1.0, 1.0)));
    }
    const double rate = info.rate;
    for (const auto& [label, side] : std::vector<std::pair<std::string, size_t>>{{"SL", 0}, {"SR", 1}, {"FL", 0}, {"FR", 1}}) {
        // Side 0 is left and 1 is right, so 1 - side is the opposite channel. Each tone has to be
        // 100 times stronger in power, 20 dB, on its own side.
        const double here = ToneLevel(mixed, 2, side, rate, kToneOf.at(label), 4096);
        const double there = ToneLevel(mixed, 2, 1 - side, rate, kToneOf.at(label), 4096);
        EXPECT_GT(here, 100 * there) << label << " should be on the " << (side ? "right" : "left");
    }
}

TEST_F(AudioOracle, DTSTwentyFourKilohertzCoreComesOutAtFortyEight)
{
    const std::string path = Make("-f lavfi -i \"sine=f=1000:d=1\" -ac 2 -ar 24000 -c:a dca -strict -2", "low.dts");
    Stream s;
    ASSERT_TRUE(Demux(path, s));
    // libavformat reports the core rate, while ParseDTS gives 48000 after the factor 2; the test
    // covers exactly this difference.
    ASSERT_EQ(s.rate, 24000);
    DTSDecoder d;
    OpenDTS(d);
    ASSERT_NE(d.codec, nullptr);
    DTSFrame info{};
    const std::vector<SInt16> ours = DecodeDTS(d, s.packets, info);
    EXPECT_EQ(info.rate, 48000u);
    const std::vector<SInt16> ref = FFmpegDecode<SInt16>(path, "s16le");
    // Both counts include the channels. 24000 frames at the core rate become 48000 at the output
    // rate, so the duration stays the same.
    EXPECT_EQ(ours.size(), 2 * ref.size()) << "twice the frames of every packet";
    // The tone at 1 kHz at the output rate, far above its neighbours and the core rate's image.
    std::vector<float> f(ours.begin(), ours.end());
    const double tone = ToneLevel(f, 2, 0, 48000, 1000, 2048);
    // 23000 Hz is where the tone would be mirrored about the core's 12 kHz limit if the rate were
    // doubled without a filter: 24000 - 1000. A ratio of 1000 in power is 30 dB; as just ratios
    // count, the samples need no scaling.
    for (double other : {500.0, 2000.0, 23000.0})
        EXPECT_GT(tone, 1000 * ToneLevel(f, 2, 0, 48000, other, 2048)) << other;
}

// ---- encoders: encode a tone, mux with libavformat, read back with ffmpeg

struct Encoded {
    // What the muxer needs from an encode: the cookie with the decoder's set-up, the packets in
    // order, and the encoder's delay in frames.
    Bytes cookie;
    std::vector<Bytes> packets;
    UInt32 priming = 0;
};

// Interleaved samples at about half of full scale. Channel c sounds 100 Hz above the one before
// it, so with 440 Hz the second has 540 Hz and a mixed-up channel would not go unnoticed.
std::vector<SInt16> Tone(double rate, int channels, double seconds, double freq)
{
    std::vector<SInt16> v;
    const size_t n = size_t(rate * seconds);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c)
            v.push_back(SInt16(std::lround(16000 * std::sin(2 * M_PI * (freq + 100 * c) * double(i) / rate))));
    return v;
}

// Runs a whole encode: open, bit rate, initialise, cookie and priming, then append and produce in
// turn until the encoder is done. When the encoder does not open, the result has no packets, which
// the callers check.
Encoded Encode(OSType format, double rate, int channels, UInt32 bitRate, const std::vector<SInt16>& pcm)
{
    Encoded e;
    AudioCodec ci = nullptr;
    EXPECT_EQ(OpenADefaultComponent(kAudioEncoderComponentType, format, &ci), noErr);
    if (!ci)
        return e;
    // The bit rate is set before AudioCodecInitialize, so that it can take part in the set-up.
    // Zero means that there is none to ask for, as with lossless.
    if (bitRate) {
        EXPECT_EQ(AudioCodecSetProperty(ci, kAudioCodecPropertyCurrentTargetBitRate, 4, &bitRate), noErr);
    }
    const AudioStreamBasicDescription in = LPCM(rate, UInt32(channels), false);
    AudioStreamBasicDescription out{};
    out.mSampleRate = rate;
    out.mFormatID = format;
    out.mChannelsPerFrame = UInt32(channels);
    EXPECT_EQ(AudioCodecInitialize(ci, &in, &out, nullptr, 0), noErr);
    UInt32 size = 0;
    Boolean writable;
    // The size is asked for first, then the buffer is made to fit. The cookie is read after the
    // initialise, from which time on it is ready.
    EXPECT_EQ(AudioCodecGetPropertyInfo(ci, kAudioCodecPropertyMagicCookie, &size, &writable), noErr);
    e.cookie.resize(size);
    EXPECT_EQ(AudioCodecGetProperty(ci, kAudioCodecPropertyMagicCookie, &size, e.cookie.data()), noErr);
    e.priming = PrimingOf(ci);

    size_t offset = 0;   // bytes of pcm appended
    const size_t total = pcm.size() * 2;
    bool ended = false;
    // The limit on the passes turns an encoder that never reports its end into a failed test
    // instead of an endless one.
    for (int guard = 0; guard < 100000; ++guard) {
        if (!ended) {
            // Once all samples are in, the smaller value is 0, and this same call becomes the
            // append of zero bytes that ends the input. With six channels a frame has 12 bytes, so
            // 20000 bytes cut one in two; offset follows the count the codec writes back.
            UInt32 bytes = UInt32(std::min<size_t>(total - offset, 20000)), packets = 0;
            EXPECT_EQ(AudioCodecAppendInputData(ci, reinterpret_cast<const UInt8*>(pcm.data()) + offset, &bytes, &packets,
                                                nullptr), noErr);
            offset += bytes;
            ended = bytes == 0;
        }
        Bytes buffer(65536);
        std::vector<AudioStreamPacketDescription> d(16);
        // Going in, n is the number of descriptions there is room for; coming out, it is the
        // number of packets written.
        UInt32 bytes = UInt32(buffer.size()), n = 16, status = 0;
        EXPECT_EQ(AudioCodecProduceOutputPackets(ci, buffer.data(), &bytes, &n, d.data(), &status), noErr);
        // The packets lie in one buffer, each at its own offset. They are copied, since the buffer
        // lasts for one pass.
        for (UInt32 i = 0; i < n; ++i)
            e.packets.emplace_back(buffer.begin() + d[i].mStartOffset,
                                   buffer.begin() + d[i].mStartOffset + d[i].mDataByteSize);
        // Ends at the end-of-file status, or when the input has ended and a pass gives no packet
        // and promises no more.
        if (status == kAudioCodecProduceOutputPacketAtEOF || (ended && n == 0 && status != kAudioCodecProduceOutputPacketSuccessHasMore))
            break;
    }
    CloseComponent(ci);
    return e;
}

// The payload of the descriptor with this tag, searched the way the cookie is built (four-byte lengths).
Bytes DescriptorPayload(const Bytes& es, UInt8 tag)
{
    // Goes byte by byte, so nested descriptors are found without reading the outer ones. In the
    // layout of ESDescriptorFor tag 5 is at offset 26, its length 2 at offset 30, and the result
    // is bytes 31 and 32. Lengths above 127 do not fit this form, and an absent tag gives an empty
    // result.
    for (size_t i = 0; i + 5 <= es.size(); ++i)
        if (es[i] == tag && es[i + 1] == 0x80 && es[i + 2] == 0x80 && es[i + 3] == 0x80 && i + 5 + es[i + 4] <= es.size())
            return Bytes(es.begin() + std::ptrdiff_t(i + 5), es.begin() + std::ptrdiff_t(i + 5 + es[i + 4]));
    return {};
}

// Writes the encoded packets into a file whose container follows from the extension of path. It
// returns false as soon as a step fails, and closes and frees in either case.
bool Mux(const std::string& path, AVCodecID id, int rate, int channels, const Bytes& extradata, const Encoded& e,
         int frames, UInt32 bitRate)
{
    AVFormatContext* fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, nullptr, path.c_str()) < 0)
        return false;
    AVStream* st = avformat_new_stream(fmt, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = id;
    st->codecpar->sample_rate = rate;
    av_channel_layout_default(&st->codecpar->ch_layout, channels);
    st->codecpar->frame_size = frames;
    st->codecpar->bit_rate = bitRate;
    // Tells the muxer how many frames at the start are the encoder's delay, so that the container
    // can mark them as not part of the signal.
    st->codecpar->initial_padding = int(e.priming);
    if (!extradata.empty()) {
        // The context frees this memory with libav's own function, so it has to come from
        // av_mallocz; the zeroed padding is there because libav's readers may run past the end.
        st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(st->codecpar->extradata, extradata.data(), extradata.size());
        st->codecpar->extradata_size = int(extradata.size());
    }
    st->time_base = AVRational{1, rate};
    // The condition stops at the first failure, so no header is written to a file that did not
    // open.
    bool ok = avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(fmt, nullptr) >= 0;
    // Starts below zero by the priming: with 1024 frames of delay the first packet is at -1024,
    // and the first real sample falls on time 0.
    SInt64 pts = -SInt64(e.priming);
    for (const Bytes& p : e.packets) {
        if (!ok)
            break;
        AVPacket* pkt = av_packet_alloc();
        av_new_packet(pkt, int(p.size()));
        std::memcpy(pkt->data, p.data(), p.size());
        // Writing the header may change the stream's time base, so the time is converted from
        // samples to whatever it is now.
        pkt->pts = pkt->dts = av_rescale_q(pts, AVRational{1, rate}, st->time_base);
        pkt->duration = frames;
        pts += frames;
        ok = av_interleaved_write_frame(fmt, pkt) >= 0;
        av_packet_free(&pkt);
    }
    // The trailer is written only after a header and all packets went through.
    ok = ok && av_write_trailer(fmt) >= 0;
    avio_closep(&fmt->pb);
    avformat_free_context(fmt);
    return ok;
}

// Returns ffprobe's answer as a map from key to value. When the command fails the map is empty,
// and the comparisons of the caller then fail on empty strings.
std::map<std::string, std::string> Probe(const std::string& path)
{
    std::string out;
    Shell("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels,bit_rate,codec_name -of "
        "default=noprint_wrappers=1 '" + path + "'", &out);
    std::map<std::string, std::string> m;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        // A last line without a newline works too: end is then npos, and substr stops at the end
        // of the string.
        const std::string line = out.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            m[line.substr(0, eq)] = line.substr(eq + 1);
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return m;
}

// ffmpeg reads the file without a complaint.
void ExpectSilentDecode(const std::string& path)
{
    // Standard error is joined to standard output, the one Shell captures. ffmpeg can complain and
    // still exit with 0, so the text is checked as well as the status.
    std::string complaints;
    EXPECT_TRUE(Shell("ffmpeg -v error -i '" + path + "' -f null - 2>&1", &complaints)) << path;
    EXPECT_EQ(complaints, "") << path;
}

TEST_F(AudioOracle, EncodesDecodeSilentlyWithTheAskedParameters)
{
    // frames is the length of a packet, used for the timestamps in Mux. A bit rate of 0 leaves out
    // both the setting and the later measurement.
    const struct {
        const char* name;
        OSType format;
        AVCodecID id;
        int rate, channels;
        UInt32 bitRate;
        const char* file;
        int frames;
    } cases[] = {
        {"AAC stereo 128k", kAudioFormatMPEG4AAC, AV_CODEC_ID_AAC, 44100, 2, 128000, "enc_aac.m4a", 1024},
        {"AAC 5.1 320k", kAudioFormatMPEG4AAC, AV_CODEC_ID_AAC, 48000, 6, 320000, "enc_aac6.m4a", 1024},
        {"AC-3 stereo 192k", kAudioFormatAC3, AV_CODEC_ID_AC3, 48000, 2, 192000, "enc.ac3", 1536},
        {"AC-3 5.1 448k", kAudioFormatAC3, AV_CODEC_ID_AC3, 48000, 6, 448000, "enc6.ac3", 1536},
        {"ALAC stereo", kAudioFormatAppleLossless, AV_CODEC_ID_ALAC, 44100, 2, 0, "enc_alac.m4a", 4096},
    };
    for (const auto& c : cases) {
        const std::vector<SInt16> pcm = Tone(c.rate, c.channels, 2.0, 440);
        const Encoded e = Encode(c.format, c.rate, c.channels, c.bitRate, pcm);
        ASSERT_FALSE(e.packets.empty()) << c.name;
        Bytes extradata;
        if (c.format == kAudioFormatMPEG4AAC) {
            // The muxer wants the bare AudioSpecificConfig, which is the payload of tag 5 inside
            // the encoder's larger descriptor.
            extradata = DescriptorPayload(e.cookie, 0x05);
            ASSERT_GE(extradata.size(), 2u) << c.name;
            // The top five bits are the object type, so a first byte of 0x12 gives 2. The channel
            // configuration is in bits 3 to 6 of the second byte: 0x10 gives 2 for stereo, and 5.1
            // has the code 6.
            EXPECT_EQ(extradata[0] >> 3, 2) << c.name << ": AAC LC";
            EXPECT_EQ((extradata[1] >> 3) & 15, c.channels == 6 ? 6 : 2) << c.name;
        } else if (c.format == kAudioFormatAppleLossless) {
            ASSERT_EQ(e.cookie.size(), 56u);
            EXPECT_EQ(Bytes(e.cookie.begin(), e.cookie.begin() + 12), (Bytes{0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c'}));
            // The 'alac' atom lies between the 12-byte 'frma' and the 8-byte terminator: 56 - 12 -
            // 8 = 36 bytes, the form libavformat uses as extra data.
            extradata.assign(e.cookie.begin() + 12, e.cookie.begin() + 48);
        } else {
            // An 8-byte atom head and 3 bytes of contents. It is just checked here: the raw .ac3
            // file needs no extra data, so extradata stays empty.
            ASSERT_EQ(e.cookie.size(), 11u);   // 'dac3'
            EXPECT_EQ(Bytes(e.cookie.begin() + 4, e.cookie.begin() + 8), (Bytes{'d', 'a', 'c', '3'}));
        }
        const std::string path = WorkDir() + "/" + c.file;
        ASSERT_TRUE(Mux(path, c.id, c.rate, c.channels, extradata, e, c.frames, c.bitRate)) << c.name;
        ExpectSilentDecode(path);
        auto probe = Probe(path);
        EXPECT_EQ(probe["sample_rate"], std::to_string(c.rate)) << c.name;
        EXPECT_EQ(probe["channels"], std::to_string(c.channels)) << c.name;
        if (c.bitRate) {
            const double measured = std::atof(probe["bit_rate"].c_str());
            // Ten percent either way: for 128000 anything from 115200 to 140800 passes, which
            // leaves room for the container's own way of averaging.
            EXPECT_NEAR(measured, c.bitRate, 0.1 * c.bitRate) << c.name;
        }
        if (c.format == kAudioFormatAppleLossless) {
            // Lossless: ffmpeg's decode of our packets is the input, sample for sample.
            EXPECT_EQ(FFmpegDecode<SInt16>(path, "s16le"), pcm) << c.name;
        }
        if (c.format == kAudioFormatMPEG4AAC && c.channels == 2) {
            // The tone survives at 128 kbit/s: aligned by the encoder's priming, 30 dB or better.
            const std::vector<float> out = FFmpegDecode<float>(path, "f32le");
            // FFmpegDecode keeps the delay in its output, so sample i of the input is at i + lead.
            // With 1024 frames in stereo lead is 2048.
            const size_t lead = size_t(e.priming) * size_t(c.channels);
            EXPECT_EQ(e.priming, 1024u);
            double signal = 0, noise = 0;
            // Leaves out 4096 samples at both ends, where the tone starts and stops abruptly and
            // the codec has too little around it.
            for (size_t i = 4096; i + 4096 < pcm.size() && i + lead < out.size(); ++i) {
                const double x = pcm[i] / 32768.0;
                signal += x * x;
                noise += (out[i + lead] - x) * (out[i + lead] - x);
            }
            // 30 dB means that the energy of the difference is at most a thousandth of the
            // signal's.
            EXPECT_GE(10 * std::log10(signal / noise), 30.0) << c.name;
        }
    }
}

TEST_F(AudioOracle, EncodersTakeChannelsInTheCodecsOrder)
{
    // One tone per input channel in the codec's order; ffmpeg's decode must carry each under its label.
    const struct {
        const char* name;
        OSType format;
        AVCodecID id;
        const char* file;
        int frames;
        UInt32 bitRate;
        std::vector<std::string> order;   // our input order by label, side and back surrounds alike
    } cases[] = {
        {"AAC", kAudioFormatMPEG4AAC, AV_CODEC_ID_AAC, "order_enc.m4a", 1024, 384000, {"FC", "FL", "FR", "SL", "SR", "LFE"}},
        {"AC-3", kAudioFormatAC3, AV_CODEC_ID_AC3, "order_enc.ac3", 1536, 448000, {"FL", "FR", "FC", "LFE", "SL", "SR"}},
    };
    for (const auto& c : cases) {
        std::vector<SInt16> pcm;
        // One second at 48 kHz. Within each frame the tones follow c.order, so the encoder sees
        // them in the order it is documented to take.
        for (size_t i = 0; i < 48000; ++i)
            for (const std::string& label : c.order)
                pcm.push_back(SInt16(std::lround(12000 * std::sin(2 * M_PI * kToneOf.at(label) * double(i) / 48000))));
        const Encoded e = Encode(c.format, 48000, 6, c.bitRate, pcm);
        ASSERT_FALSE(e.packets.empty()) << c.name;
        const Bytes extradata = c.format == kAudioFormatMPEG4AAC ? DescriptorPayload(e.cookie, 0x05) : Bytes{};
        const std::string path = WorkDir() + "/" + c.file;
        ASSERT_TRUE(Mux(path, c.id, 48000, 6, extradata, e, c.frames, c.bitRate)) << c.name;
        // Demuxes our own file again for its labels, since they say which speaker each of ffmpeg's
        // output channels belongs to.
        Stream s;
        ASSERT_TRUE(Demux(path, s)) << c.name;
        const std::vector<float> out = FFmpegDecode<float>(path, "f32le");
        for (size_t i = 0; i < 6; ++i) {
            std::string label = s.labels[i];
            // ffmpeg may name the surrounds of the file as back or side channels. DominantLabel
            // answers with the side names, so the back ones are translated before the comparison.
            if (label == "BL" || label == "BR")
                label = label == "BL" ? "SL" : "SR";
            EXPECT_EQ(DominantLabel(out, 6, i, 48000), label) << c.name << " channel " << s.labels[i];
        }
    }
}

TEST_F(AudioOracle, LosslessRoundTripsThroughOurDecoderBitExactly)
{
    // Mono, stereo and 5.1, because the channels are coded alone or in pairs depending on their
    // number.
    for (const int channels : {1, 2, 6}) {
        // 1.3 seconds are 62400 frames: 15 full packets of 4096 and a last one of 960, so the
        // round trip also covers a short packet.
        std::vector<SInt16> pcm = Tone(48000, channels, 1.3, 300);
        // Disturbs the low 11 bits of every seventh sample, which makes the signal hard to
        // predict. Seven shares no factor with 2 or 6, so the disturbed samples wander over all
        // the channels.
        for (size_t i = 0; i < pcm.size(); i += 7)
            pcm[i] = SInt16(pcm[i] ^ 0x5A5);   // more than a clean tone
        const Encoded e = Encode(kAudioFormatAppleLossless, 48000, channels, 0, pcm);
        ASSERT_FALSE(e.packets.empty());
        AudioCodec ci = nullptr;
        ASSERT_EQ(OpenADefaultComponent(kAudioDecoderComponentType, kAudioFormatAppleLossless, &ci), noErr);
        AudioStreamBasicDescription in{};
        in.mSampleRate = 48000;
        in.mFormatID = kAudioFormatAppleLossless;
        in.mFramesPerPacket = 4096;
        in.mChannelsPerFrame = UInt32(channels);
        const AudioStreamBasicDescription out = LPCM(48000, UInt32(channels), false);
        // The decoder gets the encoder's cookie just as it came, which shows that the two agree on
        // its form without ffmpeg in between.
        ASSERT_EQ(AudioCodecInitialize(ci, &in, &out, e.cookie.data(), UInt32(e.cookie.size())), noErr);
        std::vector<SInt16> back;
        for (const Bytes& p : e.packets) {
            UInt32 bytes = UInt32(p.size()), packets = 1;
            AudioStreamPacketDescription d{0, 0, UInt32(p.size())};
            ASSERT_EQ(AudioCodecAppendInputData(ci, p.data(), &bytes, &packets, &d), noErr);
            std::vector<SInt16> buffer(4096 * size_t(channels));
            // Asks for a full packet each time; the last gives fewer frames, and size tells how
            // many samples to keep.
            UInt32 size = UInt32(buffer.size() * 2), n = 4096, status = 0;
            ASSERT_EQ(AudioCodecProduceOutputPackets(ci, buffer.data(), &size, &n, nullptr, &status), noErr);
            back.insert(back.end(), buffer.begin(), buffer.begin() + size / 2);
        }
        CloseComponent(ci);
        // Comparing the vectors compares their lengths too, so padding left on the last packet
        // would fail as surely as a wrong sample.
        EXPECT_EQ(back, pcm) << channels << " channels";
    }
}

}   // namespace
