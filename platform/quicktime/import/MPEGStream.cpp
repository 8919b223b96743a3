/*
 * Cuts an MPEG program stream into PES payloads and reads the header fields that describe its
 * video. Fill keeps a sliding window of the source in mBuf, and Next moves mPos through it from
 * one start code to the next, handing back a pointer into that window; Walk is a loop over Next. A
 * call to Fill may shift or reallocate the window, so addresses are taken afresh after it, while
 * file offsets stay good. The sequence and picture parsers work on plain bytes and share no state
 * with the reader. MPEGTiming travels as 24 bytes through Store and Load, which must agree on bit
 * positions.
 */
#include "MPEGStream.h"

#include <algorithm>
#include <cstring>

namespace qtimport {

namespace {
constexpr size_t kReadBlock = 1 << 20;
constexpr size_t kMaxPacket = 6 + 65535;

// The 33 bits lie in pieces of 3, 15 and 15, each followed by a marker bit that the shifts drop.
// The caller must have five bytes at p. For 21 00 05 BF 21 the parts are 65536 + 24448 + 16 =
// 90000, one second at 90 kHz.
SInt64 TimeStamp(const UInt8* p)
{
    return SInt64((p[0] >> 1) & 7) << 30 | SInt64(p[1]) << 22 | SInt64(p[2] >> 1) << 15 | SInt64(p[3]) << 7 | p[4] >> 1;
}
}   // namespace

void MPEGTiming::Store(UInt8 out[24]) const
{
    // Layout 1 with video E0 and audio C0 makes the first word 0x00C0E001; Load shifts the same
    // bytes back out.
    const UInt32 words[6] = {UInt32(layout) | UInt32(videoId) << 8 | UInt32(audioId) << 16,
                             UInt32(privateMode) | UInt32(audioKind) << 8,
                             UInt32(scale),
                             UInt32(frameDuration),
                             frameCount,
                             UInt32(audioLead)};
    std::memcpy(out, words, sizeof(words));
}

bool MPEGTiming::Load(const UInt8 in[24], MPEGTiming* out)
{
    UInt32 w[6];
    std::memcpy(w, in, sizeof(w));
    const UInt8 layout = UInt8(w[0]);
    // A zero or negative scale or duration refuses the record and leaves out as it was, while an
    // unknown private mode or audio kind below merely becomes 0.
    if (layout < 1 || layout > 3 || SInt32(w[2]) <= 0 || SInt32(w[3]) <= 0)
        return false;
    out->layout = MPEGLayout(layout);
    out->videoId = UInt8(w[0] >> 8);
    out->audioId = UInt8(w[0] >> 16);
    out->privateMode = PrivateMode(UInt8(w[1]) <= 2 ? UInt8(w[1]) : 0);
    out->audioKind = AudioKind(UInt8(w[1] >> 8) <= 2 ? UInt8(w[1] >> 8) : 0);
    out->scale = TimeScale(w[2]);
    out->frameDuration = TimeValue(w[3]);
    out->frameCount = w[4];
    out->audioLead = SInt32(w[5]);
    return true;
}

// The pack start and the last end begin equal, so a first packet with no pack header before it is
// cut at the start of the range.
CPackReader::CPackReader(CImportSource& src, SInt64 start, SInt64 end)
    : mSrc(src), mEnd(std::min(end, src.Size())), mBufStart(std::max<SInt64>(start, 0)), mPackStart(mBufStart), mLastEnd(mBufStart)
{
}

bool CPackReader::Fill(size_t need)
{
    if (mBuf.size() - mPos >= need)
        return true;
    // Keep the unread tail, then read on in large blocks.
    mBuf.erase(mBuf.begin(), mBuf.begin() + SInt64(mPos));
    // Moving the base by what was erased keeps mBufStart + mPos at the same file offset, so an
    // offset taken before Fill still holds after it.
    mBufStart += SInt64(mPos);
    mPos = 0;
    while (mBuf.size() < need) {
        const SInt64 at = mBufStart + SInt64(mBuf.size());
        if (at >= mEnd)
            return false;
        const size_t want = size_t(std::min<SInt64>(SInt64(std::max(kReadBlock, need)), mEnd - at));
        const size_t old = mBuf.size();
        mBuf.resize(old + want);
        const size_t got = mSrc.ReadSome(at, mBuf.data() + old, want);
        // A short read is kept and the loop asks again. A read of nothing ends it, and the bytes
        // so far stay in the buffer for callers that accept a cut packet.
        mBuf.resize(old + got);
        if (got == 0)
            return false;
    }
    return true;
}

bool CPackReader::Next(PrivateMode privateMode, PESPayload* out)
{
    while (Fill(4)) {
        const UInt8* p = mBuf.data() + mPos;
        if (!(p[0] == 0 && p[1] == 0 && p[2] == 1)) {
            ++mPos;   // resync: every step moves on
            continue;
        }
        const UInt8 code = p[3];
        const SInt64 here = mBufStart + SInt64(mPos);
        if (code == 0xBA) {
            mPackStart = here;
            if (!Fill(12))
                return false;
            p = mBuf.data() + mPos;
            size_t len = 4;
            // The top bits tell the two pack forms apart: 01 is MPEG-2, 14 bytes plus up to 7 of
            // stuffing, and 0010 is MPEG-1, 12 bytes. Otherwise just the start code is passed and
            // the scan resyncs.
            if ((p[4] & 0xC0) == 0x40) {
                if (!Fill(14))
                    return false;
                p = mBuf.data() + mPos;
                len = 14 + (p[13] & 7);
            } else if ((p[4] & 0xF0) == 0x20) {
                len = 12;
            }
            mPos += std::min(len, mBuf.size() - mPos);
            continue;
        }
        if (code == 0xB9) {
            mPos += 4;
            continue;
        }
        if (code < 0xBB) {
            mPos += 4;   // not a system start code here
            continue;
        }
        if (!Fill(6))
            return false;
        p = mBuf.data() + mPos;
        size_t total = 6 + LoadBE16(p + 4);
        const bool unbounded = LoadBE16(p + 4) == 0 && code >= 0xE0 && code <= 0xEF;
        if (unbounded) {
            // A video packet of open length runs to the next system start code.
            size_t scan = 6;
            for (;;) {
                if (!Fill(scan + 4)) {
                    scan = mBuf.size() - mPos;
                    break;
                }
                const UInt8* q = mBuf.data() + mPos;
                // Slice, picture and sequence codes lie below B9 and belong to the video itself,
                // so they do not end the packet.
                if (q[scan] == 0 && q[scan + 1] == 0 && q[scan + 2] == 1 && q[scan + 3] >= 0xB9)
                    break;
                if (scan >= kMaxPacket * 16)
                    break;   // bounded: such a packet is cut where we stop looking
                ++scan;
            }
            total = scan;
        } else if (!Fill(total)) {
            total = mBuf.size() - mPos;   // the data end before the packet: keep what is there
        }
        p = mBuf.data() + mPos;
        const SInt64 previousEnd = mLastEnd;
        // A system header (BB) does not move the end, so a packet behind a pack and system header
        // is still cut at the pack. With a pack at 2048 and the last packet ending there, the cut
        // is 2048; the next packet in that pack finds the previous end beyond 2048 and is cut at
        // its own start.
        if (code >= 0xBC)
            mLastEnd = here + SInt64(total);
        const bool wanted = code == 0xBD || (code >= 0xC0 && code <= 0xEF);
        if (wanted && total > 6) {
            size_t at = 6;
            SInt64 pts = -1;
            if ((p[6] & 0xC0) == 0x80) {   // MPEG-2 PES header
                if (total >= 9)
                    at = 9 + size_t(p[8]);
                if (total >= 14 && (p[7] & 0x80) && p[8] >= 5)
                    pts = TimeStamp(p + 9);
            } else {   // MPEG-1: stuffing, STD buffer, time stamps
                int guard = 0;
                while (at < total && p[at] == 0xFF && guard++ < 16)
                    ++at;
                if (at < total && (p[at] & 0xC0) == 0x40)
                    at += 2;
                if (at < total) {
                    // 0010 marks a PTS of 5 bytes, 0011 a PTS and DTS of 10 together; the wider
                    // mask reads the PTS of both.
                    if ((p[at] & 0xE0) == 0x20 && at + 5 <= total)
                        pts = TimeStamp(p + at);
                    if ((p[at] & 0xF0) == 0x20)
                        at += 5;
                    else if ((p[at] & 0xF0) == 0x30)
                        at += 10;
                    else if (p[at] == 0x0F)
                        at += 1;
                }
            }
            if (at < total) {
                // Samples are cut at packets: at the pack header when one leads this packet's pack.
                const SInt64 cut = mPackStart >= previousEnd ? mPackStart : here;
                PESPayload pes{code, 0, cut, mBufStart + SInt64(mPos + at), p + at, total - at, pts};
                bool ok = true;
                if (code == 0xBD && privateMode == PrivateMode::kDVDSubstreams) {
                    // id, frame count, first-access pointer
                    if (pes.size >= 4) {
                        pes.substream = pes.data[0];
                        pes.data += 4, pes.size -= 4, pes.payloadOffset += 4;
                    } else {
                        ok = false;
                    }
                }
                if (ok) {
                    *out = pes;
                    mPos += total;   // the payload stays in the buffer until the next call
                    return true;
                }
            }
        }
        mPos += total;
    }
    return false;
}

void CPackReader::Walk(PrivateMode privateMode, const std::function<bool(const PESPayload&)>& each)
{
    PESPayload pes{};
    while (Next(privateMode, &pes))
        if (!each(pes))
            return;
}

bool FrameRateOfCode(UInt8 code, UInt32* num, UInt32* den)
{
    static const UInt32 rates[9][2] = {{0, 0},  {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001},
                                       {30, 1}, {50, 1},       {60000, 1001}, {60, 1}};
    if (code < 1 || code > 8)
        return false;
    *num = rates[code][0], *den = rates[code][1];
    return true;
}

void ParseSequence(const UInt8* p, size_t n, MPEGSequence* seq)
{
    for (size_t i = 0; i + 12 <= n; ++i) {
        if (p[i] || p[i + 1] || p[i + 2] != 1)
            continue;
        const UInt8* q = p + i + 4;
        if (p[i + 3] == 0xB3 && !seq->valid) {
            // The bytes 2D 01 E0 give 2D0 and 1E0, which is 720 by 480.
            seq->width = UInt32(q[0]) << 4 | q[1] >> 4;
            seq->height = UInt32(q[1] & 0x0F) << 8 | q[2];
            seq->aspectCode = q[3] >> 4;
            seq->frameRateCode = q[3] & 0x0F;
            seq->bitRateValue = UInt32(q[4]) << 10 | UInt32(q[5]) << 2 | q[6] >> 6;
            // A zero width or height leaves valid false, so a later sequence header gets its turn.
            seq->valid = seq->width && seq->height;
        } else if (p[i + 3] == 0xB5 && seq->valid && !seq->mpeg2 && (q[0] >> 4) == 1) {
            // sequence extension: profile/level 8, progressive 1, chroma 2, size ext 2+2, bit rate ext 12
            seq->mpeg2 = true;
            seq->progressive = (q[1] >> 3) & 1;
            seq->width |= UInt32((q[1] & 1) << 1 | q[2] >> 7) << 12;
            seq->height |= UInt32((q[2] >> 5) & 3) << 12;
            const UInt32 ext = UInt32(q[2] & 0x1F) << 7 | q[3] >> 1;
            seq->bitRateValue |= ext << 18;
            return;
        } else if (p[i + 3] == 0x00 && seq->valid) {
            return;   // the first picture: an MPEG-2 extension would have come before it
        }
    }
}

MPEGPicture ParsePicture(const UInt8* p, size_t n)
{
    MPEGPicture pic;
    for (size_t i = 0; i + 6 <= n; ++i) {
        if (p[i] || p[i + 1] || p[i + 2] != 1)
            continue;
        if (p[i + 3] == 0xB8) {
            pic.gop = true;
        } else if (p[i + 3] == 0x00) {
            // The bytes 00 50 give temporal reference 1 and type 2, a P picture.
            pic.temporalReference = int(p[i + 4]) << 2 | p[i + 5] >> 6;
            pic.type = (p[i + 5] >> 3) & 7;
            return pic;
        }
    }
    return pic;
}

}   // namespace qtimport
