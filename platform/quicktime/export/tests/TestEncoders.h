#pragma once
// Small encoders registered only by the tests: a video re-packer that XORs each frame with 0x5A (optionally
// delaying its decode times by one frame, as a reordering encoder does) and a sound packer that cuts PCM
// into 1024-frame packets. They record what they were made with and what they were fed, so the tests see
// how the exporters drive an encoder without depending on a real codec.

#include "platform/quicktime/export/ExportWriter.h"

#include <ByteOrder.h>
#include <QuickTime/ImageCompression.h>

#include <cstring>
#include <deque>
#include <mutex>

namespace exporttest {

// The makers, Push and Finish hold the lock while they add to the log. The lists are appended to
// until Reset, so a test that exports twice sees both runs.
struct TestEncoderLog {
    std::mutex lock;
    // What the makers were given.
    std::vector<ExportVideoInput> videoInputs;
    std::vector<ExportSoundInput> soundInputs;
    // Both makers append here, so the entries stand in the order the encoders were asked for,
    // video and sound mixed.
    std::vector<ExportForm> forms;
    // Filled together with videoInputs and soundInputs, so equal indexes belong to the same
    // request. A request the maker then refuses is recorded as well.
    std::vector<OSType> videoCodecs, soundFormats;
    // What the encoders were fed: the description type (and depth) of each push.
    std::vector<OSType> pushedTypes;
    // Runs parallel to pushedTypes. Video pushes give the depth, sound pushes the bits per sample.
    std::vector<SInt16> pushedDepths;
    // Counts Finish calls of both kinds of encoder.
    int finished = 0;
    // Switches.
    OSType inputType = FourCC("raw ");   // the video input form asked for: 'raw ' 32-bit or '2vuy'
    bool reorder = false;
    // Takes the lock itself, and the mutex is not recursive, so it must not be called with the
    // lock held.
    void Reset()
    {
        std::lock_guard<std::mutex> hold(lock);
        videoInputs.clear(), soundInputs.clear(), forms.clear(), videoCodecs.clear(), soundFormats.clear();
        pushedTypes.clear(), pushedDepths.clear();
        finished = 0;
        inputType = FourCC("raw ");
        reorder = false;
    }
};
inline TestEncoderLog& EncoderLog()
{
    // A static in an inline function is one object for the whole program, so all source files that
    // include this header share the log.
    static TestEncoderLog log;
    return log;
}

// Applying it twice gives the input back, so a test can undo the "encoding" to check the pictures.
inline std::vector<UInt8> Xor5A(const UInt8* p, size_t n)
{
    std::vector<UInt8> out(p, p + n);
    for (UInt8& b : out)
        b ^= 0x5A;
    return out;
}

// Makes exactly one sample from each accepted frame and keeps its size, so frame counts can be
// compared directly between source and file.
class TRepackVideoEncoder final : public CExportEncoder {
public:
    TRepackVideoEncoder(OSType codec, const ExportVideoInput& in, OSType inputType, bool reorder)
        : mCodec(codec), mIn(in), mReorder(reorder)
    {
        // Image() reads mIn, which the initializer list has already set. The depth goes with the
        // pixel form: 24 for '2vuy', 32 otherwise.
        mInput = Image(inputType, inputType == FourCC("2vuy") ? 24 : 32, false);
        mDescription = Image(codec, 24, false);
    }
    const std::vector<UInt8>& InputDescription() const override { return mInput; }
    OSErr Push(const std::vector<UInt8>& d, const UInt8* data, size_t size, SInt32, TimeValue64 time,
               TimeValue64 duration) override
    {
        // The length is checked before the cast, so that cType and depth are read from within the
        // vector.
        if (d.size() < sizeof(ImageDescription))
            return paramErr;
        const auto* id = reinterpret_cast<const ImageDescription*>(d.data());
        {
            TestEncoderLog& log = EncoderLog();
            std::lock_guard<std::mutex> hold(log.lock);
            log.pushedTypes.push_back(id->cType);
            log.pushedDepths.push_back(id->depth);
        }
        ExportEncodedSample s;
        s.data = Xor5A(data, size);
        // Decode time plus display offset comes to the given time either way. With reordering, a
        // frame at 5 lasting 1 decodes at 4 with an offset of 1, and a first frame at 0 decodes at
        // -1, so the first picture shows one frame into the media.
        s.decodeTime = mReorder ? time - duration : time;
        s.duration = duration;
        s.displayOffset = mReorder ? duration : 0;
        // Frames 0, 5, 10 and so on are marked as sync samples.
        s.sync = mCount % 5 == 0;
        ++mCount;
        mQueue.push_back(std::move(s));
        // The extension appears only once a sample came out, like a cookie taken from the encoder.
        mDescription = Image(mCodec, 24, true);
        return noErr;
    }
    // Nothing has to be flushed, as Push queues its sample at once.
    OSErr Finish() override
    {
        std::lock_guard<std::mutex> hold(EncoderLog().lock);
        ++EncoderLog().finished;
        return noErr;
    }
    // False means that the queue is empty for now; a later Push can fill it again.
    bool Next(ExportEncodedSample* s) override
    {
        if (mQueue.empty())
            return false;
        *s = std::move(mQueue.front());
        mQueue.pop_front();
        return true;
    }
    TimeScale Scale() const override { return mIn.scale; }
    // The content changes with the first accepted Push, so a caller that needs the extension has
    // to read it after that.
    const std::vector<UInt8>& Description() const override { return mDescription; }

private:
    // Starts from zeros, so fields not set below are 0. The extension makes the description 12
    // bytes longer.
    std::vector<UInt8> Image(OSType type, SInt16 depth, bool extension) const
    {
        std::vector<UInt8> d(sizeof(ImageDescription), 0);
        auto* id = reinterpret_cast<ImageDescription*>(d.data());
        id->cType = type;
        id->dataRefIndex = 1;
        id->width = SInt16(mIn.width);
        id->height = SInt16(mIn.height);
        id->hRes = id->vRes = 72 << 16;
        id->frameCount = 1;
        id->depth = depth;
        id->clutID = -1;
        if (extension) {
            // A complete atom: big-endian size 12, type 'tstx', four bytes of content.
            const UInt8 atom[12] = {0, 0, 0, 12, 't', 's', 't', 'x', 1, 2, 3, 4};
            d.insert(d.end(), atom, atom + 12);
        }
        // The insert may have moved the vector's storage, which leaves id dangling, so the pointer
        // is taken anew. The size is set last so that it includes the extension.
        reinterpret_cast<ImageDescription*>(d.data())->idSize = SInt32(d.size());
        return d;
    }
    OSType mCodec;
    ExportVideoInput mIn;
    bool mReorder;
    SInt32 mCount = 0;
    std::vector<UInt8> mInput, mDescription;
    std::deque<ExportEncodedSample> mQueue;
};

// Gathers PCM in mPending and turns it into packets without changing a byte, so a test can compare
// the file's sound with what was fed in.
class TPacketSoundEncoder final : public CExportEncoder {
public:
    TPacketSoundEncoder(OSType format, const ExportSoundInput& in) : mIn(in)
    {
        mInput = Sound(FourCC("twos"), 16);
        mDescription = Sound(format, 16);
    }
    const std::vector<UInt8>& InputDescription() const override { return mInput; }
    // The times passed in are ignored: packets are timed by counting frames. A pause therefore
    // survives only if the exporter feeds silence for it.
    OSErr Push(const std::vector<UInt8>& d, const UInt8* data, size_t size, SInt32, TimeValue64, TimeValue64) override
    {
        if (d.size() < sizeof(SoundDescription))
            return paramErr;
        {
            TestEncoderLog& log = EncoderLog();
            std::lock_guard<std::mutex> hold(log.lock);
            log.pushedTypes.push_back(reinterpret_cast<const SoundDescription*>(d.data())->dataFormat);
            log.pushedDepths.push_back(reinterpret_cast<const SoundDescription*>(d.data())->sampleSize);
        }
        mPending.insert(mPending.end(), data, data + size);
        // Cuts whole packets only; up to 1023 frames stay behind for the next Push or for Finish.
        Cut(false);
        return noErr;
    }
    OSErr Finish() override
    {
        // Puts out the remainder as a short last packet.
        Cut(true);
        std::lock_guard<std::mutex> hold(EncoderLog().lock);
        ++EncoderLog().finished;
        return noErr;
    }
    bool Next(ExportEncodedSample* s) override
    {
        if (mQueue.empty())
            return false;
        *s = std::move(mQueue.front());
        mQueue.pop_front();
        return true;
    }
    // One unit is one sound frame, which is why Cut can use the frame count as the duration.
    TimeScale Scale() const override { return TimeScale(mIn.rate); }
    const std::vector<UInt8>& Description() const override { return mDescription; }

private:
    // In stereo a frame is 4 bytes and a packet 4096. Of 16000 frames, 15 packets take 15360 and
    // the last, cut when all is true, holds 640. Bytes short of a full frame stay in mPending, and
    // the second condition ends the loop on them.
    void Cut(bool all)
    {
        const size_t frame = 2 * mIn.channels, packet = 1024 * frame;
        while (mPending.size() >= packet || (all && mPending.size() >= frame)) {
            // Dividing and multiplying by the frame size rounds down, so a packet never splits a
            // frame.
            const size_t n = std::min(packet, mPending.size() / frame * frame);
            ExportEncodedSample s;
            s.data.assign(mPending.begin(), mPending.begin() + SInt64(n));
            mPending.erase(mPending.begin(), mPending.begin() + SInt64(n));
            s.frames = SInt32(n / frame);
            s.duration = s.frames;
            s.decodeTime = mTime;
            mTime += s.frames;
            mQueue.push_back(std::move(s));
        }
    }
    std::vector<UInt8> Sound(OSType format, SInt16 bits) const
    {
        std::vector<UInt8> d(sizeof(SoundDescription), 0);
        auto* sd = reinterpret_cast<SoundDescription*>(d.data());
        sd->descSize = sizeof(SoundDescription);
        sd->dataFormat = format;
        sd->dataRefIndex = 1;
        sd->numChannels = SInt16(mIn.channels);
        sd->sampleSize = bits;
        // The rate is stored as unsigned 16.16 fixed point: 44100 becomes 0xAC440000.
        sd->sampleRate = UnsignedFixed(mIn.rate * 65536.0);
        return d;
    }
    ExportSoundInput mIn;
    std::vector<UInt8> mInput, mDescription, mPending;
    TimeValue64 mTime = 0;
    std::deque<ExportEncodedSample> mQueue;
};

// The makers; a spatial quality above codecMaxQuality stands for a value the codec does not take.
inline OSErr MakeTestVideoEncoder(const ExportVideoSettings& settings, const ExportVideoInput& in, ExportForm form,
                                  std::unique_ptr<CExportEncoder>* encoder)
{
    // The request is logged before it is checked. The lock stays held while the encoder is built,
    // which works because the constructor does not take it.
    TestEncoderLog& log = EncoderLog();
    std::lock_guard<std::mutex> hold(log.lock);
    log.videoInputs.push_back(in);
    log.forms.push_back(form);
    log.videoCodecs.push_back(settings.spatial.codecType);
    if (settings.spatial.spatialQuality > codecMaxQuality || in.width <= 0 || in.height <= 0 || in.scale <= 0)
        return paramErr;
    encoder->reset(new TRepackVideoEncoder(settings.spatial.codecType, in, log.inputType, log.reorder));
    return noErr;
}

inline OSErr MakeTestSoundEncoder(const ExportSoundSettings& settings, const ExportSoundInput& in, ExportForm form,
                                  std::unique_ptr<CExportEncoder>* encoder)
{
    TestEncoderLog& log = EncoderLog();
    std::lock_guard<std::mutex> hold(log.lock);
    log.soundInputs.push_back(in);
    log.forms.push_back(form);
    log.soundFormats.push_back(settings.format);
    if (in.rate < 1 || in.channels < 1 || in.channels > 8)
        return paramErr;
    // AAC sound is asked for as 'aac ' but described in the file as 'mp4a'; other formats keep
    // their type.
    const OSType stored = settings.format == FourCC("aac ") ? FourCC("mp4a") : settings.format;
    encoder->reset(new TPacketSoundEncoder(stored, in));
    return noErr;
}

// Registers the test encoders for the duration of a test.
struct TestEncoders {
    // Kept so that the destructor unregisters the same codecs the constructor registered.
    std::vector<OSType> video, sound;
    TestEncoders(std::vector<OSType> v, std::vector<OSType> s) : video(std::move(v)), sound(std::move(s))
    {
        // Clears the records and switches of an earlier test before an encoder can be made.
        EncoderLog().Reset();
        for (OSType c : video)
            ExportRegisterVideoEncoder(c, MakeTestVideoEncoder);
        for (OSType c : sound)
            ExportRegisterSoundEncoder(c, MakeTestSoundEncoder);
    }
    // Registering a null maker ends the test's hold on each codec, so exports that need these
    // encoders must be over by then.
    ~TestEncoders()
    {
        for (OSType c : video)
            ExportRegisterVideoEncoder(c, nullptr);
        for (OSType c : sound)
            ExportRegisterSoundEncoder(c, nullptr);
    }
};

// A settings container naming codecs (0: that part left out): root › 'vide' › 'sptl', root › 'soun' ›
// 'ssct', 'ssrt', 'sscc', 'ssss'.
inline QTAtomContainer CodecSettings(OSType video, OSType sound, UInt32 quality = codecNormalQuality)
{
    // The caller owns the container and must dispose of it; null comes back if it cannot be made.
    QTAtomContainer c = nullptr;
    if (QTNewAtomContainer(&c) != noErr)
        return nullptr;
    if (video) {
        QTAtom vide = 0;
        // Laid out by hand in big-endian order: codec type at 0, a compressor left 0 at 4, depth
        // at 8, quality at 10. Byte 9 is the low byte of the depth, 24.
        UInt8 sptl[14] = {};
        StoreBE32(sptl, video);
        sptl[9] = 24;
        StoreBE32(sptl + 10, quality);
        QTInsertChild(c, kParentAtomIsContainer, FourCC("vide"), 1, 0, 0, nullptr, &vide);
        QTInsertChild(c, vide, scSpatialSettingsType, 1, 0, 14, sptl, nullptr);
    }
    if (sound) {
        QTAtom soun = 0;
        UInt8 ssct[4], ssrt[4] = {0, 0, 0, 0}, sscc[2] = {0, 2}, ssss[2] = {0, 16};
        StoreBE32(ssct, sound);
        QTInsertChild(c, kParentAtomIsContainer, FourCC("soun"), 1, 0, 0, nullptr, &soun);
        QTInsertChild(c, soun, scSoundCompressionType, 1, 0, 4, ssct, nullptr);
        // An insert changes the container, and atom references taken before it may no longer hold,
        // so the parent is looked up again before each further child.
        soun = QTFindChildByID(c, kParentAtomIsContainer, FourCC("soun"), 1, nullptr);
        QTInsertChild(c, soun, scSoundSampleRateType, 1, 0, 4, ssrt, nullptr);
        soun = QTFindChildByID(c, kParentAtomIsContainer, FourCC("soun"), 1, nullptr);
        QTInsertChild(c, soun, scSoundChannelCountType, 1, 0, 2, sscc, nullptr);
        soun = QTFindChildByID(c, kParentAtomIsContainer, FourCC("soun"), 1, nullptr);
        QTInsertChild(c, soun, scSoundSampleSizeType, 1, 0, 2, ssss, nullptr);
    }
    return c;
}

// ---- Top-level and child atoms of a file's bytes.
struct AtomAt {
    OSType type;
    // The offset is that of the atom's header in the whole byte vector, and the size includes the
    // header, so offset + size is where the next sibling starts.
    size_t offset, size;
};
// Lists the atoms of one level without going into them. The caller must keep `to` within the
// vector, as the reads are bounded by it alone.
inline std::vector<AtomAt> AtomsIn(const std::vector<UInt8>& b, size_t from, size_t to)
{
    std::vector<AtomAt> out;
    size_t at = from;
    while (at + 8 <= to) {
        UInt64 size = UInt32(b[at]) << 24 | UInt32(b[at + 1]) << 16 | UInt32(b[at + 2]) << 8 | b[at + 3];
        const OSType type = UInt32(b[at + 4]) << 24 | UInt32(b[at + 5]) << 16 | UInt32(b[at + 6]) << 8 | b[at + 7];
        // A size of 1 means that the real size follows the type as a 64-bit number.
        if (size == 1 && at + 16 <= to) {
            size = 0;
            for (int i = 0; i < 8; ++i)
                size = size << 8 | b[at + 8 + size_t(i)];
        }
        // A size below 8 could not move the walk past the header, and one beyond `to` would leave
        // the range. Either ends the walk, with the atoms found so far kept.
        if (size < 8 || size > to - at)
            break;
        out.push_back({type, at, size_t(size)});
        at += size_t(size);
    }
    return out;
}
/// The first atom along a path of types below [from, to) (containers only; 'stsd' entries skip 8 bytes).
inline bool FindAtom(const std::vector<UInt8>& b, size_t from, size_t to, const std::vector<OSType>& path, AtomAt* out)
{
    // Searches depth first. If a matching container lacks the rest of the path, its later siblings
    // are tried too. The path must not be empty, and *out is written only on success.
    for (const AtomAt& a : AtomsIn(b, from, to)) {
        if (a.type != path.front())
            continue;
        if (path.size() == 1) {
            *out = a;
            return true;
        }
        // An 'stsd' has version with flags and an entry count between its header and its first
        // entry, hence 16.
        const size_t body = a.type == FourCC("stsd") ? 16 : 8;
        if (FindAtom(b, a.offset + body, a.offset + a.size, std::vector<OSType>(path.begin() + 1, path.end()), out))
            return true;
    }
    return false;
}

}   // namespace exporttest
