/*
 * Indexes the tags of an FLV file and builds a QuickTime movie whose samples point into that file
 * instead of copying its data. Open comes first: it reads the tags up to a time limit, the values
 * of the first script tag and an alias of the file. IndexTags appends to mTags and puts positions
 * in it on lists by use; while mResumeOffset is above 0, a later call goes on from there. The
 * configuration getters read the first frames through ReadAt, whose single buffer is shared, so
 * its pointers last only until the next read. BuildMovie completes the index, corrects drifting
 * timestamps and adds the video before the sound. Close drops all of it.
 */
#include "FLVImporter.h"

#include "foundation/LException.h"
#include "parsers/h264/AVCFraming.h"
#include "qtutils/support/UQTUtilsMovieFiles.h"
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr uint8_t kHeader[9] = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9};
constexpr int kAudioTag = 8;
constexpr int kVideoTag = 9;
constexpr int kScriptTag = 18;

// Byte 4 holds the flags for audio and video and is left out of the comparison; the tags
// themselves decide which tracks exist.
bool IsHeader(const uint8_t* p)
{
    return std::memcmp(p, kHeader, 4) == 0 && std::memcmp(p + 5, kHeader + 5, 4) == 0;
}

uint32_t BE24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

int64_t NowMilliseconds()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return int64_t(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

FILE* OrStandardError(FILE* out) { return out ? out : stderr; }

// Asks for at least one element, so that an empty list is not taken for a failed allocation. The
// zeroed table is released with std::free.
template <class T> T* AllocateTable(size_t count)
{
    void* table = std::calloc(std::max<size_t>(count, 1), sizeof(T));
    if (!table)
        ThrowLException(-108);
    return static_cast<T*>(table);
}

void SetReference(SampleReference64Record* r, const FLVTagRecord& tag, int64_t duration, SInt16 flags)
{
    // The 64-bit file offset is split into two 32-bit halves, which lets samples lie beyond 4 GB.
    r->dataOffset.hi = static_cast<SInt32>(tag.dataOffset >> 32);
    r->dataOffset.lo = static_cast<UInt32>(tag.dataOffset);
    r->dataSize = static_cast<UInt32>(tag.dataSize);
    r->durationPerSample = static_cast<TimeValue>(duration);
    r->numberOfSamples = 1;
    r->sampleFlags = flags;
}

// The "avcC" extension of an image description: its payload and length, or null.
const uint8_t* FindAVCConfig(Handle description, int32_t* atomSize)
{
    // The extension atoms start after the 86 bytes of the fixed image description. A length below
    // 8 or beyond the handle ends the walk, so it always advances and stays inside. The result
    // points into the handle and lasts only as long as that is neither resized nor disposed of.
    const int64_t size = GetHandleSize(description);
    const uint8_t* base = reinterpret_cast<const uint8_t*>(*description);
    for (int64_t pos = 86; pos + 8 <= size;) {
        const uint32_t length = uint32_t(base[pos]) << 24 | BE24(base + pos + 1);
        if (length < 8 || length > size - pos)
            break;
        if (std::memcmp(base + pos + 4, "avcC", 4) == 0) {
            *atomSize = static_cast<int32_t>(length);
            return base + pos + 8;
        }
        pos += length;
    }
    return nullptr;
}

int32_t SampleRateOf(Handle sound)
{
    const auto* d = reinterpret_cast<const SoundDescription*>(*sound);
    // Version 2 stores the rate as a double in a larger record; the others have it in the upper
    // half of a 16.16 field.
    if (d->version == 2)
        return static_cast<int32_t>(reinterpret_cast<const SoundDescriptionV2*>(*sound)->audioSampleRate);
    return static_cast<int32_t>(d->sampleRate >> 16);
}

}  // namespace

// Derives display offsets, in frames, from the classes that ClassifySample gives: 1 to 3 for
// frames later ones wait for, 4 for a B frame that is not a reference, 5 for one that is. Classes
// 2, 3, 4, 4 give 1, 3, 0, 0, so decode positions 0 to 3 are shown at 1, 4, 2, 3: the third and
// fourth frames come before the second.
std::vector<int64_t> FLVOffsetsFromClasses(const std::vector<int>& classes)
{
    const size_t n = classes.size();
    std::vector<int64_t> offsets(n, 0);
    auto isB = [&](size_t i) { return classes[i] == 4 || classes[i] == 5; };
    size_t k = 0;
    while (k < n) {
        const int c = classes[k];
        if (c == 1 || c == 2 || c == 3) {
            // The frame is shown after the whole run of B frames that follows it, plus the one
            // frame of delay that the others have too.
            size_t r = 0;
            while (k + 1 + r < n && isB(k + 1 + r))
                ++r;
            offsets[k] = static_cast<int64_t>(r) + 1;
            ++k;
        } else if (c == 5) {
            // Takes the B frames from here on as one group of at most 128; a longer run goes on
            // with the next pass of the outer loop.
            size_t m = 0;
            while (k + m < n && m < 128 && isB(k + m))
                ++m;
            std::vector<int64_t> position(m), weight(m, 0);
            for (size_t j = 0; j < m; ++j) {
                position[j] = static_cast<int64_t>(j);
                if (classes[k + j] != 5)
                    continue;
                // q is the number of consecutive class 5 frames from j on. Each further one
                // doubles the group shown before frame j, hence 2^q - 1: 5, 5, 4, 4 gives the
                // first a weight of 3 and the second a weight of 1.
                size_t q = 0;
                while (j + q < m && q < 128 && classes[k + j + q] == 5)
                    ++q;
                const int64_t left = static_cast<int64_t>(m - j);
                // 2^q - 1 only matters up to the members left, so large q never forms the power.
                weight[j] = q >= 62 ? left : std::min<int64_t>((int64_t{1} << q) - 1, left);
            }
            // Frame j moves back by its weight and the frames it passes move forward by one. For
            // 5, 4, 4 the positions 0, 1, 2 become 1, 0, 2 and the offsets 1, -1, 0; the caller
            // has to cope with negative ones.
            for (size_t j = m; j-- > 0;) {
                const int64_t w = weight[j];
                position[j] += w;
                for (int64_t i = 1; i <= w && j + i < m; ++i)
                    position[j + i] -= 1;
            }
            for (size_t j = 0; j < m; ++j)
                offsets[k + j] = position[j] - static_cast<int64_t>(j);
            k += m;
        } else {
            offsets[k] = 0;
            ++k;
        }
    }
    return offsets;
}

FLVImporter::~FLVImporter() { Close(); }

// Can be called at any time and more than once, since each handle, buffer and descriptor is reset
// after its release. It also ends the life of the description that GetVideoKeyFrame hands out.
void FLVImporter::Close()
{
    if (mAlias) {
        DisposeHandle(reinterpret_cast<Handle>(mAlias));
        mAlias = nullptr;
    }
    std::free(mBuffer);
    mBuffer = nullptr;
    mCapacity = mValid = 0;
    mBufferOffset = 0;
    if (mFd >= 0)
        close(mFd);
    mFd = -1;
    mFileSize = 0;
    mScriptValues.clear();
    mTags.clear();
    mScriptTags.clear();
    mVideoFrames.clear();
    mAudioFrames.clear();
    mAVCHeaders.clear();
    mAACHeaders.clear();
    mResumeOffset = 0;
    mKeyFrameConfig = {};
    if (mKeyFrameDescription) {
        DisposeHandle(mKeyFrameDescription);
        mKeyFrameDescription = nullptr;
    }
}

bool FLVImporter::IsFLVFile(const char* path)
{
    if (!path)
        return false;
    const int fd = open(path, O_RDONLY);
    // Descriptor 0 counts as a failure here and in the other openers, but it has to be closed all
    // the same.
    if (fd <= 0) {
        if (fd == 0)
            close(fd);
        return false;
    }
    uint8_t header[13];
    // 13 bytes are the 9-byte header and the 4-byte tag size after it; a 14th means that something
    // follows.
    const bool ok = lseek(fd, 0, SEEK_END) >= 14 && pread(fd, header, 13, 0) == 13 && IsHeader(header);
    close(fd);
    return ok;
}

// Starts from a closed state, so one object can open several files in turn. After an error the
// descriptor and whatever was indexed remain until Close or the next Open. limit is passed to
// IndexTags; a negative one indexes the whole file.
OSErr FLVImporter::Open(const char* path, int limit)
{
    Close();
    if (!path)
        return -208;
    mFd = open(path, O_RDONLY);
    if (mFd <= 0) {
        if (mFd == 0)
            close(mFd);
        mFd = -1;
        return -208;
    }
    mFileSize = lseek(mFd, 0, SEEK_END);
    if (mFileSize < 14)
        return -208;
    uint8_t header[13];
    if (pread(mFd, header, 13, 0) != 13)
        return -36;
    if (!IsHeader(header))
        return -208;
    IndexTags(13, limit);

    // Only the first script tag is read. Its data is a plain sequence of values, usually a name
    // and then an array, so each value starts where GetSize says the last one ended. A value that
    // does not parse ends the sequence without failing Open.
    if (!mScriptTags.empty()) {
        const FLVTagRecord& tag = mTags[mScriptTags.front()];
        const uint8_t* data = tag.dataSize > 0 ? ReadAt(static_cast<int64_t>(tag.dataOffset), tag.dataSize) : nullptr;
        if (data) {
            const std::vector<uint8_t> copy(data, data + tag.dataSize);   // the values outlive the buffer
            int64_t pos = 0;
            while (pos < tag.dataSize) {
                CAMFObject* value = CAMFObject::Parse(copy.data() + pos, static_cast<int32_t>(tag.dataSize - pos));
                if (!value)
                    break;
                mScriptValues.emplace_back(value);
                const int64_t used = value->GetSize();
                if (used <= 0)
                    break;
                pos += used;
            }
        }
    }

    FSRef ref;
    if (const OSErr err = FSPathMakeRef(reinterpret_cast<const UInt8*>(path), &ref, nullptr))
        return err;
    // BuildMovie uses the alias as the data reference of both media, so the movie finds its
    // samples in this file.
    return FSNewAlias(nullptr, &ref, &mAlias);
}

// Returns count bytes at offset, from the buffer when the last read covers them and from the file
// otherwise. The pointer is good until the next call that misses, which overwrites or frees the
// buffer; the configuration getters and GetTimestampScale make such calls too.
const uint8_t* FLVImporter::ReadAt(int64_t offset, int32_t count)
{
    offset = std::max<int64_t>(offset, 0);
    count = std::max(count, 0);
    if (mBuffer && offset >= mBufferOffset && offset + count <= mBufferOffset + mValid)
        return mBuffer + (offset - mBufferOffset);
    mBufferOffset = offset;
    // Emptied before anything can fail, so a failed allocation or read never leaves a range that
    // looks cached.
    mValid = 0;
    if (!mBuffer || mCapacity < count) {
        std::free(mBuffer);
        // Small requests share one 64 KB buffer; a larger one replaces it by a buffer of its own
        // size, which then serves the later reads.
        mCapacity = count <= 65535 ? 65536 : count;
        mBuffer = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(mCapacity) + 4096, 1));
        if (!mBuffer) {
            mCapacity = 0;
            return nullptr;
        }
    }
    const ssize_t n = mFd >= 0 ? pread(mFd, mBuffer, static_cast<size_t>(count), offset) : -1;
    mValid = n > 0 ? static_cast<int32_t>(n) : 0;
    // A short read would hand back stale or zero bytes as if they were the file's.
    return n == count ? mBuffer : nullptr;
}

// Walks the tags from start: 11 bytes of tag header, the body, and a 4-byte size behind it. The
// result is 0 in every case; whether something is left shows in mResumeOffset, which is 0 after
// the end, a failed read or a tag that runs past the file.
int FLVImporter::IndexTags(int64_t start, int limit)
{
    mResumeOffset = 0;
    int64_t n = static_cast<int64_t>(mTags.size());
    // The limit counts steps of two seconds: 5 gives 10000 ms, a negative value no limit.
    const int64_t limitMs = limit >= 0 ? int64_t{limit} * 2000 : -1;
    uint64_t base = 0;
    while (start + 16 <= mFileSize) {
        // 16 bytes cover the tag header and the first five body bytes, as many as the longest
        // codec prefix below needs.
        const uint8_t* p = ReadAt(start, 16);
        if (!p)
            return 0;
        const uint32_t type = p[0];
        const int32_t dataSize = static_cast<int32_t>(BE24(p + 1));
        if (start + 11 + dataSize > mFileSize)
            return 0;
        FLVTagRecord tag{};
        tag.tagType = type;
        tag.dataOffset = static_cast<uint64_t>(start + 11);
        tag.dataSize = dataSize;
        // The fourth byte extends the 24-bit time at the top: 00 00 10 01 gives 0x01000010,
        // 16777232 ms.
        tag.timestamp = uint64_t(BE24(p + 4)) | uint64_t(p[7]) << 24;
        tag.streamID = BE24(p + 8);
        // The position this tag will have: the lists receive it before the tag itself is added
        // below. Each tag is added, even an empty or unknown one, so the positions stay valid.
        const int index = static_cast<int>(mTags.size());
        bool frame = false;
        if (dataSize != 0 && type == kScriptTag) {
            mScriptTags.push_back(index);
        } else if (dataSize != 0 && type == kAudioTag) {
            tag.codecByte = p[11];
            // From here on dataOffset and dataSize describe the payload without the codec prefix:
            // 1 byte for audio in general, 2 for format 10 with its packet type. A body no longer
            // than its prefix leaves a size of 0 or less and stays off the lists.
            if ((p[11] >> 4) != 10) {
                tag.dataOffset += 1;
                tag.dataSize -= 1;
                if (tag.dataSize > 0)
                    mAudioFrames.push_back(index);
                frame = true;
            } else {
                tag.packetType = p[12];
                tag.dataOffset += 2;
                tag.dataSize -= 2;
                if (tag.packetType == 0 && tag.dataSize > 0)
                    mAACHeaders.push_back(index);
                else if (tag.packetType == 1 && tag.dataSize > 0)
                    mAudioFrames.push_back(index);
                // Sequence headers do not count as frames, so the time limit cannot stop the index
                // at one.
                frame = tag.packetType != 0;
            }
        } else if (dataSize != 0 && type == kVideoTag) {
            tag.codecByte = p[11];
            const int codec = p[11] & 15;
            if (codec == 7) {
                tag.packetType = p[12];
                // Composition time is a signed 24-bit number: shifting it to the top and back
                // carries the sign, so FF FF D8 gives -40.
                tag.compositionTime = static_cast<int32_t>(BE24(p + 13) << 8) >> 8;
                tag.dataOffset += 5;
                tag.dataSize -= 5;
                if (tag.packetType == 0 && dataSize > 5)
                    mAVCHeaders.push_back(index);
                else if (tag.packetType == 1 && dataSize > 5)
                    mVideoFrames.push_back(index);
                frame = tag.packetType != 0;
            } else {
                // Codecs 4 and 5 have one more byte between the codec byte and the frame, which
                // must not reach the decoder.
                const int consumed = codec == 4 || codec == 5 ? 2 : 1;
                if (consumed == 2)
                    tag.packetType = p[12];
                tag.dataOffset += consumed;
                tag.dataSize -= consumed;
                if (tag.dataSize > 0)
                    mVideoFrames.push_back(index);
                frame = true;
            }
        }
        mTags.push_back(tag);
        const int64_t next = start + 11 + dataSize + 4;
        if (frame) {
            if (n == 0)
                base = tag.timestamp;
            // Checked after the tag was added, and the resume offset lies behind it, so a later
            // call neither repeats nor skips a tag.
            if (limitMs >= 0 && static_cast<int64_t>(tag.timestamp - base) >= limitMs) {
                mResumeOffset = next;
                return 0;
            }
        }
        ++n;
        start = next;
    }
    return 0;
}

void FLVImporter::ContinueIndexing()
{
    if (mResumeOffset > 0)
        IndexTags(mResumeOffset, -1);
}

// Works in small steps, each limited by IndexTags, and looks at the clock between them, so the
// call can run over by the length of one step. Zero milliseconds index nothing.
int FLVImporter::IndexForMilliseconds(int milliseconds)
{
    if (mResumeOffset == 0)
        return 0;
    const int64_t start = NowMilliseconds();
    while (mResumeOffset > 0 && NowMilliseconds() - start < milliseconds)
        IndexTags(mResumeOffset, 1);
    return 0;
}

// Measured in bytes of the file, not in time. An index that is complete, or no open file, gives 1.
double FLVImporter::GetIndexingProgress() const
{
    if (mResumeOffset <= 0 || mFileSize <= 0)
        return 1.0;
    return double(mResumeOffset) / double(mFileSize);
}

// Starts from the codec byte of the first audio frame and lets the codec's own header correct it.
// BuildMovie and GetMovieInfo go by the format and not by the result, so a format set before a
// later error still counts as sound.
int FLVImporter::GetAudioConfiguration(FLVAudioConfiguration* config)
{
    if (!config)
        return -50;
    *config = {};
    const FLVTagRecord* first = nullptr;
    for (int i : mAudioFrames)
        if (!first && mTags[i].dataSize > 0)
            first = &mTags[i];
    if (!first)
        return -50;
    const int code = static_cast<int>(first->codecByte);
    const int soundFormat = code >> 4;
    // The two rate bits halve 44100 Hz up to three times: 3 gives 44100, 2 gives 22050, 1 gives
    // 11025 and 0 gives 5512. The byte 2F means format 2, 44100 Hz, 16 bits, stereo.
    config->sampleRate = 44100 >> (3 - ((code >> 2) & 3));
    config->bitsPerSample = (code & 2) ? 16 : 8;
    config->channels = (code & 1) ? 2 : 1;
    auto frameBytes = [&]() -> const uint8_t* {
        return first->dataSize >= 5 ? ReadAt(static_cast<int64_t>(first->dataOffset), first->dataSize) : nullptr;
    };
    switch (soundFormat) {
    case 1: {
        const uint8_t* frame = frameBytes();
        if (!frame)
            return -50;
        config->format = FourCC("FlAd");
        // The top two bits of the frame give the code size, 2 to 5 bits. The sample count is
        // rounded down to a multiple of 16, which absorbs the block headers: 1031 mono bytes with
        // 4-bit codes make 2062, hence 2048.
        const int codeBits = 2 + (frame[0] >> 6);
        config->samplesPerPacket = (first->dataSize * 8 / codeBits / config->channels) & ~15;
        break;
    }
    case 2:
    case 14: {
        const uint8_t* frame = frameBytes();
        if (!frame)
            return -50;
        config->format = FourCC(".mp3");
        config->samplesPerPacket = 1152;
        if (const int32_t result = ParseFLVMP3Header(frame, first->dataSize, config))
            return result;
        break;
    }
    case 4:
    case 5:
    case 6: {
        if (!frameBytes())
            return -50;
        config->format = FourCC("NELL");
        // Formats 4 and 5 have a fixed rate whatever the codec byte says; format 6 keeps the rate
        // from that byte.
        if (soundFormat == 4)
            config->sampleRate = 16000;
        else if (soundFormat == 5)
            config->sampleRate = 8000;
        // Two samples per 4 bits: a mono frame of 64 bytes holds 256 samples.
        config->samplesPerPacket = (first->dataSize * 4 / config->channels) & ~15;
        break;
    }
    case 10: {
        // The frames carry no configuration of their own, so without a sequence header there is
        // nothing to describe the sound with. The first header serves for the whole file.
        if (mAACHeaders.empty())
            return -50;
        const FLVTagRecord& header = mTags[mAACHeaders.front()];
        if (header.dataSize < 2 || header.dataSize > 16)
            return -50;
        const uint8_t* asc = ReadAt(static_cast<int64_t>(header.dataOffset), header.dataSize);
        if (!asc)
            return -50;
        config->format = FourCC("mp4a");
        config->samplesPerPacket = 1024;
        if (const int32_t result = ParseFLVAACConfig(asc, header.dataSize, config))
            return result;
        break;
    }
    case 11:
        if (!frameBytes())
            return -50;
        config->format = FourCC("XiSp");
        config->sampleRate = 16000;
        config->samplesPerPacket = 640;
        config->extensionSize = MakeFLVSpeexAtom(config->extension, 16000, config->channels, 640);
        break;
    default:
        return -50;
    }
    // Replaces any packet size the parser set by the average over all frames, rounded up: 100, 101
    // and 101 bytes give 101. count is at least 1, since a first frame was found.
    int64_t total = 0;
    for (int i : mAudioFrames)
        total += mTags[i].dataSize;
    const int64_t count = static_cast<int64_t>(mAudioFrames.size());
    config->bytesPerPacket = static_cast<int32_t>((total + count - 1) / count);
    return 0;
}

// Compares the playing time that the audio packets add up to with the time their tags span, and
// returns a numerator and a denominator when they differ by a second or more. 1001 packets of 1024
// samples at 44100 Hz should span 23219 ms; tags that span 20000 ms give {23219, 20000}. Fewer
// than four packets, or no usable audio configuration, give {1, 1}.
std::pair<int64_t, int64_t> FLVImporter::GetTimestampScale()
{
    if (mAudioFrames.size() < 4)
        return {1, 1};
    FLVAudioConfiguration audio;
    if (GetAudioConfiguration(&audio) != 0 || audio.format == 0 || audio.samplesPerPacket <= 0 || audio.sampleRate <= 0)
        return {1, 1};
    const int64_t expected =
        (static_cast<int64_t>(mAudioFrames.size()) - 1) * audio.samplesPerPacket * 1000 / audio.sampleRate;
    const int64_t span = static_cast<int64_t>(mTags[mAudioFrames.back()].timestamp) -
                         static_cast<int64_t>(mTags[mAudioFrames.front()].timestamp);
    // A span of 0 or less cannot be a denominator.
    if (span <= 0 || expected <= 0)
        return {1, 1};
    if (std::llabs(expected - span) >= 1000)
        return {expected, span};
    return {1, 1};
}

int64_t FLVImporter::Scaled(int64_t t, const std::pair<int64_t, int64_t>& scale) const
{
    // The product is formed in 128 bits, since a time multiplied by a length in milliseconds could
    // exceed 64.
    return static_cast<int64_t>(static_cast<__int128>(t) * scale.first / scale.second);
}

// Takes the size from the metadata first and then from the codec header, which overrides it where
// it gives one. The format alone tells the callers whether there is video, so it is cleared on
// failure, while the frame rate is filled in as soon as there are video frames.
int FLVImporter::GetVideoConfiguration(FLVVideoConfiguration* config)
{
    if (!config)
        return -50;
    *config = {};
    if (mVideoFrames.empty())
        return -50;
    const FLVTagRecord& first = mTags[mVideoFrames.front()];
    const int codec = static_cast<int>(first.codecByte & 15);
    if (mScriptValues.size() >= 2 && mScriptValues[0]->GetString() == "onMetaData") {
        auto dimension = [&](const char* name, int32_t* field) {
            const CAMFObject* value = mScriptValues[1]->GetProperty(name);
            if (!value)
                return;
            const double number = value->GetNumber();
            // Refuses sizes that no frame has here. A property that is not a number reads as 0 and
            // falls out as well.
            if (number >= 16 && number < 1e6)
                *field = static_cast<int32_t>(std::lround(number));
        };
        dimension("width", &config->width);
        dimension("height", &config->height);
    }
    auto firstFrame = [&]() { return ReadAt(static_cast<int64_t>(first.dataOffset), first.dataSize); };
    int result = -50;
    switch (codec) {
    case 2:
        if (const uint8_t* frame = firstFrame())
            result = ParseFLVH263Header(frame, first.dataSize, config);
        break;
    case 3:
    case 6:
        if (const uint8_t* frame = firstFrame())
            result = ParseFLVScreenVideoHeader(frame, first.dataSize, codec, config);
        break;
    case 4:
    case 5:
        // For these codecs only the metadata gives the size, so a file without it has no video
        // description.
        if (config->width > 15 && config->height > 15) {
            config->format = codec == 4 ? FourCC("VP6F") : FourCC("VP6A");
            result = 0;
        }
        break;
    case 7:
        if (!mAVCHeaders.empty()) {
            const FLVTagRecord& header = mTags[mAVCHeaders.front()];
            if (const uint8_t* record = ReadAt(static_cast<int64_t>(header.dataOffset), header.dataSize))
                result = ParseFLVAVCConfig(record, header.dataSize, config);
        }
        break;
    default:
        break;
    }
    if (result != 0)
        config->format = 0;
    const auto scale = GetTimestampScale();
    const int64_t span = Scaled(static_cast<int64_t>(mTags[mVideoFrames.back()].timestamp) -
                                    static_cast<int64_t>(first.timestamp),
                                scale);
    // The rate comes from the tags and replaces the one ParseFLVAVCConfig may have set: 301 frames
    // over 10010 ms give 29.97. A single frame, or a rate below 1, gives 30.
    double rate = 0;
    if (mVideoFrames.size() > 1 && span > 0)
        rate = double(int64_t(mVideoFrames.size()) - 1) * 1000.0 / double(span);
    config->frameRate = rate >= 1 ? rate : 30;
    return result;
}

// Takes the span between the first and last video tags, or between the audio tags when there are
// fewer than two video frames. The audio span is used without the timestamp scale.
double FLVImporter::GetDuration()
{
    double duration = 1.0;
    if (mVideoFrames.size() >= 2) {
        const int64_t span = Scaled(static_cast<int64_t>(mTags[mVideoFrames.back()].timestamp) -
                                        static_cast<int64_t>(mTags[mVideoFrames.front()].timestamp),
                                    GetTimestampScale());
        duration = span > 0 ? span / 1000.0 : (mVideoFrames.size() - 1) / 30.0;
    } else if (mAudioFrames.size() >= 2) {
        const int64_t span = static_cast<int64_t>(mTags[mAudioFrames.back()].timestamp) -
                             static_cast<int64_t>(mTags[mAudioFrames.front()].timestamp);
        duration = span > 0 ? span / 1000.0 : (mAudioFrames.size() - 1) / 30.0;
    }
    // With a partial index the time is extended in proportion to the bytes read: 10 seconds in the
    // first quarter of the file give 40.
    if (mResumeOffset > 0 && mResumeOffset < mFileSize)
        duration = duration * double(mFileSize) / double(mResumeOffset);
    return std::max(duration, 1.0);
}

// Succeeds when either track can be described. With neither, the result is the error of the audio
// side.
int FLVImporter::GetMovieInfo(FLVMovieInfo* info)
{
    if (!info)
        return -50;
    std::memset(info, 0, sizeof(*info));
    info->duration = GetDuration();
    (void)GetVideoConfiguration(&info->video);   // the format says whether there is video
    const int audio = GetAudioConfiguration(&info->audio[0]);
    info->audioCount = info->audio[0].format != 0 ? 1 : 0;
    if (info->video.format != 0 || info->audioCount > 0)
        return 0;
    return audio;
}

// Finds the first key frame at or after *time90, in 90 kHz units, and sets *time90 to its time:
// 180000 matches a tag at 2000 ms. The bytes lie in the shared read buffer and the description
// belongs to this object, so the caller frees neither.
const uint8_t* FLVImporter::GetVideoKeyFrame(int64_t* time90, int32_t* size, ImageDescriptionHandle* description)
{
    if (size)
        *size = 0;
    if (description)
        *description = nullptr;
    if (!time90)
        return nullptr;
    for (size_t i = 0;; ++i) {
        // Indexes further only when the frames known so far are used up, and gives up when the
        // file has no more. It comes before the reference to the tag is taken, because new tags
        // may move the vector.
        while (i >= mVideoFrames.size()) {
            if (mResumeOffset <= 0)
                return nullptr;
            IndexTags(mResumeOffset, 1);
        }
        const FLVTagRecord& tag = mTags[mVideoFrames[i]];
        // The first video frame is accepted whatever its type, since decoding has to start there
        // anyway.
        if (tag.dataSize <= 0 || (i != 0 && (tag.codecByte >> 4) != 1))
            continue;
        const int64_t t90 = static_cast<int64_t>(tag.timestamp) * 90;
        if (t90 < *time90)
            continue;
        *time90 = t90;
        // Built once and kept until Close. It must come before the frame is read, because
        // GetVideoConfiguration uses the same buffer.
        if (!mKeyFrameDescription) {
            if (GetVideoConfiguration(&mKeyFrameConfig) != 0 ||
                MakeFLVImageDescription(&mKeyFrameConfig, &mKeyFrameDescription) != 0 || !mKeyFrameDescription) {
                mKeyFrameDescription = nullptr;
                return nullptr;
            }
        }
        const FLVTagRecord copy = tag;   // ReadAt may index nothing, but the record vector is ours
        const uint8_t* bytes = ReadAt(static_cast<int64_t>(copy.dataOffset), copy.dataSize);
        if (!bytes)
            return nullptr;
        if (size)
            *size = copy.dataSize;
        if (description)
            *description = reinterpret_cast<ImageDescriptionHandle>(mKeyFrameDescription);
        return bytes;
    }
}

int FLVImporter::ClassifySample(const FLVTagRecord& tag, int lengthSize)
{
    const int32_t count = std::min(tag.dataSize, 32);
    const uint8_t* data = ReadAt(static_cast<int64_t>(tag.dataOffset), count);
    if (!data || count <= 0)
        return 0;
    uint8_t bytes[32] = {};
    std::memcpy(bytes, data, count);
    int32_t pos = 0;
    while (pos + lengthSize <= count) {
        int64_t length = 0;
        for (int b = 0; b < lengthSize; ++b)
            length = length << 8 | bytes[pos + b];
        pos += lengthSize;
        // A unit is usually longer than the 32 bytes, so its length is cut to what is there; the
        // slice type stands at its start.
        length = std::min<int64_t>(length, count - pos);
        if (length <= 0)
            continue;
        const int type = bytes[pos] & 31;
        const int refIdc = (bytes[pos] >> 5) & 3;
        if (type == 7)
            return 1;
        if (type == 1 || type == 2 || type == 5) {
            // The slice is copied without its NAL byte into a zeroed array, so that the bytes
            // after a cut unit are defined.
            uint8_t slice[32] = {};
            std::memcpy(slice, bytes + pos + 1, static_cast<size_t>(length - 1));
            const AVCSliceParsingParameters parameters{};
            int32_t firstMb = -1, structure = 0;
            const int32_t sliceType = PeekAVCSliceType(slice, &parameters, &firstMb, &structure);
            // Only the slice that begins at macroblock 0 is judged; it stands for the picture.
            if (sliceType >= 0 && firstMb == 0) {
                if (sliceType == 2 || sliceType == 4)
                    return 2;
                if (sliceType == 1)
                    return refIdc == 0 ? 4 : 5;
                return 3;
            }
        }
        pos += static_cast<int32_t>(length);
    }
    return 0;
}

// Builds a movie with a video and a sound track, either of which may be missing, and hands it to
// the caller. On an error *movie stays null and the unfinished movie is disposed of.
OSErr FLVImporter::BuildMovie(Movie* movie)
{
    if (!movie)
        return -50;
    *movie = nullptr;
    // The rest of the file must be indexed first: the track lengths, the average packet size and
    // the timestamp scale depend on all tags.
    ContinueIndexing();
    FLVVideoConfiguration video;
    FLVAudioConfiguration audio;
    (void)GetVideoConfiguration(&video);   // the description builders check the formats
    (void)GetAudioConfiguration(&audio);
    Handle image = nullptr, sound = nullptr;
    if (MakeFLVImageDescription(&video, &image) != 0)
        image = nullptr;
    const int soundResult = MakeFLVSoundDescription(&audio, &sound);
    if (soundResult != 0)
        sound = nullptr;
    if (!image && !sound)
        return static_cast<OSErr>(soundResult != 0 ? soundResult : -50);
    auto disposeDescriptions = [&]() {
        if (image)
            DisposeHandle(image);
        if (sound)
            DisposeHandle(sound);
    };

    const auto scale = GetTimestampScale();
    auto scaled = [&](uint64_t t) { return Scaled(static_cast<int64_t>(t), scale); };
    // In milliseconds, and used only for a frame that has no successor to measure against.
    double defaultDuration = 33.333;
    if (mVideoFrames.size() >= 2) {
        const int64_t span = scaled(mTags[mVideoFrames.back()].timestamp) - scaled(mTags[mVideoFrames.front()].timestamp);
        const double fps = span > 0 ? 1000.0 * double(mVideoFrames.size() - 1) / double(span) : 0;
        if (fps >= 1)
            defaultDuration = 1000.0 / fps;
    }

    Movie built = NewMovie(0);
    if (!built) {
        disposeDescriptions();
        return GetMoviesError() ? GetMoviesError() : -108;
    }
    const int64_t T = GetMovieTimeScale(built);
    int result = 0;
    int64_t videoDuration = 0;

    if (image) {
        Track track = NewMovieTrack(built, video.width << 16, video.height << 16, 0);
        // The media counts milliseconds, so tag times serve as media times without conversion.
        Media media = track ? NewTrackMedia(track, FourCC("vide"), 1000, nullptr, 0) : nullptr;
        SInt16 index = 0;
        result = media ? AddMediaDataRef(media, &index, reinterpret_cast<Handle>(mAlias), FourCC("alis")) : GetMoviesError();
        if (result == 0) {
            const size_t frames = mVideoFrames.size();
            auto* refs = AllocateTable<SampleReference64Record>(frames);
            auto* offsets = AllocateTable<int64_t>(frames);
            std::vector<const FLVTagRecord*> kept;
            kept.reserve(frames);
            // elapsed is the sum of the durations given out, d the duration of the current frame,
            // and lastPositive the last usable one.
            int64_t d = std::llround(defaultDuration), lastPositive = 0, elapsed = 0;
            bool anyComposition = false, anyOffset = false;
            int count = 0;
            for (size_t i = 0; i < frames; ++i) {
                const FLVTagRecord& tag = mTags[mVideoFrames[i]];
                if (tag.dataSize <= 0)
                    continue;
                if (i + 1 < frames) {
                    // Measuring from elapsed instead of the frame's own time makes each kept frame
                    // end at the tag time of the next, so rounding does not add up. Times 0, 33,
                    // 67, 100 give 33, 34, 33, and the last frame repeats 33. When the first tag
                    // is later than 0, its frame also covers the time before it.
                    d = scaled(mTags[mVideoFrames[i + 1]].timestamp) - elapsed;
                    // A frame whose successor has the same or an earlier time gets no room and is
                    // left out; the next one takes its place.
                    if (d <= 0)
                        continue;
                    lastPositive = d;
                } else if (lastPositive > 0) {
                    d = lastPositive;
                } else {
                    d = std::max<int64_t>(std::llround(defaultDuration), 1);
                }
                SetReference(&refs[count], tag, d, (tag.codecByte >> 4) == 1 ? 0 : mediaSampleNotSync);
                if (tag.compositionTime != 0) {
                    // Rounded to whole frames, so that small errors in the tags do not make frames
                    // overlap: 67 ms with d = 33 gives 66.
                    offsets[count] = (tag.compositionTime + d / 2) / d * d;
                    anyComposition = anyOffset = true;
                }
                kept.push_back(&tag);
                elapsed += d;
                ++count;
            }
            const OSType format = reinterpret_cast<ImageDescription*>(*image)->cType;
            if (!anyComposition && format == FourCC("avc1") && count > 0) {
                int32_t atomSize = 0;
                const uint8_t* avcC = FindAVCConfig(image, &atomSize);
                // Profile 66 is Baseline, which has no B frames, so the scan is spared. An atom of
                // more than 12 bytes has at least 5 of payload, enough for the byte at index 4
                // that holds the length size.
                if (avcC && atomSize > 12 && avcC[1] != 66) {
                    const int lengthSize = (avcC[4] & 3) + 1;
                    std::vector<int> classes(static_cast<size_t>(count));
                    bool anyB = false;
                    for (int i = 0; i < count; ++i) {
                        classes[i] = ClassifySample(*kept[i], lengthSize);
                        anyB = anyB || classes[i] == 4 || classes[i] == 5;
                    }
                    if (anyB) {
                        const std::vector<int64_t> frameOffsets = FLVOffsetsFromClasses(classes);
                        // d is now the duration of the last frame, which turns offsets counted in
                        // frames into milliseconds.
                        for (int i = 0; i < count; ++i)
                            offsets[i] = frameOffsets[i] * d;
                        anyOffset = true;
                    }
                }
            }
            // The media time movie time 0 shows: with composition times, where the tags' zero lies after the
            // offsets are made non-negative, so that video and sound keep the tags' presentation times.
            int64_t mediaStart = -1;
            if ((format == FourCC("mp4v") || format == FourCC("avc1")) && anyOffset) {
                // Negative offsets are shifted up by the smallest one: 0, -40, 80 become 40, 0,
                // 120. With composition times, mediaStart becomes 40 to take that shift out again.
                const int64_t smallest = *std::min_element(offsets, offsets + count);
                std::vector<TimeValue> displayOffsets(static_cast<size_t>(count));
                for (int i = 0; i < count; ++i)
                    displayOffsets[i] = static_cast<TimeValue>(offsets[i] - std::min<int64_t>(smallest, 0));
                if (anyComposition) {
                    mediaStart = -std::min<int64_t>(smallest, 0);
                    // The first frame, when it is shown first, is shown from the start: its duration
                    // covers the time before it, as without composition times.
                    int64_t others = INT64_MAX, at = 0;
                    // at is the decode time of frame i, so others ends up as the earliest display
                    // time among the later frames.
                    for (int i = 0; i < count; at += refs[i].durationPerSample, ++i)
                        if (i > 0)
                            others = std::min<int64_t>(others, at + displayOffsets[i]);
                    if (displayOffsets[0] <= others)
                        displayOffsets[0] = static_cast<TimeValue>(mediaStart);
                }
                // Offsets can be attached only through a sample table, so the references go into
                // one first. Each step needs the previous one, entries are numbered from 1, and
                // the offsets must be set before the table is added to the media.
                QTMutableSampleTableRef table = nullptr;
                QTSampleDescriptionID descriptionID = 0;
                SInt64 firstEntry = 0;
                OSStatus status = QTSampleTableCreateMutable(nullptr, 1000, nullptr, &table);
                if (status == 0)
                    status = QTSampleTableAddSampleDescription(table, reinterpret_cast<SampleDescriptionHandle>(image), 1,
                                                               &descriptionID);
                if (status == 0)
                    status = QTSampleTableAddEntriesFromSampleRefs(table, descriptionID, count, refs, &firstEntry);
                if (status == 0)
                    status = QTSampleTableSetEntriesDisplayOffsets(table, 1, count, displayOffsets.data());
                if (status == 0)
                    status = AddSampleTableToMedia(media, table, 1, count, nullptr);
                if (table)
                    QTSampleTableRelease(table);
            } else if (count > 0) {
                (void)AddMediaSampleReferences64(media, reinterpret_cast<SampleDescriptionHandle>(image), count, refs,
                                                 nullptr);   // the insertion below reports what the media holds
            }
            std::free(refs);
            std::free(offsets);
            const int64_t displayStart = GetMediaDisplayStartTime(media);
            const int64_t displayEnd = displayStart + GetMediaDisplayDuration(media);
            // Without composition times, or when the shown range begins before mediaStart, the
            // insertion starts at the first displayed frame instead.
            if (mediaStart < 0 || mediaStart > displayStart)
                mediaStart = displayStart;
            result = InsertMediaIntoTrack(track, 0, static_cast<TimeValue>(mediaStart),
                                          static_cast<TimeValue>(displayEnd - mediaStart), 1 << 16);
            // The sound is cut where the video ends being shown, not where it ends being decoded.
            videoDuration = displayEnd - mediaStart;
        }
    }

    // The sound comes second because its length depends on videoDuration, and it is skipped when
    // the video failed.
    if (sound && result == 0) {
        const int64_t A = SampleRateOf(sound);
        const int64_t defaultPacket = audio.samplesPerPacket > 0 ? audio.samplesPerPacket : 1024;
        Track track = A > 0 ? NewMovieTrack(built, 0, 0, 256) : nullptr;
        // The time scale is the sample rate, so durations here are counts of samples.
        Media media = track ? NewTrackMedia(track, FourCC("soun"), static_cast<TimeScale>(A), nullptr, 0) : nullptr;
        SInt16 index = 0;
        result = media ? AddMediaDataRef(media, &index, reinterpret_cast<Handle>(mAlias), FourCC("alis"))
                       : (GetMoviesError() ? GetMoviesError() : -50);
        if (result == 0) {
            const size_t frames = mAudioFrames.size();
            auto* refs = AllocateTable<SampleReference64Record>(frames);
            int count = 0;
            int64_t t = 0, startTime = 0, duration = defaultPacket, lastPositive = 0;
            for (size_t i = 0; i < frames; ++i) {
                const FLVTagRecord& tag = mTags[mAudioFrames[i]];
                if (tag.dataSize <= 0)
                    continue;
                // startTime remembers where the sound begins; the media itself starts at 0, and
                // the gap is restored below as an empty segment.
                if (t == 0)
                    t = startTime = scaled(tag.timestamp) * A / 1000;
                if (i + 1 < frames) {
                    // The end of each packet is computed from the next tag's own time, so the
                    // rounding to samples does not build up. At 44100 Hz the times 0, 23 and 46 ms
                    // become 0, 1014 and 2028.
                    duration = scaled(mTags[mAudioFrames[i + 1]].timestamp) * A / 1000 - t;
                    if (duration <= 0)
                        continue;
                    lastPositive = duration;
                } else {
                    duration = lastPositive > 0 ? lastPositive : defaultPacket;
                }
                SetReference(&refs[count++], tag, duration, 0);
                t += duration;
            }
            if (count > 0)
                (void)AddMediaSampleReferences64(media, reinterpret_cast<SampleDescriptionHandle>(sound), count, refs,
                                                 nullptr);   // the insertion below reports what the media holds
            int64_t mediaDuration = GetMediaDuration(media);
            if (videoDuration >= 1) {
                // Drops whole packets from the end until the sound no longer outlasts the video.
                // The samples stay in the media; only the inserted range gets shorter. The table
                // is needed for this and is freed afterwards.
                for (int last = count - 1; last >= 0 && startTime + mediaDuration > videoDuration * A / 1000; --last)
                    mediaDuration -= refs[last].durationPerSample;
            }
            std::free(refs);
            // Rounded: the movie's coarser scale would otherwise start the sound up to a tick early.
            const int64_t movieStart = (std::max<int64_t>(startTime, 0) * T + A / 2) / A;
            if (movieStart > 0)
                (void)InsertEmptyTrackSegment(track, 0, static_cast<TimeValue>(movieStart));   // the insertion decides
            result = InsertMediaIntoTrack(track, static_cast<TimeValue>(movieStart), 0,
                                          static_cast<TimeValue>(mediaDuration), 1 << 16);
        }
    }

    disposeDescriptions();
    if (result != 0) {
        DisposeMovie(built);
        return static_cast<OSErr>(result);
    }
    *movie = built;
    return 0;
}

// Writes the payloads of the audio frames one after the other, without codec prefixes, sequence
// headers or any framing of its own. An existing file is emptied first. A failed read or an
// incomplete write gives -36 and leaves what was written so far.
int FLVImporter::WriteAudioFrames(const char* path)
{
    if (mAudioFrames.empty() || !path)
        return -50;
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0)
        return -50;
    int result = 0;
    for (int i : mAudioFrames) {
        const FLVTagRecord& tag = mTags[i];
        const uint8_t* bytes = ReadAt(static_cast<int64_t>(tag.dataOffset), tag.dataSize);
        if (!bytes || write(out, bytes, static_cast<size_t>(tag.dataSize)) != tag.dataSize) {
            result = -36;
            break;
        }
    }
    close(out);
    return result;
}

OSErr FLVImporter::SaveMovie(Movie movie, const char* path) { return UQTUtils::WriteMovieToPath(movie, path); }

void FLVImporter::PrintTags(FILE* out) const
{
    out = OrStandardError(out);
    std::fprintf(out, "\nAll chunks:\n\n");
    for (size_t i = 0; i < mTags.size(); ++i) {
        const FLVTagRecord& t = mTags[i];
        // Times in this and the other listings are in 90 kHz units, 90 for each millisecond of the
        // tag.
        std::fprintf(out, "#%d: %X - %llX - %X - %X - %d - %lld - %d\n", int(i), t.tagType,
                     (unsigned long long)t.dataOffset, unsigned(t.dataSize), t.codecByte, int(t.packetType),
                     (long long)(t.timestamp * 90), t.compositionTime * 90);
    }
}

namespace {

// The distance to the next frame of the same list, while NextInIndex below measures to the next
// tag of whatever kind. The last entry gives 0 in both.
int64_t NextInList(const std::vector<FLVTagRecord>& tags, const std::vector<int>& list, size_t i)
{
    return i + 1 < list.size() ? int64_t(tags[list[i + 1]].timestamp - tags[list[i]].timestamp) * 90 : 0;
}

int64_t NextInIndex(const std::vector<FLVTagRecord>& tags, int index)
{
    return size_t(index) + 1 < tags.size() ? int64_t(tags[index + 1].timestamp - tags[index].timestamp) * 90 : 0;
}

}  // namespace

void FLVImporter::PrintAudioFrames(FILE* out) const
{
    out = OrStandardError(out);
    auto line = [&](const std::vector<int>& list, size_t i) {
        const FLVTagRecord& t = mTags[list[i]];
        std::fprintf(out, "#%d: %llX - %X - %X - %lld (%lld - %lld)\n", int(i + 1), (unsigned long long)t.dataOffset,
                     unsigned(t.dataSize), t.codecByte, (long long)(t.timestamp * 90),
                     (long long)NextInList(mTags, list, i), (long long)NextInIndex(mTags, list[i]));
    };
    std::fprintf(out, "\nAudio Configuration:\n\n");
    for (size_t i = 0; i < mAACHeaders.size(); ++i)
        line(mAACHeaders, i);
    std::fprintf(out, "\nAudio:\n\n");
    for (size_t i = 0; i < mAudioFrames.size(); ++i)
        line(mAudioFrames, i);
}

void FLVImporter::PrintVideoFrames(FILE* out) const
{
    out = OrStandardError(out);
    auto line = [&](const std::vector<int>& list, size_t i) {
        const FLVTagRecord& t = mTags[list[i]];
        std::fprintf(out, "#%d: %llX - %X - %X - %X - %lld - %d - %lld (%lld - %lld)\n", int(i + 1),
                     (unsigned long long)t.dataOffset, unsigned(t.dataSize), t.codecByte, t.packetType,
                     (long long)(t.timestamp * 90), t.compositionTime * 90,
                     (long long)(t.timestamp * 90 + int64_t(t.compositionTime) * 90),
                     (long long)NextInList(mTags, list, i), (long long)NextInIndex(mTags, list[i]));
    };
    std::fprintf(out, "\nVideo Configuration:\n\n");
    for (size_t i = 0; i < mAVCHeaders.size(); ++i)
        line(mAVCHeaders, i);
    std::fprintf(out, "\nVideo:\n\n");
    for (size_t i = 0; i < mVideoFrames.size(); ++i)
        line(mVideoFrames, i);
    std::fprintf(out, "\nSyncFrames:\n\n");
    int number = 0;
    // Key frames are numbered on their own here, so these numbers do not match those of the list
    // above.
    for (int index : mVideoFrames) {
        const FLVTagRecord& t = mTags[index];
        if ((t.codecByte >> 4) == 1)
            std::fprintf(out, "#%d: 0x%llX - %X\n", ++number, (unsigned long long)t.dataOffset, unsigned(t.dataSize));
    }
}

void FLVImporter::PrintScriptData(FILE* out) const
{
    out = OrStandardError(out);
    for (const auto& value : mScriptValues)
        value->Print(0, out);
}

// Works without an open importer and reads only the first tag, which must be a script tag. It
// returns the first ECMA array among its values, owned by the caller, or null. Running out of
// memory for the tag's data throws -108, after the descriptor is closed.
CAMFObject* FLVImporter::ReadFLVMetaData(const char* path)
{
    if (!path)
        return nullptr;
    const int fd = open(path, O_RDONLY);
    if (fd <= 0) {
        if (fd == 0)
            close(fd);
        return nullptr;
    }
    CAMFObject* found = nullptr;
    const int64_t size = lseek(fd, 0, SEEK_END);
    uint8_t head[24];
    // The 24 bytes are the 13 of the file header and the 11 of the first tag header, so the type
    // is at 13, the size at 14 and the data at 24.
    if (size >= 25 && pread(fd, head, 24, 0) == 24 && IsHeader(head) && head[13] == kScriptTag) {
        const int64_t dataSize = BE24(head + 14);
        if (dataSize > 0 && 24 + dataSize <= size) {
            std::vector<uint8_t> data;
            try {
                data.resize(static_cast<size_t>(dataSize));
            } catch (const std::bad_alloc&) {
                close(fd);
                ThrowLException(-108);
            }
            if (pread(fd, data.data(), data.size(), 24) == dataSize) {
                int64_t pos = 0;
                while (pos < dataSize) {
                    std::unique_ptr<CAMFObject> value(
                        CAMFObject::Parse(data.data() + pos, static_cast<int32_t>(dataSize - pos)));
                    if (!value)
                        break;
                    // The size is taken before the release below, which leaves value empty.
                    const int64_t used = value->GetSize();
                    if (!found && value->GetKind() == kAMFECMAArray)
                        found = value.release();
                    if (used <= 0)
                        break;
                    pos += used;
                }
            }
        }
    }
    close(fd);
    return found;
}
