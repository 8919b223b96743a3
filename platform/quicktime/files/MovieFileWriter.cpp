// The movie-atom writer: one serialiser behind the handle, storage, flatten and compressed forms. Places
// that other code reads at fixed byte offsets stay fixed: 'mvhd' first in 'moov', 'tkhd' first in 'trak',
// 'mdhd' then 'hdlr' first in 'mdia', version-0 headers unless a value needs 64 bits.

#include "private/DataHandlers.h"
#include "private/MovieFile.h"

#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <zlib.h>

namespace {

class CAtomWriter {
public:
    explicit CAtomWriter(std::vector<UInt8>& out) : mOut(out) {}
    size_t Begin(OSType type)
    {
        const size_t at = mOut.size();
        U32(0);
        U32(type);
        return at;
    }
    void End(size_t at) { StoreBE32(&mOut[at], UInt32(mOut.size() - at)); }
    void U8(UInt8 v) { mOut.push_back(v); }
    void U16(UInt16 v) { U8(UInt8(v >> 8)), U8(UInt8(v)); }
    void U32(UInt32 v) { U16(UInt16(v >> 16)), U16(UInt16(v)); }
    void U64(UInt64 v) { U32(UInt32(v >> 32)), U32(UInt32(v)); }
    void Zeros(size_t n) { mOut.insert(mOut.end(), n, 0); }
    void Bytes(const UInt8* p, size_t n) { mOut.insert(mOut.end(), p, p + n); }
    void Bytes(const std::vector<UInt8>& v) { mOut.insert(mOut.end(), v.begin(), v.end()); }
    void Matrix(const MatrixRecord& m)
    {
        for (const auto& row : m.matrix)
            for (Fixed v : row)
                U32(UInt32(v));
    }
    void Pascal(const std::string& s)
    {
        U8(UInt8(s.size()));
        Bytes(reinterpret_cast<const UInt8*>(s.data()), s.size());
    }

private:
    std::vector<UInt8>& mOut;
};

bool Fits32(UInt64 v) { return v <= 0xFFFFFFFF; }

bool SameRef(const MediaDataRef& a, const MediaDataRef& b) { return a.type == b.type && a.bytes == b.bytes; }

// The 'stsd' entry of a description: big-endian, and for MPEG-4 files version-0 sound entries whose
// 'wave' extension is lifted into the entry.
std::vector<UInt8> SampleEntry(const std::vector<UInt8>& host, OSType mediaType, bool iso, bool flatten)
{
    std::vector<UInt8> d = host;
    if (flatten && d.size() >= 16) {
        const SInt16 one = 1;
        std::memcpy(&d[14], &one, 2);
    }
    if (iso && mediaType == FourCC("soun") && d.size() >= 36) {
        SoundDescriptionV2 v2{};
        std::memcpy(&v2, d.data(), std::min(d.size(), sizeof v2));
        const SInt16 version = v2.version;
        size_t base = version == 2 ? 72 : version == 1 ? 52 : 36;
        if (base <= d.size() && version != 0) {
            SoundDescription v0{};
            std::memcpy(&v0, d.data(), 36);
            if (version == 2) {
                v0.numChannels = SInt16(v2.numAudioChannels);
                v0.sampleRate = UnsignedFixed(std::min(v2.audioSampleRate, 65535.0) * 65536.0);
            }
            v0.version = 0;
            v0.revlevel = 0;
            v0.vendor = 0;
            v0.sampleSize = 16;
            v0.compressionID = 0;
            v0.packetSize = 0;
            std::vector<UInt8> out(36);
            std::memcpy(out.data(), &v0, 36);
            // Extensions: the children of 'wave' other than its bookkeeping atoms, others as they are.
            size_t at = base;
            while (at + 8 <= d.size()) {
                const UInt32 size = LoadBE32(&d[at]);
                if (size < 8 || size > d.size() - at)
                    break;
                if (LoadBE32(&d[at + 4]) == FourCC("wave")) {
                    size_t w = at + 8;
                    while (w + 8 <= at + size) {
                        const UInt32 ws = LoadBE32(&d[w]);
                        if (ws < 8 || ws > at + size - w)
                            break;
                        const OSType wt = LoadBE32(&d[w + 4]);
                        if (wt != FourCC("frma") && wt != FourCC("enda") && wt != v0.dataFormat && wt != 0)
                            out.insert(out.end(), d.begin() + SInt64(w), d.begin() + SInt64(w + ws));
                        w += ws;
                    }
                } else {
                    out.insert(out.end(), d.begin() + SInt64(at), d.begin() + SInt64(at + size));
                }
                at += size;
            }
            const SInt32 n = SInt32(out.size());
            std::memcpy(out.data(), &n, 4);
            d = std::move(out);
        }
    }
    QTDescriptionToBigEndian(d, mediaType);
    return d;
}

std::string HandlerName(OSType mediaType, bool iso)
{
    const std::string name = MediaTypeName(mediaType);
    return iso ? name + "Handler" : name + " Media Handler";
}

struct Context {
    const MovieRecord& movie;
    const QTWriteOptions& options;
    CAtomWriter& w;
};

// The reference an entry is written as: a self reference stays one for its own file and elsewhere names
// the file it came from; a reference equal to the target becomes a self reference.
const MediaDataRef* WrittenRef(const Context& c, const MediaDataRef& r, bool* self)
{
    *self = false;
    if ((r.attributes & dataRefSelfContained) && r.bytes.empty()) {
        const MediaDataRef& source = c.movie.source;
        if (!source.type || (c.options.target && SameRef(source, *c.options.target)))
            *self = true;
        else
            return &source;
    } else if (c.options.target && SameRef(r, *c.options.target)) {
        *self = true;
    }
    return &r;
}

void WriteDataRefs(Context& c, const MediaRecord& md)
{
    CAtomWriter& w = c.w;
    const size_t dref = w.Begin(FourCC("dref"));
    w.U32(0);
    if (c.options.flatChunks) {
        w.U32(1);
        w.U32(12);
        w.U32(c.options.iso ? FourCC("url ") : (c.options.target ? c.options.target->type : FourCC("alis")));
        w.U32(1);
        w.End(dref);
        return;
    }
    w.U32(UInt32(md.dataRefs.size()));
    for (const MediaDataRef& r : md.dataRefs) {
        bool self = false;
        const MediaDataRef* ref = WrittenRef(c, r, &self);
        std::vector<UInt8> bytes = self ? std::vector<UInt8>() : ref->bytes;
        if (ref->type == FourCC("url ") && !bytes.empty() && bytes.back() != 0)
            bytes.push_back(0);
        w.U32(UInt32(12 + bytes.size()));
        w.U32(self && c.options.iso ? FourCC("url ") : ref->type);   // MPEG-4 readers know only 'url ' there
        w.U32(self ? 1 : 0);
        w.Bytes(bytes);
    }
    w.End(dref);
}

void WriteSampleTable(Context& c, const MediaRecord& md, const ChunkTable& chunks)
{
    CAtomWriter& w = c.w;
    const size_t n = md.samples.Count();
    const size_t stbl = w.Begin(FourCC("stbl"));

    size_t at = w.Begin(FourCC("stsd"));
    w.U32(0);
    w.U32(UInt32(md.descriptions.size()));
    for (const auto& d : md.descriptions)
        w.Bytes(SampleEntry(d, md.handlerType, c.options.iso, c.options.flatChunks != nullptr));
    w.End(at);

    at = w.Begin(FourCC("stts"));
    w.U32(0);
    const SampleTable& st = md.samples;
    // Runs longer than a count field holds are written in pieces.
    const auto pieces = [&](SInt64 count) { return (count + 0xFFFFFFFE) / 0xFFFFFFFF; };
    const auto writeRuns = [&](SInt64 count, UInt32 value) {
        for (; count > 0; count -= 0xFFFFFFFF)
            w.U32(UInt32(std::min<SInt64>(count, 0xFFFFFFFF))), w.U32(value);
    };
    const auto& durations = st.DurationRuns();
    const auto runEnd = [&](const auto& runs, size_t k) { return k + 1 < runs.size() ? runs[k + 1].first : st.Count(); };
    SInt64 entries = 0;
    for (size_t k = 0; k < durations.size(); ++k)
        entries += pieces(runEnd(durations, k) - durations[k].first);
    w.U32(UInt32(entries));
    for (size_t k = 0; k < durations.size(); ++k)
        writeRuns(runEnd(durations, k) - durations[k].first, UInt32(durations[k].duration));
    w.End(at);

    if (st.HasDisplayOffsets()) {
        const auto& offsets = st.OffsetRuns();
        const bool negative = std::any_of(offsets.begin(), offsets.end(), [](const auto& r) { return r.offset < 0; });
        at = w.Begin(FourCC("ctts"));
        w.U32(negative ? 0x01000000 : 0);
        entries = 0;
        for (size_t k = 0; k < offsets.size(); ++k)
            entries += pieces(runEnd(offsets, k) - offsets[k].first);
        w.U32(UInt32(entries));
        for (size_t k = 0; k < offsets.size(); ++k)
            writeRuns(runEnd(offsets, k) - offsets[k].first, UInt32(offsets[k].offset));
        w.End(at);
    }

    if (!st.AllSync()) {
        at = w.Begin(FourCC("stss"));
        w.U32(0);
        w.U32(UInt32(st.SyncSamples().size()));
        for (SInt64 s : st.SyncSamples())
            w.U32(UInt32(s + 1));
        w.End(at);
    }

    at = w.Begin(FourCC("stsc"));
    w.U32(0);
    w.U32(UInt32(chunks.Runs().size()));
    for (const ChunkTable::Run& r : chunks.Runs())
        w.U32(UInt32(r.firstChunk + 1)), w.U32(UInt32(r.samplesPerChunk)), w.U32(UInt32(r.description));
    w.End(at);

    at = w.Begin(FourCC("stsz"));
    w.U32(0);
    const bool constant = n > 0 && st.ConstantSize();
    w.U32(constant ? st.Size(0) : 0);
    w.U32(UInt32(n));
    if (!constant)
        for (SInt64 s = 0; s < SInt64(n); ++s)
            w.U32(st.Size(s));
    w.End(at);

    const std::vector<SInt64>& offsets = chunks.Offsets();
    const bool wide = std::any_of(offsets.begin(), offsets.end(), [](SInt64 o) { return !Fits32(UInt64(o)); });
    at = w.Begin(wide ? FourCC("co64") : FourCC("stco"));
    w.U32(0);
    w.U32(UInt32(offsets.size()));
    for (SInt64 o : offsets)
        wide ? w.U64(UInt64(o)) : w.U32(UInt32(o));
    w.End(at);

    w.End(stbl);
}

void WriteMediaHeader(CAtomWriter& w, OSType type, bool iso)
{
    if (type == FourCC("vide")) {
        const size_t at = w.Begin(FourCC("vmhd"));
        w.U32(1);
        w.U16(0x40);
        w.U16(0x8000), w.U16(0x8000), w.U16(0x8000);
        w.End(at);
        return;
    }
    if (type == FourCC("soun")) {
        const size_t at = w.Begin(FourCC("smhd"));
        w.U32(0);
        w.U16(0), w.U16(0);
        w.End(at);
        return;
    }
    if (iso) {
        const size_t at = w.Begin(FourCC("nmhd"));
        w.U32(0);
        w.End(at);
        return;
    }
    const size_t gmhd = w.Begin(FourCC("gmhd"));
    size_t at = w.Begin(FourCC("gmin"));
    w.U32(0);
    w.U16(0x40);
    w.U16(0x8000), w.U16(0x8000), w.U16(0x8000);
    w.U16(0), w.U16(0);
    w.End(at);
    if (type == FourCC("text")) {
        at = w.Begin(FourCC("text"));
        MatrixRecord identity{};
        identity.matrix[0][0] = identity.matrix[1][1] = 0x10000;
        identity.matrix[2][2] = 0x40000000;
        w.Matrix(identity);
        w.End(at);
    } else if (type == FourCC("tmcd")) {
        const size_t tmcd = w.Begin(FourCC("tmcd"));
        at = w.Begin(FourCC("tcmi"));
        w.U32(0);
        w.U16(0), w.U16(0), w.U16(12), w.U16(0);
        w.U16(0xFFFF), w.U16(0xFFFF), w.U16(0xFFFF);
        w.U16(0), w.U16(0), w.U16(0);
        w.U8(0);
        w.End(at);
        w.End(tmcd);
    }
    w.End(gmhd);
}

void WriteTrack(Context& c, const TrackRecord& t, const ChunkTable* flat)
{
    CAtomWriter& w = c.w;
    const bool iso = c.options.iso;
    const size_t trak = w.Begin(FourCC("trak"));
    const UInt64 duration = UInt64(std::max<TimeValue64>(t.Duration(), 0));

    size_t at = w.Begin(FourCC("tkhd"));
    const bool v1 = !Fits32(duration);
    w.U32((v1 ? 0x01000000 : 0) | (t.enabled ? 0xF : 0xE));
    if (v1)
        w.U64(0), w.U64(0);
    else
        w.U32(0), w.U32(0);
    w.U32(UInt32(t.id));
    w.U32(0);
    v1 ? w.U64(duration) : w.U32(UInt32(duration));
    w.Zeros(8);
    w.U16(UInt16(t.layer));
    w.U16(UInt16(t.alternateGroup));
    w.U16(UInt16(t.volume));
    w.U16(0);
    w.Matrix(t.matrix);
    w.U32(UInt32(t.width));
    w.U32(UInt32(t.height));
    w.End(at);

    if (t.hasAperture && !iso) {
        const size_t tapt = w.Begin(FourCC("tapt"));
        static const OSType kinds[3] = {FourCC("clef"), FourCC("prof"), FourCC("enof")};
        for (int k = 0; k < 3; ++k) {
            at = w.Begin(kinds[k]);
            w.U32(0);
            w.U32(UInt32(t.aperture[k][0]));
            w.U32(UInt32(t.aperture[k][1]));
            w.End(at);
        }
        w.End(tapt);
    }

    const MediaRecord* md = t.media;
    bool plainEdit = t.edits.empty() && (!md || md->samples.Empty());
    if (t.edits.size() == 1 && md) {
        const EditRecord& e = t.edits[0];
        plainEdit = e.mediaTime == 0 && e.mediaRate == 0x10000 &&
                    e.trackDuration == MediaToMovieTime(md->DecodeEnd(), md->timeScale, c.movie.timeScale, 0x10000);
    }
    if (!plainEdit) {
        bool wide = false;
        for (const EditRecord& e : t.edits)
            wide = wide || !Fits32(UInt64(e.trackDuration)) || e.mediaTime > 0x7FFFFFFF;
        const size_t edts = w.Begin(FourCC("edts"));
        at = w.Begin(FourCC("elst"));
        w.U32(wide ? 0x01000000 : 0);
        w.U32(UInt32(t.edits.size()));
        for (const EditRecord& e : t.edits) {
            if (wide)
                w.U64(UInt64(e.trackDuration)), w.U64(UInt64(e.mediaTime));
            else
                w.U32(UInt32(e.trackDuration)), w.U32(UInt32(SInt32(e.mediaTime)));
            w.U32(UInt32(e.mediaRate));
        }
        w.End(at);
        w.End(edts);
    }

    bool anyRef = false;
    for (const auto& [type, ids] : t.references)
        anyRef = anyRef || std::any_of(ids.begin(), ids.end(), [](SInt32 id) { return id != 0; });
    if (anyRef) {
        const size_t tref = w.Begin(FourCC("tref"));
        for (const auto& [type, ids] : t.references) {
            if (std::none_of(ids.begin(), ids.end(), [](SInt32 id) { return id != 0; }))
                continue;
            at = w.Begin(type);
            for (SInt32 id : ids)
                if (id)
                    w.U32(UInt32(id));
            w.End(at);
        }
        w.End(tref);
    }

    if (md) {
        const size_t mdia = w.Begin(FourCC("mdia"));
        const UInt64 mediaDuration = UInt64(md->DecodeEnd());
        at = w.Begin(FourCC("mdhd"));
        const bool mv1 = !Fits32(mediaDuration);
        w.U32(mv1 ? 0x01000000 : 0);
        if (mv1)
            w.U64(0), w.U64(0);
        else
            w.U32(0), w.U32(0);
        w.U32(UInt32(md->timeScale));
        mv1 ? w.U64(mediaDuration) : w.U32(UInt32(mediaDuration));
        w.U16(iso ? QTISOLanguageFieldFromMac(md->language) : UInt16(md->language));
        w.U16(UInt16(md->quality));
        w.End(at);

        at = w.Begin(FourCC("hdlr"));
        w.U32(0);
        w.U32(iso ? 0u : UInt32(MediaHandlerType));
        w.U32(md->handlerType);
        w.U32(iso ? 0 : FourCC("appl"));
        w.U32(0), w.U32(0);
        const std::string name = HandlerName(md->handlerType, iso);
        if (iso) {
            w.Bytes(reinterpret_cast<const UInt8*>(name.c_str()), name.size() + 1);
        } else {
            w.Pascal(name);
        }
        w.End(at);

        const size_t minf = w.Begin(FourCC("minf"));
        WriteMediaHeader(w, md->handlerType, iso);
        if (!iso) {
            at = w.Begin(FourCC("hdlr"));
            w.U32(0);
            w.U32(DataHandlerType);
            bool self = false;
            w.U32(c.options.flatChunks ? (c.options.target ? c.options.target->type : FourCC("alis"))
                  : md->dataRefs.empty() ? FourCC("alis")
                                         : WrittenRef(c, md->dataRefs[0], &self)->type);
            w.U32(FourCC("appl"));
            w.U32(0), w.U32(0);
            w.Pascal("Data Handler");
            w.End(at);
        }
        const size_t dinf = w.Begin(FourCC("dinf"));
        WriteDataRefs(c, *md);
        w.End(dinf);
        WriteSampleTable(c, *md, flat ? *flat : md->chunks);
        w.End(minf);
        w.End(mdia);
    }
    w.End(trak);
}

}   // namespace

OSErr QTWriteMovieAtom(const MovieRecord& m, const QTWriteOptions& options, std::vector<UInt8>* out)
{
    try {
        out->clear();
        CAtomWriter w(*out);
        Context c{m, options, w};
        const size_t moov = w.Begin(FourCC("moov"));
        const UInt64 duration = UInt64(std::max<TimeValue64>(m.Duration(), 0));
        const bool v1 = !Fits32(duration);
        const size_t mvhd = w.Begin(FourCC("mvhd"));
        w.U32(v1 ? 0x01000000 : 0);
        if (v1)
            w.U64(0), w.U64(0);
        else
            w.U32(0), w.U32(0);
        w.U32(UInt32(m.timeScale));
        v1 ? w.U64(duration) : w.U32(UInt32(duration));
        w.U32(UInt32(m.preferredRate));
        w.U16(UInt16(m.volume));
        w.Zeros(10);
        w.Matrix(m.matrix);
        w.U32(0), w.U32(0), w.U32(0);   // preview time and duration, poster time
        w.U32(UInt32(m.selectionStart));
        w.U32(UInt32(m.selectionDuration));
        w.U32(0);                        // current time
        SInt32 next = m.nextTrackID;
        for (const TrackRecord* t : m.tracks)
            next = std::max(next, t->id + 1);
        w.U32(UInt32(next));
        w.End(mvhd);
        for (size_t i = 0; i < m.tracks.size(); ++i)
            WriteTrack(c, *m.tracks[i], options.flatChunks ? &(*options.flatChunks)[i] : nullptr);
        if (!m.userData->items.empty()) {
            const size_t udta = w.Begin(FourCC("udta"));
            for (const auto& [type, bytes] : m.userData->items) {
                const size_t at = w.Begin(type);
                w.Bytes(bytes);
                w.End(at);
            }
            w.End(udta);
        }
        w.End(moov);
        if (out->size() > kQTMaxMovieAtomSize)
            return invalidMovie;
        return noErr;
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
}

OSErr QTCompressMovieAtom(const std::vector<UInt8>& moov, std::vector<UInt8>* out)
{
    try {
        uLongf bound = compressBound(uLong(moov.size()));
        std::vector<UInt8> packed(bound);
        if (compress2(packed.data(), &bound, moov.data(), uLong(moov.size()), Z_BEST_COMPRESSION) != Z_OK)
            return memFullErr;
        packed.resize(bound);
        out->clear();
        CAtomWriter w(*out);
        const size_t outer = w.Begin(FourCC("moov"));
        const size_t cmov = w.Begin(FourCC("cmov"));
        size_t at = w.Begin(FourCC("dcom"));
        w.U32(FourCC("zlib"));
        w.End(at);
        at = w.Begin(FourCC("cmvd"));
        w.U32(UInt32(moov.size()));
        w.Bytes(packed);
        w.End(at);
        w.End(cmov);
        w.End(outer);
        return noErr;
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
}
