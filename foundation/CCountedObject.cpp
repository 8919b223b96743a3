/*
 * Implements the atomic count behind CCountedPtr. Heap objects start at 0 and reach Dispose
 * through OnLastRelease when the last reference goes, while stack objects start with a reference
 * of their own. The stack test in the constructor decides between the two.
 */
#include "CCountedObject.h"
#include "LXAtomic.h"

#include <DarwinPthread.h>

namespace {

// Stack bounds of the calling thread, looked up once per thread.
struct StackBounds {
    const char* top = nullptr;
    size_t size = 0;
    bool known = false;
    bool looked = false;
};

const StackBounds& CurrentStack()
{
    thread_local StackBounds bounds;
    if (!bounds.looked) {
        bounds.looked = true;
        bounds.top = static_cast<const char*>(pthread_get_stackaddr_np(pthread_self()));
        bounds.size = pthread_get_stacksize_np(pthread_self());
        bounds.known = bounds.top && bounds.size;
    }
    return bounds;
}

}   // namespace

int CCountedObject::IsOnStack(const void* address)
{
    const StackBounds& b = CurrentStack();
    if (!b.known)
        return -1;
    const char* p = static_cast<const char*>(address);
    // pthread_get_stackaddr_np gives the high end of the stack, so the stack covers the size bytes
    // below it and the top address itself lies outside.
    return p >= b.top - b.size && p < b.top ? 1 : 0;
}

// An unknown stack (-1) counts as heap. A stack object goes from 1 to 2 on its first retain, so
// OnFirstRetain is not called for it.
CCountedObject::CCountedObject() : mCount(IsOnStack(this) == 1 ? 1 : 0) {}

CCountedObject::CCountedObject(const CCountedObject&) : CCountedObject() {}

CCountedObject::~CCountedObject() = default;

CCountedPtr<CCountedObject> CCountedObject::Clone() const { return CCountedPtr<CCountedObject>(new CCountedObject); }

void CCountedObject::Retain() const
{
    if (LXAtomicAdd(1, &mCount) == 1)
        OnFirstRetain();
}

void CCountedObject::Release() const
{
    if (LXAtomicAdd(-1, &mCount) == 0)
        OnLastRelease();
}

bool CCountedObject::RetainIfHeld() const
{
    int32_t count = __atomic_load_n(&mCount, __ATOMIC_ACQUIRE);
    // A failed exchange reloads count, so the loop tests again for 0 and cannot revive an object
    // whose last reference has gone.
    while (count > 0)
        if (__atomic_compare_exchange_n(&mCount, &count, count + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return true;
    return false;
}

int32_t CCountedObject::GetRetainCount() const { return __atomic_load_n(&mCount, __ATOMIC_RELAXED); }

void CCountedObject::OnFirstRetain() const {}
void CCountedObject::OnLastRelease() const { Dispose(); }
void CCountedObject::Dispose() const { delete this; }
int32_t CCountedObject::ExportReference() const { return 0; }
void CCountedObject::ReleaseExportedReference(const MxUID&, int32_t) const {}
LXTime CCountedObject::GetExportTimeout() const { return 10000000000LL; }
