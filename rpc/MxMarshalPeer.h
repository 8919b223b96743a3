#pragma once
// The module that the values marshalled on this thread are being sent to. A value whose wire form lets
// the receiver reach this process's memory (a region reference) is granted to that module only, so a
// third process that learns the reference cannot map the memory.

#include "foundation/MxUID.h"

/// Names the receiving module of what this thread marshals while the scope lives; scopes nest.
class MxMarshalPeerScope {
public:
    explicit MxMarshalPeerScope(const MxUID& peer);
    ~MxMarshalPeerScope();
    MxMarshalPeerScope(const MxMarshalPeerScope&) = delete;
    MxMarshalPeerScope& operator=(const MxMarshalPeerScope&) = delete;

private:
    const MxUID* mPrevious;
    MxUID mPeer;
};

/// The innermost scope's module on this thread; null outside every scope.
const MxUID* MxCurrentMarshalPeer();
