#pragma once
// The dump tree: named values that print one line per node, depth-first.

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// How an entry's data prints; the numbers are fixed.
enum TSDebugValueType : uint32_t {
    kTSDebugHeading = 0,
    kTSDebugDecimal = 1,
    kTSDebugHex = 2,
    kTSDebugText = 3,
    kTSDebugChars = 4,
    kTSDebugHexBytes = 5,
    kTSDebugTableId = 6,
    kTSDebugDvbDescriptorTag = 7,
    kTSDebugMpegDescriptorTag = 8,
    kTSDebugStreamType = 9,
    kTSDebugContentGenre = 10,
    kTSDebugLanguage = 11,
    kTSDebugDateTime = 12,
    kTSDebugDuration = 13,
    kTSDebugHoursMinutes = 14,
    kTSDebugParenthesized = 15,
    kTSDebugStreamKind = 16,
    kTSDebugFourCC = 17,
    kTSDebugLatitude = 18,
    kTSDebugLongitude = 19,
};

// Size of the line buffer Print formats into.
inline constexpr size_t kTSDebugLineSize = 4096;

class TSDebugEntry {
public:
    // Starts empty, then does what Set does. A heading has a name, type 0 and no data.
    explicit TSDebugEntry(const char* name = nullptr, uint32_t valueType = kTSDebugHeading, const void* data = nullptr,
                          int32_t length = 0);
    TSDebugEntry(const TSDebugEntry&) = delete;
    TSDebugEntry& operator=(const TSDebugEntry&) = delete;
    virtual ~TSDebugEntry();

    // Replaces name, type and data with private copies (no data when length is 0); the children stay.
    virtual void Set(const char* name, uint32_t valueType, const void* data, int32_t length);
    // Appends the child, which the entry then owns; returns it.
    virtual TSDebugEntry* AddChild(std::unique_ptr<TSDebugEntry> child);
    // The entry's line, NUL-terminated and without a line end, cut to fit size bytes.
    virtual void FormatLine(char* buffer, size_t size) const;
    // This line at depth, then each child at depth + 1, through the process-wide sink.
    virtual void Print(int depth) const;
    // One heading child per 16 bytes: hex groups, then the characters.
    virtual void AddHexDump(const uint8_t* bytes, int32_t length, int indent);

    // Null when the entry has no name.
    const char* GetName() const { return mName ? mName->c_str() : nullptr; }
    uint32_t GetValueType() const { return mValueType; }
    const uint8_t* GetData() const { return mLength > 0 ? mData.data() : nullptr; }
    int32_t GetLength() const { return mLength; }
    const std::vector<std::unique_ptr<TSDebugEntry>>& GetChildren() const { return mChildren; }
    // The data as a number: 1, 2, 4 or 8 host-order bytes, zero-extended; any other length gives 0.
    uint64_t GetNumericValue() const;

private:
    std::optional<std::string> mName;
    uint32_t mValueType = kTSDebugHeading;
    std::vector<uint8_t> mData;
    int32_t mLength = 0;
    std::vector<std::unique_ptr<TSDebugEntry>> mChildren;
};

// The filling rule: a heading (type 0) is itself Set to the field; any other entry gets it as a new child.
void TSDebugAddField(TSDebugEntry& entry, const char* name, uint32_t valueType, const void* data, int32_t length);

// Where printed lines go: one process-wide sink. The default writes standard output, indented two blanks
// per depth.
using TSDebugSink = void (*)(const char* line, int depth);
// Installs sink (null: the default) and returns the one it replaces.
TSDebugSink TSSetDebugSink(TSDebugSink sink);
// Hands one line to the current sink.
void TSDebugOutput(const char* line, int depth);

// The absolute time in the date style and the short time style of the current locale, as UTF-8 in a
// 513-byte buffer of the calling thread, valid until its next call there; empty when it does not fit.
const char* TSFormatTime(const int64_t* time, CFDateFormatterStyle dateStyle);
