#pragma once
// Strings kept in resources: 'STR ' and entries of 'STR#'.

#include "foundation/TCFString.h"

#include <MacTypes.h>

/// Index 0 or below: the 'STR ' resource; above 0: that entry of the 'STR#' resource. Found strings are
/// cached; an empty result is asked for again each time.
TCFString GetResourceCFString(SInt16 resourceID, SInt16 index);
/// Appends the 'STR#' entry that GetIndString gives, as much as fits in 255; returns the new length.
UInt8 PStringAppendIndString(StringPtr text, SInt16 resourceID, SInt16 index);
