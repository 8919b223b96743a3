/*
 * Builds QuickTime movies around a single still picture, together with the data references and
 * reference-movie atoms such movies need. The two silent-movie entry points each prepare a private
 * image description and hand it to one shared builder, which plans the frames, adds the picture
 * track, then a sound track of silence. The two audio entry points differ only in the data
 * reference they make, inline bytes or a file alias, and share one joining routine. Small owner
 * classes dispose of handles, movies and importers on each early return, and a finished movie
 * leaves its owner through Release. Failures surface as null or a status code.
 */
#include "qtutils/movies/UQTUtilsPictureMovies.h"

#include "qtutils/movies/PatternDataRef.h"

#include "qtutils/images/UQTUtilsGWorld.h"
#include "qtutils/support/UQTUtilsSoundDescription.h"

#include <ByteOrder.h>
#include <CarbonCore/Aliases.h>
#include <CarbonCore/CFURLFSRef.h>
#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CoreFoundation.h>
#include <QuickTime/QuickTimeComponents.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr OSType kHandleType = FourCC("hndl");
constexpr OSStatus kFileNotFound = -43;
constexpr OSStatus kParamErr = -50;

// Disposes of its handle on scope exit, so the builders can return at any step. Copying is deleted
// because two owners would dispose of the same handle twice.
class COwnedHandle {
public:
    explicit COwnedHandle(Handle h = nullptr) : mHandle(h) {}
    ~COwnedHandle()
    {
        if (mHandle)
            DisposeHandle(mHandle);
    }
    COwnedHandle(const COwnedHandle&) = delete;
    COwnedHandle& operator=(const COwnedHandle&) = delete;
    Handle Get() const { return mHandle; }
    Handle Release() { return std::exchange(mHandle, nullptr); }

private:
    Handle mHandle;
};

// Holds a movie under construction: a return before Release disposes of it with the tracks added
// so far, and Release hands it to the caller and leaves null behind, so the destructor does
// nothing.
class COwnedMovie {
public:
    explicit COwnedMovie(Movie m) : mMovie(m) {}
    ~COwnedMovie()
    {
        if (mMovie)
            DisposeMovie(mMovie);
    }
    COwnedMovie(const COwnedMovie&) = delete;
    COwnedMovie& operator=(const COwnedMovie&) = delete;
    Movie Get() const { return mMovie; }
    Movie Release() { return std::exchange(mMovie, nullptr); }

private:
    Movie mMovie;
};

// The instance is a public field so that its address can be given to
// GetGraphicsImporterForDataRef, which fills it in. It stays null when no importer was opened, and
// then nothing is closed.
class COwnedImporter {
public:
    ~COwnedImporter()
    {
        if (importer)
            (void)CloseComponent(importer);   // what it said is taken
    }
    ComponentInstance importer = nullptr;
};

// Balances one Create or Copy call of Core Foundation. References obtained by a Get call must not
// be put in here, since they are not owned.
class CReleased {
public:
    explicit CReleased(CFTypeRef r) : mRef(r) {}
    ~CReleased()
    {
        if (mRef)
            CFRelease(mRef);
    }
    CReleased(const CReleased&) = delete;
    CReleased& operator=(const CReleased&) = delete;

private:
    CFTypeRef mRef;
};

// The picture track's count and per-frame duration; false when they do not fit their integers.
struct PicturePlan {
    SInt32 frames = 0;
    TimeValue frameDuration = 0;
};

// Turns rate and duration into a frame count and a frame length in media time units. At 10 frames
// per second, 2.5 seconds and a time scale of 600, the count is 25 and each frame lasts 60 units.
// The plan is written only once the ranges hold, and a count that rounds to zero is refused too.
bool PlanPicture(int width, int height, double frameRate, double duration, int videoTimeScale, PicturePlan* plan)
{
    // Track sizes are 16.16 fixed point.
    if (width < 0 || height < 0 || width > 0x7FFF || height > 0x7FFF || videoTimeScale <= 0)
        return false;
    // The added half rounds the count to the nearest frame, so a product that falls just below a
    // whole number does not lose its last frame.
    const double frames = frameRate * duration + 0.5;
    const double each = double(videoTimeScale) / frameRate;
    // The comparisons are negated so that a NaN, which fails both of them, is rejected. The range
    // must be checked before the conversions below, because converting an out-of-range double to
    // an integer is undefined.
    if (!(frames >= 0 && frames < double(INT32_MAX)) || !(each >= 0 && each < double(INT32_MAX)))
        return false;
    plan->frames = SInt32(frames);
    plan->frameDuration = TimeValue(each);
    return plan->frames > 0;
}

OSStatus AddPictureTrack(Movie movie, const void* bytes, Size count, ImageDescriptionHandle description, int width,
                         int height, const PicturePlan& plan, int videoTimeScale)
{
    // With no handle given, the image bytes are copied into the reference's own 'data' part, so
    // the media's data is that one image, starting at offset 0.
    COwnedHandle ref(UQTUtils::CreateHandleDataRef(nullptr, nullptr, 0, nullptr, bytes, int(count)));
    if (!ref.Get())
        return memFullErr;
    Track track = NewMovieTrack(movie, Fixed(width) << 16, Fixed(height) << 16, 0);
    if (!track)
        return GetMoviesError() ? GetMoviesError() : OSStatus(kParamErr);
    Media media = NewTrackMedia(track, FourCC("vide"), videoTimeScale, ref.Get(), kHandleType);
    if (!media)
        return GetMoviesError() ? GetMoviesError() : OSStatus(kParamErr);
    std::vector<SampleReferenceRecord> records;
    try {
        records.resize(size_t(plan.frames));
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
    // Each frame is a separate record, but all of them point at the same bytes, so the image is
    // stored once however long the movie is.
    for (SampleReferenceRecord& r : records) {
        r.dataOffset = 0;
        r.dataSize = UInt32(count);
        r.durationPerSample = plan.frameDuration;
        r.numberOfSamples = 1;
        r.sampleFlags = 0;
    }
    if (OSErr err = AddMediaSampleReferences(media, reinterpret_cast<SampleDescriptionHandle>(description),
                                             SInt32(records.size()), records.data(), nullptr))
        return err;
    // The media is placed from its start at time 0 of the track; 0x00010000 is a rate of 1.0 in
    // 16.16 fixed point.
    return InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x00010000);
}

OSStatus AddSilentTrack(Movie movie, int sampleRate, short channels, double duration, bool floatSamples)
{
    // An audio frame is one sample for each channel: 4 bytes for 16-bit stereo, 8 for 32-bit float
    // stereo. The sample width chosen here must agree with the bits given to the sound description
    // below.
    const SInt64 frameBytes = SInt64(floatSamples ? 4 : 2) * channels;
    const double framesExact = double(sampleRate) * duration;
    if (!(framesExact >= 0 && framesExact < double(INT32_MAX)))
        return kParamErr;
    const SInt64 frames = SInt64(framesExact);
    // One chunk of a second: its byte count must fit the record's 32 bits.
    if (frameBytes * std::min<SInt64>(sampleRate, frames) > SInt64(UINT32_MAX))
        return kParamErr;
    // No buffer of silence is allocated. The reference carries only the value 0 and the total byte
    // length, so its size does not grow with the duration.
    COwnedHandle ref(PatternDataRef{0, frames * frameBytes}.NewHandle());
    if (!ref.Get())
        return memFullErr;
    COwnedHandle description(reinterpret_cast<Handle>(
        UQTUtils::CreatePCMSoundDescription(sampleRate, channels, floatSamples ? 32 : 16, floatSamples ? 11u : 14u)));
    if (!description.Get())
        return memFullErr;
    // A sound track has no dimensions; 0x0100 is full volume in 8.8 fixed point.
    Track track = NewMovieTrack(movie, 0, 0, 0x0100);
    if (!track)
        return GetMoviesError() ? GetMoviesError() : OSStatus(kParamErr);
    // With the sample rate as the media's time scale, one audio frame lasts one unit, which is why
    // the records below use a duration of 1.
    Media media = NewTrackMedia(track, FourCC("soun"), sampleRate, ref.Get(), PatternDataRef::kType);
    if (!media)
        return GetMoviesError() ? GetMoviesError() : OSStatus(kParamErr);
    // Rounds up so that a partial last second gets its own chunk. At 44100 Hz, 2.5 seconds of
    // 16-bit stereo are 110250 frames, hence 3 chunks; the last starts at byte 352800 and holds
    // 22050 frames in 88200 bytes.
    const SInt64 chunks = (frames + sampleRate - 1) / sampleRate;
    std::vector<SampleReference64Record> records;
    try {
        records.resize(size_t(chunks));
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
    for (SInt64 i = 0; i < chunks; ++i) {
        const SInt64 offset = i * sampleRate * frameBytes;
        const SInt64 n = std::min<SInt64>(sampleRate, frames - i * sampleRate);
        SampleReference64Record& r = records[size_t(i)];
        // The offset is computed in 64 bits and split into halves, since long silences can pass 4
        // GB even though each chunk's size fits 32 bits.
        r.dataOffset.hi = SInt32(UInt64(offset) >> 32);
        r.dataOffset.lo = UInt32(UInt64(offset));
        r.dataSize = UInt32(frameBytes * n);
        r.durationPerSample = 1;
        r.numberOfSamples = UInt32(n);
        r.sampleFlags = 0;
    }
    if (OSErr err = AddMediaSampleReferences64(media, reinterpret_cast<SampleDescriptionHandle>(description.Get()),
                                               SInt32(records.size()), records.data(), nullptr))
        return err;
    return InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x00010000);
}

// Both silent-movie builders: the picture's bytes and its description (owned here) or none.
Movie MakeSilentMovie(const void* bytes, Size count, Handle description, int width, int height, double frameRate,
                      double duration, int sampleRate, short channels, int videoTimeScale, bool floatSamples)
{
    // Ownership is taken before the first check, so the description is disposed of on each way out
    // and callers must not touch it after the call.
    COwnedHandle descriptionOwner(description);
    if (!std::isfinite(duration) || !std::isfinite(frameRate))
        return nullptr;
    // The saver has to be constructed before SetGWorld changes the current port. Being declared
    // before the movie, it is also destroyed after it, so an abandoned movie is disposed of first.
    CGWorldSaver saver;
    GWorldPtr scratch = UQTUtils::GetScratchGWorld();
    SetGWorld(scratch, nullptr);
    COwnedMovie movie(NewMovie(0));
    if (!movie.Get())
        return nullptr;
    SetMovieGWorld(movie.Get(), scratch, nullptr);

    // This value survives only when neither track is attempted, and then makes the function return
    // null instead of an empty movie.
    OSStatus status = kFileNotFound;
    // A zero width, height or rate leaves the picture out and still allows a sound-only movie. A
    // negative size gets past this test and is refused by PlanPicture, which fails the whole
    // movie.
    if (bytes && count > 0 && description && width != 0 && height != 0 && frameRate > 0) {
        PicturePlan plan;
        if (!PlanPicture(width, height, frameRate, duration, videoTimeScale, &plan))
            return nullptr;
        status = AddPictureTrack(movie.Get(), bytes, count, reinterpret_cast<ImageDescriptionHandle>(description),
                                 width, height, plan, videoTimeScale);
        // A failed picture is no movie, even when the sound track would build.
        if (status != noErr)
            return nullptr;
    }
    if (sampleRate > 0 && channels > 0)
        status = AddSilentTrack(movie.Get(), sampleRate, channels, duration, floatSamples);
    if (status != noErr)
        return nullptr;
    return movie.Release();
}

// The picture kinds of cover images: name, file type and MIME type of the handle reference.
struct PictureKind {
    OSType kind;
    const char* name;
    OSType fileType;
    const char* mime;
};
// Kinds are three letters followed by a NUL byte, so a caller's code must match in all four bytes.
// The name, file type and MIME type give the importer search its hints about the format.
constexpr PictureKind kPictureKinds[] = {
    {FourCC("BMP\0"), "image.bmp", FourCC("BMPf"), "image/x-bmp"},
    {FourCC("GIF\0"), "image.gif", FourCC("GIFf"), "image/gif"},
    {FourCC("JPG\0"), "image.jpg", FourCC("JPEG"), "image/jpeg"},
    {FourCC("PNG\0"), "image.png", FourCC("PNGf"), "image/png"},
    {FourCC("TIF\0"), "image.tif", FourCC("TIFF"), "image/tiff"},
    {FourCC("PIC\0"), "image.pct", FourCC("PICT"), "image/pict"},
};

// Writes a length byte followed by the characters, cut at 255 because the length must fit that
// byte.
void ToPascal(const char* text, Str255 out)
{
    const size_t n = std::min<size_t>(std::strlen(text), 255);
    out[0] = UInt8(n);
    std::memcpy(out + 1, text, n);
}

// The audio movie's content and one picture sample over its whole duration, the picture named by the
// data reference (owned by the caller).
Movie JoinAudioAndPicture(Movie audio, Handle dataRef, OSType dataRefType)
{
    // The picture media is created with the audio movie's own time scale, so this duration can be
    // used for its sample without conversion: 10 seconds at 600 units is 6000 in both places.
    const TimeScale ts = GetMovieTimeScale(audio);
    const TimeValue duration = GetMovieDuration(audio);
    if (ts <= 0 || GetMoviesError() != noErr)
        return nullptr;
    COwnedImporter importer;
    if (GetGraphicsImporterForDataRef(dataRef, dataRefType, &importer.importer) != noErr || !importer.importer)
        return nullptr;
    // The importer allocates this handle and the caller must dispose of it, hence the owner just
    // after the call.
    ImageDescriptionHandle desc = nullptr;
    if (GraphicsImportGetImageDescription(importer.importer, &desc) != noErr || !desc)
        return nullptr;
    COwnedHandle descOwner(reinterpret_cast<Handle>(desc));
    COwnedMovie movie(NewMovie(0));
    if (!movie.Get())
        return nullptr;
    Track track = NewMovieTrack(movie.Get(), Fixed((**desc).width) << 16, Fixed((**desc).height) << 16, 0);
    Media media = track ? NewTrackMedia(track, FourCC("vide"), ts, nullptr, 0) : nullptr;
    if (!media)
        return nullptr;
    // The media starts without a data reference. The index returned here is stored in the
    // description's dataRefIndex further down, which is how the sample finds the picture's data.
    SInt16 index = 0;
    if (AddMediaDataRef(media, &index, dataRef, dataRefType) != noErr)
        return nullptr;
    // These locate the image data inside the file, so the sample can point straight at it. The
    // offset is limited to 31 bits because it is passed on as a signed value.
    UInt32 offset = 0, size = 0;
    if (GraphicsImportGetDataOffsetAndSize(importer.importer, &offset, &size) != noErr || size == 0 ||
        offset > UInt32(INT32_MAX))
        return nullptr;
    // An empty selection at time 0 makes the audio movie's content start at the beginning of the
    // new movie.
    SetMovieSelection(movie.Get(), 0, 0);
    if (AddMovieSelection(movie.Get(), audio) != noErr)
        return nullptr;
    (**desc).dataRefIndex = index;
    if (AddMediaSampleReference(media, SInt32(offset), size, duration, reinterpret_cast<SampleDescriptionHandle>(desc),
                                1, 1, nullptr) != noErr)
        return nullptr;
    // A start of -1 means the end of the track, which is time 0 here because the track is still
    // empty.
    if (InsertMediaIntoTrack(track, -1, 0, duration, 0x00010000) != noErr)
        return nullptr;
    return movie.Release();
}

}   // namespace

namespace UQTUtils {

// Measures the parts first, allocates once, then writes them in the same order; a part added to
// one pass must be added to the other under the same condition. With a 9-letter name, a file type,
// a 9-letter MIME type and 1000 inline bytes the size is 4 + 10 + 12 + 18 + 1008 = 1052.
Handle CreateHandleDataRef(Handle data, ConstStringPtr fileName, OSType fileType, ConstStringPtr mimeType,
                           const void* bytes, int count)
{
    // A given handle takes precedence: the bytes are then ignored, and the reference names the
    // handle by its word.
    const bool inlineData = !data && bytes && count > 0;
    const bool parts = fileType != 0 || mimeType || inlineData;
    const size_t nameLength = fileName ? fileName[0] : 0;
    const size_t mimeLength = mimeType ? mimeType[0] : 0;
    size_t total = 4;
    // The name's length byte is written even without a name when parts follow, because the parts
    // are expected after it.
    if (fileName || parts)
        total += 1 + nameLength;
    if (fileType != 0)
        total += 12;
    if (mimeType)
        total += 9 + mimeLength;
    if (inlineData)
        total += 8 + size_t(count);
    if (total > size_t(INT32_MAX))
        return nullptr;
    Handle h = NewHandleClear(Size(total));
    if (!h)
        return nullptr;
    // This points into the handle's current block, so nothing added below may resize the handle
    // while the pointer is in use.
    auto* p = reinterpret_cast<uint8_t*>(*h);
    // The handle's word in native order; the handle data handler checks it before use.
    const uint32_t word = data ? Ref32<Handle>(data).Word() : 0;
    std::memcpy(p, &word, 4);
    size_t at = 4;
    if (fileName || parts) {
        p[at] = uint8_t(nameLength);
        if (nameLength)
            std::memcpy(p + at + 1, fileName + 1, nameLength);
        at += 1 + nameLength;
    }
    if (fileType != 0) {
        // Sizes and types of the parts are big-endian, unlike the native-order word at the front,
        // and each size includes its own 8-byte header.
        StoreBE32(p + at, 12);
        StoreBE32(p + at + 4, FourCC("ftyp"));
        StoreBE32(p + at + 8, fileType);
        at += 12;
    }
    if (mimeType) {
        StoreBE32(p + at, uint32_t(9 + mimeLength));
        StoreBE32(p + at + 4, FourCC("mime"));
        p[at + 8] = uint8_t(mimeLength);
        if (mimeLength)
            std::memcpy(p + at + 9, mimeType + 1, mimeLength);
        at += 9 + mimeLength;
    }
    if (inlineData) {
        StoreBE32(p + at, uint32_t(8 + count));
        StoreBE32(p + at + 4, FourCC("data"));
        std::memcpy(p + at + 8, bytes, size_t(count));
    }
    return h;
}

OSStatus CreateURLDataRef(const TFSSpec& file, Handle* dataRef, OSType* dataRefType)
{
    // The outputs are cleared before anything can fail, so after an error the caller sees a null
    // handle and a zero type. On success the caller owns the handle.
    if (dataRef)
        *dataRef = nullptr;
    if (dataRefType)
        *dataRefType = 0;
    if (!dataRef || !dataRefType)
        return kParamErr;
    CFURLRef url = nullptr;
    if (file.Exists()) {
        const FSRef ref = file.MakeFSRef();
        url = CFURLCreateFromFSRef(nullptr, &ref);
    } else {
        // An FSRef can only name an existing item, so for a file still to be created the URL is
        // put together from the parent folder and the name.
        FSRef parent;
        if (!file.TryGetParentFSRef(&parent))
            return kParamErr;
        CFURLRef folder = CFURLCreateFromFSRef(nullptr, &parent);
        if (!folder)
            return kParamErr;
        CReleased folderOwner(folder);
        CFMutableStringRef name = CFStringCreateMutableCopy(nullptr, 0, file.GetName().Get());
        if (!name)
            return kParamErr;
        CReleased nameOwner(name);
        // Mac file names may contain '/', which would read as a folder separator in a path; the
        // POSIX form of such a name uses ':' instead. A file named "a/b" becomes "a:b".
        CFStringFindAndReplace(name, CFSTR("/"), CFSTR(":"), CFRangeMake(0, CFStringGetLength(name)), 0);
        url = CFURLCreateCopyAppendingPathComponent(nullptr, folder, name, false);
    }
    if (!url)
        return kParamErr;
    CReleased urlOwner(url);
    // The text belongs to the URL and is not released here; it stays valid because the URL's owner
    // lives until the function returns.
    CFStringRef text = CFURLGetString(url);
    if (!text)
        return kParamErr;
    const CFIndex capacity = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingASCII) + 1;
    Handle h = NewHandleClear(Size(capacity));
    if (!h)
        return kParamErr;
    if (!CFStringGetCString(text, *h, capacity, kCFStringEncodingASCII)) {
        DisposeHandle(h);
        return kParamErr;
    }
    // The handle was allocated for the longest possible text plus its NUL. It is cut to the actual
    // length, so readers must take the length from the handle's size.
    SetHandleSize(h, Size(std::strlen(*h)));
    *dataRef = h;
    *dataRefType = FourCC("url ");
    return noErr;
}

Movie MakeSilentMovieWithImageData(const void* bytes, int count, ImageDescriptionHandle description, int width,
                                   int height, double frameRate, double duration, int sampleRate, short channels,
                                   int videoTimeScale, bool, bool floatSamples)
{
    Handle copy = nullptr;
    if (bytes && count > 0 && description) {
        // The client's description is read only while the Memory Manager knows it.
        Handle given = reinterpret_cast<Handle>(description);
        if (!IsHandleValid(given) || GetHandleSize(given) < Size(sizeof(ImageDescription)))
            return nullptr;
        // HandToHand replaces the variable's value with a new handle of the same contents. If it
        // fails, the variable still holds the client's handle, which must not be disposed of here.
        if (HandToHand(&(copy = given)) != noErr)
            return nullptr;
    }
    // A null copy means that some picture input was absent, so only the sound track is attempted.
    // The shared builder takes over the copy.
    return MakeSilentMovie(copy ? bytes : nullptr, copy ? count : 0, copy, width, height, frameRate, duration,
                           sampleRate, channels, videoTimeScale, floatSamples);
}

Movie MakeSilentMovieWithPicHandle(PicHandle picture, int width, int height, double frameRate, double duration,
                                   int sampleRate, short channels, int videoTimeScale, bool, bool floatSamples)
{
    Handle pic = reinterpret_cast<Handle>(picture);
    if (pic && (!IsHandleValid(pic) || GetHandleSize(pic) < Size(sizeof(Picture))))
        return nullptr;
    std::vector<uint8_t> bytes;
    Handle description = nullptr;
    if (pic) {
        // The handle is locked while its contents are copied and then put back in its former
        // state, so the client finds it as it was. From here on the movie is built from the copied
        // bytes.
        const SInt8 state = HGetState(pic);
        HLock(pic);
        const Size size = GetHandleSize(pic);
        bytes.assign(reinterpret_cast<const uint8_t*>(*pic), reinterpret_cast<const uint8_t*>(*pic) + size);
        Rect bounds{};
        QDGetPictureBounds(picture, &bounds);
        HSetState(pic, state);
        description = NewHandleClear(sizeof(ImageDescription));
        if (!description)
            return nullptr;
        auto* d = reinterpret_cast<ImageDescription*>(*description);
        d->idSize = sizeof(ImageDescription);
        d->cType = FourCC("qdrw");
        // The picture media has a single data reference, the one given to NewTrackMedia, and
        // indexes start at 1.
        d->dataRefIndex = 1;
        d->version = -2;
        d->revisionLevel = 0;
        d->vendor = SInt32(FourCC("appl"));
        d->temporalQuality = d->spatialQuality = 512;
        // The description keeps the picture's own frame size, while the track gets the requested
        // width and height; where they differ, the picture is scaled to the track.
        d->width = SInt16(bounds.right - bounds.left);
        d->height = SInt16(bounds.bottom - bounds.top);
        d->hRes = d->vRes = 72 << 16;
        d->dataSize = 0;
        d->frameCount = 1;
        d->depth = 32;
        d->clutID = -1;
    }
    return MakeSilentMovie(bytes.empty() ? nullptr : bytes.data(), Size(bytes.size()), description, width, height,
                           frameRate, duration, sampleRate, channels, videoTimeScale, floatSamples);
}

Movie BuildMovieFromAudioMovieAndImageData(Movie audio, const void* bytes, int count, OSType kind)
{
    if (!audio || !bytes || count < 100)
        return nullptr;
    Str255 name{}, mime{};
    OSType fileType = 0;
    // An unknown kind is not refused: the reference then carries an empty name and the bytes
    // alone, and finding an importer has to depend on the data itself.
    bool known = false;
    for (const PictureKind& k : kPictureKinds) {
        if (k.kind == kind) {
            ToPascal(k.name, name);
            ToPascal(k.mime, mime);
            fileType = k.fileType;
            known = true;
        }
    }
    COwnedHandle ref(
        CreateHandleDataRef(nullptr, known ? name : nullptr, fileType, known ? mime : nullptr, bytes, count));
    if (!ref.Get())
        return nullptr;
    return JoinAudioAndPicture(audio, ref.Get(), kHandleType);
}

Movie BuildMovieFromAudioMovieAndGraphicsFile(Movie audio, const TFSSpec& file)
{
    if (!audio)
        return nullptr;
    FSRef ref;
    if (!file.GetFSRef(&ref))
        return nullptr;
    // The movie refers to the picture through this alias and holds no copy of it, so the file has
    // to stay available for the picture to be shown.
    AliasHandle alias = nullptr;
    if (FSNewAliasMinimal(&ref, &alias) != noErr || !alias)
        return nullptr;
    COwnedHandle aliasOwner(reinterpret_cast<Handle>(alias));
    return JoinAudioAndPicture(audio, aliasOwner.Get(), FourCC("alis"));
}

size_t MakeReferenceMovieDescriptor(uint8_t* destination, const char* url, int32_t dataRate, bool mobile)
{
    if (!url || !*url)
        return 0;
    const size_t n = std::strlen(url);
    uint8_t* p = destination;
    // The total is an 8-byte header, 21 + n for 'rdrf' and 16 for 'rmdr', plus 26 for 'rmvc' when
    // mobile. A 30-character URL gives 75 bytes, or 101 for mobile.
    const size_t total = (mobile ? 71 : 45) + n;
    StoreBE32(p, uint32_t(total));
    StoreBE32(p + 4, FourCC("rmda"));
    p += 8;
    StoreBE32(p, uint32_t(21 + n));
    StoreBE32(p + 4, FourCC("rdrf"));
    StoreBE32(p + 8, 0);
    StoreBE32(p + 12, FourCC("url "));
    // The stored length counts the terminating NUL that is written after the URL.
    StoreBE32(p + 16, uint32_t(n + 1));
    std::memcpy(p + 20, url, n);
    p[20 + n] = 0;
    p += 21 + n;
    StoreBE32(p, 16);
    StoreBE32(p + 4, FourCC("rmdr"));
    StoreBE32(p + 8, 0);
    StoreBE32(p + 12, uint32_t(dataRate));
    p += 16;
    if (mobile) {
        StoreBE32(p, 26);
        StoreBE32(p + 4, FourCC("rmvc"));
        StoreBE32(p + 8, 0);
        StoreBE32(p + 12, FourCC("mobi"));
        StoreBE32(p + 16, 1);
        StoreBE32(p + 20, 1);
        StoreBE16(p + 24, 1);
    }
    return total;
}

size_t MakeReferenceMovieAtom(uint8_t* destination, int count, const ReferenceMovieEntry* entries)
{
    // Room is left for the two 8-byte headers, which are written last because their sizes depend
    // on the entries. Entries without a URL return 0 and leave no gap. Two non-mobile entries with
    // URLs of 20 and 30 characters give 16 + 65 + 75 = 156 for 'moov' and 148 for 'rmra'.
    size_t at = 16;
    for (int i = 0; entries && i < count; ++i)
        at += MakeReferenceMovieDescriptor(destination + at, entries[i].url, entries[i].dataRate, entries[i].mobile);
    StoreBE32(destination, uint32_t(at));
    StoreBE32(destination + 4, FourCC("moov"));
    StoreBE32(destination + 8, uint32_t(at - 8));
    StoreBE32(destination + 12, FourCC("rmra"));
    return at;
}

}   // namespace UQTUtils
