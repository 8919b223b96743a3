/*
 * Checks how a call's parameter block is unpacked into the arguments of a typed handler, and how
 * resources attached to a component are handed back. TypedEntry switches on the selector and gives
 * the block to a handler; the recording handlers write what they received to the global sGot, and
 * the code they return shows which of them ran. Blocks come from CallComponent, from a property
 * call and from HandBlock structures filled in by the test, so that both ways of building them can
 * be compared. Because sGot is shared, it has to be cleared before each call whose effects are
 * read.
 */
#include <QuickTime/Components.h>

#include <CarbonCore/MacMemory.h>
#include <MacErrors.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <vector>

namespace {

// Satisfied when a CallComponent with an argument of type T is well formed, which turns refused
// argument types into compile-time checks. The refusal has to sit in the declaration of
// CallComponent: an error inside its body would not make the concept false.
template <class T>
concept SendableInCall = requires(ComponentInstance ci, T v) { CallComponent(ci, SInt16(0), v); };
static_assert(!SendableInCall<double>);
static_assert(!SendableInCall<float>);
static_assert(!SendableInCall<wide>);   // 64-bit values travel as const wide*
static_assert(SendableInCall<const wide*>);
static_assert(SendableInCall<SInt16> && SendableInCall<UInt64> && SendableInCall<void*>);

// A handler is unpacked by its own type: one cast to a generic procedure type has none to unpack by.
template <class F>
concept UnpackableHandler = requires(ComponentParameters* cp, F fn) { CallComponentFunctionWithStorage(Handle(), cp, fn); };
static_assert(!UnpackableHandler<ProcPtr>);
static_assert(UnpackableHandler<ComponentResult (*)(Handle, SInt16)>);

// What the typed handlers below received.
struct Received {
    // Stays 0 when a call is refused before its handler runs. The throwing handlers and Version do
    // not count themselves, so their cases expect 0 as well.
    int calls = 0;
    // A number and not a Handle, because OpenWithIndex puts a plain index here while FourArguments
    // puts the storage of the call.
    intptr_t storage = 0;
    SInt16 selector = 0;
    void* pointer = nullptr;
    // The address as it arrived; the test compares it with the address it sent and does not read
    // the value through it.
    const wide* big = nullptr;
    UInt32 word = 0;
    OSType propClass = 0, propID = 0;
    ByteCount size = 0;
    void* value = nullptr;
    ByteCount* sizeUsed = nullptr;
    ComponentInstance self = nullptr;
};
Received sGot;

// The parameters mix a signed 16-bit value, two pointers and an unsigned 32-bit value, so an
// argument taken from the wrong slot or cut to the wrong width shows in sGot.
ComponentResult FourArguments(Handle storage, SInt16 selector, void* pointer, const wide* big, UInt32 word)
{
    ++sGot.calls;
    sGot.storage = reinterpret_cast<intptr_t>(storage);
    sGot.selector = selector;
    sGot.pointer = pointer;
    sGot.big = big;
    sGot.word = word;
    return 11;
}

// Shaped like an override's Open: the entry point's index stands in the storage slot.
ComponentResult OpenWithIndex(int index, ComponentInstance self)
{
    ++sGot.calls;
    sGot.storage = index;
    sGot.self = self;
    return noErr;
}

ComponentResult GetProperty(Handle, ComponentPropertyClass c, ComponentPropertyID id, ByteCount size, void* value,
                            ByteCount* used)
{
    ++sGot.calls;
    sGot.propClass = c;
    sGot.propID = id;
    sGot.size = size;
    sGot.value = value;
    sGot.sizeUsed = used;
    return 12;
}

ComponentResult SetProperty(Handle, ComponentPropertyClass c, ComponentPropertyID id, ByteCount size,
                            const void* value)
{
    ++sGot.calls;
    sGot.propClass = c;
    sGot.propID = id;
    sGot.size = size;
    // The const is dropped only to share one field with GetProperty; nothing writes through the
    // pointer.
    sGot.value = const_cast<void*>(value);
    return 13;
}

// Leaves the three output pointers alone, so a caller may pass null for them.
ComponentResult PropertyInfo(Handle, ComponentPropertyClass c, ComponentPropertyID id, OSType*, ByteCount*,
                             UInt32*)
{
    ++sGot.calls;
    sGot.propClass = c;
    sGot.propID = id;
    return 14;
}

// Neither this exception nor the int below may reach the caller: the cases expect both calls to
// return -1, whether or not the thrown type derives from std::exception.
ComponentResult ThrowsBadAlloc(Handle) { throw std::bad_alloc(); }
ComponentResult ThrowsInt(Handle) { throw 3; }
ComponentResult Version(Handle) { return 0x00020001; }

constexpr SInt16 kFourArgumentsSelect = 100;
constexpr SInt16 kWrongSizeSelect = 101;
constexpr SInt16 kBadAllocSelect = 102;
constexpr SInt16 kIntSelect = 103;

// A component of ours: every selector is unpacked by the typed template.
ComponentResult TypedEntry(ComponentParameters* cp, Handle storage)
{
    switch (cp->what) {
    case kComponentOpenSelect:
        // The 7 goes where the storage would, and since the first parameter of OpenWithIndex is an
        // int it arrives there as the index. The one argument in the block, the new instance,
        // becomes self.
        return CallComponentFunctionWithStorageProcInfo(7, cp, OpenWithIndex, 0x3F0);
    case kComponentCloseSelect:
        return noErr;
    case kComponentVersionSelect:
        return CallComponentFunctionWithStorage(storage, cp, Version);
    case kQTGetComponentPropertySelect:
        return CallComponentFunctionWithStorage(storage, cp, GetProperty);
    case kQTSetComponentPropertySelect:
        return CallComponentFunctionWithStorage(storage, cp, SetProperty);
    case kQTGetComponentPropertyInfoSelect:
        return CallComponentFunctionWithStorage(storage, cp, PropertyInfo);
    case kFourArgumentsSelect:
    case kWrongSizeSelect:   // sent with three arguments to a four-argument handler
        return CallComponentFunctionWithStorageProcInfo(storage, cp, FourArguments, 0);
    case kBadAllocSelect:
        return CallComponentFunctionWithStorage(storage, cp, ThrowsBadAlloc);
    case kIntSelect:
        return CallComponentFunctionWithStorage(storage, cp, ThrowsInt);
    default:
        return badComponentSelector;
    }
}

// A property block as callers build it by hand: 32-bit parameter size, arguments last to first.
template <size_t N>
struct HandBlock {
    UInt8 flags;
    // Counts four bytes per argument although each slot is an intptr_t, and leaves the instance
    // out: five arguments give 20, four give 16.
    UInt8 paramSize;
    SInt16 what;
    // Brings the header to 1 + 1 + 2 + 4 = 8 bytes, so that params starts on a boundary fit for
    // 64-bit slots.
    UInt32 padding;
    // One slot more than there are arguments, for the instance, which comes after them. With N =
    // 5, params[0] holds the fifth argument, params[4] the first and params[5] the instance.
    intptr_t params[N + 1];
};

// Gives each test a freshly registered component with one open instance, and checks on the way out
// that both can be taken down.
class ComponentCallsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ComponentDescription cd{FourCC("tcal"), FourCC("typd"), FourCC("test"), 0, 0};
        mComponent = RegisterComponent(&cd, TypedEntry, 0, nullptr, nullptr, nullptr);
        ASSERT_NE(mComponent, nullptr);
        // Has to come before OpenComponent: Open records its index and instance in sGot, and
        // TypedDispatch reads them from there.
        sGot = {};
        mInstance = OpenComponent(mComponent);
        ASSERT_NE(mInstance, nullptr);
        // OpenWithIndex sets no storage, so the test supplies it from outside once the instance
        // exists.
        SetComponentInstanceStorage(mInstance, mStorage);
    }
    void TearDown() override
    {
        // The instance goes first, since a component with open instances cannot be unregistered.
        EXPECT_EQ(CloseComponent(mInstance), noErr);
        EXPECT_EQ(UnregisterComponent(mComponent), noErr);
    }
    Component mComponent = nullptr;
    ComponentInstance mInstance = nullptr;
    // A recognisable number and not a real handle. The handlers only record or ignore it, so it
    // must not be dereferenced.
    Handle mStorage = reinterpret_cast<Handle>(intptr_t(0x5150));
};

TEST_F(ComponentCallsTest, TypedDispatch)
{
    // Both values are copied now because the loop at the end clears sGot before every case.
    const ComponentInstance self = sGot.self;   // from Open in SetUp
    const intptr_t openIndex = sGot.storage;
    UInt8 buffer[8];
    const wide big{0x89ABCDEF, -2};
    ByteCount used = 0;
    OSType type = 0;

    // One row: call makes the call, result is the status it must return, calls is how many
    // recording handlers must have run, and check looks at what they left in sGot.
    struct Case {
        const char* name;
        std::function<ComponentResult()> call;
        ComponentResult result;
        int calls;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"four arguments, -1 among them",
         [&] { return CallComponent(mInstance, kFourArgumentsSelect, SInt16(-1), (void*)buffer, &big, UInt32(0xFFFFFFFE)); },
         11, 1,
         [&] {
             EXPECT_EQ(sGot.storage, intptr_t(0x5150));
             EXPECT_EQ(sGot.selector, -1);
             EXPECT_EQ(sGot.pointer, buffer);
             EXPECT_EQ(sGot.big, &big);
             EXPECT_EQ(sGot.word, 0xFFFFFFFEu);
         }},
        {"index in the storage slot reaches Open",
         [&] { return ComponentResult(noErr); }, noErr, 0,
         [&] {
             // This case makes no call of its own, hence its 0 calls; it checks the values copied
             // from the Open in SetUp.
             EXPECT_EQ(openIndex, 7);
             EXPECT_EQ(self, mInstance);
         }},
        {"hand-built get block of 20",
         [&] {
             // Read backwards, the slots are the instance, class, ID, size 8, buffer and the
             // address of used, which is the order in which GetProperty takes them after its
             // storage.
             HandBlock<5> b{0, 20, kQTGetComponentPropertySelect, 0,
                            {reinterpret_cast<intptr_t>(&used), reinterpret_cast<intptr_t>(buffer), 8,
                             intptr_t(FourCC("prid")), intptr_t(FourCC("clas")), reinterpret_cast<intptr_t>(mInstance)}};
             return CallComponentDispatch(reinterpret_cast<ComponentParameters*>(&b));
         },
         12, 1,
         [&] {
             EXPECT_EQ(sGot.propClass, FourCC("clas"));
             EXPECT_EQ(sGot.propID, FourCC("prid"));
             EXPECT_EQ(sGot.size, 8u);
             EXPECT_EQ(sGot.value, buffer);
             EXPECT_EQ(sGot.sizeUsed, &used);
         }},
        {"hand-built set block of 16",
         [&] {
             // Set has no used-size argument, so four arguments make 16 bytes and the instance
             // moves to params[4].
             HandBlock<4> b{0, 16, kQTSetComponentPropertySelect, 0,
                            {reinterpret_cast<intptr_t>(buffer), 4, intptr_t(FourCC("prid")), intptr_t(FourCC("clas")),
                             reinterpret_cast<intptr_t>(mInstance)}};
             return CallComponentDispatch(reinterpret_cast<ComponentParameters*>(&b));
         },
         13, 1,
         [&] {
             EXPECT_EQ(sGot.propClass, FourCC("clas"));
             EXPECT_EQ(sGot.size, 4u);
             EXPECT_EQ(sGot.value, buffer);
         }},
        {"hand-built info block of 20",
         [&] {
             // The leading 0 is the last argument, a null pointer for the flags, which
             // PropertyInfo does not touch.
             HandBlock<5> b{0, 20, kQTGetComponentPropertyInfoSelect, 0,
                            {0, reinterpret_cast<intptr_t>(&used), reinterpret_cast<intptr_t>(&type),
                             intptr_t(FourCC("prid")), intptr_t(FourCC("clas")), reinterpret_cast<intptr_t>(mInstance)}};
             return CallComponentDispatch(reinterpret_cast<ComponentParameters*>(&b));
         },
         14, 1, [&] { EXPECT_EQ(sGot.propID, FourCC("prid")); }},
        {"the property calls build the same blocks",
         [&] { return QTGetComponentProperty(mInstance, FourCC("clas"), FourCC("prid"), 8, buffer, &used); }, 12, 1,
         [&] { EXPECT_EQ(sGot.sizeUsed, &used); }},
        {"wrong parameter size",
         [&] { return CallComponent(mInstance, kWrongSizeSelect, SInt16(1), (void*)buffer, &big); }, paramErr, 0,
         [] {}},
        {"std::bad_alloc", [&] { return CallComponent(mInstance, kBadAllocSelect); }, -1, 0, [] {}},
        {"an int", [&] { return CallComponent(mInstance, kIntSelect); }, -1, 0, [] {}},
        {"Version", [&] { return CallComponentVersion(mInstance); }, 0x00020001, 0, [] {}},
    };
    // Clearing sGot first ties the count to a single case. For the wrong parameter size a count of
    // 0 beside paramErr shows that the mismatch is found before FourArguments is entered, not by
    // the handler itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sGot = {};
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(sGot.calls, c.calls);
        c.check();
    }
}

// The resource test opens no instance, so this entry point is there only because a registration
// needs one.
ComponentResult Silent(ComponentParameters*, Handle)
{
    return noErr;
}

// The two components differ only in subtype. One is given resources and the other stays bare, so
// the same lookup can be seen both to succeed and to fail.
TEST(ComponentResourcesTest, AttachedResourcesComeBackAsCopies)
{
    ComponentDescription cd{FourCC("tres"), FourCC("rsrc"), FourCC("test"), 0, 0};
    Component withResources = RegisterComponent(&cd, Silent, 0, nullptr, nullptr, nullptr);
    cd.componentSubType = FourCC("none");
    Component without = RegisterComponent(&cd, Silent, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(withResources, nullptr);
    ASSERT_NE(without, nullptr);

    // The version fills the last four bytes, 44 to 47. The second resource is cut to 47 bytes and
    // so ends inside it, which shows that a short resource comes back at its own length, neither
    // padded nor refused.
    std::vector<UInt8> thng(48, 0);
    const UInt32 version = 0x00050001;
    std::memcpy(&thng[44], &version, 4);
    Handle full = nullptr, shorter = nullptr;
    ASSERT_EQ(PtrToHand(thng.data(), &full, 48), noErr);
    ASSERT_EQ(PtrToHand(thng.data(), &shorter, 47), noErr);
    EXPECT_EQ(AddComponentResource(withResources, FourCC("thng"), 128, full), noErr);
    EXPECT_EQ(AddComponentResource(withResources, FourCC("thng"), 129, shorter), noErr);
    DisposeHandle(full);   // the component keeps its own copy
    DisposeHandle(shorter);

    Handle got = nullptr;
    ASSERT_EQ(GetComponentResource(withResources, FourCC("thng"), 128, &got), noErr);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(GetHandleSize(got), 48);
    UInt32 read;
    std::memcpy(&read, *got + 44, 4);
    EXPECT_EQ(read, version);
    Handle again = nullptr;
    ASSERT_EQ(GetComponentResource(withResources, FourCC("thng"), 128, &again), noErr);
    EXPECT_NE(again, got);   // a new handle each time
    DisposeHandle(again);
    DisposeHandle(got);

    ASSERT_EQ(GetComponentResource(withResources, FourCC("thng"), 129, &got), noErr);
    EXPECT_EQ(GetHandleSize(got), 47);
    DisposeHandle(got);

    // Starts as a non-null value so that the check for null proves the failed lookup cleared it.
    got = reinterpret_cast<Handle>(1);
    EXPECT_EQ(GetComponentResource(without, FourCC("thng"), 128, &got), resFNotFound);
    EXPECT_EQ(got, nullptr);
    // The type is present under 128 and 129, so this misses on the ID alone.
    EXPECT_EQ(GetComponentResource(withResources, FourCC("thng"), 130, &got), resFNotFound);

    SInt16 ref = 0;
    // The reference starts at 0 and must come back as -1. A component with attached resources has
    // no resource file either, so both components give the same answer.
    EXPECT_EQ(OpenAComponentResFile(withResources, &ref), resFNotFound);
    EXPECT_EQ(ref, -1);
    EXPECT_EQ(OpenAComponentResFile(without, &ref), resFNotFound);
    // Closing after a failed open is accepted, so a caller need not keep track of whether the open
    // succeeded.
    EXPECT_EQ(CloseComponentResFile(ref), noErr);

    EXPECT_EQ(UnregisterComponent(withResources), noErr);
    EXPECT_EQ(UnregisterComponent(without), noErr);
    // Once the component is gone the error names the component and no longer the resource,
    // although the same lookup succeeded above.
    EXPECT_EQ(GetComponentResource(withResources, FourCC("thng"), 128, &got), invalidComponentID);
    EXPECT_EQ(OpenAComponentResFile(withResources, &ref), invalidComponentID);
}

}  // namespace
