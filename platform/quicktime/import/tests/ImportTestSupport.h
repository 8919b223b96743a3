#pragma once
// Data refs for the importer tests: 'hndl' refs with inline data and the name, file type and MIME type a
// handler reports, and 'alis' refs to files.

#include <ByteOrder.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <string>
#include <vector>

namespace importtest {

inline void PutTag(std::vector<UInt8>& v, const char* t)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(UInt8(t[i]));
}

/// A 'hndl' ref: handle word 0, the name, then 'ftyp', 'mime' and 'data' atoms.
inline Handle HandleRef(const std::vector<UInt8>& data, const std::string& name, OSType fileType = 0,
                        const std::string& mime = "")
{
    std::vector<UInt8> r(4, 0);
    r.push_back(UInt8(name.size()));
    r.insert(r.end(), name.begin(), name.end());
    if (fileType) {
        AppendBE32(r, 12), PutTag(r, "ftyp"), AppendBE32(r, fileType);
    }
    if (!mime.empty()) {
        AppendBE32(r, UInt32(8 + mime.size())), PutTag(r, "mime");
        r.insert(r.end(), mime.begin(), mime.end());
    }
    AppendBE32(r, UInt32(8 + data.size())), PutTag(r, "data");
    r.insert(r.end(), data.begin(), data.end());
    Handle h = nullptr;
    PtrToHand(r.data(), &h, Size(r.size()));
    return h;
}

/// An 'alis' ref to a file (null when it does not exist).
inline Handle AliasRef(const std::string& path)
{
    FSRef ref;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr) != noErr)
        return nullptr;
    AliasHandle alias = nullptr;
    if (FSNewAlias(nullptr, &ref, &alias) != noErr)
        return nullptr;
    return reinterpret_cast<Handle>(alias);
}

/// NewMovieFromDataRef, disposing of the ref.
inline OSErr OpenMovie(Handle ref, OSType type, Movie* movie)
{
    const OSErr err = NewMovieFromDataRef(movie, 0, nullptr, ref, type);
    DisposeHandle(ref);
    return err;
}

/// The first track's media of a type, or null.
inline Media FirstMedia(Movie movie, OSType type)
{
    Track t = GetMovieIndTrackType(movie, 1, type, movieTrackMediaType);
    return t ? GetTrackMedia(t) : nullptr;
}

/// Description 1 of a media as bytes (host order).
inline std::vector<UInt8> Description(Media media)
{
    Handle h = NewHandle(0);
    GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(h));
    std::vector<UInt8> d(reinterpret_cast<UInt8*>(*h), reinterpret_cast<UInt8*>(*h) + GetHandleSize(h));
    DisposeHandle(h);
    return d;
}

/// A minimal AIFF: 16-bit big-endian PCM, 'frames' frames of 'channels' channels at 44100 Hz.
inline std::vector<UInt8> SmallAIFF(UInt32 frames, UInt16 channels = 2, UInt32 claimFrames = 0)
{
    std::vector<UInt8> f;
    const UInt32 data = frames * channels * 2;
    PutTag(f, "FORM"), AppendBE32(f, 4 + 26 + 16 + data), PutTag(f, "AIFF");
    PutTag(f, "COMM"), AppendBE32(f, 18), AppendBE16(f, channels), AppendBE32(f, claimFrames ? claimFrames : frames),
        AppendBE16(f, 16);
    const UInt8 rate44100[10] = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    f.insert(f.end(), rate44100, rate44100 + 10);
    PutTag(f, "SSND"), AppendBE32(f, 8 + data), AppendBE32(f, 0), AppendBE32(f, 0);
    for (UInt32 i = 0; i < data; ++i)
        f.push_back(UInt8(i * 7 + 1));
    return f;
}

}   // namespace importtest
