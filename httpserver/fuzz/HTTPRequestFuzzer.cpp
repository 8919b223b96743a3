// Feeds arbitrary bytes to the request parser and to the text helpers, with buffers sized as each asks.
#include "httpserver/HTMLText.h"
#include "httpserver/HTTPMIMETypes.h"
#include "httpserver/HTTPRequest.h"
#include "qtutils/support/UQTUtilsText.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const int n = int(size);
    HTTPRequest request;
    (void)ParseHTTPRequest(text, n, &request);   // diagnostics only; any result is fine

    std::vector<char> decoded(size + 1);
    UQTUtils::URLDecode(text, n, decoded.data());
    std::vector<char> encoded(3 * size + 1);
    UQTUtils::URLEncode(data, n, encoded.data(), size % 2 == 0);
    std::vector<char> escaped(6 * size + 1);
    EscapeHTML(data, n, escaped.data());
    std::vector<char> entities(size + 1);
    DecodeHTMLEntities(text, n, entities.data());
    const std::string path(text, size);
    (void)GetMIMEType(path.c_str());
    (void)GetMIMEType(request.path);
    return 0;
}
