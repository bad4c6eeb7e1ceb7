/*
 * Declares a logger that joins its arguments into one text and writes it to console and file, plus
 * free functions that do the same through a process-wide instance. The level methods are
 * templates: join_message turns each argument into text with append_text, and the result goes to
 * write with a fixed level. Options and file state are shared between threads and guarded by one
 * mutex.
 */
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/number_text.hpp"

namespace kesta::util {

namespace detail {
// The order of the tests matters. bool is an arithmetic type, so it comes first, or true would
// print as 1; a path comes before the stream case, which would put it in quotes. A char counts as
// a number: 'x' gives "120". A char pointer must not be null.
template <typename T>
void append_text(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "True" : "False";
    } else if constexpr (std::is_floating_point_v<T>) {
        out += full_precision(static_cast<double>(value));
    } else if constexpr (std::is_arithmetic_v<T>) {
        out += std::to_string(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out += std::string_view(value);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        out += value.string();
    } else {
        std::ostringstream ss;
        ss << value;
        out += ss.str();
    }
}

// One space stands between parts, even empty ones: ("a", 1, true) gives "a 1 True". No parts give
// an empty text.
template <typename... A>
std::string join_message(const A&... parts) {
    std::string out;
    bool first = true;
    ((out += first ? "" : " ", first = false, append_text(out, parts)), ...);
    return out;
}
}  // namespace detail

// Cuts a message to at most 400 characters (code points): longer ones keep
// their first 397 followed by "...".
std::string cut_log_message(std::string message);

// Console fallback for a terminal that cannot show the line: symbols become
// ASCII tags; if the rest is still not GBK-encodable, every non-ASCII
// character becomes '?'.
std::string console_fallback_text(std::string_view line);

class Logger {
  public:
    struct Options {
        std::string name = "Logger";
        bool log_to_file = true;
        bool log_to_console = true;
        std::string log_dir = "logs";
        std::string log_level = "INFO";
        // In units of 1048576 bytes; tested before each line is appended.
        double max_file_size_mb = 10;
        int max_files = 5;
    };

    explicit Logger(Options options);
    Logger() : Logger(Options{}) {}

    template <typename... A>
    void log(const A&... parts) {
        write("INFO", detail::join_message(parts...));
    }
    template <typename... A>
    void info(const A&... parts) {
        write("INFO", detail::join_message(parts...));
    }
    template <typename... A>
    void warning(const A&... parts) {
        write("WARNING", detail::join_message(parts...));
    }
    template <typename... A>
    void error(const A&... parts) {
        write("ERROR", detail::join_message(parts...));
    }
    // The text is built before write tests the threshold, so a suppressed entry still costs its
    // formatting.
    template <typename... A>
    void debug(const A&... parts) {
        write("DEBUG", detail::join_message(parts...));
    }

    // Never throws: a failure to write loses the entry, nothing else.
    void write(std::string_view level, std::string message) noexcept;

    void set_log_level(std::string_view level);
    void set_log_to_file(bool on);
    void set_log_to_console(bool on);
    std::string log_level() const;
    std::optional<std::filesystem::path> get_log_file_path() const;

  private:
    // These three expect mutex_ to be held and must not call the public methods that lock it,
    // since it is not recursive.
    void write_file_line(const std::string& line);
    void rotate();
    std::filesystem::path daily_file_name() const;

    mutable std::mutex mutex_;
    Options options_;
    // Empty until the first line goes to a file.
    std::optional<std::filesystem::path> log_file_;
    bool file_initialised_ = false;
};

// The process-wide logger "System": file only, threshold DEBUG, logs/.
Logger& get_global_logger();

template <typename... A>
void log(const A&... parts) {
    get_global_logger().log(parts...);
}
template <typename... A>
void info(const A&... parts) {
    get_global_logger().info(parts...);
}
template <typename... A>
void warning(const A&... parts) {
    get_global_logger().warning(parts...);
}
template <typename... A>
void error(const A&... parts) {
    get_global_logger().error(parts...);
}
template <typename... A>
void debug(const A&... parts) {
    get_global_logger().debug(parts...);
}

void set_log_level(std::string_view level);
void set_log_to_file(bool on);
void set_log_to_console(bool on);
std::optional<std::filesystem::path> get_log_file_path();

}  // namespace kesta::util
