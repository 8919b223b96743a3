// Displays of a host without a screen.

#include <CoreGraphics/CGDirectDisplay.h>

CGDirectDisplayID CGMainDisplayID(void) { return 1; }

Boolean CGDisplayUsesOpenGLAcceleration(CGDirectDisplayID) { return false; }
