#pragma once
// Building Apple events from a format text. The format is read only as far as the system writes it: a
// comma-separated list of parameters 'kkkk':value, where a value is TYPE(@) (the next argument, a C string,
// stored without its NUL under that type; TYPE is a letter and up to three more letters or digits, or a
// quoted code) or a list [value, ...]. White space between the parts is allowed. Anything else is a syntax
// error.

#include <AE/AEDataModel.h>

#include <cstdarg>

/// What was wrong with a format and the offset of the character where it was found.
struct AEBuildError {
    UInt32 fError;
    UInt32 fErrorPos;
};

enum : UInt32 {
    aeBuildSyntaxNoErr = 0,
    aeBuildSyntaxBadToken = 1,        // a character that cannot start or continue what comes here
    aeBuildSyntaxBadEOF = 2,          // the format ends where a key or value is due
    aeBuildSyntaxMissingQuote = 3,    // a quoted code without its closing quote (position: the opening one)
    aeBuildSyntaxBadCode = 4,         // a quoted code that is empty or longer than four characters
    aeBuildSyntaxNoColon = 5,         // a key not followed by ':'
    aeBuildSyntaxNoCloseParen = 6,    // TYPE(@ without ')'
    aeBuildSyntaxNoCloseBracket = 7,  // a list not closed by ']'
    aeBuildSyntaxUnsupported = 8,     // a construct of the full format language that is not read here
};

/// A new Apple event with its class, ID, address (type and bytes), return ID (stored as given) and
/// transaction ID, and the parameters of paramsFmt. A bad format gives errAEBuildSyntaxError with *error
/// filled in (error may be null); a null string argument gives paramErr. On failure *result is a null
/// descriptor.
OSStatus AEBuildAppleEvent(AEEventClass theClass, AEEventID theID, DescType addressType, const void* addressData,
                           Size addressLength, AEReturnID returnID, AETransactionID transactionID, AppleEvent* result,
                           AEBuildError* error, const char* paramsFmt, ...);
OSStatus vAEBuildAppleEvent(AEEventClass theClass, AEEventID theID, DescType addressType, const void* addressData,
                            Size addressLength, AEReturnID returnID, AETransactionID transactionID, AppleEvent* result,
                            AEBuildError* error, const char* paramsFmt, va_list args);
