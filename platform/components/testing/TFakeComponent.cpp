/*
 * Stands in for a real component: it registers one with the Component Manager, answers calls from
 * a table of selectors and records each call for later inspection. The constructor stores an id in
 * the component's refcon; the static entry point uses it to find the object, which then logs and
 * answers. Two locks are in play: one for the process-wide id map, one per fake for its call log
 * and open instances.
 */
#include <QuickTimeTesting/TFakeComponent.h>

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <map>

namespace {

// Fakes by the id kept in their component's refcon: an entry point has no other context.
struct Fakes {
    std::mutex lock;
    std::map<SInt32, TFakeComponent*> byID;
    // Ids count up from 1, so 0 never names a fake.
    SInt32 next = 1;
};
Fakes& TheFakes()
{
    static Fakes* fakes = new Fakes;
    return *fakes;
}

}   // namespace

TFakeComponent::TFakeComponent(FakeComponentTable table, const std::string& infoText) : mTable(std::move(table))
{
    // Component names and information texts are Pascal strings.
    auto pascalHandle = [](const std::string& text) -> Handle {
        Handle h = nullptr;
        if (!text.empty()) {
            // The length byte holds at most 255, so a 300-character text becomes 256 bytes: the
            // length 255, then the first 255 characters.
            std::string pascal(1, char(std::min<size_t>(text.size(), 255)));
            pascal += text.substr(0, 255);
            (void)PtrToHand(pascal.data(), &h, Size(pascal.size()));
        }
        return h;
    };
    Handle name = pascalHandle(mTable.name);
    Handle info = pascalHandle(infoText);
    {
        Fakes& f = TheFakes();
        std::lock_guard<std::mutex> hold(f.lock);
        mID = f.next++;
        f.byID[mID] = this;
    }
    mComponent = RegisterComponent(&mTable.description, Entry, 0, name, info, nullptr);
    if (name)
        DisposeHandle(name);
    if (info)
        DisposeHandle(info);
    if (!mComponent)
        return;
    SetComponentRefcon(mComponent, mID);
    for (const FakeResource& r : mTable.resources) {
        Handle h = nullptr;
        if (PtrToHand(r.bytes.data(), &h, Size(r.bytes.size())) == noErr) {
            (void)AddComponentResource(mComponent, r.type, r.id, h);   // a copy is kept
            DisposeHandle(h);
        }
    }
}

TFakeComponent::~TFakeComponent()
{
    // Works on a copy taken under the lock, because each CloseComponent re-enters Answer, which
    // takes mLock and erases from mOpen.
    std::vector<ComponentInstance> open;
    {
        std::lock_guard<std::mutex> hold(mLock);
        open = mOpen;
    }
    for (ComponentInstance ci : open)
        (void)CloseComponent(ci);
    if (mComponent)
        (void)UnregisterComponent(mComponent);
    // The id goes last, since the Close calls above still look it up in Entry.
    Fakes& f = TheFakes();
    std::lock_guard<std::mutex> hold(f.lock);
    f.byID.erase(mID);
}

ComponentResult TFakeComponent::Entry(ComponentParameters* cp, Handle storage)
{
    const SInt32 id = GetComponentRefcon(reinterpret_cast<::Component>(ComponentParametersInstance(cp)));
    TFakeComponent* fake;
    {
        Fakes& f = TheFakes();
        std::lock_guard<std::mutex> hold(f.lock);
        const auto at = f.byID.find(id);
        fake = at == f.byID.end() ? nullptr : at->second;
    }
    // The refcon is set just after registration; nothing calls before it.
    return fake ? fake->Answer(cp, storage) : ComponentResult(badComponentSelector);
}

ComponentResult TFakeComponent::Answer(ComponentParameters* cp, Handle storage)
{
    FakeCall call{cp->what, {}, ComponentParametersInstance(cp)};
    // paramSize counts four bytes per argument: 8 gives two, read from params[1] and then
    // params[0], so they are logged in call order.
    for (int i = 0; i < cp->paramSize / 4; ++i)
        call.arguments.push_back(ComponentParameter(cp, i));
    {
        std::lock_guard<std::mutex> hold(mLock);
        mCalls.push_back(call);
        if (cp->what == kComponentCloseSelect)
            mOpen.erase(std::remove(mOpen.begin(), mOpen.end(), call.instance), mOpen.end());
    }
    ComponentResult result = noErr;
    // The first row for a selector wins. Without a row, Open and Close succeed and other selectors
    // get the table's fallback.
    const auto row = std::find_if(mTable.answers.begin(), mTable.answers.end(),
                                  [&](const FakeAnswer& a) { return a.selector == cp->what; });
    if (row != mTable.answers.end())
        result = row->handler ? ComponentEntryGuard([&] { return row->handler(cp, storage); }) : row->result;
    else if (cp->what != kComponentOpenSelect && cp->what != kComponentCloseSelect)
        result = mTable.otherwise;
    if (cp->what == kComponentOpenSelect && result == noErr) {
        std::lock_guard<std::mutex> hold(mLock);
        mOpen.push_back(call.instance);
    }
    return result;
}

std::vector<FakeCall> TFakeComponent::Calls() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mCalls;
}

std::vector<FakeCall> TFakeComponent::CallsOf(SInt16 selector) const
{
    std::vector<FakeCall> out;
    for (const FakeCall& c : Calls())
        if (c.selector == selector)
            out.push_back(c);
    return out;
}

void TFakeComponent::ClearCalls()
{
    std::lock_guard<std::mutex> hold(mLock);
    mCalls.clear();
}
