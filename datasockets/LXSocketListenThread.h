#pragma once
// A socket thread that accepts connections and starts a connection thread for each.

#include "datasockets/CNetworkListeningSocket.h"
#include "datasockets/LXSocketThread.h"

class LXThreadSet;

/// Accepts connections on a listening socket and starts a connection thread for each.
class LXSocketListenThread : public LXSocketThread {
public:
    /// The thread set (not owned, may be null) receives the id of every connection thread started.
    LXSocketListenThread(const CCountedPtr<CNetworkListeningSocket>& socket, LXThreadSet* threadSet);
    ~LXSocketListenThread() override = default;

    /// AcceptLoop; every exception is swallowed, so the thread ends normally.
    void Body() override;
    /// A new, unstarted connection thread that owns the descriptor from now on; null ends the loop.
    virtual LXSocketThread* CreateConnectionThread(int descriptor) = 0;
    /// Accepts until accepting fails (the deadline or a stop included) or no connection thread is made.
    virtual void AcceptLoop();

private:
    LXThreadSet* mThreadSet;
};
