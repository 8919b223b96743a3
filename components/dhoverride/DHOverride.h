#pragma once
// The alias data-handler override: a component put in front of every 'dhlr'/'alis' handler of this
// process. For a data reference whose alias is tied to a DHOverride object (its first word holds the
// object's address XOR a per-process mask), it reports each write to the object, splits the output over
// the object's segment files, reserves a header area as a 'free' atom and reports the logical size; every
// other call goes to the captured handler unchanged. The object's callbacks come from a derived class.

#include "components/dhoverride/forms/AVFileChunkInfo.h"

#include <QuickTime/QuickTimeComponents.h>

#include <LowArena.h>

#include <cstdint>

class DHOverride : public CLowArenaObject {
public:
    DHOverride();
    virtual ~DHOverride() noexcept(false);
    DHOverride(const DHOverride&) = delete;
    DHOverride& operator=(const DHOverride&) = delete;

    /// Told of every write before it reaches the file.
    virtual void WriteCallback(char* data, int32_t length, int64_t position) = 0;
    /// The current chunk information, or null; valid until the next call.
    virtual AVFileChunkInfo* GetFileChunkInfo() = 0;
    /// The size of the header area; 0 or less: none.
    virtual int64_t GetHeaderSize() = 0;

    /// Registers the overrides once per process; the first override, or 0 when there is no alias handler.
    static Component Register();
    /// Ties the alias to the object (nothing when either is null).
    static void SetAliasOverride(Handle alias, DHOverride* object);
    /// The live object the alias is tied to, or null.
    static DHOverride* GetAliasOverride(Handle alias);

    static constexpr int kTableSize = 256;
    static constexpr int kMaxCaptures = 8;
    /// How many handlers the registration captured (0 before it).
    static int CaptureCount();
    /// The mask tie words are XORed with (set at registration).
    static uint32_t TagMask();
    /// The tie word of an object: its address XOR the mask, in 32 bits.
    uint32_t TieWord() const;

    struct Storage;
    static ComponentResult Dispatch(ComponentParameters* cp, Storage* storage, int k);

    // The selector handlers, each typed by its own call.
    static ComponentResult Open(int k, ComponentInstance self);
    static ComponentResult Close(Storage* storage, ComponentInstance self);
    static ComponentResult OpenForWrite(Storage* storage);
    static ComponentResult CloseForWrite(Storage* storage);
    static ComponentResult OpenForRead(Storage* storage);
    static ComponentResult CloseForRead(Storage* storage);
    static ComponentResult SetDataRef(Storage* storage, Handle dataRef);
    static ComponentResult GetDataRef(Storage* storage, Handle* dataRef);
    static ComponentResult CompareDataRef(Storage* storage, Handle dataRef, Boolean* equal);
    static ComponentResult ResolveDataRef(Storage* storage, Handle dataRef, Boolean* wasChanged, Boolean allowUI);
    static ComponentResult GetFileSize(Storage* storage, SInt32* size);
    static ComponentResult CanUseDataRef(Storage* storage, Handle dataRef, SInt32* useFlags);
    static ComponentResult Write(Storage* storage, Ptr data, SInt32 offset, SInt32 size, DataHCompletionUPP completion,
                                 SRefCon refCon);
    static ComponentResult CreateFile(Storage* storage, OSType creator, Boolean deleteExisting);
    static ComponentResult Write64(Storage* storage, Ptr data, const wide* offset, SInt32 size,
                                   DataHCompletionUPP completion, SRefCon refCon);
    static ComponentResult GetFileSize64(Storage* storage, wide* size);
    static ComponentResult CreateFileWithFlags(Storage* storage, OSType creator, Boolean deleteExisting, UInt32 flags);

    /// The name of a missing target from the tag-14 item of a version 2 or 3 alias record, read within
    /// both the record's declared size and the handle's; -50 for anything else, and for a name that
    /// would leave its folder ("." or "..", a separator, a NUL).
    static OSErr AliasTargetName(Handle alias, HFSUniStr255& name);

private:
    static ComponentResult SwitchFile(Storage* storage, const AVFileChunkInfo& info, int64_t position);
};

/// The instance storage of one open override instance.
struct DHOverride::Storage {
    ComponentInstance self;
    ComponentInstance delegate;   // the captured handler, opened for this instance
    DHOverride* object;           // tied to the current data reference
    int32_t segmentIndex;
    int64_t segmentBase;   // stream position at which the current file begins
    int64_t lastWriteEnd;
    int64_t totalSize;   // the logical size over all files
};
using DHOverrideStorage = DHOverride::Storage;
