// Virtual memory: shareable allocations, memory entries, mappings and the region walk.

#include "MachSpace.h"

#include <mach/mach_vm.h>
#include <mach/vm_map.h>
#include <mach/vm_region_list.h>

#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace mach_impl {
namespace {

uint64_t PageSize()
{
    static const uint64_t size = uint64_t(::sysconf(_SC_PAGESIZE));
    return size;
}
uint64_t TruncPage(uint64_t a) { return a & ~(PageSize() - 1); }
uint64_t RoundPage(uint64_t a) { return (a + PageSize() - 1) & ~(PageSize() - 1); }

int ToProt(vm_prot_t prot)
{
    return (prot & VM_PROT_READ ? PROT_READ : 0) | (prot & VM_PROT_WRITE ? PROT_WRITE : 0) |
           (prot & VM_PROT_EXECUTE ? PROT_EXEC : 0);
}

// Memory this layer mapped from a shareable file: only such memory can back a memory entry.
struct Mapping {
    uint64_t size;
    FdRef fd;
    uint64_t fileOffset;
    vm_prot_t maxProt;
    bool exclusive = false;  // allocated here, and no memory entry was ever made from it
    int prot = PROT_READ | PROT_WRITE;
    bool noFork = false;  // inheritance none: a forked child gets no copy
};

struct Registry {
    std::mutex mutex;
    std::map<uint64_t, Mapping> mappings;  // by start address
};

Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

// Forgets [start, end): mappings that overlap it are trimmed or split.
void ForgetLocked(Registry& reg, uint64_t start, uint64_t end)
{
    auto it = reg.mappings.upper_bound(start);
    if (it != reg.mappings.begin())
        --it;
    while (it != reg.mappings.end() && it->first < end) {
        const uint64_t mStart = it->first;
        const uint64_t mEnd = mStart + it->second.size;
        if (mEnd <= start) {
            ++it;
            continue;
        }
        Mapping m = it->second;
        it = reg.mappings.erase(it);
        if (mStart < start)
            reg.mappings.emplace(mStart, Mapping{start - mStart, m.fd, m.fileOffset, m.maxProt, m.exclusive, m.prot, m.noFork});
        if (mEnd > end)
            reg.mappings.emplace(end, Mapping{mEnd - end, m.fd, m.fileOffset + (end - mStart), m.maxProt, m.exclusive,
                                              m.prot, m.noFork});
    }
}

void Remember(uint64_t start, uint64_t size, FdRef fd, uint64_t fileOffset, vm_prot_t maxProt, bool exclusive,
              int prot = PROT_READ | PROT_WRITE)
{
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    ForgetLocked(reg, start, start + size);
    reg.mappings.emplace(start, Mapping{size, std::move(fd), fileOffset, maxProt, exclusive, prot});
}

FdRef NewSharedFile(uint64_t size)
{
    int fd = ::memfd_create("mach-vm", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return nullptr;
    FdRef holder = AdoptFd(fd);
    if (::ftruncate(fd, off_t(size)) != 0)
        return nullptr;
    // The size is fixed, so no process that maps it can be made to fault by another one shrinking it.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0)
        return nullptr;
    return holder;
}

// Reserves an address range aligned to mask + 1, or at the fixed address.
kern_return_t PlaceMapping(uint64_t* address, uint64_t size, uint64_t mask, int flags, int prot, int mapFlags,
                           int fd, uint64_t offset)
{
    void* at;
    if (!(flags & VM_FLAGS_ANYWHERE)) {
        if (*address & (PageSize() - 1))
            return KERN_INVALID_ADDRESS;
        const int fixed = (flags & VM_FLAGS_OVERWRITE) ? MAP_FIXED : MAP_FIXED_NOREPLACE;
        at = ::mmap(reinterpret_cast<void*>(*address), size, prot, mapFlags | fixed, fd, off_t(offset));
        if (at == MAP_FAILED)
            return errno == EEXIST ? KERN_NO_SPACE : KERN_RESOURCE_SHORTAGE;
        if (reinterpret_cast<uint64_t>(at) != *address) {
            ::munmap(at, size);
            return KERN_NO_SPACE;
        }
        return KERN_SUCCESS;
    }
    if (mask < PageSize() - 1) {
        at = ::mmap(nullptr, size, prot, mapFlags, fd, off_t(offset));
        if (at == MAP_FAILED)
            return KERN_NO_SPACE;
        *address = reinterpret_cast<uint64_t>(at);
        return KERN_SUCCESS;
    }
    const uint64_t align = mask + 1;
    if (align & mask)
        return KERN_INVALID_ARGUMENT;
    void* reserve = ::mmap(nullptr, size + align, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserve == MAP_FAILED)
        return KERN_NO_SPACE;
    const uint64_t base = reinterpret_cast<uint64_t>(reserve);
    const uint64_t aligned = (base + mask) & ~mask;
    at = ::mmap(reinterpret_cast<void*>(aligned), size, prot, mapFlags | MAP_FIXED, fd, off_t(offset));
    if (at == MAP_FAILED) {
        ::munmap(reserve, size + align);
        return KERN_NO_SPACE;
    }
    if (aligned > base)
        ::munmap(reserve, aligned - base);
    if (base + size + align > aligned + size)
        ::munmap(reinterpret_cast<void*>(aligned + size), base + size + align - aligned - size);
    *address = aligned;
    return KERN_SUCCESS;
}

kern_return_t AllocateShared(uint64_t* address, uint64_t size, uint64_t mask, int flags)
{
    if (size == 0) {
        *address = 0;
        return KERN_SUCCESS;
    }
    size = RoundPage(size);
    FdRef fd = NewSharedFile(size);
    if (!fd)
        return KERN_RESOURCE_SHORTAGE;
    kern_return_t kr = PlaceMapping(address, size, mask, flags, PROT_READ | PROT_WRITE, MAP_SHARED, fd->Get(), 0);
    if (kr != KERN_SUCCESS)
        return kr;
    Remember(*address, size, std::move(fd), 0, VM_PROT_ALL, true);
    return KERN_SUCCESS;
}

// Taking a large mapping down (its page tables, and its pages when it holds the last reference to them)
// costs about as much as writing it, and the caller only needs its address range back. The range is moved
// aside at once and a helper thread unmaps it; past a bound on what waits, the caller does it itself.
constexpr uint64_t kAsideMinSize = 1u << 20;
constexpr uint64_t kAsideMaxPending = 1ull << 30;

struct Aside {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<void*, uint64_t>> queue;
    uint64_t pending = 0;  // bytes queued or being unmapped
    bool running = false;  // the helper thread of this process exists
};

Aside& TheAside()
{
    static Aside* aside = [] {
        auto* a = new Aside;
        // A child gets neither the helper thread nor the moved ranges (they are not inherited).
        ::pthread_atfork([] { TheAside().mutex.lock(); }, [] { TheAside().mutex.unlock(); },
                         [] {
                             Aside& c = TheAside();
                             c.queue.clear();
                             c.pending = 0;
                             c.running = false;
                             c.mutex.unlock();
                         });
        return a;
    }();
    return *aside;
}

void AsideLoop()
{
    Aside& a = TheAside();
    std::unique_lock lock(a.mutex);
    for (;;) {
        a.wake.wait(lock, [&] { return !a.queue.empty(); });
        const auto [at, size] = a.queue.front();
        a.queue.pop_front();
        lock.unlock();
        ::munmap(at, size);
        lock.lock();
        a.pending -= size;
    }
}

// Moves [start, start + size) to a fresh place and queues that for the helper; false when the range
// cannot be moved whole (it spans several mappings or holes) or too much already waits.
bool UnmapAside(uint64_t start, uint64_t size)
{
    Aside& a = TheAside();
    {
        std::lock_guard lock(a.mutex);
        if (a.pending + size > kAsideMaxPending)
            return false;
        a.pending += size;
    }
    auto giveBack = [&] {
        std::lock_guard lock(a.mutex);
        a.pending -= size;
        return false;
    };
    void* place = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (place == MAP_FAILED)
        return giveBack();
    void* moved = ::mremap(reinterpret_cast<void*>(start), size, size, MREMAP_MAYMOVE | MREMAP_FIXED, place);
    if (moved == MAP_FAILED) {
        ::munmap(place, size);
        return giveBack();
    }
    (void)::madvise(moved, size, MADV_DONTFORK);
    std::lock_guard lock(a.mutex);
    if (!a.running) {
        try {
            std::thread(AsideLoop).detach();
            a.running = true;
        } catch (const std::system_error&) {
            a.pending -= size;
            ::munmap(moved, size);  // no thread to hand it to
            return true;
        }
    }
    a.queue.emplace_back(moved, size);
    a.wake.notify_one();
    return true;
}

kern_return_t Deallocate(uint64_t address, uint64_t size)
{
    if (size == 0)
        return KERN_SUCCESS;
    const uint64_t start = TruncPage(address);
    const uint64_t end = RoundPage(address + size);
    if (end <= start)
        return KERN_INVALID_ARGUMENT;
    if (end - start >= kAsideMinSize) {
        // Under the registry's lock, so that no mapping placed in the freed range meanwhile is forgotten.
        Registry& reg = TheRegistry();
        std::lock_guard lock(reg.mutex);
        if (UnmapAside(start, end - start)) {
            ForgetLocked(reg, start, end);
            return KERN_SUCCESS;
        }
    }
    if (::munmap(reinterpret_cast<void*>(start), end - start) != 0)
        return KERN_INVALID_ARGUMENT;
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    ForgetLocked(reg, start, end);
    return KERN_SUCCESS;
}

// One line of /proc/self/maps.
struct MapsLine {
    uint64_t start = 0, end = 0, offset = 0;
    char perms[5] = {};
};

bool ParseMapsLine(const char* line, MapsLine& m)
{
    return std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %4s %" SCNx64, &m.start, &m.end, m.perms, &m.offset) == 4;
}

// Calls visit(line) for each mapping in address order until it returns true. The file is read only as far
// as that line, so a step of a walk over the address space does not format the whole table. Nothing is
// allocated, so that reading the table does not change it.
template <class Visit> kern_return_t ForEachMapping(Visit&& visit)
{
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return KERN_FAILURE;
    char buffer[8192];   // a line is at most a path's length (4096) and its fields
    size_t used = 0;
    kern_return_t result = KERN_SUCCESS;
    for (bool done = false; !done;) {
        if (used == sizeof buffer - 1) {
            result = KERN_FAILURE;   // no line is that long
            break;
        }
        ssize_t n = ::read(fd, buffer + used, sizeof buffer - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = KERN_FAILURE;
            break;
        }
        if (n == 0) {
            done = true;
            if (used == 0)
                break;
            buffer[used++] = '\n';   // a last line without its newline
        } else {
            used += size_t(n);
        }
        size_t at = 0;
        for (char* eol; (eol = static_cast<char*>(std::memchr(buffer + at, '\n', used - at))) != nullptr;
             at = size_t(eol - buffer) + 1) {
            *eol = '\0';
            MapsLine m;
            if (ParseMapsLine(buffer + at, m) && visit(m)) {
                ::close(fd);
                return KERN_SUCCESS;
            }
        }
        std::memmove(buffer, buffer + at, used - at);
        used -= at;
    }
    ::close(fd);
    return result;
}

// The first mapping that ends above the address.
kern_return_t FindMapping(uint64_t address, MapsLine& found)
{
    bool have = false;
    const kern_return_t kr = ForEachMapping([&](const MapsLine& m) {
        if (m.end <= address)
            return false;
        found = m;
        have = true;
        return true;
    });
    if (kr != KERN_SUCCESS)
        return kr;
    return have ? KERN_SUCCESS : KERN_INVALID_ADDRESS;
}

vm_region_basic_info_data_64_t BasicInfo(const MapsLine& m)
{
    vm_region_basic_info_data_64_t basic{};
    basic.protection = (m.perms[0] == 'r' ? VM_PROT_READ : 0) | (m.perms[1] == 'w' ? VM_PROT_WRITE : 0) |
                       (m.perms[2] == 'x' ? VM_PROT_EXECUTE : 0);
    basic.max_protection = VM_PROT_ALL;
    basic.shared = m.perms[3] == 's';
    basic.inheritance = basic.shared ? VM_INHERIT_SHARE : VM_INHERIT_COPY;
    basic.reserved = 0;
    basic.offset = m.offset;
    return basic;
}

kern_return_t Region(uint64_t* address, uint64_t* size, vm_region_flavor_t flavor, vm_region_info_t info,
                     mach_msg_type_number_t* count, mach_port_t* objectName)
{
    if (!address || !size || !info || !count)
        return KERN_INVALID_ARGUMENT;
    if (flavor != VM_REGION_BASIC_INFO_64 || *count < VM_REGION_BASIC_INFO_COUNT_64)
        return KERN_INVALID_ARGUMENT;
    MapsLine m;
    kern_return_t kr = FindMapping(*address, m);
    if (kr != KERN_SUCCESS)
        return kr;
    const vm_region_basic_info_data_64_t basic = BasicInfo(m);
    std::memcpy(info, &basic, sizeof basic);
    *count = VM_REGION_BASIC_INFO_COUNT_64;
    *address = m.start;
    *size = m.end - m.start;
    if (objectName)
        *objectName = MACH_PORT_NULL;
    return KERN_SUCCESS;
}

// Copies into this task's memory. Into memory mapped shared from one of this layer's files the bytes go
// straight into the file: its pages are made there without a fault and a zero fill each.
kern_return_t Write(uint64_t address, const void* data, uint64_t count)
{
    if (count == 0)
        return KERN_SUCCESS;
    if (!data || address + count < address)
        return KERN_INVALID_ARGUMENT;
    FdRef fd;
    uint64_t fileOffset = 0;
    {
        Registry& reg = TheRegistry();
        std::lock_guard lock(reg.mutex);
        auto it = reg.mappings.upper_bound(address);
        if (it != reg.mappings.begin()) {
            --it;
            const Mapping& m = it->second;
            if (address + count <= it->first + m.size && (m.prot & PROT_WRITE)) {
                fd = m.fd;
                fileOffset = m.fileOffset + (address - it->first);
            }
        }
    }
    const uint8_t* from = static_cast<const uint8_t*>(data);
    if (fd) {
        uint64_t done = 0;
        while (done < count) {
            ssize_t n = ::pwrite(fd->Get(), from + done, count - done, off_t(fileOffset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n < 0 && errno == EFAULT ? KERN_INVALID_ADDRESS : KERN_FAILURE;
            done += uint64_t(n);
        }
        return KERN_SUCCESS;
    }
    // Any other memory of the task: the kernel copies and refuses an address that is not writable.
    uint64_t done = 0;
    while (done < count) {
        iovec local{const_cast<uint8_t*>(from + done), size_t(count - done)};
        iovec remote{reinterpret_cast<void*>(address + done), size_t(count - done)};
        ssize_t n = ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
            // The call is barred here: the caller vouches for its memory.
            std::memcpy(reinterpret_cast<void*>(address + done), from + done, count - done);
            return KERN_SUCCESS;
        }
        if (n <= 0)
            return n == 0 || errno == EFAULT ? KERN_INVALID_ADDRESS : KERN_FAILURE;
        done += uint64_t(n);
    }
    return KERN_SUCCESS;
}

}  // namespace

FdRef LendAllocation(const void* address, uint64_t size)
{
    const uint64_t start = reinterpret_cast<uint64_t>(address);
    if (size < kMinLendSize || (start & (PageSize() - 1)))
        return nullptr;
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.mappings.find(start);
    if (it == reg.mappings.end())
        return nullptr;
    Mapping& m = it->second;
    if (!m.exclusive || m.fileOffset != 0 || m.size < size || m.fd.use_count() != 1)
        return nullptr;  // the file may be mapped by someone else: the data is copied instead
    // A private view of the same pages is made aside and moved over the shared one, so a failure leaves
    // the shared mapping in place. The sender's later writes go to its own copies of the pages.
    void* view = ::mmap(nullptr, m.size, m.prot, MAP_PRIVATE, m.fd->Get(), 0);
    if (view == MAP_FAILED)
        return nullptr;
    if (::mremap(view, m.size, m.size, MREMAP_MAYMOVE | MREMAP_FIXED, reinterpret_cast<void*>(start)) == MAP_FAILED) {
        ::munmap(view, m.size);
        return nullptr;
    }
    if (m.noFork)
        (void)::madvise(reinterpret_cast<void*>(start), m.size, MADV_DONTFORK);
    FdRef fd = std::move(m.fd);
    reg.mappings.erase(it);  // private memory now
    // With no shared writable mapping left the file can be sealed; a forked child that still maps it
    // refuses the seal, and the data is then copied.
    if (::fcntl(fd->Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return nullptr;
    return fd;
}

}  // namespace mach_impl

using namespace mach_impl;

kern_return_t vm_allocate(vm_map_t target, vm_address_t* address, vm_size_t size, int flags)
{
    if (!IsTask(target))
        return KERN_INVALID_TASK;
    if (!address)
        return KERN_INVALID_ARGUMENT;
    uint64_t a = *address;
    kern_return_t kr = AllocateShared(&a, size, 0, flags);
    if (kr == KERN_SUCCESS)
        *address = vm_address_t(a);
    return kr;
}

kern_return_t mach_vm_allocate(vm_map_t target, mach_vm_address_t* address, mach_vm_size_t size, int flags)
{
    if (!IsTask(target))
        return KERN_INVALID_TASK;
    if (!address)
        return KERN_INVALID_ARGUMENT;
    return AllocateShared(address, size, 0, flags);
}

kern_return_t vm_deallocate(vm_map_t target, vm_address_t address, vm_size_t size)
{
    if (!IsTask(target))
        return KERN_INVALID_TASK;
    return Deallocate(address, size);
}

kern_return_t vm_write(vm_map_t target, vm_address_t address, vm_offset_t data, mach_msg_type_number_t count)
{
    if (!IsTask(target))
        return KERN_INVALID_TASK;
    return Write(address, reinterpret_cast<const void*>(data), count);
}

kern_return_t mach_vm_deallocate(vm_map_t target, mach_vm_address_t address, mach_vm_size_t size)
{
    if (!IsTask(target))
        return KERN_INVALID_TASK;
    return Deallocate(address, size);
}

kern_return_t vm_region_64(vm_map_t target, vm_address_t* address, vm_size_t* size, vm_region_flavor_t flavor,
                           vm_region_info_t info, mach_msg_type_number_t* count, mach_port_t* object_name)
{
    if (!IsTask(target))
        return KERN_INVALID_TASK;
    if (!address || !size)
        return KERN_INVALID_ARGUMENT;
    uint64_t a = *address, s = 0;
    kern_return_t kr = Region(&a, &s, flavor, info, count, object_name);
    if (kr == KERN_SUCCESS) {
        *address = vm_address_t(a);
        *size = vm_size_t(s);
    }
    return kr;
}

kern_return_t vm_region_64_list(vm_map_t target, vm_address_t address, std::vector<vm_region_entry_64>& regions)
{
    regions.clear();
    if (!IsTask(target))
        return KERN_INVALID_TASK;
    // Each line is the region vm_region_64 names for the end of the one before.
    uint64_t from = address;
    const kern_return_t kr = ForEachMapping([&](const MapsLine& m) {
        if (m.end > from) {
            regions.push_back({vm_address_t(m.start), vm_size_t(m.end - m.start), BasicInfo(m)});
            from = m.end;
        }
        return false;
    });
    if (kr != KERN_SUCCESS)
        regions.clear();
    return kr;
}

kern_return_t mach_vm_region(vm_map_t target, mach_vm_address_t* address, mach_vm_size_t* size,
                             vm_region_flavor_t flavor, vm_region_info_t info, mach_msg_type_number_t* count,
                             mach_port_t* object_name)
{
    if (!IsTask(target))
        return KERN_INVALID_TASK;
    return Region(address, size, flavor, info, count, object_name);
}

kern_return_t mach_make_memory_entry_64(vm_map_t target, memory_object_size_t* size, memory_object_offset_t offset,
                                        vm_prot_t permission, mach_port_t* object_handle,
                                        mem_entry_name_port_t parent_entry)
{
    if (!IsTask(target))
        return KERN_INVALID_TASK;
    if (!size || !object_handle)
        return KERN_INVALID_ARGUMENT;
    const vm_prot_t prot = permission & VM_PROT_ALL;
    MemoryObject object;
    if (parent_entry != MACH_PORT_NULL) {
        Space& space = TheSpace();
        std::lock_guard lock(space.mutex);
        Entry* parent = FindLocked(space, parent_entry);
        if (!parent || parent->kind != Kind::MemoryEntry)
            return KERN_INVALID_ARGUMENT;
        const uint64_t start = TruncPage(offset);
        const uint64_t end = RoundPage(offset + *size);
        if (end < start || end > parent->memory.size)
            return KERN_INVALID_ARGUMENT;
        if ((prot & parent->memory.prot) != prot)
            return KERN_PROTECTION_FAILURE;
        object = MemoryObject{parent->memory.fd, parent->memory.offset + start, end - start, prot};
    } else {
        const uint64_t start = TruncPage(offset);
        const uint64_t end = RoundPage(offset + *size);
        if (end <= start)
            return KERN_INVALID_ARGUMENT;
        Registry& reg = TheRegistry();
        std::lock_guard lock(reg.mutex);
        auto it = reg.mappings.upper_bound(start);
        if (it == reg.mappings.begin())
            return KERN_INVALID_ADDRESS;
        --it;
        Mapping& m = it->second;
        if (end > it->first + m.size)
            return KERN_INVALID_ADDRESS;  // not memory this layer mapped from a shareable file
        if ((prot & m.maxProt) != prot)
            return KERN_PROTECTION_FAILURE;
        object = MemoryObject{m.fd, m.fileOffset + (start - it->first), end - start, prot};
        m.exclusive = false;  // its file may now be mapped elsewhere: never lent as out-of-line data
    }
    Space& space = TheSpace();
    std::lock_guard lock(space.mutex);
    Entry e;
    e.kind = Kind::MemoryEntry;
    e.memory = object;
    const mach_port_name_t name = NewNameLocked(space);
    space.names.emplace(name, std::move(e));
    *size = object.size;
    *object_handle = name;
    return KERN_SUCCESS;
}

kern_return_t mach_vm_map(vm_map_t target, mach_vm_address_t* address, mach_vm_size_t size, mach_vm_offset_t mask,
                          int flags, mem_entry_name_port_t object, memory_object_offset_t offset, boolean_t copy,
                          vm_prot_t cur_protection, vm_prot_t max_protection, vm_inherit_t inheritance)
{
    if (!IsTask(target))
        return KERN_INVALID_TASK;
    if (!address || size == 0)
        return KERN_INVALID_ARGUMENT;
    if ((cur_protection & max_protection) != cur_protection)
        return KERN_INVALID_ARGUMENT;
    if (object == MACH_PORT_NULL)
        return AllocateShared(address, size, mask, flags);
    if (offset & (PageSize() - 1))
        return KERN_INVALID_ARGUMENT;
    MemoryObject memory;
    {
        Space& space = TheSpace();
        std::lock_guard lock(space.mutex);
        Entry* e = FindLocked(space, object);
        if (!e || e->kind != Kind::MemoryEntry)
            return KERN_INVALID_ARGUMENT;
        memory = e->memory;
    }
    size = RoundPage(size);
    if (offset > memory.size || size > memory.size - offset)
        return KERN_INVALID_ARGUMENT;
    if ((cur_protection & memory.prot) != cur_protection)
        return KERN_PROTECTION_FAILURE;
    kern_return_t kr;
    if (copy) {
        // A private snapshot of the entry's pages, itself shareable.
        kr = AllocateShared(address, size, mask, flags);
        if (kr != KERN_SUCCESS)
            return kr;
        uint8_t* p = reinterpret_cast<uint8_t*>(*address);
        uint64_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(memory.fd->Get(), p + done, size - done, off_t(memory.offset + offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += uint64_t(n);
        }
        if (ToProt(cur_protection) != (PROT_READ | PROT_WRITE)) {
            ::mprotect(p, size, ToProt(cur_protection));
            Registry& reg = TheRegistry();
            std::lock_guard lock(reg.mutex);
            if (auto it = reg.mappings.find(*address); it != reg.mappings.end())
                it->second.prot = ToProt(cur_protection);
        }
    } else {
        kr = PlaceMapping(address, size, mask, flags, ToProt(cur_protection), MAP_SHARED, memory.fd->Get(),
                          memory.offset + offset);
        if (kr != KERN_SUCCESS)
            return kr;
        Remember(*address, size, memory.fd, memory.offset + offset, max_protection & memory.prot, false,
                 ToProt(cur_protection));
    }
    if (inheritance == VM_INHERIT_NONE) {
        (void)::madvise(reinterpret_cast<void*>(*address), size, MADV_DONTFORK);  // children get no copy
        Registry& reg = TheRegistry();
        std::lock_guard lock(reg.mutex);
        if (auto it = reg.mappings.find(*address); it != reg.mappings.end())
            it->second.noFork = true;
    }
    return KERN_SUCCESS;
}
