// The ways into the opener without outside programs: the flag rule, the main-thread formats and their
// environment, the sound-file importer and a missing file, seen by a recording importer.

#include "qtutils/movies/UQTUtilsOpenMovie.h"

#include "platform/quicktime/private/MovieFile.h"
#include "platform/quicktime/private/MovieModel.h"

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TFakeComponent.h>

#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Shared between the test body and RecordingImport, which may run on a worker thread, so the
// fields are read and written under lock. answer and trackTypes are instructions to the importer;
// the other fields are what it saw on its latest call.
struct Seen {
    std::mutex lock;
    int calls = 0;
    // -1 is a value that no case expects, so an import that did not happen cannot pass for one
    // with flags 0.
    SInt16 flags = -1;
    bool onMainThread = false;
    std::string environment;
    OSErr answer = noErr;
    std::vector<OSType> trackTypes;   // the media types of the movie the importer makes
};
Seen gSeen;
pthread_t gMainThread;

// An unset variable reads as "-", which keeps it apart from one that is set but empty.
std::string Variable(const char* name)
{
    const char* v = getenv(name);
    return std::string(name) + "=" + (v ? v : "-");
}

// Stands for every importer: records what reached it and answers a new empty movie or the chosen status.
OSErr RecordingImport(const MediaDataRef&, SInt16 flags, Movie* out)
{
    std::lock_guard<std::mutex> hold(gSeen.lock);
    ++gSeen.calls;
    gSeen.flags = flags;
    gSeen.onMainThread = pthread_equal(pthread_self(), gMainThread);
    // Read inside the import because the variables matter only while the importer runs; the test
    // body could see a different environment after the call.
    gSeen.environment = Variable("Flip4Mac_WMV_ShowProgress") + " " + Variable("Flip4Mac_WMV_ShowErrors") + " " +
                        Variable("Flip4Mac_WMV_Synchronous") + " " + Variable("Flip4Mac_WMV_FullImport");
    // A refusal leaves *out as it came in, so a null movie after a refused open is the opener's
    // doing and not this function's.
    if (gSeen.answer != noErr)
        return gSeen.answer;
    *out = NewMovie(0);
    if (!*out)
        return -108;
    for (OSType type : gSeen.trackTypes) {
        Track track = NewMovieTrack(*out, 0, 0, 0x100);
        if (!track || !NewTrackMedia(track, type, 600, nullptr, 0))
            return -108;
    }
    // Full volume is set explicitly so that a later 0 can only come from the code that opened the
    // movie.
    SetMovieVolume(*out, 0x100);
    return noErr;
}

class OpenWaysTest : public ::testing::Test {
protected:
    // googletest runs SetUp on the thread that runs the test body, so that thread is the one
    // recorded as the main thread. The recorder is reset for each test because gSeen is global.
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        gMainThread = pthread_self();
        QTSetMovieImportHook(&RecordingImport);
        std::lock_guard<std::mutex> hold(gSeen.lock);
        gSeen.calls = 0;
        gSeen.flags = -1;
        gSeen.answer = noErr;
        gSeen.trackTypes.clear();
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/openways-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mFolder = pattern;
    }
    void TearDown() override
    {
        QTSetMovieImportHook(nullptr);
        std::system(("rm -rf '" + mFolder + "'").c_str());
    }

    // A file that is no movie file, so that the importers decide.
    TFSSpec Make(const std::string& name)
    {
        const std::string path = mFolder + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        fputs("not a movie, only bytes for an importer", f);
        fclose(f);
        return TFSSpec(path.c_str());
    }

    // Opens from a worker while this thread runs the main run loop, as the program's main thread does.
    OSErr OpenFromWorker(const TFSSpec& file, Movie* movie)
    {
        // Work handed to the main thread can run only while its run loop turns. Joining the worker
        // straight away would block this thread and leave such an import waiting for it.
        std::atomic<bool> done{false};
        // Starts as a value other than noErr, so a status that was never assigned cannot look like
        // success.
        OSErr status = 1;
        std::thread worker([&] {
            status = UQTUtils::NewMovieExtended(file, 0, movie);
            // Set after status, since the waiting thread stops looping as soon as it sees done.
            // The wake-up that follows lets it notice at once instead of at the end of its
            // one-second slice.
            done = true;
            CFRunLoopWakeUp(CFRunLoopGetMain());
        });
        while (!done)
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, true);
        worker.join();
        return status;
    }

    std::string mFolder;
};

TEST_F(OpenWaysTest, FlagsReachTheImporterWithTheAddedBit)
{
    // The bit 0x4 is added only where 0x800 was given without it: 0x800 arrives as 0x804, 0x804
    // stays the same, and 0 and 1 pass unchanged.
    const struct {
        short given, seen;
    } kCases[] = {{0, 0}, {0x800, 0x804}, {0x804, 0x804}, {1, 1}};
    const TFSSpec file = Make("flags.bin");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.given);
        Movie movie = nullptr;
        ASSERT_EQ(UQTUtils::NewMovieExtended(file, c.given, &movie), noErr);
        ASSERT_NE(movie, nullptr);
        DisposeMovie(movie);
        std::lock_guard<std::mutex> hold(gSeen.lock);
        EXPECT_EQ(gSeen.flags, c.seen);
    }
}

TEST_F(OpenWaysTest, MainThreadFormatsRunThereWithTheirEnvironment)
{
    // The choice goes by the last extension whatever its case: "a.WMV" and "c.Dv" count, while
    // "x.wmv.bak" does not, although it contains ".wmv".
    const struct {
        const char* name;
        bool mainThread;
    } kCases[] = {{"a.WMV", true},  {"b.avi", true},      {"c.Dv", true},
                  {"d.divx", true}, {"x.wmv.bak", false}, {"e.mp4", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The environment belongs to the whole process, so the value left by an earlier
        // main-thread case would otherwise still be there when "x.wmv.bak" expects the variable to
        // be unset.
        unsetenv("Flip4Mac_WMV_FullImport");
        Movie movie = nullptr;
        ASSERT_EQ(OpenFromWorker(Make(c.name), &movie), noErr);
        ASSERT_NE(movie, nullptr);
        DisposeMovie(movie);
        std::lock_guard<std::mutex> hold(gSeen.lock);
        EXPECT_EQ(gSeen.onMainThread, c.mainThread);
        if (c.mainThread) {
            EXPECT_EQ(gSeen.environment, "Flip4Mac_WMV_ShowProgress=0 Flip4Mac_WMV_ShowErrors=0 "
                                         "Flip4Mac_WMV_Synchronous=1 Flip4Mac_WMV_FullImport=1");
        } else {
            // Only this variable is checked because it is the only one cleared before each case;
            // the other three may still hold values from earlier cases.
            EXPECT_NE(gSeen.environment.find("Flip4Mac_WMV_FullImport=-"), std::string::npos);
        }
    }
}

// A Flash track in first place silences the movie, in any other place it does not.
TEST_F(OpenWaysTest, FirstFlashTrackSilencesTheMovie)
{
    const struct {
        std::vector<OSType> tracks;
        short volume;
    } kCases[] = {{{FourCC("flsh")}, 0},
                  {{FourCC("flsh"), FourCC("soun")}, 0},
                  {{FourCC("soun"), FourCC("flsh")}, 0x100},
                  {{}, 0x100}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.tracks.size());
        {
            // The inner block releases the lock before the open. RecordingImport takes the same
            // non-recursive mutex, so holding it across the call would deadlock.
            std::lock_guard<std::mutex> hold(gSeen.lock);
            gSeen.trackTypes = c.tracks;
        }
        Movie movie = nullptr;
        ASSERT_EQ(UQTUtils::NewMovieExtended(Make("flash.swf"), 0, &movie), noErr);
        ASSERT_NE(movie, nullptr);
        // The volume is read from the movie's record, which has to happen before DisposeMovie.
        const MovieRecord* record = LookUpMovie(movie);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->volume, c.volume);
        DisposeMovie(movie);
    }
}

TEST_F(OpenWaysTest, StatusesComeBackWithoutAMovie)
{
    // Each refusal has to come back unchanged, for an ordinary name as well as for an .avi, which
    // is one of the main-thread formats.
    const struct {
        const char* name;
        OSErr answer, status;
    } kCases[] = {{"refused.mov", -2010, -2010}, {"refused.avi", -2048, -2048}, {"refused.bin", -36, -36}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> hold(gSeen.lock);
            gSeen.answer = c.answer;
        }
        // A non-null dummy, never dereferenced, shows that the opener itself clears the result on
        // failure.
        Movie movie = reinterpret_cast<Movie>(1);
        EXPECT_EQ(UQTUtils::NewMovieExtended(Make(c.name), 0, &movie), c.status);
        EXPECT_EQ(movie, nullptr);
    }
    Movie movie = reinterpret_cast<Movie>(1);
    // The importer is still set to answer -36 from the last case, so -43 must come from the
    // missing file and not from the importer.
    EXPECT_EQ(UQTUtils::NewMovieExtended(TFSSpec((mFolder + "/absent.mov").c_str()), 0, &movie), -43);
    EXPECT_EQ(movie, nullptr);
}

// A sound file goes to the sound-file importer by its Finder type alone, on a movie that names the file.
TEST_F(OpenWaysTest, SoundFileGoesToItsImporter)
{
    TFSSpec file = Make("beep.snd");
    file.SetTypeAndCreator(FourCC("movr"), FourCC("sfil"));
    // The type must survive a round trip through the file system, or the opener has nothing to
    // recognise the file by.
    if (file.GetFileType() != FourCC("sfil"))
        GTEST_SKIP() << "this file system keeps no Finder types";
    Movie movie = nullptr;
    // RecordingImport would answer noErr here, so the error shows that this file type is not
    // passed on to the general importers.
    EXPECT_EQ(UQTUtils::NewMovieExtended(file, 0, &movie), -208);   // no importer component
    EXPECT_EQ(movie, nullptr);

    FSSpec received{};
    OSType typeDuringImport = 0;
    TFSSpec namedDuringImport;
    OSErr namedStatus = 1;
    // The answer below captures these locals by reference. They are declared before the fake
    // component, so they outlive it.
    FakeComponentTable table;
    table.description = {MovieImportType, FourCC("sfil"), FourCC("test"), 0, 0};
    table.name = "sound file importer";
    table.answers.push_back({kMovieImportFileSelect, 0, [&](ComponentParameters* cp, Handle) -> ComponentResult {
                                 // The file record is copied during the call, since the pointer in
                                 // the parameters need not stay valid afterwards.
                                 received = *reinterpret_cast<const FSSpec*>(ComponentParameter(cp, 0));
                                 // The importer finds the file through the movie it fills.
                                 Handle ref = nullptr;
                                 Movie target = reinterpret_cast<Movie>(ComponentParameter(cp, 1));
                                 if (GetMovieDefaultDataRef(target, &ref, &typeDuringImport) == noErr && ref) {
                                     namedStatus = TFSSpec::FromDataRef(ref, typeDuringImport, &namedDuringImport);
                                     // The data reference is a new handle that belongs to the
                                     // caller, here as well as after the open below.
                                     DisposeHandle(ref);
                                 }
                                 return noErr;
                             }});
    TFakeComponent importer(table);
    ASSERT_NE(importer.Component(), nullptr);
    ASSERT_EQ(UQTUtils::NewMovieExtended(file, 0, &movie), noErr);
    ASSERT_NE(movie, nullptr);
    const std::vector<FakeCall> calls = importer.CallsOf(kMovieImportFileSelect);
    ASSERT_EQ(calls.size(), 1u);
    // (file, movie, target track, used track, at time, added duration, in flags, out flags)
    ASSERT_EQ(calls[0].arguments.size(), 8u);
    EXPECT_TRUE(TFSSpec(received) == file);
    // The importer must fill the very movie that is returned, not one that is later copied or
    // replaced.
    EXPECT_EQ(reinterpret_cast<Movie>(calls[0].arguments[1]), movie);
    EXPECT_EQ(calls[0].arguments[2], 0);
    EXPECT_EQ(calls[0].arguments[4], 0);
    EXPECT_EQ(calls[0].arguments[6], 0);
    EXPECT_EQ(typeDuringImport, FourCC("alis"));
    EXPECT_EQ(namedStatus, noErr);
    EXPECT_TRUE(namedDuringImport == file);
    Handle ref = nullptr;
    OSType type = 0;
    // The name must also outlast the import: the finished movie still has to lead back to the file
    // through an alias.
    ASSERT_EQ(GetMovieDefaultDataRef(movie, &ref, &type), noErr);
    EXPECT_EQ(type, FourCC("alis"));
    TFSSpec named;
    EXPECT_EQ(TFSSpec::FromDataRef(ref, type, &named), noErr);
    EXPECT_TRUE(named == file);
    DisposeHandle(ref);
    DisposeMovie(movie);
}

}   // namespace
