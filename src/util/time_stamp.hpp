#pragma once

#include <chrono>
#include <string>

namespace kesta::util {

using Clock = std::chrono::system_clock;

// strftime of the local time of `when` ("%Y-%m-%d %H:%M:%S").
std::string local_time_text(const char* format, Clock::time_point when = Clock::now());

// "2025-03-14 09:05:27,041": local time with milliseconds, as log lines use.
std::string log_time_text(Clock::time_point when = Clock::now());

}  // namespace kesta::util
