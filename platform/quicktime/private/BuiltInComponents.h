#pragma once
// The shape the built-in components share. Open makes the instance's state from the component's subtype,
// Close ends it, Version answers 1.0, and every other selector but CanDo reaches the component's dispatch
// under the entry guard. Registration gives a component its name from C text.

#include <QuickTime/Components.h>

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cstring>

/// Kind supplies State and
///   static State* Open(OSType subtype);
///   static void Close(State* s);                                 ends and deletes the state
///   static ComponentResult CanDo(ComponentParameters* cp);
///   static ComponentResult Dispatch(ComponentParameters* cp, State* s);
template <class Kind>
ComponentResult BuiltInComponentEntry(ComponentParameters* cp, Handle storage)
{
    auto* s = reinterpret_cast<typename Kind::State*>(storage);
    switch (cp->what) {
    case kComponentOpenSelect: {
        const auto self = ComponentSlots::FromSlot<ComponentInstance>(ComponentParameter(cp, 0));
        ComponentDescription cd;
        if (GetComponentInfo(reinterpret_cast<Component>(self), &cd, nullptr, nullptr, nullptr) != noErr)
            return invalidComponentID;
        SetComponentInstanceStorage(self, reinterpret_cast<Handle>(Kind::Open(cd.componentSubType)));
        return noErr;
    }
    case kComponentCloseSelect:
        if (s)
            Kind::Close(s);
        return noErr;
    case kComponentCanDoSelect:
        return Kind::CanDo(cp);
    case kComponentVersionSelect:
        return 0x00010000;
    default:
        if (!s)
            return badComponentInstance;
        return ComponentEntryGuard([&] { return Kind::Dispatch(cp, s); });
    }
}

/// Registers the component under the name (at most 255 bytes are kept); null when it cannot be.
inline Component RegisterNamedComponent(const ComponentDescription& cd, ComponentRoutineUPP entry, const char* name)
{
    Str255 pascal;
    pascal[0] = UInt8(std::min<size_t>(std::strlen(name), 255));
    std::memcpy(pascal + 1, name, pascal[0]);
    Handle text = nullptr;
    PtrToHand(pascal, &text, Size(pascal[0]) + 1);
    ComponentDescription description = cd;
    const Component c = RegisterComponent(&description, entry, 0, text, nullptr, nullptr);
    DisposeHandle(text);
    return c;
}
