// Arbitrary replies of a client to the proxies' calls, read as the proxies read them: an optional
// leading 'mTAc', the status, and for GetData the 'qEGD' record whose pointer must hold its data size.
// The first byte picks the call; the rest is a run of elements (tag, length, payload). A GetData reply
// that is refused must leave the caller's record as it was.

#include "qt64/QT64MoviePropertyDataSourceObject.h"
#include "qt64/QT64MoviePropertyProgressObject.h"
#include "qt64/fuzz/QT64FuzzElements.h"

#include "foundation/LException.h"

#include <cstdlib>
#include <cstring>

namespace {

using GetDataStub = MxStub<short(QT64MovieExportGetDataParams64&)>;
using GetPropertyStub = MxStub<short(int, QT64OSType, QT64Handle)>;
using TimeScaleStub = MxStub<QT64TimeScale()>;
using ProgressStub = MxStub<short(QT64Movie, short, short, QT64Fixed)>;

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    MxElement reply(FourCC("Rcal"), 0);
    const uint8_t* at = data + 1;
    MxElement e;
    for (int n = 0; n < 8 && QT64FuzzNextElement(at, data + size, e); ++n)
        reply.Append(e);
    MxElementReader r(reply);
    QT64MovieExportGetDataParams64 record;
    for (int i = 0; i < 14; ++i)
        record.words[i] = uint32_t(0x1000 + i);
    record.data = &record;
    const QT64MovieExportGetDataParams64 before = record;
    bool refused = false;
    try {
        switch (data[0] % 4) {
        case 0: (void)GetDataStub::ReadReply(r, record); break;
        case 1: {
            int track = 1;
            QT64OSType type = FourCC("dura");
            QT64Handle h;
            (void)GetPropertyStub::ReadReply(r, track, type, h);
            break;
        }
        case 2: (void)TimeScaleStub::ReadReply(r); break;
        default: {
            QT64Movie movie;
            short message = 1, operation = 12;
            QT64Fixed percent = 0;
            (void)ProgressStub::ReadReply(r, movie, message, operation, percent);
            break;
        }
        }
    } catch (const LException&) {
        refused = true;
    }
    if (refused && (std::memcmp(record.words, before.words, sizeof record.words) != 0 || record.data != before.data))
        std::abort();   // a refused reply changed the caller's record
    return 0;
}
