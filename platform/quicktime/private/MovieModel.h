#pragma once
// The in-memory movie model behind the Toolbox calls. A movie owns its tracks, a track its media; all
// live in the low arena and in their registries, so a 32-bit or stale reference is checked before use.

#include <QuickTime/Movies.h>

#include <LiveObjectRegistry.h>
#include <LowArena.h>

#include "SampleTable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

struct EditRecord {
    TimeValue64 trackDuration;   // movie time scale
    TimeValue64 mediaTime;       // -1: an empty edit
    Fixed mediaRate;             // 16.16
};

struct ChunkRecord {
    SInt32 descriptionIndex;   // 1-based
    SInt64 dataOffset;
    SInt64 sampleCount;
    UInt32 sampleSize;         // 0: sizes differ per sample
    SInt64 firstSample;        // 0-based
};

struct MediaDataRef {
    OSType type;
    std::vector<UInt8> bytes;
    SInt32 attributes;
};

// The open data handler of one of a media's data refs, with its read-ahead window.
struct MediaDataReader;
struct MediaDataReaderDeleter {
    void operator()(MediaDataReader* r) const;
};

struct MediaRecord : CLowArenaObject {
    MediaRecord();
    ~MediaRecord();
    MediaRecord(const MediaRecord&) = delete;
    MediaRecord& operator=(const MediaRecord&) = delete;

    TrackRecord* track = nullptr;
    OSType handlerType = 0;
    TimeScale timeScale = 600;
    SInt16 language = 0;
    SInt16 quality = 0;
    std::vector<MediaDataRef> dataRefs;
    std::vector<std::vector<UInt8>> descriptions;   // host order; data-ref index at byte 14
    ChunkTable chunks;
    SampleTable samples;
    SInt32 graphicsMode = 0;
    ComponentInstance handler = nullptr;   // the media handler, opened by GetMediaHandler
    std::vector<std::unique_ptr<MediaDataReader, MediaDataReaderDeleter>> readers;   // per data ref, lazily

    TimeValue64 DecodeEnd() const { return samples.DecodeEnd(); }
    // Appends samples and their chunk.
    void AppendChunk(SInt32 descriptionIndex, SInt64 dataOffset, const std::vector<SampleRun>& runs);
    void AppendChunk(SInt32 descriptionIndex, SInt64 dataOffset, const SampleRun& run)
    {
        AppendChunk(descriptionIndex, dataOffset, std::vector<SampleRun>{run});
    }
    // The sample (0-based) whose decode interval holds t, or -1.
    SInt64 SampleAtDecodeTime(TimeValue64 t) const;
    // Chunk k, with its samples' size when they agree.
    ChunkRecord Chunk(size_t k) const;
    // The chunk holding a sample and the sample's byte offset.
    std::optional<ChunkRecord> ChunkOfSample(SInt64 sample, SInt64* byteOffset) const;
};

struct TrackRecord : CLowArenaObject {
    TrackRecord();
    ~TrackRecord();
    TrackRecord(const TrackRecord&) = delete;
    TrackRecord& operator=(const TrackRecord&) = delete;

    MovieRecord* movie = nullptr;
    SInt32 id = 0;
    Boolean enabled = true;
    SInt16 layer = 0;
    SInt16 alternateGroup = 0;
    SInt16 volume = 0;
    Fixed width = 0;
    Fixed height = 0;
    MatrixRecord matrix{};
    std::vector<EditRecord> edits;
    std::map<OSType, std::vector<SInt32>> references;   // type -> track IDs (0: removed)
    MediaRecord* media = nullptr;                       // owned
    // Aperture dimensions (16.16): clean, production, encoded; empty until generated or read.
    bool hasAperture = false;
    Fixed aperture[3][2] = {};

    TimeValue64 Duration() const;
};

struct UserDataRecord : CLowArenaObject {
    UserDataRecord() { TLiveObjectRegistry<UserDataRecord>::Add(this); }
    ~UserDataRecord() { TLiveObjectRegistry<UserDataRecord>::Remove(this); }
    std::vector<std::pair<OSType, std::vector<UInt8>>> items;
};

// A movie's clock; the movie keeps the time itself.
struct TimeBaseRecord : CLowArenaObject {
    TimeBaseRecord() { TLiveObjectRegistry<TimeBaseRecord>::Add(this); }
    ~TimeBaseRecord() { TLiveObjectRegistry<TimeBaseRecord>::Remove(this); }
    MovieRecord* movie = nullptr;
};

struct MovieRecord : CLowArenaObject {
    MovieRecord();
    ~MovieRecord();
    MovieRecord(const MovieRecord&) = delete;
    MovieRecord& operator=(const MovieRecord&) = delete;

    TimeScale timeScale = 600;
    Fixed rate = 0;
    Fixed preferredRate = 0x10000;
    SInt16 volume = 0x100;
    Boolean active = 0;
    bool boxSet = false;
    Rect box{};
    MatrixRecord matrix{};
    CGrafPtr port = nullptr;
    GDHandle device = nullptr;
    SInt32 nextTrackID = 1;
    std::vector<TrackRecord*> tracks;   // owned
    // Playback clock.
    TimeValue64 currentTime = 0;
    bool playing = false;
    uint64_t lastTaskNanos = 0;
    int64_t clockCarry = 0;   // fraction of a unit, in nanoseconds x rate
    TimeBaseRecord* timeBase = nullptr;   // owned
    MediaDataRef source{};                // the data ref the movie came from (type 0: none)
    MediaDataRef defaultRef{}, anchorRef{};
    TimeValue selectionStart = 0, selectionDuration = 0;
    bool hasPropertyAtom = false;
    std::vector<UInt8> propertyAtom;
    bool hasApertureModes = false;
    OSType apertureMode = FourCC("clas");
    UserDataRecord* userData = nullptr;   // owned

    TimeValue64 Duration() const;
};

// Checked lookups: null (and the error reported) for a value that names no live object.
MovieRecord* LookUpMovie(Movie m);
TrackRecord* LookUpTrack(Track t);
MediaRecord* LookUpMedia(Media m);

// A new media for `owner` (set as its media) with src's header, data refs and descriptions, without
// samples, chunks, readers or handler.
MediaRecord* CopyMediaHeader(const MediaRecord& src, TrackRecord& owner);
// dst takes src's presentation: enabled, layer, group, volume, size, matrix and apertures.
void CopyTrackHeader(const TrackRecord& src, TrackRecord& dst);

// Media time (media scale) to movie time, rounded to nearest; the rate divides it.
TimeValue64 MediaToMovieTime(TimeValue64 mediaDuration, TimeScale mediaScale, TimeScale movieScale, Fixed rate);

// What the built-in media handler of a type answers, and its short English name.
bool MediaTypeHasCharacteristic(OSType mediaType, OSType characteristic);
const char* MediaTypeName(OSType mediaType);
