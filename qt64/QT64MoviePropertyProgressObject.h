#pragma once
// The proxy of a client's progress receiver: its one method calls the client object over the link.

#include "qt64/QT64ProxyRef.h"
#include "qt64/QT64Types.h"

#include <LowArena.h>

class QT64MoviePropertyProgressObject : public MxPeer<QT64MoviePropertyProgressObject>, public CLowArenaObject {
public:
    /// The remote destructor takes a target of 0 as nothing to do.
    static constexpr bool kDestroyNullIsNothing = true;

    QT64MoviePropertyProgressObject() = default;

    /// The client's answer to one progress message; an unbound proxy throws "unresolvable stub".
    OSErr Progress(QT64Movie movie, short message, short operation, QT64Fixed percentDone);

    /// The peer operations and the client key; once per process.
    static bool RegisterPeer();
};

template <> struct MxWire<QT64MoviePropertyProgressObject*> : QT64ProxyWire<QT64MoviePropertyProgressObject> {
};
template <> struct MxTarget<QT64MoviePropertyProgressObject> : QT64ProxyTarget<QT64MoviePropertyProgressObject> {
};

namespace QT64 {
MxObjectRef NewMoviePropertyProgressObject(const MxObjectSpec& client);
}   // namespace QT64
