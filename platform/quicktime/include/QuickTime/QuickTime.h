#pragma once
// All of the QuickTime stand-in's declarations.

#include <QuickTime/Components.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QTAtomContainers.h>
#include <QuickTime/QTTypes.h>
#include <QuickTime/QuickDraw.h>
#include <QuickTime/QuickTimeComponents.h>
