/*
 * Decodes nested EBML elements into plain structs, guided by tables of schema rows that end with
 * id 0. Walk writes a table's defaults, then ReadElement reads ids and DecodeWithRow stores each
 * payload at the row's offset. A master element pushes its extent on the stack and recurses into
 * Walk, which returns once PopIfDone sees the stream reach the master's end. EBMLFreeRecord
 * follows the same tables to release what decoding allocated, so record and table must always
 * match. ParseMatroskaBlock decodes only block headers and frame sizes, leaving the frame data
 * unread.
 */
#include "EBMLWalker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

uint8_t* FieldAt(void* record, const EBMLSchemaRow* row)
{
    return static_cast<uint8_t*>(record) + row->fieldOffset;
}

// For such a row, fieldOffset leads to an EBMLArray instead of the value itself.
bool IsArray(const EBMLSchemaRow* row) { return row->elementSize != 0; }

void FreeArray(EBMLArray* array, int elementSize, const EBMLSchemaRow* children)
{
    // Master elements own memory of their own, which has to go before the storage that holds them.
    if (children) {
        for (int i = 0; i < array->count; ++i)
            EBMLFreeRecord(children, static_cast<uint8_t*>(array->elements) + int64_t{i} * elementSize);
    }
    std::free(array->elements);
    array->elements = nullptr;
    array->count = array->capacity = 0;
}

}  // namespace

// Returns a zeroed new element, or null on failure with the array unchanged. Growth moves the
// elements to new storage, so pointers to earlier elements must not be kept across a call.
void* EBMLArrayAppend(EBMLArray* array, int elementSize)
{
    if (elementSize <= 0 || array->count < 0)
        return nullptr;
    if (!array->elements || array->count >= array->capacity) {
        // Capacity runs 2, 4, 8 and so on; a full array of 4 elements moves to room for 8.
        int64_t capacity = std::max(array->capacity, 2);
        while (capacity <= array->count)
            capacity *= 2;
        if (capacity > INT32_MAX)
            return nullptr;
        void* grown = std::malloc(static_cast<size_t>(capacity) * elementSize);
        if (!grown)
            return nullptr;
        if (array->elements && array->count > 0)
            std::memcpy(grown, array->elements, static_cast<size_t>(array->count) * elementSize);
        std::free(array->elements);
        array->elements = grown;
        array->capacity = static_cast<int32_t>(capacity);
    }
    uint8_t* element = static_cast<uint8_t*>(array->elements) + int64_t{array->count} * elementSize;
    // Decoding frees whatever pointer a string, binary or block field already holds, so a new
    // element must start with null pointers.
    std::memset(element, 0, elementSize);
    ++array->count;
    return element;
}

// Releases what the record's fields point to, not the record itself. Freed pointers are set to
// null, so a second call does not free them again.
void EBMLFreeRecord(const EBMLSchemaRow* table, void* record)
{
    if (!table || !record)
        return;
    for (const EBMLSchemaRow* row = table; row->id != 0; ++row) {
        uint8_t* field = FieldAt(record, row);
        switch (row->kind) {
        case kEBMLAlias:
            break;   // its elements live in the array a sibling master row releases
        case kEBMLMasterKind:
            if (IsArray(row))
                FreeArray(reinterpret_cast<EBMLArray*>(field), row->elementSize, row->children);
            else
                EBMLFreeRecord(row->children, field);
            break;
        default:
            if (IsArray(row)) {
                FreeArray(reinterpret_cast<EBMLArray*>(field), row->elementSize, nullptr);
                break;
            }
            if (row->kind == kEBMLASCII || row->kind == kEBMLUTF8) {
                char** text = reinterpret_cast<char**>(field);
                std::free(*text);
                *text = nullptr;
            } else if (row->kind == kEBMLBinaryKind) {
                auto* binary = reinterpret_cast<EBMLBinary*>(field);
                std::free(binary->data);
                binary->data = nullptr;
                binary->size = 0;
            } else if (row->kind == kEBMLBlock) {
                auto* block = reinterpret_cast<MatroskaBlock*>(field);
                std::free(block->laceSizes);
                block->laceSizes = nullptr;
            }
            break;
        }
    }
}

// Never returns null: an id without a match yields the closing row with id 0, and DecodeWithRow
// then treats the element according to that row's kind.
const EBMLSchemaRow* EBMLWalker::FindRow(const EBMLSchemaRow* table, uint32_t id)
{
    const EBMLSchemaRow* row = table;
    while (row->id != 0 && row->id != id)
        ++row;
    return row;
}

// Must be called right after the element's size is read, while Tell() is the first payload byte.
// The depth limit also bounds the recursion of Walk.
int EBMLWalker::PushMaster(uint64_t size)
{
    if (depth >= kMaxDepth)
        return -4;
    stack[depth].start = stream->Tell();
    stack[depth].size = size;
    ++depth;
    return 0;
}

bool EBMLWalker::PopIfDone()
{
    if (depth <= 0)
        return false;
    const OpenMaster& top = stack[depth - 1];
    // A master with start 100 and size 20 is open at 118 and done at 120 or beyond. One of size 0
    // is done at once.
    if (static_cast<uint64_t>(stream->Tell() - top.start) < top.size)
        return false;
    --depth;
    return true;
}

// Needs a record that is zeroed or was filled before, since old string pointers are freed. With no
// master on the stack PopIfDone stays false, so the loop ends only when ReadElement returns a
// nonzero result.
int EBMLWalker::Walk(const EBMLSchemaRow* table, void* record)
{
    for (const EBMLSchemaRow* row = table; row->id != 0; ++row) {
        if (IsArray(row))
            continue;   // arrays start empty
        uint8_t* field = FieldAt(record, row);
        switch (row->kind) {
        case kEBMLUnsigned:
            // Numeric fields are 8 bytes wide in the record, however few bytes the file uses for
            // the value.
            std::memcpy(field, &row->defaultUnsigned, 8);
            break;
        case kEBMLSigned:
            std::memcpy(field, &row->defaultSigned, 8);
            break;
        case kEBMLFloat:
            std::memcpy(field, &row->defaultFloat, 8);
            break;
        case kEBMLASCII:
        case kEBMLUTF8: {
            char** text = reinterpret_cast<char**>(field);
            std::free(*text);
            *text = row->defaultString ? strdup(row->defaultString) : nullptr;
            if (row->defaultString && !*text)
                return -108;
            break;
        }
        // Nested masters get no defaults here; those are written when their own element is met and
        // Walk runs on it.
        default:
            break;
        }
    }
    for (;;) {
        if (PopIfDone())
            return 0;
        if (const int result = ReadElement(table, record))
            return result;
    }
}

int EBMLWalker::ReadElement(const EBMLSchemaRow* table, void* record)
{
    uint32_t id = 0;
    const int n = stream->ReadID(&id);
    if (n < 0)
        return n;
    return DecodeWithRow(FindRow(table, id), record);
}

int EBMLWalker::DecodeWithRow(const EBMLSchemaRow* row, void* record)
{
    void* target = FieldAt(record, row);
    if (IsArray(row)) {
        // The element is added before its payload is decoded, so a later failure leaves it counted
        // in the array, zeroed or partly filled.
        target = EBMLArrayAppend(static_cast<EBMLArray*>(target), row->elementSize);
        if (!target)
            return -108;
    }
    // An alias finds the same id in its child table and decodes relative to its own target. With
    // offset 16 here and 8 in the child row, a single value lands 24 bytes into the record. This
    // must come before the size is read, because the nested call reads it.
    if (row->kind == kEBMLAlias)
        return DecodeWithRow(FindRow(row->children, row->id), target);

    uint64_t size = 0;
    const int n = stream->ReadVInt(8, &size);
    if (n < 0)
        return n;
    const int64_t position = stream->Tell();
    switch (row->kind) {
    case kEBMLUnsigned: {
        if (size == 0 || size > 8)
            return -50;
        uint64_t value = 0;
        const int result = stream->ReadUnsigned(static_cast<int>(size), &value);
        if (result < 0)
            return result;
        std::memcpy(target, &value, 8);
        return 0;
    }
    case kEBMLSigned: {
        if (size == 0 || size > 8)
            return -50;
        int64_t value = 0;
        const int result = stream->ReadSigned(static_cast<int>(size), &value);
        if (result < 0)
            return result;
        std::memcpy(target, &value, 8);
        return 0;
    }
    case kEBMLFloat: {
        if (size != 4 && size != 8)
            return -50;
        double value = 0;
        const int result = stream->ReadFloat(static_cast<int>(size), &value);
        if (result < 0)
            return result;
        std::memcpy(target, &value, 8);
        return 0;
    }
    case kEBMLASCII:
    case kEBMLUTF8:
        return stream->ReadString(size > INT64_MAX ? INT64_MAX : static_cast<int64_t>(size),
                                  static_cast<char**>(target));
    case kEBMLBinaryKind:
        return stream->ReadBinary(size > INT64_MAX ? INT64_MAX : static_cast<int64_t>(size),
                                  static_cast<EBMLBinary*>(target));
    case kEBMLMasterKind: {
        // The struct for a master has to begin with an EBMLMaster, as this header and the child
        // fields share one base address.
        auto* head = static_cast<EBMLMaster*>(target);
        head->id = row->id;
        head->position = position;
        head->size = size;
        // The push has to come before Walk, whose first step tests the top of the stack for the
        // end of this master.
        if (const int result = PushMaster(size))
            return result;
        return Walk(row->children, target);
    }
    case kEBMLBlock: {
        auto* block = static_cast<MatroskaBlock*>(target);
        block->id = row->id;
        block->position = position;
        block->size = size;
        return ParseMatroskaBlock(stream, size, block);
    }
    default: {
        // Skipped data is never read: a seek past it, which must stay inside the file.
        const uint64_t end = static_cast<uint64_t>(position) + size;
        // Data running past the file end leaves the stream at that end and gives -39, which stops
        // the enclosing walks.
        if (size > static_cast<uint64_t>(INT64_MAX) || end > static_cast<uint64_t>(stream->fileSize)) {
            stream->Seek(stream->fileSize);
            return -39;
        }
        stream->Seek(static_cast<int64_t>(end));
        return 0;
    }
    }
}

// Records where the frames lie and how large they are. The block must be zeroed or come from an
// earlier parse, because its old laceSizes is freed.
int ParseMatroskaBlock(EBMLStream* stream, uint64_t size, MatroskaBlock* block)
{
    const int64_t start = stream->Tell();
    // Every exit goes through this, which places the stream at the end of the block, or at the
    // file end if that comes first, whatever was consumed.
    auto finish = [&](int result) {
        const uint64_t end = static_cast<uint64_t>(start) + size;
        stream->Seek(size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(end));
        return result;
    };
    std::free(block->laceSizes);
    block->laceSizes = nullptr;
    // The shortest header takes 4 bytes: one for the track number, two for the timecode and one
    // for the flags.
    if (size <= 3)
        return finish(-208);
    uint64_t track = 0;
    const int n = stream->ReadVInt(8, &track);
    if (n < 0)
        return finish(n);
    block->trackNumber = track;
    // The track number's own length plus 3 for timecode and flags; a two-byte track number needs a
    // block of at least 5 bytes.
    const uint64_t h = static_cast<uint64_t>(n) + 3;
    if (size < h)
        return finish(-208);
    block->timecode = stream->ReadS16();
    block->flags = stream->ReadU8();
    // Bits 1 and 2 choose how frames are packed: 0 is a single frame, 1 Xiph sizes, 2 equal sizes
    // and 3 EBML sizes. Flags 0x06 give 3.
    const int lacing = (block->flags >> 1) & 3;
    block->laceCount = 0;
    if (lacing == 0) {
        block->frameSize = static_cast<int32_t>(size - h);
        block->dataOffset = start + static_cast<int64_t>(h);
        return finish(0);
    }
    if (size <= h)
        return finish(-208);
    // The stored count is one less than the number of frames, hence the + 1 and the <= below.
    block->laceCount = stream->ReadU8();
    if (lacing == 2) {
        // With size 305, n 1 and laceCount 2, each of the three frames gets (305 - 5) / 3 = 100
        // bytes. laceSizes stays null in this case.
        block->frameSize = static_cast<int32_t>((size - (n + 4)) / static_cast<uint64_t>(block->laceCount + 1));
        block->dataOffset = start + n + 4;
        return finish(0);
    }
    // One entry per frame, owned by the block. After a later error it stays attached, partly
    // filled, until EBMLFreeRecord or another parse frees it.
    block->laceSizes = static_cast<int32_t*>(std::calloc(block->laceCount + 1, sizeof(int32_t)));
    if (!block->laceSizes)
        return finish(-108);
    // pos counts header bytes used so far, lace sizes included, and sum the frame bytes assigned.
    // Their total never passes size.
    uint64_t pos = static_cast<uint64_t>(n) + 4;
    uint64_t sum = 0;
    int64_t previous = 0;
    for (int i = 0; i <= block->laceCount; ++i) {
        if (size <= pos + sum)
            return finish(-208);
        int64_t frame = 0;
        if (i == block->laceCount) {
            // The last frame has no stored size and takes the rest; the test above ensures that is
            // at least one byte. EBML example with size 300 and n 1: bytes E4 and C4 give 100 and
            // 100 + 5 = 105, pos reaches 7, and the last frame gets 300 - 7 - 205 = 88.
            frame = static_cast<int64_t>(size - pos - sum);
        } else if (lacing == 1) {
            int value = 0;
            const int read = stream->ReadXiphLaceSize(static_cast<int64_t>(size - pos), &value);
            if (read < 0)
                return finish(read);
            pos += read;
            frame = value;
        } else if (i == 0) {
            uint64_t value = 0;
            const int read = stream->ReadVInt(8, &value);
            if (read < 0)
                return finish(read);
            pos += read;
            frame = value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
        } else {
            int64_t delta = 0;
            const int read = stream->ReadSignedVInt(8, &delta);
            if (read < 0)
                return finish(read);
            pos += read;
            // Each later EBML size is a signed difference from the frame before it, so a bad delta
            // can turn the result negative; the check below catches that.
            frame = previous + delta;
        }
        // The single frame is bounded before the addition, so the sum cannot wrap around, and the
        // negative test comes before the casts to unsigned.
        if (frame < 0 || frame > INT32_MAX || static_cast<uint64_t>(frame) > size ||
            pos + sum + static_cast<uint64_t>(frame) > size)
            return finish(-208);
        sum += static_cast<uint64_t>(frame);
        block->laceSizes[i] = static_cast<int32_t>(frame);
        previous = frame;
    }
    // Zero here, with laceSizes set, means the sizes are per frame. The frames lie back to back
    // from dataOffset, which is known only once every lace size has been read.
    block->frameSize = 0;
    block->dataOffset = start + static_cast<int64_t>(pos);
    return finish(0);
}
