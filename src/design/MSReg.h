// The design-time package's entry points: loading it into the IDE (the module
// start-ups, then the Register procedures, every registration recorded under the
// package's name) and unloading it (the finalizations in reverse order, and the
// IDE forgets all the package registered).
#pragma once

#include <cstdint>

#include "rtl/RtlString.h"

extern const String SDclKvorPackage;     // "dclkvor270"
extern const String SDclKvorFmxPackage;  // "dclkvorfmx270"
inline constexpr const char16_t* SPalettePage = u"KVOR";

// MSReg's Register: splash, about box, batch move and the components on the palette.
void RegisterMSReg();
// MSFmxReg's Register: the FireMonkey connect dialog on the palette (when its class is registered).
void RegisterMSFmxReg();

// Loads dclkvor270 into the IDE model: start-ups, then both Register procedures.
bool LoadDclKvor(uintptr_t moduleInstance = 0);
void UnloadDclKvor();
void LoadDclKvorFmx();
void UnloadDclKvorFmx();
