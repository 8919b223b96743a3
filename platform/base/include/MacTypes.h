#pragma once
// Scalar types of the Mac toolbox with their 32-bit-era widths: 'long'-style types are 32 bits on every
// wire and in every record, so they are fixed-width here.

#include <cstddef>
#include <cstdint>

typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;

typedef int16_t OSErr;
typedef int32_t OSStatus;
typedef uint32_t OSType;
typedef uint32_t FourCharCode;
typedef uint32_t ResType;
typedef int32_t Fixed;
typedef int32_t Fract;
typedef uint32_t UnsignedFixed;
typedef int16_t ShortFixed;
typedef uint8_t Boolean;
typedef float Float32;
typedef double Float64;
typedef uint16_t UniChar;
typedef uint32_t UniCharCount;
typedef uint32_t UTF32Char;
typedef uint16_t UTF16Char;
typedef uint8_t UTF8Char;
typedef uint32_t ByteCount;
typedef uint32_t ItemCount;
typedef int32_t Size;
typedef uint32_t OptionBits;
typedef int16_t ScriptCode;
typedef int16_t LangCode;
typedef int16_t RegionCode;
typedef uint32_t TextEncoding;
typedef int32_t TimeValue;
typedef int32_t TimeScale;
typedef int64_t TimeValue64;
typedef uint32_t Duration;

typedef char* Ptr;
typedef Ptr* Handle;
typedef int32_t (*ProcPtr)();
typedef unsigned char Str255[256];
typedef unsigned char Str63[64];
typedef unsigned char Str32[33];
typedef unsigned char Str31[32];
typedef unsigned char Str27[28];
typedef unsigned char Str15[16];
typedef unsigned char* StringPtr;
typedef StringPtr* StringHandle;
typedef const unsigned char* ConstStringPtr;
typedef const unsigned char* ConstStr255Param;
typedef const unsigned char* ConstStr63Param;
typedef const unsigned char* ConstStr31Param;
typedef const unsigned char* ConstStr27Param;
typedef const unsigned char* ConstStr15Param;

struct UnsignedWide {
    UInt32 hi;
    UInt32 lo;
};
typedef UnsignedWide AbsoluteTime;
// Low word first, as on every little-endian Mac: a wide in memory is a native 64-bit value.
struct wide {
    UInt32 lo;
    SInt32 hi;
};

struct Point {
    SInt16 v;
    SInt16 h;
};
struct Rect {
    SInt16 top;
    SInt16 left;
    SInt16 bottom;
    SInt16 right;
};
struct FixedPoint {
    Fixed x;
    Fixed y;
};
struct FixedRect {
    Fixed left;
    Fixed top;
    Fixed right;
    Fixed bottom;
};
struct NumVersion {
    UInt8 nonRelRev;
    UInt8 stage;
    UInt8 minorAndBugRev;
    UInt8 majorRev;
};

static_assert(sizeof(UnsignedWide) == 8 && sizeof(Point) == 4 && sizeof(Rect) == 8 && sizeof(NumVersion) == 4);

enum : OSErr { noErr = 0 };
constexpr Boolean kTrue = 1;   // Mac code spells true/false as 1/0 in Boolean fields
constexpr Boolean kFalse = 0;

// A four-character code from its text: FourCC("moov") == 'moov'.
constexpr OSType FourCC(const char (&s)[5])
{
    return (OSType(UInt8(s[0])) << 24) | (OSType(UInt8(s[1])) << 16) | (OSType(UInt8(s[2])) << 8) | OSType(UInt8(s[3]));
}

constexpr Fixed IntToFixed(int32_t v) { return Fixed(uint32_t(v) << 16); }
constexpr int32_t FixedToInt(Fixed f) { return f >> 16; }
