// The movie-atom reader: a 'moov' (plain, compressed or a reference to another movie) into the movie model,
// and the top-level walk of a movie file through a data handler. Files come from outside: every count, size
// and offset is checked against the atom that holds it, and a movie is either whole or refused.

#include "private/DataHandlers.h"
#include "private/MovieFile.h"
#include "private/MovieTesting.h"

#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// BuildSamples refuses a sample count equal to or above this cap, so with the default the largest
// table accepted is 2^31 - 1 samples. It is atomic because QTSetMovieSampleCap may change it while
// another thread is reading a movie.
std::atomic<SInt64> sSampleCap{SInt64(1) << 31};

// The model keeps its tables in memory: tables the machine cannot hold are refused before they are
// built, rather than failing (or being killed) halfway. Half the physical memory by default.
UInt64 DefaultMemoryBudget()
{
    // sysconf gives -1 for a value it cannot determine; either one failing selects the fixed
    // budget of 4 GB instead of a nonsense product.
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? UInt64(pages) * UInt64(page) / 2 : UInt64(1) << 32;
}
std::atomic<UInt64> sMemoryBudget{DefaultMemoryBudget()};

// The one exception the parser throws on purpose. QTReadMovieAtom catches it and returns err, so
// every helper that can refuse has to run beneath that function.
struct Refused {
    OSErr err;
};
[[noreturn]] void Refuse(OSErr err = invalidMovie) { throw Refused{err}; }

// A bounded view of an atom's payload; reads past its end refuse the movie.
class CAtomSpan {
public:
    // The span borrows its bytes and never frees them; the buffer must outlive the span and every
    // Atom cut from it.
    CAtomSpan(const UInt8* p, size_t n) : mP(p), mN(n) {}
    size_t Remaining() const { return mN - mAt; }
    size_t Position() const { return mAt; }
    const UInt8* Here() const { return mP + mAt; }
    // The test compares n with what is left rather than adding n to the position, so a huge n from
    // the file cannot wrap round and pass.
    void Need(size_t n) const
    {
        if (n > Remaining())
            Refuse();
    }
    // In each of these readers the comma operator runs Need first, so a refused read neither
    // touches memory nor moves the position.
    UInt8 U8() { return Need(1), mP[mAt++]; }
    UInt16 U16() { return Need(2), mAt += 2, LoadBE16(mP + mAt - 2); }
    UInt32 U32() { return Need(4), mAt += 4, LoadBE32(mP + mAt - 4); }
    UInt64 U64() { return Need(8), mAt += 8, LoadBE64(mP + mAt - 8); }
    void Skip(size_t n) { Need(n), mAt += n; }
    // The parent moves past the whole child at once, and the child is bounded by its own n, so a
    // damaged child cannot read into its sibling.
    CAtomSpan Sub(size_t n)
    {
        Need(n);
        CAtomSpan s(mP + mAt, n);
        mAt += n;
        return s;
    }

private:
    const UInt8* mP;
    size_t mN;
    size_t mAt = 0;
};

// The pointers lead into the buffer being parsed, so atoms are valid only as long as that buffer
// is; anything the model keeps must be copied out.
struct Atom {
    OSType type;
    CAtomSpan body;   // after the header
    const UInt8* start;
    size_t size;      // header included
};

// The child atoms of a payload: 32-bit, 64-bit (size 1) and to-the-end (size 0) sizes; a size below its
// header or past the parent refuses.
std::vector<Atom> Children(CAtomSpan span)
{
    // Each turn consumes at least a header, so the walk ends on any input. An atom of size 24
    // followed by 8 more bytes gives a 16-byte body and leaves those 8 for the next turn.
    std::vector<Atom> out;
    while (span.Remaining() >= 8) {
        const UInt8* start = span.Here();
        const size_t left = span.Remaining();
        UInt64 size = span.U32();
        const OSType type = span.U32();
        size_t header = 8;
        if (size == 1) {
            size = span.U64();
            header = 16;
        } else if (size == 0) {
            size = left;
        }
        // The comparison is made in 64 bits before size is narrowed to size_t. A 64-bit size of 10
        // is refused here because its own header already takes 16 bytes, and the subtraction below
        // would wrap.
        if (size < header || size > left)
            Refuse();
        out.push_back({type, span.Sub(size_t(size) - header), start, size_t(size)});
    }
    // One to three stray bytes are ignored, and four to seven are accepted if the first four are
    // zero, which lets through the zero long that may close a user data list.
    if (span.Remaining() != 0 && span.Remaining() >= 4 && LoadBE32(span.Here()) != 0)
        Refuse();   // trailing bytes that claim to be an atom
    return out;
}

// The first match wins and duplicates are ignored. The result points into the vector, so callers
// that keep it hold that vector in a local instead of passing a temporary.
const Atom* Find(const std::vector<Atom>& atoms, OSType type)
{
    for (const Atom& a : atoms)
        if (a.type == type)
            return &a;
    return nullptr;
}

Fixed ReadMatrix(CAtomSpan& s, MatrixRecord& m)
{
    for (auto& row : m.matrix)
        for (Fixed& v : row)
            v = Fixed(s.U32());
    return 0;
}

// ---- Sample tables

struct Tables {
    std::vector<std::vector<UInt8>> descriptions;
    // In both tables first is the number of consecutive samples in the run; second is their
    // duration for stts and their display offset for ctts.
    std::vector<std::pair<UInt32, UInt32>> stts, ctts;
    // Tells a missing sync table from an empty one: without the table every sample is a sync
    // sample, with an empty one none is.
    bool haveStss = false;
    std::vector<UInt32> stss;
    struct Stsc {
        UInt32 firstChunk, samplesPerChunk, description;
    };
    // Each entry holds from its firstChunk up to the firstChunk of the next entry; chunk and
    // description numbers count from 1.
    std::vector<Stsc> stsc;
    // When this is not zero all samples share it and sizes stays empty.
    UInt32 constantSize = 0;
    UInt64 sampleCount = 0;
    std::vector<UInt32> sizes;
    std::vector<UInt64> offsets;
};

template <class T>
void Reserve(std::vector<T>& v, UInt64 count, size_t entryBytes, const CAtomSpan& s)
{
    // Dividing what remains avoids the overflow that count * entryBytes could have. The check
    // comes before the reserve, so the memory asked for stays in proportion to the atom's real
    // length.
    if (count > s.Remaining() / entryBytes)
        Refuse();   // the count claims more entries than the atom holds
    v.reserve(size_t(count));
}

// Keeps each description whole, its size field included, and hands it to
// QTDescriptionFromBigEndian, which needs the media type. That is why ReadTrack reads the handler
// type before the tables.
void ReadStsd(CAtomSpan s, OSType mediaType, Tables& t)
{
    s.Skip(4);
    const UInt32 count = s.U32();
    if (count > s.Remaining() / 16)
        Refuse();
    for (UInt32 i = 0; i < count; ++i) {
        const UInt32 size = s.U32();
        // The size counts its own four bytes, which are already consumed, hence size - 4 here and
        // in the copy. The 16-byte minimum also guarantees that ReadTrack can read the format at
        // offset 4 and the data reference index at offset 14.
        if (size < 16 || size - 4 > s.Remaining())
            Refuse();
        std::vector<UInt8> d(size);
        // The size was taken off the span by U32, so it is put back in file byte order before the
        // whole description is converted.
        StoreBE32(d.data(), size);
        std::memcpy(d.data() + 4, s.Here(), size - 4);
        s.Skip(size - 4);
        QTDescriptionFromBigEndian(d, mediaType);
        t.descriptions.push_back(std::move(d));
    }
}

// A full-box table: version and flags, an entry count, then the entries that readEntry takes in turn.
template <class T, class F> void ReadEntries(CAtomSpan s, std::vector<T>& v, size_t entryBytes, F readEntry)
{
    // The span came by value, so only this copy moves; readEntry takes it by reference and must
    // consume exactly entryBytes for the Reserve check to cover the loop.
    s.Skip(4);
    const UInt32 count = s.U32();
    Reserve(v, count, entryBytes, s);
    for (UInt32 i = 0; i < count; ++i)
        v.push_back(readEntry(s));
}

std::pair<UInt32, UInt32> ReadPair(CAtomSpan& s)
{
    const UInt32 a = s.U32();
    return {a, s.U32()};
}

// Only 'stsd' is required here. Other missing tables leave their vectors empty, and BuildSamples
// decides whether that fits the sample count.
void ReadTables(const std::vector<Atom>& stbl, OSType mediaType, Tables& t)
{
    const Atom* stsd = Find(stbl, FourCC("stsd"));
    if (!stsd)
        Refuse();
    ReadStsd(stsd->body, mediaType, t);
    const auto u32 = [](CAtomSpan& s) { return s.U32(); };
    if (const Atom* a = Find(stbl, FourCC("stts")))
        ReadEntries(a->body, t.stts, 8, ReadPair);
    if (const Atom* a = Find(stbl, FourCC("ctts")))
        ReadEntries(a->body, t.ctts, 8, ReadPair);
    if (const Atom* a = Find(stbl, FourCC("stss"))) {
        ReadEntries(a->body, t.stss, 4, u32);
        t.haveStss = true;
    }
    if (const Atom* a = Find(stbl, FourCC("stsc")))
        ReadEntries(a->body, t.stsc, 12, [](CAtomSpan& s) {
            const UInt32 first = s.U32(), per = s.U32(), desc = s.U32();
            return Tables::Stsc{first, per, desc};
        });
    if (const Atom* a = Find(stbl, FourCC("stsz"))) {
        CAtomSpan s = a->body;
        s.Skip(4);
        // With a constant size there is no list behind the count, so the atom's length does not
        // bound sampleCount; the cap and the time-to-sample total in BuildSamples do.
        t.constantSize = s.U32();
        t.sampleCount = s.U32();
        if (t.constantSize == 0) {
            Reserve(t.sizes, t.sampleCount, 4, s);
            for (UInt64 i = 0; i < t.sampleCount; ++i)
                t.sizes.push_back(s.U32());
        }
    } else if (const Atom* a = Find(stbl, FourCC("stz2"))) {
        CAtomSpan s = a->body;
        // Four bytes of version and flags and three reserved ones come before the field width.
        s.Skip(7);
        const UInt8 bits = s.U8();
        t.sampleCount = s.U32();
        if (bits != 4 && bits != 8 && bits != 16)
            Refuse();
        // Rounds up to whole bytes: five 4-bit sizes are 20 bits and need (20 + 7) / 8 = 3 bytes.
        // The loop below peeks at a byte through Here, which checks nothing itself, and relies on
        // this test.
        if ((t.sampleCount * bits + 7) / 8 > s.Remaining())
            Refuse();
        t.sizes.reserve(size_t(t.sampleCount));
        for (UInt64 i = 0; i < t.sampleCount; ++i) {
            if (bits == 16)
                t.sizes.push_back(s.U16());
            else if (bits == 8)
                t.sizes.push_back(s.U8());
            else {
                // Two sizes share a byte, high half first, so the span moves on only after the low
                // half or after the last sample. Bytes 0x53 0x70 with three samples give 5, 3 and
                // 7.
                const UInt8 b = *s.Here();
                t.sizes.push_back((i & 1) ? (b & 15) : (b >> 4));
                if (i & 1 || i + 1 == t.sampleCount)
                    s.Skip(1);
            }
        }
    }
    // Both forms end up as 64-bit offsets, so BuildSamples need not know which one the file had;
    // 'stco' wins if both are there.
    if (const Atom* a = Find(stbl, FourCC("stco")))
        ReadEntries(a->body, t.offsets, 4, [](CAtomSpan& s) { return UInt64(s.U32()); });
    else if (const Atom* a = Find(stbl, FourCC("co64")))
        ReadEntries(a->body, t.offsets, 8, [](CAtomSpan& s) { return s.U64(); });
}

// Fills the media's samples and chunks from its tables; any disagreement between them refuses.
void BuildSamples(MediaRecord& md, Tables& t)
{
    // The steps go in order of cost: the cap and the budget are tested on counts alone, then the
    // totals are matched, and only then are the sample and chunk tables filled.
    const UInt64 n = t.sampleCount;
    if (SInt64(n) >= sSampleCap.load())
        Refuse();
    // What the tables will keep: sizes only when they differ, runs as stored.
    const UInt64 kept = SampleTable::BytesFor(t.constantSize ? 0 : n, t.stts.size(), t.ctts.size(),
                                              t.haveStss ? t.stss.size() : 0) +
                        ChunkTable::BytesFor(t.offsets.size(), t.stsc.size());
    // A movie over the budget may be perfectly well formed, hence memFullErr and not invalidMovie.
    if (kept > sMemoryBudget.load())
        Refuse(memFullErr);
    md.descriptions = std::move(t.descriptions);
    // A media without samples keeps its descriptions and is accepted, unless it has chunk offsets
    // together with an 'stsc' entry that puts samples in a chunk.
    if (n == 0) {
        if (!t.offsets.empty() && !t.stsc.empty())
            for (const auto& e : t.stsc)
                if (e.samplesPerChunk)
                    Refuse();
        return;
    }
    // Time to sample.
    UInt64 covered = 0;
    for (const auto& e : t.stts)
        covered += e.first;
    // The run counts must add up to exactly n. The building loop below indexes stts without a
    // bounds check and depends on this; the matching test on ctts does the same for its own index.
    if (covered != n)
        Refuse();
    if (!t.ctts.empty()) {
        UInt64 c = 0;
        for (const auto& e : t.ctts)
            c += e.first;
        if (c != n)
            Refuse();
    }
    if (!t.constantSize && t.sizes.size() != n)
        Refuse();
    std::vector<UInt32> syncs = t.stss;
    // Sync numbers count from 1, so 0 is as wrong as a number past the end.
    for (UInt32 v : syncs)
        if (v < 1 || v > n)
            Refuse();
    // The build loop goes through the sync list once with a single cursor. An unsorted or repeated
    // number would stall that cursor, so order and uniqueness are restored first.
    std::sort(syncs.begin(), syncs.end());
    syncs.erase(std::unique(syncs.begin(), syncs.end()), syncs.end());
    // The table is built run by run: a stretch ends where a duration, offset, size or sync run does.
    SampleTable& st = md.samples;
    // d and o are the indexes of the next stts and ctts runs to load, so the runs in use are d - 1
    // and o - 1; y is the next sync number not yet reached.
    size_t d = 0, o = 0, y = 0;
    // Without ctts one imaginary run covers all n samples, so it never shortens a stretch and
    // never makes the loop below load from the empty table.
    UInt64 dLeft = 0, oLeft = t.ctts.empty() ? n : 0;
    for (UInt64 at = 0; at < n;) {
        // A loop, not an if, because a file may hold runs with a count of zero. The totals checked
        // above guarantee that a non-empty run is still to come.
        while (dLeft == 0)
            dLeft = t.stts[d++].first;
        while (oLeft == 0)
            oLeft = t.ctts[o++].first;
        // Durations are stored as a signed TimeValue; anything larger would turn negative.
        if (t.stts[d - 1].second > 0x7FFFFFFF)
            Refuse();
        UInt64 span = std::min(dLeft, oLeft);
        bool sync = !t.haveStss;
        if (t.haveStss) {
            // Samples are counted from 0 here and from 1 in the list. With syncs 1 and 5 in a
            // single run of 8 samples, the stretches are sample 1 (sync), 2 to 4, 5 (sync) and 6
            // to 8; the second has length 5 - 1 - 1 = 3.
            sync = y < syncs.size() && syncs[y] == at + 1;
            if (sync)
                span = 1, ++y;
            else if (y < syncs.size())
                span = std::min<UInt64>(span, syncs[y] - 1 - at);
        }
        // Sizes listed one by one are not grouped here, so each sample is appended on its own.
        if (!t.constantSize)
            span = 1;
        // The display offset is taken as signed, so a stored 0xFFFFFFFF means -1.
        st.Append(SInt64(span), t.constantSize ? t.constantSize : t.sizes[size_t(at)], TimeValue(t.stts[d - 1].second),
                  t.ctts.empty() ? 0 : SInt32(t.ctts[o - 1].second), sync);
        at += span, dLeft -= span, oLeft -= span;
    }
    // Chunks: every chunk of the offset table is placed by 'stsc', and the samples add up exactly.
    if (t.stsc.empty() || t.stsc[0].firstChunk != 1 || t.offsets.empty())
        Refuse();
    const UInt64 chunkCount = t.offsets.size();
    UInt64 sample = 0;
    md.chunks.Reserve(size_t(chunkCount));
    for (size_t e = 0; e < t.stsc.size(); ++e) {
        const UInt64 first = t.stsc[e].firstChunk;
        // last is exclusive. With four chunks and entries (first 1, 3 samples) and (first 3, 2
        // samples), chunks 1 and 2 hold 3 each and chunks 3 and 4 hold 2 each, 10 samples in all.
        const UInt64 last = e + 1 < t.stsc.size() ? UInt64(t.stsc[e + 1].firstChunk) : chunkCount + 1;
        // Requires firstChunk to rise strictly from entry to entry and stay within the offset
        // table, which keeps the index c - 1 valid below.
        if (last <= first || last > chunkCount + 1)
            Refuse();
        const UInt32 desc = t.stsc[e].description;
        if (desc < 1 || desc > md.descriptions.size())
            Refuse();
        const UInt64 per = t.stsc[e].samplesPerChunk;
        for (UInt64 c = first; c < last; ++c) {
            // sample never passes n, so the subtraction cannot wrap, and the running total is
            // stopped before it goes too far instead of only at the end.
            if (per > n - sample)
                Refuse();
            // An empty chunk adds nothing to the model, and its offset is not even examined.
            if (per == 0)
                continue;
            // A 64-bit offset with the top bit set would become a negative file position.
            if (SInt64(t.offsets[size_t(c - 1)]) < 0)
                Refuse();
            md.chunks.Append(SInt32(desc), SInt64(t.offsets[size_t(c - 1)]), SInt64(per));
            sample += per;
        }
    }
    // Too many samples were caught chunk by chunk; this catches chunks that hold fewer than the
    // tables describe.
    if (sample != n)
        Refuse();
}

// ---- 'esds': the object type of the decoder configuration, or -1.
int EsdsObjectType(const std::vector<UInt8>& d)
{
    // The fixed part of an ImageDescription takes 86 bytes; extension atoms begin right after it.
    size_t at = 86;
    while (at + 8 <= d.size()) {
        const UInt32 size = LoadBE32(&d[at]);
        if (size < 8 || size > d.size() - at)
            return -1;
        if (LoadBE32(&d[at + 4]) == FourCC("esds")) {
            if (size < 14)
                return -1;
            // Skips the atom's size and type and its version and flags, 12 bytes in all; the
            // minimum of 14 tested above keeps p inside the atom.
            const UInt8* p = &d[at + 12];
            const UInt8* end = &d[at] + size;
            // Consumes a tag and its length field but drops the length, since every later step is
            // bounded by the atom's end. The length takes one to four bytes, and a set high bit
            // means another follows: 0x22 and 0x80 0x80 0x80 0x22 are both accepted.
            auto descriptor = [&](UInt8 tag) -> bool {
                if (p >= end || *p++ != tag)
                    return false;
                for (int k = 0; k < 4 && p < end; ++k)
                    if (!(*p++ & 0x80))
                        break;
                return p <= end;
            };
            if (!descriptor(0x03) || end - p < 3)
                return -1;
            const UInt8 flags = p[2];
            // After the 16-bit stream ID and the flags byte come optional fields in a fixed order:
            // two bytes for flag 0x80, a length-prefixed string for 0x40, two bytes for 0x20. Each
            // must be stepped over or the next tag is looked for in the wrong place.
            size_t skip = 3 + ((flags & 0x80) ? 2 : 0);
            if (skip > size_t(end - p))
                return -1;
            p += skip;
            if (flags & 0x40) {
                if (p >= end || size_t(*p) + 1 > size_t(end - p))
                    return -1;
                p += 1 + *p;
            }
            skip = (flags & 0x20) ? 2 : 0;
            if (skip > size_t(end - p))
                return -1;
            p += skip;
            if (!descriptor(0x04) || p >= end)
                return -1;
            // The object type is the first byte of the decoder configuration.
            return *p;
        }
        at += size;
    }
    return -1;
}

// ---- Tracks and the movie

void ReadTrack(const Atom& trak, MovieRecord& m, TrackRecord& t)
{
    const std::vector<Atom> children = Children(trak.body);
    const Atom* tkhd = Find(children, FourCC("tkhd"));
    if (!tkhd)
        Refuse();
    CAtomSpan h = tkhd->body;
    const UInt8 version = h.U8();
    const UInt32 flags = (UInt32(h.U8()) << 16) | h.U16();
    // Version 1 headers hold 64-bit creation and modification times, 16 bytes in place of 8; the
    // duration further on widens from 4 to 8 in the same way.
    h.Skip(version == 1 ? 16 : 8);
    t.id = SInt32(h.U32());
    h.Skip(4);
    h.Skip(version == 1 ? 8 : 4);   // duration: the edits give it
    h.Skip(8);
    t.layer = SInt16(h.U16());
    t.alternateGroup = SInt16(h.U16());
    t.volume = SInt16(h.U16());
    h.Skip(2);
    ReadMatrix(h, t.matrix);
    t.width = Fixed(h.U32());
    t.height = Fixed(h.U32());
    t.enabled = (flags & 1) ? 1 : 0;
    if (t.id <= 0)
        Refuse();

    if (const Atom* tapt = Find(children, FourCC("tapt"))) {
        // The position in this array is the first index of aperture, so the order must agree with
        // whatever reads that field.
        static const OSType kinds[3] = {FourCC("clef"), FourCC("prof"), FourCC("enof")};
        const std::vector<Atom> dims = Children(tapt->body);
        for (int k = 0; k < 3; ++k)
            if (const Atom* a = Find(dims, kinds[k])) {
                CAtomSpan s = a->body;
                s.Skip(4);
                t.aperture[k][0] = Fixed(s.U32());
                t.aperture[k][1] = Fixed(s.U32());
                t.hasAperture = true;
            }
    }
    if (const Atom* tref = Find(children, FourCC("tref")))
        for (const Atom& r : Children(tref->body)) {
            CAtomSpan s = r.body;
            // Taken by reference, so two reference atoms of the same type add to one list instead
            // of the second replacing the first.
            std::vector<SInt32>& ids = t.references[r.type];
            while (s.Remaining() >= 4)
                ids.push_back(SInt32(s.U32()));
        }

    const Atom* mdia = Find(children, FourCC("mdia"));
    if (!mdia)
        return;   // a track without media stays empty
    const std::vector<Atom> media = Children(mdia->body);
    const Atom* mdhd = Find(media, FourCC("mdhd"));
    const Atom* hdlr = Find(media, FourCC("hdlr"));
    if (!mdhd || !hdlr)
        Refuse();
    MediaRecord* md = new MediaRecord;
    md->track = &t;
    // The media is attached before anything further is read, because many steps below can throw
    // and the bare pointer would otherwise be lost.
    t.media = md;
    CAtomSpan mh = mdhd->body;
    const UInt8 mv = mh.U8();
    mh.Skip(3 + (mv == 1 ? 16 : 8));
    md->timeScale = TimeScale(mh.U32());
    mh.Skip(mv == 1 ? 8 : 4);
    md->language = QTMacLanguageFromMediaField(mh.U16());
    md->quality = SInt16(mh.U16());
    if (md->timeScale <= 0)
        Refuse();
    CAtomSpan hh = hdlr->body;
    // Steps over the version and flags and the component type; the handler type is the subtype
    // that follows.
    hh.Skip(8);
    md->handlerType = hh.U32();

    const Atom* minf = Find(media, FourCC("minf"));
    if (!minf)
        Refuse();
    const std::vector<Atom> info = Children(minf->body);
    const Atom* dinf = Find(info, FourCC("dinf"));
    const std::vector<Atom> dinfChildren = dinf ? Children(dinf->body) : std::vector<Atom>();
    if (dinf)
        if (const Atom* dref = Find(dinfChildren, FourCC("dref"))) {
            CAtomSpan s = dref->body;
            s.Skip(4);
            const UInt32 count = s.U32();
            // Descriptions refer to a data reference by a signed 16-bit index, so entries beyond
            // 0x7FFF could not be addressed.
            if (count > s.Remaining() / 12 || count > 0x7FFF)
                Refuse();
            for (UInt32 i = 0; i < count; ++i) {
                const UInt32 size = s.U32();
                // An entry's size counts its size, type and flags fields, 12 bytes, and four of
                // them are already consumed.
                if (size < 12 || size - 4 > s.Remaining())
                    Refuse();
                const OSType type = s.U32();
                const UInt32 entryFlags = s.U32();
                std::vector<UInt8> bytes(s.Here(), s.Here() + (size - 12));
                s.Skip(size - 12);
                // A 'url ' entry's text ends in a NUL that the data ref itself does not carry.
                if (type == FourCC("url ") && !bytes.empty() && bytes.back() == 0)
                    bytes.pop_back();
                // An entry counts as self-contained only if its flag is set and it carries no
                // data; one that carries data keeps attributes 0 even with the flag set.
                SInt32 attributes = (entryFlags & 1) && bytes.empty() ? dataRefSelfContained : 0;
                if ((entryFlags & 1) && !bytes.empty())
                    attributes = 0;
                md->dataRefs.push_back({type, std::move(bytes), attributes});
            }
        }
    const Atom* stbl = Find(info, FourCC("stbl"));
    if (!stbl)
        Refuse();
    Tables tables;
    ReadTables(Children(stbl->body), md->handlerType, tables);
    BuildSamples(*md, tables);
    for (const auto& d : md->descriptions) {
        SInt16 index;
        // The description was converted from big-endian when it was read, so the index is copied
        // out as it stands; memcpy is used because the byte vector promises no alignment for it.
        std::memcpy(&index, &d[14], 2);
        // The index counts from 1. A bad one is tolerated while the media has no samples, since no
        // data would be fetched through it; with samples the movie is refused.
        if (index < 1 || size_t(index) > md->dataRefs.size()) {
            if (!md->samples.Empty())
                Refuse();
        }
        OSType format;
        std::memcpy(&format, &d[4], 4);
        if (format == FourCC("mp4v")) {
            // MPEG-1/2 video carried as MPEG-4 video is refused, as the repair path expects.
            const int objectType = EsdsObjectType(d);
            if ((objectType >= 0x60 && objectType <= 0x65) || objectType == 0x6A)
                Refuse();
        }
    }

    // Edits; without an edit list the whole media plays once from 0.
    const Atom* edts = Find(children, FourCC("edts"));
    const std::vector<Atom> edtsChildren = edts ? Children(edts->body) : std::vector<Atom>();
    const Atom* elst = Find(edtsChildren, FourCC("elst"));
    if (elst) {
        CAtomSpan s = elst->body;
        const UInt8 ev = s.U8();
        s.Skip(3);
        const UInt32 count = s.U32();
        // An entry takes 20 bytes with 64-bit times (version 1) and 12 with 32-bit ones.
        Reserve(t.edits, count, ev == 1 ? 20 : 12, s);
        for (UInt32 i = 0; i < count; ++i) {
            EditRecord e;
            if (ev == 1) {
                e.trackDuration = TimeValue64(s.U64());
                e.mediaTime = TimeValue64(s.U64());
            } else {
                e.trackDuration = s.U32();
                // The cast through SInt32 matters: 0xFFFFFFFF must become -1, the mark of an empty
                // edit, and not 4294967295. The duration above it stays unsigned.
                e.mediaTime = SInt32(s.U32());
            }
            e.mediaRate = Fixed(s.U32());
            // -1 is the only negative media time with a meaning, so anything lower is refused, as
            // is a 64-bit duration with its top bit set.
            if (e.trackDuration < 0 || e.mediaTime < -1)
                Refuse();
            t.edits.push_back(e);
        }
    } else if (!md->samples.Empty()) {
        t.edits.push_back({MediaToMovieTime(md->DecodeEnd(), md->timeScale, m.timeScale, 0x10000), 0, 0x10000});
    }
}

void ReadUserData(const Atom& udta, UserDataRecord& u)
{
    // Copies each item's payload without its header; repeated types stay separate items in file
    // order.
    for (const Atom& item : Children(udta.body))
        u.items.push_back({item.type, std::vector<UInt8>(item.body.Here(), item.body.Here() + item.body.Remaining())});
}

MovieRecord* ReadMoov(const std::vector<Atom>& children, const MediaDataRef& source)
{
    const Atom* mvhd = Find(children, FourCC("mvhd"));
    if (!mvhd)
        Refuse();
    // Held by unique_ptr until the end, so a refusal in any track destroys the half-built record;
    // ownership passes to the caller only at release.
    std::unique_ptr<MovieRecord> m(new MovieRecord);
    CAtomSpan s = mvhd->body;
    const UInt8 version = s.U8();
    s.Skip(3 + (version == 1 ? 16 : 8));
    m->timeScale = TimeScale(s.U32());
    s.Skip(version == 1 ? 8 : 4);
    m->preferredRate = Fixed(s.U32());
    m->volume = SInt16(s.U16());
    s.Skip(10);
    ReadMatrix(s, m->matrix);
    // These 12 bytes are the preview time, the preview duration and the poster time, which the
    // model does not take.
    s.Skip(12);
    m->selectionStart = TimeValue(s.U32());
    m->selectionDuration = TimeValue(s.U32());
    s.Skip(4);
    const UInt32 nextID = s.U32();
    if (m->timeScale <= 0)
        Refuse();
    m->source = source;
    SInt32 maxID = 0;
    for (const Atom& a : children) {
        if (a.type == FourCC("trak")) {
            TrackRecord* t = new TrackRecord;
            t->movie = m.get();
            // The track joins the list before it is read, so a refusal in ReadTrack leaves it
            // owned by the movie. The duplicate search below must therefore skip the track itself.
            m->tracks.push_back(t);
            ReadTrack(a, *m, *t);
            for (const TrackRecord* other : m->tracks)
                if (other != t && other->id == t->id)
                    Refuse();
            maxID = std::max(maxID, t->id);
        } else if (a.type == FourCC("udta")) {
            ReadUserData(a, *m->userData);
        }
    }
    // The stored next ID is not relied on: with 2 in the header and a highest track ID of 5 the
    // result is 6. Adding in 64 bits and then capping keeps the sum from overflowing.
    const SInt64 next = std::max<SInt64>(SInt64(nextID), SInt64(maxID) + 1);
    m->nextTrackID = SInt32(std::min<SInt64>(next, 0x7FFFFFFF));
    return m.release();
}

// 'cmov' {'dcom', 'cmvd'}: the inflated 'moov', through the data codec of the compression type.
std::vector<UInt8> Inflate(const std::vector<Atom>& cmov)
{
    const Atom* dcom = Find(cmov, FourCC("dcom"));
    const Atom* cmvd = Find(cmov, FourCC("cmvd"));
    if (!dcom || !cmvd)
        Refuse();
    CAtomSpan ds = dcom->body;
    const OSType kind = ds.U32();
    CAtomSpan cs = cmvd->body;
    const UInt32 size = cs.U32();
    // The inflated size is only a claim by the file, so it is bounded before a buffer of that size
    // is allocated.
    if (size < 8 || size > kQTMaxMovieAtomSize)
        Refuse();
    ComponentInstance codec = nullptr;
    if (OpenADefaultComponent(DataDecompressorComponentType, kind, &codec) != noErr || !codec)
        Refuse();
    std::vector<UInt8> out(size);
    const ComponentResult r = DataCodecDecompress(codec, const_cast<UInt8*>(cs.Here()), UInt32(cs.Remaining()),
                                                  out.data(), size);
    // Closed before the result is looked at, so a failed decompression does not leave the
    // component open.
    CloseComponent(codec);
    if (r != noErr)
        Refuse();
    return out;
}

// 'rmra': the first 'rdrf' whose target is a local file URL, opened as a movie file.
MovieRecord* FollowReference(const std::vector<Atom>& rmra, int depth)
{
    // depth counts references and compressed layers together, so a movie that refers to itself
    // ends here and does not recurse without limit.
    if (depth >= kQTMaxReferenceDepth)
        Refuse(noMovieFound);
    for (const Atom& rmda : rmra) {
        if (rmda.type != FourCC("rmda"))
            continue;
        const std::vector<Atom> entry = Children(rmda.body);
        const Atom* rdrf = Find(entry, FourCC("rdrf"));
        if (!rdrf)
            continue;
        CAtomSpan s = rdrf->body;
        s.Skip(4);
        const OSType type = s.U32();
        const UInt32 size = s.U32();
        s.Need(size);
        std::string text(reinterpret_cast<const char*>(s.Here()), size);
        // The text's closing NULs are dropped so that they do not become part of the path.
        while (!text.empty() && text.back() == 0)
            text.pop_back();
        if (type != FourCC("url ") || text.rfind("file://", 0) != 0)
            continue;   // network and other targets are not followed
        // A FIFO or device named by the file would block or never end the read: only regular files are opened.
        std::string path;
        struct stat st;
        // A path that stat cannot reach is not refused here; opening it below gives the error
        // instead.
        if (QTFileURLPath(std::vector<UInt8>(text.begin(), text.end()), &path) && ::stat(path.c_str(), &st) == 0 &&
            !S_ISREG(st.st_mode))
            Refuse(invalidDataRef);
        MovieRecord* m = nullptr;
        // The first local file URL settles the matter: if it fails, its error is passed on and
        // later entries are not tried. The movie returned has the target file as its source, not
        // the file that held the reference.
        const OSErr err = QTReadMovieFile({type, std::vector<UInt8>(text.begin(), text.end()), 0}, depth + 1, &m);
        if (err)
            Refuse(err);
        return m;
    }
    Refuse(noMovieFound);
}

MovieRecord* ParseMoov(const UInt8* p, size_t n, const MediaDataRef& source, int depth)
{
    if (n > kQTMaxMovieAtomSize)
        Refuse();
    const std::vector<Atom> top = Children(CAtomSpan(p, n));
    // The buffer must be one 'moov' and nothing else, which is why QTReadMovieFile rewrites
    // unusual headers before it passes the bytes on.
    if (top.size() != 1 || top[0].type != FourCC("moov"))
        Refuse();
    const std::vector<Atom> children = Children(top[0].body);
    if (const Atom* cmov = Find(children, FourCC("cmov"))) {
        if (depth >= kQTMaxReferenceDepth)
            Refuse();
        // The inflated bytes need a name here: all atoms of the nested parse point into them until
        // it returns. The source stays that of the outer file, since chunk offsets refer to it.
        const std::vector<UInt8> inflated = Inflate(Children(cmov->body));
        return ParseMoov(inflated.data(), inflated.size(), source, depth + 1);
    }
    if (const Atom* rmra = Find(children, FourCC("rmra")))
        return FollowReference(Children(rmra->body), depth);
    return ReadMoov(children, source);
}

// ---- The file walk through a data handler

bool IsMovieFileAtom(OSType type)
{
    // Consulted only for the atom at offset 0, to tell a movie file from other content.
    switch (type) {
    case FourCC("ftyp"): case FourCC("moov"): case FourCC("mdat"): case FourCC("wide"): case FourCC("free"):
    case FourCC("skip"): case FourCC("pnot"): case FourCC("PICT"): case FourCC("uuid"): case FourCC("meta"):
    case FourCC("moof"):
        return true;
    default:
        return false;
    }
}

// The first 'moov' resource of the resource fork of the file an alias names.
bool ResourceForkMovie(const std::vector<UInt8>& alias, std::vector<UInt8>* out)
{
    Handle a = nullptr;
    if (PtrToHand(alias.data(), &a, Size(alias.size())) != noErr)
        return false;
    FSRef target;
    Boolean changed = false;
    const OSErr err = FSResolveAlias(nullptr, reinterpret_cast<AliasHandle>(a), &target, &changed);
    DisposeHandle(a);
    if (err)
        return false;
    // Opening a resource file makes it the current one, so the previous one is remembered and
    // restored to leave the caller's resource chain as it was.
    const ResFileRefNum previous = CurResFile();
    const ResFileRefNum file = FSOpenResFile(&target, fsRdPerm);
    if (file < 0 || ResError() != noErr)
        return false;
    Handle moov = Get1IndResource(FourCC("moov"), 1);
    bool found = false;
    if (moov && GetHandleSize(moov) >= 8) {
        const UInt8* p = reinterpret_cast<const UInt8*>(*moov);
        // The bytes are copied out because closing the file releases the resource's handle.
        out->assign(p, p + GetHandleSize(moov));
        found = true;
    }
    CloseResFile(file);
    UseResFile(previous);
    return found;
}

}   // namespace

void QTSetMovieSampleCap(SInt64 samples) { sSampleCap.store(samples); }
// Returns the budget it replaces so that a caller can put it back; 0 restores the default for this
// machine.
UInt64 QTSetMovieMemoryBudget(UInt64 bytes) { return sMemoryBudget.exchange(bytes ? bytes : DefaultMemoryBudget()); }

OSErr QTReadMovieAtom(const UInt8* p, size_t n, const MediaDataRef& source, int depth, MovieRecord** out)
{
    *out = nullptr;
    // The boundary between exceptions and error codes: refusals and failed allocations both end
    // here as an OSErr, with *out still null.
    try {
        *out = ParseMoov(p, n, source, depth);
        return noErr;
    } catch (const Refused& r) {
        return r.err;
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
}

OSErr QTReadMovieFile(const MediaDataRef& ref, int depth, MovieRecord** out)
{
    *out = nullptr;
    MediaDataReader reader;
    if (const OSErr err = OpenDataHandlerFor(ref.type, ref.bytes, &reader.handler))
        return err;
    if (const ComponentResult r = DataHOpenForRead(reader.handler))
        return OSErr(r);
    wide size64{};
    // The 64-bit size is tried first and the 32-bit call serves handlers without it. size64.lo is
    // unsigned, so combining the halves does not spread its top bit into the high half.
    if (DataHGetFileSize64(reader.handler, &size64) == noErr) {
        reader.fileSize = (SInt64(size64.hi) << 32) | size64.lo;
    } else {
        SInt32 size32 = 0;
        if (DataHGetFileSize(reader.handler, &size32) != noErr)
            return noMovieFound;
        reader.fileSize = size32;
    }
    const SInt64 length = reader.fileSize;
    SInt64 at = 0;
    SInt64 moovAt = -1, moovSize = 0;
    // Only headers are read, so media data costs nothing to pass. The walk goes on after 'moov' is
    // found because a later 'moof' must still refuse the file. Fewer than 8 bytes at the end are
    // ignored.
    while (length - at >= 8) {
        UInt8 header[16];
        if (const OSErr err = reader.Read(at, header, 8))
            return err;
        UInt64 size = LoadBE32(header);
        const OSType type = LoadBE32(header + 4);
        SInt64 headerSize = 8;
        // Leaves moovAt at -1, so the resource fork still gets its chance below.
        if (at == 0 && !IsMovieFileAtom(type))
            break;   // not a movie file by content

        if (size == 1) {
            if (length - at < 16) {
                if (moovAt >= 0)
                    break;
                return invalidMovie;
            }
            if (const OSErr err = reader.Read(at + 8, header + 8, 8))
                return err;
            size = LoadBE64(header + 8);
            headerSize = 16;
        } else if (size == 0) {
            size = UInt64(length - at);
        }
        // A file cut short behind its movie (a recording still being written) keeps the movie it has.
        if (size < UInt64(headerSize) || size > UInt64(length - at)) {
            if (moovAt >= 0)
                break;
            return invalidMovie;
        }
        if (type == FourCC("moof"))
            return invalidMovie;   // fragmented movies are not read
        // The first 'moov' is the one used; later ones are passed over.
        if (type == FourCC("moov") && moovAt < 0) {
            moovAt = at;
            moovSize = SInt64(size);
        }
        at += SInt64(size);
    }
    std::vector<UInt8> moov;
    if (moovAt >= 0) {
        // Tested before the buffer is allocated, so a damaged size cannot ask for a huge block.
        if (UInt64(moovSize) > kQTMaxMovieAtomSize)
            return invalidMovie;
        try {
            moov.resize(size_t(moovSize));
        } catch (const std::bad_alloc&) {
            return memFullErr;
        }
        if (const OSErr err = reader.Read(moovAt, moov.data(), moov.size()))
            return err;
        // A 64-bit or to-the-end header becomes a plain one for the parser.
        if (LoadBE32(moov.data()) != moovSize) {
            if (moovSize > 0xFFFFFFFF)
                return invalidMovie;
            const size_t header = LoadBE32(moov.data()) == 1 ? 16 : 8;
            moov.erase(moov.begin() + 8, moov.begin() + SInt64(header));
            StoreBE32(moov.data(), UInt32(moov.size()));
        }
    } else if (ref.type == FourCC("alis") && ResourceForkMovie(ref.bytes, &moov)) {
        if (moov.size() > kQTMaxMovieAtomSize)
            return invalidMovie;
    } else {
        return noMovieFound;
    }
    return QTReadMovieAtom(moov.data(), moov.size(), ref, depth, out);
}
