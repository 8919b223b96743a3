#pragma once
// Strings kept in resources: 'STR ' and entries of 'STR#'. One definition of each lives with the string
// helpers; this header gathers them for callers that only read resource strings.

#include "foundation/CFStringUtils.h"
#include "foundation/StringUtils.h"
