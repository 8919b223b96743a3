/*
 * Reads a private table whose content is spread over descriptors with one common tag, each
 * starting with a sub-tag byte that selects its layout. The constructor checks the magic, keeps
 * the whole descriptor loop, and then copies the values it knows into the public fields. The debug
 * output does not use those fields but decodes the kept descriptors again, so it also shows
 * layouts and short data that the constructor passes over. A new sub-tag therefore needs a case in
 * both switches.
 */
#include "TSSectionQRT.h"

#include "ts/core/TSDebugEntry.h"

#include "foundation/BitStream.h"
#include "qtutils/support/UQTUtilsLanguage.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cstdio>
#include <memory>

namespace {

// Values of the first data byte of a private descriptor. 1 and 4 differ only in the language that
// follows each PID, and 5 and 7 are dumped alike.
enum : uint8_t {
    kSubTagPIDs = 1,
    kSubTagTime = 2,
    kSubTagPCR = 3,
    kSubTagPIDsLanguages = 4,
    kSubTagObjectID = 5,
    kSubTagServiceID = 6,
    kSubTagObjectID2 = 7,
    kSubTagContentFlags = 8,
    kSubTagProtection = 9,
};

// The TSOBJECTID layout: sub-tag and five 32-bit values.
constexpr int kObjectIDLength = 21;

// Moves a count of seconds from the 1904 epoch to the 2001 epoch of Core Foundation: 3061152060
// becomes 60. Widening to 64 bits before subtracting lets times before 2001 come out negative
// instead of wrapping.
int64_t AbsoluteTimeOf1904Seconds(uint32_t seconds)
{
    // Exact in integers: the interval is a whole number of seconds.
    return int64_t(seconds) - int64_t(kCFAbsoluteTimeIntervalSince1904);
}

void AddChild(TSDebugEntry& entry, const char* name, uint32_t valueType, const void* data, int32_t length)
{
    entry.AddChild(std::make_unique<TSDebugEntry>(name, valueType, data, length));
}

// Count headings and their values as they read, zeros past the data, so that a short descriptor shows.
void DumpStreamList(TSDebugEntry& heading, BitStream& r, bool withLanguage)
{
    // Kept in 32 bits although only 8 are read, because the entry is given a 4-byte value.
    const uint32_t count = r.ReadBits(8);
    AddChild(heading, "count", kTSDebugDecimal, &count, 4);
    for (uint32_t i = 1; i <= count; i++) {
        char label[16];
        snprintf(label, sizeof label, "#%u", i);
        AddChild(heading, label, kTSDebugHeading, nullptr, 0);
        // The kind precedes the PID in the data, so these two reads must keep their order.
        const uint32_t kind = r.ReadBits(32);
        const uint32_t pid = r.ReadBits(32);
        AddChild(heading, "    type:", kTSDebugStreamKind, &kind, 4);
        AddChild(heading, "    PID:", kTSDebugDecimal, &pid, 4);
        if (withLanguage) {
            const uint32_t language = r.ReadBits(32);
            AddChild(heading, "    language:", kTSDebugLanguage, &language, 4);
        }
    }
}

// Renames the heading the caller created as "Descriptor" after the sub-tag, then adds the decoded
// values as children. The reader stands just behind the sub-tag when a case starts.
void DumpPrivateDescriptor(TSDebugEntry& heading, const TSSectionDescriptor& d)
{
    BitStream r(d.data, d.length);
    const uint8_t subTag = uint8_t(r.ReadBits(8));
    switch (subTag) {
    case kSubTagPIDs:
    case kSubTagPIDsLanguages:
        heading.Set(subTag == kSubTagPIDs ? "DESCR_QRT_PIDS" : "DESCR_QRT_PIDS_LANGUAGES", kTSDebugHeading, nullptr, 0);
        DumpStreamList(heading, r, subTag == kSubTagPIDsLanguages);
        break;
    case kSubTagTime: {
        heading.Set("DESCR_QRT_TIME", kTSDebugHeading, nullptr, 0);
        const int64_t utcTime = AbsoluteTimeOf1904Seconds(r.ReadBits(32));
        AddChild(heading, "utcTime", kTSDebugDateTime, &utcTime, 8);
        break;
    }
    case kSubTagPCR: {
        heading.Set("DESCR_QRT_PCR", kTSDebugHeading, nullptr, 0);
        const uint64_t pcrTime = r.ReadUInt64();
        AddChild(heading, "pcrTime", kTSDebugDecimal, &pcrTime, 8);
        break;
    }
    case kSubTagObjectID:
    case kSubTagObjectID2:
        // The length must be exactly 1 + 5 * 4 = 21 bytes.
        if (d.length != kObjectIDLength)
            break;   // any other layout keeps the bare "Descriptor" heading
        heading.Set("DESCR_QRT_TSOBJECTID", kTSDebugHeading, nullptr, 0);
        for (int i = 0; i < 5; i++) {
            const uint32_t subID = r.ReadBits(32);
            AddChild(heading, "subID", kTSDebugHex, &subID, 4);
        }
        break;
    case kSubTagServiceID: {
        heading.Set("DESCR_QRT_TSSERVICEID", kTSDebugHeading, nullptr, 0);
        const uint32_t serviceID = r.ReadBits(32);
        AddChild(heading, "serviceID", kTSDebugHex, &serviceID, 4);
        break;
    }
    case kSubTagContentFlags: {
        heading.Set("DESCR_QRT_CONTENTFLAGS", kTSDebugHeading, nullptr, 0);
        const uint32_t flags = r.ReadBits(32);
        AddChild(heading, "contentFlags", kTSDebugHex, &flags, 4);
        break;
    }
    case kSubTagProtection: {
        heading.Set("DESCR_QRT_PROTECTION", kTSDebugHeading, nullptr, 0);
        // Type and value share one 32-bit word, 8 bits and then 24.
        const uint8_t type = uint8_t(r.ReadBits(8));
        const uint32_t value = r.ReadBits(24);
        AddChild(heading, "protectionType", kTSDebugHex, &type, 1);
        AddChild(heading, "protectionValue", kTSDebugHex, &value, 4);
        break;
    }
    default: {
        char label[32];
        snprintf(label, sizeof label, "DESCR_QRT_%02X", subTag);
        heading.Set(label, kTSDebugHeading, nullptr, 0);
        // An unknown layout is shown raw, as hex and as characters. The data starts at the
        // sub-tag, so that byte appears in the label and again here.
        AddChild(heading, "Length", kTSDebugDecimal, &d.length, 1);
        AddChild(heading, "Data", kTSDebugHexBytes, d.data, d.length);
        AddChild(heading, "Data", kTSDebugChars, d.data, d.length);
        break;
    }
    }
}

}   // namespace

// Each check returns early and leaves the fields not yet read at their defaults. With a foreign
// magic, the magic field still holds the value that was found, so users can compare it with
// kTSQRTMagic.
TSSectionQRT::TSSectionQRT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    // The fixed part is 4 bytes of magic, 2 of seed and 2 holding 4 skipped bits and the 12-bit
    // loop length.
    if (reader.GetBytesLeft() < 8)
        return;
    magic = reader.ReadUInt32();
    if (magic != kTSQRTMagic)
        return;
    seed = reader.ReadUInt16();
    reader.SkipBits(4);
    const int loopLength = int(reader.ReadBits(12));
    // A loop that claims more than is left is dropped whole rather than read in part; seed is
    // already set by then.
    if (loopLength > reader.GetBytesLeft())
        return;
    TSReadDescriptorLoop(environment, descriptors, reader, loopLength);

    // Stream lists from several descriptors are appended to one another, while for the single
    // values a later descriptor replaces an earlier one.
    for (const TSSectionDescriptor& d : descriptors) {
        if (d.tag != kTSQRTDescriptorTag)
            continue;
        BitStream r(d.data, d.length);
        switch (r.ReadBits(8)) {
        case kSubTagPIDs:
        case kSubTagPIDsLanguages: {
            // The reader has already moved past the sub-tag, so it is taken from the data again.
            // The byte exists, because this case needs a nonzero sub-tag.
            const bool withLanguage = d.data[0] == kSubTagPIDsLanguages;
            // An entry is two 32-bit values, or three with a language. With a count of 3 and 26
            // data bytes in the language layout, 192 bits follow the count, so two entries are
            // read and the third is left out.
            const int entryBits = withLanguage ? 96 : 64;
            const uint32_t count = r.ReadBits(8);
            // Only whole entries: a count beyond the data must not invent streams on PID 0.
            for (uint32_t i = 0; i < count && r.GetBitsLeft() >= entryBits; i++) {
                TSStreamEntry e;
                e.kind = int32_t(r.ReadBits(32));
                e.PID = int32_t(r.ReadBits(32));
                e.language = withLanguage ? UQTUtils::ISO639_2ToISO639_1(r.ReadBits(32)) : 0;
                streams.push_back(e);
            }
            break;
        }
        case kSubTagTime: utcTime = AbsoluteTimeOf1904Seconds(r.ReadBits(32)); break;
        case kSubTagPCR: pcrTime = r.ReadUInt64(); break;
        case kSubTagServiceID: serviceID = r.ReadBits(32); break;
        case kSubTagContentFlags: contentFlags = r.ReadBits(32); break;
        case kSubTagProtection:
            protectionType = uint8_t(r.ReadBits(8));
            protectionValue = r.ReadBits(24);
            break;
        default: break;   // the object ids and unknown sub-tags carry nothing the table keeps
        }
    }
}

TSSectionQRT::~TSSectionQRT() = default;

bool TSSectionQRT::IsSameVersion(const TSSection& other) const
{
    // The pointer form of the cast gives null for another kind of table, which makes the answer
    // false instead of throwing.
    const auto* qrt = dynamic_cast<const TSSectionQRT*>(&other);
    return qrt && IsSameTable(other) && seed == qrt->seed;
}

void TSSectionQRT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddField(entry, "magic", kTSDebugFourCC, &magic, 4);
    TSDebugAddField(entry, "seed", kTSDebugDecimal, &seed, 2);
    for (const TSSectionDescriptor& d : descriptors) {
        auto heading = std::make_unique<TSDebugEntry>("Descriptor");
        if (d.tag == kTSQRTDescriptorTag)
            DumpPrivateDescriptor(*heading, d);
        else
            d.FillDebugEntryTyped(*heading, true);
        // The heading is filled before it is attached, since the move gives up ownership and
        // leaves the local pointer null.
        entry.AddChild(std::move(heading));
    }
}
