// NewMovieFromDataRef of a movie file with a million samples against libavformat's avformat_open_input of
// the same file (which reads the whole sample index too), alternating in one run. The file is made at run
// time in a temporary folder through the layer itself: sample data in an 'mdat', then the movie appended
// through movie storage. Goal: within 1.5x.
// Then a recording: three hours of 48 kHz stereo PCM and 30 fps video of varying sizes referencing one
// sparse file, opened against avformat_open_input + avformat_find_stream_info, paired, with the heap
// each holds while open (mallinfo2). Goal: time and memory within 1.0x.

#include <ByteOrder.h>
#include <QuickTime/Movies.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include "bench/BenchRatioReporter.h"
#include "bench/platform/BenchFiles.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Measures how long a movie takes to open, in two cases that each build their own file first.
// Bench makes one video track with a million separately sized samples, stored in the same file as
// the movie; BenchRecording makes a movie whose two tracks point into a separate data file, and
// also tracks heap use. In both, the two readers run once untimed and check what they found, then
// alternate under the timer. main starts the second case only if the first returned 0.
constexpr SInt64 kSamples = 1000000;
constexpr int kRounds = 7;

int Bench(const std::string& path)
{
    if (EnterMovies() != noErr)
        return 1;
    // Samples of 8..39 bytes in runs of a thousand with a 4-byte gap between runs, so there are chunks.
    std::vector<SampleReference64Record> refs;
    // One display offset per sample, cycling through 0, 100 and 200, so that the file also carries
    // a composition offset for each sample.
    std::vector<TimeValue> offsets;
    // A fixed seed gives the same sizes on every run.
    UInt32 x = 11;
    // Sample data starts after the 8-byte atom header, a 32-bit size and the type.
    SInt64 at = 8;
    for (SInt64 i = 0; i < kSamples; ++i) {
        x = x * 1103515245u + 12345u;
        SampleReference64Record r{};
        r.dataOffset.lo = UInt32(at);
        r.dataOffset.hi = SInt32(at >> 32);
        // The first step gives x = 3548745448; x >> 16 is 54149, whose remainder by 32 is 5, so
        // sample 0 has 13 bytes and sample 1 starts at offset 21.
        r.dataSize = 8 + (x >> 16) % 32;
        r.durationPerSample = 100;
        r.numberOfSamples = 1;
        // Samples 0, 12, 24 and so on are sync samples; the others carry the flag.
        r.sampleFlags = (i % 12) ? mediaSampleNotSync : 0;
        refs.push_back(r);
        offsets.push_back((i % 3) * 100);
        // The first gap follows sample 999, where i + 1 is 1000.
        at += r.dataSize + ((i + 1) % 1000 == 0 ? 4 : 0);
    }
    {
        std::vector<UInt8> data(size_t(at), 0x5A);
        // The atom size counts its own header and everything up to the end of the file, so the
        // movie can follow as the next atom. At no more than 39 bytes a sample the total stays
        // near 39 MB, well within 32 bits.
        StoreBE32(data.data(), UInt32(at));
        std::memcpy(&data[4], "mdat", 4);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size())
            return 1;
        std::fclose(f);
    }
    FSRef ref;
    AliasHandle alias = nullptr;
    // FSPathMakeRef needs an existing file, so this has to come after the write.
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr ||
        FSNewAlias(nullptr, &ref, &alias) != noErr)
        return 1;
    // This one handle serves as the media's data reference, the storage to append to and the
    // reference the timed opens use, so it is disposed of only at the end.
    Handle aliasH = reinterpret_cast<Handle>(alias);
    Movie movie = NewMovie(0);
    Track track = NewMovieTrack(movie, 320 << 16, 240 << 16, 0);
    Media media = NewTrackMedia(track, FourCC("vide"), 2500, aliasH, FourCC("alis"));
    Handle desc = NewHandleClear(sizeof(ImageDescription));
    auto* d = reinterpret_cast<ImageDescription*>(*desc);
    d->idSize = sizeof(ImageDescription);
    d->cType = FourCC("raw ");
    d->dataRefIndex = 1;
    d->width = 320;
    d->height = 240;
    d->depth = 24;
    d->clutID = -1;
    QTMutableSampleTableRef table = nullptr;
    QTSampleDescriptionID id = 0;
    SInt64 first = 0;
    // The order matters: adding the description yields the id the entries need, adding the entries
    // yields the first sample number, and the offsets are set on that range before it goes to the
    // media. The track insert comes last because it reads the media's duration, 1000000 * 100
    // units or 40000 s at 2500 per second.
    if (QTSampleTableCreateMutable(nullptr, 2500, nullptr, &table) != noErr ||
        QTSampleTableAddSampleDescription(table, desc, 0, &id) != noErr ||
        QTSampleTableAddEntriesFromSampleRefs(table, id, kSamples, refs.data(), &first) != noErr ||
        QTSampleTableSetEntriesDisplayOffsets(table, first, kSamples, offsets.data()) != noErr ||
        AddSampleTableToMedia(media, table, first, kSamples, nullptr) != noErr ||
        InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000) != noErr)
        return 1;
    QTSampleTableRelease(table);
    ComponentInstance dh = nullptr;
    // The storage is opened, not created, so the sample data already in the file is kept.
    if (OpenMovieStorage(aliasH, FourCC("alis"), 9, &dh) != noErr || AddMovieToStorage(movie, dh) != noErr ||
        CloseMovieStorage(dh) != noErr)
        return 1;
    DisposeMovie(movie);
    DisposeHandle(desc);

    bool failed = false;
    auto ours = [&] {
        Movie m = nullptr;
        // Track indexes start at 1. Comparing the sample count shows that the open really covered
        // the whole table.
        if (NewMovieFromDataRef(&m, 0, nullptr, aliasH, FourCC("alis")) != noErr ||
            GetMediaSampleCount(GetTrackMedia(GetMovieIndTrack(m, 1))) != kSamples)
            failed = true;
        DisposeMovie(m);
    };
    auto baseline = [&] {
        AVFormatContext* ctx = nullptr;
        // libavformat's mov demuxer builds its index while reading the header, so no stream
        // probing is needed before counting entries.
        if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0 || ctx->nb_streams != 1 ||
            avformat_index_get_entries_count(ctx->streams[0]) != kSamples)
            failed = true;
        avformat_close_input(&ctx);
    };
    ours();
    baseline();
    if (failed) {
        std::fprintf(stderr, "one of the readers did not see %lld samples\n", (long long)kSamples);
        return 1;
    }
    double oursTotal = 0, baseTotal = 0;
    const std::vector<double> ratios =
        BenchAlternate([&] { oursTotal += BenchSeconds(ours); }, [&] { baseTotal += BenchSeconds(baseline); }, kRounds);
    char extra[128];
    std::snprintf(extra, sizeof extra, "%lld samples, %.0f ms against %.0f ms per open", (long long)kSamples,
                  oursTotal * 1000 / kRounds, baseTotal * 1000 / kRounds);
    BenchPrintRatios("NewMovieFromDataRef.1M vs avformat_open_input", ratios, extra);
    DisposeHandle(aliasH);
    return failed ? 1 : 0;
}

// Three hours are 10800 s, which gives 324000 video frames and 518400000 sound sample frames.
constexpr SInt64 kSeconds = 3 * 3600;
constexpr SInt64 kRate = 48000;

// Sizes run from 800 to 1499 and depend only on k, so the passes that sum them and place them
// agree. Frame 0 has 800 bytes; for frame 1, 7919 % 700 is 219, giving 1019.
UInt32 FrameSize(SInt64 k) { return 800 + UInt32((k * 7919) % 700); }

// Counts bytes in allocated blocks, not what the allocator has reserved from the system.
size_t HeapInUse() { return mallinfo2().uordblks; }

int BenchRecording(const std::string& dir)
{
    const std::string data = dir + "/recording.bin", path = dir + "/recording.mov";
    const SInt64 frames = kSeconds * 30;
    SInt64 soundAt = 0;
    // The sum of all frame sizes is where the sound begins, right behind the video.
    for (SInt64 k = 0; k < frames; ++k)
        soundAt += FrameSize(k);
    const int fd = ::open(data.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    // Only the length is set and no sample bytes are written, since opening a movie needs its
    // tables alone. Sound takes 2073600000 bytes at 4 per sample frame.
    if (fd < 0 || ::ftruncate(fd, soundAt + kSeconds * kRate * 4) != 0)
        return 1;
    ::close(fd);
    auto aliasOf = [](const std::string& p) -> Handle {
        // Append mode creates a missing file and leaves an existing one as it is. The movie file
        // does not exist yet, and FSPathMakeRef needs it to.
        if (FILE* f = std::fopen(p.c_str(), "ab"))
            std::fclose(f);
        FSRef ref;
        AliasHandle a = nullptr;
        if (FSPathMakeRef(reinterpret_cast<const UInt8*>(p.c_str()), &ref, nullptr) != noErr ||
            FSNewAlias(nullptr, &ref, &a) != noErr)
            return nullptr;
        return reinterpret_cast<Handle>(a);
    };
    Handle dataAlias = aliasOf(data), movieAlias = aliasOf(path);
    if (!dataAlias || !movieAlias)
        return 1;
    Movie movie = NewMovie(0);
    Track vt = NewMovieTrack(movie, 320 << 16, 240 << 16, 0);
    Media vm = NewTrackMedia(vt, FourCC("vide"), 30, dataAlias, FourCC("alis"));
    Handle vd = NewHandleClear(sizeof(ImageDescription));
    auto* id = reinterpret_cast<ImageDescription*>(*vd);
    id->idSize = sizeof(ImageDescription);
    id->cType = FourCC("jpeg");
    id->width = 320, id->height = 240, id->depth = 24, id->clutID = -1;
    std::vector<SampleReference64Record> refs;
    SInt64 at = 0;
    for (SInt64 k = 0; k < frames; ++k) {
        SampleReference64Record r{};
        // The offset is split into halves because the sound's later offsets pass the signed 32-bit
        // limit.
        r.dataOffset.hi = UInt32(UInt64(at) >> 32), r.dataOffset.lo = UInt32(at);
        r.dataSize = FrameSize(k), r.durationPerSample = 1, r.numberOfSamples = 1;
        // One sync frame per second at 30 frames a second.
        r.sampleFlags = k % 30 ? mediaSampleNotSync : 0;
        refs.push_back(r);
        at += FrameSize(k);
    }
    if (AddMediaSampleReferences64(vm, vd, SInt32(refs.size()), refs.data(), nullptr) != noErr ||
        InsertMediaIntoTrack(vt, 0, 0, GetMediaDuration(vm), 0x10000) != noErr)
        return 1;
    Track st = NewMovieTrack(movie, 0, 0, 0x100);
    Media sm = NewTrackMedia(st, FourCC("soun"), TimeScale(kRate), dataAlias, FourCC("alis"));
    Handle sd = NewHandleClear(sizeof(SoundDescription));
    auto* s = reinterpret_cast<SoundDescription*>(*sd);
    s->descSize = sizeof(SoundDescription);
    s->dataFormat = FourCC("twos"), s->numChannels = 2, s->sampleSize = 16;
    s->sampleRate = UnsignedFixed(kRate) << 16;
    refs.clear();
    // Each record is a half-second run of 24000 sample frames, 96000 bytes, so the second begins
    // at soundAt + 96000 and 21600 records cover the recording.
    for (SInt64 t = 0; t < kSeconds * kRate; t += kRate / 2) {
        SampleReference64Record r{};
        const SInt64 offset = soundAt + t * 4;
        r.dataOffset.hi = UInt32(UInt64(offset) >> 32), r.dataOffset.lo = UInt32(offset);
        r.dataSize = UInt32(kRate / 2 * 4), r.durationPerSample = 1, r.numberOfSamples = UInt32(kRate / 2);
        refs.push_back(r);
    }
    ComponentInstance dh = nullptr;
    // Deleting the current file replaces the empty placeholder made for the alias. No movie is to
    // be created with the storage, hence the null output; the one built here is added instead.
    if (AddMediaSampleReferences64(sm, sd, SInt32(refs.size()), refs.data(), nullptr) != noErr ||
        InsertMediaIntoTrack(st, 0, 0, GetMediaDuration(sm), 0x10000) != noErr ||
        CreateMovieStorage(movieAlias, FourCC("alis"), FourCC("TVOD"), 0,
                           SInt32(createMovieFileDeleteCurFile | createMovieFileDontCreateMovie), &dh,
                           nullptr) != noErr ||
        AddMovieToStorage(movie, dh) != noErr || CloseMovieStorage(dh) != noErr)
        return 1;
    // Swapping with an empty vector releases the capacity, which clear() would keep through the
    // heap measurements.
    std::vector<SampleReference64Record>().swap(refs);
    DisposeMovie(movie);
    DisposeHandle(vd);
    DisposeHandle(sd);

    av_log_set_level(AV_LOG_FATAL);   // it reports the data file it does not follow
    bool failed = false;
    size_t oursHeap = 0, baseHeap = 0;
    auto ours = [&] {
        const size_t before = HeapInUse();
        Movie m = nullptr;
        if (NewMovieFromDataRef(&m, 0, nullptr, movieAlias, FourCC("alis")) != noErr || GetMovieTrackCount(m) != 2)
            failed = true;
        // Taken while the movie is still open. The min keeps the unsigned subtraction from
        // wrapping: 10 MB before and 13 MB after gives 3 MB, while 9 MB after gives 0. The largest
        // value over all runs is kept.
        oursHeap = std::max(oursHeap, HeapInUse() - std::min(before, HeapInUse()));
        DisposeMovie(m);
    };
    auto baseline = [&] {
        const size_t before = HeapInUse();
        AVFormatContext* ctx = nullptr;
        // Stream probing counts on this side, both in the time and in the heap held.
        if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0 ||
            avformat_find_stream_info(ctx, nullptr) < 0 || ctx->nb_streams != 2)
            failed = true;
        baseHeap = std::max(baseHeap, HeapInUse() - std::min(before, HeapInUse()));
        avformat_close_input(&ctx);
    };
    ours();
    baseline();
    if (failed) {
        std::fprintf(stderr, "one of the readers did not open the recording\n");
        return 1;
    }
    double oursTotal = 0, baseTotal = 0;
    const std::vector<double> ratios =
        BenchAlternate([&] { oursTotal += BenchSeconds(ours); }, [&] { baseTotal += BenchSeconds(baseline); }, kRounds);
    char extra[192];
    std::snprintf(extra, sizeof extra, "%.1f ms against %.1f ms per open; heap held %.2f MB against %.2f MB (%.2fx)",
                  oursTotal * 1000 / kRounds, baseTotal * 1000 / kRounds, oursHeap / 1e6, baseHeap / 1e6,
                  baseHeap ? double(oursHeap) / double(baseHeap) : 0.0);
    BenchPrintRatios("NewMovieFromDataRef.3h PCM+video vs avformat_open_input+find_stream_info", ratios, extra);
    DisposeHandle(dataAlias);
    DisposeHandle(movieAlias);
    unlink(path.c_str());
    unlink(data.c_str());
    return failed ? 1 : 0;
}

}   // namespace

int main()
{
    return BenchInTemporaryFolder("qtopen", [](const std::string& dir) {
        const std::string path = dir + "/million.mov";
        int rc = Bench(path);
        // The first movie is removed before the recording case makes its own files.
        unlink(path.c_str());
        if (rc == 0)
            rc = BenchRecording(dir);
        return rc;
    });
}
