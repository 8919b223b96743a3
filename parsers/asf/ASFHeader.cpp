/*
 * Indexes the objects of an ASF header held in a caller's buffer and turns their fields into text.
 * Parse walks the top-level objects and then those in the header extension, checking sizes and
 * recording pointers into the buffer; the count and find methods scan these lists and give nothing
 * while mValid is false. Nothing is copied, so the buffer must outlive the ASFHeader and every
 * pointer it returns. The free functions locate audio and video formats inside a stream object,
 * name GUIDs and format or convert times; Dump combines them into a readable listing.
 */
#include "ASFHeader.h"

#include <ByteOrder.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>

namespace {

bool Is(const uint8_t* p, const ASFGUID& g) { return std::memcmp(p, g.bytes, 16) == 0; }
// A null GUID matches everything, which is how the count and find methods offer "any type".
bool Matches(const uint8_t* p, const ASFGUID* g) { return !g || Is(p, *g); }

struct GUIDName {
    ASFGUID guid;
    const char* name;
};

#define ROW(text, name) {ASFGUIDFromText(text), name}
// Searched from the top by GetASFGUIDName, so the order of rows does not affect the result as long
// as no GUID occurs twice.
constexpr GUIDName kGUIDNames[] = {
    ROW("75B22630-668E-11CF-A6D9-00AA0062CE6C", "ASF_Header_Object"),
    ROW("75B22636-668E-11CF-A6D9-00AA0062CE6C", "ASF_Data_Object"),
    ROW("33000890-E5B1-11CF-89F4-00A0C90349CB", "ASF_Simple_Index_Object"),
    ROW("D6E229D3-35DA-11D1-9034-00A0C90349BE", "ASF_Index_Object"),
    ROW("FEB103F8-12AD-4C64-840F-2A1D2F7AD48C", "ASF_Media_Object_Index_Object"),
    ROW("3CB73FD0-0C4A-4803-953D-EDF7B6228F0C", "ASF_Timecode_Index_Object"),
    ROW("8CABDCA1-A947-11CF-8EE4-00C00C205365", "ASF_File_Properties_Object"),
    ROW("B7DC0791-A9B7-11CF-8EE6-00C00C205365", "ASF_Stream_Properties_Object"),
    ROW("5FBF03B5-A92E-11CF-8EE3-00C00C205365", "ASF_Header_Extension_Object"),
    ROW("86D15240-311D-11D0-A3A4-00A0C90348F6", "ASF_Codec_List_Object"),
    ROW("1EFB1A30-0B62-11D0-A39B-00A0C90348F6", "ASF_Script_Command_Object"),
    ROW("F487CD01-A951-11CF-8EE6-00C00C205365", "ASF_Marker_Object"),
    ROW("D6E229DC-35DA-11D1-9034-00A0C90349BE", "ASF_Bitrate_Mutual_Exclusion_Object"),
    ROW("75B22635-668E-11CF-A6D9-00AA0062CE6C", "ASF_Error_Correction_Object"),
    ROW("75B22633-668E-11CF-A6D9-00AA0062CE6C", "ASF_Content_Description_Object"),
    ROW("D2D0A440-E307-11D2-97F0-00A0C95EA850", "ASF_Extended_Content_Description_Object"),
    ROW("2211B3FA-BD23-11D2-B4B7-00A0C955FC6E", "ASF_Content_Branding_Object"),
    ROW("7BF875CE-468D-11D1-8D82-006097C9A2B2", "ASF_Stream_Bitrate_Properties_Object"),
    ROW("2211B3FB-BD23-11D2-B4B7-00A0C955FC6E", "ASF_Content_Encryption_Object"),
    ROW("298AE614-2622-4C17-B935-DAE07EE9289C", "ASF_Extended_Content_Encryption_Object"),
    ROW("2211B3FC-BD23-11D2-B4B7-00A0C955FC6E", "ASF_Digital_Signature_Object"),
    ROW("1806D474-CADF-4509-A4BA-9AABCB96AAE8", "ASF_Padding_Object"),
    ROW("14E6A5CB-C672-4332-8399-A96952065B5A", "ASF_Extended_Stream_Properties_Object"),
    ROW("A08649CF-4775-4670-8A16-6E35357566CD", "ASF_Advanced_Mutual_Exclusion_Object"),
    ROW("D1465A40-5A79-4338-B71B-E36B8FD6C249", "ASF_Group_Mutual_Exclusion_Object"),
    ROW("D4FED15B-88D3-454F-81F0-ED5C45999E24", "ASF_Stream_Prioritization_Object"),
    ROW("A69609E6-517B-11D2-B6AF-00C04FD908E9", "ASF_Bandwidth_Sharing_Object"),
    ROW("7C4346A9-EFE0-4BFC-B229-393EDE415C85", "ASF_Language_List_Object"),
    ROW("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA", "ASF_Metadata_Object"),
    ROW("44231C94-9498-49D1-A141-1D134E457054", "ASF_Metadata_Library_Object"),
    ROW("D6E229DF-35DA-11D1-9034-00A0C90349BE", "ASF_Index_Parameters_Object"),
    ROW("6B203BAD-3F11-48E4-ACA8-D7613DE2CFA7", "ASF_Media_Object_Index_Parameters_Object"),
    ROW("F55E496D-9797-4B5D-8C8B-604DFE9BFB24", "ASF_Timecode_Index_Parameters_Object"),
    ROW("26F18B5D-4584-47EC-9F5F-0E651F0452C9", "ASF_Compatibility_Object"),
    ROW("43058533-6981-49E6-9B74-AD12CB86D58C", "ASF_Advanced_Content_Encryption_Object"),
    ROW("F8699E40-5B4D-11CF-A8FD-00805F5C442B", "ASF_Audio_Media"),
    ROW("BC19EFC0-5B4D-11CF-A8FD-00805F5C442B", "ASF_Video_Media"),
    ROW("59DACFC0-59E6-11D0-A3AC-00A0C90348F6", "ASF_Command_Media"),
    ROW("B61BE100-5B4E-11CF-A8FD-00805F5C442B", "ASF_JFIF_Media"),
    ROW("35907DE0-E415-11CF-A917-00805F5C442B", "ASF_Degradable_JPEG_Media"),
    ROW("91BD222C-F21C-497A-8B6D-5AA86BFC0185", "ASF_File_Transfer_Media"),
    ROW("3AFB65E2-47EF-40F2-AC2C-70A90D71D343", "ASF_Binary_Media"),
    ROW("776257D4-C627-41CB-8F81-7AC7FF1C40CC", "ASF_Web_Stream_Media_Subtype"),
    ROW("DA1E6B13-8359-4050-B398-388E965BF00C", "ASF_Web_Stream_Format"),
    ROW("20FB5700-5B55-11CF-A8FD-00805F5C442B", "ASF_No_Error_Correction"),
    ROW("BFC3CD50-618F-11CF-8BB2-00AA00B4E220", "ASF_Audio_Spread"),
    ROW("ABD3D211-A9BA-11CF-8EE6-00C00C205365", "ASF_Reserved_1"),
    ROW("7A079BB6-DAA4-4E12-A5CA-91D38DC11A8D", "ASF_Content_Encryption_System_Windows_Media_DRM_Network_Devices"),
    ROW("86D15241-311D-11D0-A3A4-00A0C90348F6", "ASF_Reserved_2"),
    ROW("4B1ACBE3-100B-11D0-A39B-00A0C90348F6", "ASF_Reserved_3"),
    ROW("4CFEDB20-75F6-11CF-9C0F-00A0C90349CB", "ASF_Reserved_4"),
    ROW("D6E22A00-35DA-11D1-9034-00A0C90349BE", "ASF_Mutex_Language"),
    ROW("D6E22A01-35DA-11D1-9034-00A0C90349BE", "ASF_Mutex_Bitrate"),
    ROW("D6E22A02-35DA-11D1-9034-00A0C90349BE", "ASF_Mutex_Unknown"),
    ROW("AF6060AA-5197-11D2-B6AF-00C04FD908E9", "ASF_Bandwidth_Sharing_Exclusive"),
    ROW("AF6060AB-5197-11D2-B6AF-00C04FD908E9", "ASF_Bandwidth_Sharing_Partial"),
    ROW("399595EC-8667-4E2D-8FDB-98814CE76C1E", "ASF_Payload_Extension_System_Timecode"),
    ROW("E165EC0E-19ED-45D7-B4A7-25CBD1E28E9B", "ASF_Payload_Extension_System_File_Name"),
    ROW("D590DC20-07BC-436C-9CF7-F3BBFBF1A4DC", "ASF_Payload_Extension_System_Content_Type"),
    ROW("1B1EE554-F9EA-4BC8-821A-376B74E4C4B8", "ASF_Payload_Extension_System_Pixel_Aspect_Ratio"),
    ROW("C6BD9450-867F-4907-83A3-C77921B733AD", "ASF_Payload_Extension_System_Sample_Duration"),
    ROW("6698B84E-0AFA-4330-AEB2-1C0A98D7A44D", "ASF_Payload_Extension_System_Encryption_Sample_ID"),
    ROW("00E1AF06-7BEC-11D1-A582-00C04FC29CFB", "ASF_Packet_Error_Correction"),
    ROW("D9AADE20-7C17-4F9C-BC28-8555DD98E2A2", "ASF_Index_Parameters_Placeholder_Object"),
};
#undef ROW
// Adding or removing a row means changing this number as well, which catches a row lost by
// accident.
static_assert(std::size(kGUIDNames) == 64);

// Evaluated at compile time by the assertion below. A repeated GUID would leave its second row
// unreachable, as the lookup returns the first match.
constexpr bool AllDistinct()
{
    for (size_t i = 0; i < std::size(kGUIDNames); ++i)
        for (size_t j = i + 1; j < std::size(kGUIDNames); ++j) {
            bool same = true;
            for (int b = 0; b < 16; ++b)
                same = same && kGUIDNames[i].guid.bytes[b] == kGUIDNames[j].guid.bytes[b];
            if (same)
                return false;
        }
    return true;
}
static_assert(AllDistinct());

constexpr const char* kFileFlagNames[] = {"broadcast", "seekable", "usePacketTemplate", "live",
                                          "reliable",  "recordable", "unknownDataSize"};
constexpr const char* kExtendedStreamFlagNames[] = {"reliable", "seekable", "noCleanPoints", "resendLiveCleanPoints"};

// Seconds between 1601-01-01 and 1970-01-01, and between 1601-01-01 and 2001-01-01.
constexpr int64_t kASFToUnixSeconds = 11644473600;
// The Unix difference above plus 978307200, the seconds from 1970 to 2001.
constexpr double kASFToCFSeconds = 12622780800.0;

// The length of what snprintf wrote into a kASFTextCapacity destination.
int Written(int n) { return n < 0 ? 0 : n >= kASFTextCapacity ? kASFTextCapacity - 1 : n; }

// Writes the names of the set bits, separated by spaces, and returns the length written. N is the
// number of named bits, starting from bit 0.
template <size_t N> int FormatFlags(uint32_t flags, const char* const (&names)[N], char* destination)
{
    if (flags == 0)
        return Written(std::snprintf(destination, kASFTextCapacity, "0"));
    std::string text;
    for (uint32_t bit = 0; bit < 32; ++bit) {
        if (!(flags & (1u << bit)))
            continue;
        if (!text.empty())
            text += ' ';
        if (bit >= N) {
            char rest[16];
            // From the first set bit without a name, all remaining bits are printed as one
            // hexadecimal number. With seven names, flags of 0x82 give "seekable 00000080".
            std::snprintf(rest, sizeof rest, "%08X", flags & ~((1u << bit) - 1));
            text += rest;
            break;
        }
        text += names[bit];
    }
    return Written(std::snprintf(destination, kASFTextCapacity, "%s", text.c_str()));
}

std::string Line(const char* label, const char* value) { return std::string("  ") + label + ": " + value + "\n"; }

}   // namespace

ASFHeader::ASFHeader(const uint8_t* bytes, uint32_t length) : mBytes(bytes), mLength(length) {}

// Records each object of one level and checks the fixed parts that later code reads without
// testing. On false the lists may already hold the objects before the bad one, so Parse has to
// clear mValid.
bool ASFHeader::WalkObjects(const uint8_t* start, uint64_t length, bool extension)
{
    uint64_t pos = 0;
    // pos never passes length, because each size is checked against what is left, so the
    // subtraction cannot wrap. A tail shorter than the 24-byte object header ends the walk without
    // an error.
    while (length - pos >= 24) {
        const uint8_t* object = start + pos;
        const uint64_t size = LoadLE64(object + 16);
        // A size below 24 could not even cover its own header, and a size of 0 would keep the loop
        // in place forever.
        if (size < 24 || size > length - pos)
            return false;
        if (!extension) {
            if (Is(object, kASFFilePropertiesObject)) {
                // The two packet-size fields at 92 and 96 must agree and be non-zero: packets have
                // one fixed size. If this object occurs again, the last one is kept.
                if (size != 104 || LoadLE32(object + 92) == 0 || LoadLE32(object + 92) != LoadLE32(object + 96))
                    return false;
                mFileProperties = object;
            } else if (Is(object, kASFHeaderExtensionObject)) {
                // The object is 46 fixed bytes plus the data length at 42, and the two sizes must
                // agree exactly because Parse later walks that data as objects.
                if (size < 46 || size != uint64_t(LoadLE32(object + 42)) + 46)
                    return false;
                mHeaderExtension = object;
                mExtensionSize = size;
            } else if (Is(object, kASFStreamPropertiesObject)) {
                // 78 fixed bytes are followed by the type-specific and error-correction data. The
                // sum is made in 64 bits so that two large lengths cannot wrap to a small one;
                // extra bytes behind them are allowed.
                if (size < 78 || size < 78 + uint64_t(LoadLE32(object + 64)) + LoadLE32(object + 68))
                    return false;
                mStreams.push_back(object);
            }
            mObjects.push_back(object);
        } else {
            if (Is(object, kASFExtendedStreamPropertiesObject)) {
                if (size < 88)
                    return false;
                // Limited to 1 to 127 here, so FindStream can compare this field whole with a
                // 7-bit stream number.
                const uint16_t stream = LoadLE16(object + 72);
                if (stream < 1 || stream > 127)
                    return false;
                mExtendedStreams.push_back(object);
            }
            mExtensionObjects.push_back(object);
        }
        pos += size;
    }
    return true;
}

// Clears all earlier results first, so it can be called again. Success needs file properties, a
// header extension and at least one stream, as well as objects that pass the walk.
void ASFHeader::Parse()
{
    mValid = false;
    mHeaderSize = mExtensionSize = 0;
    mFileProperties = mHeaderExtension = nullptr;
    mObjects.clear();
    mExtensionObjects.clear();
    mStreams.clear();
    mExtendedStreams.clear();
    if (!mBytes || mLength < 30)
        return;
    // The header's own size may be less than mLength, and bytes behind it are ignored; a header
    // not yet fully in the buffer is refused.
    const uint64_t size = LoadLE64(mBytes + 16);
    if (size < 30 || size > mLength)
        return;
    mHeaderSize = size;
    mValid = true;
    // 30 bytes of header plus a 24-byte object header make 54, the smallest size that can contain
    // an object.
    if (size > 53 && !WalkObjects(mBytes + 30, size - 30, false)) {
        mValid = false;
        return;
    }
    mValid = mFileProperties && mHeaderExtension && !mStreams.empty();
    // By the same reasoning, 46 plus 24 makes 70. A smaller extension holds no objects and is
    // still valid.
    if (mValid && mExtensionSize > 69)
        mValid = WalkObjects(mHeaderExtension + 46, mExtensionSize - 46, true);
}

int ASFHeader::CountObjects(const ASFGUID* type) const
{
    int n = 0;
    if (mValid)
        for (const uint8_t* o : mObjects)
            n += Matches(o, type);
    return n;
}

// n counts from 0 among the matching objects. It is decremented on a match alone, since && stops
// at a mismatch; too large or negative an n gives null.
const uint8_t* ASFHeader::FindObject(const ASFGUID* type, int n) const
{
    if (mValid)
        for (const uint8_t* o : mObjects)
            if (Matches(o, type) && n-- == 0)
                return o;
    return nullptr;
}

int ASFHeader::CountExtensionObjects(const ASFGUID* type) const
{
    int n = 0;
    if (mValid)
        for (const uint8_t* o : mExtensionObjects)
            n += Matches(o, type);
    return n;
}

// Works like FindObject, on the objects inside the header extension.
const uint8_t* ASFHeader::FindExtensionObject(const ASFGUID* type, int n) const
{
    if (mValid)
        for (const uint8_t* o : mExtensionObjects)
            if (Matches(o, type) && n-- == 0)
                return o;
    return nullptr;
}

// Here the type is the stream's media type at offset 24, not the object GUID, which is the same
// for all entries of mStreams.
int ASFHeader::CountStreams(const ASFGUID* type) const
{
    int n = 0;
    if (mValid)
        for (const uint8_t* s : mStreams)
            n += Matches(s + 24, type);
    return n;
}

// Returns the nth stream of a media type and, on request, its extended properties. These are
// paired by stream number, so *extended stays null for a stream that has none.
const uint8_t* ASFHeader::FindStream(const ASFGUID* type, int n, const uint8_t** extended) const
{
    if (extended)
        *extended = nullptr;
    if (!mValid)
        return nullptr;
    for (const uint8_t* s : mStreams) {
        if (!Matches(s + 24, type) || n-- != 0)
            continue;
        if (extended) {
            // The field also carries flags above the 7-bit number, which would spoil the
            // comparison.
            const uint16_t number = LoadLE16(s + 72) & 0x7F;
            for (const uint8_t* e : mExtendedStreams)
                if (LoadLE16(e + 72) == number) {
                    *extended = e;
                    break;
                }
        }
        return s;
    }
    return nullptr;
}

// n counts audio streams whether or not their format is well formed, so a malformed one gives null
// instead of passing on to the next. On failure each requested output is null.
const uint8_t* ASFHeader::FindAudioStream(int n, const uint8_t** extended, const uint8_t** wave,
                                          const uint8_t** spread) const
{
    if (wave)
        *wave = nullptr;
    if (spread)
        *spread = nullptr;
    const uint8_t* s = FindStream(&kASFAudioMedia, n, extended);
    const uint8_t* w = nullptr;
    const uint8_t* d = nullptr;
    if (!s || !GetASFAudioStreamFormat(s, &w, &d)) {
        // FindStream may already have filled this before the format check failed.
        if (extended)
            *extended = nullptr;
        return nullptr;
    }
    if (wave)
        *wave = w;
    if (spread)
        *spread = d;
    return s;
}

// The video counterpart of FindAudioStream, with the same counting and the same null outputs on
// failure.
const uint8_t* ASFHeader::FindVideoStream(int n, const uint8_t** extended, const uint8_t** typeSpecific,
                                          const uint8_t** bitmap) const
{
    if (typeSpecific)
        *typeSpecific = nullptr;
    if (bitmap)
        *bitmap = nullptr;
    const uint8_t* s = FindStream(&kASFVideoMedia, n, extended);
    const uint8_t* t = nullptr;
    const uint8_t* b = nullptr;
    if (!s || !GetASFVideoStreamFormat(s, &t, &b)) {
        if (extended)
            *extended = nullptr;
        return nullptr;
    }
    if (typeSpecific)
        *typeSpecific = t;
    if (bitmap)
        *bitmap = b;
    return s;
}

// Lists the header as text, with indented lines for the objects whose fields are known. An invalid
// header yields just its first line, since its objects may not have passed the checks that make
// the fixed offsets below readable.
std::string ASFHeader::Dump() const
{
    char a[kASFTextCapacity], b[kASFTextCapacity];
    std::string text = std::string(GetASFGUIDName(kASFHeaderObject.bytes)) + " size " +
                       std::to_string(mHeaderSize) + (mValid ? "" : " (not valid)") + "\n";
    if (!mValid)
        return text;
    for (const uint8_t* o : mObjects) {
        // The name may sit in a buffer that the next unknown GUID overwrites, so it is copied into
        // a string at once.
        text += std::string(GetASFGUIDName(o)) + " size " + std::to_string(LoadLE64(o + 16)) + "\n";
        // Compared by address, so when file properties are repeated only the object that was kept
        // is detailed.
        if (o == mFileProperties) {
            FormatASFDate(LoadLE64(o + 48), a);
            text += Line("creation date", a);
            text += Line("data packets", std::to_string(LoadLE64(o + 56)).c_str());
            FormatASFDuration(LoadLE64(o + 64), a);
            text += Line("play duration", a);
            FormatASFDuration(LoadLE64(o + 72), a);
            text += Line("send duration", a);
            FormatASFMilliseconds(LoadLE64(o + 80), a);
            text += Line("preroll", a);
            FormatASFFileFlags(LoadLE32(o + 88), a);
            text += Line("flags", a);
            text += Line("packet size", std::to_string(LoadLE32(o + 92)).c_str());
            text += Line("maximum bitrate", std::to_string(LoadLE32(o + 100)).c_str());
        } else if (Is(o, kASFStreamPropertiesObject)) {
            text += Line("stream type", GetASFGUIDName(o + 24));
            text += Line("error correction", GetASFGUIDName(o + 40));
            FormatASFDuration(LoadLE64(o + 56), a);
            text += Line("time offset", a);
            FormatASFStreamNumber(LoadLE16(o + 72), a);
            text += Line("stream number", a);
            const uint8_t *wave, *spread, *typeSpecific, *bitmap;
            // Each of the two getters first tests the media type, so a stream of another kind, or
            // one with a malformed format, simply gets no format line.
            if (GetASFAudioStreamFormat(o, &wave, &spread)) {
                std::snprintf(b, sizeof b, "tag 0x%04X, %u channels, %u Hz, %u bytes/s, align %u, %u bits",
                              LoadLE16(wave), LoadLE16(wave + 2), LoadLE32(wave + 4), LoadLE32(wave + 8),
                              LoadLE16(wave + 12), LoadLE16(wave + 14));
                text += Line("audio", b);
            } else if (GetASFVideoStreamFormat(o, &typeSpecific, &bitmap)) {
                // The four-character code of the bitmap header. Bytes outside printable ASCII
                // appear as '?', so a numeric code cannot put control characters into the text.
                const uint8_t* c = bitmap + 16;
                std::snprintf(b, sizeof b, "%ux%u, '%c%c%c%c', %u bits", LoadLE32(typeSpecific),
                              LoadLE32(typeSpecific + 4), c[0] >= 32 && c[0] < 127 ? c[0] : '?',
                              c[1] >= 32 && c[1] < 127 ? c[1] : '?', c[2] >= 32 && c[2] < 127 ? c[2] : '?',
                              c[3] >= 32 && c[3] < 127 ? c[3] : '?', LoadLE16(bitmap + 14));
                text += Line("video", b);
            }
        }
    }
    for (const uint8_t* o : mExtensionObjects) {
        text += std::string("  ") + GetASFGUIDName(o) + " size " + std::to_string(LoadLE64(o + 16)) + "\n";
        if (!Is(o, kASFExtendedStreamPropertiesObject))
            continue;
        // Two formatted times are needed at once, hence the second buffer.
        FormatASFMilliseconds(LoadLE64(o + 24), a);
        FormatASFMilliseconds(LoadLE64(o + 32), b);
        text += Line("  times", (std::string(a) + " to " + b).c_str());
        std::snprintf(a, sizeof a, "bitrate %u, buffer %u ms, fullness %u ms; alternate %u, %u ms, %u ms; object %u",
                      LoadLE32(o + 40), LoadLE32(o + 44), LoadLE32(o + 48), LoadLE32(o + 52), LoadLE32(o + 56),
                      LoadLE32(o + 60), LoadLE32(o + 64));
        text += Line("  buffer", a);
        FormatASFExtendedStreamFlags(LoadLE32(o + 68), a);
        text += Line("  flags", a);
        text += Line("  stream number", std::to_string(LoadLE16(o + 72)).c_str());
        FormatASFDuration(LoadLE64(o + 76), a);
        text += Line("  average time per frame", a);
    }
    return text;
}

// Finds the wave format and, if present, the audio spread data in a stream object. s must point to
// at least 78 readable bytes, as WalkObjects has ensured for recorded streams. A missing spread
// leaves *spread null and still counts as success.
bool GetASFAudioStreamFormat(const uint8_t* s, const uint8_t** wave, const uint8_t** spread)
{
    if (wave)
        *wave = nullptr;
    if (spread)
        *spread = nullptr;
    if (!s || !Is(s + 24, kASFAudioMedia))
        return false;
    const uint32_t typeLength = LoadLE32(s + 64), errorLength = LoadLE32(s + 68);
    // The 18-byte minimum is tested before the extra size at its offset 16 is read. That extra
    // data must fit as well: a typeLength of 28 allows 10 extra bytes.
    if (LoadLE64(s + 16) < 78 + uint64_t(typeLength) + errorLength || typeLength < 18 ||
        typeLength < 18u + LoadLE16(s + 78 + 16))
        return false;
    if (wave)
        *wave = s + 78;
    // Error-correction data follows directly behind the type-specific data; with a typeLength of
    // 28 it starts at 106.
    if (spread && Is(s + 40, kASFAudioSpread) && errorLength >= 8)
        *spread = s + 78 + typeLength;
    return true;
}

// Finds the video type-specific data and the bitmap header inside it, under the same precondition
// on s as the audio version.
bool GetASFVideoStreamFormat(const uint8_t* s, const uint8_t** typeSpecific, const uint8_t** bitmap)
{
    if (typeSpecific)
        *typeSpecific = nullptr;
    if (bitmap)
        *bitmap = nullptr;
    if (!s || !Is(s + 24, kASFVideoMedia))
        return false;
    // The minimum of 51 below is 11 bytes plus the 40-byte bitmap header, so its fixed fields can
    // be read on success.
    const uint32_t typeLength = LoadLE32(s + 64), errorLength = LoadLE32(s + 68);
    // The bitmap header starts 11 bytes into the type-specific data, so its size must fit behind them.
    if (LoadLE64(s + 16) < 78 + uint64_t(typeLength) + errorLength || typeLength < 51 ||
        typeLength < 11 + uint64_t(LoadLE32(s + 89)))
        return false;
    if (typeSpecific)
        *typeSpecific = s + 78;
    if (bitmap)
        *bitmap = s + 89;
    return true;
}

// Reads 16 bytes. A known GUID gives a constant string; for an unknown one the text lasts until
// this thread next asks for an unknown GUID, so callers that keep it must copy it.
const char* GetASFGUIDName(const uint8_t* guid)
{
    for (const GUIDName& row : kGUIDNames)
        if (Is(guid, row.guid))
            return row.name;
    // One buffer per thread: a call on another thread never overwrites this thread's text.
    thread_local char sText[40];
    // The first three groups are stored little-endian and the last eight bytes in reading order,
    // so bytes 8 and 9 are joined with the high byte first. The text takes 36 characters and a
    // terminator.
    std::snprintf(sText, sizeof sText, "%08X-%04X-%04X-%04X-%02X%02X%02X%02X%02X%02X", LoadLE32(guid),
                  LoadLE16(guid + 4), LoadLE16(guid + 6), unsigned(guid[8]) << 8 | guid[9], guid[10], guid[11],
                  guid[12], guid[13], guid[14], guid[15]);
    return sText;
}

// 3723004 gives "01:02:03.004"; below one hour the hour group is left out. Hours are cut to two
// digits, so 100 hours prints as 00.
int FormatASFMilliseconds(uint64_t ms, char* d)
{
    const uint64_t hours = ms / 3600000, minutes = ms / 60000 % 60, seconds = ms / 1000 % 60, rest = ms % 1000;
    if (hours)
        return Written(std::snprintf(d, kASFTextCapacity, "%02u:%02u:%02u.%03u", unsigned(hours % 100), unsigned(minutes), unsigned(seconds),
                     unsigned(rest)));
    return Written(std::snprintf(d, kASFTextCapacity, "%02u:%02u.%03u", unsigned(minutes), unsigned(seconds), unsigned(rest)));
}

// Takes units of 100 nanoseconds, so the fraction has seven digits: 15000000 gives
// "00:01.5000000". Hours wrap at 100 here too.
int FormatASFDuration(uint64_t units, char* d)
{
    const uint64_t s = units / 10000000, rest = units % 10000000;
    const uint64_t hours = s / 3600, minutes = s / 60 % 60, seconds = s % 60;
    if (hours)
        return Written(std::snprintf(d, kASFTextCapacity, "%02u:%02u:%02u.%07u", unsigned(hours % 100), unsigned(minutes), unsigned(seconds),
                     unsigned(rest)));
    return Written(std::snprintf(d, kASFTextCapacity, "%02u:%02u.%07u", unsigned(minutes), unsigned(seconds), unsigned(rest)));
}

int FormatASFDate(uint64_t date, char* d)
{
    // The division comes before the cast, so the value fits a signed 64-bit integer and dates
    // before 1970 become negative seconds. A date of 0 is 1601-01-01.
    const time_t seconds = time_t(int64_t(date / 10000000) - kASFToUnixSeconds);
    const unsigned ms = unsigned(date % 10000000 / 10000);
    tm utc{};
    // A date the library cannot convert gives an empty string and a length of 0.
    if (!gmtime_r(&seconds, &utc))
        return Written(std::snprintf(d, kASFTextCapacity, "%s", ""));
    return Written(std::snprintf(d, kASFTextCapacity, "%04d-%02d-%02d %02d:%02d:%02d.%03u", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                 utc.tm_hour, utc.tm_min, utc.tm_sec, ms));
}

int FormatASFFileFlags(uint32_t flags, char* d) { return FormatFlags(flags, kFileFlagNames, d); }

int FormatASFExtendedStreamFlags(uint32_t flags, char* d) { return FormatFlags(flags, kExtendedStreamFlagNames, d); }

// Splits the field into the 7-bit number, the encrypted flag in bit 15 and the bits between, shown
// in hexadecimal if any are set: 0x8082 gives "2 (encrypted 0080)" and 0x0002 gives just "2".
int FormatASFStreamNumber(uint16_t flags, char* d)
{
    std::string text = std::to_string(flags & 0x7F);
    if (flags & 0xFF80) {
        text += " (";
        if (flags & 0x8000)
            text += "encrypted";
        if (flags & 0x7F80) {
            char bits[8];
            std::snprintf(bits, sizeof bits, "%04X", unsigned(flags & 0x7F80));
            if (flags & 0x8000)
                text += ' ';
            text += bits;
        }
        text += ")";
    }
    return Written(std::snprintf(d, kASFTextCapacity, "%s", text.c_str()));
}

// Present-day times are near 1.3e17 units, beyond the 2^53 that a double holds exactly, so the
// last units are rounded and a round trip may differ slightly.
double ASFTimeToCFAbsoluteTime(uint64_t time) { return double(time) / 10000000.0 - kASFToCFSeconds; }

uint64_t CFAbsoluteTimeToASFTime(double seconds)
{
    const double units = (seconds + kASFToCFSeconds) * 10000000.0;
    // Written as a negation so that NaN, which fails every comparison, also gives 0, like times
    // before 1601.
    if (!(units > 0))
        return 0;
    // The constant is 2^64. Converting a double that large to uint64_t is undefined, so the result
    // is held at the maximum.
    if (units >= 18446744073709551616.0)
        return UINT64_MAX;
    return uint64_t(units);
}

// Moves value by one step up or down if that brings it closer to zero, and returns the result as
// well. With a step of 1000, 700 becomes -300 and 2500 becomes 1500; 500 stays, since -500 is no
// closer. The sign of step does not matter.
int64_t FoldTowardZero(int64_t& value, int32_t step)
{
    // Magnitudes as unsigned values, so that the most negative value compares too.
    auto magnitude = [](int64_t v) { return v < 0 ? 0 - uint64_t(v) : uint64_t(v); };
    const int64_t first = value;
    int64_t current = first, candidate;
    // Both candidates start from first, so at most one step is applied. One that overflows is
    // dropped.
    if (!__builtin_add_overflow(first, int64_t(step), &candidate) && magnitude(candidate) < magnitude(current))
        current = candidate;
    if (!__builtin_sub_overflow(first, int64_t(step), &candidate) && magnitude(candidate) < magnitude(current))
        current = candidate;
    value = current;
    return current;
}
