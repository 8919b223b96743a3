/*
 * Passes codec-settings and standard-compression calls on to the QuickTime functions of the same
 * names, and returns their status unchanged. References convert implicitly to native pointers on
 * the way in; a new container is wrapped as a reference on the way out. The two calls that carry a
 * settings record first compare its length with the size known for its info type, because the
 * native calls take a pointer without a length. Nothing is kept here between calls: the settings
 * belong to the component instance that the client names.
 */
#include "qt64/QT64StandardCompression.h"

#include <QuickTime/ImageCompression.h>
#include <QuickTime/QuickTimeComponents.h>

namespace QT64 {

namespace {
// A record too short for its info type (a type of no known size is left to the component).
bool TooShort(QT64OSType infoType, uint32_t length)
{
    // The size is signed and must be tested as positive before the cast: -1 would turn into
    // 4294967295 and make every record look too short. With a size of 8, a length of 7 is too
    // short, while 8 and 9 pass.
    const SInt32 size = SCInfoRecordSize(infoType);
    return size > 0 && length < uint32_t(size);
}
}   // namespace

QT64ComponentResult ImageCodecGetSettings(QT64ComponentInstance codec, QT64Handle settings)
{
    // The leading :: is needed here and in the other wrappers. Inside this namespace the plain
    // name would pick the wrapper itself, whose parameter types match exactly, and the call would
    // recurse without end.
    return ::ImageCodecGetSettings(codec, settings);
}

QT64ComponentResult SCRequestImageSettings(QT64ComponentInstance ci) { return ::SCRequestImageSettings(ci); }

// Uses the client's element as the output buffer. The component fills the payload in place, and
// MxWire<QT64InfoRecord>::Write then appends that same element to the reply, so its tag and length
// stay as the client sent them.
QT64ComponentResult SCGetInfo(QT64ComponentInstance ci, QT64OSType infoType, QT64InfoRecord& record)
{
    // Stays null when the client sent no element; the call is still made, and the component
    // decides what a null pointer means for this info type.
    void* at = nullptr;
    if (record.present) {
        // This must come before the call, which is given no length and so cannot tell how much
        // room the payload has. On refusal the record is left as it arrived.
        if (TooShort(infoType, record.element.Length()))
            return paramErr;
        // Points into the record's own copy of the element, so nothing has to be copied back after
        // the call.
        at = record.element.Payload();
    }
    return ::SCGetInfo(ci, infoType, at);
}

QT64ComponentResult SCSetInfo(QT64ComponentInstance ci, QT64OSType infoType, const MxAtomRef& record)
{
    // The length is tested only when an element came; a call without one is not refused here but
    // goes on to the component.
    if (record.element && TooShort(infoType, record.Length()))
        return paramErr;
    // The native parameter is a pointer to non-const, hence the cast; the record is input only and
    // nothing is sent back through it.
    return ::SCSetInfo(ci, infoType, const_cast<uint8_t*>(record.Bytes()));
}

QT64ComponentResult SCGetSettingsAsAtomContainer(QT64ComponentInstance ci, QT64AtomContainer& settings)
{
    // The native call writes a full pointer, while the reference holds a 32-bit word, so a local
    // receives it first. Starting from null makes it possible to tell afterwards whether a
    // container was made.
    QTAtomContainer c = nullptr;
    const ComponentResult result = ::SCGetSettingsAsAtomContainer(ci, &c);
    // Tests the container and not the status. If none was made, the client's placeholder keeps its
    // value and the status alone tells of the failure. Wrapping throws std::logic_error for an
    // address above 4 GiB instead of cutting it short.
    if (c)
        settings = QT64AtomContainer(c);
    return result;
}

// Takes the reference by value, unlike the getter, because the container is input only and the
// client's reference cannot be changed from here.
QT64ComponentResult SCSetSettingsFromAtomContainer(QT64ComponentInstance ci, QT64AtomContainer settings)
{
    return ::SCSetSettingsFromAtomContainer(ci, settings);
}

}   // namespace QT64
