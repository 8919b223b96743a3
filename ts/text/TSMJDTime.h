#pragma once
// Modified Julian Date with a BCD time of day, as service information carries its times.

#include "ts/core/TSSectionEnvironment.h"

#include <cstdint>

struct TSMJDUTCTimeRecord {
    uint16_t mjd;
    uint32_t bcdTime;   // hh, mm, ss as BCD bytes in bits 23-16, 15-8, 7-0
};

// Seconds since 2001-01-01 00:00; ISDB times (Japan Standard Time) move back 9 h, the ISDB variant's
// forward 3 h. The 1904-based seconds wrap in 32 bits.
int64_t TSDecodeMJDUTCTime(const TSSectionEnvironmentRef& environment, const TSMJDUTCTimeRecord& record);

