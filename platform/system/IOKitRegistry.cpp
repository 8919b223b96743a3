// An I/O registry with nothing in it but its root: hardware identifiers have no source on this host.

#include <IOKit/IOKitLib.h>

#include <atomic>

namespace {

// Root is 1, apart from IO_OBJECT_NULL (0) and below the iterator range, so the three kinds of
// value never overlap.
constexpr io_object_t kRoot = 1;
constexpr io_object_t kFirstIterator = 0x100;
// Shared by all threads; fetch_add gives concurrent callers different numbers without a lock:
// 0x100 first, then 0x101.
std::atomic<io_object_t> sNextIterator{kFirstIterator};

// Judged by range alone, with no table of live handles: 1 and 0x100 pass, 0 and 77 do not.
// Releasing an object therefore changes no state.
bool IsObject(io_object_t o) { return o == kRoot || o >= kFirstIterator; }

}   // namespace

IOReturn IOMasterPort(mach_port_t, mach_port_t* masterPort)
{
    if (!masterPort)
        return kIOReturnBadArgument;
    *masterPort = kIOMasterPortDefault;
    return kIOReturnSuccess;
}

io_registry_entry_t IORegistryGetRootEntry(mach_port_t) { return kRoot; }

IOReturn IORegistryEntryGetChildEntry(io_registry_entry_t entry, const char* plane, io_registry_entry_t* child)
{
    if (!child)
        return kIOReturnBadArgument;
    *child = IO_OBJECT_NULL;
    // The whole && expression is the condition of ?:, so the root with a plane gives
    // kIOReturnNotFound, while entry 77 or a null plane gives kIOReturnBadArgument. The plane's
    // text is not looked at.
    return entry == kRoot && plane ? kIOReturnNotFound : kIOReturnBadArgument;
}

IOReturn IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane, io_registry_entry_t* parent)
{
    if (!parent)
        return kIOReturnBadArgument;
    *parent = IO_OBJECT_NULL;
    return entry == kRoot && plane ? kIOReturnNotFound : kIOReturnBadArgument;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t, CFStringRef, CFAllocatorRef, IOOptionBits)
{
    return nullptr;
}

IOReturn IORegistryEntryCreateIterator(io_registry_entry_t entry, const char* plane, IOOptionBits,
                                       io_iterator_t* iterator)
{
    if (!iterator)
        return kIOReturnBadArgument;
    *iterator = IO_OBJECT_NULL;
    // Checked after the output is cleared and before a number is drawn, so a refused call leaves a
    // null iterator and uses up no handle.
    if (entry != kRoot || !plane)
        return kIOReturnBadArgument;
    *iterator = sNextIterator.fetch_add(1);
    return kIOReturnSuccess;
}

io_object_t IOIteratorNext(io_iterator_t) { return IO_OBJECT_NULL; }

boolean_t IOObjectConformsTo(io_object_t, const char*) { return false; }

IOReturn IOObjectRelease(io_object_t object) { return IsObject(object) ? kIOReturnSuccess : kIOReturnBadArgument; }

IOReturn IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching, io_iterator_t* existing)
{
    // Released before the output pointer is checked, because the caller's reference is consumed on
    // the error path too. CFRelease must not be given null, hence the test.
    if (matching)
        CFRelease(matching);
    if (!existing)
        return kIOReturnBadArgument;
    *existing = sNextIterator.fetch_add(1);
    return kIOReturnSuccess;
}

CFMutableDictionaryRef IOBSDNameMatching(mach_port_t, UInt32, const char* bsdName)
{
    if (!bsdName)
        return nullptr;
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef name = CFStringCreateWithCString(nullptr, bsdName, kCFStringEncodingUTF8);
    // Null when the bytes are not valid UTF-8; the caller then gets the dictionary without an
    // entry.
    if (name) {
        CFDictionarySetValue(d, CFSTR("BSD Name"), name);
        // The dictionary's value callbacks retain the string, so the local reference is given up
        // here.
        CFRelease(name);
    }
    return d;
}
