#pragma once
// Hand-built DTS frames for the tests: core frame headers with every field given, extension substream
// headers, LBR headers, and the DTS-HD file container around a stream.

#include <MacTypes.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dtstest {

using Bytes = std::vector<UInt8>;

struct CoreHeader {
    UInt32 nblks = 15;     // 16 blocks of 32 samples
    UInt32 fsize = 2012;   // frame bytes - 1
    UInt32 amode = 2;      // stereo
    UInt32 sfreq = 13;     // 48 kHz
    UInt32 rate = 15;
    UInt32 lff = 0;
    bool cpf = false;
    UInt32 extAudioId = 0;
    UInt32 extAudio = 0;
    UInt32 pcmr = 0;
    UInt16 hcrc = 0;
};

/// A core frame of fsize + 1 bytes: the header, then `fill` bytes.
Bytes CoreFrame(const CoreHeader& h, UInt8 fill = 0);

/// An extension substream of `size` bytes with a header of headerBytes (at least 16), index 0; its bytes
/// after the header are `payload` repeated (an LBR asset when payload starts with its sync).
Bytes Substream(SInt32 size, SInt32 headerBytes, bool longSizes, const Bytes& payload = {});

struct LBRInit {
    UInt8 rateCode = 12;   // 48 kHz
    UInt16 speakerMask = 0x0001 | 0x0002 | 0x0004;
    UInt16 version = 0x0800;
    UInt8 flags = 0;
    UInt32 bitRate = 0x12345;
    UInt32 bitRate2 = 0x6789A;
};
/// An LBR header of type 2 (16 bytes) or of type 0 or 1 (5 bytes), from its sync word on.
Bytes LBRHeader(UInt8 type, const LBRInit& init = {});

/// The DTS-HD container: "DTSHDHDR" with a small payload, an extra chunk, "STRMDATA" holding stream
/// (payloadSize as written, default the stream's size).
Bytes DTSHDContainer(const Bytes& stream, UInt64 payloadSize = ~UInt64(0));

/// Writes bytes to a new file under the test's temporary folder; returns its path.
std::string WriteTemp(const std::string& name, const Bytes& bytes);

}   // namespace dtstest
