#pragma once
// The methods that the region test peer serves: memory it allocates, reads and writes for the test, and
// pointers into it that travel as raw-pointer elements.

#include "sharedpool/CSharedRawPointer.h"

#include "rpc/MxMethod.h"

/// A plain pointer as a remote value: marshalled by address ('ShRP', 'vmAd' or null).
struct CTestRawAddress {
    void* address = nullptr;
};
template <>
struct MxWire<CTestRawAddress> {
    using Local = CTestRawAddress;
    static CTestRawAddress Read(const uint8_t* element) { return {UnmarshalRawPointer(element)}; }
    static void Write(MxElement& c, const CTestRawAddress& v) { c.Append(MarshalRawPointer(v.address)); }
};

/// Signature rows shared by the peer's table and the test's stubs.
#define REGION_PEER_NEW_FD "RegionPeer::NewFdMemory", {"void *", "unsigned long long", "int"}
#define REGION_PEER_POINTER "RegionPeer::PointerInto", {"void *", "int", "unsigned long long"}
#define REGION_PEER_PLAIN "RegionPeer::NewUnsentFdMemory", {"unsigned long long", "unsigned long long"}
#define REGION_PEER_PEEK "RegionPeer::Peek", {"int", "int", "unsigned long long"}
#define REGION_PEER_POKE "RegionPeer::Poke", {"void", "int", "unsigned long long", "int"}
#define REGION_PEER_FREE "RegionPeer::Free", {"void", "int"}
#define REGION_PEER_HEAP "RegionPeer::HeapPointer", {"void *"}
#define REGION_PEER_FINISH "RegionPeer::Finish", {"void"}
#define REGION_PEER_ELSEWHERE "RegionPeer::NewFdMemoryOfferedElsewhere", {"void *", "unsigned long long"}
#define REGION_PEER_WITHDRAW "RegionPeer::WithdrawForeign", \
    {"void", "unsigned long long", "unsigned long long", "unsigned long long", "unsigned long long"}

// Pointers of the caller's memory that the peer reads through, hands back, or passes on in a call of its own.
#define REGION_PEER_PEEK_AT "RegionPeer::PeekAt", {"int", "void *"}
#define REGION_PEER_ECHO "RegionPeer::EchoPointer", {"void *", "void *", "unsigned long long"}
#define REGION_PEER_CALL_BACK "RegionPeer::CallBackWith", {"int", "void *"}
#define REGION_PEER_CALL_BACK_FORGED "RegionPeer::CallBackWithRegion", \
    {"int", "unsigned long long", "unsigned long long", "unsigned long long"}
/// Served by the test process: the byte at the pointer, -1 for null.
#define REGION_TEST_TAKE "RegionTest::Take", {"int", "void *"}

/// The process that the peer pretends to have sent a region to.
inline constexpr MxUID kRegionTestStranger = {{0x51, 0x52, 0x53, 0x54}};
