#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/value_util.hpp"

// Small texts every result carries: anchors, time stamps, pair and mode.
namespace kesta::results {

// "Test" + first eight hex digits of the MD5 of `name` + "Detail"; stable
// across runs, so report links and cached anchors agree.
std::string make_anchor(std::string_view name);

// Local time in ISO 8601 without zone; the fraction is left out when zero.
std::string iso_local_now();

using util::extract_data_pair_and_test_mode;

}  // namespace kesta::results
