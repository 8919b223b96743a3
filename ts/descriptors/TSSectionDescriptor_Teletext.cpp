/*
 * Cuts the teletext payload into five-byte records on construction and later lists them as dump
 * fields. The constructor fills entries once, and FillDebugEntry only reads them, keeping their
 * order in the payload.
 */
#include "TSSectionDescriptor_Teletext.h"

#include "ts/core/TSDebugEntry.h"

#include "foundation/BitStream.h"
#include "qtutils/support/UQTUtilsLanguage.h"

#include <memory>

TSSectionDescriptor_Teletext::TSSectionDescriptor_Teletext(const TSSectionEnvironmentRef& environment, uint32_t tag,
                                                           uint32_t length, const uint8_t* bytes)
    : TSSectionDescriptor(environment, tag, length, bytes)
{
    // An entry takes 24 + 5 + 3 + 8 = 40 bits, so the check before reading keeps a partial record
    // out: 12 bytes give two entries and leave two bytes unread.
    BitStream r(data, this->length);
    while (r.GetBytePosition() < this->length && r.GetBitsLeft() >= 40) {
        TSTeletextEntry e;
        e.language = UQTUtils::ISO639_2ToISO639_1(r.ReadBits(24));
        e.teletext_type = uint8_t(r.ReadBits(5));
        e.teletext_magazine_number = uint8_t(r.ReadBits(3));
        e.teletext_page_number = uint8_t(r.ReadBits(8));
        entries.push_back(e);
    }
}

TSSectionDescriptor_Teletext::~TSSectionDescriptor_Teletext() = default;

// No heading separates the entries; a repeated ISO639_language_code marks where the next one
// starts.
void TSSectionDescriptor_Teletext::FillDebugEntry(TSDebugEntry& entry) const
{
    for (const TSTeletextEntry& e : entries) {
        entry.AddChild(std::make_unique<TSDebugEntry>("ISO639_language_code", kTSDebugLanguage, &e.language, 4));
        entry.AddChild(std::make_unique<TSDebugEntry>("teletext_type", kTSDebugHex, &e.teletext_type, 1));
        entry.AddChild(
            std::make_unique<TSDebugEntry>("teletext_magazine_number", kTSDebugDecimal, &e.teletext_magazine_number, 1));
        entry.AddChild(std::make_unique<TSDebugEntry>("teletext_page_number", kTSDebugHex, &e.teletext_page_number, 1));
    }
}
