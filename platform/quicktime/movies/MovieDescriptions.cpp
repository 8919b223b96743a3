// Sample descriptions between their host-order form in memory and their big-endian form in 'stsd', and the
// media languages of 'mdhd'.

#include "private/MovieFile.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// Reverses the multi-byte numbers of a sample description in place, and translates the language
// field of a media header to and from Mac language codes. Offset and width tables describe each
// layout; SwapDescription picks them from the media type, format and version, and Swap applies
// them the same way in both directions. The language functions are separate and search two
// constant tables. No state is kept between calls.
struct Field {
    UInt16 offset;
    UInt8 width;   // 2, 4 or 8 bytes
};

// The first 16 bytes of every description.
constexpr Field kHeader[] = {{0, 4}, {4, 4}, {8, 4}, {12, 2}, {14, 2}};
// The jump from 48 to 82 passes over the 32-byte codec name at 50, a byte string with no order to
// change.
constexpr Field kVideo[] = {{16, 2}, {18, 2}, {20, 4}, {24, 4}, {28, 4}, {32, 2}, {34, 2},
                            {36, 4}, {40, 4}, {44, 4}, {48, 2}, {82, 2}, {84, 2}};
constexpr Field kSound0[] = {{16, 2}, {18, 2}, {20, 4}, {24, 2}, {26, 2}, {28, 2}, {30, 2}, {32, 4}};
constexpr Field kSound1[] = {{36, 4}, {40, 4}, {44, 4}, {48, 4}};
// Covers the same bytes from 36 on as kSound1, so a description may take one of the two, not both.
// The 8-byte number at 40 must be reversed whole, not as two halves.
constexpr Field kSound2[] = {{36, 4}, {40, 8}, {48, 4}, {52, 4}, {56, 4}, {60, 4}, {64, 4}, {68, 4}};
constexpr Field kText[] = {{16, 4}, {20, 4}, {24, 2}, {26, 2}, {28, 2}, {30, 2}, {32, 2}, {34, 2}, {36, 2},
                           {38, 4}, {42, 2}, {44, 2}, {46, 2}, {50, 2}, {52, 2}, {54, 2}, {56, 2}};
constexpr Field kTimeCode[] = {{16, 4}, {20, 4}, {24, 4}, {28, 4}};
constexpr Field kTimedText[] = {{16, 4}, {26, 2}, {28, 2}, {30, 2}, {32, 2}, {34, 2}, {36, 2}, {38, 2}};

template <size_t N>
void Swap(std::vector<UInt8>& d, const Field (&fields)[N])
{
    // A field that would run past the end is skipped, not cut: {20, 4} needs 24 bytes, so a
    // 22-byte description keeps those bytes as they are.
    for (const Field& f : fields)
        if (size_t(f.offset) + f.width <= d.size())
            std::reverse(d.begin() + f.offset, d.begin() + f.offset + f.width);
}

SInt16 Version(const std::vector<UInt8>& d, bool bigEndian)
{
    // The -1 for short data falls outside the versions 0 to 2 that the sound branch accepts.
    if (d.size() < 18)
        return -1;
    if (bigEndian)
        return SInt16(LoadBE16(&d[16]));
    SInt16 v;
    std::memcpy(&v, &d[16], 2);
    return v;
}

OSType Format(const std::vector<UInt8>& d, bool bigEndian)
{
    if (d.size() < 8)
        return 0;
    if (bigEndian)
        return LoadBE32(&d[4]);
    OSType t;
    std::memcpy(&t, &d[4], 4);
    return t;
}

// Swaps are their own inverse; only the layout choice reads a field, in the order it is in now.
void SwapDescription(std::vector<UInt8>& d, OSType mediaType, bool fromBigEndian)
{
    // Format and version must be read before any Swap, because kHeader reverses the format at 4
    // and kSound0 the version at 16.
    const OSType format = Format(d, fromBigEndian);
    const SInt16 version = Version(d, fromBigEndian);
    Swap(d, kHeader);
    if (format == FourCC("tx3g")) {
        if (d.size() >= 46)
            Swap(d, kTimedText);
    } else if (mediaType == FourCC("vide")) {
        if (d.size() >= 86)
            Swap(d, kVideo);
    } else if (mediaType == FourCC("soun")) {
        // An unknown sound version gets only its header swapped. The opposite call makes the same
        // choice, so a round trip still restores the bytes.
        if (d.size() < 36 || version < 0 || version > 2)
            return;
        Swap(d, kSound0);
        if (version == 1 && d.size() >= 52)
            Swap(d, kSound1);
        if (version == 2 && d.size() >= 72)
            Swap(d, kSound2);
    } else if (mediaType == FourCC("text")) {
        if (d.size() >= 59)
            Swap(d, kText);
    } else if (mediaType == FourCC("tmcd") || format == FourCC("tmcd")) {
        if (d.size() >= 34)
            Swap(d, kTimeCode);
    }
}

// Mac language codes and their ISO 639-2/T codes, as the published table numbers them.
struct Language {
    SInt16 mac;
    std::string_view iso;
};
// Some ISO codes occur more than once, and a search by ISO code takes the first, so the order
// matters: "nld" gives 4, although 34 also maps to "nld".
constexpr Language kLanguages[] = {
    {0, "eng"},   {1, "fra"},   {2, "deu"},   {3, "ita"},   {4, "nld"},   {5, "swe"},   {6, "spa"},
    {7, "dan"},   {8, "por"},   {9, "nor"},   {10, "heb"},  {11, "jpn"},  {12, "ara"},  {13, "fin"},
    {14, "ell"},  {15, "isl"},  {16, "mlt"},  {17, "tur"},  {18, "hrv"},  {19, "zho"},  {20, "urd"},
    {21, "hin"},  {22, "tha"},  {23, "kor"},  {24, "lit"},  {25, "pol"},  {26, "hun"},  {27, "est"},
    {28, "lav"},  {29, "sme"},  {30, "fao"},  {31, "fas"},  {32, "rus"},  {33, "zho"},  {34, "nld"},
    {35, "gle"},  {36, "sqi"},  {37, "ron"},  {38, "ces"},  {39, "slk"},  {40, "slv"},  {41, "yid"},
    {42, "srp"},  {43, "mkd"},  {44, "bul"},  {45, "ukr"},  {46, "bel"},  {47, "uzb"},  {48, "kaz"},
    {49, "aze"},  {50, "aze"},  {51, "hye"},  {52, "kat"},  {53, "mol"},  {54, "kir"},  {55, "tgk"},
    {56, "tuk"},  {57, "mon"},  {58, "mon"},  {59, "pus"},  {60, "kur"},  {61, "kas"},  {62, "snd"},
    {63, "bod"},  {64, "nep"},  {65, "san"},  {66, "mar"},  {67, "ben"},  {68, "asm"},  {69, "guj"},
    {70, "pan"},  {71, "ori"},  {72, "mal"},  {73, "kan"},  {74, "tam"},  {75, "tel"},  {76, "sin"},
    {77, "mya"},  {78, "khm"},  {79, "lao"},  {80, "vie"},  {81, "ind"},  {82, "tgl"},  {83, "msa"},
    {84, "msa"},  {85, "amh"},  {86, "tir"},  {87, "orm"},  {88, "som"},  {89, "swa"},  {90, "kin"},
    {91, "run"},  {92, "nya"},  {93, "mlg"},  {94, "epo"},  {128, "cym"}, {129, "eus"}, {130, "cat"},
    {131, "lat"}, {132, "que"}, {133, "grn"}, {134, "aym"}, {135, "tat"}, {136, "uig"}, {137, "dzo"},
    {138, "jav"}, {139, "sun"}, {140, "glg"}, {141, "afr"}, {142, "bre"}, {143, "iku"}, {144, "gla"},
    {145, "glv"}, {146, "gle"}, {147, "ton"}, {148, "grc"}, {149, "kal"}, {150, "aze"}, {151, "nno"},
};
// Bibliographic forms that files also carry.
struct Alias {
    std::string_view bibliographic, terminology;
};
constexpr Alias kBibliographic[] = {{"fre", "fra"}, {"ger", "deu"}, {"dut", "nld"}, {"gre", "ell"}, {"ice", "isl"},
                                    {"chi", "zho"}, {"per", "fas"}, {"alb", "sqi"}, {"rum", "ron"}, {"cze", "ces"},
                                    {"slo", "slk"}, {"mac", "mkd"}, {"arm", "hye"}, {"geo", "kat"}, {"tib", "bod"},
                                    {"bur", "mya"}, {"may", "msa"}, {"wel", "cym"}, {"baq", "eus"}};

constexpr SInt16 kLanguageUnspecified = 0x7FFF;

}   // namespace

void QTDescriptionFromBigEndian(std::vector<UInt8>& d, OSType mediaType) { SwapDescription(d, mediaType, true); }
void QTDescriptionToBigEndian(std::vector<UInt8>& d, OSType mediaType) { SwapDescription(d, mediaType, false); }

SInt16 QTMacLanguageFromMediaField(UInt16 field)
{
    // A packed code has a first letter of at least 1, shifted up by ten bits, so it starts at
    // 0x400. Anything lower is already a Mac code and is returned without a table check.
    if (field < 0x400)
        return SInt16(field);
    if (field == UInt16(kLanguageUnspecified))
        return kLanguageUnspecified;
    // Three groups of five bits, each counting from 0x60: 0x15C7 holds 5, 14 and 7, which gives
    // "eng".
    char code[3] = {char(0x60 + ((field >> 10) & 31)), char(0x60 + ((field >> 5) & 31)), char(0x60 + (field & 31))};
    std::string_view iso(code, 3);
    for (const Alias& a : kBibliographic)
        if (a.bibliographic == iso)
            iso = a.terminology;
    for (const Language& l : kLanguages)
        if (l.iso == iso)
            return l.mac;
    return kLanguageUnspecified;
}

UInt16 QTISOLanguageFieldFromMac(SInt16 macCode)
{
    // Stays in place for a code missing from the table, 0x7FFF included, and packs to 0x55C4.
    // Reading that back gives kLanguageUnspecified.
    std::string_view iso = "und";
    for (const Language& l : kLanguages)
        if (l.mac == macCode) {
            iso = l.iso;
            break;
        }
    return UInt16((iso[0] - 0x60) << 10 | (iso[1] - 0x60) << 5 | (iso[2] - 0x60));
}
