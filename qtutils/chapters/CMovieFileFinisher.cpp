/*
 * Adds chapters, closed captions and metadata to an existing movie file and writes the new movie
 * atom into it. Open checks the file and loads its movie atom; the setters store what to add;
 * Finish builds the tracks in memory, adjusts chunk offsets and then changes the file. Open and
 * Finish each run once, in that order, and the setters must come before Finish. With mInFront the
 * new data goes before the first media atom and the rest of the file moves back; otherwise it is
 * appended. The offsets computed while adding tracks and the order in which Finish writes the
 * blocks depend on each other.
 */
#include "qtutils/chapters/CMovieFileFinisher.h"

#include "qtutils/chapters/ChapterBytes.h"
#include "qtutils/chapters/UQTUtilsChapterTracks.h"

#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/MovieFileWalk.h"

#include "foundation/CBigFile.h"

#include <CarbonCore/Files.h>
#include <CoreFoundation/CFString.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace chapter_bytes;

namespace {

// Media is copied in pieces of at most 16 MiB, which bounds the scratch memory and keeps each
// length within the SInt32 that the file calls are given.
constexpr SInt64 kPiece = 0x1000000;
// At most 256 MiB for a movie or metadata atom, so sizes with 4096 spare bytes added still fit
// SInt32.
constexpr SInt64 kMaxMovieAtom = 0x10000000;

bool IsFree(OSType type) { return type == FourCC("free") || type == FourCC("skip"); }

}   // namespace

// The blocks are released with free, which matches the calloc in ReserveScratch.
CMovieFileFinisher::CMovieFileFinisher()
    : mChapterBlock(nullptr, &std::free), mCaptionBlock(nullptr, &std::free), mScratch(nullptr, &std::free)
{
}

CMovieFileFinisher::~CMovieFileFinisher() = default;

// A null name is stored as an empty string, and MakeChapterList later replaces an empty one with
// its default.
void CMovieFileFinisher::SetChapterNames(CFStringRef prefix, CFStringRef firstChapterName)
{
    mPrefix.Assign(prefix != nullptr ? prefix : EmptyCFString());
    mFirstChapterName.Assign(firstChapterName != nullptr ? firstChapterName : EmptyCFString());
}

// Only stores the list. Times and titles are looked at when Finish builds the track, so a marker
// past the end is no error here.
OSStatus CMovieFileFinisher::SetChapterMarkers(const std::vector<ChapterMarkersSample>& markers)
{
    mMarkers = markers;
    return 0;
}

OSStatus CMovieFileFinisher::SetClosedCaptions(const std::vector<ClosedCaptionSample>& captions)
{
    mCaptions = captions;
    return 0;
}

// Takes a private copy of a whole 'meta' atom whose length comes from its own header, so the
// caller must supply that many readable bytes. On an error the metadata set earlier stays in
// place.
OSStatus CMovieFileFinisher::SetMetaData(const void* metaAtom)
{
    if (metaAtom == nullptr)
        return -50;
    const auto* p = static_cast<const UInt8*>(metaAtom);
    const UInt32 size = LoadBE32(p);
    if (LoadBE32(p + 4) != FourCC("meta") || size < 64 || size > kMaxMovieAtom)
        return -50;
    std::unique_ptr<UInt8[]> copy(new (std::nothrow) UInt8[size + 4096]());
    if (!copy)
        return -50;
    std::memcpy(copy.get(), p, size);
    mMeta = std::move(copy);
    return 0;
}

// Checks the file and keeps its layout. The members are filled only after the last check, so a
// refused file leaves mMovie empty and Finish then returns -50. The state changes first, which
// means that a failed Open cannot be repeated on the same object.
OSStatus CMovieFileFinisher::Open(const TFSSpec& spec, int reserve, bool inFront)
{
    if (mState != 0)
        return -43;
    mState = 1;
    FSRef ref;
    if (!spec.IsValid() || !spec.GetFSRef(&ref))
        return -43;
    CBigFile file(spec, true);
    file.Open(fsRdWrPerm);
    const SInt64 length = file.GetSize();
    if (length < 256)
        return -208;
    UInt8 header[8];
    file.ReadAt(header, 8, 0);
    if (!UQTUtils::IsMovieFileType(LoadBE32(header + 4)))
        return -208;

    std::vector<AtomRecord> atoms;
    bool refused = false;
    SInt64 moovAt = -1, moovSize = 0;
    const SInt64 end = UQTUtils::WalkTopLevelAtoms(file, 0, length, [&](const UQTUtils::TopLevelAtom& atom) {
        if (atom.type == FourCC("moov")) {
            // A second movie atom is refused, so later code can stop at the first. Size fields 0
            // (up to the end of file) and 1 (64-bit size) fall below 256 and are refused too.
            if (moovAt >= 0 || atom.sizeField < 256 || atom.sizeField > kMaxMovieAtom) {
                refused = true;
                return false;
            }
            moovAt = atom.offset;
            moovSize = atom.size;
        }
        atoms.push_back({atom.type, atom.sizeField, atom.offset, atom.size});
        return true;
    });
    // The atoms must cover the file exactly to its end; otherwise positions derived from them
    // could cut into something else.
    if (refused || end != length || moovAt < 0)
        return -208;
    size_t firstMedia = atoms.size();
    for (size_t i = 0; i < atoms.size() && firstMedia == atoms.size(); ++i)
        if (atoms[i].type == FourCC("mdat"))
            firstMedia = i;
    if (firstMedia == atoms.size())
        return -208;

    // The 4096 bytes past the atom are room for it to grow, and the buffer is told of them as its
    // capacity.
    UInt8* block = static_cast<UInt8*>(std::calloc(1, size_t(moovSize) + 4096));
    if (block == nullptr)
        return -108;
    file.ReadAt(block, SInt32(moovSize), moovAt);
    file.Close();
    std::unique_ptr<CMovieAtomBuffer> movie(new CMovieAtomBuffer(block, SInt32(moovSize), SInt32(moovSize) + 4096));
    OSType type = 0;
    const SInt32 mvhd = movie->GetChild(0, 0, &type);
    const bool v1 = (movie->Read32(mvhd + 8) >> 24) == 1;
    // Version 0 has the time scale at 20 and the duration at 24, ending at 28. Version 1 has
    // 64-bit dates and duration, which puts them at 28 and 32 and the end at 40.
    const SInt32 fieldsEnd = v1 ? 40 : 28;   // time scale and duration
    if (type != FourCC("mvhd") || SInt64(movie->Read32(mvhd)) < fieldsEnd)
        return -208;
    const UInt32 scale = movie->Read32(mvhd + (v1 ? 28 : 20));
    const SInt64 duration = v1 ? SInt64((UInt64(movie->Read32(mvhd + 32)) << 32) | movie->Read32(mvhd + 36))
                               : SInt64(movie->Read32(mvhd + 24));
    if (scale < 1 || scale > 0x7FFFFFFF)
        return -208;
    // Chapters and captions are timed in units of 1/90000 second. A duration of 6000 at scale 600
    // is 10 seconds, or 900000 ticks.
    const SInt64 ticks = ScaleTime(duration, 90000, scale);
    if (ticks <= 0)
        return -208;

    mFile = spec;
    // Free space needs at least an 8-byte atom header, so a smaller reserve counts as none.
    mReserve = reserve < 8 ? 0 : reserve;
    mInFront = inFront;
    mFileLength = length;
    const AtomRecord& media = atoms[firstMedia];
    mInsertPosition = media.offset;
    // An 8-byte atom right before an 8-byte media header stays with the media data.
    if (firstMedia > 0 && media.sizeField != 1 && atoms[firstMedia - 1].sizeField == 8)
        mInsertPosition -= 8;
    // A movie atom at the very end will be cut off, so appended data starts where it began.
    // Otherwise it starts at the end of the file.
    mMovieWritePosition = moovAt + moovSize == length ? moovAt : length;
    mDurationTicks = ticks;
    mAtoms = std::move(atoms);
    mMovie = std::move(movie);
    return 0;
}

// Captions must be sorted by time. Those at or after the movie's end are dropped, and each lasts
// until the next one, the last until the end. Captions at 90000 and 270000 in a movie of 450000
// ticks last 180000 each.
std::vector<ClosedCaptionSample> CMovieFileFinisher::MakeCaptionList(const std::vector<ClosedCaptionSample>& captions,
                                                                     SInt64 durationTicks)
{
    std::vector<ClosedCaptionSample> list;
    // A first caption later than 0 would leave the start of the track uncovered, so a blank sample
    // fills the gap.
    if (!captions.empty() && captions[0].time > 0 && captions[0].time < durationTicks) {
        ClosedCaptionSample blank;
        blank.bytes = {0x80, 0x80};
        list.push_back(std::move(blank));
    }
    for (const ClosedCaptionSample& c : captions) {
        if (c.time >= durationTicks)
            break;
        list.push_back(c);
    }
    for (size_t i = 0; i < list.size(); ++i)
        list[i].duration = AddTime(i + 1 < list.size() ? list[i + 1].time : durationTicks, -list[i].time);
    return list;
}

// Applies the same timing rules as MakeCaptionList and gives a title to markers without one. An
// empty result means no chapter track.
std::vector<ChapterMarkersSample> CMovieFileFinisher::MakeChapterList(const std::vector<ChapterMarkersSample>& markers,
                                                                      SInt64 durationTicks, CFStringRef prefix,
                                                                      CFStringRef firstChapterName)
{
    std::vector<ChapterMarkersSample> list;
    // A single untitled marker at the start divides nothing, so it counts as no chapters.
    if (markers.empty() || (markers.size() == 1 && markers[0].start <= 0 && markers[0].title.Length() == 0))
        return list;
    const TCFString chapter =
        prefix != nullptr && CFStringGetLength(prefix) > 0 ? TCFString(prefix, kTCFRetain) : TCFString("Chapter");
    if (markers[0].start > 0 && markers[0].start < durationTicks) {
        ChapterMarkersSample first;
        first.title = firstChapterName != nullptr && CFStringGetLength(firstChapterName) > 0
                          ? TCFString(firstChapterName, kTCFRetain)
                          : TCFString("Beginning");
        list.push_back(std::move(first));
    }
    for (size_t i = 0; i < markers.size(); ++i) {
        if (markers[i].start >= durationTicks)
            break;
        ChapterMarkersSample m = markers[i];
        // The number is the marker's place in the given list, not counting an inserted first
        // chapter. The third marker becomes "Chapter 3" even if the first two have titles.
        if (m.title.Length() == 0)
            m.title.Adopt(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@ %ld"), chapter.Get(), long(i + 1)));
        list.push_back(std::move(m));
    }
    for (size_t i = 0; i < list.size(); ++i)
        list[i].duration = AddTime(i + 1 < list.size() ? list[i + 1].start : durationTicks, -list[i].start);
    return list;
}

// In front, each new block is planned at the insert position, because ShiftForTrack pushes earlier
// blocks back. With position 1000, captions start at 1008; a chapter block of 500 bytes then takes
// 1008 and moves them to 1516. When appending, the bytes already planned are added instead.
SInt64 CMovieFileFinisher::TrackDataOffset() const
{
    return mInFront ? mInsertPosition + 8 : mMovieWritePosition + mAppendedBytes + 8;
}

// The extra 8 bytes are the block's 'mdat' header. Appending moves no existing media, so it only
// counts; in front, all offsets in the movie must follow.
OSStatus CMovieFileFinisher::ShiftForTrack(SInt64 blockLength)
{
    if (!mInFront) {
        mAppendedBytes += blockLength + 8;
        return 0;
    }
    mInsertBytes += blockLength + 8;
    return mMovie->OffsetChunkOffsets(SInt32(blockLength + 8));
}

// The shared steps for both kinds of track. The order matters: the track is made with its final
// offset, then the existing offsets are shifted, and only then is it inserted, so the shift does
// not touch the new track's own offsets.
template <class List, class Make, class Insert>
OSStatus CMovieFileFinisher::AddTrack(const List& list, Make make, Insert insert, Block& block, SInt32& length)
{
    if (list.empty())
        return 0;
    UQTUtils::MovieTrackPlan plan;
    if (mMovie->CountChildren(0) == 0 || UQTUtils::PlanNewTrack(*mMovie, &plan) != 0)
        return -208;
    UQTUtils::NewTrackAtoms atoms;
    // A track that cannot be made is left out.
    if (!make(list, plan, TrackDataOffset(), &atoms))
        return 0;
    if (const OSStatus status = ShiftForTrack(atoms.dataLength); status != 0)
        return status;
    if (const OSStatus status = insert(*mMovie, plan, atoms.trak.get()); status != 0)
        return status;
    block = std::move(atoms.data);
    length = atoms.dataLength;
    return 0;
}

OSStatus CMovieFileFinisher::AddCaptionTrack()
{
    return AddTrack(MakeCaptionList(mCaptions, mDurationTicks), &UQTUtils::MakeCaptionTrack,
                    &UQTUtils::InsertCaptionTrack, mCaptionBlock, mCaptionLength);
}

OSStatus CMovieFileFinisher::AddChapterTrack()
{
    return AddTrack(MakeChapterList(mMarkers, mDurationTicks, mPrefix, mFirstChapterName), &UQTUtils::MakeChapterTrack,
                    &UQTUtils::InsertChapterTrack, mChapterBlock, mChapterLength);
}

// Replaces the 'meta' in the movie's user data, or inserts one as its first child, creating 'udta'
// as the last child of the movie when there is none.
OSStatus CMovieFileFinisher::AddMetaData()
{
    if (!mMeta)
        return 0;
    const UInt32 size = LoadBE32(mMeta.get());
    if (LoadBE32(mMeta.get() + 4) != FourCC("meta") || size < 64 || size > kMaxMovieAtom)
        return -208;
    SInt32 udta = mMovie->FindChild(0, FourCC("udta"), 0);
    if (udta >= 0) {
        const SInt32 meta = mMovie->FindChild(udta, FourCC("meta"), 0);
        if (meta >= 0)
            return mMovie->ReplaceAtom(meta, mMeta.get());
        return mMovie->InsertChild(udta, 0, mMeta.get(), nullptr);
    }
    UInt8 empty[8];
    StoreBE32(empty, 8);
    StoreBE32(empty + 4, FourCC("udta"));
    if (const OSStatus status = mMovie->InsertChild(0, mMovie->CountChildren(0), empty, &udta); status != 0)
        return status;
    return mMovie->InsertChild(udta, 0, mMeta.get(), nullptr);
}

// Swaps a free atom at the start of the file with the 'ftyp' behind it. With 32 free bytes and a
// 24-byte 'ftyp', the type goes to 0 and the free atom to 24, ending at 56 as before, so nothing
// else moves.
OSStatus CMovieFileFinisher::MoveFileTypeAtomFirst()
{
    if (mAtoms.size() < 2)
        return 0;
    const AtomRecord first = mAtoms[0];
    const AtomRecord second = mAtoms[1];
    if (!IsFree(first.type) || first.offset != 0 || first.sizeField < 8 || first.sizeField == 1 ||
        second.type != FourCC("ftyp") || second.sizeField < 8 || second.sizeField > 64)
        return 0;
    const SInt64 s = first.sizeField;
    const SInt32 f = SInt32(second.sizeField);
    UInt8 type[64];
    UInt8 zeros[64] = {};
    mOpenFile->ReadAt(type, f, s);
    // Zeros go first, because they may overlap both targets. With a free atom of 8 and an 'ftyp'
    // of 24 they cover bytes 8 to 32, where the type's tail and the new free header are written
    // next.
    mOpenFile->WriteAt(zeros, f, s);
    mOpenFile->WriteAt(type, f, 0);
    UInt8 header[8];
    StoreBE32(header, UInt32(s));
    StoreBE32(header + 4, first.type);
    mOpenFile->WriteAt(header, 8, f);
    mAtoms[0] = {FourCC("ftyp"), UInt32(f), 0, f};
    mAtoms[1] = {first.type, UInt32(s), f, s};
    return 0;
}

// At the end of the file the old movie atom is cut off; elsewhere it becomes a zeroed free atom,
// which FindFreeSpace can then offer for the new one.
OSStatus CMovieFileFinisher::ReleaseOldMovieAtom()
{
    mFileLength = mOpenFile->GetSize();
    for (size_t i = 0; i < mAtoms.size(); ++i) {
        AtomRecord& r = mAtoms[i];
        if (r.type != FourCC("moov"))
            continue;
        if (r.offset + r.size != mFileLength) {
            SInt64 at = r.offset;
            if (const OSStatus status = WriteFreeAtom(at, r.size, true); status != 0)
                return status;
            r.type = FourCC("free");
            r.sizeField = UInt32(r.size);
        } else {
            mOpenFile->SetSize(r.offset);
            mFileLength = r.offset;
            mAtoms.erase(mAtoms.begin() + SInt64(i));
        }
        return 0;
    }
    return 0;
}

// Looks only ahead of the first media atom. A space must fit exactly or leave 8 bytes or more for
// the header of a free atom: for 1000 bytes, 1000 and 1008 will do, but 1004 will not.
int CMovieFileFinisher::FindFreeSpace(SInt64 need) const
{
    for (size_t i = 0; i < mAtoms.size(); ++i) {
        const AtomRecord& r = mAtoms[i];
        if (r.type == FourCC("mdat"))
            return -1;
        if (IsFree(r.type) && r.sizeField >= 8 && (r.sizeField == need || SInt64(r.sizeField) >= need + 8))
            return int(i);
    }
    return -1;
}

// Grows the scratch block to 64 KiB or to the next doubling that fits; 100000 bytes get 131072.
// Growing discards the old contents.
OSStatus CMovieFileFinisher::ReserveScratch(SInt64 size)
{
    if (mScratch && mScratchCapacity >= size)
        return 0;
    SInt64 capacity = 0x10000;
    if (size > capacity)
        for (capacity = 0x20000; capacity < size; capacity *= 2) {
        }
    mScratch.reset(static_cast<UInt8*>(std::calloc(1, size_t(capacity) + 4096)));
    mScratchCapacity = mScratch ? capacity : 0;
    return mScratch ? 0 : -108;
}

OSStatus CMovieFileFinisher::MoveTail(SInt64 position, SInt64 shift)
{
    const SInt64 oldEnd = mOpenFile->GetSize();
    if (position > oldEnd || position < 0 || shift < 0)
        return -50;
    if (shift == 0)
        return 0;
    const SInt64 piece = std::min<SInt64>(kPiece, std::max<SInt64>(oldEnd - position, 1));
    if (const OSStatus status = ReserveScratch(piece); status != 0)
        return status;
    mOpenFile->SetSize(oldEnd + shift);
    // Works from the end backwards. Going forwards, a shift smaller than the tail would overwrite
    // bytes that had not been read yet.
    for (SInt64 end = oldEnd; end > position;) {
        const SInt64 n = std::min<SInt64>(kPiece, end - position);
        const SInt64 from = end - n;
        mOpenFile->ReadAt(mScratch.get(), SInt32(n), from);
        mOpenFile->WriteAt(mScratch.get(), SInt32(n), from + shift);
        end = from;
    }
    mFileLength = mOpenFile->GetSize();
    return 0;
}

// With zeroFill and a size above 8, position is moved to the end of the atom; otherwise it stays.
// Callers therefore pass a local copy.
OSStatus CMovieFileFinisher::WriteFreeAtom(SInt64& position, SInt64 size, bool zeroFill)
{
    if (size < 8 || size > 0xFFFFFFFF)
        return -50;
    UInt8 header[8];
    StoreBE32(header, UInt32(size));
    StoreBE32(header + 4, FourCC("free"));
    mOpenFile->WriteAt(header, 8, position);
    if (!zeroFill || size == 8)
        return 0;
    const SInt64 rest = size - 8;
    if (const OSStatus status = ReserveScratch(std::min<SInt64>(rest, kPiece)); status != 0)
        return status;
    // The scratch block may still hold media from MoveTail, so it is cleared before use.
    std::memset(mScratch.get(), 0, size_t(std::min<SInt64>(rest, kPiece)));
    position += 8;
    for (SInt64 done = 0; done < rest;) {
        const SInt64 n = std::min<SInt64>(kPiece, rest - done);
        mOpenFile->WriteAt(mScratch.get(), SInt32(n), position);
        position += n;
        done += n;
    }
    return 0;
}

OSStatus CMovieFileFinisher::Finish()
{
    if (mState != 1)
        return -50;
    mState = 2;
    if (!mMovie)
        return -50;
    mOpenFile = std::make_unique<CBigFile>(mFile, true);
    mOpenFile->Open(fsRdWrPerm);
    mFileLength = mOpenFile->GetSize();
    // With nothing to add and no reserve asked for, the file is left as it is, even when mInFront
    // is set.
    if (mCaptions.empty() && mMarkers.empty() && !mMeta && mReserve == 0)
        return 0;

    // In front, the track added last ends up first; when appending, the one added first does.
    // Either way chapters lie before captions, as the write loop below expects.
    OSStatus status = mInFront ? AddCaptionTrack() : AddChapterTrack();
    if (status == 0)
        status = mInFront ? AddChapterTrack() : AddCaptionTrack();
    if (status == 0)
        status = AddMetaData();
    if (status != 0)
        return status;

    // A size of 0 means that the atom runs to the end of the file. It needs a real size before
    // anything is appended, or it would swallow the new data. A 32-bit field cannot state 4 GiB or
    // more.
    AtomRecord& last = mAtoms.back();
    if (last.sizeField == 0) {
        if (last.size >= (SInt64(1) << 32))
            return -208;
        UInt8 size[4];
        StoreBE32(size, UInt32(last.size));
        mOpenFile->WriteAt(size, 4, last.offset);
        last.sizeField = UInt32(last.size);
    }
    // From here on the file changes.
    if ((status = MoveFileTypeAtomFirst()) != 0 || (status = ReleaseOldMovieAtom()) != 0)
        return status;

    SInt64 reserve = mReserve;
    // The movie atom needs room of its own only if no free space ahead of the media can take it
    // together with the reserve.
    if (FindFreeSpace(SInt64(mMovie->GetLength()) + reserve) < 0) {
        if (mInFront) {
            // Moving the offsets can turn an 'stco' into a 'co64'; move again by what that grew until the
            // movie atom's length holds still.
            SInt64 applied = 0;
            for (;;) {
                const SInt64 need = SInt64(mMovie->GetLength()) + reserve;
                if (need == applied)
                    break;
                // Only the difference is applied. If a length of 5000 with a reserve of 1000
                // shifts by 6000 and the atom then grows by 400, the next pass shifts by 400 more.
                if ((status = mMovie->OffsetChunkOffsets(SInt32(need - applied))) != 0)
                    return status;
                applied = need;
            }
            mInsertBytes += applied;
        } else {
            reserve = 0;
        }
    }
    if (mInsertBytes > 0x7FFFFFFF)
        return -50;

    // Opens the gap and labels it as one free atom at once, so the file still reads as a chain of
    // atoms until the real contents replace it.
    if (mInsertBytes > 0) {
        if ((status = MoveTail(mInsertPosition, mInsertBytes)) != 0)
            return status;
        SInt64 at = mInsertPosition;
        if ((status = WriteFreeAtom(at, mInsertBytes, false)) != 0)
            return status;
    }

    const SInt32 length = mMovie->GetLength();
    bool written = false;
    SInt64 dataPosition = mInFront ? mInsertPosition : mMovieWritePosition;
    if (const int found = FindFreeSpace(SInt64(length) + reserve); found >= 0) {
        const AtomRecord& r = mAtoms[size_t(found)];
        mOpenFile->WriteAt(mMovie->GetBlock(), length, r.offset);
        // FindFreeSpace guarantees at least 8 bytes here, and the reserve is part of this
        // remainder.
        if (r.size > length) {
            SInt64 at = r.offset + length;
            if ((status = WriteFreeAtom(at, r.size - length, false)) != 0)
                return status;
        }
        written = true;
    } else if (mInFront) {
        mOpenFile->WriteAt(mMovie->GetBlock(), length, mInsertPosition);
        if (reserve > 0) {
            SInt64 at = mInsertPosition + length;
            if ((status = WriteFreeAtom(at, reserve, true)) != 0)
                return status;
        }
        // Movie atom, reserve and media blocks together fill exactly the mInsertBytes that were
        // opened.
        dataPosition = mInsertPosition + length + reserve;
        written = true;
    }

    bool blocks = false;
    for (auto* block : {&mChapterBlock, &mCaptionBlock}) {
        if (!*block)
            continue;
        const SInt32 n = block == &mChapterBlock ? mChapterLength : mCaptionLength;
        UInt8 header[8];
        StoreBE32(header, UInt32(n + 8));
        StoreBE32(header + 4, FourCC("mdat"));
        mOpenFile->WriteAt(header, 8, dataPosition);
        mOpenFile->WriteAt(block->get(), n, dataPosition + 8);
        dataPosition += n + 8;
        blocks = true;
    }
    // When appending, the movie atom comes after the new media, because the block offsets were
    // planned from mMovieWritePosition.
    if (!written)
        mOpenFile->WriteAt(mMovie->GetBlock(), length, dataPosition);
    mOpenFile->Close();
    mOpenFile.reset();
    if (!blocks)
        return 0;

    OSType creator = 0, type = 0;
    mFile.GetCreatorAndType(&creator, &type);
    // Only a missing type or one of these is changed to 'M4V ', and only when a track was added;
    // the creator is kept.
    if (type == 0 || type == FourCC("M4VH") || type == FourCC("M4VP") || type == FourCC("M4VW") ||
        type == FourCC("Kplo") || type == FourCC("mpg4"))
        mFile.SetTypeAndCreator(creator, FourCC("M4V "));
    return 0;
}
