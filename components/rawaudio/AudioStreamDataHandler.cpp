/*
 * Registers two components that differ in subtype but share one dispatcher, and builds and frees
 * the storage behind their instances. Open reads the subtype back from the component to choose the
 * file class, and the storage owns that file until Close deletes both.
 */
#include "AudioStreamDataHandler.h"

#include "CQTAC3File.h"
#include "CQTDTSFile.h"

#include <new>

namespace {

// The answer of an instance opened under another subtype.
constexpr ComponentResult kWrongSubtypeErr = -3004;

// Constant-initialised, so a registration from another unit's static initialiser finds it.
constexpr ComponentRoutineUPP sDispatcher = &AudioStreamDataHandler::Dispatch;

Component RegisterAs(OSType subtype, CDataHandlerRegistration& registration)
{
    return registration.Register(subtype, sDispatcher);
}

}   // namespace

Component AC3DataHandler::Register()
{
    // Allocated once and not deleted, so the registration is still there while static destructors
    // run at exit.
    static CDataHandlerRegistration& sRegistration = *new CDataHandlerRegistration;
    return RegisterAs(kSubtype, sRegistration);
}

Component DTSDataHandler::Register()
{
    static CDataHandlerRegistration& sRegistration = *new CDataHandlerRegistration;
    return RegisterAs(kSubtype, sRegistration);
}

ComponentResult AudioStreamDataHandler::Open(Storage, ComponentInstance self)
{
    ComponentDescription description{};
    if (const OSErr err = GetComponentInfo(Component(self), &description, nullptr, nullptr, nullptr))
        return err;
    const OSType subtype = description.componentSubType;
    if (subtype != AC3DataHandler::kSubtype && subtype != DTSDataHandler::kSubtype)
        return kWrongSubtypeErr;
    auto* storage = new (std::nothrow) AudioStreamDataHandlerStorage{};
    if (!storage)
        return memFullErr;
    storage->self = self;
    storage->subtype = subtype;
    try {
        if (subtype == AC3DataHandler::kSubtype)
            storage->file = new CQTAC3File;
        else
            storage->file = new CQTDTSFile;
    } catch (...) {
        // The storage is not attached to the instance yet, so nothing else would free it.
        delete storage;
        return memFullErr;
    }
    // Attached only once the file object exists, so a failed open leaves no pointer to freed
    // storage behind.
    SetComponentInstanceStorage(self, reinterpret_cast<Handle>(storage));
    return noErr;
}

ComponentResult AudioStreamDataHandler::Close(Storage storage, ComponentInstance)
{
    if (!storage)
        return noErr;
    delete storage->file;
    delete storage;
    return noErr;
}
