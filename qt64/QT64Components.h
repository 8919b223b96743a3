#pragma once
// The component and component-property methods of the movie interface: one Component Manager call each.
// References go to the Component Manager as values; it refuses a stale or unknown one with its status.

#include "qt64/QT64Blocks.h"
#include "qt64/QT64Types.h"

#include <cstdint>

namespace QT64 {

/// The next component after c (0: from the start) that matches the description, which QuickTime may fill.
QT64Component FindNextComponent(QT64Component c, QT64ComponentDescription& description);
/// The new instance, or 0.
QT64ComponentInstance OpenComponent(QT64Component c);
QT64ComponentInstance OpenDefaultComponent(QT64OSType type, QT64OSType subtype);
QT64ComponentResult CallComponentCanDo(QT64ComponentInstance ci, short selector);
[[nodiscard]] OSErr CloseComponent(QT64ComponentInstance ci);
/// Name, information and icon go into the client's handles (0: not wanted).
[[nodiscard]] OSErr GetComponentInfo(QT64Component c, QT64ComponentDescription& description, QT64Handle name,
                                     QT64Handle info, QT64Handle icon);
/// Each output starts as the value that arrived; one the component does not write goes back as it came.
QT64ComponentResult QTGetComponentPropertyInfo(QT64ComponentInstance ci, QT64ComponentPropertyClass propClass,
                                               QT64ComponentPropertyID propID, QT64ComponentValueType& type,
                                               unsigned& size, unsigned& flags);
/// Reads the property straight into a fresh zeroed block of the capacity, whose length becomes the size
/// the component reports (grown when that is more). memFullErr, an empty block and no call when the
/// block cannot be made.
QT64ComponentResult QTGetComponentProperty(QT64ComponentInstance ci, QT64ComponentPropertyClass propClass,
                                           QT64ComponentPropertyID propID, unsigned capacity, QT64OutBlock& value);
/// The request's own element goes to the component: its length and payload, or (0, null) for none.
QT64ComponentResult QTSetComponentProperty(QT64ComponentInstance ci, QT64ComponentPropertyClass propClass,
                                           QT64ComponentPropertyID propID, const MxAtomRef& value);
QT64ComponentResult QTSetComponentProperty(QT64ComponentInstance ci, QT64ComponentPropertyClass propClass,
                                           QT64ComponentPropertyID propID, uint32_t count, const void* value);
QT64ComponentResult QTGetComponentProperty(QT64ComponentInstance ci, QT64ComponentPropertyClass propClass,
                                           QT64ComponentPropertyID propID, uint32_t count, void* value,
                                           uint32_t* sizeUsed);

}   // namespace QT64
