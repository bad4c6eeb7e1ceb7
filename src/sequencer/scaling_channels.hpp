#pragma once

#include <string>

#include "instruments/vertical_scaling.hpp"
#include "sequencer/test_queue.hpp"
#include "util/json_file.hpp"

namespace kesta::sequencer {

// Channel numbers of the configuration for automatic vertical scaling; a
// setting without digits falls back to the channel these defaults name.
// (D- defaults to CH3 here, while a grouped step's first set defaults to CH2.)
std::string _get_dp_channel_number(const util::Json& config);    // pair1_d_plus, "CH1"
std::string _get_dn_channel_number(const util::Json& config);    // pair1_d_minus, "CH3"
std::string _get_diff_channel_number(const util::Json& config);  // signal_d_diff, "CH2"

// Which channels the scaling of `step` adjusts: the differential channel of a
// differential-probe pattern; both channel sets of a grouped step of two or
// more pairs whose four channels all have numbers; else the configuration's
// D+ and D-. `step` may be null (no current step).
instruments::ScalingChannels scaling_channels_for(const TestStep* step, const util::Json& config,
                                                  bool differential_probe);

}  // namespace kesta::sequencer
