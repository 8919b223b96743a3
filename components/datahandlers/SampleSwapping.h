#pragma once
// Byte-order conversion of audio samples, in place and copying. Counts are byte counts unless stated.

#include <cstdint>

void SwapInt16SamplesInPlace(void* buffer, int32_t byteCount);
void SwapInt16SamplesCopy(const void* source, void* destination, int32_t byteCount);
void SwapInt16SamplesCopy(const int16_t* source, int16_t* destination, int32_t byteCount);
void SwapInt24SamplesInPlace(void* buffer, int32_t byteCount);
void SwapInt32SamplesInPlace(void* buffer, int32_t byteCount);
void SwapInt32SamplesCopy(const void* source, void* destination, int32_t byteCount);
void SwapInt32SamplesCopy(const int32_t* source, int32_t* destination, int32_t byteCount);
void SwapInt64SamplesInPlace(void* buffer, int32_t byteCount);
// Swaps the 16-bit samples of sectorCount compact-disc audio sectors of 2352 bytes each.
void SwapCDSectorSamplesInPlace(void* buffer, int32_t sectorCount);

// 3 for 1, 2 for 2, 1 for anything else.
int32_t MapSampleCode(uint8_t code);
