/*
 * Splits a displayed value into its leading number and its unit, and encodes raw bytes as Base64
 * through OpenSSL.
 */
#include "reports/report_values.hpp"

#include <openssl/evp.h>

#include <vector>

#include "results/value_text.hpp"
#include "util/number_text.hpp"

namespace kesta::reports {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the leading run of digits, '.' and '-', extended by an exponent
// ("e-05") when one follows directly.
std::size_t leading_run(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && (is_digit(text[n]) || text[n] == '.' || text[n] == '-'))
        ++n;
    if (n == 0 || n >= text.size() || (text[n] != 'e' && text[n] != 'E')) return n;
    // The exponent counts only when a digit follows: "1.5e-05V" gives 7 and leaves "V", while
    // "3eV" gives 1, so the unit stays "eV".
    std::size_t k = n + 1;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    if (k >= text.size() || !is_digit(text[k])) return n;
    while (k < text.size() && is_digit(text[k]))
        ++k;
    return k;
}

}  // namespace

std::string unit_after_number(std::string_view value) {
    std::size_t n = leading_run(value);
    if (n == 0) return "";
    return results::trim_text(value.substr(n));
}

std::string base64_encode(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes but leaves out of its return value: 4 bytes need 9, and n is 8.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

}  // namespace kesta::reports
