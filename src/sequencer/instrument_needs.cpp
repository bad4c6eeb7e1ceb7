/*
 * Derives from the queued code patterns, plus the linearity method or generator type the caller
 * passes, which instruments a run involves. The queue is only read. The oscilloscope answer
 * depends on the order of the steps, while the other three ask only whether a matching step
 * exists.
 */
#include "sequencer/instrument_needs.hpp"

#include <algorithm>

#include "config/code_patterns.hpp"

namespace kesta::sequencer {

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

template <typename Predicate>
bool any_step(const TestQueue& queue, Predicate predicate) {
    return std::any_of(queue.test_queue.begin(), queue.test_queue.end(),
                       [&](const TestStep& step) { return predicate(step.code_pattern); });
}

}  // namespace

bool is_need_scope_test(const TestQueue& queue, std::string_view linearity_test_method) {
    for (const TestStep& step : queue.test_queue) {
        const std::string_view pattern = step.code_pattern;
        if (pattern.empty()) continue;
        // Tested before TM_5, which is also contained in TM_5_RL. A queue of TM_5_RL then TM_2_
        // gives false, the reverse order gives true.
        if (contains(pattern, "TM_5_RL")) return false;
        if (contains(pattern, "TM_2_") || contains(pattern, "TM_3_") ||
            contains(pattern, "TM_6_") || contains(pattern, "TM_5")) {
            return true;
        }
        // With another method a TM_4_ step decides nothing and the scan goes on.
        if (contains(pattern, "TM_4_") && linearity_test_method == "oscilloscope") return true;
    }
    return false;
}

bool is_need_vna_test(const TestQueue& queue) {
    return any_step(queue, [](std::string_view p) { return contains(p, "TM_5_RL"); });
}

bool is_need_rsa_test(const TestQueue& queue, std::string_view linearity_test_method) {
    return linearity_test_method == SPECTRUM_ANALYZER_METHOD &&
           any_step(queue, [](std::string_view p) { return contains(p, "TM_4_"); });
}

bool is_need_awg_test(const TestQueue& queue, std::string_view awg_type) {
    return any_step(
        queue, [&](std::string_view p) { return config::is_qx_disturber_pattern(p, awg_type); });
}

}  // namespace kesta::sequencer
