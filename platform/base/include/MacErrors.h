#pragma once
// Mac OS status codes used by the system. Stand-ins return these exact values; callers compare numbers.

#include <MacTypes.h>

enum : OSStatus {
    // General
    unimpErr = -4,
    paramErr = -50,
    memFullErr = -108,
    nilHandleErr = -109,
    memWZErr = -111,
    memPurErr = -112,
    memAdrErr = -110,
    memLockedErr = -117,
    userCanceledErr = -128,
    kMPTimeoutErr = -29296,

    // File Manager
    dirFulErr = -33,
    dskFulErr = -34,
    nsvErr = -35,
    ioErr = -36,
    bdNamErr = -37,
    fnOpnErr = -38,
    eofErr = -39,
    posErr = -40,
    mFulErr = -41,
    tmfoErr = -42,
    fnfErr = -43,
    wPrErr = -44,
    fLckdErr = -45,
    vLckdErr = -46,
    fBsyErr = -47,
    dupFNErr = -48,
    opWrErr = -49,
    rfNumErr = -51,
    gfpErr = -52,
    volOffLinErr = -53,
    permErr = -54,
    wrPermErr = -61,
    dirNFErr = -120,
    tmwdoErr = -121,
    badMovErr = -122,
    wrgVolTypErr = -123,
    volGoneErr = -124,
    fidNotFound = -1300,
    fidExists = -1301,
    notAFileErr = -1302,
    diffVolErr = -1303,
    afpAccessDenied = -5000,
    afpObjectTypeErr = -5025,
    errFSBadFSRef = -1401,
    errFSNotAFolder = -1407,
    errFSForkNotFound = -1409,
    errFSNoMoreItems = -1417,
    errFSRefsDifferent = -1420,

    // Resource Manager
    resNotFound = -192,
    resFNotFound = -193,
    addResFailed = -194,
    rmvResFailed = -196,
    resAttrErr = -198,
    mapReadErr = -199,

    // Alias Manager
    nsDrvErr = -56,

    // Gestalt
    gestaltUnknownErr = -5550,
    gestaltUndefSelectorErr = -5551,

    // Thread runtime and wait results
    threadBadAppContextErr = -619,
    kLXWaitTimedOut = 28021,

    // Malformed or unsupported data
    badFormat = -208,
};
