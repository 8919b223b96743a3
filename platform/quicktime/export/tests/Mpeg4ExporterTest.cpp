// The MPEG-4 exporters and recompression: brands, Finder types and the 'mdat' layout of the MPEG-4 files
// with their one backward write, the M4A conversion's walk over them, a reserved header, settings refused
// before the file is made, movies read only through the movie exporter's procedures (an override in front
// of it serves them), carried codecs passed through, and the movie exporter recompressing a movie and
// procedures through an encoder.

#include "ExportTestSupport.h"
#include "TestEncoders.h"

#include <QuickTimeTesting/TFakeComponent.h>
#include <QuickTimeTesting/TCapturingOverride.h>
#include <QuickTimeTesting/TRecordingAliasHandler.h>

#include <algorithm>
#include <string>

namespace {

using namespace exporttest;

// Reads a big-endian 32-bit word, the form of atom sizes and types. There is no bounds check: the
// caller has to see to it that at + 4 does not exceed the size of b.
UInt32 Word(const Bytes& b, size_t at) { return LoadBE32(&b[at]); }

// Googletest makes a new fixture object for each test, so each has its own temporary folder member
// and tests may use the same file names. EnterMovies has to succeed before a test opens its first
// component.
class Mpeg4ExporterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        ASSERT_FALSE(dir.path.empty());
    }
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }
    TempDir dir;
};

// Video '2vuy' frames and 16-bit stereo PCM, added to an exporter (the video left out when asked).
struct Sources {
    // Add hands out the addresses of these members as reference constants, so a Sources object has
    // to stay in place and alive until the export has run.
    LocalSource video, sound;
    Sources()
    {
        sound.type = FourCC("soun");
        // 16000 sample frames at a scale of 8000 are 2 seconds, as long as the 50 video frames at
        // 25 per second that the tests expect from the video source.
        sound.scale = 8000;
        sound.count = 16000;
    }
    OSErr Add(ComponentInstance e, bool withVideo = true)
    {
        SInt32 id = 0;
        if (withVideo) {
            // Video is added before sound, and a failure returns at once without adding the sound.
            // The scale given to the exporter is the source's own, so the times in its requests
            // need no conversion by the source.
            if (const ComponentResult r = MovieExportAddDataSource(e, FourCC("vide"), video.scale, &id,
                                                                   LocalSource::GetProperty, LocalSource::GetData, &video))
                return OSErr(r);
        }
        return OSErr(MovieExportAddDataSource(e, FourCC("soun"), sound.scale, &id, LocalSource::GetProperty,
                                              LocalSource::GetData, &sound));
    }
};

// Returns 0 when the file cannot be found or its Finder information cannot be read. No test
// expects 0, so such a failure shows up as a wrong type.
OSType FinderTypeOf(const std::string& path)
{
    FSRef ref;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr)
        return 0;
    FSCatalogInfo info{};
    if (FSGetCatalogInfo(&ref, kFSCatInfoFinderInfo, &info, nullptr, nullptr, nullptr) != noErr)
        return 0;
    FileInfo fi;
    // The catalog record holds the Finder information as plain bytes. Copying them into a FileInfo
    // avoids reading the array through a pointer of another type.
    std::memcpy(&fi, info.finderInfo, sizeof(fi));
    return fi.fileType;
}

// The walk of the conversion to an M4A file, as the system's utility library does it over the top-level
// atoms by their 32-bit size fields: the last 'mdat' above 256 bytes is the media atom, the last 'moov'
// of 256 bytes to 256 MB the movie atom; 'wide', 'free', 'skip', 'ftyp' and smaller 'mdat' atoms are passed
// over, anything else ends the walk. It goes on only when both were found and the media atom lies at 32
// or at 40 or more (room for its 32-byte type atom) and within 256 MB; then 'moov' must start with 'mvhd'
// and hold a sound track whose first description is 'mp4a' or 'alac'.
bool M4AWalkAccepts(const Bytes& f, std::string* why)
{
    // -1 stands for not found, since 0 is a valid offset.
    SInt64 media = -1, movie = -1;
    size_t movieSize = 0;
    for (size_t at = 0; at + 8 <= f.size();) {
        const UInt32 size32 = Word(f, at);
        const OSType type = Word(f, at + 4);
        UInt64 size = size32;
        // A 32-bit size of 1 says that the real size follows the type as a 64-bit number. It is
        // used only for stepping on: the tests for 'mdat' and 'moov' look at size32, so an 'mdat'
        // with a 64-bit header is passed over and not taken as the media atom.
        if (size32 == 1 && at + 16 <= f.size())
            size = UInt64(Word(f, at + 8)) << 32 | Word(f, at + 12);
        // Covers a size of 0, with which the walk would stay at the same atom for good, and sizes
        // too small for the atom's own header.
        if (size < 8)
            break;
        if (type == FourCC("mdat")) {
            if (size32 > 256)
                media = SInt64(at);
        } else if (type == FourCC("moov")) {
            // A 'moov' out of range ends the walk, but atoms noted before it stay noted, so the
            // result then depends on what came earlier.
            if (size32 < 256 || size32 > 0x10000000)
                break;
            movie = SInt64(at), movieSize = size32;
        } else if (type != FourCC("wide") && type != FourCC("free") && type != FourCC("skip") &&
                   type != FourCC("ftyp")) {
            break;
        }
        at += size_t(size);
    }
    if (media < 0 || movie < 0)
        return *why = "no media or movie atom", false;
    // A 24-byte 'ftyp' and the 8-byte 'wide' put 'mdat' at 32, a 32-byte 'ftyp' puts it at 40, and
    // both pass. A position such as 36 lies in the gap between them and is refused.
    if (media > 0x10000000 || (media != 32 && media < 40))
        return *why = "media atom at " + std::to_string(media), false;
    const std::vector<AtomAt> children = AtomsIn(f, size_t(movie) + 8, size_t(movie) + movieSize);
    if (children.empty() || children.front().type != FourCC("mvhd"))
        return *why = "no 'mvhd' first", false;
    for (const AtomAt& t : children) {
        AtomAt hdlr{}, stsd{};
        // In 'hdlr' the 8-byte header, 4 bytes of version and flags and the 4-byte component type
        // come before the sub type, which is therefore at 16. A track without 'hdlr', or one that
        // is not sound, is passed over and the search goes on.
        if (t.type != FourCC("trak") || !FindAtom(f, t.offset + 8, t.offset + t.size, {FourCC("mdia"), FourCC("hdlr")}, &hdlr) ||
            Word(f, hdlr.offset + 16) != FourCC("soun"))
            continue;
        // The type of the first description is at 20: an 8-byte header, version and flags, the
        // entry count, and the size of the entry, 4 bytes each. A sound track of another format
        // does not end the search; a later one may still match.
        if (FindAtom(f, t.offset + 8, t.offset + t.size,
                     {FourCC("mdia"), FourCC("minf"), FourCC("stbl"), FourCC("stsd")}, &stsd) &&
            (Word(f, stsd.offset + 20) == FourCC("mp4a") || Word(f, stsd.offset + 20) == FourCC("alac")))
            return true;
    }
    return *why = "no 'mp4a' sound track", false;
}

TEST_F(Mpeg4ExporterTest, RegisteredWithTheirTypesAndDefaults)
{
    struct Case {
        OSType subType, extension;
    } cases[] = {{FourCC("mpg4"), FourCC("mp4 ")}, {FourCC("M4V "), FourCC("m4v ")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subType);
        // The same bit stands in the flags and in the flags mask, so the search finds only a
        // component that has this flag set.
        ComponentDescription cd{MovieExportType, c.subType, FourCC("appl"), 0x80000, 0x80000};
        const Component found = FindNextComponent(nullptr, &cd);
        ASSERT_NE(found, nullptr);
        ComponentInstance e = OpenComponent(found);
        ASSERT_NE(e, nullptr);
        OSType ext = 0;
        EXPECT_EQ(MovieExportGetFileNameExtension(e, &ext), noErr);
        EXPECT_EQ(ext, c.extension);
        // Their defaults name the codecs these files carry, and come back accepted.
        QTAtomContainer settings = nullptr;
        ASSERT_EQ(MovieExportGetSettingsAsAtomContainer(e, &settings), noErr);
        ExportVideoSettings v;
        ExportSoundSettings s;
        ASSERT_EQ(ExportParseSettings(settings, &v, &s), noErr);
        const OSType codec = v.spatial.codecType;   // copies: the record is packed
        const UInt32 quality = v.spatial.spatialQuality;
        EXPECT_EQ(codec, FourCC("avc1"));
        EXPECT_EQ(quality, UInt32(codecNormalQuality));
        EXPECT_EQ(s.format, FourCC("aac "));
        // The container goes back unchanged into the instance it came from, which shows that the
        // exporter reads the form it writes.
        EXPECT_EQ(MovieExportSetSettingsFromAtomContainer(e, settings), noErr);
        QTDisposeAtomContainer(settings);
        CloseComponent(e);
    }
}

TEST_F(Mpeg4ExporterTest, FilesCarryTheirBrandsTypesAndLayout)
{
    // These encoders make predictable samples: a video frame comes out as its Xor5A form and the
    // sound bytes come out as they went in. The comparisons below can therefore ask for exact
    // equality.
    TestEncoders encoders({FourCC("avc1")}, {FourCC("aac ")});
    struct Case {
        const char* name;
        OSType subType;
        bool video;
        // The first word is the size of the whole atom, 24 for six words and 32 for eight. In the
        // sound-only lists the seven meaningful words make 28 bytes, and the zero word fills them
        // up to 32. Without it 'mdat' would start at 36, a position M4AWalkAccepts refuses.
        std::vector<UInt32> ftyp;   // words, size first
        // Offset of 'mdat': the size of 'ftyp' plus the 8 bytes of 'wide', so 24 + 8 = 32 or 32 +
        // 8 = 40.
        size_t mdat;
        OSType fileType;
    } cases[] = {
        {"mpg4", FourCC("mpg4"), true, {24, FourCC("ftyp"), FourCC("mp42"), 0, FourCC("mp42"), FourCC("isom")}, 32,
         FourCC("mpg4")},
        {"M4V", FourCC("M4V "), true,
         {32, FourCC("ftyp"), FourCC("M4V "), 0, FourCC("M4V "), FourCC("M4A "), FourCC("mp42"), FourCC("isom")}, 40,
         FourCC("M4V ")},
        {"mpg4 sound only", FourCC("mpg4"), false,
         {32, FourCC("ftyp"), FourCC("M4A "), 0, FourCC("M4A "), FourCC("mp42"), FourCC("isom"), 0}, 40, FourCC("M4A ")},
        {"M4V sound only", FourCC("M4V "), false,
         {32, FourCC("ftyp"), FourCC("M4A "), 0, FourCC("M4A "), FourCC("mp42"), FourCC("isom"), 0}, 40, FourCC("M4A ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComponentInstance e = OpenDefaultComponent(MovieExportType, c.subType);
        ASSERT_NE(e, nullptr);
        Sources src;
        ASSERT_EQ(src.Add(e, c.video), noErr);
        const std::string out = Path(std::string(c.name) + ".mp4");
        Handle alias = AliasOf(out);
        std::vector<RecordedDataCall> writes;
        {
            // The recorder lives only in this block, so the reads and the reopening of the file
            // further down are not among its calls. The writes have to be copied out before it
            // goes.
            TRecordingAliasHandler recorder;
            ASSERT_EQ(MovieExportFromProceduresToDataRef(e, alias, FourCC("alis")), noErr);
            writes = recorder.Calls(kDataHWrite64Select);
        }
        DisposeHandle(alias);
        CloseComponent(e);
        const Bytes f = ReadFile(out);
        // A fatal check, since the word reads that follow index straight into the bytes and would
        // run past the end of a shorter file.
        ASSERT_GT(f.size(), c.mdat + 8);
        for (size_t i = 0; i < c.ftyp.size(); ++i)
            EXPECT_EQ(Word(f, 4 * i), c.ftyp[i]) << "ftyp word " << i;
        EXPECT_EQ(Word(f, c.mdat - 8), 8u);
        EXPECT_EQ(Word(f, c.mdat - 4), FourCC("wide"));
        EXPECT_EQ(Word(f, c.mdat + 4), FourCC("mdat"));
        const UInt32 mdat = Word(f, c.mdat);
        // The 'mdat' size comes from the file itself, so it has to be shown to leave room for a
        // following atom header before it is used as an index.
        ASSERT_LT(c.mdat + mdat + 8, f.size());
        EXPECT_EQ(Word(f, c.mdat + mdat + 4), FourCC("moov"));
        // The offset of 'moov' plus its size is the length of the file, so nothing follows the
        // movie atom.
        EXPECT_EQ(c.mdat + mdat + Word(f, c.mdat + mdat), f.size());
        EXPECT_EQ(FinderTypeOf(out), c.fileType);
        // Forward writes, and one back: the 32-bit 'mdat' size, last.
        int backward = 0;
        SInt64 end = 0;
        for (const RecordedDataCall& w : writes) {
            // end is the furthest point written so far, and a write that starts below it goes
            // back. After the 4-byte write at 'mdat' the maximum keeps end where it was, so a
            // later write at the end of the file would still count as forward.
            if (w.offset < end) {
                ++backward;
                EXPECT_EQ(w.offset, SInt64(c.mdat));
                EXPECT_EQ(w.size, 4);
            }
            end = std::max(end, w.offset + w.size);
        }
        EXPECT_EQ(backward, 1);
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back().offset, SInt64(c.mdat));
        std::string why;
        EXPECT_TRUE(M4AWalkAccepts(f, &why)) << why;
        // The samples as the encoders made them, in ISO sample entries.
        Movie m = OpenMovie(out);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(GetMovieTrackCount(m), c.video ? 2 : 1);
        if (c.video) {
            const MediaContent video = ContentOf(m, FourCC("vide"));
            ASSERT_EQ(video.samples, 50);
            // Steps of 7 take in frames 0, 7, 14 and so on up to 49, so both the first and the
            // last are compared. The fatal count check above keeps the index in range.
            for (SInt32 k = 0; k < 50; k += 7) {
                const Bytes frame = src.video.FrameBytes(k);
                EXPECT_TRUE(video.each[size_t(k)] == Xor5A(frame.data(), frame.size())) << k;
            }
        }
        EXPECT_TRUE(ContentOf(m, FourCC("soun")).all == src.sound.PCMBytes(0, 16000));
        DisposeMovie(m);
        AtomAt hdlr{};
        // c.mdat + mdat is where 'moov' starts, and 8 more bytes skip its header, so the path
        // begins at the children of 'moov'.
        ASSERT_TRUE(FindAtom(f, c.mdat + mdat + 8, f.size(), {FourCC("trak"), FourCC("mdia"), FourCC("hdlr")}, &hdlr));
        EXPECT_EQ(Word(f, hdlr.offset + 12), 0u);   // ISO handlers name no component type
        // The log is not reset between the cases, so from the second case on this also goes over
        // the entries of the earlier ones.
        for (ExportForm form : EncoderLog().forms)
            EXPECT_EQ(form, ExportForm::ISO);
    }
}

TEST_F(Mpeg4ExporterTest, AReservedHeaderStaysInFront)
{
    TestEncoders encoders({FourCC("avc1")}, {FourCC("aac ")});
    const std::string out = Path("reserved.mp4");
    {
        // The reserving alias handler has to exist before the export opens its data reference, and
        // it goes away with the block, before the file is examined.
        THeaderReservingAlias reserve;
        ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("mpg4"));
        ASSERT_NE(e, nullptr);
        Sources src;
        ASSERT_EQ(src.Add(e), noErr);
        Handle alias = AliasOf(out);
        ASSERT_EQ(MovieExportFromProceduresToDataRef(e, alias, FourCC("alis")), noErr);
        DisposeHandle(alias);
        CloseComponent(e);
    }
    const Bytes f = ReadFile(out);
    // Everything the exporter writes is shifted by this many bytes: 'ftyp' starts at s0, and
    // 'mdat' at s0 + 24 + 8.
    const size_t s0 = THeaderReservingAlias::kHeader;
    ASSERT_GT(f.size(), s0 + 40);
    EXPECT_EQ(Word(f, 0), UInt32(s0));
    EXPECT_EQ(Word(f, 4), FourCC("free"));
    EXPECT_TRUE(std::all_of(f.begin() + 8, f.begin() + SInt64(s0), [](UInt8 b) { return b == 0; }));
    EXPECT_EQ(Word(f, s0 + 4), FourCC("ftyp"));
    EXPECT_EQ(Word(f, s0 + 32 + 4), FourCC("mdat"));
    // M4AWalkAccepts takes an 'mdat' as the media atom only above 256 bytes, so a smaller one
    // would make the walk below fail for a reason unrelated to the reserved header.
    EXPECT_GT(Word(f, s0 + 32), 256u);
    std::string why;
    EXPECT_TRUE(M4AWalkAccepts(f, &why)) << why;
    Movie m = OpenMovie(out);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ContentOf(m, FourCC("vide")).samples, 50);
    DisposeMovie(m);
}

TEST_F(Mpeg4ExporterTest, CarriedCodecsPassThrough)
{
    // Samples that already are H.264 and AAC are copied: no encoder is made.
    TestEncoders encoders({FourCC("avc1")}, {FourCC("aac ")});
    // Only the type is changed: the bytes are still those of LocalSource, neither real H.264 nor
    // real AAC. The exporter has just the label to go by, and the unchanged bytes can be
    // recognized in the file afterwards.
    struct Relabel {
        static OSErr Video(SRefCon r, MovieExportGetDataParams* p)
        {
            const OSErr err = LocalSource::GetData(r, p);
            p->descType = FourCC("avc1");
            return err;
        }
        static OSErr Sound(SRefCon r, MovieExportGetDataParams* p)
        {
            const OSErr err = LocalSource::GetData(r, p);
            p->descType = FourCC("mp4a");
            return err;
        }
    };
    ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("M4V "));
    ASSERT_NE(e, nullptr);
    Sources src;
    SInt32 id = 0;
    ASSERT_EQ(MovieExportAddDataSource(e, FourCC("vide"), 25, &id, LocalSource::GetProperty, Relabel::Video, &src.video), noErr);
    ASSERT_EQ(MovieExportAddDataSource(e, FourCC("soun"), 8000, &id, LocalSource::GetProperty, Relabel::Sound, &src.sound), noErr);
    const std::string out = Path("copy.m4v");
    Handle alias = AliasOf(out);
    ASSERT_EQ(MovieExportFromProceduresToDataRef(e, alias, FourCC("alis")), noErr);
    DisposeHandle(alias);
    CloseComponent(e);
    // Encoders for both formats were set up, so empty lists mean that they were not asked for, not
    // that there were none to ask.
    EXPECT_TRUE(EncoderLog().videoCodecs.empty());
    EXPECT_TRUE(EncoderLog().soundFormats.empty());
    Movie m = OpenMovie(out);
    ASSERT_NE(m, nullptr);
    const MediaContent video = ContentOf(m, FourCC("vide"));
    ASSERT_EQ(video.samples, 50);
    // Compared with the source's frame itself and not with its Xor5A form, which is what an
    // encoded frame would look like.
    EXPECT_TRUE(video.each[3] == src.video.FrameBytes(3));
    // The handle starts empty, and each GetMediaSampleDescription call sizes and fills it, so one
    // handle serves for both descriptions.
    Handle d = NewHandle(0);
    GetMediaSampleDescription(GetTrackMedia(GetMovieIndTrackType(m, 1, FourCC("vide"), movieTrackMediaType)), 1, d);
    EXPECT_EQ(reinterpret_cast<ImageDescription*>(*d)->cType, FourCC("avc1"));
    GetMediaSampleDescription(GetTrackMedia(GetMovieIndTrackType(m, 1, FourCC("soun"), movieTrackMediaType)), 1, d);
    EXPECT_EQ(reinterpret_cast<SoundDescription*>(*d)->dataFormat, FourCC("mp4a"));
    DisposeHandle(d);
    DisposeMovie(m);
}

TEST_F(Mpeg4ExporterTest, SettingsAreRefusedBeforeTheFileIsMade)
{
    TestEncoders encoders({FourCC("avc1"), FourCC("tst1")}, {FourCC("aac ")});
    // Each row has one thing wrong. Where the quality is 0x500 the video codec is one with a test
    // encoder, and where the codec is unsuitable the quality is normal. A codec of 0 names none
    // for that kind of track.
    struct Case {
        const char* name;
        OSType exporter;
        OSType video, sound;
        UInt32 quality;
        bool fromMovie;
    } cases[] = {
        {"quality the codec does not take", FourCC("mpg4"), FourCC("avc1"), 0, 0x500, false},
        {"quality, from a movie", FourCC("M4V "), FourCC("avc1"), 0, 0x500, true},
        {"a video codec MPEG-4 does not carry", FourCC("mpg4"), FourCC("jpeg"), 0, codecNormalQuality, false},
        {"a sound format MPEG-4 does not carry", FourCC("M4V "), 0, FourCC("twos"), codecNormalQuality, true},
        {"movie exporter from procedures", FourCC("MooV"), FourCC("tst1"), 0, 0x500, false},
        {"movie exporter from a movie", FourCC("MooV"), FourCC("tst1"), 0, 0x500, true},
    };
    PatternMovie pm;
    MakePatternMovie(Path("src.bin"), 10, 1.0, &pm);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComponentInstance e = OpenDefaultComponent(MovieExportType, c.exporter);
        ASSERT_NE(e, nullptr);
        QTAtomContainer settings = CodecSettings(c.video, c.sound, c.quality);
        // The settings are accepted at this point, even the unsuitable ones. The refusal comes
        // from the export call, which has to return paramErr.
        ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(e, settings), noErr);
        QTDisposeAtomContainer(settings);
        const std::string out = Path("refused.out");
        // A file with known content already lies at the destination. If the exporter created,
        // truncated or wrote it before checking the settings, these four bytes would be gone.
        WriteFile(out, Bytes{'k', 'e', 'e', 'p'});
        Handle alias = AliasOf(out);
        Sources src;
        std::vector<RecordedDataCall> calls;
        {
            // Records the data handler calls of the refused export alone. The content check at the
            // end could miss a file that was made anew and put back; the call list shows the
            // creation itself.
            TRecordingAliasHandler recorder;
            if (c.fromMovie) {
                EXPECT_EQ(MovieExportToDataRef(e, alias, FourCC("alis"), pm.movie, nullptr, 0, GetMovieDuration(pm.movie)),
                          paramErr);
            } else {
                ASSERT_EQ(src.Add(e), noErr);
                EXPECT_EQ(MovieExportFromProceduresToDataRef(e, alias, FourCC("alis")), paramErr);
            }
            calls = recorder.Calls();
        }
        DisposeHandle(alias);
        CloseComponent(e);
        for (const RecordedDataCall& call : calls) {
            EXPECT_NE(call.selector, kDataHCreateFileWithFlagsSelect);
            EXPECT_NE(call.selector, kDataHCreateFileSelect);
            EXPECT_NE(call.selector, kDataHWrite64Select);
        }
        EXPECT_TRUE(ReadFile(out) == (Bytes{'k', 'e', 'e', 'p'}));
    }
}

// An override of the movie exporter standing in front of it: 256 for 'vide' answers with the client's
// procedures, as the system's override does for its placeholder movies; everything else reaches the
// captured exporter. It records the selectors it saw and the formats set on it.
class TClientVideoOverride : public TCapturingOverride<TClientVideoOverride> {
public:
    // The video source is borrowed, not owned: its address is handed to the exporter as a
    // reference constant, so it has to outlive each export that runs through the override.
    explicit TClientVideoOverride(LocalSource* video)
        : TCapturingOverride({MovieExportType, FourCC("MooV"), FourCC("appl"), 0, 0}), mVideo(video)
    {
    }
    std::vector<OSType> asked;            // 256 by track type
    std::vector<OSType> formats;          // MovieExportSetSampleDescription: the description's type (0: none)

private:
    // The base class template calls Call, which is private here, and so needs friendship.
    friend class TCapturingOverride<TClientVideoOverride>;
    static ComponentResult Call(Instance& instance, ComponentParameters* cp)
    {
        TClientVideoOverride& self = Self();
        switch (cp->what) {
        case kMovieExportSetSampleDescriptionSelect: {
            auto desc = reinterpret_cast<SampleDescriptionHandle>(ComponentParameter(cp, 0));
            OSType t = 0;
            // A sample description starts with its 32-bit size, followed by the type in bytes 4 to
            // 7, so 8 bytes have to be there before the type is read. A null or shorter handle is
            // recorded as 0, which is how the tests see the format being cleared.
            if (desc && GetHandleSize(desc) >= 8)
                std::memcpy(&t, *desc + 4, 4);
            self.formats.push_back(t);
            break;
        }
        case kMovieExportNewGetDataAndPropertiesProcsSelect: {
            const OSType type = OSType(ComponentParameter(cp, 0));
            // Recorded for any type before the decision, so the list also shows the requests that
            // go on to the captured exporter.
            self.asked.push_back(type);
            if (type == FourCC("vide")) {
                *reinterpret_cast<TimeScale*>(ComponentParameter(cp, 1)) = self.mVideo->scale;
                *reinterpret_cast<MovieExportGetPropertyProcPtr*>(ComponentParameter(cp, 6)) = LocalSource::GetProperty;
                *reinterpret_cast<MovieExportGetDataProcPtr*>(ComponentParameter(cp, 7)) = LocalSource::GetData;
                *reinterpret_cast<SRefCon*>(ComponentParameter(cp, 8)) = self.mVideo;
                // Returns without Pass, so the captured exporter does not learn of this request
                // and makes no procedures for it.
                return noErr;
            }
            break;
        }
        case kMovieExportDisposeGetDataAndPropertiesProcsSelect:
            // Parameter 1 is the data procedure. A pair with LocalSource::GetData was given out
            // above and not made by the captured exporter, so its disposal has to stop here; other
            // pairs go back to the exporter that made them.
            if (ComponentParameter(cp, 1) == intptr_t(LocalSource::GetData))
                return noErr;
            break;
        default:
            break;
        }
        // Reached by the cases that break as well, so a recorded sample description still takes
        // effect in the captured exporter.
        return Pass(instance, cp);
    }
    LocalSource* mVideo;
};

TEST_F(Mpeg4ExporterTest, MoviesAreReadThroughTheMovieExportersProcedures)
{
    TestEncoders encoders({FourCC("avc1")}, {FourCC("aac ")});
    // The format the test encoder asks for as input. It comes back in the list of formats set on
    // the movie exporter.
    EncoderLog().inputType = FourCC("2vuy");
    PatternMovie pm;
    MakePatternMovie(Path("src.bin"), 25, 1.0, &pm);
    LocalSource client;
    // 6 frames against the movie's 25, so the sample count alone tells whose pictures were
    // exported.
    client.count = 6;
    // Has to be in place before the export, because the MPEG-4 exporter reaches the movie exporter
    // as a component during the call, and the override can only stand in front of components
    // opened after it.
    TClientVideoOverride override(&client);
    ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("mpg4"));
    ASSERT_NE(e, nullptr);
    const std::string out = Path("through.mp4");
    Handle alias = AliasOf(out);
    ASSERT_EQ(MovieExportToDataRef(e, alias, FourCC("alis"), pm.movie, nullptr, 0, GetMovieDuration(pm.movie)), noErr);
    DisposeHandle(alias);
    CloseComponent(e);
    // Asked once to learn the source, once more with the encoder's form set, per track type.
    EXPECT_EQ(override.asked, (std::vector<OSType>{FourCC("vide"), FourCC("vide"), FourCC("soun"), FourCC("soun")}));
    // For each track type the encoder's input format is set on the movie exporter first and then
    // cleared by a null description, recorded as 0. Without the clearing, the video format would
    // still be set when the sound is asked for.
    EXPECT_EQ(override.formats, (std::vector<OSType>{FourCC("2vuy"), 0, FourCC("twos"), 0}));
    Movie m = OpenMovie(out);
    ASSERT_NE(m, nullptr);
    const MediaContent video = ContentOf(m, FourCC("vide"));
    ASSERT_EQ(video.samples, 6);   // the client's frames, not the movie's 25
    for (SInt32 k = 0; k < 6; ++k) {
        const Bytes frame = client.FrameBytes(k);
        EXPECT_TRUE(video.each[size_t(k)] == Xor5A(frame.data(), frame.size())) << k;
    }
    // The override answers for video only, so the sound comes from the movie itself through the
    // captured exporter.
    EXPECT_TRUE(ContentOf(m, FourCC("soun")).all == pm.pcm);
    DisposeMovie(m);
    ASSERT_EQ(EncoderLog().videoInputs.size(), 1u);
    EXPECT_EQ(EncoderLog().videoInputs[0].width, 64);
    EXPECT_EQ(EncoderLog().videoInputs[0].height, 48);
}

TEST_F(Mpeg4ExporterTest, MovieExporterRecompressesThroughTheEncoder)
{
    TestEncoders encoders({FourCC("tst1")}, {});
    // inputType is what the encoder asks for, and pushed is what it gets. Movie frames are drawn
    // in the requested format, while frames from procedures arrive in their own: the last row asks
    // for 'raw ' and still gets '2vuy'. A 64 by 48 frame takes 6144 bytes at 2 bytes per pixel and
    // 12288 at 4. The scale is 600 for the movie and 25 for the procedures.
    struct Case {
        const char* name;
        bool fromMovie;
        OSType inputType;
        OSType pushed;
        SInt16 depth;
        size_t frameSize;
        TimeScale scale;
    } cases[] = {
        {"movie, asked for '2vuy'", true, FourCC("2vuy"), FourCC("2vuy"), 24, 64 * 48 * 2, 600},
        {"movie, asked for 32-bit", true, FourCC("raw "), FourCC("raw "), 32, 64 * 48 * 4, 600},
        {"procedures", false, FourCC("raw "), FourCC("2vuy"), 24, 64 * 48 * 2, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts below are for a single export, so the log has to be empty for each case. The
        // input type is set after the reset, so that the reset cannot undo it.
        EncoderLog().Reset();
        EncoderLog().inputType = c.inputType;
        ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        ASSERT_NE(e, nullptr);
        QTAtomContainer settings = CodecSettings(FourCC("tst1"), 0);
        ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(e, settings), noErr);
        QTDisposeAtomContainer(settings);
        PatternMovie pm;
        Sources src;
        const std::string out = Path("recompressed.mov");
        Handle alias = AliasOf(out);
        std::vector<Bytes> frames;
        Bytes pcm;
        if (c.fromMovie) {
            MakePatternMovie(Path("src.bin"), 50, 2.0, &pm);
            ASSERT_EQ(MovieExportToDataRef(e, alias, FourCC("alis"), pm.movie, nullptr, 0, GetMovieDuration(pm.movie)),
                      noErr);
            frames = pm.frames;
            pcm = pm.pcm;
        } else {
            ASSERT_EQ(src.Add(e), noErr);
            ASSERT_EQ(MovieExportFromProceduresToDataRef(e, alias, FourCC("alis")), noErr);
            for (SInt32 k = 0; k < 50; ++k)
                frames.push_back(src.video.FrameBytes(k));
            pcm = src.sound.PCMBytes(0, 16000);
        }
        DisposeHandle(alias);
        CloseComponent(e);
        TestEncoderLog& log = EncoderLog();
        ASSERT_EQ(log.videoInputs.size(), 1u);
        EXPECT_EQ(log.videoInputs[0].width, 64);
        EXPECT_EQ(log.videoInputs[0].height, 48);
        EXPECT_EQ(log.videoInputs[0].scale, c.scale);
        EXPECT_EQ(log.videoInputs[0].frameRate, 25 << 16);
        EXPECT_EQ(log.forms, std::vector<ExportForm>{ExportForm::QuickTime});
        // A fatal check, since front() on an empty list is undefined. Together with the single
        // finish below it shows one push per frame and one flush at the end.
        ASSERT_EQ(log.pushedTypes.size(), 50u);
        EXPECT_EQ(log.pushedTypes.front(), c.pushed);
        EXPECT_EQ(log.pushedDepths.front(), c.depth);
        EXPECT_EQ(log.finished, 1);
        EXPECT_TRUE(log.soundFormats.empty());   // no sound codec named: the sound is copied
        Movie m = OpenMovie(out);
        ASSERT_NE(m, nullptr);
        const MediaContent video = ContentOf(m, FourCC("vide"));
        ASSERT_EQ(video.samples, 50);
        for (SInt32 k = 0; k < 50; ++k) {
            ASSERT_EQ(video.each[size_t(k)].size(), c.frameSize) << k;
            // For 32-bit input only the frame size is checked, because the expected frames are
            // kept as '2vuy' and the pixels would have to be converted before a comparison.
            if (c.pushed == FourCC("2vuy")) {
                EXPECT_TRUE(video.each[size_t(k)] == Xor5A(frames[size_t(k)].data(), frames[size_t(k)].size())) << k;
            }
        }
        EXPECT_TRUE(ContentOf(m, FourCC("soun")).all == pcm);
        // The description as the encoder had it at the end, extension and all.
        Handle d = NewHandle(0);
        GetMediaSampleDescription(GetTrackMedia(GetMovieIndTrackType(m, 1, FourCC("vide"), movieTrackMediaType)), 1, d);
        // The 12 bytes behind the fixed fields are one extension atom with its size, its type and
        // 4 bytes of data. That puts the type 'tstx' 4 bytes behind the fixed part.
        ASSERT_EQ(GetHandleSize(d), Size(sizeof(ImageDescription) + 12));
        EXPECT_EQ(reinterpret_cast<ImageDescription*>(*d)->cType, FourCC("tst1"));
        EXPECT_EQ(LoadBE32(reinterpret_cast<UInt8*>(*d) + sizeof(ImageDescription) + 4), FourCC("tstx"));
        DisposeHandle(d);
        // 1200 units of the 600 movie scale are 2 seconds, that is 50 frames at 25 per second,
        // whichever way the source was read.
        EXPECT_EQ(GetMovieDuration(m), 1200);
        DisposeMovie(m);
        // Every fifth frame a key frame.
        const Bytes f = ReadFile(out);
        AtomAt moov{}, stss{};
        ASSERT_TRUE(FindAtom(f, 0, f.size(), {FourCC("moov")}, &moov));
        ASSERT_TRUE(FindAtom(f, moov.offset + 8, moov.offset + moov.size,
                             {FourCC("trak"), FourCC("mdia"), FourCC("minf"), FourCC("stbl"), FourCC("stss")}, &stss));
        // The entry count of 'stss' is at 12 and its entries start at 16. 50 frames with a key
        // frame at each fifth give 10 entries, and as samples are numbered from 1 they run 1, 6,
        // 11 up to 46, so the second entry, at 20, is 6.
        EXPECT_EQ(Word(f, stss.offset + 12), 10u);
        EXPECT_EQ(Word(f, stss.offset + 20), 6u);
    }
}

TEST_F(Mpeg4ExporterTest, AReorderingEncodersDelayStartsTheEdit)
{
    TestEncoders encoders({FourCC("tst1")}, {});
    // The encoder then gives its frames display times that differ from their decode times, which
    // the file has to express in 'ctts' and make up for in the edit list.
    EncoderLog().reorder = true;
    ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    ASSERT_NE(e, nullptr);
    QTAtomContainer settings = CodecSettings(FourCC("tst1"), 0);
    ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(e, settings), noErr);
    QTDisposeAtomContainer(settings);
    Sources src;
    ASSERT_EQ(src.Add(e), noErr);
    const std::string out = Path("reordered.mov");
    Handle alias = AliasOf(out);
    ASSERT_EQ(MovieExportFromProceduresToDataRef(e, alias, FourCC("alis")), noErr);
    DisposeHandle(alias);
    CloseComponent(e);
    const Bytes f = ReadFile(out);
    AtomAt moov{}, elst{}, ctts{};
    ASSERT_TRUE(FindAtom(f, 0, f.size(), {FourCC("moov")}, &moov));
    // The 'elst' entry count is at 12. The first entry follows with its duration at 16, in the
    // movie's scale, and its start in the media at 20, in the media's scale, so the two numbers
    // below are in different units: 50 * 600 / 25 = 1200, and 1 for one frame at scale 25.
    ASSERT_TRUE(FindAtom(f, moov.offset + 8, moov.offset + moov.size, {FourCC("trak"), FourCC("edts"), FourCC("elst")}, &elst));
    EXPECT_EQ(Word(f, elst.offset + 12), 1u);      // one entry
    EXPECT_EQ(Word(f, elst.offset + 16), 1200u);   // 50 frames of the 600 movie scale
    EXPECT_EQ(Word(f, elst.offset + 20), 1u);      // from the first frame's display time: one frame in
    ASSERT_TRUE(FindAtom(f, moov.offset + 8, moov.offset + moov.size,
                         {FourCC("trak"), FourCC("mdia"), FourCC("minf"), FourCC("stbl"), FourCC("ctts")}, &ctts));
    // In 'ctts' the first entry has its sample count at 16 and its offset at 20.
    EXPECT_EQ(Word(f, ctts.offset + 20), 1u);   // every frame shown one frame after it is decoded
}

TEST_F(Mpeg4ExporterTest, PastFourGiBTheMediaAtomTakesA64BitHeader)
{
    // A data handler that keeps only the writes' places and their first bytes, and H.264 samples of
    // 64 MiB carried as they come: 66 of them end the media data past 4 GiB.
    struct Write {
        SInt64 offset;
        SInt32 size;
        Bytes head;
    };
    // Static, because the handler's answers are lambdas without captures and can reach only
    // variables of static duration. The list survives the test body, so it is cleared in case the
    // test is repeated in one process.
    static std::vector<Write> writes;
    writes.clear();
    FakeComponentTable table{{DataHandlerType, FourCC("nulh"), FourCC("test"), 0, 0}, "Discarding handler", {}, noErr, {}};
    // The destination reports a length of 0, so the exporter starts at offset 0 and the positions
    // below need no base added.
    table.answers.push_back({kDataHGetFileSize64Select, 0, [](ComponentParameters* cp, Handle) -> ComponentResult {
                                 *reinterpret_cast<wide*>(ComponentParameter(cp, 0)) = wide{0, 0};
                                 return noErr;
                             }});
    table.answers.push_back({kDataHWrite64Select, 0, [](ComponentParameters* cp, Handle) -> ComponentResult {
                                 const auto* data = reinterpret_cast<const UInt8*>(ComponentParameter(cp, 0));
                                 const wide at = *reinterpret_cast<const wide*>(ComponentParameter(cp, 1));
                                 const SInt32 size = SInt32(ComponentParameter(cp, 2));
                                 // The two halves are joined as unsigned numbers. The cast to
                                 // UInt32 before widening keeps a high half with its top bit set
                                 // from spreading its sign over the upper bits.
                                 Write w{SInt64(UInt64(UInt32(at.hi)) << 32 | at.lo), size, {}};
                                 // At most 64 KiB of a write are kept. Keeping them whole would
                                 // hold more than 4 GiB in memory, while the headers and the movie
                                 // atom looked at below need only the beginning.
                                 w.head.assign(data, data + std::min<SInt32>(size, 1 << 16));
                                 writes.push_back(std::move(w));
                                 return noErr;
                             }});
    TFakeComponent handler(table);
    ASSERT_NE(handler.Component(), nullptr);
    struct Big {
        // 64 samples of 67108864 bytes are exactly 4294967296 bytes, or 4 GiB. 66 of them make
        // 4429185024, and the last sample also starts above what a 32-bit chunk offset can hold.
        enum : SInt32 { kSample = 64 << 20, kCount = 66 };
        static OSErr Property(SRefCon, SInt32, OSType type, void* value)
        {
            // Only the duration is answered, 66 frames at 25 per second. For any other property
            // the exporter gets paramErr and has to do without it.
            if (type != FourCC("dura"))
                return paramErr;
            TimeRecord r{};
            r.value = kCount;
            r.scale = 25;
            std::memcpy(value, &r, sizeof r);
            return noErr;
        }
        static OSErr Data(SRefCon, MovieExportGetDataParams* p)
        {
            // Static, so that the 64 MiB are allocated once and the pointer given out stays valid
            // after the procedure returns. The samples share the one buffer, since their content
            // does not matter here.
            static std::vector<UInt8> sample(kSample, 0x42);
            // eofErr ends the track. Valid times run from 0 to 65, one sample for each call.
            if (p->requestedTime >= kCount)
                return eofErr;
            p->actualTime = p->requestedTime;
            p->dataPtr = reinterpret_cast<Ptr>(sample.data());
            p->dataSize = kSample;
            p->actualSampleCount = 1;
            p->durationPerSample = 1;
            p->descType = FourCC("avc1");
            p->desc = nullptr;
            p->sampleFlags = 0;
            return noErr;
        }
    };
    ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("mpg4"));
    ASSERT_NE(e, nullptr);
    SInt32 id = 0;
    ASSERT_EQ(MovieExportAddDataSource(e, FourCC("vide"), 25, &id, Big::Property, Big::Data, nullptr), noErr);
    Handle ref = NewHandleClear(4);
    ASSERT_EQ(MovieExportFromProceduresToDataRef(e, ref, FourCC("nulh")), noErr);
    DisposeHandle(ref);
    CloseComponent(e);
    // 'mdat' starts at 32, its short header takes 8 bytes, and the samples follow: 40 + 4429185024
    // = 4429185064.
    const SInt64 end = 32 + 8 + SInt64(Big::kSample) * Big::kCount;
    // The checks below take the last and the next to last write, so the list has to be long enough
    // for that before it is indexed.
    ASSERT_GE(writes.size(), 4u);
    // The last write goes back once: 'wide' and the 8-byte header become one 16-byte header.
    const Write& last = writes.back();
    // 24 is where 'wide' starts, right behind the 24-byte 'ftyp'. The 16-byte header covers its 8
    // bytes and the 8 of the short 'mdat' header, so the samples do not have to move.
    EXPECT_EQ(last.offset, 24);
    ASSERT_EQ(last.size, 16);
    EXPECT_EQ(LoadBE32(&last.head[0]), 1u);
    EXPECT_EQ(LoadBE32(&last.head[4]), FourCC("mdat"));
    // The size now counts from 24 and not from 32: 4429185064 - 24 = 4429185040, which is the
    // 16-byte header plus the samples.
    EXPECT_EQ(SInt64(UInt64(LoadBE32(&last.head[8])) << 32 | LoadBE32(&last.head[12])), end - 24);
    // Every other write forward; the movie atom behind the data, its chunk offsets in 64 bits.
    SInt64 at = 0;
    for (size_t i = 0; i + 1 < writes.size(); ++i) {
        // Stricter than a check for forward order: each write has to start exactly where the one
        // before it ended, so there are no gaps either. The loop stops short of the last write,
        // which is the one that goes back.
        EXPECT_EQ(writes[i].offset, at) << i;
        at = writes[i].offset + writes[i].size;
    }
    const Write& moov = writes[writes.size() - 2];
    EXPECT_EQ(moov.offset, end);
    ASSERT_GE(moov.head.size(), 8u);
    EXPECT_EQ(LoadBE32(&moov.head[4]), FourCC("moov"));
    AtomAt co64{};
    // The search runs over the kept beginning of the write, not over a file, and starts at 8 to
    // skip the header of 'moov'. The whole path down to 'co64' therefore has to lie within the
    // first 64 KiB of the movie atom.
    EXPECT_TRUE(FindAtom(moov.head, 8, moov.head.size(),
                         {FourCC("trak"), FourCC("mdia"), FourCC("minf"), FourCC("stbl"), FourCC("co64")}, &co64));
}

}   // namespace
