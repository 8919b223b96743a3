#pragma once
// The ASF header object: validation and an index of its sub-objects and stream descriptions (all fields
// little-endian, GUIDs as stored in files, object sizes 64-bit), the GUID name table, and the small text
// functions used for diagnostics. The header does not own the bytes it reads.

#include <cstdint>
#include <string>
#include <vector>

/// A GUID as an ASF file stores it (the first three groups little-endian).
struct ASFGUID {
    uint8_t bytes[16];
};

/// GUIDs from their text form, "75B22630-668E-11CF-A6D9-00AA0062CE6C".
constexpr ASFGUID ASFGUIDFromText(const char (&text)[37])
{
    auto hex = [&](int i) {
        const char c = text[i];
        return uint8_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    };
    auto byteAt = [&](int i) { return uint8_t(hex(i) << 4 | hex(i + 1)); };
    ASFGUID g{};
    const int groupStarts[3] = {0, 9, 14};
    const int groupBytes[3] = {4, 2, 2};
    int out = 0;
    for (int group = 0; group < 3; ++group)
        for (int b = groupBytes[group] - 1; b >= 0; --b)
            g.bytes[out++] = byteAt(groupStarts[group] + 2 * b);
    for (int i : {19, 21, 24, 26, 28, 30, 32, 34})
        g.bytes[out++] = byteAt(i);
    return g;
}

inline constexpr ASFGUID kASFHeaderObject = ASFGUIDFromText("75B22630-668E-11CF-A6D9-00AA0062CE6C");
inline constexpr ASFGUID kASFDataObject = ASFGUIDFromText("75B22636-668E-11CF-A6D9-00AA0062CE6C");
inline constexpr ASFGUID kASFFilePropertiesObject = ASFGUIDFromText("8CABDCA1-A947-11CF-8EE4-00C00C205365");
inline constexpr ASFGUID kASFStreamPropertiesObject = ASFGUIDFromText("B7DC0791-A9B7-11CF-8EE6-00C00C205365");
inline constexpr ASFGUID kASFHeaderExtensionObject = ASFGUIDFromText("5FBF03B5-A92E-11CF-8EE3-00C00C205365");
inline constexpr ASFGUID kASFExtendedStreamPropertiesObject =
    ASFGUIDFromText("14E6A5CB-C672-4332-8399-A96952065B5A");
inline constexpr ASFGUID kASFMetadataObject = ASFGUIDFromText("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA");
inline constexpr ASFGUID kASFAudioMedia = ASFGUIDFromText("F8699E40-5B4D-11CF-A8FD-00805F5C442B");
inline constexpr ASFGUID kASFVideoMedia = ASFGUIDFromText("BC19EFC0-5B4D-11CF-A8FD-00805F5C442B");
inline constexpr ASFGUID kASFAudioSpread = ASFGUIDFromText("BFC3CD50-618F-11CF-8BB2-00AA00B4E220");
inline constexpr ASFGUID kASFNoErrorCorrection = ASFGUIDFromText("20FB5700-5B55-11CF-A8FD-00805F5C442B");

/// Room that each text function may fill, the terminating NUL included.
inline constexpr int kASFTextCapacity = 160;

class ASFHeader {
public:
    /// Over the bytes of a header object; empty and not valid until Parse.
    ASFHeader(const uint8_t* bytes, uint32_t length);

    /// Validates the header object and indexes its objects; IsValid tells the outcome.
    void Parse();
    bool IsValid() const { return mValid; }
    uint64_t GetHeaderSize() const { return mHeaderSize; }
    const uint8_t* GetFileProperties() const { return mFileProperties; }
    const uint8_t* GetHeaderExtension() const { return mHeaderExtension; }

    /// Top-level objects of a type (all with none), and the n-th of them.
    int CountObjects(const ASFGUID* type) const;
    const uint8_t* FindObject(const ASFGUID* type, int n) const;
    /// The same over the objects inside the header extension.
    int CountExtensionObjects(const ASFGUID* type) const;
    const uint8_t* FindExtensionObject(const ASFGUID* type, int n) const;
    /// Stream Properties Objects of a stream type (all with none).
    int CountStreams(const ASFGUID* streamType) const;
    int CountAudioStreams() const { return CountStreams(&kASFAudioMedia); }
    int CountVideoStreams() const { return CountStreams(&kASFVideoMedia); }
    /// The n-th stream of a type; extended (may be null) gets the first Extended Stream Properties Object
    /// of its stream number, or null.
    const uint8_t* FindStream(const ASFGUID* streamType, int n, const uint8_t** extended) const;
    /// The n-th audio or video stream with its format; every output is cleared first, and a stream whose
    /// format sizes do not hold is not returned.
    const uint8_t* FindAudioStream(int n, const uint8_t** extended, const uint8_t** waveFormat,
                                   const uint8_t** spreadData) const;
    const uint8_t* FindVideoStream(int n, const uint8_t** extended, const uint8_t** typeSpecific,
                                   const uint8_t** bitmapInfo) const;
    /// A text description of the header and its objects, one line each.
    std::string Dump() const;

private:
    bool WalkObjects(const uint8_t* start, uint64_t length, bool extension);

    const uint8_t* mBytes;
    uint32_t mLength;
    uint64_t mHeaderSize = 0;
    uint64_t mExtensionSize = 0;
    bool mValid = false;
    const uint8_t* mFileProperties = nullptr;
    const uint8_t* mHeaderExtension = nullptr;
    std::vector<const uint8_t*> mObjects;
    std::vector<const uint8_t*> mExtensionObjects;
    std::vector<const uint8_t*> mStreams;
    std::vector<const uint8_t*> mExtendedStreams;
};

/// The wave format (offset 78) and, with Audio Spread error correction, its data, of an audio stream
/// object whose sizes hold; outputs cleared first.
bool GetASFAudioStreamFormat(const uint8_t* stream, const uint8_t** waveFormat, const uint8_t** spreadData);
/// The type-specific data (offset 78) and bitmap information header (offset 89) of a video stream object
/// whose sizes hold; outputs cleared first.
bool GetASFVideoStreamFormat(const uint8_t* stream, const uint8_t** typeSpecific, const uint8_t** bitmapInfo);

/// The name of a GUID of the table, else its text form in a buffer of the calling thread that its next call
/// overwrites.
const char* GetASFGUIDName(const uint8_t* guid);

// Text forms for diagnostics, written into a destination of kASFTextCapacity bytes; each returns the length.
/// [hh:]mm:ss.mmm from milliseconds.
int FormatASFMilliseconds(uint64_t milliseconds, char* destination);
/// [hh:]mm:ss.fffffff from 100-ns units.
int FormatASFDuration(uint64_t units, char* destination);
/// yyyy-mm-dd hh:mm:ss.mmm (UTC) from 100-ns units since 1601.
int FormatASFDate(uint64_t date, char* destination);
/// Names of the set flags, "0" without any.
int FormatASFFileFlags(uint32_t flags, char* destination);
int FormatASFExtendedStreamFlags(uint32_t flags, char* destination);
/// The stream number of a stream's flags, with its encrypted and other high bits.
int FormatASFStreamNumber(uint16_t flags, char* destination);

/// 100-ns units since 1601 to seconds since 2001, and back (negative times give 0).
double ASFTimeToCFAbsoluteTime(uint64_t time);
uint64_t CFAbsoluteTimeToASFTime(double seconds);
/// value + step, then value - step, whichever is strictly nearer to zero than what stands; the result.
int64_t FoldTowardZero(int64_t& value, int32_t step);
