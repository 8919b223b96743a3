/*
 * Lets code in this process call a data-source object that lives in a client, and defines how the
 * get-data record crosses the link. A proxy is made from the client's object reference; each of
 * its calls then finds the binding for its call site and module and sends the object's ID along
 * with the arguments. Calls and registration share one set of stubs, so the keys declared are the
 * keys called. Read and Write must be changed together.
 */
#include "qt64/QT64MoviePropertyDataSourceObject.h"

#include "sharedpool/CRawPointerArg.h"
#include "sharedpool/CSharedRawPointer.h"

#include <cstring>

QT64MovieExportGetDataParams64 MxWire<QT64MovieExportGetDataParams64>::Read(const uint8_t* element)
{
    if (!element || MxTagOf(element) != kQT64GetDataTag)
        MxThrowProtocolError();
    MxElementReader children(element);
    const uint8_t* words = children.Next();
    // The length has to match exactly, because the copy below takes 56 bytes without a further
    // check.
    if (!words || MxTagOf(words) != kQT64GetDataWordsTag || MxLengthOf(words) != 56)
        MxThrowProtocolError();
    QT64MovieExportGetDataParams64 record;
    std::memcpy(record.words, MxPayloadOf(words), 56);
    // The size is read as signed: 0xFFFFFFFF counts as -1, and the pointer is then resolved for 0
    // bytes instead of about 4 GB.
    const int32_t size = int32_t(record.words[QT64MovieExportGetDataParams64::kDataSize]);
    // No pointer element, or one of another tag, is the null pointer.
    record.data = CRawPointerArg(children.Next()).Resolve(size > 0 ? uint64_t(size) : 0);
    return record;
}

void MxWire<QT64MovieExportGetDataParams64>::Write(MxElement& container, const QT64MovieExportGetDataParams64& record)
{
    // The words go in before the pointer because Read takes the children in that order.
    MxElement e(kQT64GetDataTag, 0);
    e.Append(MxElement(kQT64GetDataWordsTag, 56, record.words));
    e.Append(MarshalRawPointer(record.data));
    container.Append(e);
}

namespace {

using Self = QT64MoviePropertyDataSourceObject;

// The keys the proxy calls in the client, built once.
struct ClientCalls {
    MxStub<QT64TimeScale()> getTimeScale{
        kMxPeerVirtual, "QT64MoviePropertyDataSourceObject::GetTimeScale", {"QT64TimeScale"}, true};
    // The type names give the result first and then the parameters in order, so they have to
    // change along with the template signature.
    MxStub<short(int, QT64OSType, QT64Handle)> getProperty{
        kMxPeerVirtual, "QT64MoviePropertyDataSourceObject::GetProperty", {"OSErr", "int", "QT64OSType", "QT64Handle"}};
    MxStub<short(QT64MovieExportGetDataParams64&)> getData{
        kMxPeerVirtual, "QT64MoviePropertyDataSourceObject::GetData", {"OSErr", "QT64MovieExportGetDataParams64 &"}};
};
ClientCalls& Calls()
{
    static ClientCalls* calls = new ClientCalls;   // lives as long as the process
    return *calls;
}

// One binding per client module and call site, shared by every proxy of that module.
MxMethodBinding& ClientBinding(const void* site, const MxUID& module) { return MxPeerBindings().Find(site, module); }

}   // namespace

QT64TimeScale QT64MoviePropertyDataSourceObject::GetTimeScale() const
{
    // Only the address of this variable matters: it gives the method a binding key of its own,
    // distinct from those of the other calls.
    static char site;
    return Calls().getTimeScale.CallOn(ClientBinding(&site, BoundModule()), BoundObjectID());
}

OSErr QT64MoviePropertyDataSourceObject::GetProperty(int trackID, QT64OSType property, QT64Handle value)
{
    static char site;
    return Calls().getProperty.CallOn(ClientBinding(&site, BoundModule()), BoundObjectID(), trackID, property, value);
}

OSErr QT64MoviePropertyDataSourceObject::GetData(QT64MovieExportGetDataParams64& record)
{
    static char site;
    return Calls().getData.CallOn(ClientBinding(&site, BoundModule()), BoundObjectID(), record);
}

bool QT64MoviePropertyDataSourceObject::RegisterPeer()
{
    // Initialising a local static runs the registration once, even when threads arrive together;
    // later calls return the stored result.
    static const bool done = [] {
        ClientCalls& c = Calls();
        MxDeclareMethod(c.getTimeScale.Signature(), false);
        MxDeclareMethod(c.getProperty.Signature(), false);
        MxDeclareMethod(c.getData.Signature(), false);
        return MxRegisterPeerOps<Self>();
    }();
    return done;
}

namespace QT64 {

MxObjectRef NewMoviePropertyDataSourceObject(const MxObjectSpec& client)
{
    auto* proxy = new Self;
    // With either part missing the proxy still exists and has an ID, but it stays unbound and its
    // client calls throw.
    if (client.identity != 0 && !(client.uid == MxUID{}))
        proxy->Bind(client);
    return MxObjectRef{proxy->PeerID()};
}

}   // namespace QT64
