/*
 * Checks conversions between three-letter, two-letter and Mac language codes, all passed as
 * numbers with the last letter in the low byte. The routes differ in how they report an unknown
 * code: the map lookup returns the low 24 bits of its input, the table lookups return 0, and the
 * conversion to Mac codes returns 32767. The map is built by the first call to ISO639_2ToISO639_1,
 * which is why the last test starts several threads on it at once.
 */
#include "qtutils/support/UQTUtilsLanguage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

namespace {

// Taking the literal as an array of exactly four chars, terminator included, makes a code of the
// wrong length a compile error. C3("eng") is 0x656E67.
constexpr uint32_t C3(const char (&s)[4]) { return uint32_t(uint8_t(s[0])) << 16 | uint32_t(uint8_t(s[1])) << 8 | uint8_t(s[2]); }
constexpr uint32_t C2(const char (&s)[3]) { return uint32_t(uint8_t(s[0])) << 8 | uint8_t(s[1]); }

TEST(UQTUtilsLanguageTest, ThreeToTwoLetters)
{
    struct Case {
        const char* name;
        uint32_t in;
        uint32_t out;
    };
    // A hit is a space followed by the two letters, so "eng" gives 20 65 6E. A miss returns the
    // code itself, which a caller can recognise because its third byte is a letter and not a
    // space.
    const Case kCases[] = {
        {"eng", C3("eng"), 0x20656E},
        {"ger", C3("ger"), 0x206465},
        {"deu", C3("deu"), 0x206465},
        {"upper-case DEU is an extra row", C3("DEU"), 0x206465},
        {"upper-case GER is unknown", C3("GER"), C3("GER")},
        {"unknown qaa stays", C3("qaa"), C3("qaa")},
        {"high bits ignored on lookup", 0xFF000000u | C3("fre"), 0x206672},
        {"unknown with high bits gives low 24 bits", 0x7F000000u | C3("xyz"), C3("xyz")},
        {"last row zul", C3("zul"), 0x207A75},
        {"older code scr", C3("scr"), 0x207368},
        {"zero", 0, 0},
    };
    for (int round = 0; round < 2; round++)   // the first call builds the map; later ones must agree
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(UQTUtils::ISO639_2ToISO639_1(c.in), c.out);
        }
}

TEST(UQTUtilsLanguageTest, TableLookups)
{
    // The table version pads with two spaces where the map version has one: 0x2020656E against
    // 0x20656E.
    EXPECT_EQ(UQTUtils::ISO639_2ToISO639_1ByTable(C3("eng")), 0x2020656Eu);
    EXPECT_EQ(UQTUtils::ISO639_2ToISO639_1ByTable(C3("abk")), 0x20206162u);
    EXPECT_EQ(UQTUtils::ISO639_2ToISO639_1ByTable(C3("DEU")), 0u);   // out of range: upper case
    EXPECT_EQ(UQTUtils::ISO639_2ToISO639_1ByTable(C3("xyz")), 0u);
    // A space in the top byte is accepted, so the four-byte codes that ISO639_1ToISO639_2 returns
    // can be passed straight back in.
    EXPECT_EQ(UQTUtils::ISO639_2ToISO639_1ByTable(0x20000000u | C3("eng")), 0x2020656Eu);

    struct Back {
        // Only a label for the trace; the lookup uses the code field, as the last two rows hold
        // bytes that are not letters.
        const char* two;
        uint32_t code;
        uint32_t three;
    };
    // The first row wins for languages listed twice.
    const Back kBack[] = {{"en", C2("en"), 0x20000000u | C3("eng")}, {"fr", C2("fr"), 0x20000000u | C3("fra")},
                          {"de", C2("de"), 0x20000000u | C3("deu")}, {"es", C2("es"), 0x20000000u | C3("esl")},
                          {"sv", C2("sv"), 0x20000000u | C3("sve")}, {"cs", C2("cs"), 0x20000000u | C3("ces")},
                          {"nl", C2("nl"), 0x20000000u | C3("dut")}, {"ga", C2("ga"), 0x20000000u | C3("gai")},
                          {"zu", C2("zu"), 0x20000000u | C3("zul")}, {"xx unknown", C2("xx"), 0},
                          {"second byte below a", 0x6140, 0}, {"first byte above z", 0x7B61, 0}};
    for (const Back& b : kBack) {
        SCOPED_TRACE(b.two);
        EXPECT_EQ(UQTUtils::ISO639_1ToISO639_2(b.code), b.three);
        // The predicate must agree with the lookup: 1 exactly where a three-letter code was found.
        EXPECT_EQ(UQTUtils::IsISO639_1Code(b.code), b.three ? 1 : 0);
    }
    EXPECT_EQ(UQTUtils::IsISO639_2Code(C3("nob")), 1);
    EXPECT_EQ(UQTUtils::IsISO639_2Code(C3("nld")), 0);   // only in the Mac table
    EXPECT_EQ(UQTUtils::IsISO639_2Code(C3("Eng")), 0);
    EXPECT_EQ(UQTUtils::IsISO639_2Code(0x7A7A7B), 0);   // 'zz{' is past 'zzz'
}

TEST(UQTUtilsLanguageTest, MacLanguageCodes)
{
    EXPECT_EQ(UQTUtils::ISO639_2ToMacLanguageCode(C3("jpn")), 11);
    EXPECT_EQ(UQTUtils::ISO639_2ToMacLanguageCode(C3("nno")), 151);
    // English is 0, a valid Mac code, so 0 can't mean "unknown" in this direction and 32767 does.
    // In the reverse direction 0 is free to mean it.
    EXPECT_EQ(UQTUtils::ISO639_2ToMacLanguageCode(C3("eng")), 0);
    EXPECT_EQ(UQTUtils::ISO639_2ToMacLanguageCode(C3("yid")), 41);
    EXPECT_EQ(UQTUtils::ISO639_2ToMacLanguageCode(C3("xyz")), 32767);
    EXPECT_EQ(UQTUtils::ISO639_2ToMacLanguageCode(C2("ab")), 32767);   // two letters are out of range
    EXPECT_EQ(UQTUtils::MacLanguageCodeToISO639_2(32767), 0u);
    EXPECT_EQ(UQTUtils::MacLanguageCodeToISO639_2(0), 0x20656E67u);
    EXPECT_EQ(UQTUtils::MacLanguageCodeToISO639_2(63), 0x20000000u | C3("sit"));
    // The Mac route gives "ger" for German, whereas ISO639_1ToISO639_2 gives "deu", so the two are
    // not interchangeable.
    EXPECT_EQ(UQTUtils::MacLanguageCodeToISO639_2(2), 0x20000000u | C3("ger"));
    // An unused number inside the range and a negative one both give 0.
    EXPECT_EQ(UQTUtils::MacLanguageCodeToISO639_2(150), 0u);
    EXPECT_EQ(UQTUtils::MacLanguageCodeToISO639_2(-1), 0u);
}

}   // namespace

namespace {

// Eight threads make the first call at once: each sees the whole map. Under ctest each test runs in its
// own process, so this call is the one that builds it.
TEST(UQTUtilsLanguageTest, FirstCallFromEightThreads)
{
    constexpr int kThreads = 8;
    // The count must equal the number of threads, as each arrives once; with more expected than
    // arrive, all would wait for ever.
    std::latch start(kThreads);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            // An ordinary row, the extra upper-case row, the last row and a miss. A thread reading
            // a half-built map would get its input back for a row not yet added, such as "zul",
            // and fail here.
            const bool ok = UQTUtils::ISO639_2ToISO639_1(C3("ger")) == 0x206465 &&
                            UQTUtils::ISO639_2ToISO639_1(C3("DEU")) == 0x206465 &&
                            UQTUtils::ISO639_2ToISO639_1(C3("zul")) == 0x207A75 &&
                            UQTUtils::ISO639_2ToISO639_1(C3("GER")) == C3("GER");
            good += ok;
        });
    // Joining first makes the count final and keeps the latch and counter alive for as long as
    // threads use them.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(good.load(), kThreads);
}

}   // namespace
