/*
 * Recognises DV material and reads format facts out of raw DV frames, whether they lie in a plain
 * stream, inside a QuickTime file's media data or in a movie opened through the Toolbox. Three
 * small readers share one block walk, each looking for its own pack and answering through a result
 * code. ParseDVFrameInfo combines them for a frame in memory, and ReadDVFrameInfoFromFile combines
 * them over successive reads from a file. The two outer functions, GetFileDVFrameInfo and
 * GetMovieDVFrameInfo, set defaults first, find the data, parse it, then overlay what was found
 * and turn exceptions into false. The timecode reader stands apart with its own loop and its own
 * rules for bad packs.
 */
#include "parsers/dv/DVFrameInfo.h"

#include <ByteOrder.h>

#include "foundation/CAutoHandle.h"
#include "foundation/CFStringUtils.h"
#include "foundation/LException.h"

#include <QuickTime/Movies.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr int32_t kBlock = 80;
// These are the values of the top three bits of a block's first byte, so the numbers must not be
// changed. For example, 0x1F gives 0, a header block, and 0x3F gives 1, a subcode block.
enum Section { kHeader = 0, kSubcode = 1, kVAUX = 2, kAudio = 3, kVideo = 4 };

int32_t SectionOf(const uint8_t* block) { return block[0] >> 5; }

// A BCD field of `tensBits` tens bits above four units bits.
int32_t Decimal(uint8_t byte, int32_t tensBits) { return ((byte >> 4) & ((1 << tensBits) - 1)) * 10 + (byte & 0x0F); }

// Calls visit(block) for each block the pack readers may examine; visit returns true when it has decided.
// Answers the walk's own result when nothing decided: kDVFrameError for a complete frame, else -1.
template <class Visit>
bool WalkFrame(const uint8_t* frame, int32_t length, int32_t* result, Visit visit)
{
    bool complete = false;
    // Anything at or above the maximum is cut to one maximum frame, and only then does an
    // undecided walk end in kDVFrameError. A shorter buffer ends in -1, which tells the caller
    // that the pack was not seen rather than that the frame is bad.
    if (length > kDVMaxFrameBytes - 1) {
        length = kDVMaxFrameBytes;
        complete = true;
    }
    *result = -1;
    if (!frame || length <= kBlock)
        return false;
    // The strict comparison leaves the last block out: with 240 bytes the visits are at 0 and 80,
    // and the block at 160 is not examined. The visitor writes its answer into the same variable
    // that result points to, so a true return must leave that value alone.
    for (int32_t at = 0; length - at > kBlock; at += kBlock)
        if (visit(frame + at))
            return true;
    *result = complete ? kDVFrameError : -1;
    return false;
}

// An AAUX source pack (5 bytes) with valid codes.
bool AudioSourceValid(const uint8_t* pack)
{
    // The two range tests keep both codes within 0 to 2, which is what makes the table lookups in
    // AudioFormat stay inside their three entries. The other two tests require marker bits to be
    // set.
    return ((pack[4] >> 3) & 7) <= 2 && (pack[4] & 7) <= 2 && (pack[1] & 0x40) && (pack[3] & 0x80);
}

// Indexes its tables without checking, so the pack must have passed AudioSourceValid first. A last
// byte of 0x09 holds code 1 in both fields and yields 44100 and 12. Either output may be null.
void AudioFormat(const uint8_t* pack, int32_t* sampleRate, int32_t* quantization)
{
    static constexpr int32_t kRates[3] = {48000, 44100, 32000};
    static constexpr int32_t kBits[3] = {16, 12, 20};
    if (sampleRate)
        *sampleRate = kRates[(pack[4] >> 3) & 7];
    if (quantization)
        *quantization = kBits[pack[4] & 7];
}

// Gives the answers that stand when nothing can be read. It has to run before ApplyInfo, which
// changes the last two flags in one direction only.
void ApplyDefaults(bool* interlaced, bool* field1First, bool* is16x9)
{
    if (interlaced)
        *interlaced = true;
    if (field1First)
        *field1First = true;
    if (is16x9)
        *is16x9 = false;
}

void ApplyInfo(const DVFrameInfo& info, bool* interlaced, bool* field1First, bool* is16x9)
{
    if (interlaced)
        *interlaced = info.interlace != 0;
    // Values 0 and 2 are the ones with the low bit clear, so only that bit decides. An unknown
    // value of -1 matches neither and keeps the default.
    if (field1First && (info.fieldFlags == 0 || info.fieldFlags == 2))
        *field1First = false;
    // Mode 15 is 8 | 7 as built by ReadDVVideoControl, and mode 2 is the plain code from the pack.
    if (is16x9 && (info.displayMode == 2 || info.displayMode == 15))
        *is16x9 = true;
}

constexpr OSType kVideoMediaType = FourCC("vide");
constexpr Size kMinDVSample = 80;

// The media of the first video track whose first sample description is a full DV image description.
Media FirstDVMedia(Movie movie)
{
    const SInt32 tracks = GetMovieTrackCount(movie);
    // Toolbox track indexes start at 1, so the loop runs up to and including the count.
    for (SInt32 i = 1; i <= tracks; ++i) {
        Media media = GetTrackMedia(GetMovieIndTrack(movie, i));
        if (!media)
            continue;
        OSType mediaType = 0;
        GetMediaHandlerDescription(media, &mediaType, nullptr, nullptr);
        if (mediaType != kVideoMediaType)
            continue;
        CAutoHandle desc(NewHandle(16));   // the Toolbox grows it to the description's size
        if (!desc.Get())
            continue;
        GetMediaSampleDescription(media, 1, desc);
        // The size is checked before the cast below, because a shorter handle would not hold a
        // whole image description to read cType from.
        if (GetHandleSize(desc) < kQTImageDescriptionSize)
            continue;
        if (IsDVCodecType(reinterpret_cast<ImageDescription*>(*desc.Get())->cType))
            return media;
    }
    return nullptr;
}

bool IsMovieAtomType(uint32_t type)
{
    return type == FourCC("moov") || type == FourCC("ftyp") || type == FourCC("mdat") || type == FourCC("free") ||
           type == FourCC("skip") || type == FourCC("wide");
}

// The atom header at position: its size, type and header length; false when none fits in the file.
bool ReadAtomHeader(CBigFile& file, int64_t position, int64_t fileSize, uint64_t* size, uint32_t* type,
                    int32_t* headerLength)
{
    if (position < 0 || fileSize - position < 8)
        return false;
    uint8_t header[16];
    file.ReadAt(header, 8, position);
    *type = LoadBE32(header + 4);
    *size = LoadBE32(header);
    *headerLength = 8;
    // A 32-bit size of 1 means the real size follows the type as a 64-bit number, making the
    // header 16 bytes long. A size of 0 at position 100 of a 1000-byte file becomes 900.
    if (*size == 1) {
        if (fileSize - position < 16)
            return false;
        file.ReadAt(header + 8, 8, position + 8);
        *size = LoadBE64(header + 8);
        *headerLength = 16;
    } else if (*size == 0) {
        *size = uint64_t(fileSize - position);   // runs to the end of the file
    }
    // Refusing sizes smaller than the header lets callers subtract headerLength without wrapping,
    // and guarantees that a walk from atom to atom moves forward.
    return *size >= uint64_t(*headerLength);
}

}  // namespace

// Chooses the concrete codec type for the given video standard. Types other than the three tested
// come back unchanged.
OSType UQTShims::GetDVCodecType(OSType codecType, bool ntsc)
{
    if (codecType == FourCC("dv  "))
        return ntsc ? FourCC("dvc ") : FourCC("dvcp");
    if (codecType == FourCC("dvp "))
        return ntsc ? FourCC("dvc ") : FourCC("dvpp");
    if (codecType == FourCC("dvp5"))
        return ntsc ? FourCC("dv5n") : FourCC("dv5p");
    return codecType;
}

bool IsDVCodecType(OSType t)
{
    return t == FourCC("dvc ") || t == FourCC("dvcp") || t == FourCC("dvpn") || t == FourCC("dvpp") ||
           t == FourCC("dv5n") || t == FourCC("dv5p");
}

// The first audio block carrying a 0x50 pack decides, even when that pack is invalid; later ones
// are not tried. The outputs are written only when the answer is 0.
int32_t ReadDVAudioSource(const uint8_t* frame, int32_t length, int32_t* sampleRate, int32_t* quantization)
{
    int32_t result;
    WalkFrame(frame, length, &result, [&](const uint8_t* block) {
        if (SectionOf(block) != kAudio || block[3] != 0x50)
            return false;
        const uint8_t* pack = block + 3;
        if (!AudioSourceValid(pack)) {
            result = kDVFrameError;
            return true;
        }
        AudioFormat(pack, sampleRate, quantization);
        result = 0;
        return true;
    });
    return result;
}

// Answers 0 or 1 from whichever comes first in block order, a 0x60 pack in a VAUX block or a 0x50
// pack in an audio block. Both keep the flag in bit 5 of their fourth byte, but only the audio
// pack is validated.
int32_t ReadDVSystemFlag(const uint8_t* frame, int32_t length)
{
    int32_t result;
    WalkFrame(frame, length, &result, [&](const uint8_t* block) {
        if (SectionOf(block) == kVAUX) {
            // Fifteen packs of five bytes follow the three ID bytes, so the last one ends at byte
            // 78 of the 80.
            for (int32_t i = 0; i < 15; ++i) {
                const uint8_t* pack = block + 3 + 5 * i;
                if (pack[0] == 0x60) {
                    result = (pack[3] >> 5) & 1;
                    return true;
                }
            }
        } else if (SectionOf(block) == kAudio && block[3] == 0x50) {
            // block[6] is byte 3 of the pack that starts at block + 3. A value of 0xA0 there gives
            // flag 1.
            result = AudioSourceValid(block + 3) ? (block[6] >> 5) & 1 : kDVFrameError;
            return true;
        }
        return false;
    });
    return result;
}

int32_t ReadDVVideoControl(const uint8_t* frame, int32_t length, int32_t* displayMode, uint8_t* interlace,
                           uint8_t* bit2Inverted, int32_t* fieldFlags, uint8_t* bit3)
{
    int32_t result;
    // Lives outside the visitor so that a source pack seen in one block still counts when the
    // control pack turns up in a later block.
    int32_t system50Hz = -1;   // not known until a VAUX source pack shows it
    WalkFrame(frame, length, &result, [&](const uint8_t* block) {
        if (SectionOf(block) != kVAUX)
            return false;
        for (int32_t i = 0; i < 15; ++i) {
            const uint8_t* pack = block + 3 + 5 * i;
            if (pack[0] == 0x60) {
                system50Hz = (pack[3] >> 5) & 1;
                continue;
            }
            if (pack[0] != 0x61)
                continue;
            // Display codes above 2 with bcsys 0 are accepted only if a 50 Hz source pack came
            // earlier in the walk. Code 7 then becomes 8 | 7 = 15; without that pack the mode is
            // -1 and the frame is rejected. With bcsys 1 the 8 is added whatever the system.
            const int32_t bcsys = pack[3] & 3, disp = pack[2] & 7;
            int32_t mode;
            if (!(pack[4] & 0x80) || bcsys > 1)
                mode = -1;
            else if (bcsys == 1)
                mode = 8 | disp;
            else if (disp <= 2)
                mode = disp;
            else
                mode = system50Hz == 1 ? 8 | disp : -1;
            if (mode < 0) {
                result = kDVFrameError;
                return true;
            }
            const uint8_t pc3 = pack[3];
            if (displayMode)
                *displayMode = mode;
            // Packs the top two bits into a value from 0 to 3: a byte of 0x80 gives 2, which
            // ApplyInfo reads as field 1 not being first.
            if (fieldFlags)
                *fieldFlags = ((pc3 >> 7) & 1) << 1 | ((pc3 >> 6) & 1);
            if (interlace)
                *interlace = (pc3 >> 4) & 1;
            if (bit2Inverted)
                *bit2Inverted = ((pc3 >> 2) & 1) ^ 1;
            if (bit3)
                *bit3 = (pc3 >> 3) & 1;
            result = 0;
            return true;
        }
        return false;
    });
    return result;
}

// Throws unless both the video control pack and the system flag are found; missing audio is
// tolerated. The result is copied to info before the throw, so a caller that catches still gets
// whatever was read.
void ParseDVFrameInfo(DVFrameInfo* info, const uint8_t* frame, int32_t length)
{
    DVFrameInfo parsed;
    // Filling with 0xFF makes the 32-bit signed fields read -1, the mark for a value that was not
    // found.
    std::memset(&parsed, 0xFF, sizeof(parsed));
    (void)ReadDVAudioSource(frame, length, &parsed.audioSampleRate, &parsed.audioQuantization);   // optional
    parsed.system50Hz = ReadDVSystemFlag(frame, length);
    uint8_t interlace = 0, bit2Inverted = 0, bit3 = 0;
    const int32_t video =
        ReadDVVideoControl(frame, length, &parsed.displayMode, &interlace, &bit2Inverted, &parsed.fieldFlags, &bit3);
    if (video == 0) {
        parsed.interlace = interlace;
        parsed.bit2Inverted = bit2Inverted;
        parsed.bit3 = bit3;
    }
    if (info)
        *info = parsed;
    if (video != 0 || parsed.system50Hz < 0)
        ThrowLException(kDVFrameError);
}

// Returns 0 once timecode, audio format and, if asked for, the recording start are known. Outputs
// are written as packs are found, so some may already have changed when an error is returned. With
// strict set, the first malformed pack among those still needed ends the search; otherwise the
// search goes on to the next candidate.
int32_t ReadDVTimecodes(const uint8_t* frame, int32_t length, int32_t* timecodeSeconds, int32_t* timecodeFrames,
                        int32_t* sampleRate, int32_t* quantization, bool strict, uint8_t* recordingStart,
                        int32_t* recordingSeconds, int32_t* recordingFrames)
{
    const bool wantRecording = recordingSeconds && recordingFrames;
    // Items the caller did not ask for start out as known, so they neither prolong the loop nor
    // get dereferenced through a null pointer.
    bool haveTimecode = false, haveAudio = false, haveStart = !recordingStart, haveRecording = !wantRecording;
    auto allKnown = [&] { return haveTimecode && haveAudio && haveStart && haveRecording; };
    // Unlike WalkFrame, this loop also reads the last whole block and does not cut the length to
    // one frame. The 64-bit offset cannot overflow near the top of the int32_t range.
    for (int64_t at = 0; frame && int64_t(length) - at >= kBlock; at += kBlock) {
        const uint8_t* block = frame + at;
        const int32_t section = SectionOf(block);
        if (section == kSubcode) {
            for (int32_t i = 0; i < 6 && !haveTimecode; ++i) {
                // Six entries of eight bytes follow the block's three ID bytes, and each has three
                // bytes of its own before the pack, hence 6 + 8 * i.
                const uint8_t* pack = block + 6 + 8 * i;
                if (pack[0] != 0x13)
                    continue;
                if ((pack[1] & 0x40) && (pack[2] & 0x80) && (pack[3] & 0x80) && (pack[4] & 0xC0) == 0xC0) {
                    // The digits are BCD, with the marker bits masked off by the tens width. Bytes
                    // 0xD2, 0xB4 and 0x85 for hours, minutes and seconds give 12, 34 and 5, or
                    // 45245 seconds.
                    if (timecodeSeconds)
                        *timecodeSeconds = Decimal(pack[4], 2) * 3600 + Decimal(pack[3], 3) * 60 + Decimal(pack[2], 3);
                    if (timecodeFrames)
                        *timecodeFrames = Decimal(pack[1], 2);
                    haveTimecode = true;
                } else if (strict) {
                    return kDVFrameError;
                }
            }
            if (allKnown())
                return 0;
            continue;
        }
        if (section == kAudio) {
            const uint8_t* pack = block + 3;
            if (pack[0] == 0x50 && !haveAudio) {
                if (AudioSourceValid(pack)) {
                    AudioFormat(pack, sampleRate, quantization);
                    haveAudio = true;
                } else if (strict) {
                    return kDVFrameError;
                }
            } else if (pack[0] == 0x51 && !haveStart) {
                if (pack[4] & 0x80) {
                    *recordingStart = (pack[2] & 0x80) ? 0 : 1;
                    haveStart = true;
                } else if (strict) {
                    return kDVFrameError;
                }
            }
        } else if (section == kVAUX && !haveRecording) {
            for (int32_t i = 0; i < 15; ++i) {
                const uint8_t* pack = block + 3 + 5 * i;
                if (pack[0] == 0x63) {
                    *recordingSeconds = Decimal(pack[4], 2) * 3600 + Decimal(pack[3], 3) * 60 + Decimal(pack[2], 3);
                    *recordingFrames = Decimal(pack[1], 2);
                    haveRecording = true;
                    break;
                }
            }
        }
        if (allKnown())
            return 0;
    }
    // The recording time is left out of this test: when it was requested but not found, the call
    // still succeeds and those two outputs keep their old contents.
    return haveTimecode && haveAudio && haveStart ? 0 : kDVFrameError;
}

bool IsDVFile(const TFSSpec& spec)
{
    if (!spec.Exists() || spec.IsDirectory())
        return false;
    // A matching file type makes the name irrelevant; any other type needs one of the two
    // extensions.
    if (spec.GetFileType() != FourCC("dvc!")) {
        const TCFString name = spec.GetName();
        if (!CFStringEndsWithNoCase(name, TCFString(".dv")) && !CFStringEndsWithNoCase(name, TCFString(".dif")))
            return false;
    }
    if (spec.GetForkSize(false) < 2 * kDVMaxFrameBytes)
        return false;
    uint8_t head[256];
    CBigFile file(spec);
    file.Open(fsRdPerm);
    file.ReadAt(head, sizeof(head), 0);
    file.Close();
    // An atom type at byte 4 marks a QuickTime container, which is not a raw DV stream even if it
    // holds DV.
    if (IsMovieAtomType(LoadBE32(head + 4)))
        return false;
    // Expected ID bytes of the first three 80-byte blocks: one header block, then subcode blocks 0
    // and 1. The comparisons reach byte 163, within the 256 read.
    static constexpr uint8_t kStarts[3][3] = {{0x1F, 0x07, 0x00}, {0x3F, 0x07, 0x00}, {0x3F, 0x07, 0x01}};
    for (int32_t i = 0; i < 3; ++i)
        if (std::memcmp(head + kBlock * i, kStarts[i], 3) != 0)
            return false;
    return true;
}

// Finds the payload of the first top-level mdat atom. The outputs are set only on success, and the
// first atom must be of a known movie type, while those after it may be of any type.
bool FindMovieDataStart(CBigFile& file, int64_t* dataStart, int64_t* dataSize)
{
    // Puts the file position back on every way out, including an exception that unwinds through
    // here.
    struct Restore {
        CBigFile& file;
        int64_t position;
        ~Restore() { file.SetPosition(position); }
    } restore{file, file.GetPosition()};
    const int64_t fileSize = file.GetSize();
    uint64_t size;
    uint32_t type;
    int32_t headerLength;
    if (!ReadAtomHeader(file, 0, fileSize, &size, &type, &headerLength) || !IsMovieAtomType(type))
        return false;
    int64_t position = 0;
    for (;;) {
        if (!ReadAtomHeader(file, position, fileSize, &size, &type, &headerLength))
            return false;
        if (type == FourCC("mdat"))
            break;
        // An atom that reaches or passes the end of the file has no successor, so there is no mdat
        // to find.
        if (size >= uint64_t(fileSize - position))
            return false;
        position += int64_t(size);
    }
    // The payload can claim no more than the file holds.
    int64_t start = position + headerLength;
    int64_t length = int64_t(std::min<uint64_t>(size - uint64_t(headerLength), uint64_t(fileSize - start)));
    uint64_t innerSize;
    // The payload may itself begin with a wide atom followed by a second mdat header, and both are
    // skipped. With mdat at 32 and an 8-byte header, start goes from 40 to 48 past wide, then to
    // 56 past the inner header, and the length is taken from the inner atom.
    if (ReadAtomHeader(file, start, fileSize, &innerSize, &type, &headerLength) && type == FourCC("wide")) {
        start += 8;
        length -= 8;
        if (ReadAtomHeader(file, start, fileSize, &innerSize, &type, &headerLength) && type == FourCC("mdat")) {
            start += headerLength;
            length = int64_t(std::min<uint64_t>(innerSize - uint64_t(headerLength), uint64_t(fileSize - start)));
        }
    }
    if (dataStart)
        *dataStart = start;
    if (dataSize)
        *dataSize = length;
    return true;
}

// Reads from the current position, which must lie on a block boundary because the readers cut the
// buffer into 80-byte steps from its start. The three kinds of information may come from different
// reads, each being sought only until it is found.
void ReadDVFrameInfoFromFile(DVFrameInfo* info, CBigFile& file, int32_t frames)
{
    DVFrameInfo parsed;
    std::memset(&parsed, 0xFF, sizeof(parsed));
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kDVMaxFrameBytes]);
    bool haveAudio = false, haveSystem = false, haveVideo = false;
    const int64_t fileSize = file.GetSize();
    for (int32_t n = 0; n < frames && !(haveAudio && haveSystem && haveVideo); ++n) {
        // A file that ends after a whole frame ends the search; a first frame cut short is a read error.
        if (n > 0 && fileSize - file.GetPosition() < kDVMaxFrameBytes)
            break;
        file.Read(buffer.get(), kDVMaxFrameBytes);
        if (!haveAudio)
            haveAudio = ReadDVAudioSource(buffer.get(), kDVMaxFrameBytes, &parsed.audioSampleRate,
                                          &parsed.audioQuantization) == 0;
        if (!haveSystem) {
            const int32_t flag = ReadDVSystemFlag(buffer.get(), kDVMaxFrameBytes);
            haveSystem = flag >= 0;
            parsed.system50Hz = flag;
        }
        if (!haveVideo) {
            uint8_t interlace = 0, bit2Inverted = 0, bit3 = 0;
            haveVideo = ReadDVVideoControl(buffer.get(), kDVMaxFrameBytes, &parsed.displayMode, &interlace,
                                           &bit2Inverted, &parsed.fieldFlags, &bit3) == 0;
            if (haveVideo) {
                parsed.interlace = interlace;
                parsed.bit2Inverted = bit2Inverted;
                parsed.bit3 = bit3;
            }
        }
    }
    // Copied before the check so that partial results reach the caller even when the call throws.
    if (info)
        *info = parsed;
    if (!haveSystem || !haveVideo)
        ThrowLException(kDVFrameError);
}

bool GetFileDVFrameInfo(const TFSSpec& spec, DVFrameInfo* info, bool* interlaced, bool* field1First, bool* is16x9)
{
    ApplyDefaults(interlaced, field1First, is16x9);
    try {
        CBigFile file(spec);
        file.Open(fsRdPerm);
        int64_t start = 0, size = 0;
        // A file without movie atoms is read from the beginning as a raw stream. The position
        // restored inside FindMovieDataStart is replaced here, since the argument is evaluated
        // before SetPosition runs.
        file.SetPosition(FindMovieDataStart(file, &start, &size) ? start : 0);
        DVFrameInfo parsed;
        ReadDVFrameInfoFromFile(&parsed, file, 128);
        if (info)
            *info = parsed;
        // Reached only after a successful parse, so on failure info is untouched and the three
        // flags hold their defaults.
        ApplyInfo(parsed, interlaced, field1First, is16x9);
        return true;
    } catch (...) {
        return false;
    }
}

bool MovieHasDVVideo(Movie movie) { return movie && FirstDVMedia(movie); }

// Fills the caller's handle with the sample at media time 0, letting the Toolbox resize it. Both
// the reported size and the handle must cover at least one block.
bool GetFirstDVSample(Movie movie, Handle sample)
{
    if (!movie || !sample)
        return false;
    Media media = FirstDVMedia(movie);
    if (!media)
        return false;
    SInt32 size = 0;
    if (GetMediaSample(media, sample, 0, &size, 0, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr) != noErr)
        return false;
    return size >= kMinDVSample && GetHandleSize(sample) >= kMinDVSample;
}

bool GetMovieDVFrameInfo(Movie movie, DVFrameInfo* info, bool* interlaced, bool* field1First, bool* is16x9)
{
    ApplyDefaults(interlaced, field1First, is16x9);
    try {
        CAutoHandle sample(SInt32(kMinDVSample), true, false);
        if (!GetFirstDVSample(movie, sample))
            return false;
        // The parser works on a raw pointer into the handle, so the block must not move while it
        // runs. A sample of exactly 80 bytes passes the size check but gives the walk nothing to
        // visit, so parsing throws and the answer is false.
        HLock(sample);
        DVFrameInfo parsed;
        ParseDVFrameInfo(&parsed, reinterpret_cast<const uint8_t*>(*sample.Get()), int32_t(GetHandleSize(sample)));
        HUnlock(sample);
        if (info)
            *info = parsed;
        ApplyInfo(parsed, interlaced, field1First, is16x9);
        return true;
    } catch (...) {
        return false;
    }
}
