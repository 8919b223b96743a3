#pragma once
// Intrusive, atomically reference-counted base. The first retain and the last release call virtual hooks.

#include "foundation/LXTime.h"
#include "foundation/MxUID.h"

#include <cstdint>

template <class T>
class CCountedPtr;

class CCountedObject {
public:
    /// A new object of the class; the base makes a plain CCountedObject.
    virtual CCountedPtr<CCountedObject> Clone() const;
    virtual ~CCountedObject();

    /// Count 0, or 1 for an object on the calling thread's stack (releasing it never deletes it).
    CCountedObject();
    CCountedObject(const CCountedObject&);
    CCountedObject& operator=(const CCountedObject&) { return *this; }

    void Retain() const;
    void Release() const;
    /// One more reference only while another is held; false, and nothing taken, at count 0.
    bool RetainIfHeld() const;
    int32_t GetRetainCount() const;

    /// Called when the count becomes 1; empty in the base.
    virtual void OnFirstRetain() const;
    /// Called when the count reaches 0; the base disposes of the object.
    virtual void OnLastRelease() const;
    /// Deletes the object.
    virtual void Dispose() const;
    /// An id under which the object stays alive on behalf of a peer; 0: not exportable.
    virtual int32_t ExportReference() const;
    /// Drops a reference exported by a process under an id; empty in the base.
    virtual void ReleaseExportedReference(const MxUID& process, int32_t id) const;
    /// Lifetime of an exported reference: 10 s in the base.
    virtual LXTime GetExportTimeout() const;

    /// 1 when the address lies in the calling thread's stack, 0 when outside, -1 when its stack is unknown.
    static int IsOnStack(const void* address);

private:
    mutable volatile int32_t mCount;
};

/// One-word smart pointer that holds a counted object (null allowed).
template <class T>
class CCountedPtr {
public:
    CCountedPtr() = default;
    CCountedPtr(T* object) : mObject(object)
    {
        if (mObject)
            mObject->Retain();
    }
    CCountedPtr(const CCountedPtr& other) : CCountedPtr(other.mObject) {}
    template <class U>
    CCountedPtr(const CCountedPtr<U>& other) : CCountedPtr(other.Get())
    {
    }
    CCountedPtr(CCountedPtr&& other) noexcept : mObject(other.mObject) { other.mObject = nullptr; }
    ~CCountedPtr()
    {
        if (mObject)
            mObject->Release();
    }
    CCountedPtr& operator=(const CCountedPtr& other)
    {
        Reset(other.mObject);
        return *this;
    }
    CCountedPtr& operator=(CCountedPtr&& other) noexcept
    {
        if (this != &other) {
            T* old = mObject;
            mObject = other.mObject;
            other.mObject = nullptr;
            if (old)
                old->Release();
        }
        return *this;
    }
    CCountedPtr& operator=(T* object)
    {
        Reset(object);
        return *this;
    }
    /// Retains the new object, then releases the old one.
    void Reset(T* object = nullptr)
    {
        if (object)
            object->Retain();
        T* old = mObject;
        mObject = object;
        if (old)
            old->Release();
    }
    T* Get() const { return mObject; }
    T* operator->() const { return mObject; }
    T& operator*() const { return *mObject; }
    explicit operator bool() const { return mObject != nullptr; }
    friend bool operator==(const CCountedPtr& a, const CCountedPtr& b) { return a.mObject == b.mObject; }

private:
    T* mObject = nullptr;
};
