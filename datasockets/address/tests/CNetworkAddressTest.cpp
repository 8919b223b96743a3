/*
 * Checks the address record through its text forms, its raw bytes and its Linux socket address.
 * The Format helper runs the formatter on a buffer of a chosen size and returns both text and
 * result, while Bytes and AllZeroFrom look at the record directly. Many expectations use
 * operator==, which compares all 128 bytes, so they also catch stale data behind the used part.
 */
#include "datasockets/address/CNetworkAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

namespace {

const uint8_t* Bytes(const CNetworkAddress& a) { return reinterpret_cast<const uint8_t*>(&a); }

std::string Format(const CNetworkAddress& a, int32_t size = 256, int32_t* result = nullptr)
{
    // The non-zero fill means that the terminator ending the returned string has to come from the
    // formatter.
    std::vector<char> buffer(size_t(size) + 1, 'x');
    const int32_t r = FormatNetworkAddress(a, buffer.data(), size);
    if (result)
        *result = r;
    return buffer.data();
}

bool AllZeroFrom(const CNetworkAddress& a, size_t from)
{
    for (size_t i = from; i < sizeof a; i++)
        if (Bytes(a)[i] != 0)
            return false;
    return true;
}

}   // namespace

// Each text is checked for family, length and printed form. Where the printed form differs from
// the input, as with "[abc]tail" or port 70000, the difference shows what parsing drops.
TEST(CNetworkAddressTest, TextFormsParseAndPrintBack)
{
    const std::string name95(95, 'n');
    const std::string path103 = "/" + std::string(102, 'p');
    struct Case {
        std::string text;
        uint8_t family;
        uint8_t length;
        std::string printed;   // what printing gives; "(Error)" when the record does not print
    };
    // The UNIX lengths are the character count plus two: "/tmp/link.sock" has 14 characters and
    // gives 16. In "[fe80::1:2]" the last group lies inside the brackets, so it belongs to the
    // address and the port stays 0.
    const Case cases[] = {
        {"$Mach:[com.varnow.CSubIN.4242]", 46, 108, "$Mach:[com.varnow.CSubIN.4242]"},
        {"$Mach:[" + name95 + "]", 46, 108, "$Mach:[" + name95 + "]"},
        {"$Mach:[abc]tail", 46, 108, "$Mach:[abc]"},
        {"$Mach:517", 46, 108, "$Mach:517"},
        {"127.0.0.1:8080", 2, 16, "127.0.0.1:8080"},
        {"127.0.0.1", 2, 16, "127.0.0.1"},
        {"10.0.0.1:70000", 2, 16, "10.0.0.1:4464"},   // ports keep their low 16 bits
        {"10.0.0.1:", 2, 16, "10.0.0.1"},
        {"[::1]:631", 30, 28, "[::1]:631"},
        {"::1", 30, 28, "::1"},
        {"[fe80::1:2]", 30, 28, "fe80::1:2"},
        {"/tmp/link.sock", 1, 16, "/tmp/link.sock"},
        {path103, 1, 105, path103},
        {"host.example:80", 1, 17, "host.example:80"},   // host names are paths, never resolved
        {"fe80::1%eth0", 1, 14, "fe80::1%eth0"},         // a zone suffix is outside the IPv6 characters
        {"", 1, 2, "(Error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CNetworkAddress a(c.text.c_str());
        EXPECT_EQ(a.Family(), c.family);
        EXPECT_EQ(a.Length(), c.length);
        int32_t result = 0;
        EXPECT_EQ(Format(a, 256, &result), c.printed);
        EXPECT_EQ(result, c.printed == "(Error)" ? -1 : 0);
        if (result == 0) {   // printing and parsing again gives the same record
            // Parses the printed text, not the input, so that dropped parts such as a tail after
            // the bracket cannot make the records differ.
            CNetworkAddress again(c.printed.c_str());
            EXPECT_TRUE(again == a);
        }
    }
}

TEST(CNetworkAddressTest, UnreadableTextGivesTheEmptyRecord)
{
    // One character over each limit: names may have 95 characters and paths 103.
    const std::string name96(96, 'n');
    const std::string path104 = "/" + std::string(103, 'p');
    // Each text enters the Mach, IPv4 or IPv6 branch and fails there, and none falls back to being
    // a path, although "$Other" would be short enough for one. The prefix is case-sensitive, port
    // names take digits only and may not be 0, and 99999999999 has eleven digits where ten are
    // allowed.
    const char* texts[] = {"$Mach:[]", "$mach:[x]", "$Mach:[abc", "$Mach:", "$Mach:0", "$Mach:12a", "$Mach:-5",
                           "$Mach:99999999999", "1.2.3", "1.2.3.4.5", "[::1", "]::1[:5", "$Other"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        CNetworkAddress a(t);
        EXPECT_TRUE(a == kEmptyNetworkAddress);
        int32_t result = 0;
        EXPECT_EQ(Format(a, 64, &result), "(Error)");
        EXPECT_EQ(result, -1);
    }
    EXPECT_TRUE(CNetworkAddress(("$Mach:[" + name96 + "]").c_str()) == kEmptyNetworkAddress);
    EXPECT_TRUE(CNetworkAddress(path104.c_str()) == kEmptyNetworkAddress);
    // Exactly 200 characters between the brackets, the first count that the length check refuses.
    const std::string longBracket = "[" + std::string(200, '1') + "]:5";
    EXPECT_TRUE(CNetworkAddress(longBracket.c_str()) == kEmptyNetworkAddress);
}

TEST(CNetworkAddressTest, RecordLayoutsByteForByte)
{
    CNetworkAddress v4("192.168.1.2:8080");
    // Port 8080 is 0x1F90, high byte first, and the address follows directly at byte 4.
    const uint8_t expectedV4[16] = {16, 2, 0x1F, 0x90, 192, 168, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(Bytes(v4), expectedV4, 16), 0);
    EXPECT_TRUE(AllZeroFrom(v4, 16));

    CNetworkAddress v6("[2001:db8::7]:443");
    const uint8_t expectedV6[28] = {28, 30, 0x01, 0xBB, 0, 0, 0, 0,   // length, family, port, flow information
                                    0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07,
                                    0, 0, 0, 0};   // scope id
    EXPECT_EQ(std::memcmp(Bytes(v6), expectedV6, 28), 0);
    EXPECT_TRUE(AllZeroFrom(v6, 28));

    CNetworkAddress port("$Mach:517");
    EXPECT_EQ(Bytes(port)[0], 108);
    EXPECT_EQ(Bytes(port)[1], 46);
    EXPECT_EQ(port.MachPortName(), 517u);
    const uint32_t stored = 517;
    EXPECT_EQ(std::memcmp(Bytes(port) + 8, &stored, 4), 0);   // host byte order at byte 8
    EXPECT_STREQ(port.ServiceName(), "");

    CNetworkAddress service("$Mach:[svc]");
    EXPECT_EQ(service.MachPortName(), 0u);
    // Four bytes are compared so that the terminator after "svc" is included; the name ends at
    // byte 15 and the rest must be zero.
    EXPECT_EQ(std::memcmp(Bytes(service) + 12, "svc", 4), 0);
    EXPECT_TRUE(AllZeroFrom(service, 16));

    CNetworkAddress path("/tmp/x");
    EXPECT_EQ(Bytes(path)[0], 8);
    EXPECT_EQ(Bytes(path)[1], 1);
    EXPECT_STREQ(path.Path(), "/tmp/x");

    // Port 0 and four 255 bytes, with the same length and family as an ordinary IPv4 record.
    const uint8_t unset[16] = {16, 2, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(Bytes(kUnsetNetworkAddress), unset, 16), 0);
    EXPECT_TRUE(kUnsetNetworkAddress.IsUnset());
    EXPECT_FALSE(v4.IsUnset());
    EXPECT_TRUE(kEmptyNetworkAddress.IsEmpty());
    EXPECT_EQ(Bytes(kEmptyNetworkAddress)[0], 16);
}

TEST(CNetworkAddressTest, NullTextSetsOnlyTheHeader)
{
    // The name starts at byte 12, so "keep" fills bytes 12 to 15 and is cleared, while
    // "me-this-is-long" begins at byte 16 and survives.
    CNetworkAddress a("$Mach:[keepme-this-is-long]");
    ParseNetworkAddress(a, nullptr);
    EXPECT_EQ(a.Family(), 0);
    EXPECT_EQ(a.Length(), 16);
    for (int i = 2; i < 16; i++)
        EXPECT_EQ(Bytes(a)[i], 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(Bytes(a)) + 16, "me-this-is-long");   // beyond 16 bytes: kept
    // Any other text clears the whole record first.
    ParseNetworkAddress(a, "1.2.3.4");
    // An IPv4 record uses bytes 0 to 7, so the remains of the long name must be gone from byte 8
    // on.
    EXPECT_TRUE(AllZeroFrom(a, 8));
}

TEST(CNetworkAddressTest, SmallBuffersFailWithError)
{
    struct Case {
        const char* text;
        int32_t size;
        const char* expected;
        int32_t result;
    };
    // Most cases come in pairs around a limit, the smallest size that works and one byte less. A
    // path needs its length plus one byte, a Mach text its length plus two, and an IPv6 address
    // with a port at least 20 bytes.
    const Case cases[] = {
        {"127.0.0.1:8080", 16, "127.0.0.1:8080", 0},
        {"127.0.0.1:8080", 15, "(Error)", -1},   // the port needs 7 bytes after the address
        {"127.0.0.1", 9, "(Error)", -1},
        {"[::1]:631", 20, "[::1]:631", 0},
        {"[::1]:631", 19, "(Error)", -1},
        {"/tmp/a", 7, "/tmp/a", 0},
        {"/tmp/a", 6, "(Err", -1},   // the error text is cut to the buffer too
        {"$Mach:517", 11, "$Mach:517", 0},
        {"$Mach:517", 10, "(Error)", -1},   // a cut address would read as another one
        {"$Mach:[abc]", 4, "(E", -1},
        {"$Mach:[abc]", 1, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " in " << c.size);
        int32_t result = 99;
        EXPECT_EQ(Format(CNetworkAddress(c.text), c.size, &result), c.expected);
        EXPECT_EQ(result, c.result);
    }
    // The bracketed IPv6 form writes the error after the bracket it already wrote.
    CNetworkAddress v6("[1111:2222:3333:4444:5555:6666:7777:8888]:65535");
    int32_t result = 0;
    EXPECT_EQ(Format(v6, 44, &result), "[(Error)");
    EXPECT_EQ(result, -1);
}

TEST(CNetworkAddressTest, CopyByFamily)
{
    // The 90 letters fill bytes 12 to 101, well past the 16 bytes that an IPv4 copy replaces.
    const std::string longName = "$Mach:[" + std::string(90, 'z') + "]";
    CNetworkAddress target(longName.c_str());
    CNetworkAddress v4("1.2.3.4:5");
    CNetworkAddress copy = target;
    copy.CopyFrom(v4);
    EXPECT_EQ(std::memcmp(&copy, &v4, 16), 0);
    EXPECT_EQ(Bytes(copy)[20], 'z');   // only 16 bytes copied
    // A Mach source copies the whole record, which also removes the letters that the IPv4 copy
    // left behind.
    copy.CopyFrom(CNetworkAddress("$Mach:9"));
    EXPECT_TRUE(copy == CNetworkAddress("$Mach:9"));
}

TEST(CNetworkAddressTest, LinuxSocketAddressesRoundTrip)
{
    const char* texts[] = {"/tmp/kinoport.sock", "127.0.0.1:8080", "[::1]:631"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        CNetworkAddress a(t);
        sockaddr_storage s{};
        const size_t n = ToSockaddr(a, s);
        ASSERT_GT(n, 0u);
        // Equality over the whole record also shows that FromSockaddr rebuilds the length byte,
        // which Linux addresses lack.
        EXPECT_TRUE(FromSockaddr(&s, n) == a);
    }
    sockaddr_storage s{};
    CNetworkAddress v6("[::1]:631");
    ToSockaddr(v6, s);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
    // The family must be translated, as the record uses 30 for IPv6; ntohs confirms that the port
    // stays in network order.
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(in6->sin6_port), 631);
    // Mach and empty records have no Linux form, and the zero length is how a caller learns that.
    EXPECT_EQ(ToSockaddr(CNetworkAddress("$Mach:5"), s), 0u);
    EXPECT_EQ(ToSockaddr(kEmptyNetworkAddress, s), 0u);
}
