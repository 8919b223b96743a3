/*
 * Checks the image list against the running test program and a small library loaded by path.
 * Images are identified by header address, so the tests go from a code address to its header and
 * from there to a list index and a name. The failure cases cover paths that cannot be loaded and
 * addresses that belong to no image.
 */
#include <mach-o/dyld.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

int LocalFunction() { return 7; }

// Resolves links so that two spellings of one file compare equal; a path that cannot be resolved
// gives an empty string.
std::string RealPath(const char* p)
{
    char buf[PATH_MAX];
    return realpath(p, buf) ? std::string(buf) : std::string();
}

// The index of the image with that header, or -1.
int IndexOf(const mach_header* header)
{
    for (uint32_t i = 0; i < _dyld_image_count(); ++i)
        if (_dyld_get_image_header(i) == header)
            return int(i);
    return -1;
}

TEST(DynamicLoaderTest, MainProgramIsTheFirstImageAndHoldsItsCode)
{
    // The main program and at least one shared library.
    ASSERT_GT(_dyld_image_count(), 1u);
    EXPECT_EQ(RealPath(_dyld_get_image_name(0)), RealPath("/proc/self/exe"));
    const mach_header* h = _dyld_get_image_header_containing_address(reinterpret_cast<void*>(&LocalFunction));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(IndexOf(h), 0);
    // The header is where the file's first bytes are mapped: the ELF magic, not a Mach-O one.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), "\x7f" "ELF");
    // The count itself is the first index past the end.
    EXPECT_EQ(_dyld_get_image_header(_dyld_image_count()), nullptr);
    EXPECT_EQ(_dyld_get_image_name(_dyld_image_count()), nullptr);
}

TEST(DynamicLoaderTest, LibraryLoadedByPathIsListedAndNamed)
{
    const mach_header* h = NSAddImage(TEST_MODULE_PATH, NSADDIMAGE_OPTION_RETURN_ON_ERROR);
    ASSERT_NE(h, nullptr);
    // RTLD_NOLOAD gives a handle only for a library already in memory, so this shows that
    // NSAddImage really loaded it.
    void* handle = dlopen(TEST_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    void* fn = dlsym(handle, "SystemTestModuleAnswer");
    // Drops only the reference taken by dlopen above; NSAddImage keeps the library loaded, so fn
    // stays valid.
    dlclose(handle);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(_dyld_get_image_header_containing_address(fn), h);
    const int i = IndexOf(h);
    // Index 0 is the main program and -1 means not found, so a loaded library must be above 0.
    ASSERT_GT(i, 0);
    EXPECT_EQ(RealPath(_dyld_get_image_name(uint32_t(i))), RealPath(TEST_MODULE_PATH));
    // Loading again gives the same image.
    EXPECT_EQ(NSAddImage(TEST_MODULE_PATH, NSADDIMAGE_OPTION_NONE), h);
}

TEST(DynamicLoaderTest, MissingLibraryOrBareNameGivesNull)
{
    EXPECT_EQ(NSAddImage("/nonexistent/libnothing.so", NSADDIMAGE_OPTION_RETURN_ON_ERROR), nullptr);
    // A bare name is refused even though dlopen itself would search for it and find it.
    EXPECT_EQ(NSAddImage("libc.so.6", NSADDIMAGE_OPTION_RETURN_ON_ERROR), nullptr);
    EXPECT_EQ(NSAddImage(nullptr, NSADDIMAGE_OPTION_RETURN_ON_ERROR), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(NSAddImage("/nonexistent/libnothing.so", NSADDIMAGE_OPTION_NONE), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("/nonexistent/libnothing.so"), std::string::npos);
}

TEST(DynamicLoaderTest, AddressOutsideEveryImageHasNoHeader)
{
    // Stack memory is mapped but lies in no image's loaded segments.
    int onStack = 0;
    EXPECT_EQ(_dyld_get_image_header_containing_address(&onStack), nullptr);
    EXPECT_EQ(_dyld_get_image_header_containing_address(nullptr), nullptr);
}

}   // namespace
