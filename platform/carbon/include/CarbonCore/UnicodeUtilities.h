#pragma once
// Unicode collation and the toolbox's time conversions.

#include <CoreFoundation/CFDate.h>
#include <MacTypes.h>

typedef UInt32 UCCollateOptions;
enum : UCCollateOptions {
    kUCCollateComposeInsensitiveMask = 1u << 1,
    kUCCollateWidthInsensitiveMask = 1u << 2,
    kUCCollateCaseInsensitiveMask = 1u << 3,
    kUCCollateDiacritInsensitiveMask = 1u << 4,
    kUCCollatePunctuationSignificantMask = 1u << 15,
    kUCCollateDigitsOverrideMask = 1u << 16,
    kUCCollateDigitsAsNumberMask = 1u << 17,
};

// Compares two UTF-16 texts with the root collation under the options. order is -1, 0 or 1; equivalent is
// whether they are the same under the options. paramErr for a null text with a non-zero length.
OSStatus UCCompareTextDefault(UCCollateOptions options, const UniChar* text1Ptr, UniCharCount text1Length,
                              const UniChar* text2Ptr, UniCharCount text2Length, Boolean* equivalent, SInt32* order);

// Seconds since 1904 (the toolbox's clock) to seconds since 2001, and back (paramErr when out of range).
OSStatus UCConvertSecondsToCFAbsoluteTime(UInt32 iSeconds, CFAbsoluteTime* oCFTime);
OSStatus UCConvertCFAbsoluteTimeToSeconds(CFAbsoluteTime iCFTime, UInt32* oSeconds);
