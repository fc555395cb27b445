// The predicate context in constant memory. Without relocatable device code
// each kernel unit has its own copy of the symbol; each unit that evaluates
// predicates defines an upload function for its copy, and the driver uploads
// to all of them before the first predicate kernel.
#pragma once

#include "delaunay/GPU/KerPredWrapper.h"

static __constant__ PredWrapper dPredWrapper;
