#pragma once
// Names of Component Manager and data-handler selectors for diagnostic text.

#include <MacTypes.h>

/// The longest name and its terminating zero.
constexpr int kDataHSelectorNameSize = 44;

/// Copies the selector's name into text (at least kDataHSelectorNameSize bytes); a selector outside the
/// known ranges is written as "0x%04X" of its sign-extended value.
void DataHSelectorName(SInt16 selector, char* text);
