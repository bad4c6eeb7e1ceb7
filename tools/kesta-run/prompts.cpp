/*
 * Gathers what an operator has to know at a waiting point and renders it in two ways, as
 * environment variables for a command and as lines for a terminal. prompt_from_snapshot() fills a
 * Prompt from the station's snapshot, and both renderers only read it. Text that the snapshot
 * lacks becomes an empty string; the variables keep it as an empty value, while the terminal text
 * drops the picture and message lines that would have nothing to show.
 */
#include "kesta-run/prompts.hpp"

#include "kesta-run/json_fields.hpp"

namespace kesta::run {

using util::Json;

namespace {

// Takes a number or a string alike. A missing field gives "" and not "0", so a reader can tell it
// from a real zero.
std::string number_of(const Json& step, const char* key) {
    return step.is_object() && step.contains(key) ? id_text(step[key]) : "";
}

std::string joined(const Json& list, const char* separator) {
    std::string out;
    if (!list.is_array()) return out;
    // Entries that are no strings are left out without a stray separator: ["A", 3, "B"] with ","
    // gives "A,B".
    for (const auto& v : list)
        if (v.is_string()) out += (out.empty() ? "" : separator) + v.get<std::string>();
    return out;
}

// "/Resources/images/tc1_pair_A.png" gives "tc1_pair_A.png".
std::string file_name(const std::string& src) {
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so a bare name comes back
    // whole.
    return src.substr(src.find_last_of('/') + 1);
}

}  // namespace

Prompt prompt_from_snapshot(std::string kind, const Json& snapshot, std::string message) {
    Prompt p;
    p.kind = std::move(kind);
    p.message = std::move(message);
    const Json ui = snapshot.is_object() ? snapshot.value("ui", Json::object()) : Json::object();
    // The empty object for a missing step matters: the renderers call value() on p.step, which
    // throws on a JSON value that is no object.
    p.step = ui.value("current_step", Json::object());
    for (const auto& alert : ui.value("alerts", Json::array()))
        if (const std::string m = text_of(alert, "message"); !m.empty()) p.alerts.push_back(m);
    const Json images = ui.value("images", Json::object());
    const Json connection = images.value("connection", Json::object());
    const Json waveform = images.value("waveform", Json::object());
    p.connection_picture = file_name(text_of(connection, "src"));
    p.connection_caption = text_of(connection, "caption");
    p.waveform_picture = file_name(text_of(waveform, "src"));
    p.waveform_caption = text_of(waveform, "caption");
    return p;
}

std::vector<std::pair<std::string, std::string>> prompt_environment(
    const Prompt& p, const std::string& station_url, const std::string& lab_control) {
    std::string alerts;
    for (const auto& a : p.alerts)
        alerts += (alerts.empty() ? "" : "\n") + a;
    // These names are set for each prompt, empty where the step lacks the field, so a command can
    // read them without a test. Only KESTA_LAB_CONTROL is left out when there is no lab.
    std::vector<std::pair<std::string, std::string>> env{
        {"KESTA_PROMPT", p.kind},
        {"KESTA_STATION", station_url},
        {"KESTA_STEP", number_of(p.step, "step")},
        {"KESTA_STEPS", number_of(p.step, "steps")},
        {"KESTA_TRIAL", number_of(p.step, "trial")},
        {"KESTA_TRIALS", number_of(p.step, "trials")},
        {"KESTA_PATTERNS", joined(p.step.value("code_patterns", Json::array()), ",")},
        {"KESTA_PAIRS", joined(p.step.value("pairs", Json::array()), ",")},
        {"KESTA_FIXTURE_AREA", text_of(p.step, "fixture_area")},
        {"KESTA_CONNECTION_PICTURE", p.connection_picture},
        {"KESTA_WAVEFORM_PICTURE", p.waveform_picture},
        {"KESTA_ALERTS", alerts},
        {"KESTA_MESSAGE", p.message},
    };
    if (!lab_control.empty()) env.emplace_back("KESTA_LAB_CONTROL", lab_control);
    return env;
}

std::string prompt_text(const Prompt& p) {
    // Reads for example "Step 2 of 5, trial 1 of 3: P1, P2 (pair A, fixture area 4)".
    std::string out = "Step " + number_of(p.step, "step") + " of " + number_of(p.step, "steps") +
                      ", trial " + number_of(p.step, "trial") + " of " +
                      number_of(p.step, "trials") + ": " +
                      joined(p.step.value("code_patterns", Json::array()), ", ") + " (pair " +
                      joined(p.step.value("pairs", Json::array()), ", ") + ", fixture area " +
                      text_of(p.step, "fixture_area") + ")\n";
    for (const auto& a : p.alerts)
        out += "  " + a + "\n";
    if (!p.message.empty()) out += "  " + p.message + "\n";
    if (!p.connection_picture.empty())
        out += "  connection: " + p.connection_picture +
               (p.connection_caption.empty() ? "" : " (" + p.connection_caption + ")") + "\n";
    if (!p.waveform_picture.empty())
        out += "  expected waveform: " + p.waveform_picture +
               (p.waveform_caption.empty() ? "" : " (" + p.waveform_caption + ")") + "\n";
    return out;
}

}  // namespace kesta::run
