#pragma once
// Test helpers: the dump lines of one typed descriptor, and hex payloads.

#include "ts/core/TSSectionDescriptor.h"
#include "ts/testing/TSCaptureSink.h"

#include <cstdint>
#include <string>
#include <vector>

// "01 23 AB" -> bytes.
std::vector<uint8_t> Hex(const std::string& text);
// The descriptor's FillDebugEntry under a "Tag" root (MPEG tag names when mpegTags), as printed lines.
std::vector<TSDumpLine> DumpLines(const TSSectionDescriptor& descriptor, bool mpegTags = false);
