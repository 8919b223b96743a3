#pragma once
// Builds section bytes for tests: a long or short header, fields by width, descriptor loops with their
// length fields, and a CRC_32 computed by libavutil (independently of the code under test).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

class TSSectionBuilder {
public:
    // table_id, syntax 1, private 0, the 5-byte extension.
    static TSSectionBuilder Long(uint8_t tableID, uint16_t extension, uint8_t version = 0, bool currentNext = true,
                                 uint8_t sectionNumber = 0, uint8_t lastSectionNumber = 0);
    // table_id and the syntax bit only (reserved bits set).
    static TSSectionBuilder Short(uint8_t tableID, bool syntax = false);

    // value in bits bits (1 to 64), most significant first.
    TSSectionBuilder& Field(int bits, uint64_t value);
    TSSectionBuilder& Bytes(std::initializer_list<uint8_t> bytes);
    TSSectionBuilder& Bytes(const std::vector<uint8_t>& bytes);
    // tag, length, payload.
    TSSectionBuilder& Descriptor(uint8_t tag, const std::vector<uint8_t>& payload);
    // A loop length field (reservedBits set to 1, then lengthBits) filled in by EndLoop; loops nest.
    TSSectionBuilder& BeginLoop(int reservedBits = 4, int lengthBits = 12);
    TSSectionBuilder& EndLoop();

    // The section: section_length counts what follows it, the CRC included; sectionLength overrides it.
    std::vector<uint8_t> Build(bool withCRC = true, std::optional<int> sectionLength = std::nullopt) const;

private:
    struct Loop {
        size_t offset;   // where the loop starts, just after its length field
        int reservedBits;
        int lengthBits;
    };
    TSSectionBuilder() = default;
    void Align() const;

    std::vector<uint8_t> mBytes;
    int mBitCount = 0;   // bits written in total
    std::vector<Loop> mLoops;
};

// MPEG-2 CRC_32 over bytes through libavutil.
uint32_t TSTestCRC32(const uint8_t* bytes, size_t length);
