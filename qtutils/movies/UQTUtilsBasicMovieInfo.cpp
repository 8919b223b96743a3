/*
 * Fills a BasicMovieInfo from an open movie and derives an output size from it. GetBasicMovieInfo
 * activates an idle movie in a scratch world and walks its tracks; a track's sample description
 * goes to a rule for MPEG, video or sound, which writes into info, with sizes tracked in a
 * FillState shared by the walk. Afterwards mixed sizes, a rotation or a matrix override what the
 * rules chose. pixelAspect is the stored width / height divided by the displayed one, so
 * GetDefaultDimensions divides by it to get the displayed shape back.
 */
#include "qtutils/movies/UQTUtilsBasicMovieInfo.h"

#include "qtutils/movies/UQTUtilsMovieInspection.h"

#include "qtutils/chapters/UQTUtilsChapterTracks.h"
#include "qtutils/images/UQTUtilsGWorld.h"
#include "qtutils/support/UQTUtilsAudio.h"
#include "qtutils/support/UQTUtilsLanguage.h"
#include "qtutils/video/UQTUtilsCodecNames.h"
#include "qtutils/video/UQTUtilsImageDescription.h"
#include "qtutils/video/UQTUtilsMPEGDescription.h"

#include "parsers/dv/DVFrameInfo.h"

#include <QuickTime/ImageCompression.h>
#include <QuickTime/QuickTimeComponents.h>

#include <cmath>
#include <cstring>
#include <set>

namespace UQTUtils {

namespace {

// Displayed height / width. For 720x480 shown at 4:3, SetRatio gives 720 / 480 * 0.75 = 1.125, and
// 1.5 / 1.125 is 4:3 again.
constexpr double k16x9 = 9.0 / 16.0;
constexpr double k4x3 = 3.0 / 4.0;

// What the walk must remember between tracks. maxWidth and maxHeight are separate maxima, so
// together they may match no single track.
struct FillState {
    int maxWidth = 0;
    int maxHeight = 0;
    bool mixedSizes = false;
    bool matrixSet = false;
    int visualCount = 0;
    std::set<Track> chapterTracks;
};

bool Query(MediaHandler handler, OSType characteristic, OSStatus* status = nullptr)
{
    Boolean has = false;
    const ComponentResult r = handler ? MediaHasCharacteristic(handler, characteristic, &has) : ComponentResult(-50);
    if (status)
        *status = OSStatus(r);
    return r == noErr && has;
}

bool IsIdentity(const MatrixRecord& m) { return GetMatrixType(&m) == identityMatrixType; }

uint32_t Host32(const UInt8* bytes)
{
    uint32_t v;
    memcpy(&v, bytes, 4);
    return v;
}

// The ratio only where both sizes are known: a sound-only movie with a matrix has none.
void SetRatio(BasicMovieInfo& info, double factor)
{
    if (info.width > 0 && info.height > 0)
        info.pixelAspect = double(info.width) / double(info.height) * factor;
}

void GrowSizes(FillState& st, int w, int h)
{
    // Sizes are mixed when neither contains the other: 720x480 followed by 640x576 is, 640x480
    // followed by 720x576 is not. The test needs the old maxima, so it comes before they are
    // raised.
    if ((w > st.maxWidth && h < st.maxHeight) || (h > st.maxHeight && w < st.maxWidth))
        st.mixedSizes = true;
    st.maxWidth = std::max(st.maxWidth, w);
    st.maxHeight = std::max(st.maxHeight, h);
}

struct CodecRow {
    const char* types;
    uint8_t interlaced;
    double factor;
};

const CodecRow kCodecTable[] = {
    {"mx3pmx3nmx4pmx4nmx5pmx5n", 1, k4x3},
    {"dvh2dvh3dvhpdvhqhdv1hdv4hdv5hdv6hdv7hdv8hdv9hdvaxdv1xdv4xdv5xdv6xdv7xdv8xdv9xdvaxdvdxdvexdvf", 0, k16x9},
    {"dvh5dvh6hdv2hdv3xdv2xdv3xdvbxdvc", 1, k16x9},
};

const CodecRow* FindCodecRow(OSType codec)
{
    // Codes stand end to end in a row, four characters each, and are packed first character
    // highest to compare with an OSType.
    for (const CodecRow& row : kCodecTable) {
        for (const char* p = row.types; *p; p += 4) {
            if ((OSType(uint8_t(p[0])) << 24 | OSType(uint8_t(p[1])) << 16 | OSType(uint8_t(p[2])) << 8 |
                 uint8_t(p[3])) == codec)
                return &row;
        }
    }
    return nullptr;
}

void VideoRule(Movie movie, const ImageDescription* d, BasicMovieInfo& info, FillState& st)
{
    const OSType c = d->cType;
    const int w = d->width, h = d->height;
    // A track within both maxima is ignored, so of two equal sizes the first stays.
    if (w <= st.maxWidth && h <= st.maxHeight)
        return;
    GrowSizes(st, w, h);
    info.videoCodec = c;
    info.width = w;
    info.height = h;

    bool settled = false;
    // For DV the movie's frame data is asked first; settled then keeps the description's aspect
    // from replacing the answer, though a codec row still does.
    if (IsDVCodecType(c)) {
        DVFrameInfo dv{};
        bool interlaced = true, field1First = true, is16x9 = false;
        if (GetMovieDVFrameInfo(movie, &dv, &interlaced, &field1First, &is16x9)) {
            info.interlaced = interlaced ? 1 : 0;
            SetRatio(info, is16x9 ? k16x9 : k4x3);
            settled = true;
        }
    }
    if (const CodecRow* row = FindCodecRow(c)) {
        info.interlaced = row->interlaced;
        SetRatio(info, row->factor);
    } else if (!settled) {
        const double p = GetPixelAspectRatioFromImageDescriptionExtension(d);
        info.pixelAspect = p;
        if (p >= 0.1) {
            // Snaps a nearly standard shape to the exact one: 1440x1080 with p = 0.75 gives 1.3333
            // / 0.75 = 1.7778 and counts as 16:9. Other shapes keep p.
            const double d2 = double(info.width) / double(info.height) / p;
            if (std::fabs(d2 - 16.0 / 9.0) < 0.02)
                SetRatio(info, k16x9);
            else if (std::fabs(d2 - 4.0 / 3.0) < 0.02)
                SetRatio(info, k4x3);
        } else {
            // Without a usable aspect in the description, the movie's normal size stands for the
            // displayed shape: 720x480 stored with a normal size of 640x480 gives 1.5 * 0.75 =
            // 1.125.
            int nw = 0, nh = 0;
            GetMovieNormalSize(movie, nw, nh);
            if (nw > 0 && nh > 0)
                SetRatio(info, double(nh) / double(nw));
        }
    }
    // Runs after the codec table and can only turn interlacing on; any other field count leaves
    // the earlier value.
    QT64FieldInfoImageDescriptionExtension2 fields{};
    if (GetFieldInfoFromImageDescriptionExtension(d, fields) && fields.fields == 2)
        info.interlaced = 1;
    QT64NCLCColorInfoImageDescriptionExtension colour{};
    if (GetNativeColorInfoFromImageDescriptionExtension(d, colour) && colour.colorParamType == FourCC("nclc")) {
        info.hasColorInfo = 1;
        info.colorPrimaries = uint8_t(colour.primaries);
        info.transferFunction = uint8_t(colour.transferFunction);
        info.colorMatrix = uint8_t(colour.matrix);
    }
}

// Only the low four bits of the code count. wh is the stored width / height, which some codes
// scale to a display shape: code 3 at 720x480 gives 1.5 * 9 / 16 = 0.84375. The others give a
// fixed value whatever the size.
double MPEG1PelAspect(int code, double wh)
{
    switch (code & 0xF) {
    case 1: return 1.0;
    case 2:
    case 8:
    case 12: return wh * k4x3;
    case 3: return wh * k16x9;
    case 4: return wh / 2.21;
    case 5: return 0.8055;
    case 6: return 0.8437;
    case 7: return 0.8935;
    case 9: return 0.9815;
    case 10: return 1.0255;
    case 11: return 1.0695;
    case 13: return 1.1575;
    case 14: return 1.2015;
    default: return 0.0;
    }
}

// The first track added is the default until an enabled one comes, and a later enabled one
// replaces it again: disabled, enabled, enabled ends with index 2. Tracks beyond kMaxAudioTracks
// are dropped and cannot become the default.
void AddAudio(BasicMovieInfo& info, const BasicMovieAudioTrack& entry, bool enabled)
{
    if (info.audioTrackCount >= BasicMovieInfo::kMaxAudioTracks)
        return;
    const int index = info.audioTrackCount++;
    info.audioTracks[index] = entry;
    if (index == 0 || enabled)
        info.defaultAudioTrack = index;
}

void MPEGRule(const MPEGDescriptionInfo& m, Track track, uint32_t language, BasicMovieInfo& info, FillState& st)
{
    if (m.hasVideo) {
        const int w = int(Host32(m.videoGeneral + 56));
        const int h = int(Host32(m.videoGeneral + 60));
        GrowSizes(st, w, h);
        info.videoCodec = (Host32(m.videoGeneral + 24) & 4) ? FourCC("m2v ") : FourCC("m1v ");
        info.width = w;
        // MPEG codes the height in multiples of 16, so 1080 lines arrive as 1088. The maxima above
        // keep the coded height.
        info.height = h == 1088 ? 1080 : h;
        info.pixelAspect = 1.0;
        info.frameRate = double(Host32(m.videoGeneral + 72)) / 65536.0;
        info.interlaced = m.videoGeneral[77] == 0 ? 1 : 0;
        const double wh = info.height > 0 ? double(info.width) / double(info.height) : 0.0;
        const int code = m.videoGeneral[64];
        // Codes that scale a zero size keep the value instead of dividing by it.
        const int low = code & 0xF;
        const bool scalesSize = low == 2 || low == 3 || low == 4 || low == 8 || low == 12;
        if (!scalesSize || info.height > 0)
            info.pixelAspect = MPEG1PelAspect(code, wh);
    }
    if (m.hasAudio) {
        BasicMovieAudioTrack e{};
        e.format = (Host32(m.audioGeneral + 16) & 4) ? FourCC("m2a ") : FourCC("m1a ");
        e.trackID = GetTrackID(track);
        e.sampleRate = int32_t(Host32(m.audioGeneral + 28));
        uint16_t channels;
        memcpy(&channels, m.audioGeneral + 24, 2);
        e.channels = channels ? channels : 2;
        e.bitsPerSample = 16;
        e.language = language;
        AddAudio(info, e, GetTrackEnabled(track));
    }
}

void SoundEntry(Handle d, Track track, uint32_t language, BasicMovieInfo& info)
{
    if (GetHandleSize(d) < SInt32(sizeof(SoundDescription)))
        return;
    const SoundDescription* sd = reinterpret_cast<const SoundDescription*>(*d);
    BasicMovieAudioTrack e{};
    e.format = sd->dataFormat;
    e.trackID = GetTrackID(track);
    e.language = language;
    if (sd->version < 2) {
        // The rate is 16.16 fixed point and is shifted as unsigned, because 48000 sets the top bit
        // and would turn negative as a signed value.
        e.sampleRate = int32_t(uint32_t(sd->sampleRate) >> 16);
        e.channels = sd->numChannels;
        e.bitsPerSample = sd->sampleSize;
    } else {
        // The longer record needs its own size check before its fields are read; a short one adds
        // no track.
        if (GetHandleSize(d) < SInt32(sizeof(SoundDescriptionV2)))
            return;
        const SoundDescriptionV2* v2 = reinterpret_cast<const SoundDescriptionV2*>(*d);
        if (e.format == FourCC("lpcm"))
            e.format = GetClassicPCMFormat(int(v2->constBitsPerChannel), v2->formatSpecificFlags);
        const double rate = v2->audioSampleRate;
        e.sampleRate = (rate >= 0 && rate < 2147483647.0) ? int32_t(rate) : 0;
        e.channels = int32_t(v2->numAudioChannels);
        e.bitsPerSample = int32_t(v2->constBitsPerChannel);
    }
    AddAudio(info, e, GetTrackEnabled(track));
}

bool IsKeyOrCaption(OSType subtype)
{
    return subtype == FourCC("KeyG") || subtype == FourCC("KeyH") || subtype == FourCC("KeyI") ||
           subtype == FourCC("KeyL") || subtype == FourCC("clcp");
}

// Returns the status; -208 ends the walk at once.
OSStatus WalkTracks(Movie movie, BasicMovieInfo& info, FillState& st, OSStatus status)
{
    const SInt32 count = GetMovieTrackCount(movie);
    for (SInt32 i = 1; i <= count; ++i) {
        Track track = GetMovieIndTrack(movie, i);
        Media media = track ? GetTrackMedia(track) : nullptr;
        if (!media)
            continue;
        MediaHandler handler = GetMediaHandler(media);
        OSType subtype = 0;
        GetMediaHandlerDescription(media, &subtype, nullptr, nullptr);
        const uint32_t language = MacLanguageCodeToISO639_2(GetMediaLanguage(media));
        const bool enabled = GetTrackEnabled(track);
        // No sample description is held yet, so leaving here needs no cleanup, and the caller
        // still restores the movie.
        if (enabled && subtype == FourCC("strm"))
            return -208;
        // Disabled sound is still listed, since AddAudio uses the enabled flag only to choose the
        // default track.
        if (!enabled && subtype != FourCC("soun"))
            continue;

        // A track with fewer than two samples counts only while no other visual track has, so a
        // still picture that follows a film is ignored. Chapter tracks and the subtypes in
        // IsKeyOrCaption do not count at all.
        const bool visual = Query(handler, FourCC("eyes")) && !IsKeyOrCaption(subtype) &&
                            !st.chapterTracks.count(track) && (GetMediaSampleCount(media) >= 2 || st.visualCount == 0);
        if (visual)
            ++st.visualCount;
        const bool audible = Query(handler, FourCC("ears"));
        const bool mpeg = Query(handler, FourCC("mpeg"), &status);
        if (visual) {
            MatrixRecord m;
            GetTrackMatrix(track, &m);
            if (!IsIdentity(m))
                st.matrixSet = true;
        }
        if (!visual && !audible && !mpeg)
            continue;
        // A rate already found is kept. Values up to 0xFFFF are below one frame per second in
        // 16.16 and become 30.
        if (Query(handler, FourCC("vfrr"), &status) && info.frameRate < 1.0) {
            const Fixed rate = GetMediaFrameRate(media);
            info.frameRate = rate <= 0xFFFF ? 30.0 : double(rate) / 65536.0;
        }
        // Disposed at the end of the turn, so the branches in between must not continue or return.
        Handle d = GetIndMediaSampleDescription(media, 1);
        if (!d)
            continue;
        MPEGDescriptionInfo m;
        if (mpeg && GetMPEGDescriptionInfo(d, m)) {
            MPEGRule(m, track, language, info, st);
        } else if (visual) {
            const ImageDescription* id = reinterpret_cast<const ImageDescription*>(*d);
            if (GetHandleSize(d) >= 86 && subtype == FourCC("vide") && id->cType && id->width && id->height) {
                VideoRule(movie, id, info, st);
            } else if (st.maxWidth == 0 || st.maxHeight == 0) {
                // While no sized video has been seen, the track still gives a codec and a frame
                // rate but leaves width and height alone.
                info.videoCodec = id->cType ? id->cType : subtype;
                if (info.frameRate == 0 && subtype == FourCC("qtz "))
                    info.frameRate = 60.0;
                else if (info.frameRate < 1.0)
                    info.frameRate = 30.0;
            }
        } else if (audible && subtype == FourCC("soun")) {
            SoundEntry(d, track, language, info);
        } else if (audible && subtype == FourCC("musi")) {
            AddAudio(info, {FourCC("musi"), GetTrackID(track), 48000, 2, 16, language, 0}, enabled);
        }
        DisposeHandle(d);
    }
    return status;
}

}   // namespace

OSStatus GetBasicMovieInfo(Movie movie, BasicMovieInfo& info, bool videoRequired)
{
    memset(&info, 0, sizeof info);
    if (!movie)
        return -50;
    // A movie already active has nothing to preroll; its fill reports success rather than -50.
    OSStatus status = noErr;
    const bool wasActive = GetMovieActive(movie);
    CGrafPtr oldPort = nullptr;
    GDHandle oldDevice = nullptr;
    if (!wasActive) {
        GetMovieGWorld(movie, &oldPort, &oldDevice);
        // The scratch world is fetched before anything is changed, so a throw from it leaves the
        // movie as it was.
        SetMovieGWorld(movie, GetScratchGWorld(), nullptr);
        SetMovieActive(movie, true);
        status = PrerollMovie(movie, 0, Fixed(0x00010000));
        for (int i = 0; i < 3; ++i)
            MoviesTask(movie, 0);
    }

    FillState st;
    const TimeScale scale = GetMovieTimeScale(movie);
    info.duration = scale ? double(GetMovieDuration(movie)) / double(scale) : 0.0;
    info.timeCodeStart = GetMovieTimeCodeReference(movie);
    info.containerFormat = FourCC("qt  ");
    info.colorPrimaries = info.transferFunction = info.colorMatrix = 1;
    GetMovieNormalSize(movie, info.width, info.height);
    info.pixelAspect = 1.0;
    MatrixRecord movieMatrix;
    GetMovieMatrix(movie, &movieMatrix);
    st.matrixSet = !IsIdentity(movieMatrix);
    // WalkTracks consults this set, so it must be filled first.
    GetChapterTracks(movie, st.chapterTracks);

    status = WalkTracks(movie, info, st, status);
    if (status != -208) {
        if (videoRequired && st.visualCount == 0) {
            status = -208;
        } else {
            status = noErr;
            // Tracks of unlike shape or a rotation leave no single stored frame that stands for
            // the movie, so the normal size with square pixels replaces what the rules found.
            if (st.mixedSizes || MovieHasRotation(movie)) {
                GetMovieNormalSize(movie, info.width, info.height);
                info.pixelAspect = 1.0;
            } else if (st.matrixSet) {
                Rect box;
                GetMovieBox(movie, &box);
                const int bw = box.right - box.left, bh = box.bottom - box.top;
                // The box is the displayed shape: 720x480 stored and shown in a 640x480 box gives
                // 1.5 * 480 / 640 = 1.125. An empty box keeps the earlier value.
                if (info.width > 0 && info.height > 0 && bw > 0 && bh > 0)
                    info.pixelAspect = double(info.width) / double(info.height) * double(bh) / double(bw);
            }
        }
    }
    if (!wasActive) {
        SetMovieActive(movie, false);
        SetMovieGWorld(movie, oldPort, oldDevice);
    }
    return status;
}

namespace {

// Rounded half away from zero; a value that is not finite counts as 0.
int RoundToInt(double v)
{
    if (!std::isfinite(v))
        return 0;
    const double r = std::round(v);
    // Clamped because converting a double outside the range of int is undefined.
    if (r >= 2147483647.0)
        return 0x7FFFFFFF;
    if (r <= -2147483648.0)
        return int(0x80000000);
    return int(r);
}

// Clearing the low bit rounds 7 down to 6; 1, 0 and negative values become 2, so an output side is
// never empty.
int EvenOrTwo(int v)
{
    v &= ~1;
    return v <= 0 ? 2 : v;
}

}   // namespace

// Cuts the stored size to the wanted shape, turns it into square pixels, then shrinks it into the
// limits. For 720x480 with a pixel aspect of 1.125 and a wanted 0.5625, the height is cut to 360,
// r is 1.7778 and the result is 640x360.
double GetDefaultDimensions(const BasicMovieInfo& info, double x, int maxWidth, int maxHeight, int* width, int* height)
{
    int W = info.width, H = info.height;
    const double P = info.pixelAspect;
    double r;
    if (x > 0) {
        // k is the movie's own displayed height / width. A taller wanted shape cuts the width, a
        // flatter one the height.
        const double k = double(H) / double(W) * P;
        if (x > k)
            W = RoundToInt(double(H) / x * P) & ~1;
        else if (x < k)
            H = RoundToInt(double(W) * x / P) & ~1;
        r = 1.0 / x;
    } else {
        r = double(W) / double(H) / P;
    }
    int w = RoundToInt(double(H) * r), h = H;
    // Keeps the result no wider than the stored pixels: 1440x1080 at 16:9 would become 1920x1080
    // and is given as 1440x810.
    if (W < w) {
        w = W;
        h = RoundToInt(double(W) / r);
    }
    if (maxWidth != 0 && w > maxWidth) {
        h = RoundToInt(double(maxWidth) / r);
        w = maxWidth;
    }
    // Works on the size already limited in width and only shrinks it, so both limits hold.
    if (maxHeight != 0 && h > maxHeight) {
        w = RoundToInt(double(maxHeight) * r);
        h = maxHeight;
    }
    if (width)
        *width = EvenOrTwo(w);
    if (height)
        *height = EvenOrTwo(h);
    return r;
}

}   // namespace UQTUtils
