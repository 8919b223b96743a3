/*
 * Reads and writes the DivX export settings kept in a QuickTime atom container, whose layout
 * depends on the settings version: one 'DX52' record for 521, separate input and output atoms from
 * 600 on. Visit hides that choice from the getters and setters by passing either the record's
 * bytes or a DivXSettings made from the output atom to one of two callbacks. Record edits land in
 * the container directly, while block edits need Store afterwards. ConfigureSettings first turns
 * the source's properties into a Plan, then writes it in the layout found. GetVideoSettings and
 * GetAudioSettings translate the stored values into new containers with QuickTime's big-endian
 * atoms.
 */
#include "divx/DivXGeometry.h"
#include "divx/DivXUtils.h"

#include "foundation/CHandleLocker.h"

#include <ByteOrder.h>
#include <QuickTime/QuickTimeComponents.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace DivXUtils {
namespace {

constexpr OSStatus kParamErr = -50;

// The 'DX52' record and the input records are little-endian.
void PutLEFloat(uint8_t* p, float f)
{
    // Copying the bits avoids the undefined behaviour of reading a float through an integer
    // pointer. For example, 1.0f is 0x3F800000 and is stored as 00 00 80 3F.
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    StoreLE32(p, bits);
}
float GetLEFloat(const uint8_t* p)
{
    const uint32_t bits = LoadLE32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// data points into the container, not at a copy, so writing through it changes the settings, and
// resizing or moving the container leaves it stale.
struct Atom {
    QTAtom atom = 0;
    SInt32 size = 0;
    uint8_t* data = nullptr;
};

// Both helpers treat everything below 660 alike, so callers first turn away versions below 600.
OSType OutputType(int version) { return version < kDivXSettings660 ? FourCC("D60O") : FourCC("D64O"); }
OSType InputType(int version) { return version < kDivXSettings660 ? FourCC("D60I") : FourCC("D64I"); }

// The atom (type, id 1, top level): -50 when missing, else QTGetAtomDataPtr's status.
OSStatus Find(QTAtomContainer c, OSType type, Atom& out)
{
    // Cleared first, so a failed lookup cannot leave the pointer of an earlier one behind.
    out = Atom{};
    out.atom = QTFindChildByID(c, kParentAtomIsContainer, QTAtomType(type), 1, nullptr);
    if (!out.atom)
        return kParamErr;
    Ptr data = nullptr;
    if (const OSErr e = QTGetAtomDataPtr(c, out.atom, &out.size, &data))
        return e;
    out.data = reinterpret_cast<uint8_t*>(data);
    return noErr;
}

OSStatus FindRecord(QTAtomContainer c, Atom& out)
{
    if (const OSStatus e = Find(c, FourCC("DX52"), out))
        return e;
    // Callers use fixed offsets without further checks and rely on this exact length; the furthest
    // write, in ConfigureRecord, ends at byte 648.
    return out.size == kDivXDX52Length && out.data ? noErr : kParamErr;
}

// The version's output atom, or -50 for a version without one.
OSStatus FindOutput(QTAtomContainer c, int version, Atom& out)
{
    if (version < kDivXSettings600)
        return kParamErr;
    return Find(c, OutputType(version), out);
}

// Writes the block back at whatever length GetOutputData reports. The atom may change size, so
// pointers taken from the container earlier must not be used afterwards.
OSStatus Store(QTAtomContainer c, const Atom& atom, DivXSettings& s)
{
    int length = 0;
    const uint8_t* bytes = s.GetOutputData(length);
    return QTSetAtomData(c, atom.atom, length, bytes);
}

// The 'DX52' record to onRecord (521), or the output block's settings to onBlock (600 on); else the
// common checks' status. The atom is filled before either runs.
template <class Record, class Block> OSStatus Visit(QTAtomContainer c, Atom& atom, Record&& onRecord, Block&& onBlock)
{
    const int version = GetSettingsVersion(c);
    if (version == kDivXSettings521) {
        if (const OSStatus e = FindRecord(c, atom))
            return e;
        // The callback gets a writable pointer into the container, which is why setters need no
        // store on this path.
        return onRecord(atom.data);
    }
    // Versions below 600 other than 521 end here with -50, from FindOutput.
    if (const OSStatus e = FindOutput(c, version, atom))
        return e;
    DivXSettings s(atom.data, atom.size);
    if (!s.IsValid())
        return kParamErr;
    // s ends with this call, so a callback that changes it has to call Store itself.
    return onBlock(s);
}

// The source values every configuration writes.
struct Plan {
    int displayWidth = 0, displayHeight = 0;
    int32_t frameDuration = 0;
    float rate = 0;
    int outWidth = 0, outHeight = 0;
    int profile = kDivXProfileHomeTheater;
    int bitrate[3] = {};
    bool audio = false;
    int audioTag = 0, audioRate = 48000;
};

Plan PlanFor(const AVSourceInfo& source)
{
    using namespace DivXMath;
    Plan p;
    const double aspect = ComputeDisplaySize(source, 0, 0, &p.displayWidth, &p.displayHeight);
    // Uses the source's own rate, before the halving and snapping below, because it describes the
    // input; p.rate describes the output.
    p.frameDuration = Truncate(DivXExportTimeScale() / source.frameRate);
    float rate = ToFloat(source.frameRate);
    // Halves once at most: 50 becomes 25 and 60 becomes 30, but 120 stays at 60.
    if (rate > 30.0f)
        rate /= 2;
    if (rate < 1.0f)
        rate = 1.0f;
    // Snaps nearby rates to the NTSC ones: 30 becomes 29.97003 and 24 becomes 23.976025. The 1.02
    // tolerance just leaves 25 alone, which is about 1.024 away from 23.976.
    if (std::fabs(double(rate) - 29.97002997002997) < 1.02)
        rate = 29.97003f;
    else if (std::fabs(double(rate) - 23.976023976023978) < 1.02)
        rate = 23.976025f;
    p.rate = rate;
    // Too large for 1280 by 720, so the size is fitted inside it with the aspect kept. An aspect
    // of 16/9 gives t = 720 and the result 1280 by 720; 4/3 gives t = 960, which is too tall, so
    // the height is fixed at 720 and the width becomes 960.
    if (p.displayWidth > 1280 || p.displayHeight > 720) {
        const int32_t t = Round(1280 / aspect);
        if (t > 720) {
            p.outWidth = Even(Round(aspect * 720));
            p.outHeight = 720;
        } else {
            p.outWidth = 1280;
            p.outHeight = Even(t);
        }
        p.profile = kDivXProfileHighDefinition;
    } else {
        p.outWidth = p.displayWidth;
        p.outHeight = p.displayHeight;
        // Both limits are inclusive and both must hold: 720 by 576 is still Home Theater, while
        // 854 by 480 is High Definition because of its width.
        p.profile = p.outWidth <= 720 && p.outHeight <= 576 ? kDivXProfileHomeTheater : kDivXProfileHighDefinition;
    }
    // The writers treat the three differently: [0] is divided by 1000, [1] is written as it is,
    // and [2] goes into the 'DX52' record alone.
    GetBitrateSettingsForProfile(p.profile, p.bitrate[0], p.bitrate[1], p.bitrate[2]);
    p.audio = source.sampleRate != 0;
    // Without sound the tag stays 0 and the rate 48000. With sound, 44100 and 48000 are kept and
    // any other rate becomes 48000, for example 22050.
    if (p.audio) {
        p.audioTag = 85;
        p.audioRate = source.sampleRate == 44100 || source.sampleRate == 48000 ? source.sampleRate : 48000;
    }
    return p;
}

// Expects a record whose length FindRecord has checked. The source fields, from offset 8 to 55,
// lie where ConfigureInput puts them when its shift is 0, and bytes 40 to 47 keep their old
// contents in both.
void ConfigureRecord(uint8_t* r, const AVSourceInfo& source, const Plan& p)
{
    StoreLE32(r + 8, uint32_t(p.displayWidth));
    StoreLE32(r + 12, uint32_t(p.displayHeight));
    StoreLE32(r + 16, uint32_t(p.frameDuration));
    StoreLE32(r + 20, uint32_t(DivXExportTimeScale()));
    StoreLE64(r + 24, uint64_t(DivXExportTimeScale()));
    StoreLE32(r + 32, 0);
    StoreLE32(r + 36, 0);
    StoreLE32(r + 48, uint32_t(int32_t(source.channelCount)));
    StoreLE32(r + 52, uint32_t(source.sampleRate));
    StoreLE32(r + 56, uint32_t(p.profile));
    StoreLE32(r + 60, 0);
    const struct {
        int offset;
        uint32_t value;
    } constants[] = {{480, 1}, {484, 1}, {488, 2}, {492, 2}, {496, 2}, {540, 1},
                     {584, 1}, {600, 0}, {604, 1}, {608, 0}, {612, 0}};
    for (const auto& c : constants)
        StoreLE32(r + c.offset, c.value);
    StoreLE32(r + 500, uint32_t(p.outWidth));
    StoreLE32(r + 504, uint32_t(p.outHeight));
    std::memset(r + 508, 0, 20);
    PutLEFloat(r + 536, p.rate);
    // GetMultiPassMode reads this 1 as single pass, so a newly configured record starts that way.
    StoreLE32(r + 548, 1);
    StoreLE32(r + 552, uint32_t(p.bitrate[0] / 1000));
    StoreLE32(r + 556, uint32_t(p.bitrate[1]));
    StoreLE32(r + 564, uint32_t(p.bitrate[2]));
    StoreLE32(r + 616, uint32_t(p.audioTag));
    StoreLE32(r + 620, uint32_t(p.audioRate));
    // GetAudioSettings reads these two back as channel count and bit rate; they are written even
    // when the source has no sound.
    StoreLE32(r + 624, 2);
    StoreLE32(r + 628, 160000);
    std::memset(r + 632, 0, 16);
}

void ConfigureInput(uint8_t* r, int version, const AVSourceInfo& source, const Plan& p)
{
    // From 680 on an extra 32-bit field sits at offset 8 and pushes the rest back by four: the
    // width moves from 8 to 12, the channel count from 48 to 52. The last write then ends at byte
    // 60, inside the smallest size ConfigureSettings accepts, 72.
    const int shift = version >= kDivXSettings680 ? 4 : 0;
    if (shift)
        StoreLE32(r + 8, 0);
    StoreLE32(r + 8 + shift, uint32_t(p.displayWidth));
    StoreLE32(r + 12 + shift, uint32_t(p.displayHeight));
    StoreLE32(r + 16 + shift, uint32_t(p.frameDuration));
    StoreLE32(r + 20 + shift, uint32_t(DivXExportTimeScale()));
    StoreLE64(r + 24 + shift, uint64_t(DivXExportTimeScale()));
    StoreLE32(r + 32 + shift, 0);
    StoreLE32(r + 36 + shift, 0);
    StoreLE32(r + 48 + shift, uint32_t(int32_t(source.channelCount)));
    StoreLE32(r + 52 + shift, uint32_t(source.sampleRate));
}

// Changes the settings object and leaves saving to the caller, which must pass it to Store.
void ConfigureOutput(DivXSettings& s, int version, const Plan& p)
{
    s.SetInt(kDivXOutputRestraint, 2);
    s.SetInt(kDivXActiveProfile, p.profile);
    s.SetInt(kDivXMaxAvgBitrate, p.bitrate[0] / 1000);
    s.SetInt(kDivXAvgBitrate, p.bitrate[1]);
    s.SetInt(kDivXDeleteLogFiles, 1);
    s.SetInt(kDivXResolutionMode, 1);
    if (version >= kDivXSettings680) {
        s.SetInt(kDivXAspectRatio, 0);
        s.SetInt(kDivXOutputPAR, 0);
    } else {
        s.SetInt(kDivXAspectRatio, 2);
    }
    s.SetInt(kDivXResizeMode, 2);
    s.SetInt(kDivXResizeWidth, p.outWidth);
    s.SetInt(kDivXResizeHeight, p.outHeight);
    for (const int key : {kDivXCropLeft, kDivXCropRight, kDivXCropTop, kDivXCropBottom, kDivXRemoveBlackBars})
        s.SetInt(key, 0);
    s.SetModulation(0.0);
    s.SetFPS(p.rate);
    s.SetInt(kDivXInterlaceMode, 1);
    // Zero is what GetMultiPassMode reports as single pass for this layout.
    s.SetInt(kDivXEncodeMode, 0);
    s.SetInt(kDivXBFramesMode, 1);
    for (const int key : {kDivXAutoCropLeft, kDivXAutoCropRight, kDivXAutoCropTop, kDivXAutoCropBottom})
        s.SetInt(key, 0);
    s.SetInt(kDivXAudioFormat, p.audio ? 1 : 0);
    s.SetInt(kDivXAudioSampleRate, p.audioRate);
    s.SetInt(kDivXAudioChannels, 2);
    s.SetInt(kDivXAudioBitrate, 160000);
    s.SetCodecFourCCs("DIVXDX50");
}

}   // namespace

OSStatus ConfigureSettings(QTAtomContainer settings, const AVSourceInfo& source)
{
    const int version = GetSettingsVersion(settings);
    const Plan plan = PlanFor(source);
    if (version == kDivXSettings521) {
        Atom record;
        if (const OSStatus e = FindRecord(settings, record))
            return e;
        ConfigureRecord(record.data, source, plan);
        return noErr;
    }
    if (version < kDivXSettings600)
        return kParamErr;
    Atom input, output, flag;
    if (const OSStatus e = Find(settings, InputType(version), input))
        return e;
    if (!input.data || (input.size != 72 && input.size != 84 && input.size != 88))
        return kParamErr;
    if (const OSStatus e = Find(settings, OutputType(version), output))
        return e;
    DivXSettings s(output.data, output.size);
    if (!s.IsValid())
        return kParamErr;
    // This atom is optional, so its absence must be told apart from a damaged one. Find answers
    // -50 for a missing atom, hence the separate test before it.
    const bool hasFlag = QTFindChildByID(settings, kParentAtomIsContainer, QTAtomType(FourCC("D60P")), 1, nullptr) != 0;
    if (hasFlag) {
        if (const OSStatus e = Find(settings, FourCC("D60P"), flag))
            return e;
        if (flag.size != 1 || !flag.data)
            return kParamErr;
    }
    // Every check has passed: from here on the container changes.
    if (hasFlag)
        flag.data[0] = 0;
    // The input atom is written through its pointer before Store runs, because replacing the
    // output atom's data may move the container's contents.
    ConfigureInput(input.data, version, source, plan);
    ConfigureOutput(s, version, plan);
    return Store(settings, output, s);
}

OSStatus GetVideoFrameRate(QTAtomContainer settings, float& rate)
{
    // Set before the lookup, so a caller that gets an error also gets a rate of 0.
    rate = 0;
    Atom atom;
    return Visit(
        settings, atom,
        [&](const uint8_t* r) {
            rate = GetLEFloat(r + 536);
            return noErr;
        },
        [&](DivXSettings& s) {
            rate = s.GetFPS();
            return noErr;
        });
}

namespace {

float CappedRate(float rate, int profile)
{
    // Halving, unlike clamping, leaves a whole number of source frames to each output frame: under
    // a cap of 30, 50 becomes 25 and 120 becomes 60, then 30. A rate equal to the cap, zero,
    // negative or NaN comes back unchanged. Fewer than 300 halvings bring the largest finite float
    // to zero, so the bound cuts short an infinite rate alone.
    const float cap = GetProfileFrameRate(profile);
    // An infinite rate never comes under the cap; the bound keeps the halving finite.
    for (int i = 0; rate > 0 && rate > cap && i < 300; ++i)
        rate /= 2;
    return rate;
}

}   // namespace

OSStatus SetBestVideoFrameRate(QTAtomContainer settings, float rate)
{
    Atom atom;
    return Visit(
        settings, atom,
        [&](uint8_t* r) {
            // The cap comes from the profile already stored at offset 56, so a new profile has to
            // be written before this call.
            PutLEFloat(r + 536, CappedRate(rate, int32_t(LoadLE32(r + 56))));
            return noErr;
        },
        [&](DivXSettings& s) {
            s.SetFPS(CappedRate(rate, s.GetInt(kDivXActiveProfile)));
            return Store(settings, atom, s);
        });
}

OSStatus GetVideoDimensions(QTAtomContainer settings, int& width, int& height)
{
    width = height = 0;
    Atom atom;
    return Visit(
        settings, atom,
        [&](const uint8_t* r) {
            // Offsets 500 and 504 hold the output size, which can be smaller than the source's
            // display size at 8 and 12.
            width = int32_t(LoadLE32(r + 500));
            height = int32_t(LoadLE32(r + 504));
            return noErr;
        },
        [&](DivXSettings& s) {
            width = s.GetInt(kDivXResizeWidth);
            height = s.GetInt(kDivXResizeHeight);
            return noErr;
        });
}

OSStatus GetMultiPassMode(QTAtomContainer settings, bool& multiPass)
{
    multiPass = false;
    Atom atom;
    return Visit(
        settings, atom,
        [&](const uint8_t* r) {
            const uint32_t mode = LoadLE32(r + 548);
            // Modes 1, 2 and 6 count as single pass; every other value, 0 included, counts as
            // multi-pass.
            multiPass = !(mode == 1 || mode == 2 || mode == 6);
            return noErr;
        },
        [&](DivXSettings& s) {
            multiPass = s.GetInt(kDivXEncodeMode) != 0;
            return noErr;
        });
}

OSStatus SetMultiPassMode(QTAtomContainer settings, bool multiPass)
{
    Atom atom;
    return Visit(
        settings, atom,
        [&](uint8_t* r) {
            // Turning multi-pass off writes 1 whatever was there, so an earlier 2 or 6 is not
            // kept.
            StoreLE32(r + 548, multiPass ? 3 : 1);
            return noErr;
        },
        [&](DivXSettings& s) {
            s.SetInt(kDivXEncodeMode, multiPass ? 1 : 0);
            // A failed store is reported: the settings did not change.
            return Store(settings, atom, s);
        });
}

// Works on the exporter's settings in a round trip: fetch them as a container, change the mode
// there, and hand the container back. Each step runs only if the one before succeeded, so the
// first error is the one returned.
OSStatus SetComponentMultiPassMode(ComponentInstance exporter, bool multiPass)
{
    if (!exporter)
        return kParamErr;
    ComponentDescription cd{};
    if (const OSErr e = GetComponentInfo(reinterpret_cast<Component>(exporter), &cd, nullptr, nullptr, nullptr))
        return e;
    // Other components are turned away before their settings are touched.
    if (cd.componentType != MovieExportType || cd.componentSubType != FourCC("VfW ") ||
        cd.componentManufacturer != FourCC("DARC"))
        return kParamErr;
    QTAtomContainer taken = nullptr;
    OSStatus status = OSStatus(MovieExportGetSettingsAsAtomContainer(exporter, &taken));
    if (status == noErr)
        status = SetMultiPassMode(taken, multiPass);
    if (status == noErr)
        status = OSStatus(MovieExportSetSettingsFromAtomContainer(exporter, taken));
    // Reached after success and failure alike, so a container that was obtained is disposed of on
    // either path.
    if (taken)
        QTDisposeAtomContainer(taken);
    return status;
}

namespace {

// A new container; null when none can be made.
QTAtomContainer NewContainer()
{
    QTAtomContainer c = nullptr;
    if (QTNewAtomContainer(&c) != noErr)
        return nullptr;
    return c;
}

struct Child {
    OSType type;
    std::vector<uint8_t> bytes;
};

// Puts a parent atom with its children into the container. A failed insertion ends the work
// without a status, and what was inserted before it stays.
void AddGroup(QTAtomContainer c, OSType group, const std::vector<Child>& children)
{
    QTAtom parent = 0;
    if (QTInsertChild(c, kParentAtomIsContainer, QTAtomType(group), 1, 0, 0, nullptr, &parent) != noErr)
        return;
    for (const Child& child : children) {
        // Index 0 appends, which keeps the children in list order. Id 1 can serve for each of them
        // because the types within a group differ.
        if (QTInsertChild(c, parent, QTAtomType(child.type), 1, 0, SInt32(child.bytes.size()), child.bytes.data(),
                          nullptr) != noErr)
            return;
        // Offsets after the insertion point moved; the group's own offset did not.
    }
}

std::vector<uint8_t> BE32(uint32_t v)
{
    std::vector<uint8_t> b(4);
    StoreBE32(b.data(), v);
    return b;
}

}   // namespace

QTAtomContainer GetVideoSettings(QTAtomContainer settings)
{
    // Visit works with pointers into this handle, and making the new container can move unlocked
    // memory, so the lock comes first.
    CHandleLocker locked(settings);
    QTAtomContainer result = NewContainer();
    if (!result)
        return nullptr;
    float rate = 0;
    int width = 0, height = 0, average = 0;
    Atom atom;
    const OSStatus read = Visit(
        settings, atom,
        [&](const uint8_t* r) {
            rate = GetLEFloat(r + 536);
            width = int32_t(LoadLE32(r + 500));
            height = int32_t(LoadLE32(r + 504));
            average = int32_t(LoadLE32(r + 556));
            return noErr;
        },
        [&](DivXSettings& s) {
            rate = s.GetFPS();
            width = s.GetInt(kDivXResizeWidth);
            height = s.GetInt(kDivXResizeHeight);
            average = s.GetInt(kDivXAvgBitrate);
            return noErr;
        });
    // Unreadable settings give an empty container; null means that no container could be made.
    if (read != noErr)
        return result;
    // A rate of 0 gives a duration of 0 instead of a division by zero.
    const double duration = rate != 0 ? 1.0 / double(rate) : 0.0;
    // The sizes are those of packed structures without padding: in spatial the 16-bit depth at 8
    // is followed directly by a 32-bit field at 10, making 14 bytes.
    std::vector<uint8_t> temporal(12), spatial(14), rates(16);
    StoreBE32(&temporal[0], 0x300);
    // The rate goes in as 16.16 fixed point, so 25 becomes 0x00190000. The next field takes the
    // whole frames per second, so 29.97 gives 29.
    StoreBE32(&temporal[4], DivXMath::TruncateUnsigned(double(rate) * 65536));
    StoreBE32(&temporal[8], DivXMath::TruncateUnsigned(rate));
    StoreBE32(&spatial[0], FourCC("DX50"));
    StoreBE32(&spatial[4], 0);
    StoreBE16(&spatial[8], 32);
    StoreBE32(&spatial[10], 0x300);
    // Bits per second become bytes per second, and the duration becomes whole milliseconds: 40 at
    // 25 frames per second, 33 at 29.97.
    StoreBE32(&rates[0], uint32_t(average / 8));
    StoreBE32(&rates[4], DivXMath::TruncateUnsigned(duration * 1000));
    StoreBE32(&rates[8], 0x200);
    StoreBE32(&rates[12], 0x200);
    AddGroup(result, FourCC("vide"),
             {{FourCC("tprl"), temporal},
              {FourCC("sptl"), spatial},
              {FourCC("wdth"), BE32(uint32_t(width) << 16)},
              {FourCC("hegt"), BE32(uint32_t(height) << 16)},
              {FourCC("drat"), rates}});
    return result;
}

namespace {

// Turns a WAVE format tag into a QuickTime sound format. Tag 85 gets '.mp3' rather than the 'ms'
// form, and an unlisted tag gives 0.
OSType CompressionOfTag(uint32_t tag)
{
    switch (tag) {
    case 6: return FourCC("alaw");
    case 7: return FourCC("ulaw");
    case 17: return 0x6D730011;   // 'ms' then the tag
    case 80: return 0x6D730050;
    case 85: return FourCC(".mp3");
    default: return 0;
    }
}

}   // namespace

QTAtomContainer GetAudioSettings(QTAtomContainer settings)
{
    CHandleLocker locked(settings);
    QTAtomContainer result = NewContainer();
    if (!result)
        return nullptr;
    uint32_t rate = 0, type = 0, bitrate = 0;
    uint16_t channels = 0;
    Atom atom;
    const OSStatus read = Visit(
        settings, atom,
        [&](const uint8_t* r) {
            type = CompressionOfTag(LoadLE32(r + 616));
            rate = LoadLE32(r + 620);
            channels = uint16_t(LoadLE32(r + 624));
            bitrate = LoadLE32(r + 628);
            return noErr;
        },
        [&](DivXSettings& s) {
            // The block layout tells just two cases apart: format 1 is MP3, and any other gives
            // type 0.
            type = s.GetInt(kDivXAudioFormat) == 1 ? FourCC(".mp3") : 0;
            rate = uint32_t(s.GetInt(kDivXAudioSampleRate));
            channels = uint16_t(s.GetInt(kDivXAudioChannels));
            bitrate = uint32_t(s.GetInt(kDivXAudioBitrate));
            return noErr;
        });
    if (read != noErr)
        return result;
    std::vector<uint8_t> count(2);
    StoreBE16(count.data(), channels);
    // The rate is unsigned 16.16, so 48000 becomes 0xBB800000, and 65536 or more would not fit.
    // The channel count is a two-byte atom, while the other three hold four bytes.
    AddGroup(result, FourCC("soun"),
             {{FourCC("ssrt"), BE32(rate << 16)},
              {FourCC("ssct"), BE32(type)},
              {FourCC("sscc"), count},
              {FourCC("arat"), BE32(bitrate)}});
    return result;
}

OSStatus GetOutputSettingsXmlAtomPtr(QTAtomContainer settings, char*& bytes, int& length)
{
    bytes = nullptr;
    length = 0;
    // Looks for the 'D64O' atom whatever the settings version, so a container with just the older
    // 'D60O' gives -50.
    const QTAtom atom = QTFindChildByIndex(settings, kParentAtomIsContainer, QTAtomType(FourCC("D64O")), 1, nullptr);
    if (!atom)
        return kParamErr;
    SInt32 size = 0;
    Ptr data = nullptr;
    if (const OSErr e = QTGetAtomDataPtr(settings, atom, &size, &data))
        return e;
    // Both outputs are set before the content is checked, so callers must go by the status, not by
    // a non-null pointer. The text stays in the container and is bounded by length; no terminator
    // is checked for.
    bytes = data;
    length = size;
    // The size test comes before memcmp, so the comparison cannot read past a short atom; at least
    // 100 bytes are required.
    if (!data || size <= 99 || std::memcmp(data, "<?xml", 5) != 0)
        return kParamErr;
    return noErr;
}

}   // namespace DivXUtils
