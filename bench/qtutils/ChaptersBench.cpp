// Chapters, captions and metadata added to a large movie in place against ffmpeg writing a whole new file
// with the same chapters and title (-map_chapters, -c copy), alternating in one run; fresh copies are made
// outside the timing. The movie is generated: 'raw ' video frames of 1 MiB in a sparse 'mdat' with a
// 64-bit header, the movie atom last.
//   At the end, on 4 GiB: the finisher (chapters, captions, 'meta'), AddChapterTrack and
//   AddClosedCaptionTrack touch only the movie atom and what they append. Goals: <= 0.01 of ffmpeg's time,
//   and bytes written (wchar of /proc/self/io around the call) <= 1 MiB + the new atoms.
//   In front, on 1 GiB: the finisher (reserve 4096) moves the media once, against the same command with
//   -movflags +faststart. Goal: <= 1.0.

#include "qtutils/chapters/CMovieFileFinisher.h"
#include "qtutils/chapters/UQTUtilsChapterTracks.h"

#include "bench/BenchRatioReporter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// For each case main generates a sparse movie, times the in-place edit of it, generates it again
// and times ffmpeg on it, with the order of the two swapped from round to round. Both sides need
// their own fresh movie because the edit changes the file. The movie and the metadata atom are
// built in byte buffers by Put and the scope-bound Atom, whose sizes become right only when their
// scopes close. The ratios of the rounds are then printed with median times and, except for the
// case in front, the bytes written.
constexpr int kRounds = 3;
constexpr SInt64 kFrameBytes = 1 << 20;
// 'ftyp' is 8 bytes of header and 12 of content, so the first frame starts at byte 36. MakeMovie
// checks its own layout against this.
constexpr SInt64 kMediaAt = 20 + 16;   // behind 'ftyp' and the 16-byte media header

using Bytes = std::vector<UInt8>;

// Appends the low bytes of v with the most significant first, as QuickTime files store numbers:
// Put(b, 0x100, 2) adds 01 00.
void Put(Bytes& b, UInt64 v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        b.push_back(UInt8(v >> (8 * i)));
}
// Reserves a four-byte size, writes the type, and fills in the size on destruction from all that
// was appended meanwhile. Nested atoms share one buffer, and the inner ones are destroyed first,
// so a parent's size covers its children. The start is kept as an offset because appending can
// reallocate the vector. 'ftyp' opens at 0 and closes at 20, giving 00 00 00 14.
struct Atom {
    Bytes& b;
    size_t at;
    Atom(Bytes& out, const char* type) : b(out), at(out.size())
    {
        Put(b, 0, 4);
        b.insert(b.end(), type, type + 4);
    }
    ~Atom()
    {
        const UInt32 n = UInt32(b.size() - at);
        for (int i = 0; i < 4; ++i)
            b[at + size_t(i)] = UInt8(n >> (24 - 8 * i));
    }
};

// The identity matrix: 0x10000 is 1.0 in 16.16 fixed point, while the last entry is 2.30, where
// 1.0 is 0x40000000.
void Matrix(Bytes& b)
{
    for (UInt32 v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u})
        Put(b, v, 4);
}

// ftyp, mdat {1, 'mdat', 64-bit size} of `frames` sparse frames, moov of one 'raw ' 512 x 512 track.
bool MakeMovie(const std::string& path, SInt64 frames)
{
    Bytes head;
    {
        Atom ftyp(head, "ftyp");
        head.insert(head.end(), {'q', 't', ' ', ' ', 0, 0, 0, 0, 'q', 't', ' ', ' '});
    }
    const SInt64 mediaAt = SInt64(head.size()) + 16;
    if (mediaAt != kMediaAt)
        return false;
    // A size of 1 says that the real size follows the type as 64 bits. It is needed here: 4096
    // frames of 1 MiB are 2^32 bytes, one more than a 32-bit field can hold.
    Put(head, 1, 4);
    head.insert(head.end(), {'m', 'd', 'a', 't'});
    Put(head, UInt64(16 + frames * kFrameBytes), 8);
    Bytes moov;
    {
        // Atoms declared directly in this block stay open until its end; siblings such as 'mvhd'
        // have braces of their own so that they close before the next one starts.
        Atom m(moov, "moov");
        {
            Atom a(moov, "mvhd");
            Put(moov, 0, 12);
            // 2500 units per second and 100 per frame make 25 frames per second; 4096 frames last
            // 409600 units, or 163.84 s.
            Put(moov, 2500, 4);
            Put(moov, UInt64(frames * 100), 4);
            Put(moov, 0x10000, 4);
            Put(moov, 0x100, 2);
            Put(moov, 0, 10);
            Matrix(moov);
            Put(moov, 0, 24);
            Put(moov, 2, 4);
        }
        Atom trak(moov, "trak");
        {
            Atom a(moov, "tkhd");
            Put(moov, 0xF, 4);
            Put(moov, 0, 8);
            Put(moov, 1, 4);
            Put(moov, 0, 4);
            Put(moov, UInt64(frames * 100), 4);
            Put(moov, 0, 16);
            Matrix(moov);
            Put(moov, 512u << 16, 4);
            Put(moov, 512u << 16, 4);
        }
        Atom mdia(moov, "mdia");
        {
            Atom a(moov, "mdhd");
            Put(moov, 0, 12);
            Put(moov, 2500, 4);
            Put(moov, UInt64(frames * 100), 4);
            Put(moov, 0, 4);
        }
        {
            Atom a(moov, "hdlr");
            Put(moov, 0, 4);
            moov.insert(moov.end(), {'m', 'h', 'l', 'r', 'v', 'i', 'd', 'e'});
            Put(moov, 0, 13);
        }
        Atom minf(moov, "minf");
        {
            Atom a(moov, "vmhd");
            Put(moov, 1, 4);
            Put(moov, 0x40, 2);
            // The shift leaves 0x0000800080008000, whose low six bytes are three colour words of
            // 0x8000.
            Put(moov, 0x8000800080000000ull >> 16, 6);
        }
        {
            Atom dinf(moov, "dinf");
            Atom dref(moov, "dref");
            Put(moov, 0, 4);
            Put(moov, 1, 4);
            Put(moov, 12, 4);
            moov.insert(moov.end(), {'a', 'l', 'i', 's'});
            // Flag 1 marks the reference as self-contained: the samples are in this same file.
            Put(moov, 1, 4);
        }
        Atom stbl(moov, "stbl");
        {
            Atom a(moov, "stsd");
            Put(moov, 0, 4);
            Put(moov, 1, 4);
            // This entry's size is written by hand, not by an Atom, so it must change with the
            // fields below. Its 512 x 512 pixels at depth 32 take 1048576 bytes, which is
            // kFrameBytes.
            Put(moov, 86, 4);
            moov.insert(moov.end(), {'r', 'a', 'w', ' '});
            Put(moov, 0, 6);
            Put(moov, 1, 2);
            Put(moov, 0, 16);
            Put(moov, 512, 2);
            Put(moov, 512, 2);
            Put(moov, 0x480000, 4);
            Put(moov, 0x480000, 4);
            Put(moov, 0, 4);
            Put(moov, 1, 2);
            Put(moov, 0, 32);
            Put(moov, 32, 2);
            Put(moov, 0xFFFF, 2);
        }
        {
            Atom a(moov, "stts");
            Put(moov, 0, 4);
            Put(moov, 1, 4);
            Put(moov, UInt64(frames), 4);
            Put(moov, 100, 4);
        }
        {
            Atom a(moov, "stsc");
            Put(moov, 0, 4);
            Put(moov, 1, 4);
            // From chunk 1 on, each chunk holds one sample, so 'co64' needs one offset per frame.
            Put(moov, 1, 4);
            Put(moov, 1, 4);
            Put(moov, 1, 4);
        }
        {
            Atom a(moov, "stsz");
            Put(moov, 0, 4);
            // A sample size other than zero applies to all samples, and no size table follows the
            // count.
            Put(moov, UInt64(kFrameBytes), 4);
            Put(moov, UInt64(frames), 4);
        }
        Atom co64(moov, "co64");
        Put(moov, 0, 4);
        Put(moov, UInt64(frames), 4);
        // Offsets count from the start of the file: frame 2 is at 36 + 2 x 1048576 = 2097188.
        // Whatever moves the media has to rewrite them.
        for (SInt64 i = 0; i < frames; ++i)
            Put(moov, UInt64(mediaAt + i * kFrameBytes), 8);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    // Seeking past the end leaves a hole, so gigabytes of media cost no writing where the file
    // system supports sparse files; the frames read as zeros.
    out.seekp(std::streamoff(mediaAt + frames * kFrameBytes));
    out.write(reinterpret_cast<const char*>(moov.data()), std::streamsize(moov.size()));
    return bool(out);
}

// The counter covers this process since it started, so a caller takes the difference of two
// readings. Gives -1 when the key isn't found.
SInt64 WrittenBytes()
{
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        SInt64 value = 0;
        io >> value;
        if (key == "wchar:")
            return value;
    }
    return -1;
}

// Opening at the end makes the read position the size; a file that can't be opened gives -1.
SInt64 FileSize(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return SInt64(in.tellg());
}

std::vector<ChapterMarkersSample> Markers(SInt64 durationTicks)
{
    std::vector<ChapterMarkersSample> markers;
    for (int i = 0; i < 20; ++i) {
        ChapterMarkersSample m;
        // Multiplying before dividing keeps rounding from adding up. At 14745600 ticks the markers
        // are 737280 apart.
        m.start = durationTicks * i / 20;
        m.duration = durationTicks / 20;
        m.title = TCFString(("Kapitel " + std::to_string(i + 1)).c_str());
        markers.push_back(m);
    }
    return markers;
}

std::vector<ClosedCaptionSample> Captions(SInt64 durationTicks)
{
    std::vector<ClosedCaptionSample> captions;
    for (int i = 0; i < 2000; ++i) {
        ClosedCaptionSample c;
        // 14745600 / 2000 is 7372.8, so starts round down to 0, 7372, 14745 while each duration is
        // 7372. A gap of one tick can remain between captions, but they don't overlap.
        c.time = durationTicks * i / 2000;
        c.duration = durationTicks / 2000;
        c.bytes = {0x94, 0x20, 0xC8, 0x49, 0x94, 0x2F};
        captions.push_back(c);
    }
    return captions;
}

// {size, 'meta', version, {hdlr mdir}, {ilst {©nam {data 1 "Bench"}}}}
Bytes MetaAtom()
{
    Bytes b;
    {
        Atom meta(b, "meta");
        Put(b, 0, 4);
        {
            Atom hdlr(b, "hdlr");
            Put(b, 0, 8);
            b.insert(b.end(), {'m', 'd', 'i', 'r', 'a', 'p', 'p', 'l'});
            Put(b, 0, 9);
        }
        Atom ilst(b, "ilst");
        // The hex escape ends at 'n', which is no hex digit, so the type is the byte A9 and "nam".
        Atom nam(b, "\xA9nam");
        Atom data(b, "data");
        Put(b, 1, 4);
        Put(b, 0, 4);
        b.insert(b.end(), {'B', 'e', 'n', 'c', 'h'});
    }
    // Returned only after the block above has closed, since the destructors write the sizes.
    return b;
}

void WriteMetadataFile(const std::string& path, SInt64 seconds)
{
    std::ofstream out(path);
    out << ";FFMETADATA1\ntitle=Bench\n";
    // Times are in milliseconds, from whole seconds: 163 s puts the second chapter at 8150. Each
    // end uses the formula of the next start, so chapters meet exactly.
    for (int i = 0; i < 20; ++i)
        out << "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" << seconds * 1000 * i / 20
            << "\nEND=" << seconds * 1000 * (i + 1) / 20 << "\ntitle=Kapitel " << i + 1 << "\n";
}

struct Case {
    const char* label;
    int kind;   // 0 finisher at the end, 1 chapters, 2 captions, 3 finisher in front
};

}   // namespace

int main()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/chapters-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string folder = pattern, movie = folder + "/movie.mov", out = folder + "/ffmpeg.mov",
                      meta = folder + "/meta.txt";
    const Bytes metaAtom = MetaAtom();
    const Case kCases[] = {{"finisher at the end, 4 GiB", 0},
                           {"AddChapterTrack, 4 GiB", 1},
                           {"AddClosedCaptionTrack, 4 GiB", 2},
                           {"finisher in front, 1 GiB", 3}};
    for (const Case& c : kCases) {
        const SInt64 frames = c.kind == 3 ? 1024 : 4096;
        // Converts movie units to ticks of 1/90000 s, 36 to a unit: 4096 frames give 14745600.
        const SInt64 durationTicks = frames * 100 * 90000 / 2500;
        WriteMetadataFile(meta, frames * 100 / 2500);
        const std::string command = "ffmpeg -nostdin -v error -y -i " + movie + " -i " + meta +
                                    " -map 0 -map_metadata 1 -map_chapters 1 -c copy " +
                                    (c.kind == 3 ? "-movflags +faststart " : "") + out;
        std::vector<double> ratios, oursTimes, theirTimes;
        // These are overwritten in each round, so the report shows the last round's values.
        SInt64 written = 0, added = 0;
        bool failed = false;
        for (int r = 0; r < kRounds && !failed; ++r) {
            double ours = 0, theirs = 0;
            const auto runOurs = [&] {
                if (!MakeMovie(movie, frames)) {
                    failed = true;
                    return;
                }
                // Read after MakeMovie, so that generating the movie isn't counted as written by
                // the edit.
                const SInt64 wrote = WrittenBytes();
                OSStatus status = 0;
                // Building the markers and captions happens inside the timed call and counts
                // toward our time.
                ours = BenchSeconds([&] {
                    const TFSSpec spec(movie.c_str());
                    if (c.kind == 1) {
                        status = UQTUtils::AddChapterTrack(spec, Markers(durationTicks));
                    } else if (c.kind == 2) {
                        status = UQTUtils::AddClosedCaptionTrack(spec, Captions(durationTicks));
                    } else {
                        CMovieFileFinisher finisher;
                        status = finisher.Open(spec, c.kind == 3 ? 4096 : 0, c.kind == 3);
                        if (status == 0 && c.kind == 0) {
                            (void)finisher.SetChapterMarkers(Markers(durationTicks));
                            (void)finisher.SetClosedCaptions(Captions(durationTicks));
                            // Only a pointer is passed; the atom's length stands in its first four
                            // bytes.
                            status = finisher.SetMetaData(metaAtom.data());
                        } else if (status == 0) {
                            (void)finisher.SetChapterMarkers(Markers(durationTicks));
                        }
                        if (status == 0)
                            status = finisher.Finish();
                    }
                });
                written = WrittenBytes() - wrote;
                // What now lies behind the original media data: the movie atom and the sample data added.
                added = FileSize(movie) - kMediaAt - frames * kFrameBytes;
                failed |= status != 0;
                if (status != 0)
                    std::printf("%s: status %d\n", c.label, int(status));
            };
            const auto runTheirs = [&] {
                if (!MakeMovie(movie, frames)) {
                    failed = true;
                    return;
                }
                // The time includes starting the shell and ffmpeg. A nonzero result fails the
                // whole case.
                theirs = BenchSeconds([&] { failed |= std::system(command.c_str()) != 0; });
                std::remove(out.c_str());
            };
            // Round 0 runs ffmpeg first, round 1 ours, round 2 ffmpeg again, so that neither side
            // always profits from what the other left in the caches.
            if (r % 2) {
                runOurs();
                runTheirs();
            } else {
                runTheirs();
                runOurs();
            }
            // A side whose movie could not be made keeps a time of 0, and such a round gives no
            // ratio.
            if (ours > 0 && theirs > 0) {
                ratios.push_back(ours / theirs);
                oursTimes.push_back(ours);
                theirTimes.push_back(theirs);
            }
        }
        std::remove(movie.c_str());
        // Leaves before the medians are taken, as the vectors may be empty here; the remaining
        // cases still run.
        if (failed) {
            std::printf("%s: failed\n", c.label);
            continue;
        }
        // Sorted for the medians only: of three rounds, index 1 is taken. The ratios keep their
        // round order.
        std::sort(oursTimes.begin(), oursTimes.end());
        std::sort(theirTimes.begin(), theirTimes.end());
        char extra[256];
        if (c.kind == 3)
            std::snprintf(extra, sizeof extra, "ours %.3f s, ffmpeg %.3f s", oursTimes[oursTimes.size() / 2],
                          theirTimes[theirTimes.size() / 2]);
        else
            std::snprintf(extra, sizeof extra,
                          "ours %.4f s, ffmpeg %.3f s; wrote %lld bytes, limit %lld (1 MiB + %lld)",
                          oursTimes[oursTimes.size() / 2], theirTimes[theirTimes.size() / 2], (long long)written,
                          (long long)((1 << 20) + added), (long long)added);
        BenchPrintRatios(c.label, ratios, extra);
    }
    std::remove(meta.c_str());
    std::system(("rm -rf " + folder).c_str());
    return 0;
}
