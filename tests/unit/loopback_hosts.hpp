#pragma once

#include <unistd.h>

#include <string>

// Instruments that share one portmapper port need that number free on each of
// their addresses. ctest runs test cases as parallel processes, and another
// process's port-0 bind on a shared address may take it first: addresses of
// this process's own keep them apart.
inline std::string loopback_host(int last) {
    const auto pid = static_cast<unsigned>(::getpid());
    return "127." + std::to_string(224 + (pid >> 8) % 32) + "." + std::to_string(pid & 0xff) + "." +
           std::to_string(last);
}
