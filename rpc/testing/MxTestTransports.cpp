/*
 * Moves elements between two ends in one process, through a pair of queues or a socketpair, and
 * builds a served link on top. Both kinds report a lost peer with the same status, so a test can
 * run over either. The link sets up module tables and owners first, serves one end on its own
 * thread and runs the handshake from the thread that constructs it. Stopping it disconnects, joins
 * the thread and then closes both ends.
 */
#include "rpc/testing/MxTestTransports.h"

#include "foundation/LXAtomic.h"

#include <cerrno>
#include <future>
#include <sys/socket.h>
#include <unistd.h>

int32_t MxQueueTransport::Send(const MxElement& message)
{
    std::lock_guard<std::mutex> hold(mOut->mutex);
    if (mOut->closed)
        return kMxTestLinkGone;
    mOut->messages.push_back(message);
    mOut->ready.notify_one();
    return 0;
}

int32_t MxQueueTransport::Receive(MxElement& message)
{
    std::unique_lock<std::mutex> hold(mIn->mutex);
    mIn->ready.wait(hold, [&] { return mIn->closed || !mIn->messages.empty(); });
    // Messages sent before the disconnect are still delivered; the link counts as gone once the
    // queue is empty.
    if (mIn->messages.empty())
        return kMxTestLinkGone;
    message = std::move(mIn->messages.front());
    mIn->messages.pop_front();
    return 0;
}

void MxQueueTransport::Disconnect()
{
    // One channel is locked at a time, so two ends that disconnect together cannot deadlock.
    for (Channel* c : {mIn.get(), mOut.get()}) {
        std::lock_guard<std::mutex> hold(c->mutex);
        c->closed = true;
        c->ready.notify_all();
    }
}

MxSocketTransport::~MxSocketTransport()
{
    if (mFD >= 0)
        ::close(mFD);
}

void MxSocketTransport::Disconnect()
{
    // A shutdown wakes a blocked recv on either end, yet keeps the descriptor number taken until
    // the destructor closes it.
    if (mFD >= 0)
        ::shutdown(mFD, SHUT_RDWR);
}

int32_t MxSocketTransport::Send(const MxElement& message)
{
    const uint8_t* p = message.Bytes();
    size_t left = message.WholeSize();
    if (!p)
        return -50;
    while (left > 0) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and end the test
        // program.
        const ssize_t n = ::send(mFD, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return kMxTestLinkGone;
        p += n;
        left -= size_t(n);
    }
    return 0;
}

namespace {
// A stream socket may hand over fewer bytes than asked for, hence the loop; an end of stream part
// way also gives false.
bool ReadFully(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}
}   // namespace

int32_t MxSocketTransport::Receive(MxElement& message)
{
    uint8_t header[kMxHeaderSize];
    if (!ReadFully(mFD, header, sizeof header))
        return kMxTestLinkGone;
    const uint32_t length = MxLoad32(header + 4);
    if (length > 0x7FFFFFF0)
        return kMxTestLinkGone;   // cannot be held by an element at all
    message.Assign(MxLoad32(header), 0);
    uint32_t got = 0;
    while (got < length) {
        // A length of 150000 is read as 65536, 65536 and 18928 bytes.
        const uint32_t chunk = std::min<uint32_t>(length - got, 1 << 16);
        message.Resize(got + chunk);
        if (!ReadFully(mFD, message.Payload() + got, chunk))
            return kMxTestLinkGone;
        got += chunk;
    }
    return 0;
}

std::pair<std::unique_ptr<MxRemoteTransport>, std::unique_ptr<MxRemoteTransport>> MxMakeTestTransportPair(MxTestTransportKind kind)
{
    if (kind == MxTestTransportKind::kQueue) {
        auto a = std::make_shared<MxQueueTransport::Channel>();
        auto b = std::make_shared<MxQueueTransport::Channel>();
        return {std::make_unique<MxQueueTransport>(a, b), std::make_unique<MxQueueTransport>(b, a)};
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return {};
    return {std::make_unique<MxSocketTransport>(fds[0]), std::make_unique<MxSocketTransport>(fds[1])};
}

MxTestLink::MxTestLink(MxTestTransportKind kind, int32_t linkCost)
{
    auto pair = MxMakeTestTransportPair(kind);
    mClient = std::move(pair.first);
    mServer = std::move(pair.second);
    if (!mClient || !mServer) {
        mStatus = -50;
        // Keeps Stop, which the destructor also runs, from calling Close through a null pointer.
        mStopped = true;
        return;
    }
    (void)mClient->SetModuleTable(MxListLocalModules());
    (void)mServer->SetModuleTable(MxListLocalModules());
    mClient->SetOwnerThread(LXCurrentThreadID());
    std::promise<void> owned;
    std::future<void> ready = owned.get_future();
    mThread = std::thread([this, &owned] {
        // Has to run on the new thread, since the owner is the thread that serves.
        mServer->SetOwnerThread(LXCurrentThreadID());
        owned.set_value();
        mServeStatus = mServer->Serve(false);
    });
    ready.wait();
    mStatus = MxTransport::Handshake(*mClient, linkCost);
}

int32_t MxTestLink::Stop()
{
    if (mStopped)
        return mServeStatus;
    mStopped = true;
    if (auto* q = dynamic_cast<MxQueueTransport*>(mClient.get()))
        q->Disconnect();
    if (auto* s = dynamic_cast<MxSocketTransport*>(mClient.get()))
        s->Disconnect();
    // The disconnect above must come first, as it is what ends the wait of the serving loop.
    if (mThread.joinable())
        mThread.join();
    (void)mClient->Close(0);
    (void)mServer->Close(0);
    return mServeStatus;
}

MxTestLink::~MxTestLink() { (void)Stop(); }
