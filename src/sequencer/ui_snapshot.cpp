#include "sequencer/ui_snapshot.hpp"

#include "config/code_patterns.hpp"
#include "config/constants.hpp"
#include "config/resource_files.hpp"
#include "sequencer/operator_prompts.hpp"

namespace kesta::sequencer {

namespace {

util::Json hidden_picture() {
    return util::Json{{"visible", false}};
}

}  // namespace

util::Json UiSnapshotBuilder::text(std::vector<std::string> path, const util::Json& params) const {
    return text_(path, params.is_object() ? params : util::Json::object());
}

bool UiSnapshotBuilder::is_spectrum_analyzer_pattern(const std::string& pattern) const {
    return config::is_spectrum_analyzer_pattern(pattern, settings_.linearity_test_method);
}

std::string UiSnapshotBuilder::picture_src(const util::Json& base_name,
                                           std::string_view fallback) const {
    if (base_name.is_string()) {
        const std::string file = "images/" + base_name.get<std::string>() + ".png";
        if (config::find_resource_file(base_dir_, file)) return "/Resources/" + file;
    }
    return std::string(fallback);
}

util::Json UiSnapshotBuilder::pair_params(const std::string& pattern) const {
    const auto pairs = queue_._get_pairs_from_code_pattern(pattern);
    if (pairs && !pairs->empty()) return util::Json{{"pair", *pairs}};
    return util::Json::object();
}

std::string UiSnapshotBuilder::progress_text(const char* state) const {
    const util::Json looked_up = text({state, "progress"});
    const std::string pattern = is_found_text(looked_up)
                                    ? looked_up.get<std::string>()
                                    : "Progress: {current_items}/{total_items}";
    return fill_named(pattern, {{"current_items", session_._get_test_stats().completed_items_count},
                                {"total_items", session_._get_test_stats().selected_items_total}});
}

util::Json UiSnapshotBuilder::idle() const {
    const std::string state = queue_.total_items == 0 ? "no_items" : "idle";
    util::Json steps = "";
    util::Json connection = hidden_picture();
    util::Json waveform = hidden_picture();
    std::optional<std::string> current_pattern;

    if (!queue_.test_queue.empty()) {
        const TestStep& first = queue_.test_queue.front();
        const std::string& pattern = first.code_pattern;
        current_pattern = pattern;
        const util::Json params = pair_params(pattern);
        steps = as_text(text({state, "steps"}, params));

        const util::Json template_name = text({"code_pattern_ui", pattern, "template"});
        if (is_found_text(template_name) && !template_name.get_ref<const std::string&>().empty()) {
            const bool spectrum = is_spectrum_analyzer_pattern(pattern);
            const char* connection_field = spectrum ? "rsa_connection_image" : "connection_image";
            const char* waveform_field = spectrum           ? "rsa_waveform_image"
                                         : first.is_grouped ? "multi_pair_waveform_image"
                                                            : "waveform_image";
            const std::string_view connection_fallback =
                spectrum           ? config::DEFAULT_RSA_CONNECTION_IMAGE_URL
                : first.is_grouped ? config::DEFAULT_MULTI_PAIR_CONNECTION_IMAGE_URL
                                   : config::DEFAULT_CONNECTION_IMAGE_URL;
            util::Json caption = text({"code_pattern_ui", pattern, "waveform_caption"}, params);
            if (!is_found_text(caption)) caption = pattern;
            connection = {{"src", picture_src(text({"code_pattern_ui", pattern, connection_field}),
                                              connection_fallback)},
                          {"caption", as_text(text({"connection_caption"}))},
                          {"visible", true}};
            waveform = {{"src", picture_src(text({"code_pattern_ui", pattern, waveform_field}),
                                            config::DEFAULT_WAVEFORM_IMAGE_URL)},
                        {"caption", caption},
                        {"visible", true}};

            const char* steps_field = spectrum ? "rsa_steps" : "steps";
            util::Json pattern_steps = text({"code_pattern_ui", pattern, steps_field}, params);
            if (!is_found_text(pattern_steps)) pattern_steps = text({state, steps_field}, params);
            steps = as_text(pattern_steps);
        }
    }

    util::Json ui{{"steps", steps}};
    ui["images"] = {{"connection", connection}, {"waveform", waveform}};
    ui["buttons"] =
        OperatorPrompts::_process_buttons(text({state, "buttons"}), session_.language(),
                                          session_.status(), settings_.linearity_test_method);
    ui["progress"] = {{"test_progress", ""}, {"waveform_progress", ""}};
    ui["test_stats"] = session_._get_test_stats().to_json();
    ui["ui_locked"] = ui_locked_;
    if (current_pattern) ui["current_pattern"] = *current_pattern;
    return util::Json{{"status", "success"}, {"ui", std::move(ui)}};
}

util::Json UiSnapshotBuilder::finished() const {
    util::Json ui{{"steps", as_text(text({"finished", "steps"}))}, {"alerts", util::Json::array()}};
    ui["images"] = {{"connection", hidden_picture()}, {"waveform", hidden_picture()}};
    ui["buttons"] =
        OperatorPrompts::_process_buttons(text({"finished", "buttons"}), session_.language(),
                                          session_.status(), settings_.linearity_test_method);
    ui["progress"] = {{"test_progress", progress_text("finished")}, {"waveform_progress", ""}};
    ui["test_stats"] = session_._get_test_stats().to_json();
    ui["ui_locked"] = ui_locked_;
    return util::Json{{"status", "success"}, {"ui", std::move(ui)}};
}

util::Json UiSnapshotBuilder::testing() const {
    const TestStep& step = *queue_.current_step();
    const std::string& pattern = step.code_pattern;
    const bool spectrum = is_spectrum_analyzer_pattern(pattern);
    const util::Json params = pair_params(pattern);

    util::Json steps = text({"code_pattern_ui", pattern, spectrum ? "rsa_steps" : "steps"}, params);
    if (!is_found_text(steps)) {
        steps = fill_named("未找到码型 {pattern} 的测试步骤描述。", {{"pattern", pattern}});
    }

    std::string connection_field = spectrum ? "rsa_connection_image" : "connection_image";
    std::string waveform_field = spectrum          ? "rsa_waveform_image"
                                 : step.is_grouped ? "multi_pair_waveform_image"
                                                   : "waveform_image";
    std::string caption_field = "waveform_caption";
    if (config::is_return_loss_pattern(pattern)) {
        // The device under test is connected once the analyzer is calibrated.
        if (session_.all_calibrations_done()) {
            connection_field = "connection_dut_image";
            waveform_field = "waveform_dut_image";
            caption_field = "waveform_dut_caption";
        }
    }
    const std::string_view connection_fallback =
        spectrum          ? config::DEFAULT_RSA_CONNECTION_IMAGE_URL
        : step.is_grouped ? config::DEFAULT_MULTI_PAIR_CONNECTION_IMAGE_URL
                          : config::DEFAULT_CONNECTION_IMAGE_URL;
    util::Json caption = text({"code_pattern_ui", pattern, caption_field}, params);
    if (!is_found_text(caption)) caption = pattern;

    util::Json highlights{{"section", config::is_slave_step(pattern) ? "2" : "1"}};
    if (auto pair = config::extract_pair_from_pattern_name(pattern)) highlights["pair"] = *pair;

    util::Json ui{{"steps", steps}};
    ui["alerts"] = OperatorPrompts(queue_, text_)
                       ._generate_test_step_alerts(pattern, settings_.linearity_test_method);
    ui["connection_highlights"] = std::move(highlights);
    ui["images"] = {{"connection",
                     {{"src", picture_src(text({"code_pattern_ui", pattern, connection_field}),
                                          connection_fallback)},
                      {"caption", as_text(text({"connection_caption"}))},
                      {"visible", true}}},
                    {"waveform",
                     {{"src", picture_src(text({"code_pattern_ui", pattern, waveform_field}),
                                          config::DEFAULT_WAVEFORM_IMAGE_URL)},
                      {"caption", caption},
                      {"visible", true}}}};
    ui["buttons"] =
        OperatorPrompts::_process_buttons(text({"testing", "buttons"}), session_.language(),
                                          session_.status(), settings_.linearity_test_method);
    ui["progress"] = {{"test_progress", progress_text("testing")},
                      {"waveform_progress", "波形比对进度: --"}};
    ui["test_stats"] = session_._get_test_stats().to_json();
    ui["ui_locked"] = ui_locked_;
    ui["current_pattern"] = pattern;
    ui["current_step"] = current_step(step);
    if (util::Json now = busy(pattern); !now.is_null()) ui["busy"] = std::move(now);
    return util::Json{{"status", "success"}, {"ui", std::move(ui)}};
}

util::Json UiSnapshotBuilder::busy(const std::string& pattern) const {
    util::Json saving = session_.progress().busy(SaveProgress::Clock::now());
    if (!saving.is_null()) return saving;
    if (setup_.in_flight(pattern)) return {{"phase", "setup"}, {"activity", "setup"}};
    return nullptr;
}

util::Json UiSnapshotBuilder::current_step(const TestStep& step) const {
    util::Json patterns = step.code_patterns.empty() ? util::Json::array({step.code_pattern})
                                                     : util::Json(step.code_patterns);
    util::Json pairs = util::Json(step.pairs);
    if (step.pairs.empty()) {
        if (auto pair = config::extract_pair_from_pattern_name(step.code_pattern))
            pairs.push_back(*pair);
    }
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
