#pragma once
// A byte source with 32-bit positions: the supplier of the buffered byte reader. Not a data socket: no
// reference count, no frames, no sideband data.

#include <cstdint>

/// GetLength's answer when the length is not available.
constexpr int32_t kNONLengthUnknown = -2147483647;

class CDataPullNONSocket {
public:
    virtual ~CDataPullNONSocket() = default;
    /// Bytes read into destination from position (fewer at the end of the data).
    virtual int32_t Read(void* destination, int32_t bytes, int32_t position) = 0;
    /// The length in bytes, or kNONLengthUnknown.
    virtual int32_t GetLength() = 0;
};
