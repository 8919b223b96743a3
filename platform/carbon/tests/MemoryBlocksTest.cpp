// Handle data and pointer blocks lie in shareable memory below 4 GiB: a memory entry can be made for the
// segment that holds any of them, and another mapping of that entry sees the same bytes.

#include <CarbonCore/MacMemory.h>

#include <mach/mach.h>
#include <mach/mach_vm.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Region {
    uint64_t base = 0, size = 0;
};

// The mapping that holds the address, as the region walk reports it.
Region RegionOf(const void* address)
{
    mach_vm_address_t at = reinterpret_cast<uintptr_t>(address);
    mach_vm_size_t size = 0;
    vm_region_basic_info_data_64_t info{};
    mach_msg_type_number_t count = VM_REGION_BASIC_INFO_COUNT_64;
    mach_port_t object = MACH_PORT_NULL;
    if (mach_vm_region(mach_task_self(), &at, &size, VM_REGION_BASIC_INFO_64, reinterpret_cast<vm_region_info_t>(&info),
                       &count, &object) != KERN_SUCCESS)
        return {};
    return {uint64_t(at), uint64_t(size)};
}

// Makes a memory entry for the region that holds the bytes and maps it a second time; that second view,
// or null when no entry could be made.
uint8_t* SecondView(const void* bytes, size_t count, mach_vm_address_t* mapped, mach_vm_size_t* mappedSize)
{
    const Region r = RegionOf(bytes);
    const uint64_t at = reinterpret_cast<uintptr_t>(bytes);
    if (r.size == 0 || at < r.base || at + count > r.base + r.size)
        return nullptr;
    memory_object_size_t size = r.size;
    mach_port_t entry = MACH_PORT_NULL;
    if (mach_make_memory_entry_64(mach_task_self(), &size, r.base, VM_PROT_READ | VM_PROT_WRITE, &entry,
                                  MACH_PORT_NULL) != KERN_SUCCESS)
        return nullptr;
    mach_vm_address_t view = 0;
    const kern_return_t kr = mach_vm_map(mach_task_self(), &view, size, 0, VM_FLAGS_ANYWHERE, entry, 0, false,
                                         VM_PROT_READ | VM_PROT_WRITE, VM_PROT_READ | VM_PROT_WRITE, VM_INHERIT_NONE);
    (void)mach_port_deallocate(mach_task_self(), entry);
    if (kr != KERN_SUCCESS)
        return nullptr;
    *mapped = view;
    *mappedSize = size;
    return reinterpret_cast<uint8_t*>(uintptr_t(view)) + (at - r.base);
}

TEST(MemoryBlocksTest, HandleAndPointerBlocksCanBeLent)
{
    struct Case {
        const char* name;
        Size size;
    };
    for (const Case& c : {Case{"small handle", 40}, Case{"64 KiB handle", 65536}, Case{"large handle", 3 << 20}}) {
        SCOPED_TRACE(c.name);
        Handle h = NewHandle(c.size);
        ASSERT_NE(h, nullptr);
        // A 32-bit field can name the block.
        EXPECT_LE(reinterpret_cast<uintptr_t>(*h) + uintptr_t(c.size), uintptr_t(1) << 32);
        std::memset(*h, 0x5A, size_t(c.size));
        mach_vm_address_t view = 0;
        mach_vm_size_t viewSize = 0;
        uint8_t* other = SecondView(*h, size_t(c.size), &view, &viewSize);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other[0], 0x5A);
        EXPECT_EQ(other[c.size - 1], 0x5A);
        other[1] = 0xA5;   // the same pages
        EXPECT_EQ(uint8_t((*h)[1]), 0xA5);
        (void)mach_vm_deallocate(mach_task_self(), view, viewSize);
        DisposeHandle(h);
    }
    for (const Size size : {Size(24), Size(1 << 20)}) {
        SCOPED_TRACE(size);
        Ptr p = NewPtrClear(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[size - 1], 0);
        mach_vm_address_t view = 0;
        mach_vm_size_t viewSize = 0;
        uint8_t* other = SecondView(p, size_t(size), &view, &viewSize);
        ASSERT_NE(other, nullptr);
        p[0] = 0x33;
        EXPECT_EQ(other[0], 0x33);
        (void)mach_vm_deallocate(mach_task_self(), view, viewSize);
        DisposePtr(p);
    }
    // Ordinary heap memory still cannot be lent.
    std::vector<uint8_t> heap(4096);
    mach_vm_address_t view = 0;
    mach_vm_size_t viewSize = 0;
    EXPECT_EQ(SecondView(heap.data(), heap.size(), &view, &viewSize), nullptr);
}

// Growing past a block's room moves the data into another block with its bytes; a freed block is used
// again by the next block of its size.
TEST(MemoryBlocksTest, GrowthMovesBytesAndFreedBlocksAreReused)
{
    Handle h = NewHandle(65536);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 65536; ++i)
        (*h)[i] = char(i * 13);
    const Ptr before = *h;
    SetHandleSize(h, 1 << 20);
    ASSERT_EQ(MemError(), noErr);
    EXPECT_NE(*h, before);
    bool same = true;
    for (int i = 0; i < 65536; ++i)
        same = same && (*h)[i] == char(i * 13);
    EXPECT_TRUE(same);
    Handle again = NewHandle(65536);
    EXPECT_EQ(*again, before);   // the freed block of that size
    DisposeHandle(again);

    // A large block's segment is kept for the next large block, up to a bound; past it, segments go
    // back to the system.
    const Ptr large = *h;
    DisposeHandle(h);
    Handle reused = NewHandle(1 << 20);
    EXPECT_EQ(*reused, large);
    DisposeHandle(reused);
    std::vector<Handle> many;
    for (int i = 0; i < 40; ++i)
        many.push_back(NewHandle(4 << 20));
    const Ptr last = *many.back();
    const Region r = RegionOf(last);
    EXPECT_GE(r.size, uint64_t(4) << 20);
    for (Handle m : many)
        DisposeHandle(m);
    const Region after = RegionOf(last);
    EXPECT_FALSE(after.base == r.base && after.size == r.size);
}

}   // namespace
