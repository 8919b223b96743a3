// The movie-export handler over a source double: its procedures are local functions named by procedure
// words, its refCon an index into a table of sources. get-data delivers a counting signal (every byte of the
// virtual file tells its position) and records each request with the cache as the handler held it then.

#include "components/datahandlers/MovieExportDataHandler.h"

#include "DataHandlerTestSupport.h"

#include <LiveObjectRegistry.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using namespace dhtest;

constexpr OSType kSoun = FourCC("soun");
constexpr SInt32 kTrackID = 7;

// Both the source and the checks compute a byte from its position alone, so no copy of the virtual
// file is needed. The 64-bit product keeps this working for offsets beyond 32 bits.
UInt8 ByteAt(SInt64 position) { return UInt8((UInt64(position) * 0x9E3779B1u) >> 13); }

// The three cache fields stay at -1 when the source has no instance to look into.
struct Request {
    SInt32 recordSize, trackID;
    TimeScale scale;
    TimeValue time;
    SInt32 count;
    SInt64 cacheStart, cacheLength, cacheCapacity;   // the handler's cache when it asked
};

// The lowest SInt32 serves as the marker so that 0 and negative sizes such as -5 remain available
// as real answers for the refusal tests.
constexpr SInt32 kDeliverAll = std::numeric_limits<SInt32>::min();   // four bytes per requested sample

// The fields down to instance steer what the procedures answer; the vectors after it record what
// they were asked and hold the bytes last handed out. The defaults describe one second of sound,
// 600 units at scale 600.
struct SourceDouble {
    CompTimeValue duration = 600;
    TimeScale durationScale = 600;
    OSErr propertyStatus = noErr;
    OSErr dataStatus = noErr;
    SInt32 dataSize = kDeliverAll;
    bool nilData = false;
    ComponentInstance instance = nullptr;   // whose cache the requests record
    std::vector<Request> requests;
    std::vector<TimeRecord> propertyArguments;
    // Kept in the source rather than in GetData, because the handler copies through dataPtr after
    // GetData has returned. The next successful delivery overwrites it.
    std::vector<UInt8> delivered;
};

SourceDouble gSources[4];

// The index is not checked, so a test's refCon must lie between 0 and 3.
SourceDouble& SourceOf(SRefCon refCon) { return gSources[uintptr_t(refCon)]; }

OSErr GetProperty(SRefCon refCon, SInt32 trackID, OSType property, void* value)
{
    SourceDouble& s = SourceOf(refCon);
    auto* record = static_cast<TimeRecord*>(value);
    // Saved before the answer overwrites it, and before any check, so a test sees the record
    // exactly as the handler passed it in, even for a call that ends in an error.
    s.propertyArguments.push_back(*record);
    if (trackID != kTrackID || property != FourCC("dura"))
        return -2;
    if (s.propertyStatus)
        return s.propertyStatus;
    record->value = s.duration;
    record->scale = s.durationScale;
    return noErr;
}

// The request is recorded before the status is looked at, so a failing delivery still counts as
// one request. The cache values are those before the handler has added this delivery.
OSErr GetData(SRefCon refCon, MovieExportGetDataParams* p)
{
    SourceDouble& s = SourceOf(refCon);
    Request r{p->recordSize, p->trackID, p->sourceTimeScale, p->requestedTime, p->requestedSampleCount, -1, -1, -1};
    if (s.instance) {
        auto** storage = reinterpret_cast<MovieExportDataHandlerStorage**>(GetComponentInstanceStorage(s.instance));
        r.cacheStart = (*storage)->cacheStart;
        r.cacheLength = (*storage)->cacheLength;
        r.cacheCapacity = (*storage)->cacheCapacity;
    }
    s.requests.push_back(r);
    if (s.dataStatus)
        return s.dataStatus;
    // Four bytes per sample: 48000 samples give 192000 bytes. When a test sets its own size, no
    // bytes are made and dataSize is only a claim, so the handler has to refuse it before copying.
    const SInt64 n = s.dataSize != kDeliverAll ? 0 : SInt64(p->requestedSampleCount) * 4;
    s.delivered.resize(size_t(n));
    for (SInt64 i = 0; i < n; ++i)
        s.delivered[size_t(i)] = ByteAt(SInt64(p->requestedTime) * 4 + i);
    // An empty vector may have a null data pointer. The address of the source takes its place, so
    // that a bad size is refused for its size and only nilData tests the missing pointer.
    p->dataPtr = s.nilData
                     ? nullptr
                     : (s.delivered.empty() ? reinterpret_cast<Ptr>(&s) : reinterpret_cast<Ptr>(s.delivered.data()));
    p->dataSize = s.dataSize != kDeliverAll ? s.dataSize : SInt32(n);
    return noErr;
}

OSErr OtherGetData(SRefCon, MovieExportGetDataParams*) { return noErr; }

// The defaults make a valid reference to gSources[1]; a test changes just the field it is about.
struct RefWords {
    OSType type = kSoun;
    SInt32 trackID = kTrackID;
    TimeScale scale = 48000;
    UInt32 getProperty = ProcToWord(&GetProperty);
    UInt32 getData = ProcToWord(&GetData);
    UInt32 refCon = 1;
};

// The eighth word is zero padding for sizes above 28. A size of 27 loses the last byte of refCon,
// and 29 adds one zero byte; anything past 32 stays clear from NewHandleClear.
Handle RefHandle(const RefWords& w, Size size = 28, OSType tag = FourCC("MExp"))
{
    const UInt32 words[8] = {tag, w.type, UInt32(w.trackID), UInt32(w.scale), w.getProperty, w.getData, w.refCon, 0};
    Handle h = NewHandleClear(size);
    std::memcpy(*h, words, size_t(std::min<Size>(size, 32)));
    return h;
}

class MovieExportDataHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sources are global and outlive a test, so they are reset first. The instance is
        // stored only after that, since the reset would wipe it.
        for (SourceDouble& s : gSources)
            s = SourceDouble{};
        ASSERT_NE(mComponent, nullptr);
        ASSERT_EQ(OpenAComponent(mComponent, &ci), noErr);
        gSources[1].instance = ci;
    }
    void TearDown() override { CloseComponent(ci); }

    OSErr Set(const RefWords& w)
    {
        Handle h = RefHandle(w);
        const OSErr err = OSErr(DataHSetDataRef(ci, h));
        DisposeHandle(h);
        return err;
    }
    // The count must not be negative, because it sizes the buffer; tests of negative counts call
    // the handler directly.
    ComponentResult Read(SInt64 offset, SInt32 count, std::vector<UInt8>* out)
    {
        out->assign(size_t(count), 0xEE);
        const wide at = Wide(offset);
        return DataHScheduleData64(ci, reinterpret_cast<Ptr>(out->data()), &at, count, nullptr, nullptr, nullptr);
    }
    // Stops at the first wrong byte, so one displaced read does not report thousands of failures.
    static void ExpectCounting(const std::vector<UInt8>& got, SInt64 offset)
    {
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i] != ByteAt(offset + SInt64(i))) {
                ADD_FAILURE() << "byte " << offset + SInt64(i);
                return;
            }
    }
    // Looks the storage up again on each call and gives direct access to it, so a test can also
    // set cache fields by hand.
    MovieExportDataHandlerStorage& Storage()
    {
        return **reinterpret_cast<MovieExportDataHandlerStorage**>(GetComponentInstanceStorage(ci));
    }

    Component mComponent = MovieExportDataHandler::Register();
    ComponentInstance ci = nullptr;
};

TEST_F(MovieExportDataHandlerTest, FileSizeIsTheSourcesDurationAtTheTrackScaleTimesFour)
{
    // The size is duration / durationScale * trackScale * 4, and scale 0 leaves the duration
    // undivided: 3 * 44100 * 4 = 529200. The last two durations fit 64 bits themselves, but their
    // product with 48000 * 4 does not, in either direction.
    struct Case {
        const char* name;
        CompTimeValue duration;
        TimeScale durationScale, trackScale;
        OSErr status;
        ComponentResult result;
        SInt64 size;
    } cases[] = {
        {"two seconds at 48 kHz", 600, 600, 48000, noErr, noErr, 192000},
        {"record scale 0 takes the value as it is", 3, 0, 44100, noErr, noErr, 3 * 44100 * 4},
        {"past 32 bits", 100000, 1, 48000, noErr, noErr, SInt64(100000) * 48000 * 4},
        {"get-property's error", 600, 600, 48000, -2019, -2019, 0},
        {"beyond 64 bits", std::numeric_limits<CompTimeValue>::max() / 2, 1, 48000, noErr, paramErr, 0},
        {"beyond 64 bits below zero", std::numeric_limits<CompTimeValue>::min() / 2, 1, 48000, noErr, paramErr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new source empties propertyArguments, so the count of two below belongs to this case
        // alone. It also drops the instance, which does no harm because only sizes are asked for
        // here.
        gSources[1] = SourceDouble{};
        gSources[1].duration = c.duration;
        gSources[1].durationScale = c.durationScale;
        gSources[1].propertyStatus = c.status;
        RefWords w;
        w.scale = c.trackScale;
        ASSERT_EQ(Set(w), noErr);
        // Starts at -1 so that a failing call is seen to write 0.
        wide size = Wide(-1);
        EXPECT_EQ(DataHGetFileSize64(ci, &size), c.result);
        EXPECT_EQ(Value(size), c.size);
        SInt32 size32 = -1;
        EXPECT_EQ(DataHGetFileSize(ci, &size32), c.result);
        // The 32-bit call gives the low half without an error: 19200000000 bytes come back as
        // 2020130816.
        EXPECT_EQ(UInt32(size32), UInt32(UInt64(c.size)));
        // Asked with a cleared record, twice: once per size call.
        ASSERT_EQ(gSources[1].propertyArguments.size(), 2u);
        for (const TimeRecord& r : gSources[1].propertyArguments) {
            EXPECT_EQ(r.value, 0);
            EXPECT_EQ(r.scale, 0);
            EXPECT_EQ(r.base.Word(), 0u);
        }
    }
}

TEST_F(MovieExportDataHandlerTest, InvalidSourcesAnswerMinus50AndCallNothing)
{
    // Each case spoils one field. The last two use nonzero procedure words, so testing for zero
    // alone would not be enough to keep the handler from calling them.
    struct Case {
        const char* name;
        RefWords words;
    } cases[] = {
        {"time scale 0",
         [] {
             RefWords w;
             w.scale = 0;
             return w;
         }()},
        {"a video track",
         [] {
             RefWords w;
             w.type = FourCC("vide");
             return w;
         }()},
        {"no get-property",
         [] {
             RefWords w;
             w.getProperty = 0;
             return w;
         }()},
        {"no get-data",
         [] {
             RefWords w;
             w.getData = 0;
             return w;
         }()},
        {"get-property a word not made here",
         [] {
             RefWords w;
             w.getProperty = 0x00401000;
             return w;
         }()},
        {"get-data a word not made here",
         [] {
             RefWords w;
             w.getData = ProcToWord(&OtherGetData) + 4;
             return w;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gSources[1].requests.clear();
        gSources[1].propertyArguments.clear();
        ASSERT_EQ(Set(c.words), noErr);   // the reference itself is well formed
        wide size = Wide(-1);
        EXPECT_EQ(DataHGetFileSize64(ci, &size), paramErr);
        EXPECT_EQ(Value(size), 0);
        std::vector<UInt8> got;
        EXPECT_EQ(Read(0, 100, &got), paramErr);
        // Neither procedure may have run, which shows that the reference is checked as a whole
        // before the first call.
        EXPECT_TRUE(gSources[1].requests.empty());
        EXPECT_TRUE(gSources[1].propertyArguments.empty());
    }
}

TEST_F(MovieExportDataHandlerTest, FirstReadAsksForOneSecondFromTimeZero)
{
    ASSERT_EQ(Set(RefWords{}), noErr);
    std::vector<UInt8> got(100, 0xEE);
    CompletionLog log;
    const wide at = Wide(0);
    const ComponentResult r =
        DataHScheduleData64(ci, reinterpret_cast<Ptr>(got.data()), &at, 100, &log, nullptr, &CompletionLog::Proc);
    // Set only once the call has returned, so the log can tell a completion that ran inside the
    // call from a later one.
    log.done = true;
    ASSERT_EQ(r, noErr);
    ExpectCounting(got, 0);
    ASSERT_EQ(gSources[1].requests.size(), 1u);
    const Request& q = gSources[1].requests[0];
    EXPECT_EQ(q.recordSize, SInt32(sizeof(MovieExportGetDataParams)));
    EXPECT_EQ(q.trackID, kTrackID);
    EXPECT_EQ(q.scale, 48000);
    EXPECT_EQ(q.time, 0);
    // A read of 100 bytes still fetches a whole second, 48000 samples or 192000 bytes.
    EXPECT_EQ(q.count, 48000);
    EXPECT_EQ(log.calls, 1);
    EXPECT_TRUE(log.calledBeforeReturn);
    EXPECT_EQ(log.result, noErr);
    // The rest of that second comes from the cache, also through the 32-bit offset.
    got.assign(1000, 0);
    // 191000 + 1000 ends exactly at the cached 192000 bytes, so no second request is needed.
    ASSERT_EQ(DataHScheduleData(ci, reinterpret_cast<Ptr>(got.data()), 191000, 1000, nullptr, nullptr, nullptr), noErr);
    ExpectCounting(got, 191000);
    EXPECT_EQ(gSources[1].requests.size(), 1u);
}

// Each request continues the cache; past 3 MiB the first 2 MiB go; the buffer grows by doubling from
// 512 KiB; a read back before the cache starts again at time 0.
TEST_F(MovieExportDataHandlerTest, AReadFarAheadFetchesEverySecondAndTheCacheSlides)
{
    ASSERT_EQ(Set(RefWords{}), noErr);
    std::vector<UInt8> got;
    ASSERT_EQ(Read(8000000, 5000, &got), noErr);
    ExpectCounting(got, 8000000);
    const std::vector<Request>& q = gSources[1].requests;
    // Rounded up to whole seconds: 8005000 bytes need 42 requests, which together deliver 8064000
    // bytes.
    ASSERT_EQ(q.size(), size_t((8000000 + 5000 + 191999) / 192000));
    // A small model of the cache runs alongside the requests. It is compared first and changed
    // afterwards, because each request shows the cache before the slide and the append that it
    // leads to.
    SInt64 start = 0, length = 0, capacity = 0, slides = 0;
    for (size_t i = 0; i < q.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(q[i].time, TimeValue(i * 48000));
        EXPECT_EQ(q[i].count, 48000);
        EXPECT_EQ(q[i].cacheStart, start);
        EXPECT_EQ(q[i].cacheLength, length);
        EXPECT_EQ(q[i].cacheCapacity, capacity);
        EXPECT_EQ(SInt64(q[i].time) * 4, start + length);
        // 16 seconds are 3072000 bytes, still under 3145728; 17 are 3264000, so the request with
        // index 17 finds the cache too long. It drops to 1166848 bytes and then grows to 1358848.
        if (length > 0x300000) {
            start += 0x200000;
            length -= 0x200000;
            ++slides;
        }
        length += 192000;
        // One doubling per request is enough, since a second is smaller than the first buffer of
        // 524288 bytes. The buffer doubles at 3, 6 and 11 seconds and ends at 4194304, which also
        // holds the longest cache before a slide.
        if (length > capacity)
            capacity = capacity ? capacity * 2 : 0x80000;
        EXPECT_LE(length, capacity);
    }
    EXPECT_GE(slides, 2);
    EXPECT_EQ(Storage().cacheStart, start);
    EXPECT_EQ(Storage().cacheLength, length);
    EXPECT_EQ(Storage().cacheCapacity, 0x400000);

    gSources[1].requests.clear();
    // Offset 0 lies before the slid cache, so the handler cannot continue from it and must begin
    // again at time 0.
    ASSERT_EQ(Read(0, 300, &got), noErr);
    ExpectCounting(got, 0);
    ASSERT_EQ(gSources[1].requests.size(), 1u);
    EXPECT_EQ(gSources[1].requests[0].time, 0);
    EXPECT_EQ(gSources[1].requests[0].cacheStart, 0);
    EXPECT_EQ(gSources[1].requests[0].cacheLength, 0);
    EXPECT_EQ(gSources[1].requests[0].cacheCapacity, 0x400000);   // emptied, the buffer kept
}

// A long export pulls second after second: once the buffer has grown to hold the slid cache, every pull
// and a read back to the start reuse that one buffer. The address is compared at every pull (under the
// address sanitizer a freed block is quarantined, so a buffer made anew cannot come back at it).
TEST_F(MovieExportDataHandlerTest, ManyPullsReuseOneBuffer)
{
    ASSERT_EQ(Set(RefWords{}), noErr);
    std::vector<UInt8> got;
    SInt64 offset = 0;
    // A failed ASSERT leaves only this lambda, not the test, which is why each call is wrapped in
    // ASSERT_NO_FATAL_FAILURE. The offset moves on only after a good read.
    const auto pull = [&] {
        const size_t before = gSources[1].requests.size();
        ASSERT_EQ(Read(offset, 192000, &got), noErr);
        ExpectCounting(got, offset);
        ASSERT_EQ(gSources[1].requests.size(), before + 1) << "one fetch per second read";
        offset += 192000;
    };
    // The first slide comes with the 18th pull, at offset 3456000 afterwards. The 16 MiB bound
    // ends the loop if the cache does not slide.
    while (Storage().cacheStart == 0) {   // until the cache has slid once: the buffer no longer grows
        ASSERT_NO_FATAL_FAILURE(pull());
        ASSERT_LT(offset, SInt64(0x1000000));
    }
    const UInt8* const buffer = Storage().cache;
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(Storage().cacheCapacity, 0x400000);
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(pull());
        ASSERT_EQ(Storage().cache, buffer);
        ASSERT_EQ(Storage().cacheCapacity, 0x400000);
    }
    // The cache ends exactly where the last read ended, so nothing was fetched ahead.
    EXPECT_EQ(Storage().cacheStart + Storage().cacheLength, offset);
    // About 318 pulls reach offset 61056000, and the cache is shorter than 4 MiB, so its start
    // lies well beyond 25 slides of 2 MiB, which is 52428800.
    EXPECT_GE(Storage().cacheStart, SInt64(25) * 0x200000);   // slid many times meanwhile

    offset = 0;   // back before the cache: emptied, refetched from time 0, same buffer
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(pull());
        ASSERT_EQ(Storage().cache, buffer);
    }
    EXPECT_EQ(gSources[1].requests.back().time, TimeValue(19 * 48000));
}

// In each case the handler asks once, does not try again, caches nothing, and gives the completion
// the same error as the caller. The size 0x10000001 is one byte over 256 MiB.
TEST_F(MovieExportDataHandlerTest, DeliveriesThatEndTheRead)
{
    struct Case {
        const char* name;
        OSErr status;
        SInt32 size;
        bool nilData;
        ComponentResult result;
    } cases[] = {
        {"status", -9405, kDeliverAll, false, -9405},
        {"data size 0", noErr, 0, false, paramErr},
        {"negative data size", noErr, -5, false, paramErr},
        {"no data", noErr, kDeliverAll, true, paramErr},
        {"more than 256 MiB at once", noErr, 0x10000001, false, paramErr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gSources[1].requests.clear();
        gSources[1].dataStatus = c.status;
        gSources[1].dataSize = c.size;
        gSources[1].nilData = c.nilData;
        // The source is changed field by field, not replaced, so its instance stays; the reference
        // is set anew for each case.
        ASSERT_EQ(Set(RefWords{}), noErr);
        std::vector<UInt8> got;
        CompletionLog log;
        got.assign(16, 0xEE);
        const wide at = Wide(0);
        EXPECT_EQ(
            DataHScheduleData64(ci, reinterpret_cast<Ptr>(got.data()), &at, 16, &log, nullptr, &CompletionLog::Proc),
            c.result);
        EXPECT_EQ(log.calls, 1);
        EXPECT_EQ(log.result, OSErr(c.result));
        EXPECT_EQ(gSources[1].requests.size(), 1u);
        EXPECT_EQ(Storage().cacheLength, 0);
    }
}

TEST_F(MovieExportDataHandlerTest, ACacheThatWouldPass256MiBIsRefused)
{
    ASSERT_EQ(Set(RefWords{}), noErr);
    std::vector<UInt8> got;
    ASSERT_EQ(Read(0, 10, &got), noErr);
    // The next second would bring the total one byte past the limit; nothing of it is read.
    gSources[1].dataSize = SInt32(MovieExportDataHandler::kCacheLimit - 192000 + 1);
    // 192000 cached bytes plus the claimed size make kCacheLimit + 1. The source has no such bytes
    // behind its pointer, so the sum must be checked before the copy. The second already cached
    // and its buffer stay as they were.
    EXPECT_EQ(Read(192000, 10, &got), paramErr);
    EXPECT_EQ(Storage().cacheLength, 192000);
    EXPECT_EQ(Storage().cacheCapacity, 0x80000);
}

TEST_F(MovieExportDataHandlerTest, ReadArgumentsThatAreRefused)
{
    ASSERT_EQ(Set(RefWords{}), noErr);
    std::vector<UInt8> got(8);
    const wide negative = Wide(-4);
    EXPECT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(got.data()), &negative, 8, nullptr, nullptr, nullptr),
              paramErr);
    const wide zero = Wide(0);
    EXPECT_EQ(DataHScheduleData64(ci, nullptr, &zero, 8, nullptr, nullptr, nullptr), paramErr);
    EXPECT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(got.data()), &zero, -1, nullptr, nullptr, nullptr),
              paramErr);
    EXPECT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(got.data()), nullptr, 8, nullptr, nullptr, nullptr),
              paramErr);
    EXPECT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(got.data()), &zero, 0, nullptr, nullptr, nullptr), noErr);
    // A cache that ends where the next time no longer fits a 32-bit request.
    Storage().cacheStart = (SInt64(std::numeric_limits<TimeValue>::max()) + 1) * 4;
    // The cache is empty and starts at 2^33, so the next request would need sample 2147483648, one
    // more than a TimeValue holds. Reading exactly at its start matters: an earlier offset would
    // empty the cache and fetch from time 0.
    const wide far = Wide(Storage().cacheStart);
    EXPECT_EQ(DataHScheduleData64(ci, reinterpret_cast<Ptr>(got.data()), &far, 8, nullptr, nullptr, nullptr), paramErr);
    EXPECT_TRUE(gSources[1].requests.empty());
}

TEST_F(MovieExportDataHandlerTest, EndOfFilePropertyOnly)
{
    // Class and id must both match; either one alone is refused.
    struct Case {
        OSType propertyClass, id;
        ComponentResult result;
    } cases[] = {{FourCC("dhlr"), FourCC("eofs"), noErr},
                 {FourCC("dhlr"), FourCC("xxxx"), paramErr},
                 {FourCC("xxxx"), FourCC("eofs"), paramErr}};
    const UInt64 value = 0;
    for (const Case& c : cases)
        EXPECT_EQ(QTSetComponentProperty(ci, c.propertyClass, c.id, sizeof value, &value), c.result) << c.id;
}

TEST_F(MovieExportDataHandlerTest, ReferencesTakenAndRefused)
{
    RefWords first;
    first.refCon = 2;
    ASSERT_EQ(Set(first), noErr);
    struct Case {
        const char* name;
        Size size;
        OSType tag;
    } bad[] = {{"27 bytes", 27, FourCC("MExp")}, {"29 bytes", 29, FourCC("MExp")}, {"another tag", 28, FourCC("MPV ")}};
    // Track 99 marks the bad references: had one been taken, the reference read back at the end
    // would show 99 and refCon 1 instead of 7 and 2.
    RefWords other;
    other.trackID = 99;
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        Handle h = RefHandle(other, c.size, c.tag);
        EXPECT_EQ(DataHSetDataRef(ci, h), paramErr);
        SInt32 useFlags = -1;
        // An unusable reference is not an error here: the call answers noErr and clears the flags.
        // Compare, in contrast, returns paramErr and still writes false.
        EXPECT_EQ(DataHCanUseDataRef(ci, h, &useFlags), noErr);
        EXPECT_EQ(useFlags, 0);
        Boolean changed = true;
        EXPECT_EQ(DataHResolveDataRef(ci, h, &changed, false), paramErr);
        EXPECT_FALSE(changed);
        Boolean equal = true;
        EXPECT_EQ(DataHCompareDataRef(ci, h, &equal), paramErr);
        EXPECT_FALSE(equal);
        DisposeHandle(h);
    }
    EXPECT_EQ(DataHSetDataRef(ci, nullptr), paramErr);

    // What was set stays, 28 bytes in host order.
    Handle got = nullptr;
    ASSERT_EQ(DataHGetDataRef(ci, &got), noErr);
    Handle expected = RefHandle(first);
    EXPECT_EQ(BytesOf(got), BytesOf(expected));
    ASSERT_EQ(GetHandleSize(got), 28);
    UInt32 words[7];
    // Checking word by word fixes the order of the fields in the record itself, beyond the
    // comparison with RefHandle.
    std::memcpy(words, *got, 28);
    EXPECT_EQ(words[0], FourCC("MExp"));
    EXPECT_EQ(words[1], kSoun);
    EXPECT_EQ(words[2], UInt32(kTrackID));
    EXPECT_EQ(words[3], 48000u);
    EXPECT_EQ(words[4], ProcToWord(&GetProperty));
    EXPECT_EQ(words[5], ProcToWord(&GetData));
    EXPECT_EQ(words[6], 2u);
    SInt32 useFlags = -1;
    EXPECT_EQ(DataHCanUseDataRef(ci, got, &useFlags), noErr);
    EXPECT_EQ(useFlags, 1);
    Boolean changed = true;
    EXPECT_EQ(DataHResolveDataRef(ci, got, &changed, false), noErr);
    EXPECT_FALSE(changed);
    DisposeHandle(got);
    DisposeHandle(expected);
}

TEST_F(MovieExportDataHandlerTest, CompareDataRefLooksAtEveryField)
{
    RefWords set;
    set.refCon = 3;
    ASSERT_EQ(Set(set), noErr);
    // Copies the reference that was set and changes one field, so an equal answer would point to
    // the field that the comparison left out.
    const auto differs = [&](auto change) {
        RefWords w = set;
        change(w);
        return w;
    };
    struct Case {
        const char* name;
        RefWords words;
        bool equal;
    } cases[] = {
        {"the same", set, true},
        {"track type", differs([](RefWords& w) { w.type = FourCC("vide"); }), false},
        {"track id", differs([](RefWords& w) { w.trackID = 8; }), false},
        {"time scale", differs([](RefWords& w) { w.scale = 44100; }), false},
        {"get-property", differs([](RefWords& w) { w.getProperty = ProcToWord(&OtherGetData); }), false},
        {"get-data", differs([](RefWords& w) { w.getData = ProcToWord(&OtherGetData); }), false},
        {"refCon", differs([](RefWords& w) { w.refCon = 1; }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h = RefHandle(c.words);
        Boolean equal = !c.equal;
        // A video track is compared without an error, although reads from such a source are
        // refused: comparing looks at the fields only and does not check the source.
        EXPECT_EQ(DataHCompareDataRef(ci, h, &equal), noErr);
        EXPECT_EQ(bool(equal), c.equal);
        DisposeHandle(h);
    }
}

TEST_F(MovieExportDataHandlerTest, FixedAnswersOfTheAudioFile)
{
    // No reference is set in this test, so these answers must not depend on one. The name is a
    // Pascal string whose first byte, 9, is its length.
    UInt8 name[256] = {};
    ASSERT_EQ(DataHGetFileName(ci, name), noErr);
    EXPECT_EQ(Bytes(name, name + 10), (Bytes{9, 'a', 'u', 'd', 'i', 'o', '.', 'a', 'i', 'f'}));
    UInt8 mime[256] = {};
    ASSERT_EQ(DataHGetMIMEType(ci, mime), noErr);
    EXPECT_EQ(TextOf(mime), "audio/x-aiff");
    OSType type = 0;
    ASSERT_EQ(DataHGetMacOSFileType(ci, &type), noErr);
    EXPECT_EQ(type, FourCC("AIFC"));
    SInt32 ahead = -1;
    ASSERT_EQ(DataHGetScheduleAheadTime(ci, &ahead), noErr);
    EXPECT_EQ(ahead, 0);
    EXPECT_EQ(CallComponentCanDo(ci, kDataHGetFileSize64Select), 1);
}

}   // namespace
