#pragma once
// The stream prober: what a transport-stream recording holds (up to two video and four audio elementary
// streams, the teletext PID), found in a window of at most 16 MiB through the private table or the PMTs and
// the codec header probes; and the PES header parser that the recording's reader also uses.

#include "QSXStreamInfo.h"

#include "foundation/TFSSpec.h"

#include <cstdint>

struct LATMState;

struct QSXScanResult {
    int32_t videoCount;
    QSXVideoInfo video[2];   // in the order found; a larger second one is moved first
    int32_t audioCount;
    QSXAudioInfo audio[4];   // in the order found
    uint8_t privateContentFlag;
    int32_t teletextPID;   // -1 without one
};

// The part of the file a scan reads: [start, end).
struct QSXWindowRange {
    int64_t start;
    int64_t end;
};
inline constexpr int64_t kQSXScanWindowSize = 0x1000000;
inline constexpr int32_t kQSXScanReadSize = 0x2F000;   // 1024 packets
// From offset rounded down to a packet when the whole window fits after it, else from a third of the file.
QSXWindowRange QSXScanWindow(int64_t size, int64_t offset);

// The scanning state: PID tables, per-stream accumulation buffers and LATM states, all on the heap.
class QSXDemux {
public:
    QSXDemux();
    QSXDemux(const QSXDemux&) = delete;
    QSXDemux& operator=(const QSXDemux&) = delete;
    virtual ~QSXDemux();

    // One call per read of whole packets; stops at the first packet without its sync byte.
    void DemuxPackets(const uint8_t* packets, int32_t count);
    // Gathers payload of one stream and probes it once 4096 bytes are held.
    void Accumulate(uint32_t code, int32_t streamId, int32_t pid, const uint8_t* payload, int32_t length);

    uint8_t KindOfPID(int32_t pid) const { return mKindOfPID[pid & 0x1FFF]; }
    uint8_t StreamIdOfPID(int32_t pid) const { return mStreamIdOfPID[pid & 0x1FFF]; }

protected:
    static constexpr int32_t kBufferSize = 8192;

    QSXScanResult* mResult = nullptr;   // only while a scan runs
    uint8_t* mStreamIdOfPID = nullptr;
    uint8_t* mKindOfPID = nullptr;
    uint8_t* mVideoBuffer[2] = {};
    int32_t mVideoFill[2] = {0, 0};
    int32_t mVideoPID[2] = {-1, -1};
    uint8_t* mAudioBuffer[4] = {};
    int32_t mAudioFill[4] = {0, 0, 0, 0};
    int32_t mAudioPID[4] = {-1, -1, -1, -1};
    LATMState* mLATM[4] = {};

private:
    void Release();
    void AccumulateVideo(uint32_t code, int32_t streamId, int32_t pid, const uint8_t* payload, int32_t length);
    void AccumulateAudio(uint32_t code, int32_t streamId, int32_t pid, const uint8_t* payload, int32_t length);
};

class QSXFileInfo : public QSXDemux {
public:
    explicit QSXFileInfo(const TFSSpec& spec);
    ~QSXFileInfo() override;

    // Fills result from the window at offset (-1: from a third of the file); never throws, and keeps what
    // it found before any failure.
    void Scan(QSXScanResult& result, const int64_t& offset);

private:
    TFSSpec mSpec;
};

// The payload offset inside the PES packet at bytes (MPEG-2 or MPEG-1 form), or -1; reads no byte at or
// past length. PTS and DTS are 0 unless the header carries them within length.
int QSXParsePESHeader(const uint8_t* bytes, int32_t length, int64_t& PTS, int64_t& DTS);

// From the private table in the window: 2 (MPEG-1/2 video, also the default), 4 (MPEG-4 Visual),
// 5 (H.264) or 6 (VC-1).
int QSXGetVideoCodecClass(const TFSSpec& spec, const int64_t& offset);

// The first PID in the packets whose packet starts a video PES, or -1.
int QSXFindVideoPESPID(const uint8_t* packets, int32_t byteCount);
