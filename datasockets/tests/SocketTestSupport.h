#pragma once
// Helpers of the socket tests: status capture, deadlines, connected pairs and LX runners from lambdas.

#include "datasockets/CNetworkIOSocket.h"
#include "datasockets/CNetworkListeningSocket.h"

#include "foundation/LException.h"
#include "foundation/LXSemaphore.h"
#include "foundation/LXThread.h"
#include "foundation/LXThreadRunner.h"
#include "foundation/LXTime.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// The LException code a call throws, 0 when it returns.
template <class F> int StatusOf(F&& f)
{
    try {
        f();
        return 0;
    } catch (const LException& e) {
        return e.GetCode();
    }
}

inline LXTime InMs(int64_t ms) { return LXTime::Now() + ms * 1000000; }
inline int64_t MsSince(LXTime start) { return (LXTime::Now() - start) / 1000000; }

// A connected pair of UNIX-domain stream descriptors.
struct DescriptorPair {
    int a = -1, b = -1;
    DescriptorPair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~DescriptorPair()
    {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
    // Hands one end over to an owner that closes it.
    int TakeA()
    {
        const int fd = a;
        a = -1;
        return fd;
    }
    int TakeB()
    {
        const int fd = b;
        b = -1;
        return fd;
    }
};

// A runner whose body is a function; signals when it is deleted.
class LambdaRunner : public LXThreadRunner {
public:
    LambdaRunner(std::function<void()> body, LXSemaphore* deleted) : mBody(std::move(body)), mDeleted(deleted) {}
    ~LambdaRunner() override
    {
        if (mDeleted)
            mDeleted->Signal();
    }
    void Run() override { mBody(); }

private:
    std::function<void()> mBody;
    LXSemaphore* mDeleted;
};

// Runs the body on a new LX thread; returns once the thread has ended (false when it did not in time).
inline bool RunOnLXThread(std::function<void()> body, int64_t ms = 10000)
{
    LXSemaphore deleted(0);
    (new LambdaRunner(std::move(body), &deleted))->Start();
    return deleted.Wait(InMs(ms)) == 0;
}

// A path in a private temporary folder made once per test program.
inline std::string TemporarySocketPath(const char* name)
{
    static const std::string folder = [] {
        char pattern[] = "/tmp/kpsockXXXXXX";
        if (!mkdtemp(pattern))
            return std::string("/tmp");
        static const std::string made = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return made;
    }();
    const std::string path = folder + "/" + name;
    unlink(path.c_str());
    return path;
}
