/*
 * Collects the tables of a sample table and serialises them. Additions are checked, converted to
 * big-endian and stored at once, so writing is mostly a copy of stored bytes behind a header made
 * on the spot. Each table derives its size from what it holds, and the parent adds those sizes up
 * for its own header before any child is written. GetSize and Write must therefore agree to the
 * byte, and nothing may be added between the two calls.
 */
#include "CSampleTableAtom.h"

#include "foundation/LException.h"

#include <CarbonCore/MacMemory.h>

#include <cstdlib>
#include <memory>

using namespace qtatoms;

namespace {

constexpr int kNilP = 0x6E696C50;

// The 16-byte table header shared by 'stts', 'stsc', 'stss', 'stsh' and the offset tables.
void EmitTableHeader(TQTAtomCursor* c, UInt32 size, OSType type, UInt32 versionFlags, SInt32 count)
{
    Emit32(c, size);
    Emit32(c, type);
    Emit32(c, versionFlags);
    Emit32(c, UInt32(count));
}

// Appends n entries of `fields` native 32-bit values each, stored big-endian.
OSStatus AppendFields(TEntryBuffer& table, SInt32& count, const SInt32* values, long n, int fields)
{
    // A count past the table's limit is refused before it is multiplied.
    if (n <= 0 || n > kMaxTableBytes || !values)
        return kParamErr;
    // 64-bit arithmetic keeps the product from overflowing before Reserve compares it with the
    // limit. Three fields make 12 bytes an entry, so at most 87381 entries fit.
    const int64_t entryBytes = 4 * fields;
    if (OSStatus status = table.Reserve((int64_t(count) + n) * entryBytes))
        return status;
    UInt8* out = table.data + int64_t(count) * entryBytes;
    // n counts entries, not values: the caller must supply n * fields numbers, so 2 entries of 3
    // fields read 6.
    for (int64_t i = 0; i < int64_t(n) * fields; ++i)
        StoreBE32(out + 4 * i, UInt32(values[i]));
    // Raised only after the entries are stored, so a failed Reserve leaves the table as it was.
    count += SInt32(n);
    return noErr;
}

// The position is recorded even for an empty table, which writes nothing. entryBytes has to match
// both the field count given to AppendFields and the factor in the atom's GetSize: 'stsc' uses 3
// fields, 12 bytes and 12 * count.
void WriteFixedTable(CQTAtom* atom, TQTAtomCursor* c, OSType type, UInt32 versionFlags, SInt32 count,
                     const TEntryBuffer& table, int entryBytes)
{
    atom->position = c->position;
    if (count <= 0)
        return;
    EmitTableHeader(c, UInt32(16 + int64_t(entryBytes) * count), type, versionFlags, count);
    Emit(c, table.data, size_t(entryBytes) * size_t(count));
}

// Native-order fields of a description rewritten big-endian in place; the rest stays as copied.
void SwapField(UInt8* p, int width)
{
    // Fields are moved through memcpy because some, such as the 4-byte one at offset 38 of a text
    // description, are not aligned. A width other than 2 or 4 is taken as 8.
    if (width == 2) {
        UInt16 v;
        std::memcpy(&v, p, 2);
        StoreBE16(p, v);
    } else if (width == 4) {
        UInt32 v;
        std::memcpy(&v, p, 4);
        StoreBE32(p, v);
    } else {
        UInt64 v;
        std::memcpy(&v, p, 8);
        StoreBE64(p, v);
    }
}

struct Field {
    int offset, width;
};

// List each offset once: on a little-endian machine a second swap would undo the first. No bounds
// are checked here, so the caller must have tested the size.
void SwapFields(UInt8* p, std::initializer_list<Field> fields)
{
    for (const Field& f : fields)
        SwapField(p + f.offset, f.width);
}

// Converts the copy of a native description by media type; false when it is too short or of an
// unknown sound version.
bool ConvertDescription(UInt8* p, UInt32 size, OSType mediaType)
{
    // The minimum sizes follow from the fields swapped: the last video field starts at 84 and is 2
    // bytes wide, hence 86. A new field further out needs a larger minimum.
    if (mediaType == FourCC("vide")) {
        if (size < 86)
            return false;
        SwapFields(p, {{16, 2},
                       {18, 2},
                       {20, 4},
                       {24, 4},
                       {28, 4},
                       {32, 2},
                       {34, 2},
                       {36, 4},
                       {40, 4},
                       {44, 4},
                       {48, 2},
                       {82, 2},
                       {84, 2}});
    } else if (mediaType == FourCC("soun")) {
        if (size < 36)
            return false;
        // The version is read in native order, so this must come before the swap of offset 16
        // below.
        UInt16 version;
        std::memcpy(&version, p + 16, 2);
        // A version-1 or -2 description shorter than its own fields is refused rather than read past.
        if (version > 2 || (version == 1 && size < 52) || (version == 2 && size < 72))
            return false;
        SwapFields(p, {{16, 2}, {18, 2}, {20, 4}, {24, 2}, {26, 2}, {28, 2}, {30, 2}, {32, 4}});
        if (version == 1)
            SwapFields(p, {{36, 4}, {40, 4}, {44, 4}, {48, 4}});
        else if (version == 2)
            SwapFields(p, {{36, 4}, {40, 8}, {48, 4}, {52, 4}, {56, 4}, {60, 4}, {64, 4}, {68, 4}});
    } else if (mediaType == FourCC("text")) {
        if (size < 59)
            return false;
        SwapFields(p, {{16, 4},
                       {20, 4},
                       {24, 2},
                       {26, 2},
                       {28, 2},
                       {30, 2},
                       {32, 2},
                       {34, 2},
                       {36, 2},
                       {38, 4},
                       {42, 2},
                       {44, 2},
                       {46, 2},
                       {50, 2},
                       {52, 2},
                       {54, 2},
                       {56, 2}});
    }
    // These 16 bytes are common to all descriptions and are the only part converted for other
    // media types. The caller guarantees that they exist.
    SwapFields(p, {{0, 4}, {4, 4}, {8, 4}, {12, 2}, {14, 2}});
    return true;
}

}   // namespace

namespace qtatoms {

TEntryBuffer::TEntryBuffer(SInt32 initialBytes)
{
    data = static_cast<UInt8*>(std::malloc(size_t(initialBytes)));
    if (!data)
        ThrowLException(kNilP);
    capacity = initialBytes;
}

TEntryBuffer::~TEntryBuffer() { std::free(data); }

OSStatus TEntryBuffer::Reserve(int64_t bytes)
{
    // The limit applies to the bytes asked for, not to the block: doubling from 6144 for a request
    // of 800000 ends at 1572864.
    if (bytes > kMaxTableBytes)
        return kParamErr;
    if (bytes <= capacity)
        return noErr;
    // Starting from 1 when the capacity is 0 lets the doubling loop end, since 0 would stay 0.
    int64_t grown = capacity > 0 ? capacity : 1;
    while (grown < bytes)
        grown *= 2;
    // The new block is obtained before the old one is freed, so a failure keeps the existing
    // entries and capacity.
    auto* block = static_cast<UInt8*>(std::malloc(size_t(grown)));
    if (!block)
        return kMemFullErr;
    // The buffer does not know how many of its bytes are in use, so it copies the whole old
    // capacity.
    std::memcpy(block, data, size_t(capacity));
    std::free(data);
    data = block;
    capacity = SInt32(grown);
    return noErr;
}

}   // namespace qtatoms

// ---- 'stsd'

CSampleDescriptionAtom::~CSampleDescriptionAtom()
{
    for (UInt8* d : descriptions)
        std::free(d);
}

UInt32 CSampleDescriptionAtom::GetSize()
{
    if (descriptions.empty())
        return 0;
    UInt32 size = 16;
    // Each block begins with its own size, already big-endian, so it is put together byte by byte
    // whatever the machine's order. Write uses the same field as the length to copy.
    for (const UInt8* d : descriptions)
        size += (UInt32(d[0]) << 24) | (UInt32(d[1]) << 16) | (UInt32(d[2]) << 8) | d[3];
    return size;
}

void CSampleDescriptionAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    const UInt32 size = GetSize();
    if (!size)
        return;
    EmitTableHeader(c, size, FourCC("stsd"), versionFlags, count);
    for (const UInt8* d : descriptions)
        Emit(c, d, (UInt32(d[0]) << 24) | (UInt32(d[1]) << 16) | (UInt32(d[2]) << 8) | d[3]);
}

// The atom keeps its own converted copy, and the caller's handle is only read. Duplicates are not
// looked for: adding the same description twice gives two indices.
OSStatus CSampleDescriptionAtom::AddSampleDescription(int* index, Handle description, OSType mediaType)
{
    // Cleared first, so every failure below leaves the index at 0, which is no valid index.
    if (index)
        *index = 0;
    if (!description || !*description)
        return kParamErr;
    const Size handleSize = GetHandleSize(description);
    // The handle must hold the 16 common bytes before the size field in it is read; bytes beyond
    // that size are ignored.
    if (handleSize <= 15)
        return kParamErr;
    UInt32 size;
    std::memcpy(&size, *description, 4);
    // A size of 64 KB or more is a description in the other byte order, which nothing here makes.
    if (size <= 15 || size > UInt32(handleSize) || size >= 0x10000)
        return kParamErr;
    auto* copy = static_cast<UInt8*>(std::calloc(1, size));
    if (!copy)
        return kMemFullErr;
    std::memcpy(copy, *description, size);
    if (!ConvertDescription(copy, size, mediaType)) {
        std::free(copy);
        return kParamErr;
    }
    // The vector may throw while growing. The copy is not yet owned by it then, so it is freed
    // here and the failure becomes a status.
    try {
        descriptions.push_back(copy);
    } catch (...) {
        std::free(copy);
        return kMemFullErr;
    }
    count = SInt32(descriptions.size());
    if (index)
        *index = count;
    return noErr;
}

// ---- fixed tables

UInt32 CShadowSyncAtom::GetSize() { return count > 0 ? UInt32(16 + 8 * count) : 0; }
void CShadowSyncAtom::Write(TQTAtomCursor* c)
{
    WriteFixedTable(this, c, FourCC("stsh"), versionFlags, count, table, 8);
}
OSStatus CShadowSyncAtom::AddEntries(const SInt32* pairs, long n) { return AppendFields(table, count, pairs, n, 2); }

UInt32 CSyncSampleAtom::GetSize() { return count > 0 ? UInt32(16 + 4 * count) : 0; }
void CSyncSampleAtom::Write(TQTAtomCursor* c)
{
    WriteFixedTable(this, c, FourCC("stss"), versionFlags, count, table, 4);
}
OSStatus CSyncSampleAtom::AddSyncSamples(const SInt32* samples, long n)
{
    return AppendFields(table, count, samples, n, 1);
}

UInt32 CTimeToSampleNumAtom::GetSize() { return count > 0 ? UInt32(16 + 8 * count) : 0; }
void CTimeToSampleNumAtom::Write(TQTAtomCursor* c)
{
    WriteFixedTable(this, c, FourCC("stts"), versionFlags, count, table, 8);
}
OSStatus CTimeToSampleNumAtom::AddEntries(const SInt32* entries, long n)
{
    return AppendFields(table, count, entries, n, 2);
}

UInt32 CSampleToChunkAtom::GetSize() { return count > 0 ? UInt32(16 + 12 * count) : 0; }
void CSampleToChunkAtom::Write(TQTAtomCursor* c)
{
    WriteFixedTable(this, c, FourCC("stsc"), versionFlags, count, table, 12);
}
OSStatus CSampleToChunkAtom::AddEntries(const SInt32* entries, long n)
{
    return AppendFields(table, count, entries, n, 3);
}

// ---- 'stsz'

UInt32 CSampleSizeAtom::GetSize()
{
    if (count <= 0)
        return 0;
    // A non-zero constantSize stands for all samples, so no table follows: ten equal samples take
    // 20 bytes, ten mixed ones 60.
    return constantSize ? 20 : UInt32(20 + 4 * count);
}

void CSampleSizeAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    const UInt32 size = GetSize();
    if (!size)
        return;
    Emit32(c, size);
    Emit32(c, FourCC("stsz"));
    Emit32(c, versionFlags);
    Emit32(c, UInt32(constantSize));
    Emit32(c, UInt32(count));
    if (!constantSize)
        Emit(c, table.data, 4 * size_t(count));
}

// Five samples of 100 and then three more only raise count to 8. Two of 200 then force a table: 40
// bytes are reserved, eight 100s and two 200s stored, and constantSize becomes 0. From then on
// every addition goes to the table. A size of 0 is refused because constantSize uses 0 to mean
// that the table holds the sizes.
OSStatus CSampleSizeAtom::AddSampleSizes(long sampleSize, long numberOfSamples)
{
    if (numberOfSamples <= 0 || numberOfSamples > INT32_MAX || sampleSize <= 0 || sampleSize > 0xFFFFFFFFL)
        return kParamErr;
    // Compared as unsigned because sizes from 0x80000000 up are negative in the signed field. The
    // 1 MB limit does not apply in this state, as no entry is stored.
    if (count == 0 || (constantSize != 0 && UInt32(constantSize) == UInt32(sampleSize))) {
        if (int64_t(count) + numberOfSamples > INT32_MAX)
            return kParamErr;
        constantSize = SInt32(UInt32(sampleSize));
        count += SInt32(numberOfSamples);
        return noErr;
    }
    // Reserved before anything changes. A long constant run can make this fail: more than 262144
    // samples in total do not fit the table.
    if (OSStatus status = table.Reserve(4 * (int64_t(count) + numberOfSamples)))
        return status;
    // Writes out the samples so far counted only by constantSize, so it must run before that field
    // is cleared.
    if (constantSize != 0)
        for (SInt32 i = 0; i < count; ++i)
            StoreBE32(table.data + 4 * int64_t(i), UInt32(constantSize));
    for (long i = 0; i < numberOfSamples; ++i)
        StoreBE32(table.data + 4 * (int64_t(count) + i), UInt32(sampleSize));
    constantSize = 0;
    count += SInt32(numberOfSamples);
    return noErr;
}

// ---- 'stco' / 'co64'

UInt32 CChunkOffsetAtom::GetSize()
{
    if (count <= 0)
        return 0;
    return UInt32(16 + (needs64 ? 8 : 4) * count);
}

void CChunkOffsetAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    const UInt32 size = GetSize();
    if (!size)
        return;
    EmitTableHeader(c, size, needs64 ? FourCC("co64") : FourCC("stco"), versionFlags, count);
    if (needs64) {
        Emit(c, table.data, 8 * size_t(count));
        return;
    }
    // Entries are 8 bytes, big-endian, so the low half that 'stco' needs starts at byte 4 of each.
    for (SInt32 i = 0; i < count; ++i)
        Emit(c, table.data + 8 * int64_t(i) + 4, 4);
}

OSStatus CChunkOffsetAtom::AddChunkOffsets(const SInt32* offsets, long n)
{
    if (n <= 0 || n > kMaxTableBytes || !offsets)
        return kParamErr;
    if (OSStatus status = table.Reserve(8 * (int64_t(count) + n)))
        return status;
    for (long i = 0; i < n; ++i) {
        // Going through UInt32 avoids sign extension: an offset passed as -1 is stored as
        // 0x00000000FFFFFFFF.
        StoreBE64(table.data + 8 * (int64_t(count) + i), UInt64(UInt32(offsets[i])));
        // One such offset widens the whole table, earlier entries included, which is why all are
        // kept as 64 bits. The flag is not reset.
        if (offsets[i] < 0)
            needs64 = true;
    }
    count += SInt32(n);
    return noErr;
}

OSStatus CChunkOffsetAtom::AddChunkOffsets64(const SInt64* offsets, long n)
{
    if (n <= 0 || n > kMaxTableBytes || !offsets)
        return kParamErr;
    if (OSStatus status = table.Reserve(8 * (int64_t(count) + n)))
        return status;
    for (long i = 0; i < n; ++i) {
        StoreBE64(table.data + 8 * (int64_t(count) + i), UInt64(offsets[i]));
        // Same threshold as for 32-bit input: 0x7FFFFFFF still fits 'stco', 0x80000000 selects
        // 'co64'.
        if (offsets[i] > 0x7FFFFFFF)
            needs64 = true;
    }
    count += SInt32(n);
    return noErr;
}

// ---- 'stbl'

CSampleTableAtom::CSampleTableAtom(CQTAtom* parent) : CQTAtom(parent)
{
    // A table whose buffer cannot be had throws; the ones made before it are not leaked.
    auto stsd = std::make_unique<CSampleDescriptionAtom>(this);
    auto stts = std::make_unique<CTimeToSampleNumAtom>(this);
    auto stsc = std::make_unique<CSampleToChunkAtom>(this);
    auto stss = std::make_unique<CSyncSampleAtom>(this);
    auto stsz = std::make_unique<CSampleSizeAtom>(this);
    auto stco = std::make_unique<CChunkOffsetAtom>(this);
    auto stsh = std::make_unique<CShadowSyncAtom>(this);
    // Ownership moves to the raw members only once every table exists. Nothing from here on
    // throws, and the destructor, which would not run for a failed constructor, deletes them.
    descriptions = stsd.release();
    timeToSample = stts.release();
    sampleToChunk = stsc.release();
    syncSamples = stss.release();
    sampleSizes = stsz.release();
    chunkOffsets = stco.release();
    shadowSync = stsh.release();
}

CSampleTableAtom::~CSampleTableAtom()
{
    delete descriptions;
    delete timeToSample;
    delete sampleToChunk;
    delete syncSamples;
    delete sampleSizes;
    delete chunkOffsets;
    delete shadowSync;
}

UInt32 CSampleTableAtom::GetSize()
{
    // Empty tables add 0, so a sample table with no content is still its 8-byte header. A table
    // added here must also be written in Write.
    return 8 + descriptions->GetSize() + timeToSample->GetSize() + sampleToChunk->GetSize() + syncSamples->GetSize() +
           sampleSizes->GetSize() + chunkOffsets->GetSize() + shadowSync->GetSize();
}

void CSampleTableAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    Emit32(c, GetSize());
    Emit32(c, FourCC("stbl"));
    descriptions->Write(c);
    timeToSample->Write(c);
    sampleToChunk->Write(c);
    syncSamples->Write(c);
    sampleSizes->Write(c);
    chunkOffsets->Write(c);
    shadowSync->Write(c);
}
