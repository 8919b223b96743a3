// The MPEG importer: program streams (our pack and PES reader), elementary MPEG-1/2 video and MPEG
// audio, with libavcodec's parsers for frame boundaries. One track of 'MPEG' media whose samples are byte
// ranges of the source cut where video access units begin (audio frames without video), read once.

#include "MPEGStream.h"

#include <CarbonCore/MacMemory.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace qtimport {
namespace {

struct ParserDeleter {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
struct ContextDeleter {
    // Frees through the address of the local copy, since avcodec_free_context takes a pointer to
    // the pointer, unlike av_parser_close.
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// A libavcodec parser fed elementary-stream bytes in order; frames come back with their stream offset.
class CFrameSplitter {
public:
    // The context has no codec and is never opened: it exists because av_parser_parse2 needs one
    // to write into, and NoteAudio later reads the sample rate and channels from it.
    explicit CFrameSplitter(AVCodecID id) : mParser(av_parser_init(id)), mContext(avcodec_alloc_context3(nullptr)) {}
    // Either allocation can fail, so check this before Feed, Flush or NoteAudio.
    bool Ok() const { return mParser && mContext; }
    // The parsers read up to AV_INPUT_BUFFER_PADDING_SIZE bytes past what they are given, so each piece
    // goes through a copy that ends in that many zero bytes.
    template <class F>
    void Feed(const UInt8* p, size_t n, F&& onFrame)
    {
        // Pieces of at most 1 MiB bound the padded copy and keep the length within the int the
        // parser takes. Frames may span pieces and calls, because the parser keeps an unfinished
        // one itself.
        while (n > 0) {
            const size_t piece = std::min<size_t>(n, 1 << 20);
            mPadded.assign(p, p + piece);
            mPadded.resize(piece + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            const UInt8* q = mPadded.data();
            size_t left = piece;
            // Each parser call hands back at most one frame and says how much input it used, so a
            // piece holding several frames takes several rounds.
            while (left > 0) {
                UInt8* out = nullptr;
                int outSize = 0;
                const int used = av_parser_parse2(mParser.get(), mContext.get(), &out, &outSize, q, int(left),
                                                  AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
                // A parser error gives up the rest of the input of this call, not just the current
                // piece.
                if (used < 0)
                    return;
                q += used, left -= size_t(used);
                if (outSize > 0)
                    Emit(out, outSize, onFrame);
                // Neither input used nor a frame given means no progress, and going on would loop
                // forever.
                if (used == 0 && outSize == 0)
                    return;
            }
            p += piece, n -= piece;
        }
    }
    template <class F>
    void Flush(F&& onFrame)
    {
        UInt8* out = nullptr;
        int outSize = 0;
        // Null input marks the end of the stream and releases the frame the parser still holds.
        // Call Flush once, after the last Feed, or the final frame is missing from the counts.
        av_parser_parse2(mParser.get(), mContext.get(), &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize > 0)
            Emit(out, outSize, onFrame);
    }
    AVCodecContext* Context() const { return mContext.get(); }
    AVCodecParserContext* Parser() const { return mParser.get(); }

private:
    // The parsers hand back the stream cut into frames, so a frame begins where the ones before it end
    // (the parser's own frame offset only follows the input's chunks).
    template <class F>
    void Emit(const UInt8* out, int outSize, F&& onFrame)
    {
        // The bytes belong to the parser or to mPadded and hold good only during the callback, so
        // a callback must copy what it wants to keep.
        onFrame(mOutPos, out, size_t(outSize));
        mOutPos += outSize;
    }
    // Bytes handed out so far: after frames of 400 and 300 bytes the next one is reported at 700.
    // The count starts at the first byte fed, not at the start of the file.
    SInt64 mOutPos = 0;
    std::vector<UInt8> mPadded;
    std::unique_ptr<AVCodecParserContext, ParserDeleter> mParser;
    std::unique_ptr<AVCodecContext, ContextDeleter> mContext;
};

// Where each PES payload of a stream starts in the stream and in which pack it lies.
struct PESPlace {
    // Entries are appended as the walk meets the payloads, so esStart never decreases, which the
    // binary search in PackOf relies on.
    SInt64 esStart;
    SInt64 packStart;
};

// Finds the first payload that begins after esOffset and steps back one. With payloads starting at
// 0, 2000 and 4000, offset 2000 gives the second and 3999 does too. If an empty payload shares its
// start with the next one, the later entry wins, which is the one that holds the byte.
SInt64 PackOf(const std::vector<PESPlace>& places, SInt64 esOffset)
{
    auto it = std::upper_bound(places.begin(), places.end(), esOffset,
                               [](SInt64 v, const PESPlace& p) { return v < p.esStart; });
    return it == places.begin() ? 0 : std::prev(it)->packStart;
}

struct Frame {
    SInt64 esOffset;
    bool sync;
    // This and gop are set for pictures only; AudioLead uses them to work out display order.
    int temporalReference = 0;
    bool gop = false;
};

// The first time stamp of a stream and where in the stream its packet's payload begins.
struct FirstStamp {
    // Negative means that no stamp has been found yet.
    SInt64 pts = -1;
    SInt64 esOffset = 0;
};

// The index of the first unit that begins at or after the stamped packet's payload.
size_t StampedUnit(const std::vector<Frame>& units, const FirstStamp& stamp)
{
    // Needs units in stream order. With units at 0, 1500 and 3200, a payload starting at 1000
    // stamps unit 1; when no unit begins late enough the result is units.size(), which callers
    // must check.
    return size_t(std::lower_bound(units.begin(), units.end(), stamp.esOffset,
                                   [](const Frame& f, SInt64 v) { return f.esOffset < v; }) -
                  units.begin());
}

// How many audio samples the sound begins after the first picture is shown (the decoder counts display
// indexes from the last GOP header, as here); 0 when either stream has no usable stamp.
SInt32 AudioLead(const std::vector<Frame>& pictures, const FirstStamp& video, UInt32 num, UInt32 den,
                 const std::vector<Frame>& audioFrames, const FirstStamp& audio, UInt32 rate, UInt32 samplesPerFrame)
{
    // Also keeps num and rate, both divisors below, from being zero.
    if (video.pts < 0 || audio.pts < 0 || !num || !den || !rate)
        return 0;
    const size_t k = StampedUnit(pictures, video), j = StampedUnit(audioFrames, audio);
    if (k >= pictures.size() || j >= audioFrames.size())
        return 0;
    // Index of the last picture up to and including k that carries a GOP header, or 0 if none
    // does. Temporal references count from there.
    size_t base = 0;
    for (size_t i = 0; i <= k; ++i)
        if (pictures[i].gop)
            base = i;
    const double shown = double(base + size_t(pictures[k].temporalReference));
    // Takes the stamp back to display index 0 in 90 kHz ticks. At 30000/1001 a picture lasts 3003
    // ticks, so a stamp of 9006 on the picture with display index 2 puts the start at 3000.
    const double videoStart = double(video.pts) - shown * 90000.0 * den / num;
    // The same for sound, back to frame 0: 1152 samples at 48000 Hz are 2160 ticks for each of the
    // j frames before the stamped one.
    const double audioStart = double(audio.pts) - double(j) * samplesPerFrame * 90000.0 / rate;
    // Stamps are 33 bits and may wrap between the streams' first packets.
    constexpr double kWrap = double(SInt64(1) << 33);
    // Folds the difference into half a wrap either way. With audio at 100 and video at 2^33 - 200
    // the raw difference is 300 - 2^33, and adding one wrap gives the real 300 ticks.
    double delta = std::fmod(audioStart - videoStart, kWrap);
    if (delta >= kWrap / 2)
        delta -= kWrap;
    else if (delta < -kWrap / 2)
        delta += kWrap;
    // Streams many seconds apart have stamps that mean something else: keep them together.
    if (std::fabs(delta) > 10 * 90000.0)
        return 0;
    // Positive when sound starts later: 4500 ticks at 48000 Hz are 2400 samples. The ten-second
    // limit above keeps the result small enough for 32 bits at ordinary rates.
    return SInt32(std::llround(delta * rate / 90000.0));
}

// Filled once by NoteAudio; later frames with another rate or channel count don't change it.
struct AudioFacts {
    bool seen = false;
    UInt32 sampleRate = 0, channels = 0, bitRate = 0, samplesPerFrame = 0;
};

// Checks the 11 sync bits and refuses the reserved version and layer, bit rate index 15 and sample
// rate index 3. FF FB 90 passes. It reads three bytes, so the caller must make sure they exist.
bool IsMPEGAudioHeader(const UInt8* p)
{
    return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && ((p[1] >> 3) & 3) != 1 && ((p[1] >> 1) & 3) != 0 &&
           (p[2] >> 4) != 15 && ((p[2] >> 2) & 3) != 3;
}

// The offset past an ID3v2 tag at the start, or 0.
SInt64 SkipID3(const UInt8* p, size_t n)
{
    if (n < 10 || std::memcmp(p, "ID3", 3) != 0)
        return 0;
    // The tag size is stored seven bits to a byte and leaves out the 10-byte tag header. Size
    // bytes 0, 0, 2, 1 mean 257, so the audio is looked for at 267.
    return 10 + (SInt64(p[6] & 0x7F) << 21 | SInt64(p[7] & 0x7F) << 14 | SInt64(p[8] & 0x7F) << 7 | (p[9] & 0x7F));
}

// Returns layout 0 when nothing matches. audioStart becomes nonzero only for audio that follows a
// tag.
MPEGLayout LayoutOf(const UInt8* p, size_t n, SInt64* audioStart)
{
    *audioStart = 0;
    // Zero bytes may come first (a transport stream's other packets become zero blocks).
    size_t z = 0;
    while (z < n && p[z] == 0)
        ++z;
    // The last two zeros counted belong to the pack start code 00 00 01 BA. The bits after it tell
    // an MPEG-2 pack (01) from an MPEG-1 pack (0010); any other pattern is refused.
    if (z >= 2 && n - z >= 3 && p[z] == 1 && p[z + 1] == 0xBA &&
        ((p[z + 2] & 0xC0) == 0x40 || (p[z + 2] & 0xF0) == 0x20))
        return MPEGLayout::kProgramStream;
    // Unlike the pack header, the sequence header must stand at the very first byte.
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xB3)
        return MPEGLayout::kVideoElementary;
    const SInt64 skip = SkipID3(p, n);
    // The whole four-byte header must lie within the bytes given, after any tag.
    if (skip >= 0 && SInt64(n) >= skip + 4 && IsMPEGAudioHeader(p + skip)) {
        *audioStart = skip;
        return MPEGLayout::kAudioElementary;
    }
    return MPEGLayout(0);
}

// The bit rate an MPEG audio frame header names (0: free format or invalid).
UInt32 MPEGAudioBitRate(const UInt8* p, size_t n)
{
    // In kbit/s, by bit rate index. There is no column for index 15 because IsMPEGAudioHeader
    // refuses it.
    static const UInt16 kRates[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},   // MPEG-1 layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},      // MPEG-1 layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},       // MPEG-1 layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},      // MPEG-2 layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},           // MPEG-2 layers II, III
    };
    if (n < 4 || !IsMPEGAudioHeader(p))
        return 0;
    const int version = (p[1] >> 3) & 3, layer = 4 - ((p[1] >> 1) & 3), index = p[2] >> 4;
    // Version 3 is MPEG-1; the other versions share the last two rows. FF FB 90 gives version 3,
    // layer 3 and index 9, so row 2 and 128000 bit/s.
    const int row = version == 3 ? layer - 1 : layer == 1 ? 3 : 4;
    return UInt32(kRates[row][index]) * 1000;
}

void NoteAudio(const CFrameSplitter& s, const UInt8* frame, size_t n, bool mpeg, AudioFacts* a)
{
    const AVCodecContext* c = s.Context();
    // The rate stays 0 until the parser has understood a header, so the facts may come from a
    // later frame than the first.
    if (a->seen || c->sample_rate <= 0)
        return;
    a->seen = true;
    a->sampleRate = UInt32(c->sample_rate);
    a->channels = UInt32(c->ch_layout.nb_channels);
    a->bitRate = mpeg ? MPEGAudioBitRate(frame, n) : UInt32(std::max<int64_t>(c->bit_rate, 0));
    // The parser's duration in samples is preferred, with the context's frame size as the
    // fallback. It may still end up 0, which ImportMPEG checks for audio without video.
    a->samplesPerFrame = UInt32(s.Parser()->duration > 0 ? s.Parser()->duration : c->frame_size);
}

// Both copy in host byte order and work at any alignment.
void Put32(UInt8* p, UInt32 v) { std::memcpy(p, &v, 4); }
void Put16(UInt8* p, UInt16 v) { std::memcpy(p, &v, 2); }

// The description: 16-byte header, then the container root › 'm12v' › 'genl' (80), 'm12a' › 'genl' (32)
// and 'time' (24).
std::vector<UInt8> Description(const MPEGSequence* video, const AudioFacts* audio, bool mpeg2Audio,
                               const MPEGTiming& timing, Fixed frameRate, OSErr* err)
{
    // Stays empty on failure, so callers go by err. Once the container exists, each path runs on
    // to the dispose at the end.
    std::vector<UInt8> d;
    QTAtomContainer c = nullptr;
    if ((*err = QTNewAtomContainer(&c)))
        return d;
    const QTAtomID streamId = video && audio ? 1024 : 1023;
    if (video) {
        UInt8 g[80] = {};
        Put32(g + 24, video->mpeg2 ? 4 : 0);
        // The sequence header counts in units of 400 bit/s and the field is in bytes per second:
        // 10000 becomes 500000. The 64-bit product avoids overflow.
        Put32(g + 28, UInt32(UInt64(video->bitRateValue) * 400 / 8));
        Put32(g + 56, video->width);
        Put32(g + 60, video->height);
        g[64] = video->aspectCode;
        Put32(g + 72, UInt32(frameRate));
        g[77] = video->progressive ? 1 : 0;
        QTAtom parent = 0;
        *err = QTInsertChild(c, kParentAtomIsContainer, FourCC("m12v"), streamId, 1, 0, nullptr, &parent);
        if (!*err)
            *err = QTInsertChild(c, parent, FourCC("genl"), 1, 1, sizeof(g), g, nullptr);
    }
    if (audio && !*err) {
        UInt8 g[32] = {};
        Put32(g + 16, mpeg2Audio ? 4 : 0);
        Put32(g + 20, audio->bitRate / 8);
        Put16(g + 24, UInt16(audio->channels));
        Put32(g + 28, audio->sampleRate);
        QTAtom parent = 0;
        *err = QTInsertChild(c, kParentAtomIsContainer, FourCC("m12a"), streamId, 1, 0, nullptr, &parent);
        if (!*err)
            *err = QTInsertChild(c, parent, FourCC("genl"), 1, 1, sizeof(g), g, nullptr);
    }
    if (!*err) {
        UInt8 t[24];
        // Stores timing as it stands, so the scale, frame duration, count and audio lead must be
        // settled before Description is called.
        timing.Store(t);
        *err = QTInsertChild(c, kParentAtomIsContainer, FourCC("time"), 1, 1, sizeof(t), t, nullptr);
    }
    if (!*err) {
        // With both streams present, the video alone decides between the MPEG-1 and MPEG-2 format
        // codes.
        const bool two = video ? video->mpeg2 : mpeg2Audio;
        const OSType format = video && audio ? (two ? FourCC("m2s ") : FourCC("m1s "))
                            : video          ? (two ? FourCC("m2v ") : FourCC("m1v "))
                                             : (two ? FourCC("m2a ") : FourCC("m1a "));
        const size_t n = size_t(GetHandleSize(c));
        // Zero-filled, so header bytes 8 to 13, which nothing below writes, are 0. The size field
        // counts the header too: a 300-byte container gives 316.
        d.assign(16 + n, 0);
        const SInt32 size = SInt32(d.size());
        const SInt16 index = 1;
        std::memcpy(&d[0], &size, 4);
        std::memcpy(&d[4], &format, 4);
        std::memcpy(&d[14], &index, 2);
        std::memcpy(&d[16], *c, n);
    }
    QTDisposeAtomContainer(c);
    return d;
}

}   // namespace

// Returns a confidence: 128 for the layouts recognised by a start code, 100 for audio confirmed by
// the parser, 0 for no match.
UInt8 ValidateMPEG(const UInt8* p, size_t n)
{
    SInt64 audioStart = 0;
    const MPEGLayout layout = LayoutOf(p, n, &audioStart);
    if (layout == MPEGLayout::kProgramStream || layout == MPEGLayout::kVideoElementary)
        return 128;
    if (layout != MPEGLayout::kAudioElementary)
        return 0;
    // A lone sync word is weak: want two frames in a row from the parser.
    CFrameSplitter split(AV_CODEC_ID_MP2);
    int frames = 0;
    // No Flush follows, so a frame cut off by the end of the probe bytes isn't counted. If the
    // splitter couldn't be made the count stays 0 and the data is declined.
    if (split.Ok())
        split.Feed(p + audioStart, n - size_t(audioStart), [&](SInt64, const UInt8*, size_t) { ++frames; });
    return frames >= 2 ? 100 : 0;
}

// Recognises the layout from the first bytes, reads the source once to list pictures and audio
// frames, then derives timing, sample cuts and description from those lists. The media is created
// only after all of that has succeeded, so unusable input fails before the movie is touched. added
// may be null.
OSErr ImportMPEG(Handle dataRef, OSType dataRefType, Movie movie, TimeValue atTime, TimeValue* added)
{
    CImportSource src;
    if (const OSErr err = src.Open(dataRef, dataRefType))
        return err;
    UInt8 head[4096];
    const size_t headBytes = src.ReadSome(0, head, sizeof(head));
    SInt64 audioStart = 0;
    MPEGTiming timing;
    timing.layout = LayoutOf(head, headBytes, &audioStart);
    if (UInt8(timing.layout) == 0)
        return badFormat;

    CFrameSplitter video(AV_CODEC_ID_MPEG2VIDEO);
    std::unique_ptr<CFrameSplitter> audio;
    if (!video.Ok())
        return memFullErr;
    MPEGSequence seq;
    AudioFacts audioFacts;
    std::vector<Frame> videoFrames, audioFrames;
    std::vector<PESPlace> videoPlaces, audioPlaces;
    SInt64 videoES = 0, audioES = 0;
    FirstStamp videoStamp, audioStamp;
    const auto onVideo = [&](SInt64 at, const UInt8* f, size_t n) {
        // Parses until a sequence header is found. One read as MPEG-1 is parsed again while fewer
        // than two pictures are listed, so a following unit can still change that result.
        if (!seq.valid || (seq.valid && !seq.mpeg2 && videoFrames.size() < 2))
            ParseSequence(f, n, &seq);
        const MPEGPicture pic = ParsePicture(f, n);
        // Units without an I, P or B picture are left out, so they add neither a frame to the
        // count nor a cut.
        if (pic.type >= 1 && pic.type <= 3)
            videoFrames.push_back({at, pic.type == 1, pic.temporalReference, pic.gop});
    };
    // Runs only from inside audio->Feed or audio->Flush, so audio is set whenever it is
    // dereferenced.
    const auto onAudio = [&](SInt64 at, const UInt8* f, size_t n) {
        NoteAudio(*audio, f, n, timing.audioKind == AudioKind::kMPEG, &audioFacts);
        audioFrames.push_back({at, true});
    };

    if (timing.layout == MPEGLayout::kVideoElementary) {
        std::vector<UInt8> block(1 << 20);
        for (SInt64 at = 0; at < src.Size();) {
            const size_t got = src.ReadSome(at, block.data(), block.size());
            // A read that returns nothing before the reported size would otherwise repeat forever.
            if (!got)
                break;
            video.Feed(block.data(), got, onVideo);
            at += SInt64(got);
        }
        video.Flush(onVideo);
        timing.videoId = 0xE0;
    } else if (timing.layout == MPEGLayout::kAudioElementary) {
        audio = std::make_unique<CFrameSplitter>(AV_CODEC_ID_MP2);
        if (!audio->Ok())
            return memFullErr;
        timing.audioId = 0xC0;
        timing.audioKind = AudioKind::kMPEG;
        std::vector<UInt8> block(1 << 20);
        for (SInt64 at = audioStart; at < src.Size();) {
            const size_t got = src.ReadSome(at, block.data(), block.size());
            if (!got)
                break;
            audio->Feed(block.data(), got, onAudio);
            at += SInt64(got);
        }
        audio->Flush(onAudio);
        // The splitter counted from the first byte after the tag; the cuts below need file
        // offsets. Behind a 267-byte tag, frame 0 moves from 0 to 267.
        for (Frame& f : audioFrames)
            f.esOffset += audioStart;
        timing.audioId = 0xC0;
        timing.audioKind = AudioKind::kMPEG;
    } else {
        CPackReader reader(src, 0, src.Size());
        // Walked with kNone because the private mode is only found out from the first private
        // payload, so the substream header is removed here by hand. The callback returns true to
        // go on and false to stop.
        reader.Walk(PrivateMode::kNone, [&](const PESPayload& pes) {
            if (pes.streamId >= 0xE0 && pes.streamId <= 0xEF) {
                // The first video stream met is the one imported; the others are skipped.
                if (!timing.videoId)
                    timing.videoId = pes.streamId;
                if (pes.streamId != timing.videoId)
                    return true;
                // Recorded before videoES grows, so it holds the payload's start. videoES must add
                // up exactly the bytes fed, because the splitter's frame offsets use the same
                // count.
                videoPlaces.push_back({videoES, pes.packStart});
                if (videoStamp.pts < 0 && pes.pts >= 0)
                    videoStamp = {pes.pts, videoES};
                video.Feed(pes.data, pes.size, onVideo);
                videoES += SInt64(pes.size);
                return true;
            }
            const UInt8* data = pes.data;
            size_t size = pes.size;
            if (pes.streamId == 0xBD) {
                // Decided once, by the first private payload: 0B 77 is the AC-3 sync word, so such
                // data has no substream header in front.
                if (timing.privateMode == PrivateMode::kNone)
                    timing.privateMode = size >= 2 && data[0] == 0x0B && data[1] == 0x77 ? PrivateMode::kRawAC3
                                                                                        : PrivateMode::kDVDSubstreams;
                if (timing.privateMode == PrivateMode::kDVDSubstreams) {
                    if (size < 4 || data[0] != 0x80)
                        return true;   // only the first AC-3 substream
                    // Drops the four-byte substream header; left in, it would break up the AC-3
                    // frames and shift the stream offsets.
                    data += 4, size -= 4;
                }
            }
            // The first audio payload to get here picks the stream and its codec for the whole
            // import.
            if (!timing.audioId) {
                timing.audioId = pes.streamId;
                timing.audioKind = pes.streamId == 0xBD ? AudioKind::kAC3 : AudioKind::kMPEG;
                audio = std::make_unique<CFrameSplitter>(pes.streamId == 0xBD ? AV_CODEC_ID_AC3 : AV_CODEC_ID_MP2);
                if (!audio->Ok())
                    return false;
            }
            if (pes.streamId != timing.audioId)
                return true;
            audioPlaces.push_back({audioES, pes.packStart});
            if (audioStamp.pts < 0 && pes.pts >= 0)
                audioStamp = {pes.pts, audioES};
            audio->Feed(data, size, onAudio);
            audioES += SInt64(size);
            return true;
        });
        video.Flush(onVideo);
        // A splitter that failed to allocate stopped the walk but is still set, hence the second
        // test.
        if (audio && audio->Ok())
            audio->Flush(onAudio);
        // A stream that gave no frames loses its ID, so the stored timing doesn't point to it.
        if (videoFrames.empty())
            timing.videoId = 0;
        if (audioFrames.empty())
            timing.audioId = 0, timing.audioKind = AudioKind::kNone, timing.privateMode = PrivateMode::kNone;
    }

    // Pictures without a sequence header can't be sized or timed, so such a file falls back to its
    // audio or is refused.
    const bool hasVideo = !videoFrames.empty() && seq.valid;
    const bool hasAudio = !audioFrames.empty() && audioFacts.seen;
    if (!hasVideo && !hasAudio)
        return badFormat;
    Fixed frameRate = 0;
    if (hasVideo) {
        UInt32 num = 0, den = 0;
        if (!FrameRateOfCode(seq.frameRateCode, &num, &den))
            return badFormat;
        // Whole rates use a 90000 scale, so 25 pictures a second last 3600 units each; 30000/1001
        // uses scale 30000 and duration 1001. Either way a frame is a whole number of units and no
        // rounding builds up.
        timing.scale = den == 1 ? 90000 : TimeScale(num);
        timing.frameDuration = den == 1 ? TimeValue(90000 / num) : TimeValue(den);
        timing.frameCount = UInt32(videoFrames.size());
        frameRate = Fixed(std::llround(double(num) / den * 65536.0));
        if (hasAudio)
            timing.audioLead = AudioLead(videoFrames, videoStamp, num, den, audioFrames, audioStamp,
                                         audioFacts.sampleRate, audioFacts.samplesPerFrame);
    } else {
        if (!audioFacts.samplesPerFrame || !audioFacts.sampleRate)
            return badFormat;
        timing.scale = TimeScale(audioFacts.sampleRate);
        timing.frameDuration = TimeValue(audioFacts.samplesPerFrame);
        timing.frameCount = UInt32(audioFrames.size());
    }

    // Cut points: where each access unit's packet lies (the unit itself in an elementary stream).
    const std::vector<Frame>& units = hasVideo ? videoFrames : audioFrames;
    const std::vector<PESPlace>& places = hasVideo ? videoPlaces : audioPlaces;
    struct Cut {
        SInt64 offset;
        UInt32 frames;
        bool sync;
    };
    // Offsets strictly increase, and the first is forced to 0 so that leading bytes, such as a
    // tag, belong to the first sample.
    std::vector<Cut> cuts;
    for (const Frame& f : units) {
        const SInt64 at = timing.layout == MPEGLayout::kProgramStream ? PackOf(places, f.esOffset) : f.esOffset;
        // Pictures in packs at 0, 2048, 2048 and 6144 give three cuts holding 1, 2 and 1 frames.
        if (!cuts.empty() && at <= cuts.back().offset) {
            ++cuts.back().frames;   // several units start in one packet: one sample holds them
            // One sync frame is enough to make the whole sample a sync sample.
            cuts.back().sync = cuts.back().sync || f.sync;
        }
        else
            cuts.push_back({cuts.empty() ? 0 : at, 1, f.sync});
    }
    std::vector<SampleReference64Record> refs;
    refs.reserve(cuts.size());
    for (size_t i = 0; i < cuts.size(); ++i) {
        // Each sample runs to the next cut and the last to the end of the source, so together they
        // cover it without gaps: cuts at 0, 2048 and 6144 in 9000 bytes give 2048, 4096 and 2856.
        const SInt64 end = i + 1 < cuts.size() ? cuts[i + 1].offset : src.Size();
        const SInt64 size = end - cuts[i].offset;
        if (size <= 0 || size > 0x7FFFFFFF)
            return badFormat;
        const SInt64 duration = SInt64(cuts[i].frames) * timing.frameDuration;
        if (duration > 0x7FFFFFFF)
            return badFormat;
        SampleReference64Record r{};
        // Low half first, then the high half: offset 0x100000800 becomes 0x800 and 1.
        r.dataOffset = wide{UInt32(cuts[i].offset), SInt32(cuts[i].offset >> 32)};
        r.dataSize = UInt32(size);
        r.durationPerSample = TimeValue(duration);
        r.numberOfSamples = 1;
        r.sampleFlags = cuts[i].sync ? 0 : mediaSampleNotSync;
        refs.push_back(r);
    }
    // MPEG-1 audio starts at 32000 Hz, so a lower rate means the MPEG-2 extension. AC-3 never
    // counts as either.
    const bool mpeg2Audio = hasAudio && timing.audioKind == AudioKind::kMPEG && audioFacts.sampleRate < 32000;
    OSErr err = noErr;
    const std::vector<UInt8> desc = Description(hasVideo ? &seq : nullptr, hasAudio ? &audioFacts : nullptr,
                                                mpeg2Audio, timing, frameRate, &err);
    if (err)
        return err;
    Media media = NewImportMedia(movie, FourCC("MPEG"), timing.scale, dataRef, dataRefType,
                                 hasVideo ? Fixed(seq.width << 16) : 0, hasVideo ? Fixed(seq.height << 16) : 0,
                                 hasAudio ? 0x100 : 0, &err);
    if (!media)
        return err;
    Handle dh = HandleFromBytes(desc);
    if (!dh)
        return memFullErr;
    err = AddMediaSampleReferences64(media, reinterpret_cast<SampleDescriptionHandle>(dh), SInt32(refs.size()),
                                     refs.data(), nullptr);
    // Disposed before the error check, so the handle is released on both outcomes.
    DisposeHandle(dh);
    if (err)
        return err;
    Track track = GetMediaTrack(media);
    // Places the whole media, from its time 0, at normal speed (0x10000 is 1.0 in Fixed).
    if ((err = InsertMediaIntoTrack(track, atTime, 0, GetMediaDuration(media), 0x10000)))
        return err;
    // This duration is in the movie's time scale, unlike GetMediaDuration, which uses the media's.
    if (added)
        *added = GetTrackDuration(track);
    return noErr;
}

}   // namespace qtimport
