#pragma once
// Apple Event Manager, the data model: a descriptor is a type and bytes; lists and records hold child
// descriptors (records and Apple events under keywords); an Apple event also holds its attributes. The
// storage behind a descriptor is the layer's own: every call checks it against the live descriptors, so a
// stale or made-up dataHandle is refused, never followed. Data is kept in this machine's byte order.

#include <MacErrors.h>
#include <MacTypes.h>

typedef FourCharCode DescType;
typedef FourCharCode AEKeyword;
typedef FourCharCode AEEventClass;
typedef FourCharCode AEEventID;
typedef SInt16 AEReturnID;
typedef SInt32 AETransactionID;

typedef struct OpaqueAEDataStorageType* AEDataStorage;
struct AEDesc {
    DescType descriptorType;
    AEDataStorage dataHandle;   // null for a null descriptor
};
typedef AEDesc AEDescList;
typedef AEDesc AERecord;
typedef AEDesc AEAddressDesc;
typedef AEDesc AppleEvent;

enum : DescType {
    typeNull = FourCC("null"),
    typeWildCard = FourCC("****"),   // as a desired type: whatever the descriptor holds
    typeAEList = FourCC("list"),
    typeAERecord = FourCC("reco"),
    typeAppleEvent = FourCC("aevt"),
    typeChar = FourCC("TEXT"),
    typeType = FourCC("type"),
    typeKeyword = FourCC("keyw"),
    typeSInt16 = FourCC("shor"),
    typeSInt32 = FourCC("long"),
    typeProcessSerialNumber = FourCC("psn "),
};

enum : AEKeyword {
    keyDirectObject = FourCC("----"),
    keyEventClassAttr = FourCC("evcl"),      // typeType
    keyEventIDAttr = FourCC("evid"),         // typeType
    keyAddressAttr = FourCC("addr"),         // the address type and bytes given to the build
    keyReturnIDAttr = FourCC("rtid"),        // typeSInt16
    keyTransactionIDAttr = FourCC("tran"),   // typeSInt32
};

enum : AEReturnID { kAutoGenerateReturnID = -1 };
enum : AETransactionID { kAnyTransactionID = 0 };

// The layer's results.
enum : OSErr {
    errAECoercionFail = -1700,     // the desired type is neither the descriptor's own nor typeWildCard
    errAEDescNotFound = -1701,     // no parameter or attribute under that keyword
    errAEWrongDataType = -1703,    // a list, record or event was needed
    errAENotAEDesc = -1704,        // the dataHandle is not a live descriptor of this layer
    errAENotAppleEvent = -1708,    // attributes exist only on Apple events
    errAEIllegalIndex = -1719,     // list index outside 1...count
    errAEBuildSyntaxError = -1740, // AEBuildAppleEvent: the error record says what and where
};

/// Makes *desc a null descriptor without disposing what it held.
void AEInitializeDesc(AEDesc* desc);
/// A descriptor of typeCode holding a copy of the bytes. typeNull gives a null descriptor; typeAEList,
/// typeAERecord and typeAppleEvent give an empty container and take no bytes (paramErr otherwise).
OSErr AECreateDesc(DescType typeCode, const void* dataPtr, Size dataSize, AEDesc* result);
/// Frees what the descriptor holds (children included) and leaves a null descriptor.
OSErr AEDisposeDesc(AEDesc* theAEDesc);
/// The byte count of a plain descriptor; 0 for null descriptors, containers and unknown storage.
Size AEGetDescDataSize(const AEDesc* theAEDesc);
/// Copies at most maximumSize of the descriptor's bytes.
OSErr AEGetDescData(const AEDesc* theAEDesc, void* dataPtr, Size maximumSize);

/// Items of a list, parameters of a record or an Apple event.
OSErr AECountItems(const AEDescList* theAEDescList, SInt32* theCount);
/// A copy of item index (from 1) and its keyword (0 for list items; theAEKeyword may be null).
OSErr AEGetNthDesc(const AEDescList* theAEDescList, SInt32 index, DescType desiredType, AEKeyword* theAEKeyword,
                   AEDesc* result);
/// A copy of the parameter under theAEKeyword of an Apple event or record.
OSErr AEGetParamDesc(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType, AEDesc* result);
/// The attribute's type and up to maximumSize of its bytes; *actualSize is its whole size. Either out
/// pointer may be null.
OSErr AEGetAttributePtr(const AppleEvent* theAppleEvent, AEKeyword theAEKeyword, DescType desiredType,
                        DescType* typeCode, void* dataPtr, Size maximumSize, Size* actualSize);
