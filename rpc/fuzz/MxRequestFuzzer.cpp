// Feeds arbitrary bytes to the element reader and to the dispatcher as a request. A 'Qcal' or 'Qlkp'
// whose 'MuID' starts with an even byte is aimed at this process, and a method id below 4 is replaced
// by the id of one of the methods registered here, so that the message entries read fuzzed arguments.
#include "rpc/MxElement.h"
#include "rpc/MxMethod.h"
#include "rpc/MxTransport.h"

#include "foundation/LException.h"

#include <cstring>

namespace {
class NullTransport : public MxTransport {
public:
    NullTransport() : MxTransport(false, 0) {}
    int32_t SendAndReceive(MxElement&, const MxElement&) override { return -1; }
};

int Sum(int a, int& b, unsigned c)
{
    b += a;
    return int(c) + b;
}
TCFString Text(const TCFString& a, TCFString& b, const std::string& c)
{
    b = a;
    return TCFString(c.c_str());
}
void Atoms(const MxAtomRef& in, MxAtom& out, double d, bool flag)
{
    out = MxAtom(MxElement(FourCC("qRwd"), in.Length(), in.Bytes()));
    (void)d;
    (void)flag;
}
long long Wide(unsigned long long a, short b, MxUID uid, TCFType<CFDataRef> data, TFSSpec& spec)
{
    spec = TFSSpec(spec.GetVolume(), spec.GetDirectoryID() + 1, spec.GetRawName());
    return (long long)(a + uint64_t(b) + uid.words[0] + (data ? CFDataGetLength(data) : 0));
}
const MxMethodRow kRows[] = {
    MxServe<&Sum>(kMxStatic, "Fuzz::Sum", {"int", "int", "int &", "unsigned"}),
    MxServe<&Text>(kMxStatic, "Fuzz::Text", {"TCFString", "const TCFString &", "TCFString &", "std::string"}),
    MxServe<&Atoms>(kMxStatic, "Fuzz::Atoms", {"void", "const MxAtomRef &", "MxAtom &", "double", "bool"}),
    MxServe<&Wide>(kMxStatic, "Fuzz::Wide", {"long long", "unsigned long long", "short", "MxUID", "TCFType<CFDataRef>", "TFSSpec &"}),
};
const bool kRegistered = MxRegisterMethods(kRows);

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

void AimAtThisProcess(MxElement& request)
{
    if (request.Tag() != FourCC("Qcal") && request.Tag() != FourCC("Qlkp"))
        return;
    MxElementReader r(request);
    uint8_t* uid = const_cast<uint8_t*>(r.Next());
    if (!uid || MxTagOf(uid) != FourCC("MuID") || MxLengthOf(uid) != 16 || (uid[8] & 1))
        return;
    std::memcpy(uid + 8, MxMakeProcessUID().words, 16);
    uint8_t* id = const_cast<uint8_t*>(r.Next());
    if (!id || MxTagOf(id) != MxTypedTag(9) || MxLengthOf(id) != 8)
        return;
    uint64_t value;
    std::memcpy(&value, id + 8, 8);
    if (value < 4) {
        value = uint64_t(uintptr_t(kRows[value].message));
        std::memcpy(id + 8, &value, 8);
    }
}
}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8 || !kRegistered)
        return 0;
    // The transports hand the dispatcher whole elements: make the header's length match the bytes.
    MxElement request(MxLoad32(data), uint32_t(size - 8), data + 8);
    Walk(request.Bytes(), 0);
    AimAtThisProcess(request);
    static NullTransport* transport = new NullTransport;
    MxElement reply;
    (void)transport->ServeRequest(reply, request);
    (void)transport->Close(0);
    return 0;
}
