/*
 * Looks up facts about QuickTime components and stores two data-source records in a movie's
 * property atom. The size lookup is a binary search over a table sorted during compilation, so it
 * needs no set-up call and shares nothing that changes. The functions that call QuickTime hold a
 * component instance, an atom container or a resource reference just for the length of one call
 * and give it back before returning. Most failures are passed on as the error code of the step
 * that failed first.
 */
#include "UQTUtilsComponents.h"

#include <ByteOrder.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/QTAtomContainers.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace UQTUtils {
namespace {

struct PropertySize {
    OSType type;
    int size;
};

constexpr PropertySize kUnsorted[] = {
    {FourCC("!vbr"), 1},  {FourCC("16x9"), 1},  {FourCC("cvbr"), 1},  {FourCC("fexf"), 1},  {FourCC("hrau"), 1},
    {FourCC("opn?"), 1},  {FourCC("prog"), 1},  {FourCC("rcok"), 1},  {FourCC("reco"), 1},  {FourCC("ucfg"), 1},
    {FourCC("cflg"), 2},  {FourCC("sscc"), 2},  {FourCC("ssss"), 2},  {FourCC("avai"), 4},  {FourCC("brat"), 4},
    {FourCC("cdec"), 4},  {FourCC("cdst"), 4},  {FourCC("clsz"), 4},  {FourCC("clut"), 4},  {FourCC("clyn"), 4},
    {FourCC("cmfr"), 4},  {FourCC("cnm#"), 4},  {FourCC("ctyl"), 4},  {FourCC("hegt"), 4},  {FourCC("icln"), 4},
    {FourCC("iflt"), 4},  {FourCC("isdh"), 4},  {FourCC("ksim"), 4},  {FourCC("mcsz"), 4},  {FourCC("osdh"), 4},
    {FourCC("pln#"), 4},  {FourCC("pref"), 4},  {FourCC("prmv"), 4},  {FourCC("prtk"), 4},  {FourCC("qlty"), 4},
    {FourCC("sequ"), 4},  {FourCC("srap"), 4},  {FourCC("ssct"), 4},  {FourCC("ssir"), 4},  {FourCC("ssrt"), 4},
    {FourCC("ssta"), 4},  {FourCC("tmsc"), 4},  {FourCC("vln#"), 4},  {FourCC("wdth"), 4},  {FourCC("wndw"), 4},
    {FourCC("xops"), 4},  {FourCC("tprl"), 12}, {FourCC("sptl"), 14}, {FourCC("drat"), 16}, {FourCC("dura"), 16},
    {FourCC("isbd"), 40}, {FourCC("osbd"), 40},
};

// Sorted by numeric type at compile time, so the source table can stay grouped by size.
// GetComponentPropertyDataSize searches with the same less-than on the type; if the two orders
// differed, the search would miss rows.
constexpr auto kPropertySizes = [] {
    std::array<PropertySize, std::size(kUnsorted)> sorted{};
    std::copy(std::begin(kUnsorted), std::end(kUnsorted), sorted.begin());
    std::sort(sorted.begin(), sorted.end(),
              [](const PropertySize& a, const PropertySize& b) { return a.type < b.type; });
    return sorted;
}();
// In sorted order a repeated type must sit next to its twin, so checking neighbours is enough. A
// duplicate stops the build instead of leaving the lookup to pick one of two sizes.
static_assert(std::adjacent_find(kPropertySizes.begin(), kPropertySizes.end(), [](const auto& a, const auto& b) {
                  return a.type == b.type;
              }) == kPropertySizes.end());

// Stores each word byte by byte instead of copying the struct, so the atom has the same layout on
// any host: a time scale of 600 (0x258) becomes 00 00 02 58 at offset 0.
std::array<UInt8, 16> BigEndian(const QTDataSourceRecord& r)
{
    std::array<UInt8, 16> out{};
    StoreBE32(&out[0], r.timeScale);
    StoreBE32(&out[4], r.getPropertyProc);
    StoreBE32(&out[8], r.getDataProc);
    StoreBE32(&out[12], r.refCon);
    return out;
}

}   // namespace

OSErr GetCodecManufacturerAndVersion(Component codec, OSType& manufacturer, int& version)
{
    manufacturer = 0;
    version = 0;
    if (!codec)
        return noCodecErr;
    ComponentDescription cd{};
    if (const OSErr err = GetComponentInfo(codec, &cd, nullptr, nullptr, nullptr))
        return err;
    if (cd.componentType != decompressorComponentType && cd.componentType != compressorComponentType)
        return noCodecErr;
    // From here on the instance has to be closed, which is why a failed codec query is kept in
    // result and not returned at once.
    ComponentInstance ci = nullptr;
    if (OpenAComponent(codec, &ci) != noErr || !ci)
        return noCodecErr;
    CodecInfo info{};
    const ComponentResult result = ImageCodecGetCodecInfo(ci, &info);
    if (result == noErr)
        manufacturer = OSType(info.vendor);
    version = int(GetComponentVersion(ci));
    (void)CloseComponent(ci);   // the answers are already taken
    return OSErr(result);
}

int GetComponentPropertyDataSize(OSType propertyType)
{
    // The search yields the first row not below the type, which may be a larger type or the end.
    // The end test has to come first, because the end must not be dereferenced.
    const auto it = std::lower_bound(kPropertySizes.begin(), kPropertySizes.end(), propertyType,
                                     [](const PropertySize& e, OSType t) { return e.type < t; });
    return it != kPropertySizes.end() && it->type == propertyType ? it->size : -1;
}

OSErr SetMovieDataSourceProperties(Movie movie, const QTDataSourceRecord* video, const QTDataSourceRecord* audio)
{
    if (!movie || !video || !audio)
        return -50;
    QTAtomContainer atoms = nullptr;
    // Once the container exists, later errors skip the remaining steps and fall through to the
    // disposal; an early return would leak it.
    OSErr err = QTNewAtomContainer(&atoms);
    if (err != noErr)
        return err;
    QTAtom parent = 0;
    err = QTInsertChild(atoms, kParentAtomIsContainer, FourCC("VrNw"), 1, 0, 0, nullptr, &parent);
    const std::array<UInt8, 16> videoBytes = BigEndian(*video), audioBytes = BigEndian(*audio);
    // The error check matters here: after a failed parent insertion, parent is still 0, which as a
    // parent means the container itself, and the children would land at the root.
    if (err == noErr)
        err = QTInsertChild(atoms, parent, FourCC("vide"), 1, 0, 16, const_cast<UInt8*>(videoBytes.data()), nullptr);
    if (err == noErr)
        err = QTInsertChild(atoms, parent, FourCC("soun"), 1, 0, 16, const_cast<UInt8*>(audioBytes.data()), nullptr);
    if (err == noErr)
        err = SetMoviePropertyAtom(movie, atoms);
    (void)QTDisposeAtomContainer(atoms);   // the movie keeps its own copy
    return err;
}

// The output is checked for null but not written on any path: an opening error is passed on, and a
// successful open is closed again and answered with -43.
OSErr GetComponentBundleRef(Component component, FSRef* bundle)
{
    if (!bundle)
        return -50;
    SInt16 ref = -1;
    const OSErr err = OpenAComponentResFile(component, &ref);
    if (err != noErr)
        return err;
    // A resource file would name the bundle; none is ever opened here.
    (void)CloseComponentResFile(ref);
    return -43;
}

}   // namespace UQTUtils
