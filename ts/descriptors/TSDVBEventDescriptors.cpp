/*
 * Parses DVB event and time descriptor payloads into typed fields and writes those fields into a
 * debug tree. The parsing happens in the constructors, which read through a BitStream in
 * transmission order, so moving one read shifts the meaning of those after it. Where a fixed part
 * is required, its size is checked first, and a shorter payload leaves the fields at the defaults
 * set in the header. Repeated records are collected until the bytes run out. The FillDebugEntry
 * methods use the stored fields alone and never go back to the payload.
 */
#include "TSDVBEventDescriptors.h"

#include "TSDescriptorSupport.h"

#include "ts/core/TSSection.h"
#include "ts/text/TSDecodeText.h"
#include "ts/text/TSMJDTime.h"

#include "qtutils/support/UQTUtilsLanguage.h"

// Supplies a constructor's head and base initialiser; the braces after each use are its body.
// Inside that body plain length means the macro's parameter, which hides the base member, hence
// this->length throughout.
#define TS_BASE(Class)                                                                                          \
    Class::Class(const TSSectionEnvironmentRef& environment, uint32_t tag, uint32_t length, const uint8_t* bytes) \
        : TSSectionDescriptor(environment, tag, length, bytes)

// ---- Short event

TS_BASE(TSSectionDescriptor_Short_Event)
{
    BitStream r(data, this->length);
    // Only the language code is required here. With exactly three bytes the language is still
    // stored, and the two text reads start with nothing left.
    if (r.GetBitsLeft() < 24)
        return;
    // The language comes first because both text reads below take it as an argument.
    language = UQTUtils::ISO639_2ToISO639_1(r.ReadBits(24));
    TSReadPrefixedText(environment, r, event_name, language);
    TSReadPrefixedText(environment, r, text, language);
}
TSSectionDescriptor_Short_Event::~TSSectionDescriptor_Short_Event() = default;
void TSSectionDescriptor_Short_Event::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "ISO_639_language_code", kTSDebugLanguage, language);
    TSAddText(entry, "event_name", event_name, 512);
    TSAddText(entry, "text_chars", text, 512);
}

// ---- Extended event

TSExtendedEventItem::TSExtendedEventItem(const TSSectionEnvironmentRef& environment, BitStream& reader,
                                         uint32_t language)
{
    // Both reads advance the caller's reader, so the constructor leaves it where the next item, or
    // the closing text, begins.
    TSReadPrefixedText(environment, reader, item_description, language);
    TSReadPrefixedText(environment, reader, item, language);
}
TSExtendedEventItem::~TSExtendedEventItem() = default;
void TSExtendedEventItem::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddText(entry, "item_description", item_description, 512);
    TSAddText(entry, "item", item, 512);
}

TS_BASE(TSSectionDescriptor_Extended_Event)
{
    BitStream r(data, this->length);
    // The fixed part is 4 + 4 + 24 + 8 bits, which is five bytes.
    if (r.GetBitsLeft() < 40)
        return;
    descriptor_number = uint8_t(r.ReadBits(4));
    last_descriptor_number = uint8_t(r.ReadBits(4));
    language = UQTUtils::ISO639_2ToISO639_1(r.ReadBits(24));
    length_of_items = uint8_t(r.ReadBits(8));
    // The end is a position in the whole payload, not a count. The reader stands at byte 5 here,
    // so a length_of_items of 20 gives 25.
    const int32_t end = r.GetBytePosition() + length_of_items;
    // The second condition ends the loop when length_of_items promises more bytes than the payload
    // holds.
    while (r.GetBytePosition() < end && r.GetBitsLeft() > 0)
        items.push_back(std::make_unique<TSExtendedEventItem>(environment, r, language));
    TSReadPrefixedText(environment, r, text, language);
}
TSSectionDescriptor_Extended_Event::~TSSectionDescriptor_Extended_Event() = default;
void TSSectionDescriptor_Extended_Event::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "descriptor_number", kTSDebugDecimal, descriptor_number);
    TSAddValue(entry, "last_descriptor_number", kTSDebugDecimal, last_descriptor_number);
    TSAddValue(entry, "ISO_639_language_code", kTSDebugLanguage, language);
    // Each item writes into a child node of its own, which keeps a description next to its item
    // text when there are several.
    for (const auto& item : items)
        item->FillDebugEntry(*entry.AddChild(std::make_unique<TSDebugEntry>("Event Item")));
    TSAddText(entry, "text", text, 512);
}

// ---- Component

TS_BASE(TSSectionDescriptor_Component)
{
    BitStream r(data, this->length);
    // Six bytes cover the skipped nibble, stream_content, the type, the tag and the 24-bit
    // language.
    if (r.GetBytesLeft() < 6)
        return;
    r.SkipBits(4);
    stream_content = uint8_t(r.ReadBits(4));
    component_type = uint8_t(r.ReadBits(8));
    component_tag = uint8_t(r.ReadBits(8));
    language = UQTUtils::ISO639_2ToISO639_1(r.ReadBits(24));
    // This text has no length prefix and runs from byte 6 to the end of the payload. A length of
    // 10 gives 4 bytes of text and a length of 6 gives none. The size check above keeps the
    // subtraction from going negative before it is cast to unsigned.
    const int32_t position = r.GetBytePosition();
    TSDecodeText(environment, data + position, text, uint32_t(this->length - position), language);
}
TSSectionDescriptor_Component::~TSSectionDescriptor_Component() = default;
void TSSectionDescriptor_Component::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "stream_component", kTSDebugHex, stream_content);
    TSAddValue(entry, "component_type", kTSDebugHex, component_type);
    TSAddValue(entry, "component_tag", kTSDebugHex, component_tag);
    TSAddValue(entry, "ISO_639_language_code", kTSDebugLanguage, language);
    TSAddText(entry, "text", text, 512);
}

// ---- Content

TSSection_Content_Nibbles::~TSSection_Content_Nibbles() = default;
void TSSection_Content_Nibbles::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAddValue(entry, "content_nibble1", kTSDebugContentGenre, content_nibble_level_1);
    TSAddValue(entry, "content_nibble2", kTSDebugHex, content_nibble_level_2);
    TSAddValue(entry, "user_nibble1", kTSDebugHex, user_nibble_1);
    TSAddValue(entry, "user_nibble2", kTSDebugHex, user_nibble_2);
}

TS_BASE(TSSectionDescriptor_Content)
{
    // A record is two bytes, so a length of 5 gives two records and the last byte is ignored. With
    // no whole record nibbles stays null, which is harmless because count is 0 and the debug loop
    // never indexes it.
    count = this->length / 2;
    if (count == 0)
        return;
    // The array form creates every element with its nibbles at zero, so a record that is not
    // filled below still prints defined values.
    nibbles = std::make_unique<TSSection_Content_Nibbles[]>(size_t(count));
    BitStream r(data, this->length);
    for (int32_t i = 0; i < count; i++)
        if (r.GetBitsLeft() >= 16) {
            nibbles[i].content_nibble_level_1 = uint8_t(r.ReadBits(4));
            nibbles[i].content_nibble_level_2 = uint8_t(r.ReadBits(4));
            nibbles[i].user_nibble_1 = uint8_t(r.ReadBits(4));
            nibbles[i].user_nibble_2 = uint8_t(r.ReadBits(4));
        }
}
TSSectionDescriptor_Content::~TSSectionDescriptor_Content() = default;
void TSSectionDescriptor_Content::FillDebugEntry(TSDebugEntry& entry) const
{
    // The index line becomes the parent of the four nibble lines for that record.
    for (int32_t i = 0; i < count; i++)
        nibbles[i].FillDebugEntry(*TSAddValue(entry, "Nibbles", kTSDebugDecimal, i));
}

// ---- Parental rating

TS_BASE(TSSectionDescriptor_Parental_Rating)
{
    BitStream r(data, this->length);
    // A record is three bytes of country code and one of rating. A length of 10 gives two records,
    // and the two bytes left over are dropped.
    while (r.GetBytePosition() < this->length && r.GetBytesLeft() >= 4) {
        TSParentalRatingEntry e;
        // The code is kept as the raw 24 bits, not passed through the language conversion used by
        // the descriptors above.
        e.country_code = r.ReadBits(24);
        e.rating = uint8_t(r.ReadBits(8));
        entries.push_back(e);
    }
}
TSSectionDescriptor_Parental_Rating::~TSSectionDescriptor_Parental_Rating() = default;
void TSSectionDescriptor_Parental_Rating::FillDebugEntry(TSDebugEntry& entry) const
{
    for (const TSParentalRatingEntry& e : entries) {
        TSAddValue(entry, "country_code", kTSDebugFourCC, e.country_code);
        TSAddValue(entry, "rating", kTSDebugDecimal, e.rating);
    }
}

// ---- Local time offset

TS_BASE(TSSectionDescriptor_LocalTimeOffset)
{
    BitStream r(data, this->length);
    // Thirteen bytes make one record: 3 for the country, 1 shared by region and polarity, 2 for
    // the offset, 5 for the time of change and 2 for the next offset. A trailing partial record is
    // ignored.
    while (r.GetBytePosition() < this->length && r.GetBytesLeft() >= 13) {
        TSLocalTimeOffsetEntry e;
        for (char& c : e.country_code)
            c = char(r.ReadBits(8));
        e.country_region_id = uint8_t(r.ReadBits(6));
        r.SkipBits(1);
        e.local_time_offset_polarity = uint8_t(r.ReadBits(1));
        // The BCD hours and minutes become a plain count of minutes, so 0x0130 is stored as 90.
        // The value is unsigned; its direction is held only in local_time_offset_polarity.
        e.local_time_offset = uint16_t(TSBCDTimeToMinutes(uint16_t(r.ReadBits(16))));
        TSMJDUTCTimeRecord change;
        // The 40-bit time is a 16-bit date followed by 24 bits of BCD time; both must be set
        // before the conversion to seconds.
        change.mjd = uint16_t(r.ReadBits(16));
        change.bcdTime = r.ReadBits(24);
        e.time_of_change = TSDecodeMJDUTCTime(environment, change);
        e.next_time_offset = uint16_t(TSBCDTimeToMinutes(uint16_t(r.ReadBits(16))));
        entries.push_back(e);
    }
}
TSSectionDescriptor_LocalTimeOffset::~TSSectionDescriptor_LocalTimeOffset() = default;
void TSSectionDescriptor_LocalTimeOffset::FillDebugEntry(TSDebugEntry& entry) const
{
    for (const TSLocalTimeOffsetEntry& e : entries) {
        // The length 3 is passed explicitly because country_code has no terminating zero.
        TSDebugAddField(entry, "country_code", kTSDebugChars, e.country_code, 3);
        TSAddValue(entry, "country_region_id", kTSDebugHex, e.country_region_id);
        TSAddValue(entry, "local_time_offset_polarity", kTSDebugDecimal, e.local_time_offset_polarity);
        TSAddValue(entry, "local_time_offset", kTSDebugHoursMinutes, e.local_time_offset);
        TSAddValue(entry, "time_of_change", kTSDebugDateTime, e.time_of_change);
        TSAddValue(entry, "next_time_offset", kTSDebugHoursMinutes, e.next_time_offset);
    }
}

// ---- Content transmission

void TSAppendServiceTriple(TSDebugEntry& entry, uint16_t transport_stream_id, uint16_t original_network_id,
                           uint16_t service_id)
{
    // The three lines go straight under the given entry, with no node grouping them.
    TSAddValue(entry, "transport_stream_id", kTSDebugDecimal, transport_stream_id);
    TSAddValue(entry, "original_network_id", kTSDebugDecimal, original_network_id);
    TSAddValue(entry, "service_id", kTSDebugDecimal, service_id);
}

TS_BASE(TSSectionDescriptor_PremiereContentTransmission)
{
    BitStream r(data, this->length);
    if (r.GetBytesLeft() < 6)
        return;
    transport_stream_id = uint16_t(r.ReadBits(16));
    original_network_id = uint16_t(r.ReadBits(16));
    service_id = uint16_t(r.ReadBits(16));
    // After the ids come groups, each made of a date, a length byte and 3-byte start times. Every
    // pass consumes at least the three bytes of date and length, so the loop ends even when a
    // group is empty.
    while (r.GetBytePosition() < this->length) {
        if (r.GetBytesLeft() < 3)
            return;
        // One record serves the whole group: the date is set once and only bcdTime changes for
        // each start time.
        TSMJDUTCTimeRecord start;
        start.mjd = uint16_t(r.ReadBits(16));
        const int32_t loopLength = int32_t(r.ReadBits(8));
        // In a 15-byte payload the reader is at byte 9 here, so a loopLength of 6 gives a dayEnd
        // of 15 and two start times on that date.
        const int32_t dayEnd = r.GetBytePosition() + loopLength;
        while (r.GetBytePosition() < dayEnd) {
            // A loop length that runs past the payload ends parsing here, and the start times
            // already decoded are kept.
            if (r.GetBytesLeft() < 3)
                return;
            start.bcdTime = r.ReadBits(24);
            start_times.push_back(TSDecodeMJDUTCTime(environment, start));
        }
    }
}
TSSectionDescriptor_PremiereContentTransmission::~TSSectionDescriptor_PremiereContentTransmission() = default;
void TSSectionDescriptor_PremiereContentTransmission::FillDebugEntry(TSDebugEntry& entry) const
{
    TSAppendServiceTriple(entry, transport_stream_id, original_network_id, service_id);
    // The start times form one flat list, since each value already contains its date.
    for (const int64_t& when : start_times)
        TSAddValue(entry, "when", kTSDebugDateTime, when);
}
