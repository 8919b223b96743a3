#pragma once
// The HTML pages of the HTTP file server: a folder's index, an index of names under a base address, and a
// page that embeds one file. Each page is one zero-filled, NUL-terminated malloc block that the caller
// frees; the length does not count the terminator. On failure the page stays null and the length 0.

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <cstdint>
#include <vector>

/// "05-Mar-10 14:07" (or with ":09" seconds) in UTC; time 0 is now. buffer needs 32 bytes.
char* FormatListingDate(char* buffer, int32_t time, bool withSeconds);

/// The index of a folder: a parent link unless it is "/", then one line per item in the order given
/// (link, name, date and size, or "NO ACCESS" and the error), and a footer naming host and port.
[[nodiscard]] int32_t BuildDirectoryIndexPage(const char* host, uint16_t port, const TFSSpec& folder,
                                              const std::vector<TFSSpec>& items, char** page, int32_t* length);
/// The same page for items listed by TFSSpec::ListDirectory with their catalog information (one entry per
/// item, in the same order): a file named in the folder takes its date and size from what the listing read
/// rather than from a look of its own. Entries that do not pair up with the items are not used.
[[nodiscard]] int32_t BuildDirectoryIndexPage(const char* host, uint16_t port, const TFSSpec& folder,
                                              const std::vector<TFSSpec>& items,
                                              const std::vector<FSCatalogInfo>& listed, char** page,
                                              int32_t* length);

/// One typed link per name under base (a "/" is added when missing). The second argument is not used.
[[nodiscard]] int32_t BuildTypedDirectoryIndexPage(const TCFString& base, const TCFString& unused,
                                                   const std::vector<TCFString>& names, char** page,
                                                   int32_t* length);

/// A page that embeds base + fileName with the file's MIME type.
[[nodiscard]] int32_t BuildEmbedPage(const TCFString& base, const TCFString& title, const TCFString& fileName,
                                     char** page, int32_t* length);
