#include "rpc/kinoport/KinoportMain.h"

#include "rpc/MxModule.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The module is named before main, so the list announced to the parent carries the name.
TEST(KinoportMainTest, ModuleIsNamedBeforeMain)
{
    const MxModuleList modules = MxListLocalModules();
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].description.name, "Kinoport");
    EXPECT_EQ(modules[0].cost, 0);
    EXPECT_EQ(MxSetModuleName("Other"), "Kinoport");   // a later name does not replace it
}

// In a child whose standard input and error are closed: both come back on /dev/null, output is left as
// it was, and a second call opens nothing.
TEST(KinoportMainTest, ClosedStandardDescriptorsReopenOnDevNull)
{
    struct stat null;
    ASSERT_EQ(stat("/dev/null", &null), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct stat before, after;
        fstat(1, &before);
        close(0);
        close(2);
        if (KeepStandardDescriptorsOpen() != 2 || KeepStandardDescriptorsOpen() != 0)
            _exit(1);
        for (int fd : {0, 2}) {
            struct stat s;
            if (fstat(fd, &s) != 0 || s.st_rdev != null.st_rdev || !S_ISCHR(s.st_mode))
                _exit(2);
        }
        fstat(1, &after);
        if (after.st_ino != before.st_ino || after.st_dev != before.st_dev)
            _exit(3);
        // The next file opened gets a descriptor above 2.
        const int fd = open("/dev/null", O_RDONLY);
        _exit(fd > 2 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}   // namespace
