/*
 * Builds ASF headers byte by byte and checks what ASFHeader and its helper functions make of them.
 * Small builders nest: a body is wrapped as an object with its GUID and size, objects are joined
 * into an extension or a whole header, and GoodHeader is the valid sample that several tests start
 * from. The tests then parse it, damage single fields at fixed byte offsets, or call the format,
 * text and time helpers directly. ASFHeader is handed a pointer and a length, so each test keeps
 * its byte vector alive while it uses the header or pointers found through it.
 */
#include "parsers/asf/ASFHeader.h"

#include <ByteOrder.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void GUID(Bytes& v, const ASFGUID& g) { v.insert(v.end(), g.bytes, g.bytes + 16); }

// An object: GUID, 64-bit size (filled in), body.
Bytes Object(const ASFGUID& type, const Bytes& body)
{
    Bytes o;
    GUID(o, type);
    // The size counts the object's own 24 bytes (16 of GUID, 8 of size) as well as the body, so an
    // empty body gives 24.
    AppendLE64(o, 24 + body.size());
    o.insert(o.end(), body.begin(), body.end());
    return o;
}

// With the defaults the object is 104 bytes: 24 of object header and 80 of fields. Unequal packet
// sizes, a size of 0 or an extra byte each make the header invalid, and the parameters exist to
// produce those cases.
Bytes FileProperties(uint32_t minPacket = 3200, uint32_t maxPacket = 3200, size_t extra = 0)
{
    Bytes b(16, 0x11);                  // file ID
    AppendLE64(b, 123456);              // file size
    AppendLE64(b, 0x01D0000000000000ull);   // creation date
    AppendLE64(b, 7);                       // data packets
    AppendLE64(b, 50000000);                // play duration: 5 s
    AppendLE64(b, 40000000);                // send duration
    AppendLE64(b, 3100);                    // preroll, ms
    AppendLE32(b, 2);                       // flags: seekable
    AppendLE32(b, minPacket);
    AppendLE32(b, maxPacket);
    AppendLE32(b, 640000);   // maximum bitrate
    b.resize(b.size() + extra, 0);
    return Object(kASFFilePropertiesObject, b);
}

// The fixed part is 78 bytes: 24 of object header and 54 of fields. Type-specific data therefore
// starts at offset 78 and the error correction data right behind it; the type-specific length
// itself sits at offset 64. The tests below rely on these offsets.
Bytes StreamProperties(const ASFGUID& type, uint16_t flags, const Bytes& typeSpecific, const ASFGUID& errorType,
                       const Bytes& errorData)
{
    Bytes b;
    GUID(b, type);
    GUID(b, errorType);
    AppendLE64(b, 0);   // time offset
    AppendLE32(b, uint32_t(typeSpecific.size()));
    AppendLE32(b, uint32_t(errorData.size()));
    AppendLE16(b, flags);
    AppendLE32(b, 0);   // reserved
    b.insert(b.end(), typeSpecific.begin(), typeSpecific.end());
    b.insert(b.end(), errorData.begin(), errorData.end());
    return Object(kASFStreamPropertiesObject, b);
}

// Gives 18 bytes of format plus extraSize zero bytes. The extra size is the last field, at offset
// 16, so Wave(0x161, 10) is 28 bytes long.
Bytes Wave(uint16_t tag, uint16_t extraSize)
{
    Bytes w;
    AppendLE16(w, tag);
    AppendLE16(w, 2);
    AppendLE32(w, 44100);
    AppendLE32(w, 16000);
    AppendLE16(w, 2973);
    AppendLE16(w, 16);
    AppendLE16(w, extraSize);
    w.resize(w.size() + extraSize, 0);
    return w;
}

// The bitmap header follows an 11-byte video header, and its four-character code lies 16 bytes
// into it. bitmapSize only changes the two size fields: the result stays 51 bytes, so 41 claims
// one byte more than there is.
Bytes VideoFormat(const char (&fourCC)[5], uint32_t bitmapSize = 40)
{
    Bytes v;
    AppendLE32(v, 320);                 // encoded width
    AppendLE32(v, 240);                 // encoded height
    v.push_back(2);                     // reserved flags
    AppendLE16(v, uint16_t(bitmapSize));   // format data size
    AppendLE32(v, bitmapSize);             // bitmap header size
    AppendLE32(v, 320);
    AppendLE32(v, 240);
    AppendLE16(v, 1);
    AppendLE16(v, 24);
    v.insert(v.end(), fourCC, fourCC + 4);
    v.resize(11 + 40, 0);
    return v;
}

Bytes ExtendedStreamProperties(uint16_t stream, size_t extra = 0)
{
    Bytes b;
    AppendLE64(b, 0);   // start time
    AppendLE64(b, 0);   // end time
    for (int i = 0; i < 7; ++i)
        AppendLE32(b, 1000 + uint32_t(i));   // bitrates, buffers, maximum object size
    AppendLE32(b, 1);                        // flags: reliable
    // This number ties the description to a Stream Properties object; 3 belongs to the stream
    // whose flags are 0x8003.
    AppendLE16(b, stream);
    AppendLE16(b, 0);        // language index
    AppendLE64(b, 400000);   // 40 ms per frame
    AppendLE16(b, 0);        // stream name count
    AppendLE16(b, 0);        // payload extension system count
    b.resize(b.size() + extra, 0);
    return Object(kASFExtendedStreamPropertiesObject, b);
}

Bytes HeaderExtension(const std::vector<Bytes>& objects)
{
    Bytes data;
    for (const Bytes& o : objects)
        data.insert(data.end(), o.begin(), o.end());
    Bytes b(16, 0);                     // reserved GUID
    AppendLE16(b, 6);
    // The data size lands at offset 42 of the finished object (24 + 16 + 2) and must equal the
    // object size less 46.
    AppendLE32(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return Object(kASFHeaderExtensionObject, b);
}

Bytes Header(const std::vector<Bytes>& objects)
{
    Bytes h;
    GUID(h, kASFHeaderObject);
    // A placeholder for the size, which is known only after the objects have been appended; it is
    // filled in at offset 16 below.
    AppendLE64(h, 0);
    AppendLE32(h, uint32_t(objects.size()));
    h.push_back(1);
    h.push_back(2);
    for (const Bytes& o : objects)
        h.insert(h.end(), o.begin(), o.end());
    StoreLE64(h.data() + 16, h.size());
    return h;
}

Bytes Spread() { return {1, 0x20, 0, 0x20, 0, 1, 0, 0}; }

// One audio stream (number 1) and two video streams (2 and 3), an extended description of stream 3.
Bytes GoodHeader(std::vector<Bytes> extension = {ExtendedStreamProperties(3)})
{
    // Flags 0x8003 set the encrypted bit on top of stream number 3, so a lookup that compared all
    // 16 bits would miss the extended description.
    return Header({FileProperties(),
                   StreamProperties(kASFAudioMedia, 1, Wave(0x161, 10), kASFAudioSpread, Spread()),
                   StreamProperties(kASFVideoMedia, 2, VideoFormat("WMV2"), kASFNoErrorCorrection, {}),
                   StreamProperties(kASFVideoMedia, 0x8003, VideoFormat("WMV3"), kASFNoErrorCorrection, {}),
                   HeaderExtension(extension)});
}

TEST(ASFHeaderTest, IndexesObjectsAndStreams)
{
    const Bytes bytes = GoodHeader();
    ASFHeader h(bytes.data(), uint32_t(bytes.size()));
    // Construction alone does not make a header valid; Parse has to run first.
    EXPECT_FALSE(h.IsValid());
    h.Parse();
    ASSERT_TRUE(h.IsValid());
    EXPECT_EQ(h.GetHeaderSize(), bytes.size());
    // Only top-level objects count: file properties, three streams and the extension. The object
    // nested in the extension is counted separately below.
    EXPECT_EQ(h.CountObjects(nullptr), 5);
    EXPECT_EQ(h.CountObjects(&kASFStreamPropertiesObject), 3);
    // The first object follows the 30-byte start of the header: GUID 16, size 8, object count 4
    // and two single bytes.
    EXPECT_EQ(h.FindObject(nullptr, 0), bytes.data() + 30);
    EXPECT_EQ(h.FindObject(&kASFFilePropertiesObject, 0), h.GetFileProperties());
    EXPECT_EQ(h.FindObject(&kASFFilePropertiesObject, 1), nullptr);
    EXPECT_EQ(h.CountExtensionObjects(nullptr), 1);
    EXPECT_EQ(h.CountAudioStreams(), 1);
    EXPECT_EQ(h.CountVideoStreams(), 2);
    EXPECT_EQ(h.CountStreams(nullptr), 3);

    const uint8_t *extended, *wave, *spread;
    const uint8_t* audio = h.FindAudioStream(0, &extended, &wave, &spread);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(extended, nullptr);   // no extended description of stream 1
    EXPECT_EQ(wave, audio + 78);
    EXPECT_EQ(wave[0] | wave[1] << 8, 0x161);
    // The spread data is the error correction data, behind the 28 bytes of wave format.
    EXPECT_EQ(spread, audio + 78 + 28);
    EXPECT_EQ(h.FindAudioStream(1, &extended, &wave, &spread), nullptr);
    // A failed lookup also clears the outputs, which still held the pointers of stream 1 from the
    // call before.
    EXPECT_EQ(wave, nullptr);

    const uint8_t *typeSpecific, *bitmap;
    // The index counts video streams only, so 1 is the second video stream, which is number 3 in
    // the file and index 2 among all streams.
    const uint8_t* second = h.FindVideoStream(1, &extended, &typeSpecific, &bitmap);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bitmap + 16), 4), "WMV3");
    EXPECT_EQ(bitmap, second + 89);
    EXPECT_EQ(typeSpecific, second + 78);
    ASSERT_NE(extended, nullptr);   // stream 3, matched through the low 7 bits of 0x8003
    EXPECT_EQ(extended, h.FindExtensionObject(&kASFExtendedStreamPropertiesObject, 0));
    EXPECT_NE(h.FindVideoStream(0, &extended, &typeSpecific, &bitmap), nullptr);
    EXPECT_EQ(extended, nullptr);
    EXPECT_EQ(h.FindStream(nullptr, 2, nullptr), second);
}

TEST(ASFHeaderTest, ValidityCases)
{
    // The length is passed apart from the bytes so that truncated input can be tried without
    // changing the header's own size field.
    auto valid = [](const Bytes& bytes, uint32_t length) {
        ASFHeader h(bytes.data(), length);
        h.Parse();
        return h.IsValid();
    };
    const Bytes good = GoodHeader();
    // The smallest stream used here: 18 bytes of wave format, no extra data and no error
    // correction data.
    const Bytes audio = StreamProperties(kASFAudioMedia, 1, Wave(1, 0), kASFNoErrorCorrection, {});
    struct Case {
        const char* name;
        Bytes bytes;
        bool valid;
    };
    std::vector<Case> cases = {
        {"good", good, true},
        {"File Properties of 105 bytes", Header({FileProperties(3200, 3200, 1), audio, HeaderExtension({})}), false},
        {"packet sizes 3200 and 3201", Header({FileProperties(3200, 3201), audio, HeaderExtension({})}), false},
        {"packet size 0", Header({FileProperties(0, 0), audio, HeaderExtension({})}), false},
        {"no stream", Header({FileProperties(), HeaderExtension({})}), false},
        {"no header extension", Header({FileProperties(), audio}), false},
        {"no File Properties", Header({audio, HeaderExtension({})}), false},
        {"stream number 0", GoodHeader({ExtendedStreamProperties(0)}), false},
        {"stream number 128", GoodHeader({ExtendedStreamProperties(128)}), false},
        {"stream number 127", GoodHeader({ExtendedStreamProperties(127)}), true},
    };
    {
        Bytes b = good;
        // An object cannot be smaller than its own 24-byte start; a size of 23 must be refused.
        StoreLE64(b.data() + 30 + 16, 23);   // File Properties size below an object header
        cases.push_back({"object size 23", b, false});
    }
    {
        Bytes b = good;
        // The object starts at offset 30, so a size equal to the whole header ends 30 bytes past
        // it.
        StoreLE64(b.data() + 30 + 16, b.size());   // runs past the header object
        cases.push_back({"object past the header", b, false});
    }
    {
        Bytes he = HeaderExtension({});
        // The extension is empty, so the size field claims one byte where there is none.
        he[42] = 1;   // data size no longer matches the object size
        cases.push_back({"extension data size", Header({FileProperties(), audio, he}), false});
    }
    {
        Bytes s = audio;
        // The wave format is 18 bytes and nothing follows it, so 19 reaches one byte past the
        // object.
        s[64] = 19;   // type-specific length beyond the object
        cases.push_back({"stream lengths", Header({FileProperties(), s, HeaderExtension({})}), false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid(c.bytes, uint32_t(c.bytes.size())), c.valid);
    }
    // One byte less than the fixed start of a header object.
    EXPECT_FALSE(valid(good, 29));
    EXPECT_FALSE(valid(good, uint32_t(good.size() - 1)));   // header size beyond the bytes
    ASFHeader none(nullptr, 100);
    none.Parse();
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.CountStreams(nullptr), 0);
}

TEST(ASFHeaderTest, StreamFormats)
{
    const uint8_t *a, *b;
    const Bytes badExtra = StreamProperties(kASFAudioMedia, 1, Wave(0x161, 10), kASFNoErrorCorrection, {});
    Bytes s = badExtra;
    // 18 + 11 is 29 bytes, one more than the 28 present; the unchanged copy with 10 fits exactly
    // and is accepted.
    s[78 + 16] = 11;   // extra size past the type-specific data
    EXPECT_FALSE(GetASFAudioStreamFormat(s.data(), &a, &b));
    EXPECT_TRUE(GetASFAudioStreamFormat(badExtra.data(), &a, &b));
    EXPECT_EQ(b, nullptr);   // no spread without Audio Spread
    const Bytes shortSpread = StreamProperties(kASFAudioMedia, 1, Wave(1, 0), kASFAudioSpread, {1, 2, 3});
    // Spread data too short to use does not spoil the audio format; it is just reported as null.
    EXPECT_TRUE(GetASFAudioStreamFormat(shortSpread.data(), &a, &b));
    EXPECT_EQ(b, nullptr);
    EXPECT_FALSE(GetASFVideoStreamFormat(badExtra.data(), &a, &b));
    EXPECT_EQ(a, nullptr);
    // A bitmap header that claims more than the type-specific data holds behind the 11-byte video header.
    EXPECT_FALSE(GetASFVideoStreamFormat(
        StreamProperties(kASFVideoMedia, 2, VideoFormat("WMV2", 41), kASFNoErrorCorrection, {}).data(), &a, &b));
    // 11 + 40 is exactly the 51 bytes present. The vector is a temporary, so the outputs dangle
    // after this statement and only the result is tested.
    EXPECT_TRUE(GetASFVideoStreamFormat(
        StreamProperties(kASFVideoMedia, 2, VideoFormat("WMV2", 40), kASFNoErrorCorrection, {}).data(), &a, &b));
}

TEST(ASFHeaderTest, GUIDNames)
{
    EXPECT_STREQ(GetASFGUIDName(kASFHeaderObject.bytes), "ASF_Header_Object");
    EXPECT_STREQ(GetASFGUIDName(kASFMetadataObject.bytes), "ASF_Metadata_Object");
    EXPECT_STREQ(GetASFGUIDName(kASFAudioSpread.bytes), "ASF_Audio_Spread");
    // The stored byte order: 30 26 B2 75 8E 66 CF 11 A6 D9 00 AA 00 62 CE 6C.
    const uint8_t stored[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    EXPECT_EQ(std::memcmp(stored, kASFHeaderObject.bytes, 16), 0);
    const uint8_t unknown[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
    // The first three groups are stored little-endian and print reversed, 01 02 03 04 as 04030201;
    // the last eight bytes print in stored order.
    EXPECT_STREQ(GetASFGUIDName(unknown), "04030201-0605-0807-090A-0B0C0D0E0F10");
}

// Each thread's unknown-GUID text stays its own while other threads format theirs.
TEST(ASFHeaderTest, GUIDTextIsPerThread)
{
    constexpr int kThreads = 4;
    std::latch formatted(kThreads), compared(kThreads);
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            uint8_t guid[16] = {};
            // The first byte is the lowest of the first group, so thread 0 expects 00000001.
            guid[0] = uint8_t(t + 1);
            const char* text = GetASFGUIDName(guid);
            formatted.arrive_and_wait();   // every thread has formatted before any reads its text back
            // With one shared buffer, every thread would copy the text formatted last. Each thread
            // writes its own element, so the vector needs no lock.
            seen[size_t(t)] = text;
            compared.arrive_and_wait();
        });
    for (std::thread& t : threads)
        t.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(seen[size_t(t)], "0000000" + std::to_string(t + 1) + "-0000-0000-0000-000000000000");
}

TEST(ASFHeaderTest, TextFunctions)
{
    char t[kASFTextCapacity];
    struct Case {
        const char* name;
        int (*format)(uint64_t, char*);
        uint64_t value;
        const char* text;
    };
    // Milliseconds and durations leave out the hours when they are zero. Durations and dates count
    // units of 100 ns, so 50000001 is five seconds and one unit.
    const Case kCases[] = {
        {"ms with hours", FormatASFMilliseconds, 3723004, "01:02:03.004"},
        {"ms", FormatASFMilliseconds, 59999, "00:59.999"},
        {"ms, hours modulo 100", FormatASFMilliseconds, 101ull * 3600000, "01:00:00.000"},
        {"duration", FormatASFDuration, 50000001, "00:05.0000001"},
        {"duration with hours", FormatASFDuration, 36000000000ull + 10000000, "01:00:01.0000000"},
        {"date of the epoch", FormatASFDate, 0, "1601-01-01 00:00:00.000"},
        {"date 2001", FormatASFDate, 126227808000000000ull + 12340000, "2001-01-01 00:00:01.234"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.format(c.value, t), int(std::strlen(c.text)));
        EXPECT_STREQ(t, c.text);
    }
    // Bits without a name are gathered into one hexadecimal number at the end: 0x181 is broadcast
    // plus 0x180.
    const std::pair<uint32_t, const char*> kFileFlags[] = {{0, "0"},
                                                           {3, "broadcast seekable"},
                                                           {0x40, "unknownDataSize"},
                                                           {0x181, "broadcast 00000180"}};
    for (const auto& [flags, text] : kFileFlags) {
        EXPECT_EQ(FormatASFFileFlags(flags, t), int(std::strlen(text)));
        EXPECT_STREQ(t, text);
    }
    FormatASFExtendedStreamFlags(0xC, t);
    EXPECT_STREQ(t, "noCleanPoints resendLiveCleanPoints");
    FormatASFExtendedStreamFlags(0x11, t);
    EXPECT_STREQ(t, "reliable 00000010");
    // The low 7 bits are the number and 0x8000 means encrypted; what remains is shown in
    // hexadecimal. 0x8185 splits into 5, encrypted and 0180.
    const std::pair<uint16_t, const char*> kNumbers[] = {
        {5, "5"}, {0x8005, "5 (encrypted)"}, {0x0105, "5 (0100)"}, {0x8185, "5 (encrypted 0180)"}};
    for (const auto& [flags, text] : kNumbers) {
        EXPECT_EQ(FormatASFStreamNumber(flags, t), int(std::strlen(text)));
        EXPECT_STREQ(t, text);
    }
    // The Core Foundation epoch is 2001-01-01, which is 12622780800 seconds after 1601, or that
    // times 10^7 in ASF units.
    EXPECT_DOUBLE_EQ(ASFTimeToCFAbsoluteTime(126227808000000000ull), 0.0);
    EXPECT_DOUBLE_EQ(ASFTimeToCFAbsoluteTime(126227808010000000ull), 1.0);
    EXPECT_EQ(CFAbsoluteTimeToASFTime(1.0), 126227808010000000ull);
    // A time before 1601 has no unsigned ASF value and becomes 0.
    EXPECT_EQ(CFAbsoluteTimeToASFTime(-1e12), 0u);
}

TEST(ASFHeaderTest, FoldTowardZero)
{
    struct Case {
        int64_t value;
        int32_t step;
        int64_t result;
    };
    // One step is taken toward zero only if that brings the value nearer: 4 becomes -3, but 3
    // stays since -4 is farther. A negative step counts by its size. INT64_MIN is included because
    // its magnitude does not fit in int64_t.
    const Case kCases[] = {{10, 7, 3}, {-10, 7, -3}, {3, 7, 3}, {4, 7, -3}, {0, 5, 0},
                           {INT64_MIN, -1, INT64_MIN + 1}, {INT64_MAX, -1, INT64_MAX - 1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        int64_t v = c.value;
        EXPECT_EQ(FoldTowardZero(v, c.step), c.result);
        // The value is also updated in place, not just returned.
        EXPECT_EQ(v, c.result);
    }
}

TEST(ASFHeaderTest, DumpNamesObjectsAndFields)
{
    const Bytes bytes = GoodHeader();
    ASFHeader h(bytes.data(), uint32_t(bytes.size()));
    h.Parse();
    const std::string dump = h.Dump();
    // These are substrings of the dump, so their order and layout stay free. The values come from
    // the builders: 3100 ms of preroll prints as 00:03.100 and 400000 units per frame as
    // 00:00.0400000.
    for (const char* expected : {"ASF_File_Properties_Object size 104", "play duration: 00:05.0000000",
                                 "preroll: 00:03.100", "flags: seekable", "stream number: 3 (encrypted)",
                                 "audio: tag 0x0161", "video: 320x240, 'WMV3'", "ASF_Extended_Stream_Properties_Object",
                                 "average time per frame: 00:00.0400000"}) {
        SCOPED_TRACE(expected);
        EXPECT_NE(dump.find(expected), std::string::npos) << dump;
    }
}

}   // namespace
