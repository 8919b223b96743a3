/*
 * Keeps the process-wide registry of components and their open instances, and delivers calls to
 * the components' entry routines. Registering creates a component record; opening creates an
 * instance record tied to it and sends Open; later calls pass through Deliver, and closing sends
 * Close before the instance's last reference frees it. One mutex guards the registry and the
 * records in it, and it is not held while an entry routine runs or while handles are read or
 * filled. Values passed in by callers are looked up by address before they are used as records.
 */
#include <QuickTime/Components.h>

#include <CarbonCore/MacMemory.h>
#include <LowArena.h>
#include <MacErrors.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

// Bytes held by a record: in the arena with the record, so that leak checkers, which do not look inside
// the arena, see no orphaned heap blocks behind components that stay registered for the process.
using ArenaBytes = std::basic_string<char, std::char_traits<char>, TLowArenaAllocator<char>>;

// Records live in the low arena so that their addresses fit the 32-bit fields that name them.
struct ComponentRecord : CLowArenaObject {
    ComponentDescription description{};
    ComponentRoutineUPP entry = nullptr;
    ArenaBytes name, info, icon;   // handle contents as registered; empty when there was none
    // Belongs to the component, so all its instances share it.
    SInt32 refcon = 0;
    SInt32 instances = 0;           // instance records not yet ended: unregistering waits for 0
    // The component that captured this one, or null. Searches and counts skip a captured
    // component, but a caller that already has its value can still open it.
    ComponentRecord* capturedBy = nullptr;
    struct Resource {
        OSType type;
        SInt16 id;
        ArenaBytes bytes;
    };
    std::vector<Resource, TLowArenaAllocator<Resource>> resources;   // attached by AddComponentResource
};

struct ComponentInstanceRecord : CLowArenaObject {
    // Stays valid for the instance's whole life, because UnregisterComponent refuses while the
    // component's instance count is above zero.
    ComponentRecord* component = nullptr;
    Handle storage = nullptr;
    // One reference for being open, one per call in progress: the record outlives every call into it.
    int references = 1;
    // Set under the registry lock and not cleared again; from then on Deliver accepts only Close.
    bool closing = false;
};

namespace {

struct Registry {
    std::mutex lock;
    std::vector<ComponentRecord*> order;   // registration order
    // The same records as in order, kept for lookup by address. Both containers must change
    // together under the lock.
    std::unordered_set<const void*> components;
    std::unordered_set<const void*> instances;   // open (or closing) instances
};

// Never destroyed, so that static destructors of other libraries may still close their instances.
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

ComponentRecord* FindComponentLocked(const Registry& r, const void* value)
{
    // The value is only compared as an address until it is found, so an unknown pointer is not
    // dereferenced. The caller must hold the lock, and the result can be relied on only while it
    // does, unless a reference or an instance keeps the record alive.
    return value && r.components.count(value) ? static_cast<ComponentRecord*>(const_cast<void*>(value)) : nullptr;
}

ComponentInstanceRecord* FindInstanceLocked(const Registry& r, const void* value)
{
    return value && r.instances.count(value) ? static_cast<ComponentInstanceRecord*>(const_cast<void*>(value))
                                             : nullptr;
}

// A component, or the component of an instance: calls that describe a component accept either.
ComponentRecord* ResolveLocked(const Registry& r, const void* value)
{
    if (ComponentRecord* c = FindComponentLocked(r, value))
        return c;
    ComponentInstanceRecord* i = FindInstanceLocked(r, value);
    return i ? i->component : nullptr;
}

bool Matches(const ComponentDescription& c, const ComponentDescription* looking)
{
    if (!looking)
        return true;
    // A zero type, subtype or manufacturer matches anything. For flags, the XOR leaves the
    // differing bits and the mask picks those that matter: flags 6 against 4 differ in bit 2, so
    // mask 4 gives a match and mask 6 does not.
    return (!looking->componentType || looking->componentType == c.componentType) &&
           (!looking->componentSubType || looking->componentSubType == c.componentSubType) &&
           (!looking->componentManufacturer || looking->componentManufacturer == c.componentManufacturer) &&
           ((c.componentFlags ^ looking->componentFlags) & looking->componentFlagsMask) == 0;
}

// Drops one reference; the last one ends the record and lets its component be unregistered.
void ReleaseInstance(ComponentInstanceRecord* i)
{
    Registry& r = TheRegistry();
    {
        std::lock_guard<std::mutex> hold(r.lock);
        if (--i->references > 0)
            return;
        // Removing the instance and lowering the count happen under one lock, so
        // UnregisterComponent cannot see a count of 0 while the instance is still listed.
        r.instances.erase(i);
        --i->component->instances;
    }
    // No lookup can find the record now and no reference remains, so it is freed after the lock is
    // released.
    delete i;
}

// Delivers a call to an instance, holding a reference on it for the call's length. Only the Component
// Manager's own Close reaches an instance that is closing.
ComponentResult Deliver(const void* target, ComponentParameters* cp, bool closing)
{
    ComponentInstanceRecord* i;
    ComponentRoutineUPP entry;
    Handle storage;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> hold(r.lock);
        i = FindInstanceLocked(r, target);
        // The comparison works both ways: an ordinary call is refused once closing has begun, and
        // Close is refused unless the instance was marked first.
        if (!i || i->closing != closing)
            return badComponentInstance;
        ++i->references;
        // Entry and storage are copied because the routine runs without the lock. It may call back
        // into this file, for example to set its storage, and the mutex is not recursive. Storage
        // set during a call is therefore passed from the next call on.
        entry = i->component->entry;
        storage = i->storage;
    }
    // Releases the reference on every way out, which may free the record. If a component closes
    // its own instance during a call, the count goes from 1 to 2 for the call and 3 for Close,
    // back to 2 and then 1 as Close ends, and to 0 here.
    struct CallReference {
        ComponentInstanceRecord* instance;
        ~CallReference() { ReleaseInstance(instance); }
    } hold{i};
    // Raw entries get the same guard as typed ones: no exception leaves a component.
    return ComponentEntryGuard([&] { return entry(cp, storage); });
}

// Open and Close: one argument, the instance itself.
ComponentResult SendSelf(ComponentInstanceRecord* i, SInt16 what, bool closing)
{
    // Laid out to be read as ComponentParameters. A paramSize of 4 means one argument, so slot 0
    // is the argument and slot 1, at paramSize / 4, names the target instance, as
    // CallComponentDispatch expects. Here both are the same instance.
    struct {
        UInt8 flags;
        UInt8 paramSize;
        SInt16 what;
        UInt32 padding;
        intptr_t params[2];
    } block{0, 4, what, 0, {reinterpret_cast<intptr_t>(i), reinterpret_cast<intptr_t>(i)}};
    return Deliver(i, reinterpret_cast<ComponentParameters*>(&block), closing);
}

// Sends Close to an instance marked closing and gives up its open reference, whatever Close does.
ComponentResult SendClose(ComponentInstanceRecord* i)
{
    // The guard lives until the return value has been computed, so the open reference goes only
    // after Close has been delivered.
    struct OpenReference {
        ComponentInstanceRecord* instance;
        ~OpenReference() { ReleaseInstance(instance); }
    } end{i};
    return SendSelf(i, kComponentCloseSelect, true);
}

ComponentResult EndInstance(ComponentInstanceRecord* i)
{
    {
        std::lock_guard<std::mutex> hold(TheRegistry().lock);
        // Must come before SendClose, since Deliver turns Close away from an instance that is not
        // marked.
        i->closing = true;
    }
    return SendClose(i);
}

template <class S>
bool CopyHandle(Handle h, S& out)
{
    // A null handle counts as success and leaves out unchanged, so an optional name, info or icon
    // simply stays empty. False means the size could not be read, with the reason left in
    // MemError.
    if (!h)
        return true;
    Size size = GetHandleSize(h);
    if (MemError() != noErr)
        return false;
    // An empty handle is copied from a literal, so its master pointer is not read.
    out.assign(size > 0 ? *h : "", size_t(size > 0 ? size : 0));
    return true;
}

OSErr FillHandle(Handle h, const std::string& bytes)
{
    // Replaces the handle's whole contents and size. A null handle means the caller did not ask
    // for this item.
    return h ? PtrToXHand(bytes.data(), h, Size(bytes.size())) : OSErr(noErr);
}

}   // namespace

Component RegisterComponent(const ComponentDescription* cd, ComponentRoutineUPP componentEntryPoint, SInt16 global,
                            Handle componentName, Handle componentInfo, Handle componentIcon)
{
    if (!cd || !componentEntryPoint)
        return nullptr;
    // Declared outside the try so that the handler can free it. If the allocation itself throws,
    // it is still null and the delete does nothing.
    ComponentRecord* c = nullptr;
    try {
        c = new ComponentRecord;
        c->description = *cd;
        c->entry = componentEntryPoint;
        if (!CopyHandle(componentName, c->name) || !CopyHandle(componentInfo, c->info) ||
            !CopyHandle(componentIcon, c->icon)) {
            delete c;
            return nullptr;
        }
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> hold(r.lock);
        // The check shares one lock with the insertion, so two threads cannot both pass it with
        // the same triple. Type, subtype and manufacturer must be equal; zero is no wildcard here,
        // flags are not compared, and captured components count as well.
        if (global & registerComponentNoDuplicates) {
            const bool duplicate = std::any_of(r.order.begin(), r.order.end(), [&](const ComponentRecord* o) {
                return o->description.componentType == cd->componentType &&
                       o->description.componentSubType == cd->componentSubType &&
                       o->description.componentManufacturer == cd->componentManufacturer;
            });
            if (duplicate) {
                delete c;
                return nullptr;
            }
        }
        r.components.insert(c);
        // If the second container cannot grow, the first is undone so that both still agree. The
        // outer handler then frees the record.
        try {
            r.order.push_back(c);
        } catch (const std::bad_alloc&) {
            r.components.erase(c);
            throw;
        }
        return c;
    } catch (const std::bad_alloc&) {
        delete c;   // never left in the registry
        return nullptr;
    }
}

OSErr UnregisterComponent(Component aComponent)
{
    Registry& r = TheRegistry();
    {
        std::lock_guard<std::mutex> hold(r.lock);
        ComponentRecord* c = FindComponentLocked(r, aComponent);
        if (!c)
            return invalidComponentID;
        // Closing instances count until their last call returns, so none of the component's
        // instances can have a call in progress beyond this point.
        if (c->instances > 0)
            return validInstancesExist;
        r.order.erase(std::find(r.order.begin(), r.order.end(), c));
        r.components.erase(c);
        // Components captured by this one become visible to searches again; otherwise capturedBy
        // would point to a freed record.
        for (ComponentRecord* o : r.order)
            if (o->capturedBy == c)
                o->capturedBy = nullptr;
    }
    delete aComponent;
    return noErr;
}

// Null starts at the first registered component, any other value just after that component.
// Feeding each result back in therefore walks the matches in registration order.
Component FindNextComponent(Component aComponent, ComponentDescription* looking)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto at = r.order.begin();
    if (aComponent) {
        at = std::find(r.order.begin(), r.order.end(), aComponent);
        // A component that is no longer registered has no position to continue from, so the walk
        // ends.
        if (at == r.order.end())
            return nullptr;
        ++at;
    }
    for (; at != r.order.end(); ++at)
        if (!(*at)->capturedBy && Matches((*at)->description, looking))
            return *at;
    return nullptr;
}

SInt32 CountComponents(ComponentDescription* looking)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    // Uses the same filter as FindNextComponent, so the count equals the length of a full walk
    // while the registry stays unchanged.
    return SInt32(std::count_if(r.order.begin(), r.order.end(), [&](const ComponentRecord* c) {
        return !c->capturedBy && Matches(c->description, looking);
    }));
}

OSErr GetComponentInfo(Component aComponent, ComponentDescription* cd, Handle componentName, Handle componentInfo,
                       Handle componentIcon)
{
    ComponentDescription description;
    std::string name, info, icon;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> hold(r.lock);
        // An instance is accepted too and describes its component.
        const ComponentRecord* c = ResolveLocked(r, aComponent);
        if (!c)
            return invalidComponentID;
        description = c->description;
        try {
            if (componentName)
                name.assign(c->name.data(), c->name.size());
            if (componentInfo)
                info.assign(c->info.data(), c->info.size());
            if (componentIcon)
                icon.assign(c->icon.data(), c->icon.size());
        } catch (const std::bad_alloc&) {
            return memFullErr;
        }
    }
    // The handles are filled outside the lock: the Memory Manager has its own.
    if (cd)
        *cd = description;
    // The first failure stops the remaining handles, but the description and any earlier handle
    // have already been written.
    OSErr err = FillHandle(componentName, name);
    if (err == noErr)
        err = FillHandle(componentInfo, info);
    if (err == noErr)
        err = FillHandle(componentIcon, icon);
    return err;
}

SInt32 GetComponentRefcon(Component aComponent)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    const ComponentRecord* c = ResolveLocked(r, aComponent);
    // An unknown value also gives 0, so the result alone does not tell it from a refcon of 0.
    return c ? c->refcon : 0;
}

void SetComponentRefcon(Component aComponent, SInt32 theRefcon)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (ComponentRecord* c = ResolveLocked(r, aComponent))
        c->refcon = theRefcon;
}

SInt32 CountComponentInstances(Component aComponent)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    const ComponentRecord* c = ResolveLocked(r, aComponent);
    // Given an instance, this counts all instances of its component. Those being closed are
    // included until their last reference goes.
    return c ? c->instances : 0;
}

bool IsComponentValid(Component aComponent)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    // Also true for an instance, because ResolveLocked accepts either kind.
    return ResolveLocked(r, aComponent) != nullptr;
}

bool IsComponentInstanceValid(ComponentInstance aComponentInstance)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    const ComponentInstanceRecord* i = FindInstanceLocked(r, aComponentInstance);
    // Turns false as soon as closing begins, although the record may live on until calls in
    // progress return.
    return i && !i->closing;
}

Component CaptureComponent(Component capturedComponent, Component capturingComponent)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    ComponentRecord* captured = FindComponentLocked(r, capturedComponent);
    ComponentRecord* capturing = FindComponentLocked(r, capturingComponent);
    // Both values must be components, not instances. A component cannot capture itself, and one
    // already captured must be released before another can take it.
    if (!captured || !capturing || captured == capturing || captured->capturedBy)
        return nullptr;
    captured->capturedBy = capturing;
    return captured;
}

OSErr UncaptureComponent(Component aComponent)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    ComponentRecord* c = FindComponentLocked(r, aComponent);
    if (!c)
        return invalidComponentID;
    if (!c->capturedBy)
        return componentNotCaptured;
    // Only visibility to searches changes; open instances are unaffected by capture or release.
    c->capturedBy = nullptr;
    return noErr;
}

OSErr OpenAComponent(Component aComponent, ComponentInstance* ci)
{
    // Cleared first, so a caller sees null after any failure.
    if (ci)
        *ci = nullptr;
    if (!ci)
        return paramErr;
    Registry& r = TheRegistry();
    ComponentInstanceRecord* i = nullptr;
    {
        std::lock_guard<std::mutex> hold(r.lock);
        ComponentRecord* c = FindComponentLocked(r, aComponent);
        if (!c)
            return invalidComponentID;
        // The record is allocated and listed as one step: if the insertion fails, the record is
        // freed, and if the allocation fails, i is still null.
        try {
            i = new ComponentInstanceRecord;
            r.instances.insert(i);
        } catch (const std::bad_alloc&) {
            delete i;
            return memFullErr;
        }
        // Set under the same lock as the insertion, so no other thread can find an instance
        // without a component. The raised count also keeps the component registered while Open
        // runs.
        i->component = c;
        ++c->instances;
    }
    // When Open fails (a throw is a failure), the component sees Close and the open reference is given up.
    const ComponentResult result = SendSelf(i, kComponentOpenSelect, false);
    if (result != noErr) {
        (void)EndInstance(i);   // Open's result is what the caller sees
        return OSErr(result);
    }
    *ci = i;
    return noErr;
}

ComponentInstance OpenComponent(Component aComponent)
{
    ComponentInstance ci = nullptr;
    return OpenAComponent(aComponent, &ci) == noErr ? ci : nullptr;
}

OSErr OpenADefaultComponent(OSType componentType, OSType componentSubType, ComponentInstance* ci)
{
    // Zero manufacturer, flags and mask accept anything, so the first registered match is used.
    ComponentDescription looking{componentType, componentSubType, 0, 0, 0};
    Component c = FindNextComponent(nullptr, &looking);
    if (!c) {
        if (ci)
            *ci = nullptr;
        return invalidComponentID;
    }
    // The search has released the lock by now. If the component was unregistered in between,
    // OpenAComponent looks it up again and reports invalidComponentID.
    return OpenAComponent(c, ci);
}

ComponentInstance OpenDefaultComponent(OSType componentType, OSType componentSubType)
{
    ComponentInstance ci = nullptr;
    return OpenADefaultComponent(componentType, componentSubType, &ci) == noErr ? ci : nullptr;
}

OSErr CloseComponent(ComponentInstance aComponentInstance)
{
    ComponentInstanceRecord* i;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> hold(r.lock);
        i = FindInstanceLocked(r, aComponentInstance);
        // Testing and setting the mark under one lock lets only one of two competing closers
        // through; the other gets badComponentInstance.
        if (!i || i->closing)
            return OSErr(badComponentInstance);
        i->closing = true;   // no other call may start; the open reference is ours now
    }
    // Does not wait for calls in progress on other threads. They finish with their own references,
    // and the last one frees the record.
    return OSErr(SendClose(i));
}

Handle GetComponentInstanceStorage(ComponentInstance aComponentInstance)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    const ComponentInstanceRecord* i = FindInstanceLocked(r, aComponentInstance);
    // Still answers while the instance is closing, so a component can reach its storage from its
    // Close routine. Null means either no storage or an unknown instance.
    return i ? i->storage : nullptr;
}

void SetComponentInstanceStorage(ComponentInstance aComponentInstance, Handle theStorage)
{
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (ComponentInstanceRecord* i = FindInstanceLocked(r, aComponentInstance))
        i->storage = theStorage;
}

ComponentResult CallComponentDispatch(ComponentParameters* cp)
{
    if (!cp)
        return badComponentInstance;
    // The target sits in the slot after the last argument. paramSize counts 4 bytes per argument
    // although each slot is an intptr_t: two arguments give 8, so the instance is params[2].
    return Deliver(reinterpret_cast<const void*>(cp->params[cp->paramSize / 4]), cp, false);
}

ComponentResult DelegateComponentCall(ComponentParameters* originalParams, ComponentInstance ci)
{
    if (!originalParams)
        return badComponentInstance;
    // paramSize is one byte, so the count is at most 255 / 4 = 63. The added instance then lands
    // in slot 63, the last of the 64.
    const int count = originalParams->paramSize / 4;
    struct Block {
        UInt8 flags;
        UInt8 paramSize;
        SInt16 what;
        UInt32 padding;
        intptr_t params[64];
    } block{originalParams->flags, originalParams->paramSize, originalParams->what, 0, {}};
    // Copies the arguments but not the original target, leaving the caller's block untouched. With
    // three arguments, slots 0 to 2 are copied and ci goes into slot 3; the selector stays the
    // same, so ci receives the same request.
    std::memcpy(block.params, originalParams->params, sizeof(intptr_t) * size_t(count));
    block.params[count] = reinterpret_cast<intptr_t>(ci);
    return CallComponentDispatch(reinterpret_cast<ComponentParameters*>(&block));
}

ComponentResult CallComponentCanDo(ComponentInstance ci, SInt16 ftnNumber)
{
    return CallComponent(ci, kComponentCanDoSelect, ftnNumber);
}

ComponentResult GetComponentVersion(ComponentInstance ci)
{
    return CallComponent(ci, kComponentVersionSelect);
}

ComponentResult ComponentSetTarget(ComponentInstance ci, ComponentInstance target)
{
    // The target is only passed on to the component; the registry keeps no note of it.
    return CallComponent(ci, kComponentTargetSelect, target);
}

ComponentResult CallComponentVersion(ComponentInstance ci)
{
    // Sends the same request as GetComponentVersion.
    return CallComponent(ci, kComponentVersionSelect);
}

OSErr GetComponentResource(Component aComponent, OSType resType, SInt16 resID, Handle* theResource)
{
    if (theResource)
        *theResource = nullptr;
    std::string bytes;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> hold(r.lock);
        const ComponentRecord* c = ResolveLocked(r, aComponent);
        if (!c)
            return invalidComponentID;
        const auto found = std::find_if(c->resources.begin(), c->resources.end(),
                                        [&](const auto& res) { return res.type == resType && res.id == resID; });
        // The search comes before the check of theResource, so a null pointer gives resFNotFound
        // for a missing resource and paramErr for one that exists.
        if (found == c->resources.end())
            return resFNotFound;
        if (!theResource)
            return paramErr;
        try {
            bytes.assign(found->bytes.data(), found->bytes.size());
        } catch (const std::bad_alloc&) {
            return memFullErr;
        }
    }
    // The handle is made outside the lock: the Memory Manager has its own.
    Handle h = nullptr;
    // Each call makes a new handle from a copy, so changes to it do not reach the stored bytes.
    const OSErr err = PtrToHand(bytes.data(), &h, Size(bytes.size()));
    if (err != noErr)
        return err;
    *theResource = h;
    return noErr;
}

OSErr AddComponentResource(Component aComponent, OSType resType, SInt16 resID, Handle resource)
{
    if (!resource || !IsHandleValid(resource))
        return nilHandleErr;
    ArenaBytes bytes;
    // Copied before the registry lock is taken, as the handle calls use the Memory Manager's lock.
    // The caller's handle is only read.
    if (!CopyHandle(resource, bytes))
        return MemError();
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    // Only a component is accepted here, whereas GetComponentResource also takes an instance.
    ComponentRecord* c = FindComponentLocked(r, aComponent);
    if (!c)
        return invalidComponentID;
    try {
        for (auto& res : c->resources)
            if (res.type == resType && res.id == resID) {
                // Replacing in place keeps each pair of type and ID unique, so the first match in
                // GetComponentResource is the only one. The old bytes move into the local, which
                // is destroyed after the lock is released.
                res.bytes.swap(bytes);
                return noErr;
            }
        c->resources.push_back({resType, resID, std::move(bytes)});
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
    return noErr;
}

OSErr OpenAComponentResFile(Component aComponent, SInt16* resRef)
{
    if (resRef)
        *resRef = -1;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    // No file is opened for any component: a known one gives resFNotFound, an unknown one
    // invalidComponentID, and the reference number is -1 either way.
    return ResolveLocked(r, aComponent) ? OSErr(resFNotFound) : OSErr(invalidComponentID);
}

OSErr CloseComponentResFile(SInt16 refnum)
{
    (void)refnum;
    // OpenAComponentResFile hands out no open file, so there is nothing to close and any number is
    // accepted.
    return noErr;
}

ComponentResult QTGetComponentPropertyInfo(ComponentInstance inComponent, ComponentPropertyClass inPropClass,
                                           ComponentPropertyID inPropID, ComponentValueType* outPropType,
                                           ByteCount* outPropValueSize, UInt32* outPropertyFlags)
{
    // This and the two property calls below only forward their arguments under a selector. Class,
    // ID and sizes are not examined here, so their checking and meaning are up to the component.
    return CallComponent(inComponent, kQTGetComponentPropertyInfoSelect, inPropClass, inPropID, outPropType,
                         outPropValueSize, outPropertyFlags);
}

ComponentResult QTGetComponentProperty(ComponentInstance inComponent, ComponentPropertyClass inPropClass,
                                       ComponentPropertyID inPropID, ByteCount inPropValueSize,
                                       ComponentValuePtr outPropValueAddress, ByteCount* outPropValueSizeUsed)
{
    return CallComponent(inComponent, kQTGetComponentPropertySelect, inPropClass, inPropID, inPropValueSize,
                         outPropValueAddress, outPropValueSizeUsed);
}

ComponentResult QTSetComponentProperty(ComponentInstance inComponent, ComponentPropertyClass inPropClass,
                                       ComponentPropertyID inPropID, ByteCount inPropValueSize,
                                       ConstComponentValuePtr inPropValueAddress)
{
    return CallComponent(inComponent, kQTSetComponentPropertySelect, inPropClass, inPropID, inPropValueSize,
                         inPropValueAddress);
}
