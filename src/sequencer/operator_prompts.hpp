#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sequencer/test_queue.hpp"
#include "sequencer/text_values.hpp"
#include "util/json_file.hpp"

namespace kesta::sequencer {

// What the operator must change before a step: the fixture area, the wire
// pair, the test mode. Compares the step shown with the one before it in
// the queue. Also turns the page states' button templates into buttons.
class OperatorPrompts {
  public:
    OperatorPrompts(const TestQueue& queue, TextLookup text)
        : queue_(queue), text_(std::move(text)) {}

    // "TC1", "TC2" or "TC3".
    static std::string fixture_area(std::string_view pattern,
                                    std::string_view linearity_test_method);

    // Alerts of the current step, in the order fixture area, equipment, pair,
    // test mode.
    util::Json _generate_test_step_alerts(std::string_view current_pattern,
                                          std::string_view linearity_test_method) const;

    std::optional<util::Json> _generate_fixture_area_prompt(
        std::string_view current, const std::optional<std::string>& previous,
        std::string_view linearity_test_method) const;
    // When the step needs other equipment than the one before it: what to
    // connect (the generator, a network analyzer, the link partner) and what
    // is no longer used. Nothing for the first step, whose plan the operator
    // saw before the start.
    std::optional<util::Json> _generate_instrument_switch_prompt(
        std::string_view current, const std::optional<std::string>& previous,
        std::string_view linearity_test_method) const;
    std::optional<util::Json> _generate_pair_switch_prompt(
        std::string_view current, const std::optional<std::string>& previous) const;
    std::optional<util::Json> _generate_test_mode_switch_prompt(
        std::string_view current, const std::optional<std::string>& previous) const;

    // Button records {id, text} of the templates; `trigger` is dropped while
    // testing with spectrum-analyzer linearity (the analyzer captures on save).
    static util::Json _process_buttons(const util::Json& templates, std::string_view language,
                                       std::string_view status,
                                       std::string_view linearity_test_method);

  private:
    util::Json alert(const char* type, const char* key, const util::Json& params, const char* icon,
                     const char* priority) const;
    std::string equipment_names(const std::vector<std::string>& names) const;

    const TestQueue& queue_;
    TextLookup text_;
};

}  // namespace kesta::sequencer
