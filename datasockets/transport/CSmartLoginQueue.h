#pragma once
// Accepted connections that have not logged in yet. Each costs a descriptor and a few bytes, never a
// thread: the listener's thread greets them all, reads their answers as they come and closes the ones
// that take too long. When descriptors run short the oldest one goes first, so a client that answers
// at once always gets in.

#include "foundation/LXTime.h"

#include "rpc/MxElement.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <poll.h>
#include <vector>

class CSmartLoginQueue {
public:
    /// How long a connection may take to answer its greeting.
    static constexpr int64_t kLoginWindow = 3000000000;
    /// When descriptors run short, a waiting connection is closed for a newer one only after this long.
    static constexpr int64_t kLeastLoginTime = 1000000000;
    /// Largest answer taken: a login is a few dozen bytes.
    static constexpr uint32_t kAnswerLimit = 4096;
    /// Descriptors left free for the rest of the process.
    static constexpr int kDescriptorReserve = 64;

    /// A connection whose answer has come whole: its descriptor (the taker's from now on), the challenge
    /// it was greeted with and its answer.
    struct Answered {
        int descriptor = -1;
        int64_t challenge = 0;
        MxElement answer;
    };

    explicit CSmartLoginQueue(uint32_t allowedModes);
    /// Closes every waiting connection.
    ~CSmartLoginQueue();
    CSmartLoginQueue(const CSmartLoginQueue&) = delete;
    CSmartLoginQueue& operator=(const CSmartLoginQueue&) = delete;

    enum class Accepted { kOne, kNoneWaiting, kNoDescriptor };
    /// Accepts one connection from the listening descriptor and greets it (one that is gone before its
    /// greeting counts as accepted). kNoDescriptor leaves the connection waiting in the backlog.
    Accepted AcceptFrom(int listening, LXTime now);
    /// Whether a new connection would find no descriptor in the room kept for waiting connections.
    bool IsFull(int anyDescriptor) const;
    /// Closes the connections whose window has passed.
    void CloseExpired(LXTime now);
    /// Closes the oldest connection; false when there is none.
    bool CloseOldest();
    /// Closes the oldest connection that holds a descriptor below the select limit; false when none does.
    bool CloseOldestBelowSelectLimit();
    /// When the oldest connection was accepted; kLXDeadlineForever when there is none.
    LXTime OldestAccepted() const;
    size_t Size() const { return mWaiting.size(); }

    /// One poll entry per waiting connection, appended, in the queue's order.
    void AddPollEntries(std::vector<pollfd>& entries) const;
    /// Reads what the entries (from the first waiting one on, as AddPollEntries made them) say is there;
    /// connections that closed, sent too much or answered whole leave the queue, the last into answered.
    void ReadReady(const pollfd* entries, size_t count, std::vector<Answered>& answered);

    /// Writes a small element at once on a fresh connection; false when it did not go whole.
    static bool SendAtOnce(int descriptor, const MxElement& element);
    /// The same descriptor, or a copy of it below the select limit that served connections need (the
    /// original is closed then); -1 when every descriptor there is taken (the original stays open).
    static int BelowSelectLimit(int descriptor);

private:
    struct Waiting {
        int descriptor;
        LXTime accepted;
        int64_t challenge;
        std::vector<uint8_t> bytes;   // the answer so far: its header, then its payload
    };
    /// The range of descriptors waiting connections use: above the select limit when the process may
    /// hold enough, so that served connections keep the low ones.
    struct Room {
        int floor;
        int ceiling;
    };
    static Room CurrentRoom();
    /// False when the connection is done with (closed, or answered into answered).
    bool ReadOne(Waiting& waiting, std::vector<Answered>& answered);

    const uint32_t mAllowedModes;
    std::deque<Waiting> mWaiting;   // oldest first
};
