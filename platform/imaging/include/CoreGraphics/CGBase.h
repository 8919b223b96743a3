#pragma once
// Basic Quartz types.

#include <CoreFoundation/CFBase.h>

#include <cstddef>
#include <cstdint>

typedef double CGFloat;
