// Configuration of every settings generation for a table of sources, read back field by field and byte for
// byte against images written here; the accessors, the multi-pass calls through the exporter double, the
// standard-compression containers against hand-written images, and the refusals that change nothing.

#include "divx/DivXUtils.h"

#include "DivXTestSupport.h"

#include <ByteOrder.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TRecordingExporter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

namespace {

using namespace divxtest;

// The XML starts in a two-pass mode and lacks most of the keys ExpectOutput asks for, so the
// single-pass result and the other values must come from the configuration and not from the input.
// Its shortness also serves AFailedStoreIsReported, where the rewritten text has to outgrow it.
const Bytes kXML660 = PlistXML("<key>ActiveProfile</key><string>Handheld</string>\n"
                               "<key>EncodeMode</key><string>2Pass</string>\n");
// Both integers start nonzero and are expected to read 0 after configuration, so a skipped write
// of either key shows. There is no EncodeMode key here, which makes the multi-pass tests cover
// adding the key as well as replacing it.
const Bytes kXML680 = PlistXML("<key>ActiveProfile</key><string>Handheld</string>\n"
                               "<key>OutputPAR</key><integer>3</integer>\n"
                               "<key>AspectRatio</key><integer>7</integer>\n");

// The atoms of each generation, every byte of the binary ones 0xCC so that untouched bytes show.
std::vector<std::pair<uint32_t, Bytes>> Generation(int version, bool withFlag = false)
{
    std::vector<std::pair<uint32_t, Bytes>> atoms;
    // Sizes are what separate neighbouring versions: 600 and 650 share a 72-byte input atom and
    // differ in the output block, 156 against 172 bytes, while 660 and 680 differ by four bytes in
    // the input atom. A version outside the list yields no settings atoms at all.
    switch (version) {
    case 521: atoms = {{Code("DX52"), Filled(672, 0xCC)}}; break;
    case 600: atoms = {{Code("D60I"), Filled(72, 0xCC)}, {Code("D60O"), Filled(156, 0xCC)}}; break;
    case 650: atoms = {{Code("D60I"), Filled(72, 0xCC)}, {Code("D60O"), Filled(172, 0xCC)}}; break;
    case 660: atoms = {{Code("D64I"), Filled(84, 0xCC)}, {Code("D64O"), kXML660}}; break;
    case 680: atoms = {{Code("D64I"), Filled(88, 0xCC)}, {Code("D64O"), kXML680}}; break;
    }
    // The flag starts at 1 because configuration is expected to leave it at 0; a zero here would
    // hide a missing write. Tests that leave the atom out show that it is optional.
    if (withFlag)
        atoms.push_back({Code("D60P"), {0x01}});
    return atoms;
}

// One row of results shared by all generations. The display size is the source picture after its
// aspect is applied, and the out size is that picture fitted to the profile. The first bitrate is
// stored divided by 1000 and the second as it is; the third is checked only in the DX52 record.
struct Expected {
    int displayWidth, displayHeight, duration;
    float rate;
    int outWidth, outHeight, profile;
    int bitrates[3];
    int audioTag, audioRate;
};

// The text in what only labels failures. Other tests take kSources[1] as their plain 720x576, 25
// fps source, so rows must not be inserted before it or reordered without changing those tests.
struct SourceCase {
    const char* what;
    AVSourceInfo source;
    Expected want;
};

// Duration is 30000 divided by the source rate, fraction dropped: 23.5 gives 1276.59, stored as
// 1276, and 59.94 gives 500. It follows the source rate even where the output rate is halved or
// moved to a nearby standard one. Sizes come down to a multiple of 4: 720 x 0.5625 is 405, so 404;
// 1920x800 fitted to 1280 wide is 533.3 high, so 532. An audio rate of 22050 becomes 48000 while
// 44100 stays, and a source without audio gets tag 0 but still a rate of 48000.
const SourceCase kSources[] = {
    {"1920x1080 square",
     Source(1920, 1080, 30, 48000),
     {1920, 1080, 1000, 29.97003f, 1280, 720, 3, {8000000, 4000000, 29902800}, 85, 48000}},
    {"720x576 25 48000",
     Source(720, 576, 25, 48000),
     {720, 576, 1200, 25.0f, 720, 576, 2, {4000000, 1300000, 6951200}, 85, 48000}},
    {"720x576 25 22050",
     Source(720, 576, 25, 22050),
     {720, 576, 1200, 25.0f, 720, 576, 2, {4000000, 1300000, 6951200}, 85, 48000}},
    {"720x576 25 44100",
     Source(720, 576, 25, 44100, 0, 1.0, 6),
     {720, 576, 1200, 25.0f, 720, 576, 2, {4000000, 1300000, 6951200}, 85, 44100}},
    {"720x576 no audio",
     Source(720, 576, 25, 0),
     {720, 576, 1200, 25.0f, 720, 576, 2, {4000000, 1300000, 6951200}, 0, 48000}},
    {"59.94",
     Source(720, 576, 59.94, 48000),
     {720, 576, 500, 29.97003f, 720, 576, 2, {4000000, 1300000, 6951200}, 85, 48000}},
    {"60",
     Source(720, 576, 60, 48000),
     {720, 576, 500, 29.97003f, 720, 576, 2, {4000000, 1300000, 6951200}, 85, 48000}},
    {"0.5", Source(720, 576, 0.5, 48000), {720, 576, 60000, 1.0f, 720, 576, 2, {4000000, 1300000, 6951200}, 85, 48000}},
    {"23.5",
     Source(720, 576, 23.5, 48000),
     {720, 576, 1276, 23.976025f, 720, 576, 2, {4000000, 1300000, 6951200}, 85, 48000}},
    {"50", Source(720, 576, 50, 48000), {720, 576, 600, 25.0f, 720, 576, 2, {4000000, 1300000, 6951200}, 85, 48000}},
    {"16:9 PAL",
     Source(720, 576, 25, 48000, 0.5625),
     {720, 404, 1200, 25.0f, 720, 404, 2, {4000000, 1300000, 6951200}, 85, 48000}},
    {"1280x720",
     Source(1280, 720, 24, 48000),
     {1280, 720, 1250, 23.976025f, 1280, 720, 3, {8000000, 4000000, 29902800}, 85, 48000}},
    {"2.39:1 wide",
     Source(1920, 800, 25, 48000),
     {1920, 800, 1200, 25.0f, 1280, 532, 3, {8000000, 4000000, 29902800}, 85, 48000}},
    {"tall 1080x1920",
     Source(1080, 1920, 25, 48000),
     {1080, 1920, 1200, 25.0f, 404, 720, 3, {8000000, 4000000, 29902800}, 85, 48000}},
};

// The record image configuration must leave: the fill everywhere but the listed fields.
Bytes ExpectedRecord(const AVSourceInfo& s, const Expected& e)
{
    Bytes r = Filled(672, 0xCC);
    // Keys are byte offsets into the record and values are 32-bit little-endian words. Offsets
    // left out, such as 40, 44, 528 and 532, must keep the 0xCC fill, so adding a field to the
    // configuration means adding it here too. Offset 52 takes the source's own sample rate and 620
    // the output rate: a 22050 source has 22050 in the first and 48000 in the second.
    const std::map<int, uint32_t> fields = {{8, uint32_t(e.displayWidth)},
                                            {12, uint32_t(e.displayHeight)},
                                            {16, uint32_t(e.duration)},
                                            {20, 30000},
                                            {24, 30000},
                                            {28, 0},
                                            {32, 0},
                                            {36, 0},
                                            {48, uint32_t(int32_t(s.channelCount))},
                                            {52, uint32_t(s.sampleRate)},
                                            {56, uint32_t(e.profile)},
                                            {60, 0},
                                            {480, 1},
                                            {484, 1},
                                            {488, 2},
                                            {492, 2},
                                            {496, 2},
                                            {500, uint32_t(e.outWidth)},
                                            {504, uint32_t(e.outHeight)},
                                            {508, 0},
                                            {512, 0},
                                            {516, 0},
                                            {520, 0},
                                            {524, 0},
                                            {540, 1},
                                            {548, 1},
                                            {552, uint32_t(e.bitrates[0] / 1000)},
                                            {556, uint32_t(e.bitrates[1])},
                                            {564, uint32_t(e.bitrates[2])},
                                            {584, 1},
                                            {600, 0},
                                            {604, 1},
                                            {608, 0},
                                            {612, 0},
                                            {616, uint32_t(e.audioTag)},
                                            {620, uint32_t(e.audioRate)},
                                            {624, 2},
                                            {628, 160000},
                                            {632, 0},
                                            {636, 0},
                                            {640, 0},
                                            {644, 0}};
    for (const auto& [offset, value] : fields)
        PutLE32(r, size_t(offset), value);
    // The rate is a float field, so its bit pattern is copied and not its integer value: 25.0f is
    // 0x41C80000, stored as 00 00 C8 41. memcpy does this without breaking the aliasing rules.
    uint32_t bits;
    std::memcpy(&bits, &e.rate, 4);
    PutLE32(r, 536, bits);
    return r;
}

// Builds the input atom for the four generations that have one. They share one field order, and
// the size only sets how much untouched fill must follow the last field.
Bytes ExpectedInput(size_t size, bool layout680, const AVSourceInfo& s, const Expected& e)
{
    Bytes r = Filled(size, 0xCC);
    // The 88-byte layout has one more 32-bit word at offset 8, expected to be 0, which pushes each
    // later field up by four: the width sits at 8 in the other layouts and at 12 here.
    const size_t k = layout680 ? 4 : 0;
    if (layout680)
        PutLE32(r, 8, 0);
    PutLE32(r, 8 + k, uint32_t(e.displayWidth));
    PutLE32(r, 12 + k, uint32_t(e.displayHeight));
    PutLE32(r, 16 + k, uint32_t(e.duration));
    PutLE32(r, 20 + k, 30000);
    PutLE32(r, 24 + k, 30000);
    PutLE32(r, 28 + k, 0);
    PutLE32(r, 32 + k, 0);
    PutLE32(r, 36 + k, 0);
    // These two words describe the source, not the encoder output, so they keep values the output
    // side replaces: a source without audio has 0 as its rate here while the output settings say
    // 48000.
    PutLE32(r, 48 + k, uint32_t(int32_t(s.channelCount)));
    PutLE32(r, 52 + k, uint32_t(s.sampleRate));
    return r;
}

// Reads through DivXSettings and not at offsets, so one table covers the binary blocks of 600 and
// 650 as well as the XML of 660 and 680.
void ExpectOutput(DivXSettings& out, int version, const Expected& e)
{
    // The units and codes differ from the DX52 record in places. The audio format is 1 or 0 here,
    // where the record holds the tag 85 or 0. The maximum bitrate is again in thousands, 8000 for
    // 8000000, next to an average in plain bits per second. Only 680 expects an aspect ratio of 0;
    // the others expect 2.
    const std::map<int, int> values = {{kDivXOutputRestraint, 2},
                                       {kDivXActiveProfile, e.profile},
                                       {kDivXMaxAvgBitrate, e.bitrates[0] / 1000},
                                       {kDivXAvgBitrate, e.bitrates[1]},
                                       {kDivXDeleteLogFiles, 1},
                                       {kDivXResolutionMode, 1},
                                       {kDivXAspectRatio, version == 680 ? 0 : 2},
                                       {kDivXResizeMode, 2},
                                       {kDivXResizeWidth, e.outWidth},
                                       {kDivXResizeHeight, e.outHeight},
                                       {kDivXCropLeft, 0},
                                       {kDivXCropRight, 0},
                                       {kDivXCropTop, 0},
                                       {kDivXCropBottom, 0},
                                       {kDivXRemoveBlackBars, 0},
                                       {kDivXInterlaceMode, 1},
                                       {kDivXEncodeMode, 0},
                                       {kDivXBFramesMode, 1},
                                       {kDivXAutoCropLeft, 0},
                                       {kDivXAutoCropRight, 0},
                                       {kDivXAutoCropTop, 0},
                                       {kDivXAutoCropBottom, 0},
                                       {kDivXAudioFormat, e.audioTag ? 1 : 0},
                                       {kDivXAudioSampleRate, e.audioRate},
                                       {kDivXAudioChannels, 2},
                                       {kDivXAudioBitrate, 160000}};
    for (const auto& [key, value] : values) {
        SCOPED_TRACE(key);
        EXPECT_EQ(out.GetInt(key), value);
    }
    // Exact comparison is intended: the rate must come back as the very float in the table,
    // through the big-endian block and through the XML text alike.
    EXPECT_EQ(out.GetFPS(), e.rate);
    EXPECT_EQ(out.GetModulation(), 0.0);
    // Two four-character codes and a terminating zero need nine bytes. The strings are built with
    // an explicit length so that the ninth byte is compared too; without it the constructor would
    // stop at the zero.
    char id[9];
    out.GetCodecFourCCs(id);
    EXPECT_EQ(std::string(id, 9), std::string("DIVXDX50\0", 9));
}

TEST(DivXConfigurationTest, EveryGenerationForEverySource)
{
    for (const int version : {521, 600, 650, 660, 680})
        for (const SourceCase& c : kSources) {
            SCOPED_TRACE(testing::Message() << version << " " << c.what);
            // A fresh container for each pair keeps one source's results from satisfying the next.
            // The flag atom goes only with the generations that have separate input and output
            // atoms.
            Container settings(Generation(version, version >= 600));
            ASSERT_EQ(DivXUtils::GetSettingsVersion(settings.Get()), version);
            ASSERT_EQ(DivXUtils::ConfigureSettings(settings.Get(), c.source), 0);
            // The version is derived from the atoms, which configuration has just rewritten, so it
            // is asked again: a block of the wrong size or a lost key could turn one generation
            // into another.
            ASSERT_EQ(DivXUtils::GetSettingsVersion(settings.Get()), version);
            if (version == 521) {
                // The record holds input and output in one atom, so a single comparison covers
                // both and the rest of the loop, which looks for separate atoms, does not apply.
                EXPECT_EQ(settings.Atom(Code("DX52")), ExpectedRecord(c.source, c.want));
                continue;
            }
            const uint32_t inType = version < 660 ? Code("D60I") : Code("D64I");
            const uint32_t outType = version < 660 ? Code("D60O") : Code("D64O");
            const Bytes input = settings.Atom(inType);
            EXPECT_EQ(input, ExpectedInput(input.size(), version == 680, c.source, c.want));
            // The flag was 1 before the call and must now be a single zero byte.
            EXPECT_EQ(settings.Atom(Code("D60P")), Bytes{0});
            Bytes output = settings.Atom(outType);
            DivXSettings out(output.data(), int(output.size()));
            // DivXSettings gets only the output block here, so it has to recognise the generation
            // without the input atom.
            ASSERT_EQ(out.GetVersion(), version);
            ExpectOutput(out, version, c.want);
            if (version == 680) {
                // OutputPAR started at 3 in the 680 XML. The 660 XML never had the key and must
                // not gain it.
                EXPECT_EQ(out.GetInt(kDivXOutputPAR), 0);
            } else if (version == 660) {
                EXPECT_FALSE(DivXContains(output.data(), int(output.size()), "OutputPAR"));
            }
            // The accessors read back what was configured.
            float rate = 0;
            int w = 0, h = 0;
            // Starts as true, the opposite of the expected answer, so that an accessor which
            // returned 0 without writing its result would fail.
            bool multi = true;
            EXPECT_EQ(DivXUtils::GetVideoFrameRate(settings.Get(), rate), 0);
            EXPECT_EQ(rate, c.want.rate);
            EXPECT_EQ(DivXUtils::GetVideoDimensions(settings.Get(), w, h), 0);
            EXPECT_EQ(w, c.want.outWidth);
            EXPECT_EQ(h, c.want.outHeight);
            EXPECT_EQ(DivXUtils::GetMultiPassMode(settings.Get(), multi), 0);
            EXPECT_FALSE(multi);
        }
}

// Complements the field-by-field reading above: going through DivXSettings would not reveal a
// stray write to a byte that no key covers, nor two errors of offset that cancel out between
// writing and reading.
TEST(DivXConfigurationTest, BinaryBlocksChangeOnlyTheirFields)
{
    // The 650 block: every configured field big-endian at its offset, every other byte as before.
    Container settings(Generation(650));
    ASSERT_EQ(DivXUtils::ConfigureSettings(settings.Get(), kSources[1].source), 0);
    const Bytes out = settings.Atom(Code("D60O"));
    Bytes want = Filled(172, 0xCC);
    // 0x41C80000 is 25.0f, and it appears twice, at 64 and at 168, so both copies have to be kept
    // in step. 80 holds 4000, the maximum of 4000000 divided by 1000, while 84 holds the average
    // undivided.
    const std::map<int, uint32_t> fields = {
        {0, 2},        {4, 2},        {12, 1},  {16, 1},  {20, 2},  {24, 2},          {28, 720},    {32, 576},
        {36, 0},       {40, 0},       {44, 0},  {48, 0},  {52, 0},  {64, 0x41C80000}, {68, 1},      {76, 0},
        {80, 4000},    {84, 1300000}, {88, 0},  {92, 0},  {104, 1}, {116, 1},         {120, 48000}, {124, 2},
        {128, 160000}, {132, 0},      {136, 0}, {140, 0}, {144, 0}, {160, 0},         {164, 0},     {168, 0x41C80000}};
    for (const auto& [at, v] : fields)
        StoreBE32(want.data() + at, v);
    // The codes and their terminator fill bytes 148 to 156. The three bytes up to the next field
    // at 160 stay 0xCC, so the copy must be nine bytes long and not rounded up to twelve.
    const char id[9] = {'D', 'I', 'V', 'X', 'D', 'X', '5', '0', 0};
    std::memcpy(want.data() + 148, id, 9);
    EXPECT_EQ(out, want);
}

TEST(DivXConfigurationTest, RefusalsChangeNothing)
{
    const AVSourceInfo source = kSources[1].source;
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, Bytes>> atoms;
    };
    // Adds one bad atom to an otherwise valid set, so that a refusal can only be due to that atom.
    auto with = [](int version, std::pair<uint32_t, Bytes> extra) {
        auto atoms = Generation(version);
        atoms.push_back(extra);
        return atoms;
    };
    // The flag atom must be exactly one byte: two bytes and none are both refused. An 80-byte
    // input matches neither 84 nor 88, and 671 bytes is one short of the record. The remaining
    // cases lack one half of the pair or mix the halves of two generations.
    const Case cases[] = {
        {"2-byte D60P on 600", with(600, {Code("D60P"), {1, 1}})},
        {"2-byte D60P on 680", with(680, {Code("D60P"), {1, 1}})},
        {"empty D60P", with(660, {Code("D60P"), {}})},
        {"80-byte input atom", {{Code("D64I"), Filled(80, 0xCC)}, {Code("D64O"), kXML660}}},
        {"missing output atom", {{Code("D64I"), Filled(88, 0xCC)}}},
        {"6.0 input with an XML output: no 6.4 input", {{Code("D60I"), Filled(72, 0xCC)}, {Code("D60O"), kXML680}}},
        {"DX52 of 671 bytes", {{Code("DX52"), Filled(671, 0xCC)}}},
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Container settings(c.atoms);
        const Bytes before = settings.Image();
        // -50 is paramErr. The image taken before the call covers the whole container, so no atom
        // may have been written before the check that refuses, even one that is valid by itself.
        EXPECT_EQ(DivXUtils::ConfigureSettings(settings.Get(), source), -50);
        EXPECT_EQ(settings.Image(), before);
        // Bad flag atoms leave the version recognisable, and the accessors are not expected to
        // refuse those sets. Only sets with version 0 go on to the checks below.
        if (DivXUtils::GetSettingsVersion(settings.Get()) != 0)
            continue;   // the accessors need no flag byte
        // Nonzero starting values show that the accessors clear their results on failure, so a
        // caller who ignores the status reads zeros and false and not leftovers.
        float rate = 1;
        int w = 1, h = 1;
        bool multi = true;
        EXPECT_EQ(DivXUtils::GetVideoFrameRate(settings.Get(), rate), -50);
        EXPECT_EQ(rate, 0.0f);
        EXPECT_EQ(DivXUtils::GetVideoDimensions(settings.Get(), w, h), -50);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
        EXPECT_EQ(DivXUtils::GetMultiPassMode(settings.Get(), multi), -50);
        EXPECT_FALSE(multi);
    }
    EXPECT_EQ(DivXUtils::ConfigureSettings(nullptr, source), -50);
}

TEST(DivXConfigurationTest, BestFrameRateFollowsTheProfileCap)
{
    struct Case {
        const char* profile;
        float in, want;
    };
    // The wanted rate is the input halved until it is no longer above the profile's cap. For
    // Handheld, 100 goes to 50, 25 and then 12.5, so 25 is still too high, and 59.94 stops at
    // 14.985. Even None has a limit, as 120 becomes 60. Zero and negative rates pass through
    // unchanged. Halving a float is exact, which allows the comparison without a tolerance.
    const Case cases[] = {
        {"HighDefinition", 59.94f, 29.97f},
        {"Handheld", 59.94f, 14.985f},
        {"None", 59.94f, 59.94f},
        {"None", 120.0f, 60.0f},
        {"Portable", 0.0f, 0.0f},
        {"Portable", -5.0f, -5.0f},
        {"1080", 30.0f, 30.0f},
        {"Handheld", 100.0f, 12.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.profile << " " << c.in);
        Container settings(
            {{Code("D64I"), Filled(84, 0)},
             {Code("D64O"), PlistXML(std::string("<key>ActiveProfile</key><string>") + c.profile + "</string>\n")}});
        EXPECT_EQ(DivXUtils::SetBestVideoFrameRate(settings.Get(), c.in), 0);
        float rate = -1;
        EXPECT_EQ(DivXUtils::GetVideoFrameRate(settings.Get(), rate), 0);
        EXPECT_EQ(rate, c.want);
    }
    // The record's profile index at offset 56 caps it; the rate goes to offset 536.
    Bytes record = Filled(672, 0);
    // Index 0 gives the same result as Handheld in the table above: 59.94 is halved twice to
    // 14.985.
    PutLE32(record, 56, 0);
    Container dx52({{Code("DX52"), record}});
    EXPECT_EQ(DivXUtils::SetBestVideoFrameRate(dx52.Get(), 59.94f), 0);
    EXPECT_EQ(LEFloat(dx52.Atom(Code("DX52")), 536), 14.985f);
    // An infinite rate never comes under the cap, and still returns.
    EXPECT_EQ(DivXUtils::SetBestVideoFrameRate(dx52.Get(), INFINITY), 0);
}

TEST(DivXConfigurationTest, MultiPassModes)
{
    struct Case {
        uint32_t passMode;
        bool multi;
    };
    // The mode is not a plain on/off value: 0, 3 and 7 read as multi-pass, while 1, 2 and 6 do
    // not.
    const Case cases[] = {{0, true}, {1, false}, {2, false}, {3, true}, {6, false}, {7, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passMode);
        Bytes record = Filled(672, 0xCC);
        PutLE32(record, 548, c.passMode);
        Container settings({{Code("DX52"), record}});
        // Starting from the opposite of the wanted answer makes sure the call writes it.
        bool multi = !c.multi;
        EXPECT_EQ(DivXUtils::GetMultiPassMode(settings.Get(), multi), 0);
        EXPECT_EQ(multi, c.multi);
    }
    Container dx52({{Code("DX52"), Filled(672, 0xCC)}});
    EXPECT_EQ(DivXUtils::SetMultiPassMode(dx52.Get(), true), 0);
    // Setting writes just two of the modes, 3 for multi-pass and 1 for single-pass, and both read
    // back correctly by the table above.
    EXPECT_EQ(LE32(dx52.Atom(Code("DX52")), 548), 3u);
    EXPECT_EQ(DivXUtils::SetMultiPassMode(dx52.Get(), false), 0);
    EXPECT_EQ(LE32(dx52.Atom(Code("DX52")), 548), 1u);

    // The stored form differs between the binary blocks and the XML, so these generations are
    // checked by a round trip and not by a raw value. True comes first, then false, so each answer
    // needs a real change from the one before it.
    for (const int version : {600, 650, 660, 680}) {
        SCOPED_TRACE(version);
        Container settings(Generation(version));
        bool multi = false;
        EXPECT_EQ(DivXUtils::SetMultiPassMode(settings.Get(), true), 0);
        EXPECT_EQ(DivXUtils::GetMultiPassMode(settings.Get(), multi), 0);
        EXPECT_TRUE(multi);
        EXPECT_EQ(DivXUtils::SetMultiPassMode(settings.Get(), false), 0);
        EXPECT_EQ(DivXUtils::GetMultiPassMode(settings.Get(), multi), 0);
        EXPECT_FALSE(multi);
    }
    // "1PassConstantQ" counts as multi-pass.
    Container constantQ({{Code("D64I"), Filled(84, 0)},
                         {Code("D64O"), PlistXML("<key>EncodeMode</key><string>1PassConstantQ</string>\n")}});
    bool multi = false;
    EXPECT_EQ(DivXUtils::GetMultiPassMode(constantQ.Get(), multi), 0);
    EXPECT_TRUE(multi);
}

// Forces the container to need more room than its locked block can give, then checks that the
// error reaches the caller and the settings survive.
TEST(DivXConfigurationTest, AFailedStoreIsReported)
{
    // A locked handle cannot grow past its block (a power of two): a filler atom brings the container to
    // exactly 1024 bytes, and the regenerated XML is longer than the compact one it replaces.
    Container source(Generation(660));
    // 20 is the size of the filler atom's header. The check also guards the next line, where the
    // sizes are unsigned and a larger image would wrap to a huge filler. With an image of 600
    // bytes the filler holds 404: 600 + 20 + 404 = 1024.
    ASSERT_LT(source.Image().size() + 20, 1024u);
    ASSERT_EQ(source.Add(Code("fill"), Filled(1024 - 20 - source.Image().size(), 0)), noErr);
    const Bytes image = source.Image();
    ASSERT_EQ(image.size(), 1024u);
    // The image is copied into a new handle so that the block is allocated at exactly this size;
    // the source container grew step by step and need not have ended up with such a block.
    Handle exact = nullptr;
    ASSERT_EQ(PtrToHand(image.data(), &exact, Size(image.size())), noErr);
    HLock(exact);
    const OSStatus status = DivXUtils::SetMultiPassMode(exact, false);
    // The error code itself is left open here, but it is kept so that the other two calls can be
    // held to the same one.
    EXPECT_NE(status, 0);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*exact);
    // A failed store must leave the old bytes in place. The two calls that follow rely on this
    // too, since they need a container that is still recognised as valid settings.
    EXPECT_EQ(Bytes(p, p + GetHandleSize(exact)), image);
    // SetBestVideoFrameRate and ConfigureSettings report the same store.
    EXPECT_EQ(DivXUtils::SetBestVideoFrameRate(exact, 25.0f), status);
    EXPECT_EQ(DivXUtils::ConfigureSettings(exact, Source(720, 576, 25, 48000)), status);
    HUnlock(exact);
    DisposeHandle(exact);
}

// The DivX exporter double with the settings of a generation.
RecordingExporterOptions DivXWith(const Container& settings)
{
    RecordingExporterOptions o = DivXExporterOptions();
    // The double receives the container as a byte image, so later changes made through the
    // exporter do not reach the container passed in.
    o.settings = settings.Image();
    return o;
}

TEST(DivXConfigurationTest, ComponentMultiPassThroughTheExporter)
{
    Container settings(Generation(680));
    TRecordingExporter divx(DivXWith(settings));
    ASSERT_NE(divx.Component(), nullptr);
    ComponentInstance instance = OpenComponent(divx.Component());
    ASSERT_NE(instance, nullptr);
    // The call has to fetch the exporter's settings, change the mode and hand them back. Reading
    // them again from the instance shows that the change arrived there and not just in a temporary
    // copy.
    EXPECT_EQ(DivXUtils::SetComponentMultiPassMode(instance, true), 0);
    QTAtomContainer back = nullptr;
    ASSERT_EQ(MovieExportGetSettingsAsAtomContainer(instance, &back), 0);
    bool multi = false;
    EXPECT_EQ(DivXUtils::GetMultiPassMode(back, multi), 0);
    EXPECT_TRUE(multi);
    // The container returned by the exporter belongs to the caller, who must dispose of it.
    QTDisposeAtomContainer(back);
    // Exactly one store is expected, so the settings are not written back in several steps.
    EXPECT_EQ(divx.CallsOf(kMovieExportSetSettingsFromAtomContainerSelect).size(), 1u);
    CloseComponent(instance);

    // Settings that are not DivX settings: the first failure ends it, nothing is given back.
    TRecordingExporter empty(DivXExporterOptions());
    // This exporter passes for DivX but was given no settings, so the failure comes from setting
    // the mode, after the fetch.
    instance = OpenComponent(empty.Component());
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(DivXUtils::SetComponentMultiPassMode(instance, true), -50);
    EXPECT_TRUE(empty.CallsOf(kMovieExportSetSettingsFromAtomContainerSelect).empty());
    CloseComponent(instance);

    // With default options the double does not pass for the DivX exporter, and the refusal comes
    // earlier: its settings are not even requested.
    TRecordingExporter other;
    instance = OpenComponent(other.Component());
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(DivXUtils::SetComponentMultiPassMode(instance, true), -50);
    EXPECT_TRUE(other.CallsOf(kMovieExportGetSettingsAsAtomContainerSelect).empty());
    CloseComponent(instance);
    EXPECT_EQ(DivXUtils::SetComponentMultiPassMode(nullptr, true), -50);
}

// A container with one group of leaves, made with the atom calls.
Bytes GroupImage(uint32_t group, const std::vector<std::pair<uint32_t, Bytes>>& leaves)
{
    QTAtomContainer c = nullptr;
    QTNewAtomContainer(&c);
    QTAtom parent = 0;
    // The group has id 1 and no data of its own. Index 0 appends, so the leaves end up in the
    // order of the vector; that order matters because the tests compare whole images.
    QTInsertChild(c, 0, QTAtomType(group), 1, 0, 0, nullptr, &parent);
    for (const auto& [type, bytes] : leaves)
        QTInsertChild(c, parent, QTAtomType(type), 1, 0, SInt32(bytes.size()), bytes.data(), nullptr);
    // The bytes are copied out before the container is disposed of, as the pointer is of no use
    // afterwards.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*c);
    Bytes image(p, p + GetHandleSize(c));
    QTDisposeAtomContainer(c);
    return image;
}

// Copies the whole handle and leaves the container to the caller, who still has to dispose of it.
Bytes Image(QTAtomContainer c)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*c);
    return Bytes(p, p + GetHandleSize(c));
}

TEST(DivXConfigurationTest, VideoSettingsContainers)
{
    // 25 fps, 720 x 404, 1300000 bit/s: 'tprl' 0x300, 25 x 65536, 25; 'drat' 162500, 40 ms.
    const Bytes want =
        GroupImage(Code("vide"), {{Code("tprl"), {0, 0, 3, 0, 0, 0x19, 0, 0, 0, 0, 0, 0x19}},
                                  {Code("sptl"), {'D', 'X', '5', '0', 0, 0, 0, 0, 0, 32, 0, 0, 3, 0}},
                                  {Code("wdth"), {0x02, 0xD0, 0, 0}},
                                  {Code("hegt"), {0x01, 0x94, 0, 0}},
                                  {Code("drat"), {0, 0x02, 0x7A, 0xC4, 0, 0, 0, 40, 0, 0, 2, 0, 0, 0, 2, 0}}});
    // All five generations must give the same image, although the values are read from a
    // little-endian record, big-endian blocks or XML.
    for (const int version : {521, 600, 650, 660, 680}) {
        SCOPED_TRACE(version);
        Container settings(Generation(version));
        ASSERT_EQ(DivXUtils::ConfigureSettings(settings.Get(), Source(720, 576, 25, 48000, 0.5625)), 0);
        QTAtomContainer video = DivXUtils::GetVideoSettings(settings.Get());
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(Image(video), want);
        QTDisposeAtomContainer(video);
    }
    // No frame rate: frame duration 0; a negative rate truncates to 0.
    Bytes record = Filled(672, 0);
    PutLE32(record, 500, 320);
    PutLE32(record, 504, 240);
    // 15 bits per second show the rounding: 15 / 8 is stored as 1, the fraction dropped.
    PutLE32(record, 556, 15);
    const float negative = -3.5f;
    uint32_t bits;
    std::memcpy(&bits, &negative, 4);
    PutLE32(record, 536, bits);
    Container dx52({{Code("DX52"), record}});
    QTAtomContainer video = DivXUtils::GetVideoSettings(dx52.Get());
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(Image(video),
              GroupImage(Code("vide"), {{Code("tprl"), {0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                                        {Code("sptl"), {'D', 'X', '5', '0', 0, 0, 0, 0, 0, 32, 0, 0, 3, 0}},
                                        {Code("wdth"), {0x01, 0x40, 0, 0}},
                                        {Code("hegt"), {0x00, 0xF0, 0, 0}},
                                        {Code("drat"), {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0}}}));
    QTDisposeAtomContainer(video);

    // Without DivX settings the container is new and empty.
    Container none({{Code("abcd"), {1, 2, 3}}});
    // The result is a real container even when there is nothing to put in it, so callers cannot
    // take a non-null result as a sign of valid settings, and they have to dispose of it in this
    // case too.
    QTAtomContainer empty = DivXUtils::GetVideoSettings(none.Get());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(Image(empty), Container().Image());
    QTDisposeAtomContainer(empty);
    empty = DivXUtils::GetAudioSettings(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(Image(empty), Container().Image());
    QTDisposeAtomContainer(empty);
}

TEST(DivXConfigurationTest, AudioSettingsContainers)
{
    struct Case {
        uint32_t tag;
        Bytes compression;
    };
    // 17 and 80 become 'ms' followed by the tag as a 16-bit number, 0x0011 and 0x0050, while 6, 7
    // and 85 have codes of their own. Tag 1 is treated like tag 0 and gives a zero code.
    const Case cases[] = {
        {6, {'a', 'l', 'a', 'w'}},
        {7, {'u', 'l', 'a', 'w'}},
        {17, {'m', 's', 0x00, 0x11}},
        {80, {'m', 's', 0x00, 0x50}},
        {85, {'.', 'm', 'p', '3'}},
        {1, {0, 0, 0, 0}},
        {0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        Bytes record = Filled(672, 0xCC);
        PutLE32(record, 616, c.tag);
        PutLE32(record, 620, 44100);
        // The upper half is deliberately nonzero: the channel count must come out as 6, not
        // 0x00050006 and not 5.
        PutLE32(record, 624, 0x00050006);   // the low 16 bits count
        PutLE32(record, 628, 128000);
        Container settings({{Code("DX52"), record}});
        QTAtomContainer sound = DivXUtils::GetAudioSettings(settings.Get());
        ASSERT_NE(sound, nullptr);
        // The sample rate is 16.16 fixed point, 44100 being 0xAC44 in the upper half. The audio
        // rate stays in bits, 128000 or 0x1F400, unlike the video data rate, which is divided by
        // 8.
        EXPECT_EQ(Image(sound), GroupImage(Code("soun"), {{Code("ssrt"), {0xAC, 0x44, 0, 0}},
                                                          {Code("ssct"), c.compression},
                                                          {Code("sscc"), {0, 6}},
                                                          {Code("arat"), {0, 0x01, 0xF4, 0}}}));
        QTDisposeAtomContainer(sound);
    }
    for (const int version : {600, 650, 660, 680})
        for (const bool audio : {true, false}) {
            SCOPED_TRACE(testing::Message() << version << " audio " << audio);
            Container settings(Generation(version));
            // A rate of 0 stands for a source without audio. The container still carries all four
            // leaves then: the rate becomes 48000 (0xBB80) and the compression zero, while two
            // channels and 160000 (0x27100) stay as they are with audio.
            ASSERT_EQ(DivXUtils::ConfigureSettings(settings.Get(), Source(720, 576, 25, audio ? 44100 : 0)), 0);
            QTAtomContainer sound = DivXUtils::GetAudioSettings(settings.Get());
            ASSERT_NE(sound, nullptr);
            EXPECT_EQ(
                Image(sound),
                GroupImage(Code("soun"), {{Code("ssrt"), audio ? Bytes{0xAC, 0x44, 0, 0} : Bytes{0xBB, 0x80, 0, 0}},
                                          {Code("ssct"), audio ? Bytes{'.', 'm', 'p', '3'} : Bytes{0, 0, 0, 0}},
                                          {Code("sscc"), {0, 2}},
                                          {Code("arat"), {0, 0x02, 0x71, 0x00}}}));
            QTDisposeAtomContainer(sound);
        }
}

TEST(DivXConfigurationTest, OutputSettingsXmlPointer)
{
    // No input atom is present: this call needs only the output atom, unlike the accessors that
    // first require a complete set of settings.
    Container xml({{Code("D64O"), kXML680}});
    char* bytes = nullptr;
    int length = -1;
    EXPECT_EQ(DivXUtils::GetOutputSettingsXmlAtomPtr(xml.Get(), bytes, length), 0);
    ASSERT_EQ(length, int(kXML680.size()));
    EXPECT_EQ(Bytes(bytes, bytes + length), kXML680);

    const Bytes junk = Filled(200, 'x');
    Container notXML({{Code("D64O"), junk}});
    // On data that is not XML the call fails but still gives the pointer and length of what it
    // found, so the status has to be checked and not the pointer.
    EXPECT_EQ(DivXUtils::GetOutputSettingsXmlAtomPtr(notXML.Get(), bytes, length), -50);
    ASSERT_EQ(length, 200);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(Bytes(bytes, bytes + length), junk);

    // The text begins just like the accepted one, so it is refused for being cut to 99 bytes; its
    // length is reported all the same.
    Bytes short99 = kXML680;
    short99.resize(99);
    Container tooShort({{Code("D64O"), short99}});
    EXPECT_EQ(DivXUtils::GetOutputSettingsXmlAtomPtr(tooShort.Get(), bytes, length), -50);
    EXPECT_EQ(length, 99);

    // The XML is good but sits under the older output type, which is not searched. The earlier
    // calls left a pointer and a length in these variables, so the checks below show that both are
    // reset when no atom is found.
    Container missing({{Code("D60O"), kXML680}});
    EXPECT_EQ(DivXUtils::GetOutputSettingsXmlAtomPtr(missing.Get(), bytes, length), -50);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 0);
    // Found by index, whatever its id.
    Container other;
    ASSERT_EQ(
        QTInsertChild(other.Get(), 0, QTAtomType(Code("D64O")), 9, 0, SInt32(kXML680.size()), kXML680.data(), nullptr),
        noErr);
    EXPECT_EQ(DivXUtils::GetOutputSettingsXmlAtomPtr(other.Get(), bytes, length), 0);
    EXPECT_EQ(length, int(kXML680.size()));
}

}   // namespace
