// Sound recompressed by our encoders, written into QuickTime and ISO movie files, against ffprobe and
// ffmpeg: codec, rate and channels as asked, the length the edit shows, lossless kinds decoded back to the
// input, the bit rate an 'esds' in the settings names, coded sound aligned with its source after the
// encoder's delay, and an AC-3 track whose 'dac3' equals its first frame's header.

#include "SoundEncoderTestSupport.h"

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <cmath>

namespace {

using namespace soundtest;
using exporttest::TempDir;

bool HaveTools() { return HaveProgram("ffmpeg") && HaveProgram("ffprobe"); }

// The bytes go most significant first, so FourCC("ac-3") gives "ac-3". All four are kept,
// including the trailing space of "aac ".
std::string Name(OSType t) { return {char(t >> 24), char(t >> 16), char(t >> 8), char(t)}; }

class ExportSoundOracle : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and googletest then leaves the test body out, so a machine
        // without the tools reports a skip, not a failure. The ASSERTs after it also stop the body
        // when they fail.
        if (!HaveTools())
            GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
        ASSERT_EQ(EnterMovies(), noErr);
        ASSERT_FALSE(dir.path.empty());
    }
    // googletest builds a new fixture for each test, so each has its own TempDir object. Within a
    // test, cases that use the same file name write over each other.
    TempDir dir;
};

// What went in and what came out of one encode, kept together so that length, content and
// alignment can be checked against the exact input. Both are empty when no encoder could be made.
struct Made {
    Encoded encoded;
    std::vector<SInt16> input;   // interleaved, at the input rate
};

// The checks here are EXPECTs because an ASSERT can't be used in a function that returns a value.
// A failure therefore doesn't stop the caller, and without an encoder no file is written, so
// callers that depend on the samples check for them themselves.
Made EncodeToFile(const std::string& path, const ExportSoundSettings& s, ExportForm form, double rate, UInt32 channels,
                  double seconds, double noise = 0.0)
{
    Made m;
    std::unique_ptr<CExportEncoder> e;
    EXPECT_EQ(ExportMakeSoundEncoder(s, {rate, channels}, form, &e), noErr);
    if (!e)
        return m;
    m.input = Program(rate, channels, seconds, noise);
    // The description says 16-bit 'twos', so the samples must be turned to big-endian to match it.
    // The length is passed in frames, not values: one second of 44100 Hz stereo holds 88200
    // values, which makes 44100 frames.
    m.encoded = EncodeAll(*e, PCMDescription(FourCC("twos"), 16, rate, channels), BigEndian16(m.input),
                          SInt32(m.input.size() / channels), 2500);
    EXPECT_EQ(m.encoded.pushed, noErr);
    EXPECT_EQ(m.encoded.finished, noErr);
    WriteSoundMovie(path, m.encoded, form == ExportForm::ISO);
    return m;
}

/// The first audio stream as ffprobe reports it.
TJsonValue AudioStream(const std::string& path)
{
    TJsonValue probe;
    // Starts as a failure, so a status that is never filled in can't pass for success.
    int status = -1;
    const std::string text =
        RunCapture("ffprobe -v error -print_format json -show_streams " + ShellQuote(path) + " 2>/dev/null", &status);
    // The text is parsed only if ffprobe exited with 0. The error stream is dropped in the
    // command, so the parser sees nothing but the JSON.
    EXPECT_TRUE(status == 0 && ParseJson(text, &probe)) << path;
    for (const TJsonValue& s : probe["streams"].items)
        if (s["codec_type"].text == "audio")
            return s;
    ADD_FAILURE() << "no audio stream in " << path;
    return {};
}

/// ffmpeg's decode, 16-bit interleaved, in the file's own channel count.
std::vector<SInt16> Decode(const std::string& path)
{
    int status = -1;
    // No rate or channel option is given, so ffmpeg keeps the file's own. 24-bit and float sound
    // is brought to 16 bits here, which lets it be compared with the 16-bit input.
    const std::string raw = RunCapture("ffmpeg -v error -i " + ShellQuote(path) + " -map 0:a -f s16le - 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    std::vector<SInt16> v(raw.size() / 2);
    // The bytes are copied as they stand from s16le output, so the values are right only on a
    // little-endian host. The division above drops an odd last byte.
    std::memcpy(v.data(), raw.data(), v.size() * 2);
    return v;
}

std::string ErrorsOfDecode(const std::string& path)
{
    // Decodes everything and throws the sound away. At this log level ffmpeg prints errors alone,
    // and these are joined to the captured output, so an empty string means it complained of
    // nothing.
    return RunCapture("ffmpeg -v error -i " + ShellQuote(path) + " -f null - 2>&1");
}

TEST_F(ExportSoundOracle, RoundTripsAtTheAskedRateAndChannels)
{
    // The in fields describe the source and the settings describe the wanted output; where they
    // differ, the case also covers resampling or a change of channels. Lossless is set only where
    // rate and channels stay the same, so "twos mono from stereo" is false although its format is
    // plain PCM.
    const struct {
        const char* name;
        ExportSoundSettings settings;
        ExportForm form;
        double inRate;
        UInt32 inChannels;
        const char* codec;
        int rate, channels;
        bool lossless;
    } cases[] = {
        {"aac stereo", Settings(FourCC("aac "), 44100, 2, 16), ExportForm::QuickTime, 44100, 2, "aac", 44100, 2, false},
        {"aac mono", Settings(FourCC("mp4a"), 48000, 1, 16), ExportForm::ISO, 48000, 1, "aac", 48000, 1, false},
        {"aac 5.1", Settings(FourCC("aac "), 48000, 6, 16), ExportForm::ISO, 48000, 6, "aac", 48000, 6, false},
        {"aac resampled", Settings(FourCC("aac "), 48000, 2, 16), ExportForm::QuickTime, 44100, 2, "aac", 48000, 2, false},
        {"ac-3 stereo", Settings(FourCC("ac-3"), 48000, 2, 16), ExportForm::QuickTime, 48000, 2, "ac3", 48000, 2, false},
        {"ac-3 5.1 from stereo", Settings(FourCC("ac-3"), 44100, 6, 16), ExportForm::ISO, 44100, 2, "ac3", 44100, 6, false},
        {"alac 16", Settings(FourCC("alac"), 44100, 2, 16), ExportForm::QuickTime, 44100, 2, "alac", 44100, 2, true},
        {"alac 24", Settings(FourCC("alac"), 48000, 2, 24), ExportForm::ISO, 48000, 2, "alac", 48000, 2, true},
        {"twos", Settings(FourCC("twos"), 22050, 2, 16), ExportForm::QuickTime, 22050, 2, "pcm_s16be", 22050, 2, true},
        {"sowt", Settings(FourCC("sowt"), 8000, 1, 16), ExportForm::QuickTime, 8000, 1, "pcm_s16le", 8000, 1, true},
        {"in24", Settings(FourCC("in24"), 32000, 2, 24), ExportForm::QuickTime, 32000, 2, "pcm_s24be", 32000, 2, true},
        {"fl32", Settings(FourCC("fl32"), 44100, 1, 32), ExportForm::QuickTime, 44100, 1, "pcm_f32be", 44100, 1, true},
        {"lpcm 16", Settings(FourCC("lpcm"), 11025, 2, 16), ExportForm::QuickTime, 11025, 2, "pcm_s16be", 11025, 2, true},
        {"twos mono from stereo", Settings(FourCC("twos"), 16000, 1, 16), ExportForm::QuickTime, 16000, 2, "pcm_s16be",
         16000, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name becomes the file name, spaces included, so the path has to be quoted in
        // the shell commands.
        const std::string path = dir.path + "/" + c.name + (c.form == ExportForm::ISO ? ".mp4" : ".mov");
        const Made m = EncodeToFile(path, c.settings, c.form, c.inRate, c.inChannels, 1.0);
        // An ASSERT leaves the whole test, so the cases after a failing one are not run.
        ASSERT_FALSE(m.encoded.samples.empty());
        const TJsonValue s = AudioStream(path);
        EXPECT_EQ(s["codec_name"].text, c.codec);
        EXPECT_EQ(s["sample_rate"].Int(), c.rate);
        EXPECT_EQ(s["channels"].Int(), c.channels);
        EXPECT_EQ(ErrorsOfDecode(path), "");
        // The edit shows exactly the input's length at the output rate. ffmpeg skips the encoder's delay
        // but decodes the last coded packet whole.
        const double expected = double(m.input.size() / c.inChannels) * c.rate / c.inRate;
        // Compared in seconds with room for two output frames. For "aac resampled" 44100 input
        // frames become 44100 * 48000 / 44100 = 48000, so the duration should be 1.0 give or take
        // 2/48000.
        EXPECT_NEAR(std::stod(s["duration"].text), expected / c.rate, 2.0 / c.rate);
        const std::vector<SInt16> decoded = Decode(path);
        const double frames = double(decoded.size()) / c.channels;
        if (c.lossless) {
            EXPECT_EQ(frames, expected);
        } else {
            // Two frames of slack below, and less than one AC-3 frame of 1536 above, which also
            // covers an AAC packet of 1024. With 44100 expected, 44098 to 45635 frames pass.
            EXPECT_GE(frames, expected - 2);
            EXPECT_LT(frames, expected + 1536);
        }
        if (c.lossless) {
            // Comparing inside EXPECT_TRUE makes a failure print this message instead of elements
            // of the two vectors.
            EXPECT_TRUE(decoded == m.input) << "decoded differs from the input";
        }
    }
}

TEST_F(ExportSoundOracle, TheMP4ABitRateIsTheEsdsAvgBitrate)
{
    const struct {
        UInt32 bitRate;
        SInt16 channels;
        UInt32 rate;
    } cases[] = {{96000, 2, 44100}, {192000, 2, 48000}, {64000, 1, 44100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bitRate);
        const std::string path = dir.path + "/rate" + std::to_string(c.bitRate) + ".mp4";
        const double seconds = 4;
        const Made m = EncodeToFile(path, Settings(FourCC("mp4a"), c.rate, c.channels, 16, MP4ACodecSettings(c.bitRate)),
                                    ExportForm::ISO, c.rate, UInt32(c.channels), seconds, 0.3);
        // Bytes times 8 over the length of the coded frames, taken from the encoder's output
        // before any file is read. The check on ffprobe's figure below then tests what the file
        // says. Both allow a tenth either way: 96000 accepts 86400 to 105600.
        const double measured = double(m.encoded.TotalBytes()) * 8 / (double(m.encoded.Frames()) / c.rate);
        EXPECT_NEAR(measured, c.bitRate, 0.1 * c.bitRate);
        const TJsonValue s = AudioStream(path);
        EXPECT_NEAR(double(s["bit_rate"].Int()), c.bitRate, 0.1 * c.bitRate);
    }
}

// The lag at which the decoded sound best matches its source: 0 when the edit skips the encoder's delay.
int BestLag(const std::vector<SInt16>& source, const std::vector<SInt16>& decoded, UInt32 channels)
{
    // A plain cross-correlation of the first channel. A positive result means the decoded sound
    // comes late, as source frame i is matched with decoded frame i + lag.
    int best = 0;
    // Low enough that the first lag tried always replaces it, even with a negative score. If the
    // sound has 8192 frames or fewer, no products are summed, each score is 0 and the result stays
    // at -2048, so a check for 0 fails instead of passing by default.
    double bestScore = -1e300;
    const size_t n = std::min(source.size(), decoded.size()) / channels;
    for (int lag = -2048; lag <= 2048; ++lag) {
        double score = 0;
        // The margin of 4096 at both ends is twice the largest lag, so i + lag stays between 2048
        // and n - 2048 and never leaves the decoded data. Taking every third frame cuts the work
        // of 4097 lags; the lag itself still moves by single frames.
        for (size_t i = 4096; i + 4096 < n; i += 3) {
            const SInt64 j = SInt64(i) + lag;
            score += double(source[i * channels]) * decoded[size_t(j) * channels];
        }
        if (score > bestScore)
            bestScore = score, best = lag;
    }
    return best;
}

TEST_F(ExportSoundOracle, CodedSoundStaysAlignedWithItsSource)
{
    for (const OSType format : {FourCC("aac "), FourCC("ac-3")}) {
        SCOPED_TRACE(Name(format));
        for (const ExportForm form : {ExportForm::QuickTime, ExportForm::ISO}) {
            // The name doesn't hold the format, so the AC-3 round writes over the AAC files. That
            // works because each file is decoded before the next is written.
            const std::string path = dir.path + "/aligned" + (form == ExportForm::ISO ? ".mp4" : ".mov");
            // The last argument asks for noise. A steady tone matches itself again one period
            // later, while noise gives a single clear peak at the true lag.
            const Made m = EncodeToFile(path, Settings(format, 48000, 2, 16), form, 48000, 2, 1.0, 0.5);
            const std::vector<SInt16> decoded = Decode(path);
            EXPECT_EQ(BestLag(m.input, decoded, 2), 0);
        }
    }
}

TEST_F(ExportSoundOracle, AC3InAQuickTimeMovieCarriesTheFirstFrameHeader)
{
    const std::string path = dir.path + "/ac3.mov";
    const Made m = EncodeToFile(path, Settings(FourCC("ac-3"), 44100, 6, 16), ExportForm::QuickTime, 44100, 6, 0.5);
    ASSERT_FALSE(m.encoded.samples.empty());
    const Bytes file = exporttest::ReadFile(path);
    // The atom comes with its header: 4 bytes of size, 4 of type and 3 of content make the 11
    // checked next, and the content starts at index 8.
    const Bytes dac3 = FindAtom(file, FourCC("dac3"));
    ASSERT_EQ(dac3.size(), 11u);
    // The first frame sits right after the 'mdat' header, at 24 + 8.
    ASSERT_GT(file.size(), 40u);
    // 0x0B77 is the AC-3 sync word. Finding it proves that the offset is right before the header
    // fields are read from it; file[36] is byte 4 of the frame, after the sync word and a 16-bit
    // checksum.
    ASSERT_EQ(file[32], 0x0B);
    ASSERT_EQ(file[33], 0x77);
    // The three content bytes as one 24-bit number. From the top it holds fscod (2 bits), bsid
    // (5), bsmod (3), acmod (3), the LFE flag (1), the bit rate code (5) and 5 reserved bits,
    // which gives the shifts below.
    const UInt32 bits = UInt32(dac3[8]) << 16 | UInt32(dac3[9]) << 8 | dac3[10];
    EXPECT_EQ(bits >> 22, UInt32(file[36] >> 6));              // fscod
    // The frame header has two size codes for each bit rate, while 'dac3' stores the rate alone.
    // Codes 20 and 21, for example, both give 10.
    EXPECT_EQ((bits >> 5) & 31, UInt32(file[36] & 0x3F) >> 1);  // frame size code, halved
    EXPECT_EQ((bits >> 17) & 31, UInt32(file[37] >> 3));      // bsid
    EXPECT_EQ((bits >> 14) & 7, UInt32(file[37] & 7));         // bsmod
    EXPECT_EQ((bits >> 11) & 7, UInt32(file[38] >> 5));        // acmod
    // acmod 7 is three front and two surround channels. The sixth channel of 5.1 isn't part of
    // acmod and shows only in the LFE flag.
    EXPECT_EQ((bits >> 11) & 7, 7u);
    EXPECT_EQ((bits >> 10) & 1, 1u);                           // LFE, as 5.1 has
    const TJsonValue s = AudioStream(path);
    EXPECT_EQ(s["codec_name"].text, "ac3");
    EXPECT_EQ(s["channels"].Int(), 6);
    EXPECT_EQ(s["sample_rate"].Int(), 44100);
    EXPECT_EQ(ErrorsOfDecode(path), "");
}

TEST_F(ExportSoundOracle, MultichannelSoundKeepsItsChannels)
{
    // A tone in one channel of a 5.1 source (WAVE order: L, R, C, LFE, Ls, Rs) comes back in that channel.
    for (const OSType format : {FourCC("aac "), FourCC("ac-3")}) {
        // Right, centre and left surround. The codecs store channels in another order than WAVE
        // (AC-3 has the centre second), so a missing or wrong reordering moves the tone to a
        // different channel.
        for (const int loud : {1, 2, 4}) {
            SCOPED_TRACE(Name(format) + " channel " + std::to_string(loud));
            std::vector<SInt16> pcm;
            for (int i = 0; i < 48000; ++i)
                for (int c = 0; c < 6; ++c)
                    pcm.push_back(c == loud ? SInt16(std::lround(20000 * std::sin(2 * M_PI * 1000 * i / 48000.0))) : 0);
            std::unique_ptr<CExportEncoder> e;
            // The encoder is driven directly because EncodeToFile makes its own input, and this
            // test needs one tone among silent channels.
            ASSERT_EQ(ExportMakeSoundEncoder(Settings(format, 48000, 6, 16), {48000, 6}, ExportForm::ISO, &e), noErr);
            ASSERT_NE(e, nullptr);
            // 48000 is the count of frames; pcm holds six times as many values.
            const Encoded out = EncodeAll(*e, PCMDescription(FourCC("twos"), 16, 48000, 6), BigEndian16(pcm), 48000, 4800);
            const std::string path = dir.path + "/six.mp4";
            WriteSoundMovie(path, out, true);
            const std::vector<SInt16> decoded = Decode(path);
            // Makes sure that the energy loop below, which starts at frame 4096, has most of the
            // second to add up.
            ASSERT_GE(decoded.size(), size_t(6 * 40000));
            double energy[6] = {};
            // Steps by whole frames and leaves out the first 4096, so what the codec does at the
            // sudden start of the tone doesn't count. The bound keeps an incomplete last frame
            // out.
            for (size_t i = 6 * 4096; i + 6 <= decoded.size(); i += 6)
                for (int c = 0; c < 6; ++c)
                    energy[c] += double(decoded[i + size_t(c)]) * decoded[i + size_t(c)];
            for (int c = 0; c < 6; ++c)
                if (c != loud) {
                    // Each other channel must have less than a hundredth of the tone's energy,
                    // that is, lie more than 20 dB below it. If the loud channel came back silent,
                    // this would fail too, since nothing is less than 0.
                    EXPECT_LT(energy[c] * 100, energy[loud]) << "channel " << c;
                }
        }
    }
}

// ---- through the exporters

/// A settings container with root › 'soun' › 'ssct', 'ssrt', 'sscc', 'ssss' and 'cdec' when given.
QTAtomContainer SoundSettingsContainer(OSType format, UInt32 rate, SInt16 channels, SInt16 size, const Bytes& cdec = {})
{
    // The container belongs to the caller, who must release it with QTDisposeAtomContainer.
    QTAtomContainer c = nullptr;
    EXPECT_EQ(QTNewAtomContainer(&c), noErr);
    QTAtom soun = 0;
    // An atom without data, made first because the offset it returns is the parent for the inserts
    // that follow.
    EXPECT_EQ(QTInsertChild(c, kParentAtomIsContainer, FourCC("soun"), 1, 0, 0, nullptr, &soun), noErr);
    // Atom data is big-endian, so the bytes are set out by hand and don't depend on the host's
    // order.
    const UInt8 ssct[4] = {UInt8(format >> 24), UInt8(format >> 16), UInt8(format >> 8), UInt8(format)};
    // A 16.16 fixed number with no fraction: 48000 is 0xBB80 and becomes BB 80 00 00. Only 16 bits
    // of the rate are kept, so it must not exceed 65535.
    const UInt8 ssrt[4] = {UInt8(rate >> 8), UInt8(rate), 0, 0};
    const UInt8 sscc[2] = {UInt8(channels >> 8), UInt8(channels)};
    const UInt8 ssss[2] = {UInt8(size >> 8), UInt8(size)};
    EXPECT_EQ(QTInsertChild(c, soun, FourCC("ssct"), 1, 0, 4, ssct, nullptr), noErr);
    EXPECT_EQ(QTInsertChild(c, soun, FourCC("ssrt"), 1, 0, 4, ssrt, nullptr), noErr);
    EXPECT_EQ(QTInsertChild(c, soun, FourCC("sscc"), 1, 0, 2, sscc, nullptr), noErr);
    EXPECT_EQ(QTInsertChild(c, soun, FourCC("ssss"), 1, 0, 2, ssss, nullptr), noErr);
    // With no codec settings the atom is left out altogether, not inserted empty.
    if (!cdec.empty()) {
        EXPECT_EQ(QTInsertChild(c, soun, FourCC("cdec"), 1, 0, SInt32(cdec.size()), cdec.data(), nullptr), noErr);
    }
    return c;
}

// A client's sound: 16-bit big-endian stereo of tones and noise, in blocks of a tenth of a second.
struct ProgramSource {
    // Also the time scale under which the source is registered, so one unit of time is one frame
    // and times can index pcm directly.
    SInt32 rate = 44100;
    std::vector<SInt16> pcm;   // interleaved stereo
    // Holds the block that GetData hands out by pointer. It must outlive the call, and the next
    // call replaces it, so a block is valid only until then.
    Bytes buffer;
    SInt32 Frames() const { return SInt32(pcm.size() / 2); }

    static OSErr GetProperty(SRefCon refcon, SInt32, OSType type, void* value)
    {
        const auto* s = static_cast<const ProgramSource*>(refcon);
        switch (type) {
        // The length in frames over the rate as scale: 44100 / 44100 is one second.
        case FourCC("dura"): {
            TimeRecord r{};
            r.value = s->Frames();
            r.scale = s->rate;
            std::memcpy(value, &r, sizeof r);
            return noErr;
        }
        case FourCC("ssrt"): {
            // 44100 in 16.16 is 0xAC440000, which is too large for a signed 32-bit value, hence
            // the unsigned type. Unlike the atoms in the settings container, this is in host
            // order.
            const UnsignedFixed v = UnsignedFixed(s->rate) << 16;
            std::memcpy(value, &v, 4);
            return noErr;
        }
        case FourCC("ssct"): {
            const OSType v = FourCC("twos");
            std::memcpy(value, &v, 4);
            return noErr;
        }
        case FourCC("ssss"):
        case FourCC("sscc"): {
            const SInt16 v = type == FourCC("ssss") ? 16 : 2;
            std::memcpy(value, &v, 2);
            return noErr;
        }
        // A nonzero result tells the exporter that this source has no answer for the property.
        default: return -2;
        }
    }
    static OSErr GetData(SRefCon refcon, MovieExportGetDataParams* p)
    {
        auto* s = static_cast<ProgramSource*>(refcon);
        // An empty block with noErr marks the end of the sound; the other fields are left as they
        // were.
        if (p->requestedTime >= s->Frames()) {
            p->dataSize = 0;
            return noErr;
        }
        // A tenth of a second or whatever is left. At 44100 that is 4410 frames, but a request at
        // 43000 of 44100 gets the last 1100.
        const SInt32 n = std::min(s->rate / 10, s->Frames() - p->requestedTime);
        // Times count frames and pcm holds two values for each, so both ends are doubled.
        s->buffer = BigEndian16(std::vector<SInt16>(s->pcm.begin() + std::ptrdiff_t(p->requestedTime) * 2,
                                                    s->pcm.begin() + std::ptrdiff_t(p->requestedTime + n) * 2));
        p->actualTime = p->requestedTime;
        p->actualSampleCount = n;
        p->durationPerSample = 1;
        p->descType = FourCC("twos");
        p->dataPtr = reinterpret_cast<Ptr>(s->buffer.data());
        p->dataSize = SInt32(s->buffer.size());
        // No sample description goes with the block, so the exporter has to rely on descType and
        // on what GetProperty answers.
        p->desc = nullptr;
        p->sampleFlags = 0;
        return noErr;
    }
};

/// Exports a client's sound through an exporter with these settings.
OSErr ExportFromProcedures(OSType exporterType, QTAtomContainer settings, ProgramSource& source, const std::string& path)
{
    ComponentInstance e = OpenDefaultComponent(MovieExportType, exporterType);
    EXPECT_NE(e, nullptr);
    if (!e)
        return -1;
    // The first error skips the steps after it but not the clean-up. Settings go in before the
    // source is added, and both before the export runs.
    OSErr err = OSErr(MovieExportSetSettingsFromAtomContainer(e, settings));
    SInt32 id = 0;
    // The source's address is the refcon of both callbacks, so the source has to stay alive and in
    // place until the export returns.
    if (!err)
        err = OSErr(MovieExportAddDataSource(e, FourCC("soun"), source.rate, &id, ProgramSource::GetProperty,
                                             ProgramSource::GetData, &source));
    // Made even after an error, so the disposal below needs no condition.
    Handle alias = exporttest::AliasOf(path);
    if (!err)
        err = OSErr(MovieExportFromProceduresToDataRef(e, alias, FourCC("alis")));
    DisposeHandle(alias);
    CloseComponent(e);
    return err;
}

TEST_F(ExportSoundOracle, TheMovieExporterRecompressesAClientsSound)
{
    // The client's sound is 44100 Hz stereo in each case, so these settings also make the exporter
    // convert: up to 48000, down to 22050 mono, or out to six channels.
    const struct {
        const char* name;
        OSType exporter;
        OSType format;
        UInt32 rate;
        SInt16 channels, size;
        const char* codec;
    } cases[] = {
        {"aac into a QuickTime movie", FourCC("MooV"), FourCC("aac "), 48000, 2, 16, "aac"},
        {"alac into a QuickTime movie", FourCC("MooV"), FourCC("alac"), 44100, 1, 16, "alac"},
        {"in24 into a QuickTime movie", FourCC("MooV"), FourCC("in24"), 32000, 2, 24, "pcm_s24be"},
        {"ac-3 into an MPEG-4 file", FourCC("mpg4"), FourCC("ac-3"), 48000, 6, 16, "ac3"},
        {"aac into an MPEG-4 file", FourCC("M4V "), FourCC("aac "), 22050, 1, 16, "aac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramSource source;
        source.pcm = Program(source.rate, 2, 1.0);
        QTAtomContainer settings = SoundSettingsContainer(c.format, c.rate, c.channels, c.size);
        const std::string path = dir.path + "/" + c.name;
        ASSERT_EQ(ExportFromProcedures(c.exporter, settings, source, path), noErr);
        QTDisposeAtomContainer(settings);
        const TJsonValue s = AudioStream(path);
        EXPECT_EQ(s["codec_name"].text, c.codec);
        EXPECT_EQ(s["sample_rate"].Int(), c.rate);
        EXPECT_EQ(s["channels"].Int(), c.channels);
        // The edit shows the program alone: no priming or padding of the encoder.
        EXPECT_NEAR(std::stod(s["duration"].text), 1.0, 2.0 / c.rate);
        EXPECT_EQ(ErrorsOfDecode(path), "");
        const double seconds = double(Decode(path).size()) / c.channels / c.rate;
        // The upper bound leaves room for a last packet decoded whole. The longest here is AAC at
        // 22050, where 1024 frames take about 0.046 s.
        EXPECT_GT(seconds, 0.99);
        EXPECT_LT(seconds, 1.1);
    }
}

TEST_F(ExportSoundOracle, TheMovieExporterTakesTheMP4ABitRateFromTheEsds)
{
    for (const UInt32 bitRate : {64000u, 160000u}) {
        SCOPED_TRACE(bitRate);
        ProgramSource source;
        source.pcm = Program(source.rate, 2, 4.0, 0.3);
        QTAtomContainer settings = SoundSettingsContainer(FourCC("mp4a"), 44100, 2, 16, MP4ACodecSettings(bitRate));
        const std::string path = dir.path + "/rate" + std::to_string(bitRate) + ".mov";
        ASSERT_EQ(ExportFromProcedures(FourCC("MooV"), settings, source, path), noErr);
        QTDisposeAtomContainer(settings);
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(path, {}, &probe));
        long long bytes = 0, packets = 0;
        // The rate is worked out from the sizes of the packets in the file, not from a figure the
        // file states about itself.
        for (const TJsonValue& p : probe["packets"].items)
            bytes += p["size"].Int(), ++packets;
        // Four seconds at 44100 make about 172 packets of 1024 frames, so a far shorter file stops
        // here. It also keeps the division below away from zero.
        ASSERT_GT(packets, 100);
        // An AAC packet stands for 1024 frames, so 173 packets last about 4.02 s. For 160000 the
        // result may lie between 144000 and 176000.
        EXPECT_NEAR(double(bytes) * 8 / (double(packets) * 1024 / 44100), bitRate, 0.1 * bitRate);
    }
}

TEST_F(ExportSoundOracle, AMovieRecompressedToAC3CarriesTheFirstFrameHeader)
{
    exporttest::PatternMovie pm;
    exporttest::MakePatternMovie(dir.path + "/pattern.mov", 25, 1.0, &pm);
    ASSERT_NE(pm.movie, nullptr);
    QTAtomContainer settings = SoundSettingsContainer(FourCC("ac-3"), 48000, 2, 16);
    ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(e, settings), noErr);
    QTDisposeAtomContainer(settings);
    const std::string path = dir.path + "/ac3 of pattern.mov";
    Handle alias = exporttest::AliasOf(path);
    // A null track with the range from 0 to the movie's duration exports the whole movie. The
    // sound comes from its own track here, not from client callbacks.
    EXPECT_EQ(MovieExportToDataRef(e, alias, FourCC("alis"), pm.movie, nullptr, 0, GetMovieDuration(pm.movie)), noErr);
    DisposeHandle(alias);
    CloseComponent(e);

    const TJsonValue s = AudioStream(path);
    EXPECT_EQ(s["codec_name"].text, "ac3");
    EXPECT_EQ(s["sample_rate"].Int(), 48000);
    EXPECT_EQ(s["channels"].Int(), 2);
    EXPECT_EQ(ErrorsOfDecode(path), "");
    // The 'dac3' against the first frame, as our reader gives the track's samples.
    const Bytes dac3 = FindAtom(exporttest::ReadFile(path), FourCC("dac3"));
    ASSERT_EQ(dac3.size(), 11u);
    // This file also holds video, so the sound is fetched through the track and not from a fixed
    // offset in the file.
    Movie out = exporttest::OpenMovie(path);
    ASSERT_NE(out, nullptr);
    const exporttest::MediaContent sound = exporttest::ContentOf(out, FourCC("soun"));
    DisposeMovie(out);
    // Bytes up to f[6] are read below, so a track with too little sound must stop the test here.
    ASSERT_GT(sound.all.size(), 8u);
    const Bytes& f = sound.all;
    ASSERT_EQ(f[0], 0x0B);
    ASSERT_EQ(f[1], 0x77);
    const UInt32 bits = UInt32(dac3[8]) << 16 | UInt32(dac3[9]) << 8 | dac3[10];
    EXPECT_EQ(bits >> 22, UInt32(f[4] >> 6));
    EXPECT_EQ((bits >> 5) & 31, UInt32(f[4] & 0x3F) >> 1);
    EXPECT_EQ((bits >> 17) & 31, UInt32(f[5] >> 3));
    EXPECT_EQ((bits >> 14) & 7, UInt32(f[5] & 7));
    // Only agreement between atom and frame is checked here; the channel count itself was checked
    // through ffprobe above.
    EXPECT_EQ((bits >> 11) & 7, UInt32(f[6] >> 5));
    // The video came through as it was.
    const TJsonValue probe = [&] {
        TJsonValue p;
        EXPECT_TRUE(FFprobe(path, {}, &p));
        return p;
    }();
    int video = 0;
    // Each comparison adds 0 or 1, so this counts the video streams. A lost track and a doubled
    // one both fail the check for 1.
    for (const TJsonValue& st : probe["streams"].items)
        video += st["codec_type"].text == "video";
    EXPECT_EQ(video, 1);
}

}   // namespace
