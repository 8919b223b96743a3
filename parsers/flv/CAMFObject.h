#pragma once
// One AMF0 value held in memory (the metadata of an FLV script tag): a tree of numbers, booleans,
// strings, dates, objects and arrays, with its parser, encoded size, typed getters and a text dump.
// Only AMF0 is understood.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// AMF0 type markers.
enum : int32_t {
    kAMFNumber = 0,
    kAMFBoolean = 1,
    kAMFString = 2,
    kAMFObject = 3,
    kAMFMovieClip = 4,
    kAMFNull = 5,
    kAMFUndefined = 6,
    kAMFReference = 7,
    kAMFECMAArray = 8,
    kAMFObjectEnd = 9,
    kAMFStrictArray = 10,
    kAMFDate = 11,
    kAMFLongString = 12,
    kAMFUnsupported = 13,
    kAMFRecordSet = 14,
    kAMFXMLDocument = 15,
    kAMFTypedObject = 16,
    kAMFAVMPlus = 17,
};

class CAMFObject {
public:
    explicit CAMFObject(int32_t kind);
    virtual ~CAMFObject();
    CAMFObject(const CAMFObject&) = delete;
    CAMFObject& operator=(const CAMFObject&) = delete;

    // A new value (the caller's) from the encoded bytes, marker first; null when they do not hold one.
    // Containers nested deeper than kMaxDepth levels fail.
    static CAMFObject* Parse(const uint8_t* data, int32_t available);
    static constexpr int kMaxDepth = 64;

    // Encoded size in bytes.
    int64_t GetSize() const;
    int32_t GetKind() const { return mKind; }
    double GetNumber() const;
    uint8_t GetBoolean() const;
    uint16_t GetReference() const;
    double GetDate(int16_t* timeZone = nullptr) const;
    uint32_t GetArrayCount() const;
    int32_t GetCount() const;
    // The value at an index, still owned by the tree; null out of range.
    CAMFObject* GetValue(int32_t index) const;
    // The first property with exactly that name (Object, ECMAArray, TypedObject), else null.
    CAMFObject* GetProperty(const char* name) const;
    std::string GetString() const;
    std::string GetPropertyName(int32_t index) const;
    std::string GetClassName() const;
    // Writes the value (after any label the caller wrote) to out, standard error when null.
    void Print(int indent, FILE* out = nullptr) const;

private:
    static CAMFObject* Parse(const uint8_t* data, int64_t available, int depth);
    void ParseProperties(const uint8_t* data, int64_t start, int64_t available, int depth);
    int64_t PropertiesSize() const;
    void PrintProperties(int indent, FILE* out) const;
    bool HasProperties() const
    {
        return mKind == kAMFObject || mKind == kAMFECMAArray || mKind == kAMFTypedObject;
    }

    int32_t mKind;
    double mNumber = 0;
    uint8_t mBoolean = 0;
    uint16_t mReference = 0;
    double mDate = 0;
    int16_t mTimeZone = 0;
    std::string mText;
    uint32_t mArrayCount = 0;
    std::string mClassName;
    std::vector<std::string> mNames;
    std::vector<std::unique_ptr<CAMFObject>> mValues;
};
