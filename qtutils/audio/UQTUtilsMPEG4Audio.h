#pragma once
// The MPEG-4 audio configuration inside a sound description: its objectTypeIndication and AudioSpecificConfig,
// found in the description's 'esds' (directly or inside 'wave'). The description may be in host order (as the
// Movie Toolbox hands it out) or big-endian (as a movie file holds it). Stateless; any thread.

#include <QuickTime/QTTypes.h>

#include <cstdint>

namespace UQTUtils {

/// The description's size in either byte order (swapped when its high 16 bits are set): the bytes the two
/// readers may look at, or 0 when they look at nothing beyond the size field.
uint32_t GetSoundDescriptionExtent(const SoundDescription* description);
/// objectTypeIndication 0 to 255 of the description's 'esds', or -1.
int GetMPEG4AudioObjectType(const SoundDescription* description);
/// Copies the AudioSpecificConfig of an MPEG-4 audio 'esds' into buffer and fills the rest of its capacity with
/// 0xFF; its length, or 0 with the buffer untouched (also for a capacity of 15 bytes or less).
int GetMPEG4AudioConfiguration(const SoundDescription* description, uint8_t* buffer, int capacity);

}   // namespace UQTUtils
