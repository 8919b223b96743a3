// The MPEG-video handler: its 12-byte host-order record, the ranges it accepts (only inside one live
// Memory Manager block, checked again at every read), its reads, sizes and answers of its own.

#include "components/datahandlers/MPVDataHandler.h"

#include "DataHandlerTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using namespace dhtest;

// The memcpy length is capped by both sizes: a size of 16 leaves four zero bytes after the three
// words, and a size of 11 cuts the last byte off the length word.
Bytes Record(UInt32 tag, UInt32 address, SInt32 length, size_t size = 12)
{
    Bytes b(size, 0);
    const UInt32 words[3] = {tag, address, UInt32(length)};
    std::memcpy(b.data(), words, std::min(size, sizeof words));
    return b;
}

// The record has only 32 bits for an address, so a block above 4 GiB could not be named by it.
// EXPECT_LE records the failure but still returns the truncated value.
UInt32 AddressOf(const void* p)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    EXPECT_LE(a, uintptr_t(UINT32_MAX)) << "Memory Manager blocks lie below 4 GiB";
    return UInt32(a);
}

// The handle is disposed before the caller goes on, so every later read or size call has to work
// from what the handler kept, not from this handle.
ComponentResult Set(ComponentInstance ci, const Bytes& record)
{
    Handle h = HandleOf(record);
    const ComponentResult r = DataHSetDataRef(ci, h);
    DisposeHandle(h);
    return r;
}

// The buffer has at least one byte even for a zero or negative count, so callers can look at
// got[0] after a refusal. The 0xEE filler shows whether anything was written; count itself is
// passed on unchanged.
ComponentResult Read(ComponentInstance ci, SInt64 offset, SInt32 count, Bytes* out = nullptr)
{
    Bytes b(size_t(count > 0 ? count : 1), 0xEE);
    const wide at = Wide(offset);
    const ComponentResult r =
        DataHScheduleData64(ci, reinterpret_cast<Ptr>(b.data()), &at, count, nullptr, nullptr, nullptr);
    if (out)
        *out = b;
    return r;
}

class MPVDataHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        block = NewPtr(kLength);
        ASSERT_NE(block, nullptr);
        // 13 is odd, so the pattern repeats only after 256 bytes, and a read displaced by less
        // than that gives different bytes.
        for (SInt32 i = 0; i < kLength; ++i)
            block[i] = char(i * 13 + 1);
        component = MPVDataHandler::Register();
        ASSERT_NE(component, nullptr);
    }
    void TearDown() override
    {
        // A test that disposes the block itself must set it to nullptr, or it would be disposed
        // twice here.
        if (block)
            DisposePtr(block);
    }
    static constexpr SInt32 kLength = 1000;
    Ptr block = nullptr;
    Component component = nullptr;
};

TEST_F(MPVDataHandlerTest, ReadsInsideTheStreamOnly)
{
    Instance ci(component);
    ASSERT_EQ(Set(ci, Record(FourCC("MPV "), AddressOf(block), kLength)), noErr);
    SInt32 size = 0;
    EXPECT_EQ(DataHGetFileSize(ci, &size), noErr);
    EXPECT_EQ(size, kLength);
    EXPECT_EQ(DataHGetAvailableFileSize(ci, &size), noErr);
    EXPECT_EQ(size, kLength);
    wide size64{};
    EXPECT_EQ(DataHGetFileSize64(ci, &size64), noErr);
    EXPECT_EQ(Value(size64), kLength);

    Bytes got;
    ASSERT_EQ(Read(ci, kLength - 100, 100, &got), noErr);
    EXPECT_EQ(got, Bytes(block + kLength - 100, block + kLength));
    // With 1000 bytes, offset 901 plus 100 ends at 1001. Cut to 32 bits, the two large offsets
    // would become 0 and 10, which both fit, so refusing them shows that the upper half of the
    // offset counts.
    struct Case {
        const char* name;
        SInt64 offset;
        SInt32 count;
    } refused[] = {
        {"one byte past the end", kLength - 99, 100},
        {"offset 2^32", SInt64(1) << 32, 10},
        {"offset 2^32 plus what fits", (SInt64(1) << 32) + 10, 10},
        {"negative offset", -1, 10},
        {"negative count", 0, -1},
        {"offset past the end", kLength + 1, 0},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(Read(ci, c.offset, c.count, &got), paramErr) << c.name;
        EXPECT_EQ(got[0], 0xEE) << c.name;
    }
    // Zero bytes exactly at the end are accepted, while the table above refuses zero bytes at
    // offset 1001.
    EXPECT_EQ(Read(ci, kLength, 0), noErr);

    // The block released, or made smaller, since the reference was set: nothing is copied from it.
    SetPtrSize(block, 500);
    ASSERT_EQ(GetPtrSize(block), 500);
    // The reference still says 1000 bytes, but the block now has 500: 400 + 100 just fits, 450 +
    // 100 does not.
    EXPECT_EQ(Read(ci, 400, 100), noErr);
    EXPECT_EQ(Read(ci, 450, 100), paramErr);
    DisposePtr(block);
    block = nullptr;
    EXPECT_EQ(Read(ci, 0, 10), paramErr);
}

TEST_F(MPVDataHandlerTest, RecordsItAcceptsAndRefuses)
{
    // The table below stores the address that *live has when it is built, so the handle's data
    // must stay there until the loop ends.
    Handle live = NewHandle(300);
    ASSERT_TRUE(live && *live);
    Ptr gone = NewPtr(64);
    // The address is taken while the block is live; after the disposal only the number is used.
    const UInt32 goneAddress = AddressOf(gone);
    DisposePtr(gone);
    struct Case {
        const char* name;
        Bytes record;
        ComponentResult result;
        SInt32 size;   // GetFileSize afterwards: what the storage kept
    } cases[] = {
        {"a pointer block", Record(FourCC("MPV "), AddressOf(block), kLength), noErr, kLength},
        {"part of a pointer block", Record(FourCC("MPV "), AddressOf(block + 10), 90), noErr, 90},
        {"the data of a handle", Record(FourCC("MPV "), AddressOf(*live), 300), noErr, 300},
        {"longer record", Record(FourCC("MPV "), AddressOf(block), 50, 16), noErr, 50},
        {"length 0 is kept and refused", Record(FourCC("MPV "), AddressOf(block), 0), paramErr, 0},
        {"nil address is kept and refused", Record(FourCC("MPV "), 0, 100), paramErr, 0},
        {"negative length", Record(FourCC("MPV "), AddressOf(block), -5), paramErr, -5},
        {"past its block", Record(FourCC("MPV "), AddressOf(block), kLength + 1), paramErr, 7},
        {"past the handle's data", Record(FourCC("MPV "), AddressOf(*live + 1), 300), paramErr, 7},
        {"made-up address", Record(FourCC("MPV "), 0x10000, 100), paramErr, 7},
        {"disposed block", Record(FourCC("MPV "), goneAddress, 64), paramErr, 7},
        {"short record", Record(FourCC("MPV "), AddressOf(block), 100, 11), paramErr, 7},
        {"other tag", Record(FourCC("PATN"), AddressOf(block), 100), paramErr, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Instance ci(component);
        // Each case starts from a good 7-byte reference in a new instance. A size of 7 after a
        // refusal therefore means the old reference stayed, while 0 or -5 means the refused record
        // replaced it. The nil-address record reports 0, not its own length of 100.
        ASSERT_EQ(Set(ci, Record(FourCC("MPV "), AddressOf(block), 7)), noErr);
        EXPECT_EQ(Set(ci, c.record), c.result);
        SInt32 size = -1;
        EXPECT_EQ(DataHGetFileSize(ci, &size), noErr);
        EXPECT_EQ(size, c.size);
        if (c.result != noErr) {   // the kept reference or the previous one
            // A refused record that left the 7-byte reference in place still allows a one-byte
            // read; a kept record of size 0 or -5 does not.
            EXPECT_EQ(Read(ci, 0, 1), c.size >= 1 ? ComponentResult(noErr) : ComponentResult(paramErr));
        }
    }
    DisposeHandle(live);

    Instance ci(component);
    EXPECT_EQ(DataHSetDataRef(ci, nullptr), paramErr);
    Handle empty = NewEmptyHandle();
    EXPECT_EQ(DataHSetDataRef(ci, empty), paramErr);
    DisposeHandle(empty);
    SInt32 size = -1;
    EXPECT_EQ(DataHGetFileSize(ci, &size), noErr);   // nothing set yet
    EXPECT_EQ(size, 0);
    EXPECT_EQ(Read(ci, 0, 1), paramErr);
}

TEST_F(MPVDataHandlerTest, ReferencesGivenBackAndCompared)
{
    Instance ci(component);
    ASSERT_EQ(Set(ci, Record(FourCC("MPV "), AddressOf(block), kLength)), noErr);
    Handle got = nullptr;
    ASSERT_EQ(DataHGetDataRef(ci, &got), noErr);
    EXPECT_EQ(BytesOf(got), Record(FourCC("MPV "), AddressOf(block), kLength));   // host order
    DisposeHandle(got);

    // Resolve and can-use look at the tag and the record size, not at the memory: block + 1 with
    // 1000 bytes ends one byte past the block, yet both answer noErr.
    struct Case {
        const char* name;
        Bytes record;
        bool equal;
        ComponentResult resolve, canUse;
        SInt32 useFlags;
    } cases[] = {
        {"the same", Record(FourCC("MPV "), AddressOf(block), kLength), true, noErr, noErr, 1},
        {"another length", Record(FourCC("MPV "), AddressOf(block), kLength - 1), false, noErr, noErr, 1},
        {"another address", Record(FourCC("MPV "), AddressOf(block) + 1, kLength), false, noErr, noErr, 1},
        {"other tag", Record(FourCC("MPVX"), AddressOf(block), kLength), false, paramErr, paramErr, 0},
        {"short", Record(FourCC("MPV "), AddressOf(block), kLength, 8), false, paramErr, paramErr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h = HandleOf(c.record);
        // Starting from the opposite of the expected answer makes the check fail if the handler
        // leaves the flag unwritten.
        Boolean equal = !c.equal;
        EXPECT_EQ(DataHCompareDataRef(ci, h, &equal), noErr);
        EXPECT_EQ(bool(equal), c.equal);
        Boolean changed = true;
        EXPECT_EQ(DataHResolveDataRef(ci, h, &changed, false), c.resolve);
        if (c.resolve == noErr) {
            EXPECT_FALSE(changed);
        }
        SInt32 useFlags = 99;
        EXPECT_EQ(DataHCanUseDataRef(ci, h, &useFlags), c.canUse);
        EXPECT_EQ(useFlags, c.useFlags);
        DisposeHandle(h);
    }
    // A null reference compares as unequal without an error, whereas resolving one is an error.
    Boolean equal = true;
    EXPECT_EQ(DataHCompareDataRef(ci, nullptr, &equal), noErr);
    EXPECT_FALSE(equal);
    EXPECT_EQ(DataHResolveDataRef(ci, nullptr, nullptr, false), paramErr);

    UInt8 str[256] = {};
    EXPECT_EQ(DataHGetFileName(ci, str), noErr);
    // A Pascal string: the first byte, 9, is the length of the name that follows.
    EXPECT_EQ(Bytes(str, str + 10), Bytes({9, 'v', 'i', 'd', 'e', 'o', '.', 'm', 'p', 'g'}));
    EXPECT_EQ(DataHGetMIMEType(ci, str), noErr);
    EXPECT_EQ(TextOf(str), "video/x-mpeg");
    OSType type = 0;
    EXPECT_EQ(DataHGetMacOSFileType(ci, &type), noErr);
    EXPECT_EQ(type, FourCC("MPEG"));
}

}   // namespace
