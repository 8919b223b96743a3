#pragma once
// An MSB-first bit reader that takes its bytes from a buffered byte reader or block by block from a block
// source, with scanners for MPEG start codes, whole NAL units and AC-3 sync frames in either byte order.
// Bit counts are signed 32-bit: a window that would pass 2^31 - 1 bits ends there.

#include "datasockets/CBitBufferSource.h"
#include "datasockets/CDataBufferNONSocket.h"

#include <cstdint>
#include <memory>

/// A plain structure: the fields are the reader's state. Exactly one byte supplier is set.
struct CBitSource {
    /// Reads through the buffered reader, which it owns; refills keep margin bits in reserve beyond a request.
    CBitSource(std::unique_ptr<CDataBufferNONSocket> reader, int32_t margin);
    /// Reads block by block from blocks (borrowed); the first NextBlock loads the first block.
    CBitSource(CBitBufferSource* blocks, int32_t margin);
    ~CBitSource();
    CBitSource(const CBitSource&) = delete;
    CBitSource& operator=(const CBitSource&) = delete;

    /// The bits available from the bit position, at most n; a buffered reader is refilled first.
    int32_t EnsureBits(int32_t n);
    /// Block mode: hands the current block back and loads the next; false when there is none.
    bool NextBlock();
    /// Deletes the buffered reader, or hands the current block back.
    void Close();
    /// Moves to the next byte-aligned 32-bit big-endian word with (word & mask) == pattern followed by at
    /// least one byte, and returns it; 0 when the data ends. In block mode a match across blocks is not seen.
    uint32_t FindPattern(uint32_t mask, uint32_t pattern);
    /// Moves to the header of the next unit behind 00 00 01 and returns its length in bits (up to the next
    /// 00 00 01 or the end of the data); 0 when no start code is left. emulation: the unit holds 00 00 03.
    int32_t FindNALUnit(bool& emulation);
    /// Moves to the next plausible AC-3 sync word, 0B 77 or byte-swapped 77 0B (fscod 0 to 2, frmsizecod
    /// at most 37); false when the data ends. The outputs may hold a rejected candidate's values.
    bool FindAC3Sync(int32_t& fscod, int32_t& frmsizecod);
    /// EnsureBits, and -111 when fewer than n bits are available.
    void RequireBits(int32_t n);
    /// Replaces the last 4 bytes of the valid data by value (big-endian) and returns their old contents;
    /// -111 when fewer than 32 bits lie between the bit position and the end.
    uint32_t ReplaceLast32(uint32_t value);
    /// The bits [firstBit, endBit) of bytes as '<' 0s and 1s '>', at most maximum bit characters, in a buffer
    /// of the calling thread that the next call on that thread reuses.
    static const char* FormatBits(int32_t maximum, const uint8_t* bytes, int32_t firstBit, int32_t endBit);

    /// The absolute bit position of the bit at the bit position.
    int64_t GetAbsoluteBitPosition() const { return mBitsBefore + mBitPosition; }

    CDataBufferNONSocket* mBuffered = nullptr;
    CBitBufferSource* mBlockSource = nullptr;
    int32_t mEndBit = 0;
    uint8_t* mData = nullptr;
    uint8_t* mBlock = nullptr;
    int32_t mBlockLength = 0;
    int32_t mBitPosition = 0;
    int64_t mBitsBefore = 0;
    int32_t mMargin = 0;

private:
    void AlignToByte() { mBitPosition = (mBitPosition + 7) & ~7; }
};
