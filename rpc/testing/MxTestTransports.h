#pragma once
// Transports for tests: two connected ends in one process, either over in-memory queues or over a
// socketpair, and a link that serves one end on its own thread, so that the whole call path (handshake,
// look-up, call, error and exception replies, nested calls) runs without Mach.

#include "rpc/MxTransport.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

/// Status of a send or receive on a link whose other end has gone.
constexpr int32_t kMxTestLinkGone = -30396;

/// One end of an in-memory pair.
class MxQueueTransport : public MxRemoteTransport {
public:
    struct Channel {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<MxElement> messages;
        bool closed = false;
    };
    MxQueueTransport(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out)
        : MxRemoteTransport(0), mIn(std::move(in)), mOut(std::move(out)) {}
    ~MxQueueTransport() override { Disconnect(); }
    int32_t Send(const MxElement& message) override;
    int32_t Receive(MxElement& message) override;
    /// Both directions end: a waiting Receive on either end returns kMxTestLinkGone.
    void Disconnect();

private:
    std::shared_ptr<Channel> mIn, mOut;
};

/// One end of a socketpair: elements are framed by their own headers on a stream socket.
class MxSocketTransport : public MxRemoteTransport {
public:
    explicit MxSocketTransport(int fd) : MxRemoteTransport(0), mFD(fd) {}
    ~MxSocketTransport() override;
    int32_t Send(const MxElement& message) override;
    /// Reads the header, then the payload as it arrives (memory grows with the bytes actually received).
    int32_t Receive(MxElement& message) override;
    void Disconnect();
    int GetFD() const { return mFD; }

private:
    int mFD;
};

enum class MxTestTransportKind { kQueue, kSocket };

std::pair<std::unique_ptr<MxRemoteTransport>, std::unique_ptr<MxRemoteTransport>> MxMakeTestTransportPair(MxTestTransportKind kind);

/// A link in one process: the server end is owned and served by its own thread, the client end is owned
/// by the thread that made the link; both advertise this process's module, and the client has run the
/// session handshake when the constructor returns (check Status()).
class MxTestLink {
public:
    explicit MxTestLink(MxTestTransportKind kind, int32_t linkCost = 100);
    ~MxTestLink();
    MxTestLink(const MxTestLink&) = delete;
    MxTestLink& operator=(const MxTestLink&) = delete;

    int32_t Status() const { return mStatus; }
    MxRemoteTransport& Client() { return *mClient; }
    MxRemoteTransport& Server() { return *mServer; }
    /// Ends the link and joins the server thread; returns what its serving loop returned.
    int32_t Stop();

private:
    std::unique_ptr<MxRemoteTransport> mClient, mServer;
    std::thread mThread;
    int32_t mStatus = 0;
    int32_t mServeStatus = 0;
    bool mStopped = false;
};
