#pragma once
// The user's languages as ISO 639-2 codes (the stored entries: 'eng' is 0x20656E67; a two-letter code the
// table lacks is the letters and a space), display names of language codes and media handler names.
// Any thread.

#include "foundation/TCFString.h"

#include <MacTypes.h>

#include <vector>

namespace UQTUtils {

/// The code of the current locale's language; 0 when it has none or it is not plain ASCII.
int GetDefaultLanguageCode();
/// The codes of "AppleLanguages" in order, each once; the vector is cleared first. Their number.
int GetLanguageCodes(std::vector<int>& codes);
/// The language's name for itself, else the code's letters; empty for 0.
TCFString GetLanguageStringFromISO639Code(int code);
/// The name of the media type's handler; empty when there is none.
TCFString GetMediaName(OSType mediaType);

}   // namespace UQTUtils
