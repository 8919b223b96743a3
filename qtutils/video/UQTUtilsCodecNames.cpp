/*
 * Turns four-character codec codes into display names and tests codes for membership in fixed
 * sets. GetVideoCodecName tries its own table, then the installed compressors and decompressors
 * through GetCodecName, and finally spells out the code itself. GetCodecName finds a component,
 * has ComponentName read its name through a temporary handle, and trims the vendor and role words.
 * The tables are constant, so the functions here share no changing state.
 */
#include "UQTUtilsCodecNames.h"

#include "foundation/CFStringUtils.h"
#include "parsers/dv/DVFrameInfo.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/Components.h>

#include <algorithm>
#include <iterator>

namespace {

struct NamedCodec {
    OSType type;
    const char* name;
};

// Codes are compared as whole 32-bit values, so letter case and trailing spaces count: 'MPEG' and
// 'mpv ' need a row each. A row here takes precedence over the name of an installed component.
constexpr NamedCodec kVideoCodecNames[] = {
    {FourCC("MPEG"), "MPEG"},
    {FourCC("mpv "), "MPEG"},
    {FourCC("m1v "), "MPEG-1"},
    {FourCC("mp1v"), "MPEG-1"},
    {FourCC("MPG1"), "MPEG-1"},
    {FourCC("m1v1"), "MPEG-1"},
    {FourCC("m2v "), "MPEG-2"},
    {FourCC("mp2v"), "MPEG-2"},
    {FourCC("MPG2"), "MPEG-2"},
    {FourCC("m2v1"), "MPEG-2"},
    {FourCC("dvc "), "DV/DVCPRO - NTSC"},
    {FourCC("dvpn"), "DV/DVCPRO - NTSC"},
    {FourCC("dvcp"), "DV - PAL"},
    {FourCC("dvpp"), "DVCPRO - PAL"},
    {FourCC("dv5n"), "DVCPRO50 - NTSC"},
    {FourCC("dv5p"), "DVCPRO50 - PAL"},
    {FourCC("mp4v"), "MPEG-4 Video"},
    {FourCC("DX50"), "DivX"},
    {FourCC("h264"), "H.264/AVC"},
    {FourCC("avc1"), "H.264/AVC"},
    {FourCC("Jvt2"), "H.264/AVC"},
    {FourCC("X264"), "H.264/AVC"},
    {FourCC("VSSH"), "H.264/AVC"},
    {FourCC("DAVC"), "H.264/AVC"},
    {FourCC("WMV1"), "WMV 7"},
    {FourCC("WMV2"), "WMV 8"},
    {FourCC("WMV3"), "WMV 9 Standard"},
    {FourCC("WMVA"), "WMV 9 Advanced"},
    {FourCC("WVC1"), "VC-1"},
    {FourCC("icod"), "Apple Intermediate Codec"},
    {FourCC("dvh5"), "DVCPRO HD 1080i50"},
    {FourCC("dvh6"), "DVCPRO HD 1080i60"},
    {FourCC("dvh3"), "DVCPRO HD 1080p30"},
    {FourCC("dvh2"), "DVCPRO HD 1080p25"},
    {FourCC("dvhp"), "DVCPRO HD 720p"},
    {FourCC("dvhq"), "DVCPRO HD 720p50"},
    {FourCC("hdv2"), "HDV 1080i60"},
    {FourCC("hdv3"), "HDV 1080i50"},
    {FourCC("hdv6"), "HDV 1080p24"},
    {FourCC("hdv7"), "HDV 1080p25"},
    {FourCC("hdv8"), "HDV 1080p30"},
    {FourCC("hdv1"), "HDV 720p30"},
    {FourCC("hdv4"), "HDV 720p24"},
    {FourCC("hdv5"), "HDV 720p25"},
    {FourCC("hdva"), "HDV 720p50"},
    {FourCC("hdv9"), "HDV 720p60"},
    {FourCC("mx3n"), "MPEG IMX NTSC 30 Mbps"},
    {FourCC("mx4n"), "MPEG IMX NTSC 40 Mbps"},
    {FourCC("mx5n"), "MPEG IMX NTSC 50 Mbps"},
    {FourCC("mx3p"), "MPEG IMX PAL 30 Mbps"},
    {FourCC("mx4p"), "MPEG IMX PAL 40 Mbps"},
    {FourCC("mx5p"), "MPEG IMX PAL 50 Mbps"},
    {FourCC("xdhd"), "XDCAM HD"},
    {FourCC("xdv2"), "XDCAM HD 1080i60"},
    {FourCC("xdv3"), "XDCAM HD 1080i50"},
    {FourCC("xdv6"), "XDCAM HD 1080p24"},
    {FourCC("xdv7"), "XDCAM HD 1080p25"},
    {FourCC("xdv8"), "XDCAM HD 1080p30"},
    {FourCC("xdv4"), "XDCAM EX 720p24"},
    {FourCC("xdv5"), "XDCAM EX 720p25"},
    {FourCC("xdv1"), "XDCAM EX 720p30"},
    {FourCC("xdva"), "XDCAM EX 720p50"},
    {FourCC("xdv9"), "XDCAM EX 720p60"},
    {FourCC("xdvb"), "XDCAM EX 1080i60"},
    {FourCC("xdvc"), "XDCAM EX 1080i50"},
    {FourCC("xdvd"), "XDCAM EX 1080p24"},
    {FourCC("xdve"), "XDCAM EX 1080p25"},
    {FourCC("xdvf"), "XDCAM EX 1080p30"},
    {FourCC("raw "), "RGB"},
    {FourCC("WRAW"), "RGB (Windows)"},
};

constexpr OSType kMPEGMediaTypes[] = {FourCC("MPEG"), FourCC("m1s "), FourCC("m1v "), FourCC("m1a "), FourCC("m2s "),
                                      FourCC("m2v "), FourCC("m2a "), FourCC("m2t "), FourCC("m2ts")};

// The match is exact, which is why 'MP3 ' and 'Mp3 ' are both listed; 'mp3 ' would not be found.
constexpr OSType kMPEGMuxedFileTypes[] = {
    FourCC("VOB "), FourCC("DAT "), FourCC("M15 "), FourCC("M1A "), FourCC("M1S "), FourCC("M1V "),
    FourCC("M2A "), FourCC("M3U "), FourCC("M75 "), FourCC("MP2 "), FourCC("MP3 "), FourCC("MPA "),
    FourCC("MPEG"), FourCC("MPG "), FourCC("MPG2"), FourCC("MPG3"), FourCC("MPGA"), FourCC("MPGV"),
    FourCC("MPGa"), FourCC("MPGv"), FourCC("MPGx"), FourCC("MPM "), FourCC("MPV "), FourCC("Mp3 ")};

template <size_t N> bool Contains(const OSType (&set)[N], OSType type)
{
    return std::find(std::begin(set), std::end(set), type) != std::end(set);
}

// Case-insensitive comparison of the range of text with a plain ASCII piece.
bool RangeIs(const TCFString& text, CFIndex start, const char* piece)
{
    const TCFString p(piece);
    // The range must lie inside the text before it is compared. A negative start is normal here:
    // looking for " Encoder" in the name "DV" gives 2 - 8 = -6, which simply means no match.
    if (start < 0 || start + p.Length() > text.Length())
        return false;
    return CFStringCompareWithOptions(text, p, CFRange{start, p.Length()}, kCFCompareCaseInsensitive) ==
           kCFCompareEqualTo;
}

TCFString Substring(const TCFString& text, CFIndex start, CFIndex length)
{
    return TCFString(CFStringCreateWithSubstring(nullptr, text, CFRange{start, length}));
}

// The component's name as the system's text, empty when it has none.
TCFString ComponentName(Component component)
{
    // GetComponentInfo resizes this empty handle and stores the name in it as a Pascal string, a
    // length byte followed by the characters.
    Handle name = NewHandle(0);
    if (!name)
        return {};
    ComponentDescription cd{};
    TCFString text;
    if (GetComponentInfo(component, &cd, name, nullptr, nullptr) == noErr) {
        const Size held = GetHandleSize(name);
        const auto* bytes = reinterpret_cast<const UInt8*>(*name);
        // The length byte is read only when the handle holds something, and is limited to what
        // follows it: with 6 bytes held and a length byte of 10, 5 characters are taken.
        const CFIndex length = held > 0 ? std::min<CFIndex>(bytes[0], held - 1) : 0;
        if (length > 0)
            text = CreateCFStringFromBytes(bytes + 1, length, GetSystemTextEncoding(), false);
    }
    // Reached after a failed lookup as well, since the handle belongs to this function.
    DisposeHandle(name);
    return text;
}

}   // namespace

namespace UQTUtils {

TCFString GetCodecName(OSType componentType, OSType componentSubType, OSType componentManufacturer)
{
    // Zero flags and a zero mask leave the search unrestricted beyond the three codes.
    ComponentDescription looking{componentType, componentSubType, componentManufacturer, 0, 0};
    const Component component = FindNextComponent(nullptr, &looking);
    if (!component)
        return {};
    TCFString name = ComponentName(component);
    // At most one suffix goes, because the loop stops at the first match. The leading space keeps
    // " Compressor" from matching the end of " Decompressor", so the order of the list does not
    // matter.
    for (const char* suffix : {" Encoder", " Decoder", " Compressor", " Decompressor"}) {
        const CFIndex start = name.Length() - CFIndex(std::char_traits<char>::length(suffix));
        if (RangeIs(name, start, suffix)) {
            name = Substring(name, 0, start);
            break;
        }
    }
    // Tested on the name already shortened: "Apple DV Encoder" becomes "Apple DV" and then "DV".
    // "Apple Encoder" becomes "Apple", which no longer has the trailing space and is kept.
    if (RangeIs(name, 0, "Apple "))
        name = Substring(name, 6, name.Length() - 6);
    return name;
}

TCFString GetVideoCodecName(OSType codecType)
{
    // The first matching row would win, so a code should appear only once.
    for (const NamedCodec& row : kVideoCodecNames)
        if (row.type == codecType)
            return TCFString(row.name, GetSystemTextEncoding());
    TCFString name = GetCodecName(FourCC("imco"), codecType, 0);
    // An empty name covers both a missing compressor and one without a name; either way the
    // decompressor is asked next.
    if (name.Length() == 0)
        name = GetCodecName(FourCC("imdc"), codecType, 0);
    if (name.Length() != 0)
        return name;
    // Shifting takes the characters from the high byte down, so their order does not depend on the
    // host's byte order.
    UInt8 text[4] = {UInt8(codecType >> 24), UInt8(codecType >> 16), UInt8(codecType >> 8), UInt8(codecType)};
    CFIndex length = 0;
    // The text ends at the first zero byte, so a code of 0 gives an empty name.
    while (length < 4 && text[length] != 0)
        ++length;
    // Only one space is dropped: 'abc ' becomes "ABC", but 'ab  ' keeps one space behind "AB".
    if (length > 0 && text[length - 1] == ' ')
        --length;
    return UppercaseCFString(CreateCFStringFromBytes(text, length, GetSystemTextEncoding(), false));
}

bool IsMPEGMediaType(OSType type) { return Contains(kMPEGMediaTypes, type); }

// The leading :: selects the global function from the DV parser. Without it the call would find
// this function again and recurse without end.
bool IsDVCodecType(OSType type) { return ::IsDVCodecType(type); }

bool IsMPEGMuxedFileType(OSType type) { return Contains(kMPEGMuxedFileTypes, type); }

}   // namespace UQTUtils
