#pragma once

#include "config/run_settings.hpp"
#include "instruments/vertical_scaling.hpp"
#include "sequencer/test_queue.hpp"

namespace kesta::sequencer {

// Which channels the scaling of `step` adjusts: the differential channel of a
// differential-probe pattern; both channel sets of a grouped step of two or
// more pairs whose four channels all have numbers (the step's own mapping,
// else the run's channel sets); else the run's D+ and D-. `step` may be null
// (no current step).
instruments::ScalingChannels scaling_channels_for(const TestStep* step,
                                                  const config::RunSettings& settings,
                                                  bool differential_probe);

}  // namespace kesta::sequencer
