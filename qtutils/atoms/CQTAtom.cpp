/*
 * Gives the base atom its defaults, which only record the cursor position and report size 0, and
 * supplies the timestamp and matrix the header atoms share.
 */
#include "CQTAtom.h"

#include <ctime>

void CQTAtom::Prepare(TQTAtomCursor* cursor) { position = cursor->position; }

void CQTAtom::Write(TQTAtomCursor* cursor) { position = cursor->position; }

UInt32 CQTAtom::GetSize() { return 0; }

namespace qtatoms {

UInt32 LocalTime1904()
{
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // 2082844800 is the seconds from 1904 to 1970; the sum is made in 64 bits, then cut to 32.
    return UInt32(int64_t(now) + int64_t(local.tm_gmtoff) + 2082844800LL);
}

void EmitIdentityMatrix(TQTAtomCursor* c)
{
    const UInt32 matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (UInt32 v : matrix)
        Emit32(c, v);
}

}   // namespace qtatoms
