/*
 * Gives each component call a typed C++ face: a wrapper takes the component instance first, adds
 * the selector constant of its family and hands its parameters to CallComponent in declaration
 * order. The returned ComponentResult only tells how the call went; answers come back through
 * pointer parameters. Nothing is kept here, so settings made by one call reach a later one only
 * through the same instance. That matters most for exporting from procedures, where sources are
 * added first, then pulled by the export call, then disposed of. SCInfoRecordSize is the one
 * function that calls no component and merely gives record sizes.
 */
#pragma once
// The selector calls of the component families the system talks to: data handlers, media handlers,
// movie exporters, standard compression, graphics importers and data codecs. Each is a one-line call
// through CallComponent, so real components and test doubles are reached the same way; the selectors
// are those the components' entry points dispatch on.

#include <QuickTime/Components.h>
#include <QuickTime/QTAtomContainers.h>
#include <QuickTime/QTTypes.h>
#include <QuickTime/QuickDraw.h>

#include <CarbonCore/Files.h>
#include <CoreFoundation/CFString.h>
#include <MacTypes.h>

// These names are all aliases of ComponentInstance, so the compiler accepts one kind where another
// is meant. The selectors do not tell them apart either: 1 is kDataHInitSelect,
// kMovieImportHandleSelect, kGraphicsImportSetDataReferenceSelect and kDataCodecDecompressSelect
// at once. The caller has to pair every call with an instance of the right family.
typedef ComponentInstance DataHandler;
typedef ComponentInstance MediaHandler;
typedef ComponentInstance MovieExportComponent;
typedef ComponentInstance GraphicsImportComponent;
typedef ComponentInstance DataCodecComponent;

// Types and subtypes share this list: the last three are subtypes that go with the type 'scdi'. A
// code is exactly four characters, so the trailing space of 'eat ' is part of it and has to stay.
enum : OSType {
    DataHandlerType = FourCC("dhlr"),
    MediaHandlerType = FourCC("mhlr"),
    MovieImportType = FourCC("eat "),
    MovieExportType = FourCC("spit"),
    GraphicsImporterComponentType = FourCC("grip"),
    DataCompressorComponentType = FourCC("dcom"),
    DataDecompressorComponentType = FourCC("ddec"),
    StandardCompressionType = FourCC("scdi"),
    StandardCompressionSubType = FourCC("imag"),
    StandardCompressionSubTypeSound = FourCC("soun"),
    StandardCompressionSubTypeAudio = FourCC("audi"),
};

// ---- Data handlers

enum : SInt16 {
    // The numbers are the contract with the handlers' entry points, so an entry may be added but
    // an existing one never renumbered. The list has gaps, from 81 to 257, 265 to 269 and 274 to
    // 512. Many selectors have no wrapper below; such a call can still be made by giving the
    // selector to CallComponent directly.
    kDataHInitSelect = 1,
    kDataHGetDataSelect = 2,
    kDataHPutDataSelect = 3,
    kDataHFlushDataSelect = 4,
    kDataHOpenForWriteSelect = 5,
    kDataHCloseForWriteSelect = 6,
    kDataHLoadIntoRamSelect = 7,
    kDataHOpenForReadSelect = 8,
    kDataHCloseForReadSelect = 9,
    kDataHSetDataRefSelect = 10,
    kDataHGetDataRefSelect = 11,
    kDataHCompareDataRefSelect = 12,
    kDataHTaskSelect = 13,
    kDataHScheduleDataSelect = 14,
    kDataHFinishDataSelect = 15,
    kDataHFlushCacheSelect = 16,
    kDataHResolveDataRefSelect = 17,
    kDataHGetFileSizeSelect = 18,
    kDataHCanUseDataRefSelect = 19,
    kDataHGetVolumeListSelect = 20,
    kDataHWriteSelect = 21,
    kDataHPreextendSelect = 22,
    kDataHSetFileSizeSelect = 23,
    kDataHGetFreeSpaceSelect = 24,
    kDataHCreateFileSelect = 25,
    kDataHGetPreferredBlockSizeSelect = 26,
    kDataHGetDeviceIndexSelect = 27,
    kDataHIsStreamingDataHandlerSelect = 28,
    kDataHGetDataInBufferSelect = 29,
    kDataHGetScheduleAheadTimeSelect = 30,
    kDataHSetCacheSizeLimitSelect = 31,
    kDataHGetCacheSizeLimitSelect = 32,
    kDataHGetMovieSelect = 33,
    kDataHAddMovieSelect = 34,
    kDataHUpdateMovieSelect = 35,
    kDataHDoesBufferSelect = 36,
    kDataHGetFileNameSelect = 37,
    kDataHGetAvailableFileSizeSelect = 38,
    kDataHGetMacOSFileTypeSelect = 39,
    kDataHGetMIMETypeSelect = 40,
    kDataHSetDataRefWithAnchorSelect = 41,
    kDataHGetDataRefWithAnchorSelect = 42,
    kDataHSetMacOSFileTypeSelect = 43,
    kDataHSetTimeBaseSelect = 44,
    kDataHGetInfoFlagsSelect = 45,
    kDataHScheduleData64Select = 46,
    kDataHWrite64Select = 47,
    kDataHGetFileSize64Select = 48,
    kDataHPreextend64Select = 49,
    kDataHSetFileSize64Select = 50,
    kDataHGetFreeSpace64Select = 51,
    kDataHAppend64Select = 52,
    kDataHReadAsyncSelect = 53,
    kDataHPollReadSelect = 54,
    kDataHGetDataAvailabilitySelect = 55,
    kDataHGetLastModifiedSelect = 56,
    kDataHSetLastModifiedSelect = 57,
    kDataHGetFileSizeAsyncSelect = 58,
    kDataHGetDataRefAsTypeSelect = 59,
    kDataHSetDataRefExtensionSelect = 60,
    kDataHGetDataRefExtensionSelect = 61,
    kDataHGetMovieWithFlagsSelect = 62,
    kDataHSetInfoSelect = 63,
    kDataHGetFileTypeOrderingSelect = 64,
    kDataHCreateFileWithFlagsSelect = 65,
    kDataHGetMIMETypeAsyncSelect = 66,
    kDataHGetInfoSelect = 67,
    kDataHSetIdleManagerSelect = 68,
    kDataHDeleteFileSelect = 69,
    kDataHSetMovieUsageFlagsSelect = 70,
    kDataHUseTemporaryDataRefSelect = 71,
    kDataHGetTemporaryDataRefCapabilitiesSelect = 72,
    kDataHRenameFileSelect = 73,
    kDataHExchangeFilesSelect = 74,
    kDataHMoveFileSelect = 75,
    kDataHGetFileNameCFStringSelect = 76,
    kDataHGetBufferSpecsSelect = 77,
    kDataHGetAvailableFileSize64Select = 78,
    kDataHGetDataAvailability64Select = 79,
    kDataHPreallocateSelect = 80,
    kDataHPreallocate64Select = 81,
    kDataHUseTheCacheSelect = 257,
    kDataHDoNotUseCacheSelect = 258,
    kDataHPlaybackHintsSelect = 259,
    kDataHSetExternalCacheSelect = 260,
    kDataHGetExternalCacheSelect = 261,
    kDataHAllowASyncSelect = 262,
    kDataHDoNotAllowASyncSelect = 263,
    kDataHMasterUseTheCacheSelect = 264,
    kDataHMasterDoNotUseCacheSelect = 265,
    kDataHGetChapterListSelect = 269,
    kDataHPlaybackHints64Select = 270,
    kDataHPlaybackTimeHintsSelect = 271,
    kDataHGetDataRateSelect = 272,
    kDataHSetTimeHintsSelect = 273,
    kDataHGetMediaTypeIsPresentSelect = 274,
    kDataHSetRateSelect = 512,
    kDataHSeekSelect = 513,
    kDataHFrameAdvanceMovieSelect = 514,
    kDataHFrameRewindMovieSelect = 515,
};


// What DataHCanUseDataRef answers.
enum : SInt32 {
    // These are single bits that arrive combined, so test them with a mask and not by equality. A
    // handler that can both read and write answers 1 + 8 = 9, and 137 if it also sets
    // kDataHMustCheckDataRef (128).
    kDataHCanRead = 1 << 0,
    kDataHSpecialRead = 1 << 1,
    kDataHSpecialReadFile = 1 << 2,
    kDataHCanWrite = 1 << 3,
    kDataHSpecialWrite = 1 << 4,
    kDataHSpecialWriteFile = 1 << 5,
    kDataHCanStreamingWrite = 1 << 6,
    kDataHMustCheckDataRef = 1 << 7,
};

// refcon is the value given when the request was made, handed back untouched, so whatever it
// points to must live until the completion has run. The outcome of the transfer arrives in err;
// the result of the scheduling call covers only the request itself.
typedef void (*DataHCompletionProcPtr)(Ptr request, SRefCon refcon, OSErr err);
// The UPP is the plain function pointer under a second name, so a function can be passed as it is
// and there is no wrapper object to create or dispose of.
typedef DataHCompletionProcPtr DataHCompletionUPP;
// The fields take 16 + 4 + 4 + 4 = 28 bytes. The record stands outside the packed regions, so
// where a 64-bit integer is aligned to 8 its size rounds up to 32; take sizeof instead of adding
// up the fields.
struct DataHScheduleRecord {
    TimeRecord timeNeededBy;
    SInt32 extendedID;
    SInt32 extendedVers;
    // A 16.16 number, so 1.0 is written 0x00010000 and a plain integer 1 would be a tiny fraction.
    Fixed priority;
};
typedef DataHScheduleRecord* DataHSchedulePtr;

// The two offsets have the same type and are easily swapped: hOffset is a position in the handle,
// offset one in the data reference. With hOffset 8, offset 1000 and size 16, bytes 1000 to 1015 of
// the data go to bytes 8 to 23 of the handle, which therefore has to hold at least 24 bytes.
inline ComponentResult DataHGetData(DataHandler dh, Handle h, SInt32 hOffset, SInt32 offset, SInt32 size)
{ return CallComponent(dh, kDataHGetDataSelect, h, hOffset, offset, size); }
inline ComponentResult DataHOpenForWrite(DataHandler dh) { return CallComponent(dh, kDataHOpenForWriteSelect); }
inline ComponentResult DataHCloseForWrite(DataHandler dh) { return CallComponent(dh, kDataHCloseForWriteSelect); }
inline ComponentResult DataHOpenForRead(DataHandler dh) { return CallComponent(dh, kDataHOpenForReadSelect); }
inline ComponentResult DataHCloseForRead(DataHandler dh) { return CallComponent(dh, kDataHCloseForReadSelect); }
// Has to come before the open calls on the same instance: they take no file argument, so the
// reference set here is what tells the handler what to open.
inline ComponentResult DataHSetDataRef(DataHandler dh, Handle dataRef)
{ return CallComponent(dh, kDataHSetDataRefSelect, dataRef); }
inline ComponentResult DataHGetDataRef(DataHandler dh, Handle* dataRef)
{ return CallComponent(dh, kDataHGetDataRefSelect, dataRef); }
// The answer is in *equal and is separate from the result; look at it only after the call has
// succeeded.
inline ComponentResult DataHCompareDataRef(DataHandler dh, Handle dataRef, Boolean* equal)
{ return CallComponent(dh, kDataHCompareDataRefSelect, dataRef, equal); }
// Gives the handler processor time. Scheduled requests may depend on it to make progress and to
// have their completions called, so a caller waiting for one should keep calling this.
inline ComponentResult DataHTask(DataHandler dh) { return CallComponent(dh, kDataHTaskSelect); }
// Queues a read, so the buffer at placeToPutData must stay allocated and in place until the
// request completes or is cancelled. Note that refCon comes before the completion routine here but
// after it in DataHWrite; an entry point serving both has to read them in these different orders.
inline ComponentResult DataHScheduleData(DataHandler dh, Ptr placeToPutData, SInt32 fileOffset, SInt32 dataSize,
                                         SRefCon refCon, DataHSchedulePtr scheduleRec,
                                         DataHCompletionUPP completionRtn)
{ return CallComponent(dh, kDataHScheduleDataSelect, placeToPutData, fileOffset, dataSize, refCon, scheduleRec, completionRtn); }
// The request is named by the buffer address given when it was scheduled, so that address must be
// passed unchanged. It follows that two pending reads into the same buffer could not be told
// apart. cancel chooses between dropping the request and bringing it to its end.
inline ComponentResult DataHFinishData(DataHandler dh, Ptr placeToPutData, Boolean cancel)
{ return CallComponent(dh, kDataHFinishDataSelect, placeToPutData, cancel); }
inline ComponentResult DataHFlushCache(DataHandler dh) { return CallComponent(dh, kDataHFlushCacheSelect); }
inline ComponentResult DataHResolveDataRef(DataHandler dh, Handle theDataRef, Boolean* wasChanged,
                                           Boolean userInterfaceAllowed)
{ return CallComponent(dh, kDataHResolveDataRefSelect, theDataRef, wasChanged, userInterfaceAllowed); }
// The signed 32-bit answer can express at most 2147483647 bytes; for data that may be larger use
// DataHGetFileSize64, whose answer is a wide.
inline ComponentResult DataHGetFileSize(DataHandler dh, SInt32* fileSize)
{ return CallComponent(dh, kDataHGetFileSizeSelect, fileSize); }
inline ComponentResult DataHCanUseDataRef(DataHandler dh, Handle dataRef, SInt32* useFlags)
{ return CallComponent(dh, kDataHCanUseDataRefSelect, dataRef, useFlags); }
// When a completion routine is given the write may still be running on return, so data must not be
// freed or reused before the routine has been called.
inline ComponentResult DataHWrite(DataHandler dh, Ptr data, SInt32 offset, SInt32 size,
                                  DataHCompletionUPP completion, SRefCon refCon)
{ return CallComponent(dh, kDataHWriteSelect, data, offset, size, completion, refCon); }
inline ComponentResult DataHSetFileSize(DataHandler dh, SInt32 fileSize)
{ return CallComponent(dh, kDataHSetFileSizeSelect, fileSize); }
inline ComponentResult DataHSetMacOSFileType(DataHandler dh, OSType fileType)
{ return CallComponent(dh, kDataHSetMacOSFileTypeSelect, fileType); }
inline ComponentResult DataHCreateFile(DataHandler dh, OSType creator, Boolean deleteExisting)
{ return CallComponent(dh, kDataHCreateFileSelect, creator, deleteExisting); }
inline ComponentResult DataHGetScheduleAheadTime(DataHandler dh, SInt32* millisecs)
{ return CallComponent(dh, kDataHGetScheduleAheadTimeSelect, millisecs); }
// str is a Pascal string with a length byte first, and no capacity is passed. Supply 256 bytes (a
// Str255), which holds the longest such string: 1 length byte and 255 characters.
inline ComponentResult DataHGetFileName(DataHandler dh, StringPtr str)
{ return CallComponent(dh, kDataHGetFileNameSelect, str); }
inline ComponentResult DataHGetAvailableFileSize(DataHandler dh, SInt32* fileSize)
{ return CallComponent(dh, kDataHGetAvailableFileSizeSelect, fileSize); }
inline ComponentResult DataHGetMacOSFileType(DataHandler dh, OSType* fileType)
{ return CallComponent(dh, kDataHGetMacOSFileTypeSelect, fileType); }
// As with DataHGetFileName, the answer is a length-prefixed string of unstated limit, so the
// buffer should be 256 bytes.
inline ComponentResult DataHGetMIMEType(DataHandler dh, StringPtr mimeType)
{ return CallComponent(dh, kDataHGetMIMETypeSelect, mimeType); }
inline ComponentResult DataHGetInfoFlags(DataHandler dh, UInt32* flags)
{ return CallComponent(dh, kDataHGetInfoFlagsSelect, flags); }
// Only the file position is 64-bit, and it is passed by address; dataSize is still a signed 32-bit
// count, so one request stays below 2 GB. The selector differs from that of DataHScheduleData, so
// a handler may support one of the two and not the other.
inline ComponentResult DataHScheduleData64(DataHandler dh, Ptr placeToPutData, const wide* fileOffset,
                                           SInt32 dataSize, SRefCon refCon, DataHSchedulePtr scheduleRec,
                                           DataHCompletionUPP completionRtn)
{ return CallComponent(dh, kDataHScheduleData64Select, placeToPutData, fileOffset, dataSize, refCon, scheduleRec, completionRtn); }
// Like DataHWrite but with the position as a pointer to a wide. An entry point must not treat the
// two selectors alike, since the same argument slot holds a number in one and an address in the
// other.
inline ComponentResult DataHWrite64(DataHandler dh, Ptr data, const wide* offset, SInt32 size,
                                    DataHCompletionUPP completion, SRefCon refCon)
{ return CallComponent(dh, kDataHWrite64Select, data, offset, size, completion, refCon); }
inline ComponentResult DataHGetFileSize64(DataHandler dh, wide* fileSize)
{ return CallComponent(dh, kDataHGetFileSize64Select, fileSize); }
inline ComponentResult DataHSetFileSize64(DataHandler dh, const wide* fileSize)
{ return CallComponent(dh, kDataHSetFileSize64Select, fileSize); }
inline ComponentResult DataHCreateFileWithFlags(DataHandler dh, OSType creator, Boolean deleteExisting, UInt32 flags)
{ return CallComponent(dh, kDataHCreateFileWithFlagsSelect, creator, deleteExisting, flags); }
inline ComponentResult DataHGetFileNameCFString(DataHandler dh, CFStringRef* fileName)
{ return CallComponent(dh, kDataHGetFileNameCFStringSelect, fileName); }

// ---- Media handlers

enum : SInt16 {
    // The time-code and decoded-source selectors further down are sent to media handlers too, so
    // they share this number space. A new selector must avoid these values as well as 0x0102,
    // 0x0110, 0x7E10 and 0x7E11.
    kMediaSetGraphicsModeSelect = 0x0511,
    kMediaGetGraphicsModeSelect = 0x0512,
    kMediaHasCharacteristicSelect = 0x051A,
    kMediaGetNameSelect = 0x051D,
    kMediaGetPublicInfoSelect = 0x0101,
};

// Two uses share this list. The first four are asked of MediaHasCharacteristic, which answers yes
// or no; the last is an infoSelector for MediaGetPublicInfo, which fills a buffer.
enum : OSType {
    VisualMediaCharacteristic = FourCC("eyes"),
    AudioMediaCharacteristic = FourCC("ears"),
    kCharacteristicHasVideoFrameRate = FourCC("vfrr"),
    kCharacteristicIsAnMpegTrack = FourCC("mpeg"),
    kMediaPublicInfoOriginalRate = FourCC("orat"),   // our name for the MPEG media's frame-rate answer
};

enum : SInt16 {
    kTCGetTimeCodeAtTimeSelect = 0x0102,
    kTCGetFrameAndTimeCodeDefAtTimeSelect = 0x0110,   // ours: the 64-bit counter of 'tc64' media
};

// Time-code definitions and records, as 'tmcd' and 'tc64' descriptions hold them (host order).
enum : SInt32 {
    // Drop-frame counting skips numbers, not pictures: at 29.97 frames a second the labels 00 and
    // 01 are left out at the start of each minute except every tenth, so 00:00:59;29 is followed
    // by 00:01:00;02. Converting a frame number to a time has to take this bit into account.
    tcDropFrame = 1 << 0,
    tc24HourMax = 1 << 1,
    tcNegTimesOK = 1 << 2,
    tcCounter = 1 << 3,
};
#pragma pack(push, 2)
// The packing keeps this at 14 bytes. With natural alignment it would grow to 16, and srcRef in
// the description that embeds it would move from 34 to 36, so that descriptions read from files
// would be misread.
struct TimeCodeDef {
    SInt32 flags;
    TimeScale fTimeScale;
    // Length of one frame in units of fTimeScale. A scale of 30000 with a duration of 1001 gives
    // 30000 / 1001, about 29.97 frames a second, while numFrames holds the whole number 30 used
    // for counting.
    TimeValue frameDuration;
    UInt8 numFrames;
    UInt8 padding;
};
// The first 16 bytes match the start of the image and sound descriptions, so code may read
// dataFormat and dataRefIndex without knowing the media type. The flags at offset 16 are a field
// of their own; the tc bits above belong in timeCodeDef.flags at offset 20.
struct TimeCodeDescription {
    SInt32 descSize;
    OSType dataFormat;
    SInt32 resvd1;
    SInt16 resvd2;
    SInt16 dataRefIndex;
    SInt32 flags;
    TimeCodeDef timeCodeDef;
    // Marks where the variable part starts and is not a real array of one. The true length of the
    // description is descSize, so size and copy the handle by that and not by sizeof.
    SInt32 srcRef[1];
};
#pragma pack(pop)
static_assert(sizeof(TimeCodeDef) == 14 && offsetof(TimeCodeDescription, timeCodeDef) == 20 &&
              offsetof(TimeCodeDescription, srcRef) == 34);
typedef TimeCodeDescription* TimeCodeDescriptionPtr;
typedef TimeCodeDescriptionPtr* TimeCodeDescriptionHandle;
struct TimeCodeTime {
    UInt8 hours;
    // Mask with 0x7F before using it as a number: 0x85 means 5 minutes of a negative time, not 133
    // minutes.
    UInt8 minutes;
    UInt8 seconds;   // bit 7 of minutes: negative
    UInt8 frames;
};
// Both members cover the same four bytes, and tcCounter in the definition's flags tells which one
// is meant. Reading the other one is no conversion: on a little-endian machine a time of one hour
// and nothing else reads as counter 1.
union TimeCodeRecord {
    TimeCodeTime t;
    SInt32 counter;
};

/// The frame number at a media time of a 'tmcd' media: the 32-bit counter of the sample there plus the
/// frames elapsed since the sample's start; the definition, and the record as time or counter.
inline ComponentResult TCGetTimeCodeAtTime(MediaHandler mh, TimeValue mediaTime, SInt32* frameNum,
                                           TimeCodeDef* tcdef, TimeCodeRecord* tcdata, UserData* srcRefH)
{ return CallComponent(mh, kTCGetTimeCodeAtTimeSelect, mediaTime, frameNum, tcdef, tcdata, srcRefH); }
/// The same for 'tc64' media, whose samples hold 64-bit counters.
inline ComponentResult TCGetFrameAndTimeCodeDefAtTime(MediaHandler mh, TimeValue64 mediaTime, SInt64* frameNum,
                                                      TimeCodeDef* tcdef)
{ return CallComponent(mh, kTCGetFrameAndTimeCodeDefAtTimeSelect, mediaTime, frameNum, tcdef); }

inline ComponentResult MediaGetGraphicsMode(MediaHandler mh, SInt32* mode, RGBColor* opColor)
{ return CallComponent(mh, kMediaGetGraphicsModeSelect, mode, opColor); }
inline ComponentResult MediaSetGraphicsMode(MediaHandler mh, SInt32 mode, const RGBColor* opColor)
{ return CallComponent(mh, kMediaSetGraphicsModeSelect, mode, opColor); }
// Success of the call does not mean yes; the answer is in *hasIt and counts only when the result
// reports no error.
inline ComponentResult MediaHasCharacteristic(MediaHandler mh, OSType characteristic, Boolean* hasIt)
{ return CallComponent(mh, kMediaHasCharacteristicSelect, characteristic, hasIt); }
inline ComponentResult MediaGetName(MediaHandler mh, StringPtr name, SInt32 requestedLanguage, SInt32* actualLanguage)
{ return CallComponent(mh, kMediaGetNameSelect, name, requestedLanguage, actualLanguage); }
// infoSelector decides what type infoDataPtr has to point to. ioDataSize works both ways: the
// caller puts in the room available and reads back the size of the answer, so it must be set again
// before each call.
inline ComponentResult MediaGetPublicInfo(MediaHandler mh, OSType infoSelector, void* infoDataPtr, Size* ioDataSize)
{ return CallComponent(mh, kMediaGetPublicInfoSelect, infoSelector, infoDataPtr, ioDataSize); }

// ---- Movie importers ('eat ' components; subtype a Mac OS file type or, with the flag below, an
// upper-case file-name extension padded with spaces)

enum : SInt16 {
    kMovieImportHandleSelect = 0x0001,
    kMovieImportFileSelect = 0x0002,
    kMovieImportValidateSelect = 0x000E,
    kMovieImportGetFileTypeSelect = 0x000F,
    kMovieImportDataRefSelect = 0x0010,
    kMovieImportGetMIMETypeListSelect = 0x0012,
    kMovieImportValidateDataRefSelect = 0x0018,
};

enum : UInt32 {
    // These are bits of an importer's componentFlags, not flags for the import calls below. With
    // this one set, the subtype is an extension: a file ending in .ts is looked up as 'TS  ', with
    // two spaces to make four characters.
    movieImportSubTypeIsFileExtension = 1 << 12,   // componentFlags of an importer found by extension
    canMovieImportDataReferences = 1 << 15,
    canMovieImportValidateDataReferences = 1 << 17,
};

// Input and output flags are mixed here but use separate bits. 1, 2, 4 and 16 go into inFlags; the
// Result values 8, 32 and 64 come back in *outFlags, where 72 would mean several tracks used and
// the import complete. If movieImportResultNeedIdles comes back, the import is not finished when
// the call returns and the importer has to be given time.
enum : SInt32 {
    movieImportCreateTrack = 1,
    movieImportInParallel = 2,
    movieImportMustUseTrack = 4,
    movieImportWithIdle = 16,
    movieImportResultUsedMultipleTracks = 8,
    movieImportResultNeedIdles = 32,
    movieImportResultComplete = 64,
};

/// Adds the data's tracks to theMovie at atTime; the movie's duration grows by *addedDuration.
inline ComponentResult MovieImportDataRef(ComponentInstance ci, Handle dataRef, OSType dataRefType, Movie theMovie,
                                          Track targetTrack, Track* usedTrack, TimeValue atTime,
                                          TimeValue* addedDuration, SInt32 inFlags, SInt32* outFlags)
{ return CallComponent(ci, kMovieImportDataRefSelect, dataRef, dataRefType, theMovie, targetTrack, usedTrack, atTime, addedDuration, inFlags, outFlags); }
// usedTrack has room for one track only. When movieImportResultUsedMultipleTracks is set in
// *outFlags, find the new tracks in the movie itself and do not rely on *usedTrack.
inline ComponentResult MovieImportFile(ComponentInstance ci, const FSSpec* theFile, Movie theMovie, Track targetTrack,
                                       Track* usedTrack, TimeValue atTime, TimeValue* addedDuration, SInt32 inFlags,
                                       SInt32* outFlags)
{ return CallComponent(ci, kMovieImportFileSelect, theFile, theMovie, targetTrack, usedTrack, atTime, addedDuration, inFlags, outFlags); }
/// *valid: 0 not ours, 128 ours for sure (published scale 0-255).
inline ComponentResult MovieImportValidateDataRef(ComponentInstance ci, Handle dataRef, OSType dataRefType, UInt8* valid)
{ return CallComponent(ci, kMovieImportValidateDataRefSelect, dataRef, dataRefType, valid); }
/// A new atom container of 'mime' atoms (the caller disposes of it).
inline ComponentResult MovieImportGetMIMETypeList(ComponentInstance ci, QTAtomContainer* mimeInfo)
{ return CallComponent(ci, kMovieImportGetMIMETypeListSelect, mimeInfo); }

// ---- Movie exporters

enum : SInt16 {
    kMovieExportToHandleSelect = 0x0080,
    kMovieExportToFileSelect = 0x0081,
    kMovieExportGetAuxiliaryDataSelect = 0x0083,
    kMovieExportSetProgressProcSelect = 0x0084,
    kMovieExportSetSampleDescriptionSelect = 0x0085,
    kMovieExportDoUserDialogSelect = 0x0086,
    kMovieExportGetCreatorTypeSelect = 0x0087,
    kMovieExportToDataRefSelect = 0x0088,
    kMovieExportFromProceduresToDataRefSelect = 0x0089,
    kMovieExportAddDataSourceSelect = 0x008A,
    kMovieExportValidateSelect = 0x008B,
    kMovieExportGetSettingsAsAtomContainerSelect = 0x008C,
    kMovieExportSetSettingsFromAtomContainerSelect = 0x008D,
    kMovieExportGetFileNameExtensionSelect = 0x008E,
    kMovieExportGetShortFileTypeStringSelect = 0x008F,
    kMovieExportGetSourceMediaTypeSelect = 0x0090,
    kMovieExportSetGetMoviePropertyProcSelect = 0x0091,
    kMovieExportNewGetDataAndPropertiesProcsSelect = 0x0100,
    kMovieExportDisposeGetDataAndPropertiesProcsSelect = 0x0101,
};

// Procedures an exporter calls back: plain function pointers with the caller's reference constant.
typedef OSErr (*MovieExportGetPropertyProcPtr)(SRefCon refcon, SInt32 trackID, OSType propertyType,
                                               void* propertyValue);
// Request and answer travel in one record: the exporter fills in the track and requestedTime,
// counted in sourceTimeScale, and the source writes the data pointer, size, description and sample
// counts into the same params. refCon is the source's only way to its own state, as the procedure
// is a plain function.
typedef OSErr (*MovieExportGetDataProcPtr)(SRefCon refCon, MovieExportGetDataParams* params);
// percentDone is a 16.16 fraction from 0.0 to 1.0 in spite of its name: halfway is 0x00008000 and
// the end is 0x00010000. A non-zero return asks for the operation to be stopped.
typedef OSErr (*MovieProgressProcPtr)(Movie theMovie, SInt16 message, SInt16 whatOperation, Fixed percentDone,
                                      SRefCon refcon);
typedef MovieExportGetPropertyProcPtr MovieExportGetPropertyUPP;
typedef MovieExportGetDataProcPtr MovieExportGetDataUPP;
typedef MovieProgressProcPtr MovieProgressUPP;

// dataH is passed by value, so the exporter has to put its output in the caller's own handle,
// resizing it as needed; it cannot give back a different one. By QuickTime convention a null
// onlyThisTrack means the whole movie, and the times are in the movie's time scale.
inline ComponentResult MovieExportToHandle(MovieExportComponent ci, Handle dataH, Movie theMovie, Track onlyThisTrack,
                                           TimeValue startTime, TimeValue duration)
{ return CallComponent(ci, kMovieExportToHandleSelect, dataH, theMovie, onlyThisTrack, startTime, duration); }
inline ComponentResult MovieExportToFile(MovieExportComponent ci, const FSSpec* theFilePtr, Movie theMovie,
                                         Track onlyThisTrack, TimeValue startTime, TimeValue duration)
{ return CallComponent(ci, kMovieExportToFileSelect, theFilePtr, theMovie, onlyThisTrack, startTime, duration); }
inline ComponentResult MovieExportSetProgressProc(MovieExportComponent ci, MovieProgressUPP proc, SRefCon refcon)
{ return CallComponent(ci, kMovieExportSetProgressProcSelect, proc, refcon); }
// mediaType is needed to read desc: the handle itself does not say whether it holds an
// ImageDescription or a SoundDescription, whose layouts differ after the first 24 bytes.
inline ComponentResult MovieExportSetSampleDescription(MovieExportComponent ci, SampleDescriptionHandle desc,
                                                       OSType mediaType)
{ return CallComponent(ci, kMovieExportSetSampleDescriptionSelect, desc, mediaType); }
// Cancelling is reported in *canceled, so check it as well as the result before going on to
// export. What the user chose stays with this instance, so the export has to use the same one.
inline ComponentResult MovieExportDoUserDialog(MovieExportComponent ci, Movie theMovie, Track onlyThisTrack,
                                               TimeValue startTime, TimeValue duration, Boolean* canceled)
{ return CallComponent(ci, kMovieExportDoUserDialogSelect, theMovie, onlyThisTrack, startTime, duration, canceled); }
inline ComponentResult MovieExportGetCreatorType(MovieExportComponent ci, OSType* creator)
{ return CallComponent(ci, kMovieExportGetCreatorTypeSelect, creator); }
inline ComponentResult MovieExportToDataRef(MovieExportComponent ci, Handle dataRef, OSType dataRefType,
                                            Movie theMovie, Track onlyThisTrack, TimeValue startTime,
                                            TimeValue duration)
{ return CallComponent(ci, kMovieExportToDataRefSelect, dataRef, dataRefType, theMovie, onlyThisTrack, startTime, duration); }
// Takes no movie and no time range: everything written comes from the sources added to this
// instance with MovieExportAddDataSource, which must be done first. The sources' procedures are
// called while this runs, so their state has to stay alive until it returns.
inline ComponentResult MovieExportFromProceduresToDataRef(MovieExportComponent ci, Handle dataRef, OSType dataRefType)
{ return CallComponent(ci, kMovieExportFromProceduresToDataRefSelect, dataRef, dataRefType); }
// Call once per track to be written. The exporter chooses *trackID and passes it to both
// procedures, which lets several sources share one procedure and refCon and still be told apart.
// scale is the unit in which the source's times are counted.
inline ComponentResult MovieExportAddDataSource(MovieExportComponent ci, OSType trackType, TimeScale scale,
                                                SInt32* trackID, MovieExportGetPropertyUPP getPropertyProc,
                                                MovieExportGetDataUPP getDataProc, SRefCon refCon)
{ return CallComponent(ci, kMovieExportAddDataSourceSelect, trackType, scale, trackID, getPropertyProc, getDataProc, refCon); }
inline ComponentResult MovieExportValidate(MovieExportComponent ci, Movie theMovie, Track onlyThisTrack, Boolean* valid)
{ return CallComponent(ci, kMovieExportValidateSelect, theMovie, onlyThisTrack, valid); }
// The container given out is the caller's to dispose of. Together with the setter below it lets
// settings be stored and put into another instance without showing the dialog again.
inline ComponentResult MovieExportGetSettingsAsAtomContainer(MovieExportComponent ci, QTAtomContainer* settings)
{ return CallComponent(ci, kMovieExportGetSettingsAsAtomContainerSelect, settings); }
inline ComponentResult MovieExportSetSettingsFromAtomContainer(MovieExportComponent ci, QTAtomContainer settings)
{ return CallComponent(ci, kMovieExportSetSettingsFromAtomContainerSelect, settings); }
// The answer is a four-character code and not a string: an extension of three letters leaves one
// character of padding, which must be removed before it is joined to a file name.
inline ComponentResult MovieExportGetFileNameExtension(MovieExportComponent ci, OSType* extension)
{ return CallComponent(ci, kMovieExportGetFileNameExtensionSelect, extension); }
inline ComponentResult MovieExportGetShortFileTypeString(MovieExportComponent ci, StringPtr typeString)
{ return CallComponent(ci, kMovieExportGetShortFileTypeStringSelect, typeString); }
inline ComponentResult MovieExportGetSourceMediaType(MovieExportComponent ci, OSType* mediaType)
{ return CallComponent(ci, kMovieExportGetSourceMediaTypeSelect, mediaType); }
// This procedure serves exports from a movie, which have no source of their own to ask for
// properties. For added sources, the property procedure given to MovieExportAddDataSource plays
// that part.
inline ComponentResult MovieExportSetGetMoviePropertyProc(MovieExportComponent ci,
                                                          MovieExportGetPropertyUPP getPropertyProc, SRefCon refCon)
{ return CallComponent(ci, kMovieExportSetGetMoviePropertyProcSelect, getPropertyProc, refCon); }
// Makes a ready source out of a movie range. The usual path is to pass the returned *scale, both
// procedures and *refCon to MovieExportAddDataSource, possibly on another exporter, run
// MovieExportFromProceduresToDataRef there, then give the same values to the dispose call on this
// instance.
inline ComponentResult MovieExportNewGetDataAndPropertiesProcs(MovieExportComponent ci, OSType trackType,
                                                               TimeScale* scale, Movie theMovie, Track theTrack,
                                                               TimeValue startTime, TimeValue duration,
                                                               MovieExportGetPropertyUPP* getPropertyProc,
                                                               MovieExportGetDataUPP* getDataProc, SRefCon* refCon)
{ return CallComponent(ci, kMovieExportNewGetDataAndPropertiesProcsSelect, trackType, scale, theMovie, theTrack, startTime, duration, getPropertyProc, getDataProc, refCon); }
// Pass exactly the values the New call returned, to the instance that made them, and only after
// the export has returned, since until then the exporter may still call the procedures with this
// refCon.
inline ComponentResult MovieExportDisposeGetDataAndPropertiesProcs(MovieExportComponent ci,
                                                                   MovieExportGetPropertyUPP getPropertyProc,
                                                                   MovieExportGetDataUPP getDataProc, SRefCon refCon)
{ return CallComponent(ci, kMovieExportDisposeGetDataAndPropertiesProcsSelect, getPropertyProc, getDataProc, refCon); }

// ---- Media handlers that decode their own (muxed) samples serve an exporter's source cursor: ours.

enum : SInt16 {
    // Set far from the 0x01xx and 0x05xx selectors that media handlers also receive, while still
    // fitting the signed 16-bit type: 0x7E11 is 32273 and the limit is 32767.
    kMediaNewDecodedSourceSelect = 0x7E10,
    kMediaDisposeDecodedSourceSelect = 0x7E11,
};
/// Decoded video ('vide') or sound ('soun') of the handler's track over a movie time range, as the
/// procedures of an exporter's data source (the format as MovieExportNewGetDataAndPropertiesProcs takes it).
inline ComponentResult MediaNewDecodedSource(MediaHandler mh, OSType trackType, Movie movie, Track track,
                                             TimeValue start, TimeValue duration, SampleDescriptionHandle format,
                                             TimeScale* scale, MovieExportGetPropertyProcPtr* getProperty,
                                             MovieExportGetDataProcPtr* getData, SRefCon* refcon)
{ return CallComponent(mh, kMediaNewDecodedSourceSelect, trackType, movie, track, start, duration, format, scale, getProperty, getData, refcon); }
// Unlike the exporter's dispose call, this one gets no procedures: refcon alone identifies the
// source, so the value returned by MediaNewDecodedSource must be kept and passed back unchanged.
inline ComponentResult MediaDisposeDecodedSource(MediaHandler mh, SRefCon refcon)
{ return CallComponent(mh, kMediaDisposeDecodedSourceSelect, refcon); }


// ---- Standard compression

enum : SInt16 {
    kSCGetCompressionExtendedSelect = 0x0001,
    kSCRequestImageSettingsSelect = 0x000A,
    kSCRequestSequenceSettingsSelect = 0x000E,
    kSCGetInfoSelect = 0x0015,
    kSCSetInfoSelect = 0x0016,
    kSCGetSettingsAsAtomContainerSelect = 0x001B,
    kSCSetSettingsFromAtomContainerSelect = 0x001C,
};

// Only six of these have a record size in SCInfoRecordSize: 'sptl', 'tprl', 'drat', 'cflg', 'cdec'
// and 'clut'. The rest give 0 there, so supporting another type means adding a case to that switch
// too.
enum : OSType {
    scSpatialSettingsType = FourCC("sptl"),    // SCSpatialSettings
    scTemporalSettingsType = FourCC("tprl"),   // SCTemporalSettings
    scDataRateSettingsType = FourCC("drat"),   // SCDataRateSettings
    scColorTableType = FourCC("clut"),
    scProgressProcType = FourCC("prog"),
    scExtendedProcsType = FourCC("xprc"),
    scPreferenceFlagsType = FourCC("pref"),
    scSettingsStateType = FourCC("ssta"),
    scSequenceIDType = FourCC("sequ"),
    scWindowPositionType = FourCC("wndw"),
    scCodecFlagsType = FourCC("cflg"),
    scCodecSettingsType = FourCC("cdec"),
    scForceKeyValueType = FourCC("ksim"),
    scCompressionListType = FourCC("ctyl"),
    scCodecManufacturerType = FourCC("cmfr"),
    scAvailableCompressionListType = FourCC("avai"),
    scSoundSampleRateType = FourCC("ssrt"),
    scSoundSampleSizeType = FourCC("ssss"),
    scSoundChannelCountType = FourCC("sscc"),
    scSoundCompressionType = FourCC("ssct"),
};

enum : ComponentResult {
    scTypeNotFoundErr = -8971,   // an info type the component does not keep
    // Positive, unlike the error codes: a test for a negative result lets a cancel through as
    // success, while a test for non-zero treats it as a failure. Callers should compare with this
    // value explicitly.
    scUserCancelled = 1,         // SCRequestImageSettings: the user cancelled
};

/// The size of the record SCGetInfo writes and SCSetInfo reads for an info type (0: not kept). 'cflg' is
/// a CodecFlags; 'cdec' and 'clut' are 32-bit handle words (a copy is given out, the caller owns it).
constexpr SInt32 SCInfoRecordSize(OSType infoType)
{
    // The literals have to agree with the structures: 14, 12 and 16 are the sizes that QTTypes.h
    // asserts for the three settings records, but no assertion ties them to this switch, so change
    // both together.
    switch (infoType) {
    case scSpatialSettingsType: return 14;
    case scTemporalSettingsType: return 12;
    case scDataRateSettingsType: return 16;
    case scCodecFlagsType: return 2;
    case scCodecSettingsType:
    // Four bytes and not sizeof(Handle), which is 8 in a 64-bit process. Receive the word in a
    // 32-bit variable or a Ref32 and convert it from there; a native Handle variable would have
    // only half of its bytes written.
    case scColorTableType: return 4;
    // Zero lets a caller that handles info types generically see, before it allocates or copies
    // anything, that there is no record for this type.
    default: return 0;
    }
}

// Cancelling comes back as the result scUserCancelled, whereas MovieExportDoUserDialog reports it
// through a separate parameter.
inline ComponentResult SCRequestImageSettings(ComponentInstance ci)
{ return CallComponent(ci, kSCRequestImageSettingsSelect); }
inline ComponentResult SCRequestSequenceSettings(ComponentInstance ci)
{ return CallComponent(ci, kSCRequestSequenceSettingsSelect); }
// info is untyped and its size is not passed, so the buffer must have at least
// SCInfoRecordSize(infoType) bytes: 14 for 'sptl', 4 for 'clut'. For the two handle types the
// caller must dispose of the copy it receives.
inline ComponentResult SCGetInfo(ComponentInstance ci, OSType infoType, void* info)
{ return CallComponent(ci, kSCGetInfoSelect, infoType, info); }
// infoType alone says how info is read, so a record of the wrong kind cannot be noticed by the
// compiler. For the handle types, pass the address of a 32-bit word that holds the handle and not
// the handle itself.
inline ComponentResult SCSetInfo(ComponentInstance ci, OSType infoType, void* info)
{ return CallComponent(ci, kSCSetInfoSelect, infoType, info); }
inline ComponentResult SCGetSettingsAsAtomContainer(ComponentInstance ci, QTAtomContainer* settings)
{ return CallComponent(ci, kSCGetSettingsAsAtomContainerSelect, settings); }
inline ComponentResult SCSetSettingsFromAtomContainer(ComponentInstance ci, QTAtomContainer settings)
{ return CallComponent(ci, kSCSetSettingsFromAtomContainerSelect, settings); }

// ---- Graphics importers

enum : SInt16 {
    kGraphicsImportSetDataReferenceSelect = 0x0001,
    kGraphicsImportGetDataReferenceSelect = 0x0002,
    kGraphicsImportGetImageDescriptionSelect = 0x0007,
    kGraphicsImportGetDataOffsetAndSizeSelect = 0x0008,
    kGraphicsImportGetNaturalBoundsSelect = 0x000E,
    kGraphicsImportDrawSelect = 0x000F,
    kGraphicsImportSetGWorldSelect = 0x0010,
    kGraphicsImportGetGWorldSelect = 0x0011,
    kGraphicsImportSetDataReferenceOffsetAndLimitSelect = 0x001C,
};

// Comes first on a new importer: the bounds, description and drawing calls take no data argument
// and work on the reference set here.
inline ComponentResult GraphicsImportSetDataReference(GraphicsImportComponent ci, Handle dataRef, OSType dataReType)
{ return CallComponent(ci, kGraphicsImportSetDataReferenceSelect, dataRef, dataReType); }
inline ComponentResult GraphicsImportGetDataReference(GraphicsImportComponent ci, Handle* dataRef, OSType* dataReType)
{ return CallComponent(ci, kGraphicsImportGetDataReferenceSelect, dataRef, dataReType); }
inline ComponentResult GraphicsImportGetImageDescription(GraphicsImportComponent ci, ImageDescriptionHandle* desc)
{ return CallComponent(ci, kGraphicsImportGetImageDescriptionSelect, desc); }
// Tells where the image data lies within the data reference, which need not be the start, since a
// file may have headers before it. The second value is a length, in contrast to the limit taken by
// GraphicsImportSetDataReferenceOffsetAndLimit.
inline ComponentResult GraphicsImportGetDataOffsetAndSize(GraphicsImportComponent ci, UInt32* offset, UInt32* size)
{ return CallComponent(ci, kGraphicsImportGetDataOffsetAndSizeSelect, offset, size); }
inline ComponentResult GraphicsImportGetNaturalBounds(GraphicsImportComponent ci, Rect* naturalBounds)
{ return CallComponent(ci, kGraphicsImportGetNaturalBoundsSelect, naturalBounds); }
// Takes no destination: the picture goes to the world chosen with GraphicsImportSetGWorld, so set
// that before drawing and keep the world alive until the call returns.
inline ComponentResult GraphicsImportDraw(GraphicsImportComponent ci)
{ return CallComponent(ci, kGraphicsImportDrawSelect); }
inline ComponentResult GraphicsImportSetGWorld(GraphicsImportComponent ci, CGrafPtr port, GDHandle gd)
{ return CallComponent(ci, kGraphicsImportSetGWorldSelect, port, gd); }
inline ComponentResult GraphicsImportGetGWorld(GraphicsImportComponent ci, CGrafPtr* port, GDHandle* gd)
{ return CallComponent(ci, kGraphicsImportGetGWorldSelect, port, gd); }
// limit is the position just past the last byte and not a length: for 500 bytes of image starting
// at 1000, pass 1000 and 1500. It narrows the reference that was set, for an image embedded in a
// larger file.
inline ComponentResult GraphicsImportSetDataReferenceOffsetAndLimit(GraphicsImportComponent ci, UInt32 offset,
                                                                    UInt32 limit)
{ return CallComponent(ci, kGraphicsImportSetDataReferenceOffsetAndLimitSelect, offset, limit); }

// ---- Data codecs

enum : SInt16 {
    kDataCodecDecompressSelect = 0x0001,
    kDataCodecGetCompressBufferSizeSelect = 0x0002,
    kDataCodecCompressSelect = 0x0003,
};

// There is no output for the number of bytes produced, so the caller must know the unpacked size
// beforehand, for instance by storing it beside the packed data, and size the destination by it.
inline ComponentResult DataCodecDecompress(DataCodecComponent dc, void* srcData, UInt32 srcSize, void* dstData,
                                           UInt32 dstBufferSize)
{ return CallComponent(dc, kDataCodecDecompressSelect, srcData, srcSize, dstData, dstBufferSize); }
// Ask this before compressing and allocate *dstSize bytes: it is an upper bound for srcSize bytes
// of input, since data that does not pack well can come out larger than it went in.
inline ComponentResult DataCodecGetCompressBufferSize(DataCodecComponent dc, UInt32 srcSize, UInt32* dstSize)
{ return CallComponent(dc, kDataCodecGetCompressBufferSizeSelect, srcSize, dstSize); }
// dstBufferSize is the room available and *actualDstSize the part really used, so store or send
// only the latter. *decompressSlop is the extra room needed when the data is later unpacked within
// a single buffer.
inline ComponentResult DataCodecCompress(DataCodecComponent dc, void* srcData, UInt32 srcSize, void* dstData,
                                         UInt32 dstBufferSize, UInt32* actualDstSize, UInt32* decompressSlop)
{ return CallComponent(dc, kDataCodecCompressSelect, srcData, srcSize, dstData, dstBufferSize, actualDstSize, decompressSlop); }
