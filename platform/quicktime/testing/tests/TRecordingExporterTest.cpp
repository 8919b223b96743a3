// The recording exporter's output to an FSSpec: it replaces the target, as a real exporter does.

#include <QuickTimeTesting/TRecordingExporter.h>

#include <QuickTimeTesting/TFakeComponent.h>

#include "TempFolderTest.h"

#include <QuickTime/QuickTime.h>

#include <CarbonCore/Files.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

class TRecordingExporterFileTest : public TempFolderTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
    void SetUp() override
    {
        TempFolderTest::SetUp();
        if (HasFatalFailure())
            return;
        FSRef folder;
        ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(dir.c_str()), &folder, nullptr), noErr);
        FSCatalogInfo info{};
        ASSERT_EQ(FSGetCatalogInfo(&folder, kFSCatInfoVolume | kFSCatInfoNodeID, &info, nullptr, nullptr, nullptr),
                  noErr);
        volume = info.volume;
        folderID = SInt32(info.nodeID);
    }

    // The FSSpec of the file of that system-encoded name in the folder.
    OSErr SpecOf(const std::string& macName, FSSpec* spec)
    {
        std::string pascal(1, char(macName.size()));
        pascal += macName;
        const OSErr made = FSMakeFSSpec(volume, folderID, reinterpret_cast<const UInt8*>(pascal.data()), spec);
        return made == fnfErr ? OSErr(noErr) : made;
    }

    // Exports an empty movie to the file of that system-encoded name in the folder.
    OSErr ExportTo(const std::string& macName)
    {
        FSSpec spec{};
        if (const OSErr err = SpecOf(macName, &spec))
            return err;
        return ExportTo(spec);
    }

    static OSErr ExportTo(const FSSpec& spec)
    {
        // A movie exporter that serves no sources: the export writes the bare header.
        FakeComponentTable table;
        table.description = {MovieExportType, FourCC("MooV"), FourCC("test"), 0, 0};
        table.name = "no sources";
        TFakeComponent moov(table);
        TRecordingExporter recorder;
        ComponentInstance ci = OpenComponent(recorder.Component());
        if (!ci)
            return -1;
        Movie movie = NewMovie(0);
        const ComponentResult r = MovieExportToFile(ci, &spec, movie, nullptr, 0, 0);
        DisposeMovie(movie);
        CloseComponent(ci);
        return OSErr(r);
    }

    SInt16 volume = 0;
    SInt32 folderID = 0;
};

// An empty movie gives the bare header: 'RECX' and a sample count of 0.
const std::string kEmptyOutput("RECX\0\0\0\0", 8);

TEST_F(TRecordingExporterFileTest, ReplacesTheTarget)
{
    struct Case {
        const char* what;
        std::string before;   // empty: no file
    };
    const Case kCases[] = {
        {"no file yet", ""},
        {"a longer file", std::string(300, 'x')},
        {"a file that starts like the output", kEmptyOutput + "trailing bytes"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/Show.rec";
        ::unlink(path.c_str());
        if (!c.before.empty())
            Write("Show.rec", std::vector<UInt8>(c.before.begin(), c.before.end()));
        ASSERT_EQ(ExportTo("Show.rec"), noErr);
        EXPECT_EQ(Read(path), kEmptyOutput);
    }
}

// In front of the built-in 'alis' handler, one whose create keeps what the file held: the output still
// replaces it, not follows it.
TEST_F(TRecordingExporterFileTest, ReplacesWhatTheHandlersCreateKeeps)
{
    std::string file(300, 'x');
    FakeComponentTable t;
    t.description = {DataHandlerType, FourCC("alis"), FourCC("test"), 0, 0};
    t.name = "keeping";
    for (SInt16 s : {kDataHSetDataRefSelect, kDataHCreateFileSelect, kDataHCreateFileWithFlagsSelect,
                     kDataHOpenForWriteSelect, kDataHCloseForWriteSelect})
        t.answers.push_back({s, noErr, nullptr});
    auto at = [](ComponentParameters* cp) {
        const wide* w = reinterpret_cast<const wide*>(ComponentParameter(cp, 1));
        return (size_t(UInt32(w->hi)) << 32) | w->lo;
    };
    t.answers.push_back({kDataHWrite64Select, 0, [&](ComponentParameters* cp, Handle) -> ComponentResult {
                             const size_t offset = at(cp);
                             const size_t size = size_t(ComponentParameter(cp, 2));
                             if (file.size() < offset + size)
                                 file.resize(offset + size);
                             file.replace(offset, size, reinterpret_cast<const char*>(ComponentParameter(cp, 0)), size);
                             return noErr;
                         }});
    t.answers.push_back({kDataHGetFileSize64Select, 0, [&](ComponentParameters* cp, Handle) -> ComponentResult {
                             *reinterpret_cast<wide*>(ComponentParameter(cp, 0)) = {UInt32(file.size()), 0};
                             return noErr;
                         }});
    t.answers.push_back({kDataHSetFileSize64Select, 0, [&](ComponentParameters* cp, Handle) -> ComponentResult {
                             const wide* w = reinterpret_cast<const wide*>(ComponentParameter(cp, 0));
                             file.resize(w->lo);
                             return noErr;
                         }});
    TFakeComponent keeping(t);
    ASSERT_NE(keeping.Component(), nullptr);
    ComponentDescription look{DataHandlerType, FourCC("alis"), 0, 0, 0};
    const Component builtIn = FindNextComponent(nullptr, &look);
    ASSERT_NE(builtIn, nullptr);
    ASSERT_NE(builtIn, keeping.Component());
    ASSERT_NE(CaptureComponent(builtIn, keeping.Component()), nullptr);
    const OSErr exported = ExportTo("Show.rec");
    EXPECT_EQ(UncaptureComponent(builtIn), noErr);
    ASSERT_EQ(exported, noErr);
    EXPECT_FALSE(keeping.CallsOf(kDataHWrite64Select).empty());
    EXPECT_EQ(file, kEmptyOutput);
}

TEST_F(TRecordingExporterFileTest, TakesEveryNameAnFSSpecHolds)
{
    struct Case {
        const char* what;
        std::string macName;   // in the system encoding, as an FSSpec holds it
        std::string posixName;
    };
    const Case kCases[] = {
        {"63 characters, the longest", std::string(59, 'n') + ".rec", std::string(59, 'n') + ".rec"},
        {"non-ASCII characters", "Caf\x8E \x9Ar.rec", "Caf\xC3\xA9 \xC3\xB6r.rec"},
        {"63 characters, non-ASCII at the end", std::string(62, 'u') + "\x8A", std::string(62, 'u') + "\xC3\xA4"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ExportTo(c.macName), noErr);
        EXPECT_EQ(Read(dir + "/" + c.posixName), kEmptyOutput);
    }
}

// A length past the name's field is refused, not read beyond it.
TEST_F(TRecordingExporterFileTest, RefusesANameLongerThanItsField)
{
    // Plain letters after the field, so that a read past it would still make a name that can be written.
    struct {
        FSSpec spec;
        char after[256];
    } padded;
    ASSERT_EQ(SpecOf("Show.rec", &padded.spec), noErr);
    std::memset(padded.spec.name + 9, 'a', sizeof padded.spec.name - 9);
    std::memset(padded.after, 'a', sizeof padded.after);
    padded.spec.name[0] = 200;
    EXPECT_EQ(ExportTo(padded.spec), bdNamErr);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "something was written";
}

}   // namespace
