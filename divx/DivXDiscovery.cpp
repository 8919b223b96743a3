/*
 * Finds the installed DivX decompressors and exporter through the Component Manager and turns
 * their versions into numbers and display text. Both codec queries share one enumeration, which
 * filters by vendor and decodes versions into decimal form, 520 meaning 5.2.0. The codec's display
 * name is built from the highest version found, while the chosen codec is looked up once and
 * cached.
 */
#include "divx/DivXUtils.h"

#include "qtutils/support/UQTUtilsAtomData.h"
#include "qtutils/support/UQTUtilsComponents.h"

#include "foundation/CFStringUtils.h"

#include <QuickTime/ImageCompression.h>
#include <QuickTime/QuickTimeComponents.h>

#include <mutex>

namespace DivXUtils {
namespace {

// Compared with the vendor each codec reports, so an enumeration with manufacturer 0 still yields
// this vendor's codecs alone.
constexpr OSType kCodecVendor = FourCC("DARC");
constexpr int kVersionFromResource = 510;

struct Candidate {
    Component component = nullptr;
    int version = 0;
};

// Every DivX codec of the maker (0: any) with its decoded version, in the order they are found.
template <class F> void ForEachCodec(OSType manufacturer, F&& visit)
{
    ComponentDescription cd{decompressorComponentType, FourCC("DX50"), manufacturer, 0, 0};
    for (Component c = FindNextComponent(nullptr, &cd); c; c = FindNextComponent(c, &cd)) {
        OSType vendor = 0;
        int version = 0;
        if (UQTUtils::GetCodecManufacturerAndVersion(c, vendor, version) != noErr || vendor != kCodecVendor)
            continue;
        // A reported 510 is replaced by the version in the component's resource. A nonzero return
        // leaves 0, which neither codec query below will select.
        if (version == kVersionFromResource && UQTUtils::GetComponentVersionFromComponentResource(c, 256, version))
            version = 0;
        visit(Candidate{c, DecodeComponentVersion(version)});
    }
}

}   // namespace

bool IsDivXCodecType(OSType type)
{
    static constexpr OSType kTypes[] = {
        FourCC("DX50"), FourCC("DX45"), FourCC("DIVX"), FourCC("DIV3"), FourCC("DIV4"), FourCC("DIV5"), FourCC("DIV6"),
        FourCC("dx50"), FourCC("dx45"), FourCC("divx"), FourCC("div3"), FourCC("div4"), FourCC("div5"), FourCC("div6"),
    };
    for (const OSType t : kTypes)
        if (t == type)
            return true;
    return false;
}

int DecodeComponentVersion(int32_t version)
{
    const uint32_t v = uint32_t(version);
    // Small values are already decimal and pass unchanged. The unsigned compare sends negative
    // inputs on to the digit decoding.
    if (v <= 0x051FFFFFu)
        return version;
    // The top four hex digits become decimal digits: 0x05200000 gives 520.
    return int((v >> 28) * 1000 + ((v >> 24) & 0xF) * 100 + ((v >> 20) & 0xF) * 10 + ((v >> 16) & 0xF));
}

std::string VersionText(int version)
{
    std::string text = std::to_string(version / 100) + "." + std::to_string(version % 100 / 10);
    // A zero last digit is dropped: 520 reads "5.2", 521 reads "5.2.1".
    if (version % 10 != 0)
        text += "." + std::to_string(version % 10);
    return text;
}

int GetCodecVersion()
{
    int highest = 0;
    ForEachCodec(kCodecVendor, [&](const Candidate& c) {
        if (c.version > highest)
            highest = c.version;
    });
    return highest;
}

Component GetDivXCodec()
{
    static Component chosen = nullptr;
    static std::once_flag once;
    // A null result is cached too, so a codec registered after the first call is not noticed.
    std::call_once(once, [] {
        Candidate best;
        ForEachCodec(0, [&](const Candidate& c) {
            // Picks the lowest version from 520 up; on a tie the first one found stays.
            if (c.version >= 520 && (!best.component || c.version < best.version))
                best = c;
        });
        chosen = best.component;
    });
    return chosen;
}

int GetExporterVersion(bool& hasSettings)
{
    // Set before the early returns, so a missing exporter reports no settings.
    hasSettings = false;
    ComponentDescription cd{MovieExportType, FourCC("VfW "), FourCC("DARC"), 0x80000, 0x80000};
    const Component exporter = FindNextComponent(nullptr, &cd);
    if (!exporter)
        return 0;
    const ComponentInstance instance = OpenComponent(exporter);
    if (!instance)
        return 0;
    const int version = DecodeComponentVersion(int32_t(GetComponentVersion(instance)));
    QTAtomContainer settings = nullptr;
    if (MovieExportGetSettingsAsAtomContainer(instance, &settings) == noErr) {
        hasSettings = GetSettingsVersion(settings) != 0;
        // The container belongs to this caller and is released once its version has been read.
        if (settings)
            QTDisposeAtomContainer(settings);
    }
    CloseComponent(instance);
    return version;
}

TCFString GetVersionString(int version)
{
    return TCFString(
        CFStringCreateWithCString(kCFAllocatorDefault, VersionText(version).c_str(), GetSystemTextEncoding()));
}

TCFString GetCodecName()
{
    const int version = GetCodecVersion();
    if (version <= 0)
        return TCFString(CFStringCreateWithCString(kCFAllocatorDefault, "DivX Video", GetSystemTextEncoding()));
    return ConcatCFStrings(TCFString(CFStringCreateWithCString(kCFAllocatorDefault, "DivX ", GetSystemTextEncoding())),
                           GetVersionString(version));
}

}   // namespace DivXUtils
