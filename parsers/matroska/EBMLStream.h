#pragma once
// Buffered big-endian reader over a file descriptor, read through positioned reads, with the EBML
// variable-length integer encoding.

#include <cstdint>

struct EBMLBinary;

struct EBMLStream {
    int fd = -1;              // 0 or negative: no file
    int64_t fileSize = 0;     // from fstat, 0 when unknown
    uint8_t* buffer = nullptr;  // read-ahead window; the allocation is capacity + 4096 bytes
    int length = 0;           // valid bytes in buffer
    int capacity = 0;         // usable size of buffer
    int cursor = 0;           // index in buffer of the next byte
    int64_t base = 0;         // file offset of buffer[0]

    // Allocates the 8192-byte window (capacity 4096), then as Reset. -108 when that fails.
    int Init(int newFd);
    // Sets the descriptor and the file size, empties the window and keeps the buffer.
    void Reset(int newFd);
    void Release();

    int64_t Tell() const { return base + cursor; }
    // Clamps to [0, fileSize] (then returns -1, else the offset); moves only the cursor inside the window.
    int64_t Seek(int64_t offset);
    int64_t Remaining() const { return fileSize - Tell(); }
    // Makes at least need bytes available from the position if the file has them; the bytes available.
    int Fill(int need);
    int Available() const { return length - cursor; }

    // The length read (1..8), -39 at the file end, -208 without a marker bit within maxLength bytes.
    int ReadVInt(int maxLength, uint64_t* value);
    int ReadSignedVInt(int maxLength, int64_t* value);
    // An id of at most 4 bytes with its marker bit kept in the value.
    int ReadID(uint32_t* id);
    int ReadUnsigned(int n, uint64_t* value);
    int ReadSigned(int n, int64_t* value);
    int ReadFloat(int n, double* value);
    int ReadBytes(void* dst, int n);
    // Replaces *field by a NUL-terminated copy of the next n bytes; on failure *field is null.
    int ReadString(int64_t n, char** field);
    // Replaces the binary's data by a copy of the next n bytes and records their size and position.
    int ReadBinary(int64_t n, EBMLBinary* binary);
    // Sums bytes while they are 255; the bytes consumed, -39 when limit bytes are all 255 or the file ends.
    int ReadXiphLaceSize(int64_t limit, int* value);

    // Fixed-width reads: when fewer bytes remain they consume what is left and give 0.
    int ReadU8();
    int ReadS8();
    int ReadU16();
    int ReadS16();
    int ReadU24();
    int ReadS24();
    int ReadU32();

private:
    uint64_t ReadFixed(int n);
};
