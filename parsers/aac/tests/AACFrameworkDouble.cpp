// A stand-in decoder framework for the tests: the same entry table as the real one, but it takes at most
// AAC_DOUBLE_MAX_FEED bytes a call and, each time another AAC_DOUBLE_FRAME_BYTES (M) bytes have been fed,
// delivers a frame that replays them (1024 stereo frames, sample k of frame j = fed byte j M + k mod M),
// so input that is lost or reordered shows in the samples. Its rate is AAC_DOUBLE_RATE (default: the
// configured rate, doubled when the parameters ask for 2x).

#include "platform/frameworks/MCDecoderFramework.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

struct Double {
    MCDecoderObject base;
    int32_t params[32];
    bool configured = false;
    MCDecoderOutputBuffer* output = nullptr;
    int64_t fed = 0, framesOut = 0;
    int64_t maxFeed = 1 << 30, frameBytes = 1000;
    int32_t rate = 0;
    bool ready = false;
    int32_t description[16] = {};
    std::vector<uint8_t> fedBytes;
};

int64_t EnvNumber(const char* name, int64_t fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoll(v) : fallback;
}

int32_t Decode(MCDecoderObject* object, const uint8_t* data, int32_t count)
{
    Double* d = reinterpret_cast<Double*>(object);
    if (!d->configured)
        return count;
    d->ready = false;
    const int32_t taken = int32_t(std::min<int64_t>(count, d->maxFeed));
    d->fed += taken;
    d->fedBytes.insert(d->fedBytes.end(), data, data + taken);
    if (d->output)
        d->output->size = 0;
    if (d->fed >= (d->framesOut + 1) * d->frameBytes && d->output && d->output->size >= 0) {
        int16_t* out = reinterpret_cast<int16_t*>(d->output->data);
        for (int32_t k = 0; k < 2048; k++)
            out[k] = int16_t(d->fedBytes[size_t(d->framesOut * d->frameBytes + k % d->frameBytes)]);
        d->output->size = 4096;
        d->framesOut++;
        d->ready = true;
        const int32_t core = d->params[kMCParamSampleRate];
        d->description[kMCFrameSampleRate] = d->rate ? d->rate : (d->params[kMCParamUpsample2x] == 1 ? 2 * core : core);
        d->description[kMCFrameChannels] = 2;
        d->description[kMCFrameCount] = 1024;
    }
    return taken;
}

int32_t Control(MCDecoderObject* object, int32_t, int32_t command, void* data, int32_t size)
{
    Double* d = reinterpret_cast<Double*>(object);
    switch (command) {
    case kMCDecoderReset:
        d->configured = false;
        return 0;
    case kMCDecoderSetParameters:
        std::memcpy(d->params, data, std::min<size_t>(size_t(size), sizeof d->params));
        d->configured = true;
        return 0;
    case kMCDecoderSetOutputBuffer:
        d->output = static_cast<MCDecoderOutputBuffer*>(data);
        return 0;
    case kMCDecoderGetStatus:
        return d->ready ? 1 : 0;
    case kMCDecoderGetFrameDescription:
        *static_cast<int32_t**>(data) = d->description;
        return 0;
    default:
        return -1;
    }
}

void Close(MCDecoderObject*, uint32_t) {}

void Release(MCDecoderObject* object) { delete reinterpret_cast<Double*>(object); }

const MCDecoderTable kTable = {{}, Decode, nullptr, Control, nullptr, Close, Release, {}, nullptr};

}   // namespace

extern "C" __attribute__((visibility("default"))) MCDecoderObject* open_AACin_Audio_stream(void)
{
    Double* d = new (std::nothrow) Double;
    if (!d)
        return nullptr;
    d->base.table = &kTable;
    d->maxFeed = EnvNumber("AAC_DOUBLE_MAX_FEED", d->maxFeed);
    d->frameBytes = std::max<int64_t>(1, EnvNumber("AAC_DOUBLE_FRAME_BYTES", d->frameBytes));
    d->rate = int32_t(EnvNumber("AAC_DOUBLE_RATE", 0));
    return &d->base;
}
