/*
 * Ties a thread to a replaceable socket and to the control agent that lets other threads reach it.
 * A stopper calls Interrupt, which goes through SendControl and GetControlAgent to the agent of
 * the current socket. The agent brackets blocking socket calls with EnterBlocking and
 * LeaveBlocking, where a pending stop surfaces as an exception that Run catches around Body. The
 * socket reference is shared with stoppers, so it is read and replaced under mSocketMutex.
 */
#include "LXSocketThread.h"

#include "DataSocketErrors.h"

#include "foundation/LXThread.h"


void LXSocketThread::Agent::HandleMessage(int32_t word0, int32_t)
{
    if (word0 == kLXSocketWakeUpWord)
        return;
    if (LXSocketThread* thread = mThread.load())
        thread->OnControlMessage(word0);
}

void* LXSocketThread::Agent::EnterBlocking()
{
    LXBeginBlockingCall();
    return new uint8_t(0);
}

void LXSocketThread::Agent::LeaveBlocking(void* token)
{
    if (!token)
        return;
    // The token goes first, because the next call can throw and would otherwise leak it.
    delete static_cast<uint8_t*>(token);
    (void)LXEndBlockingCall();   // a stop point: a pending stop is thrown here
}

void LXSocketThread::Agent::SetThread(LXSocketThread* thread) { mThread.store(thread); }

LXSocketThread::LXSocketThread(const CCountedPtr<CNetworkSocket>& socket) : mSocket(socket) {}

LXSocketThread::~LXSocketThread()
{
    // The agent is unbound only while it still points here, since the same agent may by now serve
    // another thread.
    LXMutexHolder hold(mSocketMutex);
    // The socket may outlive this thread; its agent must not call back into a deleted thread.
    if (mSocket)
        if (auto* agent = dynamic_cast<Agent*>(mSocket->GetControlAgent().Get()); agent && agent->GetThread() == this)
            agent->SetThread(nullptr);
    mSocket.Reset();
}

CCountedPtr<CNetworkSocket> LXSocketThread::GetSocket() const
{
    LXMutexHolder hold(mSocketMutex);
    return mSocket;
}

void LXSocketThread::SetSocket(const CCountedPtr<CNetworkSocket>& socket)
{
    CCountedPtr<CNetworkSocket> old;
    {
        LXMutexHolder hold(mSocketMutex);
        old = mSocket;
        mSocket = socket;
    }
    // The old socket is released outside the lock: its destructor closes a descriptor.
}

void LXSocketThread::Run()
{
    try {
        Body();
    } catch (const LException& e) {
        // Code 1 is a stop and ends the thread quietly; exceptions other than LException leave
        // Run.
        if (e.GetCode() != 1)
            OnError(e);
    }
}

void LXSocketThread::Interrupt() { (void)SendControl(kLXSocketWakeUpWord, -1); }

int LXSocketThread::SendControl(int32_t word0, int32_t word1)
{
    // The counted reference keeps the agent alive during the send, even if SetSocket replaces the
    // socket meanwhile.
    const CCountedPtr<CNetworkSocketControlAgent> agent = GetControlAgent();
    return agent ? agent->SendControl(word0, word1) : -1;
}

CCountedPtr<CNetworkSocketControlAgent> LXSocketThread::GetControlAgent()
{
    const CCountedPtr<CNetworkSocket> socket = GetSocket();
    return socket ? socket->GetControlAgent() : CCountedPtr<CNetworkSocketControlAgent>();
}

void LXSocketThread::Rethrow(const LException& exception) { throw LException(exception); }

void LXSocketThread::OnDisconnected(const LException&) {}

void LXSocketThread::SetExitCode(const LException& exception) { LXThreadRunner::SetExitCode(exception.GetCode()); }

void LXSocketThread::OnError(const LException& exception)
{
    const int code = exception.GetCode();
    if (code == kNetworkConnectionLostErr || code == kNetworkConnectErr)
        OnDisconnected(exception);
    else
        SetExitCode(exception);
}

void LXSocketThread::OnControlMessage(int32_t) {}

CCountedPtr<LXSocketThread::Agent> LXSocketThread::CreateAgent() { return CCountedPtr<Agent>(new Agent(this)); }
