#pragma once
// The raw-audio data handlers 'AC-3' and 'DTS ': a recording named by an alias, served as the virtual AIFC
// file "audio.aif" of its stream decoded to stereo float. Both share one dispatcher.

#include "CQTBigFile.h"

#include "components/datahandlers/DataHandlerFrame.h"

#include <QuickTime/Components.h>

#include <MacTypes.h>

/// Instance storage, an allocated block: the self instance, the instance's subtype and the owned file.
struct AudioStreamDataHandlerStorage {
    ComponentInstance self;
    OSType subtype;
    CQTBigFile* file;
};

class AudioStreamDataHandler : public TAliasFileDataHandler<AudioStreamDataHandler, AudioStreamDataHandlerStorage*> {
public:
    /// The subtype from the instance's component; -3004 for another, -108 when the storage or the file
    /// object cannot be made. No exception leaves it.
    static ComponentResult Open(Storage storage, ComponentInstance self);
    /// Deletes the file object, which closes it, and the storage; nil storage is noErr.
    static ComponentResult Close(Storage storage, ComponentInstance self);

    static CQTBigFile* File(Storage storage) { return storage ? storage->file : nullptr; }
    static SInt64 VirtualSize(CQTBigFile& file) { return SInt64(file.GetVirtualSize()); }
    static void ReadVirtual(CQTBigFile& file, void* destination, SInt32 count, SInt64 offset)
    {
        if (offset < 0)
            ThrowLException(paramErr);
        file.ReadVirtual(destination, count, offset);
    }
    static const DataHandlerFileKind& FileKind() { return AudioDataHandlerFileKind(); }
};

class AC3DataHandler {
public:
    static constexpr OSType kSubtype = FourCC("AC-3");
    /// Registers the handler once per process, for this process only.
    static Component Register();
};

class DTSDataHandler {
public:
    static constexpr OSType kSubtype = FourCC("DTS ");
    static Component Register();
};
