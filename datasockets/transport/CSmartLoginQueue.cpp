/*
 * Greets accepted connections, each with a challenge of its own, and holds them without a thread
 * until the answer is whole or the connection is closed. New ones join at the back, so the front
 * is the oldest and expiry need look no further. AddPollEntries and ReadReady belong on either
 * side of the caller's poll, and the second matches entries to connections by index and
 * descriptor. There is no lock here, so calls on one queue must not overlap.
 */
#include "datasockets/transport/CSmartLoginQueue.h"

#include "rpc/link/SmartHandshake.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
/// Served connections wait with select, which takes descriptors below this only.
constexpr int kSelectLimit = 1024;
constexpr size_t kHeaderSize = 8;
}   // namespace

CSmartLoginQueue::CSmartLoginQueue(uint32_t allowedModes) : mAllowedModes(allowedModes) {}

CSmartLoginQueue::~CSmartLoginQueue()
{
    // Answered connections have left the queue by now, so their descriptors are not touched.
    for (const Waiting& w : mWaiting)
        close(w.descriptor);
}

CSmartLoginQueue::Room CSmartLoginQueue::CurrentRoom()
{
    rlimit limit{};
    long long most = kSelectLimit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        most = limit.rlim_cur == RLIM_INFINITY ? INT_MAX : (long long)std::min<rlim_t>(limit.rlim_cur, INT_MAX);
    // A limit of 4096 gives the room 1024 to 4031, clear of select's range. A limit of 1100 is
    // below the 1152 needed and gives 0 to 959.
    if (most >= kSelectLimit + 2 * kDescriptorReserve)
        return {kSelectLimit, int(most - kDescriptorReserve)};
    return {0, int(std::min<long long>(most, kSelectLimit) - kDescriptorReserve)};
}

bool CSmartLoginQueue::IsFull(int anyDescriptor) const
{
    const Room room = CurrentRoom();
    // The lowest free descriptor of the room is what the next connection would get.
    const int probe = fcntl(anyDescriptor, F_DUPFD_CLOEXEC, room.floor);
    // The probe also fails when anyDescriptor is not open, and that too reads as full.
    if (probe < 0)
        return true;
    close(probe);
    return probe >= room.ceiling;
}

CSmartLoginQueue::Accepted CSmartLoginQueue::AcceptFrom(int listening, LXTime now)
{
    int descriptor;
    // An interrupted call or a connection aborted in the backlog says nothing about the next one,
    // so both try again.
    do
        descriptor = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    while (descriptor < 0 && (errno == EINTR || errno == ECONNABORTED));
    if (descriptor < 0)
        return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM ? Accepted::kNoDescriptor
                                                                                         : Accepted::kNoneWaiting;
    const Room room = CurrentRoom();
    if (room.floor > 0) {
        // accept4 gives the lowest free descriptor, so the connection is copied up into the room
        // and the low number freed. The copy shares the status flags and stays non-blocking. If
        // copying fails, the range check below closes the connection.
        const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, room.floor);
        if (moved >= 0) {
            close(descriptor);
            descriptor = moved;
        }
    }
    if (descriptor < room.floor || descriptor >= room.ceiling) {
        close(descriptor);   // no room left: the rest of the process needs what there is
        return Accepted::kOne;
    }
    Waiting waiting{descriptor, now, MakeHandshakeChallenge(), {}};
    if (!SendAtOnce(descriptor, SmartHandshakeHello(mAllowedModes, waiting.challenge))) {
        close(descriptor);
        return Accepted::kOne;   // gone already
    }
    mWaiting.push_back(std::move(waiting));
    return Accepted::kOne;
}

void CSmartLoginQueue::CloseExpired(LXTime now)
{
    // Times are in nanoseconds; a connection exactly three seconds old is already closed.
    while (!mWaiting.empty() && now - mWaiting.front().accepted >= kLoginWindow)
        (void)CloseOldest();
}

bool CSmartLoginQueue::CloseOldest()
{
    if (mWaiting.empty())
        return false;
    close(mWaiting.front().descriptor);
    mWaiting.pop_front();
    return true;
}

bool CSmartLoginQueue::CloseOldestBelowSelectLimit()
{
    for (auto it = mWaiting.begin(); it != mWaiting.end(); ++it)
        if (it->descriptor < kSelectLimit) {
            close(it->descriptor);
            mWaiting.erase(it);
            return true;
        }
    return false;
}

LXTime CSmartLoginQueue::OldestAccepted() const
{
    return mWaiting.empty() ? kLXDeadlineForever : mWaiting.front().accepted;
}

void CSmartLoginQueue::AddPollEntries(std::vector<pollfd>& entries) const
{
    for (const Waiting& w : mWaiting)
        entries.push_back({w.descriptor, POLLIN, 0});
}

void CSmartLoginQueue::ReadReady(const pollfd* entries, size_t count, std::vector<Answered>& answered)
{
    size_t kept = 0;
    // Entry i belongs to the waiting connection that was at index i when the entries were made.
    for (size_t i = 0; i < mWaiting.size(); ++i) {
        // A connection accepted after the entries were made has an index past count and is kept
        // unread. Hang-ups and errors set revents too, and recv then tells them apart from data.
        const bool ready = i < count && entries[i].fd == mWaiting[i].descriptor && entries[i].revents != 0;
        if (ready && !ReadOne(mWaiting[i], answered))
            continue;
        // Survivors close ranks in order: of three with the second done, the third moves to index
        // 1 and the queue shrinks to two.
        if (kept != i)
            mWaiting[kept] = std::move(mWaiting[i]);
        ++kept;
    }
    mWaiting.resize(kept);
}

bool CSmartLoginQueue::ReadOne(Waiting& w, std::vector<Answered>& answered)
{
    // Exactly the answer is read: what the peer sends after it belongs to whoever serves the connection.
    for (;;) {
        size_t wanted = kHeaderSize;
        // With a payload length of 20 the loop asks for 8 bytes, then 20, and finishes at 28; a
        // length of 0 finishes on the header alone.
        if (w.bytes.size() >= kHeaderSize) {
            const uint32_t length = MxLoad32(w.bytes.data() + 4);
            if (length > kAnswerLimit) {
                close(w.descriptor);
                return false;
            }
            wanted = kHeaderSize + length;
        }
        if (w.bytes.size() >= kHeaderSize && w.bytes.size() == wanted) {
            Answered a;
            a.descriptor = w.descriptor;
            a.challenge = w.challenge;
            a.answer = MxElement::CopyOf(w.bytes.data());
            answered.push_back(std::move(a));
            return false;
        }
        const size_t had = w.bytes.size();
        w.bytes.resize(wanted);
        const ssize_t got = recv(w.descriptor, w.bytes.data() + had, wanted - had, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The size of bytes must count received bytes only, since the next call works out from
            // it what is still missing.
            w.bytes.resize(had);
            return true;
        }
        if (got <= 0) {
            close(w.descriptor);   // the peer closed or failed before it logged in
            return false;
        }
        w.bytes.resize(had + size_t(got));
    }
}

bool CSmartLoginQueue::SendAtOnce(int descriptor, const MxElement& element)
{
    const size_t size = element.WholeSize();
    ssize_t sent;
    do
        sent = send(descriptor, element.Bytes(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // A partial write counts as failure, because nothing here would send the rest later.
    return sent == ssize_t(size);
}

int CSmartLoginQueue::BelowSelectLimit(int descriptor)
{
    if (descriptor < kSelectLimit)
        return descriptor;
    // Asking from 0 gives the lowest free number, so a result of 1024 or more proves that the
    // select range is full.
    const int low = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (low < 0)
        return -1;
    if (low >= kSelectLimit) {
        close(low);
        return -1;
    }
    close(descriptor);
    return low;
}
