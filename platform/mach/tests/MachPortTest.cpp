// Names, rights, port sets and no-senders notifications within one process.

#include "MachTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace machtest;

namespace {

// Exercises port names, rights, reference counts, port sets, no-senders notifications and
// bootstrap names inside one process, so the same task both sends and receives. Most tests queue a
// message first and then receive it on the same thread, using short time-outs to show that nothing
// arrived. Two tests instead park a receive on a second thread, wait until the kernel reports that
// thread asleep, and only then change the port or set it waits on. That order matters, because a
// change made before the thread sleeps would not test a waiting receiver.
pid_t ThreadId()
{
    return pid_t(syscall(SYS_gettid));
}

// Waits until the thread sleeps in the kernel (state S), or the deadline passes.
bool WaitUntilBlocked(pid_t tid, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    // A stat file that can't be read gives an empty text, which finds no parenthesis, so the loop
    // simply tries again until the deadline.
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold spaces or parentheses, so the
        // search runs from the end. In "12 (a) b) S 1" the last ')' is followed by a space and
        // then the state letter, two characters on.
        const size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Runs one receive on another thread.
struct BackgroundReceive {
    // Zero means that the thread has not yet published its id; the constructor spins on this.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    // Plain fields, written by the thread: read result and buffer only after Join, which orders
    // the thread's writes before the reads.
    mach_msg_return_t result = 0;
    ReceiveBuffer buffer;
    std::thread thread;

    BackgroundReceive(mach_port_t name, mach_msg_option_t extra = 0)
    {
        // The lambda keeps a pointer to this object, so the object must stay in place until the
        // thread has been joined.
        thread = std::thread([this, name, extra] {
            tid = ThreadId();
            // The 10 second limit bounds the join: a wake-up that never comes ends as a time-out
            // result instead of hanging the test.
            result = mach_msg(&buffer.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT | extra, 0, sizeof buffer, name, 10000,
                              MACH_PORT_NULL);
            done = true;
        });
        // Returning only once the id is known lets the caller pass tid straight to
        // WaitUntilBlocked.
        while (tid == 0)
            std::this_thread::yield();
    }
    ~BackgroundReceive()
    {
        // A failed ASSERT leaves the test before Join is reached, and destroying a std::thread
        // that is still joinable would terminate the program. After Join the thread is no longer
        // joinable and this does nothing.
        if (thread.joinable())
            thread.join();
    }
    void Join() { thread.join(); }
};

// Uses EXPECT because the fatal ASSERT macros can't be used in a function that returns a value; a
// failed allocation is recorded and the caller carries on.
mach_port_t NewSet()
{
    mach_port_t set = MACH_PORT_NULL;
    EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_PORT_SET, &set), KERN_SUCCESS);
    return set;
}

TEST(MachPortTest, NamesAreValidAndDistinct)
{
    // All 50 ports stay alive until the loop below destroys them, so a repeated name can't be a
    // legitimate reuse. An insert that reports false is a duplicate.
    std::set<mach_port_t> seen;
    for (int i = 0; i < 50; ++i) {
        mach_port_t p = NewReceivePort();
        ASSERT_TRUE(MACH_PORT_VALID(p));
        EXPECT_TRUE(seen.insert(p).second);
    }
    EXPECT_EQ(seen.count(mach_task_self()), 0u);
    for (mach_port_t p : seen)
        EXPECT_EQ(mach_port_destroy(mach_task_self(), p), KERN_SUCCESS);

    // A caller-chosen name, and one that is taken.
    mach_port_qos_t qos{};
    // Asks for the exact name held in chosen rather than one picked by the allocator.
    qos.name = 1;
    mach_port_t chosen = 0x7000;
    ASSERT_EQ(mach_port_allocate_full(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, MACH_PORT_NULL, &qos, &chosen),
              KERN_SUCCESS);
    EXPECT_EQ(chosen, 0x7000u);
    // The name is still held by the first allocation, so the same request now has to fail.
    EXPECT_EQ(mach_port_allocate_full(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, MACH_PORT_NULL, &qos, &chosen),
              KERN_NAME_EXISTS);
    mach_port_destroy(mach_task_self(), 0x7000);
}

TEST(MachPortTest, RightOperationErrors)
{
    mach_port_t port = NewReceivePort();
    mach_port_t set = NewSet();
    struct Case {
        const char* name;
        kern_return_t result;
        kern_return_t expected;
    };
    // The calls run while the array is being filled, in the order written; the loop below only
    // compares stored results. A new case must therefore leave port and set usable for the cases
    // after it.
    const Case cases[] = {
        {"deallocate a bare receive right", mach_port_deallocate(mach_task_self(), port), KERN_INVALID_RIGHT},
        {"deallocate a set", mach_port_deallocate(mach_task_self(), set), KERN_INVALID_RIGHT},
        {"deallocate an unknown name", mach_port_deallocate(mach_task_self(), 0x7FFF0001), KERN_INVALID_NAME},
        {"make-send under another name", mach_port_insert_right(mach_task_self(), port + 1, port, MACH_MSG_TYPE_MAKE_SEND),
         KERN_INVALID_VALUE},
        {"copy-send without a send right", mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_COPY_SEND),
         KERN_INVALID_CAPABILITY},
        {"set into a set", mach_port_move_member(mach_task_self(), set, set), KERN_INVALID_RIGHT},
        {"out of no set", mach_port_move_member(mach_task_self(), port, MACH_PORT_NULL), KERN_NOT_IN_SET},
        {"foreign task", mach_port_allocate(0x1234, MACH_PORT_RIGHT_RECEIVE, &port), KERN_INVALID_TASK},
        {"receive on a dead name", [] {
             // The lambda lets one case run several statements. A dead name is a name without a
             // receive right, so the receive is expected to fail as an invalid name and not to
             // time out.
             mach_port_t dead;
             mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_DEAD_NAME, &dead);
             ReceiveBuffer b;
             return ReceiveOn(dead, b, 0);
         }(),
         MACH_RCV_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
    mach_port_destroy(mach_task_self(), port);
    mach_port_destroy(mach_task_self(), set);
}

TEST(MachPortTest, SendRightCountsFollowInsertAndDeallocate)
{
    mach_port_t port = NewReceivePort();
    // Starts at a value that the expected count can't be confused with, so a call that never
    // writes refs is noticed.
    mach_port_urefs_t refs = 99;
    ASSERT_EQ(mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    // Copy-send needs an existing send right, which the make-send just before supplies. The count
    // goes from 0 to 1 with the first call and to 2 with this one.
    ASSERT_EQ(mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_COPY_SEND), KERN_SUCCESS);
    ASSERT_EQ(mach_port_get_refs(mach_task_self(), port, MACH_PORT_RIGHT_SEND, &refs), KERN_SUCCESS);
    EXPECT_EQ(refs, 2u);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), port), KERN_SUCCESS);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), port), KERN_SUCCESS);
    // The two calls before took the count from 2 to 0. The name still stands for the receive
    // right, so the error is an invalid right and not an invalid name.
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), port), KERN_INVALID_RIGHT);
    mach_port_type_t type;
    ASSERT_EQ(mach_port_type(mach_task_self(), port, &type), KERN_SUCCESS);
    EXPECT_EQ(type, MACH_PORT_TYPE_RECEIVE);

    // Destroying the receive right leaves the task's remaining send references as a dead name.
    ASSERT_EQ(mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    // Lowering the receive right by one removes it. The single send reference made just before
    // survives under the same name.
    ASSERT_EQ(mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1), KERN_SUCCESS);
    ASSERT_EQ(mach_port_type(mach_task_self(), port, &type), KERN_SUCCESS);
    EXPECT_EQ(type, MACH_PORT_TYPE_DEAD_NAME);
    EXPECT_EQ(SendInline(port, MACH_MSG_TYPE_COPY_SEND, 1, 0), MACH_SEND_INVALID_DEST);
    // One send reference became one dead-name reference, so a single deallocate uses it up and the
    // name itself disappears, as the next check shows.
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), port), KERN_SUCCESS);
    EXPECT_EQ(mach_port_type(mach_task_self(), port, &type), KERN_INVALID_NAME);
}

TEST(MachPortTest, SetReceiveNamesTheMemberPort)
{
    mach_port_t set = NewSet();
    mach_port_t a = NewReceivePort(), b = NewReceivePort();
    ASSERT_EQ(mach_port_move_member(mach_task_self(), a, set), KERN_SUCCESS);
    ASSERT_EQ(mach_port_move_member(mach_task_self(), b, set), KERN_SUCCESS);
    // Make-send draws on the receive right, so the test can send to its own port without holding a
    // send right first.
    ASSERT_EQ(SendInline(b, MACH_MSG_TYPE_MAKE_SEND, 11, 0), KERN_SUCCESS);
    ReceiveBuffer buf;
    ASSERT_EQ(ReceiveOn(set, buf, 1000), KERN_SUCCESS);
    // The header names the member and not the set, which is how a receiver on a set can tell its
    // ports apart.
    EXPECT_EQ(buf.header.msgh_local_port, b);
    EXPECT_EQ(buf.header.msgh_id, 11);

    // A member taken out of the set is no longer heard through it.
    ASSERT_EQ(mach_port_move_member(mach_task_self(), b, MACH_PORT_NULL), KERN_SUCCESS);
    ASSERT_EQ(SendInline(b, MACH_MSG_TYPE_MAKE_SEND, 12, 0), KERN_SUCCESS);
    EXPECT_EQ(ReceiveOn(set, buf, 50), MACH_RCV_TIMED_OUT);
    // The message was not lost when the set timed out: it waited on the port itself.
    ASSERT_EQ(ReceiveOn(b, buf, 1000), KERN_SUCCESS);
    EXPECT_EQ(buf.header.msgh_id, 12);
    for (mach_port_t p : {a, b, set})
        mach_port_destroy(mach_task_self(), p);
}

TEST(MachPortTest, BusyMemberDoesNotStarveTheOthers)
{
    mach_port_t set = NewSet();
    mach_port_t busy = NewReceivePort(), quiet = NewReceivePort();
    ASSERT_EQ(mach_port_move_member(mach_task_self(), busy, set), KERN_SUCCESS);
    ASSERT_EQ(mach_port_move_member(mach_task_self(), quiet, set), KERN_SUCCESS);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(SendInline(busy, MACH_MSG_TYPE_MAKE_SEND, 1, i), KERN_SUCCESS);
    ASSERT_EQ(SendInline(quiet, MACH_MSG_TYPE_MAKE_SEND, 2, 0), KERN_SUCCESS);
    bool quietHeard = false;
    // With two members, taking turns reaches the quiet port by the second receive, whichever is
    // served first. Serving strictly in order of arrival would need 51 receives, as 50 messages
    // were queued on the busy port before it.
    for (int i = 0; i < 2 && !quietHeard; ++i) {
        ReceiveBuffer b;
        ASSERT_EQ(ReceiveOn(set, b, 1000), KERN_SUCCESS);
        quietHeard = b.header.msgh_local_port == quiet;
    }
    EXPECT_TRUE(quietHeard);
    for (mach_port_t p : {busy, quiet, set})
        mach_port_destroy(mach_task_self(), p);
}

TEST(MachPortTest, MemberAddedWhileAnotherThreadWaitsIsSeen)
{
    mach_port_t set = NewSet();
    mach_port_t a = NewReceivePort(), b = NewReceivePort();
    ASSERT_EQ(mach_port_move_member(mach_task_self(), a, set), KERN_SUCCESS);
    BackgroundReceive r(set);
    // The thread has to be asleep in its receive before b joins. Otherwise the receive could start
    // with b already a member, and the test would prove nothing about a set that changes under a
    // waiter.
    ASSERT_TRUE(WaitUntilBlocked(r.tid, std::chrono::seconds(5)));
    ASSERT_EQ(mach_port_move_member(mach_task_self(), b, set), KERN_SUCCESS);
    // Nothing is sent to a, so only the newly added member can satisfy the waiting receive.
    ASSERT_EQ(SendInline(b, MACH_MSG_TYPE_MAKE_SEND, 21, 5), KERN_SUCCESS);
    r.Join();
    ASSERT_EQ(r.result, KERN_SUCCESS);
    EXPECT_EQ(r.buffer.header.msgh_local_port, b);
    EXPECT_EQ(r.buffer.header.msgh_id, 21);
    for (mach_port_t p : {a, b, set})
        mach_port_destroy(mach_task_self(), p);
}

TEST(MachPortTest, DestroyingTheWaitedOnPortOrSetWakesTheWaiterWithPortDied)
{
    // Each round has its own target and its own waiter, which is joined before the next round
    // starts.
    for (bool useSet : {false, true}) {
        SCOPED_TRACE(useSet ? "set" : "port");
        mach_port_t target = useSet ? NewSet() : NewReceivePort();
        BackgroundReceive r(target);
        ASSERT_TRUE(WaitUntilBlocked(r.tid, std::chrono::seconds(5)));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(mach_port_destroy(mach_task_self(), target), KERN_SUCCESS);
        r.Join();
        EXPECT_EQ(r.result, MACH_RCV_PORT_DIED);
        // Two seconds is well under the receive's own limit of ten, so a quick return shows that
        // the destroy woke the thread.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

TEST(MachPortTest, NoSendersFiresOnceTheLastSendRightGoes)
{
    mach_port_t port = NewReceivePort();
    mach_port_t previous;
    ReceiveBuffer b;
    // Never a send right made: a sync of 1 is not reached, nothing fires.
    ASSERT_EQ(mach_port_request_notification(mach_task_self(), port, MACH_NOTIFY_NO_SENDERS, 1, port,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_SUCCESS);
    EXPECT_EQ(ReceiveOn(port, b, 20), MACH_RCV_TIMED_OUT);

    // Two senders: a task reference and a connection carried to another name.
    ASSERT_EQ(mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    mach_port_t carrier = NewReceivePort();
    ASSERT_EQ(SendPort(carrier, MACH_MSG_TYPE_MAKE_SEND, 1, port, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    ASSERT_EQ(ReceiveOn(carrier, b, 1000), KERN_SUCCESS);
    // The received bytes are read as the layout SendPort sent, whose descriptor now holds the name
    // the right was given in this task.
    const mach_port_t carried = reinterpret_cast<PortMessage*>(&b)->port.name;
    EXPECT_EQ(carried, port);  // a right to one's own port comes back under the port's name
    mach_port_urefs_t refs = 0;
    ASSERT_EQ(mach_port_get_refs(mach_task_self(), port, MACH_PORT_RIGHT_SEND, &refs), KERN_SUCCESS);
    // The inserted right and the carried one share a single name, so their references add up to 2.
    EXPECT_EQ(refs, 2u);

    // Takes the count from 2 to 1. One sender remains, so the receive that follows must time out;
    // the second deallocate reaches 0 and fires the notification.
    ASSERT_EQ(mach_port_deallocate(mach_task_self(), port), KERN_SUCCESS);
    EXPECT_EQ(ReceiveOn(port, b, 20), MACH_RCV_TIMED_OUT);
    ASSERT_EQ(mach_port_deallocate(mach_task_self(), port), KERN_SUCCESS);
    ASSERT_EQ(ReceiveOn(port, b, 1000), KERN_SUCCESS);
    EXPECT_EQ(b.header.msgh_id, MACH_NOTIFY_NO_SENDERS);
    // The count is of send rights made, not of those still held: one by the insert and one by the
    // descriptor. The send right made for the carrier belongs to another port and is not included.
    EXPECT_EQ(reinterpret_cast<mach_no_senders_notification_t*>(&b)->not_count, 2u);
    EXPECT_EQ(ReceiveOn(port, b, 20), MACH_RCV_TIMED_OUT);  // once per request

    // Armed again while there are no senders: fires at once.
    ASSERT_EQ(mach_port_request_notification(mach_task_self(), port, MACH_NOTIFY_NO_SENDERS, 1, port,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_SUCCESS);
    // A zero time-out demands that the notification is already queued when the request returns.
    // Two send rights have been made by now, so the sync of 1 is already met.
    ASSERT_EQ(ReceiveOn(port, b, 0), KERN_SUCCESS);
    EXPECT_EQ(b.header.msgh_id, MACH_NOTIFY_NO_SENDERS);
    mach_port_destroy(mach_task_self(), port);
    mach_port_destroy(mach_task_self(), carrier);
}

TEST(MachPortTest, RegisteredServicePortNeverReportsNoSenders)
{
    mach_port_t port = NewReceivePort();
    const std::string name = UniqueServiceName("ns");
    ASSERT_EQ(bootstrap_register(bootstrap_port, name.c_str(), port), KERN_SUCCESS);
    mach_port_t previous;
    // A sync of 0 is met without any send right ever having been made, so only the registration
    // itself can hold the notification back.
    ASSERT_EQ(mach_port_request_notification(mach_task_self(), port, MACH_NOTIFY_NO_SENDERS, 0, port,
                                             MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous),
              KERN_SUCCESS);
    mach_port_t looked;
    ASSERT_EQ(bootstrap_look_up(bootstrap_port, name.c_str(), &looked), KERN_SUCCESS);
    ASSERT_EQ(SendInline(looked, MACH_MSG_TYPE_COPY_SEND, 5, 0), KERN_SUCCESS);
    ASSERT_EQ(mach_port_deallocate(mach_task_self(), looked), KERN_SUCCESS);
    ReceiveBuffer b;
    ASSERT_EQ(ReceiveOn(port, b, 1000), KERN_SUCCESS);
    EXPECT_EQ(b.header.msgh_id, 5);
    // Dropping the looked-up right removed the last reference the test held. A notification would
    // have been queued behind message 5 and would show up here.
    EXPECT_EQ(ReceiveOn(port, b, 50), MACH_RCV_TIMED_OUT);
    mach_port_destroy(mach_task_self(), port);
}

TEST(MachPortTest, BootstrapNameRules)
{
    mach_port_t port = NewReceivePort();
    const std::string name = UniqueServiceName("rules");
    mach_port_t found;
    EXPECT_EQ(bootstrap_look_up(bootstrap_port, name.c_str(), &found), BOOTSTRAP_UNKNOWN_SERVICE);
    ASSERT_EQ(bootstrap_register(bootstrap_port, name.c_str(), port), KERN_SUCCESS);
    mach_port_t other = NewReceivePort();
    EXPECT_EQ(bootstrap_register(bootstrap_port, name.c_str(), other), BOOTSTRAP_NAME_IN_USE);
    // With the extra character the name is 96 long and is refused.
    const std::string longest(95, 'n');
    EXPECT_EQ(bootstrap_register(bootstrap_port, (longest + "x").c_str(), other), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(bootstrap_register(bootstrap_port, "", other), KERN_INVALID_ARGUMENT);
    // The process id makes this name differ between concurrent runs. With a five-digit id it is 85
    // characters long, so it is accepted.
    EXPECT_EQ(bootstrap_register(bootstrap_port, (longest.substr(0, 80) + std::to_string(getpid())).c_str(), other),
              KERN_SUCCESS);
    // Destroying the port withdraws the name.
    ASSERT_EQ(mach_port_destroy(mach_task_self(), port), KERN_SUCCESS);
    EXPECT_EQ(bootstrap_look_up(bootstrap_port, name.c_str(), &found), BOOTSTRAP_UNKNOWN_SERVICE);
    // The withdrawn name can be taken again, here by a port that is already registered under the
    // long name, so one port may carry two names.
    EXPECT_EQ(bootstrap_register(bootstrap_port, name.c_str(), other), KERN_SUCCESS);
    mach_port_destroy(mach_task_self(), other);
}

}  // namespace
