/*
 * Tracks the current peer per thread; each scope restores its predecessor, so scopes must end in
 * reverse order.
 */
#include "rpc/MxMarshalPeer.h"

namespace {
thread_local const MxUID* tCurrentPeer = nullptr;
}   // namespace

MxMarshalPeerScope::MxMarshalPeerScope(const MxUID& peer) : mPrevious(tCurrentPeer), mPeer(peer)
{
    tCurrentPeer = &mPeer;
}

MxMarshalPeerScope::~MxMarshalPeerScope() { tCurrentPeer = mPrevious; }

const MxUID* MxCurrentMarshalPeer() { return tCurrentPeer; }
