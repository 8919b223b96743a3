#pragma once
// Element forms of the utility interface's compound types, shared by the server in Kinoport and by its
// clients: chapter markers, caption samples, integer vectors, track sets, property-list arrays, records
// under their tags and the "char *&" result. Every decoder refuses a malformed element with the protocol
// error; nothing of a partly decoded value survives.

#include "qtutils/chapters/ChapterSamples.h"

#include "rpc/MxMethod.h"

#include "foundation/TCFString.h"

#include <CoreFoundation/CFArray.h>

#include <cstdint>
#include <set>
#include <vector>

constexpr uint32_t kUQTVectorTag = FourCC("StVc");
constexpr uint32_t kUQTSetTag = FourCC("SSet");
constexpr uint32_t kUQTArrayTag = FourCC("cfAr");
constexpr uint32_t kUQTChapterTag = FourCC("qCMS");
constexpr uint32_t kUQTCaptionTag = FourCC("qCCS");

/// "StVc" of "qCMS" {type-10 start, type-10 duration, type-48 title}.
void MarshalChapterMarkersSamples(MxElement& element, const std::vector<ChapterMarkersSample>& samples);
/// Needs "StVc"; each child "qCMS" led by two type-10 elements; a missing title is the empty string.
std::vector<ChapterMarkersSample> UnmarshalChapterMarkersSamples(const uint8_t* element);

/// "StVc" of "qCCS" {type-10 time, type-10 duration, "StVc" of type-3 bytes}: the client's writer.
void MarshalClosedCaptionSamples(MxElement& element, const std::vector<ClosedCaptionSample>& samples);
std::vector<ClosedCaptionSample> UnmarshalClosedCaptionSamples(const uint8_t* element);

/// "StVc" of type-8 elements; a missing element or another tag is refused, length 0 is empty.
void MarshalIntVector(MxElement& element, const std::vector<int>& values);
std::vector<int> UnmarshalIntVector(const uint8_t* element);

/// "SSet" of type-18 elements, ascending, each once: references travel by their low word, zero-extended.
void MarshalTrackSet(MxElement& element, const std::set<uint64_t>& tracks);
/// The low words of the children; a track that arrives twice is one member.
std::set<uint64_t> UnmarshalTrackSet(const uint8_t* element);

/// "cfAr" of the XML property list; null is length 0. An array that cannot be written is refused.
void MarshalCFArray(MxElement& element, CFArrayRef array);
/// Null for length 0; else the parsed, immutable property list (of whatever type it holds).
TCFType<CFArrayRef> UnmarshalCFArray(const uint8_t* element);

/// A record as the client holds it: n bytes under its tag, the server's layout unseen.
template <uint32_t kTag, size_t kSize> struct TRecordBytes {
    uint8_t bytes[kSize] = {};
    friend bool operator==(const TRecordBytes&, const TRecordBytes&) = default;
};

/// A "char *&" argument: the request's value is ignored, the new address goes back by MarshalRawPointer.
struct CRawPointerOut {
    char* address = nullptr;
};

template <> struct MxWire<std::vector<ChapterMarkersSample>> {
    using Local = std::vector<ChapterMarkersSample>;
    static Local Read(const uint8_t* element) { return UnmarshalChapterMarkersSamples(element); }
    static void Write(MxElement& container, const Local& value);
};
template <> struct MxWire<std::vector<ClosedCaptionSample>> {
    using Local = std::vector<ClosedCaptionSample>;
    static Local Read(const uint8_t* element) { return UnmarshalClosedCaptionSamples(element); }
    static void Write(MxElement& container, const Local& value);
};
template <> struct MxWire<std::vector<int>> {
    using Local = std::vector<int>;
    static Local Read(const uint8_t* element) { return UnmarshalIntVector(element); }
    static void Write(MxElement& container, const Local& value);
};
template <> struct MxWire<std::set<uint64_t>> {
    using Local = std::set<uint64_t>;
    static Local Read(const uint8_t* element) { return UnmarshalTrackSet(element); }
    static void Write(MxElement& container, const Local& value);
};
template <> struct MxWire<TCFType<CFArrayRef>> {
    using Local = TCFType<CFArrayRef>;
    static Local Read(const uint8_t* element) { return UnmarshalCFArray(element); }
    static void Write(MxElement& container, const Local& value);
};
template <uint32_t kTag, size_t kSize>
struct MxWire<TRecordBytes<kTag, kSize>> : MxWireRecord<TRecordBytes<kTag, kSize>, kTag> {
};
template <> struct MxWire<CRawPointerOut> {
    using Local = CRawPointerOut;
    static Local Read(const uint8_t*) { return {}; }
    static void Write(MxElement& container, const Local& value);
};
