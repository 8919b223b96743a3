// Remote methods of the test build of Kinoport only: movies from data references, graphics worlds and
// test components, so that the test parent can reach real objects through the movie interface.

#include "qt64/QT64Types.h"

#include "rpc/MxMethod.h"

#include <QuickTime/Movies.h>
#include <QuickTime/QuickDraw.h>
#include <QuickTimeTesting/TFakeComponent.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr OSType kPropertyClass = FourCC("kino");
constexpr OSType kReadWrite4 = FourCC("rw04");
constexpr OSType kReadOnly40 = FourCC("ro40");

// The property component's values; calls on one instance at a time.
std::mutex sValueLock;
uint8_t sValue4[4] = {0x11, 0x22, 0x33, 0x44};

const uint8_t* Value40()
{
    static const auto* bytes = [] {
        auto* b = new uint8_t[40];
        for (int i = 0; i < 40; ++i)
            b[i] = uint8_t(0xA0 + i);
        return b;
    }();
    return bytes;
}

ComponentResult GetInfo(ComponentParameters* cp, Handle)
{
    const auto id = OSType(ComponentParameter(cp, 1));
    auto* type = reinterpret_cast<ComponentValueType*>(ComponentParameter(cp, 2));
    auto* size = reinterpret_cast<ByteCount*>(ComponentParameter(cp, 3));
    auto* flags = reinterpret_cast<UInt32*>(ComponentParameter(cp, 4));
    if (OSType(ComponentParameter(cp, 0)) != kPropertyClass || (id != kReadWrite4 && id != kReadOnly40))
        return kQTPropertyNotSupportedErr;   // the outputs stay as they came
    *type = FourCC("raw ");
    *size = id == kReadWrite4 ? 4 : 40;
    *flags = id == kReadWrite4 ? 3 : 1;   // read (1), write (2)
    return noErr;
}

ComponentResult GetProperty(ComponentParameters* cp, Handle)
{
    const auto id = OSType(ComponentParameter(cp, 1));
    const auto capacity = ByteCount(ComponentParameter(cp, 2));
    auto* to = reinterpret_cast<uint8_t*>(ComponentParameter(cp, 3));
    auto* used = reinterpret_cast<ByteCount*>(ComponentParameter(cp, 4));
    if (OSType(ComponentParameter(cp, 0)) != kPropertyClass)
        return kQTPropertyNotSupportedErr;
    std::lock_guard<std::mutex> hold(sValueLock);
    const uint8_t* value = id == kReadWrite4 ? sValue4 : id == kReadOnly40 ? Value40() : nullptr;
    if (!value)
        return kQTPropertyNotSupportedErr;
    const ByteCount size = id == kReadWrite4 ? 4 : 40;
    // A short buffer gets what fits and learns the size it needs.
    const ByteCount n = capacity < size ? capacity : size;
    if (n > 0 && to)
        std::memcpy(to, value, n);
    if (used)
        *used = size;
    return capacity < size ? ComponentResult(kQTPropertyBadValueSizeErr) : ComponentResult(noErr);
}

ComponentResult SetProperty(ComponentParameters* cp, Handle)
{
    const auto id = OSType(ComponentParameter(cp, 1));
    const auto count = ByteCount(ComponentParameter(cp, 2));
    const auto* from = reinterpret_cast<const uint8_t*>(ComponentParameter(cp, 3));
    if (OSType(ComponentParameter(cp, 0)) != kPropertyClass || id != kReadWrite4)
        return kQTPropertyNotSupportedErr;
    if (count != 4 || !from)
        return kQTPropertyBadValueSizeErr;
    std::lock_guard<std::mutex> hold(sValueLock);
    std::memcpy(sValue4, from, 4);
    return noErr;
}

// A 48-byte 'thng' 128 of the property component, its version 0x00030002 at byte 44 in native order.
std::vector<UInt8> ThingResource()
{
    std::vector<UInt8> bytes(48, 0);
    const uint32_t version = 0x00030002;
    std::memcpy(bytes.data() + 44, &version, sizeof version);
    return bytes;
}

// Never destroyed: the Component Manager outlives no static here.
TFakeComponent* sPropertyComponent = nullptr;
TFakeComponent* sCanDoComponent = nullptr;

/// Registers the property component {'kPrp', 'test', 'kino'} (with a 'thng' 128) and the component {'kCnD', 'test', 'kino'}
/// that records what CanDo asks (once; later calls change nothing).
int RegisterTestComponents()
{
    static std::once_flag once;
    std::call_once(once, [] {
        sPropertyComponent = new TFakeComponent({{FourCC("kPrp"), FourCC("test"), FourCC("kino"), 0, 0},
                                                 "Kinoport property test",
                                                 {{kQTGetComponentPropertyInfoSelect, 0, GetInfo},
                                                  {kQTGetComponentPropertySelect, 0, GetProperty},
                                                  {kQTSetComponentPropertySelect, 0, SetProperty}},
                                                 badComponentSelector,
                                                 {{FourCC("thng"), 128, ThingResource()}}},
                                                "Answers a 4-byte and a 40-byte property");
        sCanDoComponent = new TFakeComponent({{FourCC("kCnD"), FourCC("test"), FourCC("kino"), 0, 0},
                                              "Kinoport CanDo test",
                                              {{kComponentCanDoSelect, 1, nullptr}},
                                              badComponentSelector,
                                              {}},
                                             "Records the selectors it is asked about");
    });
    return sPropertyComponent->Component() && sCanDoComponent->Component() ? 0 : -1;
}

/// The last property get or set of the property component: "get 0 non-null", "set 4 null" or "none".
std::string LastPropertyCall()
{
    if (!sPropertyComponent)
        return "none";
    std::string last = "none";
    for (const FakeCall& call : sPropertyComponent->Calls()) {
        const bool get = call.selector == kQTGetComponentPropertySelect;
        if ((get || call.selector == kQTSetComponentPropertySelect) && call.arguments.size() >= 4)
            last = std::string(get ? "get " : "set ") + std::to_string(uint32_t(call.arguments[2])) +
                   (call.arguments[3] ? " non-null" : " null");
    }
    return last;
}

/// The selector of the last CanDo call the recording component received, widened as it arrived.
int LastCanDoSelector()
{
    if (!sCanDoComponent)
        return 0;
    const std::vector<FakeCall> calls = sCanDoComponent->CallsOf(kComponentCanDoSelect);
    if (calls.empty() || calls.back().arguments.empty())
        return 0;
    return int(calls.back().arguments[0]);
}

/// A movie from the data reference the client made (flags 0), or 0.
QT64Movie NewMovieFromDataRef(QT64Handle dataRef, QT64OSType type)
{
    Movie movie = nullptr;
    if (::NewMovieFromDataRef(&movie, 0, nullptr, dataRef, type) != noErr)
        return QT64Movie();
    return movie;
}

/// The active byte as the movie holds it.
int MovieActiveByte(QT64Movie movie) { return int(::GetMovieActive(movie)); }

/// A 32-bit ARGB graphics world of the size, or 0.
QT64GWorldPtr NewGWorld(int width, int height)
{
    const Rect bounds{0, 0, SInt16(height), SInt16(width)};
    GWorldPtr world = nullptr;
    if (QTNewGWorld(&world, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0) != noErr)
        return QT64GWorldPtr();
    return world;
}

const MxMethodRow kRows[] = {
    MxServe<&RegisterTestComponents>(kMxStatic, "KinoportTest::RegisterTestComponents", {"int"}),
    MxServe<&LastPropertyCall>(kMxStatic, "KinoportTest::LastPropertyCall", {"std::string"}),
    MxServe<&LastCanDoSelector>(kMxStatic, "KinoportTest::LastCanDoSelector", {"int"}),
    MxServe<&NewMovieFromDataRef>(kMxStatic, "KinoportTest::NewMovieFromDataRef",
                                  {"QT64Movie", "QT64Handle", "QT64OSType"}),
    MxServe<&MovieActiveByte>(kMxStatic, "KinoportTest::MovieActiveByte", {"int", "QT64Movie"}),
    MxServe<&NewGWorld>(kMxStatic, "KinoportTest::NewGWorld", {"QT64GWorldPtr", "int", "int"}),
};
const bool kRegistered = MxRegisterMethods(kRows);

}   // namespace
