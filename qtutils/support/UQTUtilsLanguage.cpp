/*
 * Translates language codes with first-match scans over two constant tables, one pairing
 * three-letter codes with two-letter codes and one pairing them with Mac codes. ISO639_2ToISO639_1
 * instead goes through a map built from the first table; it has no range check and hands an
 * unknown code back rather than returning a fixed value. The other conversions reject out-of-range
 * input before they scan. Comparisons mask off the padding bytes, so an argument may carry spaces
 * or zeros there. Neither the tables nor the finished map change, so reading them needs no lock.
 */
#include "UQTUtilsLanguage.h"

#include <cstddef>
#include <iterator>
#include <map>

namespace {

// Stored forms: a three-letter code with a space in the top byte, a two-letter code with two spaces.
constexpr uint32_t Code3(const char (&s)[4])
{
    // The uint8_t casts keep a char above 0x7F from sign-extending over the bytes above it. "eng"
    // packs to 0x20656E67.
    return 0x20000000u | uint32_t(uint8_t(s[0])) << 16 | uint32_t(uint8_t(s[1])) << 8 | uint8_t(s[2]);
}
constexpr uint32_t Code2(const char (&s)[3])
{
    // "en" packs to 0x2020656E. The array parameter takes exactly two letters and the terminator,
    // so a literal of another length does not compile.
    return 0x20200000u | uint32_t(uint8_t(s[0])) << 8 | uint8_t(s[1]);
}

struct TwoLetterRow {
    uint32_t code3;
    uint32_t code2;
};
struct MacRow {
    uint32_t code3;
    // 0 is a real value here, the one for 'eng', so a failed lookup has to be reported with some
    // other number.
    int mac;
};

// Row order matters: the scans take the first match, so older and bibliographic codes listed first win.
constexpr TwoLetterRow kTwoLetterRows[] = {
    {Code3("abk"), Code2("ab")}, {Code3("aar"), Code2("aa")}, {Code3("afr"), Code2("af")},
    {Code3("alb"), Code2("sq")}, {Code3("sqi"), Code2("sq")}, {Code3("amh"), Code2("am")},
    {Code3("ara"), Code2("ar")}, {Code3("arm"), Code2("hy")}, {Code3("hye"), Code2("hy")},
    {Code3("asm"), Code2("as")}, {Code3("aym"), Code2("ay")}, {Code3("aze"), Code2("az")},
    {Code3("bak"), Code2("ba")}, {Code3("baq"), Code2("eu")}, {Code3("eus"), Code2("eu")},
    {Code3("ben"), Code2("bn")}, {Code3("bih"), Code2("bh")}, {Code3("bis"), Code2("bi")},
    {Code3("bre"), Code2("br")}, {Code3("bul"), Code2("bg")}, {Code3("bur"), Code2("my")},
    {Code3("mya"), Code2("my")}, {Code3("bel"), Code2("be")}, {Code3("cat"), Code2("ca")},
    {Code3("chi"), Code2("zh")}, {Code3("zho"), Code2("zh")}, {Code3("cos"), Code2("co")},
    {Code3("ces"), Code2("cs")}, {Code3("cze"), Code2("cs")}, {Code3("dan"), Code2("da")},
    {Code3("dut"), Code2("nl")}, {Code3("nla"), Code2("nl")}, {Code3("dzo"), Code2("dz")},
    {Code3("eng"), Code2("en")}, {Code3("epo"), Code2("eo")}, {Code3("est"), Code2("et")},
    {Code3("fao"), Code2("fo")}, {Code3("fij"), Code2("fj")}, {Code3("fin"), Code2("fi")},
    {Code3("fra"), Code2("fr")}, {Code3("fre"), Code2("fr")}, {Code3("fry"), Code2("fy")},
    {Code3("glg"), Code2("gl")}, {Code3("geo"), Code2("ka")}, {Code3("kat"), Code2("ka")},
    {Code3("deu"), Code2("de")}, {Code3("ger"), Code2("de")}, {Code3("ell"), Code2("el")},
    {Code3("gre"), Code2("el")}, {Code3("kal"), Code2("kl")}, {Code3("grn"), Code2("gn")},
    {Code3("guj"), Code2("gu")}, {Code3("hau"), Code2("ha")}, {Code3("heb"), Code2("he")},
    {Code3("hin"), Code2("hi")}, {Code3("hun"), Code2("hu")}, {Code3("ice"), Code2("is")},
    {Code3("isl"), Code2("is")}, {Code3("ind"), Code2("id")}, {Code3("ina"), Code2("ia")},
    {Code3("iku"), Code2("iu")}, {Code3("ipk"), Code2("ik")}, {Code3("gai"), Code2("ga")},
    {Code3("iri"), Code2("ga")}, {Code3("ita"), Code2("it")}, {Code3("jpn"), Code2("ja")},
    {Code3("jav"), Code2("jv")}, {Code3("jaw"), Code2("jw")}, {Code3("kan"), Code2("kn")},
    {Code3("kas"), Code2("ks")}, {Code3("kaz"), Code2("kk")}, {Code3("khm"), Code2("km")},
    {Code3("kin"), Code2("rw")}, {Code3("kir"), Code2("ky")}, {Code3("kor"), Code2("ko")},
    {Code3("kur"), Code2("ku")}, {Code3("oci"), Code2("oc")}, {Code3("lao"), Code2("lo")},
    {Code3("lat"), Code2("la")}, {Code3("lav"), Code2("lv")}, {Code3("lin"), Code2("ln")},
    {Code3("lit"), Code2("lt")}, {Code3("mac"), Code2("mk")}, {Code3("mak"), Code2("mk")},
    {Code3("mlg"), Code2("mg")}, {Code3("may"), Code2("ms")}, {Code3("msa"), Code2("ms")},
    {Code3("mlt"), Code2("mt")}, {Code3("mri"), Code2("mi")}, {Code3("mao"), Code2("mi")},
    {Code3("mar"), Code2("mr")}, {Code3("mol"), Code2("mo")}, {Code3("mon"), Code2("mn")},
    {Code3("nau"), Code2("na")}, {Code3("nep"), Code2("ne")}, {Code3("nno"), Code2("nn")},
    {Code3("nob"), Code2("nb")}, {Code3("nor"), Code2("no")}, {Code3("ori"), Code2("or")},
    {Code3("orm"), Code2("om")}, {Code3("pan"), Code2("pa")}, {Code3("fas"), Code2("fa")},
    {Code3("per"), Code2("fa")}, {Code3("pol"), Code2("pl")}, {Code3("por"), Code2("pt")},
    {Code3("pus"), Code2("ps")}, {Code3("que"), Code2("qu")}, {Code3("roh"), Code2("rm")},
    {Code3("ron"), Code2("ro")}, {Code3("rum"), Code2("ro")}, {Code3("run"), Code2("rn")},
    {Code3("rus"), Code2("ru")}, {Code3("smo"), Code2("sm")}, {Code3("sag"), Code2("sg")},
    {Code3("san"), Code2("sa")}, {Code3("scr"), Code2("sh")}, {Code3("sna"), Code2("sn")},
    {Code3("snd"), Code2("sd")}, {Code3("sin"), Code2("si")}, {Code3("ssw"), Code2("ss")},
    {Code3("slk"), Code2("sk")}, {Code3("slo"), Code2("sk")}, {Code3("slv"), Code2("sl")},
    {Code3("som"), Code2("so")}, {Code3("sot"), Code2("st")}, {Code3("esl"), Code2("es")},
    {Code3("spa"), Code2("es")}, {Code3("sun"), Code2("su")}, {Code3("swa"), Code2("sw")},
    {Code3("sve"), Code2("sv")}, {Code3("swe"), Code2("sv")}, {Code3("tgl"), Code2("tl")},
    {Code3("tgk"), Code2("tg")}, {Code3("tam"), Code2("ta")}, {Code3("tat"), Code2("tt")},
    {Code3("tel"), Code2("te")}, {Code3("tha"), Code2("th")}, {Code3("bod"), Code2("bo")},
    {Code3("tib"), Code2("bo")}, {Code3("tir"), Code2("ti")}, {Code3("tog"), Code2("to")},
    {Code3("tso"), Code2("ts")}, {Code3("tsn"), Code2("tn")}, {Code3("tur"), Code2("tr")},
    {Code3("tuk"), Code2("tk")}, {Code3("twi"), Code2("tw")}, {Code3("uig"), Code2("ug")},
    {Code3("ukr"), Code2("uk")}, {Code3("urd"), Code2("ur")}, {Code3("uzb"), Code2("uz")},
    {Code3("vie"), Code2("vi")}, {Code3("vol"), Code2("vo")}, {Code3("cym"), Code2("cy")},
    {Code3("wel"), Code2("cy")}, {Code3("wol"), Code2("wo")}, {Code3("xho"), Code2("xh")},
    {Code3("yid"), Code2("yi")}, {Code3("yor"), Code2("yo")}, {Code3("zha"), Code2("za")},
    {Code3("zul"), Code2("zu")},
};
// Stops the build when a row is added or dropped without the count being changed too.
static_assert(std::size(kTwoLetterRows) == 160);

// Order matters in both directions. Several three-letter codes share one Mac code, and the reverse
// lookup returns the one listed first: 63 gives 'sit', because that row stands before 'tib' and
// 'bod'.
constexpr MacRow kMacRows[] = {
    {Code3("afr"), 141}, {Code3("alb"), 36}, {Code3("sqi"), 36}, {Code3("amh"), 85},
    {Code3("ara"), 12}, {Code3("arm"), 51}, {Code3("hye"), 51}, {Code3("asm"), 68},
    {Code3("aym"), 134}, {Code3("aze"), 49}, {Code3("baq"), 129}, {Code3("eus"), 129},
    {Code3("ben"), 67}, {Code3("bre"), 142}, {Code3("bul"), 44}, {Code3("bur"), 77},
    {Code3("mya"), 77}, {Code3("cat"), 130}, {Code3("chi"), 19}, {Code3("zho"), 19},
    {Code3("cze"), 38}, {Code3("ces"), 38}, {Code3("dan"), 7}, {Code3("dut"), 4}, {Code3("nld"), 4},
    {Code3("dzo"), 137}, {Code3("eng"), 0}, {Code3("epo"), 94}, {Code3("est"), 27},
    {Code3("fao"), 30}, {Code3("fin"), 13}, {Code3("fre"), 1}, {Code3("fra"), 1}, {Code3("geo"), 52},
    {Code3("kat"), 52}, {Code3("ger"), 2}, {Code3("deu"), 2}, {Code3("glg"), 140},
    {Code3("gla"), 144}, {Code3("gle"), 35}, {Code3("glv"), 145}, {Code3("grc"), 148},
    {Code3("gre"), 14}, {Code3("ell"), 14}, {Code3("grn"), 133}, {Code3("guj"), 69},
    {Code3("heb"), 10}, {Code3("hin"), 21}, {Code3("hun"), 26}, {Code3("ice"), 15},
    {Code3("isl"), 15}, {Code3("ind"), 81}, {Code3("ita"), 3}, {Code3("jav"), 138},
    {Code3("jpn"), 11}, {Code3("kal"), 149}, {Code3("kan"), 73}, {Code3("kas"), 61},
    {Code3("kaz"), 48}, {Code3("khm"), 78}, {Code3("kin"), 90}, {Code3("kir"), 54},
    {Code3("kor"), 23}, {Code3("kur"), 60}, {Code3("lao"), 79}, {Code3("lat"), 131},
    {Code3("lav"), 28}, {Code3("lit"), 24}, {Code3("mac"), 43}, {Code3("mkd"), 43},
    {Code3("mal"), 72}, {Code3("mar"), 66}, {Code3("may"), 83}, {Code3("msa"), 83},
    {Code3("mlg"), 93}, {Code3("mlt"), 16}, {Code3("mol"), 53}, {Code3("mon"), 57},
    {Code3("nep"), 64}, {Code3("nob"), 9}, {Code3("nor"), 9}, {Code3("nno"), 151},
    {Code3("nya"), 92}, {Code3("ori"), 71}, {Code3("orm"), 87}, {Code3("pan"), 70},
    {Code3("per"), 31}, {Code3("fas"), 31}, {Code3("pol"), 25}, {Code3("por"), 8},
    {Code3("que"), 132}, {Code3("rum"), 37}, {Code3("ron"), 37}, {Code3("run"), 91},
    {Code3("rus"), 32}, {Code3("san"), 65}, {Code3("scc"), 42}, {Code3("srp"), 42},
    {Code3("scr"), 18}, {Code3("hrv"), 18}, {Code3("sin"), 76}, {Code3("sit"), 63},
    {Code3("slo"), 39}, {Code3("slk"), 39}, {Code3("slv"), 40}, {Code3("sme"), 29},
    {Code3("smi"), 29}, {Code3("snd"), 62}, {Code3("som"), 88}, {Code3("spa"), 6},
    {Code3("sun"), 139}, {Code3("swa"), 89}, {Code3("swe"), 5}, {Code3("tam"), 74},
    {Code3("tat"), 135}, {Code3("tel"), 75}, {Code3("tgk"), 55}, {Code3("tgl"), 82},
    {Code3("tha"), 22}, {Code3("tib"), 63}, {Code3("bod"), 63}, {Code3("tir"), 86},
    {Code3("tog"), 147}, {Code3("tur"), 17}, {Code3("tuk"), 56}, {Code3("uig"), 136},
    {Code3("ukr"), 45}, {Code3("urd"), 20}, {Code3("uzb"), 47}, {Code3("vie"), 80},
    {Code3("wel"), 128}, {Code3("cym"), 128}, {Code3("yid"), 41},
};
static_assert(std::size(kMacRows) == 133);

// Masks that strip the padding, leaving the three or two letter bytes for comparison.
constexpr uint32_t kLow24 = 0xFFFFFF;
constexpr uint32_t kLow16 = 0xFFFF;

// 'aaa' to 'zzz' as a wrapping distance from 'aaa'.
bool InRange3(uint32_t code) { return ((code - 0x616161u) & kLow24) < 0x19191Au; }
// A numeric range from 'aa' to 'zz', not a test of each letter: 0x617B passes although 0x7B is no
// letter, and the table scan then turns it down. The upper 16 bits are ignored, so the caller must
// know that it holds a two-letter code; 'spa' would be judged as 'pa'.
bool InRange2(uint32_t code)
{
    const uint32_t v = code & kLow16;
    return v >= 0x6161 && v <= 0x7A7A;
}

// Compares the low 24 bits only, so 0x656E67 and 0x20656E67 find the same row. The pointer refers
// to the constant table and stays valid; null means no match.
const TwoLetterRow* FindByCode3(uint32_t code)
{
    for (const TwoLetterRow& row : kTwoLetterRows)
        if ((row.code3 & kLow24) == (code & kLow24))
            return &row;
    return nullptr;
}

const std::map<uint32_t, uint32_t>& TwoLetterMap()
{
    // Built once, on first use from whichever thread comes first; the static's guard makes the others wait.
    static const std::map<uint32_t, uint32_t> sMap = [] {
        std::map<uint32_t, uint32_t> map;
        // The one upper-case key. The rows below are all lower case, so none overwrites it, and
        // 'DEU' converts through this map while the range check keeps it out of the table lookups.
        map[Code3("DEU") & kLow24] = Code2("de") & kLow24;
        // Assignment lets a later row replace an earlier one, whereas the scans take the first.
        // The two agree because no three-letter code occurs twice in the table; a repeated one
        // with a different partner would split them.
        for (const TwoLetterRow& row : kTwoLetterRows)
            map[row.code3 & kLow24] = row.code2 & kLow24;
        return map;
    }();
    return sMap;
}

}   // namespace

namespace UQTUtils {

uint32_t ISO639_2ToISO639_1(uint32_t code)
{
    const auto& map = TwoLetterMap();
    const auto it = map.find(code & kLow24);
    // A hit has a space in bits 16-23, as in 0x20656E, which tells it from an unknown three-letter
    // code that comes back unchanged. Case is not folded, so 'ENG' returns as 0x454E47.
    return it == map.end() ? code & kLow24 : it->second;
}

// Returns the entry with both padding spaces, unlike the map version, and 0 for a miss, so the
// result can be tested directly.
uint32_t ISO639_2ToISO639_1ByTable(uint32_t code)
{
    if (!InRange3(code))
        return 0;
    const TwoLetterRow* row = FindByCode3(code);
    return row ? row->code2 : 0;
}

uint32_t ISO639_1ToISO639_2(uint32_t code)
{
    if (!InRange2(code))
        return 0;
    // Where a language has two three-letter codes, the row order picks the answer: 'de' gives
    // 'deu' (0x20646575) because that row precedes 'ger', while 'nl' gives 'dut'.
    for (const TwoLetterRow& row : kTwoLetterRows)
        if ((row.code2 & kLow16) == (code & kLow16))
            return row.code3;
    return 0;
}

// Consults the two-letter table only. 'gla' yields 0 here although ISO639_2ToMacLanguageCode knows
// it as 144.
int IsISO639_2Code(uint32_t code) { return InRange3(code) && FindByCode3(code) ? 1 : 0; }

// Works because each stored three-letter entry has a space in its top byte and so is never 0.
int IsISO639_1Code(uint32_t code) { return ISO639_1ToISO639_2(code) ? 1 : 0; }

int ISO639_2ToMacLanguageCode(uint32_t code)
{
    if (!InRange3(code))
        return 32767;
    // Scans the Mac table on its own, so a code needs no two-letter partner to be found.
    for (const MacRow& row : kMacRows)
        if ((row.code3 & kLow24) == (code & kLow24))
            return row.mac;
    return 32767;
}

uint32_t MacLanguageCodeToISO639_2(int macCode)
{
    // Turns away 32767, the unknown marker of ISO639_2ToMacLanguageCode, so a failed conversion
    // fed back in gives 0. Negative values pass this test but match no row and end at 0 as well.
    if (macCode > 32766)
        return 0;
    for (const MacRow& row : kMacRows)
        if (row.mac == macCode)
            return row.code3;
    return 0;
}

}   // namespace UQTUtils
