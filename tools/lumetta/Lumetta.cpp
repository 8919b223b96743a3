/*
 * Makes a TIFF thumbnail for the recordings named in a property list, skipping those that have one
 * already. Main passes its one argument to ProcessListFile, which reads and parses the file;
 * ProcessList walks the dictionary under Recordings, and ProcessEntry takes one entry from its
 * Location to the written thumbnail. Existence checks and reads go through FileAccess, while
 * ImageIO writes the thumbnail directly. Failures are silent: an entry that can't be handled is
 * left out and the next one follows.
 */
#include "tools/lumetta/Lumetta.h"

#include "tools/lumetta/LumettaPaths.h"

#include <CoreGraphics/CoreGraphics.h>
#include <ImageIO/ImageIO.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lumetta {
namespace {

// Releases a CF or CG object when the scope ends, on every way out.
template <class T> class Owned {
public:
    // Takes over a reference the caller owns, from a Create or Copy call, without retaining it. A
    // borrowed one, such as a dictionary value, would be released once too often.
    explicit Owned(T ref = nullptr) : mRef(ref) {}
    ~Owned()
    {
        if (mRef)
            CFRelease(mRef);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T get() const { return mRef; }
    explicit operator bool() const { return mRef != nullptr; }

private:
    T mRef;
};

// Memory from calloc must go back through free, not through the delete that unique_ptr uses by
// default.
struct FreeBuffer {
    void operator()(void* p) const { std::free(p); }
};

CFNumberRef Int32Number(size_t value)
{
    const int32_t v = int32_t(value);
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
}

// The source is released as soon as its first image is out.
CGImageRef CopyFirstImage(CFDataRef data)
{
    Owned<CGImageSourceRef> source(CGImageSourceCreateWithData(data, nullptr));
    return source ? CGImageSourceCreateImageAtIndex(source.get(), 0, nullptr) : nullptr;
}

}   // namespace

bool LocalFiles::Exists(const std::string& path)
{
    struct stat st;
    // c_str would end at a zero byte inside the path and another file would be tested, so such a
    // path counts as absent.
    return !path.empty() && path.find('\0') == std::string::npos && stat(path.c_str(), &st) == 0;
}

CFDataRef LocalFiles::CopyContents(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    std::vector<UInt8> bytes;
    // A folder can also be opened for reading, so anything but a regular file is turned away here.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        bytes.resize(size_t(st.st_size));
        size_t done = 0;
        // read may give less than was asked, so the loop goes on from done. If 100 bytes were
        // expected and the file ends after 60, bytes shrinks to 60 and the loop ends; EINTR just
        // tries again.
        while (ok && done < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += size_t(n);
            else if (n == 0)
                bytes.resize(done);   // the file shrank while being read
            else
                ok = errno == EINTR;
        }
    }
    close(fd);
    // CFDataCreate copies the bytes, so the vector can go. An empty file gives empty data, not
    // null.
    return ok ? CFDataCreate(nullptr, bytes.data(), CFIndex(bytes.size())) : nullptr;
}

void ProcessEntry(CFTypeRef entry, FileAccess& files)
{
    // A property list can hold values of several types, so the type is checked before each cast.
    if (!entry || CFGetTypeID(entry) != CFDictionaryGetTypeID())
        return;
    const void* location = CFDictionaryGetValue(static_cast<CFDictionaryRef>(entry), CFSTR("Location"));
    if (!location || CFGetTypeID(location) != CFStringGetTypeID())
        return;
    DerivedPaths paths;
    if (!DerivePaths(static_cast<CFStringRef>(location), paths))
        return;
    // A thumbnail that exists is never made again, even if its image has changed since.
    if (files.Exists(paths.thumbnail) || !files.Exists(paths.image))
        return;
    Owned<CFDataRef> data(files.CopyContents(paths.image));
    if (!data || CFDataGetLength(data.get()) == 0)
        return;
    Owned<CGImageRef> image(CopyFirstImage(data.get()));
    if (!image)
        return;
    const size_t width = ThumbnailWidth(CGImageGetWidth(image.get()), CGImageGetHeight(image.get()));
    const size_t height = kThumbnailHeight;
    if (width == 0)
        return;   // no bitmap context can be made
    // calloc leaves a huge request to the context's own size check without touching its pages.
    std::unique_ptr<void, FreeBuffer> buffer(std::calloc(1, PixelBufferSize(width)));
    if (!buffer)
        return;
    Owned<CGColorSpaceRef> space(CGColorSpaceCreateDeviceRGB());
    // Four components of 8 bits make 4 * width bytes a row, so a width of 100 needs 400. The
    // context draws into buffer, which is declared earlier and so is freed after it.
    Owned<CGContextRef> context(CGBitmapContextCreate(buffer.get(), width, height, 8, 4 * width, space.get(),
                                                      kCGImageAlphaPremultipliedLast));
    if (!context)
        return;
    const CGRect rect = CGRectMake(0, 0, CGFloat(width), CGFloat(height));
    // Opaque black goes under the image, so its transparent parts come out black and not
    // see-through.
    CGContextSetRGBFillColor(context.get(), 0, 0, 0, 1);
    CGContextFillRect(context.get(), rect);
    CGContextDrawImage(context.get(), rect, image.get());
    Owned<CGImageRef> thumbnail(CGBitmapContextCreateImage(context.get()));
    Owned<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8*>(paths.thumbnail.data()), CFIndex(paths.thumbnail.size()), false));
    if (!thumbnail || !url)
        return;
    Owned<CGImageDestinationRef> destination(CGImageDestinationCreateWithURL(url.get(), CFSTR("public.tiff"), 1, nullptr));
    if (!destination)
        return;
    Owned<CFNumberRef> w(Int32Number(width)), h(Int32Number(height));
    const void* keys[] = {kCGImagePropertyPixelWidth, kCGImagePropertyPixelHeight};
    const void* values[] = {w.get(), h.get()};
    Owned<CFDictionaryRef> properties(CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks));
    CGImageDestinationAddImage(destination.get(), thumbnail.get(), properties.get());
    // The image was only queued by the call above; the file is completed here, and nothing can be
    // added afterwards.
    CGImageDestinationFinalize(destination.get());
}

void ProcessList(CFPropertyListRef list, FileAccess& files)
{
    if (!list || CFGetTypeID(list) != CFDictionaryGetTypeID())
        return;
    const void* recordings = CFDictionaryGetValue(static_cast<CFDictionaryRef>(list), CFSTR("Recordings"));
    if (!recordings || CFGetTypeID(recordings) != CFDictionaryGetTypeID())
        return;
    const auto dict = static_cast<CFDictionaryRef>(recordings);
    std::vector<const void*> values(size_t(CFDictionaryGetCount(dict)));
    // The values are borrowed from the dictionary, which the caller's list keeps alive during the
    // loop.
    CFDictionaryGetKeysAndValues(dict, nullptr, values.data());
    // Each entry's objects are released when ProcessEntry returns.
    for (size_t i = 0; i < values.size(); ++i)
        ProcessEntry(values[i], files);
}

void ProcessListFile(const std::string& path, FileAccess& files)
{
    if (!files.Exists(path))
        return;
    Owned<CFDataRef> data(files.CopyContents(path));
    if (!data)
        return;
    // Data that can't be parsed gives null, which ProcessList takes as nothing to do.
    Owned<CFPropertyListRef> list(
        CFPropertyListCreateWithData(nullptr, data.get(), kCFPropertyListImmutable, nullptr, nullptr));
    ProcessList(list.get(), files);
}

int Main(int argc, const char* const argv[])
{
    // The result 1 reports only a wrong number of arguments; a list that can't be read still ends
    // with 0.
    if (argc != 2)
        return 1;
    LocalFiles files;
    ProcessListFile(argv[1], files);
    return 0;
}

}   // namespace lumetta
