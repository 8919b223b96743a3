/*
 * Turns a selector number into readable text by looking it up in four tables, one for each
 * contiguous range of selectors. The range tests and the table lengths have to agree, since the
 * index is computed from the selector without a further check. Numbers outside the ranges are
 * formatted in hexadecimal, so the caller receives text in every case.
 */
#include "components/dhoverride/DataHSelectorName.h"

#include <cstdio>
#include <cstring>

namespace {

// Indexed by -1 - selector, so the order runs downwards from -1: selector -4 gives index 3, the
// version selector. Leaving out a name in the middle would shift all that follow.
const char* const kComponentNames[15] = {
    "kComponentOpenSelect",
    "kComponentCloseSelect",
    "kComponentCanDoSelect",
    "kComponentVersionSelect",
    "kComponentRegisterSelect",
    "kComponentTargetSelect",
    "kComponentUnregisterSelect",
    "kComponentGetMPWorkFunctionSelect",
    "kComponentExecuteWiredActionSelect",
    "kComponentGetPublicResourceSelect",
    "kQTGetComponentPropertyInfoSelect",
    "kQTGetComponentPropertySelect",
    "kQTSetComponentPropertySelect",
    "kQTAddComponentPropertyListenerSelect",
    "kQTRemoveComponentPropertyListenerSelect",
};
// Indexed by the selector itself. Number 0 has no name, and its entry holds the same text the
// hexadecimal format would give, which keeps the other positions aligned.
const char* const kDataHNames[82] = {
    "0x0000",
    "kDataHInitSelect",
    "kDataHGetDataSelect",
    "kDataHPutDataSelect",
    "kDataHFlushDataSelect",
    "kDataHOpenForWriteSelect",
    "kDataHCloseForWriteSelect",
    "kDataHLoadIntoRam",
    "kDataHOpenForReadSelect",
    "kDataHCloseForReadSelect",
    "kDataHSetDataRefSelect",
    "kDataHGetDataRefSelect",
    "kDataHCompareDataRefSelect",
    "kDataHTaskSelect",
    "kDataHScheduleDataSelect",
    "kDataHFinishDataSelect",
    "kDataHFlushCacheSelect",
    "kDataHResolveDataRefSelect",
    "kDataHGetFileSizeSelect",
    "kDataHCanUseDataRefSelect",
    "kDataHGetVolumeListSelect",
    "kDataHWriteSelect",
    "kDataHPreextendSelect",
    "kDataHSetFileSizeSelect",
    "kDataHGetFreeSpaceSelect",
    "kDataHCreateFileSelect",
    "kDataHGetPreferredBlockSizeSelect",
    "kDataHGetDeviceIndexSelect",
    "kDataHIsStreamingDataHandlerSelect",
    "kDataHGetDataInBufferSelect",
    "kDataHGetScheduleAheadTimeSelect",
    "kDataHSetCacheSizeLimitSelect",
    "kDataHGetCacheSizeLimitSelect",
    "kDataHGetMovieSelect",
    "kDataHAddMovieSelect",
    "kDataHUpdateMovieSelect",
    "kDataHDoesBufferSelect",
    "kDataHGetFileNameSelect",
    "kDataHGetAvailableFileSizeSelect",
    "kDataHGetMacOSFileTypeSelect",
    "kDataHGetMIMETypeSelect",
    "kDataHSetDataRefWithAnchorSelect",
    "kDataHGetDataRefWithAnchorSelect",
    "kDataHSetMacOSFileTypeSelect",
    "kDataHSetTimeBaseSelect",
    "kDataHGetInfoFlagsSelect",
    "kDataHScheduleData64Select",
    "kDataHWrite64Select",
    "kDataHGetFileSize64Select",
    "kDataHPreextend64Select",
    "kDataHSetFileSize64Select",
    "kDataHGetFreeSpace64Select",
    "kDataHAppend64Select",
    "kDataHReadAsyncSelect",
    "kDataHPollReadSelect",
    "kDataHGetDataAvailabilitySelect",
    "kDataHGetLastModifiedSelect",
    "kDataHSetLastModifiedSelect",
    "kDataHGetFileSizeAsyncSelect",
    "kDataHGetDataRefAsTypeSelect",
    "kDataHSetDataRefExtensionSelect",
    "kDataHGetDataRefExtensionSelect",
    "kDataHGetMovieWithFlagsSelect",
    "DataHSetInfo",
    "kDataHGetFileTypeOrderingSelect",
    "kDataHCreateFileWithFlagsSelect",
    "kDataHGetMIMETypeAsyncSelect",
    "kDataHGetInfoSelect",
    "kDataHSetIdleManagerSelect",
    "kDataHDeleteFileSelect",
    "kDataHSetMovieUsageFlagsSelect",
    "kDataHUseTemporaryDataRefSelect",
    "kDataHGetTemporaryDataRefCapabilitiesSelect",
    "kDataHRenameFileSelect",
    "kDataHExchangeFilesSelect",
    "kDataHMoveFileSelect",
    "kDataHGetFileNameCFStringSelect",
    "kDataHGetBufferSpecsSelect",
    "kDataHGetAvailableFileSize64Select",
    "kDataHGetDataAvailability64Select",
    "kDataHPreallocateSelect",
    "kDataHPreallocate64Select",
};
// Indexed by selector - 256: 269 gives index 13, the chapter list. The numeric entries fill the
// unnamed numbers 256 and 266 to 268, so that later names stay in place.
const char* const kDataH256Names[19] = {
    "0x0100",
    "kDataHUseTheCacheSelect",
    "kDataHDoNotUseCache",
    "kDataHPlaybackHintsSelect",
    "kDataHSetExternalCache",
    "kDataHGetExternalCache",
    "kDataHAllowASyncSelect",
    "kDataHDoNotAllowASyncSelect",
    "kDataHMasterUseTheCacheSelect",
    "kDataHMasterDoNotUseCacheSelect",
    "0x010A",
    "0x010B",
    "0x010C",
    "kDataHGetChapterListSelect",
    "kDataHPlaybackHints64Select",
    "kDataHPlaybackTimeHintsSelect",
    "kDataHGetDataRateSelect",
    "kDataHSetTimeHintsSelect",
    "kDataHGetMediaTypeIsPresentSelect",
};
// Indexed by selector - 512, covering 512 to 515.
const char* const kDataH512Names[4] = {
    "kDataHSetRateSelect",
    "kDataHSeekSelect",
    "kDataHFrameAdvanceMovie",
    "kDataHFrameRewindMovie",
};

}   // namespace

void DataHSelectorName(SInt16 selector, char* text)
{
    // Stays null when no range matches. A table entry without an initialiser would be null too and
    // would end in the numeric form as well.
    const char* name = nullptr;
    if (selector <= -1 && selector >= -15)
        name = kComponentNames[-1 - selector];
    else if (selector >= 0 && selector <= 81)
        name = kDataHNames[selector];
    else if (selector >= 256 && selector <= 274)
        name = kDataH256Names[selector - 256];
    else if (selector >= 512 && selector <= 515)
        name = kDataH512Names[selector - 512];
    // The copy includes the terminating zero but is not limited by the buffer size. The longest
    // name here has 43 characters and exactly fills the 44 bytes, so a longer one requires raising
    // kDataHSelectorNameSize.
    if (name)
        std::memcpy(text, name, std::strlen(name) + 1);
    else
        std::snprintf(text, kDataHSelectorNameSize, "0x%04X", unsigned(int32_t(selector)));
}
