// A loadable module for the bundle tests: one function to look up by name.
extern "C" int KinoportFixtureAnswer() { return 42; }
