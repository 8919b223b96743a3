/*
 * Builds the media part of a movie atom tree and serialises it through a shared cursor. The media
 * constructor creates the whole subtree; data references and sample references then fill the
 * reference list, the sample tables and the duration. Writing goes top down: a parent emits its
 * header with the size from GetSize and then lets its children write themselves. GetSize and Write
 * must therefore be changed together, or the lengths in the enclosing headers no longer match the
 * bytes. Parents own their children through raw pointers and delete them.
 */
#include "CMediaAtom.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/QuickTimeComponents.h>

#include <cstdlib>
#include <memory>

using namespace qtatoms;

// ---- 'hdlr'

UInt32 CHandlerAtom::GetSize() { return 33 + name[0]; }

// GetSize's 33 is the 8-byte header, the six 32-bit fields and the name's length byte; a name of 5
// characters gives 38. Only the used part of the name buffer is written.
void CHandlerAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    EmitHeader(c, GetSize(), FourCC("hdlr"));
    Emit32(c, versionFlags);
    Emit32(c, description.componentType);
    Emit32(c, description.componentSubType);
    Emit32(c, description.componentManufacturer);
    Emit32(c, description.componentFlags);
    Emit32(c, description.componentFlagsMask);
    Emit(c, name, 1 + size_t(name[0]));
}

// Starts from the bare type and subtype with an empty name, so each early return leaves a usable
// description. A missing component or a failed allocation is no error: the result is noErr on
// every path.
OSStatus CHandlerAtom::SetHandler(OSType componentType, OSType componentSubtype)
{
    versionFlags = 0;
    description = ComponentDescription{componentType, componentSubtype, 0, 0, 0};
    name[0] = 0;
    // Zero is a wildcard in a component search, so looking up type 0 would pick up an unrelated
    // component.
    if (componentType == 0)
        return noErr;
    ComponentDescription looking{componentType, componentSubtype, 0, 0, 0};
    Component found = FindNextComponent(nullptr, &looking);
    if (!found)
        return noErr;
    Handle nameHandle = NewHandleClear(256);
    if (!nameHandle)
        return noErr;
    ComponentDescription info{};
    if (GetComponentInfo(found, &info, nameHandle, nullptr, nullptr) == noErr) {
        // Replaces the whole description, so the manufacturer and flags left 0 in the request now
        // come from the component found.
        description = info;
        // The handle holds a length byte and characters. A length of 10 is copied only if the
        // handle has at least 11 bytes; otherwise the name stays empty from the reset above.
        const Size size = GetHandleSize(nameHandle);
        // A name of 128 characters or more does not fit the signed length byte: the handler goes unnamed.
        if (size > 0 && SInt8((*nameHandle)[0]) >= 0 && Size(1 + UInt8((*nameHandle)[0])) <= size)
            std::memcpy(name, *nameHandle, 1 + size_t(UInt8((*nameHandle)[0])));
    }
    DisposeHandle(nameHandle);
    return noErr;
}

// ---- media information header

UInt32 CMediaInfoHeaderAtom::GetSize()
{
    // The sizes add up what Write emits: video 8 + 4 + 2 + 3 * 2 = 20, and sound 8 + 4 + 4 = 16.
    if (mediaType == FourCC("vide"))
        return 20;
    if (mediaType == FourCC("soun"))
        return 16;
    // Text is the general 32 bytes plus a 44-byte child, which is an 8-byte header and a 36-byte
    // matrix.
    if (mediaType == FourCC("text"))
        return 76;
    return 32;
}

void CMediaInfoHeaderAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    if (mediaType == FourCC("vide")) {
        EmitHeader(c, 20, FourCC("vmhd"));
        Emit32(c, 0x000001);
        Emit16(c, 0x0040);
        for (int i = 0; i < 3; ++i)
            Emit16(c, 0x8000);
        return;
    }
    if (mediaType == FourCC("soun")) {
        EmitHeader(c, 16, FourCC("smhd"));
        Emit32(c, 0);
        Emit32(c, 0);
        return;
    }
    // The outer header encloses the 24-byte child, and for text also the 44-byte one, so its
    // length has to come from GetSize while the children's are fixed.
    EmitHeader(c, GetSize(), FourCC("gmhd"));
    EmitHeader(c, 24, FourCC("gmin"));
    Emit32(c, 0);
    Emit16(c, 0x0040);
    for (int i = 0; i < 3; ++i)
        Emit16(c, 0x8000);
    Emit16(c, 0);
    Emit16(c, 0);
    if (mediaType == FourCC("text")) {
        EmitHeader(c, 44, FourCC("text"));
        EmitIdentityMatrix(c);
    }
}

// ---- 'dref'

CDataRefAtom::~CDataRefAtom()
{
    for (UInt8* e : entries)
        std::free(e);
}

UInt32 CDataRefAtom::GetSize()
{
    // The 16 bytes are the atom header, the version word and the entry count, so an empty list
    // still takes 16. The first word of each entry is its full length, header included.
    UInt32 size = 16;
    for (const UInt8* e : entries)
        size += LoadBE32(e);
    return size;
}

void CDataRefAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    EmitHeader(c, GetSize(), FourCC("dref"));
    Emit32(c, versionFlags);
    Emit32(c, UInt32(entries.size()));
    // Entries were laid out in file order when added, so they go out verbatim.
    for (const UInt8* e : entries)
        Emit(c, e, LoadBE32(e));
}

OSStatus CDataRefAtom::AddDataRef(short* index, Handle dataRef, OSType dataRefType)
{
    // Cleared before any check, so a failed call leaves index 0, which no entry has.
    if (index)
        *index = 0;
    if (dataRefType == 0)
        return kParamErr;
    // A null or empty handle is accepted and gives a 12-byte entry without data.
    const Size refSize = dataRef && *dataRef ? GetHandleSize(dataRef) : 0;
    // The 1-based index is handed back as a short, so the list stops at 32767 entries.
    if (refSize < 0 || entries.size() >= 0x7FFF)
        return kParamErr;
    auto* entry = static_cast<UInt8*>(std::malloc(12 + size_t(refSize)));
    if (!entry)
        return kMemFullErr;
    // The length counts the 12-byte entry header too: a handle of 8 bytes is stored as 20. GetSize
    // and Write rely on this word.
    StoreBE32(entry, UInt32(12 + refSize));
    StoreBE32(entry + 4, dataRefType);
    StoreBE32(entry + 8, 0);
    if (refSize)
        std::memcpy(entry + 12, *dataRef, size_t(refSize));
    // The vector may throw while growing. The block is not in the list yet, so the destructor
    // would not free it.
    try {
        entries.push_back(entry);
    } catch (...) {
        std::free(entry);
        return kMemFullErr;
    }
    if (index)
        *index = short(entries.size());
    return noErr;
}

// ---- 'dinf'

CDataInfoAtom::CDataInfoAtom(CQTAtom* parent) : CQTAtom(parent), dataRefs(new CDataRefAtom(this)) {}

CDataInfoAtom::~CDataInfoAtom() { delete dataRefs; }

UInt32 CDataInfoAtom::GetSize() { return 8 + dataRefs->GetSize(); }

void CDataInfoAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    EmitHeader(c, GetSize(), FourCC("dinf"));
    dataRefs->Write(c);
}

// ---- 'minf'

CMediaInfoAtom::CMediaInfoAtom(CQTAtom* parent, OSType mediaType) : CQTAtom(parent)
{
    // A constructor that throws never reaches its destructor, so the children stay in unique_ptrs
    // until all four exist. The raw members take over only after that, where nothing can throw.
    auto mih = std::make_unique<CMediaInfoHeaderAtom>(this, mediaType);
    auto dhlr = std::make_unique<CHandlerAtom>(this);
    auto dinf = std::make_unique<CDataInfoAtom>(this);
    auto stbl = std::make_unique<CSampleTableAtom>(this);
    header = mih.release();
    dataHandler = dhlr.release();
    dataInfo = dinf.release();
    sampleTable = stbl.release();
}

CMediaInfoAtom::~CMediaInfoAtom()
{
    delete header;
    delete dataHandler;
    delete dataInfo;
    delete sampleTable;
}

UInt32 CMediaInfoAtom::GetSize()
{
    return 8 + header->GetSize() + dataHandler->GetSize() + dataInfo->GetSize() + sampleTable->GetSize();
}

void CMediaInfoAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    EmitHeader(c, GetSize(), FourCC("minf"));
    header->Write(c);
    dataHandler->Write(c);
    dataInfo->Write(c);
    sampleTable->Write(c);
}

// ---- 'mdia'

CMediaAtom::CMediaAtom(CQTAtom* parent, OSType mediaType, TimeScale timeScale, Handle dataRef, OSType dataRefType)
    : CQTAtom(parent), creationTime(LocalTime1904()), modificationTime(creationTime), timeScale(timeScale)
{
    auto mhlr = std::make_unique<CHandlerAtom>(this);
    mhlr->SetHandler(MediaHandlerType, mediaType);
    auto minf = std::make_unique<CMediaInfoAtom>(this, mediaType);
    mediaHandler = mhlr.release();
    mediaInfo = minf.release();
    // AddDataRef goes through mediaInfo, so it can run only after the pointers above are set. Type
    // 0 means the media starts with an empty reference list.
    if (dataRefType != 0)
        AddDataRef(nullptr, dataRef, dataRefType);
}

CMediaAtom::~CMediaAtom()
{
    delete mediaHandler;
    delete mediaInfo;
}

// The 32 bytes are the media header written inline by Write: 8 for its own header, five 32-bit
// fields and two 16-bit ones.
UInt32 CMediaAtom::GetSize() { return 8 + 32 + mediaHandler->GetSize() + mediaInfo->GetSize(); }

void CMediaAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    EmitHeader(c, GetSize(), FourCC("mdia"));
    EmitHeader(c, 32, FourCC("mdhd"));
    Emit32(c, versionFlags);
    Emit32(c, creationTime);
    Emit32(c, modificationTime);
    Emit32(c, UInt32(timeScale));
    Emit32(c, duration);
    Emit16(c, language);
    Emit16(c, quality);
    mediaHandler->Write(c);
    mediaInfo->Write(c);
}

// The reference type doubles as the subtype in the data handler lookup. That lookup reports no
// failure, so the status returned is the list's alone.
OSStatus CMediaAtom::AddDataRef(short* index, Handle dataRef, OSType dataRefType)
{
    mediaInfo->dataHandler->SetHandler(DataHandlerType, dataRefType);
    return mediaInfo->dataInfo->dataRefs->AddDataRef(index, dataRef, dataRefType);
}

long CMediaAtom::GetTimeScale() { return timeScale; }

long CMediaAtom::GetDuration() { return SInt32(duration); }

namespace {

// The record fields both layouts share, widened.
struct TChunk {
    int64_t offset;
    int64_t size;
    SInt32 durationPerSample;
    int64_t samples;
};

// Shared by the 32-bit and 64-bit calls, which differ in record type, in the toChunk conversion
// and in the offset table call. Each record becomes one chunk described in four sample tables. A
// failure returns at once and keeps what earlier records have added.
template <class Record, class ToChunk>
OSStatus AddReferences(CMediaAtom* media, Handle description, long n, const Record* records, TimeValue* sampleTime,
                       bool wide, ToChunk toChunk)
{
    // Read before the loop raises the duration, so it is the media time at which the first new
    // sample starts.
    if (sampleTime)
        *sampleTime = TimeValue(media->duration);
    CSampleTableAtom* stbl = media->mediaInfo->sampleTable;
    int d = 0;
    if (OSStatus status = stbl->descriptions->AddSampleDescription(&d, description,
                                                                   media->mediaHandler->description.componentSubType))
        return status;
    // A call without records is valid and just adds the description.
    if (n < 1 || !records)
        return noErr;
    for (long i = 0; i < n; ++i) {
        Record record;
        // Records are stepped by sizeof(Record), 18 or 22 bytes, so one may start at an address
        // unsuited to its fields; copying it out avoids a misaligned read.
        std::memcpy(&record, reinterpret_cast<const UInt8*>(records) + sizeof(Record) * size_t(i), sizeof(Record));
        const TChunk chunk = toChunk(record);
        // A record without samples would divide by zero below; refused before it adds anything.
        if (chunk.samples <= 0 || chunk.samples > INT32_MAX)
            return kParamErr;
        const SInt32 stts[2] = {SInt32(chunk.samples), chunk.durationPerSample};
        if (OSStatus status = stbl->timeToSample->AddEntries(stts, 1))
            return status;
        // The entry is first chunk, samples per chunk, description index. Chunk numbers are
        // 1-based, hence count + 1: with 3 entries present this one starts at chunk 4. It relies
        // on each record adding one entry here and one offset below.
        const SInt32 stsc[3] = {stbl->sampleToChunk->count + 1, SInt32(chunk.samples), d};
        if (OSStatus status = stbl->sampleToChunk->AddEntries(stsc, 1))
            return status;
        // The table takes a size per sample: 1000 bytes in 10 samples are stored as 100 each.
        if (OSStatus status = stbl->sampleSizes->AddSampleSizes(long(chunk.size / chunk.samples), long(chunk.samples)))
            return status;
        OSStatus status;
        if (wide) {
            const SInt64 offset = chunk.offset;
            status = stbl->chunkOffsets->AddChunkOffsets64(&offset, 1);
        } else {
            const SInt32 offset = SInt32(chunk.offset);
            status = stbl->chunkOffsets->AddChunkOffsets(&offset, 1);
        }
        if (status)
            return status;
        // Ten samples of 20 units add 200. The unsigned product wraps on overflow, where a signed
        // one would be undefined.
        media->duration += UInt32(chunk.durationPerSample) * UInt32(chunk.samples);
    }
    return noErr;
}

}   // namespace

OSStatus CMediaAtom::AddSampleReferences(Handle description, long numberOfRecords, const SampleReferenceRecord* records,
                                         TimeValue* sampleTime)
{
    return AddReferences(this, description, numberOfRecords, records, sampleTime, false,
                         [](const SampleReferenceRecord& r) {
                             return TChunk{r.dataOffset, r.dataSize, r.durationPerSample, r.numberOfSamples};
                         });
}

OSStatus CMediaAtom::AddSampleReferences64(Handle description, long numberOfRecords,
                                           const SampleReference64Record* records, TimeValue* sampleTime)
{
    return AddReferences(
        this, description, numberOfRecords, records, sampleTime, true, [](const SampleReference64Record& r) {
            // The high half goes through UInt32 so that it is not sign-extended before the shift:
            // hi 1 and lo 2 give 0x100000002.
            const int64_t offset = int64_t((uint64_t(UInt32(r.dataOffset.hi)) << 32) | r.dataOffset.lo);
            return TChunk{offset, int64_t(r.dataSize), r.durationPerSample, int64_t(r.numberOfSamples)};
        });
}
