// 'adec': packets in, linear PCM out exactly as the output description asks (format, rate, channels),
// through libavcodec and libswresample.

#include "AudioCodecs.h"
#include "AudioCookies.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>

namespace coreaudio {
namespace {

constexpr size_t kMaxQueuedBytes = size_t(4) << 20;   // input held before AppendInputData takes no more
constexpr size_t kMaxPacketBytes = size_t(1) << 20;

// A WMA WAVEFORMATEX that can be decoded and agrees with the description beside it.
bool WMAFormatFits(const WaveFormat& wf, const AudioStreamBasicDescription& in)
{
    if (wf.blockAlign == 0 || wf.bytesPerSecond == 0 || wf.channels < 1 || wf.channels > 2 || wf.sampleRate < 1 ||
        wf.sampleRate > 96000)
        return false;
    if (in.mChannelsPerFrame && in.mChannelsPerFrame != wf.channels)
        return false;
    // A rate below 1 in the description counts as not given. Otherwise differences under 1 Hz are
    // let through, such as 44100.5 beside 44100.
    return !(in.mSampleRate >= 1) || std::abs(in.mSampleRate - wf.sampleRate) < 1;
}

// AppendInputData cuts the input into packets and only queues them. Decoding happens in
// ProduceOutputPackets, which sends one queued packet at a time through DecodeNext, ReceiveFrames
// and Convert. Convert writes either straight into the caller's buffer, described by the target_
// fields, or to fifo_, whose bytes are already in the stored output form. Frames leave in decode
// order because fifo_ has to be empty before the direct way is used. Initialize must succeed
// before input or output calls, and a zero-byte append marks the end of the input until more data
// arrives.
class Decoder final : public CodecInstance {
public:
    explicit Decoder(const CodecEntry& e) : CodecInstance(e) {}
    ~Decoder() override { Uninitialize(); }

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
    AudioCodecPrimeInfo PrimeInfo() const override { return {leading_, 0}; }

private:
    AVCodecID CodecID() const { return entry_.codec != AV_CODEC_ID_NONE ? entry_.codec : PCMCodec(input_); }
    bool IsPCMInput() const { return entry_.codec == AV_CODEC_ID_NONE; }
    OSStatus Queue(const UInt8* data, size_t size);
    void ClearQueue();
    OSStatus DecodeNext();
    OSStatus Drain();
    OSStatus ReceiveFrames();
    OSStatus Convert(const AVFrame* frame);
    bool SetUpResampler(const AVFrame* frame);
    // T stands only for the width of a sample: the bits are copied unchanged, so UInt32 serves
    // 32-bit float as well. directMap_[c] names the plane that holds output channel c.
    template <class T> void Interleave(const AVFrame* frame, size_t n, size_t ch, UInt8* out) const
    {
        T* o = reinterpret_cast<T*>(out);
        if (ch == 2) {
            const T* a = reinterpret_cast<const T*>(frame->extended_data[directMap_[0]]);
            const T* b = reinterpret_cast<const T*>(frame->extended_data[directMap_[1]]);
            for (size_t i = 0; i < n; ++i) {
                o[2 * i] = a[i];
                o[2 * i + 1] = b[i];
            }
            return;
        }
        const T* planes[64];
        for (size_t c = 0; c < ch; ++c)
            planes[c] = reinterpret_cast<const T*>(frame->extended_data[directMap_[c]]);
        for (size_t i = 0; i < n; ++i, o += ch)
            for (size_t c = 0; c < ch; ++c)
                o[c] = planes[c][i];
    }
    size_t FifoFrames() const { return (fifo_.size() - fifoRead_) / outBytesPerFrame_; }

    AVCodecContext* ctx_ = nullptr;
    AVCodecParserContext* parser_ = nullptr;
    SwrContext* swr_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    PCMForm outForm_;
    UInt32 outBytesPerFrame_ = 0;
    int outRate_ = 0;
    int outChannels_ = 0;
    // What the resampler was set up for.
    int swrFormat_ = -1, swrRate_ = 0, swrChannels_ = 0;
    bool firstConversion_ = true;
    // Where ProduceOutputPackets takes decoded frames directly while it runs.
    UInt8* target_ = nullptr;
    // Both count frames, not bytes, starting at target_.
    size_t targetRoom_ = 0, targetUsed_ = 0;

    std::deque<AVPacket*> queue_;
    std::vector<AVPacket*> spare_;   // packets whose buffers are reused
    // The sum of the sizes of the packets in queue_; Queue, DecodeNext and ClearQueue keep it in
    // step.
    size_t queuedBytes_ = 0;
    std::vector<UInt8> fifo_;   // output bytes not yet handed out
    size_t fifoRead_ = 0;
    std::vector<UInt8> scratch_;
    std::vector<UInt8> parseCopy_;
    // libswresample reads this through a pointer, so it must not be reassigned while swr_ is in
    // use; SetUpResampler frees swr_ first.
    std::vector<int> channelMap_;
    std::vector<int> directMap_;   // the same for the direct path
    int channelMapFor_ = -1;       // the channel count directMap_ was made for
    // Output frames of silence that Convert put ahead of the first resampled frame, reported by
    // PrimeInfo.
    UInt32 leading_ = 0;
    bool atEnd_ = false;
    bool delayed_ = false;   // the codec holds output back until it is drained at the end of the input
    bool drained_ = false;
};

// A null description means the one already stored, and a description given here stays stored even
// when it is then refused. The checks on formats come before anything is allocated; once ctx_
// exists, every failure goes through Uninitialize so that nothing half-built is left.
OSStatus Decoder::Initialize(const AudioStreamBasicDescription* in, const AudioStreamBasicDescription* out,
                             const void* cookie, UInt32 cookieSize)
{
    if (initialized_)
        return kAudioCodecStateError;
    if (in)
        input_ = *in;
    if (out)
        output_ = *out;
    // A cookie given here replaces the one set as a property, once it has been accepted.
    const std::vector<UInt8> cookieBytes =
        cookie && cookieSize ? std::vector<UInt8>(static_cast<const UInt8*>(cookie), static_cast<const UInt8*>(cookie) + cookieSize)
                             : cookie_;
    // A PCM decoder takes any PCM kind its component handles; the others take their own format only.
    if (input_.mFormatID != entry_.format)
        return kAudioCodecUnsupportedFormatError;
    if (input_.mSampleRate < 0 || input_.mSampleRate > 768000 || input_.mChannelsPerFrame > 64)
        return kAudioCodecUnsupportedFormatError;
    // A copy, so that output_ keeps a zero rate the client left open. Zero takes the input's rate;
    // if that is zero too, the range check below refuses it.
    AudioStreamBasicDescription outAsked = output_;
    if (outAsked.mSampleRate == 0)
        outAsked.mSampleRate = input_.mSampleRate;
    if (outAsked.mChannelsPerFrame == 0)
        return kAudioCodecUnsupportedFormatError;
    if (!LPCMForm(outAsked, outForm_) || outAsked.mSampleRate < 1 || outAsked.mSampleRate > 768000)
        return kAudioCodecUnsupportedFormatError;
    // Six channels to two or one are accepted, and so is one to two, but two to six is refused. An
    // input count of 0 skips this test.
    if (input_.mChannelsPerFrame && input_.mChannelsPerFrame != outAsked.mChannelsPerFrame &&
        outAsked.mChannelsPerFrame > 2)
        return kAudioCodecUnsupportedFormatError;   // only down to stereo or mono
    outBytesPerFrame_ = outAsked.mBytesPerFrame;
    outRate_ = int(outAsked.mSampleRate);
    outChannels_ = int(outAsked.mChannelsPerFrame);

    const AVCodecID id = CodecID();
    const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (!codec)
        return kAudioCodecUnsupportedFormatError;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_)
        return memFullErr;
    // Nothing is trimmed: an encoder's priming stays in the output, so every packet gives all its frames.
    ctx_->thread_count = 1;
    // PCM bytes carry neither rate nor channel count, so the codec learns them only from here. The
    // WMA case below replaces both.
    if (input_.mSampleRate >= 1)
        ctx_->sample_rate = int(input_.mSampleRate);
    if (input_.mChannelsPerFrame)
        av_channel_layout_default(&ctx_->ch_layout, int(input_.mChannelsPerFrame));
    std::vector<UInt8> extradata;
    bool cookieOK = true;
    switch (entry_.codec) {
    case AV_CODEC_ID_AAC:
        // AAC may come without a cookie, because ADTS frames carry their own configuration.
        if (!cookieBytes.empty())
            cookieOK = AACConfigFromCookie(cookieBytes.data(), cookieBytes.size(), extradata);
        break;
    case AV_CODEC_ID_ALAC:
        cookieOK = ALACAtomFromCookie(cookieBytes.data(), cookieBytes.size(), extradata);
        break;
    case AV_CODEC_ID_WMAV1:
    case AV_CODEC_ID_WMAV2: {
        // Block size, bit rate and extra data come from the stream's WAVEFORMATEX; without them the
        // coded blocks cannot be read.
        WaveFormat wf;
        cookieOK = WaveFormatFromCookie(cookieBytes.data(), cookieBytes.size(), UInt16(entry_.format & 0xFFFF), wf) ==
                       WaveFormatStatus::OK &&
                   WMAFormatFits(wf, input_);
        if (!cookieOK)
            break;
        ctx_->block_align = int(wf.blockAlign);
        // Widened before the multiplication so that a large value cannot wrap; 16000 bytes per
        // second give 128000 bits.
        ctx_->bit_rate = int64_t(wf.bytesPerSecond) * 8;
        ctx_->sample_rate = int(wf.sampleRate);
        av_channel_layout_uninit(&ctx_->ch_layout);
        av_channel_layout_default(&ctx_->ch_layout, int(wf.channels));
        extradata = std::move(wf.extra);
        break;
    }
    case AV_CODEC_ID_NONE:
        if (input_.mChannelsPerFrame == 0 || input_.mSampleRate < 1)
            cookieOK = false;
        ctx_->bits_per_coded_sample = int(input_.mBitsPerChannel);
        // A packet holds 34 bytes per channel, a 2-byte header and 32 bytes of 4-bit samples, so a
        // stereo block has 68.
        if (id == AV_CODEC_ID_ADPCM_IMA_QT)
            ctx_->block_align = int(34 * input_.mChannelsPerFrame);
        break;
    default: break;
    }
    if (!cookieOK) {
        Uninitialize();
        return kAudioCodecUnsupportedFormatError;
    }
    if (!extradata.empty()) {
        // The context owns this memory and frees it itself, so it has to come from libavutil's
        // allocator. The zeroed padding is required because the bit readers may read past the end
        // of the data.
        ctx_->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx_->extradata) {
            Uninitialize();
            return memFullErr;
        }
        std::memcpy(ctx_->extradata, extradata.data(), extradata.size());
        ctx_->extradata_size = int(extradata.size());
    }
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
        Uninitialize();
        return kAudioCodecUnsupportedFormatError;
    }
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    // A null parser is not an error: AppendInputData then takes bytes without descriptions as one
    // packet.
    if (!IsPCMInput() && entry_.codec != AV_CODEC_ID_ALAC)
        parser_ = av_parser_init(id);   // for bytes without packet descriptions
    if (!packet_ || !frame_) {
        Uninitialize();
        return memFullErr;
    }
    cookie_ = cookieBytes;
    firstConversion_ = true;
    leading_ = 0;
    atEnd_ = false;
    // Codecs without this capability have nothing left after their last packet, so
    // ProduceOutputPackets does not drain them.
    delayed_ = codec->capabilities & AV_CODEC_CAP_DELAY;
    drained_ = false;
    initialized_ = true;
    return noErr;
}

// Copes with a half-built instance, since Initialize calls it on failure and the destructor calls
// it in every state: the libavcodec and libswresample free functions used here accept null and
// reset the pointer. input_, output_ and cookie_ stay, so a later Initialize with null arguments
// works from them.
void Decoder::Uninitialize()
{
    avcodec_free_context(&ctx_);
    if (parser_)
        av_parser_close(parser_);
    parser_ = nullptr;
    swr_free(&swr_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    for (AVPacket* p : spare_)
        av_packet_free(&p);
    spare_.clear();
    swrFormat_ = -1;
    channelMapFor_ = -1;
    ClearQueue();
    fifo_.clear();
    fifoRead_ = 0;
    initialized_ = false;
}

void Decoder::Reset()
{
    if (!initialized_)
        return;
    avcodec_flush_buffers(ctx_);
    // A parser has no flush call, so it is closed and opened again to drop a partly gathered
    // packet.
    if (parser_) {
        av_parser_close(parser_);
        parser_ = av_parser_init(CodecID());
    }
    // Freeing the resampler discards the samples it holds back. Convert builds a new one at the
    // next frame that needs it, and firstConversion_ makes that one pad its start again.
    swr_free(&swr_);
    swrFormat_ = -1;
    channelMapFor_ = -1;
    ClearQueue();
    fifo_.clear();
    fifoRead_ = 0;
    firstConversion_ = true;
    leading_ = 0;
    atEnd_ = false;
    drained_ = false;
}

// Copies the data into a packet that queue_ then owns, so callers may reuse their bytes as soon as
// this returns.
OSStatus Decoder::Queue(const UInt8* data, size_t size)
{
    // The limit also keeps the int conversions of size below in range.
    if (size > kMaxPacketBytes)
        return kAudioCodecUnsupportedFormatError;
    AVPacket* p = nullptr;
    if (!spare_.empty()) {
        p = spare_.back();
        spare_.pop_back();
    } else if (!(p = av_packet_alloc())) {
        return memFullErr;
    }
    const size_t need = size + AV_INPUT_BUFFER_PADDING_SIZE;
    // A spent buffer is reused only when nothing else refers to it, since libavcodec may still
    // hold the reference it took in avcodec_send_packet. The room must include the padding, which
    // is zeroed again because an earlier, longer packet may have left bytes there.
    if (p->buf && av_buffer_is_writable(p->buf) && p->buf->size >= need) {
        p->data = p->buf->data;
        p->size = int(size);
        std::memset(p->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    } else {
        av_packet_unref(p);
        if (av_new_packet(p, int(size)) < 0) {
            av_packet_free(&p);
            return memFullErr;
        }
    }
    if (size)
        std::memcpy(p->data, data, size);
    queue_.push_back(p);
    queuedBytes_ += size;
    return noErr;
}

void Decoder::ClearQueue()
{
    for (AVPacket* p : queue_)
        av_packet_free(&p);
    queue_.clear();
    queuedBytes_ = 0;
}

// On success ioBytes and ioPackets say how much was consumed, which can be less than offered when
// the queue is full; the caller has to offer the rest again. A size of zero is not an empty append
// but the end of the input.
OSStatus Decoder::AppendInputData(const void* data, UInt32* ioBytes, UInt32* ioPackets,
                                  const AudioStreamPacketDescription* d)
{
    if (!initialized_)
        return kAudioCodecStateError;
    if (!ioBytes)
        return paramErr;
    const UInt8* bytes = static_cast<const UInt8*>(data);
    const UInt32 size = *ioBytes;
    if (size && !bytes)
        return paramErr;
    if (size == 0) {
        // The end of the input: whatever the parser still holds is a packet.
        if (parser_) {
            uint8_t* out = nullptr;
            int outSize = 0;
            av_parser_parse2(parser_, ctx_, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (outSize > 0)
                Queue(out, size_t(outSize));
        }
        atEnd_ = true;
        if (ioPackets)
            *ioPackets = 0;
        return noErr;
    }
    atEnd_ = false;
    // A drained codec answers further packets with AVERROR_EOF until it is flushed.
    if (drained_) {
        // Input after the end starts the stream again.
        avcodec_flush_buffers(ctx_);
        drained_ = false;
    }
    if (d && ioPackets && *ioPackets) {
        UInt32 taken = 0;
        UInt32 end = 0;
        for (; taken < *ioPackets; ++taken) {
            const AudioStreamPacketDescription& p = d[taken];
            // The sum is made in 64 bits so that a large offset cannot wrap past the check; a
            // negative one is refused before the cast.
            if (p.mStartOffset < 0 || UInt64(p.mStartOffset) + p.mDataByteSize > size)
                return paramErr;   // a packet outside the bytes given
            // A full queue ends the call with what was taken so far. The test for an empty queue
            // lets an oversized packet through to Queue, which refuses it with an error; otherwise
            // it would be put off on every call.
            if (queuedBytes_ + p.mDataByteSize > kMaxQueuedBytes && !queue_.empty())
                break;
            if (const OSStatus err = Queue(bytes + p.mStartOffset, p.mDataByteSize))
                return err;
            // Descriptions need not be in byte order, so the furthest end counts: 100 bytes at 0
            // and 50 at 100 give 150.
            end = std::max(end, UInt32(p.mStartOffset + p.mDataByteSize));
        }
        *ioPackets = taken;
        *ioBytes = end;
        return noErr;
    }
    if (IsPCMInput()) {
        // Whole packets of the description's constant size.
        const UInt32 packetBytes = input_.mBytesPerPacket ? input_.mBytesPerPacket : 1;
        UInt32 packets = size / packetBytes;
        const size_t room = kMaxQueuedBytes > queuedBytes_ ? kMaxQueuedBytes - queuedBytes_ : 0;
        // At least one packet is let through even when the queue is full: with no room and 4-byte
        // packets, max(0, 4) / 4 is 1.
        packets = std::min<UInt32>(packets, UInt32(std::max<size_t>(room, packetBytes) / packetBytes));
        packets = std::min<UInt32>(packets, UInt32(kMaxPacketBytes / packetBytes));
        if (packets)
            Queue(bytes, size_t(packets) * packetBytes);
        *ioBytes = packets * packetBytes;
        if (ioPackets)
            *ioPackets = packets;
        return noErr;
    }
    if (!parser_) {
        // One packet.
        if (queuedBytes_ + size > kMaxQueuedBytes && !queue_.empty()) {
            *ioBytes = 0;
            if (ioPackets)
                *ioPackets = 0;
            return noErr;
        }
        if (const OSStatus err = Queue(bytes, size))
            return err;
        if (ioPackets)
            *ioPackets = 1;
        return noErr;
    }
    // The parsers read ahead of what they are given: they get a padded copy.
    const UInt32 chunk = std::min<UInt32>(size, UInt32(kMaxPacketBytes));
    parseCopy_.assign(bytes, bytes + chunk);
    parseCopy_.resize(chunk + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    UInt32 used = 0, packets = 0;
    // Each pass hands the parser the unread rest. It returns how many bytes it took and, once a
    // packet is complete, a pointer that need not outlast the next call, which is why Queue
    // copies. Bytes of an unfinished packet stay in the parser and count as used.
    while (used < chunk && queuedBytes_ < kMaxQueuedBytes) {
        uint8_t* out = nullptr;
        int outSize = 0;
        const int n = av_parser_parse2(parser_, ctx_, &out, &outSize, parseCopy_.data() + used, int(chunk - used), AV_NOPTS_VALUE,
                                       AV_NOPTS_VALUE, 0);
        if (n < 0)
            return kAudioCodecUnspecifiedError;
        used += UInt32(n);
        if (outSize > 0) {
            if (const OSStatus err = Queue(out, size_t(outSize)))
                return err;
            ++packets;
        }
        // Neither bytes taken nor a packet given: another pass would bring nothing new.
        if (n == 0 && outSize == 0)
            break;
    }
    *ioBytes = used;
    if (ioPackets)
        *ioPackets = packets;
    return noErr;
}

bool Decoder::SetUpResampler(const AVFrame* frame)
{
    swr_free(&swr_);
    const int inChannels = frame->ch_layout.nb_channels;
    AVChannelLayout inLayout{}, outLayout{};
    const bool remix = inChannels != outChannels_;
    if (remix) {
        // Down to stereo or mono by libswresample's matrix.
        if (av_channel_layout_copy(&inLayout, &frame->ch_layout) < 0)
            return false;
        if (inLayout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_uninit(&inLayout);
            av_channel_layout_default(&inLayout, inChannels);
        }
        av_channel_layout_default(&outLayout, outChannels_);
    } else {
        // With equal counts both layouts are left unspecified, so libswresample pairs channels by
        // position and mixes nothing; channelMap_ alone does the reordering.
        inLayout.order = AV_CHANNEL_ORDER_UNSPEC;
        inLayout.nb_channels = inChannels;
        outLayout = inLayout;
    }
    int err = swr_alloc_set_opts2(&swr_, &outLayout, AVSampleFormat(outForm_.format), outRate_, &inLayout,
                                  AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
    if (err >= 0 && !remix) {
        channelMap_ = ChannelMap(frame->ch_layout, entry_.order);   // the resampler keeps the pointer
        err = swr_set_channel_mapping(swr_, channelMap_.data());
    }
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (err < 0 || swr_init(swr_) < 0) {
        swr_free(&swr_);
        return false;
    }
    // Recorded only on success. After a failure swr_ is null, so Convert tries again at the next
    // frame.
    swrFormat_ = frame->format;
    swrRate_ = frame->sample_rate;
    swrChannels_ = inChannels;
    return true;
}

OSStatus Decoder::Convert(const AVFrame* frame)
{
    if (frame->nb_samples <= 0 || frame->sample_rate <= 0)
        return noErr;
    // An example is planar float at 44100 Hz in stereo, wanted as interleaved float with the same
    // rate and channels. Packed 24-bit output is kept out because its 3 stored bytes differ from
    // the 4 converted ones.
    if (frame->sample_rate == outRate_ && frame->ch_layout.nb_channels == outChannels_ && !outForm_.packed24 &&
        av_get_packed_sample_fmt(AVSampleFormat(frame->format)) == AVSampleFormat(outForm_.format) &&
        av_sample_fmt_is_planar(AVSampleFormat(frame->format))) {
        // Planar to interleaved of the same sample type: no conversion, only the channel order.
        if (channelMapFor_ != frame->ch_layout.nb_channels) {
            directMap_ = ChannelMap(frame->ch_layout, entry_.order);
            channelMapFor_ = frame->ch_layout.nb_channels;
        }
        const size_t n = size_t(frame->nb_samples), ch = size_t(outChannels_);
        UInt8* out;
        // A frame goes out directly only if it fits whole and nothing waits in fifo_, or it would
        // overtake older frames. Once one frame of a packet has landed in fifo_, the following
        // ones join it there.
        if (target_ && FifoFrames() == 0 && n <= targetRoom_ - targetUsed_) {
            out = target_ + targetUsed_ * outBytesPerFrame_;
            targetUsed_ += n;
        } else {
            const size_t at = fifo_.size();
            fifo_.resize(at + n * outBytesPerFrame_);
            out = fifo_.data() + at;
        }
        switch (av_get_bytes_per_sample(AVSampleFormat(frame->format))) {
        case 2: Interleave<UInt16>(frame, n, ch, out); break;
        case 4: Interleave<UInt32>(frame, n, ch, out); break;
        case 8: Interleave<UInt64>(frame, n, ch, out); break;
        default: Interleave<UInt8>(frame, n, ch, out); break;
        }
        if (outForm_.bigEndian || outForm_.signed8)
            StoreSamples(outForm_, out, n * ch, out);
        return noErr;
    }
    if (!swr_ || frame->format != swrFormat_ || frame->sample_rate != swrRate_ ||
        frame->ch_layout.nb_channels != swrChannels_) {
        if (!SetUpResampler(frame))
            return kAudioCodecUnsupportedFormatError;
    }
    // The frames this packet gives at the output rate; the resampler's delay comes out once as silence
    // ahead of the first packet, so that no packet comes out short.
    const int expected = int(av_rescale_rnd(frame->nb_samples, outRate_, frame->sample_rate, AV_ROUND_NEAR_INF));
    // The library's figure is an upper bound that includes samples it already holds, so the
    // conversion has room for all it can give.
    const int room = swr_get_out_samples(swr_, frame->nb_samples) + 16;
    const size_t sampleBytes = size_t(av_get_bytes_per_sample(AVSampleFormat(outForm_.format)));
    scratch_.resize(size_t(room) * size_t(outChannels_) * sampleBytes);
    uint8_t* outPlanes[1] = {scratch_.data()};
    const int got = swr_convert(swr_, outPlanes, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (got < 0)
        return kAudioCodecUnspecifiedError;
    if (firstConversion_) {
        firstConversion_ = false;
        // 1024 frames at 44100 Hz should give 1115 at 48000. If the first call returns 1100, 15
        // frames of silence go in front and leading_ grows by 15. Later frames are not padded.
        if (got < expected) {
            const size_t pad = size_t(expected - got);
            // Unsigned 8-bit samples rest at 0x80, the others at 0. The padding enters fifo_
            // without passing StoreSamples, so it has to be in stored form already.
            const UInt8 silence = outForm_.format == AV_SAMPLE_FMT_U8 && !outForm_.signed8 ? 0x80 : 0;
            fifo_.insert(fifo_.end(), pad * outBytesPerFrame_, silence);
            leading_ += UInt32(pad);
        }
    }
    const size_t samples = size_t(got) * size_t(outChannels_);
    const size_t at = fifo_.size();
    // Sized by stored bytes, not converted ones: a packed 24-bit sample takes 4 bytes in scratch_
    // and 3 here.
    fifo_.resize(at + samples * outForm_.bytes);
    StoreSamples(outForm_, scratch_.data(), samples, fifo_.data() + at);
    return noErr;
}

OSStatus Decoder::DecodeNext()
{
    AVPacket* p = queue_.front();
    queue_.pop_front();
    queuedBytes_ -= size_t(p->size);
    int r = avcodec_send_packet(ctx_, p);
    // libavcodec has its own reference to the data by now, so the packet can be kept. Up to four
    // wait for Queue to refill them.
    if (spare_.size() < 4)
        spare_.push_back(p);
    else
        av_packet_free(&p);
    if (r < 0 && r != AVERROR(EAGAIN))
        return kAudioCodecUnspecifiedError;
    return ReceiveFrames();
}

// What a codec that holds output back (WMA's last frame) gives once the input has ended.
OSStatus Decoder::Drain()
{
    // Set before the attempt, so that a failed drain is not tried again by the next
    // ProduceOutputPackets.
    drained_ = true;
    // A null packet tells the codec that no more input follows and makes it give up the frames it
    // holds.
    if (avcodec_send_packet(ctx_, nullptr) < 0)
        return kAudioCodecUnspecifiedError;
    return ReceiveFrames();
}

OSStatus Decoder::ReceiveFrames()
{
    int r;
    OSStatus status = noErr;
    // Reads until the codec has nothing more, since it may refuse the next packet while frames are
    // unread. After a failed conversion the remaining frames are still fetched, but dropped, and
    // the conversion error is kept for the return.
    while ((r = avcodec_receive_frame(ctx_, frame_)) >= 0) {
        if (status == noErr)
            status = Convert(frame_);
        av_frame_unref(frame_);
    }
    if (r != AVERROR(EAGAIN) && r != AVERROR_EOF)
        return kAudioCodecUnspecifiedError;
    return status;
}

// One output packet is one PCM frame, so the packet descriptions are left alone. Decoding goes
// only as far as the request needs; what is decoded beyond it waits in fifo_ for the next call.
OSStatus Decoder::ProduceOutputPackets(void* out, UInt32* ioBytes, UInt32* ioPackets, AudioStreamPacketDescription*,
                                       UInt32* status)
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
    // The smaller of the two limits counts: 1024 packets asked with 2048 bytes of room at 4 bytes
    // per frame give 512.
    const size_t wanted = std::min<size_t>(*ioPackets, *ioBytes / outBytesPerFrame_);
    UInt8* dest = static_cast<UInt8*>(out);
    size_t done = 0;   // frames written to dest
    auto takeFromFifo = [&] {
        const size_t n = std::min(wanted - done, FifoFrames());
        const size_t bytes = n * outBytesPerFrame_;
        if (bytes)
            std::memcpy(dest + done * outBytesPerFrame_, fifo_.data() + fifoRead_, bytes);
        fifoRead_ += bytes;
        done += n;
        // An emptied fifo starts over at no cost. Otherwise the bytes already read are cut off
        // only when they exceed 64 KiB and half of the content, so that the rest is not moved on
        // every call.
        if (fifoRead_ == fifo_.size()) {
            fifo_.clear();
            fifoRead_ = 0;
        } else if (fifoRead_ > (size_t(1) << 16) && fifoRead_ > fifo_.size() / 2) {
            fifo_.erase(fifo_.begin(), fifo_.begin() + std::ptrdiff_t(fifoRead_));
            fifoRead_ = 0;
        }
    };
    takeFromFifo();
    OSStatus err = noErr;
    while (done < wanted && (!queue_.empty() || (atEnd_ && delayed_ && !drained_))) {
        // Decoded frames that fit go straight to the caller; the rest wait in the fifo.
        target_ = dest + done * outBytesPerFrame_;
        targetRoom_ = wanted - done;
        targetUsed_ = 0;
        // Draining waits until the queue is empty, because the codec takes no packets after the
        // null one.
        err = queue_.empty() ? Drain() : DecodeNext();
        // Frames written directly are older than those the same packet left in fifo_, so they are
        // counted first and the fifo's are copied in behind them.
        done += targetUsed_;
        target_ = nullptr;
        takeFromFifo();
        if (err != noErr)
            break;
    }
    const size_t n = done;
    // An error is returned only when there is nothing to hand out. With frames already in the
    // caller's buffer, the call succeeds and reports those.
    if (err != noErr && n == 0) {
        *ioBytes = 0;
        *ioPackets = 0;
        report(kAudioCodecProduceOutputPacketFailure);
        return err;
    }
    const size_t bytes = n * outBytesPerFrame_;
    *ioBytes = UInt32(bytes);
    *ioPackets = UInt32(n);
    // Remaining work is tested first: a full buffer with packets still queued reports more output,
    // and so does a codec that has yet to be drained. End of input is reported only by a call that
    // gave no frames.
    if (FifoFrames() > 0 || !queue_.empty() || (atEnd_ && delayed_ && !drained_))
        report(kAudioCodecProduceOutputPacketSuccessHasMore);
    else if (n > 0)
        report(kAudioCodecProduceOutputPacketSuccess);
    else
        report(atEnd_ ? kAudioCodecProduceOutputPacketAtEOF : kAudioCodecProduceOutputPacketNeedsMoreInputData);
    return noErr;
}

std::vector<AudioStreamBasicDescription> Decoder::InputFormats() const
{
    AudioStreamBasicDescription a{};
    a.mFormatID = entry_.format;
    a.mFramesPerPacket = entry_.framesPerPacket;
    return {a};
}

std::vector<AudioStreamBasicDescription> Decoder::OutputFormats() const
{
    // 16-bit integer, 32-bit float and 32-bit integer, interleaved in this machine's order.
    std::vector<AudioStreamBasicDescription> v;
    const struct {
        UInt32 flags, bits;
    } forms[] = {{kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 16},
                 {kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 32},
                 {kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 32}};
    for (const auto& f : forms) {
        // Rate, channel count and byte sizes stay zero, since the decoder is not tied to one value
        // of them.
        AudioStreamBasicDescription a{};
        a.mFormatID = kAudioFormatLinearPCM;
        a.mFormatFlags = f.flags;
        a.mFramesPerPacket = 1;
        a.mBitsPerChannel = f.bits;
        v.push_back(a);
    }
    return v;
}

UInt32 Decoder::MaximumPacketBytes() const
{
    if (IsPCMInput())
        return input_.mBytesPerPacket;
    return UInt32(kMaxPacketBytes);
}

UInt32 Decoder::PacketFrames() const
{
    // The description's own packet length goes before the usual one of the codec table; the result
    // is 0 when neither gives one.
    if (input_.mFramesPerPacket)
        return input_.mFramesPerPacket;
    return entry_.framesPerPacket;
}

}   // namespace

// The caller owns the instance and has to delete it. The entry is held by reference, so it must
// outlive the decoder.
CodecInstance* NewDecoder(const CodecEntry& entry) { return new Decoder(entry); }

}   // namespace coreaudio
