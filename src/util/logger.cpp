/*
 * Turns a level and a message into one time-stamped line and sends it to the console, a daily
 * file, or both. Logger::write works under one mutex: it tests the threshold, cuts the message,
 * prints, then hands the line to the file part, which rotates the file once it has grown to the
 * limit. The free functions at the end pass their calls to one shared logger.
 */
#include "util/logger.hpp"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <utility>
#include <vector>

#include "util/text.hpp"
#include "util/time_stamp.hpp"

namespace kesta::util {

namespace fs = std::filesystem;

namespace {

// An unknown level ranks as INFO, both as a threshold and on an entry. The match is
// case-sensitive; the logger upper-cases its threshold when storing it.
int level_rank(std::string_view level) {
    if (level == "DEBUG") return 0;
    if (level == "INFO") return 1;
    if (level == "WARNING") return 2;
    if (level == "ERROR") return 3;
    return 1;
}

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// A trial conversion whose output is thrown away. iconv returns -1 for a character it cannot
// convert. Twice the input plus 16 is ample room, since a GBK character takes two bytes at most.
// Without a converter the answer is no.
bool encodable_as_gbk(std::string_view text) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string in(text);
    std::vector<char> out(in.size() * 2 + 16);
    char* inp = in.data();
    std::size_t inleft = in.size();
    char* outp = out.data();
    std::size_t outleft = out.size();
    std::size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    iconv_close(cd);
    return r != static_cast<std::size_t>(-1) && inleft == 0;
}

bool console_is_utf8() {
    const char* codeset = nl_langinfo(CODESET);
    std::string cs = codeset ? ascii_upper(codeset) : "";
    return cs == "UTF-8" || cs == "UTF8";
}

}  // namespace

std::string cut_log_message(std::string message) {
    std::size_t count = 0;
    std::size_t cut_at = std::string::npos;  // byte offset after 397 code points
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(message[i]))) continue;
        // At a count of 397, byte i starts the 398th character, so a cut there does not split one.
        // A text of 401 characters keeps 397 and gains three dots, 400 in all; one of 400 returns
        // unchanged.
        if (count == 397) cut_at = i;
        ++count;
        if (count > 400) break;
    }
    if (count <= 400) return message;
    message.resize(cut_at);
    message += "...";
    return message;
}

std::string console_fallback_text(std::string_view line) {
    static const std::array<std::pair<std::string_view, std::string_view>, 10> table{{
        {"\u2705", "[OK]"},
        {"\u274C", "[X]"},
        {"\u26A0", "[!]"},
        {"\u2139", "[i]"},
        {"\u2713", "[V]"},
        {"\u2717", "[X]"},
        {"\u2192", "->"},
        {"\u2190", "<-"},
        {"\u2191", "^"},
        {"\u2193", "v"},
    }};
    std::string text(line);
    for (auto [symbol, replacement] : table) {
        for (std::size_t pos = text.find(symbol); pos != std::string::npos;
             pos = text.find(symbol, pos + replacement.size()))
            text.replace(pos, symbol.size(), replacement);
    }
    if (encodable_as_gbk(text)) return text;
    std::string ascii;
    // Only the lead byte yields a '?', so a three-byte character becomes one mark, not three.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80)
            ascii.push_back(static_cast<char>(c));
        else if (!is_continuation(c))
            ascii.push_back('?');
    }
    return ascii;
}

Logger::Logger(Options options) : options_(std::move(options)) {
    options_.log_level = ascii_upper(options_.log_level);
}

void Logger::set_log_level(std::string_view level) {
    std::lock_guard lock(mutex_);
    options_.log_level = ascii_upper(level);
}

void Logger::set_log_to_file(bool on) {
    std::lock_guard lock(mutex_);
    options_.log_to_file = on;
}

void Logger::set_log_to_console(bool on) {
    std::lock_guard lock(mutex_);
    options_.log_to_console = on;
}

std::string Logger::log_level() const {
    std::lock_guard lock(mutex_);
    return options_.log_level;
}

std::optional<fs::path> Logger::get_log_file_path() const {
    std::lock_guard lock(mutex_);
    return log_file_;
}

fs::path Logger::daily_file_name() const {
    return fs::path(options_.log_dir) /
           (options_.name + "_" + local_time_text("%Y-%m-%d") + ".log");
}

void Logger::write(std::string_view level, std::string message) noexcept {
    try {
        std::lock_guard lock(mutex_);
        if (level_rank(level) < level_rank(options_.log_level)) return;
        // The cut applies to the message alone; time and level come on top of the 400 characters.
        // The lock is already held, so threads stamp their entries in the order they write them.
        std::string line = log_time_text() + " - [" + std::string(level) + "] " +
                           cut_log_message(std::move(message));
        if (options_.log_to_console) {
            if (console_is_utf8())
                std::cout << line << '\n';
            else
                std::cout << console_fallback_text(line) << '\n';
            std::cout.flush();
        }
        if (options_.log_to_file) write_file_line(line);
    } catch (...) {
        // Logging never disturbs its caller.
    }
}

void Logger::write_file_line(const std::string& line) {
    std::error_code ec;
    if (!file_initialised_) {
        fs::create_directories(options_.log_dir, ec);
        // The name is fixed with the first line and renewed only by rotate, so a process running
        // past midnight keeps writing to the earlier day's file until then.
        log_file_ = daily_file_name();
        file_initialised_ = true;
    }
    // For a file that does not exist yet this sets ec and rotation is skipped. The size is tested
    // before the append: with a limit of 10, rotation comes once the file holds 10485760 bytes, so
    // the last line may carry it past the limit.
    auto size = fs::file_size(*log_file_, ec);
    if (!ec && static_cast<double>(size) / 1048576.0 >= options_.max_file_size_mb) rotate();
    std::ofstream out(*log_file_, std::ios::app | std::ios::binary);
    if (!out) return;
    out << line << '\n';
}

void Logger::rotate() {
    std::error_code ec;
    const std::string stamp = local_time_text("%Y%m%d_%H%M%S");
    fs::path rotated = log_file_->string() + '.' + stamp;
    // Two rotations within one second must not overwrite the first one.
    for (int n = 1; fs::exists(rotated, ec) && n < 1000; ++n)
        rotated = log_file_->string() + '.' + stamp + '_' + std::to_string(n);
    fs::rename(*log_file_, rotated, ec);

    std::vector<std::pair<fs::file_time_type, fs::path>> daily;
    const std::string prefix = options_.name + "_";
    // A file renamed above ends in its time stamp, not in ".log", so it is not among those counted
    // here.
    for (fs::directory_iterator it(options_.log_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string fname = it->path().filename().string();
        if (fname.size() < prefix.size() + 4 || fname.compare(0, prefix.size(), prefix) != 0 ||
            fname.compare(fname.size() - 4, 4, ".log") != 0)
            continue;
        std::error_code tec;
        auto t = fs::last_write_time(it->path(), tec);
        if (!tec) daily.emplace_back(t, it->path());
    }
    std::sort(daily.begin(), daily.end(), [](auto& a, auto& b) { return a.first > b.first; });
    // The newest come first: with 7 files and max_files 5, those at index 5 and 6 are removed. A
    // negative max_files counts as 0.
    for (std::size_t i = static_cast<std::size_t>(std::max(options_.max_files, 0));
         i < daily.size(); ++i) {
        std::error_code rec;
        fs::remove(daily[i].second, rec);
    }
    log_file_ = daily_file_name();
}

Logger& get_global_logger() {
    // Built on the first call, which the language makes thread-safe. The values follow the order
    // of the fields in Options, so reordering those changes their meaning here.
    static Logger logger(Logger::Options{"System", true, false, "logs", "DEBUG", 10, 5});
    return logger;
}

void set_log_level(std::string_view level) {
    get_global_logger().set_log_level(level);
}
void set_log_to_file(bool on) {
    get_global_logger().set_log_to_file(on);
}
void set_log_to_console(bool on) {
    get_global_logger().set_log_to_console(on);
}
std::optional<fs::path> get_log_file_path() {
    return get_global_logger().get_log_file_path();
}

}  // namespace kesta::util
