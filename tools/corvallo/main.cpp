/*
 * Hands the process arguments to NSApplicationMain and returns its result.
 */
#include "NSApplication.h"

int main(int argc, const char* argv[]) { return NSApplicationMain(argc, argv); }
