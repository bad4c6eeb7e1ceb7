#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/run_settings.hpp"
#include "sequencer/test_queue.hpp"
#include "util/json_file.hpp"

namespace kesta::sequencer {

// What the operator connects for a step beyond the fixture: its capturing
// instrument, the generator for a disturber (whether the station drives it
// or the operator sets it by hand) and, for slave timing, the link partner.
// Instrument names as config::instrument_name gives them, then "LinkPartner".
std::vector<std::string> step_equipment(std::string_view pattern,
                                        std::string_view linearity_test_method);

// The test a start would run, for the operator to check first: the steps in
// order with their pairs, fixture area and equipment, the ticked items that
// no step measures with the reason, and the capture groups in force.
util::Json test_plan(const TestQueue& queue, const config::RunSettings& settings);

}  // namespace kesta::sequencer
