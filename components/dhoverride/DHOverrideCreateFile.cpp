// Creating the output file: from the alias of the current data reference, also when its target does not
// exist yet (the name then comes from the record's tag-14 item); the captured handler decides whenever
// the own attempt fails.

#include "components/dhoverride/DHOverride.h"

#include <ByteOrder.h>
#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>

#include <cstring>

namespace {

constexpr OSType kDefaultCreator = FourCC("TVOD");
constexpr FSCatalogInfoBitmap kSettableInfo = 0x1FE3;
constexpr FSCatalogInfoBitmap kFinderInfoOnly = 0x800;

void SetCreator(FSCatalogInfo& info, OSType creator)
{
    // The Finder fields are copied out and back, so everything except the creator keeps its value.
    FileInfo fi;
    std::memcpy(&fi, info.finderInfo, sizeof fi);
    fi.fileCreator = creator;
    std::memcpy(info.finderInfo, &fi, sizeof fi);
}

// A name that stays in its folder: no "." or "..", no separator, no NUL.
bool IsPlainName(const UniChar* name, uint16_t count)
{
    if (count == 1 && name[0] == '.')
        return false;
    if (count == 2 && name[0] == '.' && name[1] == '.')
        return false;
    for (uint16_t i = 0; i < count; ++i)
        if (name[i] == 0 || name[i] == ':' || name[i] == '/')
            return false;
    return true;
}

}   // namespace

// Walks the tagged items that follow the fixed part of the record until it meets tag 14. On
// failure name may already hold rejected text, so callers must test the result before using it.
OSErr DHOverride::AliasTargetName(Handle h, HFSUniStr255& name)
{
    if (!h || !*h)
        return paramErr;
    const Size handleSize = GetHandleSize(h);
    // The size at byte 4 and the version at byte 6 are two bytes each, so 8 bytes must be present
    // before either is read.
    if (handleSize < 8)
        return paramErr;
    const auto* p = reinterpret_cast<const uint8_t*>(*h);
    const int32_t total = LoadBE16(p + 4);
    const uint16_t version = LoadBE16(p + 6);
    if (total <= 7 || (version != 2 && version != 3))
        return paramErr;
    int32_t offset = version == 2 ? 150 : 58;
    // An item needs more than its 4-byte header before the declared end: a version 2 record of 154
    // bytes has no item to read, since 150 + 4 is not below 154.
    while (offset + 4 < total) {
        if (offset + 4 > handleSize)
            return paramErr;
        const uint16_t tag = LoadBE16(p + offset);
        const uint16_t rawLength = LoadBE16(p + offset + 2);
        if (rawLength & 0x8000)
            return paramErr;
        const int32_t length = rawLength;
        const int32_t end = offset + 4 + length;
        if (end > total || end > handleSize)
            return paramErr;
        if (tag == 14) {
            if (length < 3)
                return paramErr;
            const uint8_t* data = p + offset + 4;
            const uint16_t count = LoadBE16(data);
            // The text takes two bytes per character after the two-byte count, so 5 characters
            // need a length of at least 12. The limit of 255 keeps the copy inside the name
            // buffer.
            if (count < 1 || count > 255 || 2 * int32_t(count) + 2 > length)
                return paramErr;
            name.length = count;
            for (uint16_t i = 0; i < count; ++i)
                name.unicode[i] = LoadBE16(data + 2 + 2 * i);
            return IsPlainName(name.unicode, count) ? OSErr(noErr) : OSErr(paramErr);
        }
        // Items are padded to an even length: one at 150 with 7 data bytes is followed by the next
        // at 162.
        offset += 4 + length + (length & 1);
    }
    return paramErr;
}

ComponentResult DHOverride::CreateFile(Storage* s, OSType creator, Boolean deleteExisting)
{
    return CreateFileWithFlags(s, creator, deleteExisting, 0);
}

// Owns the alias handle from GetDataRef onwards and disposes of it on every way out, in the
// fallback or at the end.
ComponentResult DHOverride::CreateFileWithFlags(Storage* s, OSType creator, Boolean deleteExisting, UInt32 flags)
{
    Handle h = nullptr;
    // The error passed in is returned only when there is no delegate; otherwise the captured
    // handler's own result replaces it.
    auto fallback = [&](ComponentResult result) -> ComponentResult {
        if (h)
            DisposeHandle(h);
        h = nullptr;
        if (s && s->delegate)
            return DataHCreateFileWithFlags(s->delegate, creator, deleteExisting, flags);
        return result;
    };
    if (const ComponentResult err = GetDataRef(s, &h))
        return fallback(err);
    AliasHandle alias = reinterpret_cast<AliasHandle>(h);

    FSRef target{}, folder{};
    FSCatalogInfo info{};
    HFSUniStr255 name{};
    Boolean changed = false;
    const OSErr resolved = FSResolveAliasWithMountFlags(nullptr, alias, &target, &changed, kResolveAliasFileNoUI);
    if (resolved == noErr) {
        // Everything is read before the deletion, because the re-created file takes its folder,
        // name and catalog information from the old one.
        if (const OSErr err = FSGetCatalogInfo(&target, kFSCatInfoGettableInfo, &info, &name, nullptr, &folder))
            return fallback(err);
        if (info.nodeFlags & kFSNodeIsDirectoryMask)
            return fallback(ioErr);
        // Without deleteExisting the file found is left as it is, and the requested creator is not
        // applied to it.
        if (deleteExisting) {
            if (const OSErr err = FSDeleteObject(&target))
                return fallback(err);
            if (creator != 0)
                SetCreator(info, creator);
            const OSErr err =
                FSCreateFileUnicode(&folder, name.length, name.unicode, kSettableInfo, &info, &target, nullptr);
            if (err != noErr && err != dupFNErr)
                return fallback(err);
        }
    } else if (resolved == fnfErr) {
        // The target is missing, so its name has to come from the alias record itself.
        if (const OSErr err = AliasTargetName(h, name))
            return fallback(err);
        FSSpec spec{};
        // This form of the call also reports the volume and parent directory when only the last
        // element is missing, so fnfErr is accepted here as well as success.
        const OSErr located = ResolveAliasWithMountFlags(nullptr, alias, &spec, &changed, kResolveAliasFileNoUI);
        if (located != noErr && located != fnfErr)
            return fallback(located);
        FSRefParam pb{};
        static const unsigned char kEmptyName[1] = {0};
        pb.ioNamePtr = kEmptyName;
        pb.ioVRefNum = spec.vRefNum;
        pb.ioDirID = spec.parID;
        pb.newRef = &folder;
        if (const OSErr err = PBMakeFSRefSync(&pb))
            return fallback(err);
        // No existing file supplied any information, so the structure holds nothing but the
        // creator, and only the Finder information is passed on.
        SetCreator(info, creator != 0 ? creator : kDefaultCreator);
        if (const OSErr err =
                FSCreateFileUnicode(&folder, name.length, name.unicode, kFinderInfoOnly, &info, &target, nullptr))
            return fallback(err);
    } else {
        return fallback(resolved);
    }

    // Bit 0 of the flags suppresses the resource file. The call has no result of its own, so
    // ResError must be read straight after it; dupFNErr is accepted because the file exists by
    // now.
    if (!(flags & 1)) {
        FSCreateResFile(&folder, name.length, name.unicode, kFinderInfoOnly, &info, &target, nullptr);
        const OSErr err = ResError();
        if (err != noErr && err != dupFNErr)
            return fallback(err);
    }
    DisposeHandle(h);
    return noErr;
}
