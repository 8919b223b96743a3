// Sources whose samples start late or pause: the written edit lists, byte for byte, place each stretch
// where the source delivered it, copied and through encoders (which get silence for a pause in sound).

#include "ExportTestSupport.h"
#include "TestEncoders.h"

#include <utility>

namespace {

using namespace exporttest;

// Delivers its samples in stretches {first time, count} of its own scale, nothing between them; video
// frames last one unit each, sound comes in blocks.
struct TimedSource {
    // GetData compares this with 'vide' alone, so a source of some other type is served as 16-bit
    // stereo sound.
    OSType type = FourCC("soun");
    TimeScale scale = 8000;
    // Must hold at least one stretch, since End() reads the last one, and they must be in rising
    // order without overlap, since GetData takes the first that ends after the requested time.
    std::vector<std::pair<SInt32, SInt32>> stretches;
    SInt32 block = 1000;
    // The test compares the first copied picture with PatternFrame(64, 48, ...), so a change here
    // must be made there too.
    int width = 64, height = 48;
    // Holds the sample handed out last. GetData points dataPtr into it, so those bytes last only
    // until the next GetData call on the same source.
    Bytes buffer;

    // Pauses and lead count towards the end: {0, 8000}, {12000, 8000} ends at 20000 although only
    // 16000 frames are delivered.
    SInt32 End() const { return stretches.back().first + stretches.back().second; }
    // Makes n stereo frames, four bytes each, 16-bit big-endian as 'twos' requires. The values
    // depend on the absolute frame number, so a block that lands at the wrong time differs in its
    // bytes: frame 1 begins with (2 * 31 + 1) = 63, frame 2000 with 124001 & 0x7FFF = 25697.
    static Bytes PCM(SInt32 first, SInt32 n)
    {
        Bytes b;
        for (SInt32 i = first; i < first + n; ++i)
            for (int c = 0; c < 2; ++c) {
                const UInt16 v = UInt16(((i * 2 + c) * 31 + 1) & 0x7FFF);
                b.push_back(UInt8(v >> 8));
                b.push_back(UInt8(v));
            }
        return b;
    }

    // Answers the exporter's questions about the format through the refcon, copying each value out
    // in the size its property has. Properties not listed get -2 and leave the value untouched.
    static OSErr GetProperty(SRefCon refcon, SInt32, OSType property, void* value)
    {
        const auto* s = static_cast<const TimedSource*>(refcon);
        switch (property) {
        // The duration is given in the source's own scale and reaches to the end of the last
        // stretch, so the pauses are part of it.
        case FourCC("dura"): {
            TimeRecord r{};
            r.value = s->End();
            r.scale = s->scale;
            std::memcpy(value, &r, sizeof(r));
            return noErr;
        }
        case FourCC("wdth"):
        case FourCC("hegt"): {
            // Sizes travel as 16.16 fixed point: a width of 64 becomes 0x00400000.
            const Fixed v = Fixed(property == FourCC("wdth") ? s->width : s->height) << 16;
            std::memcpy(value, &v, 4);
            return noErr;
        }
        case FourCC("ssrt"): {
            // The unsigned 16.16 type is needed for rates of 32768 and above; 8000 becomes
            // 0x1F400000.
            const UnsignedFixed v = UnsignedFixed(s->scale) << 16;
            std::memcpy(value, &v, 4);
            return noErr;
        }
        case FourCC("ssct"): {
            const OSType v = FourCC("twos");
            std::memcpy(value, &v, 4);
            return noErr;
        }
        case FourCC("ssss"):
        case FourCC("sscc"): {
            // Sixteen bits and two channels have to agree with the bytes PCM() makes.
            const SInt16 v = property == FourCC("ssss") ? 16 : 2;
            std::memcpy(value, &v, 2);
            return noErr;
        }
        default: return -2;
        }
    }

    // Answers a request that falls in a gap with the start of the next stretch and says so in
    // actualTime, which is how the exporter learns of the gap. With {0, 8000}, {12000, 8000}, a
    // request for 8000 passes over the first stretch, which ends there, and returns 1000 frames at
    // 12000.
    static OSErr GetData(SRefCon refcon, MovieExportGetDataParams* p)
    {
        auto* s = static_cast<TimedSource*>(refcon);
        for (const auto& [at, count] : s->stretches) {
            if (p->requestedTime >= at + count)
                continue;
            const SInt32 from = std::max<SInt32>(p->requestedTime, at);
            // A block stops at the end of its stretch, so one delivery never spans a pause. A
            // request for 7500 in a stretch ending at 8000 gives 500 frames, not 1000.
            const SInt32 n = s->type == FourCC("vide") ? 1 : std::min(s->block, at + count - from);
            s->buffer = s->type == FourCC("vide") ? PatternFrame(s->width, s->height, from) : PCM(from, n);
            p->actualTime = from;
            p->actualSampleCount = n;
            p->durationPerSample = 1;
            p->descType = s->type == FourCC("vide") ? FourCC("2vuy") : FourCC("twos");
            p->dataPtr = reinterpret_cast<Ptr>(s->buffer.data());
            p->dataSize = SInt32(s->buffer.size());
            p->desc = nullptr;
            p->sampleFlags = 0;
            return noErr;
        }
        // Past the last stretch the source ends by delivering zero bytes with noErr, not by an
        // error.
        p->dataSize = 0;
        return noErr;
    }
};

// One entry of an edit list. The duration counts in the movie's scale but mediaTime in the track's
// media scale; a mediaTime of -1 marks an empty edit, in which nothing is shown or heard.
struct Edit {
    SInt32 duration, mediaTime;
};

// The 'elst' atom the edits make: version 0, rate 1.0 each; empty when no edit list is expected.
Bytes EditListOf(const std::vector<Edit>& edits)
{
    Bytes b;
    if (edits.empty())
        return b;
    // Appends the four bytes from the highest down, as the file format is big-endian whatever the
    // host is.
    const auto put = [&](UInt32 v) {
        for (int i = 3; i >= 0; --i)
            b.push_back(UInt8(v >> (8 * i)));
    };
    // The 16 bytes are size, type, version with flags, and entry count; each entry adds three
    // 4-byte fields. Two edits give 40 bytes.
    put(UInt32(16 + 12 * edits.size()));
    put(FourCC("elst"));
    put(0);
    put(UInt32(edits.size()));
    // The cast turns a mediaTime of -1 into 0xFFFFFFFF, the form an empty edit has in the file.
    for (const Edit& e : edits)
        put(UInt32(e.duration)), put(UInt32(e.mediaTime)), put(0x00010000);
    return b;
}

// What a written file says of its time: the movie's scale and each track's 'elst' bytes by handler type.
struct Written {
    UInt32 movieScale = 0;
    std::vector<std::pair<OSType, Bytes>> editLists;
};
// Walks moov and its tracks in file order. Without a 'moov' the result is a scale of 0 and no
// tracks, which the callers' expectations then report.
Written ReadWritten(const Bytes& f)
{
    Written w;
    AtomAt moov{}, mvhd{};
    if (!FindAtom(f, 0, f.size(), {FourCC("moov")}, &moov))
        return w;
    // In a version 0 'mvhd' the time scale follows the 8-byte header, version with flags, and two
    // 4-byte dates, hence offset 20.
    if (FindAtom(f, moov.offset + 8, moov.offset + moov.size, {FourCC("mvhd")}, &mvhd))
        w.movieScale = LoadBE32(&f[mvhd.offset + 20]);
    for (const AtomAt& trak : AtomsIn(f, moov.offset + 8, moov.offset + moov.size)) {
        if (trak.type != FourCC("trak"))
            continue;
        AtomAt hdlr{}, elst{};
        const size_t from = trak.offset + 8, to = trak.offset + trak.size;
        // The handler type sits at 16: after the header, version with flags, and the component
        // type. A track without 'hdlr' is recorded as type 0 so that it still counts.
        const OSType handler =
            FindAtom(f, from, to, {FourCC("mdia"), FourCC("hdlr")}, &hdlr) ? LoadBE32(&f[hdlr.offset + 16]) : 0;
        // Stays empty when the track has no 'elst', which equals what EditListOf gives for no
        // edits. When present, the whole atom is taken, header included.
        Bytes list;
        if (FindAtom(f, from, to, {FourCC("edts"), FourCC("elst")}, &elst))
            list.assign(f.begin() + std::ptrdiff_t(elst.offset), f.begin() + std::ptrdiff_t(elst.offset + elst.size));
        w.editLists.push_back({handler, list});
    }
    return w;
}

class StartGapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        ASSERT_FALSE(dir.path.empty());
    }
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }
    TempDir dir;
};

TEST_F(StartGapTest, EditListsPlaceWhatTheSourcesDeliver)
{
    // Must outlive the exports below, as its destructor takes the makers out again. Cases with
    // codec 0 ask for no encoder.
    TestEncoders encoders({FourCC("avc1")}, {FourCC("aac ")});
    using Stretches = std::vector<std::pair<SInt32, SInt32>>;
    // Expected durations are in movieScale. A sound start of 2000 at 8000 per second is 0.25 s, or
    // 150 ticks of 600, and 16000 frames are 1200 ticks. A start of 2001 would be 150.075 ticks,
    // so that case expects a scale of 8000, where it is exact. A track that plays its media from 0
    // in one piece expects no list.
    struct Case {
        const char* name;
        Stretches video;   // 25 per second
        Stretches sound;   // 8000 per second
        OSType videoCodec, soundCodec;
        bool reorder;
        UInt32 movieScale;
        std::vector<Edit> videoEdits, soundEdits;
    } cases[] = {
        {"sound 0.25 s late", {{0, 50}}, {{2000, 16000}}, 0, 0, false, 600, {}, {{150, -1}, {1200, 0}}},
        {"sound late between the ticks of 600",
         {{0, 50}},
         {{2001, 16000}},
         0,
         0,
         false,
         8000,
         {},
         {{2001, -1}, {16000, 0}}},
        {"sound pausing for 0.5 s",
         {{0, 50}},
         {{0, 8000}, {12000, 8000}},
         0,
         0,
         false,
         600,
         {},
         {{600, 0}, {300, -1}, {600, 8000}}},
        {"sound late and pausing",
         {{0, 50}},
         {{800, 4000}, {8800, 4000}},
         0,
         0,
         false,
         600,
         {},
         {{60, -1}, {300, 0}, {300, -1}, {300, 4000}}},
        {"picture 0.2 s late", {{5, 45}}, {{0, 16000}}, 0, 0, false, 600, {{120, -1}, {1080, 0}}, {}},
        {"encoded sound late", {{0, 50}}, {{2000, 16000}}, 0, FourCC("aac "), false, 600, {}, {{150, -1}, {1200, 0}}},
        // The pause becomes silence in the media: one edit over all of it, which is written as none.
        {"encoded sound pausing", {{0, 50}}, {{0, 8000}, {12000, 8000}}, 0, FourCC("aac "), false, 600, {}, {}},
        {"encoded picture late", {{5, 45}}, {{0, 16000}}, FourCC("avc1"), 0, false, 600, {{120, -1}, {1080, 0}}, {}},
        // A reordering encoder shows its first picture a frame into the media.
        {"encoded reordered picture late",
         {{5, 45}},
         {{0, 16000}},
         FourCC("avc1"),
         0,
         true,
         600,
         {{120, -1}, {1080, 1}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The video maker copies this switch into the encoder it makes, so it has to be set before
        // the export starts.
        EncoderLog().reorder = c.reorder;
        ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        ASSERT_NE(e, nullptr);
        if (c.videoCodec || c.soundCodec) {
            QTAtomContainer settings = CodecSettings(c.videoCodec, c.soundCodec);
            ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(e, settings), noErr);
            QTDisposeAtomContainer(settings);
        }
        TimedSource video, sound;
        // The scale must equal the 25 passed to MovieExportAddDataSource below; the sound source
        // keeps its defaults, which suit the 8000 given there.
        video.type = FourCC("vide"), video.scale = 25, video.stretches = c.video;
        sound.stretches = c.sound;
        SInt32 id = 0;
        // The picture is added first, and the checks on editLists[0] and [1] rely on that order.
        // The refcon is the address of a local, so both sources must live until the export
        // returns.
        ASSERT_EQ(MovieExportAddDataSource(e, FourCC("vide"), 25, &id, TimedSource::GetProperty, TimedSource::GetData,
                                           &video),
                  noErr);
        ASSERT_EQ(MovieExportAddDataSource(e, FourCC("soun"), 8000, &id, TimedSource::GetProperty, TimedSource::GetData,
                                           &sound),
                  noErr);
        const std::string out = Path("gap.mov");
        // The cases share one path, so the file of the case before is removed; an export that
        // wrote nothing cannot then pass on old bytes.
        std::remove(out.c_str());
        Handle alias = AliasOf(out);
        ASSERT_EQ(MovieExportFromProceduresToDataRef(e, alias, FourCC("alis")), noErr);
        DisposeHandle(alias);
        CloseComponent(e);

        const Written w = ReadWritten(ReadFile(out));
        EXPECT_EQ(w.movieScale, c.movieScale);
        ASSERT_EQ(w.editLists.size(), 2u);
        EXPECT_EQ(w.editLists[0].first, FourCC("vide"));
        EXPECT_EQ(w.editLists[0].second, EditListOf(c.videoEdits));
        EXPECT_EQ(w.editLists[1].first, FourCC("soun"));
        EXPECT_EQ(w.editLists[1].second, EditListOf(c.soundEdits));

        // Samples as delivered; an encoder's sound has silence in the pause.
        Movie m = OpenMovie(out);
        ASSERT_NE(m, nullptr);
        // The expected sound is rebuilt from the same PCM() the source used. It also holds for the
        // encoded cases, because the test sound encoder only cuts its input into packets and
        // leaves the bytes alone.
        Bytes pcm;
        for (size_t i = 0; i < c.sound.size(); ++i) {
            // Only the gaps between stretches are filled: a late start stays an empty edit and
            // adds no silence. For {0, 8000}, {12000, 8000} the pause is 4000 frames, or 16000
            // zero bytes.
            if (i > 0 && c.soundCodec) {
                const SInt32 pause = c.sound[i].first - (c.sound[i - 1].first + c.sound[i - 1].second);
                pcm.insert(pcm.end(), size_t(pause) * 4, 0);
            }
            const Bytes part = TimedSource::PCM(c.sound[i].first, c.sound[i].second);
            pcm.insert(pcm.end(), part.begin(), part.end());
        }
        EXPECT_TRUE(ContentOf(m, FourCC("soun")).all == pcm);
        const MediaContent frames = ContentOf(m, FourCC("vide"));
        SInt32 count = 0;
        for (const auto& s : c.video)
            count += s.second;
        EXPECT_EQ(frames.samples, count);
        // Encoded pictures are left out because the test encoder alters their bytes. The expected
        // frame is drawn for the stretch's first time, 5 in the late case, not for 0.
        if (!c.videoCodec && !frames.each.empty()) {
            EXPECT_TRUE(frames.each.front() == PatternFrame(64, 48, c.video.front().first));
        }
        DisposeMovie(m);
    }
    // The log is shared by the whole process, so the switch is put back for whatever runs next.
    EncoderLog().reorder = false;
}

// Our own movie with a late and pausing sound track (empty edits put in by InsertEmptyTrackSegment),
// flattened by the movie exporter whole and over ranges that start in the lead, in the media and in the
// pause: the empty edits stay where they were.
TEST_F(StartGapTest, FlattenedRangesKeepEmptyEdits)
{
    PatternMovie pm;
    ASSERT_NO_FATAL_FAILURE(MakePatternMovie(Path("pattern.raw"), 50, 2.0, &pm));
    Track sound = GetMovieIndTrackType(pm.movie, 1, FourCC("soun"), movieTrackMediaType);
    ASSERT_NE(sound, nullptr);
    // The pause goes in before the lead so that 600 still means one second into the sound. The
    // lead then moves it: silence 0-150, sound 150-750, pause 750-1050, sound 1050-1650.
    ASSERT_EQ(InsertEmptyTrackSegment(sound, 600, 300), noErr);   // a pause after 1 s
    ASSERT_EQ(InsertEmptyTrackSegment(sound, 0, 150), noErr);     // and 0.25 s late
    // Each range cuts that layout. From 450 for 900 ticks there are 300 ticks of the first sound,
    // the pause, and 300 of the second. The copied media begins 4000 frames in, so the second
    // part, at 8000 in the source, is at 4000 in the copy. From 900, 150 ticks of pause remain and
    // the media starts with the second part, at 0.
    struct Case {
        const char* name;
        TimeValue start, duration;   // 600 per second
        std::vector<Edit> soundEdits;
    } cases[] = {
        {"whole", 0, 1650, {{150, -1}, {600, 0}, {300, -1}, {600, 8000}}},
        {"from inside the lead", 75, 1425, {{75, -1}, {600, 0}, {300, -1}, {450, 8000}}},
        // The copy starts at the first sample shown, 0.5 s into the media.
        {"from inside the media", 450, 900, {{300, 0}, {300, -1}, {300, 4000}}},
        {"from inside the pause", 900, 600, {{150, -1}, {450, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        ASSERT_NE(e, nullptr);
        const std::string out = Path("flat.mov");
        std::remove(out.c_str());
        Handle alias = AliasOf(out);
        ASSERT_EQ(MovieExportToDataRef(e, alias, FourCC("alis"), pm.movie, nullptr, c.start, c.duration), noErr);
        DisposeHandle(alias);
        CloseComponent(e);
        const Written w = ReadWritten(ReadFile(out));
        EXPECT_EQ(w.movieScale, 600u);
        // Without this flag a file lacking a sound track would pass, since the loop would have
        // nothing to compare.
        bool seen = false;
        for (const auto& [handler, list] : w.editLists)
            if (handler == FourCC("soun")) {
                seen = true;
                EXPECT_EQ(list, EditListOf(c.soundEdits));
            }
        EXPECT_TRUE(seen);
    }
}

// The same movie through the movie exporter's cursors: its sound copied beside recompressed pictures, and
// both recompressed by the MPEG-4 exporter, whose sound encoder gets silence for the pause.
TEST_F(StartGapTest, CursorsDeliverPausesWhereTheyWere)
{
    TestEncoders encoders({FourCC("avc1")}, {FourCC("aac ")});
    PatternMovie pm;
    ASSERT_NO_FATAL_FAILURE(MakePatternMovie(Path("pattern.raw"), 50, 2.0, &pm));
    Track sound = GetMovieIndTrackType(pm.movie, 1, FourCC("soun"), movieTrackMediaType);
    ASSERT_NE(sound, nullptr);
    ASSERT_EQ(InsertEmptyTrackSegment(sound, 600, 300), noErr);
    ASSERT_EQ(InsertEmptyTrackSegment(sound, 0, 150), noErr);
    struct Case {
        const char* name;
        OSType exporter;
        TimeValue start, duration;
        std::vector<Edit> soundEdits;
        // Frame numbers in the pattern's PCM, end excluded. The range from 450 for 900 ticks takes
        // 4000-8000 before the pause and 8000-12000 after it.
        SInt32 from, to;   // the sound frames in the file
        // A pause of 300 ticks is 0.5 s, or 4000 frames at 8000 per second. Encoded, it is part of
        // the media, so one edit of 600 + 300 + 600 = 1500 ticks covers everything after the lead.
        SInt32 silence;    // frames of silence the encoder got for the pause (0: copied)
    } cases[] = {
        {"copied, whole", FourCC("MooV"), 0, 1650, {{150, -1}, {600, 0}, {300, -1}, {600, 8000}}, 0, 16000, 0},
        {"copied, from inside the media", FourCC("MooV"), 450, 900, {{300, 0}, {300, -1}, {300, 4000}}, 4000, 12000, 0},
        {"encoded, whole", FourCC("mpg4"), 0, 1650, {{150, -1}, {1500, 0}}, 0, 16000, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComponentInstance e = OpenDefaultComponent(MovieExportType, c.exporter);
        ASSERT_NE(e, nullptr);
        // Naming only a video codec leaves the sound to be copied. The MPEG-4 exporter runs on its
        // own defaults.
        if (c.exporter == FourCC("MooV")) {
            QTAtomContainer settings = CodecSettings(FourCC("avc1"), 0);
            ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(e, settings), noErr);
            QTDisposeAtomContainer(settings);
        }
        const std::string out = Path("cursor.mov");
        std::remove(out.c_str());
        Handle alias = AliasOf(out);
        ASSERT_EQ(MovieExportToDataRef(e, alias, FourCC("alis"), pm.movie, nullptr, c.start, c.duration), noErr);
        DisposeHandle(alias);
        CloseComponent(e);
        const Written w = ReadWritten(ReadFile(out));
        EXPECT_EQ(w.movieScale, 600u);
        bool seen = false;
        for (const auto& [handler, list] : w.editLists)
            if (handler == FourCC("soun")) {
                seen = true;
                EXPECT_EQ(list, EditListOf(c.soundEdits));
            }
        EXPECT_TRUE(seen);
        // The sound's frames in order, the pause silent when encoded.
        Bytes want(pm.pcm.begin() + c.from * 4, pm.pcm.begin() + c.to * 4);
        // The pause falls before source frame 8000, at four bytes a frame. Encoded whole, 16000
        // zero bytes go in at byte 32000; for the copied cases the count is 0 and nothing is
        // inserted.
        want.insert(want.begin() + (8000 - c.from) * 4, size_t(c.silence) * 4, 0);
        Movie m = OpenMovie(out);
        ASSERT_NE(m, nullptr);
        const Bytes got = ContentOf(m, FourCC("soun")).all;
        // Compared apart from the content so that a failure shows the two lengths.
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        DisposeMovie(m);
    }
}

}   // namespace
