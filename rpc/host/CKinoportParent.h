#pragma once
// The parent's side of one Kinoport child, step by step: start the program with settings, offer the
// service it links to, wait for its registration and for the link, give its module, release its factory
// and wait for it to end. kinoport-host runs these steps; tests drive a child through them. One child at
// a time per process: the factory's registration (CHostFactory) is process-wide.

#include "rpc/host/CChildProcess.h"
#include "rpc/host/CHostFactory.h"

#include "rpc/MxModule.h"
#include "rpc/MxTransport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CSmartTransport;

class CKinoportParent {
public:
    /// Receives the lines the parent reports ("link up", "link down", "deadline passed"); may be empty.
    using Reporter = std::function<void(const char* line)>;

    explicit CKinoportParent(Reporter reporter = {});
    /// A child still running is killed; the link is closed.
    ~CKinoportParent();
    CKinoportParent(const CKinoportParent&) = delete;
    CKinoportParent& operator=(const CKinoportParent&) = delete;

    /// Starts the program with the settings added to this process's environment; 0 or the errno. The
    /// previous child's registration is forgotten.
    int Start(const std::string& program, const std::vector<std::pair<std::string, std::string>>& settings = {});
    /// Offers "$Mach:[com.varnow.CSubIN.<pid>]" to the child alone; 0, or the LException code of the failure.
    int32_t Offer();
    /// Whether the calling link offered next asks the child to serve its requests on its main thread.
    void SetMainThreadServing(bool mainThread) { mMainThreadServing = mainThread; }
    /// The offered address ("$Mach:[...]").
    const std::string& Address() const { return mAddress; }

    /// Waits until the child has registered its factory (true), or has ended or the limit has passed.
    bool WaitForRegistration(int64_t limitMs);
    CHostFactoryRegistration GetRegistration() const { return CHostFactory::GetRegistration(); }
    /// Waits until this side's calling transport exists (the registration may come before it).
    bool WaitForLink(int64_t limitMs);
    /// Start, Offer, WaitForRegistration and WaitForLink; true when the child is registered, accepted
    /// (answer 0) and linked.
    bool Link(const std::string& program, const std::vector<std::pair<std::string, std::string>>& settings,
              int64_t limitMs);

    /// The calling transport of the link, or null.
    MxTransport* GetLink() const;
    /// The child's module as it registered, or null before the registration.
    MxModule* GetChildModule() const;
    /// Holds and lets go of the child's factory, after which the child ends; throws LException.
    void ReleaseFactory();
    /// Waits for the child to end; false when it is still running at the limit.
    bool WaitForExit(int64_t limitMs) { return mChild.WaitForExit(limitMs); }
    /// Closes this side of the link (after the child has ended).
    void Close();

    CChildProcess& GetChild() { return mChild; }
    bool IsLinkUp() const { return mLinkUp.load(); }
    /// The link deadline the child and this side use, in ms, plus a margin for the child to start.
    static int64_t DefaultLimitMs();

private:
    class Events;
    void Report(const char* line);

    Reporter mReporter;
    CChildProcess mChild;
    std::string mAddress;
    std::unique_ptr<CSmartTransport> mTransport;
    std::unique_ptr<Events> mEvents;
    std::atomic<bool> mLinkUp{false};
    bool mMainThreadServing = false;
};
