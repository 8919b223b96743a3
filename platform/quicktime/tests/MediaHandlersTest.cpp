/*
 * Runs the media handler components and the zlib data codec through their public calls and
 * compares the results with fixed expectations. The first test asks the same questions of two
 * handler instances per media type, the one a media owns and one opened by subtype, so both routes
 * must agree. The time code test builds two medias whose counters travel inside the data
 * reference, then looks up frames by media time. The codec test fills the destination with a
 * marker byte, so a write beyond the stated room shows. Movies must be entered before any of this,
 * which each test does itself.
 */
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

// The first byte is the length, so the text starts at s + 1 and a zero byte inside it would not
// end it.
std::string Pascal(const UInt8* s) { return std::string(reinterpret_cast<const char*>(s + 1), s[0]); }

TEST(MediaHandlersTest, CharacteristicsNamesAndPublicInfoPerType)
{
    ASSERT_EQ(EnterMovies(), noErr);
    // The three flags are the answers expected for the visual, audio and video-frame-rate
    // characteristics. 'odd ' stands for a type with no component of its own: its media still gets
    // a handler, which calls itself Generic.
    struct Case {
        OSType type;
        bool eyes, ears, vfrr;
        const char* name;
    };
    const Case cases[] = {
        {FourCC("vide"), true, false, true, "Video"},           {FourCC("soun"), false, true, false, "Sound"},
        {FourCC("text"), true, false, false, "Text"},           {FourCC("tx3g"), true, false, false, "Text"},
        {FourCC("clcp"), true, false, false, "Closed Caption"}, {FourCC("sbtl"), true, false, false, "Subtitle"},
        {FourCC("tmcd"), false, false, false, "Timecode"},      {FourCC("tc64"), false, false, false, "Timecode"},
        {FourCC("meta"), false, false, false, "Metadata"},      {FourCC("musi"), false, true, false, "Music"},
        {FourCC("odd "), false, false, false, "Generic"},
    };
    Movie movie = NewMovie(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&c.type), 4));
        Media media = NewTrackMedia(NewMovieTrack(movie, 0, 0, 0), c.type, 600, nullptr, 0);
        ComponentInstance own = GetMediaHandler(media);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(GetMediaHandler(media), own);   // the media's own instance
        ComponentInstance bySubtype = OpenDefaultComponent(MediaHandlerType, c.type);
        // Only 'odd ' may come back null here; the loop below skips that null and still checks the
        // media's own instance.
        EXPECT_EQ(bySubtype != nullptr, c.type != FourCC("odd "));
        for (ComponentInstance mh : {own, bySubtype}) {
            if (!mh)
                continue;
            // 2 is not a valid Boolean and reads as true, so a first call that returned noErr
            // without writing its answer would fail for each type that is not visual.
            Boolean has = 2;
            ASSERT_EQ(MediaHasCharacteristic(mh, VisualMediaCharacteristic, &has), noErr);
            EXPECT_EQ(bool(has), c.eyes);
            ASSERT_EQ(MediaHasCharacteristic(mh, AudioMediaCharacteristic, &has), noErr);
            EXPECT_EQ(bool(has), c.ears);
            ASSERT_EQ(MediaHasCharacteristic(mh, kCharacteristicHasVideoFrameRate, &has), noErr);
            EXPECT_EQ(bool(has), c.vfrr);
            ASSERT_EQ(MediaHasCharacteristic(mh, kCharacteristicIsAnMpegTrack, &has), noErr);
            EXPECT_FALSE(has);
            Fixed rate = 0;
            Size size = sizeof(rate);
            EXPECT_NE(MediaGetPublicInfo(mh, kMediaPublicInfoOriginalRate, &rate, &size), noErr);
            Str255 name = {};
            SInt32 language = -1;
            // Language starts at -1, so the 0 checked below must have been written by the call.
            ASSERT_EQ(MediaGetName(mh, name, 0, &language), noErr);
            EXPECT_EQ(Pascal(name), c.name);
            EXPECT_EQ(language, 0);
            const RGBColor op{1, 2, 3};
            // Set and read back on each type, sound and time code included: a handler has to keep
            // the mode even when it draws nothing.
            ASSERT_EQ(MediaSetGraphicsMode(mh, 0x40, &op), noErr);
            SInt32 mode = 0;
            RGBColor back{};
            ASSERT_EQ(MediaGetGraphicsMode(mh, &mode, &back), noErr);
            EXPECT_EQ(mode, 0x40);
            EXPECT_EQ(back.blue, 3);
        }
        // Handler names come from the component's information (movie writers copy them).
        Handle name = NewHandle(0);
        ComponentDescription cd;
        // The instance is passed where a Component is expected, which the Component Manager
        // accepts. The call fills the name handle and may move its block, so *name is read only
        // afterwards.
        ASSERT_EQ(GetComponentInfo(reinterpret_cast<Component>(own), &cd, name, nullptr, nullptr), noErr);
        EXPECT_EQ(cd.componentManufacturer, FourCC("appl"));
        EXPECT_NE(Pascal(reinterpret_cast<const UInt8*>(*name)).find("Media Handler"), std::string::npos);
        DisposeHandle(name);
        // This instance was opened by the test, so the test closes it; the media's own one must
        // stay open until the movie goes.
        if (bySubtype)
            CloseComponent(bySubtype);
    }
    DisposeMovie(movie);   // closes the media's instances
}

void PutBE(std::vector<UInt8>& v, UInt64 x, int bytes)
{
    // Highest byte first, whatever the host's byte order: 108000 in 4 bytes becomes 00 01 A5 E0.
    for (int i = bytes - 1; i >= 0; --i)
        v.push_back(UInt8(x >> (8 * i)));
}

// A time-code media of two samples (counters 108000 and 200000) in scale 30000 with frames of 1001,
// its bytes inline in a 'hndl' reference.
Media TimeCodeMedia(Movie movie, OSType type, int counterBytes)
{
    std::vector<UInt8> data;
    PutBE(data, 108000, counterBytes);
    PutBE(data, 200000, counterBytes);
    // Layout of the reference: four zero bytes, one zero byte that reads as an empty Pascal
    // string, then an atom whose size counts its own 8-byte header. With 4-byte counters the atom
    // is 16 bytes and the whole reference 21.
    std::vector<UInt8> ref(4, 0);
    ref.push_back(0);
    PutBE(ref, 8 + data.size(), 4);
    PutBE(ref, FourCC("data"), 4);
    ref.insert(ref.end(), data.begin(), data.end());
    Handle refH = nullptr;
    PtrToHand(ref.data(), &refH, Size(ref.size()));
    Media media = NewTrackMedia(NewMovieTrack(movie, 0, 0, 0), type, 30000, refH, FourCC("hndl"));
    DisposeHandle(refH);
    Handle desc = NewHandleClear(sizeof(TimeCodeDescription));
    // This raw pointer into the handle holds only while the block stays put, so the fields are
    // filled before any further Memory Manager call.
    TimeCodeDescription* d = reinterpret_cast<TimeCodeDescription*>(*desc);
    d->descSize = sizeof(TimeCodeDescription);
    d->dataFormat = type;
    // 30000 / 1001 is about 29.97 frames a second, counted with 30 numbers to the second; the
    // drop-frame flag makes up the difference in the labels.
    d->timeCodeDef = TimeCodeDef{tcDropFrame, 30000, 1001, 30, 0};
    // Each sample spans 1000 frames of 1001 units. The second one's data offset is counterBytes,
    // right behind the first counter, and the media ends at 2002000.
    EXPECT_EQ(AddMediaSampleReference(media, 0, counterBytes, 1001 * 1000, desc, 1, 0, nullptr), noErr);
    EXPECT_EQ(AddMediaSampleReference(media, counterBytes, counterBytes, 1001 * 1000, desc, 1, 0, nullptr), noErr);
    DisposeHandle(desc);
    return media;
}

TEST(MediaHandlersTest, TimeCodesAtTimes)
{
    ASSERT_EQ(EnterMovies(), noErr);
    Movie movie = NewMovie(0);
    Media tmcd = TimeCodeMedia(movie, FourCC("tmcd"), 4);
    Media tc64 = TimeCodeMedia(movie, FourCC("tc64"), 8);
    // Expected frame is the sample's counter plus the whole frames since its start: 30030 / 1001 =
    // 30 gives 108030. At 1001000 the second counter takes over. Before zero the division rounds
    // down, so -60000 / 1001 = -59.94 counts as -60 and gives 107940.
    const struct {
        TimeValue t;
        SInt64 frame;
    } cases[] = {{0, 108000},
                 {1000, 108000},
                 {1001, 108001},
                 {30030, 108030},
                 {1001 * 999, 108999},
                 {1001 * 1000, 200000},
                 {1001 * 1000 + 2002, 200002},
                 // Before the media the clock counts back from the first sample, frames rounded down.
                 {-1, 107999},
                 {-1001, 107999},
                 {-1002, 107998},
                 {-60000, 107940}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        SInt32 frame32 = 0;
        TimeCodeDef def{};
        TimeCodeRecord record{};
        ASSERT_EQ(TCGetTimeCodeAtTime(GetMediaHandler(tmcd), c.t, &frame32, &def, &record, nullptr), noErr);
        EXPECT_EQ(frame32, c.frame);
        EXPECT_EQ(def.fTimeScale, 30000);
        EXPECT_EQ(def.frameDuration, 1001);
        EXPECT_EQ(def.numFrames, 30);
        SInt64 frame64 = 0;
        ASSERT_EQ(TCGetFrameAndTimeCodeDefAtTime(GetMediaHandler(tc64), c.t, &frame64, &def), noErr);
        EXPECT_EQ(frame64, c.frame);
    }
    // The reference time that movie inspection computes from the first counter.
    SInt64 frame = 0;
    TimeCodeDef def{};
    ASSERT_EQ(TCGetFrameAndTimeCodeDefAtTime(GetMediaHandler(tc64), 0, &frame, &def), noErr);
    EXPECT_DOUBLE_EQ(double(frame) * def.frameDuration / def.fTimeScale, 3603.6);
    // 108000 drop-frame frames are 01:00:03;18.
    TimeCodeRecord record{};
    // The frame and definition outputs are optional and left null. Drop-frame skips two labels in
    // 54 of an hour's 60 minutes, so an hour holds 108000 - 108 = 107892 frames; the remaining 108
    // are 3 seconds and 18 frames.
    ASSERT_EQ(TCGetTimeCodeAtTime(GetMediaHandler(tmcd), 0, nullptr, nullptr, &record, nullptr), noErr);
    EXPECT_EQ(record.t.hours, 1);
    EXPECT_EQ(record.t.minutes, 0);
    EXPECT_EQ(record.t.seconds, 3);
    EXPECT_EQ(record.t.frames, 18);
    // Each call belongs to its own media type; past the media there is no sample.
    EXPECT_EQ(TCGetFrameAndTimeCodeDefAtTime(GetMediaHandler(tmcd), 0, &frame, &def), badComponentSelector);
    // 1001 * 2000 is exactly the media's end, so this also pins that the end is exclusive.
    EXPECT_EQ(TCGetTimeCodeAtTime(GetMediaHandler(tmcd), 1001 * 2000, nullptr, nullptr, nullptr, nullptr),
              timeNotInMedia);
    DisposeMovie(movie);
}

TEST(MediaHandlersTest, ZlibDataCodecNeverWritesPastTheDestination)
{
    ASSERT_EQ(EnterMovies(), noErr);
    std::vector<UInt8> plain(50000);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = UInt8((i * 7) ^ (i >> 5));
    // Goes in as the capacity of the buffer and comes back as the length used, hence the resize
    // after compress.
    uLongf packedSize = compressBound(uLong(plain.size()));
    std::vector<UInt8> packed(packedSize);
    ASSERT_EQ(compress(packed.data(), &packedSize, plain.data(), uLong(plain.size())), Z_OK);
    packed.resize(packedSize);

    ComponentInstance dc = OpenDefaultComponent(DataDecompressorComponentType, FourCC("zlib"));
    ASSERT_NE(dc, nullptr);
    // The 16 extra bytes lie outside the size given to the codec and must keep their 0xEE.
    std::vector<UInt8> out(plain.size() + 16, 0xEE);
    ASSERT_EQ(DataCodecDecompress(dc, packed.data(), UInt32(packed.size()), out.data(), UInt32(plain.size())), noErr);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
    EXPECT_EQ(out[plain.size()], 0xEE);

    struct Case {
        const char* name;
        std::vector<UInt8> input;
        UInt32 room;
    };
    // One flipped byte in the middle must surface as an error, either in the compressed data or in
    // zlib's closing checksum.
    std::vector<UInt8> corrupt = packed;
    corrupt[packed.size() / 2] ^= 0xFF;
    const Case cases[] = {
        {"truncated", std::vector<UInt8>(packed.begin(), packed.begin() + packed.size() / 2), UInt32(plain.size())},
        {"corrupt", corrupt, UInt32(plain.size())},
        {"destination too small", packed, UInt32(plain.size() - 1)},
        {"not zlib", std::vector<UInt8>(100, 0x41), UInt32(plain.size())},
        {"empty", {}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UInt8> dst(plain.size() + 16, 0xEE);
        // The buffer is really larger than the room passed, so an overrun lands in memory the test
        // owns and can inspect.
        EXPECT_NE(
            DataCodecDecompress(dc, const_cast<UInt8*>(c.input.data()), UInt32(c.input.size()), dst.data(), c.room),
            noErr);
        // Checks from the stated room onwards, not from the plain size: with a room of 49999 the
        // byte at index 49999 already counts as outside. What the codec leaves inside the room
        // after an error is not checked.
        for (size_t i = c.room; i < dst.size(); ++i)
            ASSERT_EQ(dst[i], 0xEE) << i;
    }
    CloseComponent(dc);
}

}   // namespace
