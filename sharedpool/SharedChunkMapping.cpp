/*
 * Names, maps and removes the POSIX shared-memory objects behind chunks, and keeps the
 * process-wide list that turns an address back into its chunk. Attach links a node under the list
 * mutex and maps after releasing it; Detach unlinks first and unmaps after. Lookups walk that list
 * and test each owner's mapping.
 */
#include "sharedpool/SharedChunkMapping.h"

#include "sharedpool/CSharedRawPointer.h"

#include "foundation/LXMutex.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";
// 64 characters and the NUL, so an index masked with 63 stays inside the alphabet.
static_assert(sizeof kAlphabet == 65);

// Chunk objects are private to the user who runs both processes of a link.
constexpr mode_t kChunkMode = 0600;

struct SharedChunkList {
    LXRecursiveMutex mutex;
    std::atomic<SharedChunkListNode*> first{nullptr};
    SharedChunkListNode* last = nullptr;
    size_t count = 0;
};

// Never destroyed: threads that outlive static destruction may still look addresses up.
SharedChunkList& TheList()
{
    static SharedChunkList* list = new SharedChunkList;
    return *list;
}

} // namespace

char* EncodeUID64(char* out, uint64_t value)
{
    // Eleven characters hold 66 bits; the last shift is 60, so the final character carries just
    // the top 4 bits. For example, 64 becomes "01" followed by nine zeros.
    for (int i = 0; i < 11; ++i)
        out[i] = kAlphabet[(i * 6 < 64 ? value >> (i * 6) : 0) & 63];
    out[11] = '\0';
    return out + 11;
}

bool MakeSharedChunkName(char* buffer, int32_t size, const MxUID& uid)
{
    if (size < kSharedChunkNameMinBuffer) {
        if (size > 0)
            buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, "/cshc.", 6);
    // The inner call returns the position of its NUL, which the outer call overwrites, so the
    // halves join without a gap: 6 + 11 + 11 characters and one NUL.
    EncodeUID64(EncodeUID64(buffer + 6, uid.Half(0)), uid.Half(1));
    return true;
}

bool SharedChunkMapping::Map(const MxUID& chunkUID, uint64_t chunkLength, bool create)
{
    char name[kSharedChunkNameBufferSize];
    if (!MakeSharedChunkName(name, sizeof name, chunkUID))
        return false;
    // A length this process cannot address (or an empty one) cannot be mapped whole.
    if (chunkLength == 0 || chunkLength > uint64_t(PTRDIFF_MAX))
        return false;
    // O_EXCL makes creation fail when the name exists, so a creator never adopts, and later
    // unlinks, another's object.
    fd = shm_open(name, create ? O_RDWR | O_CREAT | O_EXCL : O_RDWR, kChunkMode);
    if (fd < 0) {
        fd = -1;
        return false;
    }
    // A new object has length zero and must be sized before its pages are touched.
    if (create && ftruncate(fd, off_t(chunkLength)) != 0) {
        close(fd);
        shm_unlink(name);
        fd = -1;
        return false;
    }
    void* where = mmap(nullptr, size_t(chunkLength), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (where == MAP_FAILED) {
        close(fd);
        if (create)
            shm_unlink(name);
        fd = -1;
        return false;
    }
    // Set only after every step succeeded, because a non-null address is what marks the record as
    // mapped.
    address = where;
    created = create;
    uid = chunkUID;
    length = chunkLength;
    return true;
}

void SharedChunkMapping::Unmap()
{
    if (address == nullptr)
        return;
    munmap(address, size_t(length));
    address = nullptr;
    length = 0;
    close(fd);
    fd = -1;
    // Unlinking removes only the name; mappings that other processes already hold stay valid until
    // they unmap.
    if (created) {
        char name[kSharedChunkNameBufferSize];
        if (MakeSharedChunkName(name, sizeof name, uid))
            shm_unlink(name);
    }
}

bool SharedChunkMapping::Holds(const void* where) const
{
    if (address == nullptr)
        return false;
    const uintptr_t a = reinterpret_cast<uintptr_t>(where);
    const uintptr_t start = reinterpret_cast<uintptr_t>(address);
    // Subtracting after the lower-bound test avoids overflow in start + length. With start 0x1000
    // and length 0x1000, 0x1FFF is inside and 0x2000 is not.
    return a >= start && a - start < length;
}

SharedChunkAttachment::~SharedChunkAttachment()
{
    UnregisterSharedChunk(this);
    Detach();
}

bool SharedChunkAttachment::Attach(const MxUID& uid, uint64_t size, bool create)
{
    SharedChunkList& list = TheList();
    {
        LXRecursiveMutexHolder hold(list.mutex);
        if (!mNode.listed) {
            mNode.previous = list.last;
            mNode.next = nullptr;
            if (list.last)
                list.last->next = &mNode;
            else
                list.first.store(&mNode, std::memory_order_release);
            list.last = &mNode;
            mNode.listed = true;
            ++list.count;
        }
    }
    // A chunk that is already mapped keeps its mapping; uid, size and create are then ignored.
    if (!mMapping.IsMapped())
        (void)mMapping.Map(uid, size, create); // an unmapped chunk stays listed and matches no address
    return mMapping.IsMapped();
}

void SharedChunkAttachment::Detach()
{
    SharedChunkList& list = TheList();
    {
        LXRecursiveMutexHolder hold(list.mutex);
        if (mNode.listed) {
            if (mNode.previous)
                mNode.previous->next = mNode.next;
            else
                list.first.store(mNode.next, std::memory_order_release);
            if (mNode.next)
                mNode.next->previous = mNode.previous;
            else
                list.last = mNode.previous;
            mNode.previous = mNode.next = nullptr;
            mNode.listed = false;
            --list.count;
        }
    }
    mMapping.Unmap();
}

SharedChunkAttachment* SharedChunkAttachment::FindByAddress(const void* address)
{
    SharedChunkList& list = TheList();
    // Shortcut for an empty list, taken without the mutex.
    if (list.first.load(std::memory_order_acquire) == nullptr)
        return nullptr;
    LXRecursiveMutexHolder hold(list.mutex);
    for (SharedChunkListNode* n = list.first.load(std::memory_order_relaxed); n; n = n->next)
        if (n->owner->mMapping.Holds(address))
            return n->owner;
    return nullptr;
}

size_t SharedChunkAttachment::CountAttached()
{
    SharedChunkList& list = TheList();
    LXRecursiveMutexHolder hold(list.mutex);
    return list.count;
}
