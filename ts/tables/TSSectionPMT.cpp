/*
 * Parses a program map section into PCR PID, program descriptors and stream entries, writes such a
 * section back, and sorts the streams into codec kinds. The section constructor reads the program
 * descriptors first, then hands one shared snapshot of them to every stream entry, because private
 * stream types can only be judged with the program's registration. GetStreams starts from the
 * stream type, refines the kind with each stream's own descriptors, and makes a last guess at
 * unmarked video once all streams have been seen. Serialize works from the public fields and
 * relies on the stored length fields matching the descriptor lists.
 */
#include "TSSectionPMT.h"

#include "ts/core/TSDebugEntry.h"
#include "ts/core/TSDumpNames.h"
#include "ts/descriptors/TSSectionDescriptor_Teletext.h"

#include "foundation/BitStream.h"
#include "foundation/CRC32MPEG2.h"
#include "qtutils/support/UQTUtilsLanguage.h"

#include <ByteOrder.h>
#include <MacTypes.h>

#include <cstring>
#include <utility>

namespace {


// The format identifier of a registration descriptor, 0 when it is shorter than one.
uint32_t FormatOf(const TSSectionDescriptor& d) { return d.length >= 4 ? LoadBE32(d.data) : 0; }

// Format identifiers compare as big-endian numbers, so the three codes are consecutive: 0x44545331
// for "DTS1" up to 0x44545333 for "DTS3", with "DTS2" between them.
bool IsDTSFormat(uint32_t format) { return format >= FourCC("DTS1") && format <= FourCC("DTS3"); }

// Gives the kind that follows from the stream type alone, as the starting value GetStreams then
// refines. Several types from 0x80 up have a meaning here only when the program is registered as
// "HDMV"; without that they stay unspecified, which leaves room for descriptors or the video
// fallback to decide.
int32_t InitialKind(uint8_t streamType, bool hdmv)
{
    switch (streamType) {
    case 0x01:
    case 0x02: return kTSStreamMPEG12Video;
    case 0x03:
    case 0x04: return kTSStreamMPEG12Audio;
    case 0x0F: return kTSStreamAACAudio;
    case 0x10: return kTSStreamMPEG4Video;
    case 0x11: return kTSStreamMPEG4Audio;
    case 0x1B: return kTSStreamH264Video;
    // Type 0x80 is LPCM audio under HDMV, but elsewhere may be video, so it must stay unspecified
    // there for promoteUnmarkedVideo to find it.
    case 0x80: return hdmv ? kTSStreamHDMVLPCMAudio : kTSStreamUnspecified;
    case 0x81: return kTSStreamAC3Audio;
    case 0x82:
    case 0x85:
    case 0x86:
    case 0xA2: return hdmv ? kTSStreamDTSAudio : kTSStreamUnspecified;
    case 0x83: return hdmv ? kTSStreamMLPAudio : kTSStreamUnspecified;
    case 0x84:
    case 0xA1: return hdmv ? kTSStreamDolbyDigitalPlusAudio : kTSStreamUnspecified;
    case 0x87: return kTSStreamDolbyDigitalPlusAudio;
    case 0xEA: return kTSStreamVC1Video;
    default: return kTSStreamUnspecified;
    }
}

// Each descriptor takes 2 + length bytes. The sum over a list has to equal the loop length the
// caller has already written in front of it.
void WriteDescriptors(BitStream& w, const std::vector<TSSectionDescriptor>& descriptors)
{
    for (const TSSectionDescriptor& d : descriptors) {
        w.WriteBits(8, d.tag);
        w.WriteBits(8, d.length);
        for (int i = 0; i < d.length; i++)
            w.WriteBits(8, d.data[i]);
    }
}

}   // namespace

TSSectionPMT_Stream::TSSectionPMT_Stream(const TSSectionEnvironmentRef& environment, BitStream& reader,
                                         const std::vector<TSSectionDescriptor>* programDescriptors)
    : mProgramDescriptors(programDescriptors
                              ? std::make_shared<const std::vector<TSSectionDescriptor>>(*programDescriptors)
                              : nullptr)
{
    Read(environment, reader);
}

// Overload resolution sends a plain nullptr to the raw pointer constructor; this one is taken for
// an actual shared_ptr.
TSSectionPMT_Stream::TSSectionPMT_Stream(const TSSectionEnvironmentRef& environment, BitStream& reader,
                                         std::shared_ptr<const std::vector<TSSectionDescriptor>> programDescriptors)
    : mProgramDescriptors(std::move(programDescriptors))
{
    Read(environment, reader);
}

const std::vector<TSSectionDescriptor>& TSSectionPMT_Stream::ProgramDescriptors() const
{
    // A static empty list lets the method return a reference in both cases. The reference to real
    // descriptors is good only while some entry still shares them.
    static const std::vector<TSSectionDescriptor> kNone;
    return mProgramDescriptors ? *mProgramDescriptors : kNone;
}

void TSSectionPMT_Stream::Read(const TSSectionEnvironmentRef& environment, BitStream& reader)
{
    // The fixed part is 8 + 3 + 13 + 4 + 12 = 40 bits, so either all of it is read or none.
    if (reader.GetBitsLeft() < 40)
        return;
    stream_type = uint8_t(reader.ReadBits(8));
    reader.SkipBits(3);
    elementary_PID = uint16_t(reader.ReadBits(13));
    reader.SkipBits(4);
    ES_info_length = uint16_t(reader.ReadBits(12));
    TSReadDescriptorLoop(environment, descriptors, reader, ES_info_length);
}

TSSectionPMT_Stream::~TSSectionPMT_Stream() = default;

void TSSectionPMT_Stream::FillDebugEntry(TSDebugEntry& entry) const
{
    char text[1024];
    TSStreamTypeName(stream_type, text, sizeof text, &descriptors, &ProgramDescriptors());
    // The length includes the terminating zero of the text.
    TSDebugAddField(entry, "stream_type", kTSDebugText, text, int32_t(std::strlen(text) + 1));
    TSDebugAddField(entry, "elementary_PID", kTSDebugDecimal, &elementary_PID, 2);
    TSDebugAddDescriptorList(entry, descriptors);
}

// Decides from the stream type where that is enough, and otherwise from the HDMV registration or
// the stream's own descriptors. It is separate from GetStreams and can differ: a bare 0x81 stream
// is AC-3 there, but counts as audio here only with HDMV or a matching descriptor.
bool TSSectionPMT_Stream::IsAudio() const
{
    bool hdmvAudio = false;
    for (const TSSectionDescriptor& d : ProgramDescriptors()) {
        if (d.tag != 0x05)
            continue;
        if (d.length >= 4 && LoadBE32(d.data) == FourCC("HDMV"))
            hdmvAudio = (stream_type >= 0x80 && stream_type <= 0x86) || stream_type == 0xA1 || stream_type == 0xA2;
        // A registration shorter than 4 bytes ends this search too, whereas GetStreams passes over
        // it and takes the next one.
        break;   // only the first registration counts
    }
    switch (stream_type) {
    case 0x03:
    case 0x04:
    case 0x0F:
    case 0x11: return true;
    case 0x01:
    case 0x02:
    case 0x05:
    case 0x10:
    case 0x1B:
    case 0x90:
    case 0xEA: return false;
    case 0x06:
    case 0x80:
    case 0x81:
    case 0x87:
        if (hdmvAudio)
            return true;
        // For these types any one matching descriptor is enough, and unlike at program level every
        // registration of the stream is looked at.
        for (const TSSectionDescriptor& d : descriptors) {
            if (d.tag == 0x6A || d.tag == 0x7A || d.tag == 0x7B || d.tag == 0x81)
                return true;
            if (d.tag == 0x05 && d.length >= 4) {
                const uint32_t format = LoadBE32(d.data);
                if (format == FourCC("AC-3") || format == FourCC("BSSD") || IsDTSFormat(format) ||
                    (format == FourCC("HDMV") && stream_type == 0x80))
                    return true;
            }
        }
        return false;
    // Other types count only through the HDMV ranges: 0x83 is audio in an HDMV program and not
    // elsewhere.
    default: return hdmvAudio;
    }
}

TSSectionPMT::TSSectionPMT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length)
    : TSSection(environment, bytes, length, true, true)
{
    // These are the 3 + 13 + 4 + 12 = 32 bits before the program descriptors. With fewer left, the
    // fields stay 0 and the stream loop below, which needs 40, reads nothing.
    if (reader.GetBitsLeft() >= 32) {
        reader.SkipBits(3);
        PCR_PID = uint16_t(reader.ReadBits(13));
        reader.SkipBits(4);
        program_info_length = uint16_t(reader.ReadBits(12));
        TSReadDescriptorLoop(environment, descriptors, reader, program_info_length);
    }
    // Has to follow the descriptor loop, since the snapshot does not pick up later changes to
    // descriptors.
    const auto shared = std::make_shared<const std::vector<TSSectionDescriptor>>(descriptors);
    // An entry consumes at least its 40 fixed bits, so the loop always advances and ends; a
    // shorter remainder is left unread.
    while (reader.GetBytePosition() < payloadLength && reader.GetBitsLeft() >= 40)
        streams.emplace_back(environment, reader, shared);
}

TSSectionPMT::~TSSectionPMT() = default;

void TSSectionPMT::FillDebugEntry(TSDebugEntry& entry) const
{
    TSSection::FillDebugEntry(entry);
    TSDebugAddField(entry, "PCR_PID", kTSDebugDecimal, &PCR_PID, 2);
    TSDebugAddDescriptorList(entry, descriptors);
    TSDebugAddPartList(entry, "Stream", streams);
}

int TSSectionPMT::Serialize(uint8_t* buffer)
{
    // section_length counts the bytes after itself: 5 of header, 2 for the PCR PID, 2 for the
    // program loop length and 4 of CRC make 13, and each stream adds 5 plus its descriptors. Two
    // streams with 0 and 6 descriptor bytes and no program descriptors give 13 + 5 + 11 = 29, and
    // 32 bytes are written with the 3 in front. The loop lengths are used as stored, so code that
    // edits a descriptor list must update them first.
    uint32_t total = program_info_length + 13u;
    for (const TSSectionPMT_Stream& s : streams)
        total += s.ES_info_length + 5u;
    section_length = uint16_t(total);

    BitStream w(buffer, kTSSectionPMTBufferSize);
    w.WriteBits(8, 0x02);
    w.WriteBits(1, 1);   // section_syntax_indicator
    w.WriteBits(1, 0);
    w.WriteBits(2, 3);
    w.WriteBits(12, section_length);
    w.WriteBits(16, table_id_extension);
    w.WriteBits(2, 3);
    w.WriteBits(5, version_number);
    w.WriteBits(1, current_next_indicator);
    w.WriteBits(8, section_number);
    w.WriteBits(8, last_section_number);
    w.WriteBits(3, 7);
    w.WriteBits(13, PCR_PID);
    w.WriteBits(4, 15);
    w.WriteBits(12, program_info_length);
    WriteDescriptors(w, descriptors);
    for (const TSSectionPMT_Stream& s : streams) {
        w.WriteBits(8, s.stream_type);
        w.WriteBits(3, 7);
        w.WriteBits(13, s.elementary_PID);
        w.WriteBits(4, 15);
        w.WriteBits(12, s.ES_info_length);
        WriteDescriptors(w, s.descriptors);
    }
    // Covers everything from the table id up to here, so it must be computed before the CRC itself
    // is appended.
    CRC_32 = CRC32MPEG2(buffer, w.GetBytePosition(), 0xFFFFFFFF);
    w.WriteBits(32, CRC_32);
    return w.GetBytePosition();
}

void TSSectionPMT::GetStreams(std::vector<TSStreamEntry>& out, bool promoteUnmarkedVideo) const
{
    out.clear();
    // Only a registration at program level decides about HDMV; one inside a stream affects just
    // that stream.
    uint32_t programRegistration = 0;
    for (const TSSectionDescriptor& d : descriptors)
        if (d.tag == 0x05 && d.length >= 4) {
            programRegistration = LoadBE32(d.data);
            break;
        }
    const bool hdmv = programRegistration == FourCC("HDMV");
    bool audioSeen = false, videoSeen = false;
    int candidate = -1;
    // After the loop this holds the last specifier found in any stream.
    uint32_t privateDataSpecifier = 0;   // one specifier applies to the streams after it as well

    for (const TSSectionPMT_Stream& s : streams) {
        const uint8_t type = s.stream_type;
        int32_t kind = InitialKind(type, hdmv);
        uint32_t language = 0;
        // Descriptors apply in their order, so a later one can replace the kind set by an earlier
        // one. Teletext and subtitling descriptors only fill in a kind that is still unspecified
        // and so leave a known codec alone.
        for (const TSSectionDescriptor& d : s.descriptors) {
            switch (d.tag) {
            case 0x05: {
                const uint32_t format = FormatOf(d);
                if (format == FourCC("AC-3")) {
                    // The "AC-3" registration also accompanies the Plus types, so the stream type
                    // picks the variant; 0x83 keeps the kind it started with.
                    if (type == 0x84 || type == 0x87)
                        kind = kTSStreamDolbyDigitalPlusAudio;
                    else if (type != 0x83)
                        kind = kTSStreamAC3Audio;
                } else if (IsDTSFormat(format)) {
                    kind = kTSStreamDTSAudio;
                } else if (format == FourCC("BSSD")) {
                    kind = kTSStreamS302MAudio;
                } else if (format == FourCC("HDMV") && type == 0x80) {
                    kind = kTSStreamHDMVLPCMAudio;
                }
                break;
            }
            case 0x0A:
                // The three letters are packed with the first one highest: "eng" becomes 0x656E67.
                // The fourth byte is required but not used.
                if (d.length >= 4)
                    language = uint32_t(d.data[0]) << 16 | uint32_t(d.data[1]) << 8 | d.data[2];
                break;
            case 0x45: kind = kTSStreamVBI; break;
            case 0x46:
            case 0x56: {
                const TSSectionDescriptor_Teletext teletext(TSSectionEnvironmentRef(), d.tag, d.length, d.data);
                // Only entries of type 1 or 2 supply a language, and the last of them wins.
                for (const TSTeletextEntry& e : teletext.entries)
                    if (e.teletext_type == 1 || e.teletext_type == 2)
                        language = e.language;
                if (kind == kTSStreamUnspecified)
                    kind = kTSStreamVBI;
                break;
            }
            case 0x52:
                if (d.length == 1 && type == 0x90 && !hdmv && d.data[0] != 0)
                    kind = kTSStreamDVBH;
                break;
            case 0x59:
                if (kind == kTSStreamUnspecified) {
                    kind = kTSStreamSubtitles;
                    // A language found earlier in the loop has priority over the one from the
                    // subtitling descriptor.
                    if (language == 0 && d.length >= 3)
                        language = UQTUtils::ISO639_2ToISO639_1(uint32_t(d.data[0]) << 16 |
                                                                uint32_t(d.data[1]) << 8 | d.data[2]);
                }
                break;
            case 0x5F:
                if (d.length >= 4)
                    privateDataSpecifier = LoadBE32(d.data);
                break;
            case 0x6A:
                if (type == 0x06 || type == 0x81)
                    kind = kTSStreamAC3Audio;
                break;
            case 0x7A:
                if (type == 0x06)
                    kind = kTSStreamDolbyDigitalPlusAudio;
                break;
            case 0x7B: kind = kTSStreamDTSAudio; break;
            case 0x81:
                if (type == 0x81)
                    kind = kTSStreamAC3Audio;
                else if (type == 0x87)
                    kind = kTSStreamDolbyDigitalPlusAudio;
                break;
            default: break;
            }
        }
        if (kind == kTSStreamUnspecified && promoteUnmarkedVideo && type == 0x80) {
            // This is the index the entry gets from the push_back below. With several such streams
            // the last one remains the candidate.
            candidate = int(out.size());
        } else {
            audioSeen = audioSeen || TSIsAudioKind(kind);
            videoSeen = videoSeen || TSIsVideoKind(kind);
        }
        out.push_back({s.elementary_PID, kind, language});
    }

    // The fallbacks apply only when no stream was recognised as video. A candidate goes first, and
    // the PCR PID rule is tried only without one.
    if (videoSeen)
        return;
    if (candidate >= 0) {
        out[size_t(candidate)].kind = kTSStreamMPEG12Video;
    } else if (audioSeen && !out.empty() && out[0].kind == kTSStreamUnspecified && out[0].PID == PCR_PID &&
               streams[0].stream_type == 0x06 && privateDataSpecifier == FourCC("FSAT")) {
        // That platform carries H.264 video as an unmarked private stream on the PCR PID.
        out[0].kind = kTSStreamH264Video;
    }
}
