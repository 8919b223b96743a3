/*
 * Manages a storage handle that owns one CTSFile per instance; Open attaches it only once both
 * exist.
 */
#include "TSDataHandler.h"

#include <new>

Component TSDataHandler::Register()
{
    static CDataHandlerRegistration& sRegistration = *new CDataHandlerRegistration;
    return sRegistration.Register(kSubtype, &TSDataHandler::Dispatch);
}

ComponentResult TSDataHandler::Open(Storage, ComponentInstance self)
{
    Handle h = NewHandleClear(sizeof(TSDataHandlerStorage));
    if (!h || !*h)
        return memFullErr;
    CTSFile* file = nullptr;
    // The handle is not attached yet, so it must be disposed of here when construction throws.
    try {
        file = new CTSFile(true, true);
    } catch (...) {
        DisposeHandle(h);
        return memFullErr;
    }
    *reinterpret_cast<TSDataHandlerStorage*>(*h) = {self, file};
    SetComponentInstanceStorage(self, h);
    return noErr;
}

ComponentResult TSDataHandler::Close(Storage storage, ComponentInstance)
{
    if (!storage)
        return noErr;
    // The file goes first, as its pointer is stored in the handle.
    delete (*storage)->file;
    DisposeHandle(reinterpret_cast<Handle>(storage));
    return noErr;
}
