#pragma once
// Captured call stacks, their symbolised text (memoised per distinct stack for the life of the process),
// and error texts that carry the source position and the call stack.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

struct LXCallStack {
    int32_t count;
    void* addresses[128];
};

/// count = 0; with capture, backtrace of the calling thread (at most 128 frames).
void LXCaptureCallStack(LXCallStack& stack, bool capture);
/// The stack's text: frame 0 skipped, frames joined by " <-- "; empty for fewer than 2 frames. The same
/// stack always gives the same pointer.
const char* LXCallStackText(const LXCallStack& stack);
/// Copies at most size - 1 characters and a NUL; returns the copied length.
int LXCopyCallStackText(const LXCallStack& stack, char* destination, int size);
/// The position after the n-th "<-- " (or the last one when there are fewer).
const char* LXSkipCallStackFrames(const char* text, int n);
/// Writes the text of a stack without memoising it.
void LXFormatCallStack(const LXCallStack& stack, char* buffer, size_t size);

/// "text (file:line): stack", or "text(BUFSMALL)" cut to the size when the position does not fit.
int MxFormatErrorText(char* buffer, int size, const char* file, int line, const char* text);
/// MxFormatErrorText into the next of 8 process-wide 2048-byte buffers.
const char* LXErrorText(const char* file, int line, const char* text);

/// Open-addressing table from call stacks to their texts. Lookups take no lock; inserts and growth take
/// the table's mutex. Texts and copied keys are never freed; the table before the previous one is.
class LXCallStackTable {
public:
    explicit LXCallStackTable(int minimumSlots);
    ~LXCallStackTable();
    LXCallStackTable(const LXCallStackTable&) = delete;
    LXCallStackTable& operator=(const LXCallStackTable&) = delete;

    const char* Find(const LXCallStack& stack) const;
    /// Stores the text for the stack (replacing an earlier one); the table keeps its own copy of the key.
    void Insert(const LXCallStack& stack, const char* text);
    int GetSlotCount() const;
    int GetUsed() const;
    int GetLimit() const;

    static uint64_t Hash(const LXCallStack& stack);
    /// The smallest listed prime at least n.
    static int PrimeAtLeast(int n);

private:
    struct Slot {
        std::atomic<LXCallStack*> key{nullptr};
        std::atomic<const char*> value{nullptr};
    };
    struct Table {
        int32_t used = 0;
        int32_t deleted = 0;
        int32_t slotCount = 0;
        int32_t limit = 0;
        Slot* slots = nullptr;
    };
    static Table* MakeTable(int slots);
    static void FreeTable(Table* t);
    static Slot* Probe(Table* t, const LXCallStack& stack, bool forInsert);

    std::atomic<Table*> mTable;
    Table* mPrevious = nullptr;
    pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;
};
