/*
 * Runs one child program from the parent's side: starts it, opens a transport under an address
 * built from the child's pid, and polls until the child has registered its factory and a calling
 * transport exists. Link chains these steps and stops at the first that fails. Start has to come
 * before Offer, because both the address and the restriction to one process are taken from the
 * started child. Link changes reach the nested Events client, which reports them and keeps the
 * link flag.
 */
#include "rpc/host/CKinoportParent.h"

#include "rpc/link/CSmartMachConnectionManager.h"
#include "rpc/link/CSmartTransport.h"

#include "foundation/LException.h"
#include "foundation/LXThread.h"
#include "foundation/LXTime.h"

#include <cstdio>

namespace {

constexpr LXTime kDefaultDeadline = 45'000'000'000LL;

// Sleeps on the calling thread (the main LX thread serves what is posted to it meanwhile) until the
// condition holds or the limit has passed; the condition is looked at once more at the end.
template <class F> bool WaitFor(F condition, int64_t limitMs)
{
    // LXTime counts nanoseconds, so a limit of 50 ms adds 50,000,000.
    const LXTime end = LXCurrentTime() + limitMs * 1'000'000;
    while (!condition()) {
        if (LXCurrentTime() > end)
            return condition();
        LXSleepMilliseconds(5);
    }
    return true;
}

}   // namespace

class CKinoportParent::Events : public CSmartLinkNotifier::Client {
public:
    Events(CKinoportParent& parent, CSmartTransport* transport) : mParent(parent), mTransport(transport) {}
    // The link counts as up only once its calling transport has passed the handshakes.
    void LinkChanged(bool up) override
    {
        if (up && !mTransport->GetFirstLinkTransport())
            return;
        // The reporter runs before the flag changes, so a reporter that asks IsLinkUp still sees
        // the previous state.
        mParent.Report(up ? "link up" : "link down");
        mParent.mLinkUp = up;
    }
    void TimedOut(bool passed) override
    {
        if (passed)
            mParent.Report("deadline passed");
    }

private:
    CKinoportParent& mParent;
    CSmartTransport* mTransport;
};

CKinoportParent::CKinoportParent(Reporter reporter) : mReporter(std::move(reporter)) { (void)LXInitialize(); }

CKinoportParent::~CKinoportParent()
{
    if (mChild.IsRunning())
        mChild.Kill();
    Close();
}

void CKinoportParent::Report(const char* line)
{
    if (mReporter)
        mReporter(line);
}

// With the 45 s default in force this gives 45,000 + 5,000 = 50,000 ms.
int64_t CKinoportParent::DefaultLimitMs() { return SmartLinkDeadlineSetting(kDefaultDeadline) / 1'000'000 + 5'000; }

int CKinoportParent::Start(const std::string& program, const std::vector<std::pair<std::string, std::string>>& settings)
{
    // A registration left by an earlier child would satisfy WaitForRegistration at once, so it is
    // cleared before the new child can register.
    CHostFactory::ResetRegistration();
    const int error = mChild.Start(program, settings);
    if (error == 0)
        CHostFactory::SetChildPID(mChild.GetPID());
    return error;
}

int32_t CKinoportParent::Offer()
{
    char address[96];
    std::snprintf(address, sizeof address, "$Mach:[com.varnow.CSubIN.%d]", int(mChild.GetPID()));
    mAddress = address;
    try {
        // Only the child started here may link.
        mTransport = std::make_unique<CSmartTransport>(
            true, CNetworkAddress(address), mMainThreadServing, MxListLocalModules(), 50'000'000,
            SmartLinkDeadlineSetting(kDefaultDeadline), int32_t(mChild.GetPID()));
    } catch (const LException& e) {
        return e.GetCode();
    }
    mEvents = std::make_unique<Events>(*this, mTransport.get());
    mTransport->AddClient(mEvents.get());
    return 0;
}

bool CKinoportParent::WaitForRegistration(int64_t limitMs)
{
    (void)WaitFor(
        [&] {
            // The last operand is reached only while the child is unregistered and running; the
            // comma drops the result of the zero-limit wait and yields false, so the polling goes
            // on.
            return CHostFactory::GetRegistration().registered || !mChild.IsRunning() || (mChild.WaitForExit(0), false);
        },
        limitMs);
    // Read again, because the wait also ends when the child has ended without registering.
    return CHostFactory::GetRegistration().registered;
}

bool CKinoportParent::WaitForLink(int64_t limitMs)
{
    if (!mTransport)
        return false;
    (void)WaitFor([&] { return mTransport->GetFirstLinkTransport() != nullptr || !mChild.IsRunning(); }, limitMs);
    return mTransport->GetFirstLinkTransport() != nullptr;
}

bool CKinoportParent::Link(const std::string& program, const std::vector<std::pair<std::string, std::string>>& settings,
                           int64_t limitMs)
{
    // The limit applies to each wait on its own: with 50,000 ms the two together may take about
    // 100,000 ms.
    return Start(program, settings) == 0 && Offer() == 0 && WaitForRegistration(limitMs) &&
           CHostFactory::GetAnswer() == 0 && WaitForLink(limitMs);
}

MxTransport* CKinoportParent::GetLink() const { return mTransport ? mTransport->GetFirstLinkTransport() : nullptr; }

MxModule* CKinoportParent::GetChildModule() const
{
    const CHostFactoryRegistration registration = CHostFactory::GetRegistration();
    return registration.registered ? MxModule::FindOrCreate(registration.module) : nullptr;
}

void CKinoportParent::ReleaseFactory() { CHostFactory::Release(CHostFactory::GetRegistration()); }

void CKinoportParent::Close()
{
    // The transport and the client point at each other, so the client is taken off first and
    // outlives the transport. A second call finds both null and does nothing.
    if (mTransport && mEvents)
        mTransport->RemoveClient(mEvents.get());
    mTransport.reset();
    mEvents.reset();
}
