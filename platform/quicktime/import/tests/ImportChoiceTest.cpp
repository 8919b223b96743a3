// The importer choice of NewMovieFromDataRef for data that is no movie file: Mac OS file type, then
// file-name extension, then MIME type, then content; registered fakes take part like built-in importers.

#include "ImportTestSupport.h"

#include <QuickTimeTesting/TFakeComponent.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace importtest;

namespace {

class ImportChoiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
};

// A fake importer: it claims data that begin with "FAKE", offers "video/x-fake", and adds nothing.
FakeComponentTable FakeImporter(OSType subType, UInt32 flags)
{
    // Both fakes in the choice test are built here and differ in subtype and flags alone, so
    // either may answer for the MIME type or the content.
    FakeComponentTable t;
    t.description = {MovieImportType, subType, FourCC("test"), flags, 0};
    t.name = "Fake Importer";
    // Success without any work: the movie stays without tracks, which the tests use to tell a fake
    // import from a built-in one.
    t.answers.push_back({kMovieImportDataRefSelect, noErr, nullptr});
    t.answers.push_back({kMovieImportValidateDataRefSelect, noErr, [](ComponentParameters* cp, Handle) {
                             Handle ref = ComponentSlots::FromSlot<Handle>(ComponentParameter(cp, 0));
                             UInt8* valid = ComponentSlots::FromSlot<UInt8*>(ComponentParameter(cp, 2));
                             // The size check comes first because the comparison starts 4 bytes
                             // before the handle's end.
                             const Size n = GetHandleSize(ref);
                             // The inline 'data' atom is the ref's tail.
                             *valid = n >= 4 && std::memcmp(*ref + n - 4, "FAKE", 4) == 0 ? 200 : 0;
                             return ComponentResult(noErr);
                         }});
    t.answers.push_back({kMovieImportGetMIMETypeListSelect, noErr, [](ComponentParameters* cp, Handle) {
                             auto* out = ComponentSlots::FromSlot<QTAtomContainer*>(ComponentParameter(cp, 0));
                             QTNewAtomContainer(out);
                             // 12 is the length of "video/x-fake" without its terminating zero.
                             QTInsertChild(*out, kParentAtomIsContainer, FourCC("mime"), 1, 0, 12, "video/x-fake",
                                           nullptr);
                             return ComponentResult(noErr);
                         }});
    return t;
}

std::vector<UInt8> FakeContent()
{
    // The mark sits in the last 4 of 300 bytes, where the fake's validation looks for it.
    std::vector<UInt8> v(300, 0x11);
    std::memcpy(&v[v.size() - 4], "FAKE", 4);
    return v;
}

// kAIFF stands for the built-in importer of both AIFF and WAVE data, kNone for a refused import.
enum class Chosen { kAIFF, kFake, kNone };

// The result is expected twice, as the return value of the open call and from GetMoviesError.
struct Case {
    const char* name;
    OSType fileType;
    const char* fileName;
    const char* mime;
    std::vector<UInt8> content;
    Chosen chosen;
    OSErr result;
};

TEST_F(ImportChoiceTest, ChoosesByTypeThenExtensionThenMimeThenContent)
{
    TFakeComponent byType(FakeImporter(FourCC("FAKE"), 0));
    // With this flag the subtype is read as a file extension, so "FAK " matches clip.fak.
    TFakeComponent byExtension(FakeImporter(FourCC("FAK "), movieImportSubTypeIsFileExtension));
    ASSERT_TRUE(byType.Component() && byExtension.Component());
    const std::vector<UInt8> aiff = SmallAIFF(100);
    std::vector<UInt8> wave;
    // The RIFF size counts what follows it: 4 for "WAVE", 24 for the format chunk, 8 for the data
    // chunk's header and 400 of sound.
    PutTag(wave, "RIFF"), AppendLE32(wave, 36 + 400), PutTag(wave, "WAVE");
    // PCM, 2 channels, 8000 Hz and 16 bits make 4 bytes per frame and 32000 bytes per second, so
    // the 400 data bytes are 100 frames.
    PutTag(wave, "fmt "), AppendLE32(wave, 16), AppendLE16(wave, 1), AppendLE16(wave, 2), AppendLE32(wave, 8000),
        AppendLE32(wave, 32000), AppendLE16(wave, 4), AppendLE16(wave, 16);
    PutTag(wave, "data"), AppendLE32(wave, 400);
    wave.resize(wave.size() + 400, 0x22);
    const std::vector<UInt8> headerless(4096, 0x33);   // raw PCM, as a pattern or export handler serves it
    const std::vector<UInt8> noise(5000, 0x5A);
    // The precedence rows set two criteria against each other. "x.aif" with the MIME type
    // "video/x-fake", for instance, would end at a fake if the MIME type were asked before the
    // extension.
    const Case cases[] = {
        {"AIFF by type", FourCC("AIFF"), "x.bin", "", aiff, Chosen::kAIFF, noErr},
        {"AIFF by extension", 0, "x.aif", "", aiff, Chosen::kAIFF, noErr},
        {"AIFF by MIME type", 0, "x", "audio/x-aiff", aiff, Chosen::kAIFF, noErr},
        {"AIFF by content", 0, "x", "", aiff, Chosen::kAIFF, noErr},
        {"WAVE by content", 0, "x", "", wave, Chosen::kAIFF, noErr},
        {"fake by type beats the extension", FourCC("FAKE"), "x.aif", "", aiff, Chosen::kFake, noErr},
        {"fake by extension", 0, "clip.fak", "", aiff, Chosen::kFake, noErr},
        {"extension beats MIME type", 0, "x.aif", "video/x-fake", aiff, Chosen::kAIFF, noErr},
        {"fake by MIME type beats content", 0, "x", "video/x-fake", aiff, Chosen::kFake, noErr},
        {"fake by content", 0, "x", "", FakeContent(), Chosen::kFake, noErr},
        {"type AIFC reaches the AIFF importer, which refuses headerless data", FourCC("AIFC"), "audio.aif",
         "", headerless, Chosen::kNone, -208},
        {"unknown type falls through to content", FourCC("TEXT"), "x", "", aiff, Chosen::kAIFF, noErr},
        {"nobody takes it", 0, "x.bin", "application/x-none", noise, Chosen::kNone, noMovieFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fakes live through all cases, so their recorded calls are cleared to count the
        // imports of one case.
        byType.ClearCalls(), byExtension.ClearCalls();
        Movie movie = nullptr;
        const OSErr err = OpenMovie(HandleRef(c.content, c.fileName, c.fileType, c.mime), FourCC("hndl"), &movie);
        EXPECT_EQ(err, c.result);
        EXPECT_EQ(GetMoviesError(), c.result);
        // The two fakes are added up because the MIME type and content rows leave open which of
        // them is taken; one import in total is what matters.
        const size_t fakeImports = byType.CallsOf(kMovieImportDataRefSelect).size() +
                                   byExtension.CallsOf(kMovieImportDataRefSelect).size();
        EXPECT_EQ(fakeImports, c.chosen == Chosen::kFake ? 1u : 0u);
        if (c.result == noErr) {
            ASSERT_NE(movie, nullptr);
            // The built-in importer makes one sound track, a fake none.
            EXPECT_EQ(GetMovieTrackCount(movie), c.chosen == Chosen::kAIFF ? 1 : 0);
            DisposeMovie(movie);
        } else {
            EXPECT_EQ(movie, nullptr);
        }
    }
}

// Opening the AIFF importer in the same way shows that the two null results come from absent
// components and not from a failing lookup.
TEST_F(ImportChoiceTest, SoundFileAndOggImportersAreNotProvided)
{
    EXPECT_EQ(OpenDefaultComponent(MovieImportType, FourCC("sfil")), nullptr);
    EXPECT_EQ(OpenDefaultComponent(MovieImportType, FourCC("OggS")), nullptr);
    ComponentInstance aiff = OpenDefaultComponent(MovieImportType, FourCC("AIFF"));
    ASSERT_NE(aiff, nullptr);
    QTAtomContainer mimes = nullptr;
    ASSERT_EQ(MovieImportGetMIMETypeList(aiff, &mimes), noErr);
    QTAtomID id = 0;
    // An offset of 0 means that no such atom was found, so the importer must list at least one
    // MIME type.
    EXPECT_NE(QTFindChildByIndex(mimes, kParentAtomIsContainer, FourCC("mime"), 1, &id), 0);
    QTDisposeAtomContainer(mimes);
    CloseComponent(aiff);
}

TEST_F(ImportChoiceTest, MovieFilesNeverReachTheImporters)
{
    // The fake's subtype equals the file type given below, so it would be the first match if movie
    // data were put to the importers at all.
    TFakeComponent everything(FakeImporter(FourCC("MooV"), 0));
    Movie made = NewMovie(0);
    Handle saved = NewHandle(0);
    ASSERT_EQ(PutMovieIntoHandle(made, saved), noErr);
    DisposeMovie(made);
    // The bytes are copied out because the handle is disposed of before the movie is opened from
    // them.
    const std::vector<UInt8> bytes(reinterpret_cast<UInt8*>(*saved), reinterpret_cast<UInt8*>(*saved) + GetHandleSize(saved));
    DisposeHandle(saved);
    Movie movie = nullptr;
    ASSERT_EQ(OpenMovie(HandleRef(bytes, "x.mov", FourCC("MooV")), FourCC("hndl"), &movie), noErr);
    EXPECT_TRUE(everything.CallsOf(kMovieImportDataRefSelect).empty());
    DisposeMovie(movie);
}

}   // namespace
