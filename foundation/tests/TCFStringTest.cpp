/*
 * Checks how TCFString and TCFType count references, by reading CFGetRetainCount after each copy,
 * assignment, move, adoption and release. Where an object must outlive its holders, the test keeps
 * a reference of its own, so the count can still be read after the inner block ends. TCFString
 * puts the shared empty string in place of null, while TCFType may hold null.
 */
#include "foundation/TCFString.h"

#include <gtest/gtest.h>

namespace {

CFStringRef Make(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

TEST(TCFStringTest, AdoptsRetainsOnCopyAndReleases)
{
    CFStringRef s = Make("abc");
    CFRetain(s);   // our own reference, to watch the count
    {
        TCFString a(s);   // adopts the creation reference
        EXPECT_EQ(CFGetRetainCount(s), 2);
        TCFString b(a);
        EXPECT_EQ(CFGetRetainCount(s), 3);
        TCFString c;
        c = b;
        EXPECT_EQ(CFGetRetainCount(s), 4);
        c = b;   // same object: nothing changes
        EXPECT_EQ(CFGetRetainCount(s), 4);
        // The move hands c's reference to d, so the count stays at 4 instead of going to 5.
        TCFString d(std::move(c));
        EXPECT_EQ(CFGetRetainCount(s), 4);
        EXPECT_EQ(c.Get(), EmptyCFString());   // a moved-from holder is empty, never null
        TCFString e(s, kTCFRetain);
        EXPECT_EQ(CFGetRetainCount(s), 5);
    }
    // a, b, d and e have each given back one reference, 5 - 4 = 1; c held only the empty string by
    // then.
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);
}

TEST(TCFStringTest, NeverNullAndEmptiness)
{
    TCFString failed(static_cast<CFStringRef>(nullptr));
    EXPECT_EQ(failed.Get(), EmptyCFString());
    EXPECT_TRUE(failed.IsEmpty());
    EXPECT_EQ(kEmptyTCFString.Get(), EmptyCFString());
    EXPECT_EQ(CFStringGetLength(EmptyCFString()), 0);

    TCFString invalid("\xFF", kCFStringEncodingUTF8);   // not UTF-8: the empty string
    EXPECT_TRUE(invalid.IsEmpty());
    TCFString built(CFStringCreateMutable(nullptr, 0));   // empty but another object
    EXPECT_NE(built.Get(), EmptyCFString());
    EXPECT_TRUE(built.IsEmpty());
    TCFString text("x");
    EXPECT_FALSE(text.IsEmpty());
    EXPECT_EQ(text.Length(), 1);
}

TEST(TCFStringTest, AssignAndAdopt)
{
    CFStringRef s = Make("one");
    TCFString a;
    a.Assign(s);
    EXPECT_EQ(CFGetRetainCount(s), 2);
    // Assign retained "one", Adopt does not retain "two"; taking "two" releases "one", which falls
    // back to the test's own reference.
    a.Adopt(Make("two"));
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFStringRef r = a.Retain();
    EXPECT_EQ(CFGetRetainCount(r), 2);
    CFRelease(r);
    CFRelease(s);
}

TEST(TCFTypeTest, MayBeNullAndCounts)
{
    TCFType<CFStringRef> none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.Get(), nullptr);
    TCFType<CFStringRef> copy(none);   // copying null retains nothing
    EXPECT_EQ(copy.Retain(), nullptr);

    CFStringRef s = Make("v");
    CFRetain(s);
    {
        TCFType<CFStringRef> a(s);
        TCFType<CFStringRef> b = a;
        EXPECT_EQ(CFGetRetainCount(s), 3);
        b = none;
        EXPECT_EQ(CFGetRetainCount(s), 2);
        a.Adopt(static_cast<CFStringRef>(CFRetain(s)));   // the same object once more: one reference kept
        EXPECT_EQ(CFGetRetainCount(s), 2);
        // Detach gives a's reference to the caller without releasing it, so the CFRelease below
        // must balance it.
        CFStringRef d = a.Detach();
        EXPECT_FALSE(a);
        CFRelease(d);
    }
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);
}

}   // namespace
