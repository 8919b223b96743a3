#include "KinoportMain.h"

#include "rpc/MxModule.h"

#include <QuickTime/Movies.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Named before main, so the module list announced to the parent carries the name.
const bool kNamed = (MxSetModuleName(kKinoportModuleName), true);
const bool kFactoryClass = CSubprocessBaseFactory::InitClass();
}

void KinoportMain::RefreshModules(void* object, bool attached, bool inbound, bool shared)
{
    if (attached && inbound)
        (void)EnterMoviesOnThread(0);   // the toolbox reports nothing worth acting on here
    CSubprocessMain::RefreshModules(object, attached, inbound, shared);
}

CSubprocessBaseFactoryRef KinoportMain::CreateFactory()
{
    return CSubprocessBaseFactoryRef(new CSubprocessBaseFactory);
}

int KeepStandardDescriptorsOpen()
{
    int opened = 0;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is the closed one.
        const int null = open("/dev/null", O_RDWR);
        if (null != fd) {
            if (null >= 0)
                close(null);
            return -1;
        }
        opened++;
    }
    return opened;
}
