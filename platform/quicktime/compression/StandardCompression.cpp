// The standard compression component 'scdi'/'imag': an instance keeps the spatial, temporal and
// data-rate records, the codec flags, a codec-settings handle and a colour table. There is no dialog:
// SCRequestImageSettings keeps the current settings and logs one line.

#include "private/BuiltIns.h"

#include <ByteOrder.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/MacMemory.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Each open instance has one of these. GetInfo and SetInfo copy its records byte for byte in host
// layout, while the atom container functions store every field big-endian at a fixed offset.
struct Settings {
    alignas(4) SCSpatialSettings spatial{FourCC("raw "), {}, 0, codecNormalQuality};
    SCTemporalSettings temporal{0, 0, 0};
    SCDataRateSettings dataRate{0, 0, 0, 0};
    CodecFlags codecFlags = 0;
    std::vector<UInt8> codecSettings;   // empty: none
    // This flag, not the vector's length, decides whether settings exist: a zero-length handle
    // passed to SetInfo leaves the vector empty and the flag true, and GetInfo then gives out an
    // empty handle rather than a zero word. hasColorTable works the same way.
    bool hasCodecSettings = false;
    std::vector<UInt8> colorTable;
    bool hasColorTable = false;
};

// Makes a new handle with a copy of the bytes, or null if it cannot be allocated. The copy is
// skipped for an empty vector, whose data() may be null.
Handle HandleOf(const std::vector<UInt8>& bytes)
{
    Handle h = NewHandle(Size(bytes.size()));
    if (h && !bytes.empty())
        std::memcpy(*h, bytes.data(), bytes.size());
    return h;
}

// Replaces *out with a copy of the handle's contents, so nothing here keeps hold of the caller's
// handle. On false *out is untouched.
bool BytesOf(Handle h, std::vector<UInt8>* out)
{
    if (!h || !IsHandleValid(h))
        return false;
    const UInt8* p = reinterpret_cast<const UInt8*>(*h);
    out->assign(p, p + GetHandleSize(h));
    return true;
}

// A handle given out in a 32-bit record word; the caller owns it.
ComponentResult PutHandleWord(const std::vector<UInt8>& bytes, bool present, void* info)
{
    // A zero word stands for no handle, the same convention SetInfo reads, so absent data still
    // succeeds and writes four bytes.
    UInt32 word = 0;
    if (present) {
        Handle h = HandleOf(bytes);
        if (!h)
            return memFullErr;
        word = Ref32<Handle>(h).Word();
    }
    std::memcpy(info, &word, 4);
    return noErr;
}

ComponentResult GetInfo(Settings& s, OSType type, void* info)
{
    // The size is both the test for a known type and the length of the copy, so info has to have
    // room for that many bytes. An unknown type is reported ahead of a null pointer.
    const SInt32 size = SCInfoRecordSize(type);
    if (size == 0)
        return scTypeNotFoundErr;
    if (!info)
        return paramErr;
    switch (type) {
    case scSpatialSettingsType: std::memcpy(info, &s.spatial, size); return noErr;
    case scTemporalSettingsType: std::memcpy(info, &s.temporal, size); return noErr;
    case scDataRateSettingsType: std::memcpy(info, &s.dataRate, size); return noErr;
    case scCodecFlagsType: std::memcpy(info, &s.codecFlags, size); return noErr;
    case scCodecSettingsType: return PutHandleWord(s.codecSettings, s.hasCodecSettings, info);
    case scColorTableType: return PutHandleWord(s.colorTable, s.hasColorTable, info);
    }
    // Reached by a type that has a record size but no case above.
    return scTypeNotFoundErr;
}

ComponentResult SetInfo(Settings& s, OSType type, const void* info)
{
    const SInt32 size = SCInfoRecordSize(type);
    if (size == 0)
        return scTypeNotFoundErr;
    if (!info)
        return paramErr;
    switch (type) {
    case scSpatialSettingsType: std::memcpy(&s.spatial, info, size); return noErr;
    case scTemporalSettingsType: std::memcpy(&s.temporal, info, size); return noErr;
    case scDataRateSettingsType: std::memcpy(&s.dataRate, info, size); return noErr;
    case scCodecFlagsType: std::memcpy(&s.codecFlags, info, size); return noErr;
    case scCodecSettingsType:
    case scColorTableType: {
        UInt32 word = 0;
        std::memcpy(&word, info, 4);
        // Both handle types share this code; the two selections have to stay in step so that the
        // bytes and their flag belong to the same setting.
        std::vector<UInt8>& bytes = type == scCodecSettingsType ? s.codecSettings : s.colorTable;
        bool& present = type == scCodecSettingsType ? s.hasCodecSettings : s.hasColorTable;
        if (word == 0) {   // no handle: none kept
            bytes.clear();
            present = false;
            return noErr;
        }
        // A non-zero word that resolves to no handle is refused before the stored bytes or the
        // flag change.
        Handle h = Ref32<Handle>::FromWord(word).Get();
        if (!h)
            return nilHandleErr;
        BytesOf(h, &bytes);
        present = true;
        return noErr;
    }
    }
    return scTypeNotFoundErr;
}

// Writes the settings as one leaf atom per record, each with ID 1, into a new container that the
// caller owns on success. *out is nulled first and set last, so after a failure it holds no
// half-built container.
ComponentResult GetSettingsAsAtomContainer(Settings& s, QTAtomContainer* out)
{
    if (!out)
        return paramErr;
    *out = nullptr;
    QTAtomContainer c = nullptr;
    if (const OSErr err = QTNewAtomContainer(&c))
        return err;
    // The sizes are the sums of the fields stored below: 4+4+2+4 = 14, 3×4 = 12, 4×4 = 16 and 2.
    // SetSettingsFromAtomContainer accepts these exact lengths, so a changed layout has to change
    // in both places.
    UInt8 sptl[14], tprl[12], drat[16], cflg[2];
    StoreBE32(sptl, s.spatial.codecType);
    StoreBE32(sptl + 4, s.spatial.codec.Word());
    StoreBE16(sptl + 8, UInt16(s.spatial.depth));
    StoreBE32(sptl + 10, s.spatial.spatialQuality);
    StoreBE32(tprl, s.temporal.temporalQuality);
    StoreBE32(tprl + 4, UInt32(s.temporal.frameRate));
    StoreBE32(tprl + 8, UInt32(s.temporal.keyFrameRate));
    StoreBE32(drat, UInt32(s.dataRate.dataRate));
    StoreBE32(drat + 4, UInt32(s.dataRate.frameDuration));
    StoreBE32(drat + 8, s.dataRate.minSpatialQuality);
    StoreBE32(drat + 12, s.dataRate.minTemporalQuality);
    StoreBE16(cflg, s.codecFlags);
    OSErr err = QTInsertChild(c, kParentAtomIsContainer, scSpatialSettingsType, 1, 0, 14, sptl, nullptr);
    if (!err)
        err = QTInsertChild(c, kParentAtomIsContainer, scTemporalSettingsType, 1, 0, 12, tprl, nullptr);
    if (!err)
        err = QTInsertChild(c, kParentAtomIsContainer, scDataRateSettingsType, 1, 0, 16, drat, nullptr);
    if (!err)
        err = QTInsertChild(c, kParentAtomIsContainer, scCodecFlagsType, 1, 0, 2, cflg, nullptr);
    // The leaf is written by the flag, so present but empty settings still give a leaf of size 0,
    // and reading it back sets the flag again.
    if (!err && s.hasCodecSettings)
        err = QTInsertChild(c, kParentAtomIsContainer, scCodecSettingsType, 1, 0, SInt32(s.codecSettings.size()),
                            s.codecSettings.data(), nullptr);
    if (err) {
        // The container is still local here, and disposing it also frees the leaves already
        // inserted.
        QTDisposeAtomContainer(c);
        return err;
    }
    *out = c;
    return noErr;
}

// A leaf's data if it is there with exactly n bytes (n 0: any size).
bool Leaf(QTAtomContainer c, OSType type, SInt32 n, std::vector<UInt8>* out)
{
    const QTAtom a = QTFindChildByIndex(c, kParentAtomIsContainer, type, 1, nullptr);
    if (!a)
        return false;
    SInt32 size = 0;
    Ptr p = nullptr;
    // The size test makes the fixed offsets used by the caller valid: a 13-byte spatial leaf is
    // treated as absent instead of being read past its end.
    if (QTGetAtomDataPtr(c, a, &size, &p) != noErr || (n && size != n))
        return false;
    // The bytes are copied because p points into the container's own memory.
    out->assign(reinterpret_cast<const UInt8*>(p), reinterpret_cast<const UInt8*>(p) + size);
    return true;
}

ComponentResult SetSettingsFromAtomContainer(Settings& s, QTAtomContainer c)
{
    if (!c)
        return paramErr;
    if (!IsHandleValid(c))
        return nilHandleErr;
    // Check the container before anything changes: a malformed one leaves the settings as they were.
    if (QTFindChildByIndex(c, kParentAtomIsContainer, scSpatialSettingsType, 1, nullptr) == 0) {
        // A missing spatial leaf may mean a partial container or a broken one, and the lookup's 0
        // does not tell which. Asking for the root's data brings out the error code; results other
        // than the two tested below let the import go on.
        SInt32 size = 0;
        Ptr p = nullptr;
        const OSErr probe = QTGetAtomDataPtr(c, kParentAtomIsContainer, &size, &p);
        if (probe == invalidAtomContainerErr || probe == nilHandleErr)
            return probe;
    }
    // All changes go into a copy that replaces s at the end. Leaves that are absent or of the
    // wrong size keep their current values: a container holding just a 2-byte flags leaf changes
    // codecFlags and nothing else.
    Settings next = s;
    std::vector<UInt8> b;
    if (Leaf(c, scSpatialSettingsType, 14, &b)) {
        next.spatial.codecType = LoadBE32(&b[0]);
        next.spatial.codec = Ref32<CodecComponent>::FromWord(LoadBE32(&b[4]));
        // The cast to SInt16 keeps the sign of the stored word; bytes 00 20 give a depth of 32.
        next.spatial.depth = SInt16(LoadBE16(&b[8]));
        next.spatial.spatialQuality = LoadBE32(&b[10]);
    }
    if (Leaf(c, scTemporalSettingsType, 12, &b)) {
        next.temporal.temporalQuality = LoadBE32(&b[0]);
        next.temporal.frameRate = Fixed(LoadBE32(&b[4]));
        next.temporal.keyFrameRate = SInt32(LoadBE32(&b[8]));
    }
    if (Leaf(c, scDataRateSettingsType, 16, &b)) {
        next.dataRate.dataRate = SInt32(LoadBE32(&b[0]));
        next.dataRate.frameDuration = SInt32(LoadBE32(&b[4]));
        next.dataRate.minSpatialQuality = LoadBE32(&b[8]);
        next.dataRate.minTemporalQuality = LoadBE32(&b[12]);
    }
    if (Leaf(c, scCodecFlagsType, 2, &b))
        next.codecFlags = LoadBE16(&b[0]);
    // Size 0 accepts any length, as codec settings have no fixed form. Without this leaf the
    // earlier codec settings stay; they are not cleared.
    if (Leaf(c, scCodecSettingsType, 0, &b)) {
        next.codecSettings = b;
        next.hasCodecSettings = true;
    }
    s = std::move(next);
    return noErr;
}

// Spells a four-character code from its high byte down, with '?' for bytes outside printable
// ASCII, so the log line stays readable: 0x6D730055 becomes "ms?U".
std::string TypeText(OSType t)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char ch = char(t >> shift);
        s.push_back(ch >= 0x20 && ch < 0x7F ? ch : '?');
    }
    return s;
}

// Reports the current settings as accepted unless QT_SC_DIALOG is exactly "cancel", which yields
// scUserCancelled. Neither outcome changes the settings.
ComponentResult RequestImageSettings(Settings& s)
{
    const char* v = std::getenv("QT_SC_DIALOG");
    const bool cancel = v && std::strcmp(v, "cancel") == 0;
    std::fprintf(stderr, "standard compression: image settings %s (codec '%s', depth %d, quality 0x%X)\n",
                 cancel ? "cancelled" : "accepted", TypeText(s.spatial.codecType).c_str(), s.spatial.depth,
                 unsigned(s.spatial.spatialQuality));
    std::fflush(stderr);
    return cancel ? scUserCancelled : ComponentResult(noErr);
}

// Dispatches in two steps: the first switch takes the standard selectors, which work without
// storage, and the second the calls that need an instance's Settings. storage is the Settings
// pointer stored at open, cast to a Handle; it is not a real handle.
ComponentResult Entry(ComponentParameters* cp, Handle storage)
{
    Settings* s = reinterpret_cast<Settings*>(storage);
    switch (cp->what) {
    case kComponentOpenSelect: {
        const ComponentInstance self = ComponentParametersInstance(cp);
        Settings* fresh = new (std::nothrow) Settings;
        if (!fresh)
            return memFullErr;
        // The instance owns the object from here on, and the close selector deletes it.
        SetComponentInstanceStorage(self, reinterpret_cast<Handle>(fresh));
        return noErr;
    }
    case kComponentCloseSelect:
        // storage is null if the open failed, and deleting null does nothing.
        delete s;
        return noErr;
    case kComponentCanDoSelect: {
        const SInt16 w = SInt16(ComponentParameter(cp, 0));
        // The standard selectors are negative, running from open (-1) down to version (-4), so the
        // last test is a range with open as its upper end. A selector added to the second switch
        // has to be added here too.
        return w == kSCRequestImageSettingsSelect || w == kSCGetInfoSelect || w == kSCSetInfoSelect ||
               w == kSCGetSettingsAsAtomContainerSelect || w == kSCSetSettingsFromAtomContainerSelect ||
               (w <= kComponentOpenSelect && w >= kComponentVersionSelect);
    }
    case kComponentVersionSelect:
        return 0x00010000;
    default:
        break;
    }
    // The calls below dereference the storage, so an instance without any is turned away first.
    if (!s)
        return badComponentInstance;
    switch (cp->what) {
    case kSCRequestImageSettingsSelect:
        // The unary + turns the captureless lambda into a plain function pointer.
        return CallComponentFunctionWithStorage(s, cp, +[](Settings* st) { return RequestImageSettings(*st); });
    case kSCGetInfoSelect:
        return CallComponentFunctionWithStorage(
            s, cp, +[](Settings* st, OSType type, void* info) { return GetInfo(*st, type, info); });
    case kSCSetInfoSelect:
        return CallComponentFunctionWithStorage(
            s, cp, +[](Settings* st, OSType type, void* info) { return SetInfo(*st, type, info); });
    case kSCGetSettingsAsAtomContainerSelect:
        return CallComponentFunctionWithStorage(
            s, cp, +[](Settings* st, QTAtomContainer* out) { return GetSettingsAsAtomContainer(*st, out); });
    case kSCSetSettingsFromAtomContainerSelect:
        return CallComponentFunctionWithStorage(
            s, cp, +[](Settings* st, QTAtomContainer c) { return SetSettingsFromAtomContainer(*st, c); });
    default:
        return badComponentSelector;
    }
}

}   // namespace

OSErr QTRegisterBuiltInStandardCompression()
{
    ComponentDescription cd{StandardCompressionType, StandardCompressionSubType, FourCC("appl"), 0, 0};
    // A Pascal string: \x14 is the length, 20 characters. A hex escape swallows any hex digits
    // that follow it, which works here because 'S' is not one.
    const char text[] = "\x14Standard Compression";
    Handle name = nullptr;
    // 21 is the length byte plus 20 characters; the literal's closing NUL is left out.
    PtrToHand(text, &name, 21);
    const Component c = RegisterComponent(&cd, Entry, 0, name, nullptr, nullptr);
    DisposeHandle(name);
    return c ? noErr : -1;
}
