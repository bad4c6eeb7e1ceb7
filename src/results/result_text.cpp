#include "results/result_text.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <regex>

#include "util/time_stamp.hpp"

namespace kesta::results {

std::string make_anchor(std::string_view name) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(name.data(), name.size(), digest.data(), &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < 4 && i < length; ++i) {
        std::array<char, 3> two{};
        std::snprintf(two.data(), two.size(), "%02x", digest[i]);
        hex += two.data();
    }
    return "Test" + hex + "Detail";
}

std::string iso_local_now() {
    auto now = util::Clock::now();
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    std::string out = util::local_time_text("%Y-%m-%dT%H:%M:%S", now);
    if (micros > 0) {
        std::array<char, 8> frac{};
        std::snprintf(frac.data(), frac.size(), ".%06d", static_cast<int>(micros));
        out += frac.data();
    }
    return out;
}

std::optional<char> extract_pair_letter_standalone(std::string_view pattern) {
    for (std::size_t pos = pattern.find("PAIR_"); pos != std::string_view::npos;
         pos = pattern.find("PAIR_", pos + 1)) {
        if (pos + 6 < pattern.size()) {
            char letter = pattern[pos + 5];
            if (letter >= 'A' && letter <= 'D' && pattern[pos + 6] == '_') return letter;
        }
    }
    return std::nullopt;
}

std::pair<std::string, std::string> extract_data_pair_and_test_mode(std::string_view pattern) {
    static const std::regex pair_re("PAIR_([A-Z])_");
    static const std::regex mode_re("_TM_(\\d+)(?=_|$)");
    std::string text(pattern);
    std::smatch m;
    std::string pair = std::regex_search(text, m, pair_re) ? "Pair " + m[1].str() : "N/A";
    std::string mode = std::regex_search(text, m, mode_re) ? "TM" + m[1].str() : "N/A";
    return {pair, mode};
}

}  // namespace kesta::results
