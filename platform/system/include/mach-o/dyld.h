#pragma once
// The dynamic loader's image list over the ELF loader (dl_iterate_phdr, dlopen). An image's "header" is the
// address its first loaded segment maps at (its ELF header), so Mach-O readers see a foreign magic. The
// main program is named by its real path, libraries by the path the loader opened them by.

#include <mach-o/loader.h>

#include <cstdint>

uint32_t _dyld_image_count(void);
// Null past the end of the list.
const struct mach_header* _dyld_get_image_header(uint32_t imageIndex);
const char* _dyld_get_image_name(uint32_t imageIndex);
intptr_t _dyld_get_image_vmaddr_slide(uint32_t imageIndex);
// The image one of whose loaded segments holds the address; null when none does.
const struct mach_header* _dyld_get_image_header_containing_address(const void* address);

#define NSADDIMAGE_OPTION_NONE 0x0u
#define NSADDIMAGE_OPTION_RETURN_ON_ERROR 0x1u
#define NSADDIMAGE_OPTION_WITH_SEARCHING 0x2u
#define NSADDIMAGE_OPTION_RETURN_ONLY_IF_LOADED 0x4u

// Loads the library at the path (kept loaded for the rest of the process) and returns its header; null
// when it cannot be loaded. A failure is written to the standard error stream unless
// NSADDIMAGE_OPTION_RETURN_ON_ERROR is given; the process goes on in both cases.
const struct mach_header* NSAddImage(const char* imageName, uint32_t options);
