/*
 * Walks the registry as a client would, from port to root to look-ups and iterators, and expects
 * empty results from valid handles and kIOReturnBadArgument from an unknown one.
 */
#include <IOKit/IOKitLib.h>

#include <gtest/gtest.h>

namespace {

TEST(IOKitRegistryTest, RootHasNoChildrenAndNothingMatches)
{
    mach_port_t master = 99;
    ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &master), kIOReturnSuccess);
    io_registry_entry_t root = IORegistryGetRootEntry(master);
    ASSERT_NE(root, IO_OBJECT_NULL);
    // Starts non-zero so that the null check below proves the call cleared it.
    io_registry_entry_t child = 5;
    EXPECT_EQ(uint32_t(IORegistryEntryGetChildEntry(root, "IODeviceTree", &child)), 0xE00002F0u);
    EXPECT_EQ(child, IO_OBJECT_NULL);
    EXPECT_EQ(IORegistryEntryCreateCFProperty(root, CFSTR("GUID"), nullptr, 0), nullptr);

    io_iterator_t it = IO_OBJECT_NULL;
    // The call consumes the new dictionary, so the test must not release it.
    ASSERT_EQ(IOServiceGetMatchingServices(master, IOBSDNameMatching(master, 0, "en0"), &it), kIOReturnSuccess);
    EXPECT_EQ(IOIteratorNext(it), IO_OBJECT_NULL);
    EXPECT_EQ(IOObjectRelease(it), kIOReturnSuccess);
    EXPECT_EQ(IOObjectRelease(root), kIOReturnSuccess);
}

TEST(IOKitRegistryTest, UnknownEntryIsABadArgument)
{
    io_iterator_t it = 0;
    // 77 is neither the root nor in the iterator range.
    EXPECT_EQ(IORegistryEntryCreateIterator(77, "IOService", kIORegistryIterateRecursively, &it), kIOReturnBadArgument);
    io_registry_entry_t parent = 0;
    EXPECT_EQ(IORegistryEntryGetParentEntry(77, "IOService", &parent), kIOReturnBadArgument);
}

}   // namespace
