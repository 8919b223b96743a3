// The stream prober's scan: the private table or the PMTs classify the PIDs, then each candidate stream's
// payload is gathered and probed until every expected stream is found.
#include "QSXFileInfo.h"

#include "QSXCodecProbes.h"

#include "foundation/CBigFile.h"
#include "foundation/CRC32MPEG2.h"
#include "parsers/aac/LATMParser.h"
#include "ts/tables/TSSectionPMT.h"
#include "ts/tables/TSSectionQRT.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Packs four characters with the first in the top byte, so Code("h264") is 0x68323634. The cast
// through uint8_t keeps a character above 0x7F from sign-extending into the bytes above it.
constexpr uint32_t Code(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint8_t(s[3]);
}

bool IsVideoCode(uint32_t code)
{
    return code == Code("mpv ") || code == Code("mp4v") || code == Code("h264") || code == Code("WVC1");
}

// The codec the payload of a kind goes to; 0 for kinds that are not probed.
uint32_t CodeOfKind(int kind)
{
    // The code picks both the buffer set (video or audio) and the probe. 'pcms' and 'pcmv' only
    // tell the two PCM probes apart here; both probes report 'lpcm'.
    switch (kind) {
    case 0: return Code("mpv ");
    case 1: return Code("mpa ");
    case 6: return Code("ac-3");
    case 7: return Code("dts ");
    case 8: return Code("pcms");
    case 10: return Code("mp4v");
    case 11: return Code("loas");
    case 12: case 32: return Code("aac ");
    case 13: case 31: return Code("h264");
    case 17: return Code("WVC1");
    case 20: return Code("ec-3");
    case 22: return Code("pcmv");
    default: return 0;
    }
}

bool IsVideoListKind(int kind) { return kind == 0 || kind == 10 || kind == 13 || kind == 17 || kind == 31; }

// Together with IsVideoListKind this covers exactly the kinds for which CodeOfKind gives a code.
// Keep the three in step: a kind counted as expected but never probed would make Scan read its
// whole window.
bool IsAudioListKind(int kind)
{
    switch (kind) {
    case 1: case 6: case 7: case 8: case 11: case 12: case 20: case 22: case 32: return true;
    default: return false;
    }
}

uint8_t* Allocate(size_t size)
{
    // Zeroed memory matters to the callers: the LATM states and the stream id table start out
    // valid without further setup. Release and ReadBuffer return the blocks with free.
    void* p = std::calloc(1, size);
    if (!p)
        throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

// Drops the first count bytes of a buffer holding fill bytes.
void DropFront(uint8_t* buffer, int32_t& fill, int32_t count)
{
    if (fill > count) {
        // The kept bytes may overlap their new place, hence memmove.
        std::memmove(buffer, buffer + count, size_t(fill - count));
        fill -= count;
    } else {
        fill = 0;
    }
}

// Pass 1: the private table in the window, or null.
std::unique_ptr<TSSectionQRT> FindPrivateTable(CBigFile& file, const QSXWindowRange& window, uint8_t* readBuffer)
{
    // section_length + 3 is at most 4098; one more packet's payload may come in before the check.
    std::vector<uint8_t> gathered(4098 + 184);
    int32_t fill = 0;
    for (int64_t position = window.start; position < window.end;) {
        const int32_t count = int32_t(std::min<int64_t>(kQSXScanReadSize, window.end - position));
        file.ReadAt(readBuffer, count, position);
        position += count;
        // Window start and read size are both multiples of 188, so every read begins on a packet
        // boundary. A missing sync byte there ends the search.
        if (readBuffer[0] != 0x47)
            return nullptr;
        for (int32_t at = 0; at + 188 <= count && readBuffer[at] == 0x47; at += 188) {
            const uint8_t* p = readBuffer + at;
            // Only packets with a payload and no adaptation field count, so the payload is known
            // to start at byte 4.
            if (((p[1] & 0x1F) << 8 | p[2]) != 0x1FFE || (p[3] & 0x30) != 0x10)
                continue;
            if (fill == 0) {
                // Gathering starts only where a section begins directly after a zero
                // pointer_field, with table id 0xFE and the tag 8 bytes into the section. The
                // pointer byte is left out of the copy, which leaves 183 bytes.
                if (!(p[1] & 0x40) || p[4] != 0 || p[5] != 0xFE || std::memcmp(p + 13, "Quil", 4) != 0)
                    continue;
                std::memcpy(gathered.data(), p + 5, 183);
                fill = 183;
            } else {
                std::memcpy(gathered.data() + fill, p + 4, 184);
                fill += 184;
            }
            // The size comes from the section's own 12-bit length plus the 3 bytes up to and
            // including that field. A 400-byte section is complete with the third packet: 183,
            // 367, then 551 bytes gathered.
            const int32_t sectionSize = ((gathered[1] & 0x0F) << 8 | gathered[2]) + 3;
            if (fill > 16 && fill >= sectionSize)
                return std::make_unique<TSSectionQRT>(nullptr, gathered.data(), sectionSize);
        }
    }
    return nullptr;
}

// Owns one read buffer, so that it is freed when a file call or a table parser throws.
struct ReadBuffer {
    ReadBuffer() : bytes(Allocate(kQSXScanReadSize)) {}
    ~ReadBuffer() { std::free(bytes); }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    uint8_t* bytes;
};

}   // namespace

// For a 30,000,000-byte file, offset 1000 gives [940, 16778156), while offset -1 gives a start of
// 9999908. A file smaller than the window always starts at its third, even for offset 0.
QSXWindowRange QSXScanWindow(int64_t size, int64_t offset)
{
    QSXWindowRange w;
    if (offset >= 0 && offset <= size - kQSXScanWindowSize)
        w.start = offset / 188 * 188;
    else
        w.start = size / 3 / 188 * 188;
    w.end = std::min(w.start + kQSXScanWindowSize, size);
    return w;
}

QSXDemux::QSXDemux()
{
    // A constructor that throws gets no destructor call, so the blocks allocated so far are
    // released here.
    try {
        mStreamIdOfPID = Allocate(8192);
        mKindOfPID = Allocate(8192);
        // Zero is a real kind (MPEG video), so the zeroed table has to be overwritten, or every
        // unknown PID would be gathered as video.
        std::memset(mKindOfPID, kTSStreamUnspecified, 8192);
        for (auto& b : mVideoBuffer)
            b = Allocate(kBufferSize);
        for (auto& b : mAudioBuffer)
            b = Allocate(kBufferSize);
        for (auto& s : mLATM)
            s = reinterpret_cast<LATMState*>(Allocate(sizeof(LATMState)));
    } catch (...) {
        Release();
        throw;
    }
}

QSXDemux::~QSXDemux() { Release(); }

void QSXDemux::Release()
{
    // Runs once, from the destructor or from a failed constructor. Members not yet allocated are
    // still null, which free ignores.
    std::free(mStreamIdOfPID);
    std::free(mKindOfPID);
    for (auto& b : mVideoBuffer)
        std::free(b);
    for (auto& b : mAudioBuffer)
        std::free(b);
    for (auto& s : mLATM)
        std::free(s);
}

void QSXDemux::DemuxPackets(const uint8_t* packets, int32_t count)
{
    for (int32_t n = 0; n < count; n++) {
        const uint8_t* p = packets + size_t(n) * 188;
        // Gives up only the rest of this read; Scan's next read starts on the packet grid again.
        if (p[0] != 0x47)
            return;
        if (!(p[3] & 0x10))
            continue;
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        int header = 4;
        if (p[3] & 0x20) {
            // The field takes its length byte plus p[4] bytes. A length of 182 puts the payload at
            // 187 and leaves one byte; 183 would leave none.
            if (p[4] > 182)
                continue;
            header = p[4] + 5;
        }
        if (p[1] & 0x40) {
            // Stays 0 until the PES header in this packet has been accepted.
            mStreamIdOfPID[pid] = 0;
            // A PMT is recognised by its content on whatever PID it arrives, without a PAT. It
            // must start right after a zero pointer_field in a packet without an adaptation field.
            if ((p[3] & 0x30) == 0x10 && p[4] == 0 && p[5] == 0x02 && (p[6] & 0xF0) == 0xB0) {
                const int sectionLength = (p[6] & 0x0F) << 8 | p[7];
                // 180 is the longest section_length that fits one packet (188 - 5 - 3), and 18 is
                // a PMT with a single stream and no descriptors (9 + 5 + 4). A CRC run over a
                // section including its own CRC field comes to 0.
                if (sectionLength >= 18 && sectionLength <= 180 && CRC32MPEG2(p + 5, sectionLength + 3, 0xFFFFFFFF) == 0) {
                    const TSSectionPMT pmt(nullptr, p + 5, sectionLength + 3);
                    std::vector<TSStreamEntry> entries;
                    pmt.GetStreams(entries, true);
                    for (const TSStreamEntry& e : entries)
                        mKindOfPID[e.PID & 0x1FFF] = uint8_t(e.kind);
                }
            }
            // Only the start of a PES packet carries on; under 4 payload bytes there is no start code.
            if (mKindOfPID[pid] == kTSStreamUnspecified || 188 - header < 4)
                continue;
            const uint8_t* s = p + header;
            if (s[0] != 0 || s[1] != 0 || s[2] != 1)
                continue;
            const uint8_t streamId = s[3];
            if (!((streamId >= 0xC0 && streamId <= 0xEF) || streamId == 0xBD || streamId == 0xFD))
                continue;
            int64_t pts, dts;
            // The time stamps are not used; only the offset is needed, so that header bytes stay
            // out of the gathered payload.
            const int offset = QSXParsePESHeader(s, 188 - header, pts, dts);
            if (offset < 0)
                continue;
            header += offset;
            // Private stream 1 carries several codecs under one id, so the recorded id is chosen
            // by the PID's kind instead. An AC-3 PID reports 0x80, not 0xBD.
            if (streamId == 0xBD) {
                switch (mKindOfPID[pid]) {
                case 6: mStreamIdOfPID[pid] = 0x80; break;
                case 7: mStreamIdOfPID[pid] = 0x88; break;
                case 8: case 22: mStreamIdOfPID[pid] = 0xA0; break;
                case 20: mStreamIdOfPID[pid] = 0xC0; break;
                default: mStreamIdOfPID[pid] = 0xBD; break;
                }
            } else {
                mStreamIdOfPID[pid] = streamId;
            }
            if (header > 187)
                continue;
        }
        // Packets that continue a PES packet come straight here, with the stream id recorded at
        // its start.
        const uint32_t code = CodeOfKind(mKindOfPID[pid]);
        if (code)
            Accumulate(code, mStreamIdOfPID[pid], pid, p + header, 188 - header);
    }
}

void QSXDemux::Accumulate(uint32_t code, int32_t streamId, int32_t pid, const uint8_t* payload, int32_t length)
{
    // Without a scan running there is nowhere to report to, so payload is ignored.
    if (!mResult || length <= 0 || length > kBufferSize)
        return;
    if (IsVideoCode(code))
        AccumulateVideo(code, streamId, pid, payload, length);
    else
        AccumulateAudio(code, streamId, pid, payload, length);
}

namespace {

// The buffer of pid among count, or a free one claimed for it (emptied), or -1.
int ClaimBuffer(int32_t* pids, int32_t* fills, int count, int32_t pid, bool* claimed = nullptr)
{
    // Looks for the PID's own buffer before a free one, so that one stream never holds two.
    for (int i = 0; i < count; i++)
        if (pids[i] == pid)
            return i;
    for (int i = 0; i < count; i++)
        if (pids[i] <= 0) {
            pids[i] = pid;
            fills[i] = 0;
            if (claimed)
                *claimed = true;
            return i;
        }
    return -1;
}

void Append(uint8_t* buffer, int32_t& fill, const uint8_t* payload, int32_t length, int32_t size)
{
    // Discards the oldest half when the new bytes do not fit. With 8100 bytes held and 184
    // arriving, 4096 are dropped and the fill ends at 4188.
    if (fill + length > size)
        DropFront(buffer, fill, size / 2);
    std::memcpy(buffer + fill, payload, size_t(length));
    fill += length;
}

}   // namespace

void QSXDemux::AccumulateVideo(uint32_t code, int32_t streamId, int32_t pid, const uint8_t* payload, int32_t length)
{
    QSXScanResult& r = *mResult;
    if (r.videoCount >= 2)
        return;
    // A stream already reported must not claim a buffer again, as others may be waiting for one.
    for (int i = 0; i < r.videoCount; i++)
        if (r.video[i].PID == pid)
            return;
    const int b = ClaimBuffer(mVideoPID, mVideoFill, 2, pid);
    if (b < 0)
        return;
    Append(mVideoBuffer[b], mVideoFill[b], payload, length, kBufferSize);
    if (mVideoFill[b] < 4096)
        return;
    // The probe writes straight into the next unused slot, which counts only once videoCount is
    // raised.
    QSXVideoInfo& info = r.video[r.videoCount];
    const uint8_t* data = mVideoBuffer[b];
    const int32_t fill = mVideoFill[b];
    int32_t offset = -1;
    if (code == Code("mpv "))
        offset = QSXProbeMPEGVideo(data, fill, &info);
    else if (code == Code("mp4v"))
        offset = QSXProbeMPEG4Video(data, fill, &info);
    else if (code == Code("h264"))
        offset = QSXProbeH264(data, fill, &info);
    else
        offset = QSXProbeVC1(data, fill, &info);
    // PID and stream id are set after the probe, because the probe zeroes the whole record first.
    if (offset >= 0 && offset < fill) {
        info.PID = pid;
        info.streamId = streamId;
        r.videoCount++;
        // Frees the buffer for another PID.
        mVideoPID[b] = -1;
        mVideoFill[b] = 0;
    } else {
        // Only the front goes, so a header cut off at the end of the data can still complete. From
        // 4200 bytes 2152 stay, and the next probe waits for 1944 more.
        DropFront(mVideoBuffer[b], mVideoFill[b], 2048);
        info.fourcc = 0;
        // The failed probe zeroed the record, and 0 would read as a PID; -1 marks the slot empty
        // again.
        info.PID = -1;
    }
}

void QSXDemux::AccumulateAudio(uint32_t code, int32_t streamId, int32_t pid, const uint8_t* payload, int32_t length)
{
    QSXScanResult& r = *mResult;
    if (r.audioCount >= 4)
        return;
    for (int i = 0; i < r.audioCount; i++)
        if (r.audio[i].PID == pid)
            return;
    bool claimed = false;
    const int b = ClaimBuffer(mAudioPID, mAudioFill, 4, pid, &claimed);
    if (b < 0)
        return;
    // The LATM state lives across the probes of one stream, so it is cleared when the buffer
    // changes owner. Otherwise the new stream would be parsed with the previous one's state.
    if (claimed && code == Code("loas"))
        std::memset(mLATM[b], 0, sizeof(LATMState));
    Append(mAudioBuffer[b], mAudioFill[b], payload, length, kBufferSize);
    // From here each further packet triggers a new probe, since a failed audio probe drops
    // nothing. Append trims the buffer once it is full.
    if (mAudioFill[b] < 4096)
        return;
    QSXAudioInfo& info = r.audio[r.audioCount];
    const uint8_t* data = mAudioBuffer[b];
    const int32_t fill = mAudioFill[b];
    int32_t offset = -1;
    if (code == Code("mpa "))
        offset = QSXProbeMPEGAudio(data, fill, &info, true);
    else if (code == Code("ac-3") || code == Code("ec-3"))
        offset = QSXProbeAC3(data, fill, &info, true);
    else if (code == Code("dts "))
        offset = QSXProbeDTS(data, fill, &info, true);
    else if (code == Code("aac "))
        offset = QSXProbeADTS(data, fill, &info, true);
    else if (code == Code("loas"))
        offset = QSXProbeLOAS(data, fill, &info, true, mLATM[b]);
    else if (code == Code("pcms"))
        offset = QSXProbeS302M(data, fill, &info);
    else if (code == Code("pcmv"))
        offset = QSXProbeHDMVLPCM(data, fill, &info);
    if (offset >= 0 && offset < fill) {
        info.PID = pid;
        info.streamId = streamId;
        r.audioCount++;
        mAudioPID[b] = -1;
        mAudioFill[b] = 0;
    } else {
        info.fourcc = 0;
        info.PID = -1;
    }
}

QSXFileInfo::QSXFileInfo(const TFSSpec& spec) : mSpec(spec) {}

QSXFileInfo::~QSXFileInfo() = default;

void QSXFileInfo::Scan(QSXScanResult& result, const int64_t& offset)
{
    std::memset(&result, 0, sizeof(result));
    for (auto& v : result.video)
        v.PID = -1;
    for (auto& a : result.audio)
        a.PID = -1;
    result.teletextPID = -1;
    // From here until the end of the scan, Accumulate accepts payload.
    mResult = &result;
    try {
        CBigFile file(mSpec, true);
        file.Open(fsRdPerm);
        const QSXWindowRange window = QSXScanWindow(file.GetSize(), offset);
        ReadBuffer buffer;
        // Two passes over the same window: the first looks only for the private table, the second
        // gathers payload.
        const std::unique_ptr<TSSectionQRT> table = FindPrivateTable(file, window, buffer.bytes);
        // Without a table the scan settles for one video and one audio stream; with one, the list
        // sets the numbers.
        int expectedVideo = 1, expectedAudio = 1;
        std::vector<TSStreamEntry> list;
        if (table) {
            list = table->streams;
            // Set when the low byte is nonzero and the byte above it is 4: 0x0401 qualifies,
            // 0x0400 does not.
            result.privateContentFlag = (table->contentFlags & 0xFF) != 0 && (table->contentFlags >> 8 & 0xFF) == 4;
            expectedVideo = expectedAudio = 0;
            for (const TSStreamEntry& e : list) {
                const int pid = e.PID & 0x1FFF;
                if (IsVideoListKind(e.kind)) {
                    expectedVideo++;
                    // Seeding the kind lets payload be gathered from the first packet, before a
                    // PMT has been seen. A PMT found later overwrites it.
                    mKindOfPID[pid] = uint8_t(e.kind);
                } else if (IsAudioListKind(e.kind)) {
                    expectedAudio++;
                    mKindOfPID[pid] = uint8_t(e.kind);
                } else if (e.kind == kTSStreamVBI) {
                    mKindOfPID[pid] = kTSStreamVBI;
                    // Only the private table supplies this PID; with several such entries the last
                    // one stands.
                    result.teletextPID = pid;
                }
            }
        }
        for (int64_t position = window.start; position < window.end;) {
            const int32_t count = int32_t(std::min<int64_t>(kQSXScanReadSize, window.end - position));
            file.ReadAt(buffer.bytes, count, position);
            position += count;
            // The division drops a partial packet at the end of the window, whose size is not a
            // multiple of 188.
            DemuxPackets(buffer.bytes, count / 188);
            // Checked once per read, so streams beyond the expected number can still be added
            // within the same read.
            if (result.videoCount >= expectedVideo && result.audioCount >= expectedAudio)
                break;
        }
        if (table)
            for (int i = 0; i < result.audioCount; i++) {
                const auto it = std::find_if(list.begin(), list.end(),
                                             [&](const TSStreamEntry& e) { return e.PID == result.audio[i].PID; });
                if (it != list.end())
                    result.audio[i].language = it->language;
            }
        file.Close();
    } catch (...) {
        // What was found so far stands.
    }
    // Swaps only when the second is larger in both directions: 720x576 followed by 1920x1080
    // changes places, 1440x1080 followed by 1920x1080 does not. It also runs after a failure.
    if (result.videoCount > 1 && result.video[1].width > result.video[0].width &&
        result.video[1].height > result.video[0].height)
        std::swap(result.video[0], result.video[1]);
    // The result belongs to the caller, so no pointer to it is kept.
    mResult = nullptr;
}

// Reads only as far as the private table and lets its first video entry decide; no payload is
// probed.
int QSXGetVideoCodecClass(const TFSSpec& spec, const int64_t& offset)
{
    try {
        CBigFile file(spec, true);
        file.Open(fsRdPerm);
        const QSXWindowRange window = QSXScanWindow(file.GetSize(), offset);
        ReadBuffer buffer;
        const std::unique_ptr<TSSectionQRT> table = FindPrivateTable(file, window, buffer.bytes);
        if (table)
            for (const TSStreamEntry& e : table->streams)
                switch (e.kind) {
                case 0: return 2;
                case 10: return 4;
                case 13: case 31: return 5;
                case 17: return 6;
                // Leaves the switch, not the loop, so audio entries listed ahead of the video are
                // passed over.
                default: break;
                }
    } catch (...) {
    }
    // Also the answer when there is no table, no video entry in it, or the file cannot be read.
    return 2;
}
