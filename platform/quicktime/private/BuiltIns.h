#pragma once
// Registration functions of the built-in components, run by EnterMovies as modules of their ranks.

#include <MacTypes.h>

OSErr QTRegisterBuiltInDataHandlers();
OSErr QTRegisterBuiltInMediaHandlers();
OSErr QTRegisterBuiltInDataCodecs();
OSErr QTRegisterBuiltInStandardCompression();
