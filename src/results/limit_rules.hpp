#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_file.hpp"
#include "util/value_util.hpp"

// Verdicts and margins of a measured value against a limit text such as
// "-50 <= VALUE <= 50 ppm", "VALUE <= 5.2 dBm" or "VALUE > 0".
namespace kesta::results {

// The first number anywhere in the text ("Jitter 3 ps" gives 3). Exponent
// notation is read as one number, so 5e-05 ps is not taken for 5 ps.
using util::strip_units;

// "PASS" or "FAIL". A limit that is absent, "-" or of no known form fails.
std::string check_pass_fail(const std::optional<std::string>& actual,
                            const std::optional<std::string>& limits);

// A percentage of the limit ("19.23%", "-50.00%") or "-" when no margin exists.
std::string calculate_margin(const std::optional<std::string>& actual,
                             const std::optional<std::string>& limits);

struct StatusAndMargin {
    std::string status;
    std::string margin;
    std::string limits;
};

// `indicators`: array of {name, value, unit[, pass_limits, margin]};
// `entry`: the limit dictionary entry or null; `algorithm_status` wins over
// the dictionary verdict whenever it is a usable text. A main value that is
// not a measured number (nan, inf, 9.9E+37) is never judged: "UNKNOWN", "-".
StatusAndMargin calculate_pass_status_and_margin(
    const util::Json& indicators, const util::Json& entry,
    const std::optional<std::string>& algorithm_status);

// Index of the indicator named like the entry's first Indicator, if any.
std::optional<std::size_t> find_main_indicator(const util::Json& indicators,
                                               const util::Json& entry);

}  // namespace kesta::results
