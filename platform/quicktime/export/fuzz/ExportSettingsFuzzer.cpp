// Fuzzes the settings containers a client hands our exporters: atom trees built from the input, valid
// video and sound settings with input-chosen values and byte mutations of their flattened form, and raw
// bytes. Each goes into the movie exporter and the MPEG-4 exporters (set, read back), into the encoder
// factories with a few frames pushed through whatever they make, and into a small export from
// procedures (three frames and a fifth of a second of sound).

#include "platform/quicktime/export/ExportEncoders.h"

#include <ByteOrder.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Byte() gives 0 and Take() a shorter vector once the input is used up, so the builders below need
// no end checks of their own to stay within it.
struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t Byte() { return n ? (--n, *p++) : 0; }
    uint16_t Half() { return uint16_t(Byte() << 8 | Byte()); }
    uint32_t Word() { return uint32_t(Half()) << 16 | Half(); }
    std::vector<uint8_t> Take(size_t k)
    {
        k = std::min(k, n);
        std::vector<uint8_t> out(p, p + k);
        p += k, n -= k;
        return out;
    }
};

// The atom types our settings readers look for, so random trees reach them often.
const OSType kTypes[] = {FourCC("vide"), FourCC("soun"), FourCC("sptl"), FourCC("tprl"), FourCC("drat"),
                         FourCC("cdec"), FourCC("isiz"), FourCC("iwdt"), FourCC("ihgt"), FourCC("scam"),
                         FourCC("ssct"), FourCC("ssrt"), FourCC("sscc"), FourCC("ssss"), FourCC("sprf"),
                         FourCC("slev"), FourCC("esds"), FourCC("frma"), FourCC("mp4a")};
const OSType kCodecs[] = {FourCC("avc1"), FourCC("mp4v"), FourCC("jpeg"), FourCC("png "), FourCC("raw "),
                          FourCC("dvc "), FourCC("aac "), FourCC("mp4a"), FourCC("ac-3"), FourCC("alac"),
                          FourCC("twos"), FourCC("sowt"), FourCC("in24"), FourCC("fl32"), FourCC("lpcm"), 0};

OSType TypeFrom(Input& in)
{
    // With 19 types in the table, bytes 0 to 37 pick from it (20 gives entry 1, 'soun') and the
    // others take the type from the input itself.
    const size_t k = in.Byte();
    return k < 2 * std::size(kTypes) ? kTypes[k % std::size(kTypes)] : in.Word();
}

// Atoms inserted depth first: every atom held is an ancestor of the next insertion, so none moves.
void Grow(Input& in, QTAtomContainer c, QTAtom parent, int depth, int* budget)
{
    const int children = in.Byte() % 5;
    // Stops on a spent budget or spent input. The budget is one counter shared by the whole
    // recursion, so it bounds the tree's total size and not just one level's.
    for (int i = 0; i < children && *budget > 0 && in.n; ++i) {
        --*budget;
        const OSType type = TypeFrom(in);
        // Mostly ID 1, the one ValidSettings uses as well. The insertions below ignore a refusal,
        // so an atom that is not accepted is simply left out of the tree.
        const QTAtomID id = in.Byte() < 200 ? 1 : QTAtomID(in.Word());
        // Depth 3 forces a leaf, which limits the tree to four levels. The extra byte is read only
        // above that depth.
        const bool leaf = depth >= 3 || (in.Byte() & 1);
        QTAtom atom = 0;
        if (leaf) {
            // Leaf data is 0 to 47 bytes, cut shorter when the input runs out.
            const std::vector<uint8_t> data = in.Take(in.Byte() % 48);
            (void)QTInsertChild(c, parent, type, id, 0, SInt32(data.size()), data.empty() ? nullptr : data.data(), &atom);
        } else if (QTInsertChild(c, parent, type, id, 0, 0, nullptr, &atom) == noErr && atom) {
            Grow(in, c, atom, depth + 1, budget);
        }
    }
}

// Valid video and sound settings with values from the input.
QTAtomContainer ValidSettings(Input& in)
{
    QTAtomContainer c = nullptr;
    if (QTNewAtomContainer(&c) != noErr)
        return nullptr;
    uint8_t sptl[14], tprl[12], drat[16], ssct[4], ssrt[4], sscc[2], ssss[2], iwdt[4], ihgt[4];
    // Layout of 'sptl': codec type at 0, codec at 4, depth at 8, spatial quality at 10, all
    // big-endian and without padding. That is why these are byte arrays and not structs.
    StoreBE32(sptl, kCodecs[in.Byte() % std::size(kCodecs)]);
    StoreBE32(sptl + 4, 0);
    // Here and below, one byte decides by its parity between a usual value and one from the input,
    // so that many containers get past the first checks while single fields still go astray.
    StoreBE16(sptl + 8, uint16_t(in.Byte() % 2 ? 24 : in.Half()));
    StoreBE32(sptl + 10, in.Byte() % 2 ? 0x200 : in.Word());
    // Temporal quality, then the frame rate as 16.16 fixed point (25 << 16 is 25 frames a second),
    // then the key frame rate.
    StoreBE32(tprl, in.Word()), StoreBE32(tprl + 4, in.Byte() % 2 ? 25u << 16 : in.Word()),
        StoreBE32(tprl + 8, in.Byte());
    StoreBE32(drat, in.Byte() % 2 ? 0 : in.Word()), StoreBE32(drat + 4, 0), StoreBE32(drat + 8, 0),
        StoreBE32(drat + 12, 0);
    StoreBE32(ssct, kCodecs[in.Byte() % std::size(kCodecs)]);
    // Sample rates are 16.16 as well: 44100 << 16 is 44.1 kHz.
    StoreBE32(ssrt, in.Byte() % 2 ? 44100u << 16 : in.Word());
    StoreBE16(sscc, uint16_t(in.Byte() % 2 ? 2 : in.Half()));
    StoreBE16(ssss, uint16_t(in.Byte() % 2 ? 16 : in.Half()));
    // Sizes stay small here so that runs stay quick; mutations still reach the large ones.
    StoreBE32(iwdt, in.Byte() % 2 ? 48 : in.Word() % 700);
    StoreBE32(ihgt, in.Byte() % 2 ? 32 : in.Word() % 700);
    // An 'esds' as sound settings carry it for 'mp4a', its bit rate from the input.
    std::vector<uint8_t> cdec = {0, 0, 0, 12, 'f', 'r', 'm', 'a', 'm', 'p', '4', 'a', 0, 0, 0, 40, 'e', 's', 'd', 's',
                                 0, 0, 0, 0, 3, 26, 0, 1, 0, 4, 18, 0x40, 0x15, 0, 0x18, 0, 0, 0, 0, 0};
    const uint32_t rate = in.Word();
    for (int i = 0; i < 4; ++i)
        cdec.push_back(uint8_t(rate >> (24 - 8 * i)));
    cdec.insert(cdec.end(), {5, 2, 0x12, 0x10, 6, 1, 2, 0, 0, 0, 8, 0, 0, 0, 0});
    QTAtom vide = 0, soun = 0, isiz = 0;
    // Each atom held is used only until something is inserted in front of it.
    bool ok = QTInsertChild(c, kParentAtomIsContainer, FourCC("soun"), 1, 0, 0, nullptr, &soun) == noErr;
    // Once an insertion fails, `ok` keeps the later ones from running, so a parent atom that was
    // not made is never used.
    ok = ok && QTInsertChild(c, soun, FourCC("ssct"), 1, 0, 4, ssct, nullptr) == noErr;
    ok = ok && QTInsertChild(c, soun, FourCC("ssrt"), 1, 0, 4, ssrt, nullptr) == noErr;
    ok = ok && QTInsertChild(c, soun, FourCC("sscc"), 1, 0, 2, sscc, nullptr) == noErr;
    ok = ok && QTInsertChild(c, soun, FourCC("ssss"), 1, 0, 2, ssss, nullptr) == noErr;
    ok = ok && QTInsertChild(c, soun, FourCC("cdec"), 1, 0, SInt32(cdec.size()), cdec.data(), nullptr) == noErr;
    // Index 1 puts 'vide' in front of 'soun', which moves the latter: `soun` must not be used from
    // here on. That is why its children all went in before.
    ok = ok && QTInsertChild(c, kParentAtomIsContainer, FourCC("vide"), 1, 1, 0, nullptr, &vide) == noErr;
    ok = ok && QTInsertChild(c, vide, FourCC("sptl"), 1, 0, 14, sptl, nullptr) == noErr;
    ok = ok && QTInsertChild(c, vide, FourCC("tprl"), 1, 0, 12, tprl, nullptr) == noErr;
    ok = ok && QTInsertChild(c, vide, FourCC("drat"), 1, 0, 16, drat, nullptr) == noErr;
    // Goes in front of 'vide' in the same way, so `vide` is finished with here.
    ok = ok && QTInsertChild(c, kParentAtomIsContainer, FourCC("isiz"), 1, 1, 0, nullptr, &isiz) == noErr;
    ok = ok && QTInsertChild(c, isiz, FourCC("iwdt"), 1, 0, 4, iwdt, nullptr) == noErr;
    ok = ok && QTInsertChild(c, isiz, FourCC("ihgt"), 1, 0, 4, ihgt, nullptr) == noErr;
    (void)ok;
    // Returned even after a failed insertion, with whatever went in up to then. The caller owns
    // it.
    return c;
}

// Turns the bytes into a container as they are, since a container is a handle to its flattened
// atoms. Empty input gives a zero-length handle; null means that the allocation failed.
QTAtomContainer FromBytes(const std::vector<uint8_t>& b)
{
    Handle h = NewHandle(Size(b.size()));
    if (h && !b.empty())
        std::memcpy(*h, b.data(), b.size());
    return reinterpret_cast<QTAtomContainer>(h);
}

// The first byte picks one of four kinds of settings. Null comes back only when a container could
// not be made, and the caller then ends the run.
QTAtomContainer SettingsFrom(Input& in)
{
    switch (in.Byte() % 4) {
    case 0: {
        QTAtomContainer c = nullptr;
        if (QTNewAtomContainer(&c) != noErr)
            return nullptr;
        // At most 40 insertions are tried for the whole tree.
        int budget = 40;
        Grow(in, c, kParentAtomIsContainer, 0, &budget);
        return c;
    }
    case 1:
        return ValidSettings(in);
    case 2: {
        // The flattened valid form with bytes changed, cut or grown.
        QTAtomContainer valid = ValidSettings(in);
        if (!valid)
            return nullptr;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(*valid);
        // The bytes are copied out before the container goes, because `p` points into its handle.
        std::vector<uint8_t> b(p, p + GetHandleSize(valid));
        QTDisposeAtomContainer(valid);
        // One to eight changes: a byte of 10 gives k = 2 and so three rounds. The loop also ends
        // when a cut leaves nothing, which keeps the modulo below from dividing by zero.
        for (int k = in.Byte() % 8; k >= 0 && !b.empty(); --k) {
            const size_t at = in.Half() % b.size();
            switch (in.Byte() % 3) {
            case 0: b[at] ^= in.Byte(); break;
            // Cuts everything from `at` on; at 0 the container becomes empty.
            case 1: b.resize(at); break;
            default: b.insert(b.begin() + std::ptrdiff_t(at), in.Byte()); break;
            }
        }
        return FromBytes(b);
    }
    default:
        return FromBytes(in.Take(in.Byte() * 2u));
    }
}

// ---- a few frames and samples pushed through what the factories make

std::vector<uint8_t> SoundDescriptionTwos()
{
    // Big-endian 16-bit stereo at 8000 Hz, four bytes a frame. It has to agree with the {8000, 2}
    // the sound encoder is made for and with the buffer pushed into it.
    std::vector<uint8_t> d(sizeof(SoundDescription), 0);
    SoundDescription s{};
    s.descSize = sizeof s;
    s.dataFormat = FourCC("twos");
    s.numChannels = 2;
    s.sampleSize = 16;
    s.sampleRate = UnsignedFixed(8000) << 16;
    std::memcpy(d.data(), &s, sizeof s);
    return d;
}

// Takes out encoded samples until there are none. The bound of 4096 keeps an encoder that always
// has another one from hanging the run.
void Drain(CExportEncoder& e)
{
    ExportEncodedSample s;
    for (int i = 0; i < 4096 && e.Next(&s); ++i) {
    }
}

// Drives the encoders without an exporter around them, in both container forms. Settings that do
// not parse end it here; the exporters still get them afterwards.
void PushThroughFactories(QTAtomContainer c)
{
    ExportVideoSettings video;
    ExportSoundSettings sound;
    if (ExportParseSettings(c, &video, &sound) != noErr)
        return;
    for (const ExportForm form : {ExportForm::QuickTime, ExportForm::ISO}) {
        std::unique_ptr<CExportEncoder> e;
        if (ExportMakeSoundEncoder(sound, {8000, 2}, form, &e) == noErr && e) {
            // 800 frames of four bytes, a tenth of a second at 8000 Hz.
            std::vector<uint8_t> pcm(800 * 4);
            for (size_t i = 0; i < pcm.size(); ++i)
                pcm[i] = uint8_t(i * 37);
            (void)e->Push(SoundDescriptionTwos(), pcm.data(), pcm.size(), 800, 0, 1);
            // Drained after the push and again after Finish, since an encoder may hold samples
            // back until it is told that no more input comes.
            Drain(*e);
            (void)e->Finish();
            Drain(*e);
            (void)e->Description();
        }
        // The sound encoder goes before the same pointer is used for the video one.
        e.reset();
        if (ExportMakeVideoEncoder(video, {32, 24, 600, 25 << 16}, form, &e) == noErr && e) {
            const std::vector<uint8_t>& in = e->InputDescription();
            // 32 x 24 pixels at four bytes each. The frame is pushed with a duration of 24, which
            // at a scale of 600 is one frame at 25 a second.
            std::vector<uint8_t> frame(32 * 24 * 4, 0x80);
            (void)e->Push(in, frame.data(), frame.size(), 1, 0, 24);
            Drain(*e);
            (void)e->Finish();
            Drain(*e);
        }
    }
}

// ---- a small export from procedures

struct Source {
    OSType type;
    // Keeps the bytes dataPtr refers to alive after GetData returns, until the next call for this
    // source.
    std::vector<uint8_t> buffer;
};

// Describes the fixed material GetData delivers, so the figures in the two must change together.
OSErr GetProperty(SRefCon refcon, SInt32, OSType type, void* value)
{
    const auto* s = static_cast<const Source*>(refcon);
    switch (type) {
    case FourCC("dura"): {
        TimeRecord r{};
        // 3/25 is 0.12 s of video and 1600/8000 is 0.2 s of sound.
        r.value = s->type == FourCC("vide") ? 3 : 1600;
        r.scale = s->type == FourCC("vide") ? 25 : 8000;
        std::memcpy(value, &r, sizeof r);
        return noErr;
    }
    case FourCC("wdth"):
    case FourCC("hegt"): {
        const Fixed v = Fixed(type == FourCC("wdth") ? 32 : 24) << 16;
        std::memcpy(value, &v, 4);
        return noErr;
    }
    case FourCC("ssrt"): {
        const UnsignedFixed v = UnsignedFixed(8000) << 16;
        std::memcpy(value, &v, 4);
        return noErr;
    }
    case FourCC("ssct"): {
        const OSType v = FourCC("twos");
        std::memcpy(value, &v, 4);
        return noErr;
    }
    case FourCC("ssss"):
    case FourCC("sscc"): {
        const SInt16 v = type == FourCC("ssss") ? 16 : 2;
        std::memcpy(value, &v, 2);
        return noErr;
    }
    // Any nonzero status declines the property and leaves `value` untouched.
    default: return -2;
    }
}

OSErr GetData(SRefCon refcon, MovieExportGetDataParams* p)
{
    auto* s = static_cast<Source*>(refcon);
    const bool video = s->type == FourCC("vide");
    // The end is told by an empty answer with noErr here, not by an error.
    if (p->requestedTime >= (video ? 3 : 1600)) {
        p->dataSize = 0;
        return noErr;
    }
    // Sound comes in pieces of up to 800 frames, the last one cut at 1600: a request at 1000 gets
    // 600.
    const SInt32 count = video ? 1 : std::min<SInt32>(800, 1600 - p->requestedTime);
    // '2vuy' takes two bytes a pixel, 1536 for the frame; a stereo 16-bit frame takes four.
    s->buffer.assign(video ? 32 * 24 * 2 : size_t(count) * 4, 0);
    for (size_t i = 0; i < s->buffer.size(); ++i)
        s->buffer[i] = uint8_t(i * 7 + p->requestedTime);
    p->actualTime = p->requestedTime;
    p->actualSampleCount = count;
    p->durationPerSample = 1;
    p->descType = video ? FourCC("2vuy") : FourCC("twos");
    p->dataPtr = reinterpret_cast<Ptr>(s->buffer.data());
    p->dataSize = SInt32(s->buffer.size());
    // Without a description handle, the exporter has descType and the property answers to go by.
    p->desc = nullptr;
    p->sampleFlags = 0;
    return noErr;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool entered = EnterMovies() == noErr;
    if (!entered)
        return 0;
    static std::string path = [] {
        char name[] = "/tmp/qtsettingsfuzz.XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        return std::string(name);
    }();
    Input in{data, size};
    // Read ahead of the settings, so the choice of the writing exporter does not depend on how
    // many bytes they use up.
    const uint8_t how = in.Byte();
    QTAtomContainer settings = SettingsFrom(in);
    if (!settings)
        return 0;
    PushThroughFactories(settings);
    static const OSType kExporters[] = {FourCC("MooV"), FourCC("mpg4"), FourCC("M4V ")};
    for (size_t i = 0; i < std::size(kExporters); ++i) {
        ComponentInstance e = OpenDefaultComponent(MovieExportType, kExporters[i]);
        if (!e)
            continue;
        // An exporter that refuses the settings is closed without a further test.
        if (MovieExportSetSettingsFromAtomContainer(e, settings) == noErr) {
            QTAtomContainer back = nullptr;
            if (MovieExportGetSettingsAsAtomContainer(e, &back) == noErr && back)
                QTDisposeAtomContainer(back);
            // One of the exporters writes a small movie from procedures with these settings.
            if (how % std::size(kExporters) == i) {
                Source sources[2] = {{FourCC("vide"), {}}, {FourCC("soun"), {}}};
                for (Source& s : sources) {
                    SInt32 id = 0;
                    (void)MovieExportAddDataSource(e, s.type, s.type == FourCC("vide") ? 25 : 8000, &id, GetProperty,
                                                   GetData, &s);
                }
                FSRef ref;
                AliasHandle alias = nullptr;
                if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) == noErr &&
                    FSNewAlias(nullptr, &ref, &alias) == noErr) {
                    if (MovieExportFromProceduresToDataRef(e, reinterpret_cast<Handle>(alias), FourCC("alis")) == noErr) {
                        Movie m = nullptr;
                        if (NewMovieFromDataRef(&m, 0, nullptr, reinterpret_cast<Handle>(alias), FourCC("alis")) == noErr &&
                            m)
                            DisposeMovie(m);
                    }
                    DisposeHandle(reinterpret_cast<Handle>(alias));
                }
            }
        }
        CloseComponent(e);
    }
    // The factories and each exporter used this one container, so it goes only after the loop.
    QTDisposeAtomContainer(settings);
    return 0;
}
