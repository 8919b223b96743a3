/*
 * Produces and rewrites the AC-3 data that the tests decode. Streams come from running ffmpeg
 * through temporary files and are cut into frames by header arithmetic, while a synthetic frame is
 * written bit by bit without an encoder. Both the block-switch rewrite and the synthetic frame
 * finish in FixCrcs, which must run last because the check words depend on the other bits of the
 * frame. The helpers keep no state between calls, and a failed ffmpeg run shows up as an empty
 * vector.
 */
#include "AC3TestStreams.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace ac3test {
namespace {

// Indexed by the header's fscod, so the order is fixed by the format.
const int kRates[3] = {48000, 44100, 32000};
// Kbit/s, indexed by frmsizecod >> 1. Two neighbouring codes share a rate, so 19 entries cover
// codes 0 to 37.
const int kBitRates[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};

// Reads bits from the most significant end. It holds no length, so the caller must know that the
// fields lie inside the buffer.
struct Bits {
    const uint8_t* p;
    size_t pos = 0;
    // Reads of more than 32 bits are for skipping: pos moves the full distance, while v keeps just
    // the last 32 bits.
    uint32_t Get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos) v = v << 1 | ((p[pos >> 3] >> (7 - (pos & 7))) & 1);
        return v;
    }
};

}  // namespace

// The shell's exit status tells whether the program can be run; its output is discarded.
bool HaveFfmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

std::vector<uint8_t> MakeStream(const std::string& layout, int sampleRate, int bitRateK, double seconds,
                                const std::string& codec) {
    // Steady tones in several bands per channel, kept low enough that downmixes do not clip. Noise or
    // sweeps would leave many zero-bit bins, where the decoders' different dither generators differ.
    const char* stereo = "0.25*sin(2*PI*440*t)+0.1*sin(2*PI*5000*t)|0.2*sin(2*PI*1000*t)+0.05*sin(2*PI*12000*t)";
    const char* six = "0.2*sin(2*PI*440*t)+0.02*sin(2*PI*7000*t)|0.2*sin(2*PI*660*t)|0.15*sin(2*PI*1500*t)|"
                      "0.1*sin(2*PI*250*t)+0.05*sin(2*PI*3100*t)|0.1*sin(2*PI*3000*t)+0.03*sin(2*PI*9500*t)|"
                      "0.3*sin(2*PI*60*t)";
    const bool isSix = layout == "5.1";
    char path[] = "/tmp/ac3testXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    // mkstemp is used to reserve a unique name. ffmpeg opens the file by that name itself, and -y
    // lets it overwrite the empty file.
    close(fd);
    std::ostringstream cmd;
    // The double quotes keep the shell from reading the bars as pipes, and the inner single quotes
    // keep the filter parser from splitting the expressions. The codec name doubles as the output
    // format name, which works for both ac3 and eac3.
    cmd << "ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"aevalsrc='" << (isSix ? six : stereo)
        << "':s=" << sampleRate << ":d=" << seconds << ":c=" << (isSix ? "5.1" : "stereo")
        << "\" -c:a " << codec << " -b:a " << bitRateK << "k -f " << codec << " " << path;
    std::vector<uint8_t> data;
    if (std::system(cmd.str().c_str()) == 0) {
        std::ifstream in(path, std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::remove(path);
    return data;
}

// Reads no further than byte 4. Reserved sample-rate code 3 and size codes past the rate table are
// rejected before either table is indexed.
size_t FrameBytes(const uint8_t* f) {
    if (f[0] != 0x0B || f[1] != 0x77) return 0;
    const int fscod = f[4] >> 6, frmsizecod = f[4] & 0x3F;
    if (fscod == 3 || frmsizecod >= 38) return 0;
    const int kbps = kBitRates[frmsizecod >> 1];
    // A frame lasts 1536 samples, so its 16-bit words number kbps * 1000 * 1536 / 16 / rate, which
    // is kbps * 96000 / rate. At 192 kbit/s and 44.1 kHz this truncates to 417; an odd code adds
    // the padding word, giving 418 words or 836 bytes.
    int words = kbps * 96000 / kRates[fscod];
    if (fscod == 1 && (frmsizecod & 1)) ++words;
    return size_t(words) * 2;
}

std::vector<std::vector<uint8_t>> SplitFrames(const std::vector<uint8_t>& s) {
    std::vector<std::vector<uint8_t>> frames;
    size_t at = 0;
    // The subtraction cannot wrap, because at grows by no more than what is left.
    while (s.size() - at >= 8) {
        const size_t n = FrameBytes(&s[at]);
        // The first bad header or incomplete frame ends the split; the frames before it are kept.
        if (n == 0 || n > s.size() - at) break;
        frames.emplace_back(s.begin() + long(at), s.begin() + long(at + n));
        at += n;
    }
    return frames;
}

// Shifts the message in from the most significant bit. Passing an earlier result as crc continues
// a run over split data, and a run that includes its own valid check word returns 0.
uint16_t Crc16(const uint8_t* bytes, size_t count, uint16_t crc) {
    for (size_t i = 0; i < count; ++i) {
        for (int b = 7; b >= 0; --b) {
            const bool in = (bytes[i] >> b) & 1;
            const bool top = crc & 0x8000;
            crc = uint16_t(crc << 1);
            if (in != top) crc ^= 0x8005;
        }
    }
    return crc;
}

// Order matters: crc2 covers the bytes of crc1, so crc1 is solved and stored before crc2 is
// computed.
void FixCrcs(std::vector<uint8_t>& f) {
    const size_t words = f.size() / 2;
    const size_t fiveEighths = (words >> 1) + (words >> 3);
    // crc1 sits at the start of the region it protects: solve the linear system for the value that
    // makes the region's remainder zero.
    auto region = [&](uint16_t x) {
        // Each call writes its candidate into the frame, so the last call decides which crc1 stays
        // there.
        f[2] = uint8_t(x >> 8);
        f[3] = uint8_t(x);
        return Crc16(&f[2], fiveEighths * 2 - 2);
    };
    // A CRC is linear under XOR. With base the remainder for crc1 = 0, the remainder for any x is
    // base XOR the columns of the bits set in x, and x must make that sum zero.
    const uint16_t base = region(0);
    uint16_t column[16];
    for (int b = 0; b < 16; ++b) column[b] = uint16_t(region(uint16_t(1u << b)) ^ base);
    // Gaussian elimination over GF(2): find x with sum of column[b] for set bits b == base.
    uint16_t rows[16] = {}, rhs = base;
    uint32_t system[16];
    // Row r is the equation for remainder bit r: bits 0 to 15 hold the coefficients of the unknown
    // bits of x, bit 16 the wanted value.
    for (int r = 0; r < 16; ++r) {
        uint32_t row = 0;
        for (int b = 0; b < 16; ++b) row |= uint32_t((column[b] >> r) & 1) << b;
        system[r] = row | uint32_t((rhs >> r) & 1) << 16;
    }
    (void)rows;
    int pivotRow = 0;
    int pivotOf[16];
    for (int b = 0; b < 16; ++b) {
        pivotOf[b] = -1;
        for (int r = pivotRow; r < 16; ++r) {
            if ((system[r] >> b) & 1) {
                std::swap(system[r], system[pivotRow]);
                // Clearing the column from all other rows, and not just those below, leaves each
                // pivot row with its answer in bit 16, so no back substitution is needed.
                for (int k = 0; k < 16; ++k)
                    if (k != pivotRow && ((system[k] >> b) & 1)) system[k] ^= system[pivotRow];
                pivotOf[b] = pivotRow++;
                break;
            }
        }
    }
    uint16_t x = 0;
    // An unknown without a pivot is left at 0.
    for (int b = 0; b < 16; ++b)
        if (pivotOf[b] >= 0 && ((system[pivotOf[b]] >> 16) & 1)) x |= uint16_t(1u << b);
    // The call is for its side effect: it stores the solved crc1 in the frame.
    region(x);
    // Skips the sync word and the last two bytes, where crc2 itself goes: 508 bytes of a 512-byte
    // frame. Storing this remainder there makes the run over the whole frame zero.
    const uint16_t crc2 = Crc16(&f[2], f.size() - 4);
    f[f.size() - 2] = uint8_t(crc2 >> 8);
    f[f.size() - 1] = uint8_t(crc2);
}

// The header's length depends on its flags, so the fields are walked one by one to find where
// block 0 begins. Its first bits are the block-switch flags, one per full-bandwidth channel.
void SwitchBlockZero(std::vector<uint8_t>& f) {
    Bits b{f.data()};
    // Sync word, crc1, sample-rate code and frame-size code: 40 bits.
    b.Get(16 + 16 + 2 + 6);
    const uint32_t bsid = b.Get(5);
    b.Get(3);
    const uint32_t acmod = b.Get(3);
    // Mix levels exist only in some layouts: a centre level when there are three front channels, a
    // surround level when there are surrounds, and the surround-mode field in plain stereo. Layout
    // 7 therefore skips 2 + 2 bits.
    if ((acmod & 1) && acmod != 1) b.Get(2);
    if (acmod & 4) b.Get(2);
    if (acmod == 2) b.Get(2);
    b.Get(1);  // lfeon
    // Dual mono repeats the dialogue-level group for its second channel.
    const int passes = acmod == 0 ? 2 : 1;
    for (int i = 0; i < passes; ++i) {
        b.Get(5);
        if (b.Get(1)) b.Get(8);
        if (b.Get(1)) b.Get(8);
        if (b.Get(1)) b.Get(7);
    }
    b.Get(2);
    // Syntax 6 has extended stream information where the others have time codes. Both are two
    // optional fields of 14 bits, so the position advances alike.
    if (bsid == 6) {
        if (b.Get(1)) b.Get(14);
        if (b.Get(1)) b.Get(14);
    } else {
        if (b.Get(1)) b.Get(14);
        if (b.Get(1)) b.Get(14);
    }
    // The length code is the number of bytes less one: code 3 skips 32 bits.
    if (b.Get(1)) b.Get(int((b.Get(6) + 1) * 8));
    // Full-bandwidth channels by acmod. LFE is not counted because it has no block-switch flag.
    static const int kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    for (int ch = 0; ch < kChannels[acmod]; ++ch) {
        const size_t pos = b.pos + size_t(ch);
        f[pos >> 3] = uint8_t(f[pos >> 3] | (0x80 >> (pos & 7)));
    }
    FixCrcs(f);
}

}  // namespace ac3test

namespace ac3test {
namespace {

// Mirror of Bits: writes from the most significant end. New bytes start at zero, so a 0 bit just
// moves the position.
struct BitWriter {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    void Put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i, ++pos) {
            if ((pos >> 3) >= bytes.size()) bytes.push_back(0);
            if ((v >> i) & 1) bytes[pos >> 3] = uint8_t(bytes[pos >> 3] | (0x80 >> (pos & 7)));
        }
    }
};

}  // namespace

// Block 0 carries the full set of parameters and later blocks reuse them, apart from badBlock,
// which sends its exponents again so that it can carry the bandwidth code.
std::vector<uint8_t> MakeSynthFrame(const SynthOptions& o) {
    BitWriter w;
    w.Put(0x0B77, 16);
    w.Put(0, 16);          // crc1, fixed below
    w.Put(0, 2);           // fscod 48 kHz
    w.Put(16, 6);          // frmsizecod 16: 128 kbit/s, 256 words
    w.Put(uint32_t(o.bsid), 5);
    w.Put(0, 3);           // bsmod
    w.Put(2, 3);           // acmod 2/0
    w.Put(0, 2);           // dsurmod
    w.Put(0, 1);           // lfeon
    w.Put(31, 5);          // dialnorm
    w.Put(0, 1 + 1 + 1);   // compre, langcode, audprodie
    w.Put(0, 2);           // copyrightb, origbs
    w.Put(0, 1 + 1 + 1);   // timecod1e, timecod2e, addbsie
    for (int blk = 0; blk < 6; ++blk) {
        const bool first = blk == 0, bad = blk == o.badBlock;
        w.Put(0, 2);                         // blksw
        w.Put(o.dither ? 3 : 0, 2);          // dithflag
        w.Put(0, 1);                         // dynrnge
        w.Put(first ? 1 : 0, 1);             // cplstre
        if (first) w.Put(0, 1);              // cplinu
        w.Put(first ? 1 : 0, 1);             // rematstr
        if (first) w.Put(0, 4);              // rematflg x 4
        const uint32_t strategy = first || bad ? 3 : 0;
        w.Put(strategy, 2);                  // chexpstr ch0 (D45 or reuse)
        w.Put(strategy, 2);                  // chexpstr ch1
        if (strategy) {
            w.Put(bad ? 61 : 0, 6);          // chbwcod ch0: end bin 73 (61 is out of range)
            w.Put(0, 6);                     // chbwcod ch1
            for (int ch = 0; ch < 2; ++ch) {
                w.Put(uint32_t(o.absExp), 4);
                // Bins 1 to 72 split into six groups of 12, each of three differentials shared by
                // four bins. A differential is stored plus 2, so three zeros pack as 2 * 25 + 2 *
                // 5 + 2 = 62.
                for (int g = 0; g < 6; ++g) w.Put(62, 7);  // three differentials of 0
                w.Put(0, 2);                 // gainrng
            }
        }
        w.Put(first ? 1 : 0, 1);             // baie
        if (first) w.Put(0b10010111111, 11); // sdcycod 2, fdcycod 1, sgaincod 1, dbpbcod 3, floorcod 7
        w.Put(first ? 1 : 0, 1);             // snroffste
        if (first) {
            w.Put(0, 6);                     // csnroffst
            w.Put(0, 4); w.Put(4, 3);        // ch0 fsnroffst, fgaincod
            w.Put(0, 4); w.Put(4, 3);        // ch1
        }
        w.Put(0, 1);                         // deltbaie
        w.Put(0, 1);                         // skiple
    }
    // The length must equal the 256 words announced by frmsizecod 16, and must be set before
    // FixCrcs, which puts crc2 in the last two bytes.
    w.bytes.resize(512, 0);
    FixCrcs(w.bytes);
    return w.bytes;
}

}  // namespace ac3test

namespace ac3test {

// Naming the ac3 demuxer avoids probing, and the channels are not downmixed, so channels must
// equal the stream's own count for the interleaving to be right.
std::vector<double> DecodeWithFfmpeg(const std::vector<uint8_t>& stream, int channels) {
    char in[] = "/tmp/ac3inXXXXXX";
    char out[] = "/tmp/ac3outXXXXXX";
    const int fi = mkstemp(in), fo = mkstemp(out);
    if (fi < 0 || fo < 0) return {};
    close(fo);
    // A short write counts as failure, so ffmpeg never decodes a truncated stream.
    const bool written = write(fi, stream.data(), stream.size()) == ssize_t(stream.size());
    close(fi);
    std::vector<double> result;
    std::ostringstream cmd;
    cmd << "ffmpeg -hide_banner -loglevel error -y -f ac3 -i " << in << " -f f32le -c:a pcm_f32le " << out;
    if (written && std::system(cmd.str().c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
        std::vector<float> samples(bytes.size() / 4);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
        // libavcodec's orders: stereo L R; 5.1 L R C LFE Ls Rs.
        static const int kSix[6] = {0, 2, 1, 4, 5, 3};
        // kSix gives the source position for each output channel: output 3 (Ls) reads position 4
        // of the group. An incomplete last group is dropped.
        for (size_t i = 0; i + size_t(channels) <= samples.size(); i += size_t(channels))
            for (int c = 0; c < channels; ++c) result.push_back(samples[i + size_t(channels == 6 ? kSix[c] : c)]);
    }
    std::remove(in);
    std::remove(out);
    return result;
}

}  // namespace ac3test
