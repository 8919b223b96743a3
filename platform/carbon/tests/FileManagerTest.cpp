/*
 * Runs the File Manager calls on real files in scratch folders and compares the results with what
 * the host's own calls see. Small helpers create items, read catalog info, list folders and open
 * forks; each test then follows refs through creation, rename, move, deletion and trash. Much of
 * it concerns the sidecar, a "._name" file beside an item that holds its Finder info and resource
 * fork. Further tests cover listings from several threads, item identity across processes, the
 * standard folders, and the neighbouring Launch Services and process calls.
 */
#include <CarbonCore/Files.h>
#include <CarbonCore/Folders.h>
#include <HIServices/Processes.h>
#include <LaunchServices/LaunchServices.h>

#include "TestFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Resolves the ref at the time of the call, so using it again after a rename shows where the item
// has gone.
std::string PathOf(const FSRef& ref)
{
    UInt8 buf[4096];
    EXPECT_EQ(FSRefMakePath(&ref, buf, sizeof buf), noErr);
    return reinterpret_cast<char*>(buf);
}

// Takes the expected result so that refused creations can be tested with the same helper. The ref
// is zeroed first, which gives it defined bytes even when nothing is created.
FSRef MakeFile(const FSRef& folder, const char* name, OSErr expected = noErr)
{
    std::u16string n = U(name);
    FSRef ref;
    std::memset(&ref, 0, sizeof ref);
    EXPECT_EQ(FSCreateFileUnicode(&folder, n.size(), UC(n), kFSCatInfoNone, nullptr, &ref, nullptr), expected) << name;
    return ref;
}

FSRef MakeFolder(const FSRef& folder, const char* name)
{
    std::u16string n = U(name);
    FSRef ref;
    EXPECT_EQ(FSCreateDirectoryUnicode(&folder, n.size(), UC(n), kFSCatInfoNone, nullptr, &ref, nullptr, nullptr), noErr);
    return ref;
}

// Zeroed first so that fields the call does not fill have a fixed value and not stack garbage.
FSCatalogInfo Info(const FSRef& ref, FSCatalogInfoBitmap which = kFSCatInfoGettableInfo)
{
    FSCatalogInfo info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(FSGetCatalogInfo(&ref, which, &info, nullptr, nullptr, nullptr), noErr);
    return info;
}

// Only nodeFlags is set, since the bitmap names no other field; the rest of the record stays
// uninitialised. The ASSERT leaves just this helper, so the calling test goes on after a failure.
void SetLocked(const FSRef& ref, bool locked)
{
    FSCatalogInfo info;
    info.nodeFlags = locked ? kFSNodeLockedMask : 0;
    ASSERT_EQ(FSSetCatalogInfo(&ref, kFSCatInfoNodeFlags, &info), noErr);
}

// Fetches one item per call and stops at the first error, which is also how the end of the listing
// appears. Each UTF-16 unit is cut to one char, so this suits ASCII names only.
std::vector<std::string> List(const FSRef& folder)
{
    std::vector<std::string> names;
    FSIterator it;
    EXPECT_EQ(FSOpenIterator(&folder, kFSIterateFlat, &it), noErr);
    while (true) {
        ItemCount n = 0;
        HFSUniStr255 name;
        OSErr e = FSGetCatalogInfoBulk(it, 1, &n, nullptr, kFSCatInfoNone, nullptr, nullptr, nullptr, &name);
        if (e)
            break;
        std::string s;
        for (UInt16 i = 0; i < name.length; ++i)
            s += char(name.unicode[i]);
        names.push_back(s);
    }
    FSCloseIterator(it);
    return names;
}

// Looks at the host's file system directly, so it also sees sidecars, which listings hide. lstat
// does not follow links: a dangling link counts as existing.
bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Asks the File Manager for the fork's name instead of spelling it out, and returns the open fork,
// which the caller has to close.
FSIORefNum OpenFork(const FSRef& ref, bool resource, SInt8 perm)
{
    HFSUniStr255 fork;
    if (resource)
        FSGetResourceForkName(&fork);
    else
        FSGetDataForkName(&fork);
    FSIORefNum r = 0;
    EXPECT_EQ(FSOpenFork(&ref, fork.length, fork.unicode, perm, &r), noErr);
    return r;
}

} // namespace

TEST(FileManagerTest, NodeIdsAndPaths)
{
    ScratchFolder dir;
    FSRef folder = dir.Ref();
    FSRef file = MakeFile(folder, "clip.ts");
    EXPECT_EQ(PathOf(file), dir / "clip.ts");
    struct stat fst, dst;
    ASSERT_EQ(stat((dir / "clip.ts").c_str(), &fst), 0);
    ASSERT_EQ(stat(dir.Path().c_str(), &dst), 0);
    FSCatalogInfo info = Info(file);
    // The node id is the host's inode number cut to 32 bits, and the parent id is that of the
    // containing folder.
    EXPECT_EQ(info.nodeID, UInt32(fst.st_ino));
    EXPECT_EQ(info.parentDirID, UInt32(dst.st_ino));
    EXPECT_EQ(info.nodeFlags & kFSNodeIsDirectoryMask, 0);
    EXPECT_TRUE(Info(folder).nodeFlags & kFSNodeIsDirectoryMask);
    // The volume: -(mount id), its root 2 with parent 1.
    struct statx sx;
    ASSERT_EQ(statx(AT_FDCWD, dir.Path().c_str(), 0, STATX_MNT_ID, &sx), 0);
    EXPECT_EQ(info.volume, -FSVolumeRefNum(sx.stx_mnt_id));
    FSRef root;
    ASSERT_EQ(FSGetVolumeInfo(info.volume, 0, nullptr, kFSVolInfoNone, nullptr, nullptr, &root), noErr);
    FSCatalogInfo rootInfo = Info(root);
    EXPECT_EQ(rootInfo.nodeID, 2u);
    EXPECT_EQ(rootInfo.parentDirID, 1u);
    // Two refs of one item compare equal; of two items, different.
    FSRef again;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>((dir / "clip.ts").c_str()), &again, nullptr), noErr);
    EXPECT_EQ(FSCompareFSRefs(&file, &again), noErr);
    EXPECT_EQ(FSCompareFSRefs(&file, &folder), errFSRefsDifferent);
    // FSSpec forms agree.
    FSSpec spec;
    // A Pascal string: the first byte is the length, 7. The literal is split after \x07 because
    // the c of "clip" is a hex digit and would become part of the escape.
    ASSERT_EQ(FSMakeFSSpec(info.volume, SInt32(info.parentDirID), reinterpret_cast<const UInt8*>("\x07" "clip.ts"), &spec),
              noErr);
    FSRef fromSpec;
    ASSERT_EQ(FSpMakeFSRef(&spec, &fromSpec), noErr);
    EXPECT_EQ(FSCompareFSRefs(&file, &fromSpec), noErr);
}

TEST(FileManagerTest, MissingItemsAndFolders)
{
    ScratchFolder dir;
    FSCatalogInfo info = Info(dir.Ref());
    FSSpec spec;
    std::memset(&spec, 0, sizeof spec);
    // fnfErr still fills the spec with volume, parent id and name, so it can describe an item that
    // does not exist yet.
    EXPECT_EQ(FSMakeFSSpec(info.volume, SInt32(info.nodeID), reinterpret_cast<const UInt8*>("\x04" "none"), &spec), fnfErr);
    EXPECT_EQ(SInt16(spec.vRefNum), info.volume);
    EXPECT_EQ(SInt32(spec.parID), SInt32(info.nodeID));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(spec.name + 1), spec.name[0]), "none");
    FSRef ref;
    EXPECT_EQ(FSpMakeFSRef(&spec, &ref), fnfErr);
    // With a directory id that cannot be found the error is dirNFErr, which tells a missing parent
    // from a missing item.
    EXPECT_EQ(FSMakeFSSpec(info.volume, 0x7FFFFFF0, reinterpret_cast<const UInt8*>("\x01x"), &spec), dirNFErr);
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>((dir / "none").c_str()), &ref, nullptr), fnfErr);
}

TEST(FileManagerTest, NamesMapSlashAndRefuseTraversal)
{
    ScratchFolder dir;
    FSRef folder = dir.Ref();
    FSRef file = MakeFile(folder, "News 1/2");
    // A slash is legal in a Mac name but separates folders on the host, so it is stored as a colon
    // and turned back into a slash when listed.
    EXPECT_EQ(PathOf(file), dir / "News 1:2");
    EXPECT_EQ(List(folder), std::vector<std::string>{"News 1/2"});
    struct Case {
        const char* what;
        std::u16string name;
    };
    // The NUL case passes its length of 3, as the string would otherwise end at the NUL. A lone
    // surrogate has no valid UTF-8 form, so it cannot become a host file name.
    const Case cases[] = {{"dot", u"."},          {"dot dot", u".."},         {"colon", u"a:b"},
                          {"NUL", std::u16string(u"a\0b", 3)}, {"empty", u""}, {"lone surrogate", u"\xD800"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FSRef out;
        // Creating and renaming have to refuse the same names; as each rename fails, file stays
        // usable for the next case.
        EXPECT_EQ(FSCreateFileUnicode(&folder, c.name.size(), UC(c.name), kFSCatInfoNone, nullptr, &out, nullptr), bdNamErr);
        EXPECT_EQ(FSRenameUnicode(&file, c.name.size(), UC(c.name), 0, &out), bdNamErr);
    }
    // An empty name in a look-up names the folder itself; "..", as a look-up, is refused too.
    FSRef self, up;
    EXPECT_EQ(FSMakeFSRefUnicode(&folder, 0, nullptr, 0, &self), noErr);
    EXPECT_EQ(FSCompareFSRefs(&self, &folder), noErr);
    EXPECT_EQ(FSMakeFSRefUnicode(&folder, 2, UC(u".."), 0, &up), bdNamErr);
    FSSpec spec;
    FSCatalogInfo info = Info(folder);
    EXPECT_EQ(FSMakeFSSpec(info.volume, SInt32(info.nodeID), reinterpret_cast<const UInt8*>("\x02.."), &spec), bdNamErr);
    // In classic Mac paths a double colon steps up to the parent folder, so it is refused just
    // like "..".
    EXPECT_EQ(FSMakeFSSpec(info.volume, SInt32(info.nodeID), reinterpret_cast<const UInt8*>("\x05::etc"), &spec), bdNamErr);
}

TEST(FileManagerTest, NothingIsEverReplaced)
{
    ScratchFolder dir;
    FSRef folder = dir.Ref();
    FSRef a = MakeFile(folder, "a");
    FSRef b = MakeFile(folder, "b");
    FSRef sub = MakeFolder(folder, "sub");
    // The same name is fine in another folder; this one is there to make the move of a into sub
    // collide.
    MakeFile(sub, "a");
    MakeFile(folder, "a", dupFNErr);
    std::u16string nb = u"b";
    // Rename, move and folder creation each meet an existing name and must fail, where a plain
    // host rename would silently replace the file.
    EXPECT_EQ(FSRenameUnicode(&a, 1, UC(nb), 0, nullptr), dupFNErr);
    EXPECT_EQ(FSMoveObject(&a, &sub, nullptr), dupFNErr);
    std::u16string nsub = u"sub";
    EXPECT_EQ(FSCreateDirectoryUnicode(&folder, 3, UC(nsub), kFSCatInfoNone, nullptr, nullptr, nullptr, nullptr), dupFNErr);
    EXPECT_EQ(PathOf(a), dir / "a");
    EXPECT_EQ(PathOf(b), dir / "b");
}

TEST(FileManagerTest, DeleteRulesAndLockedItems)
{
    ScratchFolder dir;
    FSRef folder = dir.Ref();
    FSRef sub = MakeFolder(folder, "sub");
    FSRef inner = MakeFile(sub, "x");
    // A folder that still holds an item cannot be deleted; the error is fBsyErr.
    EXPECT_EQ(FSDeleteObject(&sub), fBsyErr);
    SetLocked(inner, true);
    EXPECT_TRUE(Info(inner).nodeFlags & kFSNodeLockedMask);
    // Deleting, renaming and moving a locked item all give fLckdErr, while opening it for writing
    // gives permErr. Reading remains possible.
    EXPECT_EQ(FSDeleteObject(&inner), fLckdErr);
    std::u16string other = u"y";
    EXPECT_EQ(FSRenameUnicode(&inner, 1, UC(other), 0, nullptr), fLckdErr);
    EXPECT_EQ(FSMoveObject(&inner, &folder, nullptr), fLckdErr);
    HFSUniStr255 data;
    FSGetDataForkName(&data);
    FSIORefNum r;
    // A name length of 0 stands for the data fork; the name pointer is passed along regardless.
    EXPECT_EQ(FSOpenFork(&inner, 0, data.unicode, fsRdWrPerm, &r), permErr);
    ASSERT_EQ(FSOpenFork(&inner, 0, data.unicode, fsRdPerm, &r), noErr);
    FSCloseFork(r);
    SetLocked(inner, false);
    EXPECT_EQ(FSDeleteObject(&inner), noErr);
    // Hidden from listings, a leftover sidecar would be an invisible file in a folder that looks
    // empty.
    EXPECT_FALSE(Exists(dir / "sub/._x"));
    EXPECT_EQ(FSDeleteObject(&sub), noErr);
    EXPECT_FALSE(Exists(dir / "sub"));
    // The ref outlives its item: using it after the deletion gives fnfErr.
    EXPECT_EQ(FSDeleteObject(&sub), fnfErr);
}

TEST(FileManagerTest, IterationIsSortedAndHidesSidecars)
{
    ScratchFolder dir;
    FSRef folder = dir.Ref();
    for (const char* n : {"zeta", "Alpha", "beta", ".hidden"})
        MakeFile(folder, n);
    FSRef beta;
    std::u16string nb = u"beta";
    ASSERT_EQ(FSMakeFSRefUnicode(&folder, 4, UC(nb), 0, &beta), noErr);
    FSCatalogInfo info;
    std::memset(&info, 0, sizeof info);
    // Type and creator travel through finderInfo as raw bytes, copied in here and out again below.
    FileInfo fi{FourCC("MPG2"), FourCC("KNPT"), 0, {0, 0}, 0};
    std::memcpy(info.finderInfo, &fi, sizeof fi);
    ASSERT_EQ(FSSetCatalogInfo(&beta, kFSCatInfoFinderInfo, &info), noErr);
    // Writing Finder info is what creates the sidecar, so from here on the folder has a file that
    // must not be listed.
    ASSERT_TRUE(Exists(dir / "._beta"));
    // The order is by character code: the dot comes before capitals, and capitals before small
    // letters. Other dot files are listed; only the sidecar is left out.
    EXPECT_EQ(List(folder), (std::vector<std::string>{".hidden", "Alpha", "beta", "zeta"}));
    FileInfo back;
    std::memcpy(&back, Info(beta).finderInfo, sizeof back);
    EXPECT_EQ(back.fileType, FourCC("MPG2"));
    EXPECT_EQ(back.fileCreator, FourCC("KNPT"));
    // The item count leaves the sidecar out as well: five files on disk, four items.
    EXPECT_EQ(Info(folder, kFSCatInfoValence).valence, 4u);
}

// Threads listing folders at once, each item registered by all of them: every listing holds every name once
// and in order, and every listed ref leads back to its own item, whichever thread made it.
TEST(FileManagerTest, ListingsOnSeveralThreadsAtOnce)
{
    ScratchFolder dir;
    const std::string folders[2] = {dir / "one", dir / "two"};
    std::vector<std::string> expected[2];
    FSRef refs[2];
    for (int f = 0; f < 2; ++f) {
        ASSERT_EQ(mkdir(folders[f].c_str(), 0755), 0);
        for (int i = 0; i < 40; ++i) {
            // Names of many lengths, long ones past any short-string storage.
            const std::string name =
                std::string(f ? "clip " : "take ") + std::to_string(i) + std::string(size_t(i % 29), 'x');
            // Each file contains its own name, so its size equals the name's length, and the
            // workers can check a listed size without knowing the file.
            std::ofstream(folders[f] + "/" + name) << name;
            expected[f].push_back(name);
        }
        // Item 3 of the first folder is called "take 3xxx", so this sidecar matches no item in
        // either folder and still has to stay out.
        std::ofstream(folders[f] + "/._take 3") << "a sidecar, never listed";
        // Plain byte order, which is the order listings are expected to have: "take 1x" comes
        // first after "take 0", and names starting with "take 10" precede "take 2xx".
        std::sort(expected[f].begin(), expected[f].end());
        ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(folders[f].c_str()), &refs[f], nullptr), noErr);
    }
    // Workers add their findings under this lock; the list is compared without it only after the
    // threads have been joined.
    std::mutex faultLock;
    std::vector<std::string> faults;
    auto fault = [&](std::string what) {
        std::lock_guard<std::mutex> hold(faultLock);
        faults.push_back(std::move(what));
    };
    auto work = [&](int thread) {
        for (int round = 0; round < 25; ++round) {
            // In round 0 threads 0 and 2 read the first folder and 1 and 3 the second, then they
            // swap each round. Each folder is thus read by two threads at once, and in time by all
            // four.
            const int f = (thread + round) % 2;
            FSIterator it;
            if (FSOpenIterator(&refs[f], kFSIterateFlat, &it) != noErr) {
                fault("cannot open " + folders[f]);
                return;
            }
            std::vector<std::string> names;
            std::vector<FSRef> items;
            for (;;) {
                ItemCount n = 0;
                FSCatalogInfo info;
                FSRef ref;
                HFSUniStr255 name;
                if (FSGetCatalogInfoBulk(it, 1, &n, nullptr, kFSCatInfoNodeID | kFSCatInfoDataSizes, &info, &ref,
                                         nullptr, &name) != noErr)
                    break;
                std::string s;
                for (UInt16 i = 0; i < name.length; ++i)
                    s += char(name.unicode[i]);
                if (info.dataLogicalSize != s.size())
                    fault(s + ": listed size " + std::to_string(info.dataLogicalSize));
                names.push_back(s);
                items.push_back(ref);
            }
            FSCloseIterator(it);
            // Comparing whole vectors catches missing, repeated and misplaced names in one step.
            if (names != expected[f])
                fault("listing of " + folders[f] + " holds " + std::to_string(names.size()) + " names");
            // Refs are resolved only after the iterator is closed, so they must not depend on it.
            // The second bound keeps names[i] valid.
            for (size_t i = 0; i < items.size() && i < names.size(); ++i) {
                UInt8 path[4096];
                if (FSRefMakePath(&items[i], path, sizeof path) != noErr)
                    fault(names[i] + ": no path");
                else if (reinterpret_cast<char*>(path) != folders[f] + "/" + names[i])
                    fault(names[i] + ": path " + reinterpret_cast<char*>(path));
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(work, t);
    for (std::thread& t : threads)
        t.join();
    // Comparing with an empty list instead of testing empty() makes a failure print the collected
    // texts.
    EXPECT_EQ(faults, std::vector<std::string>{});
}

// What a listing says of each item, against FSGetCatalogInfo of the item itself: node flags (folder, locked,
// open forks), ids and the Finder info that sidecars hold, for items with and without one, a locked folder,
// and a sidecar of an item name that is not there (it names nothing and is not listed).
TEST(FileManagerTest, ListingAgreesWithEachItemsCatalogInfo)
{
    ScratchFolder dir;
    FSRef folder = dir.Ref();
    FSRef plain = MakeFile(folder, "plain");
    FSRef locked = MakeFile(folder, "locked");
    FSRef typed = MakeFile(folder, "typed");
    FSRef sub = MakeFolder(folder, "sub");
    FSRef lockedSub = MakeFolder(folder, "locked sub");
    SetLocked(locked, true);
    SetLocked(lockedSub, true);
    FSCatalogInfo typedInfo;
    std::memset(&typedInfo, 0, sizeof typedInfo);
    const FileInfo fi{FourCC("MPG2"), FourCC("KNPT"), 0, {0, 0}, 0};
    std::memcpy(typedInfo.finderInfo, &fi, sizeof fi);
    ASSERT_EQ(FSSetCatalogInfo(&typed, kFSCatInfoFinderInfo, &typedInfo), noErr);
    // There is no item called "ghost", so this file must neither appear itself nor bring up an
    // entry for its name.
    std::ofstream(dir / "._ghost") << "not a sidecar of anything listed";
    HFSUniStr255 dataFork;
    FSGetDataForkName(&dataFork);
    FSIORefNum open;
    // Kept open during the whole listing, so that "plain" is the one item with the open-fork flag.
    ASSERT_EQ(FSOpenFork(&plain, dataFork.length, dataFork.unicode, fsRdPerm, &open), noErr);

    const FSCatalogInfoBitmap which = kFSCatInfoNodeFlags | kFSCatInfoVolume | kFSCatInfoParentDirID |
                                      kFSCatInfoNodeID | kFSCatInfoFinderInfo | kFSCatInfoDataSizes;
    FSIterator it;
    ASSERT_EQ(FSOpenIterator(&folder, kFSIterateFlat, &it), noErr);
    std::vector<std::string> names;
    while (true) {
        ItemCount n = 0;
        FSCatalogInfo listed;
        // Info also starts from a zeroed record, so the byte comparison of finderInfo below cannot
        // trip over old stack contents.
        std::memset(&listed, 0, sizeof listed);
        FSRef ref;
        HFSUniStr255 name;
        if (FSGetCatalogInfoBulk(it, 1, &n, nullptr, which, &listed, &ref, nullptr, &name) != noErr)
            break;
        std::string s;
        for (UInt16 i = 0; i < name.length; ++i)
            s += char(name.unicode[i]);
        SCOPED_TRACE(s);
        names.push_back(s);
        const FSCatalogInfo own = Info(ref, which);
        EXPECT_EQ(listed.nodeFlags, own.nodeFlags);
        EXPECT_EQ(listed.volume, own.volume);
        EXPECT_EQ(listed.parentDirID, own.parentDirID);
        EXPECT_EQ(listed.nodeID, own.nodeID);
        EXPECT_EQ(listed.dataLogicalSize, own.dataLogicalSize);
        EXPECT_EQ(std::memcmp(listed.finderInfo, own.finderInfo, sizeof listed.finderInfo), 0);
        const bool folderItem = s == "sub" || s == "locked sub";
        // Agreement alone would also hold if both calls were wrong in the same way, so the flags
        // are checked against the known set-up too.
        EXPECT_EQ((listed.nodeFlags & kFSNodeIsDirectoryMask) != 0, folderItem);
        EXPECT_EQ((listed.nodeFlags & kFSNodeLockedMask) != 0, s == "locked" || s == "locked sub");
        EXPECT_EQ((listed.nodeFlags & kFSNodeDataOpenMask) != 0, s == "plain");
        if (s == "typed") {
            FileInfo back;
            std::memcpy(&back, listed.finderInfo, sizeof back);
            EXPECT_EQ(back.fileType, FourCC("MPG2"));
            EXPECT_EQ(back.fileCreator, FourCC("KNPT"));
        }
    }
    FSCloseIterator(it);
    FSCloseFork(open);
    EXPECT_EQ(names, (std::vector<std::string>{"locked", "locked sub", "plain", "sub", "typed"}));
    // Unlocked again so that no locked item remains when the scratch folder goes out of scope.
    SetLocked(locked, false);
    SetLocked(lockedSub, false);
    (void)sub;
}

TEST(FileManagerTest, ForksReadWriteAndEndOfFile)
{
    ScratchFolder dir;
    FSRef file = MakeFile(dir.Ref(), "f");
    // Both forks of one file are open for writing at the same time; the limit of one writer,
    // tested below, applies to each fork separately.
    FSIORefNum data = OpenFork(file, false, fsRdWrPerm);
    FSIORefNum rsrc = OpenFork(file, true, fsRdWrPerm);
    ByteCount n = 0;
    ASSERT_EQ(FSWriteFork(data, fsFromStart, 0, 10, "0123456789", &n), noErr);
    ASSERT_EQ(FSWriteFork(rsrc, fsFromStart, 0, 3, "RES", &n), noErr);
    SInt64 size;
    ASSERT_EQ(FSGetForkSize(data, &size), noErr);
    EXPECT_EQ(size, 10);
    ASSERT_EQ(FSGetForkSize(rsrc, &size), noErr);
    EXPECT_EQ(size, 3);
    char buf[16] = {};
    // Reading 8 bytes from offset 6 of 10 gives 4 bytes together with eofErr, so the error does
    // not mean that no data came; n tells how much did.
    EXPECT_EQ(FSReadFork(data, fsFromStart, 6, 8, buf, &n), eofErr);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    // The read before left the mark at the end, so nothing remains and n becomes 0.
    EXPECT_EQ(FSReadFork(data, fsAtMark, 0, 1, buf, &n), eofErr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(FSReadFork(rsrc, fsFromStart, 0, 8, buf, &n), eofErr);
    EXPECT_EQ(std::string(buf, n), "RES");
    // A second writer of the same fork is refused.
    HFSUniStr255 name;
    FSGetDataForkName(&name);
    FSIORefNum second;
    EXPECT_EQ(FSOpenFork(&file, 0, name.unicode, fsRdWrPerm, &second), opWrErr);
    EXPECT_TRUE(Info(file).nodeFlags & kFSNodeDataOpenMask);
    EXPECT_EQ(FSCloseFork(data), noErr);
    // A closed reference number is no longer valid, and closing it twice is reported.
    EXPECT_EQ(FSCloseFork(data), rfNumErr);
    EXPECT_EQ(FSCloseFork(rsrc), noErr);
    FSCatalogInfo info = Info(file);
    EXPECT_EQ(info.dataLogicalSize, 10u);
    EXPECT_EQ(info.rsrcLogicalSize, 3u);
    // The sidecar is AppleDouble v2: Finder info, file info, then the resource fork.
    std::ifstream in(dir / "._f", std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    // The offsets follow from the layout: 26 bytes of header and three entries of 12 make 62, then
    // 32 bytes of Finder info reach 94 and 4 bytes of file info reach 98. All numbers are
    // big-endian.
    const uint8_t head[] = {
        0x00, 0x05, 0x16, 0x07,                          // magic
        0x00, 0x02, 0x00, 0x00,                          // version 2
        'M', 'a', 'c', ' ', 'O', 'S', ' ', 'X', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',   // filler
        0x00, 0x03,                                      // three entries
        0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x3E, 0x00, 0x00, 0x00, 0x20,   // Finder info at 62, 32 bytes
        0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x5E, 0x00, 0x00, 0x00, 0x04,   // file info at 94, 4 bytes
        0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x62, 0x00, 0x00, 0x00, 0x03,   // resource fork at 98, 3 bytes
    };
    // The resource fork starts at 98 and has 3 bytes, so the file ends at 101. Bytes 62 to 97 are
    // not compared here.
    ASSERT_EQ(b.size(), 101u);
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), b.begin()));
    EXPECT_EQ(std::string(b.begin() + 98, b.end()), "RES");
}

TEST(FileManagerTest, SidecarFollowsRenameMoveDeleteAndTrash)
{
    ScratchFolder dir;
    FSRef folder = dir.Ref();
    FSRef sub = MakeFolder(folder, "sub");
    FSRef file = MakeFile(folder, "show.ts");
    FSIORefNum rsrc = OpenFork(file, true, fsRdWrPerm);
    ByteCount n;
    ASSERT_EQ(FSWriteFork(rsrc, fsFromStart, 0, 4, "rsrc", &n), noErr);
    // Closed before the rename, so the sidecar that has to follow is complete on disk.
    FSCloseFork(rsrc);
    ASSERT_TRUE(Exists(dir / "._show.ts"));
    std::u16string name = u"renamed.ts";
    FSRef renamed;
    ASSERT_EQ(FSRenameUnicode(&file, name.size(), UC(name), 0, &renamed), noErr);
    EXPECT_FALSE(Exists(dir / "._show.ts"));
    EXPECT_TRUE(Exists(dir / "._renamed.ts"));
    EXPECT_EQ(PathOf(file), dir / "renamed.ts");   // the old ref follows the renamed item
    FSRef moved;
    ASSERT_EQ(FSMoveObject(&renamed, &sub, &moved), noErr);
    EXPECT_TRUE(Exists(dir / "sub/._renamed.ts"));
    EXPECT_FALSE(Exists(dir / "._renamed.ts"));
    // The size shows that the fork's content came along, not just a file of the right name.
    EXPECT_EQ(Info(moved).rsrcLogicalSize, 4u);
    EXPECT_EQ(Info(moved).parentDirID, Info(sub).nodeID);
    // Trash, in a data home of our own.
    std::string home = dir / "data";
    // The variable applies to the whole process, so it is unset right after the call. The folder
    // it names does not exist yet and has to be made by the move to the trash.
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    FSRef trashed;
    ASSERT_EQ(FSMoveObjectToTrashSync(&moved, &trashed, kFSFileOperationDefaultOptions), noErr);
    unsetenv("XDG_DATA_HOME");
    EXPECT_FALSE(Exists(dir / "sub/renamed.ts"));
    EXPECT_FALSE(Exists(dir / "sub/._renamed.ts"));
    EXPECT_TRUE(Exists(home + "/Trash/files/renamed.ts"));
    EXPECT_TRUE(Exists(home + "/Trash/files/._renamed.ts"));
    std::ifstream info(home + "/Trash/info/renamed.ts.trashinfo");
    std::stringstream text;
    text << info.rdbuf();
    // rfind with start 0 tests for a prefix, since the deletion date that follows differs with
    // every run.
    EXPECT_EQ(text.str().rfind("[Trash Info]\nPath=" + dir.Path() + "/sub/renamed.ts\nDeletionDate=", 0), 0u) << text.str();
    EXPECT_EQ(PathOf(trashed), home + "/Trash/files/renamed.ts");
}

TEST(FileManagerTest, FoldersAreXdgAndTemporaryIsPrivate)
{
    ScratchFolder dir;
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    FSRef ref;
    // Without permission to create, a missing folder is an error; the same request with
    // kCreateFolder then makes it.
    EXPECT_EQ(FSFindFolder(kUserDomain, kPreferencesFolderType, kDontCreateFolder, &ref), fnfErr);
    ASSERT_EQ(FSFindFolder(kUserDomain, kPreferencesFolderType, kCreateFolder, &ref), noErr);
    EXPECT_EQ(PathOf(ref), dir / "config");
    unsetenv("XDG_CONFIG_HOME");
    ASSERT_EQ(FSFindFolder(kOnAppropriateDisk, kTemporaryFolderType, kCreateFolder, &ref), noErr);
    struct stat st;
    ASSERT_EQ(stat(PathOf(ref).c_str(), &st), 0);
    // The shared /tmp itself will not do: the folder must belong to this user and give no rights
    // to group or others. Mode 0700 passes the mask below, while 0755 would leave 055.
    EXPECT_NE(PathOf(ref), "/tmp");
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(FileManagerTest, LaunchServicesAndProcess)
{
    ScratchFolder dir;
    FSRef folder = dir.Ref();
    FSRef app = MakeFolder(folder, "Tool.app");
    FSRef plain = MakeFolder(folder, "Folder");
    LSItemInfoRecord info;
    ASSERT_EQ(LSCopyItemInfoForRef(&app, kLSRequestBasicFlagsOnly, &info), noErr);
    // An empty folder counts as a package through its name extension alone.
    EXPECT_TRUE(info.flags & kLSItemInfoIsPackage);
    ASSERT_EQ(LSCopyItemInfoForRef(&plain, kLSRequestBasicFlagsOnly, &info), noErr);
    EXPECT_FALSE(info.flags & kLSItemInfoIsPackage);
    FSRef colon = MakeFile(folder, "a/b");
    CFStringRef display = nullptr;
    ASSERT_EQ(LSCopyDisplayNameForRef(&colon, &display), noErr);
    // On disk the name is "a:b"; the display name has the slash back.
    EXPECT_EQ(CFStringCompare(display, CFSTR("a/b"), 0), kCFCompareEqualTo);
    CFRelease(display);
    ProcessSerialNumber psn;
    ASSERT_EQ(GetCurrentProcess(&psn), noErr);
    FSRef exe;
    ASSERT_EQ(GetProcessBundleLocation(&psn, &exe), noErr);
    char self[4096] = {};
    // readlink adds no terminator; the zeroed buffer and the size less one guarantee it. The
    // expected location is the path of the running program itself.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(PathOf(exe), self);
}

// Another process finds a folder by (volume, directory id) alone, through the shared id index.
TEST(FileManagerTest, TwoProcessesAgreeOnIdentities)
{
    ScratchFolder dir;
    FSRef folder = dir.Ref();
    FSRef deep = MakeFolder(MakeFolder(folder, "one"), "two");
    MakeFile(deep, "clip 1/2.ts");
    FSCatalogInfo info = Info(deep);
    // The build supplies the directory macro, and the child program has to be built before this
    // test can pass.
    std::string child = std::string(KINOPORT_BINARY_DIR) + "/platform/carbon/platform_carbon_identity_child";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output becomes the pipe, so what it prints is what the parent
        // compares.
        dup2(pipeFds[1], 1);
        std::string vol = std::to_string(info.volume), id = std::to_string(info.nodeID);
        // The child gets the volume, the directory id and the name, but no folder path, so it has
        // to find the folder from the numbers.
        execl(child.c_str(), child.c_str(), vol.c_str(), id.c_str(), "clip 1/2.ts", nullptr);
        // Reached only when execl fails. _exit skips the exit handlers inherited from the test
        // process, and 127 then fails the status check in the parent.
        _exit(127);
    }
    // The parent has to close its own write end, or read would never see the end of the data.
    close(pipeFds[1]);
    std::string out;
    char buf[512];
    ssize_t r;
    // Reads to the end before waiting: a child blocked on a full pipe could not exit while the
    // parent waits for it.
    while ((r = read(pipeFds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(r));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_EQ(out, dir / "one/two/clip 1:2.ts");
}

// A sidecar in the two-entry layout other systems write is read, and rewritten in ours on the first write.
TEST(FileManagerTest, ForeignSidecarsAreReadAndConverted)
{
    ScratchFolder dir;
    std::ofstream(dir / "foreign") << "data";
    // With two entries the data starts at 26 + 2 * 12 = 50, and the resource fork at 50 + 32 = 82.
    // There is no file info entry.
    const uint8_t side[] = {
        0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00, 0x00,   // magic, version 2
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // filler
        0x00, 0x02,                                       // two entries
        0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00, 0x20,   // Finder info at 50
        0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x52, 0x00, 0x00, 0x00, 0x05,   // resource fork at 82, 5 bytes
        'T', 'E', 'X', 'T', 't', 't', 'x', 't', 0, 0, 0, 0, 0, 0, 0, 0,             // type, creator
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        'h', 'e', 'l', 'l', 'o',
    };
    std::ofstream(dir / "._foreign", std::ios::binary).write(reinterpret_cast<const char*>(side), sizeof side);
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>((dir / "foreign").c_str()), &ref, nullptr), noErr);
    FSCatalogInfo info = Info(ref);
    FileInfo fi;
    std::memcpy(&fi, info.finderInfo, sizeof fi);
    // The sidecar has the type as big-endian bytes, while the record gives it in machine order, so
    // it can be compared with the code directly.
    EXPECT_EQ(fi.fileType, FourCC("TEXT"));
    EXPECT_EQ(info.rsrcLogicalSize, 5u);
    FSIORefNum r = OpenFork(ref, true, fsRdPerm);
    char buf[8] = {};
    ByteCount n = 0;
    EXPECT_EQ(FSReadFork(r, fsFromStart, 0, 8, buf, &n), eofErr);
    EXPECT_EQ(std::string(buf, n), "hello");
    FSCloseFork(r);
    r = OpenFork(ref, true, fsRdWrPerm);
    // Offset 0 from the logical end appends, turning "hello" into 6 bytes.
    ASSERT_EQ(FSWriteFork(r, fsFromLEOF, 0, 1, "!", &n), noErr);
    FSCloseFork(r);
    std::ifstream in(dir / "._foreign", std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    // In the three-entry layout the fork starts at 98, and with its 6 bytes the file ends at 104.
    ASSERT_EQ(b.size(), 104u);
    // The entry count is the big-endian pair at offsets 24 and 25, so this is its low byte.
    EXPECT_EQ(b[25], 3);   // now three entries, the resource fork last
    EXPECT_EQ(std::string(b.begin() + 98, b.end()), "hello!");
    // Type and creator have moved from offset 50 to 62 with the new layout and must be unchanged.
    EXPECT_EQ(std::string(b.begin() + 62, b.begin() + 70), "TEXTttxt");
}
