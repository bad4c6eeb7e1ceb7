/*
 * Assembles the JSON page state for the idle, finished and testing statuses from the session, the
 * queue, the set-up state and the looked-up texts. Each of the three entry points picks its texts
 * and pictures, adds the buttons and progress, and lets add_common append the counters, the lock
 * and the busy phase. Lookups can return a missing-text marker, so results are tested with
 * is_found_text wherever a more specific text has a fallback. Only testing hands out a set-up
 * plan, and it clears calibration flags, so its checks of the set-up state must come before the
 * texts that depend on them.
 */
#include "sequencer/ui_snapshot.hpp"

#include "config/code_patterns.hpp"
#include "config/config_values.hpp"
#include "config/constants.hpp"
#include "config/resource_files.hpp"
#include "sequencer/operator_prompts.hpp"

namespace kesta::sequencer {

namespace {

util::Json hidden_picture() {
    return util::Json{{"visible", false}};
}

constexpr std::string_view CALIBRATION_BUTTONS[] = {"open_calibration", "short_calibration",
                                                    "load_calibration"};

bool is_calibration_button(const util::Json& button) {
    const std::string id = button.value("id", std::string());
    // A button without an id compares as "" and so matches none of the names, which keeps it on
    // the page.
    for (std::string_view name : CALIBRATION_BUTTONS)
        if (id == name) return true;
    return false;
}

}  // namespace

util::Json UiSnapshotBuilder::text(std::vector<std::string> path, const util::Json& params) const {
    // The default argument {} is a JSON null, so a call without parameters is given an empty
    // object here.
    return text_(path, params.is_object() ? params : util::Json::object());
}

bool UiSnapshotBuilder::is_spectrum_analyzer_pattern(const std::string& pattern) const {
    return config::is_spectrum_analyzer_pattern(pattern, settings_.linearity_test_method);
}

std::string UiSnapshotBuilder::localized(std::string_view url) const {
    constexpr std::string_view served = "/Resources/";
    if (session_.language() == "en" && url.ends_with(".png") && url.starts_with(served)) {
        // Drops the four characters of ".png" and adds the English ending:
        // "/Resources/images/a.png" becomes "/Resources/images/a_en.png". The file is looked up
        // without the served prefix, as "images/a_en.png", and when it does not exist the original
        // URL is returned.
        std::string english(url.substr(0, url.size() - 4));
        english += "_en.png";
        if (config::find_resource_file(base_dir_, english.substr(served.size()))) return english;
    }
    return std::string(url);
}

std::string UiSnapshotBuilder::picture_src(const util::Json& base_name,
                                           std::string_view fallback) const {
    // A missing-text marker is a string too, so it is tried as a file name like any other and
    // leads to the fallback when no such picture exists.
    if (base_name.is_string()) {
        const std::string file = "images/" + base_name.get<std::string>() + ".png";
        if (config::find_resource_file(base_dir_, file)) return localized("/Resources/" + file);
    }
    return localized(fallback);
}

util::Json UiSnapshotBuilder::channels(const TestStep& step) const {
    util::Json out = util::Json::array();
    // A pattern with no known test type, or one measured with another instrument, gives an empty
    // array, so callers need no check of their own.
    const config::TestType* type = config::find_test_type_in(step.code_pattern);
    if (type == nullptr || type->setup(settings_.linearity_test_method).instrument !=
                               config::InstrumentKind::Oscilloscope) {
        return out;
    }
    if (step.is_grouped) {
        for (const auto& pair : step.pairs) {
            const auto it = step.channel_mapping.find("pair_" + pair);
            // A pair without a mapping is left out, so the array can be shorter than step.pairs;
            // connection_src therefore checks its size before indexing.
            if (it == step.channel_mapping.end() || !it->is_object()) continue;
            out.push_back({{"pair", pair},
                           {"d_plus", config::text_value(*it, "d_plus")},
                           {"d_minus", config::text_value(*it, "d_minus")}});
        }
        return out;
    }
    // A pattern that names no pair still gets its channel entry, with "" as the pair.
    const std::string pair = config::extract_pair_from_pattern_name(step.code_pattern).value_or("");
    if (config::is_differential_probe_slave(step.code_pattern,
                                            settings_.slave_probe_differential)) {
        out.push_back({{"pair", pair}, {"differential", settings_.diff_channel}});
    } else {
        out.push_back({{"pair", pair},
                       {"d_plus", settings_.channel_sets[0].d_plus},
                       {"d_minus", settings_.channel_sets[0].d_minus}});
    }
    return out;
}

util::Json UiSnapshotBuilder::pair_params(const TestStep& step) const {
    util::Json params = util::Json::object();
    const auto pairs = queue_._get_pairs_from_code_pattern(step.code_pattern);
    if (pairs && !pairs->empty()) params["pair"] = *pairs;
    if (step.is_grouped) {
        std::string map;
        // Each entry from channels serves directly as the parameters of the pair text, which can
        // thus use {pair}, {d_plus} and {d_minus}. The separator goes in front of every entry but
        // the first, so two pairs give one separator and no trailing one.
        for (const auto& entry : channels(step)) {
            if (!map.empty()) map += as_text(text({"run_test", "channel_map_separator"}));
            map += as_text(text({"run_test", "channel_map_pair"}, entry));
        }
        params["channel_map"] = map;
    }
    return params;
}

std::string UiSnapshotBuilder::connection_src(const TestStep& step, const std::string& field,
                                              bool spectrum, const util::Json& params) const {
    if (step.is_grouped && !spectrum) {
        // The pair on the first channel set is drawn on CH1/CH3.
        const util::Json set = channels(step);
        // The combined picture needs exactly two mapped pairs; any other number goes on to the
        // pattern's own picture below.
        if (set.size() == 2) {
            // Orders the pairs by channel set, not by their place in the step. If the first set's
            // d_plus is CH1 and the step lists A on CH2 and B on CH1, swapped is true and the
            // picture is asked for with first = B and second = A.
            const bool swapped = set[1].value("d_plus", "") == settings_.channel_sets[0].d_plus;
            const util::Json order{{"first", set[swapped ? 1 : 0]["pair"]},
                                   {"second", set[swapped ? 0 : 1]["pair"]}};
            const util::Json name = text({"multi_pair_connection_image"}, order);
            // Once a name is found the choice is final: if its file does not exist, the default
            // multi-pair picture is shown and the pattern's own field is not tried.
            if (is_found_text(name)) {
                return picture_src(name, config::DEFAULT_MULTI_PAIR_CONNECTION_IMAGE_URL);
            }
        }
    }
    const std::string_view fallback = spectrum ? config::DEFAULT_RSA_CONNECTION_IMAGE_URL
                                      : step.is_grouped
                                          ? config::DEFAULT_MULTI_PAIR_CONNECTION_IMAGE_URL
                                          : config::DEFAULT_CONNECTION_IMAGE_URL;
    // Reached for ungrouped steps, for the spectrum analyzer, and for grouped steps whose combined
    // picture has no name. The fallback follows the same distinction, with the spectrum analyzer
    // taking precedence over grouping.
    return picture_src(text({"code_pattern_ui", step.code_pattern, field}, params), fallback);
}

util::Json UiSnapshotBuilder::step_text(const TestStep& step, bool spectrum,
                                        const util::Json& params) const {
    if (step.is_grouped && !spectrum) {
        util::Json grouped =
            text({"code_pattern_ui", step.code_pattern, "multi_pair_steps"}, params);
        // Without a grouped text the ordinary steps are used. That last lookup can itself return a
        // marker, so callers must test the result.
        if (is_found_text(grouped)) return grouped;
    }
    return text({"code_pattern_ui", step.code_pattern, spectrum ? "rsa_steps" : "steps"}, params);
}

std::string UiSnapshotBuilder::progress_text(const char* state) const {
    // Looked up without parameters, so that the texts file's pattern and the built-in one are both
    // filled by the same call below. With 3 of 8 items completed the built-in one reads "Progress:
    // 3/8".
    const util::Json looked_up = text({state, "progress"});
    const std::string pattern = is_found_text(looked_up)
                                    ? looked_up.get<std::string>()
                                    : "Progress: {current_items}/{total_items}";
    return fill_named(pattern, {{"current_items", session_._get_test_stats().completed_items_count},
                                {"total_items", session_._get_test_stats().selected_items_total}});
}

util::Json UiSnapshotBuilder::busy() const {
    // The checks run in order of precedence: saving hides a calibration, and a calibration hides a
    // starting test. The null at the end makes add_common leave "busy" out of the page state.
    if (session_.run().saving()) {
        const std::string& phase = session_.busy_phase();
        // While saving, only "auto_save" and "retry" are passed on; any other phase, including an
        // empty one, is reported as "saving".
        util::Json busy{
            {"phase", phase == "auto_save" || phase == "retry" ? phase : std::string("saving")}};
        if (const TestStep* step = queue_.current_step()) busy["pattern"] = step->code_pattern;
        return busy;
    }
    if (session_.busy_phase() == "calibration") {
        return {{"phase", "calibration"}, {"calibration", session_.busy_detail()}};
    }
    if (session_.run().test_starting()) return {{"phase", "starting"}};
    return nullptr;
}

util::Json UiSnapshotBuilder::buttons(const char* state, const TestStep* step) const {
    util::Json all =
        OperatorPrompts::_process_buttons(text({state, "buttons"}), session_.language(),
                                          session_.status(), settings_.linearity_test_method);
    // The idle and finished states pass no step, so they lose the calibration buttons along with
    // every step that is not a return loss one.
    if (step != nullptr && config::is_return_loss_pattern(step->code_pattern)) return all;
    util::Json kept = util::Json::array();
    for (auto& button : all)
        if (!is_calibration_button(button)) kept.push_back(std::move(button));
    return kept;
}

void UiSnapshotBuilder::add_common(util::Json& ui) const {
    ui["test_stats"] = session_._get_test_stats().to_json();
    ui["ui_locked"] = ui_locked_;
    if (util::Json now = busy(); !now.is_null()) ui["busy"] = std::move(now);
}

util::Json UiSnapshotBuilder::idle() const {
    // This name is also the top-level key under which the steps and buttons of the state are
    // looked up.
    const std::string state = queue_.total_items == 0 ? "no_items" : "idle";
    util::Json steps = "";
    util::Json connection = hidden_picture();
    util::Json waveform = hidden_picture();
    std::optional<std::string> current_pattern;

    if (!queue_.test_queue.empty()) {
        const TestStep& first = queue_.test_queue.front();
        const std::string& pattern = first.code_pattern;
        current_pattern = pattern;
        const util::Json params = pair_params(first);
        // The general text of the state stands unless the pattern has a template, in which case
        // the block below replaces it.
        steps = as_text(text({state, "steps"}, params));

        const util::Json template_name = text({"code_pattern_ui", pattern, "template"});
        // A missing or empty template name keeps both pictures hidden and the general steps in
        // place.
        if (is_found_text(template_name) && !template_name.get_ref<const std::string&>().empty()) {
            const bool spectrum = is_spectrum_analyzer_pattern(pattern);
            const char* connection_field = spectrum ? "rsa_connection_image" : "connection_image";
            const char* waveform_field = spectrum           ? "rsa_waveform_image"
                                         : first.is_grouped ? "multi_pair_waveform_image"
                                                            : "waveform_image";
            util::Json caption = text({"code_pattern_ui", pattern, "waveform_caption"}, params);
            if (!is_found_text(caption)) caption = pattern;
            connection = {{"src", connection_src(first, connection_field, spectrum, params)},
                          {"caption", as_text(text({"connection_caption"}))},
                          {"visible", true}};
            waveform = {{"src", picture_src(text({"code_pattern_ui", pattern, waveform_field}),
                                            config::DEFAULT_WAVEFORM_IMAGE_URL)},
                        {"caption", caption},
                        {"visible", true}};

            util::Json pattern_steps = step_text(first, spectrum, params);
            // The instructions fall back in turn from the grouped text to the pattern's own and
            // then to the state's. as_text then makes a string of whatever came out, even of a
            // marker.
            if (!is_found_text(pattern_steps))
                pattern_steps = text({state, spectrum ? "rsa_steps" : "steps"}, params);
            steps = as_text(pattern_steps);
        }
    }

    util::Json ui{{"steps", steps}};
    ui["images"] = {{"connection", connection}, {"waveform", waveform}};
    ui["buttons"] = buttons(state.c_str(), nullptr);
    ui["progress"] = {{"test_progress", ""}, {"waveform_progress", ""}};
    // Must come before the item count is set, because it writes "test_stats" as a whole and would
    // overwrite the queued number with the last test's.
    add_common(ui);
    // Before a start the counters are the last test's; the page shows how
    // many items the next one holds.
    ui["test_stats"]["selected_items_total"] = queue_.queued_item_ids().size();
    if (current_pattern) ui["current_pattern"] = *current_pattern;
    return util::Json{{"status", "success"}, {"ui", std::move(ui)}};
}

util::Json UiSnapshotBuilder::finished() const {
    util::Json ui{{"steps", as_text(text({"finished", "steps"}))}, {"alerts", util::Json::array()}};
    ui["images"] = {{"connection", hidden_picture()}, {"waveform", hidden_picture()}};
    ui["buttons"] = buttons("finished", nullptr);
    ui["progress"] = {{"test_progress", progress_text("finished")}, {"waveform_progress", ""}};
    add_common(ui);
    return util::Json{{"status", "success"}, {"ui", std::move(ui)}};
}

// Decides once whether this is the step's first showing and uses that answer twice: to clear old
// calibrations and to fill the plan. On later showings plan is left as the caller passed it.
util::Json UiSnapshotBuilder::testing(std::optional<SetupPlan>& plan) const {
    const TestStep& step = *queue_.current_step();
    const std::string& pattern = step.code_pattern;
    const bool spectrum = is_spectrum_analyzer_pattern(pattern);
    const util::Json params = pair_params(step);

    util::Json steps = step_text(step, spectrum, params);
    if (!is_found_text(steps)) {
        steps = fill_named("未找到码型 {pattern} 的测试步骤描述。", {{"pattern", pattern}});
    }

    std::string connection_field = spectrum ? "rsa_connection_image" : "connection_image";
    std::string waveform_field = spectrum          ? "rsa_waveform_image"
                                 : step.is_grouped ? "multi_pair_waveform_image"
                                                   : "waveform_image";
    std::string caption_field = "waveform_caption";
    // A failed set-up counts as shown as well, so redrawing the page does not request the set-up
    // again.
    const bool first_showing = !setup_.is_sent(pattern) && !setup_.failure(pattern);
    if (config::is_return_loss_pattern(pattern)) {
        if (first_showing) {
            // Cleared before all_calibrations_done is asked, so that calibrations from an earlier
            // step do not bring up the device pictures here.
            session_.clear_calibrations();
        }
        // The device under test is connected once the analyzer is calibrated.
        if (session_.all_calibrations_done()) {
            connection_field = "connection_dut_image";
            waveform_field = "waveform_dut_image";
            caption_field = "waveform_dut_caption";
        }
    }
    util::Json caption = text({"code_pattern_ui", pattern, caption_field}, params);
    // Without a caption in the texts the waveform picture carries the pattern's name.
    if (!is_found_text(caption)) caption = pattern;

    if (first_showing) {
        SetupPlan due{pattern, {}};
        // The measuring instrument's script comes first in sending order, with false for "not the
        // disturber"; the disturber's own script follows only for the patterns that need one.
        due.scripts.emplace_back(spectrum          ? "scpi_setup_rsa"
                                 : step.is_grouped ? "scpi_setup_multi_pair"
                                                   : "scpi_setup",
                                 false);
        if (config::is_qx_disturber_pattern(pattern, settings_.awg_type)) {
            due.scripts.emplace_back(spectrum ? "scpi_setup_awg_qx_rsa" : "scpi_setup_awg_qx",
                                     true);
        }
        plan = std::move(due);
    }

    // The fixture area by its number, as the alerts name it (TC1..TC3).
    const std::string area =
        OperatorPrompts::fixture_area(pattern, settings_.linearity_test_method);
    // Cuts the two leading letters, so "TC3" becomes "3". The area must have at least two
    // characters, since substr throws when the start lies past the end.
    util::Json highlights{{"section", area.substr(2)}};
    // Left out when the queue finds no pair in the pattern, so readers cannot rely on the key
    // being there.
    if (params.contains("pair")) highlights["pair"] = params["pair"];
    highlights["channels"] = channels(step);

    util::Json ui{{"steps", steps}};
    ui["alerts"] = OperatorPrompts(queue_, text_)
                       ._generate_test_step_alerts(pattern, settings_.linearity_test_method);
    ui["connection_highlights"] = std::move(highlights);
    ui["images"] = {{"connection",
                     {{"src", connection_src(step, connection_field, spectrum, params)},
                      {"caption", as_text(text({"connection_caption"}))},
                      {"visible", true}}},
                    {"waveform",
                     {{"src", picture_src(text({"code_pattern_ui", pattern, waveform_field}),
                                          config::DEFAULT_WAVEFORM_IMAGE_URL)},
                      {"caption", caption},
                      {"visible", true}}}};
    // Passing the step is what lets a return loss pattern keep its calibration buttons.
    ui["buttons"] = buttons("testing", &step);
    ui["progress"] = {{"test_progress", progress_text("testing")},
                      {"waveform_progress", "波形比对进度: --"}};
    add_common(ui);
    if (!session_.save_failure().is_null()) ui["save_failure"] = session_.save_failure();
    ui["current_pattern"] = pattern;
    ui["current_step"] = current_step(step);
    return util::Json{{"status", "success"}, {"ui", std::move(ui)}};
}

util::Json UiSnapshotBuilder::current_step(const TestStep& step) const {
    // A step without a pattern list is described by its single pattern, so "code_patterns" is an
    // array in both cases.
    util::Json patterns = step.code_patterns.empty() ? util::Json::array({step.code_pattern})
                                                     : util::Json(step.code_patterns);
    util::Json pairs = util::Json(step.pairs);
    // The pair is taken from the pattern's name only when the step lists none; if the name has
    // none either, the array stays empty.
    if (step.pairs.empty()) {
        if (auto pair = config::extract_pair_from_pattern_name(step.code_pattern))
            pairs.push_back(*pair);
    }
    // The queue and the session count from 0, the reader from 1: pattern index 0 of 5 is step 1 of
    // 5, and trial index 2 is trial 3.
    return {{"code_patterns", std::move(patterns)},
            {"pairs", std::move(pairs)},
            {"fixture_area",
             OperatorPrompts::fixture_area(step.code_pattern, settings_.linearity_test_method)},
            {"step", queue_.current_pattern_index + 1},
            {"steps", queue_.total_patterns},
            {"trial", session_.trial_index() + 1},
            {"trials", session_.trials()},
            {"saving", session_.run().saving()}};
}

}  // namespace kesta::sequencer
