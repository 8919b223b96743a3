/*
 * Turns a tree of named values into text, one line per node. A node holds private copies of its
 * name and raw bytes; FormatLine picks a layout by value type and writes through LineWriter, which
 * cuts whatever does not fit. Print sends that line to the sink and then recurses into the
 * children, so a parent comes out before them. The sink pointer is the one piece of state shared
 * by the whole process, while the time text lives in a buffer per thread.
 */
#include "TSDebugEntry.h"

#include "TSDumpNames.h"

#include "foundation/CFStringUtils.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Appends formatted text to a fixed buffer, cutting what does not fit; the buffer stays NUL-terminated.
class LineWriter {
public:
    LineWriter(char* buffer, size_t size) : mBuffer(buffer), mSize(size)
    {
        if (mSize > 0)
            mBuffer[0] = 0;
    }
    void Append(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        // One byte is kept for the NUL. Adding on the left instead of subtracting on the right
        // keeps a size of 0 from wrapping.
        if (mLength + 1 >= mSize)
            return;
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(mBuffer + mLength, mSize - mLength, format, args);
        va_end(args);
        // vsnprintf returns the length the uncut text would have had, so the sum is clamped. With
        // size 8, length 5 and n 10 the length becomes 7, the index of the NUL, and later calls
        // write nothing.
        if (n > 0)
            mLength = std::min(mSize - 1, mLength + size_t(n));
    }
    void Put(char c)
    {
        if (mLength + 1 >= mSize)
            return;
        mBuffer[mLength++] = c;
        mBuffer[mLength] = 0;
    }
    void PutText(const char* text, size_t n)
    {
        for (size_t i = 0; i < n; i++)
            Put(text[i]);
    }

private:
    char* mBuffer;
    size_t mSize;
    size_t mLength = 0;
};

void DefaultSink(const char* line, int depth)
{
    // An empty string padded to the given width makes the indent. A negative width would pad on
    // the other side, so depths below 1 use 0.
    printf("%*s%s\n", depth > 0 ? depth * 2 : 0, "", line);
}

// Atomic because one thread may swap the sink while another prints. It never holds null, so
// TSDebugOutput calls it unchecked.
std::atomic<TSDebugSink> sSink{&DefaultSink};

bool Printable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

}   // namespace

TSDebugEntry::TSDebugEntry(const char* name, uint32_t valueType, const void* data, int32_t length)
{
    // A virtual call from a constructor cannot reach a derived override; the qualified name makes
    // that plain.
    TSDebugEntry::Set(name, valueType, data, length);
}

TSDebugEntry::~TSDebugEntry() = default;

void TSDebugEntry::Set(const char* name, uint32_t valueType, const void* data, int32_t length)
{
    // Copies first: the caller may pass this entry's own name or data.
    std::optional<std::string> newName;
    // A null name and an empty one stay distinct: null prints nothing, while "" still prints the
    // separating blank.
    if (name)
        newName.emplace(name);
    std::vector<uint8_t> newData;
    if (length > 0 && data) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        newData.assign(bytes, bytes + length);
    }
    mName = std::move(newName);
    mValueType = valueType;
    // Taken from the copy, not from the argument, so it matches mData even for null data or a
    // negative length. It must be read before the move below empties newData.
    mLength = int32_t(newData.size());
    mData = std::move(newData);
}

TSDebugEntry* TSDebugEntry::AddChild(std::unique_ptr<TSDebugEntry> child)
{
    // The vector may reallocate, but the nodes stay where they are on the heap, so returned
    // pointers remain valid. The child must not be null, since Print dereferences each one.
    mChildren.push_back(std::move(child));
    return mChildren.back().get();
}

uint64_t TSDebugEntry::GetNumericValue() const
{
    switch (mLength) {
    case 1:
        return mData[0];
    case 2: {
        uint16_t v;
        // memcpy avoids reading the byte buffer through a wider type, which alignment and aliasing
        // rules forbid.
        std::memcpy(&v, mData.data(), 2);
        return v;
    }
    case 4: {
        uint32_t v;
        std::memcpy(&v, mData.data(), 4);
        return v;
    }
    case 8: {
        uint64_t v;
        std::memcpy(&v, mData.data(), 8);
        return v;
    }
    default:
        return 0;
    }
}

void TSDebugEntry::FormatLine(char* buffer, size_t size) const
{
    LineWriter out(buffer, size);
    if (mName)
        out.Append("%s ", mName->c_str());
    const uint64_t value = GetNumericValue();
    char name[1024];
    switch (mValueType) {
    case kTSDebugDecimal:
        // The value is zero-extended, so four bytes of 0xFF print as 4294967295, not -1.
        out.Append("%lld ", (long long)value);
        break;
    case kTSDebugHex:
        out.Append("0x%llX ", (unsigned long long)value);
        break;
    case kTSDebugParenthesized:
        out.Append("(%lld) ", (long long)value);
        break;
    case kTSDebugText: {
        // Text ends at the first NUL or, without one, at the end of the data.
        const void* nul = mLength > 0 ? std::memchr(mData.data(), 0, size_t(mLength)) : nullptr;
        const size_t n = nul ? size_t(static_cast<const uint8_t*>(nul) - mData.data()) : size_t(mLength);
        out.PutText(reinterpret_cast<const char*>(mData.data()), n);
        out.Put(' ');
        break;
    }
    case kTSDebugChars:
        for (int32_t i = 0; i < mLength; i++)
            out.Put(mData[i] < 0x20 || mData[i] >= 0x80 ? '.' : char(mData[i]));
        out.Put(' ');
        break;
    case kTSDebugTableId:
        out.Append("%s", TSTableIDName(uint32_t(value), name, sizeof name));
        break;
    case kTSDebugDvbDescriptorTag:
    case kTSDebugMpegDescriptorTag:
        out.Append("%s", TSDescriptorName(uint32_t(value), name, sizeof name, mValueType == kTSDebugMpegDescriptorTag));
        break;
    case kTSDebugStreamType:
        out.Append("%s", TSStreamTypeName(value, name, sizeof name));
        break;
    case kTSDebugContentGenre:
        out.Append("0x%llX -> ", (unsigned long long)value);
        if (const char* genre = TSContentGenreName(value & 0xFF))
            out.Append("%s", genre);
        break;
    case kTSDebugLanguage:
        // Characters sit in the low 24 bits, first one highest: 0x656E67 prints "eng". Three raw
        // bytes would not do, because GetNumericValue gives 0 for that length.
        for (int shift = 16; shift >= 0; shift -= 8) {
            const uint8_t c = uint8_t(value >> shift);
            if (!Printable(c))
                break;
            out.Put(char(c));
        }
        break;
    case kTSDebugDateTime: {
        const int64_t seconds = int64_t(value);
        out.Append("%s", TSFormatTime(&seconds, kCFDateFormatterShortStyle));
        break;
    }
    case kTSDebugDuration:
        // Hours do not wrap at a day: 3725 prints 01:02:05 and 90000 prints 25:00:00.
        out.Append("%02llu:%02llu:%02llu ", (unsigned long long)(value / 3600), (unsigned long long)(value / 60 % 60),
                   (unsigned long long)(value % 60));
        break;
    case kTSDebugHoursMinutes:
        out.Append("%02llu:%02llu ", (unsigned long long)(value / 60), (unsigned long long)(value % 60));
        break;
    case kTSDebugStreamKind:
        if (const char* kind = TSStreamKindName(value))
            out.Append("%s", kind);
        else
            out.Append("TYPE_%u", uint32_t(value));
        break;
    case kTSDebugFourCC:
        for (int shift = 24; shift >= 0; shift -= 8) {
            const uint8_t c = uint8_t(value >> shift);
            out.Put(Printable(c) ? char(c) : '.');
        }
        break;
    case kTSDebugLatitude:
    case kTSDebugLongitude: {
        int64_t v = 0;
        // GetNumericValue zero-extends, so the cast to the stored width brings the sign back.
        switch (mLength) {
        case 1: v = int8_t(value); break;
        case 2: v = int16_t(value); break;
        case 4: v = int32_t(value); break;
        case 8: v = int64_t(value); break;
        default: break;
        }
        const bool latitude = mValueType == kTSDebugLatitude;
        // 32768 stands for 90 or 180 degrees at every width. Two bytes holding 0xC000 are -16384,
        // which prints as 90.00W for a longitude.
        const double degrees = double(v) * (latitude ? 90.0 : 180.0) / 32768.0;
        const char hemisphere = degrees < 0 ? (latitude ? 'S' : 'W') : (latitude ? 'N' : 'E');
        out.Append("%.2f%c", degrees < 0 ? -degrees : degrees, hemisphere);
        break;
    }
    default:   // headings, hex bytes and unknown types
        for (int32_t i = 0; i < mLength; i++)
            out.Append("%02X ", mData[i]);
        break;
    }
}

void TSDebugEntry::Print(int depth) const
{
    // Each level of recursion keeps its own line on the stack, so a deep tree costs 4 KB per
    // level.
    char line[kTSDebugLineSize];
    FormatLine(line, sizeof line);
    TSDebugOutput(line, depth);
    for (const auto& child : mChildren)
        child->Print(depth + 1);
}

void TSDebugEntry::AddHexDump(const uint8_t* bytes, int32_t length, int indent)
{
    static const char kHex[] = "0123456789ABCDEF";
    constexpr int kLineSize = 512;
    // 32 hex digits, 8 blanks after the groups of four, 4 more after the halves, 4 before the
    // characters and 16 characters make 64.
    constexpr int kLineBody = 64;
    if (length <= 0 || !bytes)
        return;
    if (indent < 0)
        indent = 0;
    if (indent > kLineSize - 1 - kLineBody)
        indent = kLineSize - 1 - kLineBody;   // the whole body always fits
    for (int32_t start = 0; start < length; start += 16) {
        const int32_t count = std::min<int32_t>(16, length - start);
        char line[kLineSize];
        int n = 0;
        for (int i = 0; i < indent; i++)
            line[n++] = ' ';
        for (int i = 0; i < 16; i++) {
            if (i < count) {
                line[n++] = kHex[bytes[start + i] >> 4];
                line[n++] = kHex[bytes[start + i] & 0x0F];
            } else {
                // Blanks stand in for missing bytes, so the characters of a short last row line up
                // with those above.
                line[n++] = ' ';
                line[n++] = ' ';
            }
            if (i % 4 == 3) {
                line[n++] = ' ';
                line[n++] = ' ';
            }
            if (i % 8 == 7) {
                line[n++] = ' ';
                line[n++] = ' ';
            }
        }
        for (int i = 0; i < 4; i++)
            line[n++] = ' ';
        for (int i = 0; i < 16; i++)
            line[n++] = i < count ? (Printable(bytes[start + i]) ? char(bytes[start + i]) : '.') : ' ';
        line[n] = 0;
        AddChild(std::make_unique<TSDebugEntry>(line));
    }
}

void TSDebugAddField(TSDebugEntry& entry, const char* name, uint32_t valueType, const void* data, int32_t length)
{
    // The first field replaces the heading's name too; later fields then become children, unless
    // the field was itself a heading.
    if (entry.GetValueType() == kTSDebugHeading)
        entry.Set(name, valueType, data, length);
    else
        entry.AddChild(std::make_unique<TSDebugEntry>(name, valueType, data, length));
}

TSDebugSink TSSetDebugSink(TSDebugSink sink)
{
    return sSink.exchange(sink ? sink : &DefaultSink);
}

void TSDebugOutput(const char* line, int depth)
{
    sSink.load()(line, depth);
}

const char* TSFormatTime(const int64_t* time, CFDateFormatterStyle dateStyle)
{
    // One buffer per thread, so dumps on different threads do not overwrite each other's text.
    thread_local char buffer[513];
    // CFAbsoluteTime counts seconds from the start of 2001, GMT.
    CFStringToUTF8(CreateDateTimeCFString(CFAbsoluteTime(*time), dateStyle, kCFDateFormatterShortStyle),
                   sizeof buffer, buffer);
    return buffer;
}
