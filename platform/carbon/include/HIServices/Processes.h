#pragma once
// Process Manager: this process and the file of its program.

#include <CarbonCore/Files.h>
#include <MacTypes.h>

struct ProcessSerialNumber {
    UInt32 highLongOfPSN;
    UInt32 lowLongOfPSN;
};
enum : UInt32 { kNoProcess = 0, kSystemProcess = 1, kCurrentProcess = 2 };

struct ProcessInfoRec {
    UInt32 processInfoLength;
    StringPtr processName;           // Str31, filled when not null
    ProcessSerialNumber processNumber;
    UInt32 processType;
    OSType processSignature;
    UInt32 processMode;
    Ptr processLocation;
    UInt32 processSize;
    UInt32 processFreeMem;
    ProcessSerialNumber processLauncher;
    UInt32 processLaunchDate;
    UInt32 processActiveTime;
    FSSpec* processAppSpec;          // filled when not null
};

OSErr GetCurrentProcess(ProcessSerialNumber* PSN);
// Only this process is known: another serial number gives procNotFound (-600).
OSErr GetProcessInformation(const ProcessSerialNumber* PSN, ProcessInfoRec* info);
OSStatus GetProcessBundleLocation(const ProcessSerialNumber* psn, FSRef* location);
