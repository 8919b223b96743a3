/*
 * Converts stub registries, object descriptor trees, object specs and counted pointers to tagged
 * elements and back. Apart from the flat 24-byte object spec, a writer appends its fields to a
 * container in a fixed order, and the matching reader takes the children in that same order, so
 * the two must change together. Registry records nest class records, these nest method records,
 * and each method record holds a signature record. A wrong tag raises the protocol error.
 */
#include "rpc/MxDescriptors.h"

#include "rpc/MxErrors.h"

#include <cstring>

namespace {
constexpr uint32_t kMxDM = FourCC("MxDM"), kOjSp = FourCC("OjSp"), kSmPt = FourCC("SmPt");
constexpr uint32_t kMxSg = FourCC("mxSg"), kMxEM = FourCC("mxEM"), kMxEC = FourCC("mxEC"), kMxMO = FourCC("mxMO");

// A null element fails like a wrong tag, so a reader can pass the result of Next straight on
// without testing it.
void Expect(const uint8_t* element, uint32_t tag)
{
    if (!element || MxTagOf(element) != tag)
        MxThrowProtocolError();
}
}   // namespace

// The node is emptied before the tag is checked, so nothing of its earlier content survives a
// throw. Children are read by the same method, so the recursion goes as deep as the elements nest.
void MxObjectDescriptor::Read(const uint8_t* element)
{
    parent = nullptr;
    identity = 0;
    className.clear();
    children.clear();
    Expect(element, kMxDM);
    MxElementReader r(element);
    identity = MxReadType9(r);
    className = MxReadString(r);
    while (const uint8_t* child = r.Next()) {
        auto node = std::make_unique<MxObjectDescriptor>();
        node->Read(child);
        // Set after Read, which resets parent to null; in the other order the link would be lost.
        node->parent = this;
        children.push_back(std::move(node));
    }
}

MxElement MxObjectDescriptor::Write() const
{
    MxElement e(kMxDM, 0);
    MxAppendType9(e, identity);
    MxAppendString(e, className.c_str());
    for (const auto& child : children)
        e.Append(child->Write());
    return e;
}

MxElement MxWriteObjectSpec(const MxObjectSpec& spec)
{
    uint8_t payload[24];
    std::memcpy(payload, spec.uid.words, 16);
    std::memcpy(payload + 16, &spec.identity, 8);
    return MxElement(kOjSp, 24, payload);
}

MxObjectSpec MxReadObjectSpec(const uint8_t* element)
{
    Expect(element, kOjSp);
    // The length is checked first because the copies below take 16 and 8 bytes without looking at
    // it.
    if (MxLengthOf(element) != 24)
        MxThrowProtocolError();
    MxObjectSpec spec;
    std::memcpy(spec.uid.words, MxPayloadOf(element), 16);
    std::memcpy(&spec.identity, MxPayloadOf(element) + 16, 8);
    return spec;
}

MxElement MxWriteCountedPointer(const MxCountedPointer& pointer)
{
    MxElement e(kSmPt, 0);
    e.Append(MxMakeTyped(14, pointer.reference));
    MxAppendMxUID(e, pointer.exporter);
    MxAppendType8(e, pointer.exportID);
    return e;
}

MxCountedPointer MxReadCountedPointer(const uint8_t* element)
{
    Expect(element, kSmPt);
    MxElementReader r(element);
    MxCountedPointer p;
    MxReadTypedValue(r.Next(), 14, &p.reference, 8);
    p.exporter = MxReadMxUID(r);
    p.exportID = MxReadType8(r);
    return p;
}

MxElement MxWriteSignatureRecord(const char* signature)
{
    MxElement e(kMxSg, 0);
    MxAppendString(e, signature);
    return e;
}

std::string MxReadSignatureRecord(const uint8_t* element)
{
    Expect(element, kMxSg);
    MxElementReader r(element);
    return MxReadString(r);
}

MxElement MxWriteMethodRecord(const MxStubMethod& method)
{
    MxElement e(kMxEM, 0);
    e.Append(MxWriteSignatureRecord(method.signature.Text()));
    return e;
}

std::unique_ptr<MxStubMethod> MxReadMethodRecord(const uint8_t* element)
{
    Expect(element, kMxEM);
    MxElementReader r(element);
    auto m = std::make_unique<MxStubMethod>();
    m->signature = MxSignature::FromText(MxReadSignatureRecord(r.Next()).c_str());
    return m;
}

MxElement MxWriteClassRecord(const MxStubClass& cls)
{
    MxElement e(kMxEC, 0);
    MxAppendString(e, cls.name.c_str());
    e.Append(MxMakeTyped(2, uint8_t(cls.implementedHere ? 1 : 0)));
    for (const MxStubMethod* m : cls.methods)
        e.Append(MxWriteMethodRecord(*m));
    return e;
}

std::unique_ptr<MxStubClass> MxReadClassRecord(const uint8_t* element)
{
    Expect(element, kMxEC);
    MxElementReader r(element);
    auto cls = std::make_unique<MxStubClass>();
    cls->name = MxReadString(r);
    uint8_t flag;
    MxReadTypedValue(r.Next(), 2, &flag, 1);
    // Zero reads as false and a byte of any other value as true; the writer produces 0 or 1.
    cls->implementedHere = flag != 0;
    while (const uint8_t* child = r.Next()) {
        std::unique_ptr<MxStubMethod> m = MxReadMethodRecord(child);
        // m keeps ownership until AddMethod accepts the pointer, so a refused method is freed by m
        // while the error propagates.
        if (!cls->AddMethod(m.get()))
            MxThrowProtocolError();   // the class frees the methods read so far
        (void)m.release();
    }
    return cls;
}

MxElement MxWriteRegistryRecord(const MxStubRegistry& registry)
{
    MxElement e(kMxMO, 0);
    MxAppendString(e, registry.moduleName.c_str());
    for (const MxStubClass* c : registry.classes)
        e.Append(MxWriteClassRecord(*c));
    return e;
}

std::unique_ptr<MxStubRegistry> MxReadRegistryRecord(const uint8_t* element)
{
    Expect(element, kMxMO);
    MxElementReader r(element);
    auto registry = std::make_unique<MxStubRegistry>();
    registry->moduleName = MxReadString(r);
    while (const uint8_t* child = r.Next()) {
        std::unique_ptr<MxStubClass> cls = MxReadClassRecord(child);
        // The same hand-over as for methods: cls lets go of the class once the registry has
        // accepted it.
        if (!registry->AddClass(cls.get()))
            MxThrowProtocolError();
        (void)cls.release();
    }
    return registry;
}
