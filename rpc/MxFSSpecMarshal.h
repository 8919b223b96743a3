#pragma once
// A file specification as an element: 'TFSp' {type 6 volume, type 7 directory id, type 48 name}.

#include "rpc/MxElement.h"

#include "foundation/TFSSpec.h"

/// The cached folder reference is not sent.
MxElement MxWriteTFSSpec(const TFSSpec& location);
/// A location from a 'TFSp' element; any other shape is the protocol error.
TFSSpec MxReadTFSSpec(const uint8_t* element);
inline TFSSpec MxReadTFSSpec(const MxElement& element) { return MxReadTFSSpec(element.Bytes()); }
