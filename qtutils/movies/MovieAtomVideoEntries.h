#pragma once
// The first sample-description entry of each video track of a loaded movie atom, in track order.

#include "qtutils/moviefile/CMovieAtomBuffer.h"

#include <QuickTime/QTTypes.h>

#include <cstdint>
#include <cstring>
#include <vector>

/// Calls f(entry offset, description, size) for each video track's first entry of at least minimumSize
/// bytes that lies inside the atom, until f returns false. The description is an aligned copy: an entry can
/// sit at any byte offset, and the description readers expect its natural alignment.
template <class F> void ForEachFirstVideoEntry(const CMovieAtomBuffer& atom, SInt32 minimumSize, F f)
{
    for (SInt32 i = 0; i < atom.CountTracks(); ++i) {
        const SInt32 track = atom.GetTrack(i);
        if (track < 0)
            break;
        if (atom.GetTrackHandlerType(track) != FourCC("vide"))
            continue;
        const SInt32 entry = atom.GetSampleDescription(track, 0);
        if (entry < 0)
            continue;
        const SInt32 size = SInt32(atom.Read32(entry));
        if (size < minimumSize || entry + size > atom.GetLength())
            continue;
        std::vector<uint64_t> aligned((size_t(size) + 7) / 8);
        memcpy(aligned.data(), atom.GetBlock() + entry, size_t(size));
        if (!f(entry, reinterpret_cast<const ImageDescription*>(aligned.data()), size))
            break;
    }
}
