#pragma once
// Wire types of the movie remote interfaces: references to objects of this process, the records that
// travel under their own tags, the flag byte and the scalar names of their signatures.

#include "sharedpool/CRawPointerArg.h"

#include "rpc/MxMethod.h"

#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFArray.h>
#include <QuickTime/Components.h>
#include <QuickTime/QTTypes.h>
#include <QuickTime/QuickDraw.h>
#include <QuickTime/QuickTimeComponents.h>

#include <LowArena.h>

#include <cstdint>
#include <stdexcept>

/// What a reference of the kind checks when a peer's value arrives. Most kinds are checked by the layer
/// that receives them (a stale handle answers its status there); an array has no status to answer with.
template <class T> struct TQT64RefCheck {
    static void Received(uint32_t) {}
};
template <> struct TQT64RefCheck<CFArrayRef> {
    static void Received(uint32_t value)
    {
        if (value != 0 && !CFArrayFindLive(value))
            MxThrowProtocolError();
    }
};

/// An object of this process named by its address in 32 bits: type 18, 8 bytes, zero-extended when sent,
/// the high word ignored when read. 0 is none.
template <class T> class TQT64Ref {
public:
    TQT64Ref() = default;
    /// An object above 4 GiB cannot be named on the wire: that is a program fault, never a truncation.
    TQT64Ref(T object) : mValue(WordOf(object)) {}
    static TQT64Ref FromWord(uint32_t value)
    {
        TQT64Ref ref;
        ref.mValue = value;
        return ref;
    }

    /// The object as the client named it; the layer that receives it refuses a stale or unknown one.
    T Get() const { return reinterpret_cast<T>(uintptr_t(mValue)); }
    operator T() const { return Get(); }
    uint32_t Word() const { return mValue; }
    explicit operator bool() const { return mValue != 0; }
    friend bool operator==(TQT64Ref a, TQT64Ref b) { return a.mValue == b.mValue; }

private:
    static uint32_t WordOf(T object)
    {
        const uintptr_t address = reinterpret_cast<uintptr_t>(object);
        if (address > 0xFFFFFFFFu)
            throw std::logic_error("object above 4 GiB given to a 32-bit reference");
        return uint32_t(address);
    }
    uint32_t mValue = 0;
};

template <class T> struct MxWire<TQT64Ref<T>> {
    using Local = TQT64Ref<T>;
    static TQT64Ref<T> Read(const uint8_t* element)
    {
        uint64_t value = 0;
        MxReadTypedValue(element, 18, &value, sizeof value);
        const uint32_t word = uint32_t(value);
        TQT64RefCheck<T>::Received(word);
        return TQT64Ref<T>::FromWord(word);
    }
    static void Write(MxElement& container, const TQT64Ref<T>& value)
    {
        const uint64_t wide = value.Word();
        container.Append(MxMakeTyped(18, &wide, sizeof wide));
    }
};

using QT64Handle = TQT64Ref<Handle>;
using QT64Movie = TQT64Ref<Movie>;
using QT64Track = TQT64Ref<Track>;
using QT64Media = TQT64Ref<Media>;
using QT64Component = TQT64Ref<Component>;
using QT64ComponentInstance = TQT64Ref<ComponentInstance>;
using QT64MovieExportComponent = TQT64Ref<MovieExportComponent>;
using QT64AtomContainer = TQT64Ref<QTAtomContainer>;
using QT64GWorldPtr = TQT64Ref<GWorldPtr>;
using QT64PicHandle = TQT64Ref<Handle>;   // a picture is a handle of picture bytes
using QT64ImageDescriptionHandle = TQT64Ref<ImageDescriptionHandle>;
using QT64SampleDescriptionHandle = TQT64Ref<SampleDescriptionHandle>;
using QT64SoundDescriptionHandle = TQT64Ref<SoundDescriptionHandle>;
/// 0 is none; any other value must name a live array, else the call is malformed.
using QT64CFArrayRef = TQT64Ref<CFArrayRef>;

/// A type-2 byte passed on unchanged (the bool trait folds every non-zero byte to 1).
struct QT64Byte {
    uint8_t value = 0;
};
template <> struct MxWire<QT64Byte> {
    using Local = QT64Byte;
    static QT64Byte Read(const uint8_t* element) { return {MxWireTyped<uint8_t, 2>::Read(element)}; }
    static void Write(MxElement& c, const QT64Byte& v) { MxWireTyped<uint8_t, 2>::Write(c, v.value); }
};

using QT64ComponentDescription = ComponentDescription;
using QT64Rect = Rect;
constexpr uint32_t kQT64ComponentDescriptionTag = FourCC("qCDe");
constexpr uint32_t kQT64RectTag = FourCC("qRec");
constexpr uint32_t kQT64RawDataTag = FourCC("qRwd");
template <> struct MxWire<ComponentDescription> : MxWireRecord<ComponentDescription, kQT64ComponentDescriptionTag> {
};
template <> struct MxWire<Rect> : MxWireRecord<Rect, kQT64RectTag> {
};
static_assert(sizeof(Rect) == 8);

using QT64OSType = uint32_t;
using QT64ComponentPropertyClass = uint32_t;
using QT64ComponentPropertyID = uint32_t;
using QT64ComponentValueType = uint32_t;
using QT64ComponentResult = int32_t;
using QT64TimeScale = int32_t;
using QT64TimeValue = int32_t;
using QT64Fixed = int32_t;
using QT64Atom = int32_t;
using QT64AtomType = int32_t;
using QT64AtomID = int32_t;
