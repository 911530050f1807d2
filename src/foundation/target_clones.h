// Kernels compiled for several instruction sets, the best one chosen when the program loads.
// ThreadSanitizer cannot run that choice (the loader runs it before the sanitizer is set up),
// so its builds get the one plain version.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TAVLIN_CLONES_X86_64_V3
#else
#define TAVLIN_CLONES_X86_64_V3 __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
