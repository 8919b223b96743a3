#pragma once
// Descriptive records: the declaration registry in serialised form ('mxSg', 'mxEM', 'mxEC', 'mxMO'), the
// descriptor tree of a remote object ('MxDM'), an object's identity in a process ('OjSp') and the wire
// form of a counted reference ('SmPt').

#include "rpc/MxElement.h"
#include "rpc/MxMethodRegistry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// A node of an object's descriptor tree; the tree owns its nodes.
struct MxObjectDescriptor {
    MxObjectDescriptor* parent = nullptr;
    uint64_t identity = 0;
    std::string className;
    std::vector<std::unique_ptr<MxObjectDescriptor>> children;

    /// Resets the node and reads an 'MxDM' element into it (recursively); protocol error on any other shape.
    void Read(const uint8_t* element);
    MxElement Write() const;
};

/// 'OjSp': {MxUID, 64-bit object identity}, exactly 24 bytes.
struct MxObjectSpec {
    MxUID uid{};
    uint64_t identity = 0;
};
MxElement MxWriteObjectSpec(const MxObjectSpec& spec);
MxObjectSpec MxReadObjectSpec(const uint8_t* element);

/// 'SmPt': {type 14 reference, 'MuID' of the exporter, type 8 export id}.
struct MxCountedPointer {
    uint64_t reference = 0;
    MxUID exporter{};
    int32_t exportID = 0;
};
MxElement MxWriteCountedPointer(const MxCountedPointer& pointer);
MxCountedPointer MxReadCountedPointer(const uint8_t* element);

MxElement MxWriteSignatureRecord(const char* signature);        // 'mxSg'
std::string MxReadSignatureRecord(const uint8_t* element);
MxElement MxWriteMethodRecord(const MxStubMethod& method);      // 'mxEM'
std::unique_ptr<MxStubMethod> MxReadMethodRecord(const uint8_t* element);
MxElement MxWriteClassRecord(const MxStubClass& cls);           // 'mxEC'
std::unique_ptr<MxStubClass> MxReadClassRecord(const uint8_t* element);
MxElement MxWriteRegistryRecord(const MxStubRegistry& registry); // 'mxMO'
std::unique_ptr<MxStubRegistry> MxReadRegistryRecord(const uint8_t* element);
