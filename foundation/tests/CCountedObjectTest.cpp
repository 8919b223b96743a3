/*
 * Checks the counting rules of CCountedObject for heap, stack and global objects, for its smart
 * pointer and under concurrent use. A heap object starts at 0 and is deleted by its last release;
 * a stack object starts at 1 and is left alone. Hooked reports its first retain and last release
 * to counters that live outside it, so they can still be read once the object is gone.
 */
#include "LXTestSupport.h"

#include "foundation/CCountedObject.h"

#include <gtest/gtest.h>

namespace {

class Hooked : public CCountedObject {
public:
    Hooked(std::atomic<int>& first, std::atomic<int>& last) : mFirst(first), mLast(last) {}
    void OnFirstRetain() const override { ++mFirst; }
    void OnLastRelease() const override
    {
        // Counts before calling the base hook, because the object may no longer exist when that
        // returns.
        ++mLast;
        CCountedObject::OnLastRelease();
    }

private:
    std::atomic<int>& mFirst;
    std::atomic<int>& mLast;
};

// Neither on the heap nor on the stack: its count starts at 0, and it must not be taken for a
// stack object.
CCountedObject gGlobalObject;

}   // namespace

TEST(CCountedObjectTest, HeapObjectLifecycle)
{
    std::atomic<int> first{0}, last{0};
    auto* o = new Hooked(first, last);
    EXPECT_EQ(o->GetRetainCount(), 0);
    o->Retain();
    EXPECT_EQ(first.load(), 1);
    o->Retain();
    o->Release();
    EXPECT_EQ(o->GetRetainCount(), 1);
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(last.load(), 0);
    o->Release();   // deleted
    EXPECT_EQ(last.load(), 1);
}

TEST(CCountedObjectTest, StackObjectIsNeverDeleted)
{
    std::atomic<int> first{0}, last{0};
    Hooked o(first, last);
    // The starting count of 1 is never given up, so balanced calls cannot bring it to 0.
    EXPECT_EQ(o.GetRetainCount(), 1);
    o.Retain();
    o.Release();
    EXPECT_EQ(o.GetRetainCount(), 1);
    EXPECT_EQ(last.load(), 0);
    EXPECT_EQ(CCountedObject::IsOnStack(&o), 1);
    EXPECT_EQ(CCountedObject::IsOnStack(&gGlobalObject), 0);
    EXPECT_EQ(gGlobalObject.GetRetainCount(), 0);
}

TEST(CCountedObjectTest, BaseDefaults)
{
    CCountedPtr<CCountedObject> clone = gGlobalObject.Clone();
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->GetRetainCount(), 1);
    EXPECT_EQ(clone->ExportReference(), 0);
    EXPECT_EQ(int64_t(clone->GetExportTimeout()), 10000000000LL);
    CCountedPtr<CCountedObject> copy = clone;
    EXPECT_EQ(clone->GetRetainCount(), 2);
    copy = nullptr;
    EXPECT_EQ(clone->GetRetainCount(), 1);
}

TEST(CCountedObjectTest, HooksRunOnceUnderConcurrentUse)
{
    std::atomic<int> first{0}, last{0};
    constexpr int kThreads = 8;
    CCountedPtr<Hooked> holder(new Hooked(first, last));
    std::atomic<int> ready{0};
    LXSemaphore deleted(0);
    for (int t = 0; t < kThreads; ++t)
        (new TestRunner(
             [&, t] {
                 CCountedPtr<Hooked> mine = holder;   // copies race with the others'
                 ++ready;
                 // Waits until all eight threads hold their own copy. Without this, thread 0 could
                 // clear holder while another thread is still copying from it.
                 while (ready.load() < kThreads) {
                 }
                 // Each round is one retain and one release, 80000 pairs over all threads, and
                 // none of them may reach 0 while mine is held.
                 for (int i = 0; i < 10000; ++i) {
                     CCountedPtr<Hooked> again = mine;
                     again = nullptr;
                 }
                 if (t == 0)
                     holder = nullptr;   // the last release happens on whichever thread drops last
             },
             &deleted))
            ->Start();
    // One wait for each thread, so the counters are read only after all of them have signalled.
    for (int t = 0; t < kThreads; ++t)
        ASSERT_EQ(deleted.Wait(InMs(20000)), 0);
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(last.load(), 1);
}
