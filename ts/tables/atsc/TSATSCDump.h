#pragma once
// Dump helpers of the ATSC tables: fields by the filling rule with their widths given, texts in fixed
// buffers, headings of record loops.

#include "ts/core/TSDebugEntry.h"

#include <CoreFoundation/CFString.h>

#include <cstdint>

// value as width (1, 2, 4 or 8) host-order bytes, by the filling rule.
void ATSCDumpNumber(TSDebugEntry& entry, const char* name, uint32_t valueType, uint64_t value, int width);
// A new child of entry holding value as width bytes; returns it.
TSDebugEntry& ATSCDumpChild(TSDebugEntry& entry, const char* name, uint32_t valueType, uint64_t value, int width);
// The UTF-8 form with its NUL in a buffer of bufferSize bytes (empty when it does not fit), by the filling
// rule, as value type 3.
void ATSCDumpText(TSDebugEntry& entry, const char* name, CFStringRef text, int32_t bufferSize);
// A new heading child of entry, for a record whose first field replaces the label.
TSDebugEntry& ATSCDumpHeading(TSDebugEntry& entry, const char* label);
