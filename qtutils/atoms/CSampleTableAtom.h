#pragma once
// The sample table 'stbl' and its seven tables. Entries are stored big-endian as they are added, in one
// malloc block per table that never passes 1 MB; a refused addition leaves its table unchanged.

#include "CQTAtom.h"

#include <MacTypes.h>

#include <vector>

namespace qtatoms {

/// A table's entry buffer: grows by doubling, at most 1 MB.
struct TEntryBuffer {
    TEntryBuffer(SInt32 initialBytes);   // throws 'nilP' when the block cannot be had
    ~TEntryBuffer();
    TEntryBuffer(const TEntryBuffer&) = delete;
    TEntryBuffer& operator=(const TEntryBuffer&) = delete;
    /// Room for `bytes` bytes: -50 beyond 1 MB, -108 when the block cannot be had; unchanged then.
    OSStatus Reserve(int64_t bytes);

    UInt8* data = nullptr;
    SInt32 capacity = 0;
};

constexpr int64_t kMaxTableBytes = 0x100000;

}   // namespace qtatoms

class CSampleDescriptionAtom : public CQTAtom {
public:
    explicit CSampleDescriptionAtom(CQTAtom* parent) : CQTAtom(parent) {}
    ~CSampleDescriptionAtom() override;
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;
    /// Converts a native description to big-endian by media type and appends it; *index gets its 1-based index.
    virtual OSStatus AddSampleDescription(int* index, Handle description, OSType mediaType);

    UInt32 versionFlags = 0;
    SInt32 count = 0;
    std::vector<UInt8*> descriptions;   // malloc blocks, big-endian, first field the size
};

class CShadowSyncAtom : public CQTAtom {
public:
    explicit CShadowSyncAtom(CQTAtom* parent) : CQTAtom(parent), table(4096) {}
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;
    virtual OSStatus AddEntries(const SInt32* pairs, long n);

    UInt32 versionFlags = 0;
    SInt32 count = 0;
    qtatoms::TEntryBuffer table;
};

class CSyncSampleAtom : public CQTAtom {
public:
    explicit CSyncSampleAtom(CQTAtom* parent) : CQTAtom(parent), table(2048) {}
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;
    virtual OSStatus AddSyncSamples(const SInt32* samples, long n);

    UInt32 versionFlags = 0;
    SInt32 count = 0;
    qtatoms::TEntryBuffer table;
};

class CTimeToSampleNumAtom : public CQTAtom {
public:
    explicit CTimeToSampleNumAtom(CQTAtom* parent) : CQTAtom(parent), table(4096) {}
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;
    /// n entries {sample count, sample duration}.
    virtual OSStatus AddEntries(const SInt32* entries, long n);

    UInt32 versionFlags = 0;
    SInt32 count = 0;
    qtatoms::TEntryBuffer table;
};

class CSampleToChunkAtom : public CQTAtom {
public:
    explicit CSampleToChunkAtom(CQTAtom* parent) : CQTAtom(parent), table(6144) {}
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;
    /// n entries {first chunk, samples per chunk, description index}.
    virtual OSStatus AddEntries(const SInt32* entries, long n);

    UInt32 versionFlags = 0;
    SInt32 count = 0;
    qtatoms::TEntryBuffer table;
};

class CSampleSizeAtom : public CQTAtom {
public:
    explicit CSampleSizeAtom(CQTAtom* parent) : CQTAtom(parent), table(2048) {}
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;
    /// k samples of one size; the table stays empty while every size is the same.
    virtual OSStatus AddSampleSizes(long sampleSize, long numberOfSamples);

    UInt32 versionFlags = 0;
    SInt32 count = 0;   // samples
    SInt32 constantSize = 0;
    qtatoms::TEntryBuffer table;
};

class CChunkOffsetAtom : public CQTAtom {
public:
    explicit CChunkOffsetAtom(CQTAtom* parent) : CQTAtom(parent), table(4096) {}
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;
    /// Signed 32-bit offsets; a negative one (0x80000000 or more) switches the table to 'co64'.
    virtual OSStatus AddChunkOffsets(const SInt32* offsets, long n);
    virtual OSStatus AddChunkOffsets64(const SInt64* offsets, long n);

    UInt32 versionFlags = 0;
    SInt32 count = 0;
    bool needs64 = false;
    qtatoms::TEntryBuffer table;   // every offset as 64 bits
};

class CSampleTableAtom : public CQTAtom {
public:
    explicit CSampleTableAtom(CQTAtom* parent);
    ~CSampleTableAtom() override;
    void Prepare(TQTAtomCursor*) override {}
    void Write(TQTAtomCursor* cursor) override;
    UInt32 GetSize() override;

    CSampleDescriptionAtom* descriptions = nullptr;
    CTimeToSampleNumAtom* timeToSample = nullptr;
    CSampleToChunkAtom* sampleToChunk = nullptr;
    CSyncSampleAtom* syncSamples = nullptr;
    CSampleSizeAtom* sampleSizes = nullptr;
    CChunkOffsetAtom* chunkOffsets = nullptr;
    CShadowSyncAtom* shadowSync = nullptr;
};
