/*
 * Answers the calls and lifetime notices that arrive for a data source or progress receiver, and
 * records them in one process-wide log. Static initialization registers the method rows and the
 * notices; an object joins the live-object registry in its constructor and leaves it in its
 * destructor. A served call writes its log line before it runs the handler set on the object, if
 * there is one. CHostServeFrameCycle fills in a data source's property and data handlers so that
 * it serves frames from a shared chunk.
 */
#include "rpc/host/CHostQT64Callbacks.h"
#include "rpc/host/CHostSharedChunk.h"

#include "sharedpool/CSharedRawPointer.h"

#include "rpc/MxShadow.h"

#include <LiveObjectRegistry.h>

#include <cstdio>
#include <cstring>

// The words block must be exactly 56 bytes, 14 words of 4, so the copy fills record.words and
// cannot run past it. A missing pointer child is accepted and leaves record.pointer empty.
CHostGetDataRecord MxWire<CHostGetDataRecord>::Read(const uint8_t* element)
{
    if (!element || MxTagOf(element) != FourCC("qEGD"))
        MxThrowProtocolError();
    MxElementReader children(element);
    const uint8_t* words = children.Next();
    if (!words || MxTagOf(words) != FourCC("qS6R") || MxLengthOf(words) != 56)
        MxThrowProtocolError();
    CHostGetDataRecord record;
    std::memcpy(record.words, MxPayloadOf(words), 56);
    if (const uint8_t* pointer = children.Next())
        record.pointer = MxElement::CopyOf(pointer);
    return record;
}

void MxWire<CHostGetDataRecord>::Write(MxElement& c, const CHostGetDataRecord& v)
{
    if (v.omit)
        return;
    // The buffer is zeroed and 8 bytes longer than the record, so a wordsLength above 56 still
    // sends defined bytes: 60 gives the 56 real ones and 4 zeros, and 100 is cut to 64.
    uint8_t words[64] = {};
    std::memcpy(words, v.words, 56);
    MxElement e(FourCC("qEGD"), 0);
    e.Append(MxElement(FourCC("qS6R"), v.wordsLength <= 64 ? v.wordsLength : 64, words));
    if (v.pointer.IsEmpty())
        e.Append(MxMakeTyped(33, uint8_t(0)));
    else
        e.Append(v.pointer);
    c.Append(e);
}

std::mutex& CHostCallbackLog::Lock()
{
    // Allocated once and not deleted, so no destructor runs at exit and a notice that comes during
    // static destruction can still take the lock. Lines() does the same for the vector.
    static std::mutex* lock = new std::mutex;
    return *lock;
}
// The caller must hold Lock() for as long as it uses the returned vector.
std::vector<std::string>& CHostCallbackLog::Lines()
{
    static auto* lines = new std::vector<std::string>;
    return *lines;
}
void CHostCallbackLog::Add(std::string line)
{
    std::lock_guard<std::mutex> hold(Lock());
    Lines().push_back(std::move(line));
}
std::vector<std::string> CHostCallbackLog::Take()
{
    std::lock_guard<std::mutex> hold(Lock());
    std::vector<std::string> out;
    // The swap hands over the lines and empties the log in one step under the lock, so a line
    // added meanwhile lands in the next Take().
    out.swap(Lines());
    return out;
}

namespace {

std::string Code(uint32_t type)
{
    std::string s = "'";
    // Takes the highest byte first, so 0x64757261 comes out as 'dura'.
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(char(type >> shift));
    return s + "'";
}

// These are named arrays because a string literal cannot be the const char* template argument of
// CHostPeerNotice.
constexpr char kDataSourceClass[] = "QT64MoviePropertyDataSourceObject";
constexpr char kProgressClass[] = "QT64MoviePropertyProgressObject";

const MxMethodRow kRows[] = {
    MxServe<&CHostDataSource::GetTimeScale>(kMxPeerVirtual, "QT64MoviePropertyDataSourceObject::GetTimeScale",
                                            {"QT64TimeScale"}, true),
    MxServe<&CHostDataSource::GetProperty>(kMxPeerVirtual, "QT64MoviePropertyDataSourceObject::GetProperty",
                                           {"OSErr", "int", "QT64OSType", "QT64Handle"}),
    MxServe<&CHostDataSource::GetData>(kMxPeerVirtual, "QT64MoviePropertyDataSourceObject::GetData",
                                       {"OSErr", "QT64MovieExportGetDataParams64 &"}),
    MxServe<&CHostProgress::Progress>(kMxPeerVirtual, "QT64MoviePropertyProgressObject::Progress",
                                      {"OSErr", "QT64Movie", "short", "short", "QT64Fixed"}),
};
// The initializer does the registering; the bool only gives it something to initialize. It must
// stay below kRows, since statics of one file are initialized in order of definition.
const bool kRegistered = [] {
    MxRegisterMethods(kRows);
    CHostPeerNotice<kMxOpShadowDelete, kDataSourceClass>::Register();
    CHostPeerNotice<kMxOpShadowRelease, kDataSourceClass>::Register();
    CHostPeerNotice<kMxOpShadowDelete, kProgressClass>::Register();
    CHostPeerNotice<kMxOpShadowRelease, kProgressClass>::Register();
    return true;
}();

}   // namespace

CHostDataSource::CHostDataSource()
{
    (void)kRegistered;
    TLiveObjectRegistry<CHostDataSource>::Add(this);
}
CHostDataSource::~CHostDataSource() { TLiveObjectRegistry<CHostDataSource>::Remove(this); }

MxObjectSpec CHostDataSource::Spec() const { return MxObjectSpec{MxMakeProcessUID(), ID()}; }

int32_t CHostDataSource::GetTimeScale() const
{
    CHostCallbackLog::Add("GetTimeScale");
    // The handler runs before timeScale is read, so it can still change the value this call
    // returns.
    if (onTimeScale)
        onTimeScale();
    return timeScale;
}

CHostQT64Status CHostDataSource::GetProperty(int trackID, uint32_t property, CHostQT64Ref value)
{
    CHostCallbackLog::Add("GetProperty " + std::to_string(trackID) + " " + Code(property) + " " +
                          (value.value ? "handle" : "null"));
    return onProperty ? onProperty(trackID, property, value.value) : CHostQT64Status(-50);
}

CHostQT64Status CHostDataSource::GetData(CHostGetDataRecord& record)
{
    CHostCallbackLog::Add("GetData " + std::to_string(int32_t(record.words[3])));
    return onData ? onData(record) : CHostQT64Status(-50);
}

CHostProgress::CHostProgress()
{
    (void)kRegistered;
    TLiveObjectRegistry<CHostProgress>::Add(this);
}
CHostProgress::~CHostProgress() { TLiveObjectRegistry<CHostProgress>::Remove(this); }

MxObjectSpec CHostProgress::Spec() const { return MxObjectSpec{MxMakeProcessUID(), ID()}; }

CHostQT64Status CHostProgress::Progress(CHostQT64Ref movie, short message, short operation, int32_t percent)
{
    {
        // The lock covers only the append. It is released before onProgress runs, so that handler
        // may call Calls() without deadlocking on this non-recursive mutex.
        std::lock_guard<std::mutex> hold(mLock);
        mCalls.push_back({message, operation, percent});
    }
    CHostCallbackLog::Add("Progress " + std::to_string(message) + " " + std::to_string(operation) + " " +
                          std::to_string(percent) + " movie " + std::to_string(movie.value));
    return onProgress ? onProgress(message, operation, percent) : CHostQT64Status(0);
}

std::vector<CHostProgress::Call> CHostProgress::Calls() const
{
    std::lock_guard<std::mutex> hold(mLock);
    return mCalls;
}

// The handlers keep references to qt and chunk, so both must outlive their use by source. distinct
// must be above zero, because it is the divisor that picks the frame, and the chunk must hold
// distinct * frameBytes bytes.
void CHostServeFrameCycle(CHostDataSource& source, CHostQT64& qt, CHostSharedChunk& chunk, int width, int height,
                          int distinct, int count)
{
    const uint32_t frameBytes = uint32_t(width) * uint32_t(height) * 2;
    source.onProperty = [&qt, width, height, count](int, uint32_t p, uint64_t h) -> CHostQT64Status {
        uint8_t value[16] = {};
        uint32_t n = 4;
        // The duration value is 16 bytes: an 8-byte frame count, the 4-byte scale 25 and 4 zero
        // bytes. A count of 50 is thus 2 seconds.
        if (p == FourCC("dura")) {
            const int64_t frames = count;
            const int32_t scale = 25;
            std::memcpy(value, &frames, 8);
            std::memcpy(value + 8, &scale, 4);
            n = 16;
        } else if (p == FourCC("wdth") || p == FourCC("hegt")) {
            // The size goes out shifted left by 16 bits, so a width of 640 is sent as 41943040.
            const int32_t v = (p == FourCC("wdth") ? width : height) << 16;
            std::memcpy(value, &v, 4);
        } else {
            return CHostQT64Status(-50);
        }
        return CHostQT64Status(qt.SetHandleData(h, MxElement(FourCC("qRwd"), n, value)));
    };
    source.onData = [&chunk, frameBytes, distinct, count](CHostGetDataRecord& r) {
        const int32_t at = int32_t(r.words[3]);
        r.words[4] = uint32_t(at);
        r.words[6] = at >= 0 && at < count ? frameBytes : 0;   // 0 ends the source
        r.words[8] = FourCC("2vuy");
        r.words[11] = 1;
        r.words[12] = 1;
        // Frames repeat by remainder: with distinct 3, index 7 points at frame 1. A negative index
        // points at frame 0, but its size word is already 0. The index is widened to 64 bits
        // before the multiplication so the byte offset does not wrap.
        r.pointer = MarshalRawPointer(chunk.Bytes() + uint64_t(at >= 0 ? at % distinct : 0) * frameBytes);
        return CHostQT64Status(0);
    };
}
