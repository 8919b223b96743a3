/*
 * Serves the two client objects through the method registry. Each question of the callback gets a
 * typed entry for local calls and a message entry that decodes a request; both normally end in
 * Ask, which finds the live object by its id, notes the question, throws if told to and otherwise
 * reads the answer from a field. The message entry looks for a scripted reply first and sends that
 * instead. The data source's three methods are registered alongside through MxServe, so
 * RegisterClientKeys has to run before a proxy can reach either object.
 */
#include "DivXOverrideTestSupport.h"

#include <tuple>

namespace divxoverride {
namespace {

// The id is the object's own address, as Spec() gives it out. Going through the registry turns the
// id of a destroyed object into a protocol error instead of a stale pointer.
TTestCallback& CallbackOf(uint64_t id)
{
    TTestCallback* o = TLiveObjectRegistry<TTestCallback>::Find(id);
    if (!o)
        MxThrowProtocolError();
    return *o;
}

// One question of the callback: the typed entry (local path) and the message entry (remote path, where a
// scripted reply replaces the answer).
template <const char* kName, auto Answer> struct Question;
template <const char* kName, class R, class... A, R (*Answer)(TTestCallback&, A...)> struct Question<kName, Answer> {
    static std::string Line(A... a)
    {
        std::string line = kName;
        ((line += a ? " true" : " false"), ...);
        return line;
    }
    static R Ask(uint64_t target, A... a)
    {
        TTestCallback& o = CallbackOf(target);
        // Noted before the throw below, so a question that fails still appears in Asked().
        o.Note(Line(a...));
        if (const auto t = o.throws.find(kName); t != o.throws.end())
            ThrowLException(t->second, "client failed");
        return Answer(o, a...);
    }
    static R Typed(uint64_t target, A... a, MxReplyBlock& block)
    {
        try {
            return Ask(target, a...);
        } catch (...) {
            // The exception travels in the reply block; the R() returned after it only fills the
            // return value.
            MxStoreCurrentException(block);
            return R();
        }
    }
    static int32_t Message(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        uint64_t target = 0;
        MxReadTypedValue(r.Next(), 13, &target, 8);
        // Braces make the reads run left to right, matching the order of the elements in the
        // request. With parentheses the order would be unspecified and two arguments could be
        // swapped.
        const std::tuple<A...> args{MxWire<A>::Read(r.Next())...};
        TTestCallback& o = CallbackOf(target);
        // A scripted question bypasses Ask, so it is noted here and the throws map is not
        // consulted. An error status wins over an exception code, and the elements are sent only
        // when both are 0.
        if (const auto s = o.scripted.find(kName); s != o.scripted.end()) {
            std::apply([&](auto... a) { o.Note(Line(a...)); }, args);
            if (s->second.errorStatus)
                return s->second.errorStatus;
            if (s->second.exceptionCode)
                ThrowLException(s->second.exceptionCode, "scripted");
            for (const MxElement& e : s->second.elements)
                context.reply.Append(e);
            return 0;
        }
        const R result = std::apply([&](auto... a) { return Ask(target, a...); }, args);
        MxWire<R>::Write(context.reply, result);
        return 0;
    }
    static void Register(std::initializer_list<const char*> types)
    {
        MxSignature s(kMxPeerVirtual, (std::string("CDivXExportOverrideCallback::") + kName).c_str());
        // The list starts with the return type, then the arguments: {"QT64TimeRecord", "bool"} for
        // GetTotalDuration.
        s.AddTypes(types);
        MxRegisterMethod(s, reinterpret_cast<MxTypedEntry>(&Typed), &Message);
    }
};

// The names are arrays at namespace scope because a string literal cannot be a template argument.
constexpr char kWidth[] = "GetDstWidth";
constexpr char kHeight[] = "GetDstHeight";
constexpr char kDuration[] = "GetTotalDuration";
constexpr char kRate[] = "GetSoundSampleRate";
constexpr char kChannels[] = "GetSoundChannelCount";
constexpr char kFrameRate[] = "GetImageFrameRate";
constexpr char kYUV[] = "GetYUVToRGBScaling";

int WidthOf(TTestCallback& o) { return o.width; }
int HeightOf(TTestCallback& o) { return o.height; }
// The flag does not change the answer; it shows only in the noted question.
QT64TimeRecord DurationOf(TTestCallback& o, bool) { return o.duration; }
int RateOf(TTestCallback& o) { return o.sampleRate; }
int ChannelsOf(TTestCallback& o) { return o.channels; }
QT64Fixed FrameRateOf(TTestCallback& o) { return o.frameRate; }
bool YUVOf(TTestCallback& o) { return o.yuvScaling; }

}   // namespace

bool RegisterClientKeys()
{
    // The static initializer runs once, even with concurrent first calls, so repeated calls
    // register nothing twice.
    static const bool done = [] {
        Question<kWidth, &WidthOf>::Register({"int"});
        Question<kHeight, &HeightOf>::Register({"int"});
        Question<kDuration, &DurationOf>::Register({"QT64TimeRecord", "bool"});
        Question<kRate, &RateOf>::Register({"int"});
        Question<kChannels, &ChannelsOf>::Register({"int"});
        Question<kFrameRate, &FrameRateOf>::Register({"QT64Fixed"});
        Question<kYUV, &YUVOf>::Register({"bool"});
        const MxMethodRow source[] = {
            MxServe<&TTestDataSource::GetTimeScale>(kMxPeerVirtual, "QT64MoviePropertyDataSourceObject::GetTimeScale",
                                                    {"QT64TimeScale"}, true),
            MxServe<&TTestDataSource::GetProperty>(kMxPeerVirtual, "QT64MoviePropertyDataSourceObject::GetProperty",
                                                   {"OSErr", "int", "QT64OSType", "QT64Handle"}),
            MxServe<&TTestDataSource::GetData>(kMxPeerVirtual, "QT64MoviePropertyDataSourceObject::GetData",
                                               {"OSErr", "QT64MovieExportGetDataParams64 &"}),
        };
        MxRegisterMethods(source);
        return true;
    }();
    return done;
}

}   // namespace divxoverride
