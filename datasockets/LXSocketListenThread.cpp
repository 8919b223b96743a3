/*
 * Accepts connections in a loop and starts a thread for each one, until accepting fails or
 * CreateConnectionThread throws or gives none.
 */
#include "LXSocketListenThread.h"

#include "DataSocketErrors.h"

#include "foundation/LXThread.h"
#include "foundation/LXThreadSet.h"

#include <unistd.h>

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
            // No connection thread took over the descriptor, so it is closed here. An LException
            // is reported through OnError and ends the loop; others pass to Body, which swallows
            // them.
            close(descriptor);
            OnError(e);
            return;
        } catch (...) {
            close(descriptor);
            throw;
        }
        if (!connection)
            return;
        // The thread's ID joins the set before Start, so the set has it before the connection
        // runs.
        if (mThreadSet)
            (void)mThreadSet->Add(connection->GetThread()->GetID());
        (void)connection->Start();
    }
}
