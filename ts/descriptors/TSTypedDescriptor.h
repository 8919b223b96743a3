#pragma once
// What every typed descriptor class declares: the constructor over (environment, tag, length, bytes), which
// parses the copied payload and leaves members zero where the bytes do not reach, its destructor, and its
// dump fields.

#include "ts/core/TSSectionDescriptor.h"

#include <cstdint>

#define TS_DESCRIPTOR_CONSTRUCTOR(Class)                                                                        \
    Class(const TSSectionEnvironmentRef& environment, uint32_t tag, uint32_t length, const uint8_t* bytes);     \
    ~Class() override;                                                                                          \
    void FillDebugEntry(TSDebugEntry& entry) const override
