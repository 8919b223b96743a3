#pragma once
// Gestalt answers for the selectors the system asks. Unknown selectors give gestaltUndefSelectorErr.
//
// 'sysv' 0x1068 and 'sys1'/'sys2'/'sys3' 10/6/8: the system version this layer stands in for;
// 'qtim' 0x07738000: the movie services' version; 'cput' and 'cpuf' are absent (no 68k/PowerPC).

#include <MacTypes.h>

enum : OSType {
    gestaltSystemVersion = FourCC("sysv"),
    gestaltSystemVersionMajor = FourCC("sys1"),
    gestaltSystemVersionMinor = FourCC("sys2"),
    gestaltSystemVersionBugFix = FourCC("sys3"),
    gestaltQuickTimeVersion = FourCC("qtim"),
    gestaltQuickTime = FourCC("qtim"),
    gestaltPowerPCProcessorFeatures = FourCC("ppcf"),
    gestaltPhysicalRAMSizeInMegabytes = FourCC("ramm"),
    gestaltLogicalRAMSize = FourCC("lram"),
};

OSErr Gestalt(OSType selector, SInt32* response);
