// Load-time initialisation order of the library's static objects.
// Lower runs first; objects without a priority run after all of these.
#pragma once

// The utilities unit (NFL) and the export unit only hold constant- or zero-initialised
// data, which is in place before any of the ordered constructors run.
#define NINIT_PRIORITY_NFL 1000
#define NINIT_PRIORITY_UNVLOG 1010  // records CurrentProcessId
#define NINIT_PRIORITY_EXPORT 1020
#define NINIT_PRIORITY_STARTUP 1030  // opens the system log, writes "loaded "
