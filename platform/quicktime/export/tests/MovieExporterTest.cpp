// The QuickTime movie exporter and the exporter frame: registration and the shared selectors, settings
// containers, flatten exports over ranges, exports from procedures with their progress and failures,
// the write order through the data handler, and the data-source cursors of selectors 256 and 257 with
// the recording exporter and an override answering from a movie's 'VrNw' atom.

#include "ExportTestSupport.h"

#include <LowArena.h>

#include <QuickTimeTesting/TCapturingOverride.h>
#include <QuickTimeTesting/TRecordingAliasHandler.h>
#include <QuickTimeTesting/TRecordingExporter.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

namespace {

using namespace exporttest;

// The mask equals the flag, so a search with this description insists on that one flag bit and
// ignores the others. The tests use it to find the exporter, and TVrNwOverride uses it to name the
// component it captures.
const ComponentDescription kMovieExporter{MovieExportType, FourCC("MooV"), FourCC("appl"), 0x80000, 0x80000};

// Gives each test a temporary folder and an exporter instance of its own, so data sources and
// settings put into one instance do not reach the next test.
class MovieExporterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        ASSERT_FALSE(dir.path.empty());
        exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        ASSERT_NE(exporter, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped early, in which case no instance was opened.
        if (exporter)
            CloseComponent(exporter);
    }
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }
    TempDir dir;
    ComponentInstance exporter = nullptr;
};

// Copies the data of the first child of the given type. The pointer from QTGetAtomDataPtr refers
// into the container, so the copy lets callers dispose of the container and keep the bytes. An
// absent atom and an empty one both give an empty vector.
std::vector<UInt8> LeafOf(QTAtomContainer c, QTAtom parent, OSType type)
{
    const QTAtom a = QTFindChildByIndex(c, parent, type, 1, nullptr);
    SInt32 size = 0;
    Ptr p = nullptr;
    if (!a || QTGetAtomDataPtr(c, a, &size, &p) != noErr)
        return {};
    return std::vector<UInt8>(reinterpret_cast<UInt8*>(p), reinterpret_cast<UInt8*>(p) + size);
}

TEST_F(MovieExporterTest, RegisteredUnderTheFlagItIsSearchedWith)
{
    // FindNextComponent takes a pointer to a changeable description, hence the copy of the
    // constant.
    ComponentDescription cd = kMovieExporter;
    const Component c = FindNextComponent(nullptr, &cd);
    ASSERT_NE(c, nullptr);
    ComponentDescription info{};
    Handle name = NewHandle(0);
    ASSERT_EQ(GetComponentInfo(c, &info, name, nullptr, nullptr), noErr);
    EXPECT_EQ(info.componentFlags & 0x80000, 0x80000u);
    // The name comes back as a Pascal string: the first byte is the length and the characters
    // follow it without a terminator.
    EXPECT_EQ(std::string(*name + 1, size_t((*name)[0])), "QuickTime Movie");
    DisposeHandle(name);
    EXPECT_EQ(GetComponentVersion(exporter), 0x00010000);
    for (SInt16 s : {kMovieExportToDataRefSelect, kMovieExportFromProceduresToDataRefSelect,
                     kMovieExportAddDataSourceSelect, kMovieExportNewGetDataAndPropertiesProcsSelect,
                     kMovieExportDisposeGetDataAndPropertiesProcsSelect, kMovieExportSetSampleDescriptionSelect})
        EXPECT_EQ(CallComponentCanDo(exporter, s), 1) << s;
    // A selector the exporter does not implement must be denied, which shows that the answers
    // above are not a blanket yes.
    EXPECT_EQ(CallComponentCanDo(exporter, 0x0777), 0);
}

TEST_F(MovieExporterTest, SharedSelectorsAnswer)
{
    // media starts at 1 because the expected answer is 0. Starting at 0 would hide a call that
    // wrote nothing.
    OSType creator = 0, ext = 0, media = 1;
    ASSERT_EQ(MovieExportGetCreatorType(exporter, &creator), noErr);
    ASSERT_EQ(MovieExportGetFileNameExtension(exporter, &ext), noErr);
    ASSERT_EQ(MovieExportGetSourceMediaType(exporter, &media), noErr);
    EXPECT_EQ(creator, FourCC("TVOD"));
    EXPECT_EQ(ext, FourCC("mov "));
    EXPECT_EQ(media, 0u);
    Str255 text{};
    ASSERT_EQ(MovieExportGetShortFileTypeString(exporter, text), noErr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 1), text[0]), "QuickTime Movie");

    PatternMovie pm;
    MakePatternMovie(Path("src.bin"), 5, 0.5, &pm);
    // Starts true for the same reason: the dialog call has to clear it actively.
    Boolean canceled = true;
    EXPECT_EQ(MovieExportDoUserDialog(exporter, pm.movie, nullptr, 0, 0, &canceled), noErr);
    EXPECT_FALSE(canceled);
    Boolean valid = false;
    EXPECT_EQ(MovieExportValidate(exporter, pm.movie, nullptr, &valid), noErr);
    EXPECT_TRUE(valid);
    // A pointer that is not a movie must be turned away with an error. valid is still true from
    // the call before, so finding it false proves that the failing call wrote it.
    EXPECT_EQ(MovieExportValidate(exporter, reinterpret_cast<Movie>(uintptr_t(0x1234560)), nullptr, &valid),
              invalidMovie);
    EXPECT_FALSE(valid);

    // Data sources are numbered from 1; a source without procedures is refused.
    SInt32 id = 0;
    LocalSource a;
    ASSERT_EQ(MovieExportAddDataSource(exporter, FourCC("vide"), 25, &id, LocalSource::GetProperty,
                                       LocalSource::GetData, &a),
              noErr);
    EXPECT_EQ(id, 1);
    ASSERT_EQ(MovieExportAddDataSource(exporter, FourCC("soun"), 8000, &id, LocalSource::GetProperty,
                                       LocalSource::GetData, &a),
              noErr);
    EXPECT_EQ(id, 2);
    // Leaves out the property procedure and keeps the data procedure, so one missing procedure is
    // enough for refusal.
    EXPECT_EQ(MovieExportAddDataSource(exporter, FourCC("soun"), 8000, &id, nullptr, LocalSource::GetData, &a),
              paramErr);
}

// Three stages share one instance: the defaults, a container that must return unchanged, and a
// broken container that must leave the earlier settings in force. The last stage depends on the
// second having been stored.
TEST_F(MovieExporterTest, SettingsContainersComeBackByteForByte)
{
    QTAtomContainer defaults = nullptr;
    ASSERT_EQ(MovieExportGetSettingsAsAtomContainer(exporter, &defaults), noErr);
    const QTAtom vide = QTFindChildByIndex(defaults, kParentAtomIsContainer, FourCC("vide"), 1, nullptr);
    ASSERT_NE(vide, 0);
    EXPECT_EQ(LeafOf(defaults, vide, scSpatialSettingsType).size(), 14u);
    const QTAtom soun = QTFindChildByIndex(defaults, kParentAtomIsContainer, FourCC("soun"), 1, nullptr);
    ASSERT_NE(soun, 0);
    const auto ssrt = LeafOf(defaults, soun, scSoundSampleRateType);
    ASSERT_EQ(ssrt.size(), 4u);
    // Sample rates are 16.16 fixed point, so 44100 Hz is stored as 44100 shifted left by 16 bits.
    EXPECT_EQ(LoadBE32(ssrt.data()), 44100u << 16);
    EXPECT_EQ(LeafOf(defaults, soun, scSoundSampleSizeType).size(), 2u);
    QTDisposeAtomContainer(defaults);

    // Ours with an atom nobody here knows, nested and at the root.
    QTAtomContainer mine = nullptr;
    ASSERT_EQ(QTNewAtomContainer(&mine), noErr);
    QTAtom v = 0;
    ASSERT_EQ(QTInsertChild(mine, kParentAtomIsContainer, FourCC("vide"), 1, 0, 0, nullptr, &v), noErr);
    const UInt8 sptl[14] = {'a', 'v', 'c', '1', 0, 0, 0, 0, 0, 24, 0, 0, 3, 0};
    ASSERT_EQ(QTInsertChild(mine, v, scSpatialSettingsType, 1, 0, 14, sptl, nullptr), noErr);
    // An atom is an offset into its container, and inserting a child can move things, so 'vide' is
    // looked up again before the next insertion under it.
    v = QTFindChildByIndex(mine, kParentAtomIsContainer, FourCC("vide"), 1, nullptr);
    // The unknown atoms have IDs 9 and 3, not 1, so the comparison would also notice IDs being
    // renumbered on the way.
    ASSERT_EQ(QTInsertChild(mine, v, FourCC("zzzz"), 9, 0, 5, "\x01\x02\x03\x04\x05", nullptr), noErr);
    ASSERT_EQ(QTInsertChild(mine, kParentAtomIsContainer, FourCC("yyyy"), 3, 0, 3, "abc", nullptr), noErr);
    const Bytes given(reinterpret_cast<UInt8*>(*mine), reinterpret_cast<UInt8*>(*mine) + GetHandleSize(mine));
    ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(exporter, mine), noErr);
    // The container is disposed of before the settings are read back, so the exporter has to work
    // from a copy of its own.
    QTDisposeAtomContainer(mine);
    QTAtomContainer back = nullptr;
    ASSERT_EQ(MovieExportGetSettingsAsAtomContainer(exporter, &back), noErr);
    EXPECT_EQ(Bytes(reinterpret_cast<UInt8*>(*back), reinterpret_cast<UInt8*>(*back) + GetHandleSize(back)), given);
    QTDisposeAtomContainer(back);

    // A malformed container is refused and the settings stay.
    Handle junk = NewHandle(24);
    // Filled with 0x7F, the fields in the block read as sizes and counts far larger than its 24
    // bytes.
    std::memset(*junk, 0x7F, 24);
    EXPECT_EQ(MovieExportSetSettingsFromAtomContainer(exporter, junk), invalidAtomContainerErr);
    DisposeHandle(junk);
    // Reads the settings once more to show that the refused container did not replace or damage
    // the accepted ones.
    ASSERT_EQ(MovieExportGetSettingsAsAtomContainer(exporter, &back), noErr);
    EXPECT_EQ(Bytes(reinterpret_cast<UInt8*>(*back), reinterpret_cast<UInt8*>(*back) + GetHandleSize(back)), given);
    QTDisposeAtomContainer(back);
}

// Exports the same movie over several ranges and compares the samples of the new movie with the
// source data. One video frame is 24 units at 600 a second, and one sound frame is 4 bytes at 8000
// Hz. The range from 240 for 480 units therefore means frames 10 to 29 and sound frames 3200 to
// 9599.
TEST_F(MovieExporterTest, FlattenCopiesTheSamplesOfTheRange)
{
    PatternMovie pm;
    MakePatternMovie(Path("src.bin"), 50, 2.0, &pm);
    struct Case {
        const char* name;
        TimeValue start, duration;
        bool videoOnly;
        int firstFrame, frames;        // expected video samples
        size_t firstSound, soundFrames;
        // Differs from firstFrame when the range begins between sync samples. The file then holds
        // frames that are needed for decoding but lie before the edit.
        int firstShown;                // the frame the range starts at
    } cases[] = {
        {"whole", 0, 1200, false, 0, 50, 0, 16000, 0},
        {"range", 240, 480, false, 10, 20, 3200, 6400, 10},
        {"video track only", 0, 1200, true, 0, 50, 0, 0, 0},
        // Frame 45 decodes from the sync sample at 40: the samples start there, the edit at 45.
        {"tail past the end", 1080, 600, false, 40, 10, 14400, 1600, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = Path(std::string("out-") + c.name + ".mov");
        Handle alias = AliasOf(out);
        // A null track means every track of the movie is exported; naming one limits the export to
        // it.
        Track only = c.videoOnly ? GetMovieIndTrackType(pm.movie, 1, FourCC("vide"), movieTrackMediaType) : nullptr;
        ASSERT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), pm.movie, only, c.start, c.duration), noErr);
        DisposeHandle(alias);
        const Bytes file = ReadFile(out);
        // Guards the fixed offsets read next from a short or missing file.
        ASSERT_GT(file.size(), 28u);
        EXPECT_EQ(LoadBE32(&file[4]), FourCC("ftyp"));
        EXPECT_EQ(LoadBE32(&file[8]), FourCC("qt  "));
        Movie m = OpenMovie(out);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(GetMovieTrackCount(m), c.videoOnly ? 1 : 2);
        const MediaContent video = ContentOf(m, FourCC("vide"));
        ASSERT_EQ(video.samples, c.frames);
        for (int k = 0; k < c.frames; ++k)
            EXPECT_TRUE(video.each[size_t(k)] == pm.frames[size_t(c.firstFrame + k)]) << "frame " << k;
        // Track time 0 must map to the first frame shown, not the first one stored. In the tail
        // case that is (45 - 40) * 24 = 120 units into the media; in the others it is 0.
        EXPECT_EQ(TrackTimeToMediaTime(0, GetMovieIndTrackType(m, 1, FourCC("vide"), movieTrackMediaType)),
                  (c.firstShown - c.firstFrame) * 24);
        if (!c.videoOnly) {
            const MediaContent sound = ContentOf(m, FourCC("soun"));
            EXPECT_EQ(size_t(sound.samples), c.soundFrames);
            // The comparison runs for as many bytes as the export holds, so by itself it would
            // accept sound that stops early. The size check that follows closes that gap.
            EXPECT_TRUE(std::equal(sound.all.begin(), sound.all.end(), pm.pcm.begin() + c.firstSound * 4));
            EXPECT_EQ(sound.all.size(), c.soundFrames * 4);
        }
        // In the tail case 600 units are asked for from 1080, but the movie ends at 1200, so the
        // result lasts 120. The extra frames 40 to 44 must not lengthen it.
        EXPECT_EQ(GetMovieDuration(m), std::min<TimeValue>(c.duration, 1200 - c.start));
        DisposeMovie(m);
    }
}

// Exports one range through both entry points and demands identical bytes, so writing through a
// file specification may not add or change anything in the file.
TEST_F(MovieExporterTest, ToFileWritesWhatToDataRefWrites)
{
    PatternMovie pm;
    MakePatternMovie(Path("src.bin"), 20, 1.0, &pm);
    const std::string byRef = Path("ref.mov"), bySpec = Path("spec.mov");
    Handle alias = AliasOf(byRef);
    ASSERT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), pm.movie, nullptr, 120, 240), noErr);
    DisposeHandle(alias);
    // The file specification of a file that does not exist yet.
    FSRef folder;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(dir.path.c_str()), &folder, nullptr), noErr);
    FSSpec folderSpec{};
    ASSERT_EQ(FSGetCatalogInfo(&folder, 0, nullptr, nullptr, &folderSpec, nullptr), noErr);
    // The folder's node ID serves as the parent directory ID of the new file's specification.
    FSCatalogInfo info{};
    ASSERT_EQ(FSGetCatalogInfo(&folder, kFSCatInfoNodeID, &info, nullptr, nullptr, nullptr), noErr);
    FSSpec spec{};
    const unsigned char name[] = "\x08spec.mov";
    // fnfErr is the wanted answer: the specification is filled in although the file is not there
    // yet, and the exporter has to create it.
    ASSERT_EQ(FSMakeFSSpec(folderSpec.vRefNum, SInt32(info.nodeID), name, &spec), fnfErr);
    ASSERT_EQ(MovieExportToFile(exporter, &spec, pm.movie, nullptr, 120, 240), noErr);
    const Bytes a = ReadFile(byRef), b = ReadFile(bySpec);
    // Two unreadable files would both come back empty and compare equal, so emptiness is ruled out
    // first.
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == b);
}

// Puts raw name bytes into the specification and looks at which file appears on disk. The name is
// a Pascal string in MacRoman, while the folder listing is UTF-8, so the byte 0x8E must come out
// as C3 A9.
TEST_F(MovieExporterTest, ToFileReadsTheNameAsTheFileManagerDoes)
{
    PatternMovie pm;
    MakePatternMovie(Path("src.bin"), 20, 1.0, &pm);
    struct Case {
        const char* label;
        std::string pascal;    // the length byte and the name's bytes as the record holds them
        const char* written;   // the file it must make (UTF-8), null: none at all
        ComponentResult expected;
    };
    // Kept in a variable because the table holds a pointer to its characters, which has to remain
    // valid while the cases run. 63 is the longest name the field can hold behind its length byte.
    const std::string longest(63, 'n');
    const Case kCases[] = {
        {"ASCII",
         "\x08"
         "Show.mov",
         "Show.mov", noErr},
        {"MacRoman accents",
         "\x08"
         "Caf\x8E.mov",
         "Caf\xC3\xA9.mov", noErr},
        {"MacRoman symbols", "\x07\xA5 \xA9.mov", "\xE2\x80\xA2 \xC2\xA9.mov", noErr},
        {"63 bytes", "\x3F" + longest, longest.c_str(), noErr},
        {"a length past the field", "\x40" + longest, nullptr, bdNamErr},
        {"a length of 255", "\xFF" + longest, nullptr, bdNamErr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        // A new folder per case lets the listing below be compared exactly, without files from
        // earlier cases.
        TempDir out;
        ASSERT_FALSE(out.path.empty());
        FSRef folder;
        ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(out.path.c_str()), &folder, nullptr), noErr);
        FSSpec folderSpec{};
        FSCatalogInfo info{};
        ASSERT_EQ(FSGetCatalogInfo(&folder, kFSCatInfoNodeID, &info, nullptr, &folderSpec, nullptr), noErr);
        FSSpec spec{};
        spec.vRefNum = folderSpec.vRefNum;
        spec.parID = SInt32(info.nodeID);
        // The record is filled by hand, so a length byte of 64 or 255 reaches the exporter as it
        // is. The copy stops at the size of the field, which holds the length byte and 63
        // characters.
        std::memcpy(spec.name, c.pascal.data(), std::min(c.pascal.size(), sizeof spec.name));
        EXPECT_EQ(MovieExportToFile(exporter, &spec, pm.movie, nullptr, 0, 240), c.expected);
        // Every item in the folder; the "._" Finder-information sidecar of a listed file belongs to it.
        std::vector<std::string> all, listed;
        for (const auto& entry : std::filesystem::directory_iterator(out.path))
            all.push_back(entry.path().filename().string());
        // "._Show.mov" is passed over when "Show.mov" is there too. A sidecar without its file
        // stays in the list and makes the comparison fail, so leftovers of a refused export are
        // noticed.
        for (const std::string& n : all)
            if (n.rfind("._", 0) != 0 || std::find(all.begin(), all.end(), n.substr(2)) == all.end())
                listed.push_back(n);
        // The whole listing has to match: one file with the right name, or nothing for the refused
        // lengths.
        EXPECT_EQ(listed, c.written ? std::vector<std::string>{c.written} : std::vector<std::string>{});
        if (c.written) {
            EXPECT_FALSE(ReadFile(out.path + "/" + c.written).empty());
        }
    }
}

// Records the writes that reach the data handler during a flatten and checks that they form one
// gapless run. It runs once from offset 0 and once behind a header that another override has
// already written.
TEST_F(MovieExporterTest, FlattenWritesForwardFromTheHandlersSize)
{
    PatternMovie pm;
    MakePatternMovie(Path("src.bin"), 30, 1.5, &pm);
    for (bool reserved : {false, true}) {
        SCOPED_TRACE(reserved ? "behind a reserved header" : "plain");
        const std::string out = Path(reserved ? "reserved.mov" : "plain.mov");
        Handle alias = AliasOf(out);
        // Created before the recorder and released after it, so the two overrides come off in the
        // reverse order of their installation. In the plain pass it stays null.
        std::unique_ptr<THeaderReservingAlias> header;
        if (reserved)
            header = std::make_unique<THeaderReservingAlias>();
        std::vector<RecordedDataCall> writes;
        {
            TRecordingAliasHandler recorder;
            ASSERT_TRUE(recorder.Installed());
            ASSERT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), pm.movie, nullptr, 0, 900), noErr);
            // Collects both the 64-bit and the older write selector, so the run is complete
            // whichever one the exporter uses.
            for (const RecordedDataCall& c : recorder.Calls())
                if (c.selector == kDataHWrite64Select || c.selector == kDataHWriteSelect)
                    writes.push_back(c);
        }
        header.reset();
        DisposeHandle(alias);
        const Bytes file = ReadFile(out);
        const SInt64 s0 = reserved ? THeaderReservingAlias::kHeader : 0;
        ASSERT_FALSE(writes.empty());
        // The header the override wrote lies below the recorder (it is captured first), so every write
        // seen here is the exporter's: forward, back to back, from S0 to the end of the file.
        SInt64 at = s0;
        // Each write must start where the one before ended: after 20 bytes at offset 0 the next
        // offset has to be 20. A gap, an overlap or a step back shows up at the first write
        // concerned.
        for (const RecordedDataCall& w : writes) {
            EXPECT_EQ(w.offset, at);
            at = w.offset + w.size;
        }
        // Together with the loop this shows that the recorded writes account for the file from s0
        // to its last byte.
        EXPECT_EQ(at, SInt64(file.size()));
        if (reserved) {
            ASSERT_GE(file.size(), size_t(s0 + 8));
            EXPECT_EQ(LoadBE32(&file[0]), UInt32(s0));
            EXPECT_EQ(LoadBE32(&file[4]), FourCC("free"));
            EXPECT_EQ(LoadBE32(&file[size_t(s0) + 4]), FourCC("ftyp"));
        }
        Movie m = OpenMovie(out);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(ContentOf(m, FourCC("vide")).each == pm.frames);
        DisposeMovie(m);
    }
}

// Holds two sources and a progress log together for one export from procedures. The exporter is
// given the addresses of these members, so the object must stay in place until Run returns.
struct ProcedureExport {
    LocalSource video, sound;
    ProgressLog progress;
    // Sets up 16000 sound frames at 8000 a second, which is 2 s. Tests change the members between
    // construction and Run.
    ProcedureExport()
    {
        sound.type = FourCC("soun");
        sound.scale = 8000;
        sound.count = 16000;
    }
    // Adds the sources, sets the progress procedure and then exports; the order matters because
    // the export uses what the instance holds by then. EXPECT is used instead of ASSERT since
    // GoogleTest's fatal checks need a function returning void.
    OSErr Run(ComponentInstance exporter, Handle ref, OSType type)
    {
        SInt32 id = 0;
        EXPECT_EQ(MovieExportAddDataSource(exporter, FourCC("vide"), video.scale, &id, LocalSource::GetProperty,
                                           LocalSource::GetData, &video),
                  noErr);
        EXPECT_EQ(MovieExportAddDataSource(exporter, FourCC("soun"), sound.scale, &id, LocalSource::GetProperty,
                                           LocalSource::GetData, &sound),
                  noErr);
        EXPECT_EQ(MovieExportSetProgressProc(exporter, ProgressLog::Proc, &progress), noErr);
        return OSErr(MovieExportFromProceduresToDataRef(exporter, ref, type));
    }
};

// Follows an export from procedures from its writes, through the atoms in the file, to the movie
// read back. Unlike a flatten, the amount of data is not known until the sources run dry, so the
// 'mdat' size has to be written afterwards.
TEST_F(MovieExporterTest, FromProceduresWritesTheDeliveredSamples)
{
    const std::string out = Path("procs.mov");
    Handle alias = AliasOf(out);
    ProcedureExport run;
    // Lets the source answer 'isbd', which the last two checks of this test rely on.
    run.sound.offerASBD = true;
    std::vector<RecordedDataCall> writes;
    {
        TRecordingAliasHandler recorder;
        ASSERT_EQ(run.Run(exporter, alias, FourCC("alis")), noErr);
        for (const RecordedDataCall& c : recorder.Calls(kDataHWrite64Select))
            writes.push_back(c);
    }
    DisposeHandle(alias);
    ExpectProgressSequence(run.progress);
    EXPECT_GE(run.progress.entries.size(), 3u);
    // Forward writes, and one write back: the 64-bit 'mdat' size, last.
    ASSERT_GE(writes.size(), 3u);
    int backward = 0;
    SInt64 end = 0;
    for (const RecordedDataCall& w : writes) {
        // end is the furthest point written so far, so a write that starts before it goes back.
        // Offset 28 is the 20-byte 'ftyp' plus the 8 bytes of size and type that open 'mdat'.
        if (w.offset < end) {
            ++backward;
            EXPECT_EQ(w.offset, 28);
            EXPECT_EQ(w.size, 8);
        }
        end = std::max(end, w.offset + w.size);
    }
    EXPECT_EQ(backward, 1);
    // The size has to be the final write, as it can be filled in correctly when nothing more will
    // be added.
    EXPECT_EQ(writes.back().offset, 28);
    const Bytes file = ReadFile(out);
    ASSERT_GT(file.size(), 36u);
    // A 32-bit size of 1 announces that the real size follows the type as a 64-bit number, at
    // bytes 28 to 35.
    EXPECT_EQ(LoadBE32(&file[20]), 1u);
    EXPECT_EQ(LoadBE32(&file[24]), FourCC("mdat"));
    const UInt64 mdat = UInt64(LoadBE32(&file[28])) << 32 | LoadBE32(&file[32]);
    // The 64-bit size counts from the start of the atom at 20, header included, so 20 + mdat is
    // where 'moov' begins and its type lies 4 bytes further.
    ASSERT_LT(20 + mdat, file.size());
    EXPECT_EQ(LoadBE32(&file[20 + mdat + 4]), FourCC("moov"));

    Movie m = OpenMovie(out);
    ASSERT_NE(m, nullptr);
    const MediaContent video = ContentOf(m, FourCC("vide"));
    ASSERT_EQ(video.samples, 50);
    for (SInt32 k = 0; k < 50; ++k)
        EXPECT_TRUE(video.each[size_t(k)] == run.video.FrameBytes(k)) << k;
    const MediaContent sound = ContentOf(m, FourCC("soun"));
    EXPECT_EQ(sound.samples, 16000);
    EXPECT_TRUE(sound.all == run.sound.PCMBytes(0, 16000));
    Track vt = GetMovieIndTrackType(m, 1, FourCC("vide"), movieTrackMediaType);
    // One handle serves both descriptions: the second GetMediaSampleDescription replaces the video
    // description with the sound one, so the video fields must be checked before it.
    Handle d = NewHandle(0);
    GetMediaSampleDescription(GetTrackMedia(vt), 1, d);
    EXPECT_EQ(reinterpret_cast<ImageDescription*>(*d)->cType, FourCC("2vuy"));
    EXPECT_EQ(reinterpret_cast<ImageDescription*>(*d)->width, 64);
    Track st = GetMovieIndTrackType(m, 1, FourCC("soun"), movieTrackMediaType);
    GetMediaSampleDescription(GetTrackMedia(st), 1, d);
    EXPECT_EQ(reinterpret_cast<SoundDescription*>(*d)->sampleRate, 8000u << 16);
    EXPECT_EQ(reinterpret_cast<SoundDescription*>(*d)->numChannels, 2);
    DisposeHandle(d);
    // 50 frames at 25 a second and 16000 sound frames at 8000 both last 2 s, which is 1200 units
    // in a movie of 600 a second.
    EXPECT_EQ(GetMovieDuration(m), 1200);
    DisposeMovie(m);
    // 'isbd' answered, so the separate sound properties were not needed.
    EXPECT_NE(std::find(run.sound.asked.begin(), run.sound.asked.end(), FourCC("isbd")), run.sound.asked.end());
    EXPECT_EQ(std::find(run.sound.asked.begin(), run.sound.asked.end(), FourCC("ssrt")), run.sound.asked.end());
}

// Exports into memory instead of a file and reads the movie back through the same reference.
TEST_F(MovieExporterTest, ExportsIntoAHandleDataReference)
{
    // A 'hndl' reference: the word of the handle the output grows in, and a name.
    Handle target = NewHandle(0);
    const UInt32 word = Ref32<Handle>(target).Word();
    Bytes ref(4);
    // The handle's word is copied in the machine's own byte order, not written big-endian like the
    // fields of a file.
    std::memcpy(ref.data(), &word, 4);
    const char name[] = "\x07out.mov";
    // Eight bytes: the length byte and the seven characters of the name. The literal's closing
    // zero is left out.
    ref.insert(ref.end(), name, name + 8);
    Handle refH = NewHandle(Size(ref.size()));
    std::memcpy(*refH, ref.data(), ref.size());
    LocalSource v;
    v.count = 5;
    SInt32 id = 0;
    ASSERT_EQ(MovieExportAddDataSource(exporter, FourCC("vide"), 25, &id, LocalSource::GetProperty, LocalSource::GetData, &v),
              noErr);
    ASSERT_EQ(MovieExportFromProceduresToDataRef(exporter, refH, FourCC("hndl")), noErr);
    ASSERT_GT(GetHandleSize(target), 36);
    EXPECT_EQ(LoadBE32(reinterpret_cast<UInt8*>(*target) + 4), FourCC("ftyp"));
    Movie m = nullptr;
    ASSERT_EQ(NewMovieFromDataRef(&m, 0, nullptr, refH, FourCC("hndl")), noErr);
    const MediaContent video = ContentOf(m, FourCC("vide"));
    ASSERT_EQ(video.samples, 5);
    for (SInt32 k = 0; k < 5; ++k)
        EXPECT_TRUE(video.each[size_t(k)] == v.FrameBytes(k)) << k;
    // The movie reads its samples from the target handle, so it is disposed of before the
    // reference and the target.
    DisposeMovie(m);
    DisposeHandle(refH);
    DisposeHandle(target);
}

// Makes the client's procedures fail in different ways and checks the status the export returns,
// along with the closing progress call.
TEST_F(MovieExporterTest, FromProceduresEndsWithTheClientsStatus)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Each one changes
        // the prepared sources or the log just before the run.
        void (*arrange)(ProcedureExport&);
        OSErr expected;
    } cases[] = {
        {"progress cancels", [](ProcedureExport& r) { r.progress.answerOnUpdate = userCanceledErr; }, userCanceledErr},
        {"get-data error", [](ProcedureExport& r) { r.video.failAfter = 7, r.video.failDataAt = -36; }, OSErr(-36)},
        {"get-data throws", [](ProcedureExport& r) { r.sound.failAfter = 2, r.sound.throwAt = true; }, OSErr(-1)},
        {"no duration", [](ProcedureExport& r) { r.sound.refuseDuration = true; }, OSErr(-5)},
        {"end of data is normal", [](ProcedureExport& r) { r.video.answerEof = true, r.video.count = 10; }, noErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Data sources stay with the instance they were added to, so each case opens a new one
        // instead of adding to the fixture's exporter.
        ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        ASSERT_NE(e, nullptr);
        ProcedureExport run;
        c.arrange(run);
        Handle alias = AliasOf(Path("fail.mov"));
        EXPECT_EQ(run.Run(e, alias, FourCC("alis")), c.expected);
        DisposeHandle(alias);
        // Whatever happened, a progress that was opened was closed.
        if (!run.progress.entries.empty()) {
            EXPECT_EQ(run.progress.entries.front().message, 0);
            EXPECT_EQ(run.progress.entries.back().message, 2);
        }
        CloseComponent(e);
    }
}

// The counterpart of the test in which 'isbd' is answered. It checks both the questions put to the
// source and the sound description built from the answers.
TEST_F(MovieExporterTest, SoundPropertiesFallBackWhenRefused)
{
    // No 'isbd': the rate, format, size and channels come from their own properties.
    const std::string out = Path("fallback.mov");
    Handle alias = AliasOf(out);
    ProcedureExport run;
    // 11025 differs from the 8000 that ProcedureExport sets, so the rate found in the file must
    // have come from this source's answers.
    run.sound.rate = 11025;
    run.sound.scale = 11025;
    run.sound.count = 11025;
    ASSERT_EQ(run.Run(exporter, alias, FourCC("alis")), noErr);
    DisposeHandle(alias);
    // 'isbd' belongs in the list although it gets no answer: the exporter has to try it before it
    // falls back.
    for (OSType t : {FourCC("isbd"), FourCC("ssrt"), FourCC("ssct"), FourCC("ssss")})
        EXPECT_NE(std::find(run.sound.asked.begin(), run.sound.asked.end(), t), run.sound.asked.end()) << t;
    Movie m = OpenMovie(out);
    ASSERT_NE(m, nullptr);
    Handle d = NewHandle(0);
    GetMediaSampleDescription(GetTrackMedia(GetMovieIndTrackType(m, 1, FourCC("soun"), movieTrackMediaType)), 1, d);
    EXPECT_EQ(reinterpret_cast<SoundDescription*>(*d)->sampleRate, 11025u << 16);
    EXPECT_EQ(reinterpret_cast<SoundDescription*>(*d)->dataFormat, FourCC("twos"));
    EXPECT_EQ(reinterpret_cast<SoundDescription*>(*d)->sampleSize, 16);
    DisposeHandle(d);
    DisposeMovie(m);
}

// Pulls a cursor to its end, one call after another.
std::vector<MovieExportGetDataParams> PullAll(MovieExportGetDataProcPtr gd, SRefCon refcon, std::vector<Bytes>* data)
{
    std::vector<MovieExportGetDataParams> calls;
    TimeValue t = 0;
    // The limit ends the loop for a cursor that never reports its end, so a fault shows as a
    // failed check and not as a hang.
    for (int guard = 0; guard < 100000; ++guard) {
        MovieExportGetDataParams p{};
        p.requestedTime = t;
        const OSErr err = gd(refcon, &p);
        // A cursor can end with eofErr or by returning no data; p is zeroed for each call, so an
        // untouched dataSize counts as the end too.
        if (err == eofErr || p.dataSize == 0)
            break;
        EXPECT_EQ(err, noErr);
        if (err)
            break;
        calls.push_back(p);
        // The bytes are copied before the next call, so the checks do not depend on dataPtr
        // staying valid. The parameters kept in calls are meant for their other fields.
        if (data)
            data->emplace_back(reinterpret_cast<UInt8*>(p.dataPtr), reinterpret_cast<UInt8*>(p.dataPtr) + p.dataSize);
        // The next request starts where the delivered samples end. A video frame at 48 lasting 24
        // leads to 72; a sound block of 4000 samples lasting 1 each moves on by 4000.
        t = p.actualTime + p.actualSampleCount * p.durationPerSample;
    }
    return calls;
}

TEST_F(MovieExporterTest, ExportsOnSeveralThreadsAtOnce)
{
    // Each thread its own instance, movie and cursors; what they share is the registries.
    PatternMovie pm[3];
    for (int i = 0; i < 3; ++i)
        MakePatternMovie(Path("src" + std::to_string(i) + ".bin"), 20, 1.0, &pm[i]);
    std::vector<std::thread> threads;
    // Starts as 1, which is not noErr, so a thread that never stores its result fails the check.
    OSErr results[3] = {1, 1, 1};
    size_t received[3] = {};
    // The index is captured by value because the loop goes on changing it. The arrays are captured
    // by reference without a lock, since each thread touches just its own element.
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            // Each thread has to enter QuickTime for itself before it opens a component; SetUp did
            // so for the main thread alone.
            EnterMoviesOnThread(0);
            ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
            TimeScale scale = 0;
            MovieExportGetPropertyProcPtr gp = nullptr;
            MovieExportGetDataProcPtr gd = nullptr;
            SRefCon refcon = nullptr;
            results[i] = OSErr(MovieExportNewGetDataAndPropertiesProcs(e, FourCC("vide"), &scale, pm[i].movie, nullptr,
                                                                       0, 0, &gp, &gd, &refcon));
            if (results[i] == noErr) {
                received[i] = PullAll(gd, refcon, nullptr).size();
                // The cursor is released before the same instance starts its own export.
                MovieExportDisposeGetDataAndPropertiesProcs(e, gp, gd, refcon);
                Handle alias = AliasOf(Path("thread" + std::to_string(i) + ".mov"));
                results[i] = OSErr(MovieExportToDataRef(e, alias, FourCC("alis"), pm[i].movie, nullptr, 0, 600));
                DisposeHandle(alias);
            }
            CloseComponent(e);
        });
    // Joining first makes the results complete and visible before the main thread reads them.
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i], noErr) << i;
        EXPECT_EQ(received[i], 20u) << i;
        Movie m = OpenMovie(Path("thread" + std::to_string(i) + ".mov"));
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(ContentOf(m, FourCC("vide")).each == pm[i].frames) << i;
        DisposeMovie(m);
    }
}

TEST_F(MovieExporterTest, CursorsDeliverTheMovieAsStored)
{
    PatternMovie pm;
    MakePatternMovie(Path("src.bin"), 50, 2.0, &pm);
    TimeScale scale = 0;
    MovieExportGetPropertyProcPtr gp = nullptr;
    MovieExportGetDataProcPtr gd = nullptr;
    SRefCon refcon = nullptr;
    // Start 0 and duration 0 ask for the whole movie, which the 'dura' answer of 1200 units
    // confirms.
    ASSERT_EQ(MovieExportNewGetDataAndPropertiesProcs(exporter, FourCC("vide"), &scale, pm.movie, nullptr, 0, 0, &gp,
                                                      &gd, &refcon),
              noErr);
    EXPECT_EQ(scale, 600);
    TimeRecord dura{};
    // The second argument is the track: 1 for the video here and 2 for the sound further down.
    ASSERT_EQ(gp(refcon, 1, FourCC("dura"), &dura), noErr);
    EXPECT_EQ(dura.value, 1200);
    EXPECT_EQ(dura.scale, 600);
    Fixed w = 0, h = 0;
    ASSERT_EQ(gp(refcon, 1, FourCC("wdth"), &w), noErr);
    ASSERT_EQ(gp(refcon, 1, FourCC("hegt"), &h), noErr);
    // Width and height are 16.16 fixed point, so 64 pixels read as 64 << 16.
    EXPECT_EQ(w, 64 << 16);
    EXPECT_EQ(h, 48 << 16);
    alignas(4) SCSpatialSettings sp{};
    ASSERT_EQ(gp(refcon, 1, FourCC("sptl"), &sp), noErr);
    EXPECT_EQ(sp.codecType, FourCC("2vuy"));
    // A video cursor must refuse a property that belongs to sound.
    EXPECT_NE(gp(refcon, 1, FourCC("ssrt"), &w), noErr);
    std::vector<Bytes> frames;
    const auto calls = PullAll(gd, refcon, &frames);
    ASSERT_EQ(calls.size(), 50u);
    EXPECT_TRUE(frames == pm.frames);
    for (size_t k = 0; k < calls.size(); ++k) {
        EXPECT_EQ(calls[k].actualSampleCount, 1);
        EXPECT_EQ(calls[k].durationPerSample, 24);
        EXPECT_EQ(calls[k].descType, FourCC("2vuy"));
        // The pattern has a sync sample at every tenth frame, so frames 0, 10, 20, 30 and 40 lack
        // the flag and the rest carry it.
        EXPECT_EQ(calls[k].sampleFlags & mediaSampleNotSync, k % 10 ? mediaSampleNotSync : 0) << k;
    }
    EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(exporter, gp, gd, refcon), noErr);
    // The second release of the same procedures has to be recognised as unknown and refused, not
    // carried out twice.
    EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(exporter, gp, gd, refcon), paramErr);

    // PCM about half a second per call, asked for as stored.
    SetCursorFormat(exporter, FourCC("soun"), FourCC("twos"));
    // From 300 for 600 units is half a second in and one second long: at 8000 Hz, sound frames
    // 4000 to 11999.
    ASSERT_EQ(MovieExportNewGetDataAndPropertiesProcs(exporter, FourCC("soun"), &scale, pm.movie, nullptr, 300, 600,
                                                      &gp, &gd, &refcon),
              noErr);
    EXPECT_EQ(scale, 8000);
    UnsignedFixed rate = 0;
    SInt16 size = 0, channels = 0;
    OSType format = 0;
    ASSERT_EQ(gp(refcon, 2, FourCC("ssrt"), &rate), noErr);
    ASSERT_EQ(gp(refcon, 2, FourCC("ssss"), &size), noErr);
    ASSERT_EQ(gp(refcon, 2, FourCC("sscc"), &channels), noErr);
    ASSERT_EQ(gp(refcon, 2, FourCC("ssct"), &format), noErr);
    EXPECT_EQ(rate, 8000u << 16);
    EXPECT_EQ(size, 16);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(format, FourCC("twos"));
    UInt8 asbd[40];
    ASSERT_EQ(gp(refcon, 2, FourCC("isbd"), asbd), noErr);
    Float64 r = 0;
    // The basic description begins with the sample rate as a 64-bit float in the machine's byte
    // order. It is copied out because the byte array need not be aligned for a Float64.
    std::memcpy(&r, asbd, 8);
    EXPECT_EQ(r, 8000.0);
    // Accepts the format code in either byte order.
    EXPECT_EQ(LoadBE32(asbd + 8) == FourCC("lpcm") || *reinterpret_cast<UInt32*>(asbd + 8) == FourCC("lpcm"), true);
    std::vector<Bytes> blocks;
    const auto pcm = PullAll(gd, refcon, &blocks);
    ASSERT_FALSE(pcm.empty());
    Bytes all;
    for (size_t i = 0; i < pcm.size(); ++i) {
        // Half a second at 8000 Hz is 4000 frames, the most one call may deliver. The blocks are
        // joined so that the check does not depend on where they are cut.
        EXPECT_LE(pcm[i].actualSampleCount, 4000);
        all.insert(all.end(), blocks[i].begin(), blocks[i].end());
    }
    EXPECT_TRUE(all == Bytes(pm.pcm.begin() + 4000 * 4, pm.pcm.begin() + 12000 * 4));
    EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(exporter, gp, gd, refcon), noErr);

    // Asked for nothing, an instance delivers the samples as stored too.
    ComponentInstance fresh = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(MovieExportNewGetDataAndPropertiesProcs(fresh, FourCC("soun"), &scale, pm.movie, nullptr, 300, 600, &gp,
                                                      &gd, &refcon),
              noErr);
    // PullAll appends to the vector, so blocks from the earlier cursor must be cleared first.
    blocks.clear();
    const auto stored = PullAll(gd, refcon, &blocks);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored[0].descType, FourCC("twos"));
    Bytes same;
    for (const Bytes& b : blocks)
        same.insert(same.end(), b.begin(), b.end());
    EXPECT_TRUE(same == all);
    EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(fresh, gp, gd, refcon), noErr);
    CloseComponent(fresh);

    // Not a track of the movie, and no track of the type.
    EXPECT_EQ(MovieExportNewGetDataAndPropertiesProcs(exporter, FourCC("text"), &scale, pm.movie, nullptr, 0, 0, &gp,
                                                      &gd, &refcon),
              invalidTrack);
}

// Asks for formats the source does not hold and recomputes the expected values from the pattern's
// bytes.
TEST_F(MovieExporterTest, CursorsConvertUncompressedSourcesToTheAskedFormat)
{
    PatternMovie pm;
    MakePatternMovie(Path("src.bin"), 4, 1.0, &pm);
    // Sound as 32-bit float.
    Handle want = NewHandleClear(sizeof(SoundDescription));
    auto* sd = reinterpret_cast<SoundDescription*>(*want);
    sd->descSize = sizeof(SoundDescription);
    sd->dataFormat = FourCC("fl32");
    sd->sampleSize = 32;
    ASSERT_EQ(MovieExportSetSampleDescription(exporter, want, FourCC("soun")), noErr);
    // Released before the cursor is made, so the exporter must hold its own copy of the request.
    DisposeHandle(want);
    TimeScale scale = 0;
    MovieExportGetPropertyProcPtr gp = nullptr;
    MovieExportGetDataProcPtr gd = nullptr;
    SRefCon refcon = nullptr;
    ASSERT_EQ(MovieExportNewGetDataAndPropertiesProcs(exporter, FourCC("soun"), &scale, pm.movie, nullptr, 0, 0, &gp,
                                                      &gd, &refcon),
              noErr);
    std::vector<Bytes> blocks;
    const auto calls = PullAll(gd, refcon, &blocks);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].descType, FourCC("fl32"));
    size_t values = 0;
    for (const Bytes& b : blocks)
        for (size_t i = 0; i + 4 <= b.size(); i += 4, ++values) {
            const UInt32 bits = LoadBE32(&b[i]);
            float f;
            std::memcpy(&f, &bits, 4);
            const SInt16 v = SInt16(UInt16(pm.pcm[values * 2] << 8 | pm.pcm[values * 2 + 1]));
            // Dividing by 32768 is exact in a float, because it is a power of two, so equality can
            // be demanded without a tolerance. A sample of 16384 gives 0.5.
            ASSERT_EQ(f, float(v) / 32768.0f) << values;
        }
    // Counts 16-bit values over both channels, so a cursor that stops early cannot pass.
    EXPECT_EQ(values, pm.pcm.size() / 2);
    MovieExportDisposeGetDataAndPropertiesProcs(exporter, gp, gd, refcon);

    // Video as 32-bit ARGB, then back to '2vuy' from ARGB: a grey stays within rounding.
    Handle vwant = NewHandleClear(sizeof(ImageDescription));
    auto* id = reinterpret_cast<ImageDescription*>(*vwant);
    id->idSize = sizeof(ImageDescription);
    id->cType = FourCC("raw ");
    id->depth = 32;
    ASSERT_EQ(MovieExportSetSampleDescription(exporter, vwant, FourCC("vide")), noErr);
    DisposeHandle(vwant);
    ASSERT_EQ(MovieExportNewGetDataAndPropertiesProcs(exporter, FourCC("vide"), &scale, pm.movie, nullptr, 0, 0, &gp,
                                                      &gd, &refcon),
              noErr);
    std::vector<Bytes> frames;
    const auto vcalls = PullAll(gd, refcon, &frames);
    ASSERT_EQ(vcalls.size(), 4u);
    EXPECT_EQ(vcalls[0].descType, FourCC("raw "));
    ASSERT_EQ(frames[0].size(), size_t(64 * 48 * 4));
    // The first pixel pair of frame 0: Cb 0, Y 7, Cr 14, Y 21 in studio range -> clipped RGB.
    const Bytes& src = pm.frames[0];
    // Fixed-point conversion with 8 fraction bits; adding 128 before the shift rounds. With the
    // bytes named above, y is -2682, u is -128 and v is -114. Red and blue come out negative and
    // are clipped to 0, and green is 33958 >> 8 = 132.
    const int y = 298 * (src[1] - 16), u = src[0] - 128, v = src[2] - 128;
    auto clip = [](int x) { return std::clamp(x, 0, 255); };
    // The byte order is alpha, red, green, blue. The source has no alpha, so it must be filled in
    // as opaque.
    EXPECT_EQ(frames[0][0], 0xFF);
    EXPECT_EQ(frames[0][1], clip((y + 409 * v + 128) >> 8));
    EXPECT_EQ(frames[0][2], clip((y - 100 * u - 208 * v + 128) >> 8));
    EXPECT_EQ(frames[0][3], clip((y + 516 * u + 128) >> 8));
    MovieExportDisposeGetDataAndPropertiesProcs(exporter, gp, gd, refcon);
}

// The recording exporter pulls its samples from the movie exporter's cursors. The test checks the
// call it received, the samples that arrived and the small file it wrote.
TEST_F(MovieExporterTest, RecordingExporterReadsThroughTheMovieExporter)
{
    PatternMovie pm;
    MakePatternMovie(Path("src.bin"), 50, 2.0, &pm);
    RecordingExporterOptions asStored;
    asStored.sampleDescriptions[FourCC("soun")] = FormatDescription(FourCC("soun"), FourCC("twos"));
    TRecordingExporter recording(asStored);
    ASSERT_NE(recording.Component(), nullptr);
    ComponentInstance rec = OpenComponent(recording.Component());
    ASSERT_NE(rec, nullptr);
    Handle alias = AliasOf(Path("rec.out"));
    ASSERT_EQ(MovieExportToDataRef(rec, alias, FourCC("alis"), pm.movie, nullptr, 240, 480), noErr);
    DisposeHandle(alias);
    CloseComponent(rec);
    const auto calls = recording.CallsOf(kMovieExportToDataRefSelect);
    ASSERT_EQ(calls.size(), 1u);
    // Arguments are counted after the instance: 0 and 1 are the data reference and its type, 2 the
    // movie, 3 the track, 4 and 5 the start and duration.
    EXPECT_EQ(calls[0].arguments[2], intptr_t(pm.movie));
    EXPECT_EQ(calls[0].arguments[4], 240);
    EXPECT_EQ(calls[0].arguments[5], 480);
    std::vector<Bytes> video;
    Bytes sound;
    for (const RecordedExportSample& s : recording.Samples()) {
        if (s.trackType == FourCC("vide"))
            video.push_back(s.bytes);
        else
            sound.insert(sound.end(), s.bytes.begin(), s.bytes.end());
    }
    // 240 for 480 units is frames 10 to 29, and in sound frames 3200 to 9599.
    EXPECT_TRUE(video == std::vector<Bytes>(pm.frames.begin() + 10, pm.frames.begin() + 30));
    EXPECT_TRUE(sound == Bytes(pm.pcm.begin() + 3200 * 4, pm.pcm.begin() + 9600 * 4));
    // What it wrote: its header with the sample count, then the bytes.
    const Bytes out = ReadFile(Path("rec.out"));
    ASSERT_GE(out.size(), 8u);
    EXPECT_EQ(LoadBE32(&out[0]), kRecordingExportTag);
    EXPECT_EQ(LoadBE32(&out[4]), UInt32(recording.Samples().size()));
}

// An override of the movie exporter shaped like the system's: it captures the exporter, answers 256 for
// a movie whose property atom has 'VrNw' from the procedures named there and passes everything else on.
class TVrNwOverride : public TCapturingOverride<TVrNwOverride> {
public:
    TVrNwOverride() : TCapturingOverride(kMovieExporter) {}
    // The selectors passed on, in the order they came. Calls answered here are left out, so a test
    // can tell the two paths apart.
    std::vector<SInt16> delegated;

private:
    // Call is private, and the base template needs access to reach it.
    friend class TCapturingOverride<TVrNwOverride>;
    static ComponentResult Call(Instance& instance, ComponentParameters* cp)
    {
        switch (cp->what) {
        case kMovieExportNewGetDataAndPropertiesProcsSelect: {
            // Parameters by position: 0 the track type, 1 the address for the scale, 2 the movie,
            // and 6 to 8 the addresses for the property procedure, the data procedure and the
            // refcon.
            const OSType type = OSType(ComponentParameter(cp, 0));
            Movie movie = reinterpret_cast<Movie>(ComponentParameter(cp, 2));
            QTAtomContainer atoms = nullptr;
            if (GetMoviePropertyAtom(movie, &atoms) == noErr) {
                const QTAtom parent = QTFindChildByIndex(atoms, kParentAtomIsContainer, FourCC("VrNw"), 1, nullptr);
                // The child is found by the track type and ID 1, so a movie can supply procedures
                // for its video and leave its sound to the captured exporter.
                const QTAtom child = parent ? QTFindChildByID(atoms, parent, type, 1, nullptr) : 0;
                UInt8 words[16];
                SInt32 got = 0;
                // The atom holds four big-endian 32-bit words: scale, property procedure, data
                // procedure and refcon. The procedures and the refcon are turned back from words
                // into pointers below.
                if (child && QTCopyAtomDataToPtr(atoms, child, false, 16, words, &got) == noErr) {
                    // The container belongs to this code once obtained, so it is released on this
                    // path as well as on the one that falls through.
                    QTDisposeAtomContainer(atoms);
                    *reinterpret_cast<TimeScale*>(ComponentParameter(cp, 1)) = TimeScale(LoadBE32(words));
                    *reinterpret_cast<MovieExportGetPropertyProcPtr*>(ComponentParameter(cp, 6)) =
                        WordToProc<OSErr(SRefCon, SInt32, OSType, void*)>(LoadBE32(words + 4));
                    *reinterpret_cast<MovieExportGetDataProcPtr*>(ComponentParameter(cp, 7)) =
                        WordToProc<OSErr(SRefCon, MovieExportGetDataParams*)>(LoadBE32(words + 8));
                    *reinterpret_cast<SRefCon*>(ComponentParameter(cp, 8)) =
                        reinterpret_cast<SRefCon>(uintptr_t(LoadBE32(words + 12)));
                    return noErr;
                }
                QTDisposeAtomContainer(atoms);
            }
            break;
        }
        case kMovieExportDisposeGetDataAndPropertiesProcsSelect:
            // These procedures did not come from the captured exporter, so their release is
            // answered here and not passed on. They are recognised by the data procedure in
            // parameter 1.
            if (ComponentParameter(cp, 1) == intptr_t(LocalSource::GetData))
                return noErr;
            break;
        default:
            break;
        }
        // Reached by the selectors not handled above and also by the two handled ones when the
        // movie or the procedures turn out not to be ours.
        Self().delegated.push_back(cp->what);
        return Pass(instance, cp);
    }
};

TEST_F(MovieExporterTest, AnOverrideServesTheMoviesOwnProcedures)
{
    PatternMovie pm;
    MakePatternMovie(Path("src.bin"), 10, 1.0, &pm);
    // Local procedures named in the movie for its video; sound stays the movie's own.
    static LocalSource local;   // low address: its word goes into the atom
    local.count = 6;
    // The object is static and keeps its state if the test runs again in the same process, so the
    // counters are set anew.
    local.calls = 0;
    QTAtomContainer atoms = nullptr;
    ASSERT_EQ(QTNewAtomContainer(&atoms), noErr);
    QTAtom parent = 0;
    ASSERT_EQ(QTInsertChild(atoms, kParentAtomIsContainer, FourCC("VrNw"), 1, 0, 0, nullptr, &parent), noErr);
    Bytes words;
    // The order must match what TVrNwOverride::Call reads: scale at byte 0, property procedure at
    // 4, data procedure at 8 and refcon at 12.
    AppendBE32(words, 25);
    AppendBE32(words, ProcToWord(LocalSource::GetProperty));
    AppendBE32(words, ProcToWord(LocalSource::GetData));
    AppendBE32(words, UInt32(uintptr_t(&local)));
    ASSERT_EQ(QTInsertChild(atoms, parent, FourCC("vide"), 1, 0, 16, words.data(), nullptr), noErr);
    ASSERT_EQ(SetMoviePropertyAtom(pm.movie, atoms), noErr);
    // SetMoviePropertyAtom leaves the caller's container with the caller, so it is released here
    // and the override reads the movie's own.
    QTDisposeAtomContainer(atoms);

    // Has to exist before the export starts, so that the cursors the recording exporter asks for
    // are requested through it.
    TVrNwOverride override;
    RecordingExporterOptions asStored;
    asStored.sampleDescriptions[FourCC("soun")] = FormatDescription(FourCC("soun"), FourCC("twos"));
    TRecordingExporter recording(asStored);
    ComponentInstance rec = OpenComponent(recording.Component());
    ASSERT_NE(rec, nullptr);
    Handle alias = AliasOf(Path("rec.out"));
    ASSERT_EQ(MovieExportToDataRef(rec, alias, FourCC("alis"), pm.movie, nullptr, 0, 600), noErr);
    DisposeHandle(alias);
    CloseComponent(rec);
    std::vector<Bytes> video;
    Bytes sound;
    for (const RecordedExportSample& s : recording.Samples()) {
        if (s.trackType == FourCC("vide"))
            video.push_back(s.bytes);
        else
            sound.insert(sound.end(), s.bytes.begin(), s.bytes.end());
    }
    // Six frames is the local source's count; the movie's own video has ten, so the number alone
    // tells which one was used.
    ASSERT_EQ(video.size(), 6u);
    for (SInt32 k = 0; k < 6; ++k)
        EXPECT_TRUE(video[size_t(k)] == local.FrameBytes(k)) << k;
    EXPECT_TRUE(sound == pm.pcm);   // 'soun' had no atom: the captured exporter's cursor
    // The request for the sound cursor has to appear among the delegated calls, while the one for
    // video was answered by the override.
    EXPECT_NE(std::find(override.delegated.begin(), override.delegated.end(),
                        SInt16(kMovieExportNewGetDataAndPropertiesProcsSelect)),
              override.delegated.end());
    // Every other call reaches the captured exporter.
    ComponentInstance through = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    ASSERT_NE(through, nullptr);
    OSType creator = 0;
    EXPECT_EQ(MovieExportGetCreatorType(through, &creator), noErr);
    EXPECT_EQ(creator, FourCC("TVOD"));
    EXPECT_NE(std::find(override.delegated.begin(), override.delegated.end(), SInt16(kMovieExportGetCreatorTypeSelect)),
              override.delegated.end());
    CloseComponent(through);
}

// Registers a recording exporter under another type, maker and version and checks that it answers
// as described, then runs an export from procedures through it.
TEST_F(MovieExporterTest, RecordingExporterStandsInForAnotherMaker)
{
    QTAtomContainer settings = nullptr;
    ASSERT_EQ(QTNewAtomContainer(&settings), noErr);
    ASSERT_EQ(QTInsertChild(settings, kParentAtomIsContainer, FourCC("DivX"), 1, 0, 4, "\0\0\0\7", nullptr), noErr);
    RecordingExporterOptions o;
    o.description = {MovieExportType, FourCC("VfW "), FourCC("DARC"), 0x80000, 0};
    o.version = 0x06800000;
    // Changes just the answer to the can-do question. The call itself still works, as the export
    // further down shows.
    o.canDo[kMovieExportFromProceduresToDataRefSelect] = 0;
    // Keeps the container as plain bytes, so the handle can be released before the exporter is
    // created and the settings compared byte for byte later.
    o.settings.assign(reinterpret_cast<UInt8*>(*settings), reinterpret_cast<UInt8*>(*settings) + GetHandleSize(settings));
    QTDisposeAtomContainer(settings);
    TRecordingExporter divx(o);
    ComponentDescription cd{MovieExportType, FourCC("VfW "), FourCC("DARC"), 0x80000, 0x80000};
    // The search by type, subtype and maker must find this very component, which shows that the
    // description was used for the registration.
    ASSERT_EQ(FindNextComponent(nullptr, &cd), divx.Component());
    ComponentInstance ci = OpenComponent(divx.Component());
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(GetComponentVersion(ci), 0x06800000);
    EXPECT_EQ(CallComponentCanDo(ci, kMovieExportFromProceduresToDataRefSelect), 0);
    EXPECT_EQ(CallComponentCanDo(ci, kMovieExportToDataRefSelect), 1);
    QTAtomContainer back = nullptr;
    ASSERT_EQ(MovieExportGetSettingsAsAtomContainer(ci, &back), noErr);
    EXPECT_EQ(Bytes(reinterpret_cast<UInt8*>(*back), reinterpret_cast<UInt8*>(*back) + GetHandleSize(back)), o.settings);
    QTDisposeAtomContainer(back);
    // Procedures added to it are pulled to their end.
    LocalSource v;
    v.count = 5;
    SInt32 id = 0;
    ASSERT_EQ(MovieExportAddDataSource(ci, FourCC("vide"), 25, &id, LocalSource::GetProperty, LocalSource::GetData, &v),
              noErr);
    Handle alias = AliasOf(Path("divx.out"));
    ASSERT_EQ(MovieExportFromProceduresToDataRef(ci, alias, FourCC("alis")), noErr);
    DisposeHandle(alias);
    // The source is set to five frames, so five samples mean it was pulled to its end with none
    // lost or repeated.
    EXPECT_EQ(divx.Samples().size(), 5u);
    CloseComponent(ci);
}

}   // namespace
