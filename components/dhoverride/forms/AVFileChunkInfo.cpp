/*
 * Maps a stream position to the segment file that holds it, and converts the chunk information to
 * and from its wire element. Positions are scaled before they are compared with the segment
 * starts. The two conversion functions must keep the same order of fields, since the reader takes
 * them one after another.
 */
#include "components/dhoverride/forms/AVFileChunkInfo.h"

#include "rpc/MxErrors.h"
#include "rpc/MxFSSpecMarshal.h"

#include <limits>

int64_t AVFileChunkInfo::Scale(int64_t position) const
{
    // Division comes first and drops the remainder: position 7 with divisor 2 and multiplier 2
    // gives 6. A divisor of 0 means no division, and results out of range are clamped.
    int64_t v = position;
    if (positionDivisor != 0)
        v = (positionDivisor == -1 && position == std::numeric_limits<int64_t>::min())
                ? std::numeric_limits<int64_t>::max()
                : position / positionDivisor;
    int64_t scaled;
    if (__builtin_mul_overflow(v, int64_t(positionMultiplier), &scaled))
        scaled = (v < 0) != (positionMultiplier < 0) ? std::numeric_limits<int64_t>::min()
                                                     : std::numeric_limits<int64_t>::max();
    return scaled;
}

int32_t AVFileChunkInfo::FindSegment(int64_t position) const
{
    if (!enabled)
        return 0;
    const int64_t scaled = Scale(position);
    if (segments.empty() || scaled < segments[0].start)
        return 0;
    // Relies on ascending starts: with 0, 100 and 250, a scaled position of 180 gives index 1. An
    // index of 0 can also mean disabled, empty or before the first start.
    size_t i = 0;
    while (i + 1 < segments.size() && segments[i + 1].start <= scaled)
        ++i;
    return int32_t(i);
}

MxElement MarshalAVFileChunkInfo(const AVFileChunkInfo& info)
{
    MxElement e(kAVFileChunkInfoTag, 0);
    e.Append(MxMakeTyped(2, uint8_t(info.enabled ? 1 : 0)));
    MxElement list(kAVFileChunkListTag, 0);
    for (const AVFileChunk& c : info.segments) {
        MxElement chunk(kAVFileChunkTag, 0);
        chunk.Append(MxWriteTFSSpec(c.file));
        chunk.Append(MxMakeTyped(10, c.start));
        chunk.Append(MxMakeTyped(10, c.extra));
        list.Append(chunk);
    }
    e.Append(list);
    e.Append(MxMakeTyped(8, info.positionMultiplier));
    e.Append(MxMakeTyped(8, info.positionDivisor));
    return e;
}

AVFileChunkInfo UnmarshalAVFileChunkInfo(const uint8_t* element)
{
    if (!element || MxTagOf(element) != kAVFileChunkInfoTag)
        MxThrowProtocolError();
    AVFileChunkInfo info;
    MxElementReader r(element);
    uint8_t enabled = 0;
    MxReadTypedValue(r.Next(), 2, &enabled, 1);
    info.enabled = enabled != 0;
    const uint8_t* list = r.Next();
    if (!list || MxTagOf(list) != kAVFileChunkListTag)
        MxThrowProtocolError();
    std::vector<AVFileChunk> segments;
    MxElementReader items(list);
    // The list may be empty; an item with another tag rejects the whole element.
    while (const uint8_t* item = items.Next()) {
        if (MxTagOf(item) != kAVFileChunkTag)
            MxThrowProtocolError();
        MxElementReader fields(item);
        AVFileChunk chunk;
        chunk.file = MxReadTFSSpec(fields.Next());
        MxReadTypedValue(fields.Next(), 10, &chunk.start, 8);
        MxReadTypedValue(fields.Next(), 10, &chunk.extra, 8);
        segments.push_back(std::move(chunk));
    }
    MxReadTypedValue(r.Next(), 8, &info.positionMultiplier, 4);
    MxReadTypedValue(r.Next(), 8, &info.positionDivisor, 4);
    info.segments = std::move(segments);
    return info;
}
