#pragma once
// The iTunes-style item list of one 'meta' atom held in memory: read over borrowed bytes, edited in an
// owned calloc'ed buffer that grows in 4096-byte steps.

#include <CoreFoundation/CoreFoundation.h>
#include <MacTypes.h>

#include <cstdint>

/// What the "iTunMOVI" property list is built from; every string must be present (empty is allowed).
struct MetaMovieInfo {
    SInt64 fileSize;
    CFStringRef flavor;
    bool highDefinition;
    CFStringRef screenFormat;
    CFStringRef soundtrack;
    CFStringRef cast;          // names, one per line
    CFStringRef codirectors;   // names, one per line
    CFStringRef copyWarning;
    CFStringRef directors;
    CFStringRef producers;
    CFStringRef screenwriters;
    CFStringRef studio;
};

class CMetaItemList {
public:
    static constexpr UInt32 kTypeBytes = 0;
    static constexpr UInt32 kTypeUTF8 = 1;
    static constexpr UInt32 kTypeUTF16 = 2;
    static constexpr UInt32 kTypeJPEG = 13;
    static constexpr UInt32 kTypePNG = 14;
    static constexpr UInt32 kTypeSigned = 21;
    static constexpr UInt32 kTypeUnsigned = 22;
    static constexpr UInt32 kTypeBMP = 27;
    static constexpr long kNewListLength = 54;

    /// A new empty list.
    CMetaItemList();
    /// Borrows a valid atom (or copies it when copy is asked); anything else gives a new empty list.
    CMetaItemList(const void* atom, long length, bool copy);
    ~CMetaItemList();
    CMetaItemList(const CMetaItemList&) = delete;
    CMetaItemList& operator=(const CMetaItemList&) = delete;

    bool IsValid() const;
    bool IsOwned() const { return mOwned; }
    long GetCapacity() const { return mCapacity; }
    const UInt8* GetBuffer() const { return mBuffer; }
    /// The buffer and its atom's size when it begins with a 'meta' header, else null and 0.
    const UInt8* GetMetaAtom(long* size) const;

    // Look-ups. A 4-byte key is a four-character key; any other key names a free-form item's mean.
    const UInt8* FindItemData(const void* key, long keyLength, const void* name, long nameLength, UInt32* type,
                              UInt16* country, UInt16* language, long* length) const;
    const UInt8* FindItem(OSType key, UInt32* type, long* length) const;
    bool GetIntegerItem(const void* key, long keyLength, const void* name, long nameLength, SInt64* value) const;
    bool GetIntegerItem(OSType key, SInt64* value) const;
    void GetStringItem(const void* key, long keyLength, const void* name, long nameLength, char* destination,
                       long size) const;
    void GetStringItem(OSType key, char* destination, long size) const;
    /// Never null; the caller releases it.
    CFStringRef CopyStringItem(const void* key, long keyLength, const void* name, long nameLength) const;
    CFStringRef CopyStringItem(OSType key) const;
    /// The 'data' children of at least 16 bytes of the item that starts at item.
    static long CountDataAtoms(const UInt8* item);

    // Editing, owned lists only: -50 on a borrowed list, -208 without 'ilst', 'nilP' when growth fails.
    void SetItem(const void* key, long keyLength, const void* name, long nameLength, UInt32 type, UInt16 country,
                 UInt16 language, const void* payload, long payloadLength);
    void SetIntegerItem(const void* key, long keyLength, const void* name, long nameLength, SInt64 value,
                        int byteCount);
    void SetIntegerItem(OSType key, SInt64 value, int byteCount);
    void SetStringItem(const void* key, long keyLength, const void* name, long nameLength, const char* text);
    void SetStringItem(const void* key, long keyLength, const void* name, long nameLength, CFStringRef text);
    void SetStringItem(OSType key, const char* text);
    void SetStringItem(OSType key, CFStringRef text);
    void SetBytesItem(const void* key, long keyLength, const void* name, long nameLength, const void* bytes,
                      long length);
    void SetBytesItem(OSType key, const void* bytes, long length);

    // Typed items.
    CFStringRef CopyTitle() const;
    void SetTitle(CFStringRef text) { SetStringItem(FourCC("\xA9nam"), text); }
    CFStringRef CopyArtist() const
    {
        return CopyStringItem(FourCC("\xA9"
                                     "ART"));
    }
    void SetArtist(CFStringRef text)
    {
        SetStringItem(FourCC("\xA9"
                             "ART"),
                      text);
    }
    CFStringRef CopyAlbum() const
    {
        return CopyStringItem(FourCC("\xA9"
                                     "alb"));
    }
    void SetAlbum(CFStringRef text)
    {
        SetStringItem(FourCC("\xA9"
                             "alb"),
                      text);
    }
    CFStringRef CopyComment() const
    {
        return CopyStringItem(FourCC("\xA9"
                                     "cmt"));
    }
    void SetComment(CFStringRef text)
    {
        SetStringItem(FourCC("\xA9"
                             "cmt"),
                      text);
    }
    CFStringRef CopyGrouping() const { return CopyStringItem(FourCC("\xA9grp")); }
    void SetGrouping(CFStringRef text) { SetStringItem(FourCC("\xA9grp"), text); }
    CFStringRef CopyWriter() const;
    void SetWriter(CFStringRef text) { SetStringItem(FourCC("\xA9wrt"), text); }
    CFStringRef CopyGenre() const;
    void SetGenre(CFStringRef text) { SetStringItem(FourCC("\xA9gen"), text); }
    int GetYear() const;
    CFAbsoluteTime GetReleaseDate() const;
    void SetYear(int year);
    void SetReleaseDate(CFAbsoluteTime date);
    CFStringRef CopyDescription() const { return CopyStringItem(FourCC("desc")); }
    void SetDescription(CFStringRef text) { SetStringItem(FourCC("desc"), text); }
    CFStringRef CopyLongDescription() const { return CopyStringItem(FourCC("ldes")); }
    void SetLongDescription(CFStringRef text) { SetStringItem(FourCC("ldes"), text); }
    CFStringRef CopyTVShow() const { return CopyStringItem(FourCC("tvsh")); }
    void SetTVShow(CFStringRef text) { SetStringItem(FourCC("tvsh"), text); }
    CFStringRef CopyTVEpisodeID() const { return CopyStringItem(FourCC("tven")); }
    void SetTVEpisodeID(CFStringRef text) { SetStringItem(FourCC("tven"), text); }
    CFStringRef CopyTVNetwork() const { return CopyStringItem(FourCC("tvnn")); }
    void SetTVNetwork(CFStringRef text) { SetStringItem(FourCC("tvnn"), text); }
    SInt64 GetTVSeason() const { return IntegerOrZero(FourCC("tvsn")); }
    void SetTVSeason(SInt64 season) { SetIntegerItem(FourCC("tvsn"), season, 4); }
    SInt64 GetTVEpisode() const { return IntegerOrZero(FourCC("tves")); }
    void SetTVEpisode(SInt64 episode) { SetIntegerItem(FourCC("tves"), episode, 4); }
    bool IsCompilation() const { return IntegerOrZero(FourCC("cpil")) != 0; }
    void SetCompilation(SInt64 value) { SetIntegerItem(FourCC("cpil"), value & 0xFF, 1); }
    SInt64 GetTempo() const { return IntegerOrZero(FourCC("tmpo")); }
    void SetTempo(SInt64 tempo) { SetIntegerItem(FourCC("tmpo"), tempo, 2); }
    SInt64 GetMediaKind() const { return IntegerOrZero(FourCC("stik")); }
    void SetMediaKind(SInt64 kind) { SetIntegerItem(FourCC("stik"), kind, 1); }
    bool GetDiskNumber(int* number, int* count) const { return GetNumberPair(FourCC("disk"), 6, number, count); }
    void SetDiskNumber(int number, int count) { SetNumberPair(FourCC("disk"), 6, number, count); }
    bool GetTrackNumber(int* number, int* count) const { return GetNumberPair(FourCC("trkn"), 8, number, count); }
    void SetTrackNumber(int number, int count) { SetNumberPair(FourCC("trkn"), 8, number, count); }
    /// The picture and its kind 'PNG\0', 'JPG\0' or 'BMP\0' when longer than 16 bytes, else null.
    const UInt8* GetCoverArt(long* length, OSType* kind) const;
    void SetCoverArt(const void* bytes, long length);
    CFStringRef CopyNormalization() const;
    void SetNormalization(CFStringRef text);
    CFStringRef CopyExtendedRating() const;
    void SetExtendedRating(CFStringRef text);
    const UInt8* GetMovieInfoXML(long* length) const;
    void SetMovieInfoXML(const void* xml, long length);
    void SetMovieInfoPlist(CFPropertyListRef plist);
    void SetMovieInfo(const MetaMovieInfo& info);
    /// Succeeds only when the number and both words are there; the strings are set (empty) either way.
    bool GetCDDBIDs(int* count, CFStringRef* first, CFStringRef* second) const;
    void SetCDDBIDs(unsigned long count, CFStringRef first, CFStringRef second);
    void SetEpisode(CFStringRef text);
    void SetShow(CFStringRef text);

    // The list's own text conversions: the units written (bytes for UTF-8, without the NUL).
    /// Big-endian UTF-16 bytes to a NUL-terminated UTF-8 string of at most size bytes.
    static long UTF16BEToUTF8(const UInt8* units, long count, char* destination, long size);
    static long UTF8ToUTF16(const char* text, UInt16* destination, long capacity);
    static long UTF8ToUTF16BE(const char* text, UInt8* destination, long capacity);

private:
    void StartEmpty();
    // The 'ilst' atom's offset, or -1.
    long FindList() const;
    // The matching item's offset within the buffer and its size, or -1.
    long FindItemOffset(const void* key, long keyLength, const void* name, long nameLength, long* size) const;
    void Grow(long required);
    SInt64 IntegerOrZero(OSType key) const;
    bool GetNumberPair(OSType key, long length, int* number, int* count) const;
    void SetNumberPair(OSType key, long length, int number, int count);

    UInt8* mBuffer = nullptr;
    long mCapacity = 0;
    bool mOwned = false;
};
