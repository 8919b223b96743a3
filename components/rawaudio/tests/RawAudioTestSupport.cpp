/*
 * Gives audio tests their inputs and reference outputs. Bytes go to files in a per-process
 * temporary folder, sample data comes back from virtual files past their header, and ffmpeg
 * supplies encoded streams of known tones on request. The splitters cut such streams into whole
 * frames by the sizes in their headers, and AC-3 frames can then go through one decoder for
 * comparison. Streams already made and the folder are function-local statics, so they last for the
 * whole run.
 */
#include "RawAudioTestSupport.h"

#include "components/ac3/AC3DecoderState.h"
#include "components/ac3/AC3FrameInfo.h"

#include "foundation/LException.h"

#include <CarbonCore/Aliases.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <unistd.h>

namespace rawtest {

std::string TempPath(const std::string& name)
{
    struct Folder {
        Folder()
        {
            std::string t = testing::TempDir() + "rawaudio-XXXXXX";
            // mkdtemp replaces the XXXXXX inside t itself, so path is taken only after it
            // succeeds; an empty path marks failure.
            if (mkdtemp(t.data()))
                path = t + "/";
        }
        ~Folder()
        {
            // With an error code, remove_all reports a failed delete instead of throwing out of
            // the destructor.
            std::error_code ignored;
            if (!path.empty())
                std::filesystem::remove_all(path, ignored);
        }
        std::string path;
    };
    // Built on the first call and destroyed at normal process exit, so every name in a run lands
    // in the same folder.
    static const Folder folder;
    EXPECT_FALSE(folder.path.empty()) << "no temporary folder";
    return (folder.path.empty() ? testing::TempDir() : folder.path) + name;
}

std::string WriteFile(const std::string& name, const Bytes& bytes)
{
    const std::string path = TempPath(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

Bytes ReadFile(const std::string& path)
{
    // A file that cannot be opened yields an empty vector, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Handle MinimalAlias(const std::string& path)
{
    FSRef ref{};
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr) << path;
    AliasHandle alias = nullptr;
    EXPECT_EQ(FSNewAliasMinimal(&ref, &alias), noErr);
    return reinterpret_cast<Handle>(alias);
}

Bytes ReadAllSamples(CQTBigFile& file, SInt32 piece)
{
    const UInt64 size = file.GetVirtualSize();
    Bytes all(size_t(size - kVirtualAIFCHeaderBytes));
    // The last piece may be short: 150000 sample bytes in pieces of 65536 are read as 65536, 65536
    // and 18928. piece must be positive for the loop to advance.
    for (UInt64 at = 0; at < all.size(); at += UInt64(piece)) {
        const SInt32 n = SInt32(std::min<UInt64>(UInt64(piece), all.size() - at));
        SInt64 position = SInt64(at) + kVirtualAIFCHeaderBytes;
        file.ReadVirtual(all.data() + at, n, position);
    }
    return all;
}

std::vector<Bytes> SplitAC3Frames(const Bytes& s)
{
    std::vector<Bytes> frames;
    size_t at = 0;
    while (s.size() - at >= 8) {
        AC3FrameInfo info{};
        // A bad header or a frame cut off at the end stops the split; the frames found so far are
        // still returned.
        if (ParseAC3FrameHeader(&s[at], s.size() - at, &info) != 0 || size_t(info.frameBytes) > s.size() - at)
            break;
        frames.emplace_back(s.begin() + long(at), s.begin() + long(at) + info.frameBytes);
        at += size_t(info.frameBytes);
    }
    return frames;
}

Bytes DecodeAC3Frames(const std::vector<Bytes>& frames)
{
    auto state = std::make_unique<AC3DecoderState>();
    CreateAC3Decoder(state.get());
    Bytes all;
    // Room for 1536 stereo samples of 4-byte floats, 12288 bytes; each frame overwrites it.
    Bytes out(1536 * 8);
    for (const Bytes& f : frames) {
        const int32_t n = DecodeAC3Frame(state.get(), f.data(), f.size(), true, out.data());
        // A negative result adds nothing, and decoding goes on with the next frame in the same
        // decoder state.
        all.insert(all.end(), out.begin(), out.begin() + std::max(n, 0));
    }
    DestroyAC3Decoder(state.get());
    return all;
}

bool HaveFfmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

double ToneOf(const std::string& layout, int c)
{
    static const double kStereo[2] = {440, 1000};
    static const double kSix[6] = {440, 660, 1500, 60, 3000, 250};   // ffmpeg's 5.1 order: FL FR FC LFE BL BR
    return layout == "5.1" ? kSix[c] : kStereo[c];
}

const Bytes& FFmpegStream(const std::string& layout, int rate, double seconds, const std::string& args)
{
    static std::map<std::string, Bytes> made;
    std::ostringstream key;
    key << layout << "|" << rate << "|" << seconds << "|" << args;
    auto it = made.find(key.str());
    // An empty result of a failed run is kept too, so ffmpeg is not tried again for the same key.
    if (it != made.end())
        return it->second;
    const bool six = layout == "5.1";
    std::ostringstream expr;
    // Stereo gives 0.2*sin(2*PI*440*t)|0.2*sin(2*PI*1000*t); the bar separates channels, and the
    // quotes in the command keep the shell from taking it as a pipe.
    for (int c = 0; c < (six ? 6 : 2); ++c)
        expr << (c ? "|" : "") << (c == 3 && six ? "0.3" : "0.2") << "*sin(2*PI*" << ToneOf(layout, c) << "*t)";
    char path[] = "/tmp/rawaudioXXXXXX";
    const int fd = mkstemp(path);
    Bytes data;
    if (fd >= 0) {
        close(fd);
        std::ostringstream cmd;
        // mkstemp has already created the file, hence -y. Its name has no extension, so args must
        // name the output format.
        cmd << "ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"aevalsrc='" << expr.str() << "':s=" << rate
            << ":d=" << seconds << ":c=" << (six ? "5.1" : "stereo") << "\" " << args << " " << path;
        if (std::system(cmd.str().c_str()) == 0)
            data = ReadFile(path);
        std::remove(path);
    }
    // Map nodes do not move on later insertions, so the returned reference stays good as more
    // streams are made.
    return made.emplace(key.str(), std::move(data)).first->second;
}

std::vector<Bytes> SplitDTSFrames(const Bytes& s)
{
    std::vector<Bytes> frames;
    size_t at = 0;
    while (s.size() - at >= 12 && s[at] == 0x7F && s[at + 1] == 0xFE && s[at + 2] == 0x80 && s[at + 3] == 0x01) {
        // The 14-bit field holds the frame size less one, spread over three bytes: low bits 0,
        // then 0x3F, then high nibble 0xF give 1023, so 1024 bytes. The result is at least 1, so
        // the loop advances.
        const size_t n = ((size_t(s[at + 5] & 3) << 12) | (size_t(s[at + 6]) << 4) | (s[at + 7] >> 4)) + 1;
        if (n > s.size() - at)
            break;
        frames.emplace_back(s.begin() + long(at), s.begin() + long(at + n));
        at += n;
    }
    return frames;
}

std::vector<float> Floats(const Bytes& b)
{
    // Trailing bytes short of a float are dropped: 10 bytes give 2 floats. Copying avoids any
    // alignment demand on the source.
    std::vector<float> f(b.size() / 4);
    std::memcpy(f.data(), b.data(), f.size() * 4);
    return f;
}

}   // namespace rawtest
