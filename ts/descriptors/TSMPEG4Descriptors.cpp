/*
 * Decodes MPEG-4 object descriptor data, and the transport-stream descriptors that go with it,
 * into typed objects, and lists those objects as debug entries. Each MPEG-4 constructor first has
 * the TSMP4Descriptor base copy the payload into its own data buffer, then reads fixed fields from
 * that copy and walks the rest as tagged sub-descriptors. An object descriptor thus builds ES
 * descriptors, which build decoder and sync-layer configurations; other accepted tags are kept as
 * raw copies. A walk ends without an error at the first tag it does not accept or the first header
 * that does not fit. FillDebugEntry later follows the same tree.
 */
#include "TSMPEG4Descriptors.h"

#include "TSDescriptorSupport.h"

#include "ts/core/TSDebugEntry.h"
#include "ts/core/TSDumpNames.h"

#include "foundation/BitStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

void AddText(TSDebugEntry& entry, const char* name, const char* text)
{
    // The size passed on includes the terminating zero, so an empty text still has size 1.
    entry.AddChild(std::make_unique<TSDebugEntry>(name, kTSDebugText, text, int32_t(std::strlen(text) + 1)));
}

// The name function is a parameter because commands and descriptors number their tags separately:
// tag 1 is an object descriptor in one set and an object descriptor update in the other.
void AddTagAndLength(TSDebugEntry& entry, const TSMP4Descriptor& d, char* (*nameOf)(uint32_t, char*, size_t))
{
    char name[256];
    AddText(entry, "tag", nameOf(d.tag, name, sizeof name));
    TSAddValue(entry, "length", kTSDebugHex, d.length);
}

// One heading per element, "format" of its number from 1, filled by the element.
template <class List> void AddNumbered(TSDebugEntry& entry, const char* format, const List& list)
{
    unsigned long number = 0;
    for (const auto& element : list) {
        // The longest label used here, profileLevelIndicationIndexDescriptor, takes 37 characters,
        // plus 2 for the space and # and up to 20 digits. With the terminator that is 60, so 64
        // suffices; snprintf would cut a longer one.
        char label[64];
        snprintf(label, sizeof label, format, ++number);
        element->FillDebugEntry(*entry.AddChild(std::make_unique<TSDebugEntry>(label)));
    }
}

// An absent optional child adds no heading at all, so callers can pass the raw pointer without
// testing it.
void AddChildEntry(TSDebugEntry& entry, const char* label, const TSMP4Descriptor* child)
{
    if (child)
        child->FillDebugEntry(*entry.AddChild(std::make_unique<TSDebugEntry>(label)));
}

// Calls each(sub) for the sub-descriptors of bytes[start, end) while each returns true and they fit.
template <class F> void ForEachSubDescriptor(const uint8_t* bytes, int32_t start, int32_t end, F&& each)
{
    TSMP4SubDescriptor sub;
    // Each step moves past a tag, at least one size byte and the body, so the loop must end. For
    // 05 02 AA BB 06 01 02 from 0, the first body is at 2 with size 2, the next header is read at
    // 4, and the walk stops at 7. A start at or past end gives no calls, which the constructors
    // rely on for short payloads.
    for (int32_t at = start; TSMP4ReadSubDescriptor(bytes, at, end, sub); at = sub.body + sub.size)
        if (!each(sub))
            return;
}

// Copies the URL of URLlength bytes at offset from a payload of length bytes, cut at its end.
void CopyURL(char (&url)[256], const uint8_t* data, int32_t length, int32_t offset, uint8_t urlLength)
{
    // An offset past the payload makes the difference negative, and the outer max turns that into
    // 0. With length 10, offset 4 and a declared 20 bytes, 6 are copied.
    const int32_t n = std::max(0, std::min<int32_t>(urlLength, length - offset));
    if (n > 0)
        std::memcpy(url, data + offset, size_t(n));
    // urlLength is at most 255, so n never exceeds the last index of the 256-byte array and the
    // terminator fits.
    url[n] = 0;
}

// Keeps a sub-descriptor undecoded, as a copy of its body, so it does not depend on the parent's
// buffer. The sub must come from a successful TSMP4ReadSubDescriptor on the same data, which has
// checked that the body lies inside it.
std::unique_ptr<TSMP4Descriptor> Stored(const uint8_t* data, const TSMP4SubDescriptor& sub)
{
    return std::make_unique<TSMP4Descriptor>(sub.tag, sub.size, data + sub.body);
}

}   // namespace

// Reads one header: a tag byte, then a size in groups of 7 bits, highest first, where a set top
// bit means another group follows. Size bytes 81 00 give 1 << 7 | 0 = 128. Returns true only if
// the whole body ends at or before end; at, end and out.body are all offsets from bytes.
bool TSMP4ReadSubDescriptor(const uint8_t* bytes, int32_t at, int32_t end, TSMP4SubDescriptor& out)
{
    if (at < 0 || at >= end)
        return false;
    out.tag = bytes[at];
    int32_t i = at + 1;
    uint32_t size = 0;
    for (;;) {
        // The size field itself ran into the end. out.tag has been overwritten by now, so callers
        // must not use out after a false return.
        if (i >= end)
            return false;
        const uint8_t b = bytes[i++];
        // The mask keeps the last four groups, 28 bits, so the result fits int32_t however many
        // size bytes come. Leading 80 bytes only pad: 80 80 80 05 is 5.
        size = (size << 7 | (b & 0x7F)) & 0x0FFFFFFF;
        if (!(b & 0x80))
            break;
    }
    // Compared in 64 bits, against what is left after the size bytes. A size of 0 passes even when
    // i equals end, which makes an empty body at the very end valid.
    if (int64_t(size) > int64_t(end) - i)
        return false;
    out.size = int32_t(size);
    out.body = i;
    return true;
}

// ---- The stored form

TSMP4Descriptor::TSMP4Descriptor(uint8_t tag, int32_t size, const uint8_t* bytes)
    : tag(tag), length(std::clamp<int32_t>(size, 0, 256))
{
    // A null pointer yields an empty descriptor whatever size was passed. Otherwise length was
    // already clamped to 0 to 256, so a negative size copies nothing and a larger payload is cut.
    if (!bytes)
        length = 0;
    else if (length > 0)
        std::memcpy(data, bytes, size_t(length));
}

TSMP4Descriptor::~TSMP4Descriptor() = default;

// Builds a big-endian number from n bytes starting at i: 01 02 03 gives 0x010203. n may be at most
// 4, since a fifth byte would push the first out of the 32-bit result.
uint32_t TSMP4Descriptor::BE(int32_t i, int n) const
{
    uint32_t v = 0;
    for (int k = 0; k < n; k++)
        v = v << 8 | At(i + k);
    return v;
}

// Generic listing for descriptors kept undecoded: the body appears as hex bytes. The derived
// classes list their decoded fields in place of this.
void TSMP4Descriptor::FillDebugEntry(TSDebugEntry& entry) const
{
    AddTagAndLength(entry, *this, &TSMP4DescriptorTagName);
    TSAddBytes(entry, "data", kTSDebugHexBytes, data, length);
}

// ---- Decoder configuration

TSMP4DescriptorDecoderConfig::TSMP4DescriptorDecoderConfig(uint8_t tag, int32_t size, const uint8_t* bytes)
    : TSMP4Descriptor(tag, size, bytes)
{
    objectTypeIndication = At(0);
    // The byte holds 6 bits of stream type, 1 bit of direction and 1 reserved bit: 0x15 gives
    // streamType 5 and upStream 0.
    streamType = At(1) >> 2;
    upStream = At(1) >> 1 & 1;
    bufferSizeDB = BE(2, 3);
    maxBitrate = BE(5, 4);
    avgBitrate = BE(9, 4);
    // The fixed part is 1 + 1 + 3 + 4 + 4 = 13 bytes, so sub-descriptors start at offset 13; a
    // shorter payload has none.
    ForEachSubDescriptor(data, 13, length, [&](const TSMP4SubDescriptor& sub) {
        switch (sub.tag) {
        case 0x05:
            // At most one is held. A second one ends the walk, so it and whatever follows it are
            // dropped while the first stays.
            if (decSpecificInfo)
                return false;
            decSpecificInfo = Stored(data, sub);
            return true;
        case 0x14: profileLevelIndicationIndexDescriptor.push_back(Stored(data, sub)); return true;
        default: return false;
        }
    });
}

TSMP4DescriptorDecoderConfig::~TSMP4DescriptorDecoderConfig() = default;

void TSMP4DescriptorDecoderConfig::FillDebugEntry(TSDebugEntry& entry) const
{
    AddTagAndLength(entry, *this, &TSMP4DescriptorTagName);
    char name[256];
    AddText(entry, "objectTypeIndication", TSMP4ObjectTypeName(objectTypeIndication, name, sizeof name));
    AddText(entry, "streamType", TSMP4StreamTypeName(streamType, name, sizeof name));
    TSAddValue(entry, "upStream", kTSDebugDecimal, upStream);
    TSAddValue(entry, "bufferSizeDB", kTSDebugDecimal, bufferSizeDB);
    TSAddValue(entry, "maxBitrate", kTSDebugDecimal, maxBitrate);
    TSAddValue(entry, "avgBitrate", kTSDebugDecimal, avgBitrate);
    AddChildEntry(entry, "decSpecificInfo", decSpecificInfo.get());
    AddNumbered(entry, "profileLevelIndicationIndexDescriptor #%lu", profileLevelIndicationIndexDescriptor);
}

// ---- Sync-layer configuration

TSMP4DescriptorSLConfig::TSMP4DescriptorSLConfig(uint8_t tag, int32_t size, const uint8_t* bytes)
    : TSMP4Descriptor(tag, size, bytes)
{
    predefined = At(0);
    // Offset of the next optional field: 1 after a preset, moved to 16 once the explicit table has
    // been read.
    int32_t position = 1;
    switch (predefined) {
    case 0: {
        const uint8_t flags = At(1);
        useAccessUnitStartFlag = flags >> 7 & 1;
        useAccessUnitEndFlag = flags >> 6 & 1;
        useRandomAccessPointFlag = flags >> 5 & 1;
        hasRandomAccessUnitsOnlyFlag = flags >> 4 & 1;
        usePaddingFlag = flags >> 3 & 1;
        useTimeStampsFlag = flags >> 2 & 1;
        useIdleFlag = flags >> 1 & 1;
        durationFlag = flags & 1;
        timeStampResolution = BE(2, 4);
        OCRResolution = BE(6, 4);
        timeStampLength = At(10);
        OCRLength = At(11);
        AU_Length = At(12);
        instantBitrateLength = At(13);
        // Two bytes hold 4, 5 and 5 bits with 2 reserved at the bottom: 0x128C gives 1, 5 and 3.
        const uint32_t packed = BE(14, 2);
        degradationPriorityLength = uint8_t(packed >> 12);
        AU_seqNumLength = uint8_t(packed >> 7 & 0x1F);
        packetSeqNumLength = uint8_t(packed >> 2 & 0x1F);
        position = 16;
        break;
    }
    case 1:
        timeStampResolution = 1000;
        timeStampLength = 32;
        break;
    // Setting the flag also keeps the start time stamps below from being read.
    case 2: useTimeStampsFlag = 1; break;
    default: break;
    }
    // Of the cases above only 0 assigns durationFlag, and it leaves position at 16. The block
    // takes 4 + 2 + 2 = 8 bytes, so the start stamps move to 24.
    if (durationFlag) {
        timeScale = BE(position, 4);
        accessUnitDuration = uint16_t(BE(position + 4, 2));
        compositionUnitDuration = uint16_t(BE(position + 6, 2));
        position += 8;
    }
    // Start stamps are present only when the packets carry no time stamps of their own. A zero
    // length means there are no bits to read.
    if (!useTimeStampsFlag && timeStampLength != 0) {
        // Bits past the payload read as zero: the reader clamps.
        BitStream r(data, length);
        // The optional parts above advance position without checking the payload, so it is limited
        // here before the reader is moved.
        r.SetBytePosition(std::min(position, length));
        // Preset 1 with a one-byte payload has position 1 equal to length 1, so inside is false
        // and only zero bits are shifted in.
        const bool inside = position < length;
        // Both stamps come from one bit stream with no alignment between them: at 33 bits each,
        // the second starts at bit 33. Beyond 64 bits the earliest ones are shifted out.
        for (uint64_t* stamp : {&startDecodingTimeStamp, &startCompositionTimeStamp})
            for (int i = 0; i < timeStampLength; i++)
                *stamp = *stamp << 1 | (inside ? r.ReadBit() : 0);
    }
}

TSMP4DescriptorSLConfig::~TSMP4DescriptorSLConfig() = default;

void TSMP4DescriptorSLConfig::FillDebugEntry(TSDebugEntry& entry) const
{
    AddTagAndLength(entry, *this, &TSMP4DescriptorTagName);
    TSAddValue(entry, "predefined", kTSDebugDecimal, predefined);
    // The table is listed only when the payload spelled it out; values set by a preset are shown
    // by the predefined number alone.
    if (predefined == 0) {
        TSAddValue(entry, "useAccessUnitStartFlag", kTSDebugDecimal, useAccessUnitStartFlag);
        TSAddValue(entry, "useAccessUnitEndFlag", kTSDebugDecimal, useAccessUnitEndFlag);
        TSAddValue(entry, "useRandomAccessPointFlag", kTSDebugDecimal, useRandomAccessPointFlag);
        TSAddValue(entry, "hasRandomAccessUnitsOnlyFlag", kTSDebugDecimal, hasRandomAccessUnitsOnlyFlag);
        TSAddValue(entry, "usePaddingFlag", kTSDebugDecimal, usePaddingFlag);
        TSAddValue(entry, "useTimeStampsFlag", kTSDebugDecimal, useTimeStampsFlag);
        TSAddValue(entry, "useIdleFlag", kTSDebugDecimal, useIdleFlag);
        TSAddValue(entry, "durationFlag", kTSDebugDecimal, durationFlag);
        TSAddValue(entry, "timeStampResolution", kTSDebugDecimal, timeStampResolution);
        TSAddValue(entry, "OCRResolution", kTSDebugDecimal, OCRResolution);
        TSAddValue(entry, "timeStampLength", kTSDebugDecimal, timeStampLength);
        TSAddValue(entry, "OCRLength", kTSDebugDecimal, OCRLength);
        TSAddValue(entry, "AU_Length", kTSDebugDecimal, AU_Length);
        TSAddValue(entry, "instantBitrateLength", kTSDebugDecimal, instantBitrateLength);
        TSAddValue(entry, "degradationPriorityLength", kTSDebugDecimal, degradationPriorityLength);
        TSAddValue(entry, "AU_seqNumLength", kTSDebugDecimal, AU_seqNumLength);
        TSAddValue(entry, "packetSeqNumLength", kTSDebugDecimal, packetSeqNumLength);
    }
    if (durationFlag) {
        TSAddValue(entry, "timeScale", kTSDebugDecimal, timeScale);
        TSAddValue(entry, "accessUnitDuration", kTSDebugDecimal, accessUnitDuration);
        TSAddValue(entry, "compositionUnitDuration", kTSDebugDecimal, compositionUnitDuration);
    }
    // Same flag test as in the constructor, but without the length test, so the stamps are listed
    // even when timeStampLength is 0.
    if (!useTimeStampsFlag) {
        TSAddValue(entry, "startDecodingTimeStamp", kTSDebugDecimal, startDecodingTimeStamp);
        TSAddValue(entry, "startCompositionTimeStamp", kTSDebugDecimal, startCompositionTimeStamp);
    }
}

// ---- ES descriptor

TSMP4DescriptorES::TSMP4DescriptorES(uint8_t tag, int32_t size, const uint8_t* bytes)
    : TSMP4Descriptor(tag, size, bytes)
{
    ES_ID = uint16_t(BE(0, 2));
    // Example: 0xA3 sets the dependence and OCR flags, clears the URL flag and gives priority 3.
    const uint8_t flags = At(2);
    streamDependenceFlag = flags >> 7;
    URL_Flag = flags >> 6 & 1;
    OCRstreamFlag = flags >> 5 & 1;
    streamPriority = flags & 0x1F;
    // Tracks the optional fields, whose order is fixed: dependency, URL, OCR. With flags 0xA3 the
    // dependency is at 3, the OCR id at 5, and the sub-descriptors start at 7.
    int32_t position = 3;
    if (streamDependenceFlag) {
        dependsOn_ES_ID = uint16_t(BE(3, 2));
        position = 5;
    }
    if (URL_Flag) {
        URLlength = At(position);
        CopyURL(URLstring, data, length, position + 1, URLlength);
        // Advances by the declared length, not by the bytes copied. If the URL was cut, position
        // lands past the payload and the walk below finds nothing.
        position += 1 + URLlength;
    }
    if (OCRstreamFlag) {
        OCR_ES_ID = uint16_t(BE(position, 2));
        position += 2;
    }
    ForEachSubDescriptor(data, position, length, [&](const TSMP4SubDescriptor& sub) {
        const uint8_t* body = data + sub.body;
        switch (sub.tag) {
        case 0x04:
            // A repeated decoder configuration stops the walk instead of replacing the first, and
            // the same holds for the sync-layer configuration below.
            if (decConfigDescr)
                return false;
            // The nested constructor receives a pointer into this object's buffer and copies from
            // it, so the child owns its bytes. Tags may come in any order.
            decConfigDescr = std::make_unique<TSMP4DescriptorDecoderConfig>(sub.tag, sub.size, body);
            return true;
        case 0x06:
            if (slConfigDescr)
                return false;
            slConfigDescr = std::make_unique<TSMP4DescriptorSLConfig>(sub.tag, sub.size, body);
            return true;
        case 0x09: ipiPtr.push_back(Stored(data, sub)); return true;
        // Both tags share one list; the tag stored with each element still tells them apart.
        case 0x07:
        case 0x08: ipIDS.push_back(Stored(data, sub)); return true;
        case 0x0A: ipmpDescrPtr.push_back(Stored(data, sub)); return true;
        case 0x43: langDescr.push_back(Stored(data, sub)); return true;
        case 0x0C: qosDescr.push_back(Stored(data, sub)); return true;
        case 0x0D: regDescr.push_back(Stored(data, sub)); return true;
        default:
            // 0x00 and 0xFF stay outside the accepted range and, like other unlisted tags, end the
            // walk.
            if (sub.tag >= 0x80 && sub.tag <= 0xFE) {
                extDescr.push_back(Stored(data, sub));
                return true;
            }
            return false;
        }
    });
}

TSMP4DescriptorES::~TSMP4DescriptorES() = default;

void TSMP4DescriptorES::FillDebugEntry(TSDebugEntry& entry) const
{
    AddTagAndLength(entry, *this, &TSMP4DescriptorTagName);
    TSAddValue(entry, "ES_ID", kTSDebugHex, ES_ID);
    TSAddValue(entry, "streamDependenceFlag", kTSDebugDecimal, streamDependenceFlag);
    TSAddValue(entry, "URL_Flag", kTSDebugDecimal, URL_Flag);
    TSAddValue(entry, "OCRstreamFlag", kTSDebugDecimal, OCRstreamFlag);
    TSAddValue(entry, "streamPriority", kTSDebugDecimal, streamPriority);
    // Optional ids and the URL are listed by their flags, so a zero that was never read does not
    // look like a value.
    if (streamDependenceFlag)
        TSAddValue(entry, "dependsOn_ES_ID", kTSDebugHex, dependsOn_ES_ID);
    if (URL_Flag) {
        TSAddValue(entry, "URLlength", kTSDebugDecimal, URLlength);
        AddText(entry, "URLstring", URLstring);
    }
    if (OCRstreamFlag)
        TSAddValue(entry, "OCR_ES_ID", kTSDebugHex, OCR_ES_ID);
    AddChildEntry(entry, "decConfigDescr", decConfigDescr.get());
    AddChildEntry(entry, "slConfigDescr", slConfigDescr.get());
    AddNumbered(entry, "ipiPtr #%lu", ipiPtr);
    AddNumbered(entry, "ipIDS #%lu", ipIDS);
    AddNumbered(entry, "ipmpDescrPtr #%lu", ipmpDescrPtr);
    AddNumbered(entry, "langDescr #%lu", langDescr);
    AddNumbered(entry, "qosDescr #%lu", qosDescr);
    AddNumbered(entry, "regDescr #%lu", regDescr);
    AddNumbered(entry, "extDescr #%lu", extDescr);
}

// ---- Object descriptor

TSMP4DescriptorOD::TSMP4DescriptorOD(uint8_t tag, int32_t size, const uint8_t* bytes)
    : TSMP4Descriptor(tag, size, bytes)
{
    // Top 10 bits are the id, then the URL flag, then the inline-profile flag: 0x005F gives id 1,
    // URL flag 0 and inline flag 1. The low bits are not kept.
    const uint32_t first = BE(0, 2);
    ObjectDescriptorID = uint16_t(first >> 6);
    URL_Flag = first >> 5 & 1;
    // Only tag 2, the initial object descriptor, defines this bit; for other tags the member is
    // left alone.
    if (tag == 2)
        includeInlineProfileLevelFlag = first >> 4 & 1;
    int32_t position = 2;
    // A URL takes the place of the five profile bytes. Sub-descriptors therefore start at 3 +
    // URLlength with a URL, at 7 for tag 2 without one, and at 2 otherwise.
    if (URL_Flag) {
        URLlength = At(2);
        CopyURL(URLstring, data, length, 3, URLlength);
        position = URLlength + 3;
    } else if (tag == 2) {
        ODProfileLevelIndication = At(2);
        sceneProfileLevelIndication = At(3);
        audioProfileLevelIndication = At(4);
        visualProfileLevelIndication = At(5);
        graphicsProfileLevelIndication = At(6);
        position = 7;
    }
    // Only ES descriptors are decoded further, and any number of them is accepted; the other
    // accepted tags stay raw. Which tags are accepted does not depend on URL_Flag.
    ForEachSubDescriptor(data, position, length, [&](const TSMP4SubDescriptor& sub) {
        if (sub.tag == 0x03)
            esDescr.push_back(std::make_unique<TSMP4DescriptorES>(sub.tag, sub.size, data + sub.body));
        else if (sub.tag >= 0x40 && sub.tag <= 0x5F)
            ociDescr.push_back(Stored(data, sub));
        else if (sub.tag == 0x0A)
            ipmpDescrPtr.push_back(Stored(data, sub));
        else if (sub.tag >= 0x80 && sub.tag <= 0xFE)
            extDescr.push_back(Stored(data, sub));
        else
            return false;
        return true;
    });
}

TSMP4DescriptorOD::~TSMP4DescriptorOD() = default;

void TSMP4DescriptorOD::FillDebugEntry(TSDebugEntry& entry) const
{
    AddTagAndLength(entry, *this, &TSMP4DescriptorTagName);
    TSAddValue(entry, "ObjectDescriptorID", kTSDebugHex, ObjectDescriptorID);
    TSAddValue(entry, "URL_Flag", kTSDebugDecimal, URL_Flag);
    if (tag == 2)
        TSAddValue(entry, "includeInlineProfileLevelFlag", kTSDebugDecimal, includeInlineProfileLevelFlag);
    // The same branches as in the constructor, so the profile bytes are listed only when they were
    // read.
    if (URL_Flag) {
        TSAddValue(entry, "URLlength", kTSDebugDecimal, URLlength);
        AddText(entry, "URLstring", URLstring);
    } else if (tag == 2) {
        TSAddValue(entry, "ODProfileLevelIndication", kTSDebugHex, ODProfileLevelIndication);
        TSAddValue(entry, "sceneProfileLevelIndication", kTSDebugHex, sceneProfileLevelIndication);
        TSAddValue(entry, "audioProfileLevelIndication", kTSDebugHex, audioProfileLevelIndication);
        TSAddValue(entry, "visualProfileLevelIndication", kTSDebugHex, visualProfileLevelIndication);
        TSAddValue(entry, "graphicsProfileLevelIndication", kTSDebugHex, graphicsProfileLevelIndication);
    }
    AddNumbered(entry, "esDescr #%ld", esDescr);
    AddNumbered(entry, "ociDescr #%ld", ociDescr);
    AddNumbered(entry, "ipmpDescrPtr #%ld", ipmpDescrPtr);
    AddNumbered(entry, "extDescr #%ld", extDescr);
}

// ---- Object descriptor update

TSMP4CmdObjectDescriptorUpdate::TSMP4CmdObjectDescriptorUpdate(uint8_t tag, int32_t size, const uint8_t* bytes)
    : TSMP4Descriptor(tag, size, bytes)
{
    // The command has no fields of its own, so the walk starts at offset 0. The tag is handed on
    // because it decides whether the object descriptor has the initial form.
    ForEachSubDescriptor(data, 0, length, [&](const TSMP4SubDescriptor& sub) {
        if (sub.tag != 1 && sub.tag != 2)
            return false;
        odDescr.push_back(std::make_unique<TSMP4DescriptorOD>(sub.tag, sub.size, data + sub.body));
        return true;
    });
}

TSMP4CmdObjectDescriptorUpdate::~TSMP4CmdObjectDescriptorUpdate() = default;

void TSMP4CmdObjectDescriptorUpdate::FillDebugEntry(TSDebugEntry& entry) const
{
    // Uses the command names, since this tag belongs to the command numbering; the nested object
    // descriptors go back to the descriptor names.
    AddTagAndLength(entry, *this, &TSMP4CommandTagName);
    AddNumbered(entry, "odDescr #%ld", odDescr);
}

// ---- Transport-stream descriptors

#define TS_BASE(Class)                                                                                          \
    Class::Class(const TSSectionEnvironmentRef& environment, uint32_t tag, uint32_t length, const uint8_t* bytes) \
        : TSSectionDescriptor(environment, tag, length, bytes)

// The one- and two-byte fields read the zero-filled record when the payload is shorter.

TS_BASE(TSSectionDescriptor_MPEG4_Video) { MPEG_4_visual_profile_and_level = data[0]; }
TSSectionDescriptor_MPEG4_Video::~TSSectionDescriptor_MPEG4_Video() = default;
void TSSectionDescriptor_MPEG4_Video::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "MPEG_4_visual_profile_and_level", kTSDebugHex, MPEG_4_visual_profile_and_level);
}

TS_BASE(TSSectionDescriptor_MPEG4_Audio) { MPEG_4_audio_profile_and_level = data[0]; }
TSSectionDescriptor_MPEG4_Audio::~TSSectionDescriptor_MPEG4_Audio() = default;
void TSSectionDescriptor_MPEG4_Audio::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "MPEG_4_visual_profile_and_level", kTSDebugHex, MPEG_4_audio_profile_and_level);
}

TS_BASE(TSSectionDescriptor_IOD)
{
    Scope_of_IOD_label = data[0];
    IOD_label = data[1];
    TSMP4SubDescriptor sub;
    // Inside these constructors a plain length is the parameter, so this-> is needed to reach the
    // base member. Only the first sub-descriptor, at offset 2, is looked at; another tag or a body
    // that does not fit leaves the pointer null, and the listing omits the heading.
    if (this->length > 2 && TSMP4ReadSubDescriptor(data, 2, this->length, sub) && sub.tag == 2)
        InitialObjectDescriptor = std::make_unique<TSMP4DescriptorOD>(sub.tag, sub.size, data + sub.body);
}
TSSectionDescriptor_IOD::~TSSectionDescriptor_IOD() = default;
void TSSectionDescriptor_IOD::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "Scope_of_IOD_label", kTSDebugHex, Scope_of_IOD_label);
    TSAddValue(entry, "IOD_label", kTSDebugHex, IOD_label);
    AddChildEntry(entry, "InitialObjectDescriptor", InitialObjectDescriptor.get());
}

// High byte first: 01 2C gives 0x012C.
TS_BASE(TSSectionDescriptor_SL) { ES_ID = uint16_t(data[0] << 8 | data[1]); }
TSSectionDescriptor_SL::~TSSectionDescriptor_SL() = default;
void TSSectionDescriptor_SL::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "ES_ID", kTSDebugHex, ES_ID);
}

TS_BASE(TSSectionDescriptor_FMC)
{
    // An entry takes 3 bytes and the division drops an incomplete one: a length of 7 gives 2
    // entries and the last byte is ignored.
    count = this->length / 3;
    // With no entries the array stays null, which is fine for the listing because its loop is
    // bounded by count.
    if (count == 0)
        return;
    entries = std::make_unique<Entry[]>(size_t(count));
    // Two bytes of id, then one of channel: 01 01 04 gives ES_ID 0x0101 and channel 4.
    for (int32_t i = 0; i < count; i++)
        entries[i] = {uint16_t(data[3 * i] << 8 | data[3 * i + 1]), data[3 * i + 2]};
}
TSSectionDescriptor_FMC::~TSSectionDescriptor_FMC() = default;
void TSSectionDescriptor_FMC::FillDebugEntry(TSDebugEntry& entry) const
{
    // Entries are listed flat under repeated names, so their order alone pairs each id with its
    // channel.
    for (int32_t i = 0; i < count; i++) {
        TSAddValue(entry, "ES_ID", kTSDebugDecimal, entries[i].ES_ID);
        TSAddValue(entry, "FlexMuxChannel", kTSDebugDecimal, entries[i].FlexMuxChannel);
    }
}

TS_BASE(TSSectionDescriptor_External_ES_ID) { External_ES_ID = uint16_t(data[0] << 8 | data[1]); }
TSSectionDescriptor_External_ES_ID::~TSSectionDescriptor_External_ES_ID() = default;
void TSSectionDescriptor_External_ES_ID::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "External_ES_ID", kTSDebugDecimal, External_ES_ID);
}

TS_BASE(TSSectionDescriptor_MultiplexBuffer)
{
    // Both 3-byte values are needed together; with fewer than 6 bytes neither is assigned, even if
    // the first is complete.
    if (this->length < 6)
        return;
    // The casts widen each byte to unsigned 32 bits before shifting. 00 04 00 gives 1024.
    MB_buffer_size = uint32_t(data[0]) << 16 | uint32_t(data[1]) << 8 | data[2];
    TB_leak_rate = uint32_t(data[3]) << 16 | uint32_t(data[4]) << 8 | data[5];
}
TSSectionDescriptor_MultiplexBuffer::~TSSectionDescriptor_MultiplexBuffer() = default;
void TSSectionDescriptor_MultiplexBuffer::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "MB_buffer_size", kTSDebugDecimal, MB_buffer_size);
    TSAddValue(entry, "TB_leak_rate", kTSDebugDecimal, TB_leak_rate);
}
