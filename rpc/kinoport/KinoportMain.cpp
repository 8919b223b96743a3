#include "KinoportMain.h"

#include "rpc/MxModule.h"

#include <QuickTime/Movies.h>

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
