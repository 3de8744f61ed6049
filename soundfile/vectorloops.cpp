// The run's loop version, asked of the CPU once.
#include "vectorloops.h"

#if defined(FLOATWAV_AVX2)
const bool avx2run = true;
#elif defined(AVX2LOOPS)
// This runs among the program's constructors, perhaps before the one that
// reads the CPU's features: it reads them itself first.
static bool askcpu()
{
	__builtin_cpu_init();
	return __builtin_cpu_supports("avx2");
}
const bool avx2run = askcpu();
#else
const bool avx2run = false;
#endif
