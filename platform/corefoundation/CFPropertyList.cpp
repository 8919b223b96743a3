// Property lists through libplist, plus error objects.
#include "CFInternal.h"

#include <CoreFoundation/CoreFoundation.h>

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

// Converts CF object trees to libplist nodes and back, and supplies the error objects that report
// failures. Reading parses bytes into a node tree and walks it with FromPlist; writing walks the
// objects with ToPlist and then serialises the nodes. Both walks give up on the whole tree once
// one element fails, so a caller gets a complete result or null. Deep copy chains the two walks
// without serialising, and the validity check uses ToPlist alone. An error holds its own copies of
// domain and user info; the ones raised here come from MakeError, in the Cocoa domain.
struct __CFError : cf::CFObject {
    __CFError() : CFObject(cf::kTypeError) {}
    ~__CFError() override
    {
        CFRelease(mDomain);
        CFRelease(mUserInfo);
    }
    std::u16string Description() const override;
    CFStringRef mDomain = nullptr;
    CFIndex mCode = 0;
    CFDictionaryRef mUserInfo = nullptr;
};

CF_CONSTANT_STRING(kCFErrorDomainPOSIX, "NSPOSIXErrorDomain");
CF_CONSTANT_STRING(kCFErrorDomainOSStatus, "NSOSStatusErrorDomain");
CF_CONSTANT_STRING(kCFErrorDomainCocoa, "NSCocoaErrorDomain");
CF_CONSTANT_STRING(kCFErrorLocalizedDescriptionKey, "NSLocalizedDescription");

std::u16string __CFError::Description() const
{
    CFStringRef d = CFErrorCopyDescription(const_cast<__CFError*>(this));
    std::u16string t = cf::Text(d);
    CFRelease(d);
    return t;
}

CFTypeID CFErrorGetTypeID(void) { return cf::kTypeError; }

CFErrorRef CFErrorCreate(CFAllocatorRef, CFStringRef domain, CFIndex code, CFDictionaryRef userInfo)
{
    __CFError* e = new __CFError;
    // Domain and user info are copied, so later changes to a mutable string or dictionary by the
    // caller do not reach the error. A null argument stays null.
    e->mDomain = domain ? CFStringCreateCopy(nullptr, domain) : nullptr;
    e->mCode = code;
    e->mUserInfo = userInfo ? CFDictionaryCreateCopy(nullptr, userInfo) : nullptr;
    return e;
}

CFStringRef CFErrorGetDomain(CFErrorRef err) { return err ? err->mDomain : nullptr; }
CFIndex CFErrorGetCode(CFErrorRef err) { return err ? err->mCode : 0; }

// The caller owns the result either way: a new reference to the stored dictionary, or a new empty
// one when the error is null or carries no user info.
CFDictionaryRef CFErrorCopyUserInfo(CFErrorRef err)
{
    if (err && err->mUserInfo)
        return static_cast<CFDictionaryRef>(CFRetain(err->mUserInfo));
    return CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

CFStringRef CFErrorCopyDescription(CFErrorRef err)
{
    if (!err)
        return nullptr;
    // A description in the user info wins, but only if it is a string, since a dictionary can hold
    // any object under that key. Otherwise a general sentence is built from the domain and code.
    CFTypeRef d = err->mUserInfo ? CFDictionaryGetValue(err->mUserInfo, kCFErrorLocalizedDescriptionKey) : nullptr;
    if (d && CFGetTypeID(d) == CFStringGetTypeID())
        return static_cast<CFStringRef>(CFRetain(d));
    return CFStringCreateWithFormat(nullptr, nullptr, CFSTR("The operation couldn't be completed. (%@ error %ld.)"),
                                    err->mDomain, long(err->mCode));
}

namespace {

using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

// The dictionary retains the message and CFErrorCreate copies the dictionary, so both local
// references are dropped and the caller is left owning just the error.
CFErrorRef MakeError(CFIndex code, const char* text)
{
    CFStringRef message = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
    const void* keys[] = {kCFErrorLocalizedDescriptionKey};
    const void* values[] = {message};
    CFDictionaryRef info = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
    CFErrorRef e = CFErrorCreate(nullptr, kCFErrorDomainCocoa, code, info);
    CFRelease(info);
    CFRelease(message);
    return e;
}

// CF object to a new plist node; null when it holds something a property list cannot.
plist_t ToPlist(CFTypeRef cf, int depth = 0)
{
    // The limit ends the recursion for a container that holds itself. The root has depth 0; an
    // object at depth 512 still converts, one at 513 fails the whole tree.
    if (!cf || depth > 512)
        return nullptr;
    CFTypeID type = CFGetTypeID(cf);
    if (type == CFStringGetTypeID())
        return plist_new_string(cf::Utf16ToUtf8(cf::Text(static_cast<CFStringRef>(cf))).c_str());
    if (type == CFBooleanGetTypeID())
        return plist_new_bool(CFBooleanGetValue(static_cast<CFBooleanRef>(cf)));
    if (type == CFNumberGetTypeID()) {
        CFNumberRef n = static_cast<CFNumberRef>(cf);
        if (CFNumberIsFloatType(n)) {
            double d = 0;
            CFNumberGetValue(n, kCFNumberFloat64Type, &d);
            return plist_new_real(d);
        }
        int64_t v = 0;
        CFNumberGetValue(n, kCFNumberSInt64Type, &v);
        // For -1 the node holds 0xFFFFFFFFFFFFFFFF, which the cast to int64_t in FromPlist turns
        // back into -1.
        return plist_new_uint(uint64_t(v));   // the node keeps the signed value's bits
    }
    if (type == CFDataGetTypeID()) {
        CFDataRef d = static_cast<CFDataRef>(cf);
        return plist_new_data(reinterpret_cast<const char*>(CFDataGetBytePtr(d)), uint64_t(CFDataGetLength(d)));
    }
    if (type == CFDateGetTypeID()) {
        double t = CFDateGetAbsoluteTime(static_cast<CFDateRef>(cf));
        // Rounding down, not toward zero, keeps the microseconds from going negative for times
        // before the reference date: -0.25 gives -1 second and 750000 microseconds, which
        // FromPlist adds up to -0.25 again.
        double sec = std::floor(t);
        return plist_new_date(int32_t(sec), int32_t(std::lround((t - sec) * 1e6)));
    }
    if (type == CFArrayGetTypeID()) {
        CFArrayRef a = static_cast<CFArrayRef>(cf);
        plist_t node = plist_new_array();
        for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
            plist_t item = ToPlist(CFArrayGetValueAtIndex(a, i), depth + 1);
            // One item that cannot be converted fails the array. Appended items belong to the
            // node, so freeing the node frees them too.
            if (!item) {
                plist_free(node);
                return nullptr;
            }
            plist_array_append_item(node, item);
        }
        return node;
    }
    if (type == CFDictionaryGetTypeID()) {
        CFDictionaryRef d = static_cast<CFDictionaryRef>(cf);
        CFIndex n = CFDictionaryGetCount(d);
        std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
        CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
        plist_t node = plist_new_dict();
        for (CFIndex i = 0; i < n; ++i) {
            // Property list dictionaries take string keys only, so another key type fails the
            // conversion before its value is looked at.
            if (CFGetTypeID(keys[size_t(i)]) != CFStringGetTypeID()) {
                plist_free(node);
                return nullptr;
            }
            plist_t item = ToPlist(values[size_t(i)], depth + 1);
            if (!item) {
                plist_free(node);
                return nullptr;
            }
            plist_dict_set_item(node, cf::Utf16ToUtf8(cf::Text(static_cast<CFStringRef>(keys[size_t(i)]))).c_str(), item);
        }
        return node;
    }
    return nullptr;
}

// Nodes stay the property of their tree, and the objects made here do not point into it, so the
// tree can be freed afterwards. The mutability option is handed down unchanged to nested nodes.
CFTypeRef FromPlist(plist_t node, CFOptionFlags mutability, int depth = 0)
{
    if (!node || depth > 512)
        return nullptr;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return b ? kCFBooleanTrue : kCFBooleanFalse;
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        int64_t v = int64_t(u);
        return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
    }
    // A UID comes back as a plain integer, so writing the result again gives an integer node, not
    // a UID.
    case PLIST_UID: {
        uint64_t u = 0;
        plist_get_uid_val(node, &u);
        int64_t v = int64_t(u);
        return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        CFStringRef str = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s), CFIndex(length),
                                                  kCFStringEncodingUTF8, false);
        // Strings and data become mutable only under the containers-and-leaves option. The 0
        // passed to the copy means no length limit.
        if (str && mutability == kCFPropertyListMutableContainersAndLeaves) {
            CFMutableStringRef m = CFStringCreateMutableCopy(nullptr, 0, str);
            CFRelease(str);
            return m;
        }
        return str;
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        CFDataRef d = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(p), CFIndex(length));
        if (d && mutability == kCFPropertyListMutableContainersAndLeaves) {
            CFMutableDataRef m = CFDataCreateMutableCopy(nullptr, 0, d);
            CFRelease(d);
            return m;
        }
        return d;
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        return CFDateCreate(nullptr, double(sec) + usec / 1e6);
    }
    case PLIST_ARRAY: {
        // Arrays and dictionaries are filled as mutable objects whatever the option is. For
        // kCFPropertyListImmutable the finished container is swapped for an immutable copy;
        // otherwise it is returned as it stands.
        CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
            CFTypeRef item = FromPlist(plist_array_get_item(node, i), mutability, depth + 1);
            if (!item) {
                CFRelease(a);
                return nullptr;
            }
            CFArrayAppendValue(a, item);
            CFRelease(item);
        }
        if (mutability == kCFPropertyListImmutable) {
            CFArrayRef copy = CFArrayCreateCopy(nullptr, a);
            CFRelease(a);
            return copy;
        }
        return a;
    }
    case PLIST_DICT: {
        CFMutableDictionaryRef d =
            CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        bool ok = true;
        while (ok) {
            char* key = nullptr;
            plist_t value = nullptr;
            // The iterator reports its end by leaving the key null. The key is allocated for the
            // caller, who frees it, while the value still belongs to the node.
            plist_dict_next_item(node, it, &key, &value);
            if (!key)
                break;
            // Keys are made here and not through FromPlist, so they stay immutable strings even
            // when leaves are mutable.
            CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
            free(key);
            CFTypeRef v = FromPlist(value, mutability, depth + 1);
            ok = k && v;
            if (ok)
                CFDictionarySetValue(d, k, v);
            CFRelease(k);
            CFRelease(v);
        }
        free(it);
        if (!ok) {
            CFRelease(d);
            return nullptr;
        }
        if (mutability == kCFPropertyListImmutable) {
            CFDictionaryRef copy = CFDictionaryCreateCopy(nullptr, d);
            CFRelease(d);
            return copy;
        }
        return d;
    }
    default: return nullptr;
    }
}

}   // namespace

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags options,
                                               CFPropertyListFormat* format, CFErrorRef* error)
{
    if (error)
        *error = nullptr;
    CFIndex length = CFDataGetLength(data);
    const char* bytes = reinterpret_cast<const char*>(CFDataGetBytePtr(data));
    plist_t root = nullptr;
    bool binary = false;
    // libplist takes a 32-bit length, so larger data is refused before the casts. Empty or
    // oversized data leaves root null and ends in the same error as a failed parse.
    if (length > 0 && length <= 0x7fffffff) {
        binary = plist_is_binary(bytes, uint32_t(length));
        if (binary)
            plist_from_bin(bytes, uint32_t(length), &root);
        else
            plist_from_xml(bytes, uint32_t(length), &root);
    }
    // Frees the tree on both ways out, after FromPlist has finished with it.
    PlistPtr holder(root, plist_free);
    CFTypeRef result = FromPlist(root, options);
    if (!result) {
        if (error)
            *error = MakeError(kCFPropertyListReadCorruptError, "The data is not a readable property list.");
        return nullptr;
    }
    // Written on success only; after a failure the caller's variable keeps its old value.
    if (format)
        *format = binary ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
    return result;
}

// Binary data is accepted as well, because the format is detected in CFPropertyListCreateWithData.
// On failure the caller receives a description string to release; on success errorString is set to
// null.
CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef allocator, CFDataRef xmlData,
                                                  CFOptionFlags mutabilityOption, CFStringRef* errorString)
{
    CFErrorRef error = nullptr;
    CFPropertyListRef p = CFPropertyListCreateWithData(allocator, xmlData, mutabilityOption, nullptr, &error);
    if (errorString)
        *errorString = error ? CFErrorCopyDescription(error) : nullptr;
    CFRelease(error);
    return p;
}

CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef propertyList, CFPropertyListFormat format,
                                   CFOptionFlags, CFErrorRef* error)
{
    if (error)
        *error = nullptr;
    PlistPtr root(ToPlist(propertyList), plist_free);
    // Objects that do not fit a property list and a format other than XML or binary share one
    // error, and no serialiser runs for either.
    if (!root || (format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0)) {
        if (error)
            *error = MakeError(kCFPropertyListWriteStreamError, "The property list cannot be written in this format.");
        return nullptr;
    }
    char* out = nullptr;
    uint32_t length = 0;
    if (format == kCFPropertyListXMLFormat_v1_0)
        plist_to_xml(root.get(), &out, &length);
    else
        plist_to_bin(root.get(), &out, &length);
    if (!out) {
        if (error)
            *error = MakeError(kCFPropertyListWriteStreamError, "The property list could not be written.");
        return nullptr;
    }
    CFDataRef d = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(out), CFIndex(length));
    free(out);
    return d;
}

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef allocator, CFPropertyListRef propertyList)
{
    return CFPropertyListCreateData(allocator, propertyList, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
}

// Converts the whole tree just to see whether it succeeds, so the cost grows with the tree, and
// the answer is the same for XML and binary.
Boolean CFPropertyListIsValid(CFPropertyListRef plist, CFPropertyListFormat format)
{
    if (format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0)
        return false;
    plist_t node = ToPlist(plist);
    plist_free(node);
    return node != nullptr;
}

CFPropertyListRef CFPropertyListCreateDeepCopy(CFAllocatorRef, CFPropertyListRef propertyList,
                                               CFOptionFlags mutabilityOption)
{
    // Going through nodes normalises the values: integers come back as signed 64-bit,
    // floating-point numbers as doubles, and dates to the microsecond. An object ToPlist refuses
    // makes the result null.
    PlistPtr root(ToPlist(propertyList), plist_free);
    return root ? FromPlist(root.get(), mutabilityOption) : nullptr;
}
