/*
 * Loads resource strings as CFStrings through a cache shared by all threads, and appends STR#
 * entries to Pascal strings. One mutex is held for the whole lookup, including the Resource
 * Manager calls.
 */
#include "foundation/ResourceStrings.h"

#include "foundation/CFStringUtils.h"

#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>

#include <cstring>
#include <map>
#include <mutex>

namespace {
std::mutex& CacheLock()
{
    // Allocated once and never destroyed, so it stays usable while static objects are being torn
    // down.
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::map<SInt16, std::map<SInt16, TCFString>>& Cache()
{
    static auto* cache = new std::map<SInt16, std::map<SInt16, TCFString>>;   // never emptied
    return *cache;
}
} // namespace

TCFString GetResourceCFString(SInt16 resourceID, SInt16 index)
{
    std::lock_guard<std::mutex> g(CacheLock());
    // An existing entry is kept; a new one starts out empty. Empty also means not loaded, so a
    // string that is missing or empty is looked up again on each call.
    TCFString& entry = Cache()[resourceID].try_emplace(index, TCFString(EmptyCFString(), kTCFRetain)).first->second;
    if (!entry.IsEmpty())
        return entry;
    // An index of 0 or less reads the 'STR ' resource; positive ones count the entries of the
    // 'STR#'.
    if (index <= 0) {
        StringHandle h = GetString(resourceID);
        if (!h) {
            entry = kEmptyTCFString;
        } else if (!*h) {
            entry = TCFString(EmptyCFString(), kTCFRetain);
            ReleaseResource(reinterpret_cast<Handle>(h));
        } else {
            entry = TCFString(CFStringCreateWithPascalString(nullptr, *h, GetSystemTextEncoding()));
            ReleaseResource(reinterpret_cast<Handle>(h));
        }
    } else {
        Str255 text;
        GetIndString(text, resourceID, index);
        entry = TCFString(CFStringCreateWithPascalString(nullptr, text, GetSystemTextEncoding()));
    }
    return entry;
}

UInt8 PStringAppendIndString(StringPtr text, SInt16 resourceID, SInt16 index)
{
    Str255 tail;
    GetIndString(tail, resourceID, index);
    // Appends only what fits the 255-byte limit: with 250 bytes in text and a tail of 10, room is
    // 5 and 5 bytes are copied.
    unsigned room = 255u - text[0];
    unsigned n = tail[0] < room ? tail[0] : room;
    std::memcpy(text + 1 + text[0], tail + 1, n);
    text[0] = UInt8(text[0] + n);
    return text[0];
}
