#pragma once
// MPEG-4 content in a transport stream: the transport-stream descriptors of tags 0x1B-0x20 and 0x23, and the
// ISO/IEC 14496-1 object descriptors, ES descriptors, decoder and sync-layer configurations and the object
// descriptor update command, which arrive inside the IOD descriptor and the 14496 section. Every object
// owns its children; reads past a payload give zeros.

#include "TSTypedDescriptor.h"

#include <cstdint>
#include <memory>
#include <vector>

class TSDebugEntry;

// A tag, a payload of at most 256 bytes (a negative size gives 0, a larger one 256) and its zero-filled
// copy: the stored form of every sub-descriptor without a class of its own.
class TSMP4Descriptor {
public:
    TSMP4Descriptor(uint8_t tag, int32_t size, const uint8_t* bytes);
    TSMP4Descriptor(const TSMP4Descriptor&) = delete;
    TSMP4Descriptor& operator=(const TSMP4Descriptor&) = delete;
    virtual ~TSMP4Descriptor();

    // Every field is added as a child of entry: "tag", "length", "data".
    virtual void FillDebugEntry(TSDebugEntry& entry) const;

    uint8_t tag = 0;
    int32_t length = 0;
    uint8_t data[256] = {};

protected:
    // Byte i of the payload, 0 past it.
    uint8_t At(int32_t i) const { return i >= 0 && i < length ? data[i] : 0; }
    // Big-endian bytes [i, i + n) of the payload, 0 past it.
    uint32_t BE(int32_t i, int n) const;
};

using TSMP4DescriptorList = std::vector<std::unique_ptr<TSMP4Descriptor>>;

class TSMP4DescriptorDecoderConfig : public TSMP4Descriptor {
public:
    TSMP4DescriptorDecoderConfig(uint8_t tag, int32_t size, const uint8_t* bytes);
    ~TSMP4DescriptorDecoderConfig() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint8_t objectTypeIndication = 0;
    uint8_t streamType = 0;   // 6 bits
    uint8_t upStream = 0;
    uint32_t bufferSizeDB = 0;   // 24 bits
    uint32_t maxBitrate = 0;
    uint32_t avgBitrate = 0;
    std::unique_ptr<TSMP4Descriptor> decSpecificInfo;
    TSMP4DescriptorList profileLevelIndicationIndexDescriptor;
};

class TSMP4DescriptorSLConfig : public TSMP4Descriptor {
public:
    TSMP4DescriptorSLConfig(uint8_t tag, int32_t size, const uint8_t* bytes);
    ~TSMP4DescriptorSLConfig() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint8_t predefined = 0;
    uint8_t useAccessUnitStartFlag = 0, useAccessUnitEndFlag = 0, useRandomAccessPointFlag = 0,
            hasRandomAccessUnitsOnlyFlag = 0, usePaddingFlag = 0, useTimeStampsFlag = 0, useIdleFlag = 0,
            durationFlag = 0;
    uint32_t timeStampResolution = 0;
    uint32_t OCRResolution = 0;
    uint8_t timeStampLength = 0, OCRLength = 0, AU_Length = 0, instantBitrateLength = 0,
            degradationPriorityLength = 0, AU_seqNumLength = 0, packetSeqNumLength = 0;
    uint32_t timeScale = 0;
    uint16_t accessUnitDuration = 0;
    uint16_t compositionUnitDuration = 0;
    uint64_t startDecodingTimeStamp = 0;      // the last 64 bits of a longer field
    uint64_t startCompositionTimeStamp = 0;
};

class TSMP4DescriptorES : public TSMP4Descriptor {
public:
    TSMP4DescriptorES(uint8_t tag, int32_t size, const uint8_t* bytes);
    ~TSMP4DescriptorES() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint16_t ES_ID = 0;
    uint8_t streamDependenceFlag = 0;
    uint8_t URL_Flag = 0;
    uint8_t OCRstreamFlag = 0;
    uint8_t streamPriority = 0;   // 5 bits
    uint16_t dependsOn_ES_ID = 0;
    uint8_t URLlength = 0;
    char URLstring[256] = {};   // cut at the payload end, always terminated
    uint16_t OCR_ES_ID = 0;
    std::unique_ptr<TSMP4DescriptorDecoderConfig> decConfigDescr;
    std::unique_ptr<TSMP4DescriptorSLConfig> slConfigDescr;
    TSMP4DescriptorList ipiPtr, ipIDS, ipmpDescrPtr, langDescr, qosDescr, regDescr, extDescr;
};

// Tag 1 (object descriptor) or 2 (initial object descriptor, with the profile levels).
class TSMP4DescriptorOD : public TSMP4Descriptor {
public:
    TSMP4DescriptorOD(uint8_t tag, int32_t size, const uint8_t* bytes);
    ~TSMP4DescriptorOD() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    uint16_t ObjectDescriptorID = 0;   // 10 bits
    uint8_t URL_Flag = 0;
    uint8_t includeInlineProfileLevelFlag = 0;
    uint8_t URLlength = 0;
    char URLstring[256] = {};   // cut at the payload end, always terminated
    uint8_t ODProfileLevelIndication = 0, sceneProfileLevelIndication = 0, audioProfileLevelIndication = 0,
            visualProfileLevelIndication = 0, graphicsProfileLevelIndication = 0;
    std::vector<std::unique_ptr<TSMP4DescriptorES>> esDescr;
    TSMP4DescriptorList ociDescr, ipmpDescrPtr, extDescr;
};

// The object descriptor update command (command tag 1): the object descriptors it carries.
class TSMP4CmdObjectDescriptorUpdate : public TSMP4Descriptor {
public:
    TSMP4CmdObjectDescriptorUpdate(uint8_t tag, int32_t size, const uint8_t* bytes);
    ~TSMP4CmdObjectDescriptorUpdate() override;
    void FillDebugEntry(TSDebugEntry& entry) const override;

    std::vector<std::unique_ptr<TSMP4DescriptorOD>> odDescr;
};

// One sub-descriptor header at bytes[at]: a tag and a size of 7 bits per byte (a set top bit means another
// follows; the low 28 bits are kept). False when the size bytes or the body run past end.
struct TSMP4SubDescriptor {
    uint8_t tag;
    int32_t size;
    int32_t body;   // offset of the body
};
bool TSMP4ReadSubDescriptor(const uint8_t* bytes, int32_t at, int32_t end, TSMP4SubDescriptor& out);

// ---- Transport-stream descriptors

class TSSectionDescriptor_MPEG4_Video : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_MPEG4_Video);
    uint8_t MPEG_4_visual_profile_and_level = 0;
};

class TSSectionDescriptor_MPEG4_Audio : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_MPEG4_Audio);
    uint8_t MPEG_4_audio_profile_and_level = 0;
};

class TSSectionDescriptor_IOD : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_IOD);
    uint8_t Scope_of_IOD_label = 0;
    uint8_t IOD_label = 0;
    std::unique_ptr<TSMP4DescriptorOD> InitialObjectDescriptor;
};

class TSSectionDescriptor_SL : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_SL);
    uint16_t ES_ID = 0;
};

class TSSectionDescriptor_FMC : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_FMC);
    struct Entry {
        uint16_t ES_ID;
        uint8_t FlexMuxChannel;
    };
    int32_t count = 0;
    std::unique_ptr<Entry[]> entries;   // null when count is 0
};

class TSSectionDescriptor_External_ES_ID : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_External_ES_ID);
    uint16_t External_ES_ID = 0;
};

class TSSectionDescriptor_MultiplexBuffer : public TSSectionDescriptor {
public:
    TS_DESCRIPTOR_CONSTRUCTOR(TSSectionDescriptor_MultiplexBuffer);
    uint32_t MB_buffer_size = 0;   // 24 bits
    uint32_t TB_leak_rate = 0;     // 24 bits
};
