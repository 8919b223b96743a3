// Movie properties, the property atom, default and anchor data refs and user data.

#include "private/MovieModel.h"
#include "private/MoviesErrors.h"

#include <CarbonCore/MacMemory.h>

#include <cstring>

namespace {

// The caller owns the new handle and must dispose of it. The result starts out null, so a stale
// pointer is not left behind from before the call.
OSErr CopyOut(const std::vector<UInt8>& bytes, Handle* out)
{
    *out = nullptr;
    return PtrToHand(bytes.data(), out, Size(bytes.size()));
}

// Shared body of the default and anchor setters; the member pointer picks which ref of the movie
// is replaced. The bytes are copied into the movie, so the caller keeps ownership of dataRef and
// may dispose of it afterwards.
OSErr SetRef(Movie theMovie, MediaDataRef MovieRecord::*which, Handle dataRef, OSType type)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return invalidMovie;
    // A null handle is a request to clear, not an error: the ref goes back to its empty state,
    // which GetRef then reports as type 0 with a null handle.
    if (!dataRef) {
        m->*which = MediaDataRef{};
        return QTReportMoviesError(noErr);
    }
    if (!IsHandleValid(dataRef))
        return QTReportMoviesError(nilHandleErr);
    const UInt8* p = reinterpret_cast<const UInt8*>(*dataRef);
    m->*which = MediaDataRef{type, std::vector<UInt8>(p, p + GetHandleSize(dataRef)), 0};
    return QTReportMoviesError(noErr);
}

// Both results are optional. A ref that was never set is no error: the type comes back as 0 and
// the handle as null, with noErr.
OSErr GetRef(Movie theMovie, MediaDataRef MovieRecord::*which, Handle* out, OSType* type)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return invalidMovie;
    const MediaDataRef& r = m->*which;
    if (type)
        *type = r.type;
    if (out) {
        *out = nullptr;
        // The type, not the byte count, decides whether a ref exists. A ref stored with type 0
        // therefore reads back without a handle, even if bytes were given for it.
        if (r.type)
            if (const OSErr err = CopyOut(r.bytes, out))
                return QTReportMoviesError(err);
    }
    return QTReportMoviesError(noErr);
}

// A track without media counts as not visual, and the null test has to come first because the
// handler type is read through the media.
bool IsVisual(const TrackRecord* t)
{
    return t->media && MediaTypeHasCharacteristic(t->media->handlerType, FourCC("eyes"));
}

}   // namespace

OSErr SetMoviePropertyAtom(Movie theMovie, QTAtomContainer propertyAtom)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return invalidMovie;
    // Null removes the atom. The flag is kept apart from the bytes so that a stored container of
    // zero length still differs from having none.
    if (!propertyAtom) {
        m->hasPropertyAtom = false;
        m->propertyAtom.clear();
        return QTReportMoviesError(noErr);
    }
    if (!IsHandleValid(propertyAtom))
        return QTReportMoviesError(nilHandleErr);
    const UInt8* p = reinterpret_cast<const UInt8*>(*propertyAtom);
    m->propertyAtom.assign(p, p + GetHandleSize(propertyAtom));
    m->hasPropertyAtom = true;
    return QTReportMoviesError(noErr);
}

// On success the caller receives a container of its own in both cases, a fresh empty one or a
// copy, so edits to it reach the movie only through SetMoviePropertyAtom.
OSErr GetMoviePropertyAtom(Movie theMovie, QTAtomContainer* propertyAtom)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return invalidMovie;
    if (!propertyAtom)
        return QTReportMoviesError(paramErr);
    *propertyAtom = nullptr;
    // With no atom stored, the caller still gets a usable empty container rather than null.
    if (!m->hasPropertyAtom)
        return QTReportMoviesError(QTNewAtomContainer(propertyAtom));
    // Copying into a local first keeps *propertyAtom null when the copy fails.
    Handle h = nullptr;
    if (const OSErr err = CopyOut(m->propertyAtom, &h))
        return QTReportMoviesError(err);
    *propertyAtom = h;
    return QTReportMoviesError(noErr);
}

// Only two properties of the visual class are answered. The getter accepts a buffer larger than
// the value and reports the size used, while QTSetMovieProperty wants the exact size: for the
// four-byte aperture mode, 8 passes here and fails there.
OSErr QTGetMovieProperty(Movie theMovie, QTPropertyClass inPropClass, QTPropertyID inPropID, ByteCount inPropValueSize,
                         QTPropertyValuePtr outPropValueAddress, ByteCount* outPropValueSizeUsed)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return invalidMovie;
    if (inPropClass != kQTPropertyClass_Visual)
        return QTReportMoviesError(kQTPropertyNotSupportedErr);
    if (inPropID == kQTVisualPropertyID_HasApertureModeDimensions) {
        if (inPropValueSize < sizeof(Boolean) || !outPropValueAddress)
            return QTReportMoviesError(kQTPropertyBadValueSizeErr);
        *static_cast<Boolean*>(outPropValueAddress) = m->hasApertureModes;
        if (outPropValueSizeUsed)
            *outPropValueSizeUsed = sizeof(Boolean);
        return QTReportMoviesError(noErr);
    }
    if (inPropID == kQTVisualPropertyID_ApertureMode) {
        if (inPropValueSize < sizeof(OSType) || !outPropValueAddress)
            return QTReportMoviesError(kQTPropertyBadValueSizeErr);
        // Copied bytewise because the caller's untyped buffer need not be aligned for an OSType.
        std::memcpy(outPropValueAddress, &m->apertureMode, sizeof(OSType));
        if (outPropValueSizeUsed)
            *outPropValueSizeUsed = sizeof(OSType);
        return QTReportMoviesError(noErr);
    }
    return QTReportMoviesError(kQTPropertyNotSupportedErr);
}

// Values are checked before anything is stored, so a rejected call leaves the movie as it was.
// Neither property touches the tracks; GenerateMovieApertureModeDimensions is what fills in their
// dimensions.
OSErr QTSetMovieProperty(Movie theMovie, QTPropertyClass inPropClass, QTPropertyID inPropID, ByteCount inPropValueSize,
                         ConstQTPropertyValuePtr inPropValueAddress)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return invalidMovie;
    if (inPropClass != kQTPropertyClass_Visual)
        return QTReportMoviesError(kQTPropertyNotSupportedErr);
    if (inPropID == kQTVisualPropertyID_HasApertureModeDimensions) {
        if (inPropValueSize != sizeof(Boolean) || !inPropValueAddress)
            return QTReportMoviesError(kQTPropertyBadValueSizeErr);
        // Comparing with 0 turns any nonzero byte into true, so the stored flag holds a plain
        // bool.
        m->hasApertureModes = *static_cast<const Boolean*>(inPropValueAddress) != 0;
        return QTReportMoviesError(noErr);
    }
    if (inPropID == kQTVisualPropertyID_ApertureMode) {
        if (inPropValueSize != sizeof(OSType) || !inPropValueAddress)
            return QTReportMoviesError(kQTPropertyBadValueSizeErr);
        OSType mode;
        std::memcpy(&mode, inPropValueAddress, sizeof(mode));
        // Just these four modes are accepted; another code gives paramErr and keeps the previous
        // mode.
        if (mode != kQTApertureMode_Classic && mode != kQTApertureMode_CleanAperture &&
            mode != kQTApertureMode_ProductionAperture && mode != kQTApertureMode_EncodedPixels)
            return QTReportMoviesError(paramErr);
        m->apertureMode = mode;
        return QTReportMoviesError(noErr);
    }
    return QTReportMoviesError(kQTPropertyNotSupportedErr);
}

// Gives each visual track the same size for all its aperture entries, taken from the track's
// current width and height. Dimensions already there are overwritten, and a later change of track
// size is not followed until this is called again.
OSErr GenerateMovieApertureModeDimensions(Movie theMovie)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return invalidMovie;
    for (TrackRecord* t : m->tracks) {
        if (!IsVisual(t))
            continue;
        for (auto& dims : t->aperture) {
            dims[0] = t->width;
            dims[1] = t->height;
        }
        t->hasAperture = true;
    }
    // Set even when the movie has no visual track, so the flag alone does not prove that some
    // track has dimensions.
    m->hasApertureModes = true;
    return QTReportMoviesError(noErr);
}

OSErr SetMovieDefaultDataRef(Movie theMovie, Handle dataRef, OSType dataRefType)
{
    return SetRef(theMovie, &MovieRecord::defaultRef, dataRef, dataRefType);
}

OSErr GetMovieDefaultDataRef(Movie theMovie, Handle* outDataRef, OSType* outDataRefType)
{
    return GetRef(theMovie, &MovieRecord::defaultRef, outDataRef, outDataRefType);
}

OSErr SetMovieAnchorDataRef(Movie theMovie, Handle dataRef, OSType dataRefType)
{
    return SetRef(theMovie, &MovieRecord::anchorRef, dataRef, dataRefType);
}

OSErr GetMovieAnchorDataRef(Movie theMovie, Handle* outDataRef, OSType* outDataRefType, SInt32* outFlags)
{
    // No flags are stored for the anchor, so the answer is 0, written before the movie is looked
    // up and thus also when invalidMovie is returned.
    if (outFlags)
        *outFlags = 0;
    return GetRef(theMovie, &MovieRecord::anchorRef, outDataRef, outDataRefType);
}

// Returns the movie's own user data reference, not a copy. Null stands for an invalid movie, as
// there is no error code to return.
UserData GetMovieUserData(Movie theMovie)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return nullptr;
    QTReportMoviesError(noErr);
    return m->userData;
}

// Finds the index-th item of one type, counting from 1 among items of that type alone. With items
// of types A, B, A, index 2 of A is the third item. A null data handle turns the call into a test
// for existence.
OSErr GetUserData(UserData theUserData, Handle data, OSType udType, SInt32 index)
{
    // The reference is looked up among the live records before use, so one that is not registered
    // ends in paramErr instead of being dereferenced.
    UserDataRecord* u = TLiveObjectRegistry<UserDataRecord>::Find(uintptr_t(theUserData));
    if (!u)
        return QTReportMoviesError(paramErr);
    if (data && !IsHandleValid(data))
        return QTReportMoviesError(nilHandleErr);
    SInt32 seen = 0;
    // The && order matters: seen goes up only on a matching type. An index of 0 or less never
    // equals it, so the search ends in userDataItemNotFound.
    for (const auto& item : u->items)
        if (item.first == udType && ++seen == index) {
            if (data) {
                // Resizing can move the block, so *data must be read only after this call. It
                // returns no result, hence the MemError check.
                SetHandleSize(data, Size(item.second.size()));
                if (MemError() != noErr)
                    return QTReportMoviesError(memFullErr);
                // An empty item leaves a zero-length handle, and the copy is skipped because an
                // empty vector may have a null data pointer.
                if (!item.second.empty())
                    std::memcpy(*data, item.second.data(), item.second.size());
            }
            return QTReportMoviesError(noErr);
        }
    return QTReportMoviesError(userDataItemNotFound);
}
