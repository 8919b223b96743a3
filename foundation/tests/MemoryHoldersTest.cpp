/*
 * Exercises the owning holders for Memory Manager handles and pointers, the scoped lock and state
 * savers, and the resource string and byte helpers. Tests that need a resource build a
 * ResourceFile inside a ScratchFolder, and it has to be the current file while they call
 * Get1Resource or look a string up by id. The holders are checked at their edges: a handle that
 * belongs to the Resource Manager, a block they do not own, an allocation that fails. After a
 * holder has let go, the handle or pointer is inspected from outside, through calls such as
 * IsResourceHandle, HGetState or IsPointerValid.
 */
#include "foundation/CAutoHandle.h"
#include "foundation/CAutoPtr.h"
#include "foundation/CAutoResource.h"
#include "foundation/CHandleLocker.h"
#include "foundation/ResourceStrings.h"

#include "FileTestSupport.h"

#include <CarbonCore/Resources.h>

#include <cstring>
#include <stdexcept>

namespace {

// Ids no other test of the process uses: found strings stay cached for the process's life.
constexpr ResID kStringID = 2128, kListID = 2129;

// A resource file holding 'STR ' 2128 ("title"), 'STR#' 2129 ("a", "bb") and 'data' 1, left current.
class ResourceFile {
public:
    // FSOpenResFile makes the opened file current, which is why Add can call AddResource without
    // naming a file. UpdateResFile at the end writes the data out, so a resource that a test has
    // released can be loaded again.
    explicit ResourceFile(const ScratchFolder& dir)
    {
        TFSSpec folder = dir.Location();
        FSRef parent = folder.MakeFSRef();
        const UniChar name[] = {'r', 's', 'r', 'c'};
        FSRef ref;
        FSCreateResFile(&parent, 4, name, kFSCatInfoNone, nullptr, &ref, nullptr);
        EXPECT_EQ(ResError(), noErr);
        mFile = FSOpenResFile(&ref, fsRdWrPerm);
        EXPECT_GT(mFile, 0);
        // Six bytes for five letters: the leading 5 is the Pascal length byte.
        Add(FourCC("STR "), kStringID, "\x05title", 6);
        // A big-endian count of 2, then the Pascal strings 01 'a' and 02 'b' 'b', 7 bytes in all.
        // The literal is split because a and b would otherwise be read as further hex digits of
        // the escapes.
        Add(FourCC("STR#"), kListID, "\x00\x02\x01" "a\x02" "bb", 7);
        Add(FourCC("data"), 1, "xyz", 3);
        UpdateResFile(mFile);
    }
    ~ResourceFile() { CloseResFile(mFile); }

private:
    // After AddResource the handle belongs to the Resource Manager and goes away with the file, so
    // it must not be disposed here.
    void Add(ResType type, ResID id, const char* bytes, size_t n)
    {
        Handle h = NewHandle(Size(n));
        std::memcpy(*h, bytes, n);
        AddResource(h, type, id, nullptr);
        EXPECT_EQ(ResError(), noErr);
    }
    ResFileRefNum mFile;
};

} // namespace

TEST(MemoryHoldersTest, ResourceHandlesAreReleasedNotDisposed)
{
    ScratchFolder dir;
    ResourceFile file(dir);
    Handle h = Get1Resource(FourCC("data"), 1);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(IsResourceHandle(h));
    {
        CAutoHandle holder(h);
    }
    // Released through the Resource Manager: the map no longer holds it, and a new load works.
    EXPECT_FALSE(IsResourceHandle(h));   // a refused DisposeHandle would have left it in the map
    Handle again = Get1Resource(FourCC("data"), 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(*again, 3), "xyz");
    Handle plain = NewHandle(1);
    // The counterpart: a handle from NewHandle is in no resource map, so the holder below has to
    // free it as ordinary memory.
    EXPECT_FALSE(IsResourceHandle(plain));
    CAutoHandle owned(plain);
}

TEST(MemoryHoldersTest, HandleHolderRules)
{
    Handle h = NewHandle(4);
    std::memcpy(*h, "data", 4);
    CAutoHandle notOwned(h, false);
    EXPECT_FALSE(notOwned.IsOwned());
    notOwned.Reset(h);   // the same handle: nothing disposed, now owned
    EXPECT_TRUE(notOwned.IsOwned());
    EXPECT_TRUE(IsHandleValid(h));
    // A copy duplicates the block, so both holders can be destroyed without freeing one handle
    // twice. Assignment below does the same.
    CAutoHandle copy(notOwned);
    ASSERT_NE(copy.Get(), h);
    EXPECT_EQ(std::memcmp(*copy.Get(), "data", 4), 0);
    CAutoHandle assigned;
    assigned = copy;
    EXPECT_NE(assigned.Get(), copy.Get());
    // Detach passes ownership to the caller, who then has to dispose the handle.
    Handle detached = assigned.Detach();
    EXPECT_FALSE(assigned.IsOwned());
    DisposeHandle(detached);
    EXPECT_EQ(CopyHandle(nullptr), nullptr);
    // A size of -1 cannot be allocated. With these flags the constructor throws, while with both
    // flags false, below, it leaves a null holder.
    EXPECT_EQ(ThrownCode([] { CAutoHandle huge(-1, true, true); }), memFullErr);
    CAutoHandle quiet(-1, false, false);
    EXPECT_EQ(quiet.Get(), nullptr);
    CAutoHandle cleared;
    ASSERT_NE(cleared.NewClear(8, true), nullptr);
    EXPECT_EQ((*cleared.Get())[7], 0);
    EXPECT_EQ(ThrownCode([] { CAutoHandle t; t.NewTemp(-1, true); }), memFullErr);
}

TEST(MemoryHoldersTest, HoldersReleaseWhenAnExceptionPasses)
{
    // The holders are destroyed in reverse order, so the state saver and the locker are done with
    // the handle before h disposes it. Declared the other way round, they would reach for a handle
    // already freed.
    EXPECT_THROW(
        {
            CAutoHandle h(1024, true, false);
            CAutoPtr p(1024, true);
            CHandleLocker lock(h.Get());
            CHandleStateSaver state(h.Get());
            throw std::runtime_error("unwinding");
        },
        std::runtime_error);
    // LeakSanitizer (the asan preset) reports anything left behind.
}

TEST(MemoryHoldersTest, PointerHolderRules)
{
    CAutoPtr p(16, true);
    ASSERT_NE(p.Get(), nullptr);
    EXPECT_EQ(p.Get()[15], 0);
    std::memcpy(p.Get(), "bytes", 5);
    CAutoPtr copy(p);
    ASSERT_NE(copy.Get(), p.Get());
    EXPECT_EQ(GetPtrSize(copy.Get()), 16);
    EXPECT_EQ(std::memcmp(copy.Get(), "bytes", 5), 0);
    p.Dispose();
    EXPECT_EQ(p.Get(), nullptr);
    EXPECT_TRUE(p.IsOwned());   // the flag stays; destruction frees nothing more
    CAutoPtr raw(NewPtr(4), false);
    // Kept aside because the holder will forget the pointer without freeing it, which leaves the
    // DisposePtr to the test.
    Ptr keep = raw.Get();
    raw.Reset(nullptr);
    EXPECT_TRUE(IsPointerValid(keep));   // not owned: not freed
    DisposePtr(keep);
    EXPECT_EQ(DuplicatePtr(nullptr), nullptr);
    EXPECT_EQ(ThrownCode([] { CAutoPtr huge(-1, true, false); }), memFullErr);
}

TEST(MemoryHoldersTest, LockerAndStateSaver)
{
    Handle h = NewHandle(4);
    {
        CHandleLocker lock(h);
        EXPECT_TRUE(HGetState(h) & kHandleLockedMask);
    }
    EXPECT_FALSE(HGetState(h) & kHandleLockedMask);
    // The lock is a flag and not a count, so the locker has to remember that the handle was locked
    // before instead of simply unlocking it.
    HLock(h);
    {
        CHandleLocker lock(h);
    }
    EXPECT_TRUE(HGetState(h) & kHandleLockedMask);   // it was locked before: left locked
    {
        // The saver reads the state when it is constructed, so the unlock inside the block is
        // undone at its end.
        CHandleStateSaver saver(h);
        HUnlock(h);
    }
    EXPECT_TRUE(HGetState(h) & kHandleLockedMask);
    HUnlock(h);
    // Detach undoes the lock early. The locker must leave the handle alone from then on, since h
    // is disposed while locker is still in scope.
    CHandleLocker locker(h);
    EXPECT_EQ(locker.Detach(), h);
    EXPECT_FALSE(HGetState(h) & kHandleLockedMask);
    DisposeHandle(h);
    EXPECT_EQ(ThrownCode([&] { CHandleStateSaver bad(h); }), nilHandleErr);
}

TEST(MemoryHoldersTest, ResourceHolderAndStrings)
{
    ScratchFolder dir;
    ResourceFile file(dir);
    {
        // With these flags a missing resource gives null; the pair on the line after next gives a
        // resNotFound exception.
        CAutoResource missing(FourCC("none"), 1, false, true);
        EXPECT_EQ(missing.Get(), nullptr);
        EXPECT_EQ(ThrownCode([] { CAutoResource r(FourCC("none"), 1, true, false); }), resNotFound);
        CAutoResource data(FourCC("data"), 1, true, true);
        ASSERT_NE(data.Get(), nullptr);
        data.DetachResource();
        EXPECT_FALSE(IsResourceHandle(data.Get()));   // now a plain handle, disposed as one
    }
    // Index 0 reads a 'STR ' resource, an index from 1 up an entry of a 'STR#' list. An index past
    // the end and an unknown id both give an empty string, not an error.
    EXPECT_EQ(Utf8(GetResourceCFString(kStringID, 0)), "title");
    EXPECT_EQ(Utf8(GetResourceCFString(kListID, 2)), "bb");
    EXPECT_EQ(Utf8(GetResourceCFString(kListID, 3)), "");
    EXPECT_EQ(Utf8(GetResourceCFString(2999, 0)), "");
    Str255 text = {3, 'x', '-', ' '};
    EXPECT_EQ(PStringAppendIndString(text, kListID, 2), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 1), text[0]), "x- bb");
    const UInt8 a[] = {1, 2, 200}, b[] = {1, 2, 3};
    EXPECT_TRUE(MemoryEqual(a, b, 2));
    // The difference of the first unequal bytes, taken as unsigned: 200 - 3 = 197. As signed bytes
    // it would be negative.
    EXPECT_EQ(MemoryCompare(a, b, 3), 197);
    // The two common bytes are equal, so the shorter length decides and sorts first.
    EXPECT_EQ(MemoryCompareLengths(a, b, 2, 3), -1);
}
