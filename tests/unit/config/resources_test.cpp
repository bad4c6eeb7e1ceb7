// Consistency of the shipped resource files: the texts, item trees, limit
// dictionaries, pictures and the report template must agree with each other
// and with what the code reads, or an operator sees markers, a capture is
// recorded under no key, or a passing device is reported as failing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/code_patterns.hpp"
#include "config/config_store.hpp"
#include "config/resource_files.hpp"
#include "config/text_lookup.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"
#include "util/text.hpp"

namespace kesta::config {
namespace {

namespace fs = std::filesystem;
using util::Json;

// These codes are the keys under which a language text stores its translations, so a loop over
// them visits both.
const std::vector<std::string> kLanguages = {"zh", "en"};
// Serves both as the list of pairs to loop over and as the set of letters allowed at index 5 of a
// code pattern.
const std::string kPairs = "ABCD";

// Texts, item trees and the report template are read from the source tree. The pictures are looked
// up under built_resources_dir() instead.
fs::path resources() {
    return source_dir() / "Resources";
}

// A file that cannot be read marks the test as failed but does not stop it. The caller gets a null
// value, so a test that goes on to index the result first asserts its type or its keys.
Json load(const fs::path& path) {
    auto json = util::read_json_file(path);
    if (!json) {
        ADD_FAILURE() << "not readable JSON: " << path;
        return Json();
    }
    return *json;
}

// Parsed on first use and shared by the tests that need it. The reference is const, so an index
// with [] cannot add a key and change what a later test sees.
const Json& texts() {
    static const Json json = load(resources() / "ui_texts.json");
    return json;
}

// Every `{name}` in a text, and whether the text holds braces that are not
// such placeholders (named-field formatting would choke on them).
struct Placeholders {
    // A set, so a placeholder used twice in one text counts once, and the order, which differs
    // between translations, does not matter.
    std::set<std::string> names;
    bool stray_braces = false;
};

// Finds stray braces by counting: each well-formed placeholder accounts for two braces, and any
// surplus is stray. "{pair} {" has three braces against two, so it is flagged. "{1}" is flagged as
// well, because a name must start with a letter or an underscore.
Placeholders placeholders_of(const std::string& text) {
    Placeholders found;
    static const std::regex placeholder(R"(\{([A-Za-z_][A-Za-z0-9_]*)\})");
    size_t braces = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder);
         it != std::sregex_iterator(); ++it) {
        found.names.insert((*it)[1]);
        braces += 2;
    }
    size_t all = 0;
    for (char c : text)
        all += (c == '{' || c == '}');
    found.stray_braces = all != braces;
    return found;
}

// A language text must give a non-empty text in both languages with exactly
// the placeholders its caller fills.
void expect_language_text(const Json& node, const std::string& where,
                          const std::set<std::string>& expected) {
    // A failed ASSERT in a helper returns from the helper only. The calling test goes on with its
    // next text, so one run can report several broken texts.
    ASSERT_TRUE(node.is_object()) << where << " is not a language text";
    for (const auto& lang : kLanguages) {
        ASSERT_TRUE(node.contains(lang) && node[lang].is_string()) << where << " lacks " << lang;
        const std::string text = node[lang];
        EXPECT_FALSE(text.empty()) << where << "." << lang;
        const auto found = placeholders_of(text);
        // The sets must be equal: a missing name would lose a value for the reader, and an extra
        // one would stay unfilled.
        EXPECT_EQ(found.names, expected) << where << "." << lang << ": " << text;
        EXPECT_FALSE(found.stray_braces) << where << "." << lang << ": " << text;
    }
}

// Counts matches that do not overlap, scanning from left to right.
long count_matches(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                         std::sregex_iterator());
}

// Takes the text by value, so the caller's string stays unchanged while the utility edits the copy
// in place.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    util::replace_all(text, from, to);
    return text;
}

// ---------------------------------------------------------------------------
// The code patterns and what each test item records and reports.

std::string test_type_of(const std::string& pattern) {
    // The prefix such as "PAIR_D_" is seven characters long, so "PAIR_D_TM_3_SLAVE" gives
    // "TM_3_SLAVE". A shorter pattern makes substr throw, so callers check the length first.
    return pattern.substr(7);
}
std::string pair_of(const std::string& pattern) {
    // Index 5 follows "PAIR_", so "PAIR_A_TM_5" gives "A".
    return pattern.substr(5, 1);
}

// Upper and Lower have one bound and Range has two. The kind decides which of the two numbers in a
// ParsedLimit mean anything.
enum class Limit { Upper, Lower, Range };

// What one test item is: the offline key its capture is recorded under, the
// capture it reads, the algorithm, and the main indicator with its unit.
struct ItemKind {
    // Two items may share a key when one capture serves both, as the master jitter and the clock
    // frequency do.
    std::string offline_key;
    // The part of a code pattern after the pair prefix. Together with the algorithm it identifies
    // an item, as neither is unique alone: both droop items use the same algorithm.
    std::string test_type;
    std::string algorithm;
    // Must be the first indicator of the item's entry in the limit dictionary, and must also be
    // among the indicators below.
    std::string main_indicator;
    std::string unit;
    std::vector<std::string> indicators;  // every indicator the algorithm reports
};

const std::vector<std::string> kJitterIndicators = {"Jitter", "Jitter Test Result", "Frequency",
                                                    "Frequency Deviation", "Frequency Test Result"};
const std::vector<std::string> kSfdrIndicators = {"SFDR Test Result", "SFDR Max Deviation",
                                                  "SFDR Fail"};

// The expected state of the shipped item trees, keyed by the TestItem text of a leaf. It holds 18
// items: seven set one by one, ten from the two-tone loop, and the return loss. It is built on
// first call, when the indicator lists above already exist.
const std::map<std::string, ItemKind>& item_kinds() {
    static const std::map<std::string, ItemKind> kinds = [] {
        std::map<std::string, ItemKind> k;
        k["Transmitter Timing Jitter (Master)"] = {
            "transmitter_timing_jitter_transmit_clock_frequency",
            "TM_2_MASTER",
            "TX_TIMING_JITTER_MASTER",
            "Jitter",
            "ps",
            kJitterIndicators};
        // Reads the same TM_2_MASTER capture as the master jitter, so only the algorithm and the
        // main indicator tell the two items apart.
        k["Transmit Clock Frequency"] = {
            "transmitter_timing_jitter_transmit_clock_frequency",
            "TM_2_MASTER",
            "TX_CLOCK_FREQ",
            "Frequency Deviation",
            "ppm",
            {"Clock Frequency", "Frequency Deviation", "Frequency Test Result"}};
        k["Transmitter Timing Jitter (Slave)"] = {"transmitter_timing_jitter_slave",
                                                  "TM_3_SLAVE",
                                                  "TX_TIMING_JITTER_SLAVE",
                                                  "Jitter",
                                                  "ps",
                                                  kJitterIndicators};
        const std::vector<std::string> droop = {"A10ns Value", "A90ns Value",       "Droop",
                                                "Droop Limit", "Droop Test Result", "droop_image"};
        k["Maximum Output Droop Positive"] = {"max_output_droop_positive",
                                              "TM_6_POSITIVE",
                                              "MAXIMUM_OUTPUT_DROOP",
                                              "Droop",
                                              "%",
                                              droop};
        k["Maximum Output Droop Negative"] = {"max_output_droop_negative",
                                              "TM_6_NEGATIVE",
                                              "MAXIMUM_OUTPUT_DROOP",
                                              "Droop",
                                              "%",
                                              droop};
        k["Transmitter Power Spectral Density"] = {
            "power_tests_psd_power_level_test",
            "TM_5",
            "TX_POWER_SPECTRAL_DENSITY",
            "PSD Max Deviation",
            "dBm/Hz",
            {"PSD Power", "PSD Max Deviation", "PSD Test Result", "PSD Fail"}};
        // Shares the TM_5 capture and its key with the power spectral density. The return loss
        // further down has TM_5_RL and a key of its own.
        k["Power Level"] = {"power_tests_psd_power_level_test",
                            "TM_5",
                            "POWER_LEVEL",
                            "Power Level",
                            "dBm",
                            {"Power Level", "Power Level Upper Limit", "Power Level Lower Limit",
                             "Power Level Test Result", "Power Level Fail"}};
        // Adds two items per tone pair. For 3 these are TM_4_P3 under two_tone_frequency_pair_3,
        // and TM_4_P3_NONLINEAR under two_tone_frequency_pair_3_nonlinear, so the two captures do
        // not overwrite each other.
        for (int n = 1; n <= 5; ++n) {
            const std::string dt = std::to_string(n);
            k["Two Tone Frequency Pair " + dt] = {"two_tone_frequency_pair_" + dt,
                                                  "TM_4_P" + dt,
                                                  "TWO_TONE_FREQ_P" + dt,
                                                  "SFDR Max Deviation",
                                                  "dBc",
                                                  kSfdrIndicators};
            k["Two Tone Frequency Pair " + dt + " Transmitter Nonlinear Distortion"] = {
                "two_tone_frequency_pair_" + dt + "_nonlinear",
                "TM_4_P" + dt + "_NONLINEAR",
                "TWO_TONE_FREQ_P" + dt + "_NONLINEAR",
                "SFDR Max Deviation",
                "dBc",
                kSfdrIndicators};
        }
        k["MDI Return Loss Test"] = {
            "mdi_return_loss",
            "TM_5_RL",
            "MDI_RETURN_LOSS",
            "Return Loss Max Deviation",
            "dB",
            {"MDI Return Loss", "Return Loss Max Deviation", "Return Loss Fail"}};
        return k;
    }();
    return kinds;
}

struct Combination {
    std::string protocol;
    std::string data_rate;
    // Selects the jitter and power level limits. The values in the table are distinct, which lets
    // a test case find its combination by this number alone.
    int eth_type;
    // Data rate as a fraction of 10Gbps. The tone frequencies are multiplied by it, and the SFDR
    // limits follow from them.
    double rate_scale;
};

// The first entry must stay the IEEE 10Gbps one, because the default item tree is compared with
// entry 0.
const std::vector<Combination> kCombinations = {
    {"IEEE", "10Gbps", 1, 1.0},   {"MGBase-T", "5Gbps", 2, 0.5},   {"MGBase-T", "2.5Gbps", 3, 0.25},
    {"NBase-T", "5Gbps", 4, 0.5}, {"NBase-T", "2.5Gbps", 5, 0.25},
};

// The folder names are the protocol and data rate texts themselves, so a change of spelling in the
// table needs the same change on disk. The folder holds an items.json and a reportDict.json.
fs::path combination_dir(const Combination& c) {
    return resources() / "reportDictionary" / c.protocol / c.data_rate;
}

// Walks the tree depth first, a parent before its children, so the leaves come out in tree order,
// which the comparison with the dictionary relies on. The results are pointers into the JSON
// value, which must outlive them and must not be modified meanwhile.
void collect_nodes(const Json& nodes, std::vector<const Json*>& all,
                   std::vector<const Json*>& leaves) {
    // Ends the recursion when "children" is null or otherwise not a list.
    if (!nodes.is_array()) return;
    for (const auto& node : nodes) {
        all.push_back(&node);
        // A missing IsLeaf counts as false, so such a node is checked for its Id only. Children
        // are visited whether or not the node is a leaf.
        if (node.value("IsLeaf", false)) leaves.push_back(&node);
        if (node.contains("children")) collect_nodes(node["children"], all, leaves);
    }
}

// ---------------------------------------------------------------------------
// The limit grammar, as the verdict code reads it: forms tried in order,
// matched anywhere and without regard to case.

struct ParsedLimit {
    Limit kind;
    // The bound a kind does not use stays 0, so parsed and expected limits can be compared on both
    // fields without looking at the kind.
    double min = 0, max = 0;
    bool inclusive = true;
};

// The range form has to be tried first: "3.2 <= VALUE <= 5.2 dBm" also contains "VALUE <= 5.2",
// and the upper form would match that and lose the lower bound. In the one-sided forms group 1 is
// the operator and group 2 the number.
std::optional<ParsedLimit> parse_limit(const std::string& text) {
    // The digits before the point are optional, so ".5" is read as 0.5. The group is part of the
    // text, so each use of it adds one capture group.
    static const std::string num = R"(([+-]?[0-9]*\.?[0-9]+))";
    static const std::regex range(num + " *<= *VALUE *<= *" + num, std::regex::icase);
    static const std::regex upper("VALUE *(<=|<) *" + num, std::regex::icase);
    static const std::regex lower("VALUE *(>=|>) *" + num, std::regex::icase);
    std::smatch m;
    if (std::regex_search(text, m, range))
        return ParsedLimit{Limit::Range, std::stod(m[1]), std::stod(m[2]), true};
    if (std::regex_search(text, m, upper))
        return ParsedLimit{Limit::Upper, 0, std::stod(m[2]), m[1] == "<="};
    if (std::regex_search(text, m, lower))
        return ParsedLimit{Limit::Lower, std::stod(m[2]), 0, m[1] == ">="};
    // No form matched. The tests assert on the result before they use it.
    return std::nullopt;
}

// Ranges include both ends. One-sided limits follow the operator that was parsed, so "VALUE < 5"
// rejects 5 while "VALUE <= 5" accepts it.
bool passes(const ParsedLimit& limit, double x) {
    switch (limit.kind) {
        case Limit::Range:
            return limit.min <= x && x <= limit.max;
        case Limit::Upper:
            return limit.inclusive ? x <= limit.max : x < limit.max;
        case Limit::Lower:
            return limit.inclusive ? x >= limit.min : x > limit.min;
    }
    return false;
}

// The limits each algorithm applies itself, per Ethernet type.
double jitter_limit_ps(int eth_type) {
    // Types 2 and 4 are the 5Gbps combinations and types 3 and 5 the 2.5Gbps ones. The default
    // branch serves type 1.
    switch (eth_type) {
        case 2:
        case 4:
            return 7.2;
        case 3:
        case 5:
            return 10.0;
        default:
            return 5.5;
    }
}

// Smallest SFDR (dB below the weaker tone) that the linearity algorithm passes.
double sfdr_minimum_db(int dual_tone, double rate_scale, bool nonlinear) {
    // One frequency per tone pair at full rate. The pair number runs from 1 to 5 and is reduced by
    // one for the index, so a number outside that range would read past the table.
    static const double tone_b_mhz[] = {41.40625, 80.46875, 141.40625, 219.53125, 313.28125};
    const double b = tone_b_mhz[dual_tone - 1] * rate_scale;
    // The cap of 52 holds while b is below about 49.9 MHz. Pair 1 at full rate has b = 41.40625,
    // so the inner term of about 53.6 is cut to 52 and r is 54.5. Pair 5 has b = 313.28125, the
    // inner term is about 36.04, and r is about 38.540.
    const double r = 2.5 + std::min(52.0, 58.0 - 20.0 * std::log10(b / 25.0));
    // The nonlinear variant is allowed 8 dB less, so pair 1 at full rate needs 46.5 instead of
    // 54.5.
    return nonlinear ? r - 8.0 : r;
}

// Works out, without reading the dictionary, the limit an entry should state. The algorithm picks
// the rule, and the combination supplies the Ethernet type or the rate scale where the limit
// depends on them. Clock frequency and droop have the same limit in all combinations.
ParsedLimit expected_limit(const std::string& algorithm, const Combination& c) {
    if (algorithm == "TX_TIMING_JITTER_MASTER" || algorithm == "TX_TIMING_JITTER_SLAVE")
        return {Limit::Upper, 0, jitter_limit_ps(c.eth_type), true};
    if (algorithm == "TX_CLOCK_FREQ") return {Limit::Range, -50, 50, true};
    if (algorithm == "MAXIMUM_OUTPUT_DROOP") return {Limit::Upper, 0, 10.0, true};
    // Both algorithms are judged on a deviation for which zero still passes and a negative value
    // fails.
    if (algorithm == "TX_POWER_SPECTRAL_DENSITY" || algorithm == "MDI_RETURN_LOSS")
        return {Limit::Lower, 0, 0, true};
    // Only type 1 uses 3.2 to 5.2 dBm; the other four types share 1.0 to 3.0 dBm.
    if (algorithm == "POWER_LEVEL")
        return c.eth_type == 1 ? ParsedLimit{Limit::Range, 3.2, 5.2, true}
                               : ParsedLimit{Limit::Range, 1.0, 3.0, true};
    // Names not handled above end up here and must start with this prefix, because the character
    // after it is taken as the pair number: "TWO_TONE_FREQ_P3_NONLINEAR" gives '3' - '0' = 3.
    const int dt = algorithm[std::string("TWO_TONE_FREQ_P").size()] - '0';
    const bool nonlinear = algorithm.find("_NONLINEAR") != std::string::npos;
    return {Limit::Lower, sfdr_minimum_db(dt, c.rate_scale, nonlinear), 0, true};
}

// ---------------------------------------------------------------------------

TEST(Resources, EveryJsonFileParses) {
    size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(resources())) {
        if (entry.path().extension() != ".json") continue;
        // Installed packages bring JSON files of their own, which are not resources of the
        // program.
        if (entry.path().string().find("node_modules") != std::string::npos) continue;
        ++count;
        EXPECT_TRUE(util::read_json_file(entry.path())) << entry.path();
    }
    // Without a floor the test would pass on an empty folder, having checked nothing. The files
    // the tests below load by name already make 18: eight at the top level, and an item tree and a
    // limit dictionary for each of the five combinations.
    EXPECT_GE(count, 18u);
}

TEST(Resources, DefaultProjectFilesHoldTheirDefaults) {
    const Json config = load(resources() / "config.json");
    // Values are compared as JSON, so the type counts too: repeat_count must be the number 1 and
    // not the text "1", and an unset scope_port is an empty text while server_port is a number.
    const std::map<std::string, Json> defaults = {
        {"language", "zh"},
        {"protocol", "IEEE"},
        {"data_rate", "10Gbps"},
        {"pair1_1_select", "A/B/C/D"},
        {"pair2_1_select", ""},
        {"pair1_2_select", ""},
        {"pair2_2_select", ""},
        {"pair1_d_plus", "CH1"},
        {"pair1_d_minus", "CH3"},
        {"pair2_d_plus", "CH2"},
        {"pair2_d_minus", "CH4"},
        {"signal_d_diff", "CH1"},
        {"linearity_test_method", "oscilloscope"},
        {"awg_type", "QX"},
        {"scope_ip", ""},
        {"vna_ip", ""},
        {"rsa_ip", ""},
        {"awg_ip", ""},
        {"slave_probe_differential", false},
        {"repeat_count", 1},
        {"save_csv_files", false},
        {"save_differential_csv", false},
        {"cache_save_mode", "latest"},
        {"server_port", 7000},
        {"scope_port", ""},
    };
    // Only the listed keys are pinned. Further keys in the configuration do not fail the test.
    for (const auto& [key, value] : defaults) {
        ASSERT_TRUE(config.contains(key)) << key;
        EXPECT_EQ(config[key], value) << key;
    }

    // Compares the whole value, so a leftover capture under one pair or an additional key fails.
    EXPECT_EQ(load(resources() / "offline.json"),
              Json::parse(R"({"A": {}, "B": {}, "C": {}, "D": {}})"));

    const Json device = load(resources() / "device.json");
    std::vector<std::string> keys;
    for (const auto& [key, value] : device.items()) {
        keys.push_back(key);
        EXPECT_EQ(value, "") << key;
    }
    // Builds 16 names, four fields for each of four devices, from scope_manufacturer to
    // awg_version.
    std::vector<std::string> expected;
    for (const char* dev : {"scope", "vna", "rsa", "awg"})
        for (const char* field : {"manufacturer", "model", "serial", "version"})
            expected.push_back(std::string(dev) + "_" + field);
    // The lists are compared in order, so a key that is missing, added or moved fails.
    EXPECT_EQ(keys, expected);

    const Json cache = load(resources() / "test_results_cache.json");
    ASSERT_TRUE(cache.contains("cached_results"));
    // The type is tested as well because empty() is also true for null and for an empty list.
    EXPECT_TRUE(cache["cached_results"].is_object() && cache["cached_results"].empty());

    const Json settings = load(resources() / "report_settings.json");
    EXPECT_EQ(settings.value("format", ""), "html");
    // The fallback "x" differs from the expected empty text, so a missing path fails instead of
    // passing as the default. The format above works the same way, with an empty fallback.
    EXPECT_EQ(settings.value("path", "x"), "");

    EXPECT_TRUE(load(resources() / "run.json").is_object());
    // The tree exists in two places, so an edit to one has to be repeated in the other.
    EXPECT_EQ(load(resources() / "items.json"),
              load(combination_dir(kCombinations[0]) / "items.json"))
        << "the default item tree is the IEEE 10Gbps one";
}

TEST(Resources, MessagesHaveBothLanguagesAndTheirPlaceholders) {
    // Pairs a message key with the placeholder names its text must hold. An empty set means the
    // text may hold no braces at all. A message that gains or loses a value has to be changed in
    // both translations and in this list.
    std::vector<std::pair<std::string, std::set<std::string>>> messages = {
        {"Oscilloscope", {}},
        {"VNA", {}},
        {"RSA", {}},
        {"AWG", {}},
        {"cannot_connect_device", {"device_type"}},
        {"cannot_connect_device_at", {"device_type", "address", "reason"}},
        {"cannot_load_config", {}},
        {"channel_config_not_found", {}},
        {"test_queue_empty", {}},
        {"unknown_state", {"status"}},
        {"no_test_items_selected", {}},
        {"overlap_detected", {}},
        {"repeat_check_failed", {"error"}},
        {"user_cancelled_test", {}},
        {"test_start_failed", {"error"}},
        {"pair_selection_duplicate", {"pairs"}},
        {"pair_channel_duplicate", {"channels"}},
        {"waveform_save_task_failed", {"error"}},
        {"report_generation_failed", {"error"}},
        {"open_calibration_success", {}},
        {"short_calibration_success", {}},
        {"load_calibration_success", {}},
        {"open_calibration_not_completed", {}},
        {"short_calibration_not_completed", {}},
        {"load_calibration_not_completed", {}},
        {"calibrations_not_completed", {"calibrations"}},
        {"interference_amplitude_adjust_prompt", {"ideal_voltage_mV", "difference"}},
        {"interference_signal_not_found_prompt", {"freq_min", "freq_max"}},
        {"dt_signal_not_found_prompt", {"freq_min", "freq_max", "dt"}},
        {"adjust_interference_amplitude_failed_prompt", {"error"}},
        {"config_saved", {}},
        {"test_items_saved", {}},
        {"offline_data_saved", {}},
        {"report_settings_saved", {}},
        {"cannot_load_test_items", {}},
        {"no_file_selected", {}},
        {"server_shutting_down", {}},
        {"analysis_in_progress", {}},
        {"no_analysis_items", {}},
        {"no_valid_pattern_groups", {}},
        {"offline_analysis_complete", {}},
        {"all_items_skipped", {}},
        {"export_project_no_folder_selected", {}},
        {"export_project_success", {}},
        {"export_project_failed", {"error"}},
        {"import_project_no_file_selected", {}},
        {"import_project_invalid_file", {}},
        {"import_project_version_mismatch", {"program_version", "project_version"}},
        {"import_project_missing_files", {"missing_files"}},
        {"import_project_success", {}},
        {"import_project_failed", {"error"}},
        {"reset_project_success", {}},
        {"reset_project_failed", {"error"}},
        {"report_not_found", {}},
        {"linux_open_failed", {}},
        {"opening_report_file", {"report_file"}},
        {"report_open_failed", {"error"}},
        {"view_report_error", {"error"}},
        {"report_path_empty", {}},
        {"html_report_not_found", {}},
        {"html_save_success", {"target_path"}},
        {"pdf_save_success", {"target_path"}},
        {"unsupported_report_format", {"report_format"}},
        {"save_report_error", {"error"}},
        {"scope_ip_required", {}},
        {"opening_scope_interface", {"scope_url"}},
        {"scope_interface_failed", {"error"}},
        {"scope_error", {"error"}},
    };
    // Adds six messages per device, 24 in all. The keys are put together from the device prefix,
    // so "scope" gives scope_ip_not_set, scope_connect_failed and so on.
    for (const char* dev : {"scope", "vna", "rsa", "awg"}) {
        const std::string d = dev;
        messages.push_back({d + "_ip_not_set", {}});
        messages.push_back({d + "_idn_format_error", {"device_type"}});
        messages.push_back({d + "_not_kesta", {"device_type", "manufacturer", "model"}});
        messages.push_back(
            {d + "_model_not_supported", {"device_type", "model", "supported_models"}});
        messages.push_back({d + "_connect_success",
                            {"device_type", "manufacturer", "model", "serial", "version"}});
        messages.push_back({d + "_connect_failed", {"device_type", "error"}});
    }
    const Json& all = texts()["messages"];
    for (const auto& [key, expected] : messages) {
        // The key must be present before the const object is indexed with it on the next line, so
        // a missing one ends the test.
        ASSERT_TRUE(all.contains(key)) << "messages." << key;
        expect_language_text(all[key], "messages." + key, expected);
    }
}

// Text keys written literally in the program's sources, as a dotted path or
// as a key list: each must lead to a language text, or the operator sees a
// marker where a message belongs.
TEST(Resources, EveryTextKeyTheSourcesNameExists) {
    // Matches a complete string literal such as "messages.config_saved". The raw string needs its
    // own delimiter because the pattern contains a closing parenthesis followed by a quote, which
    // would otherwise end it. Keys assembled at run time do not appear as such literals and are
    // not found.
    static const std::regex dotted(
        R"re("((?:messages|run_test|test_results\.delete|report_export|dialog_title|dialog_buttons)\.[A-Za-z_][A-Za-z0-9_]*)")re");
    static const std::regex listed(
        R"re(\{\s*"(messages|run_test|report_export|dialog_title|dialog_buttons)"\s*,\s*"([A-Za-z_][A-Za-z0-9_]*)"\s*\})re");
    // Both spellings are stored as dotted paths, so {"messages", "config_saved"} and
    // "messages.config_saved" become one entry. A key used in many places is looked up once.
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(source_dir() / "src")) {
        const auto ext = entry.path().extension();
        // Only C++ sources and headers are scanned.
        if (ext != ".cpp" && ext != ".hpp") continue;
        const std::string code = util::read_text_file(entry.path()).value_or("");
        for (auto it = std::sregex_iterator(code.begin(), code.end(), dotted);
             it != std::sregex_iterator(); ++it)
            paths.insert((*it)[1]);
        for (auto it = std::sregex_iterator(code.begin(), code.end(), listed);
             it != std::sregex_iterator(); ++it)
            paths.insert((*it)[1].str() + "." + (*it)[2].str());
    }
    for (const auto& path : paths) {
        // Looked up with default options. A key that does not exist shows up as a marker text and
        // not as an error, so testing for a string alone would not catch it.
        const Json text = get_text(texts(), path, {});
        EXPECT_TRUE(text.is_string() && !is_missing_text(text)) << path << ": " << text.dump();
    }
}

TEST(Resources, PromptsAndFixedTextsHaveBothLanguagesAndTheirPlaceholders) {
    // The prompts that announce a change come in two forms, a first one and a from-to one. The
    // second must name both the previous and the current value, so its set has two names.
    const std::vector<std::pair<std::string, std::set<std::string>>> run_test = {
        {"pair_switch_first_prompt", {"pair"}},
        {"pair_switch_from_to_prompt", {"previous_pair", "current_pair"}},
        {"test_mode_tm3_slave_prompt", {}},
        {"test_mode_switch_first_prompt", {"mode"}},
        {"test_mode_switch_from_to_prompt", {"previous_mode", "current_mode"}},
        {"test_mode_switch_dual_tone_prompt", {"dual_tone"}},
        {"test_mode_switch_dual_tone_from_to_prompt", {"previous_dual_tone", "current_dual_tone"}},
        {"fixture_area_tc1_prompt", {}},
        {"fixture_area_tc1_nonlinear_prompt", {}},
        {"fixture_area_tm3_prompt", {}},
        {"fixture_area_tc3_prompt", {}},
        {"DP_waveform_file_saved", {}},
        {"DN_waveform_file_saved", {}},
        {"DIFF_waveform_file_saved", {}},
        {"UNKNOWN_waveform_file_saved", {}},
        {"reading_DP_data", {}},
        {"reading_DN_data", {}},
        {"DP_data_processing_complete", {}},
        {"DN_data_processing_complete", {}},
        {"rsa_waveform_file_saved", {}},
        {"sfdr_dual_tone_frequency_warning", {}},
    };
    for (const auto& [key, expected] : run_test) {
        ASSERT_TRUE(texts()["run_test"].contains(key)) << "run_test." << key;
        expect_language_text(texts()["run_test"][key], "run_test." + key, expected);
    }
    // Filled by printf with the two tone frequencies: exactly two numeric
    // conversions, and no other '%' that printf would misread.
    static const std::regex conversion(R"(%[-+ #0]*[0-9]*(\.[0-9]+)?[fgeFGE])");
    for (const auto& lang : kLanguages) {
        const std::string text = texts()["run_test"]["sfdr_dual_tone_frequency_warning"][lang];
        const auto n = std::distance(std::sregex_iterator(text.begin(), text.end(), conversion),
                                     std::sregex_iterator());
        // The pattern accepts floating-point conversions only. The texts must hold two in either
        // language, one for each frequency passed.
        EXPECT_EQ(n, 2) << lang << ": " << text;
        // With both counts at 2, no percent sign is left outside a conversion. "%.2f / %.2f MHz"
        // passes, but an added "5%" would raise this count to 3, and so would the doubled "%%",
        // which counts as two more.
        EXPECT_EQ(std::count(text.begin(), text.end(), '%'), 2) << lang << ": " << text;
    }

    // These keys lie one level deeper, under test_results.delete. The two success texts that
    // report a number must show {count}.
    const std::vector<std::pair<std::string, std::set<std::string>>> deletes = {
        {"items_success", {"count"}},      {"items_not_found", {}},
        {"items_failed", {"error"}},       {"trials_success", {"count"}},
        {"trials_not_found", {}},          {"trials_failed", {"error"}},
        {"report_generation_success", {}}, {"report_generation_failed", {"error"}},
    };
    for (const auto& [key, expected] : deletes)
        expect_language_text(texts()["test_results"]["delete"][key], "test_results.delete." + key,
                             expected);

    expect_language_text(texts()["report_export"]["no_test_results_selected"],
                         "report_export.no_test_results_selected", {});
    expect_language_text(texts()["connection_caption"], "connection_caption", {});
    for (const char* key : {"info", "error"})
        expect_language_text(texts()["dialog_title"][key], std::string("dialog_title.") + key, {});
    for (const char* key : {"confirm", "cancel", "ok", "yes", "no"})
        expect_language_text(texts()["dialog_buttons"][key], std::string("dialog_buttons.") + key,
                             {});
}

// Every language text anywhere in the file, including those no code names
// yet: both languages present, and the same placeholders in both, so a
// translation never drops or invents a value.
void check_language_texts(const Json& node, const std::string& where, size_t& count) {
    // The position is added to the path, so a failure can name a place such as
    // ui_texts.idle.buttons[0].text.
    if (node.is_array()) {
        for (size_t i = 0; i < node.size(); ++i)
            check_language_texts(node[i], where + "[" + std::to_string(i) + "]", count);
        return;
    }
    // Plain strings, numbers and the like carry no translation and are passed over.
    if (!node.is_object()) return;
    // One language key is enough to treat the node as a language text. Testing for both would let
    // a text with one translation go by unnoticed.
    if (node.contains("zh") || node.contains("en")) {
        ++count;
        // A failed assertion returns from this call only, so the siblings of the faulty text are
        // still checked.
        ASSERT_TRUE(node.contains("zh") && node["zh"].is_string()) << where;
        ASSERT_TRUE(node.contains("en") && node["en"].is_string()) << where;
        const auto zh = placeholders_of(node["zh"]);
        const auto en = placeholders_of(node["en"]);
        EXPECT_EQ(zh.names, en.names) << where;
        EXPECT_FALSE(zh.stray_braces || en.stray_braces) << where;
        // Percent signs are compared because a text may be filled by printf, where a conversion
        // dropped in one translation would no longer fit the arguments.
        EXPECT_EQ(count_matches(node["zh"], "%"), count_matches(node["en"], "%")) << where;
        // A language text ends the walk; whatever else it holds is not visited.
        return;
    }
    for (const auto& [key, value] : node.items())
        check_language_texts(value, where + "." + key, count);
}

TEST(Resources, EveryLanguageTextHasBothLanguagesWithTheSamePlaceholders) {
    size_t count = 0;
    check_language_texts(texts(), "ui_texts", count);
    // Guards against a walk that finds no or few texts, in which case the checks above would pass
    // for lack of input.
    EXPECT_GT(count, 150u);
}

TEST(Resources, PageStatesOfferTheirButtonsStepsAndProgress) {
    // The full set of button ids a page may use. An id outside it fails, so a new button has to be
    // added to this set too.
    const std::set<std::string> known_ids = {"start",
                                             "stop",
                                             "save",
                                             "trigger",
                                             "open_calibration",
                                             "short_calibration",
                                             "load_calibration",
                                             "results",
                                             "report"};
    struct State {
        std::string name;
        std::set<std::string> required_buttons;
        std::set<std::string> step_placeholders;  // absent field: not read in that state
        bool has_steps, has_rsa_steps, has_progress;
    };
    // The idle steps must name the pair. In the testing state neither kind of steps is checked,
    // but the progress text is. Fields that are not checked may be absent or present.
    const std::vector<State> states = {
        {"no_items", {}, {}, true, true, false},
        {"idle", {"start"}, {"pair"}, true, true, false},
        {"testing",
         {"save", "stop", "trigger", "open_calibration", "short_calibration", "load_calibration"},
         {},
         false,
         false,
         true},
        {"finished", {"start"}, {}, true, false, true},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        const Json& node = texts()[state.name];
        ASSERT_TRUE(node.is_object());
        ASSERT_TRUE(node["buttons"].is_array());
        std::set<std::string> ids;
        for (const auto& button : node["buttons"]) {
            const std::string id = button.value("id", "");
            EXPECT_TRUE(known_ids.count(id)) << "unknown button id " << id;
            // insert() reports false in second when the id is already there, which reveals a
            // duplicate within one state.
            EXPECT_TRUE(ids.insert(id).second) << "button twice: " << id;
            expect_language_text(button["text"], state.name + ".buttons." + id, {});
        }
        // The required ids are a minimum; a state may offer further buttons as long as they are
        // known.
        for (const auto& id : state.required_buttons)
            EXPECT_TRUE(ids.count(id)) << id;
        if (state.has_steps)
            expect_language_text(node["steps"], state.name + ".steps", state.step_placeholders);
        if (state.has_rsa_steps)
            expect_language_text(node["rsa_steps"], state.name + ".rsa_steps",
                                 state.step_placeholders);
        if (state.has_progress)
            expect_language_text(node["progress"], state.name + ".progress",
                                 {"current_items", "total_items"});
    }
}

// A field of a pattern as the text lookup answers it: from the template the
// pattern's entry names, with {pair}, {dt} and {data_rate} filled.
Json pattern_field(std::string_view pattern, const std::string& field, const std::string& lang) {
    // The rate is a sample value, needed so that {data_rate} can be replaced. The pair and the
    // tone number are not passed separately, as they follow from the pattern.
    TextLookupOptions options;
    options.language = lang;
    options.data_rate = "2.5";
    return get_text(texts(), {"code_pattern_ui", pattern, field}, options);
}

// Matches the end of the pattern, so the plain "PAIR_A_TM_5" of the power tests is not taken for a
// return loss pattern.
bool is_return_loss(std::string_view pattern) {
    return pattern.ends_with("TM_5_RL");
}
// True for the nonlinear patterns too, as "PAIR_A_TM_4_P1_NONLINEAR" contains "TM_4" as well.
bool is_linearity(std::string_view pattern) {
    return pattern.find("TM_4") != std::string::npos;
}

TEST(Resources, EveryCodePatternNamesATemplateWhoseTextsResolve) {
    // The loop shows that the listed patterns have an entry. Equal sizes then mean that no entry
    // is left over for a pattern the code does not know, provided the list has no duplicates.
    EXPECT_EQ(texts()["code_pattern_ui"].size(), CODE_PATTERNS.size());
    for (std::string_view pattern : CODE_PATTERNS) {
        SCOPED_TRACE(std::string(pattern));
        // The template is checked first, because without it the field lookups below would all fail
        // and hide the cause.
        const Json name = get_text(texts(), {"code_pattern_ui", pattern, "template"});
        ASSERT_FALSE(is_missing_text(name)) << "the pattern names no template";
        // Linearity patterns can also be measured with the RSA, and return loss has a second
        // picture with the device attached, so these need more texts than the others.
        std::vector<std::string> fields = {"steps", "waveform_caption"};
        if (is_linearity(pattern)) fields.push_back("rsa_steps");
        if (is_return_loss(pattern)) fields.push_back("waveform_dut_caption");
        for (const auto& field : fields) {
            for (const auto& lang : kLanguages) {
                const Json text = pattern_field(pattern, field, lang);
                ASSERT_TRUE(text.is_string() && !is_missing_text(text))
                    << field << "." << lang << ": " << text.dump();
                const std::string& t = text.get_ref<const std::string&>();
                EXPECT_FALSE(t.empty());
                // A single brace of either kind fails, so an unfilled {pair} is caught even if its
                // other half is missing.
                EXPECT_EQ(t.find_first_of("{}"), std::string::npos)
                    << field << "." << lang << " keeps a placeholder: " << t;
            }
        }
    }
    // A type captured two pairs at once has instructions for that, with the
    // channel map the station fills in.
    for (std::string_view pattern : CODE_PATTERNS) {
        const TestType* type = find_test_type_in(pattern);
        // The lookup may find no type, so the pointer is tested before it is used. Types that are
        // not captured two pairs at once need no such text.
        if (type == nullptr || !type->pairs_together) continue;
        for (const auto& lang : kLanguages) {
            const Json text = pattern_field(pattern, "multi_pair_steps", lang);
            ASSERT_TRUE(text.is_string() && !is_missing_text(text)) << pattern << " " << lang;
            // The reverse of the brace check above: this placeholder must survive the lookup,
            // since the channel map is filled in later.
            EXPECT_NE(text.get_ref<const std::string&>().find("{channel_map}"), std::string::npos)
                << pattern << " " << lang;
        }
    }
    // The slave capture is set up either through a differential probe or SMA
    // cables; both sub-templates must exist for the command lookup to use them.
    for (const char* key : {"probe_template", "sma_template"}) {
        // Takes two steps: the field gives the name of another top-level entry in the text file,
        // and that entry must exist and have content. The slave type belongs to pair D only, so
        // one pattern is enough.
        const Json name = pattern_field("PAIR_D_TM_3_SLAVE", key, "en");
        ASSERT_TRUE(name.is_string() && !is_missing_text(name)) << key;
        const Json& sub = texts()[name.get<std::string>()];
        EXPECT_TRUE(sub.is_object() && !sub.empty()) << key << " names " << name;
    }
}

// Judges by the eight signature bytes and not by the file extension, so a renamed picture of
// another format or a truncated file fails.
bool is_png(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[8] = {};
    in.read(head, 8);
    // A file that cannot be opened or is shorter than eight bytes leaves the stream failed. The
    // array has no terminating zero, so the length must be given when the string is built from it.
    return in && std::string(head, 8) == std::string("\x89PNG\r\n\x1a\n", 8);
}

// The pictures are build products: the build's resource folder holds them,
// each in Chinese (<name>.png) and in English (<name>_en.png).
TEST(Resources, EveryPictureNameResolvesToAPictureFile) {
    const fs::path images = built_resources_dir() / "images";
    // One name stands for two files. "waveform_default" requires waveform_default.png and
    // waveform_default_en.png.
    auto expect_picture = [&](const std::string& name, const std::string& what) {
        EXPECT_TRUE(is_png(images / (name + ".png"))) << what << ": " << name;
        EXPECT_TRUE(is_png(images / (name + "_en.png"))) << what << ": " << name << " in English";
    };
    for (const char* fallback : {"connection_default", "rsa_connection_default",
                                 "multi_pair_connection_default", "waveform_default"})
        expect_picture(fallback, "fall-back");
    // A two-pair capture of any two pairs, either on the first channel set.
    const Json multi = texts()["multi_pair_connection_image"];
    ASSERT_TRUE(multi.is_string());
    // Covers 12 ordered combinations. A with B and B with A are separate pictures, because the
    // pair named first is the one on the first channel set.
    for (const char* first : {"A", "B", "C", "D"}) {
        for (const char* second : {"A", "B", "C", "D"}) {
            if (std::string(first) == second) continue;
            std::string name = multi.get<std::string>();
            name.replace(name.find("{first}"), 7, first);
            // The numbers 7 and 8 are the lengths of "{first}" and "{second}". If a placeholder is
            // missing, find() gives npos and replace() throws, which fails the test.
            name.replace(name.find("{second}"), 8, second);
            expect_picture(name, "two pairs");
        }
    }

    for (std::string_view pattern : CODE_PATTERNS) {
        SCOPED_TRACE(std::string(pattern));
        // All patterns need these three, including the picture for two pairs at once. The
        // linearity and return loss patterns add their own.
        std::vector<std::string> fields = {"connection_image", "waveform_image",
                                           "multi_pair_waveform_image"};
        if (is_linearity(pattern)) {
            fields.push_back("rsa_connection_image");
            fields.push_back("rsa_waveform_image");
        }
        if (is_return_loss(pattern)) {
            fields.push_back("connection_dut_image");
            fields.push_back("waveform_dut_image");
        }
        for (const auto& field : fields) {
            // The name is looked up once, for English. The files of both languages are then
            // derived from it by suffix.
            const Json name = pattern_field(pattern, field, "en");
            ASSERT_TRUE(name.is_string() && !is_missing_text(name)) << field;
            expect_picture(name.get<std::string>(), field);
        }
    }
    EXPECT_TRUE(is_png(built_resources_dir() / "HtmlTemplate" / "logo.png"));
}

TEST(Resources, ItemTreesCoverEveryTestOfEveryPairWithMatchingLimitEntries) {
    for (const auto& combination : kCombinations) {
        SCOPED_TRACE(combination.protocol + " " + combination.data_rate);
        const Json tree = load(combination_dir(combination) / "items.json");
        const Json dict = load(combination_dir(combination) / "reportDict.json");
        ASSERT_TRUE(tree.is_array() && dict.is_array());

        // Both lists point into tree, which therefore stays in scope and unchanged until the end
        // of the round.
        std::vector<const Json*> nodes, leaves;
        collect_nodes(tree, nodes, leaves);
        std::set<std::string> ids;
        for (const Json* node : nodes) {
            ASSERT_TRUE(node->contains("Id"));
            // Ids are compared by their JSON text, so the number 1 and the text "1" count as
            // different. Parent nodes are included, as an id must be unique in the whole tree.
            EXPECT_TRUE(ids.insert((*node)["Id"].dump()).second) << "Id twice: " << (*node)["Id"];
        }

        // Holds pattern and algorithm together, as in "PAIR_A_TM_5/POWER_LEVEL". The pattern alone
        // would not do, because the spectral density test uses the same one.
        std::set<std::string> patterns_tested;
        size_t checked = 0;
        std::vector<Json> leaf_ids;
        for (const Json* leaf : leaves) {
            const std::string item = leaf->value("TestItem", "");
            const std::string pattern = leaf->value("CodePattern", "");
            SCOPED_TRACE(item + " " + pattern);
            // The name must be known before at() is called, which throws for a missing key.
            ASSERT_TRUE(item_kinds().count(item)) << "TestItem has no offline key";
            const ItemKind& kind = item_kinds().at(item);
            // Establishes the shape that test_type_of() and pair_of() cut by fixed positions. The
            // length is tested first, so the indexing after it stays within the text.
            ASSERT_TRUE(pattern.size() > 7 && pattern.starts_with("PAIR_") &&
                        kPairs.find(pattern[5]) != std::string::npos && pattern[6] == '_');
            EXPECT_EQ(test_type_of(pattern), kind.test_type)
                << "the capture would be recorded under a key this pattern does not read";
            EXPECT_EQ(leaf->value("Algorithms", ""), kind.algorithm);
            // The station records and reads the capture by the row's names.
            EXPECT_EQ(offline_key_of_test_item(item), kind.offline_key);
            // The key is reached by two ways, from the item name and from the code pattern. If
            // they differed, a capture stored by one would not be found by the other.
            EXPECT_EQ(offline_key_for_pattern(pattern), kind.offline_key);
            patterns_tested.insert(pattern + "/" + kind.algorithm);
            // The flag adds 0 or 1, which makes this the number of leaves selected by default.
            checked += leaf->value("IsChecked", false);
            leaf_ids.push_back((*leaf)["Id"]);
        }
        EXPECT_GT(checked, 0u) << "no default selection";

        // Every test of every pair, the slave jitter on pair D only.
        size_t expected_leaves = 0;
        for (const auto& [item, kind] : item_kinds()) {
            const std::string pairs = kind.test_type == "TM_3_SLAVE" ? "D" : kPairs;
            for (char pair : pairs) {
                ++expected_leaves;
                EXPECT_TRUE(patterns_tested.count(std::string("PAIR_") + pair + "_" +
                                                  kind.test_type + "/" + kind.algorithm))
                    << item << " on pair " << pair;
            }
        }
        // 17 items on four pairs plus the slave jitter on one pair make 69 leaves. The loop above
        // proves that the wanted ones are present, and the equal count rules out duplicates and
        // extras.
        EXPECT_EQ(leaves.size(), expected_leaves);

        // One dictionary entry per leaf and one leaf per entry, in tree order,
        // with distinct report names that tell the pairs apart.
        std::vector<Json> entry_ids;
        std::set<std::string> report_names;
        for (const auto& entry : dict) {
            if (!entry.value("IsLeaf", false)) continue;
            entry_ids.push_back(entry["TestItemId"]);
            EXPECT_TRUE(report_names.insert(entry.value("ReportItemName", "")).second)
                << "report name twice: " << entry.value("ReportItemName", "");
        }
        // Compares content and order in one go. Being an EXPECT, it lets the loop below go on and
        // show which entries are out of step.
        EXPECT_EQ(entry_ids, leaf_ids) << "leaves and limit entries differ, or their order does";
        // Entry i is compared with leaf i, so the dictionary has to be a flat list of leaf
        // entries. The smaller size is the bound because a difference in length has not stopped
        // the test.
        for (size_t i = 0; i < std::min(dict.size(), leaves.size()); ++i) {
            const Json& entry = dict[i];
            const Json& leaf = *leaves[i];
            EXPECT_EQ(entry.value("TestItem", ""), leaf.value("TestItem", ""));
            const std::string pair = pair_of(leaf.value("CodePattern", ""));
            // The report shows the pairs of one test next to each other, so the name must contain,
            // for example, "Pair A".
            EXPECT_NE(entry.value("ReportItemName", "").find("Pair " + pair), std::string::npos)
                << entry.value("ReportItemName", "");
        }
    }
}

TEST(Resources, PassLimitsParseAndAgreeWithEachAlgorithmsOwnVerdict) {
    // Canonical forms only: a range with a unit after its lower bound too
    // would be judged on one bound but have its margin computed on both.
    static const std::regex canonical(
        R"(^(-?[0-9]+(\.[0-9]+)? <= VALUE <= -?[0-9]+(\.[0-9]+)?|VALUE (<=|>=) -?[0-9]+(\.[0-9]+)?) (\S+)$)");
    for (const auto& combination : kCombinations) {
        SCOPED_TRACE(combination.protocol + " " + combination.data_rate);
        const Json tree = load(combination_dir(combination) / "items.json");
        const Json dict = load(combination_dir(combination) / "reportDict.json");
        // A dictionary entry refers to its leaf by id, and the leaf's item name leads on to the
        // expected algorithm, unit and indicators.
        std::map<std::string, std::string> item_of_id;
        std::vector<const Json*> nodes, leaves;
        collect_nodes(tree, nodes, leaves);
        for (const Json* leaf : leaves)
            item_of_id[(*leaf)["Id"].dump()] = (*leaf)["TestItem"];

        for (const auto& entry : dict) {
            const std::string id = entry["TestItemId"].dump();
            SCOPED_TRACE(entry.value("ReportItemName", id));
            ASSERT_TRUE(item_of_id.count(id));
            const ItemKind& kind = item_kinds().at(item_of_id[id]);

            ASSERT_TRUE(entry["Indicator"].is_array() && !entry["Indicator"].empty());
            // The first indicator is the one whose unit and limit are checked below, so its
            // position in the list matters.
            EXPECT_EQ(entry["Indicator"][0], kind.main_indicator);
            for (const auto& name : entry["Indicator"])
                EXPECT_NE(std::find(kind.indicators.begin(), kind.indicators.end(), name),
                          kind.indicators.end())
                    << "the algorithm reports no indicator " << name;

            const std::string text = entry.value("PassLimits", "");
            std::smatch m;
            ASSERT_TRUE(std::regex_match(text, m, canonical)) << text;
            // Group 6 is the unit, the text after the last blank. Groups 1 to 5 belong to the
            // bounds and the operator.
            EXPECT_EQ(m[6].str(), kind.unit) << text;
            const auto limit = parse_limit(text);
            ASSERT_TRUE(limit) << text;
            const ParsedLimit expected = expected_limit(kind.algorithm, combination);
            EXPECT_EQ(limit->kind, expected.kind) << text;
            // An edge value such as 5.5 ps has to pass, as it does in the algorithm.
            EXPECT_TRUE(limit->inclusive) << text;
            // SFDR limits are written to the 3 decimals of the reported value.
            EXPECT_NEAR(limit->min, expected.min, 0.0005) << text;
            // The tolerance is half a unit of the third decimal. The computed 38.5401 may
            // therefore be written as 38.540, but 38.541 would fail. For a limit with one bound
            // the unused field is 0 on both sides.
            EXPECT_NEAR(limit->max, expected.max, 0.0005) << text;
        }
    }
}

// Values at and just past the edges the algorithms themselves decide, as the
// dictionary verdict sees them (the value text the algorithm writes).
TEST(Resources, PassLimitsJudgeTheAlgorithmsEdgeValuesAsTheAlgorithmsDo) {
    struct Case {
        int eth_type;
        std::string item;
        double value;
        bool pass;
    };
    // The same value can be judged differently by type: a power level of 3.2 passes for type 1,
    // where it is the lower end, and fails for type 2, whose range ends at 3.0. For pair 5 the
    // type 3 limit is about 50.581, as the lower tone frequency demands more than the 38.540 of
    // type 1.
    const std::vector<Case> cases = {
        {1, "Transmitter Timing Jitter (Master)", 5.5, true},
        {1, "Transmitter Timing Jitter (Master)", 5.5001, false},
        {2, "Transmitter Timing Jitter (Master)", 7.2, true},
        {4, "Transmitter Timing Jitter (Slave)", 7.2001, false},
        {3, "Transmitter Timing Jitter (Slave)", 10.0, true},
        {5, "Transmitter Timing Jitter (Master)", 10.001, false},
        {1, "Transmit Clock Frequency", 50.0, true},
        {1, "Transmit Clock Frequency", -50.0, true},
        {3, "Transmit Clock Frequency", 50.0001, false},
        {1, "Maximum Output Droop Positive", 10.000, true},
        {1, "Maximum Output Droop Negative", 10.200, false},
        {4, "Maximum Output Droop Negative", -3.0, true},
        {1, "Transmitter Power Spectral Density", 0.000, true},
        {2, "Transmitter Power Spectral Density", -0.001, false},
        {1, "Power Level", 3.2, true},
        {1, "Power Level", 5.2, true},
        {1, "Power Level", 3.199, false},
        {2, "Power Level", 3.2, false},
        {5, "Power Level", 1.0, true},
        {1, "MDI Return Loss Test", 0.000, true},
        {3, "MDI Return Loss Test", -0.001, false},
        {1, "Two Tone Frequency Pair 1", 54.5, true},
        {1, "Two Tone Frequency Pair 1", 54.4, false},
        {1, "Two Tone Frequency Pair 1 Transmitter Nonlinear Distortion", 46.5, true},
        {1, "Two Tone Frequency Pair 1 Transmitter Nonlinear Distortion", 46.4, false},
        {1, "Two Tone Frequency Pair 5", 38.540, true},
        {3, "Two Tone Frequency Pair 5", 50.581, true},
        {3, "Two Tone Frequency Pair 5", 50.4, false},
    };
    for (const auto& c : cases) {
        // The result is dereferenced at once, so a case must use one of the types 1 to 5 from the
        // table.
        const auto& combination = *std::find_if(kCombinations.begin(), kCombinations.end(),
                                                [&](auto& x) { return x.eth_type == c.eth_type; });
        SCOPED_TRACE(c.item + " type " + std::to_string(c.eth_type) + " value " +
                     std::to_string(c.value));
        const Json tree = load(combination_dir(combination) / "items.json");
        const Json dict = load(combination_dir(combination) / "reportDict.json");
        bool found = false;
        for (const auto& entry : dict) {
            // An item appears once for each of its pairs, so the value is judged against the
            // limits of all of them.
            if (entry.value("TestItem", "") != c.item) continue;
            found = true;
            const auto limit = parse_limit(entry.value("PassLimits", ""));
            ASSERT_TRUE(limit);
            EXPECT_EQ(passes(*limit, c.value), c.pass) << entry.value("PassLimits", "");
        }
        // Without this, a misspelt item name would match no entry and the case would pass
        // unchecked.
        EXPECT_TRUE(found);
    }
}

// ---------------------------------------------------------------------------
// Report template

const std::vector<std::string> kTemplateMarkers = {
    "<!--logoPath-->",          "<!--PassOrFail-->",       "<!--PassOrFailColor-->",
    "<!--Version-->",           "<!--DeviceModel-->",      "<!--DeviceSN-->",
    "<!--DeviceVersion-->",     "<!--VNAModel-->",         "<!--VNASerial-->",
    "<!--VNAVersion-->",        "<!--RSAModel-->",         "<!--RSASerial-->",
    "<!--RSAVersion-->",        "<!--AWGModel-->",         "<!--AWGSerial-->",
    "<!--AWGVersion-->",        "<!--Technology Spec-->",  "<!--Data Rate-->",
    "<!--Comment-->",           "<!--TestTime-->",         "<!--TestTotalNumber-->",
    "<!--TestPassedNumber-->",  "<!--TestFailedNumber-->", "<!-- TestResult -->",
    "<!--ActualValueHeader-->", "<!--MarginHeader-->",     "<!-- Report Detail -->",
    "<!--DeviceUnderTest-->",   "<!--DeviceSummary-->",
};

std::string report_template() {
    auto text =
        util::read_text_file(resources() / "HtmlTemplate" / "10GBaseTEthernetTemplate.html");
    // A missing file is reported and an empty text returned, so the marker checks in the test fail
    // too instead of the test aborting.
    EXPECT_TRUE(text) << "report template missing";
    return text.value_or("");
}

// The part of the page from the opening tag of the table of this class to
// its closing tag (tables are not nested in the template).
std::string table_of_class(const std::string& html, const std::string& cls) {
    // The class may stand among others in the attribute, so class="wide OverallSummaryTable"
    // matches as well. The word boundaries keep a longer class name that merely contains it from
    // matching.
    const std::regex open("<table[^>]*class=\"[^\"]*\\b" + cls + "\\b[^\"]*\"[^>]*>");
    std::smatch m;
    if (!std::regex_search(html, m, open)) return "";
    const size_t begin = m.position(0);
    const size_t end = html.find("</table>", begin);
    // Returns an empty text when there is no closing tag, the same answer as for a missing table.
    // The closing tag is not part of the result.
    return end == std::string::npos ? "" : html.substr(begin, end - begin);
}

TEST(Resources, ReportTemplateHoldsEveryMarkerAndTheTablesTheReportReads) {
    std::string html = report_template();
    for (const auto& marker : kTemplateMarkers)
        EXPECT_NE(html.find(marker), std::string::npos) << "marker missing: " << marker;

    // Fill every marker as the report does, each with a value of its own.
    std::map<std::string, std::string> filled;
    int n = 0;
    for (const auto& marker : kTemplateMarkers) {
        // The trailing X keeps the values distinct when searched for. Without it, "FILLED1" would
        // also be found inside "FILLED10".
        std::string value = "FILLED" + std::to_string(n++) + "X";
        // This marker receives a real table row, with seven cells to go with the seven header
        // cells counted below.
        if (marker == "<!-- TestResult -->")
            value =
                "<tr><td class=\"pass\">√</td><td>0</td><td>1</td><td><a href=\"#TestabcDetail\">"
                "Pair A - Power Level</a></td><td>4.200 dBm</td><td>50.00%</td>"
                "<td>3.2 &lt;= VALUE &lt;= 5.2 dBm</td></tr>";
        filled[marker] = value;
        html = replace_all(html, marker, value);
    }
    // Checked after all replacements, so a value overwritten by a later one would be noticed.
    for (const auto& [marker, value] : filled)
        EXPECT_NE(html.find(value), std::string::npos) << marker;
    // Once the markers are filled no comment opener may remain. The template can therefore hold no
    // ordinary HTML comments, and a new marker must also be added to the list.
    EXPECT_EQ(html.find("<!--"), std::string::npos) << "a marker or comment is left unfilled";

    for (const char* fixed :
         {"10GBase-T Compliance Test Report", "10GBase-T Compliance Test Application",
          "IEEE802.3-2018, Subclause 55, Subclause 126"})
        EXPECT_NE(html.find(fixed), std::string::npos) << fixed;
    EXPECT_TRUE(std::regex_search(html, std::regex(R"((name|id)="SummaryOfResults")")));
    // Looks for a style rule for the class, alone or in a list of selectors. The summary rows use
    // the class name "pass" to show the verdict.
    EXPECT_TRUE(std::regex_search(html, std::regex(R"(\.pass\s*[,{])")));
    EXPECT_TRUE(std::regex_search(html, std::regex(R"(\.fail\s*[,{])")));

    const std::string config = table_of_class(html, "TestConfigDetailsTable");
    EXPECT_NE(config.find(filled["<!--TestTime-->"]), std::string::npos);
    EXPECT_NE(config.find(filled["<!--DeviceModel-->"]), std::string::npos);

    const std::string stats = table_of_class(html, "TestStatisticsTable");
    // The counts must lie inside this table. Finding them elsewhere on the page would not be
    // enough.
    for (const char* count :
         {"<!--TestTotalNumber-->", "<!--TestPassedNumber-->", "<!--TestFailedNumber-->"})
        EXPECT_NE(stats.find(filled[count]), std::string::npos) << count;

    // The summary rows land in the summary table, after its seven-column header.
    const std::string summary = table_of_class(html, "OverallSummaryTable");
    ASSERT_FALSE(summary.empty());
    const size_t rows = summary.find(filled["<!-- TestResult -->"]);
    ASSERT_NE(rows, std::string::npos);
    // The part of the table before the filled row, which limits the header checks to what precedes
    // the data.
    const std::string header = summary.substr(0, rows);
    // The character class after "th" matters: a plain "<th" would also count "<thead".
    EXPECT_EQ(count_matches(header, "<th[ >]"), 7);
    EXPECT_NE(header.find(filled["<!--ActualValueHeader-->"]), std::string::npos);
    EXPECT_NE(header.find(filled["<!--MarginHeader-->"]), std::string::npos);

    // The detail blocks come after the summary, outside every table.
    const size_t detail = html.find(filled["<!-- Report Detail -->"]);
    ASSERT_NE(detail, std::string::npos);
    // The summary text is searched for in the page to get its start position, and the details must
    // lie after it.
    EXPECT_GT(detail, html.find(summary));
    const std::string before = html.substr(0, detail);
    // Equal numbers of opening and closing tags before this point mean that no table is still open
    // there.
    EXPECT_EQ(count_matches(before, "<table[ >]"), count_matches(before, "</table>"));
}

TEST(Resources, HelpAndLicenceDocumentsExistAndTheirLocalLinksResolve) {
    for (const fs::path& page :
         {resources() / "Help" / "index.html", resources() / "Help" / "index_en.html",
          resources() / "EULA" / "EULA.html"}) {
        auto html = util::read_text_file(page);
        ASSERT_TRUE(html) << page;
        // Leaving out "#" and ":" skips anchors within a page and addresses with a scheme, so only
        // relative file links remain.
        static const std::regex link(R"#((?:src|href)="([^"#:]+)")#");
        // A picture the page shows is a build product: it resolves among the
        // resource folders, as the server serves it.
        for (auto it = std::sregex_iterator(html->begin(), html->end(), link);
             it != std::sregex_iterator(); ++it) {
            // A link is resolved from the folder of its page: "../images/a.png" in Help becomes
            // images/a.png below the resource folder. The paths are worked out as text only, so
            // the target need not exist in the source tree for this step.
            const fs::path target = (page.parent_path() / (*it)[1].str()).lexically_normal();
            EXPECT_TRUE(
                find_resource_file(source_dir(), target.lexically_relative(resources()).string()))
                << page.filename() << " links " << (*it)[1];
        }
    }
}

}  // namespace
}  // namespace kesta::config
