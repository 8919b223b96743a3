/*
 * Builds, sends and receives small Mach messages, finds services by name and runs child processes
 * for the tests. The send helpers fill one fixed layout each (plain words, a port right or
 * out-of-line memory) and return the raw mach_msg status. A receiver fills a zeroed buffer through
 * ReceiveOn and asks ReplyDisposition how to answer. A pid from StartChild goes to WaitChild,
 * which also reaps the process.
 */
#include "MachTestSupport.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace machtest {

// The caller gets a receive right only. Sending to the port from this task needs a "make send" or
// "make send once" disposition.
mach_port_t NewReceivePort()
{
    mach_port_t port = MACH_PORT_NULL;
    if (mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port) != KERN_SUCCESS)
        return MACH_PORT_NULL;
    return port;
}

mach_msg_return_t SendInline(mach_port_t dest, mach_msg_type_name_t destDisposition, mach_msg_id_t id,
                             uint32_t word, mach_port_t reply, mach_msg_type_name_t replyDisposition)
{
    InlineMessage m{};
    // With no reply port the local disposition is 0, whatever replyDisposition says.
    m.header.msgh_bits = MACH_MSGH_BITS(destDisposition, reply ? replyDisposition : 0);
    m.header.msgh_size = sizeof m;
    m.header.msgh_remote_port = dest;
    m.header.msgh_local_port = reply;
    m.header.msgh_id = id;
    // The other words follow from the first, so a receiver can check them: word 1 gives 1,
    // 0xFFFFFFFE, 3 and the fixed last word.
    m.words[0] = word;
    m.words[1] = ~word;
    m.words[2] = word * 3;
    m.words[3] = 0xA5A5A5A5u;
    // A full queue ends the send with a time-out after 5 seconds instead of hanging the test.
    return mach_msg(&m.header, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof m, 0, MACH_PORT_NULL, 5000, MACH_PORT_NULL);
}

mach_msg_return_t SendPort(mach_port_t dest, mach_msg_type_name_t destDisposition, mach_msg_id_t id, mach_port_t port,
                           mach_msg_type_name_t disposition, uint64_t value, mach_port_t reply,
                           mach_msg_type_name_t replyDisposition)
{
    PortMessage m{};
    // Without the complex bit the kernel would pass the descriptor as plain bytes and transfer no
    // right.
    m.header.msgh_bits = MACH_MSGH_BITS(destDisposition, reply ? replyDisposition : 0) | MACH_MSGH_BITS_COMPLEX;
    m.header.msgh_size = sizeof m;
    m.header.msgh_remote_port = dest;
    m.header.msgh_local_port = reply;
    m.header.msgh_id = id;
    m.body.msgh_descriptor_count = 1;
    m.port.name = port;
    m.port.disposition = disposition;
    m.port.type = MACH_MSG_PORT_DESCRIPTOR;
    m.value = value;
    return mach_msg(&m.header, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof m, 0, MACH_PORT_NULL, 5000, MACH_PORT_NULL);
}

mach_msg_return_t SendOol(mach_port_t dest, mach_msg_type_name_t destDisposition, mach_msg_id_t id,
                          const void* data, mach_msg_size_t size, mach_port_t reply,
                          mach_msg_type_name_t replyDisposition)
{
    OolMessage m{};
    m.header.msgh_bits = MACH_MSGH_BITS(destDisposition, reply ? replyDisposition : 0) | MACH_MSGH_BITS_COMPLEX;
    m.header.msgh_size = sizeof m;
    m.header.msgh_remote_port = dest;
    m.header.msgh_local_port = reply;
    m.header.msgh_id = id;
    m.body.msgh_descriptor_count = 1;
    m.data.address = const_cast<void*>(data);
    m.data.size = size;
    // The sender keeps its memory; the receiver gets a mapping of its own and has to deallocate
    // it.
    m.data.deallocate = 0;
    m.data.copy = MACH_MSG_VIRTUAL_COPY;
    m.data.type = MACH_MSG_OOL_DESCRIPTOR;
    return mach_msg(&m.header, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof m, 0, MACH_PORT_NULL, 5000, MACH_PORT_NULL);
}

mach_msg_return_t ReceiveOn(mach_port_t port, ReceiveBuffer& buffer, mach_msg_timeout_t ms)
{
    std::memset(&buffer, 0, sizeof buffer);
    return mach_msg(&buffer.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof buffer, port, ms, MACH_PORT_NULL);
}

mach_msg_type_name_t ReplyDisposition(const mach_msg_header_t& header)
{
    // In a received header the remote port is the reply right. A send-once right is used up by the
    // answer; a send right is copied and stays with the receiver.
    return MACH_MSGH_BITS_REMOTE(header.msgh_bits) == MACH_MSG_TYPE_PORT_SEND_ONCE ? MACH_MSG_TYPE_MOVE_SEND_ONCE
                                                                                   : MACH_MSG_TYPE_COPY_SEND;
}

std::string UniqueServiceName(const char* tag)
{
    // The pid separates processes and the counter separates calls, also across threads.
    static std::atomic<int> counter{0};
    return "kinoport.test." + std::to_string(getpid()) + "." + tag + "." + std::to_string(counter++);
}

kern_return_t LookUpWithRetry(const std::string& name, mach_port_t* port, std::chrono::milliseconds limit,
                              int* failures)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    mach_port_t bootstrap = MACH_PORT_NULL;
    kern_return_t kr = task_get_special_port(mach_task_self(), TASK_BOOTSTRAP_PORT, &bootstrap);
    if (kr != KERN_SUCCESS)
        return kr;
    for (;;) {
        kr = bootstrap_look_up(bootstrap, name.c_str(), port);
        // The deadline is tested after the attempt, so a zero limit still makes one look-up. The
        // failure that ends the loop is not added to failures.
        if (kr == KERN_SUCCESS || std::chrono::steady_clock::now() >= until)
            return kr;
        if (failures)
            ++*failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

pid_t StartChild(const std::vector<std::string>& args)
{
    // Built before the fork, because allocating in the child of a threaded process can deadlock.
    // The pointers borrow from args, whose first entry is the program's path.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the parent's exit handlers and stdio buffers
        // inherited by the child.
        _exit(127);
    }
    return pid;
}

int WaitChild(pid_t pid, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // Death by a signal is reported as 128 plus its number, so signal 11 gives 139.
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            // Reaps the killed child, which would otherwise stay a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

uint8_t PatternByte(uint64_t i, uint32_t seed)
{
    // Index and seed alone decide the byte, so writer and checker need not share a buffer. The
    // shifts fold high bits into the low byte that is returned.
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    x ^= x >> 29;
    return uint8_t(x ^ (x >> 17));
}

}  // namespace machtest
