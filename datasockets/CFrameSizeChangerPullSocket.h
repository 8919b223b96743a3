#pragma once
// A pull socket that presents the inner socket's data in frames of another size.

#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>

/// n outer frames as inner frames: -50 unless n × outer is a whole number of inner frames (or overflows);
/// kPositionCurrent stays.
int64_t ConvertFrameCount(int64_t n, int32_t outerSize, int32_t innerSize);

/// Its own frame size is the outer size; counts, positions and sideband positions are converted.
class CFrameSizeChangerPullSocket : public CDataPullSocket {
public:
    /// Frame sizes (outer or inner) below 1 are -50.
    CFrameSizeChangerPullSocket(CDataPullSocket& inner, int32_t outerFrameSize);
    ~CFrameSizeChangerPullSocket() override = default;

    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override;
    /// The inner length in outer frames, rounded down.
    int64_t GetLength() override;

private:
    int64_t ToOuter(int64_t innerFrames) const;

    CCountedPtr<CDataPullSocket> mInner;
};
