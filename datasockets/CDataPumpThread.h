#pragma once
// The body of a thread that copies a pull socket into a push socket and, when the destination is a queue's
// output socket, closes the stream at the end.

#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"
#include "foundation/MxThreadRunner.h"

#include <cstdint>

/// Started like every MxThreadRunner, which deletes it when Run returns. A copy that throws leaves the queue
/// open (the consumer must not take a cut stream for a whole one); the code becomes the thread's exit code.
class CDataPumpThread : public MxThreadRunner {
public:
    /// frames kPositionCurrent copies everything (CopyTo); otherwise a range copy between the positions.
    CDataPumpThread(CDataPullSocket& source, CDataPushSocket& destination, int64_t frames, int64_t sourcePosition,
                    int64_t destinationPosition, int64_t blockFrames);
    ~CDataPumpThread() override;

    void Run() override;

private:
    CCountedPtr<CDataPullSocket> mSource;
    CCountedPtr<CDataPushSocket> mDestination;
    int64_t mFrames;
    int64_t mSourcePosition;
    int64_t mDestinationPosition;
    int64_t mBlockFrames;
};
