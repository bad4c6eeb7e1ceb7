#pragma once

#include <cstddef>

namespace kesta::util {

// Blocks at least this large come from the system and go back to it when
// freed. Without a fixed threshold the allocator raises its own after each
// large free and then keeps 16-32 MB capture buffers in the heap for good.
inline constexpr std::size_t LARGE_BLOCK_BYTES = 1u << 20;

// Sets the process's allocator so: call once, first thing in main.
void return_large_blocks_to_system();

// Gives the free memory at the top of every heap back to the system; a few
// milliseconds on a large heap, so run it off the loop.
void release_free_memory();

}  // namespace kesta::util
