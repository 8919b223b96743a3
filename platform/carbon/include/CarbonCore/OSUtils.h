#pragma once
// The system beep. A background process on this host has no speaker to sound: it does nothing.

#include <MacTypes.h>

void SysBeep(SInt16 duration);
