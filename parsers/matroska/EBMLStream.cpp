/*
 * Reads big-endian numbers, EBML integers, strings and binaries through one movable window over a
 * file. The window holds length valid bytes that begin at file offset base, and cursor marks the
 * next byte, so the position is always base + cursor. Readers first call Fill to get enough bytes
 * into the window, then decode at cursor and advance it. Init has to supply the buffer before
 * reading; Reset switches descriptors and keeps it. Failures come back as negative codes, except
 * in the fixed-width readers, which give 0.
 */
#include "EBMLStream.h"
#include "EBMLWalker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kSlack = 4096;        // the allocation always exceeds capacity by this much
constexpr int kStartCapacity = 4096;
constexpr int kGrowthFloor = 65536;
constexpr int kReadAhead = 16;

}  // namespace

int EBMLStream::Init(int newFd)
{
    // Frees the earlier window first, so Init may be called again on the same stream. The old
    // descriptor is not closed here.
    std::free(buffer);
    buffer = static_cast<uint8_t*>(std::calloc(1, kStartCapacity + kSlack));
    capacity = buffer ? kStartCapacity : 0;
    Reset(newFd);
    return buffer ? 0 : -108;
}

void EBMLStream::Reset(int newFd)
{
    fd = newFd;
    length = cursor = 0;
    base = 0;
    fileSize = 0;
    struct stat st;
    // If fstat fails, fileSize stays 0, and Fill then treats every position as the file end and
    // reads nothing.
    if (fd > 0 && fstat(fd, &st) == 0)
        fileSize = st.st_size;
}

void EBMLStream::Release()
{
    std::free(buffer);
    buffer = nullptr;
    capacity = length = cursor = 0;
}

int64_t EBMLStream::Seek(int64_t offset)
{
    int64_t result = offset;
    if (offset < 0) {
        offset = 0;
        result = -1;
    } else if (offset > fileSize) {
        offset = fileSize;
        result = -1;
    }
    // The window end itself counts as outside: with base 100 and length 50, offset 149 only moves
    // the cursor, while 150 empties the window and restarts it there. Either way Tell() equals the
    // clamped offset.
    if (offset >= base && offset < base + length) {
        cursor = static_cast<int>(offset - base);
    } else {
        base = offset;
        length = cursor = 0;
    }
    return result;
}

int EBMLStream::Fill(int need)
{
    const int64_t position = Tell();
    // The request is cut to what the file still holds, so near the end Fill can return fewer bytes
    // than need. Callers must compare the result with their own count.
    int64_t wanted = std::max(need, 0);
    wanted = std::min<int64_t>(wanted, std::max<int64_t>(fileSize - position, 0));
    if (length - cursor >= wanted)
        return length - cursor;
    // Refills end on a 16-byte file boundary, so later small reads rarely need a read of their own.
    int64_t end = (position + wanted + 15) & ~int64_t{15};
    end = std::min(end, fileSize);
    // Example in a large file: position 100 and need 16 give end (116 + 15) & ~15 = 128, so 28
    // bytes are wanted. With 4 already buffered, missing is 24.
    const int64_t bytes = end - position;
    const int64_t missing = bytes - (length - cursor);
    if (length + missing > capacity) {
        // When the wanted bytes fit the buffer, the unread tail slides to the front. The ranges
        // can overlap, hence memmove.
        if (bytes <= capacity) {
            std::memmove(buffer, buffer + cursor, length - cursor);
        } else {
            // Growth starts at 65536 at least and doubles: a request for 100000 bytes gives
            // 131072. A failure here returns before any member changes, leaving the old window
            // usable.
            int64_t newCapacity = std::max(capacity, kGrowthFloor);
            while (newCapacity < bytes)
                newCapacity *= 2;
            if (newCapacity > INT32_MAX - kSlack)
                return length - cursor;
            auto* grown = static_cast<uint8_t*>(std::calloc(1, newCapacity + kSlack));
            if (!grown)
                return length - cursor;
            if (buffer)
                std::memcpy(grown, buffer + cursor, length - cursor);
            std::free(buffer);
            buffer = grown;
            capacity = static_cast<int>(newCapacity);
        }
        // Both paths above put the unread bytes at index 0. Moving base forward by cursor before
        // clearing it keeps Tell() unchanged.
        base += cursor;
        length -= cursor;
        cursor = 0;
    }
    if (fd > 0 && buffer) {
        // pread takes an explicit offset, so the descriptor's own file position is neither used
        // nor moved. An error or short read just leaves fewer bytes available.
        const ssize_t got = pread(fd, buffer + length, missing, base + length);
        if (got > 0)
            length += static_cast<int>(got);
    }
    return length - cursor;
}

int EBMLStream::ReadVInt(int maxLength, uint64_t* value)
{
    if (maxLength < 1 || maxLength > 8)
        maxLength = 8;
    if (length - cursor < maxLength)
        Fill(kReadAhead);
    const int available = length - cursor;
    if (available <= 0)
        return -39;
    const uint8_t first = buffer[cursor];
    int n = 1;
    // The count of leading zero bits in the first byte gives the length: 0x80 and above is one
    // byte, 0x40 to 0x7F two, and 0x01 eight.
    while (n <= maxLength && !(first & (0x80 >> (n - 1))))
        ++n;
    if (n > maxLength)
        return -208;
    if (available < n)
        return -39;
    // The mask drops the marker bit. For bytes 41 2C, n is 2 and the mask 0x3F, leaving 1, and the
    // loop makes (1 << 8) | 0x2C = 300. The cursor moves only after success.
    uint64_t v = first & ((0x80 >> (n - 1)) - 1);
    for (int i = 1; i < n; ++i)
        v = (v << 8) | buffer[cursor + i];
    cursor += n;
    *value = v;
    return n;
}

// Subtracts a bias of 2^(7n-1) - 1 from the unsigned value. For one byte the bias is 63, so 0x80
// gives -63, 0xBF gives 0 and 0xFF gives 64.
int EBMLStream::ReadSignedVInt(int maxLength, int64_t* value)
{
    uint64_t raw = 0;
    const int n = ReadVInt(maxLength, &raw);
    if (n < 0)
        return n;
    *value = static_cast<int64_t>(raw) - ((int64_t{1} << (7 * n - 1)) - 1);
    return n;
}

// Puts back the marker bit that ReadVInt removed, at bit 7n: bytes 42 86 decode to 0x0286, and
// adding 0x4000 gives 0x4286. Schema ids must therefore include the marker.
int EBMLStream::ReadID(uint32_t* id)
{
    uint64_t raw = 0;
    const int n = ReadVInt(4, &raw);
    if (n < 0)
        return n;
    *id = static_cast<uint32_t>(raw | (uint64_t{1} << (7 * n)));
    return n;
}

// Does no bounds check; callers must have had Fill confirm n bytes first.
uint64_t EBMLStream::ReadFixed(int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | buffer[cursor + i];
    cursor += n;
    return v;
}

int EBMLStream::ReadUnsigned(int n, uint64_t* value)
{
    if (n < 1 || n > 8)
        return -50;
    if (Fill(std::max(n, kReadAhead)) < n)
        return -39;
    *value = ReadFixed(n);
    return n;
}

int EBMLStream::ReadSigned(int n, int64_t* value)
{
    uint64_t raw = 0;
    const int result = ReadUnsigned(n, &raw);
    if (result < 0)
        return result;
    // Moves the value's top bit to bit 63 so that the right shift extends the sign: one byte 0xFE
    // is shifted by 56 and comes back as -2.
    const int shift = 64 - 8 * n;
    *value = static_cast<int64_t>(raw << shift) >> shift;
    return n;
}

int EBMLStream::ReadFloat(int n, double* value)
{
    if (n != 4 && n != 8)
        return -50;
    uint64_t raw = 0;
    const int result = ReadUnsigned(n, &raw);
    if (result < 0)
        return result;
    if (n == 4) {
        float f;
        const uint32_t bits = static_cast<uint32_t>(raw);
        std::memcpy(&f, &bits, 4);
        *value = f;
    } else {
        std::memcpy(value, &raw, 8);
    }
    return n;
}

int EBMLStream::ReadBytes(void* dst, int n)
{
    if (n < 0)
        return -50;
    if (Fill(std::max(n, kReadAhead)) < n)
        return -39;
    if (n > 0)
        std::memcpy(dst, buffer + cursor, n);
    cursor += n;
    return n;
}

int EBMLStream::ReadString(int64_t n, char** field)
{
    // The old string goes before any check, so every error path leaves the field null. The field
    // must hold null or a malloc'd pointer on entry.
    std::free(*field);
    *field = nullptr;
    if (n < 0)
        return -50;
    // A size beyond the file cannot be read; refusing it first keeps a few input bytes from asking
    // for a huge allocation.
    if (n > Remaining() || n > INT32_MAX - 1)
        return -39;
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (!copy)
        return -108;
    const int result = ReadBytes(copy, static_cast<int>(n));
    if (result < 0) {
        std::free(copy);
        return result;
    }
    copy[n] = 0;
    *field = copy;
    return 0;
}

int EBMLStream::ReadBinary(int64_t n, EBMLBinary* binary)
{
    std::free(binary->data);
    binary->data = nullptr;
    binary->size = 0;
    binary->position = Tell();
    if (n < 0)
        return -50;
    if (n > Remaining() || n > INT32_MAX)
        return -39;
    // An empty binary still gets a one-byte allocation, so null data after the call means failure,
    // not size 0.
    auto* copy = static_cast<uint8_t*>(std::malloc(n > 0 ? n : 1));
    if (!copy)
        return -108;
    const int result = ReadBytes(copy, static_cast<int>(n));
    if (result < 0) {
        std::free(copy);
        return result;
    }
    binary->data = copy;
    binary->size = static_cast<int>(n);
    return 0;
}

// Bytes 255, 255, 10 give 520 with 3 consumed. Bytes already taken stay consumed when the call
// fails.
int EBMLStream::ReadXiphLaceSize(int64_t limit, int* value)
{
    int64_t sum = 0;
    int consumed = 0;
    for (;;) {
        if (consumed >= limit)
            return -39;
        if (Fill(kReadAhead) < 1)
            return -39;
        const uint8_t byte = buffer[cursor++];
        ++consumed;
        sum += byte;
        if (byte != 255)
            break;
    }
    *value = static_cast<int>(std::min<int64_t>(sum, INT32_MAX));
    return consumed;
}

int EBMLStream::ReadU8()
{
    if (Fill(kReadAhead) < 1) {
        // Too few bytes also moves the position to the window end. A 0 result alone does not tell
        // this case from a stored zero.
        cursor = length;
        return 0;
    }
    return static_cast<int>(ReadFixed(1));
}

int EBMLStream::ReadS8() { return static_cast<int8_t>(ReadU8()); }

int EBMLStream::ReadU16()
{
    if (Fill(kReadAhead) < 2) {
        cursor = length;
        return 0;
    }
    return static_cast<int>(ReadFixed(2));
}

int EBMLStream::ReadS16() { return static_cast<int16_t>(ReadU16()); }

int EBMLStream::ReadU24()
{
    if (Fill(kReadAhead) < 3) {
        cursor = length;
        return 0;
    }
    return static_cast<int>(ReadFixed(3));
}

int EBMLStream::ReadS24()
{
    const int v = ReadU24();
    // Bit 23 is the sign: 0xFFFFFE becomes 16777214 - 16777216 = -2.
    return v & 0x800000 ? v - 0x1000000 : v;
}

int EBMLStream::ReadU32()
{
    if (Fill(kReadAhead) < 4) {
        cursor = length;
        return 0;
    }
    return static_cast<int>(static_cast<uint32_t>(ReadFixed(4)));
}
