/*
 * Turns a file specification into a 'TFSp' element and back; writer and reader must keep the same
 * child order: volume, directory id, name.
 */
#include "rpc/MxFSSpecMarshal.h"

#include "rpc/MxCFMarshal.h"
#include "rpc/MxErrors.h"

MxElement MxWriteTFSSpec(const TFSSpec& location)
{
    MxElement e(FourCC("TFSp"), 0);
    e.Append(MxMakeTyped(6, int16_t(location.GetVolume())));
    e.Append(MxMakeTyped(7, uint32_t(location.GetDirectoryID())));
    e.Append(MxWriteCFString(location.GetRawName().Get()));
    return e;
}

TFSSpec MxReadTFSSpec(const uint8_t* element)
{
    if (!element || MxTagOf(element) != FourCC("TFSp"))
        MxThrowProtocolError();
    MxElementReader r(element);
    int16_t volume;
    uint32_t directory;
    MxReadTypedValue(r.Next(), 6, &volume, 2);
    MxReadTypedValue(r.Next(), 7, &directory, 4);
    // A missing name is refused here, since MxReadCFString would take an absent element as an
    // empty string.
    const uint8_t* name = r.Next();
    if (!name)
        MxThrowProtocolError();
    return TFSSpec(SInt16(volume), SInt32(directory), MxReadCFString(name));
}
