// 'aenc': linear PCM in, packets out through libavcodec's encoders; the cookie ('esds', 'dac3', the
// 56-byte 'alac' form) is ready after initialisation.

#include "AudioCodecs.h"
#include "AudioCookies.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <deque>

namespace coreaudio {
namespace {

// Also a floor for buffering: the FIFO's first size and the input limit use the larger of this and
// the codec's frame size.
constexpr int kPCMChunk = 4096;   // frames per encoder call for the PCM kinds (one frame per packet)

// One packet from the encoder, held until the caller has room for it. For the PCM kinds it is a
// whole chunk that ProduceOutputPackets eats from the front, so bytes and frames must shrink
// together.
struct EncodedPacket {
    std::vector<UInt8> bytes;
    UInt32 frames;
};

// Samples pass through LoadSamples, the resampler, the FIFO, the encoder and pending_ in that
// order. AppendInputData stops at the FIFO; encoding happens when ProduceOutputPackets finds
// pending_ empty and calls Fill. An append of zero bytes marks the end of the stream, after which
// more input is refused until the encoder is initialised again.
class Encoder final : public CodecInstance {
public:
    explicit Encoder(const CodecEntry& e) : CodecInstance(e) {}
    ~Encoder() override { Uninitialize(); }

    OSStatus Initialize(const AudioStreamBasicDescription* in, const AudioStreamBasicDescription* out,
                        const void* cookie, UInt32 cookieSize) override;
    void Uninitialize() override;
    OSStatus AppendInputData(const void* data, UInt32* ioBytes, UInt32* ioPackets,
                             const AudioStreamPacketDescription* descriptions) override;
    OSStatus ProduceOutputPackets(void* out, UInt32* ioBytes, UInt32* ioPackets,
                                  AudioStreamPacketDescription* descriptions, UInt32* status) override;
    void Reset() override;

protected:
    std::vector<AudioStreamBasicDescription> InputFormats() const override;
    std::vector<AudioStreamBasicDescription> OutputFormats() const override;
    UInt32 MaximumPacketBytes() const override;
    UInt32 PacketFrames() const override;
    AudioCodecPrimeInfo PrimeInfo() const override;
    bool BitRate(UInt32& bitRate) const override;
    OSStatus SetBitRate(UInt32 bitRate) override;

private:
    // Means something only once Initialize has opened the codec, as frameSize_ starts at 0 too.
    // When true, a packet for the caller is one PCM frame, while one packet from the encoder holds
    // many.
    bool VariableFrames() const { return frameSize_ == 0; }
    bool PickLayout(int channels, AVChannelLayout& layout) const;
    void BuildCookie();
    OSStatus Fill();   // encodes what it can into pending_; noErr with nothing added when it needs input
    OSStatus Receive();

    AVCodecContext* ctx_ = nullptr;
    SwrContext* swr_ = nullptr;
    // Samples already in the encoder's format, rate and channel order, waiting to be cut into
    // frames.
    AVAudioFifo* fifo_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    PCMForm inForm_;
    int frameSize_ = 0;
    UInt32 bitRate_ = 0;   // 0: the codec's default for the channel count
    // Scratch for one append: the caller's samples after LoadSamples, before resampling.
    std::vector<UInt8> loaded_;
    // Indexed by the codec's channel, giving the caller's channel that feeds it.
    std::vector<int> channelMap_;
    std::deque<EncodedPacket> pending_;
    // framesIn_ counts what was taken from the caller, framesSent_ what went to the encoder with
    // any padding silence, and framesOut_ sums the packet durations.
    SInt64 framesIn_ = 0, framesSent_ = 0, framesOut_ = 0;
    // These turn true in this order: the caller has signalled the end, the encoder has been told
    // so, and the encoder has handed back its last packet.
    bool ending_ = false, flushed_ = false, drained_ = false;
};

// Stereo AAC gets 128000 and six-channel AC-3 gets 448000. The 0 for other codecs is not applied,
// since Initialize sets a rate just for these two.
UInt32 DefaultBitRate(AVCodecID id, int channels)
{
    switch (id) {
    case AV_CODEC_ID_AAC: return UInt32(64000 * channels);
    case AV_CODEC_ID_AC3: return channels <= 2 ? 192000 : 448000;
    default: return 0;
    }
}

// Needs ctx_ allocated for its codec. Prefers the default layout for the channel count, then the
// codec's first layout with that many channels, and fails if there is none. A different speaker
// order in the fallback does no harm, because Initialize derives the channel map from the layout
// chosen here.
bool Encoder::PickLayout(int channels, AVChannelLayout& layout) const
{
    const AVCodec* codec = ctx_->codec;
    AVChannelLayout wanted{};
    av_channel_layout_default(&wanted, channels);
    if (!codec->ch_layouts) {
        layout = wanted;
        return true;
    }
    const AVChannelLayout* first = nullptr;
    // The codec's list ends with an entry of zero channels.
    for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels; ++l) {
        if (!av_channel_layout_compare(l, &wanted)) {
            layout = wanted;
            return true;
        }
        if (!first && l->nb_channels == channels)
            first = l;
    }
    if (!first)
        return false;
    return av_channel_layout_copy(&layout, first) >= 0;
}

// Checks the formats, opens the codec, then sets up the resampler, FIFO and cookie. Failures after
// the codec is opened go through Uninitialize, so nothing half built remains, and initialized_
// turns true only at the end.
OSStatus Encoder::Initialize(const AudioStreamBasicDescription* in, const AudioStreamBasicDescription* out,
                             const void*, UInt32)
{
    if (initialized_)
        return kAudioCodecStateError;
    // A null format keeps the one stored earlier. The stored copy is replaced before it is
    // checked, so a rejected format stays in input_ or output_.
    if (in)
        input_ = *in;
    if (out)
        output_ = *out;
    if (!LPCMForm(input_, inForm_) || input_.mSampleRate < 1 || input_.mSampleRate > 768000)
        return kAudioCodecUnsupportedFormatError;
    if (output_.mFormatID != entry_.format)
        return kAudioCodecUnsupportedFormatError;
    // Zero rate or channel count in the output means the same as the input. The rate may differ,
    // as the resampler converts it, but the channel count may not: there is no mixing.
    if (output_.mSampleRate == 0)
        output_.mSampleRate = input_.mSampleRate;
    if (output_.mChannelsPerFrame == 0)
        output_.mChannelsPerFrame = input_.mChannelsPerFrame;
    if (output_.mChannelsPerFrame != input_.mChannelsPerFrame || output_.mSampleRate < 1 ||
        output_.mSampleRate > 768000)
        return kAudioCodecUnsupportedFormatError;
    const int channels = int(input_.mChannelsPerFrame);

    AVCodecID id = entry_.codec;
    if (id == AV_CODEC_ID_NONE) {
        AudioStreamBasicDescription pcm = output_;
        // Works on a copy, so output_ keeps its 0. A missing sample width is taken from the input
        // before PCMCodec chooses; IMA4 is left alone because it is a compressed format with no
        // such width.
        if (pcm.mBitsPerChannel == 0 && pcm.mFormatID != kAudioFormatAppleIMA4)
            pcm.mBitsPerChannel = input_.mBitsPerChannel;
        id = PCMCodec(pcm);
    }
    const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
    if (!codec)
        return kAudioCodecUnsupportedFormatError;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_)
        return memFullErr;
    ctx_->sample_rate = int(output_.mSampleRate);
    // One tick per sample, so the pts set in Fill and the packet durations read in Receive are
    // both plain frame counts.
    ctx_->time_base = AVRational{1, ctx_->sample_rate};
    ctx_->thread_count = 1;
    if (!PickLayout(channels, ctx_->ch_layout)) {
        Uninitialize();
        return kAudioCodecUnsupportedFormatError;
    }
    // The sample format: for ALAC the one that keeps the source's bits; otherwise the codec's first.
    ctx_->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    if (id == AV_CODEC_ID_ALAC) {
        const UInt32 bits = input_.mBitsPerChannel;
        // Float sources are cut to 16 bits here, the same as integer sources of 16 bits or fewer;
        // a 24-bit integer source takes the other branch.
        if (inForm_.format == AV_SAMPLE_FMT_FLT || inForm_.format == AV_SAMPLE_FMT_DBL || bits <= 16) {
            ctx_->sample_fmt = AV_SAMPLE_FMT_S16P;
            ctx_->bits_per_raw_sample = 16;
        } else {
            ctx_->sample_fmt = AV_SAMPLE_FMT_S32P;
            ctx_->bits_per_raw_sample = 24;   // what the encoder keeps of 32-bit samples
        }
    }
    if (id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_AC3) {
        ctx_->bit_rate = bitRate_ ? bitRate_ : DefaultBitRate(id, channels);
        if (id == AV_CODEC_ID_AAC)
            ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
        Uninitialize();
        return kAudioCodecUnsupportedFormatError;
    }
    // 0 marks a codec that accepts any frame length, and the rest of the class switches on it
    // through VariableFrames.
    frameSize_ = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) ? 0 : ctx_->frame_size;

    // Input to the encoder's format, its channels taken from the codec's order.
    AVChannelLayout unspec{};
    // Both sides carry a bare channel count with no speaker names, so the resampler has no layouts
    // to mix between and the map below alone decides the order.
    unspec.order = AV_CHANNEL_ORDER_UNSPEC;
    unspec.nb_channels = channels;
    int err = swr_alloc_set_opts2(&swr_, &unspec, ctx_->sample_fmt, ctx_->sample_rate, &unspec,
                                  AVSampleFormat(inForm_.format), int(input_.mSampleRate), 0, nullptr);
    if (err >= 0) {
        const std::vector<int> order = ChannelMap(ctx_->ch_layout, entry_.order);   // our i -> layout index
        channelMap_.assign(size_t(channels), 0);   // the resampler keeps the pointer
        // Inverts the order, since the resampler wants an input channel for each output channel.
        // If order is {2, 0, 1}, our channel 0 belongs at layout index 2, and channelMap_ becomes
        // {1, 2, 0}.
        for (int i = 0; i < channels; ++i)
            channelMap_[size_t(order[size_t(i)])] = i;
        // Has to come before swr_init, which fixes the conversion.
        err = swr_set_channel_mapping(swr_, channelMap_.data());
    }
    fifo_ = av_audio_fifo_alloc(ctx_->sample_fmt, channels, std::max(frameSize_, kPCMChunk) * 2);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (err < 0 || swr_init(swr_) < 0 || !fifo_ || !frame_ || !packet_) {
        Uninitialize();
        return kAudioCodecUnsupportedFormatError;
    }
    // Must follow avcodec_open2, as that is what fills extradata and settles the bit rate.
    BuildCookie();
    framesIn_ = framesSent_ = framesOut_ = 0;
    ending_ = flushed_ = drained_ = false;
    initialized_ = true;
    return noErr;
}

// Derives cookie_ from the opened context. Codecs without a case are left with an empty cookie, as
// is ALAC when its extradata is not 36 bytes long.
void Encoder::BuildCookie()
{
    cookie_.clear();
    const std::vector<UInt8> extradata(ctx_->extradata, ctx_->extradata + std::max(ctx_->extradata_size, 0));
    switch (ctx_->codec_id) {
    case AV_CODEC_ID_AAC: {
        const UInt32 rate = UInt32(ctx_->bit_rate);
        cookie_ = BuildAACCookie(extradata, rate, rate);
        break;
    }
    case AV_CODEC_ID_ALAC:
        if (extradata.size() == 36)
            cookie_ = BuildALACCookie(extradata);
        break;
    case AV_CODEC_ID_AC3: {
        // The arrangement from the layout: front channels, surrounds, LFE.
        const AVChannelLayout& l = ctx_->ch_layout;
        const bool lfe = av_channel_layout_index_from_channel(&l, AV_CHAN_LOW_FREQUENCY) >= 0;
        const bool centre = av_channel_layout_index_from_channel(&l, AV_CHAN_FRONT_CENTER) >= 0;
        const int main = l.nb_channels - (lfe ? 1 : 0);
        // Counts the channels behind the front ones. 5.1 has 6 channels, so main is 5, and with a
        // centre surround is 2, which picks kFront3[2] = 7. Plain stereo has main 2 and no centre,
        // so surround is 0 and kFront2[0] gives 2.
        const int surround = main - (main == 1 ? 1 : centre ? 3 : 2);
        static const UInt8 kFront2[] = {2, 4, 6}, kFront3[] = {3, 5, 7};
        // Keeps the index inside the three-entry tables for layouts with unusual channel counts.
        const int at = surround < 0 ? 0 : surround > 2 ? 2 : surround;
        const UInt32 acmod = main == 1 ? 1 : (centre ? kFront3 : kFront2)[at];
        cookie_ = BuildAC3Cookie(UInt32(ctx_->sample_rate), UInt32(ctx_->bit_rate), acmod, lfe);
        break;
    }
    default: break;
    }
}

// Can run on a partly built or already released encoder, as Initialize's error paths and the
// destructor do. The stored formats and bitRate_ are kept, and Reset relies on that.
void Encoder::Uninitialize()
{
    avcodec_free_context(&ctx_);
    swr_free(&swr_);
    if (fifo_)
        av_audio_fifo_free(fifo_);
    // The libavcodec and swresample calls clear the pointers they are given; the FIFO's takes the
    // pointer by value, so it is cleared by hand.
    fifo_ = nullptr;
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    pending_.clear();
    initialized_ = false;
}

// Drops queued samples and packets along with the encoder's own history, and lifts the
// end-of-stream state. A bit rate set since the last initialisation takes effect here.
void Encoder::Reset()
{
    if (!initialized_)
        return;
    // A fresh encoder for the same formats.
    const AudioStreamBasicDescription in = input_, out = output_;
    Uninitialize();
    Initialize(&in, &out, nullptr, 0);
}

// Converts and queues input without encoding it. On return ioBytes and ioPackets hold what was
// taken, which may be less than offered, or zero with noErr when the FIFO is full.
OSStatus Encoder::AppendInputData(const void* data, UInt32* ioBytes, UInt32* ioPackets,
                                  const AudioStreamPacketDescription*)
{
    if (!initialized_)
        return kAudioCodecStateError;
    if (!ioBytes)
        return paramErr;
    // Zero bytes is the end signal; Fill then sends the short last frame and flushes.
    if (*ioBytes == 0) {
        ending_ = true;
        if (ioPackets)
            *ioPackets = 0;
        return noErr;
    }
    if (ending_ || !data)
        return ending_ ? OSStatus(kAudioCodecStateError) : OSStatus(paramErr);
    const UInt32 bpf = input_.mBytesPerFrame;
    // Room for a few packets' worth; the caller appends the rest after producing.
    const int limit = std::max(frameSize_, kPCMChunk) * 8;
    // With a 1024-frame codec the limit is 4096 * 8 = 32768. If the FIFO holds 30000 and 5000
    // frames are offered, 2768 are taken.
    const int room = std::max(0, limit - av_audio_fifo_size(fifo_));
    const int frames = std::min<int>(int(*ioBytes / bpf), room);
    if (frames > 0) {
        const size_t samples = size_t(frames) * input_.mChannelsPerFrame;
        loaded_.resize(samples * size_t(av_get_bytes_per_sample(AVSampleFormat(inForm_.format))));
        LoadSamples(inForm_, static_cast<const UInt8*>(data), samples, loaded_.data());
        // An upper bound that includes samples the resampler still holds, so the frame has to be
        // sized by it and not by the input count. The real number is got, which can be smaller or
        // even 0 when rates differ.
        const int outRoom = swr_get_out_samples(swr_, frames);
        AVFrame* tmp = av_frame_alloc();
        if (!tmp)
            return memFullErr;
        tmp->format = ctx_->sample_fmt;
        tmp->nb_samples = outRoom;
        if (av_channel_layout_copy(&tmp->ch_layout, &ctx_->ch_layout) < 0 || av_frame_get_buffer(tmp, 0) < 0) {
            av_frame_free(&tmp);
            return memFullErr;
        }
        // One plane is enough because the loaded samples are interleaved; the resampler splits
        // them if the encoder wants planar data.
        const uint8_t* inPlanes[1] = {loaded_.data()};
        const int got = swr_convert(swr_, tmp->extended_data, outRoom, inPlanes, frames);
        if (got > 0)
            av_audio_fifo_write(fifo_, reinterpret_cast<void**>(tmp->extended_data), got);
        av_frame_free(&tmp);
        if (got < 0)
            return kAudioCodecUnspecifiedError;
        framesIn_ += frames;
    }
    *ioBytes = UInt32(std::max(frames, 0)) * bpf;
    if (ioPackets)
        *ioPackets = UInt32(std::max(frames, 0));
    return noErr;
}

// Moves finished packets into pending_ until the encoder wants more input or reports its end.
// EAGAIN is the normal way out and counts as success; end of file sets drained_, which stops
// Fill's loop.
OSStatus Encoder::Receive()
{
    int r;
    while ((r = avcodec_receive_packet(ctx_, packet_)) >= 0) {
        // Copies the payload, because packet_ is reused and its buffer is released below.
        EncodedPacket p{std::vector<UInt8>(packet_->data, packet_->data + packet_->size), UInt32(packet_->duration)};
        framesOut_ += packet_->duration;
        pending_.push_back(std::move(p));
        av_packet_unref(packet_);
    }
    if (r == AVERROR_EOF) {
        drained_ = true;
        return noErr;
    }
    return r == AVERROR(EAGAIN) ? OSStatus(noErr) : OSStatus(kAudioCodecUnspecifiedError);
}

// Runs until there is a packet to hand out, the encoder is drained or input runs short. One frame
// in need not give a packet, as an encoder may hold back several, hence the loop.
OSStatus Encoder::Fill()
{
    while (pending_.empty() && !drained_) {
        const int available = av_audio_fifo_size(fifo_);
        // For PCM the chunk is whatever is there, up to kPCMChunk, and is 0 on an empty FIFO. That
        // is why the test below also asks for chunk > 0: without it an empty frame would be sent
        // instead of flushing.
        const int chunk = VariableFrames() ? std::min(available, kPCMChunk) : frameSize_;
        if (chunk > 0 && available >= chunk) {
            // a whole frame
        } else if (ending_ && available > 0) {
            // the last, shorter frame: padded with silence unless the codec takes a short one
        } else if (ending_ && !flushed_) {
            // The null frame may be sent just once, and only after the FIFO is empty, since the
            // encoder accepts no frames after it.
            flushed_ = true;
            if (avcodec_send_frame(ctx_, nullptr) < 0)
                return kAudioCodecUnspecifiedError;
            if (const OSStatus err = Receive())
                return err;
            continue;
        } else {
            return noErr;
        }
        const int take = std::min(available, chunk > 0 ? chunk : available);
        const bool shortOK = VariableFrames() || (ctx_->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
        av_frame_unref(frame_);
        frame_->format = ctx_->sample_fmt;
        frame_->sample_rate = ctx_->sample_rate;
        // With a frame size of 1536 and 500 frames left, a codec that takes a short last frame
        // gets 500; another gets 1536, of which the last 1036 are silence.
        frame_->nb_samples = shortOK ? take : frameSize_;
        if (av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0)
            return memFullErr;
        // Silence goes in first and the read then overwrites the start, leaving the tail quiet.
        // The new buffer is otherwise uninitialised.
        if (frame_->nb_samples > take)
            av_samples_set_silence(frame_->extended_data, 0, frame_->nb_samples, ctx_->ch_layout.nb_channels,
                                   ctx_->sample_fmt);
        av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame_->extended_data), take);
        frame_->pts = framesSent_;
        // Counts the padding too, so timestamps follow what the encoder was given.
        framesSent_ += frame_->nb_samples;
        const int r = avcodec_send_frame(ctx_, frame_);
        av_frame_unref(frame_);
        if (r < 0)
            return kAudioCodecUnspecifiedError;
        if (const OSStatus err = Receive())
            return err;
    }
    return noErr;
}

// Fills the caller's buffer with as many whole packets as fit and encodes on demand. ioBytes and
// ioPackets are limits on entry and totals on return; packets that do not fit stay in pending_ for
// the next call.
OSStatus Encoder::ProduceOutputPackets(void* out, UInt32* ioBytes, UInt32* ioPackets,
                                       AudioStreamPacketDescription* descriptions, UInt32* status)
{
    auto report = [&](UInt32 s) {
        if (status)
            *status = s;
    };
    if (!initialized_) {
        report(kAudioCodecProduceOutputPacketFailure);
        return kAudioCodecStateError;
    }
    if (!ioBytes || !ioPackets || (!out && *ioBytes)) {
        report(kAudioCodecProduceOutputPacketFailure);
        return paramErr;
    }
    const UInt32 maxPackets = *ioPackets, room = *ioBytes;
    UInt32 used = 0, packets = 0;
    OSStatus err = noErr;
    while (packets < maxPackets) {
        // Fill is called only when nothing is queued. Coming back empty with noErr means more
        // input is needed or the stream is over, and the status below tells which.
        if (pending_.empty() && ((err = Fill()) != noErr || pending_.empty()))
            break;
        EncodedPacket& p = pending_.front();
        if (VariableFrames()) {
            // PCM: one frame per packet, so a chunk splits at the caller's packet count.
            const UInt32 frameBytes = UInt32(p.bytes.size() / std::max<UInt32>(p.frames, 1));
            // The smallest of the frames held, the packets still wanted and the frames that fit.
            // With 4096 frames held, 1000 wanted and 8192 bytes free at 4 bytes a frame, n is
            // min(4096, 1000, 2048) = 1000, leaving 3096 for later.
            UInt32 n = std::min<UInt32>({p.frames, maxPackets - packets, frameBytes ? (room - used) / frameBytes : 0});
            if (n == 0)
                break;
            std::memcpy(static_cast<UInt8*>(out) + used, p.bytes.data(), size_t(n) * frameBytes);
            for (UInt32 i = 0; descriptions && i < n; ++i)
                descriptions[packets + i] = {SInt64(used + i * frameBytes), 0, frameBytes};
            used += n * frameBytes;
            packets += n;
            p.bytes.erase(p.bytes.begin(), p.bytes.begin() + std::ptrdiff_t(size_t(n) * frameBytes));
            p.frames -= n;
            if (p.frames == 0)
                pending_.pop_front();
            continue;
        }
        if (p.bytes.size() > room - used)
            break;
        std::memcpy(static_cast<UInt8*>(out) + used, p.bytes.data(), p.bytes.size());
        // A frame count of 0 says the packet has the format's usual length; a shorter one, such as
        // a last packet, states its own.
        if (descriptions)
            descriptions[packets] = {SInt64(used), p.frames == UInt32(frameSize_) ? 0 : p.frames, UInt32(p.bytes.size())};
        used += UInt32(p.bytes.size());
        ++packets;
        pending_.pop_front();
    }
    *ioBytes = used;
    *ioPackets = packets;
    // The totals are already stored, so packets copied before the error are still reported.
    if (err != noErr) {
        report(kAudioCodecProduceOutputPacketFailure);
        return err;
    }
    // A packet is waiting but not one could be copied, so the caller must offer more room; the
    // packet is kept.
    if (packets == 0 && !pending_.empty()) {
        report(kAudioCodecProduceOutputPacketFailure);
        return kAudioCodecNotEnoughBufferSpaceError;
    }
    // After the end signal this stays true until the encoder is drained, even with the FIFO empty.
    // A caller can therefore see HasMore and then get zero packets with AtEOF on the next call,
    // once Fill has flushed.
    const bool more = !pending_.empty() || (!VariableFrames() && av_audio_fifo_size(fifo_) >= frameSize_) ||
                      (VariableFrames() && av_audio_fifo_size(fifo_) > 0) || (ending_ && !drained_);
    if (more)
        report(kAudioCodecProduceOutputPacketSuccessHasMore);
    else if (packets > 0)
        report(kAudioCodecProduceOutputPacketSuccess);
    else
        report(ending_ ? kAudioCodecProduceOutputPacketAtEOF : kAudioCodecProduceOutputPacketNeedsMoreInputData);
    return noErr;
}

// Rate, channel count and byte sizes are left 0, so these describe sample types and not complete
// formats.
std::vector<AudioStreamBasicDescription> Encoder::InputFormats() const
{
    std::vector<AudioStreamBasicDescription> v;
    const struct {
        UInt32 flags, bits;
    } forms[] = {{kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 16},
                 {kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 24},
                 {kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 32},
                 {kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 32}};
    for (const auto& f : forms) {
        AudioStreamBasicDescription a{};
        a.mFormatID = kAudioFormatLinearPCM;
        a.mFormatFlags = f.flags;
        a.mFramesPerPacket = 1;
        a.mBitsPerChannel = f.bits;
        v.push_back(a);
    }
    return v;
}

std::vector<AudioStreamBasicDescription> Encoder::OutputFormats() const
{
    AudioStreamBasicDescription a{};
    a.mFormatID = entry_.format;
    a.mFramesPerPacket = entry_.framesPerPacket;
    if (entry_.format == kAudioFormatLinearPCM) {
        // The linear PCM encoder gives what it takes.
        return InputFormats();
    }
    return {a};
}

// An upper bound for sizing the caller's buffer, and 0 before the codec exists. For PCM it is
// exact: 16-bit stereo gives 2 * 2 = 4 bytes.
UInt32 Encoder::MaximumPacketBytes() const
{
    if (!ctx_)
        return 0;
    if (VariableFrames())
        return UInt32(av_get_bytes_per_sample(ctx_->sample_fmt) * ctx_->ch_layout.nb_channels);
    switch (ctx_->codec_id) {
    case AV_CODEC_ID_AAC: return UInt32(768 * ctx_->ch_layout.nb_channels);   // 6144 bits per channel
    case AV_CODEC_ID_AC3: return 3840;
    default: return UInt32(frameSize_ * ctx_->ch_layout.nb_channels * 4 + 64);
    }
}

// Uses the opened codec's frame length when there is one, and the table entry's before that.
UInt32 Encoder::PacketFrames() const
{
    if (ctx_)
        return VariableFrames() ? 1 : UInt32(frameSize_);
    return entry_.framesPerPacket;
}

// Leading frames come from the encoder's own padding. Trailing frames stay 0 until it is drained,
// because the output total is not final before then.
AudioCodecPrimeInfo Encoder::PrimeInfo() const
{
    AudioCodecPrimeInfo p{ctx_ ? UInt32(std::max(ctx_->initial_padding, 0)) : 0, 0};
    if (drained_ && framesOut_ > framesIn_ + p.leadingFrames)
        p.trailingFrames = UInt32(framesOut_ - framesIn_ - p.leadingFrames);
    return p;
}

// Once the codec is open this is the rate it runs at, so a value just passed to SetBitRate does
// not show until the next initialisation. Before that it is the stored request, where 0 stands for
// the default.
bool Encoder::BitRate(UInt32& bitRate) const
{
    if (entry_.codec != AV_CODEC_ID_AAC && entry_.codec != AV_CODEC_ID_AC3)
        return false;
    bitRate = ctx_ ? UInt32(ctx_->bit_rate) : bitRate_;
    return true;
}

// Stores the request and leaves a running encoder untouched; Initialize or Reset applies it.
// Setting 0 goes back to the default.
OSStatus Encoder::SetBitRate(UInt32 bitRate)
{
    if (entry_.codec != AV_CODEC_ID_AAC && entry_.codec != AV_CODEC_ID_AC3)
        return kAudioCodecUnknownPropertyError;
    bitRate_ = bitRate;
    return noErr;
}

}   // namespace

// The caller owns the returned object, which still has to be initialised before it takes input.
CodecInstance* NewEncoder(const CodecEntry& entry) { return new Encoder(entry); }

}   // namespace coreaudio
