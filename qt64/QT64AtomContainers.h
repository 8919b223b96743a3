#pragma once
// The atom-container methods of the movie interface: one atom-container call each. Every call checks the
// whole container first, so a stale handle or one of made-up bytes is refused with its status.

#include "qt64/QT64Blocks.h"
#include "qt64/QT64Types.h"

#include <QuickTime/QTAtomContainers.h>

#include <cstdint>

namespace QT64 {

/// The child, or 0; the index starts as it arrived and stays so when nothing is found.
QT64Atom QTFindChildByID(QT64AtomContainer container, QT64Atom parent, QT64AtomType type, QT64AtomID id, short& index);
/// Copies the leaf's data straight into a fresh zeroed block of the capacity, whose length becomes the
/// actual size reported (grown when that is more). A negative capacity is paramErr, a block that cannot
/// be made memFullErr, each with an empty block and no call. The flag byte goes on as it came.
[[nodiscard]] OSErr QTCopyAtomDataToMxAtom(QT64AtomContainer container, QT64Atom atom, QT64Byte sizeOrLessOK,
                                           int capacity, QT64OutBlock& data);
[[nodiscard]] OSErr QTCopyAtomDataToHandle(QT64AtomContainer container, QT64Atom atom, QT64Handle target);
/// target: the new container (what arrived is only a placeholder).
[[nodiscard]] OSErr QTCopyAtom(QT64AtomContainer container, QT64Atom atom, QT64AtomContainer& target);
[[nodiscard]] OSErr QTReplaceAtom(QT64AtomContainer target, QT64Atom targetAtom, QT64AtomContainer replacement,
                                  QT64Atom replacementAtom);
/// The request's own element is the data: its length and payload, or (0, null) for none.
[[nodiscard]] OSErr QTInsertChild(QT64AtomContainer container, QT64Atom parent, QT64AtomType type, QT64AtomID id,
                                  short index, const MxAtomRef& data, QT64Atom& newAtom);
[[nodiscard]] OSErr QTNewAtomContainer(QT64AtomContainer& container);
[[nodiscard]] OSErr QTDisposeAtomContainer(QT64AtomContainer container);
[[nodiscard]] OSErr QTInsertChild(QT64AtomContainer container, QT64Atom parent, QT64AtomType type, QT64AtomID id,
                                  short index, int32_t count, const void* data, QT64Atom* newAtom);
[[nodiscard]] OSErr QTCopyAtomDataToPtr(QT64AtomContainer container, QT64Atom atom, uint8_t sizeOrLessOK, int32_t size,
                                        void* target, int32_t* actualSize);

}   // namespace QT64
