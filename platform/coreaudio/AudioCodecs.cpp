/*
 * Publishes libavcodec's audio decoders and encoders as Component Manager audio codecs. One table
 * pairs a component type, format and maker with a codec, and a module hook registers a component
 * per table entry, all sharing one entry point. On open, that entry point looks up the table entry
 * from the component's own description and keeps a new codec instance as the component's storage;
 * later codec calls go to that instance until close deletes it. The rest serves the instances:
 * common property handling, which locks formats, cookie and bit rate while initialized, and
 * helpers for channel order and PCM sample layout.
 */
#include "AudioCodecs.h"

#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFString.h>
#include <QuickTime/QTModules.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <numeric>
#include <string>

namespace coreaudio {
namespace {

constexpr OSType kApple = FourCC("appl");
constexpr OSType kOurs = FourCC("KNPT");   // our own maker, for formats whose usual decoders come from others
constexpr SInt32 kCodecVersion = 0x00010000;
constexpr OSType kDec = kAudioDecoderComponentType;
constexpr OSType kEnc = kAudioEncoderComponentType;

std::vector<CodecEntry> MakeTable()
{
    using O = ChannelOrder;
    // The last column is the number of frames in a packet, with 0 where it varies. AC-3 and MPEG
    // Layer 2 are listed twice as decoders, under two format codes each, because FindCodec
    // compares the code exactly and knows no aliases.
    std::vector<CodecEntry> t = {
        {kDec, kAudioFormatMPEG4AAC, kApple, "MPEG-4 AAC Decoder", AV_CODEC_ID_AAC, O::AAC, 1024},
        {kDec, kAudioFormatAC3, kApple, "AC-3 Decoder", AV_CODEC_ID_AC3, O::Native, 1536},
        {kDec, 0x6D732000, kApple, "AC-3 Decoder", AV_CODEC_ID_AC3, O::Native, 1536},
        {kDec, kAudioFormatEnhancedAC3, kApple, "Enhanced AC-3 Decoder", AV_CODEC_ID_EAC3, O::Native, 1536},
        {kDec, FourCC("dts "), kOurs, "DTS Decoder", AV_CODEC_ID_DTS, O::DTS, 512},
        {kDec, kAudioFormatMPEGLayer3, kApple, "MPEG Layer 3 Decoder", AV_CODEC_ID_MP3, O::Native, 1152},
        {kDec, kAudioFormatMPEGLayer2, kApple, "MPEG Layer 2 Decoder", AV_CODEC_ID_MP2, O::Native, 1152},
        {kDec, 0x6D730050, kApple, "MPEG Layer 2 Decoder", AV_CODEC_ID_MP2, O::Native, 1152},
        {kDec, kAudioFormatAppleLossless, kApple, "Apple Lossless Decoder", AV_CODEC_ID_ALAC, O::Native, 4096},
        // WMA under 'ms' and its WAVE format tag; how many frames a packet holds varies.
        {kDec, 0x6D730160, kOurs, "WMA 1 Decoder", AV_CODEC_ID_WMAV1, O::Native, 0},
        {kDec, 0x6D730161, kOurs, "WMA 2 Decoder", AV_CODEC_ID_WMAV2, O::Native, 0},
        {kEnc, kAudioFormatMPEG4AAC, kApple, "MPEG-4 AAC Encoder", AV_CODEC_ID_AAC, O::AAC, 1024},
        {kEnc, kAudioFormatAC3, kApple, "AC-3 Encoder", AV_CODEC_ID_AC3, O::Native, 1536},
        {kEnc, kAudioFormatAppleLossless, kApple, "Apple Lossless Encoder", AV_CODEC_ID_ALAC, O::Native, 4096},
    };
    // The PCM kinds both ways: the description's flags and bits pick libavcodec's codec.
    static const struct {
        OSType format;
        const char* name;
        UInt32 frames;
    } pcm[] = {
        {kAudioFormatLinearPCM, "Linear PCM", 1}, {FourCC("twos"), "16-bit Big Endian", 1},
        {FourCC("sowt"), "16-bit Little Endian", 1}, {FourCC("in24"), "24-bit Integer", 1},
        {FourCC("in32"), "32-bit Integer", 1},      {FourCC("fl32"), "32-bit Floating Point", 1},
        {FourCC("fl64"), "64-bit Floating Point", 1}, {FourCC("raw "), "8-bit Offset Binary", 1},
        {kAudioFormatULaw, "mu-Law 2:1", 1},         {kAudioFormatALaw, "A-Law 2:1", 1},
        {kAudioFormatAppleIMA4, "IMA 4:1", 64},
    };
    // A deque, because emplace_back at its end leaves existing elements where they are. In a
    // vector, growth would move the strings, and the characters of a short name, often held inside
    // the string object, would move too, leaving the table with dangling pointers.
    static std::deque<std::string> names;   // the composed names, alive as long as the table
    for (const auto& p : pcm) {
        const char* decoder = names.emplace_back(std::string(p.name) + " Decoder").c_str();
        const char* encoder = names.emplace_back(std::string(p.name) + " Encoder").c_str();
        // AV_CODEC_ID_NONE marks the codec as undecided: one format such as linear PCM covers many
        // libavcodec codecs, and PCMCodec can choose only once a stream description is there.
        t.push_back({kDec, p.format, kApple, decoder, AV_CODEC_ID_NONE, O::Native, p.frames});
        t.push_back({kEnc, p.format, kApple, encoder, AV_CODEC_ID_NONE, O::Native, p.frames});
    }
    return t;
}

// The fallback keeps a null name from reaching strlen at registration and CFString creation in the
// name property, which both go through here.
const char* NameOf(const CodecEntry& e) { return e.name ? e.name : "Audio Codec"; }

// The ranks of the channels in the codecs' own orders; channels not listed follow in libavcodec's order.
const AVChannel kAACRank[] = {AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_LEFT_OF_CENTER, AV_CHAN_FRONT_RIGHT_OF_CENTER,
                              AV_CHAN_FRONT_LEFT,   AV_CHAN_FRONT_RIGHT,          AV_CHAN_SIDE_LEFT,
                              AV_CHAN_SIDE_RIGHT,   AV_CHAN_BACK_LEFT,            AV_CHAN_BACK_RIGHT,
                              AV_CHAN_BACK_CENTER,  AV_CHAN_LOW_FREQUENCY};
const AVChannel kDTSRank[] = {AV_CHAN_FRONT_LEFT_OF_CENTER, AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_RIGHT_OF_CENTER,
                              AV_CHAN_FRONT_LEFT,           AV_CHAN_FRONT_RIGHT,  AV_CHAN_SIDE_RIGHT,
                              AV_CHAN_BACK_RIGHT,           AV_CHAN_BACK_CENTER,  AV_CHAN_BACK_LEFT,
                              AV_CHAN_SIDE_LEFT,            AV_CHAN_TOP_CENTER,   AV_CHAN_LOW_FREQUENCY};

// ---- properties

template <class T> OSStatus PutValue(const T& value, UInt32* ioSize, void* data)
{
    // On entry *ioSize is the room in the buffer, on success the bytes written. A larger buffer is
    // accepted, a smaller one is refused with nothing written.
    if (!ioSize || !data)
        return paramErr;
    if (*ioSize < sizeof value)
        return kAudioCodecBadPropertySizeError;
    // A byte copy asks no alignment of the caller's buffer. For CF objects the value is the
    // reference itself, so ownership passes to the caller along with the pointer.
    std::memcpy(data, &value, sizeof value);
    *ioSize = sizeof value;
    return noErr;
}

// As many whole descriptions as the buffer holds (at least one).
OSStatus PutFormats(const std::vector<AudioStreamBasicDescription>& v, UInt32* ioSize, void* data)
{
    if (!ioSize || !data)
        return paramErr;
    // Rounds down to whole descriptions. With 40-byte descriptions and a 100-byte buffer, n is at
    // most 2 and *ioSize comes back as 80, so a caller must read *ioSize to learn how many it got.
    const size_t n = std::min<size_t>(v.size(), *ioSize / sizeof(AudioStreamBasicDescription));
    // Reached for a buffer shorter than one description, and also for an empty list, whatever the
    // buffer's size.
    if (n == 0)
        return kAudioCodecBadPropertySizeError;
    std::memcpy(data, v.data(), n * sizeof(AudioStreamBasicDescription));
    *ioSize = UInt32(n * sizeof(AudioStreamBasicDescription));
    return noErr;
}

// Returns a dictionary the caller must release; GetProperty does so once its array holds it.
CFDictionaryRef Setting(const char* name, SInt32 value)
{
    CFStringRef key1 = CFSTR("name"), key2 = CFSTR("current value");
    CFStringRef text = CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8);
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    const void* keys[] = {key1, key2};
    const void* values[] = {text, number};
    CFDictionaryRef d =
        CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // The dictionary was made with the CFType callbacks and so retains its values. Dropping the
    // two references created here leaves it as their holder; without this, each settings query
    // would leak a string and a number.
    CFRelease(text);
    CFRelease(number);
    return d;
}

// ---- the component entry

ComponentResult DoGetPropertyInfo(CodecInstance* c, AudioCodecPropertyID id, UInt32* size, Boolean* writable)
{
    return c->GetPropertyInfo(id, size, writable);
}
ComponentResult DoGetProperty(CodecInstance* c, AudioCodecPropertyID id, UInt32* ioSize, void* data)
{
    return c->GetProperty(id, ioSize, data);
}
ComponentResult DoSetProperty(CodecInstance* c, AudioCodecPropertyID id, UInt32 size, const void* data)
{
    return c->SetProperty(id, size, data);
}
ComponentResult DoInitialize(CodecInstance* c, const AudioStreamBasicDescription* in,
                             const AudioStreamBasicDescription* out, const void* cookie, UInt32 cookieSize)
{
    return c->Initialize(in, out, cookie, cookieSize);
}
ComponentResult DoUninitialize(CodecInstance* c)
{
    // The instance's method yields no result, so the component call reports success
    // unconditionally; DoReset does the same.
    c->Uninitialize();
    return noErr;
}
ComponentResult DoAppend(CodecInstance* c, const void* data, UInt32* ioBytes, UInt32* ioPackets,
                         const AudioStreamPacketDescription* d)
{
    return c->AppendInputData(data, ioBytes, ioPackets, d);
}
ComponentResult DoProduce(CodecInstance* c, void* out, UInt32* ioBytes, UInt32* ioPackets,
                          AudioStreamPacketDescription* d, UInt32* status)
{
    return c->ProduceOutputPackets(out, ioBytes, ioPackets, d, status);
}
ComponentResult DoReset(CodecInstance* c)
{
    c->Reset();
    return noErr;
}

ComponentResult Entry(ComponentParameters* cp, Handle storage)
{
    // The storage is whatever the open call set, so it is null until an open has succeeded.
    CodecInstance* c = reinterpret_cast<CodecInstance*>(storage);
    // These selectors are answered before the null check further down, because they must work
    // without an instance: open creates it, while version and can-do don't touch it.
    switch (cp->what) {
    case kComponentOpenSelect:
        return ComponentEntryGuard([&]() -> ComponentResult {
            // For an open call the first parameter is the component instance itself, needed here
            // to attach the storage.
            ComponentInstance self = reinterpret_cast<ComponentInstance>(ComponentParameter(cp, 0));
            ComponentDescription cd{};
            // All table entries share this entry point, so the component's registered description
            // is the one thing that tells which codec is being opened. Its three codes are those
            // RegisterAudioCodecs took from the table.
            if (GetComponentInfo(Component(self), &cd, nullptr, nullptr, nullptr) != noErr)
                return badComponentInstance;
            const CodecEntry* e = FindCodec(cd.componentType, cd.componentSubType, cd.componentManufacturer);
            if (!e)
                return badComponentInstance;
            CodecInstance* made = e->componentType == kDec ? NewDecoder(*e) : NewEncoder(*e);
            // From here the component instance owns the object, and the close selector is what
            // deletes it.
            SetComponentInstanceStorage(self, reinterpret_cast<Handle>(made));
            return noErr;
        });
    case kComponentCloseSelect:
        // Deleting null does nothing, so a close after an open that failed is harmless.
        delete c;
        return noErr;
    case kComponentVersionSelect:
        return kCodecVersion;
    case kComponentCanDoSelect: {
        // The Component Manager's own selectors are negative, so the value is narrowed to a signed
        // 16-bit number before it is compared.
        const SInt16 what = SInt16(ComponentParameter(cp, 0));
        // The codec selectors are tested as one range. Every selector between the two ends is
        // therefore claimed as supported and needs a case in the second switch, or callers are
        // promised a call that returns badComponentSelector.
        return (what >= kAudioCodecGetPropertyInfoSelect && what <= kAudioCodecResetSelect) ||
               what == kComponentOpenSelect || what == kComponentCloseSelect || what == kComponentVersionSelect ||
               what == kComponentCanDoSelect;
    }
    default:
        break;
    }
    if (!c)
        return badComponentInstance;
    // CallComponentFunctionWithStorage unpacks the parameter block into a plain function's
    // arguments with the storage first. The Do functions exist for that, and their parameter lists
    // must keep matching the component calls in order and type.
    switch (cp->what) {
    case kAudioCodecGetPropertyInfoSelect: return CallComponentFunctionWithStorage(c, cp, DoGetPropertyInfo);
    case kAudioCodecGetPropertySelect: return CallComponentFunctionWithStorage(c, cp, DoGetProperty);
    case kAudioCodecSetPropertySelect: return CallComponentFunctionWithStorage(c, cp, DoSetProperty);
    case kAudioCodecInitializeSelect: return CallComponentFunctionWithStorage(c, cp, DoInitialize);
    case kAudioCodecUninitializeSelect: return CallComponentFunctionWithStorage(c, cp, DoUninitialize);
    case kAudioCodecAppendInputDataSelect: return CallComponentFunctionWithStorage(c, cp, DoAppend);
    case kAudioCodecProduceOutputDataSelect: return CallComponentFunctionWithStorage(c, cp, DoProduce);
    case kAudioCodecResetSelect: return CallComponentFunctionWithStorage(c, cp, DoReset);
    default: return badComponentSelector;
    }
}

OSErr RegisterAudioCodecs()
{
    for (const CodecEntry& e : Codecs()) {
        ComponentDescription cd{e.componentType, e.format, e.maker, 0, 0};
        const char* name = NameOf(e);
        // Component names are Pascal strings: a length byte, then the text. "AC-3 Decoder" becomes
        // the byte 12 and 12 characters, 13 bytes in all. One byte holds the length, so a name
        // must not exceed 255 characters.
        std::string pascal(1, char(std::strlen(name)));
        pascal += name;
        Handle h = nullptr;
        if (PtrToHand(pascal.data(), &h, Size(pascal.size())) != noErr)
            return memFullErr;
        const Component registered = RegisterComponent(&cd, Entry, registerComponentNoDuplicates, h, nullptr, nullptr);
        // The handle is needed only for the registration call, so it is disposed of before the
        // result is tested and both outcomes free it.
        DisposeHandle(h);
        if (!registered)
            return memFullErr;
    }
    return noErr;
}

// The variable exists for its initializer: QTAddModule runs during static initialization and the
// comma operator supplies the value. The components themselves are registered when
// RegisterAudioCodecs is called.
[[maybe_unused]] const bool kAdded = (QTAddModule(kQTModuleRankAudioCodecs, "audio codecs", RegisterAudioCodecs), true);

}   // namespace

const std::vector<CodecEntry>& Codecs()
{
    // Built on the first call, so it doesn't depend on the order of static initialization. Entries
    // never move afterwards, which lets FindCodec hand out pointers into the table. The name
    // strings finish construction during MakeTable, before the table does, and so are destroyed
    // after it.
    static const std::vector<CodecEntry> table = MakeTable();
    return table;
}

// Type, format and maker must all match, since a format such as AAC has both a decoder and an
// encoder entry. Returns null when nothing matches.
const CodecEntry* FindCodec(OSType componentType, OSType format, OSType maker)
{
    for (const CodecEntry& e : Codecs())
        if (e.componentType == componentType && e.format == format && e.maker == maker)
            return &e;
    return nullptr;
}

// Entry i of the result is the libavcodec index of the channel standing at place i in the codec's
// order. For AAC with the layout FL FR FC LFE SL SR the ranks are 3, 4, 0, 10, 5, 6, so the map is
// 2, 0, 1, 4, 5, 3: center first, LFE last.
std::vector<int> ChannelMap(const AVChannelLayout& layout, ChannelOrder order)
{
    std::vector<int> map(std::max(layout.nb_channels, 0));
    std::iota(map.begin(), map.end(), 0);
    // An unspecified layout has a channel count but no channel identities, so there is nothing to
    // rank and the identity map stands.
    if (order == ChannelOrder::Native || layout.order == AV_CHANNEL_ORDER_UNSPEC)
        return map;
    const AVChannel* rank = order == ChannelOrder::AAC ? std::begin(kAACRank) : std::begin(kDTSRank);
    const AVChannel* rankEnd = order == ChannelOrder::AAC ? std::end(kAACRank) : std::end(kDTSRank);
    auto rankOf = [&](int index) {
        const AVChannel ch = av_channel_layout_channel_from_index(&layout, unsigned(index));
        const AVChannel* at = std::find(rank, rankEnd, ch);
        // Unlisted channels rank past the end of the list, by their own index. With the 11 AAC
        // ranks, an unlisted channel at index 7 gets 18, behind the LFE's 10.
        return at == rankEnd ? int(rankEnd - rank) + index : int(at - rank);
    };
    std::stable_sort(map.begin(), map.end(), [&](int a, int b) { return rankOf(a) < rankOf(b); });
    return map;
}

// Accepts only packed, interleaved PCM that the sample copiers can handle, and describes it as a
// libavutil sample format plus the fix-ups needed. The form is overwritten before the last checks,
// so its contents count only when the result is true.
bool LPCMForm(const AudioStreamBasicDescription& asbd, PCMForm& form)
{
    const UInt32 flags = asbd.mFormatFlags;
    const UInt32 bits = asbd.mBitsPerChannel;
    if (asbd.mFormatID != kAudioFormatLinearPCM || (flags & kAudioFormatFlagIsNonInterleaved) ||
        asbd.mChannelsPerFrame == 0 || asbd.mChannelsPerFrame > 64 || bits % 8 != 0)
        return false;
    form = PCMForm{};
    form.bytes = bits / 8;
    // The frame must be exactly the samples side by side. 24-bit stereo needs 3 * 2 = 6 bytes;
    // 24-bit samples in 4-byte slots give 8 and are refused. A frames-per-packet of 0 passes as
    // not filled in.
    if (asbd.mBytesPerFrame != form.bytes * asbd.mChannelsPerFrame || (asbd.mFramesPerPacket != 1 && asbd.mFramesPerPacket != 0))
        return false;
    // Byte order means nothing for single bytes, so the flag is dropped there and StoreSamples has
    // no swap to do.
    form.bigEndian = (flags & kAudioFormatFlagIsBigEndian) && form.bytes > 1;
    if (flags & kAudioFormatFlagIsFloat) {
        if (bits == 32)
            form.format = AV_SAMPLE_FMT_FLT;
        else if (bits == 64)
            form.format = AV_SAMPLE_FMT_DBL;
        else
            return false;
        return true;
    }
    const bool isSigned = flags & kAudioFormatFlagIsSignedInteger;
    switch (bits) {
    case 8:
        // libavutil's 8-bit format is unsigned, so signed data is noted for conversion. At the
        // wider integer sizes it is the unsigned kind that has no counterpart, hence the refusals
        // below.
        form.format = AV_SAMPLE_FMT_U8;
        form.signed8 = isSigned;
        return true;
    case 16: form.format = AV_SAMPLE_FMT_S16; return isSigned;
    case 24:
        // There is no 24-bit sample format in libavutil; the samples travel in the upper three
        // bytes of 32-bit ones.
        form.format = AV_SAMPLE_FMT_S32;
        form.packed24 = true;
        return isSigned;
    case 32: form.format = AV_SAMPLE_FMT_S32; return isSigned;
    default: return false;
    }
}

// Converts libavcodec's samples to the described layout; the count is of single samples, not
// frames. The byte picks take samples in memory to be little-endian.
void StoreSamples(const PCMForm& form, const UInt8* in, size_t samples, UInt8* out)
{
    if (form.packed24) {
        for (size_t i = 0; i < samples; ++i, in += 4, out += 3) {
            if (form.bigEndian) {
                // Drops the lowest byte. The sample 0x12345678 lies in memory as 78 56 34 12 and
                // is written as 12 34 56 here, or as 56 34 12 in the little-endian branch. Input
                // and output must be separate buffers for this form.
                out[0] = in[3], out[1] = in[2], out[2] = in[1];
            } else {
                out[0] = in[1], out[1] = in[2], out[2] = in[3];
            }
        }
        return;
    }
    const size_t n = samples * form.bytes;
    // Other forms keep their size, so the data is copied once and then fixed up in the output.
    // This also allows converting in place, where the copy is skipped.
    if (n && in != out)
        std::memmove(out, in, n);
    if (form.signed8)
        for (size_t i = 0; i < n; ++i)
            out[i] ^= 0x80;
    if (form.bigEndian)
        for (size_t i = 0; i < n; i += form.bytes)
            std::reverse(out + i, out + i + form.bytes);
}

void LoadSamples(const PCMForm& form, const UInt8* in, size_t samples, UInt8* out)
{
    if (form.packed24) {
        for (size_t i = 0; i < samples; ++i, in += 3, out += 4) {
            // The 24 bits go to the top of the 32-bit sample and the lowest byte is zero, so
            // 0x123456 becomes 0x12345600 and full scale stays full scale. The output outgrows the
            // input, so the two buffers must not overlap.
            out[0] = 0;
            if (form.bigEndian) {
                out[1] = in[2], out[2] = in[1], out[3] = in[0];
            } else {
                out[1] = in[0], out[2] = in[1], out[3] = in[2];
            }
        }
        return;
    }
    StoreSamples(form, in, samples, out);   // the same swaps undo themselves
}

AVCodecID PCMCodec(const AudioStreamBasicDescription& asbd)
{
    const UInt32 bits = asbd.mBitsPerChannel;
    const bool little = !(asbd.mFormatFlags & kAudioFormatFlagIsBigEndian);
    // Flags of 0 count as no statement about byte order. So 'in24' with flags 0 is big-endian, but
    // with just the signed-integer flag set it is little-endian. Linear PCM uses the plain test
    // instead, where flags of 0 mean little-endian.
    const bool leFlagged = asbd.mFormatFlags != 0 && little;
    switch (asbd.mFormatID) {
    case kAudioFormatLinearPCM:
        if (asbd.mFormatFlags & kAudioFormatFlagIsFloat)
            return bits == 32 ? (little ? AV_CODEC_ID_PCM_F32LE : AV_CODEC_ID_PCM_F32BE)
                   : bits == 64 ? (little ? AV_CODEC_ID_PCM_F64LE : AV_CODEC_ID_PCM_F64BE)
                                : AV_CODEC_ID_NONE;
        if (!(asbd.mFormatFlags & kAudioFormatFlagIsSignedInteger))
            return bits == 8 ? AV_CODEC_ID_PCM_U8 : AV_CODEC_ID_NONE;
        switch (bits) {
        case 8: return AV_CODEC_ID_PCM_S8;
        case 16: return little ? AV_CODEC_ID_PCM_S16LE : AV_CODEC_ID_PCM_S16BE;
        case 24: return little ? AV_CODEC_ID_PCM_S24LE : AV_CODEC_ID_PCM_S24BE;
        case 32: return little ? AV_CODEC_ID_PCM_S32LE : AV_CODEC_ID_PCM_S32BE;
        default: return AV_CODEC_ID_NONE;
        }
    // Here the format code itself fixes the byte order and the flags are ignored; the bit count
    // matters only to pick out 8-bit data, which is signed in both kinds.
    case FourCC("twos"): return bits == 8 ? AV_CODEC_ID_PCM_S8 : AV_CODEC_ID_PCM_S16BE;
    case FourCC("sowt"): return bits == 8 ? AV_CODEC_ID_PCM_S8 : AV_CODEC_ID_PCM_S16LE;
    // The kinds named big-endian are little-endian only when the description says so ('enda').
    case FourCC("in24"): return leFlagged ? AV_CODEC_ID_PCM_S24LE : AV_CODEC_ID_PCM_S24BE;
    case FourCC("in32"): return leFlagged ? AV_CODEC_ID_PCM_S32LE : AV_CODEC_ID_PCM_S32BE;
    case FourCC("fl32"): return leFlagged ? AV_CODEC_ID_PCM_F32LE : AV_CODEC_ID_PCM_F32BE;
    case FourCC("fl64"): return leFlagged ? AV_CODEC_ID_PCM_F64LE : AV_CODEC_ID_PCM_F64BE;
    case FourCC("raw "): return AV_CODEC_ID_PCM_U8;
    case kAudioFormatULaw: return AV_CODEC_ID_PCM_MULAW;
    case kAudioFormatALaw: return AV_CODEC_ID_PCM_ALAW;
    case kAudioFormatAppleIMA4: return AV_CODEC_ID_ADPCM_IMA_QT;
    default: return AV_CODEC_ID_NONE;
    }
}

// ---- properties every codec answers

OSStatus CodecInstance::GetPropertyInfo(AudioCodecPropertyID id, UInt32* size, Boolean* writable)
{
    UInt32 n = 0;
    Boolean w = false;
    switch (id) {
    case kAudioCodecPropertySupportedInputFormats: n = UInt32(InputFormats().size() * sizeof(AudioStreamBasicDescription)); break;
    case kAudioCodecPropertySupportedOutputFormats: n = UInt32(OutputFormats().size() * sizeof(AudioStreamBasicDescription)); break;
    case kAudioCodecPropertyCurrentInputFormat:
    case kAudioCodecPropertyCurrentOutputFormat:
        n = sizeof(AudioStreamBasicDescription);
        // Writable only until the codec is initialized; SetProperty enforces the same rule with a
        // state error, so the two must change together.
        w = !initialized_;
        break;
    case kAudioCodecPropertyMagicCookie:
        n = UInt32(cookie_.size());
        w = !initialized_;
        break;
    case kAudioCodecPropertyPacketFrameSize:
    case kAudioCodecPropertyMaximumPacketByteSize:
    case kAudioCodecPropertyInputBufferSize: n = sizeof(UInt32); break;
    case kAudioCodecPropertyPrimeInfo: n = sizeof(AudioCodecPrimeInfo); break;
    case kAudioCodecPropertySettings:
    case kAudioCodecPropertyNameCFString: n = sizeof(CFTypeRef); break;
    case kAudioCodecPropertyCurrentTargetBitRate: {
        UInt32 rate;
        // A codec without a bit rate disowns the property altogether, and GetProperty answers
        // alike.
        if (!BitRate(rate))
            return kAudioCodecUnknownPropertyError;
        n = sizeof(UInt32);
        w = !initialized_;
        break;
    }
    default: return kAudioCodecUnknownPropertyError;
    }
    // Either result pointer may be null. Both are left untouched when the property is unknown.
    if (size)
        *size = n;
    if (writable)
        *writable = w;
    return noErr;
}

OSStatus CodecInstance::GetProperty(AudioCodecPropertyID id, UInt32* ioSize, void* data)
{
    if (!ioSize || !data)
        return paramErr;
    switch (id) {
    case kAudioCodecPropertySupportedInputFormats: return PutFormats(InputFormats(), ioSize, data);
    case kAudioCodecPropertySupportedOutputFormats: return PutFormats(OutputFormats(), ioSize, data);
    case kAudioCodecPropertyCurrentInputFormat: return PutValue(input_, ioSize, data);
    case kAudioCodecPropertyCurrentOutputFormat: return PutValue(output_, ioSize, data);
    case kAudioCodecPropertyMagicCookie:
        // An empty cookie is a success with *ioSize set to 0, not an error.
        if (*ioSize < cookie_.size())
            return kAudioCodecBadPropertySizeError;
        if (!cookie_.empty())
            std::memcpy(data, cookie_.data(), cookie_.size());
        *ioSize = UInt32(cookie_.size());
        return noErr;
    case kAudioCodecPropertyPacketFrameSize: return PutValue(PacketFrames(), ioSize, data);
    case kAudioCodecPropertyMaximumPacketByteSize: return PutValue(MaximumPacketBytes(), ioSize, data);
    case kAudioCodecPropertyInputBufferSize: return PutValue(UInt32(1) << 20, ioSize, data);
    case kAudioCodecPropertyPrimeInfo: return PutValue(PrimeInfo(), ioSize, data);
    case kAudioCodecPropertyCurrentTargetBitRate: {
        UInt32 rate;
        if (!BitRate(rate))
            return kAudioCodecUnknownPropertyError;
        return PutValue(rate, ioSize, data);
    }
    case kAudioCodecPropertyNameCFString: {
        // Checked before the string is made: if PutValue were the first to refuse, the new string
        // would have no owner and leak. On success the caller receives that reference.
        if (*ioSize < sizeof(CFStringRef))
            return kAudioCodecBadPropertySizeError;
        CFStringRef name = CFStringCreateWithCString(nullptr, NameOf(entry_), kCFStringEncodingUTF8);
        return PutValue(name, ioSize, data);
    }
    case kAudioCodecPropertySettings: {
        // A new array the caller releases: one dictionary per setting, each with its name and value.
        if (*ioSize < sizeof(CFArrayRef))
            return kAudioCodecBadPropertySizeError;
        // Shows the compressed side, which is a decoder's input and an encoder's output.
        const AudioStreamBasicDescription& shown = entry_.componentType == kDec ? input_ : output_;
        std::vector<CFDictionaryRef> settings{Setting("Format", SInt32(entry_.format)),
                                              Setting("Sample Rate", SInt32(shown.mSampleRate)),
                                              Setting("Channels", SInt32(shown.mChannelsPerFrame))};
        UInt32 rate;
        if (BitRate(rate))
            settings.push_back(Setting("Bit Rate", SInt32(rate)));
        CFArrayRef array = CFArrayCreate(nullptr, reinterpret_cast<const void**>(settings.data()),
                                         CFIndex(settings.size()), &kCFTypeArrayCallBacks);
        // The array retains its elements, so the references from Setting are given up here and
        // releasing the array frees the dictionaries too.
        for (CFDictionaryRef d : settings)
            CFRelease(d);
        return PutValue(array, ioSize, data);
    }
    default: return kAudioCodecUnknownPropertyError;
    }
}

OSStatus CodecInstance::SetProperty(AudioCodecPropertyID id, UInt32 size, const void* data)
{
    // Null data is allowed with size 0, which is how a cookie can be cleared.
    if (!data && size)
        return paramErr;
    switch (id) {
    case kAudioCodecPropertyCurrentInputFormat:
    case kAudioCodecPropertyCurrentOutputFormat:
        if (initialized_)
            return kAudioCodecStateError;
        // The size must match exactly, unlike reading, where a larger buffer will do.
        if (size != sizeof(AudioStreamBasicDescription))
            return kAudioCodecBadPropertySizeError;
        std::memcpy(id == kAudioCodecPropertyCurrentInputFormat ? &input_ : &output_, data, size);
        return noErr;
    case kAudioCodecPropertyMagicCookie:
        if (initialized_)
            return kAudioCodecStateError;
        // Replaces the earlier cookie with a copy, so the caller's buffer isn't needed after the
        // call.
        cookie_.assign(static_cast<const UInt8*>(data), static_cast<const UInt8*>(data) + size);
        return noErr;
    case kAudioCodecPropertyCurrentTargetBitRate:
        if (initialized_)
            return kAudioCodecStateError;
        if (size != sizeof(UInt32))
            return kAudioCodecBadPropertySizeError;
        UInt32 rate;
        std::memcpy(&rate, data, 4);
        return SetBitRate(rate);
    default: {
        UInt32 n;
        Boolean writable;
        // The settable properties have their own cases above, so asking GetPropertyInfo is enough
        // to tell one that is known but can't be set from one that isn't known at all.
        return GetPropertyInfo(id, &n, &writable) == noErr ? kAudioCodecIllegalOperationError
                                                           : kAudioCodecUnknownPropertyError;
    }
    }
}

}   // namespace coreaudio
