/*
 * Finds the MIME type for a path by looking up the text after its last dot in a fixed table sorted
 * by byte value. GetMIMEType isolates the extension, skips ahead to the entries that share its
 * first letter, compares just that group without regard to case, and falls back to a general
 * binary type. Both of its loops depend on the table's order and on the empty last entry to stop
 * in time. IsWellFormed checks those rules during compilation, so a misplaced entry breaks the
 * build instead of a lookup.
 */
#include "HTTPMIMETypes.h"

#include <cstring>
#include <strings.h>

// Adding or removing an entry also means changing kMIMETypeCount, since the array has that many
// entries plus the empty one. Digits sort before letters and a prefix sorts before a longer name,
// so "m3u" comes before "m3u8", and "m4v" before "mac". Being constexpr lets IsWellFormed read the
// table at compile time, and the header's earlier extern declaration keeps it visible to other
// source files.
constexpr HTTPMIMEType kMIMETypeTable[kMIMETypeCount + 1] = {
    {"ai", "application/postscript"},
    {"aif", "audio/x-aiff"},
    {"aifc", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"asc", "text/plain"},
    {"atom", "application/atom+xml"},
    {"au", "audio/basic"},
    {"avi", "video/x-msvideo"},
    {"bcpio", "application/x-bcpio"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"cdf", "application/x-netcdf"},
    {"cgm", "image/cgm"},
    {"class", "application/octet-stream"},
    {"cpio", "application/x-cpio"},
    {"cpt", "application/mac-compactpro"},
    {"csh", "application/x-csh"},
    {"css", "text/css"},
    {"dcr", "application/x-director"},
    {"dif", "video/x-dv"},
    {"dir", "application/x-director"},
    {"djv", "image/vnd.djvu"},
    {"djvu", "image/vnd.djvu"},
    {"dll", "application/octet-stream"},
    {"dmg", "application/octet-stream"},
    {"dms", "application/octet-stream"},
    {"doc", "application/msword"},
    {"dtd", "application/xml-dtd"},
    {"dv", "video/x-dv"},
    {"dvi", "application/x-dvi"},
    {"dxr", "application/x-director"},
    {"eps", "application/postscript"},
    {"etx", "text/x-setext"},
    {"exe", "application/octet-stream"},
    {"ez", "application/andrew-inset"},
    {"gif", "image/gif"},
    {"gram", "application/srgs"},
    {"grxml", "application/srgs+xml"},
    {"gtar", "application/x-gtar"},
    {"hdf", "application/x-hdf"},
    {"hqx", "application/mac-binhex40"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ice", "x-conference/x-cooltalk"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"ief", "image/ief"},
    {"ifb", "text/calendar"},
    {"iges", "model/iges"},
    {"igs", "model/iges"},
    {"jnlp", "application/x-java-jnlp-file"},
    {"jp2", "image/jp2"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/x-javascript"},
    {"kar", "audio/midi"},
    {"latex", "application/x-latex"},
    {"lha", "application/octet-stream"},
    {"lzh", "application/octet-stream"},
    {"m3u", "audio/x-mpegurl"},
    {"m3u8", "application/x-mpegurl"},
    {"m4a", "audio/mp4a-latm"},
    {"m4b", "audio/mp4a-latm"},
    {"m4p", "audio/mp4a-latm"},
    {"m4u", "video/vnd.mpegurl"},
    {"m4v", "video/x-m4v"},
    {"mac", "image/x-macpaint"},
    {"man", "application/x-troff-man"},
    {"mathml", "application/mathml+xml"},
    {"me", "application/x-troff-me"},
    {"mesh", "model/mesh"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mif", "application/vnd.mif"},
    {"mov", "video/quicktime"},
    {"movie", "video/x-sgi-movie"},
    {"mp2", "audio/mpeg"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpe", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpga", "audio/mpeg"},
    {"ms", "application/x-troff-ms"},
    {"msh", "model/mesh"},
    {"mxu", "video/vnd.mpegurl"},
    {"nc", "application/x-netcdf"},
    {"oda", "application/oda"},
    {"ogg", "application/ogg"},
    {"pbm", "image/x-portable-bitmap"},
    {"pct", "image/pict"},
    {"pdb", "chemical/x-pdb"},
    {"pdf", "application/pdf"},
    {"pgm", "image/x-portable-graymap"},
    {"pgn", "application/x-chess-pgn"},
    {"pic", "image/pict"},
    {"pict", "image/pict"},
    {"png", "image/png"},
    {"pnm", "image/x-portable-anymap"},
    {"pnt", "image/x-macpaint"},
    {"pntg", "image/x-macpaint"},
    {"ppm", "image/x-portable-pixmap"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"ps", "application/postscript"},
    {"qt", "video/quicktime"},
    {"qti", "image/x-quicktime"},
    {"qtif", "image/x-quicktime"},
    {"ra", "audio/x-pn-realaudio"},
    {"ram", "audio/x-pn-realaudio"},
    {"ras", "image/x-cmu-raster"},
    {"rdf", "application/rdf+xml"},
    {"rgb", "image/x-rgb"},
    {"rm", "application/vnd.rn-realmedia"},
    {"roff", "application/x-troff"},
    {"rtf", "text/rtf"},
    {"rtx", "text/richtext"},
    {"sgm", "text/sgml"},
    {"sgml", "text/sgml"},
    {"sh", "application/x-sh"},
    {"shar", "application/x-shar"},
    {"silo", "model/mesh"},
    {"sit", "application/x-stuffit"},
    {"skd", "application/x-koan"},
    {"skm", "application/x-koan"},
    {"skp", "application/x-koan"},
    {"skt", "application/x-koan"},
    {"smi", "application/smil"},
    {"smil", "application/smil"},
    {"snd", "audio/basic"},
    {"so", "application/octet-stream"},
    {"spl", "application/x-futuresplash"},
    {"src", "application/x-wais-source"},
    {"sv4cpio", "application/x-sv4cpio"},
    {"sv4crc", "application/x-sv4crc"},
    {"svg", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"t", "application/x-troff"},
    {"tar", "application/x-tar"},
    {"tcl", "application/x-tcl"},
    {"tex", "application/x-tex"},
    {"texi", "application/x-texinfo"},
    {"texinfo", "application/x-texinfo"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tr", "application/x-troff"},
    {"ts", "video/mp2t"},
    {"tsv", "text/tab-separated-values"},
    {"txt", "text/plain"},
    {"ustar", "application/x-ustar"},
    {"vcd", "application/x-cdlink"},
    {"vrml", "model/vrml"},
    {"vxml", "application/voicexml+xml"},
    {"wav", "audio/x-wav"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"wbmxl", "application/vnd.wap.wbxml"},
    {"wml", "text/vnd.wap.wml"},
    {"wmlc", "application/vnd.wap.wmlc"},
    {"wmls", "text/vnd.wap.wmlscript"},
    {"wmlsc", "application/vnd.wap.wmlscriptc"},
    {"wrl", "model/vrml"},
    {"xbm", "image/x-xbitmap"},
    {"xht", "application/xhtml+xml"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xml", "application/xml"},
    {"xpm", "image/x-xpixmap"},
    {"xsl", "application/xml"},
    {"xslt", "application/xslt+xml"},
    {"xul", "application/vnd.mozilla.xul+xml"},
    {"xwd", "image/x-xwindowdump"},
    {"xyz", "chemical/x-xyz"},
    {"zip", "application/zip"},
    {"", nullptr},
};

namespace {

// The same text the table holds for "bin". Callers get it instead of null, so they can print the
// result without a check.
constexpr const char* kDefaultMIMEType = "application/octet-stream";

// Written out by hand because strcmp is not usable in a standard constant expression. The
// terminator takes part in the comparison, so "ai" is less than "aif": at the third byte 0 is
// compared with 'f'.
constexpr bool ByteLess(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        // Unsigned bytes give the same order whether or not plain char is signed on the platform.
        const unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x != y)
            return x < y;
        // Both texts ended together, so they are equal and neither is less. This is what makes a
        // duplicate extension fail the strict order check.
        if (x == 0)
            return false;
    }
}

// Runs at compile time for the static_assert below, and states the rules GetMIMEType relies on.
constexpr bool IsWellFormed()
{
    for (size_t i = 0; i < kMIMETypeCount; ++i) {
        const char* e = kMIMETypeTable[i].extension;
        // An empty extension before the end would stop the lookup loops early and hide the entries
        // behind it, and a null type would be returned to callers as if it were text.
        if (e[0] == '\0' || kMIMETypeTable[i].type == nullptr)
            return false;
        // GetMIMEType lowers the first letter of the path's extension and compares it directly
        // with the entry's first byte, so an entry written "Zip" would never be reached.
        for (const char* p = e; *p; ++p)
            if (*p >= 'A' && *p <= 'Z')
                return false;
        // Each entry must be strictly greater than the one before it. That keeps entries with the
        // same first letter together, as the lookup needs, and rules out duplicates.
        if (i > 0 && !ByteLess(kMIMETypeTable[i - 1].extension, e))
            return false;
    }
    // The entry after the last real one must be the empty one that ends both lookup loops.
    return kMIMETypeTable[kMIMETypeCount].extension[0] == '\0';
}
static_assert(IsWellFormed(), "the MIME table must be lowercase, strictly byte-sorted and end in an empty entry");

}   // namespace

const char* GetMIMEType(const char* path)
{
    const char* end = path + std::strlen(path);
    const char* p = end;
    // Walks back from the end to just behind the last dot or slash, without going before the start
    // of the path. For "/a/b.tar.gz" it stops at "gz"; for "/a.d/readme" the slash stops it at
    // "readme", so a dot in a folder's name does not count.
    while (p > path && p[-1] != '.' && p[-1] != '/')
        --p;
    // The three cases are a path with neither dot nor slash (or an empty one), a last component
    // without a dot, and a path that ends in a dot or slash. A name such as ".txt" passes and is
    // typed as text.
    if (p == path || p[-1] == '/' || p == end)
        return kDefaultMIMEType;
    const char* extension = p;
    // Setting bit 0x20 turns 'A' to 'Z' into lowercase and leaves lowercase letters and digits
    // unchanged, as they already have that bit.
    const unsigned char first = static_cast<unsigned char>(extension[0]) | 0x20;
    const HTTPMIMEType* entry = kMIMETypeTable;
    // For "PNG" this passes all entries below 'p' and stops at "pbm".
    while (entry->extension[0] != '\0' && static_cast<unsigned char>(entry->extension[0]) < first)
        ++entry;
    // Ends at the first entry with another first letter, so "PNG" is compared from "pbm" up to
    // "png" and an unknown "pzz" gives up at "qt".
    for (; entry->extension[0] != '\0' && static_cast<unsigned char>(entry->extension[0]) == first; ++entry)
        if (strcasecmp(extension, entry->extension) == 0)
            return entry->type;
    return kDefaultMIMEType;
}
