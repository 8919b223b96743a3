/*
 * Builds the text that identifies a remote method in one growing, zero-terminated heap buffer. A
 * constructor turns kind and name into the mangled name, AddType then adds a slash and a
 * normalised type name, and FromText takes a finished text unchanged. New text goes in through
 * Append, which lets Reserve grow the buffer first. Copies get a buffer of their own, while moves
 * hand the buffer over and leave the source empty.
 */
#include "rpc/MxSignature.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace {
bool IsIdentifier(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'
        || c == ':';
}
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// If a parenthesis follows a non-blank, only the word ending there is kept, so "void
// Foo::Bar(int)" gives "Foo::Bar" and then "Foo". The final cut is at the first colon, so
// "A::B::f" gives "A". A null name gives an empty string.
std::string ClassPart(const char* name)
{
    std::string s(name ? name : "");
    const size_t paren = s.find('(');
    if (paren != std::string::npos && paren > 0 && !IsBlank(s[paren - 1])) {
        size_t start = paren;
        while (start > 0 && !IsBlank(s[start - 1]))
            --start;
        s = s.substr(start, paren - start);
    }
    const size_t colon = s.find(':');
    if (colon != std::string::npos)
        s.resize(colon);
    return s;
}
}   // namespace

void MxClassPart(const char* name, char* out, int32_t outSize)
{
    if (outSize <= 0)
        return;
    const std::string s = ClassPart(name);
    // One byte stays free for the terminator: with outSize 4, "Fuzzy" is cut to "Fuz".
    const size_t n = std::min<size_t>(s.size(), size_t(outSize - 1));
    std::memcpy(out, s.data(), n);
    out[n] = 0;
}

MxSignature::MxSignature(uint32_t kind, const char* name, bool constant)
{
    // Indexed by kind - kMxOpGetReference, so the order must follow the enum: kind 8 takes index
    // 2, "::$pc". Each entry must be 5 characters long, the length given to Append below.
    static const char* const kOpSuffix[] = {"::$gr", "::$vd", "::$pc", "::$sd", "::$sv",
                                            "::$sc", "::$qh", "::$gi", "::$sq"};
    // Gives mText a valid empty string even when the kind adds no text.
    Reserve(0);
    if (kind == kMxConstructor || kind == kMxDestructor || (kind >= kMxOpGetReference && kind <= kMxOpShadowQuery)) {
        const std::string cls = ClassPart(name);
        Append(cls.data(), int32_t(cls.size()));
        if (kind == kMxConstructor) {
            Append("::", 2);
            Append(cls.data(), int32_t(cls.size()));
        } else if (kind == kMxDestructor) {
            Append("::~", 3);
            Append(cls.data(), int32_t(cls.size()));
        } else
            Append(kOpSuffix[kind - kMxOpGetReference], 5);
    } else if (kind >= kMxMethod && kind <= kMxPeerVirtual) {
        AppendNormalised(name ? name : "");
        // $c goes before $vi, so a constant virtual Foo::Bar becomes "Foo::Bar$c$vi"; a static
        // method ignores the flag.
        if (constant && kind != kMxStatic)
            Append("$c", 2);
        if (kind == kMxStatic)
            Append("$st", 3);
        else if (kind == kMxPeerVirtual)
            Append("$vi", 3);
    }
}

MxSignature::MxSignature(const MxSignature& other)
{
    if (other.mText) {
        mText = static_cast<char*>(std::malloc(size_t(other.mCapacity) + 1));
        if (!mText)
            throw std::bad_alloc();
        std::memcpy(mText, other.mText, size_t(other.mLength) + 1);
        mLength = other.mLength;
        mCapacity = other.mCapacity;
    }
}

MxSignature& MxSignature::operator=(const MxSignature& other)
{
    if (this != &other) {
        // Copying first means that a failed allocation throws while this object still has its old
        // text.
        MxSignature copy(other);
        *this = std::move(copy);
    }
    return *this;
}

MxSignature::MxSignature(MxSignature&& other) noexcept
    : mText(std::exchange(other.mText, nullptr)), mLength(std::exchange(other.mLength, 0)),
      mCapacity(std::exchange(other.mCapacity, 0))
{
}

MxSignature& MxSignature::operator=(MxSignature&& other) noexcept
{
    if (this != &other) {
        std::free(mText);
        mText = std::exchange(other.mText, nullptr);
        mLength = std::exchange(other.mLength, 0);
        mCapacity = std::exchange(other.mCapacity, 0);
    }
    return *this;
}

MxSignature::~MxSignature() { std::free(mText); }

void MxSignature::Reserve(int32_t n)
{
    // Room for n more bytes: length + 2n + 1 must stay below the capacity.
    const int64_t needed = int64_t(mLength) + 2 * int64_t(n) + 1;
    // The factor of two covers the blanks AppendNormalised may insert: "&&&" becomes "& & &".
    if (mText && needed < mCapacity)
        return;
    int64_t capacity = mCapacity == 0 ? 256 : int64_t(mCapacity) * 2;
    // Adding 200 bytes to an empty signature needs 401, more than 256, so the capacity becomes
    // 802.
    if (capacity < needed)
        capacity = needed * 2;
    char* text = static_cast<char*>(std::realloc(mText, size_t(capacity) + 1));
    if (!text)
        throw std::bad_alloc();
    if (!mText)
        text[0] = 0;
    mText = text;
    mCapacity = int32_t(capacity);
}

void MxSignature::Append(const char* s, int32_t n)
{
    // s must not point into mText, because Reserve may move the buffer before the copy.
    Reserve(n);
    std::memcpy(mText + mLength, s, size_t(n));
    mLength += n;
    mText[mLength] = 0;
}

void MxSignature::AppendNormalised(const char* s)
{
    Reserve(int32_t(std::strlen(s)));
    std::string out;
    bool pendingBlank = false;
    char last = 0;   // last copied character, 0 before the first
    for (const char* p = s; *p; ++p) {
        const char c = *p;
        if (IsBlank(c)) {
            if (last)
                pendingBlank = true;
            continue;
        }
        // Blank runs shrink to one and those at either end vanish. A blank is also inserted after
        // punctuation other than '~' and '/', so "map<int,int>" becomes "map< int, int>".
        if (last && (pendingBlank || (!IsIdentifier(last) && last != '~' && last != '/')))
            out += ' ';
        out += c;
        last = c;
        pendingBlank = false;
    }
    Append(out.data(), int32_t(out.size()));
}

MxSignature& MxSignature::AddType(const char* typeName)
{
    Append("/", 1);
    AppendNormalised(typeName ? typeName : "");
    return *this;
}

MxSignature& MxSignature::AddTypes(std::initializer_list<const char*> typeNames)
{
    for (const char* t : typeNames)
        AddType(t);
    return *this;
}

MxSignature MxSignature::FromText(const char* text)
{
    MxSignature s;
    const int32_t n = text ? int32_t(std::strlen(text)) : 0;
    s.Reserve(n);
    s.Append(text ? text : "", n);
    return s;
}
