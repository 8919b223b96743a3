// The generic importer: containers libavformat reads (AVI, DV, MXF, ASF/WMV, MP3, AC-3, DTS), read through
// the data handler, one track per audio or video stream. Streams whose packets are contiguous byte ranges
// of the source reference it; the others are copied once into a cache file of this process.

#include "ImportSupport.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/Folders.h>
#include <CarbonCore/MacMemory.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qtimport {
namespace {

const char* const kFormats[] = {"avi", "dv", "mxf", "asf", "mp3", "ac3", "dts"};

bool Allowed(const AVInputFormat* f)
{
    if (!f || !f->name)
        return false;
    // Commas on both sides turn the search into a whole-name match within libavformat's
    // comma-separated list: "asf" is found in ",asf," but not in ",asf_o,".
    const std::string names = std::string(",") + f->name + ",";
    for (const char* n : kFormats)
        if (names.find(std::string(",") + n + ",") != std::string::npos)
            return true;
    return false;
}

// ---- libavformat's input through the data handler.
struct IOState {
    CImportSource* src;
    // The data handler is read by explicit offset, so the current position lives here: ReadPacket
    // advances it and Seek replaces it.
    SInt64 pos = 0;
};
int ReadPacket(void* opaque, uint8_t* buf, int size)
{
    auto* io = static_cast<IOState*>(opaque);
    const size_t got = io->src->ReadSome(io->pos, buf, size_t(std::max(size, 0)));
    io->pos += SInt64(got);
    // ReadSome gives 0 both at the end and on a failed read, so libavformat sees either one as the
    // end of the data.
    return got ? int(got) : AVERROR_EOF;
}
int64_t Seek(void* opaque, int64_t offset, int whence)
{
    auto* io = static_cast<IOState*>(opaque);
    // libavformat asks for the total size through the seek callback; the position must stay as it
    // is.
    if (whence == AVSEEK_SIZE)
        return io->src->Size();
    // The mask drops flag bits such as AVSEEK_FORCE that may be or'ed into whence. What is neither
    // SEEK_CUR nor SEEK_END counts from 0.
    const SInt64 base = (whence & 3) == SEEK_CUR ? io->pos : (whence & 3) == SEEK_END ? io->src->Size() : 0;
    const SInt64 to = base + offset;
    if (to < 0)
        return AVERROR(EINVAL);
    // A position past the end is accepted; the next ReadPacket then reports the end of the data.
    io->pos = to;
    return to;
}

// Owns the demuxer and its I/O context. pb keeps the address of io, so an Input must stay where it
// is once Open has run, and the source must outlive it.
struct Input {
    AVFormatContext* fc = nullptr;
    AVIOContext* pb = nullptr;
    IOState io{};
    ~Input()
    {
        // The demuxer goes first because it still refers to pb. With AVFMT_FLAG_CUSTOM_IO set,
        // closing it leaves pb to be freed here.
        if (fc)
            avformat_close_input(&fc);
        if (pb) {
            // Freed through pb, not through the pointer Open allocated: libavformat may have
            // replaced the buffer, as probing does when it needs more room.
            av_freep(&pb->buffer);
            avio_context_free(&pb);
        }
    }
    bool Open(CImportSource& src, const std::string& name)
    {
        io.src = &src;
        auto* buffer = static_cast<unsigned char*>(av_malloc(1 << 16));
        if (!buffer)
            return false;
        pb = avio_alloc_context(buffer, 1 << 16, 0, &io, ReadPacket, nullptr, Seek);
        if (!pb) {
            // Without a context nothing owns the buffer yet, so the destructor would not free it.
            av_free(buffer);
            return false;
        }
        const AVInputFormat* format = nullptr;
        // Looks at no more than 1 MiB and rewinds, so the open below starts at byte 0 again. The
        // format is checked before its demuxer is opened, and passing it on avoids a second probe.
        if (av_probe_input_buffer2(pb, &format, name.c_str(), nullptr, 0, 1 << 20) < 0 || !Allowed(format))
            return false;
        fc = avformat_alloc_context();
        if (!fc)
            return false;
        fc->pb = pb;
        fc->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (avformat_open_input(&fc, name.c_str(), format, nullptr) < 0) {
            fc = nullptr;   // freed by the failed open
            return false;
        }
        // Some containers leave codec parameters out of their headers. This call reads ahead to
        // fill them in, and the packets it took are still delivered by av_read_frame, so the index
        // pass starts with the first one.
        return avformat_find_stream_info(fc, nullptr) >= 0;
    }
};

// ---- The cache: a private folder of this process in the user's temporary-items folder, removed at exit.
struct Cache {
    // Held by NewCacheFile while it uses the folder, the file list and the counter, so concurrent
    // imports get different names.
    std::mutex lock;
    std::string folder;
    std::vector<std::string> files;
    int next = 0;
};
Cache& TheCache()
{
    // Allocated and not deleted, so that the object still exists when RemoveCache runs during
    // exit.
    static Cache* c = new Cache;
    return *c;
}
void RemoveCache()
{
    Cache& c = TheCache();
    // The files go first, since rmdir removes nothing but an empty folder.
    for (const std::string& f : c.files)
        unlink(f.c_str());
    if (!c.folder.empty())
        rmdir(c.folder.c_str());
}
// A new cache file, created exclusively with mode 0600; its path in *path.
int NewCacheFile(std::string* path)
{
    Cache& c = TheCache();
    std::lock_guard<std::mutex> hold(c.lock);
    // The first call creates the folder and registers its removal. A failure leaves the name
    // empty, so the next call tries again.
    if (c.folder.empty()) {
        FSRef temp;
        UInt8 base[1024];
        if (FSFindFolder(kUserDomain, kTemporaryFolderType, true, &temp) != noErr ||
            FSRefMakePath(&temp, base, sizeof(base)) != noErr)
            return -1;
        std::string pattern = std::string(reinterpret_cast<char*>(base)) + "/kinoport-import-XXXXXX";
        // mkdtemp writes the final name over the X characters in place, which is why it gets the
        // string's own buffer.
        if (!mkdtemp(pattern.data()))   // mode 0700, a new name
            return -1;
        c.folder = pattern;
        std::atexit(RemoveCache);
    }
    *path = c.folder + "/cache-" + std::to_string(c.next++) + ".dat";
    const int fd = open(path->c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    // Listed after a successful create, so RemoveCache unlinks files made here and no others.
    if (fd >= 0)
        c.files.push_back(*path);
    return fd;
}

// ---- Descriptions.
void Atom(std::vector<UInt8>& out, OSType type, const std::vector<UInt8>& body)
{
    // The size counts the 8 header bytes too: a 4-byte body gives 12.
    AppendBE32(out, UInt32(8 + body.size()));
    AppendBE32(out, type);
    out.insert(out.end(), body.begin(), body.end());
}
// Writes an MPEG-4 descriptor length in four bytes of 7 bits each, the top bit meaning that
// another byte follows. For n = 300 (2 * 128 + 44) the bytes are 80 80 82 2C. Lengths below 2^28
// fit.
void PutDescriptorLength(std::vector<UInt8>& v, size_t n)
{
    v.push_back(UInt8(0x80 | ((n >> 21) & 0x7F))), v.push_back(UInt8(0x80 | ((n >> 14) & 0x7F)));
    v.push_back(UInt8(0x80 | ((n >> 7) & 0x7F))), v.push_back(UInt8(n & 0x7F));
}
// An 'esds' body: ES descriptor › decoder config (object type, stream type) › decoder-specific info.
std::vector<UInt8> Esds(UInt8 objectType, UInt8 streamType, const UInt8* extra, size_t n)
{
    // Each descriptor's length stands before its contents, so they are built from the inside out:
    // dsi goes into dcd, dcd into es, and es into body.
    std::vector<UInt8> dsi, dcd, es, body(4, 0);   // version and flags
    // Without extra data the decoder-specific descriptor is left out altogether, not written with
    // length 0.
    if (n) {
        dsi.push_back(0x05), PutDescriptorLength(dsi, n), dsi.insert(dsi.end(), extra, extra + n);
    }
    // The stream type takes the upper six bits and the lowest bit is a reserved 1: video (4) gives
    // 0x11, audio (5) gives 0x15.
    dcd.push_back(objectType), dcd.push_back(UInt8(streamType << 2 | 1));
    dcd.insert(dcd.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});   // buffer size, max and average bit rate
    dcd.insert(dcd.end(), dsi.begin(), dsi.end());
    es.insert(es.end(), {0, 0, 0});   // ES id, flags
    es.push_back(0x04), PutDescriptorLength(es, dcd.size()), es.insert(es.end(), dcd.begin(), dcd.end());
    es.insert(es.end(), {0x06, 0x80, 0x80, 0x80, 0x01, 0x02});   // SL config: predefined 2
    body.push_back(0x03), PutDescriptorLength(body, es.size()), body.insert(body.end(), es.begin(), es.end());
    return body;
}
// A BITMAPINFOHEADER (little-endian) followed by the codec's extra data: the 'strf' of AVI-born video.
std::vector<UInt8> Strf(const AVCodecParameters* p)
{
    std::vector<UInt8> b;
    const auto le32 = [&](UInt32 x) { for (int i = 0; i < 4; ++i) b.push_back(UInt8(x >> (8 * i))); };
    const auto le16 = [&](UInt16 x) { b.push_back(UInt8(x)), b.push_back(UInt8(x >> 8)); };
    // The size field includes the extra data: 4 extra bytes make it 44. One plane and 24 bits per
    // pixel are fixed values, whatever the stream says.
    le32(40 + UInt32(p->extradata_size)), le32(UInt32(p->width)), le32(UInt32(p->height)), le16(1), le16(24);
    // codec_tag holds its first character in the low byte, so writing it low byte first restores
    // the order of the characters.
    le32(p->codec_tag), le32(0), le32(0), le32(0), le32(0), le32(0);
    b.insert(b.end(), p->extradata, p->extradata + p->extradata_size);
    return b;
}

// A WAVEFORMATEX (little-endian) with its cbSize extra bytes: the format of ASF-born sound.
std::vector<UInt8> WaveFormatEx(const AVCodecParameters* p, UInt16 tag)
{
    std::vector<UInt8> b;
    const auto le32 = [&](UInt32 x) {
        for (int i = 0; i < 4; ++i)
            b.push_back(UInt8(x >> (8 * i)));
    };
    const auto le16 = [&](UInt16 x) { b.push_back(UInt8(x)), b.push_back(UInt8(x >> 8)); };
    // cbSize is a 16-bit field. The same clamped count is written there and used for the copy
    // below, so the two agree.
    const size_t extra = size_t(std::clamp(p->extradata_size, 0, 0xFFFF));
    le16(tag), le16(UInt16(p->ch_layout.nb_channels)), le32(UInt32(p->sample_rate));
    // The field is in bytes per second: 128000 bits per second becomes 16000.
    le32(UInt32(std::clamp<int64_t>(p->bit_rate / 8, 0, 0xFFFFFFFF)));
    le16(UInt16(std::clamp(p->block_align, 0, 0xFFFF))), le16(UInt16(std::clamp(p->bits_per_coded_sample, 0, 0xFFFF)));
    le16(UInt16(extra));
    if (extra)
        b.insert(b.end(), p->extradata, p->extradata + extra);
    return b;
}

struct VideoKind {
    AVCodecID id;
    OSType type;
};
// The codecs a video track can have. VideoDescription refuses a codec that has no row here, and
// ImportGeneric then leaves that stream out.
const VideoKind kVideo[] = {
    {AV_CODEC_ID_H264, FourCC("avc1")},       {AV_CODEC_ID_MPEG4, FourCC("mp4v")},
    {AV_CODEC_ID_MPEG2VIDEO, FourCC("m2v1")}, {AV_CODEC_ID_MJPEG, FourCC("mjpa")},
    {AV_CODEC_ID_WMV1, FourCC("WMV1")},       {AV_CODEC_ID_WMV2, FourCC("WMV2")},
    {AV_CODEC_ID_WMV3, FourCC("WMV3")},       {AV_CODEC_ID_VC1, FourCC("WVC1")},
    {AV_CODEC_ID_MSMPEG4V2, FourCC("MP42")},  {AV_CODEC_ID_MSMPEG4V3, FourCC("MP43")},
    {AV_CODEC_ID_DVVIDEO, FourCC("dvc ")},
};

bool VideoDescription(const AVCodecParameters* p, std::vector<UInt8>* out)
{
    OSType type = 0;
    for (const VideoKind& k : kVideo)
        if (k.id == p->codec_id)
            type = k.type;
    // The description stores 16-bit signed sizes and AddTrack shifts them left by 16 into a Fixed;
    // 0x7FFF is the largest value that fits both.
    if (!type || p->width <= 0 || p->height <= 0 || p->width > 0x7FFF || p->height > 0x7FFF)
        return false;
    // The table has one DV row; 576 lines mark the PAL variant, which has a type of its own.
    if (type == FourCC("dvc ") && p->height == 576)
        type = FourCC("dvcp");
    std::vector<UInt8> ext;
    if (type == FourCC("avc1")) {
        // An avcC record begins with version 1 and has at least 7 bytes. Extra data beginning with
        // a start code has 0 there and fails the test.
        if (p->extradata_size < 7 || p->extradata[0] != 1)
            return false;   // Annex B streams would need rewriting: not imported
        Atom(ext, FourCC("avcC"), std::vector<UInt8>(p->extradata, p->extradata + p->extradata_size));
    } else if (type == FourCC("mp4v")) {
        Atom(ext, FourCC("esds"), Esds(0x20, 4, p->extradata, size_t(std::max(p->extradata_size, 0))));
    } else if (type == FourCC("WMV1") || type == FourCC("WMV2") || type == FourCC("WMV3") ||
               type == FourCC("WVC1") || type == FourCC("MP42") || type == FourCC("MP43")) {
        // These codecs take their setup data from the AVI-style header, so it travels as an
        // extension of the description.
        Atom(ext, FourCC("strf"), Strf(p));
    }
    ImageDescription id{};
    // idSize covers the extension atoms as well, so ext must be complete by now.
    id.idSize = SInt32(sizeof(id) + ext.size());
    id.cType = type;
    // Index 1 is the opened file. AddTrack overwrites it when the stream was copied to the cache.
    id.dataRefIndex = 1;
    id.width = SInt16(p->width), id.height = SInt16(p->height);
    id.hRes = id.vRes = 72 << 16;
    id.frameCount = 1;
    id.depth = 24;
    id.clutID = -1;
    out->assign(sizeof(id), 0);
    std::memcpy(out->data(), &id, sizeof(id));
    out->insert(out->end(), ext.begin(), ext.end());
    return true;
}

// Formats of sound; PCM keeps one media sample per sample frame.
bool SoundDescriptionOf(const AVCodecParameters* p, std::vector<UInt8>* out, UInt32* pcmFrameBytes)
{
    *pcmFrameBytes = 0;
    const int channels = p->ch_layout.nb_channels;
    if (channels <= 0 || channels > 64 || p->sample_rate <= 0 || p->sample_rate > 1000000)
        return false;
    OSType format = 0;
    SInt16 bits = 16;
    // A nonzero pcmFrameBytes is also what marks a stream as PCM here and in AddTrack: 16-bit
    // stereo gives 4, while compressed formats leave it 0.
    switch (p->codec_id) {
    case AV_CODEC_ID_PCM_S16LE: format = FourCC("sowt"), *pcmFrameBytes = 2 * UInt32(channels); break;
    case AV_CODEC_ID_PCM_S16BE: format = FourCC("twos"), *pcmFrameBytes = 2 * UInt32(channels); break;
    case AV_CODEC_ID_PCM_U8: format = FourCC("raw "), bits = 8, *pcmFrameBytes = UInt32(channels); break;
    case AV_CODEC_ID_MP3: format = FourCC(".mp3"); break;
    case AV_CODEC_ID_MP2: format = FourCC(".mp2"); break;
    case AV_CODEC_ID_AC3: format = FourCC("ac-3"); break;
    case AV_CODEC_ID_DTS: format = FourCC("dts "); break;
    case AV_CODEC_ID_AAC: format = FourCC("aac "); break;
    case AV_CODEC_ID_WMAV1: format = 0x6D730160; break;   // 'ms' and the WAVE format tag
    case AV_CODEC_ID_WMAV2: format = 0x6D730161; break;
    default: return false;
    }
    std::vector<UInt8> ext;
    if (format == FourCC("aac ")) {
        std::vector<UInt8> wave;
        Atom(wave, FourCC("frma"), {'a', 'a', 'c', ' '});
        Atom(wave, FourCC("esds"), Esds(0x40, 5, p->extradata, size_t(std::max(p->extradata_size, 0))));
        // An atom of size 8 and type 0 ends the list inside 'wave'.
        wave.insert(wave.end(), {0, 0, 0, 8, 0, 0, 0, 0});
        Atom(ext, FourCC("wave"), wave);
    } else if (p->codec_id == AV_CODEC_ID_WMAV1 || p->codec_id == AV_CODEC_ID_WMAV2) {
        // Readers take WMA's block size and extra data from the stream's own WAVEFORMATEX.
        std::vector<UInt8> wave, fmt;
        AppendBE32(fmt, format);
        Atom(wave, FourCC("frma"), fmt);
        // The low 16 bits of the format are the WAVE tag: 0x6D730161 gives 0x0161.
        Atom(wave, FourCC("wfex"), WaveFormatEx(p, UInt16(format)));
        wave.insert(wave.end(), {0, 0, 0, 8, 0, 0, 0, 0});
        Atom(ext, FourCC("wave"), wave);
    }
    SoundDescriptionV1 v{};
    v.desc.descSize = SInt32(sizeof(v) + ext.size());
    v.desc.dataFormat = format;
    v.desc.dataRefIndex = 1;
    v.desc.version = 1;
    v.desc.numChannels = SInt16(channels);
    v.desc.sampleSize = bits;
    // In a version 1 description, -2 marks compressed sound whose packets are described by the
    // sample table; 0 marks PCM.
    v.desc.compressionID = *pcmFrameBytes ? 0 : -2;
    // The field is unsigned 16.16, so 65535 is the highest whole rate it holds; 96000 is written
    // as 65535. AddTrack takes PCM's time scale from the codec parameters, not from here.
    v.desc.sampleRate = UnsignedFixed(std::min(p->sample_rate, 65535)) << 16;
    v.samplesPerPacket = *pcmFrameBytes ? 1 : UInt32(std::max(p->frame_size, 0));
    v.bytesPerPacket = *pcmFrameBytes ? UInt32(bits / 8) : 0;
    v.bytesPerFrame = *pcmFrameBytes;
    v.bytesPerSample = UInt32(bits / 8);
    out->assign(sizeof(v), 0);
    std::memcpy(out->data(), &v, sizeof(v));
    out->insert(out->end(), ext.begin(), ext.end());
    return true;
}

// One packet of the index. dts and pts are in the stream's own time base until AddTrack scales
// them.
struct Packet {
    SInt64 pos;        // in the source, or in the cache once copied
    UInt32 size;
    SInt64 dts, pts;
    bool key;
};

struct StreamState {
    int index;
    bool video;
    std::vector<UInt8> desc;
    UInt32 pcmFrameBytes = 0;
    std::vector<Packet> packets;
    // Holds for the stream as a whole: its track has one description and so one data ref, and
    // every packet position must refer to the same file. Once false it stays false.
    bool direct = true;
    int cacheFd = -1;
    std::string cachePath;
    SInt64 cacheSize = 0;
};

// Copies a packet's bytes to the stream's cache file.
bool Append(StreamState& st, const UInt8* data, size_t n, SInt64* at)
{
    // The file is made at the first write, so a stream referenced in place creates none.
    if (st.cacheFd < 0 && (st.cacheFd = NewCacheFile(&st.cachePath)) < 0)
        return false;
    *at = st.cacheSize;
    size_t done = 0;
    // write may take fewer bytes than asked, so the rest is offered again until the packet is
    // complete.
    while (done < n) {
        const ssize_t w = write(st.cacheFd, data + done, n - done);
        if (w <= 0)
            return false;
        done += size_t(w);
    }
    // Advanced after the whole packet is written. Packets of 100 and 50 bytes land at 0 and 100
    // and leave the size at 150.
    st.cacheSize += SInt64(n);
    return true;
}

// A stream turns out not to be contiguous: what was referenced so far is copied from the source.
bool SwitchToCache(StreamState& st, CImportSource& src)
{
    st.direct = false;
    std::vector<UInt8> bytes;
    // Each packet listed so far was found equal to the source bytes at its position, so reading
    // them again gives the same data. The packet that caused the switch is not in the list yet;
    // ImportGeneric appends it afterwards.
    for (Packet& p : st.packets) {
        bytes.resize(p.size);
        SInt64 at = 0;
        if (src.Read(p.pos, bytes.data(), bytes.size()) != noErr || !Append(st, bytes.data(), bytes.size(), &at))
            return false;
        p.pos = at;
    }
    return true;
}

// The file has to exist already, as FSPathMakeRef resolves a real item. The caller disposes of the
// handle.
Handle AliasOfPath(const std::string& path)
{
    FSRef ref;
    AliasHandle alias = nullptr;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr ||
        FSNewAlias(nullptr, &ref, &alias) != noErr)
        return nullptr;
    return reinterpret_cast<Handle>(alias);
}

OSErr AddTrack(Movie movie, StreamState& st, const AVStream* s, Handle dataRef, OSType dataRefType, TimeValue atTime,
               TimeValue* added)
{
    const AVCodecParameters* p = s->codecpar;
    // Media time: the stream's time base when its numerator is 1, else units of it.
    const bool pcm = st.pcmFrameBytes != 0;
    const TimeScale scale = pcm ? TimeScale(p->sample_rate)
                                : TimeScale(s->time_base.den > 0 && s->time_base.den <= 0x7FFFFFFF ? s->time_base.den : 90000);
    // With a time base of 1001/30000 the scale is 30000 and the unit 1001, so a dts step of 1
    // lasts 1001. PCM counts sample frames and needs no factor.
    const SInt64 unit = pcm ? 1 : std::max(s->time_base.num, 1);
    OSErr err = noErr;
    // Data ref 1 stays the opened file, which the track's source file names; copied samples come from the
    // cache through a second data ref.
    Media media = NewImportMedia(movie, st.video ? FourCC("vide") : FourCC("soun"), scale, dataRef, dataRefType,
                                 st.video ? Fixed(p->width << 16) : 0, st.video ? Fixed(p->height << 16) : 0,
                                 st.video ? 0 : 0x100, &err);
    if (!media)
        return err;
    if (!st.direct) {
        close(st.cacheFd);
        // Tells the closing loop in ImportGeneric that this descriptor is already closed.
        st.cacheFd = -1;
        Handle cacheRef = AliasOfPath(st.cachePath);
        if (!cacheRef)
            return fnfErr;
        SInt16 index = 0;
        err = AddMediaDataRef(media, &index, cacheRef, FourCC("alis"));
        DisposeHandle(cacheRef);
        if (err)
            return err;
        // Replaces the 1 set by the description builders. It has to happen before HandleFromBytes
        // copies the bytes.
        std::memcpy(st.desc.data() + offsetof(ImageDescription, dataRefIndex), &index, sizeof index);   // sound's too
    }
    Handle desc = HandleFromBytes(st.desc);
    if (!desc)
        return memFullErr;
    if (pcm) {
        std::vector<SampleReference64Record> refs;
        for (const Packet& k : st.packets) {
            // One reference covers all whole frames of a packet, and a trailing partial frame is
            // left out: 1026 bytes at 4 per frame give 256 frames and a dataSize of 1024.
            const UInt32 frames = k.size / st.pcmFrameBytes;
            if (!frames)
                continue;
            SampleReference64Record r{};
            r.dataOffset = wide{UInt32(k.pos), SInt32(k.pos >> 32)};
            r.dataSize = frames * st.pcmFrameBytes;
            r.durationPerSample = 1;
            r.numberOfSamples = frames;
            refs.push_back(r);
        }
        err = refs.empty() ? OSErr(badFormat)
                           : AddMediaSampleReferences64(media, reinterpret_cast<SampleDescriptionHandle>(desc),
                                                        SInt32(refs.size()), refs.data(), nullptr);
    } else {
        // Decode order; a packet lasts until the next one's decode time.
        QTMutableSampleTableRef table = nullptr;
        QTSampleDescriptionID id = 0;
        err = OSErr(QTSampleTableCreateMutable(nullptr, scale, nullptr, &table));
        if (!err)
            err = OSErr(QTSampleTableAddSampleDescription(table, reinterpret_cast<SampleDescriptionHandle>(desc), 0, &id));
        std::vector<SampleReference64Record> refs;
        std::vector<TimeValue> offsets;
        for (size_t i = 0; i < st.packets.size() && !err; ++i) {
            const Packet& k = st.packets[i];
            // The last packet has no successor and repeats the step before it; a lone packet lasts
            // 1. Decode times 0, 1, 3 give durations 1, 2, 2 before scaling.
            SInt64 next = i + 1 < st.packets.size() ? st.packets[i + 1].dts : k.dts + std::max<SInt64>(1, i ? k.dts - st.packets[i - 1].dts : 1);
            // Decode times that repeat or run backwards still give a duration of 1, so no sample
            // has zero or negative length.
            const SInt64 dur = std::clamp<SInt64>((next - k.dts) * unit, 1, 0x7FFFFFFF);
            SampleReference64Record r{};
            r.dataOffset = wide{UInt32(k.pos), SInt32(k.pos >> 32)};
            r.dataSize = k.size;
            r.durationPerSample = TimeValue(dur);
            r.numberOfSamples = 1;
            r.sampleFlags = k.key ? 0 : mediaSampleNotSync;
            refs.push_back(r);
            // The distance from decode to display time, for reordered frames: dts 1 and pts 3 with
            // a unit of 1001 give 2002. Offsets stay parallel to refs, one for each sample.
            offsets.push_back(TimeValue(std::clamp<SInt64>((k.pts - k.dts) * unit, -0x7FFFFFFF, 0x7FFFFFFF)));
        }
        // Receives the number of the first entry added; the display offsets and the copy into the
        // media both start from it.
        SInt64 first = 0;
        if (!err && !refs.empty())
            err = OSErr(QTSampleTableAddEntriesFromSampleRefs(table, id, SInt64(refs.size()), refs.data(), &first));
        if (!err && !refs.empty())
            err = OSErr(QTSampleTableSetEntriesDisplayOffsets(table, first, SInt64(offsets.size()), offsets.data()));
        if (!err && !refs.empty())
            err = AddSampleTableToMedia(media, table, first, SInt64(refs.size()), nullptr);
        // Released on success and on failure alike, as long as it was created.
        if (table)
            QTSampleTableRelease(table);
        if (!err && refs.empty())
            err = badFormat;
    }
    DisposeHandle(desc);
    if (err)
        return err;
    Track track = GetMediaTrack(media);
    // Inserts the whole media, from its time 0, at normal rate (1.0 as a Fixed).
    if ((err = InsertMediaIntoTrack(track, atTime, 0, GetMediaDuration(media), 0x10000)))
        return err;
    // ImportGeneric passes the same variable for each stream, so it ends up with the longest
    // duration.
    if (added)
        *added = std::max<TimeValue>(*added, GetTrackDuration(track));
    return noErr;
}

std::string NameOf(DataHandler dh)
{
    Str255 text{};
    if (!dh || DataHGetFileName(dh, text) != noErr)
        return "";
    // A Pascal string: byte 0 holds the length and the characters follow it.
    return std::string(reinterpret_cast<const char*>(text + 1), text[0]);
}

}   // namespace

UInt8 ValidateGeneric(const UInt8* p, size_t n)
{
    if (n == 0)
        return 0;
    // libavformat's probes may read past the end of the buffer and require zeroed padding there.
    // buf_size below leaves the padding out.
    std::vector<UInt8> padded(p, p + n);
    padded.resize(n + AVPROBE_PADDING_SIZE, 0);
    AVProbeData pd{};
    pd.buf = padded.data();
    pd.buf_size = int(n);
    pd.filename = "";
    int score = 0;
    const AVInputFormat* f = av_probe_input_format2(&pd, 1, &score);
    // Below the MPEG and AIFF importers' certainty: they know their own formats better.
    return Allowed(f) && score > 0 ? UInt8(std::min(score, 90)) : 0;
}

OSErr ImportGeneric(Handle dataRef, OSType dataRefType, Movie movie, TimeValue atTime, TimeValue* added)
{
    // Declared before the Input so that it is destroyed after it; the demuxer's I/O state points
    // to this object.
    CImportSource src;
    if (const OSErr err = src.Open(dataRef, dataRefType))
        return err;
    Input in;
    if (!in.Open(src, NameOf(src.Handler())))
        return badFormat;
    std::vector<StreamState> streams;
    // Maps libavformat's stream numbers to entries of streams, with -1 for those left out. If
    // stream 0 is unsupported and stream 1 is taken, slot is {-1, 0}.
    std::vector<int> slot(in.fc->nb_streams, -1);
    for (unsigned i = 0; i < in.fc->nb_streams; ++i) {
        const AVCodecParameters* p = in.fc->streams[i]->codecpar;
        StreamState st;
        st.index = int(i);
        st.video = p->codec_type == AVMEDIA_TYPE_VIDEO;
        const bool ok = st.video ? VideoDescription(p, &st.desc)
                                 : p->codec_type == AVMEDIA_TYPE_AUDIO && SoundDescriptionOf(p, &st.desc, &st.pcmFrameBytes);
        if (ok) {
            slot[i] = int(streams.size());
            streams.push_back(std::move(st));
        }
    }
    if (streams.empty())
        return badFormat;
    // One index pass. A packet is referenced in place when its bytes are those at its position.
    AVPacket* pkt = av_packet_alloc();
    if (!pkt)
        return memFullErr;
    std::vector<UInt8> check;
    OSErr err = noErr;
    SInt64 total = 0;
    // A read error ends the pass just as the end of the data does, and the packets indexed until
    // then are still imported.
    while (!err && av_read_frame(in.fc, pkt) >= 0) {
        // The bounds check leaves out streams that the demuxer adds during reading, since they
        // have no slot.
        const int k = pkt->stream_index >= 0 && unsigned(pkt->stream_index) < slot.size() ? slot[size_t(pkt->stream_index)] : -1;
        if (k >= 0 && pkt->size > 0) {
            StreamState& st = streams[size_t(k)];
            total += pkt->size;
            // A 1 MiB source may yield up to 5 MiB of packets. Past the limit err stays noErr, so
            // what was collected still becomes tracks.
            if (total > src.Size() * 4 + (SInt64(1) << 20)) {   // a demuxer inventing data: stop
                av_packet_unref(pkt);
                break;
            }
            Packet p{pkt->pos, UInt32(pkt->size), pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts,
                     pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts, (pkt->flags & AV_PKT_FLAG_KEY) != 0};
            // dts is still unset here when the packet had neither time; it then follows the
            // previous packet by one unit, or starts at 0.
            if (p.dts == AV_NOPTS_VALUE)
                p.dts = p.pts = st.packets.empty() ? 0 : st.packets.back().dts + 1;
            if (st.direct) {
                // A negative position means the demuxer knows none. Subtracting from the size
                // avoids the overflow that adding pos and size could cause.
                bool same = pkt->pos >= 0 && SInt64(pkt->size) <= src.Size() - pkt->pos;
                if (same) {
                    check.resize(size_t(pkt->size));
                    // A position alone proves little: it may point at a chunk header, or the
                    // demuxer may have joined the packet from fragments. Equal bytes decide.
                    same = src.Read(pkt->pos, check.data(), check.size()) == noErr &&
                           std::memcmp(check.data(), pkt->data, check.size()) == 0;
                }
                // A successful switch clears direct, so the next test appends the current packet
                // too.
                if (!same && !SwitchToCache(st, src))
                    err = ioErr;
            }
            // Replaces the source position with the one in the cache, and so must come before the
            // packet is stored.
            if (!err && !st.direct && !Append(st, pkt->data, size_t(pkt->size), &p.pos))
                err = ioErr;
            st.packets.push_back(p);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    TimeValue longest = 0;
    for (StreamState& st : streams) {
        // A stream without packets gets no track. After an error the loop still runs on, to close
        // the remaining cache files.
        if (!err && !st.packets.empty())
            err = AddTrack(movie, st, in.fc->streams[st.index], dataRef, dataRefType, atTime, &longest);
        if (st.cacheFd >= 0)
            close(st.cacheFd);
    }
    if (err)
        return err;
    if (GetMovieTrackCount(movie) == 0)
        return badFormat;
    if (added)
        *added = longest;
    return noErr;
}

}   // namespace qtimport
