// Byte encodings of CFString: our own tables for MacRoman, ASCII, Latin-1 and Windows-1252, code for the
// Unicode forms, and glibc iconv for the other legacy encodings.
#include "CFInternal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <cerrno>
#include <iconv.h>

namespace cf {
namespace {

// Converts text between the bytes of a CFStringEncoding and UTF-16 units. KindOf sorts an encoding
// number into a family, and Decode and Encode both switch on the result. The decoders append to
// the caller's string and answer false on malformed input. Encode takes one character at a time
// and passes its bytes to a Sink, which stores or merely counts them, and stops at the first
// character that has no form or no room. The tables are constant and iconv descriptors live for
// one call, so no conversion state passes from one call to the next.
constexpr char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7,
    0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5,
    0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9,
    0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248,
    0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7,
    0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD,
    0x02DB, 0x02C7};

// Windows-1252 0x80..0x9F; the five unassigned bytes map to the C1 controls of the same value so that every
// byte survives a round trip.
constexpr char16_t kCP1252C1[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// UTF16 and UTF32 without a suffix take their byte order from a mark or a default, while the BE
// and LE kinds fix it. HZ stands apart from Iconv because its bytes are rewritten here first. None
// means the number is unknown.
enum class Kind { Table, UTF8, UTF16, UTF16BE, UTF16LE, UTF32, UTF32BE, UTF32LE, Iconv, HZ, None };

// Both directions look at c1 first, then identityLimit, then high. Byte 0x80 therefore gives
// U+20AC with kCP1252 but U+0080 with kLatin1.
struct TableCodec {
    const char16_t* high;   // 128 entries for bytes 0x80..0xFF, or null
    // When high is set this must be at least 0x80, because the index into high is the byte minus
    // 0x80. A limit of 0x100 covers every byte, so high is not reached.
    int identityLimit;      // bytes below this map to themselves
    const char16_t* c1;     // 32 entries for 0x80..0x9F (Windows-1252), else null
};

const TableCodec kMacRoman{kMacRomanHigh, 0x80, nullptr};
// With no high table and a limit of 0x80, a byte of 0x80 or more makes decoding fail instead of
// being replaced.
const TableCodec kASCII{nullptr, 0x80, nullptr};
const TableCodec kLatin1{nullptr, 0x100, nullptr};
const TableCodec kCP1252{nullptr, 0x100, kCP1252C1};

// Returns a pointer to a constant object that callers don't own. KindOf answers Table exactly when
// this is non-null, which is why Decode and Encode dereference it without a test.
const TableCodec* TableFor(CFStringEncoding e)
{
    switch (e) {
    case kCFStringEncodingMacRoman: return &kMacRoman;
    case kCFStringEncodingASCII: return &kASCII;
    case kCFStringEncodingISOLatin1: return &kLatin1;
    case kCFStringEncodingWindowsLatin1: return &kCP1252;
    default: return nullptr;
    }
}

struct IconvName {
    CFStringEncoding encoding;
    const char* name;
};
// The search takes the first entry with a matching number, so numbers must be unique, but several
// may share a converter, as 0x0420 and kCFStringEncodingMacJapanese share CP932. The names go
// straight to iconv_open, so they must be spelled as iconv knows them.
constexpr IconvName kIconvNames[] = {
    {kCFStringEncodingMacJapanese, "CP932"},
    {kCFStringEncodingMacChineseTrad, "BIG5"},
    {kCFStringEncodingMacKorean, "EUC-KR"},
    {kCFStringEncodingMacCyrillic, "MAC-CYRILLIC"},
    {kCFStringEncodingMacChineseSimp, "EUC-CN"},
    {kCFStringEncodingMacCentralEurRoman, "MAC-CENTRALEUROPE"},
    {0x0202, "ISO-8859-2"},
    {0x0203, "ISO-8859-3"},
    {0x0204, "ISO-8859-4"},
    {0x0205, "ISO-8859-5"},
    {0x0206, "ISO-8859-6"},
    {0x0207, "ISO-8859-7"},
    {0x0208, "ISO-8859-8"},
    {0x0209, "ISO-8859-9"},
    {0x020A, "ISO-8859-10"},
    {0x020B, "ISO-8859-11"},
    {0x020D, "ISO-8859-13"},
    {0x020E, "ISO-8859-14"},
    {0x020F, "ISO-8859-15"},
    {0x0210, "ISO-8859-16"},
    {0x0400, "CP437"},
    {0x0405, "CP737"},
    {0x0406, "CP775"},
    {0x0410, "CP850"},
    {0x0412, "CP852"},
    {0x0413, "CP855"},
    {0x0414, "CP857"},
    {0x0415, "CP860"},
    {0x0416, "CP861"},
    {0x0417, "CP862"},
    {0x0418, "CP863"},
    {0x0419, "CP864"},
    {0x041A, "CP865"},
    {0x041B, "CP866"},
    {0x041C, "CP869"},
    {0x041D, "CP874"},
    {0x0420, "CP932"},
    {0x0421, "CP936"},
    {0x0422, "CP949"},
    {0x0423, "CP950"},
    {0x0501, "CP1250"},
    {0x0502, "CP1251"},
    {0x0503, "CP1253"},
    {0x0504, "CP1254"},
    {0x0505, "CP1255"},
    {0x0506, "CP1256"},
    {0x0507, "CP1257"},
    {0x0508, "CP1258"},
    {0x0510, "JOHAB"},
    {0x0630, "GB2312"},
    {0x0631, "GBK"},
    {0x0632, "GB18030"},
    {0x0640, "EUC-KR"},
    {0x0641, "JOHAB"},
    {0x0820, "ISO-2022-JP"},
    {0x0821, "ISO-2022-JP-2"},
    {0x0830, "ISO-2022-CN"},
    {0x0831, "ISO-2022-CN-EXT"},
    {0x0840, "ISO-2022-KR"},
    {0x0920, "EUC-JP"},
    {0x0930, "EUC-CN"},
    {0x0931, "EUC-TW"},
    {0x0940, "EUC-KR"},
    {0x0A01, "SHIFT_JIS"},
    {0x0A02, "KOI8-R"},
    {0x0A03, "BIG5"},
    {0x0A06, "BIG5-HKSCS"},
    {0x0A07, "VISCII"},
    {0x0A08, "KOI8-U"},
    {0x0C01, "IBM037"},
};

const char* IconvNameFor(CFStringEncoding e)
{
    for (const IconvName& n : kIconvNames)
        if (n.encoding == e)
            return n.name;
    return nullptr;
}

// Asks the tables first, then the Unicode forms and HZ, and the iconv list last. Adding a plain
// iconv encoding needs just a new row in kIconvNames, whereas a new Kind also needs a case in
// MaxBytesPerUnit, Decode and Encode.
Kind KindOf(CFStringEncoding e)
{
    if (TableFor(e))
        return Kind::Table;
    switch (e) {
    case kCFStringEncodingUTF8: return Kind::UTF8;
    case kCFStringEncodingUnicode:
    case 0x0101:   // the older two-byte ISO 10646 form: the same units
        return Kind::UTF16;
    case kCFStringEncodingUTF16BE: return Kind::UTF16BE;
    case kCFStringEncodingUTF16LE: return Kind::UTF16LE;
    case kCFStringEncodingUTF32: return Kind::UTF32;
    case kCFStringEncodingUTF32BE: return Kind::UTF32BE;
    case kCFStringEncodingUTF32LE: return Kind::UTF32LE;
    case kCFStringEncodingHZ_GB_2312: return Kind::HZ;
    default: return IconvNameFor(e) ? Kind::Iconv : Kind::None;
    }
}

constexpr bool kHostLittle = std::endian::native == std::endian::little;

// Splits a code point above U+FFFF into a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
// upper bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00. Callers must already have
// refused values above 0x10FFFF and lone surrogates, as nothing is tested here.
void AppendCodePoint(std::u16string& out, char32_t cp)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(char16_t(0xD800 + (cp >> 10)));
        out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(char16_t(cp));
    }
}

// Strict decoding: a stray continuation byte, a cut-off sequence, an overlong form, a surrogate or
// a value past U+10FFFF ends it with false. Units appended before that point stay in out.
bool DecodeUTF8(const UInt8* p, size_t n, std::u16string& out)
{
    size_t i = 0;
    while (i < n) {
        UInt8 c = p[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        int extra;
        // min is the smallest value that needs this sequence length. C0 80 decodes to 0, which is
        // below 0x80, so the overlong form is refused.
        char32_t cp, min;
        if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; min = 0x10000; }
        else return false;
        // Must come before the loop below, which reads p[i + extra]. Since i < n, the subtraction
        // can't wrap.
        if (size_t(extra) > n - i - 1)
            return false;
        for (int k = 1; k <= extra; ++k) {
            UInt8 t = p[i + k];
            if ((t & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends
            // as 0x20AC.
            cp = (cp << 6) | (t & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        AppendCodePoint(out, cp);
        i += size_t(extra) + 1;
    }
    return true;
}

// Fails only on an odd byte count, before anything is appended. Surrogates are not checked for
// pairing, so a lone one is kept, matching what Encode does for the UTF-16 kinds.
bool DecodeUTF16(const UInt8* p, size_t n, bool little, std::u16string& out)
{
    if (n % 2)
        return false;
    out.reserve(out.size() + n / 2);
    for (size_t i = 0; i < n; i += 2)
        out.push_back(little ? char16_t(p[i] | (p[i + 1] << 8)) : char16_t((p[i] << 8) | p[i + 1]));
    return true;
}

bool DecodeUTF32(const UInt8* p, size_t n, bool little, std::u16string& out)
{
    if (n % 4)
        return false;
    for (size_t i = 0; i < n; i += 4) {
        // The top byte is widened to char32_t before the shift; as a plain int, a value of 0x80 or
        // more would be shifted into the sign bit.
        char32_t cp = little ? char32_t(p[i] | (p[i + 1] << 8) | (p[i + 2] << 16) | (char32_t(p[i + 3]) << 24))
                             : char32_t((char32_t(p[i]) << 24) | (p[i + 1] << 16) | (p[i + 2] << 8) | p[i + 3]);
        // Refusing surrogate values here also keeps two separate 32-bit words from joining into a
        // pair in the UTF-16 result.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        AppendCodePoint(out, cp);
    }
    return true;
}

bool DecodeTable(const TableCodec& t, const UInt8* p, size_t n, std::u16string& out)
{
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) {
        UInt8 c = p[i];
        // c1 has to be tried before identityLimit: the limit of 0x100 would otherwise let
        // 0x80..0x9F through unchanged. Byte 0x93 reads entry 0x13 and gives U+201C.
        if (t.c1 && c >= 0x80 && c < 0xA0)
            out.push_back(t.c1[c - 0x80]);
        else if (c < t.identityLimit)
            out.push_back(c);
        else if (t.high)
            out.push_back(t.high[c - 0x80]);
        else
            return false;
    }
    return true;
}

// The byte of one unit in a table encoding, or -1.
int EncodeTableUnit(const TableCodec& t, char16_t u)
{
    // The result is an int so that -1 stays distinct from all byte values up to 0xFF. For
    // Windows-1252, U+20AC is found at entry 0 and gives 0x80. U+0081 sits in its own slot and
    // gives 0x81, but U+0080 gives -1 because that slot holds U+20AC.
    if (t.c1) {
        if (u >= 0x80 && u < 0xA0) {
            // A C1 control is only valid where the table keeps it.
            return t.c1[u - 0x80] == u ? int(u) : -1;
        }
        for (int i = 0; i < 32; ++i)
            if (t.c1[i] == u)
                return 0x80 + i;
    }
    if (u < t.identityLimit)
        return u;
    // A linear search for the reverse mapping: U+00C4 is entry 0 of the MacRoman table and gives
    // 0x80.
    if (t.high)
        for (int i = 0; i < 128; ++i)
            if (t.high[i] == u)
                return 0x80 + i;
    return -1;
}

// Owns one iconv descriptor and closes it on every way out of the using function. It is held as a
// local or through unique_ptr and not copied, so each descriptor is closed once.
class Iconv {
public:
    Iconv(const char* to, const char* from) : mCd(iconv_open(to, from)) {}
    ~Iconv()
    {
        if (Ok())
            iconv_close(mCd);
    }
    // iconv_open reports failure as -1 cast to iconv_t, not as null. Test this before using Get().
    bool Ok() const { return mCd != iconv_t(-1); }
    iconv_t Get() const { return mCd; }

private:
    iconv_t mCd;
};

// Converts the whole input in one go into a scratch buffer, so out is untouched when anything
// fails. The target is named with the host's byte order, which lets the bytes be read back as
// char16_t and keeps iconv from writing a byte-order mark.
bool DecodeIconv(const char* name, const UInt8* p, size_t n, std::u16string& out)
{
    Iconv cd(kHostLittle ? "UTF-16LE" : "UTF-16BE", name);
    if (!cd.Ok())
        return false;
    // Room for two units per input byte plus 8 spare: 3 bytes of input get 14 units, or 28 bytes.
    std::u16string buffer(n * 2 + 8, u'\0');
    // iconv takes a non-const char** for its input although it doesn't modify the bytes, hence the
    // cast.
    char* in = const_cast<char*>(reinterpret_cast<const char*>(p));
    size_t inLeft = n;
    char* outP = reinterpret_cast<char*>(buffer.data());
    size_t outLeft = buffer.size() * 2;
    // An invalid sequence, a character cut off at the end and a full buffer all come back as -1,
    // so each makes the whole decode fail.
    if (iconv(cd.Get(), &in, &inLeft, &outP, &outLeft) == size_t(-1))
        return false;
    // A call without input flushes the converter. Some hold back a character that could still
    // combine with the next one, and it would be lost without this step.
    if (iconv(cd.Get(), nullptr, nullptr, &outP, &outLeft) == size_t(-1))
        return false;
    // Capacity less what is left gives the bytes written, halved to count units.
    out.append(buffer.data(), (buffer.size() * 2 - outLeft) / 2);
    return true;
}

// Writes bytes when they fit; false when they would overflow the buffer.
struct Sink {
    UInt8* buffer;
    CFIndex max;   // < 0: unlimited (measuring)
    CFIndex used = 0;
    // Compares with the remaining room: with max 10 and used 8, 2 bytes fit and 3 don't.
    bool Fits(size_t n) const { return max < 0 || CFIndex(n) <= max - used; }
    // Does no limit check itself, so callers ask Fits first. With a null buffer it only counts,
    // which lets the same encoding loop measure and write.
    void Put(const UInt8* b, size_t n)
    {
        if (buffer)
            std::copy(b, b + n, buffer + used);
        used += CFIndex(n);
    }
};

// HZ (RFC 1843): ASCII, with "~{" ... "~}" around GB 2312 pairs written in 7 bits. It is rewritten as
// EUC-CN bytes and decoded as such; bytes with the high bit set outside "~{" are taken as EUC-CN already.
bool DecodeHZ(const UInt8* p, size_t n, std::u16string& out)
{
    // For "~{VP~}" the switches are dropped and V and P, 0x56 and 0x50, become D6 D0, one EUC-CN
    // character.
    std::string euc;
    bool gb = false;
    for (size_t i = 0; i < n; ++i) {
        UInt8 c = p[i];
        if (c == '~' && i + 1 < n) {
            UInt8 next = p[i + 1];
            // Outside "~{" a doubled tilde stands for one. Inside it, two tildes are left to the
            // pair handling below.
            if (next == '~' && !gb) {
                euc.push_back('~');
                ++i;
                continue;
            }
            // Either switch is accepted in either mode, so a repeated "~{" or "~}" just sets the
            // mode it already has.
            if (next == '{' || next == '}') {
                gb = next == '{';
                ++i;
                continue;
            }
            if (next == '\n' && !gb) {
                ++i;   // a line continuation
                continue;
            }
        }
        if (gb) {
            // Inside "~{" every byte must belong to a full pair in 0x21..0x7E. A line break or a
            // lone last byte therefore makes the decode fail.
            if (c < 0x21 || c > 0x7E || i + 1 >= n || p[i + 1] < 0x21 || p[i + 1] > 0x7E)
                return false;
            euc.push_back(char(c | 0x80));
            // Steps onto the second byte of the pair; the loop's own increment then moves past it.
            euc.push_back(char(p[++i] | 0x80));
        } else {
            euc.push_back(char(c));
        }
    }
    // EUC-CN leaves ASCII bytes as they are, so one conversion handles both modes. Text that ends
    // without a closing "~}" is accepted.
    return DecodeIconv("EUC-CN", reinterpret_cast<const UInt8*>(euc.data()), euc.size(), out);
}

}   // namespace

// Looks only at the lists above and opens no converter, so for an iconv encoding iconv_open can
// still fail later, in Decode or Encode.
bool EncodingAvailable(CFStringEncoding encoding) { return KindOf(encoding) != Kind::None; }

// Returns constant strings that callers must not free. Encodings handled by iconv show their
// converter name, and a number found in neither list gives null.
const char* EncodingName(CFStringEncoding encoding)
{
    switch (encoding) {
    case kCFStringEncodingMacRoman: return "Western (Mac OS Roman)";
    case kCFStringEncodingASCII: return "Western (ASCII)";
    case kCFStringEncodingISOLatin1: return "Western (ISO Latin 1)";
    case kCFStringEncodingWindowsLatin1: return "Western (Windows Latin 1)";
    case kCFStringEncodingUTF8: return "Unicode (UTF-8)";
    case kCFStringEncodingUnicode: return "Unicode (UTF-16)";
    case kCFStringEncodingUTF16BE: return "Unicode (UTF-16BE)";
    case kCFStringEncodingUTF16LE: return "Unicode (UTF-16LE)";
    case kCFStringEncodingUTF32: return "Unicode (UTF-32)";
    case kCFStringEncodingUTF32BE: return "Unicode (UTF-32BE)";
    case kCFStringEncodingUTF32LE: return "Unicode (UTF-32LE)";
    case kCFStringEncodingHZ_GB_2312: return "Simplified Chinese (HZ GB 2312)";
    default: return IconvNameFor(encoding);
    }
}

// A bound for each UTF-16 unit, not for each character, used to size buffers. The byte-order mark
// that Encode puts before external text comes on top of it.
CFIndex MaxBytesPerUnit(CFStringEncoding encoding)
{
    switch (KindOf(encoding)) {
    case Kind::Table: return 1;
    // One unit below U+10000 takes at most 3 bytes. A surrogate pair takes 4 for two units, so 3
    // per unit covers it: 10 units need at most 30 bytes.
    case Kind::UTF8: return 3;
    case Kind::UTF16:
    case Kind::UTF16BE:
    case Kind::UTF16LE: return 2;
    case Kind::UTF32:
    case Kind::UTF32BE:
    case Kind::UTF32LE: return 4;
    case Kind::HZ: return 4;
    case Kind::Iconv:
        // Tests the high byte of the number, so 0x0820, 0x0830 and 0x0840 all match.
        if ((encoding & 0xFF00) == 0x0800)
            return 8;   // ISO 2022 escape sequences
        if (encoding == kCFStringEncodingGB_18030_2000 || encoding == kCFStringEncodingEUC_JP ||
            encoding == kCFStringEncodingEUC_TW)
            return 4;
        return 2;
    case Kind::None: return 0;
    }
    return 0;
}

// Appends to out without clearing it, and after a false result out may hold the units decoded
// before the bad byte. The external flag affects UTF-8, UTF-16 and UTF-32 without a fixed order;
// the other kinds ignore it.
bool Decode(const UInt8* p, size_t n, CFStringEncoding encoding, bool external, std::u16string& out)
{
    switch (KindOf(encoding)) {
    case Kind::Table: return DecodeTable(*TableFor(encoding), p, n, out);
    case Kind::UTF8:
        // The three bytes of the mark are dropped only from external data. Otherwise they decode
        // like any character, to U+FEFF.
        if (external && n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
            p += 3;
            n -= 3;
        }
        return DecodeUTF8(p, n, out);
    case Kind::UTF16: {
        // A byte-order mark is consumed and decides the order; without one an external representation is
        // big-endian and an internal one in host order.
        bool little = external ? false : kHostLittle;
        // The mark overrides the default either way: FE FF 00 41 is read as big-endian and gives
        // the single unit 0x0041.
        if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
            little = p[0] == 0xFF;
            p += 2;
            n -= 2;
        }
        return DecodeUTF16(p, n, little, out);
    }
    // With the order fixed by the encoding, a leading mark is not removed and comes out as a
    // U+FEFF unit.
    case Kind::UTF16BE: return DecodeUTF16(p, n, false, out);
    case Kind::UTF16LE: return DecodeUTF16(p, n, true, out);
    case Kind::UTF32: {
        bool little = external ? false : kHostLittle;
        // All four bytes are compared, because FF FE alone is not a UTF-32 mark.
        if (n >= 4 && p[0] == 0xFF && p[1] == 0xFE && p[2] == 0 && p[3] == 0) {
            little = true;
            p += 4;
            n -= 4;
        } else if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF) {
            little = false;
            p += 4;
            n -= 4;
        }
        return DecodeUTF32(p, n, little, out);
    }
    case Kind::UTF32BE: return DecodeUTF32(p, n, false, out);
    case Kind::UTF32LE: return DecodeUTF32(p, n, true, out);
    case Kind::Iconv: return DecodeIconv(IconvNameFor(encoding), p, n, out);
    case Kind::HZ: return DecodeHZ(p, n, out);
    case Kind::None: return false;
    }
    return false;
}

// Returns how many UTF-16 units were consumed; the byte count goes to usedBytes. A result below
// count means the conversion stopped early, for lack of room or at a character without a form when
// lossByte is 0. A valid surrogate pair is consumed whole, so callers can resume at the returned
// index.
size_t Encode(const char16_t* units, size_t count, CFStringEncoding encoding, UInt8 lossByte, bool external,
              UInt8* buffer, CFIndex maxBytes, CFIndex* usedBytes)
{
    // Without a buffer a positive maxBytes still limits the count, while 0 or less means no limit.
    // A call with a null buffer and 0 therefore measures the whole string.
    Sink sink{buffer, buffer ? maxBytes : (maxBytes > 0 ? maxBytes : -1)};
    size_t done = 0;
    const Kind kind = KindOf(encoding);
    // Every return goes through here so that usedBytes is set even when nothing was converted.
    // usedBytes may be null.
    auto finish = [&](size_t n) {
        if (usedBytes)
            *usedBytes = sink.used;
        return n;
    };
    if (kind == Kind::None)
        return finish(0);
    if (kind == Kind::HZ) {
        // Each character through EUC-CN, then written in HZ's 7-bit form with mode switches; room is kept
        // for the closing "~}".
        Iconv gbcd("EUC-CN", "UTF-32LE");
        if (!gbcd.Ok())
            return finish(0);
        bool gb = false;
        while (done < count) {
            size_t span = 1;
            char32_t cp = units[done];
            if (cp >= 0xD800 && cp <= 0xDBFF && done + 1 < count && units[done + 1] >= 0xDC00 && units[done + 1] <= 0xDFFF) {
                // 0xD83D with 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (units[done + 1] - 0xDC00);
                span = 2;
            }
            // Laid out low byte first by hand to match the "UTF-32LE" converter on any host.
            UInt8 in[4] = {UInt8(cp), UInt8(cp >> 8), UInt8(cp >> 16), UInt8(cp >> 24)};
            UInt8 euc[8];
            char* inP = reinterpret_cast<char*>(in);
            char* outP = reinterpret_cast<char*>(euc);
            size_t inLeft = 4, outLeft = sizeof euc;
            bool valid = !(cp >= 0xD800 && cp <= 0xDFFF) &&
                         iconv(gbcd.Get(), &inP, &inLeft, &outP, &outLeft) != size_t(-1);
            size_t m = sizeof euc - outLeft;
            UInt8 bytes[8];
            size_t k = 0;
            // The length of the EUC-CN form tells the mode: one byte is ASCII, two are a GB 2312
            // pair.
            bool wantGB = valid && m == 2;
            if (!valid || (m != 1 && m != 2)) {
                if (lossByte == 0)
                    break;
                euc[0] = lossByte;
                m = 1;
                wantGB = false;
            }
            // A switch is written only when the mode changes, so a run of Chinese characters
            // shares one "~{".
            if (wantGB != gb) {
                bytes[k++] = '~';
                bytes[k++] = wantGB ? '{' : '}';
            }
            if (wantGB) {
                bytes[k++] = euc[0] & 0x7F;
                bytes[k++] = euc[1] & 0x7F;
            } else {
                if (euc[0] == '~')
                    bytes[k++] = '~';
                bytes[k++] = euc[0];
            }
            // In GB mode two more bytes are kept back. A first Chinese character needs 4 bytes,
            // "~{" and its pair, but is accepted only if 6 fit. That reserve is why the closing
            // "~}" below needs no test.
            if (!sink.Fits(k + (wantGB ? 2 : 0)))
                break;
            sink.Put(bytes, k);
            // Changed only after the bytes are stored, so when the loop breaks gb still describes
            // the output so far.
            gb = wantGB;
            done += span;
        }
        if (gb) {
            const UInt8 close[2] = {'~', '}'};
            sink.Put(close, 2);
        }
        return finish(done);
    }

    // Only the kinds without a fixed order get a mark, written in host order to agree with the
    // units that follow. Empty text gets none and stays empty.
    if (external && count > 0 && (kind == Kind::UTF16 || kind == Kind::UTF32)) {
        const UInt8 bom16[2] = {kHostLittle ? UInt8(0xFF) : UInt8(0xFE), kHostLittle ? UInt8(0xFE) : UInt8(0xFF)};
        const UInt8 bom32[4] = {kHostLittle ? UInt8(0xFF) : UInt8(0), kHostLittle ? UInt8(0xFE) : UInt8(0),
                                kHostLittle ? UInt8(0) : UInt8(0xFE), kHostLittle ? UInt8(0) : UInt8(0xFF)};
        size_t n = kind == Kind::UTF16 ? 2 : 4;
        if (!sink.Fits(n))
            return finish(0);
        sink.Put(kind == Kind::UTF16 ? bom16 : bom32, n);
    }

    // Set only for Kind::Iconv, and the test after the loop relies on that. One descriptor serves
    // all characters because encodings such as ISO-2022-JP carry a shift state from one to the
    // next.
    std::unique_ptr<Iconv> cd;
    if (kind == Kind::Iconv) {
        cd = std::make_unique<Iconv>(IconvNameFor(encoding), "UTF-32LE");
        if (!cd->Ok())
            return finish(0);
    }

    while (done < count) {
        char16_t u = units[done];
        size_t span = 1;
        char32_t cp = u;
        bool valid = true;
        if (u >= 0xD800 && u <= 0xDBFF && done + 1 < count && units[done + 1] >= 0xDC00 && units[done + 1] <= 0xDFFF) {
            cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[done + 1] - 0xDC00);
            span = 2;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            valid = false;   // an unpaired surrogate has no form in a byte encoding
        }
        UInt8 bytes[16];
        size_t n = 0;
        switch (kind) {
        case Kind::Table: {
            // Looks up u rather than cp. For a surrogate pair u is the high half, which no table
            // contains, so the pair as a whole counts as having no form.
            int b = EncodeTableUnit(*TableFor(encoding), u);
            if (b >= 0)
                bytes[n++] = UInt8(b);
            else
                valid = false;
            break;
        }
        case Kind::UTF8:
            if (!valid)
                break;
            if (cp < 0x80) {
                bytes[n++] = UInt8(cp);
            } else if (cp < 0x800) {
                bytes[n++] = UInt8(0xC0 | (cp >> 6));
                bytes[n++] = UInt8(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                bytes[n++] = UInt8(0xE0 | (cp >> 12));
                bytes[n++] = UInt8(0x80 | ((cp >> 6) & 0x3F));
                bytes[n++] = UInt8(0x80 | (cp & 0x3F));
            } else {
                // U+1F600 becomes F0 9F 98 80.
                bytes[n++] = UInt8(0xF0 | (cp >> 18));
                bytes[n++] = UInt8(0x80 | ((cp >> 12) & 0x3F));
                bytes[n++] = UInt8(0x80 | ((cp >> 6) & 0x3F));
                bytes[n++] = UInt8(0x80 | (cp & 0x3F));
            }
            break;
        case Kind::UTF16:
        case Kind::UTF16BE:
        case Kind::UTF16LE: {
            // UTF-16 carries every unit, paired or not.
            bool little = kind == Kind::UTF16LE || (kind == Kind::UTF16 && kHostLittle);
            for (size_t k = 0; k < span; ++k) {
                char16_t w = units[done + k];
                bytes[n++] = little ? UInt8(w) : UInt8(w >> 8);
                bytes[n++] = little ? UInt8(w >> 8) : UInt8(w);
            }
            // Clears the mark set for an unpaired surrogate, which would otherwise be replaced by
            // lossByte or stop the loop.
            valid = true;
            break;
        }
        case Kind::UTF32:
        case Kind::UTF32BE:
        case Kind::UTF32LE: {
            if (!valid)
                break;
            bool little = kind == Kind::UTF32LE || (kind == Kind::UTF32 && kHostLittle);
            // Little-endian shifts by 0, 8, 16, 24 and big-endian by 24, 16, 8, 0.
            for (int k = 0; k < 4; ++k)
                bytes[n++] = UInt8(cp >> (little ? 8 * k : 8 * (3 - k)));
            break;
        }
        case Kind::Iconv: {
            if (!valid)
                break;
            UInt8 in[4] = {UInt8(cp), UInt8(cp >> 8), UInt8(cp >> 16), UInt8(cp >> 24)};
            char* inP = reinterpret_cast<char*>(in);
            size_t inLeft = 4;
            char* outP = reinterpret_cast<char*>(bytes);
            size_t outLeft = sizeof bytes;
            if (iconv(cd->Get(), &inP, &inLeft, &outP, &outLeft) == size_t(-1))
                valid = false;
            else
                n = sizeof bytes - outLeft;
            break;
        }
        case Kind::HZ:
        case Kind::None: break;
        }
        // One lossByte replaces the whole character, so a surrogate pair costs a single byte. Zero
        // means no replacement, and the loop ends before this character.
        if (!valid) {
            if (lossByte == 0)
                break;
            n = 0;
            bytes[n++] = lossByte;
        }
        // A character is stored completely or not at all. With room for 5 bytes and two 3-byte
        // UTF-8 characters, one is written and 1 is returned.
        if (!sink.Fits(n))
            break;
        sink.Put(bytes, n);
        done += span;
    }
    // A call without input makes a stateful converter emit the bytes that return it to its initial
    // state, such as the closing escape of ISO-2022-JP. Stateless encodings add nothing.
    if (cd) {
        UInt8 tail[16];
        char* outP = reinterpret_cast<char*>(tail);
        size_t outLeft = sizeof tail;
        if (iconv(cd->Get(), nullptr, nullptr, &outP, &outLeft) != size_t(-1) && sink.Fits(sizeof tail - outLeft))
            sink.Put(tail, sizeof tail - outLeft);
    }
    return finish(done);
}

}   // namespace cf
