#pragma once
// Finishes an exported movie file in place: a caption track, a chapter track and a 'meta' atom are added,
// each track's samples in a new 'mdat' of their own, and the movie atom is written back in front of the
// media data (optionally with reserved free space behind it) or at the end. One finisher per file.

#include "qtutils/chapters/ChapterSamples.h"

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <MacTypes.h>

#include <memory>
#include <vector>

class CBigFile;
class CMovieAtomBuffer;

class CMovieFileFinisher {
public:
    CMovieFileFinisher();
    ~CMovieFileFinisher();
    CMovieFileFinisher(const CMovieFileFinisher&) = delete;
    CMovieFileFinisher& operator=(const CMovieFileFinisher&) = delete;

    /// The prefix of untitled chapters ("Chapter" when empty) and the name of a leading chapter
    /// ("Beginning" when empty).
    void SetChapterNames(CFStringRef prefix, CFStringRef firstChapterName);
    OSStatus SetChapterMarkers(const std::vector<ChapterMarkersSample>& markers);
    OSStatus SetClosedCaptions(const std::vector<ClosedCaptionSample>& captions);
    /// A copy of the 'meta' atom; -50 for null, another type, a size outside 64 ... 0x10000000, no memory.
    OSStatus SetMetaData(const void* metaAtom);

    /// Reads the file's layout and movie atom. -43 missing file or a second call; -208 a file it cannot
    /// finish; -108 no memory.
    OSStatus Open(const TFSSpec& file, int reserve, bool inFront);
    /// Rewrites the file. -50 unless opened with a movie atom; a refusal before any write leaves the file
    /// as it was, a failure after the first write can leave it partly rewritten.
    OSStatus Finish();

    struct AtomRecord {
        OSType type;
        UInt32 sizeField;   // 1 for a 64-bit size, 0 for an atom that runs to the end of the file
        SInt64 offset;
        SInt64 size;
    };
    /// The top-level atoms as the finisher knows them (for tests).
    const std::vector<AtomRecord>& Atoms() const { return mAtoms; }

    /// The list the caption track is made of: a 0x80 0x80 caption in front when the first comes late,
    /// nothing from the end of the movie on, each lasting to the next.
    static std::vector<ClosedCaptionSample> MakeCaptionList(const std::vector<ClosedCaptionSample>& captions,
                                                            SInt64 durationTicks);
    /// The list the chapter track is made of: a leading chapter when the first starts late, default names.
    static std::vector<ChapterMarkersSample> MakeChapterList(const std::vector<ChapterMarkersSample>& markers,
                                                             SInt64 durationTicks, CFStringRef prefix,
                                                             CFStringRef firstChapterName);

private:
    OSStatus AddCaptionTrack();
    OSStatus AddChapterTrack();
    OSStatus AddMetaData();
    OSStatus MoveFileTypeAtomFirst();
    OSStatus ReleaseOldMovieAtom();
    int FindFreeSpace(SInt64 need) const;
    OSStatus MoveTail(SInt64 position, SInt64 shift);
    OSStatus WriteFreeAtom(SInt64& position, SInt64 size, bool zeroFill);
    OSStatus ReserveScratch(SInt64 size);
    using Block = std::unique_ptr<UInt8, void (*)(void*)>;
    template <class List, class Make, class Insert>
    OSStatus AddTrack(const List& list, Make make, Insert insert, Block& block, SInt32& length);
    OSStatus ShiftForTrack(SInt64 blockLength);
    SInt64 TrackDataOffset() const;

    TFSSpec mFile;
    std::unique_ptr<CBigFile> mOpenFile;
    SInt32 mReserve = 0;
    bool mInFront = false;
    SInt64 mFileLength = 0;
    SInt64 mInsertBytes = 0;     // bytes to insert in front
    SInt64 mAppendedBytes = 0;   // bytes appended behind the data
    SInt64 mInsertPosition = 0;
    SInt64 mMovieWritePosition = 0;
    SInt64 mDurationTicks = 0;
    std::unique_ptr<CMovieAtomBuffer> mMovie;
    std::vector<AtomRecord> mAtoms;
    std::vector<ClosedCaptionSample> mCaptions;
    std::vector<ChapterMarkersSample> mMarkers;
    TCFString mPrefix, mFirstChapterName;
    std::unique_ptr<UInt8[]> mMeta;
    Block mChapterBlock, mCaptionBlock;
    SInt32 mChapterLength = 0, mCaptionLength = 0;
    std::unique_ptr<UInt8, void (*)(void*)> mScratch;
    SInt64 mScratchCapacity = 0;
    int mState = 0;   // 0 new, 1 opened, 2 finished
};
