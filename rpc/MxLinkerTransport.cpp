/*
 * Joins two transport ends in one process by direct function calls: SendAndReceive passes a
 * request to the peer's entry, which serves it there and returns the reply in a block. Each end
 * holds the other's pointer and entry, and the end destroyed first has the other deleted through
 * that entry.
 */
#include "rpc/MxLinkerTransport.h"

#include "rpc/MxErrors.h"

#include <cstring>

MxLinkerTransport::MxLinkerTransport(MxLinkEntry peerEntry, const MxModuleList& modules)
    : MxTransport(true, 0), mPeerEntry(peerEntry)
{
    (void)SetModuleTable(modules);
    MxLinkRecord record{nullptr, &LinkEntry, this};
    const int32_t created = peerEntry ? peerEntry(nullptr, &record, nullptr, nullptr) : -1;
    // Success needs both status 0 and an answering end; status 0 without one is thrown as -1.
    if (created != 0 || !record.answering)
        MxThrowError(created != 0 ? created : -1);
    mPeer = record.answering;
    const int32_t status = Handshake(*this, 5);
    // A constructor that throws never runs its own destructor, so the answering end has to be
    // destroyed here.
    if (status != 0) {
        (void)mPeerEntry(mPeer, nullptr, nullptr, nullptr);
        mPeer = nullptr;
        mPeerEntry = nullptr;
        MxThrowError(status);
    }
}

MxLinkerTransport::MxLinkerTransport(MxLinkEntry entry, MxLinkerTransport* handle)
    : MxTransport(true, 0), mPeerEntry(entry), mPeer(handle)
{
    (void)SetModuleTable(MxListLocalModules());
}

MxLinkerTransport::~MxLinkerTransport()
{
    if (mPeerEntry && mPeer)
        (void)mPeerEntry(mPeer, nullptr, nullptr, nullptr);
    mPeerEntry = nullptr;
    mPeer = nullptr;
}

int32_t MxLinkerTransport::SendAndReceive(MxElement& received, const MxElement& message)
{
    if (message.IsEmpty() || !mPeerEntry || !mPeer)
        return -1;
    MxReplyBlock block;
    const int32_t status = mPeerEntry(mPeer, nullptr, &block, &message);
    // The block's content goes to received whatever the status is.
    block.MoveTo(received);
    return status;
}

int32_t MxLinkerTransport::LinkEntry(MxLinkerTransport* transport, MxLinkRecord* record, MxReplyBlock* block,
                                     const MxElement* request)
{
    try {
        if (!transport) {
            if (!record)
                return -1;
            record->answering = new MxLinkerTransport(record->entry, record->handle);
            return 0;
        }
        if (!request) {
            // The other end goes: this one must not call back while it is destroyed.
            transport->mPeerEntry = nullptr;
            transport->mPeer = nullptr;
            delete transport;
            return 0;
        }
        MxElement reply;
        const int32_t status = transport->ServeRequest(reply, *request);
        if (block) {
            // The old content is released before the pointer is overwritten, and the copy comes
            // from the block's own allocator because reply dies on return.
            block->Release();
            const uint32_t whole = reply.WholeSize();
            block->element = static_cast<uint8_t*>(block->allocate(block->context, whole));
            if (!block->element)
                return -1;
            std::memcpy(block->element, reply.Bytes(), whole);
            block->size = whole;
        }
        return status;
    } catch (...) {
        // Exceptions end here, whether from creating an end or serving a request; the calling end
        // sees only -1.
        return -1;
    }
}
