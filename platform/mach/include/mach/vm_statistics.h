/*
 * Placement flag bits; FIXED is zero, so test for ANYWHERE instead.
 */
#pragma once
// Allocation flags.

#define VM_FLAGS_FIXED 0x0000
#define VM_FLAGS_ANYWHERE 0x0001
#define VM_FLAGS_OVERWRITE 0x4000
