#pragma once
// Test doubles for components: a component registered from a table {description, name, selector ->
// answer or handler} that records every call it receives with its arguments in call order. For test
// programs only; never linked into a product.

#include <QuickTime/Components.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct FakeCall {
    SInt16 selector;
    std::vector<intptr_t> arguments;   // in call order
    ComponentInstance instance;
};

// What a fake does for one selector: a handler (given the call and the instance storage) or, without
// one, a fixed result.
struct FakeAnswer {
    SInt16 selector;
    ComponentResult result = 0;
    std::function<ComponentResult(ComponentParameters* cp, Handle storage)> handler;
};

// A resource the fake carries in memory (GetComponentResource answers it), such as a 'thng'.
struct FakeResource {
    OSType type;
    SInt16 id;
    std::vector<UInt8> bytes;
};

struct FakeComponentTable {
    ComponentDescription description;
    std::string name;
    std::vector<FakeAnswer> answers;
    ComponentResult otherwise = badComponentSelector;   // selectors without a row; Open and Close accept
    std::vector<FakeResource> resources;
};

class TFakeComponent {
public:
    /// Registers the component (this process only) with the information text GetComponentInfo gives;
    /// Component() is null when registration failed.
    explicit TFakeComponent(FakeComponentTable table, const std::string& info = {});
    /// Unregisters it; instances still open are closed first.
    ~TFakeComponent();
    TFakeComponent(const TFakeComponent&) = delete;
    TFakeComponent& operator=(const TFakeComponent&) = delete;

    ::Component Component() const { return mComponent; }
    /// Every call received so far, Open and Close included, in arrival order.
    std::vector<FakeCall> Calls() const;
    /// The calls of one selector.
    std::vector<FakeCall> CallsOf(SInt16 selector) const;
    void ClearCalls();

private:
    static ComponentResult Entry(ComponentParameters* cp, Handle storage);
    ComponentResult Answer(ComponentParameters* cp, Handle storage);

    FakeComponentTable mTable;
    ::Component mComponent = nullptr;
    SInt32 mID = 0;
    mutable std::mutex mLock;
    std::vector<FakeCall> mCalls;   // guarded by mLock
    std::vector<ComponentInstance> mOpen;   // guarded by mLock
};
