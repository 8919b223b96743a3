// The registered keys of the movie interface against the golden list typed from its declarations.

#include "qt64/QT64Registration.h"

#include "rpc/MxMethodRegistry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct GoldenKey {
    std::string family;
    bool declaredOnly = false;
    std::string key;
};

std::vector<GoldenKey> ReadGolden()
{
    std::ifstream in(std::string(KINOPORT_TEST_DATA) + "/QT64Keys.txt");
    std::vector<GoldenKey> keys;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t a = line.find('\t'), b = line.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) {
            ADD_FAILURE() << "bad golden line: " << line;
            continue;
        }
        const std::string form = line.substr(a + 1, b - a - 1);
        EXPECT_TRUE(form == "registered" || form == "declared") << line;
        keys.push_back({line.substr(0, a), form == "declared", line.substr(b + 1)});
    }
    return keys;
}

bool StartsWithQT64(const std::string& s) { return s.rfind("QT64", 0) == 0; }

TEST(QT64KeysTest, GoldenListIsComplete)
{
    const std::vector<GoldenKey> golden = ReadGolden();
    std::map<std::string, int> perFamily;
    std::set<std::string> distinct;
    for (const GoldenKey& k : golden) {
        ++perFamily[k.family];
        EXPECT_TRUE(distinct.insert(k.key).second) << "twice: " << k.key;
    }
    // 55 free functions, two classes of six entries each plus their methods and peer declarations.
    EXPECT_EQ(golden.size(), 75u);
    EXPECT_EQ(perFamily["handles"], 16);
    EXPECT_EQ(perFamily["components"], 9);
    EXPECT_EQ(perFamily["movies"], 9);
    EXPECT_EQ(perFamily["atoms"], 8);
    EXPECT_EQ(perFamily["export"], 7);
    EXPECT_EQ(perFamily["compression"], 6);
    EXPECT_EQ(perFamily["peers"], 20);
    EXPECT_EQ(perFamily.size(), 7u);
}

// Every registered key of the interface is a golden one, no two share a message entry, and a family is
// registered whole or not at all (its peer declarations included).
TEST(QT64KeysTest, RegisteredKeysMatchTheGoldenList)
{
    const std::vector<GoldenKey> golden = ReadGolden();
    std::map<std::string, const GoldenKey*> byKey;
    for (const GoldenKey& k : golden)
        byKey[k.key] = &k;

    std::set<uint64_t> messages;
    std::set<std::string> registered;
    for (const std::string& signature : MxListRegisteredSignatures()) {
        if (!StartsWithQT64(signature))
            continue;
        registered.insert(signature);
        const auto it = byKey.find(signature);
        ASSERT_NE(it, byKey.end()) << "registered but not golden: " << signature;
        EXPECT_FALSE(it->second->declaredOnly) << "a peer declaration registered: " << signature;
        MxMethodEntries entries;
        ASSERT_TRUE(MxFindMethodEntries(signature.c_str(), &entries));
        EXPECT_TRUE(messages.insert(uint64_t(uintptr_t(entries.message))).second) << "shared entry: " << signature;
        EXPECT_EQ(MxFindMethodSignature(uint64_t(uintptr_t(entries.message))), signature);
    }
    ASSERT_FALSE(registered.empty());

    std::map<std::string, std::pair<int, int>> families;   // registered, golden registrations
    for (const GoldenKey& k : golden) {
        if (k.declaredOnly)
            continue;
        auto& [here, all] = families[k.family];
        ++all;
        here += registered.count(k.key) ? 1 : 0;
    }
    for (const auto& [family, counts] : families) {
        SCOPED_TRACE(family);
        EXPECT_TRUE(counts.first == 0 || counts.first == counts.second)
            << counts.first << " of " << counts.second << " registered";
        if (counts.first == 0)
            continue;
        for (const GoldenKey& k : golden) {
            if (k.family == family && k.declaredOnly) {
                EXPECT_NE(MxGetStubRegistry().FindMethod(k.key.c_str()), nullptr) << "not declared: " << k.key;
            }
        }
    }
    EXPECT_EQ(families["handles"].first, 16);
    EXPECT_EQ(families["components"].first, 9);
    EXPECT_EQ(families["movies"].first, 9);
    EXPECT_EQ(families["atoms"].first, 8);
    EXPECT_EQ(families["export"].first, 7);
    EXPECT_EQ(families["compression"].first, 6);
    EXPECT_EQ(families["peers"].first, 16);
}

// The table's rows come in the golden order, each with both entries.
TEST(QT64KeysTest, RowsFollowTheGoldenOrder)
{
    const std::vector<GoldenKey> golden = ReadGolden();
    size_t at = 0;
    for (const MxMethodRow& row : QT64MethodRows()) {
        while (at < golden.size() && golden[at].key != row.signature.Text())
            ++at;
        ASSERT_LT(at, golden.size()) << "out of order or unknown: " << row.signature.Text();
        EXPECT_NE(row.typed, nullptr);
        EXPECT_NE(row.message, nullptr);
        ++at;
    }
    // The peers' rows are their class entries and methods; their generic operations come with the peer.
    EXPECT_EQ(QT64MethodRows().size(), 16u + 9u + 9u + 8u + 7u + 6u + 6u);
}

}   // namespace
