#pragma once
// LX threads bound to a network socket. Their agent ties the socket to the LX thread system: around every
// blocking socket call the thread leaves its scheduling group for the free one and marks itself as in a
// blocking call, and a stopper interrupts that call through the socket's control channel.

#include "datasockets/CNetworkSocket.h"
#include "datasockets/CNetworkSocketControlAgent.h"

#include "foundation/CCountedObject.h"
#include "foundation/LException.h"
#include "foundation/LXMutex.h"
#include "foundation/LXThreadRunner.h"
#include "foundation/LXTime.h"

#include <atomic>
#include <cstdint>

/// The plain wake-up a stopper sends: its first word is never passed on to the thread.
constexpr int32_t kLXSocketWakeUpWord = int32_t(0x80000000);

class LXSocketThread : public LXThreadRunner {
public:
    /// The control agent of a socket thread's socket.
    class Agent : public CNetworkSocketControlAgent {
    public:
        explicit Agent(LXSocketThread* thread = nullptr) : mThread(thread) {}
        ~Agent() override = default;

        /// A first word other than the wake-up goes to the thread's OnControlMessage.
        void HandleMessage(int32_t word0, int32_t word1) override;
        /// Enters a blocking call of the calling LX thread; the token is a new one-byte object.
        void* EnterBlocking() override;
        /// Ends the blocking call and deletes the token; a pending stop ends the call here.
        void LeaveBlocking(void* token) override;
        /// The owning thread (not counted); null unbinds.
        virtual void SetThread(LXSocketThread* thread);
        LXSocketThread* GetThread() const { return mThread.load(); }

    private:
        std::atomic<LXSocketThread*> mThread;
    };

    explicit LXSocketThread(const CCountedPtr<CNetworkSocket>& socket);
    /// Releases the socket (and unbinds an agent of this thread's from it).
    ~LXSocketThread() override;

    /// Body; an LException other than a stop (code 1) goes to OnError.
    void Run() override;
    /// Sends the plain wake-up, so that a stopper can end a blocking socket call.
    void Interrupt() override;
    /// A control message through the agent of GetControlAgent; -1 without one.
    virtual int SendControl(int32_t word0, int32_t word1);
    /// The socket's agent, or an empty reference without a socket.
    virtual CCountedPtr<CNetworkSocketControlAgent> GetControlAgent();
    [[noreturn]] virtual void Rethrow(const LException& exception);
    /// Connection lost (-30396) or not made (-30395); empty here.
    virtual void OnDisconnected(const LException& exception);
    /// The exception's code becomes the thread's exit code.
    virtual void SetExitCode(const LException& exception);
    using LXThreadRunner::SetExitCode;
    /// -30396 and -30395 go to OnDisconnected, every other code to SetExitCode.
    virtual void OnError(const LException& exception);
    /// A control message's first word; empty here.
    virtual void OnControlMessage(int32_t code);
    virtual void Body() = 0;
    /// A new agent bound to this thread, for the thread's socket; -50 when its socket pair cannot be made.
    virtual CCountedPtr<Agent> CreateAgent();

    /// The socket, retained (null allowed). The socket can be replaced while a stopper reads it.
    CCountedPtr<CNetworkSocket> GetSocket() const;
    void SetSocket(const CCountedPtr<CNetworkSocket>& socket);

private:
    mutable LXMutex mSocketMutex;
    CCountedPtr<CNetworkSocket> mSocket LX_GUARDED_BY(mSocketMutex);
};
