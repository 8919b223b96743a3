// Settings atoms under a two-level path with their swap kinds, time records, component versions from
// FourCC("thng") resources and the raw component-property calls, against hand-written containers, fake components
// and the standard compression component's own settings.

#include "qtutils/support/UQTUtilsAtomData.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TFakeComponent.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Gives a copy, so the bytes stay comparable after the handle is changed or disposed of. A null or
// emptied handle reads as no bytes.
Bytes HandleBytes(Handle h)
{
    if (!h || !*h)
        return {};
    const auto* p = reinterpret_cast<const uint8_t*>(*h);
    return Bytes(p, p + GetHandleSize(h));
}

// A new empty container, disposed of at the end of the test.
struct Container {
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot stand
    // in a constructor.
    Container() { EXPECT_EQ(QTNewAtomContainer(&handle), noErr); }
    ~Container() { QTDisposeAtomContainer(handle); }
    // A copy would dispose of the same container twice.
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
    QTAtomContainer handle = nullptr;
};

// Shifts from the top byte down, so the expected bytes do not depend on the host's order:
// 0x01020304 gives 01 02 03 04.
void Append32(Bytes& b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(uint8_t(v >> shift));
}
void Append16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
// An atom header: size, type, ID, 2 reserved, child count, 4 reserved.
void AppendHeader(Bytes& b, uint32_t size, uint32_t type, uint32_t id, uint16_t children)
{
    // The fields add up to 4 + 4 + 4 + 2 + 2 + 4 = 20 bytes, the 20 that the sizes in
    // VideSptlImage count for a header.
    Append32(b, size);
    Append32(b, type);
    Append32(b, id);
    Append16(b, 0);
    Append16(b, children);
    Append32(b, 0);
}

// A 14-byte spatial record in host order.
Bytes HostSpatial(uint32_t codecType, uint32_t codec, int16_t depth, uint32_t quality)
{
    // The fields are packed: the quality starts at byte 10, where a 32-bit value is not aligned,
    // so the record is filled with memcpy and not through a struct.
    Bytes b(14);
    std::memcpy(b.data(), &codecType, 4);
    std::memcpy(b.data() + 4, &codec, 4);
    std::memcpy(b.data() + 8, &depth, 2);
    std::memcpy(b.data() + 10, &quality, 4);
    return b;
}

// root › FourCC("vide") (ID 1) › FourCC("sptl") (ID 1) holding FourCC("avc1"), 0x01020304, 24, 0x00000300 big-endian.
Bytes VideSptlImage(uint32_t codecType, uint32_t codec, uint16_t depth, uint32_t quality)
{
    // A size covers its own header and all that lies below it: the leaf has 20 + 14 = 34 bytes,
    // its parent 54 and the root 74. With the 12 bytes in front the image is 86 bytes long.
    Bytes b(10, 0);                                        // reserved
    Append16(b, 0);                                        // lock count
    AppendHeader(b, 20 + 20 + 34, FourCC("sean"), 1, 1);   // root, one child
    AppendHeader(b, 20 + 34, FourCC("vide"), 1, 1);        // FourCC("vide"), one child
    AppendHeader(b, 34, FourCC("sptl"), 1, 0);             // FourCC("sptl"), a leaf of 14 bytes
    Append32(b, codecType);                                // codec type
    Append32(b, codec);                                    // codec component
    Append16(b, depth);                                    // depth
    Append32(b, quality);                                  // spatial quality
    return b;
}

TEST(UQTUtilsAtomDataTest, FindAndSetWritesTheTwoLevelPathBigEndian)
{
    Container c;
    Bytes record = HostSpatial(FourCC("avc1"), 0x01020304, 24, 0x300);
    // Kept because the call converts the record in place to big-endian before storing it; the
    // comparison below shows that it is turned back.
    const Bytes before = record;
    ASSERT_EQ(UQTUtils::FindAndSetAtomData(c.handle, FourCC("vide"), FourCC("sptl"), 14, record.data(),
                                           UQTUtils::kSwapSpatialSettings),
              noErr);
    // Comparing the whole container checks sizes, IDs and child counts along with the data.
    EXPECT_EQ(HandleBytes(c.handle), VideSptlImage(FourCC("avc1"), 0x01020304, 24, 0x300));
    EXPECT_EQ(record, before) << "the caller's record is converted back";

    // Again: the data of the same atom are replaced, no second one appears.
    Bytes other = HostSpatial(FourCC("mp4v"), 7, -1, 0x1FF);
    ASSERT_EQ(UQTUtils::FindAndSetAtomData(c.handle, FourCC("vide"), FourCC("sptl"), 14, other.data(),
                                           UQTUtils::kSwapSpatialSettings),
              noErr);
    // A second atom would change the root's or the parent's size and child count, so equality with
    // a one-leaf image proves the replacement.
    EXPECT_EQ(HandleBytes(c.handle), VideSptlImage(FourCC("mp4v"), 7, 0xFFFF, 0x1FF));

    // Parent type 0: the child sits under the root, after FourCC("vide").
    uint8_t rate[4] = {0x44, 0xAC, 0, 0};   // 44100 in host order
    ASSERT_EQ(UQTUtils::FindAndSetAtomData(c.handle, 0, FourCC("rate"), 4, rate, UQTUtils::kSwap32), noErr);
    // Looked up by ID 1, the ID a newly made child is expected to get.
    const QTAtom atom = QTFindChildByID(c.handle, kParentAtomIsContainer, FourCC("rate"), 1, nullptr);
    ASSERT_NE(atom, 0);
    SInt32 size = 0;
    Ptr data = nullptr;
    // The pointer leads into the container itself, so the bytes are compared before anything else
    // can change it.
    ASSERT_EQ(QTGetAtomDataPtr(c.handle, atom, &size, &data), noErr);
    ASSERT_EQ(size, 4);
    EXPECT_EQ(Bytes(data, data + 4), (Bytes{0, 0, 0xAC, 0x44}));
    EXPECT_EQ(Bytes(rate, rate + 4), (Bytes{0x44, 0xAC, 0, 0}));
}

TEST(UQTUtilsAtomDataTest, RefusedKindLeavesTheDataAndMayLeaveTheParent)
{
    Container c;
    uint8_t data[4] = {1, 2, 3, 4};
    // Kind 9 lies just past the last known kind. The parent is made before the kind is looked at,
    // so the refusal leaves an empty parent behind but no child.
    EXPECT_EQ(UQTUtils::FindAndSetAtomData(c.handle, FourCC("vide"), FourCC("sptl"), 4, data, 9), paramErr);
    EXPECT_EQ(Bytes(data, data + 4), (Bytes{1, 2, 3, 4}));
    const QTAtom parent = QTFindChildByIndex(c.handle, kParentAtomIsContainer, FourCC("vide"), 1, nullptr);
    EXPECT_NE(parent, 0);
    EXPECT_EQ(QTFindChildByID(c.handle, parent, FourCC("sptl"), 1, nullptr), 0);
    // Without data any kind is accepted: an empty child is made.
    EXPECT_EQ(UQTUtils::FindAndSetAtomData(c.handle, FourCC("vide"), FourCC("sptl"), 0, nullptr, 9), noErr);
    EXPECT_NE(QTFindChildByID(c.handle, parent, FourCC("sptl"), 1, nullptr), 0);

    // A malformed container: the layer's answer is passed on.
    Handle junk = NewHandleClear(40);
    // Forty zero bytes form a valid handle but not a valid container.
    ASSERT_NE(junk, nullptr);
    EXPECT_EQ(UQTUtils::FindAndSetAtomData(junk, FourCC("vide"), FourCC("sptl"), 4, data, 2), invalidAtomContainerErr);
    EXPECT_EQ(UQTUtils::FindAndSetAtomData(junk, 0, FourCC("sptl"), 4, data, 2), invalidAtomContainerErr);
    // Reading reports the same damage as paramErr, the answer it also gives for an atom that is
    // not there.
    EXPECT_EQ(UQTUtils::GetAtomData(junk, 0, FourCC("sptl"), 4, data, 2), paramErr);
    // The bytes still stand in the caller's order after the failed writes and the failed read.
    EXPECT_EQ(Bytes(data, data + 4), (Bytes{1, 2, 3, 4}));
    DisposeHandle(junk);
}

// Each kind over the same 40-byte pattern; the reversed spans are listed by hand.
TEST(UQTUtilsAtomDataTest, SwapKindsReverseTheirFields)
{
    using Spans = std::vector<std::pair<int, int>>;   // offset, width
    // The four fields of HostSpatial, 14 bytes in all, however large the size passed in.
    const Spans kSpatial = {{0, 4}, {4, 4}, {8, 2}, {10, 4}};
    // One field of eight bytes and eight of four fill the 40-byte pattern exactly.
    const Spans kDescription = {{0, 8}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4}, {32, 4}, {36, 4}};
    // The cases fall into three groups. Kinds 1 to 3 convert one value and 7 and 8 one record, all
    // without regard to the size; kinds 4 to 6 convert as many whole elements as the size holds.
    // So 7 bytes make three 16-bit elements, one 32-bit element and no 64-bit one, and a negative
    // size makes none.
    const struct {
        const char* name;
        int kind, size;
        int status;
        Spans reversed;
    } kCases[] = {
        {"none", 0, 7, 0, {}},
        {"16-bit, size ignored", 1, 0, 0, {{0, 2}}},
        {"16-bit, size 7", 1, 7, 0, {{0, 2}}},
        {"32-bit, size -2", 2, -2, 0, {{0, 4}}},
        {"32-bit, size 7", 2, 7, 0, {{0, 4}}},
        {"64-bit, size 0", 3, 0, 0, {{0, 8}}},
        {"64-bit, size 7", 3, 7, 0, {{0, 8}}},
        {"16-bit array of 7: odd byte alone", 4, 7, 0, {{0, 2}, {2, 2}, {4, 2}}},
        {"16-bit array of -2", 4, -2, 0, {}},
        {"16-bit array of 0", 4, 0, 0, {}},
        {"32-bit array of 7: three bytes alone", 5, 7, 0, {{0, 4}}},
        {"32-bit array of -2", 5, -2, 0, {}},
        {"32-bit array of 40",
         5,
         40,
         0,
         {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4}, {32, 4}, {36, 4}}},
        {"64-bit array of 7", 6, 7, 0, {}},
        {"64-bit array of 0", 6, 0, 0, {}},
        {"64-bit array of 17", 6, 17, 0, {{0, 8}, {8, 8}}},
        {"spatial settings, size 7", 7, 7, 0, kSpatial},
        {"spatial settings, size -2", 7, -2, 0, kSpatial},
        {"stream description, size 0", 8, 0, 0, kDescription},
        {"stream description, size 7", 8, 7, 0, kDescription},
        {"kind 9", 9, 7, paramErr, {}},
        {"kind -1", -1, 40, paramErr, {}},
    };
    // The bytes run from 0x10 to 0x37 without a repeat, so any reversal or misplaced byte is
    // visible.
    Bytes pattern(40);
    for (int i = 0; i < 40; ++i)
        pattern[size_t(i)] = uint8_t(0x10 + i);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes expected = pattern;
        for (const auto& [offset, width] : c.reversed)
            std::reverse(expected.begin() + offset, expected.begin() + offset + width);
        Bytes data = pattern;
        EXPECT_EQ(UQTUtils::SwapAtomData(data.data(), c.size, c.kind), c.status);
        // All 40 bytes are compared, which also catches a write outside the listed fields.
        EXPECT_EQ(data, expected);
        // Every kind is its own inverse.
        (void)UQTUtils::SwapAtomData(data.data(), c.size, c.kind);
        // This holds for the refused kinds too, since they change nothing either time.
        EXPECT_EQ(data, pattern);
    }
    // Missing data is accepted before the kind is examined: even 9 and -7 give 0, and a size of 40
    // leads to no access.
    for (int kind : {0, 5, 8, 9, -7})
        EXPECT_EQ(UQTUtils::SwapAtomData(nullptr, 40, kind), 0) << kind;
}

TEST(UQTUtilsAtomDataTest, GetAtomDataCopiesExactlyAndConverts)
{
    Container c;
    // 44100 is 0xAC44, stored here with its high byte first.
    const uint8_t stored[4] = {0x00, 0x00, 0xAC, 0x44};
    QTAtom soun = 0;
    // The atoms are inserted directly through the QuickTime calls, so reading is tested without
    // relying on the writing function.
    ASSERT_EQ(QTInsertChild(c.handle, kParentAtomIsContainer, FourCC("soun"), 1, 0, 0, nullptr, &soun), noErr);
    ASSERT_EQ(QTInsertChild(c.handle, soun, FourCC("rate"), 1, 0, 4, stored, nullptr), noErr);

    // Starts at a value the atom does not hold, so a read that reports success without writing
    // would show.
    int32_t rate = -1;
    EXPECT_EQ(UQTUtils::GetAtomData(c.handle, FourCC("soun"), FourCC("rate"), 4, &rate, UQTUtils::kSwap32), noErr);
    EXPECT_EQ(rate, 44100);

    // The capacity must equal the atom's size: 3, 8 and -4 are all refused for a 4-byte atom, with
    // the buffer untouched. The refused kind differs, because the data are copied before the
    // conversion is tried.
    const struct {
        const char* name;
        QTAtomType parent, child;
        int capacity, kind;
        OSStatus status;
        Bytes buffer;   // the 8-byte buffer afterwards, which starts as 0xEE
    } kCases[] = {
        {"as stored with kind 0", FourCC("soun"), FourCC("rate"), 4, 0, 0, {0, 0, 0xAC, 0x44, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"missing parent", FourCC("vide"), FourCC("rate"), 4, 2, paramErr, Bytes(8, 0xEE)},
        {"missing child", FourCC("soun"), FourCC("chan"), 4, 2, paramErr, Bytes(8, 0xEE)},
        {"child under the root", 0, FourCC("rate"), 4, 2, paramErr, Bytes(8, 0xEE)},
        {"shorter capacity", FourCC("soun"), FourCC("rate"), 3, 2, paramErr, Bytes(8, 0xEE)},
        {"longer capacity", FourCC("soun"), FourCC("rate"), 8, 2, paramErr, Bytes(8, 0xEE)},
        {"negative capacity", FourCC("soun"), FourCC("rate"), -4, 2, paramErr, Bytes(8, 0xEE)},
        {"refused kind: data as stored",
         FourCC("soun"),
         FourCC("rate"),
         4,
         9,
         paramErr,
         {0, 0, 0xAC, 0x44, 0xEE, 0xEE, 0xEE, 0xEE}},
        // A record kind converts only the fields within what was copied.
        {"spatial kind over 4 bytes",
         FourCC("soun"),
         FourCC("rate"),
         4,
         7,
         0,
         {0x44, 0xAC, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"64-bit kind over 4 bytes",
         FourCC("soun"),
         FourCC("rate"),
         4,
         3,
         0,
         {0, 0, 0xAC, 0x44, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        // Eight bytes for a 4-byte atom: the upper half must stay 0xEE, which shows that nothing
        // is written past the data.
        Bytes buffer(8, 0xEE);
        EXPECT_EQ(UQTUtils::GetAtomData(c.handle, k.parent, k.child, k.capacity, buffer.data(), k.kind), k.status);
        EXPECT_EQ(buffer, k.buffer);
    }
}

TEST(UQTUtilsAtomDataTest, HandlesGoInAndOutUnconverted)
{
    Container c;
    // Six bytes with distinct values, so a swap of 16-bit, 32-bit or 64-bit fields could not pass
    // unnoticed.
    Handle data = NewHandle(6);
    ASSERT_NE(data, nullptr);
    std::memcpy(*data, "\x01\x02\x03\x04\x05\x06", 6);
    // The second round runs with the handle locked. Both rounds check that the call leaves the
    // lock state as it found it.
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked);
        if (locked)
            HLock(data);
        // Taken after the optional lock, so the comparison covers the state the call actually
        // meets.
        const SInt8 state = HGetState(data);
        ASSERT_EQ(UQTUtils::FindAndSetAtomDataFromHandle(c.handle, FourCC("vide"), FourCC("cdec"), data), noErr);
        EXPECT_EQ(HGetState(data), state);
        // The result is a new handle that the caller owns, which is why it is disposed of in each
        // round.
        Handle copy = UQTUtils::GetAtomDataAsHandle(c.handle, FourCC("vide"), FourCC("cdec"));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(HandleBytes(copy), HandleBytes(data));
        EXPECT_NE(copy, data);
        DisposeHandle(copy);
    }
    // One FourCC("cdec") only: the second write replaced the first.
    const QTAtom vide = QTFindChildByIndex(c.handle, kParentAtomIsContainer, FourCC("vide"), 1, nullptr);
    // Asking for the second child of that type finds duplicates whatever ID they carry.
    EXPECT_EQ(QTFindChildByIndex(c.handle, vide, FourCC("cdec"), 2, nullptr), 0);
    DisposeHandle(data);

    // The parent is created before the data handle is checked, so a refused call still adds it.
    EXPECT_EQ(UQTUtils::FindAndSetAtomDataFromHandle(c.handle, FourCC("soun"), FourCC("cdec"), nullptr), paramErr);
    EXPECT_NE(QTFindChildByIndex(c.handle, kParentAtomIsContainer, FourCC("soun"), 1, nullptr), 0)
        << "the parent stays";
    // An empty handle is not null itself, but has no block behind it; it must be refused like a
    // null one.
    Handle emptied = NewEmptyHandle();
    EXPECT_EQ(UQTUtils::FindAndSetAtomDataFromHandle(c.handle, FourCC("soun"), FourCC("cdec"), emptied), paramErr);
    DisposeHandle(emptied);

    // Three ways to have no data: the child is missing, the parent is missing, or the atom found
    // is itself a parent.
    EXPECT_EQ(UQTUtils::GetAtomDataAsHandle(c.handle, FourCC("vide"), FourCC("none")), nullptr);
    EXPECT_EQ(UQTUtils::GetAtomDataAsHandle(c.handle, FourCC("aud "), FourCC("cdec")), nullptr);
    EXPECT_EQ(UQTUtils::GetAtomDataAsHandle(c.handle, 0, FourCC("vide")), nullptr)
        << "the parent holds children, no data";
}

TEST(UQTUtilsAtomDataTest, ResetClearsTheWholeTimeRecord)
{
    TimeRecord record;
    // Fills the record with a non-zero byte first, so a field that the reset forgets would keep
    // 0xA7 and fail the comparison.
    std::memset(static_cast<void*>(&record), 0xA7, sizeof record);
    // The function returns its own argument, so a call can be used directly in an expression.
    TimeRecord& same = UQTUtils::ResetTimeRecord(record);
    EXPECT_EQ(&same, &record);
    const Bytes zero(16, 0);
    EXPECT_EQ(std::memcmp(&record, zero.data(), 16), 0);
    EXPECT_EQ(record.base.Word(), 0u);
}

// Shared by the tests that register a fake component; what the component answers comes from the
// table each test builds.
constexpr ComponentDescription kFakeDescription{FourCC("kUtl"), FourCC("test"), FourCC("kino"), 0, 0};

// FourCC("thng") of the size with 0x01020304 in native order at byte 44 when it reaches that far.
FakeResource Thing(SInt16 id, size_t size)
{
    // The filler makes a read at a wrong offset obvious: it would give some 0x5A bytes and not
    // 01020304.
    FakeResource r{FourCC("thng"), id, std::vector<UInt8>(size, 0x5A)};
    const uint32_t version = 0x01020304;
    // The version takes bytes 44 to 47, so 48 is the smallest size that holds it.
    if (size >= 48)
        std::memcpy(r.bytes.data() + 44, &version, 4);
    return r;
}

TEST(UQTUtilsAtomDataTest, ComponentVersionsComeFromTheThingResource)
{
    // One resource just long enough for the version and one a byte too short, to pin the limit
    // from both sides.
    FakeComponentTable table{kFakeDescription, "versions", {}, badComponentSelector, {Thing(128, 48), Thing(129, 47)}};
    TFakeComponent fake(table);
    ASSERT_NE(fake.Component(), nullptr);
    const struct {
        const char* name;
        SInt16 id;
        OSStatus status;
        int version;
    } kCases[] = {
        {"48 bytes", 128, 0, 0x01020304},
        {"47 bytes", 129, 0, 0},
        {"no such resource", 130, resFNotFound, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Set to -1 before the call, so the expected 0 proves that the output is written when the
        // call fails as well. A resource that is too short is no error: it gives status 0 and
        // version 0.
        int version = -1;
        EXPECT_EQ(UQTUtils::GetComponentVersionFromComponentResource(fake.Component(), c.id, version), c.status);
        EXPECT_EQ(version, c.version);
    }
    int version = -1;
    // A null component has its own status, unlike the next case, where a value that names no
    // registered component is answered with invalidComponentID.
    EXPECT_EQ(UQTUtils::GetComponentVersionFromComponentResource(nullptr, 128, version), -8961);
    EXPECT_EQ(version, 0);
    version = -1;
    EXPECT_EQ(UQTUtils::GetComponentVersionFromComponentResource(reinterpret_cast<Component>(uintptr_t(0x7F00)), 128,
                                                                 version),
              invalidComponentID);
    EXPECT_EQ(version, 0);
}

// Each property call arrives as one block: its selector, its size and the arguments in call order; the
// component's own result comes back whatever it is.
TEST(UQTUtilsAtomDataTest, PropertyCallsAreRawSelectorCalls)
{
    struct Seen {
        SInt16 selector = 0;
        int paramSize = 0;
    };
    // Declared before the table and the fake, because the handlers hold a reference to it and must
    // not outlive it.
    std::vector<Seen> seen;
    // Builds a handler that notes the call and returns a fixed result. The result is captured by
    // value, since the parameter is gone by the time the handler runs.
    auto record = [&seen](ComponentResult result) {
        return [&seen, result](ComponentParameters* cp, Handle) {
            seen.push_back({cp->what, cp->paramSize});
            return result;
        };
    };
    // The three results are a negative number, a large positive one and a named error, so a
    // wrapper that mapped or clipped results would fail at least one check.
    FakeComponentTable table{kFakeDescription,
                             "properties",
                             {{kQTGetComponentPropertyInfoSelect, 0, record(-2222)},
                              {kQTGetComponentPropertySelect, 0, record(0x12345678)},
                              {kQTSetComponentPropertySelect, 0, record(kQTPropertyNotSupportedErr)}},
                             badComponentSelector,
                             {}};
    TFakeComponent fake(table);
    ASSERT_NE(fake.Component(), nullptr);
    ComponentInstance ci = OpenComponent(fake.Component());
    ASSERT_NE(ci, nullptr);

    ComponentValueType type = 0;
    ByteCount size = 0, used = 0;
    UInt32 flags = 0;
    uint8_t buffer[8] = {};
    const uint8_t value[3] = {7, 8, 9};
    EXPECT_EQ(UQTUtils::GetComponentPropertyInfo(ci, FourCC("clss"), FourCC("prid"), &type, &size, &flags), -2222);
    EXPECT_EQ(UQTUtils::GetComponentProperty(ci, FourCC("clss"), FourCC("prid"), sizeof buffer, buffer, &used),
              0x12345678);
    EXPECT_EQ(UQTUtils::SetComponentProperty(ci, FourCC("clss"), FourCC("prid"), sizeof value, value),
              kQTPropertyNotSupportedErr);

    // Fatal, because the lines below index the first three entries.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].selector, -11);
    // The size counts four bytes per argument: five arguments make 20 here and for the read, and
    // the four of the write make 16.
    EXPECT_EQ(seen[0].paramSize, 20);
    EXPECT_EQ(seen[1].selector, -12);
    EXPECT_EQ(seen[1].paramSize, 20);
    EXPECT_EQ(seen[2].selector, -13);
    EXPECT_EQ(seen[2].paramSize, 16);

    const std::vector<FakeCall> info = fake.CallsOf(kQTGetComponentPropertyInfoSelect);
    const std::vector<FakeCall> get = fake.CallsOf(kQTGetComponentPropertySelect);
    const std::vector<FakeCall> set = fake.CallsOf(kQTSetComponentPropertySelect);
    ASSERT_EQ(info.size(), 1u);
    ASSERT_EQ(get.size(), 1u);
    ASSERT_EQ(set.size(), 1u);
    // Pointers are compared as addresses, so the component must receive the caller's own variables
    // and not temporary copies.
    EXPECT_EQ(info[0].arguments, (std::vector<intptr_t>{FourCC("clss"), FourCC("prid"), intptr_t(&type),
                                                        intptr_t(&size), intptr_t(&flags)}));
    EXPECT_EQ(get[0].arguments, (std::vector<intptr_t>{FourCC("clss"), FourCC("prid"), intptr_t(sizeof buffer),
                                                       intptr_t(buffer), intptr_t(&used)}));
    EXPECT_EQ(set[0].arguments,
              (std::vector<intptr_t>{FourCC("clss"), FourCC("prid"), intptr_t(sizeof value), intptr_t(value)}));
    // The call must also arrive at the instance that was opened, not merely at the same component.
    EXPECT_EQ(info[0].instance, ci);
    EXPECT_EQ(CloseComponent(ci), noErr);
}

// The standard compression component's settings container is a real producer of settings atoms.
TEST(UQTUtilsAtomDataTest, StandardCompressionSettingsReadAndWriteBack)
{
    // The Movie Toolbox has to be started before its components are opened.
    ASSERT_EQ(EnterMovies(), noErr);
    ComponentInstance sc = OpenDefaultComponent(StandardCompressionType, StandardCompressionSubType);
    ASSERT_NE(sc, nullptr);
    // Zeroed first, so the codec component, which is not set below, has a known value of 0.
    SCSpatialSettings spatial{};
    spatial.codecType = FourCC("avc1");
    spatial.depth = 24;
    spatial.spatialQuality = codecHighQuality;
    // The rate is 16.16 fixed point: 0x1D is 29, and 0xF853 / 65536 is about 0.97.
    SCTemporalSettings temporal{codecNormalQuality, 0x001DF853, 30};   // 29.97 frames per second
    SCDataRateSettings rate{600000, 1001, codecLowQuality, codecMinQuality};
    ASSERT_EQ(SCSetInfo(sc, scSpatialSettingsType, &spatial), noErr);
    ASSERT_EQ(SCSetInfo(sc, scTemporalSettingsType, &temporal), noErr);
    ASSERT_EQ(SCSetInfo(sc, scDataRateSettingsType, &rate), noErr);

    // Filled by the component and owned by the test from then on; it is disposed of at the end.
    QTAtomContainer settings = nullptr;
    ASSERT_EQ(SCGetSettingsAsAtomContainer(sc, &settings), noErr);
    ASSERT_NE(settings, nullptr);

    // The sizes must match the stored atoms exactly, or GetAtomData refuses: 14 for the spatial
    // record, 12 for three 32-bit fields and 16 for four.
    uint8_t gotSpatial[14], gotTemporal[12], gotRate[16];
    // Parent type 0, since these atoms lie directly under the root of the settings container.
    ASSERT_EQ(UQTUtils::GetAtomData(settings, 0, FourCC("sptl"), 14, gotSpatial, UQTUtils::kSwapSpatialSettings),
              noErr);
    ASSERT_EQ(UQTUtils::GetAtomData(settings, 0, FourCC("tprl"), 12, gotTemporal, UQTUtils::kSwap32Array), noErr);
    ASSERT_EQ(UQTUtils::GetAtomData(settings, 0, FourCC("drat"), 16, gotRate, UQTUtils::kSwap32Array), noErr);
    // The component's own answers serve as the reference, so the comparison also holds if it
    // adjusted a value it was given.
    SCSpatialSettings infoSpatial{};
    SCTemporalSettings infoTemporal{};
    SCDataRateSettings infoRate{};
    ASSERT_EQ(SCGetInfo(sc, scSpatialSettingsType, &infoSpatial), noErr);
    ASSERT_EQ(SCGetInfo(sc, scTemporalSettingsType, &infoTemporal), noErr);
    ASSERT_EQ(SCGetInfo(sc, scDataRateSettingsType, &infoRate), noErr);
    // Compared over the 14 stored bytes, which takes in no padding the struct might have at its
    // end.
    EXPECT_EQ(std::memcmp(gotSpatial, &infoSpatial, 14), 0);
    EXPECT_EQ(std::memcmp(gotTemporal, &infoTemporal, 12), 0);
    EXPECT_EQ(std::memcmp(gotRate, &infoRate, 16), 0);
    int32_t frameRate;
    // The frame rate is the second 32-bit field; memcpy avoids reading an integer through a byte
    // array that may not be aligned.
    std::memcpy(&frameRate, gotTemporal + 4, 4);
    EXPECT_EQ(frameRate, 0x001DF853);

    // Changed records written with our calls come back through the component.
    Bytes newSpatial = HostSpatial(FourCC("mp4v"), 0, 32, codecMaxQuality);
    // Unlike the first values in all four fields, so a stale setting cannot pass for a new one.
    int32_t newRate[4] = {1200000, 2002, codecNormalQuality, codecLowQuality};
    // The container already holds these atoms, so this takes the path that replaces data and
    // leaves the other settings in place.
    ASSERT_EQ(UQTUtils::FindAndSetAtomData(settings, 0, FourCC("sptl"), 14, newSpatial.data(),
                                           UQTUtils::kSwapSpatialSettings),
              noErr);
    ASSERT_EQ(UQTUtils::FindAndSetAtomData(settings, 0, FourCC("drat"), 16, newRate, UQTUtils::kSwap32Array), noErr);
    // A second instance has never seen the new values, so they can reach it through the container
    // alone.
    ComponentInstance fresh = OpenDefaultComponent(StandardCompressionType, StandardCompressionSubType);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(SCSetSettingsFromAtomContainer(fresh, settings), noErr);
    ASSERT_EQ(SCGetInfo(fresh, scSpatialSettingsType, &infoSpatial), noErr);
    ASSERT_EQ(SCGetInfo(fresh, scDataRateSettingsType, &infoRate), noErr);
    // Equality in host order shows that the component read big-endian fields, as our calls had
    // written them.
    EXPECT_EQ(std::memcmp(&infoSpatial, newSpatial.data(), 14), 0);
    EXPECT_EQ(std::memcmp(&infoRate, newRate, 16), 0);
    EXPECT_EQ(infoSpatial.codecType, OSType(FourCC("mp4v")));

    QTDisposeAtomContainer(settings);
    CloseComponent(fresh);
    CloseComponent(sc);
}

}   // namespace
