/*
 * Exercises the image codec layer through the Component Manager and Image Compression Manager
 * calls, and through icm::DecoderConfig and icm::OpenDecoder directly. Small builders assemble
 * image descriptions byte by byte, so a test can give an atom, a descriptor or a header a size
 * that disagrees with its contents; ToHandle then turns the bytes into the handle the calls take.
 * A scripted component writes what it is asked into sOther, which the tests reset before each
 * sequence and read afterwards. EnterMovies has to run before any component search, so the fixture
 * or the test itself calls it first.
 */
#include "platform/quicktime/icm/ImageCodecs.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Packs the first four characters with the first in the top byte, so "avc1" becomes 0x61766331.
// The string must have at least four characters, which is why short types carry a trailing space,
// as in "raw ".
OSType Tag(const char* s)
{
    // Each character goes through UInt8 first: a plain char can be signed, and a negative one
    // would spread ones over the bytes above it.
    return OSType(UInt8(s[0])) << 24 | OSType(UInt8(s[1])) << 16 | OSType(UInt8(s[2])) << 8 | UInt8(s[3]);
}

// The registry is filled once for the suite, before its first test, since the tests look
// components up without calling EnterMovies themselves.
class ImageCodecs : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
};

// Reads a Pascal string: a length byte, then the characters. The length is capped at what the
// handle holds after that byte, so a wrong length byte cannot make the read run past the block.
std::string PascalName(Handle h)
{
    // An empty handle has no length byte to read and counts as an empty name.
    if (!h || GetHandleSize(h) < 1)
        return {};
    const auto* p = reinterpret_cast<const UInt8*>(*h);
    return std::string(reinterpret_cast<const char*>(p + 1), std::min<size_t>(p[0], GetHandleSize(h) - 1));
}

// One expected registration. The kind is part of the key because a type such as 'avc1' is
// registered both as a decompressor and as a compressor, under different names. The maker serves
// twice: in the search, and against the vendor in the codec information.
struct RegistryRow {
    OSType kind;
    const char* type;
    const char* maker;
    const char* name;
    const char* shortName;   // the codec information's type name
};

// Takes each row through the whole path a client would use: search, component information, open,
// codec information, settings, close. The searches after the loop check what must not be found.
TEST_F(ImageCodecs, RegistryAfterEnterMovies)
{
    const OSType dec = decompressorComponentType, enc = compressorComponentType;
    const RegistryRow rows[] = {
        {dec, "avc1", "appl", "H.264 Decompressor", "H.264"},
        {dec, "mp4v", "appl", "MPEG-4 Video Decompressor", "MPEG-4 Video"},
        {dec, "xdhd", "appl", "XDCAM HD Decompressor", "XDCAM HD"},
        {dec, "m2v1", "appl", "MPEG-2 Decompressor", "MPEG-2"},
        {dec, "dvcp", "appl", "DV - PAL Decompressor", "DV - PAL"},
        {dec, "mjpb", "appl", "Motion JPEG B Decompressor", "Motion JPEG B"},
        {dec, "raw ", "appl", "None Decompressor", "None"},
        {dec, "2vuy", "appl", "Component Video - CCIR-601 uyvy Decompressor", "Component Video - CCIR-601 uyvy"},
        {dec, "WVC1", "TELE", "VC-1 Decompressor", "VC-1"},
        {dec, "WMV2", "KNPT", "WMV 8 Decompressor", "WMV 8"},
        {enc, "avc1", "appl", "H.264 Compressor", "H.264"},
        {enc, "mp4v", "appl", "MPEG-4 Video Compressor", "MPEG-4 Video"},
        {enc, "dvc ", "appl", "DV/DVCPRO - NTSC Compressor", "DV/DVCPRO - NTSC"},
        {enc, "dvcp", "appl", "DV - PAL Compressor", "DV - PAL"},
        {enc, "raw ", "appl", "None Compressor", "None"},
        {enc, "2vuy", "appl", "Component Video - CCIR-601 uyvy Compressor", "Component Video - CCIR-601 uyvy"},
        {enc, "yuvs", "appl", "Component Y'CbCr 8-bit 4:2:2 yuvs Compressor",
         "Component Y'CbCr 8-bit 4:2:2 yu"},   // a Str31
        {enc, "yuv2", "appl", "Component Video Compressor", "Component Video"},
    };
    for (const RegistryRow& row : rows) {
        SCOPED_TRACE(std::string(row.name));
        // Zero flags and a zero mask leave kind, type and maker as the only criteria.
        ComponentDescription looking{row.kind, Tag(row.type), Tag(row.maker), 0, 0};
        Component c = FindNextComponent(nullptr, &looking);
        ASSERT_NE(c, nullptr);
        // The name handle starts empty and GetComponentInfo sizes it to the name it stores.
        Handle name = NewHandle(0);
        ComponentDescription cd{};
        ASSERT_EQ(GetComponentInfo(c, &cd, name, nullptr, nullptr), noErr);
        EXPECT_EQ(PascalName(name), row.name);
        DisposeHandle(name);
        ComponentInstance ci = OpenComponent(c);
        ASSERT_NE(ci, nullptr);
        EXPECT_EQ(GetComponentVersion(ci), 0x00010000);
        CodecInfo info;
        // Filled with 0xEE beforehand so that a field the codec leaves unwritten fails the
        // comparison instead of passing as a plausible zero.
        std::memset(&info, 0xEE, sizeof info);
        ASSERT_EQ(ImageCodecGetCodecInfo(ci, &info), noErr);
        EXPECT_EQ(OSType(info.vendor), Tag(row.maker));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.typeName + 1), info.typeName[0]), row.shortName);
        // Starts at eight bytes so that a size of 0 afterwards shows the call emptied the handle;
        // a handle that began empty would prove nothing.
        Handle settings = NewHandle(8);
        EXPECT_EQ(ImageCodecGetSettings(ci, settings), noErr);
        EXPECT_EQ(GetHandleSize(settings), 0);
        DisposeHandle(settings);
        EXPECT_EQ(CloseComponent(ci), noErr);
    }
    // No DivX codec of ours; the VC-1 decompressor only under its maker.
    ComponentDescription divx{decompressorComponentType, FourCC("DX50"), 0, 0, 0};
    // A zero maker matches any maker, so this rules out the type altogether, not just under one
    // name.
    EXPECT_EQ(FindNextComponent(nullptr, &divx), nullptr);
    ComponentDescription vc1Apple{decompressorComponentType, FourCC("WVC1"), FourCC("appl"), 0, 0};
    // The table above finds the same type under 'TELE', so only the maker can make this search
    // fail.
    EXPECT_EQ(FindNextComponent(nullptr, &vc1Apple), nullptr);
    // The MPEG-2 decoder search takes 'xdhd' under any maker.
    ComponentDescription xdhd{decompressorComponentType, FourCC("xdhd"), 0, 0, 0};
    EXPECT_NE(FindNextComponent(nullptr, &xdhd), nullptr);
    // Nothing compresses what only decodes here.
    for (const char* type : {"m2v1", "xdhd", "mjpa", "WVC1", "DX50"}) {
        ComponentDescription none{compressorComponentType, Tag(type), 0, 0, 0};
        EXPECT_EQ(FindNextComponent(nullptr, &none), nullptr) << type;
    }
    // A second EnterMovies registers nothing twice.
    const SInt32 before = CountComponents(nullptr);
    // Compares the total count around the call, which would catch a duplicate of any registration,
    // including ones the table does not list.
    EXPECT_EQ(EnterMovies(), noErr);
    EXPECT_EQ(CountComponents(nullptr), before);
}

// An 86-byte description head followed by extension atoms; idSize is the whole size unless given.
std::vector<UInt8> Description(const char* type, SInt16 w, SInt16 h, const std::vector<UInt8>& extensions,
                               SInt32 idSize = -1)
{
    ImageDescription id{};
    // A negative idSize asks for the true size: a 16-byte atom gives 86 + 16 = 102. Zero and above
    // are stored as given, which lets a test claim less or more than is there.
    id.idSize = idSize >= 0 ? idSize : SInt32(86 + extensions.size());
    id.cType = Tag(type);
    id.dataRefIndex = 1;
    id.width = w;
    id.height = h;
    id.hRes = id.vRes = 72 << 16;
    id.frameCount = 1;
    id.depth = 24;
    id.clutID = -1;
    // Copies a fixed 86 bytes rather than sizeof, so the extensions start at offset 86 even if the
    // struct is padded at its end. The head's fields stay in host byte order, while Atom writes
    // its size and type big-endian.
    std::vector<UInt8> bytes(reinterpret_cast<UInt8*>(&id), reinterpret_cast<UInt8*>(&id) + 86);
    bytes.insert(bytes.end(), extensions.begin(), extensions.end());
    return bytes;
}

// The size field counts the eight-byte header as well as the payload. sizeDelta changes only the
// number written, not the bytes: eight bytes of payload with a delta of 100 claim 116 while 16
// exist, and an empty payload with -4 claims 4, less than the header itself.
std::vector<UInt8> Atom(const char* type, const std::vector<UInt8>& payload, SInt64 sizeDelta = 0)
{
    std::vector<UInt8> v;
    AppendBE32(v, UInt32(8 + payload.size() + sizeDelta));
    AppendBE32(v, Tag(type));
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

// Builds a bitmap header in little-endian order with private data behind it. headerSize is only
// written into the first field; the layout stays 40 bytes plus the data whatever it says, so the
// two can be made to disagree.
std::vector<UInt8> Strf(UInt32 headerSize, const char* compression, const std::vector<UInt8>& privateData)
{
    std::vector<UInt8> v;
    AppendLE32(v, headerSize);
    AppendLE32(v, 640);
    AppendLE32(v, 480);
    v.push_back(1), v.push_back(0);    // planes
    v.push_back(24), v.push_back(0);   // bit count
    // The first character goes into the low byte, so the little-endian write puts the four
    // characters out in reading order.
    AppendLE32(v, UInt32(compression[0]) | UInt32(compression[1]) << 8 | UInt32(compression[2]) << 16 |
                      UInt32(compression[3]) << 24);
    // The fields so far take 20 bytes; the other 20 of the header are zero.
    v.resize(40, 0);
    v.insert(v.end(), privateData.begin(), privateData.end());
    return v;
}

// An 'esds' payload: version and flags, ES descriptor with a decoder configuration around the info.
std::vector<UInt8> Esds(const std::vector<UInt8>& info, bool longLengths = false)
{
    // Writes a descriptor length of seven bits, so n must stay below 128. The long form puts three
    // 0x80 bytes in front, each saying that more follows and adding nothing to the value: 5
    // becomes 80 80 80 05.
    auto length = [&](std::vector<UInt8>& v, size_t n) {
        if (longLengths)
            v.push_back(0x80), v.push_back(0x80), v.push_back(0x80);
        v.push_back(UInt8(n));
    };
    // Descriptors are built from the inside out because each length needs the finished size of
    // what it encloses. With five bytes of info and short lengths, the innermost is 7 bytes, the
    // configuration 2 + 13 + 7 = 22 with length 20, and the outer one 2 + 3 + 22 = 27 with length
    // 25.
    std::vector<UInt8> dsi{5};
    length(dsi, info.size());
    dsi.insert(dsi.end(), info.begin(), info.end());
    std::vector<UInt8> dcd{4};
    length(dcd, 13 + dsi.size());
    dcd.insert(dcd.end(), {0x20, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    dcd.insert(dcd.end(), dsi.begin(), dsi.end());
    std::vector<UInt8> es{3};
    length(es, 3 + dcd.size());
    es.insert(es.end(), {0, 1, 0});
    es.insert(es.end(), dcd.begin(), dcd.end());
    std::vector<UInt8> v{0, 0, 0, 0};
    v.insert(v.end(), es.begin(), es.end());
    return v;
}

// One description and the result expected from it. The label goes into the failure trace, and
// config is compared only where ok is true, so refused cases leave it empty.
struct ConfigCase {
    const char* what;
    const char* type;
    std::vector<UInt8> extensions;
    bool ok;
    std::vector<UInt8> config;
};

// Runs well-formed and damaged extensions through icm::DecoderConfig. Having no configuration to
// give is a success with an empty result; only an extension that contradicts itself, its atom or
// the description is a failure.
TEST_F(ImageCodecs, DecoderConfigurationFromExtensions)
{
    const std::vector<UInt8> avcc{1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 0};
    const std::vector<UInt8> info{0x00, 0x00, 0x01, 0xB0, 0x01};
    const std::vector<UInt8> priv{0x01, 0x00, 0x00, 0x01, 0x0F, 0xCA};
    const ConfigCase cases[] = {
        {"avcC payload", "avc1", Atom("avcC", avcc), true, avcc},
        {"avcC, then a terminator", "avc1",
         [&] {
             // Four zero bytes after the last atom end the list. Read as an atom size they would
             // fall below the eight-byte header, which is refused elsewhere in this table, so zero
             // has to be told apart from other small sizes.
             auto v = Atom("avcC", avcc);
             AppendBE32(v, 0);
             return v;
         }(),
         true, avcc},
        {"esds info", "mp4v", Atom("esds", Esds(info)), true, info},
        {"esds with four-byte lengths", "mp4v", Atom("esds", Esds(info, true)), true, info},
        {"strf private data", "WVC1", Atom("strf", Strf(40 + UInt32(priv.size()), "WVC1", priv)), true, priv},
        {"strf without private data", "WMV2", Atom("strf", Strf(40, "WMV2", {})), true, {}},
        {"no extensions", "mp4v", {}, true, {}},
        {"strf shorter than its header", "WVC1", Atom("strf", std::vector<UInt8>(39, 0)), false, {}},
        {"strf header size past the atom", "WVC1", Atom("strf", Strf(40 + 64, "WVC1", priv)), false, {}},
        {"strf header size below 40", "WVC1", Atom("strf", Strf(12, "WVC1", {})), false, {}},
        {"atom past the description", "avc1", Atom("avcC", avcc, 100), false, {}},
        {"atom size below its header", "avc1", Atom("avcC", {}, -4), false, {}},
        {"esds descriptor past its atom",
         "mp4v",
         [&] {
             auto e = Esds(info);
             // Byte 5 is the outer descriptor's length, after four bytes of version and flags and
             // the tag. It goes from 25 to 127, while only 25 bytes follow it.
             e[5] = 0x7F;
             return Atom("esds", e);
         }(),
         false,
         {}},
        {"esds five-byte length",
         "mp4v",
         [&] {
             // Four bytes with the high bit set push the length into a fifth byte, one more than
             // the longest form accepted above.
             std::vector<UInt8> e{0, 0, 0, 0, 3, 0x80, 0x80, 0x80, 0x80, 0x01, 0};
             return Atom("esds", e);
         }(),
         false,
         {}},
        {"esds of another tag", "mp4v", Atom("esds", {0, 0, 0, 0, 4, 0}), false, {}},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<UInt8> desc = Description(c.type, 640, 480, c.extensions);
        // Starts with leftover bytes so that the cases expecting an empty configuration show that
        // the call replaces the old contents instead of keeping or extending them.
        std::vector<UInt8> config{9, 9};
        EXPECT_EQ(icm::DecoderConfig(desc.data(), desc.size(), Tag(c.type), config), c.ok);
        if (c.ok) {
            EXPECT_EQ(config, c.config);
        }
    }
    // The walk stops at the description's own size, even when the handle holds more.
    std::vector<UInt8> desc = Description("avc1", 640, 480, Atom("avcC", avcc), 86);
    std::vector<UInt8> config;
    EXPECT_TRUE(icm::DecoderConfig(desc.data(), desc.size(), FourCC("avc1"), config));
    EXPECT_TRUE(config.empty());
    // ... and at the handle's end when the description claims more than the handle has.
    desc = Description("avc1", 640, 480, Atom("avcC", avcc), 4096);
    // The description is 86 + 16 = 102 bytes and is cut to 100. Its stated size of 4096 would
    // still admit the atom, so only the limit of the real length can refuse it.
    desc.resize(desc.size() - 2);
    EXPECT_FALSE(icm::DecoderConfig(desc.data(), desc.size(), FourCC("avc1"), config));
}

// Copies the bytes into a new handle that the caller must dispose of. A failed allocation is
// recorded as a test failure, but the function still returns.
ImageDescriptionHandle ToHandle(const std::vector<UInt8>& bytes)
{
    Handle h = nullptr;
    EXPECT_EQ(PtrToHand(bytes.data(), &h, Size(bytes.size())), noErr);
    return reinterpret_cast<ImageDescriptionHandle>(h);
}

// MSB-first bits.
struct Bits {
    std::vector<UInt8> bytes;
    // Counts the bits taken in the last byte. Starting at 8, as if a byte were full, makes the
    // first Put append one, so no special case is needed for the empty vector.
    int used = 8;
    void Put(UInt32 value, int count)
    {
        // Goes from the highest of the count bits down to bit 0. Put(3, 2) and then Put(1, 3) give
        // the bits 11 001, stored as 0xC8; the unused low bits stay zero.
        for (int i = count - 1; i >= 0; --i) {
            if (used == 8)
                bytes.push_back(0), used = 0;
            bytes.back() |= UInt8(((value >> i) & 1) << (7 - used));
            ++used;
        }
    }
};

// An advanced-profile sequence header and entry point, each behind its start code.
std::vector<UInt8> VC1Headers(int width, int height)
{
    Bits seq;
    seq.Put(3, 2);                    // advanced profile
    seq.Put(1, 3);                    // level
    seq.Put(1, 2);                    // 4:2:0
    seq.Put(7, 3), seq.Put(31, 5);    // post-processing hints
    seq.Put(0, 1);
    // Sizes are stored in 12 bits as half the size less one, so 720 by 480 becomes 359 and 239.
    // Both must be even and at least 2 to survive the trip.
    seq.Put(UInt32(width / 2 - 1), 12);
    seq.Put(UInt32(height / 2 - 1), 12);
    seq.Put(0, 1), seq.Put(0, 1), seq.Put(0, 1), seq.Put(0, 1);   // pulldown, interlace, counter, interpolation
    seq.Put(1, 1);                    // reserved
    seq.Put(0, 1);                    // progressive segmented frames
    seq.Put(0, 1), seq.Put(0, 1);     // no display extension, no HRD
    // The stop bit is the 49th bit, so it opens a seventh byte, and the zeros already in that byte
    // pad the header to its end.
    seq.Put(1, 1);                    // stop bit
    Bits entry;
    entry.Put(0, 1), entry.Put(1, 1), entry.Put(0, 1), entry.Put(0, 1);   // broken, closed, pan-scan, refdist
    entry.Put(1, 1), entry.Put(0, 1), entry.Put(0, 1);                    // loop filter, fast UV, extended MV
    entry.Put(0, 2), entry.Put(0, 1), entry.Put(0, 1), entry.Put(0, 2);   // dquant, vstransform, overlap, quantizer
    entry.Put(0, 1), entry.Put(0, 1), entry.Put(0, 1);                    // coded size, range maps
    entry.Put(1, 1);
    std::vector<UInt8> out{0, 0, 1, 0x0F};
    out.insert(out.end(), seq.bytes.begin(), seq.bytes.end());
    out.insert(out.end(), {0, 0, 1, 0x0E});
    out.insert(out.end(), entry.bytes.begin(), entry.bytes.end());
    return out;
}

TEST_F(ImageCodecs, VC1DescriptionOpensADecoderOfItsSize)
{
    // As the VC-1 reader builds it: a bitmap header of 'WVC1' whose private data are 0x01 and the stream's
    // bytes before its first frame, under the maker 'TELE'.
    std::vector<UInt8> priv{0x01};
    const std::vector<UInt8> headers = VC1Headers(720, 480);
    priv.insert(priv.end(), headers.begin(), headers.end());
    std::vector<UInt8> bytes = Description("WVC1", 720, 480, Atom("strf", Strf(40 + UInt32(priv.size()), "WVC1", priv)));
    ImageDescriptionHandle desc = ToHandle(bytes);
    (**desc).vendor = SInt32(FourCC("TELE"));
    // Begins as null; the first open fills it in, and the test then owns the context.
    AVCodecContext* ctx = nullptr;
    ASSERT_EQ(icm::OpenDecoder(desc, nullptr, &ctx), noErr);
    EXPECT_EQ(ctx->codec_id, AV_CODEC_ID_VC1);
    EXPECT_EQ(ctx->coded_width, 720);
    EXPECT_EQ(ctx->coded_height, 480);
    // The value 3 is the one VC1Headers puts into the first two bits, so a match shows that the
    // private data reached the decoder and were parsed.
    EXPECT_EQ(ctx->profile, 3);
    // This also sets ctx back to null, so the check after the refused open below is not looking at
    // the earlier context.
    avcodec_free_context(&ctx);
    DisposeHandle(Handle(desc));

    // The same decoder found through its component, and a truncated bitmap header refused.
    ComponentDescription looking{decompressorComponentType, FourCC("WVC1"), FourCC("TELE"), 0, 0};
    Component vc1 = FindNextComponent(nullptr, &looking);
    ASSERT_NE(vc1, nullptr);
    bytes = Description("WVC1", 720, 480, Atom("strf", Strf(40 + UInt32(priv.size()), "WVC1", priv)));
    bytes.resize(bytes.size() - 4);
    // The stated size is lowered along with the bytes, through the first four bytes where idSize
    // sits. The description then agrees with its handle, and the refusal has to come from the
    // atom, which still counts the four missing bytes.
    const SInt32 shorter = SInt32(bytes.size());
    std::memcpy(bytes.data(), &shorter, 4);
    desc = ToHandle(bytes);
    EXPECT_EQ(icm::OpenDecoder(desc, vc1, &ctx), noCodecErr);
    EXPECT_EQ(ctx, nullptr);
    DisposeHandle(Handle(desc));
}

// A decompressor of another maker, registered at run time: what the ICM asks of it, and what it saw.
struct OtherCodec {
    // Kept in one global because the entry point is a plain function. The initial values mark what
    // has not been seen: -1 for the matrix type and the last size, null for the destination.
    // Assigning a fresh OtherCodec resets the record between sequences.
    int opens = 0, closes = 0, frames = 0, ends = 0;
    OSType type = 0;
    PixMapHandle destination = nullptr;
    bool srcRectGiven = false, maskGiven = false;
    SInt16 matrixType = -1, mode = 0;
    CodecFlags flags = 0;
    CodecQ accuracy = 0;
    SInt32 setFlags = 0, setMask = 0;
    long lastSize = -1;
} sOther;

// Begin refuses a picture 13 wide; Frame fills the destination with the frame's first byte.
ComponentResult OtherEntry(ComponentParameters* cp, Handle)
{
    switch (cp->what) {
    case kComponentOpenSelect: ++sOther.opens; return noErr;
    case kComponentCloseSelect: ++sOther.closes; return noErr;
    case kICMDecompressorBeginSelect: {
        // Begin gets a single parameter, a pointer to the block of settings. They are noted down
        // here for the test to compare later.
        const auto* b = reinterpret_cast<const ICMDecompressorBegin*>(ComponentParameter(cp, 0));
        sOther.type = (**b->desc).cType;
        sOther.destination = b->destination;
        sOther.srcRectGiven = b->srcRect != nullptr;
        sOther.maskGiven = b->mask != nullptr;
        // A missing matrix is recorded as -1, so it can be told from an identity matrix that was
        // really passed.
        sOther.matrixType = b->matrix ? GetMatrixType(b->matrix) : SInt16(-1);
        sOther.mode = b->mode;
        sOther.flags = b->flags;
        sOther.accuracy = b->accuracy;
        // The test expects this number back unchanged from DecompressSequenceBeginS.
        return (**b->desc).width == 13 ? ComponentResult(-8969) : ComponentResult(noErr);
    }
    case kICMDecompressorFrameSelect: {
        ++sOther.frames;
        // The frame's parameters are the data, its size, the destination and a place for the flags
        // it returns. At least one byte of data is needed, since the first byte is the fill value.
        const auto* data = reinterpret_cast<const UInt8*>(ComponentParameter(cp, 0));
        sOther.lastSize = long(ComponentParameter(cp, 1));
        const auto destination = reinterpret_cast<PixMapHandle>(ComponentParameter(cp, 2));
        Rect bounds;
        GetPixBounds(destination, &bounds);
        // Counts whole rows, padding included. AllBytes checks the same span, so the two must
        // change together.
        const size_t bytes = size_t(GetPixRowBytes(destination)) * size_t(bounds.bottom - bounds.top);
        std::memset(GetPixBaseAddr(destination), data[0], bytes);
        *reinterpret_cast<CodecFlags*>(ComponentParameter(cp, 3)) = codecFlagUsedNewImageBuffer;
        return noErr;
    }
    case kICMDecompressorFlagsSelect:
        sOther.setFlags = SInt32(ComponentParameter(cp, 0));
        sOther.setMask = SInt32(ComponentParameter(cp, 1));
        return noErr;
    case kICMDecompressorEndSelect: ++sOther.ends; return noErr;
    // Other selectors are refused, so the sequence calls have to get by with only the ones
    // answered above.
    default: return badComponentSelector;
    }
}

// Looks at rowBytes times the height, so padding after the last pixel of a row has to hold the
// value too.
bool AllBytes(GWorldPtr world, UInt8 value)
{
    PixMapHandle pm = GetGWorldPixMap(world);
    Rect bounds;
    GetPixBounds(pm, &bounds);
    const auto* p = reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm));
    const size_t n = size_t(GetPixRowBytes(pm)) * (bounds.bottom - bounds.top);
    return std::all_of(p, p + n, [&](UInt8 b) { return b == value; });
}

TEST_F(ImageCodecs, DecompressorsOfOtherMakersAreFoundAndDriven)
{
    // No built-in decompressor takes 'xtst', so a search by type can only end here. 'avc1' has a
    // built-in one, so that component is reached by naming it in the call.
    ComponentDescription xtst{decompressorComponentType, Tag("xtst"), Tag("XMPL"), 0, 0};
    ComponentDescription avc1{decompressorComponentType, Tag("avc1"), Tag("XMPL"), 0, 0};
    const Component found = RegisterComponent(&xtst, OtherEntry, 0, nullptr, nullptr, nullptr);
    const Component named = RegisterComponent(&avc1, OtherEntry, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(found, nullptr);
    ASSERT_NE(named, nullptr);
    GWorldPtr world = nullptr;
    const Rect bounds{0, 0, 8, 16};
    ASSERT_EQ(QTNewGWorld(&world, k2vuyPixelFormat, &bounds, nullptr, nullptr, 0), noErr);
    struct Case {
        const char* name;
        const char* type;
        Component codec;   // null: found by type
    };
    for (const Case& c : {Case{"found by type", "xtst", nullptr}, Case{"named for a built-in type", "avc1", named}}) {
        SCOPED_TRACE(c.name);
        sOther = OtherCodec{};
        // The description is disposed of right after Begin. The flags, frame and end calls that
        // follow therefore show that a running sequence does not rely on the caller's handle.
        ImageDescriptionHandle desc = ToHandle(Description(c.type, 16, 8, {}));
        MatrixRecord identity;
        SetIdentityMatrix(&identity);
        ImageSequence seq = nullptr;
        ASSERT_EQ(DecompressSequenceBeginS(&seq, desc, nullptr, 0, world, nullptr, nullptr, &identity, 64, nullptr,
                                           CodecFlags(0x0004), 1024, c.codec),
                  noErr);
        DisposeHandle(Handle(desc));
        ASSERT_NE(seq, nullptr);
        EXPECT_EQ(sOther.opens, 1);
        EXPECT_EQ(sOther.type, Tag(c.type));
        // The codec gets the world's own pixel map handle, not one for an intermediate buffer, so
        // what it writes lands directly in the world.
        EXPECT_EQ(sOther.destination, GetGWorldPixMap(world));
        EXPECT_FALSE(sOther.srcRectGiven || sOther.maskGiven);
        EXPECT_EQ(sOther.matrixType, identityMatrixType);
        EXPECT_EQ(sOther.mode, 64);
        EXPECT_EQ(sOther.flags, CodecFlags(0x0004));
        EXPECT_EQ(sOther.accuracy, 1024u);
        // Both numbers must reach the codec as they were given; merging them under the mask is
        // left to it.
        EXPECT_EQ(SetDSequenceFlags(seq, 0x300, 0x700), noErr);
        EXPECT_EQ(sOther.setFlags, 0x300);
        EXPECT_EQ(sOther.setMask, 0x700);
        // The first byte is what the codec fills with, so 0x5A throughout the world proves that
        // this buffer arrived, and the 3 is checked as the size.
        UInt8 frame[3] = {0x5A, 1, 2};
        CodecFlags out = 0;
        EXPECT_EQ(DecompressSequenceFrameS(seq, reinterpret_cast<Ptr>(frame), 3, 0, &out, nullptr), noErr);
        EXPECT_EQ(out, codecFlagUsedNewImageBuffer);
        EXPECT_EQ(sOther.lastSize, 3);
        EXPECT_TRUE(AllBytes(world, 0x5A));
        EXPECT_EQ(CDSequenceEnd(seq), noErr);
        EXPECT_EQ(sOther.ends, 1);
        EXPECT_EQ(sOther.closes, 1);
    }
    EXPECT_EQ(CountComponentInstances(found), 0);
    EXPECT_EQ(CountComponentInstances(named), 0);

    // A Begin that fails ends the sequence before it starts: its error, and the instance is closed.
    sOther = OtherCodec{};
    ImageDescriptionHandle narrow = ToHandle(Description("xtst", 13, 8, {}));
    // Starts at a value that is not null, so that null afterwards shows the failed call cleared
    // it.
    ImageSequence seq = reinterpret_cast<ImageSequence>(1);
    EXPECT_EQ(DecompressSequenceBeginS(&seq, narrow, nullptr, 0, world, nullptr, nullptr, nullptr, 64, nullptr, 0,
                                       1024, nullptr),
              -8969);
    DisposeHandle(Handle(narrow));
    EXPECT_EQ(seq, nullptr);
    // End is not sent for a Begin that failed; closing the instance is the only clean-up the codec
    // sees.
    EXPECT_EQ(sOther.ends, 0);
    EXPECT_EQ(sOther.closes, 1);

    // A still image: one Frame of the description's data size, the source mapped onto the world.
    sOther = OtherCodec{};
    std::vector<UInt8> still = Description("xtst", 16, 8, {});
    ImageDescriptionHandle stillDesc = ToHandle(still);
    (**stillDesc).dataSize = 2;
    // DecompressImage takes no length, so the size the codec sees must come from the description's
    // dataSize, set to 2 above.
    UInt8 image[2] = {0xA5, 0};
    EXPECT_EQ(DecompressImage(reinterpret_cast<Ptr>(image), stillDesc, GetGWorldPixMap(world), nullptr, nullptr, 0,
                              nullptr),
              noErr);
    DisposeHandle(Handle(stillDesc));
    EXPECT_EQ(sOther.frames, 1);
    EXPECT_EQ(sOther.lastSize, 2);
    // With no rectangles given, a picture 16 wide and 8 high meets a world of the same size, so
    // the mapping between them is the identity.
    EXPECT_EQ(sOther.matrixType, identityMatrixType);
    EXPECT_TRUE(AllBytes(world, 0xA5));
    EXPECT_EQ(sOther.ends, 1);
    EXPECT_EQ(sOther.closes, 1);

    DisposeGWorld(world);
    // Both are removed at the end so that later tests search the registry without them. Their
    // instances are closed by then, as the counts above confirm.
    EXPECT_EQ(UnregisterComponent(found), noErr);
    EXPECT_EQ(UnregisterComponent(named), noErr);
}

// Separates two kinds of refusal: noCodecErr when no decoder can be opened for the description,
// and paramErr when the arguments themselves are unusable. In the table the result must also
// appear in GetMoviesError, and the sequence must come back null.
TEST_F(ImageCodecs, DecompressionSequenceRefusals)
{
    GWorldPtr world = nullptr;
    const Rect bounds{0, 0, 48, 64};
    ASSERT_EQ(QTNewGWorld(&world, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0), noErr);
    struct Refusal {
        const char* what;
        std::vector<UInt8> desc;
        OSErr err;
    } cases[] = {
        {"unknown type", Description("zzzz", 64, 48, {}), noCodecErr},
        {"DivX", Description("DX50", 64, 48, {}), noCodecErr},
        {"truncated strf", Description("WVC1", 64, 48, Atom("strf", std::vector<UInt8>(20, 0))), noCodecErr},
        {"huge picture", Description("mp4v", 30000, 30000, {}), noCodecErr},
        {"empty picture", Description("mp4v", 0, 48, {}), noCodecErr},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        ImageDescriptionHandle desc = ToHandle(c.desc);
        // Not null on entry, so the check below proves that the call wrote to it.
        ImageSequence seq = reinterpret_cast<ImageSequence>(1);
        EXPECT_EQ(DecompressSequenceBeginS(&seq, desc, nullptr, 0, world, nullptr, nullptr, nullptr, 64, nullptr, 0,
                                           1024, nullptr),
                  c.err);
        EXPECT_EQ(seq, nullptr);
        EXPECT_EQ(GetMoviesError(), c.err);
        DisposeHandle(Handle(desc));
    }
    // A description shorter than its head, a rotated matrix and made-up sequences.
    ImageDescriptionHandle shortDesc = ToHandle(std::vector<UInt8>(40, 0));
    ImageSequence seq = nullptr;
    EXPECT_EQ(DecompressSequenceBeginS(&seq, shortDesc, nullptr, 0, world, nullptr, nullptr, nullptr, 64, nullptr, 0,
                                       1024, nullptr),
              paramErr);
    DisposeHandle(Handle(shortDesc));
    ImageDescriptionHandle desc = ToHandle(Description("mp4v", 64, 48, {}));
    // A quarter turn that takes (x, y) to (-y, x). The first two columns are 16.16 fixed point,
    // while the last is 2.30, hence kFract1 for its one.
    MatrixRecord rotate{{{0, 1 << 16, 0}, {-(1 << 16), 0, 0}, {0, 0, kFract1}}};
    EXPECT_EQ(DecompressSequenceBeginS(&seq, desc, nullptr, 0, world, nullptr, nullptr, &rotate, 64, nullptr, 0, 1024,
                                       nullptr),
              paramErr);
    DisposeHandle(Handle(desc));
    // The value points at no sequence, so both this call and the end call have to answer paramErr
    // without reading through it.
    EXPECT_EQ(DecompressSequenceFrameS(reinterpret_cast<ImageSequence>(0x1234), nullptr, 0, 0, nullptr, nullptr),
              paramErr);
    EXPECT_EQ(CDSequenceEnd(reinterpret_cast<ImageSequence>(0x1234)), paramErr);
    DisposeGWorld(world);
}

}   // namespace

namespace {

// Compresses areas of several worlds to 'raw ' and checks the output against the size announced
// for it. These tests do not use the fixture, so each one calls EnterMovies itself.
TEST(RawCompression, StaysWithinTheAnnouncedSizeAndRoundTrips)
{
    ASSERT_EQ(EnterMovies(), noErr);
    struct Case {
        // Rectangles list top, left, bottom, right. The second case's area {3, 5, 12, 30} is thus
        // 25 wide and 9 high, and its 32-bit output takes 25 * 9 * 4 = 900 bytes.
        OSType world;
        Rect bounds;
        Rect area;
        bool exact;   // the round trip gives back the bytes
    } cases[] = {
        {k32ARGBPixelFormat, {0, 0, 48, 64}, {0, 0, 48, 64}, true},
        {k32ARGBPixelFormat, {0, 0, 17, 33}, {3, 5, 12, 30}, true},
        {k24RGBPixelFormat, {0, 0, 21, 31}, {0, 0, 21, 31}, true},
        {k2vuyPixelFormat, {0, 0, 16, 32}, {0, 0, 16, 32}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.world);
        GWorldPtr world = nullptr;
        ASSERT_EQ(QTNewGWorld(&world, c.world, &c.bounds, nullptr, nullptr, 0), noErr);
        PixMapHandle pm = GetGWorldPixMap(world);
        auto* base = reinterpret_cast<UInt8*>(GetPixBaseAddr(pm));
        const SInt32 rowBytes = GetPixRowBytes(pm);
        // Each byte depends on its row and its column, so a copy that starts at the wrong place or
        // steps by the wrong row length shows up. Row padding is filled as well and would be
        // noticed in the output.
        for (int y = 0; y < c.bounds.bottom; ++y)
            for (int x = 0; x < rowBytes; ++x)
                base[y * rowBytes + x] = UInt8(x * 7 + y * 13 + (c.world == k32ARGBPixelFormat && x % 4 == 0 ? 0 : 1));
        long maxSize = 0;
        ASSERT_EQ(GetMaxCompressionSize(pm, &c.area, 0, codecNormalQuality, FourCC("raw "), nullptr, &maxSize), noErr);
        const int w = c.area.right - c.area.left, h = c.area.bottom - c.area.top;
        // The 'raw ' data are 24-bit only for the 24-bit world. The '2vuy' world is stored as
        // 32-bit pixels, so its bytes are converted and cannot be compared with the source
        // directly.
        const int depth = c.world == k24RGBPixelFormat ? 24 : 32;
        EXPECT_EQ(maxSize, long(w) * h * depth / 8);
        // The 64 extra bytes hold a known value, so a write beyond the announced size is caught
        // here instead of damaging other memory.
        std::vector<UInt8> out(size_t(maxSize) + 64, 0xC3);
        // Handed over empty; CompressImage must grow it to the 86 bytes of a description without
        // extensions.
        ImageDescriptionHandle desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
        ASSERT_EQ(CompressImage(pm, &c.area, codecNormalQuality, FourCC("raw "), desc, reinterpret_cast<Ptr>(out.data())),
                  noErr);
        for (size_t i = size_t(maxSize); i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xC3) << "written past the announced size at " << i;
        ASSERT_EQ(GetHandleSize(Handle(desc)), 86);
        EXPECT_EQ((**desc).cType, FourCC("raw "));
        EXPECT_EQ((**desc).width, w);
        EXPECT_EQ((**desc).height, h);
        EXPECT_EQ((**desc).depth, depth);
        EXPECT_EQ((**desc).dataSize, maxSize);
        if (c.exact) {
            const int bpp = depth / 8;
            // Output rows are packed with no padding, while source rows are rowBytes apart and
            // begin at the area's corner. In the second case, row 0 of the output is compared with
            // the source 3 rows down and 5 * 4 = 20 bytes in, over 100 bytes.
            for (int y = 0; y < h; ++y)
                ASSERT_EQ(0, std::memcmp(out.data() + size_t(y) * w * bpp,
                                         base + (c.area.top + y) * rowBytes + c.area.left * bpp, size_t(w) * bpp))
                    << y;
            // Decoded back into a world of the source's format.
            GWorldPtr back = nullptr;
            const Rect r{0, 0, SInt16(h), SInt16(w)};
            ASSERT_EQ(QTNewGWorld(&back, c.world, &r, nullptr, nullptr, 0), noErr);
            PixMapHandle bpm = GetGWorldPixMap(back);
            ASSERT_EQ(DecompressImage(reinterpret_cast<Ptr>(out.data()), desc, bpm, nullptr, nullptr, 64, nullptr), noErr);
            const auto* bb = reinterpret_cast<const UInt8*>(GetPixBaseAddr(bpm));
            // The new world has a row length of its own, so rows are compared one at a time and
            // its padding is left out.
            for (int y = 0; y < h; ++y)
                ASSERT_EQ(0, std::memcmp(bb + y * GetPixRowBytes(bpm), out.data() + size_t(y) * w * bpp, size_t(w) * bpp))
                    << y;
            DisposeGWorld(back);
        }
        DisposeHandle(Handle(desc));
        DisposeGWorld(world);
    }
}

TEST(RawCompression, OtherTypesAndBadSources)
{
    ASSERT_EQ(EnterMovies(), noErr);
    GWorldPtr world = nullptr;
    const Rect bounds{0, 0, 8, 8};
    ASSERT_EQ(QTNewGWorld(&world, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0), noErr);
    // Starts at 99 so that the zero expected after the failed call must have been written by it.
    long size = 99;
    EXPECT_EQ(GetMaxCompressionSize(GetGWorldPixMap(world), nullptr, 0, 0, FourCC("zzzz"), nullptr, &size), noCodecErr);
    EXPECT_EQ(size, 0);
    // Lies wholly outside the 8 by 8 world, so no part of it could be compressed.
    const Rect outside{20, 20, 30, 30};
    EXPECT_EQ(GetMaxCompressionSize(GetGWorldPixMap(world), &outside, 0, 0, FourCC("raw "), nullptr, &size), paramErr);
    // Fetched while the world still exists and used after it is disposed of: the call is expected
    // to report paramErr for a pixel map whose world is gone.
    PixMapHandle stale = GetGWorldPixMap(world);
    DisposeGWorld(world);
    EXPECT_EQ(GetMaxCompressionSize(stale, nullptr, 0, 0, FourCC("raw "), nullptr, &size), paramErr);
}

}   // namespace
