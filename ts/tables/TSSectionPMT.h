#pragma once
// The Program Map Table (table_id 0x02): program descriptors and one entry per elementary stream, written
// back with a fresh CRC, and the classification of each stream into a codec kind.

#include "TSStreamKind.h"

#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"
#include "ts/core/TSSectionPart.h"

#include <cstdint>
#include <memory>
#include <vector>

class TSSectionPMT_Stream : public TSSectionPart {
public:
    // Reads one entry at the reader and moves past it; under 40 bits left, everything stays 0 and empty.
    // programDescriptors (may be null) are copied first.
    TSSectionPMT_Stream(const TSSectionEnvironmentRef& environment, BitStream& reader,
                        const std::vector<TSSectionDescriptor>* programDescriptors);
    // The same, sharing the PMT's program descriptors (may be null) instead of copying them.
    TSSectionPMT_Stream(const TSSectionEnvironmentRef& environment, BitStream& reader,
                        std::shared_ptr<const std::vector<TSSectionDescriptor>> programDescriptors);
    ~TSSectionPMT_Stream() override;

    // The owning PMT's program descriptors as they were when the entry was read; empty without them.
    const std::vector<TSSectionDescriptor>& ProgramDescriptors() const;

    // "stream_type" as text, "elementary_PID", then each "Descriptor".
    void FillDebugEntry(TSDebugEntry& entry) const override;
    // Whether the stream type and descriptors mark an audio stream.
    virtual bool IsAudio() const;

    uint8_t stream_type = 0;
    uint16_t elementary_PID = 0;
    uint16_t ES_info_length = 0;
    std::vector<TSSectionDescriptor> descriptors;

private:
    void Read(const TSSectionEnvironmentRef& environment, BitStream& reader);

    // Shared and never changed: a copy per stream would let a 4 KB section with a thousand program
    // descriptors and hundreds of streams take hundreds of megabytes.
    std::shared_ptr<const std::vector<TSSectionDescriptor>> mProgramDescriptors;
};

class TSSectionPMT : public TSSection {
public:
    TSSectionPMT(const TSSectionEnvironmentRef& environment, const uint8_t* bytes, int32_t length);
    ~TSSectionPMT() override;

    // The header, "PCR_PID", each program "Descriptor", each "Stream".
    void FillDebugEntry(TSDebugEntry& entry) const override;

    // Writes the section into a buffer of 4096 bytes with reserved bits set and a fresh CRC, which it also
    // stores with the new section_length; returns the bytes written.
    virtual int Serialize(uint8_t* buffer);
    // One {PID, kind, language} per stream, in order. With promoteUnmarkedVideo an unidentified 0x80 stream
    // is taken for MPEG video when nothing else is video.
    virtual void GetStreams(std::vector<TSStreamEntry>& out, bool promoteUnmarkedVideo) const;

    uint16_t PCR_PID = 0;
    uint16_t program_info_length = 0;
    std::vector<TSSectionDescriptor> descriptors;
    std::vector<TSSectionPMT_Stream> streams;
};

// Size of the buffer Serialize writes into.
inline constexpr int kTSSectionPMTBufferSize = 4096;
