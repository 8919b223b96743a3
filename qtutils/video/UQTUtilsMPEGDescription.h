#pragma once
// MPEG-1/MPEG-2 sample descriptions: a 16-byte header in host order, then an atom container whose root
// holds 'm12v' › 'genl' (80 bytes), 'm12a' › 'genl' (32 bytes) and 'time' (24 bytes), the importer's
// records kept in the byte order they are stored in. Nothing here throws. Any thread.

#include <QuickTime/Movies.h>
#include <QuickTime/QTAtomContainers.h>

#include <cstdint>

/// What an MPEG description holds; the general records' flags (host order) say MPEG-1 or MPEG-2.
struct MPEGDescriptionInfo {
    OSType dataFormat;
    OSType videoFormat;   // 'm1v ' or 'm2v ', 0 without a video record
    OSType audioFormat;   // 'm1a ' or 'm2a ', 0 without an audio record
    UInt8 hasVideo;
    UInt8 hasAudio;
    UInt8 hasTiming;
    UInt8 videoGeneral[80];
    UInt8 audioGeneral[32];
    UInt8 timing[24];
};

namespace UQTUtils {

/// An MPEG media kind as data format, a size field of at least 48 and 'sean' at bytes 32-35; a handle too
/// short to hold those bytes is not one.
bool IsMPEGSampleDescription(SampleDescriptionHandle description);

/// A new container holding the description's bytes from 16 on, owned by the caller; null for a null or
/// short handle, one without 'sean' at bytes 32-35, or when memory runs out.
QTAtomContainer CopyMPEGDescriptionContainer(SampleDescriptionHandle description);

/// Fills info (zeroed first) from the description's records; a record of another size counts as absent.
/// True when a video or an audio record was found.
bool GetMPEGDescriptionInfo(SampleDescriptionHandle description, MPEGDescriptionInfo& info);

/// A new description of the container's size plus 16 bytes wrapping a copy of it, owned by the caller;
/// null for a null container or when memory runs out.
SampleDescriptionHandle MakeMPEGSampleDescription(QTAtomContainer container, OSType dataFormat);

/// A new description from the records (video 80 bytes, audio 32, timing 24; each may be null, but not both
/// general records), up to four 64-byte matrices ('nqm ', 'iqm ', 'nqmc', 'iqmc') and 'ttfo' data under
/// the video atom; the audio atom is audioAtomType, 'm12a' when 0. Null on any failure.
SampleDescriptionHandle CreateMPEGSampleDescription(const void* videoGeneral, const void* matrix1, const void* matrix2,
                                                    const void* matrix3, const void* matrix4, Handle ttfoData,
                                                    const void* audioGeneral, const void* timing, OSType audioAtomType);

}   // namespace UQTUtils
