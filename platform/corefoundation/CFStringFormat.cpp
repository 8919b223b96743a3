// printf-style formatting into CFStrings, with %@ for objects and positional arguments.
#include "CFInternal.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace cf {
namespace {

// Expands a printf-style format held in UTF-16, in three passes. The directives are parsed into
// Specs, then each argument number gets a type and the va_list is read once from front to back,
// and finally literal text and converted values are joined. The arguments are read ahead because a
// va_list only moves forward and needs the right type at each step, while "n$" lets directives use
// them in any order. Strings and characters are turned into units here, and numbers and pointers
// go through snprintf.
enum class Arg { None, Int, Long, LongLong, Size, IntMax, PtrDiff, Double, LongDouble, Pointer, CString, UString, Object };

struct Spec {
    size_t begin = 0, end = 0;   // the directive's units in the format, '%' included
    char16_t conversion = 0;
    std::string flags;
    // -1 means not given, which differs from a precision of 0.
    int width = -1, precision = -1;
    int widthArg = 0, precisionArg = 0;   // argument numbers of '*' fields (1-based), 0 when none
    std::string length;
    int arg = 0;                          // 1-based, 0 for %%
    Arg type = Arg::None;
};

// Carries no tag: the type stored under the same argument number says which member is valid. All
// integer types share i, widened to long long.
union Value {
    long long i;
    double d;
    long double ld;
    const void* p;
};

bool IsDigit(char16_t c) { return c >= '0' && c <= '9'; }

// Moves i past all the digits and returns 0 when there are none. Once n reaches 100000 further
// digits are skipped, so the result stays at or below 999999 and can't overflow.
int ReadNumber(const std::u16string& f, size_t& i)
{
    int n = 0;
    while (i < f.size() && IsDigit(f[i])) {
        if (n < 100000)
            n = n * 10 + (f[i] - '0');
        ++i;
    }
    return n;
}

// An int argument also covers h and hh, since variadic calls promote those types; Format narrows
// the value later. None tells ParseSpec that the conversion is unknown.
Arg TypeFor(char16_t conv, const std::string& len)
{
    switch (conv) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        if (len == "l") return Arg::Long;
        if (len == "ll" || len == "q") return Arg::LongLong;
        if (len == "z") return Arg::Size;
        if (len == "j") return Arg::IntMax;
        if (len == "t") return Arg::PtrDiff;
        return Arg::Int;
    case 'c': case 'C': return Arg::Int;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        return len == "L" ? Arg::LongDouble : Arg::Double;
    case 'p': return Arg::Pointer;
    // With the l modifier the string is read as UTF-16 units, as for %S, and not as wchar_t.
    case 's': return len == "l" ? Arg::UString : Arg::CString;
    case 'S': return Arg::UString;
    case '@': return Arg::Object;
    default: return Arg::None;
    }
}

// Parses one directive starting at f[i] == '%'; sequential numbers come from *next.
bool ParseSpec(const std::u16string& f, size_t i, int* next, Spec& s)
{
    s.begin = i++;
    // "%%" uses up no argument, so arg stays 0.
    if (i < f.size() && f[i] == '%') {
        s.conversion = '%';
        s.end = i + 1;
        return true;
    }
    // Positional argument "n$".
    size_t save = i;
    if (i < f.size() && IsDigit(f[i])) {
        int n = ReadNumber(f, i);
        if (i < f.size() && f[i] == '$' && n > 0) {
            s.arg = n;
            ++i;
        } else {
            // Digits without '$' are not a position, so reading starts over. In "%08d" the 0 is
            // then taken as a flag and the 8 as the width.
            i = save;
        }
    }
    while (i < f.size() && (f[i] == '-' || f[i] == '+' || f[i] == ' ' || f[i] == '#' || f[i] == '0' || f[i] == '\''))
        s.flags.push_back(char(f[i++]));
    // Reads a number, "*" or "*n$". A plain star takes its argument number right away, before the
    // value does, so "%*.*f" uses argument 1 for width, 2 for precision and 3 for the value.
    auto starField = [&](int& value, int& argNo) {
        if (i < f.size() && f[i] == '*') {
            ++i;
            size_t at = i;
            int n = ReadNumber(f, i);
            if (i < f.size() && f[i] == '$' && n > 0) {
                argNo = n;
                ++i;
            } else {
                i = at;
                argNo = (*next)++;
            }
        } else if (i < f.size() && IsDigit(f[i])) {
            value = ReadNumber(f, i);
        }
    };
    starField(s.width, s.widthArg);
    if (i < f.size() && f[i] == '.') {
        ++i;
        // A dot without digits means precision 0, as in printf.
        s.precision = 0;
        starField(s.precision, s.precisionArg);
    }
    while (i < f.size() && (f[i] == 'h' || f[i] == 'l' || f[i] == 'q' || f[i] == 'L' || f[i] == 'z' || f[i] == 't' ||
                            f[i] == 'j'))
        s.length.push_back(char(f[i++]));
    if (i >= f.size())
        return false;
    s.conversion = f[i];
    s.end = i + 1;
    s.type = TypeFor(s.conversion, s.length);
    if (s.type == Arg::None)
        return false;
    if (s.arg == 0)
        s.arg = (*next)++;
    return true;
}

// Width counts UTF-16 units and longer text is never cut. Filling is with spaces, on the left
// unless the '-' flag is set: "ab" at width 5 gets three spaces in front.
void Pad(std::u16string& out, std::u16string body, const Spec& s, int width)
{
    if (width > 0 && body.size() < size_t(width)) {
        std::u16string fill(size_t(width) - body.size(), u' ');
        body = s.flags.find('-') != std::string::npos ? body + fill : fill + body;
    }
    out += body;
}

}   // namespace

std::u16string Format(const std::u16string& f, va_list args)
{
    std::vector<Spec> specs;
    int next = 1;
    for (size_t i = 0; i < f.size();) {
        if (f[i] != '%') {
            ++i;
            continue;
        }
        Spec s;
        if (ParseSpec(f, i, &next, s)) {
            specs.push_back(s);
            i = s.end;
        } else {
            // No Spec covers this '%', so it is copied along with the literal text around it.
            ++i;   // not a directive: printed as it stands
        }
    }
    // Entry 0 stays unused because argument numbers start at 1.
    std::vector<Arg> types(1);
    auto need = [&](int n, Arg t) {
        if (n <= 0)
            return;
        if (types.size() <= size_t(n))
            types.resize(size_t(n) + 1, Arg::None);
        // The first directive to name an argument decides its type. "%2$@ %1$d" gives Int for 1
        // and Object for 2.
        if (types[size_t(n)] == Arg::None)
            types[size_t(n)] = t;
    };
    for (const Spec& s : specs) {
        need(s.widthArg, Arg::Int);
        need(s.precisionArg, Arg::Int);
        if (s.conversion != '%')
            need(s.arg, s.type);
    }
    std::vector<Value> values(types.size());
    va_list ap;
    // Reading from a copy leaves the caller's va_list where it was.
    va_copy(ap, args);
    for (size_t n = 1; n < types.size(); ++n) {
        Value& v = values[n];
        switch (types[n]) {
        // Each position must be read even if no directive uses it, or those after it would be
        // fetched from the wrong place.
        case Arg::None:   // a gap in the positions: assume an int-sized argument
        case Arg::Int: v.i = va_arg(ap, int); break;
        case Arg::Long: v.i = va_arg(ap, long); break;
        case Arg::LongLong: v.i = va_arg(ap, long long); break;
        case Arg::Size: v.i = (long long)va_arg(ap, size_t); break;
        case Arg::IntMax: v.i = (long long)va_arg(ap, intmax_t); break;
        case Arg::PtrDiff: v.i = (long long)va_arg(ap, ptrdiff_t); break;
        case Arg::Double: v.d = va_arg(ap, double); break;
        case Arg::LongDouble: v.ld = va_arg(ap, long double); break;
        case Arg::Pointer:
        case Arg::CString:
        case Arg::UString:
        case Arg::Object: v.p = va_arg(ap, const void*); break;
        }
    }
    va_end(ap);

    std::u16string out;
    size_t at = 0;
    for (const Spec& s : specs) {
        out.append(f, at, s.begin - at);
        at = s.end;
        if (s.conversion == '%') {
            out.push_back(u'%');
            continue;
        }
        int width = s.widthArg ? int(values[size_t(s.widthArg)].i) : s.width;
        // A negative precision from '*' counts as not given, since the uses below test for >= 0.
        int precision = s.precisionArg ? int(values[size_t(s.precisionArg)].i) : s.precision;
        Spec spec = s;
        // As in printf, a negative '*' width means left-justify in its absolute value: -8 acts
        // like "-" with 8. The flag goes into the copy.
        if (width < 0 && s.widthArg) {
            spec.flags.push_back('-');
            width = -width;
        }
        const Value& v = values[size_t(s.arg)];
        std::u16string body;
        switch (s.type) {
        case Arg::Object:
        case Arg::CString:
        case Arg::UString: {
            if (s.type == Arg::Object) {
                body = DescriptionOf(v.p);
            } else if (!v.p) {
                body = u"(null)";
            } else if (s.type == Arg::CString) {
                const char* c = static_cast<const char*>(v.p);
                // With a precision no byte beyond it is read, so "%.3s" also works on three bytes
                // without a terminator.
                size_t n = precision >= 0 ? strnlen(c, size_t(precision)) : strlen(c);
                Decode(reinterpret_cast<const UInt8*>(c), n, kCFStringEncodingMacRoman, false, body);
                // The precision has already been applied to the bytes, so the cut below is
                // switched off.
                precision = -1;
            } else {
                const char16_t* u = static_cast<const char16_t*>(v.p);
                while (*u && (precision < 0 || body.size() < size_t(precision)))
                    body.push_back(*u++);
            }
            // Precision also limits %@ and the "(null)" text, counted in units.
            if (precision >= 0 && body.size() > size_t(precision))
                body.resize(size_t(precision));
            Pad(out, body, spec, width);
            continue;
        }
        default: break;
        }
        if (s.conversion == 'c' || s.conversion == 'C') {
            if (s.conversion == 'C')
                body.push_back(char16_t(v.i));
            else {
                // Decoded as MacRoman like %s, so 0x80 gives U+00C4. Through snprintf the raw byte
                // would be widened to U+0080 instead.
                UInt8 b = UInt8(v.i);
                Decode(&b, 1, kCFStringEncodingMacRoman, false, body);
            }
            Pad(out, body, spec, width);
            continue;
        }
        // Rebuilds a plain directive with stars filled in and positions removed: "%2$-*1$.3f" with
        // 8 as argument 1 becomes "%-8.3f".
        std::string narrow = "%" + spec.flags;
        if (width >= 0)
            narrow += std::to_string(width);
        if (precision >= 0)
            narrow += "." + std::to_string(precision);
        char buffer[512];
        int n = 0;
        switch (s.type) {
        case Arg::Double:
            n = snprintf(buffer, sizeof buffer, (narrow + char(s.conversion)).c_str(), v.d);
            break;
        case Arg::LongDouble:
            n = snprintf(buffer, sizeof buffer, (narrow + "L" + char(s.conversion)).c_str(), v.ld);
            break;
        case Arg::Pointer: n = snprintf(buffer, sizeof buffer, (narrow + "p").c_str(), v.p); break;
        default: {
            // Integers: narrow to the declared width first, as printf would.
            long long value = v.i;
            bool isSigned = s.conversion == 'd' || s.conversion == 'i';
            // The value always goes to snprintf as long long, so the narrowing has to happen here.
            // For %u, -1 becomes 4294967295 instead of a 64-bit value, and 0x1FF with %hhx prints
            // "ff".
            if (s.length == "hh")
                value = isSigned ? (long long)(signed char)value : (long long)(unsigned char)value;
            else if (s.length == "h")
                value = isSigned ? (long long)(short)value : (long long)(unsigned short)value;
            else if (s.type == Arg::Int)
                value = isSigned ? (long long)(int)value : (long long)(unsigned int)value;
            n = snprintf(buffer, sizeof buffer, (narrow + "ll" + char(s.conversion)).c_str(), value);
            break;
        }
        }
        if (n < 0)
            n = 0;
        // snprintf returns the length it wanted to write, which can exceed the buffer. Only the
        // 511 characters stored before the terminator are copied.
        if (size_t(n) >= sizeof buffer)
            n = int(sizeof buffer) - 1;
        for (int k = 0; k < n; ++k)
            out.push_back(char16_t(UInt8(buffer[k])));
    }
    // Copies the text after the last directive, or the whole format when there was none.
    out.append(f, at, std::u16string::npos);
    return out;
}

}   // namespace cf

// The allocator and the options are ignored. A format that cf::Str does not accept gives null
// before any argument is read.
CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFDictionaryRef, CFStringRef format, va_list arguments)
{
    if (!cf::Str(format))
        return nullptr;
    return cf::MakeString(cf::Format(cf::Text(format), arguments));
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions, CFStringRef format, ...)
{
    va_list args;
    va_start(args, format);
    CFStringRef s = CFStringCreateWithFormatAndArguments(alloc, formatOptions, format, args);
    va_end(args);
    return s;
}
