// Two processes: the test and a child program started by fork and exec.

#include "MachTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

using namespace machtest;

namespace {

// Drives a child process over Mach messages and checks the answers, the audit data and what each
// side sees when the other goes away. The fixture registers a service, starts an echo child and
// takes from its hello a send right; test bodies send four-letter commands through that right and
// receive answers on ports they pass along. Teardown tells the child to quit and checks its exit
// code, so a test that ends the child itself must reset mChild first. The bootstrap tests further
// down do without the fixture and start children in other roles. This constant limits, in
// milliseconds, the wait for a child's answer.
constexpr mach_msg_timeout_t kWait = 10000;

// Asks the task for its bootstrap port instead of using the global bootstrap_port, so the fixture
// also exercises the special-port call.
mach_port_t Bootstrap()
{
    mach_port_t bp = MACH_PORT_NULL;
    EXPECT_EQ(task_get_special_port(mach_task_self(), TASK_BOOTSTRAP_PORT, &bp), KERN_SUCCESS);
    return bp;
}

// Directs the notification at the port it watches, so it arrives in that port's own queue among
// ordinary messages. The sync of 1 keeps it from firing before a first send right has been made.
mach_msg_return_t RequestNoSenders(mach_port_t port)
{
    mach_port_t previous;
    return mach_port_request_notification(mach_task_self(), port, MACH_NOTIFY_NO_SENDERS, 1, port,
                                          MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous);
}

// A registered service, an echo child that looked it up, and the child's own port.
class MachProcessTest : public ::testing::Test {
protected:
    // If an ASSERT fails here, the test body is skipped but TearDown still runs, so the fields
    // must hold usable values at every step.
    void SetUp() override
    {
        mService = NewReceivePort();
        mOther = NewReceivePort();
        ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_PORT_SET, &mSet), KERN_SUCCESS);
        // Nothing is sent to this port. It gives the set a second member, so the check that the
        // hello names mService has something to tell apart.
        ASSERT_EQ(mach_port_move_member(mach_task_self(), mOther, mSet), KERN_SUCCESS);
        ASSERT_EQ(mach_port_move_member(mach_task_self(), mService, mSet), KERN_SUCCESS);
        const std::string name = UniqueServiceName("echo");
        ASSERT_EQ(bootstrap_register(Bootstrap(), name.c_str(), mService), KERN_SUCCESS);
        // Stays armed for the whole test; the test that kills the child relies on it to show that
        // a registered port does not report the loss of its clients.
        ASSERT_EQ(RequestNoSenders(mService), KERN_SUCCESS);
        mChild = StartChild({MACH_TEST_CHILD, "echo", name});
        ASSERT_GT(mChild, 0);

        // The hello arrives through the set and names the member it came in on; its audit trailer names
        // the child, which opened the connection.
        ReceiveBuffer b{};
        // The audit trailer has to be asked for in the receive options, and the buffer needs room
        // for it behind the message.
        ASSERT_EQ(mach_msg(&b.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT | MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT),
                           0, sizeof b, mSet, kWait, MACH_PORT_NULL),
                  KERN_SUCCESS);
        mach_msg_audit_trailer_t trailer;
        // The trailer starts right after the message, at msgh_size bytes. It is copied out so that
        // the read doesn't depend on the alignment of that position.
        std::memcpy(&trailer, reinterpret_cast<const uint8_t*>(&b) + b.header.msgh_size, sizeof trailer);
        // Element 5 of an audit token is the process id.
        EXPECT_EQ(trailer.msgh_audit.val[5], unsigned(mChild));
        const auto& hello = *reinterpret_cast<const PortMessage*>(&b);
        EXPECT_EQ(hello.header.msgh_id, FourCC("MxCt"));
        EXPECT_EQ(hello.header.msgh_local_port, mService);
        EXPECT_TRUE(hello.header.msgh_bits & MACH_MSGH_BITS_COMPLEX);
        EXPECT_EQ(hello.body.msgh_descriptor_count, 1u);
        EXPECT_EQ(hello.port.disposition, unsigned(MACH_MSG_TYPE_PORT_SEND));
        // The child puts its own getpid() into the value, so the message content and the audit
        // trailer must agree on the sender.
        EXPECT_EQ(uint64_t(hello.value), uint64_t(mChild));
        // From here on TearDown can ask the child to quit; while this is 0 it skips the message
        // and only waits.
        mChildPort = hello.port.name;
        ASSERT_TRUE(MACH_PORT_VALID(mChildPort));
    }

    void TearDown() override
    {
        // A test that has already waited for the child sets mChild to -1, because a process can be
        // waited for only once.
        if (mChild > 0) {
            if (mChildPort)
                (void)SendInline(mChildPort, MACH_MSG_TYPE_COPY_SEND, FourCC("quit"), 0);
            // The result of sending quit is ignored; a child that failed earlier shows up here
            // through its exit code.
            EXPECT_EQ(WaitChild(mChild, std::chrono::seconds(10)), mExpectedExit);
        }
        mach_port_destroy(mach_task_self(), mService);
        mach_port_destroy(mach_task_self(), mOther);
        mach_port_destroy(mach_task_self(), mSet);
    }

    // mChildPort is the send right to the child's own port, or 0 when there is none left to use.
    mach_port_t mService = 0, mOther = 0, mSet = 0, mChildPort = 0;
    pid_t mChild = -1;
    int mExpectedExit = 0;
};

TEST_F(MachProcessTest, RepliesComeBackOnPassedRights)
{
    mach_port_t reply = NewReceivePort();
    // The child adds one to the word it gets, so 41 must come back as 42. The send-once right
    // covers exactly one answer.
    ASSERT_EQ(SendInline(mChildPort, MACH_MSG_TYPE_COPY_SEND, FourCC("ping"), 41, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE),
              KERN_SUCCESS);
    ReceiveBuffer b;
    ASSERT_EQ(ReceiveOn(reply, b, kWait), KERN_SUCCESS);
    const auto& pong = *reinterpret_cast<const InlineMessage*>(&b);
    EXPECT_EQ(pong.header.msgh_id, FourCC("pong"));
    EXPECT_EQ(pong.header.msgh_local_port, reply);
    // In a received message the local bits tell which kind of right the sender used, here the
    // send-once right made for the reply.
    EXPECT_EQ(MACH_MSGH_BITS_LOCAL(pong.header.msgh_bits), unsigned(MACH_MSG_TYPE_PORT_SEND_ONCE));
    EXPECT_EQ(pong.header.msgh_size, sizeof(InlineMessage));
    EXPECT_EQ(pong.words[0], 42u);

    // A send right in a descriptor: the child answers twice through it.
    mach_port_t q = NewReceivePort();
    ASSERT_EQ(SendPort(mChildPort, MACH_MSG_TYPE_COPY_SEND, FourCC("port"), q, MACH_MSG_TYPE_MAKE_SEND, 7),
              KERN_SUCCESS);
    // The child sends 7 and then 8 through the same right. The second message shows that a
    // copy-send leaves the right in place, and the loop also checks that the order is kept.
    for (uint32_t expected : {7u, 8u}) {
        ASSERT_EQ(ReceiveOn(q, b, kWait), KERN_SUCCESS);
        EXPECT_EQ(b.header.msgh_id, FourCC("viaQ"));
        EXPECT_EQ(b.header.msgh_local_port, q);
        EXPECT_EQ(reinterpret_cast<const InlineMessage*>(&b)->words[0], expected);
    }
    mach_port_destroy(mach_task_self(), reply);
    mach_port_destroy(mach_task_self(), q);
}

// A right made here and passed to the child: what the child writes through it names the child, and what
// this process writes through its own right names this process.
TEST_F(MachProcessTest, FramesOnAPassedRightNameTheirWriter)
{
    mach_port_t q = NewReceivePort();
    ASSERT_EQ(SendPort(mChildPort, MACH_MSG_TYPE_COPY_SEND, FourCC("port"), q, MACH_MSG_TYPE_MAKE_SEND, 3),
              KERN_SUCCESS);
    // This message may land before, between or after the child's two, so the loop below sorts by
    // message id instead of expecting an order.
    ASSERT_EQ(SendInline(q, MACH_MSG_TYPE_MAKE_SEND, FourCC("self"), 0), KERN_SUCCESS);
    int fromChild = 0, fromSelf = 0;
    // Three messages are due: two from the child and one from this process.
    for (int i = 0; i < 3; ++i) {
        ReceiveBuffer b{};
        ASSERT_EQ(mach_msg(&b.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT | MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT),
                           0, sizeof b, q, kWait, MACH_PORT_NULL),
                  KERN_SUCCESS);
        mach_msg_audit_trailer_t trailer;
        std::memcpy(&trailer, reinterpret_cast<const uint8_t*>(&b) + b.header.msgh_size, sizeof trailer);
        if (b.header.msgh_id == FourCC("viaQ")) {
            EXPECT_EQ(trailer.msgh_audit.val[5], unsigned(mChild));
            ++fromChild;
        } else {
            EXPECT_EQ(b.header.msgh_id, FourCC("self"));
            EXPECT_EQ(trailer.msgh_audit.val[5], unsigned(getpid()));
            ++fromSelf;
        }
    }
    EXPECT_EQ(fromChild, 2);
    EXPECT_EQ(fromSelf, 1);
    mach_port_destroy(mach_task_self(), q);
}

TEST_F(MachProcessTest, NoSendersWhenChildDeallocatesItsRight)
{
    mach_port_t x = NewReceivePort();
    // Armed while the port has no senders. No send right has been made yet, so the sync of 1 is
    // not met and the request waits for the child's right to come and go.
    ASSERT_EQ(RequestNoSenders(x), KERN_SUCCESS);
    ASSERT_EQ(SendPort(mChildPort, MACH_MSG_TYPE_COPY_SEND, FourCC("drop"), x, MACH_MSG_TYPE_MAKE_SEND), KERN_SUCCESS);
    ReceiveBuffer b;
    ASSERT_EQ(ReceiveOn(x, b, kWait), KERN_SUCCESS);
    const auto& n = *reinterpret_cast<const mach_no_senders_notification_t*>(&b);
    EXPECT_EQ(n.not_header.msgh_id, MACH_NOTIFY_NO_SENDERS);
    EXPECT_EQ(n.not_header.msgh_local_port, x);
    // Only one send right was ever made for this port, the one carried to the child.
    EXPECT_EQ(n.not_count, 1u);
    mach_port_destroy(mach_task_self(), x);
}

TEST_F(MachProcessTest, NoSendersWhenChildIsKilledButNeverOnTheServicePort)
{
    mach_port_t y = NewReceivePort();
    mach_port_t reply = NewReceivePort();
    ASSERT_EQ(SendPort(mChildPort, MACH_MSG_TYPE_COPY_SEND, FourCC("hold"), y, MACH_MSG_TYPE_MAKE_SEND, 0, reply,
                       MACH_MSG_TYPE_MAKE_SEND_ONCE),
              KERN_SUCCESS);
    ReceiveBuffer b;
    ASSERT_EQ(ReceiveOn(reply, b, kWait), KERN_SUCCESS);
    // The child answers after it has stored the right, so from here on the right is known to be in
    // its hands.
    ASSERT_EQ(b.header.msgh_id, FourCC("hldg"));
    ASSERT_EQ(RequestNoSenders(y), KERN_SUCCESS);
    EXPECT_EQ(ReceiveOn(y, b, 100), MACH_RCV_TIMED_OUT);  // the child still holds its right

    // SIGKILL gives the child no chance to release anything, so the sender can only vanish through
    // the end of the process.
    kill(mChild, SIGKILL);
    ASSERT_EQ(ReceiveOn(y, b, kWait), KERN_SUCCESS);
    EXPECT_EQ(b.header.msgh_id, MACH_NOTIFY_NO_SENDERS);
    // WaitChild reports death by a signal as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(WaitChild(mChild, std::chrono::seconds(10)), 128 + SIGKILL);
    // The child has been waited for, so TearDown must neither message it nor wait again.
    mChild = -1;

    // The child's look-up connection to the service has gone too, but a registered port keeps a sender.
    EXPECT_EQ(ReceiveOn(mService, b, 300), MACH_RCV_TIMED_OUT);

    // The child's port died with it.
    EXPECT_EQ(SendInline(mChildPort, MACH_MSG_TYPE_COPY_SEND, FourCC("ping"), 0), MACH_SEND_INVALID_DEST);
    mach_port_type_t type;
    ASSERT_EQ(mach_port_type(mach_task_self(), mChildPort, &type), KERN_SUCCESS);
    // The name outlives the port behind it and stays in this task as a dead name.
    EXPECT_EQ(type, MACH_PORT_TYPE_DEAD_NAME);
    mChildPort = 0;
    mach_port_destroy(mach_task_self(), y);
    mach_port_destroy(mach_task_self(), reply);
}

TEST_F(MachProcessTest, SendToReceiverThatEndedIsInvalidDestination)
{
    ASSERT_EQ(SendInline(mChildPort, MACH_MSG_TYPE_COPY_SEND, FourCC("quit"), 0), KERN_SUCCESS);
    // Waiting for the exit comes before the next send; until the process has ended its port may
    // still accept a message.
    EXPECT_EQ(WaitChild(mChild, std::chrono::seconds(10)), 0);
    mChild = -1;
    EXPECT_EQ(SendInline(mChildPort, MACH_MSG_TYPE_COPY_SEND, FourCC("ping"), 0), MACH_SEND_INVALID_DEST);
    // The dead name still holds one reference, and it must be released like a send right.
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), mChildPort), KERN_SUCCESS);
    mChildPort = 0;
}

TEST_F(MachProcessTest, OutOfLineRegionOf64MiBArrivesIntact)
{
    constexpr size_t kSize = 64u << 20;
    std::unique_ptr<uint8_t[]> data(new uint8_t[kSize]);
    // The bytes are computed from their offset, so the block has varied content to compare with
    // after the round trip.
    for (size_t i = 0; i < kSize; ++i)
        data[i] = PatternByte(i, 9);
    mach_port_t reply = NewReceivePort();
    ASSERT_EQ(SendOol(mChildPort, MACH_MSG_TYPE_COPY_SEND, FourCC("ool "), data.get(), kSize, reply,
                      MACH_MSG_TYPE_MAKE_SEND_ONCE),
              KERN_SUCCESS);
    data[0] ^= 0xFF;  // the sender keeps its memory: a later change does not travel
    ReceiveBuffer b;
    // Allows more time than kWait because 64 MiB travel to the child and back before the answer is
    // complete.
    ASSERT_EQ(ReceiveOn(reply, b, 30000), KERN_SUCCESS);
    const auto& m = *reinterpret_cast<const OolMessage*>(&b);
    ASSERT_EQ(m.header.msgh_id, FourCC("oolr"));
    ASSERT_EQ(m.body.msgh_descriptor_count, 1u);
    ASSERT_EQ(m.data.type, unsigned(MACH_MSG_OOL_DESCRIPTOR));
    ASSERT_EQ(m.data.size, kSize);
    void* const address = m.data.address;  // a packed field: read by value
    ASSERT_NE(address, nullptr);
    // A second XOR with 0xFF restores the first byte, so data again equals what was sent. Had the
    // earlier change travelled, the comparison would fail at offset 0.
    data[0] ^= 0xFF;
    EXPECT_EQ(std::memcmp(address, data.get(), kSize), 0);
    // The received region belongs to this task and is separate from data, so it has to be given
    // back explicitly.
    EXPECT_EQ(vm_deallocate(mach_task_self(), vm_address_t(address), m.data.size), KERN_SUCCESS);
    mach_port_destroy(mach_task_self(), reply);
}

TEST_F(MachProcessTest, MemoryEntryMappedByChildSharesWritesBothWays)
{
    constexpr size_t kSize = 1u << 20;
    vm_address_t region = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &region, kSize, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    auto* p = reinterpret_cast<uint8_t*>(region);
    // Fills only the first half, for the child to verify; the second half is the child's to write.
    for (size_t i = 0; i < kSize / 2; ++i)
        p[i] = PatternByte(i, 1);
    // The size is passed by pointer and checked again afterwards, as the call may write back a
    // different one.
    memory_object_size_t size = kSize;
    mach_port_t entry = MACH_PORT_NULL;
    ASSERT_EQ(mach_make_memory_entry_64(mach_task_self(), &size, region, VM_PROT_READ | VM_PROT_WRITE, &entry,
                                        MACH_PORT_NULL),
              KERN_SUCCESS);
    EXPECT_EQ(size, kSize);

    mach_port_t reply = NewReceivePort();
    // Copy-send keeps this task's own reference to the entry, which the deallocate at the end
    // releases. The value tells the child how many bytes to map.
    ASSERT_EQ(SendPort(mChildPort, MACH_MSG_TYPE_COPY_SEND, FourCC("ment"), entry, MACH_MSG_TYPE_COPY_SEND, kSize,
                       reply, MACH_MSG_TYPE_MAKE_SEND),
              KERN_SUCCESS);
    ReceiveBuffer b;
    ASSERT_EQ(ReceiveOn(reply, b, kWait), KERN_SUCCESS);
    ASSERT_EQ(b.header.msgh_id, FourCC("mapd"));
    // The word is 1 only if the child mapped the entry and found pattern 1 throughout the first
    // half.
    EXPECT_EQ(reinterpret_cast<const InlineMessage*>(&b)->words[0], 1u);
    // Mismatches are counted so that a broken mapping gives one failure and not up to half a
    // million.
    size_t wrong = 0;
    for (size_t i = kSize / 2; i < kSize; ++i)
        wrong += p[i] != PatternByte(i, 2);
    EXPECT_EQ(wrong, 0u);

    // The child has the region mapped by now. It must see these new bytes through that mapping,
    // since the message that follows carries no data.
    for (size_t i = 0; i < kSize / 2; ++i)
        p[i] = PatternByte(i, 3);
    ASSERT_EQ(SendInline(mChildPort, MACH_MSG_TYPE_COPY_SEND, FourCC("chk2"), 0, reply, MACH_MSG_TYPE_MAKE_SEND),
              KERN_SUCCESS);
    ASSERT_EQ(ReceiveOn(reply, b, kWait), KERN_SUCCESS);
    ASSERT_EQ(b.header.msgh_id, FourCC("chkd"));
    EXPECT_EQ(reinterpret_cast<const InlineMessage*>(&b)->words[0], 1u);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), entry), KERN_SUCCESS);
    EXPECT_EQ(vm_deallocate(mach_task_self(), region, kSize), KERN_SUCCESS);
    mach_port_destroy(mach_task_self(), reply);
}

TEST(MachBootstrapProcessTest, LookUpRetriedUntilTheOtherProcessRegisters)
{
    const std::string name = UniqueServiceName("late");
    // The last argument is the delay in milliseconds before the child registers the name.
    pid_t child = StartChild({MACH_TEST_CHILD, "register-late", name, "300"});
    ASSERT_GT(child, 0);
    mach_port_t service = MACH_PORT_NULL;
    int failures = 0;
    ASSERT_EQ(LookUpWithRetry(name, &service, std::chrono::seconds(10), &failures), KERN_SUCCESS);
    // At least one failed attempt shows that the look-up began before the name existed and so
    // really had to retry.
    EXPECT_GE(failures, 1);

    // The name is taken now, for this process as for any other.
    mach_port_t mine = NewReceivePort();
    EXPECT_EQ(bootstrap_register(bootstrap_port, name.c_str(), mine), BOOTSTRAP_NAME_IN_USE);

    mach_port_t reply = NewReceivePort();
    ASSERT_EQ(SendInline(service, MACH_MSG_TYPE_COPY_SEND, FourCC("ping"), 0, reply, MACH_MSG_TYPE_MAKE_SEND_ONCE),
              KERN_SUCCESS);
    ReceiveBuffer b;
    ASSERT_EQ(ReceiveOn(reply, b, kWait), KERN_SUCCESS);
    EXPECT_EQ(b.header.msgh_id, FourCC("pong"));
    ASSERT_EQ(SendInline(service, MACH_MSG_TYPE_COPY_SEND, FourCC("quit"), 0), KERN_SUCCESS);
    // The exit must be complete before the name is registered again, because the name is freed by
    // the end of the process.
    EXPECT_EQ(WaitChild(child, std::chrono::seconds(10)), 0);

    // With the registering process gone, the name is free again.
    EXPECT_EQ(bootstrap_register(bootstrap_port, name.c_str(), mine), KERN_SUCCESS);
    mach_port_destroy(mach_task_self(), mine);
    mach_port_destroy(mach_task_self(), reply);
    mach_port_deallocate(mach_task_self(), service);
}

// A look-up that names the registering process takes only that process's service, and says who
// registered it either way.
TEST(MachBootstrapProcessTest, LookUpForOneRegistrantRefusesAnother)
{
    const std::string name = UniqueServiceName("owned");
    pid_t child = StartChild({MACH_TEST_CHILD, "register-late", name, "0"});
    ASSERT_GT(child, 0);
    mach_port_t service = MACH_PORT_NULL;
    // Success here means that the child has registered, so the cases below can't fail merely
    // because the name is missing.
    ASSERT_EQ(LookUpWithRetry(name, &service, std::chrono::seconds(10)), KERN_SUCCESS);
    struct Case {
        const char* what;
        pid_t expected;
        kern_return_t result;
    };
    // An expected process id of 0 accepts whoever registered the name; another value must match
    // the registrant exactly.
    const Case cases[] = {
        {"any registrant", 0, KERN_SUCCESS},
        {"the registrant", child, KERN_SUCCESS},
        {"this process", getpid(), BOOTSTRAP_NOT_PRIVILEGED},
        {"the parent", getppid(), BOOTSTRAP_NOT_PRIVILEGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mach_port_t port = MACH_PORT_NULL;
        pid_t registrant = -1;
        EXPECT_EQ(bootstrap_look_up_registered_by(bootstrap_port, name.c_str(), c.expected, &port, &registrant),
                  c.result);
        // The registrant is reported for refused look-ups as well, so a caller can tell who holds
        // the name.
        EXPECT_EQ(registrant, child);
        // A right is handed out exactly when the look-up succeeds; a refusal must leave the port
        // invalid.
        EXPECT_EQ(MACH_PORT_VALID(port), c.result == KERN_SUCCESS);
        if (MACH_PORT_VALID(port))
            mach_port_deallocate(mach_task_self(), port);
    }
    mach_port_t none = MACH_PORT_NULL;
    pid_t registrant = -1;
    EXPECT_EQ(bootstrap_look_up_registered_by(bootstrap_port, (name + "x").c_str(), child, &none, &registrant),
              BOOTSTRAP_UNKNOWN_SERVICE);
    // For an unknown name the call overwrites the -1 with 0, meaning nobody.
    EXPECT_EQ(registrant, 0);
    ASSERT_EQ(SendInline(service, MACH_MSG_TYPE_COPY_SEND, FourCC("quit"), 0), KERN_SUCCESS);
    EXPECT_EQ(WaitChild(child, std::chrono::seconds(10)), 0);
    mach_port_deallocate(mach_task_self(), service);
}

TEST(MachBootstrapProcessTest, LookUpFromAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a child under another user id";
    const std::string name = UniqueServiceName("foreign");
    mach_port_t service = NewReceivePort();
    ASSERT_EQ(bootstrap_register(bootstrap_port, name.c_str(), service), KERN_SUCCESS);
    // The owner's user id is passed along because the child, once it has changed user, could no
    // longer get it from its own ids.
    pid_t child = StartChild({MACH_TEST_CHILD, "foreign", name, std::to_string(geteuid())});
    ASSERT_GT(child, 0);
    // Exit code 0 means that the look-up was refused and the raw frame was sent in full. Only then
    // does the silence checked below say anything.
    EXPECT_EQ(WaitChild(child, std::chrono::seconds(10)), 0);
    // The well-formed frame the foreign child sent on a raw connection is never delivered.
    ReceiveBuffer b;
    EXPECT_EQ(ReceiveOn(service, b, 300), MACH_RCV_TIMED_OUT);
    mach_port_destroy(mach_task_self(), service);
}

}  // namespace
