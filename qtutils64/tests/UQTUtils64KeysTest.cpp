// The registered keys of the utility interface against the golden list typed from its declarations.

#include "qtutils64/UQTUtils64Registration.h"

#include "rpc/MxMethodRegistry.h"
#include "rpc/MxSignature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// One line of the golden file: the group a method belongs to and its full registered key.
struct GoldenKey {
    std::string group;
    std::string key;
};

// Each line is a group, a tab and a key; blank lines and those starting with '#' are skipped. A
// file that cannot be opened yields an empty list, which the count in the first test then reports.
std::vector<GoldenKey> ReadGolden()
{
    std::ifstream in(std::string(KINOPORT_TEST_DATA) + "/UQTUtils64Keys.txt");
    std::vector<GoldenKey> keys;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t tab = line.find('\t');
        // A line without a tab is recorded as a failure but reading goes on, so one run reports
        // all such lines.
        if (tab == std::string::npos) {
            ADD_FAILURE() << "bad golden line: " << line;
            continue;
        }
        keys.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return keys;
}

const std::string kPrefix = "UQTUtils64::";

TEST(UQTUtils64KeysTest, GoldenListHoldsEveryMethodOnce)
{
    const std::vector<GoldenKey> golden = ReadGolden();
    std::map<std::string, int> perGroup;
    std::set<std::string> names;
    for (const GoldenKey& k : golden) {
        ++perGroup[k.group];
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        ASSERT_EQ(k.key.rfind(kPrefix, 0), 0u) << k.key;
        // The name ends at the '$' before the argument types. Two keys that differ only in their
        // arguments therefore count as a duplicate here.
        const std::string name = k.key.substr(0, k.key.find('$'));
        EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
        EXPECT_NE(k.key.find("$st/"), std::string::npos) << k.key;
    }
    // The group sizes below add up to this total, so a method added to the golden file needs both
    // numbers changed.
    EXPECT_EQ(golden.size(), 123u);
    const std::map<std::string, int> kGroups = {
        {"building", 4},      {"rewriting", 8},   {"placement", 5}, {"chapters", 6}, {"audio", 26},    {"atoms", 13},
        {"descriptions", 14}, {"inspection", 20}, {"pictures", 9},  {"frame", 1},    {"settings", 17},
    };
    // Comparing whole maps also catches a misspelt group name, which would appear as an extra
    // entry.
    EXPECT_EQ(perGroup, kGroups);
}

// Every registered key of the interface is golden, no two share a message entry, and a group is
// registered whole or not at all.
TEST(UQTUtils64KeysTest, RegisteredKeysMatchTheGoldenList)
{
    const std::vector<GoldenKey> golden = ReadGolden();
    std::map<std::string, std::string> groupOf;
    for (const GoldenKey& k : golden)
        groupOf[k.key] = k.group;

    std::set<uint64_t> messages;
    std::set<std::string> registered;
    for (const std::string& signature : MxListRegisteredSignatures()) {
        // The registry is shared by the process, so signatures of other interfaces are passed
        // over.
        if (signature.rfind(kPrefix, 0) != 0)
            continue;
        registered.insert(signature);
        EXPECT_TRUE(groupOf.count(signature)) << "registered but not golden: " << signature;
        MxMethodEntries entries;
        ASSERT_TRUE(MxFindMethodEntries(signature.c_str(), &entries));
        EXPECT_NE(entries.typed, nullptr) << signature;
        // Entries must be distinct because the next check looks the signature up from the entry's
        // address. Two methods sharing one address could not both be found that way.
        EXPECT_TRUE(messages.insert(uint64_t(uintptr_t(entries.message))).second) << "shared entry: " << signature;
        EXPECT_EQ(MxFindMethodSignature(uint64_t(uintptr_t(entries.message))), signature);
    }
    // Ties the registry to the table of rows: a row that was not registered, or two rows with the
    // same key, would make the counts differ.
    EXPECT_EQ(registered.size(), UQTUtils64MethodRows().size());

    std::map<std::string, std::pair<int, int>> groups;   // registered, golden
    for (const GoldenKey& k : golden) {
        auto& [here, all] = groups[k.group];
        ++all;
        // The first number counts registered keys and the second all golden keys of the group, so
        // a half-registered group shows as, say, 3 of 13.
        here += registered.count(k.key) ? 1 : 0;
    }
    for (const auto& [group, counts] : groups) {
        EXPECT_TRUE(counts.first == 0 || counts.first == counts.second)
            << group << ": " << counts.first << " of " << counts.second << " registered";
    }
    // The groups named from here on must be complete. For the others, the loop above also accepts
    // a count of 0.
    EXPECT_EQ(groups["frame"].first, 1);
    EXPECT_EQ(groups["audio"].first, 26);
    EXPECT_EQ(groups["placement"].first, 5);
    EXPECT_EQ(groups["rewriting"].first, 8);
    EXPECT_EQ(groups["descriptions"].first, 14);
    EXPECT_EQ(groups["pictures"].first, 9);
    EXPECT_EQ(groups["atoms"].first, 13);
    EXPECT_TRUE(registered.count("UQTUtils64::DoubleToRational$st/bool/double/int/int/int &/int &"));

    // Registering again with the same entries changes nothing.
    const size_t before = MxListRegisteredSignatures().size();
    RegisterUQTUtils64Methods();
    EXPECT_EQ(MxListRegisteredSignatures().size(), before);
    // The count alone would not reveal an entry that was replaced, so each row's two addresses are
    // compared after the second registration.
    for (const MxMethodRow& row : UQTUtils64MethodRows()) {
        MxMethodEntries entries;
        ASSERT_TRUE(MxFindMethodEntries(row.signature.Text(), &entries)) << row.signature.Text();
        EXPECT_EQ(uint64_t(uintptr_t(entries.message)), uint64_t(uintptr_t(row.message))) << row.signature.Text();
        EXPECT_EQ(uint64_t(uintptr_t(entries.typed)), uint64_t(uintptr_t(row.typed))) << row.signature.Text();
    }
}

// The eight type names of the interface that normalisation changes, and a few it leaves alone.
TEST(UQTUtils64KeysTest, SignatureNormalisesTheInterfaceTypeNames)
{
    // The first eight rows must stay first, because the last loop of this test looks up exactly
    // those in the golden list. The rows after them cover names that stay the same and surplus
    // spaces.
    const struct {
        const char* registered;
        const char* key;
    } kCases[] = {
        {"char *&", "char * &"},
        {"std::vector<int> &", "std::vector< int> &"},
        {"std::set<QT64Track> &", "std::set< QT64Track> &"},
        {"TCFType<CFArrayRef>", "TCFType< CFArrayRef>"},
        {"const TCFType<CFArrayRef> &", "const TCFType< CFArrayRef> &"},
        {"std::vector<ChapterMarkersSample> &", "std::vector< ChapterMarkersSample> &"},
        {"const std::vector<ChapterMarkersSample> &", "const std::vector< ChapterMarkersSample> &"},
        {"const std::vector<ClosedCaptionSample> &", "const std::vector< ClosedCaptionSample> &"},
        {"const QT64ImageDescription *", "const QT64ImageDescription *"},
        {"QT64TimeRecord &", "QT64TimeRecord &"},
        {"  unsigned   char ", "unsigned char"},
    };
    std::set<std::string> goldenTypes;
    for (const GoldenKey& k : ReadGolden()) {
        // Skips the four characters of "$st/" to reach the list of types.
        std::string rest = k.key.substr(k.key.find("$st/") + 4);
        // Splits at each slash: "bool/double/int" gives bool, double and int. When no slash is
        // left, npos serves both as the length of the final piece and as the end of the loop.
        for (size_t at = 0; at != std::string::npos;) {
            const size_t slash = rest.find('/', at);
            goldenTypes.insert(rest.substr(at, slash == std::string::npos ? slash : slash - at));
            at = slash == std::string::npos ? slash : slash + 1;
        }
    }
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.registered);
        MxSignature signature(kMxStatic, "UQTUtils64::X");
        signature.AddType(c.registered);
        // The expected text is built from a signature without types, so the check depends only on
        // how the added type is spelled.
        EXPECT_EQ(std::string(signature.Text()),
                  std::string(MxSignature(kMxStatic, "UQTUtils64::X").Text()) + "/" + c.key);
    }
    for (size_t i = 0; i < 8; ++i)
        EXPECT_TRUE(goldenTypes.count(kCases[i].key)) << "the golden list spells it otherwise: " << kCases[i].key;
}

}   // namespace
