#pragma once
// The I/O registry. This host publishes no registry entries: the root exists, has no children and no
// properties, and no service matches, so every look-up ends in kIOReturnNotFound.

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFString.h>
#include <mach/mach_types.h>

typedef kern_return_t IOReturn;
typedef mach_port_t io_object_t;
typedef io_object_t io_registry_entry_t;
typedef io_object_t io_service_t;
typedef io_object_t io_iterator_t;
typedef UInt32 IOOptionBits;
typedef char io_name_t[128];

#define kIOReturnSuccess KERN_SUCCESS
#define kIOReturnError ((IOReturn)0xE00002BC)
#define kIOReturnBadArgument ((IOReturn)0xE00002C2)
#define kIOReturnNotFound ((IOReturn)0xE00002F0)

#define kIOMasterPortDefault ((mach_port_t)0)
#define IO_OBJECT_NULL ((io_object_t)0)

enum : IOOptionBits { kIORegistryIterateRecursively = 0x1, kIORegistryIterateParents = 0x2 };

#define kIOServicePlane "IOService"
#define kIODeviceTreePlane "IODeviceTree"

// The registry's port; any bootstrap port is accepted.
IOReturn IOMasterPort(mach_port_t bootstrapPort, mach_port_t* masterPort);
io_registry_entry_t IORegistryGetRootEntry(mach_port_t masterPort);
IOReturn IORegistryEntryGetChildEntry(io_registry_entry_t entry, const char* plane, io_registry_entry_t* child);
IOReturn IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane, io_registry_entry_t* parent);
// Null when the entry has no such property; the caller releases the value.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef allocator,
                                          IOOptionBits options);
IOReturn IORegistryEntryCreateIterator(io_registry_entry_t entry, const char* plane, IOOptionBits options,
                                       io_iterator_t* iterator);
// The next object, retained, or IO_OBJECT_NULL at the end.
io_object_t IOIteratorNext(io_iterator_t iterator);
boolean_t IOObjectConformsTo(io_object_t object, const char* className);
IOReturn IOObjectRelease(io_object_t object);
// Consumes one reference to matching.
IOReturn IOServiceGetMatchingServices(mach_port_t masterPort, CFDictionaryRef matching, io_iterator_t* existing);
// A matching dictionary for the network interface of that BSD name ("en0"); the caller owns it.
CFMutableDictionaryRef IOBSDNameMatching(mach_port_t masterPort, UInt32 options, const char* bsdName);
