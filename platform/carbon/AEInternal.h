#pragma once
// The storage behind Apple Event Manager descriptors, shared by the data model and the builder.

#include <AE/AEDataModel.h>

#include <memory>
#include <vector>

struct AEItem;

// What a non-null descriptor holds: bytes for a plain descriptor; items for a list (keyword 0), a record
// or an Apple event (its parameters); attributes only for an Apple event.
struct OpaqueAEDataStorageType {
    std::vector<UInt8> bytes;
    std::vector<AEItem> items;
    std::vector<AEItem> attributes;
};

struct AEItem {
    AEKeyword key;
    DescType type;
    OpaqueAEDataStorageType data;
};

namespace ae {

/// Hands out a registered storage node as the descriptor's dataHandle.
void Adopt(DescType type, std::unique_ptr<OpaqueAEDataStorageType> data, AEDesc* result);
/// Adds or replaces the item under key (records, events, attributes).
void PutKeyed(std::vector<AEItem>& items, AEItem item);

}   // namespace ae
