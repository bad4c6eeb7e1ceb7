// The scripts of the test definition file: every step of every pattern finds
// a set-up and a save script through the station's own template-chain
// lookup, the save scripts write exactly the files the measurements are
// pointed at, and every query has its reply read (an unread reply would be
// taken by the next read).
// Plain string code on purpose: std::regex is slow to build under the
// sanitizers.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/code_patterns.hpp"
#include "instruments/script_lookup.hpp"
#include "tests/unit/script_placeholders.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::config {
namespace {

using util::Json;

// Loaded on first use and shared by the tests. A failed load gives an empty object instead of a
// crash, so the check for code_pattern_ui in the first test is where an unreadable file shows.
const Json& texts() {
    static const Json json = [] {
        auto loaded = util::read_json_file(source_dir() / "Resources" / "ui_texts.json");
        return loaded ? *loaded : Json::object();
    }();
    return json;
}

// Takes the text by value and returns the changed copy, so calls can be chained while the caller's
// string keeps its placeholders for the next use.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    util::replace_all(text, from, to);
    return text;
}

// Only the command is upper-cased, so a prefix holding lower-case letters would match nothing:
// "delay:0.05" matches "DELAY:". A command shorter than the prefix gives a shorter head and is no
// match.
bool starts_with_upper(const std::string& command, const std::string& prefix) {
    std::string head = command.substr(0, prefix.size());
    for (char& c : head)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return head == prefix;
}

// The text picks scripts in the lookup and the number fills placeholders. Nothing derives one from
// the other, so both have to state the same rate.
struct Rate {
    std::string data_rate;  // "10Gbps"
    double r;
};

// One way of running a step: the combination's rate and the settings that
// choose scripts.
struct Variant {
    Rate rate;
    // Not handed to the lookup by script_for: it acts through keys_for, groupable and
    // recorded_files, which choose the script keys, the groups and the expected files. The probe
    // setting below does reach the lookup.
    bool spectrum_analyzer = false;
    bool slave_probe = true;
};

const std::vector<Rate> kRates = {{"10Gbps", 10}, {"5Gbps", 5}, {"2.5Gbps", 2.5}};

// "2.5Gbps" becomes "2.5", the form the lookup settings are given.
std::string rate_text(const Rate& rate) {
    return replace_all(rate.data_rate, "Gbps", "");
}

struct Step {
    // Must hold at least one name: front() is read unchecked throughout and stands for the whole
    // step in the lookup, the placeholders and the file names.
    std::vector<std::string> patterns;  // one, or the grouped patterns in pair order
    bool grouped() const { return patterns.size() > 1; }
};

// The script of a step for one key, found as the station finds it.
Json script_for(const Step& step, const std::string& key, const Variant& v) {
    instruments::ScriptStep s;
    s.code_pattern = step.patterns.front();
    s.is_grouped = step.grouped();
    s.code_patterns = step.patterns;
    // Character 5 is the pair letter, so "PAIR_C_TM_5" yields "C". The letters keep the order of
    // code_patterns.
    for (const auto& p : step.patterns)
        s.pairs.push_back(p.substr(5, 1));
    instruments::LookupSettings settings;
    settings.data_rate = rate_text(v.rate);
    settings.slave_probe_differential = v.slave_probe;
    // The callback finds top-level entries by name in the same file. An absent name gives an empty
    // array, which expect_plain_text_script would report as an empty script if the lookup hands it
    // on.
    return instruments::_get_commands_for_step(
        texts(), s, key,
        [](std::string_view name) { return texts().value(std::string(name), Json::array()); },
        settings);
}

// Placeholders of plain commands, as the executor fills them at this rate;
// the channel placeholders of the second pair only in a grouped step.
std::string fill_plain(std::string text, const Step& step, const Rate& rate) {
    for (const auto& [from, to] : script_placeholder_values(rate.r, step.patterns.front())) {
        // Skipping these leaves the brace in the text, and the search for '{' in
        // expect_plain_text_script then fails a single-pair script that names a second pair's
        // channels.
        if (!step.grouped() && from.rfind("{pair", 0) == 0) continue;
        text = replace_all(text, from, to);
    }
    return text;
}

// The pseudo-commands that use up the reply of the query before them. SAVEDIFF is absent because
// it works on data already read. The colon keeps "READWAVEDATA:dp" from matching "READWAVE:".
const std::vector<std::string> kReadCommands = {
    "READWAVE:",  "READWAVEDATA:", "READPICTURE:",  "READVALUE:",
    "READSDATA:", "READXVALUES:",  "READ_RSA_DATA:"};
// A command that matches none of these counts as plain: it is filled, and its query needs a read
// after it. A new pseudo-command has to be added here, and to kReadCommands too if it takes a
// reply.
const std::vector<std::string> kPseudoCommands = {
    "DELAY:",         "READWAVE:",     "READWAVEDATA:", "SAVEDIFF:",
    "READPICTURE:",   "READVALUE:",    "READSDATA:",    "READXVALUES:",
    "WAIT_VNA_DONE",  "WAIT_RSA_DONE", "WAIT_OPC",      "CHECK_VNA_CORRECTION",
    "READ_RSA_DATA:", "DIGITIZE:",     "OPTIONAL:"};
// Pseudo-commands that send an instrument command of their own, filled as a plain one.
const std::vector<std::string> kCarryingCommands = {"DIGITIZE:", "OPTIONAL:"};

// Returns the table's spelling rather than the script's, so callers can compare the result with
// "READWAVE:" whatever case the script used.
std::optional<std::string> prefix_of(const std::string& command,
                                     const std::vector<std::string>& prefixes) {
    for (const auto& p : prefixes)
        if (starts_with_upper(command, p)) return p;
    return std::nullopt;
}

// The files a save script writes, named as the executor names them, with
// "<ts>" for a time stamp; the end-of-run differential and Touchstone file
// included.
std::set<std::string> files_written(const Json& script, const Step& step) {
    const std::string& main = step.patterns.front();
    auto multi = [&](std::string name) {
        const std::string first = step.patterns.front();
        // In a single step the second pair's placeholder falls back to the step's own pattern, so
        // a name using it still resolves.
        const std::string second = step.grouped() ? step.patterns[1] : main;
        name = replace_all(name, "{pair1_code_pattern}", first);
        return replace_all(name, "{pair2_code_pattern}", second);
    };
    std::set<std::string> files;
    // The flags track which halves of a differential are held and which of the two analyzer reads
    // have been seen. What is still set after the loop decides the files of the end of the run.
    bool dp = false, dn = false, s11 = false, freq = false;
    std::string touchstone;
    for (const auto& element : script) {
        const std::string command = element.get<std::string>();
        const auto prefix = prefix_of(command, kPseudoCommands);
        if (!prefix) continue;
        // A command without a colon, such as WAIT_OPC, makes find return npos; adding 1 wraps to 0
        // and the argument becomes the whole command. No branch below uses it then.
        const std::string arg = command.substr(command.find(':') + 1);
        const std::string named = replace_all(arg, "{code_pattern}", main);
        if (*prefix == "READWAVE:") {
            std::string lower;
            for (char c : named)
                lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The half is told from the file name alone, D+ first. A name such as
            // "PAIR_D_TM_3_SLAVE_diff.bin" holds neither mark, so it leads to no further
            // differential.
            if (lower.find("dp") != std::string::npos)
                dp = true;
            else if (lower.find("dn") != std::string::npos)
                dn = true;
            // Outside a grouped step a pair placeholder stays in the name, so the name cannot
            // equal a recorded file and the comparison fails.
            files.insert(step.grouped() ? multi(named) : named);
        } else if (*prefix == "SAVEDIFF:") {
            EXPECT_TRUE(dp && dn) << "SAVEDIFF without DP and DN: " << command;
            files.insert(multi(named));
            // The halves are used up here; without the reset the end of the run would be expected
            // to write a second differential.
            dp = dn = false;
        } else if (*prefix == "READPICTURE:") {
            files.insert(replace_all(multi(named), "{timestamp}", "<ts>"));
        } else if (*prefix == "READVALUE:") {
            files.insert(multi(named));
        } else if (*prefix == "READSDATA:") {
            files.insert(named);
            s11 = true;
            // The later of the two analyzer reads decides this name: data last gives a time stamp,
            // frequencies last give none. recorded_files expects the name without one, so the save
            // script has to read the frequencies last.
            touchstone = main + "_<ts>.s2p";
        } else if (*prefix == "READXVALUES:") {
            files.insert(named);
            freq = true;
            touchstone = main + ".s2p";
        } else if (*prefix == "READ_RSA_DATA:") {
            // The extension is replaced, so "X_diff.txt" counts as "X_diff.csv"; a name without a
            // dot just gains ".csv".
            files.insert(named.substr(0, named.rfind('.')) + ".csv");
        }
    }
    // Named after the first pattern only, so a grouped step depends on SAVEDIFF for its second
    // pair's differential.
    if (dp && dn) files.insert(main + "_diff.bin");
    if (s11 && freq && !touchstone.empty()) files.insert(touchstone);
    return files;
}

bool is_droop(const std::string& p) {
    return p.find("TM_6_") != std::string::npos;
}

// The files recorded in the offline data for a captured pattern.
std::vector<std::string> recorded_files(const std::string& p, const Variant& v) {
    // "<ts>" has to be spelled as in files_written, since the two sides are compared as plain
    // text.
    if (is_droop(p)) return {p + "_A10ns.txt", p + "_A90ns.txt", p + "_<ts>.png"};
    if (is_return_loss_pattern(p)) return {p + ".s2p"};
    if (is_spectrum_analyzer_pattern(p, v.spectrum_analyzer ? "spectrum_analyzer" : "oscilloscope"))
        return {p + "_diff.csv"};
    return {p + "_diff.bin"};
}

std::string test_type(const std::string& p) {
    // Drops the seven characters of "PAIR_A_", so "PAIR_A_TM_5_RL" gives "TM_5_RL".
    return p.substr(7);
}

// Test types captured two pairs at a time (on the oscilloscope).
bool groupable(const std::string& type, const Variant& v) {
    if (type.find("NONLINEAR") != std::string::npos || type == "TM_3_SLAVE" || type == "TM_5_RL")
        return false;
    if (type.rfind("TM_4_", 0) == 0) return !v.spectrum_analyzer;
    return true;
}

// Three rates, two instruments and two probe choices give 12 variants.
std::vector<Variant> variants() {
    std::vector<Variant> out;
    for (const auto& rate : kRates)
        for (bool rsa : {false, true})
            for (bool probe : {false, true})
                out.push_back({rate, rsa, probe});
    return out;
}

std::vector<Step> steps(const Variant& v) {
    std::vector<Step> out;
    for (auto p : CODE_PATTERNS)
        out.push_back({{std::string(p)}});
    for (auto p : CODE_PATTERNS) {
        const std::string pattern(p);
        // Groups start at A or C only, giving A+B and C+D. Starting at B as well would form B+C,
        // and starting at D would name a pair E.
        if (pattern[5] != 'A' && pattern[5] != 'C') continue;
        if (!groupable(test_type(pattern), v)) continue;
        std::string second = pattern;
        second[5] = static_cast<char>(pattern[5] + 1);
        out.push_back({{pattern, second}});
    }
    return out;
}

std::string describe(const Step& step, const Variant& v) {
    std::string s = step.patterns.front();
    if (step.grouped()) s += "+" + step.patterns[1];
    return s + " at " + v.rate.data_rate + (v.spectrum_analyzer ? " (analyzer" : " (scope") +
           (v.slave_probe ? ", probe)" : ", SMA)");
}

// Which scripts a step runs with these settings: set-up and save keys, and
// those run between them.
struct Keys {
    std::string setup, save;
    std::vector<std::string> others;
};

Keys keys_for(const std::string& p, const Variant& v) {
    // The predicate also depends on the pattern, so a variant that uses the analyzer still runs
    // its other patterns with the oscilloscope keys.
    const bool rsa =
        is_spectrum_analyzer_pattern(p, v.spectrum_analyzer ? "spectrum_analyzer" : "oscilloscope");
    Keys k{rsa ? "scpi_setup_rsa" : "scpi_setup", rsa ? "scpi_save_rsa" : "scpi_save", {}};
    if (p.find("NONLINEAR") != std::string::npos) {
        const std::string s = rsa ? "_rsa" : "";
        k.others = {"scpi_setup_awg_qx" + s, "scpi_grab_peak" + s, "scpi_awg_qx_read_voltage" + s,
                    "scpi_awg_qx_write_voltage" + s};
    }
    if (is_return_loss_pattern(p))
        k.others = {"scpi_open_calibration", "scpi_short_calibration", "scpi_load_calibration"};
    return k;
}

// The ASSERT lines leave this function only, not the test that called it, so a caller that goes on
// to use the script has to check its type again.
void expect_plain_text_script(const Json& script, const std::string& where, const Step& step,
                              const Rate& rate, bool first_is_query = false) {
    ASSERT_TRUE(script.is_array()) << where;
    EXPECT_FALSE(script.empty()) << where;
    for (size_t i = 0; i < script.size(); ++i) {
        ASSERT_TRUE(script[i].is_string()) << where << " element " << i;
        const std::string command = script[i];
        const bool pseudo = prefix_of(command, kPseudoCommands).has_value();
        // Tested before the general pseudo-command case, which would accept these two without
        // looking at the placeholders in the command they carry.
        if (const auto carrying = prefix_of(command, kCarryingCommands)) {
            const std::string sent = fill_plain(command.substr(carrying->size()), step, rate);
            EXPECT_EQ(sent.find('{'), std::string::npos) << where << ": unfilled " << sent;
            continue;
        }
        if (pseudo) {
            if (prefix_of(command, kReadCommands)) {
                // The element directly before a read has to be a plain query. A read in first
                // place, or one behind a delay or a wait, fails.
                const bool after_query =
                    i > 0 && !prefix_of(script[i - 1].get<std::string>(), kPseudoCommands) &&
                    script[i - 1].get<std::string>().find('?') != std::string::npos;
                EXPECT_TRUE(after_query) << where << ": " << command << " reads no query's reply";
            }
            continue;
        }
        const std::string sent = fill_plain(command, step, rate);
        EXPECT_EQ(sent.find('{'), std::string::npos) << where << ": unfilled " << sent;
        // The exemption covers the first element alone. It is used for the voltage read scripts,
        // whose opening query has no read pseudo-command after it.
        if (command.find('?') != std::string::npos && !(first_is_query && i == 0)) {
            const bool read =
                i + 1 < script.size() && prefix_of(script[i + 1].get<std::string>(), kReadCommands);
            EXPECT_TRUE(read) << where << ": the reply of " << command << " is never read";
        }
    }
}

TEST(ResourceScripts, EveryStepOfEveryVariantHasItsScriptsAndWritesItsRecordedFiles) {
    ASSERT_TRUE(texts().contains("code_pattern_ui"));
    for (const auto& v : variants()) {
        for (const auto& step : steps(v)) {
            const std::string where = describe(step, v);
            const std::string& main = step.patterns.front();
            const Keys keys = keys_for(main, v);
            const Json setup = script_for(step, keys.setup, v);
            const Json save = script_for(step, keys.save, v);
            expect_plain_text_script(setup, where + " " + keys.setup, step, v.rate);
            expect_plain_text_script(save, where + " " + keys.save, step, v.rate);
            // A script that is no array has already been reported above; iterating it as commands
            // would only add misleading failures.
            if (!save.is_array()) continue;
            const auto files = files_written(save, step);
            // A grouped step has to write the files of both patterns. Presence alone is checked
            // here: a file beyond the recorded ones does not fail the test.
            for (const auto& p : step.patterns)
                for (const auto& f : recorded_files(p, v))
                    EXPECT_TRUE(files.count(f))
                        << where << ": the save script does not write " << f;
            for (const auto& key : keys.others) {
                const Json script = script_for(step, key, v);
                expect_plain_text_script(script, where + " " + key, step, v.rate,
                                         key.find("read_voltage") != std::string::npos);
                // The peaks are found in the waveform or trace the grab captures.
                if (key.rfind("scpi_grab_peak", 0) == 0 && script.is_array()) {
                    const bool rsa = key.ends_with("_rsa");
                    EXPECT_TRUE(files_written(script, step)
                                    .count(main + (rsa ? "_peak.csv" : "_peak_diff.bin")))
                        << where << " " << key;
                }
            }
        }
    }
}

TEST(ResourceScripts, SlaveCaptureFollowsTheProbeChoice) {
    const Step slave{{"PAIR_D_TM_3_SLAVE"}};
    for (bool probe : {true, false}) {
        const Variant v{kRates[0], false, probe};
        const auto files = files_written(script_for(slave, "scpi_save", v), slave);
        // The probe delivers the differential itself; SMA cables give D+ and D-.
        EXPECT_EQ(files.count("PAIR_D_TM_3_SLAVE_dp.bin"), probe ? 0u : 1u) << probe;
        // Expected both ways: read directly with the probe, or formed from the D+ and D- reads
        // with SMA cables.
        EXPECT_EQ(files.count("PAIR_D_TM_3_SLAVE_diff.bin"), 1u) << probe;
        const std::string setup = script_for(slave, "scpi_setup", v).dump();
        EXPECT_EQ(setup.find("{chDiff}") != std::string::npos, probe);
    }
}

TEST(ResourceScripts, TopLevelScriptsHoldWhatTheirCallersNeed) {
    const Step any{{"PAIR_A_TM_2_MASTER"}};
    const Step grouped{{"PAIR_A_TM_2_MASTER", "PAIR_B_TM_2_MASTER"}};
    // A missing key yields a null value, which fails the array check under that key's name.
    for (const char* key : {"START_TEST_SCPI_TEMPLATE", "default_scpi_setup", "default_scpi_save",
                            "default_scpi_auto_scale", "default_scpi_auto_scale_diff"})
        expect_plain_text_script(texts().value(key, Json()), key, any, kRates[0]);
    for (const char* key : {"default_scpi_setup_multi_pair", "default_scpi_save_multi_pair"})
        expect_plain_text_script(texts().value(key, Json()), key, grouped, kRates[0]);

    // Dumped to text so that one search covers the whole script. The quotes in the first two
    // needles demand a complete element, in exactly this case.
    const std::string scale = texts().value("default_scpi_auto_scale", Json()).dump();
    for (const char* needed : {"\"READWAVEDATA:dp\"", "\"READWAVEDATA:dn\"", "{chDp}", "{chDn}"})
        EXPECT_NE(scale.find(needed), std::string::npos) << needed;
    const std::string diff = texts().value("default_scpi_auto_scale_diff", Json()).dump();
    EXPECT_NE(diff.find("\"READWAVEDATA:diff\""), std::string::npos);
    EXPECT_NE(diff.find("{chDiff}"), std::string::npos);
    // Replies carry headers and blocks stream until these are sent.
    const std::string start = texts().value("START_TEST_SCPI_TEMPLATE", Json()).dump();
    for (const char* needed : {":SYSTem:HEADer OFF", ":WAVeform:STReaming OFF"})
        EXPECT_NE(start.find(needed), std::string::npos) << needed;
}

}  // namespace
}  // namespace kesta::config
