/*
 * Pins down how a 16-byte identifier becomes a shared-memory object name, and how mappings of such
 * objects start, share bytes and end. The name tests compare exact text, because an attacher finds
 * the creator's object by the name derived from the same identifier. The mapping tests create real
 * POSIX objects and probe their names separately with shm_open, so removal is checked
 * independently of the record under test. The last test covers the list of attachments that is
 * searched by address.
 */
#include "sharedpool/SharedChunkMapping.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

MxUID UIDFromBytes(const uint8_t (&bytes)[16])
{
    MxUID uid;
    std::memcpy(uid.words, bytes, 16);
    return uid;
}

// A fresh identifier per test run, so that names never collide with a leftover object.
MxUID TestUID(uint32_t salt)
{
    // The clock is part of the value, so a test that needs one object twice must keep the
    // identifier: a second call with the same salt may fall in a later second.
    MxUID uid{};
    uid.words[0] = uint32_t(getpid());
    uid.words[1] = salt;
    uid.words[2] = 0x5EED0000u | salt;
    uid.words[3] = uint32_t(time(nullptr));
    return uid;
}

std::string NameOf(const MxUID& uid)
{
    char name[kSharedChunkNameBufferSize];
    EXPECT_TRUE(MakeSharedChunkName(name, sizeof name, uid));
    return name;
}

bool ObjectExists(const MxUID& uid)
{
    // Without O_CREAT the probe cannot create what it looks for; any open failure counts as
    // absent.
    const int fd = shm_open(NameOf(uid).c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

TEST(SharedChunkName, Encodings)
{
    struct Case {
        const char* name;
        uint64_t value;
        const char* text;
    };
    // Six bits per character, lowest first, with the digits 0-9, a-z, A-Z, _ and -: 64 is 0 + 1 *
    // 64, hence "01". Eleven characters hold 66 bits, so the last carries just the top four: 15
    // gives 'f', and bit 63 alone gives 8.
    const Case kCases[] = {
        {"zero", 0, "00000000000"},
        {"63", 63, "-0000000000"},
        {"64", 64, "01000000000"},
        {"ten, 36, 62", 10 | (36u << 6) | (62u << 12), "aA_00000000"},
        {"all bits", ~uint64_t(0), "----------f"},
        {"top bit", uint64_t(1) << 63, "00000000008"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        char out[16];
        // The filler gives the terminator check its meaning: out[11] is zero only if the encoder
        // wrote it.
        std::memset(out, 'x', sizeof out);
        char* end = EncodeUID64(out, c.value);
        EXPECT_EQ(end, out + 11);
        EXPECT_EQ(*end, '\0');
        EXPECT_STREQ(out, c.text);
    }
}

TEST(SharedChunkName, NamesFromIdentifiers)
{
    struct Case {
        const char* name;
        uint8_t bytes[16];
        const char* text;
    };
    const Case kCases[] = {
        {"zero", {}, "/cshc.0000000000000000000000"},
        {"all ones",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "/cshc.----------f----------f"},
        {"1 and 2^63", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, "/cshc.1000000000000000000008"},
        // bytes 0-7 little-endian: 0x0807060504030201; bytes 8-15: 0x100F0E0D0C0B0A09
        {"counting", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, "/cshc.18M04kw17w0" "9EM2cQw3f01"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        char buffer[kSharedChunkNameBufferSize];
        ASSERT_TRUE(MakeSharedChunkName(buffer, sizeof buffer, UIDFromBytes(c.bytes)));
        EXPECT_STREQ(buffer, c.text);
        // 6 characters of prefix and two encoded halves of 11.
        EXPECT_EQ(std::strlen(buffer), 28u);
    }
}

TEST(SharedChunkName, BufferLimits)
{
    // The text takes 29 bytes with its terminator, yet 31 are refused and 32 accepted: the limit
    // is a fixed size, not the length of the name.
    const MxUID uid = UIDFromBytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80});
    char small[31];
    std::memset(small, 'x', sizeof small);
    EXPECT_FALSE(MakeSharedChunkName(small, sizeof small, uid));
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[1], 'x'); // nothing beyond the empty text is written

    char exact[33];
    exact[32] = 'x';
    EXPECT_TRUE(MakeSharedChunkName(exact, 32, uid));
    EXPECT_STREQ(exact, "/cshc.1000000000000000000008");
    EXPECT_EQ(exact[32], 'x');
}

TEST(SharedChunkMappingTest, FreshRecordAndFailedOpen)
{
    SharedChunkMapping m;
    EXPECT_EQ(m.fd, -1);
    EXPECT_EQ(m.address, nullptr);
    EXPECT_EQ(m.length, ~uint64_t(0));
    m.Unmap(); // never mapped: nothing happens
    // All ones marks a record that was never mapped; Unmap after a successful Map leaves 0
    // instead.
    EXPECT_EQ(m.length, ~uint64_t(0));

    EXPECT_FALSE(m.Map(TestUID(1), 4096, false)); // no such object
    EXPECT_EQ(m.fd, -1);
    EXPECT_EQ(m.address, nullptr);
    EXPECT_EQ(m.length, ~uint64_t(0));
    EXPECT_FALSE(m.created);
}

TEST(SharedChunkMappingTest, CreatorAndAttacherShareBytesAndOnlyCreatorUnlinks)
{
    const MxUID uid = TestUID(2);
    SharedChunkMapping owner;
    ASSERT_TRUE(owner.Map(uid, 1 << 20, true));
    EXPECT_TRUE(owner.created);
    EXPECT_GE(owner.fd, 0);
    EXPECT_EQ(owner.length, 1u << 20);

    struct stat st{};
    ASSERT_EQ(fstat(owner.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 1 << 20);

    // The attach below also shows that this failed creation left the existing name in place.
    SharedChunkMapping again;
    EXPECT_FALSE(again.Map(uid, 4096, true)); // exclusive creation

    SharedChunkMapping peer;
    ASSERT_TRUE(peer.Map(uid, 1 << 20, false));
    EXPECT_FALSE(peer.created);
    // Two separate mappings in one process, so the byte checks below prove shared pages rather
    // than one pointer seen twice.
    EXPECT_NE(peer.address, owner.address);
    static_cast<uint8_t*>(owner.address)[12345] = 0xA5;
    EXPECT_EQ(static_cast<uint8_t*>(peer.address)[12345], 0xA5);
    static_cast<uint8_t*>(peer.address)[(1 << 20) - 1] = 0x5A;
    EXPECT_EQ(static_cast<uint8_t*>(owner.address)[(1 << 20) - 1], 0x5A);

    peer.Unmap();
    EXPECT_EQ(peer.address, nullptr);
    EXPECT_EQ(peer.length, 0u);
    EXPECT_EQ(peer.fd, -1);
    EXPECT_EQ(peer.uid, uid);
    EXPECT_TRUE(ObjectExists(uid)); // the attacher leaves the name alone

    owner.Unmap();
    EXPECT_TRUE(owner.created);
    EXPECT_FALSE(ObjectExists(uid));
    SharedChunkMapping late;
    EXPECT_FALSE(late.Map(uid, 4096, false));
}

TEST(SharedChunkMappingTest, RefusesLengthsItCannotMap)
{
    const MxUID uid = TestUID(3);
    SharedChunkMapping m;
    EXPECT_FALSE(m.Map(uid, 0, true));
    EXPECT_FALSE(m.Map(uid, ~uint64_t(0) - 1, true));
    EXPECT_FALSE(ObjectExists(uid)); // a failed creation leaves no object behind
}

TEST(SharedChunkList, FindByAddressBoundsAndUnmappedChunks)
{
    // Other attachments may already be listed, so counts are compared with this start value.
    const size_t before = SharedChunkAttachment::CountAttached();
    EXPECT_EQ(SharedChunkAttachment::FindByAddress(&before), nullptr);

    const MxUID uid = TestUID(4);
    {
        SharedChunkAttachment a(11), b(12), missing(13);
        ASSERT_TRUE(a.Attach(uid, 8192, true));
        ASSERT_TRUE(b.Attach(uid, 8192, false));
        // A failed attach stays listed until its object is destroyed, with length 0 so that no
        // address falls inside it.
        EXPECT_FALSE(missing.Attach(TestUID(5), 8192, false));
        EXPECT_EQ(SharedChunkAttachment::CountAttached(), before + 3);

        const uint8_t* base = a.GetAddress();
        EXPECT_EQ(SharedChunkAttachment::FindByAddress(base), &a);
        EXPECT_EQ(SharedChunkAttachment::FindByAddress(base + 8191), &a);
        // Not compared with null, because b's mapping may happen to start right where a's ends.
        EXPECT_NE(SharedChunkAttachment::FindByAddress(base + 8192), &a);
        EXPECT_EQ(SharedChunkAttachment::FindByAddress(b.GetAddress() + 100), &b);
        EXPECT_EQ(missing.GetLength(), 0u);

        b.Detach();
        b.Detach();
        EXPECT_EQ(SharedChunkAttachment::CountAttached(), before + 2);
        EXPECT_EQ(SharedChunkAttachment::FindByAddress(base + 100), &a);
    }
    // Leaving the scope unlists a and missing, and a, as the creator, removes the object's name.
    EXPECT_EQ(SharedChunkAttachment::CountAttached(), before);
    EXPECT_FALSE(ObjectExists(uid));
}

} // namespace
