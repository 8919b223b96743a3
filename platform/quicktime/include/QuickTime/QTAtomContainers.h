#pragma once
// Atom containers: a handle in the published serialised form, so that containers can sit inside
// descriptions, travel to a client and be sized with GetHandleSize.
//
//   container: 10 reserved bytes, a 16-bit lock count, then the root atom
//   atom:      32-bit size (header included), type, 32-bit ID, 2 reserved bytes, 16-bit child count,
//              4 reserved bytes; then its children (child count > 0) or its data (a leaf)
//   root:      type 'sean', ID 1, at byte 12; it always holds children, never data
//
// Headers are big-endian; data are stored as given. A QTAtom is the byte offset of the atom's header in
// the handle, 0 naming the root; an edit moves the atoms after the edit point, so offsets taken before
// an edit are stale after it. Every call checks the whole container first (sizes consistent, atoms
// inside their parents, child counts true): a malformed one is invalidAtomContainerErr, a handle that is
// not live nilHandleErr, and nothing outside the handle is ever read.

#include <MacTypes.h>

typedef Handle QTAtomContainer;
typedef SInt32 QTAtom;
typedef SInt32 QTAtomType;
typedef SInt32 QTAtomID;

enum : QTAtom { kParentAtomIsContainer = 0 };

enum : OSErr {
    cannotFindAtomErr = -2100,
    notLeafAtomErr = -2101,
    atomsNotOfSameTypeErr = -2102,
    atomIndexInvalidErr = -2103,
    invalidIndexErr = atomIndexInvalidErr,   // the same condition under the name our callers use
    duplicateAtomTypeAndIDErr = -2104,
    invalidAtomErr = -2105,
    invalidAtomContainerErr = -2106,
    invalidAtomTypeErr = -2107,
    cannotBeLeafAtomErr = -2108,
};

/// A new empty container (32 bytes: the header and an empty root).
OSErr QTNewAtomContainer(QTAtomContainer* atomData);
OSErr QTDisposeAtomContainer(QTAtomContainer atomData);

/// Inserts a child of parentAtom. index 1 is the first child of that type, 0 (or count + 1) after the
/// existing ones; above that invalidIndexErr. id 0 takes the smallest unused ID of the type. The data
/// (zeros when atomData is null) may lie inside the same container. newAtom (may be null) gets the new
/// atom's offset, 0 on failure.
OSErr QTInsertChild(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id, SInt16 index,
                    SInt32 dataSize, const void* atomData, QTAtom* newAtom);
/// The child of that type and ID, or 0; index (may be null) gets its 1-based index among the children
/// of its type only when it is found.
QTAtom QTFindChildByID(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, QTAtomID id,
                       SInt16* index);
/// The index-th (1-based) child of that type, or 0; id (may be null) gets its ID when it is found.
QTAtom QTFindChildByIndex(QTAtomContainer container, QTAtom parentAtom, QTAtomType atomType, SInt16 index,
                          QTAtomID* id);
/// Where a leaf's data lie in the handle; valid until the next edit of the container or move of the handle.
OSErr QTGetAtomDataPtr(QTAtomContainer container, QTAtom atom, SInt32* dataSize, Ptr* atomData);
/// Replaces a leaf's data; the source may lie inside the same container.
OSErr QTSetAtomData(QTAtomContainer container, QTAtom atom, SInt32 dataSize, const void* atomData);
/// A new container holding the atom and its subtree under its root (the root: a copy of the container).
OSErr QTCopyAtom(QTAtomContainer container, QTAtom atom, QTAtomContainer* targetContainer);
/// Gives the target atom the contents (data or children) of the replacement atom; it keeps its own type
/// and ID. Both may lie in the same container.
OSErr QTReplaceAtom(QTAtomContainer targetContainer, QTAtom targetAtom, QTAtomContainer replacementContainer,
                    QTAtom replacementAtom);
/// The leaf's data into the handle, resized to fit.
OSErr QTCopyAtomDataToHandle(QTAtomContainer container, QTAtom atom, Handle targetHandle);
/// Copies a leaf's data when they are exactly size bytes, or at most size bytes with sizeOrLessOK; any
/// other size is paramErr with nothing copied. actualSize (may be null) gets the data size on every path
/// that finds the leaf, 0 otherwise; a negative size is paramErr with the destination untouched.
OSErr QTCopyAtomDataToPtr(QTAtomContainer container, QTAtom atom, Boolean sizeOrLessOK, SInt32 size,
                          void* targetPtr, SInt32* actualSize);
