#pragma once
// The in-process link: two transport ends in one process that hand requests to each other directly,
// through the same session handshake as a link to another process (link cost 5).

#include "rpc/MxTransport.h"

class MxLinkerTransport;
struct MxLinkRecord;

/// The entry through which one end reaches the other: no transport creates the answering end from the
/// record; a transport without request destroys it; a transport with a request serves it into the block.
using MxLinkEntry = int32_t (*)(MxLinkerTransport* transport, MxLinkRecord* record, MxReplyBlock* block,
                                const MxElement* request);

struct MxLinkRecord {
    MxLinkerTransport* answering = nullptr;   // out: the end the entry created
    MxLinkEntry entry = nullptr;              // the initiating end's entry
    MxLinkerTransport* handle = nullptr;      // the initiating end
};

class MxLinkerTransport : public MxTransport {
public:
    /// Creates the answering end through peerEntry and runs the handshake; failures are thrown.
    MxLinkerTransport(MxLinkEntry peerEntry, const MxModuleList& modules);
    /// The answering end: advertises this process's module.
    MxLinkerTransport(MxLinkEntry entry, MxLinkerTransport* handle);
    /// Destroys the other end first.
    ~MxLinkerTransport() override;

    int32_t SendAndReceive(MxElement& received, const MxElement& message) override;
    static int32_t LinkEntry(MxLinkerTransport* transport, MxLinkRecord* record, MxReplyBlock* block,
                             const MxElement* request);

private:
    MxLinkEntry mPeerEntry = nullptr;
    MxLinkerTransport* mPeer = nullptr;
};
