#include "HTTPIndexPages.h"

#include "HTMLText.h"
#include "HTTPMIMETypes.h"
#include "qtutils/support/UQTUtilsText.h"
#include "foundation/CFStringUtils.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr size_t kTextLimit = 1023;
constexpr size_t kBaseTextLimit = 4095;
constexpr size_t kShownNameLimit = 64;
constexpr int kNameColumn = 68;

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The longest start of text of at most limit bytes that does not split a UTF-8 sequence.
std::string CutUTF8(std::string text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    return text;
}

std::string UTF8Of(const TCFString& text, size_t limit)
{
    std::string out;
    if (!CFStringToStdString(text, out, kCFStringEncodingUTF8))
        out.clear();
    return CutUTF8(std::move(out), limit);
}

std::string Escaped(const std::string& text)
{
    std::string out(text.size() * 6 + 1, '\0');
    out.resize(size_t(EscapeHTML(text.data(), int(text.size()), out.data())));
    return out;
}

std::string Encoded(const std::string& text)
{
    std::string out(text.size() * 3 + 1, '\0');
    out.resize(size_t(UQTUtils::URLEncode(text.data(), int(text.size()), out.data(), false)));
    return out;
}

// Appends one line and its CR LF. Pieces are appended, not formatted into a fixed buffer, so no line is cut.
class TPageText {
public:
    template <class... Parts> void Line(const Parts&... parts)
    {
        (Append(parts), ...);
        mText += "\r\n";
    }
    void Blanks(int n) { mText.append(size_t(n > 0 ? n : 0), ' '); }
    void Append(const std::string& s) { mText += s; }
    void Append(const char* s) { mText += s; }
    void Open(const std::string& titleLine)
    {
        Line("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">");
        Line("<html>");
        Line("<head>");
        Line(titleLine);
        Line("</head>");
        Line("<body>");
    }
    void Close()
    {
        Line("</body>");
        Line("</html>");
    }
    std::string& Text() { return mText; }

private:
    std::string mText;
};

// Hands the text over as one zero-filled malloc block.
void Deliver(const std::string& text, char** page, int32_t* length)
{
    if (text.size() > size_t(INT32_MAX) - 1)
        return;
    char* block = static_cast<char*>(std::calloc(text.size() + 1, 1));
    if (!block)
        return;
    std::memcpy(block, text.data(), text.size());
    *page = block;
    *length = int32_t(text.size());
}

std::string WithSlash(const std::string& base)
{
    return !base.empty() && base.back() == '/' ? base : base + "/";
}

// The shown name: the first 64 bytes (never half a character) escaped, and the blanks that pad it.
void AppendName(TPageText& page, const std::string& name, bool pad)
{
    const std::string cut = CutUTF8(name, kShownNameLimit);
    page.Append(Escaped(cut));
    page.Append("</a>");
    if (pad)
        page.Blanks(kNameColumn - int(cut.size()));
}

std::string ParentPath(const TFSSpec& folder, const std::string& folderPath)
{
    FSRef parent;
    if (folder.TryGetParentFSRef(&parent)) {
        try {
            std::string path = UTF8Of(TFSSpec(parent).CopyPath(), kTextLimit);
            if (!path.empty())
                return path;
        } catch (...) {
            // fall back to the path's own text
        }
    }
    const size_t slash = folderPath.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : folderPath.substr(0, slash);
}

template <class Body> int32_t BuildPage(char** page, int32_t* length, Body&& body) noexcept
{
    *page = nullptr;
    *length = 0;
    try {
        TPageText text;
        body(text);
        Deliver(text.Text(), page, length);
    } catch (...) {
        // no memory or an unreadable item: no page
    }
    return 0;
}

}   // namespace

char* FormatListingDate(char* buffer, int32_t time, bool withSeconds)
{
    time_t t = time;
    if (time == 0) {
        timeval now;
        gettimeofday(&now, nullptr);
        t = now.tv_sec;
    }
    tm parts;
    if (!gmtime_r(&t, &parts)) {
        buffer[0] = '\0';
        return buffer;
    }
    const char* month = kMonths[parts.tm_mon];
    const int year = ((parts.tm_year % 100) + 100) % 100;
    if (withSeconds)
        std::sprintf(buffer, "%02d-%s-%02d %02d:%02d:%02d", parts.tm_mday, month, year, parts.tm_hour, parts.tm_min,
                     parts.tm_sec);
    else
        std::sprintf(buffer, "%02d-%s-%02d %02d:%02d", parts.tm_mday, month, year, parts.tm_hour, parts.tm_min);
    return buffer;
}

int32_t BuildDirectoryIndexPage(const char* host, uint16_t port, const TFSSpec& folder,
                                const std::vector<TFSSpec>& items, char** page, int32_t* length)
{
    return BuildPage(page, length, [&](TPageText& text) {
        const std::string folderPath = UTF8Of(folder.CopyPath(), kTextLimit);
        const std::string shownFolder = Escaped(folderPath);
        text.Open("<title>Index of " + shownFolder + "</title>");
        text.Line("<h1>Index of ", shownFolder, "</h1>");
        text.Line("<pre>");
        text.Line("<hr>");
        if (folderPath.size() > 1)
            text.Line("<a href=\"", Encoded(ParentPath(folder, folderPath)), "\">Parent Directory</a>");
        for (const TFSSpec& item : items) {
            const std::string path = UTF8Of(item.CopyPath(), kTextLimit);
            const std::string name = UTF8Of(item.GetName(), kTextLimit);
            char date[32], size[40];
            const char* suffix = "";
            struct stat info;
            if (stat(path.c_str(), &info) != 0) {
                std::snprintf(date, sizeof date, "NO ACCESS");
                std::snprintf(size, sizeof size, "ERROR %d", errno);
            } else if (S_ISDIR(info.st_mode)) {
                std::snprintf(date, sizeof date, "%11s", "");
                std::snprintf(size, sizeof size, "-");
                suffix = "/";
            } else {
                FormatListingDate(date, int32_t(info.st_mtime), false);
                UQTUtils::FormatByteSize(size, int64_t(info.st_size));
            }
            text.Append("<a href=\"");
            text.Append(Encoded(path));
            text.Append(suffix);
            text.Append("\">");
            AppendName(text, name, true);
            text.Line(date, "  ", size);
        }
        text.Line("<hr>");
        text.Line("</pre>");
        text.Line("<address>Korbel server at ", Escaped(host ? host : ""), " Port ", std::to_string(port),
                  "</address>");
        text.Close();
    });
}

int32_t BuildTypedDirectoryIndexPage(const TCFString& base, const TCFString& /*unused*/,
                                     const std::vector<TCFString>& names, char** page, int32_t* length)
{
    return BuildPage(page, length, [&](TPageText& text) {
        const std::string baseText = UTF8Of(base, kBaseTextLimit);
        const std::string shownBase = Escaped(baseText);
        const std::string linkBase = Escaped(WithSlash(baseText));
        text.Open("<title>Index of " + shownBase + "</title>");
        text.Line("<h1>Index of ", shownBase, "</h1>");
        text.Line("<pre>");
        text.Line("<hr>");
        for (const TCFString& n : names) {
            const std::string name = UTF8Of(n, kTextLimit);
            text.Append("<a type=\"");
            text.Append(GetMIMEType(name.c_str()));
            text.Append("\" href=\"");
            text.Append(linkBase);
            text.Append(Encoded(name));
            text.Append("\">");
            AppendName(text, name, true);
            text.Line();
        }
        text.Line("<hr>");
        text.Line("</pre>");
        text.Close();
    });
}

int32_t BuildEmbedPage(const TCFString& base, const TCFString& title, const TCFString& fileName, char** page,
                       int32_t* length)
{
    return BuildPage(page, length, [&](TPageText& text) {
        const std::string linkBase = Escaped(WithSlash(UTF8Of(base, kBaseTextLimit)));
        const std::string name = UTF8Of(fileName, kTextLimit);
        text.Open("<title>" + Escaped(UTF8Of(title, kTextLimit)) + "</title>");
        text.Line("<embed type=\"", GetMIMEType(name.c_str()), "\" width=\"100%\" height=\"100%\" src=\"", linkBase,
                  Encoded(name), "\" />");
        text.Close();
    });
}
