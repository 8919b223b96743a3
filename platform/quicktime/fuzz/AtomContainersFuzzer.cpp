// Arbitrary bytes as an atom container: validation, look-ups, copies and edits must never read or write
// outside the handle, and whatever they accept must stay a valid container.
#include <QuickTime/QTAtomContainers.h>

#include <CarbonCore/MacMemory.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Walks the children of one atom by type index, reading each leaf's data; returns the atoms seen.
int Walk(QTAtomContainer c, QTAtom parent, int depth)
{
    if (depth > 8)
        return 0;
    int seen = 0;
    static const QTAtomType kTypes[] = {QTAtomType(FourCC("sean")), QTAtomType(FourCC("aaaa")), 0};
    for (QTAtomType type : kTypes)
        for (SInt16 index = 1; index <= 4; ++index) {
            QTAtomID id = 0;
            const QTAtom atom = QTFindChildByIndex(c, parent, type, index, &id);
            if (!atom)
                break;
            ++seen;
            SInt16 found = 0;
            if (QTFindChildByID(c, parent, type, id, &found) == 0)
                abort();   // an atom found by index is found by its ID
            Ptr data = nullptr;
            SInt32 size = 0;
            if (QTGetAtomDataPtr(c, atom, &size, &data) == 0 && size > 0) {
                volatile UInt8 sum = 0;
                for (SInt32 i = 0; i < size; ++i)
                    sum = UInt8(sum + UInt8(data[i]));
            }
            UInt8 buffer[16];
            SInt32 actual = 0;
            (void)QTCopyAtomDataToPtr(c, atom, 1, sizeof buffer, buffer, &actual);
            seen += Walk(c, atom, depth + 1);
        }
    return seen;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    Handle h = nullptr;
    if (PtrToHand(data, &h, Size(size)) != 0)
        return 0;
    Walk(h, kParentAtomIsContainer, 0);
    QTAtomContainer copy = nullptr;
    if (QTCopyAtom(h, kParentAtomIsContainer, &copy) == 0)
        QTDisposeAtomContainer(copy);
    const QTAtom first = QTFindChildByIndex(h, kParentAtomIsContainer, QTAtomType(FourCC("aaaa")), 1, nullptr);
    QTAtom added = 0;
    if (QTInsertChild(h, first, QTAtomType(FourCC("bbbb")), 0, 0, 4, "data", &added) == 0) {
        if (QTFindChildByIndex(h, first, QTAtomType(FourCC("bbbb")), 1, nullptr) == 0)
            abort();   // an insert leaves a container that finds what was inserted
        Ptr p = nullptr;
        SInt32 n = 0;
        if (QTGetAtomDataPtr(h, added, &n, &p) == 0)
            (void)QTSetAtomData(h, added, n, p);
        (void)QTReplaceAtom(h, first, h, added);
        Walk(h, kParentAtomIsContainer, 0);
    }
    DisposeHandle(h);
    return 0;
}
