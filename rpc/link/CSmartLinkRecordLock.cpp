#include "rpc/link/CSmartLinkRecordLock.h"

CSmartTransport::LinkKey CSmartLinkRecordLock::GetKey()
{
    LXMutexHolder hold(mKeyMutex);
    return mKey;
}

bool CSmartLinkRecordLock::Lock(MxTransport& transport, LXTimedLock& lock, CSmartTransport* smart)
{
    if (!transport.IsReady())
        return false;
    const bool owned = transport.GetOwnerThread() != 0;
    int32_t kind;
    {
        LXMutexHolder hold(mKeyMutex);
        if (mKey.kind == CSmartTransport::kNewSharedLink) {
            // First use: from now on any thread may share it.
            mKey = {CSmartTransport::kSharedLink, 0, false};
            transport.SetOwnerThread(0);
            (void)lock.Lock(kLXDeadlineForever);
            return true;
        }
        kind = mKey.kind;
    }
    switch (kind) {
    case CSmartTransport::kThreadLink:
        if (!owned)
            (void)lock.Lock(kLXDeadlineForever);
        return true;
    case CSmartTransport::kSharedLink:
        return owned || lock.Lock(kLXDeadlineImmediate);
    case CSmartTransport::kDefaultLink:
        if (owned || lock.Lock(kLXDeadlineImmediate))
            return true;
        // The caller holds a call begun on this transport and gives it back only when this returns, so
        // nothing may escape from here; a failed link is retried at the thread's next busy call, and a
        // pending stop is raised again at its next wait.
        if (smart) {
            try {
                smart->AddThreadLink();
            } catch (...) {
            }
        }
        return false;
    default:
        return false;
    }
}
