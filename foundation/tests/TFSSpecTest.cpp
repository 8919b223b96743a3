/*
 * Runs TFSSpec against real files and folders inside a scratch folder that each test makes for
 * itself. A location is a volume, a directory id and a name; an existing folder is held in a
 * folder form, with its own id and an empty raw name, so that different ways of naming it compare
 * equal. Some failures arrive as exceptions, whose code ThrownCode picks out, and others as
 * returned codes, and the tests fix which call does which. One test hands the three fields to a
 * second program to show that they mean the same outside this process.
 */
#include "foundation/TFSSpec.h"

#include "FileTestSupport.h"

#include <CarbonCore/MacMemory.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

TEST(TFSSpecTest, FolderFormEquivalences)
{
    ScratchFolder dir;
    ASSERT_EQ(mkdir((dir / "Shows").c_str(), 0755), 0);
    std::string path = dir / "Shows";
    TFSSpec byPath(path.c_str());
    TFSSpec bySlash((path + "/").c_str());
    TFSSpec byRef(byPath.MakeFSRef());
    TCFType<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.c_str()),
                                                                  CFIndex(path.size()), true));
    TFSSpec byURL(url.Get());
    std::string urlText = "file://" + path;
    TFSSpec byURLText(urlText.c_str());
    TFSSpec byIDs(byPath.GetVolume(), byPath.GetDirectoryID());
    for (const TFSSpec* s : {&byPath, &bySlash, &byRef, &byURL, &byURLText, &byIDs}) {
        // The raw name is empty in the folder form, so GetName has to find "Shows" from the
        // directory id.
        EXPECT_TRUE(s->GetRawName().IsEmpty());
        EXPECT_TRUE(*s == byPath);
        EXPECT_EQ(Utf8(s->GetName()), "Shows");
        EXPECT_EQ(s->GetFileType(), FourCC("fold"));
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The directory id is the folder's inode number. Both sides are compared as unsigned 32-bit
    // values, because an id above 0x7FFFFFFF is negative as SInt32.
    EXPECT_EQ(UInt32(byPath.GetDirectoryID()), UInt32(st.st_ino));
    EXPECT_TRUE(byPath.IsDirectory());
    EXPECT_EQ(Utf8(byPath.CopyPath()), path);
    // A named location of the same folder is canonicalised into the folder form.
    TFSSpec named(dir.Location().GetVolume(), dir.Location().GetDirectoryID(), TCFString("Shows"));
    EXPECT_TRUE(named == byPath);
}

TEST(TFSSpecTest, MissingItems)
{
    ScratchFolder dir;
    std::string path = dir / "new.ts";
    // A location may name an item that does not exist yet, as long as its parent folder does.
    // Asking for an FSRef then throws, and the node id is 0.
    TFSSpec location(path.c_str());
    EXPECT_FALSE(location.Exists());
    EXPECT_EQ(Utf8(location.GetName()), "new.ts");
    EXPECT_TRUE(TFSSpec(dir.Path().c_str()) == TFSSpec(location.GetParentFSRef()));
    EXPECT_EQ(Utf8(location.CopyPath()), path);
    EXPECT_EQ(ThrownCode([&] { (void)location.MakeFSRef(); }), fnfErr);
    EXPECT_EQ(location.GetNodeID(), 0u);
    // Here the parent itself is missing, so there is no directory id to hold and the constructor
    // throws. The relative name below, which has no folder part, fails the same way.
    EXPECT_EQ(ThrownCode([&] { TFSSpec s((dir / "nowhere/new.ts").c_str()); }), fnfErr);
    EXPECT_EQ(ThrownCode([] { TFSSpec s("relative-name-without-folder"); }), fnfErr);
    location.CreateFile(FourCC("KNPT"), FourCC("MPG2"));
    // The same object now reports the new file, so existence must be looked up on each call and
    // not remembered from construction.
    EXPECT_TRUE(location.Exists());
    EXPECT_EQ(location.GetFileType(), FourCC("MPG2"));
    EXPECT_EQ(location.GetFileCreator(), FourCC("KNPT"));
    TFSSpec upper((dir / "NEW.ts").c_str());
    EXPECT_FALSE(upper == location);   // names compare exactly
}

TEST(TFSSpecTest, NamesMapSlashAndColonAndRefuseTraversal)
{
    ScratchFolder dir;
    TFSSpec folder = dir.Location();
    // A '/' in a name stands for a ':' on disk and the other way round: "News 1/2.ts" is stored as
    // "News 1:2.ts", and reading that path gives back "News 1/2.ts".
    TFSSpec slashed(folder.MakeFSRef(), TCFString("News 1/2.ts"));
    slashed.CreateFile(0, 0);
    EXPECT_TRUE(PathExists(dir / "News 1:2.ts"));
    TFSSpec back((dir / "News 1:2.ts").c_str());
    EXPECT_EQ(Utf8(back.GetName()), "News 1/2.ts");
    EXPECT_TRUE(back == slashed);
    EXPECT_EQ(Utf8(back.CopyPath()), dir / "News 1:2.ts");
    for (const char* name : {"..", ".", "a:b"}) {
        SCOPED_TRACE(name);
        // Construction accepts these names; the refusal comes when something is to be created. "."
        // and ".." would lead out of the named folder, and ':' cannot be part of a held name
        // because it is what '/' turns into on disk.
        TFSSpec bad(folder.GetVolume(), folder.GetDirectoryID(), TCFString(name));
        EXPECT_FALSE(bad.Exists());
        EXPECT_EQ(ThrownCode([&] { bad.CreateFile(0, 0); }), bdNamErr);
        EXPECT_EQ(ThrownCode([&] { TFSSpec(bad).CreateFolder(); }), bdNamErr);
    }
    EXPECT_FALSE(PathExists(dir / "a:b"));
}

TEST(TFSSpecTest, CopiesAndAssignment)
{
    ScratchFolder dir;
    WriteText(dir / "f", "x");
    TFSSpec location((dir / "f").c_str());
    TFSSpec copy(location);
    TFSSpec assigned;
    EXPECT_FALSE(assigned.IsValid());
    assigned = location;
    EXPECT_TRUE(copy == location);
    EXPECT_TRUE(assigned == location);
    // Renaming the copy must leave the location it came from untouched.
    copy.SetName(TCFString("g"));
    EXPECT_FALSE(copy == location);
    EXPECT_EQ(Utf8(location.GetName()), "f");
}

TEST(TFSSpecTest, UniqueNamesMoveAndDelete)
{
    ScratchFolder dir;
    for (const char* n : {"Show.ts", "Show[1].ts", "archive.tar.gz"})
        WriteText(dir / n, "x");
    // The number goes before the last extension and the first free one is taken: Show.ts and
    // Show[1].ts exist, so the result is Show[2].ts. Only ".gz" counts as the extension of
    // archive.tar.gz, and a free name comes back unchanged.
    EXPECT_EQ(Utf8(TFSSpec((dir / "Show.ts").c_str()).GetUniqueSpec().GetName()), "Show[2].ts");
    EXPECT_EQ(Utf8(TFSSpec((dir / "archive.tar.gz").c_str()).GetUniqueSpec().GetName()), "archive.tar[1].gz");
    EXPECT_EQ(Utf8(TFSSpec((dir / "free.ts").c_str()).GetUniqueSpec().GetName()), "free.ts");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    WriteText(dir / "sub/Show.ts", "y");
    TFSSpec sub((dir / "sub").c_str());
    // MoveTo does not replace the Show.ts already in sub; the file arrives as Show[1].ts. The
    // returned location must be used from here on, since the old one names a file that is gone.
    TFSSpec moved = TFSSpec((dir / "Show.ts").c_str()).MoveTo(sub);
    EXPECT_EQ(Utf8(moved.GetName()), "Show[1].ts");
    EXPECT_TRUE(PathExists(dir / "sub/Show[1].ts"));
    EXPECT_FALSE(PathExists(dir / "Show.ts"));
    TFSSpec renamed = moved.Rename(TCFString("Other.ts"));
    EXPECT_TRUE(PathExists(dir / "sub/Other.ts"));
    EXPECT_EQ(Utf8(renamed.GetName()), "Other.ts");
    // A target whose volume number differs from the file's own is refused with paramErr.
    EXPECT_EQ(ThrownCode([&] { (void)renamed.MoveTo(TFSSpec(SInt16(renamed.GetVolume() + 1), 2, TCFString("x"))); }),
              paramErr);
    // Locked files inside do not stop a recursive delete; a plain delete of a full folder throws.
    EXPECT_TRUE(!renamed.SetLocked(true));
    EXPECT_TRUE(renamed.IsLocked());
    // The first argument chooses between throwing and returning the error code, the second asks
    // for the contents to be deleted too. The order matters: the refused delete needs the folder
    // still full, and the last call needs it gone.
    EXPECT_EQ(ThrownCode([&] { (void)sub.Delete(true, false); }), fBsyErr);
    EXPECT_EQ(sub.Delete(false, true), noErr);
    EXPECT_FALSE(PathExists(dir / "sub"));
    EXPECT_EQ(sub.Delete(false, false), fnfErr);
}

TEST(TFSSpecTest, AliasesAndDataReferences)
{
    ScratchFolder dir;
    WriteText(dir / "movie.mov", "m");
    TFSSpec movie((dir / "movie.mov").c_str());
    TFSSpec link((dir / "link").c_str());
    movie.CreateAliasFile(link, FourCC("TVOD"), FourCC("MooV"));
    EXPECT_TRUE(link.Exists());
    EXPECT_TRUE(link.ResolveAliasFile(false) == movie);
    // An alias file is never written over an existing item, so the second attempt at the same
    // place reports dupFNErr.
    EXPECT_EQ(ThrownCode([&] { movie.CreateAliasFile(link, 0, 0); }), dupFNErr);

    TFSSpec missing((dir / "gone 1:2.mov").c_str());
    AliasHandle alias = nullptr;
    // An alias can be made for a file that does not exist. Resolving it returns fnfErr but still
    // fills in the location, so a caller can tell where the item would be.
    ASSERT_EQ(missing.NewAliasMinimal(&alias), noErr);
    TFSSpec out;
    EXPECT_EQ(TFSSpec::ResolveAlias(alias, &out), fnfErr);
    EXPECT_TRUE(out == missing);
    EXPECT_EQ(Utf8(out.GetName()), "gone 1/2.mov");
    DisposeHandle(reinterpret_cast<Handle>(alias));

    std::string url = "file://" + dir / "movie.mov";
    // The data reference is the URL's bytes alone, without a terminating NUL; the handle's size
    // gives the length. The test owns the handle and disposes of it at the end.
    Handle ref = NewHandle(Size(url.size()));
    std::memcpy(*ref, url.data(), url.size());
    EXPECT_EQ(TFSSpec::FromDataRef(ref, FourCC("url "), &out), noErr);
    EXPECT_TRUE(out == movie);
    SetHandleSize(ref, 4095);
    EXPECT_EQ(TFSSpec::FromDataRef(ref, FourCC("url "), &out), paramErr);
    EXPECT_EQ(TFSSpec::FromDataRef(ref, FourCC("what"), &out), paramErr);
    DisposeHandle(ref);
}

TEST(TFSSpecTest, FileSystemKinds)
{
    struct Case {
        UInt16 id, signature;
        int kind;
    };
    // The id matters for signature 0x4244, which gives kind 6 or 8 depending on it. A pair that is
    // not recognised, such as 0x7878 twice, gives 0.
    const Case cases[] = {{0, 0x4858, 14}, {0x6375, 0x4244, 6}, {0x4953, 0x4244, 8}, {0, 0x482B, 2}, {0x7878, 0x7878, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(TFSSpec::GetFileSystemKind(c.id, c.signature), c.kind) << c.id << " " << c.signature;
    ScratchFolder dir;
    TFSSpec here = dir.Location();
    EXPECT_EQ(Utf8(here.GetFileSystemName()), "HFSX");
    EXPECT_EQ(Utf8(here.GetIllegalNameCharacters()), ":");
    EXPECT_GT(TFSSpec::GetVolumeFreeBytes(here.GetVolume()), 0);
}

TEST(TFSSpecTest, TemporaryItemsAndListings)
{
    ScratchFolder dir;
    TFSSpec temp = TFSSpec::NewTemporaryItem(dir.Location().GetVolume());
    // Only a free location is handed out; the file itself is made by the CreateFile call that
    // follows.
    EXPECT_FALSE(temp.Exists());
    temp.CreateFile(0, 0);
    EXPECT_TRUE(temp.IsInTemporaryFolder());
    EXPECT_FALSE(dir.Location().IsInTemporaryFolder());
    EXPECT_EQ(temp.Delete(false, false), noErr);
    for (const char* n : {"b", "a", ".hidden"})
        WriteText(dir / n, "x");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    WriteText(dir / "sub/c", "x");
    std::vector<TFSSpec> items;
    dir.Location().ListDirectory(items, false);
    // The listing holds .hidden, a, b and sub, but not sub/c, as it does not descend. The files
    // were written as b, a, .hidden, so the positions checked below do not follow the order of
    // creation.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(Utf8(items[0].GetName()), ".hidden");
    EXPECT_TRUE(items[3].IsDirectory());
    // The vector is both input and output: it goes in with the starting folder and comes out with
    // three entries, the last being the file c from the folder below.
    std::vector<TFSSpec> flat = {dir.Location()};
    TFSSpec::ListDirectoryRecursive(flat, 2, false);
    ASSERT_EQ(flat.size(), 3u);
    EXPECT_EQ(Utf8(flat[2].GetName()), "c");
    EXPECT_TRUE(flat[2].IsInside(dir.Location()));
    EXPECT_FALSE(dir.Location().IsInside(flat[2]));
    EXPECT_FALSE(dir.Location().ContainsNoFiles());
}

// Another process resolves a location made here from its three fields.
TEST(TFSSpecTest, TwoProcessesAgree)
{
    ScratchFolder dir;
    ASSERT_EQ(mkdir((dir / "deep").c_str(), 0755), 0);
    WriteText(dir / "deep/rec:1.ts", "x");
    TFSSpec location((dir / "deep/rec:1.ts").c_str());
    ASSERT_TRUE(location.Exists());
    std::string child = std::string(KINOPORT_BINARY_DIR) + "/foundation/foundation_tfsspec_child";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output goes into the pipe. The name is passed as held, "rec/1.ts",
        // and the child program has to map it back to "rec:1.ts".
        dup2(fds[1], 1);
        std::string vol = std::to_string(location.GetVolume()), id = std::to_string(location.GetDirectoryID());
        std::string name = Utf8(location.GetName());
        execl(child.c_str(), child.c_str(), vol.c_str(), id.c_str(), name.c_str(), nullptr);
        // Reached only when execl fails. _exit ends the forked copy at once, without running the
        // test program's exit handlers or its remaining tests.
        _exit(127);
    }
    // The parent must close its writing end, or read would never report the end of the output. The
    // pipe is emptied before waitpid so that the child cannot block on a full one.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t r;
    while ((r = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(r));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    struct stat st;
    ASSERT_EQ(stat((dir / "deep/rec:1.ts").c_str(), &st), 0);
    EXPECT_EQ(out, dir / "deep/rec:1.ts" + " " + std::to_string(st.st_ino));
}

TEST(TFSSpecTest, CatalogQueries)
{
    ScratchFolder dir;
    for (const char* n : {"Tool.app", "plain", ".config"})
        ASSERT_EQ(mkdir((dir / n).c_str(), 0755), 0);
    WriteText(dir / ".dotfile", "x");
    WriteText(dir / "clip.ts", "12345");
    struct Case {
        const char* name;
        bool invisible, package, directory;
    };
    // A leading dot makes an item invisible, whether file or folder, and the ".app" ending makes a
    // folder a package.
    const Case cases[] = {{"Tool.app", false, true, true},
                          {"plain", false, false, true},
                          {".config", true, false, true},
                          {".dotfile", true, false, false},
                          {"clip.ts", false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFSSpec s((dir / c.name).c_str());
        EXPECT_EQ(s.IsInvisible(), c.invisible);
        EXPECT_EQ(s.IsPackage(), c.package);
        EXPECT_EQ(s.IsDirectory(), c.directory);
        // Folders report 0 bytes. Of the two files, "clip.ts" has a name of 7 characters and holds
        // 5 bytes, while ".dotfile" has 8 and holds 1.
        EXPECT_EQ(s.GetForkSize(false), c.directory ? 0 : SInt64(std::strlen(c.name) == 7 ? 5 : 1));
    }
    // Both start at 1 so that values left unset would not pass the checks.
    OSType creator = 1, type = 1;
    // A folder answers what the bundle services report for it (a plain folder opens as a bundle too).
    TFSSpec((dir / "plain").c_str()).GetCreatorAndType(&creator, &type);
    EXPECT_EQ(creator, FourCC("????"));
    EXPECT_EQ(type, FourCC("BNDL"));
    TFSSpec clip((dir / "clip.ts").c_str());
    clip.SetTypeAndCreator(FourCC("KNPT"), FourCC("MPG2"));
    clip.GetCreatorAndType(&creator, &type);
    EXPECT_EQ(creator, FourCC("KNPT"));
    EXPECT_EQ(type, FourCC("MPG2"));
    FileInfo fi;
    // For a missing item GetFinderInfo returns the code, whereas GetCreatorAndType throws it.
    EXPECT_EQ(TFSSpec((dir / "none").c_str()).GetFinderInfo(&fi), fnfErr);
    EXPECT_EQ(ThrownCode([&] { OSType a, b; TFSSpec((dir / "none").c_str()).GetCreatorAndType(&a, &b); }), fnfErr);
    EXPECT_EQ(Utf8(TFSSpec((dir / "a:b").c_str()).CopyDisplayName()), "a/b");
    EXPECT_EQ(Utf8(clip.CopyDisplayName()), "clip.ts");
    EXPECT_FALSE(clip.IsVolumeRoot());
    TFSSpec root("/");
    EXPECT_TRUE(root.IsVolumeRoot());
    EXPECT_EQ(Utf8(root.GetVolumeName()), "root");
    EXPECT_NE(clip.GetContentModDate(), 0u);
    EXPECT_TRUE(clip.IsWritable());
}
