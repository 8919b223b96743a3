#pragma once
// The built-in data handlers and the model's read and write paths through data handlers.

#include "MovieModel.h"

#include <QuickTime/QuickTimeComponents.h>

#include <string>
#include <vector>


// A handler opened on a data ref: FindNextComponent('dhlr', type), SetDataRef, OpenForRead. Reads go
// through ScheduleData64 without a completion procedure and are served from a sliding 1 MiB window.
struct MediaDataReader {
    ~MediaDataReader();
    DataHandler handler = nullptr;
    SInt64 fileSize = -1;   // -1: the handler does not say
    std::vector<UInt8> window;
    SInt64 windowStart = 0;
    size_t windowBytes = 0;

    static constexpr size_t kWindow = 1 << 20;
    OSErr Read(SInt64 offset, UInt8* dst, size_t size);
};

/// The path of a file URL ("file:///..." or "file://localhost/...", percent-decoded); false otherwise.
bool QTFileURLPath(const std::vector<UInt8>& url, std::string* path);

/// Opens a handler for the data ref's type and sets the ref; the instance in *dh.
OSErr OpenDataHandlerFor(OSType type, const std::vector<UInt8>& ref, DataHandler* dh);

/// Reads bytes of a media's data ref (1-based) through its reader, opened on first use.
OSErr QTReadMediaData(MediaRecord& md, SInt32 dataRefIndex, SInt64 offset, UInt8* dst, size_t size);
/// The data ref (1-based) a description (1-based) names.
SInt32 QTDataRefIndexOfDescription(const MediaRecord& md, SInt32 descriptionIndex);

// One writer for movie storage and the exporters: CreateFileWithFlags (else CreateFile), OpenForWrite,
// Write64 (else Write), CloseForWrite.
class CDataHandlerWriter {
public:
    CDataHandlerWriter() = default;
    ~CDataHandlerWriter();
    CDataHandlerWriter(const CDataHandlerWriter&) = delete;
    CDataHandlerWriter& operator=(const CDataHandlerWriter&) = delete;

    /// Opens a handler on the ref; create makes (or with deleteExisting empties) the file first, of the
    /// Finder type fileType when it is not 0.
    OSErr Open(OSType type, const std::vector<UInt8>& ref, bool create, bool deleteExisting, OSType creator,
               UInt32 createFlags, OSType fileType = 0);
    OSErr Write(SInt64 offset, const void* data, SInt32 size);
    OSErr Size(SInt64* size);
    OSErr Close();
    DataHandler Handler() const { return mHandler; }

private:
    DataHandler mHandler = nullptr;
    bool mOpen = false;
};
