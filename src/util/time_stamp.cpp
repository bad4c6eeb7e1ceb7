/*
 * Formats a time point in local time; log_time_text appends the milliseconds, for which strftime
 * has no conversion.
 */
#include "util/time_stamp.hpp"

#include <array>
#include <cstdio>
#include <ctime>

namespace kesta::util {

std::string local_time_text(const char* format, Clock::time_point when) {
    std::time_t t = Clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::array<char, 128> buf{};
    // strftime returns 0 when the text and its NUL do not fit in 128 bytes, which gives an empty
    // string here.
    std::size_t n = std::strftime(buf.data(), buf.size(), format, &tm);
    return std::string(buf.data(), n);
}

std::string log_time_text(Clock::time_point when) {
    auto since = when.time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    if (ms < 0) ms += 1000;
    std::array<char, 8> tail{};
    std::snprintf(tail.data(), tail.size(), ",%03d", static_cast<int>(ms));
    return local_time_text("%Y-%m-%d %H:%M:%S", when) + tail.data();
}

}  // namespace kesta::util
