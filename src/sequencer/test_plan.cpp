/*
 * Turns a built TestQueue and the run settings into the JSON that shows the operator a test before
 * it runs. The queue is only read, and it has to have been built from the same settings, or its
 * steps would not match the equipment and capture groups worked out here. A step's fixture area
 * and equipment follow from its lead pattern, code_pattern, even when it captures several pairs
 * together.
 */
#include "sequencer/test_plan.hpp"

#include "config/code_patterns.hpp"
#include "sequencer/operator_prompts.hpp"

namespace kesta::sequencer {

std::vector<std::string> step_equipment(std::string_view pattern,
                                        std::string_view linearity_test_method) {
    std::vector<std::string> out;
    const config::TestType* type = config::find_test_type_in(pattern);
    // A pattern of no known type gives an empty list; the link partner check is not reached
    // either.
    if (type == nullptr) return out;
    out.emplace_back(config::instrument_name(type->setup(linearity_test_method).instrument));
    if (type->disturber) {
        out.emplace_back(config::instrument_name(config::InstrumentKind::Generator));
    }
    if (config::is_slave_step(pattern)) out.emplace_back("LinkPartner");
    return out;
}

util::Json test_plan(const TestQueue& queue, const config::RunSettings& settings) {
    const std::string& linearity_test_method = settings.linearity_test_method;
    util::Json steps = util::Json::array();
    for (const TestStep& step : queue.test_queue) {
        // Steps of the queue's ungrouped order leave code_patterns empty, so the lead pattern
        // stands in as a list of one.
        const std::vector<std::string> patterns = step.code_patterns.empty()
                                                      ? std::vector<std::string>{step.code_pattern}
                                                      : step.code_patterns;
        std::vector<std::string> pairs = step.pairs;
        // Those steps carry no pairs either; a name without a pair leaves the list empty.
        if (pairs.empty()) {
            if (auto pair = config::extract_pair_from_pattern_name(step.code_pattern))
                pairs.push_back(*pair);
        }
        const std::vector<std::string> ids = queue.item_ids_of(step);
        steps.push_back({{"code_patterns", patterns},
                         {"pairs", pairs},
                         {"grouped", step.is_grouped},
                         {"fixture_area",
                          OperatorPrompts::fixture_area(step.code_pattern, linearity_test_method)},
                         {"equipment", step_equipment(step.code_pattern, linearity_test_method)},
                         {"item_count", ids.size()}});
    }
    util::Json left_out = util::Json::array();
    for (const LeftOutItem& item : queue.left_out) {
        left_out.push_back({{"id", item.id},
                            {"name", item.name},
                            {"code_pattern", item.code_pattern},
                            {"pair", item.pair},
                            {"reason", reason_name(item.reason)}});
    }
    util::Json groups = util::Json::array();
    for (const PairGroup& group : TestQueue::_get_tc1_multi_pair_config(settings).pair_groups)
        groups.push_back(group.pairs);
    // items_in_test counts distinct ids over the whole queue: an item measured by two steps adds
    // one here, but one to each step's item_count.
    return {{"status", "success"},
            {"steps", std::move(steps)},
            {"left_out", std::move(left_out)},
            {"items_in_test", queue.queued_item_ids().size()},
            {"capture_groups", std::move(groups)}};
}

}  // namespace kesta::sequencer
