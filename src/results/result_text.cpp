/*
 * Builds the anchor and the time stamp of a result. The hash only shortens a name to a stable
 * identifier.
 */
#include "results/result_text.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "util/time_stamp.hpp"

namespace kesta::results {

std::string make_anchor(std::string_view name) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(name.data(), name.size(), digest.data(), &length, EVP_md5(), nullptr);
    std::string hex;
    // Four bytes at two digits each give the eight hex digits; the padding keeps a byte of 5 as
    // "05".
    for (unsigned int i = 0; i < 4 && i < length; ++i) {
        std::array<char, 3> two{};
        std::snprintf(two.data(), two.size(), "%02x", digest[i]);
        hex += two.data();
    }
    return "Test" + hex + "Detail";
}

std::string iso_local_now() {
    auto now = util::Clock::now();
    // The part within the current second, taken from the same now as the text below so the two
    // agree; 50000 microseconds print as ".050000".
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

}  // namespace kesta::results
