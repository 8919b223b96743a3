/*
 * Exercises the component registry and the path of a call through it: search, registration,
 * opening and closing, properties, delegation, exceptions, capture and use from several threads.
 * Most tests register TestEntry, whose Open and Close take their behaviour from the component's
 * refcon and which keeps one heap-allocated Storage per instance; ForwardingEntry hands its calls
 * to another instance. The fixture removes leftover components after each test, because searches
 * and counts run over one registry shared by the whole program. The open and close counters are
 * shared as well and are not reset, so tests compare them with a value read beforehand.
 */
#include <QuickTime/Components.h>

#include <CarbonCore/MacMemory.h>
#include <LowArena.h>
#include <MacErrors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The five fields lie four bytes apart without gaps, so the tests below can compare whole
// descriptions with memcmp.
static_assert(offsetof(ComponentDescription, componentType) == 0);
static_assert(offsetof(ComponentDescription, componentSubType) == 4);
static_assert(offsetof(ComponentDescription, componentManufacturer) == 8);
static_assert(offsetof(ComponentDescription, componentFlags) == 12);
static_assert(offsetof(ComponentDescription, componentFlagsMask) == 16);

// The test component. Its refcon chooses how Open behaves; its instance storage counts calls.
enum OpenMode : SInt32 { kOpenNormally = 0, kOpenFails = 1, kOpenThrows = 2, kCloseThrows = 3 };
// TestEntry reports the selectors 1 to 4 through can-do but not kThrowSelect, although it answers
// a call to it.
enum : SInt16 {
    kSubtractSelect = 1,   // (a, b): a - b, so the argument order shows
    kCountSelect = 2,      // (): how many times this instance has been asked
    kBlockSelect = 3,      // (): waits until the gate opens
    kForwardSelect = 4,    // (other, a, b): asks another instance for Subtract(a, b) from inside a call
    kThrowSelect = 5,      // (code): throws a CodedError of the code, or for 0 a runtime_error
};

// Not derived from std::exception, so its code can be read only by something that knows the type,
// here CodedStatus.
struct CodedError {
    OSStatus code;
};

// The status hook of a program whose exceptions carry codes.
OSStatus CodedStatus()
{
    // Throws the current exception again to find out its type, so this may run only while an
    // exception is being handled. One of another type, such as a runtime_error, leaves the
    // function uncaught, and the test expects the call to give -1 then.
    try {
        throw;
    } catch (const CodedError& e) {
        return e.code;
    }
}

// Made by a successful Open and deleted by Close. The instance storage is this pointer cast to a
// Handle, not a real memory handle, so handle functions must not be used on it.
struct Storage {
    ComponentInstance self;
    int count;
    UInt32 value;   // the one property, class 'test' id 'valu'
};
constexpr OSType kPropClass = FourCC("test"), kPropID = FourCC("valu");

// Atomic because ThreadsShareTheRegistry opens and closes instances from several threads at once.
std::atomic<int> sOpens{0};
std::atomic<int> sCloses{0};
std::atomic<bool> sCloseSawOwnInfo{false};

// Lets a test hold a call inside the entry point: the call sets entered and waits, the test sets
// open to let it go. Both flags are guarded by lock, and one condition variable serves both
// directions.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
} sGate;

// A raw entry point: it takes its arguments from the block by index and casts them itself, and its
// exceptions leave it unhandled, so turning them into a status is up to the caller of the entry.
ComponentResult TestEntry(ComponentParameters* cp, Handle storageHandle)
{
    Storage* storage = reinterpret_cast<Storage*>(storageHandle);
    switch (cp->what) {
    case kComponentOpenSelect: {
        ++sOpens;
        // The only argument of Open and Close is the instance itself.
        auto self = reinterpret_cast<ComponentInstance>(ComponentParameter(cp, 0));
        EXPECT_EQ(storageHandle, nullptr);
        // An instance can stand in for its component, so this reads the component's refcon. A test
        // has to set the mode before it opens.
        const SInt32 mode = GetComponentRefcon(reinterpret_cast<Component>(self));
        // Both failing modes leave before the Storage is allocated, so the Close that follows a
        // failed Open arrives with null storage.
        if (mode == kOpenFails)
            return paramErr;
        if (mode == kOpenThrows)
            throw std::runtime_error("open");
        // From here on the instance owns the Storage, and Close must delete it.
        SetComponentInstanceStorage(self, reinterpret_cast<Handle>(new Storage{self, 0, 0}));
        return noErr;
    }
    case kComponentCloseSelect: {
        ++sCloses;
        auto self = reinterpret_cast<ComponentInstance>(ComponentParameter(cp, 0));
        ComponentDescription own{};
        if (GetComponentInfo(reinterpret_cast<Component>(self), &own, nullptr, nullptr, nullptr) == noErr)
            sCloseSawOwnInfo = true;
        // Null after a failed Open, where delete does nothing. It comes before the throw below, so
        // a Close that throws does not leak the Storage.
        delete storage;
        if (GetComponentRefcon(reinterpret_cast<Component>(self)) == kCloseThrows)
            throw std::runtime_error("close");
        return noErr;
    }
    case kComponentCanDoSelect: {
        // Narrowed to the signed 16-bit type of a selector, because the standard selectors are
        // negative.
        const auto selector = SInt16(ComponentParameter(cp, 0));
        // Accepts the run from the version selector up to 4, leaving out 0. The register selector
        // lies just below the run, so it is refused.
        return selector >= kComponentVersionSelect && selector <= kForwardSelect && selector != 0;
    }
    case kComponentVersionSelect:
        return 0x00020001;
    case kThrowSelect:
        if (ComponentParameter(cp, 0) == 0)
            throw std::runtime_error("call");
        throw CodedError{OSStatus(ComponentParameter(cp, 0))};
    case kSubtractSelect:
        // The arguments arrive sign-extended, so (3, -10) gives 13.
        return ComponentResult(ComponentParameter(cp, 0) - ComponentParameter(cp, 1));
    case kCountSelect:
        // The count lives in the Storage, so the first call to each new instance gives 1. It is a
        // plain int: calls of this selector on one instance must not overlap.
        return ++storage->count;
    case kBlockSelect: {
        // entered is set under the lock, so the test cannot miss it, and the wait gives the lock
        // up so that the test can open the gate. After 20 seconds the call returns -1, which makes
        // a gate left shut a failed test and not a hang.
        std::unique_lock<std::mutex> hold(sGate.lock);
        sGate.entered = true;
        sGate.changed.notify_all();
        return sGate.changed.wait_for(hold, std::chrono::seconds(20), [] { return sGate.open; }) ? noErr : -1;
    }
    case kForwardSelect: {
        // Makes a second call while the first is still in progress: (other, 20, 5) asks other for
        // 20 - 5 and returns 15.
        auto target = reinterpret_cast<ComponentInstance>(ComponentParameter(cp, 0));
        return CallComponent(target, kSubtractSelect, ComponentParameter(cp, 1), ComponentParameter(cp, 2));
    }
    case kComponentTargetSelect:
        // Returns the address it was given as a 32-bit word, which lets the test see that the
        // right instance arrived.
        return ComponentResult(LowAddressWord(reinterpret_cast<void*>(ComponentParameter(cp, 0))));
    case kQTGetComponentPropertyInfoSelect:
    case kQTGetComponentPropertySelect:
    case kQTSetComponentPropertySelect: {
        // The block keeps the 32-bit sizes: four bytes per argument.
        if (cp->paramSize != (cp->what == kQTSetComponentPropertySelect ? 16 : 20))
            return -1;
        // Class and ID are checked before the block is split by selector, so an unknown property
        // gives the same error for info, get and set.
        if (OSType(ComponentParameter(cp, 0)) != kPropClass || OSType(ComponentParameter(cp, 1)) != kPropID)
            return paramErr;
        // Info writes through all three of its pointers, so here a caller has to supply each of
        // them.
        if (cp->what == kQTGetComponentPropertyInfoSelect) {
            *reinterpret_cast<ComponentValueType*>(ComponentParameter(cp, 2)) = FourCC("UI32");
            *reinterpret_cast<ByteCount*>(ComponentParameter(cp, 3)) = sizeof storage->value;
            *reinterpret_cast<UInt32*>(ComponentParameter(cp, 4)) = 3;
            return noErr;
        }
        // A size of 2 is refused for get and set alike. A larger size is accepted, but only the
        // four bytes of the value are copied.
        if (ByteCount(ComponentParameter(cp, 2)) < sizeof storage->value)
            return paramErr;
        if (cp->what == kQTSetComponentPropertySelect) {
            const auto value = reinterpret_cast<const void*>(ComponentParameter(cp, 3));
            // Copied bytewise, so the caller's buffer need not be aligned for a UInt32.
            std::memcpy(&storage->value, value, sizeof storage->value);
            return noErr;
        }
        std::memcpy(reinterpret_cast<void*>(ComponentParameter(cp, 3)), &storage->value, sizeof storage->value);
        // The used size is optional: a caller that passes null still gets the value.
        if (auto used = reinterpret_cast<ByteCount*>(ComponentParameter(cp, 4)))
            *used = sizeof storage->value;
        return noErr;
    }
    default:
        return badComponentSelector;
    }
}

// A component whose every call goes on, unchanged, to the instance named by its refcon.
ComponentResult ForwardingEntry(ComponentParameters* cp, Handle)
{
    // Open and Close are answered here and not passed on, since they belong to the forwarder's own
    // instance; forwarding Close would hand the target the end of an instance that is not its own.
    switch (cp->what) {
    case kComponentOpenSelect:
    case kComponentCloseSelect:
        return noErr;
    default: {
        auto self = reinterpret_cast<Component>(ComponentParametersInstance(cp));
        // The refcon is a signed 32-bit value holding an address. Going through uint32_t keeps a
        // set top bit from being extended: 0x80001000 stays 0x80001000 and does not become
        // 0xFFFFFFFF80001000.
        auto target = reinterpret_cast<ComponentInstance>(uintptr_t(uint32_t(GetComponentRefcon(self))));
        return DelegateComponentCall(cp, target);
    }
    }
}

// Does at run time what FourCC does for a literal, with the first character in the top byte:
// "tst1" gives 0x74737431. The string must have at least four characters.
OSType Code(const char* s)
{
    return OSType(UInt8(s[0])) << 24 | OSType(UInt8(s[1])) << 16 | OSType(UInt8(s[2])) << 8 | UInt8(s[3]);
}

// The caller owns the handle and must dispose of it. A failed allocation is reported but does not
// stop the test.
Handle HandleOf(const void* bytes, size_t size)
{
    Handle h = nullptr;
    EXPECT_EQ(PtrToHand(bytes, &h, Size(size)), noErr);
    return h;
}

// Takes the length from the handle, so zero bytes are kept and no terminator is needed.
std::string Contents(Handle h)
{
    return std::string(*h, size_t(GetHandleSize(h)));
}

// Registered before main, as components of other libraries are.
const ComponentDescription kStaticDescription{FourCC("tsta"), FourCC("stat"), FourCC("test"), 0, 0};
// The registry has to work during static initialisation for this to succeed. The component is not
// unregistered by any test, so every search without a description also finds it.
const Component kStaticComponent = RegisterComponent(&kStaticDescription, &TestEntry, 0, nullptr, nullptr, nullptr);

// Registers components and unregisters whatever is left at the end of the test.
class ComponentsTest : public testing::Test {
protected:
    // A refused registration returns null and is not remembered, so a test can use this helper to
    // check refusals too.
    Component Register(const char* type, const char* subType, const char* manufacturer, UInt32 flags,
                       SInt16 global = 0, ComponentRoutineUPP entry = &TestEntry)
    {
        const ComponentDescription cd{Code(type), Code(subType), Code(manufacturer), flags, 0};
        Component c = RegisterComponent(&cd, entry, global, nullptr, nullptr, nullptr);
        if (c)
            mRegistered.push_back(c);
        return c;
    }
    void TearDown() override
    {
        // A component that still has an open instance refuses to go and would turn up in the
        // searches of later tests, so each test closes what it opened.
        for (Component c : mRegistered)
            (void)UnregisterComponent(c);   // some were unregistered by the test itself
    }
    std::vector<Component> mRegistered;
};

std::vector<Component> AllMatching(ComponentDescription* looking)
{
    std::vector<Component> found;
    // Each match becomes the start of the next search, and null ends the walk.
    for (Component c = FindNextComponent(nullptr, looking); c; c = FindNextComponent(c, looking))
        found.push_back(c);
    return found;
}

TEST_F(ComponentsTest, SearchMatchesWildcardsAndFlagsInRegistrationOrder)
{
    // The four differ in type, subtype, manufacturer and flags, so each case below can pick out
    // its own subset.
    const Component a = Register("tst1", "aaaa", "mfr1", 0x0);
    const Component b = Register("tst1", "bbbb", "mfr2", 0x80000);
    const Component c = Register("tst1", "aaaa", "mfr2", 0x80001);
    const Component d = Register("tst2", "aaaa", "mfr1", 0x00001);
    ASSERT_TRUE(a && b && c && d);

    struct Case {
        const char* name;
        ComponentDescription looking;
        std::vector<Component> expected;
    };
    const OSType tst1 = FourCC("tst1"), tst2 = FourCC("tst2"), aaaa = FourCC("aaaa"), mfr1 = FourCC("mfr1");
    // A zero type, subtype or manufacturer matches anything, and flags are compared only in the
    // bits of the mask. With flags and mask both 0x80000, b (0x80000) and c (0x80001) match and a
    // (0) does not; with flags 0 under the same mask only a does.
    const Case cases[] = {
        {"type only", {tst1, 0, 0, 0, 0}, {a, b, c}},
        {"type and subtype", {tst1, aaaa, 0, 0, 0}, {a, c}},
        {"any type", {0, aaaa, mfr1, 0, 0}, {a, d}},
        {"all three", {tst2, aaaa, mfr1, 0, 0}, {d}},
        {"flag set under mask", {tst1, 0, 0, 0x80000, 0x80000}, {b, c}},
        {"flag clear under mask", {tst1, 0, 0, 0, 0x80000}, {a}},
        {"two flags under mask", {tst1, 0, 0, 0x80001, 0x80001}, {c}},
        {"flags outside the mask ignored", {tst1, 0, 0, 0xFFFFFFFF, 0}, {a, b, c}},
        {"no such type", {FourCC("tst3"), 0, 0, 0, 0}, {}},
        {"no such manufacturer", {tst1, aaaa, FourCC("none"), 0, 0}, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The search takes a pointer it could write through, so it works on a copy that is
        // compared with the original afterwards.
        ComponentDescription looking = k.looking;
        EXPECT_EQ(AllMatching(&looking), k.expected);
        EXPECT_EQ(CountComponents(&looking), SInt32(k.expected.size()));
        EXPECT_EQ(std::memcmp(&looking, &k.looking, sizeof looking), 0) << "the search changed its description";
    }

    // No description matches everything, the static registration first.
    const std::vector<Component> all = AllMatching(nullptr);
    // The static component and the four of this test make five. Other components may be registered
    // in between, so only the first entry and the last four are checked.
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all[0], kStaticComponent);
    EXPECT_EQ(std::vector<Component>(all.end() - 4, all.end()), (std::vector<Component>{a, b, c, d}));
    EXPECT_EQ(CountComponents(nullptr), SInt32(all.size()));
}

TEST_F(ComponentsTest, SearchStartsAfterTheGivenComponent)
{
    const Component a = Register("tst1", "aaaa", "mfr1", 0);
    const Component b = Register("tst1", "bbbb", "mfr1", 0);
    const Component c = Register("tst1", "aaaa", "mfr1", 0);
    ComponentDescription aaaa{FourCC("tst1"), FourCC("aaaa"), 0, 0, 0};
    EXPECT_EQ(FindNextComponent(nullptr, &aaaa), a);
    EXPECT_EQ(FindNextComponent(a, &aaaa), c);
    // b has the subtype bbbb and does not match, yet it still marks a place in the order, and c is
    // the next match after it.
    EXPECT_EQ(FindNextComponent(b, &aaaa), c) << "the start need not match";
    EXPECT_EQ(FindNextComponent(c, &aaaa), nullptr);

    // A start that is not registered ends the search instead of being followed.
    ASSERT_EQ(UnregisterComponent(b), noErr);
    EXPECT_EQ(FindNextComponent(b, &aaaa), nullptr);
    EXPECT_EQ(FindNextComponent(reinterpret_cast<Component>(uintptr_t(0x1234)), &aaaa), nullptr);

    // A new registration goes after the existing ones.
    const Component e = Register("tst1", "aaaa", "mfr1", 0);
    // The new component stands last, and the removal of b has not disturbed the order of a and c.
    EXPECT_EQ(AllMatching(&aaaa), (std::vector<Component>{a, c, e}));
}

TEST_F(ComponentsTest, RegistrationRefusesWhatItCannotUse)
{
    const ComponentDescription cd{FourCC("tst1"), FourCC("dupl"), FourCC("mfr1"), 0, 0};
    EXPECT_EQ(RegisterComponent(nullptr, &TestEntry, 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(RegisterComponent(&cd, nullptr, 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(RegisterComponent(&cd, &TestEntry, 0, reinterpret_cast<Handle>(uintptr_t(0x1230)), nullptr, nullptr),
              nullptr)
        << "a name that is not a live handle";

    const Component first = Register("tst1", "dupl", "mfr1", 0);
    ASSERT_NE(first, nullptr);
    // Refused although its flags differ (0x10 against 0): type, subtype and manufacturer decide
    // what counts as a duplicate. The next line changes only the manufacturer and is accepted.
    EXPECT_EQ(Register("tst1", "dupl", "mfr1", 0x10, registerComponentNoDuplicates), nullptr);
    EXPECT_NE(Register("tst1", "dupl", "mfr2", 0, registerComponentNoDuplicates), nullptr);
    EXPECT_NE(Register("tst1", "dupl", "mfr1", 0), nullptr) << "duplicates are allowed unless refused";

    // Records live below 4 GiB: the values travel in 32-bit fields.
    EXPECT_TRUE(IsLowAddress(first));
    // Instances have to lie below 4 GiB as well as components; ForwardingEntry relies on it when
    // it keeps one in a refcon.
    ComponentInstance ci = OpenComponent(first);
    ASSERT_NE(ci, nullptr);
    EXPECT_TRUE(IsLowAddress(ci));
    EXPECT_EQ(CloseComponent(ci), noErr);

    EXPECT_EQ(UnregisterComponent(nullptr), invalidComponentID);
    EXPECT_EQ(UnregisterComponent(reinterpret_cast<Component>(uintptr_t(0x1234))), invalidComponentID);
}

TEST_F(ComponentsTest, InstancesAnswerThroughTheEntryPoint)
{
    const Component c = Register("tst1", "call", "mfr1", 0);
    // Earlier tests have already moved these counters, so only the difference from here on means
    // anything.
    const int opens = sOpens, closes = sCloses;
    ComponentInstance ci = OpenComponent(c);
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(sOpens, opens + 1);
    EXPECT_EQ(CountComponentInstances(c), 1);
    EXPECT_NE(GetComponentInstanceStorage(ci), nullptr);

    struct CanDo {
        SInt16 selector;
        ComponentResult expected;
    };
    // Besides the selectors that TestEntry reports, the table holds the neighbours just outside
    // its range, the 0 inside it and the lowest 16-bit value.
    const CanDo canDo[] = {{kComponentOpenSelect, 1}, {kComponentCloseSelect, 1},  {kComponentCanDoSelect, 1},
                           {kComponentVersionSelect, 1}, {kSubtractSelect, 1}, {kForwardSelect, 1},
                           {kComponentRegisterSelect, 0}, {0, 0}, {5, 0}, {SInt16(-32768), 0}};
    for (const CanDo& k : canDo) {
        SCOPED_TRACE(k.selector);
        EXPECT_EQ(CallComponentCanDo(ci, k.selector), k.expected);
    }
    EXPECT_EQ(GetComponentVersion(ci), 0x00020001);
    EXPECT_EQ(CallComponent(ci, kSubtractSelect, 10, 3), 7) << "arguments reach the entry in call order";
    EXPECT_EQ(CallComponent(ci, kSubtractSelect, 3, -10), 13);
    // The count rises from 1 to 2 over two calls, which works only if both receive the same
    // storage.
    EXPECT_EQ(CallComponent(ci, kCountSelect), 1);
    EXPECT_EQ(CallComponent(ci, kCountSelect), 2) << "the instance storage reaches the entry";
    EXPECT_EQ(CallComponent(ci, 99), badComponentSelector);

    // Two instances have their own storage.
    ComponentInstance other = OpenDefaultComponent(FourCC("tst1"), FourCC("call"));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, ci);
    EXPECT_EQ(CallComponent(other, kCountSelect), 1);
    EXPECT_EQ(CountComponentInstances(reinterpret_cast<Component>(other)), 2) << "an instance names its component";
    // ci is asked, but other does the subtraction from inside that call.
    EXPECT_EQ(CallComponent(ci, kForwardSelect, other, 20, 5), 15);

    EXPECT_EQ(CloseComponent(other), noErr);
    EXPECT_EQ(CloseComponent(ci), noErr);
    EXPECT_EQ(sCloses, closes + 2);
    EXPECT_TRUE(sCloseSawOwnInfo) << "Close may still ask about its own instance";
    EXPECT_EQ(CountComponentInstances(c), 0);

    // An ended instance is refused, not followed.
    EXPECT_EQ(CloseComponent(ci), OSErr(badComponentInstance));
    EXPECT_EQ(CallComponentCanDo(ci, kSubtractSelect), badComponentInstance);
    EXPECT_EQ(GetComponentVersion(nullptr), badComponentInstance);
    EXPECT_EQ(GetComponentInstanceStorage(ci), nullptr);
    // Still two: the second CloseComponent was refused before it reached the entry point, which
    // would otherwise have deleted the Storage twice.
    EXPECT_EQ(sCloses, closes + 2);
}

TEST_F(ComponentsTest, PropertiesTargetAndResources)
{
    const Component c = Register("tst1", "prop", "mfr1", 0);
    ComponentInstance ci = OpenComponent(c);
    ASSERT_NE(ci, nullptr);

    ComponentValueType type = 0;
    ByteCount size = 0;
    UInt32 flags = 0;
    EXPECT_EQ(QTGetComponentPropertyInfo(ci, kPropClass, kPropID, &type, &size, &flags), noErr);
    EXPECT_EQ(type, FourCC("UI32"));
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(flags, 3u);

    const UInt32 in = 0xA1B2C3D4;
    // Set and get go through separate blocks, so the value can come back only by way of the
    // instance's Storage.
    EXPECT_EQ(QTSetComponentProperty(ci, kPropClass, kPropID, sizeof in, &in), noErr);
    UInt32 out = 0;
    ByteCount used = 0;
    EXPECT_EQ(QTGetComponentProperty(ci, kPropClass, kPropID, sizeof out, &out, &used), noErr);
    EXPECT_EQ(out, in);
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(QTGetComponentProperty(ci, kPropClass, kPropID, 2, &out, &used), paramErr) << "short buffer";
    EXPECT_EQ(QTSetComponentProperty(ci, kPropClass, FourCC("none"), sizeof in, &in), paramErr);

    ComponentInstance other = OpenComponent(c);
    ASSERT_NE(other, nullptr);
    // The entry point answers with the low word of its argument, so equality shows that other was
    // the target passed.
    EXPECT_EQ(ComponentSetTarget(ci, other), ComponentResult(LowAddressWord(other)));
    EXPECT_EQ(CloseComponent(other), noErr);

    // Starts as a non-null value, so the null check below shows that the failed lookup cleared it.
    Handle resource = reinterpret_cast<Handle>(uintptr_t(1));
    EXPECT_EQ(GetComponentResource(c, FourCC("thng"), 256, &resource), resFNotFound);
    EXPECT_EQ(resource, nullptr);
    EXPECT_EQ(GetComponentResource(nullptr, FourCC("thng"), 256, &resource), invalidComponentID);
    EXPECT_EQ(CloseComponent(ci), noErr);
    EXPECT_EQ(QTSetComponentProperty(ci, kPropClass, kPropID, sizeof in, &in), badComponentInstance);
}

TEST_F(ComponentsTest, DelegatedCallsReachTheOtherInstanceUnchanged)
{
    const Component target = Register("tst1", "targ", "mfr1", 0);
    const Component forwarder = Register("tst1", "forw", "mfr1", 0, 0, &ForwardingEntry);
    ComponentInstance t = OpenComponent(target);
    ASSERT_NE(t, nullptr);
    // The target has to be open before this, because its address goes into the forwarder's refcon,
    // where ForwardingEntry looks it up again for each call.
    SetComponentRefcon(forwarder, SInt32(LowAddressWord(t)));
    ComponentInstance f = OpenComponent(forwarder);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(CallComponent(f, kSubtractSelect, 30, 8), 22);
    EXPECT_EQ(GetComponentVersion(f), 0x00020001);
    EXPECT_EQ(CallComponent(f, kCountSelect), 1) << "the target's storage, not the forwarder's";
    EXPECT_EQ(CloseComponent(t), noErr);
    // The forwarder is still open, but it delegates to an instance that has ended, and the error
    // of that call comes back as its own. Its Close still succeeds, because Close is not
    // forwarded.
    EXPECT_EQ(CallComponent(f, kSubtractSelect, 30, 8), badComponentInstance);
    EXPECT_EQ(CloseComponent(f), noErr);
}

TEST_F(ComponentsTest, ExceptionsOfARawEntryBecomeTheStatusOfTheCall)
{
    // The hook applies to the whole program, so the previous one is kept and put back at the end
    // for the tests that follow.
    const ExceptionStatusHook saved = SetExceptionStatusHook(CodedStatus);
    const Component c = Register("tst1", "thro", "mfr1", 0);
    ComponentInstance ci = OpenComponent(c);
    ASSERT_NE(ci, nullptr);
    struct Case {
        const char* name;
        SInt32 code;
        ComponentResult result;
    };
    // A code passes through unchanged even when it is positive, as the 7 shows. Code 0 makes the
    // entry throw a runtime_error, which CodedStatus does not recognise, and the result is -1.
    for (const Case& k : {Case{"coded", -43, -43}, Case{"coded, positive", 7, 7}, Case{"without a code", 0, -1}}) {
        SCOPED_TRACE(k.name);
        // Equal to none of the expected results, so a call that never assigned its result would
        // show.
        ComponentResult result = 12345;
        EXPECT_NO_THROW(result = CallComponent(ci, kThrowSelect, k.code));
        EXPECT_EQ(result, k.result);
        EXPECT_EQ(CallComponent(ci, kSubtractSelect, 5, 3), 2) << "the instance still answers";
    }
    // Through a delegating component as well.
    const Component forwarder = Register("tst1", "forw", "mfr1", 0, 0, &ForwardingEntry);
    // The exception now has to cross two entry points, the target's and the forwarder's, and still
    // arrive as its code, -50.
    SetComponentRefcon(forwarder, SInt32(LowAddressWord(ci)));
    ComponentInstance f = OpenComponent(forwarder);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(CallComponent(f, kThrowSelect, -50), -50);
    EXPECT_EQ(CloseComponent(f), noErr);

    // A Close that throws still ends the instance.
    SetComponentRefcon(c, kCloseThrows);
    const int closes = sCloses;
    ComponentResult closed = 12345;
    EXPECT_NO_THROW(closed = CloseComponent(ci));
    EXPECT_EQ(closed, -1);
    EXPECT_EQ(sCloses, closes + 1);
    EXPECT_EQ(CountComponentInstances(c), 0);
    // The instance counts as closed in spite of the -1, so a caller must not try again or go on
    // using it.
    EXPECT_EQ(CallComponent(ci, kSubtractSelect, 5, 3), badComponentInstance);
    EXPECT_EQ(UnregisterComponent(c), noErr);
    SetExceptionStatusHook(saved);
}

TEST_F(ComponentsTest, FailedOpenSendsCloseAndLeavesNoInstance)
{
    const Component c = Register("tst1", "fail", "mfr1", 0);
    struct Case {
        const char* name;
        OpenMode mode;
        OSErr result;   // an exception's status: -1 for one without a code
    };
    for (const Case& k : {Case{"fails", kOpenFails, paramErr}, Case{"throws", kOpenThrows, -1}}) {
        SCOPED_TRACE(k.name);
        // The mode belongs to the component and is read at each Open, so one registration serves
        // both cases.
        SetComponentRefcon(c, k.mode);
        const int closes = sCloses;
        // Starts as a non-null value, so the check after the attempts shows that a failed open
        // clears the caller's variable.
        ComponentInstance ci = reinterpret_cast<ComponentInstance>(uintptr_t(1));
        EXPECT_EQ(OpenAComponent(c, &ci), k.result);
        EXPECT_EQ(OpenComponent(c), nullptr);
        EXPECT_EQ(OpenADefaultComponent(FourCC("tst1"), FourCC("fail"), &ci), k.result);
        EXPECT_EQ(ci, nullptr);
        // Each of the three opening functions sends Close after the failed Open. It arrives with
        // null storage, so an entry point must cope with a Close for something it never set up.
        EXPECT_EQ(sCloses, closes + 3);   // one per attempt
        EXPECT_EQ(CountComponentInstances(c), 0);
    }
    // Takes away the only component of this type and subtype. The calls below then fail because
    // nothing is registered, where before they failed with the status of Open.
    EXPECT_EQ(UnregisterComponent(c), noErr);

    ComponentInstance ci = nullptr;
    EXPECT_EQ(OpenAComponent(c, &ci), invalidComponentID);
    EXPECT_EQ(OpenADefaultComponent(FourCC("tst1"), FourCC("fail"), &ci), invalidComponentID);
    EXPECT_EQ(OpenDefaultComponent(FourCC("tst1"), FourCC("fail")), nullptr);
}

TEST_F(ComponentsTest, UnregisteringWaitsForOpenInstances)
{
    const Component c = Register("tst1", "busy", "mfr1", 0);
    ComponentInstance ci = OpenComponent(c);
    ASSERT_NE(ci, nullptr);
    // The refusal must have no side effects: the checks that follow find the component by search
    // and call its instance as before.
    EXPECT_EQ(UnregisterComponent(c), validInstancesExist);
    ComponentDescription busy{FourCC("tst1"), FourCC("busy"), 0, 0, 0};
    EXPECT_EQ(FindNextComponent(nullptr, &busy), c) << "a refused unregistration leaves it registered";
    EXPECT_EQ(CallComponent(ci, kSubtractSelect, 2, 1), 1);

    EXPECT_EQ(CloseComponent(ci), noErr);
    EXPECT_EQ(UnregisterComponent(c), noErr);
    EXPECT_EQ(FindNextComponent(nullptr, &busy), nullptr);
    ComponentDescription cd{};
    EXPECT_EQ(GetComponentInfo(c, &cd, nullptr, nullptr, nullptr), invalidComponentID);
    EXPECT_EQ(OpenComponent(c), nullptr);
    // A second unregistration is reported as an unknown component, which is why TearDown can try
    // again on everything it recorded.
    EXPECT_EQ(UnregisterComponent(c), invalidComponentID);
}

TEST_F(ComponentsTest, AnInstanceClosedDuringACallLivesUntilTheCallReturns)
{
    const Component c = Register("tst1", "slow", "mfr1", 0);
    ComponentInstance ci = OpenComponent(c);
    ASSERT_NE(ci, nullptr);
    {
        std::lock_guard<std::mutex> hold(sGate.lock);
        // Reset before the thread starts, since flags left from an earlier run would let both
        // waits pass at once.
        sGate.entered = sGate.open = false;
    }
    // Neither noErr nor the -1 of a timed-out wait, so the final check also shows that the thread
    // stored its result.
    std::atomic<ComponentResult> blocked{-99};
    std::thread caller([&] { blocked = CallComponent(ci, kBlockSelect); });
    {
        std::unique_lock<std::mutex> hold(sGate.lock);
        // Waits until the call is inside the entry point. Without this the instance could be
        // closed before the call began, and the call would merely be refused.
        ASSERT_TRUE(sGate.changed.wait_for(hold, std::chrono::seconds(20), [] { return sGate.entered; }));
    }
    // Returns while the other thread is still held in its call, so closing does not wait for calls
    // in progress.
    EXPECT_EQ(CloseComponent(ci), noErr);
    EXPECT_EQ(CallComponent(ci, kSubtractSelect, 2, 1), badComponentInstance) << "no new call once closed";
    EXPECT_EQ(CountComponentInstances(c), 1) << "the record outlives the call in progress";
    EXPECT_EQ(UnregisterComponent(c), validInstancesExist);
    {
        std::lock_guard<std::mutex> hold(sGate.lock);
        sGate.open = true;
    }
    sGate.changed.notify_all();
    // The count may be read only after the join: until the blocked call has returned, the instance
    // is still there and the component cannot be unregistered.
    caller.join();
    EXPECT_EQ(blocked, noErr);
    EXPECT_EQ(CountComponentInstances(c), 0);
    EXPECT_EQ(UnregisterComponent(c), noErr);
}

TEST_F(ComponentsTest, InfoCopiesTheRegisteredHandles)
{
    // A Pascal string: the length byte 0x0C, then the 12 characters. The array also has a
    // terminating zero, so sizeof name - 1 gives the 13 bytes that belong in the handle.
    const unsigned char name[] = "\x0C" "Test Handler";
    const char info[] = "reads test streams";
    Handle nameHandle = HandleOf(name, sizeof name - 1);
    Handle infoHandle = HandleOf(info, sizeof info - 1);
    // The mask means nothing for a registered component's own flags, but 0x12 must come back as it
    // was given.
    const ComponentDescription registered{FourCC("tst1"), FourCC("info"), FourCC("mfr1"), 0x80000, 0x12};
    const Component c = RegisterComponent(&registered, &TestEntry, 0, nameHandle, infoHandle, nullptr);
    ASSERT_NE(c, nullptr);
    // Registered without the Register helper, so it has to be recorded by hand for TearDown.
    mRegistered.push_back(c);
    DisposeHandle(nameHandle);   // the registry keeps its own copy
    DisposeHandle(infoHandle);

    // Larger than needed on purpose: GetComponentInfo must set each handle to the size of its
    // contents, 13 bytes for the name, 18 for the information and 0 for the missing icon.
    Handle outName = NewHandleClear(256);
    Handle outInfo = NewHandleClear(256);
    Handle outIcon = NewHandleClear(32);
    // Every field starts with a value different from the registered one, so a field that was not
    // filled in would fail the comparison.
    ComponentDescription cd{1, 2, 3, 4, 5};
    ASSERT_EQ(GetComponentInfo(c, &cd, outName, outInfo, outIcon), noErr);
    EXPECT_EQ(std::memcmp(&cd, &registered, sizeof cd), 0);
    EXPECT_EQ(Contents(outName), std::string(reinterpret_cast<const char*>(name), sizeof name - 1));
    EXPECT_EQ(Contents(outInfo), std::string(info));
    EXPECT_EQ(GetHandleSize(outIcon), 0) << "no icon was registered";

    // Through an instance, and with handles left out.
    ComponentInstance ci = OpenComponent(c);
    ASSERT_NE(ci, nullptr);
    ComponentDescription viaInstance{};
    EXPECT_EQ(GetComponentInfo(reinterpret_cast<Component>(ci), &viaInstance, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(std::memcmp(&viaInstance, &registered, sizeof cd), 0);
    EXPECT_EQ(CloseComponent(ci), noErr);

    // The description may be left out, but a handle that is given must be a live one.
    EXPECT_EQ(GetComponentInfo(c, nullptr, reinterpret_cast<Handle>(uintptr_t(0x1230)), nullptr, nullptr),
              nilHandleErr);
    EXPECT_EQ(GetComponentInfo(nullptr, &cd, nullptr, nullptr, nullptr), invalidComponentID);
    DisposeHandle(outName);
    DisposeHandle(outInfo);
    DisposeHandle(outIcon);
}

TEST_F(ComponentsTest, CapturedComponentsAreHiddenButStillOpen)
{
    const Component original = Register("tst1", "capt", "mfr1", 0);
    const Component over = Register("tst1", "capt", "mfr1", 0);
    ComponentDescription capt{FourCC("tst1"), FourCC("capt"), 0, 0, 0};
    // The capturing component has the same description as the original, as an override does. The
    // value returned is what the override opens to reach the component it has hidden from
    // searches.
    const Component captured = CaptureComponent(original, over);
    ASSERT_NE(captured, nullptr);
    EXPECT_EQ(AllMatching(&capt), std::vector<Component>{over});
    EXPECT_EQ(CaptureComponent(original, over), nullptr) << "already captured";
    // A component cannot capture itself.
    EXPECT_EQ(CaptureComponent(over, over), nullptr);

    ComponentInstance ci = OpenComponent(captured);
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(CallComponent(ci, kSubtractSelect, 5, 2), 3);
    EXPECT_EQ(CloseComponent(ci), noErr);

    EXPECT_EQ(UncaptureComponent(original), noErr);
    EXPECT_EQ(UncaptureComponent(original), componentNotCaptured);
    // The original returns to its old place ahead of the capturer, not to the end of the list.
    EXPECT_EQ(AllMatching(&capt), (std::vector<Component>{original, over}));

    // Unregistering the capturer gives the captured component back.
    ASSERT_NE(CaptureComponent(original, over), nullptr);
    EXPECT_EQ(UnregisterComponent(over), noErr);
    // No UncaptureComponent came before this, so the override going away was enough to bring the
    // original back into the search.
    EXPECT_EQ(AllMatching(&capt), std::vector<Component>{original});
}

TEST_F(ComponentsTest, StaticRegistrationIsFound)
{
    ComponentDescription looking{FourCC("tsta"), FourCC("stat"), 0, 0, 0};
    ASSERT_NE(kStaticComponent, nullptr);
    EXPECT_EQ(FindNextComponent(nullptr, &looking), kStaticComponent);
    ComponentInstance ci = OpenDefaultComponent(FourCC("tsta"), FourCC("stat"));
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(CloseComponent(ci), noErr);
}

TEST_F(ComponentsTest, ThreadsShareTheRegistry)
{
    const Component shared = Register("tst1", "shar", "mfr1", 0);
    ASSERT_NE(shared, nullptr);
    constexpr int kThreads = 8, kRounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread has a subtype of its own, so its search can find only its own component.
            // It is t + 1 because a subtype of 0 would match the components of all the threads.
            const ComponentDescription own{FourCC("tstt"), OSType(t + 1), 0, 0, 0};
            for (int round = 0; round < kRounds; ++round) {
                Component mine = RegisterComponent(&own, &TestEntry, 0, nullptr, nullptr, nullptr);
                ComponentInstance a = OpenComponent(shared);
                ComponentInstance b = OpenComponent(mine);
                // For round 3 in thread 5 the subtraction must give -2. The count must be 1,
                // because b is new in each round and its storage is shared with no other thread.
                if (!mine || !a || !b || CallComponent(a, kSubtractSelect, round, t) != round - t ||
                    CallComponent(b, kCountSelect) != 1)
                    ++failures;
                ComponentDescription looking = own;
                if (FindNextComponent(nullptr, &looking) != mine)
                    ++failures;
                // This thread's own instance a is still open here, so the refusal is certain
                // whatever the other threads do. After the close below it would not be.
                if (UnregisterComponent(shared) != validInstancesExist)
                    ++failures;
                // Evaluated from left to right: b has to be closed before its component can be
                // unregistered.
                if (CloseComponent(a) != noErr || CloseComponent(b) != noErr || UnregisterComponent(mine) != noErr)
                    ++failures;
            }
        });
    for (std::thread& t : threads)
        t.join();
    // The threads only count their failures; the check is made here, once all of them have been
    // joined.
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(CountComponentInstances(shared), 0);
    // The zero subtype matches the components of every thread, so a count of 0 shows that none was
    // left behind.
    ComponentDescription any{FourCC("tstt"), 0, 0, 0, 0};
    EXPECT_EQ(CountComponents(&any), 0);
    EXPECT_EQ(UnregisterComponent(shared), noErr);
}

}   // namespace
