/*
 * Both pops take from the one shared queue and differ only in deadline, endless or immediate, so
 * the consumer chooses whether to block.
 */
#include "CDataQueue.h"

#include "foundation/LXTime.h"

CDataQueue::CDataQueue() : mQueue(CCountedPtr<CDataBuffer>()) {}

CDataQueue::~CDataQueue() = default;

CCountedPtr<CDataBuffer> CDataQueue::Pop() { return mQueue.Pop(kLXDeadlineForever); }

CCountedPtr<CDataBuffer> CDataQueue::TryPop() { return mQueue.Pop(kLXDeadlineImmediate); }

void CDataQueue::Push(const CCountedPtr<CDataBuffer>& buffer) { mQueue.PushBack(buffer); }

int32_t CDataQueue::GetCount() const { return mQueue.GetCount(); }
