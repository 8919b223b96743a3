// A test-only HTTP server over the file-server functions, for http_compare.sh: it listens on 127.0.0.1 only,
// serves the file system under "/", and keeps at most a fixed number of connections. One thread polls the
// idle connections; a fixed pool of workers each answers one request at a time, so at most that many bodies
// are in memory. Requests are read up to the empty line (8 KiB at most); what does not parse gets a 400.
//
//   bench_httpd [--port N] [--workers N] [--seconds N] [--max-connections N]
// Prints "listening on 127.0.0.1:<port>" once ready; ends after --seconds (default 600) or on SIGTERM/SIGINT.

#include "httpserver/HTTPRequest.h"
#include "httpserver/HTTPResponse.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Serves files over HTTP with one polling thread and a pool of workers. TServer::Run polls the
// listener, a wake-up pipe and the idle connections, and puts a readable connection into mReady; a
// worker takes it, answers the complete requests in it and hands it back through mReturned with a
// byte on the pipe. The two queues and mStopping are shared under mMutex. A signal merely sets a
// flag that the poll loop checks on each pass; the workers are then joined before what is left is
// closed.
constexpr size_t kHeaderLimit = 8192;
const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::atomic<bool> sStop{false};

void OnSignal(int)
{
    sStop = true;
}

struct Connection {
    int fd;
    std::string pending;   // bytes read but not yet answered
};

bool SendAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    // send may take only part of a large body, so the rest goes out in further calls. An
    // interrupted call is repeated, and any other failure gives the connection up.
    while (size > 0) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

class TServer {
public:
    TServer(int listener, uint16_t port, int workers, size_t maxConnections)
        : mListener(listener), mPort(port), mMaxConnections(maxConnections)
    {
        if (pipe(mWake) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        for (int i = 0; i < workers; ++i)
            mWorkers.emplace_back([this] { Work(); });
    }

    void Run(std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Connections that no worker holds. One that is being served must stay out of the polled
        // set, or its unread data would get it handed out a second time.
        std::vector<Connection*> idle;
        // Counts idle, queued and served connections alike; it falls only when a closed one has
        // come back from a worker.
        size_t open = 0;
        while (!sStop && std::chrono::steady_clock::now() < deadline) {
            // revents starts at zero, so when a signal interrupts poll, none of these entries
            // looks ready.
            std::vector<pollfd> fds = {{mListener, POLLIN, 0}, {mWake[0], POLLIN, 0}};
            for (Connection* c : idle)
                fds.push_back({c->fd, POLLIN, 0});
            if (poll(fds.data(), nfds_t(fds.size()), 200) < 0 && errno != EINTR)
                break;
            if (fds[1].revents & POLLIN) {
                // The number of bytes does not matter, because the whole list is taken below.
                // Bytes left in the pipe only cause one more pass.
                char drain[256];
                (void)!read(mWake[0], drain, sizeof drain);
                std::lock_guard<std::mutex> hold(mMutex);
                for (Connection* c : mReturned) {
                    if (c->fd < 0) {
                        delete c;
                        --open;
                    } else {
                        idle.push_back(c);
                    }
                }
                mReturned.clear();
            }
            std::vector<Connection*> stillIdle;
            for (size_t i = 0; i < idle.size(); ++i) {
                if (fds[i + 2].revents) {
                    std::lock_guard<std::mutex> hold(mMutex);
                    mReady.push_back(idle[i]);
                    mReadyChanged.notify_one();
                } else {
                    stillIdle.push_back(idle[i]);
                }
            }
            idle.swap(stillIdle);
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
                // At the limit the connection is accepted and closed at once; left in the backlog
                // it would keep the listener readable, and poll would return without pause.
                if (fd >= 0 && open >= mMaxConnections) {
                    close(fd);
                } else if (fd >= 0) {
                    const int yes = 1;
                    // Header and body go out in separate sends; without this the second could be
                    // held back until the client acknowledges the first.
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                    idle.push_back(new Connection{fd, {}});
                    ++open;
                }
            }
        }
        {
            std::lock_guard<std::mutex> hold(mMutex);
            mStopping = true;
            mReadyChanged.notify_all();
        }
        // After the joins no worker is left, so the lists are read below without the lock. A
        // worker finishes the connection it is serving before it ends.
        for (std::thread& t : mWorkers)
            t.join();
        for (Connection* c : idle) {
            close(c->fd);
            delete c;
        }
        for (Connection* c : mReady) {
            close(c->fd);
            delete c;
        }
        for (Connection* c : mReturned) {
            if (c->fd >= 0)
                close(c->fd);
            delete c;
        }
    }

private:
    void Work()
    {
        HTTPResponse response;
        for (;;) {
            Connection* c;
            {
                std::unique_lock<std::mutex> hold(mMutex);
                mReadyChanged.wait(hold, [this] { return mStopping || !mReady.empty(); });
                // Stopping goes before queued work; Run closes what is still in mReady.
                if (mStopping)
                    break;
                c = mReady.front();
                mReady.pop_front();
            }
            if (!Serve(*c, response)) {
                close(c->fd);
                c->fd = -1;
            }
            std::lock_guard<std::mutex> hold(mMutex);
            mReturned.push_back(c);
            (void)!write(mWake[1], "w", 1);
        }
        // A failed send makes Serve return with the body still in response, so the last one may
        // remain here.
        std::free(response.body);
    }

    // Reads what has arrived and answers every complete request; false when the connection is to close.
    bool Serve(Connection& c, HTTPResponse& response)
    {
        char buffer[16384];
        for (;;) {
            // Only this receive is non-blocking; the socket itself blocks, so that SendAll waits
            // for a slow client instead of failing.
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                c.pending.append(buffer, size_t(n));
                // Reading stops past 16384 bytes to bound the memory; what remains in the socket
                // makes it readable again at a later poll.
                if (c.pending.size() > kHeaderLimit * 2)
                    break;
                continue;
            }
            if (n == 0)
                return false;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return false;
        }
        for (;;) {
            // With the empty line found at 8188 the header is exactly 8192 bytes and passes; at
            // 8189 it is refused. Without one, 8191 pending bytes wait for more and 8192 get a
            // 400.
            const size_t end = c.pending.find("\r\n\r\n");
            if (end == std::string::npos || end + 4 > kHeaderLimit) {
                if (c.pending.size() < kHeaderLimit)
                    return true;   // wait for the rest
                (void)SendAll(c.fd, kBadRequest, sizeof kBadRequest - 1);
                return false;
            }
            const size_t length = end + 4;
            HTTPRequest request;
            if (ParseHTTPRequest(c.pending.data(), int32_t(length), &request) != 0) {
                (void)SendAll(c.fd, kBadRequest, sizeof kBadRequest - 1);
                return false;
            }
            // Looked up before the erase, which removes this header. Further requests that came
            // with it stay in pending and are answered in order by the next turns of the loop.
            const bool closeAfter = HasConnectionClose(c.pending.substr(0, length));
            c.pending.erase(0, length);
            (void)BuildHTTPResponse("127.0.0.1", mPort, request, &response);   // 404 and 416 are answers too
            if (!SendAll(c.fd, response.header, std::strlen(response.header)))
                return false;
            if (request.method == kHTTPMethodGET && response.bodyLength > 0 &&
                !SendAll(c.fd, response.body, size_t(response.bodyLength)))
                return false;
            std::free(response.body);   // at most one body a worker between requests
            // Without the reset, the free at the end of Work could release the same block again.
            response.body = nullptr;
            response.bodyLength = 0;
            if (closeAfter)
                return false;
        }
    }

    static bool HasConnectionClose(std::string header)
    {
        for (char& ch : header)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        // The leading line break ties the match to the start of a header line, so "X-Connection:
        // close" does not count. Exactly one space after the colon is expected.
        return header.find("\r\nconnection: close") != std::string::npos;
    }

    int mListener;
    uint16_t mPort;
    size_t mMaxConnections;
    int mWake[2] = {-1, -1};
    std::vector<std::thread> mWorkers;
    std::mutex mMutex;
    std::condition_variable mReadyChanged;
    std::deque<Connection*> mReady;        // guarded by mMutex
    std::vector<Connection*> mReturned;    // guarded by mMutex; fd -1: closed, to be deleted
    bool mStopping = false;                // guarded by mMutex
};

long Argument(int argc, char** argv, const char* name, long fallback)
{
    // A name in last place has no value and is ignored. Text that is no number gives 0, so
    // "--workers x" ends in the usage message.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::strtol(argv[i + 1], nullptr, 10);
    return fallback;
}

}   // namespace

int main(int argc, char** argv)
{
    const long port = Argument(argc, argv, "--port", 0);
    const long workers = Argument(argc, argv, "--workers", 4);
    const long seconds = Argument(argc, argv, "--seconds", 600);
    const long maxConnections = Argument(argc, argv, "--max-connections", 256);
    if (port < 0 || port > 65535 || workers < 1 || workers > 64 || seconds < 1 || maxConnections < 1) {
        std::fprintf(stderr, "usage: bench_httpd [--port N] [--workers 1..64] [--seconds N] [--max-connections N]\n");
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    signal(SIGPIPE, SIG_IGN);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // With port 0 the system picks a free port, and getsockname writes it back into address.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 128) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("listen");
        return 1;
    }
    const uint16_t bound = ntohs(address.sin_port);
    std::printf("listening on 127.0.0.1:%u\n", unsigned(bound));
    // A script reading through a pipe would otherwise not see the line until the buffer fills or
    // the program ends.
    std::fflush(stdout);
    // The parser's diagnostics go to standard output; the script reads only the first line.
    TServer server(listener, bound, int(workers), size_t(maxConnections));
    server.Run(std::chrono::seconds(seconds));
    close(listener);
    return 0;
}
