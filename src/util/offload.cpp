/*
 * Creates one shared pool on first use, with 2 threads even where hardware_concurrency() returns
 * 0.
 */
#include "util/offload.hpp"

#include <algorithm>
#include <thread>

namespace kesta::util {

asio::thread_pool& worker_pool() {
    static asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    return pool;
}

}  // namespace kesta::util
