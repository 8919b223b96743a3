#pragma once
// A pull socket that reverses the byte order of every frame read through it, in place.

#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>

/// Reverses the bytes of frames frames of frameSize bytes in place (size 1: unchanged). Buffers on a
/// 16-byte boundary with frames of 2 or 4 bytes go eight frames at a time through vector shifts and masks.
void SwapFramesInPlace(void* buffer, int64_t frames, int32_t frameSize);
/// The same, from data into out (which may not overlap it).
void SwapFramesCopy(const void* data, void* out, int64_t frames, int32_t frameSize);

/// The frame size is the inner socket's: the width of the values swapped.
class CEndianSwapperPullSocket : public CDataPullSocket {
public:
    explicit CEndianSwapperPullSocket(CDataPullSocket& inner);
    ~CEndianSwapperPullSocket() override = default;

    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override;
    int64_t GetLength() override { return mInner->GetLength(); }

private:
    CCountedPtr<CDataPullSocket> mInner;
};
