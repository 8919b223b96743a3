// The dynamic loader's image queries over the ELF loader's own list.

#include <mach-o/dyld.h>

#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The header is the address where the start of the file is mapped, and the slide is what the
// loader added to the linked addresses. They differ when the linked addresses do not start at 0: a
// program linked at 0x400000 and loaded there has slide 0 and header 0x400000.
struct Image {
    uintptr_t header = 0;
    intptr_t slide = 0;
    std::string name;
    std::vector<std::pair<uintptr_t, uintptr_t>> segments;   // [start, end) of each loaded segment
};

std::string MainProgramPath()
{
    char buf[PATH_MAX];
    // readlink does not terminate the string, so the length it returns is used. A failure gives an
    // empty path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Called by dl_iterate_phdr once for each loaded object. Returning 0 asks for the next one; any
// other value would end the walk and cut the list short.
int Collect(dl_phdr_info* info, size_t, void* data)
{
    auto* images = static_cast<std::vector<Image>*>(data);
    Image image;
    image.slide = intptr_t(info->dlpi_addr);
    bool haveHeader = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        if (p.p_type != PT_LOAD)
            continue;
        const uintptr_t start = info->dlpi_addr + p.p_vaddr;
        image.segments.emplace_back(start, start + p.p_memsz);
        // The ELF header sits at file offset 0, so the segment that maps this offset starts with
        // it.
        if (!haveHeader && p.p_offset == 0) {
            image.header = start;
            haveHeader = true;
        }
    }
    if (!haveHeader)
        return 0;   // nothing maps the file's start: not an image anyone can name by header
    // The loader reports the main program first and with an empty name, so its path is looked up
    // instead. An unnamed object later in the list keeps its empty name.
    image.name = images->empty() && (!info->dlpi_name || !*info->dlpi_name) ? MainProgramPath()
                                                                            : std::string(info->dlpi_name ? info->dlpi_name : "");
    images->push_back(std::move(image));
    return 0;
}

// A fresh snapshot each time: libraries come and go.
std::vector<Image> Images()
{
    std::vector<Image> images;
    dl_iterate_phdr(&Collect, &images);
    return images;
}

// Names handed out stay valid for the rest of the process, as the loader's own do.
const char* Intern(const std::string& name)
{
    static std::mutex m;
    // The set is never destroyed, so the names outlive static destructors too. Its nodes do not
    // move on insertion, and asking again for a name returns the same pointer.
    static auto* names = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(m);
    return names->insert(name).first->c_str();
}

}   // namespace

// Every query takes its own snapshot, so a count and the indexes below it agree only while no
// library is loaded or unloaded in between.
uint32_t _dyld_image_count(void) { return uint32_t(Images().size()); }

const struct mach_header* _dyld_get_image_header(uint32_t imageIndex)
{
    std::vector<Image> images = Images();
    return imageIndex < images.size() ? reinterpret_cast<const mach_header*>(images[imageIndex].header) : nullptr;
}

const char* _dyld_get_image_name(uint32_t imageIndex)
{
    std::vector<Image> images = Images();
    // The snapshot's strings die on return, so the name is interned first.
    return imageIndex < images.size() ? Intern(images[imageIndex].name) : nullptr;
}

intptr_t _dyld_get_image_vmaddr_slide(uint32_t imageIndex)
{
    std::vector<Image> images = Images();
    // 0 is also the slide of an image loaded at its linked address, so it does not by itself tell
    // that the index was out of range.
    return imageIndex < images.size() ? images[imageIndex].slide : 0;
}

const struct mach_header* _dyld_get_image_header_containing_address(const void* address)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    for (const Image& image : Images())
        for (const auto& [start, end] : image.segments)
            if (a >= start && a < end)
                return reinterpret_cast<const mach_header*>(image.header);
    return nullptr;
}

const struct mach_header* NSAddImage(const char* imageName, uint32_t options)
{
    if (!imageName || !*imageName)
        return nullptr;
    if (options & NSADDIMAGE_OPTION_RETURN_ONLY_IF_LOADED) {
        // RTLD_NOLOAD only asks whether the image is present, but success still takes a reference,
        // which is given back below.
        void* h = dlopen(imageName, RTLD_NOW | RTLD_NOLOAD);
        if (!h)
            return nullptr;
        dlclose(h);
    }
    // Only a path names an image here: a bare name would go through the loader's search path.
    void* handle = std::strchr(imageName, '/') || (options & NSADDIMAGE_OPTION_WITH_SEARCHING)
                       ? dlopen(imageName, RTLD_NOW | RTLD_GLOBAL)
                       : nullptr;
    if (!handle) {
        if (!(options & NSADDIMAGE_OPTION_RETURN_ON_ERROR)) {
            // A bare name was never passed to dlopen, so there may be no message to print.
            const char* why = dlerror();
            std::fprintf(stderr, "NSAddImage: cannot load %s: %s\n", imageName, why ? why : "not a path");
        }
        return nullptr;
    }
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return nullptr;
    // The link map's l_addr is the same load bias that Collect stores as the slide. Several images
    // can have slide 0, so the name must match too. The handle stays open on success, which keeps
    // the returned header mapped.
    for (const Image& image : Images())
        if (uintptr_t(image.slide) == map->l_addr && image.name == (map->l_name ? map->l_name : ""))
            return reinterpret_cast<const mach_header*>(image.header);
    return nullptr;
}
