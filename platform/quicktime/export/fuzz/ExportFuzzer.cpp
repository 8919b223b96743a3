// Fuzzes what a client hands the QuickTime movie exporter: a settings container of any bytes, and data
// sources whose every answer (properties, sizes, counts, durations, flags, descriptions, statuses) comes
// from the input. The output is read back as a movie.

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Hands out the input front to back; settings and both sources draw on the same instance, so each
// read shifts what later ones get. Once it is used up, reads give zeros or short vectors, never a
// failure.
struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t Byte() { return n ? (--n, *p++) : 0; }
    // Builds the value most significant byte first; with only 12 34 left it gives 0x12340000.
    uint32_t Word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | Byte();
        return v;
    }
    std::vector<uint8_t> Take(size_t k)
    {
        k = std::min(k, n);
        std::vector<uint8_t> out(p, p + k);
        p += k, n -= k;
        return out;
    }
};

// Answers for one track. The exporter is handed pointers into `data` and `desc`, so both live here
// and not in GetData.
struct Source {
    Input* in;
    OSType type;
    std::vector<uint8_t> data;
    Handle desc = nullptr;
    int calls = 0;
};

OSErr GetProperty(SRefCon refcon, SInt32, OSType type, void* value)
{
    auto* s = static_cast<Source*>(refcon);
    // An odd byte turns the call into a status: 7 gives -3 and leaves the value unwritten.
    const uint8_t how = s->in->Byte();
    if (how & 1)
        return OSErr(-(how >> 1));
    // Bytes written per property: the 16 of a TimeRecord for 'dura', the 40 of a stream
    // description for 'isbd'.
    const size_t size = type == FourCC("dura") ? 16 : type == FourCC("isbd") ? 40
                        : (type == FourCC("ssss") || type == FourCC("sscc")) ? 2 : 4;
    const std::vector<uint8_t> bytes = s->in->Take(size);
    // Cleared first, so that input ending early still leaves a defined value.
    std::memset(value, 0, size);
    if (!bytes.empty())
        std::memcpy(value, bytes.data(), bytes.size());
    return noErr;
}

OSErr GetData(SRefCon refcon, MovieExportGetDataParams* p)
{
    auto* s = static_cast<Source*>(refcon);
    // Ends the export however odd the answers are: no more than 64 calls per source, and none on
    // empty input.
    if (++s->calls > 64 || s->in->n == 0)
        return eofErr;
    const uint8_t how = s->in->Byte();
    if (how == 0xFF)
        return OSErr(-(s->in->Byte()));
    // Up to 255 * 16 = 4080 bytes. Replacing the vector ends the life of the previous call's
    // dataPtr.
    s->data = s->in->Take(s->in->Byte() * 16u);
    p->actualTime = TimeValue(s->in->Word() & 0xFFFF);
    p->actualSampleCount = SInt32(s->in->Byte());
    // Runs from -8 to 247, so zero and negative durations reach the exporter too.
    p->durationPerSample = TimeValue(s->in->Byte()) - 8;
    p->sampleFlags = SInt32(s->in->Byte());
    p->dataPtr = reinterpret_cast<Ptr>(s->data.data());
    p->dataSize = SInt32(s->data.size());
    p->descType = s->in->Word();
    // An even byte leaves p->desc as the caller set it.
    if (how & 1) {
        if (s->desc)
            DisposeHandle(s->desc);
        const std::vector<uint8_t> d = s->in->Take(s->in->Byte());
        s->desc = d.empty() ? NewHandle(0) : nullptr;
        if (!d.empty())
            PtrToHand(d.data(), &s->desc, Size(d.size()));
        p->desc = s->desc;
    }
    return noErr;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool entered = EnterMovies() == noErr;
    if (!entered)
        return 0;
    // One temporary file per process, written again by each input.
    static std::string path = [] {
        char name[] = "/tmp/qtexportfuzz.XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        return std::string(name);
    }();
    Input in{data, size};
    ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    if (!e)
        return 0;
    const std::vector<uint8_t> settings = in.Take(in.Byte() * 4u);
    Handle h = settings.empty() ? NewHandle(0) : nullptr;
    if (h || PtrToHand(settings.data(), &h, Size(settings.size())) == noErr) {
        (void)MovieExportSetSettingsFromAtomContainer(e, h);
        DisposeHandle(h);
        QTAtomContainer back = nullptr;
        if (MovieExportGetSettingsAsAtomContainer(e, &back) == noErr && back)
            QTDisposeAtomContainer(back);
    }
    // Both share `in`, so the order in which the exporter calls them decides which bytes each
    // gets.
    Source sources[2] = {{&in, FourCC("vide"), {}}, {&in, FourCC("soun"), {}}};
    for (Source& s : sources) {
        SInt32 id = 0;
        (void)MovieExportAddDataSource(e, s.type, TimeScale(1 + in.Byte() * 100), &id, GetProperty, GetData, &s);
    }
    FSRef ref;
    AliasHandle alias = nullptr;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) == noErr &&
        FSNewAlias(nullptr, &ref, &alias) == noErr) {
        if (MovieExportFromProceduresToDataRef(e, reinterpret_cast<Handle>(alias), FourCC("alis")) == noErr) {
            Movie m = nullptr;
            if (NewMovieFromDataRef(&m, 0, nullptr, reinterpret_cast<Handle>(alias), FourCC("alis")) == noErr && m)
                DisposeMovie(m);
        }
        DisposeHandle(reinterpret_cast<Handle>(alias));
    }
    // The instance knows the sources by address, so it closes before their descriptions are
    // disposed of.
    CloseComponent(e);
    for (Source& s : sources)
        if (s.desc)
            DisposeHandle(s.desc);
    return 0;
}
