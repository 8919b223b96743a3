#pragma once
// Client objects of the DivX exporter override's tests, served in the test process itself: a callback
// object answering the seven questions (its replies can be scripted on the message path, so that a proxy
// sees malformed or failing answers) and a movie data source answering 'AVeX' and frames. Proxies bound to
// them reach them locally over an in-process link, or as messages over a test link.

#include "divx/CDivXExportOverrideCallback.h"
#include "divx/DivXExportOverride.h"

#include "qt64/QT64Handles.h"
#include "qt64/QT64MoviePropertyDataSourceObject.h"

#include "rpc/MxMethod.h"

#include "foundation/LException.h"

#include <LiveObjectRegistry.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace divxoverride {

using Bytes = std::vector<uint8_t>;

/// A reply that the message path sends instead of the answer: the elements as given, an error status, or
/// an exception.
struct Scripted {
    std::vector<MxElement> elements;
    int32_t errorStatus = 0;
    int32_t exceptionCode = 0;
};

class TTestCallback {
public:
    TTestCallback() { TLiveObjectRegistry<TTestCallback>::Add(this); }
    ~TTestCallback() { TLiveObjectRegistry<TTestCallback>::Remove(this); }
    TTestCallback(const TTestCallback&) = delete;
    TTestCallback& operator=(const TTestCallback&) = delete;

    MxObjectSpec Spec() const { return MxObjectSpec{MxMakeProcessUID(), uint64_t(uintptr_t(this))}; }

    int width = 8, height = 4;
    QT64TimeRecord duration{4, 25, {}};
    int sampleRate = 22050, channels = 2;
    QT64Fixed frameRate = 25 << 16;
    bool yuvScaling = false;
    /// Questions whose answer throws this LException code, on both paths.
    std::map<std::string, int32_t> throws;
    /// Replies of the message path, per question.
    std::map<std::string, Scripted> scripted;

    /// The questions asked, in order ("GetTotalDuration true" with its argument).
    std::vector<std::string> Asked() const
    {
        std::lock_guard<std::mutex> hold(mLock);
        return mAsked;
    }
    size_t AskedCount() const
    {
        std::lock_guard<std::mutex> hold(mLock);
        return mAsked.size();
    }
    void Note(const std::string& question)
    {
        std::lock_guard<std::mutex> hold(mLock);
        mAsked.push_back(question);
    }

private:
    mutable std::mutex mLock;
    std::vector<std::string> mAsked;
};

/// A movie data source of the client: 'AVeX' answered with the bytes given (status as given), and video
/// frames of the callback's size delivered through the get-data key.
class TTestDataSource {
public:
    TTestDataSource() { TLiveObjectRegistry<TTestDataSource>::Add(this); }
    ~TTestDataSource() { TLiveObjectRegistry<TTestDataSource>::Remove(this); }
    TTestDataSource(const TTestDataSource&) = delete;
    TTestDataSource& operator=(const TTestDataSource&) = delete;

    MxObjectSpec Spec() const { return MxObjectSpec{MxMakeProcessUID(), uint64_t(uintptr_t(this))}; }

    QT64TimeScale GetTimeScale() const { return 25; }
    OSErr GetProperty(int trackID, QT64OSType property, QT64Handle value)
    {
        propertyCalls.push_back({trackID, property});
        if (propertyThrows)
            ThrowLException(propertyThrows, "client failed");
        if (property == FourCC("AVeX") && propertyStatus == 0 && value)
            if (QT64::SetHandleData(value, answer.data(), int(answer.size())) != noErr)
                return -108;
        return propertyStatus;
    }
    OSErr GetData(QT64MovieExportGetDataParams64& record)
    {
        using W = QT64MovieExportGetDataParams64;
        const int32_t at = int32_t(record.words[W::kRequestedTime]);
        record.words[W::kActualTime] = uint32_t(at);
        record.words[W::kActualSampleCount] = 1;
        record.words[W::kDurationPerSample] = 1;
        record.words[W::kDescriptionType] = FourCC("2vuy");
        if (at < 0 || size_t(at) >= frames.size()) {
            record.words[W::kDataSize] = 0;
            return noErr;
        }
        record.words[W::kDataSize] = uint32_t(frames[size_t(at)].size());
        record.data = frames[size_t(at)].data();
        return noErr;
    }

    Bytes answer;
    OSErr propertyStatus = 0;
    int32_t propertyThrows = 0;
    struct PropertyCall {
        int trackID;
        uint32_t property;
    };
    std::vector<PropertyCall> propertyCalls;
    std::vector<Bytes> frames;
};

/// Registers the keys both client objects serve (once).
bool RegisterClientKeys();

/// 'AVeX' in its reference form: a container {tag, length} whose first child is a type-14 element of 8
/// bytes holding the value.
inline Bytes PeerReference(uint64_t value, uint32_t tag = FourCC("AVeX"))
{
    Bytes b(24);
    const uint32_t length = 16, childTag = 0x4400000E, childLength = 8;
    std::memcpy(&b[0], &tag, 4);
    std::memcpy(&b[4], &length, 4);
    std::memcpy(&b[8], &childTag, 4);
    std::memcpy(&b[12], &childLength, 4);
    std::memcpy(&b[16], &value, 8);
    return b;
}

inline uint64_t WordOf(const CDivXExportOverrideCallback* proxy) { return uint64_t(uint32_t(proxy->PeerID())); }

}   // namespace divxoverride
