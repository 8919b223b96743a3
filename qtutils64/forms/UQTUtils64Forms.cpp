/*
 * Turns the compound values of the utility interface into tagged elements and back. On the way
 * out, a wire adapter's Write builds a local element, has the matching Marshal function fill it
 * and appends it to the call's container; on the way in, an element goes to the Unmarshal
 * function, which checks the tag before it reads the payload. Sequences and sets are containers of
 * child elements walked by one shared helper, while arrays carry XML text as their payload. The
 * functions share no state, and a decoder fills a local value that it returns only once the whole
 * element has been accepted.
 */
#include "qtutils64/forms/UQTUtils64Forms.h"

#include "sharedpool/CSharedRawPointer.h"

#include "rpc/MxErrors.h"

#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFPropertyList.h>

namespace {

/// The children of a container under the tag; the whole payload must be whole children.
template <class F> void ForEachChild(const uint8_t* element, uint32_t tag, F&& each)
{
    // The null test comes first because the tag is read from the element itself. A nested vector
    // that is absent arrives here as null from Next() and is refused too.
    if (!element || MxTagOf(element) != tag)
        MxThrowProtocolError();
    MxElementReader reader(element);
    while (const uint8_t* child = reader.Next())
        each(child);
    // Next() also stops at a remainder too short to be an element, so the end of the loop alone
    // does not prove the payload was used up. One 12-byte integer child followed by 3 stray bytes
    // stops at offset 12 of 15 and is refused.
    if (reader.Offset() != MxLengthOf(element))
        MxThrowProtocolError();   // trailing bytes that are no element
}

// Takes the reader's next element, so the order of the calls decides which field is read. An item
// that ends too early is refused here as well, as is an element of another type or size.
int64_t ReadTime(MxElementReader& reader)
{
    int64_t value = 0;
    MxReadTypedValue(reader.Next(), 10, &value, sizeof value);
    return value;
}

void AppendTime(MxElement& container, int64_t value) { container.Append(MxMakeTyped(10, &value, sizeof value)); }

}   // namespace

void MarshalChapterMarkersSamples(MxElement& element, const std::vector<ChapterMarkersSample>& samples)
{
    // Assign drops whatever the element held before, so a caller may reuse one element for several
    // values. With no samples, this bare 8-byte header is the whole result.
    element.Assign(kUQTVectorTag, 0);
    for (const ChapterMarkersSample& sample : samples) {
        MxElement item(kUQTChapterTag, 0);
        AppendTime(item, sample.start);
        AppendTime(item, sample.duration);
        const TCFString title = sample.title;   // held while it is written
        item.Append(MxWriteCFString(title.Get()));
        element.Append(item);
    }
}

std::vector<ChapterMarkersSample> UnmarshalChapterMarkersSamples(const uint8_t* element)
{
    std::vector<ChapterMarkersSample> samples;
    ForEachChild(element, kUQTVectorTag, [&](const uint8_t* child) {
        if (MxTagOf(child) != kUQTChapterTag)
            MxThrowProtocolError();
        // Fields have no names on the wire: they are told apart by position alone, so these reads
        // must keep the order in which the encoder appends.
        MxElementReader fields(child);
        ChapterMarkersSample sample;
        sample.start = ReadTime(fields);
        sample.duration = ReadTime(fields);
        sample.title = MxReadCFString(fields.Next());
        samples.push_back(std::move(sample));
    });
    return samples;
}

void MarshalClosedCaptionSamples(MxElement& element, const std::vector<ClosedCaptionSample>& samples)
{
    element.Assign(kUQTVectorTag, 0);
    for (const ClosedCaptionSample& sample : samples) {
        MxElement item(kUQTCaptionTag, 0);
        AppendTime(item, sample.time);
        AppendTime(item, sample.duration);
        // Each caption byte becomes an element of its own, with an 8-byte header before the one
        // byte: 0x94 0x20 takes 18 bytes of payload.
        MxElement bytes(kUQTVectorTag, 0);
        for (unsigned char b : sample.bytes)
            bytes.Append(MxMakeTyped(3, &b, 1));
        item.Append(bytes);
        element.Append(item);
    }
}

std::vector<ClosedCaptionSample> UnmarshalClosedCaptionSamples(const uint8_t* element)
{
    std::vector<ClosedCaptionSample> samples;
    ForEachChild(element, kUQTVectorTag, [&](const uint8_t* child) {
        if (MxTagOf(child) != kUQTCaptionTag)
            MxThrowProtocolError();
        MxElementReader fields(child);
        ClosedCaptionSample sample;
        sample.time = ReadTime(fields);
        sample.duration = ReadTime(fields);
        // Unlike a chapter's title, the byte vector may not be left out: a caption without bytes
        // still has to carry an empty vector.
        ForEachChild(fields.Next(), kUQTVectorTag, [&](const uint8_t* byte) {
            unsigned char value = 0;
            MxReadTypedValue(byte, 3, &value, 1);
            sample.bytes.push_back(value);
        });
        samples.push_back(std::move(sample));
    });
    return samples;
}

void MarshalIntVector(MxElement& element, const std::vector<int>& values)
{
    element.Assign(kUQTVectorTag, 0);
    for (int value : values)
        element.Append(MxMakeTyped(8, &value, sizeof value));
}

std::vector<int> UnmarshalIntVector(const uint8_t* element)
{
    std::vector<int> values;
    ForEachChild(element, kUQTVectorTag, [&](const uint8_t* child) {
        int32_t value = 0;
        MxReadTypedValue(child, 8, &value, sizeof value);
        values.push_back(value);
    });
    return values;
}

void MarshalTrackSet(MxElement& element, const std::set<uint64_t>& tracks)
{
    // Narrowing can make two tracks equal and can change their order, so the words are collected
    // in a second set before anything is written. 0x2000, 0x3000 and 0x100002000 leave just 0x2000
    // and 0x3000.
    std::set<uint32_t> words;   // ascending as unsigned, each once
    for (uint64_t track : tracks)
        words.insert(uint32_t(track));
    element.Assign(kUQTSetTag, 0);
    for (uint32_t word : words) {
        // The word is widened again because a type-18 element carries 8 bytes; its upper four are
        // therefore zero.
        const uint64_t wide = word;
        element.Append(MxMakeTyped(18, &wide, sizeof wide));
    }
}

std::set<uint64_t> UnmarshalTrackSet(const uint8_t* element)
{
    std::set<uint64_t> tracks;
    ForEachChild(element, kUQTSetTag, [&](const uint8_t* child) {
        uint64_t value = 0;
        MxReadTypedValue(child, 18, &value, sizeof value);
        // Masking before the insert lets references that differ only in their high word fall
        // together.
        tracks.insert(value & 0xFFFFFFFFu);
    });
    return tracks;
}

void MarshalCFArray(MxElement& element, CFArrayRef array)
{
    // Length 0 is kept for null. An empty array still produces XML text, so the two stay distinct
    // on the wire.
    if (!array) {
        element.Assign(kUQTArrayTag, 0);
        return;
    }
    const TCFType<CFDataRef> xml(CFPropertyListCreateXMLData(nullptr, array));
    if (!xml)
        MxThrowProtocolError();
    element.Assign(kUQTArrayTag, uint32_t(CFDataGetLength(xml)), CFDataGetBytePtr(xml));
}

TCFType<CFArrayRef> UnmarshalCFArray(const uint8_t* element)
{
    // The tag is checked by hand because the payload is XML text and not a run of children for
    // ForEachChild.
    if (!element || MxTagOf(element) != kUQTArrayTag)
        MxThrowProtocolError();
    const uint32_t length = MxLengthOf(element);
    if (length == 0)
        return {};
    // The request outlives the parse: no copy of the payload.
    const TCFType<CFDataRef> data(CFDataCreateWithBytesNoCopy(nullptr, MxPayloadOf(element), length, kCFAllocatorNull));
    if (!data)
        MxThrowProtocolError();
    CFPropertyListRef list = CFPropertyListCreateFromXMLData(nullptr, data, kCFPropertyListImmutable, nullptr);
    if (!list)
        MxThrowProtocolError();
    // The cast changes the static type only. A list whose root is a dictionary comes back under
    // this type too, and CFGetTypeID tells them apart.
    return TCFType<CFArrayRef>(static_cast<CFArrayRef>(list));
}

// The Marshal functions overwrite the element they are given, so each Write fills a fresh one and
// appends it; passing the container itself would wipe the arguments already in it.
void MxWire<std::vector<ChapterMarkersSample>>::Write(MxElement& container, const Local& value)
{
    MxElement element;
    MarshalChapterMarkersSamples(element, value);
    container.Append(element);
}

void MxWire<std::vector<ClosedCaptionSample>>::Write(MxElement& container, const Local& value)
{
    MxElement element;
    MarshalClosedCaptionSamples(element, value);
    container.Append(element);
}

void MxWire<std::vector<int>>::Write(MxElement& container, const Local& value)
{
    MxElement element;
    MarshalIntVector(element, value);
    container.Append(element);
}

void MxWire<std::set<uint64_t>>::Write(MxElement& container, const Local& value)
{
    MxElement element;
    MarshalTrackSet(element, value);
    container.Append(element);
}

void MxWire<TCFType<CFArrayRef>>::Write(MxElement& container, const Local& value)
{
    MxElement element;
    MarshalCFArray(element, value.Get());
    container.Append(element);
}

void MxWire<CRawPointerOut>::Write(MxElement& container, const Local& value)
{
    container.Append(MarshalRawPointer(value.address));
}
