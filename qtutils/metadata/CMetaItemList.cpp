/*
 * Keeps metadata items in one flat buffer that holds a big-endian 'meta' atom with an 'ilst'
 * child, whose items carry their values in 'data' atoms. Lookups walk the buffer by offset on each
 * call through FindItemOffset and FindItemData, and nothing is cached. Writes end in SetItem,
 * which splices the item in and corrects the sizes around it. The typed accessors only pack and
 * unpack payloads on top of these. The buffer is either owned and writable or borrowed and
 * read-only. Pointers handed out by the getters lead into it, so they hold only until the next
 * write.
 */
#include "qtutils/metadata/CMetaItemList.h"

#include "foundation/LException.h"

#include <ByteOrder.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kNilPointer = 0x6E696C50;   // 'nilP'
constexpr long kStep = 4096;
// ValidMeta rejects anything smaller, so SetItem pads a shorter result up to at least this size.
constexpr long kMinMeta = 52;
constexpr long kMaxMeta = 0x10000000;
// Items of this type are not known by their type code: the key is the text of a 'mean' child,
// narrowed by the text of a 'name' child.
constexpr OSType kFreeForm = FourCC("----");
constexpr char kITunesDomain[] = "com.apple.iTunes";

// Rounds up to a multiple of kStep: 4096 stays 4096, 4097 becomes 8192.
long RoundUp(long n) { return (n + kStep - 1) / kStep * kStep; }

// The 'ilst' child of a 'meta' atom of size bytes at atom, walking from offset 12; -1 for none.
long FindListIn(const UInt8* atom, long size)
{
    for (long child = 12; child + 8 <= size;) {
        const long childSize = long(LoadBE32(atom + child));
        // A size below 8 could not cover its own header, and 0 would loop forever. Comparing with
        // the bytes left, rather than adding to child, keeps a huge size from overflowing.
        if (childSize < 8 || childSize > size - child)
            break;
        if (LoadBE32(atom + child + 4) == FourCC("ilst"))
            return child;
        child += childSize;
    }
    return -1;
}

// Decides whether the buffer can be walked at all. The other readers rely on it, because they
// trust the size field and read without checking against the capacity again.
bool ValidMeta(const UInt8* atom, long length)
{
    if (atom == nullptr || length < 8)
        return false;
    const long size = long(LoadBE32(atom));
    // The order matters: the size is held against length before offset 8 is read, so that read
    // stays inside the buffer. The four bytes at 8 must be zero.
    if (size < kMinMeta || size > kMaxMeta || size > length || LoadBE32(atom + 4) != FourCC("meta") ||
        LoadBE32(atom + 8) != 0)
        return false;
    return FindListIn(atom, size) >= 0;
}

// The children of an item from its byte 8 while 12 bytes remain; f(offset, size, type) until false.
template <class F> void ForEachItemChild(const UInt8* item, F f)
{
    // The caller must already know that the item's size fits the buffer; only the children are
    // checked here.
    const long size = long(LoadBE32(item));
    for (long child = 8; child + 12 <= size;) {
        const long childSize = long(LoadBE32(item + child));
        // Each child needs 12 bytes: size, type and a further four-byte field. A child that is too
        // small or runs past the item ends the walk without an error.
        if (childSize < 12 || childSize > size - child)
            break;
        if (!f(child, childSize, LoadBE32(item + child + 4)))
            break;
        child += childSize;
    }
}

// The first child of the type decides alone; a later one of the same type is not looked at. The
// text starts after the 12-byte child header and must match in length and bytes, without a
// terminator.
bool ChildTextIs(const UInt8* item, OSType type, const void* text, long length)
{
    bool found = false;
    ForEachItemChild(item, [&](long child, long size, OSType childType) {
        if (childType != type)
            return true;
        found = size - 12 == length && std::memcmp(item + child + 12, text, size_t(length)) == 0;
        return false;
    });
    return found;
}

// A 'data' child shorter than its 16-byte header is passed over, so callers can subtract 16 from
// its size without going negative.
const UInt8* FirstData(const UInt8* item)
{
    const UInt8* data = nullptr;
    ForEachItemChild(item, [&](long child, long size, OSType type) {
        if (type == FourCC("data") && size >= 16) {
            data = item + child;
            return false;
        }
        return true;
    });
    return data;
}

// Converts to UTF-8 of at most bufferSize - 1 bytes; null gives an empty string. The result ends
// at the first zero byte, as it is built from a C string.
std::string UTF8Of(CFStringRef text, long bufferSize)
{
    if (text == nullptr)
        return {};
    std::vector<char> buffer(size_t(bufferSize), 0);
    if (!CFStringGetCString(text, buffer.data(), bufferSize, kCFStringEncodingUTF8)) {
        // Too long: as many whole characters as fit.
        CFIndex used = 0;
        CFStringGetBytes(text, CFRangeMake(0, CFStringGetLength(text)), kCFStringEncodingUTF8, 0, false,
                         reinterpret_cast<UInt8*>(buffer.data()), bufferSize - 1, &used);
        // The failed first attempt may have left bytes behind, so the terminator goes right after
        // what the second conversion wrote. The limit of bufferSize - 1 leaves room for it.
        buffer[size_t(used)] = 0;
    }
    return std::string(buffer.data());
}

// CF returns null for bytes that are not valid UTF-8; the empty string then stands in, so callers
// can take the length or release the result without a null test. The caller owns the string.
CFStringRef MakeString(const char* text)
{
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
    return s != nullptr ? s : CFStringCreateWithCString(kCFAllocatorDefault, "", kCFStringEncodingUTF8);
}

// Judges an image by its leading bytes, and returns 0 for an unknown format or for 16 bytes or
// fewer. The length test comes first so that the byte tests have something to read.
OSType CoverKind(const UInt8* p, long length)
{
    if (length <= 16)
        return 0;
    if (p[1] == 'P' && p[2] == 'N' && p[3] == 'G')
        return 0x504E4700;
    if (p[0] == 0xFF && p[1] == 0xD8)
        return 0x4A504700;
    if (p[0] == 'B' && p[1] == 'M')
        return 0x424D5000;
    return 0;
}

// Stops at the first character that is no digit, so a shorter terminated string is not read past
// its end.
bool FourDigits(const char* s)
{
    for (int i = 0; i < 4; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Like FourDigits it stops at a terminator, and it leaves *value alone on failure.
bool TwoDigits(const char* s, int* value)
{
    if (s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9')
        return false;
    *value = (s[0] - '0') * 10 + (s[1] - '0');
    return true;
}

// The caller must release the zone.
CFTimeZoneRef CreateUTC() { return CFTimeZoneCreateWithTimeIntervalFromGMT(kCFAllocatorDefault, 0); }

}   // namespace

CMetaItemList::CMetaItemList() { StartEmpty(); }

// An atom that fails ValidMeta is not an error: the object starts with an empty list of its own,
// even when copy is false.
CMetaItemList::CMetaItemList(const void* atom, long length, bool copy)
{
    const auto* bytes = static_cast<const UInt8*>(atom);
    if (!ValidMeta(bytes, length)) {
        StartEmpty();
        return;
    }
    if (!copy) {
        // The caller's memory is borrowed and must outlive this object. The const_cast only fits
        // the member's type; SetItem refuses to write while mOwned is false.
        mBuffer = const_cast<UInt8*>(bytes);
        mCapacity = length;
        mOwned = false;
        return;
    }
    // All length bytes are copied, including any behind the atom, and calloc leaves the rounded-up
    // rest zero. For example, 5000 bytes get a capacity of 8192.
    const long capacity = RoundUp(length);
    mBuffer = static_cast<UInt8*>(std::calloc(1, size_t(capacity)));
    if (mBuffer == nullptr)
        ThrowLException(kNilPointer);
    std::memcpy(mBuffer, bytes, size_t(length));
    mCapacity = capacity;
    mOwned = true;
}

CMetaItemList::~CMetaItemList()
{
    if (mOwned)
        std::free(mBuffer);
}

// Builds the smallest list: a 12-byte header, a 34-byte 'hdlr' from 12 to 46 and an 'ilst' of 8
// bytes from 46 to 54, which is a header without items. Fields not stored here rely on the zeros
// from calloc.
void CMetaItemList::StartEmpty()
{
    mBuffer = static_cast<UInt8*>(std::calloc(1, kStep));
    if (mBuffer == nullptr)
        ThrowLException(kNilPointer);
    mCapacity = kStep;
    mOwned = true;
    UInt8* p = mBuffer;
    StoreBE32(p, kNewListLength);
    StoreBE32(p + 4, FourCC("meta"));
    StoreBE32(p + 12, 34);
    StoreBE32(p + 16, FourCC("hdlr"));
    StoreBE32(p + 28, FourCC("mdir"));
    StoreBE32(p + 32, FourCC("appl"));
    StoreBE32(p + 46, 8);
    StoreBE32(p + 50, FourCC("ilst"));
}

bool CMetaItemList::IsValid() const { return ValidMeta(mBuffer, mCapacity); }

// Checks only the type and a size of at least 8, so it is looser than IsValid and does not look
// for the list. The size covers the header, and the pointer stays owned by this object.
const UInt8* CMetaItemList::GetMetaAtom(long* size) const
{
    if (mBuffer == nullptr || mCapacity < 8 || LoadBE32(mBuffer + 4) != FourCC("meta") || LoadBE32(mBuffer) < 8) {
        *size = 0;
        return nullptr;
    }
    *size = long(LoadBE32(mBuffer));
    return mBuffer;
}

long CMetaItemList::FindList() const
{
    if (!IsValid())
        return -1;
    return FindListIn(mBuffer, long(LoadBE32(mBuffer)));
}

// Finds the first item that matches, giving its offset, or -1 with *itemSize untouched. Offsets
// are used because SetItem may move the buffer between finding an item and writing it.
long CMetaItemList::FindItemOffset(const void* key, long keyLength, const void* name, long nameLength,
                                   long* itemSize) const
{
    const long list = FindList();
    if (list < 0 || key == nullptr || keyLength <= 0)
        return -1;
    const long listEnd = list + long(LoadBE32(mBuffer + list));
    // The 0 for other key lengths is never compared, since the match below tests keyLength == 4
    // first.
    const OSType fourCC = keyLength == 4 ? LoadBE32(static_cast<const UInt8*>(key)) : 0;
    for (long item = list + 8; item + 8 <= listEnd;) {
        const long size = long(LoadBE32(mBuffer + item));
        if (size < 8 || size > listEnd - item)
            break;
        const UInt8* p = mBuffer + item;
        const OSType itemKey = LoadBE32(p + 4);
        // A free-form item is compared by its 'mean' text even for a four-byte key; other items
        // compare the type code.
        bool match =
            itemKey == kFreeForm ? ChildTextIs(p, FourCC("mean"), key, keyLength) : keyLength == 4 && itemKey == fourCC;
        // With a null name the first item with the right key wins, whatever its name. With a name
        // given, an item without a 'name' child does not match.
        if (match && name != nullptr)
            match = ChildTextIs(p, FourCC("name"), name, nameLength);
        if (match) {
            *itemSize = size;
            return item;
        }
        item += size;
    }
    return -1;
}

// Each output may be null, and none is written when the item or its 'data' child is not found. A
// found item may have an empty payload, so a non-null result can come with length 0.
const UInt8* CMetaItemList::FindItemData(const void* key, long keyLength, const void* name, long nameLength,
                                         UInt32* type, UInt16* country, UInt16* language, long* length) const
{
    long size;
    const long item = FindItemOffset(key, keyLength, name, nameLength, &size);
    const UInt8* data = item < 0 ? nullptr : FirstData(mBuffer + item);
    if (data == nullptr)
        return nullptr;
    if (type != nullptr)
        *type = LoadBE32(data + 8);
    if (country != nullptr)
        *country = LoadBE16(data + 12);
    if (language != nullptr)
        *language = LoadBE16(data + 14);
    // The 'data' header is 16 bytes: size, atom type, value type at 8, country at 12 and language
    // at 14. A 'data' atom of size 18 thus has a payload of 2.
    if (length != nullptr)
        *length = long(LoadBE32(data)) - 16;
    return data + 16;
}

// The key is stored big-endian so that its bytes have the same order as in the atom, whatever the
// host's byte order.
const UInt8* CMetaItemList::FindItem(OSType key, UInt32* type, long* length) const
{
    UInt8 k[4];
    StoreBE32(k, key);
    return FindItemData(k, 4, nullptr, 0, type, nullptr, nullptr, length);
}

// Takes a pointer to the item's own header, not to its payload. The callback returns true
// throughout, so the count covers the walk up to its end or the first malformed child.
long CMetaItemList::CountDataAtoms(const UInt8* item)
{
    if (item == nullptr)
        return 0;
    long count = 0;
    ForEachItemChild(item, [&](long, long size, OSType type) {
        count += type == FourCC("data") && size >= 16;
        return true;
    });
    return count;
}

// Accepts payloads of one to eight bytes marked signed or unsigned; for anything else *value stays
// as it was.
bool CMetaItemList::GetIntegerItem(const void* key, long keyLength, const void* name, long nameLength,
                                   SInt64* value) const
{
    UInt32 type;
    long length;
    const UInt8* p = FindItemData(key, keyLength, name, nameLength, &type, nullptr, nullptr, &length);
    if (p == nullptr || length < 1 || length > 8 || (type != kTypeSigned && type != kTypeUnsigned))
        return false;
    // Starting with all ones extends the sign as the bytes are shifted in. The bytes FF FE give -2
    // when marked signed and 65534 when marked unsigned.
    UInt64 v = (type == kTypeSigned && (p[0] & 0x80)) ? ~UInt64(0) : 0;
    for (long i = 0; i < length; ++i)
        v = (v << 8) | p[i];
    *value = SInt64(v);
    return true;
}

bool CMetaItemList::GetIntegerItem(OSType key, SInt64* value) const
{
    UInt8 k[4];
    StoreBE32(k, key);
    return GetIntegerItem(k, 4, nullptr, 0, value);
}

// A missing item and a stored 0 look the same here; use GetIntegerItem to tell them apart.
SInt64 CMetaItemList::IntegerOrZero(OSType key) const
{
    SInt64 value = 0;
    return GetIntegerItem(key, &value) ? value : 0;
}

// With a usable destination the result is terminated in every case, and is empty when the item is
// missing or has a type other than UTF-8 or UTF-16.
void CMetaItemList::GetStringItem(const void* key, long keyLength, const void* name, long nameLength, char* destination,
                                  long size) const
{
    if (destination == nullptr || size <= 0)
        return;
    destination[0] = 0;
    UInt32 type;
    long length;
    const UInt8* p = FindItemData(key, keyLength, name, nameLength, &type, nullptr, nullptr, &length);
    if (p == nullptr)
        return;
    if (type == kTypeUTF8) {
        // One byte is kept for the terminator: with size 4, a payload of 10 bytes yields 3.
        const long n = length < size - 1 ? length : size - 1;
        std::memcpy(destination, p, size_t(n));
        destination[n] = 0;
    } else if (type == kTypeUTF16) {
        // The byte length is halved to count 16-bit units, so an odd last byte is ignored.
        UTF16BEToUTF8(p, length / 2, destination, size);
    }
}

void CMetaItemList::GetStringItem(OSType key, char* destination, long size) const
{
    UInt8 k[4];
    StoreBE32(k, key);
    GetStringItem(k, 4, nullptr, 0, destination, size);
}

// A missing item gives an empty string, which is why callers test the length and not for null. The
// text is limited to 4095 bytes of UTF-8, and the caller releases the result.
CFStringRef CMetaItemList::CopyStringItem(const void* key, long keyLength, const void* name, long nameLength) const
{
    std::vector<char> buffer(4096, 0);
    GetStringItem(key, keyLength, name, nameLength, buffer.data(), long(buffer.size()));
    return MakeString(buffer.data());
}

CFStringRef CMetaItemList::CopyStringItem(OSType key) const
{
    UInt8 k[4];
    StoreBE32(k, key);
    return CopyStringItem(k, 4, nullptr, 0);
}

// Never shrinks. It may move the buffer, so pointers into it must be worked out again afterwards.
// If realloc fails, the old buffer and its members are still intact when the exception is thrown.
void CMetaItemList::Grow(long required)
{
    if (required <= mCapacity)
        return;
    const long capacity = RoundUp(required);
    auto* grown = static_cast<UInt8*>(std::realloc(mBuffer, size_t(capacity)));
    if (grown == nullptr)
        ThrowLException(kNilPointer);
    // realloc leaves the added bytes undefined; clearing them keeps the unused end of the buffer
    // zero.
    std::memset(grown + mCapacity, 0, size_t(capacity - mCapacity));
    mBuffer = grown;
    mCapacity = capacity;
}

// Replaces the first matching item in place or appends a new one at the end of the list. Key, name
// and payload must not point into this buffer, because it may move and its contents shift before
// they are copied.
void CMetaItemList::SetItem(const void* key, long keyLength, const void* name, long nameLength, UInt32 type,
                            UInt16 country, UInt16 language, const void* payload, long payloadLength)
{
    if (!mOwned)
        ThrowLException(-50);
    if (key == nullptr || keyLength <= 0 || payloadLength < 0 || (payloadLength > 0 && payload == nullptr) ||
        (name != nullptr && nameLength < 0))
        ThrowLException(-50);
    const long metaSize = long(LoadBE32(mBuffer));
    if (metaSize < kMinMeta || LoadBE32(mBuffer + 4) != FourCC("meta") || LoadBE32(mBuffer + 8) != 0)
        return;
    const long list = FindListIn(mBuffer, std::min(metaSize, mCapacity));
    if (list < 0)
        ThrowLException(-208);
    const long listSize = long(LoadBE32(mBuffer + list));
    const long listEnd = list + listSize;
    long oldSize = 0;
    long item = FindItemOffset(key, keyLength, name, nameLength, &oldSize);
    // Not found: the item goes to the end of the list with nothing to replace, so the code below
    // handles both cases alike.
    if (item < 0) {
        item = listEnd;
        oldSize = 0;
    }
    const bool freeForm = keyLength != 4;
    // The item's full size: its header, the optional 'mean' and 'name' children, the 'data' header
    // and the payload. A four-byte key with 2 bytes gives 8 + 16 + 2 = 26; a 16-byte key with an
    // 8-byte name and 10 bytes gives 8 + 28 + 20 + 16 + 10 = 82.
    const long m = 8 + (freeForm ? 12 + keyLength : 0) + (name != nullptr ? 12 + nameLength : 0) + 16 + payloadLength;
    const long newEnd = listEnd + m - oldSize;
    if (newEnd > kMaxMeta)
        ThrowLException(-50);
    // This must come before the first write: on failure the atom is unchanged, and mBuffer + item
    // below uses the new address.
    Grow(newEnd);
    // Shifts the items behind the replaced one to where the new one will end. memmove is needed
    // because the ranges can overlap; when appending, the length is 0.
    std::memmove(mBuffer + item + m, mBuffer + item + oldSize, size_t(listEnd - item - oldSize));
    UInt8* p = mBuffer + item;
    StoreBE32(p, UInt32(m));
    if (freeForm)
        StoreBE32(p + 4, kFreeForm);
    else
        std::memcpy(p + 4, key, 4);
    p += 8;
    // Writes one text child at p and moves p behind it, so the order of the calls is the order in
    // the atom. The field at 8 is cleared explicitly because old item bytes may lie there.
    auto child = [&](OSType childType, const void* text, long length) {
        StoreBE32(p, UInt32(12 + length));
        StoreBE32(p + 4, childType);
        StoreBE32(p + 8, 0);
        std::memcpy(p + 12, text, size_t(length));
        p += 12 + length;
    };
    if (freeForm)
        child(FourCC("mean"), key, keyLength);
    if (name != nullptr)
        child(FourCC("name"), name, nameLength);
    StoreBE32(p, UInt32(16 + payloadLength));
    StoreBE32(p + 4, FourCC("data"));
    StoreBE32(p + 8, type);
    StoreBE16(p + 12, country);
    StoreBE16(p + 14, language);
    if (payloadLength > 0)
        std::memcpy(p + 16, payload, size_t(payloadLength));
    // The list changes by the difference in size. An empty list of 8 bytes at 46 that gains an
    // item of 26 becomes 34 and ends at 80.
    StoreBE32(mBuffer + list, UInt32(listSize + m - oldSize));
    // Children behind the list are dropped; their bytes are cleared so the buffer holds only the atom.
    const long oldMetaEnd = std::min(metaSize, mCapacity);
    if (oldMetaEnd > newEnd)
        std::memset(mBuffer + newEnd, 0, size_t(oldMetaEnd - newEnd));
    // An atom without 'hdlr' could end up below the smallest valid size once they are gone; a 'free'
    // atom behind the list keeps it valid.
    long metaEnd = newEnd;
    if (metaEnd < kMinMeta) {
        // The padding is at least 8 because a 'free' atom needs a full header. A 12-byte header,
        // an 8-byte list header and a 24-byte item end at 44, so 8 are added to reach 52.
        const long pad = std::max(8L, kMinMeta - metaEnd);
        Grow(metaEnd + pad);
        std::memset(mBuffer + metaEnd, 0, size_t(pad));
        StoreBE32(mBuffer + metaEnd, UInt32(pad));
        StoreBE32(mBuffer + metaEnd + 4, FourCC("free"));
        metaEnd += pad;
    }
    // Written last, when the final end including any padding is known.
    StoreBE32(mBuffer, UInt32(metaEnd));
}

// Stores the low byteCount bytes, highest first, and does nothing for a count outside 1 to 8. The
// value must fit as a signed number: 300 in two bytes is 01 2C, but 200 in one byte reads back as
// -56.
void CMetaItemList::SetIntegerItem(const void* key, long keyLength, const void* name, long nameLength, SInt64 value,
                                   int byteCount)
{
    if (byteCount < 1 || byteCount > 8)
        return;
    UInt8 bytes[8];
    for (int i = 0; i < byteCount; ++i)
        bytes[i] = UInt8(UInt64(value) >> (8 * (byteCount - 1 - i)));
    SetItem(key, keyLength, name, nameLength, kTypeSigned, 0, 0, bytes, byteCount);
}

void CMetaItemList::SetIntegerItem(OSType key, SInt64 value, int byteCount)
{
    UInt8 k[4];
    StoreBE32(k, key);
    SetIntegerItem(k, 4, nullptr, 0, value, byteCount);
}

void CMetaItemList::SetStringItem(const void* key, long keyLength, const void* name, long nameLength, const char* text)
{
    // Null writes an item with an empty payload; it does not remove the item. The terminator is
    // not stored.
    const char* t = text != nullptr ? text : "";
    SetItem(key, keyLength, name, nameLength, kTypeUTF8, 0, 0, t, long(std::strlen(t)));
}

void CMetaItemList::SetStringItem(const void* key, long keyLength, const void* name, long nameLength, CFStringRef text)
{
    // Text beyond 4095 bytes of UTF-8 is cut at a whole character. The temporary string lives
    // until the call returns, which is long enough because SetItem copies the bytes.
    SetStringItem(key, keyLength, name, nameLength, UTF8Of(text, 4096).c_str());
}

void CMetaItemList::SetStringItem(OSType key, const char* text)
{
    UInt8 k[4];
    StoreBE32(k, key);
    SetStringItem(k, 4, nullptr, 0, text);
}

void CMetaItemList::SetStringItem(OSType key, CFStringRef text)
{
    UInt8 k[4];
    StoreBE32(k, key);
    SetStringItem(k, 4, nullptr, 0, text);
}

void CMetaItemList::SetBytesItem(const void* key, long keyLength, const void* name, long nameLength, const void* bytes,
                                 long length)
{
    SetItem(key, keyLength, name, nameLength, kTypeBytes, 0, 0, bytes, length);
}

void CMetaItemList::SetBytesItem(OSType key, const void* bytes, long length)
{
    UInt8 k[4];
    StoreBE32(k, key);
    SetBytesItem(k, 4, nullptr, 0, bytes, length);
}

CFStringRef CMetaItemList::CopyTitle() const
{
    CFStringRef title = CopyStringItem(FourCC("\xA9nam"));
    if (CFStringGetLength(title) > 0)
        return title;
    // The empty first result is owned here and must be released before the second key is tried.
    CFRelease(title);
    return CopyStringItem(FourCC("name"));
}

CFStringRef CMetaItemList::CopyWriter() const
{
    CFStringRef writer = CopyStringItem(FourCC("\xA9wrt"));
    if (CFStringGetLength(writer) > 0)
        return writer;
    CFRelease(writer);
    // The literal is split because a hex escape takes in every hex digit that follows, and 'c' is
    // one.
    return CopyStringItem(FourCC("\xA9"
                                 "com"));
}

// Prefers the text item. Otherwise a two-byte 'gnre' value is returned as decimal text, not as a
// genre name: the bytes 00 12 give "18". With neither, the string is empty.
CFStringRef CMetaItemList::CopyGenre() const
{
    CFStringRef genre = CopyStringItem(FourCC("\xA9gen"));
    if (CFStringGetLength(genre) > 0)
        return genre;
    CFRelease(genre);
    UInt32 type;
    long length;
    const UInt8* p = FindItem(FourCC("gnre"), &type, &length);
    char text[16] = "";
    if (p != nullptr && length == 2)
        std::snprintf(text, sizeof text, "%d", int(LoadBE16(p)));
    return MakeString(text);
}

int CMetaItemList::GetYear() const
{
    char text[256];
    GetStringItem(FourCC("\xA9"
                         "day"),
                  text, sizeof text);
    // The year must stand alone or be followed by '-': "2004" and "2004-05-01" give 2004, while
    // "2004/05" gives 0. After four digits text[4] is at worst the terminator.
    if (!FourDigits(text) || (text[4] != 0 && text[4] != '-'))
        return 0;
    return std::atoi(std::string(text, 4).c_str());
}

// Reads the date part as UTC and ignores a time behind it, so "2004-05-01T07:00:00Z" gives
// midnight of 1 May 2004. Text without a proper year gives 0, which is also CF's reference time,
// the start of 2001.
CFAbsoluteTime CMetaItemList::GetReleaseDate() const
{
    char text[256];
    GetStringItem(FourCC("\xA9"
                         "day"),
                  text, sizeof text);
    if (!FourDigits(text) || (text[4] != 0 && text[4] != '-'))
        return 0;
    CFGregorianDate date{std::atoi(std::string(text, 4).c_str()), 0, 0, 0, 0, 0};
    int month = 0, day = 0;
    // Each test reads only as far as the ones before it have proved there is text: text[7] is
    // reached after two month digits, text[10] after two day digits.
    if (text[4] == '-' && TwoDigits(text + 5, &month) && (text[7] == 0 || text[7] == '-')) {
        date.month = SInt8(month);
        if (text[7] == '-' && TwoDigits(text + 8, &day) && (text[10] == 0 || text[10] == ' ' || text[10] == 'T'))
            date.day = SInt8(day);
    }
    CFTimeZoneRef utc = CreateUTC();
    const CFAbsoluteTime t = CFGregorianDateGetAbsoluteTime(date, utc);
    CFRelease(utc);
    return t;
}

void CMetaItemList::SetYear(int year)
{
    char text[32];
    // Padding to four digits is what lets GetYear read it back: 987 is stored as "0987".
    std::snprintf(text, sizeof text, "%04d", year);
    SetStringItem(FourCC("\xA9"
                         "day"),
                  text);
}

// Only the day in UTC is kept, in the form GetReleaseDate reads; the time of day is lost. It
// writes the same item as SetYear, so the later call wins.
void CMetaItemList::SetReleaseDate(CFAbsoluteTime when)
{
    CFTimeZoneRef utc = CreateUTC();
    const CFGregorianDate date = CFAbsoluteTimeGetGregorianDate(when, utc);
    CFRelease(utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", int(date.year), int(date.month), int(date.day));
    SetStringItem(FourCC("\xA9"
                         "day"),
                  text);
}

// The payload must have exactly the wanted length; the stored type is not checked. Both numbers
// are left alone on failure.
bool CMetaItemList::GetNumberPair(OSType key, long wanted, int* number, int* count) const
{
    UInt32 type;
    long length;
    const UInt8* p = FindItem(key, &type, &length);
    if (p == nullptr || length != wanted)
        return false;
    *number = LoadBE16(p + 2);
    *count = LoadBE16(p + 4);
    return true;
}

void CMetaItemList::SetNumberPair(OSType key, long length, int number, int count)
{
    // The length passed in must not exceed these 8 bytes, and needs 6 to include both numbers. For
    // 3 of 12 with length 8 the payload is 00 00 00 03 00 0C 00 00; each number is cut to 16 bits.
    UInt8 bytes[8] = {};
    StoreBE16(bytes + 2, UInt16(number));
    StoreBE16(bytes + 4, UInt16(count));
    SetBytesItem(key, bytes, length);
}

// The format comes from the image bytes, not from the stored type code. For an unknown format the
// result is null and the outputs are not written.
const UInt8* CMetaItemList::GetCoverArt(long* length, OSType* kind) const
{
    UInt32 type;
    long n;
    const UInt8* p = FindItem(FourCC("covr"), &type, &n);
    const OSType k = p == nullptr ? 0 : CoverKind(p, n);
    if (k == 0)
        return nullptr;
    *length = n;
    *kind = k;
    return p;
}

void CMetaItemList::SetCoverArt(const void* bytes, long length)
{
    if (bytes == nullptr)
        return;
    const OSType kind = CoverKind(static_cast<const UInt8*>(bytes), length);
    const UInt32 type = kind == 0x504E4700 ? kTypePNG : kind == 0x4A504700 ? kTypeJPEG : kTypeBMP;
    // The type chosen above means nothing for kind 0, so unrecognised data is dropped here and an
    // existing cover stays.
    if (kind != 0)
        SetItem("covr", 4, nullptr, 0, type, 0, 0, bytes, length);
}

CFStringRef CMetaItemList::CopyNormalization() const
{
    // sizeof counts the terminator, which is not part of the 'mean' text, hence the - 1. The 8 is
    // the length of the name and must follow it if the name changes.
    return CopyStringItem(kITunesDomain, long(sizeof kITunesDomain - 1), "iTunNORM", 8);
}

void CMetaItemList::SetNormalization(CFStringRef text)
{
    SetStringItem(kITunesDomain, long(sizeof kITunesDomain - 1), "iTunNORM", 8, text);
}

CFStringRef CMetaItemList::CopyExtendedRating() const
{
    return CopyStringItem(kITunesDomain, long(sizeof kITunesDomain - 1), "iTunEXTC", 8);
}

void CMetaItemList::SetExtendedRating(CFStringRef text)
{
    const std::string utf8 = UTF8Of(text, 1024);
    // Null or empty text leaves an existing rating in place, unlike SetNormalization, which would
    // store an empty value.
    if (!utf8.empty())
        SetStringItem(kITunesDomain, long(sizeof kITunesDomain - 1), "iTunEXTC", 8, utf8.c_str());
}

// Returns the payload in place without adding a terminator, so readers must go by *length.
const UInt8* CMetaItemList::GetMovieInfoXML(long* length) const
{
    UInt32 type;
    long n;
    UInt16 country, language;
    const UInt8* p =
        FindItemData(kITunesDomain, long(sizeof kITunesDomain - 1), "iTunMOVI", 8, &type, &country, &language, &n);
    if (p == nullptr || type != kTypeUTF8 || n < 5 || std::memcmp(p, "<?xml", 5) != 0)
        return nullptr;
    *length = n;
    return p;
}

// Input that does not begin like an XML document is ignored, which keeps the stored item readable
// by GetMovieInfoXML.
void CMetaItemList::SetMovieInfoXML(const void* xml, long length)
{
    if (xml == nullptr || length <= 5 || std::memcmp(xml, "<?xml", 5) != 0)
        return;
    SetItem(kITunesDomain, long(sizeof kITunesDomain - 1), "iTunMOVI", 8, kTypeUTF8, 0, 0, xml, length);
}

void CMetaItemList::SetMovieInfoPlist(CFPropertyListRef plist)
{
    if (plist == nullptr)
        return;
    CFDataRef xml = CFPropertyListCreateXMLData(kCFAllocatorDefault, plist);
    if (xml == nullptr)
        return;
    try {
        SetMovieInfoXML(CFDataGetBytePtr(xml), long(CFDataGetLength(xml)));
    } catch (...) {
        CFRelease(xml);
        throw;
    }
    CFRelease(xml);
}

namespace {

// One person dictionary per non-empty line; the name ends before "(" and then before ",".
CFMutableArrayRef PeopleOf(CFStringRef names)
{
    CFMutableArrayRef people = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    const std::string text = UTF8Of(names, 1 << 20);
    size_t start = 0;
    // The <= lets the last line through without a newline; start then becomes size + 1 and ends
    // the loop. Null names give an empty text and so an empty array.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string name = text.substr(start, end - start);
        // When the character is missing, find gives npos and substr keeps the whole name. "Ann
        // Lee, Host (x)" becomes "Ann Lee, Host " and then "Ann Lee".
        name = name.substr(0, name.find('('));
        name = name.substr(0, name.find(','));
        if (!name.empty()) {
            CFMutableDictionaryRef person = CFDictionaryCreateMutable(
                kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
            const SInt32 zero = 0;
            CFNumberRef adamId = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &zero);
            CFStringRef personName = MakeString(name.c_str());
            CFDictionarySetValue(person, CFSTR("adamId"), adamId);
            CFDictionarySetValue(person, CFSTR("name"), personName);
            CFArrayAppendValue(people, person);
            // The dictionary and the array retain what they are given, so these releases only drop
            // the references from the Create calls.
            CFRelease(personName);
            CFRelease(adamId);
            CFRelease(person);
        }
        start = end + 1;
    }
    return people;
}

}   // namespace

// Builds a property list with an asset dictionary, five lists of people and two strings, then
// stores it as XML through SetMovieInfoPlist. The people lists are present even when empty.
void CMetaItemList::SetMovieInfo(const MetaMovieInfo& info)
{
    CFMutableDictionaryRef plist = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
    CFMutableDictionaryRef asset = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
    // CF reads eight bytes from this address, so fileSize must remain a 64-bit integer.
    CFNumberRef size = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &info.fileSize);
    CFDictionarySetValue(asset, CFSTR("file-size"), size);
    CFRelease(size);
    const auto setString = [](CFMutableDictionaryRef d, CFStringRef key, CFStringRef value) {
        // A dictionary with CF callbacks needs a real object as value, so a null string is entered
        // as an empty one.
        CFDictionarySetValue(d, key, value != nullptr ? value : CFSTR(""));
    };
    setString(asset, CFSTR("flavor"), info.flavor);
    CFDictionarySetValue(asset, CFSTR("high-definition"), info.highDefinition ? kCFBooleanTrue : kCFBooleanFalse);
    setString(asset, CFSTR("screen-format"), info.screenFormat);
    setString(asset, CFSTR("soundtrack"), info.soundtrack);
    CFDictionarySetValue(plist, CFSTR("asset-info"), asset);
    CFRelease(asset);
    const std::pair<CFStringRef, CFStringRef> lists[] = {{CFSTR("cast"), info.cast},
                                                         {CFSTR("codirectors"), info.codirectors},
                                                         {CFSTR("directors"), info.directors},
                                                         {CFSTR("producers"), info.producers},
                                                         {CFSTR("screenwriters"), info.screenwriters}};
    for (const auto& [key, names] : lists) {
        CFMutableArrayRef people = PeopleOf(names);
        CFDictionarySetValue(plist, key, people);
        CFRelease(people);
    }
    setString(plist, CFSTR("copy-warning"), info.copyWarning);
    setString(plist, CFSTR("studio"), info.studio);
    try {
        SetMovieInfoPlist(plist);
    } catch (...) {
        CFRelease(plist);
        throw;
    }
    CFRelease(plist);
}

// Both strings are set even when the result is false, and the caller releases them in either case.
// *count is written only on success.
bool CMetaItemList::GetCDDBIDs(int* count, CFStringRef* first, CFStringRef* second) const
{
    *first = MakeString("");
    *second = MakeString("");
    char text[256];
    GetStringItem(kITunesDomain, long(sizeof kITunesDomain - 1), "iTunes_CDDB_IDs", 15, text, sizeof text);
    // sscanf splits at white space, so the separators are turned into blanks first: "11+AB+CD" is
    // read as 11, "AB" and "CD". A missing part gives fewer than three fields and fails.
    for (char* c = text; *c != 0; ++c)
        if (*c == '+')
            *c = ' ';
    int number = 0;
    // The 255 in the format leaves room for the terminator in these arrays; change them together.
    char a[256], b[256];
    if (std::sscanf(text, "%d %255s %255s", &number, a, b) != 3)
        return false;
    CFRelease(*first);
    CFRelease(*second);
    *count = number;
    *first = MakeString(a);
    *second = MakeString(b);
    return true;
}

// Joins the parts with '+', the form GetCDDBIDs takes apart. A null string leaves its part empty.
void CMetaItemList::SetCDDBIDs(unsigned long count, CFStringRef first, CFStringRef second)
{
    const std::string text = std::to_string(count) + "+" + UTF8Of(first, 4096) + "+" + UTF8Of(second, 4096);
    SetStringItem(kITunesDomain, long(sizeof kITunesDomain - 1), "iTunes_CDDB_IDs", 15, text.c_str());
}

// The media kind decides whether the text also goes to the title or the artist, with SetShow using
// the other one. It is read at the time of the call, so set the kind first.
void CMetaItemList::SetEpisode(CFStringRef text)
{
    SetTVEpisodeID(text);
    if (GetMediaKind() != 0)
        SetTitle(text);
    else
        SetArtist(text);
}

void CMetaItemList::SetShow(CFStringRef text)
{
    SetTVShow(text);
    if (GetMediaKind() != 0)
        SetArtist(text);
    else
        SetTitle(text);
}

// Returns the number of bytes written without the terminator. Units below 0x80 take one byte,
// below 0x800 two and the rest three: 0x00E9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
long CMetaItemList::UTF16BEToUTF8(const UInt8* units, long count, char* destination, long size)
{
    if (destination == nullptr || size <= 0)
        return 0;
    long out = 0;
    for (long i = 0; i < count; ++i) {
        const UInt16 u = LoadBE16(units + 2 * i);
        const long n = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        // Counts the terminator too, so a sequence is written whole or not at all. With size 3 a
        // two-byte sequence still fits, a three-byte one does not.
        if (out + n + 1 > size)
            break;
        if (n == 1) {
            destination[out++] = char(u);
        } else if (n == 2) {
            destination[out++] = char(0xC0 | (u >> 6));
            destination[out++] = char(0x80 | (u & 0x3F));
        } else {
            destination[out++] = char(0xE0 | (u >> 12));
            destination[out++] = char(0x80 | ((u >> 6) & 0x3F));
            destination[out++] = char(0x80 | (u & 0x3F));
        }
    }
    destination[out] = 0;
    return out;
}

namespace {

// The next character of a UTF-8 text of one to three bytes, '?' for anything else; the text moves past it.
UInt16 NextUTF8(const UInt8*& p)
{
    const UInt8 c = *p++;
    if (c < 0x80)
        return c;
    int more = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : -1;
    // A stray continuation byte or the lead of a longer sequence: the continuation bytes behind it
    // are skipped, so a four-byte character gives one '?' and not four.
    if (more < 0) {
        while ((*p & 0xC0) == 0x80)
            ++p;
        return '?';
    }
    UInt32 v = c & (more == 1 ? 0x1F : 0x0F);
    for (int i = 0; i < more; ++i) {
        // The byte that does not fit is not consumed, so it starts the next character, and a
        // terminator here still ends the caller's loop.
        if ((*p & 0xC0) != 0x80)
            return '?';
        // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 0x29 =
        // 0xE9.
        v = (v << 6) | (*p++ & 0x3F);
    }
    return UInt16(v);
}

}   // namespace

// Writes units in the host's byte order and returns their number. No terminator is added, and null
// text gives 0.
long CMetaItemList::UTF8ToUTF16(const char* text, UInt16* destination, long capacity)
{
    long out = 0;
    for (const auto* p = reinterpret_cast<const UInt8*>(text); p != nullptr && *p != 0 && out < capacity;)
        destination[out++] = NextUTF8(p);
    return out;
}

// Capacity and result count 16-bit units, not bytes, so the destination needs twice the capacity
// in bytes.
long CMetaItemList::UTF8ToUTF16BE(const char* text, UInt8* destination, long capacity)
{
    long out = 0;
    for (const auto* p = reinterpret_cast<const UInt8*>(text); p != nullptr && *p != 0 && out < capacity;)
        StoreBE16(destination + 2 * out++, NextUTF8(p));
    return out;
}
