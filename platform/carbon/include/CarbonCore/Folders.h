#pragma once
// Folder Manager over the XDG folders of the user; the temporary-items folder is private to the user.

#include <CarbonCore/Files.h>
#include <MacTypes.h>

enum : SInt16 {
    kOnSystemDisk = -32768,
    kOnAppropriateDisk = -32767,
    kSystemDomain = -32766,
    kLocalDomain = -32765,
    kNetworkDomain = -32764,
    kUserDomain = -32763,
    kClassicDomain = -32762,
};
enum : Boolean { kDontCreateFolder = 0, kCreateFolder = 1 };

// Folder types answered here (others give -43).
inline constexpr OSType kApplicationSupportFolderType = FourCC("asup");
inline constexpr OSType kPreferencesFolderType = FourCC("pref");
inline constexpr OSType kDesktopFolderType = FourCC("desk");
inline constexpr OSType kSystemDesktopFolderType = FourCC("sdsk");
inline constexpr OSType kDocumentsFolderType = FourCC("docs");
inline constexpr OSType kMusicDocumentsFolderType = 0xB5646F63;   // first byte: the MacRoman micro sign
inline constexpr OSType kPictureDocumentsFolderType = FourCC("pdoc");
inline constexpr OSType kMovieDocumentsFolderType = FourCC("mdoc");
inline constexpr OSType kTemporaryFolderType = FourCC("temp");
inline constexpr OSType kChewableItemsFolderType = FourCC("flnt");
inline constexpr OSType kTrashFolderType = FourCC("trsh");
inline constexpr OSType kCachedDataFolderType = FourCC("cach");
inline constexpr OSType kCurrentUserFolderType = FourCC("cusr");

OSErr FSFindFolder(SInt16 vRefNum, OSType folderType, Boolean createFolder, FSRef* foundRef);
OSErr FindFolder(SInt16 vRefNum, OSType folderType, Boolean createFolder, SInt16* foundVRefNum, SInt32* foundDirID);
