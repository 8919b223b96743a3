/*
 * Declares the plain records and constants with which audio code describes a stream, its packets
 * and its speaker layout. A stream description says how samples or packets are laid out, and
 * packet descriptions locate packets inside a buffer. A channel layout says which speaker each
 * channel feeds, through a tag, a bitmap or a list of labelled channels. The static_asserts pin
 * the sizes and offsets of the records, so a changed member type or order stops the build instead
 * of shifting fields.
 */
#pragma once
// Core Audio stream descriptions, packet descriptions and channel layouts, with the format identifiers,
// format flags, channel labels, bits and layout tags the system uses. Records are in host order.

#include <MacTypes.h>

#include <cstddef>

typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

// For linear PCM the counts depend on each other. Packed, interleaved 16-bit stereo has 16 bits
// per channel, 2 channels, 4 bytes per frame, 1 frame per packet and so 4 bytes per packet.
// Compressed formats leave the counts that don't apply, or that vary from packet to packet, at
// zero.
struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};
// One 8-byte float and eight 4-byte integers make 40 bytes with no padding between them. The two
// offsets catch a swap or a widened member that the total size alone might hide.
static_assert(sizeof(AudioStreamBasicDescription) == 40 && offsetof(AudioStreamBasicDescription, mFormatID) == 8 &&
              offsetof(AudioStreamBasicDescription, mReserved) == 36);

// Locates one packet in a buffer that may hold several: mStartOffset counts bytes from the start
// of the buffer. A frame count of zero means that the packet has the constant number of frames of
// its format.
struct AudioStreamPacketDescription {
    SInt64 mStartOffset;
    UInt32 mVariableFramesInPacket;
    UInt32 mDataByteSize;
};
// 8 + 4 + 4 bytes. Arrays of these are passed between caller and codec, so the stride of 16 is
// part of the contract.
static_assert(sizeof(AudioStreamPacketDescription) == 16 && offsetof(AudioStreamPacketDescription, mDataByteSize) == 12);

// Each identifier is four characters packed into 32 bits, so letter case and trailing spaces
// count: 'aac ' ends in a space, and 'MAC3' is upper case.
enum : AudioFormatID {
    kAudioFormatLinearPCM = FourCC("lpcm"),
    kAudioFormatAC3 = FourCC("ac-3"),
    kAudioFormat60958AC3 = FourCC("cac3"),
    kAudioFormatEnhancedAC3 = FourCC("ec-3"),
    kAudioFormatAppleIMA4 = FourCC("ima4"),
    kAudioFormatMPEG4AAC = FourCC("aac "),
    kAudioFormatMPEG4AAC_HE = FourCC("aach"),
    kAudioFormatMPEG4CELP = FourCC("celp"),
    kAudioFormatMPEG4HVXC = FourCC("hvxc"),
    kAudioFormatMPEG4TwinVQ = FourCC("twvq"),
    kAudioFormatMACE3 = FourCC("MAC3"),
    kAudioFormatMACE6 = FourCC("MAC6"),
    kAudioFormatULaw = FourCC("ulaw"),
    kAudioFormatALaw = FourCC("alaw"),
    kAudioFormatQDesign = FourCC("QDMC"),
    kAudioFormatQDesign2 = FourCC("QDM2"),
    kAudioFormatQUALCOMM = FourCC("Qclp"),
    kAudioFormatMPEGLayer1 = FourCC(".mp1"),
    kAudioFormatMPEGLayer2 = FourCC(".mp2"),
    kAudioFormatMPEGLayer3 = FourCC(".mp3"),
    kAudioFormatAppleLossless = FourCC("alac"),
    kAudioFormatAMR = FourCC("samr"),
    kAudioFormatTimeCode = FourCC("time"),
};

// The first flags are single bits to be combined with |. The lossless values at the end are plain
// numbers that share the same field, so they can be read only once mFormatID is known to be
// lossless: 3 there means 24-bit source data, while in linear PCM the same 3 would be float plus
// big-endian.
enum : AudioFormatFlags {
    kAudioFormatFlagIsFloat = 1u << 0,
    kAudioFormatFlagIsBigEndian = 1u << 1,
    kAudioFormatFlagIsSignedInteger = 1u << 2,
    kAudioFormatFlagIsPacked = 1u << 3,
    kAudioFormatFlagIsAlignedHigh = 1u << 4,
    kAudioFormatFlagIsNonInterleaved = 1u << 5,
    kAudioFormatFlagIsNonMixable = 1u << 6,
    // Stands for "no flag is set" where a plain 0 would be taken as "not specified", as when
    // descriptions with wildcard fields are matched.
    kAudioFormatFlagsAreAllClear = 1u << 31,
    // Being 0, it adds nothing when combined with other flags; native order here is simply the
    // absence of the big-endian bit.
    kAudioFormatFlagsNativeEndian = 0,          // this host is little-endian
    kLinearPCMFormatFlagIsFloat = kAudioFormatFlagIsFloat,
    kLinearPCMFormatFlagIsBigEndian = kAudioFormatFlagIsBigEndian,
    kLinearPCMFormatFlagIsSignedInteger = kAudioFormatFlagIsSignedInteger,
    kLinearPCMFormatFlagIsPacked = kAudioFormatFlagIsPacked,
    kLinearPCMFormatFlagIsAlignedHigh = kAudioFormatFlagIsAlignedHigh,
    kLinearPCMFormatFlagIsNonInterleaved = kAudioFormatFlagIsNonInterleaved,
    kLinearPCMFormatFlagIsNonMixable = kAudioFormatFlagIsNonMixable,
    kLinearPCMFormatFlagsAreAllClear = kAudioFormatFlagsAreAllClear,
    kAppleLosslessFormatFlag_16BitSourceData = 1,
    kAppleLosslessFormatFlag_20BitSourceData = 2,
    kAppleLosslessFormatFlag_24BitSourceData = 3,
    kAppleLosslessFormatFlag_32BitSourceData = 4,
};

typedef UInt32 AudioChannelLabel;
typedef UInt32 AudioChannelLayoutTag;
typedef UInt32 AudioChannelBitmap;
typedef UInt32 AudioChannelFlags;

// The coordinates have a meaning when the label is kAudioChannelLabel_UseCoordinates; with other
// labels the label itself gives the position.
struct AudioChannelDescription {
    AudioChannelLabel mChannelLabel;
    AudioChannelFlags mChannelFlags;
    Float32 mCoordinates[3];
};
// A 12-byte head and mNumberChannelDescriptions descriptions of 20 bytes; allocate 12 + 20 n bytes.
struct AudioChannelLayout {
    // Read the tag first, because it decides which of the other members count:
    // UseChannelDescriptions points to the array, UseChannelBitmap to the bitmap, and other tags
    // name a complete layout by themselves.
    AudioChannelLayoutTag mChannelLayoutTag;
    AudioChannelBitmap mChannelBitmap;
    UInt32 mNumberChannelDescriptions;
    // The array is declared with one element but runs on past the end of the struct. Six
    // descriptions take 12 + 6 * 20 = 132 bytes; sizeof already includes one of them, so it is not
    // the size of the head.
    AudioChannelDescription mChannelDescriptions[1];
};
// Two 4-byte integers and three 4-byte floats; this is the 20 in the size formula for a layout.
static_assert(sizeof(AudioChannelDescription) == 20);
static_assert(offsetof(AudioChannelLayout, mChannelDescriptions) == 12 && sizeof(AudioChannelLayout) == 32);

// Labels 1 to 18 follow the order of the bitmap: label n matches bit n - 1, so LFEScreen, label 4,
// is bit 3. An insertion in one of the two lists has to keep that relation.
enum : AudioChannelLabel {
    kAudioChannelLabel_Unknown = 0xFFFFFFFF,
    kAudioChannelLabel_Unused = 0,
    kAudioChannelLabel_UseCoordinates = 100,
    kAudioChannelLabel_Left = 1,
    kAudioChannelLabel_Right = 2,
    kAudioChannelLabel_Center = 3,
    kAudioChannelLabel_LFEScreen = 4,
    kAudioChannelLabel_LeftSurround = 5,
    kAudioChannelLabel_RightSurround = 6,
    kAudioChannelLabel_LeftCenter = 7,
    kAudioChannelLabel_RightCenter = 8,
    kAudioChannelLabel_CenterSurround = 9,
    kAudioChannelLabel_LeftSurroundDirect = 10,
    kAudioChannelLabel_RightSurroundDirect = 11,
    kAudioChannelLabel_TopCenterSurround = 12,
    kAudioChannelLabel_VerticalHeightLeft = 13,
    kAudioChannelLabel_VerticalHeightCenter = 14,
    kAudioChannelLabel_VerticalHeightRight = 15,
    kAudioChannelLabel_TopBackLeft = 16,
    kAudioChannelLabel_TopBackCenter = 17,
    kAudioChannelLabel_TopBackRight = 18,
    // From here on the labels have no counterpart in the bitmap, so a layout with these channels
    // needs descriptions or a tag.
    kAudioChannelLabel_RearSurroundLeft = 33,
    kAudioChannelLabel_RearSurroundRight = 34,
    kAudioChannelLabel_LeftWide = 35,
    kAudioChannelLabel_RightWide = 36,
    kAudioChannelLabel_LFE2 = 37,
    kAudioChannelLabel_LeftTotal = 38,
    kAudioChannelLabel_RightTotal = 39,
    kAudioChannelLabel_HearingImpaired = 40,
    kAudioChannelLabel_Narration = 41,
    kAudioChannelLabel_Mono = 42,
    kAudioChannelLabel_DialogCentricMix = 43,
    kAudioChannelLabel_CenterSurroundDirect = 44,
};

// One bit per speaker, for layouts tagged UseChannelBitmap. Channels follow in order of rising
// bit, so a bitmap can say which speakers are present but not put them in another order.
enum : AudioChannelBitmap {
    kAudioChannelBit_Left = 1u << 0,
    kAudioChannelBit_Right = 1u << 1,
    kAudioChannelBit_Center = 1u << 2,
    kAudioChannelBit_LFEScreen = 1u << 3,
    kAudioChannelBit_LeftSurround = 1u << 4,
    kAudioChannelBit_RightSurround = 1u << 5,
    kAudioChannelBit_LeftCenter = 1u << 6,
    kAudioChannelBit_RightCenter = 1u << 7,
    kAudioChannelBit_CenterSurround = 1u << 8,
    kAudioChannelBit_LeftSurroundDirect = 1u << 9,
    kAudioChannelBit_RightSurroundDirect = 1u << 10,
    kAudioChannelBit_TopCenterSurround = 1u << 11,
    kAudioChannelBit_VerticalHeightLeft = 1u << 12,
    kAudioChannelBit_VerticalHeightCenter = 1u << 13,
    kAudioChannelBit_VerticalHeightRight = 1u << 14,
    kAudioChannelBit_TopBackLeft = 1u << 15,
    kAudioChannelBit_TopBackCenter = 1u << 16,
    kAudioChannelBit_TopBackRight = 1u << 17,
};

// The high 16 bits name the layout, the low 16 bits give its channel count.
constexpr AudioChannelLayoutTag AudioChannelLayoutTagMake(UInt32 layout, UInt32 channels)
{
    // For example layout 124 with 6 channels gives 0x007C0006. The count has to fit in 16 bits, or
    // it would run into the layout number.
    return (layout << 16) | channels;
}
// 0x007C0006 gives 6. The result is 0 for UseChannelDescriptions, UseChannelBitmap and a bare
// DiscreteInOrder or Unknown, so for those the caller has to take the count from elsewhere.
inline constexpr UInt32 AudioChannelLayoutTag_GetNumberOfChannels(AudioChannelLayoutTag tag) { return tag & 0xFFFF; }

// Some names are aliases with equal values, such as MPEG_1_0 and Mono or AAC_5_1 and MPEG_5_1_D. A
// switch can therefore not have a case for both names of a pair.
enum : AudioChannelLayoutTag {
    kAudioChannelLayoutTag_UseChannelDescriptions = AudioChannelLayoutTagMake(0, 0),
    kAudioChannelLayoutTag_UseChannelBitmap = AudioChannelLayoutTagMake(1, 0),
    kAudioChannelLayoutTag_Mono = AudioChannelLayoutTagMake(100, 1),
    kAudioChannelLayoutTag_Stereo = AudioChannelLayoutTagMake(101, 2),
    kAudioChannelLayoutTag_StereoHeadphones = AudioChannelLayoutTagMake(102, 2),
    kAudioChannelLayoutTag_MatrixStereo = AudioChannelLayoutTagMake(103, 2),
    kAudioChannelLayoutTag_MidSide = AudioChannelLayoutTagMake(104, 2),
    kAudioChannelLayoutTag_XY = AudioChannelLayoutTagMake(105, 2),
    kAudioChannelLayoutTag_Binaural = AudioChannelLayoutTagMake(106, 2),
    kAudioChannelLayoutTag_Ambisonic_B_Format = AudioChannelLayoutTagMake(107, 4),
    kAudioChannelLayoutTag_Quadraphonic = AudioChannelLayoutTagMake(108, 4),
    kAudioChannelLayoutTag_Pentagonal = AudioChannelLayoutTagMake(109, 5),
    kAudioChannelLayoutTag_Hexagonal = AudioChannelLayoutTagMake(110, 6),
    kAudioChannelLayoutTag_Octagonal = AudioChannelLayoutTagMake(111, 8),
    kAudioChannelLayoutTag_Cube = AudioChannelLayoutTagMake(112, 8),
    kAudioChannelLayoutTag_MPEG_1_0 = kAudioChannelLayoutTag_Mono,
    kAudioChannelLayoutTag_MPEG_2_0 = kAudioChannelLayoutTag_Stereo,
    kAudioChannelLayoutTag_MPEG_3_0_A = AudioChannelLayoutTagMake(113, 3),
    kAudioChannelLayoutTag_MPEG_3_0_B = AudioChannelLayoutTagMake(114, 3),
    kAudioChannelLayoutTag_MPEG_4_0_A = AudioChannelLayoutTagMake(115, 4),
    kAudioChannelLayoutTag_MPEG_4_0_B = AudioChannelLayoutTagMake(116, 4),
    kAudioChannelLayoutTag_MPEG_5_0_A = AudioChannelLayoutTagMake(117, 5),
    kAudioChannelLayoutTag_MPEG_5_0_B = AudioChannelLayoutTagMake(118, 5),
    kAudioChannelLayoutTag_MPEG_5_0_C = AudioChannelLayoutTagMake(119, 5),
    kAudioChannelLayoutTag_MPEG_5_0_D = AudioChannelLayoutTagMake(120, 5),
    kAudioChannelLayoutTag_MPEG_5_1_A = AudioChannelLayoutTagMake(121, 6),
    kAudioChannelLayoutTag_MPEG_5_1_B = AudioChannelLayoutTagMake(122, 6),
    kAudioChannelLayoutTag_MPEG_5_1_C = AudioChannelLayoutTagMake(123, 6),
    kAudioChannelLayoutTag_MPEG_5_1_D = AudioChannelLayoutTagMake(124, 6),
    kAudioChannelLayoutTag_MPEG_6_1_A = AudioChannelLayoutTagMake(125, 7),
    kAudioChannelLayoutTag_MPEG_7_1_A = AudioChannelLayoutTagMake(126, 8),
    kAudioChannelLayoutTag_MPEG_7_1_B = AudioChannelLayoutTagMake(127, 8),
    kAudioChannelLayoutTag_MPEG_7_1_C = AudioChannelLayoutTagMake(128, 8),
    kAudioChannelLayoutTag_Emagic_Default_7_1 = AudioChannelLayoutTagMake(129, 8),
    kAudioChannelLayoutTag_SMPTE_DTV = AudioChannelLayoutTagMake(130, 8),
    kAudioChannelLayoutTag_ITU_2_1 = AudioChannelLayoutTagMake(131, 3),
    kAudioChannelLayoutTag_ITU_2_2 = AudioChannelLayoutTagMake(132, 4),
    kAudioChannelLayoutTag_DVD_4 = AudioChannelLayoutTagMake(133, 3),
    kAudioChannelLayoutTag_DVD_5 = AudioChannelLayoutTagMake(134, 4),
    kAudioChannelLayoutTag_DVD_6 = AudioChannelLayoutTagMake(135, 5),
    kAudioChannelLayoutTag_DVD_8 = AudioChannelLayoutTagMake(136, 4),
    kAudioChannelLayoutTag_DVD_9 = AudioChannelLayoutTagMake(137, 5),
    kAudioChannelLayoutTag_AAC_3_0 = kAudioChannelLayoutTag_MPEG_3_0_B,
    kAudioChannelLayoutTag_AAC_Quadraphonic = kAudioChannelLayoutTag_Quadraphonic,
    kAudioChannelLayoutTag_AAC_4_0 = kAudioChannelLayoutTag_MPEG_4_0_B,
    kAudioChannelLayoutTag_AAC_5_0 = kAudioChannelLayoutTag_MPEG_5_0_D,
    kAudioChannelLayoutTag_AAC_5_1 = kAudioChannelLayoutTag_MPEG_5_1_D,
    kAudioChannelLayoutTag_AAC_6_0 = AudioChannelLayoutTagMake(141, 6),
    kAudioChannelLayoutTag_AAC_6_1 = AudioChannelLayoutTagMake(142, 7),
    kAudioChannelLayoutTag_AAC_7_0 = AudioChannelLayoutTagMake(143, 7),
    kAudioChannelLayoutTag_AAC_7_1 = kAudioChannelLayoutTag_MPEG_7_1_B,
    kAudioChannelLayoutTag_AAC_Octagonal = AudioChannelLayoutTagMake(144, 8),
    // Carries no channel count of its own; the actual count is combined into the low 16 bits, so
    // eight discrete channels are 0x00930008.
    kAudioChannelLayoutTag_DiscreteInOrder = AudioChannelLayoutTagMake(147, 0),
    // Takes its channel count in the low 16 bits in the same way.
    kAudioChannelLayoutTag_Unknown = 0xFFFF0000,
};
