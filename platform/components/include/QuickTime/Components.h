#pragma once
// Component Manager: a process-wide registry of components (an entry point with a description, name and
// information) and of their open instances. Components and instances are named by 32-bit values (their
// records live below 4 GiB); every value handed in is checked against the live registry before use, so a
// stale or made-up value is refused with an error, never dereferenced. The registry is safe to use from
// static initialisers and from any thread; no lock is held while a component's own code runs.

#include <ExceptionStatus.h>
#include <MacErrors.h>
#include <MacTypes.h>

#include <cstdint>

struct ComponentDescription {
    OSType componentType;           // 0 in a search: any type
    OSType componentSubType;        // 0 in a search: any subtype
    OSType componentManufacturer;   // 0 in a search: any manufacturer
    UInt32 componentFlags;
    UInt32 componentFlagsMask;      // in a search: the flag bits that must equal componentFlags
};
static_assert(sizeof(ComponentDescription) == 20);

struct ComponentRecord;
struct ComponentInstanceRecord;
typedef ComponentRecord* Component;
typedef ComponentInstanceRecord* ComponentInstance;
typedef SInt32 ComponentResult;

// One call as the entry point receives it. paramSize keeps the 32-bit convention: four bytes per
// argument. Each argument takes one pointer-wide slot, the last argument first; the slot after the
// arguments holds the instance that is called.
struct ComponentParameters {
    UInt8 flags;
    UInt8 paramSize;
    SInt16 what;
    UInt32 padding;
    intptr_t params[1];
};

typedef ComponentResult (*ComponentRoutineProcPtr)(ComponentParameters* cp, Handle componentStorage);
typedef ComponentRoutineProcPtr ComponentRoutineUPP;
inline ComponentRoutineUPP NewComponentRoutineUPP(ComponentRoutineProcPtr proc) { return proc; }
inline void DisposeComponentRoutineUPP(ComponentRoutineUPP) {}

// Selectors every entry point may receive.
enum : SInt16 {
    kComponentOpenSelect = -1,         // (ComponentInstance self); storage is null
    kComponentCloseSelect = -2,        // (ComponentInstance self); also sent after a failed open
    kComponentCanDoSelect = -3,        // (SInt16 selector): 1 when the selector is answered, else 0
    kComponentVersionSelect = -4,      // (): the component's version
    kComponentRegisterSelect = -5,
    kComponentTargetSelect = -6,
    kComponentUnregisterSelect = -7,
    kComponentGetMPWorkFunctionSelect = -8,
    kComponentExecuteWiredActionSelect = -9,
    kComponentGetPublicResourceSelect = -10,
    kQTGetComponentPropertyInfoSelect = -11,
    kQTGetComponentPropertySelect = -12,
    kQTSetComponentPropertySelect = -13,
    kQTAddComponentPropertyListenerSelect = -14,
    kQTRemoveComponentPropertyListenerSelect = -15,
};

// RegisterComponent's global flags. Components are always searched in the order they were registered.
enum : SInt16 {
    registerComponentGlobal = 1,          // accepted; the registry belongs to this process either way
    registerComponentNoDuplicates = 2,    // refuse when type, subtype and manufacturer are already registered
    registerComponentAfterExisting = 4,   // accepted; new components always follow the existing ones
};

enum : OSErr {
    invalidComponentID = -3000,
    validInstancesExist = -3001,
    componentNotCaptured = -3002,
};
enum : ComponentResult {
    badComponentInstance = ComponentResult(0x80008001),
    badComponentSelector = ComponentResult(0x80008002),
};

/// Registers a component; name, info and icon (any may be null) are copied. Null when the description
/// or entry point is missing, or a duplicate is refused.
Component RegisterComponent(const ComponentDescription* cd, ComponentRoutineUPP componentEntryPoint, SInt16 global,
                            Handle componentName, Handle componentInfo, Handle componentIcon);
/// Removes a component; validInstancesExist (and it stays registered) while any instance is open.
OSErr UnregisterComponent(Component aComponent);

/// The first registered component after aComponent (null: from the start) that matches looking (null:
/// any); captured components are skipped. Null when there is none or aComponent is not registered.
Component FindNextComponent(Component aComponent, ComponentDescription* looking);
/// How many registered, uncaptured components match looking (null: all).
SInt32 CountComponents(ComponentDescription* looking);
/// The registered description and copies of the name, info and icon into the handles that are not null
/// (a handle becomes empty when the component has none). aComponent may also be one of its instances.
OSErr GetComponentInfo(Component aComponent, ComponentDescription* cd, Handle componentName, Handle componentInfo,
                       Handle componentIcon);
SInt32 GetComponentRefcon(Component aComponent);
void SetComponentRefcon(Component aComponent, SInt32 theRefcon);
/// Open instances of the component (or of an instance's component); 0 for an unknown value.
SInt32 CountComponentInstances(Component aComponent);

/// Whether the value names a registered component or one of its open instances.
bool IsComponentValid(Component aComponent);
/// Whether the value names an open instance (not one being closed).
bool IsComponentInstanceValid(ComponentInstance aComponentInstance);

/// Hides aComponent from searches on behalf of capturingComponent; the result is the reference through
/// which the captured component is still opened. Null when either is unknown or aComponent is captured.
Component CaptureComponent(Component capturedComponent, Component capturingComponent);
OSErr UncaptureComponent(Component aComponent);

/// A new instance: its entry point receives Open (and Close when Open fails). Null on any failure.
ComponentInstance OpenComponent(Component aComponent);
/// The same with the status: invalidComponentID, -108, or the component's Open result.
OSErr OpenAComponent(Component aComponent, ComponentInstance* ci);
/// Opens the first component of that type and subtype (any manufacturer, any flags).
ComponentInstance OpenDefaultComponent(OSType componentType, OSType componentSubType);
OSErr OpenADefaultComponent(OSType componentType, OSType componentSubType, ComponentInstance* ci);
/// Sends Close and ends the instance; badComponentInstance for a value that is not an open instance.
OSErr CloseComponent(ComponentInstance aComponentInstance);

Handle GetComponentInstanceStorage(ComponentInstance aComponentInstance);
void SetComponentInstanceStorage(ComponentInstance aComponentInstance, Handle theStorage);

/// Sends the call to the instance named in the slot after its arguments; badComponentInstance when that
/// is not an open instance.
ComponentResult CallComponentDispatch(ComponentParameters* cp);
/// Sends the same call (selector and arguments) to another instance.
ComponentResult DelegateComponentCall(ComponentParameters* originalParams, ComponentInstance ci);
/// Whether the instance answers the selector (its CanDo answer).
ComponentResult CallComponentCanDo(ComponentInstance ci, SInt16 ftnNumber);
ComponentResult GetComponentVersion(ComponentInstance ci);
/// Tells a captured instance which instance acts for it (the Target selector).
ComponentResult ComponentSetTarget(ComponentInstance ci, ComponentInstance target);
/// The same as GetComponentVersion: the instance's answer to Version.
ComponentResult CallComponentVersion(ComponentInstance ci);

/// A new handle (the caller disposes of it) with a copy of a resource attached by AddComponentResource;
/// resFNotFound and a null handle when the component has none of that type and id, invalidComponentID for
/// a value that is not a registered component (or an instance of one).
OSErr GetComponentResource(Component aComponent, OSType resType, SInt16 resID, Handle* theResource);
/// Attaches a copy of the handle's bytes to a registered component as its resource (type, id), replacing
/// one of the same type and id. Our own call: components registered here have no resource file.
OSErr AddComponentResource(Component aComponent, OSType resType, SInt16 resID, Handle resource);
/// No component here has a resource file: resFNotFound (and refnum -1) for every component,
/// invalidComponentID for a value that is not one.
OSErr OpenAComponentResFile(Component aComponent, SInt16* resRef);
/// Accepts any reference number, since no resource file is ever opened.
OSErr CloseComponentResFile(SInt16 refnum);

// Component properties: each is one call of the instance's entry point, whose result is returned.
typedef OSType ComponentPropertyClass;
typedef OSType ComponentPropertyID;
typedef OSType ComponentValueType;
typedef void* ComponentValuePtr;
typedef const void* ConstComponentValuePtr;

ComponentResult QTGetComponentPropertyInfo(ComponentInstance inComponent, ComponentPropertyClass inPropClass,
                                           ComponentPropertyID inPropID, ComponentValueType* outPropType,
                                           ByteCount* outPropValueSize, UInt32* outPropertyFlags);
ComponentResult QTGetComponentProperty(ComponentInstance inComponent, ComponentPropertyClass inPropClass,
                                       ComponentPropertyID inPropID, ByteCount inPropValueSize,
                                       ComponentValuePtr outPropValueAddress, ByteCount* outPropValueSizeUsed);
ComponentResult QTSetComponentProperty(ComponentInstance inComponent, ComponentPropertyClass inPropClass,
                                       ComponentPropertyID inPropID, ByteCount inPropValueSize,
                                       ConstComponentValuePtr inPropValueAddress);

#ifdef __cplusplus
#include <array>
#include <type_traits>
#include <utility>

typedef UInt32 ProcInfoType;

/// What a component call can carry in one slot: integers, enumerations and pointers of at most 8 bytes.
/// 64-bit values travel as const wide*, records by address.
template <class T>
concept ComponentArgument = (std::is_integral_v<T> || std::is_enum_v<T> || std::is_pointer_v<T> ||
                             std::is_null_pointer_v<T>)&&sizeof(T) <= sizeof(intptr_t);

namespace ComponentSlots {
// Each value is extended by its own type, so a slot reads back as the value it was sent as.
template <class T>
intptr_t ToSlot(T value)
{
    if constexpr (std::is_null_pointer_v<T>)
        return 0;
    else if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<intptr_t>(value);
    else
        return intptr_t(value);
}
template <class T>
T FromSlot(intptr_t slot)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(slot);
    else if constexpr (std::is_same_v<T, bool>)
        return slot != 0;
    else
        return static_cast<T>(slot);
}
}   // namespace ComponentSlots

/// Builds the parameter block for a call with these arguments (in call order) and dispatches it.
template <ComponentArgument... Args>
ComponentResult CallComponent(ComponentInstance ci, SInt16 what, Args... args)
{
    static_assert(sizeof...(Args) < 63, "a parameter block holds at most 62 arguments");
    struct Block {
        UInt8 flags;
        UInt8 paramSize;
        SInt16 what;
        UInt32 padding;
        intptr_t params[sizeof...(Args) + 1];
    } block{0, UInt8(4 * sizeof...(Args)), what, 0, {}};
    const std::array<intptr_t, sizeof...(Args) + 1> inOrder{ComponentSlots::ToSlot(args)..., 0};
    for (size_t i = 0; i < sizeof...(Args); ++i)
        block.params[sizeof...(Args) - 1 - i] = inOrder[i];
    block.params[sizeof...(Args)] = reinterpret_cast<intptr_t>(ci);
    return CallComponentDispatch(reinterpret_cast<ComponentParameters*>(&block));
}

/// Argument i (0: the first in call order) of a call the entry point received.
inline intptr_t ComponentParameter(const ComponentParameters* cp, int i)
{
    return cp->params[cp->paramSize / 4 - 1 - i];
}
/// The instance a call was sent to.
inline ComponentInstance ComponentParametersInstance(const ComponentParameters* cp)
{
    return reinterpret_cast<ComponentInstance>(cp->params[cp->paramSize / 4]);
}

/// Runs the body of a component entry or of a call that runs someone else's procedure: its result, or for
/// an exception its status (an LException's code, else -1). Nothing gets through.
template <class Body>
ComponentResult ComponentEntryGuard(Body&& body) noexcept
{
    return StatusOfCall([&]() -> ComponentResult { return ComponentResult(std::forward<Body>(body)()); });
}

namespace ComponentSlots {
template <class S, class In>
S StorageAs(In storage)
{
    static_assert((std::is_pointer_v<In> || std::is_integral_v<In>)&&(std::is_pointer_v<S> || std::is_integral_v<S>),
                  "storage is a pointer or an integer");
    if constexpr (std::is_pointer_v<S> && std::is_pointer_v<In>)
        return reinterpret_cast<S>(storage);
    else if constexpr (std::is_pointer_v<S>)
        return reinterpret_cast<S>(intptr_t(storage));
    else if constexpr (std::is_pointer_v<In>)
        return static_cast<S>(reinterpret_cast<intptr_t>(storage));
    else
        return static_cast<S>(storage);
}
template <class R, class S, class... A, size_t... I>
R Unpack(R (*fn)(S, A...), S storage, const ComponentParameters* cp, std::index_sequence<I...>)
{
    constexpr size_t n = sizeof...(A);
    return fn(storage, FromSlot<A>(cp->params[n - 1 - I])...);
}
}   // namespace ComponentSlots

/// Calls a handler typed by its own signature (storage first, then the call's arguments in call order)
/// with the arguments unpacked from the block. paramErr, without calling it, when the block's paramSize
/// is not 4 per handler argument; an exception the handler throws becomes its status.
template <class In, class R, class S, ComponentArgument... A>
ComponentResult CallComponentFunctionWithStorage(In storage, ComponentParameters* params, R (*fn)(S, A...))
{
    static_assert(std::is_integral_v<R>, "a handler returns a status");
    if (!params || !fn || params->paramSize != 4 * sizeof...(A))
        return paramErr;
    const S converted = ComponentSlots::StorageAs<S>(storage);
    return ComponentEntryGuard([&] {
        return ComponentSlots::Unpack(fn, converted, params, std::index_sequence_for<A...>{});
    });
}
/// The same; the procedure information is not needed, since the handler's type says it all.
template <class In, class R, class S, ComponentArgument... A>
ComponentResult CallComponentFunctionWithStorageProcInfo(In storage, ComponentParameters* params,
                                                         R (*fn)(S, A...), ProcInfoType procInfo)
{
    (void)procInfo;
    return CallComponentFunctionWithStorage(storage, params, fn);
}
#endif
