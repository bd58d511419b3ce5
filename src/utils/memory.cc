#include "utils/memory.h"

#include <cstdlib>  // tells glibc apart (__GLIBC__)
#if defined(_WIN32) || defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvex::utils {

void ReleaseFreeMemory() {
#ifdef _WIN32
  _heapmin();
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tarvex::utils
