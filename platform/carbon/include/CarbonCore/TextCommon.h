#pragma once
// Text encodings of the toolbox and the application's encoding.

#include <CoreFoundation/CFString.h>
#include <MacTypes.h>

// A Mac text encoding with variant and format 0 has the value of its base encoding, which is also the
// CFStringEncoding value.
enum : TextEncoding {
    kTextEncodingMacRoman = 0,
    kTextEncodingMacJapanese = 1,
    kTextEncodingMacChineseTrad = 2,
    kTextEncodingMacKorean = 3,
    kTextEncodingMacCyrillic = 7,
    kTextEncodingMacChineseSimp = 25,
    kTextEncodingMacCentralEurRoman = 29,
};

enum : OSStatus {
    kTextUnsupportedEncodingErr = -8738,
    kTextMalformedInputErr = -8739,
    kTextUndefinedElementErr = -8740,
    kTECOutputBufferFullStatus = -8785,
};

// The encoding of the application's language: the first preferred language ("AppleLanguages") decides
// (Japanese, Chinese, Korean, Cyrillic languages, Central European languages), else MacRoman.
TextEncoding GetApplicationTextEncoding(void);

// Converts the whole string into the first Mac encoding that represents every character: the application's,
// then MacRoman, then the other Mac encodings. kTextUndefinedElementErr when none does,
// kTECOutputBufferFullStatus when the bytes do not fit in inTextMaxLength.
OSStatus GetTextAndEncodingFromCFString(CFStringRef inString, UInt8* outText, ByteCount inTextMaxLength,
                                        ByteCount* outTextLength, TextEncoding* outEncoding);

