#include "LXSocketThread.h"

#include "DataSocketErrors.h"

#include "foundation/LXThread.h"
#include "foundation/LXThreadSet.h"

#include <unistd.h>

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
    delete static_cast<uint8_t*>(token);
    (void)LXEndBlockingCall();   // a stop point: a pending stop is thrown here
}

void LXSocketThread::Agent::SetThread(LXSocketThread* thread) { mThread.store(thread); }

LXSocketThread::LXSocketThread(const CCountedPtr<CNetworkSocket>& socket) : mSocket(socket) {}

LXSocketThread::~LXSocketThread()
{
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
        if (e.GetCode() != 1)
            OnError(e);
    }
}

void LXSocketThread::Interrupt() { (void)SendControl(kLXSocketWakeUpWord, -1); }

int LXSocketThread::SendControl(int32_t word0, int32_t word1)
{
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

LXSocketListenThread::LXSocketListenThread(const CCountedPtr<CNetworkListeningSocket>& socket, LXThreadSet* threadSet)
    : LXSocketThread(socket), mThreadSet(threadSet)
{
}

void LXSocketListenThread::Body()
{
    try {
        AcceptLoop();
    } catch (...) {
        // Accepting ended (deadline, stop, failure): the listener ends normally.
    }
}

void LXSocketListenThread::AcceptLoop()
{
    for (;;) {
        const CCountedPtr<CNetworkSocket> socket = GetSocket();
        auto* listening = dynamic_cast<CNetworkListeningSocket*>(socket.Get());
        if (!listening)
            ThrowIfError(kDataSocketParamErr);
        const int descriptor = listening->Accept();
        LXSocketThread* connection;
        try {
            connection = CreateConnectionThread(descriptor);
        } catch (const LException& e) {
            close(descriptor);
            OnError(e);
            return;
        } catch (...) {
            close(descriptor);
            throw;
        }
        if (!connection)
            return;
        if (mThreadSet)
            (void)mThreadSet->Add(connection->GetThread()->GetID());
        (void)connection->Start();
    }
}

LXSocketIOThread::LXSocketIOThread(const CCountedPtr<CNetworkIOSocket>& socket, bool connectFirst)
    : LXSocketThread(socket), mConnectFirst(connectFirst)
{
}

CCountedPtr<CNetworkIOSocket> LXSocketIOThread::GetIOSocket() const
{
    const CCountedPtr<CNetworkSocket> socket = GetSocket();
    return CCountedPtr<CNetworkIOSocket>(dynamic_cast<CNetworkIOSocket*>(socket.Get()));
}

void LXSocketIOThread::Body()
{
    if (mConnectFirst) {
        const CCountedPtr<CNetworkIOSocket> socket = GetIOSocket();
        if (!socket)
            ThrowIfError(kDataSocketParamErr);
        socket->Connect();
    }
    RunConnection();
}

namespace {

// Reads or writes size bytes through the socket with the deadline; false when the deadline passed. The
// out count receives the bytes moved, also when the transfer fails.
template <class Transfer>
bool TransferBytes(const CCountedPtr<CNetworkIOSocket>& socket, int32_t size, int32_t* count, LXTime deadline,
                   bool reading, Transfer transfer)
{
    if (!socket)
        ThrowIfError(kDataSocketParamErr);
    const int32_t frameSize = socket->GetFrameSize() > 0 ? socket->GetFrameSize() : 1;
    auto total = [&] { return reading ? socket->GetFramesRead() : socket->GetFramesWritten(); };
    const int64_t before = total();
    socket->SetDeadline(deadline);
    auto moved = [&] { return (total() - before) * frameSize; };
    bool ready = true;
    try {
        transfer(*socket, size / frameSize);
    } catch (const LException& e) {
        if (count)
            *count = int32_t(moved());
        if (e.GetCode() != kNetworkDeadlineErr)
            throw;
        ready = false;
    }
    if (count)
        *count = int32_t(moved());
    if (reading && ready && moved() == 0)
        ThrowIfError(kNetworkConnectionLostErr);   // the peer closed the connection
    return ready;
}

}   // namespace

bool LXSocketIOThread::Read(void* buffer, int32_t size, int32_t* count, LXTime deadline)
{
    if (size <= 0) {
        if (count)
            *count = 0;
        return true;
    }
    return TransferBytes(GetIOSocket(), size, count, deadline, true, [buffer](CNetworkIOSocket& s, int64_t frames) {
        (void)s.Read(buffer, frames, kPositionCurrent);
    });
}

bool LXSocketIOThread::Write(const void* buffer, int32_t size, int32_t* count, LXTime deadline)
{
    if (size <= 0) {
        if (count)
            *count = 0;
        return true;
    }
    return TransferBytes(GetIOSocket(), size, count, deadline, false,
                         [buffer](CNetworkIOSocket& s, int64_t frames) { s.Write(buffer, frames, kPositionCurrent); });
}

int LXSocketIOThread::Shutdown(bool first, bool second)
{
    const CCountedPtr<CNetworkIOSocket> socket = GetIOSocket();
    if (!socket)
        ThrowIfError(kDataSocketParamErr);
    return socket->Shutdown(first, second);
}
