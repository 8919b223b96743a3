#pragma once
// The standard-compression and codec-settings methods of the movie interface: one QuickTime call each.
// Settings records travel in the client's own element, in this process's layout; a record shorter than
// its info type's is refused with -50 before the call, so QuickTime never reads or writes past it.

#include "qt64/QT64Types.h"

namespace QT64 {

/// The record element of SCGetInfo: copied as it arrived (tag and length kept) and sent back only when
/// one arrived.
struct QT64InfoRecord {
    bool present = false;
    MxElement element;
};

QT64ComponentResult ImageCodecGetSettings(QT64ComponentInstance codec, QT64Handle settings);
QT64ComponentResult SCRequestImageSettings(QT64ComponentInstance ci);
QT64ComponentResult SCGetInfo(QT64ComponentInstance ci, QT64OSType infoType, QT64InfoRecord& record);
QT64ComponentResult SCSetInfo(QT64ComponentInstance ci, QT64OSType infoType, const MxAtomRef& record);
/// A new container of all settings, the client's; the placeholder's value is not used.
QT64ComponentResult SCGetSettingsAsAtomContainer(QT64ComponentInstance ci, QT64AtomContainer& settings);
QT64ComponentResult SCSetSettingsFromAtomContainer(QT64ComponentInstance ci, QT64AtomContainer settings);

}   // namespace QT64

template <> struct MxWire<QT64::QT64InfoRecord> {
    using Local = QT64::QT64InfoRecord;
    static QT64::QT64InfoRecord Read(const uint8_t* element)
    {
        QT64::QT64InfoRecord record;
        record.present = element != nullptr;
        if (element)
            record.element = MxElement::CopyOf(element);
        return record;
    }
    static void Write(MxElement& container, const QT64::QT64InfoRecord& record)
    {
        if (record.present)
            container.Append(record.element);
    }
};
