#pragma once
// The proxy of a client's movie data source: a peer object of this process bound to the client object
// it was made from ('OjSp'). Its methods call that object over the link and return its answers, so an
// exporter can ask the client for properties and sample data while an export runs.

#include "qt64/QT64ProxyRef.h"
#include "qt64/QT64Types.h"

#include <LowArena.h>

#include <cstdint>

/// A get-data record widened for the wire: words 0-13 are the exporter's record as 32-bit words (record
/// size, track ID, source time scale, requested time, actual time, data pointer word, data size,
/// description reference, description type, seed, requested count, actual count, duration per sample,
/// flags); the data pointer itself is word 14, the only one that crosses as a pointer.
struct QT64MovieExportGetDataParams64 {
    enum Word : int {
        kRecordSize = 0,
        kTrackID,
        kSourceTimeScale,
        kRequestedTime,
        kActualTime,
        kDataPointerWord,
        kDataSize,
        kDescription,
        kDescriptionType,
        kDescriptionSeed,
        kRequestedSampleCount,
        kActualSampleCount,
        kDurationPerSample,
        kSampleFlags,
    };
    uint32_t words[14] = {};
    void* data = nullptr;
};
constexpr uint32_t kQT64GetDataTag = FourCC("qEGD");
constexpr uint32_t kQT64GetDataWordsTag = FourCC("qS6R");

/// 'qEGD' {'qS6R' of exactly 56 bytes, the raw-pointer element of word 14}. Word 14 is resolved for the
/// word-6 byte count, so a pointer whose bytes run past its chunk or region is refused.
template <> struct MxWire<QT64MovieExportGetDataParams64> {
    using Local = QT64MovieExportGetDataParams64;
    static QT64MovieExportGetDataParams64 Read(const uint8_t* element);
    static void Write(MxElement& container, const QT64MovieExportGetDataParams64& record);
};

class QT64MoviePropertyDataSourceObject : public MxPeer<QT64MoviePropertyDataSourceObject>, public CLowArenaObject {
public:
    /// The remote destructor takes a target of 0 as nothing to do.
    static constexpr bool kDestroyNullIsNothing = true;

    QT64MoviePropertyDataSourceObject() = default;

    // Calls of the client object; an unbound proxy throws "unresolvable stub" and sends nothing.
    QT64TimeScale GetTimeScale() const;
    OSErr GetProperty(int trackID, QT64OSType property, QT64Handle value);
    /// The record's words come back from the client; on any failure it keeps its old words.
    OSErr GetData(QT64MovieExportGetDataParams64& record);

    /// Registers the class entry's and methods' rows' companions: the peer operations and the keys the
    /// proxy calls in the client. Once per process.
    static bool RegisterPeer();
};

template <> struct MxWire<QT64MoviePropertyDataSourceObject*> : QT64ProxyWire<QT64MoviePropertyDataSourceObject> {
};
template <> struct MxTarget<QT64MoviePropertyDataSourceObject> : QT64ProxyTarget<QT64MoviePropertyDataSourceObject> {
};

namespace QT64 {
/// The class entry: a new proxy, bound when the reference names an object (id not 0) of a module (not
/// all zero); its id is its address.
MxObjectRef NewMoviePropertyDataSourceObject(const MxObjectSpec& client);
}   // namespace QT64
