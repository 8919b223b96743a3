// A framework executable that lacks the entry function.
extern "C" __attribute__((visibility("default"))) int some_other_function(void) { return 1; }
