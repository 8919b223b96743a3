#pragma once
// The channel through which other threads reach a thread blocked in a socket wait: a non-blocking
// AF_UNIX stream socket pair whose read end every wait of the socket watches. Each control message is two
// 32-bit words; the waiting thread drains it and hands it to HandleMessage.

#include "foundation/CCountedObject.h"

#include <cstdint>

class CNetworkSocketControlAgent : public virtual CCountedObject {
public:
    /// Makes the socket pair; -50 when it cannot be made.
    CNetworkSocketControlAgent();
    /// Closes both ends.
    ~CNetworkSocketControlAgent() override;
    CNetworkSocketControlAgent(const CNetworkSocketControlAgent&) = delete;
    CNetworkSocketControlAgent& operator=(const CNetworkSocketControlAgent&) = delete;

    /// Called by the waiting thread for each message drained; does nothing here.
    virtual void HandleMessage(int32_t word0, int32_t word1);
    /// Brackets every blocking system call of the socket on its owner thread; 0 and nothing here.
    virtual void* EnterBlocking();
    virtual void LeaveBlocking(void* token);

    /// Writes one message (8 bytes, host order) without waiting; any thread. Returns what the write gave.
    int SendControl(int32_t word0, int32_t word1);
    /// Reads one message and hands it to HandleMessage when all 8 bytes came.
    void DrainControl();

    int GetReadDescriptor() const { return mReadEnd; }
    int GetWriteDescriptor() const { return mWriteEnd; }

private:
    int mWriteEnd = -1;
    int mReadEnd = -1;
};
