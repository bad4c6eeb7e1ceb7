/*
 * Checks one request and turns it into a job for the analysis, then runs that job. The checks go
 * from pattern and algorithm through the settings to the input files, and the first failure is
 * answered as a refusal, so files are touched only for an otherwise valid request. A job therefore
 * exists only after every check has passed, and running it takes the single result that belongs to
 * its one pattern.
 */
#include "kesta-analyze/request.hpp"

#include <algorithm>
#include <fstream>
#include <optional>

#include "analysis/eth_type.hpp"
#include "config/code_patterns.hpp"
#include "config/config_values.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace kesta::analyze {

namespace {

// Unlike the station, which falls back to 10GBase-T, a script that names an
// unknown pair hears about it.
std::optional<int> eth_type_of(const Request& r) {
    const auto& known = config::KNOWN_COMBINATIONS;
    // Both values must match within the same combination, without regard to case; a known protocol
    // with another combination's rate is refused.
    const bool found = std::any_of(known.begin(), known.end(), [&](const config::Combination& c) {
        return util::ascii_lower(c.protocol) == util::ascii_lower(r.protocol) &&
               util::ascii_lower(c.data_rate) == util::ascii_lower(r.data_rate);
    });
    if (!found) return std::nullopt;
    return analysis::eth_type_from(r.protocol, r.data_rate);
}

bool readable(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    // Opening the file finds missing read permission, which the file type alone does not show.
    std::ifstream in(path, std::ios::binary);
    return static_cast<bool>(in);
}

std::optional<std::string> input_problem(const Request& r) {
    const auto unreadable = [](const std::string& p) { return "cannot read file " + p; };
    // A droop capture is a path collection "a;b;picture".
    if (!config::is_droop_pattern(r.pattern) || r.file.find(';') == std::string::npos) {
        if (!readable(r.file)) return unreadable(r.file);
        return std::nullopt;
    }
    const auto parts = split_path_collection(r.file);
    // More than three parts are accepted; those after the second are not checked.
    if (parts.size() < 3) return "a path collection needs three paths joined by ';'";
    // The third path is the oscilloscope's screen picture, only referenced.
    for (std::size_t i = 0; i < 2; ++i)
        if (!readable(parts[i])) return unreadable(parts[i]);
    return std::nullopt;
}

}  // namespace

std::vector<std::string> split_path_collection(const std::string& paths) {
    const auto trim = [](const std::string& s) {
        const auto b = s.find_first_not_of(" \t");
        if (b == std::string::npos) return std::string();
        // For " a b" and a tab, b is 1 and the last kept position is 3, so three characters
        // remain: "a b". The inner blank stays.
        return s.substr(b, s.find_last_not_of(" \t") - b + 1);
    };
    std::vector<std::string> parts;
    for (const std::string_view part : util::split(paths, ';'))
        parts.push_back(trim(std::string(part)));
    return parts;
}

std::variant<Job, Refusal> prepare(const Request& r, const fs::path& image_dir, bool draw_images) {
    std::vector<std::string> algorithms;
    for (const std::string_view name : config::algorithms_for_pattern(r.pattern))
        algorithms.emplace_back(name);
    // An empty algorithm list is what marks a pattern as unknown. The pair letter and the offline
    // key are dereferenced further down without a test, so this must come first.
    if (algorithms.empty()) return Refusal{"unknown code pattern " + r.pattern};
    if (!r.algorithm.empty() &&
        std::find(algorithms.begin(), algorithms.end(), r.algorithm) == algorithms.end())
        return Refusal{"pattern " + r.pattern + " does not compute " + r.algorithm};
    if (r.linearity_method != "oscilloscope" && r.linearity_method != "spectrum_analyzer")
        return Refusal{"the linearity method must be oscilloscope or spectrum_analyzer, not " +
                       r.linearity_method};
    const auto eth_type = eth_type_of(r);
    if (!eth_type)
        return Refusal{"no Ethernet type for protocol " + r.protocol + " at " + r.data_rate +
                       " (IEEE 10Gbps, MGBase-T or NBase-T at 5Gbps or 2.5Gbps)"};
    // Tested before the files are opened, since the refusal would otherwise name no path at all.
    if (r.file.empty()) return Refusal{"no capture file named"};
    if (auto problem = input_problem(r)) return Refusal{std::move(*problem)};

    Job job;
    job.context.eth_type = *eth_type;
    job.context.rate_scale = analysis::rate_scale_for(*eth_type);
    job.context.linearity_method = r.linearity_method;
    job.context.language = "en";
    job.context.image_dir = image_dir;
    job.context.draw_images = draw_images;
    const std::string letter = *config::extract_pair_from_pattern_name(r.pattern);
    job.offline = util::Json::object();
    // The station's layout is pair letter, then key, then path; a droop collection is stored as
    // the one joined string.
    job.offline[letter][std::string(*config::offline_key_for_pattern(r.pattern))] = r.file;
    // The map holds exactly one pattern, with either the algorithm asked for or the full list.
    job.map = {{r.pattern, r.algorithm.empty() ? algorithms : std::vector{r.algorithm}}};
    return job;
}

analysis::AlgorithmMap run(const Job& job) {
    // The context is handed over through a callback that returns a copy, so the job itself stays
    // unchanged. With one pattern in the map, the first result is the one wanted.
    auto results = analysis::analyze_patterns(
        job.map, job.offline, [&] { return job.context; }, false);
    return results.empty() ? analysis::AlgorithmMap{} : std::move(results.front().second);
}

}  // namespace kesta::analyze
