#include "HTTPIndexPages.h"

#include "HTMLText.h"
#include "HTTPMIMETypes.h"
#include "qtutils/support/UQTUtilsText.h"
#include "foundation/CFStringUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

namespace {

constexpr size_t kTextLimit = 1023;
constexpr size_t kBaseTextLimit = 4095;
constexpr size_t kShownNameLimit = 64;
constexpr int kNameColumn = 68;

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The length of the longest start of text of at most limit bytes that does not split a UTF-8 sequence.
size_t CutUTF8Length(const std::string& text, size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

std::string CutUTF8(std::string text, size_t limit)
{
    text.resize(CutUTF8Length(text, limit));
    return text;
}

std::string UTF8Of(const TCFString& text, size_t limit)
{
    std::string out;
    if (!CFStringToStdString(text, out, kCFStringEncodingUTF8))
        out.clear();
    return CutUTF8(std::move(out), limit);
}

// UTF8Of of a name into out (whose storage is reused), converted here from the string's own UTF-16 units
// when it holds no surrogates (the general converter's work for every name of a folder); anything else goes
// the general way.
// latin1 is set when the text holds a character from U+0080 to U+00FF, or when its characters could not be
// looked at.
void NameUTF8(const TCFString& text, size_t limit, std::string& out, bool* latin1)
{
    const UniChar* units = CFStringGetCharactersPtr(text);
    *latin1 = true;
    if (!units) {
        out = UTF8Of(text, limit);
        return;
    }
    bool seen = false;
    const CFIndex count = text.Length();
    out.resize(size_t(count) * 3);
    char* o = out.data();
    for (CFIndex i = 0; i < count; i++) {
        const uint32_t u = units[i];
        if (u == 0)
            break;   // the general way ends the text at a NUL as well
        if (u < 0x80) {
            *o++ = char(u);
        } else if (u < 0x800) {
            seen = seen || u <= 0xFF;
            *o++ = char(0xC0 | (u >> 6));
            *o++ = char(0x80 | (u & 0x3F));
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            out = UTF8Of(text, limit);
            return;
        } else {
            *o++ = char(0xE0 | (u >> 12));
            *o++ = char(0x80 | ((u >> 6) & 0x3F));
            *o++ = char(0x80 | (u & 0x3F));
        }
    }
    out.resize(size_t(o - out.data()));
    out.resize(CutUTF8Length(out, limit));
    *latin1 = seen;
}

// The page text in one malloc block that grows as lines are appended and is handed over as it stands, so no
// line is cut and nothing is copied again at the end.
class TPageText {
public:
    TPageText() = default;
    TPageText(const TPageText&) = delete;
    TPageText& operator=(const TPageText&) = delete;
    ~TPageText() { std::free(mText); }

    template <class... Parts> void Line(const Parts&... parts)
    {
        (Append(parts), ...);
        Append("\r\n", 2);
    }
    // Room for about this many bytes in all, so that a long page is not grown step by step.
    void Reserve(size_t n)
    {
        if (n > mCapacity)
            (void)Room(n - mLength);
    }
    void Blanks(int n)
    {
        if (n <= 0)
            return;
        std::memset(Room(size_t(n)), ' ', size_t(n));
        mLength += size_t(n);
    }
    void Append(const char* s, size_t n)
    {
        std::memcpy(Room(n), s, n);
        mLength += n;
    }
    void Append(const std::string& s) { Append(s.data(), s.size()); }
    void Append(const char* s) { Append(s, std::strlen(s)); }
    // The bytes with markup characters and those outside 32 to 126 written as references.
    void AppendEscaped(const char* s, size_t n)
    {
        mLength += size_t(EscapeHTML(s, int(n), Room(n * 6 + 1)));
    }
    void AppendEscaped(const std::string& s) { AppendEscaped(s.data(), s.size()); }
    // The bytes URL-encoded, slashes kept.
    void AppendEncoded(const char* s, size_t n)
    {
        mLength += size_t(UQTUtils::URLEncode(s, int(n), Room(n * 3 + 1), false));
    }
    void AppendEncoded(const std::string& s) { AppendEncoded(s.data(), s.size()); }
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
    // Hands the text over, NUL-terminated, in a block of exactly its length and the terminator.
    void Deliver(char** page, int32_t* length)
    {
        if (mLength > size_t(INT32_MAX) - 1)
            return;
        *Room(1) = '\0';
        char* block = static_cast<char*>(std::realloc(mText, mLength + 1));
        if (!block)
            return;
        mText = nullptr;
        *page = block;
        *length = int32_t(mLength);
    }

private:
    // At least n writable bytes after the text.
    char* Room(size_t n)
    {
        if (mCapacity - mLength < n) {
            size_t capacity = std::max<size_t>(mCapacity * 2, 4096);
            while (capacity - mLength < n)
                capacity *= 2;
            char* grown = static_cast<char*>(std::realloc(mText, capacity));
            if (!grown)
                throw std::bad_alloc();
            mText = grown;
            mCapacity = capacity;
        }
        return mText + mLength;
    }

    char* mText = nullptr;
    size_t mLength = 0;
    size_t mCapacity = 0;
};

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

std::string WithSlash(const std::string& base)
{
    return !base.empty() && base.back() == '/' ? base : base + "/";
}

// The shown name: the first 64 bytes (never half a character) escaped, and the blanks that pad it.
void AppendName(TPageText& page, const std::string& name, bool pad)
{
    const size_t cut = CutUTF8Length(name, kShownNameLimit);
    page.AppendEscaped(name.data(), cut);
    page.Append("</a>", 4);
    if (pad)
        page.Blanks(kNameColumn - int(cut));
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

// The items of a folder that are named in it are looked at through one descriptor of the folder, by name,
// and their path is the folder's path and the name: what the platform's own path of such an item comes to,
// without its look-ups. Everything else is left to the platform: folder items (whose path and name come from
// their ids), items of other folders, names the platform refuses as they stand, paths the text limit would
// cut, and items on another volume than the folder (a link there resolves to the target's own path).
class TFolderItems {
public:
    TFolderItems(const TFSSpec& folder, const std::string& folderPath, bool wholePath)
        : mVolume(folder.GetVolume()), mDirectoryID(folder.GetDirectoryID()), mFolderPath(folderPath)
    {
        if (!wholePath || folderPath.empty() || folder.GetRawName().Length() != 0)
            return;
        mFD = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat info;
        if (mFD >= 0 && fstat(mFD, &info) == 0) {
            mDevice = info.st_dev;
        } else if (mFD >= 0) {
            close(mFD);
            mFD = -1;
        }
    }
    TFolderItems(const TFolderItems&) = delete;
    TFolderItems& operator=(const TFolderItems&) = delete;
    ~TFolderItems()
    {
        if (mFD >= 0)
            close(mFD);
    }

    // False when the item is left to the platform; else its name, path and stat result (or error number).
    // listed: what the folder's listing read of the item, or null.
    bool Look(const TFSSpec& item, const FSCatalogInfo* listed, std::string* name, std::string* path,
              struct stat* info, int* error) const
    {
        if (mFD < 0 || item.GetVolume() != mVolume || item.GetDirectoryID() != mDirectoryID ||
            item.GetRawName().Length() == 0)
            return false;
        bool latin1 = true;
        NameUTF8(item.GetRawName(), kTextLimit, *name, &latin1);
        // The name as held swaps '/' and ':' against the name on disk.
        const size_t start = mFolderPath == "/" ? 1 : mFolderPath.size() + 1;
        if (start + name->size() > kTextLimit || *name == "." || *name == ".." ||
            name->find('\0') != std::string::npos)
            return false;
        path->assign(mFolderPath);
        if (start > mFolderPath.size())
            path->push_back('/');
        path->append(*name);
        std::replace(path->begin() + std::ptrdiff_t(start), path->end(), '/', ':');
        *error = 0;
        // The listing looked at the item just before (a stat that follows links, as here). A date it had to
        // clamp (before 1904) is not taken. An item on another volume has that volume in its own fields and
        // never comes this way. A name with characters U+0080 to U+00FF may be one the listing read as
        // Latin-1 because its bytes were not UTF-8: the path made from it then names another entry than the
        // one listed, so it is looked at by that path.
        if (listed && !(listed->nodeFlags & kFSNodeIsDirectoryMask) && !latin1 &&
            (listed->contentModDate.highSeconds | listed->contentModDate.lowSeconds) != 0) {
            *info = {};
            info->st_mode = S_IFREG;
            info->st_mtime = time_t(UTCDateTimeToUnix(listed->contentModDate, nullptr));
            info->st_size = off_t(listed->dataLogicalSize);
            return true;
        }
        if (fstatat(mFD, path->c_str() + start, info, 0) != 0)
            *error = errno;
        else if (info->st_dev != mDevice)
            return false;
        return true;
    }

private:
    SInt16 mVolume;
    SInt32 mDirectoryID;
    const std::string& mFolderPath;
    int mFD = -1;
    dev_t mDevice = 0;
};

template <class Body> int32_t BuildPage(char** page, int32_t* length, Body&& body) noexcept
{
    *page = nullptr;
    *length = 0;
    try {
        TPageText text;
        body(text);
        text.Deliver(page, length);
    } catch (...) {
        // no memory or an unreadable item: no page
    }
    return 0;
}

}   // namespace

char* FormatListingDate(char* buffer, int32_t time, bool withSeconds)
{
    int64_t t = time;
    if (time == 0) {
        timeval now;
        gettimeofday(&now, nullptr);
        t = now.tv_sec;
    }
    // The UTC calendar worked out here rather than by gmtime_r, which takes the time-zone lock on every call;
    // days from the civil calendar's March-based eras, as gmtime_r counts them.
    int64_t days = t / 86400, second = t % 86400;
    if (second < 0) {
        second += 86400;
        days -= 1;
    }
    days += 719468;   // from 1 March of year 0
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int day = int(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    const int month = int(monthFromMarch < 10 ? monthFromMarch + 2 : monthFromMarch - 10);   // 0 = January
    const int64_t year = yearOfEra + era * 400 + (month <= 1 ? 1 : 0);
    const int yearInCentury = int(((year % 100) + 100) % 100);
    auto two = [](char* out, int v) {
        out[0] = char('0' + v / 10);
        out[1] = char('0' + v % 10);
    };
    char* out = buffer;
    two(out, day);
    out[2] = '-';
    std::memcpy(out + 3, kMonths[month], 3);
    out[6] = '-';
    two(out + 7, yearInCentury);
    out[9] = ' ';
    two(out + 10, int(second / 3600));
    out[12] = ':';
    two(out + 13, int(second / 60 % 60));
    out += 15;
    if (withSeconds) {
        out[0] = ':';
        two(out + 1, int(second % 60));
        out += 3;
    }
    *out = '\0';
    return buffer;
}

int32_t BuildDirectoryIndexPage(const char* host, uint16_t port, const TFSSpec& folder,
                                const std::vector<TFSSpec>& items, char** page, int32_t* length)
{
    return BuildDirectoryIndexPage(host, port, folder, items, {}, page, length);
}

int32_t BuildDirectoryIndexPage(const char* host, uint16_t port, const TFSSpec& folder,
                                const std::vector<TFSSpec>& items, const std::vector<FSCatalogInfo>& listed,
                                char** page, int32_t* length)
{
    const bool paired = listed.size() == items.size();
    return BuildPage(page, length, [&](TPageText& text) {
        const std::string wholeFolderPath = UTF8Of(folder.CopyPath(), SIZE_MAX);
        const std::string folderPath = CutUTF8(wholeFolderPath, kTextLimit);
        const std::string shownFolder = Escaped(folderPath);
        text.Open("<title>Index of " + shownFolder + "</title>");
        text.Line("<h1>Index of ", shownFolder, "</h1>");
        text.Line("<pre>");
        text.Line("<hr>");
        if (folderPath.size() > 1)
            text.Line("<a href=\"", Encoded(ParentPath(folder, folderPath)), "\">Parent Directory</a>");
        TFolderItems folderItems(folder, folderPath, folderPath.size() == wholeFolderPath.size());
        const std::string encodedFolder = Encoded(folderPath);
        // A line is the link, the name, its padding to the date column, the date and the size; most names
        // are short and plain.
        text.Reserve(std::min<size_t>(items.size(), 1u << 16) * (encodedFolder.size() + 192));
        std::string path, name;
        for (size_t i = 0; i < items.size(); i++) {
            const TFSSpec& item = items[i];
            struct stat info;
            int error = 0;
            const bool inFolder = folderItems.Look(item, paired ? &listed[i] : nullptr, &name, &path, &info, &error);
            if (!inFolder) {
                path = UTF8Of(item.CopyPath(), kTextLimit);
                name = UTF8Of(item.GetName(), kTextLimit);
                if (stat(path.c_str(), &info) != 0)
                    error = errno;
            }
            char date[32], size[40];
            const char* suffix = "";
            if (error) {
                std::snprintf(date, sizeof date, "NO ACCESS");
                std::snprintf(size, sizeof size, "ERROR %d", error);
            } else if (S_ISDIR(info.st_mode)) {
                std::snprintf(date, sizeof date, "%11s", "");
                std::snprintf(size, sizeof size, "-");
                suffix = "/";
            } else {
                FormatListingDate(date, int32_t(info.st_mtime), false);
                UQTUtils::FormatByteSize(size, int64_t(info.st_size));
            }
            text.Append("<a href=\"", 9);
            if (inFolder) {
                // The folder's part of the path is encoded once; the encoding goes byte by byte.
                text.Append(encodedFolder);
                text.AppendEncoded(path.data() + folderPath.size(), path.size() - folderPath.size());
            } else {
                text.AppendEncoded(path);
            }
            text.Append(suffix);
            text.Append("\">", 2);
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
