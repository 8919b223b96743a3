#pragma once
// The handle, memory and CoreFoundation methods of the movie interface: thin adapters over the Memory
// Manager and CoreFoundation. Statuses are MemError() right after the call. The layer refuses a stale or
// unknown handle with its own status (nilHandleErr), so nothing here dereferences one it has not checked.

#include "qt64/QT64Types.h"

#include <cstdint>

namespace QT64 {

/// A new handle of the size, or 0 when none could be had.
QT64Handle NewHandle(int size);
/// The same with its bytes cleared.
QT64Handle NewHandleClear(int size);
/// A handle holding the block's bytes (none: 0 bytes), or 0.
QT64Handle NewHandleFromData(const MxAtomRef& data);
QT64Handle NewHandleFromData(const void* data, int length);
void DisposeHandle(QT64Handle h);
/// The handle's bytes where they lie: null for 0, a stale handle or one whose master pointer is null.
char* DerefHandle(QT64Handle h);
[[nodiscard]] OSErr SetHandleSize(QT64Handle h, int size);
int GetHandleSize(QT64Handle h);
[[nodiscard]] OSErr HGetState(QT64Handle h, char& state);
[[nodiscard]] OSErr HSetState(QT64Handle h, char state);
[[nodiscard]] OSErr HLock(QT64Handle h);
[[nodiscard]] OSErr HUnlock(QT64Handle h);
/// Resizes to the block's length (none: 0), then copies the bytes; nothing is copied when the resize fails.
[[nodiscard]] OSErr SetHandleData(QT64Handle h, const MxAtomRef& data);
[[nodiscard]] OSErr SetHandleData(QT64Handle h, const void* data, int length);
/// A copy of the handle's bytes as 'qRwd' (length 0 for 0 or an empty handle).
MxAtom GetHandleData(QT64Handle h);
/// Copies min(count, size) bytes to the destination when it is not null and returns that count; a
/// count below 0 copies nothing and returns 0. The bytes must lie inside the destination's chunk or
/// region, else "MxError" and nothing written.
int GetHandleData(QT64Handle h, const CRawPointerArg& destination, int count);
/// Retains the array and returns the same reference; 0 stays 0.
QT64CFArrayRef CFRetain(QT64CFArrayRef array);
/// Releases the array; 0 does nothing.
void CFRelease(QT64CFArrayRef array);
/// A copy of the handle, or 0 when it cannot be made.
QT64Handle HandToHand(QT64Handle h);

}   // namespace QT64
