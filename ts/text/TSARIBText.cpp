/*
 * Turns ARIB broadcast text, with its switchable character sets, into UTF-16 and appends it to a
 * string. DecodeARIBText runs one Decoder over the bytes: runs of graphic bytes go to Flush, which
 * looks them up in the set currently selected, and other bytes go to Control, which changes the
 * selection, emits a space or newline, or skips parameters. Four slots hold sets, and two indexes
 * say which slot serves bytes below 0x80 and which serves those above. The selection lives in the
 * Decoder, so each text starts from the defaults.
 */
#include "TSARIBText.h"

#include "foundation/CFStringUtils.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

namespace {

struct TSKanjiCell {
    uint32_t unicode;
    uint16_t mark;   // a combining mark after it, or 0
};
#include "TSKanjiTable.inc"

struct TSRowCellSymbol {
    uint8_t row;
    uint8_t cell;
    uint32_t unicode;
};
struct TSCodeSymbol {
    uint16_t code;
    uint32_t unicode;
};
#include "TSAdditionalSymbols.inc"

// The lookup in this table is a binary search, so codes must rise strictly; an entry out of order
// or a duplicate stops the build.
static_assert(std::adjacent_find(std::begin(kCodeSymbols), std::end(kCodeSymbols),
                                 [](const TSCodeSymbol& a, const TSCodeSymbol& b) { return a.code >= b.code; }) ==
              std::end(kCodeSymbols));

// The numbers show up in the output: Marker prints them, so renumbering a set changes the decoded
// text.
enum Set : uint8_t {
    kNoSet = 0,
    kKanji1 = 1,
    kKanji2 = 2,
    kAlphanumeric = 3,
    kLatinExtension = 4,
    kHiragana = 5,
    kKatakana = 6,
    kAdditionalSymbols = 7,
};

// An unknown final byte selects kNoSet, and Flush then drops graphic bytes silently until another
// set is chosen.
Set SetOfFinalByte(uint8_t f)
{
    switch (f) {
    case 0x30: return kHiragana;
    case 0x31: return kKatakana;
    case 0x39: return kKanji1;
    case 0x3A: return kKanji2;
    case 0x3B: return kAdditionalSymbols;
    case 0x4A: return kAlphanumeric;
    case 0x4B: return kLatinExtension;
    default: return kNoSet;
    }
}

bool TwoByte(Set s) { return s == kKanji1 || s == kKanji2 || s == kAdditionalSymbols; }

// ISO 8859-15 above 0xA0: Latin-1 but for eight cells.
UniChar Latin9(uint8_t b)
{
    switch (b) {
    case 0xA4: return 0x20AC;
    case 0xA6: return 0x0160;
    case 0xA8: return 0x0161;
    case 0xB4: return 0x017D;
    case 0xB8: return 0x017E;
    case 0xBC: return 0x0152;
    case 0xBD: return 0x0153;
    case 0xBE: return 0x0178;
    default: return b;
    }
}

UniChar Kana(Set s, uint8_t b)
{
    // The kana follow Unicode order up to here, so one offset does: 0x21 becomes 0x3041 in
    // hiragana and 0x30A1 in katakana.
    if (b <= 0x73)
        return UniChar(b + (s == kHiragana ? 0x3020 : 0x3080));
    switch (b) {
    case 0x74:
    case 0x75:
    case 0x76: return 0x0020;
    case 0x77: return s == kHiragana ? 0x309D : 0x30FD;
    case 0x78: return s == kHiragana ? 0x309E : 0x30FE;
    case 0x79: return 0x30FC;
    case 0x7A: return 0x3002;
    case 0x7B: return 0x300C;
    case 0x7C: return 0x300D;
    case 0x7D: return 0x3001;
    default: return 0x30FB;
    }
}

class Decoder {
public:
    explicit Decoder(bool variant)
    {
        // With slot 0 serving low bytes and slot 2 high ones, this reads as ASCII plus ISO 8859-15
        // without any escape: 0xE9 gives U+00E9.
        if (variant) {
            mG[0] = mG[1] = kAlphanumeric;
            mG[2] = mG[3] = kLatinExtension;
        }
    }

    void Run(const uint8_t* bytes, uint32_t length)
    {
        uint32_t i = 0;
        while (i < length) {
            if (IsGraphic(bytes[i])) {
                const uint32_t start = i;
                while (i < length && IsGraphic(bytes[i]))
                    i++;
                Flush(bytes + start, i - start);
                continue;
            }
            const uint32_t used = Control(bytes + i, length - i);
            if (used == 0)
                return;   // cut off by the end of the text
            i += used;
        }
    }

    std::vector<UniChar> mOut;

private:
    static bool IsGraphic(uint8_t b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

    // A run of graphic bytes. The run is taken whole, so a two-byte character is never split by a flush.
    void Flush(const uint8_t* run, uint32_t n)
    {
        uint32_t i = 0;
        while (i < n) {
            const uint8_t b = run[i];
            // Looked up anew for each character, because a single shift may end in the middle of a
            // run.
            const Set s = mG[(b & 0x80) ? mGR : mGL];
            if (s == kNoSet) {
                i++;
                continue;
            }
            if (TwoByte(s)) {
                if (i + 1 >= n)
                    return;   // its second byte is not in the run
                // The top bits are removed, so a character has one code whichever half it was sent
                // in: B0 A1 and 30 21 both give 0x3021.
                const uint16_t code = uint16_t((b & 0x7F) << 8 | (run[i + 1] & 0x7F));
                i += 2;
                UniChar units[2];
                int count = 0;
                if (s == kAdditionalSymbols) {
                    units[0] = TSARIBAdditionalSymbol(code);
                    count = units[0] ? 1 : 0;
                } else {
                    count = TSARIBKanji(s == kKanji1 ? 1 : 2, code, units);
                }
                if (count == 0)
                    Marker(s);
                else
                    mOut.insert(mOut.end(), units, units + count);
            } else {
                const uint8_t c = b & 0x7F;
                i++;
                if (s == kAlphanumeric)
                    mOut.push_back(c == 0x5C ? 0x00A5 : c);
                else if (s == kLatinExtension)
                    mOut.push_back(Latin9(uint8_t(c + 0x80)));
                else
                    mOut.push_back(Kana(s, c));
            }
            EndSingleShift();
        }
    }

    void Marker(Set s)
    {
        char text[16];
        snprintf(text, sizeof text, "<??? %d>", int(s));
        for (const char* p = text; *p; p++)
            mOut.push_back(UniChar(*p));
    }

    void EndSingleShift()
    {
        if (mSavedGL >= 0) {
            mGL = mSavedGL;
            mSavedGL = -1;
        }
    }

    void SingleShift(int g)
    {
        // Only the first of several shifts in a row saves the index; otherwise the second would
        // save a temporary one and the original slot would be lost.
        if (mSavedGL < 0)
            mSavedGL = mGL;
        mGL = g;
    }

    // Handles the control at p and returns the bytes it used; 0 when the text ends inside it.
    uint32_t Control(const uint8_t* p, uint32_t left)
    {
        // A space is not a graphic byte, so it comes through here and stays a space in every set.
        // Parameter bytes have to be counted in the return value, or they would be decoded as
        // characters.
        switch (p[0]) {
        case 0x0D: mOut.push_back(0x000A); return 1;
        case 0x20: mOut.push_back(0x0020); return 1;
        case 0x0F: mGL = 0; return 1;
        case 0x0E: mGL = 1; return 1;
        case 0x19: SingleShift(2); return 1;
        case 0x1D: SingleShift(3); return 1;
        case 0x1B: return Escape(p, left);
        case 0x8B:
        case 0x91:
        case 0x93:
        case 0x94:
        case 0x95:
        case 0x97:
        case 0x98: return left >= 2 ? 2 : 0;
        case 0x90:
        case 0x92:
            if (left < 2)
                return 0;
            // 0x20 as the first parameter announces a second one, so the control is then three
            // bytes long.
            if (p[1] == 0x20)
                return left >= 3 ? 3 : 0;
            return 2;
        case 0x9D: return left >= 3 ? 3 : 0;
        default: return 1;
        }
    }

    uint32_t Escape(const uint8_t* p, uint32_t left)
    {
        if (left < 2)
            return 0;
        const uint8_t b1 = p[1];
        switch (b1) {
        case 0x6E: mGL = 2; return 2;
        case 0x6F: mGL = 3; return 2;
        case 0x7E: mGR = 1; return 2;
        case 0x7D: mGR = 2; return 2;
        case 0x7C: mGR = 3; return 2;
        default: break;
        }
        // The byte picks the slot, 0x28 for slot 0 up to 0x2B for slot 3: 1B 2A 30 puts hiragana
        // in slot 2.
        if (b1 >= 0x28 && b1 <= 0x2B) {
            if (left < 3)
                return 0;
            if (p[2] == 0x20) {   // DRCS form
                if (left < 4)
                    return 0;
                mG[b1 - 0x28] = SetOfFinalByte(p[3]);
                return 4;
            }
            mG[b1 - 0x28] = SetOfFinalByte(p[2]);
            return 3;
        }
        if (b1 == 0x24) {
            if (left < 3)
                return 0;
            const uint8_t b2 = p[2];
            // Without a slot byte the set goes to slot 0: 1B 24 3B takes three bytes, while 1B 24
            // 29 39 takes four and fills slot 1.
            if (b2 < 0x28 || b2 > 0x2B) {
                mG[0] = SetOfFinalByte(b2);
                return 3;
            }
            if (left < 4)
                return 0;
            if (p[3] == 0x20) {
                if (left < 5)
                    return 0;
                mG[b2 - 0x28] = SetOfFinalByte(p[4]);
                return 5;
            }
            mG[b2 - 0x28] = SetOfFinalByte(p[3]);
            return 4;
        }
        return 2;
    }

    // By default low bytes are kanji and high bytes hiragana, so a lone 0xA2 decodes to U+3042.
    Set mG[4] = {kKanji1, kAlphanumeric, kHiragana, kKatakana};
    int mGL = 0;
    int mGR = 2;
    int mSavedGL = -1;   // the GL to restore after a single-shifted character
};

}   // namespace

// Returns how many units it wrote, 1 or 2; on 0 the units are left untouched.
int TSARIBKanji(int plane, uint16_t code, UniChar units[2])
{
    const int b1 = code >> 8, b2 = code & 0xFF;
    if ((plane != 1 && plane != 2) || b1 < 0x21 || b1 > 0x7E || b2 < 0x21 || b2 > 0x7E)
        return 0;
    // These plane 1 codes override the table. Plane 2 switches on 0, which matches no case.
    switch (plane == 1 ? code : 0) {
    case 0x2131: units[0] = 0x203E; return 1;
    case 0x213D: units[0] = 0x2014; return 1;
    case 0x216F: units[0] = 0x00A5; return 1;
    case 0x2256: units[0] = 0xFF5F; return 1;
    case 0x2257: units[0] = 0xFF60; return 1;
    default: break;
    }
    // 94 cells to a row, both counted from 0x21: code 0x3021 is index 15 * 94 = 1410.
    const TSKanjiCell& cell = (plane == 1 ? kKanjiPlane1 : kKanjiPlane2)[(b1 - 0x21) * 94 + (b2 - 0x21)];
    // A character above 0xFFFF would need a surrogate pair, so it is treated like an empty cell.
    if (cell.unicode == 0 || cell.unicode > 0xFFFF)
        return 0;
    uint32_t u = cell.unicode;
    if (u >= 0xFF01 && u <= 0xFF5E)
        u -= 0xFF01 - 0x21;   // full-width ASCII forms read as ASCII
    units[0] = UniChar(u);
    if (cell.mark == 0)
        return 1;
    units[1] = cell.mark;
    return 2;
}

UniChar TSARIBAdditionalSymbol(uint16_t code)
{
    const int row = (code >> 8) - 0x20, cell = (code & 0xFF) - 0x20;
    // Lies just past the last Unicode code point, so a code found in neither table returns 0
    // through the same test as one that does not fit a single unit.
    uint32_t u = 0x110000;
    bool found = false;
    for (const TSRowCellSymbol& e : kRowCellSymbols) {
        // Rows and cells count from 1, so code 0x7A50 is row 90, cell 48. A match here wins over
        // the code table.
        if (e.row == row && e.cell == cell) {
            u = e.unicode;
            found = true;
            break;
        }
    }
    if (!found) {
        auto it = std::lower_bound(std::begin(kCodeSymbols), std::end(kCodeSymbols), code,
                                   [](const TSCodeSymbol& e, uint16_t c) { return e.code < c; });
        if (it != std::end(kCodeSymbols) && it->code == code)
            u = it->unicode;
    }
    return u > 0xFFFF ? 0 : UniChar(u);
}

void DecodeARIBText(const uint8_t* bytes, TCFString& text, uint32_t length, bool variant)
{
    if (!bytes || length == 0)
        return;
    Decoder decoder(variant);
    decoder.Run(bytes, length);
    if (decoder.mOut.empty())
        return;
    TCFString decoded(CFStringCreateWithCharacters(nullptr, decoder.mOut.data(), CFIndex(decoder.mOut.size())));
    // The result is added after what text already holds; on null, empty or fully skipped input
    // text stays as it was.
    text = ConcatCFStrings(text, decoded);
}
