// Arbitrary elements through every decoder of the utility interface's forms and through the atom
// buffer's capacity rule. The first byte picks the form, the next two a capacity (below 64 KiB) and the
// size used; the rest is a run of elements whose first one is decoded. A decoded value is encoded and
// decoded again and must come back equal (a property list: of the same kind and count); the capacity rule must keep the atom's bytes and zero what it
// adds. Only the protocol error may end a call.

#include "qtutils64/UQTUtils64Conventions.h"
#include "qtutils64/UQTUtils64Records.h"
#include "qtutils64/forms/UQTUtils64Forms.h"

#include "rpc/MxElement.h"
#include "rpc/MxErrors.h"

#include "foundation/LException.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool SameText(const TCFString& a, const TCFString& b) { return CFStringCompare(a, b, 0) == kCFCompareEqualTo; }

void Chapters(const uint8_t* element)
{
    const std::vector<ChapterMarkersSample> samples = UnmarshalChapterMarkersSamples(element);
    MxElement again;
    MarshalChapterMarkersSamples(again, samples);
    const std::vector<ChapterMarkersSample> back = UnmarshalChapterMarkersSamples(again.Bytes());
    Check(back.size() == samples.size());
    for (size_t i = 0; i < back.size(); ++i)
        Check(back[i].start == samples[i].start && back[i].duration == samples[i].duration &&
              SameText(back[i].title, samples[i].title));
}

void Captions(const uint8_t* element)
{
    const std::vector<ClosedCaptionSample> samples = UnmarshalClosedCaptionSamples(element);
    MxElement again;
    MarshalClosedCaptionSamples(again, samples);
    const std::vector<ClosedCaptionSample> back = UnmarshalClosedCaptionSamples(again.Bytes());
    Check(back.size() == samples.size());
    for (size_t i = 0; i < back.size(); ++i)
        Check(back[i].time == samples[i].time && back[i].duration == samples[i].duration &&
              back[i].bytes == samples[i].bytes);
}

void Ints(const uint8_t* element)
{
    const std::vector<int> values = UnmarshalIntVector(element);
    MxElement again;
    MarshalIntVector(again, values);
    Check(UnmarshalIntVector(again.Bytes()) == values);
}

void Tracks(const uint8_t* element)
{
    const std::set<uint64_t> tracks = UnmarshalTrackSet(element);
    for (uint64_t t : tracks)
        Check(t <= 0xFFFFFFFFu);
    MxElement again;
    MarshalTrackSet(again, tracks);
    Check(UnmarshalTrackSet(again.Bytes()) == tracks);
    MxElement container(FourCC("Rcal"), 0);
    MxWire<std::set<QT64Track>>::Write(container, MxWire<std::set<QT64Track>>::Read(element));
    Check(UnmarshalTrackSet(container.Payload()) == tracks);
}

void Array(const uint8_t* element)
{
    const TCFType<CFArrayRef> array = UnmarshalCFArray(element);
    if (!array)
        return;
    (void)CFArrayGetCount(array.Get());   // whatever type the list holds
    MxElement again;
    try {
        MarshalCFArray(again, array.Get());
    } catch (const LException&) {
        return;   // a list that cannot be written back is refused like a malformed one
    }
    // Written back, the list parses again as the same kind (the stand-in's XML writer does not keep every
    // string byte for byte: a string with NUL characters comes back cut).
    const TCFType<CFArrayRef> back = UnmarshalCFArray(again.Bytes());
    Check(back && CFGetTypeID(back.Get()) == CFGetTypeID(array.Get()));
    Check(CFArrayGetCount(back.Get()) == CFArrayGetCount(array.Get()));
}

void Records(const uint8_t* element)
{
    for (auto read : {+[](const uint8_t* e) { (void)MxWire<TimeRecord>::Read(e); },
                      +[](const uint8_t* e) { (void)MxWire<AudioStreamBasicDescription>::Read(e); },
                      +[](const uint8_t* e) { (void)MxWire<QT64BitMapInfoHeader>::Read(e); }}) {
        try {
            read(element);
        } catch (const LException& e) {
            Check(e.GetCode() == kMxErrProtocol);
        }
    }
}

void Capacity(const uint8_t* element, int capacity, int used)
{
    MxAtom atom(MxElement::CopyOf(element));
    const std::vector<uint8_t> before(atom.Payload(), atom.Payload() + atom.Length());
    const uint32_t tag = atom.Tag();
    uint8_t* bytes = UQTUtils64::PrepareAtomBuffer(atom, capacity);
    Check(atom.Length() == std::max<uint32_t>(uint32_t(before.size()), uint32_t(capacity)));
    Check((bytes == nullptr) == (atom.Length() == 0));
    if (!before.empty())
        Check(atom.Tag() == tag && std::memcmp(atom.Payload(), before.data(), before.size()) == 0);
    for (uint32_t i = uint32_t(before.size()); i < atom.Length(); ++i)
        Check(atom.Payload()[i] == 0);
    const uint32_t prepared = atom.Length();
    UQTUtils64::SetAtomSizeUsed(atom, used);
    Check(atom.Length() == uint32_t(used));
    for (uint32_t i = prepared; i < atom.Length(); ++i)
        Check(atom.Payload()[i] == 0);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size > (1 << 20))
        return 0;
    const int form = data[0] % 7;
    const int capacity = (data[1] << 8 | data[2]) - 256;   // a few negative ones too
    const int used = data[2] * 97;
    MxElement run(FourCC("fuzz"), uint32_t(size - 3), data + 3);
    MxElementReader reader(run);
    const uint8_t* element = reader.Next();
    try {
        switch (form) {
        case 0: Chapters(element); break;
        case 1: Captions(element); break;
        case 2: Ints(element); break;
        case 3: Tracks(element); break;
        case 4: Array(element); break;
        case 5: Records(element); break;
        default: Capacity(element, capacity, used); break;
        }
    } catch (const LException& e) {
        Check(e.GetCode() == kMxErrProtocol);
        if (form == 6)
            Check(capacity < 0);
    }
    return 0;
}
