// The alias-file operations of the frame through a handler of the test whose file object is a plain
// CBigFile (or one that throws on open, or none): references, sizes, reads and the fixed answers of the
// transport-stream kind.

#include "components/datahandlers/DataHandlerFrame.h"

#include "DataHandlerTestSupport.h"

#include "foundation/CBigFile.h"
#include "foundation/LException.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using namespace dhtest;

// Differs from paramErr and rfNumErr, the codes the handler and the file object give by themselves
// in these tests, so a match can come only from the exception thrown in Open.
constexpr OSErr kOpenFailure = -5553;

// Open never reaches CBigFile::Open, so the object stays unopened after the throw; later size and
// read calls on it then give rfNumErr.
class CThrowingOnOpenFile : public CBigFile {
public:
    void Open(SInt8) override { ThrowLException(kOpenFailure); }
};

enum class FileObject { kPlain, kThrowing, kNone };
// The Component Manager calls the handler's Open without arguments of the test, so the choice
// travels through this variable. It must be set before the Instance is constructed; a later change
// has no effect on an instance already open.
FileObject sNextFileObject = FileObject::kPlain;   // what the next Open makes

// One per open instance, made in Open and deleted in Close, which also deletes the file. The file
// is null when the test asked for kNone.
struct TestAliasStorage {
    ComponentInstance self;
    CBigFile* file;
};

// Supplies the file object, its size, its reads and the fixed answers, while the entry points
// under test come from the base template. Everything is static: the state of an instance lives in
// its TestAliasStorage.
class TestAliasFileHandler : public TAliasFileDataHandler<TestAliasFileHandler, TestAliasStorage*> {
public:
    // The incoming storage goes unused, since this call is what creates it. The pointer is stored
    // as a Handle only because SetComponentInstanceStorage takes one; it comes from new, so it
    // must never be passed to a Memory Manager call.
    static ComponentResult Open(Storage, ComponentInstance self)
    {
        auto* s = new TestAliasStorage{self, nullptr};
        if (sNextFileObject == FileObject::kPlain)
            s->file = new CBigFile;
        else if (sNextFileObject == FileObject::kThrowing)
            s->file = new CThrowingOnOpenFile;
        SetComponentInstanceStorage(self, reinterpret_cast<Handle>(s));
        return noErr;
    }
    static ComponentResult Close(Storage s, ComponentInstance)
    {
        // Storage is null when Close runs for an instance whose Open set none. Only the access to
        // the member needs the test, as deleting a null pointer does nothing.
        if (s)
            delete s->file;
        delete s;
        return noErr;
    }
    // Missing storage and a missing file object both come out as null, so the caller has a single
    // case to refuse.
    static CBigFile* File(Storage s) { return s ? s->file : nullptr; }
    static SInt64 VirtualSize(CBigFile& f) { return f.GetSize(); }
    // The position ReadAt returns is dropped. With a void result an exception is the only way a
    // failed read can be reported, as in the read past the end below, which must surface as
    // eofErr.
    static void ReadVirtual(CBigFile& f, void* dst, SInt32 count, SInt64 offset) { (void)f.ReadAt(dst, count, offset); }
    static const DataHandlerFileKind& FileKind() { return TransportStreamDataHandlerFileKind(); }
};

class AliasFileDataHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The static initialiser runs once per process, so all tests share one registration and
        // each opens its own instances of it. The component is not unregistered.
        static const Component registered = [] {
            const ComponentDescription d = DataHandlerDescription(FourCC("tALF"));
            return RegisterComponent(&d, &TestAliasFileHandler::Dispatch, 0, nullptr, nullptr, nullptr);
        }();
        component = registered;
        ASSERT_NE(component, nullptr);
        // Tests change this variable and do not set it back, so each one has to start from the
        // plain file.
        sNextFileObject = FileObject::kPlain;
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer; the name
        // is copied to dir only after it succeeded.
        std::string tmpl = testing::TempDir() + "aliasfile.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    // Runs even when a fatal assertion ended the test body early, so the files made by MakeFile do
    // not pile up. The quotes keep a folder name with spaces in one piece.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Returns the path even if the file could not be made: fatal assertions need a void function,
    // so a failure is only recorded here and shows again in the calls that use the path.
    std::string MakeFile(const std::string& name, const Bytes& contents) const
    {
        const std::string path = dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            // An empty vector may have a null data pointer, so nothing is handed to fwrite; the
            // file still exists with size 0.
            if (!contents.empty())
                std::fwrite(contents.data(), 1, contents.size(), f);
            std::fclose(f);
        }
        return path;
    }
    // FSPathMakeRef needs an existing file, so a reference or alias has to be made before the test
    // removes its target.
    static FSRef RefOf(const std::string& path)
    {
        FSRef ref{};
        EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr) << path;
        return ref;
    }
    // The caller owns the returned handle and frees it with DisposeHandle.
    static Handle MinimalAlias(const std::string& path)
    {
        const FSRef ref = RefOf(path);
        AliasHandle alias = nullptr;
        EXPECT_EQ(FSNewAliasMinimal(&ref, &alias), noErr);
        return reinterpret_cast<Handle>(alias);
    }
    static Bytes Read(ComponentInstance ci, SInt64 offset, SInt32 count, ComponentResult* result)
    {
        // The 0xEE filling makes bytes that the read left alone show up in a comparison with the
        // expected contents.
        Bytes b(size_t(count), 0xEE);
        const wide at = Wide(offset);
        *result = DataHScheduleData64(ci, reinterpret_cast<Ptr>(b.data()), &at, count, nullptr, nullptr, nullptr);
        return b;
    }

    Component component = nullptr;
    std::string dir;
};

// The values run 3, 10, 17 and so on modulo 256. As 7 is odd, they repeat only after 256 bytes, so
// a read from a wrong offset mismatches unless it is off by a multiple of 256.
Bytes Counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = UInt8(i * 7 + 3);
    return b;
}

TEST_F(AliasFileDataHandlerTest, SetDataRefOnAMinimalAliasGivesTheFilesSizeAndBytes)
{
    const Bytes contents = Counting(5000);
    Handle alias = MinimalAlias(MakeFile("a.ts", contents));
    Instance ci(component);
    ASSERT_EQ(DataHSetDataRef(ci, alias), noErr);
    // Freed before any size or read call, so what follows also shows that the handler does not
    // lean on the caller's handle.
    DisposeHandle(alias);

    SInt32 size32 = 0;
    EXPECT_EQ(DataHGetFileSize(ci, &size32), noErr);
    EXPECT_EQ(size32, 5000);
    EXPECT_EQ(DataHGetAvailableFileSize(ci, &size32), noErr);
    EXPECT_EQ(size32, 5000);
    wide size64{};
    EXPECT_EQ(DataHGetFileSize64(ci, &size64), noErr);
    EXPECT_EQ(Value(size64), 5000);

    // Starts as something other than noErr, so that the first check fails if the call stores no
    // result.
    ComponentResult r = 1;
    EXPECT_EQ(Read(ci, 0, 5000, &r), contents);
    EXPECT_EQ(r, noErr);
    // 4990 + 10 is exactly the file's size, the last read of this length that fits; one byte more
    // is the failing case below.
    EXPECT_EQ(Read(ci, 4990, 10, &r), Bytes(contents.end() - 10, contents.end()));
    EXPECT_EQ(r, noErr);
    // A read past the end gives the file object's error; ScheduleData reads the same bytes.
    Read(ci, 4990, 11, &r);
    EXPECT_EQ(r, eofErr);
    Bytes b(8);
    EXPECT_EQ(DataHScheduleData(ci, reinterpret_cast<Ptr>(b.data()), 100, 8, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(b, Bytes(contents.begin() + 100, contents.begin() + 108));

    // The fixed answers of this kind.
    UInt8 str[256] = {};
    EXPECT_EQ(DataHGetFileName(ci, str), noErr);
    // A Pascal string: the length byte 8, then the eight characters of the name, hence nine bytes
    // compared.
    EXPECT_EQ(Bytes(str, str + 9), Bytes({8, 't', 'e', 's', 't', '.', 'm', 'p', 'g'}));
    EXPECT_EQ(DataHGetMIMEType(ci, str), noErr);
    EXPECT_EQ(TextOf(str), "video/x-mpeg");
    OSType type = 0;
    EXPECT_EQ(DataHGetMacOSFileType(ci, &type), noErr);
    EXPECT_EQ(type, FourCC("MPEG"));
    // The selector has to be answered with paramErr, not with the badComponentSelector that a
    // component gives for a selector it does not know.
    EXPECT_EQ(CallComponent(ci, kQTSetComponentPropertySelect), paramErr);
}

TEST_F(AliasFileDataHandlerTest, NilHandlesAndContentsAreRefused)
{
    Instance ci(component);
    Handle empty = NewEmptyHandle();
    // Two different kinds of nothing: no handle at all, and a handle whose master pointer is null.
    // Code that tests only the first would read through null on the second.
    for (Handle h : {Handle(nullptr), empty}) {
        EXPECT_EQ(DataHSetDataRef(ci, h), paramErr);
        EXPECT_EQ(DataHResolveDataRef(ci, h, nullptr, false), paramErr);
        SInt32 useFlags = 99;
        EXPECT_EQ(DataHCanUseDataRef(ci, h, &useFlags), paramErr);
        // 99 must have been replaced by 0: the flags are cleared even though the call fails.
        EXPECT_EQ(useFlags, 0);
        Boolean equal = true;
        // Comparing is the exception among these calls: a missing reference is an ordinary "not
        // equal" with noErr, where the others return paramErr.
        EXPECT_EQ(DataHCompareDataRef(ci, h, &equal), noErr);
        EXPECT_FALSE(equal);
    }
    DisposeHandle(empty);
    // Bytes that are no alias record: the Alias Manager's answer.
    Handle junk = HandleOf(Bytes(40, 0x5A));
    // The expected code is asked from the Alias Manager itself, so the test holds whatever value
    // it gives for such bytes.
    const OSStatus info = FSCopyAliasInfo(reinterpret_cast<AliasHandle>(junk), nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    ASSERT_NE(info, noErr);
    EXPECT_EQ(DataHSetDataRef(ci, junk), info);
    SInt32 useFlags = 99;
    EXPECT_EQ(DataHCanUseDataRef(ci, junk, &useFlags), info);
    EXPECT_EQ(useFlags, 0);
    DisposeHandle(junk);
}

TEST_F(AliasFileDataHandlerTest, AnAliasWhoseTargetIsGoneKeepsThePreviousFile)
{
    const Bytes contents = Counting(64);
    Handle first = MinimalAlias(MakeFile("first.ts", contents));
    const std::string gonePath = MakeFile("gone.ts", Bytes(10, 1));
    Handle gone = MinimalAlias(gonePath);
    // The alias was made while the file existed, so the record is well formed and only its target
    // is missing.
    ASSERT_EQ(unlink(gonePath.c_str()), 0);
    FSRef unused;
    Boolean changed = false;
    const OSErr aliasError = FSResolveAlias(nullptr, reinterpret_cast<AliasHandle>(gone), &unused, &changed);
    ASSERT_NE(aliasError, noErr);

    Instance ci(component);
    ASSERT_EQ(DataHSetDataRef(ci, first), noErr);
    // The new reference has to be resolved before the old file is given up. The read and the
    // comparison that follow both need the first file still in place.
    EXPECT_EQ(DataHSetDataRef(ci, gone), aliasError);
    ComponentResult r = 1;
    EXPECT_EQ(Read(ci, 0, 64, &r), contents);
    EXPECT_EQ(r, noErr);
    Boolean equal = false;
    EXPECT_EQ(DataHCompareDataRef(ci, first, &equal), noErr);
    EXPECT_TRUE(equal);
    EXPECT_EQ(DataHResolveDataRef(ci, gone, nullptr, false), aliasError);
    // The record itself still describes its target.
    SInt32 useFlags = 0;
    EXPECT_EQ(DataHCanUseDataRef(ci, gone, &useFlags), noErr);
    EXPECT_EQ(useFlags, 1);
    DisposeHandle(first);
    DisposeHandle(gone);
}

TEST_F(AliasFileDataHandlerTest, GetDataRefResolvesToTheSameFileAndCompareTellsFilesApart)
{
    const std::string path = MakeFile("mine.ts", Counting(32));
    const std::string otherPath = MakeFile("other.ts", Counting(32));
    Handle alias = MinimalAlias(path);
    Instance ci(component);
    ASSERT_EQ(DataHSetDataRef(ci, alias), noErr);

    Handle got = nullptr;
    ASSERT_EQ(DataHGetDataRef(ci, &got), noErr);
    ASSERT_NE(got, nullptr);
    // GetDataRef hands out a handle of its own, which the caller disposes of separately below.
    ASSERT_NE(got, alias);
    FSRef resolved;
    Boolean changed = false;
    // Two alias records for one file need not have equal bytes, so the check resolves the record
    // and compares the file references.
    ASSERT_EQ(FSResolveAlias(nullptr, reinterpret_cast<AliasHandle>(got), &resolved, &changed), noErr);
    const FSRef mine = RefOf(path);
    EXPECT_EQ(FSCompareFSRefs(&resolved, &mine), noErr);

    Boolean equal = false;
    EXPECT_EQ(DataHCompareDataRef(ci, got, &equal), noErr);
    EXPECT_TRUE(equal);
    Handle other = MinimalAlias(otherPath);
    const FSRef theirs = RefOf(otherPath);
    const OSErr differ = FSCompareFSRefs(&theirs, &mine);
    ASSERT_NE(differ, noErr);
    equal = true;
    // For a reference that resolves to another file, the nonzero code of FSCompareFSRefs comes
    // back as the result along with equal set to false. A caller must not take that code for a
    // failure to compare.
    EXPECT_EQ(DataHCompareDataRef(ci, other, &equal), differ);
    EXPECT_FALSE(equal);

    SInt32 useFlags = 0;
    EXPECT_EQ(DataHCanUseDataRef(ci, other, &useFlags), noErr);
    EXPECT_EQ(useFlags, 1);
    // Preset to true, so that the false expected below must have been written by the call.
    changed = true;
    EXPECT_EQ(DataHResolveDataRef(ci, other, &changed, true), noErr);
    EXPECT_FALSE(changed);
    DisposeHandle(got);
    DisposeHandle(other);
    DisposeHandle(alias);
    EXPECT_EQ(DataHGetDataRef(ci, nullptr), paramErr);
}

TEST_F(AliasFileDataHandlerTest, AFileObjectThatThrowsOnOpenGivesTheExceptionsCode)
{
    Handle alias = MinimalAlias(MakeFile("x.ts", Counting(16)));
    // Set before the Instance below, whose opening creates the file object.
    sNextFileObject = FileObject::kThrowing;
    Instance ci(component);
    // The exception must not cross the component call; its code becomes the result.
    EXPECT_EQ(DataHSetDataRef(ci, alias), kOpenFailure);
    // Never opened: its size and reads are the file object's errors, not crashes.
    wide size64 = Wide(-1);
    EXPECT_EQ(DataHGetFileSize64(ci, &size64), rfNumErr);
    ComponentResult r = noErr;
    Read(ci, 0, 4, &r);
    EXPECT_EQ(r, rfNumErr);
    DisposeHandle(alias);
}

TEST_F(AliasFileDataHandlerTest, WithoutAFileObjectSizesAreZeroAndReadsRefused)
{
    // Storage exists here but its file is null, the second way for File to return null.
    sNextFileObject = FileObject::kNone;
    Instance ci(component);
    SInt32 size32 = 99;
    EXPECT_EQ(DataHGetFileSize(ci, &size32), noErr);
    EXPECT_EQ(size32, 0);
    EXPECT_EQ(DataHGetAvailableFileSize(ci, &size32), noErr);
    EXPECT_EQ(size32, 0);
    wide size64 = Wide(-1);
    EXPECT_EQ(DataHGetFileSize64(ci, &size64), noErr);
    EXPECT_EQ(Value(size64), 0);
    CompletionLog log;
    Bytes b(4, 0xEE);
    const wide at = Wide(0);
    // A refused request still calls the completion routine, exactly once and with the same error,
    // so that a client waiting for it is not left hanging. The buffer keeps its filling.
    EXPECT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(b.data()), &at, 4, &log, nullptr, &CompletionLog::Proc),
              paramErr);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.result, paramErr);
    EXPECT_EQ(b, Bytes(4, 0xEE));
    Handle alias = MinimalAlias(MakeFile("y.ts", Counting(16)));
    EXPECT_EQ(DataHSetDataRef(ci, alias), paramErr);
    // A bogus value that is not null, to show that the output is cleared when the call fails; it
    // is never dereferenced.
    Handle got = reinterpret_cast<Handle>(1);
    EXPECT_EQ(DataHGetDataRef(ci, &got), paramErr);
    EXPECT_EQ(got, nullptr);
    DisposeHandle(alias);
}

TEST_F(AliasFileDataHandlerTest, AvailableSizeCapsWhileFileSizeKeepsTheLowWord)
{
    // A sparse file of 4 GiB + 3 bytes.
    const std::string path = MakeFile("big.ts", {});
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // Extending with ftruncate writes no data, and the gap reads as zeros, so the file takes next
    // to no disk space and the expected bytes are known.
    ASSERT_EQ(ftruncate(fileno(f), off_t(0x100000003)), 0);
    std::fclose(f);
    Handle alias = MinimalAlias(path);
    Instance ci(component);
    ASSERT_EQ(DataHSetDataRef(ci, alias), noErr);
    SInt32 size32 = 0;
    EXPECT_EQ(DataHGetFileSize(ci, &size32), noErr);
    // The size 0x100000003 cut to its low 32 bits is 3, while the available size below is limited
    // to the largest SInt32 instead.
    EXPECT_EQ(size32, 3);
    EXPECT_EQ(DataHGetAvailableFileSize(ci, &size32), noErr);
    EXPECT_EQ(size32, 0x7FFFFFFF);
    wide size64{};
    EXPECT_EQ(DataHGetFileSize64(ci, &size64), noErr);
    EXPECT_EQ(Value(size64), SInt64(0x100000003));
    ComponentResult r = 1;
    // The offset itself needs 33 bits: cut to 32 it would be 0, which also holds zeros, so this
    // read shows that the request is accepted and not where it lands.
    EXPECT_EQ(Read(ci, SInt64(0x100000000), 3, &r), Bytes(3, 0));
    EXPECT_EQ(r, noErr);
    DisposeHandle(alias);
}

}   // namespace
