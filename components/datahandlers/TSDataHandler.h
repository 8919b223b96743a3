#pragma once
// The transport-stream data handler ('MPTS'): a recording named by an alias, served through a CTSFile as
// the program stream "test.mpg", which QuickTime's MPEG importer reads.

#include "CTSFile.h"
#include "DataHandlerFrame.h"

#include <QuickTime/Components.h>

#include <MacTypes.h>

/// Instance storage, in a handle: the self instance and the owned file object.
struct TSDataHandlerStorage {
    ComponentInstance self;
    CTSFile* file;
};

class TSDataHandler : public TAliasFileDataHandler<TSDataHandler, TSDataHandlerStorage**> {
public:
    static constexpr OSType kSubtype = FourCC("MPTS");

    /// Registers the handler once per process, for this process only.
    static Component Register();

    /// A cleared storage with a CTSFile (cached, resolving aliases) that names no file yet; -108 when
    /// either cannot be made.
    static ComponentResult Open(Storage storage, ComponentInstance self);
    /// Deletes the file object, which closes it, and the storage.
    static ComponentResult Close(Storage storage, ComponentInstance self);

    static CTSFile* File(Storage storage)
    {
        const TSDataHandlerStorage* s = DataHandlerFrame::StorageRecord(storage);
        return s ? s->file : nullptr;
    }
    static SInt64 VirtualSize(CTSFile& file) { return file.GetSize(); }
    static void ReadVirtual(CTSFile& file, void* destination, SInt32 count, SInt64 offset)
    {
        (void)file.ReadAt(destination, count, offset);
    }
    static const DataHandlerFileKind& FileKind() { return TransportStreamDataHandlerFileKind(); }
};
