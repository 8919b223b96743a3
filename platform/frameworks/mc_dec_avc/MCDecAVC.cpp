// The H.264 decoder framework: Annex B bytes in any chunking, through libavcodec's h264 parser (which
// says how many bytes it took) into its h264 decoder; pictures out packed as UYVY or YUY2 into the
// caller's memory, or as the decoder's own planes. Each picture carries the unit id that was current when
// its first bytes were fed.

#include "platform/frameworks/MCDecoderAVC.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

namespace {

// libavcodec hands frames between its threads through atomics in code the race detector does not see, so a
// race-detector build decodes on the calling thread alone.
#if defined(__SANITIZE_THREAD__)
constexpr bool kDecoderThreads = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kDecoderThreads = false;
#else
constexpr bool kDecoderThreads = true;
#endif
#else
constexpr bool kDecoderThreads = true;
#endif

// Coded size and chroma format from a sequence parameter set (the NAL payload, escaped).
struct SPSReader {
    // The payload with its escape bytes removed, so bit positions count real syntax bits only.
    std::vector<uint8_t> bytes;
    size_t bit = 0;
    // Sticks once set. Reads past the end return zeros, which lets ReadSPS parse straight through
    // and check for truncation once at the end.
    bool failed = false;

    explicit SPSReader(const uint8_t* p, size_t n)
    {
        int zeros = 0;
        for (size_t i = 0; i < n; ++i) {
            // A 3 after two zero bytes is an escape that keeps start codes out of the payload: 00
            // 00 03 01 stands for 00 00 01. The zero count restarts so that following zeros are
            // judged afresh.
            if (zeros >= 2 && p[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = p[i] == 0 ? zeros + 1 : 0;
            bytes.push_back(p[i]);
        }
    }
    uint32_t Bit()
    {
        if (bit >= bytes.size() * 8) {
            failed = true;
            return 0;
        }
        // Most significant bit first: bit 10 is in byte 1, shifted down by 5.
        const uint32_t b = (bytes[bit >> 3] >> (7 - (bit & 7))) & 1;
        ++bit;
        return b;
    }
    uint32_t Bits(int n)
    {
        uint32_t v = 0;
        while (n-- > 0)
            v = v << 1 | Bit();
        return v;
    }
    // Unsigned Exp-Golomb: n leading zeros, a one, then n more bits. For 00101, n is 2 and the
    // last two bits are 1, giving 3 + 1 = 4. More than 31 zeros would not fit the shift and counts
    // as failure.
    uint32_t UE()
    {
        int zeros = 0;
        while (!failed && Bit() == 0)
            if (++zeros > 31) {
                failed = true;
                return 0;
            }
        return zeros ? (1u << zeros) - 1 + Bits(zeros) : 0;
    }
    // Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2.
    int32_t SE()
    {
        const uint32_t k = UE();
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }
};

// Walks the fields in stream order, because the variable-length codes mean that a field's position
// is known only after those before it have been read. The outputs are written only on success. The
// size is the coded one, without cropping: 1080-line video reports 1088.
bool ReadSPS(const uint8_t* payload, size_t size, int32_t* width, int32_t* height, int32_t* chroma)
{
    SPSReader r(payload, size);
    const uint32_t profile = r.Bits(8);
    r.Bits(16);   // constraints, level
    r.UE();       // seq_parameter_set_id
    uint32_t chromaFormat = 1;
    // These profiles carry extra fields for chroma format, bit depth and scaling lists. For the
    // others the fields are absent and the chroma format stays 1, which is 4:2:0.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        chromaFormat = r.UE();
        if (chromaFormat > 3)
            return false;
        if (chromaFormat == 3)
            r.Bit();
        r.UE();
        r.UE();
        r.Bit();
        // The scaling lists are not used, but they have to be decoded to find where the next field
        // begins.
        if (r.Bit()) {
            const int lists = chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists && !r.failed; ++i) {
                if (!r.Bit())
                    continue;
                const int count = i < 6 ? 16 : 64;
                int32_t last = 8, next = 8;
                for (int j = 0; j < count && !r.failed; ++j) {
                    // Once next becomes 0 the rest of the list takes no bits, so reading another
                    // code would lose the position. The 256 keeps small negative sums in range: 8
                    // - 10 + 256 gives 254.
                    if (next != 0)
                        next = (last + r.SE() + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    r.UE();   // log2_max_frame_num_minus4
    const uint32_t pocType = r.UE();
    if (pocType == 0) {
        r.UE();
    } else if (pocType == 1) {
        r.Bit();
        r.SE();
        r.SE();
        const uint32_t cycle = r.UE();
        // Bounds the loop below, which does not check the failure flag itself.
        if (cycle > 255)
            return false;
        for (uint32_t i = 0; i < cycle; ++i)
            r.SE();
    } else if (pocType > 2) {
        return false;
    }
    r.UE();   // max_num_ref_frames
    r.Bit();
    // The two declarators are evaluated left to right, so the width is read before the height.
    const uint32_t mbWidth = r.UE() + 1, mapHeight = r.UE() + 1;
    const uint32_t frameMbsOnly = r.Bit();
    // The limits keep the products below small. Height counts 16-line units of a frame, or of a
    // field when frameMbsOnly is 0: 68 with the flag set and 34 without it both give 1088.
    if (r.failed || mbWidth > 1024 || mapHeight > 1024)
        return false;
    *width = int32_t(mbWidth * 16);
    *height = int32_t(mapHeight * 16 * (2 - frameMbsOnly));
    *chroma = int32_t(chromaFormat);
    return true;
}

struct AVCStream;

int32_t AccessorLookup(MCAVCAccessor* accessor, int32_t index, void* result, int32_t);

const MCAVCAccessorTable kAccessorTable = {nullptr, AccessorLookup};

// State of one stream. Bytes go through the parser into packets, which wait in waiting until the
// decoder opens; decoded frames queue in ready, and Deliver moves one at a time into current. The
// object owns the packets and frames in all three places.
struct AVCStream {
    MCDecoderObject base;   // first: callers see only the table pointer
    MCDecoderTable table;   // per object: slot 13 names this object's frame object
    MCAVCFrameObject frameObject;
    MCAVCAccessor accessor;
    MCReleaseFunction release = nullptr;

    const AVCodec* codec = nullptr;
    AVCodecContext* parserContext = nullptr;   // what the parser writes; never opened
    AVCodecContext* decoder = nullptr;
    AVCodecParserContext* parser = nullptr;
    bool opened = false;
    bool draining = false;   // the end of the stream has been sent
    bool drained = false;    // and everything came out
    int32_t threads = 1;
    // The most bytes one Decode call takes; 0 means no limit.
    int32_t cap = 0;
    // The current unit id, handed to the parser as a timestamp so that it comes back with the
    // picture.
    int32_t tag = 0;
    std::deque<AVPacket*> waiting;   // packets parsed before the decoder opened
    std::deque<AVFrame*> ready;
    AVFrame* current = nullptr;      // the delivered picture, valid until the next decode call
    // The first sequence parameter set's size, found in the bytes fed.
    bool haveSequence = false;
    MCAVCSequenceInfo sequence{};
    int32_t chromaFormat = 1;
    std::vector<uint8_t> scan;   // bytes fed before a sequence parameter set was found
    std::vector<uint8_t> input;  // the bytes being parsed, padded

    // Callers get pointers into these two records, so the contents change under them with the next
    // query.
    int32_t picture[kMCAVCPictureWords] = {};
    int32_t format[kMCAVCFormatWords] = {};
};

AVCStream* Stream(MCDecoderObject* object) { return reinterpret_cast<AVCStream*>(object); }

// The accessor is a member of the stream, so stepping back by its offset finds the owner. It must
// be the embedded one; a copy of it would lead to the wrong address.
AVCStream* StreamOfAccessor(MCAVCAccessor* accessor)
{
    return reinterpret_cast<AVCStream*>(reinterpret_cast<uint8_t*>(accessor) - offsetof(AVCStream, accessor));
}

void FreeFrames(AVCStream* s)
{
    // The free call nulls only the loop's copy of the pointer, so the queue has to be cleared
    // right after.
    for (AVFrame* f : s->ready)
        av_frame_free(&f);
    s->ready.clear();
    av_frame_free(&s->current);
    for (AVPacket* p : s->waiting)
        av_packet_free(&p);
    s->waiting.clear();
}

bool OpenParser(AVCStream* s)
{
    // A fresh parser forgets a partly collected picture. Closing a null parser is allowed, so the
    // first open comes through here as well.
    av_parser_close(s->parser);
    s->parser = av_parser_init(AV_CODEC_ID_H264);
    return s->parser != nullptr;
}

void Receive(AVCStream* s)
{
    // Takes frames until the decoder has none to give. Needing more input ends the loop quietly,
    // while the end-of-stream code, which follows a null packet, marks the stream as drained.
    for (;;) {
        AVFrame* f = av_frame_alloc();
        if (!f)
            return;
        const int r = avcodec_receive_frame(s->decoder, f);
        if (r < 0) {
            av_frame_free(&f);
            if (r == AVERROR_EOF)
                s->drained = true;
            return;
        }
        s->ready.push_back(f);
    }
}

// A null packet tells the decoder that the stream has ended. Ownership of the packet stays with
// the caller.
void Send(AVCStream* s, AVPacket* p)
{
    int r = avcodec_send_packet(s->decoder, p);
    // The decoder accepts no more input until its output is collected, so the frames are taken out
    // first and the same packet is offered again.
    if (r == AVERROR(EAGAIN)) {
        Receive(s);
        r = avcodec_send_packet(s->decoder, p);
    }
    Receive(s);
}

// A parsed picture: to the decoder, or kept until it opens.
void Submit(AVCStream* s, const uint8_t* data, int size, int64_t pts)
{
    AVPacket* p = av_packet_alloc();
    if (!p)
        return;
    // The parser's output may lie in its own buffer or in our input copy, both reused by later
    // calls, so the packet needs its own bytes.
    if (av_new_packet(p, size) < 0) {
        av_packet_free(&p);
        return;
    }
    std::memcpy(p->data, data, size_t(size));
    p->pts = pts;
    // The queue takes over the packet here; OpenDecoder sends and frees it later. An open decoder
    // gets it at once, and it is freed below.
    if (!s->opened) {
        s->waiting.push_back(p);
        return;
    }
    Send(s, p);
    av_packet_free(&p);
}

void LookForSequence(AVCStream* s, const uint8_t* data, int32_t count)
{
    if (s->haveSequence)
        return;
    const size_t keep = 1 << 20;   // a parameter set sits at the start of a stream
    // Chunks are collected because a start code or the set itself may be split between calls.
    // Beyond 1 MiB nothing more is added.
    if (s->scan.size() < keep)
        s->scan.insert(s->scan.end(), data, data + std::min<size_t>(size_t(count), keep - s->scan.size()));
    const std::vector<uint8_t>& b = s->scan;
    for (size_t i = 0; i + 3 < b.size(); ++i) {
        // A start code followed by a NAL header whose low five bits are 7, such as 0x67, marks a
        // sequence parameter set.
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1 || (b[i + 3] & 0x1F) != 7)
            continue;
        size_t end = i + 4;
        // The set runs up to the next 00 00 01 or 00 00 00. Without one in the buffer its end is
        // unknown, and the search starts again on the next call.
        while (end + 2 < b.size() && !(b[end] == 0 && b[end + 1] == 0 && b[end + 2] <= 1))
            ++end;
        if (end + 2 >= b.size())
            return;   // the set may not be complete yet
        int32_t w = 0, h = 0, chroma = 1;
        // The payload starts after the one-byte NAL header. If it can't be read, the loop goes on
        // to a later set.
        if (ReadSPS(&b[i + 4], end - i - 4, &w, &h, &chroma)) {
            s->sequence = {w, h};
            s->chromaFormat = chroma;
            s->haveSequence = true;
            // Swapping with an empty vector gives the memory back, which clear() would not do.
            std::vector<uint8_t>().swap(s->scan);
            return;
        }
    }
}

// With data, returns how many bytes were taken; the caller feeds the rest again. Null or empty
// input marks the end of the stream, which counts only once the decoder is open and is acted on
// once.
int32_t Decode(MCDecoderObject* object, const uint8_t* data, int32_t count)
{
    AVCStream* s = Stream(object);
    // Plane pointers from the last delivery become invalid here, even if this call takes no bytes.
    av_frame_free(&s->current);
    if (!data || count <= 0) {
        if (!s->opened || s->draining)
            return 0;
        uint8_t* out = nullptr;
        int outSize = 0;
        // The parser recognises the end of a picture by the start of the next, so the last one is
        // still inside. Empty input makes it come out, and it must be submitted before the null
        // packet below.
        av_parser_parse2(s->parser, s->parserContext, &out, &outSize, nullptr, 0, s->tag, AV_NOPTS_VALUE, 0);
        if (outSize > 0)
            Submit(s, out, outSize, s->parser->pts);
        s->draining = true;
        Send(s, nullptr);
        return 0;
    }
    if (s->draining)
        return 0;   // a flush comes first
    // With a cap of 1024, a 4096-byte chunk is taken 1024 bytes at a time.
    const int32_t offered = s->cap > 0 ? std::min(count, s->cap) : count;
    LookForSequence(s, data, offered);
    // The parser reads ahead past the end of its input: hand it a padded copy, never the caller's bytes.
    s->input.resize(size_t(offered) + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(s->input.data(), data, size_t(offered));
    std::memset(s->input.data() + offered, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    data = s->input.data();
    int32_t used = 0;
    // One chunk may finish several pictures, or none. The parser may also return a picture without
    // consuming input, so the loop stops only on an error, at the end of the chunk, or when
    // neither bytes nor a picture moved.
    while (used < offered) {
        uint8_t* out = nullptr;
        int outSize = 0;
        const int n = av_parser_parse2(s->parser, s->parserContext, &out, &outSize, data + used, offered - used,
                                       s->tag, AV_NOPTS_VALUE, 0);
        if (n < 0)
            break;
        used += n;
        if (outSize > 0)
            Submit(s, out, outSize, s->parser->pts);
        else if (n == 0)
            break;   // no progress and nothing out
    }
    return used;
}

// Accepts 8-bit pictures with three components and chroma at half width, and returns null for
// others, such as 4:4:4, grey or deeper samples. The shift is 1 for 4:2:0 and 0 for 4:2:2.
const AVPixFmtDescriptor* Planar8Bit(const AVFrame* f, int* chromaShiftY)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    if (!d || d->nb_components != 3 || (d->flags & (AV_PIX_FMT_FLAG_PLANAR)) == 0 || d->comp[0].depth != 8 ||
        d->log2_chroma_w != 1 || d->log2_chroma_h > 1)
        return nullptr;
    *chromaShiftY = d->log2_chroma_h;
    return d;
}

// Packs the 4:2:0 view of the picture: chroma row k serves lines 2k and 2k + 1.
int32_t Pack(const AVFrame* f, MCAVCFrameRecord* record, bool uyvy)
{
    int shiftY = 0;
    if (!Planar8Bit(f, &shiftY))
        return -1;
    uint8_t* out = reinterpret_cast<uint8_t*>(record->words[kMCAVCFramePlane0]);
    const intptr_t stride = record->words[kMCAVCFrameStride0];
    if (!out || stride <= 0)
        return -1;
    // The smallest of the requested width, the picture width and what a row can hold at two bytes
    // per pixel, rounded down to even because two pixels share a chroma pair. A stride of 3000
    // limits the width to 1500.
    const int width = int(std::min<intptr_t>({record->words[kMCAVCFrameWidth], f->width, stride / 2})) & ~1;
    const int height = int(std::min<intptr_t>(record->words[kMCAVCFrameHeight], f->height));
    const int chromaStep = shiftY ? 1 : 2;   // chroma rows per pair of lines
    for (int line = 0; line < height; ++line) {
        const uint8_t* y = f->data[0] + ptrdiff_t(line) * f->linesize[0];
        const int chromaRow = (line >> 1) * chromaStep;
        const uint8_t* cb = f->data[1] + ptrdiff_t(chromaRow) * f->linesize[1];
        const uint8_t* cr = f->data[2] + ptrdiff_t(chromaRow) * f->linesize[2];
        uint8_t* o = out + ptrdiff_t(line) * stride;
        int x = 0;
        // 16 pixels per step: chroma pairs interleaved, then woven with the luma.
        for (; x + 8 <= width / 2; x += 8) {
            const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * x));
            const __m128i c = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + x)),
                                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + x)));
            const __m128i lo = uyvy ? _mm_unpacklo_epi8(c, yy) : _mm_unpacklo_epi8(yy, c);
            const __m128i hi = uyvy ? _mm_unpackhi_epi8(c, yy) : _mm_unpackhi_epi8(yy, c);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4 * x), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4 * x + 16), hi);
        }
        // The pairs left over: at width 1000 there are 500, of which the loop above did 496. The
        // byte order must match the vector code.
        if (uyvy) {
            for (; x < width / 2; ++x) {
                o[4 * x] = cb[x];
                o[4 * x + 1] = y[2 * x];
                o[4 * x + 2] = cr[x];
                o[4 * x + 3] = y[2 * x + 1];
            }
        } else {
            for (; x < width / 2; ++x) {
                o[4 * x] = y[2 * x];
                o[4 * x + 1] = cb[x];
                o[4 * x + 2] = y[2 * x + 1];
                o[4 * x + 3] = cr[x];
            }
        }
    }
    return 0;
}

// Copies no pixels: the record receives pointers into the current frame, which last until that
// frame is freed.
int32_t Planes(const AVFrame* f, MCAVCFrameRecord* record)
{
    int shiftY = 0;
    if (!Planar8Bit(f, &shiftY))
        return -1;
    intptr_t* w = record->words;
    if (shiftY) {
        w[kMCAVCFrameFourCC] = intptr_t(MCAVCFourCC("I420"));
        w[kMCAVCFramePlane0 + 1] = reinterpret_cast<intptr_t>(f->data[1]);
        w[kMCAVCFramePlane0 + 2] = reinterpret_cast<intptr_t>(f->data[2]);
        w[kMCAVCFrameStride0 + 1] = f->linesize[1];
        w[kMCAVCFrameStride0 + 2] = f->linesize[2];
    } else {
        // This format names Cr before Cb, so planes and strides are swapped together against
        // libavcodec's order.
        w[kMCAVCFrameFourCC] = intptr_t(MCAVCFourCC("YV16"));   // Y, Cr, Cb
        w[kMCAVCFramePlane0 + 1] = reinterpret_cast<intptr_t>(f->data[2]);
        w[kMCAVCFramePlane0 + 2] = reinterpret_cast<intptr_t>(f->data[1]);
        w[kMCAVCFrameStride0 + 1] = f->linesize[2];
        w[kMCAVCFrameStride0 + 2] = f->linesize[1];
    }
    w[kMCAVCFramePlane0] = reinterpret_cast<intptr_t>(f->data[0]);
    w[kMCAVCFrameStride0] = f->linesize[0];
    return 0;
}

void DescribePicture(AVCStream* s, const AVFrame* f)
{
    std::fill_n(s->picture, kMCAVCPictureWords, 0);
    // The timestamp is the unit id that Submit stored; a picture without one reports 0.
    s->picture[kMCAVCPictureUnitId] = f->pts == AV_NOPTS_VALUE ? 0 : int32_t(f->pts);
    s->picture[kMCAVCPictureStructure] = f->interlaced_frame ? 3 : 0;
    s->picture[kMCAVCPictureTopFieldFirst] = f->top_field_first ? 1 : 0;
    s->picture[kMCAVCPictureInterlaced] = f->interlaced_frame ? 1 : 0;
    s->picture[kMCAVCPictureRepeat] = f->repeat_pict;
}

// Opening twice is allowed and changes nothing. After a failure opened stays false and the waiting
// packets are kept, so the command can be repeated.
bool OpenDecoder(AVCStream* s)
{
    if (s->opened)
        return true;
    s->decoder = avcodec_alloc_context3(s->codec);
    if (!s->decoder)
        return false;
    // Read only here, so a thread count configured after opening has no effect on this decoder.
    s->decoder->thread_count = kDecoderThreads ? std::clamp(s->threads, 1, 16) : 1;
    if (avcodec_open2(s->decoder, s->codec, nullptr) < 0) {
        avcodec_free_context(&s->decoder);
        return false;
    }
    s->opened = true;
    // Packets go in the order they were parsed, since later pictures refer to earlier ones. Frames
    // they produce are in ready when this returns.
    while (!s->waiting.empty()) {
        AVPacket* p = s->waiting.front();
        s->waiting.pop_front();
        Send(s, p);
        av_packet_free(&p);
    }
    return true;
}

int32_t Control(MCDecoderObject* object, int32_t value, int32_t command, void* data, int32_t size)
{
    AVCStream* s = Stream(object);
    switch (command) {
    // Accepted without effect, so that a caller's setup sequence gets a success result for each of
    // these steps.
    case kMCAVCConfigureBegin:
    case kMCAVCConfigureStart:
    case kMCAVCConfigureMode:
    case kMCAVCConfigureDelay:
    case kMCAVCConfigureOutput:
    case kMCAVCConfigureExtra:
        return 0;
    case kMCAVCConfigureThreads:
        s->threads = value;
        return 0;
    case kMCAVCCapConsumed:
        s->cap = std::max(value, 0);
        return 0;
    case kMCAVCOpen:
        return OpenDecoder(s) ? 0 : -1;
    // Depends on the bytes fed, not on the decoder, so it can be answered before Open. The pointer
    // leads into this object.
    case kMCAVCGetSequenceInfo:
        if (!data || size < int32_t(sizeof(void*)) || !s->haveSequence)
            return -1;
        *static_cast<MCAVCSequenceInfo**>(data) = &s->sequence;
        return 0;
    case kMCAVCTagUnit:
        if (!data || size < 4)
            return -1;
        // Applies to bytes fed from now on, so it has to come before the Decode call for that
        // unit.
        std::memcpy(&s->tag, data, 4);
        return 0;
    case kMCAVCGetStatus:
        // Queued pictures are reported first; drained shows only after the last of them has been
        // delivered.
        if (!s->ready.empty())
            return int32_t(kMCAVCStatusPicture | kMCAVCStatusReady);
        return s->drained ? int32_t(kMCAVCStatusDrained) : 0;
    case kMCAVCGetPictureInfo:
        if (!data || size < int32_t(sizeof(void*)) || s->ready.empty())
            return -1;
        // Describes the oldest queued picture without removing it, so this comes before Deliver.
        DescribePicture(s, s->ready.front());
        *static_cast<int32_t**>(data) = s->picture;
        return 0;
    case kMCAVCDeliver: {
        if (!data || size < int32_t(sizeof(MCAVCFrameRecord)) || s->ready.empty())
            return -1;
        // Replaces the previous picture, ending the life of plane pointers given out for it.
        av_frame_free(&s->current);
        s->current = s->ready.front();
        s->ready.pop_front();
        MCAVCFrameRecord* record = static_cast<MCAVCFrameRecord*>(data);
        // The caller's code picks the form: UYVY or YUY2 packs into the memory named in the
        // record, and 0 asks for the decoder's own planes.
        const uint32_t fourCC = uint32_t(record->words[kMCAVCFrameFourCC]);
        if (fourCC == MCAVCFourCC("UYVY") || fourCC == MCAVCFourCC("YUY2"))
            return Pack(s->current, record, fourCC == MCAVCFourCC("UYVY"));
        if (fourCC == 0)
            return Planes(s->current, record);
        return -1;
    }
    case kMCAVCPreparePlanes:
        if (data && size >= 4) {
            const int32_t ok = s->current ? 0 : -1;
            std::memcpy(data, &ok, 4);
        }
        // Rebuilt for the current picture: the chroma word becomes 1 for 4:2:0, 2 for 4:2:2, and
        // stays 0 without a picture in a supported layout.
        std::fill_n(s->format, kMCAVCFormatWords, 0);
        if (s->current) {
            int shiftY = 0;
            if (Planar8Bit(s->current, &shiftY))
                s->format[kMCAVCFormatChroma] = shiftY ? 1 : 2;
        }
        return s->current ? 0 : -1;
    case kMCAVCFlush:
        // Queued frames and unsent packets are dropped, then the decoder is reset so that it takes
        // input again after an end of stream, and the parser starts afresh. The sequence size,
        // unit id and byte cap stay.
        FreeFrames(s);
        if (s->opened)
            avcodec_flush_buffers(s->decoder);
        s->draining = s->drained = false;
        return OpenParser(s) ? 0 : -1;
    default:
        return -1;
    }
}

// Reads one property of the delivered picture into result. The size argument is ignored, so the
// caller must provide room for a pointer or a 32-bit stride, depending on the index.
int32_t AccessorLookup(MCAVCAccessor* accessor, int32_t index, void* result, int32_t)
{
    AVCStream* s = StreamOfAccessor(accessor);
    if (!result)
        return -1;
    const AVFrame* f = s->current;
    int shiftY = 0;
    const bool planar = f && Planar8Bit(f, &shiftY);
    switch (index) {
    case kMCAVCPlaneY:
    case kMCAVCPlaneCb:
    case kMCAVCPlaneCr: {
        // The index doubles as libavcodec's plane number, so the plane constants have to match it.
        // Without a usable picture a null pointer is still written.
        uint8_t* plane = planar ? f->data[index] : nullptr;
        std::memcpy(result, &plane, sizeof plane);
        return planar ? 0 : -1;
    }
    case kMCAVCStrideY:
    case kMCAVCStrideCb:
    case kMCAVCStrideCr: {
        const int32_t stride = planar ? f->linesize[index - kMCAVCStrideY] : 0;
        std::memcpy(result, &stride, 4);
        return planar ? 0 : -1;
    }
    case kMCAVCFormatRecord: {
        // Gives the address of the record that PreparePlanes fills, so that command has to run
        // first for the words to describe the current picture.
        int32_t* record = s->format;
        std::memcpy(result, &record, sizeof record);
        return 0;
    }
    default:
        return -1;
    }
}

// Frees the decoder with its queued frames and packets; the parser and its context stay until
// Release.
void Close(MCDecoderObject* object, uint32_t)
{
    AVCStream* s = Stream(object);
    FreeFrames(s);
    avcodec_free_context(&s->decoder);
    s->opened = false;
}

void Release(MCDecoderObject* object)
{
    AVCStream* s = Stream(object);
    Close(object, 0);
    av_parser_close(s->parser);
    avcodec_free_context(&s->parserContext);
    // The function pointer lives inside the object, so it is copied out before the destructor
    // runs. The memory came from the caller's allocator and must go back through its partner, not
    // through delete.
    MCReleaseFunction release = s->release;
    s->~AVCStream();
    release(s);
}

}   // namespace

extern "C" __attribute__((visibility("default"))) MCDecoderObject* open_h264in_Video_stream_ex(
    MCResourceLookup lookup, int32_t, int32_t)
{
    if (!lookup)
        return nullptr;
    // The host supplies the allocator by name. Both functions are checked before anything is
    // allocated, so memory is not taken without a way to return it.
    auto allocate = reinterpret_cast<MCAllocateFunction>(lookup("malloc"));
    auto release = reinterpret_cast<MCReleaseFunction>(lookup("free"));
    if (!allocate || !release)
        return nullptr;
    void* memory = allocate(sizeof(AVCStream));
    if (!memory)
        return nullptr;
    // Raw memory holds no live containers; placement new constructs the queues and vectors and
    // sets the defaults.
    AVCStream* s = new (memory) AVCStream;
    // Stored before the first step that can fail, because Release calls it.
    s->release = release;
    // Built per object, since its last slot holds the address of this object's own frame object.
    s->table = MCDecoderTable{{}, Decode, nullptr, Control, nullptr, Close, Release, {}, &s->frameObject};
    s->base.table = &s->table;
    s->frameObject.accessor = &s->accessor;
    s->accessor.table = &kAccessorTable;
    s->codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    s->parserContext = s->codec ? avcodec_alloc_context3(s->codec) : nullptr;
    // Release copes with whatever is still null here, so a failed start needs no cleanup of its
    // own.
    if (!s->parserContext || !OpenParser(s)) {
        Release(&s->base);
        return nullptr;
    }
    return &s->base;
}
