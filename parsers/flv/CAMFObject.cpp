/*
 * Builds a tree of values from marker-prefixed bytes by recursive descent and reads it back
 * through typed getters that give zero or an empty string for another kind. Parse makes one value;
 * for containers it calls ParseProperties or runs its own element loop, and both step from child
 * to child by GetSize, so a size that disagrees with the bytes consumed would misplace the
 * siblings that follow. Kinds with properties fill mNames and mValues in step, a strict array
 * fills mValues alone. A damaged scalar gives null, while a container keeps the children read
 * before the damage. A parent owns its children, and the caller of Parse owns the root.
 */
#include "CAMFObject.h"

#include <ByteOrder.h>

#include <cstring>

namespace {

// Collects the eight big-endian bytes in an integer first, which works on either host byte order,
// then copies the bits into the double: 3F F0 followed by six zero bytes gives 1.0.
double BEDouble(const uint8_t* p)
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++)
        bits = bits << 8 | p[i];
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

}  // namespace

CAMFObject::CAMFObject(int32_t kind) : mKind(kind) {}

CAMFObject::~CAMFObject() = default;

CAMFObject* CAMFObject::Parse(const uint8_t* data, int32_t available) { return Parse(data, available, 0); }

// Each length is checked against n before the bytes it covers are read. Markers above 16 give null
// at once, and the movie clip and record set kinds do so through the default case. depth grows by
// one for each nested container, which bounds the recursion.
CAMFObject* CAMFObject::Parse(const uint8_t* p, int64_t n, int depth)
{
    if (!p || n <= 0 || p[0] > 16 || depth > kMaxDepth)
        return nullptr;
    const int32_t kind = p[0];
    std::unique_ptr<CAMFObject> v;
    switch (kind) {
    case kAMFNumber:
        if (n < 9)
            return nullptr;
        v = std::make_unique<CAMFObject>(kind);
        v->mNumber = BEDouble(p + 1);
        break;
    case kAMFBoolean:
        if (n < 2)
            return nullptr;
        v = std::make_unique<CAMFObject>(kind);
        // The byte is kept as it stands, so a true value need not be 1.
        v->mBoolean = p[1];
        break;
    case kAMFString: {
        if (n < 3 || n < 3 + int64_t(LoadBE16(p + 1)))
            return nullptr;
        v = std::make_unique<CAMFObject>(kind);
        v->mText.assign(reinterpret_cast<const char*>(p + 3), LoadBE16(p + 1));
        break;
    }
    case kAMFReference:
        if (n < 3)
            return nullptr;
        v = std::make_unique<CAMFObject>(kind);
        v->mReference = LoadBE16(p + 1);
        break;
    case kAMFDate:
        if (n < 11)
            return nullptr;
        v = std::make_unique<CAMFObject>(kind);
        v->mDate = BEDouble(p + 1);
        // The two bytes after the double are signed: FF C4 gives -60.
        v->mTimeZone = int16_t(LoadBE16(p + 9));
        break;
    case kAMFLongString:
    case kAMFXMLDocument: {
        if (n < 5)
            return nullptr;
        const uint32_t length = LoadBE32(p + 1);
        // Lengths of 2^31 and more are refused outright; for the others the sum is made in 64 bits
        // and cannot wrap.
        if ((length & 0x80000000u) || n < 5 + int64_t(length))
            return nullptr;
        v = std::make_unique<CAMFObject>(kind);
        v->mText.assign(reinterpret_cast<const char*>(p + 5), length);
        break;
    }
    case kAMFObject:
        v = std::make_unique<CAMFObject>(kind);
        // A property list that breaks off is not a failure here: the object keeps what was read up
        // to that point.
        v->ParseProperties(p, 1, n, depth);
        break;
    case kAMFECMAArray:
        if (n < 5)
            return nullptr;
        v = std::make_unique<CAMFObject>(kind);
        // Kept only for GetArrayCount and the dump. The properties are read until an end marker or
        // the end of the data, so this number may differ from GetCount.
        v->mArrayCount = LoadBE32(p + 1);
        v->ParseProperties(p, 5, n, depth);
        break;
    case kAMFTypedObject: {
        if (n < 3 || n < 3 + int64_t(LoadBE16(p + 1)))
            return nullptr;
        const uint16_t length = LoadBE16(p + 1);
        v = std::make_unique<CAMFObject>(kind);
        v->mClassName.assign(reinterpret_cast<const char*>(p + 3), length);
        v->ParseProperties(p, 3 + length, n, depth);
        break;
    }
    case kAMFStrictArray: {
        if (n < 5)
            return nullptr;
        v = std::make_unique<CAMFObject>(kind);
        v->mArrayCount = LoadBE32(p + 1);
        // A stored count of 2^31 or more turns negative here and leaves the array without
        // elements. A count larger than the data can hold is stopped by at < n or by a failed
        // element.
        const int32_t count = int32_t(v->mArrayCount);
        int64_t at = 5;
        for (int32_t i = 0; n > 5 && count > 0 && at < n && i < count; i++) {
            CAMFObject* element = Parse(p + at, n - at, depth + 1);
            if (!element)
                break;
            v->mValues.emplace_back(element);
            if (element->mKind == kAMFObjectEnd)
                break;
            at += element->GetSize();
        }
        break;
    }
    case kAMFNull:
    case kAMFUndefined:
    case kAMFObjectEnd:
    case kAMFUnsupported:
        v = std::make_unique<CAMFObject>(kind);
        break;
    default:
        return nullptr;
    }
    return v.release();
}

// Each pass needs at least three bytes: a two-byte name length and a marker. The end marker comes
// as a pair with an empty name and is stored like the others, so GetCount includes it. For the 16
// bytes 03, 00 01 'a', a 9-byte number, 00 00 09, s goes from 1 to 13 and two entries result.
void CAMFObject::ParseProperties(const uint8_t* p, int64_t s, int64_t n, int depth)
{
    while (s + 3 <= n) {
        const int64_t length = LoadBE16(p + s);
        // A name that runs past the data ends the list, so nothing past it is read.
        if (length > n - s - 2)
            break;
        CAMFObject* value = Parse(p + s + 2 + length, n - s - 2 - length, depth + 1);
        if (!value)
            break;
        // Name and value are added only once the value has parsed, so that one index serves both
        // vectors.
        mNames.emplace_back(reinterpret_cast<const char*>(p + s + 2), size_t(length));
        mValues.emplace_back(value);
        if (value->mKind == kAMFObjectEnd)
            break;
        s += 2 + length + value->GetSize();
    }
}

int64_t CAMFObject::PropertiesSize() const
{
    int64_t size = 0;
    for (size_t i = 0; i < mValues.size(); i++)
        size += 2 + int64_t(mNames[i].size()) + mValues[i]->GetSize();
    return size;
}

// Adds up what was parsed, not what the data declared, so a container cut short has the size of
// the children it kept. The object with one number named 'a' gives 1 + (2 + 1 + 9) + (2 + 0 + 1) =
// 16, its end marker included.
int64_t CAMFObject::GetSize() const
{
    switch (mKind) {
    case kAMFNumber: return 9;
    case kAMFBoolean: return 2;
    case kAMFString: return 3 + int64_t(mText.size());
    case kAMFReference: return 3;
    case kAMFDate: return 11;
    case kAMFLongString:
    case kAMFXMLDocument: return 5 + int64_t(mText.size());
    case kAMFObject: return 1 + PropertiesSize();
    case kAMFECMAArray: return 5 + PropertiesSize();
    case kAMFTypedObject: return 3 + int64_t(mClassName.size()) + PropertiesSize();
    case kAMFStrictArray: {
        int64_t size = 5;
        for (const auto& element : mValues)
            size += element->GetSize();
        return size;
    }
    default: return 1;
    }
}

double CAMFObject::GetNumber() const { return mKind == kAMFNumber ? mNumber : 0.0; }

uint8_t CAMFObject::GetBoolean() const { return mKind == kAMFBoolean ? mBoolean : 0; }

uint16_t CAMFObject::GetReference() const { return mKind == kAMFReference ? mReference : 0; }

double CAMFObject::GetDate(int16_t* timeZone) const
{
    // Written for every kind, so the caller never reads a stale time zone; it is 0 unless this is
    // a date.
    if (timeZone)
        *timeZone = mKind == kAMFDate ? mTimeZone : 0;
    return mKind == kAMFDate ? mDate : 0.0;
}

uint32_t CAMFObject::GetArrayCount() const
{
    return (mKind == kAMFECMAArray || mKind == kAMFStrictArray) ? mArrayCount : 0;
}

int32_t CAMFObject::GetCount() const
{
    return (HasProperties() || mKind == kAMFStrictArray) ? int32_t(mValues.size()) : 0;
}

CAMFObject* CAMFObject::GetValue(int32_t index) const
{
    // No check of the kind is needed: a value without children has an empty vector, so any index
    // is out of range.
    if (index < 0 || size_t(index) >= mValues.size())
        return nullptr;
    return mValues[size_t(index)].get();
}

CAMFObject* CAMFObject::GetProperty(const char* name) const
{
    if (!HasProperties() || !name)
        return nullptr;
    for (size_t i = 0; i < mNames.size(); i++)
        if (mNames[i] == name)
            return mValues[i].get();
    return nullptr;
}

std::string CAMFObject::GetString() const
{
    return (mKind == kAMFString || mKind == kAMFLongString || mKind == kAMFXMLDocument) ? mText : std::string();
}

std::string CAMFObject::GetPropertyName(int32_t index) const
{
    if (index < 0 || size_t(index) >= mNames.size())
        return std::string();
    return mNames[size_t(index)];
}

std::string CAMFObject::GetClassName() const { return mKind == kAMFTypedObject ? mClassName : std::string(); }

void CAMFObject::PrintProperties(int indent, FILE* out) const
{
    std::fprintf(out, "%*s{\n", indent, "");
    for (size_t i = 0; i < mValues.size(); i++) {
        std::fprintf(out, "%*s    %s: ", indent, "", mNames[i].c_str());
        mValues[i]->Print(indent + 4, out);
    }
    std::fprintf(out, "%*s}\n", indent, "");
}

// The value continues a line the caller may have begun, so indent applies only to brackets and
// child lines, and each nesting level adds four columns. Text is printed up to its first zero
// byte, although mText may hold more.
void CAMFObject::Print(int indent, FILE* out) const
{
    if (!out)
        out = stderr;
    switch (mKind) {
    case kAMFNumber: std::fprintf(out, "<Number> %lf\n", mNumber); break;
    case kAMFBoolean: std::fprintf(out, "<Boolean> %s\n", mBoolean ? "YES" : "NO"); break;
    case kAMFString: std::fprintf(out, "<String> %s\n", mText.c_str()); break;
    case kAMFObject:
        std::fprintf(out, "<Object>\n");
        PrintProperties(indent, out);
        break;
    case kAMFMovieClip: std::fprintf(out, "<MovieClip>\n"); break;
    case kAMFNull: std::fprintf(out, "<NULL>\n"); break;
    case kAMFUndefined: std::fprintf(out, "<Undefined>\n"); break;
    case kAMFReference: std::fprintf(out, "<Reference> %d\n", mReference); break;
    case kAMFECMAArray:
        std::fprintf(out, "<ECMAArray (%d)>\n", int32_t(mArrayCount));
        PrintProperties(indent, out);
        break;
    case kAMFObjectEnd: std::fprintf(out, "<ObjectEnd>\n"); break;
    case kAMFStrictArray:
        std::fprintf(out, "<StrictArray (%d)>\n", int32_t(mArrayCount));
        std::fprintf(out, "%*s(\n", indent, "");
        for (size_t i = 0; i < mValues.size(); i++) {
            std::fprintf(out, "%*s    %d: ", indent, "", int32_t(i));
            mValues[i]->Print(indent + 4, out);
        }
        std::fprintf(out, "%*s)\n", indent, "");
        break;
    case kAMFDate: std::fprintf(out, "<Date> %lf | %d\n", mDate, mTimeZone); break;
    case kAMFLongString: std::fprintf(out, "<LongString> %s\n", mText.c_str()); break;
    case kAMFUnsupported: std::fprintf(out, "<Unsupported>\n"); break;
    case kAMFRecordSet: std::fprintf(out, "<RecordSet>\n"); break;
    case kAMFXMLDocument: std::fprintf(out, "%s\n", mText.c_str()); break;
    case kAMFTypedObject:
        std::fprintf(out, "<TypedObject (%s)>\n", mClassName.c_str());
        PrintProperties(indent, out);
        break;
    case kAMFAVMPlus: std::fprintf(out, "<kAMFAVMPlus>\n"); break;
    default: std::fprintf(out, "<Unsupported AMF type %d>\n", mKind); break;
    }
}
