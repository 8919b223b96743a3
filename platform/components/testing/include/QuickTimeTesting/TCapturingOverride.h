#pragma once
// A base for test overrides of a registered component, shaped like the system's own overrides: for as long
// as it lives it is registered under the full description of the first component that matches, captures
// that component, and each of its instances opens one instance of the captured one. Derived answers every
// call but open and close in
//     static ComponentResult Call(Instance& instance, ComponentParameters* cp);
// and hands on what it does not answer with Pass. Each instance keeps a State beside the captured instance.
// One override of a kind at a time; for test programs only.

#include <QuickTime/Components.h>

struct TNoOverrideState {};

template <class Derived, class State = TNoOverrideState>
class TCapturingOverride {
public:
    struct Instance {
        ComponentInstance inner;
        State state{};
    };

    explicit TCapturingOverride(ComponentDescription looking)
    {
        Component found = FindNextComponent(nullptr, &looking);
        ComponentDescription full{};
        GetComponentInfo(found, &full, nullptr, nullptr, nullptr);
        sSelf = static_cast<Derived*>(this);
        mComponent = RegisterComponent(&full, Entry, 0, nullptr, nullptr, nullptr);
        mCaptured = CaptureComponent(found, mComponent);
    }
    ~TCapturingOverride()
    {
        UncaptureComponent(mCaptured);
        UnregisterComponent(mComponent);
        sSelf = nullptr;
    }
    TCapturingOverride(const TCapturingOverride&) = delete;
    TCapturingOverride& operator=(const TCapturingOverride&) = delete;

protected:
    static Derived& Self() { return *sSelf; }
    static ComponentResult Pass(Instance& instance, ComponentParameters* cp)
    {
        return DelegateComponentCall(cp, instance.inner);
    }

private:
    static ComponentResult Entry(ComponentParameters* cp, Handle storage)
    {
        if (cp->what == kComponentOpenSelect) {
            ComponentInstance inner = OpenComponent(sSelf->mCaptured);
            if (!inner)
                return memFullErr;
            SetComponentInstanceStorage(ComponentParametersInstance(cp), reinterpret_cast<Handle>(new Instance{inner}));
            return noErr;
        }
        auto* instance = reinterpret_cast<Instance*>(storage);
        if (cp->what == kComponentCloseSelect) {
            if (instance) {
                CloseComponent(instance->inner);
                delete instance;
            }
            return noErr;
        }
        if (!instance)
            return badComponentInstance;
        return Derived::Call(*instance, cp);
    }

    static inline Derived* sSelf = nullptr;
    Component mComponent = nullptr;
    Component mCaptured = nullptr;
};
