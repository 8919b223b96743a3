/*
 * Hands the arguments to lumetta::Main and returns its exit status.
 */
#include "tools/lumetta/Lumetta.h"

int main(int argc, const char* argv[]) { return lumetta::Main(argc, argv); }
