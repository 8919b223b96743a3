#pragma once
// Fatal errors: an in-memory dump of every LX thread, then SIGTERM to the process and abort. Also the
// optional periodic dump file and messages to the system console.

#include <cstddef>

/// Size of the process-wide dump record.
constexpr size_t kLXThreadDumpSize = 65536;
/// The dump record, where a crash report or a debugger finds it.
extern "C" char gLXThreadDumpRecord[kLXThreadDumpSize];

/// The terminate handler: records the dump, sends SIGTERM to the process, then aborts.
[[noreturn]] void LXFatalErrorHandler();
/// Clears the dump record and fills it with the dump; returns the record.
char* LXRecordThreadDump();
/// Writes the dump text (NUL-terminated, cut to the buffer). Reads the thread table without the lock.
void LXFormatThreadDump(char* buffer, size_t size = kLXThreadDumpSize);

/// Starts a thread that writes the dump every 2 s to a file created exclusively in a private folder
/// (LXThreadDumpFilePath). False when the folder or the thread cannot be made.
bool LXStartThreadDumpThread();
/// The body of the dump thread: every 2 s, the dump replaces the content of the file open on the
/// descriptor passed as its argument; it ends when a write fails.
void* LXThreadDumpThread(void* fileDescriptor);
/// The dump file's path once LXStartThreadDumpThread has chosen it, else an empty string.
const char* LXThreadDumpFilePath();

/// Formats like printf (at most 2047 characters) and writes the text to the console.
void LXConsoleMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// Writes the text to "/dev/console", opened once; a failed open makes every write fail silently.
void LXConsoleWrite(const char* text);
