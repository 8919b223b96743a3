#pragma once
// The key of the link record that a calling transport serves, and how one call takes that transport by
// the record's kind. The Mach and socket calling transports share it.

#include "rpc/link/CSmartTransport.h"

#include "rpc/MxTransport.h"

#include "foundation/LXMutex.h"
#include "foundation/LXThreadAnnotations.h"
#include "foundation/LXTimedLock.h"

class CSmartLinkRecordLock {
public:
    explicit CSmartLinkRecordLock(const CSmartTransport::LinkKey& key) : mKey(key) {}
    CSmartTransport::LinkKey GetKey();

    /// Takes the call lock of the transport, which must be ready: a thread link waits for it unless the
    /// transport is owned; a new shared link becomes a shared one at its first use (no owner from then
    /// on) and waits; a shared link takes it only when free; a busy default link asks the smart
    /// transport (when given) for a link of the calling thread's own and answers false.
    bool Lock(MxTransport& transport, LXTimedLock& lock, CSmartTransport* smart);

private:
    LXMutex mKeyMutex;
    CSmartTransport::LinkKey mKey LX_GUARDED_BY(mKeyMutex);
};
