#pragma once

#include <string_view>

#include "config/instrument_kind.hpp"
#include "sequencer/test_queue.hpp"

namespace kesta::sequencer {

// Whether the queued test uses an instrument of `kind`: some step's test
// type is captured with it, or, for the generator, adds a disturber that the
// station drives itself (`awg_type` "QX"). Steps whose test type is outside
// the table need nothing; an empty queue needs nothing.
//
// For the oscilloscope the scan stops at the first network-analyzer step:
// the queue puts those last, so only a queue of them alone does without it.
bool needs_instrument(const TestQueue& queue, config::InstrumentKind kind,
                      std::string_view linearity_test_method, std::string_view awg_type);

}  // namespace kesta::sequencer
