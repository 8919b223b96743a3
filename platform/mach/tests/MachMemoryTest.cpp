// Regions, shareable allocations and memory entries within one process.

#include "MachTestSupport.h"

#include <mach/vm_region_list.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace machtest;

namespace {

// Checks the memory calls against what the process really has mapped: region queries, shareable
// allocations, memory entries, writes, deallocation and out-of-line data. RegionAt makes one
// region query, and the tests repeat it from the end of each answer to walk the address space.
// Independently of those calls, the Maps helpers read /proc/self/maps and follow an allocation by
// the inode of the file behind it. Shared and private memory are told apart by writing through one
// view and reading through another. Since a range may be taken down in the background, some checks
// poll until a deadline.
struct RegionInfo {
    kern_return_t kr;
    // After a successful query this is where the region begins, which can be below or above the
    // address asked about.
    vm_address_t start;
    vm_size_t size;
    vm_region_basic_info_data_64_t info;
};

// Asks for the region that holds the address, or the next one above it when the address lies in a
// gap. The address goes in through start and is overwritten with the region's own start. Callers
// must look at kr before they use the other fields.
RegionInfo RegionAt(vm_address_t address)
{
    RegionInfo r{};
    r.start = address;
    // Tells the call how much room info has, so it is set afresh for each query.
    mach_msg_type_number_t count = VM_REGION_BASIC_INFO_COUNT_64;
    mach_port_t object;
    r.kr = vm_region_64(mach_task_self(), &r.start, &r.size, VM_REGION_BASIC_INFO_64,
                        reinterpret_cast<vm_region_info_t>(&r.info), &count, &object);
    return r;
}

TEST(MachMemoryTest, RegionsComeFromTheAddressSpace)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Inaccessible pages around the test pages, so that the kernel cannot merge them with a neighbour.
    void* whole = mmap(nullptr, 5 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(whole, MAP_FAILED);
    char* rw = static_cast<char*>(whole) + page;
    // Of the five pages, 1 and 2 become read-write and 3 read-only, while 0 and 4 stay
    // inaccessible. That gives a two-page region followed directly by a one-page region.
    ASSERT_EQ(mprotect(rw, 2 * page, PROT_READ | PROT_WRITE), 0);
    ASSERT_EQ(mprotect(rw + 2 * page, page, PROT_READ), 0);
    const auto base = vm_address_t(rw);

    // An address inside the region, off a page boundary; the answer must go back to the region's
    // start and cover both pages.
    RegionInfo r = RegionAt(base + 100);
    ASSERT_EQ(r.kr, KERN_SUCCESS);
    EXPECT_EQ(r.start, base);
    EXPECT_EQ(r.size, 2 * page);
    EXPECT_EQ(r.info.protection, VM_PROT_READ | VM_PROT_WRITE);
    EXPECT_FALSE(r.info.reserved);
    EXPECT_FALSE(r.info.shared);

    // The first byte after the read-write pages: the change of protection alone starts a new
    // region here.
    r = RegionAt(base + 2 * page);
    ASSERT_EQ(r.kr, KERN_SUCCESS);
    EXPECT_EQ(r.start, base + 2 * page);
    EXPECT_EQ(r.info.protection, VM_PROT_READ);

    // The 64-bit form agrees; an address above every region is reported as such.
    mach_vm_address_t a = base;
    mach_vm_size_t s = 0;
    vm_region_basic_info_data_64_t info;
    mach_msg_type_number_t count = VM_REGION_BASIC_INFO_COUNT_64;
    mach_port_t object;
    ASSERT_EQ(mach_vm_region(mach_task_self(), &a, &s, VM_REGION_BASIC_INFO_64, reinterpret_cast<vm_region_info_t>(&info),
                             &count, &object),
              KERN_SUCCESS);
    EXPECT_EQ(a, base);
    EXPECT_EQ(s, 2 * page);
    // One page below the top of the 64-bit range, where no process mapping lies. There is no next
    // region to fall forward to, so the query fails.
    a = ~mach_vm_address_t(0) - page;
    EXPECT_EQ(mach_vm_region(mach_task_self(), &a, &s, VM_REGION_BASIC_INFO_64,
                             reinterpret_cast<vm_region_info_t>(&info), &count, &object),
              KERN_INVALID_ADDRESS);
    // A count of 1 announces a buffer too small for the basic info, which has to be refused rather
    // than filled in part.
    count = 1;
    EXPECT_EQ(mach_vm_region(mach_task_self(), &a, &s, VM_REGION_BASIC_INFO_64,
                             reinterpret_cast<vm_region_info_t>(&info), &count, &object),
              KERN_INVALID_ARGUMENT);

    // A walk from address 0 visits every region once, in order, and ends with KERN_INVALID_ADDRESS.
    vm_address_t next = 0;
    vm_address_t previousEnd = 0;
    int regions = 0;
    bool sawOurs = false;
    for (;;) {
        RegionInfo w = RegionAt(next);
        if (w.kr != KERN_SUCCESS) {
            EXPECT_EQ(w.kr, KERN_INVALID_ADDRESS);
            break;
        }
        // Gaps between regions are allowed, but a start below the previous end would mean an
        // overlap or a step backwards.
        ASSERT_GE(w.start, previousEnd);
        // A region of size zero would leave next where it was and repeat the same query.
        ASSERT_GT(w.size, 0u);
        // Needs the exact start and size, so a walk that splits or merges the read-write pages
        // does not count as having seen them.
        sawOurs |= w.start == base && w.size == 2 * page;
        previousEnd = next = w.start + w.size;
        // Bounds the loop, so a walk that does not come to an end fails instead of hanging.
        ASSERT_LT(++regions, 100000);
    }
    EXPECT_TRUE(sawOurs);
    EXPECT_GT(regions, 5);
    munmap(whole, 5 * page);
}

// Compares field by field and not with memcmp, so that padding inside the struct has no say in the
// result.
bool SameInfo(const vm_region_basic_info_data_64_t& a, const vm_region_basic_info_data_64_t& b)
{
    return a.protection == b.protection && a.max_protection == b.max_protection && a.inheritance == b.inheritance &&
           a.shared == b.shared && a.reserved == b.reserved && a.offset == b.offset && a.behavior == b.behavior &&
           a.user_wired_count == b.user_wired_count;
}

// Matches a list entry with the answer of a single query; the query's kr is not looked at, so the
// caller passes only successful ones.
bool SameRegion(const vm_region_entry_64& e, const RegionInfo& r)
{
    return e.address == r.start && e.size == r.size && SameInfo(e.info, r.info);
}

// The one-pass list answers what a vm_region_64 walk answers, region by region, from the first address on.
TEST(MachMemoryTest, RegionListIsTheWalkInOnePass)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* whole = mmap(nullptr, 6 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(whole, MAP_FAILED);
    char* rw = static_cast<char*>(whole) + page;
    // Pages 1 and 2 are read-write, 3 read-only and 4 read-execute, between inaccessible pages 0
    // and 5: three neighbouring regions that differ only in protection.
    ASSERT_EQ(mprotect(rw, 2 * page, PROT_READ | PROT_WRITE), 0);
    ASSERT_EQ(mprotect(rw + 2 * page, page, PROT_READ), 0);
    ASSERT_EQ(mprotect(rw + 3 * page, page, PROT_READ | PROT_EXEC), 0);
    const auto base = vm_address_t(rw);
    vm_address_t shared = 0;
    // Memory from vm_allocate is reported as shared, unlike the private mapping above, so the list
    // is checked for both values of the flag.
    ASSERT_EQ(vm_allocate(mach_task_self(), &shared, 3 * page, VM_FLAGS_ANYWHERE), KERN_SUCCESS);

    // What the list has to say about each region made here; the loops below go through it by
    // index.
    const struct {
        vm_address_t start;
        vm_size_t size;
        vm_prot_t protection;
        boolean_t shared;
    } ours[] = {{base, 2 * page, VM_PROT_READ | VM_PROT_WRITE, false},
                {base + 2 * page, page, VM_PROT_READ, false},
                {base + 3 * page, page, VM_PROT_READ | VM_PROT_EXECUTE, false},
                {shared, 3 * page, VM_PROT_READ | VM_PROT_WRITE, true}};
    constexpr size_t kOurs = std::size(ours);

    // Another thread of the process (the unmapping helper) may change the table meanwhile: what is read
    // between two lists that agree is compared. Nor may the test's own allocations change it (a
    // sanitizer's allocator maps as it goes): every vector has its room before the first read.
    std::vector<vm_region_entry_64> before, after, from[kOurs];
    std::vector<RegionInfo> walk;
    // Names the four elements of from one by one, to match the four rows of ours: a row added
    // there needs its vector reserved here as well.
    for (auto* v : {&before, &after, &from[0], &from[1], &from[2], &from[3]})
        v->reserve(1 << 16);
    walk.reserve(1 << 16);
    // With both end iterators given, std::equal also returns false for lists of different length,
    // so a region that came or went counts as a change.
    const auto same = [](const std::vector<vm_region_entry_64>& a, const std::vector<vm_region_entry_64>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
            return x.address == y.address && x.size == y.size && SameInfo(x.info, y.info);
        });
    };
    bool compared = false;
    // Each attempt reads the list, the walk, the partial lists and the list again; only an attempt
    // whose first and last lists agree is judged.
    for (int attempt = 0; attempt < 50 && !compared; ++attempt) {
        walk.clear();
        ASSERT_EQ(vm_region_64_list(mach_task_self(), 0, before), KERN_SUCCESS);
        for (vm_address_t next = 0;;) {
            RegionInfo w = RegionAt(next);
            if (w.kr != KERN_SUCCESS) {
                ASSERT_EQ(w.kr, KERN_INVALID_ADDRESS);
                break;
            }
            // Stops before push_back would have to grow the vector, since that allocation could
            // itself change the table being read.
            ASSERT_LT(walk.size(), walk.capacity());
            walk.push_back(w);
            next = w.start + w.size;
        }
        // From inside each of ours.
        for (size_t k = 0; k < kOurs; ++k)
            ASSERT_EQ(vm_region_64_list(mach_task_self(), ours[k].start + page / 2, from[k]), KERN_SUCCESS);
        ASSERT_EQ(vm_region_64_list(mach_task_self(), 0, after), KERN_SUCCESS);
        // The table moved during the reads, so a difference from the walk would prove nothing; try
        // again.
        if (!same(before, after))
            continue;
        // Set before the comparisons: once the table held still, a difference below is a failure
        // and not a reason for another attempt.
        compared = true;
        ASSERT_EQ(before.size(), walk.size());
        for (size_t i = 0; i < walk.size(); ++i)
            ASSERT_TRUE(SameRegion(before[i], walk[i])) << "region " << i << " at " << std::hex << walk[i].start;

        // Ours are there with their protections; a list from inside a region starts with that region and
        // goes on as the whole list does.
        for (size_t k = 0; k < kOurs; ++k) {
            const auto& o = ours[k];
            size_t i = 0;
            // Looks the region up by its exact start; reaching the end of the list means that it
            // is missing.
            while (i < before.size() && before[i].address != o.start)
                ++i;
            ASSERT_LT(i, before.size()) << std::hex << o.start;
            EXPECT_EQ(before[i].size, o.size);
            EXPECT_EQ(before[i].info.protection, o.protection);
            EXPECT_EQ(before[i].info.shared, o.shared);
            // The tail of the whole list from this region on. The partial list was asked for half
            // a page into the region, yet must begin with the entire region and not with a piece
            // cut at that address.
            const std::vector<vm_region_entry_64> rest(before.begin() + long(i), before.end());
            EXPECT_TRUE(same(from[k], rest)) << std::hex << o.start;
        }
    }
    EXPECT_TRUE(compared) << "the region table never held still";

    // Starts with a made-up entry to show that the call empties the vector. Above every region the
    // list is a success with nothing in it, where the single query reports KERN_INVALID_ADDRESS.
    std::vector<vm_region_entry_64> none{{1, 2, {}}};
    EXPECT_EQ(vm_region_64_list(mach_task_self(), ~vm_address_t(0) - page, none), KERN_SUCCESS);
    EXPECT_TRUE(none.empty());
    none.push_back({1, 2, {}});
    // The vector is emptied on failure too, so a caller does not take old entries for an answer.
    EXPECT_EQ(vm_region_64_list(MACH_PORT_NULL, 0, none), KERN_INVALID_TASK);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(vm_deallocate(mach_task_self(), shared, 3 * page), KERN_SUCCESS);
    munmap(whole, 6 * page);
}

TEST(MachMemoryTest, MemoryEntriesOnlyForShareableMemory)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Memory from new does not come from vm_allocate, so no entry can be made for it, although it
    // is readable and writable.
    std::unique_ptr<char[]> heap(new char[64 * 1024]);
    memory_object_size_t size = 4096;
    mach_port_t entry = MACH_PORT_NULL;
    EXPECT_EQ(mach_make_memory_entry_64(mach_task_self(), &size, memory_object_offset_t(heap.get()),
                                        VM_PROT_READ | VM_PROT_WRITE, &entry, MACH_PORT_NULL),
              KERN_INVALID_ADDRESS);

    vm_address_t region = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &region, 4 * page, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    EXPECT_EQ(region % page, 0u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(region)[page], 0);  // zero-filled
    RegionInfo r = RegionAt(region);
    ASSERT_EQ(r.kr, KERN_SUCCESS);
    EXPECT_EQ(r.start, region);
    EXPECT_EQ(r.size, 4 * page);
    EXPECT_EQ(r.info.protection, VM_PROT_READ | VM_PROT_WRITE);

    // Part of the region, rounded out to whole pages.
    size = 10;
    // Bytes 5 to 14 of the region's second page: the start is rounded down and the end up, and
    // size comes back as one page instead of 10.
    ASSERT_EQ(mach_make_memory_entry_64(mach_task_self(), &size, region + page + 5, VM_PROT_READ | VM_PROT_WRITE,
                                        &entry, MACH_PORT_NULL),
              KERN_SUCCESS);
    EXPECT_EQ(size, page);
    // One page more than the region has; the request is refused as a whole, not shortened to fit.
    size = 5 * page;
    mach_port_t tooBig;
    EXPECT_EQ(mach_make_memory_entry_64(mach_task_self(), &size, region, VM_PROT_READ, &tooBig, MACH_PORT_NULL),
              KERN_INVALID_ADDRESS);

    // Mapped again: the same pages.
    mach_vm_address_t view = 0;
    // Offset 0 of the entry is the region's second page, where the entry was made, so the view
    // lines up with region + page and not with region.
    ASSERT_EQ(mach_vm_map(mach_task_self(), &view, page, 0, VM_FLAGS_ANYWHERE, entry, 0, false,
                          VM_PROT_READ | VM_PROT_WRITE, VM_PROT_READ | VM_PROT_WRITE, VM_INHERIT_NONE),
              KERN_SUCCESS);
    auto* original = reinterpret_cast<uint8_t*>(region + page);
    auto* alias = reinterpret_cast<uint8_t*>(view);
    // Written once from each side, at different offsets, so that sharing is shown in both
    // directions.
    original[7] = 0x42;
    EXPECT_EQ(alias[7], 0x42);
    alias[8] = 0x43;
    EXPECT_EQ(original[8], 0x43);

    // A copy is a snapshot.
    mach_vm_address_t copy = 0;
    // The copy argument is true here. What was written before this call is in the copy, as byte 8
    // shows; what is written after it, byte 9, is not.
    ASSERT_EQ(mach_vm_map(mach_task_self(), &copy, page, 0, VM_FLAGS_ANYWHERE, entry, 0, true,
                          VM_PROT_READ | VM_PROT_WRITE, VM_PROT_READ | VM_PROT_WRITE, VM_INHERIT_NONE),
              KERN_SUCCESS);
    original[9] = 0x44;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(copy)[8], 0x43);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(copy)[9], 0);

    // Beyond the entry, and more rights than it grants.
    mach_vm_address_t bad = 0;
    EXPECT_EQ(mach_vm_map(mach_task_self(), &bad, 2 * page, 0, VM_FLAGS_ANYWHERE, entry, 0, false, VM_PROT_READ,
                          VM_PROT_READ, VM_INHERIT_NONE),
              KERN_INVALID_ARGUMENT);
    mach_port_t readOnly;
    size = page;
    // The region itself is writable; the limit comes from the protection given to the entry, and a
    // mapping that asks for write access through it must fail.
    ASSERT_EQ(mach_make_memory_entry_64(mach_task_self(), &size, region, VM_PROT_READ, &readOnly, MACH_PORT_NULL),
              KERN_SUCCESS);
    EXPECT_EQ(mach_vm_map(mach_task_self(), &bad, page, 0, VM_FLAGS_ANYWHERE, readOnly, 0, false,
                          VM_PROT_READ | VM_PROT_WRITE, VM_PROT_READ | VM_PROT_WRITE, VM_INHERIT_NONE),
              KERN_PROTECTION_FAILURE);

    // The mapping made from the entry is itself shareable; deallocated memory no longer is.
    size = page;
    mach_port_t again;
    // The view came from mach_vm_map and not from vm_allocate, and an entry can still be made from
    // it.
    EXPECT_EQ(mach_make_memory_entry_64(mach_task_self(), &size, view, VM_PROT_READ, &again, MACH_PORT_NULL),
              KERN_SUCCESS);
    // Takes away the original mapping only; the entry and the view made from it go on holding the
    // page.
    EXPECT_EQ(vm_deallocate(mach_task_self(), region, 4 * page), KERN_SUCCESS);
    size = page;
    EXPECT_EQ(mach_make_memory_entry_64(mach_task_self(), &size, region, VM_PROT_READ, &tooBig, MACH_PORT_NULL),
              KERN_INVALID_ADDRESS);
    EXPECT_EQ(alias[8], 0x43);  // the entry keeps the pages alive for its other mappings
    // The view and the copy do not need the entries any more, so the ports can go first. tooBig is
    // not in the list because both calls that were given it must fail.
    for (mach_port_t p : {entry, readOnly, again})
        EXPECT_EQ(mach_port_deallocate(mach_task_self(), p), KERN_SUCCESS);
    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), view, page), KERN_SUCCESS);
    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), copy, page), KERN_SUCCESS);
}

TEST(MachMemoryTest, AlignedAndFixedPlacement)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    mach_vm_address_t a = 0;
    // 0xFFFFF, the low 20 bits: an address with none of them set is aligned to 1 MiB.
    const mach_vm_offset_t mask = (1u << 20) - 1;
    // With a null entry the call hands out new memory, and the mask asks for more than the page
    // alignment that any mapping has.
    ASSERT_EQ(mach_vm_map(mach_task_self(), &a, page, mask, VM_FLAGS_ANYWHERE, MACH_PORT_NULL, 0, false,
                          VM_PROT_READ | VM_PROT_WRITE, VM_PROT_READ | VM_PROT_WRITE, VM_INHERIT_DEFAULT),
              KERN_SUCCESS);
    EXPECT_EQ(a & mask, 0u);
    mach_vm_address_t same = a;
    // The range is still in use, and a fixed request must not replace what is there. The same
    // request succeeds below, once the range has been given back.
    EXPECT_EQ(mach_vm_allocate(mach_task_self(), &same, page, VM_FLAGS_FIXED), KERN_NO_SPACE);
    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), a, page), KERN_SUCCESS);
    EXPECT_EQ(mach_vm_allocate(mach_task_self(), &same, page, VM_FLAGS_FIXED), KERN_SUCCESS);
    EXPECT_EQ(same, a);
    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), same, page), KERN_SUCCESS);
}

// One line of /proc/self/maps. The range is half open, end being the first address after it;
// offset is where in the file the mapping begins, and the inode is 0 for anonymous memory.
struct MapsLine {
    unsigned long long start, end, offset;
    unsigned long inode;
};

// Reads the table anew on each call, so a result is a snapshot that later mapping calls do not
// update.
std::vector<MapsLine> Maps()
{
    std::vector<MapsLine> lines;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        MapsLine m{};
        // Each array has one byte more than its sscanf width, for the terminating zero: %4s into 5
        // and %15s into 16.
        char perms[5], device[16];
        // A line counts only when all six fields were read. The path after the inode is ignored,
        // so lines with and without one are treated alike.
        if (std::sscanf(line.c_str(), "%llx-%llx %4s %llx %15s %lu", &m.start, &m.end, perms, &m.offset, device,
                        &m.inode) == 6)
            lines.push_back(m);
    }
    return lines;
}

// The inode of the file mapped at the address (0 when none).
unsigned long InodeAt(uint64_t address)
{
    // The end is exclusive, so an address on the border of two mappings belongs to the upper one.
    for (const MapsLine& m : Maps())
        if (address >= m.start && address < m.end)
            return m.inode;
    return 0;
}

// Whether the file is mapped anywhere.
bool Maps(unsigned long inode)
{
    for (const MapsLine& m : Maps())
        if (m.inode == inode)
            return true;
    return false;
}

// Whether some page of [address, address + size) still shows the file as it was mapped from base (file
// offset = address - base). Pages taken down elsewhere may pass through the range at other offsets.
bool MapsFrom(unsigned long inode, uint64_t base, uint64_t address, uint64_t size)
{
    // The first two comparisons find lines that overlap the range at all. The last finds where the
    // file's first byte would lie: for a file mapped at 0x100000, the piece left at 0x300000 has
    // offset 0x200000, and the difference is 0x100000 again. A piece moved elsewhere gives another
    // base.
    for (const MapsLine& m : Maps())
        if (m.inode == inode && m.start < address + size && m.end > address && m.start - m.offset == base)
            return true;
    return false;
}

TEST(MachMemoryTest, WritesLandInTheTasksMemory)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::vector<uint8_t> data(3 * page);
    // A pattern that depends on the index, so bytes that land at the wrong offset are noticed as
    // well as missing ones.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = PatternByte(i, 5);

    // Shareable memory: a second view of its pages sees the bytes, and the bytes around them stay zero.
    vm_address_t region = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &region, 4 * page, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    memory_object_size_t size = 4 * page;
    mach_port_t entry = MACH_PORT_NULL;
    ASSERT_EQ(mach_make_memory_entry_64(mach_task_self(), &size, region, VM_PROT_READ | VM_PROT_WRITE, &entry,
                                        MACH_PORT_NULL),
              KERN_SUCCESS);
    mach_vm_address_t view = 0, readOnly = 0;
    ASSERT_EQ(mach_vm_map(mach_task_self(), &view, 4 * page, 0, VM_FLAGS_ANYWHERE, entry, 0, false,
                          VM_PROT_READ | VM_PROT_WRITE, VM_PROT_READ | VM_PROT_WRITE, VM_INHERIT_NONE),
              KERN_SUCCESS);
    // A third mapping of the same pages, without write access; it is the target of the write that
    // must fail below.
    ASSERT_EQ(mach_vm_map(mach_task_self(), &readOnly, 4 * page, 0, VM_FLAGS_ANYWHERE, entry, 0, false, VM_PROT_READ,
                          VM_PROT_READ, VM_INHERIT_NONE),
              KERN_SUCCESS);
    // With 4096-byte pages the write covers bytes 3996 to 12194: the end of the first page, all of
    // the second and most of the third. The fourth page must stay zero.
    const size_t at = page - 100;  // across page boundaries, from an unaligned offset
    ASSERT_EQ(vm_write(mach_task_self(), region + at, vm_offset_t(data.data()), mach_msg_type_number_t(2 * page + 7)),
              KERN_SUCCESS);
    const auto* mine = reinterpret_cast<const uint8_t*>(region);
    const auto* other = reinterpret_cast<const uint8_t*>(view);
    size_t wrong = 0;
    // Mismatches are counted in both views and checked once after the loop, which keeps a failure
    // to a single report.
    for (size_t i = 0; i < 4 * page; ++i) {
        const uint8_t expected = i >= at && i < at + 2 * page + 7 ? data[i - at] : 0;
        wrong += mine[i] != expected;
        wrong += other[i] != expected;
    }
    EXPECT_EQ(wrong, 0u);

    // A read-only view of the same pages is not written through, nor is memory that is not mapped.
    const uint8_t before = reinterpret_cast<const uint8_t*>(readOnly)[5];
    // The pages are writable through region and view; the write is judged by the protection of the
    // mapping it is aimed at.
    EXPECT_EQ(vm_write(mach_task_self(), vm_address_t(readOnly), vm_offset_t(data.data()), 16), KERN_INVALID_ADDRESS);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(readOnly)[5], before);
    // Mapping a page and unmapping it again yields an address that is valid in form but has
    // nothing behind it.
    void* hole = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(hole, MAP_FAILED);
    ASSERT_EQ(munmap(hole, page), 0);
    EXPECT_EQ(vm_write(mach_task_self(), vm_address_t(hole), vm_offset_t(data.data()), 16), KERN_INVALID_ADDRESS);
    // Nothing to write is a success, not an error.
    EXPECT_EQ(vm_write(mach_task_self(), region, vm_offset_t(data.data()), 0), KERN_SUCCESS);
    EXPECT_EQ(vm_write(MACH_PORT_NULL, region, vm_offset_t(data.data()), 16), KERN_INVALID_TASK);

    // Ordinary memory of the task.
    std::vector<uint8_t> heap(2 * page, 0x11);
    // Starts 3 bytes into the vector, so bytes 3 to 5002 change and the 0x11 on either side must
    // remain. Memory that vm_write fills need not come from vm_allocate.
    ASSERT_EQ(vm_write(mach_task_self(), vm_address_t(heap.data() + 3), vm_offset_t(data.data()), 5000), KERN_SUCCESS);
    wrong = 0;
    for (size_t i = 0; i < heap.size(); ++i)
        wrong += heap[i] != (i >= 3 && i < 5003 ? data[i - 3] : 0x11);
    EXPECT_EQ(wrong, 0u);

    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), view, 4 * page), KERN_SUCCESS);
    EXPECT_EQ(mach_vm_deallocate(mach_task_self(), readOnly, 4 * page), KERN_SUCCESS);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), entry), KERN_SUCCESS);
    EXPECT_EQ(vm_deallocate(mach_task_self(), region, 4 * page), KERN_SUCCESS);
}

// Large ranges are given back at once, whole or in part, and what is later placed there is left alone.
TEST(MachMemoryTest, LargeDeallocationsGiveTheirRangeBackAtOnce)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t mib = 1u << 20;
    vm_address_t whole = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &whole, 6 * mib, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    auto* bytes = reinterpret_cast<uint8_t*>(whole);
    // One byte in each page is enough to tell later whether that page kept its contents.
    for (size_t i = 0; i < 6 * mib; i += page)
        bytes[i] = PatternByte(i, 3);
    // The file behind the allocation is what the later checks look for; 0 would mean anonymous
    // memory, which they could not follow.
    const unsigned long inode = InodeAt(whole);
    ASSERT_NE(inode, 0u);

    // The middle goes; both ends stay as they were.
    ASSERT_EQ(vm_deallocate(mach_task_self(), whole + 2 * mib, 2 * mib), KERN_SUCCESS);
    // The ends still map the same file, so only the middle is searched. This is checked straight
    // after the call, without waiting for any background work.
    EXPECT_FALSE(MapsFrom(inode, whole, whole + 2 * mib, 2 * mib));
    size_t wrong = 0;
    for (size_t i = 0; i < 6 * mib; i += page)
        if (i < 2 * mib || i >= 4 * mib)
            wrong += bytes[i] != PatternByte(i, 3);
    EXPECT_EQ(wrong, 0u);
    // No entry can be made for a page in the freed middle, even though the memory on both sides is
    // still allocated.
    memory_object_size_t size = page;
    mach_port_t entry;
    EXPECT_EQ(mach_make_memory_entry_64(mach_task_self(), &size, whole + 3 * mib, VM_PROT_READ, &entry, MACH_PORT_NULL),
              KERN_INVALID_ADDRESS);

    // New memory placed in the freed range at once is zero and stays mapped.
    vm_address_t again = whole + 2 * mib;
    // A fixed request fails with KERN_NO_SPACE on a range in use, so success shows that the range
    // really was free already.
    ASSERT_EQ(vm_allocate(mach_task_self(), &again, 2 * mib, VM_FLAGS_FIXED), KERN_SUCCESS);
    auto* fresh = reinterpret_cast<uint8_t*>(again);
    EXPECT_EQ(fresh[0], 0);
    EXPECT_EQ(fresh[2 * mib - 1], 0);
    // A mark that is read again at the end, to show that taking down the old pages did not touch
    // the new ones.
    fresh[100] = 0x6B;
    const unsigned long freshInode = InodeAt(again);
    // Two different files, so that each inode below stands for one of the two allocations.
    ASSERT_NE(freshInode, inode);

    // A range over two mappings with a hole in one of them goes whole as well.
    ASSERT_EQ(vm_deallocate(mach_task_self(), whole, 2 * mib), KERN_SUCCESS);
    // Punches the hole: the last page of the new allocation, just below the 4 MiB mark.
    ASSERT_EQ(vm_deallocate(mach_task_self(), whole + 4 * mib - page, page), KERN_SUCCESS);
    // Runs from 8 pages below the 4 MiB mark to the end of the 6 MiB: the tail of the new
    // allocation, whose last page is already gone, and the whole remaining end of the old one.
    ASSERT_EQ(vm_deallocate(mach_task_self(), whole + 4 * mib - 8 * page, 2 * mib + 8 * page), KERN_SUCCESS);
    EXPECT_FALSE(MapsFrom(inode, whole, whole, 6 * mib));
    // Only the tail has gone; the first 2 MiB less 8 pages of the new allocation are still in use.
    EXPECT_FALSE(MapsFrom(freshInode, again, whole + 4 * mib - 8 * page, 8 * page));

    // Once the old pages are gone for good, the fresh ones are still there.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The range is free at once, but the old pages themselves may go later, so the test waits for
    // the inode to vanish. The limit only ends the wait; the check after the loop decides.
    while (Maps(inode) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(Maps(inode));
    EXPECT_EQ(InodeAt(again), freshInode);
    // The last page that was kept: the tail that went began 8 pages before the end, so this one is
    // 9 before it.
    EXPECT_EQ(InodeAt(again + 2 * mib - 9 * page), freshInode);
    EXPECT_EQ(fresh[100], 0x6B);
    ASSERT_EQ(vm_deallocate(mach_task_self(), again, 2 * mib - 8 * page), KERN_SUCCESS);
    EXPECT_FALSE(MapsFrom(freshInode, again, again, 2 * mib));
}

}  // namespace

// Out-of-line data sent from an allocation stays a private copy on both sides, whether its pages are
// lent (a large allocation nothing else maps) or copied (a small one, or one a memory entry shares).
TEST(MachMemoryTest, OutOfLineDataFromAnAllocationIsPrivateOnBothSides)
{
    // The cases differ in size, in whether a memory entry shares the pages and in whether the
    // sender gives the range away. Both sides must end up private in all of them; lent only says
    // which way the pages are expected to travel.
    const struct {
        const char* name;
        size_t size;
        bool withEntry;
        bool deallocate;
        bool lent;
    } kCases[] = {
        {"large", (1u << 20) + 100, false, false, true},
        {"large, given away", 1u << 20, false, true, true},
        {"small", 8000, false, false, false},
        {"shared by a memory entry", 1u << 20, true, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        mach_port_t port = NewReceivePort();
        vm_address_t a = 0;
        ASSERT_EQ(vm_allocate(mach_task_self(), &a, c.size, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
        auto* source = reinterpret_cast<uint8_t*>(a);
        for (size_t i = 0; i < c.size; ++i)
            source[i] = PatternByte(i, 9);
        mach_port_t entry = MACH_PORT_NULL;
        mach_vm_address_t alias = 0;
        if (c.withEntry) {
            // Goes in as the byte size and may come back rounded to whole pages; the mapping below
            // uses the value that came back.
            memory_object_size_t size = c.size;
            ASSERT_EQ(mach_make_memory_entry_64(mach_task_self(), &size, a, VM_PROT_READ | VM_PROT_WRITE, &entry,
                                                MACH_PORT_NULL),
                      KERN_SUCCESS);
            ASSERT_EQ(mach_vm_map(mach_task_self(), &alias, size, 0, VM_FLAGS_ANYWHERE, entry, 0, false,
                                  VM_PROT_READ | VM_PROT_WRITE, VM_PROT_READ | VM_PROT_WRITE, VM_INHERIT_NONE),
                      KERN_SUCCESS);
        }

        OolMessage m{};
        // Make-send creates the right from the receive right held here, so none has to be inserted
        // first. The complex bit is what makes the receiver treat the bytes after the header as
        // descriptors.
        m.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND, 0) | MACH_MSGH_BITS_COMPLEX;
        m.header.msgh_size = sizeof m;
        m.header.msgh_remote_port = port;
        m.header.msgh_id = 11;
        m.body.msgh_descriptor_count = 1;
        m.data.address = source;
        m.data.size = mach_msg_size_t(c.size);
        // When set, the send takes the range away from the sender, and the test must not touch
        // source afterwards.
        m.data.deallocate = c.deallocate;
        m.data.copy = MACH_MSG_VIRTUAL_COPY;
        m.data.type = MACH_MSG_OOL_DESCRIPTOR;
        ASSERT_EQ(mach_msg(&m.header, MACH_SEND_MSG, sizeof m, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL), KERN_SUCCESS);
        if (!c.deallocate) {
            // Shows which way the data went: a lent range turns private on the sender's side,
            // while a copied one stays shared as vm_allocate made it.
            EXPECT_EQ(bool(RegionAt(a).info.shared), !c.lent);
            source[1] ^= 0xFF;  // after the send: not seen by the receiver
            // The last byte, so that the end of the range, a partial page in the first case, is
            // tested as well as its beginning.
            source[c.size - 1] ^= 0xFF;
        }

        ReceiveBuffer b;
        ASSERT_EQ(ReceiveOn(port, b, 1000), KERN_SUCCESS);
        auto& got = *reinterpret_cast<OolMessage*>(&b);
        ASSERT_EQ(got.data.size, c.size);
        auto* received = static_cast<uint8_t*>(static_cast<void*>(got.data.address));
        if (!c.deallocate) {
            ASSERT_NE(received, source);  // given away, the sender's range may be reused for it
        }
        size_t wrong = 0;
        // Compared with the pattern as it was before the send, so the two bytes the sender flipped
        // since would count as errors if they came through.
        for (size_t i = 0; i < c.size; ++i)
            wrong += received[i] != PatternByte(i, 9);
        EXPECT_EQ(wrong, 0u);
        // A byte the sender did not change, so the check of source[2] below can only fail through
        // this write.
        received[2] ^= 0xFF;  // the receiver's own memory
        if (!c.deallocate) {
            EXPECT_EQ(source[2], PatternByte(2, 9));
            EXPECT_EQ(source[1], uint8_t(PatternByte(1, 9) ^ 0xFF));  // the sender's own writes stay
            // A byte neither side wrote after the send, to show that the sender's range kept its
            // contents.
            EXPECT_EQ(source[c.size / 2], PatternByte(c.size / 2, 9));
        }
        if (c.withEntry) {
            // The entry still shares the sender's pages.
            auto* view = reinterpret_cast<uint8_t*>(alias);
            // The sender's write after the send shows through the alias, so sending did not detach
            // the range from its entry.
            EXPECT_EQ(view[1], source[1]);
            view[3] = 0x5A;
            EXPECT_EQ(source[3], 0x5A);
            // The write through the alias reaches the sender but not the receiver, whose data is a
            // copy.
            EXPECT_EQ(received[3], PatternByte(3, 9));
            EXPECT_EQ(mach_vm_deallocate(mach_task_self(), alias, c.size), KERN_SUCCESS);
            EXPECT_EQ(mach_port_deallocate(mach_task_self(), entry), KERN_SUCCESS);
        }
        // Received out-of-line memory belongs to the receiver, which releases it like any
        // allocation of its own.
        EXPECT_EQ(vm_deallocate(mach_task_self(), vm_address_t(received), got.data.size), KERN_SUCCESS);
        // A range given away is no longer the sender's. The received data may even lie at the same
        // address, so freeing it here could free that range twice.
        if (!c.deallocate) {
            EXPECT_EQ(vm_deallocate(mach_task_self(), a, c.size), KERN_SUCCESS);
        }
        EXPECT_EQ(mach_port_destroy(mach_task_self(), port), KERN_SUCCESS);
    }
}
