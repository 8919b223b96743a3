// Movie atoms written and read back: handle round trips, the fixed byte offsets other code reads, movie
// storage, classic and compressed files, description byte order, languages and the refusals.

#include "../private/MovieFile.h"
#include "../private/MovieTesting.h"

#include <ByteOrder.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<UInt8>;

Handle ToHandle(const Bytes& v)
{
    Handle h = nullptr;
    PtrToHand(v.data(), &h, Size(v.size()));
    return h;
}

Bytes FromHandle(Handle h)
{
    const UInt8* p = reinterpret_cast<const UInt8*>(*h);
    return Bytes(p, p + GetHandleSize(h));
}

UInt32 At32(const Bytes& v, size_t at) { return LoadBE32(&v[at]); }

// The offset of the first atom along a path of types ("moov/trak/mdia"), or npos.
size_t FindAtom(const Bytes& b, const std::vector<OSType>& path, size_t from = 0, size_t to = std::string::npos)
{
    if (to == std::string::npos)
        to = b.size();
    size_t at = from;
    for (size_t depth = 0; depth < path.size(); ++depth) {
        bool found = false;
        while (at + 8 <= to) {
            const UInt32 size = At32(b, at);
            if (size < 8 || size > to - at)
                return std::string::npos;
            if (At32(b, at + 4) == path[depth]) {
                found = true;
                if (depth + 1 < path.size()) {
                    to = at + size;
                    at += 8;
                }
                break;
            }
            at += size;
        }
        if (!found)
            return std::string::npos;
    }
    return at;
}

// 'PATN' references served by a handler of the test: 16 bytes {'PATN', 32-bit pattern, 64-bit size}.
Bytes PatternRef(UInt32 pattern, UInt64 size)
{
    Bytes r;
    AppendBE32(r, FourCC("PATN"));
    AppendBE32(r, pattern);
    AppendBE32(r, UInt32(size >> 32));
    AppendBE32(r, UInt32(size));
    return r;
}

struct PatternState {
    UInt32 pattern = 0;
    SInt64 size = 0;
};

ComponentResult PatternEntry(ComponentParameters* cp, Handle storage)
{
    auto* s = reinterpret_cast<PatternState*>(storage);
    switch (cp->what) {
    case kComponentOpenSelect:
        SetComponentInstanceStorage(reinterpret_cast<ComponentInstance>(ComponentParameter(cp, 0)),
                                    reinterpret_cast<Handle>(new PatternState));
        return noErr;
    case kComponentCloseSelect:
        delete s;
        return noErr;
    case kDataHSetDataRefSelect: {
        const Bytes ref = FromHandle(reinterpret_cast<Handle>(ComponentParameter(cp, 0)));
        if (ref.size() != 16 || At32(ref, 0) != FourCC("PATN"))
            return paramErr;
        s->pattern = At32(ref, 4);
        s->size = SInt64((UInt64(At32(ref, 8)) << 32) | At32(ref, 12));
        return noErr;
    }
    case kDataHOpenForReadSelect:
    case kDataHCloseForReadSelect:
        return noErr;
    case kDataHGetFileSize64Select: {
        wide* out = reinterpret_cast<wide*>(ComponentParameter(cp, 0));
        out->lo = UInt32(s->size);
        out->hi = SInt32(s->size >> 32);
        return noErr;
    }
    case kDataHScheduleData64Select: {
        UInt8* dst = reinterpret_cast<UInt8*>(ComponentParameter(cp, 0));
        const wide* at = reinterpret_cast<const wide*>(ComponentParameter(cp, 1));
        const SInt64 offset = (SInt64(at->hi) << 32) | at->lo;
        const SInt32 n = SInt32(ComponentParameter(cp, 2));
        if (offset < 0 || n < 0 || offset + n > s->size)
            return eofErr;
        for (SInt32 i = 0; i < n; ++i)
            dst[i] = UInt8(s->pattern >> (8 * (3 - ((offset + i) & 3))));
        return noErr;
    }
    default:
        return badComponentSelector;
    }
}

Bytes RawVideoDescription(SInt16 width, SInt16 height)
{
    ImageDescription d{};
    d.idSize = sizeof d;
    d.cType = FourCC("raw ");
    d.dataRefIndex = 1;
    d.width = width;
    d.height = height;
    d.hRes = d.vRes = 72 << 16;
    d.frameCount = 1;
    d.depth = 24;
    d.clutID = -1;
    Bytes b(sizeof d);
    std::memcpy(b.data(), &d, sizeof d);
    return b;
}

Bytes PcmDescription()
{
    SoundDescription d{};
    d.descSize = sizeof d;
    d.dataFormat = FourCC("twos");
    d.dataRefIndex = 1;
    d.numChannels = 2;
    d.sampleSize = 16;
    d.sampleRate = UnsignedFixed(48000u << 16);
    Bytes b(sizeof d);
    std::memcpy(b.data(), &d, sizeof d);
    return b;
}

struct Sample {
    UInt32 size;
    TimeValue64 time, duration, offset;
    MediaSampleFlags flags;
};

std::vector<Sample> Samples(Media md)
{
    std::vector<Sample> out;
    for (TimeValue64 t = 0; t < GetMediaDuration(md);) {
        Sample s{};
        ByteCount size = 0;
        if (GetMediaSample2(md, nullptr, 0, &size, t, &s.time, &s.duration, &s.offset, nullptr, nullptr, 1, nullptr,
                            &s.flags) != noErr)
            break;
        s.size = UInt32(size);
        out.push_back(s);
        t = s.time + std::max<TimeValue64>(s.duration, 1);
    }
    return out;
}

class MovieFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        ComponentDescription cd{DataHandlerType, FourCC("PATN"), FourCC("test"), 0, 0};
        pattern = RegisterComponent(&cd, PatternEntry, 0, nullptr, nullptr, nullptr);
        ASSERT_NE(pattern, nullptr);
        std::string tmpl = testing::TempDir() + "qtfile.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        UnregisterComponent(pattern);
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    static Handle AliasOf(const std::string& path)
    {
        FSRef ref;
        EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
        AliasHandle alias = nullptr;
        EXPECT_EQ(FSNewAlias(nullptr, &ref, &alias), noErr);
        return reinterpret_cast<Handle>(alias);
    }
    static Bytes ReadFile(const std::string& path)
    {
        Bytes v;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            int c;
            while ((c = std::fgetc(f)) != EOF)
                v.push_back(UInt8(c));
            std::fclose(f);
        }
        return v;
    }
    static void WriteFile(const std::string& path, const Bytes& b)
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!b.empty())
            std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }

    // Video: 10 frames of 160 x 120 'raw ' with B-frame display offsets and two sync frames; sound: one
    // second of 16-bit stereo in four chunks; both on 'PATN' data. The video starts after an empty edit.
    Movie PatternMovie()
    {
        Movie m = NewMovie(0);
        Track vt = NewMovieTrack(m, 160 << 16, 120 << 16, 0);
        Handle vref = ToHandle(PatternRef(0x11223344, 1 << 20));
        Media vm = NewTrackMedia(vt, FourCC("vide"), 2500, vref, FourCC("PATN"));
        DisposeHandle(vref);
        Handle vdesc = ToHandle(RawVideoDescription(160, 120));
        QTMutableSampleTableRef table = nullptr;
        EXPECT_EQ(QTSampleTableCreateMutable(nullptr, 2500, nullptr, &table), noErr);
        QTSampleDescriptionID id = 0;
        EXPECT_EQ(QTSampleTableAddSampleDescription(table, vdesc, 0, &id), noErr);
        std::vector<SampleReference64Record> refs;
        for (int i = 0; i < 10; ++i) {
            SampleReference64Record r{};
            r.dataOffset.lo = UInt32(i * 57600);
            r.dataSize = 57600 - UInt32(i);
            r.durationPerSample = 100;
            r.numberOfSamples = 1;
            r.sampleFlags = (i % 5 == 0) ? 0 : mediaSampleNotSync;
            refs.push_back(r);
        }
        SInt64 first = 0;
        EXPECT_EQ(QTSampleTableAddEntriesFromSampleRefs(table, id, SInt64(refs.size()), refs.data(), &first), noErr);
        const TimeValue offsets[10] = {200, 0, 0, 300, 0, 200, 0, 0, 300, 0};
        EXPECT_EQ(QTSampleTableSetEntriesDisplayOffsets(table, first, 10, offsets), noErr);
        EXPECT_EQ(AddSampleTableToMedia(vm, table, first, 10, nullptr), noErr);
        QTSampleTableRelease(table);
        DisposeHandle(vdesc);
        EXPECT_EQ(InsertEmptyTrackSegment(vt, 0, 60), noErr);
        EXPECT_EQ(InsertMediaIntoTrack(vt, -1, 0, GetMediaDuration(vm), 0x10000), noErr);

        Track st = NewMovieTrack(m, 0, 0, 0x100);
        Handle sref = ToHandle(PatternRef(0, 192000));
        Media sm = NewTrackMedia(st, FourCC("soun"), 48000, sref, FourCC("PATN"));
        DisposeHandle(sref);
        Handle sdesc = ToHandle(PcmDescription());
        SampleReference64Record chunks[4] = {};
        for (int i = 0; i < 4; ++i) {
            chunks[i].dataOffset.lo = UInt32(i * 48000);
            chunks[i].dataSize = 48000;
            chunks[i].durationPerSample = 1;
            chunks[i].numberOfSamples = 12000;
        }
        EXPECT_EQ(AddMediaSampleReferences64(sm, sdesc, 4, chunks, nullptr), noErr);
        DisposeHandle(sdesc);
        EXPECT_EQ(InsertMediaIntoTrack(st, 0, 0, GetMediaDuration(sm), 0x10000), noErr);
        SInt32 index = 0;
        EXPECT_EQ(AddTrackReference(st, vt, FourCC("sync"), &index), noErr);
        SetMediaLanguage(sm, 2);
        return m;
    }

    Bytes Handled(Movie m)
    {
        Handle h = NewHandle(0);
        EXPECT_EQ(PutMovieIntoHandle(m, h), noErr);
        Bytes b = FromHandle(h);
        DisposeHandle(h);
        return b;
    }

    Movie FromBytes(const Bytes& b, OSErr* err = nullptr)
    {
        Handle h = ToHandle(b);
        Movie m = nullptr;
        const OSErr e = NewMovieFromHandle(&m, h, 0, nullptr);
        DisposeHandle(h);
        if (err)
            *err = e;
        else
            EXPECT_EQ(e, noErr);
        return m;
    }

    // A movie file served from memory through the 'hndl' handler's inline data.
    // A movie file whose movie is only an 'rmra' with one 'url ' reference of each URL, in order.
    static Bytes ReferenceMovie(const std::vector<std::string>& urls)
    {
        Bytes rmra;
        for (const std::string& u : urls) {
            Bytes rdrf;
            AppendBE32(rdrf, UInt32(21 + u.size()));
            AppendBE32(rdrf, FourCC("rdrf"));
            AppendBE32(rdrf, 0);
            AppendBE32(rdrf, FourCC("url "));
            AppendBE32(rdrf, UInt32(u.size() + 1));
            rdrf.insert(rdrf.end(), u.begin(), u.end());
            rdrf.push_back(0);
            AppendBE32(rmra, UInt32(8 + rdrf.size()));
            AppendBE32(rmra, FourCC("rmda"));
            rmra.insert(rmra.end(), rdrf.begin(), rdrf.end());
        }
        Bytes file;
        AppendBE32(file, UInt32(16 + rmra.size()));
        AppendBE32(file, FourCC("moov"));
        AppendBE32(file, UInt32(8 + rmra.size()));
        AppendBE32(file, FourCC("rmra"));
        file.insert(file.end(), rmra.begin(), rmra.end());
        return file;
    }

    OSErr OpenBytes(const Bytes& file, Movie* m)
    {
        Bytes ref(4, 0);
        ref.push_back(4);
        ref.insert(ref.end(), {'t', '.', 'm', 'v'});
        AppendBE32(ref, UInt32(8 + file.size()));
        AppendBE32(ref, FourCC("data"));
        ref.insert(ref.end(), file.begin(), file.end());
        Handle h = ToHandle(ref);
        const OSErr err = NewMovieFromDataRef(m, 0, nullptr, h, FourCC("hndl"));
        DisposeHandle(h);
        return err;
    }

    Component pattern = nullptr;
    std::string dir;
};

void ExpectSameMovie(Movie a, Movie b)
{
    ASSERT_EQ(GetMovieTrackCount(a), GetMovieTrackCount(b));
    EXPECT_EQ(GetMovieTimeScale(a), GetMovieTimeScale(b));
    EXPECT_EQ(GetMovieDuration(a), GetMovieDuration(b));
    for (SInt32 i = 1; i <= GetMovieTrackCount(a); ++i) {
        SCOPED_TRACE(i);
        Track ta = GetMovieIndTrack(a, i), tb = GetMovieIndTrack(b, i);
        EXPECT_EQ(GetTrackID(ta), GetTrackID(tb));
        Fixed wa, ha, wb, hb;
        GetTrackDimensions(ta, &wa, &ha);
        GetTrackDimensions(tb, &wb, &hb);
        EXPECT_EQ(wa, wb);
        EXPECT_EQ(ha, hb);
        const auto ea = QTTrackEdits(ta), eb = QTTrackEdits(tb);
        ASSERT_EQ(ea.size(), eb.size());
        for (size_t k = 0; k < ea.size(); ++k) {
            EXPECT_EQ(ea[k].trackDuration, eb[k].trackDuration);
            EXPECT_EQ(ea[k].mediaTime, eb[k].mediaTime);
            EXPECT_EQ(ea[k].mediaRate, eb[k].mediaRate);
        }
        Media ma = GetTrackMedia(ta), mb = GetTrackMedia(tb);
        OSType typeA, typeB;
        GetMediaHandlerDescription(ma, &typeA, nullptr, nullptr);
        GetMediaHandlerDescription(mb, &typeB, nullptr, nullptr);
        EXPECT_EQ(typeA, typeB);
        EXPECT_EQ(GetMediaTimeScale(ma), GetMediaTimeScale(mb));
        EXPECT_EQ(GetMediaLanguage(ma), GetMediaLanguage(mb));
        ASSERT_EQ(GetMediaSampleCount(ma), GetMediaSampleCount(mb));
        Handle da = NewHandle(0), db = NewHandle(0);
        GetMediaSampleDescription(ma, 1, da);
        GetMediaSampleDescription(mb, 1, db);
        EXPECT_EQ(FromHandle(da), FromHandle(db));
        DisposeHandle(da);
        DisposeHandle(db);
        const auto sa = Samples(ma), sb = Samples(mb);
        ASSERT_EQ(sa.size(), sb.size());
        for (size_t k = 0; k < sa.size(); ++k) {
            EXPECT_EQ(sa[k].size, sb[k].size);
            EXPECT_EQ(sa[k].time, sb[k].time);
            EXPECT_EQ(sa[k].offset, sb[k].offset);
            EXPECT_EQ(sa[k].flags, sb[k].flags);
        }
        const auto ca = QTMediaChunks(ma), cb = QTMediaChunks(mb);
        ASSERT_EQ(ca.size(), cb.size());
        for (size_t k = 0; k < ca.size(); ++k)
            EXPECT_EQ(ca[k].dataOffset, cb[k].dataOffset);
    }
}

TEST_F(MovieFileTest, HandleRoundTripKeepsTheMovieAndIsByteStable)
{
    Movie m = PatternMovie();
    const Bytes first = Handled(m);
    Movie back = FromBytes(first);
    ASSERT_NE(back, nullptr);
    ExpectSameMovie(m, back);
    EXPECT_EQ(Handled(back), first);

    // The 'PATN' entry survives as {size, type, 0, the reference's bytes}.
    const size_t dref = FindAtom(first, {FourCC("moov"), FourCC("trak"), FourCC("mdia"), FourCC("minf"),
                                          FourCC("dinf"), FourCC("dref")});
    ASSERT_NE(dref, std::string::npos);
    EXPECT_EQ(At32(first, dref + 12), 1u);
    EXPECT_EQ(At32(first, dref + 16), 28u);
    EXPECT_EQ(At32(first, dref + 20), FourCC("PATN"));
    EXPECT_EQ(At32(first, dref + 24), 0u);
    const Bytes ref = PatternRef(0x11223344, 1 << 20);
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), first.begin() + SInt64(dref) + 28));

    // Samples read through the reopened movie's data handler.
    Media vm = GetTrackMedia(GetMovieIndTrack(back, 1));
    Bytes data(57600);
    ByteCount size = 0;
    ASSERT_EQ(GetMediaSample2(vm, data.data(), data.size(), &size, 300, nullptr, nullptr, nullptr, nullptr, nullptr,
                              1, nullptr, nullptr),
              noErr);
    EXPECT_EQ(size, 57597u);
    EXPECT_EQ(data[0], 0x11);   // offset 172800 is a multiple of four
    EXPECT_EQ(data[1], 0x22);

    // What the writer's tables say, where the rules put them.
    const size_t stbl = FindAtom(first, {FourCC("moov"), FourCC("trak"), FourCC("mdia"), FourCC("minf"), FourCC("stbl")});
    const size_t end = stbl + At32(first, stbl);
    EXPECT_NE(FindAtom(first, {FourCC("ctts")}, stbl + 8, end), std::string::npos);
    const size_t stss = FindAtom(first, {FourCC("stss")}, stbl + 8, end);
    ASSERT_NE(stss, std::string::npos);
    EXPECT_EQ(At32(first, stss + 12), 2u);
    EXPECT_EQ(At32(first, stss + 16), 1u);
    EXPECT_EQ(At32(first, stss + 20), 6u);
    const size_t edts = FindAtom(first, {FourCC("moov"), FourCC("trak"), FourCC("edts"), FourCC("elst")});
    ASSERT_NE(edts, std::string::npos);
    EXPECT_EQ(At32(first, edts + 12), 2u);           // the empty edit and the media
    EXPECT_EQ(At32(first, edts + 20), 0xFFFFFFFFu);  // media time -1
    // The sound track: one whole-media edit at 0 needs no edit list; constant sizes give a 20-byte 'stsz'.
    const size_t trak2 = FindAtom(first, {FourCC("moov"), FourCC("trak")});
    const size_t second = trak2 + At32(first, trak2);
    ASSERT_EQ(At32(first, second + 4), FourCC("trak"));
    const size_t secondEnd = second + At32(first, second);
    EXPECT_EQ(FindAtom(first, {FourCC("edts")}, second + 8, secondEnd), std::string::npos);
    const size_t stsz = FindAtom(first, {FourCC("mdia"), FourCC("minf"), FourCC("stbl"), FourCC("stsz")}, second + 8,
                                 secondEnd);
    ASSERT_NE(stsz, std::string::npos);
    EXPECT_EQ(At32(first, stsz), 20u);
    EXPECT_EQ(At32(first, stsz + 12), 4u);
    EXPECT_EQ(At32(first, stsz + 16), 48000u);
    EXPECT_EQ(FindAtom(first, {FourCC("tref"), FourCC("sync")}, second + 8, secondEnd) + 8,
              FindAtom(first, {FourCC("tref")}, second + 8, secondEnd) + 16);
    DisposeMovie(back);
    DisposeMovie(m);
}

TEST_F(MovieFileTest, LongMoviesUseVersionOneHeaders)
{
    // Three samples of 2^31 - 1 units at scale 600, after a 2^32-unit empty edit: every duration needs 64 bits.
    Movie m = NewMovie(0);
    Track t = NewMovieTrack(m, 0, 0, 0x100);
    Handle ref = ToHandle(PatternRef(0, 1 << 16));
    Media md = NewTrackMedia(t, FourCC("soun"), 600, ref, FourCC("PATN"));
    DisposeHandle(ref);
    Handle desc = ToHandle(PcmDescription());
    ASSERT_EQ(AddMediaSampleReference(md, 0, 12, 0x7FFFFFFF, desc, 3, 0, nullptr), noErr);
    DisposeHandle(desc);
    ASSERT_EQ(InsertEmptyTrackSegment(t, 0, 0x7FFFFFFF), noErr);
    ASSERT_EQ(InsertEmptyTrackSegment(t, 0x7FFFFFFF, 0x7FFFFFFF), noErr);
    ASSERT_EQ(InsertMediaIntoTrack(t, -1, 0, 0x7FFFFFFF, 0x10000), noErr);
    const Bytes b = Handled(m);
    for (OSType type : {FourCC("mvhd"), FourCC("tkhd"), FourCC("mdhd"), FourCC("elst")}) {
        std::vector<OSType> path = {FourCC("moov")};
        if (type != FourCC("mvhd"))
            path.push_back(FourCC("trak"));
        if (type == FourCC("mdhd"))
            path.push_back(FourCC("mdia"));
        if (type == FourCC("elst"))
            path.push_back(FourCC("edts"));
        path.push_back(type);
        const size_t at = FindAtom(b, path);
        ASSERT_NE(at, std::string::npos);
        // Each edit still fits 32 bits, so the edit list stays version 0.
        EXPECT_EQ(b[at + 8], type == FourCC("elst") ? 0 : 1) << std::string(reinterpret_cast<const char*>(&b[at + 4]), 4);
    }
    Movie back = FromBytes(b);
    ASSERT_NE(back, nullptr);
    ExpectSameMovie(m, back);
    EXPECT_EQ(QTTrackEdits(GetMovieIndTrack(back, 1)).size(), 3u);
    EXPECT_EQ(GetMediaDisplayDuration(GetTrackMedia(GetMovieIndTrack(back, 1))), 3 * SInt64(0x7FFFFFFF));
    EXPECT_EQ(Handled(back), b);
    DisposeMovie(back);
    DisposeMovie(m);
}

TEST_F(MovieFileTest, ApertureDimensionsFollowTheTrackHeader)
{
    Movie m = PatternMovie();
    ASSERT_EQ(GenerateMovieApertureModeDimensions(m), noErr);
    const Bytes b = Handled(m);
    const size_t trak = FindAtom(b, {FourCC("moov"), FourCC("trak")});
    ASSERT_NE(trak, std::string::npos);
    const size_t tapt = trak + 8 + 92;   // right behind the 92-byte 'tkhd'
    ASSERT_EQ(At32(b, tapt + 4), FourCC("tapt"));
    ASSERT_EQ(At32(b, tapt), 8u + 3 * 20);
    const OSType kinds[3] = {FourCC("clef"), FourCC("prof"), FourCC("enof")};
    for (int k = 0; k < 3; ++k) {
        const size_t at = tapt + 8 + 20 * size_t(k);
        EXPECT_EQ(At32(b, at), 20u);
        EXPECT_EQ(At32(b, at + 4), kinds[k]);
        EXPECT_EQ(At32(b, at + 12), 160u << 16);   // the natural size
        EXPECT_EQ(At32(b, at + 16), 120u << 16);
    }
    // The sound track has no dimensions to keep.
    const size_t second = trak + At32(b, trak);
    EXPECT_EQ(FindAtom(b, {FourCC("tapt")}, second + 8, second + At32(b, second)), std::string::npos);
    Movie back = FromBytes(b);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Handled(back), b);
    DisposeMovie(back);
    DisposeMovie(m);
}

TEST_F(MovieFileTest, TrackAtomsHoldTheirFieldsAtFixedOffsets)
{
    // As the chapter and caption builders make them: an empty 'url ' reference names the movie's own file.
    Movie m = NewMovie(0);
    SetMovieTimeScale(m, 2997);
    Handle self = NewHandle(0);
    Track t = NewMovieTrack(m, 720 << 16, 480 << 16, 0);
    Media md = NewTrackMedia(t, FourCC("text"), 1000, self, FourCC("url "));
    ASSERT_EQ(SetMediaDataRefAttributes(md, 1, dataRefSelfContained), noErr);
    Bytes desc(16, 0);
    const SInt32 size = 16;
    const OSType fmt = FourCC("text");
    const SInt16 one = 1;
    std::memcpy(&desc[0], &size, 4);
    std::memcpy(&desc[4], &fmt, 4);
    std::memcpy(&desc[14], &one, 2);
    Handle dh = ToHandle(desc);
    ASSERT_EQ(AddMediaSampleReference(md, 4096, 26, 1000, dh, 1, 0, nullptr), noErr);
    DisposeHandle(dh);
    ASSERT_EQ(InsertMediaIntoTrack(t, 0, 0, 1000, 0x10000), noErr);
    Handle out = NewHandle(0);
    ASSERT_EQ(PutMovieForDataRefIntoHandle(m, self, FourCC("url "), out), noErr);
    const Bytes b = FromHandle(out);
    DisposeHandle(out);
    DisposeHandle(self);

    ASSERT_EQ(At32(b, 4), FourCC("moov"));
    ASSERT_EQ(At32(b, 12), FourCC("mvhd"));
    const size_t mvhd = 8;
    EXPECT_EQ(At32(b, mvhd + 20), 2997u);
    EXPECT_EQ(At32(b, mvhd + 104), 2u);   // next track ID
    const size_t trak = mvhd + At32(b, mvhd);
    ASSERT_EQ(At32(b, trak + 4), FourCC("trak"));
    EXPECT_EQ(At32(b, trak + 12), FourCC("tkhd"));
    EXPECT_EQ(At32(b, trak + 8 + 20), 1u);        // track ID at byte 20 of 'tkhd'
    EXPECT_EQ(At32(b, trak + 28), 1u);            // the same, at byte 28 of 'trak'
    EXPECT_EQ(At32(b, trak + 92), 720u << 16);    // width and height
    EXPECT_EQ(At32(b, trak + 96), 480u << 16);
    EXPECT_EQ(At32(b, trak + 56), 0x10000u);      // matrix
    const size_t mdia = FindAtom(b, {FourCC("mdia")}, trak + 8, trak + At32(b, trak));
    ASSERT_NE(mdia, std::string::npos);
    EXPECT_EQ(At32(b, mdia + 8), 32u);            // a 32-byte 'mdhd' first
    EXPECT_EQ(At32(b, mdia + 12), FourCC("mdhd"));
    EXPECT_EQ(At32(b, mdia + 28), 1000u);         // time scale at byte 28 of 'mdia'
    const size_t hdlr = mdia + 8 + 32;
    EXPECT_EQ(At32(b, hdlr + 4), FourCC("hdlr"));
    EXPECT_EQ(At32(b, hdlr + 16), FourCC("text"));
    const size_t dref = FindAtom(b, {FourCC("minf"), FourCC("dinf"), FourCC("dref")}, mdia + 8, mdia + At32(b, mdia));
    ASSERT_NE(dref, std::string::npos);
    EXPECT_EQ(At32(b, dref + 16), 12u);           // self-contained 'url ': no data
    EXPECT_EQ(At32(b, dref + 20), FourCC("url "));
    EXPECT_EQ(At32(b, dref + 24), 1u);
    const size_t gmhd = FindAtom(b, {FourCC("minf"), FourCC("gmhd")}, mdia + 8, mdia + At32(b, mdia));
    ASSERT_NE(gmhd, std::string::npos);
    EXPECT_EQ(At32(b, gmhd), 76u);                // 'gmin' and 'text'
    DisposeMovie(m);
}

TEST_F(MovieFileTest, SelfReferencesResolveOnlyThroughTheMoviesOwnDataRef)
{
    // A file holding sample bytes and, behind them, a movie whose media refers to its own file.
    const std::string path = dir + "/self.mov";
    Bytes file;
    AppendBE32(file, 16);
    AppendBE32(file, FourCC("mdat"));
    file.insert(file.end(), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
    Movie m = NewMovie(0);
    Track t = NewMovieTrack(m, 0, 0, 0);
    Handle empty = NewHandle(0);
    Media md = NewTrackMedia(t, FourCC("soun"), 8000, empty, FourCC("alis"));
    ASSERT_EQ(SetMediaDataRefAttributes(md, 1, dataRefSelfContained), noErr);
    Handle desc = ToHandle(PcmDescription());
    ASSERT_EQ(AddMediaSampleReference(md, 8, 8, 1, desc, 2, 0, nullptr), noErr);
    DisposeHandle(desc);
    ASSERT_EQ(InsertMediaIntoTrack(t, 0, 0, 2, 0x10000), noErr);
    Handle alias = [&] {
        WriteFile(path, file);
        return AliasOf(path);
    }();
    Handle moov = NewHandle(0);
    ASSERT_EQ(PutMovieForDataRefIntoHandle(m, empty, FourCC("alis"), moov), noErr);
    DisposeMovie(m);
    const Bytes moovBytes = FromHandle(moov);
    file.insert(file.end(), moovBytes.begin(), moovBytes.end());
    WriteFile(path, file);

    UInt8 got[8] = {};
    Movie unresolved = nullptr;
    ASSERT_EQ(NewMovieFromHandle(&unresolved, moov, 0, nullptr), noErr);
    EXPECT_EQ(GetMediaSample2(GetTrackMedia(GetMovieIndTrack(unresolved, 1)), got, 8, nullptr, 0, nullptr, nullptr,
                              nullptr, nullptr, nullptr, 2, nullptr, nullptr),
              couldNotResolveDataRef);
    DisposeMovie(unresolved);

    struct Way {
        const char* name;
        bool fromFile;
    } ways[] = {{"handle for the data ref", false}, {"the file itself", true}};
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        Movie opened = nullptr;
        if (w.fromFile)
            ASSERT_EQ(NewMovieFromDataRef(&opened, 0, nullptr, alias, FourCC("alis")), noErr);
        else
            ASSERT_EQ(NewMovieForDataRefFromHandle(&opened, moov, 0, nullptr, alias, FourCC("alis")), noErr);
        ByteCount size = 0;
        ASSERT_EQ(GetMediaSample2(GetTrackMedia(GetMovieIndTrack(opened, 1)), got, 8, &size, 0, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, 2, nullptr, nullptr),
                  noErr);
        EXPECT_EQ(size, 8u);
        EXPECT_EQ(std::memcmp(got, "abcdefgh", 8), 0);
        DisposeMovie(opened);
    }
    DisposeHandle(moov);
    DisposeHandle(alias);
    DisposeHandle(empty);
}

TEST_F(MovieFileTest, StorageHoldsABareMovieAtomOfTheGivenCreator)
{
    Movie m = PatternMovie();
    const std::string path = dir + "/ref.mov";
    WriteFile(path, {'o', 'l', 'd'});
    Handle alias = AliasOf(path);
    ComponentInstance dh = nullptr;
    ASSERT_EQ(CreateMovieStorage(alias, FourCC("alis"), FourCC("TVOD"), -1, SInt32(0xD0000000), nullptr, nullptr), noErr);
    ASSERT_EQ(OpenMovieStorage(alias, FourCC("alis"), 9, &dh), noErr);
    ASSERT_EQ(AddMovieToStorage(m, dh), noErr);
    ASSERT_EQ(CloseMovieStorage(dh), noErr);
    EXPECT_EQ(AddMovieToStorage(m, dh), paramErr);   // closed

    const Bytes file = ReadFile(path);
    ASSERT_GE(file.size(), 8u);
    EXPECT_EQ(At32(file, 0), file.size());
    EXPECT_EQ(At32(file, 4), FourCC("moov"));
    EXPECT_EQ(file, Handled(m));
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    FSCatalogInfo info{};
    ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoFinderInfo, &info, nullptr, nullptr, nullptr), noErr);
    FileInfo fi;
    std::memcpy(&fi, info.finderInfo, sizeof fi);
    EXPECT_EQ(fi.fileType, FourCC("MooV"));
    EXPECT_EQ(fi.fileCreator, FourCC("TVOD"));
    EXPECT_EQ(FSOpenResFile(&ref, fsRdPerm), -1);   // no resource fork

    Movie back = nullptr;
    ASSERT_EQ(NewMovieFromDataRef(&back, 0, nullptr, alias, FourCC("alis")), noErr);
    ExpectSameMovie(m, back);
    DisposeMovie(back);

    // Without the delete flag an existing file is not replaced.
    EXPECT_EQ(CreateMovieStorage(alias, FourCC("alis"), FourCC("TVOD"), -1, SInt32(0x50000000), nullptr, nullptr),
              dupFNErr);
    Movie fresh = nullptr;
    ComponentInstance open = nullptr;
    ASSERT_EQ(CreateMovieStorage(alias, FourCC("alis"), FourCC("TVOD"), -1, SInt32(0x80000000), &open, &fresh), noErr);
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(open, nullptr);
    Handle got = nullptr;
    OSType type = 0;
    ASSERT_EQ(GetMovieDefaultDataRef(fresh, &got, &type), noErr);
    EXPECT_EQ(type, FourCC("alis"));
    EXPECT_EQ(FromHandle(got), FromHandle(alias));
    DisposeHandle(got);
    EXPECT_EQ(CloseMovieStorage(open), noErr);
    EXPECT_TRUE(ReadFile(path).empty());
    DisposeMovie(fresh);
    DisposeHandle(alias);
    DisposeMovie(m);
}

TEST_F(MovieFileTest, ClassicAndCompressedFilesOpen)
{
    Movie m = PatternMovie();
    const Bytes moov = Handled(m);

    // A data fork without a movie and a resource fork whose first 'moov' resource holds it.
    const std::string classic = dir + "/classic";
    FSRef folder;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(dir.c_str()), &folder, nullptr), noErr);
    const std::u16string name = u"classic";
    FSRef ref;
    FSCreateResFile(&folder, name.size(), reinterpret_cast<const UniChar*>(name.data()), kFSCatInfoNone, nullptr, &ref,
                    nullptr);
    ASSERT_EQ(ResError(), noErr);
    WriteFile(classic, {'n', 'o', ' ', 'm', 'o', 'v', 'i', 'e', ' ', 'h', 'e', 'r', 'e'});
    const ResFileRefNum file = FSOpenResFile(&ref, fsRdWrPerm);
    ASSERT_GT(file, 0);
    Handle res = ToHandle(moov);
    AddResource(res, FourCC("moov"), 128, nullptr);
    ASSERT_EQ(ResError(), noErr);
    UpdateResFile(file);
    CloseResFile(file);
    Handle alias = AliasOf(classic);
    Movie fromFork = nullptr;
    ASSERT_EQ(NewMovieFromDataRef(&fromFork, 0, nullptr, alias, FourCC("alis")), noErr);
    ExpectSameMovie(m, fromFork);
    DisposeMovie(fromFork);
    DisposeHandle(alias);

    // The compressed mode of the flatten writer.
    const std::string packedPath = dir + "/packed.mov";
    WriteFile(packedPath, {});
    Handle packedAlias = AliasOf(packedPath);
    QTFlattenOptions options;
    options.compressMovieAtom = true;
    ASSERT_EQ(QTFlattenMovieToDataRef(*m, {FourCC("alis"), FromHandle(packedAlias), 0}, FourCC("TVOD"), options), noErr);
    const Bytes packed = ReadFile(packedPath);
    const size_t dcom = FindAtom(packed, {FourCC("moov"), FourCC("cmov"), FourCC("dcom")});
    ASSERT_NE(dcom, std::string::npos);
    EXPECT_EQ(At32(packed, dcom + 8), FourCC("zlib"));
    Movie unpacked = nullptr;
    ASSERT_EQ(NewMovieFromDataRef(&unpacked, 0, nullptr, packedAlias, FourCC("alis")), noErr);
    ASSERT_EQ(GetMovieTrackCount(unpacked), 2);
    const Media vm = GetTrackMedia(GetMovieIndTrack(unpacked, 1));
    ASSERT_EQ(GetMediaSampleCount(vm), 10);
    // The copied bytes sit in the new file's 'mdat'.
    Bytes data(57600);
    ByteCount size = 0;
    ASSERT_EQ(GetMediaSample2(vm, data.data(), data.size(), &size, 100, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
                              nullptr, nullptr),
              noErr);
    EXPECT_EQ(size, 57599u);
    EXPECT_EQ(data[0], 0x11);
    EXPECT_EQ(data[57598], 0x33);   // (57600 + 57598) & 3 == 2
    Handle selfRef = nullptr;
    SInt32 attributes = 0;
    ASSERT_EQ(GetMediaDataRef(vm, 1, &selfRef, nullptr, &attributes), noErr);
    EXPECT_EQ(GetHandleSize(selfRef), 0);
    EXPECT_EQ(attributes & dataRefSelfContained, dataRefSelfContained);
    DisposeHandle(selfRef);
    DisposeMovie(unpacked);
    DisposeHandle(packedAlias);
    DisposeMovie(m);
}

// ---- Refusals of small synthetic files.

Bytes Mp4vMovie(UInt8 objectType)
{
    Movie m = NewMovie(0);
    Track t = NewMovieTrack(m, 320 << 16, 240 << 16, 0);
    Handle ref = ToHandle(PatternRef(0, 1000));
    Media md = NewTrackMedia(t, FourCC("vide"), 600, ref, FourCC("PATN"));
    DisposeHandle(ref);
    Bytes d = RawVideoDescription(320, 240);
    const OSType fmt = FourCC("mp4v");
    std::memcpy(&d[4], &fmt, 4);
    const UInt8 esds[] = {0, 0, 0, 35, 'e', 's', 'd', 's', 0, 0, 0, 0,
                          0x03, 21, 0x00, 0x01, 0x00,                    // ES_Descriptor: ID 1, no flags
                          0x04, 13, objectType, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // decoder config
                          0x06, 1, 0x02};                                // SL config
    d.insert(d.end(), std::begin(esds), std::end(esds));
    const SInt32 size = SInt32(d.size());
    std::memcpy(&d[0], &size, 4);
    Handle dh = ToHandle(d);
    AddMediaSampleReference(md, 0, 100, 20, dh, 5, 0, nullptr);
    DisposeHandle(dh);
    InsertMediaIntoTrack(t, 0, 0, 100, 0x10000);
    Handle h = NewHandle(0);
    PutMovieIntoHandle(m, h);
    Bytes b = FromHandle(h);
    DisposeHandle(h);
    DisposeMovie(m);
    return b;
}

TEST_F(MovieFileTest, RefusesMalformedAndUnsupportedFiles)
{
    Movie m = PatternMovie();
    const Bytes good = Handled(m);
    DisposeMovie(m);
    const std::vector<OSType> videoStbl = {FourCC("moov"), FourCC("trak"), FourCC("mdia"), FourCC("minf"),
                                           FourCC("stbl")};
    auto patched = [&](OSType table, size_t field, UInt32 value) {
        Bytes b = good;
        std::vector<OSType> path = videoStbl;
        path.push_back(table);
        const size_t at = FindAtom(b, path);
        EXPECT_NE(at, std::string::npos);
        StoreBE32(&b[at + field], value);
        return b;
    };
    const size_t stsz = FindAtom(good, {FourCC("moov"), FourCC("trak"), FourCC("mdia"), FourCC("minf"), FourCC("stbl"),
                                        FourCC("stsz")});
    const size_t stbl = FindAtom(good, videoStbl);
    Bytes pastParent = good;
    StoreBE32(&pastParent[stbl], At32(good, stbl) + 64);
    Bytes moof = good;
    {
        Bytes frag;
        AppendBE32(frag, 16);
        AppendBE32(frag, FourCC("moof"));
        AppendBE32(frag, 8);
        AppendBE32(frag, FourCC("mfhd"));
        moof.insert(moof.end(), frag.begin(), frag.end());
    }
    Bytes cutShort = good;   // a recording still being written: its 'mdat' runs past the end
    AppendBE32(cutShort, 4096);
    AppendBE32(cutShort, FourCC("mdat"));
    cutShort.insert(cutShort.end(), 100, 0);
    Bytes cutBefore;          // the same with nothing read before the damage
    AppendBE32(cutBefore, 4096);
    AppendBE32(cutBefore, FourCC("mdat"));
    cutBefore.insert(cutBefore.end(), 100, 0);
    cutBefore.insert(cutBefore.end(), good.begin(), good.end());
    Bytes shortHeader;
    AppendBE32(shortHeader, 1);
    AppendBE32(shortHeader, FourCC("moov"));
    AppendBE32(shortHeader, 0);
    Bytes http;
    {
        const std::string url = "http://example.com/movie.mov";
        Bytes rdrf;
        AppendBE32(rdrf, UInt32(21 + url.size()));
        AppendBE32(rdrf, FourCC("rdrf"));
        AppendBE32(rdrf, 0);
        AppendBE32(rdrf, FourCC("url "));
        AppendBE32(rdrf, UInt32(url.size() + 1));
        rdrf.insert(rdrf.end(), url.begin(), url.end());
        rdrf.push_back(0);
        AppendBE32(http, UInt32(24 + rdrf.size()));
        AppendBE32(http, FourCC("moov"));
        AppendBE32(http, UInt32(16 + rdrf.size()));
        AppendBE32(http, FourCC("rmra"));
        AppendBE32(http, UInt32(8 + rdrf.size()));
        AppendBE32(http, FourCC("rmda"));
        http.insert(http.end(), rdrf.begin(), rdrf.end());
    }
    Bytes tooMany = good;   // the sound track's constant-size table claims 2^31 samples
    {
        const size_t trak = FindAtom(good, {FourCC("moov"), FourCC("trak")});
        const size_t second = trak + At32(good, trak);
        const size_t at = FindAtom(good, {FourCC("mdia"), FourCC("minf"), FourCC("stbl"), FourCC("stsz")}, second + 8,
                                   second + At32(good, second));
        StoreBE32(&tooMany[at + 16], 0x80000000u);
    }
    Bytes bomb;   // a 'cmov' whose stated size is past the cap
    AppendBE32(bomb, 8 + 8 + 12 + 12 + 8);
    AppendBE32(bomb, FourCC("moov"));
    AppendBE32(bomb, 8 + 12 + 12 + 8);
    AppendBE32(bomb, FourCC("cmov"));
    AppendBE32(bomb, 12);
    AppendBE32(bomb, FourCC("dcom"));
    AppendBE32(bomb, FourCC("zlib"));
    AppendBE32(bomb, 20);
    AppendBE32(bomb, FourCC("cmvd"));
    AppendBE32(bomb, UInt32(kQTMaxMovieAtomSize + 1));
    bomb.insert(bomb.end(), {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});

    struct Case {
        const char* name;
        Bytes file;
        OSErr expected;
    } cases[] = {
        {"good", good, noErr},
        {"truncated stsz", patched(FourCC("stsz"), 16, At32(good, stsz + 16) + 1), invalidMovie},
        {"stts count disagrees with stsz", patched(FourCC("stts"), 16, 11), invalidMovie},
        {"stsc places more samples than there are", patched(FourCC("stsc"), 20, 3), invalidMovie},
        {"stss past the samples", patched(FourCC("stss"), 20, 11), invalidMovie},
        {"atom past its parent", pastParent, invalidMovie},
        {"media data cut short behind the movie", cutShort, noErr},
        {"media data cut short before the movie", cutBefore, invalidMovie},
        {"size 1 with a short header", shortHeader, invalidMovie},
        {"fragmented", moof, invalidMovie},
        {"mp4v with MPEG-2 video", Mp4vMovie(0x61), invalidMovie},
        {"mp4v with MPEG-1 video", Mp4vMovie(0x6A), invalidMovie},
        {"mp4v with MPEG-2 simple profile video", Mp4vMovie(0x60), invalidMovie},
        {"mp4v with MPEG-2 4:2:2 video", Mp4vMovie(0x65), invalidMovie},
        {"mp4v with object type 0x66", Mp4vMovie(0x66), noErr},
        {"mp4v with MPEG-4 video", Mp4vMovie(0x20), noErr},
        {"empty file", {}, noMovieFound},
        {"not a movie", {'R', 'I', 'F', 'F', 0, 0, 0, 4, 'W', 'A', 'V', 'E'}, noMovieFound},
        {"rmra to an http URL", http, noMovieFound},
        {"cmov past the cap", bomb, invalidMovie},
        {"2^31 samples", tooMany, invalidMovie},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Movie opened = reinterpret_cast<Movie>(uintptr_t(1));
        EXPECT_EQ(OpenBytes(c.file, &opened), c.expected);
        EXPECT_EQ(GetMoviesError(), c.expected);
        if (c.expected == noErr) {
            EXPECT_NE(opened, nullptr);
            DisposeMovie(opened);
        } else {
            EXPECT_EQ(opened, nullptr);
        }
    }
}

TEST_F(MovieFileTest, SampleCountsPastTheMemoryBudgetAreRefused)
{
    // 48000 sound samples whose sizes differ, one chunk each: the tables keep a size and an offset apiece.
    Movie m = NewMovie(0);
    Track st = NewMovieTrack(m, 0, 0, 0x100);
    Handle sref = ToHandle(PatternRef(0, 1 << 20));
    Media sm = NewTrackMedia(st, FourCC("soun"), 48000, sref, FourCC("PATN"));
    DisposeHandle(sref);
    Handle sdesc = ToHandle(PcmDescription());
    std::vector<SampleReference64Record> refs(48000);
    UInt32 at = 0;
    for (size_t i = 0; i < refs.size(); ++i) {
        refs[i].dataOffset.lo = at;
        refs[i].dataSize = 4 + UInt32(i % 3 == 0) * 4;
        refs[i].durationPerSample = 1;
        refs[i].numberOfSamples = 1;
        at += refs[i].dataSize;
    }
    ASSERT_EQ(AddMediaSampleReferences64(sm, sdesc, SInt32(refs.size()), refs.data(), nullptr), noErr);
    DisposeHandle(sdesc);
    ASSERT_EQ(InsertMediaIntoTrack(st, 0, 0, GetMediaDuration(sm), 0x10000), noErr);
    const UInt64 kept = QTMediaTableBytes(sm);
    EXPECT_GE(kept, 48000u * (sizeof(UInt32) + sizeof(SInt64)));
    EXPECT_LT(kept, 48000u * 21);   // what five arrays a sample cost
    const Bytes good = Handled(m);
    DisposeMovie(m);
    const UInt64 previous = QTSetMovieMemoryBudget(kept - 1);
    Movie opened = nullptr;
    EXPECT_EQ(OpenBytes(good, &opened), memFullErr);
    EXPECT_EQ(opened, nullptr);
    QTSetMovieMemoryBudget(kept);
    ASSERT_EQ(OpenBytes(good, &opened), noErr);
    EXPECT_EQ(QTMediaTableBytes(GetTrackMedia(GetMovieIndTrack(opened, 1))), kept);
    DisposeMovie(opened);
    // Equal samples cost a few runs however many there are.
    m = PatternMovie();
    const Bytes pattern = Handled(m);
    DisposeMovie(m);
    QTSetMovieMemoryBudget(4096);
    EXPECT_EQ(OpenBytes(pattern, &opened), noErr);
    DisposeMovie(opened);
    QTSetMovieMemoryBudget(previous);
}

TEST_F(MovieFileTest, RmraOpensItsFirstLocalFileTarget)
{
    Movie m = PatternMovie();
    const std::string target = dir + "/target movie.mov";
    WriteFile(target, Handled(m));
    const std::string url = "file://" + std::string(dir) + "/target%20movie.mov";
    const std::string skipped = "http://example.com/x.mov";
    Movie opened = nullptr;
    ASSERT_EQ(OpenBytes(ReferenceMovie({skipped, url}), &opened), noErr);
    ExpectSameMovie(m, opened);
    DisposeMovie(opened);
    DisposeMovie(m);
}

TEST_F(MovieFileTest, RmraRefusesATargetThatIsNotARegularFile)
{
    const std::string fifo = dir + "/target fifo.mov";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string url;
    } cases[] = {
        {"FIFO", "file://" + dir + "/target%20fifo.mov"},
        {"directory", "file://" + dir + "/"},
        {"character device", "file:///dev/null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = ReferenceMovie({c.url});
        std::promise<OSErr> result;
        std::future<OSErr> done = result.get_future();
        std::thread opener([&] {
            Movie opened = reinterpret_cast<Movie>(uintptr_t(1));
            const OSErr err = OpenBytes(file, &opened);
            if (err == noErr)
                DisposeMovie(opened);
            result.set_value(err);
        });
        // A refusal takes no time; an open of the FIFO waits for a writer, which this one then gives it.
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the open of the reference movie blocked";
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (writer >= 0)
                ::close(writer);
        }
        opener.join();
        EXPECT_EQ(done.get(), invalidDataRef);
    }
}

// ---- Description byte order and languages.

TEST(MovieDescriptionsTest, FixedFieldsSwapAndExtensionsStay)
{
    struct Case {
        const char* name;
        OSType mediaType, format;
        SInt16 version;
        size_t size;
        std::vector<std::pair<size_t, int>> swapped;   // offset, width
        std::vector<size_t> copied;
    } cases[] = {
        {"video", FourCC("vide"), FourCC("avc1"), 0, 96, {{16, 2}, {20, 4}, {32, 2}, {36, 4}, {48, 2}, {84, 2}}, {50, 86, 90}},
        {"sound v0", FourCC("soun"), FourCC("twos"), 0, 40, {{24, 2}, {32, 4}}, {36}},
        {"sound v1", FourCC("soun"), FourCC("ima4"), 1, 56, {{36, 4}, {48, 4}}, {52}},
        {"sound v2", FourCC("soun"), FourCC("lpcm"), 2, 80, {{36, 4}, {40, 8}, {68, 4}}, {72}},
        {"text", FourCC("text"), FourCC("text"), 0, 65, {{16, 4}, {24, 2}, {38, 4}, {56, 2}}, {48, 58}},
        {"time code", FourCC("tmcd"), FourCC("tmcd"), 0, 34, {{16, 4}, {24, 4}, {28, 4}}, {32, 33}},
        {"timed text", FourCC("sbtl"), FourCC("tx3g"), 0, 72, {{16, 4}, {26, 2}, {38, 2}}, {20, 22, 40, 46}},
        {"other", FourCC("clcp"), FourCC("c608"), 0, 24, {{14, 2}}, {16, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UInt8> host(c.size);
        for (size_t i = 0; i < host.size(); ++i)
            host[i] = UInt8(i * 7 + 1);
        const SInt32 size = SInt32(c.size);
        std::memcpy(&host[0], &size, 4);
        std::memcpy(&host[4], &c.format, 4);
        std::memcpy(&host[16], &c.version, 2);
        std::vector<UInt8> big = host;
        QTDescriptionToBigEndian(big, c.mediaType);
        EXPECT_EQ(At32(big, 0), c.size);
        EXPECT_EQ(At32(big, 4), c.format);
        for (const auto& [at, width] : c.swapped)
            for (int k = 0; k < width; ++k)
                EXPECT_EQ(big[at + k], host[at + width - 1 - k]) << "offset " << at;
        for (size_t at : c.copied)
            EXPECT_EQ(big[at], host[at]) << "offset " << at;
        QTDescriptionFromBigEndian(big, c.mediaType);
        EXPECT_EQ(big, host);
    }
}

TEST(MovieDescriptionsTest, MediaLanguages)
{
    auto packed = [](const char* iso) { return UInt16((iso[0] - 0x60) << 10 | (iso[1] - 0x60) << 5 | (iso[2] - 0x60)); };
    struct Case {
        UInt16 field;
        SInt16 mac;
    } cases[] = {{packed("eng"), 0}, {packed("fra"), 1},  {packed("fre"), 1},    {packed("deu"), 2},
                 {packed("ger"), 2}, {packed("jpn"), 11}, {packed("cym"), 128},  {packed("und"), 0x7FFF},
                 {packed("xyz"), 0x7FFF}, {5, 5},         {0x7FFF, 0x7FFF}};
    for (const Case& c : cases)
        EXPECT_EQ(QTMacLanguageFromMediaField(c.field), c.mac) << std::hex << c.field;
    EXPECT_EQ(QTISOLanguageFieldFromMac(1), packed("fra"));
    EXPECT_EQ(QTISOLanguageFieldFromMac(0x7FFF), packed("und"));
}

}   // namespace
