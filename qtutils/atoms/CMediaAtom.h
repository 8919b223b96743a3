#pragma once
// The media subtree of the movie-atom writer: 'mdia' with its header, handlers, media information and
// data references; the sample tables are filled from QuickTime sample-reference records.

#include "CQTAtom.h"
#include "CSampleTableAtom.h"

#include <QuickTime/Components.h>
#include <QuickTime/QTTypes.h>

#include <string>
#include <vector>

class CHandlerAtom : public CQTAtom {
public:
    explicit CHandlerAtom(CQTAtom* parent) : CQTAtom(parent) {}
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;
    /// Describes the handler; the rest comes from an installed component when there is one. Never fails.
    virtual OSStatus SetHandler(OSType componentType, OSType componentSubtype);

    UInt32 versionFlags = 0;
    ComponentDescription description{};
    UInt8 name[256] = {};   // length byte and characters
};

/// 'vmhd', 'smhd' or 'gmhd', chosen by the media type.
class CMediaInfoHeaderAtom : public CQTAtom {
public:
    CMediaInfoHeaderAtom(CQTAtom* parent, OSType mediaType) : CQTAtom(parent), mediaType(mediaType) {}
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;

    OSType mediaType;
};

class CDataRefAtom : public CQTAtom {
public:
    explicit CDataRefAtom(CQTAtom* parent) : CQTAtom(parent) {}
    ~CDataRefAtom() override;
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;
    /// Appends an entry {size, type, 0, the handle's bytes}; *index gets its 1-based index.
    virtual OSStatus AddDataRef(short* index, Handle dataRef, OSType dataRefType);

    UInt32 versionFlags = 0;
    std::vector<UInt8*> entries;   // malloc blocks, big-endian header first
};

class CDataInfoAtom : public CQTAtom {
public:
    explicit CDataInfoAtom(CQTAtom* parent);
    ~CDataInfoAtom() override;
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;

    CDataRefAtom* dataRefs;
};

class CMediaInfoAtom : public CQTAtom {
public:
    CMediaInfoAtom(CQTAtom* parent, OSType mediaType);
    ~CMediaInfoAtom() override;
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;

    CMediaInfoHeaderAtom* header = nullptr;
    CHandlerAtom* dataHandler = nullptr;
    CDataInfoAtom* dataInfo = nullptr;
    CSampleTableAtom* sampleTable = nullptr;
};

class CMediaAtom : public CQTAtom {
public:
    CMediaAtom(CQTAtom* parent, OSType mediaType, TimeScale timeScale, Handle dataRef, OSType dataRefType);
    ~CMediaAtom() override;
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;

    /// Adds a data reference; the data handler description follows the last one added.
    virtual OSStatus AddDataRef(short* index, Handle dataRef, OSType dataRefType);
    /// One 18-byte record per chunk of equal samples; *sampleTime gets the media time of the first.
    virtual OSStatus AddSampleReferences(Handle description, long numberOfRecords, const SampleReferenceRecord* records,
                                         TimeValue* sampleTime);
    /// As AddSampleReferences, with 22-byte records and 64-bit offsets.
    virtual OSStatus AddSampleReferences64(Handle description, long numberOfRecords,
                                           const SampleReference64Record* records, TimeValue* sampleTime);
    virtual long GetTimeScale();
    virtual long GetDuration();

    UInt32 versionFlags = 0;
    UInt32 creationTime, modificationTime;
    TimeScale timeScale;
    UInt32 duration = 0;
    UInt16 language = 0, quality = 0;
    CHandlerAtom* mediaHandler = nullptr;
    CMediaInfoAtom* mediaInfo = nullptr;
};
