/*
 * Writes the state of the LX threads as text for three uses: a static record, a fatal exit and a
 * file refreshed by a background thread. They share LXFormatThreadDump, which walks the thread
 * table and takes no lock itself; the background thread locks around it, while the fatal path does
 * not. Console output at the end is independent of the dumps.
 */
#include "LXFatalError.h"
#include "LXThread.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" {
// Static storage means recording a dump needs no buffer allocation. C linkage keeps the symbol
// name unmangled, and the used attribute keeps the compiler from dropping it.
__attribute__((used)) char gLXThreadDumpRecord[kLXThreadDumpSize];
}

namespace {

const char* StateName(int state)
{
    static const char* const kNames[] = {"Waiting", "Running", "Blocked", "PrimWait", "Sleeping", "Stopped", "Done"};
    // States count from 1, so 3 gives "Blocked", while 0 or 8 gives "Invalid".
    return state >= 1 && state <= 7 ? kNames[state - 1] : "Invalid";
}

// Appends formatted text, never past the end of the buffer.
struct DumpWriter {
    char* buffer;
    size_t size;
    size_t length = 0;

    void Put(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (length + 1 >= size)
            return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buffer + length, size - length, format, args);
        va_end(args);
        // vsnprintf returns the untruncated length, so it is clamped. With size 10 and length 6,
        // an 8-character piece gives min(9, 14) = 9, and later calls write nothing.
        if (n > 0)
            length = std::min(size - 1, length + size_t(n));
    }
};

}   // namespace

void LXFormatThreadDump(char* buffer, size_t size)
{
    if (!size)
        return;
    buffer[0] = 0;
    DumpWriter w{buffer, size};
    w.Put("THREADS:\n");
    for (int bucket = 0; bucket < kLXThreadTableBuckets; ++bucket) {
        for (LXThread* t = LXThreadTableBucket(bucket); t; t = t->NextInBucket()) {
            LXThreadDumpInfo d;
            t->GetDumpInfo(d);
            // The mach and index fields are constants here: they print as 0 and -1 for each
            // thread.
            w.Put("TID%d (obj:%lx pthread:%lx mach:%x index:%d): %s, Group %d", d.id,
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(d.object)),
                  static_cast<unsigned long>(d.handle), 0u, -1, StateName(d.state), d.group);
            if (d.lockedGroup)
                w.Put(" (nominal group %d, locked group %d)", d.nominalGroup, d.lockedGroup);
            if (d.groupStackDepth > 0) {
                w.Put(", Group Stack ");
                // Printed from the highest index down: a stack holding 1, 2, 5 appears as
                // "-->5-->2-->1".
                for (int i = d.groupStackDepth; i-- > 0;)
                    w.Put("-->%d", int(d.groupStack[i]));
            }
            if (d.ioLevel)
                w.Put(", IOLevel %d", d.ioLevel);
            if (d.exitCode)
                w.Put(", Error %d", d.exitCode);
            if (d.stopPending)
                w.Put(" to throw");
            if (d.stopThrown)
                w.Put(" already thrown");
            if (d.outstandingExceptions)
                w.Put(", %d outstanding LExceptions", d.outstandingExceptions);
            if (d.highPriority)
                w.Put(", High Priority");
            w.Put(", priority %d, %d yields, %d transitions\n", d.priority, d.schedulerPasses, d.transitions);
        }
    }
    w.Put("PRIMITIVES: requires setting LXTHREAD_INTROSPECT to 1\n");
}

char* LXRecordThreadDump()
{
    // Clearing the whole record removes the tail of a longer earlier dump, which would otherwise
    // remain after the new NUL.
    std::memset(gLXThreadDumpRecord, 0, kLXThreadDumpSize);
    LXFormatThreadDump(gLXThreadDumpRecord, kLXThreadDumpSize);
    return gLXThreadDumpRecord;
}

void LXFatalErrorHandler()
{
    // The record is filled before the signal, since SIGTERM may end the process at once. The abort
    // covers the case where SIGTERM is handled or ignored and execution continues.
    LXRecordThreadDump();
    kill(getpid(), SIGTERM);
    std::abort();
}

// ---- Periodic dump ----

namespace {

char sDumpPath[4096];
std::atomic<bool> sDumpPathSet{false};

}   // namespace

void* LXThreadDumpThread(void* arg)
{
    // The descriptor travels inside the pointer argument. This thread owns it from here on and
    // closes it on each way out.
    const int fd = int(reinterpret_cast<intptr_t>(arg));
    char* text = static_cast<char*>(std::malloc(kLXThreadDumpSize));
    if (!text) {
        close(fd);
        return nullptr;
    }
    for (;;) {
        // Times are in nanoseconds, so this waits two seconds between dumps.
        LXLowSleepUntil(LXCurrentTime() + 2000000000LL);
        std::memset(text, 0, kLXThreadDumpSize);
        // Outside the fatal path the table may be read under the lock.
        LXLockGlobal();
        LXFormatThreadDump(text, kLXThreadDumpSize);
        LXUnlockGlobal();
        // File output happens after unlocking, so a slow disk does not hold up threads waiting for
        // the global lock.
        const size_t length = std::strlen(text);
        // Truncating and writing at offset 0 replaces the previous dump. An error or a short write
        // ends the thread.
        if (ftruncate(fd, 0) != 0 || pwrite(fd, text, length, 0) != ssize_t(length))
            break;
    }
    std::free(text);
    close(fd);
    return nullptr;
}

bool LXStartThreadDumpThread()
{
    // A private folder (mode 0700, unpredictable name) and an exclusively created file: nobody else can
    // plant a link or a file under the dump's name.
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/LXThreadDump-XXXXXX";
    // mkdtemp replaces the X characters in place, so folder holds the real name afterwards.
    if (!mkdtemp(folder.data()))
        return false;
    char name[128];
    std::snprintf(name, sizeof name, "/LXThreadDump.%d.%lld.txt", int(getpid()),
                  static_cast<long long>(int64_t(LXCurrentTime()) / 1000));
    const std::string path = folder + name;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, LXThreadDumpThread, reinterpret_cast<void*>(intptr_t(fd))) != 0) {
        // The thread did not start, so the descriptor is still owned here.
        close(fd);
        unlink(path.c_str());
        return false;
    }
    pthread_detach(thread);
    std::snprintf(sDumpPath, sizeof sDumpPath, "%s", path.c_str());
    // Set after the path is complete; the acquire load in LXThreadDumpFilePath then cannot expose
    // a half-written path.
    sDumpPathSet.store(true, std::memory_order_release);
    return true;
}

const char* LXThreadDumpFilePath() { return sDumpPathSet.load(std::memory_order_acquire) ? sDumpPath : ""; }

// ---- Console ----

void LXConsoleWrite(const char* text)
{
    // Opened on the first call and kept open. A failed open is remembered too, so later calls
    // return without retrying. O_NOCTTY keeps the console from becoming the controlling terminal.
    static const int fd = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || !text)
        return;
    const ssize_t ignored = write(fd, text, std::strlen(text));
    (void)ignored;   // console messages are best effort
}

void LXConsoleMessage(const char* format, ...)
{
    char buffer[2048];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 2047 characters.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    LXConsoleWrite(buffer);
}
