#pragma once
// Movie Toolbox entry and errors. EnterMovies registers the built-in components once per process, module
// by module in a fixed order of ranks, so that "first found" searches are deterministic; the system's own
// components register later, on demand. GetMoviesError is per thread.

#include <QuickTime/QTAtomContainers.h>
#include <QuickTime/QTModules.h>
#include <QuickTime/QTTypes.h>
#include <QuickTime/QuickDraw.h>

#include <CoreFoundation/CFBase.h>
#include <MacTypes.h>

/// Registers the modules not registered yet, in rank order (safe from several threads at once: each
/// module registers once per process, and every caller returns after all have). The first error of a
/// module's registration, or 0.
OSErr EnterMovies(void);
/// Sets up the calling (non-main) thread; flags 0 for the default; 0.
OSErr EnterMoviesOnThread(UInt32 inFlags);
/// The status of this thread's last Toolbox call.
OSErr GetMoviesError(void);

// ---- The movie model: movies own their tracks, tracks their media. Every call checks its objects
// first: a stale or made-up reference gives invalidMovie, invalidTrack or invalidMedia through
// GetMoviesError (object-returning calls return null), never a dereference.

enum : OSErr {
    couldNotResolveDataRef = -2000,
    noMediaHandler = -2006,
    noDataHandler = -2007,
    invalidMedia = -2008,
    invalidTrack = -2009,
    invalidMovie = -2010,
    invalidDuration = -2014,
    invalidTime = -2015,
    invalidDataRef = -2012,
    maxSizeToGrowTooSmall = -2027,
    timeNotInMedia = -2032,
    invalidSampleDescIndex = -2039,
    invalidSampleDescription = -2041,
    dataNotOpenForRead = -2042,
    dataNotOpenForWrite = -2043,
    dataAlreadyOpenForWrite = -2044,
    dataNoDataRef = -2047,
    badDataRefIndex = -2050,
};

enum : SInt32 {
    newMovieActive = 1 << 0,
};

enum : SInt32 {
    dataRefSelfContained = 1 << 0,   // attributes of a media's data reference
    dataRefWasNotResolved = 1 << 1,
};

typedef SInt32 MediaSampleFlags;

Movie NewMovie(SInt32 flags);
void DisposeMovie(Movie theMovie);
TimeScale GetMovieTimeScale(Movie theMovie);
/// Keeps every edit's place: track durations are rescaled (rounded to nearest).
void SetMovieTimeScale(Movie theMovie, TimeScale timeScale);
/// The longest track's duration, in the movie's time scale.
TimeValue GetMovieDuration(Movie theMovie);
/// The byte as given is kept and returned.
void SetMovieActive(Movie theMovie, Boolean active);
Boolean GetMovieActive(Movie theMovie);
void GetMovieBox(Movie theMovie, Rect* boxRect);
/// An override of the box; the natural bounds stay computed from the tracks.
void SetMovieBox(Movie theMovie, const Rect* boxRect);
void GetMovieNaturalBoundsRect(Movie theMovie, Rect* naturalBounds);
void GetMovieMatrix(Movie theMovie, MatrixRecord* matrix);
void SetMovieVolume(Movie theMovie, SInt16 volume);
void SetMovieGWorld(Movie theMovie, CGrafPtr port, GDHandle gdh);
void GetMovieGWorld(Movie theMovie, CGrafPtr* port, GDHandle* gdh);

SInt32 GetMovieTrackCount(Movie theMovie);
/// Tracks 1 ... count in the order they were made; null out of range.
Track GetMovieIndTrack(Movie theMovie, SInt32 index);
enum : SInt32 {
    movieTrackMediaType = 1 << 0,
    movieTrackCharacteristic = 1 << 1,
    movieTrackEnabledOnly = 1 << 2,
};
Track GetMovieIndTrackType(Movie theMovie, SInt32 index, OSType trackType, SInt32 flags);
/// A new enabled track with the next free ID; width and height 16.16.
Track NewMovieTrack(Movie theMovie, Fixed width, Fixed height, SInt16 trackVolume);
void DisposeMovieTrack(Track theTrack);
Movie GetTrackMovie(Track theTrack);
SInt32 GetTrackID(Track theTrack);
Boolean GetTrackEnabled(Track theTrack);
void SetTrackEnabled(Track theTrack, Boolean isEnabled);
void GetTrackMatrix(Track theTrack, MatrixRecord* matrix);
void SetTrackMatrix(Track theTrack, const MatrixRecord* matrix);
void GetTrackDimensions(Track theTrack, Fixed* width, Fixed* height);
/// The sum of the track's edits, in the movie's time scale.
TimeValue GetTrackDuration(Track theTrack);
OSErr AddTrackReference(Track theTrack, Track refTrack, OSType refType, SInt32* addedIndex);
/// The index-th (1-based) track of that reference type, or null.
Track GetTrackReference(Track theTrack, OSType refType, SInt32 index);
SInt32 GetTrackReferenceCount(Track theTrack, OSType refType);

/// The track's media (one per track): its data ref 1 is a copy of dataRef when one is given.
Media NewTrackMedia(Track theTrack, OSType mediaType, TimeScale timeScale, Handle dataRef, OSType dataRefType);
Media GetTrackMedia(Track theTrack);
Track GetMediaTrack(Media theMedia);
TimeScale GetMediaTimeScale(Media theMedia);
/// The sum of the decode durations.
TimeValue GetMediaDuration(Media theMedia);
TimeValue64 GetMediaDisplayStartTime(Media theMedia);
TimeValue64 GetMediaDisplayDuration(Media theMedia);
SInt16 GetMediaLanguage(Media theMedia);
void SetMediaLanguage(Media theMedia, SInt16 language);
SInt32 GetMediaSampleCount(Media theMedia);
SInt32 GetMediaSampleDescriptionCount(Media theMedia);
/// Copies description index (1-based) into descH, resizing the handle to the description's size.
void GetMediaSampleDescription(Media theMedia, SInt32 index, SampleDescriptionHandle descH);
void GetMediaHandlerDescription(Media theMedia, OSType* mediaType, Str255 creatorName, OSType* creatorManufacturer);
/// A copy of data ref index (1-based) in *dataRef (the caller disposes of it); any out pointer may be null.
OSErr GetMediaDataRef(Media theMedia, SInt16 index, Handle* dataRef, OSType* dataRefType, SInt32* dataRefAttributes);
/// Appends a copy (equal references are not merged); its index in *index.
OSErr AddMediaDataRef(Media theMedia, SInt16* index, Handle dataRef, OSType dataRefType);
OSErr SetMediaDataRefAttributes(Media theMedia, SInt16 index, SInt32 dataRefAttributes);
SInt16 GetMediaDataRefCount(Media theMedia);

// ---- Samples: each reference record becomes one chunk of numberOfSamples equal samples. The
// description is appended to the media unless byte-equal to its last one; a null description reuses the
// last. sampleTime (may be null) gets the media time of the first sample added.
OSErr AddMediaSampleReference(Media theMedia, SInt32 dataOffset, UInt32 size, TimeValue durationPerSample,
                              SampleDescriptionHandle sampleDescriptionH, SInt32 numberOfSamples,
                              SInt16 sampleFlags, TimeValue* sampleTime);
OSErr AddMediaSampleReferences(Media theMedia, SampleDescriptionHandle sampleDescriptionH, SInt32 numberOfSamples,
                               SampleReferencePtr sampleRefs, TimeValue* sampleTime);
OSErr AddMediaSampleReferences64(Media theMedia, SampleDescriptionHandle sampleDescriptionH,
                                 SInt32 numberOfSamples, SampleReference64Ptr sampleRefs, TimeValue* sampleTime);

// Mutable sample tables: counted heap objects; entries carry their own display offsets.
struct QTSampleTableRecord;
typedef QTSampleTableRecord* QTMutableSampleTableRef;
typedef QTSampleTableRecord* QTSampleTableRef;
typedef SInt32 QTSampleDescriptionID;

OSStatus QTSampleTableCreateMutable(CFAllocatorRef allocator, TimeScale timescale, void* hints,
                                    QTMutableSampleTableRef* newSampleTable);
QTSampleTableRef QTSampleTableRetain(QTSampleTableRef sampleTable);
void QTSampleTableRelease(QTSampleTableRef sampleTable);
/// Adds a copy of the description; its ID (1, 2, ...) in *sampleDescriptionIDOut.
OSStatus QTSampleTableAddSampleDescription(QTMutableSampleTableRef sampleTable, SampleDescriptionHandle descH,
                                           SInt32 mediaSampleDescriptionIndex,
                                           QTSampleDescriptionID* sampleDescriptionIDOut);
/// One entry (sample) per sample of each record; the number of the first new entry (1-based) in *firstEntryOut.
OSStatus QTSampleTableAddEntriesFromSampleRefs(QTMutableSampleTableRef sampleTable,
                                               QTSampleDescriptionID sampleDescriptionID, SInt64 numberOfRefs,
                                               const SampleReference64Record* sampleRefs, SInt64* firstEntryOut);
/// Display offsets (media time) of entries first ... first + count - 1.
OSStatus QTSampleTableSetEntriesDisplayOffsets(QTMutableSampleTableRef sampleTable, SInt64 firstEntry,
                                               SInt64 count, const TimeValue* displayOffsets);
SInt64 QTSampleTableGetNumberOfSamples(QTSampleTableRef sampleTable);
/// Appends entries start ... start + n - 1; adjacent entries of one description merge into chunks.
/// The decode time of the first in *sampleDecodeTimeOut (may be null).
OSErr AddSampleTableToMedia(Media theMedia, QTSampleTableRef sampleTable, SInt64 startSampleNum,
                            SInt64 numberOfSamples, TimeValue64* sampleDecodeTimeOut);

// ---- Edits. Media time is mapped to movie time rounded to nearest.
/// trackStart -1 = the track's end; an edit is split when trackStart falls inside it, and a gap before a
/// start past the end is filled with an empty edit.
OSErr InsertMediaIntoTrack(Track theTrack, TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration,
                           Fixed mediaRate);
OSErr InsertEmptyTrackSegment(Track dstTrack, TimeValue dstIn, TimeValue dstDuration);
/// The media time at the track time, -1 inside an empty edit or outside the track.
TimeValue TrackTimeToMediaTime(TimeValue value, Track theTrack);

// ---- Interesting times. Times are in the movie's scale; a rate of 0 or more searches forward, a negative
// rate backward. The time itself counts only with nextTimeEdgeOK. None found: -1 and duration 0.
enum : SInt16 {
    nextTimeMediaSample = 1 << 0,
    nextTimeMediaEdit = 1 << 1,
    nextTimeTrackEdit = 1 << 2,
    nextTimeSyncSample = 1 << 3,
    nextTimeStep = 1 << 4,
    nextTimeEdgeOK = 1 << 14,
    nextTimeIgnoreActiveSegment = SInt16(1 << 15),
};
void GetTrackNextInterestingTime(Track theTrack, SInt16 interestingTimeFlags, TimeValue time, Fixed rate,
                                 TimeValue* interestingTime, TimeValue* interestingDuration);
/// The nearest interesting time over the enabled tracks of the given media types (none given: all).
void GetMovieNextInterestingTime(Movie theMovie, SInt16 interestingTimeFlags, SInt16 numMediaTypes,
                                 const OSType* whichMediaTypes, TimeValue time, Fixed rate,
                                 TimeValue* interestingTime, TimeValue* interestingDuration);
/// Bytes of the samples shown in [startTime, startTime + duration) over the enabled tracks.
SInt32 GetMovieDataSize(Movie theMovie, TimeValue startTime, TimeValue duration);
OSErr GetMovieDataSize64(Movie theMovie, TimeValue startTime, TimeValue duration, SInt64* dataSize);

// ---- The playback clock. There is no output device: MoviesTask advances the movie's time by the wall-clock
// time since the last task times the rate, stopping at the end. QT_PLAYBACK_CLOCK=instant jumps to the end.
TimeBase GetMovieTimeBase(Movie theMovie);
void StartMovie(Movie theMovie);
void StopMovie(Movie theMovie);
/// Runs the clock of theMovie (null: nothing to do here, since no movie plays on its own).
void MoviesTask(Movie theMovie, SInt32 maxMilliSecToUse);
Boolean IsMovieDone(Movie theMovie);
OSErr PrerollMovie(Movie theMovie, TimeValue time, Fixed rate);
void SetMovieTimeValue(Movie theMovie, TimeValue newtime);
TimeValue GetMovieTime(Movie theMovie, TimeRecord* currentTime);
void SetMovieRate(Movie theMovie, Fixed rate);
Fixed GetMovieRate(Movie theMovie);

// ---- Reading samples: bytes come through the media's data handler ('dhlr' of the data ref's type).
/// The samples at decodeTime: up to maxNumberOfSamples (0: 1) adjacent samples of one chunk that fit
/// maxDataSize; dataOut null asks for sizes only. A first sample larger than maxDataSize is
/// maxSizeToGrowTooSmall with its size in *size. Any out pointer may be null.
OSErr GetMediaSample2(Media theMedia, UInt8* dataOut, ByteCount maxDataSize, ByteCount* size,
                      TimeValue64 decodeTime, TimeValue64* sampleDecodeTime, TimeValue64* decodeDuration,
                      TimeValue64* displayOffset, SampleDescriptionHandle sampleDescriptionH,
                      ItemCount* sampleDescriptionIndex, ItemCount maxNumberOfSamples, ItemCount* numberOfSamples,
                      MediaSampleFlags* sampleFlags);
/// The handle form: dataOut is resized to the bytes read (maxSizeToGrow 0: no limit).
OSErr GetMediaSample(Media theMedia, Handle dataOut, SInt32 maxSizeToGrow, SInt32* size, TimeValue time,
                     TimeValue* sampleTime, TimeValue* durationPerSample, SampleDescriptionHandle sampleDescriptionH,
                     SInt32* sampleDescriptionIndex, SInt32 maxNumberOfSamples, SInt32* numberOfSamples,
                     SInt16* sampleFlags);

/// The first data handler for the data ref's type (a capture puts its capturer in front); null when none.
Component GetDataHandler(Handle dataRef, OSType dataHandlerSubType, SInt32 flags);
/// Opens that handler and gives it the data ref; the anchor and time base are not used.
OSErr OpenADataHandler(Handle dataRef, OSType dataHandlerSubType, Handle anchorDataRef, OSType anchorDataRefType,
                       TimeBase tb, SInt32 flags, ComponentInstance* dh);

/// The media's own media handler instance ('mhlr' of its type, else the generic one), opened on first
/// use and closed with the media; null when none is registered.
ComponentInstance GetMediaHandler(Media theMedia);

// ---- Movie properties, data refs and user data.
typedef OSType QTPropertyClass;
typedef OSType QTPropertyID;
typedef void* QTPropertyValuePtr;
typedef const void* ConstQTPropertyValuePtr;
enum : OSType {
    kQTPropertyClass_Visual = FourCC("visu"),
    kQTVisualPropertyID_HasApertureModeDimensions = FourCC("hamd"),   // Boolean
    kQTVisualPropertyID_ApertureMode = FourCC("apmd"),                // OSType below
    kQTApertureMode_CleanAperture = FourCC("clea"),
    kQTApertureMode_ProductionAperture = FourCC("prod"),
    kQTApertureMode_EncodedPixels = FourCC("enco"),
    kQTApertureMode_Classic = FourCC("clas"),
};
enum : OSErr {
    kQTPropertyBadValueSizeErr = -2184,
    kQTPropertyNotSupportedErr = -2195,
    userDataItemNotFound = -2026,
};

/// Stores a copy of the container (null: none).
OSErr SetMoviePropertyAtom(Movie theMovie, QTAtomContainer propertyAtom);
/// A new copy for the caller (a new empty container when none was set).
OSErr GetMoviePropertyAtom(Movie theMovie, QTAtomContainer* propertyAtom);
OSErr QTGetMovieProperty(Movie theMovie, QTPropertyClass inPropClass, QTPropertyID inPropID, ByteCount inPropValueSize,
                         QTPropertyValuePtr outPropValueAddress, ByteCount* outPropValueSizeUsed);
OSErr QTSetMovieProperty(Movie theMovie, QTPropertyClass inPropClass, QTPropertyID inPropID, ByteCount inPropValueSize,
                         ConstQTPropertyValuePtr inPropValueAddress);
/// Sets each visual track's clean, production and encoded dimensions to its natural size; 'hamd' true.
OSErr GenerateMovieApertureModeDimensions(Movie theMovie);

OSErr SetMovieDefaultDataRef(Movie theMovie, Handle dataRef, OSType dataRefType);
/// A copy for the caller (null and type 0 when none).
OSErr GetMovieDefaultDataRef(Movie theMovie, Handle* outDataRef, OSType* outDataRefType);
OSErr SetMovieAnchorDataRef(Movie theMovie, Handle dataRef, OSType dataRefType);
OSErr GetMovieAnchorDataRef(Movie theMovie, Handle* outDataRef, OSType* outDataRefType, SInt32* outFlags);

/// The movie's user data (its 'udta' children kept as bytes); owned by the movie.
UserData GetMovieUserData(Movie theMovie);
/// Copies the index-th (1-based) item of the type into data, resized; userDataItemNotFound when none.
OSErr GetUserData(UserData theUserData, Handle data, OSType udType, SInt32 index);

// ---- Segments and selections. Tracks are copied as new tracks of the destination, each with a copy of
// its media (data refs, descriptions and sample tables); edits are clipped to the segment.
/// The source's [srcIn, srcIn + srcDuration) placed at dstIn (destination time scale).
OSErr InsertMovieSegment(Movie srcMovie, Movie dstMovie, TimeValue srcIn, TimeValue srcDuration, TimeValue dstIn);
void SetMovieSelection(Movie theMovie, TimeValue selectionTime, TimeValue selectionDuration);
void GetMovieSelection(Movie theMovie, TimeValue* selectionTime, TimeValue* selectionDuration);
/// The whole source added in parallel, its tracks starting at the destination's selection start.
OSErr AddMovieSelection(Movie theMovie, Movie src);

// ---- Movie files, handles and movie storage. A movie is read by content from whatever a data ref names
// (through the data handler of its type) and written as one 'moov' into a handle or appended to storage.
enum : OSErr {
    noMovieFound = -2048,
};
enum : SInt16 {
    newMovieDontResolveDataRefs = 1 << 1,   // accepted; nothing is resolved at open time anyway
    newMovieDontAskUnresolvedDataRefs = 1 << 2,
    newMovieDontAutoAlternates = 1 << 3,
    newMovieDontUpdateForeBackPointers = 1 << 4,
    newMovieDontAutoUpdateClock = 1 << 5,
    newMovieAsyncOK = 1 << 8,
    newMovieIdleImportOK = 1 << 10,
    newMovieDontInteractWithUser = 1 << 11,
};
enum : UInt32 {
    createMovieFileDeleteCurFile = 1u << 31,
    createMovieFileDontCreateMovie = 1u << 30,
    createMovieFileDontOpenFile = 1u << 29,
    createMovieFileDontCreateResFile = 1u << 28,
};
enum : UInt32 {
    kDataHCreateFileButDontCreateResFile = 1u << 0,   // data-handler create flag
};

/// A movie from the 'moov' in the handle; self references stay unresolved.
OSErr NewMovieFromHandle(Movie* theMovie, Handle h, SInt16 newMovieFlags, Boolean* dataRefWasChanged);
/// The same, with self references resolved to the given data ref.
OSErr NewMovieForDataRefFromHandle(Movie* theMovie, Handle h, SInt16 newMovieFlags, Boolean* dataRefWasChanged,
                                   Handle dataRef, OSType dataRefType);
/// A movie file by content; anything else goes to the importers (none: noMovieFound). *id is 0.
OSErr NewMovieFromDataRef(Movie* theMovie, SInt16 flags, SInt16* id, Handle dataRef, OSType dataRefType);
/// The movie as one 'moov' atom; the handle is resized to it.
OSErr PutMovieIntoHandle(Movie theMovie, Handle publicMovie);
/// The same, with the data refs equal to the given one written as self references.
OSErr PutMovieForDataRefIntoHandle(Movie theMovie, Handle dataRef, OSType dataRefType, Handle publicMovie);
/// Creates the file through its data handler (Finder type 'MooV', the creator); the handler stays open for
/// writing in *outDataHandler, or is closed when that is null. Unless createMovieFileDontCreateMovie, a new
/// movie whose default data ref is the file.
OSErr CreateMovieStorage(Handle dataRef, OSType dataRefType, OSType creator, ScriptCode scriptTag,
                         SInt32 createMovieFileFlags, ComponentInstance* outDataHandler, Movie* newmovie);
/// Opens a data handler on the storage: read with kDataHCanRead (1), write with kDataHCanWrite (8).
OSErr OpenMovieStorage(Handle dataRef, OSType dataRefType, SInt32 flags, ComponentInstance* outDataHandler);
/// Appends the movie's 'moov' at the storage's current size; data refs to the storage become self references.
OSErr AddMovieToStorage(Movie theMovie, ComponentInstance dh);
OSErr CloseMovieStorage(ComponentInstance dh);
