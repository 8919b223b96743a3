// H264DecoderDecode against a scripted decoder object: the commands it is sent and in what order, which
// bytes it is fed under which unit id, how the picture description becomes the settings' picture results
// and how each planar FourCC becomes a PlanarPicture.

#include "parsers/video/H264Decoder.h"

#include <sys/sysctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

struct ScriptedDecoder {
    MCDecoderObject base;   // first: the table pointer
    MCDecoderTable table;
    MCAVCFrameObject frame{};
    MCAVCAccessor accessor{};

    struct Command {
        int32_t command, value;
    };
    std::vector<Command> commands;
    std::vector<int32_t> tags;                  // unit id of each tag, in order
    std::vector<size_t> tagBeforeFeed;          // the feed each tag preceded
    std::vector<std::vector<uint8_t>> feeds;    // bytes of each decode call with data
    int32_t cap = 1 << 30;                      // bytes taken per call
    std::set<size_t> pictureAfterFeed;          // feeds after which a picture is ready
    int ready = 0;
    bool drained = false;
    int32_t openResult = 0;
    bool haveSequence = true;
    MCAVCSequenceInfo sequence{1920, 1088};
    bool haveDescription = true;
    int32_t picture[kMCAVCPictureWords] = {};
    intptr_t answerFourCC = 0;                  // what a planar delivery names
    uint8_t planes[3][16] = {};
    intptr_t packedPlane = 0, packedStride = 0; // what a packed delivery was given
    uint32_t packedFourCC = 0;

    ScriptedDecoder()
    {
        table = MCDecoderTable{{}, Decode, nullptr, Control, nullptr, Close, Release, {}, nullptr};
        base.table = &table;
    }
    static ScriptedDecoder* Of(MCDecoderObject* o) { return reinterpret_cast<ScriptedDecoder*>(o); }

    static int32_t Decode(MCDecoderObject* o, const uint8_t* data, int32_t count)
    {
        ScriptedDecoder* s = Of(o);
        if (!data || count <= 0)
            return 0;
        const int32_t taken = std::min(count, s->cap);
        s->feeds.emplace_back(data, data + taken);
        if (s->pictureAfterFeed.count(s->feeds.size() - 1))
            ++s->ready;
        return taken;
    }
    static int32_t Control(MCDecoderObject* o, int32_t value, int32_t command, void* data, int32_t size)
    {
        ScriptedDecoder* s = Of(o);
        s->commands.push_back({command, value});
        switch (command) {
        case kMCAVCTagUnit:
            EXPECT_EQ(size, 4);
            s->tags.push_back(*static_cast<int32_t*>(data));
            s->tagBeforeFeed.push_back(s->feeds.size());
            return 0;
        case kMCAVCOpen:
            return s->openResult;
        case kMCAVCGetSequenceInfo:
            EXPECT_EQ(size, int32_t(sizeof(void*)));
            if (!s->haveSequence)
                return -1;
            *static_cast<MCAVCSequenceInfo**>(data) = &s->sequence;
            return 0;
        case kMCAVCGetStatus:
            if (s->ready)
                return int32_t(kMCAVCStatusPicture | kMCAVCStatusReady);
            return s->drained ? int32_t(kMCAVCStatusDrained) : 0;
        case kMCAVCGetPictureInfo:
            if (!s->haveDescription)
                return -1;
            *static_cast<int32_t**>(data) = s->picture;
            return 0;
        case kMCAVCDeliver: {
            EXPECT_EQ(size, int32_t(sizeof(MCAVCFrameRecord)));
            --s->ready;
            intptr_t* w = static_cast<MCAVCFrameRecord*>(data)->words;
            if (w[kMCAVCFrameFourCC] != 0) {
                s->packedFourCC = uint32_t(w[kMCAVCFrameFourCC]);
                s->packedPlane = w[kMCAVCFramePlane0];
                s->packedStride = w[kMCAVCFrameStride0];
                return 0;
            }
            w[kMCAVCFrameFourCC] = s->answerFourCC;
            for (int i = 0; i < 3; ++i) {
                w[kMCAVCFramePlane0 + i] = reinterpret_cast<intptr_t>(s->planes[i]);
                w[kMCAVCFrameStride0 + i] = 100 * (i + 1);
            }
            return 0;
        }
        default:
            return 0;
        }
    }
    static void Close(MCDecoderObject*, uint32_t) {}
    static void Release(MCDecoderObject*) {}
};

class H264DecoderScriptTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&mContext, 0, sizeof mContext);
        mContext.settings.magic = kVideoDecoderMagicH264;
        mContext.settings.pixelFormat = kVideoPixelFormatY420;
        mContext.decoder = &mDecoder.base;
        mContext.sequenceInfo = &mDecoder.sequence;   // configured, unless a test starts unconfigured
    }
    void TearDown() override
    {
        mContext.decoder = nullptr;
        H264DecoderDispose(&mContext);
    }
    int32_t Decode(const std::vector<uint8_t>& unit, void* destination)
    {
        return H264DecoderDecode(&mContext, unit.empty() ? nullptr : unit.data(), int32_t(unit.size()), destination);
    }

    ScriptedDecoder mDecoder;
    H264DecoderContext mContext;
    PlanarPicture mPicture{};
};

std::vector<uint8_t> Bytes(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

TEST_F(H264DecoderScriptTest, FirstUnitConfiguresOpensAndTags)
{
    int32_t processors = 0;
    size_t size = sizeof processors;
    ASSERT_EQ(sysctlbyname("hw.ncpu", &processors, &size, nullptr, 0), 0);
    mContext.sequenceInfo = nullptr;
    mDecoder.pictureAfterFeed = {0};
    mDecoder.answerFourCC = MCAVCFourCC("I420");
    EXPECT_EQ(Decode({}, &mPicture), 0);   // nothing to configure with
    EXPECT_TRUE(mDecoder.commands.empty());
    // The whole first unit is fed during the configuration; a picture it makes comes with the next call.
    EXPECT_EQ(Decode(Bytes(40, 0x11), &mPicture), 0);
    using C = std::pair<int32_t, int32_t>;
    const std::vector<C> configuration = {{65536, 0}, {65538, 48}, {65667, -1}, {65668, processors}, {65669, 1},
                                          {65537, 0}, {65971, 0},  {65544, 0},  {65556, 0},          {66050, 0},
                                          {65537, 0}};
    auto commands = [&] {
        std::vector<C> out;
        for (const auto& c : mDecoder.commands)
            out.push_back({c.command, c.value});
        return out;
    };
    EXPECT_EQ(commands(), configuration);
    EXPECT_EQ(mDecoder.tags, std::vector<int32_t>{1});
    EXPECT_EQ(mDecoder.feeds.size(), 1u);
    EXPECT_EQ(mContext.sequenceInfo, &mDecoder.sequence);

    mDecoder.commands.clear();
    ASSERT_EQ(Decode(Bytes(20, 0x12), &mPicture), int32_t(sizeof(PlanarPicture)));
    EXPECT_EQ(commands(), (std::vector<C>{{65544, 0}, {65552, 0}, {65556, 0}, {65551, 0}, {65543, 0}}));
    EXPECT_EQ(mDecoder.tags, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(mContext.nextUnitId, 2);
    EXPECT_EQ(mContext.pictureCount, 1);
    EXPECT_EQ(mContext.settings.height, 1080);   // coded 1088
    EXPECT_EQ(mContext.settings.width, 1920);
    EXPECT_EQ(mContext.frameRecord.words[kMCAVCFrameHeight], 1080);
}

TEST_F(H264DecoderScriptTest, FailedOpenGivesNothing)
{
    mContext.sequenceInfo = nullptr;
    mDecoder.openResult = -5;
    mDecoder.pictureAfterFeed = {0};
    EXPECT_EQ(Decode(Bytes(40, 0x11), &mPicture), 0);
    EXPECT_EQ(mDecoder.commands.back().command, 66050);   // nothing after the refusal
    EXPECT_EQ(mContext.pictureCount, 0);
}

TEST_F(H264DecoderScriptTest, PicturesResultsFollowTheDescription)
{
    struct Case {
        const char* name;
        bool description;
        int32_t s, t, u, v;
        int32_t frameFlag, orderFlag, fieldMode;
    };
    const Case kCases[] = {
        {"no description", false, 0, 0, 0, 0, 0, 1, 0},
        {"interlaced frame", true, 3, 1, 1, 0, 1, 1, 1},
        {"interlaced, bottom first", true, 0, 0, 1, 0, 1, 0, 1},
        {"interlaced, repeated, top first", true, 3, 1, 1, 1, 0, 1, 4},
        {"interlaced, repeated, bottom first", true, 0, 0, 1, 2, 0, 0, 2},
        {"progressive", true, 0, 1, 0, 0, 1, 1, 0},
        {"progressive, repeated", true, 0, 0, 0, 1, 0, 0, 0},
        {"top field", true, 1, 1, 1, 0, 1, 0, 0},
        {"bottom field", true, 2, 0, 0, 0, 1, 1, 0},
        {"bottom field, repeated", true, 2, 0, 1, 3, 0, 1, 0},
    };
    mDecoder.answerFourCC = MCAVCFourCC("I420");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        mDecoder.haveDescription = c.description;
        mDecoder.picture[kMCAVCPictureStructure] = c.s;
        mDecoder.picture[kMCAVCPictureTopFieldFirst] = c.t;
        mDecoder.picture[kMCAVCPictureInterlaced] = c.u;
        mDecoder.picture[kMCAVCPictureRepeat] = c.v;
        mDecoder.pictureAfterFeed.insert(mDecoder.feeds.size());
        mContext.settings.frameFlag = mContext.settings.orderFlag = mContext.settings.fieldMode = -7;
        ASSERT_EQ(Decode(Bytes(10, 0x22), &mPicture), int32_t(sizeof(PlanarPicture)));
        EXPECT_EQ(mContext.settings.frameFlag, c.frameFlag);
        EXPECT_EQ(mContext.settings.orderFlag, c.orderFlag);
        EXPECT_EQ(mContext.settings.fieldMode, c.fieldMode);
    }
}

TEST_F(H264DecoderScriptTest, PlanarFourCCsMapToPlanes)
{
    struct Case {
        const char* name;
        uint32_t fourCC;
        int cb, cr;            // record planes giving Cb and Cr
        int32_t cbStride, crStride;
        int32_t result;
    };
    const Case kCases[] = {
        {"I420", MCAVCFourCC("I420"), 1, 2, 200, 300, int32_t(sizeof(PlanarPicture))},
        {"YV12", MCAVCFourCC("YV12"), 2, 1, 300, 200, int32_t(sizeof(PlanarPicture))},
        {"YV16: every other chroma row", MCAVCFourCC("YV16"), 2, 1, 600, 400, int32_t(sizeof(PlanarPicture))},
        {"unknown", MCAVCFourCC("NV12"), -1, -1, 0, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        mDecoder.answerFourCC = intptr_t(c.fourCC);
        mDecoder.pictureAfterFeed.insert(mDecoder.feeds.size());
        mPicture = {reinterpret_cast<uint8_t*>(1), nullptr, nullptr, 5, 5, 5};
        ASSERT_EQ(Decode(Bytes(10, 0x33), &mPicture), c.result);
        if (c.result == 0) {
            EXPECT_EQ(mPicture.y, nullptr);   // cleared before delivery
            continue;
        }
        EXPECT_EQ(mPicture.y, mDecoder.planes[0]);
        EXPECT_EQ(mPicture.cb, mDecoder.planes[c.cb]);
        EXPECT_EQ(mPicture.cr, mDecoder.planes[c.cr]);
        EXPECT_EQ(mPicture.yStride, 100);
        EXPECT_EQ(mPicture.cbStride, c.cbStride);
        EXPECT_EQ(mPicture.crStride, c.crStride);
    }
}

TEST_F(H264DecoderScriptTest, PackedFormatsHandTheCallersMemory)
{
    for (OSType format : {kVideoPixelFormat2vuy, kVideoPixelFormatYuvs}) {
        mContext.settings.pixelFormat = format;
        mContext.settings.rowBytes = 4000;
        mDecoder.pictureAfterFeed.insert(mDecoder.feeds.size());
        std::vector<uint8_t> memory(16);
        EXPECT_EQ(Decode(Bytes(10, 0x44), memory.data()), 1080 * 4000);
        EXPECT_EQ(mDecoder.packedFourCC, format == kVideoPixelFormat2vuy ? MCAVCFourCC("UYVY") : MCAVCFourCC("YUY2"));
        EXPECT_EQ(mDecoder.packedPlane, reinterpret_cast<intptr_t>(memory.data()));
        EXPECT_EQ(mDecoder.packedStride, 4000);
    }
    // The height given at open bounds the rows written into the caller's memory.
    mContext.destinationRows = 720;
    mDecoder.pictureAfterFeed.insert(mDecoder.feeds.size());
    std::vector<uint8_t> memory(16);
    EXPECT_EQ(Decode(Bytes(10, 0x44), memory.data()), 720 * 4000);
    EXPECT_EQ(mContext.frameRecord.words[kMCAVCFrameHeight], 720);
    EXPECT_EQ(mContext.settings.height, 1080);
}

// A unit the decoder takes 12 bytes at a time: a picture after its first feed leaves a rest in the pool,
// which the next call feeds first, before its own unit; a rest that resumes right after the header of a
// slice starting a picture is tagged with its own unit id.
TEST_F(H264DecoderScriptTest, RestsAreFedFirstAndTaggedAtPictureStarts)
{
    // Bytes 20 to 23 (the end of the second feed): the start code and header of an IDR slice whose data,
    // from byte 24, begins with first_mb_in_slice 0.
    std::vector<uint8_t> unit1 = Bytes(20, 0x10);
    for (uint8_t b : {0x00, 0x00, 0x01, 0x65, 0x88, 0x80})
        unit1.push_back(b);
    unit1.resize(36, 0x77);
    mDecoder.cap = 12;
    mDecoder.pictureAfterFeed = {0, 1};
    mDecoder.answerFourCC = MCAVCFourCC("I420");
    ASSERT_EQ(Decode(unit1, &mPicture), int32_t(sizeof(PlanarPicture)));
    ASSERT_EQ(mDecoder.feeds.size(), 1u);
    const H264InputEntry* rest = nullptr;
    for (const H264InputEntry& e : mContext.pool)
        if (e.position < e.length)
            rest = &e;
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->unitId, 1);
    EXPECT_EQ(rest->offset, 12);
    EXPECT_EQ(rest->length, 24);
    EXPECT_EQ(std::memcmp(rest->data, unit1.data() + 12, 24), 0);

    // Call 2: the rest first (12 bytes, not at a picture start: no tag), a picture; unit 2 waits whole.
    const std::vector<uint8_t> unit2 = Bytes(30, 0x20);
    ASSERT_EQ(Decode(unit2, &mPicture), int32_t(sizeof(PlanarPicture)));
    ASSERT_EQ(mDecoder.feeds.size(), 2u);
    EXPECT_EQ(mDecoder.feeds[1], std::vector<uint8_t>(unit1.begin() + 12, unit1.begin() + 24));
    EXPECT_EQ(mDecoder.tags, std::vector<int32_t>{1});

    // Call 3 (draining): unit 1's rest resumes after 00 00 01 65 of a first slice: tagged 1; then unit 2's
    // whole kept bytes: offset 0, tagged 2.
    mDecoder.drained = true;
    EXPECT_EQ(Decode({}, &mPicture), 0);
    ASSERT_GE(mDecoder.feeds.size(), 4u);
    EXPECT_EQ(mDecoder.feeds[2], std::vector<uint8_t>(unit1.begin() + 24, unit1.end()));
    EXPECT_EQ(mDecoder.feeds[3], std::vector<uint8_t>(unit2.begin(), unit2.begin() + 12));
    ASSERT_EQ(mDecoder.tags.size(), 3u);
    EXPECT_EQ(mDecoder.tags[1], 1);
    EXPECT_EQ(mDecoder.tagBeforeFeed[1], 2u);
    EXPECT_EQ(mDecoder.tags[2], 2);
    EXPECT_EQ(mDecoder.tagBeforeFeed[2], 3u);
}

TEST_F(H264DecoderScriptTest, UnitResumedAfterASliceHeaderIsTaggedOnlyAtFirstSlices)
{
    struct Case {
        const char* name;
        uint8_t header;       // NAL header byte before the resume point
        uint8_t sliceByte;    // first byte of the slice data
        bool tagged;
    };
    const Case kCases[] = {
        {"IDR, first_mb 0", 0x65, 0x88, true},
        {"non-IDR, first_mb 0", 0x41, 0x9A, true},
        {"partition A, first_mb 0", 0x22, 0x80, true},
        {"non-IDR, first_mb 1", 0x41, 0x40, false},
        {"SEI", 0x06, 0x80, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptedDecoder d;
        mContext.decoder = &d.base;
        d.cap = 12;
        std::vector<uint8_t> unit = Bytes(8, 0x10);
        for (uint8_t b : {uint8_t(0), uint8_t(0), uint8_t(1), c.header, c.sliceByte})
            unit.push_back(b);
        unit.resize(20, 0x55);
        mContext.sequenceInfo = &d.sequence;   // configured already
        ASSERT_EQ(Decode(unit, &mPicture), 0);   // no picture: the whole unit goes in two feeds
        ASSERT_EQ(d.feeds.size(), 2u);
        const std::vector<int32_t> expected =
            c.tagged ? std::vector<int32_t>{mContext.nextUnitId, mContext.nextUnitId}
                     : std::vector<int32_t>{mContext.nextUnitId};
        EXPECT_EQ(d.tags, expected);
    }
    mContext.decoder = &mDecoder.base;
}

TEST_F(H264DecoderScriptTest, RestsWithoutAFreeEntryAreCounted)
{
    mContext.sequenceInfo = &mDecoder.sequence;
    for (H264InputEntry& e : mContext.pool) {
        e.data = static_cast<uint8_t*>(std::calloc(65536 + 4096, 1));
        e.capacity = 65536;
        e.length = 10;   // pending
        e.unitId = 100;
    }
    mDecoder.cap = 4;
    mDecoder.pictureAfterFeed = {0};
    mDecoder.answerFourCC = MCAVCFourCC("I420");
    // The oldest pending entry is fed first, a picture comes, the new unit finds no free entry.
    ASSERT_EQ(Decode(Bytes(50, 0x66), &mPicture), int32_t(sizeof(PlanarPicture)));
    EXPECT_EQ(mContext.droppedRests, 1);
    EXPECT_EQ(mDecoder.feeds[0].size(), 4u);
}

}   // namespace
