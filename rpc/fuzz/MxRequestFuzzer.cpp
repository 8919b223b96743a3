// Feeds arbitrary bytes to the element reader and to the dispatcher as a request.
#include "rpc/MxElement.h"
#include "rpc/MxTransport.h"

#include "foundation/LException.h"

#include <cstring>

namespace {
class NullTransport : public MxTransport {
public:
    NullTransport() : MxTransport(false, 0) {}
    int32_t SendAndReceive(MxElement&, const MxElement&) override { return -1; }
};

void Walk(const uint8_t* container, int depth)
{
    MxElementReader r(container);
    while (const uint8_t* child = r.Next()) {
        MxElement copy;
        try {
            MxReadTypedElement(copy, child);
        } catch (const LException&) {
        }
        (void)MxStringOf(child);
        if (depth < 8)
            Walk(child, depth + 1);
    }
}
}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    // The transports hand the dispatcher whole elements: make the header's length match the bytes.
    MxElement request(MxLoad32(data), uint32_t(size - 8), data + 8);
    Walk(request.Bytes(), 0);
    static NullTransport* transport = new NullTransport;
    MxElement reply;
    (void)transport->ServeRequest(reply, request);
    (void)transport->Close(0);
    return 0;
}
