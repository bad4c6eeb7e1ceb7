/*
 * Builds the alerts and buttons the operator sees for a test step. Four generators compare the
 * current pattern with the one before it in the queue, one aspect apiece, and return an alert or
 * nothing. _generate_test_step_alerts finds the previous pattern, runs them and collects what they
 * return. The first step has nothing to compare with, so the generators use first-step wording or
 * stay silent. Wording comes from the text lookup, and the queue is only read.
 */
#include "sequencer/operator_prompts.hpp"

#include <algorithm>

#include "config/code_patterns.hpp"
#include "sequencer/test_plan.hpp"

namespace kesta::sequencer {

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

// The slave test comes first, so a slave step gives TC2 whatever the later tests would say. The
// linearity method takes part in the choice, so both patterns of a comparison must be asked with
// the same one.
std::string OperatorPrompts::fixture_area(std::string_view pattern,
                                          std::string_view linearity_test_method) {
    if (config::is_slave_step(pattern)) return "TC2";
    if (contains(pattern, "TM_5_RL")) return "TC3";
    if (config::is_spectrum_analyzer_pattern(pattern, linearity_test_method)) return "TC3";
    return "TC1";
}

util::Json OperatorPrompts::alert(const char* type, const char* key, const util::Json& params,
                                  const char* icon, const char* priority) const {
    return util::Json{{"type", type},
                      {"message", as_text(text_({"run_test", key}, params))},
                      {"icon", icon},
                      {"priority", priority}};
}

util::Json OperatorPrompts::_generate_test_step_alerts(
    std::string_view current_pattern, std::string_view linearity_test_method) const {
    std::optional<std::string> previous;
    const int index = queue_.current_pattern_index;
    // An index equal to the queue size is accepted because the element before it is what gets
    // read: with three steps, index 3 reads element 2. Zero, negative and larger values leave no
    // previous step.
    if (index > 0 && index <= static_cast<int>(queue_.test_queue.size())) {
        previous = queue_.test_queue[static_cast<size_t>(index - 1)].code_pattern;
    }
    util::Json alerts = util::Json::array();
    // The braces make an initializer_list, whose elements are const; taking prompt by value gives
    // a copy that can be moved from. The list order is the order of the alerts.
    for (auto prompt :
         {_generate_fixture_area_prompt(current_pattern, previous, linearity_test_method),
          _generate_instrument_switch_prompt(current_pattern, previous, linearity_test_method),
          _generate_pair_switch_prompt(current_pattern, previous),
          _generate_test_mode_switch_prompt(current_pattern, previous)}) {
        if (prompt) alerts.push_back(std::move(*prompt));
    }
    return alerts;
}

std::optional<util::Json> OperatorPrompts::_generate_fixture_area_prompt(
    std::string_view current, const std::optional<std::string>& previous,
    std::string_view linearity_test_method) const {
    const std::string area = fixture_area(current, linearity_test_method);
    // The first step gets past this line, so the operator is told its area even when that is TC1.
    if (previous && fixture_area(*previous, linearity_test_method) == area) return std::nullopt;
    const util::Json none = util::Json::object();
    if (area == "TC2")
        return alert("fixture_area", "fixture_area_tm3_prompt", none, "warning", "high");
    if (area == "TC3")
        return alert("fixture_area", "fixture_area_tc3_prompt", none, "warning", "high");
    if (contains(current, "NONLINEAR")) {
        return alert("fixture_area", "fixture_area_tc1_nonlinear_prompt", none, "warning", "high");
    }
    return alert("fixture_area", "fixture_area_tc1_prompt", none, "info", "medium");
}

// The separator goes before each name but the first: three names give two separators, and an empty
// list gives an empty string.
std::string OperatorPrompts::equipment_names(const std::vector<std::string>& names) const {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += as_text(text_({"run_test", "equipment_separator"}, {}));
        out += as_text(text_({"messages", name}, {}));
    }
    return out;
}

std::optional<util::Json> OperatorPrompts::_generate_instrument_switch_prompt(
    std::string_view current, const std::optional<std::string>& previous,
    std::string_view linearity_test_method) const {
    if (!previous) return std::nullopt;
    const auto now = step_equipment(current, linearity_test_method);
    const auto before = step_equipment(*previous, linearity_test_method);
    auto missing_from = [](const std::vector<std::string>& from,
                           const std::vector<std::string>& in) {
        std::vector<std::string> out;
        for (const auto& name : from)
            if (std::find(in.begin(), in.end(), name) == in.end()) out.push_back(name);
        return out;
    };
    // With A and B before and B and C now, C is to be connected and A released, while B is not
    // mentioned. Names keep the order step_equipment gave them.
    const auto connect = missing_from(now, before);
    const auto release = missing_from(before, now);
    if (connect.empty() && release.empty()) return std::nullopt;
    // One instrument reads "is", several "are": the `_one` text where there is one.
    auto prompt = [this](const std::string& key, const std::vector<std::string>& names) {
        const util::Json params{{"equipment", equipment_names(names)}};
        if (names.size() == 1) {
            util::Json one = text_({"run_test", key + "_one"}, params);
            if (is_found_text(one)) return as_text(one);
        }
        return as_text(text_({"run_test", key}, params));
    };
    std::string message;
    if (!connect.empty()) message = prompt("equipment_connect_prompt", connect);
    if (!release.empty()) {
        if (!message.empty()) message += as_text(text_({"run_test", "sentence_separator"}, {}));
        message += prompt("equipment_release_prompt", release);
    }
    return util::Json{{"type", "instrument_switch"},
                      {"message", message},
                      {"icon", "plug"},
                      {"priority", "high"}};
}

std::optional<util::Json> OperatorPrompts::_generate_pair_switch_prompt(
    std::string_view current, const std::optional<std::string>& previous) const {
    // The slave capture is always on pair D at its own fixture area.
    if (config::is_slave_step(current)) return std::nullopt;
    const std::string current_pair = queue_._get_pairs_from_code_pattern(current).value_or("");
    const std::string previous_pair =
        previous ? queue_._get_pairs_from_code_pattern(*previous).value_or("") : "";
    // Empty for the first step and also for a previous pattern without a pair, so the first-pair
    // wording can appear later in the queue as well.
    if (previous_pair.empty()) {
        return alert("pair_switch", "pair_switch_first_prompt", {{"pair", current_pair}}, "swap",
                     "high");
    }
    if (previous_pair == current_pair) return std::nullopt;
    return alert("pair_switch", "pair_switch_from_to_prompt",
                 {{"previous_pair", previous_pair}, {"current_pair", current_pair}}, "swap",
                 "high");
}

std::optional<util::Json> OperatorPrompts::_generate_test_mode_switch_prompt(
    std::string_view current, const std::optional<std::string>& previous) const {
    const char* type = "test_mode_switch";
    // Answered before any comparison, so a slave step gets this alert even when the step before it
    // was a slave step too.
    if (config::is_slave_step(current)) {
        return alert(type, "test_mode_tm3_slave_prompt", util::Json::object(), "settings", "high");
    }
    const auto current_mode = config::extract_test_mode_from_pattern_name(current);
    const auto previous_mode =
        previous ? config::extract_test_mode_from_pattern_name(*previous) : std::nullopt;
    // Two steps can share mode 4 and still differ in dual tone, so the tone is compared first.
    // Equal tones give nothing, different ones the from-to text, and an unknown previous tone the
    // plain dual-tone text. A step without a tone of its own falls through to the mode comparison
    // below.
    if (current_mode == "4") {
        const auto current_dt = config::extract_dt_from_pattern_name(current);
        const auto previous_dt =
            previous ? config::extract_dt_from_pattern_name(*previous) : std::nullopt;
        if (previous_mode == "4" && current_dt && previous_dt) {
            if (*current_dt == *previous_dt) return std::nullopt;
            return alert(type, "test_mode_switch_dual_tone_from_to_prompt",
                         {{"previous_dual_tone", *previous_dt}, {"current_dual_tone", *current_dt}},
                         "settings", "high");
        }
        if (current_dt) {
            return alert(type, "test_mode_switch_dual_tone_prompt", {{"dual_tone", *current_dt}},
                         "settings", "high");
        }
    }
    // Covers the first step and a previous pattern that yields no mode.
    if (!previous_mode) {
        return alert(type, "test_mode_switch_first_prompt", {{"mode", current_mode.value_or("")}},
                     "settings", "high");
    }
    // Compares the optionals, so a current pattern without a mode differs from a known previous
    // one and is shown with an empty mode.
    if (current_mode != previous_mode) {
        return alert(
            type, "test_mode_switch_from_to_prompt",
            {{"previous_mode", *previous_mode}, {"current_mode", current_mode.value_or("")}},
            "settings", "high");
    }
    return std::nullopt;
}

// Tolerates incomplete templates: anything but an array gives no buttons, and entries that are not
// objects are skipped.
util::Json OperatorPrompts::_process_buttons(const util::Json& templates, std::string_view language,
                                             std::string_view status,
                                             std::string_view linearity_test_method) {
    util::Json buttons = util::Json::array();
    if (!templates.is_array()) return buttons;
    const bool drop_trigger =
        status == "testing" && linearity_test_method == SPECTRUM_ANALYZER_METHOD;
    for (const auto& button : templates) {
        if (!button.is_object()) continue;
        const util::Json id = button.value("id", util::Json(""));
        if (drop_trigger && id == "trigger") continue;
        // The id is the fallback label. A string text replaces it outright, an object only through
        // a string in the wanted language: with just an "en" entry, a request for "zh" shows the
        // id.
        util::Json text = id;
        if (auto it = button.find("text"); it != button.end()) {
            if (it->is_string()) {
                text = *it;
            } else if (it->is_object()) {
                auto in_language = it->find(std::string(language));
                if (in_language != it->end() && in_language->is_string()) text = *in_language;
            }
        }
        buttons.push_back({{"id", id}, {"text", text}});
    }
    return buttons;
}

}  // namespace kesta::sequencer
