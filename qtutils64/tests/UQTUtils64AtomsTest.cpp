// The atom and property adapters in this process: the request's bytes are never converted in place, the
// atoms follow the capacity and size-used rules, and the raw forms pass the library's own arguments on.

#include "qtutils64/UQTUtils64Atoms.h"
#include "qtutils64/UQTUtils64VideoFormats.h"

#include "rpc/MxErrors.h"

#include "foundation/LException.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTimeTesting/TFakeComponent.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the payload into a vector, so the expectations compare length and bytes in one step and
// print both on a mismatch.
Bytes PayloadOf(const MxElement& e) { return Bytes(e.Payload(), e.Payload() + e.Length()); }

// Owns one atom container for the length of a test. Copying is deleted because two holders of the
// same handle would dispose of it twice.
struct Container {
    Container() { EXPECT_EQ(QTNewAtomContainer(&handle), noErr); }
    ~Container() { QTDisposeAtomContainer(handle); }
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
    QTAtomContainer handle = nullptr;
};

// Stores a rate through the adapter and through the raw form, then reads it back into atoms of
// different starting sizes. The later reads depend on the 'rate' atom written here.
TEST(UQTUtils64AtomsTest, AtomDataConvertsACopyAndKeepsTheCapacity)
{
    Container c;
    // 44100 is 0xAC44, so these are its four bytes in little-endian order, least significant
    // first.
    const uint8_t host[4] = {0x44, 0xAC, 0, 0};
    const MxElement request(FourCC("zDat"), 4, host);
    const MxAtomRef data{request.Bytes()};
    // The wrapped container type selects the adapter overload. The check after it proves that the
    // conversion worked on a copy, since the request still holds 44 AC 00 00.
    EXPECT_EQ(UQTUtils64::FindAndSetAtomData(QT64AtomContainer(c.handle), FourCC("soun"), FourCC("rate"), data, 2), 0);
    EXPECT_EQ(PayloadOf(request), Bytes(host, host + 4)) << "the request is not converted";

    // Raw form: the library's own call, converting the caller's buffer and back.
    uint8_t raw[4] = {0x44, 0xAC, 0, 0};
    EXPECT_EQ(UQTUtils64::FindAndSetAtomData(c.handle, FourCC("soun"), FourCC("rat2"), 4, raw, 2), 0);
    uint8_t stored[4] = {};
    // The last argument is 0 here, not 2 as in the write, so the bytes come back as they were
    // stored: 00 00 AC 44, the same 44100 with the most significant byte first.
    EXPECT_EQ(UQTUtils64::GetAtomData(c.handle, FourCC("soun"), FourCC("rat2"), 4, stored, 0), 0);
    EXPECT_EQ(Bytes(stored, stored + 4), (Bytes{0, 0, 0xAC, 0x44}));

    // Each row gives the atom passed in, the capacity, and the status, tag and payload expected
    // back. A tag of 0 means that the tag is not checked. In the 10-byte row the four bytes read
    // replace the front and the six 0x11 bytes behind them stay. In the 2-byte row the status is
    // -50, yet the atom has still grown to 8.
    const struct {
        const char* name;
        MxAtom atom;
        int capacity;
        int32_t status;
        uint32_t tag;
        Bytes after;
    } kCases[] = {
        {"absent, capacity 4", MxAtom(), 4, 0, kQT64RawDataTag, {0x44, 0xAC, 0, 0}},
        {"10 bytes, capacity 4",
         MxAtom(MxElement(FourCC("zDat"), 10, Bytes(10, 0x11).data())),
         4,
         0,
         FourCC("zDat"),
         {0x44, 0xAC, 0, 0, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}},
        {"2 bytes, capacity 8: the copy fails, zeros added",
         MxAtom(MxElement(FourCC("zDat"), 2, Bytes(2, 0x22).data())),
         8,
         -50,
         FourCC("zDat"),
         {0x22, 0x22, 0, 0, 0, 0, 0, 0}},
        {"absent, capacity 0", MxAtom(), 0, -50, 0, {}},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        // The call changes the atom in place, so each row works on its own copy.
        MxAtom atom = k.atom;
        EXPECT_EQ(
            UQTUtils64::GetAtomData(QT64AtomContainer(c.handle), FourCC("soun"), FourCC("rate"), k.capacity, atom, 2),
            k.status);
        if (k.tag) {
            EXPECT_EQ(atom.Tag(), k.tag);
        }
        EXPECT_EQ(PayloadOf(atom), k.after);
    }
    // A negative capacity must end in an exception and not in a status. The failure line is
    // reached only if the call returns.
    MxAtom any;
    try {
        (void)UQTUtils64::GetAtomData(QT64AtomContainer(c.handle), FourCC("soun"), FourCC("rate"), -1, any, 2);
        ADD_FAILURE() << "a negative capacity was accepted";
    } catch (const LException& e) {
        EXPECT_EQ(e.GetCode(), -10101002);
    }
}

// A fake component stands in for the library's property calls, so the test decides which size is
// reported and can see which arguments arrive.
TEST(UQTUtils64AtomsTest, PropertyAtomsTakeTheSizeUsed)
{
    // Reports a size of its own choosing and writes one byte less than the capacity.
    ByteCount report = 0;
    FakeComponentTable table{{FourCC("kUtl"), FourCC("prop"), FourCC("kino"), 0, 0},
                             "property sizes",
                             {{kQTGetComponentPropertySelect, 0,
                               [&report](ComponentParameters* cp, Handle) -> ComponentResult {
                                   const auto capacity = ByteCount(ComponentParameter(cp, 2));
                                   auto* to = reinterpret_cast<uint8_t*>(ComponentParameter(cp, 3));
                                   auto* used = reinterpret_cast<ByteCount*>(ComponentParameter(cp, 4));
                                   // Zero must be excluded here, because the capacity is unsigned
                                   // and 0 - 1 would wrap to a huge length for memset.
                                   if (to && capacity > 0)
                                       std::memset(to, 0x5A, capacity - 1);
                                   *used = report;
                                   // An arbitrary non-zero result, which shows that the
                                   // component's own status comes back unchanged.
                                   return 77;
                               }},
                              {kQTSetComponentPropertySelect, 0,
                               [](ComponentParameters* cp, Handle) -> ComponentResult {
                                   // Encodes both arguments in the result: the size, plus 1000 if
                                   // an address was passed. Five bytes give 1005, the raw call
                                   // with three gives 1003, and an absent atom gives 0, meaning
                                   // size 0 and a null address.
                                   return ComponentResult(ComponentParameter(cp, 2)) +
                                          (ComponentParameter(cp, 3) ? 1000 : 0);
                               }}},
                             badComponentSelector,
                             {}};
    TFakeComponent fake(table);
    ComponentInstance ci = OpenComponent(fake.Component());
    ASSERT_NE(ci, nullptr);
    // The handler fills capacity - 1 bytes. With capacity 4 and a reported 12, three bytes of 0x5A
    // are followed by nine zeros. With 3 of 8, the seven written bytes are cut to three.
    const struct {
        const char* name;
        int capacity;
        ByteCount report;
        Bytes after;
    } kCases[] = {
        {"used 3 of 8", 8, 3, {0x5A, 0x5A, 0x5A}},
        {"used 0", 8, 0, {}},
        {"used 12 of 4: grown with zeros", 4, 12, {0x5A, 0x5A, 0x5A, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a size beyond int counts as none", 4, 0xFFFFFFFF, {}},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        report = k.report;
        MxAtom value;
        EXPECT_EQ(UQTUtils64::GetComponentProperty(QT64ComponentInstance(ci), FourCC("clss"), FourCC("prid"),
                                                   k.capacity, value),
                  77);
        EXPECT_EQ(PayloadOf(value), k.after);
    }
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    const MxElement sent(FourCC("zVal"), 5, bytes);
    EXPECT_EQ(UQTUtils64::SetComponentProperty(QT64ComponentInstance(ci), FourCC("clss"), FourCC("prid"),
                                               MxAtomRef{sent.Bytes()}),
              1005);
    EXPECT_EQ(UQTUtils64::SetComponentProperty(QT64ComponentInstance(ci), FourCC("clss"), FourCC("prid"), MxAtomRef{}),
              0);
    EXPECT_EQ(UQTUtils64::SetComponentProperty(ci, FourCC("clss"), FourCC("prid"), 3, bytes), 1003);
    EXPECT_EQ(CloseComponent(ci), noErr);
}

TEST(UQTUtils64AtomsTest, TimeRecordsAndCookiesAreWrittenWhole)
{
    QT64TimeRecord record;
    // The record starts with a non-zero fill, so a byte that the reset skipped would show up in
    // the comparison with 16 zeros.
    std::memset(static_cast<void*>(&record), 0x3C, sizeof record);
    UQTUtils64::ResetTimeRecord(record);
    const Bytes zero(16, 0);
    EXPECT_EQ(std::memcmp(&record, zero.data(), 16), 0);

    QT64LosslessCookie cookie;
    // The same method as above: 0xEE appears in neither expected range, so a field left unwritten
    // cannot pass for a zero.
    std::memset(&cookie, 0xEE, sizeof cookie);
    UQTUtils64::GetLosslessCookie(cookie, 16, 2, 44100);
    const auto* p = reinterpret_cast<const uint8_t*>(&cookie);
    // Bytes 48 to 51 hold the value 8 with the most significant byte first, which also pins the
    // byte order of the cookie.
    EXPECT_EQ(Bytes(p + 48, p + 56), (Bytes{0, 0, 0, 8, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(p + 20, p + 24), (Bytes{0, 0, 0, 0}));
}

}   // namespace
