/*
 * Checks the readers that turn MPEG audio, AC-3, E-AC-3 and LPCM headers into a PSAudioStreamInfo.
 * The file-based tests have ffmpeg encode a sine tone, walk the result frame by frame or cut out a
 * PES payload, and compare each record with ffprobe and with arithmetic done here. The other two
 * tests feed hand-built bytes, so refusals and rare field codes are covered without an encoder.
 * Most records are filled with a non-zero pattern before the call, so a refusing reader has to
 * clear the record itself to pass.
 */
#include "parsers/mpegps/PSAudioHeaders.h"

#include "FfmpegFixtures.h"

#include "components/ac3/AC3FrameInfo.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using mpegpstest::Bytes;

// Compares raw bytes, so padding inside the record has to be zero too. Clearing the record field
// by field could leave padding behind and fail here.
bool AllZero(const PSAudioStreamInfo& info)
{
    PSAudioStreamInfo zero;
    std::memset(&zero, 0, sizeof zero);
    return std::memcmp(&info, &zero, sizeof info) == 0;
}

// A record in which no byte is zero, so a field the reader forgets to set shows up as 0x5A5A...
// instead of passing as a plausible 0.
PSAudioStreamInfo Garbage()
{
    PSAudioStreamInfo info;
    std::memset(&info, 0x5A, sizeof info);
    return info;
}

// Gives -1 for a key that is absent or "N/A", a value no valid rate or channel count can match.
// The count test comes first because operator[] would insert a missing key and std::stoi throws on
// text that is not a number.
int ProbeInt(std::map<std::string, std::string>& probe, const char* key)
{
    return probe.count(key) && probe[key] != "N/A" ? std::stoi(probe[key]) : -1;
}

TEST(PSAudioHeadersTest, MpegAudioFramesAgreeWithFfprobe)
{
    NEED_FFMPEG();
    struct Case {
        const char* name;
        std::string args;
        int32_t rate, kbps, channels;
    };
    const Case cases[] = {
        {"a48.mp2", "-f lavfi -i sine=r=48000:d=1 -ac 2 -c:a mp2 -b:a 192k -f mp2", 48000, 192, 2},
        {"a44.mp2", "-f lavfi -i sine=r=44100:d=1 -ac 2 -c:a mp2 -b:a 192k -f mp2", 44100, 192, 2},
        {"mono.mp2", "-f lavfi -i sine=r=32000:d=1 -ac 1 -c:a mp2 -b:a 64k -f mp2", 32000, 64, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = mpegpstest::Make(c.name, c.args);
        ASSERT_FALSE(path.empty());
        auto probe = mpegpstest::ProbeStream(path, "a");
        EXPECT_EQ(ProbeInt(probe, "sample_rate"), c.rate);
        EXPECT_EQ(ProbeInt(probe, "channels"), c.channels);
        EXPECT_EQ(ProbeInt(probe, "bit_rate"), c.kbps * 1000);
        const Bytes s = mpegpstest::ReadFile(path);
        // Every frame's size is the distance to the next header; padded frames are one byte longer.
        BitStream stream(s.data(), int32_t(s.size()));
        int frames = 0, padded = 0;
        // Four bytes are one whole header; a shorter tail ends the walk and is then caught by the
        // position check after the loop.
        while (stream.GetBytesLeft() >= 4) {
            PSAudioStreamInfo info = Garbage();
            const int32_t at = stream.GetBytePosition();
            ASSERT_TRUE(ReadMPEGAudioHeader(stream, &info, false)) << at;
            EXPECT_EQ(info.codecType, FourCC("m1a "));
            EXPECT_EQ(info.layer, 2);
            EXPECT_EQ(info.mpeg2, 0);
            EXPECT_EQ(info.headerOffset, 0);
            EXPECT_EQ(info.sampleRate, c.rate);
            EXPECT_EQ(info.bitRate, c.kbps);
            EXPECT_EQ(info.channels, c.channels);
            EXPECT_EQ(info.samplesPerFrame, 1152);
            // Durations are in 90 kHz ticks: 1152 samples at 48000 Hz last 1152 * 90000 / 48000 =
            // 2160 ticks.
            EXPECT_DOUBLE_EQ(info.frameDurationExact, 1152.0 * 90000 / c.rate);
            // The padding flag is bit 1 of the third header byte. It is read straight from the
            // file, so the expected size does not depend on the reader under test.
            padded += (s[size_t(at) + 2] >> 1) & 1;
            // 1152 samples are 144 bytes per unit of bit rate over sample rate, rounded down: 192k
            // at 48000 gives 576, 192k at 44100 gives 626 (from 626.9), and 64k at 32000 gives
            // 288.
            const int32_t base = 144 * c.kbps * 1000 / c.rate;
            EXPECT_EQ(info.frameSize, base + ((s[size_t(at) + 2] >> 1) & 1));
            // Sets the position from the frame's start, so the walk does not depend on where the
            // reader leaves the stream. A wrong frameSize makes the next header read fail.
            stream.SetBytePosition(at + info.frameSize);
            ++frames;
        }
        // Landing exactly on the end proves that the sizes add up to the whole file, the last
        // frame included.
        EXPECT_EQ(stream.GetBytePosition(), int32_t(s.size()));
        // One second holds about 41 frames at 48000 Hz and about 27 at 32000 Hz, so 20 is a floor
        // that rules out a walk that ended early.
        EXPECT_GT(frames, 20);
        if (c.rate == 48000) {
            BitStream first(s.data(), int32_t(s.size()));
            PSAudioStreamInfo info;
            ASSERT_TRUE(ReadMPEGAudioHeader(first, &info, false));
            EXPECT_EQ(info.frameSize, 576);
            EXPECT_EQ(info.frameDuration, 2160);
            EXPECT_EQ(padded, 0);
        }
        // At 44100 Hz the exact size is about 626.9 bytes, so the encoder must pad most frames to
        // hold the rate. Without a padded frame the extra-byte case would go untested.
        if (c.rate == 44100) {
            EXPECT_GT(padded, 0);
        }
        // The search finds the first frame behind junk and reports its offset.
        Bytes junk(37, 0x00);
        // A lone 0xFF followed by zero looks like the start of a sync word; the search has to step
        // over it and go on to offset 37.
        junk[5] = 0xFF;
        junk.insert(junk.end(), s.begin(), s.begin() + 1000);
        BitStream searching(junk.data(), int32_t(junk.size()));
        PSAudioStreamInfo found;
        ASSERT_TRUE(ReadMPEGAudioHeader(searching, &found, true));
        EXPECT_EQ(found.headerOffset, 37);
        BitStream notSearching(junk.data(), int32_t(junk.size()));
        PSAudioStreamInfo none = Garbage();
        // Without searching, the header must stand at the current position. Here that is a zero
        // byte, so the call fails although a good frame follows.
        EXPECT_FALSE(ReadMPEGAudioHeader(notSearching, &none, false));
        EXPECT_TRUE(AllZero(none));
    }
}

// Cuts the stream into whole frames using the components parser, not the reader under test. It
// stops at the first header that does not parse or the first frame that runs past the end, and
// returns what it has so far.
std::vector<Bytes> SplitAC3(const Bytes& s, bool eac3)
{
    std::vector<Bytes> frames;
    size_t at = 0;
    while (s.size() - at >= 8) {
        AC3FrameInfo info;
        // The size is checked against the remaining bytes before the position moves, so s.size() -
        // at cannot wrap around. A negative size becomes huge in the cast and ends the loop as
        // well.
        if (ParseAC3FrameHeader(&s[at], s.size() - at, &info) != 0 || size_t(info.frameBytes) > s.size() - at)
            break;
        (void)eac3;
        frames.emplace_back(s.begin() + long(at), s.begin() + long(at) + info.frameBytes);
        at += size_t(info.frameBytes);
    }
    return frames;
}

TEST(PSAudioHeadersTest, AC3FramesAgreeWithFfprobeAndTheComponentsParser)
{
    NEED_FFMPEG();
    struct Case {
        const char* name;
        std::string args;
        OSType codec;
        int32_t rate, channels, acmod;
    };
    // The last column is the expected acmod, which leaves out the low-frequency channel: the
    // six-channel file has acmod 7, five full channels, and the sixth is counted apart.
    const Case cases[] = {
        {"a44.ac3", "-f lavfi -i sine=r=44100:d=1 -ac 2 -c:a ac3 -b:a 192k -f ac3", FourCC("ac-3"), 44100, 2, 2},
        {"a51.ac3", "-f lavfi -i sine=r=48000:d=1 -ac 6 -c:a ac3 -b:a 448k -f ac3",
         FourCC("ac-3"), 48000, 6, 7},
        {"a.eac3", "-f lavfi -i sine=r=48000:d=1 -ac 2 -c:a eac3 -b:a 192k -f eac3", FourCC("ec-3"), 48000, 2, 2},
        {"a32.eac3", "-f lavfi -i sine=r=32000:d=1 -ac 1 -c:a eac3 -b:a 96k -f eac3", FourCC("ec-3"), 32000, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = mpegpstest::Make(c.name, c.args);
        ASSERT_FALSE(path.empty());
        auto probe = mpegpstest::ProbeStream(path, "a");
        const Bytes s = mpegpstest::ReadFile(path);
        const auto frames = SplitAC3(s, c.codec == FourCC("ec-3"));
        // One second is about 20 to 31 frames of 1536 samples. This has to be an ASSERT, because
        // frames[0] is used after the loop.
        ASSERT_GT(frames.size(), 10u);
        int odd = 0;
        for (const Bytes& f : frames) {
            BitStream stream(f.data(), int32_t(f.size()));
            PSAudioStreamInfo info = Garbage();
            ASSERT_TRUE(ReadAC3Header(stream, &info, false));
            AC3FrameInfo theirs;
            ASSERT_EQ(ParseAC3FrameHeader(f.data(), f.size(), &theirs), 0);
            EXPECT_EQ(info.codecType, c.codec);
            EXPECT_EQ(info.frameSize, theirs.frameBytes);
            EXPECT_EQ(info.frameSize, int32_t(f.size()));
            EXPECT_EQ(info.sampleRate, theirs.sampleRate);
            EXPECT_EQ(info.channels, theirs.channels);
            EXPECT_EQ(info.samplesPerFrame, theirs.samplesPerFrame);
            EXPECT_EQ(info.sampleRate, ProbeInt(probe, "sample_rate"));
            EXPECT_EQ(info.channels, ProbeInt(probe, "channels"));
            EXPECT_EQ(info.acmod, c.acmod);
            EXPECT_EQ(info.byteSwapped, 0);
            // The bsid tells the two formats apart: the encoder writes 8 for AC-3 and 16 for
            // E-AC-3.
            EXPECT_EQ(info.bsid, c.codec == FourCC("ac-3") ? 8 : 16);
            EXPECT_DOUBLE_EQ(info.frameDurationExact, info.samplesPerFrame * 90000.0 / info.sampleRate);
            if (c.codec == FourCC("ac-3")) {
                EXPECT_EQ(info.bitRate * 1000, ProbeInt(probe, "bit_rate"));
                EXPECT_EQ(info.samplesPerFrame, 1536);
                odd += info.frmsizecod & 1;
                // 192 kbit/s at 44100 Hz needs 1536 * 192000 / 8 / 44100 = 835.9 bytes a frame.
                // Frames are whole 16-bit words, so the stream mixes 834 and 836.
                if (c.rate == 44100) {
                    // One word more for the odd code of the same bit rate.
                    EXPECT_EQ(info.frameSize, (info.frmsizecod & 1) ? 836 : 834);
                }
            } else {
                // E-AC-3 has no size table: the field holds the frame's length in 16-bit words
                // less one, so a 768-byte frame carries 383.
                EXPECT_EQ(info.frmsizecod, int32_t(f.size()) / 2 - 1);
            }
        }
        // The average of 835.9 can only be reached with the longer frames, so at least one odd
        // code must have been seen.
        if (c.rate == 44100) {
            EXPECT_GT(odd, 0);
        }

        // Byte-swapped: parsed where it stands, not found by the search.
        Bytes swapped = frames[0];
        // Swaps the two bytes of every 16-bit word, turning the sync bytes 0B 77 into 77 0B. The
        // bound i + 1 keeps a last unpaired byte from being swapped past the end.
        for (size_t i = 0; i + 1 < swapped.size(); i += 2)
            std::swap(swapped[i], swapped[i + 1]);
        BitStream a(swapped.data(), int32_t(swapped.size()));
        PSAudioStreamInfo plain, swappedInfo;
        BitStream b(frames[0].data(), int32_t(frames[0].size()));
        ASSERT_TRUE(ReadAC3Header(b, &plain, false));
        ASSERT_TRUE(ReadAC3Header(a, &swappedInfo, false));
        EXPECT_EQ(swappedInfo.byteSwapped, 1);
        // The flag is the one difference expected between the two records. Once it is cleared, the
        // rest must match byte for byte, padding included.
        swappedInfo.byteSwapped = 0;
        EXPECT_EQ(std::memcmp(&plain, &swappedInfo, sizeof plain), 0);
        BitStream search(swapped.data(), int32_t(swapped.size()));
        EXPECT_FALSE(ReadAC3Header(search, &swappedInfo, true));
        // The search finds an unswapped frame after other bytes.
        Bytes behind(13, 0x77);
        // The last filler byte 0x77 and the frame's first byte 0x0B form a swapped sync word at
        // offset 12. The search must pass over it and report 13.
        behind.insert(behind.end(), frames[0].begin(), frames[0].end());
        BitStream found(behind.data(), int32_t(behind.size()));
        ASSERT_TRUE(ReadAC3Header(found, &swappedInfo, true));
        EXPECT_EQ(swappedInfo.headerOffset, 13);
    }
}

TEST(PSAudioHeadersTest, Refusals)
{
    struct Case {
        const char* name;
        // The four header bytes as one number, first byte highest. Each refused row changes a
        // single field of the "good" row, so the refusal can only come from that field.
        uint32_t header;
        bool accepted;
    };
    // 0xFFFD: MPEG-1 Layer II without CRC; bit-rate index 11 (192k), 48 kHz.
    const Case mpeg[] = {
        {"good", 0xFFFDB404, true},         {"ID bit 0", 0xFFF5B404, false},   {"Layer III", 0xFFFBB404, false},
        {"layer code 0", 0xFFF9B404, false}, {"bit-rate index 0", 0xFFFD0404, false},
        {"bit-rate index 15", 0xFFFDF404, false}, {"sampling code 3", 0xFFFDBC04, false},
        {"Layer I", 0xFFFFB404, true},      {"sync", 0xFFEDB404, false},
    };
    for (const Case& c : mpeg) {
        SCOPED_TRACE(c.name);
        // The quick test and the full reader must give the same verdict on every row.
        EXPECT_EQ(IsMPEGAudioHeader(c.header), c.accepted);
        const Bytes b = {uint8_t(c.header >> 24), uint8_t(c.header >> 16), uint8_t(c.header >> 8), uint8_t(c.header),
                         0, 0, 0, 0};
        BitStream stream(b.data(), int32_t(b.size()));
        PSAudioStreamInfo info = Garbage();
        EXPECT_EQ(ReadMPEGAudioHeader(stream, &info, false), c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(AllZero(info));
        }
    }
    PSAudioStreamInfo layer1;
    // Just the four header bytes, without the frame they announce: the reader must succeed from
    // the header alone.
    const Bytes l1 = {0xFF, 0xFF, 0xB4, 0x04};
    BitStream s1(l1.data(), 4);
    ASSERT_TRUE(ReadMPEGAudioHeader(s1, &layer1, false));
    EXPECT_EQ(layer1.layer, 1);
    EXPECT_EQ(layer1.samplesPerFrame, 384);
    // The same bit-rate index 11 that means 192 in Layer II means 352 in Layer I, so the table
    // must be chosen by layer.
    EXPECT_EQ(layer1.bitRate, 352);
    EXPECT_EQ(layer1.frameSize, 4 * (12 * 352000 / 48000));

    struct AC3Case {
        const char* name;
        // The bsid is the top five bits of the sixth byte: 0x40 gives 8, 0x58 gives 11 and 0x80
        // gives 16. It decides how the bytes before it are read: 0x14 is a rate and size code in
        // AC-3, while 0x00 0x5F in E-AC-3 is a size of 95 + 1 words.
        Bytes bytes;
        bool accepted;
    };
    // sync, crc1, fscod/frmsizecod, bsid/bsmod, acmod...
    const AC3Case ac3[] = {
        {"AC-3 48k 192k", {0x0B, 0x77, 0, 0, 0x14, 0x40, 0x40, 0}, true},
        {"AC-3 fscod 3", {0x0B, 0x77, 0, 0, 0xD4, 0x40, 0x40, 0}, false},
        {"AC-3 frmsizecod 38", {0x0B, 0x77, 0, 0, 0x26, 0x40, 0x40, 0}, false},
        {"bsid 11", {0x0B, 0x77, 0x00, 0x5F, 0x04, 0x58, 0x40, 0}, false},
        {"E-AC-3 bsid 16", {0x0B, 0x77, 0x00, 0x5F, 0x34, 0x80, 0, 0}, true},
        {"E-AC-3 both rate codes 3", {0x0B, 0x77, 0x00, 0x5F, 0xF4, 0x80, 0, 0}, false},
        {"E-AC-3 too small", {0x0B, 0x77, 0x00, 0x02, 0x34, 0x80, 0, 0}, false},
    };
    for (const AC3Case& c : ac3) {
        SCOPED_TRACE(c.name);
        BitStream stream(c.bytes.data(), int32_t(c.bytes.size()));
        PSAudioStreamInfo info = Garbage();
        EXPECT_EQ(ReadAC3Header(stream, &info, false), c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(AllZero(info));
        }
        // This row is refused for its size: a field of 2 means 3 words, or 6 bytes. Only the
        // reader's verdict is checked for it, not that of IsAC3Header.
        if (std::string(c.name) != "E-AC-3 too small") {
            const uint32_t high = uint32_t(c.bytes[0]) << 24 | uint32_t(c.bytes[1]) << 16 | uint32_t(c.bytes[2]) << 8 | c.bytes[3];
            const uint32_t low = uint32_t(c.bytes[4]) << 24 | uint32_t(c.bytes[5]) << 16 | uint32_t(c.bytes[6]) << 8 | c.bytes[7];
            // The low word, bytes 4 to 7, is the first argument, and the high word with the sync
            // is the second.
            EXPECT_EQ(IsAC3Header(low, high), c.accepted);
        }
    }
    // The swapped sync word alone does not pass the test.
    EXPECT_FALSE(IsAC3Header(0x40144000, 0x770B0000));
}

// The payload of the first PES packet with this stream id (and sub-stream byte, when not 0) in a program
// or transport stream.
Bytes FirstPayload(const Bytes& s, uint8_t streamId, bool transport, size_t packetSize = 188)
{
    // A program stream is scanned byte by byte for the start code 00 00 01 and the stream id; pack
    // headers are not interpreted.
    if (!transport) {
        for (size_t i = 0; i + 9 < s.size(); ++i)
            if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == streamId) {
                // The 16-bit packet length counts from the byte after itself, hence i + 6. The end
                // is clamped in case the file stops inside the packet.
                const size_t end = std::min(s.size(), i + 6 + (size_t(s[i + 4]) << 8 | s[i + 5]));
                // Byte 8 is the length of the optional header fields, which begin at byte 9: with
                // a length of 5 the payload starts at i + 14.
                return Bytes(s.begin() + long(i + 9 + s[i + 8]), s.begin() + long(end));
            }
        return {};
    }
    // Packets of 192 bytes carry four bytes ahead of the sync byte. Starting at the prefix keeps p
    // on 0x47 for both packet sizes.
    const size_t prefix = packetSize - 188;
    for (size_t p = prefix; p + 188 <= s.size(); p += packetSize) {
        // Bit 0x40 marks a packet in which a new PES packet starts; its header cannot be found in
        // the others.
        if (s[p] != 0x47 || !(s[p + 1] & 0x40))
            continue;
        size_t q = p + 4;
        // An adaptation field comes before the payload when bit 0x20 is set. Its length byte does
        // not count itself, hence the extra 1.
        if (s[p + 3] & 0x20)
            q += 1 + s[p + 4];
        // The result ends with this one transport packet, so it may be only the beginning of the
        // PES payload. That is enough for the header fields, but the sample count need not be that
        // of the whole PES packet.
        if (q + 9 < p + 188 && s[q] == 0 && s[q + 1] == 0 && s[q + 2] == 1 && s[q + 3] == streamId)
            return Bytes(s.begin() + long(q + 9 + s[q + 8]), s.begin() + long(p + 188));
    }
    return {};
}

TEST(PSAudioHeadersTest, LPCMHeadersFromFfmpeg)
{
    NEED_FFMPEG();
    const std::string sine = "-f lavfi -i sine=r=48000:d=1 -ac 2 ";
    const std::string dvd = mpegpstest::Make("pcm.vob", sine + "-c:a pcm_dvd -f vob");
    const std::string bluray = mpegpstest::Make("pcm.m2ts", sine + "-c:a pcm_bluray -f mpegts -mpegts_m2ts_mode 1");
    const std::string smpte = mpegpstest::Make("pcm.ts", sine + "-c:a s302m -strict -2 -f mpegts");
    ASSERT_FALSE(dvd.empty() || bluray.empty() || smpte.empty());
    struct Case {
        const char* name;
        std::string path;
        Bytes header;
        bool (*read)(BitStream&, PSAudioStreamInfo*);
        OSType subtype;
        int32_t headerLength;
    };
    Bytes d = FirstPayload(mpegpstest::ReadFile(dvd), 0xBD, false);
    // FirstPayload returns an empty buffer when nothing matches, so the size is checked before
    // d[0] and the erase.
    ASSERT_GT(d.size(), 4u);
    EXPECT_EQ(d[0], 0xA0);
    d.erase(d.begin(), d.begin() + 4);   // sub-stream id, frame count, first access unit
    const Case cases[] = {
        {"pcmd", dvd, d, ReadLPCMHeaderPCMD, FourCC("pcmd"), 3},
        {"pcmv", bluray, FirstPayload(mpegpstest::ReadFile(bluray), 0xBD, true, 192), ReadLPCMHeaderPCMV,
         FourCC("pcmv"), 4},
        {"pcms", smpte, FirstPayload(mpegpstest::ReadFile(smpte), 0xBD, true), ReadLPCMHeaderPCMS, FourCC("pcms"), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.header.size(), 14u);
        auto probe = mpegpstest::ProbeStream(c.path, "a");
        BitStream stream(c.header.data(), int32_t(c.header.size()));
        PSAudioStreamInfo info = Garbage();
        ASSERT_TRUE(c.read(stream, &info));
        EXPECT_EQ(info.codecType, FourCC("lpcm"));
        EXPECT_EQ(info.pcmSubtype, c.subtype);
        EXPECT_EQ(info.sampleRate, ProbeInt(probe, "sample_rate"));
        EXPECT_EQ(info.channels, ProbeInt(probe, "channels"));
        const int raw = ProbeInt(probe, "bits_per_raw_sample");
        // When ffprobe gives no raw bit depth, the sample format s16 stands for 16 bits. Any other
        // format yields -1, which fails the check instead of hiding the gap.
        EXPECT_EQ(info.bitsPerSample, raw > 0 ? raw : probe["sample_fmt"] == "s16" ? 16 : -1);
        EXPECT_EQ(info.pcmHeaderLength, c.headerLength);
        // The sample count depends on how much payload was found, so the duration is checked
        // against the record's own count, not a fixed number.
        EXPECT_EQ(info.frameDuration, info.samplesPerFrame * 90000 / info.sampleRate);
        EXPECT_GT(info.samplesPerFrame, 0);
    }
}

TEST(PSAudioHeadersTest, LPCMHeaderTable)
{
    struct Case {
        const char* name;
        bool (*read)(BitStream&, PSAudioStreamInfo*);
        Bytes bytes;
        bool accepted;
        // The defaults let refused rows end after accepted; the loop moves on before it would use
        // them.
        int32_t bits = 0, rate = 1, channels = 0, samples = 0, frameSize = 0, kbps = 0;
    };
    // The length is part of the test: pcmv needs 8 bytes and pcms 14, while pcmh and pcmd derive
    // their sample count from the size of the whole buffer.
    auto pad = [](Bytes b, size_t n) {
        b.resize(n, 0);
        return b;
    };
    // Bit rates follow the stored width, not the reported one. The 20-bit pcmv row is stored in 24
    // bits: 192000 * 2 * 24 / 1000 = 9216. pcms adds four bits to each sample, so 24 bits in 8
    // channels take 224 bits, and 1200 * 8 / 224 rounds down to 42 samples. For pcmv and pcms the
    // frame size is the payload plus the 4-byte header; for pcmh and pcmd it is the buffer length.
    const Case cases[] = {
        // pcmv: payload 960, stereo (3), 48 kHz, 16 bits: 960 * 8 / 32 = 240 samples.
        {"pcmv stereo", ReadLPCMHeaderPCMV, pad({0x03, 0xC0, 0x31, 0x40}, 8), true, 16, 48000, 2, 240, 964, 1536},
        {"pcmv mono reports 2", ReadLPCMHeaderPCMV, pad({0x03, 0xC0, 0x11, 0x40}, 8), true, 16, 48000, 2, 240, 964, 1536},
        {"pcmv 0x0B403140", ReadLPCMHeaderPCMV, pad({0x0B, 0x40, 0x31, 0x40}, 8), true, 16, 48000, 6, 240, 2884, 4608},
        {"pcmv 24 bits 96k 5.1", ReadLPCMHeaderPCMV, pad({0x10, 0xE0, 0x94, 0xC0}, 8), true, 24, 96000, 6, 240, 4324, 13824},
        {"pcmv 20 bits in 24", ReadLPCMHeaderPCMV, pad({0x02, 0x40, 0x35, 0x80}, 8), true, 20, 192000, 2, 96, 580, 9216},
        {"pcmv bits code 0", ReadLPCMHeaderPCMV, pad({0x03, 0xC0, 0x31, 0x00}, 8), false},
        {"pcmv rate code 2", ReadLPCMHeaderPCMV, pad({0x03, 0xC0, 0x32, 0x40}, 8), false},
        {"pcmv channel code 0", ReadLPCMHeaderPCMV, pad({0x03, 0xC0, 0x01, 0x40}, 8), false},
        {"pcmv channel code 12", ReadLPCMHeaderPCMV, pad({0x03, 0xC0, 0xC1, 0x40}, 8), false},
        {"pcmv short", ReadLPCMHeaderPCMV, pad({0x03, 0xC0, 0x31, 0x40}, 7), false},
        // pcms: payload 1200, 2 channels (code 0), 16 bits in 20: 1200 * 8 / 40 = 240 samples.
        {"pcms", ReadLPCMHeaderPCMS, pad({0x04, 0xB0, 0x00, 0x00}, 14), true, 16, 48000, 2, 240, 1204, 1920},
        {"pcms 24 bits 8 channels", ReadLPCMHeaderPCMS, pad({0x04, 0xB0, 0xC0, 0x20}, 14), true, 24, 48000, 8, 42, 1204, 10752},
        {"pcms bits code 3", ReadLPCMHeaderPCMS, pad({0x04, 0xB0, 0x00, 0x30}, 14), false},
        {"pcms alignment bits", ReadLPCMHeaderPCMS, pad({0x04, 0xB0, 0x00, 0x01}, 14), false},
        {"pcms short", ReadLPCMHeaderPCMS, pad({0x04, 0xB0, 0x00, 0x00}, 13), false},
        // pcmh: 16 bits (code 0), 44.1 kHz (3), stereo (1); 45 bytes: (360 - 40) / 32 = 10 samples.
        {"pcmh", ReadLPCMHeaderPCMH, pad({0x00, 0x31}, 45), true, 16, 44100, 2, 10, 45, 1411},
        {"pcmh 24 bits 192k", ReadLPCMHeaderPCMH, pad({0x01, 0x20}, 29), true, 24, 192000, 1, 8, 29, 4608},
        {"pcmh bits code 3", ReadLPCMHeaderPCMH, pad({0x01, 0x80}, 45), false},
        {"pcmh rate code 4", ReadLPCMHeaderPCMH, pad({0x00, 0x41}, 45), false},
        {"pcmh channel code 8", ReadLPCMHeaderPCMH, pad({0x00, 0x38}, 45), false},
        {"pcmh short", ReadLPCMHeaderPCMH, pad({0x00, 0x31}, 8), false},
        // pcmd: 20 bits (1), 96 kHz (1), 6 channels (5); 63 bytes: (504 - 24) / 120 = 4 samples.
        {"pcmd", ReadLPCMHeaderPCMD, pad({0x00, 0x55}, 63), true, 20, 96000, 6, 4, 63, 11520},
        {"pcmd bits code 3", ReadLPCMHeaderPCMD, pad({0x00, 0xC1}, 63), false},
        {"pcmd rate code 2", ReadLPCMHeaderPCMD, pad({0x00, 0x21}, 63), false},
        {"pcmd short", ReadLPCMHeaderPCMD, pad({0x00, 0x01}, 6), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BitStream stream(c.bytes.data(), int32_t(c.bytes.size()));
        PSAudioStreamInfo info = Garbage();
        // An ASSERT, because after a wrong verdict the field checks below would say nothing
        // useful; it ends the test at this row.
        ASSERT_EQ(c.read(stream, &info), c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(AllZero(info));
            continue;
        }
        EXPECT_EQ(info.bitsPerSample, c.bits);
        EXPECT_EQ(info.sampleRate, c.rate);
        EXPECT_EQ(info.sampleRate2, c.rate);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.channels2, c.channels);
        EXPECT_EQ(info.samplesPerFrame, c.samples);
        EXPECT_EQ(info.frameSize, c.frameSize);
        EXPECT_EQ(info.bitRate, c.kbps);
        // Whole ticks, rounded down: 240 samples at 48000 Hz give 450, and 10 samples at 44100 Hz
        // give 20 (from 20.4).
        EXPECT_EQ(info.frameDuration, c.samples * 90000 / c.rate);
    }
}

}  // namespace
