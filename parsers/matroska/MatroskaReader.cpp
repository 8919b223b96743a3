/*
 * Opens a Matroska file, turns its blocks into a flat list of samples (file offset, size, time,
 * flags) and builds a QuickTime movie whose media points into the original file through an alias.
 * Open reads the metadata and as many clusters as asked, picks the tracks and sets the time scale.
 * The remaining clusters are parsed later in steps, and the sample index is built once none is
 * left. Stream, walker and segment records are shared by these steps, and the track pointers point
 * into the segment. Sample times stay in the file's timecode units until Convert changes them to
 * another scale.
 */
#include "MatroskaReader.h"

#include "foundation/LException.h"
#include "qtutils/support/UQTUtilsLanguage.h"
#include "qtutils/support/UQTUtilsMovieFiles.h"
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint32_t kEBMLMagic = 0x1A45DFA3;
constexpr uint32_t kSegmentID = 0x18538067;
constexpr uint32_t kInfoID = 0x1549A966;
constexpr uint32_t kTracksID = 0x1654AE6B;
constexpr uint32_t kAttachmentsID = 0x1941A469;
constexpr uint32_t kChaptersID = 0x1043A770;
constexpr uint32_t kCuesID = 0x1C53BB6B;
constexpr uint32_t kTagsID = 0x1254C367;
constexpr uint32_t kSeekHeadID = 0x114D9B74;
constexpr uint32_t kClusterID = 0x1F43B675;
// Serves two checks: the EBML header must end at or before this offset, and the file must be
// longer than it.
constexpr int64_t kMaxHeaderEnd = 64;

// Moves the descriptor's position to the end; the pread calls in this file do not depend on it. A
// failure gives -1, which the callers' comparison with kMaxHeaderEnd turns away like a file that
// is too short.
int64_t FileSizeOf(int fd) { return lseek(fd, 0, SEEK_END); }

// Tells a failed or short read (-36) from a wrong signature (-208), so that Open can pass the
// difference on. The result is left untouched on success.
bool ReadMagic(int fd, int* result)
{
    uint8_t magic[4];
    if (pread(fd, magic, 4, 0) != 4) {
        *result = -36;
        return false;
    }
    if (magic[0] != 0x1A || magic[1] != 0x45 || magic[2] != 0xDF || magic[3] != 0xA3) {
        *result = -208;
        return false;
    }
    return true;
}

// Reads and checks the EBML header at offset 0 with the given stream (already on the file).
bool ReadHeader(EBMLStream* stream, EBMLWalker* walker, EBMLHeader* header)
{
    stream->Seek(0);
    uint32_t id = 0;
    uint64_t size = 0;
    if (stream->ReadID(&id) < 0 || id != kEBMLMagic || stream->ReadVInt(8, &size) < 0)
        return false;
    const int64_t start = stream->Tell();
    // The size is compared as unsigned first, so that the cast and the sum cannot overflow on a
    // huge value. With a 4-byte ID and a 1-byte size the payload starts at 5: a size of 59 ends at
    // 64 and passes, 60 does not.
    if (size > static_cast<uint64_t>(kMaxHeaderEnd) || start + static_cast<int64_t>(size) > kMaxHeaderEnd)
        return false;
    walker->stream = stream;
    walker->depth = 1;
    walker->stack[0] = {start, size};
    if (walker->Walk(kEBMLHeaderSchema, header) != 0)
        return false;
    // These are upper bounds only, so a value of 0 passes as well. The DocType must be present and
    // exactly "matroska"; "webm" is refused.
    return header->EBMLVersion <= 2 && header->EBMLMaxIDLength <= 4 && header->EBMLMaxSizeLength <= 8 &&
           header->DocType && std::strcmp(header->DocType, "matroska") == 0;
}

// EBML marks an unknown size by setting all value bits, and each byte of the field carries 7 of
// them. One byte gives 127, two give 16383 and eight give 2^56 - 1. The length matters, because
// 127 written in two bytes is an ordinary size.
bool IsUnknownSize(uint64_t size, int length)
{
    return length > 0 && length <= 8 && size == (length == 8 ? (uint64_t{1} << 56) - 1 : (uint64_t{1} << (7 * length)) - 1);
}

// Euclid's algorithm; Open uses it to reduce the timecode ratio to lowest terms.
int64_t Gcd(int64_t a, int64_t b)
{
    while (b != 0) {
        const int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Without a laceSizes table every frame of the block has the same size, frameSize.
int FrameSize(const MatroskaBlock& block, int k) { return block.laceSizes ? block.laceSizes[k] : block.frameSize; }

// The offset just behind the block's last frame. laceCount counts the frames after the first, so
// the loop includes it: a laceCount of 0 still means one frame.
int64_t BlockEnd(const MatroskaBlock& block)
{
    int64_t end = block.dataOffset;
    for (int k = 0; k <= block.laceCount; ++k)
        end += FrameSize(block, k);
    return end;
}

// Rounds the frames-per-packet estimate of an unknown codec to what a packetised decoder expects.
int32_t RoundFramesPerPacket(int64_t e)
{
    // Above 256 the nearest multiple of 256 is taken: 1000 + 128 = 1128, with the low byte cleared
    // 1024.
    if (e > 256)
        return static_cast<int32_t>((e + 128) & ~int64_t{0xFF});
    if (e <= 0)
        return 1;
    // Small values go to a nearby power of two. p becomes the largest power not above e, and the
    // bit below it tells whether e has reached 1.5 times p. For 100, p is 64 and bit 32 is set,
    // giving 128; for 80 that bit is clear and 64 stays.
    int64_t p = 1;
    while (p * 2 <= e)
        p *= 2;
    if (p > 1 && (e & (p >> 1)))
        p *= 2;
    return static_cast<int32_t>(p);
}

template <class T> T* AllocateTable(size_t count)
{
    // At least one element is requested, so that null means a failed allocation and not an empty
    // table. The memory is zeroed, which BuildMovie relies on for display offsets it does not
    // write. The caller releases it with free.
    void* table = std::calloc(std::max<size_t>(count, 1), sizeof(T));
    if (!table)
        ThrowLException(-108);
    return static_cast<T*>(table);
}

FILE* OrStandardError(FILE* out) { return out ? out : stderr; }

}  // namespace

MatroskaReader::MatroskaReader()
{
    walker.stream = &stream;
    (void)stream.Init(-1);   // a reader without its window still fails cleanly on every read
}

MatroskaReader::~MatroskaReader()
{
    // Close still resets the stream, so Release has to come after it.
    Close();
    stream.Release();
}

// The schemas drive the freeing of nested data, and clearing the records afterwards lets this run
// again on empty ones. videoTrack and audioTracks point into the segment, so they must not be used
// after this call; Close clears them.
void MatroskaReader::ReleaseSegment()
{
    EBMLFreeRecord(kEBMLHeaderSchema, &header);
    header = {};
    EBMLFreeRecord(kSegmentSchema, &segment);
    segment = {};
}

// Brings the reader back to its starting state. It runs from the destructor and at the start of
// Open, also after an Open that failed half way, so each step must accept a member that was never
// filled. Pointers and the image description handed out by FetchKeyFrame end here.
void MatroskaReader::Close()
{
    if (alias) {
        DisposeHandle(reinterpret_cast<Handle>(alias));
        alias = nullptr;
    }
    std::free(cacheBuffer);
    cacheBuffer = nullptr;
    cacheCapacity = cacheLength = 0;
    cacheBase = 0;
    if (fd >= 0)
        close(fd);
    fd = -1;
    fileSize = 0;
    samples.clear();
    videoSamples.clear();
    for (std::vector<int>& list : audioSamples)
        list.clear();
    ReleaseSegment();
    stream.Reset(-1);
    walker.depth = 0;
    walker.stream = &stream;
    videoTrack = nullptr;
    std::fill(std::begin(audioTracks), std::end(audioTracks), nullptr);
    audioTrackCount = 0;
    videoFourCC = 0;
    std::fill(std::begin(audioFourCC), std::end(audioFourCC), 0);
    // One timecode unit lasts timecodeFactor / timeScale seconds, so these defaults mean 1 ms.
    // They stay in force when the file's Info gives no TimecodeScale.
    timeScale = 1000;
    timecodeFactor = 1;
    durationTimecodes = 0;
    referenceBlocksSeen = 0;
    cueCursor = 0;
    parsedClusters = firstUnparsedCluster = 0;
    indexBuilt = false;
    fetchSettings = {};
    if (fetchDescription) {
        DisposeHandle(reinterpret_cast<Handle>(fetchDescription));
        fetchDescription = nullptr;
    }
}

// Works on its own descriptor, stream, walker and header, so an open reader is not disturbed. The
// header record is freed even when the check fails, since a refused header can already hold its
// DocType.
bool MatroskaReader::IsMatroskaFile(const char* path)
{
    if (!path)
        return false;
    const int file = open(path, O_RDONLY);
    // Descriptor 0 counts as a failure, here and in Open, but it was really opened and so is
    // closed again.
    if (file <= 0) {
        if (file == 0)
            close(file);
        return false;
    }
    bool ok = false;
    int ignored = 0;
    if (FileSizeOf(file) > kMaxHeaderEnd && ReadMagic(file, &ignored)) {
        EBMLStream probe;
        if (probe.Init(file) == 0) {
            EBMLWalker probeWalker;
            EBMLHeader probeHeader{};
            ok = ReadHeader(&probe, &probeWalker, &probeHeader);
            EBMLFreeRecord(kEBMLHeaderSchema, &probeHeader);
        }
        probe.Release();
    }
    close(file);
    return ok;
}

// A negative maxClusters parses every cluster now; otherwise the rest is left to ParseMore,
// FinishParsing or FetchKeyFrame. On an error return the descriptor and the records read so far
// are kept until Close or the next Open releases them.
OSErr MatroskaReader::Open(const char* path, int maxClusters)
{
    Close();
    if (!path)
        return -208;
    fd = open(path, O_RDONLY);
    if (fd <= 0) {
        if (fd == 0)
            close(fd);
        fd = -1;
        return -208;
    }
    fileSize = FileSizeOf(fd);
    if (fileSize <= kMaxHeaderEnd)
        return -208;
    int result = 0;
    if (!ReadMagic(fd, &result))
        return result;
    stream.Reset(fd);
    if (!ReadHeader(&stream, &walker, &header))
        return -208;

    // Top level: find the Segment.
    int64_t position = stream.Tell();
    for (;;) {
        // Twelve bytes are the longest element header accepted, a 4-byte ID and an 8-byte size.
        // Closer to the end of the file the search for the Segment gives up.
        if (position + 12 > fileSize)
            return -208;
        stream.Seek(position);
        uint32_t id = 0;
        uint64_t size = 0;
        if (stream.ReadID(&id) < 0)
            return -208;
        const int length = stream.ReadVInt(8, &size);
        if (length < 0)
            return -208;
        const int64_t start = stream.Tell();
        // A size that is unknown or reaches past the end is cut to the rest of the file, so a
        // truncated or streamed Segment can still be opened. It also keeps start + size within the
        // file for the skip below.
        if (IsUnknownSize(size, length) || size > static_cast<uint64_t>(fileSize - start))
            size = static_cast<uint64_t>(fileSize - start);
        if (id != kSegmentID) {
            position = start + static_cast<int64_t>(size);
            continue;
        }
        segment.head = {id, start, size};
        break;
    }
    if (const int scan = ScanSegment())
        return static_cast<OSErr>(scan);
    (void)ParseClusters(0, maxClusters);   // cluster errors stop the walk quietly

    // The first video track in file order wins and further ones are ignored; audio tracks are
    // taken up to kMaxAudioTracks. The pointers are taken after ScanSegment has made its last
    // append to Tracks, and they hold until ReleaseSegment.
    for (int t = 0; t < segment.Tracks.count; ++t) {
        const MatroskaTracks& tracks = *EBMLElementAt<MatroskaTracks>(segment.Tracks, t);
        for (int e = 0; e < tracks.TrackEntry.count; ++e) {
            MatroskaTrack* track = EBMLElementAt<MatroskaTrack>(tracks.TrackEntry, e);
            if (track->TrackType == 1 && !videoTrack)
                videoTrack = track;
            else if (track->TrackType == 2 && audioTrackCount < kMaxAudioTracks)
                audioTracks[audioTrackCount++] = track;
        }
    }

    if (segment.Info.count > 0) {
        const MatroskaInfo& info = *EBMLElementAt<MatroskaInfo>(segment.Info, 0);
        if (info.TimecodeScale != 0) {
            // TimecodeScale is the length of a unit in nanoseconds, and reducing it against 10^9
            // gives whole numbers. 1000000 has the divisor 1000000, giving 1000 and 1. 41708 has
            // the divisor 4, giving a timeScale of 250000000 and a timecodeFactor of 10427.
            const int64_t scale = static_cast<int64_t>(std::min<uint64_t>(info.TimecodeScale, INT64_MAX));
            const int64_t g = Gcd(1000000000, scale);
            timeScale = static_cast<uint64_t>(1000000000 / g);
            timecodeFactor = static_cast<uint64_t>(scale / g);
        }
        // The upper limit lies just below the largest int64_t, which keeps the cast defined. A NaN
        // fails the first comparison, and durationTimecodes then stays 0.
        if (info.Duration > 0 && info.Duration < 9.2e18)
            durationTimecodes = static_cast<int64_t>(info.Duration);
    }
    // BuildIndex reads the chosen tracks and the time scale, so it must not run before both are
    // set above.
    if (!HasUnparsedClusters())
        BuildIndex();

    if (videoTrack)
        videoFourCC = MatroskaCodecFourCC(videoTrack);
    for (int i = 0; i < audioTrackCount; ++i)
        audioFourCC[i] = MatroskaCodecFourCC(audioTracks[i]);
    // An unknown video codec refuses the whole file, but among the audio tracks only the first
    // counts. A later track with code 0 stays in the list, and GetAudioSettings refuses it.
    if ((videoTrack && videoFourCC == 0) || (audioTrackCount > 0 && audioFourCC[0] == 0))
        return -208;

    FSRef ref;
    if (const OSErr err = FSPathMakeRef(reinterpret_cast<const UInt8*>(path), &ref, nullptr))
        return err;
    return FSNewAlias(nullptr, &ref, &alias);
}

// Walks the direct children of the Segment. Metadata elements are read in full; of a cluster only
// the position, size and timecode are taken, and ParseClusters reads its blocks later. An
// unreadable element header or cluster timecode gives -208. Other trouble ends the scan with 0,
// and Open goes on with what was found.
int MatroskaReader::ScanSegment()
{
    const int64_t segmentEnd = segment.head.position + static_cast<int64_t>(segment.head.size);
    int64_t position = segment.head.position;
    while (position + 12 <= segmentEnd) {
        stream.Seek(position);
        uint32_t id = 0;
        uint64_t size = 0;
        if (stream.ReadID(&id) < 0 || stream.ReadVInt(8, &size) < 0)
            return -208;
        const int64_t start = stream.Tell();
        // An element that claims more than the Segment has left, as in a truncated file, ends the
        // scan without an error.
        if (size > static_cast<uint64_t>(segmentEnd - start))
            return 0;
        // The walker's stack is set up as if it had descended from the Segment into this element.
        // The depth goes back to 1 after the switch.
        walker.depth = 2;
        walker.stack[0] = {segment.head.position, segment.head.size};
        walker.stack[1] = {start, size};
        int walked = 0;
        // For elements that get a record each time they occur, such as Info and Tracks. walkSingle
        // instead walks into the one record the segment holds, so a second Cues element lands in
        // the same record as the first.
        auto walkInto = [&](EBMLArray* array, int elementSize, const EBMLSchemaRow* table) {
            auto* record = static_cast<EBMLMaster*>(EBMLArrayAppend(array, elementSize));
            if (!record)
                return -108;
            *record = {id, start, size};
            return walker.Walk(table, record);
        };
        auto walkSingle = [&](EBMLMaster* record, const EBMLSchemaRow* table) {
            *record = {id, start, size};
            return walker.Walk(table, record);
        };
        switch (id) {
        case kInfoID:
            walked = walkInto(&segment.Info, sizeof(MatroskaInfo), kInfoSchema);
            break;
        case kTracksID:
            walked = walkInto(&segment.Tracks, sizeof(MatroskaTracks), kTracksSchema);
            break;
        case kAttachmentsID:
            walked = walkSingle(&segment.Attachments.head, kAttachmentsSchema);
            break;
        case kChaptersID:
            walked = walkSingle(&segment.Chapters.head, kChaptersSchema);
            break;
        case kCuesID:
            walked = walkSingle(&segment.Cues.head, kCuesSchema);
            break;
        case kTagsID:
            walked = walkInto(&segment.Tags, sizeof(MatroskaTags), kTagsSchema);
            break;
        case kSeekHeadID:
            walked = walkInto(&segment.SeekHead, sizeof(MatroskaSeekHead), kSeekHeadSchema);
            break;
        case kClusterID: {
            auto* cluster = static_cast<MatroskaCluster*>(EBMLArrayAppend(&segment.Cluster, sizeof(MatroskaCluster)));
            if (!cluster)
                return 0;
            cluster->head = {id, start, size};
            // Looks through the children just far enough to find the timecode (0xE7) and stops at
            // the first BlockGroup (0xA0) or SimpleBlock (0xA3). Thanks to this, FetchKeyFrame can
            // choose a cluster and EstimateDuration can measure the file before any block is
            // parsed.
            const int64_t clusterEnd = start + static_cast<int64_t>(size);
            int64_t child = start;
            while (child + 12 <= clusterEnd) {
                stream.Seek(child);
                uint32_t childID = 0;
                uint64_t childSize = 0;
                if (stream.ReadID(&childID) < 0 || stream.ReadVInt(8, &childSize) < 0)
                    return -208;
                const int64_t childStart = stream.Tell();
                if (childSize > static_cast<uint64_t>(clusterEnd - childStart))
                    break;
                if (childID == 0xE7) {
                    uint64_t timecode = 0;
                    // An unsigned EBML value takes up to 8 bytes. An empty or longer timecode
                    // fails the scan, because every block time in the cluster is counted from it.
                    if (childSize == 0 || childSize > 8 ||
                        stream.ReadUnsigned(static_cast<int>(childSize), &timecode) < 0)
                        return -208;
                    cluster->Timecode = timecode;
                } else if (childID == 0xA0 || childID == 0xA3) {
                    break;
                }
                child = childStart + static_cast<int64_t>(childSize);
            }
            break;
        }
        default:
            break;
        }
        walker.depth = 1;
        if (walked != 0)
            return 0;
        // The next position comes from the declared size and not from where the stream stopped, so
        // children left unread do not matter.
        position = start + static_cast<int64_t>(size);
    }
    return 0;
}

// Parses the blocks of up to maxCount clusters from index first on; a negative maxCount sets no
// limit. Clusters parsed earlier are passed over and do not count. The return value is 0 even when
// a walk fails, so callers judge progress by HasUnparsedClusters.
int MatroskaReader::ParseClusters(int first, int maxCount)
{
    int walked = 0;
    for (int i = std::max(first, 0); i < segment.Cluster.count; ++i) {
        if (maxCount >= 0 && walked >= maxCount)
            break;
        MatroskaCluster* cluster = EBMLElementAt<MatroskaCluster>(segment.Cluster, i);
        if (cluster->parsed)
            continue;
        stream.Seek(cluster->head.position);
        walker.depth = 2;
        walker.stack[0] = {segment.head.position, segment.head.size};
        walker.stack[1] = {cluster->head.position, cluster->head.size};
        // The head is saved and put back, so the cluster keeps the position and size from
        // ScanSegment whatever the walk does to the record.
        const EBMLMaster head = cluster->head;
        const int result = walker.Walk(kClusterSchema, cluster);
        cluster->head = head;
        walker.depth = 1;
        // Set even when the walk failed. FinishParsing, ParseMore and FetchKeyFrame loop until
        // clusters are parsed, and one that stayed unparsed would keep them from ending.
        cluster->parsed = 1;
        ++parsedClusters;
        ++walked;
        // Moves the mark past clusters that are already parsed: with 0 just done and 1 parsed
        // earlier, it goes on to 2. It equals the cluster count when nothing is left.
        if (i == firstUnparsedCluster) {
            while (firstUnparsedCluster < segment.Cluster.count &&
                   EBMLElementAt<MatroskaCluster>(segment.Cluster, firstUnparsedCluster)->parsed)
                ++firstUnparsedCluster;
        }
        if (result < 0)
            break;
    }
    return 0;
}

// Tells whether a cue has exactly this time. The cursor stays where the last search ended, so
// mostly rising times need few steps; this relies on the cues being in ascending order. With cues
// at 0, 5000 and 10000, a search for 4000 goes forward to 5000, back to 0 and fails.
bool MatroskaReader::IsCueTime(int64_t time)
{
    const EBMLArray& points = segment.Cues.CuePoint;
    if (points.count <= 0)
        return false;
    cueCursor = std::clamp(cueCursor, 0, points.count - 1);
    auto cueTime = [&](int i) { return static_cast<int64_t>(EBMLElementAt<MatroskaCuePoint>(points, i)->CueTime); };
    while (cueCursor < points.count - 1 && cueTime(cueCursor) < time)
        ++cueCursor;
    while (cueCursor > 0 && cueTime(cueCursor) > time)
        --cueCursor;
    return cueTime(cueCursor) == time;
}

// For blocks without a key flag of their own. A ReferenceBlock means the frame depends on another.
// Its absence counts as proof only once some block has had one, since a file may omit them
// altogether; until then only time 0 or a cue time makes a key frame. BuildIndex and FetchKeyFrame
// both add to referenceBlocksSeen, and Close resets it.
bool MatroskaReader::IsVideoKeyBlock(const MatroskaBlockGroup& group, int64_t time)
{
    if (group.ReferenceBlock.count > 0) {
        ++referenceBlocksSeen;
        return false;
    }
    return referenceBlocksSeen > 0 || time == 0 || IsCueTime(time);
}

// Rebuilds the index from all parsed blocks. samples is in file order across the tracks, while
// videoSamples and audioSamples hold indices into it. A laced block yields one sample per frame.
void MatroskaReader::BuildIndex()
{
    indexBuilt = true;
    samples.clear();
    videoSamples.clear();
    for (std::vector<int>& list : audioSamples)
        list.clear();
    cueCursor = 0;

    // Remembers the previous block of each audio track, because the duration of its laced frames
    // may be known only when the next block arrives.
    struct AudioState {
        bool seen = false;
        int64_t time = 0;
        int laceCount = 0;
        int64_t frameDuration = 0;
        int firstSample = 0;
    } audio[kMaxAudioTracks];
    std::vector<int64_t> sorted;
    // Counts the swaps needed to keep the video times sorted. If it stays 0, file order is also
    // presentation order and no display offsets are needed.
    int64_t moves = 0;

    for (int c = 0; c < segment.Cluster.count; ++c) {
        const MatroskaCluster& cluster = *EBMLElementAt<MatroskaCluster>(segment.Cluster, c);
        for (int g = 0; g < cluster.BlockGroup.count; ++g) {
            const MatroskaBlockGroup& group = *EBMLElementAt<MatroskaBlockGroup>(cluster.BlockGroup, g);
            const MatroskaBlock& block = group.Block;
            const MatroskaTrack* track = nullptr;
            int slot = -1;
            if (videoTrack && block.trackNumber == videoTrack->TrackNumber) {
                track = videoTrack;
            } else {
                for (int a = 0; a < audioTrackCount && !track; ++a) {
                    if (audioTracks[a]->TrackNumber == block.trackNumber) {
                        track = audioTracks[a];
                        slot = a;
                    }
                }
            }
            if (!track || block.id == 0)
                continue;
            // A frame past the end of the file (a truncated block) cannot be referenced.
            if (block.dataOffset < 0 || BlockEnd(block) > fileSize)
                continue;

            // A block's timecode is relative to its cluster and may be negative.
            const int64_t time = static_cast<int64_t>(cluster.Timecode) + block.timecode;
            uint32_t flags = static_cast<uint32_t>(block.flags) & 0xFF;
            // A plain Block (0xA1) has no key or discardable flag, so both are worked out here in
            // the bits a SimpleBlock uses: 0x80 for key, 0x01 for discardable. Audio frames all
            // count as key. A video frame that is not key and refers to a later one is marked
            // discardable. A SimpleBlock keeps its own flags.
            if (block.id == 0xA1) {
                if (slot >= 0) {
                    flags |= 0x80;
                } else {
                    bool later = false;
                    for (int r = 0; r < group.ReferenceBlock.count; ++r)
                        later = later || *EBMLElementAt<int64_t>(group.ReferenceBlock, r) > 0;
                    flags &= ~0x80u;
                    if (IsVideoKeyBlock(group, time))
                        flags |= 0x80;
                    else if (later)
                        flags |= 0x01;
                }
            }

            // Nanoseconds to timecode units, with 128 bits because the product can exceed 64. At 1
            // ms per unit, 33366666 ns gives 33. A duration shorter than one unit gives 0 and
            // falls through to BlockDuration.
            int64_t frameDuration = static_cast<int64_t>(static_cast<unsigned __int128>(track->DefaultDuration) *
                                                         timeScale / timecodeFactor / 1000000000u);
            const bool byDefault = frameDuration > 0;
            // BlockDuration covers the whole lace, so it is shared among the frames: 90 units over
            // 3 frames are 30 each.
            if (frameDuration == 0)
                frameDuration = static_cast<int64_t>(group.BlockDuration / static_cast<uint64_t>(block.laceCount + 1));

            if (slot >= 0) {
                AudioState& state = audio[slot];
                if (state.seen) {
                    // With no stated duration, the distance between two blocks is divided by the
                    // frame count of the earlier one. Four frames at 0 followed by a block at 96
                    // give 24.
                    const int64_t delta = time - state.time;
                    if (delta > 0 && frameDuration <= 0)
                        frameDuration = delta / (state.laceCount + 1);
                    // The earlier block's frames were all stored at its own time, so they are now
                    // spread out: 0, 24, 48, 72. This works because the frames of one block lie
                    // next to each other in samples, starting at firstSample.
                    if (state.frameDuration <= 0 && state.laceCount > 0) {
                        for (int k = 1; k <= state.laceCount; ++k)
                            samples[state.firstSample + k].time += k * frameDuration;
                    }
                }
                state = {true, time, block.laceCount, frameDuration, static_cast<int>(samples.size())};
            }

            // Laced frames step by the exact default duration: whole timecode units drift from the block's
            // time over a lace.
            auto laceOffset = [&](int k) {
                // At 1 ms per unit and 21333333 ns per frame, frame 7 lands at 149, while 7 whole
                // steps of 21 would give 147.
                if (byDefault)
                    return static_cast<int64_t>(static_cast<unsigned __int128>(track->DefaultDuration) * unsigned(k) *
                                                timeScale / timecodeFactor / 1000000000u);
                return k * frameDuration;
            };
            int64_t offset = block.dataOffset;
            for (int k = 0; k <= block.laceCount; ++k) {
                // Wrapping, not overflowing, on hostile durations.
                const int64_t frameTime = static_cast<int64_t>(static_cast<uint64_t>(time) + static_cast<uint64_t>(laceOffset(k)));
                const int32_t size = FrameSize(block, k);
                samples.push_back({block.trackNumber, flags, offset, static_cast<uint32_t>(size), frameTime, 0});
                const int index = static_cast<int>(samples.size()) - 1;
                if (slot >= 0) {
                    audioSamples[slot].push_back(index);
                } else {
                    videoSamples.push_back(index);
                    sorted.push_back(frameTime);
                    // Moves the new time down to its place. Reordered video is only slightly out
                    // of order, so a few swaps per frame are usual.
                    for (size_t s = sorted.size() - 1; s > 0 && sorted[s - 1] > sorted[s]; --s) {
                        std::swap(sorted[s - 1], sorted[s]);
                        ++moves;
                    }
                }
                offset += size;
            }
        }
    }

    // Decode times are the presentation times in order, kept absolute as without reordering: a video
    // that starts late keeps its place against the sound.
    if (moves > 0 && !sorted.empty()) {
        // File times 0, 120, 40, 80 get the decode times 0, 40, 80, 120 and the offsets 0, 80,
        // -40, -40. Adding 40 makes the offsets 40, 120, 0, 0: none is negative, and every picture
        // moves by the same 40, so the spacing is kept. From here on a video sample's time is its
        // decode time.
        int32_t smallest = 0;
        for (size_t i = 0; i < videoSamples.size(); ++i) {
            MatroskaSample& sample = samples[videoSamples[i]];
            sample.displayOffset = static_cast<int32_t>(sample.time - sorted[i]);
            sample.time = sorted[i];
            smallest = std::min(smallest, sample.displayOffset);
        }
        if (smallest < 0) {
            for (int index : videoSamples)
                samples[index].displayOffset -= smallest;
        }
    }
}

// Gives a frame count and the time from the first to the last of those frames, so that span /
// (frames - 1) is the mean frame duration. Before the index exists it counts the blocks parsed so
// far.
void MatroskaReader::CountFrames(const MatroskaTrack* track, int64_t* frames, int64_t* span) const
{
    const std::vector<int>* list = nullptr;
    if (track == videoTrack)
        list = &videoSamples;
    for (int a = 0; a < audioTrackCount && !list; ++a)
        if (audioTracks[a] == track)
            list = &audioSamples[a];
    if (indexBuilt && list) {
        *frames = static_cast<int64_t>(list->size());
        *span = list->empty() ? 0 : samples[list->back()].time - samples[list->front()].time;
        return;
    }
    // The span ends at the start of the last block, so the frames laced behind its first one are
    // taken off the total. Three blocks of 4 frames at 0, 96 and 192 give 12 - 3 = 9 frames over
    // 192, which is 24 per frame.
    int64_t total = 0, lastLaces = 0, firstTime = 0, largest = 0;
    bool any = false;
    for (int c = 0; c < segment.Cluster.count; ++c) {
        const MatroskaCluster& cluster = *EBMLElementAt<MatroskaCluster>(segment.Cluster, c);
        for (int g = 0; g < cluster.BlockGroup.count; ++g) {
            const MatroskaBlock& block = EBMLElementAt<MatroskaBlockGroup>(cluster.BlockGroup, g)->Block;
            if (block.trackNumber != track->TrackNumber)
                continue;
            const int64_t time = static_cast<int64_t>(cluster.Timecode) + block.timecode;
            if (!any)
                firstTime = largest = time;
            any = true;
            largest = std::max(largest, time);
            total += block.laceCount + 1;
            lastLaces = block.laceCount;
        }
    }
    *frames = total - lastLaces;
    *span = largest - firstTime;
}

// Needs at least one parsed video frame and otherwise gives -50, so it can fail before clusters
// are parsed and succeed later. The caller's settings are written only on success.
int MatroskaReader::GetVideoSettings(MatroskaVideoSettings* settings)
{
    if (!settings || !videoTrack || videoFourCC == 0)
        return -50;
    int64_t n = 0, span = 0;
    CountFrames(videoTrack, &n, &span);
    if (n <= 0)
        return -50;
    const MatroskaVideo& video = videoTrack->Video;
    if (video.PixelWidth == 0 || video.PixelHeight == 0 || video.PixelWidth > INT32_MAX || video.PixelHeight > INT32_MAX)
        return -50;
    MatroskaVideoSettings s{};
    s.format = videoFourCC;
    s.width = static_cast<int32_t>(video.PixelWidth);
    s.height = static_cast<int32_t>(video.PixelHeight);
    // A missing display size, or one equal to the pixel size, means square pixels. For 720x576
    // shown as 1024x576 the result is 576 / 1024 * 720 / 576 = 0.703125, and BuildMovie divides
    // the width by it to get 1024 back.
    if (video.DisplayWidth == 0 || video.DisplayHeight == 0 ||
        (video.DisplayWidth == video.PixelWidth && video.DisplayHeight == video.PixelHeight))
        s.pixelAspect = 1.0;
    else
        s.pixelAspect = double(video.DisplayHeight) / double(video.DisplayWidth) * double(video.PixelWidth) /
                        double(video.PixelHeight);
    // n frames have n - 1 gaps between them: 25 frames spanning 960 ms give 24 / 0.96 = 25 per
    // second.
    if (span > 0)
        s.frameRate = double(n - 1) / (double(span) * double(timecodeFactor) / double(timeScale));
    else
        s.frameRate = video.FrameRate;
    // Written as a negation so that a NaN also ends up at 30.
    if (!(s.frameRate >= 1.0))
        s.frameRate = 30.0;
    s.interlaced = static_cast<int32_t>(video.FlagInterlaced);
    *settings = s;
    return 0;
}

int MatroskaReader::GetAudioSettings(int index, MatroskaAudioSettings* settings)
{
    if (!settings || index < 0 || index >= audioTrackCount || audioFourCC[index] == 0)
        return -50;
    const MatroskaTrack* track = audioTracks[index];
    int64_t n = 0, span = 0;
    CountFrames(track, &n, &span);
    if (n <= 0)
        return -50;
    MatroskaAudioSettings s{};
    s.format = audioFourCC[index];
    const double rate = track->Audio.SamplingFrequency;
    // The range check turns away NaN and keeps the rounded rate within 32 bits. A rate of 0 is
    // refused further down.
    s.sampleRate = rate > 0 && rate < 2e9 ? static_cast<int32_t>(std::lround(rate)) : 0;
    s.channels = static_cast<int32_t>(std::min<uint64_t>(track->Audio.Channels, INT32_MAX));
    const int32_t bitDepth = static_cast<int32_t>(std::min<uint64_t>(track->Audio.BitDepth, INT32_MAX));
    s.bitsPerChannel = bitDepth;
    s.language = PackLanguageCode(track->Language);
    s.bytesPerPacket = 1;
    // With one frame there is no spacing to measure: the codec's own value takes over.
    int64_t estimate = 0;
    // Measures the samples per frame from the timing: at 48000 Hz, 101 frames spanning 2400 ms
    // give 48000 * 2.4 / 100 = 1152. Rounded timecodes make this inexact, so known codecs use it
    // at most to choose among their valid sizes.
    if (n > 1) {
        const double e = double(s.sampleRate) * double(span) * double(timecodeFactor) / double(timeScale) / double(n - 1);
        estimate = std::isfinite(e) && std::fabs(e) < 1e15 ? std::llround(e) : 0;
    }
    const int32_t estimate32 = static_cast<int32_t>(std::clamp<int64_t>(estimate, INT32_MIN, INT32_MAX));
    const char* codec = track->CodecID;
    const std::string id = codec ? codec : "";
    // For compressed formats: the track's BitDepth is set aside for 16, and no PCM flags apply.
    auto fixed = [&](int32_t frames) {
        s.bitsPerChannel = 16;
        s.formatFlags = 0;
        s.framesPerPacket = frames;
    };
    if (id == "A_PCM/INT/BIG") {
        s.bitsPerChannel = bitDepth == 0 ? 16 : bitDepth;
        // The flags add up from 2 for big-endian, 4 for signed, 8 for packed and 16 for aligned
        // high. Whole bytes give 2 + 4 + 8 = 14, and a depth such as 20 bits gives 2 + 4 + 16 =
        // 22.
        s.formatFlags = s.bitsPerChannel % 8 == 0 ? 14 : 22;
        s.framesPerPacket = estimate32;
    } else if (id == "A_PCM/INT/LIT") {
        s.bitsPerChannel = bitDepth == 0 ? 16 : bitDepth;
        const bool whole = s.bitsPerChannel % 8 == 0;
        // Little-endian leaves out the 2. Samples of up to 8 bits are unsigned and so leave out
        // the 4 too.
        s.formatFlags = s.bitsPerChannel <= 8 ? (whole ? 8 : 16) : (whole ? 12 : 20);
        s.framesPerPacket = estimate32;
    } else if (id == "A_PCM/FLOAT/IEEE") {
        s.bitsPerChannel = bitDepth == 0 ? 32 : bitDepth;
        s.formatFlags = 9;
        s.framesPerPacket = estimate32;
    } else if (id == "A_AAC" || id.rfind("A_AAC/", 0) == 0) {
        fixed(1024);
    } else if (id == "A_MPEG/L1") {
        fixed(384);
    } else if (id == "A_MPEG/L2") {
        fixed(1152);
    } else if (id == "A_MPEG/L3") {
        // MPEG-2 rates, those below 32000 Hz, have half as many samples in a Layer III frame, as
        // in the table of ParseMPEGAudioHeader.
        fixed(s.sampleRate < 32000 ? 576 : 1152);
    } else if (id == "A_AC3") {
        fixed(1536);
    } else if (id == "A_EAC3") {
        // A frame holds 1, 2, 3 or 6 blocks of 256 samples. The limits lie half way between
        // neighbouring sizes, so a measured 700 becomes 768. A single frame leaves the estimate at
        // 0 and gives 256.
        fixed(estimate <= 383 ? 256 : estimate <= 639 ? 512 : estimate <= 1151 ? 768 : 1536);
    } else if (id == "A_DTS") {
        fixed(estimate <= 383 ? 256 : estimate <= 767 ? 512 : estimate <= 1535 ? 1024 : estimate <= 3071 ? 2048 : 4096);
    } else if (id == "A_MLP" || id == "A_TRUEHD") {
        // A frame lasts 1/1200 of a second at 48000, 96000 and 192000 Hz, hence 40, 80 and 160
        // samples.
        fixed(s.sampleRate > 96000 ? 160 : s.sampleRate > 48000 ? 80 : 40);
    } else if (id.rfind("A_PCM/", 0) == 0) {
        s.bitsPerChannel = bitDepth <= 0 ? 16 : bitDepth;
        s.formatFlags = 0;
        s.framesPerPacket = estimate32;
    } else if (codec) {
        fixed(RoundFramesPerPacket(estimate));
    } else {
        s.bitsPerChannel = bitDepth <= 0 ? 16 : bitDepth;
        s.formatFlags = 0;
        s.framesPerPacket = estimate32;
    }
    if (s.sampleRate <= 0 || s.channels <= 0)
        return -50;
    *settings = s;
    return 0;
}

// Timecode units to units of 1/scale second, cut toward zero; 128 bits hold the product. 40 units
// of 1 ms are 3600 at a scale of 90000.
int64_t MatroskaReader::Convert(int64_t t, int64_t scale) const
{
    return static_cast<int64_t>(static_cast<__int128>(t) * static_cast<__int128>(timecodeFactor) * scale /
                                static_cast<__int128>(timeScale));
}

// Each pass marks at least the first unparsed cluster as parsed, so the loop ends even when every
// walk fails.
int MatroskaReader::FinishParsing()
{
    while (HasUnparsedClusters() && firstUnparsedCluster < segment.Cluster.count)
        (void)ParseClusters(firstUnparsedCluster, -1);
    if (!indexBuilt)
        BuildIndex();
    return 0;
}

// Parses one cluster at a time and looks at the clock after each, so even a budget of 0 makes
// progress and a large cluster can overrun it. The index is built as soon as the last cluster is
// done.
int MatroskaReader::ParseMore(int milliseconds)
{
    const auto start = std::chrono::steady_clock::now();
    while (HasUnparsedClusters() && firstUnparsedCluster < segment.Cluster.count) {
        (void)ParseClusters(firstUnparsedCluster, 1);
        if (!HasUnparsedClusters()) {
            BuildIndex();
            break;
        }
        const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (used.count() >= milliseconds)
            break;
    }
    return 0;
}

double MatroskaReader::ParseProgress() const
{
    if (parsedClusters == 0 || segment.Cluster.count == 0)
        return 1.0;
    return double(parsedClusters) / double(segment.Cluster.count);
}

bool MatroskaReader::HasUnparsedClusters() const { return parsedClusters < segment.Cluster.count; }

// Uses the best source available: the video index, the first audio track's index, the cluster
// times known since ScanSegment, then the Duration from Info. The index lists are empty until
// BuildIndex has run, so the answer can change as parsing goes on. The result is at least one
// second.
double MatroskaReader::EstimateDuration() const
{
    auto seconds = [&](int64_t span) { return double(span) * double(timecodeFactor) / double(timeScale); };
    double duration = 0;
    // Needs at least two entries, which both callers check. Without any time between first and
    // last, 30 frames per second are assumed.
    auto fromList = [&](const std::vector<int>& list) {
        const int64_t span = samples[list.back()].time - samples[list.front()].time;
        return span > 0 ? seconds(span) : double(list.size() - 1) / 30.0;
    };
    if (videoSamples.size() >= 2) {
        duration = fromList(videoSamples);
    } else if (audioTrackCount > 0 && audioSamples[0].size() >= 2) {
        duration = fromList(audioSamples[0]);
    } else if (segment.Cluster.count >= 2) {
        const int64_t first = static_cast<int64_t>(EBMLElementAt<MatroskaCluster>(segment.Cluster, 0)->Timecode);
        const int64_t last =
            static_cast<int64_t>(EBMLElementAt<MatroskaCluster>(segment.Cluster, segment.Cluster.count - 1)->Timecode);
        duration = last - first > 0 ? seconds(last - first) : double(segment.Cluster.count - 1) * 2;
    } else {
        duration = seconds(durationTimecodes);
    }
    return std::max(duration, 1.0);
}

int MatroskaReader::GetInfo(MatroskaInfoSummary* info)
{
    if (!info)
        return -50;
    *info = {};
    info->durationSeconds = EstimateDuration();
    int result = GetVideoSettings(&info->video);
    info->audioCount = audioTrackCount;
    for (int i = 0; i < audioTrackCount; ++i)
        result = GetAudioSettings(i, &info->audio[i]);
    // One usable track is enough for success. An entry whose format is still 0 was refused and
    // holds no settings; an error is returned only when the video and the first audio track both
    // failed.
    if (info->video.format != 0 || (audioTrackCount > 0 && info->audio[0].format != 0))
        return 0;
    return result;
}

// Serves a range from a single cached window, reading the file when it does not fit. The returned
// pointer belongs to the reader and holds only until the next FetchBytes or Close. Null means a
// read error or fewer bytes than asked for.
const uint8_t* MatroskaReader::FetchBytes(int64_t offset, int32_t size)
{
    offset = std::max<int64_t>(offset, 0);
    size = std::max(size, 0);
    if (cacheBuffer && offset >= cacheBase && offset + size <= cacheBase + cacheLength)
        return cacheBuffer + (offset - cacheBase);
    // The window is declared empty before the read, so a failure leaves no range that a later call
    // could take for valid.
    cacheBase = offset;
    cacheLength = 0;
    if (!cacheBuffer || cacheCapacity < size) {
        std::free(cacheBuffer);
        // Small requests still get 64 KB, which avoids a new allocation for each slightly larger
        // frame. The 4096 extra bytes are not part of cacheCapacity and no read reaches them.
        cacheCapacity = std::max(size, 65536);
        cacheBuffer = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(cacheCapacity) + 4096, 1));
        if (!cacheBuffer) {
            cacheCapacity = 0;
            return nullptr;
        }
    }
    const ssize_t n = fd >= 0 ? pread(fd, cacheBuffer, static_cast<size_t>(size), offset) : -1;
    if (n < 0)
        return nullptr;
    cacheLength = static_cast<int32_t>(n);
    // Fewer bytes than asked would hand back stale ones as if read.
    return n == size ? cacheBuffer : nullptr;
}

// Finds a video key frame at or after *time90, in 1/90000 second, and stores its time there;
// passing that time plus 1 moves on to another. The bytes and the description stay the reader's:
// the bytes hold until the next fetch, the description until Close. size and description may be
// null.
const uint8_t* MatroskaReader::FetchKeyFrame(int32_t* size, ImageDescriptionHandle* description, int64_t* time90)
{
    if (size)
        *size = 0;
    if (description)
        *description = nullptr;
    if (!videoTrack || !time90 || segment.Cluster.count == 0)
        return nullptr;
    int64_t target = *time90;
    if (timecodeFactor != 0)
        target = static_cast<int64_t>(static_cast<__int128>(target) * timeScale / timecodeFactor / 90000);
    auto clusterTime = [&](int i) {
        return static_cast<int64_t>(EBMLElementAt<MatroskaCluster>(segment.Cluster, i)->Timecode);
    };
    // The cluster that holds the target; the first when the target precedes every cluster.
    int start = 0;
    for (int i = 0; i < segment.Cluster.count; ++i)
        if (clusterTime(i) <= target)
            start = i;
    for (int c = start; c < segment.Cluster.count; ++c) {
        MatroskaCluster* cluster = EBMLElementAt<MatroskaCluster>(segment.Cluster, c);
        // Parses forward from the first unparsed cluster until this one is done, so a jump far
        // ahead also parses everything before it. The index is built here if that completes the
        // file.
        while (!cluster->parsed && firstUnparsedCluster < segment.Cluster.count) {
            (void)ParseClusters(firstUnparsedCluster, 1);
            if (!HasUnparsedClusters() && !indexBuilt)
                BuildIndex();
        }
        for (int g = 0; g < cluster->BlockGroup.count; ++g) {
            const MatroskaBlockGroup& group = *EBMLElementAt<MatroskaBlockGroup>(cluster->BlockGroup, g);
            const MatroskaBlock& block = group.Block;
            // Only the first frame of a laced block is considered and returned.
            const int32_t first = FrameSize(block, 0);
            if (block.trackNumber != videoTrack->TrackNumber || first <= 0 || block.id == 0)
                continue;
            const int64_t time = static_cast<int64_t>(cluster->Timecode) + block.timecode;
            const bool key = block.id == 0xA1 ? IsVideoKeyBlock(group, time) : (block.flags & 0x80) != 0;
            if (!key)
                continue;
            const int64_t t90 = static_cast<int64_t>(static_cast<__int128>(time) * timecodeFactor * 90000 /
                                                     static_cast<__int128>(timeScale));
            // A cluster can begin well before the target, so its earlier key frames are passed
            // over.
            if (t90 < *time90)
                continue;
            *time90 = t90;
            // The description is made on the first successful fetch and reused until Close.
            if (!fetchDescription) {
                if (GetVideoSettings(&fetchSettings) != 0 ||
                    MakeMatroskaImageDescription(fetchSettings, videoTrack, &fetchDescription) != 0 ||
                    !fetchDescription)
                    return nullptr;
            }
            const uint8_t* bytes = FetchBytes(block.dataOffset, first);
            if (!bytes)
                return nullptr;
            if (size)
                *size = first;
            if (description)
                *description = fetchDescription;
            return bytes;
        }
    }
    return nullptr;
}

// Writes the track's frames one after another, without any container framing. The index must have
// been built, since the sample list is empty before that. A read or write failure gives -36 and
// leaves the part written so far.
int MatroskaReader::DumpAudioTrack(int index, const char* path)
{
    if (index < 0 || index >= audioTrackCount || audioSamples[index].empty() || !path)
        return -50;
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0)
        return -50;
    int result = 0;
    for (int i : audioSamples[index]) {
        const MatroskaSample& sample = samples[i];
        const uint8_t* bytes = FetchBytes(sample.fileOffset, static_cast<int32_t>(sample.size));
        if (!bytes) {
            result = -36;
            break;
        }
        if (write(out, bytes, sample.size) != static_cast<ssize_t>(sample.size)) {
            result = -36;
            break;
        }
    }
    close(out);
    return result;
}

// One line per sample in file order: number, track, offset, size and flags in hexadecimal, then
// time and display offset in 1/90000 second. A null out goes to the standard error stream. Until
// the index is built only the title appears.
void MatroskaReader::DumpSamples(FILE* out) const
{
    out = OrStandardError(out);
    std::fprintf(out, "\nAll chunks:\n\n");
    for (size_t i = 0; i < samples.size(); ++i) {
        const MatroskaSample& s = samples[i];
        std::fprintf(out, "#%d: %d - %llX - %X - %X - %lld - %d\n", int(i), int(s.trackNumber),
                     (unsigned long long)s.fileOffset, s.size, s.flags, (long long)Convert(s.time, 90000),
                     int(Convert(s.displayOffset, 90000)));
    }
}

void MatroskaReader::DumpVideo(FILE* out) const
{
    out = OrStandardError(out);
    std::fprintf(out, "\nVideo Configuration:\n\n");
    std::fprintf(out, "configLen = %d\n", videoTrack ? videoTrack->CodecPrivate.size : 0);
    std::fprintf(out, "\nVideo:\n\n");
    for (size_t i = 0; i < videoSamples.size(); ++i) {
        const MatroskaSample& s = samples[videoSamples[i]];
        // The two values in parentheses are the distance to the next video sample and to the next
        // sample of any track. The second can be negative, since tracks are interleaved loosely
        // and video times are decode times.
        const int64_t nextVideo = i + 1 < videoSamples.size() ? samples[videoSamples[i + 1]].time - s.time : 0;
        const size_t following = static_cast<size_t>(videoSamples[i]) + 1;
        const int64_t nextAny = following < samples.size() ? samples[following].time - s.time : 0;
        std::fprintf(out, "#%d: %llX - %X - %X - %lld - %d (%lld - %lld)\n", int(i + 1), (unsigned long long)s.fileOffset,
                     s.size, s.flags, (long long)Convert(s.time, 90000), int(Convert(s.displayOffset, 90000)),
                     (long long)Convert(nextVideo, 90000), (long long)Convert(nextAny, 90000));
    }
}

void MatroskaReader::DumpAudio(FILE* out) const
{
    out = OrStandardError(out);
    for (int a = 0; a < audioTrackCount; ++a) {
        std::fprintf(out, "\nAudio Configuration:\n\n");
        if (audioTracks[a]->CodecPrivate.size > 0)
            std::fprintf(out, "configLen = %d\n", audioTracks[a]->CodecPrivate.size);
        std::fprintf(out, "\nAudio:\n\n");
        const std::vector<int>& list = audioSamples[a];
        for (size_t i = 0; i < list.size(); ++i) {
            const MatroskaSample& s = samples[list[i]];
            // The same pair as in DumpVideo, measured here within this audio track and then across
            // all tracks.
            const int64_t nextOwn = i + 1 < list.size() ? samples[list[i + 1]].time - s.time : 0;
            const size_t following = static_cast<size_t>(list[i]) + 1;
            const int64_t nextAny = following < samples.size() ? samples[following].time - s.time : 0;
            std::fprintf(out, "#%d: %llX - %X - %X - %lld (%lld - %lld)\n", int(i + 1), (unsigned long long)s.fileOffset,
                         s.size, s.flags, (long long)Convert(s.time, 90000), (long long)Convert(nextOwn, 90000),
                         (long long)Convert(nextAny, 90000));
        }
    }
}

// Parses what is left, describes the tracks and adds references to the file's own bytes, so the
// movie needs the original file to play. On success the caller owns the movie; on failure *movie
// is null.
OSErr MatroskaReader::BuildMovie(Movie* movie)
{
    if (movie)
        *movie = nullptr;
    if (!movie)
        return -50;
    FinishParsing();

    int result = -50;
    MatroskaVideoSettings video{};
    ImageDescriptionHandle image = nullptr;
    if (videoTrack) {
        result = GetVideoSettings(&video);
        if (result == 0)
            result = MakeMatroskaImageDescription(video, videoTrack, &image);
    }
    MatroskaAudioSettings audio[kMaxAudioTracks] = {};
    SoundDescriptionHandle sound[kMaxAudioTracks] = {};
    for (int i = 0; i < audioTrackCount; ++i) {
        result = GetAudioSettings(i, &audio[i]);
        if (result == 0)
            result = MakeMatroskaSoundDescription(audio[i], audioTracks[i], &sound[i]);
    }
    auto disposeDescriptions = [&]() {
        if (image)
            DisposeHandle(reinterpret_cast<Handle>(image));
        for (SoundDescriptionHandle& h : sound)
            if (h)
                DisposeHandle(reinterpret_cast<Handle>(h));
    };
    // The movie needs a describable video track or first audio track. result holds the error of
    // the last track tried, or the initial -50 when there was none.
    if (!image && !sound[0]) {
        disposeDescriptions();
        return static_cast<OSErr>(result != 0 ? result : -50);
    }

    // Timecode units per second, used as the video media's time scale: 1000 / 1 = 1000, or
    // 250000000 / 10427 = 23976. It is 0 if a unit lasts longer than a second; no video track is
    // made then, and videoDuration staying 0 also skips the later division by V.
    const int64_t V = static_cast<int64_t>(timeScale) / static_cast<int64_t>(timecodeFactor);
    Movie built = NewMovie(0);
    if (!built) {
        disposeDescriptions();
        return GetMoviesError() ? GetMoviesError() : -108;
    }
    const int64_t T = GetMovieTimeScale(built);
    result = 0;
    int64_t videoDuration = 0;

    if (image && V > 0) {
        // Pixels that are not square are corrected by stretching the width while the height stays:
        // 720 / 0.703125 = 1024. The track takes both in 16.16 fixed point, hence the factor
        // 65536.
        double width = video.width;
        if (video.pixelAspect != 0 && video.pixelAspect != 1.0)
            width = std::round(video.width / video.pixelAspect);
        Track track = NewMovieTrack(built, static_cast<Fixed>(width * 65536.0), video.height << 16, 0);
        Media media = track ? NewTrackMedia(track, FourCC("vide"), static_cast<::TimeScale>(V), nullptr, 0) : nullptr;
        SInt16 index = 0;
        result = media ? AddMediaDataRef(media, &index, reinterpret_cast<Handle>(alias), FourCC("alis")) : GetMoviesError();
        if (result == 0) {
            const bool xiph = (*image)->cType == FourCC("XiTh");
            // Display offsets are passed on for these two formats only; other video is added in
            // decode order without them.
            const bool reorderable = (*image)->cType == FourCC("mp4v") || (*image)->cType == FourCC("avc1");
            auto* refs = AllocateTable<SampleReference64Record>(videoSamples.size());
            auto* offsets = AllocateTable<TimeValue>(videoSamples.size());
            int count = 0;
            int64_t sum = 0, duration = 0, smallest = 0;
            bool anyOffset = false;
            for (size_t i = 0; i < videoSamples.size(); ++i) {
                const MatroskaSample& s = samples[videoSamples[i]];
                if (s.size == 0)
                    continue;
                // The duration runs from sum, the end of what has been added, to the next sample's
                // time, so rounding does not build up: times 0, 33, 67 give 33 and 34. The last
                // sample repeats the previous duration, and a lone one lasts one frame at the
                // measured rate.
                if (i + 1 < videoSamples.size())
                    duration = std::max<int64_t>(Convert(samples[videoSamples[i + 1]].time, V) - sum, 1);
                else if (duration == 0)
                    duration = std::max<int64_t>(std::llround(double(V) / video.frameRate), 1);
                SampleReference64Record& r = refs[count];
                // For XiTh the reference starts one byte before the frame and is one byte longer,
                // so it ends where the frame ends.
                const int64_t offset = s.fileOffset - (xiph ? 1 : 0);
                r.dataOffset.hi = static_cast<SInt32>(offset >> 32);
                r.dataOffset.lo = static_cast<UInt32>(offset);
                r.dataSize = s.size + (xiph ? 1 : 0);
                r.durationPerSample = static_cast<TimeValue>(duration);
                r.numberOfSamples = 1;
                r.sampleFlags = (s.flags & 0x80) ? 0 : mediaSampleNotSync;
                if (s.displayOffset != 0) {
                    // The first sample's duration also covers the time before it; its offset is one of
                    // frames.
                    int64_t unit = duration;
                    // If the video starts at 500 and the next frame is at 540, the first duration
                    // is 540 but the unit is 40.
                    if (count == 0 && i + 1 < videoSamples.size())
                        unit = std::max<int64_t>(Convert(samples[videoSamples[i + 1]].time, V) - Convert(s.time, V), 1);
                    // Rounds to the nearest whole number of units, which removes the jitter of
                    // rounded timecodes: with a unit of 40, an offset of 83 becomes (83 + 20) / 40
                    // * 40 = 80.
                    const int64_t o = (Convert(s.displayOffset, V) + unit / 2) / unit * unit;
                    offsets[count] = static_cast<TimeValue>(o);
                    smallest = std::min(smallest, o);
                    anyOffset = anyOffset || o != 0;
                }
                sum += duration;
                ++count;
            }
            // The plain reference call below takes no display offsets, so reordered video goes
            // through a sample table. Each step runs only if the one before succeeded, and table
            // entries are numbered from 1.
            if (reorderable && anyOffset) {
                if (smallest < 0)
                    for (int i = 0; i < count; ++i)
                        offsets[i] -= static_cast<TimeValue>(smallest);
                QTMutableSampleTableRef table = nullptr;
                QTSampleDescriptionID descriptionID = 0;
                SInt64 firstEntry = 0;
                OSStatus status = QTSampleTableCreateMutable(nullptr, static_cast<::TimeScale>(V), nullptr, &table);
                if (status == 0)
                    status = QTSampleTableAddSampleDescription(table, reinterpret_cast<SampleDescriptionHandle>(image), 1,
                                                               &descriptionID);
                if (status == 0)
                    status = QTSampleTableAddEntriesFromSampleRefs(table, descriptionID, count, refs, &firstEntry);
                if (status == 0)
                    status = QTSampleTableSetEntriesDisplayOffsets(table, 1, count, offsets);
                if (status == 0)
                    status = AddSampleTableToMedia(media, table, 1, count, nullptr);
                if (table)
                    QTSampleTableRelease(table);
            } else if (count > 0) {
                (void)AddMediaSampleReferences64(media, reinterpret_cast<SampleDescriptionHandle>(image), count, refs,
                                                 nullptr);   // the insertion below reports what the media holds
            }
            std::free(refs);
            std::free(offsets);
            // Starting at the media's display start leaves out the uniform delay that BuildIndex
            // added to keep the offsets from being negative.
            result = InsertMediaIntoTrack(track, 0, static_cast<TimeValue>(GetMediaDisplayStartTime(media)),
                                          static_cast<TimeValue>(GetMediaDisplayDuration(media)), 1 << 16);
            videoDuration = GetMediaDuration(media);
        }
    }

    // Stops at the first track without a description or with an error, so later tracks are not
    // added then.
    for (int a = 0; a < audioTrackCount && result == 0 && sound[a]; ++a) {
        (*sound[a])->compressionID = -2;
        // The sample rate is the media's time scale, so audio durations are counted in samples.
        const int64_t rate = audio[a].sampleRate;
        Track track = NewMovieTrack(built, 0, 0, 256);
        Media media = track ? NewTrackMedia(track, FourCC("soun"), static_cast<::TimeScale>(rate), nullptr, 0) : nullptr;
        SInt16 index = 0;
        result = media ? AddMediaDataRef(media, &index, reinterpret_cast<Handle>(alias), FourCC("alis")) : GetMoviesError();
        if (result != 0)
            break;
        SetMediaLanguage(media, static_cast<SInt16>(UQTUtils::ISO639_2ToMacLanguageCode(audio[a].language)));

        const std::vector<int>& list = audioSamples[a];
        auto* refs = AllocateTable<SampleReference64Record>(list.size());
        int count = 0;
        int64_t start = 0, sum = 0, duration = 0;
        bool started = false;
        for (size_t i = 0; i < list.size(); ++i) {
            const MatroskaSample& s = samples[list[i]];
            if (s.size == 0)
                continue;
            // Unlike video, the sum starts at the first sample's own time: the silence before it
            // becomes an empty track segment and is not added to the first duration.
            if (!started) {
                start = sum = Convert(s.time, rate);
                started = true;
            }
            // As for video, measured from the running sum: at 48000 Hz the times 0, 21 and 43 ms
            // are 0, 1008 and 2064, giving 1008 and 1056. A lone sample gets 1024.
            if (i + 1 < list.size())
                duration = std::max<int64_t>(Convert(samples[list[i + 1]].time, rate) - sum, 1);
            else if (duration == 0)
                duration = 1024;
            SampleReference64Record& r = refs[count++];
            r.dataOffset.hi = static_cast<SInt32>(s.fileOffset >> 32);
            r.dataOffset.lo = static_cast<UInt32>(s.fileOffset);
            r.dataSize = s.size;
            r.durationPerSample = static_cast<TimeValue>(duration);
            r.numberOfSamples = 1;
            r.sampleFlags = 0;
            sum += duration;
        }
        if (count > 0)
            (void)AddMediaSampleReferences64(media, reinterpret_cast<SampleDescriptionHandle>(sound[a]), count, refs,
                                             nullptr);   // the insertion below reports what the media holds
        int64_t mediaDuration = GetMediaDuration(media);
        // Audio that starts before 0 is placed at 0.
        start = std::max<int64_t>(start, 0);
        // Sound must not outlast the picture. The video length is converted to audio samples, and
        // whole packets are taken off the end until the rest fits: 10000 at V = 1000 allows 480000
        // at 48000 Hz, and 481000 less one packet of 1024 is 479976. The references stay in the
        // media; only the inserted part gets shorter.
        if (videoDuration >= 1) {
            const int64_t limit = videoDuration * rate / V;
            for (int last = count - 1; last >= 0 && start + mediaDuration > limit; --last)
                mediaDuration -= refs[last].durationPerSample;
        }
        std::free(refs);
        // Rounded: the movie's coarser scale would otherwise start the sound up to a tick early.
        const int64_t movieStart = (start * T + rate / 2) / rate;
        // The empty segment moves the sound to its place: a start of 24000 samples at 48000 Hz is
        // half a second, or 300 at a movie scale of 600.
        if (movieStart > 0)
            (void)InsertEmptyTrackSegment(track, 0, static_cast<TimeValue>(movieStart));   // the insertion decides
        result = InsertMediaIntoTrack(track, static_cast<TimeValue>(movieStart), 0, static_cast<TimeValue>(mediaDuration),
                                      1 << 16);
        // Only the first audio track is switched on; the others are in the movie but do not play
        // along with it.
        SetTrackEnabled(track, a == 0);
    }

    disposeDescriptions();
    // Disposing of the movie also drops the tracks and media added to it, so the caller gets no
    // half-built movie.
    if (result != 0) {
        DisposeMovie(built);
        return static_cast<OSErr>(result);
    }
    *movie = built;
    return 0;
}

OSErr SaveMovieToFile(Movie movie, const char* path) { return UQTUtils::WriteMovieToPath(movie, path); }

// Reads format, rate, channels and frame length from the 4 header bytes at the start of the data.
// More than 4 bytes must be given, or the result is -50. Data that does not begin with a usable
// header gives -208 and leaves info unchanged.
int ParseMPEGAudioHeader(const uint8_t* bytes, int32_t size, MPEGAudioFrameInfo* info)
{
    // ISO/IEC 11172-3 and 13818-3: kbit/s by [MPEG-2][layer - 1][index], Hz by [MPEG-2][index].
    static const int16_t kBitRates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static const int32_t kSampleRates[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};
    static const int32_t kSamplesPerFrame[2][3] = {{384, 1152, 1152}, {384, 1152, 576}};
    static const OSType kFormats[3] = {FourCC(".mp1"), FourCC(".mp2"), FourCC(".mp3")};
    if (!bytes || !info || size <= 4)
        return -50;
    const uint32_t h = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    const uint32_t layerBits = (h >> 17) & 3, bitRateIndex = (h >> 12) & 15, rateIndex = (h >> 10) & 3;
    // The first 11 bits must all be set. Bit rate index 0 means a free rate, from which no length
    // can be computed; index 15, rate index 3 and layer bits 0 are not valid. Passing this check
    // also keeps the table lookups below within bounds.
    if ((h >> 21) != 0x7FF || bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3 || layerBits == 0)
        return -208;
    const int version = (h >> 19) & 1 ? 0 : 1;
    // The layer is stored in reverse: bits 3, 2 and 1 stand for Layer I, II and III.
    const int layer = 4 - static_cast<int>(layerBits);
    const int64_t bitRate = int64_t(kBitRates[version][layer - 1][bitRateIndex]) * 1000;
    const int32_t rate = kSampleRates[version][rateIndex];
    const int32_t perFrame = kSamplesPerFrame[version][layer - 1];
    const int64_t slot = layer == 1 ? 32 : 8;
    const int64_t padding = (h >> 9) & 1;
    info->format = kFormats[layer - 1];
    info->sampleRate = rate;
    info->channels = ((h >> 6) & 3) == 3 ? 1 : 2;
    info->samplesPerFrame = perFrame;
    info->frameBytes = static_cast<int32_t>(slot * (bitRate * (perFrame / slot) / rate + padding) / 8);
    return 0;
}
