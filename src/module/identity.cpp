// Compiled into every module library: the identity of the build that made
// it, which the loader compares with its own before it uses anything else
// of the library.

#include "build_identity.h"

extern "C" __attribute__((visibility("default"))) const char tolvane_module_build_id[] = TOLVANE_BUILD_ID;
