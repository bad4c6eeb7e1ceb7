#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Small texts every result carries: anchors, time stamps, pair and mode.
namespace kesta::results {

// "Test" + first eight hex digits of the MD5 of `name` + "Detail"; stable
// across runs, so report links and cached anchors agree.
std::string make_anchor(std::string_view name);

// Local time in ISO 8601 without zone; the fraction is left out when zero.
std::string iso_local_now();

std::optional<char> extract_pair_letter_standalone(std::string_view pattern);

// ("Pair A", "TM2") from "PAIR_A_TM_2_MASTER"; "N/A" for a part not found.
std::pair<std::string, std::string> extract_data_pair_and_test_mode(std::string_view pattern);

}  // namespace kesta::results
