#pragma once
// The "AVFileChunkInfo" type of remote signatures: its 'aFCI' element.

#include "components/dhoverride/forms/AVFileChunkInfo.h"

#include "rpc/MxMethod.h"

template <> struct MxWire<AVFileChunkInfo> {
    using Local = AVFileChunkInfo;
    static AVFileChunkInfo Read(const uint8_t* element) { return UnmarshalAVFileChunkInfo(element); }
    static void Write(MxElement& container, const AVFileChunkInfo& info)
    {
        container.Append(MarshalAVFileChunkInfo(info));
    }
};
