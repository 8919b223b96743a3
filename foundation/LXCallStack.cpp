/*
 * Captures call stacks, turns them into readable text and builds error messages around them.
 * LXCallStackText looks a stack up in a process-wide table and symbolises it on a miss, then
 * stores the text for later calls. The table publishes its slots and its grown versions through
 * atomics, so lookups run without the mutex that serialises inserts. MxFormatErrorText captures
 * its own stack and appends that memoised text to the message.
 */
#include "LXCallStack.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>

// libiberty's own headers declare basename differently from glibc's <string.h>; only the demangler is used.
extern "C" char* cplus_demangle(const char* mangled, int options);
constexpr int kDemangleParams = 1 << 0;   // DMGL_PARAMS
constexpr int kDemangleANSI = 1 << 1;     // DMGL_ANSI

namespace {

// Must stay in ascending order: PrimeAtLeast takes the first entry that is large enough, and the
// last entry for anything larger.
constexpr int kPrimes[] = {53,      97,      193,     389,      769,      1543,     3079,
                           6151,    12289,   24593,   49157,    98317,    196613,   393241,
                           786433,  1572869, 3145739, 6291469,  12582917, 50331653, 100663319};

bool SameStack(const LXCallStack& a, const LXCallStack& b)
{
    // Counts are compared first, so memcmp covers the same number of addresses in both stacks.
    return a.count == b.count && std::memcmp(a.addresses, b.addresses, sizeof(void*) * size_t(a.count)) == 0;
}

LXCallStack* CopyStack(const LXCallStack& stack)
{
    // Allocates room for the used addresses alone: with 8-byte pointers, three frames need 8 + 24
    // = 32 bytes. Such a copy is shorter than sizeof(LXCallStack), so it must not be assigned or
    // copied as a whole struct.
    const size_t bytes = offsetof(LXCallStack, addresses) + sizeof(void*) * size_t(stack.count > 0 ? stack.count : 0);
    auto* copy = static_cast<LXCallStack*>(std::malloc(bytes));
    if (!copy)
        return nullptr;
    copy->count = stack.count;
    std::memcpy(copy->addresses, stack.addresses, sizeof(void*) * size_t(stack.count > 0 ? stack.count : 0));
    return copy;
}

const char* BaseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Appends up to the room left; returns the new length.
size_t Append(char* buffer, size_t size, size_t length, const char* piece)
{
    if (length + 1 >= size)
        return length;
    // One byte is reserved for the NUL. With size 10 and length 7 the room is 2, so "abc" is cut
    // to "ab" and the new length is 9; further calls then change nothing.
    const size_t room = size - 1 - length;
    const size_t n = std::min(room, std::strlen(piece));
    std::memcpy(buffer + length, piece, n);
    buffer[length + n] = 0;
    return length + n;
}

}   // namespace

// ---- Capture and text ----

__attribute__((noinline)) void LXCaptureCallStack(LXCallStack& stack, bool capture)
{
    stack.count = 0;
    if (!capture)
        return;
    stack.count = backtrace(stack.addresses, 128);
    // Frame 0 is this function; an instrumented backtrace may put its own frames before it.
    for (int i = 1; i < 4 && i < stack.count; ++i) {
        Dl_info info{};
        if (dladdr(stack.addresses[i], &info) && info.dli_saddr == reinterpret_cast<void*>(&LXCaptureCallStack)) {
            // Drops the frames in front so that this function becomes frame 0, which the formatter
            // skips. Found at index 2 of 10 frames, it leaves 8. The ranges overlap, hence
            // memmove; noinline gives the function a frame of its own to find.
            std::memmove(stack.addresses, stack.addresses + i, sizeof(void*) * size_t(stack.count - i));
            stack.count -= i;
            break;
        }
    }
}

void LXFormatCallStack(const LXCallStack& stack, char* buffer, size_t size)
{
    if (!size)
        return;
    buffer[0] = 0;
    if (stack.count < 2)
        return;
    size_t length = 0;
    const void* previousImage = nullptr;
    for (int i = 1; i < stack.count; ++i) {
        char piece[512];
        int n = 0;
        void* address = stack.addresses[i];
        Dl_info info{};
        if (dladdr(address, &info) && info.dli_sname) {
            // The image name is written just when it differs from that of the last symbolised
            // frame, which keeps runs of frames from one library short.
            if (info.dli_fbase != previousImage && info.dli_fname)
                n = std::snprintf(piece, sizeof piece, "[%s] ", BaseName(info.dli_fname));
            previousImage = info.dli_fbase;
            // The demangler returns null for names that are not mangled, such as plain C
            // functions; the raw symbol is then used, and free accepts the null.
            char* demangled = cplus_demangle(info.dli_sname, kDemangleParams | kDemangleANSI);
            // snprintf returns the length it wanted, not what it wrote, so n is checked before it
            // is used as an offset into piece.
            if (n >= 0 && n < int(sizeof piece))
                std::snprintf(piece + n, sizeof piece - size_t(n), "%s+0x%llx", demangled ? demangled : info.dli_sname,
                              static_cast<unsigned long long>(static_cast<const char*>(address) -
                                                              static_cast<const char*>(info.dli_saddr)));
            std::free(demangled);
        } else {
            std::snprintf(piece, sizeof piece, "[<missing>:0x%llx]",
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
        }
        if (i > 1)
            length = Append(buffer, size, length, " <-- ");
        length = Append(buffer, size, length, piece);
        // Once the buffer is full, further frames could add nothing, so their symbol lookups are
        // skipped.
        if (length + 1 >= size)
            break;
    }
}

namespace {

LXCallStackTable& Memo()
{
    // Never destroyed: threads may still format stacks while the process exits.
    static LXCallStackTable* table = new LXCallStackTable(512);
    return *table;
}

}   // namespace

const char* LXCallStackText(const LXCallStack& stack)
{
    LXCallStackTable& memo = Memo();
    if (const char* text = memo.Find(stack))
        return text;
    char* block = static_cast<char*>(std::malloc(8192));
    if (!block)
        return "";
    LXFormatCallStack(stack, block, 8192);
    // Shrinks the block to the text's length, since it stays allocated for the table. If realloc
    // fails, the original block is still valid and is kept.
    char* text = static_cast<char*>(std::realloc(block, std::strlen(block) + 1));
    if (!text)
        text = block;
    memo.Insert(stack, text);
    // Another thread may have inserted the same stack first; the table keeps one text per stack.
    const char* stored = memo.Find(stack);
    // Find gives null when Insert could not allocate its key copy; the caller then gets the text
    // just formatted.
    return stored ? stored : text;
}

int LXCopyCallStackText(const LXCallStack& stack, char* destination, int size)
{
    if (size <= 0)
        return 0;
    const char* text = LXCallStackText(stack);
    const int n = std::min(int(std::strlen(text)), size - 1);
    std::memcpy(destination, text, size_t(n));
    destination[n] = 0;
    return n;
}

const char* LXSkipCallStackFrames(const char* text, int n)
{
    const char* position = text;
    for (int i = 0; i < n; ++i) {
        // In "a <-- b <-- c", n = 1 gives "b <-- c", and n = 5 stops at "c" because no marker is
        // left.
        const char* next = std::strstr(position, "<-- ");
        if (!next)
            break;
        position = next + 4;
    }
    return position;
}

// ---- Error texts ----

int MxFormatErrorText(char* buffer, int size, const char* file, int line, const char* text)
{
    if (size <= 0)
        return 0;
    // The 24 bytes cover the punctuation, a line number of up to 11 characters, the ": " and the
    // NUL, 18 in all, so the position below is not cut.
    if (size < int(std::strlen(file) + std::strlen(text) + 24))
        return std::snprintf(buffer, size_t(size), "%s(BUFSMALL)", text);
    int written = std::snprintf(buffer, size_t(size), "%s (%s:%d)", text, file, line);
    if (written < 0)
        return 0;
    written = std::min(written, size - 1);
    written = int(Append(buffer, size_t(size), size_t(written), ": "));
    LXCallStack stack;
    LXCaptureCallStack(stack, true);
    const int room = size - written - 2;
    const int copied = room > 0 ? LXCopyCallStackText(stack, buffer + written, room) : 0;
    if (copied == 0) {
        // With no stack text to show, the ": " appended above is taken off again.
        written -= 2;
        buffer[written] = 0;
    } else {
        written += copied;
    }
    buffer[written] = 0;
    return written;
}

const char* LXErrorText(const char* file, int line, const char* text)
{
    static char buffers[8][2048];
    static std::atomic<uint32_t> next{0};
    // Buffers are handed out in rotation, starting with index 1. A returned text is overwritten by
    // the eighth call after it, so callers must copy what they want to keep longer.
    char* buffer = buffers[(next.fetch_add(1) + 1) % 8];
    MxFormatErrorText(buffer, 2047, file, line, text);
    return buffer;
}

// ---- Memo table ----

uint64_t LXCallStackTable::Hash(const LXCallStack& stack)
{
    uint64_t h = 0;
    // Rotating by 5 bits before each XOR makes the order of frames count, so the same addresses in
    // another order normally hash differently.
    for (int i = 0; i < stack.count; ++i)
        h = ((h << 5) | (h >> 59)) ^ uint64_t(reinterpret_cast<uintptr_t>(stack.addresses[i]));
    return h == 0 ? 45887 : h;
}

int LXCallStackTable::PrimeAtLeast(int n)
{
    for (int p : kPrimes)
        if (p >= n)
            return p;
    return kPrimes[std::size(kPrimes) - 1];
}

LXCallStackTable::Table* LXCallStackTable::MakeTable(int slots)
{
    auto* t = new Table;
    t->slotCount = PrimeAtLeast(slots);
    // At most about a tenth of the slots are filled before growth, which keeps probe runs short.
    // Asking for 512 slots gives 769 and a limit of 76.
    t->limit = t->slotCount / 10;
    t->slots = new Slot[size_t(t->slotCount)];
    return t;
}

void LXCallStackTable::FreeTable(Table* t)
{
    if (!t)
        return;
    delete[] t->slots;
    delete t;
}

LXCallStackTable::LXCallStackTable(int minimumSlots) : mTable(MakeTable(minimumSlots)) {}

LXCallStackTable::~LXCallStackTable()
{
    // The previous table shares its keys with the present one.
    Table* t = mTable.load();
    // Growth moves key pointers without copying them, so freeing them from both tables would free
    // them twice. The texts are left allocated.
    for (int i = 0; i < t->slotCount; ++i) {
        LXCallStack* key = t->slots[i].key.load(std::memory_order_relaxed);
        if (key && key != reinterpret_cast<LXCallStack*>(intptr_t(-1)))
            std::free(key);
    }
    FreeTable(t);
    FreeTable(mPrevious);
}

// Linear probing from the hash position, wrapping at the end. An empty slot ends the search: an
// insert gets that slot, a lookup gets null. Keys of -1 are stepped over without being
// dereferenced.
LXCallStackTable::Slot* LXCallStackTable::Probe(Table* t, const LXCallStack& stack, bool forInsert)
{
    const uint32_t n = uint32_t(t->slotCount);
    uint32_t i = uint32_t(Hash(stack) % n);
    for (uint32_t probes = 0; probes < n; ++probes, i = (i + 1) % n) {
        LXCallStack* key = t->slots[i].key.load(std::memory_order_acquire);
        if (!key)
            return forInsert ? &t->slots[i] : nullptr;
        if (key != reinterpret_cast<LXCallStack*>(intptr_t(-1)) && SameStack(*key, stack))
            return &t->slots[i];
    }
    return nullptr;
}

const char* LXCallStackTable::Find(const LXCallStack& stack) const
{
    // Acquire pairs with the release store in Insert, so a reader that sees a grown table also
    // sees its contents.
    Table* t = mTable.load(std::memory_order_acquire);
    Slot* slot = Probe(t, stack, false);
    return slot ? slot->value.load(std::memory_order_acquire) : nullptr;
}

void LXCallStackTable::Insert(const LXCallStack& stack, const char* text)
{
    pthread_mutex_lock(&mMutex);
    Table* t = mTable.load(std::memory_order_relaxed);
    if (Slot* existing = Probe(t, stack, false)) {
        existing->value.store(text, std::memory_order_release);
        pthread_mutex_unlock(&mMutex);
        return;
    }
    if (t->used >= t->limit) {
        // At 76 used and none deleted, 76 * 20 = 1520 selects 1543 slots and a limit of 154.
        Table* grown = MakeTable(std::max(t->slotCount, (t->used - t->deleted) * 20));
        for (int i = 0; i < t->slotCount; ++i) {
            LXCallStack* key = t->slots[i].key.load(std::memory_order_relaxed);
            if (!key || key == reinterpret_cast<LXCallStack*>(intptr_t(-1)))
                continue;
            // Relaxed stores suffice while filling the new table, because readers cannot reach it
            // until mTable is stored with release.
            Slot* s = Probe(grown, *key, true);
            s->value.store(t->slots[i].value.load(std::memory_order_relaxed), std::memory_order_relaxed);
            s->key.store(key, std::memory_order_relaxed);
            ++grown->used;
        }
        FreeTable(mPrevious);   // readers of the previous table finish safely; older ones are gone
        mPrevious = t;
        mTable.store(grown, std::memory_order_release);
        t = grown;
    }
    if (LXCallStack* copy = CopyStack(stack)) {
        Slot* s = Probe(t, stack, true);
        if (s) {
            // The value must be stored before the key: a lock-free reader that finds the key then
            // also finds its text. Reversed, Find could match the stack and return null.
            s->value.store(text, std::memory_order_release);
            s->key.store(copy, std::memory_order_release);
            ++t->used;
        } else {
            std::free(copy);
        }
    }
    pthread_mutex_unlock(&mMutex);
}

// The slot count and limit are fixed before a table is published, so no lock is needed, unlike for
// the used count, which Insert changes under the mutex.
int LXCallStackTable::GetSlotCount() const { return mTable.load(std::memory_order_acquire)->slotCount; }

int LXCallStackTable::GetUsed() const
{
    auto* self = const_cast<LXCallStackTable*>(this);
    pthread_mutex_lock(&self->mMutex);
    const int used = mTable.load(std::memory_order_relaxed)->used;
    pthread_mutex_unlock(&self->mMutex);
    return used;
}

int LXCallStackTable::GetLimit() const { return mTable.load(std::memory_order_acquire)->limit; }
