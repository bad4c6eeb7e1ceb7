#pragma once

#include <string_view>

#include "sequencer/test_queue.hpp"

namespace kesta::sequencer {

// Which instruments the queued test needs (all false for an empty queue).

// The scan stops at the first return-loss step: the queue puts those last,
// so only a queue of analyzer steps alone does without the oscilloscope.
bool is_need_scope_test(const TestQueue& queue, std::string_view linearity_test_method);
bool is_need_vna_test(const TestQueue& queue);
bool is_need_rsa_test(const TestQueue& queue, std::string_view linearity_test_method);
bool is_need_awg_test(const TestQueue& queue, std::string_view awg_type);

}  // namespace kesta::sequencer
