/*
 * Checks two ways of finding the machine's IPv4 address. The first walks a list of interface
 * records, tested with made-up lists and a callback that says which interfaces are up, and then
 * with the system's own list. The second connects to a host named in an environment variable and
 * reports the local end of the connection; TProbeHost sets that variable for one scope. Addresses
 * are in host byte order, and -1 means that none was found.
 */
#include "httpserver/LocalAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Clearing the record and copying at most one byte less than the name field holds keeps the name
// terminated, even when it is cut.
InterfaceRecord Record(const char* name, int family, uint32_t address)
{
    InterfaceRecord r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.name, name, sizeof r.name - 1);
    r.family = family;
    r.address = address;
    return r;
}

constexpr uint32_t kEn0 = 0xC0A80114;   // 192.168.1.20
constexpr uint32_t kLo = 0x7F000001;

// Sets or clears the probe-host variable for one test and puts the old value back.
class TProbeHost {
public:
    explicit TProbeHost(const char* value)
    {
        // Copied into a string at once, because the setenv below may invalidate the pointer from
        // getenv.
        if (const char* old = std::getenv(kAddressProbeHostVariable))
            mOld = old;
        if (value)
            setenv(kAddressProbeHostVariable, value, 1);
        else
            unsetenv(kAddressProbeHostVariable);
    }
    ~TProbeHost()
    {
        if (mOld)
            setenv(kAddressProbeHostVariable, mOld->c_str(), 1);
        else
            unsetenv(kAddressProbeHostVariable);
    }

private:
    // Empty when the variable was not set, which differs from set to an empty text; the destructor
    // unsets it in the first case.
    std::optional<std::string> mOld;
};

}   // namespace

TEST(LocalAddressTest, WalkTable)
{
    struct Case {
        const char* name;
        std::vector<InterfaceRecord> records;
        int32_t result;
    };
    // The last IPv4 record whose interface is up decides. With en0 before lo0 that is the loopback
    // address, which is turned into -1 instead of falling back to en0.
    const Case kCases[] = {
        {"lo then en0", {Record("lo0", AF_INET, kLo), Record("en0", AF_INET, kEn0)}, int32_t(kEn0)},
        {"en0 then lo", {Record("en0", AF_INET, kEn0), Record("lo0", AF_INET, kLo)}, -1},
        {"a down interface is ignored", {Record("en0", AF_INET, kEn0), Record("en1", AF_INET, 0x0A000001)},
         int32_t(kEn0)},
        {"other families are ignored", {Record("en0", AF_INET, kEn0), Record("en2", AF_INET6, 0x0A000002)},
         int32_t(kEn0)},
        {"nothing up", {Record("en1", AF_INET, 0x0A000001)}, -1},
        {"none", {}, -1},
        {"alias asked by its interface", {Record("en0:1", AF_INET, 0x0A000003)}, 0x0A000003},
    };
    const std::map<std::string, bool> up = {{"lo0", true}, {"en0", true}, {"en1", false}, {"en2", true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        // 40 is the size in bytes that one record is taken to fill, which limits how many are
        // looked at. Names missing from the map count as down.
        const int32_t result = PickInterfaceIPv4Address(c.records.data(), c.records.size(), 40, [&](const char* name) {
            asked.push_back(name);
            auto it = up.find(name);
            return it != up.end() && it->second;
        });
        EXPECT_EQ(result, c.result);
        // An alias such as en0:1 must be asked about as en0, without the colon and what follows.
        for (const std::string& name : asked)
            EXPECT_EQ(name.find(':'), std::string::npos) << name;
    }
}

TEST(LocalAddressTest, RecordsPastTheListBytesAreUnseen)
{
    // 100 records of 40 bytes fill 4000 bytes; the 101st is not seen.
    std::vector<InterfaceRecord> records(100, Record("en0", AF_INET, kEn0));
    records.push_back(Record("en9", AF_INET, 0x0A000009));
    auto allUp = [](const char*) { return true; };
    EXPECT_EQ(PickInterfaceIPv4Address(records.data(), records.size(), 40, allUp), int32_t(kEn0));
    // Changes the 100th record, the last within reach, and the answer follows it. This shows that
    // the limit falls exactly there.
    records[99] = Record("en8", AF_INET, 0x0A000008);
    EXPECT_EQ(PickInterfaceIPv4Address(records.data(), records.size(), 40, allUp), 0x0A000008);
    // A record size of 0 gives -1 although both records are up.
    EXPECT_EQ(PickInterfaceIPv4Address(records.data(), 2, 0, allUp), -1);
}

// The system's own list: the answer is -1 or the address of an up IPv4 interface other than loopback.
TEST(LocalAddressTest, SystemInterfaces)
{
    const int32_t result = GetInterfaceIPv4Address();
    // A machine with no suitable interface is a valid case with nothing to compare.
    if (result == -1)
        return;
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    bool found = false;
    // The address can be null for an interface that has none, so it is checked before the family
    // is read.
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) &&
            ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr) == uint32_t(result))
            found = true;
    freeifaddrs(list);
    EXPECT_TRUE(found) << std::hex << result;
    EXPECT_NE(uint32_t(result), kLo);
}

TEST(LocalAddressTest, ProbeHostUnsetEmptyOrInvalid)
{
    {
        TProbeHost probe(nullptr);
        EXPECT_EQ(GetLocalIPv4Address(), -1);
    }
    {
        TProbeHost probe("");
        EXPECT_EQ(GetLocalIPv4Address(), -1);
    }
    // Names under "invalid" are reserved and never resolve; upper case, a final dot and the bare
    // label are covered too.
    for (const char* name : {"kinoport.invalid", "x.INVALID.", "invalid"}) {
        SCOPED_TRACE(name);
        TProbeHost probe(name);
        EXPECT_EQ(GetLocalIPv4Address(), -1);
    }
}

TEST(LocalAddressTest, ProbeThroughLocalListener)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    const int yes = 1;
    // Lets the port be bound while old connections to it are still in their closing wait.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    address.sin_addr.s_addr = htonl(kLo);
    // Port 80 often needs privileges or is already in use, so the test is skipped here and not
    // failed.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
        close(listener);
        GTEST_SKIP() << "port 80 on 127.0.0.1 cannot be bound here";
    }
    {
        TProbeHost probe("localhost");
        EXPECT_EQ(GetLocalIPv4Address(), int32_t(kLo));
    }
    close(listener);
    // Nothing listens any more: the connection is refused.
    TProbeHost probe("127.0.0.1");
    EXPECT_EQ(GetLocalIPv4Address(), -1);
}
