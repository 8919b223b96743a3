/*
 * Presents an MPEG transport stream opened for reading as a program stream, converting on the fly
 * without writing a copy. Opening decides whether the file qualifies; if it does, size, position
 * and reads count in converted bytes, and otherwise calls pass through to CBigFile. Each packet
 * becomes one block of fixed size, so a read finds its packets by division and needs no index. The
 * PES header style seen in a start packet is kept for the continuation packets after it, also
 * across batches.
 */
#include "CTSFile.h"

#include "foundation/LException.h"
#include "ts/prober/QSXFileInfo.h"

#include <ByteOrder.h>
#include <CarbonCore/Files.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// MPEG time stamps tick at 90 kHz and are 33 bits wide, so they wrap at 2^33.
constexpr SInt64 kClockRate = 90000;
constexpr SInt64 kClockWrap = SInt64(1) << 33;
constexpr SInt32 kSyncPackets = 16;

// Writes the low `bits` bits of value at the bit cursor, most significant first.
struct BitCursor {
    // Bits are only ever set, never cleared, so the target must be zero beforehand. Put takes the
    // low bits of value, which lets callers pass a shifted clock without masking it.
    UInt8* bytes;
    int bit = 0;
    BitCursor& Put(int bits, UInt64 value)
    {
        for (int i = bits - 1; i >= 0; --i, ++bit)
            if ((value >> i) & 1)
                bytes[bit >> 3] |= UInt8(0x80 >> (bit & 7));
        return *this;
    }
};

// Whether the PES header at payload carries a DTS: the parser reports 0 both for none and for a zero DTS.
bool CarriesDTS(const UInt8* payload, SInt32 length, SInt32 mode)
{
    // In an MPEG-2 header the top two bits of byte 7 are 3 when both PTS and DTS follow.
    if (mode == 2)
        return (payload[7] >> 6) == 3;
    // An MPEG-1 header has optional 0xFF stuffing and an optional two-byte buffer size before the
    // time stamp. The stamp's top four bits are 3 when a DTS follows the PTS: 0x31 has one, 0x21
    // does not.
    SInt32 at = 6;
    while (at < length && payload[at] == 0xFF)
        ++at;
    if (at < length && (payload[at] >> 6) == 1)
        at += 2;
    return at < length && (payload[at] >> 4) == 3;
}

// Bytes 0 to 13 of a start block: the pack header whose SCR is one second before the decoding time.
void WritePackHeader(UInt8* block, SInt64 decodingTime, SInt32 mode)
{
    // The second modulo turns a negative remainder positive: decoding time 0 gives 2^33 - 90000 =
    // 8589844592, one second before the wrap.
    const UInt64 scr = UInt64(((decodingTime - kClockRate) % kClockWrap + kClockWrap) % kClockWrap);
    // The two zero bytes of the start code come from the caller, which clears the block first.
    block[2] = 0x01;
    block[3] = 0xBA;
    BitCursor w{block + 4};
    if (mode == 2) {
        // The clock is split 3/15/15 with marker bits between. With the 9-bit extension and its
        // marker this makes 48 bits, bytes 4 to 9, so the mux rate starts at byte 10.
        w.Put(2, 1).Put(3, scr >> 30).Put(1, 1).Put(15, scr >> 15).Put(1, 1).Put(15, scr).Put(1, 1);
        w.Put(9, 0).Put(1, 1);
        static constexpr UInt8 kMuxRate[4] = {0x01, 0x89, 0xC3, 0xF8};   // 25200, markers, no stuffing
        std::memcpy(block + 10, kMuxRate, 4);
    } else {
        // Here the clock takes 40 bits, bytes 4 to 8, and the pack header ends at byte 11. Bytes
        // 12 and 13 stay zero as padding, so the PES packet begins at byte 14 in both styles.
        w.Put(4, 2).Put(3, scr >> 30).Put(1, 1).Put(15, scr >> 15).Put(1, 1).Put(15, scr).Put(1, 1);
        // The same rate of 25200 between two marker bits.
        static constexpr UInt8 kMuxRate[3] = {0x80, 0xC4, 0xE1};
        std::memcpy(block + 9, kMuxRate, 3);
    }
}

bool IsConvertedStartCode(const UInt8* p)
{
    // Accepts private stream 1 (0xBD), audio (0xC0 to 0xDF) and video (0xE0 to 0xEF).
    return p[0] == 0 && p[1] == 0 && p[2] == 1 && (p[3] == 0xBD || (p[3] >= 0xC0 && p[3] <= 0xEF));
}

}   // namespace

TSStreamChoices ChooseTSStreams(const QSXScanResult& result)
{
    TSStreamChoices c;
    c.video = {result.video[0].PID, result.video[0].streamId};
    const QSXAudioInfo* audio = &result.audio[0];
    const QSXAudioInfo& second = result.audio[1];
    // The second audio stream wins if the first is AC-3 or has fewer channels: a stereo second
    // replaces a six-channel AC-3 first. With equal counts and no AC-3 the first stays. PID -1
    // means there is no second stream.
    if (second.PID != -1 && (audio->fourcc == FourCC("ac-3") || audio->channels < second.channels))
        audio = &second;
    c.audio = {audio->PID, audio->streamId};
    // The prober names E-AC-3 in private stream 1 0xC0, the id of MPEG audio; its PES packets are 0xBD,
    // and continuation blocks labelled 0xC0 would split the stream in two for the importer.
    if (audio->fourcc == FourCC("ec-3") && audio->streamId == 0xC0)
        c.audio.streamId = 0xBD;
    return c;
}

CTSFile::CTSFile(const TFSSpec& spec, bool resolveAliases)
    : CBigFile(spec, resolveAliases), mPackets(new (std::nothrow) UInt8[kTSBufferSize]())
{
    if (!mPackets)
        ThrowLException(FourCC("nilP"));
}

CTSFile::CTSFile(bool cached, bool resolveAliases)
    : CBigFile(cached, resolveAliases), mPackets(new (std::nothrow) UInt8[kTSBufferSize]())
{
    if (!mPackets)
        ThrowLException(FourCC("nilP"));
}

CTSFile::~CTSFile()
{
    try {
        // An exception leaving a destructor would end the program, so it is caught here.
        Close();
    } catch (...) {
        // a close that fails during destruction has nobody to tell
    }
}

// Returns to pass-through: once mConverting is false, size, position and reads come from CBigFile.
void CTSFile::ResetConversion()
{
    mConverting = false;
    mVideoPID = mVideoStreamId = mAudioPID = mAudioStreamId = -1;
    mVirtualPosition = mVirtualSize = 0;
}

void CTSFile::Close()
{
    CBigFile::Close();
    mPermission = 0;
    ResetConversion();
}

void CTSFile::SetStreams(const TSStreamChoices& streams)
{
    mVideoPID = streams.video.pid;
    mVideoStreamId = streams.video.streamId;
    mAudioPID = streams.audio.pid;
    mAudioStreamId = streams.audio.streamId;
}

// Only a read-only open of the data fork is considered for conversion. The reset comes before
// Qualify, so nothing remains from an earlier open.
SInt16 CTSFile::OpenFork(SInt8 permission, bool resourceFork)
{
    const SInt16 ref = CBigFile::OpenFork(permission, resourceFork);
    mPermission = permission;
    ResetConversion();
    if (permission == fsRdPerm && !resourceFork) {
        try {
            Qualify();
        } catch (...) {
            // a file that does not qualify is served as its own bytes
            ResetConversion();
        }
    }
    // Qualify reads the real file, so the mark is put back for files served as their own bytes.
    CBigFile::SetPosition(0);
    return ref;
}

// Cheap size and sync-byte tests come before the full scan. Members change only after every test
// has passed, so an early return leaves the file in pass-through.
void CTSFile::Qualify()
{
    const SInt64 size = CBigFile::GetSize();
    if (size < kTSBufferSize || size % kTSPacketSize != 0)
        return;
    CBigFile::ReadAt(mPackets.get(), kSyncPackets * kTSPacketSize, 0);
    for (SInt32 i = 0; i < kSyncPackets; ++i)
        if (mPackets[size_t(i * kTSPacketSize)] != 0x47)
            return;
    QSXScanResult result;
    {
        QSXFileInfo info(GetSpec());
        const int64_t wholeFile = -1;
        info.Scan(result, wholeFile);
    }
    const TSStreamChoices streams = ChooseTSStreams(result);
    if (streams.video.pid == -1 || streams.audio.pid == -1)
        return;
    SetStreams(streams);
    // A packet counts for a whole block even if it converts to zeros; 1000 packets always make
    // 1000 blocks. This is what keeps positions computable.
    mVirtualSize = size / kTSPacketSize * kTSBlockSize;
    mConverting = true;
}

SInt64 CTSFile::GetSize() { return mConverting ? mVirtualSize : CBigFile::GetSize(); }

SInt64 CTSFile::GetPosition() { return mConverting ? mVirtualPosition : CBigFile::GetPosition(); }

SInt64 CTSFile::SetPosition(SInt64 position)
{
    if (!mConverting)
        return CBigFile::SetPosition(position);
    // The end itself is a valid position, as for an ordinary file.
    if (position < 0 || position > mVirtualSize)
        ThrowLException(paramErr);
    return mVirtualPosition = position;
}

void CTSFile::SetSize(SInt64 size)
{
    // Converted positions have no matching bytes to write to, so changes are refused while
    // converting.
    if (ReadOnlyOrConverting())
        ThrowLException(paramErr);
    CBigFile::SetSize(size);
}

void CTSFile::AllocateSize(SInt64 size)
{
    if (ReadOnlyOrConverting())
        ThrowLException(paramErr);
    CBigFile::AllocateSize(size);
}

SInt64 CTSFile::WriteAt(const void* buffer, SInt32 count, SInt64 position)
{
    if (ReadOnlyOrConverting())
        ThrowLException(paramErr);
    return CBigFile::WriteAt(buffer, count, position);
}

SInt64 CTSFile::Read(void* buffer, SInt32 count) { return ReadAt(buffer, count, GetPosition()); }

SInt64 CTSFile::Write(const void* buffer, SInt32 count) { return WriteAt(buffer, count, GetPosition()); }

SInt64 CTSFile::ReadAt(void* buffer, SInt32 count, SInt64 position)
{
    if (!mConverting)
        return CBigFile::ReadAt(buffer, count, position);
    // Checked before the range, so an empty read neither throws nor moves the mark.
    if (count <= 0)
        return position;
    // Written as a subtraction so that a large position cannot overflow. A read past the end
    // throws and is not shortened.
    if (position < 0 || position > mVirtualSize || count > mVirtualSize - position)
        ThrowLException(paramErr);
    UInt8* out = static_cast<UInt8*>(buffer);
    SInt64 remaining = count;
    SInt64 first = position / kTSBlockSize;
    // Rounded up to include a partly read last block: 20 bytes starting 10 before the end of block
    // 0 give first = 0 and end = 2.
    const SInt64 end = (position + count + kTSBlockSize - 1) / kTSBlockSize;
    UInt8 scratch[kTSBlockSize];
    // Each turn loads one batch and serves it in up to three parts. A read of three block lengths
    // from the middle of block 0 takes half of block 0 through scratch, blocks 1 and 2 straight
    // into the caller's buffer, and half of block 3 through scratch.
    while (remaining > 0) {
        const SInt32 n = SInt32(std::min<SInt64>(end - first, kTSBatchPackets));
        CBigFile::ReadAt(mPackets.get(), n * kTSPacketSize, first * kTSPacketSize);
        const UInt8* packet = mPackets.get();
        SInt32 used = 0;
        const auto produced = [&](SInt64 bytes) {
            out += bytes;
            remaining -= bytes;
            position += bytes;
        };
        if (const SInt32 o = SInt32(position % kTSBlockSize); o != 0) {
            ConvertPackets(packet, scratch, 1);
            const SInt64 c = std::min<SInt64>(kTSBlockSize - o, remaining);
            std::memcpy(out, scratch + o, size_t(c));
            produced(c);
            ++used;
        }
        // Limited both by the packets left in the batch and by the whole blocks that still fit in
        // the caller's buffer.
        const SInt32 k = SInt32(std::min<SInt64>(SInt64(n - used) * kTSBlockSize, remaining) / kTSBlockSize);
        if (k > 0) {
            ConvertPackets(packet + used * kTSPacketSize, out, k);
            produced(SInt64(k) * kTSBlockSize);
            used += k;
        }
        // If the batch is used up, the partial last block waits for the next turn, which loads its
        // packet.
        if (remaining > 0 && remaining < kTSBlockSize && used < n) {
            ConvertPackets(packet + used * kTSPacketSize, scratch, 1);
            std::memcpy(out, scratch, size_t(remaining));
            produced(remaining);
            ++used;
        }
        first += used;
    }
    // The mark moves only after the whole read succeeded; an exception leaves it where it was.
    return mVirtualPosition = position;
}

namespace {

// One pass of conversions with the stream choice in locals: the blocks written may alias anything, and
// the members would otherwise be loaded again for every packet.
struct PacketConverter {
    // pesMode is both input and output: a start packet sets it, and later continuation packets are
    // given headers in that style.
    SInt32 videoPID, videoStreamId, audioPID, audioStreamId, pesMode;
    void Convert(const UInt8* packet, UInt8* block);
};

inline void PacketConverter::Convert(const UInt8* packet, UInt8* block)
{
    // Copied rather than set: a fixed-size copy becomes vector stores, a memset of this size a slow
    // string instruction, and many blocks (null packets, other streams) are zero.
    static constexpr UInt8 kZeroBlock[kTSBlockSize] = {};
    const auto zero = [block] { std::memcpy(block, kZeroBlock, kTSBlockSize); };
    // Without the sync byte, or with the flag that says there is no payload, the packet becomes a
    // zero block, so the block count still holds.
    if (packet[0] != 0x47 || !(packet[3] & 0x10))
        return zero();
    const SInt32 pid = SInt32(packet[1] & 0x1F) << 8 | packet[2];
    SInt32 streamId;
    if (pid == videoPID)
        streamId = videoStreamId;
    else if (pid == audioPID)
        streamId = audioStreamId;
    else
        return zero();
    // An adaptation field has its length in byte 4, so a length of 7 puts the payload at 12.
    const SInt32 offset = (packet[3] & 0x20) ? 5 + packet[4] : 4;
    if (offset > kTSPacketSize - 1)
        return zero();
    const SInt32 length = kTSPacketSize - offset;
    const UInt8* payload = packet + offset;
    // This flag marks the start of a PES packet, which has a header and time stamps of its own.
    // The block is cleared first because WritePackHeader relies on zeros.
    if (packet[1] & 0x40) {
        zero();
        if (offset + 6 > kTSPacketSize - 1 || !IsConvertedStartCode(payload))
            return;
        const SInt32 mode = (payload[6] >> 6) == 2 ? 2 : 1;
        int64_t pts = 0, dts = 0;
        if (QSXParsePESHeader(payload, length, pts, dts) == -1)
            return;
        pesMode = mode;
        // A DTS of 0 is used if the header really carries one; otherwise the PTS serves as
        // decoding time.
        const SInt64 decodingTime = (dts != 0 || CarriesDTS(payload, length, mode)) ? dts : pts;
        WritePackHeader(block, decodingTime, mode);
        std::memcpy(block + 14, payload, size_t(length));
        // Each block holds a complete PES packet of its own, so the original length is replaced by
        // the bytes after the six-byte prefix: 178 for a 184-byte payload.
        StoreBE16(block + 18, UInt32(length - 6));
        return;
    }
    // Most blocks are continuations: the header and the payload are written once each, in fixed sizes.
    const UInt8 s = UInt8(streamId > 0xAF ? streamId : 0xBD);
    // Both header styles end at byte 14, where the payload starts, and the zeros in front serve as
    // padding before the start code.
    UInt8 head[14] = {};
    if (pesMode == 2) {
        head[7] = 0x01;
        head[8] = s;
        // Counts the three header bytes after the length field as well as the payload: 187 for a
        // full packet.
        StoreBE16(head + 9, UInt32(length + 3));
        head[11] = 0x80;
    } else {
        head[9] = 0x01;
        head[10] = s;
        // Here one byte, 0x0F for no time stamps, follows the length field, so a full packet gives
        // 185.
        StoreBE16(head + 11, UInt32(length + 1));
        head[13] = 0x0F;
    }
    std::memcpy(block, head, sizeof head);
    constexpr SInt32 kWholePayload = kTSPacketSize - 4;
    if (length == kWholePayload) {
        std::memcpy(block + 14, payload, kWholePayload);
    } else {
        // The rest is cleared because the block may hold old data in the caller's buffer.
        std::memcpy(block + 14, payload, size_t(length));
        std::memset(block + 14 + length, 0, size_t(kWholePayload - length));
    }
}

}   // namespace

void CTSFile::ConvertPackets(const UInt8* packets, UInt8* blocks, SInt32 count)
{
    PacketConverter c{mVideoPID, mVideoStreamId, mAudioPID, mAudioStreamId, mPESMode};
    for (SInt32 i = 0; i < count; ++i)
        c.Convert(packets + size_t(i) * kTSPacketSize, blocks + size_t(i) * kTSBlockSize);
    // Stored back so that the next batch or read continues in the same style.
    mPESMode = c.pesMode;
}

// Runs a real read-only open and asks whether the file qualified, so the answer follows the same
// tests as reading does. Any exception counts as no.
bool IsTSFile(const TFSSpec& file)
{
    try {
        CTSFile ts(file, true);
        ts.Open(fsRdPerm);
        const bool converting = ts.IsConverting();
        ts.Close();
        return converting;
    } catch (...) {
        return false;
    }
}
