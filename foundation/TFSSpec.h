#pragma once
// The value naming a file or folder on a mounted volume, whether or not the item exists yet:
// {volume, directory id, name, cached FSRef of the folder, cache flag}. An empty name denotes the folder
// (volume, directory id) itself. Failures are thrown as LException with the File Manager code.

#include "foundation/TCFString.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CoreFoundation/CFURL.h>
#include <MacTypes.h>

#include <vector>

class TFSSpec {
public:
    TFSSpec();
    /// Copies volume, directory id and name; the folder cache is not copied.
    TFSSpec(const TFSSpec& other);
    /// As the copy, taking the name over.
    TFSSpec(TFSSpec&& other) noexcept;
    explicit TFSSpec(const FSRef& ref);
    /// The item `name` in that folder, canonicalised; -50 when the FSRef is not a folder.
    TFSSpec(const FSRef& folder, const TCFString& name);
    TFSSpec(SInt16 volume, SInt32 directoryID, const TCFString& name);
    /// The folder itself; -43 when it does not exist.
    TFSSpec(SInt16 volume, SInt32 directoryID);
    explicit TFSSpec(const FSSpec& location);
    explicit TFSSpec(CFURLRef url);
    /// A file URL ("scheme://...") or a POSIX path, as UTF-8.
    explicit TFSSpec(const char* text);
    /// From a directory iterator's record: a folder gives the folder form.
    TFSSpec(const FSCatalogInfo& info, const HFSUniStr255& name);
    /// `other`'s directory id and name on another volume; -43 when no such item exists there.
    TFSSpec(const TFSSpec& other, SInt16 volume);
    ~TFSSpec() = default;

    /// Copies all five fields, the folder cache included.
    TFSSpec& operator=(const TFSSpec& other);
    /// Same volume, directory id and (exactly) the same name; the cache takes no part.
    bool operator==(const TFSSpec& other) const;
    bool operator!=(const TFSSpec& other) const { return !(*this == other); }

    SInt16 GetVolume() const { return mVolume; }
    SInt32 GetDirectoryID() const { return mDirectoryID; }
    bool IsValid() const { return mDirectoryID != 0; }
    /// The name; for the folder form, the folder's own name (empty when it cannot be read).
    TCFString GetName() const;
    /// The name as held (empty for the folder form).
    const TCFString& GetRawName() const { return mName; }
    void SetName(const TCFString& name);
    SInt32 GetParentDirID() const;

    OSErr GetDirectoryFSRef(FSRef* out) const;
    bool GetFSRef(FSRef* out) const;
    FSRef MakeFSRef() const;
    bool Exists() const;
    FSRef GetParentFSRef() const;
    bool TryGetParentFSRef(FSRef* out) const;
    FSSpec GetFSSpec() const;
    /// The path text in the given style; "" when nothing could be made.
    TCFString CopyPath(CFURLPathStyle style = kCFURLPOSIXPathStyle) const;
    TCFString CopyDisplayName() const;

    bool IsDirectory() const;
    bool IsVolumeRoot() const;
    bool IsLocked() const;
    /// Returns the previous state.
    bool SetLocked(bool locked);
    bool IsInvisible() const;
    bool IsPackage() const;
    OSType GetFileType() const;
    OSType GetFileCreator() const;
    void GetCreatorAndType(OSType* creator, OSType* type) const;
    void SetTypeAndCreator(OSType creator, OSType type);
    OSErr GetFinderInfo(FileInfo* out) const;
    void GetCatalogInfo(FSCatalogInfoBitmap bitmap, FSCatalogInfo* info) const;
    void SetCatalogInfo(FSCatalogInfoBitmap bitmap, const FSCatalogInfo* info);
    SInt64 GetForkSize(bool resourceFork) const;
    SInt64 GetPhysicalSize() const;
    /// The 8 bytes of the UTCDateTime as one host-order value.
    UInt64 GetContentModDate() const;
    UInt32 GetNodeID() const;
    static bool IsPackageRef(const FSRef& ref);

    // Creating, renaming, moving, deleting.
    void CreateFile(OSType creator, OSType type) const;
    /// The location becomes the new folder (folder form); returns its directory id.
    SInt32 CreateFolder();
    TFSSpec Rename(const TCFString& newName) const;
    /// Into another folder of the same volume, with a free name; -50 for another volume.
    TFSSpec MoveTo(const TFSSpec& destination) const;
    OSStatus MoveToTrash() const;
    /// 0, -43 when the item does not exist, or the error (thrown when asked).
    OSErr Delete(bool throwOnError, bool recursive) const;
    void EmptyFolder() const;
    static void CreateSymbolicLink(const TCFString& target, const TFSSpec& link);
    /// A location for a free name next to this one ("name[n].ext").
    TFSSpec GetUniqueSpec() const;
    bool IsWritable() const;
    bool ContainsNoFiles() const;

    // Aliases and data references.
    TFSSpec ResolveAliasFile(bool allowUI) const;
    static OSErr ResolveAlias(AliasHandle alias, TFSSpec* out);
    OSErr NewAliasMinimal(AliasHandle* out) const;
    void CreateAliasFile(const TFSSpec& aliasFile, OSType creator, OSType type) const;
    static OSErr FromDataRef(Handle dataRef, OSType type, TFSSpec* out);
    static TCFString ConvertPathStyle(const TCFString& path, CFURLPathStyle from, CFURLPathStyle to);

    // Standard folders: the default (invalid) location when the folder cannot be found.
    static TFSSpec FindFolder(SInt16 domain, OSType type, bool create);
    static TFSSpec GetApplicationSupportFolder(bool local, bool create);
    static TFSSpec GetPreferencesFolder(bool create);
    static TFSSpec GetDesktopFolder(bool create);
    static TFSSpec GetDocumentsFolder(bool create);
    static TFSSpec GetMusicFolder(bool create);
    static TFSSpec GetPicturesFolder(bool create);
    static TFSSpec GetMoviesFolder(bool create);
    static TFSSpec GetDtopFolder();
    static TFSSpec GetApplicationSupportItem(bool local, const TCFString& name, bool create);
    static TFSSpec NewTemporaryItem(SInt16 volume);
    bool IsInTemporaryFolder() const;
    bool IsInTrash() const;
    bool IsInside(const TFSSpec& folder) const;
    static void DeleteTemporaryItems(ConstStr255Param prefix);

    // Listing.
    void ListDirectory(std::vector<TFSSpec>& items, bool filesOnly) const;
    /// The same listing, and for each item appended the catalog information the listing read of it (node
    /// flags, volume, parent and node ids, content modification date, data sizes), one entry per item.
    void ListDirectory(std::vector<TFSSpec>& items, bool filesOnly, std::vector<FSCatalogInfo>* infos) const;
    static void ListDirectoryRecursive(std::vector<TFSSpec>& items, int depth, bool includeInvisible);

    // Volumes.
    TCFString GetVolumeName() const;
    static SInt64 GetVolumeFreeBytes(SInt16 volume);
    static bool IsVolumeLocked(SInt16 volume);
    static int GetFileSystemKind(UInt16 fileSystemID, UInt16 signature);
    int GetVolumeKind() const;
    bool IsAppleShareVolume() const;
    bool GetVolumeKindFlag() const;
    static bool GetVolumeKindFlag(SInt16 volume);
    TCFString GetFileSystemName() const;
    TCFString GetIllegalNameCharacters() const;

private:
    void Canonicalise();
    void FromFSRef(const FSRef& ref);
    bool ReadCatalog(FSCatalogInfoBitmap bitmap, FSCatalogInfo& info) const;
    bool HasName() const { return !mName.IsEmpty(); }

    SInt16 mVolume;
    SInt32 mDirectoryID;
    TCFString mName;
    mutable FSRef mFolderRef;
    mutable bool mFolderRefValid;
};
