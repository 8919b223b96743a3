#pragma once
// Shared by the raw-audio tests: files written from bytes, virtual files opened on them and read whole,
// and per-frame reference decodes.

#include "components/rawaudio/CQTBigFile.h"

#include "foundation/LException.h"
#include "foundation/TFSSpec.h"

#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <MacTypes.h>

#include <memory>
#include <string>
#include <vector>

namespace rawtest {

using Bytes = std::vector<UInt8>;

/// A path in this process's own temporary folder, which goes with everything in it when the process ends
/// (runs side by side never share a file).
std::string TempPath(const std::string& name);
/// Writes bytes to a new file of that folder; returns its path.
std::string WriteFile(const std::string& name, const Bytes& bytes);
Bytes ReadFile(const std::string& path);

/// Opens a virtual file of kind T on the file at path (which scans it); the LException code, or 0.
template <class T> int OpenOn(T& file, const std::string& path)
{
    try {
        file.SetSpec(TFSSpec(path.c_str()));
        file.Open(fsRdPerm);
        return 0;
    } catch (const LException& e) {
        return e.GetCode();
    }
}

/// A minimal alias of the file at path, as the movie-opening code makes one; the caller disposes of it.
Handle MinimalAlias(const std::string& path);

/// The sample data of a virtual file, read in pieces of `piece` bytes.
Bytes ReadAllSamples(CQTBigFile& file, SInt32 piece = 65536);

/// The frames of an AC-3 or E-AC-3 stream, split by their headers.
std::vector<Bytes> SplitAC3Frames(const Bytes& stream);
/// Each frame decoded in order by one fresh decoder to stereo float, concatenated.
Bytes DecodeAC3Frames(const std::vector<Bytes>& frames);

bool HaveFfmpeg();
/// The output of `ffmpeg -v error -y -f lavfi -i "aevalsrc=..." ARGS FILE` for a stereo or 5.1 signal of
/// steady tones (one per channel), made once per run; empty when ffmpeg fails.
const Bytes& FFmpegStream(const std::string& layout, int rate, double seconds, const std::string& args);
/// The tone of channel c of a layout, in Hz.
double ToneOf(const std::string& layout, int c);

/// The frames of a raw DTS core stream, split by FSIZE.
std::vector<Bytes> SplitDTSFrames(const Bytes& stream);

/// Little-endian floats from bytes.
std::vector<float> Floats(const Bytes& bytes);

}   // namespace rawtest
