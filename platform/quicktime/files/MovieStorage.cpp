// The Toolbox calls that read movies from handles and data refs and write them into handles, movie
// storage and flattened files.

#include "private/DataHandlers.h"
#include "private/MovieFile.h"
#include "private/MoviesErrors.h"

#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// Read by NewMovieFromDataRef when a data ref holds no movie. While it is null there is no
// importer to ask, and the open ends with noMovieFound.
std::atomic<QTMovieImportHook> sImportHook{nullptr};

// Takes a copy, so the result stays good after the handle is resized or disposed;
// AddMovieToStorage depends on that. The handle is dereferenced unchecked, so callers test a
// handle they were given before coming here.
std::vector<UInt8> Bytes(Handle h)
{
    const UInt8* p = reinterpret_cast<const UInt8*>(*h);
    return std::vector<UInt8>(p, p + GetHandleSize(h));
}

// Replaces the whole contents of the handle. SetHandleSize may move the block, so *h is read only
// after the resize.
OSErr ToHandle(const std::vector<UInt8>& bytes, Handle h)
{
    SetHandleSize(h, Size(bytes.size()));
    if (MemError() != noErr || GetHandleSize(h) != Size(bytes.size()))
        return memFullErr;
    // An empty vector may have a null data(), which must not reach memcpy.
    if (!bytes.empty())
        std::memcpy(*h, bytes.data(), bytes.size());
    return noErr;
}

// The shared last step of a successful open. *theMovie is set only here, after the record is
// complete, so a caller sees either null or a finished movie.
OSErr Opened(Movie* theMovie, MovieRecord* m, SInt16 flags, const MediaDataRef* defaultRef)
{
    if (defaultRef)
        m->defaultRef = *defaultRef;
    m->active = (flags & newMovieActive) ? 1 : 0;
    *theMovie = m;
    return QTReportMoviesError(noErr);
}

// Clears both outputs before it looks at the handle, so a failure from there on leaves a null
// movie. The source ref goes to the atom reader and, if it has a type, becomes the movie's default
// ref.
OSErr FromHandle(Movie* theMovie, Handle h, SInt16 flags, Boolean* changed, const MediaDataRef& source)
{
    if (!theMovie)
        return QTReportMoviesError(paramErr);
    *theMovie = nullptr;
    if (changed)
        *changed = false;
    if (!h || !IsHandleValid(h))
        return QTReportMoviesError(nilHandleErr);
    const std::vector<UInt8> bytes = Bytes(h);
    MovieRecord* m = nullptr;
    if (const OSErr err = QTReadMovieAtom(bytes.data(), bytes.size(), source, 0, &m))
        return QTReportMoviesError(err);
    // A type of 0 means that the caller named no data ref, as in NewMovieFromHandle, and the
    // movie's defaultRef is then left alone.
    return Opened(theMovie, m, flags, source.type ? &source : nullptr);
}

// Folds null and no longer valid instances into null, so that callers have one test to make before
// they use a handler.
ComponentInstance ValidHandler(ComponentInstance dh)
{
    return dh && IsComponentInstanceValid(dh) ? dh : nullptr;
}

// ---- Flatten: the movie's samples interleaved in about half-second chunks, then the 'moov'.

struct Piece {
    // Index into the movie's tracks; it also settles the order of pieces that start together.
    size_t track;
    SInt64 first, count;   // samples of the media
    // Kept in seconds because tracks have different time scales and their raw decode times can't
    // be compared.
    double start;          // decode time in seconds
};

}   // namespace

void QTSetMovieImportHook(QTMovieImportHook hook) { sImportHook.store(hook); }

OSErr NewMovieFromHandle(Movie* theMovie, Handle h, SInt16 newMovieFlags, Boolean* dataRefWasChanged)
{
    return FromHandle(theMovie, h, newMovieFlags, dataRefWasChanged, MediaDataRef{});
}

OSErr NewMovieForDataRefFromHandle(Movie* theMovie, Handle h, SInt16 newMovieFlags, Boolean* dataRefWasChanged,
                                   Handle dataRef, OSType dataRefType)
{
    if (!dataRef || !IsHandleValid(dataRef))
        return QTReportMoviesError(nilHandleErr);
    return FromHandle(theMovie, h, newMovieFlags, dataRefWasChanged, MediaDataRef{dataRefType, Bytes(dataRef), 0});
}

// Tries the data as a movie file first and asks the import hook only if that finds no movie. The
// id is set to 0 on both paths.
OSErr NewMovieFromDataRef(Movie* theMovie, SInt16 flags, SInt16* id, Handle dataRef, OSType dataRefType)
{
    if (!theMovie)
        return QTReportMoviesError(paramErr);
    *theMovie = nullptr;
    if (id)
        *id = 0;
    if (!dataRef || !IsHandleValid(dataRef))
        return QTReportMoviesError(nilHandleErr);
    const MediaDataRef ref{dataRefType, Bytes(dataRef), 0};
    MovieRecord* m = nullptr;
    const OSErr err = QTReadMovieFile(ref, 0, &m);
    if (err == noErr)
        return Opened(theMovie, m, flags, &ref);
    // An error other than noMovieFound ends the open here; the importers are not asked to try such
    // data.
    if (err != noMovieFound)
        return QTReportMoviesError(err);
    // Not a movie file: the importers decide.
    if (const QTMovieImportHook hook = sImportHook.load()) {
        // The hook fills a local, so whatever it leaves there on failure never reaches the caller.
        // An imported movie does not pass through Opened: the hook gets the flags and has to apply
        // them itself.
        Movie imported = nullptr;
        const OSErr ierr = hook(ref, flags, &imported);
        if (ierr == noErr)
            *theMovie = imported;
        return QTReportMoviesError(ierr);
    }
    return QTReportMoviesError(noMovieFound);
}

// The atom is built in memory first, so an error while writing it leaves the caller's handle as it
// was. No target is given, unlike in PutMovieForDataRefIntoHandle.
OSErr PutMovieIntoHandle(Movie theMovie, Handle publicMovie)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return invalidMovie;
    if (!publicMovie || !IsHandleValid(publicMovie))
        return QTReportMoviesError(nilHandleErr);
    std::vector<UInt8> moov;
    if (const OSErr err = QTWriteMovieAtom(*m, QTWriteOptions{}, &moov))
        return QTReportMoviesError(err);
    return QTReportMoviesError(ToHandle(moov, publicMovie));
}

OSErr PutMovieForDataRefIntoHandle(Movie theMovie, Handle dataRef, OSType dataRefType, Handle publicMovie)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return invalidMovie;
    if (!publicMovie || !IsHandleValid(publicMovie) || !dataRef || !IsHandleValid(dataRef))
        return QTReportMoviesError(nilHandleErr);
    const MediaDataRef target{dataRefType, Bytes(dataRef), 0};
    QTWriteOptions options;
    // The options hold only a pointer, so target has to live until QTWriteMovieAtom returns.
    options.target = &target;
    std::vector<UInt8> moov;
    if (const OSErr err = QTWriteMovieAtom(*m, options, &moov))
        return QTReportMoviesError(err);
    return QTReportMoviesError(ToHandle(moov, publicMovie));
}

// Creates the file through the data handler for the ref type, then hands out up to two results:
// the handler, open for writing, and a new empty movie. Either pointer may be null, and both
// results are null after an error.
OSErr CreateMovieStorage(Handle dataRef, OSType dataRefType, OSType creator, ScriptCode scriptTag,
                         SInt32 createMovieFileFlags, ComponentInstance* outDataHandler, Movie* newmovie)
{
    (void)scriptTag;
    if (outDataHandler)
        *outDataHandler = nullptr;
    if (newmovie)
        *newmovie = nullptr;
    if (!dataRef || !IsHandleValid(dataRef))
        return QTReportMoviesError(nilHandleErr);
    const UInt32 flags = UInt32(createMovieFileFlags);
    const MediaDataRef ref{dataRefType, Bytes(dataRef), 0};
    DataHandler dh = nullptr;
    if (const OSErr err = OpenDataHandlerFor(ref.type, ref.bytes, &dh))
        return QTReportMoviesError(err);
    (void)DataHSetMacOSFileType(dh, FourCC("MooV"));   // handlers without Finder types refuse it harmlessly
    const Boolean deleteExisting = (flags & createMovieFileDeleteCurFile) ? 1 : 0;
    // The Toolbox flag and the data handler flag are separate constants, so the one is translated
    // into the other rather than passed through.
    const UInt32 dhFlags = (flags & createMovieFileDontCreateResFile) ? UInt32(kDataHCreateFileButDontCreateResFile) : 0u;
    ComponentResult r = DataHCreateFileWithFlags(dh, creator, deleteExisting, dhFlags);
    // A handler that lacks the call with flags is asked again through the older one, which has no
    // place for dhFlags.
    if (r == badComponentSelector)
        r = DataHCreateFile(dh, creator, deleteExisting);
    // Opened only if the caller will receive the handler; otherwise it is closed below without
    // having been opened for writing.
    if (r == noErr && outDataHandler)
        r = DataHOpenForWrite(dh);
    // Until it is handed out the handler belongs to this function, so a failure has to close it.
    if (r != noErr) {
        CloseComponent(dh);
        return QTReportMoviesError(OSErr(r));
    }
    if (outDataHandler)
        *outDataHandler = dh;
    else
        CloseComponent(dh);
    if (newmovie && !(flags & createMovieFileDontCreateMovie)) {
        MovieRecord* m = new MovieRecord;
        // The new movie remembers the storage it was created with as its default data ref.
        m->defaultRef = ref;
        *newmovie = m;
    }
    return QTReportMoviesError(noErr);
}

// Opens an existing storage with the access asked for in flags. With neither kDataHCanWrite nor
// kDataHCanRead the handler is returned without being opened for either. The caller owns it and
// gives it back with CloseMovieStorage.
OSErr OpenMovieStorage(Handle dataRef, OSType dataRefType, SInt32 flags, ComponentInstance* outDataHandler)
{
    if (!outDataHandler)
        return QTReportMoviesError(paramErr);
    *outDataHandler = nullptr;
    if (!dataRef || !IsHandleValid(dataRef))
        return QTReportMoviesError(nilHandleErr);
    DataHandler dh = nullptr;
    if (const OSErr err = OpenDataHandlerFor(dataRefType, Bytes(dataRef), &dh))
        return QTReportMoviesError(err);
    ComponentResult r = noErr;
    if (flags & kDataHCanWrite)
        r = DataHOpenForWrite(dh);
    // Reading is tried only if opening for writing did not fail, so the first error is the one
    // returned.
    if (r == noErr && (flags & kDataHCanRead))
        r = DataHOpenForRead(dh);
    if (r != noErr) {
        CloseComponent(dh);
        return QTReportMoviesError(OSErr(r));
    }
    *outDataHandler = dh;
    return QTReportMoviesError(noErr);
}

// Appends the movie atom at the present end of the storage. The handler itself supplies what the
// atom writer needs: its data ref becomes the target, and its file size becomes the offset of the
// write.
OSErr AddMovieToStorage(Movie theMovie, ComponentInstance dh)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return invalidMovie;
    if (!ValidHandler(dh))
        return QTReportMoviesError(paramErr);
    Handle refH = nullptr;
    if (const ComponentResult r = DataHGetDataRef(dh, &refH))
        return QTReportMoviesError(OSErr(r));
    // DataHGetDataRef gives only the handle. The type of the ref is the subtype under which the
    // data handler component is registered.
    ComponentDescription cd{};
    GetComponentInfo(reinterpret_cast<Component>(dh), &cd, nullptr, nullptr, nullptr);
    const MediaDataRef target{cd.componentSubType, Bytes(refH), 0};
    DisposeHandle(refH);
    QTWriteOptions options;
    options.target = &target;
    std::vector<UInt8> moov;
    if (const OSErr err = QTWriteMovieAtom(*m, options, &moov))
        return QTReportMoviesError(err);
    wide size{};
    SInt64 at = 0;
    if (DataHGetFileSize64(dh, &size) == noErr) {
        // The two halves form one signed 64-bit size: hi 1 and lo 16 make 4294967312.
        at = (SInt64(size.hi) << 32) | size.lo;
    } else {
        SInt32 size32 = 0;
        if (const ComponentResult r = DataHGetFileSize(dh, &size32))
            return QTReportMoviesError(OSErr(r));
        at = size32;
    }
    // Splits the offset again, low half first: 4294967312 becomes lo 16 and hi 1.
    const wide offset{UInt32(at), SInt32(at >> 32)};
    ComponentResult r = DataHWrite64(dh, reinterpret_cast<Ptr>(moov.data()), &offset, SInt32(moov.size()), nullptr,
                                     nullptr);
    // The older write call takes a signed 32-bit offset, so it can stand in only up to 0x7FFFFFFF.
    // Beyond that the badComponentSelector error goes back to the caller.
    if (r == badComponentSelector && at <= 0x7FFFFFFF)
        r = DataHWrite(dh, reinterpret_cast<Ptr>(moov.data()), SInt32(at), SInt32(moov.size()), nullptr, nullptr);
    return QTReportMoviesError(OSErr(r));
}

// Ends the use of a handler from CreateMovieStorage or OpenMovieStorage. The component is closed
// whatever the two calls before it return, so dh must not be used afterwards, even after an error.
OSErr CloseMovieStorage(ComponentInstance dh)
{
    if (!ValidHandler(dh))
        return QTReportMoviesError(paramErr);
    const ComponentResult w = DataHCloseForWrite(dh);
    (void)DataHCloseForRead(dh);   // a handler opened only for writing has nothing to close here
    CloseComponent(dh);
    // A handler that does not implement closing for write has nothing to report, so that answer
    // counts as success.
    return QTReportMoviesError(w == badComponentSelector ? OSErr(noErr) : OSErr(w));
}

// Works in four steps: cut each track into pieces, sort the pieces by time, copy their samples
// while noting where each piece lands, then write the movie atom from those notes. Errors are
// returned without going through QTReportMoviesError.
OSErr QTFlattenMovieToDataRef(MovieRecord& m, const MediaDataRef& target, OSType creator,
                              const QTFlattenOptions& options)
{
    try {
        // Pieces of about half a second per track, one description each, ordered by decode time.
        std::vector<Piece> pieces;
        UInt64 total = 0;
        for (size_t ti = 0; ti < m.tracks.size(); ++ti) {
            const MediaRecord* md = m.tracks[ti]->media;
            if (!md)
                continue;
            const SampleTable& st = md->samples;
            const ChunkTable& ct = md->chunks;
            // A sample needs both an entry in the sample table and a chunk that locates it, so the
            // shorter of the two tables sets the limit.
            const SInt64 n = std::min(st.Count(), ct.Samples());
            total += st.Bytes(0, st.Count());
            // At least 1, because a time scale of 1 would otherwise halve to 0.
            const TimeValue64 half = std::max<TimeValue64>(md->timeScale / 2, 1);
            // A piece ends half a second after its first sample starts, or where the description changes.
            size_t run = 0;
            // First sample past the current description. Starting at 0 makes the loop work it out
            // for the first piece.
            SInt64 descEnd = 0;
            for (SInt64 first = 0; first < n;) {
                if (first >= descEnd) {
                    while (run + 1 < ct.Runs().size() && ct.Runs()[run + 1].firstSample <= first)
                        ++run;
                    // Neighbouring runs may share a description, and a piece may cross between
                    // those. With runs starting at samples 0, 100 and 140 and descriptions 1, 1
                    // and 2, descEnd is 140.
                    size_t r = run;
                    while (r + 1 < ct.Runs().size() && ct.Runs()[r + 1].description == ct.Runs()[run].description)
                        ++r;
                    descEnd = r + 1 < ct.Runs().size() ? ct.Runs()[r + 1].firstSample : n;
                }
                const TimeValue64 t0 = st.DecodeTime(first);
                // At time scale 600 with samples of 20 units, half is 300, so a piece from sample
                // 0 ends before sample 15. A sample longer than half a second still makes a piece
                // of one, which keeps the loop moving.
                const SInt64 end = std::min(descEnd, std::max(first + 1, st.FirstStartingAtOrAfter(t0 + half)));
                pieces.push_back({ti, first, end - first, double(t0) / md->timeScale});
                first = end;
            }
        }
        // Pieces that start together go in track order. The sort has to be stable so that pieces
        // of one track with equal times stay in sample order, since their chunks are appended in
        // that order.
        std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
            return a.start < b.start || (a.start == b.start && a.track < b.track);
        });

        CDataHandlerWriter out;
        if (const OSErr err = out.Open(target.type, target.bytes, true, true, creator, 0))
            return err;
        // Writing starts after whatever the storage already holds, and the chunk offsets below
        // include this base.
        SInt64 base = 0;
        if (const OSErr err = out.Size(&base))
            return err;
        std::vector<UInt8> head;
        auto put32 = [&](UInt32 v) { head.resize(head.size() + 4), StoreBE32(&head[head.size() - 4], v); };
        // Four fields of 4 bytes (size, type, major brand, minor version) and 4 bytes for each
        // compatible brand: two brands give 24.
        put32(UInt32(16 + 4 * options.compatibleBrands.size()));
        put32(FourCC("ftyp"));
        put32(options.majorBrand);
        put32(options.iso ? 0 : 0x20050300);
        for (OSType b : options.compatibleBrands)
            put32(b);
        const UInt64 mdatSize = total + 8;
        // The size counts the 8 header bytes, so 4294967287 bytes of samples still fit the short
        // form and one more does not. A size field of 1 announces the 64-bit size after the type.
        // Both forms take 16 bytes.
        if (mdatSize > 0xFFFFFFFF) {   // the 64-bit header takes the place of 'wide'
            put32(1);
            put32(FourCC("mdat"));
            put32(UInt32((total + 16) >> 32));
            put32(UInt32(total + 16));
        } else {
            put32(8);
            put32(FourCC("wide"));
            put32(UInt32(mdatSize));
            put32(FourCC("mdat"));
        }
        if (const OSErr err = out.Write(base, head.data(), SInt32(head.size())))
            return err;
        SInt64 at = base + SInt64(head.size());

        // Has an entry for every track, even one without media, so that it can be indexed by track
        // number.
        std::vector<ChunkTable> chunks(m.tracks.size());
        std::vector<UInt8> buffer;
        constexpr UInt64 kMostRead = 1u << 20;
        for (const Piece& p : pieces) {
            MediaRecord& md = *m.tracks[p.track]->media;
            const SampleTable& st = md.samples;
            const ChunkTable& ct = md.chunks;
            size_t k = ct.OfSample(p.first);
            const SInt32 descIndex = ct.RunOfChunk(k).description;
            const SInt32 ref = QTDataRefIndexOfDescription(md, descIndex);
            SInt64 from = 0;
            // Gives the place of the piece's first sample in the source, which may lie in the
            // middle of a chunk.
            md.ChunkOfSample(p.first, &from);
            const SInt64 pieceEnd = p.first + p.count;
            // Runs of samples that lie back to back in the source are read in one go, up to a MiB.
            for (SInt64 s = p.first; s < pieceEnd;) {
                // The first sample is taken whatever its size, so one larger than a MiB is still
                // read whole.
                UInt64 bytes = st.Size(s);
                SInt64 e = s + 1;
                for (;;) {
                    const SInt64 chunkEnd = std::min(ct.FirstSample(k) + ct.RunOfChunk(k).samplesPerChunk, pieceEnd);
                    // With equal sizes the count is computed instead of stepped: at 4 bytes a
                    // sample, 4 bytes already taken leave room for 262143 more. A size of 0 skips
                    // the division and takes the rest of the chunk.
                    if (st.ConstantSize()) {
                        const UInt64 z = st.Size(s);
                        SInt64 more = chunkEnd - e;
                        if (z)
                            more = std::min<SInt64>(more, bytes >= kMostRead ? 0 : SInt64((kMostRead - bytes) / z));
                        e += std::max<SInt64>(more, 0);
                        bytes += UInt64(std::max<SInt64>(more, 0)) * z;
                    } else
                        while (e < chunkEnd && bytes + st.Size(e) <= kMostRead)
                            bytes += st.Size(e++);
                    // The read goes on into the next chunk only if this one is used up and the
                    // next begins exactly where it ends. With from 1000 and 500 bytes gathered, a
                    // chunk at 1500 is joined and one at 1504 is not.
                    if (e < chunkEnd || e >= pieceEnd || k + 1 >= ct.Count() ||
                        ct.Offset(k + 1) != from + SInt64(bytes) || bytes + st.Size(e) > kMostRead)
                        break;
                    ++k;
                    bytes += st.Size(e++);
                }
                buffer.resize(size_t(bytes));
                if (const OSErr err = QTReadMediaData(md, ref, from, buffer.data(), buffer.size()))
                    return err;
                if (const OSErr err = out.Write(at, buffer.data(), SInt32(buffer.size())))
                    return err;
                at += SInt64(bytes);
                s = e;
                // The next read starts where this one ended, or at the next chunk.
                if (s < pieceEnd) {
                    // Adding to from also works after several chunks were joined, because they lay
                    // back to back.
                    if (s >= ct.FirstSample(k) + ct.RunOfChunk(k).samplesPerChunk)
                        ++k, from = ct.Offset(k);
                    else
                        from += SInt64(bytes);
                }
            }
            // Each piece becomes one chunk of the new file. By now at is past the piece, so its
            // size is taken off again: 500 bytes written at 2000 leave at on 2500 and record 2000.
            chunks[p.track].Append(descIndex, at - SInt64(st.Bytes(p.first, p.count)), p.count);
            // A nonzero result from the callback stops the flattening and is returned as its
            // error.
            if (options.progress)
                if (const OSErr err = options.progress(total ? double(at - base) / double(total) : 1.0, p.start))
                    return err;
        }
        QTWriteOptions wo;
        wo.target = &target;
        wo.iso = options.iso;
        // The atom has to be written after the copy loop, because only then are the new chunk
        // offsets complete.
        wo.flatChunks = &chunks;
        std::vector<UInt8> moov;
        if (const OSErr err = QTWriteMovieAtom(m, wo, &moov))
            return err;
        if (options.compressMovieAtom) {
            std::vector<UInt8> packed;
            if (const OSErr err = QTCompressMovieAtom(moov, &packed))
                return err;
            moov.swap(packed);
        }
        if (const OSErr err = out.Write(at, moov.data(), SInt32(moov.size())))
            return err;
        // The result of closing is returned too, so an error that appears only then still reaches
        // the caller.
        return out.Close();
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
}
