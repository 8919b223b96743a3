/*
 * Forwards an exporter's progress messages to the client object behind a proxy and returns the
 * client's answer. Progress and RegisterPeer use the same stub, so the key declared at
 * registration is the one called later.
 */
#include "qt64/QT64MoviePropertyProgressObject.h"

namespace {

using Self = QT64MoviePropertyProgressObject;

MxStub<short(QT64Movie, short, short, QT64Fixed)>& ProgressCall()
{
    // Made on first use and never deleted, so the returned reference stays valid until the process
    // ends.
    static auto* stub = new MxStub<short(QT64Movie, short, short, QT64Fixed)>(
        kMxPeerVirtual, "QT64MoviePropertyProgressObject::Progress",
        {"OSErr", "QT64Movie", "short", "short", "QT64Fixed"});
    return *stub;
}

}   // namespace

OSErr QT64MoviePropertyProgressObject::Progress(QT64Movie movie, short message, short operation, QT64Fixed percentDone)
{
    static char site;
    return ProgressCall().CallOn(MxPeerBindings().Find(&site, BoundModule()), BoundObjectID(), movie, message,
                                 operation, percentDone);
}

bool QT64MoviePropertyProgressObject::RegisterPeer()
{
    static const bool done = [] {
        MxDeclareMethod(ProgressCall().Signature(), false);
        return MxRegisterPeerOps<Self>();
    }();
    return done;
}

namespace QT64 {

MxObjectRef NewMoviePropertyProgressObject(const MxObjectSpec& client)
{
    auto* proxy = new Self;
    // An identity of 0 or a default uid leaves the proxy unbound, and Progress then throws.
    if (client.identity != 0 && !(client.uid == MxUID{}))
        proxy->Bind(client);
    return MxObjectRef{proxy->PeerID()};
}

}   // namespace QT64
