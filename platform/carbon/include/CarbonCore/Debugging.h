#pragma once
// Messages meant for a debugger. No debugger is attached here: the text goes to the standard error stream
// as one line and the program goes on.

#include <MacTypes.h>

void DebugStr(ConstStr255Param debuggerMsg);
