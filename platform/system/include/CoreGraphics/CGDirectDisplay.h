#pragma once
// Displays. This host drives no screen: the main display has an id, and nothing is accelerated.

#include <MacTypes.h>

typedef UInt32 CGDirectDisplayID;

CGDirectDisplayID CGMainDisplayID(void);
// False: no display of this host is drawn through OpenGL.
Boolean CGDisplayUsesOpenGLAcceleration(CGDirectDisplayID display);
