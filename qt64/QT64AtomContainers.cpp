/*
 * Passes the movie interface's atom-container methods on to the global functions of the same
 * names, converting argument types on the way. Results come back through references, and the
 * call's status is returned unchanged except where a data block cannot be prepared or finished.
 * Leaf data is read straight into a block that is sized before the call and given its real length
 * after it.
 */
#include "qt64/QT64AtomContainers.h"

namespace QT64 {

QT64Atom QTFindChildByID(QT64AtomContainer container, QT64Atom parent, QT64AtomType type, QT64AtomID id, short& index)
{
    // The leading :: is needed: an unqualified name would look in this namespace first.
    return ::QTFindChildByID(container, parent, type, id, &index);
}

OSErr QTCopyAtomDataToMxAtom(QT64AtomContainer container, QT64Atom atom, QT64Byte sizeOrLessOK, int capacity,
                             QT64OutBlock& data)
{
    // Must come before the widening cast: -1 would become 2^64 - 1, and adding the 8 header bytes
    // would wrap to 7, which passes the size limit.
    if (capacity < 0) {
        QT64PrepareBlock(data, 0);
        return paramErr;
    }
    if (!QT64PrepareBlock(data, uint64_t(capacity)))
        return memFullErr;
    // Starts at 0, so the block ends up with length 0 if the call reports no size.
    SInt32 actual = 0;
    const OSErr status =
        ::QTCopyAtomDataToPtr(container, atom, Boolean(sizeOrLessOK.value), capacity, data.Payload(), &actual);
    // Runs whatever the status, so the block has a valid length on failure too; memFullErr then
    // takes the place of the status.
    if (!QT64FinishBlock(data, uint32_t(actual)))
        return memFullErr;
    return status;
}

OSErr QTCopyAtomDataToHandle(QT64AtomContainer container, QT64Atom atom, QT64Handle target)
{
    return ::QTCopyAtomDataToHandle(container, atom, target);
}

OSErr QTCopyAtom(QT64AtomContainer container, QT64Atom atom, QT64AtomContainer& target)
{
    // The call needs the address of a QTAtomContainer, so a local carries the value in and out. It
    // is copied back even when the status is an error.
    QTAtomContainer made = target;
    const OSErr status = ::QTCopyAtom(container, atom, &made);
    target = made;
    return status;
}

OSErr QTReplaceAtom(QT64AtomContainer target, QT64Atom targetAtom, QT64AtomContainer replacement,
                    QT64Atom replacementAtom)
{
    return ::QTReplaceAtom(target, targetAtom, replacement, replacementAtom);
}

OSErr QTInsertChild(QT64AtomContainer container, QT64Atom parent, QT64AtomType type, QT64AtomID id, short index,
                    const MxAtomRef& data, QT64Atom& newAtom)
{
    // Unqualified on purpose: the pointer arguments select this namespace's count-and-pointer
    // overload, which makes the global call.
    return QTInsertChild(container, parent, type, id, index, int32_t(data.Length()), data.Bytes(), &newAtom);
}

OSErr QTNewAtomContainer(QT64AtomContainer& container)
{
    QTAtomContainer made = container;
    const OSErr status = ::QTNewAtomContainer(&made);
    container = made;
    return status;
}

OSErr QTDisposeAtomContainer(QT64AtomContainer container) { return ::QTDisposeAtomContainer(container); }

OSErr QTInsertChild(QT64AtomContainer container, QT64Atom parent, QT64AtomType type, QT64AtomID id, short index,
                    int32_t count, const void* data, QT64Atom* newAtom)
{
    return ::QTInsertChild(container, parent, type, id, SInt16(index), count, data, newAtom);
}

OSErr QTCopyAtomDataToPtr(QT64AtomContainer container, QT64Atom atom, uint8_t sizeOrLessOK, int32_t size, void* target,
                          int32_t* actualSize)
{
    return ::QTCopyAtomDataToPtr(container, atom, Boolean(sizeOrLessOK), size, target, actualSize);
}

}   // namespace QT64
