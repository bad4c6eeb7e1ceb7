#include "util/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kesta::util {

void return_large_blocks_to_system() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BLOCK_BYTES));
    // Freed memory at a heap's top above this goes back at once.
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(LARGE_BLOCK_BYTES));
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace kesta::util
