#pragma once
// The main object of Kinoport.

#include "CSubprocessMain.h"

class KinoportMain : public CSubprocessMain {
public:
    using CSubprocessMain::CSubprocessMain;
    ~KinoportMain() override = default;

    /// An inbound thread that reports its own attachment enters QuickTime before it serves anything.
    void RefreshModules(void* object, bool attached, bool inbound, bool shared) override;

protected:
    CSubprocessBaseFactoryRef CreateFactory() override;
};

/// The process's module name.
inline constexpr const char* kKinoportModuleName = "Kinoport";

/// Opens /dev/null on whichever of descriptors 0 to 2 is closed, so that no file the program opens later
/// gets descriptor 0 (which its readers count as failure). The number of descriptors opened, -1 on failure.
int KeepStandardDescriptorsOpen();
