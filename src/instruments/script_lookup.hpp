#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/run_settings.hpp"
#include "instruments/script_context.hpp"
#include "util/json_file.hpp"

namespace kesta::instruments {

// Configuration values the script lookup reads.
struct LookupSettings {
    std::string data_rate = "10";  // the data-rate text ("2.5")
    // The template chain of PAIR_D_TM_3_SLAVE follows `probe_template` when
    // true, `sma_template` when false.
    bool slave_probe_differential = false;
};

// Channel names of the two channel sets in the configuration: what a grouped
// step without its own channel mapping falls back to.
using ChannelSetNames = std::array<config::ChannelSet, 2>;

// Follows `scpi_template`, then `template` from `object` until a template
// holds `command_key`. A non-empty array is answered with {pair}, {dt} and
// {data_rate} filled from `code_pattern`; any other value (an empty array
// too) is answered as it is and ends the search. `chain` holds the names on
// the path being followed: a reference back to one of them is logged and
// skipped. Absent when nothing holds the key.
std::optional<util::Json> _find_commands_in_template_chain(
    const util::Json& texts, const util::Json& object, std::string_view command_key,
    std::string_view context_name, const std::string& code_pattern, std::vector<std::string>& chain,
    const LookupSettings& settings);

// The script stored under `command_key` for `step`: a grouped step first
// tries the multi-pair form of scpi_setup and scpi_save; nothing found gives
// the matching default script (`default_script` by resource key), and for
// other keys an empty script.
util::Json _get_commands_for_step(const util::Json& texts, const std::optional<ScriptStep>& step,
                                  std::string_view command_key,
                                  const std::function<util::Json(std::string_view)>& default_script,
                                  const LookupSettings& settings);

// Fills {pair1_code_pattern} and {pair2_code_pattern} and, when
// `replace_channels`, {pair1ChDp}, {pair1ChDn}, {pair2ChDp}, {pair2ChDn}
// from the grouped `step`'s channel mapping (or `configured`, the
// configuration's channel sets; absent: the sets of default run settings). Outside a
// grouped step only the code-pattern placeholders are filled, with
// `code_pattern` ("" when absent).
std::string _replace_multi_pair_placeholders(std::string text,
                                             const std::optional<ScriptStep>& step,
                                             const std::optional<std::string>& code_pattern,
                                             bool replace_channels,
                                             const std::optional<ChannelSetNames>& configured);

// A grouped step's script with {pair}, {dt}, {data_rate} and {code_pattern}
// filled from the step's main pattern. Anything but a non-empty array is
// answered unchanged.
util::Json _process_multi_pair_commands(const util::Json& script, const ScriptStep& step,
                                        const std::string& data_rate);

}  // namespace kesta::instruments
