#pragma once
// The client's side of the movie interface as the test parent calls it in a Kinoport child: one stub
// per key, bound to the child's module. References are opaque 64-bit values, sent as they are given
// (type 18), so a test can also send one with a high word. Raw calls send hand-built elements under a
// key, for requests that no typed stub would build.

#include "rpc/MxMethod.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

/// A reference of the interface as the client holds it: the value as it came.
struct CHostQT64Ref {
    uint64_t value = 0;
};
template <> struct MxWire<CHostQT64Ref> {
    using Local = CHostQT64Ref;
    static CHostQT64Ref Read(const uint8_t* element)
    {
        CHostQT64Ref ref;
        MxReadTypedValue(element, 18, &ref.value, sizeof ref.value);
        return ref;
    }
    static void Write(MxElement& c, const CHostQT64Ref& v) { c.Append(MxMakeTyped(18, &v.value, sizeof v.value)); }
};

/// A component description ('qCDe', 20 bytes) and a box ('qRec', 8 bytes) as they lie in memory.
struct CHostQT64Description {
    uint32_t type = 0, subtype = 0, manufacturer = 0, flags = 0, flagsMask = 0;
};
struct CHostQT64Box {
    int16_t top = 0, left = 0, bottom = 0, right = 0;
};
template <> struct MxWire<CHostQT64Description> : MxWireRecord<CHostQT64Description, FourCC("qCDe")> {
};
template <> struct MxWire<CHostQT64Box> : MxWireRecord<CHostQT64Box, FourCC("qRec")> {
};
/// A type-2 byte as it travels (not folded to 0 or 1).
struct CHostQT64Byte {
    uint8_t value = 0;
};
template <> struct MxWire<CHostQT64Byte> {
    using Local = CHostQT64Byte;
    static CHostQT64Byte Read(const uint8_t* element) { return {MxWireTyped<uint8_t, 2>::Read(element)}; }
    static void Write(MxElement& c, const CHostQT64Byte& v) { MxWireTyped<uint8_t, 2>::Write(c, v.value); }
};

class CHostQT64 {
public:
    /// Stubs bound to the child's module (they bind on first use).
    explicit CHostQT64(MxModule* child);
    ~CHostQT64();

    // The handle, memory and CoreFoundation methods; a failed call throws LException.
    uint64_t NewHandle(int size);
    uint64_t NewHandleClear(int size);
    uint64_t NewHandleFromData(const MxElement& data);
    void DisposeHandle(uint64_t h);
    /// The raw-pointer element the child answered.
    MxElement DerefHandle(uint64_t h);
    int16_t SetHandleSize(uint64_t h, int size);
    int GetHandleSize(uint64_t h);
    int16_t HGetState(uint64_t h, char& state);
    int16_t HSetState(uint64_t h, char state);
    int16_t HLock(uint64_t h);
    int16_t HUnlock(uint64_t h);
    int16_t SetHandleData(uint64_t h, const MxElement& data);
    MxElement GetHandleData(uint64_t h);
    /// destination: a raw-pointer element (MarshalRawPointer of memory the child can reach, or any other).
    int GetHandleData(uint64_t h, const MxElement& destination, int count);
    uint64_t CFRetain(uint64_t array);
    void CFRelease(uint64_t array);

    // The component and component-property methods. Blocks are the elements that travel.
    uint64_t FindNextComponent(uint64_t c, CHostQT64Description& description);
    uint64_t OpenComponent(uint64_t c);
    uint64_t OpenDefaultComponent(uint32_t type, uint32_t subtype);
    int32_t CallComponentCanDo(uint64_t ci, int16_t selector);
    int16_t CloseComponent(uint64_t ci);
    int16_t GetComponentInfo(uint64_t c, CHostQT64Description& description, uint64_t name, uint64_t info,
                             uint64_t icon);
    int32_t QTGetComponentPropertyInfo(uint64_t ci, uint32_t propClass, uint32_t id, uint32_t& type, uint32_t& size,
                                       uint32_t& flags);
    int32_t QTGetComponentProperty(uint64_t ci, uint32_t propClass, uint32_t id, uint32_t capacity, MxElement& value);
    int32_t QTSetComponentProperty(uint64_t ci, uint32_t propClass, uint32_t id, const MxElement& value);

    // The movie and graphics-world methods.
    uint64_t NewMovie(int flags);
    void DisposeMovie(uint64_t movie);
    int32_t GetMovieDuration(uint64_t movie);
    int32_t GetMovieTimeScale(uint64_t movie);
    void SetMovieActive(uint64_t movie, uint8_t active);
    /// The byte as it came back.
    uint8_t GetMovieActive(uint64_t movie);
    void SetMovieGWorld(uint64_t movie, uint64_t world);
    void DisposeGWorld(uint64_t world);
    void GetMovieBox(uint64_t movie, CHostQT64Box& box);

    // The atom-container methods.
    int32_t QTFindChildByID(uint64_t container, int32_t parent, int32_t type, int32_t id, int16_t& index);
    int16_t QTCopyAtomDataToMxAtom(uint64_t container, int32_t atom, uint8_t sizeOrLessOK, int32_t capacity,
                                   MxElement& data);
    int16_t QTCopyAtomDataToHandle(uint64_t container, int32_t atom, uint64_t h);
    int16_t QTCopyAtom(uint64_t container, int32_t atom, uint64_t& target);
    int16_t QTReplaceAtom(uint64_t target, int32_t targetAtom, uint64_t replacement, int32_t replacementAtom);
    int16_t QTInsertChild(uint64_t container, int32_t parent, int32_t type, int32_t id, int16_t index,
                          const MxElement& data, int32_t& newAtom);
    int16_t QTNewAtomContainer(uint64_t& container);
    int16_t QTDisposeAtomContainer(uint64_t container);

    // Methods of Kinoport-test only: its test components, movies from data references, worlds.
    int RegisterTestComponents();
    /// "get 0 non-null", "set 4 null": the count and address the property component last received.
    std::string LastPropertyCall();
    int LastCanDoSelector();
    uint64_t NewMovieFromDataRef(uint64_t dataRef, uint32_t type);
    int MovieActiveByte(uint64_t movie);
    uint64_t NewGWorld(int width, int height);

    // The movie-export and standard-compression methods, and the proxies of the client's objects. A
    // proxy reference is the class entry's type-13 value, sent as type 14 (a test may add a high word).
    uint64_t NewDataSourceProxy(const MxObjectSpec& client);
    uint64_t NewProgressProxy(const MxObjectSpec& client);
    int32_t MovieExportGetSettingsAsAtomContainer(uint64_t exporter, uint64_t& settings);
    int32_t MovieExportSetSettingsFromAtomContainer(uint64_t exporter, uint64_t settings);
    int32_t MovieExportAddDataSourceObject(uint64_t exporter, uint32_t trackType, int32_t scale, int32_t& trackID,
                                           uint64_t source);
    int32_t MovieExportSetGetMoviePropertyObject(uint64_t exporter, uint64_t source);
    int32_t MovieExportSetProgressObject(uint64_t exporter, uint64_t progress);
    int32_t MovieExportToDataRef(uint64_t exporter, uint64_t dataRef, uint32_t type, uint64_t movie, uint64_t track,
                                 int32_t start, int32_t duration);
    int32_t MovieExportFromProceduresToDataRef(uint64_t exporter, uint64_t dataRef, uint32_t type);
    int32_t ImageCodecGetSettings(uint64_t codec, uint64_t settings);
    int32_t SCRequestImageSettings(uint64_t ci);
    /// record goes as it is and comes back with what the component wrote.
    int32_t SCGetInfo(uint64_t ci, uint32_t infoType, MxElement& record);
    int32_t SCSetInfo(uint64_t ci, uint32_t infoType, const MxElement& record);
    int32_t SCGetSettingsAsAtomContainer(uint64_t ci, uint64_t& settings);
    int32_t SCSetSettingsFromAtomContainer(uint64_t ci, uint64_t settings);

    /// Sends the elements as the arguments of the method under the key; the reply's elements. Throws the
    /// child's exception or failure status as LException.
    std::vector<MxElement> Raw(const std::string& key, const std::vector<MxElement>& arguments);
    /// 'Qlkp' of the key in the child: 0 with both ids, or the status.
    int32_t Lookup(const std::string& key, uint64_t* typedEntry, uint64_t* messageEntry);

private:
    struct Stubs;
    struct ObjectStubs;
    struct ObjectStubsRelease {
        void operator()(ObjectStubs* stubs) const;
    };
    ObjectStubs& Objects();
    struct ExportStubs;
    struct ExportStubsRelease {
        void operator()(ExportStubs* stubs) const;
    };
    ExportStubs& Exports();
    MxModule* mChild;
    std::unique_ptr<Stubs> mStubs;
    std::unique_ptr<ObjectStubs, ObjectStubsRelease> mObjectStubs;
    std::unique_ptr<ExportStubs, ExportStubsRelease> mExportStubs;
    std::map<std::string, std::unique_ptr<MxMethodBinding>> mRawBindings;
};
