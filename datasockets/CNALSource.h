#pragma once
// Turns a byte stream into a sequence of NAL-unit blocks, so that a second bit reader can read the payloads
// in block mode.

#include "datasockets/CBitBufferSource.h"
#include "datasockets/CBitSource.h"
#include "datasockets/CDataPullNONSocket.h"

#include <cstdint>

/// Its own base part is the bit reader it scans; the block interface it offers is AsBlockSource().
class CNALSource : public CBitSource, private CBitBufferSource {
public:
    /// Scans source through a buffered reader of the given settings. A unit that ends fewer than
    /// minimumTailBits before the end of the buffered data is copied (refills keep that many bits behind
    /// a request, so that happens only near the end of the stream).
    CNALSource(CDataPullNONSocket* source, int32_t capacity, int32_t granularity, int32_t threshold, int32_t guard,
               int32_t minimumTailBits);
    ~CNALSource() override;

    /// The next unit: in place, or (when it holds emulation-prevention bytes or ends too close to the end of
    /// the data) a copy without them followed by 6 zero bytes. Valid until the next call. Null at the end,
    /// or when the reader is not byte-aligned.
    uint8_t* Next(int32_t& length) override;
    /// Does nothing: units live in the reader's buffer or the copy buffer.
    void Release(uint8_t* block, int32_t length) override;

    CBitBufferSource* AsBlockSource() { return this; }
    /// Whether the last unit handed out was a copy.
    bool LastWasCopied() const { return mLastCopied; }

private:
    CBitSource* mReader;
    int32_t mMinimumTail;
    uint8_t* mCopyBuffer = nullptr;
    int32_t mCopyBufferSize = 0;
    bool mLastCopied = false;
};
