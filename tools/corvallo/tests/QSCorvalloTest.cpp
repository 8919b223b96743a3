/*
 * Tests the script runner against a fake scripting component that records what it is sent.
 * FakeComponent resets the shared sFake and registers FakeEntry; a test then sets the replies it
 * wants in sFake, calls the runner and reads the recorded calls back. When the FakeComponent goes
 * out of scope it checks that opens match closes and that the ids made were disposed once. As
 * sFake is one global, replies must be set after the FakeComponent is made, and two of them must
 * not be alive together.
 */
#include "tools/corvallo/QSCorvallo.h"

#include <AE/AEDataModel.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>
#include <CoreFoundation/CFString.h>
#include <OpenScripting/OSA.h>
#include <QuickTime/Components.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---- The recording scripting component (tests only) ----

struct RecordedEvent {
    // The parts are copies, so a record can still be read after its event has been disposed.
    AEEventClass eventClass = 0;
    AEEventID eventID = 0;
    DescType addressType = 0;
    std::vector<UInt8> address;
    AEReturnID returnID = 0;
    // Starts at 99 rather than the 0 the event test expects, so a record that was never filled in
    // can't pass.
    AETransactionID transactionID = 99;
    // Stays -1 when the event has no direct object that can be read as a list.
    SInt32 directCount = -1;
    DescType directItemType = 0;
    std::string directText;
    DescType nameType = 0;
    std::string name;
};

// The upper fields are the replies FakeEntry gives, the lower ones what it saw. The defaults
// describe a script that loads, runs and returns a value.
struct Fake {
    // Set per test.
    OSAError loadStatus = noErr;
    OSAError executeStatus = noErr;
    // Independent of executeStatus, so a failing run can hand back a value too, which the runner
    // then has to dispose.
    bool executeMakesValue = true;
    std::string errorText = "the error";
    std::string displayText = "the result";
    // Recorded.
    int opens = 0, closes = 0, executes = 0, scriptErrors = 0, displays = 0, badCalls = 0;
    // One entry for each load call, including a call that is answered with a failure.
    std::vector<std::vector<UInt8>> loaded;
    std::vector<RecordedEvent> events;
    std::map<OSAID, int> disposals;   // every id made, with how often it was disposed
    OSAID nextID = 100;
};
Fake sFake;

// Copies the descriptor's bytes without converting them, so a test sees the very encoding that was
// sent.
std::string TextOf(const AEDesc& d)
{
    std::string s(size_t(AEGetDescDataSize(&d)), '\0');
    EXPECT_EQ(AEGetDescData(&d, s.data(), Size(s.size())), noErr);
    return s;
}

// typeWildCard takes the attribute in the type it is stored in, so T must have that type's size
// and layout. A missing attribute fails the test and yields zero.
template <class T>
T Attribute(const AppleEvent* e, AEKeyword key)
{
    T value{};
    EXPECT_EQ(AEGetAttributePtr(e, key, typeWildCard, nullptr, &value, sizeof value, nullptr), noErr);
    return value;
}

// Serves both the event FakeEntry receives and one a test has built itself. The event stays the
// caller's; only the descriptors fetched here are disposed.
RecordedEvent Record(const AppleEvent* e)
{
    RecordedEvent r;
    r.eventClass = Attribute<AEEventClass>(e, keyEventClassAttr);
    r.eventID = Attribute<AEEventID>(e, keyEventIDAttr);
    r.returnID = Attribute<AEReturnID>(e, keyReturnIDAttr);
    r.transactionID = Attribute<AETransactionID>(e, keyTransactionIDAttr);
    UInt8 address[32] = {};
    Size size = 0;
    EXPECT_EQ(AEGetAttributePtr(e, keyAddressAttr, typeWildCard, &r.addressType, address, sizeof address, &size),
              noErr);
    // size is the attribute's full size, which can exceed what was copied, so it is cut to the 32
    // bytes of the buffer.
    r.address.assign(address, address + std::min<Size>(size, sizeof address));

    // All three start as null descriptors, so they can be disposed below even when a lookup failed
    // and left them unset.
    AEDesc direct{typeNull, nullptr}, item{typeNull, nullptr}, name{typeNull, nullptr};
    // The steps depend on one another: the direct object must be a list before it can be counted,
    // and its first item has index 1. The wildcard keeps the item's own type, so directItemType
    // shows what was sent.
    if (AEGetParamDesc(e, keyDirectObject, typeAEList, &direct) == noErr &&
        AECountItems(&direct, &r.directCount) == noErr && AEGetNthDesc(&direct, 1, typeWildCard, nullptr, &item) == noErr) {
        r.directItemType = item.descriptorType;
        r.directText = TextOf(item);
    }
    if (AEGetParamDesc(e, keyASSubroutineName, typeWildCard, &name) == noErr) {
        r.nameType = name.descriptorType;
        r.name = TextOf(name);
    }
    AEDisposeDesc(&direct);
    AEDisposeDesc(&item);
    AEDisposeDesc(&name);
    return r;
}

// Enters the id with a count of 0, so one that is never disposed shows up in the check at the end.
// In a run that makes a value, the loaded script gets 100 and the value 101.
OSAID MakeID()
{
    const OSAID id = sFake.nextID++;
    sFake.disposals[id] = 0;
    return id;
}

// Entry point of the fake, called with a selector and its parameters; arg(0) is the first one
// after the component instance. Wrong arguments are added to badCalls, which ~FakeComponent
// requires to be 0, so the runner still gets a normal reply and the test goes on.
ComponentResult FakeEntry(ComponentParameters* cp, Handle)
{
    auto arg = [cp](int i) { return ComponentParameter(cp, i); };
    switch (cp->what) {
    case kComponentOpenSelect:
        ++sFake.opens;
        return noErr;
    case kComponentCloseSelect:
        ++sFake.closes;
        return noErr;
    case kOSASelectLoad: {
        const auto* script = reinterpret_cast<const AEDesc*>(arg(0));
        if (script->descriptorType != typeOSAGenericStorage || SInt32(arg(1)) != kOSAModeNull)
            ++sFake.badCalls;
        std::vector<UInt8> bytes(size_t(AEGetDescDataSize(script)));
        EXPECT_EQ(AEGetDescData(script, bytes.data(), Size(bytes.size())), noErr);
        // Recorded before the status is looked at, so a test can see the bytes of a refused load.
        sFake.loaded.push_back(bytes);
        // A refused load makes no id, so the runner has nothing to dispose.
        if (sFake.loadStatus != noErr)
            return sFake.loadStatus;
        *reinterpret_cast<OSAID*>(arg(2)) = MakeID();
        return noErr;
    }
    case kOSASelectExecuteEvent: {
        ++sFake.executes;
        const OSAID context = OSAID(arg(1));
        // The script must have been made here and not yet disposed, so disposing it before the run
        // counts as a bad call. The count test comes first because indexing the map with an
        // unknown id would add it.
        if (!sFake.disposals.count(context) || sFake.disposals[context] != 0 || SInt32(arg(2)) != kOSAModeNull)
            ++sFake.badCalls;
        sFake.events.push_back(Record(reinterpret_cast<const AppleEvent*>(arg(0))));
        // The id is handed back before the status is returned, so even a failing run can leave a
        // value behind.
        if (sFake.executeMakesValue)
            *reinterpret_cast<OSAID*>(arg(3)) = MakeID();
        return sFake.executeStatus;
    }
    case kOSASelectScriptError:
        ++sFake.scriptErrors;
        if (OSType(arg(0)) != kOSAErrorMessage || DescType(arg(1)) != typeChar)
            ++sFake.badCalls;
        // The new descriptor passes to the caller, which has to dispose it.
        return AECreateDesc(typeChar, sFake.errorText.data(), Size(sFake.errorText.size()),
                            reinterpret_cast<AEDesc*>(arg(2)));
    case kOSASelectDisplay: {
        ++sFake.displays;
        const OSAID value = OSAID(arg(0));
        // Display is asked about the value and not the script, and has to want plain typeChar text
        // in the null mode.
        if (!sFake.disposals.count(value) || DescType(arg(1)) != typeChar || SInt32(arg(2)) != kOSAModeNull)
            ++sFake.badCalls;
        return AECreateDesc(typeChar, sFake.displayText.data(), Size(sFake.displayText.size()),
                            reinterpret_cast<AEDesc*>(arg(3)));
    }
    case kOSASelectDispose: {
        // Counts instead of erasing the entry, so a second disposal shows as 2 and is told apart
        // from an id that was never made.
        const auto made = sFake.disposals.find(OSAID(arg(0)));
        if (made == sFake.disposals.end())
            ++sFake.badCalls;
        else
            ++made->second;
        return noErr;
    }
    }
    return badComponentSelector;
}

// Registers the fake for one test ('osa '/'ascr' unless another subtype is asked for).
class FakeComponent {
public:
    // The runner looks for an AppleScript component, so passing another subtype makes its search
    // fail although a component is registered.
    explicit FakeComponent(OSType subtype = typeAppleScript)
    {
        sFake = Fake{};
        ComponentDescription cd{kOSAComponentType, subtype, FourCC("KnPt"), 0, 0};
        mComponent = RegisterComponent(&cd, FakeEntry, 0, nullptr, nullptr, nullptr);
        EXPECT_NE(mComponent, nullptr);
    }
    ~FakeComponent()
    {
        // Must come before the component is unregistered, since its instances are counted through
        // it.
        EXPECT_EQ(CountComponentInstances(mComponent), 0);
        EXPECT_EQ(UnregisterComponent(mComponent), noErr);
        EXPECT_EQ(sFake.badCalls, 0);
        EXPECT_EQ(sFake.opens, sFake.closes);
        // A count of 0 means the id was leaked, 2 that it was disposed twice.
        for (const auto& [id, count] : sFake.disposals)
            EXPECT_EQ(count, 1) << "id " << id << " must be disposed once";
    }

private:
    Component mComponent = nullptr;
};

// ---- Files ----

class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string tmpl = std::string(KINOPORT_BINARY_DIR) + "/corvallo-XXXXXX";
        // mkdtemp replaces the X characters in place, so tmpl holds the real folder name only
        // after this call.
        EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
        mPath = tmpl;
    }
    ~ScratchFolder()
    {
        // With an error_code, remove_all reports a failure there and does not throw out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(mPath, ignored);
    }
    const std::string& Path() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// Makes missing parent folders, so Sub/Name.scpt can be written in one call. The stream is a
// temporary that closes at the end of its statement, so the bytes are in the file on return.
void WriteFile(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A reference can be made only to something that exists, so the file has to be written first.
FSRef RefOf(const std::string& path)
{
    FSRef ref{};
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr) << path;
    return ref;
}

// Adds a resource to the file's resource fork, making the fork when the file has none.
void AddResourceTo(const std::string& folder, const std::string& name, ResType type, const std::string& bytes)
{
    const FSRef parent = RefOf(folder);
    // Each byte becomes one UniChar, so the name must be plain ASCII.
    std::vector<UniChar> uniName(name.begin(), name.end());
    FSRef ref;
    FSCreateResFile(&parent, UniCharCount(uniName.size()), uniName.data(), kFSCatInfoNone, nullptr, &ref, nullptr);
    // A file that is already there is accepted. The reference is then looked up by path, which
    // holds whether or not the call has just made the file.
    ASSERT_TRUE(ResError() == noErr || ResError() == dupFNErr) << ResError();
    ref = RefOf(folder + "/" + name);
    const ResFileRefNum file = FSOpenResFile(&ref, fsRdWrPerm);
    ASSERT_NE(file, -1);
    Handle h = NewHandle(Size(bytes.size()));
    ASSERT_NE(h, nullptr);
    std::copy(bytes.begin(), bytes.end(), *h);
    static const unsigned char kNoName[] = {0};
    // AddResource adds to the current resource file, which FSOpenResFile has just set, and the
    // resource map then owns the handle. CloseResFile writes the resource out and frees it, so h
    // must not be disposed here.
    AddResource(h, type, 128, kNoName);
    EXPECT_EQ(ResError(), noErr);
    CloseResFile(file);
}

// The caller releases the string; bytes that are not UTF-8 give null.
CFStringRef CF(const char* utf8) { return CFStringCreateWithCString(nullptr, utf8, kCFStringEncodingUTF8); }

std::vector<UInt8> Bytes(const std::string& s) { return std::vector<UInt8>(s.begin(), s.end()); }

// ---- Start-up through the seam ----

TEST(QSCorvalloTest, ArgumentsChooseTheScriptAndTheHandler)
{
    ScratchFolder root;
    // The scripts folder lies one level below root so that a climbing name reaches a real file
    // there: a runner that let it through would load the outside script. Sub has to exist too, or
    // Sub/../../x would not resolve.
    const std::string folder = root / "Scripts";
    WriteFile(folder + "/MyScript.scpt", "my script");
    WriteFile(folder + "/Sub/Name.scpt", "sub name");
    WriteFile(folder + "/\xC3\x89T\xC3\x89.scpt", "summer");   // "ÉTÉ"
    WriteFile(root / "x.scpt", "outside");                      // where "../x" and "Sub/../../x" point
    // This is what would be loaded if the dots were dropped from ../x instead of the name being
    // refused.
    WriteFile(folder + "/x.scpt", "inside x");

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        QSCorvalloAction action;
        OSAError executeStatus;
        std::optional<std::string> loaded;   // the bytes the component got, when a script ran
        std::string handler;
    };
    const std::string prog = "/usr/bin/Corvallo";
    // The name serves twice: unchanged for the file and in lower case for the handler. MyScript
    // loads MyScript.scpt and calls myscript, while the argument myscript finds no file, a row
    // that relies on a file system that tells case apart.
    const Case kCases[] = {
        {"program path only", {prog}, QSCorvalloAction::kWrongArguments, noErr, {}, ""},
        {"name only", {prog, "MyScript"}, QSCorvalloAction::kWrongArguments, noErr, {}, ""},
        {"name and text", {prog, "MyScript", "the text"}, QSCorvalloAction::kRanScript, noErr, "my script", "myscript"},
        {"one too many", {prog, "MyScript", "the text", "more"}, QSCorvalloAction::kWrongArguments, noErr, {}, ""},
        {"script error status comes back", {prog, "MyScript", "t"}, QSCorvalloAction::kRanScript, errOSAScriptError,
         "my script", "myscript"},
        {"no such script", {prog, "Missing", "t"}, QSCorvalloAction::kNoScriptFile, noErr, {}, ""},
        {"case kept in the file name", {prog, "myscript", "t"}, QSCorvalloAction::kNoScriptFile, noErr, {}, ""},
        {"parent folder", {prog, "../x", "t"}, QSCorvalloAction::kRefusedName, noErr, {}, ""},
        {"climbing through a subfolder", {prog, "Sub/../../x", "t"}, QSCorvalloAction::kRefusedName, noErr, {}, ""},
        {"name that is not UTF-8", {prog, "My\xFF", "t"}, QSCorvalloAction::kWrongArguments, noErr, {}, ""},
        {"text that is not UTF-8", {prog, "MyScript", "\xC3("}, QSCorvalloAction::kWrongArguments, noErr, {}, ""},
        {"subfolder", {prog, "Sub/Name", "t"}, QSCorvalloAction::kRanScript, noErr, "sub name", "sub/name"},
        {"non-ASCII name", {prog, "\xC3\x89T\xC3\x89", "t"}, QSCorvalloAction::kRanScript, noErr, "summer",
         "\xC3\xA9t\xC3\xA9"},   // "été"
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the records start empty and the closing checks run for each
        // case, also when it leaves by continue.
        FakeComponent fake;
        sFake.executeStatus = c.executeStatus;
        const QSCorvalloOutcome outcome = QSCorvalloAwake(c.arguments, folder);
        EXPECT_EQ(outcome.action, c.action);
        EXPECT_EQ(outcome.status, c.action == QSCorvalloAction::kRanScript ? c.executeStatus : noErr);
        // Without expected bytes the runner has to stop before it even opens the component.
        if (!c.loaded) {
            EXPECT_EQ(sFake.opens, 0);
            EXPECT_TRUE(sFake.loaded.empty());
            continue;
        }
        ASSERT_EQ(sFake.loaded.size(), 1u);
        EXPECT_EQ(sFake.loaded[0], Bytes(*c.loaded));
        ASSERT_EQ(sFake.events.size(), 1u);
        EXPECT_EQ(sFake.events[0].name, c.handler);
        EXPECT_EQ(sFake.events[0].directText, c.arguments[2]);
        EXPECT_EQ(sFake.opens, 1);
    }
}

// ---- Which bytes are the script ----

TEST(QSCorvalloTest, ScriptComesFromTheScptResourceElseTheWholeDataFork)
{
    ScratchFolder folder;
    struct Case {
        const char* name;
        std::string data;                 // the data fork
        std::optional<ResType> resType;   // a resource in the resource fork
        std::string resBytes;
        std::string expected;
    };
    // The length is given because the text starts with a zero byte, at which the string would
    // otherwise end. It counts 3 escaped bytes, 6 letters and a last zero, 10 in all.
    const std::string binary("\x00\x01\xFFscript\x00", 10);
    // A scpt resource wins over the data fork, and any other resource leaves the data fork in use.
    // An empty data fork is loaded as a script of no bytes and is not an error.
    const Case kCases[] = {
        {"scpt resource beside a data fork", "data fork bytes", FourCC("scpt"), binary, binary},
        {"no resource fork", binary, {}, "", binary},
        {"resource fork without scpt", "the data fork", FourCC("TEXT"), "not a script", "the data fork"},
        {"empty data fork", "", {}, "", ""},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case gets a file of its own, so a resource added for one is not found by the next.
        const std::string name = "s" + std::to_string(n++) + ".scpt";
        WriteFile(folder / name, c.data);
        if (c.resType)
            AddResourceTo(folder.Path(), name, *c.resType, c.resBytes);
        const FSRef ref = RefOf(folder / name);
        // Opening a resource fork changes the current resource file, so it is noted here and
        // compared after the run.
        const ResFileRefNum current = CurResFile();

        FakeComponent fake;
        CFStringRef handler = CF("h"), text = CF("t");
        EXPECT_EQ(RunAppleScript(&ref, handler, text), noErr);
        CFRelease(handler);
        CFRelease(text);
        ASSERT_EQ(sFake.loaded.size(), 1u);
        EXPECT_EQ(sFake.loaded[0], Bytes(c.expected));
        EXPECT_EQ(CurResFile(), current) << "the script's resource file was left open";
    }
}

TEST(QSCorvalloTest, OnlyTheScriptFilesOwnResourceForkIsSearched)
{
    ScratchFolder folder;
    WriteFile(folder / "other", "");
    AddResourceTo(folder.Path(), "other", FourCC("scpt"), "another file's script");
    WriteFile(folder / "plain.scpt", "the data fork");
    // plain.scpt gets a fork without a scpt resource, so the runner has a fork to open and search
    // before it falls back to the data fork.
    AddResourceTo(folder.Path(), "plain.scpt", FourCC("TEXT"), "not a script");
    const FSRef other = RefOf(folder / "other"), plain = RefOf(folder / "plain.scpt");
    // An open resource file joins the chain that resource lookups walk. A lookup going on past
    // plain.scpt would find this file's scpt resource and load the wrong script.
    const ResFileRefNum otherFile = FSOpenResFile(&other, fsRdPerm);   // open and current beforehand
    ASSERT_NE(otherFile, -1);

    FakeComponent fake;
    CFStringRef handler = CF("h"), text = CF("t");
    EXPECT_EQ(RunAppleScript(&plain, handler, text), noErr);
    CFRelease(handler);
    CFRelease(text);
    ASSERT_EQ(sFake.loaded.size(), 1u);
    EXPECT_EQ(sFake.loaded[0], Bytes("the data fork"));
    // The file that was current before the run must be current again, and still open.
    EXPECT_EQ(CurResFile(), otherFile);
    CloseResFile(otherFile);
}

// No fake is registered here, so no component is found. The action is still kRanScript, because
// the file was there and RunAppleScript was called; only the status tells that nothing ran.
TEST(QSCorvalloTest, WithoutAScriptingComponentTheScriptRunGivesBadParameter)
{
    ScratchFolder root;
    WriteFile(root / "MyScript.scpt", "my script");
    const QSCorvalloOutcome outcome = QSCorvalloAwake({"Corvallo", "MyScript", "t"}, root.Path());
    EXPECT_EQ(outcome.action, QSCorvalloAction::kRanScript);
    EXPECT_EQ(outcome.status, paramErr);
}

TEST(QSCorvalloTest, UnreadableScriptFileReturnsItsStatusAndRunsNothing)
{
    ScratchFolder folder;
    // A folder can be referenced like a file but has no data to read, so the run must fail before
    // the component is opened.
    fs::create_directories(folder / "Dir.scpt");
    const FSRef ref = RefOf(folder / "Dir.scpt");
    FakeComponent fake;
    CFStringRef handler = CF("h"), text = CF("t");
    EXPECT_NE(RunAppleScript(&ref, handler, text), noErr);
    CFRelease(handler);
    CFRelease(text);
    EXPECT_EQ(sFake.opens, 0);
}

// ---- The event ----

TEST(QSCorvalloTest, MessageEventCallsTheHandlerWithAListOfOneText)
{
    AppleEvent event;
    // The accented name and the line break show that both texts arrive as UTF-8 bytes with nothing
    // changed.
    CFStringRef handler = CF("\xC3\xA9t\xC3\xA9"), text = CF("line one\nline two");
    ASSERT_EQ(CreateMessageEvent(&event, handler, text), noErr);
    CFRelease(handler);
    CFRelease(text);
    EXPECT_EQ(event.descriptorType, typeAppleEvent);
    const RecordedEvent r = Record(&event);
    EXPECT_EQ(r.eventClass, FourCC("ascr"));
    EXPECT_EQ(r.eventID, FourCC("psbr"));
    EXPECT_EQ(r.addressType, FourCC("psn "));
    // Each 32-bit half is stored with its low byte first, so the 2 of kCurrentProcess stands at
    // index 4.
    EXPECT_EQ(r.address, std::vector<UInt8>({0, 0, 0, 0, 2, 0, 0, 0}));   // {high 0, low kCurrentProcess}
    // -1 is the value of kAutoGenerateReturnID, and the 0 below that of kAnyTransactionID.
    EXPECT_EQ(r.returnID, -1);
    EXPECT_EQ(r.transactionID, 0);
    EXPECT_EQ(r.directCount, 1);
    EXPECT_EQ(r.directItemType, FourCC("TEXT"));
    EXPECT_EQ(r.directText, "line one\nline two");
    EXPECT_EQ(r.nameType, FourCC("TEXT"));
    EXPECT_EQ(r.name, "\xC3\xA9t\xC3\xA9");
    SInt32 count = 0;
    ASSERT_EQ(AECountItems(&event, &count), noErr);
    // Attributes are not counted, which leaves the direct object and the subroutine name.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(AEDisposeDesc(&event), noErr);

    // A failed build must leave no data in the event, so the caller has nothing to dispose.
    EXPECT_EQ(CreateMessageEvent(&event, nullptr, nullptr), paramErr);
    EXPECT_EQ(event.dataHandle, nullptr);
}

// ---- Running the compiled script ----

TEST(QSCorvalloTest, ExecuteAsksForTextsOnlyAsItShould)
{
    struct Case {
        const char* name;
        OSAError load, execute;
        bool makesValue, withResult;
        OSStatus expected;
        // How often the fake must be called for each step in that case.
        int executes, scriptErrors, displays;
        std::optional<std::string> resultText;   // none: a null descriptor
    };
    // The error message is wanted only for errOSAScriptError with a result to fill, the display
    // text only for noErr with a result and a value. In the third row ids 100 and 101 are made,
    // one error text is fetched and no display text, and both ids must still be disposed.
    const Case kCases[] = {
        {"load fails", -1750, noErr, true, true, -1750, 0, 0, 0, {}},
        {"script error with result", noErr, errOSAScriptError, false, true, errOSAScriptError, 1, 1, 0, "the error"},
        {"script error, value made anyway", noErr, errOSAScriptError, true, true, errOSAScriptError, 1, 1, 0,
         "the error"},
        {"success with result", noErr, noErr, true, true, noErr, 1, 0, 1, "the result"},
        {"success without a value", noErr, noErr, false, true, noErr, 1, 0, 0, {}},
        {"other failure with result", noErr, -1708, true, true, -1708, 1, 0, 0, {}},
        {"success without result", noErr, noErr, true, false, noErr, 1, 0, 0, {}},
        {"script error without result", noErr, errOSAScriptError, true, false, errOSAScriptError, 1, 0, 0, {}},
    };
    // Built once and passed in every case, so the function may neither change nor dispose them.
    AEDesc script, event;
    ASSERT_EQ(AECreateDesc(typeOSAGenericStorage, "abc", 3, &script), noErr);
    CFStringRef handler = CF("h"), text = CF("t");
    ASSERT_EQ(CreateMessageEvent(&event, handler, text), noErr);
    CFRelease(handler);
    CFRelease(text);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FakeComponent fake;
        sFake.loadStatus = c.load;
        sFake.executeStatus = c.execute;
        sFake.executeMakesValue = c.makesValue;
        // The made-up type tells an untouched result from one that was set to a null descriptor.
        AEDesc result{FourCC("junk"), nullptr};
        EXPECT_EQ(ExecuteCompiledAppleScriptEvent(&script, &event, c.withResult ? &result : nullptr), c.expected);
        // The component is opened and closed once even when the load fails and nothing is
        // executed.
        EXPECT_EQ(sFake.opens, 1);
        EXPECT_EQ(sFake.closes, 1);
        ASSERT_EQ(sFake.loaded.size(), 1u);
        EXPECT_EQ(sFake.loaded[0], Bytes("abc"));
        EXPECT_EQ(sFake.executes, c.executes);
        EXPECT_EQ(sFake.scriptErrors, c.scriptErrors);
        EXPECT_EQ(sFake.displays, c.displays);
        if (!c.withResult) {
            EXPECT_EQ(result.descriptorType, FourCC("junk"));   // untouched
        } else if (c.resultText) {
            EXPECT_EQ(result.descriptorType, typeChar);
            EXPECT_EQ(TextOf(result), *c.resultText);
        } else {
            EXPECT_EQ(result.descriptorType, typeNull);
            EXPECT_EQ(result.dataHandle, nullptr);
        }
        // The result belongs to the caller, and disposing a null descriptor also gives noErr.
        if (c.withResult) {
            EXPECT_EQ(AEDisposeDesc(&result), noErr);
        }
    }
    AEDisposeDesc(&script);
    AEDisposeDesc(&event);
}

TEST(QSCorvalloTest, WithoutTheScriptingComponentNothingIsOpened)
{
    FakeComponent other(FourCC("jscr"));   // a scripting component of another language
    AEDesc script, event, result;
    ASSERT_EQ(AECreateDesc(typeOSAGenericStorage, "abc", 3, &script), noErr);
    ASSERT_EQ(AECreateDesc(typeAppleEvent, nullptr, 0, &event), noErr);
    // result goes in unset, so the function has to make it a null descriptor even on this early
    // way out.
    EXPECT_EQ(ExecuteCompiledAppleScriptEvent(&script, &event, &result), paramErr);
    EXPECT_EQ(result.descriptorType, typeNull);
    EXPECT_EQ(sFake.opens, 0);
    EXPECT_TRUE(sFake.loaded.empty());
    AEDisposeDesc(&script);
    AEDisposeDesc(&event);
}

}   // namespace
