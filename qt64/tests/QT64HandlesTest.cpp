// The handle, memory and CoreFoundation methods through their registered entries, in this process.

#include "qt64/QT64Handles.h"
#include "qt64/tests/QT64TestCalls.h"

#include "sharedpool/CSharedRegionRef.h"

#include "foundation/LException.h"

#include <CoreFoundation/CFNumber.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The entries are looked up by these texts: the method, "$st", then the result type and the
// argument types, split by slashes. They must match the registered signatures to the character,
// spaces included.
const char* const kNewHandle = "QT64::NewHandle$st/QT64Handle/int";
const char* const kNewHandleClear = "QT64::NewHandleClear$st/QT64Handle/int";
const char* const kNewFromData = "QT64::NewHandleFromData$st/QT64Handle/const MxAtomRef &";
const char* const kDispose = "QT64::DisposeHandle$st/void/QT64Handle";
const char* const kDeref = "QT64::DerefHandle$st/char */QT64Handle";
const char* const kSetSize = "QT64::SetHandleSize$st/OSErr/QT64Handle/int";
const char* const kGetSize = "QT64::GetHandleSize$st/int/QT64Handle";
const char* const kGetState = "QT64::HGetState$st/OSErr/QT64Handle/char &";
const char* const kSetState = "QT64::HSetState$st/OSErr/QT64Handle/char";
const char* const kLock = "QT64::HLock$st/OSErr/QT64Handle";
const char* const kUnlock = "QT64::HUnlock$st/OSErr/QT64Handle";
const char* const kSetData = "QT64::SetHandleData$st/OSErr/QT64Handle/const MxAtomRef &";
// This overload and the next share a name and are told apart only by the types in the key. This
// one answers the bytes as an element, the next a count.
const char* const kGetData = "QT64::GetHandleData$st/MxAtom/QT64Handle";
const char* const kGetDataTo = "QT64::GetHandleData$st/int/QT64Handle/void */int";
const char* const kRetain = "QT64::CFRetain$st/QT64CFArrayRef/QT64CFArrayRef";
const char* const kRelease = "QT64::CFRelease$st/void/QT64CFArrayRef";

// The address widened to 64 bits without sign, the form in which type-18 elements carry it.
uint64_t RefOf(Handle h) { return uint64_t(uintptr_t(h)); }

// The reference a creating call answered.
uint64_t ResultRef(const QT64TestReply& r)
{
    // An empty reply gives 0 after the check on the code has been made, so a refused call fails
    // the test instead of reading past the end.
    const auto children = r.Children();
    EXPECT_EQ(r.code, 0);
    if (children.empty())
        return 0;
    return QT64TypedValue<uint64_t>(children[0], 18);
}

int16_t ResultStatus(const QT64TestReply& r)
{
    const auto children = r.Children();
    EXPECT_EQ(r.code, 0);
    // 1 stands for a reply without a status, so that it cannot pass for noErr. Statuses travel as
    // type 6, 16 bits wide.
    return children.empty() ? int16_t(1) : QT64TypedValue<int16_t>(children[0], 6);
}

// A null handle and one whose master pointer is null both give an empty string and are not read.
std::string Bytes(Handle h) { return h && *h ? std::string(*h, size_t(GetHandleSize(h))) : std::string(); }

TEST(QT64HandlesTest, NewHandleFromDataTakesAnyElement)
{
    struct Case {
        const char* name;
        bool present;
        MxElement element;
        std::string bytes;
    };
    // A missing element and one of length 0 both make a valid, empty handle, not a null one. The
    // tag of the data plays no part.
    const Case kCases[] = {
        {"no element", false, MxElement(), ""},
        {"length 0", true, MxElement(FourCC("qRwd"), 0), ""},
        {"five bytes under another tag", true, MxElement(FourCC("zzzz"), 5, "abcde"), "abcde"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const QT64TestReply r = c.present ? QT64CallEntry(kNewFromData, {c.element}) : QT64CallEntry(kNewFromData, {});
        Handle h = reinterpret_cast<Handle>(uintptr_t(ResultRef(r)));
        ASSERT_TRUE(IsHandleValid(h));
        EXPECT_EQ(GetHandleSize(h), Size(c.bytes.size()));
        EXPECT_EQ(Bytes(h), c.bytes);
        DisposeHandle(h);
    }
}

TEST(QT64HandlesTest, SizesStatesAndLocks)
{
    Handle h = reinterpret_cast<Handle>(uintptr_t(ResultRef(QT64CallEntry(kNewHandleClear, {QT64Int(6)}))));
    ASSERT_TRUE(IsHandleValid(h));
    EXPECT_EQ(Bytes(h), std::string(6, '\0'));
    // Setting data also sets the size: the six zero bytes become exactly four.
    EXPECT_EQ(ResultStatus(QT64CallEntry(kSetData, {QT64Ref18(RefOf(h)), MxElement(FourCC("data"), 4, "wxyz")})), 0);
    EXPECT_EQ(Bytes(h), "wxyz");

    // Locked, the handle cannot grow, and its bytes stay as they were; unlocked it can.
    EXPECT_EQ(ResultStatus(QT64CallEntry(kLock, {QT64Ref18(RefOf(h))})), 0);
    // The state is passed by reference, so the reply has two elements: the status, then the char
    // as the method left it. 0x80 is the lock bit.
    const QT64TestReply state = QT64CallEntry(kGetState, {QT64Ref18(RefOf(h)), QT64Char(0)});
    ASSERT_EQ(state.Children().size(), 2u);
    EXPECT_EQ(QT64TypedValue<int16_t>(state.Children()[0], 6), 0);
    EXPECT_EQ(uint8_t(QT64TypedValue<char>(state.Children()[1], 4)), 0x80);
    // -108 is memFullErr. The refused resize must come before any copying, or "wxyz" would be
    // lost.
    EXPECT_EQ(ResultStatus(QT64CallEntry(kSetData, {QT64Ref18(RefOf(h)), MxElement(FourCC("data"), 1 << 16)})), -108);
    EXPECT_EQ(Bytes(h), "wxyz");
    EXPECT_EQ(ResultStatus(QT64CallEntry(kSetSize, {QT64Ref18(RefOf(h)), QT64Int(1 << 20)})), -108);
    EXPECT_EQ(ResultStatus(QT64CallEntry(kUnlock, {QT64Ref18(RefOf(h))})), 0);
    EXPECT_EQ(ResultStatus(QT64CallEntry(kSetSize, {QT64Ref18(RefOf(h)), QT64Int(1 << 20)})), 0);
    EXPECT_EQ(GetHandleSize(h), 1 << 20);
    // Growing may move the block, so the master pointer is read again here; the first four bytes
    // must have moved along.
    EXPECT_EQ(std::memcmp(*h, "wxyz", 4), 0);

    // The state byte goes in as it came, taken as signed.
    EXPECT_EQ(ResultStatus(QT64CallEntry(kSetState, {QT64Ref18(RefOf(h)), QT64Char(char(0x80))})), 0);
    EXPECT_EQ(uint8_t(HGetState(h)), 0x80);
    // Takes the lock bit off again before the next change of size.
    EXPECT_EQ(ResultStatus(QT64CallEntry(kSetState, {QT64Ref18(RefOf(h)), QT64Char(0)})), 0);
    // No data: the handle becomes empty.
    EXPECT_EQ(ResultStatus(QT64CallEntry(kSetData, {QT64Ref18(RefOf(h))})), 0);
    EXPECT_EQ(GetHandleSize(h), 0);

    // Disposed: one void element in the reply, and the stale reference is refused by the layer.
    const QT64TestReply disposed = QT64CallEntry(kDispose, {QT64Ref18(RefOf(h))});
    ASSERT_EQ(disposed.Children().size(), 1u);
    // A void result still sends an element, of type 1 with one byte, so the reply is not empty.
    EXPECT_EQ(MxTagOf(disposed.Children()[0]), MxTypedTag(1));
    EXPECT_EQ(MxLengthOf(disposed.Children()[0]), 1u);
    // For a disposed handle the size is 0, with no error to tell it from an empty one; calls that
    // return a status give -109, nilHandleErr.
    const QT64TestReply size = QT64CallEntry(kGetSize, {QT64Ref18(RefOf(h))});
    EXPECT_EQ(QT64TypedValue<int32_t>(size.Children().at(0), 8), 0);
    EXPECT_EQ(ResultStatus(QT64CallEntry(kLock, {QT64Ref18(RefOf(h))})), -109);
    // 0x21 is a marker: had the method written the char on failure, the second element would
    // differ.
    const QT64TestReply staleState = QT64CallEntry(kGetState, {QT64Ref18(RefOf(h)), QT64Char(0x21)});
    EXPECT_EQ(QT64TypedValue<int16_t>(staleState.Children().at(0), 6), -109);
    EXPECT_EQ(QT64TypedValue<char>(staleState.Children().at(1), 4), 0x21);   // unwritten: back unchanged
    EXPECT_EQ(MxTagOf(QT64CallEntry(kDeref, {QT64Ref18(RefOf(h))}).Children().at(0)), MxTypedTag(33));
}

TEST(QT64HandlesTest, GetHandleDataCopiesOrCounts)
{
    Handle empty = NewHandle(0);
    Handle forty = NewHandle(40);
    // Values 1 to 40, none of them zero, so bytes that were never copied would show.
    for (int i = 0; i < 40; ++i)
        (*forty)[i] = char(i + 1);
    struct AtomCase {
        const char* name;
        Handle h;
        uint32_t length;
    };
    // Reference 0 and an empty handle answer alike, with a raw-data element of length 0 and not a
    // null element.
    for (const AtomCase& c :
         {AtomCase{"reference 0", nullptr, 0}, AtomCase{"empty", empty, 0}, AtomCase{"forty bytes", forty, 40}}) {
        SCOPED_TRACE(c.name);
        const QT64TestReply r = QT64CallEntry(kGetData, {QT64Ref18(RefOf(c.h))});
        ASSERT_EQ(r.Children().size(), 1u);
        EXPECT_EQ(MxTagOf(r.Children()[0]), FourCC("qRwd"));
        ASSERT_EQ(MxLengthOf(r.Children()[0]), c.length);
        if (c.length) {
            EXPECT_EQ(std::memcmp(MxPayloadOf(r.Children()[0]), *forty, 40), 0);
        }
    }
    // Without a destination only the count comes back; a negative count copies nothing.
    const uint8_t zero = 0;
    struct CountCase {
        const char* name;
        Handle h;
        int32_t count, expected;
    };
    // The result is the count held between 0 and the handle's size: 100 gives 40, 10 gives 10, -5
    // gives 0. Reference 0 counts as size 0.
    const CountCase kCounts[] = {
        {"count above the size", forty, 100, 40},
        {"count below the size", forty, 10, 10},
        {"reference 0", nullptr, 100, 0},
        {"negative count", forty, -5, 0},
    };
    for (const CountCase& c : kCounts) {
        SCOPED_TRACE(c.name);
        // Both a typed null and an element that is no pointer at all mean "no destination";
        // neither is an error.
        for (const MxElement& destination : {MxMakeTyped(33, &zero, 1), MxMakeString("no pointer")}) {
            const QT64TestReply r = QT64CallEntry(kGetDataTo, {QT64Ref18(RefOf(c.h)), destination, QT64Int(c.count)});
            ASSERT_EQ(r.code, 0);
            EXPECT_EQ(QT64TypedValue<int32_t>(r.Children().at(0), 8), c.expected);
        }
    }
    DisposeHandle(empty);
    DisposeHandle(forty);
}

// Malformed requests are refused before the method runs; extra elements and a high word are ignored.
TEST(QT64HandlesTest, MarshallingChecksTheArguments)
{
    Handle h = NewHandle(8);
    const uint64_t ref = RefOf(h);
    EXPECT_EQ(QT64CallEntry(kSetSize, {QT64Ref18(ref)}).code, -10101002);
    EXPECT_EQ(GetHandleSize(h), 8);   // not run
    // The char is needed in the request even though the method only writes to it, since its
    // starting value goes back in the reply.
    EXPECT_EQ(QT64CallEntry(kGetState, {QT64Ref18(ref)}).code, -10101002);
    // The element must have both the right type and the right length: type 14 with eight bytes
    // fails, and so does type 18 with four.
    EXPECT_EQ(QT64CallEntry(kGetSize, {MxMakeTyped(14, ref)}).code, -10101002);
    EXPECT_EQ(QT64CallEntry(kGetSize, {MxMakeTyped(18, uint32_t(ref))}).code, -10101002);   // 4 bytes
    EXPECT_EQ(QT64CallEntry(kGetSize, {}).code, -10101002);

    // The third element is not read: the size becomes 3, not 99.
    const QT64TestReply extra = QT64CallEntry(kSetSize, {QT64Ref18(ref), QT64Int(3), QT64Int(99)});
    EXPECT_EQ(ResultStatus(extra), 0);
    EXPECT_EQ(GetHandleSize(h), 3);
    // Only the low 32 bits name the handle, so the size just set is found despite 0xDEADBEEF above
    // them.
    const QT64TestReply high = QT64CallEntry(kGetSize, {QT64Ref18(ref | (uint64_t(0xDEADBEEF) << 32))});
    EXPECT_EQ(QT64TypedValue<int32_t>(high.Children().at(0), 8), 3);

    // A new handle's reference is its address, zero-extended.
    const QT64TestReply made = QT64CallEntry(kNewHandle, {QT64Int(2)});
    const uint64_t madeRef = ResultRef(made);
    ASSERT_NE(madeRef, 0u);
    EXPECT_LE(madeRef, 0xFFFFFFFFu);
    EXPECT_TRUE(IsHandleValid(reinterpret_cast<Handle>(uintptr_t(madeRef))));
    // The plain function takes the handle rebuilt from its 32-bit word and disposes of the one the
    // entry made.
    QT64::DisposeHandle(QT64Handle::FromWord(uint32_t(madeRef)));
    EXPECT_FALSE(IsHandleValid(reinterpret_cast<Handle>(uintptr_t(madeRef))));
    // A size that cannot be met is not a failed call: the code is 0 and the reference is null.
    EXPECT_EQ(ResultRef(QT64CallEntry(kNewHandle, {QT64Int(-1)})), 0u);
    DisposeHandle(h);
}

TEST(QT64HandlesTest, ObjectsAboveFourGiBAreAProgramFault)
{
    // The first address that needs a 33rd bit throws, because its low word would be 0 and read as
    // a null handle. The next check shows that a high address within 32 bits keeps its word
    // unchanged.
    EXPECT_THROW(QT64Handle(reinterpret_cast<Handle>(uintptr_t(0x100000000ull))), std::logic_error);
    EXPECT_EQ(QT64Handle(reinterpret_cast<Handle>(uintptr_t(0xFFFFFFF0u))).Word(), 0xFFFFFFF0u);
}

// Reads the object itself, so it may be used only while the array is alive.
CFIndex RetainCountOf(uint64_t ref) { return CFGetRetainCount(reinterpret_cast<CFTypeRef>(uintptr_t(ref))); }

TEST(QT64HandlesTest, RetainAndReleaseLiveArraysOnly)
{
    const int one = 1;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &one);
    const void* values[] = {number};
    CFArrayRef array = CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks);
    // The array's callbacks retain the number, so it stays alive after this release and can serve
    // as a live object of the wrong type below.
    CFRelease(number);
    const uint64_t ref = uint64_t(uintptr_t(array));
    ASSERT_LE(ref, 0xFFFFFFFFu);   // arrays are named in 32 bits
    ASSERT_EQ(RetainCountOf(ref), 1);

    // Retain answers the same reference and adds one to the count. The caller now owes a release,
    // which the next call makes.
    EXPECT_EQ(ResultRef(QT64CallEntry(kRetain, {QT64Ref18(ref)})), ref);
    EXPECT_EQ(RetainCountOf(ref), 2);
    const QT64TestReply released = QT64CallEntry(kRelease, {QT64Ref18(ref)});
    EXPECT_EQ(released.code, 0);
    EXPECT_EQ(released.Children().size(), 1u);
    EXPECT_EQ(RetainCountOf(ref), 1);

    // Reference 0 is accepted by both calls and does nothing, unlike the nonzero values below.
    EXPECT_EQ(ResultRef(QT64CallEntry(kRetain, {QT64Ref18(0)})), 0u);
    EXPECT_EQ(QT64CallEntry(kRelease, {QT64Ref18(0)}).code, 0);
    EXPECT_EQ(RetainCountOf(ref), 1);

    // A value that names no array: a number, a handle, an address nothing lives at.
    Handle h = NewHandle(4);
    // The first two are addresses of real objects of another kind, so being readable memory is not
    // enough to be accepted.
    for (const uint64_t bogus : {uint64_t(uintptr_t(number)), RefOf(h), uint64_t(0x1000)}) {
        SCOPED_TRACE(bogus);
        EXPECT_EQ(QT64CallEntry(kRetain, {QT64Ref18(bogus)}).code, -10101002);
        EXPECT_EQ(QT64CallEntry(kRelease, {QT64Ref18(bogus)}).code, -10101002);
    }
    // None of the refused calls touched the real array.
    EXPECT_EQ(RetainCountOf(ref), 1);
    DisposeHandle(h);
    // The count is 1 here, so this release frees the array and its reference goes stale.
    CFRelease(array);
    EXPECT_EQ(QT64CallEntry(kRetain, {QT64Ref18(ref)}).code, -10101002);   // released: no longer live
}

// The functions the other interfaces call directly behave as their entries do.
TEST(QT64HandlesTest, PlainFunctionsAgreeWithTheirEntries)
{
    const QT64Handle h = QT64::NewHandleClear(12);
    ASSERT_TRUE(h);
    EXPECT_EQ(QT64::GetHandleSize(h), 12);
    EXPECT_EQ(QT64TypedValue<int32_t>(QT64CallEntry(kGetSize, {QT64Ref18(h.Word())}).Children().at(0), 8), 12);
    // The result is the master pointer's value, which holds only until the block moves or is
    // disposed of.
    EXPECT_EQ(QT64::DerefHandle(h), *h.Get());
    // The entry lends the bytes as a region of this process (handle data lies in shareable memory).
    EXPECT_EQ(MxTagOf(QT64CallEntry(kDeref, {QT64Ref18(h.Word())}).Children().at(0)), kSharedRegionRefTag);
    // A null handle gives a null pointer in process and the type-33 null element through the
    // entry.
    EXPECT_EQ(QT64::DerefHandle(QT64Handle()), nullptr);
    EXPECT_EQ(MxTagOf(QT64CallEntry(kDeref, {QT64Ref18(0)}).Children().at(0)), MxTypedTag(33));
    EXPECT_EQ(QT64::SetHandleSize(h, 20), 0);
    EXPECT_EQ(QT64::SetHandleSize(h, -1), ResultStatus(QT64CallEntry(kSetSize, {QT64Ref18(h.Word()), QT64Int(-1)})));
    // The status widens with its sign, as a 32-bit caller sees it.
    const int32_t wide = QT64::SetHandleSize(h, -1);
    EXPECT_EQ(wide, -108);
    QT64::DisposeHandle(h);
    // After disposal each function still answers: -109, 0 or null, the same as the entries give
    // for a stale reference.
    EXPECT_EQ(QT64::SetHandleSize(h, 4), -109);
    EXPECT_EQ(QT64::GetHandleSize(h), 0);
    EXPECT_EQ(QT64::DerefHandle(h), nullptr);

    // The unregistered forms.
    const QT64Handle made = QT64::NewHandleFromData("12345", 5);
    EXPECT_EQ(Bytes(made), "12345");
    EXPECT_EQ(QT64::SetHandleData(made, "ab", 2), 0);
    EXPECT_EQ(Bytes(made), "ab");
    // The copy is a handle of its own with its own bytes, and the caller disposes of it
    // separately.
    const QT64Handle copy = QT64::HandToHand(made);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, made);
    EXPECT_EQ(Bytes(copy), "ab");
    QT64::DisposeHandle(made);
    // Copying a disposed handle gives a null handle. The copy made earlier is still valid and is
    // disposed of next.
    EXPECT_FALSE(QT64::HandToHand(made));
    QT64::DisposeHandle(copy);
}

}   // namespace
