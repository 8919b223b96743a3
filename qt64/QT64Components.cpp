/*
 * Passes the movie interface's component methods on to the global component calls of the same
 * names. Handles and selectors go in as arguments, while descriptions and property details come
 * back through references. Property values travel in two ways: as elements, where reading prepares
 * a block, makes the call and then sets the length, or as a plain count and pointer to the
 * caller's own memory.
 */
#include "qt64/QT64Components.h"

namespace QT64 {

QT64Component FindNextComponent(QT64Component c, QT64ComponentDescription& description)
{
    // The description is passed by address, so whatever the call writes there reaches the caller
    // directly.
    return ::FindNextComponent(c, &description);
}

QT64ComponentInstance OpenComponent(QT64Component c) { return ::OpenComponent(c); }

QT64ComponentInstance OpenDefaultComponent(QT64OSType type, QT64OSType subtype)
{
    return ::OpenDefaultComponent(type, subtype);
}

QT64ComponentResult CallComponentCanDo(QT64ComponentInstance ci, short selector)
{
    return ::CallComponentCanDo(ci, SInt16(selector));
}

OSErr CloseComponent(QT64ComponentInstance ci) { return ::CloseComponent(ci); }

OSErr GetComponentInfo(QT64Component c, QT64ComponentDescription& description, QT64Handle name, QT64Handle info,
                       QT64Handle icon)
{
    return ::GetComponentInfo(c, &description, name, info, icon);
}

QT64ComponentResult QTGetComponentPropertyInfo(QT64ComponentInstance ci, QT64ComponentPropertyClass propClass,
                                               QT64ComponentPropertyID propID, QT64ComponentValueType& type,
                                               unsigned& size, unsigned& flags)
{
    // The call writes through pointers to its own types, so locals stand in for the references.
    // They start with the values that arrived, so an output the call leaves alone goes back
    // unchanged.
    ByteCount byteCount = size;
    UInt32 propertyFlags = flags;
    ComponentValueType valueType = type;
    const ComponentResult result =
        ::QTGetComponentPropertyInfo(ci, propClass, propID, &valueType, &byteCount, &propertyFlags);
    // Copied back whatever the result, so callers must check the result before relying on these.
    type = valueType;
    size = byteCount;
    flags = propertyFlags;
    return result;
}

QT64ComponentResult QTGetComponentProperty(QT64ComponentInstance ci, QT64ComponentPropertyClass propClass,
                                           QT64ComponentPropertyID propID, unsigned capacity, QT64OutBlock& value)
{
    // The capacity is unsigned, so no negative check is needed; 100 asks for 108 bytes with the
    // header. On failure the component is not called and the value is an empty block.
    if (!QT64PrepareBlock(value, capacity))
        return memFullErr;
    // Stays 0 if the call reports no size, which makes the finished block empty.
    ByteCount used = 0;
    const ComponentResult result = ::QTGetComponentProperty(ci, propClass, propID, capacity, value.Payload(), &used);
    // Done before the result is returned, so an error also leaves a block of valid length. A
    // reported size above the capacity grows the block with zeros, and memFullErr replaces the
    // result if that fails.
    if (!QT64FinishBlock(value, used))
        return memFullErr;
    return result;
}

QT64ComponentResult QTSetComponentProperty(QT64ComponentInstance ci, QT64ComponentPropertyClass propClass,
                                           QT64ComponentPropertyID propID, const MxAtomRef& value)
{
    // Length and bytes come from the same element, so the count always matches the data passed.
    return ::QTSetComponentProperty(ci, propClass, propID, value.Length(), value.Bytes());
}

QT64ComponentResult QTSetComponentProperty(QT64ComponentInstance ci, QT64ComponentPropertyClass propClass,
                                           QT64ComponentPropertyID propID, uint32_t count, const void* value)
{
    return ::QTSetComponentProperty(ci, propClass, propID, count, value);
}

QT64ComponentResult QTGetComponentProperty(QT64ComponentInstance ci, QT64ComponentPropertyClass propClass,
                                           QT64ComponentPropertyID propID, uint32_t count, void* value,
                                           uint32_t* sizeUsed)
{
    // Writes into the caller's buffer, which must hold count bytes; no block is prepared or
    // resized here.
    return ::QTGetComponentProperty(ci, propClass, propID, count, value, sizeUsed);
}

}   // namespace QT64
