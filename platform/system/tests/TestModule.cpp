// A small library loaded by path in the tests.

extern "C" int SystemTestModuleAnswer() { return 42; }
