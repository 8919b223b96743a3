#pragma once
// The movie atom 'moov' and its tracks, as the movie-atom writer builds them. A caller constructs one
// CMovieAtom, adds tracks and media, and serialises the tree with CreateMovieHandle.

#include "CMediaAtom.h"
#include "CQTAtom.h"

#include <MacTypes.h>

#include <vector>

/// {track duration, media time, media rate}, native.
struct EditEntry {
    SInt32 trackDuration;
    SInt32 mediaTime;
    Fixed mediaRate;
};

class CEditListAtom : public CQTAtom {
public:
    explicit CEditListAtom(CQTAtom* parent) : CQTAtom(parent), table(6144) {}
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;
    virtual long GetTotalDuration();
    /// Inserts at track time t: appended at the end, after an empty edit beyond it, or splitting the entry
    /// that holds t.
    virtual OSStatus InsertEdit(const EditEntry* edit, TimeValue trackTime);

    UInt32 versionFlags = 0;
    SInt32 count = 0;
    qtatoms::TEntryBuffer table;   // big-endian entries
};

class CEditsAtom : public CQTAtom {
public:
    explicit CEditsAtom(CQTAtom* parent);
    ~CEditsAtom() override;
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;

    CEditListAtom* editList;
};

class CTrackRefAtom : public CQTAtom {
public:
    explicit CTrackRefAtom(CQTAtom* parent) : CQTAtom(parent) {}
    ~CTrackRefAtom() override;
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;
    virtual OSStatus AddReference(OSType referenceType, long count, const long* trackIDs);

    std::vector<UInt8*> entries;   // malloc blocks, big-endian atoms
};

class CUserDataAtom : public CQTAtom {
public:
    explicit CUserDataAtom(CQTAtom* parent) : CQTAtom(parent) {}
    ~CUserDataAtom() override;
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;

    UInt8* block = nullptr;   // a complete big-endian atom, or none
};

class CTrackAtom : public CQTAtom {
public:
    CTrackAtom(CQTAtom* parent, long trackID, Fixed width, Fixed height, short volume);
    ~CTrackAtom() override;
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;

    /// Replaces the track's media with a new one.
    virtual CMediaAtom* NewMedia(OSType mediaType, TimeScale timeScale, Handle dataRef, OSType dataRefType);
    virtual long GetDuration();
    virtual void GetDimensions(Fixed* width, Fixed* height);
    /// Adds an edit of the media at the track start and raises the track's and the movie's durations.
    virtual OSStatus InsertMedia(TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration, Fixed mediaRate);

    UInt32 versionFlags = 0x00000F;
    UInt32 creationTime, modificationTime;
    SInt32 trackID;
    UInt32 duration = 0;
    SInt16 layer = 0, alternateGroup = 0, volume;
    Fixed width, height;
    CEditsAtom* edits = nullptr;
    CTrackRefAtom* references = nullptr;
    CMediaAtom* media = nullptr;
    CUserDataAtom* userData = nullptr;
};

class CMovieAtom : public CQTAtom {
public:
    explicit CMovieAtom(CQTAtom* parent = nullptr);
    ~CMovieAtom() override;
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;

    /// A new track with the next track ID.
    virtual CTrackAtom* AddTrack(Fixed width, Fixed height, short volume);
    virtual long GetTimeScale();
    virtual long GetDuration();
    /// The serialised tree in a new handle the caller owns; null when it cannot be allocated.
    virtual Handle CreateMovieHandle();

    UInt32 versionFlags = 0;
    UInt32 creationTime, modificationTime;
    TimeScale timeScale = 600;
    UInt32 duration = 0;
    Fixed preferredRate = 0x00010000;
    SInt16 preferredVolume = 0x00FF;
    SInt32 nextTrackID = 1;
    std::vector<CTrackAtom*> tracks;
    CUserDataAtom* userData = nullptr;
};
