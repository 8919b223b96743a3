/*
 * Has a child process open a recording as a movie and, as the options ask, export it to MPEG-4,
 * flatten it whole or split over files, export a sound generated here, and add metadata, chapters
 * and captions to the MPEG-4. Run keeps the name of the current step, so that a bad status or an
 * LException comes back with the place it arose. State owns the child's movie and handles, and
 * scoped holders own the proxies and the blank movie of a step. The exports share ExportTo, which
 * writes under a partial name first. Later steps build on earlier ones: the split takes its size
 * from the unsplit flatten if there is one, and the finish step needs the MPEG-4 file.
 */
#include "rpc/host/CRecordingJob.h"

#include "rpc/host/CHostDHOverride64.h"
#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostSharedChunk.h"
#include "rpc/host/CHostUQTShims64.h"
#include "rpc/host/CHostUQTUtils64Building.h"
#include "rpc/host/CHostUQTUtils64Pictures.h"

#include "qtutils/metadata/CMetaItemList.h"

#include "rpc/MxMethod.h"

#include "foundation/LException.h"
#include "foundation/TFSSpec.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFString.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int16_t kUserCanceled = -128;
constexpr short kProgressUpdate = 1;

// These keys are sent to the child by State::Proxy to destroy the proxy with a given id.
constexpr char kSourceDtor[] = "QT64MoviePropertyDataSourceObject::~QT64MoviePropertyDataSourceObject";
constexpr char kProgressDtor[] = "QT64MoviePropertyProgressObject::~QT64MoviePropertyProgressObject";

MxElement Target(uint64_t id) { return MxMakeTyped(13, &id, 8); }

// Cuts at the last dot only, and not at a leading one: "/a/b.c.mpg" gives "b.c" and "/a/.name"
// gives ".name".
std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Gives -1 when the file can't be examined, which keeps a missing file apart from an empty one;
// the split step relies on this to see which parts were made.
int64_t FileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// A file and the "._" file beside it, where the platform keeps its type, creator and resource fork.
std::string SidecarOf(const std::string& path)
{
    // Without a slash, npos + 1 wraps to 0, so "a.mov" gives "._a.mov", just as "/x/a.mov" gives
    // "/x/._a.mov".
    const size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + "._" + path.substr(slash + 1);
}
void RemoveFile(const std::string& path)
{
    ::unlink(path.c_str());
    ::unlink(SidecarOf(path).c_str());
}
// The target's old sidecar goes first, since the source may have none and the old one would then
// be paired with the new file. Only the rename of the file itself decides the result.
bool MoveFile(const std::string& from, const std::string& to)
{
    ::unlink(SidecarOf(to).c_str());
    if (::rename(from.c_str(), to.c_str()) != 0)
        return false;
    (void)::rename(SidecarOf(from).c_str(), SidecarOf(to).c_str());
    return true;
}

/// The bytes of an alias record of a file in an existing folder; the file need not exist.
MxElement AliasBytes(const std::string& path)
{
    // The path must contain a slash. For a file directly under the root the part before the slash
    // is empty, so "/" is put in its place.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash), name = path.substr(slash + 1);
    FSRef parent;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), &parent, nullptr) != noErr)
        ThrowLException(-43);
    std::vector<UniChar> u(name.begin(), name.end());
    AliasHandle alias = nullptr;
    Boolean isDirectory = false;
    const OSErr made = FSNewAliasMinimalUnicode(&parent, u.size(), u.data(), &alias, &isDirectory);
    // A null alias without an error code still has to fail, since the handle is dereferenced
    // below.
    if (made != noErr || !alias)
        ThrowLException(made ? made : -108);
    const Size size = GetHandleSize(reinterpret_cast<Handle>(alias));
    MxElement e(FourCC("data"), uint32_t(size), *alias);
    DisposeHandle(reinterpret_cast<Handle>(alias));
    return e;
}

}   // namespace

// Computes a rising tone straight from the frame number, with no state between calls. The phase f0
// * t + rise / 2 * t * t makes the pitch f0 + rise * t: after 10 s channel 0 is at 330 + 70 = 400
// Hz and the other at 550 + 110 = 660 Hz. The peak of 9000 stays well within 16 bits.
int16_t RecordingJobToneAt(int64_t frame, int channel)
{
    const double t = double(frame) / kRecordingJobSoundRate;
    const double f0 = channel == 0 ? 330.0 : 550.0, rise = channel == 0 ? 7.0 : 11.0;
    return int16_t(std::lround(9000.0 * std::sin(2 * kPi * (f0 * t + rise / 2 * t * t))));
}

std::vector<unsigned char> RecordingJobCaptionShow(const std::string& text)
{
    // Sets the top bit where needed to make the count of one bits odd: 'A' (0x41, two bits)
    // becomes 0xC1, while 'C' (0x43, three bits) stays 0x43.
    const auto parity = [](unsigned char c) {
        c &= 0x7F;
        return __builtin_popcount(c) % 2 ? c : (unsigned char)(c | 0x80);
    };
    // Resume caption loading, erase what is loading, the text, end of caption: shown as it ends.
    std::vector<unsigned char> out = {0x94, 0x20, 0x94, 0x20, 0x94, 0xAE, 0x94, 0xAE};
    // Characters travel in pairs, and an odd last one is filled up with 0x80, a zero with odd
    // parity. "Hi!" becomes C8 E9 A1 80.
    for (size_t i = 0; i < text.size(); i += 2) {
        out.push_back(parity(text[i]));
        out.push_back(i + 1 < text.size() ? parity(text[i + 1]) : 0x80);
    }
    out.insert(out.end(), {0x94, 0x2F, 0x94, 0x2F});
    return out;
}

std::vector<unsigned char> RecordingJobCaptionClear() { return {0x94, 0x2C, 0x94, 0x2C}; }

// Start times and durations are in units of 1/90000 s. A chapter that would begin in the last half
// second is left out, and the last one is cut at the end: 10 s with a chapter every 4 s gives
// starts 0, 360000 and 720000, the last lasting 180000. The interval must be above 0 for anything
// longer than half a second, or the loop would not end.
std::vector<ChapterMarkersSample> RecordingJobChapters(double seconds, double every)
{
    std::vector<ChapterMarkersSample> out;
    for (int k = 0; k * every < seconds - 0.5; ++k) {
        ChapterMarkersSample m;
        m.start = int64_t(std::llround(k * every * 90000));
        m.duration = int64_t(std::llround(std::min(every, seconds - k * every) * 90000));
        m.title = TCFString(("Chapter " + std::to_string(k + 1)).c_str());
        out.push_back(std::move(m));
    }
    return out;
}

struct CRecordingJob::State {
    explicit State(MxModule* child, const CRecordingJobOptions& o)
        : options(o), qt(child), inspection(child), shims(child), building(child), pictures(child), override(child)
    {
    }
    ~State()
    {
        // Each disposal is guarded separately, so one that fails doesn't keep the others from
        // being tried.
        for (uint64_t h : handles)
            Quietly([&] { qt.DisposeHandle(h); });
        if (movie)
            Quietly([&] { qt.DisposeMovie(movie); });
    }
    // Meant for cleanup in destructors, where an escaping exception would end the process. Only
    // LException is swallowed.
    template <class F> static void Quietly(F f)
    {
        try {
            f();
        } catch (const LException&) {
        }
    }

    uint64_t Handle(const MxElement& data)
    {
        const uint64_t h = qt.NewHandleFromData(data);
        if (!h)
            ThrowLException(-108);
        // Remembered here so that the destructor disposes of the handle if a step fails before it
        // does so itself.
        handles.push_back(h);
        return h;
    }
    void DisposeHandle(uint64_t h)
    {
        // Forgotten before the call, so a disposal that throws is not tried a second time by the
        // destructor.
        handles.erase(std::remove(handles.begin(), handles.end(), h), handles.end());
        qt.DisposeHandle(h);
    }
    // A proxy of a client object, destroyed in the child before the object goes.
    struct Proxy {
        State& s;
        const char* destructor;
        uint64_t id;
        Proxy(State& state, const char* key, uint64_t proxy) : s(state), destructor(key), id(proxy) {}
        ~Proxy()
        {
            // The destructor is called in the child by its key, with the proxy's id as the target.
            Quietly([&] { (void)s.qt.Raw(destructor, {Target(id)}); });
        }
        Proxy(const Proxy&) = delete;
        Proxy& operator=(const Proxy&) = delete;
    };
    // A movie of the child's, disposed of when the step ends.
    struct Movie {
        State& s;
        uint64_t movie;
        Movie(State& state, uint64_t m) : s(state), movie(m) {}
        ~Movie()
        {
            Quietly([&] { s.qt.DisposeMovie(movie); });
        }
        Movie(const Movie&) = delete;
        Movie& operator=(const Movie&) = delete;
    };
    uint64_t ProgressProxy(CHostProgress& progress, const std::string& step, double cancelAt)
    {
        // The callback keeps this State's address and a copy of the step name, so it must not be
        // called after the State is gone.
        progress.onProgress = [this, step, cancelAt](short message, short, int32_t percent) {
            // The percentage is a 16.16 fixed-point number: 0x8000 is 0.5 and 0x10000 is 1.
            const double fraction = double(percent) / 0x10000;
            if (options.onProgress)
                options.onProgress(step, fraction);
            // A negative cancelAt never cancels. With 0.25, the first update message at 0x4000 or
            // above is answered with the cancel status; other messages are let through whatever
            // their fraction.
            if (cancelAt >= 0 && message == kProgressUpdate && fraction >= cancelAt)
                return CHostQT64Status(kUserCanceled);
            return CHostQT64Status(0);
        };
        const uint64_t proxy = qt.NewProgressProxy(progress.Spec());
        if (!proxy)
            ThrowLException(-108);
        return proxy;
    }

    /// One export through the exporter into `path`: written under a partial name, renamed when done,
    /// removed when not. Returns the exporter's result.
    template <class Configure, class Export>
    int32_t ExportTo(uint32_t subtype, const std::string& path, Configure configure, Export run)
    {
        // Configure runs after the exporter is open and before the export, and gets the alias so
        // that it can tie settings to the output. Both callables may throw: the exporter is then
        // closed, the partial file removed and the exception passed on.
        const std::string partial = PartialOf(path);
        // An earlier output is removed up front, so after a failed export no old file can be taken
        // for the new one.
        RemoveFile(path);
        RemoveFile(partial);
        const uint64_t exporter = qt.OpenDefaultComponent(FourCC("spit"), subtype);
        if (!exporter)
            ThrowLException(-2003);
        int32_t result = 0;
        try {
            // The alias names the partial file, which need not exist yet. If something throws
            // before DisposeHandle, the handle stays on the State's list and is disposed of there.
            const uint64_t alias = Handle(AliasBytes(partial));
            configure(exporter, alias);
            result = run(exporter, alias);
            DisposeHandle(alias);
        } catch (...) {
            Quietly([&] { qt.CloseComponent(exporter); });
            RemoveFile(partial);
            throw;
        }
        qt.CloseComponent(exporter);
        // The rename waits until the exporter is closed. A failed rename is turned into a result
        // code, so callers handle it like a failed export.
        if (result == 0 && !MoveFile(partial, path))
            result = -36;
        if (result != 0)
            RemoveFile(partial);
        return result;
    }
    /// Settings that name only the sound: the format at 48 kHz, stereo, 16 bits; the video keeps the
    /// exporter's own choice.
    void SetSoundSettings(uint64_t exporter, uint32_t format)
    {
        uint64_t container = 0;
        if (int16_t e = qt.QTNewAtomContainer(container); e != 0 || !container)
            ThrowLException(e ? e : -108);
        // Writes the low n bytes of the value with the most significant first, whatever the
        // machine's own order: big(2, 2) gives 00 02.
        const auto big = [](uint32_t v, int n) {
            std::string b;
            for (int i = n - 1; i >= 0; --i)
                b.push_back(char(v >> (8 * i)));
            return MxElement(FourCC("qRwd"), uint32_t(b.size()), b.data());
        };
        int32_t soun = 0, leaf = 0;
        // The 'soun' entry has no data of its own. It goes in at the root, and the position it
        // returns becomes the parent of the four settings below.
        int32_t e = qt.QTInsertChild(container, 0, FourCC("soun"), 1, 0, MxElement(FourCC("qRwd"), 0), soun);
        const struct {
            uint32_t type;
            MxElement value;
        } leaves[] = {{FourCC("ssct"), big(format, 4)},
                      {FourCC("ssrt"), big(uint32_t(kRecordingJobSoundRate) << 16, 4)},
                      {FourCC("sscc"), big(2, 2)},
                      {FourCC("ssss"), big(16, 2)}};
        // The first error is kept and the remaining inserts are skipped; the container is still
        // disposed of before the error is thrown.
        for (const auto& l : leaves)
            if (e == 0)
                e = qt.QTInsertChild(container, soun, l.type, 1, 0, l.value, leaf);
        if (e == 0)
            e = qt.MovieExportSetSettingsFromAtomContainer(exporter, container);
        (void)qt.QTDisposeAtomContainer(container);
        if (e != 0)
            ThrowLException(e);
    }
    // Stays in the same folder, so the final rename does not cross volumes: "/out/a.mp4" gives
    // "/out/.a.mp4.partial".
    static std::string PartialOf(const std::string& path)
    {
        const size_t slash = path.rfind('/');
        return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".partial";
    }

    // A reference, so the options must outlive the State; Run keeps its State within the call that
    // received them.
    const CRecordingJobOptions& options;
    CHostQT64 qt;
    CHostUQTUtils64Inspection inspection;
    CHostUQTShims64 shims;
    CHostUQTUtils64Building building;
    CHostUQTUtils64Pictures pictures;
    CHostDHOverride64 override;
    // Zero until the recording is open, and the destructor then has no movie to dispose of.
    uint64_t movie = 0;
    std::vector<uint64_t> handles;
};

CRecordingJob::CRecordingJob(MxModule* child) : mChild(child) {}
CRecordingJob::~CRecordingJob() = default;

CRecordingJobResult CRecordingJob::Run(const CRecordingJobOptions& options)
{
    CRecordingJobResult result;
    std::string step = "start";
    // Returns everything gathered so far along with the error, so outputs of earlier steps stay
    // listed. The step is captured by reference and is therefore the one current at the failure.
    const auto failed = [&](int32_t status) {
        result.status = status;
        result.failedStep = step;
        return result;
    };
    try {
        // Lives inside the try block, so its handles and movie are released before the handler
        // below runs.
        State s(mChild, options);
        const std::string name = options.name.empty() ? BaseName(options.recording) : options.name;
        const std::string stem = options.folder + "/" + name;

        // The system's own handlers and overrides, as the component interface hands them out.
        // Asked for first: they register the components in the child, which the exports then use.
        step = "components";
        result.components.dataHandlerOverride = s.shims.GetDHOverrideDataHandler();
        result.components.movieExportDataHandler = s.shims.GetMovieExportDataHandler();
        result.components.movieExporterOverride = s.shims.GetMovieExportOverrideExporter();
        if (!result.components.dataHandlerOverride || !result.components.movieExportDataHandler ||
            !result.components.movieExporterOverride)
            return failed(-2003);

        step = "open";
        // The id is written straight into the State, which from then on disposes of the movie on
        // each way out.
        if (int32_t e = s.inspection.NewMovieExtended(TFSSpec(options.recording.c_str()), 1, s.movie); e != 0)
            return failed(e);
        // Success without a movie is treated as a failure, as the later steps all work on this id.
        if (!s.movie)
            return failed(-208);
        step = "inspect";
        if (int32_t e = s.inspection.GetBasicMovieInfo(s.movie, result.info, false); e != 0)
            return failed(e);
        result.frameRate = s.inspection.GetMovieFrameRate(s.movie);
        s.inspection.GetMovieNormalSize(s.movie, result.normalWidth, result.normalHeight);
        // Read once; both the MPEG-4 export and the flatten use it to cover the movie from 0 to
        // its end.
        const int32_t duration = s.qt.GetMovieDuration(s.movie);

        if (options.mpeg4) {
            step = "mpeg4";
            const std::string path = stem + ".mp4";
            CHostProgress progress;
            const uint64_t proxy = s.ProgressProxy(progress, step, options.cancelMpeg4At);
            // Declared after the progress object and therefore destroyed before it, so the child's
            // proxy never outlasts what it calls back.
            const State::Proxy held(s, kProgressDtor, proxy);
            const int32_t e = s.ExportTo(
                FourCC("mpg4"), path,
                [&](uint64_t exporter, uint64_t) {
                    if (options.keepAC3)
                        s.SetSoundSettings(exporter, FourCC("ac-3"));
                    if (int32_t set = s.qt.MovieExportSetProgressObject(exporter, proxy); set != 0)
                        ThrowLException(set);
                },
                [&](uint64_t exporter, uint64_t alias) {
                    return s.qt.MovieExportToDataRef(exporter, alias, FourCC("alis"), s.movie, 0, 0, duration);
                });
            // Taken before the error check, so a cancelled export also hands back its progress
            // calls.
            result.mpeg4Progress = progress.Calls();
            if (e != 0)
                return failed(e);
            result.mpeg4 = path;
            result.mpeg4Bytes = FileSize(path);
        }

        // The QuickTime movie exporter's flatten; split over files by the override object, which the
        // output's alias is tied to. The MPEG-4 export writes its media-data size back at its end and so
        // is never split.
        const auto flatten = [&](const std::string& path, const std::vector<int64_t>& starts) {
            CHostProgress progress;
            // Progress is reported as "flatten" even when the split step is running, and the -1
            // means that it never cancels.
            const uint64_t proxy = s.ProgressProxy(progress, "flatten", -1);
            const State::Proxy held(s, kProgressDtor, proxy);
            const int32_t e = s.ExportTo(
                FourCC("MooV"), path,
                [&](uint64_t exporter, uint64_t alias) {
                    if (int32_t set = s.qt.MovieExportSetProgressObject(exporter, proxy); set != 0)
                        ThrowLException(set);
                    // A single start means one plain file, for which no override is set.
                    if (starts.size() > 1) {
                        // The first segment must be the very file that ExportTo has its alias for
                        // and renames afterwards. For "/out/a.mov" the segments are
                        // "/out/.a.mov.partial", "/out/.a.mov.1.partial" and so on.
                        std::vector<AVFileChunk> segments;
                        for (size_t k = 0; k < starts.size(); ++k)
                            segments.push_back(
                                {TFSSpec(State::PartialOf(k == 0 ? path : path + "." + std::to_string(k)).c_str()),
                                 starts[k], int64_t(k)});
                        // The override belongs to the State and not to this callable, because the
                        // export that uses it starts only after configuring has returned.
                        s.override.info = AVFileChunkInfo{};
                        s.override.info.SetSegments(segments);
                        s.override.info.positionMultiplier = 1;
                        s.override.info.positionDivisor = 0;
                        s.override.headerSize.value = 0;
                        s.override.SetAliasOverride(alias, s.override.Remote());
                    }
                },
                [&](uint64_t exporter, uint64_t alias) {
                    return s.qt.MovieExportToDataRef(exporter, alias, FourCC("alis"), s.movie, 0, 0, duration);
                });
            // When both flattens run, the calls of the split one replace those of the unsplit one.
            result.flattenProgress = progress.Calls();
            return e;
        };
        if (options.unsplitFlatten) {
            step = "flatten";
            result.unsplit = stem + ".whole.mov";
            if (int32_t e = flatten(result.unsplit, {0}); e != 0)
                return failed(e);
            result.flattenBytes = FileSize(result.unsplit);
        }
        if (options.splitParts > 0) {
            step = "split";
            // Even parts of the unsplit flatten when there is one, else of most of the recording's size
            // (the flatten holds its media without the program stream's packet headers).
            const int64_t whole = result.flattenBytes > 0 ? result.flattenBytes : FileSize(options.recording) * 9 / 10;
            std::vector<int64_t> starts;
            for (int k = 0; k < options.splitParts; ++k)
                starts.push_back(whole / options.splitParts * k);
            // The later parts are written under partial names too, and named once the flatten is done.
            const std::string path = stem + ".mov";
            std::vector<std::string> later;
            for (int k = 1; k < options.splitParts; ++k) {
                later.push_back(path + "." + std::to_string(k));
                RemoveFile(later.back());
                RemoveFile(State::PartialOf(later.back()));
            }
            int32_t e = -1;
            try {
                e = flatten(path, starts);
            } catch (...) {
                // ExportTo cleans up only the first file's partial name; the later parts are known
                // only here.
                for (const std::string& part : later)
                    RemoveFile(State::PartialOf(part));
                throw;
            }
            std::vector<std::string> written;   // a part the flatten never reached is not made
            for (const std::string& part : later)
                if (e == 0 && FileSize(State::PartialOf(part)) >= 0) {
                    if (!MoveFile(State::PartialOf(part), part))
                        e = -36;
                    written.push_back(part);
                }
            if (e != 0) {
                // The set is kept whole or not at all. A later part may already carry its final
                // name, so both names are removed, and the first file goes too because ExportTo
                // may have put it in place.
                for (const std::string& part : later) {
                    RemoveFile(State::PartialOf(part));
                    RemoveFile(part);
                }
                RemoveFile(path);
                return failed(e);
            }
            // The parts are listed in the order of their positions in the movie, the first file
            // leading.
            result.parts.push_back(path);
            result.parts.insert(result.parts.end(), written.begin(), written.end());
        }

        if (options.ownSoundSeconds > 0) {
            step = "sound";
            const int64_t frames = int64_t(std::llround(options.ownSoundSeconds * kRecordingJobSoundRate));
            // Four bytes a frame, for two channels of 16 bits: 1.5 s at 48 kHz is 72,000 frames or
            // 288,000 bytes. The chunk is declared before the source and its proxy, so it is still
            // mapped when they are destroyed.
            CHostSharedChunk chunk(uint64_t(frames) * 4);
            if (!chunk.IsMapped())
                return failed(-108);
            uint8_t* b = chunk.Bytes();
            for (int64_t i = 0; i < frames; ++i)
                for (int c = 0; c < 2; ++c) {
                    // Channels alternate within a frame: channel 1 of frame 3 lies at bytes 14 and
                    // 15.
                    const uint16_t v = uint16_t(RecordingJobToneAt(i, c));
                    b[(i * 2 + c) * 2] = uint8_t(v >> 8);   // 'twos' is big-endian
                    b[(i * 2 + c) * 2 + 1] = uint8_t(v);
                }
            CHostDataSource source;
            source.timeScale = kRecordingJobSoundRate;
            // Answers a property by filling the handle it is given. Both callbacks capture local
            // variables by reference, which holds because the proxy is destroyed before this block
            // ends.
            source.onProperty = [&](int, uint32_t p, uint64_t h) {
                uint8_t value[16] = {};
                uint32_t n = 0;
                if (p == FourCC("dura")) {
                    const int32_t scale = kRecordingJobSoundRate;
                    // The frame count takes 8 bytes and its scale 4; the last 4 of the 16 stay
                    // zero.
                    std::memcpy(value, &frames, 8);
                    std::memcpy(value + 8, &scale, 4);
                    n = 16;
                } else if (p == FourCC("ssrt")) {
                    // The rate is 16.16 fixed point, which just fits an unsigned 32-bit number.
                    // Unlike the exporter settings above, these values are copied in the machine's
                    // own byte order.
                    const uint32_t rate = uint32_t(kRecordingJobSoundRate) << 16;
                    std::memcpy(value, &rate, n = 4);
                } else if (p == FourCC("ssct")) {
                    const uint32_t format = FourCC("twos");
                    std::memcpy(value, &format, n = 4);
                } else if (p == FourCC("sscc") || p == FourCC("ssss")) {
                    const int16_t v = p == FourCC("sscc") ? 2 : 16;
                    std::memcpy(value, &v, n = 2);
                } else {
                    // A property not listed here is refused and its handle left untouched.
                    return CHostQT64Status(-2);
                }
                return CHostQT64Status(s.qt.SetHandleData(h, MxElement(FourCC("qRwd"), n, value)));
            };
            source.onData = [&](CHostGetDataRecord& r) {
                const int64_t at = int32_t(r.words[3]);
                // Without a wanted count, a tenth of a second is served, which is 4,800 frames at
                // 48 kHz.
                const int64_t wanted = int32_t(r.words[10]) > 0 ? int32_t(r.words[10]) : kRecordingJobSoundRate / 10;
                // Cuts the request at the end of the sound: position 70,000 of 72,000 with 4,800
                // wanted gives 2,000 frames, or 8,000 bytes. A position outside the sound gives 0.
                const int64_t n = at >= 0 && at < frames ? std::min(wanted, frames - at) : 0;
                r.words[4] = uint32_t(at);
                r.words[6] = uint32_t(n * 4);   // 0 ends the source
                r.words[7] = 0;
                r.words[8] = FourCC("twos");
                r.words[11] = uint32_t(n);
                r.words[12] = 1;
                r.words[13] = 0;
                // Only an address within the shared chunk is handed back. When there is nothing to
                // serve it is the chunk's start, so it never points past the end.
                r.pointer = MarshalRawPointer(chunk.Bytes() + (n ? at * 4 : 0));
                return CHostQT64Status(0);
            };
            const uint64_t sourceProxy = s.qt.NewDataSourceProxy(source.Spec());
            const State::Proxy heldSource(s, kSourceDtor, sourceProxy);
            // A blank movie whose sound track lies on the movie-export data handler and which names the
            // data source: the export asks the exporter override for the sound's procedures, and the
            // override hands it the bridges to the parent's object.
            const uint32_t words[7] = {FourCC("MExp"),       FourCC("soun"), 1, uint32_t(kRecordingJobSoundRate), 0, 0,
                                       uint32_t(sourceProxy)};
            // Stays on the State's list and so lives longer than the blank movie that is built on
            // it.
            const uint64_t ref = s.Handle(MxElement(FourCC("qRwd"), sizeof words, words));
            const uint64_t blank =
                s.building.MakeBlankMovieWithDataHandler(0, 0, 0, options.ownSoundSeconds, kRecordingJobSoundRate, 2, 0,
                                                         false, false, 0, 0, FourCC("MExp"), ref);
            if (!blank)
                return failed(-2050);
            // Declared after heldSource and so disposed of first: the movie goes while the data
            // source it names still exists.
            const State::Movie heldMovie(s, blank);
            if (int32_t e = s.pictures.SetMovieDataSourceProperties(blank, 0, sourceProxy); e != 0)
                return failed(e);
            CHostProgress progress;
            const uint64_t proxy = s.ProgressProxy(progress, step, -1);
            const State::Proxy held(s, kProgressDtor, proxy);
            const std::string path = stem + ".sound.m4a";
            const int32_t e = s.ExportTo(
                FourCC("mpg4"), path,
                [&](uint64_t exporter, uint64_t) {
                    if (int32_t set = s.qt.MovieExportSetProgressObject(exporter, proxy); set != 0)
                        ThrowLException(set);
                },
                [&](uint64_t exporter, uint64_t alias) {
                    // The range comes from the blank movie itself, as the recording's duration has
                    // nothing to do with this sound.
                    return s.qt.MovieExportToDataRef(exporter, alias, FourCC("alis"), blank, 0, 0,
                                                     s.qt.GetMovieDuration(blank));
                });
            result.ownSoundProgress = progress.Calls();
            if (e != 0)
                return failed(e);
            result.ownSound = path;
        }

        // The path is filled in only after a successful export, so without the MPEG-4 step there
        // is nothing to finish.
        if (options.finish && !result.mpeg4.empty()) {
            step = "finish";
            const TFSSpec file(result.mpeg4.c_str());
            result.chapters = options.chapters;
            result.captions = options.captions;
            // Marks are made up only when the caller gave neither chapters nor captions, so given
            // ones are not mixed with generated ones.
            if (options.markEvery > 0 && result.chapters.empty() && result.captions.empty()) {
                const double seconds = RecordingJobInfoField<double>(result.info, RecordingJobInfo::kDuration);
                // The interval is held to a quarter of the movie: 60 s with marks every 300 s
                // still gets chapters at 0, 15, 30 and 45 s.
                result.chapters = RecordingJobChapters(seconds, std::min(options.markEvery, seconds / 4));
                for (const ChapterMarkersSample& m : result.chapters) {
                    // The caption is cleared 270,000 units, or 3 s, after the chapter starts, so a
                    // chapter nearer to the end gets none.
                    if (double(m.start + 270000) / 90000 > seconds)
                        continue;   // a caption past the end would make the movie longer
                    char title[64] = {};
                    (void)CFStringGetCString(m.title.Get(), title, sizeof title, kCFStringEncodingUTF8);
                    // Shown 1 s into the chapter and cleared at 3 s: for a chapter at 45 s that is
                    // 46 s and 48 s.
                    result.captions.push_back({m.start + 90000, 0, RecordingJobCaptionShow(title)});
                    result.captions.push_back({m.start + 270000, 0, RecordingJobCaptionClear()});
                }
            }
            // The metadata travels as a 'meta' atom in memory shared with the child.
            CMetaItemList list;
            if (!options.title.empty())
                list.SetTitle(TCFString(options.title.c_str()).Get());
            if (!options.show.empty())
                list.SetTVShow(TCFString(options.show.c_str()).Get());
            if (!options.description.empty())
                list.SetDescription(TCFString(options.description.c_str()).Get());
            long metaSize = 0;
            const UInt8* meta = list.GetMetaAtom(&metaSize);
            if (!meta || metaSize <= 0)
                return failed(-108);
            CHostSharedChunk chunk{uint64_t(metaSize)};
            if (!chunk.IsMapped())
                return failed(-108);
            // The child can't read this process's own memory, so the atom is copied into the
            // shared chunk, which has to stay mapped until the call below returns.
            std::memcpy(chunk.Bytes(), meta, size_t(metaSize));
            // The movie atom goes in front, with room to grow.
            if (int32_t e = s.shims.AddMovieConverterTracksAndMetaData(file, 4096, true, TCFString(""), TCFString(""),
                                                                       result.captions, result.chapters,
                                                                       MarshalRawPointer(chunk.Bytes()));
                e != 0)
                return failed(e);
            // Measured again, because the finishing call has changed the file since the export.
            result.mpeg4Bytes = FileSize(result.mpeg4);
        }
        step = "release";
    } catch (const LException& e) {
        // An LException from any step ends up here and becomes a status with the step's name;
        // exceptions of other types pass on to the caller.
        return failed(e.GetCode());
    }
    return result;
}
