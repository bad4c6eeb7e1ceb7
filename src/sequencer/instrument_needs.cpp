/*
 * Walks the queue in order and stops at the first step that settles the answer: one that uses the
 * instrument, or for the oscilloscope a network-analyzer step.
 */
#include "sequencer/instrument_needs.hpp"

#include <algorithm>

#include "config/code_patterns.hpp"

namespace kesta::sequencer {

bool needs_instrument(const TestQueue& queue, config::InstrumentKind kind,
                      std::string_view linearity_test_method, std::string_view awg_type) {
    using config::InstrumentKind;
    for (const TestStep& step : queue.test_queue) {
        const config::TestType* type = config::find_test_type_in(step.code_pattern);
        if (!type) continue;
        const auto used = config::instruments_of(*type, linearity_test_method, awg_type);
        if (std::find(used.begin(), used.end(), kind) != used.end()) return true;
        // Reached when this step does not use the oscilloscope; an earlier step that did has
        // already returned true.
        if (kind == InstrumentKind::Oscilloscope &&
            type->setup(linearity_test_method).instrument == InstrumentKind::NetworkAnalyzer) {
            return false;
        }
    }
    return false;
}

}  // namespace kesta::sequencer
